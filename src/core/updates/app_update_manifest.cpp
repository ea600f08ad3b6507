/*
 * Turns the bytes of an update manifest into a checked release. The body is an envelope holding a
 * Base64 payload and signature; the signature is verified over the decoded payload, and the
 * resulting object is what a release is then read from. The release's address must equal the one
 * built from the origin, version and build, so the manifest cannot send the download elsewhere.
 * Broken rules throw AppUpdateFormatException, while a manifest without an entry for this platform
 * gives an empty result.
 */
#include "core/updates/app_update_manifest.h"

#include "core/api/json_fields.h"
#include "platform/bounded_json.h"
#include "platform/open_ssl_on_demand.h"

#include "core/updates/app_update_errors.h"

#include <QRegularExpression>
#include <QStringDecoder>


#include <memory>

namespace tovra {

using Json = nlohmann::ordered_json;

namespace {

const QString kInvalidRelease = QStringLiteral("Invalid update release");

int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("https")) {
        return 443;
    }
    if (scheme == QLatin1String("http")) {
        return 80;
    }
    // The same value QUrl uses for "no port", so an unknown scheme gains no port by default.
    return -1;
}

bool isLoopbackHost(const QString &host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

// UTF-8 without a single malformed sequence, as text for the JSON parser.
std::string strictUtf8(const QByteArray &bytes)
{
    // With this flag a leading byte order mark is kept as a character instead of being dropped
    // silently.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw AppUpdateFormatException(QStringLiteral("Malformed UTF-8 in update manifest"));
    }
    return text.toStdString();
}

Json parseJson(const QByteArray &bytes)
{
    const std::string text = strictUtf8(bytes);
    try {
        return parseOutsideJson(text);
    } catch (const JsonInputError &e) {
        throw AppUpdateFormatException(QString::fromUtf8(e.what()));
    }
}

QByteArray strictBase64(const std::string &text)
{
    // By default Qt skips characters outside the alphabet; with this option one stray character
    // makes the whole decoding fail.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw AppUpdateFormatException(QStringLiteral("Invalid Base64 in update manifest"));
    }
    return *decoded;
}

bool ed25519Valid(const QByteArray &payload, const QByteArray &signature, const QByteArray &publicKey)
{
    // Without the crypto library nothing is verified, so nothing is accepted.
    const OpenSslFunctions *ssl = openSsl();
    if (!ssl) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(ssl->pkeyFree)> key(
        ssl->pkeyNewRawPublicKey(EVP_PKEY_ED25519, nullptr,
                                 reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                 size_t(publicKey.size())),
        ssl->pkeyFree);
    if (!key) {
        return false;
    }
    // Declared after the key, so the context that uses the key is freed first.
    std::unique_ptr<EVP_MD_CTX, decltype(ssl->mdCtxFree)> context(ssl->mdCtxNew(), ssl->mdCtxFree);
    // No digest is named, because Ed25519 does its own hashing and OpenSSL expects null here.
    if (!context || ssl->digestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // Compared with 1 and not used as a truth value, since OpenSSL can report an error with a
    // negative number.
    return ssl->digestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                             size_t(signature.size()), reinterpret_cast<const unsigned char *>(payload.constData()),
                             size_t(payload.size())) == 1;
}

// A whole-text match: anchoredPattern never lets "$" accept a final "\n", and
// [0-9] keeps out the digits of other scripts that \d would take.
bool matchesWhole(const QRegularExpression &pattern, const QString &text)
{
    return pattern.match(text).hasMatch();
}

const QRegularExpression &versionPattern()
{
    // "1.2.3" and "10.0.12" match; "1.2" and "1.2.3-beta" do not.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+\\.[0-9]+\\.[0-9]+")));
    return pattern;
}

const QRegularExpression &digestPattern()
{
    // Lower case only, as QByteArray::toHex writes it, so a computed digest can be compared as
    // plain text.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    return pattern;
}

// 5.0 is not an integer here, and neither is true.
std::optional<qint64> integerIn(const Json &entry, const char *name, qint64 minimum, qint64 maximum)
{
    // A value out of range is treated like a missing one: with a minimum of 1, a build of 0 gives
    // nothing.
    const auto value = json_fields::integer(entry, name);
    if (!value || *value < minimum || *value > maximum) {
        return std::nullopt;
    }
    return value;
}

