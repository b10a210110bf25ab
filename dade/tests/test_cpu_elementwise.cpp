// Binary (ADD, SUB, MUL, DIV) and unary element-wise kernels run through the
// graph executor: every element equals the single-precision result of a
// scalar reference, converted once, at any thread count.

#include "test_cpu_util.h"

#include "dade-cpu/binary-ops.h"
#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/ops.h"

#include <cfloat>

#include <functional>
#include <string>

namespace test_cpu_elementwise {

using namespace cpu_test;

namespace {

// A node built by hand, for type pairs and layouts the constructors do not
// make.
dade_tensor * node(dade_context * ctx, dade_op op, dade_type type, dade_tensor * a, dade_tensor * b = nullptr,
                   int32_t p0 = 0) {
    // The result takes the shape of a, so only b can be broadcast.
    dade_tensor * t = dade_new_tensor(ctx, type, 4, a->ne);
    // Setting the fields directly bypasses the checks of the regular constructors, which lets the
    // death tests below hand the kernels types and shapes they refuse.
    t->op           = op;
    t->src[0]       = a;
    t->src[1]       = b;
    // The first parameter slot selects the function of a DADE_OP_UNARY node; for other operations
    // it stays 0.
    t->op_params[0] = p0;
    return t;
}

// ---------------------------------------------------------------------------
// Binary kernels
// ---------------------------------------------------------------------------

struct type_combo {
    // Types of src0, src1 and the destination, in that order.
    dade_type t0, t1, td;
};

// In the mixed entries src1 is always the f32 side. An f32 src0 with a half-precision src1 is not
// listed, and the kernels refuse it, as a death test below shows.
const type_combo kBinaryTypes[] = {
    {DADE_TYPE_F32, DADE_TYPE_F32, DADE_TYPE_F32},    {DADE_TYPE_F16, DADE_TYPE_F16, DADE_TYPE_F16},
    {DADE_TYPE_F16, DADE_TYPE_F32, DADE_TYPE_F16},    {DADE_TYPE_F16, DADE_TYPE_F32, DADE_TYPE_F32},
    {DADE_TYPE_BF16, DADE_TYPE_BF16, DADE_TYPE_BF16}, {DADE_TYPE_BF16, DADE_TYPE_F32, DADE_TYPE_BF16},
    {DADE_TYPE_BF16, DADE_TYPE_F32, DADE_TYPE_F32},
};

// a is also the shape of the result. Each extent of b divides the matching extent of a, which the
// modulo indexing in expect_binary relies on.
struct shape_case {
    int64_t a[4];
    int64_t b[4];
};

const shape_case kBroadcast[] = {
    {{16, 5, 3, 2}, {16, 5, 3, 2}}, // same shape
    {{16, 5, 3, 2}, {1, 1, 1, 1}},  // one value
    {{16, 5, 3, 2}, {1, 5, 3, 2}},  // one value per row
    {{21, 4, 1, 1}, {1, 4, 1, 1}},  // one value per row, a row past whole vectors
    {{12, 4, 1, 1}, {4, 4, 1, 1}},  // src1's row three times along each row
    {{16, 5, 3, 2}, {16, 1, 3, 1}}, // one row per plane
    {{37, 7, 2, 1}, {37, 7, 1, 1}}, // odd sizes, dimension 2 broadcast
    {{9, 3, 1, 1}, {9, 3, 1, 1}},   // fewer rows than threads
    {{1003, 5, 1, 1}, {1003, 5, 1, 1}}, // long rows with a tail of three
};

const dade_op kBinaryOps[] = {DADE_OP_ADD, DADE_OP_SUB, DADE_OP_MUL, DADE_OP_DIV};

float ref_binary(dade_op op, float a, float b) {
    switch (op) {
        case DADE_OP_ADD: return a + b;
        case DADE_OP_SUB: return a - b;
        case DADE_OP_MUL: return a * b;
        case DADE_OP_DIV: return a / b;
        // Not reached by the four operations of kBinaryOps; an operation added there needs its own
        // case here.
        default: return NAN;
    }
}

// Expected element (i0..i3) of a binary node, read back through a tensor of
// the destination type so that the final rounding is the core's.
void expect_binary(dade_op op, const dade_tensor * out, const dade_tensor * a, const dade_tensor * b,
                   dade_tensor * scratch, const std::string & what) {
    // Counts mismatches so that a broken kernel prints at most five failures per node instead of
    // one for every element.
    int bad = 0;
    for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const float x = get(a, i0, i1, i2, i3);
        // Broadcasting is index modulo extent: with a row of 12 against a row of 4, i0 = 9 reads
        // element 1 of b. An extent of 1 always gives index 0.
        const float y = get(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
        set(scratch, ref_binary(op, x, y), 0);
        // scratch must have the type of out. For an f16 node the f32 reference is rounded to f16
        // here, exactly once, before it is compared.
        const float want = get(scratch, 0);
        const float got  = get(out, i0, i1, i2, i3);
        // bad is only incremented on a mismatch, because && does not evaluate its right side for
        // equal values.
        if (!same_value(want, got) && bad++ < 5) {
            ADD_FAILURE() << what << " op " << dade_op_name(op) << " at [" << i0 << "," << i1 << "," << i2 << ","
                          << i3 << "]: want " << want << " got " << got;
        }
    });
}

TEST(CpuBinary, BroadcastAndTypesMatchTheScalarReferenceAtAnyThreadCount) {
    context ctx(64);
    // Sized for the largest thread count in the loop below, so one pool serves all runs.
    dade_threadpool_params tpp = dade_threadpool_params_default(8);
    tpp.poll = 0;
    dade_threadpool * pool = dade_threadpool_new(&tpp);
    std::mt19937 rng(7);

    for (const shape_case & sc : kBroadcast) {
        for (const type_combo & tc : kBinaryTypes) {
            dade_tensor * a = dade_new_tensor(ctx, tc.t0, 4, sc.a);
            dade_tensor * b = dade_new_tensor(ctx, tc.t1, 4, sc.b);
            fill_uniform(a, rng, -4.0f, 4.0f);
            // Divisors stay at 0.25 or above, so quotients are finite and at most 16 in size.
            // Division by zero has its own test further down.
            fill_uniform(b, rng, 0.25f, 3.0f);
            dade_tensor * outs[4];
            for (int k = 0; k < 4; ++k) {
                outs[k] = node(ctx, kBinaryOps[k], tc.td, a, b);
            }
            dade_cgraph * gf = graph_of(ctx, {outs[0], outs[1], outs[2], outs[3]});
            dade_tensor * scratch = dade_new_tensor_1d(ctx, tc.td, 1);

            // Holds the bytes of the single-threaded run for this shape and type combination, one
            // vector per operation.
            std::vector<uint8_t> first[4];
            // The run with one thread must stay first, since it fills the snapshots that the later
            // runs are compared with.
            for (int nt : {1, 2, 3, 8}) {
                ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
                for (int k = 0; k < 4; ++k) {
                    const std::string what = std::string(dade_type_name(tc.t0)) + "," + dade_type_name(tc.t1) +
                                             "->" + dade_type_name(tc.td) + " threads " + std::to_string(nt) +
                                             " a0=" + std::to_string(sc.a[0]) + " b0=" + std::to_string(sc.b[0]);
                    // Only one run needs the slow element by element reference. Equal bytes then
                    // carry that result over to the other thread counts, and would also reveal a
                    // change in the sign of a zero or the bits of a NaN.
                    if (nt == 1) {
                        expect_binary(kBinaryOps[k], outs[k], a, b, scratch, what);
                        first[k] = snapshot(outs[k]);
                    } else {
                        EXPECT_EQ(first[k], snapshot(outs[k])) << what;
                    }
                }
            }
        }
    }
    dade_threadpool_free(pool);
}

TEST(CpuBinary, StridedSrc1IsReadByIndexModuloItsRow) {
    context ctx(16);
    std::mt19937 rng(8);
    // src1 as a transposed view: its elements are not adjacent
    dade_tensor * a     = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 12, 5);
    dade_tensor * bfull = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 5, 12);
    // After the transpose this has rows of 4 against rows of 12 in a, so each row is used three
    // times while its elements are also strided.
    dade_tensor * bsmall = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 5, 4);
    fill_uniform(a, rng, -2.0f, 2.0f);
    fill_uniform(bfull, rng, 0.5f, 2.0f);
    fill_uniform(bsmall, rng, 0.5f, 2.0f);
    dade_tensor * bt  = dade_transpose(ctx, bfull);  // [12, 5], nb0 = 20
    dade_tensor * bts = dade_transpose(ctx, bsmall); // [4, 5]: broadcast along the row

    // Subtraction and division depend on operand order, so they would also show a strided path
    // that swaps its sources.
    dade_tensor * d1 = node(ctx, DADE_OP_SUB, DADE_TYPE_F32, a, bt);
    dade_tensor * d2 = node(ctx, DADE_OP_SUB, DADE_TYPE_F32, a, bts);
    dade_tensor * d3 = node(ctx, DADE_OP_DIV, DADE_TYPE_F32, a, bt);
    dade_tensor * d4 = node(ctx, DADE_OP_ADD, DADE_TYPE_F32, a, bts);
    dade_cgraph * gf = graph_of(ctx, {d1, d2, d3, d4});
    ASSERT_EQ(compute(gf, 3), DADE_STATUS_SUCCESS);

    dade_tensor * scratch = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    expect_binary(DADE_OP_SUB, d1, a, bt, scratch, "transposed src1");
    // Element (9, 2) of d2, for example, takes element (1, 2) of the view, which is element (2, 1)
    // of bsmall.
    expect_binary(DADE_OP_SUB, d2, a, bts, scratch, "transposed narrow src1");
    expect_binary(DADE_OP_DIV, d3, a, bt, scratch, "transposed src1");
    expect_binary(DADE_OP_ADD, d4, a, bts, scratch, "transposed narrow src1");
}

