#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace tovra {

class BinaryMessenger;
class MethodChannel;

// The host's tray menu, as far as the application sees it: the "Exit" request.
class NativeTrayBridge {
public:
    using ExitRequestedHandler = std::function<QCoro::Task<void>()>;

    virtual ~NativeTrayBridge() = default;
    // An empty handler removes the current one.
    virtual QCoro::Task<void> setExitRequestedHandler(ExitRequestedHandler handler) = 0;
};

// The bridge on the host channel "tovra/window_lifecycle". "exitRequested" runs the
// handler and replies true once it has completed; any other method, and every call
// while no handler is set, is answered as not implemented.
class MethodChannelNativeTrayBridge final : public NativeTrayBridge {
public:
    static constexpr const char *kChannelName = "tovra/window_lifecycle";

    // Without a messenger, the current engine's messenger is taken when the
    // handler is first set.
    explicit MethodChannelNativeTrayBridge(BinaryMessenger *messenger = nullptr);
    ~MethodChannelNativeTrayBridge() override;

    QCoro::Task<void> setExitRequestedHandler(ExitRequestedHandler handler) override;

private:
    MethodChannel &channel();

    BinaryMessenger *_messenger;
    std::unique_ptr<MethodChannel> _channel;
};

} // namespace tovra
