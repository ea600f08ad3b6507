/*
 * Makes and checks the names of the TUN adapter, tells from a profile's scheme whether it needs an
 * adapter of its own, and finds the engine packaged beside the application. A name from
 * isolatedName() has exactly the form validate() accepts, so the byte count in one and the digit
 * count in the other must change together.
 */
#include "core/vpn/platform/windows_tun_adapter_identity.h"

#include "core/vpn/runtime/profile_uri.h"
#include "core/vpn/vpn_connection_types.h"
#include "platform/desktop_services.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace tovra {

ArgumentError::ArgumentError(QString name, QString message)
    : std::invalid_argument((name + QStringLiteral(": ") + message).toStdString())
    , _name(std::move(name))
    , _message(std::move(message))
{
}

namespace {

// anchoredPattern: a plain "$" would also accept a name with a final "\n".
const QRegularExpression &allowedName()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("Tovra-TUN(?:-[0-9a-f]{24})?")));
    return pattern;
}


} // namespace

const QString &WindowsTunAdapterIdentity::defaultName()
{
    static const QString name = QStringLiteral("Tovra-TUN");
    return name;
}

QString WindowsTunAdapterIdentity::validate(const QString &name)
{
    if (!allowedName().match(name).hasMatch()) {
        throw ArgumentError(QStringLiteral("interfaceName"), QStringLiteral("Invalid Tovra TUN name"));
    }
    return name;
}

QString WindowsTunAdapterIdentity::isolatedName(SecureRandom &random)
{
    // 12 bytes give the 24 lower-case hex digits of the pattern. A shorter answer would make a
    // name that validate() rejects, so it is an error here.
    const QByteArray bytes = random.bytes(12);
    if (bytes.size() != 12) {
        throw SecureRandomError("the random source returned too few bytes");
    }
    return defaultName() + QLatin1Char('-') + QString::fromLatin1(bytes.toHex());
}

bool WindowsTunAdapterIdentity::needsIsolatedAdapter(const QString &profileUri)
{
    QString scheme;
    try {
        scheme = ProfileUri::parse(profileUri.trimmed()).scheme.toLower();
    } catch (const ProfileUriParseError &) {
        return false;
    }
    return scheme == QLatin1String("vless") || scheme == QLatin1String("hysteria2") || scheme == QLatin1String("hy2");
}

QString locatePackagedSingBox(const Environment &environment, const QString &missingCode,
                              const QString &missingMessage)
{
    // Starts from the folder of the executable, not from the working directory, which depends on
    // how the application was launched.
    const QString folder = QFileInfo(environment.executablePath()).absolutePath();
    const QString path = QDir::toNativeSeparators(
        QFileInfo(QDir(folder).filePath(QStringLiteral("sing-box/sing-box.exe"))).absoluteFilePath());
    if (!QFileInfo(path).isFile()) {
        throw VpnClientException(missingCode, missingMessage, path);
    }
    return path;
}

} // namespace tovra
