/*
 * Shows the user's support tickets on one tab and a built-in FAQ on the other, and lets the user
 * write a new ticket. The state is a loading flag, an optional error and the last ticket list;
 * _fetchTickets changes it and _redraw draws from it. Loads go through one gate, whether a button,
 * a pull, a live update or the screen itself starts them. Creating a ticket loops over dialog and
 * request, then opens the ticket's own screen and reloads the list. After a wait, the coroutines
 * check that the screen is still mounted before they touch it.
 */
#include "features/support/presentation/support_screen.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/support/presentation/support_ticket_screen.h"
#include "features/support/presentation/support_views.h"
#include "shared/widgets/app_glyph.h"
#include "shared/widgets/fitted_text.h"
#include "shared/widgets/lazy_column.h"
#include "shared/widgets/motion.h"
#include "shared/widgets/plain_label.h"
#include "shared/widgets/progress_mark.h"
#include "shared/widgets/pull_to_refresh.h"
#include "shared/widgets/screen_app_bar.h"
#include "shared/widgets/screen_text.h"
#include "shared/widgets/themed_style.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace tovra {

namespace {

// Both pointers refer to string literals, which live as long as the program, so nothing is owned.
// The texts are UTF-8 and have to be read with fromUtf8.
struct FaqItem {
    const char *question;
    const char *answer;
};
struct FaqGroup {
    const char *title;
    QList<FaqItem> items;
};

// Both languages are built once, on the first call, and later calls return references to the same
// lists. A new question has to be added to both.
const QList<FaqGroup> &faqGroups(bool ru)
{
    static const QList<FaqGroup> russian{
        {"Подключение",
         {{"VPN не подключается", "Попробуйте другой сервер. Если ошибка повторяется, создайте обращение и укажите "
                                  "устройство, протокол и текст ошибки."},
          {"VPN подключён, но сайты не открываются",
           "Проверьте сервер, DNS и правила split tunneling. Если проблема остаётся на нескольких серверах, напишите "
           "в поддержку."}}},
        {"Подписка и оплата",
         {{"Платёж прошёл, но подписка не активировалась",
           "Обновите экран тарифов. Если статус не изменился, создайте обращение — поддержка сможет проверить платёж "
           "на backend."},
          {"Промокод не работает", "Проверьте срок действия и ограничения промокода. При повторной ошибке приложите "
                                   "код к обращению без платёжных реквизитов."}}},
        {"Аккаунт",
         {{"Не получается войти", "Проверьте email/логин и пароль. После смены пароля войдите заново. Для проблем с "
                                  "кодом восстановления создайте обращение."}}},
        {"Family Premium",
         {{"Проблема с участником или устройствами", "Владелец семьи управляет участниками и распределением "
                                                    "устройств. Если состояние не обновляется, создайте обращение."}}},
    };
    static const QList<FaqGroup> english{
        {"Connection",
         {{"VPN does not connect",
           "Try another server. If the error repeats, create a ticket and include the device, protocol, and error "
           "text."},
          {"VPN is connected but websites do not open",
           "Check the server, DNS, and split tunneling rules. If the issue repeats on several servers, contact "
           "support."}}},
        {"Subscription and payments",
         {{"Payment succeeded but subscription is inactive",
           "Refresh the plans screen. If the status does not change, create a ticket so support can verify the "
           "backend payment state."},
          {"Promo code does not work", "Check the expiration date and restrictions. If it still fails, include the "
                                       "promo code in a ticket without payment credentials."}}},
        {"Account",
         {{"Cannot sign in", "Check your email/login and password. After changing the password, sign in again. "
                             "Create a ticket for persistent recovery issues."}}},
        {"Family Premium",
         {{"Member or device issue", "The family owner manages members and device allocation. If the state does not "
                                     "update, create a support ticket."}}},
    };
    return ru ? russian : english;
}

// A card that runs its action when clicked.
class TicketCard : public QFrame {
public:
    // Puts subject and status on top, then the message, then date and category. Texts and colours
    // are taken here and not updated afterwards: a changed ticket or language needs a new card,
    // which _fillTicketList provides.
    TicketCard(const SupportTicket &ticket, bool ru, std::function<void()> onTap, QWidget *parent)
        : QFrame(parent)
        , _onTap(std::move(onTap))
    {
        const AppTheme &theme = activeAppTheme();
        setObjectName(QStringLiteral("supportTicketCard"));
        setProperty("ticketId", ticket.id);
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(QStringLiteral("QFrame#supportTicketCard { background-color: %1; border-radius: 16px; }"
                                     " QFrame#supportTicketCard QLabel { background: transparent; }")
                          .arg(theme.card.name()));
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(14, 12, 14, 12);
        layout->setSpacing(6);
        auto *top = new QHBoxLayout;
        auto *subject = clamped(ticket.subject, "supportTicketCardSubject");
        subject->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; font-weight: 700;").arg(theme.onSurface.name()));
        top->addWidget(subject, 1);
        top->addWidget(makeSupportStatusChip(ticket.status, ru, this), 0, Qt::AlignTop);
        layout->addLayout(top);
        auto *message = clamped(ticket.message, "supportTicketCardMessage");
        message->setStyleSheet(QStringLiteral("color: %1;").arg(theme.bodyMedium.name()));
        layout->addWidget(message);
        auto *bottom = new QHBoxLayout;
        auto *clock = new QLabel(this);
        clock->setPixmap(appGlyphPixmap(AppGlyph::schedule, theme.bodyMedium, 14));
        bottom->addWidget(clock);
        // The stored moment is moved to the user's zone first: 22:30 UTC becomes 01:30 of the next
        // day at UTC+3.
        auto *when = plainLabel(supportFormatDate(ticket.updatedAt.toLocalTime()), this, "supportTicketCardDate");
        when->setWordWrap(false);
        when->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(theme.bodyMedium.name()));
        bottom->addWidget(when);
        bottom->addStretch(1);
        auto *category = plainLabel(supportCategoryLabel(ticket.category, ru), this, "supportTicketCardCategory");
        category->setWordWrap(false);
        category->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(theme.bodyMedium.name()));
        bottom->addWidget(category);
        layout->addLayout(bottom);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Only a left button released inside the card counts, so dragging off the card before
        // letting go cancels the tap. A card made without an action ignores clicks.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) {
            _onTap();
        }
    }

