#include "runner/host_process.h"

#include "runner/host_window.h"
#include "runner/os/instance_guard.h"
#include "runner/os/process_support.h"
#include "runner/os/window_origin.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLoggingCategory>
#include <QScreen>
#include <QSocketNotifier>

#include <memory>
#include <optional>
#include <thread>

namespace tovra {

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace {

os::WorkArea primaryWorkArea()
{
    os::WorkArea area;
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        area = {available.x(), available.y(), available.x() + available.width(), available.y() + available.height()};
    }
    return area;
}

} // namespace

int runHostProcess(int argc, char **argv, ApplicationEntryPoint entry)
{
    // First of all, and nothing else on the way out for a second instance.
    os::InstanceGuard guard;
    if (const int code = os::claimSingleInstance(guard); code >= 0) {
        return code;
    }

    os::attachDebugConsole({});
    os::initializeCom();
    os::avoidSessionBusAutolaunch();

    // Read before Qt takes its own options out of argv.
    QStringList arguments;
    for (const std::string &word : os::readCommandLineWords(argc, argv)) {
        arguments << QString::fromStdString(word);
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tovra"));
    // The font database (fontconfig's configuration and caches on Linux) is read
    // while the window and the application library are being set up, instead of at
    // the first text of the first screen. Its functions may be called from any thread.
    std::thread fonts([] { (void)QFontDatabase::families(); });
    struct Join {
        std::thread &thread;
        ~Join() { thread.join(); }
    } joinFonts{fonts};
    // The window hides to the tray; only its controlled end quits.
    QApplication::setQuitOnLastWindowClosed(false);

    EngineProject project = EngineProject::fromDataFolder(QCoreApplication::applicationDirPath());
    project.entryPointArguments = arguments;

    const os::WindowOrigin origin = os::centredWindowOrigin(primaryWorkArea());
    std::optional<HostWindow> host(std::in_place, project, entry);
    HostWindow &window = *host;
    if (!window.build(QStringLiteral("Tovra"), QPoint(origin.x, origin.y),
                      QSize(os::kHostWindowWidth, os::kHostWindowHeight))) {
        return 1;
    }
    window.setQuitWhenDestroyed(true);
    QObject::connect(&window, &HostWindow::quitRequested, &application,
                     [](int) { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    qCDebug(lcHost) << "window created";

    // Where a second start announces itself on a socket (not on Windows).
    std::unique_ptr<QSocketNotifier> activation;
    if (guard.activationDescriptor() >= 0) {
        activation = std::make_unique<QSocketNotifier>(guard.activationDescriptor(), QSocketNotifier::Read);
        QObject::connect(activation.get(), &QSocketNotifier::activated, &window, [&guard, &window] {
            if (guard.takeActivationRequests()) {
                qCDebug(lcHost) << "a second start asked for the window";
                window.restoreFromTray();
            }
        });
    }

    // The result is 0 whatever code ended the loop.
    application.exec();
    os::releaseCom();
    activation.reset();
    host.reset();
    // The application's end then waits for the shared thread pool (an engine log
    // being redacted): a start meanwhile is the next first instance, not turned away.
    guard.release();
    return 0;
}

} // namespace tovra
