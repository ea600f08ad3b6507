/*
 * Serves HTTP/1.x on loopback sockets, one request at a time per connection. Arriving bytes
 * collect in a LoopbackConnection's buffer until parse() can take a whole request off it; the
 * server then numbers the request and passes it to the handler with a LoopbackResponder. The
 * responder writes head and body back through the connection, at once or by timer, and complete()
 * frees the connection to parse its next request. Connections are QObject children of the server,
 * while responders are shared pointers that hold only a QPointer to their connection, so either
 * side may go first.
 */
#include "tests/support/loopback_http_server.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

namespace tovra {

namespace {
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
// 64 MiB, inclusive: a Content-Length of 67108864 is accepted, one more gets 400.
constexpr qsizetype kMaxBodyBytes = 64 * 1024 * 1024;

bool sameName(const QByteArray &a, const QByteArray &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// For these statuses writeHead() adds no Content-Length and drops the reply's body, since a client
// takes whatever follows the head as the next response.
bool statusHasNoBody(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}
} // namespace

// ---------------------------------------------------------------------------

void HttpHeaders::add(const QByteArray &name, const QByteArray &value)
{
    _fields.append({name, value});
}

void HttpHeaders::set(const QByteArray &name, const QByteArray &value)
{
    // The replaced field moves to the end of the list, and so of the head that is sent.
    remove(name);
    add(name, value);
}

void HttpHeaders::remove(const QByteArray &name)
{
    _fields.removeIf([&](const auto &field) { return sameName(field.first, name); });
}

bool HttpHeaders::contains(const QByteArray &name) const
{
    for (const auto &field : _fields) {
        if (sameName(field.first, name)) {
            return true;
        }
    }
    return false;
}

QByteArray HttpHeaders::value(const QByteArray &name) const
{
    for (const auto &field : _fields) {
        if (sameName(field.first, name)) {
            return field.second;
        }
    }
    return {};
}

QList<QByteArray> HttpHeaders::values(const QByteArray &name) const
{
    QList<QByteArray> out;
    for (const auto &field : _fields) {
        if (sameName(field.first, name)) {
            out.append(field.second);
        }
    }
    return out;
}

QString LoopbackRequest::queryValue(const QString &name) const
{
    return QUrlQuery(query).queryItemValue(name, QUrl::FullyDecoded);
}

// ---------------------------------------------------------------------------

LoopbackReply LoopbackReply::json(int status, const QByteArray &jsonText)
{
    LoopbackReply reply;
    reply.status = status;
    reply.headers.add("Content-Type", "application/json");
    reply.body = jsonText;
    return reply;
}

LoopbackReply LoopbackReply::text(int status, const QByteArray &body, const QByteArray &contentType)
{
    LoopbackReply reply;
    reply.status = status;
    if (!contentType.isEmpty()) {
        reply.headers.add("Content-Type", contentType);
    }
    reply.body = body;
    return reply;
}

LoopbackReply LoopbackReply::empty(int status)
{
    LoopbackReply reply;
    reply.status = status;
    return reply;
}

LoopbackReply LoopbackReply::redirect(int status, const QByteArray &location)
{
    LoopbackReply reply;
    reply.status = status;
    reply.headers.add("Location", location);
    return reply;
}

LoopbackReply LoopbackReply::connectionReset()
{
    LoopbackReply reply;
    reply.resetConnection = true;
    return reply;
}

LoopbackReply LoopbackReply::endlessChunked(int status, const QByteArray &contentType)
{
    LoopbackReply reply;
    reply.status = status;
    reply.headers.add("Content-Type", contentType);
    reply.headers.add("Transfer-Encoding", "chunked");
    const QByteArray data(16 * 1024, 'x');
    // One chunk with its framing: 16384 is 4000 in hex, so the piece is 6 + 16384 + 2 = 16392
    // bytes. No closing zero-size chunk is built, which keeps the body open.
    reply.endlessPiece = QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
    return reply;
}

QByteArray LoopbackReply::reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// ---------------------------------------------------------------------------

// One accepted socket: reads requests one at a time and hands each to the server.
class LoopbackConnection : public QObject {
public:
    LoopbackConnection(LoopbackHttpServer *server, QTcpSocket *socket, int id)
        : QObject(server), _server(server), _socket(socket), _id(id)
    {
        socket->setParent(this);
        // Head and body go out in separate writes; without this the second could wait for the
        // first to be acknowledged.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Bytes are buffered even while a request is being answered; parse() then returns at once,
        // and requestDone() comes back for them.
        connect(socket, &QTcpSocket::readyRead, this, [this] {
            _buffer.append(_socket->readAll());
            parse();
        });
        // The signal comes from a socket this object owns, so the deletion waits for the event
        // loop.
        connect(socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
    }

    QTcpSocket *socket() const { return _socket; }

    void write(const QByteArray &bytes)
    {
        if (_socket->state() == QAbstractSocket::ConnectedState) {
            _socket->write(bytes);
        }
    }

    void requestDone(bool close)
    {
        _busy = false;
        if (close || _closeAfterCurrent) {
            _socket->disconnectFromHost();
            return;
        }
        // Later, so that a handler answering inline never re-enters itself.
        QMetaObject::invokeMethod(this, [this] { parse(); }, Qt::QueuedConnection);
    }

    void reset()
    {
        _busy = true; // nothing more is read
        _socket->abort();
        deleteLater();
    }

private:
    // Answers a malformed or oversized request itself; the handler never hears of it. _busy stays
    // true, since after a framing error the start of the next request can't be found in the
    // buffer.
    void fail(int status)
    {
        LoopbackReply reply = LoopbackReply::json(status, R"({"code":"BAD_HTTP_REQUEST","message":"Malformed request"})");
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + LoopbackReply::reasonPhrase(status) + "\r\n";
        head += "Content-Type: application/json\r\nConnection: close\r\n";
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
        _busy = true;
        write(head + reply.body);
        _socket->disconnectFromHost();
    }

    // Parses one complete request off the buffer if there is one; leaves the buffer
    // as it is while the request is still incomplete.
    void parse()
    {
        if (_busy) {
            return;
        }
        while (_buffer.startsWith("\r\n")) {
            _buffer.remove(0, 2);
        }
        const qsizetype headEnd = _buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (_buffer.size() > kMaxHeadBytes) {
                fail(431);
            }
            return;
        }
        if (headEnd > kMaxHeadBytes) {
            fail(431);
            return;
        }
        // Splitting on LF leaves the CR at the end of a line: trimmed() takes it off the request
        // line, the loop below off the fields.
        const QList<QByteArray> lines = _buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
            fail(400);
            return;
        }
        LoopbackRequest request;
        request.method = requestLine[0];
        request.target = requestLine[1];
        request.httpVersion = requestLine[2];
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                fail(400);
                return;
            }
            request.headers.add(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }

