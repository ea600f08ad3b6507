/*
 * Checks the search for installed Windows apps by writing files into a temporary tree, pointing
 * the environment variables for the install folders at it, and comparing the paths found with the
 * paths written. The fixture constructor sets those variables, and a test may change them before
 * it starts a search. Searches run as coroutines that runSync waits for, while the root list, the
 * scan and the name rules are also called directly. The app list is built once from the built-in
 * catalogue and shared between tests.
 */
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/split_tunneling/data/windows_canonical_install_locator.h"
#include "tests/support/fake_platform.h"
#include "tests/support/held_thread_pool.h"

#include <gtest/gtest.h>

#include <QFile>

#include <memory>

namespace tovra {
namespace {

using Locator = WindowsCanonicalInstallLocator;

const QList<WindowsSplitCanonicalApp> &apps()
{
    // auto holds the list by value, so it outlives the temporary matcher it is taken from; being
    // static, it is built on the first call only.
    static const auto built = WindowsSplitCanonicalMatcher::fromCatalog(SplitRecommendedCatalog::builtIn()).apps();
    return built;
}

QSet<QString> allIds()
{
    QSet<QString> ids;
    for (const auto &app : apps()) {
        ids.insert(app.id);
    }
    return ids;
}

class InstallLocatorTest : public ::testing::Test {
protected:
    // Only paths are set here. A root folder appears once a test writes something below it, so the
    // roots a test leaves unused are absent and the search has to pass over them.
    InstallLocatorTest()
    {
        auto &vars = platform.environment.variables;
        vars.insert(QStringLiteral("LOCALAPPDATA"), tree.filePath(QStringLiteral("Local")));
        vars.insert(QStringLiteral("APPDATA"), tree.filePath(QStringLiteral("Roaming")));
        vars.insert(QStringLiteral("USERPROFILE"), tree.filePath(QStringLiteral("User")));
        vars.insert(QStringLiteral("ProgramFiles"), tree.filePath(QStringLiteral("PF")));
        vars.insert(QStringLiteral("ProgramFiles(x86)"), tree.filePath(QStringLiteral("PF86")));
        vars.insert(QStringLiteral("ProgramData"), tree.filePath(QStringLiteral("PD")));
    }

    // Returns the full path, which the tests keep as the expected result. The content is just the
    // two bytes a Windows executable starts with.
    QString file(const QString &relative) { return tree.writeFile(relative, "MZ"); }

