/*
 * Shows one support ticket as a header card and message bubbles, with a reply field below and an
 * error banner above. The ticket lives in _details, which a load or a sent reply replaces as a
 * whole; the new state is then marked stale, drawn by _redraw and scrolled to its end. Loads start
 * from the constructor, the refresh button, Retry, pull-to-refresh, live notices and a timer, and
 * run through the _refreshes gate, while _sending holds back the timer and the notices during a
 * reply. Code that resumes after a network wait must check that the screen still exists before it
 * touches a member.
 */
#include "features/support/presentation/support_ticket_screen.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/support/presentation/support_views.h"
#include "shared/widgets/app_glyph.h"
#include "shared/widgets/fitted_text.h"
#include "shared/widgets/motion_preferences.h"
#include "shared/widgets/plain_label.h"
#include "shared/widgets/progress_mark.h"
#include "shared/widgets/pull_to_refresh.h"
#include "shared/widgets/screen_app_bar.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace tovra {

namespace {

// Reads the theme and language once, while it is built. It stays current because
// _buildConversation makes a new card each time it builds the ticket view.
QWidget *ticketHeader(const SupportTicket &ticket, bool ru, QWidget *parent)
{
    const AppTheme &theme = activeAppTheme();
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("supportTicketHeader"));
    // The object name in the selector keeps the background and rounding off the child labels,
    // since QLabel is itself a QFrame.
    card->setStyleSheet(QStringLiteral("QFrame#supportTicketHeader { background-color: %1; border-radius: 16px; }")
                            .arg(theme.card.name()));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    auto *row = new QHBoxLayout;
    row->addWidget(makeSupportStatusChip(ticket.status, ru, card));
    row->addStretch(1);
    auto *category = new FittedLabel(supportCategoryLabel(ticket.category, ru), 1, Qt::ElideRight, card);
    category->setObjectName(QStringLiteral("supportTicketCategory"));
    category->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(theme.bodyMedium.name()));
    row->addWidget(category);
    layout->addLayout(row);
    const QString when = supportFormatDate(ticket.updatedAt.toLocalTime());
    auto *updated = plainLabel(ru ? QStringLiteral("Обновлено ") + when
                                  : translateCurrentAppStringTemplate(QStringLiteral("Updated {0}"), {when}),
                               card, "supportTicketUpdated");
    updated->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(theme.bodyMedium.name()));
    layout->addWidget(updated);
    return card;
}

// Wraps the bubble in a full-width holder so that the row can push it to one side. The holder's
// bottom margin of 10 is the gap between messages, as the list in _buildConversation has a spacing
// of 0.
QWidget *messageBubble(const SupportMessage &message, bool ru, QWidget *parent)
{
    const AppTheme &theme = activeAppTheme();
    const SupportPalette palette = SupportPalette::current();
    QColor background;
    QColor text;
    QString label;
    // A new role needs its own case here: the colours start out invalid, an invalid QColor gives
    // the name #000000, and the label would stay empty.
    switch (message.senderRole) {
    case SupportSenderRole::user:
        background = palette.primaryContainer;
        text = theme.onSurface;
        label = screenText(ru, "Вы", "You");
        break;
    case SupportSenderRole::system:
        background = palette.secondaryContainer;
        text = theme.onSurface;
        label = screenText(ru, "Система", "System");
        break;
    case SupportSenderRole::staff:
        background = palette.highestContainer;
        text = theme.bodyMedium;
        label = screenText(ru, "Поддержка Tovra", "Tovra Support");
        break;
    }
    auto *holder = new QWidget(parent);
    auto *row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 10);
    auto *bubble = new QFrame(holder);
    bubble->setObjectName(QStringLiteral("supportMessageBubble"));
    bubble->setProperty("senderRole", backendValue(message.senderRole));
    bubble->setMaximumWidth(520);
    bubble->setStyleSheet(QStringLiteral("QFrame#supportMessageBubble { background-color: %1; border-radius: 16px; }"
                                         " QFrame#supportMessageBubble QLabel { color: %2; background: transparent; }")
                              .arg(background.name(), text.name()));
    auto *layout = new QVBoxLayout(bubble);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(4);
    auto *who = plainLabel(label, bubble, "supportMessageSender");
    who->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 700;"));
    layout->addWidget(who);
    // Wrapped between characters where it has no place to break (a hash, a token):
    // the bubble never grows past the conversation.
    auto *body = new FittedLabel(message.message, 0, Qt::ElideRight, bubble);
    body->setObjectName(QStringLiteral("supportMessageText"));
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(body);
    auto *when = plainLabel(supportFormatDate(message.createdAt.toLocalTime()), bubble, "supportMessageTime");
    when->setStyleSheet(QStringLiteral("font-size: 11px;"));
    layout->addWidget(when);
    // The bubble and the blank stretch share the row 4 to 1, within the bubble's 520 limit. A row
    // 500 wide offers the bubble 400; one 1000 wide would offer 800, so the limit applies. The
    // user's own messages have the blank first, the others have it last.
    if (message.senderRole == SupportSenderRole::user) {
        row->addStretch(1);
        row->addWidget(bubble, 4);
    } else {
        row->addWidget(bubble, 4);
        row->addStretch(1);
    }
    return holder;
}

} // namespace

