// Meta buffers: per-device tensors, and the scatter and gather of whole
// tensors and byte ranges for every kind of split state.

#include "test_meta_util.h"

#include "dade-alloc.h"
#include "dade-ops-basic.h"

#include <numeric>

namespace test_meta_buffer {

using namespace meta_test;

namespace {

// Initialised at namespace scope and ahead of the test registrations further down, so the
// death-test setup has already run when the first EXPECT_DEATH executes.
const bool death_ok = backend_test::configure_death_tests();

// Weights in one batched meta buffer over n of the shared devices.
struct Weights {
    // alloc() hands the address of this member to meta_device, so a Weights object must stay where
    // it is while its buffer is in use. The destructor body frees buf first; only then are ctx and
    // plan destroyed, as members go after the body.
    Plan plan;
    Ctx ctx{ true, 1 << 20 };
    size_t n;
    dade_backend_buffer_t buf = nullptr;

    explicit Weights(size_t n_dev) : n(n_dev) {}
    ~Weights() { dade_backend_buffer_free(buf); }

    // The name is the key that ties a tensor to its split state, so adding a second tensor under
    // the same name to one Weights replaces the state of the first. Call it before alloc(), which
    // places what ctx holds at that moment.
    struct dade_tensor * add(const char * name, std::vector<int64_t> ne, const SplitState & s) {
        struct dade_tensor * t = dade_new_tensor(ctx, DADE_TYPE_F32, (int) ne.size(), ne.data());
        dade_set_name(t, name);
        plan.states[name] = s;
        return t;
    }
    // Runs once, after the last add(). It returns void because ASSERT_NE needs that, and a failed
    // assertion leaves only this method, not the test that called it.
    void alloc() {
        buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_dev_buffer_type(meta_device(n, &plan)));
        ASSERT_NE(buf, nullptr);
        dade_backend_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
};

// Reads through the tensor's buffer, so for a meta tensor this is a gather and for a per-device
// tensor a plain read. The vector is sized by element count but filled by byte count, which agree
// only for contiguous F32 tensors.
std::vector<float> get_all(const struct dade_tensor * t) {
    std::vector<float> out((size_t) dade_nelements(t));
    dade_backend_tensor_get(t, out.data(), 0, dade_nbytes(t));
    return out;
}

// Looks at one device's part directly, without the gather. A scatter that misplaces data therefore
// shows up even if the gather would undo the same mistake.
std::vector<float> device_values(const struct dade_tensor * t, size_t j) {
    return get_all(dade_backend_meta_buffer_simple_tensor(t, j));
}

// Independent layout reference: for every index along the split dimension,
// the device that holds it and its position there. Along the dimension come
// segment 0 nr[0] times, segment 1 nr[1] times, ...; within a repetition
// the pieces of devices 0, 1, ...
std::vector<std::pair<size_t, int64_t>> owners(const SplitState & s, size_t n_bufs) {
    // Example: two devices, segments { 1, 2 } and { 2, 1 }, one repetition each. Segment 0 gives
    // (0,0) (1,0) (1,1), segment 1 gives (0,1) (0,2) (1,2), so index 3 of the whole dimension is
    // position 1 on device 0.
    std::vector<std::pair<size_t, int64_t>> out;
    // One running position per device, kept across segments and repetitions: a device stores its
    // pieces back to back, with no gap where other devices' pieces were.
    std::vector<int64_t> next(n_bufs, 0);
    for (uint32_t g = 0; g < s.n_segments; g++) {
        for (uint32_t r = 0; r < s.nr[g]; r++) {
            for (size_t j = 0; j < n_bufs; j++) {
                for (int64_t k = 0; k < s.ne[g * n_bufs + j]; k++) {
                    out.push_back({ j, next[j]++ });
                }
            }
        }
    }
    return out;
}

// The values device j must hold of a contiguous F32 tensor of shape ne.
std::vector<float> expected_share(const std::vector<float> & whole, const int64_t * ne, const SplitState & s,
                                  size_t n_bufs, size_t j) {
    // The axis is used as an index into ne and idx, so only states split along dimensions 0 to 3
    // may come here, not mirrored or partial ones.
    const int a = s.axis;
    const auto own = owners(s, n_bufs);
    int64_t dne[4] = { ne[0], ne[1], ne[2], ne[3] };
    // Only the split dimension shrinks. For a device without share the extent is 0, the result is
    // empty, and the loop below skips each element for it.
    dne[a] = dade_backend_meta_split_extent(s, n_bufs, j);
    std::vector<float> out((size_t) (dne[0] * dne[1] * dne[2] * dne[3]));
    for (int64_t i3 = 0; i3 < ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < ne[1]; i1++) {
                for (int64_t i0 = 0; i0 < ne[0]; i0++) {
                    int64_t idx[4] = { i0, i1, i2, i3 };
                    if (own[(size_t) idx[a]].first != j) {
                        continue;
                    }
                    // From here idx is the position on the device, while i0 to i3 still address
                    // the whole tensor. Example: shape { 6, 4, 3 } split { 2, 4 } on axis 0,
                    // device 1, i0 = 3, i1 = 1, i2 = 0: src is 1 * 6 + 3 = 9, index 3 is the
                    // device's position 1, and dst is 1 * 4 + 1 = 5.
                    idx[a] = own[(size_t) idx[a]].second;
                    const size_t src = (size_t) (((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0);
                    const size_t dst = (size_t) (((idx[3] * dne[2] + idx[2]) * dne[1] + idx[1]) * dne[0] + idx[0]);
                    out[dst] = whole[src];
                }
            }
        }
    }
    return out;
}

// n has to match the number of entries per segment in s, because owners() finds a device's piece
// at g * n + j. ne may list fewer than four dimensions; the test pads it.
struct LayoutCase {
    const char * what;
    std::vector<int64_t> ne;
    SplitState s;
    size_t n;
};

// A new case must meet two conditions. Its pieces times repetitions add up to the split dimension,
// as in { 1, 0, 2 } twice plus { 1, 1, 1 } once for 9. And the dimensions after the split one hold
// at least two rows together, since the test writes the first row and the rest separately.
std::vector<LayoutCase> layout_cases() {
    return {
        { "axis 0, 2 devices", { 6, 4, 3 }, split(0, { 2, 4 }), 2 },
        { "axis 0, 3 devices", { 6, 4, 3 }, split(0, { 1, 2, 3 }), 3 },
        { "axis 1, 2 devices", { 6, 4, 3 }, split(1, { 1, 3 }), 2 },
        { "axis 1, a device without share", { 6, 4, 3 }, split(1, { 2, 0, 2 }), 3 },
        { "axis 2, 2 devices", { 6, 4, 3, 2 }, split(2, { 1, 2 }), 2 },
        { "axis 2, 3 devices", { 6, 4, 3, 2 }, split(2, { 1, 1, 1 }), 3 },
        { "axis 0 segments", { 6, 4 }, segmented(0, { { 1, 2 }, { 2, 1 } }, { 1, 1 }), 2 },
        { "axis 0 repeated", { 6, 4 }, segmented(0, { { 1, 2 } }, { 2 }), 2 },
        { "axis 0 segments, 3 devices", { 9, 2 }, segmented(0, { { 1, 0, 2 }, { 1, 1, 1 } }, { 2, 1 }), 3 },
        { "axis 1 segments", { 6, 4, 3 }, segmented(1, { { 1, 0 }, { 1, 2 } }, { 1, 1 }), 2 },
        { "axis 1 repeated, 3 devices", { 5, 6, 2 }, segmented(1, { { 1, 0, 1 } }, { 3 }), 3 },
    };
}

// One index of the dimension after the split one: ranges are cut into these.
size_t row_bytes(const struct dade_tensor * t, const SplitState & s) {
    // Valid for split axes 0 to 2, which are the ones in layout_cases(). For shape { 6, 4, 3 }
    // split on axis 1 this is nb[2] = 96 bytes, so the 288-byte tensor has 3 such rows.
    return t->nb[s.axis + 1];
}

}  // namespace

// Checks both directions for each layout: the gather must return what was written, and every
// device's own part must equal the share computed by expected_share(). A round trip alone would
// also pass if scatter and gather agreed on a wrong layout.
TEST(MetaBuffer, RoundTripsAndDeviceLayouts) {
    for (const LayoutCase & c : layout_cases()) {
        SCOPED_TRACE(c.what);
        Weights w(c.n);
        struct dade_tensor * t = w.add("t", c.ne, c.s);
        w.alloc();
        // Unused dimensions count as 1, because expected_share() loops over four of them.
        int64_t ne[4] = { 1, 1, 1, 1 };
        for (size_t k = 0; k < c.ne.size(); k++) {
            ne[k] = c.ne[k];
        }

        const std::vector<float> v = iota_values((size_t) dade_nelements(t), 1.0f, 3.0f);
        dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
        EXPECT_EQ(get_all(t), v);
        for (size_t j = 0; j < c.n; j++) {
            EXPECT_EQ(device_values(t, j), expected_share(v, ne, c.s, c.n, j)) << "device " << j;
        }

        // a range of whole rows along the next dimension
        const size_t rb = row_bytes(t, c.s);
        const size_t n_rows = dade_nbytes(t) / rb;
        // The partial write below covers n_rows - 1 rows; with a single row it would be empty and
        // prove nothing.
        ASSERT_GE(n_rows, 2u);
        // Example: shape { 6, 4, 3 } split on axis 0 has 24-byte rows and 12 of them, so u holds
        // 66 floats and is written at byte 24. The first row must keep its values from v.
        const std::vector<float> u = iota_values(rb / sizeof(float) * (n_rows - 1), -2.0f, 1.0f);
        dade_backend_tensor_set(t, u.data(), rb, u.size() * sizeof(float));
        std::vector<float> merged = v;
        std::copy(u.begin(), u.end(), merged.begin() + (ptrdiff_t) (rb / sizeof(float)));
        EXPECT_EQ(get_all(t), merged);
        std::vector<float> tail(u.size());
        // Gathers from a nonzero offset into a buffer that starts at 0, so offsets in the tensor
        // and in the host memory have to be tracked separately.
        dade_backend_tensor_get(t, tail.data(), rb, tail.size() * sizeof(float));
        EXPECT_EQ(tail, u);

        // fill the first row with a byte pattern
        dade_backend_tensor_memset(t, 0, 0, rb);
        // Four zero bytes are exactly 0.0f, so the byte fill can be mirrored here with a float
        // fill.
        std::fill(merged.begin(), merged.begin() + (ptrdiff_t) (rb / sizeof(float)), 0.0f);
        EXPECT_EQ(get_all(t), merged);
        // Compares the devices again after the partial write and the fill, since both have to turn
        // a range of the whole tensor into a different range on each device.
        for (size_t j = 0; j < c.n; j++) {
            EXPECT_EQ(device_values(t, j), expected_share(merged, ne, c.s, c.n, j)) << "device " << j;
        }
    }
}

TEST(MetaBuffer, MirroredTensors) {
    Weights w(3);
    struct dade_tensor * t = w.add("m", { 5, 2 }, mirrored());
    w.alloc();
    const std::vector<float> v = iota_values(10);
    dade_backend_tensor_set(t, v.data(), 0, sizeof(float) * 10);
    for (size_t j = 0; j < 3; j++) {
        EXPECT_EQ(device_values(t, j), v);
    }
    // reads come from device 0 alone
    const std::vector<float> other(10, 9.0f);
    // The copies are made to differ on purpose: only then does a read reveal its source. Changing
    // device 1 leaves the result at v, changing device 0 changes it.
    dade_backend_tensor_set(dade_backend_meta_buffer_simple_tensor(t, 1), other.data(), 0, sizeof(float) * 10);
    EXPECT_EQ(get_all(t), v);
    dade_backend_tensor_set(dade_backend_meta_buffer_simple_tensor(t, 0), other.data(), 0, sizeof(float) * 10);
    EXPECT_EQ(get_all(t), other);
    // fills reach every device
    dade_backend_tensor_memset(t, 0, 8, 12);
    for (size_t j = 0; j < 3; j++) {
        const std::vector<float> d = device_values(t, j);
        EXPECT_EQ(d[2], 0.0f);
        EXPECT_EQ(d[4], 0.0f);
        EXPECT_NE(d[5], 0.0f);
    }
}

TEST(MetaBuffer, PartialTensorsShareWrittenValues) {
    // Chosen so that dividing by 3 gives exact floats (1, -2, 0.5, 4), as does dividing the first
    // two by 4 (0.75, -1.5). That allows exact comparison.
    const std::vector<float> v = { 3.0f, -6.0f, 1.5f, 12.0f };
    {
        Weights w(4);
        // A written value is divided among the devices with a nonzero entry and the others get
        // zeros, so the parts add up to it again: 12 becomes 4 + 4 + 4 + 0.
        struct dade_tensor * t = w.add("p", { 4 }, partial({ 1, 1, 1, 0 }));
        w.alloc();
        dade_backend_tensor_set(t, v.data(), 0, sizeof(float) * 4);
        for (size_t j = 0; j < 3; j++) {
            const std::vector<float> d = device_values(t, j);
            for (size_t i = 0; i < 4; i++) {
                EXPECT_EQ(d[i], v[i] / 3.0f);
            }
        }
        EXPECT_EQ(device_values(t, 3), std::vector<float>(4, 0.0f));

        // reading the unsummed parts, or filling them with anything but zero, is refused
        float out[4];
        EXPECT_DEATH(dade_backend_tensor_get(t, out, 0, sizeof(out)), "fatal error");
        EXPECT_DEATH(dade_backend_tensor_memset(t, 7, 0, 16), assert_re("value == 0"));
        // Zero is the one fill that needs no dividing: zeros on every device still add up to zero.
        dade_backend_tensor_memset(t, 0, 0, 16);
        for (size_t j = 0; j < 4; j++) {
            EXPECT_EQ(device_values(t, j), std::vector<float>(4, 0.0f));
        }
    }
    {
        Weights w(4);
        // With no device marked, the value is shared equally by all four: 3 becomes 0.75 on each.
        // The write starts at byte 4, so v[0] and v[1] land at indices 1 and 2.
        struct dade_tensor * t = w.add("p", { 4 }, partial({ 0, 0, 0, 0 }));
        w.alloc();
        dade_backend_tensor_set(t, v.data(), 4, sizeof(float) * 2);
        for (size_t j = 0; j < 4; j++) {
            const std::vector<float> d = device_values(t, j);
            EXPECT_EQ(d[1], v[0] / 4.0f);
            EXPECT_EQ(d[2], v[1] / 4.0f);
        }
    }
}

// Each block breaks a single rule and keeps the rest of the request valid, so the expected message
// identifies the check that fired. EXPECT_DEATH runs the call in a child process, which lets the
// test go on afterwards.
TEST(MetaBuffer, RefusedRanges) {
    {
        Weights w(2);
        struct dade_tensor * t = w.add("a", { 6, 4 }, split(1, { 1, 3 }));
        w.alloc();
        std::vector<float> buf(24);
        // split along 1: whole dimension-2 chunks only (the whole tensor here)
        EXPECT_DEATH(dade_backend_tensor_set(t, buf.data(), 24, 24), assert_re("offset % chunk_size_full == 0"));
    }
    {
        Weights w(2);
        struct dade_tensor * t = w.add("a", { 6, 4 }, split(0, { 2, 4 }));
        w.alloc();
        std::vector<float> buf(24);
        // Offset 0 is fine here; 20 bytes is less than the 24 of a row.
        EXPECT_DEATH(dade_backend_tensor_set(t, buf.data(), 0, 20), assert_re("size % chunk_size_full == 0"));
    }
    {
        Weights w(2);
        struct dade_tensor * t = w.add("a", { 6, 4 }, segmented(0, { { 1, 2 } }, { 2 }));
        w.alloc();
        std::vector<float> buf(24);
        // The size is one whole 24-byte row, so only the start inside a row is at fault.
        EXPECT_DEATH(dade_backend_tensor_set(t, buf.data(), 4, 24), assert_re("offset % row_stride == 0"));
    }
    {
        Weights w(2);
        struct dade_tensor * t = w.add("a", { 2, 2, 4 }, segmented(2, { { 1, 1 } }, { 2 }));
        w.alloc();
        std::vector<float> buf(16);
        // 64 bytes is the whole tensor. It is refused for its axis, not its range: a repeated
        // split is taken along axes 0 and 1, as layout_cases() shows, but not along axis 2.
        EXPECT_DEATH(dade_backend_tensor_set(t, buf.data(), 0, 64), assert_re("split_state.axis == DADE_BACKEND_SPLIT_AXIS_1"));
    }
    {
        Weights w(2);
        struct dade_tensor * t = w.add("a", { 2, 2, 2, 4 }, split(3, { 2, 2 }));
        w.alloc();
        std::vector<float> buf(32);
        // Again the whole tensor, 32 floats; a split along the last dimension has no transfer
        // path.
        EXPECT_DEATH(dade_backend_tensor_set(t, buf.data(), 0, 128), "fatal error");
    }
    {
        // a transposed view of a split weight is not contiguous
        Weights w(2);
        struct dade_tensor * t = w.add("a", { 6, 4 }, split(1, { 2, 2 }));
        // Created before alloc(), so that the batched allocation sets up the view together with
        // its source.
        struct dade_tensor * tt = dade_transpose(w.ctx, t);
        w.alloc();
        std::vector<float> buf(24);
        EXPECT_DEATH(dade_backend_tensor_set(tt, buf.data(), 0, 96),
                     assert_re("dade_is_contiguous(tensor) || split_state.axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED"));
    }
}

TEST(MetaBuffer, ClearAndResetReachEveryDevice) {
    DeviceSet & d = devices();
    Weights w(3);
    struct dade_tensor * t = w.add("a", { 6, 3 }, split(1, { 1, 1, 1 }));
    w.alloc();
    const std::vector<float> v = iota_values(18, 1.0f, 1.0f);
    dade_backend_tensor_set(t, v.data(), 0, sizeof(float) * 18);
    dade_backend_buffer_clear(w.buf, 0);
    EXPECT_EQ(get_all(t), std::vector<float>(18, 0.0f));
    // The devices are shared between tests and their counters keep running, so the check compares
    // with the count before the reset instead of a fixed number.
    std::vector<int> before;
    for (size_t j = 0; j < 3; j++) {
        before.push_back(d[j].n_resets);
    }
    dade_backend_buffer_reset(w.buf);
    for (size_t j = 0; j < 3; j++) {
        EXPECT_EQ(d[j].n_resets, before[j] + 1);
    }
}

// ---------------------------------------------------------------------------
// Per-device tensors
// ---------------------------------------------------------------------------

TEST(MetaTensors, ShapesStridesAndOffsets) {
    Plan plan;
    plan.states["s"] = split(1, { 16, 16 });
    plan.states["p"] = partial({ 1, 1 });
    dade_backend_dev_t m = meta_device(2, &plan);
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(dade_backend_dev_buffer_type(m), 1 << 16);
    ASSERT_NE(buf, nullptr);
    dade_backend_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    Ctx ctx;
    struct dade_tensor * s  = dade_set_name(dade_new_tensor_3d(ctx, DADE_TYPE_F32, 64, 32, 2), "s");
    // "m" has no entry in the plan, and the checks below expect it to have its full layout on both
    // devices.
    struct dade_tensor * mt = dade_set_name(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 10, 3), "m");
    struct dade_tensor * p  = dade_set_name(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 10, 3), "p");

    struct dade_tallocr ta = dade_tallocr_new(buf);
    // The small tensor goes first, so that s and p start at nonzero offsets and the offset
    // comparison below has something to compare.
    ASSERT_EQ(dade_tallocr_alloc(&ta, mt), DADE_STATUS_SUCCESS);
    ASSERT_EQ(dade_tallocr_alloc(&ta, s), DADE_STATUS_SUCCESS);
    ASSERT_EQ(dade_tallocr_alloc(&ta, p), DADE_STATUS_SUCCESS);

    dade_backend_meta_buffer_context * bctx = buf_ctx(buf);
    for (size_t j = 0; j < 2; j++) {
        struct dade_tensor * sj = dade_backend_meta_buffer_simple_tensor(s, j);
        ASSERT_NE(sj, nullptr);
        // Strides up to the split dimension stay, those above it shrink with the share. For 64 x
        // 32 x 2 floats nb[1] is 256 on both sides, while nb[2] goes from 8192 to 4096 and nb[3]
        // from 16384 to 8192.
        EXPECT_EQ(sj->ne[0], 64);
        EXPECT_EQ(sj->ne[1], 16);
        EXPECT_EQ(sj->ne[2], 2);
        EXPECT_EQ(sj->nb[0], s->nb[0]);
        EXPECT_EQ(sj->nb[1], s->nb[1]);
        EXPECT_EQ(sj->nb[2], s->nb[2] / 2);
        EXPECT_EQ(sj->nb[3], s->nb[3] / 2);
        EXPECT_EQ(sj->buffer, bctx->bufs[j]);
        EXPECT_STREQ(sj->name, "s");
        for (struct dade_tensor * t : { s, mt, p }) {
            struct dade_tensor * tj = dade_backend_meta_buffer_simple_tensor(t, j);
            // A tensor sits at the same offset in each device buffer as in the meta buffer, even
            // s, which fills only half of its range there.
            EXPECT_EQ((char *) tj->data - (char *) dade_backend_buffer_get_base(bctx->bufs[j]),
                      (char *) t->data - (char *) dade_backend_buffer_get_base(buf));
        }
        for (struct dade_tensor * t : { mt, p }) {
            struct dade_tensor * tj = dade_backend_meta_buffer_simple_tensor(t, j);
            EXPECT_TRUE(dade_are_same_layout(tj, t));
        }
    }
    // With two devices, 2 is the first index out of range.
    EXPECT_DEATH(dade_backend_meta_buffer_simple_tensor(s, 2), assert_re("index < buf_ctx->bufs.size()"));
    dade_backend_buffer_free(buf);
}

