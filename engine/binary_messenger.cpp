/*
 * A message travels in two hops: send() queues deliver(), which looks up the channel's
 * registration and calls its handler with a callback around a shared PendingReply. Calling that
 * callback, or destroying its last copy, queues the sender's sink in turn. Both hops name the
 * messenger as context object of the queued call, so Qt discards them once it is destroyed.
 */
#include "engine/binary_messenger.h"

#include <QLoggingCategory>
#include <QPointer>

#include <memory>

namespace tovra {

Q_LOGGING_CATEGORY(lcMessenger, "tovra.engine.messenger")

namespace {

// One outstanding reply. It answers "not implemented" when the handler lets go of it
// unanswered, so a sender never waits for a reply that cannot come.
class PendingReply {
public:
    PendingReply(QPointer<BinaryMessenger> messenger, QString channel, BinaryReply sink)
        : _messenger(std::move(messenger)), _channel(std::move(channel)), _sink(std::move(sink))
    {
    }
    ~PendingReply()
    {
        if (!_answered) {
            answer(QByteArray());
        }
    }
    PendingReply(const PendingReply &) = delete;
    PendingReply &operator=(const PendingReply &) = delete;

    void answer(const QByteArray &reply)
    {
        if (_answered) {
            qCWarning(lcMessenger) << "second reply on channel" << _channel << "ignored";
            return;
        }
        // Set before the sink is checked, so a reply to a sender that passed no sink still counts
        // and a second one is reported.
        _answered = true;
        if (!_sink || !_messenger) {
            return;
        }
        // The sink can be moved out because `_answered` stops any later call before it gets here.
        QMetaObject::invokeMethod(
            _messenger.data(), [sink = std::move(_sink), reply] { sink(reply); }, Qt::QueuedConnection);
    }

private:
    QPointer<BinaryMessenger> _messenger;
    QString _channel;
    BinaryReply _sink;
    bool _answered = false;
};

} // namespace

BinaryMessenger::BinaryMessenger(QObject *parent) : QObject(parent) {}

BinaryMessenger::~BinaryMessenger() = default;

void BinaryMessenger::send(const QString &channel, const QByteArray &message, BinaryReply reply)
{
    QMetaObject::invokeMethod(
        this, [this, channel, message, reply = std::move(reply)]() mutable { deliver(channel, message, std::move(reply)); },
        Qt::QueuedConnection);
}

void BinaryMessenger::deliver(const QString &channel, const QByteArray &message, BinaryReply reply)
{
    auto pending = std::make_shared<PendingReply>(QPointer<BinaryMessenger>(this), channel, std::move(reply));
    auto found = _handlers.find(channel);
    if (found == _handlers.end()) {
        return; // `pending` answers "not implemented" as it goes
    }
    // A copy: the handler may replace or remove itself while it runs.
    BinaryMessageHandler handler = found->second.handler;
    // std::function needs a copyable callable and PendingReply is not copyable, so the copies
    // share one through the shared_ptr.
    handler(message, [pending](const QByteArray &bytes) { pending->answer(bytes); });
}

quint64 BinaryMessenger::setMessageHandler(const QString &channel, BinaryMessageHandler handler)
{
    if (!handler) {
        _handlers.erase(channel);
        return 0;
    }
    // Ids start at 1 and 0 means "removed". If handler 1 was replaced by handler 2,
    // removeMessageHandler(channel, 1) finds id 2 and leaves it alone.
    const quint64 id = _nextRegistration++;
    _handlers.insert_or_assign(channel, Registration{id, std::move(handler)});
    return id;
}

void BinaryMessenger::removeMessageHandler(const QString &channel, quint64 registration)
{
    auto found = _handlers.find(channel);
    if (found != _handlers.end() && found->second.id == registration) {
        _handlers.erase(found);
    }
}

bool BinaryMessenger::hasMessageHandler(const QString &channel) const
{
    return _handlers.count(channel) != 0;
}

} // namespace tovra
