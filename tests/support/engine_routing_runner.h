#pragma once

// The tunnel engine runs for real; every Windows tool is answered by the
// simulation behind `windows`.

#include "platform/qt_process_runner.h"

#include <QList>
#include <QMap>
#include <QString>

#include <functional>

namespace tovra {

class EngineRoutingRunner final : public ProcessRunner {
public:
    explicit EngineRoutingRunner(ProcessRunner &windows) : _windows(windows) {}

    // Added to the environment of every engine start (the stand-in's controls).
    QMap<QString, QString> engineEnvironment;
    // Process ids of every engine run started.
    QList<qint64> engineRuns;
    // Told of every engine run as it starts, with the request that started it.
    std::function<void(const RunningProcess &, const ProcessRequest &)> engineStarted;

    QCoro::Task<ProcessResult> run(ProcessRequest request) override
    {
        if (!isEngine(request)) {
            return _windows.run(std::move(request));
        }
        return _real.run(withEngineEnvironment(std::move(request)));
    }
    QCoro::Task<std::unique_ptr<RunningProcess>> start(ProcessRequest request) override
    {
        if (!isEngine(request)) {
            return _windows.start(std::move(request));
        }
        ProcessRequest engine = withEngineEnvironment(std::move(request));
        return track(_real.start(engine), engine);
    }

private:
    QCoro::Task<std::unique_ptr<RunningProcess>> track(QCoro::Task<std::unique_ptr<RunningProcess>> start,
                                                       ProcessRequest request)
    {
        std::unique_ptr<RunningProcess> process = co_await std::move(start);
        engineRuns.append(process->processId());
        if (engineStarted) {
            engineStarted(*process, request);
        }
        co_return process;
    }
    static bool isEngine(const ProcessRequest &request) { return request.program.endsWith(QLatin1String("sing-box.exe")); }
    ProcessRequest withEngineEnvironment(ProcessRequest request) const
    {
        for (auto it = engineEnvironment.cbegin(); it != engineEnvironment.cend(); ++it) {
            request.environment.insert(it.key(), it.value());
        }
        return request;
    }

    QtProcessRunner _real;
    ProcessRunner &_windows;
};

} // namespace tovra