TEST(CpuBinary, SpecialValuesAndOperandOrder) {
    context ctx(4);
    // The same inputs serve every combination, because all finite values and expected results here
    // are exact in f16 and bf16 too.
    for (const type_combo & tc : kBinaryTypes) {
        dade_tensor * a = dade_new_tensor_1d(ctx, tc.t0, 6);
        dade_tensor * b = dade_new_tensor_1d(ctx, tc.t1, 6);
        // Read in pairs with bv: 6 and 3 check the order, 1/0 gives infinity, 0/0 NaN, infinity
        // times 0 NaN, -1/0 negative infinity, and NaN minus 1 stays NaN.
        const float av[6] = {6.0f, 1.0f, 0.0f, INFINITY, -1.0f, NAN};
        const float bv[6] = {3.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
        for (int i = 0; i < 6; ++i) {
            set(a, av[i], i);
            set(b, bv[i], i);
        }
        dade_tensor * sub = node(ctx, DADE_OP_SUB, tc.td, a, b);
        dade_tensor * div = node(ctx, DADE_OP_DIV, tc.td, a, b);
        dade_tensor * mul = node(ctx, DADE_OP_MUL, tc.td, a, b);
        ASSERT_EQ(compute(graph_of(ctx, {sub, div, mul}), 2), DADE_STATUS_SUCCESS);
        const std::string what = dade_type_name(tc.td);
        EXPECT_EQ(get(sub, 0), 3.0f) << what; // src0 stays on the left
        EXPECT_EQ(get(div, 0), 2.0f) << what;
        EXPECT_EQ(get(div, 1), INFINITY) << what;
        EXPECT_TRUE(std::isnan(get(div, 2))) << what;
        EXPECT_TRUE(std::isnan(get(mul, 3))) << what;
        EXPECT_EQ(get(div, 4), -INFINITY) << what;
        EXPECT_TRUE(std::isnan(get(sub, 5))) << what;
        if (tc.td == DADE_TYPE_BF16) {
            // a NaN result is stored as a quiet NaN of the same sign
            const uint16_t h = ((const dade_bf16_t *) div->data)[2].bits;
            EXPECT_EQ(h & 0x7f80, 0x7f80);
            EXPECT_NE(h & 0x0040, 0);
        }
    }
}

TEST(CpuBinary, InPlaceGivesTheSameValues) {
    context ctx(8);
    std::mt19937 rng(9);
    dade_tensor * a  = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 33, 7);
    dade_tensor * a2 = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 33, 7);
    dade_tensor * b  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 33, 1);
    fill_uniform(a, rng, -3.0f, 3.0f);
    fill_uniform(b, rng, -3.0f, 3.0f);
    // a2 must be copied before the graph runs, because the in-place node overwrites it with its
    // result.
    memcpy(a2->data, a->data, dade_nbytes(a));
    dade_tensor * out = dade_add(ctx, a, b);
    dade_tensor * inp = dade_add_inplace(ctx, a2, b);
    // Without shared memory the comparison below would say nothing about working in place, so this
    // is asserted first.
    ASSERT_EQ(inp->data, a2->data);
    ASSERT_EQ(compute(graph_of(ctx, {out, inp}), 4), DADE_STATUS_SUCCESS);
    EXPECT_EQ(snapshot(out), snapshot(inp));
}

