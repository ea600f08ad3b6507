/*
 * Covers process-level chores on POSIX systems; the console and COM functions are empty here.
 * Command-line words are checked by a trial conversion to UTF-16, and memory is trimmed by walking
 * the process's own mapping list. The session bus address is built through unixBusAddress() and
 * put in the environment, where D-Bus clients look for it.
 */
#include "runner/os/process_support.h"

#include "runner/os/text_conversion.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovra::os {

void attachDebugConsole(const std::function<void()> &)
{
}

void openDebugConsole(const std::function<void()> &)
{
}

void initializeCom()
{
}

void releaseCom()
{
}

std::vector<std::string> readCommandLineWords(int argc, char **argv)
{
    std::vector<std::string> words;
    // A null argv gives no words. A null or invalid word still takes its place as an empty one, so
    // later words keep their positions.
    for (int i = 1; i < argc && argv; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        // Only valid UTF-8 passes, as on Windows where the words are converted.
        words.push_back(utf8ToWide(word).empty() ? std::string() : word);
    }
    return words;
}

void trimWorkingSet()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
#if defined(__linux__) && defined(MADV_PAGEOUT)
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps) {
        return;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[5] = {};
        unsigned long offset = 0;
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned long inode = 0;
        // Seven matches mean a complete mapping entry; the path behind the inode is not needed.
        // With a nonzero inode, "r-xp" passes the test below, while "rw-p" and "r--s" are skipped.
        if (std::sscanf(line, "%lx-%lx %4s %lx %x:%x %lu", &start, &end, perms, &offset, &major, &minor, &inode) != 7) {
            continue;
        }
        // File pages that were never written can be read again; written or
        // anonymous ones would have to go to swap.
        if (inode == 0 || perms[0] != 'r' || perms[1] != '-' || perms[3] != 'p') {
            continue;
        }
        // A kernel without it answers EINVAL; nothing is lost.
        (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_PAGEOUT);
    }
    std::fclose(maps);
#endif
}

std::string unixBusAddress(const std::string &path)
{
    std::string address = "unix:path=";
    // The byte must be unsigned: a negative char would be widened for %02x and print as eight
    // digits instead of two.
    for (const unsigned char c : path) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'
            || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
        if (plain) {
            address += char(c);
        } else {
            // Room for the percent sign, two hex digits and the closing zero: a space, 0x20,
            // becomes "%20".
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02x", c);
            address += escaped;
        }
    }
    return address;
}

void avoidSessionBusAutolaunch()
{
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        return;
    }
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder = runtime && *runtime ? std::string(runtime) : "/run/user/" + std::to_string(getuid());
    // Overwriting is needed because a variable that is set but empty also gets this far.
    setenv("DBUS_SESSION_BUS_ADDRESS", unixBusAddress(folder + "/bus").c_str(), 1);
}

} // namespace tovra::os
