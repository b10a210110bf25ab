// Tensor data transfer: bounds, strided and batched forms with and without
// native slots, copies, queued forms and placement. The recording fake
// buffer type shows exactly which buffer operations each call turns into.

#include "test_backend_fakes.h"

#include <numeric>

namespace test_backend_transfer {

using namespace backend_test;

namespace {

// Initialising a namespace-scope constant runs the call before main starts the tests.
const bool death_configured = configure_death_tests();

using Calls = std::vector<std::string>;

// A tensor of n f32 elements named name, placed at offset off of buffer.
dade_tensor * f32_in(dade_context * ctx, dade_backend_buffer_t buffer, const char * name, int64_t n, size_t off = 0) {
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    // Named before placement, because placing may call init_tensor, whose log entry uses the name.
    dade_set_name(t, name);
    return place(buffer, t, off);
}

// A plain transfer passes a bounds check and then becomes one slot call. The wrapping case matters
// because SIZE_MAX - 2 + 4 comes out as 1, which a bare comparison with 64 bytes would accept.
TEST(BackendTransfer, SetAndGetRoundTripAndBounds) {
    FakeBuft ft;
    Ctx ctx;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 256);
    dade_tensor * t = f32_in(ctx, buf, "t", 16);  // 64 bytes

    std::vector<float> in(16), out(16, 0.0f);
    std::iota(in.begin(), in.end(), 1.0f);
    dade_backend_tensor_set(t, in.data(), 0, 64);
    dade_backend_tensor_get(t, out.data(), 0, 64);
    EXPECT_EQ(in, out);

    // the last byte is in bounds, one more is not
    dade_backend_tensor_set(t, in.data(), 60, 4);
    // 61 + 4 = 65 is one byte past the tensor's 64. EXPECT_DEATH runs its statement in a child
    // process, so nothing it does shows up in this process's logs or tensors.
    EXPECT_DEATH(dade_backend_tensor_set(t, in.data(), 61, 4),
                 assert_re("offset + size <= dade_nbytes(tensor) && \"tensor write out of bounds\""));
    EXPECT_DEATH(dade_backend_tensor_get(t, out.data(), 0, 65),
                 assert_re("offset + size <= dade_nbytes(tensor) && \"tensor read out of bounds\""));
    // a range that wraps around the address space is out of bounds too
    EXPECT_DEATH(dade_backend_tensor_set(t, in.data(), SIZE_MAX - 2, 4),
                 assert_re("offset + size <= dade_nbytes(tensor) && \"tensor write out of bounds\""));
    EXPECT_EQ(ft.calls, (Calls{ "set_tensor t off=0 size=64", "get_tensor t off=0 size=64", "set_tensor t off=60 size=4" }));
    dade_backend_buffer_free(buf);
}

// Pins the order of the checks. A plain set or get looks at the buffer first, then returns for
// size 0, then looks at data; memset returns for size 0 before anything else; the queued set
// insists on data even for size 0.
TEST(BackendTransfer, SizeZeroAndUnplacedTensors) {
    FakeBuft ft;
    Ctx ctx;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 64);
    dade_tensor * unalloc = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    // Set by hand to get a state that placement does not produce; the context allocates no tensor
    // memory, so data stays null.
    unalloc->buffer = buf;  // buffer set, data not
    float x = 0;
    dade_backend_tensor_set(unalloc, &x, 0, 0);
    dade_backend_tensor_get(unalloc, &x, 0, 0);

    dade_tensor * nobuf = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    // Fails despite size 0, since the missing buffer is noticed before the early return.
    EXPECT_DEATH(dade_backend_tensor_set(nobuf, &x, 0, 0), assert_re("buf != NULL && \"tensor buffer not set\""));
    dade_backend_tensor_memset(nobuf, 0, 0, 0);  // size 0 returns before any check
    // Size 4 gets past the early return, so now the null data pointer counts.
    EXPECT_DEATH(dade_backend_tensor_set(unalloc, &x, 0, 4), assert_re("tensor->data != NULL && \"tensor not allocated\""));

