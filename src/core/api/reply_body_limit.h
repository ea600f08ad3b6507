#pragma once

#include <QMetaObject>
#include <QtGlobal>

#include <memory>

class QNetworkReply;

namespace tovra {

// Aborts `reply` as soon as its body is known to pass `maxBytes`: by the length its
// head announces, or by what has arrived. An oversized or endless body is never held
// whole; an aborted reply ends at once, and exceeded() tells why.
// Made right after the request is sent, before the event loop turns.
class ReplyBodyLimit {
public:
    ReplyBodyLimit(QNetworkReply *reply, qint64 maxBytes);
    ~ReplyBodyLimit();
    ReplyBodyLimit(const ReplyBodyLimit &) = delete;
    ReplyBodyLimit &operator=(const ReplyBodyLimit &) = delete;

    bool exceeded() const { return *_exceeded; }

private:
    std::shared_ptr<bool> _exceeded = std::make_shared<bool>(false);
    QMetaObject::Connection _head;
    QMetaObject::Connection _data;
};

} // namespace tovra
