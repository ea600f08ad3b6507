#pragma once

// An HTTP peer on 127.0.0.1 that answers every request with a chunked body that
// never ends, written from a thread of its own as fast as the connection takes it.
// The loopback server's endless body is paced by the test's event loop, which is
// also the client's; this one is not, so a client that takes whatever arrives
// falls behind it and fills its memory. It speaks plain HTTP, or HTTPS with a
// throwaway identity; the body is an endless run of small chunks, or one chunk
// whose declared size lies far past every cap and which never ends.
//
// Each request is held unanswered, its head read, until answer(). Qt's network thread
// takes a reply's read bound only after the request started, so a client's
// bound can come later than a sender that answers at once; a test answers once
// the client's reply is made, and measures the bound, not how soon the client's
// threads got the processor.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

class QSemaphore;
class QThread;

namespace tovra {

struct ThrowawayTlsIdentity;

class FullSpeedHttpSender {
public:
    enum class Framing {
        endlessChunks,   // chunks of kPieceBytes, one after the other
        oneEndlessChunk, // one chunk of kOneChunkBytes, written kPieceBytes at a time
    };
    static constexpr qint64 kOneChunkBytes = 1024LL * 1024 * 1024;

    // The stream stops (without ending the body) once this much went to one
    // connection, so that a client without a bound waits instead of filling the
    // machine's memory.
    static constexpr qint64 kDefaultStopBytes = 64 * 1024 * 1024;
    static constexpr qsizetype kPieceBytes = 64 * 1024;

    // With `tls` (which must outlive the sender) it answers over TLS on an https origin.
    explicit FullSpeedHttpSender(qint64 stopBytes = kDefaultStopBytes, Framing framing = Framing::endlessChunks,
                                 const ThrowawayTlsIdentity *tls = nullptr);
    ~FullSpeedHttpSender();
    FullSpeedHttpSender(const FullSpeedHttpSender &) = delete;
    FullSpeedHttpSender &operator=(const FullSpeedHttpSender &) = delete;

    // Empty when it could not listen.
    QString origin() const;
    qint64 stopBytes() const { return _stopBytes; }
    // Body bytes, chunk framing included, handed to the latest connection.
    qint64 bytesSent() const { return _sent.load(); }
    int connectionsAccepted() const { return _accepted.load(); }
    // The latest stream went out up to its stop: the client took all of it.
    bool reachedStop() const { return _reachedStop.load(); }
    // Requests whose head has arrived, held for answer() or answered since.
    int requestsHeld() const { return _held.load(); }
    // Lets the held request's stream go (or the next request's, once it is held).
    void answer();

    // Blocks the calling thread, with its event loop, until the latest stream
    // halted: the client stopped taking it (nothing went out for a tenth of a
    // second) or it reached its stop. False when no stream halted within the
    // safety cap, which only keeps a broken test from hanging.
    bool waitUntilStreamHalts(int safetyCapMs = 10000);

private:
    const qint64 _stopBytes;
    const bool _tls;
    std::atomic<bool> _stop{false};
    std::atomic<int> _port{0};
    std::atomic<qint64> _sent{0};
    std::atomic<int> _accepted{0};
    std::atomic<bool> _reachedStop{false};
    std::atomic<int> _held{0};
    std::unique_ptr<QSemaphore> _answers;
    std::unique_ptr<QSemaphore> _halts;
    std::unique_ptr<QThread> _thread;
};

} // namespace tovra
