#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QString>

namespace tovra {

// What QFontMetrics::elidedText shows of `text` in `width`, kept to whole
// characters (grapheme clusters): what it keeps of the text ends and starts between
// two of them, so no half of a flag, an emoji sequence or a letter's marks is shown
// beside the ellipsis.
QString elidedToWidth(const QFontMetrics &metrics, const QString &text, Qt::TextElideMode mode, int width);

// `text` in at most `maxLines` lines of `width` in `font`, broken between words, and
// inside a word too long for a line, the last line elided on the right when text
// remains; the lines are joined by "\n". Every line break and the cut fall between
// characters.
QString clampedToLines(const QString &text, const QFont &font, int width, int maxLines);

// A plain-text label that shows its text in at most `maxLines` lines of its width,
// cut with an ellipsis; it never asks for more width than it is given.
class LineClampedLabel : public QLabel {
public:
    LineClampedLabel(const QString &text, int maxLines, QWidget *parent = nullptr);

    QString fullText() const { return _full; }
    void setFullText(const QString &text);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _fit();

    QString _full;
    int _maxLines;
};

} // namespace tovra
