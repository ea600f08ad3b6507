// libFuzzer target: the WireGuard reader, the AmneziaWG checks and the template filling of both.
#include "core/vpn/config/wire_guard_quick_config.h"
#include "core/vpn/model/vpn_connection_types.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void broken(const char *what, const QString &text)
{
    std::fprintf(stderr, "invariant broken: %s\n  input: %s\n", what, text.toUtf8().constData());
    std::abort();
}

// Takes the text before the first '=', trimmed and in lower case, so " PostUp = x" counts as a
// hook. A line without '=' does not, nor does "#PostUp = x", whose key is "#postup".
bool isHookLine(const QString &line)
{
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0)
        return false;
    const QString key = line.left(eq).trimmed().toLower();
    return key == QLatin1String("preup") || key == QLatin1String("postup") || key == QLatin1String("predown")
        || key == QLatin1String("postdown");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const tovra::WireGuardQuickConfig config = tovra::WireGuardQuickConfig::parse(text);
        if (config.addresses.isEmpty() || config.allowedIps.isEmpty() || config.privateKey.isEmpty()
            || config.publicKey.isEmpty() || config.endpointHost.isEmpty() || config.endpointPort <= 0
            || config.endpointPort > 65535)
            broken("a parsed configuration is incomplete", text);
    } catch (const tovra::VpnClientException &) {
    }
    try {
        // No result is checked here: the call passes if it returns or throws VpnClientException,
        // and another exception type ends the run as a finding.
        tovra::AmneziaWgQuickConfig::validate(text);
    } catch (const tovra::VpnClientException &) {
    }

    const QString key = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
    // The key and DNS list are the same for both writers, so their output varies with the fuzzed
    // template alone. The excluded program goes only to the AmneziaWG one.
    const QStringList dns{QStringLiteral("9.9.9.9"), QStringLiteral("1.1.1.1")};
    const QStringList excluded{QStringLiteral("C:\\Program Files\\Steam\\steam.exe")};
    try {
        const QString amnezia = tovra::AmneziaWgQuickConfig::materialize(dns, excluded, key, text);
        for (const QString &line : amnezia.split(QLatin1Char('\n'))) {
            // The catch below can't hide a finding, because broken() aborts and throws nothing.
            if (isHookLine(line))
                broken("a hook line survived in an AmneziaWG text", text);
        }
    } catch (const tovra::VpnClientException &) {
    }

    QString written;
    try {
        written = tovra::WireGuardQuickConfig::materialize(dns, {}, key, text);
    } catch (const tovra::VpnClientException &) {
        // A refused template leaves no text for the checks that follow.
        return 0;
    }
    // Lines must end in a bare '\n', the last one included, even when the template used "\r\n".
    // The split below then yields an empty final piece, which isHookLine turns down.
    if (written.contains(QLatin1Char('\r')) || !written.endsWith(QLatin1Char('\n')))
        broken("line ends of a written text", text);
    for (const QString &line : written.split(QLatin1Char('\n'))) {
        if (isHookLine(line))
            broken("a hook line survived", text);
    }
    try {
        // Only acceptance matters, so the parsed configuration is dropped; its fields are not
        // compared with the template's.
        tovra::WireGuardQuickConfig::parse(written);
    } catch (const tovra::VpnClientException &) {
        broken("a written text does not read", text);
    }
    return 0;
}
