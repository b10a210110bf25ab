// The song's second half, each beside the anchor it is compared with in the
// same run, at all threads:
// - one full-width velocity layer (hidden 2048, 16 query over 8 key/value
//   heads of 128, MLP 6144) over N = 512 latent rows attending to a
//   1,024-token F16 prefix, on the CPU (query-row tiles), beside the same
//   products as plain MUL_MATs: the seven projections over 512 rows and
//   the score and value products over 1,536 keys; target: within 1.5x;
// - the Oobleck decoder of the song configuration (channels 64, multipliers
//   1 to 32, strides 2, 2, 4, 4, 5, 6) decoding 64 latent frames (122,816
//   samples, 2.56 s at 48 kHz) with f32 and f16 kernels, reported as a
//   real-time factor (decode time over audio time) with the process's peak
//   resident memory from the runtime's creation on; at one thread, four and
//   all (--avx2 times the AVX2 forms).
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "audio_weights.h"
#include "bench_threads.h"
#include "framework/codecs/oobleck_audio_vae.h"
#include "dade-cpu.h"
#include "framework/core/tensor_io.h"
#include "framework/modules/snake_rows.h"
#include "models/doz2/doz2_nar_network.h"

using namespace engine::core;
using namespace engine::models::doz2;

namespace {

// Times one velocity layer, the bare matrix products of such a layer, and a full decode of latents
// to audio. The two layer benchmarks share these sizes and fill_small: each declares its tensors
// in a context that holds no data, allocates them on the backend in one call, fills them, then
// loops over the compute. The decoder benchmark instead draws its weights from PatternSource,
// which makes values by tensor name, and it brackets the runtime with reset_peak_rss and
// peak_rss_mb. main settles the instruction-set limit before any benchmark runs.
constexpr int64_t kHidden = 2048, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kMlp = 6144;
// Query projections are 16 * 128 = 2,048 wide, equal to kHidden, and key and value projections 8 *
// 128 = 1,024. Attention runs over kPrefix + kRows = 1,536 keys.
constexpr int64_t kRows = 512, kPrefix = 1024, kLatent = 64;

// Call this after the backend allocation: a tensor without a buffer is passed over. Views and
// results of operations are skipped too, so in a context that also holds a graph just the leaf
// tensors are written. Types other than F32 and F16 keep whatever the buffer held.
void fill_small(dade_context * ctx) {
    for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
        if (t->view_src != nullptr || t->op != DADE_OP_NONE || t->buffer == nullptr) continue;
        const size_t n = (size_t) dade_nelements(t);
        std::vector<float> v(n);
        // The values cycle with period 13 between -0.12 and 0.12 and average zero over a cycle: i
        // = 0 gives -0.12, i = 1 gives 0.02, i = 2 gives 14 % 13 = 1 and so -0.10.
        for (size_t i = 0; i < n; i++) v[i] = 0.02f * (float) ((i * 7) % 13) - 0.12f;
        if (t->type == DADE_TYPE_F32) {
            dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
        } else if (t->type == DADE_TYPE_F16) {
            std::vector<dade_fp16_t> h(n);
            dade_fp32_to_fp16_row(v.data(), h.data(), (int64_t) n);
            dade_backend_tensor_set(t, h.data(), 0, dade_nbytes(t));
        }
    }
}

// Linux reports VmHWM, the highest resident size so far, in kB, so "VmHWM: 204800 kB" gives 200.
// stod skips the blanks before the number and stops at the unit. Where the file or the line is
// absent the result is 0.
double peak_rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

