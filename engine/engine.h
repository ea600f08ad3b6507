#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

namespace tovra {

class BinaryMessenger;
class EngineView;
class PluginRegistrar;

// The running engine: its view, messenger and plugin registry. Needs a QApplication.
// The engine deletes its view when it goes away, unless the view was deleted before
// (for instance with the host window it was embedded into).
class Engine : public QObject {
    Q_OBJECT
public:
    explicit Engine(QObject *parent = nullptr);
    ~Engine() override;

    // The engine made last, while it lives (nullptr once it is gone, even if an older one
    // still lives). Platform code reaches the host's top-level window through
    // current()->view()->window().
    static Engine *current();

    BinaryMessenger *messenger() const { return _messenger; }
    PluginRegistrar *pluginRegistrar() const { return _registrar; }
    EngineView *view() const;

private:
    BinaryMessenger *_messenger;
    PluginRegistrar *_registrar;
    QPointer<EngineView> _view;
};

// Runs `callback` once after the current engine's next frame (see
// EngineView::addNextFrameCallback); without an engine or its view, on a later turn.
void runAfterNextFrame(std::function<void()> callback);
// Runs `callback` once after the current engine's next frame on screen (see
// EngineView::addNextShownFrameCallback): what the window's first frame does not
// need waits for it so. Without an engine or its view, on a later turn.
void runAfterNextShownFrame(std::function<void()> callback);

} // namespace tovra
