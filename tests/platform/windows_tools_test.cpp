/*
 * Checks how WindowsTools turns a tool call or a PowerShell script into a ProcessRequest, with no
 * real process started. The fixture gives WindowsTools a fake runner and a fake environment. A
 * test either runs a call to its end with runSync and reads the recorded request back from the
 * runner, or steps the manual scheduler itself to reach a timeout. The path, folder and encoding
 * functions are static and are called directly.
 */
#include "platform/windows_tools.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_process_runner.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using namespace std::chrono_literals;

const QString kSystem32 = QStringLiteral("C:\\Windows\\System32");

// An independent decoder: Base64, then UTF-16LE code units.
QString decodeUtf16Base64(const QString &base64)
{
    // With this option a character outside the Base64 alphabet gives an empty result instead of
    // being skipped, so a malformed encoding shows up as a mismatch.
    const QByteArray bytes = QByteArray::fromBase64(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QString text;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        // The low byte comes first: 0x19 then 0x20 gives 0x2019. The quint8 casts matter where
        // char is signed, since a byte such as 0xE9 would otherwise widen to 0xFFE9.
        text.append(QChar(char16_t(quint8(bytes.at(i)) | (quint8(bytes.at(i + 1)) << 8))));
    }
    return text;
}

class WindowsToolsTest : public ::testing::Test {
protected:
    // The order of these members counts: the runner takes the scheduler's address, and the tools
    // take the runner and the environment, so each is declared after what it needs and destroyed
    // before it. GoogleTest makes a new fixture for each test, so recorded calls start from none.
    ManualScheduler scheduler;
    FakeProcessRunner runner{&scheduler};
    FakeEnvironment environment;
    WindowsTools tools{runner, environment};

    WindowsToolsTest()
    {
        // What a user may set before starting the elevated client: none of it may count.
        environment.variables = {{QStringLiteral("SystemRoot"), QStringLiteral("D:\\Evil")},
                                 {QStringLiteral("windir"), QStringLiteral("E:\\Evil")},
                                 {QStringLiteral("PSModulePath"), QStringLiteral("C:\\Users\\me\\Modules")}};
        // Answers every run that has no answer set for its script id, so a test sets up only the
        // exceptions.
        runner.setFallback(FakeProcessAnswer::exit(0, "ok"));
    }
};

TEST_F(WindowsToolsTest, ToolsHaveFixedSystemPaths)
{
    const QList<QPair<WindowsTool, QString>> cases = {
        {WindowsTool::Reg, QStringLiteral("reg.exe")},         {WindowsTool::Taskkill, QStringLiteral("taskkill.exe")},
        {WindowsTool::Sc, QStringLiteral("sc.exe")},           {WindowsTool::Netsh, QStringLiteral("netsh.exe")},
        {WindowsTool::Route, QStringLiteral("route.exe")},     {WindowsTool::Where, QStringLiteral("where.exe")},
        {WindowsTool::Curl, QStringLiteral("curl.exe")},
    };
    EXPECT_EQ(WindowsTools::system32Folder(), kSystem32);
    for (const auto &[tool, file] : cases) {
        EXPECT_EQ(WindowsTools::toolPath(tool), kSystem32 + QLatin1Char('\\') + file);
    }
    // PowerShell lies in a subfolder of System32, so it has a path function of its own and no row
    // in the table above.
    EXPECT_EQ(WindowsTools::powerShellPath(), kSystem32 + QStringLiteral("\\WindowsPowerShell\\v1.0\\powershell.exe"));
    EXPECT_EQ(WindowsTools::powerShellModulePath(), kSystem32 + QStringLiteral("\\WindowsPowerShell\\v1.0\\Modules"));
}

// Off Windows the simulated Windows' Program Files come from the environment; on
// Windows they come from the known folders, so the user's variables never count.
TEST_F(WindowsToolsTest, ProgramFilesFoldersLeaveBlankOnesOut)
{
    // The spaces around the first value must be trimmed, and the second, which is only spaces,
    // must add no entry, so one folder is left.
    environment.variables.insert(QStringLiteral("ProgramFiles"), QStringLiteral(" C:\\Program Files "));
    environment.variables.insert(QStringLiteral("ProgramFiles(x86)"), QStringLiteral("  "));
    EXPECT_EQ(WindowsTools::programFilesFolders(environment), QStringList{QStringLiteral("C:\\Program Files")});
    environment.variables.insert(QStringLiteral("ProgramFiles(x86)"), QStringLiteral("C:\\Program Files (x86)"));
    EXPECT_EQ(WindowsTools::programFilesFolders(environment),
              (QStringList{QStringLiteral("C:\\Program Files"), QStringLiteral("C:\\Program Files (x86)")}));
}

TEST_F(WindowsToolsTest, EncodedCommandIsBase64OfUtf16LittleEndian)
{
    // "ab" is the bytes 61 00 62 00, hence YQBiAA==; with the high byte first it would be
    // AGEAYg==. The literal fixes the byte order without relying on a decoder.
    EXPECT_EQ(WindowsTools::encodeCommand(QStringLiteral("ab")), QStringLiteral("YQBiAA=="));
    // Covers the empty script, characters beyond ASCII, both line endings, and U+1F600, which
    // takes two UTF-16 code units (D83D DE00) and must come back as the same pair.
    const QStringList scripts = {QString(), QStringLiteral("Write-Output '\u2019\u00e9'\n"),
                                 QStringLiteral("$x = \"a b\" # \U0001F600\r\n")};
    for (const QString &script : scripts) {
        // The test's own decoder comes first because a mistake shared by encodeCommand and
        // decodeCommand would cancel out in the round trip below.
        EXPECT_EQ(decodeUtf16Base64(WindowsTools::encodeCommand(script)), script);
        EXPECT_EQ(WindowsTools::decodeCommand(WindowsTools::encodeCommand(script)), script);
    }
}

