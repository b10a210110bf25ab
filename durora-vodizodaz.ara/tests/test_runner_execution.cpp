// Graph execution with the toy runner (eight layers of GELU(W·x + b), one
// cut group each): whole and segmented runs bit-identical and equal to the
// numpy reference within 1e-5, the same output split over MTL0 and MTL1;
// the segment-count and buffer-size logs; every failure of the table with
// its status and message and a normal computation after it; exceptions
// passing after the graph ended; the runner cache's commit; the residency
// manager's view of a segmented run (pin and release per segment, prefetch
// one segment ahead of weights not yet resident, protected and eviction
// lists, prefetching off after a failed activation); and a segmented run's
// cut buffers reused by later segments and runs. (Staged runners sharing a
// workspace are the stage library's: its tests hold them.)
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "graph_test_util.h"
#include "recording_residency.h"
#include "runner_test_util.h"
#include "toy_runner.h"

#include "core/compute_workspace.h"
#include "core/graph_cut.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

namespace test_runner_execution {

using dv_test::MtlBackends;
using dv_test::RecordingResidencyManager;
using dv_test::ToyConfig;
using dv_test::ToyRunner;
using graph_test::CpuBackend;

// The debug-level lines that report a segment count.
std::vector<std::string> segment_count_lines(const dv_test::LogCapture & log) {
    std::vector<std::string> out;
    for (const std::string & line : log.at(DV_LOG_DEBUG)) {
        if (line.find(" using ") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// A toy whose weights sit in a CPU buffer and which a recording manager
// knows.
struct CpuToy {
    CpuBackend                                   cpu;
    dv_test::ManagedToy                          with;
    std::shared_ptr<RecordingResidencyManager> & manager = with.manager;
    ToyRunner &                                  toy     = with.toy;
    explicit CpuToy(const ToyConfig & cfg = {}) : with(cpu, cfg) {}
};

TEST(RunnerExecution, WholeAndSegmentedRunsAgreeWithTheReference) {
    CpuToy t;
    auto   whole = t.toy.run();
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(t.toy.last_segment_count, 1u);
    EXPECT_EQ(whole->shape(), (std::vector<int64_t>{ 16, 4 }));

    t.toy.always_segment = true;
    dv_test::LogCapture log;
    auto         segmented = t.toy.run();
    ASSERT_TRUE(segmented.has_value());
    // the input's binding belongs to the first segment only: the others
    // neither upload nor warn about it
    EXPECT_TRUE(log.at(DV_LOG_WARN).empty());
    EXPECT_EQ(t.toy.last_segment_count, 9u);  // eight groups and the closing segment
    EXPECT_TRUE(dv_test::same_tensor(*whole, *segmented));

    const std::string path = dv_test::scratch_path("toy_runner_ref");
    t.toy.write_reference_input(path);
    const auto cases = dv_test::reference_cases("toy_runner_ref.py", "'" + path + "'");
    remove(path.c_str());
    ASSERT_EQ(cases.size(), 1u);
    const dv::Tensor<float> & ref = cases[0].tensor("out");
    ASSERT_EQ(ref.shape(), whole->shape());
    for (int64_t i = 0; i < ref.numel(); ++i) {
        EXPECT_NEAR((*whole)[i], ref[i], 1e-5) << i;
    }
}

TEST(RunnerExecution, LayersSplitOverTwoDevicesGiveTheSameOutput) {
    CpuToy reference;
    auto   expected = reference.toy.run();
    ASSERT_TRUE(expected.has_value());

    MtlBackends mtl;
    MtlBackends::config(0).memory_free = size_t(64) << 30;
    MtlBackends::config(1).memory_free = size_t(64) << 30;
    dv_test::ManagedToy with(mtl.mtl0, ToyConfig(), false);
    auto &              m   = with.manager;
    ToyRunner &         toy = with.toy;
    m->on_assign = [&](const std::vector<dade_tensor *> & list, dade_backend * b) { return toy.place(list, b); };
    toy.set_runtime_backends({ mtl.mtl1 });
    toy.set_graph_cut_layer_split_enabled(true);
    const uint64_t layer = (16 * 16 + 16) * sizeof(float);
    toy.set_graph_cut_layer_split_backend_vram_limits({ 4 * layer, 0 });

    dv_test::LogCapture log;
    auto         split = toy.run();
    ASSERT_TRUE(split.has_value());
    EXPECT_TRUE(dv_test::same_tensor(*split, *expected));
    std::vector<std::string> placed;
    for (const std::string & line : log.at(DV_LOG_INFO)) {
        if (line.find("layer split") != std::string::npos) {
            placed.push_back(line);
        }
    }
    EXPECT_EQ(placed, (std::vector<std::string>{ "toy graph-cut layer split: MTL0 <- segments [0, 4), 8 tensors, 0.0 MB",
                                                 "toy graph-cut layer split: MTL1 <- segments [4, 8), 8 tensors, 0.0 MB" }));
    const auto assigned = m->calls("assign");
    ASSERT_EQ(assigned.size(), 2u);
    EXPECT_EQ(assigned[0].substr(0, 12), "assign MTL0 ");
    EXPECT_EQ(assigned[1].substr(0, 12), "assign MTL1 ");
    EXPECT_GT(fake_device::mtl_device(0)->n_computes, 0);
    EXPECT_GT(fake_device::mtl_device(1)->n_computes, 0);
    // both devices' compute buffers are reported and kept in the peaks
    EXPECT_GT(m->residency.at(toy.owner_id()).at(mtl.mtl1), 0u);
    EXPECT_GT(toy.peak_compute_bytes.at(mtl.mtl1), 0u);
    EXPECT_GT(toy.peak_compute_bytes.at(mtl.mtl0), 0u);

    // the second run keeps the placements: the same output again
    auto again = toy.run();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(dv_test::same_tensor(*again, *expected));
}

TEST(RunnerExecution, SegmentCountLogs) {
    {
        // cut markers, but the graph fits: one piece, no count logged
        CpuToy       t;
        dv_test::LogCapture log;
        ASSERT_TRUE(t.toy.run().has_value());
        EXPECT_TRUE(segment_count_lines(log).empty());
        EXPECT_EQ(t.toy.last_segment_count, 1u);
    }
    {
        ToyConfig cfg;
        cfg.layers = 2;
        CpuToy       t(cfg);
        dv_test::LogCapture log;
        t.toy.always_segment = true;
        ASSERT_TRUE(t.toy.run().has_value());
        ASSERT_TRUE(t.toy.run().has_value());  // the same count again: no line
        t.toy.always_segment = false;
        ASSERT_TRUE(t.toy.run().has_value());
        EXPECT_EQ(segment_count_lines(log),
                  (std::vector<std::string>{ "toy using 3 segments", "toy using 1 segment" }));
        // the buffer size is told when the count or a peak changes
        const auto info = log.at(DV_LOG_INFO);
        size_t     told = 0;
        for (const std::string & line : info) {
            if (line.find("toy compute buffer size: ") == 0) {
                ++told;
                EXPECT_NE(line.find(" MB(RAM) on CPU (peak across "), std::string::npos) << line;
            }
        }
        EXPECT_EQ(told, 2u);
    }
}

// Failure cases on the mock GPU, each followed by a normal run of the same
// runner.
struct MtlToy {
    MtlBackends                                  mtl;
    dv_test::ManagedToy                          with{ mtl.mtl0 };
    std::shared_ptr<RecordingResidencyManager> & manager = with.manager;
    ToyRunner &                                  toy     = with.toy;
    void expect_normal_run(const char * label) {
        auto out = toy.run();
        ASSERT_TRUE(out.has_value()) << label;
        EXPECT_EQ(toy.status, 0) << label;
        EXPECT_EQ(out->numel(), 64) << label;
    }
};

void expect_graph_ended(const DADERunner & r, const char * label) {
    EXPECT_FALSE(r.graph_active_) << label;
    EXPECT_EQ(r.compute_ctx, nullptr) << label;
    EXPECT_TRUE(r.backend_tensor_data.empty()) << label;
    EXPECT_TRUE(r.runner_cache.staged.empty()) << label;
}

TEST(RunnerExecution, FailureTable) {
    struct Case {
        const char *                                name;
        std::function<void(MtlToy &)>               arrange;
        std::function<std::optional<dv::Tensor<float>>(MtlToy &)> act;
        int32_t                                     status;
        std::vector<std::string>                    errors;
    };
    auto run         = [](MtlToy & t) { return t.toy.run(); };
    auto throw_once  = [](MtlToy &, std::function<void()> thrower) {
        auto armed = std::make_shared<bool>(true);
        MtlBackends::config(0).on_synchronize = [armed, thrower]() {
            if (*armed) {
                *armed = false;
                thrower();
            }
        };
    };
    // the manager's capacity answers, in call order (then true); no room made
    auto answers = [](MtlToy & t, std::vector<bool> list) {
        auto next          = std::make_shared<size_t>(0);
        t.manager->fits_fn = [next, list](const DeviceMemoryRequest &, const std::vector<dade_tensor *> &) {
            const size_t i = (*next)++;
            return i < list.size() ? bool(list[i]) : true;
        };
        t.manager->ensure_answer = false;
    };
    const Case cases[] = {
        { "null graph", [](MtlToy &) {},
          [](MtlToy & t) { return t.toy.compute([]() { return static_cast<dade_cgraph *>(nullptr); }, 1, false); },
          -1, {} },
        { "refused workspace", [](MtlToy &) { MtlBackends::config(0).denied_ops = { "GELU_ERF" }; }, run, -2,
          { "MTL0 cannot run GELU_ERF on the GPU: the backend has no kernel for it (f32, node "
            "'dade_runner_cut:layer.0|out|'); this host runs nothing on the CPU" } },
        { "backend status", [](MtlToy &) { MtlBackends::config(0).compute_status = DADE_STATUS_ABORTED; }, run,
          DADE_STATUS_ABORTED,
          { std::string("toy compute failed: ") + dade_status_to_string(DADE_STATUS_ABORTED),
            "toy segment 1/1 (graph) failed during execution" } },
        { "bad_alloc", [&](MtlToy & t) { throw_once(t, []() { throw std::bad_alloc(); }); }, run, -2,
          { "toy graph allocation failed" } },
        { "other exception", [&](MtlToy & t) { throw_once(t, []() { throw std::runtime_error("device lost"); }); },
          run, -1, { "toy graph execution failed on MTL0: device lost" } },
        { "non-F32 output", [](MtlToy &) {},
          [](MtlToy & t) {
              return t.toy.compute(
                  [&]() {
                      dade_cgraph * gf = t.toy.new_graph_custom(64);
                      dade_build_forward_expand(
                          gf, dade_reshape_2d(t.toy.compute_ctx, t.toy.zero_int_tensor, 1, 1));
                      return gf;
                  },
                  1, false);
          },
          -1, { "toy output tensor type mismatch: got i32", "toy segment 1/1 (graph) failed during output readback" } },
        // the first answer decides that the cuttable graph runs whole
        { "workspace capacity check", [&](MtlToy & t) { answers(t, { true, true, false }); }, run, -2,
          { "toy segment 1/1 (graph) failed during workspace capacity check" } },
        { "allocated capacity check", [&](MtlToy & t) { answers(t, { true, true, true, false }); }, run, -2,
          { "toy segment 1/1 (graph) failed during allocated capacity check" } },
        { "output finalization", [](MtlToy &) {},
          [](MtlToy & t) {
              return t.toy.compute([&]() { return t.toy.build_graph(); }, 1, false, false, []() { return false; });
          },
          -1, { "toy segment 1/1 (graph) failed during output finalization" } },
        { "workspace synchronization",
          [](MtlToy & t) {
              // the last synchronisation of a run ends its segment: count them
              // in a normal run, then fail that one
              auto calls = std::make_shared<int>(0);
              MtlBackends::config(0).on_synchronize = [calls]() { ++*calls; };
              t.expect_normal_run("counting");
              const int last = *calls;
              *calls         = 0;
              MtlBackends::config(0).on_synchronize = [calls, last]() {
                  if (++*calls == last) {
                      throw std::runtime_error("sync lost");
                  }
              };
          },
          run, -1,
          { "MTL0 workspace synchronization failed during segment cleanup: sync lost",
            "toy segment 1/1 (graph) failed during workspace synchronization" } },
        { "missing cached input",
          [](MtlToy & t) {
              t.toy.always_segment = true;
              // a report after the first segment's outputs were captured loses them
              t.manager->on_residency = [&t](uint64_t, dade_backend *, uint64_t) {
                  if (t.toy.graph_active_) {
                      t.toy.graph_cut_tensor_cache.entries.clear();
                  }
              };
          },
          run, -1,
          { "toy missing graph cut cache tensor: dade_runner_cut:layer.0|out|",
            "toy segment 2/9 (layer.1) failed during input binding" } },
    };
    for (const Case & c : cases) {
        MtlToy t;
        t.expect_normal_run("before");
        const auto peaks = t.toy.peak_compute_bytes;
        c.arrange(t);
        dv_test::LogCapture log;
        auto         out = c.act(t);
        EXPECT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(t.toy.status, c.status) << c.name;
        EXPECT_EQ(log.at(DV_LOG_ERROR), c.errors) << c.name;
        expect_graph_ended(t.toy, c.name);
        // buffers given back; what earlier graphs left stays
        EXPECT_EQ(t.toy.active_workspace().gallocr, nullptr) << c.name;
        EXPECT_EQ(t.toy.active_workspace().sched, nullptr) << c.name;
        EXPECT_EQ(t.toy.peak_compute_bytes, peaks) << c.name;
        EXPECT_EQ(t.toy.last_segment_count, 1u) << c.name;
        EXPECT_TRUE(t.toy.runner_started) << c.name;
        fake_device::reset_mtl();
        t.manager->on_residency  = nullptr;
        t.manager->fits_fn       = nullptr;
        t.manager->ensure_answer = true;
        t.toy.always_segment     = false;
        t.expect_normal_run(c.name);
    }
}

TEST(RunnerExecution, AComputationInsideAGraphCallbackIsRefused) {
    CpuToy       t;
    auto         plain = t.toy.run();
    dv_test::LogCapture log;
    bool         inner_engaged = true;
    int32_t      inner_status  = 0;
    auto         outer         = t.toy.compute(
        [&]() {
            auto inner    = t.toy.compute([&]() { return t.toy.build_graph(); }, 1, false);
            inner_engaged = inner.has_value();
            inner_status  = t.toy.status;
            return t.toy.build_graph();
        },
        1, false);
    EXPECT_FALSE(inner_engaged);
    EXPECT_EQ(inner_status, -1);
    EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{ "toy does not support reentrant graph execution" }));
    ASSERT_TRUE(outer.has_value());  // the outer computation goes on normally
    EXPECT_EQ(t.toy.status, 0);
    EXPECT_TRUE(dv_test::same_tensor(*outer, *plain));
}

TEST(RunnerExecution, ANullGraphWithFreeImmediatelyEndsTheRunner) {
    CpuToy t;
    ASSERT_TRUE(t.toy.run().has_value());
    ASSERT_TRUE(t.toy.runner_started);
    auto out = t.toy.compute([]() { return static_cast<dade_cgraph *>(nullptr); }, 1, true);
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(t.toy.status, -1);
    EXPECT_FALSE(t.toy.runner_started);
    EXPECT_EQ(t.toy.compute_ctx, nullptr);
}

TEST(RunnerExecution, AnExceptionOfAnotherTypePassesAfterTheGraphEnded) {
    MtlToy t;
    auto   armed = std::make_shared<bool>(true);
    MtlBackends::config(0).on_synchronize = [armed]() {
        if (*armed) {
            *armed = false;
            throw 7;
        }
    };
    EXPECT_THROW(t.toy.compute([&]() { return t.toy.build_graph(); }, 1, true), int);
    expect_graph_ended(t.toy, "int");
    EXPECT_FALSE(t.toy.runner_started);  // free_compute_buffer_immediately still ran
    fake_device::reset_mtl();
    t.expect_normal_run("after int");

    // a graph callback's exception passes the same way
    EXPECT_THROW(t.toy.compute([]() -> dade_cgraph * { throw std::logic_error("bad graph"); }, 1, false),
                 std::logic_error);
    expect_graph_ended(t.toy, "callback");
    t.expect_normal_run("after callback");
}

TEST(RunnerExecution, SkipOutputGivesAnEmptyTensor) {
    CpuToy t;
    auto   out = t.toy.compute([&]() { return t.toy.build_graph(); }, 1, false, true);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(t.toy.status, 0);
}

// A graph that stages x·k transposed under "t" and outputs x·k (k = scale);
// output_int swaps the output for an I32 tensor, which fails the read-back
// after the staged tensor was captured.
std::optional<dv::Tensor<float>> cache_run(ToyRunner & toy, const std::vector<float> & x, float k, bool output_int) {
    return toy.compute(
        [&]() {
            DADERunnerContext ctx = toy.get_context(nullptr);
            dade_cgraph *     gf  = toy.new_graph_custom(64);
            ctx.gf                = gf;
            ctx.cache_tensor      = [&](const std::string & name, dade_tensor * t) { toy.cache(name, t, gf); };
            dade_tensor * in      = dade_new_tensor_2d(ctx.dade_ctx, DADE_TYPE_F32, 3, 2);
            ctx.set_backend_tensor_data(in, x.data());
            dade_tensor * y = dade_scale(ctx.dade_ctx, in, k);
            ctx.cache_tensor("t", dade_transpose(ctx.dade_ctx, y));
            dade_build_forward_expand(gf, y);
            if (output_int) {
                dade_build_forward_expand(gf, dade_reshape_1d(ctx.dade_ctx, toy.zero_int_tensor, 1));
            }
            return gf;
        },
        1, false);
}

std::vector<float> committed_values(ToyRunner & toy, const std::string & name) {
    dade_tensor * t = toy.runner_cache.get(name);
    if (t == nullptr) {
        return {};
    }
    std::vector<float> v(size_t(dade_nelements(t)));
    dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(RunnerExecution, TheRunnerCacheCommitsOnlyOnSuccess) {
    CpuToy                   t;
    const std::vector<float> x = { 1, 2, 3, 4, 5, 6 };  // [3, 2]
    ASSERT_TRUE(cache_run(t.toy, x, 2.0f, false).has_value());
    dade_tensor * kept = t.toy.runner_cache.get("t");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->ne[0], 2);  // the transposed [2, 3], stored contiguous
    EXPECT_EQ(kept->ne[1], 3);
    EXPECT_TRUE(dade_is_contiguous(kept));
    EXPECT_EQ(committed_values(t.toy, "t"), (std::vector<float>{ 2, 8, 4, 10, 6, 12 }));

    // captured during the call, then the read-back fails: nothing new committed
    dv_test::LogCapture log;
    EXPECT_FALSE(cache_run(t.toy, x, 3.0f, true).has_value());
    EXPECT_EQ(committed_values(t.toy, "t"), (std::vector<float>{ 2, 8, 4, 10, 6, 12 }));
    EXPECT_TRUE(t.toy.runner_cache.captured.empty());

    ASSERT_TRUE(cache_run(t.toy, x, 3.0f, false).has_value());
    EXPECT_EQ(committed_values(t.toy, "t"), (std::vector<float>{ 3, 12, 6, 15, 9, 18 }));
}

// A cut output's buffer serves a later segment once no segment reads it any
// more: a run of eight segments ends with the two buffers of the last two
// cut outputs kept, the next run computes in the same two, and a failed
// computation or the runner's end frees them.
TEST(RunnerExecution, SegmentedRunsReuseTheirCutBuffers) {
    CpuToy t;
    auto   whole = t.toy.run();
    ASSERT_TRUE(whole.has_value());
    t.toy.always_segment = true;
    auto kept            = [&]() {
        std::vector<dade_backend_buffer_t> b = t.toy.graph_cut_tensor_cache.reserve.buffers;
        std::sort(b.begin(), b.end());
        return b;
    };

    auto first = t.toy.run();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(dv_test::same_tensor(*whole, *first));
    EXPECT_TRUE(t.toy.graph_cut_tensor_cache.entries.empty());
    const auto two = kept();
    EXPECT_EQ(two.size(), 2u);

    auto second = t.toy.run();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(dv_test::same_tensor(*whole, *second));
    EXPECT_EQ(kept(), two);

    dv_test::LogCapture log;
    EXPECT_FALSE(t.toy.compute([&]() { return t.toy.build_graph(); }, 1, false, false, []() { return false; }));
    EXPECT_TRUE(kept().empty());

    ASSERT_TRUE(t.toy.run().has_value());
    EXPECT_EQ(kept().size(), 2u);
    auto last = t.toy.run(2, true);  // ends the runner
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(dv_test::same_tensor(*whole, *last));
    EXPECT_TRUE(kept().empty());
}

TEST(RunnerExecution, TheManagerSeesPinsReleasesAndAPrefetchAhead) {
    ToyConfig cfg;
    cfg.layers      = 3;
    cfg.shared_bias = true;
    CpuToy t(cfg);
    t.toy.always_segment = true;
    t.manager->resident.insert(t.toy.weights[2]);  // already on the device: not fetched again
    ASSERT_TRUE(t.toy.run().has_value());
    std::vector<std::string> seen;
    for (const std::string & line : t.manager->log) {
        for (const char * word : { "prepare", "release", "inspect", "ensure", "prefetch", "activate", "clear" }) {
            if (line.rfind(word, 0) == 0) {
                seen.push_back(line);
            }
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "prepare bias,layer.0.weight",
                        "inspect layer.1.weight",
                        "ensure layer.1.weight protect bias,layer.0.weight,layer.1.weight",
                        "prefetch layer.1.weight",
                        "release bias,layer.0.weight",
                        "activate layer.1.weight",
                        "prepare bias,layer.1.weight",
                        "inspect layer.2.weight",  // resident: nothing to fetch
                        "release bias,layer.1.weight",
                        "prepare bias,layer.2.weight",
                        "release bias,layer.2.weight",
                        "prepare -",
                        "release -",
                        "release -",  // the pipeline's end: nothing pinned, no prefetch left
                        "clear",
                    }));
    ASSERT_EQ(t.manager->eviction_orders.size(), 1u);
    const auto & order = t.manager->eviction_orders[0];
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(dv_test::tensor_names(order[0]), "bias,layer.0.weight");
    EXPECT_EQ(dv_test::tensor_names(order[2]), "bias,layer.2.weight");
    EXPECT_TRUE(order[3].empty());
    EXPECT_EQ(t.manager->ensure_requests[0].owner, t.toy.owner_id());
    EXPECT_EQ(t.manager->ensure_requests[0].backend, t.cpu.backend);
}

TEST(RunnerExecution, AFailedActivationSwitchesPrefetchingOff) {
    ToyConfig cfg;
    cfg.layers = 3;
    CpuToy t(cfg);
    t.toy.always_segment       = true;
    t.manager->activate_answer = false;
    ASSERT_TRUE(t.toy.run().has_value());  // the weights are prepared when their segment starts
    EXPECT_EQ(t.manager->calls("prefetch"), (std::vector<std::string>{ "prefetch layer.1.bias,layer.1.weight" }));
    EXPECT_EQ(t.manager->calls("activate"), (std::vector<std::string>{ "activate layer.1.bias,layer.1.weight" }));
    EXPECT_EQ(t.manager->calls("inspect").size(), 1u);

    // with prefetching off in the manager, nothing is fetched ahead
    CpuToy quiet(cfg);
    quiet.manager->prefetch   = false;
    quiet.toy.always_segment = true;
    ASSERT_TRUE(quiet.toy.run().has_value());
    EXPECT_TRUE(quiet.manager->calls("prefetch").empty());
}

TEST(RunnerExecution, WithoutAManagerOnlyGraphsWithoutWeightsRun) {
    CpuBackend cpu;
    ToyRunner  toy(cpu, nullptr);
    toy.place_all(cpu);
    dv_test::LogCapture log;
    EXPECT_FALSE(toy.run().has_value());
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              (std::vector<std::string>{ "toy segment 1/1 (graph) failed during weight preparation" }));

    std::vector<float> x = { 1, 2, 3 };
    auto               out = toy.compute(
        [&]() {
            dade_tensor * in = dade_new_tensor_1d(toy.compute_ctx, DADE_TYPE_F32, 3);
            toy.set_backend_tensor_data(in, x.data());
            dade_cgraph * gf = toy.new_graph_custom(16);
            dade_build_forward_expand(gf, dade_scale(toy.compute_ctx, in, -1.0f));
            return gf;
        },
        1, false);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->values(), (std::vector<float>{ -1, -2, -3 }));
}

} // namespace test_runner_execution
