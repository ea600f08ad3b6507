#pragma once

#include "tests/support/dev_backend/dev_backend.h"

#include <QString>

namespace tovra {

// Something changed in the account of `userId`: the change feed moves to a new
// revision and every poll it holds for that user is answered now.
void devAccountChanged(DevBackend &backend, const QString &userId);

// Adds an unread important notification for `userId` (and announces the change).
void devAddNotification(DevBackend &backend, const QString &userId, const QString &kind, const QString &targetId);

} // namespace tovra
