// The memory buffer owner and status rules. Sizes are checked against what
// the tensor library itself reports for the same contexts (the allocator's
// planning size, the buffer's size), so the breakdown cannot drift from the
// real allocation; the fake GPU-like device supplies a second buffer type
// and an allocation failure. The tensor and buffer lists are checked over a
// memory whose state write is scripted by the test.
#include "rodiv-memory.h"
#include "rodiv_test_batch.h"

#include "dade-alloc.h"
#include "dade.h"
#include "fake_gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace test_rodiv_memory {

namespace {

// Each n becomes one F32 tensor of 64 by n elements, so { 3, 5 } describes 768 and 1280 bytes of
// data. The arena has room for tensor headers and the last parameter turns data allocation off, so
// the data pointers stay null until emplace places the tensors. An empty list gives a context
// without tensors, which the tests use as an edge case.
rodiv_memory_bufs::context_ptr make_ctx(std::initializer_list<int64_t> rows) {
    dade_init_params params = { 16 * dade_tensor_overhead(), nullptr, true };
    rodiv_memory_bufs::context_ptr ctx(dade_init(params));
    for (int64_t n : rows) {
        dade_new_tensor_2d(ctx.get(), DADE_TYPE_F32, 64, n);
    }
    return ctx;
}

// Registered once per process: registration lasts for the process.
fake_device::Device * fake(bool alloc_fails) {
    // The flag is the index: slot 0 is the working device, slot 1 the one whose allocations fail.
    // A null slot means not registered yet, so repeated calls from several tests get the same
    // device and buffer type back.
    static fake_device::Device * devs[2] = {};
    if (devs[alloc_fails]) {
        return devs[alloc_fails];
    }
    fake_device::Config cfg;
    // The two devices carry different names, as both can be registered in one process.
    cfg.name        = alloc_fails ? "FMEMBAD" : "FMEM";
    cfg.alloc_fails = alloc_fails;
    dade_backend_reg_t reg = fake_device::register_backend(alloc_fails ? "FakeMemBad" : "FakeMem", { cfg });
    return devs[alloc_fails] = fake_device::of(dade_backend_reg_dev_get(reg, 0));
}

TEST(MemoryStatus, Combination) {
    struct Case {
        int a, b, want;
    };
    // Values of rodiv_memory_status as plain integers. A failure (2 or 3) beats a non-failure on
    // either side, and of two failures the first argument wins: (2, 3) gives 2, (3, 2) gives 3.
    // Without a failure the result is 1, no update, if both sides say so; (0, 1) gives 0, as one
    // side did have work.
    const Case cases[] = { { 0, 0, 0 }, { 0, 1, 0 }, { 1, 0, 0 }, { 1, 1, 1 }, { 2, 3, 2 },
                           { 3, 2, 3 }, { 1, 3, 3 }, { 0, 2, 2 }, { 2, 0, 2 } };
    for (const auto & c : cases) {
        EXPECT_EQ(rodiv_memory_status_combine((rodiv_memory_status) c.a, (rodiv_memory_status) c.b), c.want)
            << c.a << "," << c.b;
    }
    // No update counts as a good outcome, so a caller testing for failure must not stop on it.
    EXPECT_FALSE(rodiv_memory_status_is_fail(RODIV_MEMORY_STATUS_SUCCESS));
    EXPECT_FALSE(rodiv_memory_status_is_fail(RODIV_MEMORY_STATUS_NO_UPDATE));
    EXPECT_TRUE(rodiv_memory_status_is_fail(RODIV_MEMORY_STATUS_FAILED_PREPARE));
    EXPECT_TRUE(rodiv_memory_status_is_fail(RODIV_MEMORY_STATUS_FAILED_COMPUTE));
}

TEST(MemoryBufs, AllocatedSetZeroesAndCountsPerBufferType) {
    dade_backend_buffer_type_t cpu = dade_backend_cpu_buffer_type();
    dade_backend_buffer_type_t gpu = &fake(false)->buft;

    rodiv_memory_bufs bufs(false);
    EXPECT_TRUE(bufs.memory_breakdown().empty());

    auto c0 = make_ctx({ 3, 5 });
    // The tensor pointer is taken before the move, since c0 is empty afterwards. It stays valid
    // because bufs then owns the context.
    dade_tensor * t0 = dade_get_first_tensor(c0.get());
    dade_backend_buffer_t b0 = bufs.emplace(std::move(c0), cpu, "kv cache");
    ASSERT_NE(b0, nullptr);
    ASSERT_NE(t0->data, nullptr);
    // Cleared to zero bytes.
    const float * f = (const float *) t0->data;
    // t0 is the 64 by 3 tensor, so these are all of its 192 floats.
    for (int i = 0; i < 64 * 3; ++i) {
        ASSERT_EQ(f[i], 0.0f);
    }
    dade_backend_buffer_t b1 = bufs.emplace(make_ctx({ 7 }), cpu, "kv cache");
    dade_backend_buffer_t b2 = bufs.emplace(make_ctx({ 2 }), gpu, "kv cache");

    auto bd = bufs.memory_breakdown();
    // Three buffers but two keys: the breakdown is keyed by buffer type, and b0 and b1 share the
    // CPU type.
    ASSERT_EQ(bd.size(), 2u);
    EXPECT_EQ(bd[cpu], dade_backend_buffer_get_size(b0) + dade_backend_buffer_get_size(b1));
    EXPECT_EQ(bd[gpu], dade_backend_buffer_get_size(b2));
    // A lower bound, since a buffer may be larger than its tensors through alignment: 64 * 2
    // floats are 512 bytes.
    EXPECT_GE(bd[gpu], 64u * 2 * sizeof(float));

    // Merging adds per type and creates missing entries.
    std::map<dade_backend_buffer_type_t, size_t> acc = { { gpu, 10 } };
    // The GPU type already has 10 bytes in acc and must be added to, not overwritten; the CPU type
    // is absent and starts from zero.
    rodiv_memory_breakdown_merge(acc, bd);
    EXPECT_EQ(acc[gpu], bd[gpu] + 10);
    EXPECT_EQ(acc[cpu], bd[cpu]);
}

TEST(MemoryBufs, NoAllocGivesPlaceholdersAndPlannedSizes) {
    dade_backend_buffer_type_t gpu = &fake(false)->buft;
    rodiv_memory_bufs bufs(true);

    auto ctx = make_ctx({ 3, 9 });
    // The planned size and the tensor pointers below are gathered while ctx still owns the
    // context; emplace takes it away.
    const size_t want = dade_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), gpu);
    std::vector<dade_tensor *> ts;
    for (dade_tensor * t = dade_get_first_tensor(ctx.get()); t; t = dade_get_next_tensor(ctx.get(), t)) {
        ts.push_back(t);
    }
    dade_backend_buffer_t buf = bufs.emplace(std::move(ctx), gpu, "kv cache");
    // The placeholder buffer itself reports size 0, so the planned size in the breakdown has to be
    // kept apart from the buffer.
    EXPECT_EQ(dade_backend_buffer_get_size(buf), 0u);
    EXPECT_EQ(dade_backend_buffer_get_base(buf), nullptr);
    for (dade_tensor * t : ts) {
        // Tensors point at the placeholder though they have no data, so code that asks a tensor
        // for its buffer still gets an answer.
        EXPECT_EQ(t->buffer, buf);
        EXPECT_EQ(t->data, nullptr);
    }
    // An empty context is fine without allocation and counts 0.
    bufs.emplace(make_ctx({}), dade_backend_cpu_buffer_type(), "kv cache");
    auto bd = bufs.memory_breakdown();
    EXPECT_GT(want, 0u);
    EXPECT_EQ(bd[gpu], want);
    EXPECT_EQ(bd[dade_backend_cpu_buffer_type()], 0u);
}

