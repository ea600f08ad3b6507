#include "engine/engine.h"

// The entry point the engine calls once it has loaded this library.
extern "C" Q_DECL_EXPORT int tovra_app_main(tovra::Engine *engine, int argc, const char *const *argv)
{
    Q_UNUSED(engine);
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return 0;
}
