#pragma once

#include <QByteArray>
#include <QString>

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

// The runtime folder under LOCALAPPDATA can be written by every process of the
// user, but the elevated engine, the SYSTEM service host and the elevated stop read
// files from it. A file is trusted there only while we hold it, or when only an
// elevated process could have written it.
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

    // The store of this platform: share modes and access lists on Windows; owner-only
    // files of this user elsewhere.
    static TrustedFileStore &platform();
};

} // namespace tovra
