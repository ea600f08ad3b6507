/*
 * Writes whole files so that a normal return means the bytes were handed to the device. Both
 * public functions share one path of write, flush and sync; they differ in the target, which is
 * either the file itself or a QSaveFile temporary renamed at the end. Owner-only permissions are
 * requested before the first byte is written.
 */
#include "platform/durable_file.h"

#include <QFile>
#include <QSaveFile>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tovra {

namespace {

DurableFileError failure(const char *step, const QString &path, const QString &reason)
{
    return DurableFileError(std::string(step) + " " + path.toStdString() + ": " + reason.toStdString());
}

// Everything written so far reaches the disk, or the device's error is thrown.
void flushAndSync(QFileDevice &file, const QString &path)
{
    // The order matters: flush() moves Qt's buffer to the operating system, and the sync below
    // covers only what has arrived there.
    if (!file.flush()) {
        throw failure("cannot write", path, file.errorString());
    }
#ifdef Q_OS_WIN
    const int synced = ::_commit(file.handle());
#else
    const int synced = ::fsync(file.handle());
#endif
    if (synced != 0) {
        throw failure("cannot flush", path, QStringLiteral("sync failed"));
    }
}

void writeAll(QFileDevice &file, const QString &path, const QByteArray &bytes)
{
    // A failed write returns -1 and a partial one a smaller count, so one comparison catches both.
    if (file.write(bytes) != bytes.size()) {
        throw failure("cannot write", path, file.errorString());
    }
    flushAndSync(file, path);
}

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

void writeFileDurably(const QString &path, const QByteArray &bytes, DurableFileAccess access)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw failure("cannot create", path, file.errorString());
    }
    if (access == DurableFileAccess::ownerOnly) {
        file.setPermissions(kOwnerOnly);
    }
    writeAll(file, path, bytes);
    file.close();
    // close() returns nothing, so an error raised while closing shows only here.
    if (file.error() != QFileDevice::NoError) {
        throw failure("cannot write", path, file.errorString());
    }
}

void replaceFileDurably(const QString &path, const QByteArray &bytes, DurableFileAccess access)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw failure("cannot create", path, file.errorString());
    }
    try {
        if (access == DurableFileAccess::ownerOnly) {
            file.setPermissions(kOwnerOnly);
        }
        writeAll(file, path, bytes);
    } catch (...) {
        // Drops the temporary file and leaves the target as it was; the first error then travels
        // on unchanged.
        file.cancelWriting();
        throw;
    }
    if (!file.commit()) {
        throw failure("cannot replace", path, file.errorString());
    }
}

} // namespace tovra
