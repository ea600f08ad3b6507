#pragma once

#include "platform/process_runner.h"

#include "engine/async/scheduler.h"

#include <QObject>
#include <QProcess>

namespace tovra {

namespace detail {

// One child on QProcess. The child leads its own process group, so that a kill
// reaches everything it started, not just itself.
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
    ProcessResult result() const;

signals:
    void settled();

private:
    void onFinished(int exitCode, QProcess::ExitStatus status);
    void onTimeout();

    QProcess _process;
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
