/*
 * Checks a settings store that keeps typed values in one JSON file. The store loads the file
 * lazily, answers from a cache until reload(), and rewrites the whole file from that cache on a
 * change. Many tests therefore put other bytes on disk behind the store's back and look at whether
 * they survive, which shows if a write took place. Broken files must raise an error and stay
 * untouched. The last tests run the two disabled tests as child processes, to kill a writer midway
 * and to make its writes fail.
 */
#include "platform/json_file_settings_store.h"

#include "platform/durable_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_child.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <functional>
#include <random>

#include <sys/resource.h>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// Throws on malformed text, which the kill test relies on. Objects of this type compare in member
// order, so an EXPECT_EQ against a parsed literal checks the order as well.
Json parseFile(const QByteArray &bytes) { return Json::parse(bytes.constBegin(), bytes.constEnd()); }

class JsonFileSettingsStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    // `dir` must stay declared before `path`, whose initialiser calls it.
    QString path = dir.filePath(QStringLiteral("appdata/Tovra/preferences.json"));

    QByteArray fileBytes() const { return dir.readFile(QStringLiteral("appdata/Tovra/preferences.json")); }
    void writeFileBytes(const QByteArray &bytes) const
    {
        dir.writeFile(QStringLiteral("appdata/Tovra/preferences.json"), bytes);
    }
};

TEST_F(JsonFileSettingsStoreTest, ValuesSurviveIntoAFreshStoreWithTheirTypesAndKeyOrder)
{
    {
        JsonFileSettingsStore store(path);
        store.setString(QStringLiteral("settings_language"), QStringLiteral("en"));
        store.setBool(QStringLiteral("settings_auto_connect"), true);
        // The magnitude is 2^53 + 1. Passed through a double it would come back as
        // 9007199254740992.
        store.setInt(QStringLiteral("count"), -9007199254740993LL); // beyond a double's exact range
        store.setStringList(QStringLiteral("apps"), {QStringLiteral("C:\\Games\\a.exe"), QString()});
        store.setString(QStringLiteral("selected_server"), QStringLiteral("Автовыбор \"q\"\n"));
        // Rewriting a key keeps its place.
        store.setString(QStringLiteral("settings_language"), QStringLiteral("pt"));
    }

    // The file is read once the block has ended and the store is gone, so whatever is checked here
    // had reached the disk by then.
    const Json file = parseFile(fileBytes());
    std::vector<std::string> order;
    for (auto it = file.begin(); it != file.end(); ++it) {
        order.push_back(it.key());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"settings_language", "settings_auto_connect", "count", "apps",
                                               "selected_server"}));
    EXPECT_TRUE(file["settings_auto_connect"].is_boolean());
    EXPECT_TRUE(file["count"].is_number_integer());

    // A new store has an empty cache, so these values come from the file.
    JsonFileSettingsStore fresh(path);
    EXPECT_EQ(fresh.getString(QStringLiteral("settings_language")), QStringLiteral("pt"));
    EXPECT_EQ(fresh.getBool(QStringLiteral("settings_auto_connect")), true);
    EXPECT_EQ(fresh.getInt(QStringLiteral("count")), -9007199254740993LL);
    EXPECT_EQ(fresh.getStringList(QStringLiteral("apps")), (QStringList{QStringLiteral("C:\\Games\\a.exe"), QString()}));
    EXPECT_EQ(fresh.getString(QStringLiteral("selected_server")), QStringLiteral("Автовыбор \"q\"\n"));
    EXPECT_EQ(fresh.keys(), (QStringList{QStringLiteral("settings_language"), QStringLiteral("settings_auto_connect"),
                                         QStringLiteral("count"), QStringLiteral("apps"), QStringLiteral("selected_server")}));
}

