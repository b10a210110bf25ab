// The runner base: construction, runtime backends, to_backend (values
// uploaded from host data on the mock GPU checked against a plain loop),
// staging in the runner cache, parameter resolution through views, retained
// bytes with the caches' resident bytes and saturation, the start and end of
// a use period as the recording manager sees them, the build context, graph
// sizes with a weight adapter, the built-in tensors, and the debug print
// against a golden text.
#include <gtest/gtest.h>

#include "graph_test_util.h"
#include "recording_residency.h"
#include "runner_test_util.h"
#include "toy_runner.h"

#include "core/dade_extend.h"
#include "core/runner.h"
#include "core/tensor_dade.h"

namespace test_runner_base {

using dv_test::MtlBackends;
using dv_test::RecordingResidencyManager;
using dv_test::ToyRunner;
using graph_test::CpuBackend;
using graph_test::Graph;

// A namespace-scope initializer, so the call takes effect before main starts the tests; the stored
// value is just the means to run it.
const bool death_tests = test_util::configure_death_tests();

// Adds no graph of its own: tests hand compute() a build callback or fill the contexts by hand.
// The description is the prefix of the runner's log lines, as the "bare skip debug tensor" warning
// further down shows.
struct BareRunner : DADERunner {
    using DADERunner::DADERunner;
    std::string get_desc() override { return "bare"; }
};

// The three tensor hooks return their input untouched, so installing this adapter changes no
// values. What a test can observe is the extra graph size: new_graph_custom(50) yields a graph of
// 150.
struct FixedAdapter : WeightAdapter {
    dade_tensor * patch_weight(dade_context *, dade_backend *, dade_tensor * w, const std::string &) override {
        return w;
    }
    dade_tensor * forward_with_lora(dade_context *, dade_backend *, dade_tensor * x, dade_tensor *, dade_tensor *,
                                    const std::string &, ForwardParams) override {
        return x;
    }
    dade_tensor * add_lora_to_output(dade_context *, dade_backend *, dade_tensor *, dade_tensor *, dade_tensor * out,
                                     const std::string &, ForwardParams) override {
        return out;
    }
    size_t get_extra_graph_size() override { return 100; }
};

TEST(RunnerBase, ANullBackendEndsTheProcess) {
    // EXPECT_DEATH runs the constructor in a child process, so the abort leaves the test program
    // itself running.
    EXPECT_DEATH(BareRunner(nullptr, nullptr), test_util::assert_re("runtime_backend != nullptr"));
}

TEST(RunnerBase, RuntimeBackendsDropNullsThePrimaryRepeatsAndASharedWorkspace) {
    MtlBackends    mtl;
    // Opened apart from mtl1, and freed by this test at its end. The list expected below keeps
    // both handles.
    dade_backend_t c = MtlBackends::open(1);
    BareRunner     r(mtl.mtl0, nullptr);
    r.shared_workspace = std::make_shared<dv::ComputeWorkspace>(mtl.mtl0);
    // This entry and the placement with a null key are mere markers: they exist so that clearing
    // the maps can be seen.
    r.retained_runtime_bytes[mtl.mtl0] = 10;
    r.layer_split_param_backends[nullptr] = mtl.mtl1;
    r.no_cut_segments_warned              = true;
    // The null goes, mtl0 goes because it is the primary, and the second mtl1 goes as a repeat.
    // That leaves { mtl1, c } in the order given, and the workspace receives the same list.
    r.set_runtime_backends({ nullptr, mtl.mtl0, mtl.mtl1, mtl.mtl1, c });
    EXPECT_EQ(r.runtime_backends, (std::vector<dade_backend *>{ mtl.mtl1, c }));
    EXPECT_EQ(r.workspace.extra_backends, r.runtime_backends);
    EXPECT_EQ(r.shared_workspace, nullptr);
    EXPECT_TRUE(r.retained_runtime_bytes.empty());
    EXPECT_TRUE(r.layer_split_param_backends.empty());
    EXPECT_FALSE(r.no_cut_segments_warned);

    // an empty list keeps a shared workspace
    BareRunner s(mtl.mtl0, nullptr);
    s.shared_workspace = std::make_shared<dv::ComputeWorkspace>(mtl.mtl0);
    // Both elements are filtered out, so what counts as empty is the list after filtering, not the
    // argument.
    s.set_runtime_backends({ nullptr, mtl.mtl0 });
    EXPECT_TRUE(s.runtime_backends.empty());
    EXPECT_NE(s.shared_workspace, nullptr);

    // the layer split settings invalidate the placements too
    r.layer_split_param_backends[nullptr] = mtl.mtl1;
    // Switching the split on leaves existing placements alone; switching it off drops them, and so
    // does setting new memory limits. The marker is therefore put back before the limits are
    // tried.
    r.set_graph_cut_layer_split_enabled(true);
    EXPECT_EQ(r.layer_split_param_backends.size(), 1u);
    r.set_graph_cut_layer_split_enabled(false);
    EXPECT_TRUE(r.layer_split_param_backends.empty());
    r.layer_split_param_backends[nullptr] = mtl.mtl1;
    r.set_graph_cut_layer_split_backend_vram_limits({ 1, 2 });
    EXPECT_TRUE(r.layer_split_param_backends.empty());
    EXPECT_EQ(r.graph_cut_layer_split_backend_vram_limits, (std::vector<uint64_t>{ 1, 2 }));
    dade_backend_free(c);
}

TEST(RunnerBase, ToBackendUploadsHostTensorsToTheDevice) {
    MtlBackends mtl;
    CpuBackend  cpu;
    BareRunner  r(mtl.mtl0, nullptr);

    // a host tensor (in a CPU buffer) and one already in device memory
    dade_init_params   params = { 4 * dade_tensor_overhead(), nullptr, true };
    // The context was asked not to allocate data, so it holds tensor headers only. The two linear
    // allocators below place host and dev in their buffers, which decides how to_backend treats
    // them.
    dade_context *     ctx    = dade_init(params);
    dade_tensor *      host   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 6);
    dade_tensor *      dev    = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 6);
    dade_backend_buffer_t hb  = dade_backend_alloc_buffer(cpu, 256);
    dade_backend_buffer_t db  = dade_backend_alloc_buffer(mtl.mtl0, 256);
    dade_tallocr ha = dade_tallocr_new(hb), da = dade_tallocr_new(db);
    ASSERT_EQ(dade_tallocr_alloc(&ha, host), DADE_STATUS_SUCCESS);
    ASSERT_EQ(dade_tallocr_alloc(&da, dev), DADE_STATUS_SUCCESS);
    const std::vector<float> values = { 1, -2, 3.5f, 4, 0.25f, -6 };
    dade_backend_tensor_set(host, values.data(), 0, sizeof(float) * 6);

    dade_tensor * seen_host = nullptr;
    dade_tensor * seen_dev  = nullptr;
    auto          out       = r.compute(
        [&]() {
            EXPECT_EQ(r.to_backend(nullptr), nullptr);
            seen_dev  = r.to_backend(dev);
            seen_host = r.to_backend(host);
            dade_cgraph * gf = r.new_graph_custom(64);
            dade_build_forward_expand(gf, dade_scale(r.compute_ctx, seen_host, 3.0f));
            return gf;
        },
        1, false);
    EXPECT_EQ(seen_dev, dev);
    EXPECT_NE(seen_host, host);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->numel(), 6);
    for (size_t i = 0; i < 6; ++i) {
        // Exact comparison is sound here: the inputs and their products with 3, such as 3.5 * 3 =
        // 10.5, are representable as floats without rounding.
        EXPECT_EQ((*out)[int64_t(i)], values[i] * 3.0f) << i;
    }
    dade_backend_buffer_free(hb);
    dade_backend_buffer_free(db);
    dade_free(ctx);
}

