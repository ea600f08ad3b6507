// libFuzzer target: the stored split-tunnelling document and the executable paths in it.
#include "core/split_tunneling/split_tunneling_config.h"

#include "bench/fuzz/fuzz_support.h"

using namespace tovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const QString text = fuzz::textOf(data, size);

    // Any text may arrive as a stored path.
    if (const auto path = normalizeWindowsExecutablePath(text)) {
        if (normalizeWindowsExecutablePath(*path) != path)
            fuzz::broken("a normalised path normalises to something else", input);
    }
    if (const auto when = SplitDateTime::parse(text)) {
        const auto again = SplitDateTime::parse(when->toIsoString());
        if (!again || !(*again == *when))
            fuzz::broken("a written time reads back differently", input);
    }

    SplitTunnelingConfig config;
    try {
        config = SplitTunnelingConfig::fromRawJson(text);
    } catch (const SplitConfigFormatException &) {
        return 0;
    }
    // A read document writes back to text that reads as the same document, and
    // writing is stable from then on.
    const QString written = config.toRawJson();
    SplitTunnelingConfig again;
    try {
        again = SplitTunnelingConfig::fromRawJson(written);
    } catch (const SplitConfigFormatException &) {
        fuzz::broken("a written document does not read", input);
    }
    if (!(again == config))
        fuzz::broken("a written document reads back differently", input);
    if (again.toRawJson() != written)
        fuzz::broken("writing is not stable", input);
    for (const InstalledAppEntry &entry : config.installedApps) {
        isWindowsAppRoutable(entry);
        windowsExecutablePathForApp(entry);
    }
    return 0;
}
