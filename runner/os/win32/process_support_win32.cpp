/*
 * Provides the Windows console, COM, command-line and memory chores of the process.
 * attachDebugConsole() first tries the parent's console and falls back on openDebugConsole() only
 * under a debugger.
 */
#include "runner/os/process_support.h"

#include "runner/os/text_conversion.h"

#include <cstdio>
#include <iostream>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

namespace tovra::os {

void openDebugConsole(const std::function<void()> &resyncEngineStreams)
{
    // This fails when the process already has a console; the streams then stay as they are and the
    // callback is not called.
    if (!AllocConsole()) {
        return;
    }
    FILE *unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0) {
        _dup2(_fileno(stdout), 1);
    }
    if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0) {
        _dup2(_fileno(stdout), 2);
    }
    std::ios::sync_with_stdio();
    if (resyncEngineStreams) {
        resyncEngineStreams();
    }
}

void attachDebugConsole(const std::function<void()> &resyncEngineStreams)
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) {
        openDebugConsole(resyncEngineStreams);
    }
}

void initializeCom()
{
    // COM counts initialisations per thread, so releaseCom() belongs on the same thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

void releaseCom()
{
    CoUninitialize();
}

std::vector<std::string> readCommandLineWords(int, char **)
{
    std::vector<std::string> words;
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv) {
        return words;
    }
    // Word 0 is the program name. A word with an unpaired surrogate becomes empty but keeps its
    // place.
    for (int i = 1; i < count; ++i) {
        const std::wstring word(argv[i]);
        words.push_back(wideToUtf8(std::u16string(word.begin(), word.end())));
    }
    // The array and its strings are one block, so one call frees them all, after the words have
    // been copied.
    LocalFree(argv);
    return words;
}

void trimWorkingSet()
{
    // Pages leave the working set for the standby list and fault back on use.
    (void)SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

void avoidSessionBusAutolaunch()
{
}

} // namespace tovra::os