TEST(RunnerBase, ToBackendOutsideAGraphEndsTheProcess) {
    CpuBackend cpu;
    BareRunner r(cpu, nullptr);
    // Inside a build callback a null argument simply returns null. Here it still ends the process,
    // so the context check comes before the null check.
    EXPECT_DEATH(r.to_backend(nullptr), test_util::assert_re("compute_ctx != nullptr"));
}

TEST(RunnerBase, CacheStagesAContiguousCopyOfAView) {
    CpuBackend cpu;
    BareRunner r(cpu, nullptr);
    // No compute() runs in this test, so the compute context is opened by hand and has to be
    // closed by hand at the end.
    r.alloc_compute_ctx();
    dade_cgraph * gf   = r.new_graph_custom(64);
    dade_tensor * base = dade_new_tensor_2d(r.compute_ctx, DADE_TYPE_F32, 4, 3);
    // Transposing [4, 3] gives [3, 4] by swapping strides from 4 and 16 bytes to 16 and 4, with no
    // data moved. The view is therefore not contiguous, which is what forces cache() to insert a
    // copy node.
    dade_tensor * view = dade_transpose(r.compute_ctx, base);
    r.cache("none", nullptr, gf);
    EXPECT_TRUE(r.runner_cache.staged.empty());
    r.cache("t", view, gf);
    ASSERT_EQ(r.runner_cache.staged.size(), 1u);
    dade_tensor * staged = r.runner_cache.staged.at("t");
    EXPECT_NE(staged, view);
    EXPECT_EQ(staged->view_src, nullptr);
    EXPECT_TRUE(dade_is_contiguous(staged));
    EXPECT_EQ(staged->src[0], view);
    EXPECT_TRUE(staged->flags & DADE_TENSOR_FLAG_OUTPUT);
    EXPECT_EQ(dade_graph_node(gf, -1), staged);  // expanded into the graph
    // The staged map holds plain pointers into the compute context, so it is emptied before that
    // context is freed.
    r.runner_cache.clear();
    r.free_compute_ctx();
}

