// The update service of the development backend, faulted or tampered with, met
// by the real updater behind the real updates screen: the screen shows the error
// (never "up to date" or a ready installer), nothing reaches the host's installer
// hand-off, no unverified file is left, and the next check, with the fault gone,
// gets the release.

#include "core/updates/app_updater.h"
#include "engine/async/detach.h"
#include "engine/async/run_sync.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "features/settings/presentation/app_updates_screen.h"
#include "tests/faults/fault_rig.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/screen_window.h"
#include "tests/support/temp_dir.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>

#include <gtest/gtest.h>

namespace tovra::faults {
namespace {

// Runs six backend faults in a row through one window and one updater, then a check with no fault
// armed. The fixture wires the updater to a local backend, a manual clock, a temp folder and a
// host channel that counts installer calls. Each round arms a fault, presses the screen's check
// button, waits for the updater to settle and compares its state, the labels, the folder and the
// count. Nothing is rebuilt between rounds, so each check after the first starts from the error
// the one before it left.
const char kManifest[] = "/app-updates/latest.json";
const char kInstallers[] = "/app-updates/releases/*";

class UpdateFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        // A fatal failure here skips the test body but not TearDown, which then resets a window
        // that is still null.
        ASSERT_TRUE(backend.start(error)) << error.toStdString();
        Scheduler::setInstance(&clock);
        hostChannel.setAsyncMethodCallHandler([this](MethodCall call) { return hostReply(std::move(call)); });
        AppUpdaterOptions options;
        options.origin = backend.origin(); // the build's signing key is the development backend's
        options.settings = &platform.settings;
        options.updateFolder = [this] { return folder(); };
        // The updater's native calls go through this messenger to hostReply, which is how
        // installCalls sees a hand-off.
        options.native = std::make_unique<NativeAppUpdate>([this] { return &messenger; });
        // Agrees to close without ending anything, so an install that hands nothing over cannot be
        // put down to a refused close.
        options.closeApplication = [] { return yes(); };
        AppUpdater::setInstanceForTests(std::make_unique<AppUpdater>(std::move(options)));
        Navigator *navigator = showNavigatorWindow(window);
        detach(keepRoute(navigator->push(new AppUpdatesScreen([] { return yes(); }))), QStringLiteral("updates"));
        // label() gives null until the screen has built its widgets, and the test dereferences it
        // unchecked, so SetUp waits here.
        ASSERT_TRUE(pumpUntil([this] { return label("appUpdatesStatus") != nullptr; }));
    }
    void TearDown() override
    {
        // The screen goes first, while the updater, backend and clock it works with still exist;
        // the turns pumped last let leftover work finish.
        window.reset();
        backend.stop();
        pumpFor(20, &clock);
    }

    static QCoro::Task<bool> yes() { co_return true; }
    QCoro::Task<EncodableValue> hostReply(MethodCall call)
    {
        if (call.method == QLatin1String("version")) {
            // The running version has to be older than the backend's release, or a check would end
            // with no download to fault.
            co_return EncodableValue(makeEncodableMap({{"version", "1.0.5"}, {"build", 10}}));
        }
        if (call.method == QLatin1String("installWindows")) {
            ++installCalls;
            co_return EncodableValue();
        }
        throw MethodNotImplementedError();
    }

    QString folder() const { return dir.filePath(QStringLiteral("tovra_updates")); }
    QLabel *label(const char *name) const { return window->findChild<QLabel *>(QString::fromLatin1(name)); }
    void press(const char *name) const
    {
        auto *button = window->findChild<QAbstractButton *>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        // click() does nothing on a disabled button, so without this test the mistake would only
        // show later as a wait that runs out.
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << name;
        button->click();
    }
    // Presses the check button and waits until that check (and its download) ends.
    void checkNow()
    {
        // The updater is already settled when the button is pressed, for example in error from the
        // last case, so settled() alone would end the wait at once. The flag latches once the
        // checking phase is seen, however briefly it lasts.
        bool started = false;
        QObject context;
        AppUpdater::instance().addListener(&context, [&started] {
            started = started || AppUpdater::instance().phase() == AppUpdatePhase::checking;
        });
        press("appUpdatesCheck");
        ASSERT_TRUE(pumpUntil([&] { return started && settled(); }));
    }
    bool settled() const
    {
        const AppUpdatePhase phase = AppUpdater::instance().phase();
        return phase != AppUpdatePhase::checking && phase != AppUpdatePhase::downloading;
    }
    bool pumpUntil(const std::function<bool()> &done) { return faults::pumpUntil(done, &clock); }
    // A folder that was never created gives an empty list too, so it counts as nothing left.
    QStringList filesLeft() const { return QDir(folder()).entryList(QDir::Files); }

