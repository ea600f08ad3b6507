/*
 * Checks that a preferences file whose content cannot be used is replaced by an empty object while
 * its old bytes stay in a backup, and that usable, missing or unreadable ones are not repaired.
 * The fixture gives a test its own folder and file operations with a fixed stamp, so the backup
 * and temporary names can be written out in advance. Parameterised suites run the same steps over
 * broken contents, intact contents and failing steps. The last tests use the real clock and the
 * startup path through the installed platform services.
 */
#include "core/storage/preferences_recovery.h"

#include "platform/platform_services.h"
#include "tests/support/temp_dir.h"

#include <QDir>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// The same digits stand in backup() and temporary() below, so the three must change together.
constexpr qint64 kStamp = 1765790000123456;

// Real file operations with a fixed stamp and, on request, one failing step.
class ScriptedFileOperations : public PreferencesFileOperations {
public:
    // Zero refuses none, because the count is already 1 when the first rename is compared.
    int failRenameNumber = 0;   // 1 = the first rename fails, 2 = the second
    bool failWrite = false;
    // Mutable because the overridden rename is const; refused renames are counted as well.
    mutable int renames = 0;

    void writeDurably(const QString &path, const QByteArray &bytes) const override
    {
        if (failWrite) {
            // Leaves a partial file behind, as a full disk would.
            PreferencesFileOperations::writeDurably(path, bytes.left(1));
            throw PreferencesRecoveryError("disk full");
        }
        PreferencesFileOperations::writeDurably(path, bytes);
    }
    void rename(const QString &from, const QString &to) const override
    {
        // Counted before the comparison, so with failRenameNumber 2 the first call passes, the
        // second throws, and a third, such as one that undoes the first, passes again.
        if (++renames == failRenameNumber) {
            throw PreferencesRecoveryError("rename refused");
        }
        PreferencesFileOperations::rename(from, to);
    }
    qint64 microsecondsSinceEpoch() const override { return kStamp; }
};

class PreferencesRecoveryTest : public ::testing::Test {
protected:
    TempDir dir;
    ScriptedFileOperations operations;

    QString file() const { return dir.filePath(QStringLiteral("preferences.json")); }
    QString backup() const { return file() + QStringLiteral(".corrupt.1765790000123456.bak"); }
    QString temporary() const { return file() + QStringLiteral(".recovery.1765790000123456.tmp"); }
    // Hidden files are listed so that a leftover cannot go unnoticed; folders are not. Sorting by
    // name puts preferences.json before its backup, whose name only adds to it.
    QStringList entries() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
};

struct BrokenCase {
    const char *name;
    QByteArray bytes;
};

class BrokenPreferencesTest : public PreferencesRecoveryTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenPreferencesTest, IsReplacedByAnEmptyObjectAndKeptAside)
{
    const QByteArray original = GetParam().bytes;
    dir.writeFile(QStringLiteral("preferences.json"), original);

    EXPECT_TRUE(recoverPreferencesFile(file(), operations));

    EXPECT_EQ(dir.readFile(QStringLiteral("preferences.json")), QByteArray("{}"));
    // readFile takes a name inside the folder, so the path is cut down to its last part.
    EXPECT_EQ(dir.readFile(QFileInfo(backup()).fileName()), original);
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("preferences.json"),
                                      QFileInfo(backup()).fileName()}));
}

// Valid JSON other than an object is as broken as malformed text, and so is a file of no bytes.
// The deepest case has one object around 65 arrays, 66 levels in all. The names become part of the
// test names, where GoogleTest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Contents, BrokenPreferencesTest,
    ::testing::Values(BrokenCase{"array", "[]"}, BrokenCase{"null", "null"}, BrokenCase{"number", "42"},
                      BrokenCase{"text", "\"ru\""}, BrokenCase{"boolean", "true"}, BrokenCase{"empty", ""},
                      BrokenCase{"truncated", "{\"settings_language\": \"en\", \"settings_auto"},
                      BrokenCase{"two_values", "{} {}"},
                      BrokenCase{"invalid_utf8_in_text", "{\"settings_language\": \"\xff\xfe\"}"},
                      BrokenCase{"invalid_utf8_bytes", "\xc3\x28\x00\x01"},
                      BrokenCase{"number_out_of_range", "{\"a\":1e999}"},
                      BrokenCase{"number_out_of_range_before_a_literal", "{\"is_authorized\":6148E3444444true}"},
                      BrokenCase{"nested_deeper_than_the_store_reads",
                                 "{\"a\":" + QByteArray(65, '[') + QByteArray(65, ']') + "}"}),
    [](const auto &info) { return std::string(info.param.name); });

struct IntactCase {
    const char *name;
    QByteArray bytes;
};

class IntactPreferencesTest : public PreferencesRecoveryTest, public ::testing::WithParamInterface<IntactCase> {};

// A false result means no repair was made; even a byte order mark and blanks around the object
// must survive byte for byte.
TEST_P(IntactPreferencesTest, IsLeftUntouched)
{
    const QByteArray original = GetParam().bytes;
    dir.writeFile(QStringLiteral("preferences.json"), original);

    EXPECT_FALSE(recoverPreferencesFile(file(), operations));

    EXPECT_EQ(dir.readFile(QStringLiteral("preferences.json")), original);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("preferences.json")});
}

