// tovra_dev_client: the development client that `scripts/run` starts on Linux. It
// is the normal client (the same host, the application linked in) with one change:
// every VPN service stands on the Windows tunnel runtime over a simulated Windows,
// with the stand-in engine (<this folder>/standins/sing-box/sing-box.exe) as a real
// child, so that connecting works here. Not part of the product.
//
// The simulated network card can be unplugged and plugged in again by hand:
//   kill -USR1 <pid>    toggles the network (down, up, down, ...)
// The simulation's folder (LOCALAPPDATA, and ProgramData with the engine's run folder
// and logs) is TOVRA_DEV_WINDOWS_DIR, by default "tovra-dev-windows" in the temporary
// folder.
// SIGTERM and SIGINT leave as the tray's Exit does: the VPN is disconnected first
// (see tests/support/graceful_stop.h); a second one ends the client at once.

#include "app/app_startup.h"
#include "runner/host_process.h"
#include "shared/window/windows_desktop_lifecycle.h"
#include "tests/support/graceful_stop.h"
#include "tests/support/simulated_windows_vpn.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

int toggleFds[2] = {-1, -1};
int stopExitCode = 0;

void onToggleSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(toggleFds[1], &byte, 1);
}

int devApplicationMain(tovra::Engine *engine, int, const char *const *)
{
    const QString folder = qEnvironmentVariable("TOVRA_DEV_WINDOWS_DIR",
                                                QDir::temp().filePath(QStringLiteral("tovra-dev-windows")));
    const QString standins = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("standins"));
    // Lives as long as the process: the controllers made later use it.
    static auto *vpn = new tovra::SimulatedWindowsVpn(folder, standins);
    // The VPN diagnostics log goes to the runtime folder under ProgramData, as on Windows.
    if (!qEnvironmentVariableIsSet("LOCALAPPDATA")) {
        qputenv("LOCALAPPDATA", vpn->localAppData().toLocal8Bit());
    }
    if (!qEnvironmentVariableIsSet("ProgramData")) {
        qputenv("ProgramData", vpn->programData().toLocal8Bit());
    }
    vpn->install();
    std::fprintf(stderr, "tovra-dev: simulated Windows in %s; kill -USR1 %lld toggles the network\n",
                 qPrintable(folder), static_cast<long long>(::getpid()));
    if (toggleFds[0] >= 0) {
        auto *notifier = new QSocketNotifier(toggleFds[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, [] {
            char byte = 0;
            [[maybe_unused]] const ssize_t read = ::read(toggleFds[0], &byte, 1);
            vpn->setNetworkUp(!vpn->networkUp());
            std::fprintf(stderr, "tovra-dev: network %s\n", vpn->networkUp() ? "up" : "down");
        });
    }
    static auto *stop = new tovra::GracefulStop(tovra::WindowsDesktopLifecycle::instance(), [](int code) {
        stopExitCode = code;
        QCoreApplication::exit(code);
    });
    stop->installSignalHandlers();
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
        stopExitCode = stop->exitCode();
    });
    return tovra::runApplicationEntryPoint(engine);
}

} // namespace

int main(int argc, char **argv)
{
    if (::pipe(toggleFds) == 0) {
        struct sigaction action = {};
        action.sa_handler = &onToggleSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &action, nullptr);
    }
    const int code = tovra::runHostProcess(argc, argv, &devApplicationMain);
    // Ended by a signal, even gracefully, it says so as a killed process would.
    return stopExitCode ? stopExitCode : code;
}
