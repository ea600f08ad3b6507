#include "platform/open_ssl_secure_random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace tovra {

QByteArray OpenSslSecureRandom::bytes(int count)
{
    if (count < 0) {
        throw SecureRandomError("secure random: negative byte count " + std::to_string(count));
    }
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1) {
        char reason[256] = {};
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        throw SecureRandomError(std::string("secure random: the random source failed: ") + reason);
    }
    return out;
}

} // namespace tovra
