#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tovra {

// A file written by TrustedFileStore::writeHeld. While it lives, no other process
// can change, replace or delete the file; others may still read it. Destroying it
// lets go (delete the file only afterwards: the hold refuses deletion too).
class HeldFile {
public:
    virtual ~HeldFile() = default;
    virtual QString path() const = 0;
};

// An entry that stood where TrustedFileStore::prepareElevatedFolder makes a folder,
// and the name it was moved to.
struct MovedAsideEntry {
    QString path;
    QString movedTo;
    bool operator==(const MovedAsideEntry &) const = default;
};

// The elevated engine, the SYSTEM service host and the elevated stop read files by
// path. They get them only in a folder that no process of the user can change or
// re-point (prepareElevatedFolder); inside it a file is trusted while we hold it, or
// when only an elevated process could have written it.
class TrustedFileStore {
public:
    virtual ~TrustedFileStore() = default;

    // Writes `bytes` as a new file at `path` (one already there is removed first, a
    // link is never followed) and holds it until the result goes, so that what a
    // reader gets is what was checked. Readable by its owner and by administrators
    // and SYSTEM only. Null when the file cannot be written in full.
    virtual std::unique_ptr<HeldFile> writeHeld(const QString &path, const QByteArray &bytes) = 0;

    // A file that outlives this process (a journal, a record of what we changed):
    // only administrators and SYSTEM may change it. False when it cannot be written.
    virtual bool writeSealed(const QString &path, const QByteArray &bytes) = 0;
    // The bytes of a file that writeSealed wrote; none when the file is missing or a
    // process without administrator rights could have written or changed it.
    virtual std::optional<QByteArray> readSealed(const QString &path) = 0;

    // This user's id as the system names it (the SID on Windows), the same elevated
    // or not; "" when it cannot be read.
    virtual QString userId() const = 0;

    // The boot this machine runs in: an opaque id, compared only for equality, that no
    // other boot of the machine has; "" when it cannot be told. A record of something
    // that lasts only until a reboot (a route in the active store) carries it, so that
    // after a reboot the record names nothing of ours.
    virtual QString bootId() const = 0;

    // `base` followed by one folder for each of `names`, created when missing, as a
    // folder whose files an elevated or SYSTEM reader may open by path: no component
    // of the path is a link or reparse point, no one but administrators and SYSTEM
    // may take `base` or a folder above it away, and each of `names` is owned by
    // Administrators with no right for anyone else to change it or what is in it.
    // One of `names` that someone else took first (a folder they may change, a link,
    // a file) is moved aside in its own folder without being followed (a link is
    // moved as the link) and the folder is made in its place; each move is added to
    // `movedAside`. False when any of it does not hold. Checked again before each
    // hand-over.
    virtual bool prepareElevatedFolder(const QString &base, const QStringList &names,
                                       QList<MovedAsideEntry> *movedAside = nullptr) = 0;

    // Removes the file at `path` in a folder the user can change, unless the path
    // reaches it through a link or reparse point (so that a folder re-pointed
    // elsewhere never has us delete a file there). True when nothing is left at `path`.
    virtual bool removeUserFile(const QString &path) = 0;

    // The store of this platform: share modes and access lists on Windows; owner-only
    // files and folders of this user elsewhere.
    static TrustedFileStore &platform();
};

} // namespace tovra
