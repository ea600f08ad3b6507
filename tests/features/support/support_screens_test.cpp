/*
 * Drives the support ticket list, the ticket conversation and the new-ticket dialog against a fake
 * backend and reads back what their widgets show. A test registers JSON answers with onJson, opens
 * a screen, then uses pumpUntil, settle or advance to let replies and timers run before it checks
 * labels, flags and request counts. holdNext freezes a reply so that the state in between can be
 * seen. Counts add up over a whole test, so many checks compare with a number read earlier. Theme,
 * language and reduced motion are shared settings that outlast a screen.
 */
#include "features/support/presentation/support_screen.h"
#include "features/support/presentation/support_ticket_screen.h"
#include "features/support/presentation/support_views.h"

#include "core/api/format_exception.h"
#include "features/notifications/data/notification_inbox.h"
#include "features/notifications/presentation/notifications_screen.h"
#include "features/profile/presentation/profile_screen.h"
#include "features/servers/data/backend_servers_repository.h"
#include "features/servers/data/servers_picker_state.h"
#include "features/servers/presentation/servers_screen.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/snack_bar.h"
#include "tests/features/notifications/screens_fixture.h"
#include "tests/support/pull_gesture.h"
#include "tests/support/screen_window.h"
#include "tests/support/unbroken_texts.h"
#include "shared/widgets/motion.h"
#include "shared/widgets/motion_preferences.h"
#include "shared/widgets/progress_mark.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollArea>
#include <QSignalSpy>
#include <QScrollBar>
#include <QWheelEvent>

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>

#include <algorithm>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// The default subject carries markup and the message an ampersand on purpose: a label that read
// them as rich text would show something other than the literal characters the tests compare with.
// The owner, category and times are fixed, so a test that needs other values overwrites them in
// the returned object.
Json ticketJson(const char *id, const char *status = "OPEN", const char *subject = "Cannot connect <b>now</b>")
{
    return Json{{"id", id},
                {"userId", "u1"},
                {"subject", subject},
                {"message", "The VPN stops after a minute & does not come back."},
                {"category", "CONNECTION"},
                {"status", status},
                {"createdAt", "2026-03-05T09:00:00Z"},
                {"updatedAt", "2026-03-05T09:07:00Z"}};
}

// Messages made here share one id and one time, so their place in the array is what sets them
// apart in order. The tests that expect the senders in a given order rely on the screen keeping
// the order of the answer.
Json messageJson(const char *role, const char *text)
{
    return Json{{"id", "m"}, {"ticketId", "t1"}, {"senderRole", role}, {"message", text},
                {"createdAt", "2026-03-05T09:05:00Z"}};
}

Json detailsJson(const char *status = "OPEN", QList<Json> messages = {})
{
    // Starts as an explicit array because a default Json is null: with no messages the loop adds
    // nothing, and the answer would then carry "messages": null in place of an empty list.
    Json list = Json::array();
    for (const Json &m : messages) {
        list.push_back(m);
    }
    return Json{{"ticket", ticketJson("t1", status)}, {"messages", list}};
}

// One message for each of the three sender roles, in the order the sender labels are checked
// against. Three messages is also the count that later tests use to tell a loaded conversation
// from the empty one of detailsJson().
Json conversation()
{
    return detailsJson("WAITING_USER", {messageJson("USER", "It drops every minute. <script>alert(1)</script>"),
                                        messageJson("STAFF", "Which server do you use?"),
                                        messageJson("BOT", "The ticket was moved to the network team.")});
}

// A conversation whose every text has no place to break: a pasted digest, a token
// and a run of mathematical letters, under a subject of one long word.
Json unbrokenConversation()
{
    // The digest is 7 + 4 × 16 = 71 characters with no space in it. It is put together from short
    // pieces, but the conversation receives one run.
    const std::string digest = "sha256:" + std::string("9f86d081884c7d65") + "9f86d081884c7d65" + "9f86d081884c7d65"
        + "9f86d081884c7d65";
    // 4 + 8 × 12 = 100 characters, used both as the subject and as the staff message, so that the
    // title and a bubble meet the same unbreakable text.
    const std::string token = "tok_" + QStringLiteral("Zq7Xw3Kp").repeated(12).toStdString();
    // Each of these letters lies outside the basic plane: 30 letters take 60 UTF-16 units. Cutting
    // or wrapping between two units of one letter would leave half a surrogate pair on the screen.
    const std::string letters = QStringLiteral("\U0001D400\U0001D401\U0001D41A").repeated(10).toStdString();
    Json ticket = ticketJson("t1", "IN_PROGRESS");
    ticket["subject"] = token;
    // The c_str() pointers need to live only until messageJson returns, because the JSON value
    // makes its own copy of the characters.
    return Json{{"ticket", ticket},
                {"messages", {messageJson("USER", digest.c_str()), messageJson("STAFF", token.c_str()),
                              messageJson("BOT", letters.c_str())}}};
}

// Holds the new-ticket dialog open until the test closes it; its input is of no interest.
QCoro::Task<void> keepCreateTicketDialog(QCoro::Task<std::optional<CreateTicketInput>> dialog)
{
    // The task is taken by value, so this coroutine's frame owns it for as long as the dialog is
    // open. The wait ends when the dialog does, and the result is dropped.
    co_await std::move(dialog);
}

// Adds a signed-in user and a support service on top of the shared screen fixture. The list screen
// is built without this service, while the conversation screen gets it handed in.
class SupportScreensTest : public ScreensTestBase {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, since signing in builds on what it prepares. Each
        // test therefore starts with a session already in place.
        ScreensTestBase::SetUp();
        signIn();
    }
    // With details given, the screen shows them and sends no request at the start; without them it
    // has to load the ticket itself. The id is fixed to t1, the same ticket that ticketGets()
    // counts.
    SupportTicketScreen *openTicket(std::optional<SupportTicketDetails> initial = std::nullopt)
    {
        return open(new SupportTicketScreen(service, QStringLiteral("t1"), std::move(initial)));
    }
    // Counts from the start of the test, quiet refreshes included. A test that has already loaded
    // the ticket must compare with an earlier reading or with a running total.
    int ticketGets() const { return requestsTo("GET", "/api/support/tickets/t1"); }

    // The order of these two members matters: the service is built from the client, so the client
    // must be declared first. Members are destroyed in reverse, which also keeps the client alive
    // for the service's whole life. The backend belongs to the base class and so already has its
    // address here.
    BackendHttpClient http{backendClientOptions(BackendClientProfile::standard, backend.origin())};
    SupportApiService service{http};
};

TEST_F(SupportScreensTest, ATicketOpenedWithItsDetailsRefreshesQuietlyEveryFifteenSeconds)
{
    // The answer holds three messages while the screen is opened with none, so the sender labels
    // checked further down can have come only from the refresh.
    backend.onJson("GET", "/api/support/tickets/t1", 200, conversation());
    auto *screen = openTicket(SupportTicketDetails::fromJson(detailsJson()));
    settle();
    EXPECT_EQ(ticketGets(), 0) << "nothing to load at the start";
    EXPECT_EQ(screen->scrollsToEnd(), 1);
    EXPECT_EQ(visibleTexts(screen, "supportTicketNoMessages"), QStringList{"No messages yet."});

    // The interval is checked at its edge: 14,999 ms bring no request, and one more millisecond
    // makes 15,000 and brings the first.
    advance(14999);
    EXPECT_EQ(ticketGets(), 0);
    advance(1);
    // Both halves are needed. The count rises when the request reaches the backend, before the
    // screen has its answer, and the in-flight flag is also false before the refresh has started.
    ASSERT_TRUE(pumpUntil([&] { return !screen->refreshInFlight() && ticketGets() == 1; }));
    EXPECT_EQ(screen->scrollsToEnd(), 2) << "every answer scrolls to the newest message";
    EXPECT_EQ(visibleTexts(screen, "supportMessageSender"), (QStringList{"You", "Tovra Support", "System"}));
    EXPECT_EQ(visibleTexts(screen, "supportMessageText").first(),
              QStringLiteral("It drops every minute. <script>alert(1)</script>"));
    // A QLabel left on its automatic format turns text that looks like markup into rich text.
    // Going through the labels of the whole screen catches one added later without the plain
    // format; labels with no text are passed over.
    for (QLabel *label : screen->findChildren<QLabel *>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        }
    }

    // A quiet refresh that fails leaves the conversation and shows no banner.
    backend.onJson("GET", "/api/support/tickets/t1", 500, R"({"code":"BROKEN"})");
    // The failing answer arrives on the second tick. The three senders must still be there
    // afterwards, which shows that the failure neither cleared the details nor swapped the view.
    advance(15000);
    ASSERT_TRUE(pumpUntil([&] { return ticketGets() == 2 && !screen->refreshInFlight(); }));
    EXPECT_FALSE(screen->errorText().has_value());
    EXPECT_EQ(visibleTexts(screen, "supportMessageSender").size(), 3);

    // Live notices during a refresh fold into one quiet rerun; the refresh action is off meanwhile.
    backend.onJson("GET", "/api/support/tickets/t1", 200, conversation());
    // The hold has to be in place before the notice goes out, otherwise the reply could come back
    // before the notices below fall inside the refresh.
    HeldReply held = backend.holdNext("GET", "/api/support/tickets/t1");
    live->announce();
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_FALSE(child<QToolButton>(screen, "supportTicketRefresh")->isEnabled());
    live->announce();
    live->announce();
    advance(15000); // a tick during a refresh is skipped
    held.release();
    ASSERT_TRUE(pumpUntil([&] { return ticketGets() == 4 && !screen->refreshInFlight(); }));
    // The running total is 2 earlier requests + 1 held + 1 rerun = 4, although two notices and a
    // timer tick came during the held one. Settling before the count is read again gives a surplus
    // fifth request time to show up.
    settle();
    EXPECT_EQ(ticketGets(), 4);
    EXPECT_TRUE(child<QToolButton>(screen, "supportTicketRefresh")->isEnabled());
}