// The deepest intact case is one object around 63 arrays, 64 levels, against 66 in the broken
// list.
INSTANTIATE_TEST_SUITE_P(
    Contents, IntactPreferencesTest,
    ::testing::Values(IntactCase{"empty_object", "{}"},
                      IntactCase{"settings", "{\"settings_language\":\"en\",\"selected_server\":\"\xd0\x90\"}"},
                      IntactCase{"with_bom_and_blanks", "\xef\xbb\xbf \n{ }\n"},
                      IntactCase{"nested_as_deep_as_the_store_reads",
                                 "{\"a\":" + QByteArray(63, '[') + QByteArray(63, ']') + "}"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PreferencesRecoveryTest, MissingFileStaysMissing)
{
    EXPECT_FALSE(recoverPreferencesFile(file(), operations));
    EXPECT_TRUE(entries().isEmpty());
}

TEST_F(PreferencesRecoveryTest, UnreadableFileFailsWithoutRepair)
{
    // A folder under the file's name exists but cannot be read as a file, which forces a read
    // failure without changing permissions.
    dir.mkpath(QStringLiteral("preferences.json"));
    EXPECT_THROW(recoverPreferencesFile(file(), operations), PreferencesRecoveryError);
    EXPECT_TRUE(QFileInfo(file()).isDir());
    EXPECT_TRUE(entries().isEmpty());
}

struct FailureCase {
    const char *name;
    int failRenameNumber;
    bool failWrite;
};

class FailedRepairTest : public PreferencesRecoveryTest, public ::testing::WithParamInterface<FailureCase> {};

// When the second rename fails, the broken file has already left its place, so passing needs it to
// be moved back before the exception reaches the caller.
TEST_P(FailedRepairTest, LeavesTheBrokenFileInPlaceAndNoTemporaryFile)
{
    const QByteArray original = "[1, 2";
    dir.writeFile(QStringLiteral("preferences.json"), original);
    operations.failRenameNumber = GetParam().failRenameNumber;
    operations.failWrite = GetParam().failWrite;

    EXPECT_THROW(recoverPreferencesFile(file(), operations), PreferencesRecoveryError);

    EXPECT_EQ(dir.readFile(QStringLiteral("preferences.json")), original);
    EXPECT_FALSE(QFileInfo::exists(temporary()));
    EXPECT_FALSE(QFileInfo::exists(backup()));
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedRepairTest,
                         ::testing::Values(FailureCase{"write_replacement", 0, true},
                                           FailureCase{"move_broken_aside", 1, false},
                                           FailureCase{"move_replacement_in", 2, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PreferencesRecoveryTest, RealStampIsMicrosecondsAndSharedByBothNames)
{
    dir.writeFile(QStringLiteral("preferences.json"), "null");
    // Read before the repair, so it is the lower bound for the stamp in the backup's name.
    const qint64 before = PreferencesFileOperations::real().microsecondsSinceEpoch();

    EXPECT_TRUE(recoverPreferencesFile(file()));

    const QStringList files = entries();
    ASSERT_EQ(files.size(), 2);
    const QString name = files.at(0) == QStringLiteral("preferences.json") ? files.at(1) : files.at(0);
    ASSERT_TRUE(name.startsWith(QStringLiteral("preferences.json.corrupt."))) << name.toStdString();
    ASSERT_TRUE(name.endsWith(QStringLiteral(".bak")));
    // The prefix "preferences.json.corrupt." has 25 characters and ".bak" has 4. A 16-digit stamp
    // makes a name of 45, and 45 - 25 - 4 leaves those 16 digits.
    const QString stamp = name.mid(25, name.size() - 25 - 4);
    bool ok = false;
    const qint64 value = stamp.toLongLong(&ok);
    EXPECT_TRUE(ok) << stamp.toStdString();
    EXPECT_GE(value, before);
    // One minute in microseconds, 60,000,000. A stamp in milliseconds would fail the lower bound,
    // one in nanoseconds this upper one.
    EXPECT_LT(value - before, qint64(60) * 1000 * 1000);
}

// Points the application-support folder at a temporary folder.
class FolderEnvironment : public Environment {
public:
    explicit FolderEnvironment(QString folder) : _folder(std::move(folder)) {}
    std::optional<QString> variable(const QString &) const override { return std::nullopt; }
    QString applicationSupportDirectory() const override { return _folder; }
    QString temporaryDirectory() const override { return _folder; }
    QString executablePath() const override { return {}; }

private:
    QString _folder;
};

TEST_F(PreferencesRecoveryTest, StartupRepairUsesTheSettingsStoreFile)
{
    FolderEnvironment folder(dir.path());
    const PlatformServices saved = platformServices();
    PlatformServices services = saved;
    services.environment = &folder;
    // The services now point at a local object, so the saved ones must be back before the test
    // returns.
    installPlatformServices(services);

    dir.writeFile(QStringLiteral("preferences.json"), "[]");
    dir.writeFile(QStringLiteral("other.json"), "[]");
    EXPECT_EQ(preferencesFilePath(), dir.path() + QDir::separator() + QStringLiteral("preferences.json"));
    recoverWindowsPreferences();
    installPlatformServices(saved);

    EXPECT_EQ(dir.readFile(QStringLiteral("preferences.json")), QByteArray("{}"));
    EXPECT_EQ(dir.readFile(QStringLiteral("other.json")), QByteArray("[]"));
    // The emptied preferences, their backup and the untouched other.json.
    EXPECT_EQ(entries().size(), 3);
}

} // namespace
} // namespace tovra
