// The runner cache and the graph-cut tensor cache: staging, capture (values
// compared byte for byte with the source), commit and its loss on a failed
// computation, the byte estimates against the buffer type's rounded sizes,
// pruning, the failure statuses with their messages, resident bytes on the
// mock GPU devices (host buffers and other devices not counted, sums
// saturating), and the reuse of dropped host buffers: a later copy that fits
// takes one and holds its own bytes, a larger one gets new storage, committed
// copies never lend theirs, device buffers are never kept.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#include "core/graph_cut.h"
#include "core/runner_cache.h"

#include "dade-backend-impl.h"
#include "fake_gpu.h"

#include <limits>
#include <numeric>

namespace test_runner_cache {

using namespace dv;
using dade_graph_cut::mark_graph_cut;
using dade_graph_cut::Segment;
using graph_test::CpuBackend;
using graph_test::Graph;

const bool death_tests = test_util::configure_death_tests();

std::vector<float> ramp(size_t n, float start) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

std::vector<uint8_t> bytes_of(const dade_tensor * t) {
    std::vector<uint8_t> b(dade_nbytes(t));
    dade_backend_tensor_get(t, b.data(), 0, b.size());
    return b;
}

// a [10] and b [10] placed and filled, s = a + b and d = 2·s as nodes of
// a graph whose tensors all live in one buffer of the backend.
struct Placed {
    Graph                 g;
    dade_tensor *         a = g.input("a", 10);
    dade_tensor *         b = g.input("b", 10);
    dade_tensor *         s = dade_add(g.ctx, a, b);
    dade_tensor *         d = dade_scale(g.ctx, s, 2.0f);
    dade_backend_buffer_t buf;
    explicit Placed(dade_backend_t backend) {
        g.expand(d);
        buf = dade_backend_alloc_ctx_tensors(g.ctx, backend);
        EXPECT_NE(buf, nullptr);
        int k = 0;
        for (dade_tensor * t : { a, b, s, d }) {
            const auto v = ramp(10, float(100 * k++));
            dade_backend_tensor_set(t, v.data(), 0, 40);
        }
    }
    ~Placed() { dade_backend_buffer_free(buf); }
};

TEST(RunnerCache, StageMarksOutputAndKeepsTheLaterTensor) {
    CpuBackend  cpu;
    Placed      p(cpu);
    RunnerCache cache(cpu);
    cache.stage("x", nullptr);
    EXPECT_TRUE(cache.staged.empty());
    cache.stage("x", p.s);
    cache.stage("x", p.d);
    ASSERT_EQ(cache.staged.size(), 1u);
    EXPECT_EQ(cache.staged["x"], p.d);
    EXPECT_TRUE(p.d->flags & DADE_TENSOR_FLAG_OUTPUT);
}

TEST(RunnerCache, CaptureCommitAndAFailedComputation) {
    CpuBackend  cpu;
    Placed      p(cpu);
    RunnerCache cache(cpu);

    cache.stage("sum", p.s);
    cache.stage("double", p.d);
    ASSERT_EQ(cache.capture(p.g.gf), 0);
    ASSERT_EQ(cache.captured.size(), 2u);
    EXPECT_EQ(cache.get("sum"), nullptr);  // not visible before the commit
    EXPECT_EQ(bytes_of(cache.captured["sum"]->tensor), bytes_of(p.s));
    cache.graph_end(true);
    EXPECT_TRUE(cache.captured.empty());
    EXPECT_TRUE(cache.staged.empty());
    dade_tensor * sum = cache.get("sum");
    ASSERT_NE(sum, nullptr);
    EXPECT_STREQ(sum->name, "sum");
    EXPECT_TRUE(dade_are_same_shape(sum, p.s));
    EXPECT_EQ(bytes_of(sum), bytes_of(p.s));
    EXPECT_EQ(bytes_of(cache.get("double")), bytes_of(p.d));

    // the next computation captures new values but fails: nothing changes
    const auto old = bytes_of(p.s);
    const auto v   = ramp(10, -50.0f);
    dade_backend_tensor_set(p.s, v.data(), 0, 40);
    cache.stage("sum", p.s);
    ASSERT_EQ(cache.capture(p.g.gf), 0);
    cache.graph_end(false);
    EXPECT_EQ(cache.get("sum"), sum);
    EXPECT_EQ(bytes_of(cache.get("sum")), old);

    // a successful one replaces the copy
    cache.stage("sum", p.s);
    ASSERT_EQ(cache.capture(p.g.gf), 0);
    cache.graph_end(true);
    EXPECT_EQ(bytes_of(cache.get("sum")), bytes_of(p.s));
    cache.clear();
    EXPECT_EQ(cache.get("sum"), nullptr);
    EXPECT_EQ(cache.get("double"), nullptr);
}

// Two segment graphs of one computation: an output is copied once, from the
// first graph that holds it, and counted as pending until then.
TEST(RunnerCache, OnceFromTheFirstSegmentThatHoldsIt) {
    CpuBackend  cpu;
    Placed      p(cpu);
    Graph       seg1, seg2;  // graphs over p's tensors: {s} and {s, d}
    dade_graph_add_node(seg1.gf, p.s);
    dade_graph_add_node(seg2.gf, p.s);
    dade_graph_add_node(seg2.gf, p.d);

    RunnerCache cache(cpu);
    cache.stage("s", p.s);
    cache.stage("d", p.d);
    const uint64_t one = 64;  // 40 bytes rounded up to the alignment of 32
    EXPECT_EQ(cache.pending_bytes(seg1.gf), one);
    EXPECT_EQ(cache.pending_bytes(seg2.gf), 2 * one);
    ASSERT_EQ(cache.capture(seg1.gf), 0);
    ASSERT_EQ(cache.captured.size(), 1u);
    const CachedTensor * first = cache.captured["s"].get();
    EXPECT_EQ(cache.pending_bytes(seg2.gf), one);
    ASSERT_EQ(cache.capture(seg2.gf), 0);
    EXPECT_EQ(cache.captured.size(), 2u);
    EXPECT_EQ(cache.captured["s"].get(), first);
    EXPECT_EQ(cache.pending_bytes(seg2.gf), 0u);
    EXPECT_EQ(RunnerCache(cpu).pending_bytes(seg2.gf), 0u);  // nothing staged
}

TEST(RunnerCache, CopyFailures) {
    CpuBackend  cpu;
    Placed      p(cpu);
    Graph       g;
    dade_tensor * unplaced = dade_scale(g.ctx, p.d, 3.0f);
    dade_graph_add_node(g.gf, p.s);
    dade_graph_add_node(g.gf, unplaced);

    RunnerCache cache(cpu);
    cache.stage("a-first", p.s);
    cache.stage("b-unplaced", unplaced);
    EXPECT_EQ(cache.capture(g.gf), int(DADE_STATUS_FAILED));
    EXPECT_EQ(cache.captured.size(), 1u);  // copies made before the failure stay

    // a backend whose buffers cannot be obtained
    fake_device::mtl();
    fake_device::reset_mtl();
    fake_device::mtl_device(0)->cfg.alloc_fails = true;
    dade_backend_t mtl0 = dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), 0), nullptr);
    RunnerCache    on_gpu(mtl0);
    on_gpu.stage("s", p.s);
    EXPECT_EQ(on_gpu.capture(p.g.gf), int(DADE_STATUS_ALLOC_FAILED));
    EXPECT_TRUE(on_gpu.captured.empty());
    dade_backend_free(mtl0);
    fake_device::reset_mtl();
}

