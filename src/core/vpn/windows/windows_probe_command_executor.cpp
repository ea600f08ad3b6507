/*
 * Runs a child under a time limit and, when it does not end, goes through harder steps: terminate,
 * then a kill of the whole tree, with a bounded wait after each. The waits all go through
 * waitForProcessExit on one shared process, and its TimeoutError is what leads run to the next
 * step. The output of the wait that succeeded is decoded strictly and returned.
 */
#include "core/vpn/windows/windows_probe_command_executor.h"

#include "engine/async/with_timeout.h"

#include <QStringDecoder>

namespace tovra {

namespace {

// The pointer is taken by value so that the coroutine's frame keeps its own share of the process
// while finished() is pending.
QCoro::Task<ProcessResult> finishedOf(std::shared_ptr<RunningProcess> process)
{
    co_return co_await process->finished();
}

} // namespace

QCoro::Task<ProcessResult> waitForProcessExit(const std::shared_ptr<RunningProcess> &process, Milliseconds limit,
                                              Scheduler &scheduler)
{
    return withTimeout(finishedOf(process), limit, scheduler);
}

QString decodeProbeOutput(const QByteArray &bytes)
{
    // Stateless makes a character cut off at the end an error instead of input kept for a later
    // call: the bytes E2 82 alone are refused.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens in this conversion to QString, so hasError can be asked only afterwards.
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        throw WindowsProbeOutputError("child output is not valid UTF-8");
    }
    return text;
}

IoWindowsProbeCommandExecutor::IoWindowsProbeCommandExecutor(WindowsTools &tools, Scheduler &scheduler)
    : _tools(tools)
    , _scheduler(scheduler)
{
}

QCoro::Task<WindowsProbeCommandResult> IoWindowsProbeCommandExecutor::run(ProcessRequest request, Milliseconds timeout)
{
    // The runner's own limit is only a backstop behind the terminate / taskkill steps.
    request.timeout = timeout + kGracePeriod * 2 + WindowsTools::kTreeKillTimeout + Milliseconds(1000);
    // For a timeout of 10000 ms the limit above is 15000 ms plus kTreeKillTimeout, which leaves
    // room for both grace periods.
    std::shared_ptr<RunningProcess> process = co_await _tools.runner().start(std::move(request));

    ProcessResult ended;
    bool timedOut = false;
    try {
        ended = co_await waitForProcessExit(process, timeout, _scheduler);
    } catch (const TimeoutError &) {
        // C++ allows no co_await inside a catch block, so a flag carries the timeout out to the
        // steps below.
        timedOut = true;
    }
    if (timedOut) {
        process->terminate();
        bool gone = false;
        try {
            ended = co_await waitForProcessExit(process, kGracePeriod, _scheduler);
            gone = true;
        } catch (const TimeoutError &) {
        }
        if (!gone) {
            try {
                co_await _tools.killProcessTree(process->processId());
            } catch (const ProcessStartError &) {
                // Its result is not looked at; the wait below tells.
            }
            try {
                ended = co_await waitForProcessExit(process, kGracePeriod, _scheduler);
            } catch (const TimeoutError &) {
                throw WindowsProbeTimeoutError("the probe process survived the forced kill");
            }
        }
    }

    WindowsProbeCommandResult result;
    result.timedOut = timedOut;
    // A child that exits with 0 during a grace period still reports -2, because it ended only
    // after being told to.
    result.exitCode = timedOut ? -2 : ended.exitCode;
    result.standardOutput = decodeProbeOutput(ended.standardOutput);
    result.standardError = decodeProbeOutput(ended.standardError);
    co_return result;
}

} // namespace tovra
