#include "core/api/reply_body_limit.h"

#include <QByteArrayList>
#include <QNetworkReply>

#include <algorithm>

namespace tovra {

namespace {

qint64 g_largestHeld = 0;

} // namespace

struct ReplyBodyLimit::State {
    QNetworkReply *reply;
    qint64 maxBytes;
    // Kept as read: growing one array would copy it, and hold twice the cap at the end.
    QByteArrayList pieces;
    qint64 held = 0;
    bool exceeded = false;

    void refuse()
    {
        exceeded = true;
        pieces.clear();
        held = 0;
        reply->abort();
    }

    // Called on the reply's signals: its own abort may end the owner of this state
    // before it returns, so nothing here reaches past the state.
    void collect()
    {
        if (exceeded) {
            return;
        }
        bool announcedOk = false;
        const qint64 announced = reply->rawHeader("Content-Length").trimmed().toLongLong(&announcedOk);
        if (announcedOk && announced > maxBytes) {
            refuse();
            return;
        }
        g_largestHeld = std::max(g_largestHeld, held + reply->bytesAvailable());
        // Reading frees the reply's buffer, which lets the next piece in.
        QByteArray piece = reply->readAll();
        if (piece.isEmpty()) {
            return;
        }
        held += piece.size();
        pieces.append(std::move(piece));
        if (held > maxBytes) {
            refuse();
        }
    }
};

void ReplyBodyLimit::boundReadBuffer(QNetworkReply *reply, qint64 bytes)
{
    reply->setReadBufferSize(bytes);
    // Posted after the deferred start of a request with an upload, so it runs
    // right after it; for a request already started it changes nothing.
    QMetaObject::invokeMethod(
        reply, [reply, bytes] { reply->setReadBufferSize(bytes); }, Qt::QueuedConnection);
}

ReplyBodyLimit::ReplyBodyLimit(QNetworkReply *reply, qint64 maxBytes)
    : _state(std::make_shared<State>(State{reply, maxBytes, {}}))
{
    // Without a bound the network thread reads whatever the sender writes, far
    // ahead of the event loop and of the checks below.
    boundReadBuffer(reply, kReadBytes);
    auto collect = [state = _state] { state->collect(); };
    _head = QObject::connect(reply, &QNetworkReply::metaDataChanged, collect);
    _data = QObject::connect(reply, &QIODevice::readyRead, collect);
    _end = QObject::connect(reply, &QNetworkReply::finished, collect);
}

ReplyBodyLimit::~ReplyBodyLimit()
{
    QObject::disconnect(_head);
    QObject::disconnect(_data);
    QObject::disconnect(_end);
}

bool ReplyBodyLimit::exceeded() const
{
    _state->collect();
    return _state->exceeded;
}

QByteArray ReplyBodyLimit::takeBody()
{
    _state->collect();
    QByteArray body = _state->pieces.size() == 1 ? _state->pieces.first() : _state->pieces.join();
    _state->pieces.clear();
    _state->held = 0;
    return body;
}

qint64 ReplyBodyLimit::largestHeldBytesForTests()
{
    return g_largestHeld;
}

void ReplyBodyLimit::resetLargestHeldBytesForTests()
{
    g_largestHeld = 0;
}

} // namespace tovra