// A runner whose parameter context holds w; v = a view of w, vv = a view of v.
struct ParamRunner : BareRunner {
    dade_tensor * w;
    // The base constructor has already made params_ctx, so w can be created in it. The set of
    // known parameters is a separate index, which the test rebuilds before looking w up.
    ParamRunner(dade_backend * b, std::shared_ptr<DeviceResidencyManager> m) : BareRunner(b, std::move(m)) {
        w = dade_new_tensor_1d(params_ctx, DADE_TYPE_F32, 8);
        dade_set_name(w, "w");
    }
};

TEST(RunnerBase, ParametersAreFoundThroughViews) {
    CpuBackend  cpu;
    ParamRunner r(cpu, nullptr);
    r.rebuild_params_tensor_set();
    r.alloc_compute_ctx();
    dade_tensor * v     = dade_view_1d(r.compute_ctx, r.w, 4, 0);
    dade_tensor * vv    = dade_view_1d(r.compute_ctx, v, 2, 0);
    dade_tensor * other = dade_new_tensor_1d(r.compute_ctx, DADE_TYPE_F32, 8);
    EXPECT_EQ(r.canonical_param_tensor(vv), r.w);
    EXPECT_EQ(r.canonical_param_tensor(other), nullptr);
    EXPECT_EQ(r.canonical_param_tensor(nullptr), nullptr);

    // leaves: other, w, vv (a view as a bound segment graph has it), w again
    dade_cgraph * gf = r.new_graph_custom(64);
    // Leaves are written straight into the array, past the graph builder, so the order and the
    // repeated w are exactly as listed. Of the four, other is no parameter, vv resolves to w, and
    // the later hits on w collapse into the first.
    for (dade_tensor * leaf : { other, r.w, vv, r.w }) {
        gf->leafs[gf->n_leafs++] = leaf;
    }
    EXPECT_EQ(r.collect_used_param_tensors(gf), (std::vector<dade_tensor *>{ r.w }));
    EXPECT_TRUE(r.collect_used_param_tensors(nullptr).empty());
    r.free_compute_ctx();

    // a fresh parameter context starts with an empty set, rebuilt when asked
    r.free_params_ctx();
    // Freeing the old context leaves r.w dangling, so it is not touched again. The new context
    // raises the dirty flag, and the rebuild then finds no tensors in it.
    r.alloc_params_ctx();
    EXPECT_TRUE(r.params_tensor_set_dirty);
    r.rebuild_params_tensor_set();
    EXPECT_TRUE(r.params_tensor_set.empty());
}