    FakeDevice dev;
    FakeBackend be(dev.get());
    EXPECT_DEATH(dade_backend_tensor_set_async(be.get(), unalloc, &x, 0, 0),
                 assert_re("tensor->data != NULL && \"tensor not allocated\""));
    // The accepted calls returned early without reaching the buffer's slots.
    EXPECT_TRUE(ft.calls.empty());
    dade_backend_buffer_free(buf);
}

TEST(BackendTransfer, MemsetNeedsTheSlot) {
    FakeBuft ft;
    // Has to be off before the buffer is allocated, since alloc_buffer copies the choice into the
    // buffer.
    ft.with_memset = false;
    ft.rebuild();
    Ctx ctx;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 64);
    dade_tensor * t = f32_in(ctx, buf, "t", 4);
    EXPECT_DEATH(dade_backend_tensor_memset(t, 1, 0, 4),
                 assert_re("buf->iface.memset_tensor != NULL && \"memset not implemented by backend buffer\""));
    dade_backend_buffer_free(buf);

    // A second type with the default switches has the slot, so here the range check is what
    // decides.
    FakeBuft ft2;
    buf = dade_backend_buft_alloc_buffer(ft2.get(), 64);
    t = f32_in(ctx, buf, "u", 4);
    dade_backend_tensor_memset(t, 0x11, 4, 8);
    // 12 + 8 = 20 exceeds the tensor's 16 bytes.
    EXPECT_DEATH(dade_backend_tensor_memset(t, 0x11, 12, 8),
                 assert_re("offset + size <= dade_nbytes(tensor) && \"tensor write out of bounds\""));
    EXPECT_EQ(ft2.calls, (Calls{ "memset u off=4 size=8" }));
    dade_backend_buffer_free(buf);
}

// Without the 2d slots a strided transfer is split into one plain call per copy, each with its own
// bounds check. In the wrapping case copy 1 starts at SIZE_MAX, and adding 4 gives 3, so the sum
// alone looks harmless.
TEST(BackendTransfer, Strided2dWithoutNativeSlot) {
    FakeBuft ft;
    Ctx ctx;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 256);
    dade_tensor * t = f32_in(ctx, buf, "t", 32);  // 128 bytes
    std::vector<uint8_t> host(256);
    // Each host byte equals its index, which lets the checks below tell exactly where a byte came
    // from.
    std::iota(host.begin(), host.end(), 0);

    // With a single copy the strides are not used; 1000 lies far outside the 128 bytes and does no
    // harm.
    dade_backend_tensor_set_2d(t, host.data(), 8, 4, 1, 1000, 1000);  // one copy: one plain set
    dade_backend_tensor_set_2d(t, host.data(), 8, 4, 0, 16, 16);      // nothing
    // Host bytes 3, 13 and 23 start the three copies that land at tensor bytes 0, 40 and 80; the
    // last ends at 88.
    dade_backend_tensor_set_2d(t, host.data() + 3, 0, 8, 3, 40, 10);
    EXPECT_EQ(ft.calls, (Calls{ "set_tensor t off=8 size=4", "set_tensor t off=0 size=8", "set_tensor t off=40 size=8",
                                "set_tensor t off=80 size=8" }));
    std::vector<uint8_t> back(128);
    dade_backend_tensor_get(t, back.data(), 0, 128);
    for (int k = 0; k < 3; k++) {
        for (int i = 0; i < 8; i++) {
            // For k = 2 and i = 7 this compares tensor byte 87 with host byte 30.
            EXPECT_EQ(back[40 * k + i], host[3 + 10 * k + i]);
        }
    }

    // strided get into host rows
    ft.calls.clear();
    std::vector<uint8_t> rows(30, 0);
    // Reads four bytes each from tensor offsets 40 and 80 into rows that begin at bytes 0 and 15
    // of the host array.
    dade_backend_tensor_get_2d(t, rows.data(), 40, 4, 2, 40, 15);
    EXPECT_EQ(ft.calls, (Calls{ "get_tensor t off=40 size=4", "get_tensor t off=80 size=4" }));
    // Tensor byte 40 was the start of copy 1 above, so it holds host byte 13; byte 80 likewise
    // holds host byte 23.
    EXPECT_EQ(rows[0], host[13]);
    EXPECT_EQ(rows[15], host[23]);

    // a stride so large that a copy's offset wraps around is out of bounds
    EXPECT_DEATH(dade_backend_tensor_set_2d(t, host.data(), 0, 4, 2, SIZE_MAX, 0),
                 assert_re("offset + size <= dade_nbytes(tensor) && \"tensor write out of bounds\""));
    dade_backend_buffer_free(buf);
}

