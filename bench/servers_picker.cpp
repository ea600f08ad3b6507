// The server picker's sections ("Current server", "Favorites", "All servers") over
// catalogues of 500, 5,000 and 50,000 servers with a tenth of them favourites,
// and the same catalogues without favourites for comparison.
#include "bench/bench_support.h"
#include "features/servers/data/servers_picker_state.h"
#include "tests/support/fake_platform.h"

#include <benchmark/benchmark.h>

using namespace tovra;

namespace {

// Serves a fixed catalogue at once.
class FixedRepository final : public ServersRepository {
public:
    explicit FixedRepository(QList<VpnServer> servers)
        : _servers(std::move(servers))
    {
    }
    // Finishes without suspending, so a load needs no turn of the event loop to get the list. Each
    // call returns a copy, which leaves the member whole for a further load.
    QCoro::Task<QList<VpnServer>> getServers() override { co_return _servers; }

private:
    QList<VpnServer> _servers;
};

// Ids run from node_nl_vless_0 to node_nl_vless_499 for a count of 500. sections() names its
// current server and its favourites by the same pattern, so the two must change together.
QList<VpnServer> servers(int count)
{
    QList<VpnServer> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        VpnServer server;
        server.id = QStringLiteral("node_nl_vless_%1").arg(i);
        server.nameEn = QStringLiteral("Netherlands %1").arg(i);
        server.status = QStringLiteral("ONLINE");
        list.append(server);
    }
    return list;
}

// Loading and marking favourites come before the timed loop, so the time is that of
// picker.sections() alone.
void sections(benchmark::State &state, bool favourites)
{
    const int count = int(state.range(0));
    FakePlatform platform; // the language the section titles are in
    ServersPickerState picker(std::make_unique<FixedRepository>(servers(count)), QStringLiteral("node_nl_vless_0"),
                              QStringLiteral("VLESS_REALITY"));
    QCoro::Task<void> load = picker.loadServers();
    if (favourites) {
        // Marks servers 5, 15, 25 and so on: 50 of 500, the last being 495. Server 0, the current
        // one, is not among them. Each id comes up once, so no toggle undoes another.
        for (int i = 0; i < count; i += 10) {
            picker.toggleFavorite(QStringLiteral("node_nl_vless_%1").arg(i + 5));
        }
    }
    qsizetype shown = 0;
    for (auto _ : state) {
        const QList<ServersPickerState::Section> result = picker.sections();
        shown = result.size();
        benchmark::DoNotOptimize(shown);
    }
    state.counters["sections"] = double(shown);
    // The N against which Complexity() fits the times of the three catalogue sizes.
    state.SetComplexityN(count);
}

void BM_SectionsTenthFavourites(benchmark::State &state)
{
    sections(state, true);
}
BENCHMARK(BM_SectionsTenthFavourites)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_SectionsNoFavourites(benchmark::State &state)
{
    sections(state, false);
}
BENCHMARK(BM_SectionsNoFavourites)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace

int main(int argc, char **argv)
{
    return tovra::bench::runBenchmarksWithQt(argc, argv);
}
