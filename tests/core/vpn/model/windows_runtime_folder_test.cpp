/*
 * Checks how the runtime folder is chosen, made and guarded under ProgramData, and how leftovers
 * in the user's own folder are removed. Machine lays out both places in a temporary folder and
 * hands its environment and simulated file guards to the functions tested. A test first arranges
 * what a user has done, through links, planted files or folders held open, and then asks for the
 * folder. It judges the outcome by the path returned or the failure's code, the folders recorded
 * as elevated, the diagnostics and what is left on disk. The arranging has to come before the
 * first call, because a prepared folder no longer yields to the user.
 */
#include "core/vpn/model/windows_runtime_folder.h"

#include "core/vpn/model/vpn_connection_types.h"
#include "tests/support/fake_platform.h"
#include "tests/support/simulated_trusted_files.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

namespace tovra {
namespace {

// The one rule for the runtime folder, on the simulated Windows' guards: a machine's
// ProgramData and the user's LOCALAPPDATA in a temporary folder.
struct Machine {
    // Both folders are made as well as named, since on a real machine they exist before the client
    // starts. The local one is left empty, which lets the refusal test show that nothing was put
    // there. The members stand at the end of the struct but are already built when this body runs.
    Machine()
    {
        environment.variables[QStringLiteral("ProgramData")] = programData();
        environment.variables[QStringLiteral("LOCALAPPDATA")] = root.filePath(QStringLiteral("Users/me/AppData/Local"));
        QDir().mkpath(programData());
        QDir().mkpath(root.filePath(QStringLiteral("Users/me/AppData/Local")));
    }
    QString programData() const { return root.filePath(QStringLiteral("ProgramData")); }
    // Runs the function under test on this machine's state. The diagnostics are added to one list
    // over all calls, so a second call that has nothing to say leaves its size unchanged.
    QString prepared()
    {
        return windowsRuntimeDirectory(environment, files, QStringLiteral("no folder"),
                                       [this](const QString &line) { diagnostics << line; });
    }
    // The code of the failure of prepared(), or "" when it succeeded.
    QString refusal()
    {
        // Only the client's own exception is turned into a code. Any other goes on to the test and
        // fails it, so it cannot be taken for a refusal.
        try {
            prepared();
        } catch (const VpnClientException &error) {
            return error.code();
        }
        return {};
    }

