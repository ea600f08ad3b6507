/*
 * Stores secrets in the system keychain under one service name through QtKeychain jobs. Each
 * operation creates a job, prepares it, suspends until it has finished and then reads the outcome
 * from the job, which therefore has to outlive the wait. A missing entry is a normal answer for
 * reading and deleting; other errors are thrown with the key's name.
 */
#include "platform/qt_keychain_protected_storage.h"

#include <QCoro/QCoroSignal>

#include <qt6keychain/keychain.h>

#include <memory>

namespace tovra {

namespace {

// The coroutine can resume from inside the job's own finished signal, so deleting the job directly
// could destroy the sender while it is still emitting.
struct LaterDeleter {
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};
using JobPointer = std::unique_ptr<QKeychain::Job, LaterDeleter>;

void prepare(QKeychain::Job &job, const QString &key)
{
    // The job must not delete itself: its error and text are read after it finishes, and
    // JobPointer already owns it.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
}

// Starts the job and completes once it has finished.
QCoro::Task<void> runJob(QKeychain::Job *job)
{
    // The wait is set up before start(), so the signal cannot be missed.
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
}

// The key names the entry; the value never appears in a message.
[[noreturn]] void fail(const char *operation, const QString &key, const QKeychain::Job &job)
{
    throw ProtectedStorageError(std::string("protected storage: cannot ") + operation + " " + key.toStdString()
                                + ": " + job.errorString().toStdString());
}

} // namespace

QtKeychainProtectedStorage::QtKeychainProtectedStorage(QString service)
    : _service(std::move(service))
{
}

QCoro::Task<std::optional<QString>> QtKeychainProtectedStorage::read(const QString &key)
{
    // The copy lives in the coroutine frame. The caller's string may be gone after the suspension,
    // and fail() still needs the name.
    const QString name = key;
    auto *raw = new QKeychain::ReadPasswordJob(_service);
    JobPointer job(raw);
    prepare(*raw, name);
    co_await runJob(raw);
    if (raw->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (raw->error() != QKeychain::NoError) {
        fail("read", name, *raw);
    }
    co_return raw->textData();
}

QCoro::Task<void> QtKeychainProtectedStorage::write(const QString &key, const QString &value)
{
    const QString name = key;
    auto *raw = new QKeychain::WritePasswordJob(_service);
    JobPointer job(raw);
    prepare(*raw, name);
    // Reads the referenced value before the first suspension, so it needs no copy like the one
    // made of the key.
    raw->setTextData(value);
    co_await runJob(raw);
    if (raw->error() != QKeychain::NoError) {
        fail("write", name, *raw);
    }
}

QCoro::Task<void> QtKeychainProtectedStorage::remove(const QString &key)
{
    const QString name = key;
    auto *raw = new QKeychain::DeletePasswordJob(_service);
    JobPointer job(raw);
    prepare(*raw, name);
    co_await runJob(raw);
    // Deleting what is not there leaves the wanted state.
    if (raw->error() != QKeychain::NoError && raw->error() != QKeychain::EntryNotFound) {
        fail("delete", name, *raw);
    }
}

} // namespace tovra
