/*
 * Works out where the tunnel's runtime files belong, has that folder prepared and checked, and
 * cleans up the older per-user location. Path building only reads the environment and the user id;
 * the directory function builds on it and reports failure by exception, and the trusted variant
 * turns that exception into an empty path. Callers about to use the folder need one of the latter
 * two, since a path alone says nothing about its protection.
 */
#include "core/vpn/model/windows_runtime_folder.h"

#include "core/vpn/model/vpn_connection_types.h"
#include "platform/desktop_services.h"
#include "platform/trusted_file_store.h"

#include <QDir>
#include <QRegularExpression>

namespace tovra {

namespace {

// An unset variable and one of blanks only both come back empty, so callers need a single check.
QString trimmedVariable(const Environment &environment, const char *name)
{
    return environment.variable(QString::fromLatin1(name)).value_or(QString()).trimmed();
}

// The folder's name for this user; none for an id that is no plain name.
QString userFolderName(const TrustedFileStore &files)
{
    static const QRegularExpression plainId(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9-]{1,184}")));
    const QString id = files.userId();
    // The pattern admits no dot, slash or backslash, so the id cannot add a path level or climb
    // out with "..".
    return plainId.match(id).hasMatch() ? QStringLiteral("runtime-") + id : QString();
}

} // namespace

QString windowsRuntimeFolderPath(const Environment &environment, const TrustedFileStore &files)
{
    const QString programData = trimmedVariable(environment, "ProgramData");
    const QString name = userFolderName(files);
    if (programData.isEmpty() || name.isEmpty()) {
        return {};
    }
    // With ProgramData "C:\ProgramData" and the id "S-1-5-7" this gives
    // "C:/ProgramData/Tovra/runtime-S-1-5-7".
    return QDir(programData).filePath(QStringLiteral("Tovra/") + name);
}

QString windowsRuntimeDirectory(const Environment &environment, TrustedFileStore &files,
                                const QString &unavailableMessage, const VpnDiagnosticsSink &diagnostics)
{
    const QString folder = windowsRuntimeFolderPath(environment, files);
    if (folder.isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_WINDOWS_RUNTIME_DIRECTORY_UNAVAILABLE"), unavailableMessage);
    }
    QList<MovedAsideEntry> moved;
    // These two names must match the path built in windowsRuntimeFolderPath(); otherwise the
    // folder checked here would not be the one returned.
    const bool holds = files.prepareElevatedFolder(trimmedVariable(environment, "ProgramData"),
                                                   {QStringLiteral("Tovra"), userFolderName(files)}, &moved);
    // Moves are reported before the result is examined, so they are recorded even when the folder
    // is then refused.
    for (const MovedAsideEntry &entry : moved) {
        recordDiagnostics(diagnostics, QStringLiteral("runtime_folder_moved_aside path=")
                                           + QDir::toNativeSeparators(entry.path) + QStringLiteral(" to=")
                                           + QDir::toNativeSeparators(entry.movedTo));
    }
    if (!holds) {
        throw VpnClientException(QStringLiteral("VPN_WINDOWS_RUNTIME_DIRECTORY_UNTRUSTED"),
                                 QStringLiteral("The Windows tunnel runtime folder is not protected against other processes"),
                                 QDir::toNativeSeparators(folder));
    }
    return folder;
}

QString trustedWindowsRuntimeFolder(const Environment &environment, TrustedFileStore &files,
                                    const VpnDiagnosticsSink &diagnostics)
{
    try {
        // The message can be empty because the exception carrying it is dropped below. Other
        // exception types still reach the caller.
        return windowsRuntimeDirectory(environment, files, QString(), diagnostics);
    } catch (const VpnClientException &) {
        return {};
    }
}

QString legacyWindowsRuntimeFolderPath(const Environment &environment)
{
    const QString localAppData = trimmedVariable(environment, "LOCALAPPDATA");
    if (localAppData.isEmpty()) {
        return {};
    }
    return QDir(localAppData).filePath(QStringLiteral("Tovra/runtime"));
}

void removeLegacyWindowsRuntimeFiles(const Environment &environment, TrustedFileStore &files,
                                     const QRegularExpression &name)
{
    const QString folder = legacyWindowsRuntimeFolderPath(environment);
    if (folder.isEmpty()) {
        return;
    }
    // Listing through a link is harmless; each removal checks its own path.
    const QRegularExpression whole(QRegularExpression::anchoredPattern(name.pattern()), name.patternOptions());
    const QDir legacy(folder);
    // Takes in hidden and system files but does not descend into subfolders.
    for (const QString &entry : legacy.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        // The whole name must match: the pattern "a|b" removes "a" and "b" but leaves "ab" alone.
        if (whole.match(entry).hasMatch()) {
            files.removeUserFile(legacy.filePath(entry));
        }
    }
}

} // namespace tovra
