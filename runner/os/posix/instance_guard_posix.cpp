/*
 * Lets one process per folder hold an flock on a lock file, and gives it a listening Unix socket
 * through which later starts can wake it. claim() takes the lock first and only then replaces the
 * socket file, so the socket belongs to the lock holder. A process told AlreadyRunning can call
 * activateRunningInstance(), which connects and sends one byte. The holder can watch
 * activationDescriptor() and drain the queue with takeActivationRequests(). Folder and descriptors
 * are kept in State, and release() undoes a claim from whatever stage it reached.
 */
#include "runner/os/instance_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovra::os {

namespace {

constexpr const char *kLockName = "Tovra.Client.lock";
constexpr const char *kSocketName = "Tovra.Client.sock";

// The user's runtime folder; without one, a private folder in /tmp that must be
// ours and closed to everyone else (it holds the activation socket).
std::string defaultDirectory()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        return runtime;
    }
    const std::string fallback = "/tmp/tovra-" + std::to_string(::getuid());
    // EEXIST is accepted because an earlier run may have made the folder; the checks below then
    // decide whether it can be used.
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link under this name fails the directory test.
    // The mask 077 covers the group and other bits: mode 0700 passes, 0750 is refused.
    if (::lstat(fallback.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()
        || (info.st_mode & 077) != 0) {
        return {};
    }
    return fallback;
}

bool fillAddress(const std::string &path, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The closing zero needs room too: where sun_path has 108 bytes, a path of 107 fits and one of
    // 108 does not.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

struct InstanceGuard::State {
    std::string directory;
    int lockFd = -1;
    int listenFd = -1;
    // Set only after claim() has succeeded in full, so that release() in a refused process leaves
    // the running instance's socket file alone.
    bool first = false;

    std::string path(const char *name) const { return directory + "/" + name; }
};

InstanceGuard::InstanceGuard(std::string directory) : _state(std::make_unique<State>())
{
    _state->directory = std::move(directory);
}

InstanceGuard::~InstanceGuard()
{
    release();
}

InstanceGuard::Claim InstanceGuard::claim()
{
    // A second claim must drop the first: flock also conflicts between two separate opens within
    // one process.
    release();
    if (_state->directory.empty()) {
        _state->directory = defaultDirectory();
        if (_state->directory.empty()) {
            return Claim::Failed;
        }
    }
    // The lock lives as long as the open file does, so without O_CLOEXEC a started program could
    // keep it after this process ends.
    _state->lockFd = ::open(_state->path(kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_state->lockFd < 0) {
        return Claim::Failed;
    }
    if (::flock(_state->lockFd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? Claim::AlreadyRunning : Claim::Failed;
    }

    // Holding the lock, any socket file left behind is stale.
    sockaddr_un address{};
    const std::string socketPath = _state->path(kSocketName);
    if (!fillAddress(socketPath, address)) {
        release();
        return Claim::Failed;
    }
    ::unlink(socketPath.c_str());
    _state->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_state->listenFd < 0
        || ::bind(_state->listenFd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::listen(_state->listenFd, 8) != 0) {
        release();
        return Claim::Failed;
    }
    _state->first = true;
    return Claim::First;
}

bool InstanceGuard::activateRunningInstance()
{
    sockaddr_un address{};
    if (_state->directory.empty() || !fillAddress(_state->path(kSocketName), address)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool delivered = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (delivered) {
        const char request = 'R';
        // With MSG_NOSIGNAL a peer that has gone makes send fail instead of raising SIGPIPE, which
        // by default ends the process.
        delivered = ::send(fd, &request, 1, MSG_NOSIGNAL) == 1;
    }
    ::close(fd);
    return delivered;
}

void InstanceGuard::release()
{
    // The socket goes before the lock: once the lock is free, another process may bind its own
    // socket at this path, and unlinking then would remove that one.
    if (_state->listenFd >= 0) {
        ::close(_state->listenFd);
        _state->listenFd = -1;
    }
    if (_state->first) {
        ::unlink(_state->path(kSocketName).c_str());
        _state->first = false;
    }
    // The lock file itself stays: removing it would let a third instance lock a new file.
    if (_state->lockFd >= 0) {
        ::close(_state->lockFd);
        _state->lockFd = -1;
    }
}

int InstanceGuard::activationDescriptor() const
{
    return _state->listenFd;
}

bool InstanceGuard::takeActivationRequests()
{
    bool any = false;
    while (_state->listenFd >= 0) {
        // The connection itself is the request, so its byte is not read. The listening socket is
        // non-blocking, so an empty queue ends the loop, and several waiting connections give a
        // single true.
        const int connection = ::accept4(_state->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        ::close(connection);
        any = true;
    }
    return any;
}

} // namespace tovra::os
