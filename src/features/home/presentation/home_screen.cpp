/*
 * Builds the home tab's widgets and keeps them in step with a HomeScreenState, which makes the
 * decisions. Clicks on the server, connect and access buttons start the state's tasks; while these
 * run, the state calls back through HomeScreenPrompts, which this screen implements with dialogs,
 * pages and a snack bar. A change of state leads to _refresh, which rewrites the shown values,
 * while a change of theme or language runs _applyStyles first. The constructor creates the state,
 * then the widgets, and starts the state last.
 */
#include "features/home/presentation/home_screen.h"

#include "shared/widgets/fitted_text.h"

#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/engine.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "engine/ui/theme_roles.h"
#include "engine/ui/shown_listener.h"
#include "shared/widgets/app_glyph.h"
#include "features/servers/presentation/servers_screen.h"
#include "features/settings/presentation/filtering_screen.h"
#include "features/subscription/presentation/plan_widgets.h"
#include "features/support/presentation/support_screen.h"
#include "shared/widgets/app_logo_header.h"
#include "shared/widgets/app_phone_frame.h"
#include "shared/widgets/connecting_hourglass.h"
#include "shared/widgets/screen_text.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tovra {

namespace {

// Used both to fix the button's width and to work out how much room its label has, so the two
// cannot drift apart.
constexpr int kAccessButtonWidth = 118;
// Dark text on the coloured connect button, in both themes.
constexpr quint32 kOnStateColor = 0xFF0B1220;

// Writes a colour for a style sheet. Translucent colours need the #AARRGGBB form, since the short
// one would drop the alpha and show them opaque.
QString css(const QColor &color)
{
    return color.name(color.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb);
}

QColor argb(quint32 value)
{
    // fromRgba keeps the top byte as alpha; the QColor constructor that takes a QRgb ignores it.
    return QColor::fromRgba(value);
}

QLabel *label(const QString &objectName, QWidget *parent)
{
    auto *shown = new QLabel(parent);
    shown->setObjectName(objectName);
    shown->setTextFormat(Qt::PlainText); // server names and backend messages are outside texts
    // Wrapping makes the label's height depend on its width, which LayoutButton passes on for the
    // labels inside it.
    shown->setWordWrap(true);
    return shown;
}

void setPixelFont(QWidget *widget, int pixels, bool bold)
{
    // Starts from the widget's current font, so the family and the other attributes stay as they
    // are.
    QFont font = widget->font();
    font.setPixelSize(pixels);
    font.setBold(bold);
    widget->setFont(font);
}

// Labels inside a button leave its clicks to it.
void passClicks(QWidget *widget)
{
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// A button whose content is a layout of its own: it is as tall as that content
// needs at its width, so wrapped texts inside it are never cut.
class LayoutButton : public QPushButton {
public:
    using QPushButton::QPushButton;

    // QPushButton measures its own text and icon, which stay empty here, so its hint would be far
    // too small for the child widgets. Without a layout the overrides fall back to the button's
    // normal behaviour.
    QSize sizeHint() const override { return layout() ? layout()->totalSizeHint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override
    {
        return layout() ? layout()->totalMinimumSize() : QPushButton::minimumSizeHint();
    }
    bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
    int heightForWidth(int width) const override
    {
        // The minimum height still counts: with a minimum of 54, contents that need 24 give 54 and
        // contents that need 80 give 80.
        return layout() ? std::max(minimumHeight(), layout()->totalHeightForWidth(width)) : QPushButton::heightForWidth(width);
    }
};

// Waits for a page and drops its result, which leaves a Task<void> like the other tasks given to
// detach here. The task is taken by value, so this coroutine's frame owns it until it completes.
QCoro::Task<void> keepPage(QCoro::Task<QVariant> page)
{
    co_await std::move(page);
}

// A dialog's centred column: an icon over the title, the text and the actions.
struct CentredDialog {
    // The frame is handed back whole because the callers place their buttons differently: one uses
    // its actions row, the other its body.
    DialogFrame frame;
    QLabel *text = nullptr;
};

// Sets up what the two message dialogs have in common. The icon and the text get object names
// derived from the dialog's own, such as home-vpn-error-dialog-icon, so these stay distinct
// between dialogs.
CentredDialog centredDialog(const QString &objectName, AppGlyph glyph, const QColor &iconColor,
                            const QString &title, const QString &text)
{
    CentredDialog dialog{makeDialogFrame(objectName, title), nullptr};
    QWidget *content = dialog.frame.content;
    auto *icon = new AppGlyphView(glyph, iconColor, 36, content);
    icon->setObjectName(objectName + QStringLiteral("-icon"));
    // Relies on the frame's content having a QVBoxLayout; the cast does not check it. Index 0 puts
    // the icon above whatever the frame has already placed there.
    static_cast<QVBoxLayout *>(content->layout())->insertWidget(0, icon, 0, Qt::AlignHCenter);
    dialog.frame.title->setAlignment(Qt::AlignHCenter);
    dialog.text = plainLabel(text, content, objectName + QStringLiteral("-text"));
    dialog.text->setAlignment(Qt::AlignHCenter);
    dialog.frame.body->addWidget(dialog.text);
    return dialog;
}

} // namespace

HomeScreen::HomeScreen(std::shared_ptr<VpnController> vpnController, std::function<void()> onOpenPlans,
                       QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("homeScreen"));
    // The state keeps this reference for its whole life. That holds because the screen owns the
    // state and destroys it before itself.
    HomeScreenPrompts &prompts = *this;
    // Created before the widgets, since _refresh reads from it and the click handlers made in
    // _build call it.
    _state = std::make_unique<HomeScreenState>(std::move(vpnController), std::move(onOpenPlans), prompts,
                                               LocalAccessState::instance(), LocalSettingsState::instance());
    // _build has to come first: the next two calls dereference the widgets it creates. The refresh
    // then fills the texts before any change has been reported.
    _build();
    _applyStyles();
    _refresh();
    addShownListener(*_state, this, [this] { _refresh(); }); // hidden: once shown again
    // Restyling alone is not enough on a theme change, because the access button's theme colours
    // are written by _fitAccessButtonLabel during _refresh.
    ThemeRolesState::instance().addListener(this, [this] {
        _applyStyles();
        _refresh();
    });
    // Started last, so that the widgets and both listeners are in place before the initial load
    // can report a change or ask for a dialog.
    _state->start();
}

// The state goes first (a member), so nothing it resumes reaches a half-gone screen.
HomeScreen::~HomeScreen() = default;

// Creates the widget tree once, with the texts left empty for _refresh. The object names are more
// than labels: several are the selectors of the style sheets in _applyStyles and _refresh, so a
// renamed widget loses its style unless the sheet follows.
void HomeScreen::_build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("home-scroll"));
    // The page takes the width of the viewport, so long texts wrap and the tab scrolls only
    // vertically.
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(new AppPhoneFrame(_scroll, this));

    // Has no parent yet; the scroll area takes ownership when the page is set at the end.
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("home-page"));
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(20, 20, 20, 24);
    column->setSpacing(16);
    column->addWidget(new AppLogoHeader(page));

    _mainCard = new QFrame(page);
    _mainCard->setObjectName(QStringLiteral("home-main-card"));
    auto *card = new QVBoxLayout(_mainCard);
    card->setContentsMargins(16, 16, 16, 16);
    card->setSpacing(14);
    column->addWidget(_mainCard);
    // Takes up the spare height on a tall window, so the card keeps its natural height at the top.
    column->addStretch(1);

    // 1. The server button.
    _serverButton = new LayoutButton(_mainCard);
    {
        // A push button's vertical policy is Fixed by default, which would hold it to its size
        // hint. Preferred with height-for-width lets the button grow when a long server name
        // wraps.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        _serverButton->setSizePolicy(policy);
    }
    _serverButton->setObjectName(QStringLiteral("home-server-select-button"));
    _serverButton->setCursor(Qt::PointingHandCursor);
    // Setting the layout on the button itself is what makes LayoutButton size it by these
    // contents.
    auto *serverRow = new QHBoxLayout(_serverButton);
    serverRow->setContentsMargins(14, 10, 12, 10);
    serverRow->setSpacing(12);
    _serverGlobe = new AppGlyphView(AppGlyph::globe, argb(homeColors::accent), 24, _serverButton);
    serverRow->addWidget(_serverGlobe, 0, Qt::AlignVCenter);
    auto *serverTexts = new QVBoxLayout;
    serverTexts->setSpacing(4);
    _serverName = label(QStringLiteral("home-server-name"), _serverButton);
    setPixelFont(_serverName, 16, true);
    serverTexts->addWidget(_serverName);
    auto *captionRow = new QHBoxLayout;
    captionRow->setSpacing(6);
    _serverDot = label(QStringLiteral("home-server-dot"), _serverButton);
    _serverDot->setWordWrap(false);
    // An empty 8 × 8 label. _refresh gives it a background with a 4 px radius, half its side,
    // which turns the square into a circle.
    _serverDot->setFixedSize(8, 8);
    captionRow->addWidget(_serverDot, 0, Qt::AlignVCenter);
    _serverCaption = label(QStringLiteral("home-server-caption"), _serverButton);
    setPixelFont(_serverCaption, 12, false);
    captionRow->addWidget(_serverCaption, 1);
    serverTexts->addLayout(captionRow);
    serverRow->addLayout(serverTexts, 1);
    _serverChevron = new AppGlyphView(AppGlyph::chevronDown, argb(homeColors::slate), 20, _serverButton);
    serverRow->addWidget(_serverChevron, 0, Qt::AlignVCenter);
    // The casts give the list one element type. A widget added to the server row later belongs
    // here too, so that presses on it go to the button.
    for (QWidget *child : {static_cast<QWidget *>(_serverGlobe), static_cast<QWidget *>(_serverName),
                           static_cast<QWidget *>(_serverDot), static_cast<QWidget *>(_serverCaption),
                           static_cast<QWidget *>(_serverChevron)}) {
        passClicks(child);
    }
    // The task outlives the click handler that starts it; detach takes it over, with a text that
    // names the action. With this as the context object, the connection ends when the screen is
    // destroyed.
    connect(_serverButton, &QPushButton::clicked, this,
            [this] { detach(_state->openServers(), QStringLiteral("home: server choice")); });
    card->addWidget(_serverButton);

    // 2. The connect button.
    _connectButton = new LayoutButton(_mainCard);
    _connectButton->setObjectName(QStringLiteral("home-connection-toggle-button"));
    _connectButton->setCursor(Qt::PointingHandCursor);
    // The row has no vertical margins, so this minimum is what gives the button its height around
    // a 20 px icon and one line of text.
    _connectButton->setMinimumHeight(54);
    auto *connectRow = new QHBoxLayout(_connectButton);
    connectRow->setContentsMargins(18, 0, 18, 0);
    connectRow->setSpacing(10);
    // This stretch and the one after the label share the spare width, which keeps the icon and the
    // text centred as a pair.
    connectRow->addStretch(1);
    _connectIcon = new AppGlyphView(AppGlyph::power, argb(kOnStateColor), 20, _connectButton);
    _connectIcon->setObjectName(QStringLiteral("home-connection-toggle-icon"));
    connectRow->addWidget(_connectIcon, 0, Qt::AlignVCenter);
    _connectLabel = new FittedLabel(QString(), 1, Qt::ElideRight, _connectButton);
    _connectLabel->setObjectName(QStringLiteral("home-connection-toggle-label"));
    _connectLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setPixelFont(_connectLabel, 17, true);
    connectRow->addWidget(_connectLabel, 0, Qt::AlignVCenter);
    connectRow->addStretch(1);
    passClicks(_connectIcon);
    passClicks(_connectLabel);
    connect(_connectButton, &QPushButton::clicked, this,
            [this] { detach(_state->toggleConnection(), QStringLiteral("home: connect button")); });
    card->addWidget(_connectButton);

    // 3. The status row.
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(12);
    // Holds the hourglass and the status icon in the same spot. _refresh shows one of them at a
    // time, and the fixed size keeps the texts beside it from moving when they swap.
    auto *iconBox = new QWidget(_mainCard);
    iconBox->setFixedSize(28, 28);
    _hourglass = new ConnectingHourglass(iconBox);
    _hourglass->setObjectName(QStringLiteral("home-status-hourglass"));
    // Placed by hand because the box has no layout: 3 + 22 + 3 fills its 28 px, so the hourglass
    // is centred.
    _hourglass->setGeometry(3, 3, 22, 22);
    _statusIcon = new AppGlyphView(AppGlyph::shieldOutline, argb(homeColors::slate), 28, iconBox);
    _statusIcon->setObjectName(QStringLiteral("home-status-icon"));
    // Aligned to the top, so the icon stays beside the title when the subtitle wraps to several
    // lines.
    statusRow->addWidget(iconBox, 0, Qt::AlignTop);
    auto *statusTexts = new QVBoxLayout;
    statusTexts->setSpacing(3);
    _statusTitle = label(QStringLiteral("home-status-title"), _mainCard);
    setPixelFont(_statusTitle, 16, true);
    statusTexts->addWidget(_statusTitle);
    _statusSubtitle = label(QStringLiteral("home-status-subtitle"), _mainCard);
    setPixelFont(_statusSubtitle, 13, false);
    statusTexts->addWidget(_statusSubtitle);
    statusRow->addLayout(statusTexts, 1);
    card->addLayout(statusRow);

    // 4. The access card: the icon and the texts, the button under them on the
    // right, so that the fixed-width button leaves the title its whole line.
    _accessCard = new QFrame(_mainCard);
    _accessCard->setObjectName(QStringLiteral("home-access-card"));
    auto *accessColumn = new QVBoxLayout(_accessCard);
    accessColumn->setContentsMargins(14, 12, 12, 12);
    accessColumn->setSpacing(8);
    auto *accessRow = new QHBoxLayout;
    accessRow->setSpacing(12);
    _accessIcon = new AppGlyphView(AppGlyph::giftCard, argb(homeColors::accent), 26, _accessCard);
    _accessIcon->setObjectName(QStringLiteral("home-access-icon"));
    accessRow->addWidget(_accessIcon, 0, Qt::AlignTop);
    auto *accessTexts = new QVBoxLayout;
    accessTexts->setSpacing(3);
    _accessTitle = new FittedLabel(QString(), 1, Qt::ElideRight, _accessCard);
    _accessTitle->setObjectName(QStringLiteral("home-access-title"));
    setPixelFont(_accessTitle, 15, true);
    accessTexts->addWidget(_accessTitle);
    // May take two lines where the title gets one; a longer text is elided.
    _accessSubtitle = new FittedLabel(QString(), 2, Qt::ElideRight, _accessCard);
    _accessSubtitle->setObjectName(QStringLiteral("home-access-subtitle"));
    setPixelFont(_accessSubtitle, 12, false);
    accessTexts->addWidget(_accessSubtitle);
    accessRow->addLayout(accessTexts, 1);
    accessColumn->addLayout(accessRow);
    _accessButton = outlinedButton(QString(), QStringLiteral("home-access-button"), _accessCard);
    _accessButton->setFixedWidth(kAccessButtonWidth);
    accessColumn->addWidget(_accessButton, 0, Qt::AlignRight);
    connect(_accessButton, &QPushButton::clicked, this,
            [this] { detach(_state->handleAccessCardAction(), QStringLiteral("home: access card")); });
    card->addWidget(_accessCard);

    // 5. The filtering card.
    _filteringCard = new QFrame(_mainCard);
    _filteringCard->setObjectName(QStringLiteral("home-filtering-card"));
    auto *filtering = new QVBoxLayout(_filteringCard);
    filtering->setContentsMargins(14, 12, 14, 14);
    filtering->setSpacing(8);
    _filteringTitle = label(QStringLiteral("home-filtering-title"), _filteringCard);
    setPixelFont(_filteringTitle, 15, true);
    filtering->addWidget(_filteringTitle);
    _filteringText = label(QStringLiteral("home-filtering-text"), _filteringCard);
    setPixelFont(_filteringText, 13, false);
    filtering->addWidget(_filteringText);
    _filteringButton = outlinedButton(QString(), QStringLiteral("home-filtering-open"), _filteringCard);
    filtering->addWidget(_filteringButton, 0, Qt::AlignLeft);
    // This card goes straight to the navigator, without the state. The page is created only after
    // a navigator is found; with none, the click does nothing.
    connect(_filteringButton, &QPushButton::clicked, this, [this] {
        if (Navigator *navigator = Navigator::of(this)) {
            detach(keepPage(navigator->push(new FilteringScreen)), QStringLiteral("home: filtering page"));
        }
    });
    card->addWidget(_filteringCard);

    // Set only now that the page has its layout, as QScrollArea asks: a layout added afterwards
    // would leave the page invisible until it is shown by hand.
    _scroll->setWidget(page);
}

