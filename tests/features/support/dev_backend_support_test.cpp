// The development backend's support limits, driven through the client's services:
// what the new-ticket dialog lets through, the backend takes.
#include "features/support/data/support_api_service.h"
#include "features/support/presentation/support_views.h"

#include "core/api/backend_api_exception.h"
#include "core/api/backend_http_client.h"
#include "core/text/grapheme_text.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/backend_auth_service.h"
#include "tests/support/dev_backend_process.h"
#include "tests/support/fake_platform.h"

#include <QLineEdit>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// Limits here are counted in characters as the user sees them, not UTF-16 units. The dialog cuts
// overlong text down to its limits, and those exact texts go to the backend, which has to take and
// return them unchanged before the one-character-longer variants are tried.
TEST(DevBackendSupportTest, WhatTheDialogLetsThroughTheBackendTakesCountedAsTheUserSeesIt)
{
    FakePlatform platform;
    DevBackendProcess backend;
    QString error;
    ASSERT_TRUE(backend.start(error)) << error.toStdString();
    const BackendHttpClientOptions options{.baseUrl = backend.origin};
    BackendAuthService auth(options);
    runSync(auth.login(QStringLiteral("demo@tovra.test"), QStringLiteral("demo-password-1")));
    BackendHttpClient http(options);
    SupportApiService service(http);

    // Gives true only for a 400 with VALIDATION_ERROR. Success or a different API error gives
    // false, and other exception types pass through, so an unrelated failure can't count as a
    // refusal.
    const auto refused = [&](QCoro::Task<SupportTicketDetails> call) {
        try {
            runSync(std::move(call));
        } catch (const BackendApiException &refusal) {
            return refusal.statusCode() == 400 && refusal.code() == QLatin1String("VALIDATION_ERROR");
        }
        return false;
    };
    struct Case {
        const char *name;
        // A flag, for example, is two code points of two units each, so 4 units for one character;
        // the ZWJ family is 2+1+2+1+2 = 8.
        QString character; // one character as the user sees it, of more than one UTF-16 unit
    };
    const Case cases[] = {
        {"mathematical letters", QStringLiteral("\U0001D400")},
        {"skin tones", QStringLiteral("\U0001F44D\U0001F3FD")},
        {"flags", QStringLiteral("\U0001F1F7\U0001F1FA")},
        {"a ZWJ family", QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467")},
        {"combining marks", QStringLiteral("e\u0301\u0323")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Typed past both limits: the dialog keeps 160 and 10,000 characters.
        CreateTicketDialog dialog(false, c.character.repeated(170), c.character.repeated(10005));
        // The object names must match those set inside the dialog, since findChild looks the
        // editors up by name.
        const QString subject = dialog.findChild<QLineEdit *>(QStringLiteral("createTicketSubject"))->text().trimmed();
        const QString message =
            dialog.findChild<QPlainTextEdit *>(QStringLiteral("createTicketMessage"))->toPlainText().trimmed();
        // The refusals at the end depend on both texts sitting exactly at their limits, because
        // only then does one more character cross them.
        ASSERT_EQ(graphemeCount(subject), CreateTicketDialog::kSubjectLimit);
        ASSERT_EQ(graphemeCount(message), CreateTicketDialog::kMessageLimit);
        // With flags, 160 characters make 640 units, so a backend counting units against 160 would
        // refuse this subject.
        ASSERT_GT(subject.size(), CreateTicketDialog::kSubjectLimit) << "the case needs more units than characters";

        const SupportTicketDetails created = runSync(service.createTicket(subject, message, QStringLiteral("GENERAL")));
        EXPECT_EQ(created.ticket.subject, subject);
        ASSERT_EQ(created.messages.size(), 1);
        EXPECT_EQ(created.messages.first().message, message);
        // A reply obeys the same message limit as a new ticket, and the new reply is expected last
        // in the thread.
        const SupportTicketDetails replied = runSync(service.reply(created.ticket.id, message));
        EXPECT_EQ(replied.messages.last().message, message);

        // One character more is refused, as the dialog would not have let it through.
        EXPECT_TRUE(refused(service.createTicket(subject + c.character, message, QStringLiteral("GENERAL"))));
        // The subject stays at its limit here, so the refusal can only come from the message's
        // 10,001st character.
        EXPECT_TRUE(refused(service.createTicket(subject, message + c.character, QStringLiteral("GENERAL"))));
        EXPECT_TRUE(refused(service.reply(created.ticket.id, message + c.character)));
    }
}

} // namespace
} // namespace tovra
