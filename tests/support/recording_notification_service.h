#pragma once

// A desktop notification service of our own (org.freedesktop.Notifications) that
// records what it is sent, for a private D-Bus session, and the private session
// itself: dbus-daemon --session started for the test and stopped with it.

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace tovra {

class PrivateDBusSession {
public:
    // Starts dbus-daemon; isRunning() is false when it is missing or failed.
    PrivateDBusSession();
    ~PrivateDBusSession();
    bool isRunning() const { return !_address.isEmpty(); }
    QString address() const { return _address; }
    // A new named connection to the session.
    QDBusConnection connect(const QString &name) const;
    static bool daemonAvailable();

private:
    QProcess _daemon;
    QString _address;
    QStringList _names;
};

class RecordingNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification {
        QString appName;
        uint replacesId;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        uint id;
    };

    explicit RecordingNotificationService(QDBusConnection connection, QStringList capabilities = {});
    ~RecordingNotificationService() override;
    // Registers the service name and object; false when the bus refused.
    bool registerOnBus();
    void unregisterFromBus();

    // Emits ActionInvoked(id, action) on the bus, as a click on the toast does.
    void invokeAction(uint id, const QString &action);

    QList<Notification> received;

public Q_SLOTS:
    QStringList GetCapabilities();
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion);

private:
    QDBusConnection _connection;
    QStringList _capabilities;
    uint _nextId = 1;
};

} // namespace tovra
