// The connection controller's own cost of a connect and of a disconnect: the
// service, the catalogue and the network probe answer at once, and the virtual
// clock is driven by hand, so no timer or wait of the system is counted, only the
// queue, the state changes, the notifications and the stored recovery intent.
#include "bench/bench_support.h"
#include "bench/controller_rig.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

namespace {

using namespace tovra;

using Rig = bench::ControllerRig;

void BM_ControllerConnect(benchmark::State &state)
{
    Rig rig;
    for (auto _ : state) {
        rig.connect();
        state.PauseTiming();
        rig.disconnect();
        rig.forgetCalls();
        state.ResumeTiming();
    }
    state.counters["notifications"] = benchmark::Counter(rig.notifications, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ControllerConnect)->Unit(benchmark::kMicrosecond);

void BM_ControllerDisconnect(benchmark::State &state)
{
    Rig rig;
    for (auto _ : state) {
        state.PauseTiming();
        rig.connect();
        rig.forgetCalls();
        state.ResumeTiming();
        rig.disconnect();
    }
}
BENCHMARK(BM_ControllerDisconnect)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return tovra::bench::runBenchmarksWithQt(argc, argv);
}
