#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace tovra {

// A word-wrapped label that never reads its text as markup (texts from outside
// may look like HTML).
QLabel *plainLabel(const QString &text, QWidget *parent = nullptr, const QString &objectName = {});

} // namespace tovra