private:
    // At most two lines of the card's width, as one paragraph, with an ellipsis.
    FittedLabel *clamped(const QString &text, const char *objectName)
    {
        auto *label = new FittedLabel(text, 2, Qt::ElideRight, this);
        label->setObjectName(QString::fromLatin1(objectName));
        return label;
    }
    std::function<void()> _onTap;
};

} // namespace

QWidget *makeSupportTicketCard(const SupportTicket &ticket, bool ru, std::function<void()> onTap, QWidget *parent)
{
    return new TicketCard(ticket, ru, std::move(onTap), parent);
}

// Builds the fixed parts once: app bar, tabs, two pages and the floating button. Most texts, the
// icons and the page contents come from _redraw, so every widget it uses must exist before the
// first load starts, as a load can redraw at once. The service refers to *_http, so the client has
// to be made before it and destroyed after it.
SupportScreen::SupportScreen(QString initialSubject, QString initialMessage, std::optional<QString> ticketId,
                             BackendHttpClientOptions http, QWidget *parent)
    : QWidget(parent)
    , _initialSubject(std::move(initialSubject))
    , _initialMessage(std::move(initialMessage))
    , _ticketId(std::move(ticketId))
    , _http(std::make_unique<BackendHttpClient>(std::move(http)))
    , _service(std::make_unique<SupportApiService>(*_http))
{
    setObjectName(QStringLiteral("supportScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *header = new QWidget(this);
    header->setProperty("tovraRole", QStringLiteral("appBar"));
    header->setAttribute(Qt::WA_StyledBackground);
    auto *headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(0);
    auto *appBar = new ScreenAppBar(QStringLiteral("support"), this);
    _title = appBar->title();
    _back = appBar->backButton();
    _refresh = new QToolButton(appBar);
    _refresh->setObjectName(QStringLiteral("supportRefresh"));
    _refresh->setAutoRaise(true);
    _refresh->setIconSize(QSize(24, 24));
    connect(_refresh, &QToolButton::clicked, this, [this] { detach(_loadTickets(false), QStringLiteral("support")); });
    // The cast is unchecked: it holds only as long as ScreenAppBar lays itself out with a
    // QBoxLayout.
    static_cast<QBoxLayout *>(appBar->layout())->addWidget(_refresh);
    headerColumn->addWidget(appBar);
    // Framed like the plans screen's duration choice.
    auto *tabsBox = new QFrame(header);
    tabsBox->setObjectName(QStringLiteral("supportTabsBox"));
    setThemedStyleSheet(tabsBox, [] {
        return QStringLiteral("QFrame#supportTabsBox { border: 1px solid %1; border-radius: 14px; background: transparent; }")
            .arg(cssColor(activeAppTheme().divider));
    });
    auto *tabsRow = new QHBoxLayout(tabsBox);
    tabsRow->setContentsMargins(4, 4, 4, 4);
    _tabs = new QTabBar(tabsBox);
    _tabs->setObjectName(QStringLiteral("supportTabs"));
    _tabs->setExpanding(true);
    _tabs->setDrawBase(false);
    _tabs->setIconSize(QSize(20, 20));
    // The tabs start without text, which _redraw sets for the current language. Their order must
    // match the pages: 0 is tickets, 1 is the FAQ.
    _tabs->addTab(QString());
    _tabs->addTab(QString());
    setThemedStyleSheet(_tabs, [] { return supportTabBarStyle(activeAppTheme()); });
    tabsRow->addWidget(_tabs);
    auto *tabsMargin = new QHBoxLayout;
    tabsMargin->setContentsMargins(16, 4, 16, 8);
    tabsMargin->addWidget(tabsBox);
    headerColumn->addLayout(tabsMargin);
    outer->addWidget(header);

    _pages = new QStackedWidget(this);
    auto *ticketsPage = new QWidget(_pages);
    _ticketsSlot = new QVBoxLayout(ticketsPage);
    _ticketsSlot->setContentsMargins(0, 0, 0, 0);
    _pages->addWidget(ticketsPage);
    _faqPage = new QWidget(_pages);
    auto *faqLayout = new QVBoxLayout(_faqPage);
    faqLayout->setContentsMargins(0, 0, 0, 0);
    _pages->addWidget(_faqPage);
    outer->addWidget(_pages, 1);
    // Connected after the tabs are added, because the first addTab already makes a tab current and
    // would run this before the pages and _newTicket are ready.
    connect(_tabs, &QTabBar::currentChanged, this, [this](int index) {
        _paintTabIcons();
        slideToPage(_pages, index, [this] { _redraw(); });
    });

    // A child of the screen but in no layout, so that it floats over the pages.
    // _placeFloatingButton sets its position and has to be called whenever the size, the label or
    // a snack bar changes.
    _newTicket = new QPushButton(this);
    _newTicket->setObjectName(QStringLiteral("supportNewTicket"));
    _newTicket->setMinimumHeight(48);
    connect(_newTicket, &QPushButton::clicked, this, [this] { detach(_createTicket(), QStringLiteral("support")); });

    AccountLiveUpdates::instance().addListener(this, [this] { _onLiveTickets(); });
    detach(_loadTickets(false), QStringLiteral("support"));

    QPointer<SupportScreen> self(this);
    // A given ticket takes precedence over a prefilled message, and a subject alone opens nothing.
    // Both actions are posted to run after the constructor, when the screen can already be under a
    // navigator; without one _openTicket returns at once. The screen may be gone by then, hence
    // the QPointer and the disposed check.
    if (_ticketId) {
        Scheduler::instance().post([self] {
            if (self && !isDisposed(self)) {
                detach(self->_openTicket(*self->_ticketId), QStringLiteral("support ticket"));
            }
        });
    } else if (!_initialMessage.isEmpty()) {
        Scheduler::instance().post([self] {
            if (self && !isDisposed(self)) {
                detach(self->_createTicket(), QStringLiteral("support"));
            }
        });
    }
    _redraw();
}

SupportScreen::~SupportScreen() = default;

// Goes through the tab bar, whose currentChanged signal moves the page and redraws. Selecting the
// tab that is already current emits nothing and so changes nothing.
void SupportScreen::selectTab(int index)
{
    _tabs->setCurrentIndex(index);
}

int SupportScreen::currentTab() const
{
    return _tabs->currentIndex();
}

void SupportScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _placeFloatingButton();
}

void SupportScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window is known only once the screen is on it.
    if (!_snackBarWatch) {
        // Set up on the first show only, since a screen can be shown many times.
        _snackBarWatch = watchSnackBars(this, this, [this] { _placeFloatingButton(); });
        _placeFloatingButton();
    }
}

