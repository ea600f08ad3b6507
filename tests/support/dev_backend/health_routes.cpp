/*
 * Answers GET /api/health with 200 and a status of ok, without asking for a sign-in or reading any
 * state.
 */
#include "tests/support/dev_backend/dev_backend.h"

namespace tovra {
namespace {

void installHealthRoutes(DevBackend &backend)
{
    backend.route("GET", QStringLiteral("/api/health"),
                  [](const LoopbackRequest &) { return DevBackend::json(200, {{"status", "ok"}}); });
}

} // namespace
} // namespace tovra

TOVRA_DEV_ROUTE_FAMILY(health, tovra::installHealthRoutes);
