/*
 * Builds the settings tab: a scrolling column of section cards whose rows show the values of the
 * shared settings store, with the sheets and dialogs that change them. A change in the store
 * rebuilds the body through _redraw, while a change of the VPN controller just switches the taps
 * of the server, protocol and DNS rows. A choice is written to the store first and then handed to
 * the controller; the result of the write returns through _noteSave to the error bar above the
 * list. The actions are coroutines started from taps and left to run on their own. The tab may be
 * destroyed while they wait, so code that resumes has to check a guard or a weak pointer before it
 * touches the tab.
 */
#include "features/settings/presentation/settings_content.h"

#include "shared/widgets/fitted_text.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "core/api/backend_http_client.h"
#include "core/text/grapheme_text.h"
#include "core/vpn/model/vpn_error_texts.h"
#include "engine/async/detach.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "features/settings/data/local_settings_state.h"
#include "features/settings/data/settings_choice_titles.h"
#include "features/settings/data/settings_diagnostics_report.h"
#include "features/settings/data/settings_vpn_actions.h"
#include "features/settings/data/vpn_connection_settings.h"
#include "features/settings/presentation/app_updates_screen.h"
#include "features/settings/presentation/filtering_screen.h"
#include "features/settings/presentation/settings_selection_sheet.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "platform/platform_services.h"
#include "shared/widgets/motion_preferences.h"
#include "shared/widgets/plain_label.h"
#include "shared/widgets/progress_mark.h"
#include "shared/widgets/screen_text.h"
#include "shared/widgets/tap_area.h"
#include "shared/widgets/themed_style.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

namespace tovra {

namespace {

// The route results are not used; awaiting them keeps them observed.
QCoro::Task<void> awaitRoute(QCoro::Task<QVariant> route)
{
    // The task is a by-value parameter, so it lives in this coroutine's frame until it finishes. A
    // reference would dangle as soon as the caller's expression ended.
    co_await std::move(route);
}

// Writes the colour as #AARRGGBB, so the alpha of a translucent colour survives in a style sheet:
// black at alpha 128 becomes #80000000.
QString css(const QColor &color)
{
    return color.name(QColor::HexArgb);
}

// At most `lines` lines, the last one cut with an ellipsis when the text is longer.
class ClampedLabel : public QLabel {
public:
    // The full text is kept apart from the label's own text, which may be a cut version. Measuring
    // starts from the full text at each resize, so words come back when the label grows wider.
    ClampedLabel(const QString &text, int lines, QWidget *parent = nullptr)
        : QLabel(parent)
        , _full(text)
        , _lines(lines)
    {
        // Plain text keeps characters such as < and & from being read as markup.
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setText(text);
        // The width the text would like is ignored, so a long text cannot push its row wider.
        // Titles with a badge replace this policy in titleColumn.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    // Gives the uncut text, whereas text() may end in an ellipsis.
    QString fullText() const { return _full; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        const int available = width();
        // Without a width there is nothing to wrap into, and the loop below would cut the text
        // down to nothing.
        if (available <= 0) {
            return;
        }
        const QFontMetrics metrics(font());
        // Half a line of slack: the wrapped height is not always a whole number of line spacings.
        const int limit = metrics.lineSpacing() * _lines + metrics.lineSpacing() / 2;
        QString shown = _full;
        // With a line spacing of 18 and two lines the limit is 36 + 9 = 45: two wrapped lines of
        // about 36 pass, three of about 54 are cut. The height of 10000 is just room to measure
        // in.
        if (metrics.boundingRect(QRect(0, 0, available, 10000), Qt::TextWordWrap, shown).height() > limit) {
            while (!shown.isEmpty() &&
                   metrics.boundingRect(QRect(0, 0, available, 10000), Qt::TextWordWrap, shown + QChar(0x2026)).height() > limit) {
                // Cuts back to a grapheme boundary, so that a combined character or an emoji is
                // not split in the middle. The loop measures with the ellipsis attached, because
                // the ellipsis itself can start another line.
                shown.truncate(graphemeBoundaryAtOrBefore(shown, shown.size() - 1));
            }
            // Trimmed first, so that no space is left between the last word and the ellipsis.
            shown = shown.trimmed() + QChar(0x2026);
        }
        if (shown != text()) {
            setText(shown);
        }
        // Allows the clamped lines and 4 spare pixels: 18 * 2 + 4 = 40 for two lines of 18. It is
        // set here and not in the constructor because callers set the font after construction, and
        // the line spacing depends on it.
        setMaximumHeight(metrics.lineSpacing() * _lines + 4);
    }

private:
    QString _full;
    int _lines;
};

// The leading 40 × 40 tile with the row's icon in the accent colour.
class LeadingIcon : public QWidget {
public:
    LeadingIcon(const QString &glyph, QWidget *parent) : QWidget(parent), _glyph(glyph) { setFixedSize(40, 40); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Read at each paint and not stored, so a repaint is enough to follow a new theme.
        const QColor accent = activeAppTheme().primary;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(accent, 0.11));
        painter.drawRoundedRect(QRectF(rect()), 14, 14);
        // The icon is a character drawn as text, so its size comes from the font's pixel size: 22
        // within the tile of 40.
        QFont font = this->font();
        font.setPixelSize(22);
        painter.setFont(font);
        painter.setPen(accent);
        painter.drawText(rect(), Qt::AlignCenter, _glyph);
    }

private:
    QString _glyph;
};

// The small spinning ring of the IP check's progress dialog (still when motion is reduced).
class ProgressRing : public QWidget {
public:
    // Whether the ring turns is decided once, here. With reduced motion no timer is started and
    // the arc stays at angle 0.
    explicit ProgressRing(QWidget *parent = nullptr) : QWidget(parent)
    {
        setFixedSize(22, 22);
        if (!MotionPreferences::instance().reduceMotion()) {
            // 18 degrees every 50 ms makes 360 / 18 = 20 steps, one full turn a second. The modulo
            // keeps the angle within 0 to 342.
            _timer = Scheduler::instance().periodic(Milliseconds(50), [this] {
                _angle = (_angle + 18) % 360;
                update();
            });
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The pen is 3 wide and reaches 1.5 to either side of the path, so an inset of 2.5 leaves
        // 1 pixel free at the edge and the stroke is not clipped.
        const QRectF ring = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
        painter.setPen(QPen(withAlpha(activeAppTheme().primary, 0.2), 3));
        painter.drawEllipse(ring);
        painter.setPen(QPen(activeAppTheme().primary, 3, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise. The minus sign turns
        // the ring clockwise: at an angle of 90 the arc starts at -1440 and spans 1600, which is
        // 100 degrees.
        painter.drawArc(ring, -_angle * 16, 100 * 16);
    }

private:
    // The callback captures this, so the timer has to end together with the ring.
    Timer _timer;
    int _angle = 0;
};

// The "soon" pill beside a title.
QLabel *badge(const QString &text, const QString &title)
{
    // Text, fill and border are one accent colour at different opacities, taken when the badge is
    // made. A new theme reaches it through the tab's redraw.
    const QColor accent = activeAppTheme().primary;
    auto *label = new QLabel;
    // The name is built from the row's title, because several badges carry the same text and could
    // not be told apart by it.
    label->setObjectName(QStringLiteral("settings-badge-") + title);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    QFont font = label->font();
    font.setPixelSize(11);
    font.setBold(true);
    label->setFont(font);
    // The badge keeps its own size, so on a narrow row it is the title that gives way.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    label->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 9px;"
                                        " padding: 1px 8px;")
                             .arg(css(accent), css(withAlpha(accent, 0.12)), css(withAlpha(accent, 0.45))));
    return label;
}

// A spacer made as a widget and not as layout spacing, so that it has an object name to be found
// by. Its height of 1 does not influence the height of the row.
QWidget *gap(const QString &name, int width)
{
    auto *spacer = new QWidget;
    spacer->setObjectName(name);
    spacer->setFixedSize(width, 1);
    return spacer;
}

// One row of a section card: icon, title (with an optional badge), subtitle and
// a chevron or a switch. A tap on the row runs its action when it has one.
class SettingsRow : public TapArea {
public:
    // The base class gets a lambda that looks up _action at the moment of the tap. The action can
    // therefore be replaced or taken away later without touching the base.
    SettingsRow(const QString &name, std::function<void()> onTap, QWidget *parent = nullptr)
        : TapArea([this] { _tapped(); }, parent)
    {
        setObjectName(name);
        setAction(std::move(onTap));
    }
    bool tappable() const { return bool(_action); }
    // The row is drawn the same with or without one.
    void setAction(std::function<void()> action)
    {
        _action = std::move(action);
        // The cursor and the property are derived from the stored action, so they have to be set
        // after it. Otherwise they would describe the previous one.
        setCursor(tappable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setProperty("tappable", tappable());
    }

private:
    void _tapped()
    {
        // Calling an empty std::function throws, so a row without an action has to ignore the tap
        // here.
        if (_action) {
            _action();
        }
    }
    std::function<void()> _action;
};

// What a row shows, apart from its switch or chevron. The constructor's defaults let call sites
// give three values for a plain row, four with a badge and five for the inline form.
struct RowSpec {
    RowSpec(QString icon, QString title, QString subtitle, std::optional<QString> badgeText = std::nullopt,
            bool inlineBadgeWithWrappedTitle = false)
        : icon(std::move(icon))
        , title(std::move(title))
        , subtitle(std::move(subtitle))
        , badgeText(std::move(badgeText))
        , inlineBadgeWithWrappedTitle(inlineBadgeWithWrappedTitle)
    {
    }
    QString icon;
    QString title;
    QString subtitle;
    // Besides drawing the pill, a badge on a switch row without an action also changes the margins
    // and the subtitle's object name in switchTile.
    std::optional<QString> badgeText;
    // Has an effect only together with badgeText; without a badge titleColumn takes the ordinary
    // branch.
    bool inlineBadgeWithWrappedTitle = false;
};

// The title column of a row: the title (two lines at most, or one scaled line)
// with the badge after it, and the subtitle under it.
QVBoxLayout *titleColumn(const RowSpec &spec, bool tightMargins)
{
    // The column comes back without a parent, so the caller has to add it to a layout, which then
    // gives its widgets their parent.
    const AppTheme &theme = activeAppTheme();
    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    QFont titleFont;
    titleFont.setPixelSize(15);
    titleFont.setBold(true);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(0);
    // Both badge forms cap and wrap the title in the same way. This one puts title, gap and badge
    // into a widget of their own, under separate object names.
    if (spec.badgeText && spec.inlineBadgeWithWrappedTitle) {
        auto *fit = new QWidget;
        fit->setObjectName(QStringLiteral("settings-inline-fit-") + spec.title);
        auto *fitRow = new QHBoxLayout(fit);
        fitRow->setContentsMargins(0, 0, 0, 0);
        fitRow->setSpacing(0);
        // The title keeps the size of every other row's and wraps, the badge beside it.
        auto *title = new ClampedLabel(spec.title, 2);
        title->setObjectName(QStringLiteral("settings-inline-title-") + spec.title);
        title->setFont(titleFont);
        title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(theme.bodyLarge)));
        // Replaces the Ignored policy set by ClampedLabel, so that the title asks for the width of
        // its text and does not just take what is left.
        title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // The title may not grow past its width on one line plus 4 pixels, so the badge stands
        // right after a short title: a text 120 wide stops at 124. On a narrower row it shrinks
        // and wraps.
        title->setMaximumWidth(QFontMetrics(titleFont).horizontalAdvance(spec.title) + 4);
        fitRow->addWidget(title, 1);
        fitRow->addWidget(gap(QStringLiteral("settings-inline-badge-gap-") + spec.title, tightMargins ? 6 : 8));
        fitRow->addWidget(badge(*spec.badgeText, spec.title), 0, Qt::AlignVCenter);
        // Takes up the width that the capped title leaves. Without it the spare room would be
        // spread between the title and the badge.
        fitRow->addStretch(0);
        fit->setProperty("titleRow", spec.title);
        auto *holder = new QWidget;
        holder->setObjectName(QStringLiteral("settings-title-row-") + spec.title);
        auto *holderRow = new QHBoxLayout(holder);
        holderRow->setContentsMargins(0, 0, 0, 0);
        holderRow->addWidget(fit);
        titleRow->addWidget(holder, 1);
    } else {
        auto *title = new ClampedLabel(spec.title, 2);
        title->setObjectName(QStringLiteral("settings-title-row-") + spec.title);
        title->setFont(titleFont);
        title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(theme.bodyLarge)));
        // The ordinary badge form needs the same policy and cap as the inline one, or the badge
        // would drift to the far end of the row.
        if (spec.badgeText) {
            title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
            title->setMaximumWidth(QFontMetrics(titleFont).horizontalAdvance(spec.title) + 4);
            titleRow->addWidget(title, 1);
            titleRow->addWidget(gap(QStringLiteral("settings-title-badge-gap-") + spec.title, tightMargins ? 6 : 8));
            titleRow->addWidget(badge(*spec.badgeText, spec.title), 0, Qt::AlignVCenter);
            titleRow->addStretch(0);
        } else {
            // Without a badge nothing stands beside the title, so it may use the whole width of
            // the column.
            titleRow->addWidget(title, 1);
        }
    }
    column->addLayout(titleRow);
    auto *subtitle = new ClampedLabel(spec.subtitle, 2);
    subtitle->setObjectName(QStringLiteral("settingsRowSubtitle"));
    QFont subtitleFont;
    subtitleFont.setPixelSize(13);
    subtitle->setFont(subtitleFont);
    subtitle->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(theme.bodyMedium)));
    // The subtitle has to stay the last item of the column: switchTile finds it by that position.
    column->addWidget(subtitle);
    return column;
}