TEST(MemoryBufs, AllocationFailuresNameTheCaller) {
    // The context comes from a function because emplace consumes it; captureless lambdas convert
    // to the plain pointer.
    struct Case {
        const char *               name;
        rodiv_memory_bufs::context_ptr (*ctx)();
        bool                       failing_device;
    };
    // Both causes must end in the same error text. With allocation on, a context without tensors
    // is an error, unlike in the no-alloc test above.
    const Case cases[] = {
        { "empty context", [] { return make_ctx({}); }, false },
        { "device out of memory", [] { return make_ctx({ 4 }); }, true },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        dade_backend_buffer_type_t buft = c.failing_device ? &fake(true)->buft : dade_backend_cpu_buffer_type();
        rodiv_memory_bufs bufs(false);
        try {
            bufs.emplace(c.ctx(), buft, "rotation matrices");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "failed to allocate buffer for rotation matrices");
        }
        // The failed attempt must leave no entry behind, or a later breakdown would count a buffer
        // that was never made.
        EXPECT_TRUE(bufs.entries.empty());
    }
}

// A memory whose full-state write is the test's script.
struct ScriptedMemory : rodiv_test::FakeMemory {
    std::function<void(rodiv_io_write_i &)> script;
    // Sequence -1 with flags 0 means the full state. The checks here hold the list functions to
    // asking for exactly that.
    void state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const override {
        EXPECT_EQ(seq_id, -1);
        EXPECT_EQ(flags, 0u);
        if (script) {
            script(io);
        }
    }
};

