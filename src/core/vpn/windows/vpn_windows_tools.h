#pragma once

#include "engine/async/scheduler.h"
#include "platform/process_runner.h"

#include <QMap>
#include <QString>

namespace tovra {

class Environment;

// The Windows tools of the tunnel runtime, on the shared Windows-tools layer
// (platform/windows_tools.h): each by its absolute System32 path from the operating
// system, PowerShell with -EncodedCommand, no profile, UTF-8 output and the system's
// module folder only. Values reach scripts through environment variables only.
class VpnWindowsTools {
public:
    // The environment is not needed any more: System32 comes from the operating system.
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
    // What goes before every script: UTF-8 on both pipes, no progress bars.
    static QString utf8Preamble();

    static constexpr Milliseconds kTaskkillTimeout{10000};

};

} // namespace tovra
