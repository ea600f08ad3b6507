#pragma once

#include "platform/protected_storage.h"

#include <QHash>

#include <memory>

namespace tovra {

// Protected storage that keeps what it read in memory, so that the many reads of
// the same few entries (every backend call reads the tokens) do not each become a
// round trip to the desktop's secret service, waking the client even when hidden.
// A write or removal forgets the entry: the next read asks the store again, so a
// read-back after a write still checks what the store holds. Failures are not kept.
class CachingProtectedStorage final : public ProtectedStorage {
public:
    explicit CachingProtectedStorage(std::unique_ptr<ProtectedStorage> store);

    QCoro::Task<std::optional<QString>> read(const QString &key) override;
    QCoro::Task<void> write(const QString &key, const QString &value) override;
    QCoro::Task<void> remove(const QString &key) override;

private:
    void forget(const QString &key);

    std::unique_ptr<ProtectedStorage> _store;
    QHash<QString, std::optional<QString>> _known;
    // Per key, bumped by every write and removal: a read that was under way
    // meanwhile may have seen the old value and is not kept.
    QHash<QString, quint64> _changes;
};

} // namespace tovra