// The AVX2/F16C form of the half-precision rows against an f32 row stores
// the portable form's bits: every length up to 40 and a long odd one (whole
// groups of eight and every tail), in place and apart, over values whose
// sums tie between two halves, overflow to infinity, fall to subnormals or
// zero, and carry NaN and infinite operands.
TEST(CpuBinary, HalfRowsAgainstF32VectorFormEqualsPortable) {
    // The vector routine is called directly below, past any run-time selection, and would execute
    // instructions the processor may not have.
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no AVX2/F16C on this machine";
    }
    std::mt19937                          rng(11);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    const float                           specials[] = {
        1.0f + 1.0f / 2048.0f,  // 1 + half an ulp of 1: a tie, kept even
        1.0f + 3.0f / 2048.0f,  // a tie rounding up
        65519.0f,               // just under the rounding to infinity
        65520.0f,               // the first value that rounds to infinity
        -70000.0f,
        3.0e-8f,                // subnormal in half precision
        -1.0e-9f,               // rounds to a negative zero
        NAN,
        -INFINITY,
        0.0f,
    };
    const enum dade_cpu_binary_kind kinds[] = { DADE_CPU_BINARY_ADD, DADE_CPU_BINARY_SUB, DADE_CPU_BINARY_MUL,
                                                DADE_CPU_BINARY_DIV };
    std::vector<int64_t> lengths;
    for (int64_t n = 0; n <= 40; ++n) {
        lengths.push_back(n);
    }
    // 1003 is 125 groups of eight and a tail of three. It is also the only length that reaches
    // every special value: the tenth is placed at index 66, while lengths up to 40 get no further
    // than the sixth.
    lengths.push_back(1003);
    for (const int64_t n : lengths) {
        std::vector<dade_fp16_t> a(static_cast<size_t>(n));
        std::vector<float>       b(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            // a is exactly 1 wherever b holds a special value. The product is then the special
            // value itself, which puts the described ties and overflows directly before the
            // rounding.
            a[size_t(i)] = dade_cpu_f32_to_f16(i % 7 == 3 ? 1.0f : u(rng));
            b[size_t(i)] = i % 7 == 3 ? specials[size_t(i / 7) % std::size(specials)] : u(rng);
        }
        for (const enum dade_cpu_binary_kind kind : kinds) {
            // inplace is copied afresh for each operation, since the call below destroys its
            // input. At length 0 all these vectors are empty and the routines must not touch their
            // pointers.
            std::vector<dade_fp16_t> want(static_cast<size_t>(n)), got(static_cast<size_t>(n)), inplace = a;
            dade_cpu_binary_row_f16_f32(kind, n, want.data(), a.data(), b.data());
            dade::cpu::avx2::binary_row_f16_f32(kind, n, got.data(), a.data(), b.data());
            // Source and destination are the same array, so each group has to be loaded before its
            // results are stored.
            dade::cpu::avx2::binary_row_f16_f32(kind, n, inplace.data(), inplace.data(), b.data());
            for (int64_t i = 0; i < n; ++i) {
                // Compares the stored 16-bit patterns, so NaN results and signed zeros have to
                // match exactly as well.
                ASSERT_EQ(got[size_t(i)], want[size_t(i)]) << "kind " << int(kind) << " length " << n << " at " << i;
                ASSERT_EQ(inplace[size_t(i)], want[size_t(i)]) << "in place, kind " << int(kind) << " length " << n;
            }
        }
    }
    // the portable form itself: one rounding of the f32 result
    const dade_fp16_t one = dade_cpu_f32_to_f16(1.0f);
    // Half-precision values just above 1 are 2^-10 apart, so 2^-11 lies midway between two of
    // them. These cases use fixed expected bits, whereas the loop above only compares the two
    // forms with each other.
    const float       b[] = { 1.0f / 2048.0f, 3.0f / 2048.0f, 65519.0f };
    dade_fp16_t       out[3], in[3] = { one, one, dade_cpu_f32_to_f16(0.0f) };
    dade_cpu_binary_row_f16_f32(DADE_CPU_BINARY_ADD, 3, out, in, b);
    EXPECT_EQ(out[0], 0x3C00);  // the tie 1 + 2^-11 stays at the even 1
    EXPECT_EQ(out[1], 0x3C02);  // 1 + 3 * 2^-11 goes up to the even 1 + 2^-9
    EXPECT_EQ(out[2], 0x7BFF);  // 65519 rounds down to 65504
}

