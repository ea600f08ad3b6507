#pragma once

#include <QLabel>

namespace tovra {

// One line of plain text that is cut with an ellipsis when the label is narrower
// than the text (a long e-mail address on a card); the whole text is then its
// tooltip, and always its accessible name.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text, Qt::TextElideMode mode = Qt::ElideMiddle, QWidget *parent = nullptr);

    QString fullText() const { return _full; }
    void setFullText(const QString &text);
    // The shown text is shorter than the whole one.
    bool isElided() const { return text() != _full; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _fit();

    QString _full;
    Qt::TextElideMode _mode;
};

} // namespace tovra