// An empty onTap is allowed and gives a row that looks the same, chevron included, but does not
// react. The network rules row is made that way.
QWidget *actionTile(const RowSpec &spec, std::function<void()> onTap)
{
    auto *row = new SettingsRow(QStringLiteral("settings-action-tile-") + spec.title, std::move(onTap));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 12, 14, 12);
    layout->setSpacing(12);
    layout->addWidget(new LeadingIcon(spec.icon, row), 0, Qt::AlignVCenter);
    // The texts get the stretch, so the icon and the chevron keep their sizes and the texts absorb
    // a change of width.
    layout->addLayout(titleColumn(spec, false), 1);
    auto *chevron = new QLabel(QStringLiteral("\u203A"), row);
    chevron->setObjectName(QStringLiteral("settingsChevron"));
    QFont font = chevron->font();
    font.setPixelSize(24);
    chevron->setFont(font);
    chevron->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(activeAppTheme().bodyMedium)));
    layout->addWidget(chevron, 0, Qt::AlignVCenter);
    return row;
}

// A switch drawn from the theme's switch roles; a check box underneath, for keys and accessibility.
class SettingsSwitch : public QCheckBox {
public:
    using QCheckBox::QCheckBox;
    // The drawing in paintEvent takes its proportions from this size, and switchTile fixes the
    // widget to it.
    QSize sizeHint() const override { return {46, 28}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // The whole area reacts to a click. The check box's own test follows the indicator and label
    // of the style, which are not what is drawn here.
    bool hitButton(const QPoint &point) const override { return rect().contains(point); }
    void paintEvent(QPaintEvent *) override
    {
        const AppTheme &theme = activeAppTheme();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (!isEnabled()) {
            // Set before anything is drawn, so that the outline, track and knob fade together.
            painter.setOpacity(0.45);
        }
        const bool on = isChecked();
        const QRectF track = QRectF(rect()).adjusted(1, 2, -1, -2);
        painter.setPen(QPen(on ? theme.switchOutlineOn : theme.switchOutlineOff, AppTheme::kSwitchOutlineWidth));
        painter.setBrush(on ? theme.switchTrackOn : theme.switchTrackOff);
        painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
        // At 46 by 28 the track runs from 1 to 45 and is 24 high, so the knob measures 24 - 8 =
        // 16. Its left edge is at 1 + 4 = 5 when off and at 45 - 4 - 16 = 25 when on.
        const double knob = track.height() - 8;
        const double x = on ? track.right() - 4 - knob : track.left() + 4;
        painter.setPen(Qt::NoPen);
        painter.setBrush(on ? theme.switchThumbOn : theme.switchThumbOff);
        painter.drawEllipse(QRectF(x, track.top() + 4, knob, knob));
    }
};

// A switch row; without `onChange` the switch is off and disabled.
QWidget *switchTile(const RowSpec &spec, bool value, bool enabled, std::function<void(bool)> onChange,
                    int availableWidth)
{
    // The row itself gets no action: only the switch at its end changes the value, and a tap on
    // the title does nothing.
    auto *row = new SettingsRow(QStringLiteral("settings-switch-tile-") + spec.title, nullptr);
    // Badge rows without an action get narrower margins on a narrow window.
    const bool tight = spec.badgeText && !onChange && availableWidth < 360;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(tight ? 12 : 16, 12, tight ? 10 : 14, 12);
    layout->setSpacing(tight ? 8 : 12);
    layout->addWidget(new LeadingIcon(spec.icon, row), 0, Qt::AlignVCenter);
    QVBoxLayout *column = titleColumn(spec, tight);
    if (spec.badgeText && !onChange) {
        // titleColumn adds the subtitle last, so it is found by its index. widget() returns null
        // for an item that is a layout, hence the check.
        if (auto *subtitle = column->itemAt(column->count() - 1)->widget()) {
            subtitle->setObjectName(QStringLiteral("settings-switch-subtitle-") + spec.title);
        }
    }
    layout->addLayout(column, 1);
    auto *toggle = new SettingsSwitch(row);
    toggle->setObjectName(QStringLiteral("settingsSwitch"));
    toggle->setFixedSize(toggle->sizeHint());
    toggle->setAccessibleName(spec.title);
    // Without onChange the passed value is not used, so an unavailable setting cannot appear to be
    // on.
    toggle->setChecked(onChange ? value : false);
    toggle->setEnabled(onChange && enabled);
    if (onChange) {
        // clicked follows the user's action and is not sent by setChecked, so filling in the
        // stored value cannot write it back. The row is the context object, which ends the
        // connection when the row is deleted.
        QObject::connect(toggle, &QCheckBox::clicked, row, [onChange](bool checked) { onChange(checked); });
    }
    layout->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

// A section card, painted in the theme's card colour.
class SectionCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(activeAppTheme().divider, 1));
        painter.setBrush(activeAppTheme().card);
        // Half a pixel of inset puts the 1 pixel outline on whole pixels, so it stays sharp and is
        // not clipped at the widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
    }
};

