// Cost of one settings change in a store of 500 keys: the whole file is
// serialised, written to a sibling temporary file, synced and renamed over.
#include "platform/json_file_settings_store.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace tovra;

namespace {

// 500 keys of the kinds the application stores: texts, switches, numbers and lists.
void fill(JsonFileSettingsStore &store)
{
    for (int i = 0; i < 500; ++i) {
        const QString key = QStringLiteral("settings_key_%1").arg(i);
        switch (i % 4) {
        case 0: store.setString(key, QStringLiteral("value number %1 with some text").arg(i)); break;
        case 1: store.setBool(key, i % 3 == 0); break;
        case 2: store.setInt(key, 1700000000000LL + i); break;
        case 3: store.setStringList(key, {QStringLiteral("C:\\Program Files\\App%1\\app.exe").arg(i), QStringLiteral("b")}); break;
        }
    }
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

// The first read of a fresh store object: parse the 500-key file.
void BM_LoadStoreOf500(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        JsonFileSettingsStore seed(path);
        fill(seed);
    }
    for (auto _ : state) {
        JsonFileSettingsStore store(path);
        benchmark::DoNotOptimize(store.getBool(QStringLiteral("settings_key_1")));
    }
}
BENCHMARK(BM_LoadStoreOf500)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
