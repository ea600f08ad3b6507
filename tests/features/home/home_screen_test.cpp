/*
 * Drives the Home tab in a navigator window against a scripted backend and VPN service, and
 * compares the texts, glyphs, dialogs and routes a user would meet. Each test opens the screen
 * through openHome(), clicks its buttons, then pumps the event loop until the controller or the
 * navigator reaches the expected state, since the work behind a click may finish later. The steps
 * of a test share one fixture, so their order counts: rights are set before the load or refresh
 * that reads them, and a connect script or hold before the press that uses it. Two tests also go
 * through both themes, measure the texts and save pictures.
 */
#include "tests/features/home/home_fixture.h"
#include "tests/support/running_operation.h"
#include "tests/support/text_fit.h"

#include "app/theme/app_theme.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "shared/widgets/fitted_text.h"
#include "shared/widgets/app_glyph.h"
#include "features/home/presentation/home_screen.h"
#include "features/servers/data/servers_picker_state.h"
#include "features/servers/presentation/servers_screen.h"
#include "features/settings/data/settings_vpn_actions.h"
#include "features/settings/presentation/filtering_screen.h"
#include "features/support/presentation/support_screen.h"
#include "shared/widgets/connecting_hourglass.h"
#include "tests/support/screen_window.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace tovra {
namespace {

const QString kCatalogPath = QStringLiteral("/api/servers?include_cascades=1");

// The window is owned here; navigator and screen are plain pointers that this class never deletes,
// to be used only while the window lives. A test may prepare settings, rights and backend answers
// before openHome(), so that the first load already sees them.
class HomeScreenTest : public HomeTestBase {
protected:
    void SetUp() override
    {
        HomeTestBase::SetUp();
        // Applied before the window is built. The tests that loop over the themes finish on the
        // light one, so each test sets its own start.
        applyAppTheme(AppTheme::darkTheme());
        navigator = showNavigatorWindow(window);
        // The order of the two entries matters: the automatic choice lands on the first one, so
        // tests that connect without a pick expect Germany, node_de_1.
        backend.onJson("GET", kCatalogPath, 200,
                       Json{{"servers", Json::array({Json{{"id", "node_de_1"}, {"country", "de"}, {"status", "ONLINE"}},
                                                     Json{{"id", "node_nl_1"}, {"country", "nl"}, {"status", "ONLINE"}}})}});
    }
    // The window goes first, while the base fixture behind the screen is still up. The short pump
    // lets work queued by the destruction run before the base is taken down.
    void TearDown() override
    {
        window.reset();
        pumpFor(5);
        HomeTestBase::TearDown();
    }

    // Makes a controller only if the test has not made one, pushes the screen and returns once its
    // first load is over, so callers can compare texts right away. The wait is an EXPECT because a
    // function that returns a value cannot use ASSERT.
    HomeScreen *openHome()
    {
        if (!controller) {
            makeController();
        }
        // The callback stands in for opening the plans: it only counts, and the access test
        // expects exactly one call.
        screen = new HomeScreen(controller, [this] { ++plansOpened; });
        detach(keepRoute(navigator->push(screen)), QStringLiteral("home route"));
        EXPECT_TRUE(pumpUntil([&] { return !screen->state().isLoading(); }));
        return screen;
    }

