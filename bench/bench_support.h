#pragma once

// What the benchmark programs share.

#include "core/api/backend_session.h"
#include "features/auth/data/auth_local_session.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>

namespace tovra::bench {

// A field of `process`'s status ("VmRSS:", "VmHWM:"; "self" or a process id) in KiB,
// 0 when it cannot be read.
inline double statusKib(const char *field, const QString &process = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toDouble();
        }
    }
    return 0;
}

// VmRSS of `process` ("self" or a process id) in KiB, 0 when it cannot be read.
inline double residentKib(const QString &process = QStringLiteral("self"))
{
    return statusKib("VmRSS:", process);
}

// How far this process's peak resident memory (VmHWM) rose above what was resident
// when it was made: the peak is set back to the resident size first.
struct PeakResident {
    double startKib = 0;

    PeakResident()
    {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly)) {
            clear.write("5");
        }
        startKib = residentKib();
    }
    double growthMib() const { return (statusKib("VmHWM:") - startKib) / 1024.0; }
};

// The body of main() for benchmarks whose code needs a Qt application object
// (QApplication for those that build widgets).
template<typename Application = QCoreApplication>
int runBenchmarksWithQt(int &argc, char **argv)
{
    Application application(argc, argv);
    // As the application's wiring does, so that authenticated calls carry the session.
    installBackendSession(&AuthLocalSession::backendSession());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace tovra::bench
