/*
 * Lets hand-off tests run against the native system while watching and steering it. Calls pass
 * through to the native object, and each file, event and process it returns is put in a wrapper
 * that logs when it is destroyed. On the way back in, startElevated and waitForReady take the
 * native object out of its wrapper again with unchecked casts, so they must be given objects made
 * by this class. The wrappers write to the log of the system that made them, which therefore has
 * to outlive them.
 */
#pragma once

#include "runner/os/handoff_system.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovra::testing {

// Wraps the real hand-off steps of this system: records the order in which the
// wait ends and handles close, counts file opens, and lets a test refuse one
// step (random bytes, the event, the start) the way the system would.
class RecordingHandoffSystem final : public os::HandoffSystem {
public:
    RecordingHandoffSystem() : _native(os::createNativeHandoffSystem()) {}

    std::vector<std::string> log;
    int opens = 0;
    bool failRandom = false;
    bool failEvent = false;
    // When set, the start fails with this code and the native start is not called.
    std::optional<std::uint32_t> refuseStartWith;
    // Runs after "start" is logged and before a refusal or the native start, while the verified
    // file is still open.
    std::function<void()> beforeStart;
    std::string eventName;
    os::InstallerStart lastStart;

    std::unique_ptr<os::InstallerFile> openShared(const std::u16string &path) override
    {
        // Counted before the native call, so a file that cannot be opened counts too.
        ++opens;
        auto inner = _native->openShared(path);
        if (!inner) {
            return nullptr;
        }
        return std::make_unique<File>(std::move(inner), log);
    }

    bool randomBytes(os::HandoffNonce &nonce) override { return !failRandom && _native->randomBytes(nonce); }

    std::unique_ptr<os::ReadyEvent> createReadyEvent(const std::string &name) override
    {
        // Kept before the failure check, so the name is known even when the event is refused.
        eventName = name;
        if (failEvent) {
            return nullptr;
        }
        auto inner = _native->createReadyEvent(name);
        if (!inner) {
            return nullptr;
        }
        return std::make_unique<Event>(std::move(inner), log);
    }

    std::uint32_t currentProcessId() override { return _native->currentProcessId(); }

    os::StartOutcome startElevated(const os::InstallerStart &start, os::InstallerFile &verified) override
    {
        lastStart = start;
        log.push_back("start");
        if (beforeStart) {
            beforeStart();
        }
        if (refuseStartWith) {
            os::StartOutcome refused;
            refused.error = *refuseStartWith;
            return refused;
        }
        os::StartOutcome outcome = _native->startElevated(start, *static_cast<File &>(verified).inner);
        if (outcome.process) {
            outcome.process = std::make_unique<Process>(std::move(outcome.process), log);
        }
        return outcome;
    }

    os::WaitOutcome waitForReady(os::ReadyEvent &event, os::InstallerProcess *process,
                                 std::uint32_t limitMs) override
    {
        // The process may be null, and null is passed on as it is instead of being unwrapped.
        os::InstallerProcess *innerProcess = process ? static_cast<Process *>(process)->inner.get() : nullptr;
        const os::WaitOutcome outcome =
            _native->waitForReady(*static_cast<Event &>(event).inner, innerProcess, limitMs);
        log.push_back("wait ended");
        return outcome;
    }

    std::uint32_t cancelledErrorCode() const override { return _native->cancelledErrorCode(); }

private:
    struct File final : os::InstallerFile {
        File(std::unique_ptr<os::InstallerFile> file, std::vector<std::string> &log)
            : inner(std::move(file)), log(log) {}
        // Logged just before inner is released, since a destructor's body runs ahead of its
        // members' destruction. The order between wrappers still matches the order in which the
        // native objects go.
        ~File() override { log.push_back("file closed"); }
        bool sha256(os::Sha256Digest &digest) override { return inner->sha256(digest); }
        std::unique_ptr<os::InstallerFile> inner;
        std::vector<std::string> &log;
    };
    struct Event final : os::ReadyEvent {
        Event(std::unique_ptr<os::ReadyEvent> event, std::vector<std::string> &log)
            : inner(std::move(event)), log(log) {}
        ~Event() override { log.push_back("event closed"); }
        std::unique_ptr<os::ReadyEvent> inner;
        std::vector<std::string> &log;
    };
    struct Process final : os::InstallerProcess {
        Process(std::unique_ptr<os::InstallerProcess> process, std::vector<std::string> &log)
            : inner(std::move(process)), log(log) {}
        ~Process() override { log.push_back("process closed"); }
        std::unique_ptr<os::InstallerProcess> inner;
        std::vector<std::string> &log;
    };

    std::unique_ptr<os::HandoffSystem> _native;
};

} // namespace tovra::testing
