#include "features/notifications/presentation/notifications_screen.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/settings/data/local_settings_state.h"
#include "features/support/presentation/support_screen.h"
#include "shared/widgets/app_glyph.h"
#include "shared/widgets/plain_label.h"
#include "shared/widgets/progress_mark.h"
#include "shared/widgets/pull_to_refresh.h"
#include "shared/widgets/screen_app_bar.h"
#include "shared/widgets/screen_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace tovra {

namespace {

class NotificationRow : public QFrame {
public:
    NotificationRow(const ImportantNotification &item, std::function<void()> onTap, QWidget *parent)
        : QFrame(parent)
        , _onTap(std::move(onTap))
    {
        const AppTheme &theme = activeAppTheme();
        setObjectName(QStringLiteral("notificationRow"));
        setProperty("notificationId", item.id);
        setProperty("unread", !item.readAt.has_value());
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(QStringLiteral("QFrame#notificationRow { background-color: %1; border-radius: 14px; }"
                                     " QFrame#notificationRow QLabel { background: transparent; }")
                          .arg(theme.card.name()));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
        AppGlyph icon = AppGlyph::group;
        if (item.kind == QLatin1String("SUBSCRIPTION_EXPIRING")) {
            icon = AppGlyph::schedule;
        } else if (item.kind == QLatin1String("SUPPORT_REPLY")) {
            icon = AppGlyph::supportAgent;
        }
        auto *leading = new QLabel(this);
        leading->setObjectName(QStringLiteral("notificationIcon"));
        leading->setProperty("iconKind", item.kind == QLatin1String("SUBSCRIPTION_EXPIRING") ? "clock"
                                         : item.kind == QLatin1String("SUPPORT_REPLY")       ? "supportAgent"
                                                                                             : "group");
        leading->setPixmap(appGlyphPixmap(icon, theme.primary, 24));
        row->addWidget(leading, 0, Qt::AlignTop);

        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *title = plainLabel(item.title(), this, "notificationTitle");
        title->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; font-weight: %2;")
                                 .arg(theme.onSurface.name())
                                 .arg(item.readAt ? 400 : 700));
        texts->addWidget(title);
        QStringList parts;
        if (const auto message = item.message()) {
            parts << *message;
        }
        if (!item.senderEmail.isEmpty()) {
            parts << item.senderEmail;
        }
        parts << NotificationsScreen::formatCreatedAt(item.createdAt);
        auto *subtitle = plainLabel(parts.join(QStringLiteral(" · ")), this, "notificationSubtitle");
        subtitle->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(theme.bodyMedium.name()));
        texts->addWidget(subtitle);
        row->addLayout(texts, 1);

        if (!item.readAt) {
            auto *dot = new QLabel(this);
            dot->setObjectName(QStringLiteral("notificationUnreadDot"));
            dot->setFixedSize(8, 8);
            dot->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 4px;").arg(theme.primary.name()));
            row->addWidget(dot, 0, Qt::AlignVCenter);
        }
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) {
            _onTap();
        }
    }

private:
    std::function<void()> _onTap;
};

} // namespace

QString NotificationsScreen::formatCreatedAt(const QDateTime &time)
{
    QString text = time.toLocalTime().toString(Qt::ISODateWithMs);
    text.replace(QLatin1Char('T'), QLatin1Char(' '));
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    if (dot >= 0) {
        text.truncate(dot);
    }
    // A zone suffix (a local time with an offset) is not part of the shown text.
    return text.left(19);
}

NotificationsScreen::NotificationsScreen(NotificationInbox &inbox, NotificationRoutes routes, QWidget *parent)
    : QWidget(parent)
    , _inbox(&inbox)
    , _routes(std::move(routes))
{
    setObjectName(QStringLiteral("notificationsScreen"));
    if (!_routes.support) {
        _routes.support = [](QString ticketId) { return new SupportScreen(QString(), QString(), ticketId); };
    }
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *appBar = new ScreenAppBar(QStringLiteral("notifications"), this);
    _titleLabel = appBar->title();
    _back = appBar->backButton();
    _refresh = new QToolButton(appBar);
    _refresh->setObjectName(QStringLiteral("notificationsRefresh"));
    _refresh->setIconSize(QSize(24, 24));
    _refresh->setAutoRaise(true);
    connect(_refresh, &QToolButton::clicked, this, [this] { detach(_load(), QStringLiteral("notifications")); });
    static_cast<QBoxLayout *>(appBar->layout())->addWidget(_refresh);
    outer->addWidget(appBar);
    _bodySlot = new QVBoxLayout;
    outer->addLayout(_bodySlot, 1);

    _inbox->enter();
    AccountLiveUpdates::instance().addListener(this, [this] { _onLiveChanged(); });
    LocalSettingsState::instance().addListener(this, [this] { _redraw(); });
    _redraw();
    detach(_load(), QStringLiteral("notifications"));
}

