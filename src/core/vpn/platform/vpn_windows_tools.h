#pragma once

#include "engine/async/scheduler.h"
#include "platform/process_runner.h"

#include <QMap>
#include <QString>

namespace tovra {

class Environment;

// The Windows tools of the tunnel runtime, in one place: each by its absolute
// System32 path (from SystemRoot, never from PATH), and the one way PowerShell is
// started (-NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand, with
// UTF-8 output). Values reach scripts through environment variables only.
class VpnWindowsTools {
public:
    explicit VpnWindowsTools(const Environment &environment);

    QString system32() const;
    QString powerShellPath() const;
    QString taskkillPath() const;
    QString curlPath() const;
    QString pnputilPath() const;

    // A PowerShell run of `script`; `environment` is added to the inherited one.
    ProcessRequest powerShell(QString scriptId, QString script, QMap<QString, QString> environment,
                              Milliseconds timeout) const;
    // "taskkill.exe /PID <pid> /T /F": the process and every child, forcibly.
    ProcessRequest taskkillTree(qint64 processId, Milliseconds timeout) const;

    // Base64 of the script's UTF-16LE bytes, as -EncodedCommand reads it.
    static QString encodeCommand(const QString &script);
    // Put before every script: output as UTF-8 without a byte-order mark, no progress bars.
    static const QString &utf8Preamble();

    static constexpr Milliseconds kTaskkillTimeout{10000};

private:
    const Environment &_environment;
};

} // namespace tovra
