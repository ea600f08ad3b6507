#pragma once

#include "engine/binary_messenger.h"
#include "engine/encodable_value.h"
#include "engine/method_call.h"
#include "engine/standard_method_codec.h"

#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace tovra {

// The answer to one method call: exactly one of the three should be called. On the
// handler side, a result destroyed without an answer replies "not implemented", and
// answers after the first are ignored (with a warning).
class MethodResult {
public:
    virtual ~MethodResult() = default;
    virtual void success(const EncodableValue &result = EncodableValue()) = 0;
    virtual void error(const QString &code, const QString &message = QString(),
                       const EncodableValue &details = EncodableValue()) = 0;
    virtual void notImplemented() = 0;
};

// A MethodResult made of three callbacks; missing ones do nothing.
class MethodResultFunctions final : public MethodResult {
public:
    using Success = std::function<void(const EncodableValue &result)>;
    using Error = std::function<void(const QString &code, const QString &message, const EncodableValue &details)>;
    using NotImplemented = std::function<void()>;

    MethodResultFunctions(Success onSuccess, Error onError, NotImplemented onNotImplemented)
        : _success(std::move(onSuccess)), _error(std::move(onError)), _notImplemented(std::move(onNotImplemented))
    {
    }
    void success(const EncodableValue &result = EncodableValue()) override
    {
        if (_success) {
            _success(result);
        }
    }
    void error(const QString &code, const QString &message = QString(),
               const EncodableValue &details = EncodableValue()) override
    {
        if (_error) {
            _error(code, message, details);
        }
    }
    void notImplemented() override
    {
        if (_notImplemented) {
            _notImplemented();
        }
    }

private:
    Success _success;
    Error _error;
    NotImplemented _notImplemented;
};

using MethodCallHandler = std::function<void(const MethodCall &call, std::unique_ptr<MethodResult> result)>;
using AsyncMethodCallHandler = std::function<QCoro::Task<EncodableValue>(MethodCall call)>;

// One end of a named channel on a messenger, speaking method calls in the standard method
// codec. Arguments and results always travel as encoded bytes, so each side works on its
// own copy. Either end may call; the messenger routes a call to the handler registered
// under the channel's name.
//
// A call whose bytes cannot be decoded is answered with the error "MALFORMED_CALL"; a reply
// that cannot be decoded reaches the caller as the error "MALFORMED_REPLY". When the
// messenger is gone, calls fail with "CHANNEL_CLOSED". Destroying the channel removes the
// handler it installed (not one installed later by another channel of the same name).
class MethodChannel {
public:
    MethodChannel(QString name, BinaryMessenger *messenger,
                  const StandardMethodCodec *codec = &StandardMethodCodec::instance());
    ~MethodChannel();
    MethodChannel(const MethodChannel &) = delete;
    MethodChannel &operator=(const MethodChannel &) = delete;

    const QString &name() const { return _name; }
    BinaryMessenger *messenger() const { return _messenger.data(); }

    // Sends the call; `result` (if any) gets the reply on a later turn of the event loop.
    // Throws CodecError at once when the arguments cannot be encoded.
    void invokeMethod(const QString &method, const EncodableValue &arguments = EncodableValue(),
                      std::unique_ptr<MethodResult> result = nullptr);
    // The awaitable form: the success value, or MethodChannelError / MethodNotImplementedError.
    QCoro::Task<EncodableValue> invoke(QString method, EncodableValue arguments = EncodableValue());

    // Installs the handler for calls arriving on this channel; an empty one removes it.
    void setMethodCallHandler(MethodCallHandler handler);
    // A coroutine handler: its value is the success reply; a thrown MethodChannelError becomes
    // an error reply, MethodNotImplementedError a not-implemented reply, and any other exception
    // an error reply with the code "error" and the exception's text. An empty one removes it.
    void setAsyncMethodCallHandler(AsyncMethodCallHandler handler);

private:
    QString _name;
    QPointer<BinaryMessenger> _messenger;
    const StandardMethodCodec *_codec;
    quint64 _registration = 0;
};

} // namespace tovra
