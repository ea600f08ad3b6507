/*
 * Asks for the 6-digit code from an e-mail, passes it to the submit action given in the options
 * and closes the route with that action's result. It can also request another code once a waiting
 * time has passed. Handlers and coroutines change the state and call _render(), which a ticker
 * also calls every second to move the countdown. Submitting and resending share `_busy`, so they
 * exclude each other, and both check their MountedGuard after the wait before touching the screen.
 */
#include "features/auth/presentation/email_code_entry_screen.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/ui/mounted_guard.h"
#include "features/auth/data/auth_error_texts.h"
#include "features/auth/data/auth_input_rules.h"
#include "features/auth/presentation/auth_form_widgets.h"
#include "shared/widgets/screen_text.h"
#include "shared/widgets/themed_style.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>

namespace tovra {

namespace {

// Upper limit for the displayed wait: one day, which reads as "1440:00".
constexpr qint64 kLongestWaitSeconds = 86400;

} // namespace

EmailCodeEntryScreen::EmailCodeEntryScreen(Options options, QWidget *parent)
    : QWidget(parent)
    , _options(std::move(options))
{
    setObjectName(QStringLiteral("emailCodeEntryScreen"));
    AuthPage *page = AuthPage::fill(this);
    QWidget *content = page->body()->parentWidget();
    QVBoxLayout *body = page->body();

    _title = AuthPage::makeTitle(content);
    _subtitle = AuthPage::makeSubtitle(content);
    _notice = AuthPage::makeSubtitle(content);
    _notice->setObjectName(QStringLiteral("emailCodeNotice"));
    _code = new AuthTextField(QStringLiteral("email-code"), false, content);
    QLineEdit *codeEdit = _code->edit();
    codeEdit->setMaxLength(6);
    // Shorter input is acceptable to the validator on purpose: QLineEdit emits returnPressed only
    // for acceptable input, so Return after three digits still reaches _submit() and its message.
    codeEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), codeEdit));
    codeEdit->setInputMethodHints(Qt::ImhDigitsOnly);
    codeEdit->setProperty("tovra_autofill", QStringLiteral("oneTimeCode"));
    _error = new QLabel(content);
    _error->setObjectName(QStringLiteral("emailCodeError"));
    _error->setTextFormat(Qt::PlainText);
    _error->setWordWrap(true);
    setThemedStyleSheet(_error, [] { return QStringLiteral("color: %1;").arg(activeAppTheme().error.name(QColor::HexArgb)); });
    _info = AuthPage::makeSubtitle(content);
    _info->setObjectName(QStringLiteral("emailCodeInfo"));
    _continue = new QPushButton(content);
    _continue->setObjectName(QStringLiteral("email-code-continue"));
    _continue->setMinimumHeight(48);
    _progress = new AuthProgressCircle(20, content);
    _resendButton = makeAuthTextButton(content, QStringLiteral("resend-email-code"));
    _resendButton->setMinimumHeight(44);
    _back = makeAuthOutlinedButton(content, QStringLiteral("email-code-back"));

    body->addWidget(_title);
    body->addWidget(_subtitle);
    body->addWidget(_notice);
    body->addSpacing(4);
    body->addWidget(_code);
    body->addWidget(_error);
    body->addWidget(_info);
    body->addWidget(_continue);
    body->addWidget(_progress, 0, Qt::AlignHCenter);
    body->addWidget(_resendButton);
    body->addWidget(_back);
    body->addStretch(1);

    // Renders only when there is an error to remove; other keystrokes need no update.
    connect(codeEdit, &QLineEdit::textEdited, this, [this] {
        if (_errorText) {
            _errorText.reset();
            _render();
        }
    });
    connect(codeEdit, &QLineEdit::returnPressed, this, [this] { detach(_submit(), QStringLiteral("submit an e-mail code")); });
    connect(_continue, &QPushButton::clicked, this, [this] { detach(_submit(), QStringLiteral("submit an e-mail code")); });
    connect(_resendButton, &QPushButton::clicked, this, [this] { detach(_resend(), QStringLiteral("resend an e-mail code")); });
    connect(_back, &QPushButton::clicked, this, [this] {
        if (!_busy) {
            Navigator::closeRouteOf(this);
        }
    });

    Scheduler &scheduler = Scheduler::instance();
    // The delivery that led to this screen sets the first wait if there is one, otherwise the
    // fallback does. A delivery with the default of 300000 ms starts the countdown at "5:00".
    const Milliseconds firstWait = _options.firstDelivery ? _options.firstDelivery->retryAfter : _options.fallbackWait;
    // Stored as a deadline on the monotonic clock, so a change of the system time neither shortens
    // nor lengthens the wait.
    _resendAt = scheduler.monotonicNow() + firstWait;
    // Only an explicit false counts. A `codeSent` without a value is not equal to false, so an
    // unknown outcome is treated like a sent e-mail.
    _noNewEmail = _options.firstDelivery && _options.firstDelivery->codeSent == false;
    QPointer<EmailCodeEntryScreen> self(this);
    // Runs for the whole life of the screen, also after the countdown has ended, since a resend
    // can start a new one. The guarded pointer covers a tick that arrives when the screen is gone.
    _ticker = scheduler.periodic(Milliseconds(1000), [self] {
        if (self && !isDisposed(self.data())) {
            self->_render();
        }
    });
    _render();
}

