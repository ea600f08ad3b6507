/*
 * Carries out the Windows side of handing over to an installer: open and hash its file, create a
 * named event, start it elevated and wait for it to report. The objects returned by openShared(),
 * createReadyEvent() and startElevated() each own one handle and close it when destroyed.
 * waitForReady() takes the event and process objects back and reaches their handles by a cast, so
 * it works only with objects made here. Text arrives as UTF-16 or UTF-8 and is turned into wide
 * strings just before each system call.
 */
#include "runner/os/handoff_system.h"

#include "runner/os/text_conversion.h"

#include <vector>

#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

namespace tovra::os {

namespace {

// wchar_t has 16 bits on Windows, so units are copied one for one and surrogate pairs stay intact.
std::wstring native(const std::u16string &text)
{
    return std::wstring(text.begin(), text.end());
}

class Win32InstallerFile final : public InstallerFile {
public:
    explicit Win32InstallerFile(HANDLE file) : _file(file) {}
    // Closes without a test, so the constructor must get a valid handle; openShared() sees to
    // that.
    ~Win32InstallerFile() override { CloseHandle(_file); }

    bool sha256(Sha256Digest &digest) override
    {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            return false;
        }
        BCRYPT_HASH_HANDLE hash = nullptr;
        // A failure here leaves hash null and ok false, which skips the reading and finishing but
        // still reaches the clean-up below.
        bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
        std::vector<unsigned char> chunk(kHashChunkSize);
        while (ok) {
            DWORD got = 0;
            if (!ReadFile(_file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
                ok = false;
                break;
            }
            // A successful read of zero bytes is the end of the file, not an error.
            if (got == 0) {
                break;
            }
            ok = BCRYPT_SUCCESS(BCryptHashData(hash, chunk.data(), got, 0));
        }
        // The digest is filled in only when every chunk was read and hashed; the size passed must
        // equal the hash length, 32 bytes for SHA-256.
        ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
        // The hash object goes before the algorithm provider it was created from.
        if (hash) {
            BCryptDestroyHash(hash);
        }
        BCryptCloseAlgorithmProvider(algorithm, 0);
        return ok;
    }

private:
    HANDLE _file;
};

class Win32ReadyEvent final : public ReadyEvent {
public:
    explicit Win32ReadyEvent(HANDLE event) : _event(event) {}
    ~Win32ReadyEvent() override { CloseHandle(_event); }
    HANDLE handle() const { return _event; }

private:
    HANDLE _event;
};

class Win32InstallerProcess final : public InstallerProcess {
public:
    explicit Win32InstallerProcess(HANDLE process) : _process(process) {}
    ~Win32InstallerProcess() override { CloseHandle(_process); }
    HANDLE handle() const { return _process; }

private:
    HANDLE _process;
};

class Win32HandoffSystem final : public HandoffSystem {
public:
    std::unique_ptr<InstallerFile> openShared(const std::u16string &path) override
    {
        // Sharing only for reading means that, while this handle is open, others can read the file
        // but cannot open it for writing or deletion. The open fails if someone already has it
        // open for writing.
        HANDLE file = CreateFileW(native(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        return std::make_unique<Win32InstallerFile>(file);
    }

    bool randomBytes(HandoffNonce &nonce) override
    {
        return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, nonce.data(), static_cast<ULONG>(nonce.size()),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG));
    }

    std::unique_ptr<ReadyEvent> createReadyEvent(const std::string &name) override
    {
        const std::u16string wide = utf8ToWide(name);
        // Manual reset, initially unsignalled: once set, the event stays set, so a signal sent
        // before the wait begins is not lost.
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, native(wide).c_str());
        if (!event) {
            return nullptr;
        }
        return std::make_unique<Win32ReadyEvent>(event);
    }

    std::uint32_t currentProcessId() override { return GetCurrentProcessId(); }

    StartOutcome startElevated(const InstallerStart &start, InstallerFile &) override
    {
        std::string joined;
        // The words are joined with single spaces and no quoting, so "/a" and "/b" become "/a /b";
        // a word that contains spaces must arrive already quoted.
        for (const std::string &word : start.arguments) {
            joined += (joined.empty() ? "" : " ") + word;
        }
        // These strings must outlive the ShellExecuteExW call, because info holds only pointers
        // into them.
        const std::wstring file = native(start.path);
        const std::wstring parameters = native(utf8ToWide(joined));
        const std::wstring folder = native(start.workingFolder);

        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // The flags ask for the process handle, suppress the shell's error boxes, and make the
        // call finish the launch before it returns.
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
        info.hwnd = nullptr;
        info.lpVerb = L"runas";
        info.lpFile = file.c_str();
        info.lpParameters = parameters.c_str();
        info.lpDirectory = folder.c_str();
        info.nShow = SW_SHOWNORMAL;

        StartOutcome outcome;
        if (!ShellExecuteExW(&info)) {
            // When the user declines the elevation prompt this is ERROR_CANCELLED, the value
            // cancelledErrorCode() gives for comparison.
            outcome.error = GetLastError();
            return outcome;
        }
        outcome.started = true;
        // The shell can succeed without giving a process handle. The outcome then counts as
        // started with no process, and waitForReady() accepts a null process for that case.
        if (info.hProcess) {
            outcome.process = std::make_unique<Win32InstallerProcess>(info.hProcess);
        }
        return outcome;
    }

    WaitOutcome waitForReady(ReadyEvent &event, InstallerProcess *process, std::uint32_t limitMs) override
    {
        auto *ready = dynamic_cast<Win32ReadyEvent *>(&event);
        auto *child = dynamic_cast<Win32InstallerProcess *>(process);
        // A null process is allowed, but one of a foreign type is a failure.
        if (!ready || (process && !child)) {
            return WaitOutcome::Failed;
        }
        // The event first: when both are signalled, the event wins.
        HANDLE handles[2] = {ready->handle(), child ? child->handle() : nullptr};
        const DWORD count = child ? 2 : 1;
        const DWORD result = WaitForMultipleObjects(count, handles, FALSE, limitMs);
        if (result == WAIT_OBJECT_0) {
            return WaitOutcome::Ready;
        }
        // The count is checked because the second slot takes part only when there is a process to
        // watch.
        if (count == 2 && result == WAIT_OBJECT_0 + 1) {
            return WaitOutcome::ProcessEnded;
        }
        return result == WAIT_TIMEOUT ? WaitOutcome::TimedOut : WaitOutcome::Failed;
    }

    std::uint32_t cancelledErrorCode() const override { return ERROR_CANCELLED; }
};

} // namespace

std::unique_ptr<HandoffSystem> createNativeHandoffSystem()
{
    return std::make_unique<Win32HandoffSystem>();
}

} // namespace tovra::os
