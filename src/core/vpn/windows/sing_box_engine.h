#pragma once

#include "platform/process_runner.h"

#include <QString>

#include <chrono>
#include <memory>

namespace tovra {

class Environment;

// The packaged engine: "sing-box/sing-box.exe" beside the running executable, as an
// absolute native path. Throws VpnClientException(missingCode, missingMessage) with
// the expected path as cause when the file is not there.
QString locatePackagedSingBox(const Environment &environment, const QString &missingCode,
                              const QString &missingMessage);

// The commands of the packaged sing-box engine, run as children through the
// ProcessRunner. The callers read the results and turn failures into their own codes.
class SingBoxEngine {
public:
    // `executable` as found by locatePackagedSingBox.
    SingBoxEngine(ProcessRunner &runner, QString executable);

    const QString &executable() const { return _executable; }

    // "version": valid when it exits 0 and its output mentions "sing-box".
    QCoro::Task<ProcessResult> version();
    // "generate wg-keypair": the key pair on standard output.
    QCoro::Task<ProcessResult> generateWireGuardKeyPair();
    // "check -c <configuration>": exit 0 for a valid configuration.
    QCoro::Task<ProcessResult> check(QString configurationPath);
    // "run -c <configuration>" in `workingDirectory`, kept running.
    QCoro::Task<std::unique_ptr<RunningProcess>> run(QString configurationPath, QString workingDirectory);

    // True when a "version" result identifies the engine.
    static bool isValidVersion(const ProcessResult &result);

    static constexpr const char *kStartedLogLine = "sing-box started (";
    // Limit of "version", "generate" and "check"; the child is killed past it.
    static constexpr std::chrono::milliseconds kCommandTimeout{30000};

private:
    ProcessRequest _request(QStringList arguments, QString scriptId) const;

    ProcessRunner &_runner;
    QString _executable;
};

} // namespace tovra