TEST_F(SupportScreensTest, AFailedFirstLoadShowsTheErrorAndDismissLeavesTheGenericText)
{
    // The body carries both a code and a message with markup. The expected text is the app's own
    // sentence for that code, so the server's wording must not reach the screen.
    backend.onJson("GET", "/api/support/tickets/t1", 404, R"({"code":"SUPPORT_TICKET_NOT_FOUND","message":"<i>gone</i>"})");
    auto *screen = openTicket();
    ASSERT_TRUE(pumpUntil([&] { return screen->errorText().has_value(); }));
    EXPECT_EQ(visibleTexts(screen, "supportErrorMessage"), QStringList{"Support ticket was not found."});
    EXPECT_EQ(visibleTexts(screen, "supportTicketBannerText"), QStringList{"Support ticket was not found."});
    // The same error stands in two places: the banner and the middle of the empty screen.
    // Dismissing clears the error itself, so the banner goes, while the middle falls back to a
    // general text because there are still no details to show.
    click(child(screen, "supportTicketBannerDismiss"));
    pumpFor(2);
    EXPECT_EQ(visibleTexts(screen, "supportErrorMessage"), QStringList{"Could not open ticket."});
    EXPECT_TRUE(visibleTexts(screen, "supportTicketBannerText").isEmpty());
    render(QStringLiteral("support_ticket_error"));

    // A quiet refresh that succeeds shows the conversation.
    backend.onJson("GET", "/api/support/tickets/t1", 200, conversation());
    // A live notice triggers the quiet path here, with no press on a retry button. A first load
    // that failed can therefore still be made good by the next notice.
    live->announce();
    ASSERT_TRUE(pumpUntil([&] { return screen->details().has_value(); }));
    EXPECT_EQ(visibleTexts(screen, "supportMessageSender").size(), 3);
}

TEST_F(SupportScreensTest, SendingKeepsTheTextOnFailureAndClearsItOnSuccess)
{
    auto *screen = openTicket(SupportTicketDetails::fromJson(conversation()));
    auto *composer = child<QPlainTextEdit>(screen, "supportTicketComposer");
    auto *send = child<QPushButton>(screen, "supportTicketSend");
    // Three spaces are empty after trimming, so the click must end before a request is made.
    composer->setPlainText(QStringLiteral("   "));
    click(send);
    settle();
    EXPECT_EQ(requestsTo("POST", "/api/support/tickets/t1/messages"), 0) << "a blank composer sends nothing";

    composer->setPlainText(QStringLiteral("  Netherlands, VLESS  "));
    // This reply is never released while the client waits, which is what forces the time-out
    // below. The hold covers one request, so the second send gets the ordinary answer.
    HeldReply held = backend.holdNext("POST", "/api/support/tickets/t1/messages");
    click(send);
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_TRUE(screen->isSending());
    EXPECT_FALSE(send->isEnabled());
    // The request carries the trimmed text, while the composer keeps the spaces as typed until the
    // send succeeds. Both are checked, because trimming the composer itself would alter the user's
    // draft after a failure.
    EXPECT_EQ(held.request().json(), Json({{"message", "Netherlands, VLESS"}}));
    advance(20000); // the client's time-out
    ASSERT_TRUE(pumpUntil([&] { return !screen->isSending(); }));
    EXPECT_EQ(screen->errorText(), QStringLiteral("The support server timed out. Please try again."));
    EXPECT_EQ(composer->toPlainText(), QStringLiteral("  Netherlands, VLESS  "));
    EXPECT_TRUE(send->isEnabled());

    // The answer to a send is a whole conversation: 3 messages + the new one = 4. Waiting for 4
    // shows that the screen took its details from this answer, as it was opened with 3.
    Json answer = conversation();
    answer["messages"].push_back(messageJson("USER", "Netherlands, VLESS"));
    backend.onJson("POST", "/api/support/tickets/t1/messages", 200, answer);
    click(send);
    ASSERT_TRUE(pumpUntil([&] { return !screen->isSending() && screen->details()->messages.size() == 4; }));
    EXPECT_EQ(composer->toPlainText(), QString());
    EXPECT_FALSE(screen->errorText().has_value());
    // The abandoned first request is answered only now, after the checks, so its late reply can
    // play no part in them.
    held.release(FakeReply::json(200, "{}"));
}

TEST_F(SupportScreensTest, AClosedTicketShowsTheNoticeInPlaceOfTheComposer)
{
    auto *screen = openTicket(SupportTicketDetails::fromJson(detailsJson("CLOSED", {messageJson("STAFF", "Solved.")})));
    EXPECT_EQ(visibleTexts(screen, "supportTicketClosedNotice"),
              QStringList{"This ticket is closed. New messages cannot be sent."});
    // The composer still exists on a closed ticket and is merely hidden, so it is looked up and
    // then asked for its visibility relative to the screen.
    EXPECT_FALSE(child(screen, "supportTicketComposer")->isVisibleTo(screen));
    EXPECT_EQ(visibleTexts(screen, "supportStatusChip"), QStringList{"Closed"});
}

TEST_F(SupportScreensTest, OpenedWithATicketIdTheConversationOpensOverTheList)
{
    backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", {ticketJson("t1")}}});
    backend.onJson("GET", "/api/support/tickets/t1", 200, conversation());
    // All three arguments can compete here: a message alone would open the new-ticket dialog, as
    // the next test shows, but a ticket id takes precedence over it.
    open(new SupportScreen(QString(), QStringLiteral("a message that does not open the dialog"), QStringLiteral("t1")));
    ASSERT_TRUE(pumpUntil([&] { return topAs<SupportTicketScreen>() != nullptr; }));
    EXPECT_EQ(currentAppDialog(window.get()), nullptr) << "only the ticket opens";
    ASSERT_TRUE(pumpUntil([&] { return topAs<SupportTicketScreen>()->details().has_value(); }));
    // The list underneath loads once while the ticket lies over it. Going back must leave the
    // count at 1, unlike the return from a newly created ticket, where the list has something new
    // to fetch.
    EXPECT_EQ(requestsTo("GET", "/api/support/tickets"), 1);
    navigator->pop();
    pumpFor(5);
    settle();
    EXPECT_EQ(requestsTo("GET", "/api/support/tickets"), 1) << "no reload after that ticket closes";
}

TEST_F(SupportScreensTest, AnInitialMessageOpensThePrefilledDialogAndACreatedTicketOpensAtOnce)
{
    backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", Json::array()}});
    Json created = conversation();
    // A different id from the t1 of the helpers, so that a request for the created ticket would be
    // counted under a path of its own.
    created["ticket"]["id"] = "t9";
    backend.onJson("POST", "/api/support/tickets", 201, created);
    auto *screen = open(new SupportScreen(QStringLiteral("Cannot connect to VPN"),
                                          QStringLiteral("Connection failed: handshake timed out")));
    ASSERT_TRUE(pumpUntil([&] { return currentAppDialog(window.get()) != nullptr; }));
    auto *dialog = currentAppDialog(window.get())->findChild<CreateTicketDialog *>();
    ASSERT_NE(dialog, nullptr);
    // With a message handed in, the category starts as CONNECTION. The dialog test further down
    // passes a subject alone and gets GENERAL.
    EXPECT_EQ(dialog->category(), QStringLiteral("CONNECTION"));
    EXPECT_EQ(child<QLineEdit>(dialog, "createTicketSubject")->text(), QStringLiteral("Cannot connect to VPN"));
    render(QStringLiteral("support_new_ticket_dialog"));
    dialog->send();
    ASSERT_TRUE(pumpUntil([&] { return topAs<SupportTicketScreen>() != nullptr; }));
    EXPECT_EQ(backend.requestsTo("POST", "/api/support/tickets").first().json()["category"], "CONNECTION");
    EXPECT_EQ(requestsTo("GET", "/api/support/tickets/t9"), 0) << "the answer of the creation is shown as it is";
    // Read before the pop, because the reload is started by the ticket closing. The list that was
    // loaded at the start is already part of this number.
    const int lists = requestsTo("GET", "/api/support/tickets");
    navigator->pop();
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("GET", "/api/support/tickets") == lists + 1; }));
    EXPECT_EQ(navigator->top(), screen);
}

