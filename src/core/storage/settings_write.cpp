#include "core/storage/settings_write.h"

#include "app/app_strings.h"
#include "core/storage/unusable_settings_file.h"

namespace tovra {

SettingsWrite writeSettings(const std::function<void()> &write)
{
    const bool reportedBefore = UnusableSettingsFile::instance().isReported();
    try {
        write();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!reportIfSettingsUnusable(failure)) {
            throw;
        }
        return {failure, !reportedBefore};
    }
    return {};
}

SettingsRead readSettings(const std::function<void()> &read)
{
    return writeSettings(read);
}

bool reportIfSettingsUnusable(const std::exception_ptr &failure)
{
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const SettingsStoreError &error) {
        UnusableSettingsFile::instance().report(QString::fromUtf8(error.what()));
        return true;
    } catch (...) {
        return false;
    }
}

QCoro::Task<SettingsNotSaved> notSavedFailureOf(QCoro::Task<void> write)
{
    // A change runs up to its first wait before it is handed here: the one that
    // reported the file says so in what it throws; a later report is seen here.
    const bool reportedBefore = UnusableSettingsFile::instance().isReported();
    SettingsNotSaved notSaved;
    try {
        co_await std::move(write);
    } catch (const SettingsNotSavedError &) {
        notSaved.failure = std::current_exception();
        notSaved.reportedTheFile = true;
    } catch (...) {
        notSaved.failure = std::current_exception();
    }
    if (notSaved.failure && !isSettingsNotSaved(notSaved.failure)) {
        std::rethrow_exception(notSaved.failure);
    }
    if (notSaved.failure && !reportedBefore && UnusableSettingsFile::instance().isReported()) {
        notSaved.reportedTheFile = true;
    }
    co_return notSaved;
}

void rethrowIfNotSaved(const SettingsWrite &write)
{
    if (!write.failure) {
        return;
    }
    if (write.reportedTheFile) {
        try {
            std::rethrow_exception(write.failure);
        } catch (const SettingsStoreError &error) {
            throw SettingsNotSavedError(error.what());
        }
    }
    std::rethrow_exception(write.failure);
}

bool isSettingsNotSaved(const std::exception_ptr &failure)
{
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const SettingsStoreError &) {
        return true;
    } catch (...) {
        return false;
    }
}

QString settingsNotSavedText(LocalLanguage language)
{
    if (language == LocalLanguage::russian) {
        return QStringLiteral("Изменение не сохранено: оно действует до закрытия Tovra.");
    }
    return translateAppString(languageCode(language),
                              QStringLiteral("The change was not saved: it applies until Tovra is closed."));
}

} // namespace tovra
