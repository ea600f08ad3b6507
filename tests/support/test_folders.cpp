#include "tests/support/test_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <cstdlib>
#include <iostream>

namespace tovra::testing {

QString testProgramDir()
{
    // Read from the kernel rather than QCoreApplication: main() needs it before the
    // application object exists.
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

QString testSourceDir()
{
    static const QString dir = [] {
        const QString fromEnvironment = qEnvironmentVariable("TOVRA_SOURCE_DIR");
        if (!fromEnvironment.isEmpty()) {
            return QDir::cleanPath(fromEnvironment);
        }
        const QString recordPath = testProgramDir() + QStringLiteral("/tovra-source-dir.txt");
        QFile record(recordPath);
        if (!record.open(QIODevice::ReadOnly)) {
            // Every case that reads the tree would fail on its own less clearly.
            std::cerr << "no checkout to read: set TOVRA_SOURCE_DIR or configure the build folder again ("
                      << recordPath.toStdString() << " is missing)\n";
            std::abort();
        }
        return QDir::cleanPath(QString::fromUtf8(record.readAll()).trimmed());
    }();
    return dir;
}

} // namespace tovra::testing
