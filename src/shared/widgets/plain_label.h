#pragma once

#include <QString>

class QColor;
class QLabel;
class QWidget;

namespace tovra {

// A word-wrapped label that never reads its text as markup (texts from outside
// may look like HTML).
QLabel *plainLabel(const QString &text, QWidget *parent = nullptr, const QString &objectName = {});

// The same, in `color` on a transparent ground, `pixelSize` pixels high.
QLabel *plainLabel(const QString &text, int pixelSize, bool bold, const QColor &color, QWidget *parent = nullptr);

} // namespace tovra
