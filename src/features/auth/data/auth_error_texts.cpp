/*
 * Turns a failed account request into the sentence a screen shows: a fixed Russian text when
 * `russian` is set, otherwise an English text passed through translateCurrentAppString. The
 * functions that take an error test its status and code in order, the first match returns, and a
 * general text closes the list, so an unknown code still gives a readable sentence. Registration
 * hands what it does not name itself to the e-mail function, so a change there shows on both
 * paths. Nothing is stored between calls.
 */
#include "features/auth/data/auth_error_texts.h"

#include "app/app_strings.h"
#include "core/api/backend_error_message.h"

#include <initializer_list>

namespace tovra {

namespace {

// Exact, case-sensitive comparison; an empty list gives false. The candidates are read as Latin-1,
// so codes are to be plain ASCII literals.
bool isOneOf(const QString &code, std::initializer_list<const char *> codes)
{
    for (const char *candidate : codes) {
        if (code == QLatin1String(candidate)) {
            return true;
        }
    }
    return false;
}

// Looks at the code alone. Both callers have already returned for status 429 by the time they ask.
bool isNetworkFailure(const BackendApiException &error)
{
    return isOneOf(error.code(), {"NETWORK_TIMEOUT", "NETWORK_ERROR"});
}

} // namespace

// Rethrows the pointer to learn the type of the failure, since an exception_ptr cannot be
// inspected directly. A null pointer skips the rethrow and gets the general text; no failure
// passed in leaves this function as an exception.
QString emailAuthErrorText(std::exception_ptr error, bool russian)
{
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const BackendApiException &backend) {
        // Status comes before code: a 429 that carries EMAIL_CODE_INVALID asks the user to wait,
        // not to check the code.
        if (backend.statusCode() == 429) {
            return russian ? QStringLiteral("Слишком много запросов. Попробуйте позже.")
                           : translateCurrentAppString(QStringLiteral("Too many requests. Please try again later."));
        }
        if (isOneOf(backend.code(), {"PASSWORD_RECOVERY_INVALID", "EMAIL_CODE_INVALID"})) {
            return russian ? QStringLiteral("Код неверный или истёк. Проверьте код или запросите новый.")
                           : translateCurrentAppString(
                                 QStringLiteral("The code is invalid or expired. Check it or request a new one."));
        }
        // The password is already the new one here, so the general text below, which suggests
        // trying again, would mislead.
        if (backend.code() == QLatin1String("PASSWORD_CHANGED_LOCAL_CLEAR_FAILED")) {
            return russian ? QStringLiteral("Пароль изменён. Перезапустите приложение и войдите с новым паролем.")
                           : translateCurrentAppString(QStringLiteral(
                                 "Your password has changed. Restart the app and sign in with your new password."));
        }
    } catch (...) {
    }
    // Reached in three ways: a null pointer, an exception of another type swallowed above, and a
    // backend error whose handler matched no branch.
    return russian ? QStringLiteral("Не удалось выполнить запрос. Проверьте соединение и попробуйте позже.")
                   : translateCurrentAppString(
                         QStringLiteral("Could not complete the request. Check your connection and try again later."));
}

// Unlike emailAuthErrorText this accepts backend errors only, so a caller needs another text for
// other failures.
QString authErrorText(const BackendApiException &error, bool russian)
{
    const QString &code = error.code();
    if (error.statusCode() == 429) {
        return russian ? QStringLiteral("Слишком много попыток входа. Попробуйте позже.")
                       : translateCurrentAppString(QStringLiteral("Too many sign-in attempts. Please try again later."));
    }
    // The three codes share one text, which leaves open whether the address or the password was
    // wrong.
    if (isOneOf(code, {"AUTH_INVALID_CREDENTIALS", "INVALID_CREDENTIALS", "AUTH_LOGIN_INVALID"})) {
        return russian ? QStringLiteral("Неверная почта или пароль.")
                       : translateCurrentAppString(QStringLiteral("Incorrect email or password."));
    }
    if (code == QLatin1String("DEVICE_PUBLIC_KEY_CONFLICT")) {
        return russian ? QStringLiteral(
                             "Не удалось подтвердить устройство. Попробуйте войти снова или обратитесь в поддержку.")
                       : translateCurrentAppString(
                             QStringLiteral("Could not verify this device. Try signing in again or contact support."));
    }
    if (code == QLatin1String("REGISTERED_DEVICE_LIMIT_EXCEEDED")) {
        return russian ? QStringLiteral("Достигнут лимит устройств аккаунта.")
                       : translateCurrentAppString(QStringLiteral("The account device limit has been reached."));
    }
    if (code == QLatin1String("REGISTERED_DEVICE_REVOKED")) {
        return russian ? QStringLiteral("Доступ этого устройства отозван.")
                       : translateCurrentAppString(QStringLiteral("This device access has been revoked."));
    }
    // Without this branch a NETWORK_TIMEOUT would end in the general sign-in text below and lose
    // its connection message.
    if (isNetworkFailure(error)) {
        return backendErrorMessage(error, QString(), russian);
    }
    return russian ? QStringLiteral("Не удалось войти. Попробуйте позже.")
                   : translateCurrentAppString(QStringLiteral("Could not sign in. Please try again later."));
}