// The line begins where the titles do: 16 of row margin, 40 of icon and 12 of spacing make the 68
// of its left margin. A change to those sizes in the tiles has to be repeated here.
QWidget *divider()
{
    auto *line = new QWidget;
    line->setObjectName(QStringLiteral("settingsDivider"));
    line->setFixedHeight(1);
    // Asks Qt to paint the background from the style sheet on this otherwise bare widget.
    line->setAttribute(Qt::WA_StyledBackground);
    line->setStyleSheet(QStringLiteral("background: %1; margin-left: 68px;").arg(css(activeAppTheme().divider)));
    return line;
}

QString protocolDisplayName(LocalProtocol protocol)
{
    // The switch has no default case, so a compiler can warn when a protocol is added without a
    // name. The return after it answers for a number that matches no enumerator.
    switch (protocol) {
    case LocalProtocol::wireGuard: return QStringLiteral("WireGuard");
    case LocalProtocol::amneziaWg: return QStringLiteral("AmneziaWG");
    case LocalProtocol::vlessReality: return QStringLiteral("VLESS + REALITY");
    case LocalProtocol::hysteria: return QStringLiteral("Hysteria");
    }
    return QStringLiteral("VLESS + REALITY");
}

// The filled look is the one without the property; the text role marks the quieter buttons.
QPushButton *dialogButton(const QString &text, const QString &name, bool filled)
{
    auto *button = new QPushButton(text);
    button->setObjectName(name);
    if (!filled) {
        button->setProperty("tovraRole", QStringLiteral("text"));
    }
    return button;
}

// The card a dialog's content sits on is drawn by the dialog; texts take its foreground.
QWidget *dialogContent(const QString &name)
{
    auto *content = new QWidget;
    content->setObjectName(name);
    return content;
}

// Each chooser stores the setting first, then starts the controller's change
// without waiting for it, so that the sheet closes at once. A setting the file did
// not take holds for this run all the same and the row shows it, so the connection
// is handed it too and the two never part; the result says whether it was saved.
QCoro::Task<SettingsWrite> chooseDnsMode(LocalSettingsState *settings, std::shared_ptr<VpnController> controller,
                                         std::shared_ptr<VpnSettingsChange> change, LocalDnsMode mode)
{
    // The pointers are by-value parameters and live in the coroutine's frame, so the controller
    // and the change object outlast this wait even if the tab lets go of them.
    const SettingsWrite write = co_await settings->setDnsMode(mode);
    // The controller takes DNS servers and protocol in one call, so a new DNS mode is sent with
    // the protocol unchanged. The protocol is read after the write, so it is the one in force by
    // then.
    change->start(controller, controller->changeProtocol(vpnDnsServers(mode), vpnProtocolName(settings->protocol())));
    co_return write;
}

QCoro::Task<SettingsWrite> chooseProtocol(LocalSettingsState *settings, std::shared_ptr<VpnController> controller,
                                          std::shared_ptr<VpnSettingsChange> change, LocalProtocol protocol)
{
    const SettingsWrite write = co_await settings->setProtocol(protocol);
    // The counterpart of chooseDnsMode: here the protocol is new and the DNS servers are worked
    // out from the stored mode.
    change->start(controller, controller->changeProtocol(vpnDnsServers(settings->dnsMode()), vpnProtocolName(protocol)));
    co_return write;
}

QCoro::Task<SettingsWrite> chooseDefaultServer(LocalSettingsState *settings, std::shared_ptr<VpnController> controller,
                                               std::shared_ptr<VpnSettingsChange> change, LocalDefaultServer server)
{
    const SettingsWrite write = co_await settings->setDefaultServer(server);
    // A new server is sent together with the current DNS servers and protocol, so the controller
    // gets the full set of connection values and not the server alone.
    change->start(controller, controller->changeServer(vpnControllerValue(server), vpnDnsServers(settings->dnsMode()),
                                                        vpnProtocolName(settings->protocol())));
    co_return write;
}

// The language is read at the call, so a text already on the screen changes its language only when
// it is asked for again.
QString notSavedText()
{
    return settingsNotSavedText(currentAppLanguage());
}

// Takes the strings as a parameter so that the language sheet can build the same list a second
// time, in the language just chosen.
QList<SettingsSelectionOption> languageOptions(const AppStrings &s)
{
    QList<SettingsSelectionOption> options;
    for (LocalLanguage language : kLocalLanguages) {
        // The enumerator travels through the sheet as an int and is cast back in the callback that
        // stores it, so both ends have to use the same enum.
        options.append({int(language), s.languageModeTitle(language), {}, true});
    }
    return options;
}

} // namespace

SettingsContent::SettingsContent(std::shared_ptr<VpnController> vpnController, QWidget *parent)
    : SettingsContent(std::move(vpnController), SettingsContentOptions{}, parent)
{
}

