#pragma once

#include "platform/protected_storage.h"

#include <memory>

namespace tovra {

namespace win32 {
class DpapiStore;
}

// Protected storage on Windows: one file per key in `folder`, sealed for the current
// user with the data protection API (platform/win32/dpapi_store). An entry that no
// longer unseals is reported as a ProtectedStorageError and left on disk as it is.
// Only a Windows build has it.
class DpapiProtectedStorage final : public ProtectedStorage {
public:
    explicit DpapiProtectedStorage(const QString &folder);
    ~DpapiProtectedStorage() override;

    QCoro::Task<std::optional<QString>> read(const QString &key) override;
    QCoro::Task<void> write(const QString &key, const QString &value) override;
    QCoro::Task<void> remove(const QString &key) override;

private:
    std::unique_ptr<win32::DpapiStore> _store;
};

} // namespace tovra
