// Scalar tensor access, row conversions, conversion tables, processor
// features and memory figures, and the switch that holds every kernel to
// its AVX2 form.

#include "test_cpu_util.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/blockmm/sgemm.h"
#include "dade-cpu/convert.h"
#include "dade-cpu/matmul.h"
#include "dade-cpu/matmul-tiles.h"
#include "dade-cpu/ops-attn-rows.h"
#include "dade-cpu/ops-seq.h"
#include "dade-cpu/quants.h"
#include "dade-cpu/repack/repack-kernels.h"
#include "dade-cpu/tiled/tiled-kernels.h"

#include <fstream>
#include <sstream>
#include <string>

namespace test_cpu_scalar {

using namespace cpu_test;

namespace {

TEST(CpuScalar, FillConvertsOnceAndTruncatesTowardsZero) {
    context ctx(4);
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_I32, 3, 2);
    dade_set_f32(t, 1.5f);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(((int32_t *) t->data)[i], 1);
    }
    dade_set_f32(t, -1.5f);
    EXPECT_EQ(dade_get_i32_1d(t, 5), -1);

    dade_tensor * h = dade_new_tensor_1d(ctx, DADE_TYPE_F16, 4);
    dade_set_f32(h, 2.75f);
    EXPECT_EQ(dade_get_i32_1d(h, 0), 2);
    dade_tensor * f = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_set_f32(f, -2.75f);
    EXPECT_EQ(dade_get_i32_1d(f, 3), -2);

    dade_tensor * s = dade_new_i32(ctx, 300);
    EXPECT_EQ(dade_get_i32_1d(s, 0), 300);
    dade_tensor * sf = dade_new_f32(ctx, 0.25f);
    EXPECT_EQ(dade_get_f32_1d(sf, 0), 0.25f);

    // I8 and I16 keep the low bits of the int32
    dade_tensor * i8 = dade_new_tensor_1d(ctx, DADE_TYPE_I8, 2);
    dade_set_i32(i8, 300);
    EXPECT_EQ(dade_get_i32_1d(i8, 1), 44);
    dade_set_f32(i8, -129.9f);
    EXPECT_EQ(dade_get_i32_1d(i8, 0), 127);
}

// Float to integer: NaN, infinities and values beyond int32 are defined.
TEST(CpuScalar, FloatToIntegerIsTotal) {
    struct {
        float   in;
        int32_t out;
    } cases[] = {
        {NAN, 0},
        {-NAN, 0},
        {INFINITY, INT32_MAX},
        {-INFINITY, INT32_MIN},
        {3e9f, INT32_MAX},
        {-3e9f, INT32_MIN},
        {2147483520.0f, 2147483520},   // largest float below 2^31
        {-2147483648.0f, INT32_MIN},
        {2147483648.0f, INT32_MAX},
        {3.9f, 3},
        {-3.9f, -3},
        {-0.0f, 0},
    };
    context ctx(4);
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 1);
    dade_tensor * f = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_BF16, 1);
    for (const auto & c : cases) {
        dade_set_f32_1d(t, 0, c.in);
        EXPECT_EQ(dade_get_i32_1d(t, 0), c.out) << c.in;
        dade_set_f32_1d(f, 0, c.in);
        EXPECT_EQ(dade_get_i32_1d(f, 0), c.out) << c.in;
        EXPECT_EQ(dade_get_i32_nd(f, 0, 0, 0, 0), c.out) << c.in;
        int32_t row = 12345;
        dade_cpu_fp32_to_i32(&c.in, &row, 1);
        EXPECT_EQ(row, c.out) << c.in;
    }
    dade_set_f32_1d(b, 0, INFINITY);
    EXPECT_EQ(dade_get_i32_1d(b, 0), INT32_MAX);
}

TEST(CpuScalar, Bf16Rounding) {
    context ctx(4);
    dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_BF16, 1);
    const dade_bf16_t * p = (const dade_bf16_t *) b->data;
    dade_set_f32_1d(b, 0, 1.00390625f); // 0x3F808000, half-way
    EXPECT_EQ(p->bits, 0x3F80);
    dade_set_f32_1d(b, 0, 1.01171875f); // 0x3F818000, half-way
    EXPECT_EQ(p->bits, 0x3F82);
    dade_set_f32_1d(b, 0, -NAN);
    EXPECT_EQ(p->bits & 0x8000, 0x8000);
    EXPECT_EQ(p->bits & 0x7f80, 0x7f80);
    EXPECT_NE(p->bits & 0x0040, 0);
}

