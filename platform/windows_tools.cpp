#include "platform/windows_tools.h"

namespace tovra {

QString windowsSystem32Folder(const Environment &environment)
{
    QString root;
    for (const char *name : {"SystemRoot", "windir"}) {
        const auto value = environment.variable(QString::fromLatin1(name));
        if (value && !value->trimmed().isEmpty()) {
            root = value->trimmed();
            break;
        }
    }
    if (root.isEmpty()) {
        root = QStringLiteral("C:\\Windows");
    }
    while (root.endsWith(QLatin1Char('\\')) || root.endsWith(QLatin1Char('/'))) {
        root.chop(1);
    }
    return root + QStringLiteral("\\System32");
}

} // namespace tovra
