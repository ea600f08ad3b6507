#include "tests/support/full_speed_http_sender.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace tovra {

namespace {

// Short waits, so that the destructor's stop is seen at once.
constexpr int kWaitMs = 20;
// This long without a byte going out counts as a client that stopped reading.
constexpr int kHaltMs = 100;

QByteArray endlessPiece()
{
    const QByteArray data(FullSpeedHttpSender::kPieceBytes, 'x');
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

} // namespace

FullSpeedHttpSender::FullSpeedHttpSender(qint64 stopBytes)
    : _stopBytes(stopBytes)
    , _halts(std::make_unique<QSemaphore>())
{
    auto listening = std::make_shared<QSemaphore>();
    _thread.reset(QThread::create([this, listening] {
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, 0)) {
            _port = server.serverPort();
        }
        listening->release();
        if (_port == 0) {
            return;
        }
        const QByteArray piece = endlessPiece();
        while (!_stop) {
            if (!server.waitForNewConnection(kWaitMs)) {
                continue;
            }
            std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
            _sent = 0;
            _reachedStop = false;
            ++_accepted;
            _halts->tryAcquire(_halts->available()); // a halt of an earlier stream is no news
            const auto connected = [&] { return !_stop && socket->state() == QAbstractSocket::ConnectedState; };
            QByteArray head;
            while (connected() && !head.contains("\r\n\r\n")) {
                socket->waitForReadyRead(kWaitMs);
                head += socket->readAll();
            }
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
            qint64 sent = 0;
            bool halted = false;
            QElapsedTimer idle;
            idle.start();
            while (connected() && sent + piece.size() <= _stopBytes) {
                if (socket->bytesToWrite() < 4 * piece.size()) {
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
    listening->acquire();
}

FullSpeedHttpSender::~FullSpeedHttpSender()
{
    _stop = true;
    _thread->wait();
}

QString FullSpeedHttpSender::origin() const
{
    return _port == 0 ? QString() : QStringLiteral("http://127.0.0.1:%1").arg(_port.load());
}

bool FullSpeedHttpSender::waitUntilStreamHalts(int safetyCapMs)
{
    return _halts->tryAcquire(1, safetyCapMs);
}

} // namespace tovra
