#pragma once

// Transitions of screens that rebuild their widgets on every redraw: what a
// block or a control showed at the last build is remembered by its owner, so
// the new widget can move from there. Under reduced motion every transition
// shows its end state at once.

#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QGraphicsOpacityEffect;
class QStackedWidget;

namespace tovra {

using MotionDuration = std::chrono::milliseconds;

inline constexpr MotionDuration kBlockSwitchDuration{220};
inline constexpr MotionDuration kSelectionFillDuration{180};

// The state of each keyed transition at the owner's last build.
class MotionMemory : public QObject {
    Q_OBJECT
public:
    explicit MotionMemory(QObject *owner);

    // Stores `value` for `slot` and returns what was stored before.
    std::optional<QString> exchange(const QString &slot, const QString &value);
    // The block last shown in `slot`, while it still exists.
    QWidget *block(const QString &slot) const;
    void setBlock(const QString &slot, QWidget *block);

private:
    QHash<QString, QString> _values;
    QHash<QString, QPointer<QWidget>> _blocks;
};

// Holds one block. When the block of its slot had another key at the last
// build, the old picture fades out while the new block fades in, rising from
// `slideFraction` of its height below (0: a plain cross-fade).
class SwitchingBlock : public QWidget {
    Q_OBJECT
public:
    SwitchingBlock(MotionMemory *memory, const QString &slot, const QString &key, QWidget *block,
                   double slideFraction = 0.0, MotionDuration duration = kBlockSwitchDuration,
                   QWidget *parent = nullptr);

    QWidget *block() const { return _block; }
    bool isSwitching() const;
    // Jumps to the end state.
    void finish();

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _apply(double progress);

    QWidget *_block;
    QPixmap _previous;
    double _slideFraction;
    double _progress = 1.0;
    QGraphicsOpacityEffect *_opacity = nullptr;
    // Tracks the animation without a slot on this block: the animation is a child that
    // goes while the block is already being destroyed.
    QPointer<QVariantAnimation> _animation;
};

// Draws `widget` with `draw(t)`, t running from 0 (off) to 1 (on). When
// `memory` saw `key` in the other state at its last build, t moves there over
// `duration` with an ease-out; otherwise the end state is drawn at once.
void animateToggle(MotionMemory *memory, const QString &key, QWidget *widget, bool on, MotionDuration duration,
                   std::function<void(double)> draw);

// Moves `widget`'s height from the one the last widget of `slot` had on screen
// to its own natural height over `duration`, with an ease-out; the first build,
// an unchanged height or reduced motion show the natural height at once.
void animateHeight(MotionMemory *memory, const QString &slot, QWidget *widget,
                   MotionDuration duration = kBlockSwitchDuration);

// Switches `pages` to page `index` the way a tab view does: the shown page
// slides out to the side while the new one slides in after it (a later page
// comes from the right). `arrange` runs once the new page is current and before
// it is pictured. Reduced motion, or nothing shown yet: at once.
void slideToPage(QStackedWidget *pages, int index, const std::function<void()> &arrange = {},
                 MotionDuration duration = kBlockSwitchDuration);
// The name of the picture that slides over `pages` while it switches.
inline constexpr const char *kPageSlideName = "tovra-page-slide";

// Fades `widget` in over `duration` (a page that has just been switched to).
void fadeIn(QWidget *widget, MotionDuration duration = kBlockSwitchDuration);

// A colour between `from` (t = 0) and `to` (t = 1).
QColor mixColors(const QColor &from, const QColor &to, double t);

// Ends every transition running under `root` (tests and screenshots read end states).
void finishTransitions(QWidget *root);

} // namespace tovra
