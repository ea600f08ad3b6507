/*
 * Runs the registration form against a scripted backend, from its local checks through the e-mail
 * code screen to the account request. A valid form asks for a code, stays busy while the code
 * screen lies on top of it, and registers with the token that confirming the code returned. The
 * tests therefore switch between two screens and must wait for the right one to be on top before
 * typing. They check both the texts shown and the JSON the backend received.
 */
#include "features/auth/presentation/registration_screen.h"

#include "features/auth/presentation/auth_screen.h"
#include "features/auth/presentation/email_code_entry_screen.h"
#include "features/shell/presentation/main_shell_screen.h"
#include "tests/features/auth/account_screens_fixture.h"

#include <QCheckBox>

namespace tovra {
namespace {

class RegistrationScreenTest : public AccountScreensTest {
protected:
    // Types into the fields through the widgets, as a user would. It can tick the consent box but
    // not untick it, so it expects a freshly opened form.
    void fill(RegistrationScreen *screen, const QString &email, const QString &login, const QString &password,
              const QString &repeat, bool consent)
    {
        type(field(screen, "registration-email"), email);
        type(field(screen, "registration-login"), login);
        type(field(screen, "registration-password"), password);
        type(field(screen, "registration-repeat-password"), repeat);
        if (consent) {
            screen->findChild<QCheckBox *>(QStringLiteral("registration-terms"))->setChecked(true);
        }
    }
};

TEST_F(RegistrationScreenTest, FormRulesInOrderBeforeAnyRequest)
{
    // One form filling with the first error it must produce; a later field may be wrong as well.
    struct Case {
        const char *email;
        const char *login;
        const char *password;
        const char *repeat;
        bool consent;
        const char *error;
    };
    // Each new message needs the earlier rules satisfied, which fixes their order: e-mail, login,
    // password length, repeat, consent. An empty login passes, as the password rows show, while
    // "ab" is too short and "an-n" has a forbidden character. "short12" is 7 bytes, one below the
    // minimum, and the repeated password differs in the case of its last letter.
    const Case cases[] = {
        {"  ", "", "", "", false, "Enter a valid email."},
        {"ann@example", "", "", "", false, "Enter a valid email."},
        {"ann@example.com", "ab", "", "", false,
         "Login must be at least 3 characters long and contain only letters, numbers, a dot or _."},
        {"ann@example.com", "an-n", "", "", false,
         "Login must be at least 3 characters long and contain only letters, numbers, a dot or _."},
        {"ann@example.com", "", "short12", "short12", false, "Password must contain 8–128 UTF-8 bytes."},
        {"ann@example.com", "ann.1", "long-enough", "long-enougH", false, "Passwords do not match."},
        {"ann@example.com", "", "long-enough", "long-enough", false,
         "Accept the offer and confirm that you have read the privacy policy."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // A new form for each row, so no text or error is carried over from the row before.
        auto *screen = open(new RegistrationScreen);
        fill(screen, QString::fromUtf8(c.email), QString::fromUtf8(c.login), QString::fromUtf8(c.password),
             QString::fromUtf8(c.repeat), c.consent);
        click(button(screen, "registration-submit"));
        EXPECT_EQ(shownText(screen, "registrationError"), QString::fromUtf8(c.error));
        screen->findChild<QCheckBox *>(QStringLiteral("registration-terms"))->toggle();
        EXPECT_EQ(shownText(screen, "registrationError"), QString()); // the check box clears it too
    }
    // Gives a request started by mistake the time to arrive before the list is found empty.
    pumpFor(5);
    EXPECT_TRUE(backend.requests().isEmpty());
}

TEST_F(RegistrationScreenTest, FullFlowEndsWithTheShellAsTheOnlyRoute)
{
    // 245 seconds must appear on the code screen as 4:05.
    backend.onJson("POST", "/api/auth/email-verification/request", 200, R"({"codeSent":true,"retryAfterSeconds":245})");
    backend.onJson("POST", "/api/auth/email-verification/confirm", 200, R"({"success":true,"emailVerificationToken":"evt-9"})");
    backend.onJson("POST", "/api/auth/register", 200, kAccountReply);
    // Puts a sign-in route under the form, so the final depth of 1 proves that the routes below
    // the shell were removed too.
    open(new AuthScreen);
    auto *screen = open(new RegistrationScreen);

    // The space and the capitals must be gone from the address in both requests that are checked
    // below.
    type(field(screen, "registration-email"), QStringLiteral(" Ab@Example.com"));
    // Enter walks through the fields in order and submits from the last one, so the form can be
    // completed without the mouse.
    enter(field(screen, "registration-email"));
    EXPECT_TRUE(field(screen, "registration-login")->hasFocus());
    enter(field(screen, "registration-login"));
    EXPECT_TRUE(field(screen, "registration-password")->hasFocus());
    // Eight spaces are eight bytes, just enough for the length rule. They must reach the server as
    // typed, which shows that a password is not trimmed like the address.
    QTest::keyClicks(field(screen, "registration-password"), QStringLiteral("        "));
    enter(field(screen, "registration-password"));
    EXPECT_TRUE(field(screen, "registration-repeat-password")->hasFocus());
    QTest::keyClicks(field(screen, "registration-repeat-password"), QStringLiteral("        "));
    screen->findChild<QCheckBox *>(QStringLiteral("registration-terms"))->setChecked(true);
    enter(field(screen, "registration-repeat-password"));

    ASSERT_TRUE(waitForTop<EmailCodeEntryScreen>());
    // The form is still waiting for the code screen's result, so it counts as busy although its
    // own request has been answered.
    EXPECT_TRUE(screen->isBusy());
    auto *code = topAs<EmailCodeEntryScreen>();
    EXPECT_EQ(backend.lastRequest().json()["email"], "ab@example.com");
    EXPECT_EQ(button(code, "resend-email-code")->text(), QStringLiteral("Resend in 4:05"));
    // The clock moves one second, and the wait given by the server must follow it from 4:05 to
    // 4:04.
    advance(1000);
    EXPECT_EQ(button(code, "resend-email-code")->text(), QStringLiteral("Resend in 4:04"));
    render(QStringLiteral("email-code"));

    type(field(code, "email-code"), QStringLiteral("123456"));
    enter(field(code, "email-code"));
    ASSERT_TRUE(waitForTop<MainShellScreen>());
    // Three routes were open before the end: sign-in, form and code screen. The shell replaces
    // them all, so going back cannot reach a form.
    EXPECT_EQ(navigator->depth(), 1);
    // Registration is the last of the three requests, so lastRequest() is the one that creates the
    // account.
    const FakeRequest registration = backend.lastRequest();
    EXPECT_EQ(registration.path, QStringLiteral("/api/auth/register"));
    EXPECT_EQ(registration.json()["email"], "ab@example.com");
    EXPECT_EQ(registration.json()["username"], "user"); // a local part of two letters
    // Taken from the confirm reply, which ties this registration to the checked address.
    EXPECT_EQ(registration.json()["emailVerificationToken"], "evt-9");
    EXPECT_EQ(registration.json()["password"], "        ");
    EXPECT_EQ(backend.requestsTo("POST", "/api/auth/email-verification/confirm")[0].json()["code"], "123456");
}

TEST_F(RegistrationScreenTest, BackFromTheCodeScreenLeavesTheFormIdle)
{
    // No retryAfterSeconds in this reply, so the code screen must fall back to five minutes.
    backend.onJson("POST", "/api/auth/email-verification/request", 200, R"({"codeSent":true})");
    open(new QWidget);
    auto *screen = open(new RegistrationScreen);
    fill(screen, QStringLiteral("ann@example.com"), QStringLiteral("ann_1"), QStringLiteral("long-enough"),
         QStringLiteral("long-enough"), true);
    click(button(screen, "registration-submit"));
    ASSERT_TRUE(waitForTop<EmailCodeEntryScreen>());
    // The form lies under the code screen and is still busy, so its own Back has to be off.
    EXPECT_FALSE(button(screen, "registration-back")->isEnabled());
    EXPECT_EQ(button(topAs<EmailCodeEntryScreen>(), "resend-email-code")->text(), QStringLiteral("Resend in 5:00"));
    // Leaving the code screen yields no token. The form must take that as a change of mind: idle
    // again, no error, fields kept and no account request.
    click(button(topAs<EmailCodeEntryScreen>(), "email-code-back"));
    ASSERT_TRUE(pumpUntil([&] { return navigator->top() == screen && !screen->isBusy(); }));
    EXPECT_FALSE(screen->errorText());
    EXPECT_EQ(field(screen, "registration-password")->text(), QStringLiteral("long-enough"));
    EXPECT_TRUE(backend.requestsTo("POST", "/api/auth/register").isEmpty());
}

TEST_F(RegistrationScreenTest, FailureTexts)
{
    // path names the route that is made to fail; the other steps keep their successful replies.
    struct Case {
        const char *name;
        const char *path;
        int status;
        const char *reply;
        const char *error;
    };
    const Case cases[] = {
        {"code request 429", "/api/auth/email-verification/request", 429, "{}", "Too many requests. Please try again later."},
        {"register 409", "/api/auth/register", 409, R"({"code":"REGISTER_FAILED"})",
         "Could not create an account with these details. If you registered before, sign in or reset your password."},
        {"exists", "/api/auth/register", 400, R"({"code":"AUTH_EMAIL_EXISTS"})",
         "An account with this email is already registered. Sign in or reset your password."},
    };
    // The rows share one backend, so each round scripts all its replies anew.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The successful replies come first and the row's reply after them, because the last one
        // set for a path has to win. In the first row it replaces the code request's 200 with a
        // 429; in the next round this line restores the 200.
        backend.onJson("POST", "/api/auth/email-verification/request", 200, R"({"codeSent":true})");
        backend.onJson("POST", "/api/auth/email-verification/confirm", 200, R"({"success":true,"emailVerificationToken":"t"})");
        backend.onJson("POST", QString::fromLatin1(c.path), c.status, c.reply);
        // Drops the requests of the previous round, so that index 0 below belongs to this one.
        backend.clearRequests();
        auto *screen = open(new RegistrationScreen);
        fill(screen, QStringLiteral("annie@example.com"), QString(), QStringLiteral("long-enough"),
             QStringLiteral("long-enough"), true);
        click(button(screen, "registration-submit"));
        // The first row fails before a code screen exists and the others need one, so the wait
        // ends on whichever comes first.
        ASSERT_TRUE(pumpUntil([&] { return topAs<EmailCodeEntryScreen>() || screen->errorText(); }));
        if (auto *code = topAs<EmailCodeEntryScreen>()) {
            type(field(code, "email-code"), QStringLiteral("123456"));
            enter(field(code, "email-code"));
        }
        // After a failed registration the code screen must be gone and the form back on top, ready
        // for another try.
        ASSERT_TRUE(pumpUntil([&] { return navigator->top() == screen && !screen->isBusy(); }));
        EXPECT_EQ(shownText(screen, "registrationError"), QString::fromUtf8(c.error));
        // The row that fails at the code request sends no registration. In the others the empty
        // login is filled from the part before the @, "annie"; unlike "ab" in the full flow, it is
        // long enough to use.
        if (!backend.requestsTo("POST", "/api/auth/register").isEmpty()) {
            EXPECT_EQ(backend.requestsTo("POST", "/api/auth/register")[0].json()["username"], "annie");
        }
    }
    render(QStringLiteral("registration-error"));
}

} // namespace
} // namespace tovra
