// libFuzzer target: from the backend's connect configuration to the engine's: the
// profile URI built from the configuration object, read back, and the engine
// configuration built from it or from a WireGuard text. The first input byte picks
// the protocol (and the split mode), the rest is the configuration object, or the
// WireGuard text.
#include "core/vpn/config/sing_box_config_builder.h"
#include "core/vpn/config/xray_profile_uri.h"
#include "core/vpn/model/vpn_connection_types.h"

#include "platform/bounded_json.h"

#include "bench/fuzz/fuzz_support.h"

using namespace tovra;
using Json = nlohmann::ordered_json;

namespace {

VpnSplitTunnelPolicy policyFor(uint8_t selector)
{
    VpnSplitTunnelPolicy policy;
    policy.mode = VpnSplitTunnelMode((selector >> 2) % 3);
    if (policy.mode != VpnSplitTunnelMode::disabled) {
        policy.executablePaths = {QStringLiteral("C:\\Program Files\\Steam\\steam.exe")};
        policy.processNames = {QStringLiteral("steam.exe")};
        policy.routes = {QStringLiteral("10.0.0.0/8")};
        policy.ruleCount = 1;
    }
    return policy;
}

// A built engine configuration is one JSON object, whatever it was built from.
void checkEngineConfig(const QString &built, const QByteArray &input)
{
    try {
        if (!parseOutsideJson(built.toStdString()).is_object())
            fuzz::broken("an engine configuration that is not an object", input);
    } catch (const JsonInputError &) {
        fuzz::broken("an engine configuration that does not read", input);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input = fuzz::bytesOf(data, size);
    const VpnSplitTunnelPolicy policy = policyFor(data[0]);
    const QStringList dns{QStringLiteral("9.9.9.9"), QStringLiteral("1.1.1.1")};
    const QString control = QStringLiteral("C:\\ProgramData\\Tovra\\runtime\\control");
    const QString log = QStringLiteral("C:\\ProgramData\\Tovra\\runtime\\engine.log");
    const SingBoxConfigBuilder builder;

    if (data[0] % 3 == 2) {
        try {
            checkEngineConfig(builder.buildWireGuardJson(fuzz::textOf(data + 1, size - 1), control,
                                                         QStringLiteral("tovra"), dns, log, policy),
                              input);
        } catch (const VpnClientException &) {
        }
        return 0;
    }
    const auto configuration = tryParseOutsideJson(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
    if (!configuration)
        return 0;
    const QString protocol = data[0] % 3 == 0 ? QStringLiteral("VLESS_REALITY") : QStringLiteral("HYSTERIA2");
    QString uri;
    try {
        uri = XrayProfileUriBuilder::build(protocol, *configuration, QStringLiteral("Tovra · DE"));
    } catch (const VpnClientException &) {
        return 0;
    }
    // A URI built from the backend's configuration is one the engine side reads.
    XrayProfile profile;
    try {
        profile = XrayProfile::read(uri);
    } catch (const VpnClientException &) {
        fuzz::broken("a built profile URI does not read", input);
    }
    if ((profile.kind == XrayProfile::Kind::vless) != (protocol == QLatin1String("VLESS_REALITY")))
        fuzz::broken("a profile URI of another protocol", input);
    try {
        checkEngineConfig(builder.buildJson(control, QStringLiteral("tovra"), dns, log, uri, policy), input);
    } catch (const VpnClientException &) {
        fuzz::broken("no engine configuration for a profile that reads", input);
    }
    return 0;
}
