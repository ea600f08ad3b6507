// The update service of the development backend: a manifest announcing 1.0.6
// (build 11) and its installer, signed with the development key that the build
// made in <build>/dev-update-key/ (the client of the same build trusts its public half).

#include "tests/support/dev_backend/dev_backend.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// Version and build go into the manifest and, through releaseName(), into the installer's path, so
// a change here moves both together.
const char kVersion[] = "1.0.6";
const int kBuild = 11;

// The bytes are made once and are the same on every call. The manifest's hash and size hold for
// the download only because both routes take them from here.
QByteArray installerBytes()
{
    // Two mebibytes, so that the download's progress can be seen.
    static const QByteArray bytes = [] {
        QByteArray out(2 * 1024 * 1024, '\0');
        for (int i = 0; i < out.size(); ++i) {
            // A fixed pattern, not random data: the bytes start 0, 131, 11 (2 * 131 = 262, less
            // 251) and repeat every 251. The largest product, about 275 million, fits an int.
            out[i] = char((i * 131) % 251);
        }
        // Two bytes replace two, so the size stays 2097152. "MZ" is the mark at the start of a
        // Windows executable.
        out.replace(0, 2, "MZ");
        return out;
    }();
    return bytes;
}

// Reads the key file anew on each call. A missing file, an unreadable key and a failed signing all
// return an empty array, which the manifest route turns into a 503.
QByteArray signWithDevelopmentKey(const QByteArray &payload)
{
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/dev-update-key/update-signing-key.pem");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray pem = file.readAll();
    // The BIO reads straight from pem's memory without copying it, so pem must stay alive until
    // the key has been parsed.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) {
        return {};
    }
    // 64 bytes is the size of an Ed25519 signature. length goes in as the room available, so a key
    // type with longer signatures, such as RSA, fails here instead of overrunning the buffer.
    QByteArray signature(64, '\0');
    size_t length = 64;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // No digest is named, as Ed25519 requires: it hashes internally and takes the whole payload in
    // one EVP_DigestSign call. The chain stops at the first failure, and both frees below run
    // either way.
    const bool ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1
                    && EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
                                      reinterpret_cast<const unsigned char *>(payload.constData()),
                                      size_t(payload.size())) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok ? signature : QByteArray();
}

QString releaseName()
{
    return QString::fromLatin1(kVersion) + QLatin1Char('-') + QString::number(kBuild);
}

void installUpdateRoutes(DevBackend &backend)
{
    backend.route("GET", QStringLiteral("/app-updates/latest.json"), [](const LoopbackRequest &request) {
        // The address the client used, so the installer's address matches its build-time origin.
        const QString origin = QStringLiteral("http://") + QString::fromLatin1(request.headers.value("Host"));
        // Hash and size are taken from the very bytes that the download route serves.
        const QByteArray installer = installerBytes();
        const Json entry = {
            {"version", kVersion},
            {"build", kBuild},
            {"url", (origin + "/app-updates/releases/" + releaseName() + "/Tovra-Setup-" + releaseName() + ".exe").toStdString()},
            {"sha256", QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex().toStdString()},
            {"bytes", installer.size()},
            {"notesRu", "Тестовая версия с сервера разработки."},
            {"notesEn", "A test release from the development backend."}};
        const Json payload = {{"schemaVersion", 1}, {"platforms", {{"windows-x64", entry}}}};
        // The payload is serialised once, and these exact bytes are both signed and sent as
        // base64. A client can check the signature over what it decodes; writing the JSON out
        // again could change the bytes and break the match.
        const QByteArray payloadBytes = QByteArray::fromStdString(payload.dump());
        const QByteArray signature = signWithDevelopmentKey(payloadBytes);
        if (signature.isEmpty()) {
            return DevBackend::error(503, QStringLiteral("NO_DEV_UPDATE_KEY"),
                                     QStringLiteral("No development update key beside the backend"));
        }
        return DevBackend::json(200, {{"payload", payloadBytes.toBase64().toStdString()},
                                      {"signature", signature.toBase64().toStdString()}});
    });
    // Has to spell the same path as the manifest's "url", here
    // "/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe". It is fixed when the routes are
    // installed.
    backend.route("GET", QStringLiteral("/app-updates/releases/") + releaseName() + QStringLiteral("/Tovra-Setup-") + releaseName()
                             + QStringLiteral(".exe"),
                  [](const LoopbackRequest &) {
                      return LoopbackReply::text(200, installerBytes(), "application/octet-stream");
                  });
}

} // namespace
} // namespace tovra

TOVRA_DEV_ROUTE_FAMILY(updates, tovra::installUpdateRoutes);
