#pragma once

#include <QDateTime>
#include <QString>

namespace tovra {

class LocalSettingsState;
class SplitTunnelingState;

// The plain-text report "Copy logs" puts on the clipboard for a support request:
// 20 lines in English of the local settings and the split-tunnelling state, and
// nothing else (no log lines, account data, addresses or server answers).
QString settingsDiagnosticsReport(const LocalSettingsState &settings, const SplitTunnelingState &splitTunneling,
                                  const QDateTime &localNow);

// "2026-12-15T18:30:05.123": local time without a zone, with milliseconds.
QString diagnosticsReportTime(const QDateTime &localTime);

} // namespace tovra