    TempDir root;
    FakeEnvironment environment;
    SimulatedTrustedFiles files;
    QStringList diagnostics;
};

// Takes the machine in as a base, so a test can use prepared() and files directly. The tests built
// on a table make a fresh Machine for each case instead, as each case spoils its own.
class WindowsRuntimeFolderTest : public ::testing::Test, protected Machine {};

TEST_F(WindowsRuntimeFolderTest, EachUserGetsAFolderOfTheirOwnThatOnlyAdministratorsCanChange)
{
    const QString mine = prepared();
    EXPECT_EQ(mine, programData() + QStringLiteral("/Tovra/runtime-S-1-5-21-3623811015-3361044348-30300820-1013"));
    EXPECT_EQ(windowsRuntimeFolderPath(environment, files), mine);
    // The two levels are listed from the outside in: Tovra, then the user's folder in it.
    // ProgramData is not among them, because it was there before and is not the client's to make.
    EXPECT_EQ(files.elevatedFolders(), (QStringList{programData() + QStringLiteral("/Tovra"), mine}));
    // Checked again, not made anew.
    EXPECT_EQ(prepared(), mine);
    EXPECT_EQ(files.elevatedFolders().size(), 2);

    // What a process of the user can no longer do on the way to the files.
    const QString elsewhere = root.filePath(QStringLiteral("Users/me/elsewhere"));
    // The target is made first, so that a refusal to re-point cannot come from the target being
    // missing.
    QDir().mkpath(elsewhere);
    // Every level counts: re-pointing any one of the three would lead the whole path elsewhere,
    // however well the last folder is guarded.
    for (const QString &folder : {mine, QFileInfo(mine).path(), programData()}) {
        EXPECT_FALSE(files.userRepoint(folder, elsewhere)) << folder.toStdString();
    }
    EXPECT_FALSE(files.userWrite(mine + QStringLiteral("/awg3-endpoint-route.json"), "{}"));
    EXPECT_FALSE(QFileInfo::exists(mine + QStringLiteral("/awg3-endpoint-route.json")));

    // Two users of one machine never share a folder.
    files.userSid = QStringLiteral("S-1-5-21-3623811015-3361044348-30300820-1014");
    // Only the user id has changed, on the same machine. The end of the path follows it, from 1013
    // to 1014, under the same Tovra folder.
    const QString theirs = prepared();
    EXPECT_NE(theirs, mine);
    EXPECT_TRUE(theirs.endsWith(QLatin1String("/runtime-S-1-5-21-3623811015-3361044348-30300820-1014")));
    EXPECT_TRUE(QFileInfo(theirs).isDir());
}

// The code tells two failures apart. UNAVAILABLE comes when no path can be made, for want of
// ProgramData or of a usable user id; an id such as ../x would bring a separator into the folder's
// name. UNTRUSTED comes when there is a path but a user could still change something on it.
TEST_F(WindowsRuntimeFolderTest, AFolderTheUserCouldChangeOrRepointIsRefused)
{
    struct Case {
        const char *name;
        std::function<void(Machine &)> arrange;
        const char *code;
    };
    const QList<Case> cases{
        {"no ProgramData", [](Machine &t) { t.environment.variables.remove(QStringLiteral("ProgramData")); },
         "VPN_WINDOWS_RUNTIME_DIRECTORY_UNAVAILABLE"},
        {"a blank ProgramData", [](Machine &t) { t.environment.variables[QStringLiteral("ProgramData")] = QStringLiteral("  "); },
         "VPN_WINDOWS_RUNTIME_DIRECTORY_UNAVAILABLE"},
        {"a user id that is no plain name", [](Machine &t) { t.files.userSid = QStringLiteral("../x"); },
         "VPN_WINDOWS_RUNTIME_DIRECTORY_UNAVAILABLE"},
        {"no user id", [](Machine &t) { t.files.userSid.clear(); }, "VPN_WINDOWS_RUNTIME_DIRECTORY_UNAVAILABLE"},
        {"Tovra made by the user and held open so that it cannot be moved",
         [](Machine &t) {
             // The hold is what makes this a refusal. A folder of the user's that can be moved is
             // put aside and the connect goes on, as the next test shows.
             QDir().mkpath(t.programData() + QStringLiteral("/Tovra"));
             t.files.heldOpenByUser << t.programData() + QStringLiteral("/Tovra");
         },
         "VPN_WINDOWS_RUNTIME_DIRECTORY_UNTRUSTED"},
        {"the user's folder made by the user and held open",
         [](Machine &t) {
             // Tovra is first made the client's way, so that the only thing wrong is the last
             // folder. An ASSERT in a lambda leaves just the lambda; the checks of the case still
             // run.
             ASSERT_TRUE(t.files.prepareElevatedFolder(t.programData(), {QStringLiteral("Tovra")}));
             QDir().mkpath(windowsRuntimeFolderPath(t.environment, t.files));
             t.files.heldOpenByUser << windowsRuntimeFolderPath(t.environment, t.files);
         },
         "VPN_WINDOWS_RUNTIME_DIRECTORY_UNTRUSTED"},
        {"ProgramData a link",
         [](Machine &t) {
             // The folder is renamed and a link put in its old place, so the path still leads to a
             // real folder. It is the link on the way that must be refused, not a missing target.
             QDir().rename(t.programData(), t.root.filePath(QStringLiteral("RealProgramData")));
             QFile::link(t.root.filePath(QStringLiteral("RealProgramData")), t.programData());
         },
         "VPN_WINDOWS_RUNTIME_DIRECTORY_UNTRUSTED"},
        {"ProgramData inside the user's own folder",
         [](Machine &t) {
             const QString profile = t.root.filePath(QStringLiteral("Users/me"));
             t.files.userFolders << profile;
             t.environment.variables[QStringLiteral("ProgramData")] = profile + QStringLiteral("/AppData/Local");
         },
         "VPN_WINDOWS_RUNTIME_DIRECTORY_UNTRUSTED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine t;
        c.arrange(t);
        EXPECT_EQ(t.refusal(), QString::fromLatin1(c.code));
        // The question whether there is a folder to rely on must agree with the failure, and it
        // answers with an empty path where prepared() throws.
        EXPECT_TRUE(trustedWindowsRuntimeFolder(t.environment, t.files).isEmpty());
        EXPECT_TRUE(t.diagnostics.isEmpty()) << t.diagnostics.join(u'\n').toStdString();
        // Nothing was made where the user could reach it.
        EXPECT_TRUE(QDir(t.root.filePath(QStringLiteral("Users/me/AppData/Local"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }
}

// Any user can take "Tovra" (or another user's folder name) first. The elevated
// client moves what stands there aside as it is, a link as the link, makes the folder
// its own way, and says so once; every user's connect goes on.
TEST_F(WindowsRuntimeFolderTest, WhatAUserPutInTheFoldersPlaceIsMovedAsideWithoutBeingFollowed)
{
    // The arrange step puts something in the folder's place, and movedAsIs looks at what was moved
    // aside, to tell that it is still the same kind of thing.
    struct Case {
        const char *name;
        const char *squatted; // relative to ProgramData
        std::function<void(Machine &, const QString &path)> arrange;
        std::function<bool(const QFileInfo &aside)> movedAsIs;
    };
    const QString target = QStringLiteral("Users/me/AppData/Local/elsewhere");
    const QList<Case> cases{
        {"a folder of the user's as Tovra", "Tovra",
         [](Machine &t, const QString &path) {
             // writeFile takes a path relative to the temporary folder, so the full path is turned
             // back into one. Writing the file also brings the Tovra folder into being as the
             // user's.
             t.root.writeFile(QDir(t.root.path()).relativeFilePath(path + QStringLiteral("/planted.json")), "{}");
         },
         [](const QFileInfo &aside) { return aside.isDir() && !aside.isSymLink() && QFileInfo::exists(aside.filePath() + QStringLiteral("/planted.json")); }},
        {"a junction as Tovra", "Tovra",
         [target](Machine &t, const QString &path) {
             t.root.writeFile(target + QStringLiteral("/notes.txt"), "the user's");
             ASSERT_TRUE(t.files.userRepoint(path, t.root.filePath(target)));
         },
         [](const QFileInfo &aside) { return aside.isSymLink(); }},
        {"a file as Tovra", "Tovra",
         [](Machine &t, const QString &path) { t.root.writeFile(QDir(t.root.path()).relativeFilePath(path), "x"); },
         [](const QFileInfo &aside) { return aside.isFile() && !aside.isSymLink(); }},
        {"a junction as this user's folder", "Tovra/runtime-S-1-5-21-3623811015-3361044348-30300820-1013",
         [target](Machine &t, const QString &path) {
             ASSERT_TRUE(t.files.prepareElevatedFolder(t.programData(), {QStringLiteral("Tovra")}));
             t.root.writeFile(target + QStringLiteral("/notes.txt"), "the user's");
             QFile::link(t.root.filePath(target), path);
         },
         [](const QFileInfo &aside) { return aside.isSymLink(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine t;
        const QString path = t.programData() + QLatin1Char('/') + QString::fromLatin1(c.squatted);
        c.arrange(t, path);
        // Taken after the arranging and before the call, so that any change found later is the
        // client's doing. In the cases without a junction the target does not exist, and both
        // lists are empty.
        const QStringList targetBefore = QDir(t.root.filePath(target)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        const QString folder = t.prepared();

        EXPECT_EQ(folder, windowsRuntimeFolderPath(t.environment, t.files));
        EXPECT_TRUE(t.files.elevatedFolders().contains(path));
        // isDir follows links, so a junction to a folder would pass it; the second check rules
        // that out.
        EXPECT_TRUE(QFileInfo(path).isDir() && !QFileInfo(path).isSymLink());
        // Beside it under a name of its own: ".aside-" and 32 random hexadecimal digits.
        const QStringList asides = QDir(QFileInfo(path).path())
                                       .entryList({QFileInfo(path).fileName() + QStringLiteral(".aside-*")},
                                                  QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        // Exactly one thing was moved, and the ASSERT also guards first() on the next line.
        ASSERT_EQ(asides.size(), 1);
        const QString aside = QFileInfo(path).path() + QLatin1Char('/') + asides.first();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("\\.aside-[0-9a-f]{32}\\z")).match(aside).hasMatch()) << aside.toStdString();
        EXPECT_TRUE(c.movedAsIs(QFileInfo(aside)));
        EXPECT_EQ(t.diagnostics, (QStringList{QStringLiteral("runtime_folder_moved_aside path=") + QDir::toNativeSeparators(path)
                                              + QStringLiteral(" to=") + QDir::toNativeSeparators(aside)}));
        // The junction's target is as the user left it: nothing made, moved or removed there.
        EXPECT_EQ(QDir(t.root.filePath(target)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), targetBefore);
        // The folder holds now: a user can no longer change it, and it is said once.
        EXPECT_FALSE(t.files.userWrite(folder + QStringLiteral("/awg3-endpoint-route.json"), "{}"));
        EXPECT_EQ(t.prepared(), folder);
        EXPECT_EQ(t.diagnostics.size(), 1);
    }
}

TEST_F(WindowsRuntimeFolderTest, TheUntrustedFolderIsNamedInTheFailure)
{
    QDir().mkpath(programData() + QStringLiteral("/Tovra"));
    files.heldOpenByUser << programData() + QStringLiteral("/Tovra");
    try {
        prepared();
        ADD_FAILURE() << "accepted";
    } catch (const VpnClientException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("The Windows tunnel runtime folder is not protected against other processes"));
        // any_cast on a pointer gives null for a cause of another type and does not throw, so the
        // ASSERT can report it. The path compared is the user's full runtime folder, although it
        // is Tovra above it that is held open.
        const QString *cause = std::any_cast<QString>(&error.cause());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(*cause, QDir::toNativeSeparators(windowsRuntimeFolderPath(environment, files)));
    }
}

// Earlier versions kept the files in the user's own folder: what a crashed run left
// there goes, but never through a link the user put on the way.
TEST_F(WindowsRuntimeFolderTest, LeftoversOfTheEarlierFolderGoButNeverThroughALink)
{
    const QString legacy = legacyWindowsRuntimeFolderPath(environment);
    EXPECT_EQ(legacy, root.filePath(QStringLiteral("Users/me/AppData/Local/Tovra/runtime")));
    // Digits alone between config- and .json make a file one to remove. Of the three written below
    // only config-1690000000000000.json fits; config-notes.json and the launcher's log must stay.
    const QRegularExpression configuration(QStringLiteral("config-\\d+\\.json"));
    for (const char *name : {"config-1690000000000000.json", "config-notes.json", "launcher-1690000000000000.log"}) {
        root.writeFile(QDir(root.path()).relativeFilePath(legacy + QLatin1Char('/') + QString::fromLatin1(name)), "{}");
    }
    removeLegacyWindowsRuntimeFiles(environment, files, configuration);
    EXPECT_EQ(QDir(legacy).entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("config-notes.json"), QStringLiteral("launcher-1690000000000000.log")}));

    // The user's Tovra folder re-pointed at a folder whose files are not the user's.
    const QString victim = root.writeFile(QStringLiteral("Windows/System32/runtime/config-1.json"), "system");
    // Removes the user's Tovra folder so that a link can take its place. With that link, the
    // earlier path to config-1.json leads into Windows/System32/runtime.
    ASSERT_TRUE(QDir(QFileInfo(legacy).path()).removeRecursively());
    ASSERT_TRUE(files.userRepoint(QFileInfo(legacy).path(), root.filePath(QStringLiteral("Windows/System32"))));
    // Shows that the file can be reached through the link and that its name fits the pattern.
    // Without this the victim's survival would prove nothing.
    ASSERT_TRUE(QFileInfo::exists(legacy + QStringLiteral("/config-1.json")));
    removeLegacyWindowsRuntimeFiles(environment, files, configuration);
    EXPECT_TRUE(QFileInfo::exists(victim));

    // Without LOCALAPPDATA there is no earlier folder: its path is empty, and the removal must
    // take that as nothing to do.
    environment.variables.remove(QStringLiteral("LOCALAPPDATA"));
    EXPECT_TRUE(legacyWindowsRuntimeFolderPath(environment).isEmpty());
    removeLegacyWindowsRuntimeFiles(environment, files, configuration); // nothing to do, nothing fails
}

} // namespace
} // namespace tovra
