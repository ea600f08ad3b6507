/*
 * Fixes the rules for what a user may type on the account screens and the texts shown when a
 * request fails. The rule tests call plain predicates with values on both sides of each limit. The
 * text tests build an error from a status and a code and compare the result with the exact
 * wording. A flag picks Russian; without it the English text goes through the translation table
 * for the app's language, so those tests set that language first.
 */
#include "features/auth/data/auth_error_texts.h"
#include "features/auth/data/auth_input_rules.h"

#include "app/app_strings.h"
#include "app/app_translation_table.h"
#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tovra {
namespace {

TEST(AuthInputRulesTest, PasswordsAreCountedInUtf8Bytes)
{
    EXPECT_TRUE(isValidNewPassword(QStringLiteral("пароль!!"))) << "6 Cyrillic letters, 14 bytes";
    EXPECT_TRUE(isValidNewPassword(QStringLiteral("абвг"))) << "4 Cyrillic letters are 8 bytes";
    EXPECT_FALSE(isValidNewPassword(QStringLiteral("abcdefg")));
    EXPECT_TRUE(isValidNewPassword(QStringLiteral("abcdefgh")));
    // 128 bytes is the last length accepted, as 8 is the first.
    EXPECT_TRUE(isValidNewPassword(QString(128, QLatin1Char('a'))));
    EXPECT_FALSE(isValidNewPassword(QString(129, QLatin1Char('a'))));
    EXPECT_FALSE(isValidNewPassword(QString(130, QLatin1Char('a'))));
    // Nine bytes with the spaces and four without, so trimming would turn this password down.
    EXPECT_TRUE(isValidNewPassword(QStringLiteral("   pass  "))) << "not trimmed";
}

TEST(AuthInputRulesTest, CodesAreSixAsciiDigits)
{
    // The leading zero matters: a code is a text of digits and not a number.
    EXPECT_TRUE(isValidEmailCode(QStringLiteral("012345")));
    // Besides wrong lengths and a letter, the list holds cases a loose pattern lets through: a
    // space in front, a line break at the end, and six Arabic digits that are digits in Unicode
    // but not in ASCII.
    for (const QString &code : {QStringLiteral("12345"), QStringLiteral("1234567"), QStringLiteral("12345a"),
                                QStringLiteral(" 123456"), QStringLiteral("123456\n"), QStringLiteral("١٢٣٤٥٦")}) {
        EXPECT_FALSE(isValidEmailCode(code)) << code.toStdString();
    }
}

TEST(AuthInputRulesTest, EmailAndLoginRules)
{
    // Spaces around the address are accepted here, unlike around a code.
    EXPECT_TRUE(isValidEmail(QStringLiteral(" ann@mail.example.com ")));
    // In order: no dot in the domain, a space inside, two @ signs, nothing before the @, more text
    // after a line break, and a no-break space within the domain.
    for (const QString &email : {QStringLiteral("ann@example"), QStringLiteral("an n@example.com"), QStringLiteral("ann@@example.com"),
                                 QStringLiteral("@example.com"), QStringLiteral("ann@example.com\nx"),
                                 QStringLiteral("ann@exa\u00a0mple.com")}) {
        EXPECT_FALSE(isValidEmail(email)) << email.toStdString();
    }
    EXPECT_TRUE(isValidLogin(QStringLiteral(" ann.b_1 ")));
    // Two letters are too few, and a hyphen, Cyrillic letters and inner spaces are not allowed.
    // The accepted login above shows that a dot, an underscore and a digit are.
    for (const QString &login : {QStringLiteral("an"), QStringLiteral("ann-b"), QStringLiteral("анна"), QStringLiteral("a b c")}) {
        EXPECT_FALSE(isValidLogin(login)) << login.toStdString();
    }
}

class AuthErrorTextsTest : public ::testing::Test {
protected:
    void useLanguage(LocalLanguage language) { (void)runSync(LocalSettingsState::instance().setLanguage(language)); }

    FakePlatform platform;
    // Members are destroyed in reverse order, so this guard goes before the fake platform declared
    // above it.
    ProcessWideStateGuard processWide;
};

BackendApiException failure(int status, const char *code)
{
    // The message \"technical\" appears in none of the expected texts, so a match also proves that
    // the raw message of the exception is not shown to the user.
    return BackendApiException(status, QString::fromLatin1(code), QStringLiteral("technical"));
}

struct TextCase {
    int status;
    const char *code;
    const char *russian;
    const char *english;
};

TEST_F(AuthErrorTextsTest, SignInTable)
{
    useLanguage(LocalLanguage::english);
    // The first row pairs status 429 with a credentials code: the status wins, and the text speaks
    // of too many attempts. The last row is the general text for a code with no wording of its
    // own.
    const TextCase cases[] = {
        {429, "AUTH_INVALID_CREDENTIALS", "Слишком много попыток входа. Попробуйте позже.",
         "Too many sign-in attempts. Please try again later."},
        {401, "INVALID_CREDENTIALS", "Неверная почта или пароль.", "Incorrect email or password."},
        {409, "DEVICE_PUBLIC_KEY_CONFLICT",
         "Не удалось подтвердить устройство. Попробуйте войти снова или обратитесь в поддержку.",
         "Could not verify this device. Try signing in again or contact support."},
        {403, "REGISTERED_DEVICE_LIMIT_EXCEEDED", "Достигнут лимит устройств аккаунта.",
         "The account device limit has been reached."},
        {403, "REGISTERED_DEVICE_REVOKED", "Доступ этого устройства отозван.", "This device access has been revoked."},
        {0, "NETWORK_TIMEOUT", "Не удалось связаться с сервером. Проверьте интернет и попробуйте ещё раз.",
         "Could not reach the server. Check your connection and try again."},
        {500, "HTTP_500", "Не удалось войти. Попробуйте позже.", "Could not sign in. Please try again later."},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.code);
        // The app language is English for both calls, so the Russian text here comes from the flag
        // alone.
        EXPECT_EQ(authErrorText(failure(c.status, c.code), true), QString::fromUtf8(c.russian));
        EXPECT_EQ(authErrorText(failure(c.status, c.code), false), QString::fromUtf8(c.english));
    }
    EXPECT_EQ(serverUnreachableText(true), QStringLiteral("Не удалось подключиться к серверу."));
    EXPECT_EQ(serverUnreachableText(false), QStringLiteral("Could not connect to the server."));
}

