// The settings file under faults: the real client started on a corrupt file, and
// a process killed at random points while it rewrites the file.

#include "platform/json_file_settings_store.h"
#include "tests/support/temp_dir.h"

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

// The child of the kill test: rewrites the settings file in a loop, one
// generation per write, reporting each write once it is complete.
TEST(SettingsWriterChild, RewritesTheFileUntilKilled)
{
    const QString path = qEnvironmentVariable("TOVRA_FAULTS_SETTINGS_WRITER");
    if (path.isEmpty()) {
        GTEST_SKIP() << "runs only as the child of the settings kill test";
    }
    JsonFileSettingsStore store(path);
    qint64 generation = store.getInt(QStringLiteral("generation")).value_or(0);
    for (;;) {
        ++generation;
        QStringList list;
        for (int i = 0; i < 400; ++i) {
            list.append(QStringLiteral("%1-%2").arg(generation).arg(i));
        }
        store.applyChanges({{QStringLiteral("generation"), generation},
                            {QStringLiteral("mirror"), QString::number(generation)},
                            {QStringLiteral("list"), list}});
        std::printf("wrote %lld\n", static_cast<long long>(generation));
        std::fflush(stdout);
    }
}

// Killed at random points of its writes (fixed seeds), the writer leaves the file
// it had or the one it was writing, whole: never torn, never older than the last
// write it reported, and the next start reads it and goes on.
TEST(SettingsKilledMidWrite, TheFileIsTheOldOrTheNewOneNeverTorn)
{
    TempDir dir;
    const QString file = dir.filePath(QStringLiteral("Tovra/preferences.json"));
    qint64 stored = 0;
    for (unsigned seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const int writes = std::uniform_int_distribution<int>(1, 30)(random);
        const int pauseMicroseconds = std::uniform_int_distribution<int>(0, 4000)(random);

        QProcess writer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TOVRA_FAULTS_SETTINGS_WRITER"), file);
        writer.setProcessEnvironment(env);
        writer.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=SettingsWriterChild.RewritesTheFileUntilKilled")});
        ASSERT_TRUE(writer.waitForStarted(10000));
        qint64 reported = 0;
        QByteArray pending;
        while (reported < stored + writes && writer.state() == QProcess::Running) {
            if (!writer.canReadLine()) {
                writer.waitForReadyRead(10000);
                continue;
            }
            const QByteArray line = writer.readLine().trimmed();
            if (line.startsWith("wrote ")) {
                reported = line.mid(6).toLongLong();
            }
        }
        ASSERT_EQ(writer.state(), QProcess::Running) << writer.readAllStandardError().toStdString();
        QThread::usleep(static_cast<unsigned long>(pauseMicroseconds));
        writer.kill(); // SIGKILL: no clean-up runs
        writer.waitForFinished(10000);
        while (writer.canReadLine()) {
            const QByteArray line = writer.readLine().trimmed();
            if (line.startsWith("wrote ")) {
                reported = line.mid(6).toLongLong();
            }
        }

        JsonFileSettingsStore store(file);
        const std::optional<qint64> generation = store.getInt(QStringLiteral("generation"));
        ASSERT_TRUE(generation.has_value()) << readAll(file).left(200).toStdString();
        EXPECT_GE(*generation, reported) << "a reported write is never lost";
        EXPECT_LE(*generation, reported + 1) << "at most the write under way";
        EXPECT_EQ(store.getString(QStringLiteral("mirror")), QString::number(*generation)) << "one write, whole";
        const QStringList list = store.getStringList(QStringLiteral("list")).value_or(QStringList());
        ASSERT_EQ(list.size(), 400);
        EXPECT_EQ(list.last(), QStringLiteral("%1-399").arg(*generation));
        stored = *generation;
    }
}

} // namespace
} // namespace tovra
