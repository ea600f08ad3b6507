#include "runner/os/process_support.h"

#include "runner/os/text_conversion.h"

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

} // namespace tovra::os
