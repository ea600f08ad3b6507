#pragma once

// The Windows side of the AmneziaWG tests: the shared SimulatedWindows answers the
// Windows tools (sc.exe, taskkill.exe and the PowerShell scripts, by script id) from
// its state; the AmneziaWG 3 service host and the tunnel engine are the real stand-in
// executables, copied into an application folder of the test's own, and they record
// their services and adapters in the simulated Windows' state folder.
//
// Virtual time: `drive` runs a task, advancing the ManualScheduler only while no
// real child is starting or running a command, so every wait sees the state the
// stand-ins have reached.

#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg3_controller.h"
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg_controller.h"
#include "engine/async/detach.h"
#include "engine/async/manual_scheduler.h"
#include "platform/qt_process_runner.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/simulated_windows.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace tovra::test {

// Sends the stand-ins to a real runner and every other program to the fake one.
class AwgProcessRunner : public ProcessRunner {
public:
    explicit AwgProcessRunner(FakeProcessRunner &fake);

    QCoro::Task<ProcessResult> run(ProcessRequest request) override;
    QCoro::Task<std::unique_ptr<RunningProcess>> start(ProcessRequest request) override;

    // The engine's "run" goes to the fake runner instead (a process the test ends).
    bool fakeEngineRuns = false;
    // Calls of a stand-in with these script ids go to the fake runner too.
    QStringList fakeScripts;
    // Told right before a stand-in starts (what another process could do meanwhile).
    std::function<void(const ProcessRequest &)> beforeStandin;
    // A real child is starting or running a command, or a real engine has neither
    // brought its adapter up nor ended, or its end is on its way (asked for, sent by
    // the simulated Windows' kill, or seen by Qt but not yet handed to its waiters).
    bool busy() const;
    // The simulated Windows sent this real process its kill.
    void killed(qint64 processId);
    QString adapterDirectory;
    QStringList realCalls; // program file name + arguments, in order

private:
    static bool isStandin(const QString &program);
    FakeProcessRunner &_fake;
    QtProcessRunner _real;
    int _inFlight = 0;
    struct Started {
        std::weak_ptr<RunningProcess> process;
        std::shared_ptr<bool> ending;
        std::shared_ptr<int> waiting; // finished() calls not yet resumed
    };
    QList<Started> _started;
};

class AwgWindows {
public:
    AwgWindows();

    // --- what the scripts were given (from the runner's calls) ---
    QStringList hashedFiles() const;                        // every TOVRA_AWG3_HASH_TARGET's file name, in order
    QList<FakeProcessCall> powerShellCalls() const;

    // --- folders ---
    TempDir root;
    FakeEnvironment environment;
    QString stateFolder() const { return root.filePath(QStringLiteral("state")); }
    QString appFolder() const { return root.filePath(QStringLiteral("app")); }
    QString hostFolder() const { return root.filePath(QStringLiteral("app/amneziawg3")); }
    // This user's runtime folder under ProgramData, made as the elevated client makes it.
    QString runtimeFolder() const;
    // What an elevated run of ours left there.
    QString writeRuntimeFile(const QString &name, const QByteArray &bytes) const;
    // LOCALAPPDATA\Tovra\runtime, where earlier versions kept the same files.
    QString legacyRuntimeFolder() const { return root.filePath(QStringLiteral("localappdata/Tovra/runtime")); }
    QString engine() const { return root.filePath(QStringLiteral("app/sing-box/sing-box.exe")); }

    // Controls of the stand-in service host (merged into its control file).
    void hostControls(const nlohmann::ordered_json &controls);
    QStringList hostCommands() const;
    // The build settings of the stand-in files (written beside them when they are built).
    static AmneziaWg3RuntimeIntegrity integrity();

    ManualScheduler scheduler;
    FakeProcessRunner fake{&scheduler};
    AwgProcessRunner runner{fake};
    SimulatedWindows windows; // an Ethernet card (7, 192.168.1.20) with the default route via 192.168.1.1
    WindowsTools tools{runner, environment};
    TrustedFileStore &files = windows.trustedFiles;

    // Short names for the simulated Windows' state the tests arrange and read.
    QList<SimulatedWindows::Adapter> &adapters = windows.adapters;
    QList<SimulatedWindows::Route> &routes = windows.routes;
    QMap<QString, QStringList> &dnsServers = windows.dnsServers;
    SimulatedWindows::OlderAmneziaWgClient &olderClient = windows.olderAmneziaWg;
    void setService(const QString &name, const QString &state, const QString &tunnel = {})
    {
        windows.setService(name, state, tunnel);
    }
    bool serviceExists(const QString &name) const { return windows.serviceExists(name); }
    void setAdapter(const QString &name, bool present) { windows.setServiceAdapter(name, present); }
    bool adapterExists(const QString &name) const { return windows.adapterExists(name); }

    template<typename T>
    T drive(QCoro::Task<T> task);

private:
    void _install();
    nlohmann::ordered_json _hostControls = nlohmann::ordered_json::object();
};

namespace detail {
template<typename T>
QCoro::Task<void> captureInto(QCoro::Task<T> task, std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> &out,
                              std::exception_ptr &error, bool &done)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out.emplace(true);
        } else {
            out.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
} // namespace detail

template<typename T>
T AwgWindows::drive(QCoro::Task<T> task)
{
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    std::exception_ptr error;
    bool done = false;
    tovra::detach(detail::captureInto<T>(std::move(task), out, error, done), QStringLiteral("awg test"));
    QElapsedTimer guard;
    guard.start();
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done) {
            break;
        }
        if (guard.elapsed() > 60000) {
            ADD_FAILURE() << "the task did not end";
            break;
        }
        if (runner.busy()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            continue;
        }
        scheduler.runDue();
        if (done || runner.busy()) {
            continue;
        }
        if (const auto next = scheduler.nextDue()) {
            scheduler.advance(std::max(Milliseconds(0), *next - scheduler.monotonicNow()));
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*out);
    }
}

// Runs `call`, expecting a VpnClientException with this code (and message, when given).
#define EXPECT_VPN_ERROR(call, expectedCode, expectedMessage)                                             \
    do {                                                                                                 \
        try {                                                                                            \
            call;                                                                                        \
            ADD_FAILURE() << "no failure, expected " << QString(expectedCode).toStdString();             \
        } catch (const VpnClientException &vpnError) {                                                   \
            EXPECT_EQ(vpnError.code(), QString(expectedCode));                                           \
            if (!QString(expectedMessage).isEmpty()) {                                                   \
                EXPECT_EQ(vpnError.message(), QString(expectedMessage));                                 \
            }                                                                                            \
        }                                                                                                \
    } while (false)

// The cause of a VpnClientException as text ("" when it holds something else).
QString causeText(const VpnClientException &error);

} // namespace tovra::test