// With the slot present several copies become one native call, and the bounds are checked once for
// the whole pattern instead of copy by copy.
TEST(BackendTransfer, Strided2dWithNativeSlot) {
    FakeBuft ft;
    ft.with_2d = true;
    ft.rebuild();
    Ctx ctx;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 256);
    dade_tensor * t = f32_in(ctx, buf, "t", 32);  // 128 bytes
    std::vector<uint8_t> host(256, 5);

    // A single copy takes the plain path even though the native slot exists, so strides of 0 are
    // fine.
    dade_backend_tensor_set_2d(t, host.data(), 8, 4, 1, 0, 0);     // one copy: plain set
    dade_backend_tensor_set_2d(t, host.data(), 8, 0, 3, 16, 16);   // size 0: nothing
    // bound offset + 2*stride + size: 16 + 2*48 + 16 = 128 fits exactly
    dade_backend_tensor_set_2d(t, host.data(), 16, 16, 3, 48, 20);
    EXPECT_EQ(ft.calls, (Calls{ "set_tensor t off=8 size=4", "set_tensor_2d t off=16 size=16 n=3 st=48 sd=20" }));
    // 17 + 2*48 + 16 = 129, one byte more than the tensor has.
    EXPECT_DEATH(dade_backend_tensor_set_2d(t, host.data(), 17, 16, 3, 48, 20),
                 assert_re("offset + (n_copies-1)*stride_tensor + size <= dade_nbytes(tensor) && \"tensor write out of bounds\""));
    // 0 + 2*57 + 16 = 130, so the end of the last copy is what breaks the bound.
    EXPECT_DEATH(dade_backend_tensor_get_2d(t, host.data(), 0, 16, 3, 57, 20),
                 assert_re("offset + (n_copies-1)*stride_tensor + size <= dade_nbytes(tensor) && \"tensor read out of bounds\""));
    dade_backend_buffer_free(buf);
}

