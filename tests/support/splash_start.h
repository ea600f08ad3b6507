#pragma once

// A start of the client as the tests see it: the splash over the stored session.

#include "engine/async/manual_scheduler.h"
#include "engine/async/detach.h"
#include "engine/ui/navigator.h"
#include "features/splash/presentation/splash_screen.h"
#include "tests/support/event_pump.h"
#include "tests/support/screen_window.h"

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

namespace tovra {

// Shows the splash in `window` until it opens a screen or stops on its error; says
// what it opened ("sign-in", "main shell") or its error text.
inline QString openedBySplash(QWidget &window, ManualScheduler &scheduler)
{
    auto *navigator = new Navigator(&window);
    navigator->resize(window.size());
    window.show();
    navigator->show();
    SplashScreen::Routing routing;
    routing.makeSignIn = [] { return new QLabel(QStringLiteral("sign-in")); };
    routing.makeMainShell = [] { return new QLabel(QStringLiteral("main shell")); };
    auto *splash = new SplashScreen(routing);
    detach(keepRoute(navigator->push(splash)), QStringLiteral("the first route"));
    const QPointer<SplashScreen> shown(splash);
    EXPECT_TRUE(pumpEventsUntil(scheduler, [&] {
        return navigator->top() != splash || (shown && shown->hasFailed());
    }, /*flushDeletes=*/false));
    QString next;
    if (auto *opened = qobject_cast<QLabel *>(navigator->top())) {
        next = opened->text();
    } else if (auto *error = shown ? shown->findChild<QLabel *>(QStringLiteral("splashError")) : nullptr) {
        next = error->text();
    }
    delete navigator;
    return next;
}

} // namespace tovra
