// The DeepSeek V4 memory: the host work of one single-token decode step of
// 16 sequences (the three compression plans and the compressed caches'
// stream lists) at positions 1k and 32k, which must not grow with the
// history; and the whole-memory state save and restore of the 4-layer stub
// (heads widened to 512 keys, indexer 128) in bytes of state per second,
// against a memcpy of the same bytes in the same run (target: at least 60%).
#include "rodiv-kv-cache-dsv4.h"
#include "rodiv-model.h"
#include "models/rodiv.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_io.h"
#include "bench_state_io.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

namespace {

constexpr uint32_t N_SEQ = 16;

rodiv_ubatch one_token_each(rodiv_pos pos) {
    rodiv_test::UbatchBuilder b;
    b.equal_seqs = true;
    for (rodiv_seq_id s = 0; s < (rodiv_seq_id) N_SEQ; ++s) {
        b.add(pos, { s }, 1);
    }
    return b.build();
}

void BM_Dsv4PlanStep(benchmark::State & st) {
    const std::vector<rodiv_ubatch> ubs = { one_token_each((rodiv_pos) st.range(0)) };
    const std::vector<uint32_t>     rs(N_SEQ, 0);
    const uint32_t                  kv = 65536;
    for (auto _ : st) {
        benchmark::DoNotOptimize(dsv4_build_comp_plans(ubs, 4, true, true, 8, dsv4_comp_cells(kv, 4), N_SEQ, 3, rs));
        benchmark::DoNotOptimize(dsv4_build_comp_plans(ubs, 128, false, false, 128, dsv4_comp_cells(kv, 128), N_SEQ, 3, rs));
        benchmark::DoNotOptimize(dsv4_build_comp_plans(ubs, 4, true, true, 8, dsv4_comp_cells(kv, 4), N_SEQ, 3, rs));
        benchmark::DoNotOptimize(dsv4_build_comp_sinfos(ubs, N_SEQ));
    }
    st.SetItemsProcessed((int64_t) st.iterations());
}
BENCHMARK(BM_Dsv4PlanStep)->Arg(1024)->Arg(32768)->Unit(benchmark::kMicrosecond);

struct Fixture {
    rodiv_model_rodiv                    m{ rodiv_model_default_params() };
    std::unique_ptr<rodiv_kv_cache_dsv4> mem;
    std::vector<uint8_t>                 state;

    Fixture() {
        rodiv_log_set([](dade_log_level, const char *, void *) {}, nullptr);
        rodiv_test::set_dsv4_hparams(m, LLM_ARCH_DEEPSEEK4);
        m.hparams.n_embd_head_k = m.hparams.n_embd_head_k_swa = 512;
        m.hparams.n_embd_head_v = m.hparams.n_embd_head_v_swa = 512;
        m.hparams.indexer_head_size                           = 128;
        mem = std::make_unique<rodiv_kv_cache_dsv4>(m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false, false, false,
                                                    4096, 4, 16, 2, nullptr, nullptr);
        rodiv_test::MemWriter w;
        mem->state_write(w, -1, 0);
        state = std::move(w.buf);
    }
};

Fixture & fixture() {
    static Fixture f;
    return f;
}

void BM_Dsv4StateSave(benchmark::State & st) { bench_state_io::save(st, *fixture().mem, fixture().state.size()); }
BENCHMARK(BM_Dsv4StateSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dsv4StateRestore(benchmark::State & st) { bench_state_io::restore(st, *fixture().mem, fixture().state); }
BENCHMARK(BM_Dsv4StateRestore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same bytes copied by memcpy.
void BM_Dsv4StateMemcpy(benchmark::State & st) { bench_state_io::copy(st, fixture().state); }
BENCHMARK(BM_Dsv4StateMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

RUNTIME_BENCHMARK_MAIN();
