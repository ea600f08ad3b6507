#pragma once

#include "engine/ui/modal_overlay.h"

#include <optional>

namespace tovra {

// Heights are fractions of the overlay host's height (normally the window).
struct BottomSheetOptions {
    double initialFraction = 0.5;
    double minFraction = 0.25;
    double maxFraction = 1.0;
    // Dragging below the minimum, Escape and a tap on the scrim close it without a result.
    bool dismissible = true;
};

// A sheet anchored to the bottom of the window over the scrim, with a drag handle on top.
class BottomSheetOverlay final : public ModalOverlay {
    Q_OBJECT
public:
    BottomSheetOverlay(QWidget *host, QWidget *content, BottomSheetOptions options);

    // The options as used: fractions clamped into 0..1, min <= initial <= max.
    const BottomSheetOptions &options() const { return _options; }
    double fraction() const { return _fraction; }
    // Clamped between the minimum and the maximum.
    void setFraction(double fraction);
    QWidget *handle() const { return _handle; }

    static constexpr int kHandleAreaHeight = 28;
    static constexpr int kMaximumWidth = 640;

    // Drag steps in global coordinates (the handle moves with the sheet).
    void beginDrag(qreal globalY);
    void dragTo(qreal globalY);
    void endDrag();

signals:
    void fractionChanged(double fraction);

protected:
    void layoutPanel() override;

private:
    BottomSheetOptions _options;
    double _fraction;
    QWidget *_handle = nullptr;
    bool _dragging = false;
    qreal _dragStartY = 0;
    double _dragStartFraction = 0;
};

// Shows `content` in a bottom sheet in the window of `host` and completes with the
// value it is closed with (closeBottomSheet), or an invalid QVariant when it is
// dismissed or its window goes away. The sheet takes `content` over and deletes it
// after closing. Throws std::invalid_argument for a null host or content.
QCoro::Task<QVariant> showBottomSheet(QWidget *host, QWidget *content, BottomSheetOptions options = {});

template<typename T>
QCoro::Task<std::optional<T>> showBottomSheetFor(QWidget *host, QWidget *content, BottomSheetOptions options = {})
{
    return detail::variantAs<T>(showBottomSheet(host, content, options));
}

// Closes the sheet that holds `content` (or any widget inside it) with `result`.
// False when no open sheet holds it.
bool closeBottomSheet(QWidget *content, QVariant result = {});

// The open sheet that holds `widget`, if any.
BottomSheetOverlay *bottomSheetOf(const QWidget *widget);
// The topmost open sheet of the window of `host`.
BottomSheetOverlay *currentBottomSheet(QWidget *host);

} // namespace tovra
