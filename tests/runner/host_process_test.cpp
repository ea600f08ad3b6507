#include "tests/runner/test_binaries.h"
#include "tests/support/temp_dir.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace tovra {
namespace {

QString binaryDir()
{
    return testing::testBinaryDir();
}

// A host process of its own user session: its own runtime folder, offscreen,
// with the host's debug lines on standard error.
class HostProcess {
public:
    HostProcess(const QString &program, const QString &runtimeDir)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtimeDir);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QT_LOGGING_RULES", "tovra.host.debug=true");
        environment.insert("HOME", runtimeDir);
        environment.insert("XDG_CONFIG_HOME", runtimeDir + "/config");
        environment.insert("XDG_DATA_HOME", runtimeDir + "/data");
        environment.insert("LD_LIBRARY_PATH", binaryDir());
        _process.setProcessEnvironment(environment);
        _process.setProgram(program);
        _process.start();
    }
    ~HostProcess()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(30000);
        }
    }

    // Reads standard error until `line` appears or the process ends; the bound
    // only keeps a broken build from hanging the run.
    bool waitForLine(const QString &line)
    {
        QDeadlineTimer bound(120000);
        while (!_errors.contains(line)) {
            if (_process.state() == QProcess::NotRunning || bound.hasExpired()) {
                _errors += QString::fromUtf8(_process.readAllStandardError());
                return _errors.contains(line);
            }
            _process.waitForReadyRead(1000);
            _errors += QString::fromUtf8(_process.readAllStandardError());
        }
        return true;
    }

    int finish()
    {
        _process.waitForFinished(120000);
        _errors += QString::fromUtf8(_process.readAllStandardError());
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }

    const QString &errors() const { return _errors; }

private:
    QProcess _process;
    QString _errors;
};

TEST(HostProcess, ASecondStartRaisesTheFirstAndEndsWithZero)
{
    const QString tovra = binaryDir() + "/Tovra";
    ASSERT_TRUE(QFile::exists(tovra)) << tovra.toStdString();
    TempDir session;

    HostProcess first(tovra, session.path());
    ASSERT_TRUE(first.waitForLine("window created")) << first.errors().toStdString();

    HostProcess second(tovra, session.path());
    EXPECT_EQ(second.finish(), 0) << second.errors().toStdString();
    EXPECT_FALSE(second.errors().contains("window created"));

    EXPECT_TRUE(first.waitForLine("a second start asked for the window")) << first.errors().toStdString();
    EXPECT_TRUE(first.waitForLine("window restored from the tray")) << first.errors().toStdString();

    // Another user session runs its own first instance.
    TempDir otherSession;
    HostProcess other(tovra, otherSession.path());
    EXPECT_TRUE(other.waitForLine("window created")) << other.errors().toStdString();
}

TEST(HostProcess, WithoutTheApplicationLibraryTheStartEndsWithOne)
{
    TempDir install;
    const QString copy = install.filePath("Tovra");
    ASSERT_TRUE(QFile::copy(binaryDir() + "/Tovra", copy));
    TempDir session;
    HostProcess host(copy, session.path());
    EXPECT_EQ(host.finish(), 1) << host.errors().toStdString();
    EXPECT_TRUE(host.errors().contains("cannot start the application")) << host.errors().toStdString();

    // The failed start left the single instance free.
    HostProcess again(copy, session.path());
    EXPECT_EQ(again.finish(), 1);
    EXPECT_TRUE(again.errors().contains("cannot start the application"));
}

} // namespace
} // namespace tovra