TEST_F(SupportScreensTest, PullingTheListsReloadsVisiblyAndCreatingShowsTheWorkingSnackBar)
{
    backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", {ticketJson("t1")}}});
    auto *screen = open(new SupportScreen());
    ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
    // The first load has ended by this point, so the reply held here is the one the pull asks for.
    HeldReply list = backend.holdNext("GET", "/api/support/tickets");
    testing::pullDownToRefresh(child<QScrollArea>(screen, "supportTicketList"));
    ASSERT_TRUE(list.waitForArrival());
    // isLoading() stands for a load the user can see, and it takes the list away in favour of the
    // progress mark. Quiet reloads are followed through loadInFlight() instead, which is why both
    // are waited for in these tests.
    EXPECT_TRUE(screen->isLoading());
    EXPECT_TRUE(child(screen, "supportProgress")->isVisible()) << "the list gives way to the progress mark";
    list.release();
    ASSERT_TRUE(pumpUntil([&] { return !screen->loadInFlight(); }));
    EXPECT_EQ(visibleTexts(screen, "supportTicketCardSubject").size(), 1);

    backend.onJson("POST", "/api/support/tickets", 500, R"({"code":"BOOM"})");
    // Without the hold the failure could replace the working text before it is read. The 500
    // registered above is what the held request answers with once released.
    HeldReply create = backend.holdNext("POST", "/api/support/tickets");
    click(child(screen, "supportNewTicket"));
    ASSERT_TRUE(pumpUntil([&] { return currentAppDialog(window.get()) != nullptr; }));
    auto *dialog = currentAppDialog(window.get())->findChild<CreateTicketDialog *>();
    child<QLineEdit>(dialog, "createTicketSubject")->setText(QStringLiteral("Slow"));
    child<QPlainTextEdit>(dialog, "createTicketMessage")->setPlainText(QStringLiteral("Pages load slowly."));
    dialog->send();
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("POST", "/api/support/tickets") == 1; }));
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("Creating ticket…"));
    ASSERT_NE(currentSnackBar(screen), nullptr);
    EXPECT_NE(currentSnackBar(screen)->findChild<ProgressMark *>(), nullptr);
    create.release();
    // The same snack bar place goes from working to failed. Waiting for the new text first makes
    // sure that the missing progress mark is looked for on the error bar and not on the old one.
    ASSERT_TRUE(pumpUntil([&] { return currentSnackBarText(screen) == QStringLiteral("The support request failed."); }));
    EXPECT_EQ(currentSnackBar(screen)->findChild<ProgressMark *>(), nullptr) << "an error has no progress mark";
    // A failed creation brings the dialog back, so it has to be cancelled here before the test can
    // go on to the ticket screen.
    ASSERT_NE(waitForDialogNamed(window.get(), "createTicketDialog",
                                 [this](const std::function<bool()> &done) { return pumpUntil(done); }),
              nullptr);
    click(child(openDialog(window.get()), "createTicketCancel"));
    settle();

    backend.onJson("GET", "/api/support/tickets/t1", 200, conversation());
    auto *ticket = openTicket();
    ASSERT_TRUE(pumpUntil([&] { return ticket->details().has_value(); }));
    // The first load has already been counted, so the pull is expected to add exactly one to this
    // reading.
    const int gets = ticketGets();
    testing::pullDownToRefresh(child<QScrollArea>(ticket, "supportConversation"));
    ASSERT_TRUE(pumpUntil([&] { return ticketGets() == gets + 1 && !ticket->isLoading(); }));
    EXPECT_TRUE(child(ticket, "supportConversation")->isVisible());
}

// A creation the backend refuses brings the dialog back with everything the user
// typed and why it failed; sending it again creates the same ticket.
TEST_F(SupportScreensTest, AFailedCreationOpensTheDialogAgainWithWhatWasTyped)
{
    backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", {ticketJson("t1")}}});
    const QString subject = QStringLiteral("Pages load slowly");
    // The opening sentence with its trailing space is 27 characters, so the filler brings the
    // message to exactly the limit: 27 + 9,973 = 10,000. A copy that lost or added one character
    // on the way back into the dialog would show.
    const QString message = QStringLiteral("Every page takes a minute. ") + QString(CreateTicketDialog::kMessageLimit - 27, QLatin1Char('x'));
    const auto pumpUntilDone = [this](const std::function<bool()> &done) { return pumpUntil(done); };
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        backend.onJson("POST", "/api/support/tickets", 500, R"({"code":"BOOM"})");
        // The request count runs on over both passes of the loop: each pass sends twice, one
        // refusal and one success. A fixed number would hold in the first pass only.
        const int posts = requestsTo("POST", "/api/support/tickets");
        auto *screen = open(new SupportScreen());
        ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        click(child(screen, "supportNewTicket"));
        QWidget *first = waitForDialogNamed(window.get(), "createTicketDialog", pumpUntilDone);
        ASSERT_NE(first, nullptr);
        child<QLineEdit>(first, "createTicketSubject")->setText(subject);
        child<QPlainTextEdit>(first, "createTicketMessage")->setPlainText(message);
        // Index 2 is PAYMENT. It differs from GENERAL, where an empty dialog starts, and from
        // CONNECTION, where a dialog with a prefilled message starts, so only a category that was
        // really carried over passes.
        child<QComboBox>(first, "createTicketCategory")->setCurrentIndex(2);
        EXPECT_FALSE(child(first, "createTicketFailure")->isVisibleTo(first)) << "nothing failed yet";
        click(child(first, "createTicketSend"));
        // Between the closing of the first dialog and the opening of the second there may be no
        // dialog at all, so openDialog is tested before its children are read. The visible failure
        // text tells the returned dialog from the first, which has none.
        ASSERT_TRUE(pumpUntil([&] {
            return requestsTo("POST", "/api/support/tickets") == posts + 1 && openDialog(window.get())
                && !visibleTexts(openDialog(window.get()), "createTicketFailure").isEmpty();
        }));
        // The dialog is looked up again and not reached through the earlier pointer, since what
        // came back is to be judged by itself. The cast also confirms its type before category()
        // is used.
        auto *again = qobject_cast<CreateTicketDialog *>(openDialog(window.get()));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(child<QLineEdit>(again, "createTicketSubject")->text(), subject);
        EXPECT_EQ(child<QPlainTextEdit>(again, "createTicketMessage")->toPlainText(), message);
        EXPECT_EQ(again->category(), QStringLiteral("PAYMENT"));
        EXPECT_EQ(visibleTexts(again, "createTicketFailure"), QStringList{"The support request failed."});
        EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("The support request failed."));
        EXPECT_EQ(topAs<SupportScreen>(), screen) << "no ticket screen";
        // The message is at its full length here, so these checks show that a long text cannot
        // push the reason or the Send button out of view.
        EXPECT_TRUE(wholeInView(child(again, "createTicketFailure")));
        EXPECT_TRUE(wholeInView(child(again, "createTicketSend")));
        render(QStringLiteral("support_new_ticket_failed_") + (dark ? QStringLiteral("dark") : QStringLiteral("light")));

        Json created = conversation();
        created["ticket"]["id"] = "t9";
        backend.onJson("POST", "/api/support/tickets", 201, created);
        // Sent with nothing typed in between: the dialog that came back must be able to go out as
        // it stands.
        again->send();
        ASSERT_TRUE(pumpUntil([&] { return topAs<SupportTicketScreen>() != nullptr; }));
        // Takes the last request because the refused one is in the same list and has the same
        // path.
        const Json sent = backend.requestsTo("POST", "/api/support/tickets").last().json();
        EXPECT_EQ(sent["subject"], subject.toStdString());
        EXPECT_EQ(sent["message"], message.toStdString());
        EXPECT_EQ(sent["category"], "PAYMENT");
        // Leaves both the ticket and the list screen, so that the next pass opens its screens on
        // an empty stack under the other theme. The short pump after each pop lets the closing
        // run.
        while (navigator->canPop()) {
            navigator->pop();
            pumpFor(3);
        }
    }
    // The theme belongs to the whole application, so it is put back to dark for what follows.
    applyAppTheme(AppTheme::darkTheme());

    // Given up: the dialog that came back is cancelled and nothing more is sent.
    backend.onJson("POST", "/api/support/tickets", 500, R"({"code":"BOOM"})");
    auto *screen = open(new SupportScreen());
    ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
    click(child(screen, "supportNewTicket"));
    QWidget *dialog = waitForDialogNamed(window.get(), "createTicketDialog", pumpUntilDone);
    ASSERT_NE(dialog, nullptr);
    child<QLineEdit>(dialog, "createTicketSubject")->setText(subject);
    child<QPlainTextEdit>(dialog, "createTicketMessage")->setPlainText(message);
    // Read just before the click. The final comparison with posts + 1 then means the one refused
    // request and no second one after Cancel.
    const int posts = requestsTo("POST", "/api/support/tickets");
    click(child(dialog, "createTicketSend"));
    ASSERT_TRUE(pumpUntil([&] {
        return requestsTo("POST", "/api/support/tickets") == posts + 1 && openDialog(window.get())
            && visibleTexts(openDialog(window.get()), "createTicketFailure").size() == 1;
    }));
    click(child(openDialog(window.get()), "createTicketCancel"));
    settle();
    EXPECT_EQ(openDialog(window.get()), nullptr);
    EXPECT_EQ(requestsTo("POST", "/api/support/tickets"), posts + 1);
    EXPECT_EQ(topAs<SupportScreen>(), screen);
}

