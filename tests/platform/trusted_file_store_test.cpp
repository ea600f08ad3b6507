// The development store of this platform (Linux): owner-only folders and files of this
// user, and a path with a link on it is refused, as a reparse point is on Windows.
#include "platform/trusted_file_store.h"

#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

namespace tovra {
namespace {

// Runs the platform's file store against real folders, files and links in temporary directories.
// The first test prepares nested folders under a base in several starting states, then checks the
// ids of user and boot. The second removes files by plain paths and by one that passes through a
// link. Both judge the store by its answer and by what is on disk afterwards, so a refusal that
// still changed something behind a link would fail.
TEST(PosixTrustedFileStoreTest, AFolderIsMadeOwnerOnlyAndOneWithALinkOnItsPathIsRefused)
{
    struct Case {
        const char *name;
        std::function<void(const TempDir &)> arrange;
        bool holds;
    };
    // Each arrange step runs after "base" has been made and before the store is asked for
    // base/Tovra/runtime-1.
    const QList<Case> cases{
        {"made", [](const TempDir &) {}, true},
        {"already there as made", [](const TempDir &root) { QDir().mkpath(root.filePath(QStringLiteral("base/Tovra"))); }, true},
        {"a link in place of a name",
         [](const TempDir &root) {
             QDir().mkpath(root.filePath(QStringLiteral("elsewhere")));
             QFile::link(root.filePath(QStringLiteral("elsewhere")), root.filePath(QStringLiteral("base/Tovra")));
         },
         false},
        {"the base a link",
         [](const TempDir &root) {
             // The real folder stays reachable through the link, so the link itself is the only
             // ground for refusal.
             QDir(root.path()).rename(QStringLiteral("base"), QStringLiteral("real"));
             QFile::link(root.filePath(QStringLiteral("real")), root.filePath(QStringLiteral("base")));
         },
         false},
        {"others may write the folder",
         [](const TempDir &root) {
             const QString folder = root.filePath(QStringLiteral("base/Tovra"));
             QDir().mkpath(folder);
             // Starts from a folder that would otherwise be accepted, as in the second case; write
             // access for others is what must turn it down.
             QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                               | QFileDevice::WriteOther | QFileDevice::ExeOther);
         },
         false},
        {"a file in place of a name", [](const TempDir &root) { root.writeFile(QStringLiteral("base/Tovra"), "x"); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case, so no link or changed permission carries over to the next.
        TempDir root;
        QDir().mkpath(root.filePath(QStringLiteral("base")));
        c.arrange(root);
        TrustedFileStore &store = TrustedFileStore::platform();
        EXPECT_EQ(store.prepareElevatedFolder(root.filePath(QStringLiteral("base")), {QStringLiteral("Tovra"), QStringLiteral("runtime-1")}),
                  c.holds);
        if (c.holds) {
            // Masking leaves just the group and other read and write bits; an empty result means
            // none of them is set.
            EXPECT_EQ(QFileInfo(root.filePath(QStringLiteral("base/Tovra/runtime-1"))).permissions()
                          & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
                      QFileDevice::Permissions());
        } else {
            // Matters for the link at base/Tovra: a store that followed it would have made
            // runtime-1 inside "elsewhere".
            EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("elsewhere/runtime-1"))));
        }
    }
    EXPECT_FALSE(TrustedFileStore::platform().prepareElevatedFolder(QStringLiteral("relative"), {QStringLiteral("Tovra")}));
    EXPECT_FALSE(TrustedFileStore::platform().userId().isEmpty());
    // The kernel's id of this boot: the same for every read until a reboot.
    EXPECT_FALSE(TrustedFileStore::platform().bootId().isEmpty());
    EXPECT_EQ(TrustedFileStore::platform().bootId(), TrustedFileStore::platform().bootId());
}

TEST(PosixTrustedFileStoreTest, AFileIsRemovedOnlyWhereItsPathLeadsWithoutALink)
{
    TempDir root;
    TrustedFileStore &store = TrustedFileStore::platform();
    const QString plain = root.writeFile(QStringLiteral("runtime/config-1.json"), "{}");
    EXPECT_TRUE(store.removeUserFile(plain));
    EXPECT_FALSE(QFileInfo::exists(plain));
    // Removing what is already gone counts as success, so a caller may repeat it; a missing parent
    // folder, next, counts the same.
    EXPECT_TRUE(store.removeUserFile(plain));
    EXPECT_TRUE(store.removeUserFile(root.filePath(QStringLiteral("missing/config-1.json"))));
    EXPECT_FALSE(store.removeUserFile(root.filePath(QStringLiteral("runtime"))));

    const QString victim = root.writeFile(QStringLiteral("system/config-2.json"), "system");
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("system")), root.filePath(QStringLiteral("linked"))));
    // The last name is a plain file; the link is its parent folder, so checking the file alone
    // would not be enough.
    EXPECT_FALSE(store.removeUserFile(root.filePath(QStringLiteral("linked/config-2.json"))));
    EXPECT_TRUE(QFileInfo::exists(victim));
}

} // namespace
} // namespace tovra
