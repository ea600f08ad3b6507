/*
 * Settles a shared result in two steps: the outcome is fixed at once, while storing the value and
 * resuming the waiting coroutine happen in a posted callback.
 */
#include "engine/ui/ui_result.h"

#include "engine/async/scheduler.h"

namespace tovra::detail {

bool settleLater(const std::shared_ptr<UiResultState> &state, QVariant value, std::function<void()> afterwards)
{
    if (!state || state->settled) {
        return false;
    }
    state->settled = true;
    Scheduler::instance().post([state, value = std::move(value), afterwards = std::move(afterwards)]() mutable {
        state->value = std::move(value);
        state->delivered = true;
        // The handle is taken out before resuming, so it is not resumed twice. With no waiter yet,
        // `delivered` lets a later await continue without suspending.
        if (auto h = std::exchange(state->waiter, {})) {
            h.resume();
        }
        if (afterwards) {
            afterwards();
        }
    });
    return true;
}

QCoro::Task<QVariant> awaitUiResult(std::shared_ptr<UiResultState> state)
{
    co_await UiResultAwaiter{state.get()};
    co_return std::move(state->value);
}

} // namespace tovra::detail
