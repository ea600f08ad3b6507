/*
 * Drives the settings tab the way a user would, by clicking its rows, switches, sheets and
 * dialogs, and compares what is then on screen with the settings, the controller, the clipboard
 * and the scripted processes. The fixture builds the tab inside a Navigator and hands it fakes for
 * the server catalogue, the address lookups and the process runner, so a test can hold, fail or
 * script an answer before it acts. A typical test seeds the fakes, calls open, taps a row, picks
 * an option and reads the result back through lookups by object name. The controller and the
 * stored settings come from the base fixture, and the order of clicking and settling matters
 * wherever a test looks at work still in progress. Several tests also save pictures of what they
 * show, with a check that the texts fit.
 */
#include "features/settings/presentation/settings_content.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "core/storage/settings_write.h"
#include "core/storage/unusable_settings_file.h"
#include "core/text/grapheme_text.h"
#include "core/vpn/model/vpn_error_texts.h"
#include "engine/ui/bottom_sheet.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "features/settings/data/local_settings_state.h"
#include "features/settings/presentation/settings_selection_sheet.h"
#include "tests/features/settings/settings_controller_fixture.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/text_fit.h"
#include "tests/support/unbroken_texts.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// The change that finds that the file takes no write is told by the file's own
// notice (the root's, not here); the changes after this one are those the tab tells.
void reportTheFileFirst(SettingsStore &settings)
{
    (void)writeSettings([&] { settings.setBool(QStringLiteral("probe"), true); });
}

using Json = nlohmann::ordered_json;

// Answers each service address from a table; a missing address fails.
class ScriptedIpTransport final : public IpLookupTransport {
public:
    // Keyed by the whole address as QUrl prints it, so a key must match the constants below to the
    // letter. Tests change the table between lookups to decide which service answers.
    QMap<QString, Json> answers;
    // Addresses in the order they were tried, the failed ones included. It is not emptied between
    // checks, so a test that compares the whole list does so after its first check.
    QStringList asked;
    // While closed, every lookup waits.
    FakeHold hold;

    // The address is noted before the wait and the table is read after it. A held lookup therefore
    // already counts as asked, and it answers from the table as it stands when the hold opens, not
    // as it stood at the call. The timeout argument is ignored, so a closed hold waits until the
    // test opens it.
    QCoro::Task<std::optional<Json>> getJsonObject(QUrl url, Milliseconds) override
    {
        // Has to come before the wait, otherwise a lookup that is still held would be missing from
        // the list.
        asked << url.toString();
        co_await hold.pass();
        const auto found = answers.constFind(url.toString());
        if (found == answers.constEnd()) {
            // An empty optional stands for a service that gave no usable object, which makes the
            // check go on to the next address.
            co_return std::nullopt;
        }
        co_return *found;
    }
};

// Points at a list owned by the running test, or is null when nothing is being collected. It is a
// global because a Qt message handler is a plain function and cannot carry a capture.
QStringList *capturedLines = nullptr;
// While installed it takes the place of the previous handler and passes nothing on, so messages
// are collected but not printed. With no list set they are dropped.
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (capturedLines) {
        capturedLines->append(message);
    }
}

// The three addresses are handed to the check in this order, and the tests rely on it: geo is
// asked first, who next, and echo last, each one after the one before gave nothing usable.
const QString kGeo = QStringLiteral("https://geo.example/json/");
const QString kWho = QStringLiteral("https://who.example/");
const QString kEcho = QStringLiteral("https://echo.example/?format=json");

// Adds the widgets and the remaining fakes to the controller fixture. Each test gets a fresh
// instance; it seeds settings and fakes first and then calls open, because the tab takes its
// settings from what is stored at that point.
class SettingsContentTest : public SettingsControllerTest {
protected:
    SettingsContentTest()
    {
        // The theme is application-wide, so a test that ended in the light one would otherwise
        // leave it to the next test.
        applyAppTheme(AppTheme::darkTheme());
        // A script that no test has set up exits with 1, so an unexpected call shows as a failure
        // instead of passing as a success. The startup read is the exception: it answers that the
        // task is disabled, so launch at sign-in starts switched off.
        runner.setFallback(FakeProcessAnswer::exit(1));
        runner.onScript(QStringLiteral("startup-task-read"), FakeProcessAnswer::exit(0, "disabled\n"));
        platform.setProcessRunner(&runner);
        // The size of the window in which clicks land and pictures are taken. The tab is given the
        // same size in open.
        navigator.resize(390, 860);
    }
    ~SettingsContentTest() override
    {
        hideCurrentSnackBar(&navigator);
        // The tab goes while the navigator, the fakes and the base fixture's controller still
        // exist, since members and the base are destroyed after this body. If the test has already
        // deleted the tab, the pointer is null and the delete does nothing.
        delete tab.data();
    }

    // Builds the tab, pushes it as a route and lets its loading finish as far as the fakes allow.
    // It may be called again after the earlier tab was deleted; the pointer then follows the new
    // one. Settings, process answers and language that the first build should see must be set
    // before it.
    void open()
    {
        SettingsContentOptions options;
        // Looks the member up at each call, so a test may fill the catalogue or make it fail after
        // the tab is open.
        options.serversRepository = [this] { return catalogue; };
        options.ipCheck = std::make_shared<IpCheckService>(IpCheckServices{QUrl(kGeo), QUrl(kWho), QUrl(kEcho)}, ip);
        // A bare named widget in place of the real screen: the tests need to know that the row
        // opened the page, not what is on it.
        options.filteringScreen = [] {
            auto *page = new QWidget;
            page->setObjectName(QStringLiteral("filteringStandIn"));
            return page;
        };
        tab = new SettingsContent(controller(), options);
        tab->resize(390, 860);
        // The push is a task that belongs to the route, so it is detached and not waited for;
        // waiting here would keep the test from going on while the tab is open.
        detach(awaitPush(navigator.push(tab)), QStringLiteral("test route"));
        navigator.show();
        settle();
    }
    // Drops the route's result, turning the push into a task without a value. The task is taken by
    // value so that the coroutine's own frame keeps it alive after the caller's statement has
    // ended.
    static QCoro::Task<void> awaitPush(QCoro::Task<QVariant> route) { co_await std::move(route); }