TEST(RunnerBase, RetainedBytesCountTheCachesOnThePrimaryAndSaturate) {
    MtlBackends mtl;
    BareRunner  r(mtl.mtl0, nullptr);
    r.set_runtime_backends({ mtl.mtl1 });
    EXPECT_EQ(r.retained_runtime_buffer_bytes(nullptr), 0u);

    // one committed runner-cache copy and one graph-cut copy on the primary's device
    dade_init_params p   = { 2 * dade_tensor_overhead(), nullptr, true };
    // Room for two tensor headers and no data; src gets its memory from the buffer allocated next.
    // Its contents are left unset because this test compares sizes alone.
    dade_context *   ctx = dade_init(p);
    dade_tensor *    src = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 64);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors(ctx, mtl.mtl0);
    dade_status st;
    // The copies are put straight into the two maps, bypassing staging, capture and commit. One
    // sits in each cache, so the sum a + b shows that both are counted.
    r.runner_cache.committed["a"]         = dv::CachedTensor::copy(mtl.mtl0, "a", src, st);
    r.graph_cut_tensor_cache.entries["b"] = dv::CachedTensor::copy(mtl.mtl0, "b", src, st);
    // Sizes are read from the buffers and not computed as 64 * 4 = 256, since a buffer type may
    // round an allocation up.
    const uint64_t a = dade_backend_buffer_get_size(r.runner_cache.committed["a"]->buffer);
    const uint64_t b = dade_backend_buffer_get_size(r.graph_cut_tensor_cache.entries["b"]->buffer);
    EXPECT_EQ(r.retained_runtime_buffer_bytes(nullptr), a + b);
    EXPECT_EQ(r.retained_runtime_buffer_bytes(mtl.mtl0), a + b);
    EXPECT_EQ(r.retained_runtime_buffer_bytes(mtl.mtl1), 0u);

    // with a shared workspace the recorded sizes count
    r.set_runtime_backends({});
    r.shared_workspace = std::make_shared<dv::ComputeWorkspace>(mtl.mtl0);
    // The cached copies are added on top of the recorded size. Plain addition would wrap to a + b
    // - 2, a tiny figure; the sum is held at UINT64_MAX instead. No copy lives on mtl1, so its
    // recorded 5 comes back unchanged.
    r.retained_runtime_bytes[mtl.mtl0] = UINT64_MAX - 1;
    r.retained_runtime_bytes[mtl.mtl1] = 5;
    EXPECT_EQ(r.retained_runtime_buffer_bytes(mtl.mtl0), UINT64_MAX);
    EXPECT_EQ(r.retained_runtime_buffer_bytes(mtl.mtl1), 5u);
    r.runner_cache.clear();
    r.graph_cut_tensor_cache.entries.clear();
    dade_backend_buffer_free(buf);
    dade_free(ctx);
}