// A batch is merged into one strided set when it hits the same tensor with equal sizes and even
// steps on both sides; otherwise it is carried out range by range.
TEST(BackendTransfer, BatchedSetBecomesOneStridedSetOrSingleSets) {
    FakeBuft ft;
    ft.with_2d = true;
    ft.rebuild();
    Ctx ctx;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 512);
    dade_tensor * t = f32_in(ctx, buf, "t", 64);  // 256 bytes
    std::vector<uint8_t> host(128);
    std::iota(host.begin(), host.end(), 0);

    dade_tensor * ts[3] = { t, t, t };
    const size_t sizes[3] = { 32, 32, 32 };
    const size_t doffs[3] = { 0, 32, 64 };
    const size_t regular[3] = { 0, 64, 128 };
    // The tensor offsets advance by 64 and the host offsets by 32, which become st and sd of the
    // single call.
    dade_backend_tensor_set_n(ts, host.data(), regular, sizes, doffs, 3);
    EXPECT_EQ(ft.calls, (Calls{ "set_tensor_2d t off=0 size=32 n=3 st=64 sd=32" }));

    ft.calls.clear();
    // The steps are 64 and then 36, so no single stride describes them and the 2d slot is of no
    // use.
    const size_t irregular[3] = { 0, 64, 100 };
    dade_backend_tensor_set_n(ts, host.data(), irregular, sizes, doffs, 3);
    EXPECT_EQ(ft.calls, (Calls{ "set_tensor t off=0 size=32", "set_tensor t off=64 size=32", "set_tensor t off=100 size=32" }));

    std::vector<uint8_t> back(32);
    dade_backend_tensor_get(t, back.data(), 100, 32);
    // The third range reads host bytes 64 to 95, as doffs[2] says, and not the bytes at its tensor
    // offset.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), host.begin() + 64));

    // batched get follows the same rules
    ft.calls.clear();
    std::vector<uint8_t> out(96);
    const dade_tensor * cts[3] = { t, t, t };
    dade_backend_tensor_get_n(cts, out.data(), irregular, sizes, doffs, 3);
    EXPECT_EQ(ft.calls, (Calls{ "get_tensor t off=0 size=32", "get_tensor t off=64 size=32", "get_tensor t off=100 size=32" }));
    // The host offsets pack the three ranges without gaps, so out must equal the first 96 host
    // bytes although the tensor ranges are spaced unevenly.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), host.begin()));

    // an out-of-bounds range is found before anything is written
    ft.calls.clear();
    // 225 + 32 = 257 is one byte over 256. The first two ranges are valid, and the expected
    // message comes from the check over the whole batch.
    const size_t bad[3] = { 0, 64, 225 };
    EXPECT_DEATH(dade_backend_tensor_set_n(ts, host.data(), bad, sizes, doffs, 3),
                 assert_re("offsets[i] + sizes[i] <= dade_nbytes(tensors[i]) && \"tensor write out of bounds\""));
    // The same bad offsets pass with n = 0, because no range is looked at.
    dade_backend_tensor_set_n(ts, host.data(), bad, sizes, doffs, 0);  // n = 0: nothing
    EXPECT_TRUE(ft.calls.empty());
    dade_backend_buffer_free(buf);
}

// Grouping goes by buffer type and not by buffer: y and z lie in two buffers of type A and still
// share one native call. The order within a group is kept, while the order between groups may
// differ from the argument order.
TEST(BackendTransfer, BatchedSetGroupsByBufferTypeInOrderOfFirstAppearance) {
    FakeBuft a;  // native batched slot
    a.name = "A";
    a.with_n = true;
    a.rebuild();
    FakeBuft b;  // none: single sets
    b.name = "B";
    Ctx ctx;
    dade_backend_buffer_t ba1 = dade_backend_buft_alloc_buffer(a.get(), 64);
    dade_backend_buffer_t ba2 = dade_backend_buft_alloc_buffer(a.get(), 64);
    dade_backend_buffer_t bb  = dade_backend_buft_alloc_buffer(b.get(), 64);
    dade_tensor * x = f32_in(ctx, bb, "x", 4);
    dade_tensor * y = f32_in(ctx, ba1, "y", 4);
    dade_tensor * z = f32_in(ctx, ba2, "z", 4);
    // Shares bb with x; x takes bytes 0 to 15 and w bytes 32 to 47, so the two do not overlap.
    dade_tensor * w = f32_in(ctx, bb, "w", 4, 32);

    std::vector<uint8_t> host(64);
    std::iota(host.begin(), host.end(), 0);
    dade_tensor * ts[4] = { x, y, z, w };
    const size_t offs[4]  = { 0, 4, 8, 12 };
    const size_t sizes[4] = { 4, 4, 4, 4 };
    // The host offsets differ from the tensor offsets, so mixing up the two arrays would show in
    // the bytes read back.
    const size_t doffs[4] = { 0, 16, 32, 48 };
    dade_backend_tensor_set_n(ts, host.data(), offs, sizes, doffs, 4);

    // B first (x comes first), keeping x before w; A's two buffers in one call
    EXPECT_EQ(b.calls, (Calls{ "set_tensor x off=0 size=4", "set_tensor w off=12 size=4" }));
    // y is written at its offset 4 and z at its offset 8, four bytes each, through one entry in
    // A's log.
    EXPECT_EQ(a.calls, (Calls{ "set_tensor_n n=2 y@4+4 z@8+4" }));
    uint8_t v[4];
    dade_backend_tensor_get(z, v, 8, 4);
    // z's range starts at host byte 32, and host bytes equal their index.
    EXPECT_EQ(v[0], 32);
    dade_backend_tensor_get(w, v, 12, 4);
    // w's range starts at host byte 48, so its fourth byte is 51.
    EXPECT_EQ(v[3], 51);

    dade_backend_buffer_free(ba1);
    dade_backend_buffer_free(ba2);
    dade_backend_buffer_free(bb);
}

