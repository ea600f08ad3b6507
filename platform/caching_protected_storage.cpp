/*
 * Serves repeated reads from memory and passes misses, writes and removals to the wrapped store; a
 * change count per key decides whether a finished read may be kept.
 */
#include "platform/caching_protected_storage.h"

namespace tovra {

CachingProtectedStorage::CachingProtectedStorage(std::unique_ptr<ProtectedStorage> store)
    : _store(std::move(store))
{
}

QCoro::Task<std::optional<QString>> CachingProtectedStorage::read(const QString &key)
{
    // Copied because the caller's string may be gone once the coroutine has suspended.
    const QString name = key;
    if (const auto known = _known.constFind(name); known != _known.constEnd()) {
        co_return *known;
    }
    const quint64 changesBefore = _changes.value(name);
    std::optional<QString> value = co_await _store->read(name);
    // If a write starts while the store is being read, the count goes from, say, 0 to 1, and the
    // value is returned but not kept.
    if (_changes.value(name) == changesBefore) {
        _known.insert(name, value);
    }
    co_return value;
}

QCoro::Task<void> CachingProtectedStorage::write(const QString &key, const QString &value)
{
    const QString name = key;
    forget(name);
    try {
        co_await _store->write(name, value);
    } catch (...) {
        forget(name);
        throw;
    }
    // Forgotten again because a read made during the write may have kept the old value.
    forget(name);
}

QCoro::Task<void> CachingProtectedStorage::remove(const QString &key)
{
    const QString name = key;
    forget(name);
    try {
        co_await _store->remove(name);
    } catch (...) {
        forget(name);
        throw;
    }
    forget(name);
}

void CachingProtectedStorage::forget(const QString &key)
{
    _known.remove(key);
    ++_changes[key];
}

} // namespace tovra
