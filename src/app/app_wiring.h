#pragma once

namespace tovra {

// Hands the lower layer's process-wide services what they reach of the upper one:
// the session store to the backend clients, the window lifecycle's controlled exit
// and the engine's host channel to the updater, the access refresh to the live updates. Call once at start, before any of
// them is used.
void wireApplicationServices();

// Has the application root start the process-wide updater when it is mounted and
// stop it when it goes away. Call once before the root is mounted.
void registerAppUpdaterRootHook();

} // namespace tovra
