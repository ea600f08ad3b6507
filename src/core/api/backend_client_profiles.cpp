/*
 * Translates a client profile into the options that BackendHttpClient's constructor reads.
 */
#include "core/api/backend_client_profiles.h"

namespace tovra {

namespace {

QCoro::Task<std::optional<QString>> noRefreshToken()
{
    co_return std::nullopt;
}

QCoro::Task<void> keepSession()
{
    co_return;
}

} // namespace

BackendHttpClientOptions backendClientOptions(BackendClientProfile profile, std::optional<QString> baseUrl)
{
    BackendHttpClientOptions options;
    options.baseUrl = std::move(baseUrl);
    // Unset callbacks make the client use its session's own.
    if (profile == BackendClientProfile::standard) {
        return options;
    }
    options.refreshTokenProvider = [] { return noRefreshToken(); };
    options.sessionClearer = [] { return keepSession(); };
    // A callable that does nothing, not an empty one, which the constructor would replace with the
    // session's notifier.
    options.sessionInvalidationNotifier = [] {};
    options.timeout = profile == BackendClientProfile::changeFeed ? kChangeFeedTimeout : BackendHttpClient::kDefaultTimeout;
    return options;
}

} // namespace tovra
