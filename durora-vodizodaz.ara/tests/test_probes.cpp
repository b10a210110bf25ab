// Capability probes: the rule-based answers on the CPU backend and the mock
// MTL devices, the timed decisions with a scripted clock on mock MTL0
// (flash attention) and on a fake "Vulkan" device (direct convolution),
// every probe error from a scripted case, the output check's tolerances,
// and the input fillers against a numpy port of their generator.
//
// The clock is the probe's own seam: it reads a counter that the fake
// devices advance in their compute hook, by a duration chosen per graph
// (baseline or candidate), so the timed decision never depends on how fast
// this machine computes.
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "core/dade_extend_backend.h"
#include "core/probe/probe.h"

#include "dade-backend-reg.h"
#include "dade-backend.h"
#include "fake_gpu.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_probes {

using dv_test::LogCapture;

constexpr size_t kMiB = 1048576;

// Scripted time in nanoseconds. Script::step moves it forward and the clock installed by the
// fixture reads it. It is global because that clock is a lambda without captures, and SetUp sets
// it back to 0 for each test.
uint64_t g_now = 0;

// Whether the graph is a candidate: it holds the flash node, a direct
// convolution without a patch matrix, or (the runner's tiny cases) an
// addition without a scale.
bool is_candidate(const dade_cgraph * graph) {
    // The cast is there for the node accessors, which are called with a non-const graph; the loop
    // just reads the operators.
    dade_cgraph * g    = const_cast<dade_cgraph *>(graph);
    bool          flash = false, conv = false, im2col = false, add = false, scale = false;
    for (int i = 0; i < dade_graph_n_nodes(g); ++i) {
        const dade_op op = dade_graph_node(g, i)->op;
        flash            = flash || op == DADE_OP_FLASH_ATTN_EXT;
        conv             = conv || op == DADE_OP_CONV_2D || op == DADE_OP_CONV_3D;
        im2col           = im2col || op == DADE_OP_IM2COL || op == DADE_OP_IM2COL_3D;
        add              = add || op == DADE_OP_ADD;
        scale            = scale || op == DADE_OP_SCALE;
    }
    // A convolution next to a patch matrix is the baseline way of computing it, so im2col cancels
    // conv. In the same way a scale cancels an addition, which keeps a baseline that contains both
    // from being taken for a candidate.
    return flash || (conv && !im2col) || (add && !scale);
}

// Durations (ns) per kind of graph: taken in turn from the queue, then the
// last one again.
struct Script {
    std::deque<uint64_t> baseline;
    std::deque<uint64_t> candidate;
    // A negative value switches the counting off. With 5, the computes numbered 0 to 4 succeed and
    // the sixth and all later ones fail.
    int                  fail_after = -1;  // computes that succeed before every further one fails
    int                  computes   = 0;

    static uint64_t next(std::deque<uint64_t> & q) {
        // The queue must hold at least one entry, as front() on an empty deque is undefined. Tests
        // therefore fill both queues before anything computes.
        const uint64_t v = q.front();
        // The last entry is kept, so a queue with a single duration acts as a constant: { 5 ms }
        // gives 5 ms for any number of computes.
        if (q.size() > 1) {
            q.pop_front();
        }
        return v;
    }
    dade_status step(const dade_cgraph * graph) {
        // The counter moves only while fail_after is not negative, because the second condition is
        // not evaluated otherwise. A failing compute returns before the clock is touched and takes
        // no scripted time.
        if (fail_after >= 0 && computes++ >= fail_after) {
            return DADE_STATUS_FAILED;
        }
        g_now += next(is_candidate(graph) ? candidate : baseline);
        return DADE_STATUS_SUCCESS;
    }
};

// Durations are written in milliseconds and kept in whole nanoseconds: 4.7 becomes 4700000.
// Rounding keeps a product that falls just below a whole number from losing a nanosecond.
uint64_t ms(double v) { return (uint64_t) std::llround(v * 1e6); }

// The fake Vulkan registry: Vulkan0 a plain device, Vulkan1 an NVIDIA RTX.
dade_backend_reg_t vulkan() {
    // Registration happens once per process, on the first call. The devices and whatever a test
    // sets on them outlive that test, unlike the mock Metal devices, which the fixture resets.
    static dade_backend_reg_t reg = [] {
        fake_device::Config plain;
        plain.name           = "Vulkan0";
        plain.description    = "fake Vulkan device";
        plain.compute_on_cpu = true;
        // The copy differs from the plain device in name and description alone, so a different
        // answer for it has to come from those texts.
        fake_device::Config rtx = plain;
        rtx.name                = "Vulkan1";
        rtx.description         = "NVIDIA GeForce RTX 4090";
        return fake_device::register_backend("Vulkan", { plain, rtx });
    }();
    return reg;
}