    // Finds widgets by object name and leaves out hidden and disposed ones, which may still hang
    // in the tree after a rebuild or a closed sheet. Visibility is judged relative to the
    // navigator, so a row of a hidden tab is not found although it still exists.
    template<typename T = QWidget>
    QList<T *> shown(const QString &name) const
    {
        QList<T *> found;
        for (T *w : navigator.findChildren<T *>(name)) {
            if (w->isVisibleTo(&navigator) && !isDisposed(w)) {
                found.append(w);
            }
        }
        return found;
    }
    // Action rows and switch rows carry different name prefixes, so both are tried, the action one
    // first. A missing row marks the test as failed but does not stop it, and the caller gets
    // null.
    QWidget *row(const QString &title) const
    {
        for (const QString &prefix : {QStringLiteral("settings-action-tile-"), QStringLiteral("settings-switch-tile-")}) {
            const QList<QWidget *> found = shown(prefix + title);
            if (!found.isEmpty()) {
                return found.first();
            }
        }
        ADD_FAILURE() << "no row " << title.toStdString();
        return nullptr;
    }
    // Gives null both for a missing row and for a row without a switch. Call it again after a
    // change that may redraw the tab, instead of keeping the pointer.
    QCheckBox *switchOf(const QString &title) const
    {
        QWidget *r = row(title);
        return r ? r->findChild<QCheckBox *>(QStringLiteral("settingsSwitch")) : nullptr;
    }
    QString subtitleOf(const QString &title) const
    {
        QWidget *r = row(title);
        if (!r) {
            return {};
        }
        for (QLabel *label : r->findChildren<QLabel *>()) {
            // Leaves out the first letter because the match is case-sensitive and the names come
            // in both spellings: a name with \"subtitle\" matches as well as one with
            // \"Subtitle\". The first matching label in the row wins.
            if (label->objectName().contains(QStringLiteral("ubtitle"))) {
                return label->text();
            }
        }
        return {};
    }
    // Clicks the row itself, 30 pixels from its left edge and halfway down, then settles. A row 64
    // high is hit at (30, 32). The click is delivered before anything settles, so whatever was in
    // progress before the call is still in progress when the row reacts.
    void tap(const QString &title)
    {
        if (QWidget *r = row(title)) {
            QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(30, r->height() / 2));
        }
        settle();
    }
    BottomSheetOverlay *sheet() { return currentBottomSheet(&navigator); }
    QList<SettingsOptionCard *> options() const { return shown<SettingsOptionCard>(QStringLiteral("settingsOption")); }
    // Titles in the order the cards are found, the selected one marked with a star after a space:
    // a selected English card reads \"English *\". One list comparison thus checks the offer, its
    // order and the current choice together.
    QStringList optionTitles() const
    {
        QStringList titles;
        for (SettingsOptionCard *card : options()) {
            titles << card->property("optionTitle").toString() + (card->isSelected() ? QStringLiteral(" *") : QString());
        }
        return titles;
    }
    // Clicks the first shown card with this title and does not settle, unlike tap. That lets a
    // test look at what happened during the click itself, such as the stored value and the queued
    // operation. Two cards may bear the same title; the later one can then be reached only by its
    // index.
    void choose(const QString &title)
    {
        for (SettingsOptionCard *card : options()) {
            if (card->property("optionTitle").toString() == title) {
                QTest::mouseClick(card, Qt::LeftButton);
                return;
            }
        }
        ADD_FAILURE() << "no option " << title.toStdString();
    }
    QString snack() { return currentSnackBarText(&navigator); }
    // Brings the controller to connected, then empties the fake's call list so that later checks
    // see only calls made after this. The list of connect requests is left as it is, which is why
    // tests look at its last entry. A failed assertion here ends the helper, not the test that
    // called it.
    void connectNow()
    {
        detach(controller()->connect({}, QStringLiteral("VLESS_REALITY")), QStringLiteral("test connect"));
        settle();
        ASSERT_EQ(controller()->status(), VpnConnectionStatus::connected);
        service->calls.clear();
    }
    void savePng(const QString &name)
    {
        // The build sets the variable to its own folder; without it the pictures go under the
        // system's temporary folder.
        const QString folder = qEnvironmentVariable("TOVRA_TEST_BINARY_DIR", QDir::tempPath()) + "/screenshots/settings";
        QDir().mkpath(folder);
        // Every picture is a check too: a text that does not fit fails the test even when nobody
        // looks at the image.
        expectTextsFit(&navigator, &navigator);
        navigator.grab().save(folder + "/" + name + ".png");
    }

    // Built on the scheduler of the base fixture, which exists before the members here. As the
    // first member it is also destroyed last, after the navigator and the widgets in it.
    FakeProcessRunner runner{&scheduler};
    std::shared_ptr<FakeServersRepository> catalogue = std::make_shared<FakeServersRepository>();
    std::shared_ptr<ScriptedIpTransport> ip = std::make_shared<ScriptedIpTransport>();
    Navigator navigator;
    // Turns null by itself when the widget is deleted, whether by a test or together with the
    // navigator, so the destructor can rely on it.
    QPointer<SettingsContent> tab;
};

TEST_F(SettingsContentTest, OnlyTheProgressShowsUntilTheSettingsAreLoaded)
{
    // A file that cannot be read keeps the settings from loading.
    platform.settings.brokenFile = QStringLiteral("cannot read the settings file preferences.json: busy");
    open();
    EXPECT_TRUE(tab->isLoading());
    EXPECT_EQ(shown(QStringLiteral("settingsLoading")).size(), 1);
    EXPECT_TRUE(shown(QStringLiteral("settingsConnectionSection")).isEmpty());
    // Makes the controller change while the settings are still not loaded. A redraw caused by it
    // must not bring out sections filled with values nobody has read yet.
    failAConnect(QStringLiteral("VPN_PROVISION_FAILED"));
    EXPECT_TRUE(shown(QStringLiteral("settingsConnectionSection")).isEmpty()) << "whatever the controller does";

    // Readable again: the next tab's load reads it.
    platform.settings.brokenFile.reset();
    // The broken tab does not try again by itself in this test; a new one is opened so that its
    // own load meets the readable file.
    delete tab.data();
    settle();
    open();
    EXPECT_FALSE(tab->isLoading());
    EXPECT_TRUE(shown(QStringLiteral("settingsLoading")).isEmpty());
    EXPECT_EQ(shown(QStringLiteral("settingsConnectionSection")).size(), 1);
}

TEST_F(SettingsContentTest, RowsShowTheSettingsAndTheSoonRowsNeverReact)
{
    // Stored before open, so the rows below must come from the file. The first two are stored as
    // true on purpose, to show that the rows of unavailable features ignore what is stored.
    platform.settings.setBool(QStringLiteral("settings_resilient_connection"), true);
    platform.settings.setBool(QStringLiteral("settings_kill_switch"), true);
    platform.settings.setString(QStringLiteral("settings_default_server"), QStringLiteral("netherlands"));
    platform.settings.setString(QStringLiteral("settings_dns_mode"), QStringLiteral("google"));
    open();
    // No language is stored in this test, and the expected texts are Russian; tests that want
    // another language set it before or after open.
    const AppStrings s(LocalLanguage::russian);
    EXPECT_EQ(subtitleOf(s.defaultServer()), QStringLiteral("Нидерланды"));
    EXPECT_EQ(subtitleOf(s.protocol()), QStringLiteral("VLESS + REALITY"));
    EXPECT_EQ(subtitleOf(QStringLiteral("DNS")), QStringLiteral("Google DNS"));
    EXPECT_EQ(subtitleOf(s.themeTitle()), QStringLiteral("Темная"));
    EXPECT_EQ(subtitleOf(s.languageTitle()), QStringLiteral("Русский"));
    EXPECT_EQ(subtitleOf(QStringLiteral("Обновление Tovra")), QStringLiteral("Новая версия прямо в приложении."));
    EXPECT_TRUE(switchOf(s.notifications())->isChecked());
    EXPECT_FALSE(switchOf(s.autoConnect())->isChecked());

    for (const QString &title : {s.resilientConnection(), QStringLiteral("Kill Switch"), s.gameMode()}) {
        SCOPED_TRACE(title.toStdString());
        QCheckBox *box = switchOf(title);
        // Stops the test here, since the checks below would go through a null pointer.
        ASSERT_TRUE(box);
        EXPECT_FALSE(box->isChecked()) << "off even when stored as on";
        EXPECT_FALSE(box->isEnabled());
        EXPECT_EQ(shown(QStringLiteral("settings-badge-") + title).size(), 1);
        EXPECT_EQ(shown(QStringLiteral("settings-switch-subtitle-") + title).size(), 1);
    }
    EXPECT_EQ(shown(QStringLiteral("settings-inline-fit-") + s.resilientConnection()).size(), 1);
    EXPECT_EQ(shown(QStringLiteral("settings-inline-title-") + s.resilientConnection()).size(), 1);
    EXPECT_EQ(shown(QStringLiteral("settings-title-badge-gap-Kill Switch")).size(), 1);
    EXPECT_EQ(shown(QStringLiteral("settings-badge-") + s.networkRules()).size(), 1);
    // The escape is a non-breaking hyphen, which keeps the word on one line. A plain hyphen looks
    // the same but would not compare equal.
    EXPECT_EQ(subtitleOf(s.networkRules()), QStringLiteral("Wi\u2011Fi, мобильная сеть и роуминг"));
    tap(s.networkRules());
    tap(s.resilientConnection());
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(currentAppDialog(&navigator), nullptr);
    // Only the tab is on the stack, so neither tap opened a page. Together with the two checks
    // above it rules out a sheet, a dialog and a route.
    EXPECT_EQ(navigator.depth(), 1);

    tap(s.filtering());
    EXPECT_EQ(navigator.top()->objectName(), QStringLiteral("filteringStandIn"));
    // Returns to the tab, so that the next tap meets its rows again.
    navigator.pop();
    settle();
    tap(QStringLiteral("Обновление Tovra"));
    EXPECT_EQ(navigator.top()->objectName(), QStringLiteral("appUpdatesScreen"));
}

