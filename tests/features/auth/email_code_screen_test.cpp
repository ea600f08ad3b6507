/*
 * Opens the e-mail code screen on the fixture's navigator with scripted submit and resend
 * coroutines in place of a backend, then checks its countdown, digit filter, busy state, result
 * and texts. Most tests script an outcome in one shared ScriptedActions object, act on the
 * widgets, and read the counters and labels back. The actions finish through the event loop, so a
 * test pumps until the screen is no longer busy before it looks at the outcome. Time moves by
 * advance(), which lets waits of minutes be checked to the half second.
 */
#include "features/auth/presentation/email_code_entry_screen.h"

#include "core/api/backend_api_exception.h"
#include "tests/features/auth/account_screens_fixture.h"

namespace tovra {
namespace {

// Actions the test scripts: each call takes the next scripted outcome and can be held.
struct ScriptedActions {
    // Counted before the gate, so a submit that is still held already shows up here.
    int submits = 0;
    int resends = 0;
    QStringList codes;
    // Left invalid by default, which the screen takes as "nothing to return": it stays open
    // without an error.
    QVariant submitResult;
    // A null pointer means success. When set, it wins over resendDelivery, because it is looked at
    // first.
    std::exception_ptr resendFailure;
    // An empty value is still an accepted resend, one whose reply said nothing about delivery or
    // waiting time.
    std::optional<EmailCodeDelivery> resendDelivery;
    // One gate serves both actions: while it is closed, either of them stops at its co_await.
    FakeGate gate;
};

// A free coroutine with its state passed in: parameters are copied into the coroutine frame, so
// they survive the suspension at the gate, which captures of a temporary lambda would not. The
// code is taken by value for the same reason.
QCoro::Task<QVariant> scriptedSubmit(ScriptedActions *actions, QString code)
{
    ++actions->submits;
    actions->codes << code;
    co_await actions->gate.pass();
    // Read after the gate, so the outcome in force when the gate opens is the one returned.
    co_return actions->submitResult;
}

QCoro::Task<std::optional<EmailCodeDelivery>> scriptedResend(ScriptedActions *actions)
{
    ++actions->resends;
    co_await actions->gate.pass();
    // Thrown inside the coroutine after the gate, so the failure reaches the screen when it awaits
    // the task, as a failed request would, and not at the call.
    if (actions->resendFailure) {
        std::rethrow_exception(actions->resendFailure);
    }
    co_return actions->resendDelivery;
}

class EmailCodeScreenTest : public AccountScreensTest {
protected:
    // Builds the screen with both actions tied to this fixture's script. An empty first delivery
    // gives the fallback wait; notice switches on the line saying that the code is checked later.
    EmailCodeEntryScreen *openCodeScreen(std::optional<EmailCodeDelivery> first, bool notice = false)
    {
        EmailCodeEntryScreen::Options options;
        options.email = QStringLiteral("ann@example.com");
        options.submit = [this](QString code) { return scriptedSubmit(&actions, std::move(code)); };
        options.resend = [this] { return scriptedResend(&actions); };
        options.firstDelivery = first;
        options.checkedLaterNotice = notice;
        return open(new EmailCodeEntryScreen(std::move(options)));
    }
    static QString resendText(EmailCodeEntryScreen *screen) { return button(screen, "resend-email-code")->text(); }

