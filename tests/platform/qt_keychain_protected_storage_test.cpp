/*
 * Checks the keychain storage in a session with no secret service and in one with a real keyring.
 * The storage calls sit in two disabled tests that do their work in a child process only. The two
 * fixture tests build the request for such a child with its own home folder, choose the bus it
 * sees, run it and judge it by its exit code and its gtest output. The case without a service then
 * also searches the child's files for the secret.
 */
#include "platform/qt_keychain_protected_storage.h"

#include "engine/async/run_sync.h"
#include "platform/qt_process_runner.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// The secret service is reached over the session bus, which a process connects
// to once; so each case runs as a child of this test binary with its own bus
// (or none), HOME and XDG folders.

const char kSecret[] = "tovra-secret-9c1f07d2";

// Only childRequest sets this variable. Without the check, a plain run with disabled tests
// switched on would send these calls to the keyring of whoever runs it.
bool runningAsChild() { return qEnvironmentVariableIsSet("TOVRA_KEYCHAIN_CHILD"); }

TEST(QtKeychainChild, DISABLED_NoSecretService)
{
    if (!runningAsChild()) {
        GTEST_SKIP();
    }
    QtKeychainProtectedStorage storage;
    const QString key = QStringLiteral("tovra.backend.access_token.v1");
    // All three calls must throw. A read that gave nullopt here would look the same as an entry
    // that was never written, which is what nullopt means in the test below.
    EXPECT_THROW(runSync(storage.write(key, QString::fromLatin1(kSecret))), ProtectedStorageError);
    EXPECT_THROW(runSync(storage.read(key)), ProtectedStorageError);
    EXPECT_THROW(runSync(storage.remove(key)), ProtectedStorageError);
}

TEST(QtKeychainChild, DISABLED_RealSecretService)
{
    if (!runningAsChild()) {
        GTEST_SKIP();
    }
    QtKeychainProtectedStorage storage;
    const QString key = QStringLiteral("tovra.backend.refresh_token.v1");
    // Holds only because the child starts with an empty data folder and so with a keyring that has
    // no entries.
    EXPECT_EQ(runSync(storage.read(key)), std::nullopt);
    runSync(storage.write(key, QString::fromLatin1(kSecret)));
    EXPECT_EQ(runSync(storage.read(key)), QString::fromLatin1(kSecret));
    // Writing to a key that exists replaces its value. The Cyrillic text also shows that
    // characters outside Latin-1 survive the round trip.
    runSync(storage.write(key, QStringLiteral("второй")));
    EXPECT_EQ(runSync(storage.read(key)), QStringLiteral("второй"));
    // The temporary storage lives until the end of the full expression, so runSync has finished
    // with it before it goes.
    EXPECT_EQ(runSync(QtKeychainProtectedStorage(QStringLiteral("Other")).read(key)), std::nullopt)
        << "entries belong to their service";
    runSync(storage.remove(key));
    EXPECT_EQ(runSync(storage.read(key)), std::nullopt);
    EXPECT_NO_THROW(runSync(storage.remove(key))) << "removing what is not there";
}

class QtKeychainProtectedStorageTest : public ::testing::Test {
protected:
    TempDir home;
    QtProcessRunner runner;

    ProcessRequest childRequest(const QString &test) const
    {
        ProcessRequest request;
        request.program = QCoreApplication::applicationFilePath();
        request.arguments = {QStringLiteral("--gtest_filter=QtKeychainChild.DISABLED_") + test,
                             QStringLiteral("--gtest_also_run_disabled_tests")};
        request.environment = {
            {QStringLiteral("TOVRA_KEYCHAIN_CHILD"), QStringLiteral("1")},
            {QStringLiteral("HOME"), home.path()},
            {QStringLiteral("XDG_CONFIG_HOME"), home.mkpath(QStringLiteral("config"))},
            {QStringLiteral("XDG_DATA_HOME"), home.mkpath(QStringLiteral("data"))},
            {QStringLiteral("XDG_CACHE_HOME"), home.mkpath(QStringLiteral("cache"))},
        };
        // A child that hangs is ended after two minutes and shows up as timedOut in expectPassed.
        request.timeout = Milliseconds(120000);
        return request;
    }

    // No file below the child's HOME holds the secret.
    void expectNoPlainTextCopy() const
    {
        // Without Hidden the walk would pass over dot files, a usual place for settings in a home
        // folder.
        QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            // A file that cannot be read fails the test, since it could hold the secret unseen.
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            EXPECT_FALSE(file.readAll().contains(kSecret)) << "secret in the clear in " << path.toStdString();
        }
    }

    // Exit code 0 is not enough, because gtest also returns it when the filter matches no test or
    // when the test skips itself. The OK line proves that a test ran, and the missing SKIPPED that
    // the child saw its variable.
    static void expectPassed(const ProcessResult &result)
    {
        const std::string output = result.standardOutput.toStdString();
        EXPECT_FALSE(result.timedOut) << output;
        EXPECT_EQ(result.exitCode, 0) << output << result.standardError.toStdString();
        EXPECT_NE(output.find("[       OK ]"), std::string::npos) << output;
        EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
    }
};

TEST_F(QtKeychainProtectedStorageTest, WithoutASecretServiceEveryCallFailsAndNothingIsStoredInTheClear)
{
    ProcessRequest request = childRequest(QStringLiteral("NoSecretService"));
    // Nothing creates this socket, so connecting fails. Leaving the variable out would let the
    // child inherit the bus of the real session.
    request.environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                               QStringLiteral("unix:path=") + home.filePath(QStringLiteral("no-bus")));
    expectPassed(runSync(runner.run(request)));
    expectNoPlainTextCopy();
}

TEST_F(QtKeychainProtectedStorageTest, ARealSecretServiceKeepsReplacesAndDeletesEntries)
{
    const QString busRunner = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (busRunner.isEmpty() || keyring.isEmpty()) {
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    }
    ProcessRequest child = childRequest(QStringLiteral("RealSecretService"));
    // A private bus with a throwaway unlocked keyring; the daemon is stopped afterwards.
    const QString script = QStringLiteral(
        "printf 'tovra-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
        "\"$0\" \"$1\" \"$2\"\n"
        "status=$?\n"
        "pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null "
        "| awk '{print $2}')\n"
        "[ -n \"$pid\" ] && kill \"$pid\"\n"
        "exit $status\n");
    // Starts as a copy to keep the child's environment and timeout. The script saves the child's
    // status at once, as each later command overwrites $?, and exits with it after stopping the
    // daemon, so expectPassed still judges the child.
    ProcessRequest request = child;
    request.program = busRunner;
    // After sh -c the first argument behind the script becomes $0, so the test binary is $0 and
    // its two gtest flags are $1 and $2. A further argument in childRequest would be lost unless
    // the script names it too.
    request.arguments = QStringList{QStringLiteral("--"), QStringLiteral("/bin/sh"), QStringLiteral("-c"), script,
                                    child.program}
                        + child.arguments;
    const QString runtime = home.mkpath(QStringLiteral("run"));
    // The XDG rules want the runtime folder open to its owner alone.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    request.environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    expectPassed(runSync(runner.run(request)));
}

} // namespace
} // namespace tovra
