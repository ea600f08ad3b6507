/*
 * Drives the diagnostics log with a hand-operated clock and temporary folders. Recording only
 * queues a line; the file is touched when the scheduler runs its due work, so a test records, runs
 * the scheduler and then reads the log. The log path is derived from the ProgramData variable of
 * the fake environment, which the fixture points at a temporary folder.
 */
#include "core/vpn/model/vpn_diagnostics.h"

#include "core/vpn/model/windows_runtime_folder.h"

#include "engine/async/manual_scheduler.h"
#include "platform/trusted_file_store.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

class VpnDiagnosticsTest : public ::testing::Test {
protected:
    VpnDiagnosticsTest()
    {
        // record() is static and takes no scheduler, so the manual one has to be installed as the
        // shared instance before a test records anything.
        Scheduler::setInstance(&scheduler);
        platform.environment.variables[QStringLiteral("ProgramData")] = programData.path();
        platform.environment.variables[QStringLiteral("LOCALAPPDATA")] = local.path();
    }
    ~VpnDiagnosticsTest() override
    {
        // Work still queued runs while the folders, platform and scheduler exist, since members
        // are destroyed after this body. The shared pointer is then cleared so that it does not
        // outlive the scheduler it points to.
        scheduler.runDue();
        Scheduler::setInstance(nullptr);
    }

    // Only works out the path. Tests that put a file there themselves first call
    // trustedWindowsRuntimeFolder, after which the folder exists.
    QString runtimeFolder() const { return windowsRuntimeFolderPath(platform.environment, TrustedFileStore::platform()); }
    QString logPath() const { return QDir(runtimeFolder()).filePath(QStringLiteral("client-state.log")); }
    // Gives an empty array for a missing file as well as for an empty one.
    QByteArray log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    TempDir programData;
    TempDir local;
    FakePlatform platform;
    // 2026-01-01 12:00 UTC, local time three hours ahead.
    ManualScheduler scheduler;
};

TEST_F(VpnDiagnosticsTest, LinesAreWrittenLaterInCallOrderWithTheTimeOfTheWrite)
{
    VpnDiagnostics::record(QStringLiteral("connected protocol=VLESS_REALITY"));
    VpnDiagnostics::record(QStringLiteral("engine_exited pid=42 code=1 expected=false owned=true"));
    EXPECT_FALSE(QFile::exists(logPath())); // the callers never wait for the file
    // Runs the two waiting records before the clock moves, so both carry 15:00:00.000, and the
    // third is stamped 1250 ms later. Its line feed becomes a space, which keeps one record on one
    // line.
    scheduler.advance(Milliseconds(1250));
    VpnDiagnostics::record(QStringLiteral("line\nbreak"));
    scheduler.runDue();

    EXPECT_EQ(VpnDiagnostics::logFilePath(), logPath());
    // The first two were written on the first turn after their call, before time moved.
    EXPECT_EQ(log(), QByteArray("2026-01-01T15:00:00.000 connected protocol=VLESS_REALITY\n"
                                "2026-01-01T15:00:00.000 engine_exited pid=42 code=1 expected=false owned=true\n"
                                "2026-01-01T15:00:01.250 line break\n"));
}

TEST_F(VpnDiagnosticsTest, AFileOverOneMebibyteIsEmptiedBeforeTheNextLine)
{
    struct Case {
        qint64 size;
        bool emptied;
    };
    // The limit itself is still allowed: a file of exactly kMaxBytes grows by the new line, and
    // one byte more empties it first.
    for (const Case c : {Case{VpnDiagnostics::kMaxBytes, false}, Case{VpnDiagnostics::kMaxBytes + 1, true}}) {
        ASSERT_FALSE(trustedWindowsRuntimeFolder(platform.environment, TrustedFileStore::platform()).isEmpty());
        QFile file(logPath());
        // Truncating removes what the previous case left, so the file has exactly the wanted size.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(c.size, 'x'));
        file.close();
        VpnDiagnostics::record(QStringLiteral("early_tun_exit retry=1"));
        scheduler.runDue();
        const QByteArray line("2026-01-01T15:00:00.000 early_tun_exit retry=1\n");
        if (c.emptied) {
            EXPECT_EQ(log(), line);
        } else {
            EXPECT_EQ(log().size(), c.size + line.size());
            EXPECT_TRUE(log().endsWith(line));
        }
    }
}

TEST_F(VpnDiagnosticsTest, FailuresAreSwallowedAndLaterRecordsStillRun)
{
    // A folder where the file belongs: the file cannot be opened.
    ASSERT_FALSE(trustedWindowsRuntimeFolder(platform.environment, TrustedFileStore::platform()).isEmpty());
    ASSERT_TRUE(QDir().mkpath(logPath()));
    VpnDiagnostics::record(QStringLiteral("windows_probe exit=3 timeout=true"));
    scheduler.runDue();
    // Frees the path for a real file. The record that failed is dropped and not retried: the log
    // below holds only the second one.
    ASSERT_TRUE(QDir(logPath()).removeRecursively());

    VpnDiagnostics::record(QStringLiteral("recovery_scheduled reason=network attempt=1"));
    scheduler.runDue();
    EXPECT_EQ(log(), QByteArray("2026-01-01T15:00:00.000 recovery_scheduled reason=network attempt=1\n"));

    // Without ProgramData nothing is written and nothing fails.
    const QString before = logPath();
    platform.environment.variables.remove(QStringLiteral("ProgramData"));
    EXPECT_TRUE(VpnDiagnostics::logFilePath().isEmpty());
    VpnDiagnostics::record(QStringLiteral("connected protocol=HYSTERIA2"));
    scheduler.runDue();
    QFile kept(before);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("2026-01-01T15:00:00.000 recovery_scheduled reason=network attempt=1\n"));
}

// The elevated client appends to its log by path: a runtime folder that is a link
// (a junction on Windows) gets no line, so the log is never written anywhere else.
TEST_F(VpnDiagnosticsTest, ARuntimeFolderThatIsALinkGetsNoLine)
{
    TempDir elsewhere;
    const QString folder = QFileInfo(logPath()).path();
    // Only the parent is created, as the link itself must take the name of the runtime folder.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).path()));
    ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
    VpnDiagnostics::record(QStringLiteral("connected protocol=VLESS_REALITY"));
    scheduler.runDue();
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::Files).isEmpty());
}

} // namespace
} // namespace tovra
