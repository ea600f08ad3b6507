/*
 * Appends the captured output of one engine run to a log file, first all of standard output, then
 * all of standard error. The two are not interleaved by time, so their relative order in the log
 * says nothing about which line came first.
 */
#include "core/vpn/runtime/engine_launcher_log.h"

#include "core/vpn/runtime/windows_sing_box_runtime.h"

#include <QFile>

namespace tovra {

void appendEngineLauncherLog(const QString &path, const ProcessResult &result)
{
    QFile file(path);
    // A log that cannot be opened is given up silently, without affecting the caller.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return;
    }
    for (const auto &[prefix, bytes] :
         {std::pair{QStringLiteral("[stdout] "), result.standardOutput},
          std::pair{QStringLiteral("[stderr] "), result.standardError}}) {
        // Redacted as a whole first: a credential field may span a line break.
        const QString redacted = redactSingBoxOutput(QString::fromUtf8(bytes));
        for (QString line : redacted.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // Splitting at line feeds leaves the carriage return of a Windows line end. A line of
            // just "\r" passes SkipEmptyParts and is dropped only after this cut.
            if (line.endsWith(QLatin1Char('\r'))) {
                line.chop(1);
            }
            if (!line.isEmpty()) {
                file.write((prefix + line + QLatin1Char('\n')).toUtf8());
            }
        }
    }
    file.flush();
}

} // namespace tovra