TEST(CpuScalar, NonContiguousViewsUseTheShapeOrder) {
    context ctx(4);
    dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 3, 2); // [[0 1 2] [3 4 5]]
    for (int i = 0; i < 6; ++i) {
        dade_set_f32_1d(a, i, (float) i);
    }
    dade_tensor * t = dade_transpose(ctx, a); // [2, 3]: t(i0, i1) = a(i1, i0)
    // flat index 1 of t is (1, 0) = a(0, 1) = 3
    EXPECT_EQ(dade_get_f32_1d(t, 1), 3.0f);
    EXPECT_EQ(dade_get_i32_1d(t, 2), 1);
    dade_set_i32_1d(t, 3, 40); // (1, 1) = a(1, 1)
    EXPECT_EQ(dade_get_f32_1d(a, 4), 40.0f);
    EXPECT_EQ(dade_get_f32_nd(t, 1, 2, 0, 0), 5.0f);
    dade_set_f32_nd(t, 0, 2, 0, 0, -1.0f);
    EXPECT_EQ(dade_get_i32_nd(a, 2, 0, 0, 0), -1);
}

TEST(CpuScalar, EmptyFillChangesNothing) {
    context ctx(4);
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 0, 3);
    dade_set_f32(t, 1.0f); // no elements: nothing to write, nothing fails
    SUCCEED();
}

using CpuScalarDeathTest = ::testing::Test;

TEST_F(CpuScalarDeathTest, RefusesOtherTypesAndNoData) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    context ctx(4);
    dade_tensor * q = dade_new_tensor_1d(ctx, DADE_TYPE_Q8_0, 32);
    EXPECT_DEATH(dade_set_f32(q, 1.0f), "fatal error");
    EXPECT_DEATH(dade_get_f32_1d(q, 0), "fatal error");
    context none(1, true);
    EXPECT_DEATH(dade_new_i32(none, 1), "DADE_ASSERT\\(!dade_get_no_alloc\\(ctx\\)\\) failed");
}

TEST(CpuConvert, RowsMatchTheScalarConversions) {
    std::mt19937 rng(21);
    std::uniform_int_distribution<uint32_t> any;
    // every f16 pattern, and random f32 bit patterns (NaNs, subnormals,
    // overflow and exact halves included)
    std::vector<dade_fp16_t> h(1 << 16);
    for (uint32_t i = 0; i < h.size(); ++i) {
        h[i] = (dade_fp16_t) i;
    }
    std::vector<float> f(1 << 16);
    dade_cpu_fp16_to_fp32(h.data(), f.data(), (int64_t) h.size());
    for (uint32_t i = 0; i < h.size(); ++i) {
        EXPECT_TRUE(same_value(f[i], dade_fp16_to_fp32(h[i]))) << i;
    }

    std::vector<float> x(4099);
    for (auto & v : x) {
        uint32_t u = any(rng);
        memcpy(&v, &u, 4);
    }
    const float extra[] = {65504.0f, 65519.99f, 65520.0f, 1e-8f, 5.9604645e-8f, 2.9802322e-8f, 2.9802326e-8f,
                           6.1035156e-5f, 6.1035152e-5f, 1.0009766f, 1.0004883f, 1.0014648f};
    for (size_t i = 0; i < sizeof(extra) / sizeof(extra[0]); ++i) {
        x[i] = extra[i];
        x[100 + i] = -extra[i];
    }
    const int64_t n = (int64_t) x.size();
    std::vector<dade_fp16_t> y16(x.size());
    std::vector<dade_bf16_t> y16b(x.size());
    std::vector<float> back(x.size());
    dade_cpu_fp32_to_fp16(x.data(), y16.data(), n);
    dade_cpu_fp32_to_bf16(x.data(), y16b.data(), n);
    for (int64_t i = 0; i < n; ++i) {
        const dade_fp16_t want = dade_fp32_to_fp16(x[i]);
        if (std::isnan(x[i])) {
            EXPECT_EQ(y16[i] & 0x7c00, 0x7c00) << i;
            EXPECT_NE(y16[i] & 0x03ff, 0) << i;
            EXPECT_EQ(y16[i] & 0x8000, (dade_fp32_to_bits(x[i]) >> 16) & 0x8000) << i;
        } else {
            EXPECT_EQ(y16[i], want) << x[i];
        }
        EXPECT_EQ(y16b[i].bits, dade_fp32_to_bf16(x[i]).bits) << i;
        // the scalar conversion of the kernels agrees with the row
        EXPECT_EQ(dade_cpu_f32_to_f16(x[i]), y16[i]) << i;
    }
    dade_cpu_bf16_to_fp32(y16b.data(), back.data(), n);
    for (int64_t i = 0; i < n; ++i) {
        EXPECT_TRUE(same_value(back[i], dade_bf16_to_fp32(y16b[i]))) << i;
    }
    std::vector<float> copy(x.size());
    dade_cpu_fp32_to_fp32(x.data(), copy.data(), n);
    EXPECT_EQ(memcmp(copy.data(), x.data(), x.size() * 4), 0);

    if (dade_cpu_x86_avx2()) {
        // the vector rows and the scalar loop store the same NaN bits too
        std::vector<dade_fp16_t> v16(x.size());
        dade::cpu::avx2::fp32_to_fp16_row(x.data(), v16.data(), n);
        for (int64_t i = 0; i < n; ++i) {
            EXPECT_EQ(v16[i], dade_cpu_f32_to_f16(x[i])) << i;
        }
    }
}

