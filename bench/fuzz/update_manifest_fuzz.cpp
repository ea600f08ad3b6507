// libFuzzer target: the update manifest. The first input byte picks how the rest is
// used: as the whole body from the update service (which must fail the signature
// check unless signed), or as a payload signed here, so that the reader of a
// verified payload is reached too. The origin is read from outside text as well.
#include "core/updates/app_update_errors.h"
#include "core/updates/app_update_manifest.h"

#include "bench/fuzz/fuzz_support.h"
#include "tests/core/updates/update_signing.h"

using namespace tovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const testing::UpdateSigningKey key;
    static const AppUpdateOrigin origin = *AppUpdateOrigin::parse(QStringLiteral("https://updates.example.org"));
    const QByteArray input = fuzz::bytesOf(data, size);
    const QByteArray rest = input.mid(1);

    switch (data[0] % 3) {
    case 0:
        try {
            verifyUpdateManifest(rest, key.publicKey(), origin);
            fuzz::broken("an unsigned body passed the signature check", input);
        } catch (const AppUpdateFormatException &) {
        }
        break;
    case 1: {
        std::optional<AppUpdateRelease> release;
        try {
            release = verifyUpdateManifest(key.envelope(rest), key.publicKey(), origin);
        } catch (const AppUpdateFormatException &) {
            break;
        }
        if (release) {
            // A release only ever points at this origin's own address for it.
            if (AppUpdateOrigin::normalizedUrlText(release->url) != origin.releaseUrlText(release->version, release->build))
                fuzz::broken("a release points elsewhere", input);
            if (release->sha256.size() != 64 || release->bytes <= 0)
                fuzz::broken("a release without its digest or size", input);
        }
        break;
    }
    default: {
        const QString text = fuzz::textOf(data + 1, size - 1);
        if (const auto parsed = AppUpdateOrigin::parse(text)) {
            if (parsed->scheme() != QLatin1String("https") && parsed->scheme() != QLatin1String("http"))
                fuzz::broken("an origin of another scheme", input);
            const auto again = AppUpdateOrigin::parse(parsed->text());
            if (!again || again->text() != parsed->text() || again->port() != parsed->port())
                fuzz::broken("an origin's text reads back differently", input);
            parsed->manifestUrl();
        }
        decodeUpdatePublicKey(text);
        break;
    }
    }
    return 0;
}