using CpuBinaryDeathTest = ::testing::Test;

TEST_F(CpuBinaryDeathTest, RefusesOtherTypeCombinations) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    context ctx(4);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 8);
    dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_F16, 8);
    // f32 with an f16 src1 is outside kBinaryTypes, so the kernel must stop with a message naming
    // the types instead of reading src1 with the wrong element size.
    dade_tensor * d = node(ctx, DADE_OP_ADD, DADE_TYPE_F32, a, b);
    dade_cgraph * gf = graph_of(ctx, {d});
    EXPECT_DEATH(compute(gf, 1), "binary_op: unsupported types: dst: f32, src0: f32, src1: f16");
}

TEST_F(CpuBinaryDeathTest, RefusesSrc1ThatCannotBeRepeated) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    context ctx(4);
    dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 6, 4);
    dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 4);
    // A row of 4 does not fit a whole number of times into a row of 6. The destination has the
    // shape of a, so only the repeat half of the assertion can fail.
    dade_tensor * d = node(ctx, DADE_OP_MUL, DADE_TYPE_F32, a, b);
    dade_cgraph * gf = graph_of(ctx, {d});
    // The pattern is a regular expression, so the parentheses of the assertion text are escaped.
    // Rewording the assertion in the kernel means changing it here.
    EXPECT_DEATH(compute(gf, 1), "DADE_ASSERT\\(dade_can_repeat\\(src1, src0\\) && dade_are_same_shape\\(src0, dst\\)\\) failed");
}

// ---------------------------------------------------------------------------
// Unary kernels
// ---------------------------------------------------------------------------

struct unary_case {
    const char * name;
    dade_op      op;
    // Passed to node() as its first parameter; 0 for operations such as SQR that have their own op
    // code.
    int32_t      sub; // unary member for DADE_OP_UNARY
    // Takes the input after conversion to f32 and returns f32; rounding to the destination type is
    // left to the test.
    std::function<float(float)> ref;
};

