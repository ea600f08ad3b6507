#pragma once

#include "engine/ui/ui_result.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace tovra {

// Dialogs, sheets and snack bars are drawn as children of an overlay host: the
// nearest ancestor marked with setOverlayHost, else the top-level window. Marking
// the area below a custom title bar keeps that bar usable while a dialog is open.
void setOverlayHost(QWidget *widget, bool isHost = true);
QWidget *overlayHostFor(QWidget *widget);

// A modal layer over the whole overlay host: a dimming scrim and one panel that
// holds the caller's content. Closing hides it at once, hands the result to the
// awaiter on a later turn and deletes it (with the content) afterwards.
class ModalOverlay : public QWidget {
    Q_OBJECT
public:
    ~ModalOverlay() override;

    QWidget *content() const { return _content.data(); }
    QWidget *panel() const { return _panel; }
    bool isDismissible() const { return _dismissible; }
    bool isClosing() const { return _state->settled; }

    // Closes with `result`; false when it is already closing.
    bool finish(QVariant result);
    // The user's dismissal (Escape, barrier tap, back): closes with no result
    // when dismissible; refused otherwise.
    bool dismiss();

    // The overlay holding `content` (or any widget inside it), if any.
    static ModalOverlay *overlayOf(const QWidget *widget);
    // The topmost overlay of `host` that is still open.
    static ModalOverlay *topOverlay(QWidget *host);

    QCoro::Task<QVariant> result() const { return detail::awaitUiResult(_state); }

signals:
    void finished();

protected:
    ModalOverlay(QWidget *host, QWidget *content, bool dismissible);

    // Shows the overlay over the host and gives the content the keyboard focus.
    void open();
    virtual void layoutPanel() = 0;
    bool isBarrierPoint(QPoint pos) const;
    // Refreshes the panel's colours from the current theme roles.
    virtual void applyTheme();

    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;

    QWidget *_panel = nullptr;

private:
    QPointer<QWidget> _host;
    QPointer<QWidget> _content;
    QPointer<QWidget> _previousFocus;
    bool _dismissible;
    bool _pressOnBarrier = false;
    std::shared_ptr<detail::UiResultState> _state;
    QMetaObject::Connection _contentGone;
};

} // namespace tovra
