/*
 * Checks which text a backend error is shown with, in Russian and in English, by status and code.
 * A table of errors is run through backendErrorMessage twice, with the language flag on and off,
 * while the stored language is English. The stored language is then switched to Portuguese to show
 * that the non-Russian text also passes through the translation table. The language is
 * process-wide state, so it has to be set before the messages are asked for, and a guard stands
 * around the test.
 */
#include "core/api/backend_error_message.h"

#include "app/app_translation_table.h"
#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

// One error and the text expected for it in both languages.
struct MessageCase {
    int status;
    const char *code;
    const char *russian;
    const char *english;
};

// SUBSCRIPTION_REQUIRED appears twice on purpose: with 429 the status wins and the rate-limit text
// is shown, with 403 the code decides. HTTP_500 has no text of its own and returns the caller's
// fallback.
TEST(BackendErrorMessageTest, CommonCodesGetTheirTextAndEverythingElseTheFallback)
{
    FakePlatform platform;
    ProcessWideStateGuard processWide;
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::english));

    const MessageCase cases[] = {
        {429, "SUBSCRIPTION_REQUIRED", "Слишком много запросов. Попробуйте позже.", "Too many requests. Please try again later."},
        {0, "NETWORK_ERROR", "Не удалось связаться с сервером. Проверьте интернет и попробуйте ещё раз.",
         "Could not reach the server. Check your connection and try again."},
        {0, "NETWORK_TIMEOUT", "Не удалось связаться с сервером. Проверьте интернет и попробуйте ещё раз.",
         "Could not reach the server. Check your connection and try again."},
        {401, "AUTH_SESSION_EXPIRED", "Сеанс входа завершён. Войдите в аккаунт снова.", "Your session has expired. Sign in again."},
        {401, "UNAUTHORIZED", "Сеанс входа завершён. Войдите в аккаунт снова.", "Your session has expired. Sign in again."},
        {401, "AUTH_REQUIRED", "Сеанс входа завершён. Войдите в аккаунт снова.", "Your session has expired. Sign in again."},
        {401, "AUTH_SESSION_REQUIRED", "Сеанс входа завершён. Войдите в аккаунт снова.", "Your session has expired. Sign in again."},
        {409, "TRIAL_ALREADY_USED", "Пробный период уже использован. Выберите подписку.",
         "The trial has already been used. Choose a subscription."},
        {409, "TRIAL_NOT_AVAILABLE", "Пробный период уже использован. Выберите подписку.",
         "The trial has already been used. Choose a subscription."},
        {403, "SUBSCRIPTION_REQUIRED", "Нужна активная подписка или пробный период.", "An active subscription or trial is required."},
        {500, "HTTP_500", "запасной текст", "fallback text"},
    };
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.code);
        // The message "technical" matches no expected text, so a row fails if the raw message
        // reaches the user.
        const BackendApiException error(c.status, QString::fromLatin1(c.code), QStringLiteral("technical"));
        EXPECT_EQ(backendErrorMessage(error, QStringLiteral("запасной текст"), true), QString::fromUtf8(c.russian));
        EXPECT_EQ(backendErrorMessage(error, QStringLiteral("fallback text"), false), QString::fromUtf8(c.english));
    }

    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::portuguese));
    // The English text is the key of the table. If Portuguese had no entry for it, value_or makes
    // the English text itself the expected result.
    const QString english = QStringLiteral("Too many requests. Please try again later.");
    EXPECT_EQ(backendErrorMessage(BackendApiException(429, QStringLiteral("X"), QString()), QString(), false),
              AppTranslationTable::instance().lookup(QStringLiteral("pt"), english).value_or(english));
}

} // namespace
} // namespace tovra