TEST(RunnerCacheDeathTest, StridedStagedOutput) {
    CpuBackend    cpu;
    Placed        p(cpu);
    dade_tensor * t = dade_transpose(p.g.ctx, dade_reshape_2d(p.g.ctx, p.s, 5, 2));
    dade_graph_add_node(p.g.gf, t);
    RunnerCache cache(cpu);
    cache.stage("t", t);
    EXPECT_DEATH(cache.capture(p.g.gf), test_util::assert_re("dade_is_contiguous(output.second)"));
}

// -- graph-cut cache --

// Outputs of a segment: m1 (marked, read later), m2 (marked, a view into a
// larger placed tensor, read later), m3 (marked, read by no later segment)
// and u (unmarked).
struct CutSegment {
    Graph                 g;
    dade_tensor *         big = g.input("big", 262144);  // 1 MiB
    dade_tensor *         x   = g.input("x", 131072);    // 512 KiB
    dade_tensor *         m1  = dade_scale(g.ctx, x, 2.0f);
    dade_tensor *         m2  = dade_view_1d(g.ctx, big, 1000, 4096);
    dade_tensor *         m3  = dade_sqr(g.ctx, x);
    dade_tensor *         u   = dade_sqrt(g.ctx, x);
    dade_backend_buffer_t buf = nullptr;
    Segment               seg;
    explicit CutSegment(dade_backend_t backend) {
        mark_graph_cut(m1, "g", "m1");
        mark_graph_cut(m2, "g", "m2");
        mark_graph_cut(m3, "g", "m3");
        for (dade_tensor * t : { m1, m2, m3, u }) {
            g.expand(t);
        }
        buf = dade_backend_alloc_ctx_tensors(g.ctx, backend);
        EXPECT_NE(buf, nullptr);
        const auto vb = ramp(262144, 0.5f);
        dade_backend_tensor_set(big, vb.data(), 0, dade_nbytes(big));
        const auto vx = ramp(131072, -7.0f);
        dade_backend_tensor_set(m1, vx.data(), 0, dade_nbytes(m1));
        for (dade_tensor * t : { m1, m2, m3, u }) {
            for (int i = 0; i < g.gf->n_nodes; ++i) {
                if (g.gf->nodes[i] == t) {
                    seg.outputs.push_back(i);
                }
            }
        }
        seg.needed_after = { m1->name, m2->name, "dade_runner_cut:other|z|" };
    }
    ~CutSegment() { dade_backend_buffer_free(buf); }
};