TEST_F(AuthErrorTextsTest, RegistrationTable)
{
    useLanguage(LocalLanguage::english);
    const char *generic = "Could not complete the request. Check your connection and try again later.";
    // REGISTER_FAILED appears with three statuses and gives three different texts, so the code
    // alone does not decide. Status 409 does not either: USER_ALREADY_EXISTS has its own wording.
    const TextCase cases[] = {
        {429, "REGISTER_FAILED", "Слишком много запросов. Попробуйте позже.", "Too many requests. Please try again later."},
        {409, "REGISTER_FAILED",
         "Не удалось создать аккаунт с этими данными. Если вы уже регистрировались, войдите или восстановите пароль.",
         "Could not create an account with these details. If you registered before, sign in or reset your password."},
        {400, "REGISTER_FAILED", "Не удалось выполнить запрос. Проверьте соединение и попробуйте позже.", generic},
        {400, "EMAIL_VERIFICATION_REQUIRED", "Для регистрации подтвердите почту кодом из письма.",
         "Confirm your email with the code from the message."},
        {400, "EMAIL_CODE_INVALID", "Подтверждение почты недействительно или истекло. Начните регистрацию заново.",
         "Email verification is invalid or expired. Start registration again."},
        {409, "USER_ALREADY_EXISTS", "Аккаунт с этой почтой уже зарегистрирован. Войдите или восстановите пароль.",
         "An account with this email is already registered. Sign in or reset your password."},
        {0, "NETWORK_ERROR", "Не удалось связаться с сервером. Проверьте интернет и попробуйте ещё раз.",
         "Could not reach the server. Check your connection and try again."},
        {500, "HTTP_500", "Не удалось выполнить запрос. Проверьте соединение и попробуйте позже.", generic},
    };
    for (const TextCase &c : cases) {
        // Codes repeat in this table, so the status is needed to tell which row failed.
        SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
        EXPECT_EQ(registrationErrorText(failure(c.status, c.code), true), QString::fromUtf8(c.russian));
        EXPECT_EQ(registrationErrorText(failure(c.status, c.code), false), QString::fromUtf8(c.english));
    }
}

TEST_F(AuthErrorTextsTest, EmailCodeTable)
{
    useLanguage(LocalLanguage::english);
    // This function takes an exception pointer, so it can be given errors of other types too. The
    // last checks pass a std::runtime_error and a null pointer, and both get the general text.
    auto text = [](std::exception_ptr error, bool russian) { return emailAuthErrorText(error, russian); };
    EXPECT_EQ(text(std::make_exception_ptr(failure(429, "PASSWORD_RECOVERY_INVALID")), false),
              QStringLiteral("Too many requests. Please try again later."));
    EXPECT_EQ(text(std::make_exception_ptr(failure(400, "PASSWORD_RECOVERY_INVALID")), true),
              QStringLiteral("Код неверный или истёк. Проверьте код или запросите новый."));
    EXPECT_EQ(text(std::make_exception_ptr(failure(400, "EMAIL_CODE_INVALID")), false),
              QStringLiteral("The code is invalid or expired. Check it or request a new one."));
    // Here the password change itself went through and only the local cleanup failed. The text
    // must say so, or the user would go on trying the old password.
    EXPECT_EQ(text(std::make_exception_ptr(failure(0, "PASSWORD_CHANGED_LOCAL_CLEAR_FAILED")), false),
              QStringLiteral("Your password has changed. Restart the app and sign in with your new password."));
    EXPECT_EQ(text(std::make_exception_ptr(std::runtime_error("disk")), true),
              QStringLiteral("Не удалось выполнить запрос. Проверьте соединение и попробуйте позже."));
    EXPECT_EQ(text(nullptr, false),
              QStringLiteral("Could not complete the request. Check your connection and try again later."));
}

TEST_F(AuthErrorTextsTest, EnglishTextsFollowTheTranslationTable)
{
    useLanguage(LocalLanguage::spanish);
    const QString english = QStringLiteral("Incorrect email or password.");
    // If the table has no Spanish row for this text, the English one is expected, so the test
    // holds with or without that translation.
    const QString spanish = AppTranslationTable::instance().lookup(QStringLiteral("es"), english).value_or(english);
    EXPECT_EQ(authErrorText(failure(401, "AUTH_INVALID_CREDENTIALS"), false), spanish);
    // The Russian text does not pass through the table: it stays the same although the app
    // language is Spanish.
    EXPECT_EQ(authErrorText(failure(401, "AUTH_INVALID_CREDENTIALS"), true), QStringLiteral("Неверная почта или пароль."));
}

} // namespace
} // namespace tovra