TEST_F(SupportScreensTest, LiveNoticesDuringALoadBecomeOneQuietRerunAndAQuietSuccessKeepsTheErrorView)
{
    backend.onJson("GET", "/api/support/tickets", 503, R"({"code":"DOWN"})");
    auto *screen = open(new SupportScreen());
    // Both conditions matter: the error may be set while the load is still ending, and a notice
    // sent at that moment would fold into it and spoil the count below.
    ASSERT_TRUE(pumpUntil([&] { return screen->errorText().has_value() && !screen->loadInFlight(); }));
    EXPECT_EQ(visibleTexts(screen, "supportErrorMessage"), QStringList{"The support request failed."});

    backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", {ticketJson("t1"), ticketJson("t2", "CLOSED")}}});
    HeldReply held = backend.holdNext("GET", "/api/support/tickets");
    live->announce();
    ASSERT_TRUE(held.waitForArrival());
    live->announce();
    live->announce();
    held.release();
    // The total is 1 failed load + 1 held reload + 1 rerun for the two notices = 3. The settle
    // that follows leaves time for a fourth to appear before the number is checked again.
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("GET", "/api/support/tickets") == 3 && !screen->loadInFlight(); }));
    settle();
    EXPECT_EQ(requestsTo("GET", "/api/support/tickets"), 3);
    // The data and the view part ways here: the quiet reload has stored two tickets, yet the error
    // view stays until the user refreshes.
    EXPECT_EQ(screen->tickets().size(), 2);
    EXPECT_EQ(visibleTexts(screen, "supportErrorMessage"), QStringList{"The support request failed."})
        << "only a visible load clears the error";

    click(child(screen, "supportRefresh"));
    ASSERT_TRUE(pumpUntil([&] { return !screen->loadInFlight(); }));
    EXPECT_EQ(visibleTexts(screen, "supportTicketCardSubject").size(), 2);
    EXPECT_EQ(visibleTexts(screen, "supportTicketCardSubject").first(), QStringLiteral("Cannot connect <b>now</b>"));
    EXPECT_TRUE(child(screen, "supportNewTicket")->isVisible());

    screen->selectTab(1);
    pumpFor(2);
    EXPECT_FALSE(child(screen, "supportNewTicket")->isVisible()) << "no floating button on the FAQ tab";
    // The contact button on the FAQ page does two things in a row: it goes back to the ticket tab
    // and then opens the dialog. With no message to prefill, the category is the general one.
    click(child(screen, "supportFaqContact"));
    ASSERT_TRUE(pumpUntil([&] { return currentAppDialog(window.get()) != nullptr; }));
    EXPECT_EQ(screen->currentTab(), 0);
    EXPECT_EQ(currentAppDialog(window.get())->findChild<CreateTicketDialog *>()->category(), QStringLiteral("GENERAL"));
}

// A quiet reload (a reply of the staff, a read, a plan change) makes the cards anew
// inside the same list: the place the user scrolled to stays, and the new answer shows.
TEST_F(SupportScreensTest, AQuietReloadKeepsTheListAndThePlaceScrolledTo)
{
    // Builds twenty tickets of which just the last takes the given status. The two answers of this
    // test therefore differ in one card at the very end of the list.
    const auto tickets = [](const char *lastStatus) {
        Json list = Json::array();
        for (int i = 0; i < 20; ++i) {
            const std::string id = "t" + std::to_string(i);
            list.push_back(ticketJson(id.c_str(), i == 19 ? lastStatus : "OPEN"));
        }
        return Json{{"tickets", list}};
    };
    backend.onJson("GET", "/api/support/tickets", 200, tickets("OPEN"));
    auto *screen = open(new SupportScreen());
    ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading() && !screen->loadInFlight(); }));
    settle();
    auto *list = child<QScrollArea>(screen, "supportTicketList");
    ASSERT_NE(list, nullptr);
    // A precondition of the case: with a shorter list the scroll bar would clamp the 600 set
    // below, and the later comparison would test something else.
    ASSERT_GT(list->verticalScrollBar()->maximum(), 600) << "the list must be long enough to scroll";
    list->verticalScrollBar()->setValue(600);
    settle();

    backend.onJson("GET", "/api/support/tickets", 200, tickets("WAITING_USER"));
    const int before = requestsTo("GET", "/api/support/tickets");
    live->announce();
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("GET", "/api/support/tickets") == before + 1 && !screen->loadInFlight(); }));
    settle();
    QScrollArea *shown = nullptr;
    // The list is looked up by name among all scroll areas, and the visible one is kept. If a
    // reload put a second list in place of the first, this would find the new one and the pointer
    // comparison would fail.
    for (QScrollArea *area : screen->findChildren<QScrollArea *>(QStringLiteral("supportTicketList"))) {
        if (area->isVisibleTo(screen)) {
            shown = area;
        }
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown, list) << "the same list";
    EXPECT_EQ(shown->verticalScrollBar()->value(), 600);
    // The changed card is the last one, so the list is scrolled to its end before the last visible
    // status is read. That status proves the cards are new although the list and its position were
    // kept.
    shown->verticalScrollBar()->setValue(shown->verticalScrollBar()->maximum());
    settle();
    EXPECT_EQ(visibleTexts(screen, "supportStatusChip").last(), QStringLiteral("Waiting for you"));
}

TEST_F(SupportScreensTest, TheTabsSlideBetweenTheirPagesOrSwitchAtOnceUnderReducedMotion)
{
    backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", {ticketJson("t1")}}});
    // The preference is one shared instance, so the value found here is given back at the end for
    // the tests that run afterwards.
    const bool before = MotionPreferences::instance().reduceMotion();
    for (const bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced motion" : "full motion");
        MotionPreferences::instance().setReduceMotion(reduced);
        auto *screen = open(new SupportScreen());
        ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        auto *pages = screen->findChild<QStackedWidget *>();
        ASSERT_NE(pages, nullptr);
        // A slide shows itself as a visible helper widget inside the page stack. The lambda
        // searches anew at each call, because such a widget can come and go between two checks.
        const auto sliding = [&] {
            const auto slides = pages->findChildren<QWidget *>(QString::fromLatin1(kPageSlideName));
            return std::any_of(slides.begin(), slides.end(), [](QWidget *slide) { return slide->isVisible(); });
        };
        // The screen opens on tab 0, so going to 1 and back to 0 makes both steps a real change.
        for (const int tab : {1, 0}) {
            screen->selectTab(tab);
            // Asked straight after the selection, before any event runs. The current index must
            // already be the new one in both modes; the slide is merely drawn over a switch that
            // has been made.
            EXPECT_EQ(sliding(), !reduced) << tab;
            EXPECT_EQ(pages->currentIndex(), tab);
            finishTransitions(screen);
            EXPECT_FALSE(sliding()) << tab;
            // After the slide the page must fill the stack exactly. A page left at an offset from
            // the movement would still be visible, so visibility alone would not reveal it.
            EXPECT_EQ(pages->currentWidget()->geometry(), pages->rect());
            EXPECT_TRUE(pages->currentWidget()->isVisible());
            EXPECT_EQ(child(screen, "supportNewTicket")->isVisible(), tab == 0);
        }
    }
    MotionPreferences::instance().setReduceMotion(before);
}

