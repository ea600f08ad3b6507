/*
 * Checks how installed Windows applications are discovered, from the text parsers and name filters
 * up to a full catalog load. The load tests share a fixture in which a fake platform supplies
 * environment variables, a fake runner answers the PowerShell and reg children, and a temporary
 * directory holds the shortcut trees. Scripted answers go through loadCatalog(), driven on a
 * manual clock by drive(), and come out as catalog entries, after which the recorded child calls
 * are compared with golden script text. Answers have to be registered before load() runs. The
 * closing tests cover the shortcut walk, the folder defaults and the holder that lets concurrent
 * loads share one scan.
 */
#include "features/split_tunneling/data/windows_split_app_catalog_service.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "platform/windows_tools.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_process_runner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <nlohmann/json.hpp>

namespace tovra {
namespace {

using Service = WindowsSplitAppCatalogService;
using Json = nlohmann::ordered_json;

// The script texts as they must reach PowerShell; a change to a script has to be made here too.
// The tools layer puts the UTF-8 pipes in front of every script.
const char *const kGoldenUtf8Prologue = "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
                                        "[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)\n";
// Non-terminating errors stay quiet and the script goes on to its next statement. This line is
// kept apart from the script bodies because the packaged-apps script is expected to start with it
// too.
const char *const kGoldenPrologue = "$ErrorActionPreference = 'SilentlyContinue'\n";
// The Count test is needed because piping an empty list into ConvertTo-Json writes nothing, while
// the reader expects JSON. A list with one item comes out as a bare object rather than an array,
// which is why the parser test has such a case.
const char *const kGoldenStartApps =
    "$items = New-Object System.Collections.Generic.List[object]\n"
    "foreach ($app in @(Get-StartApps)) {\n"
    "  $items.Add([pscustomobject]@{ name = [string]$app.Name; appId = [string]$app.AppID; executablePath = $null })\n"
    "}\n"
    "if ($items.Count -eq 0) { '[]' } else { $items | ConvertTo-Json -Compress -Depth 3 }\n";
// Takes its paths as JSON on standard input, so no path becomes part of the script text. Shortcuts
// without a usable .exe target are skipped, so the output can be shorter than the input. Each
// result therefore carries its shortcutPath, as matching by position would pair the wrong files.
const char *const kGoldenShortcutTargets =
    "$paths = [Console]::In.ReadToEnd() | ConvertFrom-Json\n"
    "$shell = New-Object -ComObject WScript.Shell\n"
    "$items = New-Object System.Collections.Generic.List[object]\n"
    "foreach ($path in @($paths)) {\n"
    "  try {\n"
    "    $shortcut = $shell.CreateShortcut([string]$path)\n"
    "    $target = [string]$shortcut.TargetPath\n"
    "    if ([string]::IsNullOrWhiteSpace($target)) { continue }\n"
    "    if (-not $target.EndsWith('.exe', [System.StringComparison]::OrdinalIgnoreCase)) { continue }\n"
    "    if (-not (Test-Path -LiteralPath $target -PathType Leaf)) { continue }\n"
    "    $items.Add([pscustomobject]@{ shortcutPath = [string]$path; targetPath = $target })\n"
    "  } catch {\n"
    "    # One invalid shortcut must not abort the whole installed-app catalog.\n"
    "  }\n"
    "}\n"
    "if ($items.Count -eq 0) { '[]' } else { $items | ConvertTo-Json -Compress -Depth 3 }\n";

// The fixture sets SystemRoot elsewhere: the tools still come from the system's own folder.
const QString kPowerShell = QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
const QString kReg = QStringLiteral("C:\\Windows\\System32\\reg.exe");

// Builds the exact argument list expected for a script, with the UTF-8 lines put in front before
// encoding. -EncodedCommand takes the script as Base64, so its quotes and line breaks need no
// command-line escaping. -NoProfile keeps output of a user's profile script out of the JSON.
QStringList powerShellArguments(const QString &script)
{
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-ExecutionPolicy"),
            QStringLiteral("Bypass"), QStringLiteral("-EncodedCommand"),
            WindowsTools::encodeCommand(QString::fromLatin1(kGoldenUtf8Prologue) + script)};
}

// Returns what the child would read, after checking the bytes. A broken document makes parse()
// throw, which fails the test that asked for it. Json keeps the order of keys, so comparing two
// results also compares the order in which the keys were written.
Json stdinJson(const ProcessRequest &request)
{
    // Only ASCII travels on the pipe: everything else is a JSON escape.
    for (const char c : request.standardInput) {
        // The lower bound rejects line breaks as well, so the JSON has to be compact and on one
        // line. The cast makes a byte such as 0xD0 count as 208 instead of a negative number where
        // char is signed.
        EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
        EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
    }
    return Json::parse(request.standardInput.toStdString());
}

// Accepts both separators, since Qt paths use '/' and the Windows samples use '\'. For "a/b\c.lnk"
// the last positions are 1 and 3, so the result starts at 4 and is "c.lnk". Without a separator
// both searches give -1 and the whole string is returned.
QString fileNameOf(const QString &path)
{
    return path.mid(std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\'))) + 1);
}

namespace detail_test {
// Bridges a coroutine to plain test code by storing its outcome in variables of the caller. These
// are held by reference, so they have to outlive the coroutine. The task is taken by value so that
// it lives in the coroutine's own frame while it is awaited.
template<typename T>
tovra::detail::FireAndForget body(QCoro::Task<T> task, std::optional<T> &out, std::exception_ptr &error, bool &done)
{
    try {
        out.emplace(co_await std::move(task));
    } catch (...) {
        // Nobody awaits this coroutine, so an exception is kept for the caller to look at or throw
        // again.
        error = std::current_exception();
    }
    // Set last and on both paths: a caller that sees done can rely on either the value or the
    // error being in place.
    done = true;
}
} // namespace detail_test

// Runs `task` to its end on virtual time: workers are waited for in real time,
// children that hang get their time-outs by moving the clock.
template<typename T>
T drive(QCoro::Task<T> task, ManualScheduler &scheduler, FakeProcessRunner &runner)
{
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    detail_test::body(std::move(task), out, error, done);
    QElapsedTimer guard;
    guard.start();
    // Worker results arrive through the Qt event queue, so events are handled first, then timers
    // that have fallen due. The loop moves the clock just while a child hangs. Without one,
    // virtual time stays put, which the timestamp checks in the merge test rely on.
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        scheduler.runDue();
        if (!done && runner.hungCount() > 0) {
            // Small steps let time-outs fire one after another with event handling in between. A
            // limit of 6000 ms is reached after 24 steps of 250 ms.
            scheduler.advance(Milliseconds(250));
        }
        // Measured in real time, because the virtual clock can stand still while a worker is stuck
        // and would then never reach a limit.
        if (guard.elapsed() > 30000) {
            throw std::runtime_error("the load never ended");
        }
    }
    if (error) {
        // Thrown from the caller's own stack, so that EXPECT_THROW around load() sees the type the
        // service threw.
        std::rethrow_exception(error);
    }
    // Reaching this line means done is set and no error was stored, so the task's value has been
    // placed in out.
    return *out;
}

// ---------------------------------------------------------------------------

TEST(WindowsStartAppsJson, ReadsLeniently)
{
    using R = WindowsStartAppRecord;
    // Blank text, broken JSON and list items that are not objects yield an empty list instead of
    // an error. A bare object counts as a list of one. Records need both a name and an id: "NoId"
    // and the empty name are dropped, while the number 5 is accepted as the id "5". Texts are
    // trimmed, and an empty executable path becomes nullopt.
    const struct {
        // In the raw literals the doubled backslashes reach the JSON parser, which turns
        // C:\\T\\t.exe into C:\T\t.exe. The expected values get the same single backslashes from
        // the C++ compiler.
        const char *text;
        QList<R> expected;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"not json", {}},
        {"[1, \"x\", null]", {}},
        {R"({"Name":"Discord","AppID":"com.squirrel.Discord.Discord"})",
         {R{QStringLiteral("Discord"), QStringLiteral("com.squirrel.Discord.Discord"), std::nullopt}}},
        {R"([{"name":" Telegram ","appId":"T!App","executablePath":" C:\\T\\t.exe "},)"
         R"({"name":"","appId":"x"},{"name":"NoId"},{"Name":"Num","AppID":5,"ExecutablePath":""}])",
         {R{QStringLiteral("Telegram"), QStringLiteral("T!App"), QStringLiteral("C:\\T\\t.exe")},
          R{QStringLiteral("Num"), QStringLiteral("5"), std::nullopt}}},
        // The first spelling wins; a null first spelling falls back to the second.
        {R"([{"name":"first","Name":"second","appId":null,"AppID":"id"}])",
         {R{QStringLiteral("first"), QStringLiteral("id"), std::nullopt}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parseWindowsStartAppsJson(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
}

TEST(WindowsAppNames, NormalizesAndFiltersNames)
{
    // Covers a trailing architecture or bracket note, a shortcut suffix in English or Russian
    // regardless of case, and runs of blanks. "App (1) (x86)" loses its architecture but keeps
    // "(1)", so not all trailing parentheses go. Tab, space and no-break space in a row shrink to
    // one blank, giving "Viber Desktop".
    const struct {
        const char *name;
        const char *normal;
    } normals[] = {
        {"Discord  (x64)", "Discord"},
        {"Steam [beta] ", "Steam"},
        {"Telegram - Shortcut", "Telegram"},
        {"Telegram - SHORTCUT", "Telegram"},
        {"Telegram - Ярлык", "Telegram"},
        {"Viber\t \u00a0Desktop", "Viber Desktop"},
        {"App (1) (x86)", "App (1)"},
    };
    for (const auto &c : normals) {
        EXPECT_EQ(normalizeWindowsAppDisplayName(QString::fromUtf8(c.name)), QString::fromUtf8(c.normal)) << c.name;
    }

    // Two kinds of exclusion meet here. Some names are refused as a whole, so "Services" fails and
    // "Steam Services" passes. Others are refused for a part, so a name with an install word
    // followed by a blank fails wherever that part stands. Names made of blanks count as empty.
    const struct {
        const char *name;
        bool useful;
    } names[] = {
        {"Discord", true},
        {"Spotify\u00ae", true},           // one mark is a real trademark sign
        {"Spotify\u00ae\u00a9", false},    // two marks: mis-decoded
        {"Te\u00a4le\u00a4gram", false},
        {"Tele\u0001gram", false},          // control character
        {"Tele\tgram", true},               // tab does not count
        {"Notepad", false},
        {"Services", false},
        {"Steam Services", true},           // only the whole name is excluded
        {"Uninstall Telegram", false},
        {"Telegram Install Helper", false}, // "install " with its blank
        {"Reinstall", true},                // no blank after "install"
        {"Microsoft Visual C++ 2015 Redistributable", false},
        {"Справка Яндекс Музыки", false},
        {"VK Play", false},
        {"", false},
        {"   ", false},
    };
    for (const auto &c : names) {
        EXPECT_EQ(isUsefulWindowsAppName(QString::fromUtf8(c.name)), c.useful) << c.name;
    }
}

TEST(WindowsAppNames, RanksSourcesAndRejectsArtefacts)
{
    // Sources are ranked with or without the "windows:" prefix, and a bare "windows" gets 0. The
    // merge test shows the effect: Discord is found on the desktop with rank 2 and in the registry
    // with rank 3, and the registry entry is the one expected.
    const struct {
        const char *text;
        int priority;
    } priorities[] = {
        {"start_apps", 4}, {"windows:start_apps_appx", 4}, {"windows:registry", 3}, {"desktop", 2},
        {"windows:start_menu", 1}, {"windows:filesystem", 0}, {"windows", 0},
    };
    for (const auto &c : priorities) {
        EXPECT_EQ(windowsAppSourcePriority(QString::fromLatin1(c.text)), c.priority) << c.text;
    }

    // The baseline is an ordinary registry finding. Each variant below changes one field of a
    // copy, so a failing check points to the rule for that field.
    DiscoveredWindowsApp app;
    app.name = QStringLiteral("Zoom");
    app.source = QStringLiteral("registry");
    EXPECT_FALSE(isWindowsSystemArtifact(app));
    DiscoveredWindowsApp component = app;
    component.systemComponent = QStringLiteral("1");
    DiscoveredWindowsApp child = app;
    child.parentDisplayName = QStringLiteral("Zoom");
    DiscoveredWindowsApp hotfix = app;
    // The odd capitals check that the release type is compared without regard to case.
    hotfix.releaseType = QStringLiteral("HotFix");
    DiscoveredWindowsApp security = app;
    security.releaseType = QStringLiteral("Security Update");
    for (const auto &artefact : {component, child, hotfix, security}) {
        EXPECT_TRUE(isWindowsSystemArtifact(artefact));
    }
    // A field that is present does not yet mark an artefact. A parent name of blanks counts as no
    // parent, and a SystemComponent of "0" says the entry is not a component.
    DiscoveredWindowsApp blankParent = app;
    blankParent.parentDisplayName = QStringLiteral("  ");
    DiscoveredWindowsApp zeroComponent = app;
    zeroComponent.systemComponent = QStringLiteral("0");
    EXPECT_FALSE(isWindowsSystemArtifact(blankParent));
    EXPECT_FALSE(isWindowsSystemArtifact(zeroComponent));
}

TEST(WindowsAppNames, AcceptsOnlyExistingRealExecutables)
{
    // The set also holds unwanted files, such as unins000.exe and one below Temp. Their rejection
    // therefore comes from the path rules and not from a missing file.
    const QSet<QString> existing = {
        QStringLiteral("C:\\Apps\\Telegram\\Telegram.exe"),
        QStringLiteral("C:\\ProgramData\\Package Cache\\{1}\\app.exe"),
        QStringLiteral("C:\\Apps\\Zoom\\unins000.exe"),
        QStringLiteral("C:\\Apps\\Zoom\\ZoomSetup.exe"),
        QStringLiteral("C:\\Users\\u\\AppData\\Local\\Temp\\x\\app.exe"),
        QStringLiteral("\\\\server\\share\\app.exe"),
    };
    const Service service([&](const QString &path) { return existing.contains(path); });
    // A DisplayIcon may be quoted and may end in an icon index. Both ",0" after the quotes and ",
    // -1" after a blank have to go before the path is looked up. An .ico file is no executable and
    // gives nothing, while a network path is accepted if the check finds it.
    const struct {
        const char *icon;
        std::optional<QString> expected;
    } cases[] = {
        {"\"C:\\Apps\\Telegram\\Telegram.exe\",0", QStringLiteral("C:\\Apps\\Telegram\\Telegram.exe")},
        {"C:\\Apps\\Telegram\\Telegram.exe, -1", QStringLiteral("C:\\Apps\\Telegram\\Telegram.exe")},
        {"C:\\Apps\\Telegram\\Missing.exe", std::nullopt},
        {"C:\\ProgramData\\package cache\\{1}\\app.exe", std::nullopt},
        {"C:\\ProgramData\\Package Cache\\{1}\\app.exe", std::nullopt},
        {"C:\\Apps\\Zoom\\unins000.exe", std::nullopt},
        {"C:\\Apps\\Zoom\\ZoomSetup.exe", std::nullopt},
        {"C:\\Users\\u\\AppData\\Local\\Temp\\x\\app.exe", std::nullopt},
        {"C:\\Apps\\Telegram\\Telegram.ico", std::nullopt},
        {"%ProgramFiles%\\Zoom\\Zoom.exe", std::nullopt},
        {"\\\\server\\share\\app.exe", QStringLiteral("\\\\server\\share\\app.exe")},
    };
    for (const auto &c : cases) {
        DiscoveredWindowsApp app;
        app.name = QStringLiteral("x");
        app.source = QStringLiteral("registry");
        app.displayIcon = QString::fromUtf8(c.icon);
        EXPECT_EQ(service.candidateExecutablePathForTests(app), c.expected) << c.icon;
    }
    // An existence check that throws has to count as "no executable". If the exception got out,
    // one unreadable folder would end the lookup for this app with an error.
    const Service throwing([](const QString &) -> bool { throw std::runtime_error("access denied"); });
    DiscoveredWindowsApp app;
    app.displayIcon = QStringLiteral("C:\\Apps\\Telegram\\Telegram.exe");
    EXPECT_EQ(throwing.candidateExecutablePathForTests(app), std::nullopt);
}

TEST(WindowsRegistryOutput, OneFindingPerKeyWithADisplayName)
{
    // Imitates the output of reg query with /s, where key lines start at the margin and value
    // lines are indented. It mixes CRLF and LF line ends and includes a key without values, a line
    // that is no value and an error text at the end, so the parser has to skip what it cannot use.
    const QString text = QString::fromUtf8(
        "\r\n"
        "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\r\n"
        "\r\n"
        "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Telegram Desktop_is1\r\n"
        "    DisplayName    REG_SZ    Telegram Desktop   \r\n"
        "    DisplayIcon    REG_SZ    \"C:\\Apps\\Telegram\\Telegram.exe\",0\r\n"
        "    displayname    REG_SZ    Telegram Desktop 5.1\r\n"
        "    EstimatedSize    REG_DWORD    0x1a2b\r\n"
        "    Comments    REG_SZ    \r\n"
        "\r\n"
        "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KB5001\r\n"
        "    DisplayName    REG_SZ    Security Update for Zoom\r\n"
        "    ReleaseType    REG_SZ    Security Update\r\n"
        "    ParentDisplayName    REG_SZ    Zoom\r\n"
        "    SystemComponent    REG_DWORD    1\r\n"
        "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NoName\r\n"
        "    DisplayIcon    REG_SZ    C:\\x.exe\r\n"
        "    (Default)    REG_SZ    ignored line without name? no, a value\r\n"
        "a line that is no value\r\n"
        "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Discord\n"
        "    DisplayName    REG_EXPAND_SZ    Discord\n"
        "\n"
        "ERROR: Access is denied.\n");
    const QList<DiscoveredWindowsApp> found = parseWindowsUninstallRegistryOutput(text);
    // Five keys go in and three findings come out: the Uninstall key itself and NoName have no
    // DisplayName. This is an ASSERT because the lines below index the list.
    ASSERT_EQ(found.size(), 3);
    EXPECT_EQ(found[0].name, QStringLiteral("Telegram Desktop 5.1")); // a repeated name replaces the earlier data
    EXPECT_EQ(found[0].source, QStringLiteral("registry"));
    // The parser keeps quotes and icon index as they are. They are stripped later, when a
    // candidate path is made from the icon text.
    EXPECT_EQ(found[0].displayIcon, QStringLiteral("\"C:\\Apps\\Telegram\\Telegram.exe\",0"));
    EXPECT_EQ(found[0].systemComponent, std::nullopt);
    EXPECT_EQ(found[1].name, QStringLiteral("Security Update for Zoom"));
    EXPECT_EQ(found[1].releaseType, QStringLiteral("Security Update"));
    EXPECT_EQ(found[1].parentDisplayName, QStringLiteral("Zoom"));
    EXPECT_EQ(found[1].systemComponent, QStringLiteral("1"));
    EXPECT_EQ(found[1].displayIcon, std::nullopt); // values never leak into the next key
    // A REG_EXPAND_SZ name counts like a REG_SZ one, and this block's plain LF endings must leave
    // nothing behind in the name.
    EXPECT_EQ(found[2].name, QStringLiteral("Discord"));
}

// ---------------------------------------------------------------------------

class WindowsAppDiscoveryTest : public ::testing::Test {
protected:
    // The service gets a check that looks at `existing` when it is called, not when it is built,
    // so a test can fill the set in its own body.
    WindowsAppDiscoveryTest()
        : service([this](const QString &path) { return existing.contains(path); })
    {
        // The scheduler and the process runner are installed before the test body runs, so that
        // time-outs run on virtual time and no real child is started.
        Scheduler::setInstance(&scheduler);
        platform.setProcessRunner(&runner);
        auto &vars = platform.environment.variables;
        vars.insert(QStringLiteral("SystemRoot"), QStringLiteral("D:\\Win\\"));
        // The folder variables point into the temporary tree. Without them the scan would fall
        // back to default folders such as C:\ProgramData, and the result would depend on the
        // machine.
        vars.insert(QStringLiteral("ProgramData"), tree.filePath(QStringLiteral("PD")));
        vars.insert(QStringLiteral("APPDATA"), tree.filePath(QStringLiteral("Roaming")));
        vars.insert(QStringLiteral("PUBLIC"), tree.filePath(QStringLiteral("Public")));
        vars.insert(QStringLiteral("USERPROFILE"), tree.filePath(QStringLiteral("User")));
        vars.insert(QStringLiteral("LOCALAPPDATA"), tree.filePath(QStringLiteral("Local")));
        vars.insert(QStringLiteral("ProgramFiles"), tree.filePath(QStringLiteral("PF")));
        vars.insert(QStringLiteral("ProgramFiles(x86)"), tree.filePath(QStringLiteral("PF86")));
        // Nothing answers by default: a source nobody scripted fails to start.
        answerRegistry({});
    }
    // The destructor body runs before the members are destroyed, so the global pointer is cleared
    // while the scheduler still exists.
    ~WindowsAppDiscoveryTest() override { Scheduler::setInstance(nullptr); }

    // The content "L" is a mere filler. Targets come from the scripted shortcut answer, which
    // finds them by file name, so two shortcuts with the same file name would share a target.
    QString startMenu(const QString &relative)
    {
        return tree.writeFile(QStringLiteral("PD/Microsoft/Windows/Start Menu/Programs/") + relative, "L");
    }
    // Writes to the public desktop. The user's own desktop is the separate folder User/Desktop in
    // the same tree.
    QString desktop(const QString &relative) { return tree.writeFile(QStringLiteral("Public/Desktop/") + relative, "L"); }

    // Registering an answer again for the same script replaces the earlier one, which the tests
    // with several loads depend on.
    void answerStartApps(FakeProcessAnswer answer)
    {
        runner.onScript(QString::fromLatin1(Service::startAppsScriptId), std::move(answer));
    }
    // Shortcut file name -> target; the script's own checks are the test's `existing`.
    void answerShortcuts(QMap<QString, QString> targets)
    {
        // The answer is computed when the child is started, after this method has returned. That
        // is why targets is captured by copy, while `existing` is read through this at that later
        // time.
        runner.onScript(QString::fromLatin1(Service::shortcutTargetsScriptId),
                        FakeProcessAnswer::fromSync([this, targets](const ProcessRequest &request) {
                            Json items = Json::array();
                            for (const auto &path : stdinJson(request)) {
                                const QString shortcut = QString::fromStdString(path.get<std::string>());
                                // A shortcut missing from the map gives an empty target and is
                                // left out of the reply, as the real script leaves out a shortcut
                                // it cannot resolve.
                                const QString target = targets.value(fileNameOf(shortcut));
                                if (!target.isEmpty() && existing.contains(target)) {
                                    items.push_back({{"shortcutPath", shortcut.toStdString()},
                                                     {"targetPath", target.toStdString()}});
                                }
                            }
                            return ProcessResult{0, false, false, QByteArray::fromStdString(items.dump()), {}};
                        }));
    }
    // Key -> reg output; a key without fixture answers as reg does for a missing key.
    void answerRegistry(QMap<QString, QByteArray> outputs)
    {
        // One script id serves the queries for several keys, so the answer is chosen from the
        // arguments of the request.
        runner.onScript(QString::fromLatin1(Service::registryScriptId),
                        FakeProcessAnswer::fromSync([outputs](const ProcessRequest &request) {
                            // The arguments are "query", the key and "/s", so the key is at index
                            // 1.
                            const QString key = request.arguments.value(1);
                            if (!outputs.contains(key)) {
                                // Exit code 1 with a message on standard error makes the service
                                // treat the key as one without findings. The default
                                // answerRegistry({}) therefore gives an empty registry.
                                return ProcessResult{1, false, false, {},
                                                     "ERROR: The system was unable to find the specified registry key or value.\r\n"};
                            }
                            return ProcessResult{0, false, false, outputs.value(key), {}};
                        }));
    }

    // Starts a load and returns when it has ended. Exceptions of the load come out here.
    QList<InstalledAppEntry> load() { return drive(service.loadCatalog(), scheduler, runner); }

    static QByteArray startAppsJson(const Json &items) { return QByteArray::fromStdString(items.dump()); }

    TempDir tree;
    // Declared before the runner, which is constructed with its address. Members are built in the
    // order of declaration.
    ManualScheduler scheduler;
    FakeProcessRunner runner{&scheduler};
    FakePlatform platform;
    // Paths that count as existing for the injected check and for the fake shortcut script.
    // Nothing has to be on disk for them.
    QSet<QString> existing;
    Service service;
};

// These names follow the order of the service's key array. If that order changes, fixture text for
// one hive would be returned for a query of another.
const QString kHkcu = QString::fromLatin1(Service::uninstallKeys[0]);
const QString kHklm = QString::fromLatin1(Service::uninstallKeys[1]);
const QString kWow = QString::fromLatin1(Service::uninstallKeys[2]);

TEST_F(WindowsAppDiscoveryTest, MergesTheFourSourcesPackagedAppsAndTheLocator)
{
    // Each app takes a different route through the merge. Telegram is in the Start apps and the
    // registry, Discord on the desktop and in the registry, Spotify has two shortcuts, WhatsApp is
    // a packaged app, and Steam has a shortcut without a target. Yandex Music is found under its
    // Russian name and has to come out under its English one.
    const QString telegramExe = QStringLiteral("C:\\Users\\u\\AppData\\Roaming\\Telegram Desktop\\Telegram.exe");
    const QString discordDesktopExe = QStringLiteral("C:\\Users\\u\\AppData\\Local\\Discord\\Update.exe");
    const QString discordRegistryExe = QStringLiteral("C:\\Users\\u\\AppData\\Local\\Discord\\app-1.0\\Discord.exe");
    const QString spotifyFirst = QStringLiteral("C:\\Apps\\Spotify\\Spotify.exe");
    const QString spotifySecond = QStringLiteral("C:\\Other\\Spotify\\Spotify.exe");
    const QString yandexExe = QStringLiteral("C:\\Apps\\Яндекс Музыка\\Яндекс Музыка.exe");
    const QString whatsAppExe = QStringLiteral("C:\\Program Files\\WindowsApps\\5319275A.WhatsApp\\WhatsApp.exe");
    existing = {telegramExe, discordDesktopExe, discordRegistryExe, spotifyFirst, spotifySecond, yandexExe, whatsAppExe};
    // This file is really written and is not in `existing`. It is found by looking below the
    // ProgramFiles folder, after the Steam shortcut has supplied the name but no target.
    const QString steamExe = tree.writeFile(QStringLiteral("PF/Steam/steam.exe"), "MZ");
    tree.writeFile(QStringLiteral("PF/Viber/Viber.exe"), "MZ"); // installed, but no source found it

    startMenu(QStringLiteral("Spotify/Spotify.lnk"));
    startMenu(QStringLiteral("Spotify - Shortcut.lnk"));
    startMenu(QStringLiteral("Steam/Steam.LNK"));
    // An excluded name, an uninstaller and an unknown tool: they are read with the other shortcuts
    // but must not show up in the result.
    startMenu(QStringLiteral("Notepad.lnk"));
    startMenu(QStringLiteral("Telegram/Uninstall Telegram.lnk"));
    startMenu(QStringLiteral("Some Unknown Tool.lnk"));
    // Placed in the per-user Start menu below APPDATA, so the test also needs the second Start
    // menu root to be scanned.
    tree.writeFile(QStringLiteral("Roaming/Microsoft/Windows/Start Menu/Programs/Яндекс Музыка.lnk"), "L");
    desktop(QStringLiteral("Discord.lnk"));
    tree.writeFile(QStringLiteral("User/Desktop/readme.txt"), "x");

    // Calculator and Unknown Tool have ids of the packaged form but are not among the known apps.
    // They have to be dropped before the packaged query, whose expected input names WhatsApp
    // alone.
    answerStartApps(FakeProcessAnswer::exit(
        0, startAppsJson(Json::array({
               {{"Name", "Telegram Desktop"}, {"AppID", "TelegramDesktop"}},
               {{"Name", "WhatsApp"}, {"AppID", "5319275A.WhatsAppDesktop_cv1g1gvanyjgm!App"}},
               {{"Name", "Calculator"}, {"AppID", "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"}},
               {{"Name", "Unknown Tool"}, {"AppID", "Vendor.Tool_1!App"}},
           }))));
    // Steam.LNK and the unwanted shortcuts have no entry here, so they stay without a target.
    answerShortcuts({{QStringLiteral("Spotify.lnk"), spotifyFirst},
                     {QStringLiteral("Spotify - Shortcut.lnk"), spotifySecond},
                     {QStringLiteral("Яндекс Музыка.lnk"), yandexExe},
                     {QStringLiteral("Discord.lnk"), discordDesktopExe}});
    // Viber is marked as a system component, so its finding is thrown away, and the Viber.exe on
    // disk does not bring it back. The third key has no fixture and answers as a missing key.
    answerRegistry({
        {kHkcu, "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Telegram\r\n"
                "    DisplayName    REG_SZ    Telegram Desktop\r\n"
                "    DisplayIcon    REG_SZ    \"" + telegramExe.toLocal8Bit() + "\",0\r\n"
                "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Discord\r\n"
                "    DisplayName    REG_SZ    Discord\r\n"
                "    DisplayIcon    REG_SZ    " + discordRegistryExe.toLocal8Bit() + "\r\n"},
        {kHklm, "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Viber\r\n"
                "    DisplayName    REG_SZ    Viber\r\n"
                "    SystemComponent    REG_DWORD    1\r\n"},
    });
    runner.onScript(QString::fromLatin1(Service::packagedAppsScriptId),
                    FakeProcessAnswer::fromSync([&](const ProcessRequest &request) {
                        // Only the matched Start app with a packaged id is asked for.
                        EXPECT_EQ(stdinJson(request),
                                  Json::parse(R"([{"name":"WhatsApp","appId":"5319275A.WhatsAppDesktop_cv1g1gvanyjgm!App"}])"));
                        // The executable in this reply is what turns the WhatsApp source into
                        // windows:start_apps_appx. The test with a hung packaged query shows the
                        // source staying windows:start_apps.
                        Json items = Json::array({{{"name", "WhatsApp"},
                                                   {"appId", "5319275A.WhatsAppDesktop_cv1g1gvanyjgm!App"},
                                                   {"executablePath", whatsAppExe.toStdString()}}});
                        return ProcessResult{0, false, false, QByteArray::fromStdString(items.dump()), {}};
                    }));

    const QList<InstalledAppEntry> apps = load();
    // Would list a child that was started without a scripted answer, so a new or renamed script
    // shows up here first.
    EXPECT_TRUE(runner.unscriptedCalls().isEmpty());

    struct Expected {
        QString id;
        QString name;
        QString platform;
        std::optional<QString> executable;
    };
    // The order matters, because the result is compared index by index. It has to come back
    // sorted, from discord to yandex_music. Spotify's empty executable is not compared, as either
    // of its two paths is accepted below.
    const QList<Expected> expected = {
        {QStringLiteral("discord"), QStringLiteral("Discord"), QStringLiteral("windows:registry"), discordRegistryExe},
        {QStringLiteral("spotify"), QStringLiteral("Spotify"), QStringLiteral("windows:start_menu"), std::nullopt},
        {QStringLiteral("steam"), QStringLiteral("Steam"), QStringLiteral("windows:filesystem"), steamExe},
        {QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("windows:registry"), telegramExe},
        {QStringLiteral("whatsapp"), QStringLiteral("WhatsApp"), QStringLiteral("windows:start_apps_appx"), whatsAppExe},
        {QStringLiteral("yandex_music"), QStringLiteral("Yandex Music"), QStringLiteral("windows:start_menu"), yandexExe},
    };
    // The sizes have to agree before the loop, which uses one index for both lists.
    ASSERT_EQ(apps.size(), expected.size());
    for (int i = 0; i < apps.size(); ++i) {
        const InstalledAppEntry &app = apps[i];
        SCOPED_TRACE(app.appId.toStdString());
        EXPECT_EQ(app.appId, expected[i].id);
        EXPECT_EQ(app.displayName, expected[i].name);
        EXPECT_EQ(app.platform, expected[i].platform);
        if (expected[i].id == QStringLiteral("spotify")) {
            // Two shortcuts with executables: the first one found stays (listing order decides which is first).
            ASSERT_TRUE(app.executablePath);
            EXPECT_TRUE(*app.executablePath == spotifyFirst || *app.executablePath == spotifySecond);
        } else {
            EXPECT_EQ(app.executablePath, expected[i].executable);
        }
        // With an executable known, its path doubles as the platform id. An app without one keeps
        // its Start menu id, as the test with the hung packaged query shows.
        EXPECT_EQ(app.platformAppId, app.executablePath);
        EXPECT_FALSE(app.isSystemApp);
        EXPECT_TRUE(app.isVisibleToUser);
        EXPECT_FALSE(app.isNewSinceLastRefresh);
        EXPECT_FALSE(app.isManualEntry);
        // An exact comparison works because no child hangs here, so drive() has not moved the
        // clock between the load and this line.
        EXPECT_EQ(app.firstSeenAt, SplitDateTime::fromLocal(scheduler.localNow()));
        EXPECT_EQ(app.lastSeenAt, app.firstSeenAt);
    }

    // The children: absolute System32 paths, fixed scripts, data on standard input only.
    const auto startAppsCalls = runner.callsForScript(QString::fromLatin1(Service::startAppsScriptId));
    ASSERT_EQ(startAppsCalls.size(), 1);
    EXPECT_EQ(startAppsCalls[0].request.program, kPowerShell);
    EXPECT_EQ(startAppsCalls[0].request.arguments,
              powerShellArguments(QString::fromLatin1(kGoldenPrologue) + QString::fromLatin1(kGoldenStartApps)));
    // The limits are written out as numbers, so a changed limit in the service fails here until
    // this line is changed with it.
    EXPECT_EQ(startAppsCalls[0].request.timeout, Milliseconds(6000));
    const auto shortcutCalls = runner.callsForScript(QString::fromLatin1(Service::shortcutTargetsScriptId));
    ASSERT_EQ(shortcutCalls.size(), 2); // one child per root set
    // Names from both children go into one sorted list, because neither the order of the calls nor
    // that of the directory listing is part of the check.
    QStringList sent;
    for (const auto &call : shortcutCalls) {
        EXPECT_EQ(call.request.program, kPowerShell);
        EXPECT_EQ(call.request.arguments, powerShellArguments(QString::fromLatin1(kGoldenPrologue)
                                                              + QString::fromLatin1(kGoldenShortcutTargets)));
        EXPECT_EQ(call.request.timeout, Milliseconds(10000));
        for (const auto &path : stdinJson(call.request)) {
            sent.append(fileNameOf(QString::fromStdString(path.get<std::string>())));
        }
    }
    sent.sort();
    // Notepad and the uninstaller are in this list although they are missing from the catalog:
    // shortcuts are sent to the child before names are filtered. The text file on the user's
    // desktop was not sent.
    EXPECT_EQ(sent, (QStringList{QStringLiteral("Discord.lnk"), QStringLiteral("Notepad.lnk"),
                                 QStringLiteral("Some Unknown Tool.lnk"), QStringLiteral("Spotify - Shortcut.lnk"),
                                 QStringLiteral("Spotify.lnk"), QStringLiteral("Steam.LNK"),
                                 QStringLiteral("Uninstall Telegram.lnk"), QStringLiteral("Яндекс Музыка.lnk")}));
    const auto packagedCalls = runner.callsForScript(QString::fromLatin1(Service::packagedAppsScriptId));
    ASSERT_EQ(packagedCalls.size(), 1);
    // This compares with the service's own script text, so it proves that the text is passed on
    // unchanged. The two checks below pin the start of the script and one line inside it.
    EXPECT_EQ(packagedCalls[0].request.arguments, powerShellArguments(Service::packagedAppsScript()));
    EXPECT_TRUE(Service::packagedAppsScript().startsWith(QString::fromLatin1(kGoldenPrologue)));
    EXPECT_TRUE(Service::packagedAppsScript().contains(
        QStringLiteral("# A broken package manifest must not abort canonical discovery.")));
    EXPECT_EQ(packagedCalls[0].request.timeout, Milliseconds(8000));
    const auto regCalls = runner.callsForScript(QString::fromLatin1(Service::registryScriptId));
    ASSERT_EQ(regCalls.size(), 3);
    // The queries have to be recorded in the order of the key array, including the one for the key
    // that has no fixture.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(regCalls[i].request.program, kReg);
        EXPECT_EQ(regCalls[i].request.arguments,
                  (QStringList{QStringLiteral("query"), QString::fromLatin1(Service::uninstallKeys[i]), QStringLiteral("/s")}));
        EXPECT_TRUE(regCalls[i].request.timeout.has_value());
    }
    // No value is ever spliced into a script.
    for (const auto &call : runner.calls()) {
        EXPECT_FALSE(call.request.arguments.join(QLatin1Char(' ')).contains(QStringLiteral("Spotify")));
        EXPECT_FALSE(call.request.arguments.join(QLatin1Char(' ')).contains(QLatin1Char('"')));
    }
}

TEST_F(WindowsAppDiscoveryTest, FailingSourcesContributeNothingAndTheRestGoesOn)
{
    const QString telegramExe = QStringLiteral("C:\\Apps\\Telegram\\Telegram.exe");
    existing = {telegramExe};
    startMenu(QStringLiteral("Telegram.lnk"));
    desktop(QStringLiteral("Discord.lnk"));
    const QByteArray registry = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Spotify\r\n"
                                "    DisplayName    REG_SZ    Spotify\r\n";

    // The cases run one after another in the same fixture, so a load that left the shared flight
    // occupied would spoil the case after it. Discord and Telegram come from shortcut file names
    // and survive in each case. Spotify comes from the registry and is missing just where that
    // hangs.
    const struct {
        const char *what;
        // In the cases with bad encoding and with a non-zero exit code, the reply names Viber. Its
        // absence from the expected ids shows that such output is dropped as a whole, not used in
        // part.
        FakeProcessAnswer startApps;
        FakeProcessAnswer shortcuts;
        bool registryHangs;
        QStringList expectedIds;
    } cases[] = {
        {"start apps hang past 6 s, shortcut child hangs past 10 s, reg hangs past its limit",
         FakeProcessAnswer::hang(), FakeProcessAnswer::hang(), true,
         {QStringLiteral("discord"), QStringLiteral("telegram")}}, // the shortcut names still count
        {"bad JSON everywhere", FakeProcessAnswer::exit(0, "[{\"Name\":"), FakeProcessAnswer::exit(0, "{oops"), false,
         {QStringLiteral("discord"), QStringLiteral("spotify"), QStringLiteral("telegram")}},
        {"output that is not UTF-8", FakeProcessAnswer::exit(0, "[{\"Name\":\"Viber\xff\",\"AppID\":\"v\"}]"),
         FakeProcessAnswer::exit(0, "[]", "\xc3\x28"), false,
         {QStringLiteral("discord"), QStringLiteral("spotify"), QStringLiteral("telegram")}},
        {"PowerShell missing", FakeProcessAnswer::startFailure(), FakeProcessAnswer::startFailure(), false,
         {QStringLiteral("discord"), QStringLiteral("spotify"), QStringLiteral("telegram")}},
        {"non-zero exit codes", FakeProcessAnswer::exit(1, "[{\"Name\":\"Viber\",\"AppID\":\"v\"}]"),
         FakeProcessAnswer::exit(2, "[]"), false,
         {QStringLiteral("discord"), QStringLiteral("spotify"), QStringLiteral("telegram")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Calls of the case before are removed, since the check for killed children below goes
        // through the whole list.
        runner.clearCalls();
        answerStartApps(c.startApps);
        runner.onScript(QString::fromLatin1(Service::shortcutTargetsScriptId), c.shortcuts);
        if (c.registryHangs) {
            runner.onScript(QString::fromLatin1(Service::registryScriptId), FakeProcessAnswer::hang());
        } else {
            answerRegistry({{kHkcu, registry}});
        }
        const Milliseconds start = scheduler.monotonicNow();
        const QList<InstalledAppEntry> apps = load();
        QStringList ids;
        for (const auto &app : apps) {
            ids.append(app.appId);
            EXPECT_EQ(app.executablePath, std::nullopt); // nothing resolved a target
        }
        // Sorted because the check is about which apps are found, not about their order.
        ids.sort();
        EXPECT_EQ(ids, c.expectedIds);
        if (c.startApps.kind == FakeProcessAnswer::Kind::Hang) {
            // Every hung child was killed at its own limit, so the shared load ended.
            EXPECT_EQ(runner.hungCount(), 0);
            for (const auto &call : runner.calls()) {
                EXPECT_TRUE(call.killed);
            }
            // Virtual time has to have passed at least the registry limit. A smaller difference
            // would mean that the load ended without waiting for the hung reg child.
            EXPECT_GE(scheduler.monotonicNow() - start, Service::registryTimeout);
        }
    }
}

TEST_F(WindowsAppDiscoveryTest, DropsMisdecodedNamesAndHungPackagedQueries)
{
    existing = {QStringLiteral("C:\\Apps\\Spotify\\Spotify.exe")};
    // One trademark sign is tolerated, so Spotify stays. The bell character in the second name and
    // the two marks in the third make those names unusable, although both apps are known under
    // their normal names.
    answerStartApps(FakeProcessAnswer::exit(
        0, startAppsJson(Json::array({
               {{"Name", "Spotify\u00ae"}, {"AppID", "SpotifyAB.SpotifyMusic_zpdnekdrzrea0!Spotify"}},
               {{"Name", "Tele\u0007gram"}, {"AppID", "Telegram!App"}},
               {{"Name", "Disc\u00a9ord\u2122"}, {"AppID", "Discord!App"}},
           }))));
    // The packaged query for Spotify hangs until its limit. At 250 ms a step, drive() needs 32
    // steps to pass 8000 ms.
    runner.onScript(QString::fromLatin1(Service::packagedAppsScriptId), FakeProcessAnswer::hang());
    const QList<InstalledAppEntry> apps = load();
    ASSERT_EQ(apps.size(), 1);
    EXPECT_EQ(apps[0].appId, QStringLiteral("spotify"));
    // Losing the packaged answer costs the executable but not the app: the entry keeps its Start
    // apps source and its Start menu id.
    EXPECT_EQ(apps[0].platform, QStringLiteral("windows:start_apps"));
    EXPECT_EQ(apps[0].platformAppId, QStringLiteral("SpotifyAB.SpotifyMusic_zpdnekdrzrea0!Spotify"));
    EXPECT_EQ(apps[0].executablePath, std::nullopt);
    const auto packaged = runner.callsForScript(QString::fromLatin1(Service::packagedAppsScriptId));
    ASSERT_EQ(packaged.size(), 1);
    EXPECT_TRUE(packaged[0].killed);
}

TEST_F(WindowsAppDiscoveryTest, ConcurrentLoadsShareOneScanAndALaterLoadScansAgain)
{
    // The hanging child keeps the first scan open, so the two loads after it are sure to overlap
    // with it.
    answerStartApps(FakeProcessAnswer::hang());
    std::optional<QList<InstalledAppEntry>> first;
    std::optional<QList<InstalledAppEntry>> second;
    std::optional<QList<InstalledAppEntry>> third;
    std::exception_ptr e1;
    std::exception_ptr e2;
    std::exception_ptr e3;
    bool done1 = false;
    bool done2 = false;
    bool done3 = false;
    Service other;
    // The bodies are called directly instead of through drive(), which would block until the first
    // load had ended. The checks below rely on the load having started its child by the time the
    // calls return.
    detail_test::body(service.loadCatalog(), first, e1, done1);
    detail_test::body(other.loadCatalog(), second, e2, done2);
    // The third load gets its result all the same, so a shared load must not need the service
    // object that asked for it.
    detail_test::body(WindowsSplitAppCatalogService().loadCatalog(), third, e3, done3); // its object is gone at once
    EXPECT_TRUE(Service::sharedCatalogLoadForTests().isHolding());
    EXPECT_EQ(runner.callsForScript(QString::fromLatin1(Service::startAppsScriptId)).size(), 1);
    // Ending the one hung child by hand releases the waiting loads without a time-out.
    ASSERT_TRUE(runner.finishHung(QString::fromLatin1(Service::startAppsScriptId),
                                  ProcessResult{0, false, false, R"([{"Name":"Discord","AppID":"d"}])", {}}));
    QElapsedTimer guard;
    guard.start();
    // Handles events without touching the clock, as nothing has to run into a limit here. The
    // real-time limit ends the loop if a load never finishes.
    while ((!done1 || !done2 || !done3) && guard.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // The three results are dereferenced below, so a load that failed or never ended has to stop
    // the test here.
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(*first, *third);
    ASSERT_EQ(first->size(), 1);
    EXPECT_EQ(runner.callsForScript(QString::fromLatin1(Service::startAppsScriptId)).size(), 1);
    EXPECT_FALSE(Service::sharedCatalogLoadForTests().isHolding());

    // The calls were not cleared, so a second scan raises the count from 1 to 2. An empty result
    // also shows that the Discord entry of the first scan was not kept.
    answerStartApps(FakeProcessAnswer::exit(0, "[]"));
    EXPECT_TRUE(load().isEmpty());
    EXPECT_EQ(runner.callsForScript(QString::fromLatin1(Service::startAppsScriptId)).size(), 2);
}

TEST_F(WindowsAppDiscoveryTest, AShortcutRootThatCannotBeExaminedFailsTheLoadAndFreesTheFlight)
{
    // A folder name of 5000 characters is longer than file systems allow, so examining it is an
    // error and not a plain "does not exist". A root that is just missing lists nothing, as the
    // scan test shows.
    platform.environment.variables.insert(QStringLiteral("PUBLIC"), tree.filePath(QString(5000, QLatin1Char('x'))));
    answerStartApps(FakeProcessAnswer::exit(0, "[]"));
    EXPECT_THROW(load(), ShortcutScanError);
    // The flight has to be released when the load throws as well. Otherwise later loads would join
    // one that has already failed.
    EXPECT_FALSE(Service::sharedCatalogLoadForTests().isHolding());
}

// ---------------------------------------------------------------------------

TEST(WindowsShortcutScan, CollectsShortcutsBelowTheRootsWithoutFollowingLinks)
{
    TempDir tree;
    const QString a = tree.writeFile(QStringLiteral("Menu/Telegram.lnk"), "L");
    const QString b = tree.writeFile(QStringLiteral("Menu/Games/Deep/Steam.LNK"), "L");
    tree.writeFile(QStringLiteral("Menu/readme.txt"), "x");
    // The name contains ".lnk" but does not end in it, so a search inside the name would wrongly
    // pick it up.
    tree.writeFile(QStringLiteral("Menu/Games/notalink.lnk.bak"), "x");
    const QString c = tree.writeFile(QStringLiteral("Desk/Discord.lnk"), "L");
    tree.writeFile(QStringLiteral("Outside/Hidden.lnk"), "L");
    // The linked folder and the linked file both lead to Hidden.lnk outside the roots. Following
    // either of them would give more than the three expected paths.
    ASSERT_TRUE(QFile::link(tree.filePath(QStringLiteral("Outside")), tree.filePath(QStringLiteral("Menu/Linked"))));
    ASSERT_TRUE(QFile::link(tree.filePath(QStringLiteral("Outside/Hidden.lnk")), tree.filePath(QStringLiteral("Menu/Alias.lnk"))));
    tree.writeFile(QStringLiteral("File.lnk"), "L"); // a root that is a file lists nothing

    QStringList found = Service::scanShortcutPathsForTests({tree.filePath(QStringLiteral("Menu")), tree.filePath(QStringLiteral("Missing")),
                                                     tree.filePath(QStringLiteral("File.lnk")), tree.filePath(QStringLiteral("Desk"))});
    // Three paths come from Menu and Desk, while the missing root adds none. The check has to stop
    // the test on a mismatch, as last() needs a non-empty list.
    ASSERT_EQ(found.size(), 3);
    EXPECT_EQ(found.last(), c); // roots in order
    // The order inside Menu depends on the directory listing, so the remaining paths are sorted
    // before they are compared.
    found.removeLast();
    found.sort();
    QStringList menu{a, b};
    menu.sort();
    EXPECT_EQ(found, menu);

    // The extension is removed before blanks are trimmed. Here the text ends in a blank, so ".LNK"
    // is not at its end and stays in the name. In the next line the extension goes first and then
    // the leading blank.
    EXPECT_EQ(displayNameFromShortcutPath(QStringLiteral("C:\\Menu\\Telegram Desktop.LNK ")), QStringLiteral("Telegram Desktop.LNK"));
    EXPECT_EQ(displayNameFromShortcutPath(QStringLiteral("C:\\Menu\\ Telegram.lnk")), QStringLiteral("Telegram"));
    EXPECT_EQ(displayNameFromShortcutPath(QStringLiteral("/menu/Discord.Lnk")), QStringLiteral("Discord"));
}

TEST(WindowsShortcutScan, RootsComeFromTheEnvironmentWithDefaults)
{
    // No folder variables have been set yet, so the first checks see the built-in defaults.
    FakePlatform platform;
    const QChar s = QDir::separator();
    // Joins with the separator of the system the tests run on, so the expected roots match there
    // too.
    const auto join = [&](const QString &base, const QStringList &parts) { return base + s + parts.join(s); };
    const QStringList menu = {QStringLiteral("Microsoft"), QStringLiteral("Windows"), QStringLiteral("Start Menu"),
                              QStringLiteral("Programs")};
    // The shared Start menu has a default folder, but the per-user one does not, so a single root
    // is left. The desktop roots behave in the same way.
    EXPECT_EQ(Service::startMenuRootsForTests(), QStringList{join(QStringLiteral("C:\\ProgramData"), menu)});
    EXPECT_EQ(Service::desktopRootsForTests(), QStringList{join(QStringLiteral("C:\\Users\\Public"), {QStringLiteral("Desktop")})});
    // A variable that is set but empty has to count as unset. Otherwise a root would be made from
    // an empty base folder.
    platform.environment.variables.insert(QStringLiteral("APPDATA"), QString());
    platform.environment.variables.insert(QStringLiteral("USERPROFILE"), QString());
    EXPECT_EQ(Service::startMenuRootsForTests().size(), 1);
    EXPECT_EQ(Service::desktopRootsForTests().size(), 1);
    platform.environment.variables.insert(QStringLiteral("ProgramData"), QStringLiteral("E:\\PD"));
    platform.environment.variables.insert(QStringLiteral("APPDATA"), QStringLiteral("E:\\Roaming"));
    platform.environment.variables.insert(QStringLiteral("USERPROFILE"), QStringLiteral("E:\\Me"));
    platform.environment.variables.insert(QStringLiteral("PUBLIC"), QStringLiteral("E:\\Pub"));
    // With the variables set, the shared folder comes before the user's own. The scan keeps this
    // order, so it also affects which of two equal findings is met first.
    EXPECT_EQ(Service::startMenuRootsForTests(), (QStringList{join(QStringLiteral("E:\\PD"), menu), join(QStringLiteral("E:\\Roaming"), menu)}));
    EXPECT_EQ(Service::desktopRootsForTests(), (QStringList{join(QStringLiteral("E:\\Pub"), {QStringLiteral("Desktop")}),
                                                     join(QStringLiteral("E:\\Me"), {QStringLiteral("Desktop")})}));
    // Changing windir must not change where reg.exe is started from, just as the SystemRoot set in
    // the fixture does not.
    platform.environment.variables.insert(QStringLiteral("windir"), QStringLiteral("F:\\W"));
    EXPECT_EQ(WindowsTools::toolPath(WindowsTool::Reg), QStringLiteral("C:\\Windows\\System32\\reg.exe"));
}

QCoro::Task<int> seven()
{
    co_return 7;
}

TEST(CatalogLoadSingleFlightTest, SynchronousResultsAndThrowingLoadersLeaveItIdle)
{
    CatalogLoadSingleFlight<int> flight;
    int calls = 0;
    // Hands on the task of seven() and counts how often a loader is really started.
    const auto instant = [&]() -> QCoro::Task<int> {
        ++calls;
        return seven();
    };
    EXPECT_EQ(runSync(flight.run(instant)), 7);
    // A loader that finishes during run() must leave nothing behind. A finished flight that was
    // kept would answer the second run() itself, and calls would stay at 1 instead of reaching 2.
    EXPECT_FALSE(flight.isHolding());
    EXPECT_EQ(runSync(flight.run(instant)), 7);
    EXPECT_EQ(calls, 2);
    // This lambda is no coroutine: it throws when it is called, before there is a task to await.
    // The flight has to pass that exception on and still end up idle.
    const auto throwing = []() -> QCoro::Task<int> { throw std::runtime_error("no loader"); };
    EXPECT_THROW(runSync(flight.run(throwing)), std::runtime_error);
    EXPECT_FALSE(flight.isHolding());
}

} // namespace
} // namespace tovra
