#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace tovra {

// Puts every process-wide object back to its state before any test: the state
// objects and services built on first use, the installed platform services, the
// scheduler, the backend origin and session, the root hooks and the legal-document
// cache. Every test starts from that state (test_main resets before each test). A
// fixture whose process-wide objects stand on its own fakes holds a guard as its
// last member: the guard resets when it goes, before the fakes do. (It resets
// nothing when it is made, so that the fakes made before it stay installed.)
class ProcessWideStateGuard {
public:
    ProcessWideStateGuard() = default;
    ~ProcessWideStateGuard() { resetAll(); }
    ProcessWideStateGuard(const ProcessWideStateGuard &) = delete;
    ProcessWideStateGuard &operator=(const ProcessWideStateGuard &) = delete;

    static void resetAll();

    // A later process-wide object adds its reset to the table in
    // process_wide_state_guard.cpp; test code that owns one registers it here.
    // Resets run in registration order, after the table's; registering a name
    // again replaces its reset.
    static void registerReset(QString name, std::function<void()> reset);
    static QStringList resetNames();
};

} // namespace tovra
