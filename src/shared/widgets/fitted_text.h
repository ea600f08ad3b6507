#pragma once

#include <QFontMetrics>
#include <QLabel>
#include <QString>

namespace tovra {

// The one label for a user's or an outside text. It shows the text in at most
// `maxLines` lines of the width it is given (0: as many lines as the text needs),
// broken between words and, inside a word wider than a line, between characters;
// a text that does not fit is cut between characters with "…" (where `mode` says
// on one line, at the end of the last of several). It refits on every resize, never
// asks for more width than it is given, and keeps the whole text as its accessible
// name, and as its tooltip when it is cut. text() is what is shown; set the text
// with setFullText. The elision is Qt's own, which cuts between characters (the
// text-cut tests hold it to that).
class FittedLabel : public QLabel {
    Q_OBJECT
public:
    explicit FittedLabel(const QString &text = {}, int maxLines = 1, Qt::TextElideMode mode = Qt::ElideRight,
                         QWidget *parent = nullptr);

    QString fullText() const { return _full; }
    void setFullText(const QString &text);
    // What the label shows is its fit of the whole text: a text set as QLabel's own
    // would be drawn over at the next refit.
    void setText(const QString &text) { setFullText(text); }
    int maxLines() const { return _maxLines; }
    // The shown text leaves part of the whole one out.
    bool isElided() const { return _elided; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return _maxLines != 1; }
    int heightForWidth(int width) const override;

    // What a label shows: the text as drawn, and whether part of it is left out.
    struct Fit {
        QString shown;
        bool elided = false;
    };

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // What the label shows in `room` pixels of line.
    Fit _fitTo(int room) const;
    int _room(int width) const;
    void _fit();

    QString _full;
    int _maxLines;
    Qt::TextElideMode _mode;
    bool _elided = false;
};

} // namespace tovra
