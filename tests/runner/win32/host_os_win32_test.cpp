// The Windows side of the host's OS layer, against real Win32 objects. Built with
// mingw-w64 and run under Wine (see tests/support/standins/CMakeLists.txt); the
// Linux test build sees an empty file.
#if defined(_WIN32)

#include "runner/os/installer_handoff.h"
#include "runner/os/instance_guard.h"
#include "runner/os/process_support.h"
#include "runner/os/text_conversion.h"
#include "tests/runner/recording_handoff_system.h"

#include "tests/support/win32_checks.h"
#include "tests/support/win32_temp_folder.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace tovra;
using tovra::os::HandoffStatus;

namespace {

using tovra::win32_checks::TempFolder;

// wchar_t and char16_t are both 16 bits wide on Windows, so copying unit by unit loses nothing,
// lone surrogates included.
std::u16string u16(const std::wstring &text)
{
    return std::u16string(text.begin(), text.end());
}

std::wstring wide(const std::u16string &text)
{
    return std::wstring(text.begin(), text.end());
}

std::string utf8(const std::wstring &text)
{
    return os::wideToUtf8(u16(text));
}

std::wstring exeFolder()
{
    wchar_t buffer[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
    std::wstring path(buffer);
    return path.substr(0, path.find_last_of(L"\\/"));
}

// The stream closes on return, so the file can be opened or run straight afterwards without
// meeting this writer.
bool writeBytes(const std::wstring &path, const std::string &bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Binary mode keeps line ends as written, which the comparisons with "\n" rely on. A missing file
// reads as an empty string.
std::string readBytes(const std::wstring &path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Goes through the recording system, so a call adds one to opens and, once the file was opened, a
// "file closed" entry to the log; tests that compare either in full reset them afterwards. An
// empty string means that the file could not be opened or hashed.
std::string digestOf(os::HandoffSystem &system, const std::wstring &path)
{
    auto file = system.openShared(u16(path));
    os::Sha256Digest digest{};
    if (!file || !file->sha256(digest)) {
        return {};
    }
    return os::lowerHex(digest.data(), digest.size());
}

std::wstring placeStandin(TempFolder &folder, const std::wstring &mode, const std::wstring &name)
{
    const std::wstring target = folder.file(name);
    folder.file(L"standin-record.txt");
    CopyFileW((exeFolder() + L"\\installer-" + mode + L".exe").c_str(), target.c_str(), FALSE);
    return target;
}

// Runs this program again with `arguments` and waits for it, pumping this
// thread's window messages meanwhile (the child may talk to a window of ours).
DWORD runSelf(const std::wstring &arguments)
{
    wchar_t self[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    // The program path is quoted because it may contain spaces. CreateProcessW may write into the
    // command line, so it gets the string's own buffer rather than a constant.
    std::wstring line = L"\"" + std::wstring(self) + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        // Marks a child that did not start, as 0xFFFFFFFE below marks an exit code that could not
        // be read. No case expects either value.
        return 0xFFFFFFFF;
    }
    for (;;) {
        // With one handle, WAIT_OBJECT_0 means the child ended and WAIT_OBJECT_0 + 1 that messages
        // arrived; anything but the latter, a timeout of 60 seconds included, ends the loop. If
        // the child is still running then, the code read is STILL_ACTIVE, 259, which no case
        // accepts.
        const DWORD woke = MsgWaitForMultipleObjects(1, &info.hProcess, FALSE, 60000, QS_ALLINPUT);
        if (woke != WAIT_OBJECT_0 + 1) {
            break;
        }
        MSG message;
        // The queue is emptied before waiting again, because the wait does not wake for messages
        // that were already seen and left there. Peeking also delivers messages sent by the child,
        // which would otherwise block on our window.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
    }
    DWORD code = 0xFFFFFFFE;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
}

// --- cases ------------------------------------------------------------------

void hashMatchesKnownDigestsAcrossChunks()
{
    TempFolder folder(L"tovra-host-test-");
    testing::RecordingHandoffSystem system;
    // 196613 bytes: three chunks of 65536 and a tail of 5.
    std::string pattern(3 * 65536 + 5, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<char>((i * 7) & 0xFF);
    }
    const struct {
        std::string bytes;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {pattern, "70c16899946c78b3f5bf1b4339f20d10f96d76ce5c4ec5cb0b54251d78e5edec"},
    };
    for (const auto &c : cases) {
        const std::wstring path = folder.file(L"h.exe");
        CHECK(writeBytes(path, c.bytes));
        CHECK(digestOf(system, path) == c.digest);
    }
}

void readyInstallerSucceedsWithTheHandoffParameters()
{
    TempFolder folder(L"tovra-host-test-");
    testing::RecordingHandoffSystem system;
    const std::wstring path = placeStandin(folder, L"ready", L"Tovra-Setup-1.0.6.exe");
    const std::string digest = digestOf(system, path);
    const os::HandoffResult result = os::handOffInstaller(system, u16(path), &digest);
    CHECK(result.status == HandoffStatus::Ready);

    std::string record = readBytes(folder.path() + L"\\standin-record.txt");
    const std::string expected = "/NORESTART /CLOSEAPPLICATIONS /TOVRAWAITPID=" + std::to_string(GetCurrentProcessId())
        + " /TOVRAREADYEVENT=" + system.eventName;
    CHECK(record.find(expected + "\n") != std::string::npos);
    const std::string prefix = "Local\\Tovra.Update.";
    // The prefix of 19 characters plus 32 hex digits makes 51. rfind at position 0 can only match
    // at the start, and the last search begins behind the prefix because that holds other
    // characters.
    CHECK(system.eventName.size() == prefix.size() + 32 && system.eventName.rfind(prefix, 0) == 0
          && system.eventName.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos);
    // The line breaks on both sides make the whole line match, so a subfolder or a longer path
    // does not pass.
    CHECK(record.find("\ncwd=" + utf8(folder.path()) + "\n") != std::string::npos);
    if (tovra::win32_checks::failures) {
        std::printf("  record: %s\n", record.c_str());
    }
}

void verifiedFileIsSharedForReadingOnlyUntilTheWaitEnds()
{
    TempFolder folder(L"tovra-host-test-");
    testing::RecordingHandoffSystem system;
    // This one exits without setting the event while the other would report ready, so a
    // replacement that got through would also show as a wrong status.
    const std::wstring path = placeStandin(folder, L"exit", L"setup.exe");
    const std::wstring other = placeStandin(folder, L"ready", L"other.exe");
    bool writeRefused = false;
    bool replaceRefused = false;
    system.beforeStart = [&] {
        // This open shares reading and writing itself, so a sharing violation has to come from the
        // handle the hand-off already holds, which does not admit writers.
        HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        // GetLastError is read at once, before another call can overwrite it.
        writeRefused = writer == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
        if (writer != INVALID_HANDLE_VALUE) {
            CloseHandle(writer);
        }
        // Replacing the target means deleting it, which the open handle does not share either.
        replaceRefused = !MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    };
    const std::string digest = digestOf(system, path);
    // digestOf has left a "file closed" entry, which would spoil the comparison of the full order.
    system.log.clear();
    CHECK(os::handOffInstaller(system, u16(path), &digest).status == HandoffStatus::NotReady);
    CHECK(writeRefused);
    CHECK(replaceRefused);
    const std::vector<std::string> order{"start", "wait ended", "process closed", "event closed", "file closed"};
    CHECK(system.log == order);
    if (system.log != order) {
        for (const std::string &entry : system.log) {
            std::printf("  log: %s\n", entry.c_str());
        }
    }
}

void installerThatNeverSetsTheEventIsNotReadyAtTheLimit()
{
    TempFolder folder(L"tovra-host-test-");
    testing::RecordingHandoffSystem system;
    const std::wstring path = placeStandin(folder, L"silent", L"setup.exe");
    const std::string digest = digestOf(system, path);
    CHECK(os::handOffInstaller(system, u16(path), &digest, 200).status == HandoffStatus::NotReady);
    CHECK(system.log.back() == "file closed");
}

void declinedAndFailedStarts()
{
    TempFolder folder(L"tovra-host-test-");
    testing::RecordingHandoffSystem system;
    const std::wstring path = placeStandin(folder, L"ready", L"setup.exe");
    const std::string digest = digestOf(system, path);
    // The recorder returns this code itself, so no elevation prompt appears in the test.
    system.refuseStartWith = ERROR_CANCELLED;
    os::HandoffResult result = os::handOffInstaller(system, u16(path), &digest);
    CHECK(result.status == HandoffStatus::Cancelled);
    CHECK(result.errorCode == 1223);

    // Not a program: the shell refuses it with its own error.
    system.refuseStartWith.reset();
    const std::wstring bogus = folder.file(L"bogus.exe");
    CHECK(writeBytes(bogus, "not a program"));
    const std::string bogusDigest = digestOf(system, bogus);
    result = os::handOffInstaller(system, u16(bogus), &bogusDigest);
    CHECK(result.status == HandoffStatus::StartFailed);
    // The exact code is the system's choice, so the check only demands an error that is not a
    // cancellation; the value is printed for reference.
    CHECK(result.errorCode != 0 && result.errorCode != 1223);
    std::printf("  start of a non-program failed with %lu\n", static_cast<unsigned long>(result.errorCode));
}

void rejectedInstallersNeverStart()
{
    TempFolder folder(L"tovra-host-test-");
    testing::RecordingHandoffSystem system;
    const std::wstring path = placeStandin(folder, L"ready", L"setup.exe");
    const std::string digest = digestOf(system, path);
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    std::string other = digest;
    // Still a valid digest text, so this case gets as far as opening the file.
    other[3] = other[3] == '0' ? '1' : '0';
    // Drops the drive letter and colon, so C:\dir\setup.exe becomes \\localhost\C$\dir\setup.exe.
    // The share need not exist, as the path is refused before an open.
    std::wstring uncPath = L"\\\\localhost\\C$" + path.substr(2);

    const struct {
        const char *what;
        std::wstring path;
        std::string digest;
        int opens;
    } cases[] = {
        {"upper-case digest", path, upper, 0},
        {"not hexadecimal", path, digest.substr(0, 63) + "g", 0},
        {"63 characters", path, digest.substr(0, 63), 0},
        {"65 characters", path, digest + "0", 0},
        {"other digest", path, other, 1},
        {"missing file", folder.path() + L"\\absent.exe", digest, 1},
        {"UNC path", uncPath, digest, 0},
        {"forward slash after the drive", L"C:/" + path.substr(3), digest, 0},
        {"upper-case extension", path.substr(0, path.size() - 4) + L".EXE", digest, 0},
        {"double quote", folder.path() + L"\\a\"b.exe", digest, 0},
    };
    for (const auto &c : cases) {
        // Reset for each case, because digestOf and the case before have counted too.
        system.opens = 0;
        system.log.clear();
        const os::HandoffResult result = os::handOffInstaller(system, u16(c.path), &c.digest);
        const bool rejected = result.status == HandoffStatus::InvalidInstaller && system.opens == c.opens
            && std::find(system.log.begin(), system.log.end(), "start") == system.log.end();
        if (!rejected) {
            std::printf("  case: %s\n", c.what);
        }
        CHECK(rejected);
    }
}

LRESULT CALLBACK plainWindowProcedure(HWND window, UINT message, WPARAM w, LPARAM l)
{
    // The window does nothing of its own, so becoming visible has to be the work of the second
    // start.
    return DefWindowProcW(window, message, w, l);
}

void secondInstanceRestoresTheFirstAndEndsWithZero()
{
    os::InstanceGuard first;
    CHECK(first.claim() == os::InstanceGuard::Claim::First);

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = plainWindowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"TovraHostTestWindow";
    RegisterClassW(&windowClass);
    // Created without WS_VISIBLE, so it starts hidden and the change can be seen.
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Tovra", WS_OVERLAPPEDWINDOW, 0, 0, 390, 860,
                                  nullptr, nullptr, windowClass.hInstance, nullptr);
    CHECK(window != nullptr);
    CHECK(!IsWindowVisible(window));

    CHECK(runSelf(L"--second-instance") == 0);
    CHECK(IsWindowVisible(window));

    // Started again once the first one is gone, it is the first.
    DestroyWindow(window);
    first.release();
    CHECK(runSelf(L"--claim-only") == 42);
}

void commandLineWordsAreUtf8WithoutTheProgramName()
{
    TempFolder folder(L"tovra-host-test-");
    const std::wstring out = folder.file(L"words.txt");
    const wchar_t loneSurrogate[] = {L'x', static_cast<wchar_t>(0xD800), 0};
    const DWORD code = runSelf(L"--print-words \"" + out + L"\" \"a b\" c \u00e9 " + loneSurrogate + L" end");
    CHECK(code == 0);
    // The word with the lone surrogate becomes an empty word but keeps its place, so the words
    // after it do not shift.
    CHECK(readBytes(out) == "[--print-words]\n[" + utf8(out) + "]\n[a b]\n[c]\n[\xC3\xA9]\n[]\n[end]\n");
}

// The executable's resources, linked in from runner/resources as in the host:
// the icon the window class and the tray use, and the manifest (a malformed
// manifest would have kept this program from starting at all).
void iconAndManifestResourcesLoad()
{
    HICON icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
    CHECK(icon != nullptr);
    if (icon) {
        // Loaded without LR_SHARED, so the icon belongs to the caller.
        DestroyIcon(icon);
    }
    // Type 24 is RT_MANIFEST, and id 1 is the manifest Windows applies when it starts a program.
    HRSRC manifest = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    CHECK(manifest != nullptr);
    if (manifest) {
        const char *text = static_cast<const char *>(LockResource(LoadResource(nullptr, manifest)));
        // A resource need not end with a zero byte, so its length comes from SizeofResource.
        const std::string xml(text, SizeofResource(nullptr, manifest));
        CHECK(xml.find("level=\"requireAdministrator\" uiAccess=\"false\"") != std::string::npos);
        CHECK(xml.find(">PerMonitorV2<") != std::string::npos);
        CHECK(xml.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}") != std::string::npos);
    }
}

// --- child modes --------------------------------------------------------------

int childMode(const std::string &mode)
{
    if (mode == "--second-instance") {
        os::InstanceGuard guard;
        return os::claimSingleInstance(guard);
    }
    if (mode == "--claim-only") {
        os::InstanceGuard guard;
        // A won claim is -1, which as an exit code would be 0xFFFFFFFF, the value runSelf uses for
        // a child that did not start; 42 keeps them apart.
        return os::claimSingleInstance(guard) == -1 ? 42 : 1;
    }
    if (mode == "--print-words") {
        // On Windows the words come from the process's own command line, so no argc and argv are
        // needed.
        const std::vector<std::string> words = os::readCommandLineWords(0, nullptr);
        if (words.size() < 2) {
            return 2;
        }
        std::ofstream out(wide(os::utf8ToWide(words[1])).c_str(), std::ios::binary);
        for (const std::string &word : words) {
            out << "[" << word << "]\n";
        }
        return 0;
    }
    // An unknown mode ends with -1 instead of running the cases.
    return -1;
}

} // namespace

int main()
{
    // Child runs are recognised first, before COM or any case; otherwise a child would run the
    // whole list and start children of its own.
    const std::vector<std::string> words = os::readCommandLineWords(0, nullptr);
    if (!words.empty()) {
        return childMode(words[0]);
    }
    // The thread joins a single-threaded apartment, since the shell can rely on COM when it starts
    // a program.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    const tovra::win32_checks::Case cases[] = {
        {"hashMatchesKnownDigestsAcrossChunks", hashMatchesKnownDigestsAcrossChunks},
        {"readyInstallerSucceedsWithTheHandoffParameters", readyInstallerSucceedsWithTheHandoffParameters},
        {"verifiedFileIsSharedForReadingOnlyUntilTheWaitEnds", verifiedFileIsSharedForReadingOnlyUntilTheWaitEnds},
        {"installerThatNeverSetsTheEventIsNotReadyAtTheLimit", installerThatNeverSetsTheEventIsNotReadyAtTheLimit},
        {"declinedAndFailedStarts", declinedAndFailedStarts},
        {"rejectedInstallersNeverStart", rejectedInstallersNeverStart},
        {"secondInstanceRestoresTheFirstAndEndsWithZero", secondInstanceRestoresTheFirstAndEndsWithZero},
        {"commandLineWordsAreUtf8WithoutTheProgramName", commandLineWordsAreUtf8WithoutTheProgramName},
        {"iconAndManifestResourcesLoad", iconAndManifestResourcesLoad},
    };
    const int code = tovra::win32_checks::runCases(cases);
    CoUninitialize();
    return code;
}

#endif
