#pragma once

#include "engine/method_channel.h"
#include "runner/os/handoff_system.h"
#include "runner/os/installer_rules.h"

#include <memory>

namespace tovra {

inline constexpr char kAppUpdateChannelName[] = "tovra/app_update";

// The host's side of "tovra/app_update": "version" and "installWindows".
class AppUpdateHandler {
public:
    explicit AppUpdateHandler(std::shared_ptr<os::HandoffSystem> system = os::createNativeHandoffSystem(),
                              std::uint32_t waitLimitMs = os::kInstallerWaitLimitMs);

    // Dispatches by the exact method name; anything else is not implemented.
    void handleAppUpdateCall(const MethodCall &call, MethodResult &result);
    // "installWindows": verifies the installer, starts it elevated and answers once
    // it is ready (or with the failure). Blocks the caller while the installer starts.
    void installUpdate(const EncodableValue &arguments, MethodResult &result);

    // The map "version" answers: the version text and the 32-bit build number.
    static EncodableValue versionReply();

private:
    std::shared_ptr<os::HandoffSystem> _system;
    std::uint32_t _waitLimitMs;
};

// Opens "tovra/app_update" on `messenger` with the handler answering it.
std::unique_ptr<MethodChannel> appUpdateChannel(BinaryMessenger *messenger,
                                                std::shared_ptr<AppUpdateHandler> handler = nullptr);

} // namespace tovra
