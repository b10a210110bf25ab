// Batched buffer allocation (plans, multi-buffers) and the allocation of
// every tensor of a no-allocation context.

#include "test_backend_fakes.h"

#include <numeric>

// found by the standard algorithms only beside the type it compares
static bool operator==(const dade_backend_buft_alloc_buffer_n_plan_item & a,
                       const dade_backend_buft_alloc_buffer_n_plan_item & b) {
    // first and end bound a half-open range of tensor indices, so { 80, 0, 2 } stands for tensors
    // 0 and 1 together taking 80 bytes.
    return a.size == b.size && a.first == b.first && a.end == b.end;
}

namespace test_alloc_batched {

using namespace backend_test;

namespace {

// The variable exists for its initialiser: the call runs during static initialisation, so the
// EXPECT_DEATH checks below find it done.
const bool death_configured = configure_death_tests();

using Plan = std::vector<dade_backend_buft_alloc_buffer_n_plan_item>;

// n f32 tensors of 10 elements (40 bytes) each
std::vector<dade_tensor *> tensors40(dade_context * ctx, int n) {
    // The tensors belong to the context and the vector holds plain pointers to them, so a caller
    // may drop the result and still reach the tensors by walking the context.
    std::vector<dade_tensor *> ts;
    for (int i = 0; i < n; i++) {
        ts.push_back(dade_format_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 10), "t%d", i));
    }
    return ts;
}

TEST(AllocBatched, PlanCutsAtTheMaximumSize) {
    FakeBuft ft;
    // 40 is a multiple of 8, so no padding enters the sums: 40 + 40 = 80 fits in 100, a third 40
    // would make 120 and opens a new item.
    ft.alignment = 8;
    ft.has_max_size = true;
    ft.max_size = 100;
    ft.rebuild();
    Ctx ctx;
    auto ts = tensors40(ctx, 3);
    EXPECT_EQ(dade_backend_buft_alloc_buffer_n_plan(ft.get(), ts.data(), 3), (Plan{ { 80, 0, 2 }, { 40, 2, 3 } }));
    // The total is the sum over the plan's items, 80 + 40, and is not limited by the maximum size.
    EXPECT_EQ(dade_backend_buft_get_alloc_size_n(ft.get(), ts.data(), 3), 120u);

    // two parts wrapped in a multi-buffer of the first part's type
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer_n(ft.get(), ts.data(), 3);
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(dade_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(dade_backend_buffer_get_size(buf), 120u);
    EXPECT_EQ(dade_backend_buffer_get_type(buf), ft.get());
    EXPECT_EQ(ft.alloc_sizes, (std::vector<size_t>{ 80, 40 }));
    // every tensor names the part it lives in
    EXPECT_EQ(ts[0]->buffer, ts[1]->buffer);
    EXPECT_NE(ts[1]->buffer, ts[2]->buffer);
    EXPECT_EQ((char *) ts[1]->data - (char *) ts[0]->data, 40);
    // Offsets start again in a new part, so the third tensor sits at the base of its own buffer
    // and not at 80.
    EXPECT_EQ(ts[2]->data, dade_backend_buffer_get_base(ts[2]->buffer));
    dade_backend_buffer_free(buf);
    // Freeing the wrapper frees the parts too; they must not be freed separately.
    EXPECT_EQ(ft.n_freed, 2);
}

TEST(AllocBatched, PlanCases) {
    Ctx ctx;
    {
        // one tensor above the maximum gets an item of its own, unsplit
        FakeBuft ft;
        ft.has_max_size = true;
        ft.max_size = 100;
        ft.rebuild();
        // The fake type's alignment is 32 unless a test sets it, so 300 bytes become 320, well
        // over the maximum of 100.
        dade_tensor * big = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 75);  // 300 bytes
        EXPECT_EQ(dade_backend_buft_alloc_buffer_n_plan(ft.get(), &big, 1), (Plan{ { 320, 0, 1 } }));
        dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer_n(ft.get(), &big, 1);
        // A plan with a single item yields the plain buffer itself; the multi-buffer wrapper
        // appears from two items on.
        EXPECT_FALSE(dade_backend_buffer_is_multi_buffer(buf));
        EXPECT_EQ(dade_backend_buffer_get_size(buf), 320u);
        dade_backend_buffer_free(buf);
    }
    {
        // sizes are rounded to the alignment
        FakeBuft ft;
        ft.alloc_size = [](const dade_tensor *) { return (size_t) 10; };
        ft.rebuild();
        auto ts = tensors40(ctx, 3);
        // Rounding happens per tensor: 10 becomes 32 three times, giving 96. Rounding the sum of
        // 30 would give 32.
        EXPECT_EQ(dade_backend_buft_get_alloc_size_n(ft.get(), ts.data(), 3), 96u);
    }
    {
        // placed tensors and views need nothing; trailing ones join the last item
        FakeBuft ft;
        auto ts = tensors40(ctx, 2);
        dade_tensor * v = dade_view_tensor(ctx, ts[0]);
        dade_tensor * placed = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 10);
        // The address just has to be non-null: a tensor whose data is set counts as placed and
        // adds no bytes to the plan.
        placed->data = (void *) 0x1000;
        std::vector<dade_tensor *> all = { ts[0], placed, ts[1], v };
        // The two unplaced tensors take 64 bytes each after rounding, hence 128. The range still
        // runs to 4, because the placed tensor and the trailing view are covered by the item
        // without adding to its size.
        EXPECT_EQ(dade_backend_buft_alloc_buffer_n_plan(ft.get(), all.data(), 4), (Plan{ { 128, 0, 4 } }));
        std::vector<dade_tensor *> none = { placed, v };
        EXPECT_TRUE(dade_backend_buft_alloc_buffer_n_plan(ft.get(), none.data(), 2).empty());
        // Null here means there was nothing to allocate, not that an allocation failed; n_allocs
        // staying 0 and the size of 0 tell the two apart.
        EXPECT_EQ(dade_backend_buft_alloc_buffer_n(ft.get(), none.data(), 2), nullptr);
        EXPECT_EQ(dade_backend_buft_get_alloc_size_n(ft.get(), none.data(), 2), 0u);
        EXPECT_EQ(dade_backend_buft_alloc_buffer_n(ft.get(), none.data(), 0), nullptr);
        EXPECT_EQ(ft.n_allocs, 0);
    }
}

