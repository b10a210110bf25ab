// A generated qwen4exp of about 0.5B parameters read per token (F16)
// against a ROdIV that reads the same weight bytes per token, both decoded
// through the inference context on the CPU in the same run: 32
// single-token steps after a one-token prompt. qwen4exp: 24 blocks of 1024
// over two hyper-connection streams, gated delta-net blocks (4 key and 8
// value heads of 128) with gated attention every fourth (16 query and 4 KV
// heads of 64, pooled-key selection in pools of 8 with a budget of 64),
// the PLE of block 1 from its in-model table, and latent experts in every
// block (2 groups of 256-value latents, 2 of 8 experts of 1024 used, a
// shared expert of 4096). The ROdIV has as many layers of 1024 with 16
// query and 4 KV heads of 64 and a SwiGLU block sized so that the weight
// bytes a token reads (every tensor but the token table, the experts a
// token skips left out) match qwen4exp's; "read_bytes_ratio" gives the two
// sums' ratio. Each iteration runs the ROdIV and then qwen4exp on the same
// threads; "ratio" is the anchor's time over qwen4exp's (target at least
// 0.6).
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder,
// are written on first use and are kept for later runs (about 1.2 and 1.0
// GB; remove them when done).

#include <benchmark/benchmark.h>

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "gguf.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

constexpr int k_layers = 24, k_experts = 8, k_used = 2;

gguf_test_files::TinyModel q4x_shape() {
    gguf_test_files::TinyModel m = bench_decoder_1024("qwen4exp", k_layers);
    m.n_nextn          = 0;
    m.ssm_k_heads      = 4;
    m.ssm_v_heads      = 8;
    m.ssm_head         = 128;
    m.n_expert         = k_experts;
    m.n_expert_used    = k_used;
    m.n_ff_exp         = 1024;
    m.n_ff_shexp       = 4096;
    m.n_lat            = 256;
    m.n_lat_groups     = 2;
    m.indexer_n_head   = 4;
    m.indexer_head_size = 64;
    m.engram_width     = 256;  // (3 - 1) x 2 heads of 256: n_embd
    return m;
}

// The weight bytes one token reads: every tensor but the token table, each
// expert tensor at the share of its experts a token uses.
double read_bytes(const std::string & path) {
    gguf_init_params gp{};
    gp.no_alloc      = true;
    gguf_context * g = gguf_init_from_file(path.c_str(), gp);
    if (g == nullptr) {
        fprintf(stderr, "bench_qwen4exp: cannot read %s\n", path.c_str());
        abort();
    }
    double sum = 0;
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const std::string name = gguf_get_tensor_name(g, i);
        const double      size = double(gguf_get_tensor_size(g, i));
        if (name == "token_embd.weight") {
            continue;
        }
        sum += name.find("_exps.") != std::string::npos ? size * k_used / k_experts : size;
    }
    gguf_free(g);
    return sum;
}

const std::string & q4x_file() {
    static const std::string path = bench_model_file("bench_q4x_24x1024_active_f16", q4x_shape());
    return path;
}

// The ROdIV whose SwiGLU width makes its read bytes qwen4exp's: its
// attention and head are fixed, the three F16 matrices of the feed-forward
// block take the rest (a width rounded to 64).
const std::string & anchor_file() {
    static const std::string path = [] {
        const double  target = read_bytes(q4x_file());
        const double  E = 1024, V = 32000, attn = E * (E + 256 + 256 + E);
        const double  ff = (target / 2 - V * E) / k_layers - attn;
        const int64_t F  = (int64_t(ff / (3 * E)) + 32) / 64 * 64;
        gguf_test_files::TinyModel m = bench_decoder_1024("rodiv", k_layers);
        m.n_ff                       = int(F);
        return bench_model_file("bench_q4x_rodiv_24x1024x" + std::to_string(F) + "_f16", m);
    }();
    return path;
}

void BM_q4x_tg32(benchmark::State & state) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = bench_loaded(anchor_file(), threads, "rodiv");
    BenchLoaded & q4x     = bench_loaded(q4x_file(), threads, "qwen4exp");
    bench_decode_pair(state, false, anchor, "rodiv", q4x, "qwen4exp");
    state.counters["read_bytes_ratio"] = read_bytes(q4x_file()) / read_bytes(anchor_file());
}

}  // namespace

BENCHMARK(BM_q4x_tg32)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
