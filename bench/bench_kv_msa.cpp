// The position mask of the position-space pair: 512 tokens of a sequence
// that holds 64k cells (positions 0 .. 65535), a standard window of 4096,
// in mask bytes per second; the anchor is a memset of the same bytes in the
// same run (target: at least 25% of it).
#include "rodiv-kv-cache-msa.h"
#include "rodiv-model.h"
#include "models/rodiv.h"
#include "rodiv_test_batch.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cstring>

namespace {

// Times how fast the position mask is filled and sets beside it a plain write to the same tensor.
// Both benchmarks go through one lazily built fixture, which fills the cache with a single
// sequence, takes a full context from it and allocates the mask tensor. That setup runs before
// either timed loop, so only the mask fill or the memset is measured.
constexpr uint32_t N_CELLS  = 65536;
constexpr uint32_t N_TOKENS = 512;

// Members are destroyed in reverse order, so the context in full goes before the cache it came
// from, and the cache before its model.
struct Fixture {
    rodiv_model_rodiv                   m{ rodiv_model_default_params() };
    std::unique_ptr<rodiv_kv_cache_msa> kv;
    rodiv_memory_context_ptr            full;
    rodiv_ubatch                        ub;
    dade_context *                      ctx  = nullptr;
    dade_backend_buffer_t               buf  = nullptr;
    dade_tensor *                       mask = nullptr;

    Fixture() {
        rodiv_log_set([](dade_log_level, const char *, void *) {}, nullptr);
        auto & hp             = m.hparams;
        hp.n_layer_all        = 1;
        hp.n_embd_head_k      = hp.n_embd_head_v = 4;
        hp.n_head_kv_arr[0]   = 1;
        hp.indexer_head_size  = 4;
        m.layers.resize(1);
        // no tensor data: only the cells matter here
        kv = std::make_unique<rodiv_kv_cache_msa>(m, true, DADE_TYPE_F32, DADE_TYPE_F32, false, false, true, N_CELLS,
                                                  1, 4096, RODIV_SWA_TYPE_STANDARD, nullptr, nullptr, nullptr);
        const rodiv_ubatch all = rodiv_test::UbatchBuilder().range(0, N_CELLS, { 0 }).build();
        auto               slot = kv->get_base()->find_slot(all);
        kv->get_base()->apply_ubatch(slot, all);
        full = kv->init_full();
        // The batch is the tail of the sequence, positions 65024 to 65535, which the cache already
        // holds.
        ub   = rodiv_test::UbatchBuilder().range(N_CELLS - N_TOKENS, N_CELLS, { 0 }).build();

        // The context has room for tensor headers only; the mask's data, 65536 x 512 floats or 128
        // MiB, comes from the backend buffer allocated below.
        dade_init_params p = { 4 * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
        mask               = dade_new_tensor_2d(ctx, DADE_TYPE_F32, N_CELLS, N_TOKENS);
        buf                = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    }
    ~Fixture() {
        dade_backend_buffer_free(buf);
        dade_free(ctx);
    }
};

Fixture & fixture() {
    static Fixture f;
    return f;
}

void BM_msa_pos_mask(benchmark::State & state) {
    Fixture &    f   = fixture();
    // The cast is unchecked, so init_full must keep returning this context type.
    const auto & ctx = *static_cast<const rodiv_kv_cache_msa_context_impl *>(f.full.get());
    for (auto _ : state) {
        ctx.set_input_pos_mask(f.mask, f.ub);
        // Makes the compiler treat the mask as read, so the stores are not dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) dade_nbytes(f.mask));
}
BENCHMARK(BM_msa_pos_mask)->Unit(benchmark::kMillisecond);

void BM_msa_pos_mask_memset_anchor(benchmark::State & state) {
    Fixture & f = fixture();
    for (auto _ : state) {
        // The byte value does not matter, only the count written.
        std::memset(f.mask->data, 0xff, dade_nbytes(f.mask));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) dade_nbytes(f.mask));
}
BENCHMARK(BM_msa_pos_mask_memset_anchor)->Unit(benchmark::kMillisecond);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
