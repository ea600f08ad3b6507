#pragma once

// A ProcessRunner that starts nothing: each call is answered from what the test
// scripted for its script id or its program, and recorded.
//
//   FakeProcessRunner runner(&scheduler);
//   runner.onScript("startup.read-task", FakeProcessAnswer::exit(0, "enabled\n"));
//   runner.onProgram("reg.exe", FakeProcessAnswer::exit(1));          // any folder, any case
//   runner.onProgram("sing-box.exe", FakeProcessAnswer::hang());      // runs until killed / timed out
//   runner.onScript("adapter.query", [](const ProcessRequest &r) -> QCoro::Task<ProcessResult> { ... });
//
// Lookup: the request's script id first, then its program (a rule with a folder
// matches that whole path, a bare file name matches it in any folder; both without
// regard to case), then the fallback. A call that
// nothing answers fails to start (ProcessStartError) and is listed in unscriptedCalls().
//
// A hung call ends only when its time-out passes on the scheduler (then timedOut and
// crashed are set and the call counts as killed), when a started process is killed,
// or when the test ends it with finishHung().

#include "engine/async/scheduler.h"
#include "platform/process_runner.h"

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

using FakeProcessHandler = std::function<QCoro::Task<ProcessResult>(const ProcessRequest &)>;
using FakeProcessSyncHandler = std::function<ProcessResult(const ProcessRequest &)>;

struct FakeProcessAnswer {
    enum class Kind { Result, StartFailure, Hang, Handler };
    Kind kind = Kind::Result;
    ProcessResult result;
    QString startError;
    FakeProcessHandler handler;

    static FakeProcessAnswer exit(int exitCode, const QByteArray &standardOutput = {}, const QByteArray &standardError = {});
    static FakeProcessAnswer of(ProcessResult result);
    static FakeProcessAnswer startFailure(const QString &message = QStringLiteral("The system cannot find the file specified."));
    static FakeProcessAnswer hang();
    // A process that is not ended by RunningProcess::terminate() (only by a kill).
    FakeProcessAnswer ignoringTerminate() const
    {
        FakeProcessAnswer copy = *this;
        copy.ignoresTerminate = true;
        return copy;
    }
    // Exit code of a process that ends on RunningProcess::terminate().
    int terminateExitCode = 0;
    bool ignoresTerminate = false;
    static FakeProcessAnswer from(FakeProcessHandler handler);
    static FakeProcessAnswer fromSync(FakeProcessSyncHandler handler);
};

// What happened to one call.
struct FakeProcessCall {
    ProcessRequest request;
    bool started = false;        // through start() (a RunningProcess), not run()
    bool startFailed = false;    // ProcessStartError was thrown
    bool unscripted = false;     // nothing answered it
    bool hung = false;
    bool killed = false;         // by its time-out or by RunningProcess::kill()
    bool terminateRequested = false; // RunningProcess::terminate() was called
    bool finished = false;       // a result was delivered (or, for start(), the process ended)
    std::optional<ProcessResult> result;
    qint64 processId = 0;
};

namespace detail {
struct FakeProcessState;
}

// Test-side control of a process handed out by start(); stays valid after the caller
// dropped its RunningProcess. Dropping the RunningProcess does not end the fake process.
class FakeProcessHandle {
public:
    FakeProcessHandle() = default;
    explicit FakeProcessHandle(std::shared_ptr<detail::FakeProcessState> state) : _state(std::move(state)) {}
    bool isValid() const { return _state != nullptr; }
    qint64 processId() const;
    bool isRunning() const;
    bool wasKilled() const;
    bool wasTerminateRequested() const;
    const ProcessRequest &request() const;
    // Whether RunningProcess::terminate() ends it; settable while it runs.
    void setIgnoresTerminate(bool ignores) const;
    // Ends the process as if it exited by itself.
    void exit(int exitCode, const QByteArray &standardOutput = {}, const QByteArray &standardError = {}) const;
    void finish(const ProcessResult &result) const;
    // Ends the process as a forced kill does (taskkill /F).
    void kill() const;
    // Whether the caller still holds its RunningProcess.
    bool ownerAlive() const;

private:
    std::shared_ptr<detail::FakeProcessState> _state;
};

