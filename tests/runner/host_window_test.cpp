/*
 * Tests the host window from its build to its end, with a fake entry point in place of the
 * application library. The fixture installs a manual scheduler, builds the window hidden, and lets
 * the first frame show it and bring the tray icon. From there the tests act as the user or the
 * desktop, through tray actions, icon signals and tray announcements, and watch visibility,
 * lifecycle messages and quit requests. Part of the host's work is queued, so most checks follow
 * `drainEvents()` or a signal wait. The X11 filter is tested apart, with hand-made events.
 */
#include "runner/host_window.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "engine/binary_messenger.h"
#include "engine/engine_view.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "platform/window_control.h"
#include "runner/app_update_channel.h"
#include "runner/tray_events.h"
#include "runner/ui_plugins.h"
#include "tests/support/event_pump.h"
#include "tests/support/temp_dir.h"

#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPixmapCache>
#include <QSignalSpy>

#include <gtest/gtest.h>

#ifdef TOVRA_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace tovra {
namespace {

// What the application's entry point saw.
struct EntryRecord {
    int calls = 0;
    QStringList arguments;
    QStringList pluginsAtEntry;
    // Starts as true so that the check for a hidden window fails if the entry point never ran.
    bool windowVisibleAtEntry = true;
};
// Global because the entry point is a plain function without a context of its own; the fixture
// clears it for every test.
EntryRecord g_entry;

// Records the state at the moment of the call, since the window is shown later and a test looking
// afterwards could not tell. It also gives the view some content to draw.
int fakeApplicationMain(Engine *engine, int argc, const char *const *argv)
{
    ++g_entry.calls;
    for (int i = 0; i < argc; ++i) {
        g_entry.arguments << QString::fromUtf8(argv[i]);
    }
    g_entry.pluginsAtEntry = engine->pluginRegistrar()->registeredPlugins();
    g_entry.windowVisibleAtEntry = engine->view()->window()->isVisible();
    engine->view()->setRootWidget(new QLabel(QStringLiteral("application")));
    return 0;
}

// Lets work that the host has queued run before a test looks at its effect, such as adding the
// tray icon after the first frame.
void drainEvents() { pumpEventTurns(3, /*flushDeletes=*/false); }

// Finds an entry by its visible text and gives null if there is none. The menu must exist already,
// so call it once the tray icon is there.
QAction *trayAction(HostWindow &window, const QString &text)
{
    for (QAction *action : window.trayMenu()->actions()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

// `scheduler` is declared before `window`, so it is still alive while the window is torn down. Its
// time stands still unless a test advances it.
class HostWindowTest : public ::testing::Test {
protected:
    HostWindowTest()
    {
        g_entry = EntryRecord{};
        Scheduler::setInstance(&scheduler);
        EngineProject project = EngineProject::fromDataFolder(dir.path());
        // The second argument is a non-ASCII letter as two UTF-8 bytes; it has to reach the entry
        // point's `argv` unchanged.
        project.entryPointArguments = QStringList{"--flag", QString::fromUtf8("\xC3\xBC")};
        window = std::make_unique<HostWindow>(project, &fakeApplicationMain);
        // Reads the flag at each question rather than once, so a test can make the tray appear
        // after the window was built.
        window->setTrayAvailabilityProbe([this] { return trayAvailable; });
    }
    // The order counts: the window goes first, then the events it left behind are run, and only
    // then is the scheduler taken away, so neither step finds it missing.
    ~HostWindowTest() override
    {
        window.reset();
        drainEvents();
        Scheduler::setInstance(nullptr);
    }

    bool build() { return window->build(QStringLiteral("Tovra"), QPoint(10, 20), QSize(390, 860)); }
    // Built and past the first frame, which shows the window and then adds the tray icon.
    bool buildAndShow()
    {
        if (!build()) {
            return false;
        }
        // Attaching the spy after `build()` loses nothing, because the frame is drawn only once
        // the event loop runs, which `wait()` does for up to five seconds.
        QSignalSpy frames(window->engine()->view(), &EngineView::frameRendered);
        const bool framed = frames.wait();
        drainEvents();
        // Signals a missing frame, a hidden window or a missing icon alike as false, so tests can
        // assert on it and then use `trayIcon()` without a null check.
        return framed && window->isVisible() && window->trayIcon();
    }

    // The application's end of the lifecycle channel, counting what the host sends.
    void listenOnLifecycle()
    {
        lifecycle = std::make_unique<MethodChannel>(QString::fromLatin1(kWindowLifecycleChannelName),
                                                    window->engine()->messenger());
        lifecycle->setMethodCallHandler([this](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            calls.push_back(call);
            result->error("BUSY", "the application answers something the host must ignore");
        });
    }

    TempDir dir;
    ManualScheduler scheduler;
    bool trayAvailable = true;
    std::unique_ptr<HostWindow> window;
    std::unique_ptr<MethodChannel> lifecycle;
    std::vector<MethodCall> calls;
};

TEST_F(HostWindowTest, CreatedHiddenWithEverythingInPlaceThenShownAfterTheFirstFrame)
{
    ASSERT_TRUE(build());
    EXPECT_EQ(window->windowTitle(), "Tovra");
    EXPECT_EQ(window->size(), QSize(390, 860));
    EXPECT_FALSE(window->isVisible());

    // The entry point runs during `build()`, exactly once, and the plugins are registered by then.
    ASSERT_EQ(g_entry.calls, 1);
    EXPECT_EQ(g_entry.arguments, (QStringList{"--flag", QString::fromUtf8("\xC3\xBC")}));
    EXPECT_EQ(g_entry.pluginsAtEntry, uiPluginNames());
    // The line above compares two lists from the host's own code; this one pins the names, so a
    // plugin added or dropped by mistake is noticed.
    EXPECT_EQ(uiPluginNames(), (QStringList{"protected_storage", "screen_info", "url_launcher", "window_control"}));
    EXPECT_FALSE(g_entry.windowVisibleAtEntry);
    EXPECT_EQ(window->engine()->view()->parentWidget(), window.get());
    EXPECT_TRUE(window->engine()->messenger()->hasMessageHandler(kAppUpdateChannelName));
    EXPECT_EQ(window->trayIcon(), nullptr) << "the first frame does not wait for the tray icon";

    QSignalSpy frames(window->engine()->view(), &EngineView::frameRendered);
    ASSERT_TRUE(frames.wait());
    EXPECT_TRUE(window->isVisible());
    // The icon is added in a later turn than the frame, so it may not be there yet when the window
    // is already visible.
    drainEvents();
    ASSERT_NE(window->trayIcon(), nullptr);
    EXPECT_TRUE(window->trayIconAdded());
    EXPECT_EQ(window->trayIcon()->toolTip(), "Tovra");
    const QList<QAction *> items = window->trayMenu()->actions();
    // Stops the test here on a shorter menu, before the entries are used by index.
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), "Open Tovra");
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text(), "Exit");
}