TEST(MetaTensors, LookupOfForeignOrUnplacedTensors) {
    Plan plan;
    dade_backend_dev_t m = meta_device(2, &plan);
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(dade_backend_dev_buffer_type(m), 256);
    Ctx ctx;
    struct dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    EXPECT_DEATH(dade_backend_meta_buffer_simple_tensor(t, 0), assert_re("dade_backend_buffer_is_meta(tensor->buffer)"));
    mark(t, buf);
    // The buffer check now passes, but no per-device tensors were created for t, so the lookup
    // returns null instead of aborting.
    EXPECT_EQ(dade_backend_meta_buffer_simple_tensor(t, 0), nullptr);
    dade_backend_buffer_free(buf);
}

TEST(MetaTensors, SourcesAndComputeFlags) {
    Plan plan;
    // Device 0 holds all 8 columns and device 1 none. dade_mul_mat sums over dimension 0, so
    // splitting both operands there makes the product partial: each device has only its part of
    // the sum.
    plan.states["W"] = split(0, { 8, 0 });
    plan.states["x"] = split(0, { 8, 0 });
    dade_backend_dev_t m = meta_device(2, &plan);
    Ctx wctx;
    struct dade_tensor * w = dade_set_name(dade_new_tensor_2d(wctx, DADE_TYPE_F32, 8, 4), "W");
    struct dade_tensor * x = dade_set_name(dade_new_tensor_2d(wctx, DADE_TYPE_F32, 8, 2), "x");
    dade_backend_buffer_t wbuf = dade_backend_alloc_ctx_tensors_from_buft(wctx, dade_backend_dev_buffer_type(m));
    ASSERT_NE(wbuf, nullptr);

    dade_backend_buffer_t cbuf = dade_backend_buft_alloc_buffer(dade_backend_dev_buffer_type(m), 1024);
    dade_backend_buffer_set_usage(cbuf, DADE_BACKEND_BUFFER_USAGE_COMPUTE);
    Ctx ctx;
    struct dade_tensor * y = dade_mul_mat(ctx, w, x);
    // Set before placement, because the per-device tensors are derived from y when it is placed.
    y->flags |= DADE_TENSOR_FLAG_COMPUTE;
    // Assembled by hand, since an operation's constructor cannot be given its own result as a
    // source.
    struct dade_tensor * z = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 2);
    z->op = DADE_OP_ADD;
    z->src[0] = y;
    z->src[1] = z;  // reads itself
    z->flags |= DADE_TENSOR_FLAG_COMPUTE;
    struct dade_tallocr ta = dade_tallocr_new(cbuf);
    // Sources come before their users: w and x are already placed, then y, then z, so the
    // per-device sources exist when a user is set up.
    ASSERT_EQ(dade_tallocr_alloc(&ta, y), DADE_STATUS_SUCCESS);
    ASSERT_EQ(dade_tallocr_alloc(&ta, z), DADE_STATUS_SUCCESS);

    struct dade_tensor * y0 = dade_backend_meta_buffer_simple_tensor(y, 0);
    struct dade_tensor * y1 = dade_backend_meta_buffer_simple_tensor(y, 1);
    EXPECT_EQ(dade_backend_meta_get_split_state(y, false).axis, DADE_BACKEND_SPLIT_AXIS_PARTIAL);
    EXPECT_TRUE(y0->flags & DADE_TENSOR_FLAG_COMPUTE);
    EXPECT_FALSE(y1->flags & DADE_TENSOR_FLAG_COMPUTE);  // device 1 holds nothing of W and x
    EXPECT_EQ(y0->src[0], dade_backend_meta_buffer_simple_tensor(w, 0));
    EXPECT_EQ(y1->src[1], dade_backend_meta_buffer_simple_tensor(x, 1));
    EXPECT_EQ(y0->op, DADE_OP_MUL_MAT);
    for (size_t j = 0; j < 2; j++) {
        struct dade_tensor * zj = dade_backend_meta_buffer_simple_tensor(z, j);
        // The self-reference has to lead to the device's own tensor, not back to the meta tensor
        // z.
        EXPECT_EQ(zj->src[1], zj);
        EXPECT_EQ(zj->src[0], dade_backend_meta_buffer_simple_tensor(y, j));
    }
    dade_backend_buffer_free(cbuf);
    dade_backend_buffer_free(wbuf);
}

