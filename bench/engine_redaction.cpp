// The redaction of what the tunnel engine prints, with the values of the configuration
// the client wrote: the engine's own log of a long session (a line per connection, at
// level info) at 1, 5, 20 and 50 MB, as a stop hands it to a worker, and a short
// output with its values made anew, as each engine run has them.
//
// peak_growth_MiB is how far the process's peak resident memory rose above what it
// held before the log was redacted (the peak is reset first, through clear_refs,
// which not every kernel lets a process do: it may read 0). From a fresh process:
// one size in each (--benchmark_filter='BM_EngineLogOfConnections/20$') under
// `/usr/bin/time -f %M`, less the same for BM_ShortOutputWithSecretsMadeAnew; the log
// is written line by line and checked a block at a time, so nothing else holds it.
#include "core/vpn/config/sing_box_config_builder.h"
#include "core/vpn/config/xray_profile_uri.h"
#include "core/vpn/windows/engine_launcher_log.h"

#include "bench/bench_support.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <random>

namespace {

using namespace tovra;

// The engine configuration of a VLESS + REALITY tunnel for `uuid`.
QString vlessConfiguration(const QString &uuid)
{
    const QString uri = XrayProfileUriBuilder::build(QStringLiteral("VLESS_REALITY"),
                                                     nlohmann::ordered_json{{"address", "203.0.113.10"},
                                                                            {"port", 443},
                                                                            {"userUuid", uuid.toStdString()},
                                                                            {"serverName", "www.microsoft.com"},
                                                                            {"clientFingerprint", "Chrome"},
                                                                            {"realityPublicKey", "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"},
                                                                            {"shortId", "6ba85179e30d4fc2"}},
                                                     QStringLiteral("Tovra"));
    return SingBoxConfigBuilder().buildJson(QStringLiteral("C:\\Program Files\\Tovra\\Tovra.exe"), QStringLiteral("Tovra.exe"),
                                            {QStringLiteral("1.1.1.1")},
                                            QStringLiteral("C:\\ProgramData\\Tovra\\runtime\\sing-box-1.log"), uri,
                                            VpnSplitTunnelPolicy::disabled());
}

const QString kUuid = QStringLiteral("1b671a64-40d5-491e-99b0-da01ff1f3341");

// Connection lines as the engine writes them at level info, one in a thousand naming
// the user (in a spelling only the value tells) and one in ten thousand a credential
// field, written line by line: the process never holds the log, so that its peak
// memory, read from a fresh process, is the redaction's.
void writeConnectionLog(QFile &file, qint64 bytes)
{
    std::mt19937 random(20261217);
    qint64 written = 0;
    const auto put = [&](const QByteArray &line) {
        file.write(line);
        written += line.size();
    };
    put("+0000 2026-12-17 21:00:00 INFO sing-box started (0.21s)\n");
    for (qint64 line = 0; written < bytes; ++line) {
        const unsigned id = random();
        const QByteArray address = QByteArray::number(random() % 223 + 1) + '.' + QByteArray::number(random() % 256) + '.'
            + QByteArray::number(random() % 256) + '.' + QByteArray::number(random() % 256);
        put("+0000 2026-12-17 21:" + QByteArray::number(10 + line / 60000 % 50) + ':' + QByteArray::number(10 + line / 1000 % 50)
            + " INFO [" + QByteArray::number(id) + ' ' + QByteArray::number(random() % 900) + "ms] inbound/tun[tun-in]: "
            + "inbound connection from 172.19.0.1:" + QByteArray::number(49152 + random() % 16384) + " to " + address + ':'
            + QByteArray::number(random() % 2 ? 443 : 80) + '\n');
        if (line % 1000 == 999) {
            put("+0000 2026-12-17 21:00:00 ERROR [" + QByteArray::number(id)
                + "] outbound/vless[proxy]: user 1B671A6440D5491E99B0DA01FF1F3341 refused by 203.0.113.10:443\n");
        }
        if (line % 10000 == 9999) {
            put("+0000 2026-12-17 21:00:00 WARN reality: {\"short_id\": \"6ba85179e30d4fc2\"}\n");
        }
    }
}

// Whether the file still holds a value, read a block at a time.
bool holdsAValue(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    QByteArray tail;
    while (!file.atEnd()) {
        const QByteArray block = tail + file.read(1 << 20);
        if (block.contains("1B671A64") || block.contains("6ba85179")) {
            return true;
        }
        tail = block.right(16);
    }
    return false;
}

void BM_EngineLogOfConnections(benchmark::State &state)
{
    const qint64 bytes = state.range(0) * 1000 * 1000;
    const EngineSecrets secrets = EngineSecrets::ofConfiguration(vlessConfiguration(kUuid));
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("sing-box-1.log"));
    double growth = 0;
    {
        QFile file(path + QStringLiteral(".source"));
        file.open(QIODevice::WriteOnly);
        writeConnectionLog(file, bytes);
    }
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(path);
        QFile::copy(path + QStringLiteral(".source"), path);
        const bench::PeakResident peak;
        state.ResumeTiming();
        redactEngineLog(path, secrets);
        state.PauseTiming();
        growth = std::max(growth, peak.growthMib());
        state.ResumeTiming();
    }
    if (holdsAValue(path)) {
        state.SkipWithError("a value the client wrote is still in the log");
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["peak_growth_MiB"] = growth;
}
BENCHMARK(BM_EngineLogOfConnections)->Arg(1)->Arg(5)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);

// 4 KiB of engine output (check errors, echoed configuration, connection lines), each
// time with the values of a configuration made anew, as each engine run has them.
void BM_ShortOutputWithSecretsMadeAnew(benchmark::State &state)
{
    std::mt19937 random(7);
    QString output;
    while (output.size() < 4096) {
        output += QStringLiteral("+0000 INFO [%1 3ms] inbound/tun[tun-in]: inbound connection from 172.19.0.1:%2 to 203.0.113.10:443\n")
                      .arg(random())
                      .arg(49152 + random() % 16384);
        output += QStringLiteral("FATAL[0000] decode config at outbounds[0]: {\"type\": \"vless\", \"uuid\": \"%1\", \"flow\": \"\"}\n")
                      .arg(kUuid);
    }
    output.truncate(4096);
    // The configurations are the client's to build; their values are read anew each time.
    QStringList configurations;
    for (uint i = 0; i < 256; ++i) {
        QString uuid = kUuid;
        configurations << vlessConfiguration(uuid.replace(0, 8, QStringLiteral("%1").arg(i, 8, 16, QLatin1Char('0'))));
    }
    qsizetype round = 0;
    for (auto _ : state) {
        const EngineSecrets secrets = EngineSecrets::ofConfiguration(configurations[round++ % configurations.size()]);
        benchmark::DoNotOptimize(redactSingBoxOutput(output, secrets));
    }
    state.SetBytesProcessed(state.iterations() * output.toUtf8().size());
}
BENCHMARK(BM_ShortOutputWithSecretsMadeAnew)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return tovra::bench::runBenchmarksWithQt(argc, argv);
}
