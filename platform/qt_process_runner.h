#pragma once

#include "platform/process_runner.h"

#include "engine/async/scheduler.h"

#include <QObject>
#include <QProcess>

#include <memory>

#ifdef _WIN32
#include "platform/win32/process_control_win32.h"
#endif

namespace tovra {

namespace detail {

// One child on QProcess. The child leads its own process group (on Windows: is
// created inside a job object of its own, which also ends it should the client die),
// so that a kill reaches everything it started, not just itself.
class ProcessSession : public QObject {
    Q_OBJECT
public:
    explicit ProcessSession(const ProcessRequest &request);
    ~ProcessSession() override;

    // Completes once the child runs; throws ProcessStartError when it cannot start.
    QCoro::Task<void> start();
    // Completes when the child has ended (at once if it already has).
    QCoro::Task<ProcessResult> waitForEnd();
    // Kills the child's whole process group.
    void killGroup();
    // Asks the child alone to end.
    void terminate();

    bool isRunning() const { return _started && !_ended; }
    qint64 processId() const { return _pid; }
    ProcessIdentity identity() const { return _identity; }
    ProcessResult result() const;

signals:
    void settled();

private:
    void onFinished(int exitCode, QProcess::ExitStatus status);
    void onTimeout();

    QProcess _process;
#ifdef _WIN32
    std::unique_ptr<win32::ProcessJob> _job;
    std::unique_ptr<win32::JobStartupInfo> _jobStartup;
#endif
    ProcessIdentity _identity;
    QByteArray _input;
    std::optional<Milliseconds> _timeout;
    QString _program;
    qint64 _pid = 0;
    bool _started = false;
    bool _startFailed = false;
    bool _ended = false;
    bool _timedOut = false;
    bool _killed = false;
    int _exitCode = -1;
    bool _crashed = false;
    QString _startError;
    Timer _timer;
};

} // namespace detail

// ProcessRunner on QProcess. The added environment is merged into the inherited
// one; output is kept as raw bytes. A time-out kills the child's process group.
class QtProcessRunner final : public ProcessRunner {
public:
    QCoro::Task<ProcessResult> run(ProcessRequest request) override;
    QCoro::Task<std::unique_ptr<RunningProcess>> start(ProcessRequest request) override;
};

} // namespace tovra
