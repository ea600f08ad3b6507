#pragma once

#include "core/split_tunneling/split_tunneling_config.h"

#include <QList>

#include <QCoro/QCoroTask>

namespace tovra {

// The source of the applications installed on this computer.
class SplitAppCatalogService {
public:
    virtual ~SplitAppCatalogService() = default;
    virtual QCoro::Task<QList<InstalledAppEntry>> loadCatalog() = 0;
};

} // namespace tovra
