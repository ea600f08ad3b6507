/*
 * Animates the step from what a screen showed at its last build to what it shows now. The caller's
 * MotionMemory carries the last key, toggle state or widget across builds: a new build swaps in
 * its own and compares it with the old one. If they differ, startTransition feeds numbers to a
 * step function, whose last value leaves the widget in its plain end state. Page slides and fades
 * use the same engine but need no memory. Reduced motion or an explicitly hidden window skips the
 * animation and goes straight to the end state.
 */
#include "shared/widgets/motion.h"

#include "shared/widgets/motion_preferences.h"

#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QVariantAnimation>

#include <algorithm>

namespace tovra {

namespace {

// Marks the animations started here, so finishTransitions can find them without touching others,
// such as the endless turn of a ProgressMark.
const QString kTransitionName = QStringLiteral("tovra-transition");

// A window hidden to the tray still redraws its screens when their data changes,
// but nobody sees the motion: it would only wake the process 60 times a second.
bool inHiddenWindow(const QWidget *widget)
{
    if (!widget) {
        return false;
    }
    const QWidget *window = widget->window();
    // A widget that was never shown also counts as hidden in Qt. The second test tells it apart
    // from a window somebody hid, so widgets still being built can animate.
    return window->isHidden() && window->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

QVariantAnimation *startTransition(QObject *owner, MotionDuration duration, double from, double to,
                                   std::function<void(double)> step)
{
    auto *animation = new QVariantAnimation(owner);
    animation->setObjectName(kTransitionName);
    animation->setDuration(int(duration.count()));
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    // With the owner as context, the connection goes when the owner does, and no step runs on a
    // destroyed widget.
    QObject::connect(animation, &QVariantAnimation::valueChanged, owner,
                     [step](const QVariant &value) { step(value.toDouble()); });
    // The animation deletes itself once it stops, so whoever keeps the returned pointer needs a
    // QPointer.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

// The height `widget`'s own layout asks for at `width`.
int naturalHeight(const QWidget *widget, int width)
{
    // The layout is asked directly, so a fixed height set on the widget by animateHeight does not
    // come back as the answer.
    if (QLayout *layout = widget->layout()) {
        return layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    }
    return widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
}

// The two pages' pictures, side by side, drawn over the stack while it switches.
// The new page is pictured on the first step, a turn after the switch: widgets
// just built into it show only then.
class PageSlide : public QWidget {
public:
    PageSlide(QPixmap before, QWidget *next, int direction, QWidget *parent)
        : QWidget(parent)
        , _before(std::move(before))
        , _next(next)
        , _direction(direction)
    {
        setObjectName(QString::fromLatin1(kPageSlideName));
        // Qt skips clearing the widget before a paint, which relies on the pictures covering it
        // from edge to edge.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    void setProgress(double progress)
    {
        _progress = progress;
        // The picture is taken once and reused, and not at all if the page was destroyed in the
        // meantime.
        if (_after.isNull() && progress > 0.0 && _next) {
            _after = _next->grab();
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // At width 400, progress 0.25 and direction 1 the offset is 100: the old page is drawn at
        // -100 and the new one at 300. With direction -1 they stand at 100 and -300.
        const int offset = int(_progress * width()) * _direction;
        painter.drawPixmap(-offset, 0, _before);
        if (!_after.isNull()) {
            painter.drawPixmap(_direction * width() - offset, 0, _after);
        }
    }

private:
    QPixmap _before;
    QPointer<QWidget> _next;
    QPixmap _after;
    int _direction;
    double _progress = 0.0;
};

// Undoes setFixedHeight, which sets both bounds. The widget ends with no height limits, including
// any it had before the transition.
void releaseHeight(QWidget *widget)
{
    widget->setMinimumHeight(0);
    widget->setMaximumHeight(QWIDGETSIZE_MAX);
    if (QWidget *parent = widget->parentWidget(); parent && parent->layout()) {
        parent->layout()->activate(); // the end state stands at once, not a frame later
    }
}

} // namespace

MotionMemory::MotionMemory(QObject *owner) : QObject(owner) {}

// An empty result means the slot was never stored. Callers take that as a first build and do not
// animate.
std::optional<QString> MotionMemory::exchange(const QString &slot, const QString &value)
{
    const auto it = _values.constFind(slot);
    std::optional<QString> previous;
    if (it != _values.constEnd()) {
        previous = *it;
    }
    _values.insert(slot, value);
    return previous;
}

QWidget *MotionMemory::block(const QString &slot) const
{
    // Null both for an unknown slot and for a block that has since been destroyed.
    return _blocks.value(slot).data();
}

void MotionMemory::setBlock(const QString &slot, QWidget *block)
{
    _blocks.insert(slot, block);
}

SwitchingBlock::SwitchingBlock(MotionMemory *memory, const QString &slot, const QString &key, QWidget *block,
                               double slideFraction, MotionDuration duration, QWidget *parent)
    : QWidget(parent)
    , _block(block)
    , _slideFraction(slideFraction)
{
    setObjectName(slot);
    _block->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    // The old key and block are read before setBlock stores this one; in the other order the block
    // would find itself as its predecessor.
    const std::optional<QString> previousKey = memory ? memory->exchange(slot, key) : std::nullopt;
    QWidget *previousBlock = memory ? memory->block(slot) : nullptr;
    if (memory) {
        memory->setBlock(slot, this);
    }
    // Returning here leaves _progress at 1.0 with no effect or picture, which is the end state;
    // the first resize then places the block.
    if (!previousKey || *previousKey == key || MotionPreferences::instance().reduceMotion() ||
        inHiddenWindow(previousBlock) || inHiddenWindow(parent)) {
        return;
    }
    // The old block must still exist and have a size to be pictured. Otherwise the new block
    // simply fades in over nothing.
    if (previousBlock && previousBlock->width() > 0 && previousBlock->height() > 0) {
        _previous = previousBlock->grab();
    }
    _opacity = new QGraphicsOpacityEffect(this);
    _block->setGraphicsEffect(_opacity);
    _animation = startTransition(this, duration, 0.0, 1.0, [this](double t) { _apply(t); });
    // Sets the start state now, so the block cannot be painted at full opacity before the first
    // step.
    _apply(0.0);
}

bool SwitchingBlock::isSwitching() const
{
    return _progress < 1.0;
}

void SwitchingBlock::finish()
{
    if (_animation) {
        // Reaching the full duration delivers the last value and stops the animation, which then
        // deletes itself. The _apply below also covers a block with no animation, and repeating it
        // changes nothing.
        _animation->setCurrentTime(_animation->duration());
    }
    _apply(1.0);
}

void SwitchingBlock::_apply(double progress)
{
    _progress = std::clamp(progress, 0.0, 1.0);
    if (_progress >= 1.0) {
        _previous = QPixmap();
        if (_opacity) {
            _block->setGraphicsEffect(nullptr); // deletes the effect
            _opacity = nullptr;
        }
    } else if (_opacity) {
        _opacity->setOpacity(_progress);
    }
    // The block rises as progress grows: with a fraction of 0.5, a height of 200 and progress 0.5
    // it stands 50 pixels down, and at 1.0 it stands at 0.
    const int offset = int((1.0 - _progress) * _slideFraction * height());
    _block->setGeometry(0, offset, width(), height());
    update();
}

bool SwitchingBlock::hasHeightForWidth() const
{
    // Claimed for every block. For one whose height does not depend on width, heightForWidth falls
    // back to its size hint.
    return true;
}

int SwitchingBlock::heightForWidth(int width) const
{
    return _block->hasHeightForWidth() ? _block->heightForWidth(width) : _block->sizeHint().height();
}

QSize SwitchingBlock::sizeHint() const
{
    return _block->sizeHint();
}

QSize SwitchingBlock::minimumSizeHint() const
{
    return _block->minimumSizeHint();
}

bool SwitchingBlock::event(QEvent *event)
{
    // It has no layout of its own, so nothing else tells the parent's layout that
    // the block's height changed, and the block would stay cut at its old height.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
    }
    return QWidget::event(event);
}

void SwitchingBlock::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // With no layout, this is what gives the block its geometry, also when no transition runs.
    _apply(_progress);
}

void SwitchingBlock::paintEvent(QPaintEvent *)
{
    // A widget is painted before its children, so the old picture lies beneath the new block as
    // that fades in.
    if (_progress >= 1.0 || _previous.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setOpacity(1.0 - _progress);
    painter.drawPixmap(0, 0, _previous);
}

void animateToggle(MotionMemory *memory, const QString &key, QWidget *widget, bool on, MotionDuration duration,
                   std::function<void(double)> draw)
{
    const QString state = on ? QStringLiteral("on") : QStringLiteral("off");
    const std::optional<QString> previous = memory ? memory->exchange(key, state) : std::nullopt;
    const double end = on ? 1.0 : 0.0;
    if (!previous || *previous == state || MotionPreferences::instance().reduceMotion() || inHiddenWindow(widget)) {
        draw(end);
        return;
    }
    // Draws the old state before the first step: turning on draws 0 and runs to 1, turning off
    // draws 1 and runs to 0.
    draw(1.0 - end);
    startTransition(widget, duration, 1.0 - end, end, std::move(draw));
}

void animateHeight(MotionMemory *memory, const QString &slot, QWidget *widget, MotionDuration duration)
{
    QWidget *previous = memory ? memory->block(slot) : nullptr;
    if (memory) {
        memory->setBlock(slot, widget);
    }
    // A widget no layout has placed yet still has its default size, which says nothing.
    if (!previous || previous == widget || !previous->testAttribute(Qt::WA_Resized) ||
        MotionPreferences::instance().reduceMotion() || inHiddenWindow(previous) || inHiddenWindow(widget)) {
        return;
    }
    const int from = previous->height();
    widget->ensurePolished(); // its style sheets decide its height too
    // Measured at the old widget's width, because the new one has not been placed and its own
    // width means nothing yet.
    if (from <= 0 || naturalHeight(widget, previous->width()) == from) {
        return;
    }
    // Pinned before the next layout pass, so the new widget first appears at the old height
    // instead of jumping.
    widget->setFixedHeight(from);
    QPointer<QWidget> target(widget);
    startTransition(widget, duration, 0.0, 1.0, [target, from](double t) {
        if (!target) {
            return;
        }
        if (t >= 1.0) {
            releaseHeight(target);
            return;
        }
        // Measured again on each step, since the real width is known only after placement. From
        // 100 to 160, t = 0.5 gives 130.
        const int to = naturalHeight(target, target->width());
        if (to == from) {
            releaseHeight(target); // placed, it kept its height after all
            return;
        }
        target->setFixedHeight(from + int((to - from) * t));
    });
}

void slideToPage(QStackedWidget *pages, int index, const std::function<void()> &arrange, MotionDuration duration)
{
    const int from = pages->currentIndex();
    QWidget *shown = pages->currentWidget();
    for (QWidget *stale : pages->findChildren<QWidget *>(QString::fromLatin1(kPageSlideName), Qt::FindDirectChildrenOnly)) {
        stale->hide(); // a slide still running gives way to this one
        stale->deleteLater();
    }
    const bool slides = from != index && shown && pages->isVisible() && pages->width() > 0 &&
                        !MotionPreferences::instance().reduceMotion();
    // Pictured before the switch, because setCurrentIndex hides the page. The decision to slide is
    // also made while the old index still stands.
    const QPixmap before = slides ? shown->grab() : QPixmap();
    pages->setCurrentIndex(index);
    // Runs even when nothing slides, so callers can rely on it for setting up the page.
    if (arrange) {
        arrange();
    }
    if (!slides || !pages->currentWidget()) {
        return;
    }
    auto *slide = new PageSlide(before, pages->currentWidget(), index > from ? 1 : -1, pages);
    slide->setGeometry(pages->rect());
    slide->show();
    slide->raise();
    QPointer<PageSlide> guard(slide);
    startTransition(slide, duration, 0.0, 1.0, [guard](double t) {
        if (!guard) {
            return;
        }
        if (t >= 1.0) {
            // Hidden at once but deleted later: the running animation is a child of the slide, and
            // deleting it here would destroy the sender in mid-signal.
            guard->hide();
            guard->deleteLater();
        } else {
            guard->setProgress(t);
        }
    });
}

void fadeIn(QWidget *widget, MotionDuration duration)
{
    if (MotionPreferences::instance().reduceMotion() || inHiddenWindow(widget)) {
        widget->setGraphicsEffect(nullptr);
        return;
    }
    auto *opacity = new QGraphicsOpacityEffect(widget);
    opacity->setOpacity(0.0);
    // Setting a new effect deletes the former one, so the steps of an earlier fade find their
    // pointer null and return.
    widget->setGraphicsEffect(opacity);
    QPointer<QGraphicsOpacityEffect> effect(opacity);
    startTransition(widget, duration, 0.0, 1.0, [widget, effect](double t) {
        if (!effect || widget->graphicsEffect() != effect) {
            return; // a newer fade took over
        }
        if (t >= 1.0) {
            widget->setGraphicsEffect(nullptr);
        } else {
            effect->setOpacity(t);
        }
    });
}

// Alpha is mixed like the other channels: 0.2 to 0.6 at t = 0.5 gives 0.4. t is not clamped, so
// callers keep it between 0 and 1.
QColor mixColors(const QColor &from, const QColor &to, double t)
{
    const auto channel = [t](float a, float b) { return a + (b - a) * float(t); };
    const QColor a = from.toRgb();
    const QColor b = to.toRgb();
    return QColor::fromRgbF(channel(a.redF(), b.redF()), channel(a.greenF(), b.greenF()), channel(a.blueF(), b.blueF()),
                            channel(a.alphaF(), b.alphaF()));
}

void finishTransitions(QWidget *root)
{
    if (!root) {
        return;
    }
    const auto animations = root->findChildren<QVariantAnimation *>(kTransitionName);
    for (QVariantAnimation *animation : animations) {
        // Stopped animations are deleted later, not inside this call, so the collected list stays
        // valid through the loop.
        animation->setCurrentTime(animation->duration());
    }
    for (SwitchingBlock *block : root->findChildren<SwitchingBlock *>()) {
        block->finish();
    }
}

} // namespace tovra
