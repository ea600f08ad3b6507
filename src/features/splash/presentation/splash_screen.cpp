#include "features/splash/presentation/splash_screen.h"

#include "core/api/backend_api_exception.h"
#include "core/storage/settings_write.h"
#include "engine/async/detach.h"
#include "engine/async/scheduler.h"
#include "engine/engine.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "platform/settings_store.h"
#include "shared/widgets/app_logo_header.h"
#include "shared/widgets/app_phone_frame.h"
#include "shared/widgets/screen_text.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace tovra {

Q_LOGGING_CATEGORY(lcSplash, "tovra.splash")

namespace {

QCoro::Task<void> replaceRoute(Navigator *navigator, QWidget *route)
{
    co_await navigator->pushReplacement(route);
}

} // namespace

// A small ring with a gap: the "still working" mark while the session is checked.
class SplashProgress : public QWidget {
public:
    explicit SplashProgress(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("splashProgress"));
        setFixedSize(28, 28);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 3, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
    }
};

SplashScreen::SplashScreen(CompleteRouting routing, QWidget *parent)
    : QWidget(parent)
    , _routing(std::move(routing.routing))
{
    setObjectName(QStringLiteral("splashScreen"));
    if (!_routing.isSignedIn || !_routing.restoreSession || !_routing.clearSession || !_routing.makeSignIn
        || !_routing.makeMainShell) {
        throw std::invalid_argument("the splash screen's routing is incomplete");
    }

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 0, 24, 0);
    column->setSpacing(16);
    column->addStretch(2);
    auto *logo = new AppLogoHeader(content);
    logo->setMaximumWidth(440);
    column->addWidget(logo, 0, Qt::AlignHCenter);
    _checking = new QLabel(content);
    _checking->setObjectName(QStringLiteral("splashChecking"));
    _checking->setAlignment(Qt::AlignCenter);
    _checking->setWordWrap(true);
    column->addWidget(_checking);
    _progress = new SplashProgress(content);
    column->addWidget(_progress, 0, Qt::AlignHCenter);
    _error = new QLabel(content);
    _error->setObjectName(QStringLiteral("splashError"));
    _error->setAlignment(Qt::AlignCenter);
    _error->setWordWrap(true);
    column->addWidget(_error);
    _retry = new QPushButton(content);
    _retry->setObjectName(QStringLiteral("splashRetry"));
    column->addWidget(_retry, 0, Qt::AlignHCenter);
    connect(_retry, &QPushButton::clicked, this,
            [this] { detach(_openNextScreen(), QStringLiteral("retry the session check")); });
    column->addStretch(3);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new AppPhoneFrame(content, this));
    _redraw();

    // Decided once the splash is on the navigator and has been drawn, on a turn of
    // its own after the frame's other callbacks (the host shows its window then):
    // the screen it leads to is not built before the window's first frame.
    QPointer<SplashScreen> self(this);
    runAfterNextFrame([self] {
        Scheduler::instance().post([self] {
            if (self && !isDisposed(self.data())) {
                detach(self->_openNextScreen(), QStringLiteral("choose the route after the splash screen"));
            }
        });
    });
}

void SplashScreen::_redraw()
{
    _checking->setText(screenText("Проверяем безопасную сессию", "Checking secure session"));
    _error->setText(screenText("Не удалось проверить сохранённый вход. Попробуйте ещё раз.",
                               "Could not check your saved sign-in. Please try again."));
    _retry->setText(screenText("Повторить", "Retry"));
    _progress->setVisible(!_failed);
    _error->setVisible(_failed);
    _retry->setVisible(_failed);
    _retry->setEnabled(true);
}

QCoro::Task<void> SplashScreen::_openNextScreen()
{
    MountedGuard guard(this);
    if (_failed) {
        _failed = false;
        _redraw();
    }
    bool failed = false;
    try {
        co_await _restoreAndOpen();
    } catch (const std::exception &error) {
        // The error view says what the user can do; the cause goes to the debug log only.
        qCDebug(lcSplash).noquote() << "the session check failed:" << QString::fromUtf8(error.what());
        failed = true;
    } catch (...) {
        failed = true;
    }
    if (failed && guard) {
        _failed = true;
        _redraw();
    }
}

QCoro::Task<void> SplashScreen::_restoreAndOpen()
{
    MountedGuard guard(this);
    const Routing routing = _routing;
    bool openShell = false;
    // An unusable settings file must not hold the client on the splash: sign-in
    // follows with the defaults, and the file stays as it is for the user to mend.
    const bool signedIn = (co_await readSettingsOrNothing(routing.isSignedIn())).value_or(false);
    if (!guard) {
        co_return;
    }
    if (signedIn) {
        bool sessionEnded = false;
        try {
            co_await routing.restoreSession();
            openShell = true;
        } catch (const BackendApiException &error) {
            sessionEnded = error.statusCode() == 401;
            openShell = !sessionEnded;
            qCInfo(lcSplash).noquote() << "session restore failed:" << QString::fromUtf8(error.what());
        } catch (const std::exception &error) {
            // Offline or a backend fault: the shell opens with the stored session.
            openShell = true;
            qCInfo(lcSplash).noquote() << "session restore failed:" << QString::fromUtf8(error.what());
        }
        if (!guard) {
            co_return;
        }
        if (sessionEnded) {
            // A clear that cannot remove the saved sign-in still ends the session for
            // this run (and marks it ended where it can): sign-in follows all the same.
            try {
                co_await routing.clearSession();
            } catch (const std::exception &error) {
                qCInfo(lcSplash).noquote() << "the refused session was not removed:" << QString::fromUtf8(error.what());
            }
            if (!guard) {
                co_return;
            }
        }
    }
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        throw std::logic_error("the splash screen is on no navigator");
    }
    QWidget *next = openShell ? routing.makeMainShell() : routing.makeSignIn();
    detach(replaceRoute(navigator, next), QStringLiteral("leave the splash screen"));
}

} // namespace tovra

// The moc output in this object rather than in the library's shared one, so that
// the first module (what the first frame draws) links this class alone.
#include "moc_splash_screen.cpp"
