#include "runner/os/process_support.h"

#include "runner/os/text_conversion.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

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
    for (int i = 1; i < argc && argv; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        // Only valid UTF-8 passes, as on Windows where the words are converted.
        words.push_back(utf8ToWide(word).empty() ? std::string() : word);
    }
    return words;
}

std::string unixBusAddress(const std::string &path)
{
    std::string address = "unix:path=";
    for (const unsigned char c : path) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'
            || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
        if (plain) {
            address += char(c);
        } else {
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
    setenv("DBUS_SESSION_BUS_ADDRESS", unixBusAddress(folder + "/bus").c_str(), 1);
}

} // namespace tovra::os
