#pragma once

// The runtime folder as Windows guards it, for the simulated Windows: what the client
// holds, no other process can change, replace or delete until it lets go; what it
// sealed counts only while it is byte for byte what the client wrote. The files are
// real files (real stand-in children read them); `userWrite` and `userAppend` are a
// process of the user without administrator rights, which the holds refuse.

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

    // A non-elevated process writes the whole file, or appends to it; false (and
    // nothing changes) while the client holds it.
    bool userWrite(const QString &path, const QByteArray &bytes);
    bool userAppend(const QString &path, const QByteArray &bytes);

    bool isHeld(const QString &path) const;
    // Paths written by writeHeld so far, in order.
    QStringList heldWrites() const { return _heldWrites; }

private:
    static QString key(const QString &path);
    bool userChange(const QString &path, const QByteArray &bytes, bool append);

    std::shared_ptr<QSet<QString>> _held = std::make_shared<QSet<QString>>();
    QHash<QString, QByteArray> _sealed; // path -> SHA-256 of what was written
    QStringList _heldWrites;
};

} // namespace tovra
