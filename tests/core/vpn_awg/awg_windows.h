#pragma once

// The Windows side of the AmneziaWG tests. Windows tools (sc.exe, taskkill.exe and
// the PowerShell scripts, by script id) are answered by SimulatedWindows from the
// model below; the AmneziaWG 3 service host and the tunnel engine are the real
// stand-in executables, copied into an application folder of the test's own.
// Services and adapters live as files in one state folder that the stand-ins and
// the simulated tools share:
//   <state>/services/<service>.json   {"state": "RUNNING", "tunnel": ...}
//   <state>/adapters/<name>           "service ..." (the host's) or the engine's pid
//
// Virtual time: `drive` runs a task, advancing the ManualScheduler only while no
// real child is starting or running a command, so every wait sees the state the
// stand-ins have reached.

#include "core/vpn/runtime/windows_amnezia_wg3_controller.h"
#include "core/vpn/runtime/windows_amnezia_wg_controller.h"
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
#include <optional>
#include <type_traits>

namespace tovra::test {

struct SimulatedRoute {
    QString prefix;
    int interfaceIndex = 0;
    QString nextHop;
    int metric = 0;
    bool operator==(const SimulatedRoute &) const = default;
};

struct SimulatedInterface {
    int index = 0;
    QString alias;
    QStringList ipv4;
};

// Sends the stand-ins to a real runner and every other program to the fake one.
class AwgProcessRunner : public ProcessRunner {
public:
    explicit AwgProcessRunner(FakeProcessRunner &fake);

    QCoro::Task<ProcessResult> run(ProcessRequest request) override;
    QCoro::Task<std::unique_ptr<RunningProcess>> start(ProcessRequest request) override;

    // The engine's "run" goes to the fake runner instead (a process the test ends).
    bool fakeEngineRuns = false;
    // A real child is starting or running a command, or a real engine has neither
    // brought its adapter up nor ended.
    bool busy() const;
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
    };
    QList<Started> _started;
};

class AwgWindows {
public:
    AwgWindows();

    // --- model ---
    QList<SimulatedInterface> interfaces{{7, QStringLiteral("Ethernet"), {QStringLiteral("192.168.1.20")}}};
    QList<SimulatedRoute> routes{{QStringLiteral("0.0.0.0/0"), 7, QStringLiteral("192.168.1.1"), 25}};
    QMap<QString, QStringList> hostAddresses{
        {QStringLiteral("awg.example.net"), {QStringLiteral("203.0.113.7"), QStringLiteral("203.0.113.8")}}};
    QMap<QString, QStringList> dnsServers; // adapter -> servers set
    QStringList discoveredClientPaths;      // what the machine-wide discovery finds
    int olderUninstallExit = 0;
    bool olderUninstallRemoves = true;
    QStringList hashedFiles;               // every TOVRA_AWG3_HASH_TARGET, in order
    QList<QMap<QString, QString>> scriptEnvironments; // environment of every PowerShell run

    // --- folders ---
    TempDir root;
    FakeEnvironment environment;
    QString stateFolder() const { return root.filePath(QStringLiteral("state")); }
    QString appFolder() const { return root.filePath(QStringLiteral("app")); }
    QString hostFolder() const { return root.filePath(QStringLiteral("app/amneziawg3")); }
    QString runtimeFolder() const { return root.filePath(QStringLiteral("localappdata/Tovra/runtime")); }
    QString engine() const { return root.filePath(QStringLiteral("app/sing-box/sing-box.exe")); }

    void setService(const QString &name, const QString &state, const QString &tunnel = {});
    bool serviceExists(const QString &name) const;
    void setAdapter(const QString &name, bool present);
    bool adapterExists(const QString &name) const;
    // Controls of the stand-in service host (merged into its control file).
    void hostControls(const nlohmann::ordered_json &controls);
    QStringList hostCommands() const;
    // The expected integrity data of the copied files.
    AmneziaWg3RuntimeIntegrity integrity() const;

    ManualScheduler scheduler;
    FakeProcessRunner fake{&scheduler};
    AwgProcessRunner runner{fake};
    SimulatedWindows windows;
    AmneziaWgWindowsTools tools{runner, environment};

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
