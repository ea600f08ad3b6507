/*
 * Builds signed update manifests for tests. A test describes a release with releaseEntry, wraps it
 * with payloadWith, and hands those bytes to envelope, which signs them exactly as given. The
 * public key must come from the same UpdateSigningKey object that signed, since another object
 * holds an unrelated pair.
 */
#pragma once

// A throwaway Ed25519 key pair made when the test runs, and signed manifests made with it.

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace tovra::testing {

class UpdateSigningKey {
public:
    UpdateSigningKey()
    {
        EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (!context || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &_key) != 1) {
            throw std::runtime_error("cannot make an Ed25519 key");
        }
        EVP_PKEY_CTX_free(context);
    }
    ~UpdateSigningKey() { EVP_PKEY_free(_key); }
    // Two copies would hold the same _key pointer and free it twice.
    UpdateSigningKey(const UpdateSigningKey &) = delete;
    UpdateSigningKey &operator=(const UpdateSigningKey &) = delete;

    QByteArray publicKey() const
    {
        QByteArray out(32, '\0');
        // Goes in as the buffer's capacity and comes back as the bytes written; a raw Ed25519
        // public key is 32 bytes.
        size_t length = 32;
        EVP_PKEY_get_raw_public_key(_key, reinterpret_cast<unsigned char *>(out.data()), &length);
        return out;
    }
    QString publicKeyBase64() const { return QString::fromLatin1(publicKey().toBase64()); }

    QByteArray sign(const QByteArray &payload) const
    {
        QByteArray signature(64, '\0');
        size_t length = 64;
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        // The digest type stays null because Ed25519 does its own hashing, and OpenSSL signs with
        // it only in one shot, not through update calls.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, _key);
        EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(payload.constData()), size_t(payload.size()));
        EVP_MD_CTX_free(context);
        return signature;
    }

    // {"payload": Base64(payload), "signature": Base64(signature over payload)}
    QByteArray envelope(const QByteArray &payload) const
    {
        nlohmann::ordered_json body = {{"payload", payload.toBase64().toStdString()},
                                       {"signature", sign(payload).toBase64().toStdString()}};
        return QByteArray::fromStdString(body.dump());
    }

private:
    // Starts null so that EVP_PKEY_keygen allocates the key; freed in the destructor.
    EVP_PKEY *_key = nullptr;
};

inline nlohmann::ordered_json releaseEntry(const QString &origin, const QString &version, qint64 build,
                                           const QString &sha256, qint64 bytes)
{
    // Version 1.2.0 with build 7 gives "1.2.0-7", which names both the folder and the installer in
    // the URL.
    const QString release = version + QLatin1Char('-') + QString::number(build);
    return {{"version", version.toStdString()},
            {"build", build},
            {"url", (origin + "/app-updates/releases/" + release + "/Tovra-Setup-" + release + ".exe").toStdString()},
            {"sha256", sha256.toStdString()},
            {"bytes", bytes},
            {"notesRu", "Исправления"},
            {"notesEn", "Fixes"}};
}

inline QByteArray payloadWith(const nlohmann::ordered_json &entry)
{
    nlohmann::ordered_json payload = {{"schemaVersion", 1}, {"platforms", {{"windows-x64", entry}}}};
    return QByteArray::fromStdString(payload.dump());
}

} // namespace tovra::testing
