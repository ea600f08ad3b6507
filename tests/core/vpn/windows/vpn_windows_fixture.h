#pragma once

// The tunnel runtime's Windows side on virtual time: a FakeProcessRunner answered by
// SimulatedWindows (adapters, routes, processes, the probe scripts and a simulated
// engine), the fake platform with LOCALAPPDATA and ProgramData in a temporary folder,
// and a packaged "sing-box.exe" beside the client's executable.

#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/model/windows_runtime_folder.h"
#include "core/vpn/windows/windows_sing_box_runtime.h"
#include "engine/async/detach.h"
#include "engine/async/manual_scheduler.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/running_operation.h"
#include "tests/support/simulated_windows.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>

namespace tovra::vpn_windows_test {

// An operation the test lets run while it moves virtual time.
template<typename T>
struct Running : RunningOperation<T> {
    using RunningOperation<T>::state;
    QString errorCode() const
    {
        try {
            if (state->error) {
                std::rethrow_exception(state->error);
            }
        } catch (const VpnClientException &e) {
            return e.code();
        } catch (const std::exception &e) {
            return QStringLiteral("std::exception: ") + QString::fromUtf8(e.what());
        }
        return {};
    }
    std::optional<VpnClientException> vpnError() const
    {
        try {
            if (state->error) {
                std::rethrow_exception(state->error);
            }
        } catch (const VpnClientException &e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
};

template<typename T>
Running<T> launch(QCoro::Task<T> task)
{
    return Running<T>{launchOperation(std::move(task))};
}

class VpnWindowsFixture : public ::testing::Test {
protected:
    VpnWindowsFixture()
        : platform(temp.path())
        , runner(&scheduler)
    {
        Scheduler::setInstance(&scheduler);
        platform.setProcessRunner(&runner);
        platform.install();
        platform.environment.variables.insert(QStringLiteral("LOCALAPPDATA"), temp.filePath(QStringLiteral("local")));
        platform.environment.variables.insert(QStringLiteral("ProgramData"), temp.filePath(QStringLiteral("programdata")));
        QDir().mkpath(temp.filePath(QStringLiteral("programdata")));
        platform.environment.variables.insert(QStringLiteral("SystemRoot"), QStringLiteral("C:\\Windows"));
        platform.environment.executable = temp.filePath(QStringLiteral("app/Tovra.exe"));
        QDir().mkpath(temp.filePath(QStringLiteral("app/sing-box")));
        QFile engineFile(temp.filePath(QStringLiteral("app/sing-box/sing-box.exe")));
        engineFile.open(QIODevice::WriteOnly);
        windows.scheduler = &scheduler;
        windows.installVpnRuntimeTools();
        windows.installOn(runner);
        // The physical network the tunnel goes over.
        windows.addEthernetWithDefaultRoute();
    }

    ~VpnWindowsFixture() override
    {
        // An engine still running, a probe that never answered and the diagnostics
        // writes still queued end here, while the fakes they wait on still exist.
        settleAtTeardown(runner, scheduler);
        Scheduler::setInstance(nullptr);
    }

    std::unique_ptr<WindowsSingBoxRuntime> makeRuntime(HostLookup lookup = {})
    {
        if (!lookup) {
            lookup = [](QString) -> QCoro::Task<QList<QHostAddress>> {
                co_return QList<QHostAddress>{QHostAddress(QStringLiteral("203.0.113.10"))};
            };
        }
        auto runtime = std::make_unique<WindowsSingBoxRuntime>(WindowsSingBoxRuntime::Services{
            tools, platform.random, scheduler, std::move(lookup), nullptr, nullptr, &windows.trustedFiles,
            [this](const QString &line) { diagnostics.append(line); }});
        QObject::connect(&runtime->statusChanges(), &VpnStatusStream::statusChanged,
                         [this](VpnConnectionStatus status) { statuses.append(status); });
        return runtime;
    }

    // Moves virtual time in steps until `running` ends or `limit` passed.
    template<typename T>
    void driveUntilDone(const Running<T> &running, Milliseconds limit = Milliseconds(200000))
    {
        const Milliseconds end = scheduler.monotonicNow() + limit;
        scheduler.runDue();
        while (!running.done() && scheduler.monotonicNow() < end) {
            scheduler.advance(Milliseconds(50));
        }
    }

    // This user's folder under ProgramData, where the runtime hands the engine its files.
    QString runtimeFolder() const { return windowsRuntimeFolderPath(platform.environment, windows.trustedFiles); }
    // LOCALAPPDATA\Tovra\runtime, where earlier versions kept them.
    QString legacyRuntimeFolder() const { return temp.filePath(QStringLiteral("local/Tovra/runtime")); }
    QStringList runtimeFiles(const QString &pattern) const
    {
        return QDir(runtimeFolder()).entryList({pattern}, QDir::Files, QDir::Name);
    }

    // The newest simulated engine process ("sing-box.exe run").
    FakeProcessHandle engineProcess() const
    {
        FakeProcessHandle found;
        for (const FakeProcessHandle &handle : runner.startedProcesses()) {
            if (handle.request().program.endsWith(QLatin1String("sing-box.exe"))
                && handle.request().arguments.value(0) == QLatin1String("run")) {
                found = handle;
            }
        }
        return found;
    }

    QList<FakeProcessCall> engineRuns() const
    {
        QList<FakeProcessCall> out;
        for (const FakeProcessCall &call : runner.callsForProgram(QStringLiteral("sing-box.exe"))) {
            if (call.started && call.request.arguments.value(0) == QLatin1String("run")) {
                out.append(call);
            }
        }
        return out;
    }

    TempDir temp;
    ManualScheduler scheduler;
    FakePlatform platform;
    FakeProcessRunner runner;
    WindowsTools tools{runner, platform.environment};
    SimulatedWindows windows;
    QList<VpnConnectionStatus> statuses;
    // The lines the runtimes made here wrote to their diagnostics sink.
    QStringList diagnostics;
};

} // namespace tovra::vpn_windows_test
