#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "platform/process_identity.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tovra {

struct ProcessRequest {
    QString program;                       // absolute path for system tools
    QStringList arguments;
    QMap<QString, QString> environment;    // added to the inherited environment
    QString workingDirectory;              // empty = inherited
    QByteArray standardInput;              // written, then the pipe is closed
    std::optional<std::chrono::milliseconds> timeout; // the child and its children are killed past it
    QString scriptId;                      // short id the fakes dispatch on; not passed to the child
};

struct ProcessResult {
    int exitCode = -1;
    bool timedOut = false;  // killed because the time-out passed
    bool crashed = false;   // ended by a signal or killed
    QByteArray standardOutput;
    QByteArray standardError;
};

// The program could not be started at all (missing, not executable).
class ProcessStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A child that keeps running (the tunnel engine): wait for it or stop it.
class RunningProcess {
public:
    virtual ~RunningProcess() = default;
    virtual qint64 processId() const = 0;
    // The id with the child's creation time, read as it started (0 where unknown), so
    // that a record of it never names a later process that got the same id.
    virtual ProcessIdentity identity() const { return ProcessIdentity{processId(), 0}; }
    virtual bool isRunning() const = 0;
    // Completes when the child has ended; output collected so far is included.
    virtual QCoro::Task<ProcessResult> finished() = 0;
    // Asks the child to end by itself (SIGTERM; on Windows Ctrl+Break to its console
    // group, or where none can be sent the end of its job). The child may ignore it:
    // callers that must see it end follow up with kill().
    virtual void terminate() = 0;
    // Kills the child and its children (its process group; on Windows its job).
    virtual void kill() = 0;
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs the child to its end (or its time-out). Throws ProcessStartError at once
    // when it cannot start.
    virtual QCoro::Task<ProcessResult> run(ProcessRequest request) = 0;
    // Starts a child and hands it over once it runs. Throws ProcessStartError.
    virtual QCoro::Task<std::unique_ptr<RunningProcess>> start(ProcessRequest request) = 0;
};

} // namespace tovra
