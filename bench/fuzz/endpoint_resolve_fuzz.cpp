// libFuzzer target: the Windows runtime's resolution of a profile URI's host before
// the engine starts. The input's first line is the profile URI, each further line an
// address the name lookup answers with ("!" as the first line after it: the lookup
// fails). The result is the same profile on an address the lookup gave (an address
// in the URI is kept as it is), with the host name as "sni" where the engine needs
// it, or one of the resolver's two errors.
#include "core/vpn/config/profile_uri.h"
#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/windows/windows_proxy_endpoint_resolver.h"
#include "engine/async/manual_scheduler.h"

#include "bench/fuzz/fuzz_support.h"

using namespace tovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    QStringList lines = QString::fromUtf8(input).split(QLatin1Char('\n'));
    const QString profile = lines.takeFirst();
    const bool lookupFails = !lines.isEmpty() && lines.first() == QLatin1String("!");
    QList<QHostAddress> answered;
    for (const QString &line : lines) {
        if (QHostAddress address; address.setAddress(line))
            answered.append(address);
    }
    QList<QHostAddress> unscoped; // the engine gets no scope
    for (QHostAddress address : answered) {
        address.setScopeId(QString());
        unscoped.append(address);
    }

    ManualScheduler scheduler;
    WindowsProxyEndpointResolver resolver(
        [&](QString) -> QCoro::Task<QList<QHostAddress>> {
            if (lookupFails)
                throw std::runtime_error("no such host");
            co_return answered;
        },
        scheduler);
    QString resolved;
    try {
        resolved = *fuzz::runCall(resolver.resolve(profile), input);
    } catch (const VpnClientException &error) {
        if (error.code() != QLatin1String("VPN_WINDOWS_PROFILE_INVALID")
            && error.code() != QLatin1String("VPN_WINDOWS_ENDPOINT_RESOLUTION_FAILED"))
            fuzz::broken("a profile was refused with another code", input);
        return 0;
    }

    const ProfileUri before = ProfileUri::parse(profile.trimmed());
    ProfileUri after;
    try {
        after = ProfileUri::parse(resolved.trimmed()); // the engine configuration trims it too
    } catch (const ProfileUriParseError &) {
        fuzz::broken("a resolved profile does not read", input);
    }
    if (QHostAddress(before.host).isNull()) {
        QHostAddress address(after.host);
        if (address.isNull() || !unscoped.contains(address))
            fuzz::broken("a profile was resolved to an address the lookup did not give", input);
        if (before.scheme.toLower() != QLatin1String("vless") && after.queryValue(QStringLiteral("sni")).value_or(QString()).trimmed().isEmpty())
            fuzz::broken("a resolved profile lost the host name the engine checks", input);
    } else if (resolved != profile) {
        fuzz::broken("a profile on an address was changed", input);
    }
    if (after.scheme != before.scheme || after.port != before.port || after.userInfo != before.userInfo
        || after.fragment != before.fragment)
        fuzz::broken("resolving changed more of the profile than its host", input);
    return 0;
}