// Every row's title is drawn in the one title style, the row with a badge beside
// a wrapped title too, in both languages the renders are looked at in.
TEST_F(SettingsContentTest, EveryRowTitleHasTheOneTitleStyle)
{
    open();
    for (const LocalLanguage language : {LocalLanguage::russian, LocalLanguage::english}) {
        (void)runSync(LocalSettingsState::instance().setLanguage(language));
        settle();
        QList<QLabel *> titles;
        for (QWidget *widget : tab->findChildren<QWidget *>()) {
            const QString name = widget->objectName();
            // Two kinds of names carry a title. The inline kind must be a label; a widget named as
            // a title row that is not a label is passed over, since it holds no font or text of
            // its own to compare.
            if (!widget->isVisibleTo(tab)
                || !(name.startsWith(QLatin1String("settings-title-row-")) || name.startsWith(QLatin1String("settings-inline-title-")))) {
                continue;
            }
            auto *label = qobject_cast<QLabel *>(widget);
            if (name.startsWith(QLatin1String("settings-inline-title-"))) {
                ASSERT_NE(label, nullptr) << name.toStdString() << " is drawn as a label like its siblings";
            }
            if (label) {
                titles << label;
            }
        }
        // Guards against an empty pass: if the names changed and nothing matched, the loop below
        // would check nothing and still succeed.
        ASSERT_GT(titles.size(), 10);
        const QFont first = titles.first()->font();
        for (QLabel *title : titles) {
            SCOPED_TRACE(title->objectName().toStdString());
            EXPECT_EQ(title->font().pixelSize(), first.pixelSize());
            EXPECT_EQ(title->font().bold(), first.bold());
            // The title is what follows the third hyphen of the name, with later hyphens kept:
            // \"settings-title-row-Auto-connect\" splits into settings, title, row, Auto and
            // connect, and the fields from index 3 on join to \"Auto-connect\". A label that was
            // cut short or broken up by hand would differ.
            EXPECT_EQ(title->text(), title->objectName().section(QLatin1Char('-'), 3, -1)) << "the whole title";
        }
    }
}

TEST_F(SettingsContentTest, ServerProtocolAndDnsRefuseWhileTheConnectionChanges)
{
    open();
    const AppStrings s(LocalLanguage::russian);
    const QStringList guarded{s.defaultServer(), s.protocol(), QStringLiteral("DNS")};

    // Keeps the controller in connecting until releaseConnect, so the taps below all meet a
    // connection that is changing.
    service->holdConnects = true;
    detach(controller()->connect({}, QStringLiteral("VLESS_REALITY")), QStringLiteral("held connect"));
    settle();
    ASSERT_EQ(controller()->status(), VpnConnectionStatus::connecting);
    for (const QString &title : guarded) {
        SCOPED_TRACE(title.toStdString());
        tap(title);
        EXPECT_EQ(sheet(), nullptr);
    }
    tap(s.themeTitle());
    ASSERT_NE(sheet(), nullptr) << "the other rows stay usable";
    // A sheet left open would make the next check for a sheet meaningless, so each one is
    // dismissed and settled before the next tap.
    sheet()->dismiss();
    settle();

    service->releaseConnect();
    settle();
    ASSERT_EQ(controller()->status(), VpnConnectionStatus::connected);
    for (const QString &title : guarded) {
        SCOPED_TRACE(title.toStdString());
        tap(title);
        ASSERT_NE(sheet(), nullptr) << "a connected, idle controller takes changes";
        sheet()->dismiss();
        settle();
    }

    // The shell hands over another controller: the busy rule follows it.
    auto other = std::make_shared<VpnController>(std::make_shared<FakeVpnService>(), [this] {
        VpnControllerOptions o;
        o.scheduler = &scheduler;
        o.settings = &platform.settings;
        o.servers = servers;
        o.splitTunneling = &SplitTunnelingState::instance();
        o.networkIdentity = network;
        // Answers at once with split tunnelling off, so the second controller needs no real policy
        // to connect or disconnect.
        o.resolveSplitPolicy = []() -> QCoro::Task<VpnSplitTunnelPolicy> { co_return VpnSplitTunnelPolicy::disabled(); };
        return o;
    }());
    tab->setVpnController(other);
    // Not settled on purpose: the old controller has to be busy at the moment of the click, and
    // tap settles only after clicking. If the tab still listened to it, no sheet would open.
    detach(controller()->disconnect(), QStringLiteral("old controller busy"));
    tap(QStringLiteral("DNS"));
    ASSERT_NE(sheet(), nullptr) << "the old controller is no longer asked";
    sheet()->dismiss();
    settle();
    detach(other->disconnect(), QStringLiteral("new controller busy"));
    tap(QStringLiteral("DNS"));
    EXPECT_EQ(sheet(), nullptr);
    settle();
    // This controller borrows the fixture's scheduler and settings by pointer, so it is disposed
    // and settled while they are still there.
    other->dispose();
    settle();
}

// A connect and a disconnect flip the busy rule four times, mostly while the tab is
// hidden behind Home: the tab is not built again for them, only the taps of Server,
// Protocol and DNS follow the rule, and shown again it takes taps as the rule says.
TEST_F(SettingsContentTest, ABusyFlipChangesOnlyTheTapsOfServerProtocolAndDns)
{
    open();
    const AppStrings s(LocalLanguage::russian);
    const QStringList guarded{s.defaultServer(), s.protocol(), QStringLiteral("DNS")};
    // Weak pointers to the body and the rows tell a redraw in place from a rebuild: they turn null
    // when the widgets they were taken from are deleted.
    const QPointer<QWidget> body = shown(QStringLiteral("settingsBody")).value(0);
    ASSERT_TRUE(body);
    QList<QPointer<QWidget>> rows;
    for (const QString &title : guarded) {
        rows << QPointer<QWidget>(row(title));
    }
    // Reads the rule from the rows kept above, because row() would find nothing while the tab is
    // hidden. A deleted row counts as not tappable, so a rebuild fails the comparison with true.
    const auto takeTaps = [&] {
        QList<bool> taps;
        for (const QPointer<QWidget> &r : rows) {
            taps << (r && r->property("tappable").toBool());
        }
        return taps;
    };
    ASSERT_EQ(takeTaps(), (QList<bool>{true, true, true}));

    tab->hide();
    // Runs the whole cycle twice, so that the rule is seen to return to its start and to work
    // again from there. The second round begins disconnected, like the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        service->holdConnects = true;
        detach(controller()->connect({}, QStringLiteral("VLESS_REALITY")), QStringLiteral("held connect"));
        settle();
        ASSERT_EQ(controller()->status(), VpnConnectionStatus::connecting);
        EXPECT_EQ(takeTaps(), (QList<bool>{false, false, false}));
        service->releaseConnect();
        settle();
        ASSERT_EQ(controller()->status(), VpnConnectionStatus::connected);
        EXPECT_EQ(takeTaps(), (QList<bool>{true, true, true}));
        service->holdConnects = false;
        detach(controller()->disconnect(), QStringLiteral("disconnect"));
        settle();
        ASSERT_EQ(controller()->status(), VpnConnectionStatus::disconnected);
    }
    ASSERT_TRUE(body);
    // isHidden looks at the body's own flag and not at its parents, so the hidden tab around it
    // does not count here.
    EXPECT_FALSE(body->isHidden()) << "the same content, not built again";
    for (const QPointer<QWidget> &r : rows) {
        EXPECT_TRUE(r && r->isVisibleTo(body)) << "the same rows";
    }

    tab->show();
    settle();
    service->holdConnects = true;
    detach(controller()->connect({}, QStringLiteral("VLESS_REALITY")), QStringLiteral("held connect"));
    settle();
    for (const QString &title : guarded) {
        SCOPED_TRACE(title.toStdString());
        // The cursor must follow the rule together with the tap: an arrow while the row refuses, a
        // pointing hand when it takes the click.
        EXPECT_EQ(row(title)->cursor().shape(), Qt::ArrowCursor);
        tap(title);
        EXPECT_EQ(sheet(), nullptr);
    }
    service->releaseConnect();
    settle();
    for (const QString &title : guarded) {
        SCOPED_TRACE(title.toStdString());
        EXPECT_EQ(row(title)->cursor().shape(), Qt::PointingHandCursor);
        tap(title);
        ASSERT_NE(sheet(), nullptr);
        sheet()->dismiss();
        settle();
    }
    // Compares addresses, so a body that merely looks the same does not pass.
    EXPECT_EQ(shown(QStringLiteral("settingsBody")).value(0), body.data());
}