NotificationsScreen::~NotificationsScreen()
{
    if (_inbox) {
        _inbox->leave();
    }
}

void NotificationsScreen::_onLiveChanged()
{
    if (isDisposed(this)) {
        return;
    }
    if (_loads.requestReload()) {
        detach(_load(), QStringLiteral("notifications"));
    }
}

QCoro::Task<void> NotificationsScreen::_load()
{
    if (!_inbox || !_loads.begin()) {
        co_return;
    }
    MountedGuard guard(this);
    try {
        QList<ImportantNotification> result = co_await _inbox->refresh();
        if (!guard.mounted()) {
            co_return;
        }
        _items = std::move(result);
        _error.reset();
        _loading = false;
    } catch (...) {
        if (!guard.mounted()) {
            co_return;
        }
        _loading = false;
        _error = screenText(screenIsRussian(), "Не удалось загрузить уведомления.", "Could not load notifications.");
    }
    const bool again = _loads.end();
    _redraw();
    if (again) {
        detach(_load(), QStringLiteral("notifications"));
    }
}

QCoro::Task<void> NotificationsScreen::_open(ImportantNotification item)
{
    MountedGuard guard(this);
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        co_return;
    }
    QWidget *screen = nullptr;
    if (item.isSubscription()) {
        screen = _routes.subscription ? _routes.subscription() : nullptr;
    } else if (item.isFamily()) {
        QPointer<Navigator> nav(navigator);
        screen = _routes.devicesAndFamily ? _routes.devicesAndFamily([nav] {
            if (nav) {
                nav->pop();
            }
        })
                                          : nullptr;
    } else {
        screen = _routes.support(item.targetId);
    }
    if (!screen) {
        co_return;
    }
    co_await navigator->push(screen);
    if (guard.mounted()) {
        co_await _load();
    }
}

void NotificationsScreen::_redraw()
{
    const bool ru = screenIsRussian();
    _titleLabel->setText(screenText(ru, "Уведомления", "Notifications"));
    _back->setAccessibleName(screenText(ru, "Назад", "Back"));
    _refresh->setToolTip(screenText(ru, "Обновить", "Refresh"));
    _refresh->setIcon(appGlyphIcon(AppGlyph::refresh, activeAppTheme().appBarForeground, 24));
    _refresh->setAccessibleName(_refresh->toolTip());
    if (_loading) {
        if (!_body) {
            _body = new LoadingView(QStringLiteral("notificationsProgress"), this);
            _bodySlot->addWidget(_body);
        }
        return;
    }
    // The list stays and only its rows are built anew, so that a reload (live
    // notices, a refresh, the return from a row) keeps the place the user scrolled to.
    if (!_list) {
        if (_body) {
            _body->hide();
            _body->deleteLater();
        }
        _list = new QScrollArea(this);
        _list->setObjectName(QStringLiteral("notificationsList"));
        _list->setWidgetResizable(true);
        _list->setFrameShape(QFrame::NoFrame);
        _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto *rowsHolder = new QWidget(_list);
        _rows = new QVBoxLayout(rowsHolder);
        _rows->setContentsMargins(14, 14, 14, 14);
        _rows->setSpacing(8);
        _list->setWidget(rowsHolder);
        enablePullToRefresh(_list, [this] { detach(_load(), QStringLiteral("notifications")); });
        _body = _list;
        _bodySlot->addWidget(_body);
    }
    while (QLayoutItem *old = _rows->takeAt(0)) {
        if (QWidget *row = old->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete old;
    }
    QWidget *content = _list->widget();
    QVBoxLayout *list = _rows;
    if (_error) {
        auto *row = new QWidget(content);
        row->setObjectName(QStringLiteral("notificationsErrorRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto *text = plainLabel(*_error, row, "notificationsError");
        text->setStyleSheet(QStringLiteral("color: %1;").arg(activeAppTheme().error.name()));
        line->addWidget(text, 1);
        auto *retry = new QPushButton(screenText(ru, "Повторить", "Retry"), row);
        retry->setObjectName(QStringLiteral("notificationsRetry"));
        retry->setProperty("tovraRole", QStringLiteral("text"));
        connect(retry, &QPushButton::clicked, this, [this] { detach(_load(), QStringLiteral("notifications")); });
        line->addWidget(retry);
        list->addWidget(row);
    } else if (_items.isEmpty()) {
        auto *empty = plainLabel(screenText(ru, "Важных уведомлений пока нет.", "No important notifications yet."), content,
                                 "notificationsEmpty");
        empty->setAlignment(Qt::AlignCenter);
        list->addWidget(empty);
    }
    for (const ImportantNotification &item : _items) {
        list->addWidget(new NotificationRow(item, [this, item] {
            if (!isDisposed(this)) {
                detach(_open(item), QStringLiteral("notifications"));
            }
        }, content));
    }
    list->addStretch(1);
}

} // namespace tovra
