/*
 * Compares the PowerShell text carried by a process request with the golden file named after the
 * request's script id, and adds a non-fatal test failure when they differ. The text is decoded out
 * of the request's arguments; each golden file is read from the source tree on first need and then
 * kept for the life of the process. A request without encoded text is let through.
 */
#include "tests/support/powershell_golden.h"

#include "platform/windows_tools.h"
#include "tests/support/test_folders.h"

#include <QFile>
#include <QHash>
#include <QMutex>

#include <gtest/gtest.h>

namespace tovra {

QString powershellGoldenFolder()
{
    return testing::testSourceDir() + QStringLiteral("/tests/powershell/scripts");
}

QString sentPowerShellText(const ProcessRequest &request)
{
    const qsizetype flag = request.arguments.indexOf(QStringLiteral("-EncodedCommand"));
    // The text is the argument right after the flag, so a flag in last place counts as no text.
    if (flag < 0 || flag + 1 >= request.arguments.size()) {
        return {};
    }
    return WindowsTools::decodeCommand(request.arguments.at(flag + 1));
}

void expectGoldenPowerShell(const ProcessRequest &request)
{
    // A test's own script (an id beginning with "test.") is not the client's.
    if (!request.program.endsWith(QStringLiteral("\\powershell.exe"), Qt::CaseInsensitive)
        || request.scriptId.startsWith(QStringLiteral("test."))) {
        return;
    }
    const QString text = sentPowerShellText(request);
    if (text.isEmpty()) {
        return;
    }
    static QMutex mutex;
    static QHash<QString, std::optional<QByteArray>> goldens;
    // Held through the comparison too, because an insert from another thread could invalidate the
    // iterator.
    const QMutexLocker lock(&mutex);
    auto golden = goldens.find(request.scriptId);
    if (golden == goldens.end()) {
        // Opened without the Text flag, so line endings count in the comparison. A file that
        // cannot be opened is cached as nullopt: it is not tried again, and later requests with
        // that id fail too.
        QFile file(powershellGoldenFolder() + QLatin1Char('/') + request.scriptId + QStringLiteral(".ps1"));
        golden = goldens.insert(request.scriptId, file.open(QIODevice::ReadOnly) ? std::optional(file.readAll())
                                                                                 : std::nullopt);
    }
    if (!golden->has_value()) {
        ADD_FAILURE() << "PowerShell script \"" << request.scriptId.toStdString()
                      << "\" is in no golden file: add it to tests/powershell/powershell_script_catalogue.cpp";
    } else if (**golden != text.toUtf8()) {
        ADD_FAILURE() << "PowerShell script \"" << request.scriptId.toStdString()
                      << "\" was sent other than its golden file in tests/powershell/scripts:\n"
                      << text.toStdString();
    }
}

} // namespace tovra
