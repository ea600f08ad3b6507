/*
 * Tests the sign-in screen and the password recovery that starts from it, against a scripted
 * backend. Sign-in covers the local checks, the busy state during the request, the texts for
 * refusals and time-outs, and the change to the main shell. Recovery goes through the e-mail, code
 * and new-password screens, with the code sent to the server together with the new password, and
 * ends back on the same sign-in screen. The last tests render the screens in the light and dark
 * themes and in four languages.
 */
#include "features/auth/presentation/auth_screen.h"

#include "features/auth/data/backend_email_auth_service.h"
#include "features/auth/presentation/email_code_entry_screen.h"
#include "features/auth/presentation/forgot_password_screens.h"
#include "features/auth/presentation/registration_screen.h"
#include "features/shell/presentation/main_shell_screen.h"
#include "tests/features/auth/account_screens_fixture.h"

namespace tovra {
namespace {

using SignInScreenTest = AccountScreensTest;

TEST_F(SignInScreenTest, FormErrorsSendNothingAndTypingClearsThem)
{
    struct Case {
        const char *email;
        const char *password;
        const char *error;
    };
    // An address of spaces counts as empty. Each row leaves the other field filled, so the message
    // can come from one rule alone.
    const Case cases[] = {
        {"   ", "secret", "Enter your email."},
        {"ann@example.com", "", "Enter your password."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        auto *screen = open(new AuthScreen);
        type(field(screen, "auth-email"), QString::fromUtf8(c.email));
        type(field(screen, "auth-password"), QString::fromUtf8(c.password));
        click(button(screen, "auth-sign-in"));
        EXPECT_EQ(shownText(screen, "auth-login-error"), QString::fromUtf8(c.error));
        // In the second row the error concerns the password, yet typing in the e-mail field must
        // clear it too.
        type(field(screen, "auth-email"), QStringLiteral("x"));
        EXPECT_EQ(shownText(screen, "auth-login-error"), QString());
    }
    // A request sent by mistake would need a few turns of the event loop to reach the backend.
    pumpFor(5);
    EXPECT_TRUE(backend.requests().isEmpty());
}

TEST_F(SignInScreenTest, EnterMovesOnThenSignsInWhileBlockingInputAndBack)
{
    backend.onJson("POST", "/api/auth/login", 200, kAccountReply);
    // Keeps the login reply back, so the screen stays busy until release() and its blocked state
    // can be checked step by step.
    HeldReply held = backend.holdNext("POST", "/api/auth/login");
    open(new QWidget); // something below, so that going back would be possible
    auto *screen = open(new AuthScreen);

    type(field(screen, "auth-email"), QStringLiteral("  Ann@Example.COM "));
    enter(field(screen, "auth-email"));
    EXPECT_TRUE(field(screen, "auth-password")->hasFocus());
    // The outer and inner spaces must reach the server unchanged, while the address is trimmed and
    // put in lower case.
    QTest::keyClicks(field(screen, "auth-password"), QStringLiteral(" pass word "));
    EXPECT_EQ(field(screen, "auth-password")->echoMode(), QLineEdit::Password);
    enter(field(screen, "auth-password"));

    // Waits until the request is at the backend; before that there would be no JSON to look at.
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_TRUE(screen->isBusy());
    EXPECT_FALSE(field(screen, "auth-email")->isEnabled());
    EXPECT_FALSE(field(screen, "auth-password")->isEnabled());
    EXPECT_FALSE(button(screen, "auth-sign-in")->isEnabled());
    EXPECT_TRUE(button(screen, "auth-sign-in")->text().isEmpty()); // the progress circle instead
    EXPECT_FALSE(button(screen, "auth-forgot-password")->isEnabled());
    EXPECT_FALSE(button(screen, "auth-create-account")->isEnabled());
    // There is a route below, so the refusal comes from the busy screen and not from an empty
    // navigator.
    EXPECT_FALSE(navigator->maybePop());
    EXPECT_EQ(held.request().json()["email"], "ann@example.com");
    EXPECT_EQ(held.request().json()["password"], " pass word ");

    held.release();
    ASSERT_TRUE(waitForTop<MainShellScreen>());
    EXPECT_EQ(navigator->depth(), 2); // the sign-in route itself was replaced
    EXPECT_TRUE(runSync(AuthLocalSession::isAuthorized()));
}

TEST_F(SignInScreenTest, FailuresShowTheirTextsAndKeepTheFields)
{
    // script is a function and not a reply, because the time-out row needs a request that gets no
    // answer. advanceMs is how far the clock is moved once the request has arrived; 0 leaves it
    // alone.
    struct Case {
        const char *name;
        std::function<void(FakeBackend &)> script;
        int advanceMs;
        const char *error;
    };
    // The row without a user is answered with 200, yet has to fail: a token alone does not make a
    // session. The last row moves the clock by 20 seconds, enough to end the wait.
    const Case cases[] = {
        {"429", [](FakeBackend &b) { b.onJson("POST", "/api/auth/login", 429, R"({"code":"RATE_LIMITED"})"); }, 0,
         "Too many sign-in attempts. Please try again later."},
        {"credentials",
         [](FakeBackend &b) { b.onJson("POST", "/api/auth/login", 401, R"({"code":"AUTH_INVALID_CREDENTIALS"})"); }, 0,
         "Incorrect email or password."},
        {"device limit",
         [](FakeBackend &b) { b.onJson("POST", "/api/auth/login", 403, R"({"code":"REGISTERED_DEVICE_LIMIT_EXCEEDED"})"); },
         0, "The account device limit has been reached."},
        {"reply without user", [](FakeBackend &b) { b.onJson("POST", "/api/auth/login", 200, R"({"accessToken":"a"})"); }, 0,
         "Could not sign in. Please try again later."},
        {"time-out", [](FakeBackend &b) { (void)b.holdNext("POST", "/api/auth/login"); }, 20000,
         "Could not reach the server. Check your connection and try again."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.script(backend);
        auto *screen = open(new AuthScreen);
        type(field(screen, "auth-email"), QStringLiteral("ann@example.com"));
        type(field(screen, "auth-password"), QStringLiteral("secret-pass"));
        click(button(screen, "auth-sign-in"));
        // The request must be under way before the clock moves; otherwise the jump would pass
        // before there is a wait to end.
        ASSERT_TRUE(backend.waitForRequests(1));
        if (c.advanceMs) {
            advance(c.advanceMs);
        }
        ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy(); }));
        EXPECT_EQ(shownText(screen, "auth-login-error"), QString::fromUtf8(c.error));
        // The typed password stays, so the user can try again without entering it anew.
        EXPECT_EQ(field(screen, "auth-password")->text(), QStringLiteral("secret-pass"));
        EXPECT_TRUE(field(screen, "auth-password")->isEnabled());
        // Undoes the round: the request count returns to zero for the next waitForRequests(1), the
        // scripted reply is removed, and the connection held in the time-out row is closed.
        backend.clearRequests();
        backend.removeRoute("POST", "/api/auth/login");
        backend.closeAllConnections();
    }
}

TEST_F(SignInScreenTest, AFailureBeforeTheRequestSaysTheServerCouldNotBeReached)
{
    // A damaged stored device key fails the device identity, not the backend.
    platform.settings.setString(QString::fromLatin1(BackendDeviceIdentity::kDeviceKeysKey),
                                QStringLiteral(R"({"ann@example.com":"abc"})"));
    auto *screen = open(new AuthScreen);
    type(field(screen, "auth-email"), QStringLiteral("ann@example.com"));
    type(field(screen, "auth-password"), QStringLiteral("secret-pass"));
    click(button(screen, "auth-sign-in"));
    ASSERT_TRUE(pumpUntil([&] { return screen->errorText().has_value(); }));
    EXPECT_FALSE(screen->isBusy());
    EXPECT_EQ(shownText(screen, "auth-login-error"), QStringLiteral("Could not connect to the server."));
    // Together with the text above, this shows that the failure happened on the device: the login
    // request never left.
    EXPECT_TRUE(backend.requests().isEmpty());
    EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized()));
}

