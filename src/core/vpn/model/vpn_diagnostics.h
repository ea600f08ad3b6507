#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace tovra {

// Where a unit of the VPN stack writes its diagnostics lines: the connection's log
// below (VpnDiagnostics::record) in the client, a fake that collects them in tests.
// Empty: the lines are dropped.
using VpnDiagnosticsSink = std::function<void(const QString &)>;

inline void recordDiagnostics(const VpnDiagnosticsSink &sink, const QString &message)
{
    if (sink) {
        sink(message);
    }
}

// The connection's plain-text log for support, "client-state.log" in the runtime
// folder (windowsRuntimeFolderPath: this user's folder under ProgramData, checked
// before each write, so that the elevated client never writes through a link). One
// line per record: the local time of the write, a blank, the message. Writing never
// disturbs the caller: records return at once, are written one at a time in call
// order on a later turn, and every failure is swallowed. The file is emptied before
// an append that finds it over 1 MiB.
//
// Messages are the fixed event lines ("engine_started pid=... attempt=... tun=...");
// they never carry a token, key, password, configuration text or profile URI.
class VpnDiagnostics {
public:
    static constexpr qint64 kMaxBytes = 1024 * 1024;

    static void record(const QString &message);

    // The log file, or empty without ProgramData.
    static QString logFilePath();
    // Completes when every record made so far has been written or dropped.
    static QCoro::Task<void> idle();
};

} // namespace tovra