EmailCodeEntryScreen::~EmailCodeEntryScreen() = default;

qint64 EmailCodeEntryScreen::_remaining() const
{
    // Computed from the deadline rather than counted down, so late or missed ticks do not lengthen
    // the wait.
    const qint64 ms = (_resendAt - Scheduler::instance().monotonicNow()).count();
    // Whole seconds, rounded up: 1 ms left still reads as a second to wait.
    const qint64 seconds = ms <= 0 ? 0 : (ms + 999) / 1000;
    // 1500 ms left gives (1500 + 999) / 1000 = 2 seconds. Zero therefore means that the deadline
    // has really been reached.
    return std::clamp<qint64>(seconds, 0, kLongestWaitSeconds);
}

QString EmailCodeEntryScreen::countdownText(qint64 seconds)
{
    // Minutes are not carried into hours: 65 gives "1:05" and 3600 gives "60:00".
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void EmailCodeEntryScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The root sends this to every open screen after a change of language or theme.
    if (event->type() == QEvent::LanguageChange) {
        _render();
    }
}

// Runs every second while the user may be typing, so it must not change the text of the code
// field. It only copies state into the widgets.
void EmailCodeEntryScreen::_render()
{
    _title->setText(screenText("Введите код", "Enter the code"));
    if (_noNewEmail) {
        _subtitle->setText(screenText("Новое письмо пока не отправлено. Можно ввести код из предыдущего письма, "
                                               "если он ещё действителен, или дождаться повторной отправки.",
                   "No new email was sent yet. Use the previous code if it is still valid, or wait to "
                                    "request another."));
    } else {
        _subtitle->setText(screenTextWith(QStringLiteral("Запрос принят для ") + _options.email +
                                              QStringLiteral(". Проверьте последнее письмо во входящих и спаме. Код "
                                                             "действует ограниченное время."),
                                          "Request accepted for {0}. Check the latest email in your inbox and spam "
                                          "folder. The code expires.",
                                          _options.email));
    }
    _notice->setText(screenText("Код будет проверен при сохранении нового пароля.", "The code will be checked when you save the new password."));
    _notice->setVisible(_options.checkedLaterNotice);
    _code->setLabel(screenText("Код из письма", "Email code"));
    _code->setBusy(_busy);
    _error->setText(_errorText.value_or(QString()));
    _error->setVisible(_errorText.has_value());
    _info->setText(_infoText.value_or(QString()));
    _info->setVisible(_infoText.has_value());
    _continue->setText(screenText("Продолжить", "Continue"));
    _continue->setEnabled(!_busy);
    _progress->setVisible(_busy);

    // Read once, so the button's label and its enabled state cannot disagree within one pass.
    const qint64 remaining = _remaining();
    if (remaining == 0) {
        _resendButton->setText(screenText("Отправить код повторно", "Resend code"));
    } else {
        const QString countdown = countdownText(remaining);
        _resendButton->setText(screenTextWith(QStringLiteral("Повторить через ") + countdown, "Resend in {0}", countdown));
    }
    _resendButton->setEnabled(!_busy && remaining == 0);
    _back->setText(screenText("Назад", "Back"));
    _back->setEnabled(!_busy);
}

