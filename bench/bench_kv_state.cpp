// Whole-cache save and restore of a full 32k-cell, 8-layer f16 cache into
// and from host memory, in bytes of state per second; the anchor is a
// memcpy of the same number of bytes in the same run (target: at least 60%
// of it for both directions).
#include "rodiv-kv-cache.h"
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

constexpr uint32_t N_CELLS = 32768;
constexpr uint32_t N_LAYER = 8;

struct Fixture {
    rodiv_model_rodiv               m{ rodiv_model_default_params() };
    std::unique_ptr<rodiv_kv_cache> kv;
    std::vector<uint8_t>            state;

    Fixture() {
        rodiv_log_set([](dade_log_level, const char *, void *) {}, nullptr);
        m.hparams.n_layer_all   = N_LAYER;
        m.hparams.n_embd_head_k = m.hparams.n_embd_head_v = 128;
        for (uint32_t il = 0; il < N_LAYER; ++il) {
            m.hparams.n_head_kv_arr[il] = 2;
        }
        m.layers.resize(N_LAYER);
        kv = std::make_unique<rodiv_kv_cache>(m, false, m.hparams, DADE_TYPE_F16, DADE_TYPE_F16, false, false, true,
                                              N_CELLS, 1, 0, RODIV_SWA_TYPE_NONE, nullptr, nullptr, nullptr);
        for (uint32_t p = 0; p < N_CELLS; p += 512) {
            auto ub   = rodiv_test::UbatchBuilder().range((rodiv_pos) p, (rodiv_pos) p + 512).build();
            auto slot = kv->find_slot(ub);
            kv->apply_ubatch(slot, ub);
        }
        rodiv_test::MemWriter w;
        kv->state_write(w, -1, 0);
        state = std::move(w.buf);
    }
};

Fixture & fixture() {
    static Fixture f;
    return f;
}

void BM_StateSave(benchmark::State & st) {
    bench_state_io::save(st, *fixture().kv, fixture().state.size());
}
BENCHMARK(BM_StateSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StateRestore(benchmark::State & st) {
    bench_state_io::restore(st, *fixture().kv, fixture().state);
}
BENCHMARK(BM_StateRestore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same bytes copied by memcpy.
void BM_StateMemcpy(benchmark::State & st) {
    bench_state_io::copy(st, fixture().state);
}
BENCHMARK(BM_StateMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes copied in the pieces the cache moves them in (one per
// layer tensor, 16 MiB): below the C library's non-temporal threshold
// memcpy writes through the cache, which costs a third or more of the
// single large copy's speed.
void BM_StateMemcpyPerTensor(benchmark::State & st) {
    Fixture &            f = fixture();
    std::vector<uint8_t> dst(f.state.size(), 1);
    const size_t         piece = dade_nbytes(f.kv->get_layers()[0].k);
    for (auto _ : st) {
        for (size_t off = 0; off < f.state.size(); off += piece) {
            memcpy(dst.data() + off, f.state.data() + off, std::min(piece, f.state.size() - off));
        }
        benchmark::DoNotOptimize(dst.data());
    }
    st.SetBytesProcessed((int64_t) st.iterations() * (int64_t) f.state.size());
}
BENCHMARK(BM_StateMemcpyPerTensor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

RUNTIME_BENCHMARK_MAIN();
