// The client killed (kill -9) while connected, started again and left through the
// tray: its engine must not run on beside the next one, nor outlive the next exit.
// Each run of the client is a child process of this test on one simulated Windows
// folder and one development backend, as the development client keeps them
// between its runs.
#include "tests/core/vpn/windows/standin_engine.h"
#include "tests/e2e/client_walk_rig.h"
#include "tests/support/dev_backend_process.h"
#include "tests/support/simulated_windows.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace tovra {
namespace {

const char kFolderVariable[] = "TOVRA_E2E_CRASH_WINDOWS_DIR";
const char kBackendVariable[] = "TOVRA_E2E_CRASH_BACKEND";
// Every process of one test run carries it, so that what a killed child left is found.
const char kMarkVariable[] = "TOVRA_E2E_CRASH_MARK";
const QString kDemoEmail = QStringLiteral("demo@tovra.test");
const QString kDemoPassword = QStringLiteral("demo-password-1"); // DevBackendProcess sets it
const QString kServer = QStringLiteral("Poland");

ClientWalkRig::Shared sharedOfTheParent()
{
    return {qEnvironmentVariable(kFolderVariable), qEnvironmentVariable(kBackendVariable)};
}

// The first client: connected, then it waits to be killed.
TEST(ClientCrash, DISABLED_ConnectsAndWaitsToBeKilled)
{
    ClientWalkRig rig(sharedOfTheParent());
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_NO_FATAL_FAILURE(rig.signIn(kDemoEmail, kDemoPassword));
    ASSERT_NO_FATAL_FAILURE(rig.pickServer(kServer));
    ASSERT_NO_FATAL_FAILURE(rig.connect());
    std::printf("tovra-crash: connected\n");
    std::fflush(stdout);
    QEventLoop().exec();
}

// The second client on the same folder: connects and leaves through the tray.
TEST(ClientCrash, DISABLED_StartsAgainConnectsAndExits)
{
    ClientWalkRig rig(sharedOfTheParent());
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_NO_FATAL_FAILURE(rig.signIn(kDemoEmail, kDemoPassword));
    ASSERT_NO_FATAL_FAILURE(rig.pickServer(kServer));
    ASSERT_NO_FATAL_FAILURE(rig.connect());
    ASSERT_NO_FATAL_FAILURE(rig.exitThroughTray());
}

QList<QByteArray> procFile(const QString &pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split('\0') : QList<QByteArray>{};
}

// The live stand-in engines that run a configuration in `folder`, as ps shows them:
// the process of each configuration. (A sanitized engine's exit shows a second
// process with its command line for a moment, LeakSanitizer's tracer; it runs no
// tunnel of its own.)
QMap<QString, qint64> enginesOn(const QString &folder)
{
    QMap<QString, qint64> engines;
    const QByteArray engine = QFileInfo(test::standinSingBox()).fileName().toLocal8Bit();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric) {
            continue;
        }
        const QList<QByteArray> words = procFile(entry, "cmdline");
        const QString configuration = words.size() >= 4 ? QString::fromLocal8Bit(words[3]) : QString();
        if (words.size() >= 4 && words[0].endsWith("/" + engine) && words[1] == "run"
            && configuration.startsWith(folder + QLatin1Char('/')) && SimulatedWindows::realProcessAlive(pid)
            && (!engines.contains(configuration) || pid < engines.value(configuration))) {
            engines.insert(configuration, pid);
        }
    }
    return engines;
}

// Every process that carries `mark` in its environment (what a killed child left).
QList<qint64> marked(const QString &mark)
{
    QList<qint64> found;
    const QByteArray entry = QByteArray(kMarkVariable) + '=' + mark.toLocal8Bit();
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = name.toLongLong(&numeric);
        if (numeric && pid != QCoreApplication::applicationPid() && procFile(name, "environ").contains(entry)) {
            found << pid;
        }
    }
    return found;
}

class ClientCrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(backend.start(error)) << error.toStdString();
    }
    void TearDown() override
    {
        for (const qint64 pid : marked(mark)) {
            ::kill(pid_t(pid), SIGKILL);
        }
    }

    void startClient(QProcess &client, const char *testCase)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kFolderVariable), folder);
        environment.insert(QString::fromLatin1(kBackendVariable), backend.origin);
        environment.insert(QString::fromLatin1(kMarkVariable), mark);
        client.setProcessEnvironment(environment);
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=ClientCrash.") + QLatin1String(testCase),
                      QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(client.waitForStarted(10000));
    }

    TempDir home;
    const QString folder = home.filePath(QStringLiteral("windows"));
    const QString mark = QUuid::createUuid().toString(QUuid::WithoutBraces);
    DevBackendProcess backend;
};

TEST_F(ClientCrashTest, AKilledClientsEngineIsEndedByTheNextStartAndNothingIsLeftAfterItsExit)
{
    QProcess first;
    ASSERT_NO_FATAL_FAILURE(startClient(first, "DISABLED_ConnectsAndWaitsToBeKilled"));
    QByteArray output;
    // Only keeps a broken run from hanging.
    QDeadlineTimer connectCap(120000);
    while (!output.contains("tovra-crash: connected\n") && first.state() != QProcess::NotRunning
           && !connectCap.hasExpired()) {
        first.waitForReadyRead(100);
        output += first.readAllStandardOutput();
    }
    ASSERT_TRUE(output.contains("tovra-crash: connected\n")) << output.toStdString();
    const QMap<QString, qint64> before = enginesOn(folder);
    ASSERT_EQ(before.size(), 1) << "the connected client runs one engine";
    const qint64 orphan = before.first();

    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_TRUE(SimulatedWindows::realProcessAlive(orphan)) << "the engine outlives its killed client";

    QProcess second;
    ASSERT_NO_FATAL_FAILURE(startClient(second, "DISABLED_StartsAgainConnectsAndExits"));
    qsizetype most = 0;
    QMap<QString, qint64> seenTogether;
    QDeadlineTimer exitCap(180000);
    while (second.state() != QProcess::NotRunning && !exitCap.hasExpired()) {
        second.waitForFinished(10);
        const QMap<QString, qint64> running = enginesOn(folder);
        if (running.size() > most) {
            most = running.size();
            seenTogether = running;
        }
    }
    const QByteArray secondOutput = second.readAllStandardOutput();
    ASSERT_EQ(second.state(), QProcess::NotRunning) << secondOutput.toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << secondOutput.toStdString();
    QStringList together;
    for (auto it = seenTogether.cbegin(); it != seenTogether.cend(); ++it) {
        together << QStringLiteral("%1 on %2").arg(it.value()).arg(it.key());
    }
    EXPECT_EQ(most, 1) << "engines at once: " << together.join(QStringLiteral(", ")).toStdString();

    // The engine the second run stopped is its own child, reaped on its way out.
    EXPECT_FALSE(SimulatedWindows::realProcessAlive(orphan)) << "the killed client's engine is ended";
    QByteArray diagnostics;
    for (QDirIterator it(folder, {QStringLiteral("client-state.log")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        QFile log(it.next());
        if (log.open(QIODevice::ReadOnly)) {
            diagnostics += log.readAll();
        }
    }
    EXPECT_TRUE(diagnostics.contains("leftover_engine_ended pid=" + QByteArray::number(orphan) + " ok=true"))
        << "the second run's runtime ended it:\n" << diagnostics.toStdString();
    EXPECT_EQ(enginesOn(folder).size(), 0) << "no engine is left after the exit";
    QStringList configurations;
    for (QDirIterator it(folder, {QStringLiteral("config-*.json")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();) {
        configurations << it.next();
    }
    EXPECT_EQ(configurations, QStringList{}) << "no configuration with the tunnel's credentials is left";
}

} // namespace
} // namespace tovra
