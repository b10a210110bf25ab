// REPEAT, REPEAT_BACK and CONCAT against plain references over shapes,
// element types, layouts and 1, 2, 3 and 8 threads.

#include "test_kernels2_util.h"

namespace test_kernels2_repeat {

namespace {

// The bool exists only so that its initialiser runs: the call happens during static
// initialisation, before main starts the tests, and the stored value is not read in this
// namespace.
const bool death_setup = kh::configure_death_tests();
// Registration has to precede the first compute, and initialising a namespace-scope constant gives
// that without a fixture or a custom main.
const bool registered  = k2::register_kernels();

// Fills any tensor's bytes (blocks for block types) from a generator.
void fill_bytes(struct dade_tensor * t, uint32_t seed) {
    // A fixed seed makes the bytes reproducible. Callers with two sources pass different seeds, so
    // an element copied from the wrong source shows up as a mismatch.
    std::mt19937 rng(seed);
    const size_t ts = dade_type_size(t->type);
    kh::for_each_block(t, [&](uint8_t * p) {
        for (size_t b = 0; b < ts; ++b) {
            // The cast keeps the low 8 bits of each 32-bit draw. For float types the result can be
            // any bit pattern, NaNs included, so tensors filled here are compared as bytes.
            p[b] = (uint8_t) rng();
        }
    });
}

// Returns a copy of the element's bytes, so that ASSERT_EQ compares bit patterns. Comparing floats
// would fail on equal NaNs and would accept -0 in place of +0.
std::vector<uint8_t> elem_bytes(const struct dade_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const size_t    ts = dade_type_size(t->type);
    const uint8_t * p  = (const uint8_t *) kh::elem_ptr(t, i0, i1, i2, i3);
    return std::vector<uint8_t>(p, p + ts);
}

// ---------------------------------------------------------------------------
// REPEAT
// ---------------------------------------------------------------------------

TEST(KernelsRepeat, TilesBitPatternsOverShapesAndTypes) {
    struct tc {
        k2::shape a, out;
    };
    // Each output size is a whole multiple of the source size in its dimension. The set includes a
    // single element spread over four dimensions, a plain copy with one tile (4,3,2,2), and
    // one-element rows doubled (1,64,3,2).
    const tc cases[] = {
        { { { 2, 1, 1, 1 } }, { { 4, 2, 1, 1 } } },  { { { 3, 2, 1, 1 } }, { { 3, 6, 2, 1 } } },
        { { { 5, 1, 2, 1 } }, { { 10, 3, 4, 2 } } }, { { { 1, 1, 1, 1 } }, { { 7, 3, 2, 2 } } },
        { { { 4, 3, 2, 2 } }, { { 4, 3, 2, 2 } } },  { { { 1, 64, 3, 2 } }, { { 2, 64, 3, 2 } } },
    };
    for (dade_type t : { DADE_TYPE_F32, DADE_TYPE_I32, DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_I16 }) {
        for (const tc & c : cases) {
            for (k2::layout l : { k2::layout::contiguous, k2::layout::padded }) {
                kh::runner           r;
                struct dade_tensor * a = k2::make(r.ctx, t, c.a, l);
                fill_bytes(a, 3);
                struct dade_tensor * out =
                    dade_repeat_4d(r.ctx, a, c.out.ne[0], c.out.ne[1], c.out.ne[2], c.out.ne[3]);
                r.compute_all(out);
                kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    // The modulo maps an output index back into the source tile: for 3,2,1,1 ->
                    // 3,6,2,1 the element at 2,5,1,0 must equal the source element at 2,1,0,0. A
                    // failed assertion returns from the lambda only, so the remaining elements are
                    // still compared.
                    ASSERT_EQ(elem_bytes(out, i0, i1, i2, i3),
                              elem_bytes(a, i0 % c.a.ne[0], i1 % c.a.ne[1], i2 % c.a.ne[2], i3 % c.a.ne[3]))
                        << dade_type_name(t) << " " << k2::str(c.a) << " -> " << k2::str(c.out) << " at " << i0
                        << "," << i1 << "," << i2 << "," << i3;
                });
            }
        }
    }
}

TEST(KernelsRepeatDeath, UnsupportedTypeIsRefused) {
    kh::runner           r;
    // 32 elements make one Q8_0 block, and 64 is two whole tiles of it, so the shapes fit and only
    // the type is left to refuse.
    struct dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_Q8_0, 32);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_repeat_4d(r.ctx, a, 64, 1, 1, 1)), kh::abort_re("fatal error"));
}

// ---------------------------------------------------------------------------
// REPEAT_BACK
// ---------------------------------------------------------------------------