TEST_F(SettingsContentTest, TheDnsSheetStoresTheModeThenChangesTheConnection)
{
    open();
    connectNow();
    tap(QStringLiteral("DNS"));
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(shown<QLabel>(QStringLiteral("settingsSheetTitle")).first()->text(), QStringLiteral("DNS"));
    EXPECT_TRUE(shown(QStringLiteral("settingsSheetDescription")).isEmpty());
    EXPECT_EQ(optionTitles(), (QStringList{QStringLiteral("Автоматически *"), QStringLiteral("Cloudflare DNS"),
                                           QStringLiteral("Google DNS"), QStringLiteral("Yandex DNS"),
                                           QStringLiteral("AdGuard DNS"), QStringLiteral("Quad9 DNS")}));
    // Nothing settles between the click and the next two checks. They pin the order: the mode is
    // already in the settings while the controller's operation is still queued.
    choose(QStringLiteral("Google DNS"));
    EXPECT_EQ(LocalSettingsState::instance().dnsMode(), LocalDnsMode::google) << "stored before the controller runs";
    EXPECT_EQ(controller()->pendingOperationCount(), 1);
    settle();
    EXPECT_EQ(sheet(), nullptr);
    ASSERT_FALSE(service->connectedWith.isEmpty());
    // The tunnel was connected before the choice, so the new servers can only reach it by another
    // connect request; the last one carries the pair for the chosen mode.
    EXPECT_EQ(service->connectedWith.last().dnsServers, (QStringList{QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")}));
    EXPECT_EQ(subtitleOf(QStringLiteral("DNS")), QStringLiteral("Google DNS"));
    EXPECT_EQ(snack(), QString());

    // The selected mode again still hands the controller a change.
    tap(QStringLiteral("DNS"));
    choose(QStringLiteral("Google DNS"));
    // One operation is queued even though the stored mode does not change, so choosing the current
    // option cannot be taken for doing nothing.
    EXPECT_EQ(controller()->pendingOperationCount(), 1);
    settle();
    EXPECT_EQ(sheet(), nullptr);

    // Dismissed: no change, no message.
    tap(QStringLiteral("DNS"));
    sheet()->dismiss();
    EXPECT_EQ(controller()->pendingOperationCount(), 0);
    settle();
    EXPECT_EQ(snack(), QString());

    // A setting that cannot be stored leaves the sheet open for another tap.
    platform.settings.failWriteKeys = {QStringLiteral("settings_dns_mode"), QStringLiteral("probe")};
    reportTheFileFirst(platform.settings);
    tap(QStringLiteral("DNS"));
    choose(QStringLiteral("Cloudflare DNS"));
    settle();
    ASSERT_NE(sheet(), nullptr);
    // The same open sheet is used again: the refused choice has left it in place, and the next one
    // is written and closes it.
    platform.settings.failWriteKeys.clear();
    choose(QStringLiteral("Quad9 DNS"));
    settle();
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(service->connectedWith.last().dnsServers, (QStringList{QStringLiteral("9.9.9.9"), QStringLiteral("149.112.112.112")}));
    EXPECT_EQ(tab->errorText(), std::nullopt) << "saved at last";
}

// A choice the file does not take holds for this run: the row, the settings and the
// connected tunnel all have it, and the sheet stays open saying it was not saved.
// The same choice again is written again (it is not saved yet) and, while that
// fails, says so again; once the file takes it the sheet closes.
TEST_F(SettingsContentTest, AChoiceTheFileDoesNotTakeStaysWithTheTunnelAndIsWrittenAgain)
{
    // One row of the table: which row to tap, which option to pick and which key it is written
    // under, with two questions to ask afterwards. The first asks the settings whether they hold
    // the choice, the second asks whether the connection does.
    struct Case {
        const char *name;
        QString row;
        QString option;
        QString key;
        std::function<bool()> held;
        std::function<bool()> tunnelHasIt;
    };
    LocalSettingsState &settings = LocalSettingsState::instance();
    const QStringList cloudflare{QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1")};
    const std::vector<Case> cases = {
        {"DNS", QStringLiteral("DNS"), QStringLiteral("Cloudflare DNS"), QStringLiteral("settings_dns_mode"),
         [&] { return settings.dnsMode() == LocalDnsMode::cloudflare; },
         [&] { return !service->connectedWith.isEmpty() && service->connectedWith.last().dnsServers == cloudflare; }},
        {"server", AppStrings(LocalLanguage::russian).defaultServer(), QStringLiteral("Германия"),
         QStringLiteral("settings_default_server"),
         [&] { return settings.defaultServer() == LocalDefaultServer::germany; },
         [&] { return controller()->connectedServer() == QStringLiteral("Германия"); }},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connectNow();
        // Makes sure the connection does not have the choice yet; otherwise the later check that
        // the tunnel follows it would prove nothing.
        ASSERT_FALSE(c.tunnelHasIt());
        platform.settings.failWrites = true; // the file as a whole: the controller's own write fails too
        reportTheFileFirst(platform.settings);
        tap(c.row);
        choose(c.option);
        settle();
        ASSERT_NE(sheet(), nullptr) << "not saved: the sheet stays open";
        const QString notSaved = QStringLiteral("Изменение не сохранено: оно действует до закрытия Tovra.");
        const QList<QLabel *> said = shown<QLabel>(QStringLiteral("settingsSheetError"));
        ASSERT_EQ(said.size(), 1);
        EXPECT_EQ(said.first()->text(), notSaved);
        EXPECT_TRUE(optionTitles().contains(c.option + QStringLiteral(" *"))) << "marked as the settings hold it";
        savePng(QStringLiteral("sheet_not_saved_ru_dark_") + QLatin1String(c.name));
        EXPECT_TRUE(c.held());
        EXPECT_EQ(subtitleOf(c.row), c.option);
        EXPECT_TRUE(c.tunnelHasIt()) << "the tunnel follows what the row shows";
        EXPECT_EQ(controller()->status(), VpnConnectionStatus::connected);
        EXPECT_EQ(tab->errorText(), notSaved);
        EXPECT_TRUE(UnusableSettingsFile::instance().isReported());

        // Counts attempts, the failed ones included. If the count stands at 1 after the first
        // refused choice, the same choice again makes it 2 although it fails, and the one the file
        // takes makes it 3.
        const qsizetype tries = platform.settings.writtenKeys.count(c.key);
        choose(c.option);
        settle();
        EXPECT_EQ(platform.settings.writtenKeys.count(c.key), tries + 1) << "the same choice is written again";
        ASSERT_NE(sheet(), nullptr) << "and its failure is told again";
        EXPECT_EQ(shown<QLabel>(QStringLiteral("settingsSheetError")).first()->text(), notSaved);

        // From here the file takes writes again, so the third choice of the same option is saved,
        // closes the sheet and clears the tab's message.
        platform.settings.failWrites = false;
        choose(c.option);
        settle();
        EXPECT_EQ(sheet(), nullptr);
        EXPECT_EQ(platform.settings.writtenKeys.count(c.key), tries + 2);
        EXPECT_EQ(tab->errorText(), std::nullopt);
        EXPECT_TRUE(c.tunnelHasIt());
        EXPECT_EQ(snack(), QString()) << "the controller raised nothing";
        // Leaves the controller disconnected, so that the next case can start with its own
        // connect.
        detach(controller()->disconnect(), QStringLiteral("test disconnect"));
        settle();
    }
}

// A switch the file does not take keeps its new place for this run, and the tab says
// the change was not saved; the file is reported once, with where it is.
TEST_F(SettingsContentTest, ASwitchTheFileDoesNotTakeIsToldOnTheTabInBothThemes)
{
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::english));
    open();
    // Counts how often the notice about the file changes; it is attached before the first failing
    // write.
    QSignalSpy reported(&UnusableSettingsFile::instance(), &ChangeNotifier::changed);
    QStringList lines;
    capturedLines = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    platform.settings.failWrites = true;
    // The first failing write finds the file unusable and is told by the file's notice. The two
    // clicks on the other switch come after that, so they are told on the tab, and they leave that
    // switch where it began.
    switchOf(QStringLiteral("Auto-connect"))->click();
    settle();
    EXPECT_EQ(tab->errorText(), std::nullopt) << "the file's own notice tells the change that found it";
    switchOf(QStringLiteral("Notifications"))->click();
    settle();
    switchOf(QStringLiteral("Notifications"))->click();
    settle();
    // Puts the old handler back before the list goes out of scope and before the checks print
    // anything; a message arriving later would otherwise be written to a dead list.
    qInstallMessageHandler(previous);
    capturedLines = nullptr;

    EXPECT_TRUE(switchOf(QStringLiteral("Auto-connect"))->isChecked());
    EXPECT_TRUE(LocalSettingsState::instance().autoConnect());
    const QString notSaved = QStringLiteral("The change was not saved: it applies until Tovra is closed.");
    EXPECT_EQ(tab->errorText(), notSaved);
    const QList<QLabel *> said = shown<QLabel>(QStringLiteral("settingsError"));
    ASSERT_EQ(said.size(), 1);
    EXPECT_EQ(said.first()->text(), notSaved);
    EXPECT_EQ(reported.count(), 1) << "the unusable file is told once";
    // Three writes failed, yet only one line was logged: the filter keeps the lines with the
    // fake's own failure text.
    EXPECT_EQ(lines.filter(QStringLiteral("simulated")).size(), 1) << lines.join(QLatin1Char('\n')).toStdString();

    // The file still takes no write in this loop, so the message from above is on the tab in both
    // pictures. The theme change itself is also held without being saved.
    for (const bool dark : {true, false}) {
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        // Held like every other change.
        (void)runSync(LocalSettingsState::instance().setThemeMode(dark ? LocalAppThemeMode::dark : LocalAppThemeMode::light));
        settle();
        savePng(dark ? QStringLiteral("not_saved_en_dark") : QStringLiteral("not_saved_en_light"));
        tap(QStringLiteral("DNS"));
        choose(QStringLiteral("Google DNS"));
        settle();
        ASSERT_NE(sheet(), nullptr);
        savePng(dark ? QStringLiteral("sheet_not_saved_en_dark") : QStringLiteral("sheet_not_saved_en_light"));
        sheet()->dismiss();
        settle();
    }

    platform.settings.failWrites = false;
    // A successful write clears the message on the tab, whichever setting failed before. The click
    // also turns this switch back off.
    switchOf(QStringLiteral("Auto-connect"))->click();
    settle();
    EXPECT_EQ(tab->errorText(), std::nullopt);
    EXPECT_TRUE(shown(QStringLiteral("settingsError")).isEmpty());
}

TEST_F(SettingsContentTest, OnlyVlessRealityCanBeChosenAsTheProtocol)
{
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::spanish));
    open();
    tap(AppStrings::current().protocol());
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(optionTitles(), (QStringList{QStringLiteral("WireGuard"), QStringLiteral("AmneziaWG"),
                                           QStringLiteral("VLESS + REALITY *"), QStringLiteral("Hysteria")}));
    QStringList subtitles;
    for (SettingsOptionCard *card : options()) {
        // A card without a subtitle gives \"-\", which keeps a missing label apart from one that
        // is present and empty.
        QLabel *sub = card->findChild<QLabel *>(QStringLiteral("settingsOptionSubtitle"));
        subtitles << (sub ? sub->text() : QStringLiteral("-"));
    }
    // The expected word is the English one although the tab is in Spanish. The option that can be
    // chosen has no subtitle at all.
    EXPECT_EQ(subtitles, (QStringList{QStringLiteral("Unavailable"), QStringLiteral("Unavailable"), QStringLiteral("-"),
                                      QStringLiteral("Unavailable")}));
    // Clicking an unavailable option leaves the sheet open and, as checked after the loop, queues
    // nothing for the controller.
    for (const QString &title : {QStringLiteral("WireGuard"), QStringLiteral("AmneziaWG"), QStringLiteral("Hysteria")}) {
        choose(title);
        settle();
        ASSERT_NE(sheet(), nullptr) << title.toStdString();
    }
    EXPECT_EQ(controller()->pendingOperationCount(), 0);
    choose(QStringLiteral("VLESS + REALITY"));
    EXPECT_EQ(controller()->pendingOperationCount(), 1);
    settle();
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(LocalSettingsState::instance().protocol(), LocalProtocol::vlessReality);
}