        // The 4 is the CRLF CRLF that ends the head. With neither framing field below, the body is
        // empty and the request ends here.
        qsizetype consumed = headEnd + 4;
        if (request.headers.value("Transfer-Encoding").toLower().contains("chunked")) {
            // chunk-size [;ext] CRLF data CRLF ... 0 CRLF [trailers] CRLF
            qsizetype pos = consumed;
            // The body is rebuilt from its first chunk on each call, as nothing leaves the buffer
            // before the request is complete. For 5;x CRLF hello CRLF 0 CRLF CRLF, counted from
            // the body's start, the first size line ends at 3, the data starts at 5, the next size
            // line at 12, and the empty line at 15 makes 17 bytes consumed.
            QByteArray body;
            for (;;) {
                const qsizetype lineEnd = _buffer.indexOf("\r\n", pos);
                if (lineEnd < 0) {
                    return waitForMore(request);
                }
                QByteArray sizeText = _buffer.mid(pos, lineEnd - pos);
                if (const qsizetype semi = sizeText.indexOf(';'); semi >= 0) {
                    sizeText.truncate(semi);
                }
                bool ok = false;
                const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0 || body.size() + size > kMaxBodyBytes) {
                    fail(400);
                    return;
                }
                pos = lineEnd + 2;
                if (size == 0) {
                    const qsizetype trailerEnd = _buffer.indexOf("\r\n", pos);
                    if (trailerEnd < 0) {
                        return waitForMore(request);
                    }
                    // Trailers are read and dropped.
                    qsizetype end = trailerEnd;
                    // A line end at pos itself is the empty line that closes the trailers; with no
                    // trailers the loop doesn't run.
                    while (end != pos) {
                        pos = end + 2;
                        end = _buffer.indexOf("\r\n", pos);
                        if (end < 0) {
                            return waitForMore(request);
                        }
                    }
                    consumed = pos + 2;
                    break;
                }
                // The 2 is the CRLF after the data, so a chunk is taken only once that has arrived
                // too.
                if (_buffer.size() < pos + size + 2) {
                    return waitForMore(request);
                }
                body.append(_buffer.mid(pos, size));
                pos += size + 2;
            }
            request.body = body;
        } else if (request.headers.contains("Content-Length")) {
            bool ok = false;
            const qlonglong length = request.headers.value("Content-Length").toLongLong(&ok);
            if (!ok || length < 0 || length > kMaxBodyBytes) {
                fail(400);
                return;
            }
            if (_buffer.size() < consumed + length) {
                return waitForMore(request);
            }
            request.body = _buffer.mid(consumed, length);
            consumed += length;
        }
        // What follows the consumed bytes is the next request, sent ahead; it stays for the
        // parse() that requestDone() queues.
        _buffer.remove(0, consumed);
        _sentContinue = false;

