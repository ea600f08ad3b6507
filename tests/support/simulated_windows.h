#pragma once

// The Windows side of tests: state that simulated tools read and change, answered
// through a FakeProcessRunner. reg.exe (query, add, delete on REG_SZ / REG_DWORD
// values) is built in; the PowerShell scripts of each feature get their handlers
// from that feature's tests, by script id, working on the state here.
//
//   SimulatedWindows windows;
//   windows.setRegistryValue(SimulatedWindows::kRunKey, "Tovra", "C:\\Old\\Tovra.exe");
//   windows.handleScript("startup.read-task", [](SimulatedWindows &w, const ProcessRequest &) { ... });
//   windows.installOn(runner);
//
// The object must outlive every call the runner answers for it.

#include "tests/support/fake_process_runner.h"
#include "tests/support/simulated_trusted_files.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>
#include <chrono>

namespace tovra {

class SimulatedWindows {
public:
    using ToolHandler = std::function<ProcessResult(SimulatedWindows &, const ProcessRequest &)>;
    // A tool that takes (virtual) time: polls the state on the scheduler, like a script's loop.
    using AsyncToolHandler = std::function<QCoro::Task<ProcessResult>(SimulatedWindows &, ProcessRequest)>;

    static constexpr const char *kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

    // --- state -------------------------------------------------------------

    QString userSid = QStringLiteral("S-1-5-21-3623811015-3361044348-30300820-1013");
    QString userName = QStringLiteral("TOVRA-PC\\tester");

    struct ScheduledTask {
        QString name;
        bool enabled = true;
        QString description;
        QString executable;
        QString workingDirectory;
        QString arguments;
        QString userId;
        int logonType = 3;
        int runLevel = 0;
        int triggerType = 9;
        int registrations = 1; // how many times a definition was registered under this name
    };
    // Tasks in the scheduler's root folder, by name.
    QMap<QString, ScheduledTask> scheduledTasks;
    bool hasTask(const QString &name) const { return scheduledTasks.contains(name); }
    // The name the launch-at-sign-in task gets for `userSid`.
    QString startupTaskName() const { return QStringLiteral("Tovra-") + userSid; }

    struct RegistryValue {
        QString type = QStringLiteral("REG_SZ");
        QString data;
    };
    // Key paths are compared without regard to case, with HKCU / HKLM expanded.
    void setRegistryValue(const QString &key, const QString &name, const QString &data,
                          const QString &type = QStringLiteral("REG_SZ"));
    std::optional<RegistryValue> registryValue(const QString &key, const QString &name) const;
    bool removeRegistryValue(const QString &key, const QString &name);

    // Anything else a simulated tool keeps, by name.
    nlohmann::ordered_json named = nlohmann::ordered_json::object();

    // --- network, processes and services (the tunnel runtime's view) --------

    struct Adapter {
        QString name;                     // also the PnP device's FriendlyName
        QString status = QStringLiteral("Up");
        int interfaceIndex = 0;
        QString pnpDeviceId;              // empty: no device instance known
        QStringList ipv4Addresses;
        bool hidden = false;
        // How long the adapter outlives "pnputil /remove-device"; none: it never goes.
        std::optional<std::chrono::milliseconds> removalDelay = std::chrono::milliseconds(0);
        int pnputilExitCode = 0;
        std::optional<std::chrono::milliseconds> removedAt; // set by the removal
    };
    // Adapters that exist by themselves (network cards, leftovers of an earlier run).
    // The engines' TUN adapters come on top, while their engine lives (visibleAdapters()).
    QList<Adapter> adapters;

    // A physical network card that is up.
    // The physical network card "Ethernet" (index 7, 192.168.1.23, with a device
    // instance) and its default route through 192.168.1.1.
    void addEthernetWithDefaultRoute();
    static Adapter networkCard(const QString &name, int interfaceIndex, QStringList ipv4Addresses);

    struct Route {
        QString destinationPrefix = QStringLiteral("0.0.0.0/0");
        int interfaceIndex = 0;
        QString nextHop;
        int routeMetric = 0;
        bool operator==(const Route &) const = default;
    };
    QList<Route> routes;
    // Find-NetRoute: of the routes on a visible adapter that hold the address, the
    // most specific one, then the one with the lowest metric.
    std::optional<Route> bestRoute(const QString &ipv4Address) const;
    // What Resolve-DnsName -Type A answers for a host name, in order.
    QMap<QString, QStringList> hostAddresses;
    // The DNS servers set on each adapter (by name).
    QMap<QString, QStringList> dnsServers;

