#pragma once

#include "engine/change_notifier.h"

#include <QWidget>

#include <functional>

namespace tovra {

// Listens to `notifier` for `widget`, as ChangeNotifier::addListener does, but
// while the widget is kept off the screen on purpose (its window closed to the
// tray, its tab not the current one: it or a parent hidden after it was shown or
// placed) a change only marks `rebuild` as due: it runs once when the widget is
// shown again, and not at all for one that was never hidden meanwhile. A widget
// that nothing has shown yet (being built) runs it at once. The listening ends with
// the widget.
void addShownListener(ChangeNotifier &notifier, QWidget *widget, std::function<void()> rebuild);

} // namespace tovra
