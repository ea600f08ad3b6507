#pragma once

#include "platform/desktop_services.h"

namespace tovra {

// The process environment and the per-user folders of this system.
class SystemEnvironment final : public Environment {
public:
    std::optional<QString> variable(const QString &name) const override;
    // The local application-data location for the organisation and application
    // "Tovra", whatever names the running application was given.
    QString applicationSupportDirectory() const override;
    QString temporaryDirectory() const override;
    QString executablePath() const override;
};

} // namespace tovra