    struct Process {
        qint64 processId = 0;
        QString name; // without ".exe", as Get-Process shows it
        // As Win32_Process shows them; empty for a process the caller may not read.
        QString executablePath = {};
        QString commandLine = {};
    };
    // Processes besides the engines of this run (a DPI-bypass tool "winws", an
    // engine an earlier run left, ...); taskkill ends them.
    QList<Process> processes;
    // Windows services by name: running or not. Real stand-ins record theirs in the
    // state folder instead (below); sc.exe sees both.
    QMap<QString, bool> services;

    bool isAdministrator = true;
    bool curlAvailable = true;
    // HTTPS succeeds while a live "Tovra-TUN*" adapter is up; else curl fails with this code.
    bool httpsReachable = true;
    int curlFailureExitCode = 28;

    // The simulated sing-box.exe (a fake child): how its runs behave.
    struct Engine {
        QByteArray versionOutput = "sing-box version 1.11.4 (simulated)\n";
        int checkExitCode = 0;
        QByteArray checkOutput;
        QByteArray checkError;
        int earlyExitRuns = 0;   // the first N runs end with exitCode before any adapter
        int exitCode = 1;
        bool createsAdapter = true;
        std::chrono::milliseconds adapterDelay{1000};
        bool ignoresTerminate = false;
        int runs = 0;            // runs so far
        // Told when a "check" has passed, before the caller goes on to "run".
        std::function<void(const QString &configPath)> afterCheck;
    };
    Engine engine;
    // Adapters of simulated engines: interface name -> engine process id.
    QMap<QString, qint64> engineAdapters;
    // Folder where real stand-in engines mark their adapters (TOVRA_SINGBOX_ADAPTER_DIR):
    // a file named after the adapter holding the engine's process id.
    QString engineMarkerFolder;
    // The state folder that real stand-ins share with the simulated tools:
    //   <folder>/services/<service>.json  {"state": "RUNNING", "tunnel": ...} (the
    //                                     AmneziaWG 3 service host's services)
    //   <folder>/adapters/<name>          "service <service>" (an adapter that lives with a
    //                                     service) or an engine's process id
    // Setting it makes its adapters folder the engineMarkerFolder.
    void useStateFolder(const QString &folder);
    QString stateFolder() const { return _stateFolder; }
    // A service record in the state folder; an empty state removes it.
    void setService(const QString &name, const QString &state, const QString &tunnel = {});
    // "RUNNING", "STOPPED", ...; none when the service is not installed.
    std::optional<QString> serviceState(const QString &name) const;
    bool serviceExists(const QString &name) const { return serviceState(name).has_value(); }
    // An adapter that lives with a service, in the state folder.
    void setServiceAdapter(const QString &name, bool present);
    bool adapterExists(const QString &name) const;

    // The older AmneziaWG client (amneziawg.exe) of this machine.
    struct OlderAmneziaWgClient {
        QStringList discoveredPaths; // what the machine-wide discovery prints, one per line
        int uninstallExitCode = 0;
        bool uninstallRemoves = true; // "/uninstalltunnelservice" removes its service and adapter
    };
    OlderAmneziaWgClient olderAmneziaWg;

    // Answers the AmneziaWG controllers' and the split router's tools from the state
    // above: sc.exe query, taskkill.exe, the older client's uninstall, and the scripts
    // (adapter look-ups, file hashes, endpoint route, route context, DNS, the split
    // router's process checks).
    void installAmneziaWgTools();

    // Folder where the real stand-in engines started on this simulation are recorded,
    // by this process or by an earlier one on the same folder (a client that was
    // killed): "<process id>.json" with the engine's identity and command line.
    // Win32_Process shows those still alive, as Windows shows an engine whoever
    // started it; empty: none are recorded.
    QString realEngineFolder;
    // Records a real engine that `request` started as the process `identity`.
    void recordRealEngine(const ProcessIdentity &identity, const ProcessRequest &request);
    // The recorded real engines that still run, as Win32_Process shows them.
    QList<Process> recordedRealEngines() const;

    // A real process that has not ended (a zombie waiting to be reaped counts as ended).
    static bool realProcessAlive(qint64 processId);
    // Told before taskkill or Stop-Process sends a real process its kill, so that a
    // test driving virtual time knows that process's end is on its way.
    std::function<void(qint64 processId)> realProcessKilled;