// The way a copy is made depends on which side is host memory: directly from or into it if there
// is one, otherwise by a get into temporary host memory followed by a set.
TEST(BackendTransfer, CopyRules) {
    FakeBuft dev1;
    FakeBuft dev2;  // neither is host memory, neither copies natively
    FakeBuft host;
    // Both fields are needed: has_is_host creates the slot and host is the answer it gives.
    // Without the slot there is no answer to query.
    host.has_is_host = true;
    host.host = true;
    host.rebuild();
    Ctx ctx;
    dade_backend_buffer_t b1 = dade_backend_buft_alloc_buffer(dev1.get(), 64);
    dade_backend_buffer_t b2 = dade_backend_buft_alloc_buffer(dev2.get(), 64);
    dade_backend_buffer_t bh = dade_backend_buft_alloc_buffer(host.get(), 64);
    dade_tensor * s = f32_in(ctx, b1, "s", 8);
    dade_tensor * d = f32_in(ctx, b2, "d", 8);
    dade_tensor * h = f32_in(ctx, bh, "h", 8);

    std::vector<float> in(8);
    std::iota(in.begin(), in.end(), 10.0f);
    dade_backend_tensor_set(s, in.data(), 0, 32);
    // Drops the entry of the set above, so the next comparison sees just what the copy does.
    dev1.calls.clear();

    // device to device: staged through host memory, identical bytes
    dade_backend_tensor_copy(s, d);
    EXPECT_EQ(dev1.calls, (Calls{ "get_tensor s off=0 size=32" }));
    EXPECT_EQ(dev2.calls, (Calls{ "set_tensor d off=0 size=32" }));
    std::vector<float> out(8);
    dade_backend_tensor_get(d, out.data(), 0, 32);
    EXPECT_EQ(in, out);

    // from a host buffer: one set of the destination from the source's memory
    dev2.calls.clear();
    // Nothing has been written to h yet, so this moves its fill bytes; the number and kind of
    // calls is what counts here.
    dade_backend_tensor_copy(h, d);
    EXPECT_EQ(dev2.calls, (Calls{ "set_tensor d off=0 size=32" }));
    // into a host buffer: one get of the source into the destination's memory
    dev1.calls.clear();
    dade_backend_tensor_copy(s, h);
    EXPECT_EQ(dev1.calls, (Calls{ "get_tensor s off=0 size=32" }));
    EXPECT_EQ(memcmp(h->data, in.data(), 32), 0);

    // onto itself: nothing
    dev1.calls.clear();
    // Returns before any slot is reached, even though s is not in host memory.
    dade_backend_tensor_copy(s, s);
    EXPECT_TRUE(dev1.calls.empty());

    // same shape, different strides
    dade_tensor * strided = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 2);
    dade_tensor * other   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 2);
    // The natural row step is 4 * 4 = 16 bytes; doubling it changes the layout but not the shape.
    // Neither tensor has a buffer, so the layout check must come before any use of buffers.
    other->nb[1] = 32;
    EXPECT_DEATH(dade_backend_tensor_copy(strided, other),
                 assert_re("dade_are_same_layout(src, dst) && \"cannot copy tensors with different layouts\""));

    dade_backend_buffer_free(b1);
    dade_backend_buffer_free(b2);
    dade_backend_buffer_free(bh);
}