TEST(MetaTensors, ViewOffsetsFollowTheDeviceShare) {
    Weights w(2);
    struct dade_tensor * t = w.add("t", { 8, 6 }, split(0, { 4, 4 }));
    w.alloc();
    const std::vector<float> v = iota_values(48, 1.0f, 0.5f);
    dade_backend_tensor_set(t, v.data(), 0, sizeof(float) * 48);

    // rows 3 to 5 flattened: every device holds 4 of each row
    struct dade_tensor * rows = dade_view_1d(w.ctx, t, 24, 3 * t->nb[1]);
    ASSERT_EQ(dade_backend_view_init(rows), DADE_STATUS_SUCCESS);
    // Flattening three rows keeps their interleaving: 4 elements of device 0, then 4 of device 1,
    // three times over, hence nr[0] is 3.
    const SplitState s = dade_backend_meta_get_split_state(rows, true);
    EXPECT_EQ(s.axis, DADE_BACKEND_SPLIT_AXIS_0);
    EXPECT_EQ(s.nr[0], 3u);
    for (size_t j = 0; j < 2; j++) {
        struct dade_tensor * rj = dade_backend_meta_buffer_simple_tensor(rows, j);
        EXPECT_EQ(rj->view_src, dade_backend_meta_buffer_simple_tensor(t, j));
        EXPECT_EQ(rj->view_offs, 3 * 4 * sizeof(float));
        EXPECT_EQ(rj->ne[0], 12);
    }
    EXPECT_EQ(get_all(rows), std::vector<float>(v.begin() + 24, v.end()));

    // a view along the split dimension takes each device's share of it:
    // columns 4 to 7 become 2 of each device's 4 columns, from its column 2
    struct dade_tensor * cols = dade_view_2d(w.ctx, t, 4, 6, t->nb[1], 4 * sizeof(float));
    ASSERT_EQ(dade_backend_view_init(cols), DADE_STATUS_SUCCESS);
    EXPECT_EQ(dade_backend_meta_buffer_simple_tensor(cols, 1)->view_offs, 2 * sizeof(float));
    EXPECT_EQ(dade_backend_meta_buffer_simple_tensor(cols, 1)->ne[0], 2);
}

