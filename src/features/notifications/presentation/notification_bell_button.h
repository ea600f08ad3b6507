#pragma once

#include <QToolButton>

#include <functional>

namespace tovra {

// The bell of the main shell's app bar: the outlined bell with the unread count
// on an accent badge (only above 0, no cap); pressing it runs the action.
class NotificationBellButton : public QToolButton {
    Q_OBJECT
public:
    NotificationBellButton(int unreadCount, std::function<void()> onPressed, QWidget *parent = nullptr);

    int unreadCount() const { return _count; }
    // The badge's text, empty while it is not shown.
    QString badgeText() const;
    static QString tooltipFor(int unreadCount, bool ru);

    QSize sizeHint() const override { return QSize(44, 44); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int _count;
};

} // namespace tovra
