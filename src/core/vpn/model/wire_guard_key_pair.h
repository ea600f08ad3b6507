#pragma once

#include <QString>

namespace tovra {

// A WireGuard (or AmneziaWG) key pair made on this machine. Only the public key
// ever leaves it; the private key is never logged.
struct WireGuardKeyPair {
    QString privateKey;
    QString publicKey;

    // Trims both keys and requires each to be a canonical key (below); otherwise VPN_WIREGUARD_KEY_INVALID (the private key is checked first).
    static WireGuardKeyPair validated(const QString &privateKey, const QString &publicKey);

    bool operator==(const WireGuardKeyPair &) const = default;
};

// A key as WireGuard's own tools read it: standard Base64 of exactly 32 bytes, in the
// one spelling those bytes encode to (43 characters and "=", unused bits zero).
bool isCanonicalWireGuardKey(const QString &key);

} // namespace tovra