TEST(MetaTensors, ViewOffsetsInsideARowAreKept) {
    Weights w(2);
    struct dade_tensor * t = w.add("t", { 8, 6 }, split(1, { 2, 4 }));
    w.alloc();
    const std::vector<float> v = iota_values(48, 1.0f, 0.5f);
    dade_backend_tensor_set(t, v.data(), 0, sizeof(float) * 48);
    // columns 4 to 7 of every row; the rows are what the devices share
    struct dade_tensor * cols = dade_view_2d(w.ctx, t, 4, 6, t->nb[1], 4 * sizeof(float));
    ASSERT_EQ(dade_backend_view_init(cols), DADE_STATUS_SUCCESS);
    for (size_t j = 0; j < 2; j++) {
        struct dade_tensor * cj = dade_backend_meta_buffer_simple_tensor(cols, j);
        // The offset stays at 16 bytes because each device holds rows of full length; scaling it
        // by the device's share of rows would point at the wrong column.
        EXPECT_EQ(cj->view_offs, 4 * sizeof(float));
        EXPECT_EQ(cj->ne[1], j == 0 ? 2 : 4);
        float first = 0.0f;
        dade_backend_tensor_get(cj, &first, 0, sizeof(float));
        // Device 1 starts with row 2 of the whole tensor, so its first viewed value is v[2 * 8 +
        // 4] = v[20]; for device 0 it is v[4].
        EXPECT_EQ(first, v[(j == 0 ? 0 : 2 * 8) + 4]);
    }
}

