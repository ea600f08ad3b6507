/*
 * Tests process-level behaviour of the host: giving memory back, choosing a session bus address,
 * and running the real `Tovra` program as a child. The first two call the `os` functions inside
 * the test process and look at the result in the kernel's figures or in the environment. The child
 * tests go through `HostProcess`, which starts the program with its own environment, gathers its
 * standard error and judges progress by the lines found there. They need the built program in the
 * test binary folder.
 */
#include "runner/os/process_support.h"
#include "tests/runner/test_binaries.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tovra {
namespace {

QString binaryDir()
{
    return testing::testBinaryDir();
}

// A host process of its own user session: its own runtime folder, offscreen,
// with the host's debug lines on standard error.
class HostProcess {
public:
    // Starts the program at once. Processes given the same `runtimeDir` meet as one session, which
    // is how the tests below choose between a second start and an independent first one.
    HostProcess(const QString &program, const QString &runtimeDir)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtimeDir);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        // Switches on the debug lines that `waitForLine()` looks for; without them the waits would
        // run until the process ends or the bound expires.
        environment.insert("QT_LOGGING_RULES", "tovra.host.debug=true");
        environment.insert("HOME", runtimeDir);
        environment.insert("XDG_CONFIG_HOME", runtimeDir + "/config");
        environment.insert("XDG_DATA_HOME", runtimeDir + "/data");
        // Lets the loader search the build folder even for a copy of the program started from
        // another place.
        environment.insert("LD_LIBRARY_PATH", binaryDir());
        _process.setProcessEnvironment(environment);
        _process.setProgram(program);
        _process.start();
    }
    // Ends a host that is still running, such as a first instance that would otherwise stay open.
    // The tests declare the session folder before the process, so the folder is removed after this
    // kill and wait.
    ~HostProcess()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(30000);
        }
    }

    // Reads standard error until `line` appears or the process ends; the bound
    // only keeps a broken build from hanging the run.
    bool waitForLine(const QString &line)
    {
        QDeadlineTimer bound(120000);
        while (!_errors.contains(line)) {
            if (_process.state() == QProcess::NotRunning || bound.hasExpired()) {
                // Picks up what was written between the last read and the end of the process; a
                // failing program's last line often arrives just there.
                _errors += QString::fromUtf8(_process.readAllStandardError());
                return _errors.contains(line);
            }
            // A round lasts a second at most, so the end of the process and the bound are looked
            // at even while nothing is printed.
            _process.waitForReadyRead(1000);
            _errors += QString::fromUtf8(_process.readAllStandardError());
        }
        return true;
    }

    // Also collects the remaining standard error, so `errors()` is complete afterwards. A crash
    // gives -1, which cannot be mistaken for an exit code, as those run from 0 to 255.
    int finish()
    {
        _process.waitForFinished(120000);
        _errors += QString::fromUtf8(_process.readAllStandardError());
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }

    const QString &errors() const { return _errors; }

private:
    QProcess _process;
    QString _errors;
};

// Resident KiB of this process's mapping that starts at `start`, from smaps; -1 if none.
long residentKib(const void *start)
{
    FILE *smaps = std::fopen("/proc/self/smaps", "re");
    if (!smaps) {
        return -1;
    }
    char line[4096];
    bool inside = false;
    long rss = -1;
    while (std::fgets(line, sizeof line, smaps)) {
        unsigned long from = 0;
        unsigned long to = 0;
        // Tells a mapping's header from the field lines under it. "7f10-7f20 r--p" has two hex
        // numbers with the dash before the first space; "Rss: 4096 kB" has not. Each header sets
        // `inside` anew, and only an exact start address matches, not an address somewhere within
        // a mapping.
        if (std::sscanf(line, "%lx-%lx ", &from, &to) == 2 && std::strchr(line, '-') < std::strchr(line, ' ')) {
            inside = from == reinterpret_cast<unsigned long>(start);
        } else if (inside && std::sscanf(line, "Rss: %ld kB", &rss) == 1) {
            break;
        }
    }
    std::fclose(smaps);
    return inside ? rss : -1;
}

// Reads one byte in each 4096, which is enough to bring every page into memory. The volatile read
// keeps the compiler from dropping or merging these accesses.
unsigned long sumOfPages(const unsigned char *bytes, std::size_t size)
{
    unsigned long sum = 0;
    for (std::size_t i = 0; i < size; i += 4096) {
        sum += *static_cast<const volatile unsigned char *>(bytes + i);
    }
    return sum;
}

