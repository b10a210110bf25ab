// SET, FILL, TRI, DIAG and SLEEP against plain references over shapes,
// types and 1, 2, 3 and 8 threads, with their edge cases and refusals.

#include "test_kernels2_util.h"

#include <chrono>

namespace test_kernels2_fill {

namespace {

// Builds one-node graphs for each operator and compares the output with a reference worked out
// element by element in the test. The refusal tests first build a valid node, then alter its
// parameters or its source's type, so that the check under test is the one made during compute.
// EXPECT_DEATH runs that compute in a child process and matches the message, which leaves the test
// program running. Both constants are initialised at program start, in this order, ahead of the
// test bodies.
const bool death_setup = kh::configure_death_tests();
const bool registered  = k2::register_kernels();

// ---------------------------------------------------------------------------
// SET
// ---------------------------------------------------------------------------

TEST(KernelsSet, WritesTheWindowAndKeepsEveryOtherByte) {
    struct tc {
        k2::shape a, b;
        // Strides and offset of the window within a. The call multiplies them by 4, the size in
        // bytes of both element types used here.
        int64_t   nb1, nb2, nb3, offset; // in elements
    };
    // The third case has nb1 = 16 on rows of 8, so b's rows land on every other row of a. The
    // fourth covers a completely, and the fifth starts at 70 = 64 + 6, which is row 1, column 6.
    const tc cases[] = {
        { { { 10, 1, 1, 1 } }, { { 4, 1, 1, 1 } }, 10, 10, 10, 3 },
        { { { 8, 6, 1, 1 } }, { { 3, 4, 1, 1 } }, 8, 48, 48, 9 },
        { { { 8, 6, 3, 1 } }, { { 2, 2, 2, 1 } }, 16, 48, 144, 5 },
        { { { 5, 4, 3, 2 } }, { { 5, 4, 3, 2 } }, 5, 20, 60, 0 },
        { { { 64, 33, 1, 1 } }, { { 17, 30, 1, 1 } }, 64, 64 * 33, 64 * 33, 70 },
    };
    for (dade_type t : { DADE_TYPE_F32, DADE_TYPE_I32 }) {
        for (const tc & c : cases) {
            for (bool inplace : { false, true }) {
                kh::runner           r;
                struct dade_tensor * a = dade_new_tensor_4d(r.ctx, t, c.a.ne[0], c.a.ne[1], c.a.ne[2], c.a.ne[3]);
                struct dade_tensor * b = k2::make(r.ctx, t, c.b, k2::layout::padded);
                kh::fill(a, [](int64_t i) { return (float) (i + 1); });
                // Negative where a is positive, so an element written to the wrong place or left
                // out cannot match by chance.
                kh::fill(b, [](int64_t i) { return -(float) (i + 1); });
                // Taken before the compute, because the in-place variant overwrites a.
                std::vector<uint8_t> before((const uint8_t *) a->data, (const uint8_t *) a->data + dade_nbytes(a));
                struct dade_tensor * out =
                    (inplace ? dade_set_inplace : dade_set)(r.ctx, a, b, c.nb1 * 4, c.nb2 * 4, c.nb3 * 4,
                                                            c.offset * 4);
                r.compute_all(out);
                // expected bytes: a's, with b's elements at the window positions
                std::vector<uint8_t> want = before;
                // Places b's elements by the window strides alone. In the second case, element (2,
                // 3) of b goes to 9 + 2 + 3 * 8 = 35, which is byte 140.
                kh::for_each_index(b, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    const int64_t pos = (c.offset + i0 + i1 * c.nb1 + i2 * c.nb2 + i3 * c.nb3) * 4;
                    memcpy(&want[pos], kh::elem_ptr(b, i0, i1, i2, i3), 4);
                });
                std::vector<uint8_t> got((const uint8_t *) out->data, (const uint8_t *) out->data + want.size());
                EXPECT_TRUE(got == want) << dade_type_name(t) << " " << k2::str(c.a) << " <- " << k2::str(c.b)
                                         << (inplace ? " in place" : "");
                // Only the variant that is not in place must leave a as it was; in place, a is the
                // destination.
                if (!inplace) {
                    std::vector<uint8_t> src((const uint8_t *) a->data, (const uint8_t *) a->data + want.size());
                    EXPECT_TRUE(src == before) << "SET changed its source";
                }
            }
        }
    }
}

TEST(KernelsSetDeath, WindowEndingAtTheEndIsRefused) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 8);
    struct dade_tensor * b   = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2);
    // Offset 24 is the last one that fits: two 4-byte elements fill bytes 24 .. 31 of the 32.
    struct dade_tensor * out = dade_set_1d(r.ctx, a, b, 24);
    out->op_params[3]        = 28; // last element would start at byte 32, the end of dst
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("last_end <= dade_nbytes(dst)"));
}

