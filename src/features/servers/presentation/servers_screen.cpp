/*
 * Builds the server picker: an app bar with a refresh button above a scroll area that shows a
 * progress bar, an error with a retry button, an empty text or a list of server cards. The data
 * sits in ServersPickerState; a notification from it runs _rebuild, which reads the state again
 * and replaces what is shown. The list is kept as plain Row values, and _row turns one into a
 * widget when LazyColumn asks for it. A tapped card or a successful automatic choice closes the
 * route with a value that names the choice.
 */
#include "features/servers/presentation/servers_screen.h"

#include "shared/widgets/fitted_text.h"

#include "app/theme/app_theme.h"
#include "core/api/backend_http_client.h"
#include "engine/async/detach.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "engine/ui/theme_roles.h"
#include "features/servers/data/servers_picker_state.h"
#include "features/servers/presentation/server_location_flag.h"
#include "shared/widgets/app_glyph.h"
#include "shared/widgets/lazy_column.h"
#include "shared/widgets/progress_mark.h"
#include "shared/widgets/screen_app_bar.h"
#include "shared/widgets/screen_text.h"
#include "shared/widgets/themed_style.h"
#include "shared/widgets/tap_area.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace tovra {

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // By default QLabel guesses the format and would render a name that looks like HTML as rich
    // text.
    label->setTextFormat(Qt::PlainText); // server names come from the backend
    label->setWordWrap(true);
    return label;
}

// A card that reacts to a tap only when it can be chosen, drawn with its outline.
class ServerCardFrame : public TapArea {
public:
    ServerCardFrame(bool selected, bool usable, std::function<void()> onTap, QWidget *parent)
        : TapArea(std::move(onTap), parent)
        , _selected(selected)
    {
        setObjectName(QStringLiteral("serverCard"));
        setCursor(usable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setProperty("usable", usable);
        setProperty("selected", selected);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double width = _selected ? 1.4 : 1.0;
        const AppTheme &theme = activeAppTheme();
        QPen pen(_selected ? theme.primary : theme.divider, width);
        painter.setPen(pen);
        painter.setBrush(currentThemeRoles().surface);
        // The pen is centred on its path, so the rectangle is drawn in by half the pen's width to
        // keep the whole stroke inside the widget: a selected card 60 high has its outline centred
        // from 0.7 to 59.3.
        painter.drawRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 14, 14);
    }

private:
    bool _selected;
};

// The thin bar under a fresh load figure.
class LoadBar : public QWidget {
public:
    LoadBar(double fraction, ServerStatusColor color, QWidget *parent)
        : QWidget(parent)
        , _fraction(fraction)
        , _color(color)
    {
        setObjectName(QStringLiteral("serverLoadBar"));
        setFixedHeight(4);
        setProperty("fraction", fraction);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(activeAppTheme().divider);
        painter.drawRoundedRect(rect(), 2, 2);
        painter.setBrush(serverStatusColor(_color));
        // Drawn over the full-width track, so the order matters. The fraction is a share of the
        // width: 0.25 on a bar 200 wide fills the first 50.
        painter.drawRoundedRect(QRectF(0, 0, width() * _fraction, height()), 2, 2);
    }

private:
    double _fraction;
    ServerStatusColor _color;
};

// One style sheet for every card of the list, rather than one per label.
QString cardStyle();

} // namespace

// Gives both the status text (through cardStyle) and the load bar their colour, read from the
// theme active at the call. The switch has no default, so a compiler can warn when an enumerator
// is added; noLoadData leaves the switch and shares the final return, which also covers a value
// outside the enumerators.
QColor serverStatusColor(ServerStatusColor color)
{
    const AppTheme &theme = activeAppTheme();
    switch (color) {
    case ServerStatusColor::lightLoad:
        return theme.loadLight;
    case ServerStatusColor::mediumLoad:
        return theme.primary;
    case ServerStatusColor::heavyLoad:
        return theme.loadHeavy;
    case ServerStatusColor::noLoadData:
        break;
    }
    return theme.unselectedOptionOutline;
}

