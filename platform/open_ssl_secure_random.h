#pragma once

#include "platform/desktop_services.h"

namespace tovra {

// The operating system's random source through OpenSSL.
class OpenSslSecureRandom final : public SecureRandom {
public:
    QByteArray bytes(int count) override;
};

} // namespace tovra