#if defined(__linux__) && defined(MADV_PAGEOUT)
// Hidden to the tray, the host gives back the file pages it only reads; what it
// wrote stays, and what it reads again comes back unchanged.
TEST(WorkingSet, TrimmingPagesOutReadOnlyFilePagesAndKeepsWrittenMemory)
{
    constexpr std::size_t size = 4 << 20;
    TempDir dir;
    QByteArray bytes(qsizetype(size), '\0');
    // Marks each page with a value from 1 to 200: page 0 gets 1, page 199 gets 200, page 200 gets
    // 1 again. No mark is zero, so a page that came back blank would change the sum, which is
    // 100800 for these 1024 pages.
    for (std::size_t i = 0; i < size; i += 4096) {
        bytes[qsizetype(i)] = char(1 + (i / 4096) % 200);
    }
    const QString path = dir.writeFile(QStringLiteral("pages.bin"), bytes);
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fsync(fd); // written back, so the pages can simply be dropped
    void *mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto *pages = static_cast<const unsigned char *>(mapped);
    // Besides giving the value to compare with, this faults the file's pages in; `before` is
    // measured only after it.
    const unsigned long sum = sumOfPages(pages, size);
    // Memory the process wrote itself, with no file to read it back from; it must survive the
    // trim.
    std::vector<unsigned char> written(size, 7);
    const long before = residentKib(mapped);
    // 4 MiB are 4096 KiB, so at least 4032 must be resident; otherwise a low figure after the trim
    // would prove nothing.
    ASSERT_GE(before, long(size / 1024) - 64);
    // Tries the request on the last page alone, to learn whether the kernel supports it before the
    // trim is judged.
    if (::madvise(const_cast<unsigned char *>(pages) + size - 4096, 4096, MADV_PAGEOUT) != 0) {
        ::munmap(mapped, size);
        GTEST_SKIP() << "this kernel does not page out on request";
    }

    os::trimWorkingSet();
    // Measured before the sums are taken again, because reading the pages brings them back into
    // memory.
    EXPECT_LT(residentKib(mapped), before / 4);
    EXPECT_EQ(sumOfPages(pages, size), sum);
    // 1024 pages with a 7 each give 7168.
    EXPECT_EQ(sumOfPages(written.data(), size), 7ul * (size / 4096));
    ::munmap(mapped, size);
}
#endif

// Without a session bus in the environment, D-Bus clients are pointed at the
// user's standard bus, so that none of them starts one through dbus-launch.
TEST(SessionBusAddress, AStartWithoutABusNeverAutolaunchesOne)
{
    const QByteArray userBus = "unix:path=/run/user/" + QByteArray::number(getuid()) + "/bus";
    // `nullopt` stands for a variable that is not set, as opposed to one set to an empty text. In
    // the first row the runtime folder names a different place, which shows that a given address
    // wins. In the escaping row the slashes stay, while space, comma, equals sign, semicolon and
    // percent become %20, %2c, %3d, %3b and %25, since some of them separate parts of a D-Bus
    // address.
    const struct {
        const char *what;
        std::optional<QByteArray> address;
        std::optional<QByteArray> runtime;
        QByteArray expected;
    } cases[] = {
        {"a bus named in the environment is kept", "unix:path=/tmp/own-bus,guid=1", "/run/user/7",
         "unix:path=/tmp/own-bus,guid=1"},
        {"none: the runtime folder's bus", std::nullopt, "/run/user/1000", "unix:path=/run/user/1000/bus"},
        {"empty counts as none", "", "/run/user/1000", "unix:path=/run/user/1000/bus"},
        {"the folder's name is escaped", std::nullopt, "/tmp/a b,c=d;e%", "unix:path=/tmp/a%20b%2cc%3dd%3be%25/bus"},
        {"no runtime folder: the user's standard one", std::nullopt, std::nullopt, userBus},
        {"an empty runtime folder counts as none", std::nullopt, "", userBus},
    };
    for (const auto &c : cases) {
        // Both variables are set anew in each round, because the call below writes the bus address
        // itself and its result would otherwise be the next row's input.
        const ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", c.address);
        const ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", c.runtime);
        os::avoidSessionBusAutolaunch();
        EXPECT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS"), c.expected) << c.what;
    }
}

TEST(HostProcess, ASecondStartRaisesTheFirstAndEndsWithZero)
{
    const QString tovra = binaryDir() + "/Tovra";
    ASSERT_TRUE(QFile::exists(tovra)) << tovra.toStdString();
    TempDir session;

    HostProcess first(tovra, session.path());
    // The second start must wait for this line; started together, either process could become the
    // first instance.
    ASSERT_TRUE(first.waitForLine("window created")) << first.errors().toStdString();

    HostProcess second(tovra, session.path());
    EXPECT_EQ(second.finish(), 0) << second.errors().toStdString();
    EXPECT_FALSE(second.errors().contains("window created"));

    // Lines read earlier stay in `_errors`, so these two waits succeed whichever of the lines was
    // printed first.
    EXPECT_TRUE(first.waitForLine("a second start asked for the window")) << first.errors().toStdString();
    EXPECT_TRUE(first.waitForLine("window restored from the tray")) << first.errors().toStdString();

    // Another user session runs its own first instance.
    TempDir otherSession;
    HostProcess other(tovra, otherSession.path());
    EXPECT_TRUE(other.waitForLine("window created")) << other.errors().toStdString();
}

TEST(HostProcess, WithoutTheApplicationLibraryTheStartEndsWithOne)
{
    TempDir install;
    // Only the program is copied, so the folder it runs from holds no application library.
    const QString copy = install.filePath("Tovra");
    ASSERT_TRUE(QFile::copy(binaryDir() + "/Tovra", copy));
    TempDir session;
    HostProcess host(copy, session.path());
    EXPECT_EQ(host.finish(), 1) << host.errors().toStdString();
    EXPECT_TRUE(host.errors().contains("cannot start the application")) << host.errors().toStdString();

    // The failed start left the single instance free.
    HostProcess again(copy, session.path());
    // A start that found the instance still taken would end with 0, as the second start above
    // does; 1 means it went the whole way and failed for itself.
    EXPECT_EQ(again.finish(), 1);
    EXPECT_TRUE(again.errors().contains("cannot start the application"));
}

} // namespace
} // namespace tovra