// Puts the button 16 px from the right and bottom edges, 48 px high and at least 140 px wide. On a
// screen of 400 x 700 px, a hint 150 px wide gives a button 166 px wide at x = 218, y = 636.
void SupportScreen::_placeFloatingButton()
{
    _newTicket->adjustSize();
    const QSize size(std::max(_newTicket->sizeHint().width() + 16, 140), 48);
    // A snack bar takes the corner for its life; the button waits above it.
    int bottom = height() - 16;
    const QRect snackBar = currentSnackBarArea(this);
    // The bar counts only if it starts within the screen and reaches below the button's top edge.
    // With the bottom at 684 and a bar from 640 to 690, the bottom becomes 632 and the button
    // starts at 584. A bar that ends at 636 or higher up moves nothing.
    if (!snackBar.isEmpty() && snackBar.top() < height() && snackBar.bottom() > bottom - size.height()) {
        bottom = std::min(bottom, snackBar.top() - 8);
    }
    _newTicket->setGeometry(width() - size.width() - 16, bottom - size.height(), size.width(), size.height());
    _newTicket->raise();
}

// An update can come while a load is running, so requestReload() decides whether one may start
// now. The load is silent, so that the list does not give way to the progress mark.
void SupportScreen::_onLiveTickets()
{
    if (isDisposed(this)) {
        return;
    }
    if (_loads.requestReload()) {
        detach(_loadTickets(true), QStringLiteral("support"));
    }
}

