#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

namespace tovra {

// The root view the host embeds into its window. The application puts its root widget into
// it; the view keeps it filling its whole area.
class EngineView : public QWidget {
    Q_OBJECT
public:
    explicit EngineView(QWidget *parent = nullptr);
    ~EngineView() override;

    // Takes ownership of `root` and deletes the previous root widget, if any.
    void setRootWidget(QWidget *root);
    QWidget *rootWidget() const { return _root.data(); }

    // Runs `callback` once, on a later turn of the event loop, after the view's next frame:
    // the next paint of the view or of any widget inside it. A frame is requested at once.
    // While the view is hidden (the host keeps its window hidden until the first frame),
    // the frame is rendered off screen, so the callback still comes.
    void addNextFrameCallback(std::function<void()> callback);
    // Runs `callback` once, on a later turn, after the view's next frame on screen. A
    // frame rendered off screen while the view is hidden does not count: the callback
    // waits until the view is shown and painted (a frame is requested only when it is
    // visible already).
    void addNextShownFrameCallback(std::function<void()> callback);
    // Asks for a new frame: a repaint when visible, an off-screen render when hidden.
    void forceRedraw();

signals:
    // After every frame that had callbacks waiting for it.
    void frameRendered();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void produceFrame();
    void watchPaints();
    // `shown`: the frame was painted on screen, not rendered off screen.
    void frameDone(bool shown);

    QPointer<QWidget> _root;
    std::vector<std::function<void()>> _frameCallbacks;
    std::vector<std::function<void()>> _shownFrameCallbacks;
    bool _watchingPaints = false;
    bool _frameRequested = false;
};

} // namespace tovra
