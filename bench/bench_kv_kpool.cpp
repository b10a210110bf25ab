// The pooled key context per single-token decode: the batch check the
// memories make, the layout update (inside apply) and the indexer inputs,
// for a sequence of 2048 tokens in caches of 4k and 64k cells. The history
// is the same in both, so the figure shows whether a decode's work follows
// the pools or the cache's size (target: the 64k cache within 1.5x of the
// 4k one).
//
// Beside it the batch check alone: for a token of one sequence (what nearly
// every decode is), and for a token two copies of the sequence share, which
// is placed on trial and searched for pools from nothing.
#include "rodiv-kv-cache-kpool.h"
#include "rodiv-model.h"
#include "models/rodiv.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_kpool.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

namespace {

constexpr uint32_t KPOOL   = 16;
constexpr int32_t  HISTORY = 2048;

struct Fixture {
    rodiv_model_rodiv                     m{ rodiv_model_default_params() };
    std::unique_ptr<rodiv_kv_cache_kpool> kp;
    rodiv_ubatch                          ub;

    explicit Fixture(uint32_t kv_size) {
        rodiv_log_set([](dade_log_level, const char *, void *) {}, nullptr);
        auto & hp                = m.hparams;
        hp.n_layer_all           = 1;
        hp.n_embd_head_k         = hp.n_embd_head_v = 4;
        hp.n_head_kv_arr[0]      = 1;
        hp.indexer_head_size     = 4;
        hp.indexer_kpool         = KPOOL;
        m.layers.resize(1);
        // no tensor data: the inputs read only the cells and the layout
        kp = std::make_unique<rodiv_kv_cache_kpool>(m, true, DADE_TYPE_F32, DADE_TYPE_F32, false, false, true, kv_size,
                                                    4, 0, RODIV_SWA_TYPE_NONE, nullptr);
        const rodiv_ubatch all  = rodiv_test::UbatchBuilder().range(0, HISTORY, { 0 }).build();
        auto               slot = kp->get_cache().find_slot(all);
        kp->get_cache().apply_ubatch(slot, all);
        kp->layout_update();
        kp->stale_reset();
        ub = rodiv_test::UbatchBuilder().add(HISTORY, { 0 }).build();
    }
};

void BM_kpool_decode_inputs(benchmark::State & state) {
    Fixture f((uint32_t) state.range(0));
    std::unique_ptr<rodiv_test::KpoolInputs> in;
    for (auto _ : state) {
        // the previous decode's token goes, as a rewind before the next
        f.kp->seq_rm(0, HISTORY, -1);
        auto sinfos = f.kp->get_cache().prepare({ f.ub });
        if (!f.kp->batch_ok({ f.ub }, sinfos)) {
            state.SkipWithError("the batch was refused");
            break;
        }
        rodiv_kv_cache_kpool_context c(f.kp.get(), std::move(sinfos), { f.ub });
        c.apply(true);
        if (!in) {
            in = std::make_unique<rodiv_test::KpoolInputs>(c, KPOOL, 1, KPOOL - 1);
        }
        in->fill(c, f.ub);
        c.next();
        benchmark::ClobberMemory();
    }
    state.counters["pools"] = (double) f.kp->layout_get().total;
}
BENCHMARK(BM_kpool_decode_inputs)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

// Arguments: cells, and 1 for a token that sequences 0 and 1 share.
void BM_kpool_batch_check(benchmark::State & state) {
    Fixture    f((uint32_t) state.range(0));
    const bool shared = state.range(1) != 0;
    if (shared) {
        f.kp->seq_cp(0, 1, -1, -1);
        f.ub = rodiv_test::UbatchBuilder().add(HISTORY, { 0, 1 }).build();
    }
    const auto sinfos = f.kp->get_cache().prepare({ f.ub });
    for (auto _ : state) {
        if (!f.kp->batch_ok({ f.ub }, sinfos)) {
            state.SkipWithError("the batch was refused");
            break;
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_kpool_batch_check)
    ->Args({ 4096, 0 })
    ->Args({ 65536, 0 })
    ->Args({ 4096, 1 })
    ->Args({ 65536, 1 })
    ->Unit(benchmark::kMicrosecond);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
