#pragma once

#include "engine/async/scheduler.h"

#include <functional>

#include <QPointer>
#include <QRect>
#include <QWidget>

class QLabel;

namespace tovra {

// A short message at the bottom of the window, above the bars marked as its
// floor, that goes away by itself.
class SnackBar final : public QWidget {
    Q_OBJECT
public:
    SnackBar(QWidget *host, const QString &text, Milliseconds duration);
    ~SnackBar() override;

    QString text() const;
    // Puts `widget` (a progress mark, an icon) before the text.
    void setLeading(QWidget *widget);
    bool isDismissed() const { return _dismissed; }
    // Hides it now; it is deleted on a later turn.
    void dismiss();

    static constexpr int kMargin = 16;
    static constexpr int kMaximumWidth = 560;

signals:
    void dismissed();

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void place();
    void applyTheme();

    QPointer<QWidget> _host;
    QLabel *_label;
    Timer _timer;
    bool _dismissed = false;
};

// Shows `text` (always as plain text) at the bottom of the window of `host`,
// replacing the one shown there, and hides it after `duration` on the scheduler's
// clock. Returns the bar (owned by the window).
SnackBar *showSnackBar(QWidget *host, const QString &text, Milliseconds duration = Milliseconds(4000));

// The bar shown in the window of `host` now, if any.
SnackBar *currentSnackBar(QWidget *host);
// Its text, or an empty string when none is shown.
QString currentSnackBarText(QWidget *host);
void hideCurrentSnackBar(QWidget *host);

// Marks `bar` (a bottom navigation, a message composer) as a bar at the bottom of
// the window that snack bars stay above while it is shown, so that it stays
// usable under them.
void setSnackBarFloor(QWidget *bar, bool isFloor = true);
// Calls `onChange` whenever the snack bar of the window of `host` is shown, moved
// or goes away, as long as `context` lives.
QMetaObject::Connection watchSnackBars(QWidget *host, QObject *context, std::function<void()> onChange);
// The area the snack bar shown in the window of `widget` covers, in the
// coordinates of `widget`; empty when none is shown.
QRect currentSnackBarArea(QWidget *widget);

} // namespace tovra