// With initialDetails the ticket is drawn at once and no load is started here; without them the
// first load starts from the constructor. Widgets come first, because _redraw and
// _adjustComposerHeight use them without null checks.
SupportTicketScreen::SupportTicketScreen(SupportApiService &service, QString ticketId,
                                         std::optional<SupportTicketDetails> initialDetails, QWidget *parent)
    : QWidget(parent)
    , _service(service)
    , _ticketId(std::move(ticketId))
    , _details(std::move(initialDetails))
{
    setObjectName(QStringLiteral("supportTicketScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *appBar = new ScreenAppBar(QStringLiteral("supportTicket"), this);
    _back = appBar->backButton();
    _title = appBar->title();
    _refreshButton = new QToolButton(appBar);
    _refreshButton->setObjectName(QStringLiteral("supportTicketRefresh"));
    _refreshButton->setIconSize(QSize(24, 24));
    _refreshButton->setAutoRaise(true);
    connect(_refreshButton, &QToolButton::clicked, this, [this] { detach(_refresh(false), QStringLiteral("ticket")); });
    // The cast is unchecked, so it relies on ScreenAppBar keeping a box layout.
    static_cast<QBoxLayout *>(appBar->layout())->addWidget(_refreshButton);
    outer->addWidget(appBar);

    const AppTheme &theme = activeAppTheme();
    const SupportPalette palette = SupportPalette::current();
    _banner = new QFrame(this);
    _banner->setObjectName(QStringLiteral("supportTicketBanner"));
    _banner->setStyleSheet(QStringLiteral("QFrame#supportTicketBanner { background-color: %1; }"
                                          " QFrame#supportTicketBanner QLabel { color: %2; }")
                               .arg(palette.highestContainer.name(), theme.error.name()));
    auto *bannerRow = new QHBoxLayout(_banner);
    bannerRow->setContentsMargins(16, 8, 8, 8);
    _bannerText = plainLabel(QString(), _banner, "supportTicketBannerText");
    auto *dismiss = new QPushButton(_banner);
    dismiss->setObjectName(QStringLiteral("supportTicketBannerDismiss"));
    dismiss->setProperty("tovraRole", QStringLiteral("text"));
    // Clears the message but loads nothing. If no ticket is there yet, _redraw sees that the shown
    // error text has changed and rebuilds the error view with its general wording.
    connect(dismiss, &QPushButton::clicked, this, [this] {
        _error.reset();
        _redraw();
    });
    bannerRow->addWidget(_bannerText, 1);
    bannerRow->addWidget(dismiss);
    outer->addWidget(_banner);

    _conversationSlot = new QVBoxLayout;
    _conversationSlot->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(_conversationSlot, 1);

    _composerStrip = new QFrame(this);
    _composerStrip->setObjectName(QStringLiteral("supportComposer"));
    setSnackBarFloor(_composerStrip);
    _composerStrip->setStyleSheet(QStringLiteral("QFrame#supportComposer { border-top: 1px solid %1; }")
                                      .arg(theme.bodyMedium.name()));
    auto *strip = new QVBoxLayout(_composerStrip);
    strip->setContentsMargins(12, 10, 12, 10);
    _closedNotice = new QWidget(_composerStrip);
    auto *closedRow = new QHBoxLayout(_closedNotice);
    closedRow->setContentsMargins(0, 0, 0, 0);
    auto *lock = new QLabel(_closedNotice);
    lock->setPixmap(appGlyphPixmap(AppGlyph::lock, activeAppTheme().bodyMedium, 20));
    closedRow->addWidget(lock, 0, Qt::AlignTop);
    closedRow->addWidget(plainLabel(QString(), _closedNotice, "supportTicketClosedNotice"), 1);
    strip->addWidget(_closedNotice);
    _composerRow = new QWidget(_composerStrip);
    auto *row = new QHBoxLayout(_composerRow);
    row->setContentsMargins(0, 0, 0, 0);
    _composer = new QPlainTextEdit(_composerRow);
    _composer->setObjectName(QStringLiteral("supportTicketComposer"));
    // Tab moves on to the next control instead of putting a tab character into the message.
    _composer->setTabChangesFocus(true);
    // Also fires when _sendMessage clears the field, which brings the height back to one line.
    connect(_composer, &QPlainTextEdit::textChanged, this, [this] { _adjustComposerHeight(); });
    _send = new QPushButton(_composerRow);
    _send->setObjectName(QStringLiteral("supportTicketSend"));
    _send->setMinimumHeight(52);
    _send->setMinimumWidth(52);
    connect(_send, &QPushButton::clicked, this, [this] { detach(_sendMessage(), QStringLiteral("ticket send")); });
    row->addWidget(_composer, 1, Qt::AlignBottom);
    row->addWidget(_send, 0, Qt::AlignBottom);
    strip->addWidget(_composerRow);
    outer->addWidget(_composerStrip);
    // The empty field has not sent textChanged yet, so its first height is set by hand.
    _adjustComposerHeight();

    AccountLiveUpdates::instance().addListener(this, [this] { _onLiveTicket(); });
    // Started after the widgets exist, because a load redraws before it waits for the network. In
    // the other branch the scroll is posted, so it can be asked for before the _redraw below
    // builds the list.
    if (!_details) {
        detach(_refresh(false), QStringLiteral("ticket"));
    } else {
        _scrollToBottom();
    }
    _refreshTimer = Scheduler::instance().periodic(kRefreshInterval, [this] {
        // A tick during a load or a reply is dropped, not queued; the next tick tries again.
        if (isDisposed(this) || _refreshes.isRunning() || _sending) {
            return;
        }
        detach(_refresh(true), QStringLiteral("ticket"));
    });
    _redraw();
}

SupportTicketScreen::~SupportTicketScreen() = default;

// Grows the field with its text from one to five lines, then lets it scroll. With a line spacing
// of 16, one line gives 46 and is raised to 48, three give 78, and seven count as five and give
// 110.
void SupportTicketScreen::_adjustComposerHeight()
{
    const int line = _composer->fontMetrics().lineSpacing();
    const int lines = std::clamp(int(_composer->document()->lineCount()), 1, 5);
    // The field's own padding and frame come on top of the lines.
    _composer->setFixedHeight(std::max(48, line * lines + 30));
}

// A notice during a reply is ignored, since the reply's answer brings the whole ticket anyway.
// Otherwise the gate decides whether a load starts now.
void SupportTicketScreen::_onLiveTicket()
{
    if (isDisposed(this) || _sending) {
        return;
    }
    if (_refreshes.requestReload()) {
        detach(_refresh(true), QStringLiteral("ticket"));
    }
}

// Hands the gate three steps: the load itself, a redraw, and a further reload. That last one is
// silent, so it neither clears an error nor sets the loading state at its start.
QCoro::Task<void> SupportTicketScreen::_refresh(bool silent)
{
    return runThroughGate(
        _refreshes, [this, silent] { return _fetchTicket(silent); }, [this] { _redraw(); },
        [this] { detach(_refresh(true), QStringLiteral("ticket")); });
}

// Returns false when the screen went away during the wait, and true otherwise, even after a failed
// request. A failure is stored here but not drawn; the redraw step given to the gate in _refresh
// does that.
QCoro::Task<bool> SupportTicketScreen::_fetchTicket(bool silent)
{
    // Must be made before the co_await, since the screen can be destroyed while the request is
    // out.
    MountedGuard guard(this);
    if (!silent) {
        _loading = true;
        _error.reset();
    }
    // Shows the loading view if there is no ticket yet. With a ticket on screen the conversation
    // stays as it is until the answer comes.
    _redraw();
    std::exception_ptr failure;
    try {
        SupportTicketDetails answer = co_await _service.getTicket(_ticketId);
        if (!guard.mounted()) {
            co_return false;
        }
        _details = std::move(answer);
        _loading = false;
        _error.reset();
        // Replacing one ticket state with another leaves the shown kind the same, so without this
        // flag _redraw would keep the old messages.
        _conversationStale = true;
        _redraw();
        _scrollToBottom();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard.mounted()) {
        co_return false;
    }
    if (failure) {
        // A failed background reload stays quiet while a ticket is on screen, so a brief network
        // loss raises no banner. A load the user asked for, or one with no ticket to show, reports
        // its error.
        if (!silent || !_details) {
            _loading = false;
            _error = supportFriendlyError(failure, screenIsRussian());
        }
    }
    co_return true;
}

// Does nothing while another reply is out, before the ticket has loaded, when it is closed, or
// when the text is only white space. The checks stand here too, so they don't depend on the
// button's state.
QCoro::Task<void> SupportTicketScreen::_sendMessage()
{
    if (_sending || !_details || _details->ticket.status == SupportTicketStatus::closed) {
        co_return;
    }
    const QString text = _composer->toPlainText().trimmed();
    if (text.isEmpty()) {
        co_return;
    }
    MountedGuard guard(this);
    _composer->clearFocus();
    _sending = true;
    _error.reset();
    _redraw();
    try {
        SupportTicketDetails answer = co_await _service.reply(_ticketId, text);
        if (!guard.mounted()) {
            co_return;
        }
        // Cleared only after the service has answered, so a failed reply leaves the text in the
        // field for another try.
        _composer->clear();
        _details = std::move(answer);
        _conversationStale = true;
        // Must be reset before _redraw, which sets the field and the button from it.
        _sending = false;
        _redraw();
        _scrollToBottom();
        co_return;
    } catch (...) {
        if (guard.mounted()) {
            _sending = false;
            _error = supportFriendlyError(std::current_exception(), screenIsRussian());
        }
    }
    if (guard.mounted()) {
        _redraw();
    }
}

// The scroll is posted so that a newly built list can be laid out before its maximum is read. By
// then the screen or the list may be gone, hence the checks inside.
void SupportTicketScreen::_scrollToBottom()
{
    QPointer<SupportTicketScreen> self(this);
    Scheduler::instance().post([self] {
        if (!self || isDisposed(self) || !self->_list) {
            return;
        }
        QScrollBar *bar = self->_list->verticalScrollBar();
        // Counted before the choice of motion, so a jump and an animated scroll each add one.
        ++self->_scrollsToEnd;
        if (MotionPreferences::instance().reduceMotion()) {
            bar->setValue(bar->maximum());
            return;
        }
        // The scroll bar owns the animation, so a rebuild that deletes the list mid-scroll takes
        // the animation with it.
        auto *animation = new QPropertyAnimation(bar, "value", bar);
        animation->setDuration(180);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        animation->setStartValue(bar->value());
        animation->setEndValue(bar->maximum());
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

// Replaces the whole middle part with one of three views: loading, error, or the ticket. An
// existing ticket wins over both other states, so a reload or an error never takes the messages
// away.
void SupportTicketScreen::_buildConversation()
{
    const bool ru = screenIsRussian();
    if (_conversation) {
        // The rebuild can be started from inside the old view, as when Retry is clicked, so that
        // view must outlive the current call. Hiding it keeps it from showing beside its successor
        // until then.
        _conversation->hide();
        _conversation->deleteLater();
        _conversation = nullptr;
    }
    if (_loading && !_details) {
        _conversation = new LoadingView(QStringLiteral("supportTicketProgress"), this);
    } else if (!_details) {
        _conversation = new SupportErrorView(
            _error.value_or(screenText(ru, "Не удалось открыть обращение.", "Could not open ticket.")),
            screenText(ru, "Повторить", "Retry"), [this] { detach(_refresh(false), QStringLiteral("ticket")); },
            this);
    } else {
        auto *scroll = new QScrollArea(this);
        scroll->setObjectName(QStringLiteral("supportConversation"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto *content = new QWidget(scroll);
        auto *list = new QVBoxLayout(content);
        list->setContentsMargins(14, 14, 14, 14);
        list->setSpacing(0);
        list->addWidget(ticketHeader(_details->ticket, ru, content));
        list->addSpacing(12);
        if (_details->messages.isEmpty()) {
            auto *none = plainLabel(screenText(ru, "Сообщений пока нет.", "No messages yet."), content,
                                    "supportTicketNoMessages");
            none->setAlignment(Qt::AlignCenter);
            list->addWidget(none);
        }
        for (const SupportMessage &message : _details->messages) {
            list->addWidget(messageBubble(message, ru, content));
        }
        // Takes up the spare height, so a short conversation stays at the top.
        list->addStretch(1);
        scroll->setWidget(content);
        enablePullToRefresh(scroll, [this] { detach(_refresh(false), QStringLiteral("ticket")); });
        _list = scroll;
        _conversation = scroll;
    }
    _conversationSlot->addWidget(_conversation);
}

// Updates the existing widgets instead of making new ones, so a half-written message survives
// reloads. The strip is hidden until a ticket is there, as its status decides between the field
// and the closed notice.
void SupportTicketScreen::_buildComposer()
{
    const bool ru = screenIsRussian();
    _composerStrip->setVisible(_details.has_value());
    if (!_details) {
        return;
    }
    const bool closed = _details->ticket.status == SupportTicketStatus::closed;
    _closedNotice->setVisible(closed);
    _composerRow->setVisible(!closed);
    // Looked up by the name given in the constructor. The two must match, because findChild
    // returns null for an unknown name and the result is used directly.
    _closedNotice->findChild<QLabel *>(QStringLiteral("supportTicketClosedNotice"))
        ->setText(screenText(ru, "Обращение закрыто. Отправка новых сообщений недоступна.",
                              "This ticket is closed. New messages cannot be sent."));
    _composer->setPlaceholderText(screenText(ru, "Напишите сообщение…", "Write a message…"));
    _composer->setEnabled(!_sending);
    _send->setEnabled(!_sending);
    _send->setText(_sending ? QStringLiteral("…") : QString());
    _send->setIcon(_sending ? QIcon() : appGlyphIcon(AppGlyph::send, activeAppTheme().filledButtonText, 22));
}

// Brings the screen in line with the current state and can be called at any time after
// construction. Titles, buttons, banner and composer are set on each call; the conversation is
// rebuilt only when needed, as that loses its scroll position.
void SupportTicketScreen::_redraw()
{
    const bool ru = screenIsRussian();
    const QString title = _details ? _details->ticket.subject : screenText(ru, "Обращение", "Support ticket");
    _title->setFullText(title);
    _refreshButton->setEnabled(!_refreshes.isRunning());
    _refreshButton->setToolTip(screenText(ru, "Обновить", "Refresh"));
    _refreshButton->setIcon(appGlyphIcon(AppGlyph::refresh, activeAppTheme().appBarForeground, 24));
    _refreshButton->setAccessibleName(_refreshButton->toolTip());
    _back->setAccessibleName(screenText(ru, "Назад", "Back"));
    _banner->setVisible(_error.has_value());
    _bannerText->setText(_error.value_or(QString()));
    _banner->findChild<QPushButton *>(QStringLiteral("supportTicketBannerDismiss"))
        ->setText(screenText(ru, "Скрыть", "Dismiss"));

    // The conversation is rebuilt when what it shows changed.
    const int shownKind = (_loading && !_details) ? 0 : (!_details ? 1 : 2);
    // Kinds are 0 for loading, 1 for error and 2 for the ticket. The first call finds no stored
    // kind and gets -1, which matches none of them, so the conversation is always built then.
    const int previousKind = property("shownKind").isValid() ? property("shownKind").toInt() : -1;
    const QString errorShown = property("shownError").toString();
    // A first load that fails goes from 0 to 1 and rebuilds; a second failure rebuilds only if its
    // text differs, since the error view gets its text when made. With a ticket shown, errors go
    // to the banner, so a changed text alone rebuilds nothing.
    if (_conversationStale || shownKind != previousKind || (shownKind == 1 && errorShown != _error.value_or(QString()))) {
        _buildConversation();
        _conversationStale = false;
        setProperty("shownKind", shownKind);
        setProperty("shownError", _error.value_or(QString()));
    }
    _buildComposer();
}

} // namespace tovra
