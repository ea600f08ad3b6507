/*
 * Runs the sign-in form: it checks the input, logs in through the backend service and then
 * replaces itself with the main shell. The state lives in `_busy`, `_errorText` and
 * `_passwordShown`; handlers change it and call _render(), which copies it into the widgets. While
 * `_busy` is set the form is disabled and its handlers start nothing new, so one login runs at a
 * time. The login and the password recovery are coroutines, and each checks its MountedGuard after
 * waiting before it touches the screen again.
 */
#include "features/auth/presentation/auth_screen.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/snack_bar.h"
#include "features/auth/data/auth_error_texts.h"
#include "features/auth/data/backend_auth_service.h"
#include "features/auth/presentation/auth_form_widgets.h"
#include "features/auth/presentation/forgot_password_screens.h"
#include "features/auth/presentation/registration_screen.h"
#include "features/shell/presentation/main_shell_screen.h"
#include "shared/widgets/screen_text.h"
#include "shared/widgets/themed_style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tovra {

namespace {

// Drops the route's result so that the wait can be detached as a plain void task. The route is
// taken by value and therefore lives in this coroutine's frame until it finishes.
QCoro::Task<void> awaitRoute(QCoro::Task<QVariant> route)
{
    co_await std::move(route);
}

} // namespace

AuthScreen::AuthScreen(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("authScreen"));
    AuthPage *page = AuthPage::fill(this);
    // The widget that carries the body layout, inside the scroll area; the form's widgets are
    // created as its children.
    QWidget *content = page->body()->parentWidget();
    QVBoxLayout *body = page->body();

    _title = AuthPage::makeTitle(content);
    _subtitle = AuthPage::makeSubtitle(content);
    _email = new AuthTextField(QStringLiteral("auth-email"), false, content);
    _email->edit()->setProperty("tovra_autofill", QStringLiteral("username"));
    _password = new AuthTextField(QStringLiteral("auth-password"), true, content);
    _password->edit()->setProperty("tovra_autofill", QStringLiteral("password"));
    _forgot = makeAuthTextButton(content, QStringLiteral("auth-forgot-password"));
    _errorBox = new AuthErrorBox(content);
    _errorBox->setObjectName(QStringLiteral("auth-login-error"));
    _signIn = new AuthBusyButton(content);
    _signIn->setObjectName(QStringLiteral("auth-sign-in"));
    _noAccount = new QLabel(content);
    _noAccount->setTextFormat(Qt::PlainText);
    _noAccount->setProperty("tovraRole", QStringLiteral("bodyMedium"));
    _register = makeAuthTextButton(content, QStringLiteral("auth-create-account"));
    QFont bold = _register->font();
    bold.setBold(true);
    _register->setFont(bold);
    setThemedStyleSheet(_register, [] {
        const AppTheme &theme = activeAppTheme();
        // A plain QPushButton colour applies in every state, so the disabled colour has to be
        // named as well or the button would look pressable while busy.
        return QStringLiteral("QPushButton { color: %1; } QPushButton:disabled { color: %2; }")
            .arg(theme.primary.name(QColor::HexArgb), theme.textFieldLabel.name(QColor::HexArgb));
    });

    body->addWidget(_title);
    body->addWidget(_subtitle);
    body->addSpacing(4);
    body->addWidget(_email);
    body->addWidget(_password);
    body->addWidget(_forgot, 0, Qt::AlignRight);
    body->addWidget(_errorBox);
    body->addWidget(_signIn);
    auto *registerRow = new QHBoxLayout;
    registerRow->setSpacing(0);
    registerRow->addStretch(1);
    registerRow->addWidget(_noAccount);
    registerRow->addWidget(_register);
    registerRow->addStretch(1);
    body->addLayout(registerRow);
    body->addStretch(1);

    // textEdited fires for the user's typing only, not for changes made by code. The first edit
    // after a failure takes the old message away.
    connect(_email->edit(), &QLineEdit::textEdited, this, [this] { _setError(std::nullopt); });
    connect(_password->edit(), &QLineEdit::textEdited, this, [this] { _setError(std::nullopt); });
    connect(_email->edit(), &QLineEdit::returnPressed, this, [this] { _password->edit()->setFocus(); });
    connect(_password->edit(), &QLineEdit::returnPressed, this, [this] {
        if (!_busy) {
            detach(_login(), QStringLiteral("sign in"));
        }
    });
    // The field only reports the press. The flag is flipped here, and _render() passes it back
    // through setShown().
    connect(_password, &AuthTextField::eyeToggled, this, [this] {
        if (!_busy) {
            _passwordShown = !_passwordShown;
            _render();
        }
    });
    connect(_signIn, &QPushButton::clicked, this, [this] {
        if (!_busy) {
            detach(_login(), QStringLiteral("sign in"));
        }
    });
    connect(_forgot, &QPushButton::clicked, this, [this] {
        if (!_busy) {
            detach(_openForgotPasswordFlow(), QStringLiteral("password recovery"));
        }
    });
    connect(_register, &QPushButton::clicked, this, [this] {
        if (!_busy) {
            _openRegistration();
        }
    });
    // Has to come last, since it writes to all the widgets created above and gives them their
    // first texts.
    _render();
}

