#include "engine/engine_view.h"

#include <QApplication>
#include <QEvent>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace tovra {

EngineView::EngineView(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

EngineView::~EngineView()
{
    if (_watchingPaints) {
        qApp->removeEventFilter(this);
    }
}

void EngineView::setRootWidget(QWidget *root)
{
    if (_root == root) {
        return;
    }
    if (_root) {
        layout()->removeWidget(_root);
        delete _root.data();
    }
    _root = root;
    if (root) {
        root->setParent(this);
        layout()->addWidget(root);
        root->show();
    }
}

void EngineView::addNextFrameCallback(std::function<void()> callback)
{
    if (!callback) {
        return;
    }
    _frameCallbacks.push_back(std::move(callback));
    watchPaints();
    forceRedraw();
}

void EngineView::addNextShownFrameCallback(std::function<void()> callback)
{
    if (!callback) {
        return;
    }
    _shownFrameCallbacks.push_back(std::move(callback));
    watchPaints();
    if (isVisible()) {
        forceRedraw();
    }
}

void EngineView::watchPaints()
{
    if (!_watchingPaints) {
        // Application-wide while a frame is awaited: an opaque root widget covering the view
        // keeps the view's own paint event from ever being sent.
        qApp->installEventFilter(this);
        _watchingPaints = true;
    }
}

void EngineView::forceRedraw()
{
    if (_frameRequested) {
        return;
    }
    _frameRequested = true;
    QMetaObject::invokeMethod(this, &EngineView::produceFrame, Qt::QueuedConnection);
}

void EngineView::produceFrame()
{
    _frameRequested = false;
    if (isVisible()) {
        // Every widget: Qt skips a widget fully covered by opaque children, so updating
        // the view alone may paint nothing at all.
        update();
        const auto children = findChildren<QWidget *>();
        for (QWidget *child : children) {
            if (child->isVisible()) {
                child->update();
            }
        }
        return; // the paint arrives through eventFilter
    }
    QPixmap frame(size().expandedTo(QSize(1, 1)));
    render(&frame);
    if (!_frameCallbacks.empty()) {
        frameDone(false); // a view without any area paints nothing, yet the frame is made
    }
}

bool EngineView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && watched->isWidgetType()
        && (!_frameCallbacks.empty() || !_shownFrameCallbacks.empty())) {
        auto *widget = static_cast<QWidget *>(watched);
        if (widget == this || isAncestorOf(widget)) {
            // An off-screen render of the hidden view paints its widgets too.
            frameDone(isVisible());
        }
    }
    return QWidget::eventFilter(watched, event);
}

void EngineView::frameDone(bool shown)
{
    std::vector<std::function<void()>> callbacks = std::move(_frameCallbacks);
    _frameCallbacks.clear();
    if (shown) {
        std::move(_shownFrameCallbacks.begin(), _shownFrameCallbacks.end(), std::back_inserter(callbacks));
        _shownFrameCallbacks.clear();
    }
    if (_watchingPaints && _shownFrameCallbacks.empty()) {
        qApp->removeEventFilter(this);
        _watchingPaints = false;
    }
    if (callbacks.empty()) {
        return;
    }
    // The callbacks run once the paint has finished, never inside it.
    QMetaObject::invokeMethod(
        this,
        [this, callbacks = std::move(callbacks)] {
            for (const auto &callback : callbacks) {
                callback();
            }
            emit frameRendered();
        },
        Qt::QueuedConnection);
}

} // namespace tovra
