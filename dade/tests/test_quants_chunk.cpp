// dade_quantize_chunk, the CPU per-type table and the refusal of the grid
// i-quant types.
#include "test_quants_common.h"

#include "dade-quantize.h"

#include <thread>

namespace test_quants_chunk {

using namespace qtest;

namespace {

::testing::Environment * const cpu_env = ::testing::AddGlobalTestEnvironment(new CpuTables);

// A build that only reads f8_e4m3 (DADE_TEST_F8_E4M3_READ_ONLY) has no
// quantiser and no dot product for it: the chunk quantiser refuses the type
// by name, and its CPU row is empty.
#if defined(DADE_TEST_F8_E4M3_READ_ONLY)
const bool kF8Writable = false;
#else
const bool kF8Writable = true;
#endif

// The f16 row of a build whose f16 weights multiply f16 activations
// (DADE_TEST_F16_DOT_F16).
#if defined(DADE_TEST_F16_DOT_F16)
const enum dade_type kF16Operand = DADE_TYPE_F16;
#else
// The Rows test compares the f16 row's vec_dot_type with this value, so the type that f16 weights
// multiply is fixed per build and not probed at run time.
const enum dade_type kF16Operand = DADE_TYPE_F32;
#endif

// Death tests run in the threadsafe style, in which googletest starts the test binary again for
// the dying statement instead of continuing in a bare fork. That matters in a program where other
// tests start threads, since a fork copies only the calling thread and may inherit locks that
// nobody will release.
class QuantsDeath : public ::testing::Test {
  protected:
    // googletest restores its flags after each test, so this setting has to be made in SetUp and
    // does not leak into tests outside the fixture.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Chunks quantised on several threads write exactly the bytes of one call.
TEST(QuantsChunk, ThreadsWriteTheSameBytesAsOneCall) {
    // 512 values are two blocks of 256, so a row is whole for the K types as well as for the types
    // with smaller blocks.
    const int64_t nrows = 24, n_per_row = 512;
    const auto    x     = gaussian((size_t) (nrows * n_per_row), 42);
    // The importance weights hold one value per column, n_per_row in all, and are shared by all
    // rows; that is why each thread below can pass the same pointer whatever its first row.
    const auto    imat  = uniform((size_t) n_per_row, 43, 0.1f, 4.0f);
    const enum dade_type types[] = { DADE_TYPE_Q4_0, DADE_TYPE_Q5_1, DADE_TYPE_Q4_K, DADE_TYPE_Q6_K,
                                     DADE_TYPE_IQ4_XS, DADE_TYPE_TQ1_0, DADE_TYPE_F16, DADE_TYPE_BF16,
                                     DADE_TYPE_F32, DADE_TYPE_F8_E4M3, DADE_TYPE_NVFP4 };
    for (enum dade_type t : types) {
        if (t == DADE_TYPE_F8_E4M3 && !kF8Writable) {
            continue; // refused, below
        }
        // The cast gives both list elements the type const float *; a bare nullptr would leave the
        // loop's list type impossible to deduce.
        for (const float * im : { (const float *) nullptr, imat.data() }) {
            SCOPED_TRACE(std::string(dade_type_name(t)) + (im ? " weighted" : ""));
            const size_t row_size = dade_row_size(t, n_per_row);
            // The two buffers start with different fill bytes, so a byte that neither path writes
            // still differs in the final comparison instead of passing unnoticed.
            std::vector<uint8_t> one(nrows * row_size, 0xCD), many(nrows * row_size, 0xEF);
            EXPECT_EQ(dade_quantize_chunk(t, x.data(), one.data(), 0, nrows, n_per_row, im), nrows * row_size);
            const int nthreads = 4;
            std::vector<std::thread> threads;
            std::vector<size_t>      written(nthreads);
            for (int th = 0; th < nthreads; ++th) {
                // th is captured by value because the loop changes it while the threads run. The
                // rest is captured by reference and outlives the threads, which are joined in this
                // same scope; each thread writes its own element of written and its own rows of
                // many.
                threads.emplace_back([&, th] {
                    // Multiplying before dividing makes each range end where the next begins, even
                    // for a row count that 4 does not divide. Here the ranges are 0-6, 6-12, 12-18
                    // and 18-24.
                    const int64_t r0 = nrows * th / nthreads, r1 = nrows * (th + 1) / nthreads;
                    // The start is counted in values, not rows, and the destination is the base of
                    // the whole buffer, because the function finds the output offset itself. For
                    // thread 1 the start is 6 * 512 = 3072, which for q4_0 with 288 bytes a row
                    // lands at byte 1728.
                    written[th] = dade_quantize_chunk(t, x.data(), many.data(), r0 * n_per_row, r1 - r0, n_per_row, im);
                });
            }
            for (auto & th : threads) th.join();
            // The sum is read only after the joins. It shows that the chunks' return values cover
            // their own rows alone, since counting skipped rows would push it past nrows *
            // row_size.
            size_t total = 0;
            for (size_t w : written) total += w;
            EXPECT_EQ(total, nrows * row_size);
            EXPECT_EQ(one, many);
        }
    }
}

TEST_F(QuantsDeath, ReadOnlyF8E4M3IsRefusedByName) {
    if (kF8Writable) {
        GTEST_SKIP() << "f8_e4m3 has its quantiser in this build";
    }
    const auto x = gaussian(64, 46);
    std::vector<uint8_t> d(64);
    EXPECT_DEATH(dade_quantize_chunk(DADE_TYPE_F8_E4M3, x.data(), d.data(), 0, 1, 64, nullptr),
                 "dade_quantize_chunk: type f8_e4m3 has no quantiser in this build");
}

TEST(QuantsChunk, OffsetsAndResults) {
    const auto x = gaussian(3 * 4096, 44);
    // A q4_0 row of 4096 values is 128 blocks of 18 bytes, 2304 bytes, so the buffer holds three
    // rows.
    std::vector<uint8_t> dst(3 * 2304, 0xAB);
    // Starting at value 4096 skips row 0 and writes rows 1 and 2. The result counts the two
    // written rows, 4608 bytes, and not the skipped one.
    EXPECT_EQ(dade_quantize_chunk(DADE_TYPE_Q4_0, x.data(), dst.data(), 4096, 2, 4096, nullptr), 2u * 2304u);
    for (size_t i = 0; i < 2304; ++i) ASSERT_EQ(dst[i], 0xAB);
    std::vector<uint8_t> ref(2 * 2304);
    // The reference routine knows no rows, only a count of values, so both rows go through one
    // call; the bytes agree because q4_0 blocks are independent of each other.
    quantize_row_q4_0_ref(x.data() + 4096, ref.data(), 2 * 4096);
    EXPECT_EQ(0, memcmp(dst.data() + 2304, ref.data(), ref.size()));

    const float f[6] = { 1, 2, 3, 4, 5, 6 };
    dade_fp16_t h[6];
    // Types with one value per block allow rows as short as 3 values: two rows of 3 halves give 12
    // bytes.
    EXPECT_EQ(dade_quantize_chunk(DADE_TYPE_F16, f, h, 0, 2, 3, nullptr), 12u);
    EXPECT_EQ(h[5], dade_fp32_to_fp16(6.0f));
    float g[6] = {};
    // One row from value 3 gives 3 * 4 = 12 bytes, written at g[3] to g[5]; g[2] must keep its
    // zero.
    EXPECT_EQ(dade_quantize_chunk(DADE_TYPE_F32, f, g, 3, 1, 3, nullptr), 12u);
    EXPECT_EQ(g[2], 0.0f);
    EXPECT_EQ(g[3], 4.0f);
    EXPECT_EQ(g[5], 6.0f);
    dade_bf16_t b[6];
    EXPECT_EQ(dade_quantize_chunk(DADE_TYPE_BF16, f, b, 0, 2, 3, nullptr), 12u);
    EXPECT_EQ(b[1].bits, dade_fp32_to_bf16(2.0f).bits);
    // Zero rows is a valid request that returns 0 and trips no check.
    EXPECT_EQ(dade_quantize_chunk(DADE_TYPE_Q4_0, x.data(), dst.data(), 0, 0, 4096, nullptr), 0u);
}

TEST(QuantsChunk, RequiresImatrix) {
    EXPECT_TRUE(dade_quantize_requires_imatrix(DADE_TYPE_IQ2_XXS));
    EXPECT_TRUE(dade_quantize_requires_imatrix(DADE_TYPE_IQ2_XS));
    EXPECT_TRUE(dade_quantize_requires_imatrix(DADE_TYPE_IQ1_S));
    for (enum dade_type t : { DADE_TYPE_IQ1_M, DADE_TYPE_IQ2_S, DADE_TYPE_Q4_0, DADE_TYPE_IQ4_XS, DADE_TYPE_F32 }) {
        EXPECT_FALSE(dade_quantize_requires_imatrix(t)) << dade_type_name(t);
    }
    // Nothing is compared here: the pair passes as long as neither call aborts.
    dade_quantize_init(DADE_TYPE_Q4_K);
    dade_quantize_free();
}

TEST_F(QuantsDeath, ChunkChecks) {
    std::vector<float>   x(8192, 1.0f);
    std::vector<uint8_t> d(1 << 16);
    // A start of 16 splits a 32-value block and is no multiple of the row length either, so the
    // expected message also fixes that the block check comes before the row check.
    EXPECT_DEATH(dade_quantize_chunk(DADE_TYPE_Q4_0, x.data(), d.data(), 16, 1, 4096, nullptr),
                 "start % type_traits\\[type\\].blck_size == 0");
    // 4096 is a whole number of blocks but leaves 1096 when divided by 3000, so only the row check
    // on the start can stop this call with the expected text.
    EXPECT_DEATH(dade_quantize_chunk(DADE_TYPE_Q4_0, x.data(), d.data(), 4096, 1, 3000, nullptr),
                 "start % n_per_row == 0");
    // q8_1 and q8_K pass the argument checks, with rows of whole blocks, and fail at the closing
    // comparison of the written size.
    EXPECT_DEATH(dade_quantize_chunk(DADE_TYPE_Q8_1, x.data(), d.data(), 0, 1, 64, nullptr),
                 "result == nrows \\* row_size");
    EXPECT_DEATH(dade_quantize_chunk(DADE_TYPE_Q8_K, x.data(), d.data(), 0, 1, 256, nullptr),
                 "result == nrows \\* row_size");
    // The missing weights are reported before the type's own refusal, so callers see this message
    // first for a type that requires an importance matrix.
    EXPECT_DEATH(dade_quantize_chunk(DADE_TYPE_IQ2_XS, x.data(), d.data(), 0, 1, 256, nullptr), "imatrix != NULL");
    // The length has to be checked before start % n_per_row is evaluated, because a remainder by
    // zero is undefined.
    EXPECT_DEATH(dade_quantize_chunk(DADE_TYPE_Q4_0, x.data(), d.data(), 0, 1, 0, nullptr), "n_per_row > 0");
    EXPECT_DEATH(dade_quantize_chunk((enum dade_type) 4, x.data(), d.data(), 0, 1, 32, nullptr), "invalid type 4");
}

TEST_F(QuantsDeath, Iq4SizeChecks) {
    std::vector<float>   x(512, 1.0f);
    std::vector<uint8_t> d(4096);
    // Both the multi-row entries and the single-row ones check the length themselves. For iq4_xs
    // the 288 values are one block of 256 and 32 left over.
    EXPECT_DEATH(quantize_iq4_nl(x.data(), d.data(), 1, 48, nullptr), "n_per_row%QK4_NL == 0");
    EXPECT_DEATH(quantize_row_iq4_nl_ref(x.data(), d.data(), 40), "k%QK4_NL == 0");
    EXPECT_DEATH(quantize_iq4_xs(x.data(), d.data(), 1, 288, nullptr), "n_per_row%QK_K == 0");
    EXPECT_DEATH(quantize_row_iq4_xs(x.data(), d.data(), 288), "n_per_row%QK_K == 0");
}

// Every use of a grid i-quant type ends with a message naming the type.
TEST_F(QuantsDeath, GridIquantsRefused) {
    // The weights w go to the types that require an importance matrix; without them the call would
    // die on the imatrix check and not reach the refusal tested here.
    std::vector<float>   x(512, 1.0f), w(512, 1.0f), y(512);
    std::vector<uint8_t> d(8192, 0);
    float s = 0;
    EXPECT_DEATH(dade_quantize_chunk(DADE_TYPE_IQ2_XXS, x.data(), d.data(), 0, 1, 256, w.data()),
                 "iq2_xxs is not supported");
    EXPECT_DEATH(dade_quantize_chunk(DADE_TYPE_IQ1_M, x.data(), d.data(), 0, 1, 256, nullptr),
                 "iq1_m is not supported");
    EXPECT_DEATH(dade_quantize_chunk(DADE_TYPE_IQ3_S, x.data(), d.data(), 0, 1, 256, nullptr),
                 "iq3_s is not supported");
    EXPECT_DEATH(quantize_row_iq2_s_ref(x.data(), d.data(), 256), "iq2_s is not supported");
    EXPECT_DEATH(quantize_row_iq3_xxs_ref(x.data(), d.data(), 256), "iq3_xxs is not supported");
    EXPECT_DEATH(quantize_iq1_s(x.data(), d.data(), 1, 256, w.data()), "iq1_s is not supported");
    EXPECT_DEATH(dequantize_row_iq2_xs(d.data(), y.data(), 256), "iq2_xs is not supported");
    EXPECT_DEATH(dequantize_row_iq1_m(d.data(), y.data(), 256), "iq1_m is not supported");
    // The same zero buffer serves as weights and activations, as the call is expected to end with
    // the message whatever the bytes are.
    EXPECT_DEATH(dade_vec_dot_iq3_xxs_q8_K(256, &s, 0, d.data(), 0, d.data(), 0, 1), "iq3_xxs is not supported");
    EXPECT_DEATH(dade_vec_dot_iq2_s_q8_K_generic(256, &s, 0, d.data(), 0, d.data(), 0, 1),
                 "iq2_s is not supported");
    // The table's vec_dot for these types is a real pointer that ends the program when called, so
    // a null test on it does not tell whether the type is usable.
    EXPECT_DEATH(dade_get_type_traits_cpu(DADE_TYPE_IQ1_S)->vec_dot(256, &s, 0, d.data(), 0, d.data(), 0, 1),
                 "iq1_s is not supported");
}

// The CPU per-type table.
TEST(QuantsCpuTraits, Rows) {
    struct Row {
        enum dade_type    type;
        dade_from_float_t from_float;
        dade_vec_dot_t    vec_dot;
        enum dade_type    vec_dot_type;
        int64_t           nrows;
    };
    // The pointers are compared by identity, so an entry that computes the same result through
    // another function still fails. The grid types have a null from_float but a non-null vec_dot.
    // q8_1 has no dot product yet keeps its own operand type and nrows 1, while q8_K has f32 and
    // 0.
    const Row rows[] = {
        { DADE_TYPE_Q4_0, quantize_row_q4_0, dade_vec_dot_q4_0_q8_0, DADE_TYPE_Q8_0, 1 },
        { DADE_TYPE_Q4_1, quantize_row_q4_1, dade_vec_dot_q4_1_q8_1, DADE_TYPE_Q8_1, 1 },
        { DADE_TYPE_Q5_0, quantize_row_q5_0, dade_vec_dot_q5_0_q8_0, DADE_TYPE_Q8_0, 1 },
        { DADE_TYPE_Q5_1, quantize_row_q5_1, dade_vec_dot_q5_1_q8_1, DADE_TYPE_Q8_1, 1 },
        { DADE_TYPE_Q8_0, quantize_row_q8_0, dade_vec_dot_q8_0_q8_0, DADE_TYPE_Q8_0, 1 },
        { DADE_TYPE_Q8_1, quantize_row_q8_1, nullptr, DADE_TYPE_Q8_1, 1 },
        { DADE_TYPE_Q2_K, quantize_row_q2_K, dade_vec_dot_q2_K_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_Q3_K, quantize_row_q3_K, dade_vec_dot_q3_K_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_Q4_K, quantize_row_q4_K, dade_vec_dot_q4_K_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_Q5_K, quantize_row_q5_K, dade_vec_dot_q5_K_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_Q6_K, quantize_row_q6_K, dade_vec_dot_q6_K_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_Q8_K, quantize_row_q8_K, nullptr, DADE_TYPE_F32, 0 },
        { DADE_TYPE_IQ2_XXS, nullptr, dade_vec_dot_iq2_xxs_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_IQ2_XS, nullptr, dade_vec_dot_iq2_xs_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_IQ3_XXS, nullptr, dade_vec_dot_iq3_xxs_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_IQ1_S, nullptr, dade_vec_dot_iq1_s_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_IQ4_NL, quantize_row_iq4_nl, dade_vec_dot_iq4_nl_q8_0, DADE_TYPE_Q8_0, 1 },
        { DADE_TYPE_IQ3_S, nullptr, dade_vec_dot_iq3_s_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_IQ2_S, nullptr, dade_vec_dot_iq2_s_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_IQ4_XS, quantize_row_iq4_xs, dade_vec_dot_iq4_xs_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_IQ1_M, nullptr, dade_vec_dot_iq1_m_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_TQ1_0, quantize_row_tq1_0, dade_vec_dot_tq1_0_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_TQ2_0, quantize_row_tq2_0, dade_vec_dot_tq2_0_q8_K, DADE_TYPE_Q8_K, 1 },
        { DADE_TYPE_MXFP4, quantize_row_mxfp4, dade_vec_dot_mxfp4_q8_0, DADE_TYPE_Q8_0, 1 },
        { DADE_TYPE_NVFP4, quantize_row_nvfp4, dade_vec_dot_nvfp4_q8_0, DADE_TYPE_Q8_0, 1 },
        { DADE_TYPE_Q1_0, quantize_row_q1_0, dade_vec_dot_q1_0_q8_0, DADE_TYPE_Q8_0, 1 },
        { DADE_TYPE_Q2_0, quantize_row_q2_0, dade_vec_dot_q2_0_q8_0, DADE_TYPE_Q8_0, 1 },
        kF8Writable ? Row{ DADE_TYPE_F8_E4M3, quantize_row_f8_e4m3, dade_vec_dot_f8_e4m3_f32, DADE_TYPE_F32, 1 }
                    : Row{ DADE_TYPE_F8_E4M3, nullptr, nullptr, DADE_TYPE_F32, 0 },
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(dade_type_name(r.type));
        const auto * t = dade_get_type_traits_cpu(r.type);
        EXPECT_EQ(t->from_float, r.from_float);
        EXPECT_EQ(t->vec_dot, r.vec_dot);
        EXPECT_EQ(t->vec_dot_type, r.vec_dot_type);
        EXPECT_EQ(t->nrows, r.nrows);
    }
    const auto * f32  = dade_get_type_traits_cpu(DADE_TYPE_F32);
    const auto * f16  = dade_get_type_traits_cpu(DADE_TYPE_F16);
    const auto * bf16 = dade_get_type_traits_cpu(DADE_TYPE_BF16);
    const auto * i32  = dade_get_type_traits_cpu(DADE_TYPE_I32);
    // For these types only the presence of the functions is checked, not which ones they are.
    EXPECT_TRUE(f32->from_float && f32->vec_dot && f32->vec_dot_type == DADE_TYPE_F32 && f32->nrows == 1);
    EXPECT_TRUE(f16->from_float && f16->vec_dot && f16->vec_dot_type == kF16Operand && f16->nrows == 1);
    EXPECT_TRUE(bf16->from_float && bf16->vec_dot && bf16->vec_dot_type == DADE_TYPE_BF16 && bf16->nrows == 1);
    EXPECT_TRUE(i32->from_float && !i32->vec_dot && i32->vec_dot_type == DADE_TYPE_F32 && i32->nrows == 0);
    // The lookup has to return a readable row for these ids too, with null functions, f32 as
    // operand and nrows 0; id 4 is also the one dade_quantize_chunk rejects as invalid.
    for (int t : { 4, 5, 24, 25, 27, 28, 31, 32, 33, 36, 37, 38 }) {
        const auto * r = dade_get_type_traits_cpu((enum dade_type) t);
        EXPECT_TRUE(!r->from_float && !r->vec_dot && r->vec_dot_type == DADE_TYPE_F32 && r->nrows == 0) << t;
    }
}

// The conversion entries produce the reference bytes.
TEST(QuantsCpuTraits, ConversionEntriesAreReference) {
    // 1024 values are four blocks of 256, so one length fits all the types in the list.
    const auto x = gaussian(1024, 45);
    for (const auto & r : storable_types()) {
        if (r.type == DADE_TYPE_F8_E4M3 && !kF8Writable) {
            continue;
        }
        const auto * t = dade_get_type_traits_cpu(r.type);
        // A fatal assertion is needed, because the next lines would otherwise call through the
        // null pointer.
        ASSERT_NE(t->from_float, nullptr) << dade_type_name(r.type);
        std::vector<uint8_t> a(dade_row_size(r.type, 1024)), b(a.size());
        t->from_float(x.data(), a.data(), 1024);
        r.quantize_ref(x.data(), b.data(), 1024);
        if (r.type == DADE_TYPE_Q8_0 && dade_cpu_quants_use_avx2()) continue; // vector converter, own rounding
        EXPECT_EQ(a, b) << dade_type_name(r.type);
    }
    // iq4_xs through the table uses the weighted-search form without weights.
    std::vector<uint8_t> a(dade_row_size(DADE_TYPE_IQ4_XS, 1024)), b(a.size());
    quantize_row_iq4_xs(x.data(), a.data(), 1024);
    // One row of 1024 values with null weights has to give the table entry's bytes; the loop above
    // has already compared that entry with the reference routine.
    quantize_iq4_xs(x.data(), b.data(), 1, 1024, nullptr);
    EXPECT_EQ(a, b);
}

} // namespace

}  // namespace test_quants_chunk