std::optional<QString> textOf(const Json &entry, const char *name)
{
    return json_fields::optionalText(entry, name);
}

QString notesOf(const Json &entry, const char *name)
{
    // Notes are optional, so a missing or overlong text becomes empty without failing the release:
    // 4000 UTF-16 units are kept, 4001 give an empty text.
    const QString text = textOf(entry, name).value_or(QString());
    return text.size() > kMaxUpdateNotesLength ? QString() : text;
}

} // namespace

// ---- origin ----

std::optional<AppUpdateOrigin> AppUpdateOrigin::parse(const QString &text)
{
    QString bare = text;
    if (bare.endsWith(QLatin1Char('/'))) {
        bare.chop(1);
    }
    const QUrl url(bare, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()
        || !url.path().isEmpty() || url.authority().contains(QLatin1Char('@'))) {
        return std::nullopt;
    }
    const QString scheme = url.scheme();
    const QString host = url.host(QUrl::FullyEncoded);
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && isLoopbackHost(host))) {
        return std::nullopt;
    }
    AppUpdateOrigin origin;
    origin._scheme = scheme;
    origin._host = host;
    origin._port = url.port(defaultPort(scheme));
    // Has no default port and no trailing "/", so addresses built on it are already in the form
    // that normalizedUrlText() gives.
    origin._text = normalizedUrlText(url);
    if (origin._text.isEmpty()) {
        return std::nullopt;
    }
    return origin;
}

QUrl AppUpdateOrigin::manifestUrl() const
{
    return QUrl(_text + QStringLiteral("/app-updates/latest.json"), QUrl::StrictMode);
}

QString AppUpdateOrigin::releaseUrlText(const QString &version, qint64 build) const
{
    // Version 1.2.3 with build 45 gives "/app-updates/releases/1.2.3-45/Tovra-Setup-1.2.3-45.exe"
    // after the origin.
    const QString release = version + QLatin1Char('-') + QString::number(build);
    return _text + QStringLiteral("/app-updates/releases/") + release + QStringLiteral("/Tovra-Setup-") + release
           + QStringLiteral(".exe");
}

QString AppUpdateOrigin::normalizedUrlText(const QUrl &url)
{
    if (!url.isValid()) {
        return {};
    }
    QUrl copy = url;
    // The first test keeps a URL without a port, of a scheme without a known default, from
    // matching on -1.
    if (copy.port() != -1 && copy.port() == defaultPort(copy.scheme())) {
        copy.setPort(-1);
    }
    return copy.toString(QUrl::FullyEncoded);
}

// ---- release ----

AppUpdateRelease AppUpdateRelease::fromJson(const Json &entry, const AppUpdateOrigin &origin)
{
    // Version and build are checked before the address, because the expected address is made from
    // them; their strict patterns and ranges also keep path separators out of it.
    AppUpdateRelease release;
    const std::optional<QString> version = textOf(entry, "version");
    if (!version || !matchesWhole(versionPattern(), *version)) {
        throw AppUpdateFormatException(kInvalidRelease);
    }
    release.version = *version;
    const std::optional<qint64> build = integerIn(entry, "build", 1, kMaxUpdateBuild);
    if (!build) {
        throw AppUpdateFormatException(kInvalidRelease);
    }
    release.build = *build;
    // At least 1, so that progress can be divided by it.
    const std::optional<qint64> bytes = integerIn(entry, "bytes", 1, kMaxUpdateInstallerBytes);
    if (!bytes) {
        throw AppUpdateFormatException(kInvalidRelease);
    }
    release.bytes = *bytes;
    const std::optional<QString> digest = textOf(entry, "sha256");
    if (!digest || !matchesWhole(digestPattern(), *digest)) {
        throw AppUpdateFormatException(kInvalidRelease);
    }
    release.sha256 = *digest;

    // A missing address becomes the empty text, which fails the test below like a wrong one.
    const QString urlText = textOf(entry, "url").value_or(QString());
    const QUrl url(urlText, QUrl::StrictMode);
    // The last comparison covers the whole address in normalised form. A spelled-out default port
    // is thus accepted, while another port, path or file name is not.
    const bool addressOk = !urlText.isEmpty() && url.isValid() && url.scheme() == origin.scheme()
                           && url.host(QUrl::FullyEncoded) == origin.host()
                           && url.port(defaultPort(url.scheme())) == origin.port() && url.userInfo().isEmpty()
                           && !url.authority().contains(QLatin1Char('@')) && !url.hasQuery() && !url.hasFragment()
                           && AppUpdateOrigin::normalizedUrlText(url) == origin.releaseUrlText(release.version, release.build);
    if (!addressOk) {
        throw AppUpdateFormatException(kInvalidRelease);
    }
    release.url = url;
    release.notesRu = notesOf(entry, "notesRu");
    release.notesEn = notesOf(entry, "notesEn");
    return release;
}

