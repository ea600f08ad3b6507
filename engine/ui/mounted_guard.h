#pragma once

#include <QObject>
#include <QPointer>

namespace tovra {

// Marks an object (a closed route, dialog or sheet content) as no longer shown,
// while its deletion is still pending. MountedGuard reports it, and everything
// below it, as gone from then on.
void markDisposed(QObject *object);
// True when `object` or one of its ancestors has been marked disposed.
bool isDisposed(const QObject *object);

// The "still mounted" check for a screen that resumes after a co_await.
//
//   QCoro::Task<void> SomeScreen::save()
//   {
//       MountedGuard guard(this);
//       setBusy(true);
//       const auto reply = co_await _service.save(values());
//       if (!guard.mounted()) {
//           co_return; // the screen was closed meanwhile: drop the stale result
//       }
//       setBusy(false);
//   }
//
// Check after every co_await, never only once: the screen can go away at any wait.
// Copy `this` into the guard before the first co_await.
class MountedGuard {
public:
    explicit MountedGuard(QObject *object) : _object(object) {}

    // Still alive and not taken off the screen (popped, closed, dismissed).
    bool mounted() const { return _object && !isDisposed(_object.data()); }
    explicit operator bool() const { return mounted(); }

    QObject *object() const { return _object.data(); }

private:
    QPointer<QObject> _object;
};

} // namespace tovra
