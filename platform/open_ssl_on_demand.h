#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tovra {

// The few OpenSSL functions the client calls (random bytes, SHA-256, Ed25519
// verification), taken from the crypto library when first needed rather than linked:
// nothing before the first frame needs them, and loading and relocating the library
// at start costs about as much memory as the application library itself.
struct OpenSslFunctions {
    decltype(&::RAND_bytes) randBytes = nullptr;
    decltype(&::ERR_get_error) errGetError = nullptr;
    decltype(&::ERR_error_string_n) errErrorStringN = nullptr;
    decltype(&::EVP_MD_CTX_new) mdCtxNew = nullptr;
    decltype(&::EVP_MD_CTX_free) mdCtxFree = nullptr;
    decltype(&::EVP_sha256) sha256 = nullptr;
    decltype(&::EVP_DigestInit_ex) digestInit = nullptr;
    decltype(&::EVP_DigestUpdate) digestUpdate = nullptr;
    decltype(&::EVP_DigestFinal_ex) digestFinal = nullptr;
    decltype(&::EVP_PKEY_new_raw_public_key) pkeyNewRawPublicKey = nullptr;
    decltype(&::EVP_PKEY_free) pkeyFree = nullptr;
    decltype(&::EVP_DigestVerifyInit) digestVerifyInit = nullptr;
    decltype(&::EVP_DigestVerify) digestVerify = nullptr;
};

// Loaded once, on the first call from any thread; null when the library or one of
// the functions is missing, which every caller treats as a failure of its operation.
const OpenSslFunctions *openSsl();

} // namespace tovra