TEST_F(JsonFileSettingsStoreTest, AValueOfAnotherTypeAnswersAsMissing)
{
    // `huge` is 2^64 - 1, which no qint64 can hold, so it must answer as missing instead of
    // wrapping. 5.0 is not taken for an integer, and one number among the strings voids the whole
    // list.
    writeFileBytes(R"({"text":"5","flag":true,"whole":5,"fraction":5.0,"huge":18446744073709551615,
                       "mixed":["a",1],"list":["a"],"nothing":null,"object":{"a":"b"}})");
    JsonFileSettingsStore store(path);

    enum Kind { String, Bool, Int, List };
    struct Case {
        const char *key;
        Kind kind;
        bool present;
    };
    const Case cases[] = {
        {"text", String, true},     {"text", Int, false},        {"text", Bool, false},
        {"flag", Bool, true},       {"flag", String, false},     {"flag", Int, false},
        {"whole", Int, true},       {"whole", Bool, false},      {"whole", String, false},
        {"fraction", Int, false},   {"huge", Int, false},        {"mixed", List, false},
        {"list", List, true},       {"list", String, false},     {"nothing", String, false},
        {"nothing", List, false},   {"object", String, false},   {"object", List, false},
        {"absent", String, false},
    };
    for (const Case &c : cases) {
        const QString key = QString::fromLatin1(c.key);
        bool present = false;
        switch (c.kind) {
        case String: present = store.getString(key).has_value(); break;
        case Bool: present = store.getBool(key).has_value(); break;
        case Int: present = store.getInt(key).has_value(); break;
        case List: present = store.getStringList(key).has_value(); break;
        }
        EXPECT_EQ(present, c.present) << c.key << " as kind " << c.kind;
    }
    // A null has no value for a typed getter, yet its key still counts as present.
    EXPECT_TRUE(store.contains(QStringLiteral("nothing")));
}

TEST_F(JsonFileSettingsStoreTest, AFileThatIsNotAJsonObjectIsReportedAndLeftByteForByte)
{
    struct Case {
        const char *name;
        QByteArray bytes;
    };
    // Some of these begin well: the truncated object holds one complete pair, and still nothing of
    // the file may be used. In the last case the object is a level too, so the nesting reaches 66.
    const Case cases[] = {
        {"array", "[]"},
        {"null", "null"},
        {"number", "42"},
        {"text", "\"settings\""},
        {"empty file", ""},
        {"truncated object", R"({"settings_language":"en","settings_auto)"},
        {"trailing garbage", R"({"a":1} x)"},
        {"invalid UTF-8 in a string", QByteArray("{\"a\":\"\xff\xfe\"}", 11)},
        {"byte-order mark only", "\xef\xbb\xbf"},
        {"number out of range", R"({"a":1e999})"},
        {"number out of range before a literal", R"({"is_authorized":6148E3444444true})"},
        {"nested deeper than the bound", QByteArray("{\"a\":") + QByteArray(65, '[') + QByteArray(65, ']') + "}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(c.bytes);
        JsonFileSettingsStore store(path);

        // Changes are tried as well as reads. A setter that took the broken file for an empty one
        // would overwrite settings that might still be repaired.
        const std::vector<std::function<void()>> calls = {
            [&] { store.getString(QStringLiteral("a")); },
            [&] { store.keys(); },
            [&] { store.setString(QStringLiteral("a"), QStringLiteral("b")); },
            [&] { store.setBool(QStringLiteral("a"), false); },
            [&] { store.remove(QStringLiteral("a")); },
            [&] { store.reload(); },
        };
        // All calls go to one store, so the first failure must not leave behind an empty cache
        // from which the later calls would succeed.
        for (const auto &call : calls) {
            try {
                call();
                ADD_FAILURE() << "no error for a broken file";
            } catch (const SettingsStoreError &error) {
                EXPECT_NE(std::string(error.what()).find("preferences.json"), std::string::npos) << error.what();
            }
        }
        EXPECT_EQ(fileBytes(), c.bytes);
    }
}

TEST_F(JsonFileSettingsStoreTest, ErrorsNameTheFileAndTheFaultButNeverItsBytes)
{
    // An old file with a token in plain text, broken at different places.
    const QByteArray cases[] = {
        R"({"access_token": tok3n-s3cr3t-value, "a": 1})",
        R"({"access_token":"tok3n-s3cr3t-value" "a": 1})",
        R"({"access_token":"tok3n-s3cr3t-value", "a": 1e999})",
        R"({"access_token":"tok3n-s3cr3t-value)",
    };
    for (const QByteArray &bytes : cases) {
        SCOPED_TRACE(bytes.toStdString());
        writeFileBytes(bytes);
        JsonFileSettingsStore store(path);
        try {
            store.keys();
            ADD_FAILURE() << "no error for a broken file";
        } catch (const SettingsStoreError &error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("preferences.json"), std::string::npos) << text;
            EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
            // The short fragment also catches a message that quotes just the first characters of
            // the value, as a parser does when it shows the last text it read.
            EXPECT_EQ(text.find("tok"), std::string::npos) << text;
            EXPECT_EQ(text.find("access_token"), std::string::npos) << text;
        }
    }
    writeFileBytes(R"({"a": tok3n})");
    try {
        JsonFileSettingsStore(path).keys();
    } catch (const SettingsStoreError &error) {
        EXPECT_NE(std::string(error.what()).find("not valid JSON at byte "), std::string::npos) << error.what();
    }
}