TEST_F(SettingsContentTest, TheServerSheetOffersOnlineCascadesAndStoresTheChoice)
{
    // Three cascades in use and one under maintenance, which must not be offered. The catalogue
    // lists Germany before Poland, so the order expected below is the sheet's own and not the
    // catalogue's.
    catalogue->servers = {FakeServersRepository::server(QStringLiteral("node_cascade_de"), QStringLiteral("Германия")),
                          FakeServersRepository::server(QStringLiteral("node_cascade_pl"), QStringLiteral("Польша")),
                          FakeServersRepository::server(QStringLiteral("node_cascade_us"), QStringLiteral("США")),
                          FakeServersRepository::server(QStringLiteral("node_cascade_tr"), QStringLiteral("Турция"),
                                                        QStringLiteral("MAINTENANCE"))};
    open();
    const AppStrings s(LocalLanguage::russian);
    tap(s.defaultServer());
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(shown<QLabel>(QStringLiteral("settingsSheetDescription")).first()->text(), s.defaultServerSheetDescription());
    // Germany appears once although it is both a plain country and a cascade: while the cascade is
    // offered, the plain entry is left out. Counting from the automatic choice at 0, the German
    // cascade stands at index 4, which is the card clicked next.
    EXPECT_EQ(optionTitles(), (QStringList{QStringLiteral("Автовыбор *"), QStringLiteral("Нидерланды"),
                                           QStringLiteral("Франция"), QStringLiteral("Польша"), QStringLiteral("Германия"),
                                           QStringLiteral("США")}));
    QTest::mouseClick(options()[4], Qt::LeftButton); // the German cascade
    settle();
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(LocalSettingsState::instance().defaultServer(), LocalDefaultServer::cascadeDe);
    // One choice ends up in three places: the setting remembers the cascade, the stored selection
    // and the controller hold its node id, and the service is asked to change to that node.
    EXPECT_EQ(platform.settings.getString(QStringLiteral("selected_server")), QStringLiteral("node_cascade_de"));
    EXPECT_EQ(controller()->selectedServer(), QStringLiteral("node_cascade_de"));
    EXPECT_TRUE(service->calls.contains(QStringLiteral("changeServer node_cascade_de")));

    // A catalogue that fails leaves the plain countries and the current cascade.
    catalogue->failure = std::make_exception_ptr(std::runtime_error("down"));
    tap(s.defaultServer());
    // Here Germany stands twice, the plain country at index 2 and the cascade at the end. The star
    // is on the cascade only, so the stored choice stays visible although the catalogue could not
    // confirm it.
    EXPECT_EQ(optionTitles(), (QStringList{QStringLiteral("Автовыбор"), QStringLiteral("Нидерланды"),
                                           QStringLiteral("Германия"), QStringLiteral("Франция"), QStringLiteral("Польша"),
                                           QStringLiteral("США"), QStringLiteral("Германия *")}));
}

// Reported once, after the sheet has gone, and only when the change raised it.
TEST_F(SettingsContentTest, OnlyAnErrorOfTheChangeItselfIsReported)
{
    open();
    const AppStrings s(LocalLanguage::russian);
    // Leaves an error code on the controller before the sheet is opened. The choice below does not
    // clear it, and it must not be shown as if the choice had caused it.
    failAConnect(QStringLiteral("VPN_PROVISION_FAILED"));
    tap(s.defaultServer());
    choose(QStringLiteral("Германия"));
    settle();
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(controller()->errorCode(), QStringLiteral("VPN_PROVISION_FAILED"));
    EXPECT_EQ(snack(), QString()) << "the earlier connect's error is not this change's";

    connectNow();
    // Scripts one failing connect. It is set after connectNow, so the failure falls on the
    // reconnect that the new server causes.
    service->connectScript = {FakeVpnService::ConnectStep{QStringLiteral("VPN_CONNECT_TIMEOUT")}};
    tap(s.defaultServer());
    choose(QStringLiteral("Нидерланды"));
    settle();
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(controller()->errorCode(), QStringLiteral("VPN_CONNECT_TIMEOUT"));
    EXPECT_EQ(snack(), vpnErrorMessage(QStringLiteral("VPN_CONNECT_TIMEOUT"), true));
}