QString registrationErrorText(const BackendApiException &error, bool russian)
{
    const QString &code = error.code();
    // Borrows the "too many requests" wording, as the one in authErrorText speaks of sign-in
    // attempts.
    if (error.statusCode() == 429) {
        return emailAuthErrorText(std::make_exception_ptr(error), russian);
    }
    // Both conditions are needed: REGISTER_FAILED with status 400, for example, runs on to the
    // general text at the end.
    if (error.statusCode() == 409 && code == QLatin1String("REGISTER_FAILED")) {
        return russian ? QStringLiteral("Не удалось создать аккаунт с этими данными. Если вы уже регистрировались, "
                                        "войдите или восстановите пароль.")
                       : translateCurrentAppString(QStringLiteral("Could not create an account with these details. "
                                                                  "If you registered before, sign in or reset your "
                                                                  "password."));
    }
    if (code == QLatin1String("EMAIL_VERIFICATION_REQUIRED")) {
        return russian ? QStringLiteral("Для регистрации подтвердите почту кодом из письма.")
                       : translateCurrentAppString(QStringLiteral("Confirm your email with the code from the message."));
    }
    // EMAIL_CODE_INVALID has to be caught before the fallback, where the same code advises
    // requesting a new code instead of starting registration again.
    if (isOneOf(code, {"EMAIL_VERIFICATION_INVALID", "EMAIL_VERIFICATION_TOKEN_INVALID", "EMAIL_CODE_INVALID"})) {
        return russian ? QStringLiteral("Подтверждение почты недействительно или истекло. Начните регистрацию заново.")
                       : translateCurrentAppString(
                             QStringLiteral("Email verification is invalid or expired. Start registration again."));
    }
    if (isOneOf(code, {"AUTH_EMAIL_EXISTS", "USER_ALREADY_EXISTS", "EMAIL_ALREADY_EXISTS"})) {
        return russian ? QStringLiteral("Аккаунт с этой почтой уже зарегистрирован. Войдите или восстановите пароль.")
                       : translateCurrentAppString(QStringLiteral(
                             "An account with this email is already registered. Sign in or reset your password."));
    }
    // Has to stand before the fallback, because emailAuthErrorText has no branch for network
    // codes.
    if (isNetworkFailure(error)) {
        return backendErrorMessage(error, QString(), russian);
    }
    // The error is copied into a new exception_ptr, which the callee rethrows and catches as a
    // BackendApiException again.
    return emailAuthErrorText(std::make_exception_ptr(error), russian);
}

QString serverUnreachableText(bool russian)
{
    return russian ? QStringLiteral("Не удалось подключиться к серверу.")
                   : translateCurrentAppString(QStringLiteral("Could not connect to the server."));
}

QString savedSignInNotRemovedText(bool markKept, bool russian)
{
    // Only a kept mark allows the promise that the sign-in will not be used again; without one the
    // text says just that it stays saved.
    if (markKept) {
        return russian ? QStringLiteral("Вы вышли, но сохранённый вход не удалось удалить с этого компьютера. "
                                        "Он больше не будет использован.")
                       : translateCurrentAppString(
                             QStringLiteral("You are signed out, but the saved sign-in could not be removed from this "
                                            "computer. It will not be used again."));
    }
    return russian ? QStringLiteral("Вы вышли, но сохранённый вход не удалось удалить: он остаётся сохранённым "
                                    "на этом компьютере.")
                   : translateCurrentAppString(QStringLiteral(
                         "You are signed out, but the saved sign-in could not be removed: it stays saved on this "
                         "computer."));
}

} // namespace tovra
