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
};

} // namespace tovra