TEST(MemoryLists, TensorsAndBuffersOfTheSavedState) {
    EXPECT_TRUE(rodiv_memory_get_tensors(nullptr).empty());
    EXPECT_TRUE(rodiv_memory_get_buffers(nullptr).empty());

    ScriptedMemory empty;
    // Raw bytes alone name no tensor, so both lists stay empty even though something was written.
    empty.script = [](rodiv_io_write_i & io) {
        const uint32_t n = 0;
        io.write(&n, sizeof(n));
    };
    EXPECT_TRUE(rodiv_memory_get_tensors(&empty).empty());
    EXPECT_TRUE(rodiv_memory_get_buffers(&empty).empty());

    rodiv_memory_bufs bufs(false);
    auto c0 = make_ctx({ 3, 5 });
    auto c1 = make_ctx({ 2 });
    dade_tensor * t0 = dade_get_first_tensor(c0.get());
    dade_tensor * t1 = dade_get_next_tensor(c0.get(), t0);
    dade_tensor * t2 = dade_get_first_tensor(c1.get());
    dade_backend_buffer_t b0 = bufs.emplace(std::move(c0), dade_backend_cpu_buffer_type(), "a");
    dade_backend_buffer_t b1 = bufs.emplace(std::move(c1), &fake(false)->buft, "b");

    ScriptedMemory mem;
    // One row of 64 floats is 256 bytes. t0 has three rows, so the range at offset 512 is its last
    // row and ends exactly at its 768 bytes.
    mem.script = [&](rodiv_io_write_i & io) {
        const uint32_t head[3] = { 1, 2, 3 };
        io.write(head, sizeof(head));
        io.write_tensor(t0, 0, 256);
        io.write_tensor(t1, 0, 256);
        io.write_tensor(t0, 512, 256);  // a second range of the same tensor
        io.write_tensor(t2, 0, 100);
        io.write_string("abc");
    };
    auto ts = rodiv_memory_get_tensors(&mem);
    // Both sides are sorted because the order of the list is not part of what is checked; a
    // duplicate would still show up as an extra element.
    std::sort(ts.begin(), ts.end());
    std::vector<dade_tensor *> want_t = { t0, t1, t2 };
    std::sort(want_t.begin(), want_t.end());
    EXPECT_EQ(ts, want_t);

    // t0 and t1 live in the same buffer, so three tensors give two buffers.
    auto bs = rodiv_memory_get_buffers(&mem);
    std::sort(bs.begin(), bs.end());
    std::vector<dade_backend_buffer_t> want_b = { b0, b1 };
    std::sort(want_b.begin(), want_b.end());
    EXPECT_EQ(bs, want_b);

    // The count is what the same state write would produce as a stream.
    rodiv_memory_tensors_writer w;
    mem.state_write(w, -1, 0);
    // 12 bytes of head, three ranges of 256, 100 of t2, then the string as a 4 byte length and 3
    // characters: 887 in total. Both ranges of t0 count here, while the tensor set below holds it
    // once.
    EXPECT_EQ(w.n_bytes(), 12u + 3 * 256 + 100 + 4 + 3);
    EXPECT_EQ(w.tensors.size(), 3u);
}

}  // namespace

}  // namespace test_rodiv_memory
