/*
 * Fills a byte array from OpenSSL's random generator, reached through the table loaded on demand,
 * and throws rather than return bytes that were not generated.
 */
#include "platform/open_ssl_secure_random.h"

#include "platform/open_ssl_on_demand.h"

namespace tovra {

QByteArray OpenSslSecureRandom::bytes(int count)
{
    if (count < 0) {
        throw SecureRandomError("secure random: negative byte count " + std::to_string(count));
    }
    QByteArray out(count, Qt::Uninitialized);
    // Zero bytes succeed even where the library cannot be loaded.
    if (count == 0) {
        return out;
    }
    const OpenSslFunctions *ssl = openSsl();
    if (!ssl) {
        throw SecureRandomError("secure random: the crypto library cannot be loaded");
    }
    // RAND_bytes returns 1 only on success; 0 and -1 are both failures.
    if (ssl->randBytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1) {
        char reason[256] = {};
        ssl->errErrorStringN(ssl->errGetError(), reason, sizeof reason);
        throw SecureRandomError(std::string("secure random: the random source failed: ") + reason);
    }
    return out;
}

} // namespace tovra
