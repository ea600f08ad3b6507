#pragma once

#include <QDir>
#include <QString>

namespace tovra::test {

// The stand-in engine lives at <build>/standins/sing-box/sing-box.exe, so an
// executable "placed" in <build>/standins finds it the way the packaged client does.
inline QString standinExecutableFolder()
{
    return QDir(qEnvironmentVariable("TOVRA_TEST_BINARY_DIR")).filePath(QStringLiteral("standins"));
}

inline QString standinSingBox()
{
    return QDir(standinExecutableFolder()).filePath(QStringLiteral("sing-box/sing-box.exe"));
}

} // namespace tovra::test
