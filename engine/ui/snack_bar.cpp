/*
 * Shows one message bar at a time as a direct child of the overlay host, above any floor bars,
 * until its timer or a newer message dismisses it. No separate registry exists: the current bar is
 * looked up among the host's children, and so is the watch, a notifier that watchSnackBars creates
 * on demand. Showing, placing and dismissing a bar each announce through that watch, after which
 * listeners can read currentSnackBarArea again.
 */
#include "engine/ui/snack_bar.h"

#include "engine/change_notifier.h"
#include "engine/ui/modal_overlay.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/theme_roles.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QHBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace tovra {

namespace {

constexpr const char *kFloorProperty = "tovra_snackBarFloor";
constexpr const char *kWatchName = "tovra-snack-bar-watch";
// The gap between a bar and the snack bar above it.
constexpr int kFloorGap = 8;

class SnackBarWatch final : public ChangeNotifier {
public:
    using ChangeNotifier::ChangeNotifier;
    void notify() { notifyListeners(); }
};

SnackBarWatch *watchOf(QWidget *overlayHost, bool create)
{
    // SnackBarWatch declares no Q_OBJECT, so findChild looks for the base type and the object name
    // alone justifies the cast. No other ChangeNotifier directly under the host may carry this
    // name.
    auto *watch = static_cast<SnackBarWatch *>(
        overlayHost->findChild<ChangeNotifier *>(QString::fromLatin1(kWatchName), Qt::FindDirectChildrenOnly));
    if (!watch && create) {
        watch = new SnackBarWatch(overlayHost);
        watch->setObjectName(QString::fromLatin1(kWatchName));
    }
    return watch;
}

void announce(QWidget *overlayHost)
{
    // Never creates the watch: without one nobody is listening.
    if (SnackBarWatch *watch = overlayHost ? watchOf(overlayHost, false) : nullptr) {
        watch->notify();
    }
}

// The lowest line a snack bar may reach in `host`: above every shown floor bar
// that sits in the lower half of it.
int snackBarBottom(QWidget *host)
{
    int bottom = host->height() - SnackBar::kMargin;
    for (QWidget *bar : host->findChildren<QWidget *>()) {
        // isVisibleTo ignores whether the host itself is on screen, so the floor also counts while
        // the window is hidden.
        if (!bar->property(kFloorProperty).toBool() || !bar->isVisibleTo(host) || bar->height() <= 0) {
            continue;
        }
        const int top = bar->mapTo(host, QPoint(0, 0)).y();
        // In a host 600 high, a floor bar with its top at 540 limits the bottom to 532, while one
        // at 100 is skipped. With several floor bars the highest one wins.
        if (top > host->height() / 2 && top < host->height()) {
            bottom = std::min(bottom, top - kFloorGap);
        }
    }
    return bottom;
}

} // namespace

SnackBar::SnackBar(QWidget *host, const QString &text, Milliseconds duration)
    : QWidget(host)
    , _host(host)
    , _label(new QLabel(this))
{
    setObjectName(QStringLiteral("tovra-snack-bar"));
    _label->setObjectName(QStringLiteral("tovra-snack-bar-text"));
    // Keeps QLabel from detecting markup in the message and rendering it as rich text.
    _label->setTextFormat(Qt::PlainText);
    _label->setWordWrap(true);
    _label->setText(text);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(12);
    layout->addWidget(_label, 1);
    applyTheme();
    host->installEventFilter(this);
    // applyTheme sets only the label's text colour; the background is read in paintEvent, hence
    // the extra update().
    ThemeRolesState::instance().addListener(this, [this] {
        applyTheme();
        update();
    });
    _timer = Scheduler::instance().singleShot(duration, [this] { dismiss(); });
    place();
    show();
    raise();
    // place() has announced already, but currentSnackBarArea stays empty until the bar is visible.
    announce(host); // now that it is shown
}

SnackBar::~SnackBar()
{
    if (_host) {
        _host->removeEventFilter(this);
    }
}

QString SnackBar::text() const
{
    return _label->text();
}

void SnackBar::setLeading(QWidget *widget)
{
    // The bar takes the widget over as its child; it must not be null.
    widget->setParent(this);
    static_cast<QHBoxLayout *>(layout())->insertWidget(0, widget, 0, Qt::AlignVCenter);
    place();
}