struct Probes : testing::Test {
    // The compute hooks reach this member through the fixture's this pointer. It is a new object
    // for each test, since GoogleTest builds a new fixture every time.
    Script script;

    void SetUp() override {
        // Makes sure the mock Metal registry exists before its devices are reset.
        fake_device::mtl();
        fake_device::reset_mtl();
        g_now = 0;
        dv_probe_set_clock([] { return g_now; });
    }
    void TearDown() override {
        // Takes the hooks off the mock devices, which persist while the fixture that the hooks
        // point to is about to be destroyed.
        fake_device::reset_mtl();
        dv_probe_set_clock(nullptr);
    }

    // The device's computes advance the clock by the script.
    fake_device::Device * scripted(fake_device::Device * d) {
        // The hook returns the script's status as well as advancing the clock, so one script
        // decides both how long a compute takes and whether it fails.
        d->cfg.on_compute = [this](const dade_cgraph * g) { return script.step(g); };
        // Returning the device lets a test go on to set further configuration in the same
        // expression.
        return d;
    }
    // Opens a backend on device i of the registry. The caller owns it and releases it with
    // dade_backend_free.
    static dade_backend_t init(dade_backend_reg_t reg, int i) {
        return dade_backend_dev_init(dade_backend_reg_dev_get(reg, size_t(i)), nullptr);
    }
};

// --- the rules ---

TEST_F(Probes, CpuRules) {
    dade_backend_t cpu = dv_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    // The name is taken from the backend, so the expected log lines do not depend on what the CPU
    // backend calls itself.
    const std::string name = dade_backend_name(cpu);
    LogCapture        log;
    EXPECT_TRUE(dv_probe_flash_attention(cpu, 2));
    EXPECT_FALSE(dv_probe_conv_direct(cpu, false));
    EXPECT_FALSE(dv_probe_conv_direct(cpu, true));
    EXPECT_EQ(log.at(DV_LOG_INFO), (std::vector<std::string>{ "flash attention auto: " + name + " -> on (CPU)",
                                                               "conv2d direct auto: " + name + " -> off (no implicit GEMM path)",
                                                               "conv3d direct auto: " + name + " -> off (no implicit GEMM path)" }));
    EXPECT_TRUE(log.at(DV_LOG_WARN).empty());
    EXPECT_FALSE(dv_probe_flash_attention(nullptr, 1));
    EXPECT_FALSE(dv_probe_conv_direct(nullptr, false));
    // Still the three lines from above, so both calls with a null backend answered false in
    // silence.
    EXPECT_EQ(log.lines.size(), 3u);  // a null backend logs nothing
    dade_backend_free(cpu);
}

TEST_F(Probes, UnsupportedGraphsAndMetalRules) {
    // Denying the operators on device 0 alone sets up two devices that are switched off for
    // different reasons: MTL0 cannot run the probe graph, while MTL1 can.
    fake_device::mtl_device(0)->cfg.denied_ops = { "FLASH_ATTN_EXT", "CONV_2D", "CONV_3D" };
    dade_backend_t b0 = init(fake_device::mtl(), 0);
    dade_backend_t b1 = init(fake_device::mtl(), 1);
    LogCapture     log;
    EXPECT_FALSE(dv_probe_flash_attention(b0, 1));
    EXPECT_FALSE(dv_probe_conv_direct(b0, false));
    EXPECT_FALSE(dv_probe_conv_direct(b0, true));
    // a Metal-like device that runs the direct kernels: still off by rule
    EXPECT_FALSE(dv_probe_conv_direct(b1, false));
    EXPECT_FALSE(dv_probe_conv_direct(b1, true));
    // The wording shows the order of the checks. MTL0 reports the unsupported graph, so support is
    // examined before the rule about the GEMM path, which is what MTL1 then runs into.
    EXPECT_EQ(log.at(DV_LOG_INFO), (std::vector<std::string>{
                                       "flash attention auto: MTL0 -> off (unsupported probe graph)",
                                       "conv2d direct auto: MTL0 -> off (unsupported probe graph)",
                                       "conv3d direct auto: MTL0 -> off (unsupported probe graph)",
                                       "conv2d direct auto: MTL1 -> off (no implicit GEMM path)",
                                       "conv3d direct auto: MTL1 -> off (no implicit GEMM path)" }));
    EXPECT_EQ(fake_device::mtl_device(1)->n_computes, 0) << "rules never compute";
    dade_backend_free(b0);
    dade_backend_free(b1);
}

