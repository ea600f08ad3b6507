#pragma once

#include "engine/application_loader.h"

namespace tovra {

// The host's process entry: the single instance, the window, the event loop.
// Returns the process exit code (1 when no instance guard or no window could be
// made; 0 otherwise, also for a second instance that handed over to the first).
// `entry` stands for the application library's entry point (a development host
// linked with the application); none: the library is loaded from data/.
int runHostProcess(int argc, char **argv, ApplicationEntryPoint entry = nullptr);

} // namespace tovra