// Writes the colours that depend on the theme alone. Those that also follow the state, such as the
// connect button's fill, are set in _refresh, so a theme change has to run both.
void HomeScreen::_applyStyles()
{
    const AppTheme &theme = activeAppTheme();
    // The border is tied to the object name because QLabel is itself a QFrame: a bare QFrame
    // selector would draw a frame round the labels inside as well. The second rule gives those
    // labels their default colour.
    _mainCard->setStyleSheet(QStringLiteral("QFrame#home-main-card { background: %1; border: 1px solid %2;"
                                            " border-radius: 24px; }"
                                            " QFrame#home-main-card QLabel { color: %3; background: transparent; }")
                                 .arg(css(theme.card), css(theme.divider), css(theme.bodyLarge)));
    // One template for both inner cards; %1 takes the card's object name.
    const QString inner = QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 18px; }");
    const QColor innerFill = theme.dark ? theme.pageBackground : theme.background;
    _accessCard->setStyleSheet(inner.arg(QStringLiteral("home-access-card"), css(innerFill), css(theme.divider)));
    _filteringCard->setStyleSheet(inner.arg(QStringLiteral("home-filtering-card"), css(innerFill), css(theme.divider)));
    // A widget's own sheet wins over one set on an ancestor, so these secondary texts keep their
    // colour despite the main card's QLabel rule.
    _serverCaption->setStyleSheet(QStringLiteral("color: %1;").arg(css(theme.bodyMedium)));
    _statusSubtitle->setStyleSheet(QStringLiteral("color: %1;").arg(css(theme.bodyMedium)));
    _accessSubtitle->setStyleSheet(QStringLiteral("color: %1;").arg(css(theme.bodyMedium)));
    _filteringText->setStyleSheet(QStringLiteral("color: %1;").arg(css(theme.bodyMedium)));
    _filteringTitle->setStyleSheet(QStringLiteral("color: %1;").arg(css(argb(homeColors::accent))));
    QColor faintAccent = argb(homeColors::accent);
    // The disabled border is the accent at 40 % opacity. The alpha becomes 102, so css writes
    // #66d9a441 instead of the opaque #d9a441.
    faintAccent.setAlphaF(0.4);
    _serverButton->setStyleSheet(
        QStringLiteral("QPushButton#home-server-select-button { background: transparent; border: 1px solid %1;"
                       " border-radius: 18px; padding: 0px; min-height: 60px; }"
                       " QPushButton#home-server-select-button:disabled { border-color: %2; }")
            .arg(css(argb(homeColors::accent)), css(faintAccent)));
}