// The functions as documented, written independently of the kernels.
const std::vector<unary_case> & unary_cases() {
    // Built once and never reordered: the test below finds the case of output k by the same index
    // k.
    static const std::vector<unary_case> cases = {
        {"ABS", DADE_OP_UNARY, DADE_UNARY_OP_ABS, [](float x) { return std::fabs(x); }},
        {"SGN", DADE_OP_UNARY, DADE_UNARY_OP_SGN, [](float x) { return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f; }},
        {"NEG", DADE_OP_UNARY, DADE_UNARY_OP_NEG, [](float x) { return -x; }},
        {"STEP", DADE_OP_UNARY, DADE_UNARY_OP_STEP, [](float x) { return x > 0 ? 1.0f : 0.0f; }},
        {"TANH", DADE_OP_UNARY, DADE_UNARY_OP_TANH, [](float x) { return std::tanh(x); }},
        {"ELU", DADE_OP_UNARY, DADE_UNARY_OP_ELU, [](float x) { return x > 0 ? x : std::expm1(x); }},
        {"RELU", DADE_OP_UNARY, DADE_UNARY_OP_RELU, [](float x) { return x > 0 ? x : 0.0f; }},
        {"SIGMOID", DADE_OP_UNARY, DADE_UNARY_OP_SIGMOID, [](float x) { return 1.0f / (1.0f + std::exp(-x)); }},
        {"HARDSIGMOID", DADE_OP_UNARY, DADE_UNARY_OP_HARDSIGMOID,
         [](float x) {
             float v = (x + 3.0f) / 6.0f;
             // The form of the comparison matters: NaN > 0 is false, so NaN takes the 0 branch. An
             // x of 0 gives 3/6 = 0.5.
             v = v > 0.0f ? v : 0.0f; // also takes NaN to 0
             return v < 1.0f ? v : 1.0f;
         }},
        {"EXP", DADE_OP_UNARY, DADE_UNARY_OP_EXP, [](float x) { return std::exp(x); }},
        {"HARDSWISH", DADE_OP_UNARY, DADE_UNARY_OP_HARDSWISH,
         [](float x) {
             float v = (x + 3.0f) / 6.0f;
             v = v > 0.0f ? v : 0.0f;
             v = v < 1.0f ? v : 1.0f;
             // The clamp turns NaN into 0, but multiplying by x brings it back, since NaN * 0 is
             // NaN. Negative infinity gives NaN as well, from infinity times 0.
             return x * v;
         }},
        {"SQR", DADE_OP_SQR, 0, [](float x) { return x * x; }},
        {"SQRT", DADE_OP_SQRT, 0, [](float x) { return std::sqrt(x); }},
        {"SIN", DADE_OP_SIN, 0, [](float x) { return std::sin(x); }},
        {"COS", DADE_OP_COS, 0, [](float x) { return std::cos(x); }},
        {"LOG", DADE_OP_LOG, 0, [](float x) { return std::log(x); }},
        {"EXPM1", DADE_OP_UNARY, DADE_UNARY_OP_EXPM1, [](float x) { return std::exp(x) - 1.0f; }},
        {"SOFTPLUS", DADE_OP_UNARY, DADE_UNARY_OP_SOFTPLUS,
         [](float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }},
        {"FLOOR", DADE_OP_UNARY, DADE_UNARY_OP_FLOOR, [](float x) { return std::floor(x); }},
        {"CEIL", DADE_OP_UNARY, DADE_UNARY_OP_CEIL, [](float x) { return std::ceil(x); }},
        {"ROUND", DADE_OP_UNARY, DADE_UNARY_OP_ROUND, [](float x) { return std::round(x); }},
        {"TRUNC", DADE_OP_UNARY, DADE_UNARY_OP_TRUNC, [](float x) { return std::trunc(x); }},
    };
    return cases;
}

// There are 24 values and they must fit into the first row of 40 in the test below. 20 and 21 lie
// on either side of the softplus switch, the halves test rounding direction, and 0.49999997 is the
// largest float below 0.5.
const float kSpecials[] = {0.0f,   -0.0f, NAN,   -NAN,        INFINITY, -INFINITY, 0.5f,  -0.5f,
                           2.5f,   -2.5f, 3.0f,  -3.0f,       20.0f,    21.0f,     1e-8f, -1e-8f,
                           -20.0f, 88.0f, -88.0f, 0.49999997f, 1.0f,    -1.0f,     7.75f, -1e30f};

struct unary_types {
    dade_type ts, td;
};

// The type is either kept or widened to f32. Narrowing from f32 to f16 is refused, as the death
// test at the end shows.
const unary_types kUnaryTypes[] = {
    {DADE_TYPE_F32, DADE_TYPE_F32},   {DADE_TYPE_F16, DADE_TYPE_F16}, {DADE_TYPE_BF16, DADE_TYPE_BF16},
    {DADE_TYPE_BF16, DADE_TYPE_F32},  {DADE_TYPE_F16, DADE_TYPE_F32},
};

TEST(CpuUnary, EveryKernelAndTypePairMatchesTheScalarReference) {
    context ctx(64);
    std::mt19937 rng(11);
    for (const unary_types & ut : kUnaryTypes) {
        // 3 rows of 40: special values first, the rest random
        dade_tensor * x = dade_new_tensor_2d(ctx, ut.ts, 40, 3);
        // The whole tensor is filled first and the special values are then written over the start
        // of row 0, which leaves 16 random values in that row.
        fill_uniform(x, rng, -6.0f, 6.0f);
        for (size_t i = 0; i < sizeof(kSpecials) / sizeof(kSpecials[0]); ++i) {
            set(x, kSpecials[i], (int64_t) i, 0);
        }
        std::vector<dade_tensor *> outs;
        for (const unary_case & uc : unary_cases()) {
            outs.push_back(node(ctx, uc.op, ut.td, x, nullptr, uc.sub));
        }
        // an ADD node gives the plan all threads, so every node is split
        dade_tensor * spread = dade_add(ctx, x, x);
        dade_cgraph * gf = dade_new_graph(ctx);
        for (dade_tensor * t : outs) {
            dade_build_forward_expand(gf, t);
        }
        dade_build_forward_expand(gf, spread);
        dade_tensor * scratch = dade_new_tensor_1d(ctx, ut.td, 1);

        // Indexed by kernel like outs. The run with one thread appends the entries in order of k,
        // so it has to come first.
        std::vector<std::vector<uint8_t>> first;
        for (int nt : {1, 2, 3, 8}) {
            ASSERT_EQ(compute(gf, nt), DADE_STATUS_SUCCESS);
            for (size_t k = 0; k < outs.size(); ++k) {
                const unary_case & uc = unary_cases()[k];
                if (nt == 1) {
                    int bad = 0;
                    for_each_index(outs[k], [&](int64_t i0, int64_t i1, int64_t, int64_t) {
                        // Read back from the tensor, so the reference sees the value after
                        // conversion to the source type. In f16, 0.49999997 becomes 0.5 and -1e30
                        // becomes negative infinity.
                        const float in = get(x, i0, i1);
                        set(scratch, uc.ref(in), 0);
                        const float want = get(scratch, 0);
                        const float got  = get(outs[k], i0, i1);
                        if (!same_value(want, got) && bad++ < 3) {
                            ADD_FAILURE() << uc.name << " " << dade_type_name(ut.ts) << "->" << dade_type_name(ut.td)
                                          << " x=" << in << " want " << want << " got " << got;
                        }
                    });
                    first.push_back(snapshot(outs[k]));
                } else {
                    EXPECT_EQ(first[k], snapshot(outs[k])) << uc.name << " threads " << nt;
                }
            }
        }
    }
}