TEST(RunnerBase, AUsePeriodAsTheManagerSeesIt) {
    CpuBackend cpu;
    auto       m = std::make_shared<RecordingResidencyManager>();
    m->workspace_answer = std::make_shared<dv::ComputeWorkspace>(cpu.backend);
    ToyRunner r(cpu, m);
    m->register_context(r.params_ctx);
    r.place_all(cpu);

    // The end acts on a started runner; before the first run it must not send the manager any
    // call.
    r.runner_end();  // never started: nothing
    EXPECT_TRUE(m->log.empty());
    ASSERT_TRUE(r.run().has_value());
    EXPECT_EQ(r.shared_workspace, m->workspace_answer);
    // The reclaimer is the first thing the manager hears of, ahead of the other calls that the run
    // logs.
    EXPECT_EQ(m->log.front(), "reclaimer");
    ASSERT_EQ(m->reclaimers.size(), 1u);
    EXPECT_EQ(m->reclaimers.begin()->first, r.owner_id());
    // The workspace stays allocated after the run so that the next one can reuse it, and its size
    // is reported under the runner's owner id.
    EXPECT_GT(m->residency.at(r.owner_id()).at(cpu.backend), 0u);

    // the reclaimer releases the idle workspace and reports it
    EXPECT_TRUE(m->reclaimers.begin()->second());
    EXPECT_EQ(m->workspace_answer->gallocr, nullptr);
    EXPECT_EQ(m->residency.at(r.owner_id()).count(cpu.backend), 0u);

    // Emptied so that the indices below refer to the calls made by runner_end() alone: clear,
    // evict, remove, in that order.
    m->log.clear();
    r.runner_end();
    ASSERT_EQ(m->log.size(), 3u);
    EXPECT_EQ(m->log[0], "clear");
    // every weight, resolved through the manager, in no particular order
    ASSERT_EQ(m->log[1].substr(0, 6), "evict ");
    std::set<std::string> evicted, expected;
    std::stringstream     names(m->log[1].substr(6));
    for (std::string name; std::getline(names, name, ',');) {
        evicted.insert(name);
    }
    // Eight layers with a weight and a bias make 16 names. They are compared as sets because the
    // order of eviction is not fixed.
    for (int i = 0; i < 8; ++i) {
        expected.insert("layer." + std::to_string(i) + ".weight");
        expected.insert("layer." + std::to_string(i) + ".bias");
    }
    EXPECT_EQ(evicted, expected);
    EXPECT_EQ(m->log[2], "remove");
    EXPECT_FALSE(r.runner_started);
    EXPECT_EQ(r.shared_workspace, nullptr);
    EXPECT_EQ(r.last_segment_count, 0u);
    EXPECT_TRUE(r.peak_compute_bytes.empty());
    r.runner_end();  // a second end: nothing
    EXPECT_EQ(m->log.size(), 3u);
}

