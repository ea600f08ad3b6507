#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <map>

namespace tovra {

// Receives the reply to a sent message. An empty reply means nobody implements the channel.
using BinaryReply = std::function<void(const QByteArray &reply)>;
// Handles one message. `reply` may be called later (after awaiting something) and from
// any copy; only the first call counts. When every copy is gone unanswered, an empty
// reply ("not implemented") is sent for it.
using BinaryMessageHandler = std::function<void(const QByteArray &message, BinaryReply reply)>;

// Routes byte messages between the two ends of named channels, as between two processes:
// a message and its reply are each delivered on a later turn of the Qt event loop, never
// inside the call that sent them, in the order they were sent. The handler is looked up
// when the message arrives. Messages and replies still queued when the messenger is
// destroyed are dropped.
class BinaryMessenger : public QObject {
    Q_OBJECT
public:
    explicit BinaryMessenger(QObject *parent = nullptr);
    ~BinaryMessenger() override;

    void send(const QString &channel, const QByteArray &message, BinaryReply reply = {});

    // Installs (or, with an empty handler, removes) the handler of `channel`, replacing
    // any earlier one. Returns an id for removeMessageHandler (0 when removing).
    quint64 setMessageHandler(const QString &channel, BinaryMessageHandler handler);
    // Removes the handler only while it is still the one registered under `registration`,
    // so an owner going away never removes a successor's handler.
    void removeMessageHandler(const QString &channel, quint64 registration);
    bool hasMessageHandler(const QString &channel) const;

private:
    void deliver(const QString &channel, const QByteArray &message, BinaryReply reply);

    struct Registration {
        quint64 id;
        BinaryMessageHandler handler;
    };
    std::map<QString, Registration> _handlers;
    quint64 _nextRegistration = 1;
};

} // namespace tovra
