#include "tests/support/fake_platform.h"

#include "engine/async/run_sync.h"

#include <QTimer>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// Nested fixtures must hand the outer services back, or a later test silently
// talks to a destroyed fake.
TEST(FakePlatform, RestoresTheServicesInstalledBeforeIt)
{
    FakePlatform outer;
    {
        FakePlatform inner;
        EXPECT_EQ(&settingsStore(), &inner.settings);
        // Until a test sets its own runner, no program starts.
        ProcessRequest request;
        request.program = QStringLiteral("C:\\Windows\\System32\\reg.exe");
        EXPECT_THROW(runSync(processRunner().run(request)), ProcessStartError);
    }
    EXPECT_EQ(&settingsStore(), &outer.settings);
    EXPECT_EQ(&environment(), &outer.environment);
}

TEST(FakeProtectedStorage, GateHoldsCallsUntilOpened)
{
    FakeProtectedStorage storage;
    storage.entries.insert(QStringLiteral("k"), QStringLiteral("v"));
    storage.gate.close();
    QTimer::singleShot(0, &storage.gate, [&] { storage.gate.open(); });
    EXPECT_EQ(runSync(storage.read(QStringLiteral("k"))), QStringLiteral("v"));
    EXPECT_EQ(storage.calls, QStringList{QStringLiteral("read k")});
}

} // namespace
} // namespace tovra