TEST(GraphCutTensorCache, EstimateCountsReadOutputsByTheirStorage) {
    CpuBackend          cpu;
    CutSegment          c(cpu);
    GraphCutTensorCache cache(cpu);
    // m1 (512 KiB) and m2's storage, big (1 MiB); m3 and u not
    EXPECT_EQ(cache.estimate_output_bytes(c.g.gf, c.seg), uint64_t(524288 + 1048576));
    Segment unread = c.seg;
    unread.needed_after.clear();
    EXPECT_EQ(cache.estimate_output_bytes(c.g.gf, unread), 0u);
    EXPECT_EQ(cache.estimate_output_bytes(c.g.gf, Segment{}), 0u);
}

TEST(GraphCutTensorCache, CaptureCopiesReadOutputsAndPrunes) {
    CpuBackend          cpu;
    CutSegment          c(cpu);
    GraphCutTensorCache cache(cpu);
    dv_test::LogCapture        log;
    ASSERT_EQ(cache.capture(c.g.gf, c.seg, "runner"), 0);
    ASSERT_EQ(cache.entries.size(), 2u);
    dade_tensor * m1 = cache.get(c.m1->name);
    dade_tensor * m2 = cache.get(c.m2->name);
    ASSERT_NE(m1, nullptr);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(cache.get(c.m3->name), nullptr);
    EXPECT_EQ(bytes_of(m1), bytes_of(c.m1));
    // m2 is a view: its storage, the whole of big, is what was copied
    EXPECT_EQ(dade_nelements(m2), 262144);
    EXPECT_EQ(bytes_of(m2), bytes_of(c.big));
    EXPECT_EQ(log.at(DV_LOG_VERBOSE), (std::vector<std::string>{ "runner graph cut cache added   1.50 MB (2 tensors)" }));

    cache.prune({ c.m2->name, "unrelated" });
    EXPECT_EQ(cache.entries.size(), 1u);
    EXPECT_NE(cache.get(c.m2->name), nullptr);
    cache.prune({});
    EXPECT_TRUE(cache.entries.empty());

    // a segment without outputs captures nothing and logs nothing
    dv_test::LogCapture quiet;
    EXPECT_EQ(cache.capture(c.g.gf, Segment{}, "runner"), 0);
    EXPECT_TRUE(quiet.lines.empty());
}

