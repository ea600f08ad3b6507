#pragma once

#include "platform/settings_store.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace tovra {

// The settings store on one JSON object file (production: the application-support
// folder's "preferences.json", see settingsFileName).
//
// The file is read on first use and cached for the life of this object; reload()
// reads it again. Every change rewrites the whole file atomically (a temporary file
// in the same folder, synced, then renamed over), so a crash leaves the old or the
// new file, never a torn one. Keys keep their order.
//
// A file that exists but is not a JSON object is never overwritten: every call
// throws SettingsStoreError until the file is repaired or removed. A missing file
// is an empty store; it is created, with its folders, on the first change.
// When a write fails the setter throws, but the cache keeps the new value, so this
// process goes on seeing it, reload() included (it reads the file again only when
// the file is up to date); another process sees the old file, and the next change
// writes it all. A change to the value a key already holds writes
// nothing while the file is up to date.
class JsonFileSettingsStore final : public SettingsStore {
public:
    static constexpr const char *settingsFileName = "preferences.json";

    explicit JsonFileSettingsStore(QString filePath);

    QString filePath() const { return _filePath; }

    std::optional<QString> getString(const QString &key) override;
    std::optional<bool> getBool(const QString &key) override;
    std::optional<qint64> getInt(const QString &key) override;
    std::optional<QStringList> getStringList(const QString &key) override;
    bool contains(const QString &key) override;
    QStringList keys() override;

    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void setInt(const QString &key, qint64 value) override;
    void setStringList(const QString &key, const QStringList &value) override;
    void remove(const QString &key) override;
    void applyChanges(const QList<SettingsChange> &changes) override;

    void reload() override;

private:
    nlohmann::ordered_json &values();
    const nlohmann::ordered_json *find(const QString &key);
    void store(const QString &key, nlohmann::ordered_json value);
    void save();

    QString _filePath;
    std::optional<nlohmann::ordered_json> _values;
    bool _unsaved = false; // the last write failed: the file is behind the cache
};

} // namespace tovra