        const QByteArray connectionHeader = request.headers.value("Connection").toLower();
        _closeAfterCurrent = connectionHeader.contains("close")
            || (request.httpVersion == "HTTP/1.0" && !connectionHeader.contains("keep-alive"));

        const qsizetype question = request.target.indexOf('?');
        QByteArray pathPart = question < 0 ? request.target : request.target.left(question);
        if (pathPart.startsWith("http://") || pathPart.startsWith("https://")) {
            // Absolute form: keep the path alone.
            const qsizetype slash = pathPart.indexOf('/', pathPart.indexOf("//") + 2);
            pathPart = slash < 0 ? QByteArray("/") : pathPart.mid(slash);
        }
        request.path = QString::fromUtf8(pathPart);
        request.hasQuery = question >= 0;
        request.query = question < 0 ? QString() : QString::fromUtf8(request.target.mid(question + 1));
        request.connectionId = _id;

        // Set before dispatch(): a handler that answers inline clears it through requestDone(),
        // and setting it afterwards would block the connection for good.
        _busy = true;
        const bool head = request.method == "HEAD";
        _server->dispatch(this, std::move(request), head);
    }

    // Called when the buffer ends before the body does. A client that sent Expect: 100-continue
    // may hold its body back until the interim reply arrives; parse() starts over with each
    // arrival, so _sentContinue keeps that reply to one per request.
    void waitForMore(const LoopbackRequest &request)
    {
        if (!_sentContinue && request.headers.value("Expect").toLower() == "100-continue") {
            _sentContinue = true;
            write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        // Counts raw bytes, chunk framing included, so many tiny chunks can't grow the buffer
        // without limit while the decoded body stays small.
        if (_buffer.size() > kMaxHeadBytes + kMaxBodyBytes + 64 * 1024) {
            fail(413);
        }
    }

    LoopbackHttpServer *_server;
    QTcpSocket *_socket;
    int _id;
    QByteArray _buffer;
    // True from dispatch() until the reply is complete, and for good after fail() or reset().
    bool _busy = false;
    bool _closeAfterCurrent = false;
    bool _sentContinue = false;
};

