/*
 * Keeps each key's value as a UTF-8 file in one folder. A write fills a sibling file and then
 * renames it over the entry, so a failed write leaves the earlier value readable. Reading or
 * removing a missing entry is an ordinary case, while a refusal by the disk reaches the caller as
 * a ProtectedStorageError.
 */
#include "tests/support/simulated_dpapi_storage.h"

#include <QDir>
#include <QFile>

#include <cstdio>

namespace tovra {

SimulatedDpapiStorage::SimulatedDpapiStorage(QString folder)
    : _folder(std::move(folder))
{
}

QString SimulatedDpapiStorage::entryPath(const QString &key) const
{
    return _folder + QDir::separator() + key + QStringLiteral(".sealed");
}

QCoro::Task<std::optional<QString>> SimulatedDpapiStorage::read(const QString &key)
{
    // A missing entry leaves the optional unset; an empty file gives a set but empty string.
    std::optional<QString> value;
    QFile entry(entryPath(key));
    if (entry.exists()) {
        if (!entry.open(QIODevice::ReadOnly)) {
            throw ProtectedStorageError("Cannot read the protected storage entry");
        }
        value = QString::fromUtf8(entry.readAll());
    }
    co_return value;
}

QCoro::Task<void> SimulatedDpapiStorage::write(const QString &key, const QString &value)
{
    const QString path = entryPath(key);
    if (readOnlyFolder || !QDir().mkpath(_folder)) {
        throw ProtectedStorageError("Cannot create the protected storage entry");
    }
    // The old entry stays whole until the new one is on disk.
    const QString temporary = path + QStringLiteral(".new");
    QFile entry(temporary);
    if (!entry.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw ProtectedStorageError("Cannot create the protected storage entry");
    }
    const QByteArray bytes = value.toUtf8();
    // A short write or a failed flush drops the half-written sibling, so the entry itself is not
    // touched.
    if (entry.write(bytes) != bytes.size() || !entry.flush()) {
        entry.close();
        QFile::remove(temporary);
        throw ProtectedStorageError("Cannot write the protected storage entry");
    }
    entry.close();
    // On POSIX std::rename replaces an existing target in one step, which QFile::rename refuses to
    // do.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(temporary);
        throw ProtectedStorageError("Cannot replace the protected storage entry");
    }
    co_return;
}

QCoro::Task<void> SimulatedDpapiStorage::remove(const QString &key)
{
    QFile entry(entryPath(key));
    // Removing a missing entry succeeds, even with readOnlyFolder set.
    if (entry.exists() && (readOnlyFolder || !entry.remove())) {
        throw ProtectedStorageError("Cannot delete the protected storage entry");
    }
    co_return;
}

} // namespace tovra
