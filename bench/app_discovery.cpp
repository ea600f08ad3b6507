// One full discovery pass over 5,000 shortcut files (Start menu and desktop) with
// sources that answer at once: the worker scans, the name filters and matcher on
// every shortcut and registry entry, the merge and the install-folder search.
#include "engine/async/run_sync.h"
#include "features/split_tunneling/data/windows_split_app_catalog_service.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_process_runner.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <memory>

namespace {

using tovra::WindowsSplitAppCatalogService;

// A fake computer for the discovery service: a temporary folder tree of shortcuts, environment
// variables that point into it, and canned answers for the three scripts the service runs. The
// constructor hands the platform a plain pointer to runner, so a Machine has to stay where it was
// built.
struct Machine {
    tovra::TempDir dir;
    std::unique_ptr<tovra::FakePlatform> platform;
    tovra::FakeProcessRunner runner;

    Machine()
    {
        const QStringList names = {QStringLiteral("Telegram Desktop"), QStringLiteral("Discord"), QStringLiteral("Spotify"),
                                   QStringLiteral("Steam"), QStringLiteral("Notepad"), QStringLiteral("Uninstall Tool"),
                                   QStringLiteral("Vendor Utility"), QStringLiteral("WhatsApp")};
        for (int i = 0; i < 5000; ++i) {
            // Odd numbers go to the Start menu and even ones to the desktop, 2,500 each; 99 lands
            // in Group2. With eight names, the parity also ties each name to one place: Discord
            // (index 1) is found in the Start menu, Spotify (index 2) on the desktop.
            const QString folder = i % 2 ? QStringLiteral("PD/Microsoft/Windows/Start Menu/Programs/Group%1/").arg(i % 97)
                                         : QStringLiteral("Public/Desktop/");
            // The trailing number keeps paths unique. Without it the desktop would hold four
            // files, each overwritten again and again. The content is a single letter and not a
            // real link.
            dir.writeFile(folder + QStringLiteral("%1 %2.lnk").arg(names[i % names.size()]).arg(i), "L");
        }
        platform = std::make_unique<tovra::FakePlatform>();
        auto &vars = platform->environment.variables;
        for (const char *name : {"ProgramData", "PUBLIC", "APPDATA", "USERPROFILE", "LOCALAPPDATA", "ProgramFiles",
                                 "ProgramFiles(x86)"}) {
            // The variables other than ProgramData and PUBLIC point at a folder that gets no
            // shortcuts here. The comparison goes through std::string because == on two char
            // pointers would compare addresses.
            vars.insert(QString::fromLatin1(name), dir.filePath(QString::fromLatin1(name == std::string("ProgramData") ? "PD"
                                                                 : name == std::string("PUBLIC")        ? "Public"
                                                                                                        : "Empty")));
        }
        runner.onScript(QString::fromLatin1(WindowsSplitAppCatalogService::startAppsScriptId),
                        tovra::FakeProcessAnswer::exit(0, R"([{"Name":"Telegram Desktop","AppID":"TelegramDesktop"}])"));
        // An empty list: this script resolves no target for the shortcuts.
        runner.onScript(QString::fromLatin1(WindowsSplitAppCatalogService::shortcutTargetsScriptId),
                        tovra::FakeProcessAnswer::exit(0, "[]"));
        QByteArray registry;
        for (int i = 0; i < 300; ++i) {
            // Entry 9 becomes key App9 with the name "Discord 9" and the icon
            // "C:\Apps\App9\app.exe",0. Shortcut 9 has the same name, so all 300 registry names
            // meet a shortcut of equal name in the merge.
            registry += "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App" + QByteArray::number(i)
                        + "\r\n    DisplayName    REG_SZ    " + names[i % names.size()].toUtf8() + " " + QByteArray::number(i)
                        + "\r\n    DisplayIcon    REG_SZ    \"C:\\Apps\\App" + QByteArray::number(i) + "\\app.exe\",0\r\n";
        }
        runner.onScript(QString::fromLatin1(WindowsSplitAppCatalogService::registryScriptId),
                        tovra::FakeProcessAnswer::exit(0, registry));
        platform->setProcessRunner(&runner);
    }
};

void BM_FullDiscoveryPass(benchmark::State &state)
{
    // Built before the loop, so that writing 5,000 files is not timed.
    Machine machine;
    WindowsSplitAppCatalogService service([](const QString &) { return true; });
    qsizetype found = 0;
    for (auto _ : state) {
        found = tovra::runSync(service.loadCatalog()).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["apps"] = double(found);
    // Must be kept equal to the loop bound in Machine, which it repeats by hand.
    state.counters["shortcuts"] = 5000;
}
BENCHMARK(BM_FullDiscoveryPass)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