    // Searches the whole tree below root. The result is null for a null root, for an unknown name,
    // and also when the named widget is not a T, so a check for null covers all three.
    template<typename T = QWidget>
    T *find(QWidget *root, const char *name)
    {
        return root ? root->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    }
    // A label that is not there gives "<missing>", so the comparison fails with a readable value
    // instead of reading through a null pointer.
    QString text(const char *name)
    {
        auto *label = find<QLabel>(screen, name);
        return label ? label->text() : QStringLiteral("<missing>");
    }
    QPushButton *button(const char *name) { return find<QPushButton>(screen, name); }
    // Clicks a named button as a user would. A disabled button would swallow the click without a
    // trace, so that is checked first. A failed ASSERT leaves only this function; the calling test
    // goes on to its next line.
    void press(QWidget *root, const char *name)
    {
        auto *target = find<QAbstractButton>(root, name);
        ASSERT_NE(target, nullptr) << name;
        ASSERT_TRUE(target->isEnabled()) << name;
        QTest::mouseClick(target, Qt::LeftButton);
        // Lets the handlers queued by the click run, so that many callers can check the result
        // directly.
        pumpFor(3);
    }
    QWidget *dialog() { return openDialog(window.get()); }
    // Hands the fixture's own pumpUntil to the shared helper, which does the waiting through it.
    // Callers check the result for null before they look inside the dialog.
    QWidget *waitForDialog(const char *name)
    {
        return waitForDialogNamed(window.get(), name,
                                  [this](const std::function<bool()> &done) { return pumpUntil(done); });
    }
    // Null while the top route is of another type, so waiting for a non-null result is also the
    // wait for the navigation to happen.
    template<typename T>
    T *top()
    {
        return qobject_cast<T *>(navigator->top());
    }

