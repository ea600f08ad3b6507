// libFuzzer target: what the AmneziaWG 3 runtime reads back: the route context and
// the endpoint route PowerShell prints as JSON, the endpoint route state and the
// split router's journal kept in the runtime folder, and the split router's
// configuration built from a route context that was read.
#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg3_controller.h"
#include "core/vpn/windows/amnezia_wg/windows_awg3_route_context.h"
#include "core/vpn/windows/amnezia_wg/windows_awg3_split_router.h"

#include "platform/bounded_json.h"

#include "bench/fuzz/fuzz_support.h"

using namespace tovra;
using Json = nlohmann::ordered_json;

namespace {

// A state that was read writes back to one that reads as itself.
template <typename State>
void expectStoredRoundTrip(const Json &object, const QByteArray &input, const char *what)
{
    State state;
    try {
        state = State::fromJson(object);
    } catch (const VpnClientException &) {
        return;
    }
    const Json stored = state.toJson();
    try {
        if (State::fromJson(stored).toJson() != stored)
            fuzz::broken(what, input);
    } catch (const VpnClientException &) {
        fuzz::broken(what, input);
    }
}

void buildSplitRouterConfig(const WindowsAwg3RouteContext &context, const QByteArray &input)
{
    VpnSplitTunnelPolicy policy;
    policy.mode = VpnSplitTunnelMode::excludeSelected;
    policy.executablePaths = {QStringLiteral("C:\\Program Files\\Steam\\steam.exe")};
    policy.processNames = {QStringLiteral("steam.exe")};
    policy.ruleCount = 1;
    try {
        const QString built = WindowsAwg3SplitConfigBuilder::buildJson(
            QStringLiteral("C:\\Program Files\\Tovra\\tovra.exe"), QStringLiteral("tovra.exe"),
            {QStringLiteral("9.9.9.9")}, context, policy);
        if (!parseOutsideJson(built.toStdString()).is_object())
            fuzz::broken("a split router configuration that is not an object", input);
    } catch (const VpnClientException &) {
    } catch (const JsonInputError &) {
        fuzz::broken("a split router configuration that does not read", input);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const auto object = tryParseOutsideJson(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!object)
        return 0;
    expectStoredRoundTrip<AmneziaWg3EndpointBypassState>(*object, input, "an endpoint route state reads back differently");
    expectStoredRoundTrip<WindowsAwg3SplitRouterJournal>(*object, input, "a router journal reads back differently");
    if (object->is_structured()) {
        for (const Json &value : *object)
            amneziaWg3LenientInteger(value);
    }
    if (!object->is_object())
        return 0;
    try {
        const WindowsAwg3RouteContext context = WindowsAwg3RouteContext::fromJson(*object);
        if (context.endpointIpv4.isEmpty() || context.physicalInterfaceName.isEmpty())
            fuzz::broken("a route context without its endpoint or interface", input);
        buildSplitRouterConfig(context, input);
    } catch (const VpnClientException &) {
    }
    return 0;
}
