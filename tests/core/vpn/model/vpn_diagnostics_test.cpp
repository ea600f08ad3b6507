#include "core/vpn/model/vpn_diagnostics.h"

#include "engine/async/manual_scheduler.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

class VpnDiagnosticsTest : public ::testing::Test {
protected:
    VpnDiagnosticsTest()
    {
        Scheduler::setInstance(&scheduler);
        platform.environment.variables[QStringLiteral("LOCALAPPDATA")] = local.path();
    }
    ~VpnDiagnosticsTest() override
    {
        scheduler.runDue();
        Scheduler::setInstance(nullptr);
    }

    QString logPath() const { return local.filePath(QStringLiteral("Tovra/runtime/client-state.log")); }
    QByteArray log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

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
    for (const Case c : {Case{VpnDiagnostics::kMaxBytes, false}, Case{VpnDiagnostics::kMaxBytes + 1, true}}) {
        local.writeFile(QStringLiteral("Tovra/runtime/client-state.log"), QByteArray(c.size, 'x'));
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
    ASSERT_TRUE(QDir().mkpath(logPath()));
    VpnDiagnostics::record(QStringLiteral("windows_probe exit=3 timeout=true"));
    scheduler.runDue();
    ASSERT_TRUE(QDir(logPath()).removeRecursively());

    VpnDiagnostics::record(QStringLiteral("recovery_scheduled reason=network attempt=1"));
    scheduler.runDue();
    EXPECT_EQ(log(), QByteArray("2026-01-01T15:00:00.000 recovery_scheduled reason=network attempt=1\n"));

    // Without LOCALAPPDATA nothing is written and nothing fails.
    platform.environment.variables.remove(QStringLiteral("LOCALAPPDATA"));
    EXPECT_TRUE(VpnDiagnostics::logFilePath().isEmpty());
    VpnDiagnostics::record(QStringLiteral("connected protocol=HYSTERIA2"));
    scheduler.runDue();
    EXPECT_EQ(log(), QByteArray("2026-01-01T15:00:00.000 recovery_scheduled reason=network attempt=1\n"));
}

} // namespace
} // namespace tovra