TEST_F(Probes, VulkanNvidiaRtxFlashByRule) {
    dade_backend_t rtx = init(vulkan(), 1);
    LogCapture     log;
    EXPECT_TRUE(dv_probe_flash_attention(rtx, 1));
    EXPECT_EQ(log.at(DV_LOG_INFO), (std::vector<std::string>{ "flash attention auto: Vulkan1 -> on (Vulkan NVIDIA RTX)" }));
    // The answer came from the rule, before any graph was run; a timed probe would have left a
    // count above zero.
    EXPECT_EQ(fake_device::of(dade_backend_get_device(rtx))->n_computes, 0);
    dade_backend_free(rtx);
}

// --- timed decisions ---

// baseline 10.0 ms over the two cases against 9.6 is off (not below 9.5),
// against 9.4 on; each case contributes half.
TEST_F(Probes, FlashTimedOnMockMetal) {
    struct Case {
        double      candidate_ms;
        bool        on;
        std::string line;
    };
    // A candidate has to be at least 5 percent faster: with a baseline of 10 ms the limit is 9.5.
    // The row with 9.6 is faster too, but not by enough, and the log reports both times either
    // way.
    const Case cases[] = {
        { 9.6, false, "flash attention auto: MTL0 -> off (probe: normal 10.000 ms, flash 9.600 ms)" },
        { 9.4, true, "flash attention auto: MTL0 -> on (probe: normal 10.000 ms, flash 9.400 ms)" },
    };
    dade_backend_t b = init(fake_device::mtl(), 0);
    for (const Case & c : cases) {
        // A new script per row clears the queues and the failure counter left by the row before.
        script           = Script{};
        script.baseline  = { ms(5.0) };
        // The probe adds up its two cases, so each compute gets half of the total: 4.8 ms twice is
        // reported as 9.600 ms, as 5.0 twice is 10.000 ms.
        script.candidate = { ms(c.candidate_ms / 2) };
        scripted(fake_device::mtl_device(0));
        // The device keeps counting across rows, so the counter starts at zero for the exact count
        // below: 2 cases * 2 graphs * 6 runs = 24.
        fake_device::mtl_device(0)->n_computes = 0;
        LogCapture log;
        EXPECT_EQ(dv_probe_flash_attention(b, 2), c.on);
        EXPECT_EQ(log.at(DV_LOG_INFO), std::vector<std::string>{ c.line });
        // two cases of one warm-up and five timed runs of both graphs
        EXPECT_EQ(fake_device::mtl_device(0)->n_computes, 2 * 2 * 6);
    }
    dade_backend_free(b);
}

TEST_F(Probes, ConvTimedOnFakeVulkan) {
    dade_backend_t        b   = init(vulkan(), 0);
    fake_device::Device * dev = fake_device::of(dade_backend_get_device(b));
    struct Case {
        bool        three_d;
        double      direct_ms;
        bool        on;
        std::string line;
    };
    // The same limit of 9.5 ms holds for convolutions, and the 3-D row shows that the flag changes
    // the label and the graph but not the decision rule.
    const Case cases[] = {
        { false, 9.6, false, "conv2d direct auto: Vulkan0 -> off (probe: im2col 10.000 ms, direct 9.600 ms)" },
        { false, 9.4, true, "conv2d direct auto: Vulkan0 -> on (probe: im2col 10.000 ms, direct 9.400 ms)" },
        { true, 9.4, true, "conv3d direct auto: Vulkan0 -> on (probe: im2col 10.000 ms, direct 9.400 ms)" },
    };
    for (const Case & c : cases) {
        script           = Script{};
        script.baseline  = { ms(5.0) };
        script.candidate = { ms(c.direct_ms / 2) };
        scripted(dev);
        LogCapture log;
        EXPECT_EQ(dv_probe_conv_direct(b, c.three_d), c.on) << c.line;
        EXPECT_EQ(log.at(DV_LOG_INFO), std::vector<std::string>{ c.line });
        // The index in the message is read only when the expectation fails, and then there is at
        // least one warning to print.
        EXPECT_TRUE(log.at(DV_LOG_WARN).empty()) << log.at(DV_LOG_WARN)[0];
    }
    dade_backend_free(b);
}

