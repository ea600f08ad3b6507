/*
 * Checks an installer file against an expected SHA-256 and, on a match, starts it and waits for
 * its ready signal. verifyInstaller returns the file still open, and handOffInstaller holds it
 * through start and wait, so the file that was hashed is the one passed to startElevated. Any step
 * that fails before the start returns at once, and nothing has been launched by then.
 */
#include "runner/os/installer_handoff.h"

namespace tovra::os {

std::unique_ptr<InstallerFile> verifyInstaller(HandoffSystem &system, const std::u16string &path,
                                               std::string_view expectedSha256)
{
    if (!digestTextAcceptable(expectedSha256) || !installerPathAcceptable(path)) {
        return nullptr;
    }
    std::unique_ptr<InstallerFile> file = system.openShared(path);
    if (!file) {
        return nullptr;
    }
    Sha256Digest digest{};
    if (!file->sha256(digest) || !digestMatches(digest, expectedSha256)) {
        return nullptr;
    }
    return file;
}

HandoffResult handOffInstaller(HandoffSystem &system, const std::u16string &path,
                               const std::string *expectedSha256, std::uint32_t waitLimitMs)
{
    if (!expectedSha256) {
        return {HandoffStatus::InvalidInstaller, 0};
    }
    std::unique_ptr<InstallerFile> file = verifyInstaller(system, path, *expectedSha256);
    if (!file) {
        return {HandoffStatus::InvalidInstaller, 0};
    }

    HandoffNonce nonce{};
    if (!system.randomBytes(nonce)) {
        return {HandoffStatus::CannotCreateHandoff, 0};
    }
    // The event must exist before the start, because the installer receives its name as an
    // argument.
    const std::string eventName = handoffEventName(nonce);
    std::unique_ptr<ReadyEvent> event = system.createReadyEvent(eventName);
    if (!event) {
        return {HandoffStatus::CannotCreateHandoff, 0};
    }

    InstallerStart start;
    start.path = path;
    start.arguments = installerArguments(system.currentProcessId(), eventName);
    start.workingFolder = installerWorkingFolder(path);
    StartOutcome outcome = system.startElevated(start, *file);

    bool ready = false;
    if (outcome.started) {
        // The process may be null even after a successful start; the wait then rests on the event
        // and the limit.
        ready = system.waitForReady(*event, outcome.process.get(), waitLimitMs) == WaitOutcome::Ready;
    }
    outcome.process.reset();
    event.reset();
    file.reset();

    if (!outcome.started) {
        // The error decides between the two statuses: the system's own cancel code gives
        // Cancelled, any other gives StartFailed.
        const bool cancelled = outcome.error == system.cancelledErrorCode();
        return {cancelled ? HandoffStatus::Cancelled : HandoffStatus::StartFailed, outcome.error};
    }
    return {ready ? HandoffStatus::Ready : HandoffStatus::NotReady, 0};
}

} // namespace tovra::os