    // Every shown text of the tab is whole and inside the window.
    void expectTextsFit(QWidget *root = nullptr)
    {
        // Without an argument the whole screen is measured; a dialog is passed as its own root.
        root = root ? root : screen;
        // The namespace is needed: inside the class the plain name finds this member, which hides
        // the free function.
        tovra::expectTextsFit(window.get(), root); // widths and heights of every text
        const QRect windowRect = window->rect();
        for (QLabel *label : root->findChildren<QLabel *>()) {
            // Hidden and empty labels are skipped, since their geometry says nothing about what
            // the user sees.
            if (!label->isVisibleTo(window.get()) || label->text().isEmpty()) {
                continue;
            }
            SCOPED_TRACE(label->objectName().toStdString() + " " + label->text().toStdString());
            // A label's position is relative to its parent, so it is mapped to the window before
            // the edges are compared. QRect::right() is left + width - 1 on both sides: in a
            // window 400 wide the last column is 399, and a label 400 wide at x = 0 just passes.
            const QRect box(label->mapTo(window.get(), QPoint(0, 0)), label->size());
            EXPECT_GE(box.left(), windowRect.left());
            EXPECT_LE(box.right(), windowRect.right());
            if (auto *clamped = qobject_cast<FittedLabel *>(label)) {
                // Cut with an ellipsis on purpose; none of the texts needs it at this width.
                EXPECT_FALSE(clamped->isElided()) << clamped->width() << " " << clamped->contentsRect().width() << " hint "
                                                   << clamped->sizeHint().width() << " font " << clamped->font().pixelSize();
                // heightForWidth() gives the height the text needs at the width the label really
                // got; anything lower would cut off a line.
                EXPECT_GE(clamped->height(), clamped->heightForWidth(clamped->width()));
            } else if (label->wordWrap()) {
                // A wrapped label can fit in width and still lose its last line, so its height is
                // checked against its real width.
                EXPECT_GE(label->height(), label->heightForWidth(label->width()));
            }
        }
        for (QPushButton *target : root->findChildren<QPushButton *>()) {
            if (!target->isVisibleTo(window.get()) || target->text().isEmpty()) {
                continue;
            }
            SCOPED_TRACE(target->objectName().toStdString() + " " + target->text().toStdString());
            // The text of a button is measured as one line and must fit between the content
            // margins, not just inside the outer frame.
            EXPECT_LE(target->fontMetrics().horizontalAdvance(target->text()), target->contentsRect().width());
        }
    }
    // Pumps first so that pending layout and paint work is in the picture. mkpath() also succeeds
    // when the folder exists, and a later run replaces pictures of the same name.
    void save(const QString &name)
    {
        pumpFor(3);
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/home-screens");
        QDir().mkpath(folder);
        EXPECT_TRUE(window->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    std::unique_ptr<QWidget> window;
    Navigator *navigator = nullptr;
    HomeScreen *screen = nullptr;
    int plansOpened = 0;
};

// One screen object goes through idle, connected, a language switch and a cancelled connect. It is
// never reopened, so the Russian texts can only come from a redraw in place.
TEST_F(HomeScreenTest, DrawsTheStateAndRedrawsOnALanguageChange)
{
    openHome();
    EXPECT_EQ(text("home-status-title"), QStringLiteral("Not protected"));
    EXPECT_EQ(text("home-connection-toggle-label"), QStringLiteral("Connect"));
    EXPECT_EQ(text("home-server-name"), QStringLiteral("Auto-select"));
    EXPECT_EQ(text("home-access-title"), QStringLiteral("Premium"));
    EXPECT_EQ(button("home-access-button")->text(), QStringLiteral("Plans"));
    EXPECT_EQ(button("home-access-button")->width(), 118);
    EXPECT_EQ(find<AppGlyphView>(screen, "home-access-icon")->glyph(), AppGlyph::premiumBadge);

    press(screen, "home-connection-toggle-button");
    ASSERT_EQ(controller->status(), S::connected);
    EXPECT_EQ(text("home-status-title"), QStringLiteral("Protected"));
    EXPECT_EQ(text("home-connection-toggle-label"), QStringLiteral("Disconnect"));
    // The colour is read from a property of the button, so no pixels have to be compared.
    EXPECT_EQ(button("home-connection-toggle-button")->property("stateColor").toUInt(), homeColors::red);
    EXPECT_EQ(text("home-server-caption"), QStringLiteral("Connected through the selected server"));
    EXPECT_EQ(find<AppGlyphView>(screen, "home-status-icon")->glyph(), AppGlyph::shieldCheck);
    // Nothing was picked, so the label changes from "Auto-select" to the server the automatic
    // choice led to.
    EXPECT_EQ(text("home-server-name"), QStringLiteral("Germany")) << "the connected server is shown";

    setLanguage(LocalLanguage::russian);
    pumpFor(2);
    EXPECT_EQ(text("home-status-title"), QStringLiteral("Защищено"));
    EXPECT_EQ(text("home-connection-toggle-label"), QStringLiteral("Отключиться"));
    EXPECT_EQ(text("home-server-name"), QStringLiteral("Германия"));
    EXPECT_EQ(text("home-filtering-title"), QStringLiteral("Фильтрация"));
    EXPECT_EQ(button("home-filtering-open")->text(), QStringLiteral("Открыть"));

    // Outside texts never turn into markup.
    for (QLabel *label : screen->findChildren<QLabel *>()) {
        // A QLabel starts out as Qt::AutoText, which shows a string that looks like HTML as rich
        // text; each label therefore has to be set to plain text.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }

    // While connecting the button cancels and the hourglass runs.
    press(screen, "home-connection-toggle-button");
    ASSERT_TRUE(pumpUntil([&] { return controller->status() == S::disconnected; }));
    // Keeps the next connect pending. Without the hold the status could pass through connecting
    // before the checks below see it.
    service->holdConnects = true;
    press(screen, "home-connection-toggle-button");
    ASSERT_EQ(controller->status(), S::connecting);
    EXPECT_TRUE(button("home-connection-toggle-button")->isEnabled());
    // The server cannot be changed during an attempt, while the toggle stays enabled because it
    // now cancels.
    EXPECT_FALSE(button("home-server-select-button")->isEnabled());
    EXPECT_TRUE(find<ConnectingHourglass>(screen, "home-status-hourglass")->isVisible());
    EXPECT_FALSE(find<AppGlyphView>(screen, "home-status-icon")->isVisible());
    // Not press(), which pumps after the click and could let the disconnect finish before the next
    // check.
    QTest::mouseClick(button("home-connection-toggle-button"), Qt::LeftButton); // seen before the queue runs
    ASSERT_EQ(controller->status(), S::disconnecting);
    EXPECT_FALSE(button("home-connection-toggle-button")->isEnabled());
    EXPECT_EQ(find<AppGlyphView>(screen, "home-connection-toggle-icon")->glyph(), AppGlyph::progress);
    ASSERT_TRUE(pumpUntil([&] { return controller->status() == S::disconnected; }));
    EXPECT_TRUE(button("home-connection-toggle-button")->isEnabled());
}

// The same button leads to three different dialogs, depending on the rights: an offered trial, a
// used trial or an unreachable backend. The steps share one screen and one controller, so each
// starts from the disconnected state the one before it left.
TEST_F(HomeScreenTest, AccessDialogsOfTheConnectButton)
{
    (void)runSync(settings().setAutoConnect(true));
    setRights(Rights::trialOffered);
    // The 7 in this answer is the number that comes back below as "7 days left."
    backend.onJson("POST", "/api/subscriptions/trial", 200, subscriptionAnswer("PREMIUM", "TRIAL", true, 7));
    openHome();
    EXPECT_EQ(text("home-status-title"), QStringLiteral("Trial available"));
    EXPECT_EQ(text("home-connection-toggle-label"), QStringLiteral("Get access"));

    press(screen, "home-connection-toggle-button");
    QWidget *trial = waitForDialog("home-trial-dialog");
    ASSERT_NE(trial, nullptr);
    EXPECT_EQ(find<QLabel>(trial, "home-trial-dialog-title")->text(), QStringLiteral("Access is not activated"));
    EXPECT_EQ(find<QLabel>(trial, "home-trial-dialog-text")->text(),
              QStringLiteral("To connect, activate a 7-day trial or purchase a plan."));
    press(trial, "home-trial-activate");
    // No press asks for this connect: with the auto-connect setting turned on above, activating
    // the trial is enough.
    ASSERT_TRUE(pumpUntil([&] { return controller->status() == S::connected; })) << "the one automatic connect";
    EXPECT_EQ(currentSnackBarText(window.get()), QStringLiteral("7-day trial activated."));
    EXPECT_EQ(text("home-access-title"), QStringLiteral("Trial period"));
    EXPECT_EQ(text("home-access-subtitle"), QStringLiteral("7 days left."));

    // Without a trial left: the subscription dialog, whose action shows the plans.
    press(screen, "home-connection-toggle-button");
    // The tunnel has to be down first, because a press while connected disconnects and would not
    // ask about access.
    ASSERT_TRUE(pumpUntil([&] { return controller->status() == S::disconnected; }));
    setRights(Rights::trialUsed);
    // setRights() alone does not change what the screen shows; the refresh makes the app read the
    // new answer, and the pump lets the screen redraw.
    runSync(access().refresh());
    pumpFor(3);
    press(screen, "home-connection-toggle-button");
    QWidget *required = waitForDialog("home-subscription-dialog");
    ASSERT_NE(required, nullptr);
    EXPECT_EQ(find<QLabel>(required, "home-subscription-dialog-title")->text(), QStringLiteral("A subscription is required"));
    press(required, "home-subscription-open-plans");
    ASSERT_TRUE(pumpUntil([&] { return dialog() == nullptr; }));
    EXPECT_EQ(plansOpened, 1);
    // Showing the plans must not start a connect as well.
    EXPECT_EQ(controller->status(), S::disconnected);

    // The backend cannot be reached: the server-unreachable dialog, nothing connects.
    setRights(Rights::unreachable);
    runSync(access().refresh());
    pumpFor(3);
    press(screen, "home-connection-toggle-button");
    QWidget *unreachable = waitForDialog("home-unreachable-dialog");
    ASSERT_NE(unreachable, nullptr);
    EXPECT_EQ(find<QLabel>(unreachable, "home-unreachable-dialog-title")->text(), QStringLiteral("Could not reach the server"));
    // Compared with the text the access state holds, so the dialog has to pass that reason on
    // rather than word its own.
    EXPECT_EQ(find<QLabel>(unreachable, "home-unreachable-dialog-text")->text(), access().accessErrorText());
    press(unreachable, "home-unreachable-ok");
    ASSERT_TRUE(pumpUntil([&] { return dialog() == nullptr; }));
    EXPECT_TRUE(button("home-connection-toggle-button")->isEnabled());
    EXPECT_EQ(controller->status(), S::disconnected);
}

// Covers both ways back from the picker, with a choice and without one. The server button is
// disabled while the list is open, so its becoming enabled again marks the end of the round trip.
TEST_F(HomeScreenTest, ServerChoiceThroughThePickerAndTheFilteringPage)
{
    openHome();
    press(screen, "home-server-select-button");
    ASSERT_TRUE(pumpUntil([&] { return top<ServersScreen>() != nullptr; }));
    EXPECT_FALSE(button("home-server-select-button")->isEnabled()) << "while the list is open";
    auto *picker = top<ServersScreen>();
    EXPECT_EQ(picker->state().protocolName(), QStringLiteral("VLESS_REALITY"));
    // The Russian names are the values the picker and the controller work with, whatever the
    // language on screen: the label below reads "Germany" while controller->selectedServer() is
    // "Германия".
    EXPECT_EQ(picker->state().selectedValue(), QStringLiteral("Автовыбор"));
    ASSERT_TRUE(pumpUntil([&] { return !picker->state().isLoading(); }));
    QWidget *germany = nullptr;
    // The cards share one object name, so the wanted one is told apart by its serverId property.
    // Hidden cards are passed over because a click needs a visible target.
    for (QWidget *card : picker->findChildren<QWidget *>(QStringLiteral("serverCard"))) {
        if (card->property("serverId").toString() == QLatin1String("node_de_1") && card->isVisible()) {
            germany = card;
        }
    }
    ASSERT_NE(germany, nullptr);
    QTest::mouseClick(germany, Qt::LeftButton);
    // Waits for the route and the button together: the picker can be gone from the top before its
    // result has been applied.
    ASSERT_TRUE(pumpUntil([&] { return top<HomeScreen>() == screen && button("home-server-select-button")->isEnabled(); }));
    EXPECT_EQ(text("home-server-name"), QStringLiteral("Germany"));
    EXPECT_EQ(settings().defaultServer(), LocalDefaultServer::germany);
    EXPECT_EQ(controller->selectedServer(), QStringLiteral("Германия"));

    // Closed without a choice: nothing changes.
    press(screen, "home-server-select-button");
    ASSERT_TRUE(pumpUntil([&] { return top<ServersScreen>() != nullptr; }));
    // Closes the picker from outside, so its route ends without a chosen server.
    navigator->pop();
    ASSERT_TRUE(pumpUntil([&] { return top<HomeScreen>() == screen && button("home-server-select-button")->isEnabled(); }));
    EXPECT_EQ(controller->selectedServer(), QStringLiteral("Германия"));

    press(screen, "home-filtering-open");
    EXPECT_TRUE(pumpUntil([&] { return top<FilteringScreen>() != nullptr; }));
}

// The settings tab's reset hands the automatic choice to the controller. A tunnel up
// on the server picked before is moved to the automatic choice (here the first server
// of the catalogue, Germany), and Home names that server while connected and
// "Auto-select" for the next connect, as the settings do; never the earlier pick.
TEST_F(HomeScreenTest, AfterAResetNamesTheAutomaticChoiceInBothThemes)
{
    openHome();
    // The reset has two stages: starting it yields a change object, and finish() on that completes
    // it. An ASSERT in here leaves only the lambda, which is why the caller wraps it in
    // ASSERT_NO_FATAL_FAILURE.
    const auto reset = [this] {
        auto started = launchOperation(startVpnSettingsReset(settings(), split, controller));
        ASSERT_TRUE(pumpUntil([&] { return started.done(); }));
        ASSERT_TRUE(started.succeeded());
        auto finished = launchOperation(started.value().change->finish());
        ASSERT_TRUE(pumpUntil([&] { return finished.done(); }));
        ASSERT_TRUE(finished.succeeded());
        EXPECT_FALSE(finished.value().has_value());
    };
    // Both rounds use the same screen. A round ends disconnected and on the automatic choice, so
    // the next one has to pick the Netherlands again before it connects.
    for (const bool dark : {true, false}) {
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        const QString prefix = dark ? QStringLiteral("en-dark-") : QStringLiteral("en-light-");
        SCOPED_TRACE(prefix.toStdString());
        (void)runSync(settings().setDefaultServer(LocalDefaultServer::netherlands));
        // The saved default and the controller's current pick are set separately; the reset has to
        // undo both, so both start on the Netherlands.
        detach(controller->changeServer(QStringLiteral("Нидерланды"), {}, QStringLiteral("VLESS_REALITY")),
               QStringLiteral("test pick"));
        // changeServer() was only started above. Pressing connect before it is done could use the
        // earlier choice.
        ASSERT_TRUE(pumpUntil([&] { return !controller->state().isBusy(); }));
        press(screen, "home-connection-toggle-button");
        ASSERT_TRUE(pumpUntil([&] { return controller->status() == S::connected; }));
        ASSERT_EQ(text("home-server-name"), QStringLiteral("Netherlands"));

        ASSERT_NO_FATAL_FAILURE(reset());
        // The status alone would not do, since the old tunnel was connected too; the controller
        // must also have finished its work.
        ASSERT_TRUE(pumpUntil([&] { return controller->status() == S::connected && !controller->state().isBusy(); }));
        EXPECT_EQ(settings().defaultServer(), LocalDefaultServer::auto_);
        // The last recorded connect shows that the tunnel itself moved, not only the name on the
        // screen.
        EXPECT_EQ(service->connectedWith.last().serverId, QStringLiteral("node_de_1")) << "the tunnel moved";
        EXPECT_EQ(text("home-server-name"), QStringLiteral("Germany"));
        EXPECT_EQ(text("home-server-caption"), QStringLiteral("Connected through the selected server"));
        expectTextsFit();
        save(prefix + QStringLiteral("7-reset-connected"));

        press(screen, "home-connection-toggle-button");
        ASSERT_TRUE(pumpUntil([&] { return controller->status() == S::disconnected; }));
        // Once disconnected, the label names the choice for the next connect again, not the server
        // that was just in use.
        EXPECT_EQ(text("home-server-name"), QStringLiteral("Auto-select"));
        EXPECT_EQ(text("home-server-caption"), QStringLiteral("Current server for connection"));
        expectTextsFit();
        save(prefix + QStringLiteral("7-reset-disconnected"));
    }
}

// The error code decides the dialog's buttons: a code without a text of its own offers support,
// one with its own text offers only "OK". The screen is kept between the two failures, so the
// second press starts from the error state.
TEST_F(HomeScreenTest, VpnErrorDialogOffersSupportForAnUnknownCode)
{
    openHome();
    // A script of one step makes the next connect fail with this code.
    service->connectScript = {FakeVpnService::ConnectStep{QStringLiteral("VPN_ENGINE_START_FAILED")}};
    press(screen, "home-connection-toggle-button");
    QWidget *error = waitForDialog("home-vpn-error-dialog");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(find<QLabel>(error, "home-vpn-error-dialog-title")->text(), QStringLiteral("VPN error"));
    // Only the advice at the end is compared, so the start of the text is free to differ.
    EXPECT_TRUE(find<QLabel>(error, "home-vpn-error-dialog-text")
                    ->text()
                    .endsWith(QStringLiteral("Try another server, change the protocol in settings, or connect again.")));
    EXPECT_EQ(text("home-connection-toggle-label"), QStringLiteral("Retry"));
    press(error, "home-vpn-error-support");
    ASSERT_TRUE(pumpUntil([&] { return top<SupportScreen>() != nullptr; }));
    // The support page opens its new ticket prefilled; the user leaves it.
    QWidget *ticket = waitForDialog("createTicketDialog");
    ASSERT_NE(ticket, nullptr);
    // The ticket dialog lies over the support page, so it is closed and gone before the page
    // itself is popped.
    closeAppDialog(ticket);
    ASSERT_TRUE(pumpUntil([&] { return dialog() == nullptr; }));
    navigator->pop();
    ASSERT_TRUE(pumpUntil([&] { return top<HomeScreen>() == screen; }));

    // A code with its own text: only "OK".
    service->connectScript = {FakeVpnService::ConnectStep{QStringLiteral("VPN_PERMISSION_DENIED")}};
    press(screen, "home-connection-toggle-button");
    error = waitForDialog("home-vpn-error-dialog");
    ASSERT_NE(error, nullptr);
    // find() also sees hidden widgets, so null means the button does not exist in this dialog at
    // all.
    EXPECT_EQ(find<QPushButton>(error, "home-vpn-error-support"), nullptr);
    press(error, "home-vpn-error-ok");
    // The message is evaluated only when the wait fails, and then a dialog is still open to be
    // named.
    EXPECT_TRUE(pumpUntil([&] { return dialog() == nullptr; })) << dialog()->objectName().toStdString();
}

// Saved under the build folder for a look by eye; each shot is also checked for
// texts that are cut off or leave the window.
TEST_F(HomeScreenTest, RendersTheMainStatesInBothThemesAndFourLanguages)
{
    setRights(Rights::trialOffered);
    openHome();
    const LocalLanguage languages[] = {LocalLanguage::russian, LocalLanguage::english, LocalLanguage::spanish,
                                       LocalLanguage::portuguese};
    // Four languages by two themes make 8 passes, and each saves 7 pictures, 56 in all. The number
    // in a name is the step, so the shots sort in the order of the walk; the reset test uses step
    // 7.
    for (const LocalLanguage language : languages) {
        setLanguage(language);
        for (const bool dark : {true, false}) {
            applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            pumpFor(3);
            const QString prefix = languageCode(language) + (dark ? QStringLiteral("-dark-") : QStringLiteral("-light-"));
            SCOPED_TRACE(prefix.toStdString());

            // The pass before this one ended with premium rights, so the offered trial has to be
            // put back before the first shot.
            setRights(Rights::trialOffered);
            runSync(access().refresh());
            pumpFor(3);
            expectTextsFit();
            save(prefix + QStringLiteral("1-no-access"));
            press(screen, "home-connection-toggle-button");
            QWidget *trial = waitForDialog("home-trial-dialog");
            ASSERT_NE(trial, nullptr);
            expectTextsFit(trial);
            save(prefix + QStringLiteral("1-trial-dialog"));
            // Cancelled, so no trial is activated and the rights change only through the next
            // step.
            press(trial, "home-trial-cancel");
            ASSERT_TRUE(pumpUntil([&] { return dialog() == nullptr; }));

            setRights(Rights::premium);
            runSync(access().refresh());
            pumpFor(3);
            expectTextsFit();
            save(prefix + QStringLiteral("2-disconnected"));

            // Holds the connect for as long as the checks and the picture of the connecting state
            // take.
            service->holdConnects = true;
            press(screen, "home-connection-toggle-button");
            ASSERT_EQ(controller->status(), S::connecting);
            expectTextsFit();
            save(prefix + QStringLiteral("3-connecting"));
            // The hold is lifted before the pending connect is let go, so that the failing connect
            // later in this pass is not held too.
            service->holdConnects = false;
            ASSERT_TRUE(service->releaseConnect());
            ASSERT_TRUE(pumpUntil([&] { return controller->status() == S::connected; }));
            expectTextsFit();
            save(prefix + QStringLiteral("4-connected"));

            press(screen, "home-connection-toggle-button");
            ASSERT_TRUE(pumpUntil([&] { return controller->status() == S::disconnected; }));
            service->connectScript = {FakeVpnService::ConnectStep{QStringLiteral("VPN_ENGINE_START_FAILED")}};
            press(screen, "home-connection-toggle-button");
            QWidget *error = waitForDialog("home-vpn-error-dialog");
            ASSERT_NE(error, nullptr);
            expectTextsFit(error);
            save(prefix + QStringLiteral("5-error-dialog"));
            press(error, "home-vpn-error-ok");
            ASSERT_TRUE(pumpUntil([&] { return dialog() == nullptr; }));
            // The screen keeps showing the error after its dialog is closed, and that is a state
            // of its own to measure.
            expectTextsFit();
            save(prefix + QStringLiteral("6-error"));
            // Clears the script so that the connects of the next pass succeed again.
            service->connectScript.clear();
            // Asks the controller directly, because after an error the button reads "Retry" and a
            // press would connect again.
            detach(controller->disconnect(), QStringLiteral("back to disconnected"));
            ASSERT_TRUE(pumpUntil([&] { return controller->status() == S::disconnected; }));
        }
    }
}

} // namespace
} // namespace tovra
