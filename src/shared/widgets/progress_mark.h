#pragma once

#include "engine/async/scheduler.h"

#include <QColor>
#include <QWidget>

class QProgressBar;
class QVariantAnimation;
class QVBoxLayout;

namespace tovra {

class SnackBar;

// A small turning arc that says "working". It turns only while shown; under
// reduced motion it stands still.
class ProgressMark : public QWidget {
    Q_OBJECT
public:
    explicit ProgressMark(int size = 36, QWidget *parent = nullptr);

    // The arc's colour; by default the theme's accent.
    void setColor(const QColor &color);
    bool isTurning() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void _updateMotion();

    QColor _color;
    double _angle = 0.0;
    QVariantAnimation *_turn;
};

// The loading state of a screen or list: a progress mark in the middle.
class LoadingView : public QWidget {
    Q_OBJECT
public:
    explicit LoadingView(const QString &objectName, QWidget *parent = nullptr);
};

// The loading state of a column: an indeterminate bar at most 160 wide, centred
// between two stretches of `layout`.
QProgressBar *addCentredBusyBar(QVBoxLayout *layout, QWidget *parent, const QString &objectName);

// A snack bar of work under way: a small progress mark, a gap and the text.
SnackBar *showProgressSnackBar(QWidget *host, const QString &text, Milliseconds duration);

} // namespace tovra
