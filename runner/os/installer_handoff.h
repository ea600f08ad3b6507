#pragma once

#include "runner/os/handoff_system.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tovra::os {

enum class HandoffStatus {
    Ready,                // started, and the installer set the ready event
    InvalidInstaller,     // digest missing or wrong length, path rejected, file missing or its digest differs
    CannotCreateHandoff,  // no random bytes or no event
    Cancelled,            // the user declined the elevation
    StartFailed,          // any other start failure
    NotReady,             // started, but it ended first, the wait failed or the limit passed
};

struct HandoffResult {
    HandoffStatus status = HandoffStatus::InvalidInstaller;
    std::uint32_t errorCode = 0;  // the start error for Cancelled and StartFailed
};

// Checks digest text and path, opens the file shared for reading and compares its
// SHA-256. On success the still-open file is returned; null otherwise.
std::unique_ptr<InstallerFile> verifyInstaller(HandoffSystem &system, const std::u16string &path,
                                               std::string_view expectedSha256);

// Verifies the installer, starts it elevated with the hand-off parameters and
// waits for its ready event. `expectedSha256` is null when it was missing. The
// verified file stays open until the wait has ended; every handle is closed
// before this returns (process, event, file, in that order).
HandoffResult handOffInstaller(HandoffSystem &system, const std::u16string &path,
                               const std::string *expectedSha256,
                               std::uint32_t waitLimitMs = kInstallerWaitLimitMs);

} // namespace tovra::os
