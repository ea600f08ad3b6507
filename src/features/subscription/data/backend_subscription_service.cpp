/*
 * Fetches the two backend answers that make up a subscription snapshot and joins them. getMine
 * runs its requests at once, while activateTrial must run them one after the other; both end in
 * fromResponses, which throws if an answer lacks a needed object.
 */
#include "features/subscription/data/backend_subscription_service.h"

#include "engine/async/shared_task.h"

namespace tovra {

namespace {
const QString kSubscriptionPath = QStringLiteral("/api/subscriptions/me");
const QString kTrialPath = QStringLiteral("/api/subscriptions/trial");
const QString kAccountPath = QStringLiteral("/api/auth/me");
} // namespace

BackendSubscriptionService::BackendSubscriptionService(BackendHttpClientOptions clientOptions)
    : _client(std::make_shared<BackendHttpClient>(std::move(clientOptions)))
{
}

QCoro::Task<BackendSubscriptionSnapshot> BackendSubscriptionService::getMine()
{
    // Held by the coroutine, so the client outlives a service destroyed during the wait.
    const std::shared_ptr<BackendHttpClient> client = _client;
    // Both calls run at once; both are waited for before either error is passed on.
    const SharedTask<Json> subscription(client->get(kSubscriptionPath));
    const SharedTask<Json> account(client->get(kAccountPath));
    std::exception_ptr firstError;
    Json subscriptionAnswer;
    Json accountAnswer;
    try {
        subscriptionAnswer = co_await subscription;
    } catch (...) {
        firstError = std::current_exception();
    }
    try {
        accountAnswer = co_await account;
    } catch (...) {
        // If both calls fail, the subscription error wins, whichever call failed earlier in time.
        if (!firstError) {
            firstError = std::current_exception();
        }
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
    co_return BackendSubscriptionSnapshot::fromResponses(accountAnswer, subscriptionAnswer);
}

QCoro::Task<BackendSubscriptionSnapshot> BackendSubscriptionService::activateTrial()
{
    const std::shared_ptr<BackendHttpClient> client = _client;
    // Offered again after a failure: the repeat is the same activation.
    BackendPostOptions options;
    options.repeat = BackendRepeat::sameRequestSameKey;
    const Json trialAnswer = co_await client->post(kTrialPath, options);
    // Sent only after the activation has succeeded, so that "trialUsed" is read afterwards; a
    // failed post throws before this.
    const Json accountAnswer = co_await client->get(kAccountPath);
    co_return BackendSubscriptionSnapshot::fromResponses(accountAnswer, trialAnswer);
}

} // namespace tovra