SettingsContent::SettingsContent(std::shared_ptr<VpnController> vpnController, SettingsContentOptions options,
                                 QWidget *parent)
    : QWidget(parent)
    , _settings(LocalSettingsState::instance())
    , _vpnController(std::move(vpnController))
    , _options(std::move(options))
{
    setObjectName(QStringLiteral("settingsContent"));
    // Options left empty get the ordinary services. This one is a factory: a repository with its
    // HTTP client is made when the server sheet asks for it, not when the tab is built.
    if (!_options.serversRepository) {
        _options.serversRepository = [] {
            return std::make_shared<BackendServersRepository>(std::make_shared<BackendHttpClient>(),
                                                              BackendServersRepository::kCacheTime);
        };
    }
    // Unlike the repository this is one shared object, used for each IP check made from this tab.
    if (!_options.ipCheck) {
        _options.ipCheck = std::make_shared<IpCheckService>();
    }
    // Also a factory, because each visit pushes a new screen onto the navigator.
    if (!_options.filteringScreen) {
        _options.filteringScreen = [] { return new FilteringScreen(); };
    }

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // Above the list, so that it is seen wherever the list stands.
    _errorBar = new QWidget(this);
    _errorBar->setObjectName(QStringLiteral("settingsErrorBar"));
    auto *errorRow = new QVBoxLayout(_errorBar);
    errorRow->setContentsMargins(16, 12, 16, 0);
    _error = new QLabel(_errorBar);
    _error->setObjectName(QStringLiteral("settingsError"));
    _error->setTextFormat(Qt::PlainText);
    _error->setWordWrap(true);
    QFont errorFont = _error->font();
    errorFont.setPixelSize(14);
    _error->setFont(errorFont);
    errorRow->addWidget(_error);
    _errorBar->hide();
    outer->addWidget(_errorBar);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Makes the holder follow the width of the scroll area. With the horizontal bar off, wider
    // content could not be reached.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto *holder = new QWidget(scroll);
    // This layout stays for the life of the tab; _redraw replaces the single content widget inside
    // it.
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(16, 12, 16, 20);
    scroll->setWidget(holder);
    outer->addWidget(scroll);

    // The listener is in place before loading starts below, so a change that arrives during
    // loading is not missed.
    _settingsListener = _settings.addListener(this, [this] { _onSettingsChanged(); });
    // The starting value for _onVpnStateChanged, which compares against it and acts on a
    // difference alone.
    _lastVpnLifecycleBusy = _vpnLifecycleBusy();
    _listenToController();
    // Draws once straight away, so the tab is not blank while the settings load; _loadSettings
    // draws again when they are there.
    _redraw();
    detach(_loadSettings(), QStringLiteral("load the settings"));
}

SettingsContent::~SettingsContent()
{
    // Marked before the rest is torn down. A QPointer still points at the tab while this
    // destructor runs, so code that tests isDisposed as well learns that the tab is going.
    markDisposed(this);
    _settings.removeListener(_settingsListener);
    QObject::disconnect(_vpnListener);
}

// Replaces the controller while the tab stays open. Null is accepted: the guarded rows then stay
// tappable, but their sheets return at once.
void SettingsContent::setVpnController(std::shared_ptr<VpnController> vpnController)
{
    if (vpnController == _vpnController) {
        return;
    }
    // The old connection has to go first, because _listenToController overwrites the handle and
    // the tab would keep hearing the old controller.
    QObject::disconnect(_vpnListener);
    _vpnController = std::move(vpnController);
    // The new controller may be busy already and need not report a change soon, so its state is
    // read now and applied to the rows below.
    _lastVpnLifecycleBusy = _vpnLifecycleBusy();
    _listenToController();
    _applyVpnLifecycleBusy();
}

void SettingsContent::_listenToController()
{
    // Adds a connection without dropping an earlier one, so a caller that swaps controllers has to
    // disconnect before. With a null controller the handle is left as it was.
    if (_vpnController) {
        _vpnListener = _vpnController->addListener(this, [this] { _onVpnStateChanged(); });
    }
}

bool SettingsContent::_vpnLifecycleBusy() const
{
    // No controller counts as not busy.
    return _vpnController && isVpnLifecycleBusy(_vpnController->state());
}

QCoro::Task<void> SettingsContent::_loadSettings()
{
    MountedGuard guard(this);
    // Until this returns the tab shows its busy bar, so no row can display or change a value that
    // has not been read.
    co_await _settings.ensureLoaded();
    // Windows is asked once (the root asks after its first frame); the answer comes
    // with a change, redrawn then.
    detach(_settings.ensureLaunchOnStartupRead(), QStringLiteral("read launch at sign-in"));
    if (guard) {
        // Cleared before the redraw, since _redraw chooses between the busy bar and the cards by
        // this flag.
        _loading = false;
        _redraw();
    }
}

void SettingsContent::_onSettingsChanged()
{
    // The rows keep no copies of their values but are filled while drawing, so a full redraw is
    // what brings them up to date.
    _redraw();
}

void SettingsContent::_onVpnStateChanged()
{
    // Compares the derived flag and not the state itself, so moving between two states that are
    // both busy, or both idle, does nothing.
    const bool busy = _vpnLifecycleBusy();
    if (busy != _lastVpnLifecycleBusy) {
        _lastVpnLifecycleBusy = busy;
        // Only the taps of three rows follow it: the tab is not built again for each
        // flip of a connect or a disconnect, which mostly happen while it is hidden.
        _applyVpnLifecycleBusy();
    }
}

void SettingsContent::_applyVpnLifecycleBusy()
{
    const bool busy = _vpnLifecycleBusy();
    for (const auto &[row, action] : std::as_const(_busyGuardedRows)) {
        // The list holds weak pointers, because a redraw deletes the rows; an entry whose row has
        // gone is skipped.
        if (row) {
            // The cast holds because _redraw fills the list with rows from actionTile, which are
            // SettingsRow objects; another kind of widget must not be added. The list keeps the
            // action itself, so it can be given back once the connection is idle.
            static_cast<SettingsRow *>(row.data())->setAction(busy ? nullptr : action);
        }
    }
}

// The text is not stored, just the flag, so after a change of language the next redraw shows it in
// the new one.
std::optional<QString> SettingsContent::errorText() const
{
    if (!_settingsNotSaved) {
        return std::nullopt;
    }
    return notSavedText();
}

void SettingsContent::_setSettingsNotSaved(bool notSaved)
{
    // Several saves in a row with the same outcome leave the bar alone.
    if (notSaved != _settingsNotSaved) {
        _settingsNotSaved = notSaved;
        _showErrorText();
    }
}

void SettingsContent::_showErrorText()
{
    const std::optional<QString> text = errorText();
    // Taken at every redraw, which a new theme makes too.
    const AppTheme &theme = activeAppTheme();
    const QString style =
        QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 14px; padding: 10px 12px;")
            .arg(css(theme.errorBoxText), css(theme.errorBoxBackground), css(theme.errorBoxBorder));
    // Qt restyles a widget whenever a style sheet is set, even an equal one, and this runs at each
    // redraw.
    if (_error->styleSheet() != style) {
        _error->setStyleSheet(style);
    }
    _error->setText(text.value_or(QString()));
    // The bar is hidden as a whole, not just emptied, so its margins and frame take no room above
    // the list.
    _errorBar->setVisible(text.has_value());
}

// Runs a change to its end and passes the outcome two ways: to the tab's error bar and, as the
// returned text, to the sheet that asked. An empty result means there is nothing to tell.
QCoro::Task<std::optional<QString>> SettingsContent::_noteSave(QPointer<SettingsContent> self,
                                                                QCoro::Task<SettingsWrite> change)
{
    const SettingsWrite write = co_await std::move(change);
    // The language is read after the write, so when the change was to the language itself the text
    // is already in the new one.
    const std::optional<QString> text = settingsWriteScreenText(write, currentAppLanguage());
    if (self && !isDisposed(self.data())) {
        // This also clears the bar: after a failed save, the next one that goes through passes
        // false and the notice disappears.
        self->_setSettingsNotSaved(text.has_value());
    }
    co_return text;
}

