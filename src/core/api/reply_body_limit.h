#pragma once

#include <QByteArray>
#include <QMetaObject>
#include <QtGlobal>

#include <memory>

class QNetworkReply;

namespace tovra {

// Reads the body of `reply` as it arrives and aborts the reply as soon as the body
// is known to pass `maxBytes`: by the length its head announces, or by what has
// arrived. The reply's own buffer is kept to one read, so a sender faster than the
// event loop waits on its connection instead of filling memory; what was read is
// held here, never more than `maxBytes` and one read. An aborted reply ends at
// once, and exceeded() tells why. The body is read only through takeBody().
// Made right after the request is sent, before the event loop turns.
class ReplyBodyLimit {
public:
    static constexpr qint64 kReadBytes = 64 * 1024;

    // Keeps what Qt's network thread reads ahead of the event loop for `reply` to
    // `bytes`; every bounded reply gets its bound here, right after it is sent.
    // Qt hands the bound to that thread only once the request has started there:
    // a request with an upload starts on the loop's next turn, and a bound given
    // before then never reaches it, so it goes again right after that start.
    // Until the bound arrives Qt reads whatever comes, so nothing may wait
    // between sending and this call.
    static void boundReadBuffer(QNetworkReply *reply, qint64 bytes);

    ReplyBodyLimit(QNetworkReply *reply, qint64 maxBytes);
    ~ReplyBodyLimit();
    ReplyBodyLimit(const ReplyBodyLimit &) = delete;
    ReplyBodyLimit &operator=(const ReplyBodyLimit &) = delete;

    bool exceeded() const;
    // The body read so far with what the reply still holds; empty once exceeded.
    QByteArray takeBody();

    // The most of a body that any limit of this process held at once, in the
    // reply's buffer and its own; what the tests bound.
    static qint64 largestHeldBytesForTests();
    static void resetLargestHeldBytesForTests();

private:
    struct State;
    std::shared_ptr<State> _state;
    QMetaObject::Connection _head;
    QMetaObject::Connection _data;
    QMetaObject::Connection _end;
};

} // namespace tovra
