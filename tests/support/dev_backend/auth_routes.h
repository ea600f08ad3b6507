#pragma once

#include "tests/support/dev_backend/dev_backend.h"

#include <QString>

#include <optional>

namespace tovra {

// The user id of the request's bearer token, if the authentication family issued it
// and it has not been revoked. Other families use it to guard their routes.
std::optional<QString> devAuthenticatedUserId(const DevBackend &backend, const LoopbackRequest &request);

} // namespace tovra