// ---- manifest ----

VerifiedManifestPayload verifyUpdateManifestSignature(const QByteArray &body, const QByteArray &publicKey)
{
    // The size is tested before any parsing, so an oversized body costs no work. A body of exactly
    // 65536 bytes still passes.
    if (body.size() > kMaxUpdateManifestBytes || publicKey.size() != kUpdatePublicKeyBytes) {
        throw AppUpdateFormatException(QStringLiteral("Invalid update manifest size/key"));
    }
    const Json envelope = parseJson(body);
    if (!envelope.is_object()) {
        throw AppUpdateFormatException(QStringLiteral("Invalid update envelope"));
    }
    const auto payloadText = envelope.find("payload");
    const auto signatureText = envelope.find("signature");
    if (payloadText == envelope.end() || signatureText == envelope.end() || !payloadText->is_string()
        || !signatureText->is_string()) {
        throw AppUpdateFormatException(QStringLiteral("Invalid update envelope"));
    }
    // The signature covers these decoded bytes, not the Base64 text. They are kept exactly as they
    // are, since JSON written anew could differ in spacing or order and no longer match.
    const QByteArray payload = strictBase64(payloadText->get<std::string>());
    const QByteArray signature = strictBase64(signatureText->get<std::string>());
    // The order matters: the lengths are tested first, so the verification gets a 64-byte
    // signature and a bounded payload.
    if (payload.size() > kMaxUpdatePayloadBytes || signature.size() != kUpdateSignatureBytes
        || !ed25519Valid(payload, signature, publicKey)) {
        throw AppUpdateFormatException(QStringLiteral("Update signature verification failed"));
    }
    return VerifiedManifestPayload(payload);
}

std::optional<AppUpdateRelease> VerifiedManifestPayload::release(const AppUpdateOrigin &origin) const
{
    const Json payload = parseJson(_bytes);
    if (!payload.is_object()) {
        throw AppUpdateFormatException(QStringLiteral("Invalid signed update payload"));
    }
    const auto schema = payload.find("schemaVersion");
    const auto platforms = payload.find("platforms");
    // The number 1 (1.0 is the same number; true and "1" are not).
    const bool schemaOk = schema != payload.end()
                          && ((schema->is_number_integer() && schema->get<std::int64_t>() == 1)
                              || (schema->is_number_float() && schema->get<double>() == 1.0));
    if (!schemaOk || platforms == payload.end() || !platforms->is_object()) {
        throw AppUpdateFormatException(QStringLiteral("Invalid signed update payload"));
    }
    // A missing or null entry means that there is no release for this platform, which is a normal
    // answer. An entry of another type than an object is an error.
    const auto entry = platforms->find(kAppUpdatePlatformKey);
    if (entry == platforms->end() || entry->is_null()) {
        return std::nullopt;
    }
    if (!entry->is_object()) {
        throw AppUpdateFormatException(QStringLiteral("Invalid release"));
    }
    return AppUpdateRelease::fromJson(*entry, origin);
}

std::optional<AppUpdateRelease> verifyUpdateManifest(const QByteArray &body, const QByteArray &publicKey,
                                                     const AppUpdateOrigin &origin)
{
    return verifyUpdateManifestSignature(body, publicKey).release(origin);
}

QByteArray decodeUpdatePublicKey(const QString &text)
{
    // Surrounding white space, such as a final line break, is ignored.
    const QByteArray ascii = text.trimmed().toLatin1();
    static const QRegularExpression hex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{64}")));
    // Hexadecimal is tried first because 64 such digits are also valid Base64: read that way they
    // would give 48 bytes instead of the 32 of the key.
    if (hex.match(QString::fromLatin1(ascii)).hasMatch()) {
        return QByteArray::fromHex(ascii);
    }
    auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
    // An undecodable text gives an empty array, which verifyUpdateManifestSignature() refuses by
    // its size.
    return decoded ? *decoded : QByteArray();
}

} // namespace tovra