// Copies the state's current values into the widgets without looking at what changed, so a
// listener needs to pass no details and repeated calls give the same result. A new value shown on
// this tab has to be written here, or it will stay at what _build gave it.
void HomeScreen::_refresh()
{
    const HomeScreenState &s = *_state;
    _serverName->setText(s.displayedServer());
    _serverCaption->setText(s.serverCaption());
    _serverDot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;")
                                  .arg(css(argb(s.isConnected() ? homeColors::green : homeColors::slate))));
    _serverButton->setEnabled(s.isServerButtonEnabled());
    // The button has no text of its own, only child labels, so screen readers need the name set
    // here. It has to follow the text on each refresh.
    _serverButton->setAccessibleName(s.displayedServer());

    const bool busy = s.isConnectionButtonBusy();
    QColor fill = argb(s.connectButtonColor());
    QColor onFill = argb(kOnStateColor);
    // While busy, the fill and the text on it are faded by different amounts, so the label stays
    // readable on the paler button.
    if (busy) {
        fill.setAlphaF(0.55);
        onFill.setAlphaF(0.75);
    }
    // Rebuilt on each refresh because both colours follow the state. Zero padding leaves the inner
    // spacing to the row's margins.
    _connectButton->setStyleSheet(
        QStringLiteral("QPushButton#home-connection-toggle-button { background: %1; border: none; border-radius: 18px;"
                       " padding: 0px; } QPushButton#home-connection-toggle-button QLabel { color: %2; }")
            .arg(css(fill), css(onFill)));
    // Keeps the state's colour before the busy fading, as a number that can be read through
    // QObject::property.
    _connectButton->setProperty("stateColor", s.connectButtonColor());
    _connectButton->setEnabled(!busy);
    _connectLabel->setFullText(s.connectButtonText());
    // The label's natural width changes with the text, for example between a short and a long
    // caption; this asks the layout to place the centred pair again.
    _connectLabel->updateGeometry();
    _connectButton->setAccessibleName(s.connectButtonText());
    // There is no default branch: a HomeConnectIcon value added without a case would leave the
    // previous glyph on the button.
    switch (s.connectButtonIcon()) {
    case HomeConnectIcon::progress:
        _connectIcon->setGlyph(AppGlyph::progress, onFill);
        break;
    case HomeConnectIcon::close:
        _connectIcon->setGlyph(AppGlyph::close, onFill);
        break;
    case HomeConnectIcon::powerOff:
        _connectIcon->setGlyph(AppGlyph::powerOff, onFill);
        break;
    case HomeConnectIcon::power:
        _connectIcon->setGlyph(AppGlyph::power, onFill);
        break;
    }

    const bool hourglass = s.showsHourglass();
    // Exactly one of the two widgets in the icon box is visible after these two calls.
    _hourglass->setVisible(hourglass);
    _statusIcon->setVisible(!hourglass);
    // The starting value also serves any status that has no case below.
    AppGlyph statusGlyph = AppGlyph::shieldOutline;
    switch (s.statusIcon()) {
    case HomeStatusIcon::hourglass:
        statusGlyph = AppGlyph::hourglass;
        break;
    case HomeStatusIcon::openPadlock:
        statusGlyph = AppGlyph::openPadlock;
        break;
    case HomeStatusIcon::shieldOutline:
        statusGlyph = AppGlyph::shieldOutline;
        break;
    case HomeStatusIcon::shieldCheck:
        statusGlyph = AppGlyph::shieldCheck;
        break;
    case HomeStatusIcon::power:
        statusGlyph = AppGlyph::power;
        break;
    case HomeStatusIcon::errorOutline:
        statusGlyph = AppGlyph::errorOutline;
        break;
    }
    // Set even while the hourglass covers for it, so the icon is already right when it becomes
    // visible again.
    _statusIcon->setGlyph(statusGlyph, argb(s.statusIconColor()));
    _statusTitle->setText(s.statusTitle());
    _statusSubtitle->setText(s.statusSubtitle());

    // The card's icon tells the two cases apart: a badge with access, a gift card without.
    _accessIcon->setGlyph(s.access().hasAccess() ? AppGlyph::premiumBadge : AppGlyph::giftCard,
                          argb(homeColors::accent));
    _accessTitle->setFullText(s.accessCardTitle());
    _accessTitle->updateGeometry();
    _accessSubtitle->setFullText(s.accessCardSubtitle());
    _accessSubtitle->updateGeometry();
    _accessButton->setText(s.accessCardButtonText());
    _accessButton->setEnabled(s.isAccessCardButtonEnabled());
    // Has to come after setText, because it measures the text the button now holds.
    _fitAccessButtonLabel();

    // These texts never depend on the state, but they are set here and not in _build so that a
    // language change reaches them.
    _filteringTitle->setText(screenText("Фильтрация", "Filtering"));
    _filteringText->setText(
        screenText("Используйте VPN только в нужных приложениях и сайтах.", "Use VPN only in the apps and websites you need."));
    _filteringButton->setText(screenText("Открыть", "Open"));
}