// A switch has no sheet to show the text in, so the text is dropped here; the error bar has been
// updated by then.
QCoro::Task<void> SettingsContent::_noteSwitch(QPointer<SettingsContent> self, QCoro::Task<SettingsWrite> change)
{
    (void)co_await _noteSave(self, std::move(change));
}

void SettingsContent::changeEvent(QEvent *event)
{
    // The root sends it after a new theme or language: every colour is taken anew.
    if (event->type() == QEvent::LanguageChange) {
        _redraw();
    }
    QWidget::changeEvent(event);
}

// The rows arrive without a parent, and adding them to the card's layout hands them over to the
// card. The same widgets must not be used for a second card.
QWidget *SettingsContent::_buildSectionCard(const QString &name, const QString &title, const QString &description,
                                            const QList<QWidget *> &rows)
{
    const AppTheme &theme = activeAppTheme();
    auto *card = new SectionCard;
    card->setObjectName(name);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 14, 0, 6);
    column->setSpacing(0);
    auto *header = new QVBoxLayout;
    header->setContentsMargins(16, 0, 16, 6);
    header->setSpacing(2);
    auto *heading = plainLabel(title, 17, true, theme.bodyLarge);
    heading->setObjectName(QStringLiteral("settingsSectionTitle"));
    header->addWidget(heading);
    auto *text = plainLabel(description, 13, false, theme.bodyMedium);
    text->setObjectName(QStringLiteral("settingsSectionDescription"));
    header->addWidget(text);
    column->addLayout(header);
    for (int i = 0; i < rows.size(); ++i) {
        // Dividers stand between rows and not above the first: three rows get two lines.
        if (i > 0) {
            column->addWidget(divider());
        }
        column->addWidget(rows[i]);
    }
    return card;
}

// Builds the whole body anew from the store. Nothing is carried over from the old content, so
// widget pointers into it must not be kept across a call, except weakly.
void SettingsContent::_redraw()
{
    _showErrorText();
    if (_content) {
        // Hidden at once because the deletion waits for the event loop; until then a visible old
        // body would share the layout with the new one.
        _content->hide();
        _content->deleteLater(); // the control that asked for this may still be on the stack
    }
    _content = new QWidget(_body->parentWidget());
    _content->setObjectName(QStringLiteral("settingsBody"));
    auto *layout = new QVBoxLayout(_content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    _body->addWidget(_content, 1);

    if (_loading) {
        addCentredBusyBar(layout, _content, QStringLiteral("settingsLoading"));
        _content->show();
        // Returns before any rows are made. The finished load sets the flag and calls this again.
        return;
    }

    const AppStrings s = AppStrings::current();
    const bool ru = s.language() == LocalLanguage::russian;
    // Russian is taken as written, while the English text goes through the translation table,
    // which serves the other languages too. The literals are read as UTF-8.
    const auto pick = [ru](const char *russian, const char *english) {
        return ru ? QString::fromUtf8(russian) : translateCurrentAppString(QString::fromUtf8(english));
    };
    // A tab that has no width yet is taken to be 390 wide. That is above the 360 under which
    // switchTile narrows its margins, so the rows get the ordinary ones.
    const int width = this->width() > 0 ? this->width() : 390;
    QPointer<SettingsContent> self(this);
    // Server, protocol and DNS take no taps while the connection is being changed.
    _busyGuardedRows.clear();
    const auto unlessBusy = [this, self](const RowSpec &spec, QCoro::Task<void> (SettingsContent::*action)()) {
        const std::function<void()> open = [self, action] {
            if (self) {
                detach((self->*action)(), QStringLiteral("settings sheet"));
            }
        };
        QWidget *row = actionTile(spec, open);
        // Row and action are stored as a pair, so that _applyVpnLifecycleBusy can take the action
        // away and later restore the same one.
        _busyGuardedRows.append({QPointer<QWidget>(row), open});
        return row;
    };
    // Turns a member coroutine into a row action. The lambda keeps just the pointer of the
    // description, so what must be a string literal or live as long.
    const auto run = [self](QCoro::Task<void> (SettingsContent::*action)(), const char *what) -> std::function<void()> {
        return [self, action, what] {
            if (self) {
                detach((self->*action)(), QString::fromLatin1(what));
            }
        };
    };
    // The switch callbacks reach the store through this pointer and not through the tab, so a
    // write does not depend on the tab still being there.
    LocalSettingsState *settings = &_settings;

    layout->addWidget(_buildSectionCard(
        QStringLiteral("settingsConnectionSection"), s.connectionSection(), pick("VPN и маршрутизация.", "VPN and routing."),
        {actionTile({QStringLiteral("\u2261"), s.filtering(), s.appsAndSites()}, [self] {
             if (self) {
                 self->_openFiltering();
             }
         }),
         switchTile({QStringLiteral("\u26A1"), s.autoConnect(), s.autoConnectSubtitle()}, _settings.autoConnect(), true,
                    [self, settings](bool value) {
                        // The tab is not checked here: the value is stored in either case, and
                        // _noteSave tests the pointer before it updates the error bar.
                        detach(_noteSwitch(self, settings->setAutoConnect(value)), QStringLiteral("set auto-connect"));
                    },
                    width),
         switchTile({QStringLiteral("\u21AF"), s.resilientConnection(), s.resilientConnectionSubtitle(), s.soonBadge(), true},
                    false, false, nullptr, width),
         unlessBusy({QStringLiteral("\u25CE"), s.defaultServer(), defaultServerTitle(s, _settings.defaultServer())},
                    &SettingsContent::_showDefaultServerSheet)}));

    layout->addWidget(_buildSectionCard(
        QStringLiteral("settingsNetworkSection"), s.networkSection(),
        pick("Протокол, DNS и защита.", "Protocol, DNS, and safety."),
        {unlessBusy({QStringLiteral("\u21C4"), s.protocol(), protocolDisplayName(_settings.protocol())},
                    &SettingsContent::_showProtocolSheet),
         unlessBusy({QStringLiteral("\u25A4"), QStringLiteral("DNS"), dnsModeTitle(s, _settings.dnsMode())},
                    &SettingsContent::_showDnsSheet),
         switchTile({QStringLiteral("\u25C8"), QStringLiteral("Kill Switch"), s.killSwitchSubtitle(), s.soonBadge()}, false,
                    false, nullptr, width),
         switchTile({QStringLiteral("\u2726"), s.gameMode(), s.gameModeSubtitle(), s.soonBadge()}, false, false, nullptr,
                    width),
         [&] {
             // A badge row of the other kind: it has a chevron and no switch, and the missing
             // action makes a tap do nothing.
             RowSpec spec{QStringLiteral("\u25C9"), s.networkRules(), s.networkRulesSubtitle(), s.soonBadge()};
             return actionTile(spec, nullptr);
         }()}));

    layout->addWidget(_buildSectionCard(
        QStringLiteral("settingsAppSection"), s.startupSafetySection(),
        pick("Запуск и уведомления.", "Startup and notifications."),
        {switchTile({QStringLiteral("\u25B6"), s.launchOnStartup(), s.launchOnStartupSubtitle()}, _settings.launchOnStartup(),
                    !_startupBusy,
                    [self](bool value) {
                        // Unlike the other switches this one runs a member coroutine that needs
                        // the tab for its busy flag, so the pointer is tested first.
                        if (self) {
                            detach(self->_setStartup(value), QStringLiteral("set launch at sign-in"));
                        }
                    },
                    width),
         switchTile({QStringLiteral("\u266A"), s.notifications(), s.notificationsSubtitle()}, _settings.notificationsEnabled(),
                    true,
                    [self, settings](bool value) {
                        detach(_noteSwitch(self, settings->setNotificationsEnabled(value)),
                               QStringLiteral("set notifications"));
                    },
                    width)}));

    layout->addWidget(_buildSectionCard(
        QStringLiteral("settingsInterfaceSection"), s.interfaceSection(), pick("Язык и тема.", "Language and theme."),
        {actionTile({QStringLiteral("A\u0430"), s.languageTitle(), s.languageModeTitle(_settings.language())},
                    run(&SettingsContent::_showLanguageSheet, "language sheet")),
         actionTile({QStringLiteral("\u263E"), s.themeTitle(), themeModeTitle(s, _settings.themeMode())},
                    run(&SettingsContent::_showThemeSheet, "theme sheet"))}));

    layout->addWidget(_buildSectionCard(
        QStringLiteral("settingsSystemSection"), s.systemSection(),
        pick("Проверка и служебные действия.", "Checks and service actions."),
        {actionTile({QStringLiteral("\u2295"), s.checkIp(), s.checkIpSubtitle()}, run(&SettingsContent::_checkIp, "check IP")),
         actionTile({QStringLiteral("\u21BB"), pick("Обновление Tovra", "Tovra updates"),
                     pick("Новая версия прямо в приложении.", "Get new versions in the app.")},
                    [self] {
                        if (self) {
                            self->_openUpdates();
                        }
                    }),
         actionTile({QStringLiteral("\u2750"), s.copyLogs(), s.copyLogsSubtitle()},
                    run(&SettingsContent::_copyDiagnostics, "copy diagnostics")),
         actionTile({QStringLiteral("\u27F2"), s.resetVpnSettings(), s.resetVpnSettingsSubtitle()},
                    run(&SettingsContent::_confirmResetVpnSettings, "reset VPN settings"))}));
    // Takes the spare height in a tall window, so the cards stay at the top with their natural
    // heights.
    layout->addStretch(1);
    // The guarded rows were just made with their actions. If the connection is being changed right
    // now, those are taken away again before the content is shown.
    _applyVpnLifecycleBusy();
    _content->show();
}

// ---- screens ----

void SettingsContent::_openFiltering()
{
    // Without a navigator nothing happens. The screen is created after this test, so no widget is
    // left over without an owner.
    if (Navigator *navigator = Navigator::of(this)) {
        detach(awaitRoute(navigator->push(_options.filteringScreen())), QStringLiteral("open filtering screen"));
    }
}

void SettingsContent::_openUpdates()
{
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        return;
    }
    // The screen may outlive the controller's owner: it then refuses to install.
    std::weak_ptr<VpnController> controller = _vpnController;
    AppUpdateMayInstall mayInstall = [controller]() -> QCoro::Task<bool> {
        // Locked before the first wait, with the strong pointer kept in the coroutine's frame. The
        // controller therefore stays alive until its answer has come, even if its owner lets go
        // meanwhile.
        const std::shared_ptr<VpnController> current = controller.lock();
        // An expired pointer and a controller that is already disposed both count as a refusal.
        if (!current || current->isDisposed()) {
            co_return false;
        }
        co_return co_await current->canInstallAppUpdate();
    };
    detach(awaitRoute(navigator->push(new AppUpdatesScreen(std::move(mayInstall)))), QStringLiteral("open updates screen"));
}

