#pragma once

#include "engine/application_loader.h"
#include "engine/async/scheduler.h"
#include "engine/engine.h"
#include "engine/engine_view.h"
#include "runner/engine_project.h"
#include "runner/tray_events.h"

#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace tovra {

class AppUpdateHandler;
class MethodChannel;

inline constexpr char kWindowLifecycleChannelName[] = "tovra/window_lifecycle";

// The one top-level window of the host: the engine's view fills it, the UI plugins
// and the host's two channels live while it does, and a tray icon with "Open Tovra"
// and "Exit" stands for it while it is hidden. Closing, hiding and sizing are the
// application's decisions (through window control); the host only reacts. The
// window is created hidden and shows itself after the engine's first frame.
class HostWindow : public QWidget {
    Q_OBJECT
public:
    // How long after hiding the memory the hidden client need not hold is handed back.
    static constexpr int kReleaseHeapAfterHide = 2000;

    // `entry` replaces the application library's entry point (tests); null loads
    // the library named by the project.
    explicit HostWindow(EngineProject project, ApplicationEntryPoint entry = nullptr, QWidget *parent = nullptr);
    ~HostWindow() override;

    // Creates the window (hidden) at `origin` with `size`, in logical units, starts
    // the engine and runs the application's entry point. False when the engine or
    // the application cannot be started.
    bool build(const QString &title, QPoint origin, QSize size);
    // When set, the end of the window asks the process to quit with code 0.
    void setQuitWhenDestroyed(bool quit) { _quitWhenDestroyed = quit; }
    // The "update" side of the update channel; set before build (tests).
    void setAppUpdateHandler(std::shared_ptr<AppUpdateHandler> handler) { _appUpdateHandler = std::move(handler); }

    void addTrayIcon();
    void restoreFromTray();
    // "Exit" in the tray menu: tells the application, which decides and ends the window.
    void requestExitFromTray();
    // The desktop's tray came back (its shell restarted): the icon is added again.
    void trayRecreated();
    // Whether the desktop's tray accepts the icon as it is added.
    void setTrayAvailabilityProbe(std::function<bool()> probe) { _trayAvailable = std::move(probe); }
    // Where the desktop announces a tray created afresh; set before build (tests).
    // Without one, the desktop's own announcements are heard from the first frame on.
    void setTrayEvents(std::unique_ptr<TrayEvents> events);

    Engine *engine() const { return _engine.data(); }
    bool isCreated() const { return _created; }
    bool trayIconAdded() const { return _iconAdded; }
    QSystemTrayIcon *trayIcon() const { return _trayIcon; }
    QMenu *trayMenu() const { return _trayMenu; }

signals:
    // The window ended while quit-on-destroy was set.
    void quitRequested(int exitCode);

protected:
    void closeEvent(QCloseEvent *event) override;
    void hideEvent(QHideEvent *event) override;
#ifdef Q_OS_WIN
    bool nativeEvent(const QByteArray &eventType, void *message, qintptr *result) override;
#endif

private:
    bool onWindowCreated();
    void onWindowDestroyed();
    void embedView(QWidget *view);
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);

    EngineProject _project;
    ApplicationEntryPoint _entry;
    ApplicationLoader _loader;
    QPointer<Engine> _engine;
    QPointer<Engine> _retiredEngine;  // released, its deletion still pending
    std::unique_ptr<MethodChannel> _lifecycleChannel;
    std::unique_ptr<MethodChannel> _updateChannel;
    std::shared_ptr<AppUpdateHandler> _appUpdateHandler;
    QPointer<QWidget> _view;
    QSystemTrayIcon *_trayIcon = nullptr;
    QMenu *_trayMenu = nullptr;
    bool _iconAdded = false;
    bool _created = false;
    bool _quitWhenDestroyed = false;
    std::function<bool()> _trayAvailable;
    std::unique_ptr<TrayEvents> _trayEvents;
};

} // namespace tovra