QCoro::Task<void> EmailCodeEntryScreen::_submit()
{
    MountedGuard guard(this);
    if (_busy) {
        co_return;
    }
    const QString code = _code->edit()->text().trimmed();
    // An incomplete code is turned down here without calling the submit action.
    if (!isValidEmailCode(code)) {
        _errorText = screenText("Введите код из 6 цифр.", "Enter a 6-digit code.");
        _render();
        co_return;
    }
    // Before the field is disabled, because Qt would otherwise pass the focus on to the next
    // widget.
    clearFocusWithin(this);
    _busy = true;
    _errorText.reset();
    _infoText.reset();
    _render();

    // A copy: the action may outlive the screen while it runs.
    const SubmitAction submit = _options.submit;
    // There are three outcomes: a valid result closes the screen, an exception shows its message,
    // and an invalid result without an exception leaves the screen open with no message.
    QVariant result;
    std::exception_ptr failure;
    try {
        QVariant given = co_await submit(code);
        result = std::move(given);
    } catch (...) {
        // Stored instead of handled here, because showing it needs the screen, which may no longer
        // exist.
        failure = std::current_exception();
    }
    if (!guard.mounted()) {
        co_return;
    }
    if (!failure && result.isValid()) {
        _busy = false;
        // The result goes to whoever opened the route. Nothing may touch the screen after this
        // call, hence the immediate return.
        Navigator::closeRouteOf(this, result);
        co_return;
    }
    if (failure) {
        _errorText = emailAuthErrorText(failure, screenIsRussian());
    }
    // The typed code stays in the field, so the user can correct it and submit again.
    _busy = false;
    _render();
}

QCoro::Task<void> EmailCodeEntryScreen::_resend()
{
    MountedGuard guard(this);
    // The wait is checked here too, not just through the disabled button, so an early call sends
    // no request.
    if (_busy || _remaining() > 0) {
        co_return;
    }
    _busy = true;
    _errorText.reset();
    _infoText.reset();
    _render();

    // Copied for the same reason as the submit action.
    const ResendAction resend = _options.resend;
    std::optional<EmailCodeDelivery> delivery;
    std::exception_ptr failure;
    try {
        // An empty optional means that the request went through without delivery details; the
        // fallback wait then applies.
        std::optional<EmailCodeDelivery> given = co_await resend();
        delivery = given;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard.mounted()) {
        co_return;
    }
    const bool ru = screenIsRussian();
    // Taken after the reply, so the new wait counts from the answer and not from the press.
    const Milliseconds now = Scheduler::instance().monotonicNow();
    if (!failure) {
        _resendAt = now + (delivery ? delivery->retryAfter : _options.fallbackWait);
        _noNewEmail = delivery && delivery->codeSent == false;
        if (!_noNewEmail) {
            // Digits typed so far would belong to an earlier e-mail. When the backend says that no
            // new one was sent, they are kept, because the previous code may still work.
            _code->edit()->clear();
            _infoText = screenText("Запрос принят. Проверьте последнее письмо во входящих и спаме.",
                   "Request accepted. Check the latest email in your inbox and spam folder.");
        }
    } else {
        _errorText = emailAuthErrorText(failure, ru);
        try {
            // Thrown again only to look at its type; the catch-all below keeps other exceptions
            // from leaving the coroutine.
            std::rethrow_exception(failure);
        } catch (const BackendApiException &error) {
            // 429 is HTTP's "Too Many Requests", so the countdown starts again with the fallback
            // wait. After other failures the old deadline stays in the past and the user can retry
            // at once.
            if (error.statusCode() == 429) {
                _resendAt = now + _options.fallbackWait;
            }
        } catch (...) {
        }
    }
    _busy = false;
    _render();
}

} // namespace tovra
