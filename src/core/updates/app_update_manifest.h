#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <optional>

namespace tovra {

inline constexpr qsizetype kMaxUpdateManifestBytes = 65536;
inline constexpr qsizetype kMaxUpdatePayloadBytes = 49152;
inline constexpr qsizetype kUpdateSignatureBytes = 64;
inline constexpr qsizetype kUpdatePublicKeyBytes = 32;
inline constexpr qint64 kMaxUpdateBuild = 2100000000;
inline constexpr qint64 kMaxUpdateInstallerBytes = 524288000;
inline constexpr qsizetype kMaxUpdateNotesLength = 4000;
inline constexpr char kAppUpdatePlatformKey[] = "windows-x64";

// The update service's origin, fixed at build time: where the manifest is fetched
// and the only place an installer may come from.
//
// Release builds use an https origin. Plain http is accepted only for a loopback
// host (the development backend and the tests), so a build can never be pointed at
// an unencrypted update service on the network by mistake.
class AppUpdateOrigin {
public:
    // Nothing when `text` is not a bare origin (scheme, host, optional port; no
    // user information, path, query or fragment) of an accepted scheme.
    static std::optional<AppUpdateOrigin> parse(const QString &text);

    const QString &scheme() const { return _scheme; }
    const QString &host() const { return _host; }
    // The effective port: 443 for https without one.
    int port() const { return _port; }
    // The normalised origin, without a trailing "/".
    const QString &text() const { return _text; }

    QUrl manifestUrl() const;
    // The one address the installer of this release may have.
    QString releaseUrlText(const QString &version, qint64 build) const;

    // The form in which download addresses are compared: the URL as QUrl parses
    // it in strict mode and writes it fully encoded, that is scheme and host in
    // lower case (an international host in its ASCII form), escapes of unreserved
    // characters decoded ("%2E" is "."), other escapes upper-cased, dot segments
    // ("..") kept as written, and the scheme's default port left out: for https,
    // "https://host:443/x" and "https://host/x" are the same address, while
    // "https://host:8443/x" is another one. Empty for an invalid URL.
    static QString normalizedUrlText(const QUrl &url);

private:
    AppUpdateOrigin() = default;
    QString _scheme;
    QString _host;
    int _port = -1;
    QString _text;
};

// The release of one platform, as the signed manifest announces it.
struct AppUpdateRelease {
    QString version;
    qint64 build = 0;
    QUrl url;
    QString sha256;
    qint64 bytes = 0;
    QString notesRu;
    QString notesEn;

    bool operator==(const AppUpdateRelease &) const = default;

private:
    // Reads and checks one platform entry; throws AppUpdateFormatException
    // "Invalid update release" at the first failed rule. Reached only from a
    // verified payload.
    static AppUpdateRelease fromJson(const nlohmann::ordered_json &entry, const AppUpdateOrigin &origin);
    friend class VerifiedManifestPayload;
};

// The payload bytes of a manifest whose Ed25519 signature was found valid. Only
// verifyUpdateManifestSignature makes one, so nothing can read a release out of
// bytes that were not verified.
class VerifiedManifestPayload {
public:
    const QByteArray &bytes() const { return _bytes; }

    // Parses the payload and reads the entry of "windows-x64": nothing when the
    // manifest names no release for it. Throws AppUpdateFormatException.
    std::optional<AppUpdateRelease> release(const AppUpdateOrigin &origin) const;

private:
    explicit VerifiedManifestPayload(QByteArray bytes) : _bytes(std::move(bytes)) {}
    friend VerifiedManifestPayload verifyUpdateManifestSignature(const QByteArray &body, const QByteArray &publicKey);

    QByteArray _bytes;
};

// Checks the envelope's limits and the signature over the exact payload bytes;
// throws AppUpdateFormatException otherwise.
VerifiedManifestPayload verifyUpdateManifestSignature(const QByteArray &body, const QByteArray &publicKey);

// The whole check of a manifest body: signature first, then the payload and the
// release for this platform.
std::optional<AppUpdateRelease> verifyUpdateManifest(const QByteArray &body, const QByteArray &publicKey,
                                                     const AppUpdateOrigin &origin);

// The built-in public key from its text form: 44 Base64 characters, or 64
// hexadecimal digits. Anything else gives the bytes it decodes to (or none), which
// then fails every check as a key of the wrong length.
QByteArray decodeUpdatePublicKey(const QString &text);

} // namespace tovra
