#pragma once

#include <QColor>
#include <QString>

#include <functional>

class QWidget;

namespace tovra {

// Gives `widget` the style sheet `style()` builds from the active theme, now and
// again on every language-change event, which the root sends to each widget once
// it has applied a new theme or language: a colour taken at construction then
// follows a later theme switch.
void setThemedStyleSheet(QWidget *widget, std::function<QString()> style);

// `colour` with the opacity `alpha` (0 to 1), kept at QColor's own precision.
QColor withAlpha(QColor colour, double alpha);
// The same, truncated to 0..255 as the style sheet reader does with a fractional
// alpha, for colours that must match what a style sheet draws.
QColor withStyleSheetAlpha(QColor colour, double alpha);

} // namespace tovra