// Not a coroutine itself: it hands the gate a fetch, a redraw and a way to start another silent
// load, and returns the gate's task. New code should load through here, since a direct call of
// _fetchTickets would bypass the gate.
QCoro::Task<void> SupportScreen::_loadTickets(bool silent)
{
    return runThroughGate(
        _loads, [this, silent] { return _fetchTickets(silent); }, [this] { _redraw(); },
        [this] { detach(_loadTickets(true), QStringLiteral("support")); });
}

// Fetches the list and stores the outcome, leaving the final redraw to the callback given to the
// gate. A load that is not silent shows the progress mark first; a silent one leaves the page as
// it is while it waits. The result is false only when the screen went away during the request. It
// is true after a failure too, because the error also has to be drawn.
QCoro::Task<bool> SupportScreen::_fetchTickets(bool silent)
{
    MountedGuard guard(this);
    if (!silent) {
        _loading = true;
        _error.reset();
        _redraw();
    }
    try {
        // Held in a local until the mounted check, because the members must not be touched once
        // the screen is gone.
        QList<SupportTicket> tickets = co_await _service->listTickets();
        if (!guard.mounted()) {
            co_return false;
        }
        _tickets = std::move(tickets);
        _loading = false;
    } catch (...) {
        if (!guard.mounted()) {
            co_return false;
        }
        _error = supportFriendlyError(std::current_exception(), screenIsRussian());
        _loading = false;
    }
    co_return true;
}

// Without a navigator no ticket screen is made and the call simply ends. The ticket screen is
// given *_service, which refers to this screen's HTTP client, so this screen has to stay alive
// while the other is in use.
QCoro::Task<void> SupportScreen::_openTicket(QString ticketId, std::optional<SupportTicketDetails> initialDetails)
{
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        co_return;
    }
    auto *screen = new SupportTicketScreen(*_service, std::move(ticketId), std::move(initialDetails));
    co_await navigator->push(screen);
}

