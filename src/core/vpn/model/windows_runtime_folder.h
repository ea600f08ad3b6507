#pragma once

#include <QString>

namespace tovra {

class Environment;

// LOCALAPPDATA\Tovra\runtime, where the tunnel runtime and the AmneziaWG controllers
// keep their files; "" when LOCALAPPDATA is unset or blank. Not created.
QString windowsRuntimeFolderPath(const Environment &environment);

// The same folder, created; VpnClientException VPN_WINDOWS_RUNTIME_DIRECTORY_UNAVAILABLE
// with `unavailableMessage` when there is no LOCALAPPDATA.
QString windowsRuntimeDirectory(const Environment &environment, const QString &unavailableMessage);

} // namespace tovra
