/*
 * Writes and reads files whose content other parties must not alter, with one implementation for
 * Windows and one for POSIX systems, chosen at compile time and reached through
 * TrustedFileStore::platform(). The Windows class converts paths and strings and leaves the work
 * to the win32 functions. The POSIX class makes the system calls itself: held and sealed writes
 * both go through createFresh, and readSealed accepts only a file with the kind of owner, mode and
 * link count that such a write leaves. Failures come back as null, false, an empty optional or an
 * empty string.
 */
#include "platform/trusted_file_store.h"

#include <QDir>
#include <QFile>

#ifdef _WIN32
#include "platform/win32/trusted_files_win32.h"

#include <vector>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovra {

namespace {

// 1048576 bytes. The POSIX reader compares the size before it allocates a buffer: a file of
// exactly this size is read, one byte more is refused.
constexpr qint64 kMaximumSealedSize = 1 << 20;

#ifdef _WIN32

class Win32HeldFile final : public HeldFile {
public:
    Win32HeldFile(QString path, win32::HeldFileHandle handle)
        : _path(std::move(path))
        , _handle(std::move(handle))
    {
    }
    QString path() const override { return _path; }

private:
    QString _path;
    win32::HeldFileHandle _handle;
};

class Win32TrustedFileStore final : public TrustedFileStore {
public:
    std::unique_ptr<HeldFile> writeHeld(const QString &path, const QByteArray &bytes) override
    {
        // toStdString keeps the length, so content with zero bytes in it passes through whole.
        win32::HeldFileHandle handle =
            win32::HeldFileHandle::write(QDir::toNativeSeparators(path).toStdWString(), bytes.toStdString());
        if (!handle.valid()) {
            return nullptr;
        }
        // The handle moves into the result, so the hold lasts as long as the returned object.
        // path() gives back the caller's spelling, not the native one.
        return std::make_unique<Win32HeldFile>(path, std::move(handle));
    }
    bool writeSealed(const QString &path, const QByteArray &bytes) override
    {
        return win32::writeSealedFile(QDir::toNativeSeparators(path).toStdWString(), bytes.toStdString());
    }
    std::optional<QByteArray> readSealed(const QString &path) override
    {
        const auto bytes = win32::readSealedFile(QDir::toNativeSeparators(path).toStdWString(), kMaximumSealedSize);
        if (!bytes) {
            return std::nullopt;
        }
        return QByteArray::fromStdString(*bytes);
    }
    QString userId() const override { return QString::fromStdWString(win32::currentUserSid()); }
    QString bootId() const override { return QString::fromStdWString(win32::currentBootId()); }
    bool prepareElevatedFolder(const QString &base, const QStringList &names,
                               QList<MovedAsideEntry> *movedAside = nullptr) override
    {
        std::vector<std::wstring> folders;
        for (const QString &name : names) {
            folders.push_back(name.toStdWString());
        }
        std::vector<std::pair<std::wstring, std::wstring>> moves;
        const bool holds = win32::prepareElevatedFolder(QDir::toNativeSeparators(base).toStdWString(), folders, &moves);
        // Copied out whatever `holds` says, so a caller also learns of moves made before a later
        // step failed. The entries are appended; what the list already held stays.
        if (movedAside) {
            for (const auto &[path, movedTo] : moves) {
                movedAside->append({QString::fromStdWString(path), QString::fromStdWString(movedTo)});
            }
        }
        return holds;
    }
    bool removeUserFile(const QString &path) override
    {
        return win32::removeUnredirectedFile(QDir::toNativeSeparators(path).toStdWString());
    }
};

#else

// Another process of this user could still write these files: there is no lock
// against it here, only owner-only files that no link redirects.
int createFresh(const QString &path, const QByteArray &bytes)
{
    const QByteArray name = QFile::encodeName(QDir::fromNativeSeparators(path));
    ::unlink(name.constData());
    // O_EXCL makes this fail if any entry, even a link, stands at the name after the unlink, so
    // the descriptor belongs to a file created here. That is why the result of unlink needs no
    // check.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    qint64 offset = 0;
    // One write may take only part of the bytes: of 10, if the first call takes 4, the next starts
    // at offset 4 and asks for 6. An interrupted call is repeated from the same offset, and empty
    // content skips the loop.
    while (offset < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + offset, size_t(bytes.size() - offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            ::close(fd);
            ::unlink(name.constData());
            return -1;
        }
        offset += written;
    }
    // The content counts as written only once the system has flushed it; otherwise the new file is
    // removed again.
    if (::fsync(fd) != 0) {
        ::close(fd);
        ::unlink(name.constData());
        return -1;
    }
    // The descriptor stays open and now belongs to the caller, which must close it.
    return fd;
}

class PosixHeldFile final : public HeldFile {
public:
    PosixHeldFile(QString path, int fd)
        : _path(std::move(path))
        , _fd(fd)
    {
    }
    // Closes without a check, so the constructor must get an open descriptor; writeHeld builds the
    // object only with one. The file itself stays on disk.
    ~PosixHeldFile() override { ::close(_fd); }
    QString path() const override { return _path; }

private:
    QString _path;
    int _fd;
};

class PosixTrustedFileStore final : public TrustedFileStore {
public:
    std::unique_ptr<HeldFile> writeHeld(const QString &path, const QByteArray &bytes) override
    {
        const int fd = createFresh(path, bytes);
        if (fd < 0) {
            return nullptr;
        }
        return std::make_unique<PosixHeldFile>(path, fd);
    }
    bool writeSealed(const QString &path, const QByteArray &bytes) override
    {
        const int fd = createFresh(path, bytes);
        // The result of close counts too, since some file systems report a failed write only
        // there.
        return fd >= 0 && ::close(fd) == 0;
    }
    std::optional<QByteArray> readSealed(const QString &path) override
    {
        const QByteArray name = QFile::encodeName(QDir::fromNativeSeparators(path));
        // Opened before it is examined: the checks below use the descriptor, so they describe the
        // very file that is read even if the name is re-pointed meanwhile.
        const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        std::optional<QByteArray> content;
        struct stat status {};
        // A second hard link would be another name through which the file can be reached, so only
        // one is accepted. For the mode, 0600 and 0644 pass, while 0664 has the group write bit
        // and is refused.
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()
            && status.st_nlink == 1 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 && status.st_size <= kMaximumSealedSize) {
            QByteArray bytes(qsizetype(status.st_size), '\0');
            qint64 offset = 0;
            while (offset < bytes.size()) {
                const ssize_t got = ::read(fd, bytes.data() + offset, size_t(bytes.size() - offset));
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    break;
                }
                offset += got;
            }
            // If the file shrank after fstat, read returns 0 early and the offset falls short; the
            // result then stays empty, so partial content is not returned.
            if (offset == bytes.size()) {
                content = std::move(bytes);
            }
        }
        ::close(fd);
        return content;
    }
    QString userId() const override { return QString::number(::geteuid()); }
    // The kernel's id of this boot.
    QString bootId() const override
    {
        QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.read(64)).trimmed() : QString();
    }
    // Every process of this user can still change these folders: here they are only
    // owner-only folders that are no link. The folders above `base` are the system's.
    // Any process of the user could take a name first as well, so nothing is moved
    // aside: a name that does not hold is refused.
    bool prepareElevatedFolder(const QString &base, const QStringList &names,
                               QList<MovedAsideEntry> * = nullptr) override
    {
        const QString top = QDir::cleanPath(QDir::fromNativeSeparators(base));
        struct stat status {};
        // lstat does not follow a link, so a `base` that is itself a link is refused. Without any
        // names there would be no folder to check for ownership, so that is refused too.
        if (!QDir::isAbsolutePath(top) || names.isEmpty() || ::lstat(QFile::encodeName(top).constData(), &status) != 0
            || !S_ISDIR(status.st_mode)) {
            return false;
        }
        QString path = top;
        for (const QString &name : names) {
            // Each name must be a single component: ".." or a separator would lead out of the
            // folder just checked.
            if (name.isEmpty() || name == u"." || name == u".." || name.contains(QLatin1Char('/'))
                || name.contains(QLatin1Char('\\'))) {
                return false;
            }
            path += QLatin1Char('/') + name;
            const QByteArray encoded = QFile::encodeName(path);
            // An existing entry is no failure yet; it has to pass the same checks as a new folder.
            // With names "a" and "b", "a" is checked before "b" is made inside it.
            if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
            if (::lstat(encoded.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()
                || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                return false;
            }
        }
        return true;
    }
    // Walks the path folder by folder without following a link, then unlinks the
    // name in the folder it reached.
    bool removeUserFile(const QString &path) override
    {
        const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
        const QStringList names = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!QDir::isAbsolutePath(clean) || names.isEmpty()) {
            return false;
        }
        int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Stops before the last name: for "/a/b/c" it opens "a", then "b", and leaves "c" to
        // unlinkat. Each step starts from the open folder, so renaming a folder above cannot
        // divert the walk.
        for (qsizetype index = 0; folder >= 0 && index + 1 < names.size(); ++index) {
            const int next = ::openat(folder, QFile::encodeName(names[index]).constData(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Saved because close may overwrite errno.
            const int error = errno;
            ::close(folder);
            if (next < 0) {
                // A missing folder means nothing is left at the path, which counts as success; a
                // link on the way gives another error and false.
                return error == ENOENT;
            }
            folder = next;
        }
        if (folder < 0) {
            return false;
        }
        // Acts on the name itself: a link there is removed as the link, and with flags 0 a folder
        // is refused.
        const bool removed = ::unlinkat(folder, QFile::encodeName(names.last()).constData(), 0) == 0 || errno == ENOENT;
        ::close(folder);
        return removed;
    }
};

#endif

} // namespace

// The store is built on the first call and shared by all callers until the program ends. It has no
// fields, so calls share no state through it.
TrustedFileStore &TrustedFileStore::platform()
{
#ifdef _WIN32
    static Win32TrustedFileStore store;
#else
    static PosixTrustedFileStore store;
#endif
    return store;
}

} // namespace tovra