void SettingsContent::_showMessage(const QString &text)
{
    showSnackBar(this, text);
}

// ---- launch at sign-in ----

QCoro::Task<void> SettingsContent::_setStartup(bool value)
{
    // A second request is dropped while the first is still running. The switch is disabled then as
    // well, but a callback could already be on its way.
    if (_startupBusy) {
        co_return;
    }
    MountedGuard guard(this);
    // Set before the redraw, which reads it to draw the switch disabled.
    _startupBusy = true;
    _redraw();
    bool failed = false;
    try {
        co_await _settings.setLaunchOnStartup(value);
    } catch (...) {
        // The failure is just noted here. The message has to wait for the guard check below,
        // because the tab may have gone during the call.
        failed = true;
    }
    if (!guard) {
        co_return;
    }
    if (failed) {
        _showMessage(screenText("Не удалось изменить автозапуск Windows.", "Could not change Windows startup."));
    }
    _startupBusy = false;
    // The switch is drawn from the store again, so after a failure it shows what the store holds
    // and not what the user tapped.
    _redraw();
}

// ---- selection sheets ----

QCoro::Task<void> SettingsContent::_showThemeSheet()
{
    const AppStrings s = AppStrings::current();
    QList<SettingsSelectionOption> options;
    for (LocalAppThemeMode mode : kLocalAppThemeModes) {
        options.append({int(mode), themeModeTitle(s, mode), {}, true});
    }
    LocalSettingsState *settings = &_settings;
    QPointer<SettingsContent> self(this);
    // Named first: g++ 12 destroys the temporaries of a co_await expression twice.
    QCoro::Task<void> sheet = showSettingsSelectionSheet(this, s.themeTitle(), s.themeSheetDescription(), options,
                                        int(_settings.themeMode()), [self, settings](QVariant value) {
                                            // The sheet gets the text that _noteSave returns,
                                            // while the error bar of the tab is updated on the
                                            // way.
                                            return _noteSave(self, settings->setThemeMode(LocalAppThemeMode(value.toInt())));
                                        });
    co_await std::move(sheet);
}

QCoro::Task<void> SettingsContent::_showLanguageSheet()
{
    const AppStrings s = AppStrings::current();
    LocalSettingsState *settings = &_settings;
    QPointer<SettingsContent> self(this);
    // A language that was not saved is in force all the same: the sheet reads anew in it.
    const auto textsNow = [] {
        // Read anew at the call. The strings taken at the top of this method still belong to the
        // language in force when the sheet was opened.
        const AppStrings now = AppStrings::current();
        return SettingsSheetTexts{now.languageTitle(), now.languageSheetDescription(), languageOptions(now)};
    };
    // Named first: g++ 12 destroys the temporaries of a co_await expression twice.
    QCoro::Task<void> sheet = showSettingsSelectionSheet(this, s.languageTitle(), s.languageSheetDescription(),
                                        languageOptions(s), int(_settings.language()), [self, settings](QVariant value) {
                                            return _noteSave(self, settings->setLanguage(LocalLanguage(value.toInt())));
                                        }, textsNow);
    co_await std::move(sheet);
}

QCoro::Task<void> SettingsContent::_showDnsSheet()
{
    // The row's tap is already off while the connection is busy. This test also covers a missing
    // controller, which leaves the row tappable.
    if (_vpnLifecycleBusy() || !_vpnController) {
        co_return;
    }
    const AppStrings s = AppStrings::current();
    QList<SettingsSelectionOption> options;
    for (LocalDnsMode mode : kLocalDnsModes) {
        options.append({int(mode), dnsModeTitle(s, mode), {}, true});
    }
    // Shared between the sheet's callback, which starts the change, and this coroutine, which
    // waits for it after the sheet. If the sheet is dismissed, the object stays unstarted.
    auto change = std::make_shared<VpnSettingsChange>();
    LocalSettingsState *settings = &_settings;
    // The choice goes to the controller that was checked above, even if setVpnController puts
    // another one in its place while the sheet is open.
    std::shared_ptr<VpnController> controller = _vpnController;
    QPointer<SettingsContent> self(this);
    // Named first: g++ 12 destroys the temporaries of a co_await expression twice.
    QCoro::Task<void> sheet = showSettingsSelectionSheet(this, QStringLiteral("DNS"), {}, options, int(_settings.dnsMode()),
                                        [self, settings, controller, change](QVariant value) {
                                            return _noteSave(self, chooseDnsMode(settings, controller, change,
                                                                                 LocalDnsMode(value.toInt())));
                                        });
    co_await std::move(sheet);
    // Comes after the sheet, so the user is not held there while the connection changes; a failure
    // is then told on the tab.
    QCoro::Task<bool> finish = _finishVpnLifecycleOperation(change);
    co_await std::move(finish);
}

