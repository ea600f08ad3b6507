/*
 * Carries method calls over a binary messenger as encoded bytes, in both directions. Outgoing
 * calls are encoded by invokeMethod, and the reply bytes are decoded by dispatchReply into the
 * caller's result object; invoke wraps the same path in a coroutine that sleeps on a shared state
 * until a callback fills it. Incoming calls are decoded in the lambda that setMethodCallHandler
 * installs, and answered through a ReplySink whose flag lets one answer through. Coroutine
 * handlers are adapted onto that path by runAsyncHandler. The lambdas capture the codec pointer
 * rather than the channel, so the codec has to outlive them.
 */
#include "engine/method_channel.h"

#include "engine/async/detach.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <coroutine>
#include <exception>

namespace tovra {

Q_LOGGING_CATEGORY(lcMethodChannel, "tovra.engine.channel")

namespace {

const QString kMalformedCall = QStringLiteral("MALFORMED_CALL");
const QString kMalformedReply = QStringLiteral("MALFORMED_REPLY");
const QString kChannelClosed = QStringLiteral("CHANNEL_CLOSED");

// Decodes a reply and hands it to `result`. The callbacks run outside the try blocks, so
// an exception thrown by one of them is never mistaken for a reply.
void dispatchReply(MethodResult &result, const StandardMethodCodec &codec, const QByteArray &reply)
{
    // Empty bytes are the wire form of "not implemented". They cannot be confused with an encoded
    // reply, which has at least its leading kind byte.
    if (reply.isEmpty()) {
        result.notImplemented();
        return;
    }
    EncodableValue value;
    std::optional<MethodChannelError> failure;
    try {
        value = codec.decodeEnvelope(reply);
    } catch (const MethodChannelError &error) {
        failure = error;
    } catch (const CodecError &error) {
        failure.emplace(kMalformedReply, QString::fromUtf8(error.what()));
    }
    if (failure) {
        result.error(failure->code, failure->message, failure->details);
    } else {
        result.success(value);
    }
}

// The handler side's end of one call.
struct ReplySink {
    const StandardMethodCodec *codec;
    BinaryReply reply;
    // Shared by the result object and the dispatcher's catch blocks, so each can tell whether the
    // other has already replied.
    bool answered = false;

    void send(const QByteArray &bytes)
    {
        // Set before the reply runs, so code reached from inside the reply, or after it throws,
        // already sees the call as answered.
        answered = true;
        reply(bytes);
    }
};

// The result object given to a handler. It may outlive the handler's call, because it shares the
// sink and owns copies of the names used in warnings.
class ReplyingMethodResult final : public MethodResult {
public:
    ReplyingMethodResult(std::shared_ptr<ReplySink> sink, QString channel, QString method)
        : _sink(std::move(sink)), _channel(std::move(channel)), _method(std::move(method))
    {
    }
    // Unanswered: "not implemented". While an exception unwinds through the handler, the
    // dispatcher that catches it sends the error reply instead.
    ~ReplyingMethodResult() override
    {
        // Comparing with the count at construction tells a normal destruction from one caused by a
        // throw. Made at count 0 and destroyed by a throwing handler, it sees 1 > 0 and stays
        // silent; made at count 1 during some other unwinding and dropped at 1, it still replies.
        if (!_sink->answered && std::uncaught_exceptions() <= _exceptionsAtStart) {
            _sink->send(QByteArray());
        }
    }

    void success(const EncodableValue &result) override
    {
        if (checkFirst()) {
            sendEncoded([&] { return _sink->codec->encodeSuccessEnvelope(result); });
        }
    }
    void error(const QString &code, const QString &message, const EncodableValue &details) override
    {
        if (checkFirst()) {
            sendEncoded([&] { return _sink->codec->encodeErrorEnvelope(code, message, details); });
        }
    }
    void notImplemented() override
    {
        if (checkFirst()) {
            _sink->send(QByteArray());
        }
    }

private:
    // Only tests the flag; ReplySink::send sets it. An encoding failure in between therefore
    // leaves the call open for the substitute error.
    bool checkFirst() const
    {
        if (_sink->answered) {
            qCWarning(lcMethodChannel) << "second answer to" << _method << "on" << _channel << "ignored";
            return false;
        }
        return true;
    }
    // A result the codec cannot write still gets an answer, and the caller learns why.
    template<typename Encode>
    void sendEncoded(Encode encode)
    {
        // Encoding finishes before anything is sent, so a codec failure halfway through a value
        // never puts partial bytes on the wire.
        QByteArray bytes;
        try {
            bytes = encode();
        } catch (const CodecError &error) {
            qCWarning(lcMethodChannel) << "cannot encode the reply to" << _method << "on" << _channel << ":"
                                       << error.what();
            bytes = _sink->codec->encodeErrorEnvelope(QStringLiteral("error"), QString::fromUtf8(error.what()));
        }
        _sink->send(bytes);
    }