TEST(MetaTensors, StoresGrowBeyondTheirFirstArena) {
    Plan plan;
    dade_backend_dev_t m = meta_device(2, &plan);
    const size_t n_tensors = 700;
    // A tensor has 16 bytes of data; 64 per tensor leaves room for alignment padding.
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(dade_backend_dev_buffer_type(m), n_tensors * 64);
    ASSERT_NE(buf, nullptr);
    dade_backend_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_COMPUTE);
    Ctx ctx{ true, n_tensors * dade_tensor_overhead() + 1024 };
    std::vector<struct dade_tensor *> ts;
    struct dade_tallocr ta = dade_tallocr_new(buf);
    for (size_t i = 0; i < n_tensors; i++) {
        struct dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
        ASSERT_EQ(dade_tallocr_alloc(&ta, t), DADE_STATUS_SUCCESS);
        ts.push_back(t);
    }
    // Samples indices 0, 97, ... 679 after all tensors are placed, so early per-device tensors are
    // used once the store has grown. Growth must not move or invalidate them.
    for (size_t i = 0; i < n_tensors; i += 97) {
        const float v[4] = { (float) i, 1.0f, 2.0f, 3.0f };
        dade_backend_tensor_set(ts[i], v, 0, sizeof(v));
        float out[4];
        dade_backend_tensor_get(dade_backend_meta_buffer_simple_tensor(ts[i], 1), out, 0, sizeof(out));
        EXPECT_EQ(out[0], (float) i);
    }
    // the store of the current container grew past its first arena
    dade_backend_meta_buffer_context * bctx = buf_ctx(buf);
    EXPECT_GT(bctx->containers[1 + bctx->current_container].stores[0].arenas.size(), 1u);
    dade_backend_buffer_free(buf);
}

