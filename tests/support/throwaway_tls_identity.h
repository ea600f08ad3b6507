#pragma once

// A TLS server identity for 127.0.0.1 made in memory when a test or benchmark
// runs: a fresh P-256 key and a self-signed certificate valid for a day. Nothing
// is written to disk, so no private key ever sits in the tree or a build folder.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

namespace tovra {

struct ThrowawayTlsIdentity {
    QSslCertificate certificate;
    QSslKey key;

    // Null members when OpenSSL could not make one.
    static ThrowawayTlsIdentity forLoopback();
    bool isNull() const { return certificate.isNull() || key.isNull(); }
};

// While it lives, this process's TLS clients (every QNetworkRequest made meanwhile)
// trust `certificate` as an authority, as they would a real one; the default
// configuration is put back when it ends.
class TrustedForThisProcess {
public:
    explicit TrustedForThisProcess(const QSslCertificate &certificate);
    ~TrustedForThisProcess();
    TrustedForThisProcess(const TrustedForThisProcess &) = delete;
    TrustedForThisProcess &operator=(const TrustedForThisProcess &) = delete;

private:
    QSslConfiguration _before;
};

} // namespace tovra
