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
// store's SettingsStoreError. A setter of the settings layer gives it back as its
// result and never throws it: a change the file did not take holds for this run.
struct [[nodiscard]] SettingsWrite {
    std::exception_ptr failure;
    // This change is the one that reported the file: the file's own notice, with
    // its path, says that nothing is saved. Set by the write itself, at the moment
    // the file first refused one, so that of changes that overlap only one has it.
    bool reportedTheFile = false;

    bool saved() const { return !failure; }
    // Whether the screen that made the change says it was not saved: not for the
    // change the file's notice tells, which a message of the screen would cover.
    bool screenSaysNotSaved() const { return failure && !reportedTheFile; }
    // One change made of this write and `later`: not saved when either was not,
    // and told by the file's notice when either reported the file.
    SettingsWrite andThen(const SettingsWrite &later) const
    {
        return {failure ? failure : later.failure, reportedTheFile || later.reportedTheFile};
    }
};

// Every writer of the settings file goes through here. A change the file does not
// take still holds for this run (the store keeps it in its cache, and the next write
// carries it): the file is reported once, with its path, and the answer holds the
// failure.
// Any other failure propagates. An unreadable file (a read inside `write`) counts as
// one that takes no write.
[[nodiscard]] SettingsWrite writeSettings(const std::function<void()> &write);
// Heard after every write the file took, on the same turn: whatever this run held
// back for the file went with it (the store writes its whole cache). For the life of
// the process.
void addSettingsSavedListener(std::function<void()> listener);

// A file that cannot be read (not a JSON object, no right to read it) is owned here
// too: it is reported once, with its path, and the answer holds the failure, which
// the reader goes on without or passes on. Any other failure propagates.
using SettingsRead = SettingsWrite;
[[nodiscard]] SettingsRead readSettings(const std::function<void()> &read);
// The same for a read that waits: nothing when the file cannot be read.
template<typename T>
QCoro::Task<std::optional<T>> readSettingsOrNothing(QCoro::Task<T> read);
// Reports the file when `failure` is one it gives; true then.
bool reportIfSettingsUnusable(const std::exception_ptr &failure);

// What the screen that made a change says when the file did not take it.
QString settingsNotSavedText(LocalLanguage language);
// What the screen that made a change says of its result, by one rule for every
// screen: nothing when it was saved or when the file's notice tells it, else that
// it was not saved. So each change not saved is told once, by the notice or here.
std::optional<QString> settingsWriteScreenText(const SettingsWrite &write, LocalLanguage language);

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
