#pragma once

// What the targets of child-process output share: each part of the input (see
// partsOf) is the answer to one run, in the order the runs are made. A part's first
// byte picks how the run ended (kEnds, by its low four bits), the rest is standard
// output, then 0x1f and standard error.
//
// First bytes of the seeds: '0' to '5' end with that exit code, '7' times out,
// '8' cannot start (see kEnds).

#include "core/vpn/windows/windows_probe_command_executor.h"
#include "platform/desktop_services.h"
#include "platform/process_runner.h"

#include "bench/fuzz/fuzz_support.h"

namespace tovra::fuzz {

struct RunEnd {
    int exitCode;
    bool timedOut = false;
    bool crashed = false;
    bool cannotStart = false;
};

inline constexpr RunEnd kEnds[16] = {
    {0}, {1}, {2}, {3}, {4}, {5},
    {-1, false, true},
    {-1, true},
    {-1, false, false, true},
    {0, false, true},
    {0, true},
    {2, true},
    {259},
    {-2},
    {-1, false, false, true},
    {3, false, true},
};

struct ScriptedRun {
    bool cannotStart = false;
    ProcessResult result;
};

// An empty part cannot start.
inline ScriptedRun scriptedRunOf(const QByteArray &part)
{
    ScriptedRun run;
    if (part.isEmpty()) {
        run.cannotStart = true;
        return run;
    }
    const RunEnd &end = kEnds[part[0] & 0x0f];
    run.cannotStart = end.cannotStart;
    run.result.exitCode = end.exitCode;
    run.result.timedOut = end.timedOut;
    run.result.crashed = end.crashed;
    const QByteArray streams = part.mid(1);
    const qsizetype split = streams.indexOf('\x1f');
    run.result.standardOutput = split < 0 ? streams : streams.left(split);
    run.result.standardError = split < 0 ? QByteArray() : streams.mid(split + 1);
    return run;
}

// The answers of one input, taken one per run; a run past the last cannot start.
class ScriptedRuns {
public:
    explicit ScriptedRuns(const QList<QByteArray> &parts)
    {
        for (const QByteArray &part : parts)
            _runs.append(scriptedRunOf(part));
    }

    ScriptedRun next() { return _next < _runs.size() ? _runs[_next++] : ScriptedRun{true, {}}; }
    qsizetype taken() const { return _next; }

private:
    QList<ScriptedRun> _runs;
    qsizetype _next = 0;
};

// A process runner whose runs answer at once from the script.
class ScriptedProcessRunner final : public ProcessRunner {
public:
    explicit ScriptedProcessRunner(ScriptedRuns &runs) : _runs(runs) {}

    QCoro::Task<ProcessResult> run(ProcessRequest) override
    {
        const ScriptedRun run = _runs.next();
        if (run.cannotStart)
            throw ProcessStartError("cannot start");
        co_return run.result;
    }
    QCoro::Task<std::unique_ptr<RunningProcess>> start(ProcessRequest) override
    {
        throw ProcessStartError("no child keeps running here");
        co_return std::unique_ptr<RunningProcess>();
    }

private:
    ScriptedRuns &_runs;
};

// The probe executor as the real one ends a run: both streams strict UTF-8
// (decodeProbeOutput), a timed-out run with exit code -2.
class ScriptedProbeExecutor final : public WindowsProbeCommandExecutor {
public:
    explicit ScriptedProbeExecutor(ScriptedRuns &runs) : _runs(runs) {}

    QCoro::Task<WindowsProbeCommandResult> run(ProcessRequest, Milliseconds) override
    {
        const ScriptedRun run = _runs.next();
        if (run.cannotStart)
            throw ProcessStartError("cannot start");
        WindowsProbeCommandResult result;
        result.timedOut = run.result.timedOut;
        result.exitCode = run.result.timedOut ? -2 : run.result.exitCode;
        result.standardOutput = decodeProbeOutput(run.result.standardOutput);
        result.standardError = decodeProbeOutput(run.result.standardError);
        co_return result;
    }

private:
    ScriptedRuns &_runs;
};

class FixedEnvironment final : public Environment {
public:
    std::optional<QString> variable(const QString &name) const override
    {
        if (name == QLatin1String("LOCALAPPDATA"))
            return QStringLiteral("C:\\Users\\u\\AppData\\Local");
        return std::nullopt;
    }
    QString applicationSupportDirectory() const override { return QStringLiteral("/tmp/tovra-fuzz"); }
    QString temporaryDirectory() const override { return QStringLiteral("/tmp"); }
    QString executablePath() const override { return QStringLiteral("C:\\Program Files\\Tovra\\Tovra.exe"); }
};

} // namespace tovra::fuzz
