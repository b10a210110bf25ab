// KV cache hot paths. Placement: one decode step (find a cell, write it,
// then free it again so every iteration sees the same cache) on caches of
// 4k and 128k cells that are half full, 64 one-token sequences, and a
// 512-token prefill. Mask fill: bytes written per second for n_kv 4k/32k,
// 1/64/512 tokens over 1 or 8 sequences, f16 and f32, with and without
// ALiBi; the anchor is a memset of the same bytes in the same run.
#include "rodiv-kv-cache.h"
#include "rodiv-model.h"
#include "models/rodiv.h"
#include "rodiv_test_batch.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cstring>

namespace {

using rodiv_test::UbatchBuilder;

struct Model {
    rodiv_model_rodiv m;
    Model() : m(rodiv_model_default_params()) {
        // The cache logs its buffers at every construction: keep the report readable.
        rodiv_log_set([](dade_log_level, const char *, void *) {}, nullptr);
        m.hparams.n_layer_all   = 1;
        m.hparams.n_embd_head_k = m.hparams.n_embd_head_v = 4;
        m.hparams.n_head_kv_arr[0] = 1;
        m.layers.resize(1);
    }
};

std::unique_ptr<rodiv_kv_cache> make(const Model & md, uint32_t size, uint32_t n_seq = 1) {
    return std::make_unique<rodiv_kv_cache>(md.m, true, md.m.hparams, DADE_TYPE_F16, DADE_TYPE_F16, false, false, true,
                                            size, n_seq, 0, RODIV_SWA_TYPE_NONE, nullptr, nullptr, nullptr);
}

// Fills n cells with sequence 0..n_seq-1 in runs of 512 positions.
void fill(rodiv_kv_cache & kv, uint32_t n, uint32_t n_seq) {
    for (uint32_t done = 0; done < n;) {
        const uint32_t chunk = std::min(512u, n - done);
        const rodiv_seq_id s = (rodiv_seq_id) ((done / 512) % n_seq);
        const rodiv_pos    p = kv.seq_pos_max(s) + 1;
        auto ub   = UbatchBuilder().range(p, p + (rodiv_pos) chunk, { s }).build();
        auto slot = kv.find_slot(ub);
        kv.apply_ubatch(slot, ub);
        done += chunk;
    }
}

void BM_PlaceDecode(benchmark::State & state) {
    Model md;
    const uint32_t size = (uint32_t) state.range(0);
    auto kv = make(md, size);
    fill(*kv, size / 2, 1);
    const rodiv_pos p  = kv->seq_pos_max(0) + 1;
    const auto      ub = UbatchBuilder().add(p).build();
    for (auto _ : state) {
        auto slot = kv->find_slot(ub);
        kv->apply_ubatch(slot, ub);
        benchmark::DoNotOptimize(kv->get_n_kv(slot));
        kv->seq_rm(0, p, p + 1);
    }
}
BENCHMARK(BM_PlaceDecode)->Arg(4096)->Arg(131072);

void BM_PlaceDecode64Seqs(benchmark::State & state) {
    Model md;
    auto kv = make(md, 4096, 64);
    UbatchBuilder b;
    for (int s = 0; s < 64; ++s) {
        b.range(0, 32, { s });
    }
    auto init = b.build();
    kv->apply_ubatch(kv->find_slot(init), init);
    UbatchBuilder d;
    for (int s = 0; s < 64; ++s) {
        d.add(32, { s });
    }
    const auto ub = d.build();
    for (auto _ : state) {
        auto slot = kv->find_slot(ub);
        kv->apply_ubatch(slot, ub);
        benchmark::DoNotOptimize(kv->get_n_kv(slot));
        kv->seq_rm(-1, 32, 33);
    }
}
BENCHMARK(BM_PlaceDecode64Seqs);

void BM_PlacePrefill512(benchmark::State & state) {
    Model md;
    auto kv = make(md, 4096);
    fill(*kv, 1024, 1);
    const auto ub = UbatchBuilder().range(1024, 1536).build();
    for (auto _ : state) {
        auto slot = kv->find_slot(ub);
        kv->apply_ubatch(slot, ub);
        benchmark::DoNotOptimize(kv->get_n_kv(slot));
        kv->seq_rm(0, 1024, -1);
    }
}
BENCHMARK(BM_PlacePrefill512);

// Args: n_kv, tokens, sequences, f16, alibi.
void BM_MaskFill(benchmark::State & state) {
    Model md;
    md.m.hparams.f_max_alibi_bias = state.range(4) ? 8.0f : 0.0f;
    const uint32_t n_kv = (uint32_t) state.range(0), n_tok = (uint32_t) state.range(1), n_seq = (uint32_t) state.range(2);
    auto kv = make(md, n_kv, n_seq);
    fill(*kv, n_kv - n_tok, n_seq);
    UbatchBuilder b;
    for (uint32_t i = 0; i < n_tok; ++i) {
        const rodiv_seq_id s = (rodiv_seq_id) (i * n_seq / n_tok);
        b.add(kv->seq_pos_max(s) + 1 + (rodiv_pos) (i % (n_tok / n_seq > 0 ? n_tok / n_seq : 1)), { s });
    }
    const auto ub   = b.build();
    const dade_type t = state.range(3) ? DADE_TYPE_F16 : DADE_TYPE_F32;
    rodiv_memory_bufs bufs;
    dade_init_params params = { dade_tensor_overhead(), nullptr, true };
    rodiv_memory_bufs::context_ptr ctx(dade_init(params));
    dade_tensor * mask = dade_new_tensor_4d(ctx.get(), t, n_kv, n_tok, 1, 1);
    bufs.emplace(std::move(ctx), dade_backend_cpu_buffer_type(), "bench");
    for (auto _ : state) {
        kv->set_input_attn_mask(mask, nullptr, false, &ub, true);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dade_nbytes(mask)));
}
BENCHMARK(BM_MaskFill)
    ->ArgsProduct({ { 4096, 32768 }, { 1, 64, 512 }, { 1, 8 }, { 0, 1 }, { 0 } })
    ->ArgsProduct({ { 4096 }, { 64 }, { 1 }, { 0, 1 }, { 1 } });

// The anchor: a memset of the bytes of one mask.
void BM_MaskMemset(benchmark::State & state) {
    const size_t bytes = size_t(state.range(0)) * size_t(state.range(1)) * size_t(state.range(2) ? 2 : 4);
    std::vector<char> buf(bytes);
    for (auto _ : state) {
        std::memset(buf.data(), 0x7f, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MaskMemset)->ArgsProduct({ { 4096, 32768 }, { 1, 64, 512 }, { 0, 1 } });

}  // namespace

RUNTIME_BENCHMARK_MAIN();
