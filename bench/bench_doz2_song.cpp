// The song road's handoff and adapter merge, each beside the anchor it is
// compared with in the same run:
// - the handoff of one full chunk of the published model (28 layers, 8
//   key/value heads of 128, 573 prompt tokens + 12,000 codes + "</music>":
//   12,574 tokens, 1.44 GB of F16 keys and values): spilled to host memory
//   and uploaded again into a fresh device buffer, beside memcpy moving the
//   same bytes out and back (once into fresh host lists and a fresh device
//   buffer, as the handoff allocates them, and once between buffers made
//   beforehand); target: within 1.5x of the first;
// - a LoRA merge of a 4096 x 4096 weight at rank 16 (f32 mode) beside the
//   same product W += s B A as one OpenBLAS cblas_sgemm, on one thread and
//   on the library's own threads; target: within 2x of the one-thread
//   product.
#include <benchmark/benchmark.h>

#include "bench_main.h"
#include <cblas.h>

#include <cstring>
#include <vector>

#include "dade-alloc.h"
#include "dade-backend.h"
#include "framework/assets/lora_source.h"
#include "framework/core/backend.h"
#include "models/doz2/doz2_handoff.h"

using namespace engine;
using namespace engine::models::doz2;

namespace {

constexpr int64_t kLayers = 28, kKvHeads = 8, kHeadDim = 128, kTokens = 573 + 12000 + 1;

struct DeviceState {
    core::ExecutionContext context{core::BackendConfig{}};
    dade_context * ctx = nullptr;
    dade_backend_buffer_t buffer = nullptr;
    Doz2ArDevicePrefixState state;