// An offset that is not a multiple of the element size may put the last
// element's start inside dst and its end past it.
TEST(KernelsSetDeath, LastElementStraddlingTheEndIsRefused) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 8);
    struct dade_tensor * b   = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2);
    struct dade_tensor * out = dade_set_1d(r.ctx, a, b, 24);
    // The second element starts at byte 30, which is inside dst, so a check of its start alone
    // would let it pass. Its end, 34, is what exceeds 32.
    out->op_params[3]        = 26; // bytes 26 .. 33 of a 32-byte dst
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("last_end <= dade_nbytes(dst)"));
}

TEST(KernelsSetDeath, NegativeStrideIsRefused) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 4);
    struct dade_tensor * b   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 2, 2);
    struct dade_tensor * out = dade_set_2d(r.ctx, a, b, 32, 64);
    // Replaces the row stride. From offset 64 the second row would land at byte 32, still inside
    // the 128-byte tensor, so an upper bound check alone would not catch the negative stride.
    out->op_params[0]        = -32;
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("nb1 >= 0 && nb2 >= 0 && nb3 >= 0 && offset >= 0"));
}

// ---------------------------------------------------------------------------
// FILL
// ---------------------------------------------------------------------------

TEST(KernelsFill, EveryElementTakesTheValue) {
    const k2::shape shapes[] = { { { 1, 1, 1, 1 } }, { { 7, 3, 1, 1 } }, { { 33, 5, 2, 3 } } };
    for (dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
        for (const auto & s : shapes) {
            // 0.1 has no exact binary form, 1e30 exceeds the f16 range, and -0.0 differs from 0.0
            // only in its sign bit.
            for (float c : { 0.1f, -3.5f, 1e30f, -0.0f }) {
                kh::runner           r;
                struct dade_tensor * a = dade_new_tensor_4d(r.ctx, t, s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
                struct dade_tensor * out = dade_fill(r.ctx, a, c);
                r.compute_all(out);
                // f16: the nearest f16, ties to even; beyond the range, infinity
                const uint32_t want = t == DADE_TYPE_F32 ? kh::bits(c) : dade_fp32_to_fp16(c);
                kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    // Compares bit patterns because == treats -0.0 and 0.0 as equal. F16 elements
                    // are read as raw 16-bit values, so no conversion back to f32 can hide a wrong
                    // rounding.
                    const uint32_t got =
                        t == DADE_TYPE_F32 ? kh::bits(kh::get(out, i0, i1, i2, i3)) : k2::get_u16(out, i0, i1, i2, i3);
                    ASSERT_EQ(got, want) << dade_type_name(t) << " " << k2::str(s) << " value " << c;
                });
            }
        }
    }
}

TEST(KernelsFill, F16NearestToOneTenth) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_1d(r.ctx, DADE_TYPE_F16, 3);
    struct dade_tensor * out = dade_fill_inplace(r.ctx, a, 0.1f);
    r.compute_all(out);
    for (int i = 0; i < 3; ++i) {
        // Read through a rather than out, which also shows that the in-place fill wrote to a's
        // storage. The next f16 above, 0x2E67, is about 0.100036 and lies further from 0.1.
        EXPECT_EQ(k2::get_u16(a, i), 0x2E66); // 0.0999755859375
    }
}

TEST(KernelsFillDeath, Bf16SourceIsRefusedByName) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 3);
    struct dade_tensor * out = dade_fill(r.ctx, a, 1.0f);
    // Changed after dade_fill has built the node from an F32 source. out keeps its own type, so
    // the refusal has to come from looking at the source.
    a->type                  = DADE_TYPE_BF16;
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("unsupported type for dade_compute_forward_fill: bf16"));
}

// ---------------------------------------------------------------------------
// TRI
// ---------------------------------------------------------------------------

TEST(KernelsTri, KeepsTheChosenTriangle) {
    const k2::shape shapes[] = { { { 1, 1, 1, 1 } }, { { 3, 3, 1, 1 } }, { { 17, 17, 2, 3 } }, { { 40, 40, 1, 1 } } };
    for (dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        for (const auto & s : shapes) {
            for (int kind = 0; kind < 4; ++kind) {
                kh::runner           r;
                struct dade_tensor * a = dade_new_tensor_4d(r.ctx, t, s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
                // Never zero, so a kept element can't be mistaken for a cleared one. Any rounding
                // in the 16-bit types is harmless, since the expected value is read back from a.
                kh::fill(a, [](int64_t i) { return (float) (i % 251) + 0.5f; });
                struct dade_tensor * out = dade_tri(r.ctx, a, (dade_tri_type) kind);
                r.compute_all(out);
                kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    // i0 is the column and i1 the row. Kinds 0 and 1 keep the upper triangle with
                    // and without the diagonal, kinds 2 and 3 the lower one. At column 2, row 2,
                    // kinds 0 and 2 keep the element while 1 and 3 clear it.
                    const bool keep = kind == 0 ? i0 >= i1 : kind == 1 ? i0 > i1 : kind == 2 ? i0 <= i1 : i0 < i1;
                    const float want = keep ? kh::get(a, i0, i1, i2, i3) : 0.0f;
                    ASSERT_TRUE(k2::same_bits(kh::get(out, i0, i1, i2, i3), want))
                        << dade_type_name(t) << " " << k2::str(s) << " kind " << kind << " at " << i0 << "," << i1;
                });
            }
        }
    }
}