QCoro::Task<void> SettingsContent::_showProtocolSheet()
{
    if (_vpnLifecycleBusy() || !_vpnController) {
        co_return;
    }
    const AppStrings s = AppStrings::current();
    // This English text bypasses the translation table.
    const QString unavailable = s.language() == LocalLanguage::russian ? QStringLiteral("Не работает")
                                                                       : QStringLiteral("Unavailable");
    QList<SettingsSelectionOption> options;
    for (LocalProtocol protocol : kLocalProtocols) {
        // One protocol can be chosen; the others are listed with a note and disabled, so the user
        // still sees them.
        const bool offered = protocol == LocalProtocol::vlessReality;
        options.append({int(protocol), protocolDisplayName(protocol), offered ? QString() : unavailable, offered});
    }
    auto change = std::make_shared<VpnSettingsChange>();
    LocalSettingsState *settings = &_settings;
    std::shared_ptr<VpnController> controller = _vpnController;
    QPointer<SettingsContent> self(this);
    // Named first: g++ 12 destroys the temporaries of a co_await expression twice.
    QCoro::Task<void> sheet = showSettingsSelectionSheet(this, s.protocol(), {}, options, int(_settings.protocol()),
                                        [self, settings, controller, change](QVariant value) {
                                            return _noteSave(self, chooseProtocol(settings, controller, change,
                                                                                  LocalProtocol(value.toInt())));
                                        });
    co_await std::move(sheet);
    QCoro::Task<bool> finish = _finishVpnLifecycleOperation(change);
    co_await std::move(finish);
}

QCoro::Task<void> SettingsContent::_showDefaultServerSheet()
{
    if (_vpnLifecycleBusy() || !_vpnController) {
        co_return;
    }
    MountedGuard guard(this);
    std::shared_ptr<VpnController> controller = _vpnController;
    QSet<QString> online;
    // Online servers are looked up for this protocol alone. With another one the set stays empty
    // and the choices are made without it.
    if (_settings.protocol() == LocalProtocol::vlessReality) {
        QCoro::Task<QSet<QString>> load = loadOnlineCascadeIds(_options.serversRepository(), kDefaultServerCatalogueWait);
        online = co_await std::move(load);
    }
    // The sheet needs the tab as its parent, and the tab may have been closed while the servers
    // were loading.
    if (!guard) {
        co_return;
    }
    const AppStrings s = AppStrings::current();
    // Read after the wait, so the marked option is the one in force when the sheet opens.
    const LocalDefaultServer current = _settings.defaultServer();
    QList<SettingsSelectionOption> options;
    for (LocalDefaultServer server : defaultServerChoices(current, online)) {
        options.append({int(server), defaultServerTitle(s, server), {}, true});
    }
    auto change = std::make_shared<VpnSettingsChange>();
    LocalSettingsState *settings = &_settings;
    QPointer<SettingsContent> self(this);
    // Named first: g++ 12 destroys the temporaries of a co_await expression twice.
    QCoro::Task<void> sheet = showSettingsSelectionSheet(this, s.defaultServer(), s.defaultServerSheetDescription(), options, int(current),
                                        [self, settings, controller, change](QVariant value) {
                                            return _noteSave(self, chooseDefaultServer(settings, controller, change,
                                                                                       LocalDefaultServer(value.toInt())));
                                        });
    co_await std::move(sheet);
    QCoro::Task<bool> finish = _finishVpnLifecycleOperation(change);
    co_await std::move(finish);
}

QCoro::Task<bool> SettingsContent::_finishVpnLifecycleOperation(std::shared_ptr<VpnSettingsChange> change)
{
    // Nothing started means nothing can have failed, so the answer is true. A dismissed sheet ends
    // here without a message, and a reset without a connection change still counts as done.
    if (!change || !change->isStarted()) {
        co_return true;
    }
    MountedGuard guard(this);
    // Read from the controller the change was started on, whatever the tab holds by then.
    const std::optional<VpnSettingsChangeFailure> failure = co_await change->finish();
    if (!guard) {
        // False here means that the tab is gone, not that the change failed. Callers that go on
        // need a guard of their own to tell the two apart.
        co_return false;
    }
    if (failure) {
        _showMessage(vpnErrorMessage(failure->code, screenIsRussian()));
        co_return false;
    }
    co_return true;
}

// ---- IP check ----