TEST_F(JsonFileSettingsStoreTest, ARepairedFileIsPickedUpWithoutANewStore)
{
    writeFileBytes("[]");
    JsonFileSettingsStore store(path);
    EXPECT_THROW(store.getBool(QStringLiteral("a")), SettingsStoreError);
    writeFileBytes(R"({"a":true})");
    // The failed load left nothing cached, so this read goes to the file again.
    EXPECT_EQ(store.getBool(QStringLiteral("a")), true);
}

TEST_F(JsonFileSettingsStoreTest, AMissingFileIsAnEmptyStoreCreatedWithItsFoldersOnTheFirstChange)
{
    JsonFileSettingsStore store(path);
    EXPECT_TRUE(store.keys().isEmpty());
    EXPECT_EQ(store.getString(QStringLiteral("a")), std::nullopt);
    // There is nothing to remove, so there is nothing to write either.
    store.remove(QStringLiteral("a"));
    EXPECT_FALSE(QFileInfo::exists(path)) << "reads and no-op removals must not create the file";

    store.setBool(QStringLiteral("a"), false);
    // A false is stored as a value of its own and not left out.
    EXPECT_EQ(parseFile(fileBytes()), Json::parse(R"({"a":false})"));
}

TEST_F(JsonFileSettingsStoreTest, RemovingAKeyRewritesTheFile)
{
    writeFileBytes(R"({"a":"1","b":"2","c":"3"})");
    JsonFileSettingsStore store(path);
    store.remove(QStringLiteral("b"));
    EXPECT_EQ(parseFile(fileBytes()), Json::parse(R"({"a":"1","c":"3"})"));
}

TEST_F(JsonFileSettingsStoreTest, ABatchOfChangesIsOneRewriteInItsOrder)
{
    writeFileBytes(R"({"a":"1","gone":true,"b":"2"})");
    JsonFileSettingsStore store(path);
    JsonFileSettingsStore watcher(path);
    // Makes the watcher load the old file, so that its later view of `flag` proves reload() and
    // not a first lazy load.
    ASSERT_EQ(watcher.getString(QStringLiteral("a")), QStringLiteral("1"));
    const QList<SettingsChange> changes{
        {QStringLiteral("a"), QStringLiteral("new")},
        SettingsChange::remove(QStringLiteral("gone")),
        {QStringLiteral("flag"), true},
        {QStringLiteral("count"), qint64(7)},
        {QStringLiteral("apps"), QStringList{QStringLiteral("x.exe")}},
        SettingsChange::remove(QStringLiteral("never")),
    };
    store.applyChanges(changes);
    // Key `a` keeps its place with the new value, `gone` disappears, new keys follow in the order
    // of the batch, and removing the absent `never` changes nothing.
    EXPECT_EQ(parseFile(fileBytes()),
              Json::parse(R"({"a":"new","b":"2","flag":true,"count":7,"apps":["x.exe"]})"));
    watcher.reload();
    EXPECT_EQ(watcher.getBool(QStringLiteral("flag")), true);

    // Removing only keys that are absent writes nothing.
    dir.writeFile(QStringLiteral("appdata/Tovra/preferences.json"), "{\"marker\": 1}");
    // The store's cache knows nothing of the marker, so a rewrite would have dropped it.
    store.applyChanges({SettingsChange::remove(QStringLiteral("never"))});
    EXPECT_EQ(fileBytes(), QByteArray("{\"marker\": 1}"));
}

