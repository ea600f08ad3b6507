#include "app/app_startup.h"

#include <QtGlobal>

// The entry point the engine calls once it has loaded this library. The words
// from the host are not read.
extern "C" Q_DECL_EXPORT int tovra_app_main(tovra::Engine *engine, int argc, const char *const *argv)
{
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return tovra::runFirstModuleEntryPoint(engine);
}
