#pragma once

namespace tovra {

// The host's process entry: the single instance, the window, the event loop.
// Returns the process exit code (1 when no instance guard or no window could be
// made; 0 otherwise, also for a second instance that handed over to the first).
int runHostProcess(int argc, char **argv);

} // namespace tovra
