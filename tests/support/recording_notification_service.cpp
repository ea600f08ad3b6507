/*
 * Starts a private D-Bus daemon for a test and offers a notification service on it that keeps
 * every Notify call in a list. The session comes first, since its address is needed to open the
 * named connections; the service takes one of them and registers itself there. Calls from the
 * client arrive at the service's slots, and a simulated click travels back as a signal.
 */
#include "tests/support/recording_notification_service.h"

#include <QDBusMessage>
#include <QStandardPaths>

namespace tovra {

bool PrivateDBusSession::daemonAvailable()
{
    return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty();
}

PrivateDBusSession::PrivateDBusSession()
{
    if (!daemonAvailable()) {
        return;
    }
    // --print-address writes the bus address to standard output, and --nofork keeps the daemon as
    // the direct child that the destructor can stop.
    _daemon.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--print-address"), QStringLiteral("--nofork")});
    if (!_daemon.waitForStarted(10000)) {
        return;
    }
    QByteArray line;
    // The address may arrive in pieces, so reading goes on until a newline, a 10-second silence or
    // the end of the process. With no output the address stays empty and isRunning() is false.
    while (!line.contains('\n') && _daemon.waitForReadyRead(10000)) {
        line += _daemon.readAllStandardOutput();
    }
    _address = QString::fromUtf8(line).trimmed().section(QLatin1Char('\n'), 0, 0);
}

PrivateDBusSession::~PrivateDBusSession()
{
    // QtDBus keeps named connections in a process-wide table, so they are dropped by name, while
    // the daemon still runs.
    for (const QString &name : _names) {
        QDBusConnection::disconnectFromBus(name);
    }
    if (_daemon.state() != QProcess::NotRunning) {
        _daemon.terminate();
        if (!_daemon.waitForFinished(5000)) {
            _daemon.kill();
            _daemon.waitForFinished(5000);
        }
    }
}

QDBusConnection PrivateDBusSession::connect(const QString &name) const
{
    // The name is kept for the destructor. It must be new to the process, as connectToBus() hands
    // back the existing connection for a name in use.
    const_cast<PrivateDBusSession *>(this)->_names << name;
    return QDBusConnection::connectToBus(_address, name);
}

RecordingNotificationService::RecordingNotificationService(QDBusConnection connection, QStringList capabilities)
    : _connection(std::move(connection))
    , _capabilities(std::move(capabilities))
{
}

RecordingNotificationService::~RecordingNotificationService()
{
    unregisterFromBus();
}

bool RecordingNotificationService::registerOnBus()
{
    // The object goes first, so that a client that sees the service name appear finds it
    // answering. If the name is refused, the object stays registered until unregisterFromBus().
    return _connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                      QDBusConnection::ExportAllSlots)
        && _connection.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

void RecordingNotificationService::unregisterFromBus()
{
    _connection.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    _connection.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
}

void RecordingNotificationService::invokeAction(uint id, const QString &action)
{
    // Built by hand because the class declares no such signal and exports only its slots.
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    signal << id << action;
    _connection.send(signal);
}

QStringList RecordingNotificationService::GetCapabilities()
{
    return _capabilities;
}

uint RecordingNotificationService::Notify(const QString &appName, uint replacesId, const QString &, const QString &summary,
                                          const QString &body, const QStringList &actions, const QVariantMap &hints, int)
{
    // The first new notification gets id 1, the next 2. A call with replacesId 1 returns 1 and
    // leaves the counter alone, and it is appended as an entry of its own.
    const uint id = replacesId ? replacesId : _nextId++;
    received.append(Notification{appName, replacesId, summary, body, actions, hints, id});
    return id;
}

// Closing leaves `received` as it is and sends no signal.
void RecordingNotificationService::CloseNotification(uint) {}

QString RecordingNotificationService::GetServerInformation(QString &vendor, QString &version, QString &specVersion)
{
    // The reply holds four strings: the return value, then the reference parameters in order.
    vendor = QStringLiteral("tovra-tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("recording");
}

} // namespace tovra
