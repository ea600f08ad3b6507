// The settings file under faults: the real client started on a corrupt file, and
// the client's settings killed at random points while they are being written.

#include "core/storage/preferences_recovery.h"
#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "features/settings/data/windows_startup_service.h"
#include "platform/json_file_settings_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_child.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace tovra {
namespace {

QString buildDir()
{
    return qEnvironmentVariable("TOVRA_TEST_BINARY_DIR", QCoreApplication::applicationDirPath());
}

// A throwaway HOME with its XDG folders, for a child process.
QProcessEnvironment throwawayHome(const TempDir &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString folder = home.filePath(QString::fromLatin1(name).toLower());
        QDir().mkpath(folder);
        env.insert(QString::fromLatin1(name), folder);
    }
    return env;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(CorruptSettingsFile, TheClientStartsAndKeepsTheOriginalBesideARepairedFile)
{
    const QString program = buildDir() + QStringLiteral("/Tovra");
    if (!QFile::exists(program) || !QFile::exists(buildDir() + QStringLiteral("/data/app.so"))) {
        GTEST_SKIP() << "Tovra or data/app.so not built";
    }
    struct Case {
        const char *name;
        QByteArray bytes;
        bool repaired; // else the file is an object and stays as it was
    };
    const Case cases[] = {
        {"torn in the middle", R"({"settings_language":"en","selected_server":"nl-1","settings_the)", true},
        {"empty", "", true},
        {"an array", R"(["settings_language","en"])", true},
        {"not UTF-8", "{\"display_name\":\"\xff\xfe\"}", true},
        {"an object with odd values", R"({"settings_language":42,"selected_server":"nl-1","x":[1,{"y":null}]})", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        QProcessEnvironment env = throwawayHome(home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TOVRA_REPORT_FIRST_FRAME"), QStringLiteral("1"));
        const QString folder = home.filePath(QStringLiteral("xdg_data_home/Tovra/Tovra"));
        const QString file = home.writeFile(QStringLiteral("xdg_data_home/Tovra/Tovra/preferences.json"), c.bytes);

        QProcess client;
        client.setProcessEnvironment(env);
        client.start(program, {});
        ASSERT_TRUE(client.waitForStarted(10000));
        QByteArray out;
        while (!out.contains("tovra: first frame") && client.state() == QProcess::Running && client.waitForReadyRead(30000)) {
            out += client.readAllStandardOutput();
        }
        EXPECT_TRUE(out.contains("tovra: first frame")) << "the client starts: " << out.toStdString()
                                                        << client.readAllStandardError().toStdString();
        EXPECT_EQ(client.state(), QProcess::Running);
        client.kill();
        client.waitForFinished(10000);

        const QStringList copies = QDir(folder).entryList({QStringLiteral("preferences.json.corrupt.*.bak")}, QDir::Files);
        JsonFileSettingsStore store(file);
        if (c.repaired) {
            ASSERT_EQ(copies.size(), 1) << QDir(folder).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
            EXPECT_EQ(readAll(QDir(folder).filePath(copies.first())), c.bytes) << "the original bytes are kept";
            EXPECT_NO_THROW(store.keys()) << "the file is usable again";
        } else {
            EXPECT_TRUE(copies.isEmpty());
            EXPECT_EQ(store.getString(QStringLiteral("selected_server")), QStringLiteral("nl-1"))
                << "what could be read is kept";
            EXPECT_TRUE(readAll(file).contains(R"("x":[1,{"y":null}])") || readAll(file).contains("\"y\": null"))
                << "values the client does not know stay";
        }
    }
}

// Launch at sign-in stays off and out of the way of the writes.
class LaunchAtSignInOff final : public LaunchAtSignIn {
public:
    QCoro::Task<bool> isEnabled() override { co_return false; }
    QCoro::Task<void> setEnabled(bool) override { co_return; }
};

// The child of the kill test: the client's own settings object changing the
// settings in a loop, each change one user action, reporting every round.
TEST(SettingsWriterChild, DISABLED_ChangesTheSettingsUntilKilled)
{
    const QString path = qEnvironmentVariable("TOVRA_FAULTS_SETTINGS_FILE");
    if (path.isEmpty()) {
        GTEST_SKIP() << "runs only as the child of the settings kill test";
    }
    JsonFileSettingsStore store(path);
    LocalSettingsState settings(store, std::make_unique<LaunchAtSignInOff>());
    runSync(settings.ensureLoaded());
    for (qint64 round = 1;; ++round) {
        (void)runSync(settings.setDefaultServer(LocalDefaultServer::germany));
        (void)runSync(settings.setAutoConnect(true));
        (void)runSync(settings.setDnsMode(LocalDnsMode::cloudflare));
        (void)runSync(settings.resetVpnSettings());
        (void)runSync(settings.setDefaultServer(LocalDefaultServer::netherlands));
        std::printf("round %lld\n", static_cast<long long>(round));
        std::fflush(stdout);
    }
}

// Killed at random points of its writes (fixed seeds), the client leaves a
// settings file that the next start takes as it is, holding each user action
// whole: the server the settings show is the one the connection uses, and a
// reset is all done or not begun.
TEST(SettingsKilledMidWrite, EveryChangeIsWholeOrNotThereAndTheNextStartReadsTheFile)
{
    TempDir dir;
    const QString file = dir.filePath(QStringLiteral("Tovra/preferences.json"));
    const QString cloudflare = storageText(LocalDnsMode::cloudflare);
    for (unsigned seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const int rounds = std::uniform_int_distribution<int>(1, 4)(random);
        const int pauseMicroseconds = std::uniform_int_distribution<int>(0, 6000)(random);

        QProcess writer;
        testing::startTestChild(writer, QStringLiteral("SettingsWriterChild.DISABLED_ChangesTheSettingsUntilKilled"),
                                QStringLiteral("TOVRA_FAULTS_SETTINGS_FILE"), file);
        ASSERT_TRUE(writer.waitForStarted(10000));
        QByteArray output;
        while (output.count("round ") < rounds && writer.waitForReadyRead(30000)) {
            output += writer.readAllStandardOutput();
        }
        ASSERT_GE(output.count("round "), rounds) << "the writer stopped";
        QThread::usleep(static_cast<unsigned long>(pauseMicroseconds));
        writer.kill(); // SIGKILL: nothing of the writer's runs after this
        ASSERT_TRUE(writer.waitForFinished(10000));

        EXPECT_FALSE(recoverPreferencesFile(file)) << "nothing to repair: " << readAll(file).left(300).toStdString();
        JsonFileSettingsStore raw(file);
        const QString server = raw.getString(QString::fromLatin1(LocalSettingsState::kDefaultServerKey)).value_or(QString());
        LocalSettingsState settings(raw, std::make_unique<LaunchAtSignInOff>());
        ASSERT_NO_THROW(runSync(settings.ensureLoaded()));
        EXPECT_EQ(raw.getString(QString::fromLatin1(LocalSettingsState::kSelectedServerKey)),
                  vpnControllerValue(settings.defaultServer()))
            << "the connection goes to the server the settings show (" << server.toStdString() << ")";
        EXPECT_FALSE(!settings.autoConnect() && settings.dnsMode() == LocalDnsMode::cloudflare)
            << "a reset is all done or not begun";
    }
}

} // namespace
} // namespace tovra