// Repeats dialog and request until the backend has taken the ticket or the user gives up.
// Cancelling ends it without opening a ticket or reloading the list.
QCoro::Task<void> SupportScreen::_createTicket()
{
    MountedGuard guard(this);
    // A ticket the backend did not take brings the dialog back with what the user
    // typed (up to 10,000 characters), until it is sent or given up.
    std::optional<CreateTicketFailure> failed;
    std::optional<SupportTicketDetails> created;
    while (!created) {
        const std::optional<CreateTicketInput> input =
            co_await showCreateTicketDialog(this, screenIsRussian(), _initialSubject, _initialMessage, failed);
        if (!input || !guard.mounted()) {
            co_return;
        }
        _showWorkingSnackBar(screenText("Создаём обращение…", "Creating ticket…"));
        // The exception is kept instead of being handled in the catch block, so that success and
        // failure share the mounted check and the removal of the progress bar below.
        std::exception_ptr failure;
        try {
            created = co_await _service->createTicket(input->subject, input->message, input->category);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!guard.mounted()) {
            co_return;
        }
        hideCurrentSnackBar(this);
        if (failure) {
            // created is still empty after a failure, so the loop returns to the dialog, now with
            // the same input and the error text.
            failed = CreateTicketFailure{*input, supportFriendlyError(failure, screenIsRussian())};
            _showErrorSnackBar(failed->error);
        }
    }
    // The answer already holds the ticket and its messages, so they are handed on to the ticket
    // screen. The list is loaded again afterwards to take in the new ticket.
    co_await _openTicket(created->ticket.id, created);
    if (!guard.mounted()) {
        co_return;
    }
    co_await _loadTickets(false);
}

// The 60 seconds are an upper limit: _createTicket hides the bar as soon as the request has ended.
void SupportScreen::_showWorkingSnackBar(const QString &text)
{
    hideCurrentSnackBar(this);
    showProgressSnackBar(this, text, Milliseconds(60000));
}

void SupportScreen::_showErrorSnackBar(const QString &text)
{
    hideCurrentSnackBar(this);
    showSnackBar(this, text);
}

// Makes the page for the current state, tested in the order loading, error, empty, list, so an
// older list is not shown while _loading is set. For the list only the container is made here;
// _fillTicketList adds the cards.
QWidget *SupportScreen::_buildTicketsTab()
{
    const bool ru = screenIsRussian();
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    if (_loading) {
        layout->addWidget(new LoadingView(QStringLiteral("supportProgress"), page));
        return page;
    }
    if (_error) {
        layout->addWidget(new SupportErrorView(*_error, screenText(ru, "Повторить", "Retry"),
                                               [this] { detach(_loadTickets(false), QStringLiteral("support")); }, page));
        return page;
    }
    if (_tickets.isEmpty()) {
        auto *empty = new QWidget(page);
        empty->setObjectName(QStringLiteral("supportEmptyView"));
        empty->setMaximumWidth(420);
        auto *column = new QVBoxLayout(empty);
        column->setContentsMargins(24, 24, 24, 24);
        column->addStretch(1);
        auto *icon = new QLabel(empty);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(appGlyphPixmap(AppGlyph::supportAgent, activeAppTheme().primary, 64));
        column->addWidget(icon);
        auto *title = plainLabel(screenText(ru, "Обращений пока нет", "No support tickets yet"), empty,
                                 "supportEmptyTitle");
        title->setAlignment(Qt::AlignCenter);
        title->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 700;"));
        column->addWidget(title);
        auto *text = plainLabel(screenText(ru, "Создайте обращение, и переписка с поддержкой появится здесь.",
                                            "Create a ticket and your conversation with support will appear here."),
                                empty);
        text->setAlignment(Qt::AlignCenter);
        column->addWidget(text);
        auto *create = new QPushButton(screenText(ru, "Создать обращение", "Create ticket"), empty);
        create->setObjectName(QStringLiteral("supportEmptyCreate"));
        create->setIcon(appGlyphIcon(AppGlyph::commentAdd, activeAppTheme().filledButtonText, 20));
        connect(create, &QPushButton::clicked, this, [this] { detach(_createTicket(), QStringLiteral("support")); });
        column->addWidget(create);
        column->addStretch(1);
        layout->addWidget(empty, 0, Qt::AlignHCenter);
        return page;
    }
    // The bottom margin is room for the floating button below the last card.
    const LazyList list = makeLazyList(QStringLiteral("supportTicketList"), QMargins(14, 14, 14, 88), 10, page);
    // Both point into the page just built, so _redrawTicketsTab clears them when it drops that
    // page. The button takes 48 + 16 = 64 px at the bottom, and the 88 px margin leaves 24 px
    // above it.
    _ticketList = list.scroll;
    _ticketCards = list.rows;
    enablePullToRefresh(_ticketList, [this] { detach(_loadTickets(false), QStringLiteral("support")); });
    layout->addWidget(_ticketList);
    return page;
}

