/*
 * Repairs a settings file whose content does not parse as a JSON object, by swapping in a fresh
 * one through two renames. The repair reaches the disk only through the operations object it is
 * given, so a replacement can make one step fail. The new file is complete before the broken one
 * is moved, and each failing step undoes what came before it and then passes on its own error.
 */
#include "core/storage/preferences_recovery.h"

#include "platform/bounded_json.h"
#include "platform/durable_file.h"
#include "platform/platform_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <chrono>

namespace tovra {

namespace {

std::string describe(const QString &action, const QString &path, const QString &reason)
{
    return (action + QStringLiteral(" ") + path + QStringLiteral(": ") + reason).toStdString();
}

bool holdsJsonObject(const QByteArray &bytes)
{
    // Whatever the store's own parse refuses (malformed UTF-8, a number out of range,
    // nesting too deep) is a format error here too, or the store would stay unusable.
    const std::optional<nlohmann::ordered_json> value =
        tryParseOutsideJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // Valid JSON is not enough: `[]` parses but still gives false, so such a file is replaced.
    return value && value->is_object();
}

void removeIfPresent(const PreferencesFileOperations &operations, const QString &path)
{
    // The real remove throws for a missing file, and a cleanup may run before the file was
    // created.
    if (operations.exists(path)) {
        operations.remove(path);
    }
}

} // namespace

bool PreferencesFileOperations::exists(const QString &path) const
{
    return QFileInfo::exists(path);
}

QByteArray PreferencesFileOperations::readAll(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw PreferencesRecoveryError(describe(QStringLiteral("cannot read"), path, file.errorString()));
    }
    QByteArray bytes = file.readAll();
    // QFile::readAll returns the bytes it got even when reading fails midway. Without this check a
    // cut-off read would look like broken JSON and cause a needless repair.
    if (file.error() != QFileDevice::NoError) {
        throw PreferencesRecoveryError(describe(QStringLiteral("cannot read"), path, file.errorString()));
    }
    return bytes;
}

void PreferencesFileOperations::writeDurably(const QString &path, const QByteArray &bytes) const
{
    try {
        writeFileDurably(path, bytes);
    } catch (const DurableFileError &error) {
        // Callers then meet one error type for a failed step, whichever operation gave it.
        throw PreferencesRecoveryError(error.what());
    }
}

void PreferencesFileOperations::rename(const QString &from, const QString &to) const
{
    QFile file(from);
    if (!file.rename(to)) {
        throw PreferencesRecoveryError(describe(QStringLiteral("cannot rename"), from, file.errorString()));
    }
}

void PreferencesFileOperations::remove(const QString &path) const
{
    QFile file(path);
    if (!file.remove()) {
        throw PreferencesRecoveryError(describe(QStringLiteral("cannot delete"), path, file.errorString()));
    }
}

qint64 PreferencesFileOperations::microsecondsSinceEpoch() const
{
    // The scheduler's clock stops at milliseconds; the copies' names need microseconds.
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

const PreferencesFileOperations &PreferencesFileOperations::real()
{
    static const PreferencesFileOperations operations;
    return operations;
}

bool recoverPreferencesFile(const QString &file, const PreferencesFileOperations &operations)
{
    if (!operations.exists(file)) {
        return false;
    }
    // A read failure propagates from here, before anything was written: an unreadable file is not
    // taken for a broken one.
    if (holdsJsonObject(operations.readAll(file))) {
        return false;
    }

    // One stamp serves both names: for file `f` and stamp 1700000000000000 they are
    // `f.corrupt.1700000000000000.bak` and `f.recovery.1700000000000000.tmp`.
    const QString stamp = QString::number(operations.microsecondsSinceEpoch());
    const QString backup = file + QStringLiteral(".corrupt.") + stamp + QStringLiteral(".bak");
    const QString temporary = file + QStringLiteral(".recovery.") + stamp + QStringLiteral(".tmp");

    try {
        operations.writeDurably(temporary, QByteArrayLiteral("{}"));
    } catch (...) {
        // A half-written replacement must not stay behind either.
        try {
            removeIfPresent(operations, temporary);
        } catch (...) {
        }
        // Rethrows the write's error; one from the cleanup was swallowed above so that it cannot
        // take its place.
        throw;
    }

    try {
        operations.rename(file, backup);
    } catch (...) {
        try {
            removeIfPresent(operations, temporary);
        } catch (...) {
        }
        throw;
    }

    try {
        operations.rename(temporary, file);
    } catch (...) {
        try {
            // The backup goes back only while the name is free. If something stands there, the
            // broken bytes stay under the backup name.
            if (!operations.exists(file)) {
                operations.rename(backup, file);
            }
        } catch (...) {
        }
        try {
            removeIfPresent(operations, temporary);
        } catch (...) {
        }
        throw;
    }

    // After a plain rename the temporary name is already gone, and this does nothing.
    removeIfPresent(operations, temporary);
    return true;
}

QString preferencesFilePath()
{
    return environment().applicationSupportDirectory() + QDir::separator() + QString::fromLatin1(kPreferencesFileName);
}

void recoverWindowsPreferences()
{
    recoverPreferencesFile(preferencesFilePath());
}

} // namespace tovra