TEST_F(SettingsContentTest, LanguageAndThemeSheetsRedrawTheTab)
{
    open();
    const AppStrings ru(LocalLanguage::russian);
    tap(ru.languageTitle());
    EXPECT_EQ(shown<QLabel>(QStringLiteral("settingsSheetDescription")).first()->text(), ru.languageSheetDescription());
    EXPECT_EQ(optionTitles(), (QStringList{QStringLiteral("Русский *"), QStringLiteral("English"),
                                           QStringLiteral("Español"), QStringLiteral("Português")}));
    choose(QStringLiteral("English"));
    settle();
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(LocalSettingsState::instance().language(), LocalLanguage::english);
    // The section descriptions are read in the order of the sections, so this also checks that the
    // redraw kept all five in place.
    QStringList descriptions;
    for (QLabel *label : shown<QLabel>(QStringLiteral("settingsSectionDescription"))) {
        descriptions << label->text();
    }
    EXPECT_EQ(descriptions, (QStringList{QStringLiteral("VPN and routing."), QStringLiteral("Protocol, DNS, and safety."),
                                         QStringLiteral("Startup and notifications."), QStringLiteral("Language and theme."),
                                         QStringLiteral("Checks and service actions.")}));
    EXPECT_EQ(subtitleOf(QStringLiteral("Tovra updates")), QStringLiteral("Get new versions in the app."));
    EXPECT_EQ(subtitleOf(QStringLiteral("Language")), QStringLiteral("English"));

    tap(QStringLiteral("Theme"));
    EXPECT_EQ(optionTitles(), (QStringList{QStringLiteral("Dark *"), QStringLiteral("Light")}));
    choose(QStringLiteral("Light"));
    settle();
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(LocalSettingsState::instance().themeMode(), LocalAppThemeMode::light);
    EXPECT_EQ(subtitleOf(QStringLiteral("Theme")), QStringLiteral("Light"));
    // Two choices were made and nothing was queued: language and theme are stored without handing
    // the controller a change.
    EXPECT_EQ(controller()->pendingOperationCount(), 0) << "neither touches the connection";
}

// A language the file does not take is in force all the same: the sheet that stays
// open to say so reads wholly in it.
TEST_F(SettingsContentTest, ALanguageTheFileDoesNotTakeTurnsTheOpenSheetIntoIt)
{
    open();
    const AppStrings ru(LocalLanguage::russian);
    const AppStrings en(LocalLanguage::english);
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::russian));
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        settle();
        tap(ru.languageTitle());
        ASSERT_NE(sheet(), nullptr);
        // Set after the sheet is open and the starting language is stored, so that only the choice
        // itself meets the failing file.
        platform.settings.failWrites = true;
        reportTheFileFirst(platform.settings);
        choose(QStringLiteral("English"));
        settle();
        ASSERT_NE(sheet(), nullptr);
        EXPECT_EQ(LocalSettingsState::instance().language(), LocalLanguage::english);
        EXPECT_EQ(shown<QLabel>(QStringLiteral("settingsSheetTitle")).first()->text(), en.languageTitle());
        EXPECT_EQ(shown<QLabel>(QStringLiteral("settingsSheetDescription")).first()->text(),
                  en.languageSheetDescription());
        EXPECT_EQ(shown<QLabel>(QStringLiteral("settingsSheetError")).first()->text(),
                  QStringLiteral("The change was not saved: it applies until Tovra is closed."));
        // The name of Russian follows the language of the tab, \"Русский\" before and \"Russian\"
        // now, while the Spanish and Portuguese names stay in their own language. The star shows
        // that the choice holds although it was not saved.
        EXPECT_EQ(optionTitles(), (QStringList{QStringLiteral("Russian"), QStringLiteral("English *"),
                                               QStringLiteral("Español"), QStringLiteral("Português")}));
        savePng(dark ? QStringLiteral("language_not_saved_dark") : QStringLiteral("language_not_saved_light"));
        // Allowed again before the next round, which begins by storing Russian and needs that
        // write to succeed.
        platform.settings.failWrites = false;
        sheet()->dismiss();
        settle();
    }
}

// Loading the settings asks Windows nothing (that starts a process); the tab shows
// Windows' answer when it comes.
TEST_F(SettingsContentTest, LaunchAtSignInShowsWindowsAnswerWhenItComes)
{
    // Replaces the fixture's quick answer with one that does not come until the test finishes it,
    // so the time before Windows answers can be looked at.
    runner.onScript(QStringLiteral("startup-task-read"), FakeProcessAnswer::hang());
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::english));
    EXPECT_TRUE(runner.calls().isEmpty()) << "the load started a process";
    open();
    EXPECT_FALSE(switchOf(QStringLiteral("Launch on startup"))->isChecked());
    // Opening the tab is what asks, and it asks once.
    ASSERT_EQ(runner.callsForScript(QStringLiteral("startup-task-read")).size(), 1);
    // The report tells what Windows holds, not the value before it answered.
    ASSERT_NE(row(AppStrings(LocalLanguage::english).copyLogs()), nullptr);
    // The report is requested while the answer is still out. It has to wait for it, so the
    // clipboard stays empty until the read is finished below.
    tap(AppStrings(LocalLanguage::english).copyLogs());
    EXPECT_EQ(platform.clipboard.contents, QString()) << "copied before Windows answered";

    // Scripts the answer for a later read and for the registration. The read already waiting is
    // not touched by this and is finished separately below.
    runner.onScript(QStringLiteral("startup-task-read"), FakeProcessAnswer::exit(0, "enabled\n"));
    runner.onScript(QStringLiteral("startup-task-enable"), FakeProcessAnswer::exit(0));
    ASSERT_TRUE(runner.finishHung(QStringLiteral("startup-task-read"), ProcessResult{0, false, false, "enabled\n", {}}));
    settle();
    EXPECT_TRUE(LocalSettingsState::instance().launchOnStartup());
    EXPECT_TRUE(switchOf(QStringLiteral("Launch on startup"))->isChecked());
    EXPECT_TRUE(platform.clipboard.contents.split(QLatin1Char('\n')).contains(QStringLiteral("Launch on startup: true")))
        << platform.clipboard.contents.toStdString();
    EXPECT_EQ(runner.callsForScript(QStringLiteral("startup-task-enable")).size(), 1)
        << "an enabled task is registered anew for this executable";
}

TEST_F(SettingsContentTest, LaunchAtSignInWaitsForWindowsAndRevertsWhenItFails)
{
    // The read still answers \"disabled\" from the fixture, so the switch starts off and usable;
    // only the attempt to turn it on is left waiting.
    runner.onScript(QStringLiteral("startup-task-enable"), FakeProcessAnswer::hang());
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::english));
    open();
    QCheckBox *box = switchOf(QStringLiteral("Launch on startup"));
    ASSERT_TRUE(box && box->isEnabled());
    box->click();
    settle();
    EXPECT_TRUE(tab->isStartupBusy());
    EXPECT_FALSE(switchOf(QStringLiteral("Launch on startup"))->isEnabled());

    // Ends the waiting script with exit code 1. The switch must go back to off and take clicks
    // again, and the setting must not claim something Windows refused.
    ASSERT_TRUE(runner.finishHung(QStringLiteral("startup-task-enable"), ProcessResult{1, false, false, {}, {}}));
    settle();
    EXPECT_FALSE(tab->isStartupBusy());
    EXPECT_EQ(snack(), QStringLiteral("Could not change Windows startup."));
    // Looked up again instead of using the earlier pointer, since the row may have been redrawn in
    // the meantime.
    box = switchOf(QStringLiteral("Launch on startup"));
    EXPECT_TRUE(box->isEnabled());
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(LocalSettingsState::instance().launchOnStartup());
}

