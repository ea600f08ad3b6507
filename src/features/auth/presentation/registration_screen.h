#pragma once

#include "engine/ui/navigator.h"

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tovra {

class AuthBusyButton;
class AuthErrorBox;
class AuthTextField;
class BackendAuthService;
class BackendEmailAuthService;

// Creates an account: the e-mail is proven with a six-digit code first, and only
// with the verification token does the screen register. Success replaces every
// route with the main shell.
class RegistrationScreen : public QWidget, public NavigatorRoute {
    Q_OBJECT
public:
    explicit RegistrationScreen(QWidget *parent = nullptr);
    ~RegistrationScreen() override;

    bool isBusy() const { return _busy; }
    bool canGoBack() const override { return !_busy; }
    std::optional<QString> errorText() const { return _errorText; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> _register();
    // The code sent to `email` and entered: its verification token, none when the
    // code screen was left.
    QCoro::Task<std::optional<QString>> _verifyEmail(std::shared_ptr<BackendEmailAuthService> emailService,
                                                     QString email);
    bool _validateForm();
    void _render();
    void _setConsentText();
    std::shared_ptr<BackendAuthService> _auth();
    std::shared_ptr<BackendEmailAuthService> _email();
    void _clearError();

    QLabel *_title;
    QLabel *_subtitle;
    AuthTextField *_emailField;
    AuthTextField *_login;
    AuthTextField *_password;
    AuthTextField *_repeat;
    QCheckBox *_terms;
    QLabel *_consent;
    AuthErrorBox *_errorBox;
    AuthBusyButton *_submit;
    QPushButton *_back;

    bool _busy = false;
    bool _consentGiven = false;
    bool _passwordShown = false;
    bool _repeatShown = false;
    std::optional<QString> _errorText;
    std::shared_ptr<BackendAuthService> _authService;
    std::shared_ptr<BackendEmailAuthService> _emailService;
    // The address and verification token of a registration whose answer may be
    // lost: pressing the button again for that address sends the same registration
    // instead of asking for another code, whose new token would make it another.
    std::optional<std::pair<QString, QString>> _unansweredRegistration;
};

} // namespace tovra
