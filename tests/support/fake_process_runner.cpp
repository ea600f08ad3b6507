/*
 * Answers process calls from scripted rules instead of launching anything, and keeps a record of
 * each call. run() and start() both record the call first, then let answerFor() pick an answer. A
 * plain result or a start failure from run() becomes a finished task at once, while a hung call, a
 * handler or a started process gets a FakeProcessState. That state is shared by the runner's list,
 * the waiting coroutines, the RunningProcess and the test's handles, and each way of ending it
 * goes through FakeProcessState::end(). Records are found again by sequence number, so a late
 * ending still works after the call list has grown or been cleared.
 */
#include "tests/support/fake_process_runner.h"

#include "engine/async/detach.h"
#include "engine/async/manual_scheduler.h"
#include "tests/support/powershell_golden.h"

#include <algorithm>
#include <coroutine>
#include <stdexcept>
#include <exception>
#include <vector>

namespace tovra {

namespace detail {

// One call that does not end at once: a hung call, a handler still running, or a
// process handed out by start().
struct FakeProcessState {
    // Plain pointer, to be followed only while runnerAlive has not expired, because handles and
    // RunningProcess objects can keep this state longer than the runner lives.
    FakeProcessRunner *runner = nullptr;
    std::weak_ptr<bool> runnerAlive;
    int callSequence = 0;
    ProcessRequest request;
    qint64 processId = 0;
    bool started = false;
    bool hung = false;
    bool running = true;
    bool killed = false;
    bool ownerAlive = false;
    bool ignoresTerminate = false;
    bool terminateRequested = false;
    int terminateExitCode = 0;
    // end() sets these two. waitForState() looks at the error first and dereferences the result
    // only when there is no error, so an ended state needs one of them.
    std::optional<ProcessResult> result;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
    Timer timeout;

    FakeProcessCall *call() const
    {
        if (runnerAlive.expired()) {
            return nullptr;
        }
        return runner->callAt(callSequence);
    }

    // The first ending wins. If a time-out kills a call whose handler is still running, the
    // handler's later result arrives here with running already false and is dropped.
    void end(std::optional<ProcessResult> value, std::exception_ptr failure)
    {
        if (!running) {
            return;
        }
        // Cleared before any waiter resumes, so that a resumed coroutine which asks again sees an
        // ended process and a nested terminate() or kill() does nothing.
        running = false;
        result = std::move(value);
        error = failure;
        timeout.cancel();
        if (FakeProcessCall *record = call()) {
            // A killed call also counts as finished, since kill() delivers a result. Only an
            // ending by exception leaves this false.
            record->finished = result.has_value();
            record->result = result;
            record->killed = killed;
            // An exception without a result, as from a throwing handler, is recorded as a failed
            // start.
            record->startFailed = record->startFailed || (error && !result);
        }
        // The handles move to a local list first, so the loop does not read this object again even
        // if a resumed coroutine releases the last reference to it.
        const auto toResume = std::exchange(waiters, {});
        for (auto handle : toResume) {
            handle.resume();
        }
    }

    void finish(const ProcessResult &value) { end(value, nullptr); }
    void terminate()
    {
        if (!running) {
            return;
        }
        terminateRequested = true;
        if (FakeProcessCall *record = call()) {
            record->terminateRequested = true;
        }
        // When terminate is ignored, the request is only noted and the process stays running until
        // something else ends it.
        if (!ignoresTerminate) {
            ProcessResult value;
            value.exitCode = terminateExitCode;
            finish(value);
        }
    }