// On Linux, writing 5 here sets the peak back to the current resident size, so memory still held
// at this moment counts in the next reading. The temporary stream is flushed and closed at the end
// of the statement, before the caller goes on.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Doz2VelocityLayer_Hd2048_N512_P1024(benchmark::State & state) {
    ExecutionContext exec(BackendConfig{BackendType::cpu, 0, bench_threads_arg(state.range(0))});
    // The last field turns off data allocation, so the 16 MiB hold tensor descriptions alone; the
    // data comes from the backend buffer made below.
    dade_init_params p = {16u << 20, nullptr, true};
    dade_context * ctx = dade_init(p);
    ModuleBuildContext b{ctx, "bench", BackendType::cpu};
    auto t = [&](std::initializer_list<int64_t> d, dade_type type = DADE_TYPE_F32) {
        // Dimensions are given outermost first, so a projection reads {outputs, inputs}.
        return make_tensor(b, type, TensorShape::from_dims(d));
    };
    auto w = std::make_shared<Doz2NarWeights>();
    const int64_t HD = kHeads * kHeadDim, GD = kKvHeads * kHeadDim;
    w->vae2llm = {t({kHidden, kLatent}), t({kHidden})};
    // The 256 inputs match the length of the time vector handed to run() below.
    w->time_mlp0 = {t({kHidden, 256}), t({kHidden})};
    w->time_mlp2 = {t({kHidden, kHidden}), t({kHidden})};
    w->latent_pos_embed = t({kRows, kHidden});
    engine::modules::QwenDecoderLayerWeights l;
    l.input_layernorm.weight = t({kHidden});
    l.post_attention_layernorm.weight = t({kHidden});
    l.self_attention.q_proj.weight = t({HD, kHidden});
    l.self_attention.k_proj.weight = t({GD, kHidden});
    l.self_attention.v_proj.weight = t({GD, kHidden});
    l.self_attention.o_proj.weight = t({kHidden, HD});
    l.self_attention.q_norm.weight = t({kHeadDim});
    l.self_attention.k_norm.weight = t({kHeadDim});
    l.mlp.gate_proj.weight = t({kMlp, kHidden});
    l.mlp.up_proj.weight = t({kMlp, kHidden});
    l.mlp.down_proj.weight = t({kHidden, kMlp});
    w->layers.push_back(l);
    w->norm.weight = t({kHidden});
    w->llm2vae = {t({kLatent, kHidden}), t({kLatent})};
    Doz2ArDevicePrefixState prefix;
    prefix.tokens = kPrefix;
    prefix.keys.push_back(t({1, kPrefix, kKvHeads, kHeadDim}, DADE_TYPE_F16));
    prefix.values.push_back(t({1, kPrefix, kKvHeads, kHeadDim}, DADE_TYPE_F16));
    // Weights and prefix must all be declared by now, as this one call gives storage to the
    // tensors the context holds; one added later would have no buffer and fill_small would skip
    // it.
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors(ctx, exec.backend());
    fill_small(ctx);
    Doz2NarGraphSettings s;
    s.backend = exec.backend();
    s.config.hidden_size = kHidden;
    // One layer, matching the single entry pushed to w->layers and the single key and value pair
    // in the prefix.
    s.config.num_hidden_layers = 1;
    s.config.num_attention_heads = kHeads;
    s.config.num_key_value_heads = kKvHeads;
    s.config.head_dim = kHeadDim;
    s.config.intermediate_size = kMlp;
    s.config.latent_dim = kLatent;
    s.config.max_latent_frames = kRows;
    s.weights = w;
    s.graph_arena_bytes = 64u << 20;
    s.threads = bench_threads_arg(state.range(0));
    {
        // The count passed is 510 while run() receives 512 rows of 64 values, so two rows come on
        // top of it. The enclosing braces destroy the graph before the buffer and context whose
        // tensors it uses are freed.
        Doz2NarGraph g(s, kRows - 2, prefix);
        std::vector<float> rows((size_t) (kRows * kLatent), 0.1f), time(256, 0.5f);
        for (auto _ : state) benchmark::DoNotOptimize(g.run(rows, time));
        state.counters["tiles"] = (double) g.attention_tiles().size();
    }
    dade_backend_buffer_free(buf);
    dade_free(ctx);
}
// Wall time is what counts, since the work is spread over threads and the calling thread's CPU
// time would miss the others. Argument 0 stands for all threads.
BENCHMARK(BM_Doz2VelocityLayer_Hd2048_N512_P1024)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The layer's products alone: q, k, v, o, gate, up, down over 512 rows, the
// scores of 16 heads over 1,536 keys and their product with the values,
// each reading the one before so that they run in order.
void BM_Anchor_VelocityLayerProducts(benchmark::State & state) {
    ExecutionContext exec(BackendConfig{BackendType::cpu, 0, bench_threads_arg(state.range(0))});
    dade_init_params p = {16u << 20, nullptr, true};
    dade_context * d = dade_init(p);
    const int64_t HD = kHeads * kHeadDim, GD = kKvHeads * kHeadDim, T = kPrefix + kRows;
    dade_tensor * x = dade_new_tensor_2d(d, DADE_TYPE_F32, kHidden, kRows);
    dade_tensor * q = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, kHidden, HD), x);
    dade_tensor * k = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, kHidden, GD), x);
    dade_tensor * v = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, kHidden, GD), x);
    // Keys and values are leaves filled beforehand, already laid out for 16 heads, and are not
    // built from k and v; the expansion from 8 heads therefore costs nothing here.
    dade_tensor * keys = dade_new_tensor_3d(d, DADE_TYPE_F16, kHeadDim, T, kHeads);
    dade_tensor * values = dade_new_tensor_3d(d, DADE_TYPE_F16, T, kHeadDim, kHeads);
    // The reshape splits 2,048 x 512 into 128 x 512 x 16 without a permutation. Elements land in
    // other heads than in real attention, but the product has the same size: 1,536 scores for each
    // of 512 rows in 16 heads.
    dade_tensor * scores = dade_mul_mat(d, keys, dade_reshape_3d(d, q, kHeadDim, kRows, kHeads));
    dade_tensor * ctxv = dade_mul_mat(d, values, scores);
    dade_tensor * o = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, HD, kHidden),
                                   dade_reshape_2d(d, dade_cont(d, ctxv), HD, kRows));
    dade_tensor * gate = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, kHidden, kMlp), o);
    dade_tensor * up = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, kHidden, kMlp), o);
    dade_tensor * down = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, kMlp, kHidden), gate);
    // A graph holds what its output depends on, so k and v are added in to keep their products
    // from being dropped. Their sum is 1,024 wide and is repeated twice across the 2,048 of down.
    dade_tensor * tail = dade_add(d, down, dade_add(d, k, v));
    // up is 6,144 wide, so a view of its first 2,048 columns, stepping by the full row stride, is
    // enough to tie the whole product to the output.
    dade_tensor * out = dade_add(d, tail, dade_view_2d(d, up, kHidden, kRows, up->nb[1], 0));
    dade_cgraph * g = dade_new_graph_custom(d, 4096, false);
    // Allocation follows the graph's construction because intermediate results live in the same
    // context and need storage as well.
    dade_build_forward_expand(g, out);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors(d, exec.backend());
    fill_small(d);
    for (auto _ : state) dade_backend_graph_compute(exec.backend(), g);
    dade_backend_buffer_free(buf);
    dade_free(d);
}
BENCHMARK(BM_Anchor_VelocityLayerProducts)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The autoencoder's tensors with small patterned values made on each read,
// so that no file of a few hundred megabytes is written first.
class PatternSource final : public engine::assets::TensorSource {
public:
    // Keeps names and shapes alone; if a name occurs twice, the later shape wins.
    explicit PatternSource(const std::vector<audio_weights::ValuedWeight> & listing) {
        for (const auto & w : listing) shapes_[w.weight.name] = w.weight.shape;
    }
    const std::filesystem::path & source_path() const override { return path_; }
    bool has_tensor(std::string_view n) const override { return shapes_.count(std::string(n)) != 0; }
    engine::assets::TensorMetadata require_metadata(std::string_view n) const override {
        return {std::string(n), "F32", shape(n)};
    }
    std::vector<engine::assets::TensorMetadata> tensors() const override {
        std::vector<engine::assets::TensorMetadata> out;
        for (const auto & [n, s] : shapes_) out.push_back({n, "F32", s});
        return out;
    }
    // Bytes are the F32 values copied as they lie in memory, four per element, in agreement with
    // the type name reported by require_metadata.
    engine::assets::RawTensorData require_tensor_data(std::string_view n) const override {
        const std::vector<float> v = values(n);
        engine::assets::RawTensorData r{std::string(n), "F32", shape(n), std::vector<uint8_t>(v.size() * 4)};
        std::memcpy(r.bytes.data(), v.data(), r.bytes.size());
        return r;
    }
    std::vector<float> require_f32(std::string_view n, const std::optional<std::vector<int64_t>> &) const override {
        return values(n);
    }
    std::optional<std::vector<float>> optional_f32(std::string_view n,
                                                   const std::optional<std::vector<int64_t>> & e) const override {
        // The name is tested first because shape() throws std::out_of_range for an unknown one.
        if (!has_tensor(n)) return std::nullopt;
        return require_f32(n, e);
    }
    int64_t require_i64_scalar(std::string_view) const override { return 0; }

private:
    const std::vector<int64_t> & shape(std::string_view n) const { return shapes_.at(std::string(n)); }
    // Kernels over the square root of their fan-in; biases and the
    // logarithms of the SnakeBeta weights 0.
    std::vector<float> values(std::string_view n) const {
        const std::vector<int64_t> & s = shape(n);
        int64_t count = 1;
        for (int64_t d : s) count *= d;
        std::vector<float> v((size_t) count, 0.0f);
        if (s.size() == 3) {
            // With this scale a sum over the fan-in keeps roughly the size of its inputs through
            // the many layers. The pattern spans -1.8 to 1.8; for a shape of {128, 64, 7} the
            // fan-in is 448, the scale about 0.047 and the largest weight about 0.085.
            const float scale = 1.0f / std::sqrt((float) (s[1] * s[2]));
            for (size_t i = 0; i < v.size(); i++) v[i] = scale * (0.3f * (float) ((i * 7) % 13) - 1.8f);
        }
        return v;
    }
    std::filesystem::path path_ = "pattern";
    std::map<std::string, std::vector<int64_t>> shapes_;
};