AuthScreen::~AuthScreen() = default;

std::shared_ptr<BackendAuthService> AuthScreen::_service()
{
    // Created at the first login and then reused for further attempts from this screen.
    if (!_authService) {
        _authService = std::make_shared<BackendAuthService>();
    }
    return _authService;
}

void AuthScreen::_setError(std::optional<QString> text)
{
    // With no error showing, a keystroke ends here instead of rendering the whole form again.
    if (_errorText == text) {
        return;
    }
    _errorText = std::move(text);
    _render();
}

void AuthScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The root sends this to every open screen after a change of language or theme.
    if (event->type() == QEvent::LanguageChange) {
        _render();
    }
}

// Derives everything from the current state and language, so it may be called at any time and as
// often as needed. It leaves the typed e-mail and password alone.
void AuthScreen::_render()
{
    _title->setText(screenText("Вход", "Sign in"));
    _subtitle->setText(screenText("Войдите в аккаунт, чтобы управлять подключением и подпиской.", "Sign in to manage your connection and subscription."));
    _email->setLabel(screenText("Почта", "Email"));
    _password->setLabel(screenText("Пароль", "Password"));
    _forgot->setText(screenText("Забыли пароль?", "Forgot password?"));
    _signIn->setLabel(screenText("Войти", "Sign in"));
    _noAccount->setText(screenText("Нет аккаунта?", "No account yet?"));
    _register->setText(screenText("Зарегистрироваться", "Create account"));

    _email->setBusy(_busy);
    _password->setBusy(_busy);
    _password->setShown(_passwordShown);
    _forgot->setEnabled(!_busy);
    _register->setEnabled(!_busy);
    _signIn->setBusy(_busy);
    _errorBox->setError(_errorText);
}

// Reports one problem at a time, the e-mail first: with both fields empty only the e-mail message
// appears. It renders the outcome itself, and whether the address is well formed is not checked
// here.
bool AuthScreen::_validateForm()
{
    _errorText.reset();
    if (_email->edit()->text().trimmed().isEmpty()) {
        _errorText = screenText("Введите почту.", "Enter your email.");
    } else if (_password->edit()->text().isEmpty()) {
        // Not trimmed: a password of spaces is a password.
        _errorText = screenText("Введите пароль.", "Enter your password.");
    }
    _render();
    return !_errorText;
}

QCoro::Task<void> AuthScreen::_login()
{
    MountedGuard guard(this);
    // Nothing waits between this test and setting `_busy`, so a second call cannot slip in
    // between.
    if (_busy || !_validateForm()) {
        co_return;
    }
    // Done before the fields are disabled, because Qt moves the focus on to another widget when
    // the focused one is disabled.
    clearFocusWithin(this);
    _busy = true;
    _errorText.reset();
    _render();

    // Both values are copied before the wait. The e-mail is trimmed as in the validation, while
    // the password is sent exactly as typed.
    const QString email = _email->edit()->text().trimmed();
    const QString password = _password->edit()->text();
    // This reference keeps the service alive during the wait even if the screen is destroyed.
    std::shared_ptr<BackendAuthService> service = _service();
    // Kept in a local, since the members may be gone when the login returns; it reaches
    // `_errorText` only after the mounted check.
    std::optional<QString> failure;
    try {
        co_await service->login(email, password);
    } catch (const BackendApiException &error) {
        failure = authErrorText(error, screenIsRussian());
    } catch (...) {
        // Any exception other than a BackendApiException is shown as an unreachable server.
        failure = serverUnreachableText(screenIsRussian());
    }
    if (!guard.mounted()) {
        co_return;
    }
    // After a failure the form becomes usable again with its input intact, ready for another
    // attempt.
    _busy = false;
    if (failure) {
        _errorText = failure;
        _render();
        co_return;
    }
    _render();
    if (Navigator *navigator = Navigator::of(this)) {
        // Replaced, so that going back cannot return to the sign-in form.
        detach(awaitRoute(navigator->pushReplacement(new MainShellScreen)), QStringLiteral("open the main shell"));
    }
}

QCoro::Task<void> AuthScreen::_openForgotPasswordFlow()
{
    MountedGuard guard(this);
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        co_return;
    }
    // Waits until the recovery screens are closed. Only an explicit true counts as a changed
    // password; false or no result leaves the form as it was.
    const std::optional<bool> changed = co_await navigator->push<bool>(new ForgotPasswordEmailScreen);
    if (!guard.mounted() || !changed.value_or(false)) {
        co_return;
    }
    // What was typed here before the change may be the old password, so the user starts with an
    // empty field. The e-mail stays.
    _password->edit()->clear();
    showSnackBar(this, screenText("Пароль успешно изменён. Теперь можно войти.", "Password changed successfully. You can sign in now."));
}

void AuthScreen::_openRegistration()
{
    if (Navigator *navigator = Navigator::of(this)) {
        // Pushed on top, so this screen stays underneath, unlike after a sign-in. The result of
        // registration is not used here.
        detach(awaitRoute(navigator->push(new RegistrationScreen)), QStringLiteral("open registration"));
    }
}

} // namespace tovra
