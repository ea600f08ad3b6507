#pragma once

#include "core/vpn/model/vpn_diagnostics.h"

#include <QString>

class QRegularExpression;

namespace tovra {

class Environment;
class TrustedFileStore;

// Where this user's tunnel files are: ProgramData, trimmed, + "\Tovra\runtime-" + the
// user's SID. The elevated engine, the SYSTEM service host and the elevated stop open
// them by path, so the elevated client makes the folder with Administrators as owner
// and no write for anyone else, one for each user (TrustedFileStore::
// prepareElevatedFolder), and checks it again before each hand-over. "" when
// ProgramData is unset or blank or the user cannot be told. Not created.
QString windowsRuntimeFolderPath(const Environment &environment, const TrustedFileStore &files);

// The folder, made or checked again: VpnClientException
// VPN_WINDOWS_RUNTIME_DIRECTORY_UNAVAILABLE with `unavailableMessage` when it has no
// path, VPN_WINDOWS_RUNTIME_DIRECTORY_UNTRUSTED (the path as cause) when a process of
// the user could change or re-point it. Any user may take "Tovra" (or a user's
// folder) first; what stands there is moved aside and the folder made anew, each
// move recorded once in `diagnostics` ("runtime_folder_moved_aside path=... to=...");
// the folder is refused only when that fails.
QString windowsRuntimeDirectory(const Environment &environment, TrustedFileStore &files,
                                const QString &unavailableMessage,
                                const VpnDiagnosticsSink &diagnostics = VpnDiagnostics::record);

// The same without failing: "" when there is no such folder or it does not hold.
QString trustedWindowsRuntimeFolder(const Environment &environment, TrustedFileStore &files,
                                    const VpnDiagnosticsSink &diagnostics = VpnDiagnostics::record);

// LOCALAPPDATA\Tovra\runtime, where earlier versions kept these files; "" without
// LOCALAPPDATA. The folder is the user's: nothing in it is handed to an elevated
// reader, it is only cleaned of what a run there left.
QString legacyWindowsRuntimeFolderPath(const Environment &environment);

// Removes each file of that earlier folder whose whole name matches `name`, never
// through a link.
void removeLegacyWindowsRuntimeFiles(const Environment &environment, TrustedFileStore &files,
                                     const QRegularExpression &name);

} // namespace tovra