TEST(GraphCutTensorCache, CaptureFailureNamesTheTensor) {
    CpuBackend    cpu;
    Graph         g;
    dade_tensor * m = dade_sqr(g.ctx, g.input("x", 8));
    mark_graph_cut(m, "g", "m");
    g.expand(m);  // nothing placed
    Segment seg;
    seg.outputs      = { 0 };
    seg.needed_after = { m->name };
    GraphCutTensorCache cache(cpu);
    dv_test::LogCapture        log;
    EXPECT_EQ(cache.capture(g.gf, seg, "runner"), int(DADE_STATUS_FAILED));
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              (std::vector<std::string>{ "runner failed to capture graph cut tensor: dade_runner_cut:g|m|" }));
    EXPECT_TRUE(cache.entries.empty());
}

// -- reuse of dropped buffers --

// One placed cut output of n floats counting up from start, marked as
// "g"/"m" (so every Cut of the fixture captures under the same name), and
// the segment that outputs it.
struct Cut {
    Graph                 g;
    dade_tensor *         m;
    dade_backend_buffer_t buf = nullptr;
    Segment               seg;
    Cut(dade_backend_t backend, int64_t n, float start) {
        m = dade_sqr(g.ctx, g.input("x", n));
        mark_graph_cut(m, "g", "m");
        g.expand(m);
        buf = dade_backend_alloc_ctx_tensors(g.ctx, backend);
        EXPECT_NE(buf, nullptr);
        const auto v = ramp(size_t(n), start);
        dade_backend_tensor_set(m, v.data(), 0, dade_nbytes(m));
        seg.outputs      = { 0 };
        seg.needed_after = { m->name };
    }
    ~Cut() { dade_backend_buffer_free(buf); }
};

TEST(CopyReuse, AGraphCutRecaptureTakesTheDroppedBufferWhenItFits) {
    struct Case {
        const char * name;
        int64_t      n;      // floats of the second capture (the first has 4096)
        bool         prune;  // drop the first copy before, or replace it
        bool         reused;
    };
    const Case cases[] = {
        { "equal, after prune", 4096, true, true },
        { "smaller, after prune", 1000, true, true },
        { "larger, after prune", 4104, true, false },
        { "equal, replacing", 4096, false, false },  // the old copy is still held
    };
    CpuBackend cpu;
    for (const Case & c : cases) {
        GraphCutTensorCache cache(cpu);
        Cut                 first(cpu, 4096, 1.0f);
        ASSERT_EQ(cache.capture(first.g.gf, first.seg, "runner"), 0) << c.name;
        const dade_backend_buffer_t old = cache.entries.begin()->second->buffer;
        if (c.prune) {
            cache.prune({});
            EXPECT_EQ(cache.reserve.buffers, (std::vector<dade_backend_buffer_t>{ old })) << c.name;
        }
        Cut second(cpu, c.n, -3.0f);
        ASSERT_EQ(cache.capture(second.g.gf, second.seg, "runner"), 0) << c.name;
        ASSERT_EQ(cache.entries.size(), 1u) << c.name;
        const CachedTensor & now = *cache.entries.begin()->second;
        if (c.reused) {
            EXPECT_EQ(now.buffer, old) << c.name;
            EXPECT_EQ(dade_backend_buffer_get_size(now.buffer), 16384u) << c.name;
        } else if (!c.prune) {
            EXPECT_NE(now.buffer, old) << c.name;  // old is still alive, in the reserve
        } else {
            // old was freed, so its handle may come back: tell by the size
            EXPECT_EQ(dade_backend_buffer_get_size(now.buffer), size_t(c.n) * 4) << c.name;
        }
        EXPECT_EQ(now.tensor->data, dade_backend_buffer_get_base(now.buffer)) << c.name;
        EXPECT_EQ(dade_nelements(now.tensor), c.n) << c.name;
        EXPECT_STREQ(now.tensor->name, second.m->name) << c.name;
        EXPECT_EQ(bytes_of(now.tensor), bytes_of(second.m)) << c.name;
        // a miss empties the reserve before allocating; a replaced copy's
        // buffer is kept for the next capture
        EXPECT_EQ(cache.reserve.buffers,
                  c.prune ? std::vector<dade_backend_buffer_t>{} : std::vector<dade_backend_buffer_t>{ old })
            << c.name;
    }
}

