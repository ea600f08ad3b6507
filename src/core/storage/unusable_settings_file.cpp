#include "core/storage/unusable_settings_file.h"

#include "core/storage/preferences_recovery.h"

#include <QLoggingCategory>

#include <utility>

namespace tovra {

Q_LOGGING_CATEGORY(lcSettingsFile, "tovra.settings")

namespace {
UnusableSettingsFile *g_instance = nullptr;
} // namespace

UnusableSettingsFile &UnusableSettingsFile::instance()
{
    if (!g_instance) {
        g_instance = new UnusableSettingsFile();
    }
    return *g_instance;
}

void UnusableSettingsFile::resetInstanceForTests()
{
    delete std::exchange(g_instance, nullptr);
}

void UnusableSettingsFile::report(const QString &reason)
{
    if (_reported) {
        return;
    }
    _reported = true;
    qCWarning(lcSettingsFile).noquote() << "the settings file" << path()
                                        << "cannot be used, so no change is saved:" << reason;
    notifyListeners();
}

QString UnusableSettingsFile::path()
{
    return preferencesFilePath();
}

} // namespace tovra

// The moc output in this object rather than in the library's shared one, so that
// the first module (what the first frame draws) links this class alone.
#include "moc_unusable_settings_file.cpp"
