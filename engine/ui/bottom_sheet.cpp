/*
 * Shows a panel along the bottom edge of an overlay host and hands back the value it is closed
 * with. showBottomSheet() creates the overlay, whose constructor clamps the options, puts the
 * content under a drag handle and opens at once. The handle turns left-button mouse events into
 * beginDrag(), dragTo() and endDrag(), in that order. These and setFraction() share one fraction
 * of the overlay's height, which layoutPanel() turns into pixels. The functions at the end find or
 * close a sheet from a widget or a host.
 */
#include "engine/ui/bottom_sheet.h"

#include "engine/ui/theme_roles.h"

#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tovra {

Q_LOGGING_CATEGORY(lcBottomSheet, "tovra.ui.sheet")

namespace {

// NaN and both infinities give the fallback. NaN has to be caught first: std::clamp would hand it
// back unchanged, since its comparisons are false.
double clampUnit(double v, double fallback)
{
    return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : fallback;
}

// Establishes 0 <= min <= initial <= max, which the later std::clamp calls on these fields rely
// on. The maximum yields to the minimum: min 0.6, max 0.4, initial 0.5 becomes max 0.6 and then
// initial 0.6.
BottomSheetOptions normalized(BottomSheetOptions o)
{
    const BottomSheetOptions given = o;
    o.minFraction = clampUnit(o.minFraction, 0.0);
    o.maxFraction = clampUnit(o.maxFraction, 1.0);
    if (o.maxFraction < o.minFraction) {
        o.maxFraction = o.minFraction;
    }
    o.initialFraction = std::clamp(clampUnit(o.initialFraction, o.maxFraction), o.minFraction, o.maxFraction);
    // A NaN option is reported too, because NaN differs from whatever replaced it.
    if (o.minFraction != given.minFraction || o.maxFraction != given.maxFraction
        || o.initialFraction != given.initialFraction) {
        qCWarning(lcBottomSheet) << "sheet fractions adjusted to" << o.minFraction << o.initialFraction
                                 << o.maxFraction;
    }
    return o;
}

// Paints the sheet's background and accepts presses and releases, so they do not travel up to the
// overlay's tap handling.
class SheetPanel final : public QWidget {
public:
    explicit SheetPanel(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        const qreal radius = 24;
        // The shape runs 24 pixels past the bottom edge, so its lower rounded corners are clipped
        // away and the visible bottom stays square.
        QPainterPath path;
        // Rounded on top only: the sheet sits on the bottom edge.
        path.addRoundedRect(r.adjusted(0, 0, 0, radius), radius, radius);
        painter.setClipRect(r);
        painter.fillPath(path, currentThemeRoles().surface);
    }
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
};

class SheetHandle final : public QWidget {
public:
    explicit SheetHandle(BottomSheetOverlay *sheet, QWidget *parent)
        : QWidget(parent)
        , _sheet(sheet)
    {
        setFixedHeight(BottomSheetOverlay::kHandleAreaHeight);
        setCursor(Qt::SizeVerCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor c = currentThemeRoles().onSurface;
        c.setAlphaF(0.4f);
        // In a handle 640 wide and 28 high the bar spans x 304 to 336 and y 12 to 16.
        const QRectF pill(width() / 2.0 - 16, height() / 2.0 - 2, 32, 4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(c);
        painter.drawRoundedRect(pill, 2, 2);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        if (event->button() == Qt::LeftButton) {
            _sheet->beginDrag(event->globalPosition().y());
        }
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        event->accept();
        // A move event has no button() of its own, so the held buttons are tested instead.
        if (event->buttons() & Qt::LeftButton) {
            _sheet->dragTo(event->globalPosition().y());
        }
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        if (event->button() == Qt::LeftButton) {
            // The release point can differ from the last move, so it is applied before endDrag()
            // judges the fraction.
            _sheet->dragTo(event->globalPosition().y());
            _sheet->endDrag();
        }
    }

private:
    // Not owned. The handle sits inside the sheet's own panel and is deleted along with it.
    BottomSheetOverlay *_sheet;
};

} // namespace

// _fraction is read from the normalized _options, so _options must stay declared before it.
BottomSheetOverlay::BottomSheetOverlay(QWidget *host, QWidget *content, BottomSheetOptions options)
    : ModalOverlay(host, content, options.dismissible)
    , _options(normalized(options))
    , _fraction(_options.initialFraction)
{
    setObjectName(QStringLiteral("tovra-bottom-sheet"));
    _panel = new SheetPanel(this);
    _panel->setObjectName(QStringLiteral("tovra-bottom-sheet-panel"));
    auto *layout = new QVBoxLayout(_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _handle = new SheetHandle(this, _panel);
    _handle->setObjectName(QStringLiteral("tovra-bottom-sheet-handle"));
    layout->addWidget(_handle);
    layout->addWidget(content, 1);
    content->show();
    // Must come last: open() calls the virtual layoutPanel(), which needs _panel. From the base
    // constructor that call would not reach this class's override.
    open();
}

// Non-finite values are ignored. Setting the current value again emits nothing, so a slot on
// fractionChanged can write the same fraction back without looping.
void BottomSheetOverlay::setFraction(double fraction)
{
    if (!std::isfinite(fraction)) {
        return;
    }
    const double f = std::clamp(fraction, _options.minFraction, _options.maxFraction);
    if (f == _fraction) {
        return;
    }
    _fraction = f;
    layoutPanel();
    emit fractionChanged(_fraction);
}

void BottomSheetOverlay::beginDrag(qreal globalY)
{
    if (isClosing()) {
        return;
    }
    _dragging = true;
    _dragStartY = globalY;
    _dragStartFraction = _fraction;
}

// Measures from the start of the drag, not from the previous step, so a pointer that overshoots a
// limit and returns still lines up with the sheet. With a height of 800, starting at 0.5 and
// moving down 160 pixels gives 0.5 - 160 / 800 = 0.3.
void BottomSheetOverlay::dragTo(qreal globalY)
{
    if (!_dragging || isClosing() || height() <= 0) {
        return;
    }
    // A dismissible sheet follows the pointer below its minimum, to show it is leaving.
    const double lowest = _options.dismissible ? 0.0 : _options.minFraction;
    const double f = std::clamp(_dragStartFraction - (globalY - _dragStartY) / double(height()), lowest,
                                _options.maxFraction);
    if (f != _fraction) {
        _fraction = f;
        layoutPanel();
        emit fractionChanged(_fraction);
    }
}

// Released at or above the minimum, the sheet stays where it is, without snapping. With a minimum
// of 0.25, a release at 0.1 dismisses it.
void BottomSheetOverlay::endDrag()
{
    if (!_dragging) {
        return;
    }
    _dragging = false;
    if (_fraction < _options.minFraction) {
        // dismiss() also refuses when the overlay is already closing; the fraction then returns to
        // the minimum.
        if (!dismiss()) {
            setFraction(_options.minFraction);
        }
    }
}

void BottomSheetOverlay::layoutPanel()
{
    if (!_panel) {
        return;
    }
    // For an overlay of 1000 by 800 at fraction 0.5, the panel is 640 wide at x 180 and 400 high
    // at y 400.
    const int w = std::min(width(), kMaximumWidth);
    const int h = int(std::lround(_fraction * height()));
    _panel->setGeometry((width() - w) / 2, height() - h, w, h);
}

// Not a coroutine itself, so bad arguments throw at the call rather than at the await, and the
// sheet is open before the task is awaited.
QCoro::Task<QVariant> showBottomSheet(QWidget *host, QWidget *content, BottomSheetOptions options)
{
    QWidget *overlayHost = overlayHostFor(host);
    if (!overlayHost || !content) {
        throw std::invalid_argument("showBottomSheet needs a host widget and content");
    }
    auto *sheet = new BottomSheetOverlay(overlayHost, content, options);
    return sheet->result();
}

// Walks outwards past overlays that are not sheets. Each step restarts from the parent, as
// overlayOf(o) would return o again. The nearest sheet decides: if it is closing the answer is
// null, even with another sheet further out.
BottomSheetOverlay *bottomSheetOf(const QWidget *widget)
{
    for (ModalOverlay *o = ModalOverlay::overlayOf(widget); o; o = ModalOverlay::overlayOf(o->parentWidget())) {
        if (auto *sheet = qobject_cast<BottomSheetOverlay *>(o)) {
            return sheet->isClosing() ? nullptr : sheet;
        }
    }
    return nullptr;
}

bool closeBottomSheet(QWidget *content, QVariant result)
{
    BottomSheetOverlay *sheet = bottomSheetOf(content);
    return sheet && sheet->finish(std::move(result));
}

BottomSheetOverlay *currentBottomSheet(QWidget *host)
{
    QWidget *overlayHost = overlayHostFor(host);
    if (!overlayHost) {
        return nullptr;
    }
    // open() raises each overlay to the end of the host's children, so the backward walk meets the
    // topmost first. Closing sheets stay in the list until deleted.
    const auto sheets = overlayHost->findChildren<BottomSheetOverlay *>(Qt::FindDirectChildrenOnly);
    for (auto it = sheets.rbegin(); it != sheets.rend(); ++it) {
        if (!(*it)->isClosing()) {
            return *it;
        }
    }
    return nullptr;
}

} // namespace tovra