TEST(KernelsRepeatBack, SumsTheTilesInTheirOrder) {
    struct tc {
        k2::shape big, small;
    };
    // Every big size is a multiple of the small one. The tile counts are 2*2*3 = 12 for the second
    // case, 2*1*2*2 = 8 for the third, 5*5*5*5 = 625 for the reduction to one element, and 1 for
    // the last.
    const tc cases[] = {
        { { { 4, 2, 1, 1 } }, { { 2, 1, 1, 1 } } },  { { { 6, 4, 3, 1 } }, { { 3, 2, 1, 1 } } },
        { { { 8, 3, 4, 2 } }, { { 4, 3, 2, 1 } } },  { { { 5, 5, 5, 5 } }, { { 1, 1, 1, 1 } } },
        { { { 33, 2, 1, 2 } }, { { 33, 2, 1, 2 } } },
    };
    for (const tc & c : cases) {
        for (k2::layout l : { k2::layout::contiguous, k2::layout::padded }) {
            kh::runner           r;
            struct dade_tensor * a = k2::make(r.ctx, DADE_TYPE_F32, c.big, l);
            kh::fill_uniform(a, 8, -1.0f, 1.0f);
            // This tensor only supplies the target dimensions. Its data is not written here, so
            // the expected result cannot depend on it.
            struct dade_tensor * shape = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.small.ne[0], c.small.ne[1],
                                                            c.small.ne[2], c.small.ne[3]);
            struct dade_tensor * out   = dade_repeat_back(r.ctx, a, shape);
            r.compute_all(out);
            kh::for_each_index(out, [&](int64_t k0, int64_t k1, int64_t k2_, int64_t k3) {
                // tiles in the order i3, i2, i1, i0, each added in f32
                float  acc = 0.0f;
                // The double sum carries far less rounding error than the f32 one and serves as
                // the accuracy reference.
                double ref = 0.0;
                // Each loop starts at the result index and steps by the small size, visiting the
                // same place in every tile. For 6,4,3,1 -> 3,2,1,1 and result 1,0,0,0 it takes i0
                // = 1, 4, then i1 = 0, 2 and i2 = 0, 1, 2, which makes 12 terms.
                for (int64_t i3 = k3; i3 < c.big.ne[3]; i3 += c.small.ne[3])
                    for (int64_t i2 = k2_; i2 < c.big.ne[2]; i2 += c.small.ne[2])
                        for (int64_t i1 = k1; i1 < c.big.ne[1]; i1 += c.small.ne[1])
                            for (int64_t i0 = k0; i0 < c.big.ne[0]; i0 += c.small.ne[0]) {
                                acc += kh::get(a, i0, i1, i2, i3);
                                ref += kh::get(a, i0, i1, i2, i3);
                            }
                const float got = kh::get(out, k0, k1, k2_, k3);
                // Float addition is not associative, so exact equality pins the order in which the
                // tiles are added. A kernel that sums them in another order can fail here while
                // still being accurate.
                ASSERT_EQ(got, acc) << k2::str(c.big) << " -> " << k2::str(c.small);
                ASSERT_TRUE(k2::near(got, ref, 1e-5)) << k2::str(c.big) << " -> " << k2::str(c.small);
            });
        }
    }
}

TEST(KernelsRepeatBack, FourTilesOfTwo) {
    kh::runner           r;
    // Repeating 2,1 to 4,2 gives 2*2 = 4 tiles, so the way back yields 4*1.5 = 6 and 4*-2 = -8.
    // These values and their partial sums are exact in f32, hence the plain equality.
    struct dade_tensor * small = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 2, 1);
    kh::set(small, 1.5f, 0);
    kh::set(small, -2.0f, 1);
    struct dade_tensor * big  = dade_repeat_4d(r.ctx, small, 4, 2, 1, 1);
    struct dade_tensor * back = dade_repeat_back(r.ctx, big, small);
    // big is a source of back, so computing back fills it too and both can be read afterwards.
    r.compute_all(back);
    EXPECT_EQ(kh::values(big), (std::vector<float>{ 1.5f, -2, 1.5f, -2, 1.5f, -2, 1.5f, -2 }));
    EXPECT_EQ(kh::values(back), (std::vector<float>{ 6.0f, -8.0f }));
}

// ---------------------------------------------------------------------------
// CONCAT
// ---------------------------------------------------------------------------

