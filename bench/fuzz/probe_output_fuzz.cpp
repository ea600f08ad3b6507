// libFuzzer target: what the Windows probes print, as the tunnel runtime and the
// network identity read it (see process_output_support.h for the input's parts).
// A run ends in the status its exit code agrees on with the stream that explains
// it; a DPI-bypass tool is reported only on the lookup's own answer; the network
// identity is the output of a run that succeeded, or none.
#include "core/vpn/windows/windows_runtime_probe_runner.h"
#include "core/vpn/windows/windows_vpn_network_identity.h"

#include "bench/fuzz/process_output_support.h"

using namespace tovra;

namespace {

struct Expected {
    WindowsRuntimeProbeStatus status;
    QString output;
};

// The probe scripts' agreed codes, for a run that started and printed UTF-8.
Expected expectedOf(const fuzz::ScriptedRun &run)
{
    const WindowsProbeCommandResult result{run.result.timedOut ? -2 : run.result.exitCode,
                                           decodeProbeOutput(run.result.standardOutput),
                                           decodeProbeOutput(run.result.standardError), run.result.timedOut};
    if (result.timedOut || result.exitCode == 3)
        return {WindowsRuntimeProbeStatus::timeout, result.standardError};
    if (result.exitCode == 0)
        return {WindowsRuntimeProbeStatus::ready, result.standardOutput};
    if (result.exitCode == 2)
        return {WindowsRuntimeProbeStatus::tunnelExited, result.standardError};
    return {WindowsRuntimeProbeStatus::failed, QString()};
}

// Runs one probe wait; a child that cannot start or prints other than UTF-8 fails
// the wait, and nothing else may leave it.
template <typename Wait>
std::optional<WindowsRuntimeProbeResult> probe(Wait &&wait, const QByteArray &input)
{
    try {
        return fuzz::runCall(wait(), input);
    } catch (const ProcessStartError &) {
    } catch (const WindowsProbeOutputError &) {
    }
    return std::nullopt;
}

void checkMapped(const std::optional<WindowsRuntimeProbeResult> &result, const fuzz::ScriptedRun &run,
                 const QByteArray &input)
{
    if (!result)
        return;
    const Expected expected = expectedOf(run);
    if (result->status != expected.status)
        fuzz::broken("a probe run ended in another status than its exit code says", input);
    if (expected.status != WindowsRuntimeProbeStatus::failed && result->output != expected.output)
        fuzz::broken("a probe result lost the stream that explains it", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const QList<QByteArray> parts = fuzz::partsOf(input);
    // Strict UTF-8 keeps every character it lets through (a byte-order mark aside).
    for (const QByteArray &part : parts) {
        const fuzz::ScriptedRun run = fuzz::scriptedRunOf(part);
        for (const QByteArray &bytes : {run.result.standardOutput, run.result.standardError}) {
            try {
                const QByteArray back = decodeProbeOutput(bytes).toUtf8();
                if (back != bytes && !(bytes.startsWith("\xef\xbb\xbf") && back == bytes.mid(3)))
                    fuzz::broken("strict UTF-8 changed what a probe printed", input);
            } catch (const WindowsProbeOutputError &) {
            }
        }
    }
    fuzz::ScriptedRuns runs(parts);
    fuzz::ScriptedProbeExecutor executor(runs);
    WindowsRuntimeProbeRunner probes(executor);

    // Each wait takes the next part; the data-plane wait takes one more for its
    // DPI-bypass lookup when it timed out.
    qsizetype at = runs.taken();
    checkMapped(probe([&] { return probes.waitForTunAdapter(QStringLiteral("Tovra-TUN"), QStringLiteral("C:\\log.txt"), 42); },
                      input),
                fuzz::scriptedRunOf(parts.value(at)), input);

    at = runs.taken();
    const std::optional<WindowsRuntimeProbeResult> plane =
        probe([&] { return probes.waitForDataPlane(Milliseconds(35000), 42); }, input);
    checkMapped(plane, fuzz::scriptedRunOf(parts.value(at)), input);
    if (plane && plane->dpiBypassDetected) {
        const fuzz::ScriptedRun lookup = fuzz::scriptedRunOf(parts.value(at + 1));
        if (plane->status != WindowsRuntimeProbeStatus::timeout || lookup.cannotStart || lookup.result.timedOut
            || lookup.result.exitCode != 0
            || QString::fromUtf8(lookup.result.standardOutput).trimmed() != QLatin1String("TOVRA_WINWS_PRESENT"))
            fuzz::broken("a DPI-bypass tool was reported without the lookup finding it", input);
    }

    at = runs.taken();
    checkMapped(probe([&] { return probes.waitForTunAdapterAbsent(QStringLiteral("Tovra-TUN")); }, input),
                fuzz::scriptedRunOf(parts.value(at)), input);

    at = runs.taken();
    WindowsVpnNetworkIdentity identity(executor);
    std::optional<std::optional<QString>> read;
    try {
        read = fuzz::runCall(identity.readVpnNetworkIdentity(), input);
    } catch (...) {
        fuzz::broken("reading the network identity failed instead of answering none", input);
    }
    const fuzz::ScriptedRun asked = fuzz::scriptedRunOf(parts.value(at));
    std::optional<QString> printed;
    try {
        if (!asked.cannotStart && !asked.result.timedOut && asked.result.exitCode == 0) {
            decodeProbeOutput(asked.result.standardError);
            printed = decodeProbeOutput(asked.result.standardOutput).trimmed();
        }
    } catch (const WindowsProbeOutputError &) {
    }
    if (*read != printed)
        fuzz::broken("the network identity is not the output of a run that succeeded", input);
    return 0;
}
