#pragma once

#include <QString>
#include <QList>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <variant>

namespace tovra {

// A settings file that is not a JSON object, or a write that did not reach the disk.
class SettingsStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One change of a batch: the value to store, or std::monostate to remove the key.
struct SettingsChange {
    using Value = std::variant<std::monostate, QString, bool, qint64, QStringList>;
    QString key;
    Value value;

    static SettingsChange remove(QString key) { return {std::move(key), std::monostate{}}; }
};

// The per-user key/value store: strings, booleans, integers and string lists in one
// JSON object file. Values are cached per process; every change rewrites the file
// whole and atomically. A getter of the wrong type answers as if the key were missing.
// Every call throws SettingsStoreError when the file cannot be used (it is never
// silently replaced); a setter throws when its write failed, after the cache changed.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    virtual std::optional<QString> getString(const QString &key) = 0;
    virtual std::optional<bool> getBool(const QString &key) = 0;
    virtual std::optional<qint64> getInt(const QString &key) = 0;
    virtual std::optional<QStringList> getStringList(const QString &key) = 0;
    virtual bool contains(const QString &key) = 0;
    virtual QStringList keys() = 0;

    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setBool(const QString &key, bool value) = 0;
    virtual void setInt(const QString &key, qint64 value) = 0;
    virtual void setStringList(const QString &key, const QStringList &value) = 0;
    virtual void remove(const QString &key) = 0;
    // Applies every change, in order, in one write: a reader or a crash sees all of
    // them or none. Throws like a setter when the write failed.
    virtual void applyChanges(const QList<SettingsChange> &changes) = 0;

    // Drops the cache and reads the file again.
    virtual void reload() = 0;
};

} // namespace tovra
