// A stand-in for the downloaded installer, built in three behaviours (chosen at
// build time through TOVRA_STANDIN_MODE):
//   1  ready:  opens the ready event named by /TOVRAREADYEVENT=, sets it and exits;
//   2  exit:   exits at once without setting the event;
//   3  silent: never sets the event and waits for the host process (/TOVRAWAITPID=) to end.
// Each writes "standin-record.txt" into its current folder: one line per word of
// its command line (on Windows the whole command line as one line), then
// "cwd=" and the folder, so tests can see what it was started with.

#ifndef TOVRA_STANDIN_MODE
#error "TOVRA_STANDIN_MODE must be 1 (ready), 2 (exit) or 3 (silent)"
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

std::string valueAfter(const std::string &line, const std::string &key)
{
    const std::size_t at = line.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + key.size();
    const std::size_t end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

#if defined(_WIN32)
std::string toUtf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> lines;
    std::string all;
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    all = toUtf8(GetCommandLineW());
    lines.push_back(all);
    wchar_t folder[MAX_PATH * 2] = {};
    GetCurrentDirectoryW(MAX_PATH * 2, folder);
    lines.push_back("cwd=" + toUtf8(folder));
#else
    for (int i = 0; i < argc; ++i) {
        lines.emplace_back(argv[i]);
        all += std::string(i ? " " : "") + argv[i];
    }
    char folder[4096] = {};
    lines.push_back(std::string("cwd=") + (getcwd(folder, sizeof folder) ? folder : ""));
    // Nothing of this stand-in may hold the test runner's output open.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
#endif
    if (FILE *record = std::fopen("standin-record.txt", "wb")) {
        for (const std::string &line : lines) {
            std::fprintf(record, "%s\n", line.c_str());
        }
        std::fclose(record);
    }

    const std::string eventName = valueAfter(all, "/TOVRAREADYEVENT=");
    const unsigned long hostPid = std::strtoul(valueAfter(all, "/TOVRAWAITPID=").c_str(), nullptr, 10);
    (void)eventName;
    (void)hostPid;

#if TOVRA_STANDIN_MODE == 1
#if defined(_WIN32)
    std::wstring wide(eventName.begin(), eventName.end());
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide.c_str());
    if (!event) {
        return 3;
    }
    const bool set = SetEvent(event) != 0;
    CloseHandle(event);
    return set ? 0 : 4;
#else
    sem_t *event = sem_open(("/" + eventName).c_str(), 0);
    if (event == SEM_FAILED) {
        return 3;
    }
    const bool set = sem_post(event) == 0;
    sem_close(event);
    return set ? 0 : 4;
#endif
#elif TOVRA_STANDIN_MODE == 2
    return 0;
#elif TOVRA_STANDIN_MODE == 3
    // Bounded, so that a forgotten stand-in never outlives a test run by much.
#if defined(_WIN32)
    HANDLE host = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(hostPid));
    if (host) {
        WaitForSingleObject(host, 120000);
        CloseHandle(host);
    }
#else
    for (int i = 0; i < 2400 && hostPid != 0 && kill(static_cast<pid_t>(hostPid), 0) == 0; ++i) {
        const timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
#endif
    return 0;
#else
#error "unknown TOVRA_STANDIN_MODE"
#endif
}
