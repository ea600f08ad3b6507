// The canonical application matcher over 10,000 names of the kind discovery finds:
// catalogue names in vendor spellings, names with versions and editions, and names
// of applications that are not in the catalogue at all.
#include "features/split_tunneling/data/windows_split_canonical_matcher.h"

#include <benchmark/benchmark.h>

#include <QStringList>

#include <random>

namespace {

using tovra::WindowsSplitCanonicalMatcher;

// Draws from a generator with a fixed seed, so repeated runs of one build match the same names and
// their figures can be compared. Of every four names, one is a respelled catalogue name, one has a
// version added and two are made of general words: 2,500, 2,500 and 5,000 of 10,000.
QStringList makeNames(int count)
{
    const auto catalog = tovra::SplitRecommendedCatalog::builtIn();
    // Display names and aliases share one flat list, so an application with many aliases is drawn
    // more often.
    QStringList known;
    for (const auto &app : catalog.apps) {
        known.append(app.displayName);
        known.append(app.aliases);
    }
    const QStringList words = {QStringLiteral("Studio"), QStringLiteral("Pro"), QStringLiteral("Tools"),
                               QStringLiteral("Update"), QStringLiteral("Helper"), QStringLiteral("Manager"),
                               QStringLiteral("Редактор"), QStringLiteral("Office"), QStringLiteral("Driver"),
                               QStringLiteral("Runtime"), QStringLiteral("SDK"), QStringLiteral("Viewer")};
    std::mt19937 random(20260101);
    QStringList names;
    names.reserve(count);
    for (int i = 0; i < count; ++i) {
        // The list must not be empty, as its size is the divisor.
        const auto pick = [&](const QStringList &list) { return list[int(random() % list.size())]; };
        switch (i % 4) {
        case 0: // a catalogue name as a vendor writes it
            // "Some App" becomes "SOME_APP"; the change is made on a copy, so the known list keeps
            // its spelling.
            names.append(pick(known).toUpper().replace(QLatin1Char(' '), QLatin1Char('_')));
            break;
        case 1: // with a version and an edition
            // "Some App" with 3, 7 and "Pro" gives "Some App 3.7 (x64) Pro".
            names.append(pick(known) + QStringLiteral(" %1.%2 (x64) ").arg(random() % 20).arg(random() % 100) + pick(words));
            break;
        default: // unknown software
            names.append(pick(words) + QLatin1Char(' ') + pick(words) + QStringLiteral(" %1").arg(random() % 1000));
            break;
        }
    }
    return names;
}

void BM_MatchTenThousandNames(benchmark::State &state)
{
    // Built before the loop, so that lookups are timed without the construction, which
    // BM_BuildMatcher times by itself.
    const auto matcher = WindowsSplitCanonicalMatcher::fromCatalog(tovra::SplitRecommendedCatalog::builtIn());
    const QStringList names = makeNames(10000);
    int matched = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter reports the matches of one pass over the names and
        // not a sum that grows with the iterations.
        matched = 0;
        for (const QString &name : names) {
            matched += matcher.match(name).has_value() ? 1 : 0;
        }
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matched"] = matched;
    state.SetItemsProcessed(state.iterations() * names.size());
}
BENCHMARK(BM_MatchTenThousandNames)->Unit(benchmark::kMillisecond);

void BM_BuildMatcher(benchmark::State &state)
{
    const auto catalog = tovra::SplitRecommendedCatalog::builtIn();
    for (auto _ : state) {
        benchmark::DoNotOptimize(WindowsSplitCanonicalMatcher::fromCatalog(catalog));
    }
}
BENCHMARK(BM_BuildMatcher)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
