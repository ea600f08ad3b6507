#pragma once

#include "core/api/backend_api_exception.h"

#include <QString>

namespace tovra {

// The user text for the common backend failures (too many requests, network,
// ended session, trial used, plan required); `fallback` for everything else.
QString backendErrorMessage(const BackendApiException &error, const QString &fallback, bool russian);

} // namespace tovra
