// The install-folder locator over a generated tree of 50,000 files: 400 unrelated
// vendor folders (40,000 files the pruning must not enter) and 20 application folders
// with 500 files each, some holding the executable six levels down.
#include "engine/async/run_sync.h"
#include "features/split_tunneling/data/windows_canonical_install_locator.h"
#include "tests/support/fake_platform.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <memory>

namespace {

using tovra::WindowsCanonicalInstallLocator;

// Builds the folders on disk and points the fake environment variables at them, all in the
// constructor; the benchmarks reach it through tree(). The count comes to 400 × 5 × 20 = 40,000
// vendor files plus 20 × 500 = 10,000 application files.
struct Tree {
    tovra::TempDir dir;
    std::unique_ptr<tovra::FakePlatform> platform;
    int files = 0;

    // Creates an empty file and the folders above it. The counter goes up once per call, so it
    // equals the number of files only while every call names a new path.
    void touch(const QString &relative)
    {
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            throw std::runtime_error("cannot create " + path.toStdString());
        }
        ++files;
    }

    Tree()
    {
        for (int vendor = 0; vendor < 400; ++vendor) {
            for (int sub = 0; sub < 5; ++sub) {
                for (int f = 0; f < 20; ++f) {
                    touch(QStringLiteral("PF/Vendor%1 Suite/module%2/lib%3.dll").arg(vendor).arg(sub).arg(f));
                }
            }
        }
        const QStringList apps = {
            QStringLiteral("Telegram Desktop"), QStringLiteral("Discord"), QStringLiteral("Spotify"), QStringLiteral("WhatsApp"),
            QStringLiteral("Signal"), QStringLiteral("Viber"), QStringLiteral("Steam"), QStringLiteral("Epic Games"),
            QStringLiteral("Riot Games"), QStringLiteral("Battle.net"), QStringLiteral("qBittorrent"), QStringLiteral("Deluge"),
            QStringLiteral("Transmission"), QStringLiteral("Ubisoft"), QStringLiteral("Roblox"), QStringLiteral("Minecraft"),
            QStringLiteral("Yandex Music"), QStringLiteral("Claude"), QStringLiteral("ChatGPT"), QStringLiteral("Kimi")};
        // Kept in the order of the even entries of the list above: application i takes
        // executables[i / 2], so i = 8, Riot Games, gets index 4, RiotClientServices.exe. Adding
        // or moving an application means changing both lists together.
        const QStringList executables = {
            QStringLiteral("Telegram.exe"), QStringLiteral("Spotify.exe"), QStringLiteral("Signal.exe"),
            QStringLiteral("steam.exe"), QStringLiteral("RiotClientServices.exe"), QStringLiteral("qbittorrent.exe"),
            QStringLiteral("transmission-qt.exe"), QStringLiteral("RobloxPlayerBeta.exe"), QStringLiteral("YandexMusic.exe"),
            QStringLiteral("ChatGPT.exe")};
        for (int i = 0; i < apps.size(); ++i) {
            // Six folders lie below the application's own (app-1.N, bin, x64, current, app,
            // win64), and the executable shares the last one with 499 other files.
            const QString base = QStringLiteral("Local/Programs/%1/app-1.%2/bin/x64/current/app/win64").arg(apps[i]).arg(i);
            for (int f = 0; f < 499; ++f) {
                touch(QStringLiteral("%1/res%2.pak").arg(base).arg(f));
            }
            // Every other application is installed; the rest make the walk search in vain.
            touch(QStringLiteral("%1/%2").arg(base, i % 2 == 0 ? executables[i / 2] : QStringLiteral("unrelated.exe")));
        }
        platform = std::make_unique<tovra::FakePlatform>();
        auto &vars = platform->environment.variables;
        vars.insert(QStringLiteral("LOCALAPPDATA"), dir.filePath(QStringLiteral("Local")));
        vars.insert(QStringLiteral("ProgramFiles"), dir.filePath(QStringLiteral("PF")));
        // These name a folder that touch() never creates, so of the variables set here only
        // LOCALAPPDATA and ProgramFiles lead to files.
        for (const char *name : {"APPDATA", "USERPROFILE", "ProgramFiles(x86)", "ProgramData"}) {
            vars.insert(QString::fromLatin1(name), dir.filePath(QStringLiteral("missing")));
        }
    }
};

Tree &tree()
{
    // Made on the first call and kept until the program ends, so the files are written once
    // however often the library calls a benchmark function. Callers must reach this before their
    // timed loop, or the first sample would include the writing.
    static Tree built;
    return built;
}

const QList<tovra::WindowsSplitCanonicalApp> &apps()
{
    // Held by value, so the list outlives the matcher built in this expression.
    static const auto built =
        tovra::WindowsSplitCanonicalMatcher::fromCatalog(tovra::SplitRecommendedCatalog::builtIn()).apps();
    return built;
}

QSet<QString> ids()
{
    QSet<QString> result;
    for (const auto &app : apps()) {
        result.insert(app.id);
    }
    return result;
}

// The whole search as discovery runs it: worker thread, result back on the loop.
void BM_LocateAllCatalogueApps(benchmark::State &state)
{
    state.counters["files"] = tree().files;
    const QSet<QString> wanted = ids();
    qsizetype found = 0;
    for (auto _ : state) {
        // runSync returns only when the result is there, so one iteration covers the whole search.
        found = tovra::runSync(WindowsCanonicalInstallLocator().locate(apps(), wanted)).size();
    }
    state.counters["found"] = double(found);
}
BENCHMARK(BM_LocateAllCatalogueApps)->Unit(benchmark::kMillisecond);

// The walk alone for the ten applications that are present: it ends once all are found.
void BM_WalkPresentAppsOnly(benchmark::State &state)
{
    // Called for its effect alone: under a filter this benchmark may run without the other one,
    // and the tree and its variables must exist before the default roots are asked for below.
    tree();
    const QSet<QString> present = {QStringLiteral("telegram"), QStringLiteral("spotify"), QStringLiteral("signal"),
                                   QStringLiteral("steam"), QStringLiteral("riot"), QStringLiteral("qbittorrent"),
                                   QStringLiteral("transmission"), QStringLiteral("roblox"), QStringLiteral("yandex_music"),
                                   QStringLiteral("chatgpt")};
    QList<WindowsCanonicalInstallLocator::LocatorDescriptor> descriptors;
    for (const auto &app : apps()) {
        // An id above that the catalogue lacks raises no error: it gets no descriptor, and the
        // found counter shows it.
        if (present.contains(app.id)) {
            descriptors.append(WindowsCanonicalInstallLocator::LocatorDescriptor::fromCanonicalApp(app));
        }
    }
    // Descriptors and roots are prepared once, outside the loop, which leaves the scan as the
    // timed work.
    const QStringList roots = WindowsCanonicalInstallLocator::defaultRootPathsForTests();
    qsizetype found = 0;
    for (auto _ : state) {
        found = WindowsCanonicalInstallLocator::scanCanonicalRootsForTests(descriptors, roots, nullptr).size();
    }
    state.counters["found"] = double(found);
}
BENCHMARK(BM_WalkPresentAppsOnly)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
