/*
 * Password recovery runs here as three stacked routes: the first takes an address and requests a
 * code, the second takes the code, and the third sends code, address and new password in one call.
 * The address and one shared service object are handed along, and the code travels unchecked until
 * that last call. Each route awaits the one it pushed, so a true result closes them one after
 * another, while going back without a result returns to the screen below. In the two form screens
 * the state fields are changed first and _render then copies them into the widgets.
 */
#include "features/auth/presentation/forgot_password_screens.h"

#include "app/app_strings.h"
#include "engine/async/detach.h"
#include "engine/ui/mounted_guard.h"
#include "features/auth/data/auth_error_texts.h"
#include "features/auth/data/auth_input_rules.h"
#include "features/auth/data/backend_email_auth_service.h"
#include "features/auth/presentation/auth_form_widgets.h"
#include "shared/widgets/screen_text.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tovra {

namespace {

// The parameters are taken by value because they must live in the coroutine frame while the pushed
// screen is open; references into the calling lambda could dangle. The QPointer reads as null if
// the code screen is destroyed first.
QCoro::Task<QVariant> openResetPassword(QPointer<ForgotPasswordCodeScreen> codeScreen, QString email, QString code,
                                        std::shared_ptr<BackendEmailAuthService> service)
{
    Navigator *navigator = codeScreen ? Navigator::of(codeScreen.data()) : nullptr;
    // Without a navigator nothing can be pushed, and the invalid QVariant has the same effect as a
    // user who came back without saving.
    if (!navigator) {
        co_return QVariant();
    }
    const std::optional<bool> changed =
        co_await navigator->push<bool>(new ResetPasswordScreen(std::move(email), std::move(code), std::move(service)));
    // Anything but a changed password keeps the code screen open.
    co_return changed.value_or(false) ? QVariant(true) : QVariant();
}

// An exception from the service passes through to the code screen, as ResendAction permits. The
// shared_ptr copy keeps the service alive until the request ends.
QCoro::Task<std::optional<EmailCodeDelivery>> requestRecoveryCodeAgain(std::shared_ptr<BackendEmailAuthService> service,
                                                                       QString email)
{
    co_await service->requestPasswordRecovery(email);
    // The reply carries no wait: the screen's fallback applies.
    co_return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------------------

ForgotPasswordEmailScreen::ForgotPasswordEmailScreen(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("forgotPasswordEmailScreen"));
    AuthPage *page = AuthPage::fill(this);
    // A layout's parentWidget() is the widget it is installed on. The controls become that
    // widget's children, so Qt deletes them with it and the member pointers own nothing.
    QWidget *content = page->body()->parentWidget();
    QVBoxLayout *body = page->body();

    _title = AuthPage::makeTitle(content);
    _subtitle = AuthPage::makeSubtitle(content);
    _email = new AuthTextField(QStringLiteral("forgot-password-email"), false, content);
    _email->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    _errorBox = new AuthErrorBox(content);
    _errorBox->setObjectName(QStringLiteral("forgotPasswordError"));
    _submit = new AuthBusyButton(content);
    _submit->setObjectName(QStringLiteral("forgot-password-continue"));
    _back = makeAuthOutlinedButton(content, QStringLiteral("forgot-password-back"));

    body->addWidget(_title);
    body->addWidget(_subtitle);
    body->addSpacing(4);
    body->addWidget(_email);
    body->addWidget(_errorBox);
    body->addWidget(_submit);
    body->addWidget(_back);
    body->addStretch(1);

    // textEdited fires for the user's typing, not for setText(). The first keystroke after a
    // failure removes the message, and later ones find _errorText empty and skip the render.
    connect(_email->edit(), &QLineEdit::textEdited, this, [this] {
        if (_errorText) {
            _errorText.reset();
            _render();
        }
    });
    // Enter and the button start the same coroutine; if both fire, the _busy check in _continue
    // ends the second run.
    connect(_email->edit(), &QLineEdit::returnPressed, this, [this] { detach(_continue(), QStringLiteral("request a recovery code")); });
    connect(_submit, &QPushButton::clicked, this, [this] { detach(_continue(), QStringLiteral("request a recovery code")); });
    connect(_back, &QPushButton::clicked, this, [this] {
        if (!_busy) {
            Navigator::closeRouteOf(this);
        }
    });
    // This has to come last, since _render dereferences the widgets created above and gives them
    // their first texts.
    _render();
}

ForgotPasswordEmailScreen::~ForgotPasswordEmailScreen() = default;

// The service is created on first use and then reused; _continue passes this same instance on to
// the code screen.
std::shared_ptr<BackendEmailAuthService> ForgotPasswordEmailScreen::_emailService()
{
    if (!_service) {
        _service = std::make_shared<BackendEmailAuthService>();
    }
    return _service;
}

void ForgotPasswordEmailScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The root sends this to every open screen after a change of language or theme.
    if (event->type() == QEvent::LanguageChange) {
        // Only labels and states are set again, so an address already typed survives the change of
        // language.
        _render();
    }
}