    TempDir tree;
    FakePlatform platform;
};

TEST_F(InstallLocatorTest, FindsExecutablesThroughThePrunedWalkAndIgnoresDecoys)
{
    // The roaming root comes before Program Files in the root order, so of the two Telegram copies
    // this one must be reported.
    const QString telegram = file(QStringLiteral("Roaming/Telegram Desktop/Telegram.exe"));
    file(QStringLiteral("PF/Telegram/Telegram.exe")); // a later root never replaces a find
    // Version folders are entered on the way down: app-1.0.9 here, 1.2.3 for Spotify and v10 for
    // Minecraft.
    const QString discord = file(QStringLiteral("Local/Programs/Discord/app-1.0.9/Discord.exe"));
    const QString spotify = file(QStringLiteral("PF/Spotify/1.2.3/Spotify.exe"));
    const QString minecraft = file(QStringLiteral("PF/Minecraft Launcher/v10/MinecraftLauncher.exe"));
    // Six folders lie between the app folder and the executable, the deepest case accepted here;
    // the Viber decoy has seven and must be missed.
    const QString whatsapp = file(QStringLiteral("PF/WhatsApp/bin/x64/current/app/bin/win64/WhatsApp.exe"));
    // Portable is a container: it names no app itself, yet the app folders inside it are searched.
    const QString steam = file(QStringLiteral("Local/Portable/Steam/steam.exe"));
    // The folder carries another name than the app, so a match on the executable name alone is not
    // what leads the walk here.
    const QString battleNet = file(QStringLiteral("PD/Blizzard/Battle.net.exe"));
    const QString yandex = file(QStringLiteral("User/Яндекс Музыка/Яндекс Музыка.exe"));

    // Decoys.
    file(QStringLiteral("PF/Signal/extras/Signal.exe"));                           // not a generic or named subfolder
    file(QStringLiteral("PF/Viber/bin/bin/bin/bin/bin/bin/bin/Viber.exe"));         // seven levels down
    // The next three folders sit inside a folder that does match Claude, so only skipping
    // node_modules, Cache and logs keeps these executables out of the result.
    file(QStringLiteral("PF/Claude/node_modules/claude.exe"));
    file(QStringLiteral("PF/Claude/Cache/claude.exe"));
    file(QStringLiteral("PF/Claude/logs/claude.exe"));
    file(QStringLiteral("PF/Roblox/v2/RobloxPlayerBeta.exe"));                      // one digit is no version
    file(QStringLiteral("PF/Poe/poe.exe"));                                         // no usable name token
    file(QStringLiteral("PF/Signal.exe"));                                          // files of a root are ignored
    file(QStringLiteral("PF/Portable/Deluge/nested/Portable/Kimi/kimi.exe"));       // container inside container
    const QString outside = file(QStringLiteral("Outside/Kimi/kimi.exe"));
    file(QStringLiteral("Outside/real.exe"));
    // The parent folder has to exist before a link can be created in it.
    tree.mkpath(QStringLiteral("PF86"));
    // One link stands for an app folder and the next for an executable; neither may be followed.
    // Asserting that each link was made keeps the check from passing merely because there was
    // nothing to find.
    ASSERT_TRUE(QFile::link(tree.filePath(QStringLiteral("Outside/Kimi")), tree.filePath(QStringLiteral("PF86/Kimi"))));
    tree.mkpath(QStringLiteral("PF86/ChatGPT"));
    ASSERT_TRUE(QFile::link(tree.filePath(QStringLiteral("Outside/real.exe")), tree.filePath(QStringLiteral("PF86/ChatGPT/ChatGPT.exe"))));

    // Every id is asked for and the whole result is compared, so a decoy that got through would
    // show up as an extra entry.
    const Locator::Result found = runSync(Locator().locate(apps(), allIds()));
    const Locator::Result expected = {
        {QStringLiteral("telegram"), telegram},   {QStringLiteral("discord"), discord},
        {QStringLiteral("spotify"), spotify},     {QStringLiteral("minecraft"), minecraft},
        {QStringLiteral("whatsapp"), whatsapp},   {QStringLiteral("steam"), steam},
        {QStringLiteral("battle_net"), battleNet}, {QStringLiteral("yandex_music"), yandex},
    };
    EXPECT_EQ(found, expected);
    Q_UNUSED(outside);
}

TEST_F(InstallLocatorTest, SearchesOnlyTheAskedIdsAndNothingWithoutIds)
{
    file(QStringLiteral("Roaming/Telegram Desktop/Telegram.exe"));
    const QString discord = file(QStringLiteral("Roaming/Discord/Discord.exe"));
    // Telegram is on disk but not asked for, so it must stay out; an id that the app list does not
    // know is ignored rather than treated as an error.
    EXPECT_EQ(runSync(Locator().locate(apps(), {QStringLiteral("discord"), QStringLiteral("unknown")})),
              (Locator::Result{{QStringLiteral("discord"), discord}}));
    EXPECT_TRUE(runSync(Locator().locate(apps(), {})).isEmpty());
    // An app without name tokens gives the walk nothing to match folders with, so asking for it
    // alone finds nothing.
    EXPECT_TRUE(runSync(Locator().locate(apps(), {QStringLiteral("poe")})).isEmpty());
}

TEST_F(InstallLocatorTest, StopFlagEndsTheWalk)
{
    file(QStringLiteral("Roaming/Telegram Desktop/Telegram.exe"));
    // The flag is already set when the search starts, so even a file that would otherwise be found
    // is not reported.
    auto stop = std::make_shared<std::atomic<bool>>(true);
    EXPECT_TRUE(runSync(Locator().locate(apps(), allIds(), stop)).isEmpty());

    QList<Locator::LocatorDescriptor> descriptors;
    for (const auto &app : apps()) {
        if (app.id == QLatin1String("telegram")) {
            descriptors.append(Locator::LocatorDescriptor::fromCanonicalApp(app));
        }
    }
    // The counterpart with a flag that stays false: the same tree now gives one result, which
    // shows that the flag caused the empty one. The scan takes a plain pointer, so the flag has to
    // live until the call returns.
    const std::atomic<bool> running{false};
    EXPECT_EQ(Locator::scanCanonicalRootsForTests(descriptors, Locator::defaultRootPathsForTests(), &running).size(), 1);
}

TEST_F(InstallLocatorTest, TimeLimitGivesAnEmptyResult)
{
    file(QStringLiteral("Roaming/Telegram Desktop/Telegram.exe"));
    // Time moves only when the test advances this clock, so the limit does not depend on how fast
    // the machine is.
    ManualScheduler clock;
    {
        HeldThreadPool held; // the walk has not even begun when the limit passes
        // The search must be started before the clock moves, so that its limit counts from the old
        // time. Advancing by exactly 12 seconds is enough to reach it.
        auto search = Locator().locateWithin(apps(), allIds(), std::chrono::seconds(12), clock);
        clock.advance(std::chrono::seconds(12));
        EXPECT_TRUE(runSync(std::move(search)).isEmpty());
    }

    // The pool was released at the end of the block and the clock stands still from here on, so
    // the walk finishes before its limit.
    auto inTime = Locator().locateWithin(apps(), allIds(), std::chrono::seconds(12), clock);
    EXPECT_EQ(runSync(std::move(inTime)).size(), 1);
}

TEST_F(InstallLocatorTest, RootWhoseExistenceCannotBeDeterminedFailsTheSearch)
{
    file(QStringLiteral("Roaming/Telegram Desktop/Telegram.exe"));
    // A name of 300 characters is longer than common file systems allow, so asking whether it
    // exists ends in an error instead of a plain no.
    platform.environment.variables.insert(QStringLiteral("LOCALAPPDATA"), tree.filePath(QString(300, QLatin1Char('x'))));
    // Telegram lies under another, readable root, yet the search throws instead of returning a
    // partial result.
    EXPECT_THROW(runSync(Locator().locate(apps(), allIds())), InstallLocatorError);
    // A root that is plainly absent, or a file, is just skipped.
    platform.environment.variables.insert(QStringLiteral("LOCALAPPDATA"), file(QStringLiteral("plain.txt")));
    // The Programs root derived from this variable now lies below a plain file and is skipped as
    // well; Telegram is still found through APPDATA.
    EXPECT_EQ(runSync(Locator().locate(apps(), allIds())).size(), 1);
}

TEST_F(InstallLocatorTest, ProfileFoldersNamedOutsideTheAnsiCodePageAreSearched)
{
    struct Case {
        const char *name;
        QString profile;
    };
    const Case cases[] = {
        {"Cyrillic", QStringLiteral("Пользователь Анна")},
        {"CJK", QStringLiteral("用户张伟")},
    };
    // Files of the first profile stay on disk during the second pass. They are not found again
    // because all three profile variables have moved to the new folder.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto &vars = platform.environment.variables;
        vars.insert(QStringLiteral("USERPROFILE"), tree.filePath(c.profile));
        vars.insert(QStringLiteral("LOCALAPPDATA"), tree.filePath(c.profile + QStringLiteral("/AppData/Local")));
        vars.insert(QStringLiteral("APPDATA"), tree.filePath(c.profile + QStringLiteral("/AppData/Roaming")));
        const QString telegram = file(c.profile + QStringLiteral("/AppData/Roaming/Telegram Desktop/Telegram.exe"));
        const QString discord = file(c.profile + QStringLiteral("/AppData/Local/Discord/app-1.0.9/Discord.exe"));
        // This one lies directly in the profile folder, so it is reached through USERPROFILE and
        // not through either AppData root.
        const QString steam = file(c.profile + QStringLiteral("/Steam/steam.exe"));
        const Locator::Result found = runSync(Locator().locate(apps(), allIds()));
        EXPECT_EQ(found, (Locator::Result{{QStringLiteral("telegram"), telegram},
                                          {QStringLiteral("discord"), discord},
                                          {QStringLiteral("steam"), steam}}));
    }
}

TEST_F(InstallLocatorTest, RootsComeFromTheEnvironmentWithDefaults)
{
    auto &vars = platform.environment.variables;
    const QString local = vars.value(QStringLiteral("LOCALAPPDATA"));
    // Padded with blanks, this equals APPDATA once trimmed, so the folder must appear in the list
    // only once.
    vars.insert(QStringLiteral("USERPROFILE"), QStringLiteral("  ") + vars.value(QStringLiteral("APPDATA")) + QStringLiteral(" "));
    vars.remove(QStringLiteral("ProgramFiles(x86)"));
    // A variable that is set but blank gives no root at all, whereas a missing one, like
    // ProgramFiles(x86) above, falls back to its default.
    vars.insert(QStringLiteral("ProgramData"), QStringLiteral("   "));
    EXPECT_EQ(Locator::defaultRootPathsForTests(),
              (QStringList{local, local + QStringLiteral("/Programs"), vars.value(QStringLiteral("APPDATA")),
                           vars.value(QStringLiteral("ProgramFiles")), QStringLiteral("C:\\Program Files (x86)"),
                           QStringLiteral("C:\\")}));

    // With nothing set, the per-user roots vanish because they have no default; the three
    // machine-wide folders and the drive root remain, with the drive root last.
    vars.clear();
    EXPECT_EQ(Locator::defaultRootPathsForTests(),
              (QStringList{QStringLiteral("C:\\Program Files"), QStringLiteral("C:\\Program Files (x86)"),
                           QStringLiteral("C:\\ProgramData"), QStringLiteral("C:\\")}));
}

TEST(InstallLocatorDescriptor, TokensExecutablesAndFolderNames)
{
    // An id that is not in the list gives an empty descriptor, so the checks for contained names
    // fail instead of reading an invalid entry.
    const auto descriptorOf = [](const char *id) {
        for (const auto &app : apps()) {
            if (app.id == QLatin1String(id)) {
                return Locator::LocatorDescriptor::fromCanonicalApp(app);
            }
        }
        return Locator::LocatorDescriptor();
    };
    const auto telegram = descriptorOf("telegram");
    // Tokens are single words as well as a joined form without the space.
    EXPECT_EQ(telegram.nameTokens, (QSet<QString>{QStringLiteral("telegram"), QStringLiteral("messenger"), QStringLiteral("telegramdesktop")}));
    EXPECT_TRUE(telegram.executableNames.contains(QStringLiteral("telegram.exe")));
    EXPECT_TRUE(telegram.executableNames.contains(QStringLiteral("orgtelegrammessenger.exe")));
    EXPECT_TRUE(telegram.folderNames.contains(QStringLiteral("telegramdesktop")));

    const auto music = descriptorOf("youtube_music");
    // If "music" were a token, folders of unrelated music apps would be entered too. The full name
    // is still matched through the folder names.
    EXPECT_EQ(music.nameTokens, (QSet<QString>{QStringLiteral("youtube")})) << "generic words are no tokens";
    EXPECT_TRUE(music.folderNames.contains(QStringLiteral("youtubemusic")));

    EXPECT_TRUE(descriptorOf("poe").nameTokens.isEmpty());
    EXPECT_TRUE(descriptorOf("alfa_bank").nameTokens.contains(QStringLiteral("альфа")));
    EXPECT_TRUE(descriptorOf("tbank").folderNames.contains(QStringLiteral("тинькофф")));
    // A folder name may be longer than the name it is matched with, but a mere fragment of that
    // name is not enough.
    EXPECT_TRUE(Locator::directoryMayContainApp(QStringLiteral("telegramdesktopbeta"), telegram));
    EXPECT_FALSE(Locator::directoryMayContainApp(QStringLiteral("teleg"), telegram));

    // Lower case, ё turned into е, and each run of separators or brackets reduced to one space.
    // The matcher's normalForm differs in that it keeps ё.
    EXPECT_EQ(Locator::normalize(QStringLiteral(" Ёлка__v1.2 (x64) ")), QStringLiteral("елка v1 2 x64"));
    EXPECT_EQ(Locator::compact(QStringLiteral("Node_Modules")), QStringLiteral("nodemodules"));
}

} // namespace
} // namespace tovra