namespace {

// Each status gets a rule that matches a label by object name and by its statusColor property. The
// number written here is the enumerator's int value, and _serverCard must store the same int in
// the property, or the rule does not match.
QString cardStyle()
{
    const AppTheme &theme = activeAppTheme();
    QString style;
    for (ServerStatusColor color : {ServerStatusColor::lightLoad, ServerStatusColor::mediumLoad,
                                    ServerStatusColor::heavyLoad, ServerStatusColor::noLoadData}) {
        style += QStringLiteral("QLabel#serverStatus[statusColor=\"%1\"] { color: %2; }\n")
                     .arg(int(color))
                     .arg(cssColor(serverStatusColor(color)));
    }
    style += QStringLiteral("QLabel#serverSelectedMark { color: %1; font-size: 18px; }\n"
                            "QLabel#serverChevron { color: %2; font-size: 18px; }")
                 .arg(cssColor(theme.primary), cssColor(theme.unselectedOptionOutline));
    return style;
}

} // namespace

// The order counts: _refresh, _body and _scroll must be set before the first _rebuild, which uses
// them, and the listener is added before the first load so that its changes are drawn.
ServersScreen::ServersScreen(QString selectedValue, QString protocolName, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("serversScreen"));
    // Parented to this screen, so Qt deletes the state together with it; the state is handed the
    // repository as its own.
    _state = new ServersPickerState(
        std::make_unique<BackendServersRepository>(std::make_shared<BackendHttpClient>(),
                                                   BackendServersRepository::kCacheTime),
        std::move(selectedValue), std::move(protocolName), this);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *appBar = new ScreenAppBar(QStringLiteral("servers"), this);
    appBar->title()->setFullText(screenText("Серверы", "Servers"));
    appBar->backButton()->setAccessibleName(screenText("Назад", "Back"));
    _refresh = new QToolButton(appBar);
    _refresh->setObjectName(QStringLiteral("serversRefresh"));
    _refresh->setIconSize(QSize(24, 24));
    _refresh->setIcon(appGlyphIcon(AppGlyph::refresh, activeAppTheme().appBarForeground, 24));
    _refresh->setToolTip(screenText("Обновить", "Refresh"));
    _refresh->setAccessibleName(_refresh->toolTip());
    _refresh->setAutoRaise(true);
    if (auto *row = qobject_cast<QHBoxLayout *>(appBar->layout())) {
        row->addWidget(_refresh);
    }
    connect(_refresh, &QToolButton::clicked, this,
            [this] { detach(_state->loadServers(), QStringLiteral("reload the server list")); });
    column->addWidget(appBar);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("serversScroll"));
    // The holder grows to the viewport's size, which gives the stretches in _rebuild the height
    // they need to centre the error and empty texts.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll = scroll;
    auto *holder = new QWidget(scroll);
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(16, 12, 16, 16);
    scroll->setWidget(holder);
    column->addWidget(scroll, 1);

    _state->addListener(this, [this] { _rebuild(); });
    // No refresh while the window is hidden or inactive.
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState applicationState) {
                _state->setForeground(applicationState == Qt::ApplicationActive);
            });
    _rebuild();
    detach(_state->loadServers(), QStringLiteral("load the server list"));
}

ServersScreen::~ServersScreen() = default;