    TempDir dir;
    FakePlatform platform{dir.path()};
    ManualScheduler &clock = lastingClock();
    FaultyDevBackend backend;
    BinaryMessenger messenger;
    MethodChannel hostChannel{QString::fromLatin1(kAppUpdateChannel), &messenger};
    int installCalls = 0;
    // Members are destroyed in reverse order, so the guard goes before the messenger, backend and
    // platform that the process-wide updater points to.
    ProcessWideStateGuard guard;
    std::unique_ptr<QWidget> window;
};

TEST_F(UpdateFaultsTest, AFaultyOrTamperedUpdateIsRefusedShownAndNeverHandedOver)
{
    struct Case {
        const char *name;
        BackendFault fault;
        const char *code;
    };
    // The code depends on the step that failed as well as the fault: no answer is UPDATE_NETWORK
    // for the manifest but UPDATE_DOWNLOAD for the installer, while a flipped bit is
    // INVALID_UPDATE in both.
    const Case cases[] = {
        {"manifest: one bit flipped", {"GET", kManifest, "tamper"}, "INVALID_UPDATE"},
        {"installer: one bit flipped", {"GET", kInstallers, "tamper"}, "INVALID_UPDATE"},
        {"manifest: server error", {"GET", kManifest, "status", 503}, "UPDATE_CHECK"},
        {"manifest: garbage body", {"GET", kManifest, "garbage"}, "INVALID_UPDATE"},
        {"manifest: no answer", {"GET", kManifest, "hang"}, "UPDATE_NETWORK"},
        {"installer: no answer", {"GET", kInstallers, "hang"}, "UPDATE_DOWNLOAD"},
    };
    const QString upToDate = QStringLiteral("Tovra is up to date.");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backend.arm(c.fault);
        checkNow();
        const AppUpdater &updater = AppUpdater::instance();
        EXPECT_EQ(updater.phase(), AppUpdatePhase::error);
        EXPECT_EQ(updater.errorCode().value_or(QString()).toStdString(), c.code);
        EXPECT_EQ(updater.downloadedFile(), std::nullopt);
        EXPECT_FALSE(label("appUpdatesError")->text().isEmpty());
        EXPECT_TRUE(label("appUpdatesError")->isVisible());
        EXPECT_NE(label("appUpdatesStatus")->text(), upToDate);
        auto *install = window->findChild<QAbstractButton *>(QStringLiteral("appUpdatesInstall"));
        // A missing, hidden or disabled button all pass; only one the user could press fails.
        EXPECT_FALSE(install && install->isVisible() && install->isEnabled()) << "nothing to install";
        EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(QLatin1Char(' ')).toStdString();

        // Asked to install all the same, it hands nothing over.
        runSync(AppUpdater::instance().install([] { return yes(); }));
        // The count is never reset, so zero here also covers the earlier cases.
        EXPECT_EQ(installCalls, 0);
    }

    // The faults spent, the next check verifies and keeps the release.
    checkNow();
    EXPECT_EQ(AppUpdater::instance().phase(), AppUpdatePhase::ready);
    EXPECT_EQ(AppUpdater::instance().errorCode(), std::nullopt);
    EXPECT_TRUE(label("appUpdatesError")->isHidden() || label("appUpdatesError")->text().isEmpty());
    // Comparing the whole list also rules out a partial download left beside the installer.
    EXPECT_EQ(filesLeft(), QStringList{QStringLiteral("Tovra-Setup-11.exe")});
    // Reaching ready must not start the installer by itself; that takes a separate install call.
    EXPECT_EQ(installCalls, 0);
}

} // namespace
} // namespace tovra::faults
