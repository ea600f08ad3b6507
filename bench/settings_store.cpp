// Cost of one settings change in a store of 500 keys: the whole file is
// serialised, written to a sibling temporary file, synced and renamed over. And
// the first read of a store of 500, 5,000 and 50,000 keys.
#include "platform/json_file_settings_store.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace tovra;

namespace {

// Keys of the kinds the application stores: texts, switches, numbers and lists.
void fill(JsonFileSettingsStore &store, int count = 500)
{
    QList<SettingsChange> changes;
    for (int i = 0; i < count; ++i) {
        const QString key = QStringLiteral("settings_key_%1").arg(i);
        switch (i % 4) {
        case 0: changes.append({key, QStringLiteral("value number %1 with some text").arg(i)}); break;
        case 1: changes.append({key, i % 3 == 0}); break;
        case 2: changes.append({key, qint64(1700000000000LL + i)}); break;
        case 3: changes.append({key, QStringList{QStringLiteral("C:\\Program Files\\App%1\\app.exe").arg(i), QStringLiteral("b")}}); break;
        }
    }
    store.applyChanges(changes);
}

void BM_ChangeOneKeyOf500(benchmark::State &state)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        JsonFileSettingsStore seed(path);
        fill(seed);
    }
    JsonFileSettingsStore store(path);
    if (store.keys().size() != 500) {
        state.SkipWithError("the store does not hold 500 keys");
        return;
    }
    bool flag = false;
    for (auto _ : state) {
        flag = !flag;
        store.setBool(QStringLiteral("settings_key_1"), flag);
    }
    state.counters["file_bytes"] = static_cast<double>(QFileInfo(path).size());
}
BENCHMARK(BM_ChangeOneKeyOf500)->Unit(benchmark::kMicrosecond);

// The first read of a fresh store object: parse the file of N keys.
void BM_LoadStore(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        JsonFileSettingsStore seed(path);
        fill(seed, int(state.range(0)));
    }
    for (auto _ : state) {
        JsonFileSettingsStore store(path);
        benchmark::DoNotOptimize(store.getBool(QStringLiteral("settings_key_1")));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadStore)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMicrosecond)->Complexity();

} // namespace

BENCHMARK_MAIN();
