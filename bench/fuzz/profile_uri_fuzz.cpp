// libFuzzer target: the server profile URI reader and the URI text round trip.
#include "core/vpn/config/profile_uri.h"
#include "core/vpn/config/xray_profile_uri.h"
#include "core/vpn/model/vpn_connection_types.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Prints the input and aborts, because libFuzzer takes the abort as a finding and keeps the input.
// The text shown is the decoded string, so bytes that were not valid UTF-8 appear as replacement
// characters.
[[noreturn]] void broken(const char *what, const QString &text)
{
    std::fprintf(stderr, "invariant broken: %s\n  input: %s\n", what, text.toUtf8().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        // A refusal by VpnClientException is a normal answer and the run goes on to the plain URI
        // parser; any other exception type escapes and ends the process as a finding.
        const tovra::XrayProfile profile = tovra::XrayProfile::read(text);
        if (profile.host.isEmpty() || profile.port <= 0 || profile.port > 65535 || profile.credential.isEmpty())
            broken("a read profile lacks its endpoint or credential", text);
    } catch (const tovra::VpnClientException &) {
    }

    tovra::ProfileUri uri;
    try {
        uri = tovra::ProfileUri::parse(text);
    } catch (const tovra::ProfileUriParseError &) {
        return 0;
    }
    // What is written from a parsed URI reads back as the same URI.
    const QString written = uri.toString();
    tovra::ProfileUri again;
    try {
        again = tovra::ProfileUri::parse(written);
    } catch (const tovra::ProfileUriParseError &) {
        broken("a written URI does not parse", text);
    }
    if (again.scheme != uri.scheme || again.host != uri.host || again.port != uri.port || again.userInfo != uri.userInfo
        || again.path != uri.path || again.query != uri.query || again.fragment != uri.fragment)
        broken("a written URI reads back differently", text);
    // Compared with the first written text, not with the input, which may spell the same URI in
    // another way.
    if (again.toString() != written)
        broken("writing is not stable", text);
    return 0;
}
