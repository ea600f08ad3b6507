#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace tovra::testing {

// Starts this test program again in `child`, running only the disabled case `name`
// ("Suite.DISABLED_Case"), with `variable` set to `value` on top of this process's
// environment. Its standard error goes to ours; its standard output is for the test.
inline void startTestChild(QProcess &child, const QString &name, const QString &variable, const QString &value)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(variable, value);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + name, QStringLiteral("--gtest_also_run_disabled_tests")});
}

} // namespace tovra::testing