// ---------------------------------------------------------------------------
// Whole-tensor transfers through the meta backend
// ---------------------------------------------------------------------------

TEST(MetaBackendTransfers, WholeTensorsOnly) {
    Weights w(2);
    struct dade_tensor * s = w.add("s", { 6, 4 }, split(1, { 1, 3 }));
    struct dade_tensor * mt = w.add("m", { 6, 4 }, mirrored());
    struct dade_tensor * seg = w.add("seg", { 6, 4 }, segmented(1, { { 1, 1 }, { 1, 1 } }, { 1, 1 }));
    struct dade_tensor * p = w.add("p", { 6, 4 }, partial({ 1, 1 }));
    w.alloc();
    dade_backend_t b = dade_backend_dev_init(meta_device(2, &w.plan), nullptr);
    ASSERT_NE(b, nullptr);

    const std::vector<float> v = iota_values(24, 1.0f, 1.0f);
    // v must outlive the synchronize below, since an asynchronous transfer may still be reading it
    // until then.
    dade_backend_tensor_set_async(b, s, v.data(), 0, sizeof(float) * 24);
    dade_backend_tensor_set_async(b, mt, v.data(), 0, sizeof(float) * 24);
    dade_backend_synchronize(b);
    std::vector<float> out(24);
    dade_backend_tensor_get_async(b, s, out.data(), 0, sizeof(float) * 24);
    dade_backend_synchronize(b);
    EXPECT_EQ(out, v);
    // Device 0 holds one row of 6 values, so device 1's three rows begin at element 6.
    EXPECT_EQ(device_values(s, 1), std::vector<float>(v.begin() + 6, v.end()));

    const std::vector<float> other(24, 5.0f);
    dade_backend_tensor_set(dade_backend_meta_buffer_simple_tensor(mt, 1), other.data(), 0, sizeof(float) * 24);
    dade_backend_tensor_get_async(b, mt, out.data(), 0, sizeof(float) * 24);
    EXPECT_EQ(out, v);

    // Byte 24 is a row boundary, yet the backend's transfers accept no start other than 0.
    EXPECT_DEATH(dade_backend_tensor_set_async(b, s, v.data(), 24, 24), assert_re("offset == 0"));
    // The same kind of segmented split is accepted by the buffer's own transfers; the backend's
    // take a single segment only.
    EXPECT_DEATH(dade_backend_tensor_set_async(b, seg, v.data(), 0, 96), assert_re("split_state.n_segments == 1"));
    EXPECT_DEATH(dade_backend_tensor_set_async(b, p, v.data(), 0, 96), "fatal error");
    struct dade_tensor * tt = dade_transpose(w.ctx, s);
    // This view is created after alloc(), so it has to be initialised separately before it can be
    // used.
    ASSERT_EQ(dade_backend_view_init(tt), DADE_STATUS_SUCCESS);
    EXPECT_DEATH(dade_backend_tensor_get_async(b, tt, out.data(), 0, 96), assert_re("dade_is_contiguous(tensor)"));
    dade_backend_free(b);
}