TEST_F(JsonFileSettingsStoreTest, AFailedWriteThrowsAndThisProcessKeepsTheNewValue)
{
    // A plain file where the settings folder should be: no folder, no write.
    dir.writeFile(QStringLiteral("blocked"), "not a folder");
    JsonFileSettingsStore store(dir.filePath(QStringLiteral("blocked/preferences.json")));
    // The error tells the caller that the value was not saved, but the cache already holds it for
    // this process.
    EXPECT_THROW(store.setString(QStringLiteral("a"), QStringLiteral("new")), SettingsStoreError);
    EXPECT_EQ(store.getString(QStringLiteral("a")), QStringLiteral("new"));
    // A reader that reloads (the alerts do, for another client's marks) keeps it too.
    store.reload();
    EXPECT_EQ(store.getString(QStringLiteral("a")), QStringLiteral("new"));
    EXPECT_EQ(dir.readFile(QStringLiteral("blocked")), QByteArray("not a folder"));
}

TEST_F(JsonFileSettingsStoreTest, AChangeToTheValueAKeyHoldsWritesNothingUnlessAWriteFailedBefore)
{
    writeFileBytes(R"({"a":"1","on":true,"n":3,"apps":["x.exe"]})");
    JsonFileSettingsStore store(path);
    // Fills the cache before the file is replaced below. Loaded later, the store would see the
    // marker and the setters would be real changes.
    ASSERT_EQ(store.getString(QStringLiteral("a")), QStringLiteral("1"));
    // Any write from here on would replace the marker.
    writeFileBytes("{\"marker\": 1}");
    const std::pair<const char *, std::function<void()>> unchanged[] = {
        {"string", [&] { store.setString(QStringLiteral("a"), QStringLiteral("1")); }},
        {"bool", [&] { store.setBool(QStringLiteral("on"), true); }},
        {"int", [&] { store.setInt(QStringLiteral("n"), 3); }},
        {"list", [&] { store.setStringList(QStringLiteral("apps"), {QStringLiteral("x.exe")}); }},
        {"batch", [&] { store.applyChanges({{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("n"), qint64(3)}}); }},
    };
    for (const auto &[name, change] : unchanged) {
        SCOPED_TRACE(name);
        change();
        EXPECT_EQ(fileBytes(), QByteArray("{\"marker\": 1}"));
    }
    // A real change writes the cache as a whole, so the other keys return and the marker is gone:
    // the file on disk is replaced, not merged.
    store.setInt(QStringLiteral("n"), 4);
    EXPECT_EQ(parseFile(fileBytes()), Json::parse(R"({"a":"1","on":true,"n":4,"apps":["x.exe"]})"));

    // After a failed write the file is behind the cache: the same value is written again.
    dir.writeFile(QStringLiteral("blocked"), "not a folder");
    JsonFileSettingsStore blocked(dir.filePath(QStringLiteral("blocked/preferences.json")));
    EXPECT_THROW(blocked.setString(QStringLiteral("a"), QStringLiteral("new")), SettingsStoreError);
    // With the plain file gone, the folder can be created. The store has to remember that its last
    // write failed, because by its cache the next call changes nothing.
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("blocked"))));
    blocked.setString(QStringLiteral("a"), QStringLiteral("new"));
    EXPECT_EQ(parseFile(dir.readFile(QStringLiteral("blocked/preferences.json"))), Json::parse(R"({"a":"new"})"));
}

