#pragma once

#include "platform/protected_storage.h"

#include <QString>

namespace tovra {

// Protected storage as the Windows client keeps it (DpapiProtectedStorage): one file
// per key in a folder beside the settings file, left unsealed here. A write that the
// disk refuses fails as CreateFileW or WriteFile do; with `readOnlyFolder` every write
// and every removal of an entry there fails, as DeleteFileW does in a read-only
// folder. A new instance over the same folder is the next start's.
class SimulatedDpapiStorage final : public ProtectedStorage {
public:
    explicit SimulatedDpapiStorage(QString folder);

    bool readOnlyFolder = false;

    QCoro::Task<std::optional<QString>> read(const QString &key) override;
    QCoro::Task<void> write(const QString &key, const QString &value) override;
    QCoro::Task<void> remove(const QString &key) override;

private:
    QString entryPath(const QString &key) const;

    QString _folder;
};

} // namespace tovra