void SupportScreen::_redrawTicketsTab()
{
    // The list stays while the tab shows one and only its cards are made anew, so
    // that a quiet reload (a reply of the staff, a read, a plan change) keeps the
    // place the user scrolled to. Every other state is built anew.
    const bool listed = !_loading && !_error && !_tickets.isEmpty();
    if (!listed || !_ticketList) {
        if (_ticketsContent) {
            // Hidden at once, because deleteLater() removes it only later and both pages would
            // share the slot until then. It is not deleted directly, as the redraw may come from a
            // button inside it, such as Retry, whose click is still being handled.
            _ticketsContent->hide();
            _ticketsContent->deleteLater();
        }
        _ticketList = nullptr;
        _ticketCards = nullptr;
        _ticketsContent = _buildTicketsTab();
        _ticketsSlot->addWidget(_ticketsContent);
    }
    if (listed) {
        _fillTicketList();
    }
}

void SupportScreen::_fillTicketList()
{
    const bool ru = screenIsRussian();
    // The row builder keeps its own list, because it can be called later, when _tickets may
    // already hold other tickets; count and indexes still fit then. The copy is cheap, as QList
    // shares its data.
    const QList<SupportTicket> tickets = _tickets;
    _ticketCards->setRows(
        int(tickets.size()),
        [this, ru, tickets](int index, QWidget *parent) -> QWidget * {
            const QString id = tickets[index].id;
            return new TicketCard(tickets[index], ru, [this, id] {
                // The lambda captures nothing and takes the screen and the id as arguments.
                // Arguments are kept in the coroutine's frame, while captures would die with the
                // temporary lambda as soon as the coroutine is suspended.
                detach([](SupportScreen *self, QString ticketId) -> QCoro::Task<void> {
                    MountedGuard guard(self);
                    co_await self->_openTicket(ticketId);
                    if (guard.mounted()) {
                        co_await self->_loadTickets(false);
                    }
                }(this, id), QStringLiteral("support"));
            }, parent);
        },
        [](int) { return 0; });
}

// Builds the intro, one folding card per group and the contact button. The result has no parent
// yet; _redraw gives it one by adding it to the layout of _faqPage. The name "supportFaq" must
// stay, because _redraw finds the old view by it.
QWidget *SupportScreen::_buildFaqView()
{
    const bool ru = screenIsRussian();
    const AppTheme &theme = activeAppTheme();
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("supportFaq"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *list = new QVBoxLayout(content);
    list->setContentsMargins(14, 14, 14, 14);
    list->setSpacing(10);
    // %1 is the object name, which ties both rules to one kind of card. It stands twice in the
    // text, and a single arg() call fills both places.
    const QString cardStyle = QStringLiteral("QFrame#%1 { background-color: %2; border-radius: 16px; }"
                                             " QFrame#%1 QLabel { background: transparent; color: %3; }");
    auto *intro = new QFrame(content);
    intro->setObjectName(QStringLiteral("supportFaqIntro"));
    intro->setStyleSheet(cardStyle.arg(intro->objectName(), theme.card.name(), theme.onSurface.name()));
    auto *introLayout = new QVBoxLayout(intro);
    introLayout->setContentsMargins(14, 12, 14, 12);
    introLayout->addWidget(plainLabel(
        screenText(ru,
                    "Сначала можно проверить частые вопросы. Если ответа нет — создайте обращение, и вся переписка "
                    "сохранится в аккаунте.",
                    "Check the common questions first. If you still need help, create a ticket and the conversation "
                    "will be saved to your account."),
        intro, "supportFaqIntroText"));
    list->addWidget(intro);

    for (const FaqGroup &group : faqGroups(ru)) {
        auto *card = new QFrame(content);
        card->setObjectName(QStringLiteral("supportFaqGroup"));
        card->setStyleSheet(cardStyle.arg(card->objectName(), theme.card.name(), theme.onSurface.name()));
        auto *cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(14, 8, 14, 8);
        auto *header = new QToolButton(card);
        header->setObjectName(QStringLiteral("supportFaqGroupTitle"));
        header->setText(QString::fromUtf8(group.title));
        // The checked state is the open state: a group starts unchecked, with the arrow to the
        // right and its body hidden.
        header->setCheckable(true);
        header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        header->setArrowType(Qt::RightArrow);
        header->setAutoRaise(true);
        header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        header->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-weight: 600; text-align: left; border: none; }")
                                  .arg(theme.onSurface.name()));
        cardLayout->addWidget(header);
        auto *body = new QWidget(card);
        auto *bodyLayout = new QVBoxLayout(body);
        bodyLayout->setContentsMargins(4, 0, 4, 8);
        for (const FaqItem &item : group.items) {
            auto *question = plainLabel(QString::fromUtf8(item.question), body, "supportFaqQuestion");
            question->setStyleSheet(QStringLiteral("font-weight: 600;"));
            bodyLayout->addWidget(question);
            auto *answer = plainLabel(QString::fromUtf8(item.answer), body, "supportFaqAnswer");
            answer->setStyleSheet(QStringLiteral("color: %1;").arg(theme.bodyMedium.name()));
            bodyLayout->addWidget(answer);
        }
        body->hide();
        connect(header, &QToolButton::toggled, body, [header, body](bool open) {
            body->setVisible(open);
            header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        });
        cardLayout->addWidget(body);
        list->addWidget(card);
    }

    auto *contact = new QPushButton(screenText(ru, "Не нашли ответ? Написать в поддержку", "Contact support"), content);
    contact->setObjectName(QStringLiteral("supportFaqContact"));
    contact->setIcon(appGlyphIcon(AppGlyph::supportAgent, activeAppTheme().filledButtonText, 20));
    contact->setMinimumHeight(44);
    connect(contact, &QPushButton::clicked, this, [this] {
        // Goes to the tickets first, so that the user is on that tab when the dialog closes.
        selectTab(0);
        detach(_createTicket(), QStringLiteral("support"));
    });
    list->addWidget(contact);
    list->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