    DeviceState() {
        dade_init_params p{};
        p.mem_size = dade_tensor_overhead() * kLayers * 2;
        p.no_alloc = true;
        ctx = dade_init(p);
        core::ModuleBuildContext b{ctx, "bench.prefix", context.backend_type()};
        const auto shape = core::TensorShape::from_dims({1, kTokens, kKvHeads, kHeadDim});
        for (int64_t i = 0; i < kLayers; i++) {
            state.keys.push_back(core::make_tensor(b, DADE_TYPE_F16, shape));
            state.values.push_back(core::make_tensor(b, DADE_TYPE_F16, shape));
        }
        buffer = dade_backend_alloc_ctx_tensors(ctx, context.backend());
        std::vector<uint16_t> fill(size_t(kTokens * kKvHeads * kHeadDim));
        for (size_t i = 0; i < fill.size(); i++) fill[i] = uint16_t(0x3c00 + (i % 977));
        for (auto * list : {&state.keys, &state.values}) {
            for (const auto & t : *list) dade_backend_tensor_set(t.tensor, fill.data(), 0, fill.size() * 2);
        }
        state.tokens = kTokens;
    }
    ~DeviceState() {
        dade_backend_buffer_free(buffer);
        dade_free(ctx);
    }
    size_t bytes() const { return size_t(kLayers) * 2 * dade_nbytes(state.keys[0].tensor); }
};

DeviceState & device_state() {
    static DeviceState s;
    return s;
}

void BM_Doz2Handoff_FullChunk(benchmark::State & st) {
    DeviceState & d = device_state();
    DeviceHandoffStaging staging;
    for (auto _ : st) {
        const SpilledArPrefixState spilled = spill_ar_prefix_state(d.state);
        const Doz2ArDevicePrefixState up =
            upload_spilled_prefix_state(spilled, staging, d.context.backend(), d.context.backend_type());
        benchmark::DoNotOptimize(up.tokens);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.bytes()));
}
BENCHMARK(BM_Doz2Handoff_FullChunk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same bytes out to fresh host lists and back into a fresh buffer.
void BM_Anchor_MemcpyFreshBuffers(benchmark::State & st) {
    DeviceState & d = device_state();
    const size_t per = dade_nbytes(d.state.keys[0].tensor);
    for (auto _ : st) {
        std::vector<std::vector<uint8_t>> host;
        host.reserve(size_t(kLayers * 2));
        for (auto * list : {&d.state.keys, &d.state.values}) {
            for (const auto & t : *list) {
                std::vector<uint8_t> bytes(per);
                std::memcpy(bytes.data(), t.tensor->data, per);
                host.push_back(std::move(bytes));
            }
        }
        dade_backend_buffer_t back = dade_backend_buft_alloc_buffer(
            dade_backend_get_default_buffer_type(d.context.backend()), per * host.size());
        auto * base = static_cast<uint8_t *>(dade_backend_buffer_get_base(back));
        for (size_t i = 0; i < host.size(); i++) std::memcpy(base + i * per, host[i].data(), per);
        benchmark::DoNotOptimize(base);
        dade_backend_buffer_free(back);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.bytes()));
}
BENCHMARK(BM_Anchor_MemcpyFreshBuffers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same bytes out and back between buffers made once.
void BM_Anchor_MemcpyWarmBuffers(benchmark::State & st) {
    DeviceState & d = device_state();
    const size_t per = dade_nbytes(d.state.keys[0].tensor);
    std::vector<uint8_t> host(d.bytes()), back(d.bytes());
    std::memset(host.data(), 1, host.size());
    std::memset(back.data(), 1, back.size());
    for (auto _ : st) {
        size_t at = 0;
        for (auto * list : {&d.state.keys, &d.state.values}) {
            for (const auto & t : *list) {
                std::memcpy(host.data() + at, t.tensor->data, per);
                at += per;
            }
        }
        std::memcpy(back.data(), host.data(), host.size());
        benchmark::DoNotOptimize(back.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.bytes()));
}
BENCHMARK(BM_Anchor_MemcpyWarmBuffers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr int64_t kOut = 4096, kIn = 4096, kRank = 16;

assets::LoraTensorDelta merge_delta() {
    assets::LoraTensorDelta d;
    d.rank = kRank;
    d.in_features = kIn;
    d.out_features = kOut;
    d.scale = 0.75f;
    d.a.resize(size_t(kRank * kIn));
    d.b.resize(size_t(kOut * kRank));
    for (size_t i = 0; i < d.a.size(); i++) d.a[i] = float(int(i % 31) - 15) * 1e-3f;
    for (size_t i = 0; i < d.b.size(); i++) d.b[i] = float(int(i % 17) - 8) * 1e-3f + 1e-4f;
    return d;
}

void BM_LoraMerge_4096x4096_Rank16(benchmark::State & st) {
    const assets::LoraTensorDelta d = merge_delta();
    std::vector<float> w(size_t(kOut * kIn), 0.5f);
    for (auto _ : st) {
        assets::merge_lora_delta(w, d);
        benchmark::DoNotOptimize(w.data());
    }
}
BENCHMARK(BM_LoraMerge_4096x4096_Rank16)->Unit(benchmark::kMillisecond)->UseRealTime();

// W (4096 x 4096) += 0.75 B (4096 x 16) A (16 x 4096), row-major; the
// argument is OpenBLAS's thread count (0: its own).
void BM_Anchor_SgemmSameProduct(benchmark::State & st) {
    const assets::LoraTensorDelta d = merge_delta();
    std::vector<float> w(size_t(kOut * kIn), 0.5f);
    if (st.range(0) > 0) openblas_set_num_threads(int(st.range(0)));
    for (auto _ : st) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(kOut), int(kIn), int(kRank), d.scale, d.b.data(),
                    int(kRank), d.a.data(), int(kIn), 1.0f, w.data(), int(kIn));
        benchmark::DoNotOptimize(w.data());
    }
    openblas_set_num_threads(0);
}
BENCHMARK(BM_Anchor_SgemmSameProduct)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

RUNTIME_BENCHMARK_MAIN();