TEST_F(HostWindowTest, UpdateChannelAnswersTheApplication)
{
    // Building is enough: the channel answers while the window is still hidden and without a
    // frame.
    ASSERT_TRUE(build());
    MethodChannel app(QString::fromLatin1(kAppUpdateChannelName), window->engine()->messenger());
    const EncodableValue reply = runSync(app.invoke("version", EncodableValue("anything")));
    EXPECT_EQ(reply, AppUpdateHandler::versionReply());
}

TEST_F(HostWindowTest, TrayExitSendsExactlyOneExitRequestedAndIgnoresTheReply)
{
    ASSERT_TRUE(buildAndShow());
    // Connected after the window was shown, so `calls` holds only what the tray action causes.
    listenOnLifecycle();
    QAction *exit = trayAction(*window, "Exit");
    ASSERT_NE(exit, nullptr);
    exit->trigger();
    drainEvents();
    // An assertion, since `calls[0]` is read next. The count also shows that the error reply did
    // not make the host ask again.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "exitRequested");
    EXPECT_TRUE(calls[0].arguments.isNull());
    // The host decides nothing itself: the window and the icon stay.
    EXPECT_TRUE(window->isCreated());
    EXPECT_TRUE(window->trayIconAdded());
}

TEST_F(HostWindowTest, OpenAndClicksRestoreWithoutTellingTheApplication)
{
    ASSERT_TRUE(buildAndShow());
    listenOnLifecycle();
    // The cases act on the icon's own signal, so no real tray or mouse is needed. Only the left
    // click, the double click and the menu entry restore the window.
    const struct {
        const char *what;
        std::function<void()> act;
        bool restores;
    } cases[] = {
        {"Open Tovra", [&] { trayAction(*window, "Open Tovra")->trigger(); }, true},
        {"left click", [&] { emit window->trayIcon()->activated(QSystemTrayIcon::Trigger); }, true},
        {"double click", [&] { emit window->trayIcon()->activated(QSystemTrayIcon::DoubleClick); }, true},
        {"right click (the menu opens instead)", [&] { emit window->trayIcon()->activated(QSystemTrayIcon::Context); }, false},
        {"middle click", [&] { emit window->trayIcon()->activated(QSystemTrayIcon::MiddleClick); }, false},
    };
    for (const auto &c : cases) {
        // Each case starts hidden, otherwise a window left visible by the previous case would pass
        // as restored.
        window->hide();
        c.act();
        drainEvents();
        EXPECT_EQ(window->isVisible(), c.restores) << c.what;
    }
    // Checked once after all five cases: none of them may have sent a lifecycle message.
    EXPECT_TRUE(calls.empty());
}

