#pragma once

#include "engine/async/reload_gate.h"
#include "features/notifications/data/notification_inbox.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tovra {

class FittedLabel;
class LazyColumn;

// The screens an item leads to. The plans and family screens belong to the
// shell's wiring; without one, such an item opens nothing.
struct NotificationRoutes {
    std::function<QWidget *()> subscription;
    // `onOpenPlans` pops the family screen off again (its plan button returns to the list).
    std::function<QWidget *(std::function<void()> onOpenPlans)> devicesAndFamily;
    // Default: the support screen with the ticket.
    std::function<QWidget *(QString ticketId)> support;
};

// The signed-in user's important notifications from the shell's inbox. While it
// is open the inbox counts every listed item as seen.
class NotificationsScreen : public QWidget {
    Q_OBJECT
public:
    explicit NotificationsScreen(NotificationInbox &inbox, NotificationRoutes routes = {}, QWidget *parent = nullptr);
    ~NotificationsScreen() override;

    bool isLoading() const { return _loading; }
    bool loadRunning() const { return _loads.isRunning(); }
    const QList<ImportantNotification> &items() const { return _items; }
    const std::optional<QString> &errorText() const { return _error; }

    // "2025-03-01 14:05:09" of the local time.
    static QString formatCreatedAt(const QDateTime &time);

private:
    QCoro::Task<void> _load();
    void _onLiveChanged();
    QCoro::Task<void> _open(ImportantNotification item);

    void _redraw();
    QWidget *_leadRow(bool ru, QWidget *parent);

    QPointer<NotificationInbox> _inbox;
    NotificationRoutes _routes;
    QList<ImportantNotification> _items;
    bool _loading = true;
    ReloadGate _loads;
    std::optional<QString> _error;

    FittedLabel *_titleLabel;
    QToolButton *_back;
    QToolButton *_refresh;
    QVBoxLayout *_bodySlot;
    QWidget *_body = nullptr;
    QScrollArea *_list = nullptr;
    LazyColumn *_rows = nullptr;
};

} // namespace tovra