void ForgotPasswordEmailScreen::_render()
{
    _title->setText(screenText("Восстановление пароля", "Password recovery"));
    _subtitle->setText(screenText("Введите email, на который будет отправлен код для сброса пароля.", "Enter the email address where the reset code should be sent."));
    _email->setLabel(QStringLiteral("Email"));
    _submit->setLabel(screenText("Продолжить", "Continue"));
    _back->setText(screenText("Назад", "Back"));
    _email->setBusy(_busy);
    _submit->setBusy(_busy);
    _back->setEnabled(!_busy);
    _errorBox->setError(_errorText);
}

// After each co_await the screen may be gone, so members may be touched only once guard.mounted()
// has confirmed it still exists. The guard is therefore built before the first suspension.
QCoro::Task<void> ForgotPasswordEmailScreen::_continue()
{
    MountedGuard guard(this);
    if (_busy) {
        co_return;
    }
    _errorText.reset();
    const QString email = _email->edit()->text().trimmed();
    if (email.isEmpty() || !isValidEmail(email)) {
        // Russian is written out here, while other languages get the English sentence passed
        // through translateCurrentAppString.
        _errorText = screenIsRussian() ? QStringLiteral("Введите корректный email.")
                                       : translateCurrentAppString(QStringLiteral("Enter a valid email."));
        _render();
        co_return;
    }
    clearFocusWithin(this);
    // Set before the request is awaited, so that canGoBack() answers false and a second trigger
    // returns early until the reply is in.
    _busy = true;
    _render();

    std::shared_ptr<BackendEmailAuthService> service = _emailService();
    // The exception is stored rather than handled in the catch block, so that one mounted check
    // covers success and failure before any member is used.
    std::exception_ptr failure;
    try {
        co_await service->requestPasswordRecovery(email);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard.mounted()) {
        co_return;
    }
    _busy = false;
    if (failure) {
        _errorText = emailAuthErrorText(failure, screenIsRussian());
        _render();
        co_return;
    }
    // The form is released before the next route opens, so it can be used again if the user comes
    // back to correct the address.
    _render();
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        co_return;
    }
    // This suspends until the code screen closes. It gets the local trimmed address, the one the
    // code was requested for, rather than the field's current text.
    const std::optional<bool> changed = co_await navigator->push<bool>(new ForgotPasswordCodeScreen(email, service));
    if (guard.mounted() && changed.value_or(false)) {
        Navigator::closeRouteOf(this, true);
    }
}

// ---------------------------------------------------------------------------