TEST_F(WindowsToolsTest, PowerShellGetsFixedFlagsPrologueEnvironmentAndTimeout)
{
    // The value holds a quote, a semicolon and a subexpression, which PowerShell would interpret
    // if it were pasted into the script. PSModulePath is set here to show that the call's own
    // entry is replaced.
    PowerShellCall call{QStringLiteral("test.probe"), QStringLiteral("Write-Output $env:TOVRA_VALUE\n"), 4321ms,
                        {{QStringLiteral("TOVRA_VALUE"), QStringLiteral("it's; $(danger)")},
                         {QStringLiteral("PSModulePath"), QStringLiteral("C:\\Users\\me\\Modules")}},
                        QByteArray("[\"input\"]")};
    const ProcessResult result = runSync(tools.runPowerShell(call));
    EXPECT_EQ(result.standardOutput, QByteArray("ok"));

    ASSERT_EQ(runner.calls().size(), 1);
    const ProcessRequest &request = runner.calls().at(0).request;
    EXPECT_EQ(request.program, kSystem32 + QStringLiteral("\\WindowsPowerShell\\v1.0\\powershell.exe"));
    // Stops the test here if the count is wrong, since at(5) below needs six arguments.
    ASSERT_EQ(request.arguments.size(), 6);
    EXPECT_EQ(request.arguments.mid(0, 5),
              (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                           QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                           QStringLiteral("-EncodedCommand")}));
    // The prologue sets both console encodings to UTF-8, where $false means no byte order mark,
    // and the script follows it unchanged. Comparing the whole text also shows that the value was
    // not written into it.
    EXPECT_EQ(decodeUtf16Base64(request.arguments.at(5)),
              QStringLiteral("[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
                             "[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
                             "Write-Output $env:TOVRA_VALUE\n"));
    // The value travels beside the script, and the caller cannot widen the module path.
    EXPECT_EQ(request.environment,
              (QMap<QString, QString>{{QStringLiteral("TOVRA_VALUE"), QStringLiteral("it's; $(danger)")},
                                      {QStringLiteral("PSModulePath"),
                                       kSystem32 + QStringLiteral("\\WindowsPowerShell\\v1.0\\Modules")}}));
    EXPECT_FALSE(request.arguments.join(QLatin1Char(' ')).contains(QStringLiteral("danger")));
    EXPECT_EQ(request.standardInput, QByteArray("[\"input\"]"));
    EXPECT_EQ(request.timeout, std::optional<std::chrono::milliseconds>(4321ms));
    EXPECT_EQ(request.scriptId, QStringLiteral("test.probe"));
}

TEST_F(WindowsToolsTest, ToolRunsByAbsolutePathWithItsArgumentsAndTimeout)
{
    // The argument with a space must stay one list entry, with no quotes added at this level.
    runSync(tools.runTool(WindowsTool::Sc, {QStringLiteral("query"), QStringLiteral("Some Service")},
                          QStringLiteral("service.query"), 1500ms));
    ASSERT_EQ(runner.calls().size(), 1);
    const ProcessRequest &request = runner.calls().at(0).request;
    EXPECT_EQ(request.program, kSystem32 + QStringLiteral("\\sc.exe"));
    EXPECT_EQ(request.arguments, (QStringList{QStringLiteral("query"), QStringLiteral("Some Service")}));
    // Unlike a PowerShell request, a tool request carries no PSModulePath or other variable.
    EXPECT_TRUE(request.environment.isEmpty());
    EXPECT_EQ(request.timeout, std::optional<std::chrono::milliseconds>(1500ms));
    EXPECT_EQ(request.scriptId, QStringLiteral("service.query"));
}

TEST_F(WindowsToolsTest, TimeOutAndStartFailureReachTheCaller)
{
    runner.onScript(QStringLiteral("test.hung"), FakeProcessAnswer::hang());
    runner.onScript(QStringLiteral("missing"), FakeProcessAnswer::startFailure());

    // The task is kept rather than passed to runSync at once, so that the test can move the clock
    // while the process hangs.
    QCoro::Task<ProcessResult> running =
        tools.runPowerShell({QStringLiteral("test.hung"), QStringLiteral("Start-Sleep 99\n"), 2000ms, {}, {}});
    // Tests both sides of the 2000 ms limit: at 1999 ms the task is still waiting, and one more
    // millisecond ends it.
    scheduler.advance(1999ms);
    EXPECT_FALSE(running.isReady());
    scheduler.advance(1ms);
    const ProcessResult hung = runSync(std::move(running));
    EXPECT_TRUE(hung.timedOut);

    // A timeout comes back as a flag in the result, but a process that cannot start throws, so a
    // caller has to handle both.
    EXPECT_THROW(runSync(tools.runTool(WindowsTool::Reg, {}, QStringLiteral("missing"), 1000ms)), ProcessStartError);
}

} // namespace
} // namespace tovra