// --- the probe runner ---

// A tiny case: x [16]; the baseline doubles it with a scale, the candidate
// adds it to itself (the same values unless `differ`).
BackendProbeCase tiny_case(bool differ = false) {
    BackendProbeCase c;
    // The builder runs for the baseline and for the candidate, told apart by the flag. It has to
    // set inputs, which the filler walks through, and output, which the comparison reads.
    c.build = [differ](BackendProbeGraph & g, bool candidate) {
        dade_tensor * x = dade_new_tensor_1d(g.ctx, DADE_TYPE_F32, 16);
        g.inputs        = { x };
        // With differ set the candidate triples x instead of doubling it, so the outputs disagree.
        // That graph holds a scale and no addition, so the script would time it as a baseline; the
        // output check rejects it before any timing counts.
        g.output        = candidate ? (differ ? dade_scale(g.ctx, x, 3.0f) : dade_add(g.ctx, x, x))
                                    : dade_scale(g.ctx, x, 2.0f);
    };
    return c;
}

TEST_F(Probes, MedianOfEvenCount) {
    scripted(fake_device::mtl_device(0));
    // The warm-up consumes the 7, which leaves 1, 2, 3 and 10 for the four timed runs. Their
    // median is the mean of 2 and 3, so 2.5; an average over the runs would give 4.
    script.baseline  = { ms(7), ms(1), ms(2), ms(3), ms(10) };  // warm-up first
    script.candidate = { ms(1) };
    dade_backend_t      b = init(fake_device::mtl(), 0);
    BackendProbeOptions o;
    o.timed_runs               = 4;
    const BackendProbeResult r = dv_run_backend_probe(b, 1, { tiny_case() }, o);
    EXPECT_TRUE(r.completed) << r.error;
    EXPECT_DOUBLE_EQ(r.baseline_ms, 2.5);
    EXPECT_DOUBLE_EQ(r.candidate_ms, 1.0);
    // 1.0 ms against 2.5 ms is well past the required gain.
    EXPECT_TRUE(r.candidate_faster);
    EXPECT_EQ(r.error, "");
    // odd count: the middle value
    script.baseline = { ms(7), ms(4), ms(1), ms(9) };
    // The warm-up takes the 7 again and the timed runs see 4, 1 and 9. Sorted they are 1, 4, 9, so
    // the median is 4 and not the first or the last value measured.
    o.timed_runs    = 3;
    EXPECT_DOUBLE_EQ(dv_run_backend_probe(b, 1, { tiny_case() }, o).baseline_ms, 4.0);
    dade_backend_free(b);
}

// The running total spans the cases: 2 ms per run and a 25 ms budget let
// the first case finish (20 ms) and the second start two timed rounds.
TEST_F(Probes, TimeBudget) {
    scripted(fake_device::mtl_device(0));
    script.baseline  = { ms(2) };
    script.candidate = { ms(2) };
    dade_backend_t      b = init(fake_device::mtl(), 0);
    BackendProbeOptions o;
    // Warm-ups do not count against the budget. The first case spends 5 rounds * 4 ms = 20 ms. In
    // the second, round one brings the total to 24, still below 25, so round two starts and ends
    // at 28, after which the probe stops.
    o.time_budget_ms           = 25.0;
    fake_device::mtl_device(0)->n_computes = 0;
    BackendProbeResult r = dv_run_backend_probe(b, 1, { tiny_case(), tiny_case() }, o);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(r.error, "probe time budget exhausted");
    // Twelve computes for the complete first case, then two warm-ups and two rounds of both graphs
    // for the second: 18 in all.
    EXPECT_EQ(fake_device::mtl_device(0)->n_computes, 12 + 2 + 4);
    // A budget of zero is a valid setting, not a configuration error, but it is used up as soon as
    // it is checked.
    o.time_budget_ms = 0.0;
    r                = dv_run_backend_probe(b, 1, { tiny_case() }, o);
    EXPECT_EQ(r.error, "probe time budget exhausted");
    dade_backend_free(b);
}