TEST(CpuUnary, DocumentedValues) {
    context ctx(4);
    // Evaluates one function at one value through a graph of a single node, so these checks pass
    // through the executor like the others.
    auto run = [&](int32_t sub, float v) {
        dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
        set(x, v, 0);
        dade_tensor * y = node(ctx, DADE_OP_UNARY, DADE_TYPE_F32, x, nullptr, sub);
        EXPECT_EQ(compute(graph_of(ctx, {y}), 1), DADE_STATUS_SUCCESS);
        return get(y, 0);
    };
    // Compares bits because -0.0f == 0.0f is true; the result must be a positive zero. NaN is
    // neither above nor below 0, so it ends at 0 too.
    EXPECT_EQ(bits(run(DADE_UNARY_OP_SGN, NAN)), 0u);
    EXPECT_EQ(bits(run(DADE_UNARY_OP_SGN, -0.0f)), 0u);
    EXPECT_EQ(bits(run(DADE_UNARY_OP_RELU, NAN)), 0u);
    EXPECT_EQ(bits(run(DADE_UNARY_OP_RELU, -0.0f)), 0u);
    EXPECT_EQ(run(DADE_UNARY_OP_STEP, 0.0f), 0.0f);
    EXPECT_EQ(run(DADE_UNARY_OP_HARDSIGMOID, -3.0f), 0.0f);
    EXPECT_EQ(run(DADE_UNARY_OP_HARDSIGMOID, 3.0f), 1.0f);
    EXPECT_EQ(run(DADE_UNARY_OP_HARDSIGMOID, NAN), 0.0f);
    // Unlike HARDSIGMOID, whose clamp swallows NaN, this function multiplies by x and so keeps it.
    EXPECT_TRUE(std::isnan(run(DADE_UNARY_OP_HARDSWISH, NAN)));
    // Halves go away from zero. Rounding to even would give 0 here and 2 for 2.5.
    EXPECT_EQ(run(DADE_UNARY_OP_ROUND, 0.5f), 1.0f);
    EXPECT_EQ(run(DADE_UNARY_OP_ROUND, -0.5f), -1.0f);
    EXPECT_EQ(run(DADE_UNARY_OP_ROUND, 2.5f), 3.0f);
    EXPECT_EQ(run(DADE_UNARY_OP_ROUND, -2.5f), -3.0f);
    // Adding 0.5 and taking the floor would fail here, because 0.49999997f + 0.5f already rounds
    // to 1.0f.
    EXPECT_EQ(run(DADE_UNARY_OP_ROUND, 0.49999997f), 0.0f);
    // 20 still takes the logarithm path, whose result rounds to 20; only values above it are
    // returned unchanged. The two forms therefore meet without a step.
    EXPECT_EQ(run(DADE_UNARY_OP_SOFTPLUS, 20.0f), 20.0f);
    EXPECT_EQ(run(DADE_UNARY_OP_SOFTPLUS, 21.0f), 21.0f);
    // exp(1e-8) rounds to 1 in single precision, so subtracting 1 leaves 0. The kernel is expected
    // to compute exactly that, not the more accurate expm1.
    EXPECT_EQ(run(DADE_UNARY_OP_EXPM1, 1e-8f), 0.0f);
    EXPECT_NEAR(run(DADE_UNARY_OP_ELU, -1e-8f), -1e-8f, 1e-15f);
    // ELU does go through expm1, so a tiny negative input must not collapse to 0 as it does for
    // EXPM1 above.
    EXPECT_NE(run(DADE_UNARY_OP_ELU, -1e-8f), 0.0f);
}