TEST(CopyReuse, TheSmallestFittingBufferIsTaken) {
    CpuBackend          cpu;
    GraphCutTensorCache cache(cpu);
    Cut                 big(cpu, 8192, 0.0f), mid(cpu, 2048, 0.0f), small(cpu, 512, 0.0f), want(cpu, 1024, 5.0f);
    ASSERT_EQ(cache.capture(big.g.gf, big.seg, "runner"), 0);
    cache.prune({});
    ASSERT_EQ(cache.capture(small.g.gf, small.seg, "runner"), 0);  // takes the big one
    ASSERT_EQ(cache.capture(mid.g.gf, mid.seg, "runner"), 0);      // replaces it: a miss
    cache.prune({});
    // kept: the mid buffer (the miss freed nothing, the reserve was empty)
    // and the big one replaced by it
    ASSERT_EQ(cache.reserve.buffers.size(), 2u);
    const uint64_t kept = cache.reserve.bytes();
    ASSERT_EQ(cache.capture(want.g.gf, want.seg, "runner"), 0);
    EXPECT_EQ(dade_backend_buffer_get_size(cache.entries.begin()->second->buffer), 2048u * 4);
    EXPECT_EQ(bytes_of(cache.get(want.m->name)), bytes_of(want.m));
    EXPECT_EQ(cache.reserve.bytes(), kept - 2048 * 4);
    cache.clear();
    EXPECT_TRUE(cache.entries.empty());
    EXPECT_TRUE(cache.reserve.buffers.empty());
}

// A computation's capture never writes into a committed copy: a failed one
// leaves the committed bytes, and the buffer a commit replaced serves the
// next capture only after the commit.
TEST(CopyReuse, CommittedAndCapturedCopiesStayApart) {
    CpuBackend  cpu;
    Placed      p(cpu);
    RunnerCache cache(cpu);
    auto        set_s = [&](float start) {
        const auto v = ramp(10, start);
        dade_backend_tensor_set(p.s, v.data(), 0, 40);
        return bytes_of(p.s);
    };
    auto capture = [&]() {
        cache.stage("sum", p.s);
        EXPECT_EQ(cache.capture(p.g.gf), 0);
        return cache.captured.at("sum")->buffer;
    };

    const auto v1 = set_s(1.0f);
    const dade_backend_buffer_t b1 = capture();
    cache.graph_end(true);

    const auto v2 = set_s(2.0f);
    const dade_backend_buffer_t b2 = capture();
    EXPECT_NE(b2, b1);
    cache.graph_end(false);  // b2 kept for later
    EXPECT_EQ(bytes_of(cache.get("sum")), v1);
    EXPECT_EQ(cache.reserve.buffers, (std::vector<dade_backend_buffer_t>{ b2 }));

    const auto v3 = set_s(3.0f);
    EXPECT_EQ(capture(), b2);
    EXPECT_EQ(bytes_of(cache.get("sum")), v1);
    EXPECT_EQ(bytes_of(cache.captured.at("sum")->tensor), v3);
    cache.graph_end(true);
    EXPECT_EQ(cache.committed.at("sum")->buffer, b2);
    EXPECT_EQ(cache.reserve.buffers, (std::vector<dade_backend_buffer_t>{ b1 }));

    const auto v4 = set_s(4.0f);
    EXPECT_EQ(capture(), b1);
    EXPECT_EQ(bytes_of(cache.get("sum")), v3);
    EXPECT_EQ(bytes_of(cache.captured.at("sum")->tensor), v4);
    EXPECT_EQ(cache.staged.at("sum"), p.s);  // the staged graph tensor is the source, untouched
    EXPECT_EQ(bytes_of(p.s), v4);
    EXPECT_NE(v2, v4);
    cache.clear();
    EXPECT_TRUE(cache.reserve.buffers.empty());
}

