#pragma once

#include "engine/async/scheduler.h"
#include "platform/process_runner.h"
#include "platform/windows_tools.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <stdexcept>

namespace tovra {

// The outcome of one bounded child run. `standardOutput` and `standardError` stand
// for the streams the Windows side calls stdout and stderr (names C reserves).
struct WindowsProbeCommandResult {
    int exitCode = 0;       // -2 when the run timed out
    QString standardOutput; // strict UTF-8
    QString standardError;
    bool timedOut = false;

    bool operator==(const WindowsProbeCommandResult &) const = default;
};

// A child survived even the forced tree kill.
class WindowsProbeTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A child wrote output that is not UTF-8.
class WindowsProbeOutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs one child to its end, bounded: past `timeout` it is asked to terminate, 2 s
// later its whole tree is killed with taskkill, and 2 s after that the run fails.
class WindowsProbeCommandExecutor {
public:
    virtual ~WindowsProbeCommandExecutor() = default;
    // `request.timeout` is ignored; `timeout` bounds the run. Throws ProcessStartError,
    // WindowsProbeTimeoutError, WindowsProbeOutputError.
    virtual QCoro::Task<WindowsProbeCommandResult> run(ProcessRequest request, Milliseconds timeout) = 0;
};

class IoWindowsProbeCommandExecutor final : public WindowsProbeCommandExecutor {
public:
    IoWindowsProbeCommandExecutor(WindowsTools &tools, Scheduler &scheduler);

    QCoro::Task<WindowsProbeCommandResult> run(ProcessRequest request, Milliseconds timeout) override;

    static constexpr Milliseconds kGracePeriod{2000};

private:
    WindowsTools &_tools;
    Scheduler &_scheduler;
};

// Waits for `process` to end, at most `limit`; throws TimeoutError past it. The
// process is kept alive until its end is known, whoever drops it first. Not a
// coroutine (g++ 12 loses a shared_ptr's count passed by value between coroutines).
QCoro::Task<ProcessResult> waitForProcessExit(const std::shared_ptr<RunningProcess> &process, Milliseconds limit,
                                              Scheduler &scheduler);

// Strict UTF-8; throws WindowsProbeOutputError.
QString decodeProbeOutput(const QByteArray &bytes);

} // namespace tovra
