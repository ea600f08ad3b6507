#include "core/vpn/model/windows_runtime_folder.h"

#include "core/vpn/model/vpn_connection_types.h"
#include "platform/desktop_services.h"

#include <QDir>

namespace tovra {

QString windowsRuntimeFolderPath(const Environment &environment)
{
    const QString localAppData = environment.variable(QStringLiteral("LOCALAPPDATA")).value_or(QString()).trimmed();
    if (localAppData.isEmpty()) {
        return {};
    }
    return QDir(localAppData).filePath(QStringLiteral("Tovra/runtime"));
}

QString windowsRuntimeDirectory(const Environment &environment, const QString &unavailableMessage)
{
    const QString folder = windowsRuntimeFolderPath(environment);
    if (folder.isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_WINDOWS_RUNTIME_DIRECTORY_UNAVAILABLE"), unavailableMessage);
    }
    QDir().mkpath(folder);
    return folder;
}

} // namespace tovra
