#include "core/vpn/model/wire_guard_key_pair.h"

#include "core/vpn/model/vpn_connection_types.h"

#include <QByteArray>
#include <QRegularExpression>

namespace tovra {

namespace {

QString validatedKey(const QString &key, const QString &which)
{
    const QString trimmed = key.trimmed();
    if (!isCanonicalWireGuardKey(trimmed)) {
        throw VpnClientException(QStringLiteral("VPN_WIREGUARD_KEY_INVALID"),
                                 QStringLiteral("The generated WireGuard ") + which + QStringLiteral(" key is invalid"));
    }
    return trimmed;
}

} // namespace

bool isCanonicalWireGuardKey(const QString &key)
{
    // Standard alphabet with its padding only: 32 bytes are 43 characters and one "=".
    static const QRegularExpression standardBase64(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Za-z0-9+/]{43}=")));
    if (!standardBase64.match(key).hasMatch()) {
        return false;
    }
    // The last character also carries two bits past the 32 bytes: a decoder drops
    // them, WireGuard's tools refuse a key where they are set.
    const QByteArray text = key.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32 && decoded.decoded.toBase64() == text;
}

WireGuardKeyPair WireGuardKeyPair::validated(const QString &privateKey, const QString &publicKey)
{
    WireGuardKeyPair pair;
    pair.privateKey = validatedKey(privateKey, QStringLiteral("private"));
    pair.publicKey = validatedKey(publicKey, QStringLiteral("public"));
    return pair;
}

} // namespace tovra
