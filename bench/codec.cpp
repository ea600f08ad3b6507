// Cost of the standard method codec on the two calls of the update channel.
#include "engine/standard_method_codec.h"

#include <benchmark/benchmark.h>

using namespace tovra;

namespace {

// The larger of the two messages measured here: a method name and a map of two strings. The
// benchmarks build it before their loops, so its construction is not timed.
MethodCall installWindowsCall()
{
    // A 60-character installer path and a 64-digit SHA-256.
    const std::string path = "C:\\Users\\someone\\AppData\\Local\\Tovra\\updates\\TovraSetup1.exe";
    const std::string sha256(64, 'a');
    return MethodCall{QStringLiteral("installWindows"), makeEncodableMap({{"path", path}, {"sha256", sha256}})};
}

void BM_InstallWindowsCallEncodeDecode(benchmark::State &state)
{
    const auto &codec = StandardMethodCodec::instance();
    const MethodCall call = installWindowsCall();
    // Guards the size the results stand for: a path edited to another length stops the benchmark
    // with an error. Each doubled backslash in the literal counts as one character.
    if (call.arguments.find("path")->stringIf()->size() != 60) {
        state.SkipWithError("path is not 60 characters");
        return;
    }
    for (auto _ : state) {
        const QByteArray bytes = codec.encodeMethodCall(call);
        MethodCall back = codec.decodeMethodCall(bytes);
        benchmark::DoNotOptimize(back);
    }
    // Counts the encoded size once per iteration, although the bytes are both written and read in
    // it. The extra encoding that yields the size happens after the timed loop.
    state.SetBytesProcessed(state.iterations() * codec.encodeMethodCall(call).size());
}
BENCHMARK(BM_InstallWindowsCallEncodeDecode);

// This and the decode benchmark below time the two halves of the round trip separately, to show
// which one a change has affected.
void BM_InstallWindowsCallEncode(benchmark::State &state)
{
    const auto &codec = StandardMethodCodec::instance();
    const MethodCall call = installWindowsCall();
    for (auto _ : state) {
        QByteArray bytes = codec.encodeMethodCall(call);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_InstallWindowsCallEncode);

void BM_InstallWindowsCallDecode(benchmark::State &state)
{
    const auto &codec = StandardMethodCodec::instance();
    // Encoded once up front, so that the loop times decoding alone.
    const QByteArray bytes = codec.encodeMethodCall(installWindowsCall());
    for (auto _ : state) {
        MethodCall back = codec.decodeMethodCall(bytes);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_InstallWindowsCallDecode);

void BM_VersionSuccessEnvelopeEncodeDecode(benchmark::State &state)
{
    const auto &codec = StandardMethodCodec::instance();
    // One string and one integer, so the reply also takes the codec through a number, which the
    // install call does not contain.
    const EncodableValue version = makeEncodableMap({{"version", "1.0.5"}, {"build", 10}});
    for (auto _ : state) {
        const QByteArray bytes = codec.encodeSuccessEnvelope(version);
        EncodableValue back = codec.decodeEnvelope(bytes);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(state.iterations() * codec.encodeSuccessEnvelope(version).size());
}
BENCHMARK(BM_VersionSuccessEnvelopeEncodeDecode);

} // namespace

BENCHMARK_MAIN();
