/*
 * Account creation runs here from form to main shell: the input is validated, the address is
 * confirmed with an e-mailed code, and the resulting token is sent with the password and user
 * name. _register drives the sequence and awaits _verifyEmail, which pushes the code screen and
 * receives the token as its route result. If the reply to the registration call may have been
 * lost, address and token are remembered, so that the next attempt for that address skips the code
 * step. _busy locks the form meanwhile, and _render copies the state into the widgets after it
 * changes.
 */
#include "features/auth/presentation/registration_screen.h"

#include "app/app_strings.h"
#include "engine/async/detach.h"
#include "engine/ui/mounted_guard.h"
#include "features/auth/data/auth_error_texts.h"
#include "features/auth/data/auth_input_rules.h"
#include "features/auth/data/backend_auth_service.h"
#include "features/auth/data/backend_email_auth_service.h"
#include "features/auth/presentation/auth_form_widgets.h"
#include "shared/widgets/screen_text.h"
#include "features/auth/presentation/email_code_entry_screen.h"
#include "features/shell/presentation/main_shell_screen.h"
#include "shared/widgets/legal_document.h"

#include <QEvent>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tovra {

namespace {

// Turns a route's task into a Task<void> for detach() by dropping the result, which nobody reads.
// The task is moved because it cannot be copied.
QCoro::Task<void> awaitRoute(QCoro::Task<QVariant> route)
{
    co_await std::move(route);
}

// A QVariant made from a QString is valid, which tells the code screen to close with the token. If
// the service throws, no result is produced and the exception reaches the code screen.
QCoro::Task<QVariant> confirmRegistrationCode(std::shared_ptr<BackendEmailAuthService> service, QString code,
                                              QString email)
{
    const QString token = co_await service->confirmEmailVerification(code, email);
    co_return QVariant(token);
}

// Wrapping the delivery in an optional fits it to ResendAction, so the code screen gets the wait
// from the server's reply instead of its fallback.
QCoro::Task<std::optional<EmailCodeDelivery>> requestRegistrationCode(std::shared_ptr<BackendEmailAuthService> service,
                                                                      QString email)
{
    const EmailCodeDelivery delivery = co_await service->requestEmailVerification(email);
    co_return delivery;
}

// The user name the backend gets when the login was left empty.
QString defaultUserName(const QString &email)
{
    const QString localPart = email.section(QLatin1Char('@'), 0, 0);
    // A local part of "abc" is used as it is, while "ab" is too short and gives "user".
    return localPart.size() >= 3 ? localPart : QStringLiteral("user");
}

} // namespace

