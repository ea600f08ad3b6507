#include "runner/host_window.h"

#include "engine/engine.h"
#include "engine/engine_view.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "runner/app_update_channel.h"
#include "runner/os/process_support.h"
#include "runner/os/window_frame.h"
#include "runner/ui_plugins.h"

#include <QAction>
#include <QCloseEvent>
#include <QLoggingCategory>
#include <QMenu>
#include <QPixmapCache>
#include <QTimer>
#include <QVBoxLayout>

static void initHostResources()
{
    Q_INIT_RESOURCE(host_resources);
}

namespace tovra {

Q_LOGGING_CATEGORY(lcHost, "tovra.host")

HostWindow::HostWindow(EngineProject project, ApplicationEntryPoint entry, QWidget *parent)
    : QWidget(parent)
    , _project(std::move(project))
    , _entry(entry)
    , _loader(_project.baseFolder)
    , _trayAvailable([] { return QSystemTrayIcon::isSystemTrayAvailable(); })
{
    initHostResources();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

HostWindow::~HostWindow()
{
    onWindowDestroyed();
    delete _engine.data();
    // The event loop may have ended before the deferred deletion ran.
    delete _retiredEngine.data();
}

bool HostWindow::build(const QString &title, QPoint origin, QSize size)
{
    if (_created) {
        onWindowDestroyed();
    }
    setWindowTitle(title);
    // Qt places and sizes top-level windows in logical units itself.
    move(origin);
    resize(size);
#ifdef Q_OS_WIN
    os::setDarkTitleBar(reinterpret_cast<void *>(winId()));
#endif
    _created = true;
    if (!onWindowCreated()) {
        onWindowDestroyed();
        return false;
    }
    return true;
}

bool HostWindow::onWindowCreated()
{
    delete _engine.data();
    if (!_entry) {
        try {
            _loader.load();
        } catch (const ApplicationLoadError &error) {
            qCCritical(lcHost) << "cannot start the application:" << error.what();
            return false;
        }
    }
    _engine = new Engine;
    EngineView *view = _engine->view();
    if (!view || !_engine->messenger()) {
        return false;
    }
    view->resize(size());

    registerUiPlugins(*_engine->pluginRegistrar(), this);
    _updateChannel = appUpdateChannel(_engine->messenger(), _appUpdateHandler);
    embedView(view);
    // The host only calls on this channel and never answers anything on it.
    _lifecycleChannel = std::make_unique<MethodChannel>(QString::fromLatin1(kWindowLifecycleChannelName),
                                                        _engine->messenger());

    // Hidden until the application has drawn its first frame; the tray icon (the
    // desktop's tray, its menu, its image and the image format plugins that read
    // it) follows the window's first frame on screen, so that frame does not wait
    // for it.
    view->addNextFrameCallback([window = QPointer<HostWindow>(this), view = QPointer<EngineView>(view)] {
        if (window && window->_created && view) {
            window->showNormal();
            view->addNextShownFrameCallback([window] {
                if (window && window->_created && !window->_trayIcon) {
                    if (!window->_trayEvents) {
                        window->setTrayEvents(createSystemTrayEvents());
                    }
                    window->addTrayIcon();
                }
            });
        }
    });

    const int entryResult = _entry ? _loader.call(_entry, _engine, _project.entryPointArguments)
                                   : _loader.run(_engine, _project.entryPointArguments);
    if (entryResult != 0) {
        qCWarning(lcHost) << "the application's entry point returned" << entryResult;
    }
    view->forceRedraw();
    return true;
}

void HostWindow::embedView(QWidget *view)
{
    _view = view;
    view->setParent(this);
    layout()->addWidget(view);
    view->show();
    view->setFocus();
}

void HostWindow::addTrayIcon()
{
    if (!_created) {
        return;
    }
    if (!_trayIcon) {
        _trayMenu = new QMenu(this);
        QAction *open = _trayMenu->addAction(QStringLiteral("Open Tovra"));
        _trayMenu->addSeparator();
        QAction *exit = _trayMenu->addAction(QStringLiteral("Exit"));
        connect(open, &QAction::triggered, this, &HostWindow::restoreFromTray);
        connect(exit, &QAction::triggered, this, &HostWindow::requestExitFromTray);

        _trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/tovra/tovra.ico")), this);
        _trayIcon->setToolTip(QStringLiteral("Tovra"));
        // Right click and the keyboard's menu key open it; the platform places it.
        _trayIcon->setContextMenu(_trayMenu);
        connect(_trayIcon, &QSystemTrayIcon::activated, this, &HostWindow::onTrayActivated);
    }
    // Hidden first, so that showing registers the icon with the tray afresh.
    _trayIcon->hide();
    _trayIcon->show();
    _iconAdded = _trayAvailable();
}

void HostWindow::trayRecreated()
{
    _iconAdded = false;
    addTrayIcon();
}

void HostWindow::setTrayEvents(std::unique_ptr<TrayEvents> events)
{
    _trayEvents = std::move(events);
    if (_trayEvents) {
        connect(_trayEvents.get(), &TrayEvents::trayCreated, this, [this] {
            if (_created) {
                qCInfo(lcHost) << "the desktop's tray was created afresh; adding the icon again";
                trayRecreated();
            }
        });
    }
}

void HostWindow::onTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
        restoreFromTray();
    }
}

void HostWindow::restoreFromTray()
{
    if (!_created) {
        return;
    }
    qCDebug(lcHost) << "window restored from the tray";
    showNormal();
    show();
    raise();
    activateWindow();
}

void HostWindow::requestExitFromTray()
{
    if (!_lifecycleChannel) {
        return;
    }
    // No reply handler: whatever the application answers is dropped.
    _lifecycleChannel->invokeMethod(QStringLiteral("exitRequested"), EncodableValue(), nullptr);
}

void HostWindow::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    if (!event->isAccepted() || !_created) {
        return;
    }
    // An accepted close is the end of the window (window control's destroy, or a
    // close the application did not prevent).
    onWindowDestroyed();
    if (_quitWhenDestroyed) {
        emit quitRequested(0);
    }
}

void HostWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Hidden to the tray the client may idle for hours: once the screens have let go
    // of what they held, the memory it need not keep goes back to the system.
    QTimer::singleShot(kReleaseHeapAfterHide, this, [this] {
        if (isHidden()) {
            // Drawn again on demand once shown; its flush timer stops with it.
            QPixmapCache::clear();
            os::trimWorkingSet();
        }
    });
}

#ifdef Q_OS_WIN
bool HostWindow::nativeEvent(const QByteArray &eventType, void *message, qintptr *result)
{
    // The system drops the dark title bar when its colourisation changes.
    if (os::isColorizationChange(message)) {
        os::setDarkTitleBar(reinterpret_cast<void *>(winId()));
    }
    return QWidget::nativeEvent(eventType, message, result);
}
#endif

void HostWindow::onWindowDestroyed()
{
    if (!_created) {
        return;
    }
    _created = false;
    if (_trayIcon) {
        _trayIcon->hide();
    }
    _iconAdded = false;
    _lifecycleChannel.reset();
    _updateChannel.reset();
    if (_engine) {
        // Later: this may run inside a call the engine is still delivering.
        _retiredEngine = _engine;
        _engine.clear();
        _retiredEngine->deleteLater();
    }
}

} // namespace tovra
