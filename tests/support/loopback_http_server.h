#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the tests' fake backend and the
// development backend. Written on QTcpServer rather than Qt HttpServer so that a
// reply can carry any status and header list, be held, be sent head first and
// body later, or be cut off; connections stay open between requests (keep-alive),
// as QNetworkAccessManager expects.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace tovra {

// Header fields looked up without regard to case; the order and spelling of
// what was sent is kept in `fields`.
class HttpHeaders {
public:
    void add(const QByteArray &name, const QByteArray &value);
    // Replaces every field of that name.
    void set(const QByteArray &name, const QByteArray &value);
    void remove(const QByteArray &name);
    bool contains(const QByteArray &name) const;
    // The first value, or an empty array.
    QByteArray value(const QByteArray &name) const;
    QList<QByteArray> values(const QByteArray &name) const;
    const QList<QPair<QByteArray, QByteArray>> &fields() const { return _fields; }
    bool isEmpty() const { return _fields.isEmpty(); }

private:
    QList<QPair<QByteArray, QByteArray>> _fields;
};

struct LoopbackRequest {
    QByteArray method;     // as sent, e.g. "GET"
    QByteArray target;     // the raw request target: path and query, undecoded
    QString path;          // the target before "?", undecoded
    QString query;         // the target after "?", undecoded; empty when none
    bool hasQuery = false; // a "?" was present (possibly with nothing after it)
    QByteArray httpVersion; // "HTTP/1.1"
    HttpHeaders headers;
    QByteArray body;
    int connectionId = 0;   // the same number for requests on one connection
    int sequence = 0;       // 0 for the first request the server got

    // One decoded query value (QUrlQuery rules, "+" left as it is), or an empty text.
    QString queryValue(const QString &name) const;
    // The path with the query, as the client wrote it.
    QString pathWithQuery() const { return QString::fromUtf8(target); }
};

struct LoopbackReply {
    int status = 200;
    QByteArray reason;   // empty: the usual phrase for the status
    HttpHeaders headers; // Content-Length is added unless given
    QByteArray body;
    int delayMs = 0;     // wait this long before the head (a real timer)
    int bodyDelayMs = 0; // after the head, wait this long before the body
    bool closeConnection = false; // close the connection after this reply
    bool resetConnection = false; // send nothing and cut the connection
    // After the head, this piece again and again for as long as the client reads: a
    // body that never ends. The stream stops short of kEndlessBodyBytes (without
    // ending the body), so that a client without a bound waits instead of filling
    // the test's memory.
    QByteArray endlessPiece;
    static constexpr qint64 kEndlessBodyBytes = 64 * 1024 * 1024;

    static LoopbackReply json(int status, const QByteArray &jsonText);
    static LoopbackReply text(int status, const QByteArray &body, const QByteArray &contentType);
    static LoopbackReply empty(int status);
    static LoopbackReply redirect(int status, const QByteArray &location);
    static LoopbackReply connectionReset();
    // Status, Content-Type and "Transfer-Encoding: chunked" with an endless body of 16 KiB chunks.
    static LoopbackReply endlessChunked(int status, const QByteArray &contentType);
    static QByteArray reasonPhrase(int status);
};

class LoopbackConnection;

// The answer side of one request. Replies on one connection go out in request
// order: the next request on that connection is read only once this one is answered.
class LoopbackResponder : public std::enable_shared_from_this<LoopbackResponder> {
public:
    explicit LoopbackResponder(LoopbackConnection *connection, bool headRequest);
    ~LoopbackResponder();
    LoopbackResponder(const LoopbackResponder &) = delete;
    LoopbackResponder &operator=(const LoopbackResponder &) = delete;

    // Sends the whole reply, honouring its delays. Only the first reply counts.
    void send(const LoopbackReply &reply);
    // Sends status and headers now (Content-Length from the body); the body waits for finishBody().
    void sendHead(const LoopbackReply &reply);
    void finishBody();
    // Cuts the connection without (the rest of) a reply.
    void resetConnection();

    bool isAnswered() const { return _state == State::Done; }
    // Unanswered on purpose: a reply's delay runs, or its body waits after the head.
    bool keptWaiting() const;
    bool headSent() const { return _state == State::HeadSent || _state == State::Done; }
    bool connectionOpen() const;

private:
    enum class State { Waiting, Delaying, HeadSent, Done };
    void writeHead(const LoopbackReply &reply);
    void streamEndlessly(const QByteArray &piece);
    void complete(bool close);

    QPointer<LoopbackConnection> _connection;
    bool _headRequest;
    State _state = State::Waiting;
    QByteArray _pendingBody;
    bool _closeAfter = false;
};

class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const LoopbackRequest &, std::shared_ptr<LoopbackResponder>)>;

    explicit LoopbackHttpServer(QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    // Listens on 127.0.0.1; port 0 picks a free one. False with errorString() set on failure.
    bool listen(quint16 port = 0);
    quint16 port() const;
    QString errorString() const;
    // "http://127.0.0.1:<port>"
    QString origin() const;

    // Every complete request goes to the handler, which answers through the responder
    // now or later. Without a handler the server answers 404.
    void setHandler(Handler handler) { _handler = std::move(handler); }

    // Cuts every open connection (a backend going away).
    void closeAllConnections();
    int openConnections() const;

signals:
    void requestReceived();

private:
    friend class LoopbackConnection;
    void onNewConnection();
    void dispatch(LoopbackConnection *connection, LoopbackRequest request, bool headRequest);

    QTcpServer *_server;
    Handler _handler;
    int _nextConnectionId = 1;
    int _nextSequence = 0;
    QList<QPointer<LoopbackConnection>> _connections;
};

} // namespace tovra
