#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <memory>

namespace tovra {

// The desktop's word that its tray (notification area) was created afresh: the
// shell restarted (the "TaskbarCreated" message on Windows) or a tray manager
// took the tray selection (X11). Icons added before that are gone and must be
// added again. The desktop announces it, so nobody needs to look.
class TrayEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void trayCreated();
};

// The announcements of this desktop, read from the native events of the running
// application. Where the platform has none (offscreen), it never signals.
std::unique_ptr<TrayEvents> createSystemTrayEvents();

// The X11 side, apart so that it can be fed events by hand: a client message of
// type MANAGER naming one of the tray selections is the announcement.
class X11TrayAnnouncements : public TrayEvents, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // `managerAtom` is MANAGER; `traySelections` the atoms _NET_SYSTEM_TRAY_S<n>.
    X11TrayAnnouncements(quint32 managerAtom, QList<quint32> traySelections, QObject *parent = nullptr);

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    quint32 _managerAtom;
    QList<quint32> _traySelections;
};

} // namespace tovra
