/*
 * Plays both sides of the guarded files on a real file system: the client's holds, seals and
 * elevated folders, and a user process that tries to change them. Paths are compared through
 * key(), so spelling and letter case do not matter. Holds live in a set shared with the HeldFile
 * objects, seals are digests, and elevated folders are a list that prepareElevatedFolder extends.
 * The user-side methods consult these records before they touch the disk, because the real file
 * system would not refuse them.
 */
#include "tests/support/simulated_trusted_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

namespace tovra {

namespace {

QByteArray digest(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

// Removing first takes away an old file, or a link itself rather than its target. NewOnly then
// fails if something still stands at the path, such as a folder.
bool writeFresh(const QString &path, const QByteArray &bytes)
{
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(bytes) == bytes.size() && file.flush();
}

// A hold lasts as long as this object: the constructor enters the key and the destructor takes it
// out. The set is shared by pointer, so a hold may outlive the store. It keeps no count per key,
// which is why writeHeld refuses a path that is already held.
class SimulatedHeldFile final : public HeldFile {
public:
    SimulatedHeldFile(QString path, QString key, std::shared_ptr<QSet<QString>> held)
        : _path(std::move(path))
        , _key(std::move(key))
        , _held(std::move(held))
    {
        _held->insert(_key);
    }
    ~SimulatedHeldFile() override { _held->remove(_key); }
    QString path() const override { return _path; }

private:
    QString _path;
    QString _key;
    std::shared_ptr<QSet<QString>> _held;
};

// The path and each folder above it.
QStringList pathAndParents(const QString &path)
{
    QStringList out;
    for (QString at = QDir::cleanPath(path); !at.isEmpty();) {
        out << at;
        const QString parent = QFileInfo(at).path();
        // The root is its own parent, which ends the walk: "/a/b" gives "/a/b", "/a" and "/".
        if (parent == at) {
            break;
        }
        at = parent;
    }
    return out;
}

bool reachedThroughLink(const QString &path)
{
    for (const QString &at : pathAndParents(path)) {
        if (QFileInfo(at).isSymLink()) {
            return true;
        }
    }
    return false;
}

bool plainName(const QString &name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(QLatin1Char('/'))
        && !name.contains(QLatin1Char('\\'));
}

} // namespace

QString SimulatedTrustedFiles::key(const QString &path)
{
    // The comparison is by text, with no link resolved: "/tmp/Run/../A.json" and "/tmp/a.json"
    // give the same key.
    return QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(path)).absoluteFilePath()).toLower();
}

std::unique_ptr<HeldFile> SimulatedTrustedFiles::writeHeld(const QString &path, const QByteArray &bytes)
{
    const QString local = QDir::fromNativeSeparators(path);
    if (isHeld(path) || !writeFresh(local, bytes)) {
        return nullptr;
    }
    _heldWrites << path;
    return std::make_unique<SimulatedHeldFile>(path, key(path), _held);
}

bool SimulatedTrustedFiles::writeSealed(const QString &path, const QByteArray &bytes)
{
    if (!writeFresh(QDir::fromNativeSeparators(path), bytes)) {
        return false;
    }
    _sealed.insert(key(path), digest(bytes));
    return true;
}

