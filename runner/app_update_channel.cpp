/*
 * Answers the application's questions about the host's version and its requests to install an
 * update. A call arrives on the method channel, is dispatched by name, and is answered through the
 * MethodResult before the handler returns. Installing is delegated to os::handOffInstaller(); the
 * code here unpacks the arguments and turns the handoff status into a success or an error code the
 * application can tell apart.
 */
#include "runner/app_update_channel.h"

#include "runner/os/installer_handoff.h"
#include "runner/os/text_conversion.h"

#include <QLoggingCategory>

#ifndef TOVRA_VERSION
#error "TOVRA_VERSION must be defined by the build"
#endif
#ifndef TOVRA_BUILD_NUMBER
#error "TOVRA_BUILD_NUMBER must be defined by the build"
#endif

namespace tovra {

Q_LOGGING_CATEGORY(lcAppUpdate, "tovra.host.update")

namespace {

const QString kStartFailed = QStringLiteral("Windows could not start the installer");

} // namespace

// The system must not be null, because installUpdate() dereferences it without a check.
AppUpdateHandler::AppUpdateHandler(std::shared_ptr<os::HandoffSystem> system, std::uint32_t waitLimitMs)
    : _system(std::move(system))
    , _waitLimitMs(waitLimitMs)
{
}

EncodableValue AppUpdateHandler::versionReply()
{
    // Both values are fixed at build time; the build number is narrowed to a signed 32-bit integer
    // for the channel.
    return EncodableValue(makeEncodableMap({
        {"version", EncodableValue(TOVRA_VERSION)},
        {"build", EncodableValue(static_cast<std::int32_t>(TOVRA_BUILD_NUMBER))},
    }));
}

void AppUpdateHandler::handleAppUpdateCall(const MethodCall &call, MethodResult &result)
{
    if (call.method == QLatin1String("version")) {
        result.success(versionReply());
    } else if (call.method == QLatin1String("installWindows")) {
        installUpdate(call.arguments, result);
    } else {
        result.notImplemented();
    }
}

void AppUpdateHandler::installUpdate(const EncodableValue &arguments, MethodResult &result)
{
    // Arguments that are not a map are answered here, before any handoff is tried.
    if (!arguments.isMap()) {
        result.error(QStringLiteral("UPDATE_INSTALL"), QStringLiteral("Missing installer parameters"));
        return;
    }
    // A null text pointer stands for both an absent key and a value that is not a string. A null
    // digest is passed on as it is, leaving the handoff to decide.
    const EncodableValue *pathValue = arguments.find("path");
    const EncodableValue *digestValue = arguments.find("sha256");
    const std::string *pathText = pathValue ? pathValue->stringIf() : nullptr;
    const std::string *digestText = digestValue ? digestValue->stringIf() : nullptr;
    // A missing path, or one that is not valid UTF-8, becomes the empty path, which fails.
    const std::u16string path = pathText ? os::utf8ToWide(*pathText) : std::u16string();

    const os::HandoffResult handoff = os::handOffInstaller(*_system, path, digestText, _waitLimitMs);
    // Each case replies once and returns. With no default, a compiler can point out a new status
    // that would otherwise leave the call unanswered.
    switch (handoff.status) {
    case os::HandoffStatus::Ready:
        qCInfo(lcAppUpdate) << "installer started and ready";
        result.success();
        return;
    case os::HandoffStatus::InvalidInstaller:
        result.error(QStringLiteral("INVALID_UPDATE"), QStringLiteral("Installer integrity verification failed"));
        return;
    case os::HandoffStatus::CannotCreateHandoff:
        result.error(QStringLiteral("UPDATE_INSTALL"), QStringLiteral("Cannot create handoff"));
        return;
    case os::HandoffStatus::Cancelled:
        // Cancelled and StartFailed share their message and both carry the system's error number
        // as details; the application tells them apart by the code. Only StartFailed is logged as
        // a warning.
        result.error(QStringLiteral("UPDATE_INSTALL_CANCELLED"), kStartFailed,
                     EncodableValue(static_cast<std::int32_t>(handoff.errorCode)));
        return;
    case os::HandoffStatus::StartFailed:
        qCWarning(lcAppUpdate) << "the installer could not be started, error" << handoff.errorCode;
        result.error(QStringLiteral("UPDATE_INSTALL"), kStartFailed,
                     EncodableValue(static_cast<std::int32_t>(handoff.errorCode)));
        return;
    case os::HandoffStatus::NotReady:
        result.error(QStringLiteral("UPDATE_INSTALL_NOT_READY"), QStringLiteral("Installer did not acknowledge readiness"));
        return;
    }
}

std::unique_ptr<MethodChannel> appUpdateChannel(BinaryMessenger *messenger, std::shared_ptr<AppUpdateHandler> handler)
{
    // Without a handler from the caller, one is made with the native handoff system and the
    // standard wait limit.
    if (!handler) {
        handler = std::make_shared<AppUpdateHandler>();
    }
    auto channel = std::make_unique<MethodChannel>(QString::fromLatin1(kAppUpdateChannelName), messenger);
    // The lambda shares ownership, so the handler lives as long as the channel keeps the callback.
    // The result is destroyed when the lambda returns, so the handler must reply before then.
    channel->setMethodCallHandler([handler](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        handler->handleAppUpdateCall(call, *result);
    });
    return channel;
}

} // namespace tovra
