/*
 * Shows the inbox's list as rows and opens the screen that belongs to a tapped one. Every reload
 * goes through _load, where _loads keeps runs from overlapping; the outcome lands in _items,
 * _error and _loading, and _redraw builds the view from those. As long as the screen exists it
 * counts as open in the inbox, so the refreshes it awaits also mark the listed items as seen.
 * Coroutines check a mounted guard after each wait, since the screen can be closed meanwhile.
 */
#include "features/notifications/presentation/notifications_screen.h"

#include "shared/widgets/fitted_text.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/settings/data/local_settings_state.h"
#include "features/support/presentation/support_screen.h"
#include "shared/widgets/app_glyph.h"
#include "shared/widgets/lazy_column.h"
#include "shared/widgets/plain_label.h"
#include "shared/widgets/progress_mark.h"
#include "shared/widgets/pull_to_refresh.h"
#include "shared/widgets/screen_app_bar.h"
#include "shared/widgets/screen_text.h"
#include "shared/widgets/themed_style.h"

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

// A row is a fixed picture of its item and has no way to update; the screen builds new rows
// instead. The object names and the "unread" property set here are what the selectors in
// rowStyle() match, so both must change together.
class NotificationRow : public QFrame {
public:
    NotificationRow(const ImportantNotification &item, std::function<void()> onTap, QWidget *parent)
        : QFrame(parent)
        , _onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("notificationRow"));
        setProperty("notificationId", item.id);
        setProperty("unread", !item.readAt.has_value());
        setCursor(Qt::PointingHandCursor);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
        // The group glyph stands for family kinds and also for a kind that is not known here.
        AppGlyph icon = AppGlyph::group;
        if (item.kind == QLatin1String("SUBSCRIPTION_EXPIRING")) {
            icon = AppGlyph::schedule;
        } else if (item.kind == QLatin1String("SUPPORT_REPLY")) {
            icon = AppGlyph::supportAgent;
        }
        auto *leading = new QLabel(this);
        leading->setObjectName(QStringLiteral("notificationIcon"));
        // Repeats the choice of glyph above as text; a new kind has to be added in both places.
        leading->setProperty("iconKind", item.kind == QLatin1String("SUBSCRIPTION_EXPIRING") ? "clock"
                                         : item.kind == QLatin1String("SUPPORT_REPLY")       ? "supportAgent"
                                                                                             : "group");
        leading->setPixmap(appGlyphPixmap(icon, activeAppTheme().primary, 24));
        row->addWidget(leading, 0, Qt::AlignTop);

        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *title = new FittedLabel(item.title(), 0, Qt::ElideRight, this);
        title->setObjectName(QStringLiteral("notificationTitle"));
        // The style sheet makes the title bold where this is true.
        title->setProperty("unread", !item.readAt.has_value());
        texts->addWidget(title);
        // Only the parts that exist are joined, so a missing message or sender leaves no stray
        // separator. The time is always the last part.
        QStringList parts;
        if (const auto message = item.message()) {
            parts << *message;
        }
        if (!item.senderEmail.isEmpty()) {
            parts << item.senderEmail;
        }
        parts << NotificationsScreen::formatCreatedAt(item.createdAt);
        // The sender's address has no place to break: it wraps between characters.
        auto *subtitle = new FittedLabel(parts.join(QStringLiteral(" · ")), 0, Qt::ElideRight, this);
        subtitle->setObjectName(QStringLiteral("notificationSubtitle"));
        texts->addWidget(subtitle);
        row->addLayout(texts, 1);

        if (!item.readAt) {
            auto *dot = new QLabel(this);
            dot->setObjectName(QStringLiteral("notificationUnreadDot"));
            dot->setFixedSize(8, 8);
            row->addWidget(dot, 0, Qt::AlignVCenter);
        }
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Acts on release inside the row, so a user can press, drag away and let go without
        // opening anything.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) {
            _onTap();
        }
    }

private:
    std::function<void()> _onTap;
};

// One style sheet for every row of the list, rather than one per row and label.
QString rowStyle()
{
    // Colours are read from the active theme at each call, so the string is right only for the
    // theme of that moment.
    const AppTheme &theme = activeAppTheme();
    return QStringLiteral("QFrame#notificationRow { background-color: %1; border-radius: 14px; }\n"
                          "QFrame#notificationRow QLabel { background: transparent; }\n"
                          "QLabel#notificationTitle { color: %2; font-size: 15px; font-weight: 400; }\n"
                          "QLabel#notificationTitle[unread=\"true\"] { font-weight: 700; }\n"
                          "QLabel#notificationSubtitle { color: %3; font-size: 13px; }\n"
                          "QLabel#notificationUnreadDot { background-color: %4; border-radius: 4px; }")
        .arg(theme.card.name(), theme.onSurface.name(), theme.bodyMedium.name(), theme.primary.name());
}

} // namespace

// Gives date and time to the second in the local zone: a time part of "T09:05:07.250" becomes "
// 09:05:07". The cut at 19 characters is the length of that form. An invalid time gives an empty
// string.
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
    // A default here lets _open call the support route without a test. The other two routes may
    // stay empty, and _open checks them.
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

    // Before the first load, so that its refresh already treats the listed items as seen.
    _inbox->enter();
    AccountLiveUpdates::instance().addListener(this, [this] { _onLiveChanged(); });
    LocalSettingsState::instance().addListener(this, [this] { _redraw(); });
    // Drawn once before the load, so the app bar has its texts and icon while the refresh is still
    // running.
    _redraw();
    detach(_load(), QStringLiteral("notifications"));
}