    // The lambdas given to the screen point at this member, so it has to outlive any action still
    // running. GoogleTest makes a new fixture object for each test, so counters start at zero.
    ScriptedActions actions;
};

TEST_F(EmailCodeScreenTest, CountdownTexts)
{
    // Minutes are not turned into hours and seconds are padded to two digits: 245 is 4 * 60 + 5,
    // giving "4:05", and a whole day of 86400 seconds gives "1440:00".
    const std::pair<qint64, const char *> cases[] = {{245, "4:05"}, {59, "0:59"}, {0, "0:00"}, {300, "5:00"}, {86400, "1440:00"}};
    for (const auto &[seconds, text] : cases) {
        EXPECT_EQ(EmailCodeEntryScreen::countdownText(seconds), QString::fromLatin1(text));
    }
}

TEST_F(EmailCodeScreenTest, FirstDeliveryWaitCountsDownOnTheClock)
{
    auto *screen = openCodeScreen(EmailCodeDelivery{true, Milliseconds(90000)});
    EXPECT_EQ(resendText(screen), QStringLiteral("Resend in 1:30"));
    EXPECT_FALSE(button(screen, "resend-email-code")->isEnabled());
    advance(1000);
    EXPECT_EQ(resendText(screen), QStringLiteral("Resend in 1:29"));
    advance(88500);
    EXPECT_EQ(resendText(screen), QStringLiteral("Resend in 0:01")); // 500 ms left still reads a second
    // 1000 + 88500 + 500 makes exactly the 90000 ms of the delivery, the moment at which the
    // button must become usable.
    advance(500);
    EXPECT_EQ(resendText(screen), QStringLiteral("Resend code"));
    EXPECT_TRUE(button(screen, "resend-email-code")->isEnabled());
    EXPECT_EQ(shownText(screen, "authSubtitle"),
              QStringLiteral("Request accepted for ann@example.com. Check the latest email in your inbox and spam folder. "
                             "The code expires."));
    EXPECT_EQ(shownText(screen, "emailCodeNotice"), QString());
}

TEST_F(EmailCodeScreenTest, FallbackAndLongestWaits)
{
    // With no delivery known the screen has no wait to go by and uses five minutes.
    auto *fallback = openCodeScreen(std::nullopt, true);
    EXPECT_EQ(resendText(fallback), QStringLiteral("Resend in 5:00"));
    EXPECT_EQ(shownText(fallback, "emailCodeNotice"), QStringLiteral("The code will be checked when you save the new password."));
    // 86400000 ms is 86400 seconds, or 1440 minutes, so a wait of a whole day is shown uncut.
    auto *longest = openCodeScreen(EmailCodeDelivery{std::nullopt, Milliseconds(86400000)});
    EXPECT_EQ(resendText(longest), QStringLiteral("Resend in 1440:00"));
}

TEST_F(EmailCodeScreenTest, OnlySixDigitsAreSubmitted)
{
    auto *screen = openCodeScreen(std::nullopt);
    QLineEdit *code = field(screen, "email-code");
    // The letters are dropped as they are typed, leaving five digits, one too few for Enter to
    // submit.
    type(code, QStringLiteral("12ab345"));
    EXPECT_EQ(code->text(), QStringLiteral("12345"));
    enter(code);
    EXPECT_EQ(shownText(screen, "emailCodeError"), QStringLiteral("Enter a 6-digit code."));
    EXPECT_EQ(actions.submits, 0);
    // Typing appends: "12345" plus "67" would be seven digits, so the 7 is refused. The same edit
    // must clear the error.
    type(code, QStringLiteral("67"));
    EXPECT_EQ(code->text(), QStringLiteral("123456")); // at most six
    EXPECT_EQ(shownText(screen, "emailCodeError"), QString());
}

TEST_F(EmailCodeScreenTest, SubmitBlocksInputAndBackThenStaysOpenOnNothing)
{
    // Gives the last maybePop() a route to return to; without it a refusal could not be told from
    // having nowhere to go.
    open(new QWidget);
    auto *screen = openCodeScreen(std::nullopt);
    // Closed before Enter, so the submit hangs and the busy state can be examined for as long as
    // needed.
    actions.gate.close();
    type(field(screen, "email-code"), QStringLiteral("123456"));
    enter(field(screen, "email-code"));
    EXPECT_TRUE(screen->isBusy());
    EXPECT_FALSE(field(screen, "email-code")->isEnabled());
    EXPECT_FALSE(button(screen, "email-code-continue")->isEnabled());
    EXPECT_FALSE(button(screen, "email-code-back")->isEnabled());
    EXPECT_FALSE(navigator->maybePop());
    // A second Enter while the first submit is held must start nothing; the count of 1 below
    // proves it.
    enter(field(screen, "email-code"));
    actions.gate.open();
    ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy(); }));
    EXPECT_EQ(actions.submits, 1);
    EXPECT_EQ(navigator->top(), screen);
    EXPECT_FALSE(screen->errorText());
    EXPECT_TRUE(navigator->maybePop());
}

TEST_F(EmailCodeScreenTest, SubmitResultClosesTheScreenWithIt)
{
    // Pushes the screen itself instead of using the fixture's helper, since the value that push()
    // yields is what is being tested.
    actions.submitResult = QStringLiteral("evt-1");
    auto *below = open(new QWidget);
    std::optional<QString> result;
    // Captures nothing and gets its pointers as parameters, so the coroutine frame holds all it
    // needs after the call returns.
    auto waitForResult = [](Navigator *navigator, QWidget *screen, std::optional<QString> *into) -> QCoro::Task<void> {
        *into = co_await navigator->push<QString>(screen);
    };
    EmailCodeEntryScreen::Options options;
    options.email = QStringLiteral("ann@example.com");
    options.submit = [this](QString code) { return scriptedSubmit(&actions, std::move(code)); };
    options.resend = [this] { return scriptedResend(&actions); };
    auto *screen = new EmailCodeEntryScreen(std::move(options));
    // The test body is no coroutine and cannot await the push, so the task runs detached and
    // leaves its value in result, which must stay alive until then.
    detach(waitForResult(navigator, screen, &result), QStringLiteral("test"));
    pumpFor(2);
    // The leading space is filtered out, and the leading zeros must survive because the code is
    // handled as text.
    type(field(screen, "email-code"), QStringLiteral(" 000111"));
    click(button(screen, "email-code-continue"));
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, QStringLiteral("evt-1"));
    EXPECT_EQ(navigator->top(), below);
}