QCoro::Task<void> SettingsContent::_checkIp()
{
    MountedGuard guard(this);
    const AppStrings s = AppStrings::current();
    const AppTheme &theme = activeAppTheme();
    auto *content = dialogContent(QStringLiteral("ipCheckLoadingDialog"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(14);
    column->addWidget(plainLabel(s.checkIp(), 18, true, theme.onSurface));
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    auto *ring = new ProgressRing;
    ring->setObjectName(QStringLiteral("ipCheckProgress"));
    row->addWidget(ring, 0, Qt::AlignVCenter);
    row->addWidget(plainLabel(screenText("Проверяем внешний IP...", "Checking external IP..."), 14, false, theme.onSurface), 1);
    column->addLayout(row);

    // Tells whether the progress dialog is still open. watch clears it when the dialog ends, and
    // the closing function clears it too, so the dialog is not closed twice.
    auto loadingOpen = std::make_shared<bool>(true);
    QPointer<QWidget> loading(content);
    // The dialog and the flag are parameters, which a coroutine copies into its own frame.
    // Captures would belong to the lambda object, which is gone once this method returns.
    const auto watch = [](QCoro::Task<QVariant> dialog, std::shared_ptr<bool> open) -> QCoro::Task<void> {
        co_await std::move(dialog);
        *open = false;
    };
    // Detached, because the check has to run while the dialog is open; awaiting it here would wait
    // for a dialog that this method itself must close.
    detach(watch(showAppDialog(this, content, false), loadingOpen), QStringLiteral("IP check progress"));
    // Closed on every path, also when the tab has gone meanwhile: nothing else could
    // close it, and it cannot be dismissed.
    const auto closeLoadingDialogIfNeeded = [loadingOpen, loading] {
        if (*loadingOpen && loading) {
            *loadingOpen = false;
            closeAppDialog(loading.data());
        }
    };

    // A copy of the shared pointer, so the service lives until the check ends even if the tab and
    // its options are destroyed meanwhile.
    std::shared_ptr<IpCheckService> service = _options.ipCheck;
    // Gives the event loop a turn, so that the progress dialog can appear before the check begins.
    co_await Scheduler::instance().yieldToLoop();
    std::optional<IpCheckResult> result;
    try {
        result = co_await service->fetch();
    } catch (...) {
        // Whatever went wrong ends as an empty result, which leads to the one message below.
        result.reset();
    }
    // Has to come before the guard check: returning first would leave the dialog on the screen
    // when the tab has gone.
    closeLoadingDialogIfNeeded();
    if (!guard) {
        co_return;
    }
    if (result) {
        QCoro::Task<void> dialog = _showIpResultDialog(*result);
        co_await std::move(dialog);
    } else {
        _showMessage(screenText("Не удалось проверить IP. Проверьте интернет и попробуйте снова.",
                                "Could not check IP. Check the internet connection and try again."));
    }
}

QCoro::Task<void> SettingsContent::_showIpResultDialog(IpCheckResult result)
{
    MountedGuard guard(this);
    const AppStrings s = AppStrings::current();
    const AppTheme &theme = activeAppTheme();
    auto *content = dialogContent(QStringLiteral("ipCheckResultDialog"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 18, 20, 12);
    column->setSpacing(12);
    column->addWidget(plainLabel(s.checkIp(), 18, true, theme.onSurface));

    auto *lines = new QWidget;
    lines->setAttribute(Qt::WA_TranslucentBackground);
    auto *grid = new QVBoxLayout(lines);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(6);
    // _buildDiagnosticLine: the label in bold, ": " and the outside value as plain text.
    const auto line = [&](const QString &key, const QString &label, const QString &value) {
        auto *row = new QHBoxLayout;
        row->setSpacing(0);
        auto *name = plainLabel(label + QStringLiteral(": "), 14, true, theme.onSurface);
        // The label stays on one line at its own width, and the value beside it gets the rest of
        // the row.
        name->setWordWrap(false);
        name->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        row->addWidget(name, 0, Qt::AlignTop);
        // The outside service's value, wrapped between characters where it has no
        // place to break.
        auto *text = new FittedLabel(value, 0, Qt::ElideRight);
        QFont font = text->font();
        font.setPixelSize(14);
        text->setFont(font);
        text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme.onSurface.name(QColor::HexArgb)));
        text->setObjectName(QStringLiteral("ipResult-") + key);
        text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // Lets the user select and copy a single value, while the Copy button takes the address
        // alone.
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(text, 1);
        grid->addLayout(row);
    };
    line(QStringLiteral("ip"), QStringLiteral("IP"), result.ip);
    // Country, city and provider may be missing from the answer, and an empty value gets no line.
    // The address and the source are shown in either case.
    if (!result.country.isEmpty()) {
        line(QStringLiteral("country"), screenText("Страна", "Country"), result.country);
    }
    if (!result.city.isEmpty()) {
        line(QStringLiteral("city"), screenText("Город", "City"), result.city);
    }
    if (!result.provider.isEmpty()) {
        line(QStringLiteral("provider"), screenText("Провайдер", "Provider"), result.provider);
    }
    line(QStringLiteral("source"), screenText("Источник", "Source"), result.source);
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->setWidget(lines);
    // Lines that need 120 pixels get a minimum of 124 and are seen whole. If they need 400, the
    // minimum stops at 260 and the rest can be scrolled to.
    scroll->setMinimumHeight(qMin(260, lines->sizeHint().height() + 4));
    column->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *copy = dialogButton(screenText("Скопировать", "Copy"), QStringLiteral("ipResultCopy"), false);
    auto *close = dialogButton(s.close(), QStringLiteral("ipResultClose"), false);
    buttons->addWidget(copy);
    buttons->addWidget(close);
    column->addLayout(buttons);

    QPointer<SettingsContent> self(this);
    QPointer<QWidget> dialog(content);
    const QString ip = result.ip;
    QObject::connect(close, &QPushButton::clicked, content, [content] { closeAppDialog(content); });
    QObject::connect(copy, &QPushButton::clicked, content, [self, dialog, ip] {
        // The pointers and the address are passed as parameters so that they live in the
        // coroutine's frame; the clicked handler returns while the clipboard write may still be
        // running.
        const auto copyIp = [](QPointer<SettingsContent> self, QPointer<QWidget> dialog, QString ip) -> QCoro::Task<void> {
            QCoro::Task<void> write = clipboard().setText(ip);
            co_await std::move(write);
            // The user may have closed the dialog during the write. Then it is not closed a second
            // time, and the message is left out too.
            if (dialog && !isDisposed(dialog.data())) {
                closeAppDialog(dialog.data());
                if (self && !isDisposed(self.data())) {
                    self->_showMessage(screenText("IP скопирован.", "IP address copied."));
                }
            }
        };
        detach(copyIp(self, dialog, ip), QStringLiteral("copy IP"));
    });
    co_await showAppDialog(this, content, true);
}

// ---- diagnostics and reset ----

QCoro::Task<void> SettingsContent::_copyDiagnostics()
{
    MountedGuard guard(this);
    LocalSettingsState &settings = _settings; // the tab may close while this waits
    co_await settings.ensureLoaded();
    // What Windows holds, not the value before it answered.
    co_await settings.ensureLaunchOnStartupRead();
    SplitTunnelingState &split = SplitTunnelingState::instance();
    // Both stores have to be loaded before the report reads them, or it would describe defaults
    // and not the user's settings.
    co_await split.ensureLoaded();
    // Made after the waits, in one step without a further one, so its values belong to the same
    // moment.
    const QString report = settingsDiagnosticsReport(settings, split, Scheduler::instance().localNow());
    QCoro::Task<void> write = clipboard().setText(report);
    co_await std::move(write);
    // The report reaches the clipboard even if the tab has closed; just the message needs the tab.
    if (guard) {
        _showMessage(screenText("Диагностическая информация скопирована.", "Diagnostic information copied."));
    }
}

QCoro::Task<void> SettingsContent::_confirmResetVpnSettings()
{
    MountedGuard guard(this);
    const AppStrings s = AppStrings::current();
    const AppTheme &theme = activeAppTheme();
    auto *content = dialogContent(QStringLiteral("resetVpnSettingsDialog"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 18, 20, 12);
    column->setSpacing(12);
    column->addWidget(plainLabel(s.resetVpnSettings(), 18, true, theme.onSurface));
    column->addWidget(plainLabel(screenText("Будут сброшены сервер, протокол, DNS, автоподключение, устойчивое подключение и "
                                           "фильтрация приложений. Язык, тема и уведомления не изменятся.",
                                           "Server, protocol, DNS, auto-connect, resilient connection, and app filtering "
                                           "will be reset. Language, theme, and notifications will not change."),
                                14, false, theme.onSurface));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = dialogButton(s.cancel(), QStringLiteral("resetVpnSettingsCancel"), false);
    // The filled button marks the action that changes something, beside the plain Cancel.
    auto *reset = dialogButton(screenText("Сбросить", "Reset"), QStringLiteral("resetVpnSettingsConfirm"), true);
    buttons->addWidget(cancel);
    buttons->addWidget(reset);
    column->addLayout(buttons);
    // The buttons close the dialog with false or true, and that value becomes the answer awaited
    // below.
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { closeAppDialog(content, false); });
    QObject::connect(reset, &QPushButton::clicked, content, [content] { closeAppDialog(content, true); });
    const std::optional<bool> answer = co_await showAppDialogFor<bool>(this, content, true);
    // The answer is optional: a dialog dismissed without a button gives none. Comparing with true
    // treats that like Cancel, so a reset takes an explicit confirmation.
    if (!guard || answer != true || !_vpnController) {
        co_return;
    }
    // Declared outside the try block, because the write result and the started change are both
    // needed after it.
    VpnSettingsReset started;
    try {
        QCoro::Task<VpnSettingsReset> starting =
            startVpnSettingsReset(_settings, SplitTunnelingState::instance(), _vpnController);
        started = co_await std::move(starting);
    } catch (...) {
        // What was reset before the failing step stays reset; the user hears that it failed.
        if (guard) {
            _showMessage(screenText("Не удалось сбросить настройки VPN. Попробуйте ещё раз.",
                                    "Could not reset VPN settings. Try again."));
        }
        co_return;
    }
    // Defaults the file did not take hold for this run, in the rows and the
    // connection alike; the tab says that they were not saved.
    const bool saysNotSaved = settingsWriteScreenText(started.write, currentAppLanguage()).has_value();
    // The stores are reset by now; this waits for the connection to take over the defaults and
    // shows its own message if that fails.
    QCoro::Task<bool> finish = _finishVpnLifecycleOperation(started.change);
    const bool ok = co_await std::move(finish);
    if (!guard) {
        co_return;
    }
    // Sets the notice or clears an earlier one, since the reset has written the settings anew.
    _setSettingsNotSaved(saysNotSaved);
    // No message for the other case here: _finishVpnLifecycleOperation has already told the user
    // what failed.
    if (ok) {
        _showMessage(screenText("Настройки VPN сброшены.", "VPN settings have been reset."));
    }
}

} // namespace tovra
