// Stand-ins for the three public IP services of the settings tab's IP check, so
// that the check answers when the client runs here. `scripts/run` builds the
// client with these addresses; the answers have each service's own shape.

#include "tests/support/dev_backend/dev_backend.h"

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// An address from the documentation range: nothing real is reported.
constexpr const char *kAddress = "203.0.113.7";

void installIpCheckRoutes(DevBackend &backend)
{
    backend.route("GET", QStringLiteral("/dev/ip-check/geo/json/"), [](const LoopbackRequest &) {
        return DevBackend::json(200, Json{{"ip", kAddress},
                                          {"city", "Amsterdam"},
                                          {"country", "NL"},
                                          {"country_name", "Netherlands"},
                                          {"org", "Tovra development backend"},
                                          {"asn", "AS64496"}});
    });
    backend.route("GET", QStringLiteral("/dev/ip-check/geo-connection/"), [](const LoopbackRequest &) {
        return DevBackend::json(200, Json{{"ip", kAddress},
                                          {"success", true},
                                          {"country", "Netherlands"},
                                          {"city", "Amsterdam"},
                                          {"connection", {{"asn", 64496}, {"isp", "Tovra development backend"}}}});
    });
    backend.route("GET", QStringLiteral("/dev/ip-check/echo/"),
                  [](const LoopbackRequest &) { return DevBackend::json(200, Json{{"ip", kAddress}}); });
}

} // namespace
} // namespace tovra

TOVRA_DEV_ROUTE_FAMILY(ip_check, tovra::installIpCheckRoutes);
