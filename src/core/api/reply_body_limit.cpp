#include "core/api/reply_body_limit.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace tovra {

ReplyBodyLimit::ReplyBodyLimit(QNetworkReply *reply, qint64 maxBytes)
{
    // The flag is shared: the reply's own abort may end the owner before the check returns.
    auto check = [reply, maxBytes, exceeded = _exceeded] {
        if (*exceeded) {
            return;
        }
        bool announcedOk = false;
        const qint64 announced = reply->rawHeader("Content-Length").trimmed().toLongLong(&announcedOk);
        if ((announcedOk && announced > maxBytes) || reply->bytesAvailable() > maxBytes) {
            *exceeded = true;
            reply->abort();
        }
    };
    _head = QObject::connect(reply, &QNetworkReply::metaDataChanged, check);
    _data = QObject::connect(reply, &QIODevice::readyRead, check);
}

ReplyBodyLimit::~ReplyBodyLimit()
{
    QObject::disconnect(_head);
    QObject::disconnect(_data);
}

} // namespace tovra