// Softplus's and sigmoid's row routines take their exponential (and
// softplus its log(1 + x)) by fixed operations, in eight lanes where the
// vector form exists. Both forms must give the C library's bits
// (log1pf(expf(x)), 1 / (1 + expf(-x))): on runs of consecutive floats around
// every point where a computation changes its form (for softplus e = exp(x)
// crossing 0.41422, 2^-29 and 2^-54, 1 + e a power of two and 20; for both
// |x| past 88 and the exponential's underflow and overflow bounds; for
// sigmoid 1 + e rounding to 1 or to e), on special values and on random ones,
// for every row length up to 19 (the tails) and in place.
TEST(CpuUnary, ExpRowFormsGiveTheLibraryBits) {
    struct row_case {
        const char *       name;
        // The arguments are the element count, the destination and the source; the last two may be
        // the same array.
        void (*row)(int64_t, float *, const float *);
        float (*want)(float);
        // Points around which the test walks through neighbouring floats. A routine that gains a
        // new switch point needs that point added here.
        std::vector<float> centres;
        float              lo, hi; // the wider random values' range
    };
    const row_case cases[] = {
        {"softplus", dade_ops_softplus_row, [](float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); },
         {0.0f, std::log(3.0f), std::log(7.0f), std::log(0.41422f), -20.101268f, -37.42995f, 20.0f, 88.0f, -88.0f,
          88.72283f, -103.27893f, -103.97208f, -87.33655f},
         -110.0f, 30.0f},
        {"sigmoid", dade_ops_sigmoid_row, [](float x) { return 1.0f / (1.0f + std::exp(-x)); },
         {0.0f, 16.635532f, -16.635532f, 17.328680f, 88.0f, -88.0f, -88.72283f, 88.72283f, 103.27893f, 103.97208f,
          87.33655f},
         -110.0f, 110.0f},
    };
    for (const row_case & c : cases) {
        std::vector<float> xs = {0.0f, -0.0f, NAN, -NAN, INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, FLT_MIN, -FLT_MIN,
                                 1e-45f, -1e-45f, 1e-30f, -1e30f};
        for (float centre : c.centres) {
            float v = centre;
            for (int i = 0; i < 300; ++i) {
                // Steps 300 floats down from the centre. The next loop climbs 601 values, which
                // covers the 300 below, the centre and the 300 above. Around 0 these are all
                // subnormals and a zero.
                v = std::nextafter(v, -INFINITY);
            }
            for (int i = 0; i < 601; ++i, v = std::nextafter(v, INFINITY)) {
                xs.push_back(v);
            }
        }
        std::mt19937                          rng(5);
        // near covers the range where both functions bend and is used for every second value; wide
        // reaches into the overflow and underflow regions.
        std::uniform_real_distribution<float> wide(c.lo, c.hi), near(-8.0f, 4.0f);
        for (int i = 0; i < 3000; ++i) {
            xs.push_back(i % 2 ? wide(rng) : near(rng));
        }
        std::vector<float> y(xs.size());
        for (bool portable : {false, true}) {
            const std::string what = std::string(c.name) + (portable ? ", portable" : ", vector");
            // Switches process-wide state that both row routines consult. With false the vector
            // form runs where the machine has one.
            dade_ops_force_portable(portable);
            c.row((int64_t) xs.size(), y.data(), xs.data());
            int bad = 0;
            for (size_t i = 0; i < xs.size(); ++i) {
                if (!same_value(c.want(xs[i]), y[i]) && bad++ < 5) {
                    ADD_FAILURE() << what << " x=" << xs[i] << " (bits " << std::hex << bits(xs[i]) << std::dec
                                  << ") want " << c.want(xs[i]) << " got " << y[i];
                }
            }
            // bad keeps counting after the fifth printed mismatch, so this reports the full total.
            EXPECT_EQ(bad, 0) << what;
            // every length to 19 from a moving start, and in place
            for (int64_t n = 0; n < 20; ++n) {
                // Each length starts elsewhere, at 0, 37, 74 and so on, wrapping to 22 for n = 6,
                // so the tails meet different values. The start stays below 200 and the length
                // below 20, well inside xs.
                const int64_t start = (n * 37) % 200;
                // out has one element more than the row, preset to -7, to catch a tail stored as a
                // whole vector. inplace holds exactly n elements.
                std::vector<float> out(n + 1, -7.0f), inplace(xs.begin() + start, xs.begin() + start + n);
                c.row(n, out.data(), xs.data() + start);
                c.row(n, inplace.data(), inplace.data());
                for (int64_t i = 0; i < n; ++i) {
                    EXPECT_TRUE(same_value(c.want(xs[start + i]), out[i])) << what << ", n " << n << " i " << i;
                    EXPECT_TRUE(same_value(c.want(xs[start + i]), inplace[i]))
                        << what << ", in place, n " << n << " i " << i;
                }
                EXPECT_EQ(out[n], -7.0f) << what << ", written past the row, n " << n;
            }
        }
        // Without this reset, later tests in the same process would run only the portable form.
        dade_ops_force_portable(false);
    }
}

