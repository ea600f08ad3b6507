/*
 * Builds word-wrapped labels that show their text literally; the sized and coloured form starts
 * from the plain one and adds a font and a style sheet.
 */
#include "shared/widgets/plain_label.h"

#include <QColor>
#include <QFont>
#include <QLabel>

namespace tovra {

QLabel *plainLabel(const QString &text, QWidget *parent, const QString &objectName)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    if (!objectName.isEmpty()) {
        label->setObjectName(objectName);
    }
    return label;
}

QLabel *plainLabel(const QString &text, int pixelSize, bool bold, const QColor &color, QWidget *parent)
{
    QLabel *label = plainLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    label->setFont(font);
    // HexArgb writes the alpha into the colour as well, so a half-transparent colour stays half
    // transparent.
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name(QColor::HexArgb)));
    return label;
}

} // namespace tovra