    // Device instance ids that pnputil removed, in order.
    QStringList pnputilRemovals;
    // Timers and deadlines of the simulated scripts; Scheduler::instance() when null.
    Scheduler *scheduler = nullptr;
    // The runtime folder's guards; give it to the code under test as its store.
    SimulatedTrustedFiles trustedFiles;

    // What Get-NetAdapter -IncludeHidden sees now.
    QList<Adapter> visibleAdapters() const;
    // A simulated child of the runner, or a real process (a stand-in engine).
    bool processAlive(qint64 processId) const;
    bool processRunning(const QString &name) const;

    // Answers the tunnel runtime's tools from the state above: the probe scripts,
    // the administrator check, the network identity, taskkill.exe and a simulated
    // sing-box.exe (leave it out with `simulateEngine` false to run a real one).
    void installVpnRuntimeTools(bool simulateEngine = true);

    static constexpr const char *kTunReadyScriptId = "vpn.probe.tun-ready";
    static constexpr const char *kDataPlaneScriptId = "vpn.probe.data-plane";
    static constexpr const char *kDpiBypassScriptId = "vpn.probe.dpi-bypass";
    static constexpr const char *kTunAbsentScriptId = "vpn.probe.tun-absent";
    static constexpr const char *kNetworkIdentityScriptId = "vpn.network-identity";
    static constexpr const char *kAdminCheckScriptId = "vpn.admin-check";
    static constexpr const char *kEngineListScriptId = "vpn.engine.list";

    // --- tools -------------------------------------------------------------

    // Answers calls with this script id (or to this program) from the state.
    void handleScript(const QString &scriptId, ToolHandler handler);
    void handleProgram(const QString &program, ToolHandler handler);
    void handleScriptAsync(const QString &scriptId, AsyncToolHandler handler);
    void handleProgramAsync(const QString &program, AsyncToolHandler handler);
    // Registers every handler (and reg.exe) on `runner`; handlers added later are registered too.
    void installOn(FakeProcessRunner &runner);

    // reg.exe against the registry above, with reg.exe's exit codes and output.
    ProcessResult runReg(const ProcessRequest &request);

    // The caller's script text of a "powershell.exe ... -EncodedCommand <base64 UTF-16LE>"
    // call, after the tools layer's fixed UTF-8 prologue; empty when the request carries
    // none or the prologue is missing.
    static QString powerShellScript(const ProcessRequest &request);
    static ProcessResult exitWith(int exitCode, const QByteArray &standardOutput = {}, const QByteArray &standardError = {});

    static QString normalisedKey(const QString &key);

private:
    void registerOn(FakeProcessRunner &runner, const QString &key, bool script, ToolHandler handler);
    void registerAsyncOn(FakeProcessRunner &runner, const QString &key, bool script, AsyncToolHandler handler);
    Scheduler &clock() const;
    QList<FakeProcessHandle> fakeProcesses() const;
    QCoro::Task<ProcessResult> tunReady(ProcessRequest request);
    QCoro::Task<ProcessResult> dataPlane(ProcessRequest request);
    QCoro::Task<ProcessResult> tunAbsent(ProcessRequest request);
    QCoro::Task<ProcessResult> engineRun(ProcessRequest request);
    ProcessResult networkIdentity(const ProcessRequest &request) const;
    ProcessResult engineList() const;
    ProcessResult taskkill(const ProcessRequest &request);
    void killRealProcess(qint64 processId);

    ProcessResult serviceQuery(const ProcessRequest &request) const;

    QString _stateFolder;
    QMap<QString, QMap<QString, RegistryValue>> _registry; // normalised key -> lower-case name -> value
    QMap<QString, QString> _registryKeySpelling;           // normalised key -> spelling as first written
    QMap<QString, QString> _registryNameSpelling;          // key + "\n" + lower-case name -> spelling
    QList<QPair<QString, ToolHandler>> _scriptHandlers;
    QList<QPair<QString, ToolHandler>> _programHandlers;
    QList<QPair<QString, AsyncToolHandler>> _asyncScriptHandlers;
    QList<QPair<QString, AsyncToolHandler>> _asyncProgramHandlers;
    FakeProcessRunner *_runner = nullptr;
};

} // namespace tovra
