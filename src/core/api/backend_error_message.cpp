/*
 * Picks a user-facing sentence for a backend error by testing its status first and then its code.
 * Russian texts are returned directly, while the English ones go through
 * translateCurrentAppString.
 */
#include "core/api/backend_error_message.h"

#include "app/app_strings.h"

namespace tovra {

QString backendErrorMessage(const BackendApiException &error, const QString &fallback, bool russian)
{
    const QString &code = error.code();
    // Tested before the codes, so a 429 gives this text whatever code came with it.
    if (error.statusCode() == 429) {
        return russian ? QStringLiteral("Слишком много запросов. Попробуйте позже.")
                       : translateCurrentAppString(QStringLiteral("Too many requests. Please try again later."));
    }
    // BackendHttpClient raises both codes itself with status 0, so the code is what tells them
    // apart from other local failures.
    if (code == QLatin1String("NETWORK_ERROR") || code == QLatin1String("NETWORK_TIMEOUT")) {
        return russian ? QStringLiteral("Не удалось связаться с сервером. Проверьте интернет и попробуйте ещё раз.")
                       : translateCurrentAppString(
                             QStringLiteral("Could not reach the server. Check your connection and try again."));
    }
    if (code == QLatin1String("UNAUTHORIZED") || code == QLatin1String("AUTH_REQUIRED") ||
        code == QLatin1String("AUTH_SESSION_REQUIRED") || code == QLatin1String("AUTH_SESSION_EXPIRED")) {
        return russian ? QStringLiteral("Сеанс входа завершён. Войдите в аккаунт снова.")
                       : translateCurrentAppString(QStringLiteral("Your session has expired. Sign in again."));
    }
    if (code == QLatin1String("TRIAL_ALREADY_USED") || code == QLatin1String("TRIAL_NOT_AVAILABLE")) {
        return russian ? QStringLiteral("Пробный период уже использован. Выберите подписку.")
                       : translateCurrentAppString(
                             QStringLiteral("The trial has already been used. Choose a subscription."));
    }
    if (code == QLatin1String("SUBSCRIPTION_REQUIRED")) {
        return russian ? QStringLiteral("Нужна активная подписка или пробный период.")
                       : translateCurrentAppString(QStringLiteral("An active subscription or trial is required."));
    }
    // Local codes such as RESPONSE_TOO_LARGE, INVALID_AUTH_RESPONSE and AUTH_SESSION_CHANGED also
    // end here, so the caller's fallback has to make sense for them.
    return fallback;
}

} // namespace tovra
