/*
 * Appends diagnostics records to a log file without holding up or failing the caller. A record is
 * queued on one process-wide serial chain; when its turn comes, the folder is checked, the file
 * opened, and one line written and closed again. The same chain answers when all of this is done,
 * so both sides must go through tail().
 */
#include "core/vpn/model/vpn_diagnostics.h"

#include "core/vpn/model/windows_runtime_folder.h"
#include "engine/async/scheduler.h"
#include "engine/async/serial_chain.h"
#include "platform/platform_services.h"
#include "platform/trusted_file_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tovra {

namespace {

SerialChain &tail()
{
    static SerialChain chain;
    return chain;
}

QString runtimeFolder()
{
    // A failed lookup counts as having no folder, so record() and logFilePath() do not throw on
    // its account.
    try {
        return windowsRuntimeFolderPath(environment(), TrustedFileStore::platform());
    } catch (...) {
        return {};
    }
}

QString timestamp(const QDateTime &local)
{
    // Qt keeps milliseconds only, so the microsecond digits are always zero and left out.
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

void writeLine(const QString &message)
{
    // The default sink is VpnDiagnostics::record, so a folder moved aside during this check queues
    // a further record instead of writing in the middle of this one.
    const QString folder = trustedWindowsRuntimeFolder(environment(), TrustedFileStore::platform());
    if (folder.isEmpty()) {
        return;
    }
    QFile file(QDir(folder).filePath(QStringLiteral("client-state.log")));
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Append;
    const QFileInfo info(file.fileName());
    // Exactly 1048576 bytes are still appended to; one byte more empties the file first.
    if (info.exists() && info.size() > VpnDiagnostics::kMaxBytes) {
        mode = QIODevice::WriteOnly | QIODevice::Truncate;
    }
    if (!file.open(mode)) {
        return;
    }
    // One record is one line, whatever the message holds.
    QString line = message;
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QByteArray bytes = (timestamp(Scheduler::instance().localNow()) + QLatin1Char(' ') + line
                              + QLatin1Char('\n'))
                                 .toUtf8();
    file.write(bytes);
    file.flush();
}

QCoro::Task<void> writeRecord(QString message)
{
    // Gives control back to the event loop first, so the file work does not run inside the
    // caller's record() call.
    co_await Scheduler::instance().yieldToLoop();
    try {
        writeLine(message);
    } catch (...) {
    }
}

QCoro::Task<void> settled(QCoro::Task<void> write)
{
    // Also covers failures outside writeRecord's own try block, such as one from the yield or the
    // chain.
    try {
        co_await std::move(write);
    } catch (...) {
    }
}

} // namespace

QString VpnDiagnostics::logFilePath()
{
    const QString folder = runtimeFolder();
    return folder.isEmpty() ? QString() : QDir(folder).filePath(QStringLiteral("client-state.log"));
}

void VpnDiagnostics::record(const QString &message)
{
    if (runtimeFolder().isEmpty()) {
        return;
    }
    // Captures a copy, since the caller's string may be gone when the write runs.
    std::function<QCoro::Task<void>()> write = [message] { return writeRecord(message); };
    detach(settled(tail().run<void>(std::move(write))), [](std::exception_ptr) {});
}

QCoro::Task<void> VpnDiagnostics::idle()
{
    return tail().idle();
}

} // namespace tovra