    std::shared_ptr<ReplySink> _sink;
    QString _channel;
    QString _method;
    // The baseline for the destructor's test, taken when the object is made.
    int _exceptionsAtStart = std::uncaught_exceptions();
};

// The parameters are taken by value so that the coroutine's frame owns them across suspensions.
// The handler matters most: a lambda coroutine reads its captures from the function object, which
// must still exist when it resumes.
detail::FireAndForget runAsyncHandler(AsyncMethodCallHandler handler, MethodCall call,
                                      std::unique_ptr<MethodResult> result)
{
    // The outcome is recorded inside the try and answered after it, so an exception thrown while
    // answering is not taken for a failure of the handler and answered a second time.
    enum class Outcome { Success, Error, NotImplemented };
    Outcome outcome = Outcome::Success;
    EncodableValue value;
    QString code;
    QString message;
    EncodableValue details;
    try {
        value = co_await handler(std::move(call));
    } catch (const MethodNotImplementedError &) {
        outcome = Outcome::NotImplemented;
    } catch (const MethodChannelError &error) {
        outcome = Outcome::Error;
        code = error.code;
        message = error.message;
        details = error.details;
    } catch (const std::exception &error) {
        // Both channel exceptions derive from std::exception, so this clause has to follow theirs;
        // placed first, it would replace their code and details with the generic "error".
        outcome = Outcome::Error;
        code = QStringLiteral("error");
        message = QString::fromUtf8(error.what());
    } catch (...) {
        outcome = Outcome::Error;
        code = QStringLiteral("error");
        message = QStringLiteral("unknown failure");
    }
    switch (outcome) {
    case Outcome::Success:
        result->success(value);
        break;
    case Outcome::Error:
        result->error(code, message, details);
        break;
    case Outcome::NotImplemented:
        result->notImplemented();
        break;
    }
}

// The meeting point of invoke's coroutine and its reply callbacks. The callbacks store their
// values first and call finish last, because finish may run the waiting coroutine at once.
struct InvokeState {
    enum class Kind { Pending, Success, Error, NotImplemented };
    Kind kind = Kind::Pending;
    EncodableValue value;
    QString code;
    QString message;
    EncodableValue details;
    std::coroutine_handle<> waiter;

    void finish(Kind k)
    {
        kind = k;
        // The handle is cleared before resuming, so a second finish cannot resume the same
        // suspension again. It is empty when the reply came before the coroutine suspended;
        // await_ready then sees the settled kind and does not suspend.
        if (auto h = std::exchange(waiter, {})) {
            h.resume();
        }
    }
};

// Only a plain pointer: the coroutine's frame keeps the state alive (and g++ 12 mishandles
// awaiters with non-trivial members).
struct InvokeAwaiter {
    InvokeState *state;
    bool await_ready() const noexcept { return state->kind != InvokeState::Kind::Pending; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
};

} // namespace

// The codec is kept as a plain pointer and is not owned; null selects the shared standard codec.
MethodChannel::MethodChannel(QString name, BinaryMessenger *messenger, const StandardMethodCodec *codec)
    : _name(std::move(name)), _messenger(messenger), _codec(codec ? codec : &StandardMethodCodec::instance())
{
}

MethodChannel::~MethodChannel()
{
    // The pointer is null if the messenger died first, and a registration of 0 means this channel
    // has no handler to take back.
    if (_messenger && _registration) {
        _messenger->removeMessageHandler(_name, _registration);
    }
}

void MethodChannel::invokeMethod(const QString &method, const EncodableValue &arguments,
                                 std::unique_ptr<MethodResult> result)
{
    // Encoded before the messenger is looked at, so unencodable arguments throw even when the
    // messenger is gone or no result was given.
    QByteArray message = _codec->encodeMethodCall(MethodCall{method, arguments});
    // std::function needs a copyable callable, which a lambda holding a unique_ptr is not.
    std::shared_ptr<MethodResult> shared(std::move(result));
    if (!_messenger) {
        if (shared) {
            // Queued so that the error arrives on a later turn like a real reply, never inside the
            // caller's own call. The name is copied because the channel may be gone by then.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [shared, channel = _name] {
                    shared->error(kChannelClosed, QStringLiteral("The messenger of channel %1 is gone").arg(channel));
                },
                Qt::QueuedConnection);
        }
        return;
    }
    BinaryReply reply;
    if (shared) {
        reply = [shared, codec = _codec](const QByteArray &bytes) { dispatchReply(*shared, *codec, bytes); };
    }
    _messenger->send(_name, message, std::move(reply));
}

