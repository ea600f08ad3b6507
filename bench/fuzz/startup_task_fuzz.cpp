// libFuzzer target: what the launch-at-sign-in service reads back from the task
// script and from "reg query" (see process_output_support.h for the input's parts).
// A read answers or fails with the service's own error; it says enabled only on an
// output that says so; a change completes only when a read confirms it.
#include "features/settings/data/windows_startup_service.h"

#include "bench/fuzz/process_output_support.h"

using namespace tovra;

namespace {

// True, false, or none when the service failed with its own error.
template <typename Call>
std::optional<bool> ask(Call &&call, const QByteArray &input)
{
    try {
        return fuzz::runCall(call(), input);
    } catch (const WindowsStartupError &) {
        return std::nullopt;
    }
}

bool saysEnabled(const fuzz::ScriptedRun &run)
{
    const QString text = QString::fromUtf8(run.result.standardOutput);
    return !run.cannotStart && run.result.exitCode == 0
        && (text.trimmed() == QLatin1String("enabled") || text.contains(QLatin1String("REG_SZ"), Qt::CaseInsensitive));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const QList<QByteArray> parts = fuzz::partsOf(input);
    fuzz::ScriptedRuns runs(parts);
    fuzz::ScriptedProcessRunner runner(runs);
    fuzz::FixedEnvironment environment;
    WindowsStartupService service(runner, environment);

    qsizetype at = runs.taken();
    const std::optional<bool> enabled = ask([&] { return service.isEnabled(); }, input);
    if (enabled == true) {
        bool said = false;
        for (qsizetype i = at; i < runs.taken(); ++i)
            said = said || saysEnabled(fuzz::scriptedRunOf(parts.value(i)));
        if (!said)
            fuzz::broken("launch at sign-in read as on without an output saying so", input);
    }

    // The change asked for is the other state; whatever is left of the input answers it.
    const bool wanted = !enabled.value_or(false);
    at = runs.taken();
    try {
        fuzz::runCall(service.setEnabled(wanted), input);
    } catch (const WindowsStartupError &) {
        return 0;
    }
    // The last runs of a change are its confirming read.
    bool said = false;
    for (qsizetype i = at; i < runs.taken(); ++i)
        said = said || saysEnabled(fuzz::scriptedRunOf(parts.value(i)));
    if (wanted && !said)
        fuzz::broken("a change on was confirmed without an output saying so", input);
    return 0;
}