void SupportScreen::_paintTabIcons()
{
    const AppTheme &theme = activeAppTheme();
    // One glyph per tab, in tab order. The loop runs to the tab count, so a third tab needs a
    // third glyph here.
    const AppGlyph glyphs[] = {AppGlyph::forum, AppGlyph::helpOutline};
    for (int i = 0; i < _tabs->count(); ++i) {
        _tabs->setTabIcon(i, appGlyphIcon(glyphs[i], i == _tabs->currentIndex() ? theme.filledButtonText : theme.bodyLarge, 20));
    }
}

// Brings the screen in line with the current state and language. Texts and icons are set each
// time, while the tickets tab and the FAQ are rebuilt only as far as needed, which makes repeated
// calls harmless to the scroll position of a shown list.
void SupportScreen::_redraw()
{
    const bool ru = screenIsRussian();
    _title->setFullText(AppStrings::current().supportTitle());
    _refresh->setToolTip(screenText("Обновить", "Refresh"));
    _refresh->setAccessibleName(_refresh->toolTip());
    _back->setAccessibleName(screenText("Назад", "Back"));
    _tabs->setTabText(0, screenText(ru, "Обращения", "Tickets"));
    _tabs->setTabText(1, screenText(ru, "Частые вопросы", "FAQ"));
    _paintTabIcons();
    _refresh->setIcon(appGlyphIcon(AppGlyph::refresh, activeAppTheme().appBarForeground, 24));
    _newTicket->setIcon(appGlyphIcon(AppGlyph::commentAdd, activeAppTheme().filledButtonText, 20));

    _redrawTicketsTab();

    // The questions are rebuilt only when the language changed.
    const QString faqLanguage = QString::number(int(currentAppLanguage()));
    // The property is unset at first and reads as the empty text, which differs from any number,
    // so the first redraw builds the questions.
    if (_faqPage->property("language").toString() != faqLanguage) {
        _faqPage->setProperty("language", faqLanguage);
        if (auto *old = _faqPage->findChild<QWidget *>(QStringLiteral("supportFaq"), Qt::FindDirectChildrenOnly)) {
            old->hide();
            old->deleteLater();
        }
        _faqPage->layout()->addWidget(_buildFaqView());
    }

    _newTicket->setText(screenText(ru, "Новое обращение", "New ticket"));
    _newTicket->setVisible(_tabs->currentIndex() == 0);
    // Comes after the new label, since the label decides how wide the button has to be.
    _placeFloatingButton();
}

} // namespace tovra
