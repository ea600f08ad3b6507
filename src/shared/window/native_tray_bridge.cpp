/*
 * Connects one method channel to one exit handler. Setting a handler obtains the channel, created
 * on first use and kept for later calls, and installs a closure holding the handler. Each incoming
 * call then goes through answerTrayCall, whose result becomes the reply.
 */
#include "shared/window/native_tray_bridge.h"

#include "engine/binary_messenger.h"
#include "engine/engine.h"
#include "engine/engine_view.h"
#include "engine/method_channel.h"

#include <stdexcept>

namespace tovra {

namespace {

// Both arguments are taken by value: a coroutine keeps its parameters in its own frame, so they
// last across the co_await.
QCoro::Task<EncodableValue> answerTrayCall(NativeTrayBridge::ExitRequestedHandler handler, MethodCall call)
{
    if (call.method != QLatin1String("exitRequested")) {
        throw MethodNotImplementedError(QStringLiteral("Unsupported tray command: ") + call.method);
    }
    co_await handler();
    co_return EncodableValue(true);
}

} // namespace

MethodChannelNativeTrayBridge::MethodChannelNativeTrayBridge(BinaryMessenger *messenger)
    : _messenger(messenger)
{
}

MethodChannelNativeTrayBridge::~MethodChannelNativeTrayBridge() = default;

MethodChannel &MethodChannelNativeTrayBridge::channel()
{
    if (!_channel) {
        BinaryMessenger *messenger = _messenger;
        if (!messenger && Engine::current()) {
            messenger = Engine::current()->messenger();
        }
        if (!messenger) {
            // Thrown inside the setExitRequestedHandler coroutine, so it reaches whoever awaits
            // that task. _channel is still null, and a later call tries again.
            throw std::logic_error("window lifecycle: no engine messenger for the tray channel");
        }
        // Created once: later calls keep this messenger even if another engine becomes current.
        _channel = std::make_unique<MethodChannel>(QString::fromLatin1(kChannelName), messenger);
    }
    return *_channel;
}

QCoro::Task<void> MethodChannelNativeTrayBridge::setExitRequestedHandler(ExitRequestedHandler handler)
{
    MethodChannel &target = channel();
    if (!handler) {
        target.setAsyncMethodCallHandler({});
        co_return;
    }
    target.setAsyncMethodCallHandler([handler = std::move(handler)](MethodCall call) {
        // A plain function returns the coroutine, so nothing of this closure is
        // needed once it has started.
        return answerTrayCall(handler, std::move(call));
    });
    co_return;
}

} // namespace tovra
