/*
 * Finds the sing-box executable that lies beside the client and runs its commands as child
 * processes. Each command starts from the request _request builds, which carries a time limit. The
 * short commands wait for the child to end and return its result, while run lifts the limit and
 * returns the live process. Failed exits are not turned into errors here; isValidVersion is the
 * one place where a result is judged.
 */
#include "core/vpn/windows/sing_box_engine.h"

#include "core/vpn/model/vpn_connection_types.h"
#include "platform/desktop_services.h"

#include <QDir>
#include <QFileInfo>

namespace tovra {

QString locatePackagedSingBox(const Environment &environment, const QString &missingCode,
                              const QString &missingMessage)
{
    // The folder is taken from the executable's path, not from the current directory, so where the
    // client was started from does not change which engine is found. For C:/App/client.exe the
    // path becomes C:\App\sing-box\sing-box.exe.
    const QString folder = QFileInfo(environment.executablePath()).absolutePath();
    const QString path = QDir::toNativeSeparators(
        QFileInfo(QDir(folder).filePath(QStringLiteral("sing-box/sing-box.exe"))).absoluteFilePath());
    // A folder of that name is refused too, not only a missing file.
    if (!QFileInfo(path).isFile()) {
        throw VpnClientException(missingCode, missingMessage, path);
    }
    return path;
}

// The runner is held by reference, so it must outlive this object.
SingBoxEngine::SingBoxEngine(ProcessRunner &runner, QString executable)
    : _runner(runner)
    , _executable(std::move(executable))
{
}

ProcessRequest SingBoxEngine::_request(QStringList arguments, QString scriptId) const
{
    ProcessRequest request;
    request.program = _executable;
    request.arguments = std::move(arguments);
    request.scriptId = std::move(scriptId);
    // The short commands are bounded; "run" lifts this again (it is the tunnel itself).
    request.timeout = kCommandTimeout;
    return request;
}

QCoro::Task<ProcessResult> SingBoxEngine::version()
{
    // Named first: g++ 12 rejects a braced list inside a co_await expression.
    ProcessRequest request = _request(QStringList{QStringLiteral("version")}, QStringLiteral("sing-box.version"));
    co_return co_await _runner.run(std::move(request));
}

QCoro::Task<ProcessResult> SingBoxEngine::generateWireGuardKeyPair()
{
    ProcessRequest request = _request(QStringList{QStringLiteral("generate"), QStringLiteral("wg-keypair")},
                                      QStringLiteral("sing-box.generate"));
    co_return co_await _runner.run(std::move(request));
}

QCoro::Task<ProcessResult> SingBoxEngine::check(QString configurationPath)
{
    ProcessRequest request = _request(QStringList{QStringLiteral("check"), QStringLiteral("-c"), configurationPath},
                                      QStringLiteral("sing-box.check"));
    co_return co_await _runner.run(std::move(request));
}

QCoro::Task<std::unique_ptr<RunningProcess>> SingBoxEngine::run(QString configurationPath, QString workingDirectory)
{
    ProcessRequest request = _request(QStringList{QStringLiteral("run"), QStringLiteral("-c"), configurationPath},
                                      QStringLiteral("sing-box.run"));
    request.workingDirectory = std::move(workingDirectory);
    request.timeout.reset();
    // Unlike run on the runner, start hands over the process while it is still working; the caller
    // owns it from here.
    co_return co_await _runner.start(std::move(request));
}

bool SingBoxEngine::isValidVersion(const ProcessResult &result)
{
    // A run that timed out or crashed is refused whatever its exit code. Only standard output is
    // searched, in lower case, so "Sing-Box" there passes and the same text on standard error does
    // not.
    return result.exitCode == 0 && !result.timedOut && !result.crashed
        && QString::fromUtf8(result.standardOutput).toLower().contains(QLatin1String("sing-box"));
}

} // namespace tovra