std::optional<QByteArray> SimulatedTrustedFiles::readSealed(const QString &path)
{
    QFile file(QDir::fromNativeSeparators(path));
    const auto sealed = _sealed.constFind(key(path));
    if (sealed == _sealed.constEnd() || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    // The seal is compared with the bytes just read and returned, so a caller gets exactly the
    // content that was checked.
    if (digest(bytes) != *sealed) {
        return std::nullopt; // written by someone else since
    }
    return bytes;
}

bool SimulatedTrustedFiles::prepareElevatedFolder(const QString &base, const QStringList &names,
                                                  QList<MovedAsideEntry> *movedAside)
{
    const QString top = QDir::cleanPath(QDir::fromNativeSeparators(base));
    if (!QDir::isAbsolutePath(top) || names.isEmpty() || !QFileInfo(top).isDir() || reachedThroughLink(top)) {
        return false;
    }
    for (const QString &folder : userFolders) {
        const QString owned = key(folder);
        // The added slash keeps a sibling apart: with "/home/ann" as a user folder, "/home/ann/x"
        // is refused but "/home/ann2" is not.
        if (key(top) == owned || key(top).startsWith(owned + QLatin1Char('/'))) {
            return false;
        }
    }
    QString path = top;
    for (const QString &name : names) {
        if (!plainName(name)) {
            return false;
        }
        path += QLatin1Char('/') + name;
        const QFileInfo entry(path);
        // A folder is reused only if this object made it and it is still a real folder. One that
        // was there before is moved aside, even if it looks right.
        const bool ours = !entry.isSymLink() && entry.isDir()
            && std::any_of(_elevatedFolders.cbegin(), _elevatedFolders.cend(),
                           [&](const QString &made) { return key(made) == key(path); });
        if (ours) {
            continue;
        }
        if (entry.exists() || entry.isSymLink()) {
            // Made by a process of the user (a folder, a link, a file): renamed as it
            // is, a link as the link.
            const bool held = std::any_of(heldOpenByUser.cbegin(), heldOpenByUser.cend(),
                                          [&](const QString &open) { return key(open) == key(path); });
            // A random name, as Windows' side draws one (no name can be taken beforehand).
            QString aside;
            while (aside.isEmpty() || QFileInfo(aside).exists() || QFileInfo(aside).isSymLink()) {
                QByteArray random(16, '\0');
                // Four 32-bit numbers fill the 16 bytes, which become 32 hex digits in the name.
                QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(random.data()), 4);
                aside = path + QStringLiteral(".aside-") + QString::fromLatin1(random.toHex());
            }
            if (held || !QDir().rename(path, aside)) {
                return false;
            }
            if (movedAside) {
                movedAside->append({path, aside});
            }
        }
        if (!QDir().mkdir(path)) {
            return false;
        }
        // Recorded at each level, so when a later name fails, the folders made before it stay and
        // a second call reuses them.
        _elevatedFolders << path;
    }
    return true;
}

bool SimulatedTrustedFiles::removeUserFile(const QString &path)
{
    const QString local = QDir::cleanPath(QDir::fromNativeSeparators(path));
    // Only the folders above are checked for links. A link in the last place is removed as the
    // link, unless it leads to a folder, which is refused like a folder.
    if (reachedThroughLink(QFileInfo(local).path())) {
        return false;
    }
    const QFileInfo file(local);
    if (!file.exists() && !file.isSymLink()) {
        return true;
    }
    return !file.isDir() && QFile::remove(local);
}

bool SimulatedTrustedFiles::userRepoint(const QString &folder, const QString &target)
{
    const QString local = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    const QString moving = key(local);
    for (const QString &elevated : _elevatedFolders) {
        const QString guarded = key(elevated);
        // With "/p/tovra" elevated, this refuses "/p/tovra" itself, "/p/tovra/run" inside it and
        // "/p" above it, since moving a parent would carry the guarded folder away.
        if (moving == guarded || moving.startsWith(guarded + QLatin1Char('/'))
            || guarded.startsWith(moving + QLatin1Char('/'))) {
            return false;
        }
    }
    const QFileInfo existing(local);
    if (existing.exists() || existing.isSymLink()) {
        QString aside;
        for (int serial = 1; aside.isEmpty() || QFileInfo::exists(aside); ++serial) {
            aside = local + QStringLiteral(".moved-%1").arg(serial);
        }
        if (!QDir().rename(local, aside)) {
            return false;
        }
    }
    return QFile::link(QDir::cleanPath(QDir::fromNativeSeparators(target)), local);
}

bool SimulatedTrustedFiles::isHeld(const QString &path) const { return _held->contains(key(path)); }

bool SimulatedTrustedFiles::inElevatedFolder(const QString &path) const
{
    const QString file = key(path);
    for (const QString &elevated : _elevatedFolders) {
        if (file.startsWith(key(elevated) + QLatin1Char('/'))) {
            return true;
        }
    }
    return false;
}

bool SimulatedTrustedFiles::userChange(const QString &path, const QByteArray &bytes, bool append)
{
    // Refused before the file is opened, because opening with Truncate would already empty it.
    if (isHeld(path) || inElevatedFolder(path)) {
        return false; // a sharing violation, or no right to write there
    }
    QFile file(QDir::fromNativeSeparators(path));
    if (!file.open(append ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate))) {
        return false;
    }
    return file.write(bytes) == bytes.size() && file.flush();
}

bool SimulatedTrustedFiles::userWrite(const QString &path, const QByteArray &bytes) { return userChange(path, bytes, false); }

bool SimulatedTrustedFiles::userAppend(const QString &path, const QByteArray &bytes) { return userChange(path, bytes, true); }

} // namespace tovra