TEST(KernelsConcat, JoinsAlongEveryDimension) {
    // rows of at most 32 bytes are moved inline: 8 floats on the bound, 9 past it
    const k2::shape base[] = { { { 3, 2, 2, 2 } }, { { 17, 5, 3, 1 } }, { { 1, 40, 1, 1 } }, { { 8, 3, 1, 1 } },
                               { { 9, 2, 1, 1 } } };
    // For F16 the 32-byte bound lies at 16 elements: there the 17-wide shape is the one past it,
    // and 8 and 9 both stay below.
    for (dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_I32 }) {
        for (const auto & s : base) {
            for (int dim = 0; dim < 4; ++dim) {
                for (k2::layout l : { k2::layout::contiguous, k2::layout::padded, k2::layout::transposed }) {
                    kh::runner r;
                    // b matches a except for being 2 longer along dim, so exchanged sources or a
                    // wrong split point cannot go unnoticed. For 3,2,2,2 and dim 1, b is 3,4,2,2
                    // and the result 3,6,2,2.
                    k2::shape  sb = s;
                    sb.ne[dim]    = s.ne[dim] + 2;
                    struct dade_tensor * a = k2::make(r.ctx, t, s, l);
                    // Only a takes the layout under test. b stays contiguous, so the two sources
                    // usually have different strides and each must be walked by its own.
                    struct dade_tensor * b = k2::make(r.ctx, t, sb, k2::layout::contiguous);
                    fill_bytes(a, 1);
                    fill_bytes(b, 2);
                    struct dade_tensor * out = dade_concat(r.ctx, a, b, dim);
                    r.compute_all(out);
                    const std::string what = std::string(dade_type_name(t)) + " " + k2::str(s) + " dim " +
                                             std::to_string(dim) + " " + k2::str(l);
                    kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                        int64_t j[4] = { i0, i1, i2, i3 };
                        // Below a's size along dim the element comes from a at the same index;
                        // beyond it the index is shifted into b. With a 3,2,2,2 and dim 1, output
                        // row 4 is row 4 - 2 = 2 of b.
                        if (j[dim] < s.ne[dim]) {
                            ASSERT_EQ(elem_bytes(out, i0, i1, i2, i3), elem_bytes(a, i0, i1, i2, i3)) << what;
                        } else {
                            j[dim] -= s.ne[dim];
                            ASSERT_EQ(elem_bytes(out, i0, i1, i2, i3), elem_bytes(b, j[0], j[1], j[2], j[3]))
                                << what;
                        }
                    });
                    // packed destination rows
                    ASSERT_EQ(out->nb[0], dade_type_size(t));
                }
            }
        }
    }
}

TEST(KernelsConcat, QuantisedRowsBlockByBlock) {
    kh::runner           r;
    // At 32 elements per block, a row of a holds two blocks and a row of b one, so a joined row is
    // three blocks or 96 elements.
    struct dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_Q8_0, 64, 3);
    struct dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_Q8_0, 32, 3);
    fill_bytes(a, 5);
    fill_bytes(b, 6);
    struct dade_tensor * out = dade_concat(r.ctx, a, b, 0);
    r.compute_all(out);
    ASSERT_EQ(out->ne[0], 96);
    const size_t blk = dade_type_size(DADE_TYPE_Q8_0);
    for (int64_t i1 = 0; i1 < 3; ++i1) {
        // The random bytes need not form meaningful quantised values, so rows are compared as raw
        // memory, each located through its tensor's own row stride.
        const uint8_t * y = (const uint8_t *) out->data + i1 * out->nb[1];
        EXPECT_EQ(memcmp(y, (const uint8_t *) a->data + i1 * a->nb[1], 2 * blk), 0) << "row " << i1;
        EXPECT_EQ(memcmp(y + 2 * blk, (const uint8_t *) b->data + i1 * b->nb[1], blk), 0) << "row " << i1;
    }
}

TEST(KernelsConcat, RowBatchesDoNotMixSources) {
    // dim 1 with 3 + 2 rows over many planes: any thread count gives the same
    kh::runner           r;
    struct dade_tensor * a = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 70, 3, 11);
    struct dade_tensor * b = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 70, 2, 11);
    // a holds 0 and upwards and b holds -1 and downwards, so the sign alone tells which source a
    // value came from. All the integers are small enough to be exact in f32.
    kh::fill(a, [](int64_t i) { return (float) i; });
    kh::fill(b, [](int64_t i) { return -(float) i - 1; });
    struct dade_tensor * out = dade_concat(r.ctx, a, b, 1);
    r.compute_all(out);
    kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        // Each plane has five rows: output rows 0 to 2 come from a, and rows 3 and 4 are rows 0
        // and 1 of b.
        const float want = i1 < 3 ? kh::get(a, i0, i1, i2, i3) : kh::get(b, i0, i1 - 3, i2, i3);
        ASSERT_EQ(kh::get(out, i0, i1, i2, i3), want);
    });
}

TEST(KernelsConcatDeath, BadDimensionIsRefused) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
    struct dade_tensor * out = dade_concat(r.ctx, a, a, 0);
    // The builder gets a valid dimension and the parameter is changed afterwards, so the range
    // check that fires is the one made at compute time. 4 is the first value past the valid range
    // 0 to 3.
    out->op_params[0]        = 4;
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("dim >= 0 && dim < 4"));
}

TEST(KernelsConcatDeath, MismatchedSourceIsRefusedBeforeReading) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 3);
    struct dade_tensor * out = dade_concat(r.ctx, a, a, 1);
    // The result was built as 4,6 from 3 + 3 rows. With a one-row second source the sum along dim
    // 1 is 3 + 1 = 4, which no longer equals 6.
    out->src[1]              = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 1);
    EXPECT_DEATH(kh::compute_once(r.ctx, out),
                 kh::assert_re("dst->ne[d] == (d == dim ? src0->ne[d] + src1->ne[d] : src0->ne[d])"));
}

} // namespace

}  // namespace test_kernels2_repeat
