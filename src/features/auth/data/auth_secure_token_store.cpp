#include "features/auth/data/auth_secure_token_store.h"

#include "platform/platform_services.h"

namespace tovra {

// Coroutines, not pass-throughs: the platform takes its arguments by reference,
// so they must live in this frame until its call has ended.
QCoro::Task<std::optional<QString>> SecureAuthTokenStore::read(QString key)
{
    co_return co_await protectedStorage().read(key);
}

QCoro::Task<void> SecureAuthTokenStore::write(QString key, QString value)
{
    co_await protectedStorage().write(key, value);
}

QCoro::Task<void> SecureAuthTokenStore::remove(QString key)
{
    co_await protectedStorage().remove(key);
}

} // namespace tovra