// The native copy is looked up on the destination's buffer, so it applies here although the
// source's type knows nothing of it.
TEST(BackendTransfer, CopyUsesTheDestinationBuffersNativeCopy) {
    FakeBuft src_t;
    FakeBuft dst_t;
    dst_t.with_cpy = true;
    dst_t.rebuild();
    Ctx ctx;
    dade_backend_buffer_t bs = dade_backend_buft_alloc_buffer(src_t.get(), 64);
    dade_backend_buffer_t bd = dade_backend_buft_alloc_buffer(dst_t.get(), 64);
    dade_tensor * s = f32_in(ctx, bs, "s", 4);
    dade_tensor * d = f32_in(ctx, bd, "d", 4);
    EXPECT_TRUE(dade_backend_buffer_copy_tensor(s, d));
    // In this direction the destination is s, whose buffer has no cpy_tensor slot. The function
    // reports false and leaves any fallback to its caller.
    EXPECT_FALSE(dade_backend_buffer_copy_tensor(d, s));
    dst_t.calls.clear();
    src_t.calls.clear();
    dade_backend_tensor_copy(s, d);
    EXPECT_EQ(dst_t.calls, (Calls{ "cpy_tensor s->d" }));
    // An empty log shows that no staging took place, as that would have read the source with
    // get_tensor.
    EXPECT_TRUE(src_t.calls.empty());
    dade_backend_buffer_free(bs);
    dade_backend_buffer_free(bd);
}

// The pairs are grouped by the type of the destination buffer. Each group is offered to
// cpy_tensor_n if that slot exists, and copied pair by pair if the slot is absent or declines.
TEST(BackendTransfer, BatchedCopyGroupsByDestinationType) {
    FakeBuft a;
    a.name = "A";
    a.with_cpy_n = true;  // declines, so pairs are copied one by one
    a.with_cpy = true;
    a.rebuild();
    FakeBuft b;
    b.name = "B";
    b.with_cpy = true;
    b.rebuild();
    Ctx ctx;
    dade_backend_buffer_t ba = dade_backend_buft_alloc_buffer(a.get(), 128);
    dade_backend_buffer_t bb = dade_backend_buft_alloc_buffer(b.get(), 128);
    dade_tensor * s1 = f32_in(ctx, ba, "s1", 4, 0);
    dade_tensor * s2 = f32_in(ctx, ba, "s2", 4, 32);
    dade_tensor * d1 = f32_in(ctx, bb, "d1", 4, 0);
    // The one destination in type A, placed behind s1 and s2 in the same buffer, so this pair
    // copies within a buffer.
    dade_tensor * d2 = f32_in(ctx, ba, "d2", 4, 64);
    dade_tensor * d3 = f32_in(ctx, bb, "d3", 4, 32);
    dade_tensor * srcs[3] = { s1, s2, s1 };
    dade_tensor * dsts[3] = { d1, d2, d3 };
    a.calls.clear();
    b.calls.clear();
    dade_backend_tensor_copy_n(srcs, dsts, 3);
    // Pairs 0 and 2 go to B and stay in order. B has no batched slot, so the single copies come at
    // once.
    EXPECT_EQ(b.calls, (Calls{ "cpy_tensor s1->d1", "cpy_tensor s1->d3" }));
    // A's slot is asked first with its group of one, declines, and the pair then goes through
    // cpy_tensor.
    EXPECT_EQ(a.calls, (Calls{ "cpy_tensor_n n=1", "cpy_tensor s2->d2" }));

    // every layout is checked before anything is copied
    dade_tensor * wide = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 5);
    // The first pair is fine and the second mismatched, 16 bytes against 20, so stopping at the
    // layout message shows that the batch is examined up front.
    dade_tensor * bad_dsts[2] = { d1, wide };
    dade_tensor * bad_srcs[2] = { s1, s2 };
    b.calls.clear();
    EXPECT_DEATH(dade_backend_tensor_copy_n(bad_srcs, bad_dsts, 2),
                 assert_re("dade_are_same_layout(srcs[i], dsts[i]) && \"cannot copy tensors with different layouts\""));
    EXPECT_TRUE(b.calls.empty());
    dade_backend_buffer_free(ba);
    dade_backend_buffer_free(bb);
}

