#pragma once

#include <QLabel>

namespace tovra {

// A plain-text label of at most `maxLines` lines whose last line ends in an
// ellipsis when the text does not fit. text() stays the whole text.
class HomeClampedLabel : public QLabel {
    Q_OBJECT
public:
    HomeClampedLabel(int maxLines, QWidget *parent = nullptr);

    int maxLines() const { return _maxLines; }
    // True when the last drawn width cuts the text.
    bool isClamped() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return _maxLines > 1; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The lines that fit `width`, the last one elided when text remains.
    QStringList _lines(int width, bool *clamped = nullptr) const;

    int _maxLines;
};

} // namespace tovra