TEST_F(JsonFileSettingsStoreTest, TwoStoresOnOneFileSeeEachOthersChangesAfterReload)
{
    JsonFileSettingsStore first(path);
    JsonFileSettingsStore second(path);
    first.setString(QStringLiteral("a"), QStringLiteral("1"));
    EXPECT_EQ(second.getString(QStringLiteral("a")), QStringLiteral("1")) << "second loads lazily, after the write";

    first.setString(QStringLiteral("b"), QStringLiteral("2"));
    EXPECT_EQ(second.getString(QStringLiteral("b")), std::nullopt) << "the cache is kept until reload";
    // This reload also protects `b`: the store writes its whole cache, so without it the write of
    // `c` below would drop the key from the file.
    second.reload();
    EXPECT_EQ(second.getString(QStringLiteral("b")), QStringLiteral("2"));

    second.setString(QStringLiteral("c"), QStringLiteral("3"));
    first.reload();
    EXPECT_EQ(first.keys(), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
}

// Run by the test below as a separate process: rewrites the store forever and
// reports each finished write on standard output.
TEST(JsonFileSettingsStoreChild, DISABLED_RewriteForever)
{
    // The parent passes the path in this variable. Without it the test skips, so running the
    // disabled tests by hand does not hang in the endless loop.
    const QString file = qEnvironmentVariable("TOVRA_STORE_CHILD_FILE");
    if (file.isEmpty()) {
        GTEST_SKIP() << "only run as the child of the atomic-write test";
    }
    JsonFileSettingsStore store(file);
    for (qint64 round = 0;; ++round) {
        store.setInt(QStringLiteral("round"), round);
        // The keys cycle through pad_0 to pad_199 and the value length varies from 200 to 499, so
        // the file keeps changing in size between writes.
        store.setString(QStringLiteral("pad_%1").arg(round % 200), QString(200 + round % 300, QLatin1Char('x')));
        std::printf("wrote %lld\n", static_cast<long long>(round));
        // Output to a pipe is buffered, so without the flush the parent would wait for lines
        // already printed.
        std::fflush(stdout);
    }
}

TEST_F(JsonFileSettingsStoreTest, AWriterKilledAtAnyPointLeavesAWholeFile)
{
    {
        // With all 200 keys present from the start, each later version of the file must hold them
        // too, whenever the child is killed.
        JsonFileSettingsStore seed(path);
        for (int i = 0; i < 200; ++i) {
            seed.setString(QStringLiteral("pad_%1").arg(i), QStringLiteral("seed"));
        }
    }
    // The fixed seed gives the same kill counts on each run. The exact moment within a write still
    // varies with timing.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> linesBeforeKill(1, 40);
    for (int attempt = 0; attempt < 8; ++attempt) {
        QProcess child;
        testing::startTestChild(child, QStringLiteral("JsonFileSettingsStoreChild.DISABLED_RewriteForever"),
                                QStringLiteral("TOVRA_STORE_CHILD_FILE"), path);
        ASSERT_TRUE(child.waitForStarted(30000));
        const int wanted = linesBeforeKill(random);
        int lines = 0;
        QByteArray output;
        while (lines < wanted && child.waitForReadyRead(30000)) {
            // Output is accumulated and counted afresh, because a chunk can end in the middle of a
            // line.
            output += child.readAllStandardOutput();
            lines = static_cast<int>(output.count("wrote "));
        }
        ASSERT_GE(lines, wanted) << "the child stopped writing";
        // On Unix this sends SIGKILL, so the child gets no chance to finish or clean up.
        child.kill();
        ASSERT_TRUE(child.waitForFinished(30000));

        Json file;
        ASSERT_NO_THROW(file = parseFile(fileBytes())) << "attempt " << attempt;
        ASSERT_TRUE(file.is_object());
        // At least one line was awaited before the kill, so `round` must have been written. Had it
        // been missing, operator[] would insert a null and this check would fail.
        EXPECT_TRUE(file["round"].is_number_integer());
        for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(file.contains("pad_" + std::to_string(i))) << "attempt " << attempt << " lost pad_" << i;
        }
        JsonFileSettingsStore after(path);
        EXPECT_GE(after.getInt(QStringLiteral("round")).value_or(-1), 0);
    }
}

