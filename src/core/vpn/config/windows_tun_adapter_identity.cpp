/*
 * Holds the rule for TUN adapter names: checks a given name, makes a random isolated one, and
 * tells from a profile URI whether one is needed.
 */
#include "core/vpn/config/windows_tun_adapter_identity.h"

#include "core/vpn/config/profile_uri.h"
#include "core/vpn/model/vpn_connection_types.h"
#include "platform/desktop_services.h"

#include <QRegularExpression>

namespace tovra {

// The base is initialised before the members, so both strings are read for what() before they are
// moved from.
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
    const QByteArray bytes = random.bytes(12);
    // Twelve bytes make the 24 hex digits the rule asks for; a shorter read would give a name that
    // validate() rejects.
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
        // An unreadable URI counts as not needing an isolated adapter; the parse error does not
        // reach the caller.
        return false;
    }
    return scheme == QLatin1String("vless") || scheme == QLatin1String("hysteria2") || scheme == QLatin1String("hy2");
}
} // namespace tovra
