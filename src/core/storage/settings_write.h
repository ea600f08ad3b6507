#pragma once

#include "app/app_language.h"
#include "platform/settings_store.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace tovra {

// What became of a change of the settings file: saved, or not saved with the
// store's SettingsStoreError.
struct [[nodiscard]] SettingsWrite {
    std::exception_ptr failure;
    // This change is the one that reported the file: the file's own notice, with
    // its path, says that nothing is saved.
    bool reportedTheFile = false;

    bool saved() const { return !failure; }
    // Whether the screen that made the change says it was not saved: not for the
    // change the file's notice tells, which a message of the screen would cover.
    bool screenSaysNotSaved() const { return failure && !reportedTheFile; }
};
// What a change the caller awaited gives back (see notSavedFailureOf).
using SettingsNotSaved = SettingsWrite;

// What rethrowIfNotSaved throws for the change that reported the file, so that
// the screen that made it hears so after the change's own awaits.
class SettingsNotSavedError : public SettingsStoreError {
public:
    explicit SettingsNotSavedError(const std::string &what) : SettingsStoreError(what) {}
};

// Every writer of the settings file goes through here. A change the file does not
// take still holds for this run (the store keeps it in its cache, and the next write
// carries it): the file is reported once, with its path, and the answer holds the
// failure.
// Any other failure propagates. An unreadable file (a read inside `write`) counts as
// one that takes no write.
SettingsWrite writeSettings(const std::function<void()> &write);

// A file that cannot be read (not a JSON object, no right to read it) is owned here
// too: it is reported once, with its path, and the answer holds the failure, which
// the reader goes on without or passes on. Any other failure propagates.
using SettingsRead = SettingsWrite;
SettingsRead readSettings(const std::function<void()> &read);
// The same for a read that waits: nothing when the file cannot be read.
template<typename T>
QCoro::Task<std::optional<T>> readSettingsOrNothing(QCoro::Task<T> read);
// Reports the file when `failure` is one it gives; true then.
bool reportIfSettingsUnusable(const std::exception_ptr &failure);

// A setting the file did not take still holds for this run: notSavedFailureOf
// awaits a change and hands back its SettingsStoreError instead of throwing it, so
// that the caller can pass the new value on (to the connection) before it reports
// the failure with rethrowIfNotSaved. Any other failure is thrown.
QCoro::Task<SettingsNotSaved> notSavedFailureOf(QCoro::Task<void> write);
void rethrowIfNotSaved(const SettingsWrite &write);
// True when `failure` is a change the settings file did not take.
bool isSettingsNotSaved(const std::exception_ptr &failure);

// What the screen that made a change says when the file did not take it.
QString settingsNotSavedText(LocalLanguage language);

template<typename T>
QCoro::Task<std::optional<T>> readSettingsOrNothing(QCoro::Task<T> read)
{
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        value = co_await std::move(read);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !reportIfSettingsUnusable(failure)) {
        std::rethrow_exception(failure);
    }
    co_return value;
}

} // namespace tovra