void BM_OobleckDecode_Song_64Frames(benchmark::State & state) {
    // The second argument is the kernel width in bits; values other than 16 select f32.
    const auto type = state.range(1) == 16 ? engine::assets::TensorStorageType::f16 : engine::assets::TensorStorageType::f32;
    audio_weights::OobleckFixture f;
    f.channels = 64;
    f.encoder_latent_dim = 128;
    f.latent_dim = 64;
    f.c_mults = {1, 2, 4, 8, 16, 32};
    // The strides multiply to 1,920, the upsampling per latent frame.
    f.strides = {2, 2, 4, 4, 5, 6};
    f.kernels = audio_weights::OobleckFixture::Kernels::plain;
    f.shapes_only = true;
    auto source = std::make_shared<PatternSource>(audio_weights::oobleck_weights(f));
    ExecutionContext exec(BackendConfig{BackendType::cpu, 0, bench_threads_arg(state.range(0))});
    // The peak belongs to the whole process, so without this reset an earlier benchmark's higher
    // peak would be reported. It has to come before the runtime is created for its loading to be
    // counted.
    reset_peak_rss();
    engine::codecs::OobleckAudioVaeRuntime rt(source, exec, engine::codecs::OobleckAudioVaeConfig{},
                                              {64u << 20, 16u << 20, type});
    const int64_t frames = 64;
    std::vector<float> latents((size_t) (64 * frames));
    for (size_t i = 0; i < latents.size(); i++) latents[i] = 0.1f * (float) ((i * 5) % 11) - 0.5f;
    // Called with the same batch and frame count as the decode below, and outside the timed loop.
    rt.prepare_decode(1, frames);
    double seconds = 0;
    size_t samples = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The planar result holds two channels one after the other, so half its size is the sample
        // count per channel.
        samples = rt.decode_planar(latents, 1, frames).size() / 2;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Mean seconds per decode over seconds of audio; below 1 is faster than playback. With 3
    // iterations taking 3.84 s in total and 122,816 samples, 1.28 / 2.559 gives about 0.5.
    state.counters["rtf"] = seconds / (double) state.iterations() / ((double) samples / 48000.0);
    state.counters["samples"] = (double) samples;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
// Each pair is threads, then kernel bits.
BENCHMARK(BM_OobleckDecode_Song_64Frames)
    ->Args({1, 32})
    ->Args({4, 32})
    ->Args({0, 32})
    ->Args({0, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

// --avx2: every kernel with a wider form, the Snake rows too, takes its
// AVX2 form, to time that form on a processor with AVX-512.
int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--avx2") == 0) {
            dade_cpu_limit_to_avx2(true);
            engine::modules::detail::set_snake_form_limit(engine::modules::detail::SnakeForm::avx2);
            // The flag is taken out of argv so that bench_initialize does not see it. Later
            // arguments move down one place, and stepping i back makes the loop examine the one
            // that moved into this slot.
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
    return 0;
}
