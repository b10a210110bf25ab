// The song road from plan to audio on the tiny song set whose autoencoder
// is full size (the language and flow models small), 32 semantic tokens
// (1.28 s of 48 kHz stereo), reported as a real-time factor: the wall time
// of a run over the seconds of audio it gives. Each thread count's first run
// (the autoencoder's weights bound and folded) is reported apart as
// "first_run_rtf"; the timed runs are the session's next ones.
// "rtf_ratio_to_one_thread" divides by the one-thread figure of the same
// run. --avx2 times the AVX2 forms of every kernel with a wider one.
#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include <unistd.h>

#include "audio_weights.h"
#include "dade-cpu.h"
#include "framework/modules/snake_rows.h"
#include "models/doz2/doz2_config.h"
#include "models/doz2/doz2_session.h"

using namespace engine;

namespace {

const std::filesystem::path & song_set() {
    static const std::filesystem::path dir = [] {
        const auto p = std::filesystem::path(bench_scratch_dir()) / "doz2_song_road";
        std::filesystem::create_directories(p);
        audio_weights::write_doz2_song_set(p, AUDIO_QWEN2_MERGES, audio_weights::song_set_shape(), true);
        return p;
    }();
    return dir;
}

std::map<int, double> & one_thread_rtf() {
    static std::map<int, double> m;
    return m;
}

void BM_SongRoad_32Tokens(benchmark::State & state) {
    const int threads = int(state.range(0));
    const std::shared_ptr<const models::doz2::Doz2Assets> assets = models::doz2::load_doz2_assets(song_set());
    runtime::SessionOptions o;
    o.backend.threads = threads;
    models::doz2::Doz2Session session({runtime::VoiceTaskKind::Generation, runtime::RunMode::Offline}, o, assets);
    session.prepare({});
    runtime::TaskRequest r;
    r.options = {{"style", "chiptune"}, {"lyrics", "one two three"}, {"seed", "3"}, {"abc_max_tokens", "4"},
                 {"semantic_min_tokens", "32"}, {"semantic_max_tokens", "32"}};
    const auto first_start = std::chrono::steady_clock::now();
    const runtime::TaskResult first = session.run(r);
    const double first_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_start).count();
    const double audio_seconds =
        first.audio ? double(first.audio->samples.size()) / double(first.audio->channels) / double(first.audio->sample_rate)
                    : 0.0;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(session.run(r).audio);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double rtf = audio_seconds > 0 ? seconds / double(state.iterations()) / audio_seconds : 0.0;
    if (threads == 1) one_thread_rtf()[0] = rtf;
    state.counters["threads"] = threads;
    state.counters["audio_s"] = audio_seconds;
    state.counters["rtf"] = rtf;
    state.counters["first_run_rtf"] = audio_seconds > 0 ? first_seconds / audio_seconds : 0.0;
    if (one_thread_rtf().count(0) && one_thread_rtf()[0] > 0) state.counters["rtf_ratio_to_one_thread"] = rtf / one_thread_rtf()[0];
}

}  // namespace

BENCHMARK(BM_SongRoad_32Tokens)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--avx2") == 0) {
            dade_cpu_limit_to_avx2(true);
            modules::detail::set_snake_form_limit(modules::detail::SnakeForm::avx2);
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    if (!bench_initialize(&argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(song_set(), ec);
    return 0;
}
