// The development backend's catalogue and VPN family, read through the client's
// own parsers: what `scripts/run` shows is what a real backend would be held to.
#include "core/vpn/backend/backend_vpn_service.h"
#include "features/servers/data/backend_servers_repository.h"

#include "engine/async/run_sync.h"
#include "features/auth/data/backend_auth_service.h"
#include "tests/support/dev_backend_process.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

// One backend process serves the whole test, and the order counts: the refusal without a session
// has to be seen before the login, and each protocol is connected and released before the next one
// starts.
TEST(DevBackendVpnTest, CatalogueAndSessionsOfEveryProtocol)
{
    // Locals are destroyed in reverse order, so the platform outlives the process, the repository
    // and the services made after it.
    FakePlatform platform;
    DevBackendProcess backend;
    QString error;
    ASSERT_TRUE(backend.start(error)) << error.toStdString();
    const BackendHttpClientOptions options{.baseUrl = backend.origin};

    BackendServersRepository repository(std::make_shared<BackendHttpClient>(options));
    const QList<VpnServer> servers = runSync(repository.getServers());
    QStringList ids;
    for (const VpnServer &server : servers) {
        ids.append(server.id);
    }
    EXPECT_TRUE(ids.contains(QStringLiteral("node_cascade_de")));
    EXPECT_FALSE(ids.contains(QStringLiteral("node_de_vless_1"))); // hidden behind its cascade
    EXPECT_TRUE(ids.contains(QStringLiteral("node_fr_vless_1")));
    EXPECT_EQ(servers.first().id, QStringLiteral("node_pl_vless_1")); // online with the lowest fresh load
    EXPECT_EQ(servers.last().status, QStringLiteral("OFFLINE"));
    // ids was filled in the order of servers, so a position in one is the position in the other.
    const VpnServer cascade = servers[ids.indexOf(QStringLiteral("node_cascade_de"))];
    EXPECT_EQ(cascade.directFallbackServerId, QStringLiteral("node_de_vless_1"));
    EXPECT_TRUE(cascade.hasFreshTrafficLoad());

    BackendVpnService vpn(options);
    try {
        runSync(vpn.getStatus());
        // Reached only when the call returned without throwing, so an answer given without a
        // session fails the test too.
        ADD_FAILURE() << "the VPN calls need a session";
    } catch (const BackendApiException &error) {
        EXPECT_EQ(error.statusCode(), 401);
    }
    // The VPN service was built before this login and is handed nothing from it, yet its calls
    // must now succeed: the session reaches it through state the two services share.
    BackendAuthService auth(options);
    runSync(auth.login(QStringLiteral("demo@tovra.test"), QStringLiteral("demo-password-1")));

    // A WireGuard public key is 32 bytes long; 32 equal bytes have that length and make 44 Base64
    // characters.
    const QString publicKey = QString::fromLatin1(QByteArray(32, '\x07').toBase64());
    for (const char *protocol : {"VLESS_REALITY", "HYSTERIA2", "WIREGUARD", "AMNEZIAWG"}) {
        const QString name = QString::fromLatin1(protocol);
        const BackendVpnConnectResult result = runSync(vpn.connect(name, publicKey, QStringLiteral("node_nl_vless_1")));
        EXPECT_EQ(result.protocol(), name);
        // The request carries a public key alone, so the configuration must come back with a
        // placeholder where the private key goes.
        if (name == u"WIREGUARD" || name == u"AMNEZIAWG") {
            EXPECT_TRUE(QString::fromStdString(result.configuration()["config"].get<std::string>())
                            .contains(QStringLiteral("PrivateKey = <CLIENT_PRIVATE_KEY>")));
        }
        EXPECT_EQ(runSync(vpn.getStatus()).isActiveForProtocol(name), true) << protocol;
        // A result without a session gives nullopt, and the release then names just the protocol
        // and the node.
        const std::optional<QString> sessionId =
            result.session() ? std::optional(result.session()->sessionId) : std::nullopt;
        EXPECT_TRUE(runSync(vpn.disconnect(name, QStringLiteral("node_nl_vless_1"), sessionId)).disconnected);
        EXPECT_EQ(runSync(vpn.getStatus()).isActiveForProtocol(name), false) << protocol;
    }
    // Releasing an allocation twice still succeeds; a wire session does not.
    EXPECT_TRUE(runSync(vpn.disconnect(QStringLiteral("HYSTERIA2"), std::nullopt, std::nullopt)).disconnected);
    EXPECT_THROW(runSync(vpn.disconnect(QStringLiteral("WIREGUARD"), std::nullopt, std::nullopt)), BackendApiException);
    EXPECT_THROW(runSync(vpn.connect(QStringLiteral("HYSTERIA2"), QString(), QStringLiteral("node_cascade_de"))),
                 BackendApiException);
}

} // namespace
} // namespace tovra
