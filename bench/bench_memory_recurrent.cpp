// The recurrent memory: the slot preparation and placement of one
// single-token decode step of 64 sequences, and the whole-memory state save
// and restore of 8 layers x 64 sequences with 256 KiB s rows, in bytes of
// state per second; the anchor is a memcpy of the same number of bytes in
// the same run (target: at least 60% of it for both directions).
#include "rodiv-memory-recurrent.h"
#include "rodiv-model.h"
#include "models/rodiv.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_io.h"
#include "bench_state_io.h"

#include "dade-backend.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cstring>

namespace {

constexpr uint32_t N_SEQ   = 64;
constexpr uint32_t N_LAYER = 8;

// Rows: r (d_conv - 1) x d_inner = 512 floats, s d_state x d_inner = 65536 floats (256 KiB).
void set_hparams(rodiv_hparams & hp) {
    hp.n_layer_all = N_LAYER;
    hp.n_embd      = 512;
    hp.ssm_d_inner = 512;
    hp.ssm_d_state = 128;
    hp.ssm_d_conv  = 2;
    for (uint32_t il = 0; il < N_LAYER; ++il) {
        hp.recurrent_layer_arr[il] = 1;
    }
}

rodiv_ubatch one_token_each(rodiv_pos pos) {
    rodiv_test::UbatchBuilder b;
    b.equal_seqs = true;
    for (rodiv_seq_id s = 0; s < (rodiv_seq_id) N_SEQ; ++s) {
        b.add(pos, { s }, 1);
    }
    return b.build();
}

struct Fixture {
    rodiv_model_rodiv                       m{ rodiv_model_default_params() };
    std::unique_ptr<rodiv_memory_recurrent> mem;
    std::vector<uint8_t>                    state;

    Fixture() {
        rodiv_log_set([](dade_log_level, const char *, void *) {}, nullptr);
        set_hparams(m.hparams);
        m.layers.resize(N_LAYER);
        mem = std::make_unique<rodiv_memory_recurrent>(m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, N_SEQ, N_SEQ, 0,
                                                       nullptr);
        mem->find_slot(one_token_each(0));
        rodiv_test::MemWriter w;
        mem->state_write(w, -1, 0);
        state = std::move(w.buf);
    }
};

Fixture & fixture() {
    static Fixture f;
    return f;
}

void BM_RecurrentDecodeStep(benchmark::State & st) {
    rodiv_model_rodiv m{ rodiv_model_default_params() };
    rodiv_log_set([](dade_log_level, const char *, void *) {}, nullptr);
    set_hparams(m.hparams);
    m.hparams.n_layer_all = 1;  // the cells' work does not depend on the tensors
    m.layers.resize(1);
    rodiv_memory_recurrent mem(m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, N_SEQ, N_SEQ, 3, nullptr);
    rodiv_ubatch           ub = one_token_each(0);
    std::vector<rodiv_ubatch> ubs = { ub };
    for (auto _ : st) {
        for (uint32_t i = 0; i < ub.n_tokens; ++i) {
            ub.pos[i]++;
        }
        benchmark::DoNotOptimize(mem.prepare(ubs));
        benchmark::DoNotOptimize(mem.find_slot(ub));
    }
    st.SetItemsProcessed((int64_t) st.iterations());
}
BENCHMARK(BM_RecurrentDecodeStep)->Unit(benchmark::kMicrosecond);

void BM_RecurrentStateSave(benchmark::State & st) {
    bench_state_io::save(st, *fixture().mem, fixture().state.size());
}
BENCHMARK(BM_RecurrentStateSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecurrentStateRestore(benchmark::State & st) {
    bench_state_io::restore(st, *fixture().mem, fixture().state);
}
BENCHMARK(BM_RecurrentStateRestore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same bytes copied by memcpy.
void BM_RecurrentStateMemcpy(benchmark::State & st) {
    bench_state_io::copy(st, fixture().state);
}
BENCHMARK(BM_RecurrentStateMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

RUNTIME_BENCHMARK_MAIN();
