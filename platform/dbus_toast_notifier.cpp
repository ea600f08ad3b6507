/*
 * Shows toasts through the desktop notification service over D-Bus and turns clicks on them into
 * tapped(). Initializing subscribes to the service's signals and learns whether bodies are read as
 * markup, which decides how later toasts are escaped. Each shown toast leaves its id and payload
 * behind; the signal handlers look the payload up by that id and drop it when the toast closes. A
 * toast that gets no usable reply goes to the fallback.
 */
#include "platform/dbus_toast_notifier.h"

#include "platform/windows_toast_xml.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLoggingCategory>
#include <QUrl>
#include <QVariantMap>

#include <QCoroDBusPendingCall>

namespace tovra {

Q_LOGGING_CATEGORY(lcDBusToasts, "tovra.platform.toasts.dbus")

DBusToastNotifier::DBusToastNotifier(QDBusConnection connection, Fallback fallback, QObject *parent)
    : ToastNotifier(parent)
    , _connection(std::move(connection))
    , _fallback(std::move(fallback))
{
}

DBusToastNotifier::DBusToastNotifier(ConnectionSource connection, Fallback fallback, QObject *parent)
    : ToastNotifier(parent)
    , _connect(std::move(connection))
    , _fallback(std::move(fallback))
{
}

QDBusConnection &DBusToastNotifier::_bus()
{
    // The first use opens the connection when only a source was given; later calls reuse it.
    if (!_connection) {
        _connection.emplace(_connect ? _connect() : QDBusConnection::sessionBus());
    }
    return *_connection;
}

QCoro::Task<bool> DBusToastNotifier::initialize(QString appName, QString, QString)
{
    _appName = appName;
    // Initializing again must not connect the slots twice, or one click would emit tapped() twice.
    // Without a bus connection the flag stays false, so a later call can still subscribe.
    if (!_subscribed && _bus().isConnected()) {
        const QString service = QString::fromLatin1(kService);
        const QString path = QString::fromLatin1(kPath);
        const QString interface = QString::fromLatin1(kInterface);
        _bus().connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                       SLOT(onActionInvoked(uint, QString)));
        _bus().connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                       SLOT(onNotificationClosed(uint, uint)));
        _subscribed = true;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface),
                                                       QStringLiteral("GetCapabilities"));
    const QDBusMessage reply = co_await _bus().asyncCall(call, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCDebug(lcDBusToasts) << "no desktop notification service:" << reply.errorName();
        co_return false;
    }
    _bodyMarkup = reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
    co_return true;
}

QCoro::Task<void> DBusToastNotifier::show(QString title, QString body, QString imagePath, QString payload)
{
    // A service that reads markup in the body gets it escaped: outside texts stay plain.
    const QString shownBody = _bodyMarkup ? escapeXml(body) : body;
    QVariantMap hints;
    if (!imagePath.isEmpty()) {
        const QUrl url(imagePath);
        hints.insert(QStringLiteral("image-path"), url.isLocalFile() ? url.toLocalFile() : imagePath);
    }
    // Wrapped as uchar because the service expects a D-Bus byte here; 1 is normal urgency.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Notify"));
    // An id of 0 asks for a new toast, while any other replaces the toast with that id. Actions
    // come as key and label pairs, and -1 leaves the display time to the service.
    call << _appName << _lastId << QString() << title << shownBody
         << QStringList{QStringLiteral("default"), _appName} << hints << qint32(-1);
    const QDBusMessage reply = co_await _bus().asyncCall(call, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        // One toast at a time: the next one replaces this one.
        _lastId = reply.arguments().first().toUInt();
        _payloads.insert(_lastId, payload);
        co_return;
    }
    // An error reply and a timeout both end here. The fallback gets the original body, not the
    // escaped one.
    qCDebug(lcDBusToasts) << "desktop notification service did not answer:" << reply.errorName();
    if (_fallback) {
        _fallback(title, body);
    }
}

void DBusToastNotifier::onActionInvoked(uint id, const QString &actionKey)
{
    // Signals may also concern toasts of other programs, whose ids have no payload here.
    const auto found = _payloads.constFind(id);
    if (found == _payloads.constEnd() || actionKey != QLatin1String("default")) {
        return;
    }
    emit tapped(*found);
}

void DBusToastNotifier::onNotificationClosed(uint id, uint)
{
    _payloads.remove(id);
    // Closing the latest toast makes the next one start afresh. With 7 as the latest, a late close
    // of 5 leaves 7 in place to be replaced.
    if (id == _lastId) {
        _lastId = 0;
    }
}

} // namespace tovra