TEST_F(Probes, Errors) {
    struct Case {
        const char *                          name;
        // Edits the device and the script after the common defaults have been set, so a row states
        // just what differs from a working probe.
        std::function<void(fake_device::Config &, Script &)> device;
        std::vector<BackendProbeCase>         cases;
        std::string                           error;
    };
    // Has no build function at all, which the runner has to notice instead of calling it.
    BackendProbeCase no_builder;
    BackendProbeCase bad_filler = tiny_case();
    bad_filler.initialize_inputs = [](BackendProbeGraph &) { return false; };
    BackendProbeCase f16_input;
    // The default filler handles F32 inputs alone. The cast to F32 keeps the output type
    // acceptable, so the refusal comes from the input.
    f16_input.build = [](BackendProbeGraph & g, bool) {
        dade_tensor * x = dade_new_tensor_1d(g.ctx, DADE_TYPE_F16, 16);
        g.inputs        = { x };
        g.output        = dade_cast(g.ctx, x, DADE_TYPE_F32);
    };
    BackendProbeCase refused = tiny_case();
    // A case with its own comparison replaces the default one. Both graphs compute equal values
    // here, so the refusal can come from this function alone.
    refused.outputs_match    = [](const BackendProbeGraph &, const BackendProbeGraph &) { return false; };
    const auto none          = [](fake_device::Config &, Script &) {};
    // Rows follow the stages of a probe, from memory to timing. The first asks one byte less than
    // the minimum of 128 MiB. In "no builder" a good case stands in front, and the probe still
    // fails as a whole. In "timed compute fails" the two warm-ups and three timed computes succeed
    // and the sixth compute fails.
    const Case cases[]       = {
        { "free below the minimum", [](fake_device::Config & c, Script &) { c.memory_free = 128 * kMiB - 1; },
          { tiny_case() }, "insufficient probe memory" },
        { "free above total",
          [](fake_device::Config & c, Script &) {
              // A device that reports more free than total memory contradicts itself, so its
              // figures are not used even though 512 MiB would be plenty.
              c.memory_free  = 512 * kMiB;
              c.memory_total = 256 * kMiB;
          },
          { tiny_case() }, "insufficient probe memory" },
        { "no builder", none, { tiny_case(), no_builder }, "probe graph unavailable" },
        { "denied operator", [](fake_device::Config & c, Script &) { c.denied_ops = { "ADD" }; }, { tiny_case() },
          "unsupported probe graph" },
        { "allocation", [](fake_device::Config & c, Script &) { c.alloc_fails = true; }, { tiny_case() },
          "probe allocation failed" },
        { "filler refuses", none, { bad_filler }, "probe input initialization failed" },
        { "default filler on F16", none, { f16_input }, "probe input initialization failed" },
        { "warm-up compute fails", [](fake_device::Config & c, Script &) { c.compute_status = DADE_STATUS_FAILED; },
          { tiny_case() }, "probe warmup failed" },
        { "own check refuses", none, { refused }, "probe output check failed" },
        { "outputs differ", none, { tiny_case(true) }, "probe output check failed" },
        { "timed compute fails", [](fake_device::Config &, Script & s) { s.fail_after = 2 + 3; }, { tiny_case() },
          "probe execution failed" },
        { "exception", [](fake_device::Config & c, Script &) {
              // An exception from inside the runner does not escape: its text becomes the error as
              // it is, without a prefix.
              c.on_synchronize = [] { throw std::runtime_error("device lost"); };
          },
          { tiny_case() }, "device lost" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous row's edits, since all rows share device 0.
        fake_device::reset_mtl();
        script           = Script{};
        script.baseline  = { ms(1) };
        script.candidate = { ms(1) };
        fake_device::Device * d = scripted(fake_device::mtl_device(0));
        // Set ahead of the row's own edit, so that the row about free and total memory can
        // override it.
        d->cfg.memory_total     = 1024 * kMiB;
        c.device(d->cfg, script);
        dade_backend_t b = init(fake_device::mtl(), 0);
        const BackendProbeResult r = dv_run_backend_probe(b, 1, c.cases, BackendProbeOptions{});
        EXPECT_FALSE(r.completed);
        EXPECT_FALSE(r.candidate_faster);
        EXPECT_EQ(r.error, c.error);
        // The throwing hook must be gone before the backend is freed, so that it cannot throw
        // again during the teardown.
        d->cfg.on_synchronize = nullptr;
        dade_backend_free(b);
    }
    // exactly the minimum is enough
    fake_device::reset_mtl();
    // The counterpart of the first row: one byte more than there, and the probe completes.
    scripted(fake_device::mtl_device(0))->cfg.memory_free = 128 * kMiB;
    script.baseline = script.candidate = { ms(1) };
    dade_backend_t b                   = init(fake_device::mtl(), 0);
    EXPECT_TRUE(dv_run_backend_probe(b, 1, { tiny_case() }, BackendProbeOptions{}).completed);
    dade_backend_free(b);
}

TEST_F(Probes, InvalidConfiguration) {
    dade_backend_t b = init(fake_device::mtl(), 0);
    struct Case {
        const char *                            name;
        std::function<void(BackendProbeOptions &)> edit;
    };
    const double nan   = std::numeric_limits<double>::quiet_NaN();
    // Each row spoils one field of otherwise default options, so the error can be traced to that
    // field. The rows cover both ends of the gain, 1 and below 0, and budgets that are negative,
    // infinite or NaN. NaN needs a check of its own, because ordinary comparisons with it are
    // false.
    const Case cases[] = {
        { "max_nodes 0", [](BackendProbeOptions & o) { o.max_nodes = 0; } },
        { "no warm-up", [](BackendProbeOptions & o) { o.warmup_runs = 0; } },
        { "no timed run", [](BackendProbeOptions & o) { o.timed_runs = 0; } },
        { "budget NaN", [nan](BackendProbeOptions & o) { o.time_budget_ms = nan; } },
        { "budget negative", [](BackendProbeOptions & o) { o.time_budget_ms = -1.0; } },
        { "budget infinite", [](BackendProbeOptions & o) { o.time_budget_ms = INFINITY; } },
        { "gain 1", [](BackendProbeOptions & o) { o.min_gain = 1.0; } },
        { "gain negative", [](BackendProbeOptions & o) { o.min_gain = -0.1; } },
        { "abs tolerance negative", [](BackendProbeOptions & o) { o.abs_tolerance = -1.0f; } },
        { "rel tolerance infinite", [](BackendProbeOptions & o) { o.rel_tolerance = INFINITY; } },
    };
    for (const Case & c : cases) {
        BackendProbeOptions o;
        c.edit(o);
        EXPECT_EQ(dv_run_backend_probe(b, 1, { tiny_case() }, o).error, "invalid probe configuration") << c.name;
    }
    // A missing backend and an empty list of cases count as configuration errors too, the same as
    // bad options.
    EXPECT_EQ(dv_run_backend_probe(nullptr, 1, { tiny_case() }, {}).error, "invalid probe configuration");
    EXPECT_EQ(dv_run_backend_probe(b, 1, {}, {}).error, "invalid probe configuration");
    // Validation comes before any work: after all these calls device 0 has not computed once.
    EXPECT_EQ(fake_device::mtl_device(0)->n_computes, 0);
    dade_backend_free(b);
}

// The operation probes word an incomplete probe and an exception outside
// the runner as warnings.
TEST_F(Probes, IncompleteAndFailedMessages) {
    dade_backend_t b = init(fake_device::mtl(), 0);
    {
        // Half of the required 128 MiB, so the runner stops before it builds anything to time.
        fake_device::mtl_device(0)->cfg.memory_free = 64 * kMiB;
        LogCapture log;
        EXPECT_FALSE(dv_probe_flash_attention(b, 1));
        EXPECT_EQ(log.at(DV_LOG_WARN),
                  std::vector<std::string>{ "flash attention auto: MTL0 -> off (insufficient probe memory)" });
        // An incomplete probe is logged once, as a warning; the info level is kept for decisions
        // that were really made.
        EXPECT_TRUE(log.at(DV_LOG_INFO).empty());
    }
    {
        fake_device::reset_mtl();
        // Asking whether an operator is supported happens outside the runner, so this exception
        // reaches the operation probe itself, which words it with "probe failed:" in front. The
        // same answer, off, is expected from both probes.
        fake_device::mtl_device(0)->cfg.supports_op = [](const dade_tensor *) -> bool {
            throw std::runtime_error("query lost");
        };
        LogCapture log;
        EXPECT_FALSE(dv_probe_flash_attention(b, 1));
        EXPECT_FALSE(dv_probe_conv_direct(b, true));
        EXPECT_EQ(log.at(DV_LOG_WARN), (std::vector<std::string>{ "flash attention auto: MTL0 -> off (probe failed: query lost)",
                                                                   "conv3d direct auto: MTL0 -> off (probe failed: query lost)" }));
    }
    dade_backend_free(b);
    // The failing convolution probe needs the Vulkan device, since on the mock Metal devices a
    // rule settles convolutions before anything is computed.
    dade_backend_t v = init(vulkan(), 0);
    {
        scripted(fake_device::of(dade_backend_get_device(v)));
        script.baseline = script.candidate = { ms(1) };
        // Zero lets no compute succeed, so the very first warm-up already fails.
        script.fail_after = 0;
        LogCapture log;
        EXPECT_FALSE(dv_probe_conv_direct(v, false));
        EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ "conv2d direct auto: Vulkan0 -> off (probe warmup failed)" });
        // The Vulkan registry outlives this test and the hook points to the fixture, so it is
        // removed here; the fixture's reset covers the Metal devices alone.
        fake_device::of(dade_backend_get_device(v))->cfg.on_compute = nullptr;
    }
    dade_backend_free(v);
}

