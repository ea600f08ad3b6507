#pragma once

#include <QWidget>

namespace tovra {

// Keeps a screen's content in a centred column at most 420 wide; the height is
// not limited.
class AppPhoneFrame : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 420;

    explicit AppPhoneFrame(QWidget *child, QWidget *parent = nullptr);
    QWidget *child() const { return _child; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();
    QWidget *_child;
};

} // namespace tovra
