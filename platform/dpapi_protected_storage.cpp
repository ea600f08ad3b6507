/*
 * Adapts the Windows store to the asynchronous storage interface, passing keys and values as UTF-8
 * and turning the store's errors into ProtectedStorageError. The coroutines never suspend on the
 * store, so each call blocks its thread until the store returns.
 */
#include "platform/dpapi_protected_storage.h"

#if defined(_WIN32)

#include "platform/win32/dpapi_store.h"

#include <QDir>

namespace tovra {

DpapiProtectedStorage::DpapiProtectedStorage(const QString &folder)
    : _store(std::make_unique<win32::DpapiStore>(QDir::toNativeSeparators(folder).toStdWString()))
{
}

// Defined here because deleting through the unique_ptr needs the complete DpapiStore type, which
// the header only declares.
DpapiProtectedStorage::~DpapiProtectedStorage() = default;

QCoro::Task<std::optional<QString>> DpapiProtectedStorage::read(const QString &key)
{
    std::optional<QString> value;
    try {
        // When the store returns nothing, `value` stays without a string, which callers can tell
        // from an entry holding an empty one.
        if (const auto bytes = _store->read(key.toStdString())) {
            value = QString::fromUtf8(bytes->data(), qsizetype(bytes->size()));
        }
    } catch (const win32::DpapiStoreError &error) {
        throw ProtectedStorageError(error.what());
    }
    co_return value;
}

QCoro::Task<void> DpapiProtectedStorage::write(const QString &key, const QString &value)
{
    try {
        _store->write(key.toStdString(), value.toStdString());
    } catch (const win32::DpapiStoreError &error) {
        throw ProtectedStorageError(error.what());
    }
    co_return;
}

QCoro::Task<void> DpapiProtectedStorage::remove(const QString &key)
{
    try {
        _store->remove(key.toStdString());
    } catch (const win32::DpapiStoreError &error) {
        throw ProtectedStorageError(error.what());
    }
    co_return;
}

} // namespace tovra

#endif
