#include "platform/qt_process_runner.h"

#include <QCoro/QCoroSignal>

#include <QProcessEnvironment>

#if defined(Q_OS_UNIX)
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace tovra {

namespace detail {

ProcessSession::ProcessSession(const ProcessRequest &request)
    : _input(request.standardInput)
    , _timeout(request.timeout)
    , _program(request.program)
{
    _process.setProgram(request.program);
    _process.setArguments(request.arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = request.environment.constBegin(); it != request.environment.constEnd(); ++it) {
        environment.insert(it.key(), it.value());
    }
    _process.setProcessEnvironment(environment);
    if (!request.workingDirectory.isEmpty()) {
        _process.setWorkingDirectory(request.workingDirectory);
    }
#if defined(Q_OS_UNIX)
    // Runs in the child between fork and exec: its own group, so that killGroup()
    // also reaches the grandchildren (a shell's commands, a tool's helpers).
    _process.setChildProcessModifier([] { ::setpgid(0, 0); });
#elif defined(_WIN32)
    // Created straight into a job of its own: TerminateProcess would end the child
    // alone, the job ends what it started as well. Without a job (the client's own
    // job forbids one) the child still starts, and a kill reaches the child alone.
    // Either way it leads a console group of its own, for terminate()'s Ctrl+Break.
    _job = std::make_unique<win32::ProcessJob>();
    _process.setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments *arguments) {
        arguments->flags |= win32::JobStartupInfo::ownConsoleGroupFlags();
        if (!_job->valid()) {
            return;
        }
        _jobStartup = std::make_unique<win32::JobStartupInfo>(*_job, arguments->startupInfo);
        if (_jobStartup->valid()) {
            arguments->startupInfo = static_cast<Q_STARTUPINFO *>(_jobStartup->startupInfo());
            arguments->flags |= win32::JobStartupInfo::creationFlags();
        }
    });
#endif

    connect(&_process, &QProcess::started, this, [this] {
        _started = true;
        _pid = _process.processId();
        // Read while the child surely lives: our handle (or the unreaped child) keeps
        // the id from being reused until its end is seen.
        _identity = ProcessIdentity::of(_pid).value_or(ProcessIdentity{_pid, 0});
        emit settled();
    });
    connect(&_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && !_started) {
            _startFailed = true;
            _startError = _process.errorString();
            emit settled();
        }
    });
    connect(&_process, &QProcess::finished, this, &ProcessSession::onFinished);
}

ProcessSession::~ProcessSession()
{
    // QProcess's own destructor may still report the end; nothing here may hear it.
    disconnect(&_process, nullptr, this, nullptr);
    _timer.cancel();
    if (_process.state() != QProcess::NotRunning) {
        killGroup();
        _process.waitForFinished(5000);
    }
}

QCoro::Task<void> ProcessSession::start()
{
    // No program (a tool this system does not have) fails without starting a child:
    // a fork of the whole client for an exec that cannot succeed.
    if (_program.isEmpty()) {
        throw ProcessStartError("cannot start a program without a name");
    }
    _process.start(QIODevice::ReadWrite);
    // qCoro(process).start() would not notice a failed start, so wait for either outcome.
    while (!_started && !_startFailed) {
        co_await qCoro(this, &ProcessSession::settled);
    }
    if (_startFailed) {
        throw ProcessStartError("cannot start " + _program.toStdString() + ": " + _startError.toStdString());
    }
    if (!_input.isEmpty()) {
        _process.write(_input);
    }
    _process.closeWriteChannel();
    if (_timeout && !_ended) {
        _timer = Scheduler::instance().singleShot(*_timeout, [this] { onTimeout(); });
    }
}

QCoro::Task<ProcessResult> ProcessSession::waitForEnd()
{
    while (!_ended) {
        co_await qCoro(this, &ProcessSession::settled);
    }
    co_return result();
}

void ProcessSession::killGroup()
{
    if (!_started || _ended) {
        return;
    }
    _killed = true;
#if defined(Q_OS_UNIX)
    if (_pid > 0) {
        ::kill(-static_cast<pid_t>(_pid), SIGKILL);
    }
#elif defined(_WIN32)
    if (_jobStartup && _jobStartup->valid()) {
        _job->terminate(1);
    }
#endif
    _process.kill();
}

void ProcessSession::terminate()
{
    if (!_started || _ended) {
        return;
    }
#if defined(_WIN32)
    // QProcess::terminate() posts WM_CLOSE, which no console program reads (and every
    // child here is one): Ctrl+Break to its group asks it instead. Where that cannot be
    // sent, the child is ended now rather than left to outwait the caller's grace.
    if (!win32::sendConsoleBreak(static_cast<unsigned long>(_pid))) {
        killGroup();
    }
#else
    _process.terminate();
#endif
}

void ProcessSession::onTimeout()
{
    if (_ended) {
        return;
    }
    _timedOut = true;
    killGroup();
}

void ProcessSession::onFinished(int exitCode, QProcess::ExitStatus status)
{
    if (_ended) {
        return;
    }
    _ended = true;
    _timer.cancel();
    _crashed = status == QProcess::CrashExit || _killed;
    _exitCode = status == QProcess::NormalExit && !_killed ? exitCode : -1;
    emit settled();
}

ProcessResult ProcessSession::result() const
{
    ProcessResult out;
    out.exitCode = _ended ? _exitCode : -1;
    out.timedOut = _timedOut;
    out.crashed = _ended && _crashed;
    // peek() keeps the bytes in QProcess's buffers, so every call sees all output.
    auto &process = const_cast<QProcess &>(_process);
    const QProcess::ProcessChannel channel = process.readChannel();
    process.setReadChannel(QProcess::StandardOutput);
    out.standardOutput = process.peek(process.bytesAvailable());
    process.setReadChannel(QProcess::StandardError);
    out.standardError = process.peek(process.bytesAvailable());
    process.setReadChannel(channel);
    return out;
}

} // namespace detail

namespace {

class QtRunningProcess final : public RunningProcess {
public:
    explicit QtRunningProcess(std::unique_ptr<detail::ProcessSession> session)
        : _session(std::move(session))
    {
    }
    qint64 processId() const override { return _session->processId(); }
    ProcessIdentity identity() const override { return _session->identity(); }
    bool isRunning() const override { return _session->isRunning(); }
    QCoro::Task<ProcessResult> finished() override { return _session->waitForEnd(); }
    void terminate() override { _session->terminate(); }
    void kill() override { _session->killGroup(); }

private:
    std::unique_ptr<detail::ProcessSession> _session;
};

} // namespace

QCoro::Task<ProcessResult> QtProcessRunner::run(ProcessRequest request)
{
    auto session = std::make_unique<detail::ProcessSession>(request);
    co_await session->start();
    co_return co_await session->waitForEnd();
}

QCoro::Task<std::unique_ptr<RunningProcess>> QtProcessRunner::start(ProcessRequest request)
{
    auto session = std::make_unique<detail::ProcessSession>(request);
    co_await session->start();
    co_return std::unique_ptr<RunningProcess>(std::make_unique<QtRunningProcess>(std::move(session)));
}

} // namespace tovra
