/*
 * Carries out the installer hand-off with POSIX calls: it hashes the file, creates a named
 * semaphore as the ready signal, spawns the installer and waits for it. PosixHandoffSystem gives
 * out objects owning a descriptor, a semaphore or tracking a child, and casts them back to its own
 * types when they return through the abstract interfaces. The descriptor from openShared serves
 * both the hash and the spawn, so the two act on one file. Hashing and random bytes depend on
 * openSsl() and fail when it returns null.
 */
#include "runner/os/handoff_system.h"

#include "platform/open_ssl_on_demand.h"
#include "runner/os/text_conversion.h"

#include <cerrno>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tovra::os {

namespace {

// A named semaphore stands in for the named event: its name is the event name
// behind the "/" that POSIX names begin with.
std::string semaphoreName(const std::string &eventName)
{
    return "/" + eventName;
}

class PosixInstallerFile final : public InstallerFile {
public:
    explicit PosixInstallerFile(int fd) : _fd(fd) {}
    ~PosixInstallerFile() override { ::close(_fd); }

    int descriptor() const { return _fd; }

    // Reading begins at the descriptor's current offset, which is 0 after openShared, and moves it
    // to the end of the file.
    bool sha256(Sha256Digest &digest) override
    {
        const OpenSslFunctions *ssl = openSsl();
        EVP_MD_CTX *context = ssl ? ssl->mdCtxNew() : nullptr;
        if (!context) {
            return false;
        }
        bool ok = ssl->digestInit(context, ssl->sha256(), nullptr) == 1;
        std::vector<unsigned char> chunk(kHashChunkSize);
        while (ok) {
            const ssize_t got = ::read(_fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Zero is the end of the file and keeps ok true; a negative result other than EINTR
            // fails the hash.
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            ok = ssl->digestUpdate(context, chunk.data(), static_cast<std::size_t>(got)) == 1;
        }
        unsigned int length = 0;
        // The length must equal the 32 bytes of the array, so a digest of another size is refused.
        ok = ok && ssl->digestFinal(context, digest.data(), &length) == 1 && length == digest.size();
        ssl->mdCtxFree(context);
        return ok;
    }

private:
    int _fd;
};

class PosixReadyEvent final : public ReadyEvent {
public:
    PosixReadyEvent(sem_t *semaphore, std::string name) : _semaphore(semaphore), _name(std::move(name)) {}
    // Unlinking removes the name so that none stays behind in the system; a process that has
    // already opened the semaphore can go on using it.
    ~PosixReadyEvent() override
    {
        ::sem_close(_semaphore);
        ::sem_unlink(_name.c_str());
    }

    sem_t *semaphore() const { return _semaphore; }

private:
    sem_t *_semaphore;
    std::string _name;
};

// Follows the child through waitpid with WNOHANG, so neither the check nor the destructor blocks.
// Once _ended is set the pid is not waited for again, as the system may give a reaped pid to
// another process.
class PosixInstallerProcess final : public InstallerProcess {
public:
    explicit PosixInstallerProcess(pid_t pid) : _pid(pid) {}
    // A still running installer is left running (it waits for this process to end);
    // one that already ended is reaped.
    ~PosixInstallerProcess() override
    {
        if (!_ended) {
            int status = 0;
            ::waitpid(_pid, &status, WNOHANG);
        }
    }

