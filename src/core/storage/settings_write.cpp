/*
 * Runs reads and writes of the settings file and turns a SettingsStoreError into a returned
 * result, while other exceptions pass through. Both kinds share one report state in
 * UnusableSettingsFile, so a refused read also counts as the first report for later writes.
 */
#include "core/storage/settings_write.h"

#include "app/app_strings.h"
#include "core/storage/unusable_settings_file.h"

#include <vector>

namespace tovra {

namespace {

std::vector<std::function<void()>> &savedListeners()
{
    static std::vector<std::function<void()>> listeners;
    return listeners;
}

SettingsWrite runOnFile(const std::function<void()> &use)
{
    // Decided here, between the write and its report, where no other change can come
    // between: of two changes that overlap, only the first refused write has it.
    const bool reportedBefore = UnusableSettingsFile::instance().isReported();
    try {
        use();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // False means another kind of exception, which the bare throw passes on unchanged.
        if (!reportIfSettingsUnusable(failure)) {
            throw;
        }
        // With two refused writes in a row, the first returns true here and the second false, so
        // only the second gets a screen text.
        return {failure, !reportedBefore};
    }
    return {};
}

} // namespace

SettingsWrite writeSettings(const std::function<void()> &write)
{
    SettingsWrite result = runOnFile(write);
    if (result.saved()) {
        // Copied: a listener may add another.
        const std::vector<std::function<void()>> listeners = savedListeners();
        // Runs after the write has succeeded, in order of adding; an exception from a listener
        // reaches the caller of writeSettings.
        for (const auto &listener : listeners) {
            listener();
        }
    }
    return result;
}

void addSettingsSavedListener(std::function<void()> listener)
{
    savedListeners().push_back(std::move(listener));
}

SettingsRead readSettings(const std::function<void()> &read)
{
    return runOnFile(read);
}

bool reportIfSettingsUnusable(const std::exception_ptr &failure)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so this must come first.
    if (!failure) {
        return false;
    }
    try {
        // An exception_ptr does not show its type; throwing it again lets the catch clauses sort
        // it.
        std::rethrow_exception(failure);
    } catch (const SettingsStoreError &error) {
        UnusableSettingsFile::instance().report(QString::fromUtf8(error.what()));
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

std::optional<QString> settingsWriteScreenText(const SettingsWrite &write, LocalLanguage language)
{
    if (!write.screenSaysNotSaved()) {
        return std::nullopt;
    }
    return settingsNotSavedText(language);
}

} // namespace tovra
