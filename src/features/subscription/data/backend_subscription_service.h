#pragma once

#include "core/api/backend_http_client.h"
#include "features/subscription/data/backend_subscription_models.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace tovra {

// The signed-in user's plan rights: read them, or start the trial. Authenticated
// calls; backend failures arrive unchanged as BackendApiException.
class BackendSubscriptionService {
public:
    explicit BackendSubscriptionService(BackendHttpClientOptions clientOptions = {});

    // GET "/api/subscriptions/me" and GET "/api/auth/me" side by side.
    QCoro::Task<BackendSubscriptionSnapshot> getMine();
    // POST "/api/subscriptions/trial", then GET "/api/auth/me".
    QCoro::Task<BackendSubscriptionSnapshot> activateTrial();

private:
    std::shared_ptr<BackendHttpClient> _client;
};

} // namespace tovra