TEST_F(SupportScreensTest, TheDialogChecksCodePointsAfterTrimmingAndKeepsItsLimits)
{
    // The flags say whether each field is expected to pass. The fields are checked independently,
    // so one bad field must not raise the other one's error.
    struct Case {
        const char *name;
        QString subject;
        QString message;
        bool subjectOk;
        bool messageOk;
    };
    // One character, but two UTF-16 units. Two of them have a QString size of 4, which a plain
    // size check against the minimum of 3 would accept, while they are 2 code points and must be
    // refused. Three of them pass.
    const QString emoji = QString::fromUcs4(U"😀");
    // The padded rows work the same way for trimming: "ab " is 3 units long but 2 after trimming,
    // and the message in spaces is 13 units long but 9 after trimming, one short of the minimum.
    const Case cases[] = {
        {"three letters and a space", "abc ", "0123456789", true, true},
        {"two letters and a space", "ab ", "0123456789", false, true},
        {"nine letters in spaces", "abc", "  123456789  ", true, false},
        {"two astral characters", emoji + emoji, "0123456789", false, true},
        {"three astral characters", emoji + emoji + emoji, "0123456789", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *dialog = new CreateTicketDialog(false, QString(), QString(), window.get());
        child<QLineEdit>(dialog, "createTicketSubject")->setText(c.subject);
        child<QPlainTextEdit>(dialog, "createTicketMessage")->setPlainText(c.message);
        dialog->send();
        // isHidden() reports the label's own state. isVisible() would be false for both labels in
        // any case, because this dialog is never shown.
        EXPECT_EQ(!child<QLabel>(dialog, "createTicketSubjectError")->isHidden(), !c.subjectOk);
        EXPECT_EQ(!child<QLabel>(dialog, "createTicketMessageError")->isHidden(), !c.messageOk);
        if (!c.subjectOk) {
            EXPECT_EQ(child<QLabel>(dialog, "createTicketSubjectError")->text(), QStringLiteral("At least 3 characters"));
        }
        delete dialog;
    }
    CreateTicketDialog dialog(true, QStringLiteral("Тема"), QString());
    EXPECT_EQ(dialog.category(), QStringLiteral("GENERAL")) << "a subject alone keeps the general category";
    auto *subject = child<QLineEdit>(&dialog, "createTicketSubject");
    // The setter is held to the limit as well: of 200 characters the first 160 stay.
    subject->setText(QString(200, QLatin1Char('s')));
    EXPECT_EQ(subject->text().size(), 160);
    auto *message = child<QPlainTextEdit>(&dialog, "createTicketMessage");
    // Exactly 10,000 characters fit. The four inserted at the end come through the widget's own
    // insert call and not through a key, so this covers a way into the field that a key filter
    // alone would miss.
    message->setPlainText(QString(10000, QLatin1Char('m')));
    message->moveCursor(QTextCursor::End);
    message->insertPlainText(QStringLiteral("more"));
    EXPECT_EQ(message->toPlainText().size(), 10000);
}

// A key typed into a field that holds its limit is turned away before the field
// takes it: the text is not changed and set again (no revision, no undo step, no
// change signal), wherever the cursor stands. A key that only joins the character
// before it, and a key once there is room, still go in.
TEST_F(SupportScreensTest, AKeyRefusedByAFullFieldChangesNothingAndSetsNothingAgain)
{
    CreateTicketDialog dialog(false, QString(), QString(), window.get());
    dialog.show();
    auto *message = child<QPlainTextEdit>(&dialog, "createTicketMessage");
    auto *subject = child<QLineEdit>(&dialog, "createTicketSubject");
    // 9,990 + 9 letters + one thumb make 10,000 characters, while the QString size is 10,001
    // because the thumb takes two units. The counter must read 10000, so neither it nor the limit
    // can go by size().
    const QString full = QStringLiteral("abcdefghij").repeated(999) + QStringLiteral("abcdefghi") + QStringLiteral("\U0001F44D");
    message->setPlainText(full);
    subject->setText(QStringLiteral("s").repeated(160));
    ASSERT_EQ(child<QLabel>(&dialog, "createTicketMessageCounter")->text(), QStringLiteral("10000/10000"));
    message->setFocus();
    // The spies are made after the fields are filled, so they start at zero and any signal they
    // record comes from the keys below.
    QSignalSpy messageChanges(message, &QPlainTextEdit::textChanged);
    QSignalSpy subjectChanges(subject, &QLineEdit::textChanged);
    // The end, the middle and the very start. A field that accepted the key and then cut the
    // overflow from the end would look right with the cursor at the end, but would lose the last
    // character at the other two positions.
    for (const int position : {int(full.size()), 5000, 0}) {
        SCOPED_TRACE(position);
        QTextCursor cursor = message->textCursor();
        cursor.setPosition(position);
        message->setTextCursor(cursor);
        // Read after the cursor is placed. Comparing the document's revision and undo steps
        // catches a change that is undone at once, which a comparison of the text would miss.
        const int revision = message->document()->revision();
        const int undoSteps = message->document()->availableUndoSteps();
        // Letter, digit, space and Return are tried in turn, as Return adds a paragraph and not a
        // printable character.
        QTest::keyClick(message, Qt::Key_X);
        QTest::keyClicks(message, QStringLiteral("7 "));
        QTest::keyClick(message, Qt::Key_Return);
        EXPECT_EQ(message->document()->revision(), revision) << "the text was changed or set again";
        EXPECT_EQ(message->document()->availableUndoSteps(), undoSteps);
        EXPECT_EQ(messageChanges.count(), 0);
        EXPECT_EQ(message->textCursor().position(), position);
    }
    QTest::keyClick(subject, Qt::Key_Y);
    EXPECT_EQ(subjectChanges.count(), 0);
    EXPECT_EQ(subject->text(), QStringLiteral("s").repeated(160));
    EXPECT_EQ(message->toPlainText(), full);

    // A skin tone after the thumb joins it: still 10,000 characters, so it is taken.
    message->moveCursor(QTextCursor::End);
    // The event is built by hand, with key 0 and the character as its text, because no key
    // constant stands for a skin tone. It adds two units and one code point to the text, yet the
    // counter stays at 10000: joined code points count as one character for the limit.
    QKeyEvent tone(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("\U0001F3FD"));
    QCoreApplication::sendEvent(message, &tone);
    EXPECT_EQ(message->toPlainText(), full + QStringLiteral("\U0001F3FD"));
    EXPECT_EQ(child<QLabel>(&dialog, "createTicketMessageCounter")->text(), QStringLiteral("10000/10000"));
    // Once there is room, the next key is taken.
    message->setPlainText(full.chopped(2));
    message->moveCursor(QTextCursor::End);
    QTest::keyClick(message, Qt::Key_Z);
    EXPECT_EQ(message->toPlainText(), full.chopped(2) + QStringLiteral("z"));
    EXPECT_EQ(child<QLabel>(&dialog, "createTicketMessageCounter")->text(), QStringLiteral("10000/10000"));
}

// In the phone-sized window a Send with a short message shows why it did not go:
// the error and the counter are in view, in both languages and both themes.
TEST_F(SupportScreensTest, ARefusedSendShowsItsErrorInView)
{
    for (const bool dark : {true, false}) {
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        for (const bool ru : {true, false}) {
            SCOPED_TRACE(std::string(ru ? "ru " : "en ") + (dark ? "dark" : "light"));
            // The call that shows the dialog finishes only when the dialog closes. Detaching it
            // lets the test go on and work with the open dialog, where waiting for it here would
            // never return.
            detach(keepCreateTicketDialog(showCreateTicketDialog(window.get(), ru, QString(), QString())), QStringLiteral("test dialog"));
            QWidget *dialog = waitForDialogNamed(window.get(), "createTicketDialog",
                                                 [this](const std::function<bool()> &done) { return pumpUntil(done); });
            ASSERT_NE(dialog, nullptr);
            child<QLineEdit>(dialog, "createTicketSubject")->setText(QStringLiteral("Cannot connect"));
            // "It stops" is 8 characters, two short of the minimum, while the subject is long
            // enough. The refusal therefore comes from the message field alone.
            child<QPlainTextEdit>(dialog, "createTicketMessage")->setPlainText(QStringLiteral("It stops"));
            click(child(dialog, "createTicketSend"));
            settle();
            ASSERT_NE(openDialog(window.get()), nullptr) << "a refused send keeps the dialog";
            auto *error = child<QLabel>(dialog, "createTicketMessageError");
            EXPECT_EQ(error->text(), ru ? QStringLiteral("Опишите проблему подробнее — минимум 10 символов")
                                        : QStringLiteral("Please provide at least 10 characters"));
            EXPECT_TRUE(wholeInView(error)) << "seen: " << visibleRectInWindow(error).height() << " of "
                                            << error->height();
            EXPECT_TRUE(wholeInView(child(dialog, "createTicketMessageCounter")));
            EXPECT_TRUE(wholeInView(child(dialog, "createTicketSend")));
            render(QStringLiteral("support_new_ticket_short_message_") + (ru ? QStringLiteral("ru_") : QStringLiteral("en_")) +
                   (dark ? QStringLiteral("dark") : QStringLiteral("light")));
            // The dialog must be gone before the next pass, or the search by name could find this
            // one in place of the new one with the other language.
            closeAppDialog(dialog);
            settle();
        }
    }
    applyAppTheme(AppTheme::darkTheme());
}

// In a window too low for the whole form, the form scrolls and the refused field's
// error is scrolled into view.
TEST_F(SupportScreensTest, InALowWindowTheFormScrollsToTheFirstError)
{
    window->resize(390, 420);
    settle();
    detach(keepCreateTicketDialog(showCreateTicketDialog(window.get(), false, QString(), QString())), QStringLiteral("test dialog"));
    QWidget *dialog = waitForDialogNamed(window.get(), "createTicketDialog",
                                         [this](const std::function<bool()> &done) { return pumpUntil(done); });
    ASSERT_NE(dialog, nullptr);
    auto *scroll = child<QScrollArea>(dialog, "createTicketScroll");
    // Guards the case itself: if the form fitted at this height, the error would be in view with
    // no scrolling and the check below would prove nothing.
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the form must not fit here";
    // Only the subject is filled, so the first error is the one under the message, further down
    // the form than the field the user started with.
    child<QLineEdit>(dialog, "createTicketSubject")->setText(QStringLiteral("Cannot connect"));
    click(child(dialog, "createTicketSend"));
    settle();
    EXPECT_TRUE(wholeInView(child(dialog, "createTicketMessageError")));
    closeAppDialog(dialog);
    settle();
}

// The wheel over the category box scrolls the form unless the box has the focus.
TEST_F(SupportScreensTest, TheWheelChangesTheCategoryOnlyWhenTheBoxHasTheFocus)
{
    detach(keepCreateTicketDialog(showCreateTicketDialog(window.get(), false, QString(), QString())), QStringLiteral("test dialog"));
    auto *dialog = qobject_cast<CreateTicketDialog *>(waitForDialogNamed(
        window.get(), "createTicketDialog", [this](const std::function<bool()> &done) { return pumpUntil(done); }));
    ASSERT_NE(dialog, nullptr);
    auto *box = child<QComboBox>(dialog, "createTicketCategory");
    // Sends the given number of downward notches, 120 units each, to the middle of the box and
    // returns how many were accepted. An event left unaccepted is free for the form around the
    // box.
    const auto turnWheel = [box](int notches) {
        int accepted = 0;
        for (int i = 0; i < notches; ++i) {
            const QPointF at = QPointF(box->rect().center());
            QWheelEvent wheel(at, box->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(box, &wheel);
            accepted += wheel.isAccepted() ? 1 : 0;
        }
        return accepted;
    };
    // Puts the focus somewhere definite first, so that the result does not hang on which field the
    // dialog focuses when it opens.
    child(dialog, "createTicketSubject")->setFocus();
    settle();
    ASSERT_FALSE(box->hasFocus());
    // Five notches and not one: if the first turn gave the box the focus, the following ones would
    // change the category, and both this count and the category would show it.
    EXPECT_EQ(turnWheel(5), 0) << "the wheel goes on to the form";
    EXPECT_EQ(dialog->category(), QStringLiteral("GENERAL"));
    EXPECT_NE(box->focusPolicy(), Qt::WheelFocus) << "the wheel gives the box no focus";

    box->setFocus();
    settle();
    ASSERT_TRUE(box->hasFocus());
    // One notch moves one entry down, from GENERAL to CONNECTION, and the box accepts the event.
    EXPECT_EQ(turnWheel(1), 1);
    EXPECT_EQ(dialog->category(), QStringLiteral("CONNECTION"));
    closeAppDialog(dialog);
    settle();
}

TEST_F(SupportScreensTest, FailureTextsDatesAndCategories)
{
    // The auto parameter keeps the static type of each exception, so the pointer holds the real
    // class and the function under test can tell the kinds apart. The false asks for English.
    const auto error = [](auto exception) { return supportFriendlyError(std::make_exception_ptr(exception), false); };
    // The text depends on the code and not on the exception's message: the detail given here, like
    // the markup further down, must not appear in the result.
    EXPECT_EQ(error(BackendApiException(0, "NETWORK_ERROR", "secret detail")), QStringLiteral("Could not reach the support server."));
    EXPECT_EQ(error(BackendApiException(401, "AUTH_SESSION_EXPIRED", "x")),
              QStringLiteral("Your session has expired. Please sign in again."));
    EXPECT_EQ(error(BackendApiException(409, "SUPPORT_TICKET_CLOSED", "x")), QStringLiteral("This support ticket is already closed."));
    // A code without a sentence of its own falls back to the general failure text. Exceptions that
    // are not from the backend have their own two texts: one for a malformed answer, one for
    // everything else tried here.
    EXPECT_EQ(error(BackendApiException(500, "HTTP_500", "<b>boom</b>")), QStringLiteral("The support request failed."));
    EXPECT_EQ(error(FormatException("Invalid support tickets response")),
              QStringLiteral("The support server returned invalid data."));
    EXPECT_EQ(error(std::runtime_error("x")), QStringLiteral("Something went wrong. Please try again."));
    EXPECT_EQ(supportFriendlyError(std::make_exception_ptr(BackendApiException(0, "NETWORK_TIMEOUT", "x")), true),
              QStringLiteral("Сервер поддержки не ответил вовремя. Повторите попытку."));

    // 5 March at 9:07 has a single-digit day, month and hour, so the expected text shows both the
    // zero padding and that the day comes before the month.
    EXPECT_EQ(supportFormatDate(QDateTime(QDate(2026, 3, 5), QTime(9, 7))), QStringLiteral("05.03.2026 09:07"));
    // The lower-case names show that the lookup does not depend on upper case. "family" keeps a
    // Latin label even when Russian is asked for, and OTHER comes out with the Russian word for
    // general.
    EXPECT_EQ(supportCategoryLabel(QStringLiteral("family"), true), QStringLiteral("Family"));
    EXPECT_EQ(supportCategoryLabel(QStringLiteral("OTHER"), true), QStringLiteral("Общее"));
    EXPECT_EQ(supportCategoryLabel(QStringLiteral("payment"), false), QStringLiteral("Payment"));
}

// The tab bar and the category box are drawn from the active theme's roles, not
// in the platform's grey: the chosen tab in the accent, the box in the field fill.
TEST_F(SupportScreensTest, TheTabsAndTheCategoryBoxTakeTheThemesColours)
{
    backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", Json::array()}});
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const AppTheme theme = dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
        // The theme is applied before the screen and the dialog are made, so both are drawn from
        // its colours from their first frame.
        applyAppTheme(theme);
        auto *screen = open(new SupportScreen());
        ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        settle();
        auto *tabs = child<QTabBar>(screen, "supportTabs");
        const QImage bar = tabs->grab().toImage();
        const qreal ratio = bar.devicePixelRatio();
        // Widget positions are in logical pixels but the grabbed image is in device pixels. At a
        // ratio of 2 the point (6, 10) is pixel (12, 20); without the factor the sample would land
        // in the wrong place.
        const auto at = [&](const QImage &image, QPoint point) {
            return image.pixelColor(int(point.x() * ratio), int(point.y() * ratio));
        };
        // Just inside the tabs' rounded ends, clear of their icons and texts.
        const QRect chosen = tabs->tabRect(0);
        const QRect other = tabs->tabRect(1);
        // The two tabs are sampled at the same offset, so the second check shows that the accent
        // marks the chosen tab and does not fill the whole bar.
        EXPECT_EQ(at(bar, QPoint(chosen.left() + 6, chosen.center().y())).rgb(), theme.primary.rgb());
        EXPECT_NE(at(bar, QPoint(other.left() + 6, other.center().y())).rgb(), theme.primary.rgb());

        auto *dialog = new CreateTicketDialog(false, QString(), QString(), window.get());
        dialog->resize(320, 420);
        dialog->show();
        settle();
        auto *box = child<QComboBox>(dialog, "createTicketCategory");
        const QImage field = box->grab().toImage();
        // Sampled half-way across the box and 4 px below its top edge, and compared with the fill
        // colour the theme gives to text fields.
        EXPECT_EQ(at(field, QPoint(box->width() / 2, 4)).rgb(), theme.textFieldFill.rgb());
        delete dialog;
        while (navigator->canPop()) {
            navigator->pop();
            pumpFor(3);
        }
    }
    applyAppTheme(AppTheme::darkTheme());
}

// Each picture is checked for what it shows before it is saved.
TEST_F(SupportScreensTest, ScreensInBothThemes)
{
    // The three subjects are chosen by length: one that fits in the card's two lines, one too long
    // for them, and one short word. Their statuses differ too, so a chip on the wrong card would
    // be noticed.
    backend.onJson("GET", "/api/support/tickets", 200,
                   Json{{"tickets", {ticketJson("t1", "IN_PROGRESS"), ticketJson("t2", "WAITING_USER", "Payment went through but the plan is still inactive after an hour"), ticketJson("t3", "CLOSED", "Promo")}}});
    backend.onJson("GET", "/api/support/tickets/t1", 200, conversation());
    // The lambda opens and checks the screen, and runs once for each theme. An ASSERT inside it
    // leaves only the lambda, so the later pictures of this test are still attempted after a
    // failure.
    renderBothThemes(QStringLiteral("support_tickets"), [&] {
        auto *screen = open(new SupportScreen());
        ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        // The card breaks its subject into lines with newlines in the label text. They are turned
        // back into spaces so that the comparison does not depend on where the break falls.
        const QStringList subjects = visibleTexts(screen, "supportTicketCardSubject").replaceInStrings(
            QStringLiteral("\n"), QStringLiteral(" "));
        ASSERT_EQ(subjects.size(), 3);
        EXPECT_EQ(subjects[0], QStringLiteral("Cannot connect <b>now</b>")) << "as plain text, whole in two lines";
        EXPECT_EQ(subjects[2], QStringLiteral("Promo"));
        EXPECT_TRUE(subjects[1].startsWith(QStringLiteral("Payment went through")) && subjects[1].endsWith(QChar(0x2026)))
            << "longer than two lines of the card: cut with an ellipsis; " << subjects[1].toStdString();
        EXPECT_EQ(visibleTexts(screen, "supportStatusChip"), (QStringList{"In progress", "Waiting for you", "Closed"}));
        EXPECT_EQ(visibleTexts(screen, "supportTicketCardCategory"), (QStringList{"Connection", "Connection", "Connection"}));
        EXPECT_EQ(visibleTexts(screen, "supportTicketCardDate").size(), 3);
        EXPECT_TRUE(child(screen, "supportNewTicket")->isVisible());
        EXPECT_EQ(child<QPushButton>(screen, "supportNewTicket")->text(), QStringLiteral("New ticket"));
        EXPECT_EQ(child<QTabBar>(screen, "supportTabs")->tabText(0), QStringLiteral("Tickets"));
    });
    renderBothThemes(QStringLiteral("support_faq"), [&] {
        auto *screen = open(new SupportScreen());
        screen->selectTab(1);
        pumpFor(2);
        const auto groups = screen->findChildren<QToolButton *>(QStringLiteral("supportFaqGroupTitle"));
        ASSERT_EQ(groups.size(), 4);
        // Two of the four groups are opened. The list of visible questions then proves both that
        // an opened group shows its questions and that the closed ones keep theirs hidden.
        for (QToolButton *group : groups.mid(0, 2)) {
            group->setChecked(true);
        }
        settle();
        EXPECT_EQ(groups[0]->text(), QStringLiteral("Connection"));
        EXPECT_EQ(visibleTexts(screen, "supportFaqQuestion"),
                  (QStringList{"VPN does not connect", "VPN is connected but websites do not open",
                               "Payment succeeded but subscription is inactive", "Promo code does not work"}))
            << "the two opened groups' questions, and no others";
        EXPECT_FALSE(child(screen, "supportNewTicket")->isVisible()) << "no floating button over the questions";
    });
    renderBothThemes(QStringLiteral("support_conversation"), [&] {
        auto *screen = open(new SupportTicketScreen(service, QStringLiteral("t1")));
        ASSERT_TRUE(pumpUntil([&] { return screen->details().has_value(); }));
        // The composer is given text so that the picture shows an enabled Send button. The text is
        // not sent.
        screen->findChild<QPlainTextEdit *>(QStringLiteral("supportTicketComposer"))->setPlainText(QStringLiteral("Netherlands"));
        settle();
        EXPECT_EQ(visibleTexts(screen, "supportMessageText"),
                  (QStringList{"It drops every minute. <script>alert(1)</script>", "Which server do you use?",
                               "The ticket was moved to the network team."}));
        EXPECT_EQ(visibleTexts(screen, "supportTicketCategory"), QStringList{"Connection"});
        EXPECT_TRUE(child(screen, "supportTicketSend")->isEnabled());
    });
    renderBothThemes(QStringLiteral("support_pulled_with_working_snack_bar"), [&] {
        auto *screen = open(new SupportScreen());
        ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        // A minute is far longer than the picture needs, so the bar cannot run out before its area
        // is measured.
        showProgressSnackBar(screen, QStringLiteral("Creating ticket…"), Milliseconds(60000));
        settle();
        EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("Creating ticket…"));
        // The floating button waits above the snack bar instead of under it.
        const QRect bar = currentSnackBarArea(screen);
        ASSERT_FALSE(bar.isEmpty());
        EXPECT_FALSE(child(screen, "supportNewTicket")->geometry().intersects(bar));
        EXPECT_TRUE(wholeInView(child(screen, "supportNewTicket")));
        // Half way to the threshold: the mark shows how far the list is pulled.
        QWidget *viewport = child<QScrollArea>(screen, "supportTicketList")->viewport();
        // The pull is made by hand and not with pullDownToRefresh, because the picture has to be
        // taken with the button still down. The release comes after the render for the same
        // reason.
        QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(100, 12));
        QTest::mouseMove(viewport, QPoint(100, 12 + PullToRefresh::kThreshold));
        // An extra picture taken inside the lambda, so the theme has to be put into the name here;
        // otherwise the second pass would reuse the first one's name.
        render(QStringLiteral("support_pulling") + (activeAppTheme().dark ? QStringLiteral("_dark") : QStringLiteral("_light")));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(100, 12 + 20));
    });
    // Replaces the answer with an empty list only at this point, since the pictures above need the
    // three tickets.
    backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", Json::array()}});
    renderBothThemes(QStringLiteral("support_empty"), [&] {
        auto *screen = open(new SupportScreen());
        ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        EXPECT_EQ(visibleTexts(screen, "supportEmptyTitle"), QStringList{"No support tickets yet"});
        EXPECT_TRUE(child(screen, "supportEmptyCreate")->isVisible());
        EXPECT_TRUE(visibleTexts(screen, "supportTicketCardSubject").isEmpty());
    });
}

