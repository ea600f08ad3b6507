// Whole-process start-up: from starting the executable to its first frame (the
// "tovra: first frame" line), and resident memory right after that frame. Tovra
// (host + app module) is measured beside a bare Qt Widgets window of the same size.
// Each run uses a fresh home folder, so Tovra starts as on a first launch.
#include "bench/bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace {

// Both measured programs are looked for beside this executable. Qt knows that folder once a
// QCoreApplication exists, which is why main makes one before it runs the benchmarks.
QString buildDir()
{
    return QCoreApplication::applicationDirPath();
}

// Starts the program, reads its standard output until the first-frame line appears, notes the
// time, then reads its memory and kills it. The time is set by hand, so preparing the home folder,
// reading memory and ending the process stay out of the figure.
void measure(benchmark::State &state, const QString &program)
{
    if (!QFile::exists(program)) {
        state.SkipWithError(("missing " + program).toStdString().c_str());
        return;
    }
    double rssTotal = 0;
    int runs = 0;
    for (auto _ : state) {
        QTemporaryDir home;
        // The runtime folder has to exist before the program starts; the config, data and cache
        // paths are just named.
        QDir(home.path()).mkpath(QStringLiteral("runtime"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TOVRA_REPORT_FIRST_FRAME"), QStringLiteral("1"));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/runtime"));
        // Declared after the temporary home, so it is destroyed first and the folder is removed
        // last.
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setStandardErrorFile(QProcess::nullDevice());

        QElapsedTimer clock;
        clock.start();
        process.start(program, {});
        if (!process.waitForStarted(10000)) {
            state.SkipWithError("the program did not start");
            return;
        }
        QByteArray out;
        bool framed = false;
        // Output is gathered across reads because the line may arrive in pieces, such as "tovra:
        // fir" and then "st frame". The 30 seconds bound each wait for output, not the whole
        // start. A wait that fails ends the loop with framed still false.
        while (!framed && process.state() == QProcess::Running) {
            if (!process.waitForReadyRead(30000)) {
                break;
            }
            out += process.readAllStandardOutput();
            framed = out.contains("tovra: first frame");
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        if (!framed) {
            process.kill();
            process.waitForFinished();
            state.SkipWithError("no first frame reported");
            return;
        }
        // Must come before the kill: the process has to be alive for its resident size to be read.
        rssTotal += tovra::bench::residentKib(QString::number(process.processId()));
        ++runs;
        state.SetIterationTime(seconds);
        process.kill();
        process.waitForFinished(10000);
    }
    // Mean over the runs, from KiB to MiB: 153,600 KiB in one run gives 150. Zero runs give 0
    // instead of a division by zero.
    state.counters["rss_MiB"] = runs ? rssTotal / runs / 1024 : 0;
}

void BM_StartupTovra(benchmark::State &state)
{
    measure(state, buildDir() + QStringLiteral("/Tovra"));
}

void BM_StartupBareQtWindow(benchmark::State &state)
{
    measure(state, buildDir() + QStringLiteral("/bench_bare_window"));
}

} // namespace

// One start per repetition, nine repetitions, so the library reports the spread between starts as
// well as their mean.
BENCHMARK(BM_StartupTovra)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9);
BENCHMARK(BM_StartupBareQtWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9);

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