// The one-line label of the fixed-width button shrinks until it fits.
void HomeScreen::_fitAccessButtonLabel()
{
    // Leaves 118 - 20 = 98 px for the text; the 20 is the 10 px padding on each side in the style
    // sheet below.
    const int room = kAccessButtonWidth - 20;
    QFont font = _accessButton->font();
    int pixels = 14;
    font.setPixelSize(pixels);
    // Goes down one pixel at a time from 14 and stops at 8 even if the text is still too wide. A
    // label that measures 112 px at size 14 and 97 px at 13 ends up at 13.
    while (pixels > 8 && QFontMetrics(font).horizontalAdvance(_accessButton->text()) > room) {
        font.setPixelSize(--pixels);
    }
    const AppTheme &theme = activeAppTheme();
    // The size goes into the sheet because a font size there overrides one set with setFont. The
    // arg calls are split since the size is a number: the first fills %1 and %2, the next ones %3
    // and %4.
    _accessButton->setStyleSheet(QStringLiteral("QPushButton#home-access-button { background: transparent; color: %1;"
                                                " border: 1px solid %2; border-radius: 16px; padding: 8px 10px;"
                                                " font-size: %3px; font-weight: 600; }"
                                                " QPushButton#home-access-button:disabled { color: %4; }")
                                     .arg(css(theme.outlinedButtonText), css(theme.outlinedButtonBorder))
                                     .arg(pixels)
                                     .arg(css(theme.textFieldLabel)));
}

void HomeScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The root sends this after applying a new language or theme.
    if (event->type() == QEvent::LanguageChange && _state) {
        _applyStyles();
        _refresh();
    }
}

// --- what the state asks of the view ------------------------------------------

bool HomeScreen::isMounted() const
{
    return !isDisposed(this);
}

QCoro::Task<void> HomeScreen::showServerUnreachableDialog(QString message)
{
    // Read once, so the title and the button are in the same language.
    const bool ru = screenIsRussian();
    CentredDialog dialog = centredDialog(QStringLiteral("home-unreachable-dialog"), AppGlyph::wifiOff,
                                         currentThemeRoles().onSurface,
                                         screenText(ru, "Не удалось связаться с сервером", "Could not reach the server"),
                                         message);
    QWidget *content = dialog.frame.content;
    auto *ok = filledButton(screenText(ru, "Понятно", "OK"), QStringLiteral("home-unreachable-ok"), content);
    dialog.frame.actions->addWidget(ok);
    dialog.frame.actions->addStretch(1);
    // The content is both the context and the captured pointer, so the connection ends with the
    // dialog. It is captured by value, which keeps the handler independent of this coroutine's
    // locals.
    QObject::connect(ok, &QPushButton::clicked, content, [content] { closeAppDialog(content); });
    // The dialog carries no answer, so the task simply ends once it is closed.
    co_await showAppDialog(this, content);
}

