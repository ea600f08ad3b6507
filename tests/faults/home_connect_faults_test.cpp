// The connect button of the real home screen, in the whole client, meeting a
// faulty backend or a failing engine: the card says "Connection error", never
// "Protected", no engine, adapter or backend session is left, and once the fault
// is gone the same button connects and disconnects.

#include "tests/faults/app_on_faulty_backend.h"
#include "tests/faults/engine_rig.h"

#include <QAbstractButton>
#include <QLabel>

#include <cstring>

namespace tovra::faults {
namespace {

// The fixture prepares a signed-in client on the simulated Windows and opens the whole app. Its
// helpers then find the home screen's widgets by object name and drive a connect through the
// button itself. The test reads the result from the card's text and checks it against what is left
// on the engine and backend sides.
class HomeConnectFaultsTest : public AppOnFaultyBackend {
protected:
    void SetUp() override
    {
        AppOnFaultyBackend::SetUp();
        // The tests compare the card's English texts, so the language is fixed before the app
        // opens.
        settings.setString(QStringLiteral("settings_language"), QStringLiteral("en"));
        ASSERT_NO_THROW(signInEarlier());
        BackendHttpClient client(BackendHttpClientOptions{.baseUrl = backend.origin()});
        // The subscription is read first: the development backend's trial route
        // cannot yet be the first of its family to run.
        runSync(client.get(QStringLiteral("/api/subscriptions/me")));
        runSync(client.post(QStringLiteral("/api/subscriptions/trial"), {.body = Json::object()}));
        // This must come before openApp: its constructor sets the process runner, the environment
        // and the runtime maker that VPN services made afterwards use.
        engine = std::make_unique<EngineOnSimulatedWindows>(platform, home.path(), clock);
        openApp();
        ASSERT_TRUE(pumpUntil([this] { return title() && title()->text() == QLatin1String("Not protected"); }))
            << (title() ? title()->text().toStdString() : std::string("no home screen"));
    }
    void TearDown() override
    {
        AppOnFaultyBackend::TearDown();
        // The platform was given a pointer to this object's process runner, so it is released only
        // after the base has torn down.
        engine.reset();
    }

    // Null while there is no home screen yet, which the wait in SetUp relies on; toggle has no
    // such check and needs the screen to be open.
    QLabel *title() const
    {
        QWidget *home = screen("homeScreen");
        return home ? home->findChild<QLabel *>(QStringLiteral("home-status-title")) : nullptr;
    }
    QAbstractButton *toggle() const
    {
        return screen("homeScreen")->findChild<QAbstractButton *>(QStringLiteral("home-connection-toggle-button"));
    }
    // Presses the button and waits for the outcome of the connect it starts.
    QString connectOutcome()
    {
        // The card may still say "Connection error" from the previous case. Counting the connect
        // calls before the click keeps that old text from passing as the new outcome.
        const int before = backend.hits(QStringLiteral("POST /api/vpn/connect"));
        toggle()->click();
        EXPECT_TRUE(pumpUntil([&] { return backend.hits(QStringLiteral("POST /api/vpn/connect")) > before; }));
        EXPECT_TRUE(pumpUntil([&] {
            const QString text = title()->text();
            return (text == QLatin1String("Connection error") || text == QLatin1String("Protected")) && toggle()->isEnabled();
        })) << title()->text().toStdString();
        return title()->text();
    }

    std::unique_ptr<EngineOnSimulatedWindows> engine;
};

TEST_F(HomeConnectFaultsTest, AFailedConnectShowsAConnectionErrorAndTheSameButtonConnectsLater)
{
    struct Case {
        const char *name;
        // Each row sets either this or `variable`, never both.
        std::optional<BackendFault> fault;
        const char *variable;
    };
    // With a count of 100 instead of the default 1, a repeated connect call meets the fault too.
    // The status is spelled out in each backend row because count follows it.
    const Case cases[] = {
        {"backend: server error", BackendFault{"POST", "/api/vpn/connect", "status", 503, 100}, nullptr},
        {"backend: garbage body", BackendFault{"POST", "/api/vpn/connect", "garbage", 503, 100}, nullptr},
        {"backend: no answer", BackendFault{"POST", "/api/vpn/connect", "hang", 503, 100}, nullptr},
        {"engine: exits before its adapter", std::nullopt, "TOVRA_SINGBOX_EARLY_EXIT_RUNS"},
        {"engine: its adapter never comes up", std::nullopt, "TOVRA_SINGBOX_NO_ADAPTER"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) {
            backend.arm(*c.fault);
        }
        {
            // Set only around the connect, so later engines start without it. strcmp gives 0 for
            // the adapter variable, which gets "1"; the early exit variable gets "1000". Backend
            // rows pass nullopt under an unused name.
            ScopedEnvironmentVariable variable(
                c.variable ? c.variable : "TOVRA_FAULTS_UNUSED",
                c.variable ? std::optional<QByteArray>(std::strcmp(c.variable, "TOVRA_SINGBOX_NO_ADAPTER") ? "1000" : "1")
                           : std::nullopt);
            EXPECT_EQ(connectOutcome(), QStringLiteral("Connection error"));
        }
        // The error is told in a dialog, which the user closes.
        QLabel *told = nullptr;
        ASSERT_TRUE(pumpUntil([&] {
            told = window->findChild<QLabel *>(QStringLiteral("home-vpn-error-dialog-text"));
            return told && told->isVisible();
        }));
        EXPECT_FALSE(told->text().isEmpty());
        auto *ok = window->findChild<QAbstractButton *>(QStringLiteral("home-vpn-error-ok"));
        ASSERT_NE(ok, nullptr);
        ok->click();
        // The dialog must be gone before the next case, whose search by name could otherwise find
        // this one.
        ASSERT_TRUE(pumpUntil([&] { return window->findChild<QAbstractButton *>(QStringLiteral("home-vpn-error-ok")) == nullptr; }));
        auto *subtitle = screen("homeScreen")->findChild<QLabel *>(QStringLiteral("home-status-subtitle"));
        EXPECT_NE(subtitle->text(), QStringLiteral("Traffic is routed through VPN"));
        EXPECT_FALSE(engine->anyEngineAlive());
        EXPECT_TRUE(engine->adaptersLeft().isEmpty());
        EXPECT_TRUE(engine->configurationsLeft().isEmpty());
        // An unreadable answer yields a placeholder entry, so an empty list means the backend
        // really replied.
        EXPECT_EQ(backend.allocatedSessions(), QStringList());
        // Much of the count of 100 may remain, and would otherwise fail the following connects.
        backend.disarm();
    }

    // Still the same window and client that went through all the failures.
    EXPECT_EQ(connectOutcome(), QStringLiteral("Protected"));
    EXPECT_TRUE(engine->anyEngineAlive());
    EXPECT_EQ(engine->adaptersLeft().size(), 1);
    toggle()->click();
    EXPECT_TRUE(pumpUntil([&] { return title()->text() == QLatin1String("Not protected") && toggle()->isEnabled(); }))
        << title()->text().toStdString();
    EXPECT_FALSE(engine->anyEngineAlive());
    EXPECT_TRUE(engine->adaptersLeft().isEmpty());
    EXPECT_EQ(backend.allocatedSessions(), QStringList());
}

} // namespace
} // namespace tovra::faults
