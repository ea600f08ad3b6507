#pragma once

#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/windows/amnezia_wg/amnezia_wg_tunnel_service.h"
#include "core/vpn/windows/amnezia_wg/windows_awg3_route_context.h"
#include "core/vpn/windows/engine_launcher_log.h"
#include "platform/trusted_file_store.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tovra {

class Scheduler;

// The engine configuration of the per-application split router that runs beside an
// AmneziaWG 3 tunnel: its own TUN adapter captures everything but the server's
// address and sends each process either into "Tovra-AWG3" or out of the physical
// adapter.
class WindowsAwg3SplitConfigBuilder {
public:
    // Throws VpnClientException.
    static QString buildJson(const QString &appExecutablePath, const QString &appFileName,
                             const QStringList &dnsServers, const WindowsAwg3RouteContext &context,
                             const VpnSplitTunnelPolicy &policy);
};

// The record of a started router, kept in the runtime folder so that a router left
// behind by a crash is found and removed on the next run.
struct WindowsAwg3SplitRouterJournal {
    QString runId;
    qint64 pid = 0;
    QString executablePath;
    QString configurationPath;
    QString launcherLogPath;
    // The engine's creation time beside its pid (ProcessIdentity); 0 when it could
    // not be read, and then no live process is ever taken for the journal's.
    qint64 processCreationTime = 0;

    // Throws VpnClientException("VPN_AWG3_SPLIT_STATE_INVALID").
    static WindowsAwg3SplitRouterJournal fromJson(const nlohmann::ordered_json &object);
    nlohmann::ordered_json toJson() const;
};

// Runs the second engine as the split router. Everything runs on the UI loop inside
// the AmneziaWG 3 controller's serialised start and stop.
class WindowsAwg3SplitRouter {
public:
    static constexpr const char *kAdapterName = "Tovra-AWG3-Split";
    static constexpr const char *kJournalFileName = "awg3-split-state.json";

    WindowsAwg3SplitRouter(WindowsTools &tools, TrustedFileStore &files, Scheduler &scheduler);
    ~WindowsAwg3SplitRouter();

    // Throws VpnClientException.
    QCoro::Task<void> start(QString configJson);
    QCoro::Task<void> stop(bool ignoreErrors = false);
    QCoro::Task<bool> isRunning();
    QCoro::Task<bool> hasOwnedState();

    // The journal on disk when it is one this router may act on: in a runtime folder
    // that still holds, sealed (only an elevated process could have written it),
    // valid, naming the packaged engine and a configuration file of this router in
    // that folder. Anything else is no journal.
    std::optional<WindowsAwg3SplitRouterJournal> readJournal() const;

    static QString identifyProcessScript();
    static QString terminateProcessScript();

private:
    QString _runtimeDirectory() const;
    QString _journalPath() const;
    QString _packagedEngine() const;
    QCoro::Task<bool> _adapterExists();
    QCoro::Task<void> _endHeldProcess(std::shared_ptr<RunningProcess> process);
    QCoro::Task<void> _endJournalProcess(WindowsAwg3SplitRouterJournal journal);
    QCoro::Task<void> _waitForAdapterAbsent();
    void _watchExit(std::shared_ptr<RunningProcess> process, QString launcherLogPath, EngineSecrets secrets);
    void _persistJournal(const WindowsAwg3SplitRouterJournal &journal);

    WindowsTools &_tools;
    TrustedFileStore &_files;
    Scheduler &_scheduler;
    std::shared_ptr<RunningProcess> _process;
    std::optional<QString> _configurationFile;
    std::unique_ptr<HeldFile> _configurationHold;
    bool _running = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tovra
