/*
 * Plays back outcomes that a test sets in public fields and logs what was asked, so code that
 * drives a VPN can run without a tunnel. A held connect parks on its own FakeHold; releasing or
 * cancelling it takes it off the held list and posts its resumption to the scheduler, and only
 * then does it take a scripted step. Successes and disconnects go through report(), which moves
 * both the status and the stream, while a failed connect changes the status alone.
 */
#include "tests/support/fake_vpn_service.h"

#include "core/api/backend_api_exception.h"

#include <stdexcept>

namespace tovra {

// Shared by the suspended pass() and the task that open() posts. The handle stays null until the
// coroutine suspends.
struct FakeHold::Waiter {
    bool released = false;
    std::coroutine_handle<> handle;
};

namespace {
// A plain pointer: g++ 12 may await a copy of an awaiter named by reference.
struct WaiterAwaiter {
    FakeHold::Waiter *waiter;
    bool await_ready() const noexcept { return waiter->released; }
    void await_suspend(std::coroutine_handle<> h) noexcept { waiter->handle = h; }
    void await_resume() const noexcept {}
};
} // namespace

void FakeHold::open()
{
    _open = true;
    // Emptied before anything is posted, so a call that waits after a later close() joins a fresh
    // list and is not released by this open().
    auto waiters = std::move(_waiters);
    _waiters.clear();
    for (auto &w : waiters) {
        Scheduler::instance().post([w] {
            w->released = true;
            if (auto h = std::exchange(w->handle, {})) {
                h.resume();
            }
        });
    }
}

QCoro::Task<void> FakeHold::pass()
{
    // Tested once, not in a loop: a waiter already released goes on even if close() was called
    // before its turn came.
    if (!_open) {
        auto waiter = std::make_shared<Waiter>();
        _waiters.push_back(waiter);
        co_await WaiterAwaiter{waiter.get()};
    }
}

void PrintTo(VpnConnectionStatus status, std::ostream *os)
{
    *os << vpnConnectionStatusName(status).toStdString();
}

bool FakeVpnService::releaseConnect()
{
    if (_held.empty()) {
        return false;
    }
    auto held = _held.front();
    // Off the list before its gate opens, so a cancellation that comes before it resumes can no
    // longer mark it cancelled.
    _held.erase(_held.begin());
    held->gate->open();
    return true;
}

void FakeVpnService::report(VpnConnectionStatus next)
{
    status = next;
    stream.add(next);
}

void FakeVpnService::recordError(const QString &code, const QString &message)
{
    _lastErrorCode = code;
    _lastErrorMessage = message;
}

QCoro::Task<void> FakeVpnService::initialize()
{
    calls << QStringLiteral("initialize");
    if (initializeFailCode) {
        throw VpnClientException(*initializeFailCode, QStringLiteral("scripted initialize failure"));
    }
    co_return;
}

QCoro::Task<void> FakeVpnService::connect(VpnConnectOptions options)
{
    calls << QStringLiteral("connect ") + options.serverId;
    connectedWith << options;
    if (clock) {
        connectTimes << clock->monotonicNow().count();
    }
    _lastErrorCode.reset();
    _lastErrorMessage.reset();
    if (holdConnects) {
        auto held = std::make_shared<Held>();
        held->gate->close();
        _held.push_back(held);
        co_await held->gate->pass();
        // A cancelled connect leaves before taking a script step, so the step stays for the next
        // connect. It sends no stream event and records no last error.
        if (held->cancelled && !ignoreCancel) {
            status = VpnConnectionStatus::disconnected;
            throw VpnClientException(QStringLiteral("VPN_CONNECT_CANCELLED"), QStringLiteral("VPN connection was cancelled"));
        }
    }
    // Taken after the wait, so held connects use up steps in the order they resume.
    const ConnectStep step = connectScript.isEmpty() ? ConnectStep{} : connectScript.takeFirst();
    if (!step.failCode) {
        report(VpnConnectionStatus::connected);
        co_return;
    }
    status = step.statusAfterFailure;
    const QString message = QStringLiteral("scripted failure ") + *step.failCode;
    // Recorded before any throw, so lastErrorCode() answers even when the exception carries no
    // code. A step with failCode X and httpStatus 503 throws X with a backend cause of 503; with
    // foreignError set, the HTTP status is not used.
    recordError(*step.failCode, message);
    if (step.foreignError) {
        throw std::runtime_error("scripted foreign failure");
    }
    if (step.httpStatus != 0) {
        throw VpnClientException(*step.failCode, message,
                                 BackendApiException(step.httpStatus, *step.failCode, message));
    }
    throw VpnClientException(*step.failCode, message);
}

QCoro::Task<VpnConnectionStatus> FakeVpnService::getStatus()
{
    ++statusReads;
    co_await statusGate.pass();
    // Code and status are read after the gate, so what a test changes while the read is held
    // decides the answer.
    if (statusFailCode) {
        throw VpnClientException(*statusFailCode, QStringLiteral("scripted status failure"));
    }
    co_return status;
}

QCoro::Task<void> FakeVpnService::changeServer(QString serverId)
{
    calls << QStringLiteral("changeServer ") + serverId;
    co_return;
}

QCoro::Task<void> FakeVpnService::disconnect()
{
    calls << QStringLiteral("disconnect");
    // Cancelled connects resume on a later scheduler turn, so the report below comes first; with
    // ignoreCancel set, a connected report can follow it.
    cancelPendingConnect();
    _lastErrorCode.reset();
    _lastErrorMessage.reset();
    if (disconnectFailCode) {
        recordError(*disconnectFailCode, QStringLiteral("scripted disconnect failure"));
        throw VpnClientException(*disconnectFailCode, QStringLiteral("scripted disconnect failure"));
    }
    report(statusAfterDisconnect);
    co_return;
}

QCoro::Task<void> FakeVpnService::dispose()
{
    calls << QStringLiteral("dispose");
    co_return;
}

void FakeVpnService::cancelPendingConnect()
{
    // With nothing held nothing is logged, so the entry in calls shows that a connect was waiting.
    if (_held.empty()) {
        return;
    }
    calls << QStringLiteral("cancelPendingConnect");
    auto held = std::move(_held);
    _held.clear();
    for (auto &h : held) {
        h->cancelled = true;
        h->gate->open();
    }
}

QCoro::Task<std::optional<bool>> FakeVpnService::probeConnectedDataPlane()
{
    calls << QStringLiteral("probe");
    // An entry may itself be none: true, none, false gives those three answers, then none for
    // later probes.
    co_return probeAnswers.isEmpty() ? std::nullopt : probeAnswers.takeFirst();
}

QCoro::Task<QList<VpnServer>> FakeServersRepository::getServers()
{
    ++calls;
    if (failure) {
        std::rethrow_exception(failure);
    }
    const QList<VpnServer> copy = servers; // g++ 12 moves from a member named in co_return
    co_return copy;
}

namespace {
// A copy on the heap: a literal's text is never reference-counted, which would
// hide a copy that the code under test loses or frees twice.
QString heap(const QString &text)
{
    // This constructor copies the characters, where copying the QString would share its data.
    return QString(text.constData(), text.size());
}
} // namespace

VpnServer FakeServersRepository::server(const QString &idText, const QString &nameText, const QString &statusText,
                                        std::optional<QString> directFallbackServerId)
{
    const QString id = heap(idText);
    const QString nameRu = heap(nameText);
    const QString status = heap(statusText);
    if (directFallbackServerId) {
        directFallbackServerId = heap(*directFallbackServerId);
    }
    VpnServer s;
    s.id = id;
    s.nameRu = nameRu;
    s.nameEn = nameRu;
    s.countryRu = nameRu;
    s.countryEn = nameRu;
    s.status = status;
    s.dns = QStringLiteral("10.8.0.1");
    s.directFallbackServerId = std::move(directFallbackServerId);
    return s;
}

QCoro::Task<std::optional<QString>> FakeNetworkIdentity::readVpnNetworkIdentity()
{
    ++reads;
    std::optional<QString> copy = answer; // g++ 12 moves from a member named in co_return
    if (copy) {
        copy = heap(*copy);
    }
    co_return copy;
}

VpnControllerOptions fakeVpnControllerOptions(Scheduler &scheduler, SettingsStore &settings,
                                              std::shared_ptr<ServersRepository> servers, SplitTunnelingState &split,
                                              std::shared_ptr<VpnNetworkIdentitySource> network)
{
    VpnControllerOptions options;
    // Scheduler, settings and split state are kept as plain pointers and must outlive the options;
    // the repository and network source are co-owned.
    options.scheduler = &scheduler;
    options.settings = &settings;
    options.servers = std::move(servers);
    options.splitTunneling = &split;
    options.resolveSplitPolicy = []() -> QCoro::Task<VpnSplitTunnelPolicy> {
        co_return VpnSplitTunnelPolicy::disabled();
    };
    options.networkIdentity = std::move(network);
    options.recordDiagnostics = [](const QString &) {};
    return options;
}

} // namespace tovra

// Global because QString is: GoogleTest finds PrintTo by argument-dependent lookup.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}