// A text with no place to break (a pasted hash or token, a run of letters, emoji
// sequences) stays inside the 390 px window wherever it is shown: every label that
// shows it ends inside the window, breaks and cuts it only between characters with
// "…" where it is cut, and keeps the whole text for the screen reader. No bubble,
// card or header grows past the viewport.
TEST_F(SupportScreensTest, ATextWithNoPlaceToBreakStaysInsideTheWindowEverywhereItIsShown)
{
    // The notifications screen needs an inbox with its own client options. It is made before the
    // table of places so that it is still there whenever one of their lambdas opens that screen.
    NotificationInboxOptions inboxOptions;
    inboxOptions.http = backendClientOptions(BackendClientProfile::inbox, backend.origin());
    NotificationInbox inbox(std::move(inboxOptions));
    // Pairs a way to open a screen with the labels to check on it, so that one loop can run every
    // sample text through every place.
    struct Place {
        const char *name;
        // Opens the screen that shows `text`; returns the labels to check, each with
        // the whole text it shows.
        std::function<QList<std::pair<QLabel *, QString>>(const QString &text)> show;
    };
    // Compares the block's last column with the viewport's: in a viewport 390 wide the columns run
    // from 0 to 389. The position is mapped to the viewport first, because the block's own
    // geometry is relative to its parent.
    const auto insideViewport = [](QWidget *block) {
        auto *scroll = qobject_cast<QScrollArea *>(block->window()->findChild<QScrollArea *>(QStringLiteral("supportConversation")));
        ASSERT_NE(scroll, nullptr);
        const QRect box(block->mapTo(scroll->viewport(), QPoint(0, 0)), block->size());
        EXPECT_LE(box.right(), scroll->viewport()->width() - 1) << block->objectName().toStdString() << " wider than the viewport";
    };
    const std::vector<Place> places{
        {"ticket conversation: the user's and the staff's bubbles, the title and the header",
         [&](const QString &text) {
             Json ticket = ticketJson("t1");
             ticket["subject"] = text.toStdString();
             const Json details{{"ticket", ticket},
                                {"messages", {messageJson("USER", text.toUtf8().constData()),
                                              messageJson("STAFF", text.toUtf8().constData())}}};
             auto *screen = openTicket(SupportTicketDetails::fromJson(details));
             settle();
             QList<std::pair<QLabel *, QString>> labels;
             for (QLabel *body : screen->findChildren<QLabel *>(QStringLiteral("supportMessageText"))) {
                 labels.append({body, text});
             }
             // Guards the loop above: with no labels found, the checks that follow would pass
             // without having looked at a bubble.
             EXPECT_EQ(labels.size(), 2);
             for (QWidget *bubble : screen->findChildren<QWidget *>(QStringLiteral("supportMessageBubble"))) {
                 insideViewport(bubble);
             }
             insideViewport(child(screen, "supportTicketHeader"));
             auto *category = child<QLabel>(screen, "supportTicketCategory");
             // The category stands at the end of the header row, so a title that refused to shrink
             // would push this label past the right edge first.
             EXPECT_LE(category->mapTo(window.get(), category->rect().topRight()).x(), window->width() - 1);
             labels.append({child<QLabel>(screen, "supportTicketTitle"), text});
             return labels;
         }},
        {"support list: a ticket card's subject and message",
         [&](const QString &text) {
             Json ticket = ticketJson("t1");
             ticket["subject"] = text.toStdString();
             ticket["message"] = text.toStdString();
             backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", {ticket}}});
             auto *screen = open(new SupportScreen());
             // EXPECT and not ASSERT, here and in the other places: ASSERT_* returns without a
             // value, which a lambda that returns a list does not allow.
             EXPECT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
             settle();
             return QList<std::pair<QLabel *, QString>>{{child<QLabel>(screen, "supportTicketCardSubject"), text},
                                                        {child<QLabel>(screen, "supportTicketCardMessage"), text}};
         }},
        {"notifications: a reply's sender",
         [&](const QString &text) {
             // The same moment as in the JSON below, formatted by the screen's own function, so
             // that the expected text agrees in any local time zone.
             const QDateTime created = QDateTime::fromString(QStringLiteral("2026-03-01T11:05:09Z"), Qt::ISODate);
             backend.onJson("GET", "/api/notifications", 200,
                            Json{{"items", {Json{{"id", "n1"}, {"kind", "SUPPORT_REPLY"}, {"targetId", "t1"},
                                                 {"senderEmail", text.toStdString()},
                                                 {"createdAt", "2026-03-01T11:05:09Z"}, {"readAt", nullptr}}}}});
             auto *screen = open(new NotificationsScreen(inbox));
             EXPECT_TRUE(pumpUntil([&] { return !screen->isLoading() && !screen->loadRunning(); }));
             settle();
             return QList<std::pair<QLabel *, QString>>{
                 {child<QLabel>(screen, "notificationSubtitle"),
                  text + QStringLiteral(" · ") + NotificationsScreen::formatCreatedAt(created)}};
         }},
        {"servers: a card's unknown country name and its city",
         [&](const QString &text) {
             backend.onJson("GET", "/api/servers?include_cascades=1", 200,
                            Json{{"servers", {Json{{"id", "s1"}, {"country", text.toStdString()},
                                                   {"city", text.toStdString()}, {"status", "ONLINE"}}}}});
             // The server list is cached between screens. Without the reset a later sample could
             // be shown the countries and cities of the sample before it.
             BackendServersRepository::resetCacheForTests();
             auto *screen = open(new ServersScreen(QString(), QStringLiteral("VLESS_REALITY")));
             EXPECT_TRUE(pumpUntil([&] { return !screen->state().isLoading(); }));
             settle();
             return QList<std::pair<QLabel *, QString>>{{child<QLabel>(screen, "serverName"), text},
                                                        {child<QLabel>(screen, "serverCity"), text}};
         }},
        {"profile: the card of a user with no display name",
         [&](const QString &text) {
             // The display name is empty and the e-mail is the sample text, both in the stored
             // session and in the answer registered next. The card is therefore left with the
             // e-mail as the name it shows.
             runSync(AuthLocalSession::setBackendSession(QStringLiteral("A1"), QStringLiteral("R1"), QStringLiteral("u1"),
                                                         QStringLiteral("d1"), text, QString(),
                                                         AuthLocalSession::sessionGeneration()));
             backend.onJson("GET", "/api/auth/me", 200,
                            Json{{"user", {{"id", "u1"}, {"email", text.toStdString()}, {"trialUsed", true}}}});
             auto *screen = open(new ProfileScreen([] {}));
             EXPECT_TRUE(pumpUntil([&] { return !screen->loadingUser(); }));
             settle();
             return QList<std::pair<QLabel *, QString>>{{child<QLabel>(screen, "profileAccountName"), text}};
         }},
    };
    for (const Place &place : places) {
        for (const UnbrokenText &sample : unbrokenTexts()) {
            SCOPED_TRACE(std::string(place.name) + ", " + sample.name);
            // The labels belong to the open screen, so they are checked before the loop below pops
            // it. The trace names both the place and the sample, since one line here serves every
            // combination.
            for (const auto &[label, whole] : place.show(sample.text)) {
                expectShownWholeOrCut(window.get(), label, whole);
            }
            while (navigator->canPop()) {
                navigator->pop();
                pumpFor(3);
            }
        }
    }
}

