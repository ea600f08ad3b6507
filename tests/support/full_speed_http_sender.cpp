/*
 * Runs a small blocking HTTP server on its own thread and pushes body bytes at a client until it
 * stops reading or a byte limit is reached. The thread serves one connection at a time: it reads
 * the request head, waits for answer(), streams, then keeps the connection open until the client
 * leaves or the destructor sets the stop flag. Two semaphores link it to the test, one letting a
 * response go and one signalling that a stream halted; the counters are atomics because both
 * threads use them.
 */
#include "tests/support/full_speed_http_sender.h"

#include "tests/support/throwaway_tls_identity.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSemaphore>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <utility>

namespace tovra {

namespace {

// Short waits, so that the destructor's stop is seen at once.
constexpr int kWaitMs = 20;
// This long without a byte going out counts as a client that stopped reading.
constexpr int kHaltMs = 100;

QByteArray endlessPiece(FullSpeedHttpSender::Framing framing)
{
    const QByteArray data(FullSpeedHttpSender::kPieceBytes, 'x');
    if (framing == FullSpeedHttpSender::Framing::oneEndlessChunk) {
        return data;
    }
    // A chunk is its size in hex, the data and a line end: 65536 bytes become "10000", CRLF, the
    // data, CRLF, 65545 bytes in all.
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

// Hands each connection over as it arrives, so that it can be made a TLS socket.
class DescriptorServer : public QTcpServer {
public:
    // Taking the descriptor leaves -1, which means none, so a connection is not served twice.
    qintptr takeDescriptor() { return std::exchange(_descriptor, -1); }

protected:
    void incomingConnection(qintptr descriptor) override { _descriptor = descriptor; }

private:
    qintptr _descriptor = -1;
};

// Bytes handed to the socket that have not gone out yet; a TLS socket also holds
// what it has already encrypted.
qint64 unsent(QTcpSocket &socket)
{
    auto *tls = qobject_cast<QSslSocket *>(&socket);
    return socket.bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

} // namespace

FullSpeedHttpSender::FullSpeedHttpSender(qint64 stopBytes, Framing framing, const ThrowawayTlsIdentity *tls)
    : _stopBytes(framing == Framing::oneEndlessChunk ? std::min(stopBytes, kOneChunkBytes) : stopBytes)
    , _tls(tls != nullptr)
    , _answers(std::make_unique<QSemaphore>())
    , _halts(std::make_unique<QSemaphore>())
{
    // Shared with the thread, which may still be inside release() when the constructor has
    // returned.
    auto listening = std::make_shared<QSemaphore>();
    _thread.reset(QThread::create([this, listening, framing, tls] {
        DescriptorServer server;
        if (server.listen(QHostAddress::LocalHost, 0)) {
            _port = server.serverPort();
        }
        listening->release();
        if (_port == 0) {
            return;
        }
        const QByteArray piece = endlessPiece(framing);
        while (!_stop) {
            server.waitForNewConnection(kWaitMs);
            const qintptr descriptor = server.takeDescriptor();
            if (descriptor < 0) {
                continue;
            }
            std::unique_ptr<QTcpSocket> socket;
            if (tls) {
                auto secure = std::make_unique<QSslSocket>();
                secure->setLocalCertificate(tls->certificate);
                secure->setPrivateKey(tls->key);
                if (!secure->setSocketDescriptor(descriptor)) {
                    continue;
                }
                secure->startServerEncryption();
                if (!secure->waitForEncrypted(10000)) {
                    continue;
                }
                socket = std::move(secure);
            } else {
                socket = std::make_unique<QTcpSocket>();
                if (!socket->setSocketDescriptor(descriptor)) {
                    continue;
                }
            }
            _sent = 0;
            _reachedStop = false;
            ++_accepted;
            // Together with the halted flag below, this leaves one halt per stream for the test to
            // collect.
            _halts->tryAcquire(_halts->available()); // a halt of an earlier stream is no news
            const auto connected = [&] { return !_stop && socket->state() == QAbstractSocket::ConnectedState; };
            QByteArray head;
            while (connected() && !head.contains("\r\n\r\n")) {
                socket->waitForReadyRead(kWaitMs);
                head += socket->readAll();
            }
            ++_held;
            while (connected() && !_answers->tryAcquire(1, kWaitMs)) {
                // The thread runs no event loop, so the socket takes in data and notices a
                // disconnect only inside such wait calls.
                socket->waitForReadyRead(0);
                socket->readAll(); // an upload after the head
            }
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
            if (framing == Framing::oneEndlessChunk) {
                socket->write(QByteArray::number(kOneChunkBytes, 16) + "\r\n");
            }
            qint64 sent = 0;
            bool halted = false;
            QElapsedTimer idle;
            idle.start();
            // Whole pieces only. With the default 64 MiB stop, 1023 framed pieces (67052535 bytes)
            // fit and one more would pass it; unframed, exactly 1024 fit.
            while (connected() && sent + piece.size() <= _stopBytes) {
                // Up to about four pieces stay queued, enough to keep the connection busy while
                // the sender's own memory stays bounded.
                if (unsent(*socket) < 4 * piece.size()) {
                    socket->write(piece);
                    sent += piece.size();
                    _sent = sent;
                    socket->flush();
                    idle.restart();
                } else if (socket->waitForBytesWritten(kWaitMs)) {
                    idle.restart();
                } else if (!halted && idle.elapsed() >= kHaltMs) {
                    halted = true;
                    _halts->release();
                }
            }
            _reachedStop = sent + piece.size() > _stopBytes;
            // A stream that reached its stop or lost its client without pausing signals here, so a
            // waiting test is woken.
            if (!halted) {
                _halts->release();
            }
            // Held open without an end until the client lets go.
            while (connected()) {
                socket->waitForReadyRead(kWaitMs);
                socket->readAll();
            }
            socket->abort();
        }
    }));
    _thread->start();
    // Waits until the port is known or listening has failed, so origin() is settled once the
    // constructor returns.
    listening->acquire();
}

FullSpeedHttpSender::~FullSpeedHttpSender()
{
    _stop = true;
    // The thread uses this object's members, so it must end before they are destroyed.
    _thread->wait();
}

QString FullSpeedHttpSender::origin() const
{
    if (_port == 0) {
        return {};
    }
    return (_tls ? QStringLiteral("https://127.0.0.1:%1") : QStringLiteral("http://127.0.0.1:%1")).arg(_port.load());
}

void FullSpeedHttpSender::answer()
{
    _answers->release();
}

bool FullSpeedHttpSender::waitUntilStreamHalts(int safetyCapMs)
{
    // Uses up the halt: a second call for the same stream waits out the cap and returns false.
    return _halts->tryAcquire(1, safetyCapMs);
}

} // namespace tovra
