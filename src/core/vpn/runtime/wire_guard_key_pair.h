#pragma once

#include <QString>

namespace tovra {

// A WireGuard (or AmneziaWG) key pair made on this machine. Only the public key
// ever leaves it; the private key is never logged.
struct WireGuardKeyPair {
    QString privateKey;
    QString publicKey;

    // Trims both keys and requires each to be standard Base64 of exactly 32 bytes;
    // otherwise VPN_WIREGUARD_KEY_INVALID (the private key is checked first).
    static WireGuardKeyPair validated(const QString &privateKey, const QString &publicKey);

    bool operator==(const WireGuardKeyPair &) const = default;
};

} // namespace tovra