TEST(CpuUnary, XieluUsesItsFourParameters) {
    context ctx(4);
    const float alpha_n = 0.8f, alpha_p = 0.6f, beta = 0.5f, eps = -1e-6f;
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 9, 2);
    const float xs[9] = {0.0f, 1.0f, -1.0f, 2.5f, -3.0f, NAN, 1e-7f, -1e-7f, 10.0f};
    // The second row holds the doubled values, so both rows have inputs on each side of 0 and a
    // NaN.
    for (int r = 0; r < 2; ++r) {
        for (int i = 0; i < 9; ++i) {
            set(x, xs[i] * (float) (r + 1), i, r);
        }
    }
    dade_tensor * y = dade_xielu(ctx, x, alpha_n, alpha_p, beta, eps);
    // The ADD node lets the plan keep three threads whatever count the other node asks for.
    ASSERT_EQ(compute(graph_of(ctx, {y, dade_add(ctx, x, x)}), 3), DADE_STATUS_SUCCESS);
    // Slot 0 is skipped because it holds the function selector; the four parameters follow it.
    // They are read back from the node, so the reference uses what the kernel is given, and the
    // test does not check how dade_xielu derives them from its arguments. memcpy reinterprets the
    // stored integers as floats without breaking aliasing rules.
    float p[5];
    memcpy(p, y->op_params, sizeof(p));
    const float an = p[1], ap = p[2], b = p[3], e = p[4];
    for_each_index(y, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
        const float v = get(x, i0, i1);
        float want;
        if (v > 0.0f) {
            // v * v * ap + v * b with the last product fused into the sum, so it is rounded once.
            // Separate multiplication and addition could differ in the last bit.
            want = std::fma(v, ap * v, b * v);
        } else {
            // Zero and NaN arrive here as well, since neither is above 0. fmin returns the other
            // argument for a NaN, so m becomes e, and it is the subtraction of v in the next step
            // that keeps the result NaN.
            const float m = std::fmin(v, e);
            want = std::fma(std::expm1(m) - v, an, b * v);
        }
        EXPECT_TRUE(same_value(want, get(y, i0, i1))) << v;
    });
    // at 0 with a negative eps the result is expm1(eps) * a_n, not 0
    EXPECT_NE(get(y, 0, 0), 0.0f);
    EXPECT_TRUE(std::isnan(get(y, 5, 0)));
}

TEST(CpuUnary, RowStridedViewsAndInPlace) {
    context ctx(8);
    std::mt19937 rng(12);
    dade_tensor * base = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 8, 12);
    fill_uniform(base, rng, -2.0f, 2.0f);
    // rows at twice the row size
    dade_tensor * v = dade_view_2d(ctx, base, 8, 6, 2 * base->nb[1], 0);
    dade_tensor * y = dade_tanh(ctx, v);
    dade_tensor * z = dade_xielu(ctx, v, 0.8f, 0.6f, 0.5f, -1e-6f);
    ASSERT_EQ(compute(graph_of(ctx, {y, z}), 2), DADE_STATUS_SUCCESS);
    for_each_index(y, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
        EXPECT_EQ(bits(get(y, i0, i1)), bits(std::tanh(get(base, i0, 2 * i1))));
    });

    // in place: the same values as out of place
    dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_BF16, 17, 3);
    fill_uniform(a, rng, -2.0f, 2.0f);
    dade_tensor * out = dade_sigmoid(ctx, a);
    ASSERT_EQ(compute(graph_of(ctx, {out}), 1), DADE_STATUS_SUCCESS);
    // The snapshot has to be taken before the second graph runs. The two nodes also need separate
    // graphs, because the in-place one overwrites the source of the other.
    const auto want = snapshot(out);
    dade_tensor * inp = dade_sigmoid_inplace(ctx, a);
    ASSERT_EQ(compute(graph_of(ctx, {inp}), 1), DADE_STATUS_SUCCESS);
    // Compares the memory of a itself, which shows that the result landed in the source's storage.
    EXPECT_EQ(snapshot(a), want);
}

using CpuUnaryDeathTest = ::testing::Test;

TEST_F(CpuUnaryDeathTest, RefusesOtherTypePairsAndLayouts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    context ctx(4);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 4);
    dade_tensor * y = node(ctx, DADE_OP_UNARY, DADE_TYPE_F16, x, nullptr, DADE_UNARY_OP_ABS);
    // Graphs are built outside EXPECT_DEATH, so only the compute call can cause the expected exit.
    dade_cgraph * g1 = graph_of(ctx, {y});
    EXPECT_DEATH(compute(g1, 1), "unary_op: unsupported types: dst: f16, src0: f32");

    // a transposed source: elements not adjacent
    dade_tensor * t  = dade_transpose(ctx, x);
    dade_tensor * y2 = node(ctx, DADE_OP_SQR, DADE_TYPE_F32, t);
    dade_cgraph * g2 = graph_of(ctx, {y2});
    EXPECT_DEATH(compute(g2, 1),
                 "DADE_ASSERT\\(dade_is_contiguous_rows\\(src0\\) && dade_is_contiguous_rows\\(dst\\) && "
                 "dade_are_same_shape\\(src0, dst\\)\\) failed");

    // dimension 2 not packed over dimension 1: fine for the 22, not XIELU
    dade_tensor * base = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 8, 12);
    // Each plane uses two rows but the next one starts four rows later, so the view covers rows 0,
    // 1, 4, 5, 8 and 9 of base. Rows are packed, planes are not.
    dade_tensor * v3   = dade_view_3d(ctx, base, 8, 2, 3, base->nb[1], 4 * base->nb[1], 0);
    dade_tensor * ok   = dade_abs(ctx, v3);
    // Runs in the test process itself as the counterpart of the death below: the same view must be
    // accepted by ABS.
    EXPECT_EQ(compute(graph_of(ctx, {ok}), 2), DADE_STATUS_SUCCESS);
    dade_tensor * bad  = dade_xielu(ctx, v3, 0.8f, 0.6f, 0.5f, -1e-6f);
    dade_cgraph * g3   = graph_of(ctx, {bad});
    EXPECT_DEATH(compute(g3, 1), "DADE_ASSERT\\(dade_is_contiguous_1\\(src0\\)");
}

} // namespace

}  // namespace test_cpu_elementwise