// The icon names what a click will do, not the present state: "show" while the password is hidden,
// "hide" while it can be read.
TEST_F(SignInScreenTest, EyeButtonShowsAndHidesThePassword)
{
    auto *screen = open(new AuthScreen);
    QLineEdit *password = field(screen, "auth-password");
    QAction *eye = screen->findChild<QAction *>(QStringLiteral("auth-password-eye"));
    // An assertion and not an expectation, since the following lines go through the pointer.
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(eye->property("tovra_eyeIcon").toString(), QStringLiteral("show"));
    eye->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(eye->property("tovra_eyeIcon").toString(), QStringLiteral("hide"));
    eye->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
}

TEST_F(SignInScreenTest, RussianTexts)
{
    // Set before the screen is built, so its labels are created in this language.
    setLanguage(LocalLanguage::russian);
    auto *screen = open(new AuthScreen);
    EXPECT_EQ(button(screen, "auth-sign-in")->text(), QStringLiteral("Войти"));
    EXPECT_EQ(button(screen, "auth-create-account")->text(), QStringLiteral("Зарегистрироваться"));
    click(button(screen, "auth-sign-in"));
    EXPECT_EQ(shownText(screen, "auth-login-error"), QStringLiteral("Введите почту."));
    render(QStringLiteral("sign-in-ru-error"));
}