// A queued call without a native slot waits for the backend and then does the plain transfer, so
// earlier queued work is finished before the bytes change.
TEST(BackendTransfer, QueuedFormsFallBackAfterSynchronizing) {
    FakeBuft ft;
    Ctx ctx;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 128);
    dade_tensor * t = f32_in(ctx, buf, "t", 16);
    FakeDevice dev;
    FakeBackend be(dev.get());
    uint8_t host[64] = {};

    dade_backend_tensor_set_async(be.get(), t, host, 4, 8);
    EXPECT_EQ(be.calls, (Calls{ "synchronize" }));
    EXPECT_EQ(ft.calls, (Calls{ "set_tensor t off=4 size=8" }));

    be.calls.clear();
    ft.calls.clear();
    dade_backend_tensor_set_2d_async(be.get(), t, host, 0, 4, 2, 16, 4);
    // Two entries, because the strided form falls back to one queued set per copy and each of
    // those synchronizes for itself.
    EXPECT_EQ(be.calls, (Calls{ "synchronize", "synchronize" }));
    EXPECT_EQ(ft.calls, (Calls{ "set_tensor t off=0 size=4", "set_tensor t off=16 size=4" }));

    // with native queued slots the buffer is not touched
    be.with_async_set();
    be.with_async_2d();
    be.calls.clear();
    ft.calls.clear();
    // The queued set passes size 0 on to the native slot, unlike the plain set, which returns
    // early.
    dade_backend_tensor_set_async(be.get(), t, host, 0, 0);
    dade_backend_tensor_set_2d_async(be.get(), t, host, 0, 4, 3, 16, 4);
    // One copy goes to the plain queued slot, which is why the last entry below shows neither a
    // count nor strides.
    dade_backend_tensor_set_2d_async(be.get(), t, host, 0, 4, 1, 16, 4);
    EXPECT_EQ(be.calls, (Calls{ "set_tensor_async t off=0 size=0", "set_tensor_2d_async t off=0 size=4 n=3 st=16 sd=4",
                                "set_tensor_async t off=0 size=4" }));
    EXPECT_TRUE(ft.calls.empty());
    // 60 + 8 = 68 is past the 64 bytes; the range is checked even when a native slot would do the
    // work.
    EXPECT_DEATH(dade_backend_tensor_set_async(be.get(), t, host, 60, 8),
                 assert_re("offset + size <= dade_nbytes(tensor) && \"tensor write out of bounds\""));

    // queued copy without a native slot: both sides synchronized, then copied
    FakeBackend be2(dev.get());
    // Occupies bytes 64 to 127 of the 128-byte buffer, directly behind t.
    dade_tensor * u = f32_in(ctx, buf, "u", 16, 64);
    ft.calls.clear();
    dade_backend_tensor_copy_async(be.get(), be2.get(), t, u);
    EXPECT_EQ(be2.calls, (Calls{ "synchronize" }));
    // After synchronizing, the copy follows the plain rules: no native copy and no host memory, so
    // it is staged with a get and a set.
    EXPECT_EQ(ft.calls, (Calls{ "get_tensor t off=0 size=64", "set_tensor u off=0 size=64" }));
    dade_backend_buffer_free(buf);
}