TEST_F(EmailCodeScreenTest, ResendOutcomes)
{
    // Empty error or info strings mean that the label must show nothing. fieldEmptied is true for
    // the rows where a new code may be on its way, which makes the typed digits useless.
    struct Case {
        const char *name;
        std::exception_ptr failure;
        std::optional<EmailCodeDelivery> delivery;
        const char *error;
        const char *info;
        const char *resendAfter;
        bool fieldEmptied;
    };
    // A 429 starts the five-minute fallback wait although no delivery came back, while a network
    // failure leaves the button ready for another try at once.
    const Case cases[] = {
        {"new e-mail", nullptr, EmailCodeDelivery{true, Milliseconds(60000)}, "",
         "Request accepted. Check the latest email in your inbox and spam folder.", "Resend in 1:00", true},
        {"nothing said", nullptr, std::nullopt, "", "Request accepted. Check the latest email in your inbox and spam folder.",
         "Resend in 5:00", true},
        {"no new e-mail", nullptr, EmailCodeDelivery{false, Milliseconds(30000)}, "", "", "Resend in 0:30", false},
        {"429", std::make_exception_ptr(BackendApiException(429, QStringLiteral("RATE_LIMITED"), QString())), std::nullopt,
         "Too many requests. Please try again later.", "", "Resend in 5:00", false},
        {"network", std::make_exception_ptr(BackendApiException(0, QStringLiteral("NETWORK_ERROR"), QString())), std::nullopt,
         "Could not complete the request. Check your connection and try again later.", "", "Resend code", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        actions.resendFailure = c.failure;
        actions.resendDelivery = c.delivery;
        // A zero wait makes the resend button clickable from the start, and the false in the
        // delivery makes noNewEmail() true, so the accepted rows can show it changing.
        auto *screen = openCodeScreen(EmailCodeDelivery{false, Milliseconds(0)});
        EXPECT_TRUE(screen->noNewEmail());
        // An unfinished code, so that an emptied field differs from an untouched one.
        type(field(screen, "email-code"), QStringLiteral("123"));
        click(button(screen, "resend-email-code"));
        ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy(); }));
        EXPECT_EQ(shownText(screen, "emailCodeError"), QString::fromUtf8(c.error));
        EXPECT_EQ(shownText(screen, "emailCodeInfo"), QString::fromUtf8(c.info));
        EXPECT_EQ(resendText(screen), QString::fromUtf8(c.resendAfter));
        EXPECT_EQ(field(screen, "email-code")->text().isEmpty(), c.fieldEmptied);
        if (c.fieldEmptied) {
            EXPECT_FALSE(screen->noNewEmail());
            EXPECT_TRUE(shownText(screen, "authSubtitle").startsWith(QStringLiteral("Request accepted for ann@example.com.")));
        }
    }
}

TEST_F(EmailCodeScreenTest, SubmitFailureShowsTheCodeText)
{
    EmailCodeEntryScreen::Options options;
    options.email = QStringLiteral("ann@example.com");
    options.submit = [](QString) -> QCoro::Task<QVariant> {
        return []() -> QCoro::Task<QVariant> {
            throw BackendApiException(400, QStringLiteral("EMAIL_CODE_INVALID"), QString());
            // Not reached, but a co_return in the body is what makes this lambda a coroutine;
            // without it the exception would leave the call itself and not the awaited task.
            co_return QVariant();
        }();
    };
    options.resend = [this] { return scriptedResend(&actions); };
    auto *screen = open(new EmailCodeEntryScreen(std::move(options)));
    type(field(screen, "email-code"), QStringLiteral("123456"));
    enter(field(screen, "email-code"));
    ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy(); }));
    EXPECT_EQ(shownText(screen, "emailCodeError"), QStringLiteral("The code is invalid or expired. Check it or request a new one."));
    render(QStringLiteral("email-code-error"));
}

} // namespace
} // namespace tovra
