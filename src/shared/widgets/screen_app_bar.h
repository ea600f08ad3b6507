#pragma once

#include <QWidget>

class QToolButton;

namespace tovra {

class FittedLabel;

// The bar at the top of a full-page screen: a back arrow that closes the screen's
// route and the title. Its colours come from the theme's app-bar roles.
class ScreenAppBar : public QWidget {
    Q_OBJECT
public:
    // The controls are named "<objectNamePrefix>Back" and "<objectNamePrefix>Title",
    // the keys tests find them by. The title is one line, cut with "…" when it is wider
    // than the bar leaves it. The screen words the back arrow's accessible name
    // (backButton()) in its own language.
    ScreenAppBar(const QString &objectNamePrefix, QWidget *screen);

    FittedLabel *title() const { return _title; }
    QToolButton *backButton() const { return _back; }

private:
    QToolButton *_back = nullptr;
    FittedLabel *_title = nullptr;
};

} // namespace tovra
