/*
 * Turns the host name in a tunnel profile into a numeric address. resolve() parses and checks the
 * URI, hands a literal address straight back, and otherwise awaits the injected lookup under a
 * time limit, picks one address and writes it into the URI. systemHostLookup() supplies a lookup
 * built on Qt, in which a callback and a suspended coroutine meet in a small shared state. A
 * rejected profile and a failed lookup leave as two different VpnClientException codes.
 */
#include "core/vpn/windows/windows_proxy_endpoint_resolver.h"

#include "core/vpn/config/profile_uri.h"
#include "core/vpn/model/vpn_connection_types.h"
#include "engine/async/with_timeout.h"

#include <QHostInfo>

#include <coroutine>
#include <memory>

namespace tovra {

namespace {

// Owned by the waiting coroutine; the Qt callback holds only a weak reference, so a result that
// arrives after the coroutine was dropped is ignored.
struct LookupState {
    bool done = false;
    QHostInfo info;
    std::coroutine_handle<> waiter;
};

struct LookupAwaiter {
    LookupState *state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) { state->waiter = h; }
    void await_resume() const noexcept {}
};

QCoro::Task<QList<QHostAddress>> lookupWithHostInfo(QString host)
{
    auto state = std::make_shared<LookupState>();
    std::weak_ptr<LookupState> weak = state;
    QHostInfo::lookupHost(host, [weak](const QHostInfo &info) {
        if (auto s = weak.lock()) {
            s->info = info;
            s->done = true;
            // The handle is taken out before use, so it is resumed at most once, and s keeps the
            // state alive even if the coroutine runs to its end inside resume().
            if (auto h = std::exchange(s->waiter, {})) {
                h.resume();
            }
        }
    });
    co_await LookupAwaiter{state.get()};
    if (state->info.error() != QHostInfo::NoError) {
        throw std::runtime_error(state->info.errorString().toStdString());
    }
    co_return state->info.addresses();
}

VpnClientException invalidProfile()
{
    return VpnClientException(QStringLiteral("VPN_WINDOWS_PROFILE_INVALID"),
                              QStringLiteral("The Windows tunnel profile endpoint is invalid"));
}

VpnClientException unresolved(std::any cause = {})
{
    return VpnClientException(QStringLiteral("VPN_WINDOWS_ENDPOINT_RESOLUTION_FAILED"),
                              QStringLiteral("The VPN node address could not be resolved before tunnel startup"),
                              std::move(cause));
}

} // namespace

HostLookup systemHostLookup()
{
    return [](QString host) { return lookupWithHostInfo(std::move(host)); };
}

WindowsProxyEndpointResolver::WindowsProxyEndpointResolver(HostLookup lookup, Scheduler &scheduler, Milliseconds timeout)
    : _lookup(std::move(lookup))
    , _scheduler(scheduler)
    , _timeout(timeout)
{
}

QCoro::Task<QString> WindowsProxyEndpointResolver::resolve(QString profileUri)
{
    const QString text = profileUri.trimmed();
    ProfileUri uri;
    try {
        uri = ProfileUri::parse(text);
    } catch (const ProfileUriParseError &) {
        throw invalidProfile();
    }
    const QString scheme = uri.scheme.toLower();
    // The port is optional, so its presence is tested before its value; 0 and 65536 both fail.
    if ((scheme != u"vless" && scheme != u"hysteria2" && scheme != u"hy2") || uri.host.isEmpty() || !uri.port
        || *uri.port < 1 || *uri.port > 65535) {
        throw invalidProfile();
    }
    QHostAddress literal;
    // A literal address needs no lookup: the caller's text goes back unchanged, not rebuilt from
    // its parts.
    if (literal.setAddress(uri.host)) {
        co_return profileUri;
    }

    const QString hostName = uri.host;
    QList<QHostAddress> addresses;
    bool failed = false;
    std::string reason;
    try {
        addresses = co_await withTimeout(_lookup(hostName), _timeout, _scheduler);
    } catch (const std::exception &error) {
        failed = true;
        reason = error.what();
    }
    if (failed) {
        throw unresolved(QString::fromStdString(reason));
    }
    std::optional<QHostAddress> chosen;
    // IPv4 wins wherever it stands: from IPv6, IPv4, IPv4 the second entry is taken.
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            chosen = address;
            break;
        }
    }
    if (!chosen) {
        for (const QHostAddress &address : addresses) {
            if (address.protocol() == QAbstractSocket::IPv6Protocol) {
                chosen = address;
                break;
            }
        }
    }
    if (!chosen) {
        throw unresolved();
    }

    // The host name is about to leave the URI, so it is kept as the TLS server name: a blank sni
    // is filled in, one with a value stays.
    if (scheme != u"vless") {
        bool found = false;
        for (auto &[name, value] : uri.query) {
            if (name == u"sni") {
                found = true;
                if (value.trimmed().isEmpty()) {
                    value = hostName;
                }
            }
        }
        if (!found) {
            uri.query.append({QStringLiteral("sni"), hostName});
            uri.hasQuery = true;
        }
    }
    QHostAddress address = *chosen;
    // A scope would be printed as a suffix such as %12 behind an IPv6 address.
    address.setScopeId(QString());
    uri.host = address.toString();
    co_return uri.toString();
}

} // namespace tovra
