#pragma once

#include <QString>

class QWidget;

namespace tovra {

// A look at the running window from outside the process, for the end-to-end run
// under a real display: with TOVRA_WINDOW_SNAPSHOT=<base path> in the environment,
// every time the window's painting settles it writes <base>.png (the window's grab)
// and <base>.txt (one line per visible label and button: object name, class name,
// text), each replaced whole, and then prints "tovra: snapshot <n>" on stdout.
// Field texts are never written: only labels and buttons.
void installWindowSnapshotHook(QWidget *window, const QString &basePath);

// The text part of a snapshot.
QString windowTextDump(const QWidget *window);

} // namespace tovra