// Offers the same three choices in both cases; only the title and the question change with
// hasActiveSubscription. The result keeps three outcomes apart: activate, buy, and no choice at
// all.
QCoro::Task<std::optional<HomeScreenPrompts::TrialChoice>> HomeScreen::showTrialDialog(bool hasActiveSubscription)
{
    const bool ru = screenIsRussian();
    DialogFrame frame = makeDialogFrame(QStringLiteral("home-trial-dialog"),
                                        hasActiveSubscription ? screenText(ru, "Добавить пробные дни?", "Add trial days?")
                                                              : screenText(ru, "Доступ не активирован", "Access is not activated"));
    QWidget *content = frame.content;
    frame.body->addWidget(plainLabel(
        hasActiveSubscription
            ? screenText(ru, "Добавить 7 дней пробного периода к действующей подписке Premium?",
                        "Add 7 trial days to your active Premium subscription?")
            : screenText(ru, "Чтобы подключиться, активируйте пробный период на 7 дней или оформите подписку.",
                        "To connect, activate a 7-day trial or purchase a plan."),
        content, QStringLiteral("home-trial-dialog-text")));
    // The three choices stack at full width; the narrow dialog has no room for a row.
    auto *choices = new QVBoxLayout;
    choices->setSpacing(8);
    auto *activate = filledButton(screenText(ru, "Активировать", "Activate"), QStringLiteral("home-trial-activate"), content);
    auto *buy = outlinedButton(screenText(ru, "Купить подписку", "Buy subscription"), QStringLiteral("home-trial-buy"),
                               content);
    auto *cancel = textButton(screenText(ru, "Отмена", "Cancel"), QStringLiteral("home-trial-cancel"), content);
    choices->addWidget(activate);
    choices->addWidget(buy);
    choices->addWidget(cancel);
    frame.body->addLayout(choices);
    // The choice travels as an int, and the await below asks for an int. The type passed here and
    // the one read there have to stay the same.
    QObject::connect(activate, &QPushButton::clicked, content,
                     [content] { closeAppDialog(content, int(TrialChoice::activate)); });
    QObject::connect(buy, &QPushButton::clicked, content, [content] { closeAppDialog(content, int(TrialChoice::buy)); });
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { closeAppDialog(content); });
    const std::optional<int> answer = co_await showAppDialogFor<int>(this, content);
    // Tests whether there is an answer, not its value: activate is 0 and still counts as one.
    // Cancel closes without a value and ends up here.
    if (!answer) {
        co_return std::nullopt;
    }
    // The cast holds because the two buttons above are the only ones that pass a value, and both
    // take it from TrialChoice.
    co_return static_cast<TrialChoice>(*answer);
}

