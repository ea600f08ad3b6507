#pragma once

#include "engine/ui/navigator.h"

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace tovra {

class AuthBusyButton;
class AuthErrorBox;
class AuthTextField;
class BackendAuthService;

// The sign-in screen, where a signed-out user arrives. A successful sign-in
// replaces it with the main shell; it also leads to registration and to password
// recovery.
class AuthScreen : public QWidget, public NavigatorRoute {
    Q_OBJECT
public:
    explicit AuthScreen(QWidget *parent = nullptr);
    ~AuthScreen() override;

    bool isBusy() const { return _busy; }
    std::optional<QString> errorText() const { return _errorText; }
    // A sign-in in flight cannot be left.
    bool canGoBack() const override { return !_busy; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> _login();
    bool _validateForm();
    QCoro::Task<void> _openForgotPasswordFlow();
    void _openRegistration();
    void _setError(std::optional<QString> text);
    void _render();
    std::shared_ptr<BackendAuthService> _service();

    AuthTextField *_email;
    AuthTextField *_password;
    QLabel *_title;
    QLabel *_subtitle;
    QPushButton *_forgot;
    AuthErrorBox *_errorBox;
    AuthBusyButton *_signIn;
    QLabel *_noAccount;
    QPushButton *_register;

    bool _busy = false;
    bool _passwordShown = false;
    std::optional<QString> _errorText;
    std::shared_ptr<BackendAuthService> _authService;
};

} // namespace tovra
