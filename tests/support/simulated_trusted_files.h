#pragma once

// The runtime folder as Windows guards it, for the simulated Windows: what the client
// holds, no other process can change, replace or delete until it lets go; what it
// sealed counts only while it is byte for byte what the client wrote; a folder that
// prepareElevatedFolder made is the administrators' alone. The files and folders are
// real (real stand-in children read them); `userWrite`, `userAppend` and
// `userRepoint` are a process of the user without administrator rights, which the
// holds and the administrators' folders refuse.

#include "platform/trusted_file_store.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <memory>

namespace tovra {

class SimulatedTrustedFiles final : public TrustedFileStore {
public:
    std::unique_ptr<HeldFile> writeHeld(const QString &path, const QByteArray &bytes) override;
    bool writeSealed(const QString &path, const QByteArray &bytes) override;
    std::optional<QByteArray> readSealed(const QString &path) override;
    QString userId() const override { return userSid; }
    QString bootId() const override { return machineBootId; }
    bool prepareElevatedFolder(const QString &base, const QStringList &names,
                               QList<MovedAsideEntry> *movedAside = nullptr) override;
    bool removeUserFile(const QString &path) override;

    // The user the client runs for: two users of one machine get two folders.
    QString userSid = QStringLiteral("S-1-5-21-3623811015-3361044348-30300820-1013");
    // The boot the machine runs in; a reboot gives it another ("" when it cannot be told).
    QString machineBootId = QStringLiteral("boot-1");
    // Entries a process of the user holds open without letting them be renamed: they
    // cannot be moved aside.
    QStringList heldOpenByUser;
    // Folders that belong to the user (their profile, say): whatever is in them, the
    // user can take away, so no folder of the administrators is made there.
    QStringList userFolders;

    // A non-elevated process writes the whole file, or appends to it; false (and
    // nothing changes) while the client holds it.
    bool userWrite(const QString &path, const QByteArray &bytes);
    bool userAppend(const QString &path, const QByteArray &bytes);

    // A non-elevated process moves `folder` aside and puts a directory link to `target`
    // in its place (a mount-point junction, which takes no privilege on Windows).
    // False (and nothing changes) for a folder of the administrators, one inside such
    // a folder, and one above it (the system's folders, such as ProgramData).
    bool userRepoint(const QString &folder, const QString &target);

    bool isHeld(const QString &path) const;
    // Folders prepareElevatedFolder made so far, in order.
    QStringList elevatedFolders() const { return _elevatedFolders; }
    // Paths written by writeHeld so far, in order.
    QStringList heldWrites() const { return _heldWrites; }

private:
    static QString key(const QString &path);
    bool userChange(const QString &path, const QByteArray &bytes, bool append);
    bool inElevatedFolder(const QString &path) const;

    std::shared_ptr<QSet<QString>> _held = std::make_shared<QSet<QString>>();
    QHash<QString, QByteArray> _sealed; // path -> SHA-256 of what was written
    QStringList _heldWrites;
    QStringList _elevatedFolders;
};

} // namespace tovra