// An outside service's values with no place to break (as much of each as the check
// keeps) stay inside the window: wrapped between characters, whole for the screen
// reader.
TEST_F(SettingsContentTest, TheIpDialogKeepsAServicesUnbrokenValuesInsideTheWindow)
{
    open();
    const AppStrings s(LocalLanguage::russian);
    for (const UnbrokenText &sample : unbrokenTexts()) {
        SCOPED_TRACE(sample.name);
        const std::string text = sample.text.toStdString();
        // With just the one address filled in, the first service fails and the second one supplies
        // the text under test for country, city and provider at once.
        ip->answers.clear();
        ip->answers[kWho] = Json{{"success", true}, {"ip", "198.51.100.20"}, {"country", text}, {"city", text},
                                 {"connection", {{"isp", text}}}};
        tap(s.checkIp());
        settle();
        AppDialogOverlay *result = currentAppDialog(&navigator);
        ASSERT_NE(result, nullptr);
        for (const char *key : {"country", "city", "provider"}) {
            SCOPED_TRACE(key);
            // The expected text is the sample cut to the 80 that the check keeps. Shorter samples
            // are expected whole.
            expectShownWholeOrCut(&navigator, result->content()->findChild<QLabel *>(QStringLiteral("ipResult-") + QLatin1String(key)),
                                  graphemeElided(sample.text, 80));
        }
        // Closes the dialog before the next sample, so that the following lookup finds a new one
        // and not this one.
        result->content()->findChild<QPushButton *>(QStringLiteral("ipResultClose"))->click();
        settle();
    }
}

TEST_F(SettingsContentTest, TheIpCheckShowsWhatTheFirstUsableServiceSaid)
{
    // An answer that arrives but has an empty address counts as unusable, so the check moves on to
    // the second service. That one answers, and the third is not asked.
    ip->answers[kGeo] = Json{{"ip", ""}};
    ip->answers[kWho] = Json{{"success", true},
                             {"ip", "198.51.100.20"},
                             {"country", "Netherlands"},
                             {"city", "<b>Amsterdam</b>"},
                             {"connection", {{"isp", "Example ISP"}}}};
    // Holds the first lookup so that the progress dialog stays up through the settling in tap. It
    // cannot be dismissed while the check runs.
    ip->hold.close();
    open();
    const AppStrings s(LocalLanguage::russian);
    tap(s.checkIp());
    AppDialogOverlay *loading = currentAppDialog(&navigator);
    ASSERT_NE(loading, nullptr);
    EXPECT_EQ(loading->content()->objectName(), QStringLiteral("ipCheckLoadingDialog"));
    EXPECT_FALSE(loading->isDismissible());
    ip->hold.open();
    settle();
    AppDialogOverlay *result = currentAppDialog(&navigator);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->content()->objectName(), QStringLiteral("ipCheckResultDialog"));
    EXPECT_EQ(ip->asked, (QStringList{kGeo, kWho}));
    // Reads a value from the result dialog by key, with \"-\" when the dialog has no such line.
    const auto value = [&](const char *key) {
        QLabel *label = result->content()->findChild<QLabel *>(QStringLiteral("ipResult-") + QLatin1String(key));
        return label ? label->text() : QStringLiteral("-");
    };
    EXPECT_EQ(value("ip"), QStringLiteral("198.51.100.20"));
    EXPECT_EQ(value("country"), QStringLiteral("Netherlands"));
    // The tags must appear as typed. A label that guessed the format would take this for markup
    // and show bold text, so the plain format is checked as well.
    EXPECT_EQ(value("city"), QStringLiteral("<b>Amsterdam</b>"));
    EXPECT_EQ(result->content()->findChild<QLabel *>(QStringLiteral("ipResult-city"))->textFormat(), Qt::PlainText);
    EXPECT_EQ(value("provider"), QStringLiteral("Example ISP"));
    EXPECT_EQ(value("source"), QStringLiteral("who.example"));
    savePng(QStringLiteral("ip_result_ru_dark"));

    result->content()->findChild<QPushButton *>(QStringLiteral("ipResultCopy"))->click();
    settle();
    EXPECT_EQ(platform.clipboard.contents, QStringLiteral("198.51.100.20"));
    EXPECT_EQ(currentAppDialog(&navigator), nullptr);
    EXPECT_EQ(snack(), QStringLiteral("IP скопирован."));

    // Only the echo answers: the address and its source alone.
    ip->answers.clear();
    // The first two services now have no entry and fail, so the check gets as far as the echo,
    // which knows the address and nothing else.
    ip->answers[kEcho] = Json{{"ip", "203.0.113.5"}};
    tap(s.checkIp());
    result = currentAppDialog(&navigator);
    ASSERT_NE(result, nullptr);
    QStringList lines;
    for (QLabel *label : result->content()->findChildren<QLabel *>()) {
        if (label->objectName().startsWith(QStringLiteral("ipResult-"))) {
            lines << label->objectName();
        }
    }
    // Lines without a value are left out entirely and not shown empty, so only two names are
    // found.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("ipResult-ip"), QStringLiteral("ipResult-source")}));
    result->content()->findChild<QPushButton *>(QStringLiteral("ipResultClose"))->click();
    settle();
    EXPECT_EQ(currentAppDialog(&navigator), nullptr);
}

TEST_F(SettingsContentTest, AFailedIpCheckShowsOnlyTheMessageAndNothingAfterTheTabHasGone)
{
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::english));
    open();
    tap(QStringLiteral("Check IP"));
    // All three were tried in order before the check gave up. The progress dialog is gone and only
    // the message is left.
    EXPECT_EQ(ip->asked, (QStringList{kGeo, kWho, kEcho}));
    EXPECT_EQ(currentAppDialog(&navigator), nullptr);
    EXPECT_EQ(snack(), QStringLiteral("Could not check IP. Check the internet connection and try again."));
    // Clears the message, so that an empty one at the end means the second check showed nothing.
    hideCurrentSnackBar(&navigator);
    settle();

    ip->answers[kGeo] = Json{{"ip", "198.51.100.1"}};
    ip->hold.close();
    tap(QStringLiteral("Check IP"));
    ASSERT_NE(currentAppDialog(&navigator), nullptr);
    // Deletes the tab while its lookup is still held; opening the hold then resumes the check with
    // its tab gone. The fixture shares ownership of the transport, so the lookup itself can still
    // finish.
    delete tab.data();
    ip->hold.open();
    settle();
    EXPECT_EQ(snack(), QString());
    EXPECT_EQ(currentAppDialog(&navigator), nullptr) << "no result, and the progress does not stay behind";
}

TEST_F(SettingsContentTest, CopyLogsPutsTheReportOnTheClipboard)
{
    open();
    tap(AppStrings(LocalLanguage::russian).copyLogs());
    const QStringList lines = platform.clipboard.contents.split(QLatin1Char('\n'));
    // Splitting keeps empty pieces, so 20 means exactly 19 line breaks; a break after the last
    // line would count as one more piece.
    ASSERT_EQ(lines.size(), 20);
    EXPECT_EQ(lines.first(), QStringLiteral("Tovra diagnostics"));
    EXPECT_EQ(lines[3], QStringLiteral("Language: ru"));
    EXPECT_EQ(snack(), QStringLiteral("Диагностическая информация скопирована."));
}

