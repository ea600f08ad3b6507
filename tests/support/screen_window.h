#pragma once

// The window screen tests show their screens in, and the dialogs open over it.

#include "engine/ui/dialogs.h"
#include "engine/ui/navigator.h"

#include <QRect>
#include <QVBoxLayout>
#include <QVariant>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <memory>

namespace tovra {

// A shown phone-sized window filled by one root navigator; returns the navigator.
inline Navigator *showNavigatorWindow(std::unique_ptr<QWidget> &window)
{
    window = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto *navigator = new Navigator(window.get());
    layout->addWidget(navigator);
    window->resize(390, 860);
    window->show();
    return navigator;
}

// Holds a pushed route until it is popped; the result is of no interest to the tests.
inline QCoro::Task<void> keepRoute(QCoro::Task<QVariant> route)
{
    co_await std::move(route);
}

// The dialog open over `window` now, or null.
inline QWidget *openDialog(QWidget *window)
{
    AppDialogOverlay *overlay = currentAppDialog(window);
    return overlay ? overlay->content() : nullptr;
}

// Turns `pumpUntil` until the dialog named `name` is open over `window`, and fails
// the test when it does not open.
template<typename PumpUntil>
QWidget *waitForDialogNamed(QWidget *window, const char *name, PumpUntil &&pumpUntil)
{
    const QString key = QString::fromLatin1(name);
    pumpUntil([&] { return openDialog(window) && openDialog(window)->objectName() == key; });
    QWidget *shown = openDialog(window);
    EXPECT_TRUE(shown && shown->objectName() == key) << name;
    return shown && shown->objectName() == key ? shown : nullptr;
}

// The part of `widget` the user can see: its rectangle in window coordinates, cut
// by every ancestor (a scrolled-away row of a form is cut to nothing).
inline QRect visibleRectInWindow(const QWidget *widget)
{
    QRect visible(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
    for (const QWidget *w = widget->parentWidget(); w; w = w->parentWidget()) {
        visible &= QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
    }
    return visible;
}

// Whether all of `widget` is shown and in view.
inline bool wholeInView(const QWidget *widget)
{
    return widget->isVisible() && visibleRectInWindow(widget).size() == widget->size();
}

} // namespace tovra
