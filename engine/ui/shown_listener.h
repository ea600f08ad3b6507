#pragma once

#include "engine/change_notifier.h"

#include <QWidget>

#include <functional>

namespace tovra {

// Listens to `notifier` for `widget`, as ChangeNotifier::addListener does, but
// while the widget's window is hidden (closed to the tray) a change only marks
// `rebuild` as due: it runs once when that window is shown again, and not at all
// for a window that was never hidden meanwhile. A widget not yet in a window that
// was shown and hidden runs it at once. The listening ends with the widget.
void addShownListener(ChangeNotifier &notifier, QWidget *widget, std::function<void()> rebuild);

} // namespace tovra
