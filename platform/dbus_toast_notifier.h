#pragma once

#include "platform/desktop_services.h"

#include <QDBusConnection>
#include <QHash>

#include <functional>
#include <optional>

namespace tovra {

// Desktop toasts on Linux: the desktop notification service on the session bus
// (org.freedesktop.Notifications). When no service answers, the toast goes to
// the injected fallback (the tray icon's message) instead. A click on a toast's
// default action emits tapped() with its payload.
class DBusToastNotifier final : public ToastNotifier {
    Q_OBJECT
public:
    static constexpr const char *kService = "org.freedesktop.Notifications";
    static constexpr const char *kPath = "/org/freedesktop/Notifications";
    static constexpr const char *kInterface = "org.freedesktop.Notifications";
    // How long a call waits for the service before the fallback takes over.
    static constexpr int kCallTimeoutMs = 5000;

    using Fallback = std::function<void(const QString &title, const QString &body)>;

    using ConnectionSource = std::function<QDBusConnection()>;

    explicit DBusToastNotifier(QDBusConnection connection = QDBusConnection::sessionBus(), Fallback fallback = {},
                               QObject *parent = nullptr);
    // The bus is connected on the first toast call, not at construction: opening it
    // starts Qt's D-Bus thread and a connection attempt that start-up need not wait for.
    explicit DBusToastNotifier(ConnectionSource connection, Fallback fallback = {}, QObject *parent = nullptr);

    // True when the service answered; without one, toasts go to the fallback.
    QCoro::Task<bool> initialize(QString appName, QString appUserModelId, QString activatorId) override;
    QCoro::Task<void> show(QString title, QString body, QString imagePath, QString payload) override;

    void setFallback(Fallback fallback) { _fallback = std::move(fallback); }

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    QDBusConnection &_bus();

    ConnectionSource _connect;
    std::optional<QDBusConnection> _connection;
    Fallback _fallback;
    QString _appName = QStringLiteral("Tovra");
    bool _bodyMarkup = false;
    bool _subscribed = false;
    uint _lastId = 0;
    QHash<uint, QString> _payloads;
};

} // namespace tovra
