/*
 * Tracks the target to reconnect to, schedules the reconnects and mirrors the target to the
 * settings store. commit() and adoptStored() set the intent, schedule() arms one timer, and want()
 * and cancel() raise the generation so that a reconnect from before them fails isCurrent(). Store
 * writes run as a chain of tasks in which each waits for the one before, so the last requested
 * value is the last one written.
 */
#include "core/vpn/vpn_recovery.h"

#include "core/storage/settings_write.h"
#include "core/vpn/vpn_recovery_intent.h"
#include "platform/settings_store.h"

namespace tovra {

namespace {

// The arguments are taken by value because the coroutine can outlive the call that started it;
// `settings` has to outlive the whole chain.
QCoro::Task<void> writeIntent(SharedTask<void> previous, SettingsStore *settings, std::optional<QString> text)
{
    if (previous.isValid()) {
        // The earlier write is awaited for its order only, so its failure must not stop this one.
        try {
            co_await previous;
        } catch (...) {
        }
    }
    // The intent is a convenience for the next start; the connection goes on without it.
    try {
        (void)writeSettings([&] {
            if (text) {
                settings->setString(VpnRecovery::kIntentKey, *text);
            } else {
                settings->remove(VpnRecovery::kIntentKey);
            }
        });
    } catch (...) {
    }
}

} // namespace

VpnRecovery::VpnRecovery(Scheduler &scheduler, SettingsStore &settings, std::function<void(const QString &)> record)
    : _scheduler(scheduler)
    , _settings(settings)
    , _record(std::move(record))
{
}

void VpnRecovery::want()
{
    // Scheduled under generation 3, a reconnect finds 4 after this call and isCurrent(3) is false,
    // even if its timer has already fired.
    ++_generation;
    _timer.cancel();
    _wantsConnection = true;
}

void VpnRecovery::cancel(Stored stored)
{
    // Stored::keep skips only the store write; the intent in memory is dropped either way.
    if (stored == Stored::clear) {
        _store(std::nullopt);
    }
    _wantsConnection = false;
    ++_generation;
    _timer.cancel();
    _setIntent(std::nullopt);
    _backoff.reset();
}

void VpnRecovery::forgetIntent()
{
    // The wish, the generation and a running timer stay as they are, unlike in cancel().
    _setIntent(std::nullopt);
    _backoff.reset();
    _store(std::nullopt);
}

void VpnRecovery::commit(const VpnConnectOptions &target, const VpnTargetLabel &label)
{
    _setIntent(target);
    _intentLabel = label;
    _backoff.reset();
    _store(target);
}

std::optional<VpnConnectOptions> VpnRecovery::adoptStored(const VpnTargetLabel &label)
{
    const std::optional<QString> text = _settings.getString(kIntentKey);
    if (!text) {
        return std::nullopt;
    }
    // Decoding comes first, so a throw leaves intent, label and wish untouched.
    try {
        VpnConnectOptions intent = decodeVpnRecoveryIntent(*text);
        _setIntent(intent);
        _intentLabel = label;
        _wantsConnection = true;
        return intent;
    } catch (...) {
        // A damaged intent leaves the tunnel adopted without one.
        return std::nullopt;
    }
}

void VpnRecovery::retarget(const VpnConnectOptions &target)
{
    // Not passed to _store: the next start still finds the last committed target.
    _intent = target;
    ++_intentSerial;
}

bool VpnRecovery::schedule(const QString &reason, bool waitingForNetwork, std::function<void(int generation)> fire)
{
    if (!canRecover() || _timer.isActive()) {
        return false;
    }
    const int generation = _generation;
    // next() has to run before the log line: the first real attempt waits 2 s and is logged as
    // attempt=1, while a network wait logs the count unchanged.
    const Milliseconds delay = _backoff.next(waitingForNetwork);
    _record(QStringLiteral("recovery_scheduled reason=") + reason + QStringLiteral(" attempt=") +
            QString::number(_backoff.attempt()));
    _timer = _scheduler.singleShot(delay, [this, generation, fire = std::move(fire)] {
        // Copied first: clearing the handle may free this callback.
        const std::function<void(int)> run = fire;
        const int scheduled = generation;
        // Cleared before the run so that the callback can schedule the next reconnect itself.
        _timer = Timer();
        run(scheduled);
    });
    return true;
}

QCoro::Task<void> VpnRecovery::drainWrites()
{
    // Waiting for the tail is enough, since it ends after all the writes before it.
    if (_writeTail.isValid()) {
        try {
            co_await _writeTail;
        } catch (...) {
        }
    }
}

void VpnRecovery::_setIntent(std::optional<VpnConnectOptions> intent)
{
    _intent = std::move(intent);
    ++_intentSerial;
    if (!_intent) {
        _intentLabel.reset();
    }
}

void VpnRecovery::_store(const std::optional<VpnConnectOptions> &intent)
{
    std::optional<QString> text;
    if (intent) {
        text = encodeVpnRecoveryIntent(*intent);
    }
    SharedTask<void> write(writeIntent(_writeTail, &_settings, std::move(text)));
    _writeTail = write;
}

} // namespace tovra
