#pragma once

#include "engine/ui/modal_overlay.h"

namespace tovra {

// A dialog drawn inside the window: a centred card over the scrim.
class AppDialogOverlay final : public ModalOverlay {
    Q_OBJECT
public:
    AppDialogOverlay(QWidget *host, QWidget *content, bool barrierDismissible);

    static constexpr int kHorizontalInset = 40;
    static constexpr int kVerticalInset = 24;
    static constexpr int kMinimumWidth = 280;

protected:
    void layoutPanel() override;
};

// Shows `content` as a modal dialog in the window of `host` and completes with the
// value it is closed with (closeAppDialog), or an invalid QVariant when it is
// dismissed (Escape or a tap on the scrim, only when `barrierDismissible`) or its
// window goes away. The dialog takes `content` over and deletes it after closing.
// Throws std::invalid_argument for a null host or content.
QCoro::Task<QVariant> showAppDialog(QWidget *host, QWidget *content, bool barrierDismissible = true);

// Typed form: nothing when dismissed or closed with a value of another type.
template<typename T>
QCoro::Task<std::optional<T>> showAppDialogFor(QWidget *host, QWidget *content, bool barrierDismissible = true)
{
    return detail::variantAs<T>(showAppDialog(host, content, barrierDismissible));
}

// Closes the dialog that holds `content` (or any widget inside it) with `result`.
// False when no open dialog holds it.
bool closeAppDialog(QWidget *content, QVariant result = {});

// The topmost open dialog of the window of `host`, for tests and the back action.
AppDialogOverlay *currentAppDialog(QWidget *host);

} // namespace tovra