TEST_F(SettingsContentTest, ResetAsksFirstThenRestoresTheConnectionSettings)
{
    // The values set below all differ from the defaults, so each one shows whether the reset
    // reached it. The theme is among them because it has to survive.
    LocalSettingsState &settings = LocalSettingsState::instance();
    runSync(settings.ensureLoaded());
    (void)runSync(settings.setDnsMode(LocalDnsMode::quad9));
    (void)runSync(settings.setDefaultServer(LocalDefaultServer::france));
    (void)runSync(settings.setAutoConnect(true));
    (void)runSync(settings.setThemeMode(LocalAppThemeMode::light));
    applyAppTheme(AppTheme::lightTheme());
    open();
    const AppStrings s(LocalLanguage::russian);

    tap(s.resetVpnSettings());
    ASSERT_NE(currentAppDialog(&navigator), nullptr);
    savePng(QStringLiteral("reset_dialog_ru_light"));
    currentAppDialog(&navigator)->dismiss(); // a tap outside
    settle();
    // Asks a second time because there are two ways to refuse, a click outside and the cancel
    // button. Neither may change a setting or queue an operation.
    tap(s.resetVpnSettings());
    currentAppDialog(&navigator)->content()->findChild<QPushButton *>(QStringLiteral("resetVpnSettingsCancel"))->click();
    settle();
    EXPECT_EQ(settings.dnsMode(), LocalDnsMode::quad9);
    EXPECT_EQ(controller()->pendingOperationCount(), 0);

    failAConnect(QStringLiteral("VPN_PROVISION_FAILED")); // left behind: not the reset's error
    tap(s.resetVpnSettings());
    currentAppDialog(&navigator)->content()->findChild<QPushButton *>(QStringLiteral("resetVpnSettingsConfirm"))->click();
    settle();
    EXPECT_EQ(settings.dnsMode(), LocalDnsMode::automatic);
    EXPECT_EQ(settings.defaultServer(), LocalDefaultServer::auto_);
    EXPECT_FALSE(settings.autoConnect());
    // The reset covers server, DNS and auto-connect, but not the look of the app.
    EXPECT_EQ(settings.themeMode(), LocalAppThemeMode::light);
    EXPECT_EQ(subtitleOf(s.defaultServer()), QStringLiteral("Автовыбор"));
    EXPECT_EQ(subtitleOf(QStringLiteral("DNS")), QStringLiteral("Автоматически"));
    EXPECT_FALSE(switchOf(s.autoConnect())->isChecked());
    EXPECT_EQ(snack(), QStringLiteral("Настройки VPN сброшены."));

    // Connected elsewhere: the reset replaces the connection, and its failure is shown instead.
    (void)runSync(settings.setDefaultServer(LocalDefaultServer::germany));
    // Chooses Germany while disconnected, so the connect that follows goes there. Going back to
    // the automatic choice then really changes the server and needs a new connection, which is
    // scripted to fail.
    detach(controller()->changeServer(QStringLiteral("Германия"), {}, QStringLiteral("VLESS_REALITY")), QStringLiteral("x"));
    connectNow();
    service->connectScript = {FakeVpnService::ConnectStep{QStringLiteral("VPN_CONNECT_TIMEOUT")}};
    tap(s.resetVpnSettings());
    currentAppDialog(&navigator)->content()->findChild<QPushButton *>(QStringLiteral("resetVpnSettingsConfirm"))->click();
    settle();
    // The failure takes the place of the success message, unlike the leftover error above, which
    // did not.
    EXPECT_EQ(snack(), vpnErrorMessage(QStringLiteral("VPN_CONNECT_TIMEOUT"), true));

    // Defaults the file does not take hold for this run all the same: the rows, the
    // settings and the connected tunnel all have them, and the tab says they were
    // not saved, like the other actions of the tab.
    hideCurrentSnackBar(tab);
    (void)runSync(settings.setDnsMode(LocalDnsMode::quad9));
    (void)runSync(settings.setDefaultServer(LocalDefaultServer::germany));
    // Removes the failing step, so the connects from here on succeed.
    service->connectScript.clear();
    detach(controller()->changeServer(QStringLiteral("Германия"), {QStringLiteral("9.9.9.9")}, QStringLiteral("VLESS_REALITY")),
           QStringLiteral("x"));
    connectNow();
    ASSERT_EQ(controller()->connectedServer(), QStringLiteral("Германия"));
    // Set after connecting, so the connection starts normally and only the reset meets the failing
    // file.
    platform.settings.failWrites = true;
    reportTheFileFirst(platform.settings);
    tap(s.resetVpnSettings());
    currentAppDialog(&navigator)->content()->findChild<QPushButton *>(QStringLiteral("resetVpnSettingsConfirm"))->click();
    settle();
    EXPECT_EQ(settings.dnsMode(), LocalDnsMode::automatic);
    EXPECT_EQ(settings.defaultServer(), LocalDefaultServer::auto_);
    EXPECT_EQ(subtitleOf(s.defaultServer()), QStringLiteral("Автовыбор"));
    EXPECT_EQ(subtitleOf(QStringLiteral("DNS")), QStringLiteral("Автоматически"));
    EXPECT_EQ(controller()->selectedServer(), QStringLiteral("Автовыбор")) << "the tunnel follows what the rows show";
    EXPECT_EQ(controller()->status(), VpnConnectionStatus::connected);
    EXPECT_EQ(tab->errorText(), QStringLiteral("Изменение не сохранено: оно действует до закрытия Tovra."));
    // The success message and the notice on the tab appear together: the reset has taken effect,
    // and the notice adds that it will not outlast this run.
    EXPECT_EQ(snack(), QStringLiteral("Настройки VPN сброшены."));
}

// Both themes in four languages: the tab from top to bottom, and each sheet.
TEST_F(SettingsContentTest, RendersTheTabAndEverySheetInBothThemesAndFourLanguages)
{
    open();
    struct Language {
        LocalLanguage value;
        const char *code;
    };
    const Language languages[] = {{LocalLanguage::russian, "ru"}, {LocalLanguage::english, "en"},
                                  {LocalLanguage::spanish, "es"}, {LocalLanguage::portuguese, "pt"}};
    for (const bool dark : {true, false}) {
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        (void)runSync(LocalSettingsState::instance().setThemeMode(dark ? LocalAppThemeMode::dark : LocalAppThemeMode::light));
        for (const Language &language : languages) {
            (void)runSync(LocalSettingsState::instance().setLanguage(language.value));
            settle();
            const QString suffix = QString::fromLatin1(language.code) + (dark ? QStringLiteral("_dark") : QStringLiteral("_light"));
            auto *scroll = tab->findChild<QScrollArea *>(QStringLiteral("settingsScroll"));
            ASSERT_TRUE(scroll);
            scroll->verticalScrollBar()->setValue(0);
            savePng(QStringLiteral("tab_top_") + suffix);
            // Half of the scroll range, so a range of 600 is shown from 300 on.
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
            savePng(QStringLiteral("tab_middle_") + suffix);
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            savePng(QStringLiteral("tab_bottom_") + suffix);
            scroll->verticalScrollBar()->setValue(0);
            // Taken after the language was set, because the rows are looked up by their translated
            // titles.
            const AppStrings s = AppStrings::current();
            const struct {
                QString row;
                const char *name;
            } sheets[] = {{s.defaultServer(), "server"}, {s.protocol(), "protocol"}, {QStringLiteral("DNS"), "dns"},
                          {s.languageTitle(), "language"}, {s.themeTitle(), "theme"}};
            for (const auto &entry : sheets) {
                SCOPED_TRACE(entry.name);
                // Scrolls the row into the visible part first, since the tab was put back to its
                // top and the lower rows may lie outside it.
                scroll->ensureWidgetVisible(row(entry.row));
                tap(entry.row);
                ASSERT_NE(sheet(), nullptr);
                savePng(QStringLiteral("sheet_") + QLatin1String(entry.name) + QLatin1Char('_') + suffix);
                // Dismissed without a choice, so the settings stay as the loops set them for the
                // next pictures.
                sheet()->dismiss();
                settle();
            }
            // The dialogs: the IP check while it runs and with its answer, and the reset question.
            ip->answers[kGeo] = Json{{"ip", "2001:db8:85a3::8a2e:370:7334"},
                                     {"country_name", "Netherlands"},
                                     {"city", "Amsterdam"},
                                     {"org", "Example Internet Service Provider B.V. with a long name"}};
            // Closed again in each pass, so that the progress dialog can be pictured before the
            // answer comes. The first service answers here, under other field names than the
            // second one uses.
            ip->hold.close();
            scroll->ensureWidgetVisible(row(s.checkIp()));
            tap(s.checkIp());
            savePng(QStringLiteral("dialog_ip_loading_") + suffix);
            ip->hold.open();
            settle();
            ASSERT_NE(currentAppDialog(&navigator), nullptr);
            savePng(QStringLiteral("dialog_ip_result_") + suffix);
            // The result can be dismissed like a click outside, which the progress dialog before
            // it does not allow.
            currentAppDialog(&navigator)->dismiss();
            settle();
            scroll->ensureWidgetVisible(row(s.resetVpnSettings()));
            tap(s.resetVpnSettings());
            ASSERT_NE(currentAppDialog(&navigator), nullptr);
            savePng(QStringLiteral("dialog_reset_") + suffix);
            currentAppDialog(&navigator)->dismiss();
            settle();
        }
    }
}

} // namespace
} // namespace tovra