TEST(RunnerBase, TheReclaimerRefusesWhileAGraphIsAllocated) {
    CpuBackend cpu;
    dv_test::ManagedToy r_with(cpu);
    auto &              m = r_with.manager;
    ToyRunner &         r = r_with.toy;
    // Starts as true, so a false at the end proves both that the callback ran and that the
    // reclaimer refused.
    bool answer = true;
    auto out    = r.compute([&]() { return r.build_graph(); }, 1, false, false, [&]() {
        // The graph's buffers are still in use at this point. Releasing the workspace now would
        // take the memory from under results that have yet to be read, so the reclaimer has to
        // answer false.
        answer = m->reclaimers.at(r.owner_id())();  // inside the last segment, before it ends
        return true;
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(answer);
}

TEST(RunnerBase, TheBuildContextCopiesOptionsAsTheyStand) {
    CpuBackend cpu;
    BareRunner r(cpu, nullptr);
    r.flash_attn_enabled       = true;
    r.linear_scale_override    = 2.0f;
    r.attention_scale_override = 0.5f;
    r.circular_y_enabled       = true;
    r.weight_adapter           = std::make_shared<FixedAdapter>();
    r.alloc_compute_ctx();
    DADERunnerContext ctx = r.get_context(nullptr);
    // The context holds its own copy of the option: it still reads 2.0 below. Changing a runner
    // option after get_context() does not reach graphs built with that context.
    r.linear_scale_override = 3.0f;  // after the context was made
    EXPECT_EQ(ctx.backend, cpu.backend);
    EXPECT_EQ(ctx.dade_ctx, r.compute_ctx);
    EXPECT_EQ(ctx.gf, nullptr);
    EXPECT_TRUE(ctx.flash_attn_enabled);
    EXPECT_FALSE(ctx.sage_attn_enabled);
    EXPECT_EQ(ctx.linear_scale_override, 2.0f);
    EXPECT_EQ(ctx.attention_scale_override, 0.5f);
    EXPECT_TRUE(ctx.circular_y_enabled);
    EXPECT_FALSE(ctx.circular_x_enabled);
    EXPECT_EQ(ctx.ip_adapter_tokens, nullptr);
    EXPECT_EQ(ctx.ip_adapter_scale, 1.0f);
    EXPECT_EQ(ctx.weight_adapter, r.weight_adapter);
    // Unlike the options, this is a pointer to the runner's own list, so tensors pushed through
    // the context reach the runner.
    EXPECT_EQ(ctx.debug_tensors, &r.debug_tensors);
    EXPECT_TRUE(ctx.aux_map.empty());

    // the adapter's extra nodes widen every graph
    dade_cgraph * gf = r.new_graph_custom(50);
    EXPECT_EQ(gf->size, 150);
    dade_tensor * t = dade_new_tensor_1d(r.compute_ctx, DADE_TYPE_F32, 2);
    // What is recorded is the address of the data, not its bytes. The source must therefore stay
    // alive until the computation has uploaded it.
    ctx.set_backend_tensor_data(t, &r.one_data[0]);
    EXPECT_EQ(r.backend_tensor_data.at(t), &r.one_data[0]);
    EXPECT_TRUE(t->flags & DADE_TENSOR_FLAG_INPUT);
    EXPECT_EQ(ctx.get_cache_tensor("missing"), nullptr);
    r.free_compute_ctx();
}

TEST(RunnerBase, EveryGraphHoldsTheBuiltInTensorsAndNamesItsLastNode) {
    CpuBackend         cpu;
    BareRunner         r(cpu, nullptr);
    const std::vector<float> rows = { 10, 20, 30, 40 };  // two rows of two
    bool                     named = false;
    auto out = r.compute(
        [&]() {
            dade_tensor * m = dade_new_tensor_2d(r.compute_ctx, DADE_TYPE_F32, 2, 2);
            r.set_backend_tensor_data(m, rows.data());
            EXPECT_STREQ(r.one_tensor->name, "dade_runner_build_in_tensor:one");
            EXPECT_STREQ(r.zero_int_tensor->name, "dade_runner_build_in_tensor:zero_int");
            EXPECT_EQ(r.zero_int_tensor->type, DADE_TYPE_I32);
            // row zero of m plus 5 times one
            dade_tensor * row = dade_get_rows(r.compute_ctx, m, r.zero_int_tensor);
            dade_tensor * y   = dade_add(r.compute_ctx, row, dade_scale(r.compute_ctx, r.one_tensor, 5.0f));
            dade_cgraph * gf  = r.new_graph_custom(64);
            dade_build_forward_expand(gf, y);
            return gf;
        },
        1, false, false,
        [&]() {
            // The name has to be looked up inside this callback, because the compute context is
            // gone once compute() returns.
            named = dade_get_tensor(r.compute_ctx, "dade_runner_final_result_tensor") != nullptr;
            return true;
        });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->values(), (std::vector<float>{ 15.0f, 25.0f }));
    EXPECT_TRUE(named);
    EXPECT_EQ(r.compute_ctx, nullptr);  // freed with the graph
    EXPECT_TRUE(r.backend_tensor_data.empty());
}

TEST(RunnerBase, DebugTensorsPrintTheirCorners) {
    CpuBackend         cpu;
    BareRunner         r(cpu, nullptr);
    std::vector<float> a(15), b(8);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = float(i) * 0.5f;
    }
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = float(i) - 3.0f;
    }
    dv_test::LogCapture log;
    testing::internal::CaptureStdout();
    auto out = r.compute(
        [&]() {
            DADERunnerContext ctx = r.get_context(nullptr);
            dade_tensor *     x   = dade_new_tensor_2d(ctx.dade_ctx, DADE_TYPE_F32, 3, 5);
            dade_tensor *     y   = dade_new_tensor_1d(ctx.dade_ctx, DADE_TYPE_F32, 8);
            dade_tensor *     k   = dade_new_tensor_1d(ctx.dade_ctx, DADE_TYPE_I32, 2);
            ctx.set_backend_tensor_data(x, a.data());
            ctx.set_backend_tensor_data(y, b.data());
            // Scaling by 1 keeps the values but makes xs a computed node. The graph below is built
            // from ys alone, so xs can be printed only because compute() adds the debug tensors to
            // the graph itself.
            dade_tensor * xs = dade_scale(ctx.dade_ctx, x, 1.0f);
            dade_tensor * ys = dade_scale(ctx.dade_ctx, y, 1.0f);
            ctx.debug_tensors->push_back({ xs, "x" });
            ctx.debug_tensors->push_back({ ys, "y" });
            ctx.debug_tensors->push_back({ k, "ids" });
            dade_cgraph * gf = r.new_graph_custom(64);
            dade_build_forward_expand(gf, dade_add(ctx.dade_ctx, ys, ys));
            return gf;
        },
        1, false);
    // Taken before the first ASSERT, which could leave the test early with stdout still captured.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.has_value());
    std::string golden = "x: shape(3, 5)\n";
    for (int i1 = 0; i1 < 5; ++i1) {
        for (int i0 = 0; i0 < 3; ++i0) {
            char line[64];
            // Indices print from the outermost axis to the innermost. For i1 = 2 and i0 = 1 the
            // element is a[7], so the line reads [0, 0, 2, 1] = 3.500000.
            snprintf(line, sizeof(line), "  [0, 0, %d, %d] = %f\n", i1, i0, (i1 * 3 + i0) * 0.5);
            golden += line;
        }
    }
    // An extent of 5 is printed whole, as x shows, while 8 is cut to its first three and last
    // three: indices 3 and 4 are left out.
    golden += "y: shape(8)\n"
              "  [0, 0, 0, 0] = -3.000000\n"
              "  [0, 0, 0, 1] = -2.000000\n"
              "  [0, 0, 0, 2] = -1.000000\n"
              "  [0, 0, 0, 5] = 2.000000\n"
              "  [0, 0, 0, 6] = 3.000000\n"
              "  [0, 0, 0, 7] = 4.000000\n";
    EXPECT_EQ(printed, golden);
    EXPECT_EQ(log.at(DV_LOG_WARN),
              (std::vector<std::string>{ "bare skip debug tensor 'ids': only DADE_TYPE_F32 is supported, got i32" }));
}

