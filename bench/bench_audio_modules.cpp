// Graph modules, each beside the anchor it is compared with in the same run,
// at one thread and all threads (argument 0):
// - FastConv1d 256 → 256 channels, kernel 11, 1,000 frames (padding 5),
//   beside the one matrix product of the same expanded shape
//   ([256·11, 256] × [256·11, 1000]); target: at least 0.8 of its speed;
// - LSTMSequence of 100 steps, input and hidden 128, beside its matrix
//   products alone (the input projection and 100 recurrent products).
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "bench_threads.h"
#include "dade-alloc.h"
#include "framework/core/backend.h"
#include "framework/modules/linear.h"
#include "framework/modules/optimizations/fast_conv1d.h"
#include "framework/modules/recurrent.h"

using namespace engine::core;
using namespace engine::modules;

namespace {

// Builds one graph through `make`, fills every tensor with small values
// and computes it once per iteration on a CPU backend of n threads.
void run_graph(benchmark::State & state, const std::function<dade_tensor *(ModuleBuildContext &)> & make) {
    ExecutionContext exec(BackendConfig{BackendType::cpu, 0, bench_threads_arg(state.range(0))});
    dade_init_params p = {64u << 20, nullptr, true};
    dade_context * ctx = dade_init(p);
    ModuleBuildContext build{ctx, "bench", BackendType::cpu};
    dade_tensor * out = make(build);
    dade_cgraph * g = dade_new_graph_custom(ctx, 16384, false);
    dade_build_forward_expand(g, out);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors(ctx, exec.backend());
    for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
        if (t->type == DADE_TYPE_F32 && t->view_src == nullptr && t->op == DADE_OP_NONE) {
            std::vector<float> v((size_t) dade_nelements(t));
            for (size_t i = 0; i < v.size(); i++) v[i] = 0.01f * (float) ((i * 7) % 13) - 0.06f;
            dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
        }
    }
    for (auto _ : state) {
        dade_backend_graph_compute(exec.backend(), g);
    }
    dade_backend_buffer_free(buf);
    dade_free(ctx);
}

TensorValue f32(ModuleBuildContext & b, std::initializer_list<int64_t> d) {
    return make_tensor(b, DADE_TYPE_F32, TensorShape::from_dims(d));
}

void BM_FastConv1d_256x256_K11_T1000(benchmark::State & state) {
    run_graph(state, [](ModuleBuildContext & b) {
        const Conv1dWeights w{f32(b, {256, 256, 11}), std::nullopt};
        return FastConv1dModule({256, 256, 11, 1, 5, 1, false}, FastConv1dKind::im2col_fast_1d)
            .build(b, f32(b, {1, 256, 1000}), w)
            .tensor;
    });
}
BENCHMARK(BM_FastConv1d_256x256_K11_T1000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Anchor_MatMul_2816x256_by_2816x1000(benchmark::State & state) {
    run_graph(state, [](ModuleBuildContext & b) {
        dade_tensor * w = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 256 * 11, 256);
        dade_tensor * cols = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 256 * 11, 1000);
        return dade_mul_mat(b.dade, w, cols);
    });
}
BENCHMARK(BM_Anchor_MatMul_2816x256_by_2816x1000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LSTMSequence_T100_H128(benchmark::State & state) {
    run_graph(state, [](ModuleBuildContext & b) {
        const LSTMCellWeights w{f32(b, {512, 128}), f32(b, {512, 128}), f32(b, {512}), f32(b, {512})};
        return LSTMSequenceModule({128, 128, false})
            .build(b, f32(b, {100, 128}), f32(b, {1, 128}), f32(b, {1, 128}), {w})
            .sequence.tensor;
    });
}
BENCHMARK(BM_LSTMSequence_T100_H128)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same products without gates: each recurrent product reads the
// previous one's first 128 values, so the chain stays sequential.
void BM_Anchor_LSTMProductsOnly_T100_H128(benchmark::State & state) {
    run_graph(state, [](ModuleBuildContext & b) {
        dade_tensor * wih = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 128, 512);
        dade_tensor * whh = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 128, 512);
        dade_tensor * x = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 128, 100);
        dade_tensor * h = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 128, 1);
        dade_tensor * proj = dade_mul_mat(b.dade, wih, x);
        for (int t = 0; t < 100; t++) {
            dade_tensor * r = dade_mul_mat(b.dade, whh, h);
            h = dade_view_2d(b.dade, r, 128, 1, r->nb[1], 0);
        }
        return dade_add(b.dade, dade_view_2d(b.dade, proj, 128, 1, proj->nb[1], 0), h);
    });
}
BENCHMARK(BM_Anchor_LSTMProductsOnly_T100_H128)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