ForgotPasswordCodeScreen::ForgotPasswordCodeScreen(QString email, std::shared_ptr<BackendEmailAuthService> service,
                                                   QWidget *parent)
    : EmailCodeEntryScreen(makeOptions(this, email, service), parent)
    , _email(std::move(email))
{
    // The base class is built first and makeOptions copies the address into its options, so moving
    // email into _email afterwards takes nothing from them.
    setObjectName(QStringLiteral("forgotPasswordCodeScreen"));
}

// This runs before the base class is constructed, hence static: self may be stored here but not
// dereferenced.
EmailCodeEntryScreen::Options ForgotPasswordCodeScreen::makeOptions(ForgotPasswordCodeScreen *self, const QString &email,
                                                                   const std::shared_ptr<BackendEmailAuthService> &service)
{
    Options options;
    options.email = email;
    // Only a pointer is kept: the action runs while the screen is shown.
    options.submit = [self, email, service](QString code) {
        // The QPointer is made when the action runs, since making it in makeOptions would read a
        // QObject that is not yet constructed. The address is copied, not moved, because the
        // action can run again after an invalid result.
        return openResetPassword(QPointer<ForgotPasswordCodeScreen>(self), email, std::move(code), service);
    };
    options.resend = [email, service] { return requestRecoveryCodeAgain(service, email); };
    options.firstDelivery = std::nullopt;
    options.checkedLaterNotice = true;
    // 300000 ms is 300 seconds, or five minutes. The resend action returns no delivery, so this is
    // the wait that follows each resend.
    options.fallbackWait = Milliseconds(300000);
    return options;
}

// ---------------------------------------------------------------------------

ResetPasswordScreen::ResetPasswordScreen(QString email, QString code, std::shared_ptr<BackendEmailAuthService> service,
                                         QWidget *parent)
    : QWidget(parent)
    , _emailAddress(std::move(email))
    , _code(std::move(code))
    , _service(std::move(service))
{
    setObjectName(QStringLiteral("resetPasswordScreen"));
    AuthPage *page = AuthPage::fill(this);
    QWidget *content = page->body()->parentWidget();
    QVBoxLayout *body = page->body();

    _title = AuthPage::makeTitle(content);
    _subtitle = AuthPage::makeSubtitle(content);
    _newPassword = new AuthTextField(QStringLiteral("reset-new-password"), true, content);
    // QLineEdit declares no such property, so Qt stores it as a dynamic one; a misspelt name would
    // go unnoticed.
    _newPassword->edit()->setProperty("tovra_autofill", QStringLiteral("newPassword"));
    _repeat = new AuthTextField(QStringLiteral("reset-repeat-password"), true, content);
    _repeat->edit()->setProperty("tovra_autofill", QStringLiteral("newPassword"));
    _errorBox = new AuthErrorBox(content);
    _errorBox->setObjectName(QStringLiteral("resetPasswordError"));
    _submit = new AuthBusyButton(content);
    _submit->setObjectName(QStringLiteral("reset-password-save"));
    _back = makeAuthOutlinedButton(content, QStringLiteral("reset-password-back"));

    body->addWidget(_title);
    body->addWidget(_subtitle);
    body->addSpacing(4);
    body->addWidget(_newPassword);
    body->addWidget(_repeat);
    body->addWidget(_errorBox);
    body->addWidget(_submit);
    body->addWidget(_back);
    body->addStretch(1);

    connect(_newPassword->edit(), &QLineEdit::textEdited, this, [this] { _clearError(); });
    connect(_repeat->edit(), &QLineEdit::textEdited, this, [this] { _clearError(); });
    // Enter in the first field only moves on; the second field submits.
    connect(_newPassword->edit(), &QLineEdit::returnPressed, this, [this] { _repeat->edit()->setFocus(); });
    connect(_repeat->edit(), &QLineEdit::returnPressed, this, [this] { detach(_saveNewPassword(), QStringLiteral("save a new password")); });
    // The visibility flag lives in this screen and reaches the field through setShown() in
    // _render. Toggling is ignored during a save.
    connect(_newPassword, &AuthTextField::eyeToggled, this, [this] {
        if (!_busy) {
            _newShown = !_newShown;
            _render();
        }
    });
    connect(_repeat, &AuthTextField::eyeToggled, this, [this] {
        if (!_busy) {
            _repeatShown = !_repeatShown;
            _render();
        }
    });
    connect(_submit, &QPushButton::clicked, this, [this] { detach(_saveNewPassword(), QStringLiteral("save a new password")); });
    connect(_back, &QPushButton::clicked, this, [this] {
        if (!_busy) {
            Navigator::closeRouteOf(this);
        }
    });
    _render();
}