// ---------------------------------------------------------------------------

LoopbackResponder::LoopbackResponder(LoopbackConnection *connection, bool headRequest)
    : _connection(connection), _headRequest(headRequest)
{
}

// Runs when the last holder lets go, for instance after a handler that returned without answering
// or keeping the pointer. The connection then goes on to its next request, unless this one asked
// to close it.
LoopbackResponder::~LoopbackResponder()
{
    // A request nobody answered would stall its connection for good.
    if (_state == State::Waiting && _connection) {
        const LoopbackReply reply = LoopbackReply::json(500, R"({"code":"NO_REPLY","message":"The test server dropped this request"})");
        writeHead(reply);
        if (!_headRequest) {
            _connection->write(reply.body);
        }
        complete(false);
    }
}

bool LoopbackResponder::keptWaiting() const
{
    return _connection && (_state == State::Delaying || _state == State::HeadSent);
}

bool LoopbackResponder::connectionOpen() const
{
    return _connection && _connection->socket()->state() == QAbstractSocket::ConnectedState;
}

void LoopbackResponder::writeHead(const LoopbackReply &reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " "
        + (reply.reason.isEmpty() ? LoopbackReply::reasonPhrase(reply.status) : reply.reason) + "\r\n";
    for (const auto &[name, value] : reply.headers.fields()) {
        head += name + ": " + value + "\r\n";
    }
    // A HEAD reply still announces the length of the body it leaves out.
    if (!statusHasNoBody(reply.status) && !reply.headers.contains("Content-Length")
        && !reply.headers.contains("Transfer-Encoding")) {
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    }
    if (reply.closeConnection && !reply.headers.contains("Connection")) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    _connection->write(head);
    _pendingBody = (_headRequest || statusHasNoBody(reply.status)) ? QByteArray() : reply.body;
    _closeAfter = reply.closeConnection;
}

// Releases the connection, which then closes or parses its next request. Once Done, later calls to
// send(), finishBody() and resetConnection() do nothing.
void LoopbackResponder::complete(bool close)
{
    _state = State::Done;
    if (_connection) {
        _connection->requestDone(close);
    }
}

// Moves from Waiting, through Delaying if there is a delay, to HeadSent and then Done. A call
// while Delaying or Done is ignored.
void LoopbackResponder::send(const LoopbackReply &reply)
{
    if (_state != State::Waiting) {
        // After sendHead() the reply passed here is ignored and only the held body is released.
        if (_state == State::HeadSent) {
            finishBody();
        }
        return;
    }
    if (!_connection) {
        _state = State::Done;
        return;
    }
    if (reply.delayMs > 0) {
        _state = State::Delaying;
        // The copy has no delay, so the second pass goes on to write; the caller's reply may be
        // gone by then.
        LoopbackReply now = reply;
        now.delayMs = 0;
        // The timer holds the responder; it belongs to the connection, so a closed
        // connection drops the pending reply.
        auto self = shared_from_this();
        QTimer::singleShot(reply.delayMs, Qt::PreciseTimer, _connection.data(), [self, now] {
            self->_state = State::Waiting;
            self->send(now);
        });
        return;
    }
    // Comes after the delay, so a cut can be delayed as well.
    if (reply.resetConnection) {
        resetConnection();
        return;
    }
    writeHead(reply);
    _state = State::HeadSent;
    // This path does not reach complete(), so the connection reads no further request while the
    // stream lasts.
    if (!reply.endlessPiece.isEmpty()) {
        streamEndlessly(reply.endlessPiece);
        return;
    }
    // If finishBody() is called by hand before the timer fires, the timer's call finds Done and
    // does nothing.
    if (reply.bodyDelayMs > 0) {
        auto self = shared_from_this();
        QTimer::singleShot(reply.bodyDelayMs, Qt::PreciseTimer, _connection.data(), [self] { self->finishBody(); });
        return;
    }
    finishBody();
}