// Placement demands an address inside the buffer with room for the whole tensor, a tensor not
// placed before, and one that is not a view.
TEST(BackendTransfer, PlacementBounds) {
    FakeBuft ft;
    Ctx ctx;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 100);
    char * base = (char *) dade_backend_buffer_get_base(buf);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);  // 16 bytes
    dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * c = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);

    // 84 + 16 = 100 just fits. 84 is not a multiple of the type's alignment of 32, so placement
    // itself does not insist on aligned addresses.
    EXPECT_EQ(dade_backend_tensor_alloc(buf, a, base + 84), DADE_STATUS_SUCCESS);  // ends exactly at the end
    EXPECT_EQ(a->buffer, buf);
    EXPECT_EQ(a->data, base + 84);
    EXPECT_DEATH(dade_backend_tensor_alloc(buf, b, base + 85),
                 assert_re("dade_backend_buffer_is_meta(buffer) || (char *) addr + dade_backend_buffer_get_alloc_size(buffer, tensor) <= (char *) dade_backend_buffer_get_base(buffer) + dade_backend_buffer_get_size(buffer)"));
    // b can be used again here: the attempts to place it ran in child processes, so in this
    // process it has no buffer.
    EXPECT_DEATH(dade_backend_tensor_alloc(buf, b, base - 4), assert_re("addr >= dade_backend_buffer_get_base(buffer)"));
    // The address is valid; it fails because a already got its buffer above.
    EXPECT_DEATH(dade_backend_tensor_alloc(buf, a, base), assert_re("tensor->buffer == NULL"));
    // Making c a view by hand is enough for the refusal; views get their address from
    // dade_backend_view_init instead.
    c->view_src = b;
    EXPECT_DEATH(dade_backend_tensor_alloc(buf, c, base), assert_re("tensor->view_src == NULL"));
    dade_backend_buffer_free(buf);
}

// Both ways of giving a tensor its memory, direct placement and view initialisation, call
// init_tensor once when the buffer has that slot.
TEST(BackendTransfer, PlacementCallsInitTensor) {
    FakeBuft ft;
    ft.with_init = true;
    ft.rebuild();
    Ctx ctx;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 64);
    dade_tensor * a = f32_in(ctx, buf, "a", 8);
    dade_tensor * v = dade_view_tensor(ctx, a);
    dade_set_name(v, "v");
    // Has to be set before dade_backend_view_init, which computes the view's address as the
    // source's data plus this offset.
    v->view_offs = 8;
    EXPECT_EQ(dade_backend_view_init(v), DADE_STATUS_SUCCESS);
    // The view takes over its source's buffer rather than getting one of its own.
    EXPECT_EQ(v->buffer, buf);
    EXPECT_EQ(v->data, (char *) a->data + 8);
    EXPECT_EQ(ft.calls, (Calls{ "init_tensor a", "init_tensor v" }));
    dade_backend_buffer_free(buf);
}

TEST(BackendTransfer, ViewInitNeedsAPlacedSource) {
    Ctx ctx;
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 8);
    dade_tensor * v = dade_view_tensor(ctx, a);
    // v has a source, but the source was never placed, so there is no address to derive.
    EXPECT_DEATH(dade_backend_view_init(v), assert_re("tensor->view_src->buffer != NULL"));
    // a is not a view, so it fails on the earlier requirement of having a source.
    EXPECT_DEATH(dade_backend_view_init(a), assert_re("tensor->view_src != NULL"));
}

// Writes to a view reach its source's buffer.
TEST(BackendTransfer, ViewTransfersGoToTheSourceBuffer) {
    FakeBuft ft;
    Ctx ctx;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 64);
    dade_tensor * a = f32_in(ctx, buf, "a", 8);
    dade_tensor * v = dade_view_tensor(ctx, a);
    dade_set_name(v, "v");
    // With v's own buffer field left null, the transfer has to find the buffer through view_src.
    v->data = (char *) a->data;  // placed without buffer field
    const float one = 1.0f;
    dade_backend_tensor_set(v, &one, 4, 4);
    // The slot receives the view itself, so the entry carries v's name and an offset relative to
    // v.
    EXPECT_EQ(ft.calls, (Calls{ "set_tensor v off=4 size=4" }));
    float got = 0;
    dade_backend_tensor_get(a, &got, 4, 4);
    // v and a start at the same address, so byte 4 of the view is byte 4 of the source.
    EXPECT_EQ(got, 1.0f);
    dade_backend_buffer_free(buf);
}

}  // namespace

}  // namespace test_backend_transfer