// Run by the test below as a separate process: every write past a few hundred bytes
// fails (as on a full disk, where the first bytes of a small write only fill a
// buffer), and each way of replacing a file tells whether it noticed.
TEST(JsonFileSettingsStoreChild, DISABLED_ReplaceAFilePastTheSizeLimit)
{
    const QString folder = qEnvironmentVariable("TOVRA_STORE_LIMIT_FOLDER");
    if (folder.isEmpty()) {
        GTEST_SKIP() << "only run as the child of the size-limit test";
    }
    std::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead of ending the process
    // Both the soft and the hard limit are 512 bytes, so the 2000-byte content cannot fit. The
    // limit holds for this child process and covers files, not the pipe that carries the results.
    const rlimit limit{512, 512};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const QByteArray big(2000, 'x');
    const std::pair<const char *, std::function<void()>> writers[] = {
        {"store", [&] { JsonFileSettingsStore(folder + QStringLiteral("/store.json"))
                            .setString(QStringLiteral("pad"), QString::fromLatin1(big)); }},
        {"replace", [&] { replaceFileDurably(folder + QStringLiteral("/replace.json"), big); }},
        {"write", [&] { writeFileDurably(folder + QStringLiteral("/write.json"), big); }},
    };
    // Exceptions are caught and printed, so all three writers get their turn and the child still
    // exits with 0. The parent judges the printed text.
    for (const auto &[name, write] : writers) {
        try {
            write();
            std::printf("%s: reported success\n", name);
        } catch (const std::exception &error) {
            std::printf("%s: threw %s\n", name, error.what());
        }
    }
    std::fflush(stdout);
}

TEST_F(JsonFileSettingsStoreTest, AWriteThatCannotReachTheDiskThrowsAndKeepsTheOldFile)
{
    // Written by the parent, which has no size limit. There is no old write.json, so nothing is
    // compared for it below.
    const QByteArray old = R"({"settings_language": "en", "selected_server": "Germany"})" "\n";
    for (const char *name : {"store.json", "replace.json"}) {
        dir.writeFile(QString::fromLatin1(name), old);
    }
    QProcess child;
    testing::startTestChild(child, QStringLiteral("JsonFileSettingsStoreChild.DISABLED_ReplaceAFilePastTheSizeLimit"),
                            QStringLiteral("TOVRA_STORE_LIMIT_FOLDER"), dir.path());
    ASSERT_TRUE(child.waitForFinished(60000));
    // A limit that could not be set fails an assertion in the child and shows up here, before its
    // output is read.
    ASSERT_EQ(child.exitCode(), 0);
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    // The store puts its own words in front of the error from the file layer, so the cause stays
    // visible.
    EXPECT_TRUE(output.contains(QStringLiteral("store: threw the settings file was not saved: cannot write ")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("replace: threw cannot write "))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("write: threw cannot write "))) << output.toStdString();
    EXPECT_EQ(dir.readFile(QStringLiteral("store.json")), old);
    EXPECT_EQ(dir.readFile(QStringLiteral("replace.json")), old);
    // The three are store.json, replace.json and the write.json the child was writing. Hidden
    // files are listed too, so a leftover under a dotted name would raise the count.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3)
        << "no temporary file stays: " << QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).join(u' ').toStdString();
}

} // namespace
} // namespace tovra