QCoro::Task<EncodableValue> MethodChannel::invoke(QString method, EncodableValue arguments)
{
    auto state = std::make_shared<InvokeState>();
    // Copied into the frame because the channel may be destroyed during the wait; nothing after
    // the co_await touches this.
    const QString channel = _name;
    invokeMethod(method, arguments,
                 std::make_unique<MethodResultFunctions>(
                     [state](const EncodableValue &value) {
                         state->value = value;
                         state->finish(InvokeState::Kind::Success);
                     },
                     [state](const QString &code, const QString &message, const EncodableValue &details) {
                         state->code = code;
                         state->message = message;
                         state->details = details;
                         state->finish(InvokeState::Kind::Error);
                     },
                     [state] { state->finish(InvokeState::Kind::NotImplemented); }));
    co_await InvokeAwaiter{state.get()};
    if (state->kind == InvokeState::Kind::NotImplemented) {
        throw MethodNotImplementedError(
            QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel));
    }
    if (state->kind == InvokeState::Kind::Error) {
        throw MethodChannelError(state->code, state->message, state->details);
    }
    co_return std::move(state->value);
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler)
{
    if (!_messenger) {
        return;
    }
    if (!handler) {
        _messenger->setMessageHandler(_name, {});
        // With 0 here the destructor leaves the messenger's entry for this name alone.
        _registration = 0;
        return;
    }
    _registration = _messenger->setMessageHandler(
        _name, [codec = _codec, name = _name, handler = std::move(handler)](const QByteArray &message,
                                                                            BinaryReply reply) {
            // Shared because a handler may keep its result and answer long after this lambda has
            // returned.
            auto sink = std::make_shared<ReplySink>(ReplySink{codec, std::move(reply)});
            MethodCall call;
            try {
                call = codec->decodeMethodCall(message);
            } catch (const CodecError &error) {
                qCWarning(lcMethodChannel) << "malformed call on" << name << ":" << error.what();
                // Answered here without reaching the handler, as there is no method to hand over.
                sink->send(codec->encodeErrorEnvelope(kMalformedCall, QString::fromUtf8(error.what())));
                return;
            }
            const QString method = call.method;
            // Nothing may escape into the event loop: a throwing handler answers with an error.
            try {
                handler(call, std::make_unique<ReplyingMethodResult>(sink, name, method));
            } catch (const std::exception &error) {
                qCWarning(lcMethodChannel) << "handler of" << name << "threw on" << method << ":" << error.what();
                // A handler that answered and then threw is only logged. If it stored the result
                // elsewhere before throwing, this send sets the shared flag and the later answer
                // is ignored.
                if (!sink->answered) {
                    sink->send(codec->encodeErrorEnvelope(QStringLiteral("error"), QString::fromUtf8(error.what())));
                }
            } catch (...) {
                qCWarning(lcMethodChannel) << "handler of" << name << "threw on" << method;
                if (!sink->answered) {
                    sink->send(codec->encodeErrorEnvelope(QStringLiteral("error"), QStringLiteral("unknown failure")));
                }
            }
        });
}

void MethodChannel::setAsyncMethodCallHandler(AsyncMethodCallHandler handler)
{
    if (!handler) {
        // Forwarded as an empty handler: wrapping it in the lambda below would install a non-empty
        // one that throws on each call.
        setMethodCallHandler({});
        return;
    }
    setMethodCallHandler([handler = std::move(handler)](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        runAsyncHandler(handler, call, std::move(result));
    });
}

} // namespace tovra
