// Shape and layout queries over hand-made records: every rule is a pure
// function of type, extents and strides.

#include "test_core_util.h"

#include <string>

namespace test_core_shape {

using namespace core_test;

namespace {

// Builds a bare record so a test can pair extents with strides of its own choosing, innermost
// dimension first. Neither list may exceed four entries, as the copy loops do not check. Strides
// left out stay 0 from memset, so callers pass all four.
dade_tensor make(dade_type type, std::initializer_list<int64_t> ne, std::initializer_list<size_t> nb) {
    dade_tensor t;
    memset(&t, 0, sizeof(t));
    t.type = type;
    int i = 0;
    for (int64_t v : ne) {
        t.ne[i++] = v;
    }
    // Extents left out become 1, not 0: { 7 } turns into 7x1x1x1 and still counts 7 elements,
    // while a 0 would make the tensor empty.
    for (; i < 4; i++) {
        t.ne[i] = 1;
    }
    i = 0;
    for (size_t v : nb) {
        t.nb[i++] = v;
    }
    return t;
}

// Expected answers, one flag per query.
struct Layout {
    const char * what;
    dade_tensor t;
    int64_t nelements;
    // The span from the first byte to the end of the last element. Extents 4x3 with strides 4 and
    // 32 give 4 + 3 * 4 + 2 * 32 = 80, though the 12 floats fill only 48. For quantized types the
    // innermost term counts whole blocks, 64 * 18 / 32 = 36.
    size_t  nbytes;
    int     n_dims;
    // c1 and c2 leave the strides of dimensions 1 to n free and want the outer ones to follow from
    // them; to1 to to3 want packing only below dimension n. In the last row the stride 64 instead
    // of 5 * 12 = 60 sits in dimension 3, so the to flags hold while c1 and c2 fail.
    bool contiguous, c1, c2, to1, to2, to3, rows, allocated, transposed, permuted, channels;
};

} // namespace

TEST(CoreShape, LayoutTable) {
    // A dimension of extent 1 is excused from packing, but its stride still counts elsewhere. In
    // the 5x1x7 row 999 leaves the tensor contiguous, yet 999 > 20 marks it permuted, and c1
    // expects 1 * 999 in dimension 2, finds 20 and fails.
    const Layout cases[] = {
        { "f32 4x3 contiguous", make(DADE_TYPE_F32, { 4, 3 }, { 4, 16, 48, 48 }),
          12, 48, 2, true, true, true, true, true, true, true, true, false, false, false },
        { "its transpose", make(DADE_TYPE_F32, { 3, 4 }, { 16, 4, 48, 48 }),
          12, 4 + 2 * 16 + 3 * 4, 2, false, false, false, false, false, false, false, true, true, true, false },
        { "every second row of 4x6", make(DADE_TYPE_F32, { 4, 3 }, { 4, 32, 96, 96 }),
          12, 4 + 3 * 4 + 2 * 32, 2, false, true, true, true, false, false, true, false, false, false, false },
        { "q4_0 64x2", make(DADE_TYPE_Q4_0, { 64, 2 }, { 18, 36, 72, 72 }),
          128, 64 * 18 / 32 + 36, 2, true, true, true, true, true, true, true, true, false, false, false },
        // the strides creation gives an empty tensor make it count as transposed
        { "empty 0x5", make(DADE_TYPE_F32, { 0, 5 }, { 4, 0, 0, 0 }),
          0, 0, 2, true, true, true, true, true, true, true, true, true, true, false },
        { "scalar", make(DADE_TYPE_F32, { 1 }, { 4, 4, 4, 4 }),
          1, 4, 1, true, true, true, true, true, true, true, true, false, false, false },
        { "5x1x7 with a free stride in the unit dimension", make(DADE_TYPE_F32, { 5, 1, 7 }, { 4, 999, 20, 140 }),
          35, 140, 3, true, false, true, true, true, true, true, true, false, true, false },
        { "2x3x4 with permuted dims 1 and 2", make(DADE_TYPE_F32, { 2, 3, 4 }, { 4, 32, 8, 96 }),
          24, 4 + 1 * 4 + 2 * 32 + 3 * 8, 3, false, false, true, true, false, false, true, true, false, true, false },
        { "channels innermost (whcn -> cwhn)", make(DADE_TYPE_F32, { 4, 3, 2 }, { 8, 32, 4, 96 }),
          24, 4 + 3 * 8 + 2 * 32 + 1 * 4, 3, false, false, false, false, false, false, false, true, false, true, true },
        { "4-d contiguous f16", make(DADE_TYPE_F16, { 3, 2, 5, 7 }, { 2, 6, 12, 60 }),
          210, 420, 4, true, true, true, true, true, true, true, true, false, false, false },
        { "4-d with a gap above dimension 2", make(DADE_TYPE_F16, { 3, 2, 5, 7 }, { 2, 6, 12, 64 }),
          210, 2 + 2 * 2 + 1 * 6 + 4 * 12 + 6 * 64, 4, false, false, false, true, true, true, true, false, false, false, false },
    };
    for (const Layout & c : cases) {
        SCOPED_TRACE(c.what);
        const dade_tensor * t = &c.t;
        EXPECT_EQ(dade_nelements(t), c.nelements);
        EXPECT_EQ(dade_nbytes(t), c.nbytes);
        EXPECT_EQ(dade_n_dims(t), c.n_dims);
        EXPECT_EQ(dade_is_contiguous(t), c.contiguous);
        EXPECT_EQ(dade_is_contiguous_0(t), c.contiguous);
        EXPECT_EQ(dade_is_contiguous_1(t), c.c1);
        EXPECT_EQ(dade_is_contiguous_2(t), c.c2);
        EXPECT_EQ(dade_is_contiguous_to_1(t), c.to1);
        EXPECT_EQ(dade_is_contiguous_to_2(t), c.to2);
        EXPECT_EQ(dade_is_contiguous_to_3(t), c.to3);
        EXPECT_EQ(dade_is_contiguous_rows(t), c.rows);
        // Holds when the span equals the content, whatever the order. The transpose spans 4 + 2 *
        // 16 + 3 * 4 = 48 bytes for 12 floats and passes; every second row spans 80 and does not.
        EXPECT_EQ(dade_is_contiguously_allocated(t), c.allocated);
        EXPECT_EQ(dade_is_transposed(t), c.transposed);
        EXPECT_EQ(dade_is_permuted(t), c.permuted);
        EXPECT_EQ(dade_is_contiguous_channels(t), c.channels);
    }
}

TEST(CoreShape, CountsAndPadding) {
    const dade_tensor three = make(DADE_TYPE_F32, { 3 }, { 4, 12, 12, 12 });
    EXPECT_EQ(dade_nbytes(&three), 12u);
    EXPECT_EQ(dade_nbytes_pad(&three), 16u);

    const dade_tensor t = make(DADE_TYPE_F32, { 5, 1, 7, 1 }, { 4, 20, 20, 140 });
    EXPECT_EQ(dade_n_dims(&t), 3);
    EXPECT_EQ(dade_nrows(&t), 7);

    const dade_tensor neg = make(DADE_TYPE_F32, { 4, -1 }, { 4, 16, 16, 16 });
    // The plain span sum would be 4 + 3 * 4 - 2 * 16 = -16, which wraps to a huge size_t, so a
    // negative extent has to yield 0 instead.
    EXPECT_EQ(dade_nbytes(&neg), 0u);

    const dade_tensor zero_last = make(DADE_TYPE_F32, { 4, 3, 2, 0 }, { 4, 16, 48, 96 });
    EXPECT_TRUE(dade_is_empty(&zero_last));
    EXPECT_EQ(dade_nbytes(&zero_last), 0u);
    EXPECT_EQ(dade_nelements(&zero_last), 0);
}

TEST(CoreShape, ShapePredicates) {
    // Each shape class includes the narrower ones, so a scalar is also a vector, a matrix and 3d.
    // Emptiness is judged apart: 0x5 is a matrix and empty at once.
    struct Case { std::initializer_list<int64_t> ne; bool scalar, vector, matrix, is3d, empty; };
    const Case cases[] = {
        { { 1 },          true,  true,  true,  true,  false },
        { { 7 },          false, true,  true,  true,  false },
        { { 7, 2 },       false, false, true,  true,  false },
        { { 7, 1, 2 },    false, false, false, true,  false },
        { { 1, 1, 1, 2 }, false, false, false, false, false },
        { { 0, 5 },       false, false, true,  true,  true  },
        { { 5, 5, 5, 0 }, false, false, false, false, true  },
    };
    for (const Case & c : cases) {
        const dade_tensor t = make(DADE_TYPE_F32, c.ne, { 4, 4, 4, 4 });
        EXPECT_EQ(dade_is_scalar(&t), c.scalar);
        EXPECT_EQ(dade_is_vector(&t), c.vector);
        EXPECT_EQ(dade_is_matrix(&t), c.matrix);
        EXPECT_EQ(dade_is_3d(&t), c.is3d);
        EXPECT_EQ(dade_is_empty(&t), c.empty);
    }
}

TEST(CoreShape, Repeat) {
    struct Case { std::initializer_list<int64_t> a, b; bool can, rows; };
    // a fits onto b when each extent of b is a multiple of a's: 6 % 3 is 0, but 5 % 3 is 2. An
    // empty a would mean a modulo by zero, so it follows its own rule and fits only an empty b,
    // even with 5 against 3. The rows variant also wants equal innermost extents, hence 4x5 onto
    // 0x5 passes the first check and fails the second.
    const Case cases[] = {
        { { 1, 3 },       { 4, 6 },       true,  false },
        { { 1, 3 },       { 4, 5 },       false, false },
        { { 4, 1 },       { 4, 3 },       true,  true  },
        { { 3, 1 },       { 4, 3 },       false, false },
        { { 1, 1, 1, 1 }, { 4, 3, 2, 5 }, true,  false },
        { { 4, 3, 2, 5 }, { 4, 3, 2, 5 }, true,  true  },
        { { 4, 3, 2, 5 }, { 4, 3, 2, 10 }, true, true  },
        { { 0, 5 },       { 0, 3 },       true,  true  },
        { { 0, 5 },       { 4, 5 },       false, false },
        { { 4, 5 },       { 0, 5 },       true,  false },
        { { 1, 4 },       { 64, 4 },      true,  false },
    };
    for (const Case & c : cases) {
        const dade_tensor a = make(DADE_TYPE_F32, c.a, { 4, 4, 4, 4 });
        const dade_tensor b = make(DADE_TYPE_F32, c.b, { 4, 4, 4, 4 });
        EXPECT_EQ(dade_can_repeat(&a, &b), c.can) << a.ne[0] << "x" << a.ne[1] << " onto " << b.ne[0] << "x" << b.ne[1];
        EXPECT_EQ(dade_can_repeat_rows(&a, &b), c.rows) << a.ne[0] << "x" << a.ne[1];
    }
}

TEST(CoreShape, SameShapeAndStride) {
    // a and b share extents but not strides; a and c share strides but differ in the outermost
    // extent. Each query must ignore what the other one looks at.
    const dade_tensor a = make(DADE_TYPE_F32, { 4, 3 }, { 4, 16, 48, 48 });
    const dade_tensor b = make(DADE_TYPE_F16, { 4, 3 }, { 2, 8, 24, 24 });
    const dade_tensor c = make(DADE_TYPE_F32, { 4, 3, 1, 2 }, { 4, 16, 48, 48 });
    EXPECT_TRUE(dade_are_same_shape(&a, &b));
    EXPECT_FALSE(dade_are_same_stride(&a, &b));
    EXPECT_FALSE(dade_are_same_shape(&a, &c));
    EXPECT_TRUE(dade_are_same_stride(&a, &c));
}

}  // namespace test_core_shape