// Only the button for the plans closes with a value. Opening the plans is left to the caller,
// which gets true for it.
QCoro::Task<bool> HomeScreen::showSubscriptionRequiredDialog()
{
    const bool ru = screenIsRussian();
    DialogFrame frame = makeDialogFrame(QStringLiteral("home-subscription-dialog"),
                                        screenText(ru, "Нужна подписка", "A subscription is required"));
    QWidget *content = frame.content;
    frame.body->addWidget(plainLabel(screenText(ru, "Пробный период уже использован. Для подключения оформите подписку.",
                                               "The trial has already been used. Purchase a plan to connect."),
                                     content, QStringLiteral("home-subscription-dialog-text")));
    auto *choices = new QVBoxLayout;
    choices->setSpacing(8);
    auto *open = filledButton(screenText(ru, "Открыть тарифы", "Open plans"), QStringLiteral("home-subscription-open-plans"),
                              content);
    auto *close = textButton(screenText(ru, "Закрыть", "Close"), QStringLiteral("home-subscription-close"), content);
    choices->addWidget(open);
    choices->addWidget(close);
    frame.body->addLayout(choices);
    QObject::connect(open, &QPushButton::clicked, content, [content] { closeAppDialog(content, true); });
    QObject::connect(close, &QPushButton::clicked, content, [content] { closeAppDialog(content); });
    const std::optional<bool> answer = co_await showAppDialogFor<bool>(this, content);
    // Closing without an answer counts as a refusal, so the caller never has to deal with an empty
    // result.
    co_return answer.value_or(false);
}