// --- the output check ---

// Graphs whose output is an input set from the host (no nodes).
struct ValueGraph {
    BackendProbeGraph g;
    ValueGraph(dade_backend_t b, const std::vector<float> & values, dade_type type = DADE_TYPE_F32) : g(b, 8) {
        dade_tensor * t = dade_new_tensor_1d(g.ctx, type, (int64_t) values.size());
        // One tensor is both input and output, so there is nothing to compute and the comparison
        // sees exactly the values written from the host.
        g.inputs        = { t };
        g.output        = t;
        EXPECT_TRUE(g.supported());
        // A tensor without elements needs no memory, so allocation is left out for an empty list.
        if (!values.empty()) {
            EXPECT_TRUE(g.allocate());
        }
        // The values are floats of 4 bytes and would not fit an F16 tensor. That graph stays
        // unfilled, which is enough because the check turns it down by its type.
        if (type == DADE_TYPE_F32 && !values.empty()) {
            dade_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
        }
    }
};

TEST_F(Probes, OutputCheckTolerances) {
    dade_backend_t      cpu = dv_backend_cpu_init();
    BackendProbeOptions o;
    const float         nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *       name;
        std::vector<float> baseline, candidate;
        bool               match;
    };
    // The allowed distance is 0.001 + 0.02 * |baseline|. At 1 that is 0.021, so 1.0015 passes and
    // 1.0215 does not; at -1 the magnitude counts, so a distance of 0.02 passes. NaN and infinity
    // fail even against themselves, and an empty output matches because no element can differ.
    const Case cases[] = {
        { "0.0015 apart at 0.01", { 0.01f }, { 0.0115f }, false },  // allowed 0.001 + 0.0002
        { "0.0015 apart at 1", { 1.0f }, { 1.0015f }, true },       // allowed 0.021
        { "negative baseline uses |b|", { -1.0f }, { -1.02f }, true },
        { "just beyond", { 1.0f }, { 1.0215f }, false },
        { "NaN in the candidate", { 1.0f, 2.0f }, { 1.0f, nan }, false },
        { "NaN in the baseline", { nan }, { nan }, false },
        { "infinite", { INFINITY }, { INFINITY }, false },
        { "first failure decides", { 0.0f, 5.0f }, { 0.5f, 5.0f }, false },
        { "no elements", {}, {}, true },
    };
    for (const Case & c : cases) {
        ValueGraph b(cpu, c.baseline);
        ValueGraph k(cpu, c.candidate);
        EXPECT_EQ(backend_probe_outputs_match(b.g, k.g, o), c.match) << c.name;
    }
    ValueGraph two(cpu, { 1.0f, 2.0f });
    ValueGraph three(cpu, { 1.0f, 2.0f, 3.0f });
    // Same length as two, so the type is the single difference and the reason for the refusal.
    ValueGraph half(cpu, { 1.0f, 2.0f }, DADE_TYPE_F16);
    EXPECT_FALSE(backend_probe_outputs_match(two.g, three.g, o)) << "shapes differ";
    EXPECT_FALSE(backend_probe_outputs_match(two.g, half.g, o)) << "not F32";
    dade_backend_free(cpu);
}