ResetPasswordScreen::~ResetPasswordScreen() = default;

void ResetPasswordScreen::_clearError()
{
    if (_errorText) {
        _errorText.reset();
        _render();
    }
}

void ResetPasswordScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The root sends this to every open screen after a change of language or theme.
    if (event->type() == QEvent::LanguageChange) {
        _render();
    }
}

void ResetPasswordScreen::_render()
{
    _title->setText(screenText("Новый пароль", "New password"));
    _subtitle->setText(screenTextWith(QStringLiteral("Придумайте новый пароль для ") + _emailAddress + QStringLiteral("."),
                                      "Create a new password for {0}.", _emailAddress));
    _newPassword->setLabel(screenText("Новый пароль", "New password"));
    _repeat->setLabel(screenText("Повторите новый пароль", "Repeat new password"));
    _submit->setLabel(screenText("Сохранить пароль", "Save password"));
    _back->setText(screenText("Назад", "Back"));
    _newPassword->setBusy(_busy);
    _repeat->setBusy(_busy);
    _newPassword->setShown(_newShown);
    _repeat->setShown(_repeatShown);
    _submit->setBusy(_busy);
    _back->setEnabled(!_busy);
    _errorBox->setError(_errorText);
}

// The first failing rule decides the message, and the form is rendered either way so that an old
// error disappears. The password is not trimmed, so spaces count as part of it.
bool ResetPasswordScreen::_validateForm()
{
    _errorText.reset();
    const QString password = _newPassword->edit()->text();
    if (!isValidNewPassword(password)) {
        // The message gives the limit in bytes, not characters: four Cyrillic letters already take
        // 8 bytes in UTF-8.
        _errorText = screenText("Пароль должен содержать от 8 до 128 байт UTF-8.", "Password must contain 8–128 UTF-8 bytes.");
    } else if (password != _repeat->edit()->text()) {
        _errorText = screenText("Пароли не совпадают.", "Passwords do not match.");
    }
    _render();
    return !_errorText;
}

QCoro::Task<void> ResetPasswordScreen::_saveNewPassword()
{
    MountedGuard guard(this);
    // The order matters: while a save is running, _validateForm is not called and _errorText stays
    // untouched.
    if (_busy || !_validateForm()) {
        co_return;
    }
    clearFocusWithin(this);
    _busy = true;
    _render();

    const QString password = _newPassword->edit()->text();
    std::shared_ptr<BackendEmailAuthService> service = _service;
    std::exception_ptr failure;
    try {
        // Every attempt sends the same _code, and this is the first call that checks it. To enter
        // another code the user has to go back one screen.
        co_await service->confirmPasswordRecovery(_code, _emailAddress, password);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard.mounted()) {
        co_return;
    }
    _busy = false;
    if (failure) {
        _errorText = emailAuthErrorText(failure, screenIsRussian());
        _render();
        co_return;
    }
    // The fields are emptied on success only; after a failure they keep their text, so the user
    // can retry without typing it again.
    _newPassword->edit()->clear();
    _repeat->edit()->clear();
    _render();
    // The true result resumes openResetPassword, whose valid QVariant closes the code screen,
    // which in turn lets the e-mail screen's _continue close its own route.
    Navigator::closeRouteOf(this, true);
}

} // namespace tovra
