#include "platform/process_identity.h"

#ifdef _WIN32
#include "platform/win32/process_control_win32.h"
#else
#include <QFile>
#include <QList>
#endif

namespace tovra {

std::optional<ProcessIdentity> ProcessIdentity::of(qint64 processId)
{
    if (processId <= 0) {
        return std::nullopt;
    }
#ifdef _WIN32
    const auto created = win32::processCreationTime(static_cast<unsigned long>(processId));
    if (!created) {
        return std::nullopt;
    }
    return ProcessIdentity{processId, static_cast<qint64>(*created / 10)};
#else
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId));
    if (!stat.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The command name in parentheses may hold blanks; the fields after it are plain.
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) {
        return std::nullopt;
    }
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // starttime is field 22 of the whole line, the 20th after the command name.
    if (fields.size() < 20) {
        return std::nullopt;
    }
    bool numeric = false;
    const qint64 started = fields.at(19).toLongLong(&numeric);
    if (!numeric || started <= 0) {
        return std::nullopt;
    }
    return ProcessIdentity{processId, started};
#endif
}

} // namespace tovra