TEST_F(SignInScreenTest, CompletedRecoveryEmptiesThePasswordAndSaysSoOnce)
{
    backend.onJson("POST", "/api/auth/password-recovery/code/request", 200, "{}");
    // The first confirmation is refused and the second accepted, which makes the test go back and
    // correct the code.
    backend.onSequence("POST", "/api/auth/password-recovery/code/confirm",
                       {FakeReply::json(400, R"({"code":"PASSWORD_RECOVERY_INVALID"})"),
                        FakeReply::json(200, R"({"success":true})")});
    auto *signIn = open(new AuthScreen);
    // Something has to be in the field for its emptying at the end to mean anything.
    type(field(signIn, "auth-password"), QStringLiteral("old-pass"));
    click(button(signIn, "auth-forgot-password"));
    ASSERT_TRUE(waitForTop<ForgotPasswordEmailScreen>());

    auto *emailScreen = topAs<ForgotPasswordEmailScreen>();
    type(field(emailScreen, "forgot-password-email"), QStringLiteral(" Ann@Example.com "));
    enter(field(emailScreen, "forgot-password-email"));
    ASSERT_TRUE(waitForTop<ForgotPasswordCodeScreen>());
    // The request carries the address in lower case, whereas the screens go on showing it as
    // typed, with just the outer spaces removed.
    EXPECT_EQ(backend.lastRequest().json()["email"], "ann@example.com");
    auto *codeScreen = topAs<ForgotPasswordCodeScreen>();
    EXPECT_EQ(codeScreen->email(), QStringLiteral("Ann@Example.com"));
    // The empty JSON reply names no waiting time, so the five-minute fallback applies.
    EXPECT_EQ(button(codeScreen, "resend-email-code")->text(), QStringLiteral("Resend in 5:00"));
    EXPECT_FALSE(shownText(codeScreen, "emailCodeNotice").isEmpty());

    // Going on from here sends nothing to the confirm route: the two confirmations counted at the
    // end both come from saving the password.
    type(field(codeScreen, "email-code"), QStringLiteral("012345"));
    enter(field(codeScreen, "email-code"));
    ASSERT_TRUE(waitForTop<ResetPasswordScreen>());
    auto *reset = topAs<ResetPasswordScreen>();
    EXPECT_EQ(shownText(reset, "authSubtitle"), QStringLiteral("Create a new password for Ann@Example.com."));

    // A wrong code is only found out when the password is sent.
    type(field(reset, "reset-new-password"), QStringLiteral("new-secret"));
    enter(field(reset, "reset-new-password"));
    type(field(reset, "reset-repeat-password"), QStringLiteral("new-secret"));
    enter(field(reset, "reset-repeat-password"));
    ASSERT_TRUE(pumpUntil([&] { return !reset->isBusy() && reset->errorText(); }));
    EXPECT_EQ(shownText(reset, "resetPasswordError"),
              QStringLiteral("The code is invalid or expired. Check it or request a new one."));

    // Back returns to the code screen that was open before, with its digits still there, and not
    // to a new one.
    click(button(reset, "reset-password-back"));
    ASSERT_TRUE(pumpUntil([&] { return topAs<ForgotPasswordCodeScreen>() && !codeScreen->isBusy(); }));
    EXPECT_EQ(field(codeScreen, "email-code")->text(), QStringLiteral("012345"));

    // The field is full with six digits, so without the selection the new ones would be refused;
    // typing over it replaces the old code.
    field(codeScreen, "email-code")->selectAll();
    type(field(codeScreen, "email-code"), QStringLiteral("654321"));
    click(button(codeScreen, "email-code-continue"));
    ASSERT_TRUE(waitForTop<ResetPasswordScreen>());
    // Continuing opened a second password screen, so the pointer to the closed one must be
    // replaced before use.
    reset = topAs<ResetPasswordScreen>();
    type(field(reset, "reset-new-password"), QStringLiteral("new-secret"));
    type(field(reset, "reset-repeat-password"), QStringLiteral("new-secret"));
    click(button(reset, "reset-password-save"));

    ASSERT_TRUE(waitForTop<AuthScreen>());
    // Just the sign-in screen is left: the e-mail, code and password screens were all removed.
    EXPECT_EQ(navigator->depth(), 1);
    const QList<FakeRequest> confirms = backend.requestsTo("POST", "/api/auth/password-recovery/code/confirm");
    // Asserted, because the next lines read index 1, the attempt with the corrected code.
    ASSERT_EQ(confirms.size(), 2);
    EXPECT_EQ(confirms[1].json()["code"], "654321");
    EXPECT_EQ(confirms[1].json()["newPassword"], "new-secret");
    // The same sign-in screen as at the start, so its old password really was cleared and not
    // merely absent from a new form.
    EXPECT_EQ(field(signIn, "auth-password")->text(), QString());
    EXPECT_EQ(currentSnackBarText(signIn), QStringLiteral("Password changed successfully. You can sign in now."));
}