TEST(KernelsTri, OnesThreeByThree) {
    for (int kind : { 3, 0 }) {
        kh::runner           r;
        struct dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 3, 3);
        kh::fill(a, [](int64_t) { return 1.0f; });
        struct dade_tensor * out = dade_tri(r.ctx, a, (dade_tri_type) kind);
        r.compute_all(out);
        // Listed row by row, as i0 varies fastest. Kind 3 leaves row 0 empty and keeps one element
        // in row 1 and two in row 2.
        const std::vector<float> want = kind == 3 ? std::vector<float>{ 0, 0, 0, 1, 0, 0, 1, 1, 0 }
                                                  : std::vector<float>{ 1, 1, 1, 0, 1, 1, 0, 0, 1 };
        EXPECT_EQ(kh::values(out), want) << "kind " << kind;
    }
}

TEST(KernelsTriDeath, InvalidKindsAreRefused) {
    // One value just past the four kinds and one below them, so both ends of the range are
    // checked.
    for (int kind : { 4, -1 }) {
        kh::runner           r;
        struct dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 3, 3);
        struct dade_tensor * out = dade_tri(r.ctx, a, DADE_TRI_TYPE_LOWER);
        // The kind is stored in op_params[0]. Overwriting it after the node was built with a valid
        // kind leaves the rejection to the compute.
        out->op_params[0]        = kind;
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("invalid tri type")) << kind;
    }
}

// ---------------------------------------------------------------------------
// DIAG
// ---------------------------------------------------------------------------

TEST(KernelsDiag, SpreadsTheRowOntoTheDiagonal) {
    // ne[1] is 1 throughout, as each row of length n becomes an n x n matrix. The last shape gives
    // 9 x 9 matrices over 2 x 3 planes.
    const k2::shape shapes[] = { { { 1, 1, 1, 1 } }, { { 3, 1, 1, 1 } }, { { 9, 1, 2, 3 } } };
    for (dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        for (const auto & s : shapes) {
            kh::runner           r;
            struct dade_tensor * a = dade_new_tensor_4d(r.ctx, t, s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
            // The half keeps each value away from zero, so a diagonal element that was not written
            // shows up as a difference.
            kh::fill(a, [](int64_t i) { return (float) i - 2.5f; });
            struct dade_tensor * out = dade_diag(r.ctx, a);
            r.compute_all(out);
            // Stops the test if the output does not have one row per input element, since the loop
            // below takes its bounds from out.
            ASSERT_EQ(out->ne[1], s.ne[0]);
            kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const float want = i0 == i1 ? kh::get(a, i0, 0, i2, i3) : 0.0f;
                ASSERT_TRUE(k2::same_bits(kh::get(out, i0, i1, i2, i3), want))
                    << dade_type_name(t) << " " << k2::str(s) << " at " << i0 << "," << i1;
            });
        }
    }
}

// ---------------------------------------------------------------------------
// SLEEP
// ---------------------------------------------------------------------------

TEST(KernelsSleep, HoldsTheGraphAndTouchesNoData) {
    for (int us : { 0, 1000 }) {
        kh::runner           r;
        struct dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
        kh::fill(a, [](int64_t i) { return (float) i; });
        struct dade_tensor * out = dade_sleep(r.ctx, a, us);
        for (int n : { 1, 3 }) {
            // steady_clock never goes backwards, so a change of the system time cannot disturb the
            // measurement.
            const auto t0 = std::chrono::steady_clock::now();
            r.compute(out, n);
            const auto dt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
            // Only a lower bound is checked, because a sleeping thread may wake late by an unknown
            // amount. Casting to microseconds rounds down: 999.9 would count as 999 and fail.
            EXPECT_GE(dt.count(), us) << n << " threads";
            // Checked after each run. The same node is computed with 1 and then 3 threads, and its
            // values must stay 0 .. 3 both times.
            EXPECT_EQ(kh::values(out), (std::vector<float>{ 0, 1, 2, 3 }));
        }
    }
}

} // namespace

}  // namespace test_kernels2_fill
