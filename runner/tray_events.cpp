/*
 * Watches native events for the sign that a tray has been created and turns it into the
 * trayCreated() signal. createSystemTrayEvents() picks the source: a broadcast message on Windows,
 * client messages to the root windows under xcb, or otherwise a plain object that stays silent.
 * Each source is installed as an application-wide event filter but returns false, so events
 * continue to their usual receivers. The caller owns the returned object, and destroying it also
 * removes the filter.
 */
#include "runner/tray_events.h"

#include <QCoreApplication>
#include <QGuiApplication>

#ifdef TOVRA_HAVE_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#endif

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace tovra {

X11TrayAnnouncements::X11TrayAnnouncements(quint32 managerAtom, QList<quint32> traySelections, QObject *parent)
    : TrayEvents(parent)
    , _managerAtom(managerAtom)
    , _traySelections(std::move(traySelections))
{
}

bool X11TrayAnnouncements::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
#ifdef TOVRA_HAVE_XCB
    // The atom is NONE when its lookup failed; nothing can then be recognised.
    if (eventType != "xcb_generic_event_t" || !message || _managerAtom == quint32(XCB_ATOM_NONE)) {
        return false;
    }
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The top bit marks events sent by another client, as these announcements are: 0xA1 & 0x7f
    // gives 0x21, a client message.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) {
        return false;
    }
    // Managers of other selections announce themselves with the same message type, so the
    // selection must be compared as well.
    const auto *client = static_cast<const xcb_client_message_event_t *>(message);
    // The selection is the second word; the first is the time it was taken.
    if (client->format == 32 && client->type == _managerAtom && _traySelections.contains(client->data.data32[1])) {
        emit trayCreated();
    }
#else
    Q_UNUSED(eventType);
    Q_UNUSED(message);
#endif
    // Qt's own tray code sees the event too.
    return false;
}

namespace {

#ifdef TOVRA_HAVE_XCB
// The MANAGER announcement goes to the root window with the structure-notify mask.
std::unique_ptr<TrayEvents> x11TrayEvents()
{
    // Without an application object or an X11 connection the result is null, and the caller falls
    // back to the silent object.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection) {
        return nullptr;
    }
    const xcb_setup_t *setup = xcb_get_setup(connection);
    QList<xcb_window_t> roots;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup); it.rem; xcb_screen_next(&it)) {
        roots << it.data->root;
    }
    // All requests first, then the replies: one round trip.
    QList<xcb_intern_atom_cookie_t> atomCookies;
    const QByteArray manager("MANAGER");
    // The 0 asks the server to create a missing atom, so a tray manager that starts later gets the
    // same number.
    atomCookies << xcb_intern_atom(connection, 0, uint16_t(manager.size()), manager.constData());
    for (qsizetype screen = 0; screen < roots.size(); ++screen) {
        const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
        atomCookies << xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData());
    }
    QList<xcb_get_window_attributes_cookie_t> maskCookies;
    for (xcb_window_t root : roots) {
        maskCookies << xcb_get_window_attributes(connection, root);
    }
    // Replies are taken in request order, so MANAGER comes first and the tray selections follow by
    // screen number.
    QList<quint32> atoms;
    for (xcb_intern_atom_cookie_t cookie : atomCookies) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
        atoms << (reply ? quint32(reply->atom) : quint32(XCB_ATOM_NONE));
        std::free(reply);
    }
    for (qsizetype i = 0; i < roots.size(); ++i) {
        xcb_get_window_attributes_reply_t *reply = xcb_get_window_attributes_reply(connection, maskCookies[i], nullptr);
        // Setting the mask replaces this client's whole selection on the window, so the bits
        // already there are kept; otherwise events chosen earlier on this connection, such as
        // Qt's, would stop.
        const uint32_t mask = (reply ? reply->your_event_mask : 0u) | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        std::free(reply);
        xcb_change_window_attributes(connection, roots[i], XCB_CW_EVENT_MASK, &mask);
    }
    // No reply is awaited for the mask changes, so they could otherwise stay in the output buffer.
    xcb_flush(connection);
    const quint32 managerAtom = atoms.takeFirst();
    auto events = std::make_unique<X11TrayAnnouncements>(managerAtom, atoms);
    QCoreApplication::instance()->installNativeEventFilter(events.get());
    return events;
}
#endif

#ifdef Q_OS_WIN
// The shell broadcasts "TaskbarCreated" to every top-level window when the taskbar
// is created anew; one broadcast reaches several of Qt's windows, so it is told once.
class TaskbarCreatedEvents final : public TrayEvents, public QAbstractNativeEventFilter {
public:
    TaskbarCreatedEvents()
        : _message(RegisterWindowMessageW(L"TaskbarCreated"))
    {
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        // Registration gives 0 on failure, which is also the number of WM_NULL, so 0 must not be
        // matched. While a signal is pending, further copies of the broadcast are ignored.
        if (_message == 0 || eventType != "windows_generic_MSG" || !message
            || static_cast<const MSG *>(message)->message != _message || _pending) {
            return false;
        }
        _pending = true;
        // Queuing lets the copies sent to other windows arrive before the signal. With this object
        // as context, the call is dropped if the object is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before the signal, so a broadcast that arrives while the receivers run
                // is announced again.
                _pending = false;
                emit trayCreated();
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    UINT _message;
    bool _pending = false;
};
#endif

} // namespace

std::unique_ptr<TrayEvents> createSystemTrayEvents()
{
#ifdef Q_OS_WIN
    auto events = std::make_unique<TaskbarCreatedEvents>();
    QCoreApplication::instance()->installNativeEventFilter(events.get());
    return events;
#else
#ifdef TOVRA_HAVE_XCB
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (std::unique_ptr<TrayEvents> events = x11TrayEvents()) {
            return events;
        }
    }
#endif
    return std::make_unique<TrayEvents>();
#endif
}

} // namespace tovra
