#include "app/vpn_client_app.h"

#include "app/app_root_hooks.h"
#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "core/storage/unusable_settings_file.h"
#include "engine/async/detach.h"
#include "engine/engine.h"
#include "engine/engine_view.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "features/settings/data/local_settings_state.h"
#include "shared/widgets/wrappable_text.h"
#include "shared/window/desktop_window_frame.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QLoggingCategory>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <stdexcept>

namespace tovra {

Q_LOGGING_CATEGORY(lcRoot, "tovra.root")

namespace {

QCoro::Task<void> pushFirstRoute(Navigator *navigator, QWidget *route)
{
    co_await navigator->push(route);
}

} // namespace

ThemeCrossFade::ThemeCrossFade(const QPixmap &before, QWidget *parent)
    : QWidget(parent)
    , _before(before)
    , _start(Scheduler::instance().monotonicNow())
{
    setObjectName(QStringLiteral("themeCrossFade"));
    // Purely a picture: input goes to the screens below from the first moment.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(parent->rect());
    show();
    raise();
    _tick = Scheduler::instance().periodic(Milliseconds(16), [this] { _step(); });
}

void ThemeCrossFade::_step()
{
    const Milliseconds elapsed = Scheduler::instance().monotonicNow() - _start;
    if (elapsed >= VpnClientApp::kThemeAnimation) {
        _tick.cancel();
        hide();
        deleteLater();
        return;
    }
    _opacity = 1.0 - double(elapsed.count()) / double(VpnClientApp::kThemeAnimation.count());
    update();
}

void ThemeCrossFade::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setOpacity(_opacity);
    painter.drawPixmap(rect(), _before);
}

VpnClientApp::VpnClientApp(LocalSettingsState *settings, RouteFactory firstRoute, QWidget *parent)
    : QWidget(parent)
    , _settings(settings ? *settings : LocalSettingsState::instance())
{
    if (!firstRoute) {
        throw std::invalid_argument("the application root needs its first route");
    }
    setObjectName(QStringLiteral("vpnClientApp"));
    setWindowTitle(QString::fromLatin1(kTitle));

    _lastLanguage = _settings.language();
    _lastThemeMode = _settings.themeMode();
    _settings.addListener(this, [this] { _onSettingsChanged(); });
    detach(_loadSettings(QPointer<VpnClientApp>(this), _settings), QStringLiteral("load the local settings"));
    UnusableSettingsFile::instance().addListener(this, [this] { _noticeUnusableSettingsFile(); });
    AppRootHooks::instance().startAll();

    // Before the window's first frame (the host still hides it) the splash gets only
    // the style it shows; the whole style sheet follows that frame on screen.
    // Launch at sign-in is asked of Windows by a child process: not before that frame either.
    const auto readLaunchOnStartup = [settings = QPointer<LocalSettingsState>(&_settings)] {
        if (settings) {
            detach(settings->ensureLaunchOnStartupRead(), QStringLiteral("read launch at sign-in"));
        }
    };
    EngineView *view = Engine::current() ? Engine::current()->view() : nullptr;
    if (view && !view->isVisible()) {
        _applyTheme(AppStyleSheet::splash);
        view->addNextShownFrameCallback([self = QPointer<VpnClientApp>(this)] {
            if (self && !isDisposed(self.data()) && !self->_wholeStyleSheet) {
                self->_applyTheme();
            }
        });
    } else {
        _applyTheme();
    }
    if (view) {
        view->addNextShownFrameCallback(readLaunchOnStartup);
    } else {
        readLaunchOnStartup();
    }
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _navigator = new Navigator(this);
    _navigator->setObjectName(QStringLiteral("rootNavigator"));
    // Each frame is made inside the navigator, not moved in by its layout: moving a
    // tree that has a style sheet of its own polishes all of it once more.
    _navigator->setRouteWrapper([navigator = _navigator](QWidget *route) -> QWidget * {
        return new DesktopWindowFrame(route, navigator);
    });
    layout->addWidget(_navigator);
    QWidget *first = firstRoute();
    detach(pushFirstRoute(_navigator, first), QStringLiteral("show the first route"));
    // The start-up's repair may have found the file unusable before the root was there.
    if (UnusableSettingsFile::instance().isReported()) {
        _noticeUnusableSettingsFile();
    }
}

QCoro::Task<void> VpnClientApp::_loadSettings(QPointer<VpnClientApp> self, LocalSettingsState &settings)
{
    std::exception_ptr failure;
    try {
        co_await settings.ensureLoaded();
    } catch (...) {
        failure = std::current_exception();
    }
    // An unusable file has been reported once already, with its cause.
    if (failure && !UnusableSettingsFile::instance().isReported()) {
        qCWarning(lcRoot).noquote() << "load the local settings failed:" << detail::describeException(failure);
    }
    if (self && !isDisposed(self.data())) {
        self->_settingsSettled = true;
        if (UnusableSettingsFile::instance().isReported()) {
            self->_noticeUnusableSettingsFile();
        }
    }
}

void VpnClientApp::_noticeUnusableSettingsFile()
{
    // A load reports the file before it has read the language the screens will show.
    if (_unusableSettingsNoticed || !_settingsSettled || !_navigator || isDisposed(this)) {
        return;
    }
    _unusableSettingsNoticed = true;
    const QVariantList where{wrappablePath(QDir::toNativeSeparators(UnusableSettingsFile::path()))};
    const LocalLanguage language = _settings.language();
    const QString text =
        language == LocalLanguage::russian
            ? fillAppStringTemplate(QStringLiteral("Настройки не сохраняются: файл {0} недоступен."), where)
            : translateAppStringTemplate(languageCode(language),
                                         QStringLiteral("Settings cannot be saved: the file {0} cannot be used."), where);
    showSnackBar(_navigator, text, kUnusableSettingsNotice);
}

VpnClientApp::~VpnClientApp()
{
    AppRootHooks::instance().stopAll();
    _settings.disconnect(this);
}

void VpnClientApp::_applyTheme(AppStyleSheet sheet)
{
    _wholeStyleSheet = sheet == AppStyleSheet::whole;
    applyAppTheme(_settings.themeMode() == LocalAppThemeMode::light ? AppTheme::lightTheme() : AppTheme::darkTheme(),
                  sheet);
}

void VpnClientApp::_onSettingsChanged()
{
    const LocalLanguage language = _settings.language();
    const LocalAppThemeMode themeMode = _settings.themeMode();
    if (_lastLanguage == language && _lastThemeMode == themeMode) {
        return;
    }
    const bool themeChanged = _lastThemeMode != themeMode;
    _lastLanguage = language;
    _lastThemeMode = themeMode;
    if (isDisposed(this)) {
        return;
    }
    // The old look fades out over the new one, so a theme switch does not flash.
    if (themeChanged && isVisible() && !size().isEmpty()) {
        delete findChild<ThemeCrossFade *>(QString(), Qt::FindDirectChildrenOnly);
        new ThemeCrossFade(grab(), this);
    }
    _build();
}

void VpnClientApp::_build()
{
    ++_rebuildCount;
    _applyTheme();
    // Every screen redoes its texts on the language-change event, as with a new
    // translator; the frames re-sync the native window from it too.
    const QList<QWidget *> widgets = findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        QEvent event(QEvent::LanguageChange);
        QCoreApplication::sendEvent(widget, &event);
    }
    update();
    emit rebuilt();
}

} // namespace tovra

// The moc output in this object rather than in the library's shared one, so that
// the first module (what the first frame draws) links this class alone.
#include "moc_vpn_client_app.cpp"
