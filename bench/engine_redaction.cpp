// The redaction of what the tunnel engine prints, with the values of the configuration
// the client wrote: the engine's own log of a long session (a line per connection, at
// level info) at 1, 5, 20 and 50 MB, as a stop hands it to a worker, and a short
// output with its values made anew, as each engine run has them.
//
// peak_growth_MiB is how far the process's peak resident memory rose above what it
// held before the log was redacted (the peak is reset first, through clear_refs).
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
// the user (in a spelling only the value tells) and one in ten thousand a credential field.
QByteArray connectionLog(qint64 bytes)
{
    std::mt19937 random(20261217);
    QByteArray log;
    log.reserve(bytes + 256);
    log += "+0000 2026-12-17 21:00:00 INFO sing-box started (0.21s)\n";
    for (qint64 line = 0; log.size() < bytes; ++line) {
        const unsigned id = random();
        const QByteArray address = QByteArray::number(random() % 223 + 1) + '.' + QByteArray::number(random() % 256) + '.'
            + QByteArray::number(random() % 256) + '.' + QByteArray::number(random() % 256);
        log += "+0000 2026-12-17 21:" + QByteArray::number(10 + line / 60000 % 50) + ':' + QByteArray::number(10 + line / 1000 % 50)
            + " INFO [" + QByteArray::number(id) + ' ' + QByteArray::number(random() % 900) + "ms] inbound/tun[tun-in]: "
            + "inbound connection from 172.19.0.1:" + QByteArray::number(49152 + random() % 16384) + " to " + address + ':'
            + QByteArray::number(random() % 2 ? 443 : 80) + '\n';
        if (line % 1000 == 999) {
            log += "+0000 2026-12-17 21:00:00 ERROR [" + QByteArray::number(id)
                + "] outbound/vless[proxy]: user 1B671A6440D5491E99B0DA01FF1F3341 refused by 203.0.113.10:443\n";
        }
        if (line % 10000 == 9999) {
            log += "+0000 2026-12-17 21:00:00 WARN reality: {\"short_id\": \"6ba85179e30d4fc2\"}\n";
        }
    }
    return log;
}

void BM_EngineLogOfConnections(benchmark::State &state)
{
    const qint64 bytes = state.range(0) * 1000 * 1000;
    const EngineSecrets secrets = EngineSecrets::ofConfiguration(vlessConfiguration(kUuid));
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("sing-box-1.log"));
    double growth = 0;
    {
        const QByteArray log = connectionLog(bytes);
        QFile file(path + QStringLiteral(".source"));
        file.open(QIODevice::WriteOnly);
        file.write(log);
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
    QFile redacted(path);
    redacted.open(QIODevice::ReadOnly);
    const QByteArray out = redacted.readAll();
    if (out.contains("1B671A64") || out.contains("6ba85179")) {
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