void LoopbackResponder::streamEndlessly(const QByteArray &piece)
{
    QTcpSocket *socket = _connection->socket();
    // Shared, because connect() keeps a copy of the lambda, which must go on counting from what
    // the first call sent.
    auto sent = std::make_shared<qint64>(0);
    // A few pieces queued at a time: the stream goes as fast as the client reads.
    const auto more = [socket, piece, sent] {
        // With pieces of 16392 bytes this queues more while under 65568 bytes wait, and stops
        // after 4094 pieces (67108848 bytes), as another would pass the limit of 67108864.
        while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * piece.size()
               && *sent + piece.size() <= LoopbackReply::kEndlessBodyBytes) {
            socket->write(piece);
            *sent += piece.size();
        }
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, _connection.data(), more);
    more();
}

// The reply's delays, endlessPiece and resetConnection are not looked at here.
void LoopbackResponder::sendHead(const LoopbackReply &reply)
{
    if (_state != State::Waiting || !_connection) {
        return;
    }
    writeHead(reply);
    _state = State::HeadSent;
}

void LoopbackResponder::finishBody()
{
    if (_state != State::HeadSent) {
        return;
    }
    if (_connection) {
        _connection->write(_pendingBody);
    }
    _pendingBody.clear();
    complete(_closeAfter);
}

// Allowed until the reply is complete, even between head and body. After that it does nothing,
// since the connection may already be serving another request.
void LoopbackResponder::resetConnection()
{
    if (_state == State::Done) {
        return;
    }
    _state = State::Done;
    if (_connection) {
        _connection->reset();
    }
}

// ---------------------------------------------------------------------------

LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QObject(parent), _server(new QTcpServer(this))
{
    connect(_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Deletes the connections while the server's members still exist; as children they would
    // otherwise go in ~QObject, after them.
    closeAllConnections();
}

bool LoopbackHttpServer::listen(quint16 port)
{
    return _server->listen(QHostAddress::LocalHost, port);
}

quint16 LoopbackHttpServer::port() const
{
    return _server->serverPort();
}

QString LoopbackHttpServer::errorString() const
{
    return _server->errorString();
}

QString LoopbackHttpServer::origin() const
{
    // Meaningful only after listen() succeeded; the port is 0 before that.
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

// The listening socket stays open, so clients can connect again at once. Deleting a connection
// also drops the timers of replies still waiting on it.
void LoopbackHttpServer::closeAllConnections()
{
    // Works on a copy with the member already emptied, because abort() emits disconnected at once
    // and slots may look at the list meanwhile.
    const auto connections = _connections;
    _connections.clear();
    for (const auto &connection : connections) {
        if (connection) {
            connection->socket()->abort();
            delete connection.data();
        }
    }
}

int LoopbackHttpServer::openConnections() const
{
    int open = 0;
    for (const auto &connection : _connections) {
        if (connection && connection->socket()->state() == QAbstractSocket::ConnectedState) {
            ++open;
        }
    }
    return open;
}

void LoopbackHttpServer::onNewConnection()
{
    // One newConnection signal may stand for several waiting sockets.
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        // Connections delete themselves on disconnect; their null entries leave the list here.
        _connections.removeIf([](const auto &c) { return c.isNull(); });
        _connections.append(new LoopbackConnection(this, socket, _nextConnectionId++));
    }
}

// Numbers requests across all connections in the order they became complete. If the handler
// neither answers nor keeps the responder, the local pointer is the last one, and its destructor
// sends the 500 when this method returns, after requestReceived.
void LoopbackHttpServer::dispatch(LoopbackConnection *connection, LoopbackRequest request, bool headRequest)
{
    request.sequence = _nextSequence++;
    auto responder = std::make_shared<LoopbackResponder>(connection, headRequest);
    if (_handler) {
        _handler(request, responder);
    } else {
        responder->send(LoopbackReply::json(404, R"({"code":"NOT_FOUND","message":"No handler"})"));
    }
    emit requestReceived();
}

} // namespace tovra