// Device memory is freed with its copy: resident bytes follow the entries
// and nothing is kept; host copies keep their buffers but never count.
TEST(CopyReuse, DeviceBuffersAreFreedAndResidentBytesFollowTheEntries) {
    fake_device::mtl();
    fake_device::reset_mtl();
    dade_backend_dev_t dev0 = dade_backend_reg_dev_get(fake_device::mtl(), 0);
    CpuBackend         cpu;
    dade_backend_t     mtl0 = dade_backend_dev_init(dev0, nullptr);
    ASSERT_NE(mtl0, nullptr);
    {
        Cut                 c(cpu, 4096, 1.0f);
        GraphCutTensorCache on_gpu(mtl0), on_host(cpu);
        for (GraphCutTensorCache * cache : { &on_gpu, &on_host }) {
            ASSERT_EQ(cache->capture(c.g.gf, c.seg, "runner"), 0);
        }
        EXPECT_EQ(on_gpu.resident_bytes(dev0), 16384u);
        on_gpu.prune({});
        on_host.prune({});
        EXPECT_TRUE(on_gpu.reserve.buffers.empty());
        EXPECT_EQ(on_gpu.resident_bytes(dev0), 0u);
        EXPECT_EQ(on_host.reserve.buffers.size(), 1u);
        EXPECT_EQ(on_host.resident_bytes(dade_backend_get_device(cpu)), 0u);
        ASSERT_EQ(on_gpu.capture(c.g.gf, c.seg, "runner"), 0);
        EXPECT_EQ(on_gpu.resident_bytes(dev0), 16384u);
        EXPECT_EQ(bytes_of(on_gpu.get(c.m->name)), bytes_of(c.m));
    }
    dade_backend_free(mtl0);
}

// -- resident bytes --

TEST(CacheResidentBytes, DeviceCopiesOnly) {
    fake_device::mtl();
    fake_device::reset_mtl();
    dade_backend_dev_t dev0 = dade_backend_reg_dev_get(fake_device::mtl(), 0);
    dade_backend_dev_t dev1 = dade_backend_reg_dev_get(fake_device::mtl(), 1);
    CpuBackend         cpu;
    dade_backend_t     mtl0 = dade_backend_dev_init(dev0, nullptr);
    ASSERT_NE(mtl0, nullptr);
    {
        Placed p(cpu);  // sources in host memory
        RunnerCache on_gpu(mtl0), on_host(cpu);
        for (RunnerCache * c : { &on_gpu, &on_host }) {
            c->stage("s", p.s);
            c->stage("d", p.d);
            ASSERT_EQ(c->capture(p.g.gf), 0);
            c->graph_end(true);
            c->stage("a", p.a);  // captured, not committed: counted too
            ASSERT_EQ(c->capture(p.g.gf), 0);
        }
        struct Case {
            const char *         what;
            const RunnerCache *  cache;
            dade_backend_dev_t   device;
            uint64_t             bytes;
        };
        const Case cases[] = {
            // 40 bytes each, rounded up to the alignment of 32
            { "GPU copies on their device", &on_gpu, dev0, 3 * 64 },
            { "GPU copies, other device", &on_gpu, dev1, 0 },
            { "host copies", &on_host, dade_backend_get_device(cpu), 0 },
            { "host copies, GPU device", &on_host, dev0, 0 },
        };
        for (const Case & c : cases) {
            EXPECT_EQ(c.cache->resident_bytes(c.device), c.bytes) << c.what;
        }

        GraphCutTensorCache cut(mtl0);
        CutSegment          cs(cpu);
        ASSERT_EQ(cut.capture(cs.g.gf, cs.seg, "runner"), 0);
        EXPECT_EQ(cut.resident_bytes(dev0), uint64_t(524288 + 1048576));
        EXPECT_EQ(cut.resident_bytes(dev1), 0u);

        // sizes whose sum passes 2^64 - 1 give 2^64 - 1 (the buffers' real
        // sizes are put back before they are freed)
        std::vector<std::pair<dade_backend_buffer_t, size_t>> real;
        for (auto * copies : { &on_gpu.committed, &cut.entries }) {
            for (auto & e : *copies) {
                real.emplace_back(e.second->buffer, e.second->buffer->size);
                e.second->buffer->size = (size_t(1) << 63) + 1;
            }
        }
        EXPECT_EQ(on_gpu.resident_bytes(dev0), std::numeric_limits<uint64_t>::max());
        EXPECT_EQ(cut.resident_bytes(dev0), std::numeric_limits<uint64_t>::max());
        for (const auto & r : real) {
            r.first->size = r.second;
        }
    }
    dade_backend_free(mtl0);
}

} // namespace test_runner_cache