void SnackBar::dismiss()
{
    if (_dismissed) {
        return;
    }
    // Set before anything else: currentSnackBar skips the bar from here on although its deletion
    // is still pending, and a second call does nothing. Listeners told by the announcement below
    // therefore no longer find it.
    _dismissed = true;
    _timer.cancel();
    markDisposed(this);
    hide();
    deleteLater();
    emit dismissed();
    announce(_host);
}

void SnackBar::applyTheme()
{
    QPalette p = _label->palette();
    p.setColor(QPalette::WindowText, currentThemeRoles().snackText);
    _label->setPalette(p);
}

void SnackBar::place()
{
    if (!_host) {
        return;
    }
    const int available = std::max(0, _host->width() - 2 * kMargin);
    const int w = std::min(available, kMaximumWidth);
    // The wrapped text makes the height depend on the width, so the width has to be settled first.
    const int h = hasHeightForWidth() ? heightForWidth(w) : sizeHint().height();
    const QRect area((_host->width() - w) / 2, snackBarBottom(_host) - h, w, h);
    if (area != geometry()) {
        setGeometry(area);
    }
    announce(_host);
}

void SnackBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, currentThemeRoles().snackBackground);
}

bool SnackBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _host && event->type() == QEvent::Resize) {
        place();
    }
    return QWidget::eventFilter(watched, event);
}

bool SnackBar::event(QEvent *event)
{
    // Sent when the label or the leading widget changes its size needs. No layout of the host
    // manages the bar, so it must resize itself.
    if (event->type() == QEvent::LayoutRequest) {
        place();
    }
    return QWidget::event(event);
}

void SnackBar::mousePressEvent(QMouseEvent *event)
{
    // An ignored press would go on to the parent, the overlay host under the bar.
    event->accept();
}

SnackBar *currentSnackBar(QWidget *host)
{
    QWidget *overlayHost = overlayHostFor(host);
    if (!overlayHost) {
        return nullptr;
    }
    const auto bars = overlayHost->findChildren<SnackBar *>(Qt::FindDirectChildrenOnly);
    // Searches from the end, where raise() puts the newest bar; dismissed ones may still be in the
    // list awaiting deletion.
    for (auto it = bars.rbegin(); it != bars.rend(); ++it) {
        if (!(*it)->isDismissed()) {
            return *it;
        }
    }
    return nullptr;
}

SnackBar *showSnackBar(QWidget *host, const QString &text, Milliseconds duration)
{
    QWidget *overlayHost = overlayHostFor(host);
    if (!overlayHost) {
        throw std::invalid_argument("showSnackBar needs a host widget");
    }
    // One message at a time: the newer one replaces what is shown.
    while (SnackBar *old = currentSnackBar(overlayHost)) {
        // Each call marks its bar dismissed at once, so the next lookup passes it over and the
        // loop ends.
        old->dismiss();
    }
    // Owned by the overlay host and deleted after its dismissal, so a caller must not keep a plain
    // pointer beyond that.
    return new SnackBar(overlayHost, text, duration);
}

QString currentSnackBarText(QWidget *host)
{
    SnackBar *bar = currentSnackBar(host);
    return bar ? bar->text() : QString();
}

void hideCurrentSnackBar(QWidget *host)
{
    while (SnackBar *bar = currentSnackBar(host)) {
        bar->dismiss();
    }
}

void setSnackBarFloor(QWidget *bar, bool isFloor)
{
    if (bar) {
        // Only sets the mark; snackBarBottom reads it the next time a bar is placed.
        bar->setProperty(kFloorProperty, isFloor);
    }
}

QMetaObject::Connection watchSnackBars(QWidget *host, QObject *context, std::function<void()> onChange)
{
    QWidget *overlayHost = overlayHostFor(host);
    if (!overlayHost) {
        return {};
    }
    // The watch is a child of the overlay host and lives as long as it does, across any number of
    // bars.
    return watchOf(overlayHost, true)->addListener(context, std::move(onChange));
}

QRect currentSnackBarArea(QWidget *widget)
{
    SnackBar *bar = widget ? currentSnackBar(widget) : nullptr;
    if (!bar || !bar->isVisible()) {
        return {};
    }
    // Goes through the window because neither widget need be an ancestor of the other. A bar at
    // (20, 500) in the window and a widget at (0, 60) give (20, 440), which may lie outside the
    // widget.
    return QRect(bar->mapTo(widget->window(), QPoint(0, 0)) - widget->mapTo(widget->window(), QPoint(0, 0)), bar->size());
}

} // namespace tovra
