#pragma once

#include "platform/json_file_settings_store.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace tovra {

// The settings store's file inside the application-support folder.
inline constexpr const char *kPreferencesFileName = JsonFileSettingsStore::settingsFileName;

// The settings file could not be read or the repair could not be carried out.
class PreferencesRecoveryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file operations a repair needs. Tests replace single operations to make
// them fail at a chosen step; everything else stays real.
class PreferencesFileOperations {
public:
    virtual ~PreferencesFileOperations() = default;

    virtual bool exists(const QString &path) const;
    // The whole file; throws PreferencesRecoveryError when it cannot be read.
    virtual QByteArray readAll(const QString &path) const;
    // Creates `path` with `bytes` and forces them to the disk; throws on failure.
    virtual void writeDurably(const QString &path, const QByteArray &bytes) const;
    // Throws PreferencesRecoveryError on failure. Never replaces an existing target.
    virtual void rename(const QString &from, const QString &to) const;
    virtual void remove(const QString &path) const;
    // Wall-clock microseconds since 1970-01-01 UTC (the repair copies' stamp).
    virtual qint64 microsecondsSinceEpoch() const;

    static const PreferencesFileOperations &real();
};

// Replaces a settings file that is not a JSON object by "{}", keeping the broken
// bytes beside it as "<file>.corrupt.<stamp>.bak". Answers true when it repaired
// the file, false when there was nothing to repair (missing file or an object).
// A file that is not valid UTF-8 counts as broken and is repaired: the store
// could not use it either, and the backup keeps its bytes unchanged.
// On failure the broken file is left in place or put back, the temporary file is
// removed, and PreferencesRecoveryError propagates.
bool recoverPreferencesFile(const QString &file,
                            const PreferencesFileOperations &operations = PreferencesFileOperations::real());

// Repairs the settings store's own file before anything reads settings.
void recoverWindowsPreferences();

// The settings store's file path, joined with the platform's separator.
QString preferencesFilePath();

} // namespace tovra