TEST(MetaBuffer, PlacingABatchedTensorAgainKeepsItsMemory) {
    Weights w(2);
    struct dade_tensor * t = w.add("t", { 6, 4 }, split(1, { 1, 3 }));
    w.alloc();
    const std::vector<float> v = iota_values(24, 1.0f, 2.0f);
    dade_backend_tensor_set(t, v.data(), 0, sizeof(float) * 24);
    struct dade_tensor * before = dade_backend_meta_buffer_simple_tensor(t, 1);
    ASSERT_EQ(dade_backend_buffer_init_tensor(w.buf, t), DADE_STATUS_SUCCESS);
    struct dade_tensor * after = dade_backend_meta_buffer_simple_tensor(t, 1);
    // Placing the tensor again builds new per-device tensors over the old memory. A pointer from
    // an earlier lookup then no longer equals the current one, though both describe the same data.
    EXPECT_NE(after, before);
    EXPECT_EQ(after->data, before->data);
    EXPECT_EQ(after->buffer, before->buffer);
    EXPECT_EQ(get_all(t), v);
}

TEST(MetaBuffer, CopiesToAndFromHostTensors) {
    // the meta buffer's addresses are placeholders: copies must go through
    // the buffer's transfers, never through the data pointer
    Weights w(3);
    struct dade_tensor * t = w.add("t", { 6, 4 }, split(0, { 2, 2, 2 }));
    w.alloc();
    EXPECT_FALSE(dade_backend_buffer_is_host(w.buf));
    dade_backend_t cpu = dade_backend_cpu_init();
    Ctx hctx;
    struct dade_tensor * h = dade_new_tensor_2d(hctx, DADE_TYPE_F32, 6, 4);
    struct dade_tensor * h2 = dade_new_tensor_2d(hctx, DADE_TYPE_F32, 6, 4);
    dade_backend_buffer_t hb = dade_backend_alloc_ctx_tensors(hctx, cpu);
    const std::vector<float> v = iota_values(24, 1.0f, 2.0f);
    dade_backend_tensor_set(h, v.data(), 0, sizeof(float) * 24);
    // The host side is one contiguous block while the columns are dealt out two per device, so
    // this copy has to act as a scatter and the one back as a gather.
    dade_backend_tensor_copy(h, t);
    EXPECT_EQ(get_all(t), v);
    dade_backend_tensor_copy(t, h2);
    EXPECT_EQ(get_all(h2), v);
    dade_backend_buffer_free(hb);
    dade_backend_free(cpu);
}

}  // namespace test_meta_buffer