// A token that a bubble wraps between its characters is copied as it was sent:
// the places to wrap are the label's own, not the text's.
TEST_F(SupportScreensTest, ACopiedSelectionOfAWrappedTokenIsTheTokenAsSent)
{
    const std::string token = "tok_" + QStringLiteral("Zq7Xw3Kp").repeated(12).toStdString();
    auto *screen = openTicket(SupportTicketDetails::fromJson(detailsJson("OPEN", {messageJson("STAFF", token.c_str())})));
    settle();
    auto *body = child<QLabel>(screen, "supportMessageText");
    // U+200B is a zero-width space: the label adds these as places to wrap. If there were none,
    // the copy below would match the token whether or not they are removed.
    ASSERT_TRUE(body->text().contains(QChar(0x200B))) << "the case needs a wrapped token";
    // Selects by the label's own length, which is larger than the 100 characters of the token
    // because the added break marks count too.
    body->setSelection(0, int(body->text().size()));
    QTest::keySequence(body, QKeySequence::Copy);
    settle();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(token));
}

// The title fits the width the app bar lays it out to, from the first frame and
// again at every resize: a subject that fits is whole, one that does not is cut.
TEST_F(SupportScreensTest, TheTicketTitleFitsTheWidthItIsLaidOutToAndRefitsOnEveryResize)
{
    Json details = detailsJson();
    details["ticket"]["subject"] = "Connection drops";
    auto *screen = openTicket(SupportTicketDetails::fromJson(details));
    settle();
    auto *title = child<QLabel>(screen, "supportTicketTitle");
    // Sixteen characters fit at the starting width, so an ellipsis here would mean that the title
    // was measured against a width other than its final one.
    EXPECT_EQ(title->text(), QStringLiteral("Connection drops")) << "cut to a width measured before the layout";
    EXPECT_TRUE(title->toolTip().isEmpty());
    // Narrow enough that the subject cannot fit beside the rest of the bar. The tooltip appears
    // along with the cut and carries the whole subject.
    window->resize(150, 860);
    settle();
    EXPECT_TRUE(title->text().endsWith(QChar(0x2026))) << title->text().toStdString();
    EXPECT_EQ(title->toolTip(), QStringLiteral("Connection drops"));
    window->resize(390, 860);
    settle();
    // Growing back gives the full subject again, which works only if each fit starts from the
    // stored subject and not from the text already cut.
    EXPECT_EQ(title->text(), QStringLiteral("Connection drops"));
    EXPECT_EQ(title->accessibleName(), QStringLiteral("Connection drops"));
}