// --- the fillers against the numpy port ---

std::vector<std::vector<std::string>> port(const std::string & args) { return dv_test::run_reference("probe_ref.py", args); }

TEST_F(Probes, DefaultFillerMatchesPort) {
    dade_backend_t    cpu = dv_backend_cpu_init();
    BackendProbeGraph g(cpu, 8);
    // The three inputs are filled one after another from one running generator, so their number,
    // order and sizes must agree with the arguments of the reference: 5, 3 * 4 = 12 and 1000.
    g.inputs = { dade_new_tensor_1d(g.ctx, DADE_TYPE_F32, 5), dade_new_tensor_2d(g.ctx, DADE_TYPE_F32, 3, 4),
                 dade_new_tensor_1d(g.ctx, DADE_TYPE_F32, 1000) };
    // The graph has no operator of its own; naming an input as the output is enough to allocate
    // it.
    g.output = g.inputs[0];
    ASSERT_TRUE(g.allocate());
    ASSERT_TRUE(g.initialize_f32_inputs());
    const auto ref = port("f32 5 12 1000");
    ASSERT_EQ(ref.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const int64_t      n = dade_nelements(g.inputs[i]);
        std::vector<float> got((size_t) n);
        dade_backend_tensor_get(g.inputs[i], got.data(), 0, got.size() * sizeof(float));
        // Three words stand in front of the values on each reference line, so element j is word 3
        // + j.
        ASSERT_EQ(ref[i].size(), 3 + (size_t) n);
        for (int64_t j = 0; j < n; ++j) {
            // Bit patterns are compared, with the reference written in hexadecimal. That excludes
            // rounding in printed decimals and also tells -0 from 0.
            ASSERT_EQ(dv_test::float_bits(got[(size_t) j]), (uint32_t) std::stoul(ref[i][3 + (size_t) j], nullptr, 16))
                << "input " << i << " element " << j;
            // The filler's range is half open: -0.5 may occur, 0.5 may not.
            ASSERT_GE(got[(size_t) j], -0.5f);
            ASSERT_LT(got[(size_t) j], 0.5f);
        }
    }
    // a second fill starts over at 42: the same values again
    std::vector<float> first(5);
    // Five floats of 4 bytes, the whole first input.
    dade_backend_tensor_get(g.inputs[0], first.data(), 0, 20);
    ASSERT_TRUE(g.initialize_f32_inputs());
    std::vector<float> again(5);
    dade_backend_tensor_get(g.inputs[0], again.data(), 0, 20);
    EXPECT_EQ(first, again);
    dade_backend_free(cpu);
}

