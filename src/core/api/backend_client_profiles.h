#pragma once

#include "core/api/backend_http_client.h"

namespace tovra {

// The ways a backend client is set up.
//  - standard: the session's ordinary client (refreshes tokens, ends the session).
//  - changeFeed: the account long poll; 25 s, because the backend holds the request.
//  - inbox: the notification inbox poll; the default 20 s.
// The two background profiles never refresh a token, clear the session or announce
// an invalidation: a 401 there is an ordinary failure of the poll, and the session
// stays the business of the ordinary clients.
enum class BackendClientProfile { standard, changeFeed, inbox };

inline constexpr Milliseconds kChangeFeedTimeout{25000};

BackendHttpClientOptions backendClientOptions(BackendClientProfile profile,
                                              std::optional<QString> baseUrl = std::nullopt);

} // namespace tovra