TEST_F(SignInScreenTest, RecoveryRefusedWithTooManyRequestsStaysOnTheEmailScreen)
{
    backend.onJson("POST", "/api/auth/password-recovery/code/request", 429, "{}");
    auto *screen = open(new ForgotPasswordEmailScreen);
    // The field is still empty, so this click meets the local check; the 429 can appear only after
    // an address has been typed.
    click(button(screen, "forgot-password-continue"));
    EXPECT_EQ(shownText(screen, "forgotPasswordError"), QStringLiteral("Enter a valid email."));
    type(field(screen, "forgot-password-email"), QStringLiteral("ann@example.com"));
    EXPECT_EQ(shownText(screen, "forgotPasswordError"), QString());
    click(button(screen, "forgot-password-continue"));
    ASSERT_TRUE(pumpUntil([&] { return screen->errorText().has_value(); }));
    EXPECT_EQ(shownText(screen, "forgotPasswordError"), QStringLiteral("Too many requests. Please try again later."));
    // A refused request must not lead on to the code screen.
    EXPECT_EQ(navigator->top(), screen);
}

} // namespace
} // namespace tovra

namespace tovra {
namespace {

TEST_F(SignInScreenTest, RendersInTheLightTheme)
{
    // The theme is applied before the screens are built and outlasts them, so the dark one is put
    // back at the end of the test.
    applyAppTheme(AppTheme::lightTheme());
    auto *signIn = open(new AuthScreen);
    type(field(signIn, "auth-email"), QStringLiteral("ann@example.com"));
    // The password is empty, so the click fails locally and gives the picture an error line to
    // show.
    click(button(signIn, "auth-sign-in"));
    render(QStringLiteral("sign-in-light-error"));
    auto *email = open(new ForgotPasswordEmailScreen);
    click(button(email, "forgot-password-continue"));
    render(QStringLiteral("forgot-email-light-error"));
    auto *reset = open(new ResetPasswordScreen(QStringLiteral("Ann@Example.com"), QStringLiteral("123456"),
                                               std::make_shared<BackendEmailAuthService>()));
    // Five bytes, below the minimum of 8. The repeat field is empty too, so this also shows that
    // length is checked before the two entries are compared.
    type(field(reset, "reset-new-password"), QStringLiteral("short"));
    click(button(reset, "reset-password-save"));
    EXPECT_EQ(shownText(reset, "resetPasswordError"), QStringLiteral("Password must contain 8–128 UTF-8 bytes."));
    render(QStringLiteral("reset-light-error"));
    applyAppTheme(AppTheme::darkTheme());
}

// The sign-in, registration, code and recovery screens in each language and theme:
// every label and button whole, each button's label inside its pill.
TEST_F(SignInScreenTest, EveryScreenFitsItsButtonsInEachLanguageAndTheme)
{
    // Four languages in two themes with five screens make 40 pictures.
    const std::pair<LocalLanguage, const char *> languages[] = {
        {LocalLanguage::russian, "ru"}, {LocalLanguage::english, "en"}, {LocalLanguage::spanish, "es"},
        {LocalLanguage::portuguese, "pt"}};
    open(new QWidget); // below the screens, so that each can be closed
    // Opens one screen, renders it and closes it again, then pumps so that the closing is finished
    // before the next one opens.
    const auto shown = [&](QWidget *screen, const QString &name) {
        open(screen);
        render(name);
        navigator->pop();
        pumpFor(3);
    };
    for (const auto &[language, code] : languages) {
        setLanguage(language);
        for (const bool dark : {true, false}) {
            // Language and theme are both in force before any screen of this pass is built.
            applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            // Gives each picture its own name: Russian in the dark theme adds "-ru-dark", so the
            // first one is "buttons-sign-in-ru-dark".
            const QString suffix = QStringLiteral("-%1-%2").arg(QLatin1String(code), dark ? "dark" : "light");
            // A failure inside the helper would otherwise not tell which language and theme it
            // belongs to.
            SCOPED_TRACE(suffix.toStdString());
            shown(new AuthScreen, QStringLiteral("buttons-sign-in") + suffix);
            shown(new RegistrationScreen, QStringLiteral("buttons-registration") + suffix);
            shown(new ForgotPasswordEmailScreen, QStringLiteral("buttons-forgot-email") + suffix);
            shown(new ResetPasswordScreen(QStringLiteral("ann@example.com"), QStringLiteral("123456"),
                                          std::make_shared<BackendEmailAuthService>()),
                  QStringLiteral("buttons-reset") + suffix);
            // Built anew in each pass, because the options are moved into the screen below.
            EmailCodeEntryScreen::Options options;
            options.email = QStringLiteral("ann@example.com");
            // The screen is given both actions, but nothing is clicked here, so they finish at
            // once with an empty value.
            options.submit = [](QString) -> QCoro::Task<QVariant> { co_return QVariant(); };
            options.resend = []() -> QCoro::Task<std::optional<EmailCodeDelivery>> { co_return std::nullopt; };
            shown(new EmailCodeEntryScreen(std::move(options)), QStringLiteral("buttons-email-code") + suffix);
        }
    }
    // The loop ends on the light theme, so the dark one is restored for the tests that follow.
    applyAppTheme(AppTheme::darkTheme());
}

} // namespace
} // namespace tovra
