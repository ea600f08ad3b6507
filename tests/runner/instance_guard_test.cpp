/*
 * Checks that one instance per folder holds the claim and that later starts only wake it. Several
 * guards within one process play the successive starts: the first claims and listens on a socket,
 * a later one finds the claim taken and sends an activation request, and the first collects it.
 * claimSingleInstance folds this into one number: -1 to carry on as the first, 0 when another
 * instance runs, 1 when the guard cannot be made.
 */
#include "runner/os/instance_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using os::InstanceGuard;

TEST(InstanceGuard, SecondClaimInTheSameFolderFindsTheFirstAndActivatesIt)
{
    TempDir dir;
    InstanceGuard first(dir.path().toStdString());
    ASSERT_EQ(first.claim(), InstanceGuard::Claim::First);
    ASSERT_GE(first.activationDescriptor(), 0);
    EXPECT_FALSE(first.takeActivationRequests());

    InstanceGuard second(dir.path().toStdString());
    EXPECT_EQ(os::claimSingleInstance(second), 0);
    EXPECT_TRUE(first.takeActivationRequests());
    // Collecting the requests also clears them, so one activation is reported once.
    EXPECT_FALSE(first.takeActivationRequests());

    // Once the first one is gone, the next start is the first again, despite the
    // lock file left behind.
    first.release();
    InstanceGuard third(dir.path().toStdString());
    EXPECT_EQ(os::claimSingleInstance(third), -1);
    EXPECT_TRUE(dir.exists("Tovra.Client.lock"));
}

TEST(InstanceGuard, StaleSocketFromACrashedInstanceIsReplaced)
{
    TempDir dir;
    // A plain file in the socket's place is enough: binding to an existing path fails, so the
    // claim has to clear it away first.
    dir.writeFile("Tovra.Client.sock", "left behind");
    InstanceGuard first(dir.path().toStdString());
    ASSERT_EQ(first.claim(), InstanceGuard::Claim::First);
    InstanceGuard second(dir.path().toStdString());
    ASSERT_EQ(second.claim(), InstanceGuard::Claim::AlreadyRunning);
    EXPECT_TRUE(second.activateRunningInstance());
    EXPECT_TRUE(first.takeActivationRequests());
}

TEST(InstanceGuard, SecondStartWhileTheFirstIsNotListeningActivatesNothingAndStillEnds)
{
    TempDir dir;
    InstanceGuard first(dir.path().toStdString());
    ASSERT_EQ(first.claim(), InstanceGuard::Claim::First);
    // Takes away only the socket. The first guard still holds its claim, so a later start must end
    // with 0 even though nobody can be woken.
    ASSERT_TRUE(QFile::remove(dir.filePath("Tovra.Client.sock")));
    InstanceGuard second(dir.path().toStdString());
    ASSERT_EQ(second.claim(), InstanceGuard::Claim::AlreadyRunning);
    EXPECT_FALSE(second.activateRunningInstance());
    second.release();
    InstanceGuard third(dir.path().toStdString());
    EXPECT_EQ(os::claimSingleInstance(third), 0);
}

TEST(InstanceGuard, AGuardThatCannotBeMadeEndsWithOne)
{
    TempDir dir;
    InstanceGuard guard(dir.filePath("no/such/folder").toStdString());
    EXPECT_EQ(os::claimSingleInstance(guard), 1);
}

} // namespace
} // namespace tovra