TEST(RunnerBase, GraphTensorsReadBackAsHostTensors) {
    CpuBackend cpu;
    Graph      g;
    // a [4, 3, 2] tensor in a backend buffer, read through a permuted view
    dade_tensor * t = g.input("t", 4, 3, 2);
    // Each number says where a source axis goes: axis 0 (4) to place 2, axis 1 (3) to place 0,
    // axis 2 (2) to place 1.
    dade_tensor * p = dade_permute(g.ctx, t, 2, 0, 1, 3);  // [3, 2, 4]
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors(g.ctx, cpu);
    std::vector<float>    v(24);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = float(i) * 1.5f - 7.0f;
    }
    dade_backend_tensor_set(t, v.data(), 0, sizeof(float) * v.size());
    const dv::Tensor<float> got = dv::make_dv_tensor_from_dade<float>(p);
    ASSERT_EQ(got.shape(), (std::vector<int64_t>{ 3, 2, 4 }));
    // element (j0, j1, j2) of the view is t[i0 = j2, i1 = j0, i2 = j1]
    for (int64_t j2 = 0; j2 < 4; ++j2) {
        for (int64_t j1 = 0; j1 < 2; ++j1) {
            for (int64_t j0 = 0; j0 < 3; ++j0) {
                // For j0 = 1, j1 = 1, j2 = 2 the left index is 1 + 3 * (1 + 4) = 16 and the right
                // one is 2 + 4 * (1 + 3) = 18, so both sides must be 18 * 1.5 - 7 = 20.
                EXPECT_EQ(got[j0 + 3 * (j1 + 2 * j2)], v[size_t(j2 + 4 * (j0 + 3 * j1))]);
            }
        }
    }
    EXPECT_EQ(dv::make_dv_tensor_from_dade<float>(t).values(), v);
    EXPECT_TRUE(dv::make_dv_tensor_from_dade<float>(nullptr).empty());
    dade_backend_buffer_free(buf);

    // a tensor of a plain host context is read from its data; trailing 1s go
    dade_init_params hp = { 1 << 12, nullptr, false };
    // This context allocates data itself, so h->data can be written directly and there is no
    // backend buffer to read through.
    dade_context *   hc = dade_init(hp);
    dade_tensor *    h  = dade_new_tensor_4d(hc, DADE_TYPE_F32, 2, 1, 1, 1);
    static_cast<float *>(h->data)[0] = 3.0f;
    static_cast<float *>(h->data)[1] = -4.0f;
    EXPECT_EQ(dv::shape_from_dade(h), (std::vector<int64_t>{ 2 }));
    EXPECT_EQ(dv::make_dv_tensor_from_dade<float>(h).values(), (std::vector<float>{ 3.0f, -4.0f }));
    dade_tensor * ids = dade_new_tensor_1d(hc, DADE_TYPE_I32, 2);
    EXPECT_DEATH(dv::make_dv_tensor_from_dade<float>(ids), "dade tensor type does not match dv::Tensor type");
    dade_free(hc);
}

