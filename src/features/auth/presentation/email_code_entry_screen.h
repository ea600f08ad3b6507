#pragma once

#include "engine/async/scheduler.h"
#include "engine/ui/navigator.h"
#include "features/auth/data/backend_email_auth_service.h"

#include <QString>
#include <QVariant>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace tovra {

class AuthProgressCircle;
class AuthTextField;

// Where the user types the six-digit code of an e-mail. It does not know what
// the code is for: its creator hands it the submit and resend actions. It closes
// its route with the submit action's result (a QVariant: the registration's token
// text, the recovery's boolean), or without one when the user goes back.
class EmailCodeEntryScreen : public QWidget, public NavigatorRoute {
    Q_OBJECT
public:
    // Given the code: the result, or an invalid QVariant to keep the screen open. May throw.
    using SubmitAction = std::function<QCoro::Task<QVariant>(QString code)>;
    // The delivery of the new code, or nothing (then the fallback wait applies). May throw.
    using ResendAction = std::function<QCoro::Task<std::optional<EmailCodeDelivery>>()>;

    struct Options {
        QString email;
        SubmitAction submit;
        ResendAction resend;
        std::optional<EmailCodeDelivery> firstDelivery;
        bool checkedLaterNotice = false;
        Milliseconds fallbackWait{300000};
    };

    explicit EmailCodeEntryScreen(Options options, QWidget *parent = nullptr);
    ~EmailCodeEntryScreen() override;

    bool isBusy() const { return _busy; }
    bool canGoBack() const override { return !_busy; }
    std::optional<QString> errorText() const { return _errorText; }
    std::optional<QString> infoText() const { return _infoText; }
    bool noNewEmail() const { return _noNewEmail; }
    // Whole seconds until another code may be asked for, 0 ... 86400.
    qint64 remainingSeconds() const { return _remaining(); }
    // "4:05" for 245 seconds.
    static QString countdownText(qint64 seconds);

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> _submit();
    QCoro::Task<void> _resend();
    qint64 _remaining() const;
    void _render();

    Options _options;
    AuthTextField *_code;
    QLabel *_title;
    QLabel *_subtitle;
    QLabel *_notice;
    QLabel *_error;
    QLabel *_info;
    QPushButton *_continue;
    AuthProgressCircle *_progress;
    QPushButton *_resendButton;
    QPushButton *_back;
    Timer _ticker;

    bool _busy = false;
    bool _noNewEmail = false;
    std::optional<QString> _errorText;
    std::optional<QString> _infoText;
    // On the monotonic clock, so that a change of the system time cannot stretch the wait.
    Milliseconds _resendAt{0};
};

} // namespace tovra
