#pragma once

#include "runner/os/installer_rules.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovra::os {

// The installer file, opened shared for reading only; closed when destroyed.
class InstallerFile {
public:
    virtual ~InstallerFile() = default;
    // SHA-256 of the whole file, read in chunks of kHashChunkSize until a read
    // returns nothing. False on any failure of a read or of the hash.
    virtual bool sha256(Sha256Digest &digest) = 0;
};

// The named event the installer sets once it is ready; closed when destroyed.
class ReadyEvent {
public:
    virtual ~ReadyEvent() = default;
};

// The started installer's process; the handle is closed when destroyed.
class InstallerProcess {
public:
    virtual ~InstallerProcess() = default;
};

struct InstallerStart {
    std::u16string path;
    std::vector<std::string> arguments;
    std::u16string workingFolder;
};

struct StartOutcome {
    bool started = false;
    std::uint32_t error = 0;                    // the system's error code when not started
    std::unique_ptr<InstallerProcess> process;  // may be null even when started
};

enum class WaitOutcome { Ready, ProcessEnded, TimedOut, Failed };

// The operating-system steps of the installer hand-off.
class HandoffSystem {
public:
    virtual ~HandoffSystem() = default;

    // Null when the file does not exist or cannot be opened.
    virtual std::unique_ptr<InstallerFile> openShared(const std::u16string &path) = 0;
    virtual bool randomBytes(HandoffNonce &nonce) = 0;
    // Manual reset, not signalled. Null on failure.
    virtual std::unique_ptr<ReadyEvent> createReadyEvent(const std::string &name) = 0;
    virtual std::uint32_t currentProcessId() = 0;
    // Starts the verified installer elevated, in its working folder; the start has
    // completed when this returns. `verified` is the file that was checked.
    virtual StartOutcome startElevated(const InstallerStart &start, InstallerFile &verified) = 0;
    // Waits for the event or the end of the process (when there is one), at most
    // `limitMs`. When both happened the event wins.
    virtual WaitOutcome waitForReady(ReadyEvent &event, InstallerProcess *process, std::uint32_t limitMs) = 0;
    // The start error that means the user declined the elevation.
    virtual std::uint32_t cancelledErrorCode() const = 0;
};

// The real steps of this operating system.
std::unique_ptr<HandoffSystem> createNativeHandoffSystem();

} // namespace tovra::os
