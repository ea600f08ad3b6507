#pragma once

#include <QtGlobal>

#include <optional>

namespace tovra {

// A process as the operating system knows it: its id and its creation time. An id
// alone can be reused by any later process; with the creation time it names one
// run. The time is opaque and compared only for equality: microseconds since
// 1601-01-01 UTC on Windows (GetProcessTimes, and Win32_Process.CreationDate through
// ToFileTimeUtc() / 10), clock ticks since boot elsewhere (/proc/<pid>/stat).
struct ProcessIdentity {
    qint64 processId = 0;
    qint64 creationTime = 0; // 0: unknown

    bool isKnown() const { return processId > 0 && creationTime > 0; }
    bool operator==(const ProcessIdentity &) const = default;

    // The live process with this id; none when there is none (or it cannot be read).
    static std::optional<ProcessIdentity> of(qint64 processId);
};

} // namespace tovra