// Pairs with enter() in the constructor. Without it the inbox would go on marking new items as
// read with no screen open.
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
    // When this gives false nothing starts here; a run of _load starts the next one itself if
    // end() asks for it.
    if (_loads.requestReload()) {
        detach(_load(), QStringLiteral("notifications"));
    }
}

// Returns at once when begin() refuses, so a press on refresh during a load starts no second one.
// After a successful begin(), both success and failure must reach end(); only a screen that is
// gone skips it.
QCoro::Task<void> NotificationsScreen::_load()
{
    if (!_inbox || !_loads.begin()) {
        co_return;
    }
    MountedGuard guard(this);
    try {
        // Kept in a local until the guard is checked, because after the wait the members may no
        // longer exist.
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
        // _items is left as it was, so a failed reload shows the error row above the earlier list.
        _error = screenText(screenIsRussian(), "Не удалось загрузить уведомления.", "Could not load notifications.");
    }
    // The view is drawn with this run's result before a further run is started.
    const bool again = _loads.end();
    _redraw();
    if (again) {
        detach(_load(), QStringLiteral("notifications"));
    }
}

// Takes the item by value, since the row it came from can be rebuilt while the opened screen is
// showing. Kinds that are neither subscription nor family go to support with their target id. A
// route that is not set, or gives no screen, opens nothing.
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
        // The opened screen keeps this callback, so it holds a guarded pointer and does nothing
        // once the navigator is gone.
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
    // The list is loaded again after the opened screen has ended, as what was done there may have
    // changed it.
    if (guard.mounted()) {
        co_await _load();
    }
}

// Can run at any time after construction: on a settings change as well as at the end of a load.
// The texts and the icon are set anew each time because the language or the theme may be what
// changed.
void NotificationsScreen::_redraw()
{
    const bool ru = screenIsRussian();
    _titleLabel->setFullText(screenText(ru, "Уведомления", "Notifications"));
    _back->setAccessibleName(screenText(ru, "Назад", "Back"));
    _refresh->setToolTip(screenText(ru, "Обновить", "Refresh"));
    _refresh->setIcon(appGlyphIcon(AppGlyph::refresh, activeAppTheme().appBarForeground, 24));
    _refresh->setAccessibleName(_refresh->toolTip());
    if (_loading) {
        // Created only once, so a settings change during the first load does not add a second
        // progress view.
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
            // Hidden first because deleteLater() waits for the event loop; until then the old view
            // would share the space with the list.
            _body->hide();
            _body->deleteLater();
        }
        const LazyList list = makeLazyList(QStringLiteral("notificationsList"), QMargins(14, 14, 14, 14), 8, this);
        _list = list.scroll;
        _rows = list.rows;
        // Passes the function and not its result, so the sheet can be built again from a later
        // theme.
        setThemedStyleSheet(_rows, [] { return rowStyle(); });
        enablePullToRefresh(_list, [this] { detach(_load(), QStringLiteral("notifications")); });
        _body = _list;
        _bodySlot->addWidget(_body);
    }
    // The rows: the error or the empty text first, then one per item, made as they scroll into view.
    const bool lead = _error || _items.isEmpty();
    // With an error and three items there are four rows: index 0 is the error, and indexes 1 to 3
    // are _items[0] to _items[2]. Without a lead row the index is the item's own, and an empty
    // list has the lead row alone.
    _rows->setRows(
        int(_items.size()) + (lead ? 1 : 0),
        [this, lead, ru](int index, QWidget *parent) -> QWidget * {
            if (lead && index == 0) {
                return _leadRow(ru, parent);
            }
            // Rows are built later, from _items as it is then, so each change of _items has to be
            // followed by _redraw before control returns to the event loop. The tap handler keeps
            // a copy of the item and does not depend on the index.
            const ImportantNotification item = _items[index - (lead ? 1 : 0)];
            return new NotificationRow(item, [this, item] {
                if (!isDisposed(this)) {
                    detach(_open(item), QStringLiteral("notifications"));
                }
            }, parent);
        },
        [lead](int index) { return lead && index == 0 ? 0 : 1; });
}

// The error comes before the empty text, so a failed load is not reported as having no
// notifications.
QWidget *NotificationsScreen::_leadRow(bool ru, QWidget *parent)
{
    if (_error) {
        auto *row = new QWidget(parent);
        row->setObjectName(QStringLiteral("notificationsErrorRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto *text = plainLabel(*_error, row, "notificationsError");
        // The colour is fixed when the row is built; the next _redraw builds the row again with
        // the theme active then.
        text->setStyleSheet(QStringLiteral("color: %1;").arg(activeAppTheme().error.name()));
        line->addWidget(text, 1);
        auto *retry = new QPushButton(screenText(ru, "Повторить", "Retry"), row);
        retry->setObjectName(QStringLiteral("notificationsRetry"));
        retry->setProperty("tovraRole", QStringLiteral("text"));
        // Retry takes the same way as the refresh button, so it too is ignored while a load runs.
        connect(retry, &QPushButton::clicked, this, [this] { detach(_load(), QStringLiteral("notifications")); });
        line->addWidget(retry);
        return row;
    }
    auto *empty = plainLabel(screenText(ru, "Важных уведомлений пока нет.", "No important notifications yet."), parent,
                             "notificationsEmpty");
    empty->setAlignment(Qt::AlignCenter);
    return empty;
}
} // namespace tovra