TEST(AllocBatched, ViewsArePlacedOnTheirSource) {
    FakeBuft ft;
    Ctx ctx;
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 8);
    dade_tensor * v = dade_view_tensor(ctx, a);
    // The offset is in bytes and is set by hand, since the view was created at the start of its
    // source; placement has to add it to the source's address.
    v->view_offs = 16;
    std::vector<dade_tensor *> all = { a, v };
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer_n(ft.get(), all.data(), 2);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(v->buffer, buf);
    EXPECT_EQ(v->data, (char *) a->data + 16);
    dade_backend_buffer_free(buf);
}

TEST(AllocBatched, FailedPartAllocationFreesEverything) {
    FakeBuft ft;
    ft.has_max_size = true;
    // A tensor of 40 bytes is rounded to 64, already above this maximum, so the three tensors
    // become three items and three allocations.
    ft.max_size = 40;
    ft.fail_allocs_after = 2;
    ft.rebuild();
    Ctx ctx;
    auto ts = tensors40(ctx, 3);
    LogCapture log;
    EXPECT_EQ(dade_backend_buft_alloc_buffer_n(ft.get(), ts.data(), 3), nullptr);
    // The counter covers successful allocations: two parts were made, the third request failed,
    // and both earlier parts must then be released.
    EXPECT_EQ(ft.n_allocs, 2);
    EXPECT_EQ(ft.n_freed, 2);
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR,
                             "dade_backend_buft_alloc_buffer_n_default: failed to allocate FAKE buffer of size 64\n"));
}

TEST(AllocBatched, FailedTensorInitFreesEverything) {
    FakeBuft ft;
    ft.rebuild();
    // a buffer type whose init_tensor refuses tensor "bad"
    ft.buft.iface.alloc_buffer = [](dade_backend_buffer_type_t b, size_t size) {
        // The fake's own allocation is kept, so its counters still work, and init_tensor is
        // replaced on the finished buffer.
        dade_backend_buffer_t buf = FakeBuft::alloc_buffer(b, size);
        buf->iface.init_tensor = [](dade_backend_buffer_t, dade_tensor * t) {
            return strcmp(t->name, "bad") == 0 ? DADE_STATUS_FAILED : DADE_STATUS_SUCCESS;
        };
        return buf;
    };
    Ctx ctx;
    auto ts = tensors40(ctx, 2);
    dade_set_name(ts[1], "bad");
    LogCapture log;
    EXPECT_EQ(dade_backend_buft_alloc_buffer_n(ft.get(), ts.data(), 2), nullptr);
    // Tensor t0 was initialised before "bad" was refused, yet the one buffer holding both is freed
    // and the call returns null.
    EXPECT_EQ(ft.n_freed, 1);
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_buft_alloc_buffer_n_default: failed to initialize tensor bad\n"));
}

TEST(AllocBatched, TypeWithItsOwnBatchedAllocation) {
    FakeBuft ft;
    // Static storage lets the lambda below add to the counter without capturing it.
    static int calls = 0;
    ft.buft.iface.alloc_buffer_n = [](dade_backend_buffer_type_t, dade_tensor **, int32_t n) {
        calls += n;
        return (dade_backend_buffer_t) nullptr;
    };
    ft.buft.iface.get_alloc_size_n = [](dade_backend_buffer_type_t, dade_tensor **, int32_t n) { return (size_t) n * 1000; };
    Ctx ctx;
    auto ts = tensors40(ctx, 3);
    // The hook's null is handed back as it is: there is no fall back to the default path, which
    // would have raised n_allocs.
    EXPECT_EQ(dade_backend_buft_alloc_buffer_n(ft.get(), ts.data(), 3), nullptr);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(dade_backend_buft_get_alloc_size_n(ft.get(), ts.data(), 3), 3000u);
    EXPECT_EQ(ft.n_allocs, 0);
}

