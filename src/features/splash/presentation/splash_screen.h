#pragma once

#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

class QLabel;
class QPushButton;

namespace tovra {

// The first route: shows the logo while it decides what follows. Nobody signed
// in -> the sign-in screen; the backend refuses the stored session (HTTP 401) ->
// the session is cleared (for this run at least, when its saved sign-in cannot be
// removed) and the sign-in screen follows; any other outcome of the restore -> the
// main shell. An unusable settings file counts as nobody signed in. When the
// decision itself fails (the session store cannot be read) it shows an error and a
// Retry button.
class SplashScreen : public QWidget {
    Q_OBJECT
public:
    // What the decision stands on; the defaults are the session store, the auth
    // backend and the two screens.
    struct Routing {
        std::function<QCoro::Task<bool>()> isSignedIn;
        std::function<QCoro::Task<void>()> restoreSession;
        std::function<QCoro::Task<void>()> clearSession;
        std::function<QWidget *()> makeSignIn;
        std::function<QWidget *()> makeMainShell;
    };

    // Every member set; the constructor throws std::invalid_argument otherwise.
    struct CompleteRouting {
        Routing routing;
    };

    // Missing members of `routing` take their defaults. There is no constructor
    // without a routing: moc's type record of a default-constructible class names
    // that constructor, and with it the defaults, wherever the class is linked.
    explicit SplashScreen(Routing routing, QWidget *parent = nullptr);
    // Takes no defaults, so that where only this is used (the first module of the
    // application) none of what they name is linked.
    explicit SplashScreen(CompleteRouting routing, QWidget *parent = nullptr);

    // `routing` with its missing members set to the defaults.
    static Routing withDefaults(Routing routing);

    bool hasFailed() const { return _failed; }

private:
    QCoro::Task<void> _openNextScreen();
    QCoro::Task<void> _restoreAndOpen();
    void _redraw();

    Routing _routing;
    bool _failed = false;
    QLabel *_checking = nullptr;
    QWidget *_progress = nullptr;
    QLabel *_error = nullptr;
    QPushButton *_retry = nullptr;
};

} // namespace tovra