TEST_F(Probes, ConvFillerMatchesPort) {
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const bool three_d : { false, true }) {
        SCOPED_TRACE(three_d ? "3-D" : "2-D");
        BackendProbeGraph g(cpu, 16);
        // Builds the candidate form, the direct convolution. Its first input is read below as F32
        // and its second, the weights, as F16.
        build_conv_direct_probe(g, three_d, true, 8, 6);
        ASSERT_TRUE(g.allocate());
        ASSERT_TRUE(initialize_conv_probe_inputs(g, three_d));
        // The element counts come from the tensors that were built, so the reference draws exactly
        // as many numbers as the filler and a change of shape carries over by itself.
        const int64_t nx = dade_nelements(g.inputs[0]);
        const int64_t nw = dade_nelements(g.inputs[1]);
        const auto    ref =
            port(std::string("conv 6 ") + (three_d ? "27" : "9") + " f32:" + std::to_string(nx) + " f16:" + std::to_string(nw));
        ASSERT_EQ(ref.size(), 2u);
        std::vector<float>    x((size_t) nx);
        // Half floats have no type of their own here, so the weights are read as raw 16-bit
        // patterns. The comparison is then exact, with no conversion in between.
        std::vector<uint16_t> w((size_t) nw);
        dade_backend_tensor_get(g.inputs[0], x.data(), 0, x.size() * sizeof(float));
        dade_backend_tensor_get(g.inputs[1], w.data(), 0, w.size() * sizeof(uint16_t));
        // The sizes are checked first because the loops below index the reference words by the
        // length of the tensors.
        ASSERT_EQ(ref[0].size(), 3 + x.size());
        ASSERT_EQ(ref[1].size(), 3 + w.size());
        for (size_t j = 0; j < x.size(); ++j) {
            ASSERT_EQ(dv_test::float_bits(x[j]), (uint32_t) std::stoul(ref[0][3 + j], nullptr, 16)) << j;
        }
        for (size_t j = 0; j < w.size(); ++j) {
            ASSERT_EQ(w[j], (uint16_t) std::stoul(ref[1][3 + j], nullptr, 16)) << j;
        }
    }
    dade_backend_free(cpu);
}

} // namespace test_probes
