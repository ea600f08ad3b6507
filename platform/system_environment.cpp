#include "platform/system_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace tovra {

std::optional<QString> SystemEnvironment::variable(const QString &name) const
{
    const QByteArray encoded = name.toLocal8Bit();
    if (!qEnvironmentVariableIsSet(encoded.constData())) {
        return std::nullopt;
    }
    return qEnvironmentVariable(encoded.constData());
}

QString SystemEnvironment::applicationSupportDirectory() const
{
    // AppLocalDataLocation is <generic local data>/<organisation>/<application>.
    // It is built from the generic folder here, so the settings file does not
    // move if some other code renames the application.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir::cleanPath(base + QStringLiteral("/Tovra/Tovra"));
}

QString SystemEnvironment::temporaryDirectory() const { return QDir::tempPath(); }

QString SystemEnvironment::executablePath() const { return QCoreApplication::applicationFilePath(); }

} // namespace tovra