TEST(AllocBatched, ContextTensorsInOneCpuBufferRoundTrip) {
    Ctx ctx;
    dade_tensor * w = dade_set_name(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 7, 3), "w");
    dade_tensor * b = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F16, 5), "b");
    // 64 elements of this type take 68 bytes, which is the length of the byte vectors used for q
    // below.
    dade_tensor * q = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_Q8_0, 64), "q");
    dade_tensor * v = dade_view_tensor(ctx, w);

    dade_backend_buffer_type_t cpu = dade_backend_cpu_buffer_type();
    // 84 -> 96, 10 -> 32, 68 -> 96
    EXPECT_EQ(dade_backend_alloc_ctx_tensors_from_buft_size(ctx, cpu), 224u);
    // The buffer must come out exactly as large as the size query promised; the view v contributes
    // nothing to either figure.
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, cpu);
    ASSERT_NE(buf, nullptr);
    EXPECT_FALSE(dade_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(dade_backend_buffer_get_size(buf), 224u);
    for (dade_tensor * t : { w, b, q, v }) {
        EXPECT_EQ(t->buffer, buf);
        EXPECT_EQ((uintptr_t) t->data % 32, 0u);
    }
    EXPECT_EQ(v->data, w->data);

    std::vector<float> win(21);
    // The values run from -3 to 17 without repeats, so data written at a wrong offset would show
    // up in the comparison.
    std::iota(win.begin(), win.end(), -3.0f);
    std::vector<uint8_t> qin(68);
    std::iota(qin.begin(), qin.end(), 0);
    const dade_fp16_t bin[5] = { 1, 2, 3, 4, 5 };
    dade_backend_tensor_set(w, win.data(), 0, dade_nbytes(w));
    dade_backend_tensor_set(b, bin, 0, sizeof(bin));
    dade_backend_tensor_set(q, qin.data(), 0, qin.size());

    std::vector<float> wout(21);
    std::vector<uint8_t> qout(68);
    dade_fp16_t bout[5];
    dade_backend_tensor_get(w, wout.data(), 0, dade_nbytes(w));
    dade_backend_tensor_get(b, bout, 0, sizeof(bout));
    dade_backend_tensor_get(q, qout.data(), 0, qout.size());
    EXPECT_EQ(win, wout);
    EXPECT_EQ(memcmp(bin, bout, sizeof(bin)), 0);
    EXPECT_EQ(qin, qout);

    float row1[7];
    // Offset 28 skips one row of 7 floats, so the read starts at element 7, whose value is -3 + 7
    // = 4.
    dade_backend_tensor_get(v, row1, 28, 28);  // the view reads the same bytes
    EXPECT_EQ(row1[0], win[7]);
    dade_backend_buffer_free(buf);
}

TEST(AllocBatched, ContextTensorsThroughTheBackendsDefaultType) {
    FakeBuft ft;
    FakeDevice dev;
    // No buffer type is passed to the allocation below; it is found through the backend's device,
    // so this assignment decides which one is used.
    dev.default_buft = ft.get();
    FakeBackend be(dev.get());
    Ctx ctx;
    dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors(ctx, be.get());
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(dade_backend_buffer_get_type(buf), ft.get());
    dade_backend_buffer_free(buf);
}

TEST(AllocBatched, EmptyOrAllocatingContexts) {
    FakeBuft ft;
    Ctx empty;
    EXPECT_EQ(dade_backend_alloc_ctx_tensors_from_buft(empty, ft.get()), nullptr);
    EXPECT_EQ(dade_backend_alloc_ctx_tensors_from_buft_size(empty, ft.get()), 0u);
    EXPECT_EQ(ft.n_allocs, 0);

    // Tensors of such a context get memory from the context itself, so both the allocation and the
    // size query abort on it instead of returning null or 0.
    Ctx allocating(/*no_alloc=*/false);
    EXPECT_DEATH(dade_backend_alloc_ctx_tensors_from_buft(allocating, ft.get()), assert_re("dade_get_no_alloc(ctx) == true"));
    EXPECT_DEATH(dade_backend_alloc_ctx_tensors_from_buft_size(allocating, ft.get()),
                 assert_re("dade_get_no_alloc(ctx) == true"));
}

TEST(AllocBatched, ContextTensorsOverSeveralBuffers) {
    FakeBuft ft;
    ft.has_max_size = true;
    // One tensor rounded to 64 bytes fills a buffer exactly and a second would exceed the limit,
    // so four tensors need four buffers.
    ft.max_size = 64;
    ft.rebuild();
    Ctx ctx;
    tensors40(ctx, 4);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, ft.get());
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(dade_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(ft.n_allocs, 4);
    // Usage set on the wrapper has to reach the parts, because t->buffer names the part a tensor
    // lives in and not the wrapper.
    dade_backend_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
        EXPECT_EQ(dade_backend_buffer_get_usage(t->buffer), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    dade_backend_buffer_free(buf);
    EXPECT_EQ(ft.n_freed, 4);
}

}  // namespace

}  // namespace test_alloc_batched
