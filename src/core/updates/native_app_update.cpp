/*
 * Sends the updater's host requests as method calls, getting the messenger anew from the provider
 * for each one. Only the version reply is read, and it is checked before use; the other two
 * requests just wait for completion. Host failures pass through to the caller unchanged.
 */
#include "core/updates/native_app_update.h"

#include "core/updates/app_update_errors.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"

namespace tovra {

namespace {

BinaryMessenger *noMessenger()
{
    return nullptr;
}

// A channel per call: the engine (and with it the messenger) may be replaced
// while the updater lives.
QCoro::Task<EncodableValue> invokeHost(BinaryMessenger *messenger, QString method, EncodableValue arguments)
{
    // The channel is a local of the coroutine, so it lives in its frame until the reply has
    // arrived.
    MethodChannel channel(QString::fromLatin1(kAppUpdateChannel), messenger);
    EncodableValue reply = co_await channel.invoke(std::move(method), std::move(arguments));
    co_return reply;
}

} // namespace

NativeAppUpdate::NativeAppUpdate(MessengerProvider messenger)
    : _messenger(messenger ? std::move(messenger) : MessengerProvider(&noMessenger))
{
}

QCoro::Task<InstalledAppVersion> NativeAppUpdate::version()
{
    const EncodableValue reply = co_await invokeHost(_messenger(), QStringLiteral("version"), EncodableValue());
    const EncodableValue *version = reply.find("version");
    const EncodableValue *build = reply.find("build");
    // One wrong field refuses the whole reply: a build sent as the text "42" fails like a missing
    // one.
    if (!version || !version->isString() || !build || !build->isInteger()) {
        throw AppUpdatePlatformException(QStringLiteral("UPDATE_VERSION_UNAVAILABLE"));
    }
    co_return InstalledAppVersion{version->toString(), build->toInt64()};
}

QCoro::Task<void> NativeAppUpdate::installWindows(QString path, QString sha256)
{
    EncodableValue arguments(makeEncodableMap({{"path", EncodableValue(path)}, {"sha256", EncodableValue(sha256)}}));
    co_await invokeHost(_messenger(), QStringLiteral("installWindows"), std::move(arguments));
}

QCoro::Task<void> NativeAppUpdate::openInstallPermission()
{
    co_await invokeHost(_messenger(), QStringLiteral("installPermission"), EncodableValue());
}

} // namespace tovra
