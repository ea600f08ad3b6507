/*
 * Opens the crypto library at run time and fills a table of function pointers by symbol name. The
 * table is handed out only when complete, so a caller needs to test one pointer and not each
 * function.
 */
#include "platform/open_ssl_on_demand.h"

#include <QLibrary>

#include <optional>

namespace tovra {

namespace {

QLibrary &cryptoLibrary()
{
#ifdef Q_OS_WIN
    static QLibrary library(QStringLiteral("libcrypto-3-x64"));
#else
    // The major version comes from the headers that also give the pointer types, so the library
    // matches those signatures. With major version 3, Linux looks for libcrypto.so.3.
    static QLibrary library(QStringLiteral("crypto"), OPENSSL_VERSION_MAJOR);
#endif
    return library;
}

template<typename Function>
bool take(QLibrary &library, Function &function, const char *name)
{
    function = reinterpret_cast<Function>(library.resolve(name));
    return function != nullptr;
}

std::optional<OpenSslFunctions> loadOpenSsl()
{
    QLibrary &library = cryptoLibrary();
    if (!library.load()) {
        return std::nullopt;
    }
    OpenSslFunctions f;
    // The chain stops at the first missing symbol, and the partly filled table is then discarded.
    const bool complete = take(library, f.randBytes, "RAND_bytes") && take(library, f.errGetError, "ERR_get_error")
        && take(library, f.errErrorStringN, "ERR_error_string_n") && take(library, f.mdCtxNew, "EVP_MD_CTX_new")
        && take(library, f.mdCtxFree, "EVP_MD_CTX_free") && take(library, f.sha256, "EVP_sha256")
        && take(library, f.digestInit, "EVP_DigestInit_ex") && take(library, f.digestUpdate, "EVP_DigestUpdate")
        && take(library, f.digestFinal, "EVP_DigestFinal_ex")
        && take(library, f.pkeyNewRawPublicKey, "EVP_PKEY_new_raw_public_key")
        && take(library, f.pkeyFree, "EVP_PKEY_free") && take(library, f.digestVerifyInit, "EVP_DigestVerifyInit")
        && take(library, f.digestVerify, "EVP_DigestVerify");
    if (!complete) {
        return std::nullopt;
    }
    return f;
}

} // namespace

const OpenSslFunctions *openSsl()
{
    // A failed load is remembered too: later calls return null without trying again.
    static const std::optional<OpenSslFunctions> functions = loadOpenSsl();
    return functions ? &*functions : nullptr;
}

} // namespace tovra