TEST(CpuTables, FilledByInit) {
    dade_cpu_init();
    dade_cpu_init(); // harmless to repeat
    for (uint32_t i = 0; i < (1u << 16); i += 7) {
        EXPECT_TRUE(same_value(dade_table_f32_f16[i], dade_fp16_to_fp32((dade_fp16_t) i))) << i;
    }
    EXPECT_EQ(dade_table_f32_ue4m3[127], 0.0f);
    EXPECT_EQ(dade_table_f32_ue4m3[255], 240.0f);
    EXPECT_EQ(dade_table_f32_ue4m3[0], 0.0f);
    EXPECT_EQ(dade_table_f32_ue4m3[1], 0.5f * std::ldexp(1.0f, -9));
    EXPECT_TRUE(std::isnan(dade_table_f32_f8_e4m3[127]));
    EXPECT_TRUE(std::isnan(dade_table_f32_f8_e4m3[255]));
    EXPECT_TRUE(std::signbit(dade_table_f32_f8_e4m3[255]));
    EXPECT_EQ(dade_table_f32_f8_e4m3[0x7e], 448.0f);
    EXPECT_EQ(dade_table_f32_f8_e4m3[0x81], -std::ldexp(1.0f, -9));
    EXPECT_EQ(dade_table_f32_e8m0_half[127], 0.5f);
    EXPECT_EQ(dade_table_f32_e8m0_half[0], std::ldexp(1.0f, -128));
    EXPECT_EQ(dade_table_f32_e8m0_half[255], std::ldexp(1.0f, 127));

    // GELU tables: the single-precision formula rounded to half precision
    for (uint32_t i = 0; i < (1u << 16); i += 13) {
        const float x = dade_fp16_to_fp32((dade_fp16_t) i);
        const float g = 0.5f * x * (1.0f + std::tanh(0.7978846f * x * (1.0f + 0.044715f * x * x)));
        const float q = x / (1.0f + std::exp(-1.702f * x));
        EXPECT_TRUE(same_value(dade_fp16_to_fp32(dade_table_gelu_f16[i]), dade_fp16_to_fp32(dade_fp32_to_fp16(g))))
            << i;
        EXPECT_TRUE(same_value(dade_fp16_to_fp32(dade_table_gelu_quick_f16[i]),
                               dade_fp16_to_fp32(dade_fp32_to_fp16(q))))
            << i;
    }
}

// Names only what this build contains and uses here.
TEST(CpuFeatures, ListNamesOnlyWhatThisBuildHas) {
    const dade_cpu_feature * f = dade_cpu_get_features();
    std::vector<std::string> names;
    for (; f->name != nullptr; ++f) {
        names.push_back(f->name);
        EXPECT_STREQ(f->value, "1");
    }
    for (const std::string & n : names) {
        EXPECT_NE(n, "ACCELERATE");
        EXPECT_NE(n, "AVX512");  // a build constant: the AVX-512 forms are picked at run time
        EXPECT_NE(n, "NEON");
    }
    if (dade_cpu_x86_avx2()) {
        std::vector<std::string> want = {"SSE3", "SSSE3", "AVX", "AVX2", "F16C", "FMA", "BMI2", "BLOCKMM", "REPACK"};
        if (dade_cpu_x86_avx_vnni()) { // the blocked products of 32-value blocks use it
            want.insert(want.begin() + 3, "AVX_VNNI");
        }
        EXPECT_EQ(names, want);
    } else {
        // the blocked product and the repacked-weight buffer type are part
        // of every build
        EXPECT_EQ(names, (std::vector<std::string>{"BLOCKMM", "REPACK"}));
    }
    EXPECT_EQ(dade_cpu_has_avx2(), dade_cpu_x86_avx2() ? 1 : 0);
    EXPECT_EQ(dade_cpu_has_avx512(), 0);
    EXPECT_FALSE(dade_is_numa());
    EXPECT_GT(strlen(dade_cpu_get_description()), 0u);
}