// Shows one of four views, tested in this order: loading, error, no servers, list. The first that
// applies wins, so an error is shown even if the state still holds servers. The first three fill a
// new _content; the list drops _content and uses the long-lived _list instead.
void ServersScreen::_rebuild()
{
    if (_content) {
        _content->hide();
        _content->deleteLater(); // the control that asked for this may still be on the stack
    }
    // The old row callbacks look up _rows by index, so they are replaced here, before _rows is
    // cleared and filled again further down.
    if (_list) {
        _list->hide();
        _list->setRows(0, {}, {});
    }
    _content = new QWidget(_body->parentWidget());
    auto *layout = new QVBoxLayout(_content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    _body->insertWidget(0, _content, 1);
    _refresh->setEnabled(!_state->isLoading());

    if (_state->isLoading()) {
        addCentredBusyBar(layout, _content, QStringLiteral("serversProgress"));
        return;
    }
    if (_state->error()) {
        layout->addStretch(1);
        auto *icon = new QLabel(_content);
        icon->setPixmap(appGlyphPixmap(AppGlyph::cloudOff, activeAppTheme().bodyMedium, 42));
        layout->addWidget(icon, 0, Qt::AlignCenter);
        QLabel *message = plainLabel(*_state->error(), _content);
        message->setObjectName(QStringLiteral("serversError"));
        message->setAlignment(Qt::AlignCenter);
        layout->addWidget(message);
        auto *retry = new QPushButton(appGlyphIcon(AppGlyph::refresh, activeAppTheme().filledButtonText, 20),
                                      screenText("Повторить", "Retry"), _content);
        retry->setObjectName(QStringLiteral("serversRetry"));
        connect(retry, &QPushButton::clicked, this,
                [this] { detach(_state->loadServers(), QStringLiteral("reload the server list")); });
        layout->addWidget(retry, 0, Qt::AlignCenter);
        layout->addStretch(1);
        return;
    }
    if (_state->servers().isEmpty()) {
        QLabel *empty = plainLabel(screenText("Нет доступных серверов.", "No servers are available."), _content);
        empty->setObjectName(QStringLiteral("serversEmpty"));
        empty->setAlignment(Qt::AlignCenter);
        layout->addStretch(1);
        layout->addWidget(empty);
        layout->addStretch(1);
        return;
    }

    // The list: its rows are made as they scroll into view.
    _content->hide();
    _content->deleteLater();
    // Without this the next _rebuild would hide and delete a widget that the event loop has
    // already destroyed.
    _content = nullptr;
    if (!_list) {
        _list = new LazyColumn(_scroll, 10, _body->parentWidget());
        setThemedStyleSheet(_list, [] { return cardStyle(); });
        _body->addWidget(_list);
    }
    _list->show();
    _rows.clear();
    _rows.append(Row{Row::autoSelectButton, 0, {}});
    for (ServersPickerState::Section &section : _state->sections()) {
        _rows.append(Row{Row::sectionTitle, 1, section.title});
        // The loop variables are not const because each server is moved into its row; the shape is
        // worked out before the move, while the server still holds its data.
        for (VpnServer &server : section.servers) {
            // Cards differ in height by their city line and load bar (a guess: each is measured when made).
            const bool city = !server.cityRu.isEmpty() || !server.cityEn.isEmpty();
            // The button has shape 0 and titles 1, so cards start at 2: 2 is a card with neither
            // extra, 3 has a city, 4 a load bar and 5 both.
            const int shape = 2 + (city ? 1 : 0) + (server.hasFreshTrafficLoad() ? 2 : 0);
            _rows.append(Row{Row::serverCard, shape, {}, std::move(server)});
        }
    }
    // Both callbacks read _rows at the time of the call, not now, so its entries must stay in
    // place until setRows is called again.
    _list->setRows(
        int(_rows.size()), [this](int index, QWidget *parent) { return _row(_rows[index], parent); },
        [this](int index) { return _rows[index].shape; });
}

// Makes the widget for one row from the state as it is at that moment. Nothing here updates a row
// later; a change shows up because _rebuild sets the rows anew. A kind other than the two tested
// gives the automatic choice button.
QWidget *ServersScreen::_row(const Row &row, QWidget *parent)
{
    if (row.kind == Row::serverCard) {
        return _serverCard(row.server, parent);
    }
    if (row.kind == Row::sectionTitle) {
        QLabel *title = plainLabel(row.title, parent);
        title->setObjectName(QStringLiteral("serversSectionTitle"));
        QFont titleFont = title->font();
        titleFont.setBold(true);
        title->setFont(titleFont);
        title->setContentsMargins(0, 12, 0, 0); // more room above a section than between cards
        return title;
    }
    auto *autoSelect = new QPushButton(QString::fromUtf8("\u26A1 ") + screenText("Автовыбор", "Auto-select"), parent);
    autoSelect->setObjectName(QStringLiteral("servers-auto-select-button"));
    QFont bold = autoSelect->font();
    bold.setBold(true);
    autoSelect->setFont(bold);
    autoSelect->setMinimumHeight(44);
    autoSelect->setEnabled(!_state->isSelecting());
    connect(autoSelect, &QPushButton::clicked, this, [this] { _selectBestServer(); });
    return autoSelect;
}

// Lays out the flag, the texts, the favourite star and the end mark in one row. A server that is
// not usable gets a dimmed flag and an empty tap action, yet its star still works, since that is
// connected in both cases.
QWidget *ServersScreen::_serverCard(const VpnServer &server, QWidget *parent)
{
    const bool usable = _state->isUsable(server);
    const bool selected = _state->isSelected(server);
    // Worked out now and captured by value: server refers to an entry of _rows, which may be
    // replaced before the tap comes.
    const QString result = ServersPickerState::resultValueFor(server);
    QPointer<ServersScreen> self(this);
    auto *card = new ServerCardFrame(selected, usable,
                                     usable ? std::function<void()>([self, result] {
                                         if (self) {
                                             Navigator::closeRouteOf(self, result);
                                         }
                                     })
                                            : std::function<void()>(),
                                     parent);
    card->setProperty("serverId", server.id);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(12, 10, 8, 10);
    row->setSpacing(10);
    row->addWidget(new ServerLocationFlag(server.countryCode(), usable, card), 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    const bool ru = screenIsRussian();
    // The backend's names: one line each, cut with "…" rather than past the card.
    auto *name = new FittedLabel(server.name(ru), 1, Qt::ElideRight, card);
    name->setObjectName(QStringLiteral("serverName"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    texts->addWidget(name);
    const QString city = server.cityLabel(ru);
    if (!city.isEmpty()) {
        auto *cityLabel = new FittedLabel(city, 1, Qt::ElideRight, card);
        cityLabel->setObjectName(QStringLiteral("serverCity"));
        texts->addWidget(cityLabel);
    }
    const ServersPickerState::CardStatus status = _state->cardStatus(server);
    QLabel *statusLabel = plainLabel(status.text, card);
    statusLabel->setObjectName(QStringLiteral("serverStatus"));
    // Stored as an int to match the number in cardStyle's selector. Style sheet rules that test a
    // property are not applied again when it changes, so it is set while the card is being built.
    statusLabel->setProperty("statusColor", static_cast<int>(status.color));
    texts->addWidget(statusLabel);
    if (status.showLoadBar) {
        texts->addWidget(new LoadBar(status.loadFraction, status.color, card));
    }
    row->addLayout(texts, 1);

    const bool favorite = _state->isFavorite(server.id);
    auto *star = new QToolButton(card);
    star->setObjectName(QStringLiteral("serverFavorite"));
    star->setAutoRaise(true);
    star->setText(favorite ? QString::fromUtf8("\u2605") : QString::fromUtf8("\u2606"));
    star->setProperty("favorite", favorite);
    star->setToolTip(favorite ? screenText("Убрать из избранного", "Remove from favorites")
                              : screenText("Добавить в избранное", "Add to favorites"));
    star->setAccessibleName(star->toolTip());
    QFont starFont = star->font();
    starFont.setPointSizeF(starFont.pointSizeF() * 1.4);
    star->setFont(starFont);
    const QString id = server.id;
    connect(star, &QToolButton::clicked, this, [this, id] { _state->toggleFavorite(id); });
    row->addWidget(star, 0, Qt::AlignVCenter);

    QLabel *mark = new QLabel(selected ? QString::fromUtf8("\u2714") : QString::fromUtf8("\u203A"), card);
    // The object name picks the rule in cardStyle: the theme's primary colour for the check mark,
    // the outline colour for the arrow.
    mark->setObjectName(selected ? QStringLiteral("serverSelectedMark") : QStringLiteral("serverChevron"));
    row->addWidget(mark, 0, Qt::AlignVCenter);
    return card;
}

void ServersScreen::_selectBestServer()
{
    QPointer<ServersScreen> self(this);
    // The lambda captures nothing and takes the screen as a parameter: a coroutine keeps copies of
    // its parameters, but captures live in the lambda object, and run is gone once this method
    // returns, while the task may still be waiting.
    auto run = [](QPointer<ServersScreen> screen) -> QCoro::Task<void> {
        // The task starts running at once, before this method returns, so the screen is still
        // there for this call.
        const ServersPickerState::AutoSelectOutcome outcome = co_await screen->_state->selectBestServer();
        // The screen may have been closed or destroyed during the wait, so it is tested again
        // before use.
        if (!screen || isDisposed(screen.data())) {
            co_return;
        }
        // An outcome with neither a choice nor a failure text leaves the screen as it is.
        if (outcome.choose) {
            Navigator::closeRouteOf(screen, ServersPickerState::autoSelectValue());
        } else if (!outcome.failureText.isEmpty()) {
            showSnackBar(screen, outcome.failureText);
        }
    };
    detach(run(self), QStringLiteral("choose a server automatically"));
}

} // namespace tovra