void HomeScreen::showSnackBar(const QString &text)
{
    // The qualification is needed: inside the class the plain name finds this one-parameter member
    // first, and the call with two arguments would not compile.
    tovra::showSnackBar(this, text);
}

QCoro::Task<std::optional<QString>> HomeScreen::chooseServer(QString selectedValue, QString protocolName)
{
    Navigator *navigator = Navigator::of(this);
    // Without a navigator the caller gets the same result as when the picker is closed without a
    // choice, so it needs no separate case.
    if (!navigator) {
        co_return std::nullopt;
    }
    // Both strings were taken by value, so they can be moved into the new screen. The awaited
    // result is passed on as it is, empty or not.
    co_return co_await navigator->push<QString>(new ServersScreen(std::move(selectedValue), std::move(protocolName)));
}

// Returns true only through the support button, which exists only when offerSupport is set.
// Without the offer the result is therefore false however the dialog is closed.
QCoro::Task<bool> HomeScreen::showVpnErrorDialog(QString message, bool offerSupport)
{
    const bool ru = screenIsRussian();
    CentredDialog dialog = centredDialog(QStringLiteral("home-vpn-error-dialog"), AppGlyph::errorOutline,
                                         currentThemeRoles().error, screenText(ru, "Ошибка VPN", "VPN error"), message);
    QWidget *content = dialog.frame.content;
    // Centred one above the other: side by side they do not fit the narrow dialog.
    auto *actions = new QVBoxLayout;
    actions->setSpacing(6);
    if (offerSupport) {
        auto *support = textButton(screenText(ru, "Написать в поддержку", "Contact support"),
                                   QStringLiteral("home-vpn-error-support"), content);
        actions->addWidget(support, 0, Qt::AlignHCenter);
        QObject::connect(support, &QPushButton::clicked, content, [content] { closeAppDialog(content, true); });
    }
    auto *ok = filledButton(screenText(ru, "Понятно", "OK"), QStringLiteral("home-vpn-error-ok"), content);
    ok->setMinimumWidth(140);
    actions->addWidget(ok, 0, Qt::AlignHCenter);
    // Goes into the body, under the text, and not into the frame's own actions area as in the
    // unreachable-server dialog.
    dialog.frame.body->addLayout(actions);
    QObject::connect(ok, &QPushButton::clicked, content, [content] { closeAppDialog(content); });
    const std::optional<bool> answer = co_await showAppDialogFor<bool>(this, content);
    co_return answer.value_or(false);
}

QCoro::Task<void> HomeScreen::openSupport(QString subject, QString message)
{
    Navigator *navigator = Navigator::of(this);
    // With no navigator the task completes at once, and the caller cannot tell this from a page
    // that was opened and closed.
    if (!navigator) {
        co_return;
    }
    co_await navigator->push(new SupportScreen(std::move(subject), std::move(message)));
}

// Passes the callback on unchanged. No mounted check is added here, so a callback that touches the
// view has to ask isMounted itself.
void HomeScreen::afterNextFrame(std::function<void()> callback)
{
    runAfterNextFrame(std::move(callback));
}

} // namespace tovra
