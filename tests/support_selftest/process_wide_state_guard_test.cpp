#include "tests/support/process_wide_state_guard.h"

#include "core/api/backend_session.h"
#include "features/auth/data/auth_local_session.h"
#include "platform/platform_services.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace tovra;

namespace {

// What a test leaves behind is gone once the guard goes; a later object's reset
// runs with the others.
TEST(ProcessWideStateGuardTest, LeavesNoInstalledServiceBehindAndRunsRegisteredResets)
{
    auto laterResets = std::make_shared<int>(0);
    ProcessWideStateGuard::registerReset(QStringLiteral("a later object"), [laterResets] { ++*laterResets; });
    {
        FakePlatform platform;
        ProcessWideStateGuard processWide;
        installBackendSession(nullptr);
        EXPECT_NO_THROW(settingsStore()) << "making a guard keeps what the test installed";
        EXPECT_EQ(*laterResets, 0);
    }
    EXPECT_EQ(*laterResets, 1);
    EXPECT_THROW(settingsStore(), std::logic_error);
    EXPECT_EQ(installedBackendSession(), &AuthLocalSession::backendSession());
    EXPECT_TRUE(ProcessWideStateGuard::resetNames().contains(QStringLiteral("AppUpdater")));

    // Registering a name again replaces its reset.
    ProcessWideStateGuard::registerReset(QStringLiteral("a later object"), [] {});
    ProcessWideStateGuard::resetAll();
    EXPECT_EQ(*laterResets, 1);
    EXPECT_EQ(ProcessWideStateGuard::resetNames().count(QStringLiteral("a later object")), 1);
}

} // namespace
