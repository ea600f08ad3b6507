#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace tovra {

// Gives `widget` the style sheet `style()` builds from the active theme, now and
// again on every language-change event, which the root sends to each widget once
// it has applied a new theme or language: a colour taken at construction then
// follows a later theme switch.
void setThemedStyleSheet(QWidget *widget, std::function<QString()> style);

} // namespace tovra
