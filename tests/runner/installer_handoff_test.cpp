#include "runner/os/installer_handoff.h"
#include "runner/os/text_conversion.h"
#include "tests/runner/recording_handoff_system.h"
#include "tests/runner/test_binaries.h"
#include "tests/support/temp_dir.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

namespace tovra {
namespace {

using os::HandoffStatus;
using testing::RecordingHandoffSystem;

QString standin(const QString &mode)
{
    return testing::testBinaryDir() + "/standins/installer-" + mode + ".exe";
}

// Hashes with Qt rather than through the recording system, so taking a digest adds nothing to its
// log or open count. An unreadable file gives an empty string, which digestTextAcceptable refuses.
std::string fileSha256Hex(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

std::u16string utf16(const QString &text)
{
    return os::utf8ToWide(text.toStdString());
}

// GoogleTest builds a new fixture for each test, so log, open count and folder start empty; within
// one test they accumulate across hand-offs unless cleared.
class InstallerHandoff : public ::testing::Test {
protected:
    // Copies a stand-in into its own download folder, as the updater leaves it.
    QString place(const QString &mode, const QString &name = "Tovra-Setup-1.0.6.exe")
    {
        const QString target = dir.mkpath("downloads") + "/" + name;
        if (!QFile::copy(standin(mode), target)) {
            ADD_FAILURE() << "missing stand-in " << standin(mode).toStdString();
        }
        return target;
    }

    os::HandoffResult handOff(const QString &path, const std::string &digest, std::uint32_t limitMs = 15000)
    {
        return os::handOffInstaller(system, utf16(path), &digest, limitMs);
    }

    // Returns one entry per line of the record: the program path, its arguments, then the working
    // folder. Without a record the list is empty, so a non-empty one shows that the program ran.
    QStringList record(const QString &folder) const
    {
        QFile file(folder + "/standin-record.txt");
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    TempDir dir;
    RecordingHandoffSystem system;
};

TEST_F(InstallerHandoff, ReadyInstallerSucceedsWithTheHandoffParametersInItsOwnFolder)
{
    const QString path = place("ready");
    const os::HandoffResult result = handOff(path, fileSha256Hex(path));
    EXPECT_EQ(result.status, HandoffStatus::Ready);

    const QStringList words = record(dir.filePath("downloads"));
    ASSERT_EQ(words.size(), 6) << words.join(" | ").toStdString();
    EXPECT_EQ(words[0], path);
    EXPECT_EQ(words[1], "/NORESTART");
    EXPECT_EQ(words[2], "/CLOSEAPPLICATIONS");
    EXPECT_EQ(words[3], QString("/TOVRAWAITPID=%1").arg(::getpid()));
    EXPECT_TRUE(QRegularExpression("\\A/TOVRAREADYEVENT=Local\\\\Tovra\\.Update\\.[0-9a-f]{32}\\z")
                    .match(words[4]).hasMatch()) << words[4].toStdString();
    EXPECT_EQ(words[4], "/TOVRAREADYEVENT=" + QString::fromStdString(system.eventName));
    // The folder is made canonical because a process reports its working folder with symbolic
    // links resolved, while the temporary path may contain some.
    EXPECT_EQ(words[5], "cwd=" + QFileInfo(dir.filePath("downloads")).canonicalFilePath());
}

TEST_F(InstallerHandoff, VerifiedFileStaysOpenUntilTheWaitEndsAndHandlesCloseInOrder)
{
    const QString path = place("exit");
    EXPECT_EQ(handOff(path, fileSha256Hex(path)).status, HandoffStatus::NotReady);
    EXPECT_EQ(system.log,
              (std::vector<std::string>{"start", "wait ended", "process closed", "event closed", "file closed"}));
}

TEST_F(InstallerHandoff, InstallerThatExitsWithoutSettingTheEventIsNotReady)
{
    const QString path = place("exit");
    EXPECT_EQ(handOff(path, fileSha256Hex(path)).status, HandoffStatus::NotReady);
    EXPECT_FALSE(record(dir.filePath("downloads")).isEmpty());  // it did run
}

TEST_F(InstallerHandoff, InstallerThatNeverSetsTheEventIsNotReadyOnceTheLimitPasses)
{
    const QString path = place("silent");
    EXPECT_EQ(handOff(path, fileSha256Hex(path), 100).status, HandoffStatus::NotReady);
    EXPECT_EQ(system.log.back(), "file closed");
}

TEST_F(InstallerHandoff, TheVerifiedFileIsWhatRunsEvenWhenThePathIsReplacedBeforeTheStart)
{
    const QString path = place("ready");
    const QString other = place("exit", "other.exe");
    system.beforeStart = [&] { ASSERT_EQ(::rename(other.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0); };
    EXPECT_EQ(handOff(path, fileSha256Hex(path)).status, HandoffStatus::Ready);
}

TEST_F(InstallerHandoff, DeclinedElevationIsCancelledWithItsCode)
{
    const QString path = place("ready");
    system.refuseStartWith = system.cancelledErrorCode();
    const os::HandoffResult result = handOff(path, fileSha256Hex(path));
    EXPECT_EQ(result.status, HandoffStatus::Cancelled);
    EXPECT_EQ(result.errorCode, static_cast<std::uint32_t>(ECANCELED));
    // The recorder refuses before the native start, so no process exists: there is neither a wait
    // nor a "process closed" entry, yet event and file are still released.
    EXPECT_EQ(system.log, (std::vector<std::string>{"start", "event closed", "file closed"}));
}

TEST_F(InstallerHandoff, ARealStartFailureCarriesTheSystemError)
{
    // Verified, but not a program the system can start.
    const QString path = dir.writeFile("downloads/setup.exe", "not a program");
    // With execute permission the start gets as far as reading the contents and fails with
    // ENOEXEC; without it, as for the second file, it stops at EACCES.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const os::HandoffResult result = handOff(path, fileSha256Hex(path));
    EXPECT_EQ(result.status, HandoffStatus::StartFailed);
    EXPECT_EQ(result.errorCode, static_cast<std::uint32_t>(ENOEXEC));

    const QString locked = dir.writeFile("downloads/locked.exe", "x");
    QFile::setPermissions(locked, QFile::ReadOwner);
    const os::HandoffResult refused = handOff(locked, fileSha256Hex(locked));
    EXPECT_EQ(refused.status, HandoffStatus::StartFailed);
    EXPECT_EQ(refused.errorCode, static_cast<std::uint32_t>(EACCES));
}

TEST_F(InstallerHandoff, MissingRandomBytesOrEventCannotCreateTheHandoff)
{
    const QString path = place("ready");
    system.failRandom = true;
    EXPECT_EQ(handOff(path, fileSha256Hex(path)).status, HandoffStatus::CannotCreateHandoff);
    // Only the file appears: it is already open when the random bytes are asked for, and neither
    // an event nor a start follows.
    EXPECT_EQ(system.log, (std::vector<std::string>{"file closed"}));

    system.failRandom = false;
    system.failEvent = true;
    system.log.clear();
    EXPECT_EQ(handOff(path, fileSha256Hex(path)).status, HandoffStatus::CannotCreateHandoff);
    EXPECT_EQ(system.log, (std::vector<std::string>{"file closed"}));
}

TEST_F(InstallerHandoff, EventNamesAreFreshForEveryHandoff)
{
    const QString path = place("ready");
    ASSERT_EQ(handOff(path, fileSha256Hex(path)).status, HandoffStatus::Ready);
    // Copied out now, because the next hand-off overwrites eventName.
    const std::string first = system.eventName;
    ASSERT_EQ(handOff(path, fileSha256Hex(path)).status, HandoffStatus::Ready);
    EXPECT_NE(system.eventName, first);
}

TEST_F(InstallerHandoff, RejectedInstallersNeverStart)
{
    const QString path = place("ready");
    const std::string digest = fileSha256Hex(path);
    std::string upper = digest;
    for (char &ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    std::string other = digest;
    // Changes one digit to another valid one, so the text passes the format check and only the
    // comparison with the file's hash can reject it.
    other[10] = other[10] == '0' ? '1' : '0';

    struct Case {
        const char *what;
        QString path;
        std::string digest;
        int opens;  // whether the file was opened before the rejection
    };
    // An open count of 0 means the path or digest text was turned down before the file was
    // touched. A count of 1 means the text was acceptable and the file itself was missing or had
    // another hash.
    const Case cases[] = {
        {"upper-case digest", path, upper, 0},
        {"one upper-case digit", path, "A" + digest.substr(1), 0},
        {"not hexadecimal", path, digest.substr(0, 63) + "g", 0},
        {"63 characters", path, digest.substr(0, 63), 0},
        {"65 characters", path, digest + "a", 0},
        {"other digest", path, other, 1},
        {"missing file", dir.filePath("downloads/absent.exe"), digest, 1},
        {"relative path", "downloads/Tovra-Setup-1.0.6.exe", digest, 0},
        {"upper-case extension", path.chopped(4) + ".EXE", digest, 0},
        {"double quote", dir.filePath("downloads/a\"b.exe"), digest, 0},
        {"empty path", "", digest, 0},
    };
    for (const Case &c : cases) {
        system.opens = 0;
        system.log.clear();
        const os::HandoffResult result = handOff(c.path, c.digest);
        EXPECT_EQ(result.status, HandoffStatus::InvalidInstaller) << c.what;
        EXPECT_EQ(system.opens, c.opens) << c.what;
        EXPECT_TRUE(std::find(system.log.begin(), system.log.end(), "start") == system.log.end()) << c.what;
    }

    system.opens = 0;
    EXPECT_EQ(os::handOffInstaller(system, utf16(path), nullptr).status, HandoffStatus::InvalidInstaller);
    EXPECT_EQ(system.opens, 0);
}

TEST_F(InstallerHandoff, HashReadsWholeFilesAcrossChunks)
{
    struct Case {
        QByteArray bytes;
        std::string digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case &c : cases) {
        const QString path = dir.writeFile("h.exe", c.bytes);
        os::Sha256Digest digest{};
        auto file = system.openShared(utf16(path));
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->sha256(digest));
        EXPECT_TRUE(os::digestMatches(digest, c.digest));
    }
    // Sizes around the chunk boundary.
    for (const qsizetype size : {qsizetype(65535), qsizetype(65536), qsizetype(65537), qsizetype(3 * 65536 + 5)}) {
        QByteArray bytes(size, '\0');
        for (qsizetype i = 0; i < size; ++i) {
            // The pattern repeats only every 256 bytes, for example index 37 gives 259 & 0xFF = 3,
            // so a dropped or doubled byte changes the digest.
            bytes[i] = static_cast<char>((i * 7) & 0xFF);
        }
        const QString path = dir.writeFile("big.exe", bytes);
        os::Sha256Digest digest{};
        auto file = system.openShared(utf16(path));
        ASSERT_TRUE(file && file->sha256(digest));
        EXPECT_TRUE(os::digestMatches(digest, fileSha256Hex(path))) << size;
    }
}

} // namespace
} // namespace tovra