    void kill(bool byTimeout)
    {
        if (!running) {
            return;
        }
        // Set before finish(), because end() copies the flag into the call record.
        killed = true;
        ProcessResult value;
        value.exitCode = -1;
        value.crashed = true;
        value.timedOut = byTimeout;
        finish(value);
    }
};

namespace {
// Plain pointer only: g++ 12 may destroy an awaiter twice.
struct StateAwaiter {
    FakeProcessState *state;
    // A state that has already ended must not suspend its awaiter: end() has emptied the waiter
    // list and nothing would resume a handle added later.
    bool await_ready() const noexcept { return !state->running; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};
} // namespace

} // namespace detail

namespace {

QCoro::Task<ProcessResult> readyResult(ProcessResult result)
{
    co_return result;
}

QCoro::Task<ProcessResult> failedStart(QString message)
{
    throw ProcessStartError(message.toStdString());
    // Not reached, but the co_return makes this function a coroutine. Without it the exception
    // would leave run() directly instead of being stored in the task and thrown where the task is
    // awaited.
    co_return ProcessResult{};
}

QCoro::Task<std::unique_ptr<RunningProcess>> failedStartProcess(QString message)
{
    throw ProcessStartError(message.toStdString());
    co_return std::unique_ptr<RunningProcess>();
}

QCoro::Task<std::unique_ptr<RunningProcess>> readyProcess(std::unique_ptr<RunningProcess> process)
{
    co_return std::move(process);
}

// Called from plain functions only (a coroutine handing a shared_ptr by value to
// another coroutine loses its count under g++ 12).
QCoro::Task<ProcessResult> waitForState(std::shared_ptr<detail::FakeProcessState> state)
{
    co_await detail::StateAwaiter{state.get()};
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    // Copied out rather than moved, since finished() may be called more than once on the same
    // process.
    co_return *state->result;
}

// The handler and the request are taken by value so that they live in this coroutine's frame. A
// lambda that is itself a coroutine reads its captures from the lambda object, which must outlast
// each suspension, while the answer it came from is a local of run() or start().
detail::FireAndForget driveHandler(FakeProcessHandler handler, ProcessRequest request,
                                   std::shared_ptr<detail::FakeProcessState> state)
{
    std::optional<ProcessResult> result;
    std::exception_ptr error;
    try {
        result = co_await handler(request);
    } catch (...) {
        // Kept and handed to the state, so the exception comes out where the caller awaits the
        // result. An empty handler lands here too, as std::bad_function_call.
        error = std::current_exception();
    }
    if (result) {
        state->finish(*result);
    } else {
        state->end(std::nullopt, error);
    }
}

QString fileName(const QString &path)
{
    // lastIndexOf gives -1 when a separator is absent, so a bare "reg.exe" has cut -1 and mid(0)
    // returns it whole. In "C:\tools/reg.exe" the separators are at 2 and 8, and mid(9) gives
    // "reg.exe".
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

class FakeRunningProcess final : public RunningProcess {
public:
    explicit FakeRunningProcess(std::shared_ptr<detail::FakeProcessState> state) : _state(std::move(state))
    {
        _state->ownerAlive = true;
    }
    // Only the flag changes; the shared state goes on running and can still be ended through a
    // handle.
    ~FakeRunningProcess() override { _state->ownerAlive = false; }

    qint64 processId() const override { return _state->processId; }
    bool isRunning() const override { return _state->running; }
    QCoro::Task<ProcessResult> finished() override { return waitForState(_state); }
    void terminate() override { _state->terminate(); }
    void kill() override { _state->kill(false); }

private:
    std::shared_ptr<detail::FakeProcessState> _state;
};

} // namespace

// ---------------------------------------------------------------------------

FakeProcessAnswer FakeProcessAnswer::exit(int exitCode, const QByteArray &standardOutput, const QByteArray &standardError)
{
    ProcessResult result;
    result.exitCode = exitCode;
    result.standardOutput = standardOutput;
    result.standardError = standardError;
    return of(result);
}

FakeProcessAnswer FakeProcessAnswer::of(ProcessResult result)
{
    FakeProcessAnswer answer;
    answer.kind = Kind::Result;
    answer.result = std::move(result);
    return answer;
}

FakeProcessAnswer FakeProcessAnswer::startFailure(const QString &message)
{
    FakeProcessAnswer answer;
    answer.kind = Kind::StartFailure;
    answer.startError = message;
    return answer;
}

FakeProcessAnswer FakeProcessAnswer::hang()
{
    FakeProcessAnswer answer;
    answer.kind = Kind::Hang;
    return answer;
}

FakeProcessAnswer FakeProcessAnswer::from(FakeProcessHandler handler)
{
    FakeProcessAnswer answer;
    answer.kind = Kind::Handler;
    answer.handler = std::move(handler);
    return answer;
}

FakeProcessAnswer FakeProcessAnswer::fromSync(FakeProcessSyncHandler handler)
{
    // The handler is called before any task exists, so an exception from it is thrown straight
    // into the try block of driveHandler() and ends the call like one from an asynchronous
    // handler.
    return from([handler = std::move(handler)](const ProcessRequest &request) { return readyResult(handler(request)); });
}

// ---------------------------------------------------------------------------

qint64 FakeProcessHandle::processId() const
{
    // A default-constructed handle reports 0, which no state created by the runner has, as their
    // ids count up from 40000.
    return _state ? _state->processId : 0;
}

bool FakeProcessHandle::isRunning() const
{
    return _state && _state->running;
}

bool FakeProcessHandle::wasKilled() const
{
    return _state && _state->killed;
}

bool FakeProcessHandle::wasTerminateRequested() const
{
    return _state && _state->terminateRequested;
}

const ProcessRequest &FakeProcessHandle::request() const
{
    // Gives an empty handle something to return a reference to.
    static const ProcessRequest none;
    return _state ? _state->request : none;
}

void FakeProcessHandle::setIgnoresTerminate(bool ignores) const
{
    // The method can be const because it changes the shared state and not the handle. On an empty
    // handle it does nothing.
    if (_state) {
        _state->ignoresTerminate = ignores;
    }
}

void FakeProcessHandle::exit(int exitCode, const QByteArray &standardOutput, const QByteArray &standardError) const
{
    ProcessResult result;
    result.exitCode = exitCode;
    result.standardOutput = standardOutput;
    result.standardError = standardError;
    finish(result);
}

void FakeProcessHandle::finish(const ProcessResult &result) const
{
    if (_state) {
        _state->finish(result);
    }
}

void FakeProcessHandle::kill() const
{
    if (_state) {
        _state->kill(false);
    }
}

bool FakeProcessHandle::ownerAlive() const
{
    return _state && _state->ownerAlive;
}

// ---------------------------------------------------------------------------

FakeProcessRunner::FakeProcessRunner(Scheduler *scheduler) : _scheduler(scheduler) {}

FakeProcessRunner::~FakeProcessRunner()
{
    // Must come first: from here on, call() in a surviving state returns null instead of following
    // the runner pointer.
    _alive.reset();
    for (const auto &state : _processes) {
        // A state can outlive the runner through a handle or a RunningProcess, so its timer is
        // stopped here. Calls still running are not ended; settleAtTeardown() does that
        // beforehand.
        state->timeout.cancel();
    }
}

Scheduler &FakeProcessRunner::scheduler() const
{
    return _scheduler ? *_scheduler : Scheduler::instance();
}

bool FakeProcessRunner::programMatches(const QString &program, const QString &name)
{
    if (program == name) {
        return true;
    }
    // Separators are compared as written, so a rule for "C:/x/reg.exe" does not match
    // "C:\x\reg.exe". A partial path such as "x\reg.exe" counts as having a folder and is compared
    // with the whole path, so it does not match either.
    const bool nameHasFolder = name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'));
    return nameHasFolder ? program.compare(name, Qt::CaseInsensitive) == 0
                         : fileName(program).compare(name, Qt::CaseInsensitive) == 0;
}

void FakeProcessRunner::onScript(const QString &scriptId, FakeProcessAnswer answer)
{
    onScriptSequence(scriptId, {std::move(answer)});
}

void FakeProcessRunner::onProgram(const QString &program, FakeProcessAnswer answer)
{
    onProgramSequence(program, {std::move(answer)});
}

void FakeProcessRunner::onScriptSequence(const QString &scriptId, QList<FakeProcessAnswer> answers)
{
    // take() indexes up to size() - 1, so a rule has to hold at least one answer.
    if (answers.isEmpty()) {
        throw std::invalid_argument("FakeProcessRunner needs at least one answer");
    }
    // Replacing a rule also starts its call count again from 0.
    _scripts.insert(scriptId, Rule{std::move(answers), 0});
}

void FakeProcessRunner::onProgramSequence(const QString &program, QList<FakeProcessAnswer> answers)
{
    if (answers.isEmpty()) {
        throw std::invalid_argument("FakeProcessRunner needs at least one answer");
    }
    // A replaced rule moves to the end of the list. The order matters, because answerFor() takes
    // the first rule that matches.
    _programs.removeIf([&](const auto &entry) { return entry.first == program; });
    _programs.append({program, Rule{std::move(answers), 0}});
}

// Forgets the rules and the fallback only; recorded calls and running processes stay.
void FakeProcessRunner::clearAnswers()
{
    _scripts.clear();
    _programs.clear();
    _fallback.reset();
}

std::optional<FakeProcessAnswer> FakeProcessRunner::take(Rule &rule)
{
    const int call = rule.calls++;
    // With two answers, calls 0 and 1 take answers 0 and 1, and call 2 takes min(2, 1) = 1, the
    // last one again.
    return rule.answers[std::min<qsizetype>(call, rule.answers.size() - 1)];
}

std::optional<FakeProcessAnswer> FakeProcessRunner::answerFor(const ProcessRequest &request)
{
    // A script id without a rule of its own is not an error: the lookup goes on with the program.
    if (!request.scriptId.isEmpty()) {
        if (auto it = _scripts.find(request.scriptId); it != _scripts.end()) {
            return take(*it);
        }
    }
    // A rule naming the whole path wins over one naming the file alone.
    for (auto &[program, rule] : _programs) {
        if (program.contains(QLatin1Char('\\')) || program.contains(QLatin1Char('/'))) {
            if (programMatches(request.program, program)) {
                return take(rule);
            }
        }
    }
    // Rules with a folder have all failed to match by now, so in this pass only bare file names
    // can succeed, the earliest added first.
    for (auto &[program, rule] : _programs) {
        if (programMatches(request.program, program)) {
            return take(rule);
        }
    }
    // The fallback has no call count and gives the same answer each time. When it is unset, the
    // caller treats the request as unscripted.
    return _fallback;
}

int FakeProcessRunner::record(const ProcessRequest &request, bool started)
{
    FakeProcessCall call;
    call.request = request;
    call.started = started;
    // Numbers start at 1 and go on counting after clearCalls(), so a late ending of a cleared call
    // finds no record instead of somebody else's.
    const int sequence = ++_nextSequence;
    // Both lists must grow and be cleared together, since callAt() uses an index found in one to
    // reach into the other.
    _callSequences.append(sequence);
    _calls.append(std::move(call));
    return sequence;
}

FakeProcessCall *FakeProcessRunner::callAt(int sequence)
{
    const qsizetype index = _callSequences.indexOf(sequence);
    // The pointer leads into the list and holds only until _calls is next changed. Fetch it again
    // by number rather than storing it.
    return index < 0 ? nullptr : &_calls[index];
}

// A plain function and not a coroutine: the call is recorded and its answer chosen before the task
// is returned, whether or not the caller awaits it.
QCoro::Task<ProcessResult> FakeProcessRunner::run(ProcessRequest request)
{
    expectGoldenPowerShell(request);
    const int sequence = record(request, false);
    const auto answer = answerFor(request);
    // Used only up to the point where a handler may run, because a handler that makes another call
    // appends to _calls and can move this record.
    FakeProcessCall *call = callAt(sequence);
    if (!answer) {
        call->unscripted = true;
        call->startFailed = true;
        return failedStart(QStringLiteral("FakeProcessRunner: nothing scripted for %1 (script id \"%2\")")
                               .arg(request.program, request.scriptId));
    }
    switch (answer->kind) {
    case FakeProcessAnswer::Kind::Result:
        call->finished = true;
        call->result = answer->result;
        return readyResult(answer->result);
    case FakeProcessAnswer::Kind::StartFailure:
        call->startFailed = true;
        return failedStart(answer->startError);
    case FakeProcessAnswer::Kind::Hang:
    case FakeProcessAnswer::Kind::Handler:
        break;
    }

    auto state = std::make_shared<detail::FakeProcessState>();
    state->runner = this;
    state->runnerAlive = _alive;
    state->callSequence = sequence;
    state->request = request;
    // The first state gets 40000, the next 40001. Calls that run() answers with a result or a
    // start failure get no state and keep process id 0.
    state->processId = _nextProcessId++;
    state->hung = answer->kind == FakeProcessAnswer::Kind::Hang;
    call->hung = state->hung;
    call->processId = state->processId;
    // Ended states stay in the list, which lets startedProcesses() still return them.
    _processes.append(state);
    if (request.timeout) {
        // The state owns the timer, so a strong pointer in the callback would let the timer keep
        // its own owner alive.
        std::weak_ptr<detail::FakeProcessState> weak = state;
        state->timeout = scheduler().singleShot(*request.timeout, [weak] {
            if (auto s = weak.lock()) {
                s->kill(true);
            }
        });
    }
    // Driven after the timer is set, so that a handler which finishes at once has its time-out
    // cancelled by end().
    if (answer->kind == FakeProcessAnswer::Kind::Handler) {
        driveHandler(answer->handler, request, state);
    }
    // If the handler has already finished, the state is no longer running and the wait ends
    // without suspending.
    return waitForState(state);
}

QCoro::Task<std::unique_ptr<RunningProcess>> FakeProcessRunner::start(ProcessRequest request)
{
    const int sequence = record(request, true);
    const auto answer = answerFor(request);
    FakeProcessCall *call = callAt(sequence);
    if (!answer) {
        call->unscripted = true;
        call->startFailed = true;
        return failedStartProcess(QStringLiteral("FakeProcessRunner: nothing scripted for %1 (script id \"%2\")")
                                      .arg(request.program, request.scriptId));
    }
    // Handled before a state is made, so a failed start does not show up in startedProcesses().
    if (answer->kind == FakeProcessAnswer::Kind::StartFailure) {
        call->startFailed = true;
        return failedStartProcess(answer->startError);
    }

    auto state = std::make_shared<detail::FakeProcessState>();
    state->runner = this;
    state->runnerAlive = _alive;
    state->callSequence = sequence;
    state->request = request;
    state->processId = _nextProcessId++;
    state->started = true;
    state->ignoresTerminate = answer->ignoresTerminate;
    state->terminateExitCode = answer->terminateExitCode;
    state->hung = answer->kind == FakeProcessAnswer::Kind::Hang;
    call->hung = state->hung;
    call->processId = state->processId;
    _processes.append(state);
    // Made before the answer is applied, so a handler that looks at ownerAlive() through a handle
    // already sees true.
    auto process = std::make_unique<FakeRunningProcess>(state);

    switch (answer->kind) {
    case FakeProcessAnswer::Kind::Result:
        // Goes through the state so that the call record is filled in as well. The caller receives
        // a process that has already ended, and finished() completes at once.
        state->finish(answer->result);
        break;
    case FakeProcessAnswer::Kind::Handler:
        // An exception from the handler does not make start() fail. It is thrown by finished(),
        // and the record is marked startFailed.
        driveHandler(answer->handler, request, state);
        break;
    case FakeProcessAnswer::Kind::Hang:
    case FakeProcessAnswer::Kind::StartFailure:
        break;
    }
    // The running check is needed because the timer is set last here: end() may already have done
    // its cancelling, and a timer set afterwards would stay pending.
    if (state->running && request.timeout) {
        std::weak_ptr<detail::FakeProcessState> weak = state;
        state->timeout = scheduler().singleShot(*request.timeout, [weak] {
            if (auto s = weak.lock()) {
                s->kill(true);
            }
        });
    }
    return readyProcess(std::move(process));
}

QList<FakeProcessCall> FakeProcessRunner::callsForScript(const QString &scriptId) const
{
    // The entries are copies, so an ending that comes later does not show in a list fetched
    // earlier.
    QList<FakeProcessCall> out;
    for (const auto &call : _calls) {
        if (call.request.scriptId == scriptId) {
            out.append(call);
        }
    }
    return out;
}

QList<FakeProcessCall> FakeProcessRunner::callsForProgram(const QString &program) const
{
    QList<FakeProcessCall> out;
    for (const auto &call : _calls) {
        if (programMatches(call.request.program, program)) {
            out.append(call);
        }
    }
    return out;
}

QList<FakeProcessCall> FakeProcessRunner::unscriptedCalls() const
{
    QList<FakeProcessCall> out;
    for (const auto &call : _calls) {
        if (call.unscripted) {
            out.append(call);
        }
    }
    return out;
}

int FakeProcessRunner::hungCount() const
{
    int count = 0;
    for (const auto &state : _processes) {
        // The hung flag stays set after the call has ended, so running has to be checked too.
        count += state->hung && state->running ? 1 : 0;
    }
    return count;
}

bool FakeProcessRunner::finishHung(const QString &key, const ProcessResult &result)
{
    // The list is in call order, which makes the first match the oldest one.
    for (const auto &state : _processes) {
        if (state->hung && state->running
            && (state->request.scriptId == key || programMatches(state->request.program, key))) {
            // Keep the state alive while its waiters resume.
            const auto keep = state;
            keep->finish(result);
            // Leaves the loop at once: a resumed waiter may have started another call, and
            // appending to _processes can invalidate the iteration.
            return true;
        }
    }
    return false;
}

int FakeProcessRunner::killRunning()
{
    int killed = 0;
    // Copied: a waiter that resumes may start another call.
    const auto processes = _processes;
    for (const auto &state : processes) {
        // Checked at each turn, because a waiter resumed by an earlier kill may have ended this
        // one already. Calls started during the loop are not in the copy and need another round.
        if (state->running) {
            state->kill(false);
            ++killed;
        }
    }
    return killed;
}

void settleAtTeardown(FakeProcessRunner &runner, ManualScheduler &scheduler)
{
    constexpr Milliseconds step(100);
    constexpr int maxSteps = 3000; // five virtual minutes
    for (int i = 0; i < maxSteps; ++i) {
        // Waiters resumed by the kill may start new calls or set timers, which is why one round is
        // not enough.
        const int killed = runner.killRunning();
        scheduler.runDue();
        // The second kill catches calls started by runDue(). Settled means that neither kill found
        // anything and no timer is pending; if the second one ended a call, the loop goes on.
        if (killed == 0 && runner.killRunning() == 0 && scheduler.pendingTimers() == 0) {
            return;
        }
        // Brings pending timers closer. With a periodic timer the pending count does not reach 0,
        // and the function returns after 3000 steps of 100 ms, or 300 s.
        scheduler.advance(step);
    }
}

QList<FakeProcessHandle> FakeProcessRunner::startedProcesses() const
{
    QList<FakeProcessHandle> out;
    for (const auto &state : _processes) {
        // Leaves out states made by run(), which share the same list but have no RunningProcess.
        if (state->started) {
            out.append(FakeProcessHandle(state));
        }
    }
    return out;
}

} // namespace tovra
