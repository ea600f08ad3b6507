// The support screens against the development backend when the backend made the
// ticket or the message and its answer was lost: the screen says it could not reach
// the support server and offers the same Send again, and that Send gives the user
// what the first one made instead of a second ticket or message. Other text is
// another ticket or message.

#include "core/api/backend_http_client.h"
#include "engine/async/detach.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/backend_auth_service.h"
#include "features/settings/data/local_settings_state.h"
#include "features/support/data/support_api_service.h"
#include "features/support/presentation/support_screen.h"
#include "features/support/presentation/support_ticket_screen.h"
#include "features/support/presentation/support_views.h"
#include "tests/faults/fault_rig.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/screen_window.h"
#include "tests/support/temp_dir.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

namespace tovra::faults {
namespace {

const QString kCouldNotReach = QStringLiteral("Could not reach the support server.");

class SupportRepeatFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(backend.start(error)) << error.toStdString();
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
        Scheduler::setInstance(&clock);
        runSync(LocalSettingsState::instance().ensureLoaded());
        (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::english));
        BackendAuthService auth;
        runSync(auth.login(QStringLiteral("demo@tovra.test"), QStringLiteral("demo-password-1")));
        navigator = showNavigatorWindow(window);
        navigator->push(new QWidget);
        screen = new SupportScreen();
        detach(keepRoute(navigator->push(screen)), QStringLiteral("test route"));
        ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
    }
    void TearDown() override
    {
        window.reset();
        backend.stop();
        pumpFor(20, &clock);
        settleClock(clock);
    }

    bool pumpUntil(const std::function<bool()> &done) { return faults::pumpUntil(done, &clock); }
    template<typename T = QWidget>
    static T *child(QWidget *root, const char *name)
    {
        return root ? root->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    }
    // The ticket screen on top, or null.
    SupportTicketScreen *ticketScreen() const { return qobject_cast<SupportTicketScreen *>(navigator->top()); }

    QList<SupportTicket> tickets()
    {
        BackendHttpClient http;
        SupportApiService support(http);
        return runSync(support.listTickets());
    }
    // The user's own messages in the ticket (the staff answers on a timer of its own).
    int userMessages(const QString &ticketId)
    {
        BackendHttpClient http;
        SupportApiService support(http);
        int count = 0;
        for (const SupportMessage &m : runSync(support.getTicket(ticketId)).messages) {
            count += m.senderRole == SupportSenderRole::user ? 1 : 0;
        }
        return count;
    }
    // The new-ticket dialog, opened by the screen's button and filled in.
    QWidget *fillNewTicket(const QString &subject, const QString &message)
    {
        child<QAbstractButton>(screen, "supportNewTicket")->click();
        QWidget *dialog = waitForDialogNamed(window.get(), "createTicketDialog",
                                             [this](const std::function<bool()> &done) { return pumpUntil(done); });
        if (dialog) {
            child<QLineEdit>(dialog, "createTicketSubject")->setText(subject);
            child<QPlainTextEdit>(dialog, "createTicketMessage")->setPlainText(message);
        }
        return dialog;
    }
    // The answer and the network layer's own resend of the request are both lost.
    void loseTheNextAnswer(const QString &path)
    {
        const QByteArray armed = path.toUtf8();
        backend.arm({"POST", armed.constData(), "acted-cut", 503, 2});
    }

    TempDir temp;
    FakePlatform platform{temp.path()};
    ManualScheduler &clock = lastingClock();
    FaultyDevBackend backend;
    ProcessWideStateGuard guard;
    std::unique_ptr<QWidget> window;
    Navigator *navigator = nullptr;
    SupportScreen *screen = nullptr;
};

