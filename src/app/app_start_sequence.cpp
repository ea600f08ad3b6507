// The start-up both entry points share. Named here is only what the first frame
// needs: the application's first module links this file without the screens.
#include "app/app_startup.h"

#include "app/app_window_setup.h"
#include "app/window_snapshot.h"
#include "core/storage/preferences_recovery.h"
#include "core/storage/unusable_settings_file.h"
#include "engine/async/detach.h"
#include "engine/engine.h"
#include "engine/engine_view.h"
#include "platform/platform_services.h"
#include "platform/window_control.h"
#include "shared/window/windows_desktop_lifecycle.h"

#include <QLoggingCategory>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace tovra {

Q_LOGGING_CATEGORY(lcStartup, "tovra.startup")

namespace {

QCoro::Task<void> firstPassThenSecond(WindowControl *window, ScreenInfo *screens)
{
    co_await applyFirstWindowPass(*window, *screens);
    // Runs alongside the root's first build; its failure is only logged.
    detach(applySecondWindowPass(*window, *screens), QStringLiteral("second pass of window options"));
}

} // namespace

QCoro::Task<void> runStartSequence(AppStartupServices services)
{
    if (!services.mountRoot) {
        throw std::invalid_argument("the start-up has no root to mount");
    }
    WindowControl *window = services.window ? services.window : &windowControl();
    ScreenInfo *screens = services.screens ? services.screens : &screenInfo();
    WindowsDesktopLifecycle *lifecycle = services.lifecycle ? services.lifecycle : &WindowsDesktopLifecycle::instance();
    const std::function<void()> repair = services.repairSettings ? services.repairSettings : [] {
        recoverWindowsPreferences();
    };
    const std::function<void()> mount = services.mountRoot;

    // A file that cannot be repaired cannot be used either: the report says so once.
    try {
        repair();
    } catch (const std::exception &error) {
        UnusableSettingsFile::instance().report(QStringLiteral("settings file repair failed: ")
                                                + QString::fromUtf8(error.what()));
    } catch (...) {
        UnusableSettingsFile::instance().report(QStringLiteral("settings file repair failed"));
    }

    co_await window->ensureInitialized();
    co_await lifecycle->initialize();
    co_await window->waitUntilReadyToShow([window, screens] { return firstPassThenSecond(window, screens); });
    mount();
}

void mountRootView(Engine &engine, const std::function<QWidget *()> &makeRoot)
{
    EngineView *view = engine.view();
    if (!view) {
        return;
    }
    const std::optional<QString> report = environment().variable(QStringLiteral("TOVRA_REPORT_FIRST_FRAME"));
    if (report && *report == QLatin1String("1")) {
        // The first frame on screen, not the one drawn while the host still hides the
        // window; asked for before the root is built, so that what the root leaves for
        // after that frame is not counted in it.
        view->addNextShownFrameCallback([] {
#ifdef CALLGRIND_DUMP_STATS_AT
            // Under callgrind, the instructions up to here are written out on their own
            // (a no-op otherwise), so the harness's count stops at the frame too.
            CALLGRIND_DUMP_STATS_AT("first frame");
#endif
            std::fputs("tovra: first frame\n", stdout);
            std::fflush(stdout);
        });
    }
    view->setRootWidget(makeRoot());
    const std::optional<QString> snapshot = environment().variable(QStringLiteral("TOVRA_WINDOW_SNAPSHOT"));
    if (snapshot && !snapshot->isEmpty()) {
        installWindowSnapshotHook(view, *snapshot);
    }
}

} // namespace tovra
