// pemrik-host's input and batch roads, each beside the anchor it is
// compared with in the same run:
// - raw s16le PCM decode of 1 GiB piped from `head -c` (one chunk reader
//   over the pipe, chunks of 512 samples as Silero asks and of 16000, one
//   second), beside `head -c ... | cat > /dev/null` of the same bytes; the
//   decode should stay within twice the plain copy;
// - the per-item overhead of an offline batch (the runner, its timing and
//   the item report lines) on a session that answers at once, beside the
//   same session's run called in a plain loop; under 1 ms per item.
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/common/batch_output.h"
#include "app/common/offline_batch.h"
#include "app/common/pcm_stream.h"

namespace rt = engine::runtime;
using namespace corvel::app;

namespace {

constexpr const char * kPipedBytes = "head -c 1073741824 /dev/zero";
constexpr const char * kCopiedBytes = "head -c 1073741824 /dev/zero | cat > /dev/null";
constexpr double kGiB = 1073741824.0;

void BM_PcmDecodePipe(benchmark::State & state) {
    const int64_t chunk = state.range(0);
    int64_t samples = 0;
    for (auto _ : state) {
        FILE * pipe = ::popen(kPipedBytes, "r");
        if (pipe == nullptr) {
            state.SkipWithError("popen failed");
            return;
        }
        auto stream = make_pcm_chunk_stream(::fileno(pipe), {16000, 1}, PcmSampleFormat::s16le);
        std::vector<float> out;
        samples = 0;
        for (bool more = true; more;) {
            more = stream.read_chunk(chunk, out);
            samples += int64_t(out.size());
            benchmark::DoNotOptimize(out.data());
        }
        ::pclose(pipe);
    }
    if (samples * 2 != int64_t(kGiB)) state.SkipWithError("short read");
    state.counters["GiB_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PcmDecodePipe)->Arg(512)->Arg(16000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CatPipeAnchor(benchmark::State & state) {
    for (auto _ : state) {
        if (std::system(kCopiedBytes) != 0) state.SkipWithError("cat failed");
    }
    state.counters["GiB_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatPipeAnchor)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Answers every request with a short buffer of audio, as the scripted
// test host does with its echo.
class InstantSession final : public rt::IOfflineVoiceTaskSession {
public:
    std::string family() const override { return "instant"; }
    rt::VoiceTaskKind task_kind() const override { return rt::VoiceTaskKind::Asr; }
    rt::RunMode run_mode() const override { return rt::RunMode::Offline; }
    void prepare(const rt::SessionPreparationRequest &) override {}
    rt::TaskResult run(const rt::TaskRequest & request) override {
        rt::TaskResult result;
        result.audio = request.audio_input;
        result.text_output = rt::Transcript{"ok", "en"};
        return result;
    }
};

AppBatchRequest batch_of(int items) {
    AppBatchRequest batch;
    rt::AudioBuffer audio{16000, 1, std::vector<float>(160, 0.25f)};
    for (int i = 0; i < items; ++i) {
        AppRequest item;
        item.id = "item " + std::to_string(i);
        item.request.text_input = rt::Transcript{"line " + std::to_string(i), "en"};
        item.request.audio_input = audio;
        batch.requests.push_back(std::move(item));
    }
    return batch;
}

constexpr int kItems = 1000;

void BM_BatchPerItem(benchmark::State & state) {
    const AppBatchRequest batch = batch_of(kItems);
    InstantSession session;
    FileOutputPolicy policy;
    std::ostringstream sink;
    auto * previous = std::cout.rdbuf(sink.rdbuf());
    for (auto _ : state) {
        sink.str("");
        const auto callback = make_batch_item_callback(policy, true, batch, std::nullopt);
        auto result = run_offline_batch(session, session, batch, AudioMergeMode::concat, callback);
        benchmark::DoNotOptimize(result.items.data());
    }
    std::cout.rdbuf(previous);
    // Seconds per item (kInvert of a rate); printed with an SI prefix (u, m).
    state.counters["s_per_item"] = benchmark::Counter(double(state.iterations()) * kItems,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BatchPerItem)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BatchPlainLoopAnchor(benchmark::State & state) {
    const AppBatchRequest batch = batch_of(kItems);
    InstantSession session;
    for (auto _ : state) {
        std::vector<rt::TaskResult> results;
        for (const auto & item : batch.requests) results.push_back(session.run(item.request));
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["s_per_item"] = benchmark::Counter(double(state.iterations()) * kItems,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BatchPlainLoopAnchor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
