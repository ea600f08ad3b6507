/*
 * Makes a key and a self-signed certificate with OpenSSL, carries both as PEM text through memory
 * buffers into Qt's types, and lets Qt's default TLS configuration accept such a certificate for a
 * while. Each OpenSSL object is held by an owning pointer, so an early return frees what was made
 * so far. A failed step yields a null identity instead of an exception, so callers check isNull()
 * before using it.
 */
#include "tests/support/throwaway_tls_identity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <type_traits>

namespace tovra {

namespace {

// The deleter is a type that converts to the function Free, so no function pointer is stored in
// the object, and a null pointer is not freed.
template<typename T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

QByteArray drained(BIO *bio)
{
    // The pointer leads into the BIO's own buffer. QByteArray copies the bytes, so the result
    // outlives the BIO.
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, qsizetype(size)) : QByteArray();
}

bool addExtension(X509 *certificate, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const Owned<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it at the
    // end.
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

} // namespace

ThrowawayTlsIdentity ThrowawayTlsIdentity::forLoopback()
{
    const Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    const Owned<X509, X509_free> certificate(X509_new());
    if (!key || !certificate) {
        return ThrowawayTlsIdentity();
    }
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return ThrowawayTlsIdentity();
    }
    serial[0] &= 0x7f; // a positive serial number
    const Owned<BIGNUM, BN_free> serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
    X509_NAME *name = X509_get_subject_name(certificate.get());
    // The chain stops at the first failure. The start lies 3600 seconds back, so a slightly slow
    // clock still accepts the certificate. The subject is filled in before it is copied as issuer,
    // and signing comes last because the signature covers all the fields set before it. X509_sign
    // returns the signature's length, hence the check for more than zero.
    const bool made =
        serialNumber && X509_set_version(certificate.get(), X509_VERSION_3) == 1
        && BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(certificate.get())) != nullptr
        && X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr
        && X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600) != nullptr
        && X509_set_pubkey(certificate.get(), key.get()) == 1
        && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"),
                                      -1, -1, 0)
               == 1
        && X509_set_issuer_name(certificate.get(), name) == 1
        && addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE")
        && addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign")
        && addExtension(certificate.get(), NID_ext_key_usage, "serverAuth")
        && addExtension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1")
        && X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (!made) {
        return ThrowawayTlsIdentity();
    }
    const Owned<BIO, BIO_free_all> certificatePem(BIO_new(BIO_s_mem()));
    const Owned<BIO, BIO_free_all> keyPem(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and QSslKey needs no passphrase.
    if (!certificatePem || !keyPem || PEM_write_bio_X509(certificatePem.get(), certificate.get()) != 1
        || PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return ThrowawayTlsIdentity();
    }
    return ThrowawayTlsIdentity{QSslCertificate(drained(certificatePem.get()), QSsl::Pem),
                                QSslKey(drained(keyPem.get()), QSsl::Ec, QSsl::Pem)};
}

TrustedForThisProcess::TrustedForThisProcess(const QSslCertificate &certificate)
    : _before(QSslConfiguration::defaultConfiguration())
{
    QSslConfiguration trusting = _before;
    trusting.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
}

TrustedForThisProcess::~TrustedForThisProcess()
{
    // This puts back the whole saved configuration, so changes made to the default meanwhile are
    // lost, and nested objects must end in reverse order.
    QSslConfiguration::setDefaultConfiguration(_before);
}

} // namespace tovra
