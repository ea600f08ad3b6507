#pragma once

#include "engine/ui/navigator.h"
#include "features/auth/presentation/email_code_entry_screen.h"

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
class BackendEmailAuthService;

// Password recovery, first step: asks for the e-mail and requests a recovery code.
// Closes with true only when the password has been changed.
class ForgotPasswordEmailScreen : public QWidget, public NavigatorRoute {
    Q_OBJECT
public:
    explicit ForgotPasswordEmailScreen(QWidget *parent = nullptr);
    ~ForgotPasswordEmailScreen() override;

    bool isBusy() const { return _busy; }
    bool canGoBack() const override { return !_busy; }
    std::optional<QString> errorText() const { return _errorText; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> _continue();
    void _render();
    std::shared_ptr<BackendEmailAuthService> _emailService();

    QLabel *_title;
    QLabel *_subtitle;
    AuthTextField *_email;
    AuthErrorBox *_errorBox;
    AuthBusyButton *_submit;
    QPushButton *_back;

    bool _busy = false;
    std::optional<QString> _errorText;
    std::shared_ptr<BackendEmailAuthService> _service;
};

// The six-digit recovery code, checked only when the new password is sent: the
// e-mail code screen in its checked-later form. Closes with true once the new
// password screen did.
class ForgotPasswordCodeScreen : public EmailCodeEntryScreen {
    Q_OBJECT
public:
    ForgotPasswordCodeScreen(QString email, std::shared_ptr<BackendEmailAuthService> service, QWidget *parent = nullptr);

    const QString &email() const { return _email; }

private:
    static Options makeOptions(ForgotPasswordCodeScreen *self, const QString &email,
                               const std::shared_ptr<BackendEmailAuthService> &service);

    QString _email;
};

// The new password, sent together with the code.
class ResetPasswordScreen : public QWidget, public NavigatorRoute {
    Q_OBJECT
public:
    ResetPasswordScreen(QString email, QString code, std::shared_ptr<BackendEmailAuthService> service,
                        QWidget *parent = nullptr);
    ~ResetPasswordScreen() override;

    bool isBusy() const { return _busy; }
    bool canGoBack() const override { return !_busy; }
    std::optional<QString> errorText() const { return _errorText; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> _saveNewPassword();
    bool _validateForm();
    void _render();
    void _clearError();

    QString _emailAddress;
    QString _code;
    QLabel *_title;
    QLabel *_subtitle;
    AuthTextField *_newPassword;
    AuthTextField *_repeat;
    AuthErrorBox *_errorBox;
    AuthBusyButton *_submit;
    QPushButton *_back;

    bool _busy = false;
    bool _newShown = false;
    bool _repeatShown = false;
    std::optional<QString> _errorText;
    std::shared_ptr<BackendEmailAuthService> _service;
};

} // namespace tovra