#if defined(__x86_64__) || defined(_M_X64)
// Whether each family of kernels with a form wider than AVX2 would take
// that form now, as its dispatch reports it.
struct wide_form_probe {
    const char * name;
    bool (*wide)();
};

bool lanes_wide() {
    // rows of twelve, more than the AVX2 form's eight lanes and fewer than
    // the AVX-512 form's sixteen: only the AVX2 form takes them by lanes
    context       ctx(1);
    dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 12, 12);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 12, 1);
    return !dade_mul_mat_one_row_short_rows_take(dade_mul_mat(ctx, w, x));
}

bool q0_wide(int64_t n) {
    blockmm_q0_form form;
    return blockmm_q0_best_form(form, DADE_KERNEL_TYPE_Q8_0, n) && form != BLOCKMM_Q0_AVX2;
}

const wide_form_probe wide_form_probes[] = {
    {"dot-product tiles", [] { return !dade_mul_mat_tiles_limited_to_avx2(); }},
    {"lane products", lanes_wide},
    {"q4_0 and q8_0 dot products, q8_0 rows", dade_cpu_quants_use_avx512},
    {"row kernels following the quantised switch", [] { return !dade_cpu_quants_limited_to_avx2(); }},
    {"repacked products", [] { return !dade_repack_limited_to_avx2(); }},
    {"tiled products with minima",
     [] { return dade_tiled_microtile<16, true, 0, false>() != tiled_run_microtile_avx2<16, true, 0, false>; }},
    {"tiled products without minima",
     [] { return dade_tiled_microtile<32, false, 128, false>() != tiled_run_microtile_avx2<32, false, 128, false>; }},
    {"blocked float products", [] { return blockmm_float_form_limit == BLOCKMM_FLOAT_AVX512; }},
    {"blocked q8_0 products of 512 rows", [] { return q0_wide(512); }},
    {"blocked q8_0 products of 2 rows", [] { return q0_wide(2); }},
    {"gated delta rule", [] { return !dade_gated_delta_net_limited_to_avx2(); }},
    {"attention rows", [] { return !dade::cpu::attn::limited_to_avx2(); }},
    {"stride-1 convolutions", [] { return !dade_conv_2d_limited_to_avx2(); }},
};

// With true, every dispatch above reports its AVX2 form (the blocked q8_0
// products of two rows left to the driver's loop, as on a processor without
// vpdpbusd); with false, each reports again the form it took before.
TEST(CpuFeatures, LimitToAvx2HoldsEveryWideFormAndReleasesIt) {
    if (!dade_cpu_x86_avx512()) {
        GTEST_SKIP() << "no AVX-512 on this processor: every kernel takes its AVX2 form anyway";
    }
    std::vector<bool> before;
    for (const wide_form_probe & p : wide_form_probes) {
        before.push_back(p.wide());
    }
    // the forms that need AVX-512 F alone are there on every AVX-512 processor
    EXPECT_TRUE(before[0] && before[1] && before[3] && before[4] && before[7] && before[10] && before[11]);
    dade_cpu_limit_to_avx2(true);
    for (const wide_form_probe & p : wide_form_probes) {
        EXPECT_FALSE(p.wide()) << p.name << " held to AVX2";
    }
    blockmm_q0_form form;
    EXPECT_FALSE(blockmm_q0_best_form(form, DADE_KERNEL_TYPE_Q8_0, 2)) << "two rows are the driver's loop's";
    dade_cpu_limit_to_avx2(false);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(wide_form_probes[i].wide(), before[i]) << wide_form_probes[i].name << " released";
    }
}
#endif

TEST(CpuMemory, FreeIsTheAvailableMemoryNotTheTotal) {
    size_t free_b = 0, total_b = 0;
    dade_cpu_get_memory(&free_b, &total_b);
    EXPECT_GT(total_b, 0u);
    EXPECT_GT(free_b, 0u);
    EXPECT_LE(free_b, total_b);

    // compare with the system's own figure, read here independently
    std::ifstream in("/proc/meminfo");
    std::string line;
    size_t avail_kb = 0;
    while (std::getline(in, line)) {
        if (line.rfind("MemAvailable:", 0) == 0) {
            std::istringstream ss(line.substr(13));
            ss >> avail_kb;
        }
    }
    if (avail_kb > 0) {
        const double want = (double) avail_kb * 1024.0;
        // the figure moves while the test runs; a total would be far off
        EXPECT_NEAR((double) free_b, want, want * 0.05 + 64.0 * 1024 * 1024);
        if (want < 0.9 * (double) total_b) {
            EXPECT_LT(free_b, total_b);
        }
    }
}

} // namespace

}  // namespace test_cpu_scalar