class FakeProcessRunner : public ProcessRunner {
public:
    // Without a scheduler, Scheduler::instance() at each call.
    explicit FakeProcessRunner(Scheduler *scheduler = nullptr);
    ~FakeProcessRunner() override;

    QCoro::Task<ProcessResult> run(ProcessRequest request) override;
    QCoro::Task<std::unique_ptr<RunningProcess>> start(ProcessRequest request) override;

    // A later answer for the same key replaces the earlier one.
    void onScript(const QString &scriptId, FakeProcessAnswer answer);
    void onProgram(const QString &program, FakeProcessAnswer answer);
    // Successive calls get successive answers; the last one answers every later call.
    void onScriptSequence(const QString &scriptId, QList<FakeProcessAnswer> answers);
    void onProgramSequence(const QString &program, QList<FakeProcessAnswer> answers);
    void onScript(const QString &scriptId, FakeProcessHandler handler) { onScript(scriptId, FakeProcessAnswer::from(std::move(handler))); }
    void onProgram(const QString &program, FakeProcessHandler handler) { onProgram(program, FakeProcessAnswer::from(std::move(handler))); }
    void setFallback(std::optional<FakeProcessAnswer> answer) { _fallback = std::move(answer); }
    void clearAnswers();

    // Every call so far, in order.
    const QList<FakeProcessCall> &calls() const { return _calls; }
    QList<FakeProcessCall> callsForScript(const QString &scriptId) const;
    QList<FakeProcessCall> callsForProgram(const QString &program) const;
    QList<FakeProcessCall> unscriptedCalls() const;
    void clearCalls()
    {
        _calls.clear();
        _callSequences.clear();
    }

    // Calls that are hung right now (run() and start() alike).
    int hungCount() const;
    // Ends the oldest hung call whose script id or program matches `key` with `result`.
    bool finishHung(const QString &key, const ProcessResult &result);
    // The processes start() handed out, in order.
    QList<FakeProcessHandle> startedProcesses() const;
    // Ends every call still running as a forced kill does; how many there were. For
    // the end of a test, so that nothing is left waiting on a process that never ends.
    int killRunning();

    // Matches a program path against a rule's name without regard to case: the whole
    // path when the name has a folder, else the file name (after the last "/" or "\").
    static bool programMatches(const QString &program, const QString &name);

private:
    struct Rule {
        QList<FakeProcessAnswer> answers;
        int calls = 0;
    };
    std::optional<FakeProcessAnswer> answerFor(const ProcessRequest &request);
    static std::optional<FakeProcessAnswer> take(Rule &rule);
    Scheduler &scheduler() const;
    int record(const ProcessRequest &request, bool started);
    FakeProcessCall *callAt(int sequence);

    Scheduler *_scheduler;
    QMap<QString, Rule> _scripts;
    QList<QPair<QString, Rule>> _programs;
    std::optional<FakeProcessAnswer> _fallback;
    QList<FakeProcessCall> _calls;
    QList<int> _callSequences; // beside _calls: lets a late result find its record
    int _nextSequence = 0;
    QList<std::shared_ptr<detail::FakeProcessState>> _processes; // every hung run() and every start()
    qint64 _nextProcessId = 40000;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    friend struct detail::FakeProcessState;
};

class ManualScheduler;

// The end of a test on virtual time: kills every call `runner` still runs and moves
// `scheduler` on (a few virtual minutes at most, for periodic timers never stop) until
// nothing is due, so that loops over the fakes end and their coroutines finish instead
// of being left suspended when the fakes go. Objects the test already destroyed see
// their own lifetime guards, as after a real late exit.
void settleAtTeardown(FakeProcessRunner &runner, ManualScheduler &scheduler);

} // namespace tovra