RegistrationScreen::RegistrationScreen(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("registrationScreen"));
    AuthPage *page = AuthPage::fill(this);
    QWidget *content = page->body()->parentWidget();
    QVBoxLayout *body = page->body();

    _title = AuthPage::makeTitle(content);
    _subtitle = AuthPage::makeSubtitle(content);
    _emailField = new AuthTextField(QStringLiteral("registration-email"), false, content);
    _emailField->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    _emailField->edit()->setProperty("tovra_autofill", QStringLiteral("email"));
    _login = new AuthTextField(QStringLiteral("registration-login"), false, content);
    _password = new AuthTextField(QStringLiteral("registration-password"), true, content);
    _password->edit()->setProperty("tovra_autofill", QStringLiteral("newPassword"));
    _repeat = new AuthTextField(QStringLiteral("registration-repeat-password"), true, content);
    _repeat->edit()->setProperty("tovra_autofill", QStringLiteral("newPassword"));

    // A check box shows plain text only, so the sentence with its links goes into the label beside
    // it and the box gets an accessible name instead.
    _terms = new QCheckBox(content);
    _terms->setObjectName(QStringLiteral("registration-terms"));
    _consent = new QLabel(content);
    _consent->setObjectName(QStringLiteral("registrationConsent"));
    _consent->setWordWrap(true);
    _consent->setProperty("tovraRole", QStringLiteral("bodyMedium"));
    // Both _terms and _consent must exist by now. The text is set here and on a language change,
    // not in _render, so that ordinary renders leave the link connections alone.
    _setConsentText();

    _errorBox = new AuthErrorBox(content);
    _errorBox->setObjectName(QStringLiteral("registrationError"));
    _submit = new AuthBusyButton(content);
    _submit->setObjectName(QStringLiteral("registration-submit"));
    _back = makeAuthOutlinedButton(content, QStringLiteral("registration-back"));

    body->addWidget(_title);
    body->addWidget(_subtitle);
    body->addSpacing(4);
    body->addWidget(_emailField);
    body->addWidget(_login);
    body->addWidget(_password);
    body->addWidget(_repeat);
    auto *consentRow = new QHBoxLayout;
    consentRow->setSpacing(8);
    // Top alignment keeps the box beside the first line when the consent text wraps; the label's
    // stretch of 1 gives it the remaining width.
    consentRow->addWidget(_terms, 0, Qt::AlignTop);
    consentRow->addWidget(_consent, 1);
    body->addLayout(consentRow);
    body->addWidget(_errorBox);
    body->addWidget(_submit);
    body->addWidget(_back);
    body->addStretch(1);

    for (AuthTextField *field : {_emailField, _login, _password, _repeat}) {
        connect(field->edit(), &QLineEdit::textEdited, this, [this] { _clearError(); });
    }
    // Enter walks through the fields in order, and only the last one submits.
    connect(_emailField->edit(), &QLineEdit::returnPressed, this, [this] { _login->edit()->setFocus(); });
    connect(_login->edit(), &QLineEdit::returnPressed, this, [this] { _password->edit()->setFocus(); });
    connect(_password->edit(), &QLineEdit::returnPressed, this, [this] { _repeat->edit()->setFocus(); });
    connect(_repeat->edit(), &QLineEdit::returnPressed, this, [this] { detach(_register(), QStringLiteral("register")); });
    connect(_password, &AuthTextField::eyeToggled, this, [this] {
        if (!_busy) {
            _passwordShown = !_passwordShown;
            _render();
        }
    });
    connect(_repeat, &AuthTextField::eyeToggled, this, [this] {
        if (!_busy) {
            _repeatShown = !_repeatShown;
            _render();
        }
    });
    // _consentGiven mirrors the box for _validateForm. Toggling it also clears whatever error is
    // displayed, just as typing does.
    connect(_terms, &QCheckBox::toggled, this, [this](bool checked) {
        _consentGiven = checked;
        _clearError();
    });
    connect(_submit, &QPushButton::clicked, this, [this] { detach(_register(), QStringLiteral("register")); });
    connect(_back, &QPushButton::clicked, this, [this] {
        if (!_busy) {
            Navigator::closeRouteOf(this);
        }
    });
    _render();
}

RegistrationScreen::~RegistrationScreen() = default;

// Created on first use and kept, so opening the screen alone builds no service.
std::shared_ptr<BackendAuthService> RegistrationScreen::_auth()
{
    if (!_authService) {
        _authService = std::make_shared<BackendAuthService>();
    }
    return _authService;
}

// The code screen's actions capture this same instance, so confirming and resending go through the
// service that requested the first code.
std::shared_ptr<BackendEmailAuthService> RegistrationScreen::_email()
{
    if (!_emailService) {
        _emailService = std::make_shared<BackendEmailAuthService>();
    }
    return _emailService;
}

void RegistrationScreen::_clearError()
{
    if (_errorText) {
        _errorText.reset();
        _render();
    }
}

void RegistrationScreen::_setConsentText()
{
    // The consent line, its check box's label and its error bypass the translation
    // table: every language but Russian reads English.
    const bool ru = screenIsRussian();
    _terms->setAccessibleName(ru ? QStringLiteral("Согласие с условиями регистрации")
                                 : QStringLiteral("Accept the registration terms"));
    _consent->setText(ru ? QStringLiteral("Я принимаю условия ") +
                               legalLink(QStringLiteral("публичной оферты"), LegalDocument::offer) +
                               QStringLiteral(" и подтверждаю, что ознакомился с ") +
                               legalLink(QStringLiteral("политикой конфиденциальности"), LegalDocument::privacy) +
                               QStringLiteral(".")
                         : QStringLiteral("I accept the ") + legalLink(QStringLiteral("public offer"), LegalDocument::offer) +
                               QStringLiteral(" and confirm that I have read the ") +
                               legalLink(QStringLiteral("privacy policy"), LegalDocument::privacy) + QStringLiteral("."));
    // The links open the documents in the language of the moment.
    QObject::disconnect(_consent, &QLabel::linkActivated, nullptr, nullptr);
    // Connections from an earlier call were dropped just above; otherwise every language change
    // would add another and one click would be handled several times.
    connectLegalLinks(_consent, ru);
}

void RegistrationScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The root sends this to every open screen after a change of language or theme.
    if (event->type() == QEvent::LanguageChange) {
        // _render does not cover the consent line, so it needs its own call.
        _setConsentText();
        _render();
    }
}

void RegistrationScreen::_render()
{
    _title->setText(screenText("Регистрация", "Create account"));
    _subtitle->setText(screenText("Создайте аккаунт, чтобы сразу получить доступ к приложению после регистрации.",
                   "Create an account to get access to the app immediately after registration."));
    // "Email" is the label in every language.
    _emailField->setLabel(QStringLiteral("Email"));
    _login->setLabel(screenText("Логин (необязательно)", "Login (optional)"));
    _password->setLabel(screenText("Пароль", "Password"));
    _repeat->setLabel(screenText("Повторите пароль", "Repeat password"));
    _submit->setLabel(screenText("Зарегистрироваться", "Create account"));
    _back->setText(screenText("Назад", "Back"));

    for (AuthTextField *field : {_emailField, _login, _password, _repeat}) {
        field->setBusy(_busy);
    }
    _password->setShown(_passwordShown);
    _repeat->setShown(_repeatShown);
    _terms->setEnabled(!_busy);
    // A disabled label receives no mouse clicks, so the links cannot be opened while a
    // registration is running.
    _consent->setEnabled(!_busy);
    _submit->setBusy(_busy);
    _back->setEnabled(!_busy);
    _errorBox->setError(_errorText);
}

// The checks run in the order of the form, and the first failure decides the message. A login of
// only spaces is empty after trimming, so it counts as left out and passes.
bool RegistrationScreen::_validateForm()
{
    const bool ru = screenIsRussian();
    _errorText.reset();
    const QString email = _emailField->edit()->text().trimmed();
    const QString login = _login->edit()->text().trimmed();
    const QString password = _password->edit()->text();
    if (email.isEmpty() || !isValidEmail(email)) {
        _errorText = screenText("Введите корректный email.", "Enter a valid email.");
    } else if (!login.isEmpty() && !isValidLogin(login)) {
        _errorText = screenText("Логин должен быть не короче 3 символов и содержать только буквы, цифры, точку или _.",
                   "Login must be at least 3 characters long and contain only letters, numbers, a dot or _.");
    } else if (!isValidNewPassword(password)) {
        _errorText = screenText("Пароль должен содержать от 8 до 128 байт UTF-8.", "Password must contain 8–128 UTF-8 bytes.");
    } else if (password != _repeat->edit()->text()) {
        _errorText = screenText("Пароли не совпадают.", "Passwords do not match.");
    } else if (!_consentGiven) {
        // Bypasses the translation table, like the consent line itself.
        _errorText = ru ? QStringLiteral("Примите условия оферты и подтвердите ознакомление с политикой конфиденциальности.")
                        : QStringLiteral("Accept the offer and confirm that you have read the privacy policy.");
    }
    // Rendered on success too, so that the message of an earlier attempt disappears.
    _render();
    return !_errorText;
}