TEST_F(SupportRepeatFaults, SendingTheSameTicketAgainAfterALostAnswerGivesTheTicketAlreadyMade)
{
    const QString route = QStringLiteral("POST /api/support/tickets");
    const QString subject = QStringLiteral("Cannot connect");
    const QString message = QStringLiteral("The connect button spins and nothing happens.");
    ASSERT_NE(fillNewTicket(subject, message), nullptr);
    loseTheNextAnswer(QStringLiteral("/api/support/tickets"));
    child<QAbstractButton>(openDialog(window.get()), "createTicketSend")->click();

    // The dialog comes back with what was typed and why it failed; the backend made the ticket.
    QWidget *again = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        again = openDialog(window.get());
        QLabel *failure = child<QLabel>(again, "createTicketFailure");
        return failure && failure->isVisibleTo(again) && !failure->text().isEmpty();
    }));
    EXPECT_EQ(child<QLabel>(again, "createTicketFailure")->text(), kCouldNotReach);
    EXPECT_EQ(child<QLineEdit>(again, "createTicketSubject")->text(), subject);
    EXPECT_EQ(child<QPlainTextEdit>(again, "createTicketMessage")->toPlainText(), message);
    EXPECT_EQ(backend.acted(route), 1);
    backend.disarm();

    // Send, as the dialog invites: the ticket the first press made opens, and no other is made.
    child<QAbstractButton>(again, "createTicketSend")->click();
    ASSERT_TRUE(pumpUntil([&] { return ticketScreen() && ticketScreen()->details().has_value(); }));
    EXPECT_EQ(backend.acted(route), 1) << "one Send, one ticket";
    const QList<SupportTicket> held = tickets();
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(ticketScreen()->details()->ticket.id, held.first().id);
    EXPECT_EQ(held.first().subject, subject);

    // Other text is another ticket.
    navigator->pop();
    ASSERT_TRUE(pumpUntil([&] { return navigator->top() == screen && !screen->loadInFlight(); }));
    ASSERT_NE(fillNewTicket(subject, message + QStringLiteral(" Since this morning.")), nullptr);
    child<QAbstractButton>(openDialog(window.get()), "createTicketSend")->click();
    ASSERT_TRUE(pumpUntil([&] { return ticketScreen() && ticketScreen()->details().has_value(); }));
    EXPECT_EQ(backend.acted(route), 2);
    EXPECT_EQ(tickets().size(), 2);
}

TEST_F(SupportRepeatFaults, SendingTheSameMessageAgainAfterALostAnswerAddsItOnce)
{
    BackendHttpClient http;
    SupportApiService support(http);
    const SupportTicketDetails created =
        runSync(support.createTicket(QStringLiteral("Slow speed"), QStringLiteral("Downloads crawl on every server."),
                                     QStringLiteral("CONNECTION")));
    const QString id = created.ticket.id;
    const QString route = QStringLiteral("POST /api/support/tickets/%1/messages").arg(id);
    // As a tap on its card opens it: over the support screen, with the screen's service.
    auto *ticket = new SupportTicketScreen(screen->service(), id, created);
    detach(keepRoute(navigator->push(ticket)), QStringLiteral("ticket route"));
    auto *composer = child<QPlainTextEdit>(ticket, "supportTicketComposer");
    auto *send = child<QAbstractButton>(ticket, "supportTicketSend");
    ASSERT_TRUE(composer && send);
    const int before = userMessages(id);

    const QString text = QStringLiteral("It started after the last update.");
    composer->setPlainText(text);
    loseTheNextAnswer(QStringLiteral("/api/support/tickets/%1/messages").arg(id));
    send->click();
    ASSERT_TRUE(pumpUntil([&] { return !ticket->isSending() && ticket->errorText().has_value(); }));
    EXPECT_EQ(*ticket->errorText(), kCouldNotReach);
    EXPECT_EQ(composer->toPlainText(), text) << "the composer keeps the text to send again";
    EXPECT_EQ(backend.acted(route), 1);
    backend.disarm();

    send->click();
    ASSERT_TRUE(pumpUntil([&] { return !ticket->isSending() && composer->toPlainText().isEmpty(); }));
    EXPECT_FALSE(ticket->errorText().has_value());
    EXPECT_EQ(backend.acted(route), 1) << "one message for the text sent twice";
    EXPECT_EQ(userMessages(id), before + 1);

    // Another text is another message.
    composer->setPlainText(text + QStringLiteral(" Version 1.0.5."));
    send->click();
    ASSERT_TRUE(pumpUntil([&] { return !ticket->isSending() && composer->toPlainText().isEmpty(); }));
    EXPECT_EQ(backend.acted(route), 2);
    EXPECT_EQ(userMessages(id), before + 2);
}

} // namespace
} // namespace tovra::faults
