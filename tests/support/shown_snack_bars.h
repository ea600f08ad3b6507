#pragma once

#include "engine/ui/snack_bar.h"

#include <QStringList>
#include <QWidget>

namespace tovra {

// Every message at the bottom of the window, wherever on it it was shown.
inline QStringList shownSnackBarTexts(const QWidget &window)
{
    QStringList texts;
    for (SnackBar *bar : window.findChildren<SnackBar *>()) {
        if (!bar->isDismissed()) {
            texts << bar->text();
        }
    }
    return texts;
}

inline void dismissSnackBars(const QWidget &window)
{
    for (SnackBar *bar : window.findChildren<SnackBar *>()) {
        bar->dismiss();
    }
}

} // namespace tovra