// Every path that ends with the screen still mounted must reset _busy, or the form stays locked
// and canGoing back stays blocked. Once the guard reports the screen gone, no member may be
// touched.
QCoro::Task<void> RegistrationScreen::_register()
{
    MountedGuard guard(this);
    if (_busy || !_validateForm()) {
        co_return;
    }
    clearFocusWithin(this);
    _busy = true;
    _errorText.reset();
    _render();

    // All later steps use this trimmed, lower-case form, so the comparison with the remembered
    // address does not fail over letter case or outer spaces.
    const QString email = _emailField->edit()->text().trimmed().toLower();
    const QString login = _login->edit()->text().trimmed();
    const QString userName = login.isEmpty() ? defaultUserName(email) : login;
    // Nothing has suspended since _validateForm, so this is exactly the password that was checked.
    const QString password = _password->edit()->text();
    std::shared_ptr<BackendEmailAuthService> emailService = _email();
    std::shared_ptr<BackendAuthService> authService = _auth();

    std::optional<QString> failure;
    std::optional<QString> token;
    try {
        // The earlier attempt for this address had already confirmed the code, so its token is
        // sent again without another e-mail.
        if (_unansweredRegistration && _unansweredRegistration->first == email) {
            token = _unansweredRegistration->second;
        } else {
            // The remembered token belongs to a different address and must not be sent with this
            // one.
            _unansweredRegistration.reset();
            token = co_await _verifyEmail(emailService, email);
        }
        if (!guard.mounted()) {
            co_return;
        }
        // No token means the code screen was left without a result or could not be opened. That is
        // not treated as an error: the form is unlocked without a message.
        if (!token) {
            _busy = false;
            _render();
            co_return;
        }
        // The inner try covers the registration call alone, so a failed code request never stores
        // a token.
        try {
            co_await authService->registerAccount(email, *token, password, userName);
        } catch (const BackendApiException &error) {
            // The pair is kept only if the server may have acted although its answer was lost. The
            // mounted check comes first because _unansweredRegistration belongs to the screen.
            if (RepeatableCalls::answerMayBeLost(error) && guard.mounted()) {
                _unansweredRegistration.emplace(email, *token);
            }
            // Passes the same exception to the outer handler, which chooses the message.
            throw;
        }
        if (!guard.mounted()) {
            co_return;
        }
        _unansweredRegistration.reset();
        _busy = false;
        // The passwords are wiped while the fields still exist, before the main shell replaces the
        // open routes.
        _password->edit()->clear();
        _repeat->edit()->clear();
        _render();
        if (Navigator *root = Navigator::of(this)) {
            // Detached because awaiting it would keep this coroutine waiting for as long as the
            // shell is open. Nothing after this point touches the screen.
            detach(awaitRoute(root->pushAndRemoveAll(new MainShellScreen)), QStringLiteral("open the main shell"));
        }
        co_return;
    } catch (const BackendApiException &error) {
        failure = registrationErrorText(error, screenIsRussian());
    } catch (...) {
        // Whatever is not a BackendApiException is reported as an unreachable server.
        failure = serverUnreachableText(screenIsRussian());
    }
    // The handlers above fill only a local, so one check here is enough before the members are
    // written.
    if (!guard.mounted()) {
        co_return;
    }
    _busy = false;
    _errorText = failure;
    _render();
}

// Returns the token, or nothing when the user leaves the code screen. Exceptions from the first
// code request are not caught here and end up in _register.
QCoro::Task<std::optional<QString>> RegistrationScreen::_verifyEmail(std::shared_ptr<BackendEmailAuthService> emailService,
                                                                     QString email)
{
    MountedGuard guard(this);
    const EmailCodeDelivery delivery = co_await emailService->requestEmailVerification(email);
    Navigator *navigator = guard.mounted() ? Navigator::of(this) : nullptr;
    if (!navigator) {
        co_return std::nullopt;
    }
    EmailCodeEntryScreen::Options options;
    options.email = email;
    // Both actions capture the service and the address rather than this, so they do not depend on
    // the registration screen.
    options.submit = [emailService, email](QString code) {
        return confirmRegistrationCode(emailService, std::move(code), email);
    };
    options.resend = [emailService, email] { return requestRegistrationCode(emailService, email); };
    options.firstDelivery = delivery;
    // The code is checked as soon as it is submitted, by confirmEmailVerification, unlike in
    // password recovery.
    options.checkedLaterNotice = false;
    options.fallbackWait = Milliseconds(300000);
    // push<QString> hands the token back as an optional string, which stays empty when the route
    // closes without a result.
    co_return co_await navigator->push<QString>(new EmailCodeEntryScreen(std::move(options)));
}

} // namespace tovra
