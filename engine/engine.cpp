/*
 * Builds an engine's messenger, plugin registrar and view, and keeps a process-wide pointer to the
 * engine constructed last. The free functions hand a callback to that engine's view, or to the
 * scheduler when there is none.
 */
#include "engine/engine.h"

#include "engine/async/scheduler.h"
#include "engine/binary_messenger.h"
#include "engine/engine_view.h"
#include "engine/plugin_registrar.h"

namespace tovra {

namespace {
Engine *g_current = nullptr;
} // namespace

Engine::Engine(QObject *parent)
    : QObject(parent)
    , _messenger(new BinaryMessenger(this))
    , _registrar(new PluginRegistrar(this))
    , _view(new EngineView)
{
    g_current = this;
}

Engine::~Engine()
{
    // An older engine destroyed late must leave a newer engine's pointer alone.
    if (g_current == this) {
        g_current = nullptr;
    }
    // Null if the view was deleted earlier, and then this does nothing.
    delete _view.data();
}

EngineView *Engine::view() const
{
    return _view.data();
}

Engine *Engine::current()
{
    return g_current;
}

void runAfterNextFrame(std::function<void()> callback)
{
    if (Engine::current() && Engine::current()->view()) {
        Engine::current()->view()->addNextFrameCallback(std::move(callback));
    } else {
        Scheduler::instance().post(std::move(callback));
    }
}

void runAfterNextShownFrame(std::function<void()> callback)
{
    if (Engine::current() && Engine::current()->view()) {
        Engine::current()->view()->addNextShownFrameCallback(std::move(callback));
    } else {
        Scheduler::instance().post(std::move(callback));
    }
}

} // namespace tovra