// Operator, extents and first parameter word of every node the tensor needs.
std::vector<std::vector<int64_t>> node_signature(dade_context * ctx, dade_tensor * out) {
    dade_cgraph * gf = dade_new_graph_custom(ctx, 4096, false);
    dade_build_forward_expand(gf, out);
    std::vector<std::vector<int64_t>> sig;
    for (int i = 0; i < gf->n_nodes; ++i) {
        const dade_tensor * n = gf->nodes[i];
        sig.push_back({ int64_t(n->op), n->ne[0], n->ne[1], n->ne[2], n->ne[3], int64_t(n->op_params[0]) });
    }
    return sig;
}

TEST(RunnerBase, TheContextAttentionUsesTheOverrideAndTheChunkBudget) {
    CpuBackend cpu;
    BareRunner r(cpu, nullptr);
    r.alloc_compute_ctx();
    dade_context * c = r.compute_ctx;
    // one head whose score matrix (65536 x 4096 floats) is 1 GiB
    dade_tensor * q = dade_new_tensor_3d(c, DADE_TYPE_F32, 64, 65536, 1);
    dade_tensor * k = dade_new_tensor_3d(c, DADE_TYPE_F32, 64, 4096, 1);
    dade_tensor * v = dade_new_tensor_3d(c, DADE_TYPE_F32, 64, 4096, 1);

    DADERunnerContext ctx = r.get_context(nullptr);
    // The budget of 512 << 20 bytes is half of the 1 GiB score matrix, so the work has to be
    // split; a budget of 0 means no limit.
    const auto chunked    = node_signature(c, dade_ext_attention_ext(c, cpu, q, k, v, 1, nullptr, false, false, 1.0f,
                                                                     false, nullptr, uint64_t(512) << 20));
    const auto unlimited  = node_signature(c, dade_ext_attention_ext(c, cpu, q, k, v, 1, nullptr, false, false, 1.0f,
                                                                     false, nullptr, 0));
    // Guards the next check: if both graphs were alike, matching the chunked one would say nothing
    // about the budget the context applies.
    ASSERT_NE(chunked, unlimited);
    EXPECT_EQ(node_signature(c, dade_ext_attention_ext(&ctx, q, k, v, 1, nullptr, false, false, 1.0f, nullptr)),
              chunked);

    // the override replaces the key/value scale where the flash path uses it
    r.attention_scale_override = 0.5f;
    // A new context is needed because ctx copied the options before the override was set.
    DADERunnerContext scaled   = r.get_context(nullptr);
    bool              flash_ctx = false, flash_graph = false;
    // Only 8 queries: the scores take 8 * 4096 * 4 bytes = 128 KiB, far below the budget, so
    // chunking does not blur the comparison of scales.
    dade_tensor *     small_q   = dade_new_tensor_3d(c, DADE_TYPE_F32, 64, 8, 1);
    // The call passes 1.0 and the context carries 0.5. Its graph must equal the one built with an
    // explicit 0.5 and differ from the one built with 1.0, so the override replaces the argument.
    const auto        by_ctx    = node_signature(
        c, dade_ext_attention_ext(&scaled, small_q, k, v, 1, nullptr, false, true, 1.0f, &flash_ctx));
    const auto by_graph = node_signature(c, dade_ext_attention_ext(c, cpu, small_q, k, v, 1, nullptr, false, true, 0.5f,
                                                                   false, &flash_graph, uint64_t(512) << 20));
    const auto unscaled = node_signature(c, dade_ext_attention_ext(c, cpu, small_q, k, v, 1, nullptr, false, true, 1.0f,
                                                                   false, nullptr, uint64_t(512) << 20));
    EXPECT_EQ(by_ctx, by_graph);
    EXPECT_NE(by_ctx, unscaled);
    EXPECT_EQ(flash_ctx, flash_graph);
    r.free_compute_ctx();
}

} // namespace test_runner_base