    // True once the process has ended (reaping it).
    bool ended()
    {
        if (_ended) {
            return true;
        }
        int status = 0;
        const pid_t got = ::waitpid(_pid, &status, WNOHANG);
        // A result of 0 means the child still runs. ECHILD means there is no such child left to
        // wait for, and counts as ended.
        if (got == _pid || (got < 0 && errno == ECHILD)) {
            _ended = true;
        }
        return _ended;
    }

private:
    pid_t _pid;
    bool _ended = false;
};

timespec monotonicNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec addMilliseconds(timespec at, std::int64_t ms)
{
    at.tv_sec += static_cast<time_t>(ms / 1000);
    at.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    // The carry keeps tv_nsec below one second, as sem_clockwait requires. Adding 20 ms to 10 s
    // and 990000000 ns gives 1010000000 ns, which becomes 11 s and 10000000 ns. One carry is
    // enough, since less than a second is added here.
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

bool notBefore(const timespec &a, const timespec &b)
{
    // Equal times count as reached, so a deadline is over at its exact instant.
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

class PosixHandoffSystem final : public HandoffSystem {
public:
    std::unique_ptr<InstallerFile> openShared(const std::u16string &path) override
    {
        const std::string native = wideToUtf8(path);
        if (native.empty()) {
            return nullptr;
        }
        // There are no share modes here; the start executes this very descriptor
        // instead, so a file renamed into the path afterwards is never run.
        const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            return nullptr;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return std::make_unique<PosixInstallerFile>(fd);
    }

    bool randomBytes(HandoffNonce &nonce) override
    {
        const OpenSslFunctions *ssl = openSsl();
        return ssl && ssl->randBytes(nonce.data(), static_cast<int>(nonce.size())) == 1;
    }

    std::unique_ptr<ReadyEvent> createReadyEvent(const std::string &name) override
    {
        const std::string semName = semaphoreName(name);
        // O_EXCL makes the call fail when the name already exists, so an existing semaphore is not
        // reused. The mode 0600 grants access to the owner alone, and the value 0 means not
        // signalled.
        sem_t *semaphore = ::sem_open(semName.c_str(), O_CREAT | O_EXCL, 0600, 0);
        if (semaphore == SEM_FAILED) {
            return nullptr;
        }
        return std::make_unique<PosixReadyEvent>(semaphore, semName);
    }

    std::uint32_t currentProcessId() override { return static_cast<std::uint32_t>(::getpid()); }

    StartOutcome startElevated(const InstallerStart &start, InstallerFile &verified) override
    {
        StartOutcome outcome;
        // An InstallerFile of another type has no descriptor to run, so it is reported as EINVAL
        // without a start.
        auto *file = dynamic_cast<PosixInstallerFile *>(&verified);
        if (!file) {
            outcome.error = static_cast<std::uint32_t>(EINVAL);
            return outcome;
        }
        const std::string path = wideToUtf8(start.path);
        const std::string folder = wideToUtf8(start.workingFolder);
        // The verified descriptor, seen through this process's descriptor table.
        const std::string image =
            "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(file->descriptor());

        // The first word is the installer's own path, so the child sees that as argv[0] although
        // the image executed is the /proc entry.
        std::vector<std::string> words;
        words.push_back(path);
        words.insert(words.end(), start.arguments.begin(), start.arguments.end());
        // Pointers are taken only after words is complete, because adding to it could move the
        // strings they point into.
        std::vector<char *> argv;
        for (std::string &word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        if (::posix_spawn_file_actions_init(&actions) != 0) {
            outcome.error = static_cast<std::uint32_t>(ENOMEM);
            return outcome;
        }
        // With an empty folder the child keeps this process's working directory. The change of
        // directory does not affect image, which is an absolute path.
        int error = folder.empty() ? 0 : ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        pid_t pid = -1;
        if (error == 0) {
            // posix_spawn returns the error code itself, so errno is not consulted.
            error = ::posix_spawn(&pid, image.c_str(), &actions, nullptr, argv.data(), environ);
        }
        ::posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            outcome.error = static_cast<std::uint32_t>(error);
            return outcome;
        }
        outcome.started = true;
        outcome.process = std::make_unique<PosixInstallerProcess>(pid);
        return outcome;
    }

    WaitOutcome waitForReady(ReadyEvent &event, InstallerProcess *process, std::uint32_t limitMs) override
    {
        auto *ready = dynamic_cast<PosixReadyEvent *>(&event);
        auto *child = dynamic_cast<PosixInstallerProcess *>(process);
        // A null process is accepted and leaves only the semaphore and the limit to end the wait;
        // a non-null one of another type fails.
        if (!ready || (process && !child)) {
            return WaitOutcome::Failed;
        }
        sem_t *semaphore = ready->semaphore();
        // The deadline is fixed once, so the slices cannot stretch the limit, and the monotonic
        // clock keeps it unaffected by changes of the wall clock.
        const timespec deadline = addMilliseconds(monotonicNow(), limitMs);
        // A semaphore cannot be polled together with a process, so wait on it in
        // short slices and look at the process in between.
        for (;;) {
            const timespec now = monotonicNow();
            timespec sliceEnd = addMilliseconds(now, 20);
            // The last slice is cut at the deadline: with 5 ms left it waits 5 ms, not 20.
            if (notBefore(sliceEnd, deadline)) {
                sliceEnd = deadline;
            }
            if (::sem_clockwait(semaphore, CLOCK_MONOTONIC, &sliceEnd) == 0) {
                return WaitOutcome::Ready;
            }
            // A timeout or an interrupting signal only ends the slice, and the checks below decide
            // whether to go on.
            if (errno != ETIMEDOUT && errno != EINTR) {
                return WaitOutcome::Failed;
            }
            if (child && child->ended()) {
                // The installer may have posted just after the slice ran out and then ended, so
                // the semaphore is tried once more and a post wins over the end.
                return ::sem_trywait(semaphore) == 0 ? WaitOutcome::Ready : WaitOutcome::ProcessEnded;
            }
            if (notBefore(monotonicNow(), deadline)) {
                // The same last try applies at the limit, so a post that came just after the final
                // slice still counts as Ready.
                return ::sem_trywait(semaphore) == 0 ? WaitOutcome::Ready : WaitOutcome::TimedOut;
            }
        }
    }

    // There is no elevation prompt to decline here; a start refused as cancelled
    // carries this code.
    std::uint32_t cancelledErrorCode() const override { return static_cast<std::uint32_t>(ECANCELED); }
};

} // namespace

std::unique_ptr<HandoffSystem> createNativeHandoffSystem()
{
    return std::make_unique<PosixHandoffSystem>();
}

} // namespace tovra::os