// A snack bar takes the floating button's corner for its life only: the button
// moves up above it and comes back when it goes.
TEST_F(SupportScreensTest, TheFloatingButtonMovesAboveASnackBarAndBack)
{
    backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", {ticketJson("t1")}}});
    auto *screen = open(new SupportScreen());
    ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
    settle();
    QWidget *button = child(screen, "supportNewTicket");
    // The place with no snack bar on screen, kept for the two comparisons below: the bar must
    // overlap it, and the button must return to it exactly.
    const QRect resting = button->geometry();
    showSnackBar(screen, QStringLiteral("The support request failed."));
    settle();
    const QRect bar = currentSnackBarArea(screen);
    ASSERT_FALSE(bar.isEmpty());
    ASSERT_TRUE(resting.intersects(bar)) << "the case needs a bar over the button's corner";
    EXPECT_FALSE(button->geometry().intersects(bar));
    EXPECT_LT(button->geometry().bottom(), bar.top());
    // childAt gives the topmost widget at a point, so this also rules out something transparent
    // lying over the button, which the geometry checks cannot see.
    EXPECT_EQ(window->childAt(button->mapTo(window.get(), button->rect().center())), button) << "a tap reaches it";
    hideCurrentSnackBar(screen);
    settle();
    EXPECT_EQ(button->geometry(), resting);
}

// Every button of the support screens and of the new-ticket dialog shows its whole
// label inside its pill at the window's width, in each language and theme.
TEST_F(SupportScreensTest, EveryButtonLabelFitsInEachLanguageAndTheme)
{
    backend.onJson("GET", "/api/support/tickets/t1", 200, conversation());
    const std::vector<std::pair<LocalLanguage, QString>> languages{{LocalLanguage::russian, QStringLiteral("ru")},
                                                                   {LocalLanguage::english, QStringLiteral("en")},
                                                                   {LocalLanguage::spanish, QStringLiteral("es")},
                                                                   {LocalLanguage::portuguese, QStringLiteral("pt")}};
    // The language is set before any screen is opened in the pass. Its code goes into the picture
    // names, so the passes do not share a name.
    for (const auto &[language, code] : languages) {
        SCOPED_TRACE(code.toStdString());
        (void)runSync(LocalSettingsState::instance().setLanguage(language));
        // The dialog takes a plain Russian-or-not flag, so in the Spanish and Portuguese passes it
        // gets the same argument as in the English one.
        const bool ru = language == LocalLanguage::russian;
        // Registered again in each pass, because the pass before ended with an empty list for the
        // same path.
        backend.onJson("GET", "/api/support/tickets", 200,
                       Json{{"tickets", {ticketJson("t1", "IN_PROGRESS"), ticketJson("t2", "WAITING_USER")}}});
        renderBothThemes(QStringLiteral("support_buttons_tickets_") + code, [&] {
            auto *screen = open(new SupportScreen());
            ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        });
        renderBothThemes(QStringLiteral("support_buttons_faq_") + code, [&] {
            auto *screen = open(new SupportScreen());
            screen->selectTab(1);
            pumpFor(2);
            // A scroll bar clamps its value to its range, so this large number simply means the
            // end, whatever the page's height in the current language.
            screen->findChild<QScrollArea *>()->verticalScrollBar()->setValue(100000);
        });
        renderBothThemes(QStringLiteral("support_buttons_conversation_") + code, [&] {
            auto *screen = open(new SupportTicketScreen(service, QStringLiteral("t1")));
            ASSERT_TRUE(pumpUntil([&] { return screen->details().has_value(); }));
        });
        // Texts with no place to break wrap inside their bubbles; the title is cut.
        backend.onJson("GET", "/api/support/tickets/t1", 200, unbrokenConversation());
        renderBothThemes(QStringLiteral("support_unbroken_conversation_") + code, [&] {
            auto *screen = open(new SupportTicketScreen(service, QStringLiteral("t1")));
            ASSERT_TRUE(pumpUntil([&] { return screen->details().has_value(); }));
            settle();
            for (QLabel *body : screen->findChildren<QLabel *>(QStringLiteral("supportMessageText"))) {
                // The label's text may be wrapped or cut, while its accessible name keeps the
                // whole message, so the name serves as the expected full text.
                expectShownWholeOrCut(window.get(), body, body->accessibleName());
            }
        });
        // Puts the ordinary conversation back for the next language, whose first conversation
        // picture is taken before the unbroken one is set again.
        backend.onJson("GET", "/api/support/tickets/t1", 200, conversation());
        backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", Json::array()}});
        renderBothThemes(QStringLiteral("support_buttons_empty_") + code, [&] {
            auto *screen = open(new SupportScreen());
            ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        });
        // The dialog has to be closed again after each picture, so the themes are gone through
        // here by hand, with the theme applied before the dialog is built.
        for (const bool dark : {true, false}) {
            applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            detach(keepCreateTicketDialog(showCreateTicketDialog(window.get(), ru, QString(), QString())),
                   QStringLiteral("test dialog"));
            QWidget *dialog = waitForDialogNamed(window.get(), "createTicketDialog",
                                                 [this](const std::function<bool()> &done) { return pumpUntil(done); });
            ASSERT_NE(dialog, nullptr);
            settle();
            render(QStringLiteral("support_buttons_new_ticket_") + code + (dark ? QStringLiteral("_dark") : QStringLiteral("_light")));
            // Closing ends the detached task as well. The settle after it lets the dialog go
            // before the next one is searched for under the same name.
            closeAppDialog(dialog);
            settle();
        }
    }
    applyAppTheme(AppTheme::darkTheme());
}

} // namespace
} // namespace tovra