// Hidden to the tray, the window lets go of its cached drawings a while later; a
// window shown again before then keeps them.
TEST_F(HostWindowTest, AWhileAfterHidingTheCachedDrawingsAreGivenBack)
{
    ASSERT_TRUE(buildAndShow());
    const QString key = QStringLiteral("host-window-test-drawing");
    QPixmap drawing(64, 64);
    drawing.fill(Qt::red);
    // Asks the shared pixmap cache each time; the local `drawing` says nothing about whether the
    // cache still holds its entry.
    const auto cached = [&] {
        QPixmap found;
        return QPixmapCache::find(key, &found);
    };

    QPixmapCache::insert(key, drawing);
    // Hiding starts the delay and restoring at once must call it off. The loop then runs half a
    // second past the delay, so a release that was not called off would have happened by the
    // check.
    window->hide();
    window->restoreFromTray();
    QDeadlineTimer later(HostWindow::kReleaseHeapAfterHide + 500);
    // This waits in real time with the event loop running, because the test does not advance the
    // manual scheduler here.
    while (!later.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_TRUE(cached()) << "shown again before the delay ran out";

    // Hidden again and left so. The loop ends as soon as the entry is gone, so the long bound
    // costs time only when the release fails.
    window->hide();
    QDeadlineTimer bound(HostWindow::kReleaseHeapAfterHide + 30000); // only against a hang
    while (cached() && !bound.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_FALSE(cached());
}

TEST_F(HostWindowTest, TrayIconIsAddedAgainWhenTheDesktopAnnouncesANewTray)
{
    auto events = std::make_unique<TrayEvents>();
    // Ownership moves to the window below; the plain pointer stays usable as long as the window
    // object exists, which includes the time after `close()`.
    TrayEvents *desktop = events.get();
    window->setTrayEvents(std::move(events));
    // Set before `build()`, so the window meets a desktop without a tray from its very start.
    trayAvailable = false;
    ASSERT_TRUE(build());
    EXPECT_FALSE(window->trayIconAdded());
    // Nobody looks for the tray meanwhile: a hidden client is not woken for it.
    EXPECT_EQ(scheduler.pendingTimers(), 0);
    // An hour passes at once on the manual scheduler; a retry by timer would show up here, or
    // already in the count of pending timers.
    scheduler.advance(std::chrono::hours(1));
    EXPECT_FALSE(window->trayIconAdded());

    trayAvailable = true;
    emit desktop->trayCreated();
    // Checked without draining events: the icon is added while the announcement is being
    // delivered.
    EXPECT_TRUE(window->trayIconAdded());
    EXPECT_TRUE(window->trayIcon()->isVisible());

    // A second announcement (the shell restarted again) adds it again.
    window->trayIcon()->hide();
    emit desktop->trayCreated();
    EXPECT_TRUE(window->trayIcon()->isVisible());

    // After the end of the window an announcement adds nothing.
    window->close();
    // Nothing prevents the close in this test, so it ends the window at once. The object itself
    // lives on and still receives the announcement below, which it has to ignore.
    ASSERT_FALSE(window->isCreated());
    emit desktop->trayCreated();
    EXPECT_FALSE(window->trayIconAdded());
    EXPECT_FALSE(window->trayIcon()->isVisible());
}

#ifdef TOVRA_HAVE_XCB
TEST(X11TrayAnnouncements, OnlyAManagerMessageForATraySelectionAnnouncesATray)
{
    // Arbitrary numbers serve as X atoms, since the filter only compares them with those given to
    // its constructor; no X server is needed.
    constexpr quint32 manager = 301;
    constexpr quint32 screen0 = 302;
    constexpr quint32 screen1 = 303;
    constexpr quint32 clipboardManager = 304;
    X11TrayAnnouncements announcements(manager, {screen0, screen1});
    QSignalSpy created(&announcements, &TrayEvents::trayCreated);

    // Builds the smallest event the filter has to judge. The rest of the data stays zero, so the
    // selection in the second word is what decides between the cases that differ only there.
    auto clientMessage = [](uint8_t responseType, uint8_t format, quint32 type, quint32 selection) {
        xcb_client_message_event_t event{};
        event.response_type = responseType;
        event.format = format;
        event.type = type;
        event.data.data32[0] = 12345; // the time the selection was taken
        event.data.data32[1] = selection;
        return event;
    };
    // Each rejected case differs from an accepted one in a single point: selection, message type,
    // data format, kind of event or platform name. The SendEvent case has the top bit set in the
    // response type, 33 becoming 161, and must be recognised all the same.
    const struct {
        const char *what;
        QByteArray eventType;
        xcb_client_message_event_t event;
        bool announces;
    } cases[] = {
        {"the tray of screen 0", "xcb_generic_event_t", clientMessage(XCB_CLIENT_MESSAGE, 32, manager, screen0), true},
        {"the tray of screen 1", "xcb_generic_event_t", clientMessage(XCB_CLIENT_MESSAGE, 32, manager, screen1), true},
        {"sent by another client (SendEvent bit)", "xcb_generic_event_t",
         clientMessage(XCB_CLIENT_MESSAGE | 0x80, 32, manager, screen0), true},
        {"another selection's manager", "xcb_generic_event_t",
         clientMessage(XCB_CLIENT_MESSAGE, 32, manager, clipboardManager), false},
        {"another client message", "xcb_generic_event_t", clientMessage(XCB_CLIENT_MESSAGE, 32, 999, screen0), false},
        {"not 32-bit data", "xcb_generic_event_t", clientMessage(XCB_CLIENT_MESSAGE, 8, manager, screen0), false},
        {"another kind of event", "xcb_generic_event_t", clientMessage(XCB_PROPERTY_NOTIFY, 32, manager, screen0), false},
        {"another platform's event", "windows_generic_MSG", clientMessage(XCB_CLIENT_MESSAGE, 32, manager, screen0),
         false},
    };
    for (const auto &c : cases) {
        // The spy outlives the loop, so the count has to begin at zero for each case.
        created.clear();
        xcb_client_message_event_t event = c.event;
        // False means that the event is passed on. The filter only watches, also when it announces
        // a tray.
        EXPECT_FALSE(announcements.nativeEventFilter(c.eventType, &event, nullptr)) << c.what << ": Qt sees it too";
        EXPECT_EQ(created.count(), c.announces ? 1 : 0) << c.what;
    }
}
#endif

TEST_F(HostWindowTest, TheEndOfTheWindowRemovesTheIconReleasesTheEngineAndQuitsOnce)
{
    ASSERT_TRUE(buildAndShow());
    window->setQuitWhenDestroyed(true);
    QSignalSpy quits(window.get(), &HostWindow::quitRequested);
    // The cast gives null when the plugin is absent or of another type, and the assertion below
    // stops the test before it is used.
    auto *control = qobject_cast<WindowControl *>(window->engine()->pluginRegistrar()->plugin("window_control"));
    ASSERT_NE(control, nullptr);
    // Turns null by itself once the engine is deleted, which is how its release can be seen
    // without touching freed memory.
    QPointer<Engine> engine = window->engine();
    BinaryMessenger *messenger = engine->messenger();

    // A prevented close only asks the application.
    runSync(control->setPreventClose(true));
    // With the close prevented, one request goes to the application, and the window, as well as
    // the quit count, must stay as they are.
    QSignalSpy closeRequests(control, &WindowControl::closeRequested);
    window->close();
    EXPECT_EQ(closeRequests.count(), 1);
    EXPECT_TRUE(window->isCreated());
    EXPECT_EQ(quits.count(), 0);

    // The application's controlled exit destroys the window.
    runSync(control->destroy());
    EXPECT_FALSE(window->isCreated());
    EXPECT_FALSE(window->trayIconAdded());
    EXPECT_FALSE(window->trayIcon()->isVisible());
    EXPECT_EQ(window->engine(), nullptr);
    // The plain messenger pointer must be used before `drainEvents()`, after which the engine it
    // came from is gone.
    EXPECT_FALSE(messenger->hasMessageHandler(kAppUpdateChannelName));
    ASSERT_EQ(quits.count(), 1);
    // The signal's argument is the exit code; an orderly end carries 0.
    EXPECT_EQ(quits[0][0].toInt(), 0);
    drainEvents();
    EXPECT_TRUE(engine.isNull());

    // Exit after the end does nothing, and restoring shows nothing.
    trayAction(*window, "Exit")->trigger();
    window->restoreFromTray();
    drainEvents();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(quits.count(), 1);
}

TEST_F(HostWindowTest, WithoutTheQuitFlagTheEndAsksNothing)
{
    // The flag is left at its default here; apart from that the window ends as usual, and only the
    // quit request is absent.
    ASSERT_TRUE(build());
    QSignalSpy quits(window.get(), &HostWindow::quitRequested);
    window->close();
    EXPECT_FALSE(window->isCreated());
    EXPECT_EQ(quits.count(), 0);
}

TEST(HostWindow, FailsWhenTheApplicationLibraryIsMissing)
{
    TempDir dir;
    // No entry point is passed, so the window depends on an application library from the data
    // folder, which has none. `build()` has to report this as false and leave a window that can
    // still be questioned: not created, not visible and without an icon.
    HostWindow window(EngineProject::fromDataFolder(dir.path()));
    EXPECT_FALSE(window.build(QStringLiteral("Tovra"), QPoint(0, 0), QSize(390, 860)));
    EXPECT_FALSE(window.isCreated());
    EXPECT_FALSE(window.trayIconAdded());
    EXPECT_FALSE(window.isVisible());
}

} // namespace
} // namespace tovra
