// Copy kernels (DUP, CPY, CONT): every type pair against an independent
// reference, rank order across shapes and strides, byte copies, quantised
// copies against the block formats' own converters, and the refusals.

#include "kernel_harness.h"

#include "dade-cpu/dade-cpu-traits.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace test_kernels_cpy {

// A build that only reads f8_e4m3 (DADE_TEST_F8_E4M3_READ_ONLY) has no row
// quantiser for it and its copies do not write it; a build whose e4m3 NaN
// keeps its sign (DADE_TEST_F8_E4M3_SIGNED_NAN) decodes 0xFF to the negative
// quiet NaN. (The audio program's build has no f8_e4m3 to read them for.)
#if defined(DADE_TEST_F8_E4M3_READ_ONLY)
[[maybe_unused]] const bool kF8Writable = false;
#else
[[maybe_unused]] const bool kF8Writable = true;
#endif
#if defined(DADE_TEST_F8_E4M3_SIGNED_NAN)
[[maybe_unused]] const uint32_t kF8NegativeNan = 0xFFC00000u;
#else
[[maybe_unused]] const uint32_t kF8NegativeNan = 0x7FC00000u;
#endif

namespace {

const bool death_setup = kh::configure_death_tests();

// ---------------------------------------------------------------------------
// Independent references
// ---------------------------------------------------------------------------

// Exact value of an f16 pattern from its fields; NaNs keep sign and payload
// and are quiet.
uint32_t ref_f16_to_f32_bits(uint16_t h) {
    const uint32_t sign = (uint32_t) (h & 0x8000) << 16;
    const int      e    = (h >> 10) & 0x1F;
    const uint32_t m    = h & 0x3FF;
    if (e == 0x1F) {
        return sign | 0x7F800000u | (m << 13) | (m != 0 ? 0x00400000u : 0u);
    }
    const double v = e == 0 ? std::ldexp((double) m, -24) : std::ldexp(1.0 + m / 1024.0, e - 15);
    return sign | kh::bits((float) v);
}

double f16_value(uint16_t h) {
    return (double) kh::from_bits(ref_f16_to_f32_bits(h));
}

// Nearest f16 (ties to even pattern) by search over all finite patterns;
// values at or beyond 65520 overflow to infinity.
uint16_t ref_f32_to_f16(float x) {
    if (std::isnan(x)) {
        return 0x7E00;
    }
    const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    const double   a    = std::fabs((double) x);
    if (a >= 65520.0) {
        return sign | 0x7C00;
    }
    // magnitudes 0 .. 0x7BFF are ordered like their patterns
    uint16_t lo = 0, hi = 0x7BFF;
    while (lo < hi) { // first pattern whose value is >= a
        const uint16_t mid = (uint16_t) ((lo + hi) / 2);
        if (f16_value(mid) < a) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    uint16_t best = lo;
    if (lo > 0) {
        const double dl = a - f16_value((uint16_t) (lo - 1)), dh = f16_value(lo) - a;
        if (dl < dh || (dl == dh && ((lo - 1) & 1) == 0)) {
            best = (uint16_t) (lo - 1);
        }
    }
    return sign | best;
}

// Nearest bf16 (ties to even pattern); NaN made quiet with its upper bits.
uint16_t ref_f32_to_bf16(float x) {
    const uint32_t p = kh::bits(x);
    if (std::isnan(x)) {
        return (uint16_t) ((p >> 16) | 0x40);
    }
    if (std::isinf(x)) {
        return (uint16_t) (p >> 16);
    }
    const uint16_t lo  = (uint16_t) (p >> 16);
    const double   a   = (double) x;
    const double   vlo = (double) kh::from_bits((uint32_t) lo << 16);
    const uint16_t hi  = (uint16_t) (lo + 1);
    const uint32_t hb  = (uint32_t) hi << 16;
    if ((hb & 0x7F800000u) == 0x7F800000u) { // rounding up reaches infinity
        const double step = std::ldexp(1.0, 127 - 7);
        const double dl   = std::fabs(a - vlo);
        return (dl < step / 2 || (dl == step / 2 && (lo & 1) == 0)) ? lo : hi;
    }
    const double vhi = (double) kh::from_bits(hb);
    const double dl = std::fabs(a - vlo), dh = std::fabs(vhi - a);
    if (dl < dh || (dl == dh && (lo & 1) == 0)) {
        return lo;
    }
    return hi;
}

#if DADE_HAS_TYPES_Q2_0_F8_E4M3 // the audio program's build has no f8_e4m3
// f8_e4m3 code value from its fields; 0x7F as the positive quiet NaN, 0xFF
// as the build decodes it.
uint32_t ref_f8_to_f32_bits(uint8_t b) {
    if ((b & 0x7F) == 0x7F) {
        return (b & 0x80) ? kF8NegativeNan : 0x7FC00000u;
    }
    const int    e = (b >> 3) & 0xF, m = b & 7;
    const double v = e == 0 ? std::ldexp((double) m, -9) : std::ldexp(1.0 + m / 8.0, e - 7);
    return ((uint32_t) (b & 0x80) << 24) | kh::bits((float) v);
}

// Nearest f8_e4m3 code by search (ties to the even code), saturating at 448.
uint8_t ref_f32_to_f8(float x) {
    if (std::isnan(x)) {
        return 0x7F;
    }
    const uint8_t s = std::signbit(x) ? 0x80 : 0;
    const double  a = std::fabs((double) x);
    if (a >= 448.0) {
        return s | 0x7E;
    }
    int    best = 0;
    double bd   = 1e300;
    for (int c = 0; c <= 0x7E; ++c) {
        const double d = std::fabs((double) kh::from_bits(ref_f8_to_f32_bits((uint8_t) c)) - a);
        if (d < bd || (d == bd && (c & 1) == 0)) {
            bd   = d;
            best = c;
        }
    }
    return (uint8_t) (s | best);
}
#endif

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// A tensor of `type` holding raw 16-bit (or 8-bit) patterns, rank k = pattern k.
dade_tensor * all_patterns(dade_context * ctx, dade_type type, int64_t count, int64_t ne0) {
    dade_tensor * t = dade_new_tensor_2d(ctx, type, ne0, count / ne0);
    for (int64_t k = 0; k < count; ++k) {
        if (dade_type_size(type) == 2) {
            ((uint16_t *) t->data)[k] = (uint16_t) k;
        } else {
            ((uint8_t *) t->data)[k] = (uint8_t) k;
        }
    }
    return t;
}

uint16_t u16_at(const dade_tensor * t, int64_t k) {
    return ((const uint16_t *) t->data)[k];
}

// ---------------------------------------------------------------------------
// Element conversions over every pattern
// ---------------------------------------------------------------------------

#if DADE_HAS_TYPES_Q2_0_F8_E4M3 && !defined(DADE_TEST_F8_E4M3_READ_ONLY)
const dade_type kFromF16[] = { DADE_TYPE_F32, DADE_TYPE_BF16, DADE_TYPE_F8_E4M3 };
const dade_type kFromF32[] = { DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_F8_E4M3, DADE_TYPE_I32 };
#else
const dade_type kFromF16[] = { DADE_TYPE_F32, DADE_TYPE_BF16 };
const dade_type kFromF32[] = { DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_I32 };
#endif

TEST(KernelsCpy, EveryF16PatternToF32Bf16AndF8) {
    for (dade_type dt : kFromF16) {
        kh::runner r;
        dade_tensor * src = all_patterns(r.ctx, DADE_TYPE_F16, 65536, 256);
        dade_tensor * dst = dade_new_tensor_2d(r.ctx, dt, 256, 256);
        dade_tensor * out = dade_cpy(r.ctx, src, dst);
        r.compute_all(out);
        for (int64_t k = 0; k < 65536; ++k) {
            const uint32_t f = ref_f16_to_f32_bits((uint16_t) k);
            if (dt == DADE_TYPE_F32) {
                ASSERT_EQ(((const uint32_t *) dst->data)[k], f) << "f16 pattern " << k;
            } else if (dt == DADE_TYPE_BF16) {
                ASSERT_EQ(u16_at(dst, k), ref_f32_to_bf16(kh::from_bits(f))) << "f16 pattern " << k;
            } else {
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
                ASSERT_EQ(((const uint8_t *) dst->data)[k], ref_f32_to_f8(kh::from_bits(f))) << "f16 pattern " << k;
#endif
            }
        }
    }
}

#if DADE_HAS_TYPES_Q2_0_F8_E4M3
TEST(KernelsCpy, EveryF8CodeToF32F16AndBf16) {
    for (dade_type dt : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        kh::runner r;
        dade_tensor * src = all_patterns(r.ctx, DADE_TYPE_F8_E4M3, 256, 16);
        dade_tensor * dst = dade_new_tensor_2d(r.ctx, dt, 16, 16);
        r.compute_all(dade_cpy(r.ctx, src, dst));
        for (int k = 0; k < 256; ++k) {
            const uint32_t f = ref_f8_to_f32_bits((uint8_t) k);
            if (dt == DADE_TYPE_F32) {
                ASSERT_EQ(((const uint32_t *) dst->data)[k], f) << "code " << k;
            } else if (dt == DADE_TYPE_F16) {
                // a NaN keeps its sign in the conversion to f16
                const uint16_t want = std::isnan(kh::from_bits(f)) ? (uint16_t) (((f >> 16) & 0x8000u) | 0x7E00u)
                                                                    : ref_f32_to_f16(kh::from_bits(f));
                ASSERT_EQ(u16_at(dst, k), want) << "code " << k;
            } else {
                ASSERT_EQ(u16_at(dst, k), (uint16_t) (f >> 16)) << "code " << k; // exact in bf16
            }
        }
    }
    // the NaN codes give positive NaNs in every format
    EXPECT_EQ(ref_f32_to_f16(kh::from_bits(0x7FC00000u)), 0x7E00);
}
#endif

TEST(KernelsCpy, EveryBf16PatternToF32) {
    kh::runner r;
    dade_tensor * src = all_patterns(r.ctx, DADE_TYPE_BF16, 65536, 256);
    dade_tensor * dst = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 256, 256);
    r.compute_all(dade_cpy(r.ctx, src, dst));
    for (int64_t k = 0; k < 65536; ++k) {
        ASSERT_EQ(((const uint32_t *) dst->data)[k], (uint32_t) k << 16);
    }
}

// f32 values that probe the roundings: every f16 value, the midpoints between
// neighbours (ties) and values just beside them, plus the special values.
std::vector<float> f32_probes() {
    std::vector<float> v = kh::special_values();
    for (uint32_t h = 0; h < 0x7C00; h += 7) {
        const double a = f16_value((uint16_t) h), b = f16_value((uint16_t) (h + 1));
        const float  mid = (float) ((a + b) / 2);
        for (float x : { (float) a, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f) }) {
            v.push_back(x);
            v.push_back(-x);
        }
    }
    std::mt19937                          rng(7);
    test_util::uniform_float e(-30.0f, 30.0f);
    for (int i = 0; i < 4000; ++i) {
        const float x = std::ldexp(1.0f + (float) (rng() & 0xFFFFFF) / 16777216.0f, (int) e(rng));
        v.push_back((rng() & 1) ? x : -x);
    }
    for (uint32_t p : { 0x3F808000u, 0x3F818000u, 0x7F800001u, 0xFF800001u, 0x7F7FFFFFu, 0x00008000u, 0x477FF000u,
                        0x477FEFFFu }) {
        v.push_back(kh::from_bits(p));
    }
    while (v.size() % 64 != 0) {
        v.push_back(0.5f);
    }
    return v;
}

TEST(KernelsCpy, F32ToF16Bf16F8AndI32) {
    const std::vector<float> probes = f32_probes();
    const int64_t            n      = (int64_t) probes.size();
    for (dade_type dt : kFromF32) {
        kh::runner r;
        dade_tensor * src = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 64, n / 64);
        memcpy(src->data, probes.data(), (size_t) n * 4);
        dade_tensor * dst = dade_new_tensor_2d(r.ctx, dt, 64, n / 64);
        r.compute_all(dade_cpy(r.ctx, src, dst));
        for (int64_t k = 0; k < n; ++k) {
            const float x = probes[k];
            switch (dt) {
                case DADE_TYPE_F16: {
                    const uint16_t got = u16_at(dst, k);
                    if (std::isnan(x)) {
                        ASSERT_TRUE((got & 0x7C00) == 0x7C00 && (got & 0x3FF) != 0) << "NaN stays NaN";
                    } else {
                        ASSERT_EQ(got, ref_f32_to_f16(x)) << "x = " << x << " bits " << std::hex << kh::bits(x);
                    }
                    break;
                }
                case DADE_TYPE_BF16:
                    ASSERT_EQ(u16_at(dst, k), ref_f32_to_bf16(x)) << std::hex << kh::bits(x);
                    break;
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
                case DADE_TYPE_F8_E4M3:
                    ASSERT_EQ(((const uint8_t *) dst->data)[k], ref_f32_to_f8(x)) << "x = " << x;
                    break;
#endif
                default: {
                    const int32_t got  = ((const int32_t *) dst->data)[k];
                    const bool    fits = x >= -2147483648.0f && x < 2147483648.0f;
                    ASSERT_EQ(got, fits ? (int32_t) std::trunc(x) : INT32_MIN) << "x = " << x;
                }
            }
        }
    }
}

// The examples the conversions are defined by.
TEST(KernelsCpy, DefiningExamples) {
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
    struct f8_case { float x; uint8_t code; };
    const f8_case f8[] = {
        { 1.0f, 0x38 }, { -1.0f, 0xB8 }, { 1.0625f, 0x38 }, { 1.1875f, 0x3A }, { 448.0f, 0x7E },
        { 1000.0f, 0x7E }, { -INFINITY, 0xFE }, { NAN, 0x7F }, { -NAN, 0x7F }, { std::ldexp(1.0f, -10), 0x00 },
        { 3 * std::ldexp(1.0f, -10), 0x02 }, { 0.0155f, 0x08 }, { -0.0f, 0x80 },
    };
    kh::runner r;
    dade_tensor * src = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 13);
    dade_tensor * dst = dade_new_tensor_1d(r.ctx, DADE_TYPE_F8_E4M3, 13);
    for (int i = 0; i < 13; ++i) {
        ((float *) src->data)[i] = f8[i].x;
    }
    if (kF8Writable) {
        r.compute(dade_cpy(r.ctx, src, dst), 1);
        for (int i = 0; i < 13; ++i) {
            EXPECT_EQ(((const uint8_t *) dst->data)[i], f8[i].code) << "x = " << f8[i].x;
            // the CPU row quantiser of f8_e4m3 gives the same byte
            uint8_t q = 0;
            dade_get_type_traits_cpu(DADE_TYPE_F8_E4M3)->from_float(&f8[i].x, &q, 1);
            EXPECT_EQ(q, f8[i].code) << "row quantiser, x = " << f8[i].x;
        }
    }

    EXPECT_EQ(kh::bits(dade_ops_f8_e4m3_to_f32(0x7E)), kh::bits(448.0f));
    EXPECT_EQ(kh::bits(dade_ops_f8_e4m3_to_f32(0x01)), kh::bits(std::ldexp(1.0f, -9)));
    EXPECT_EQ(kh::bits(dade_ops_f8_e4m3_to_f32(0x08)), kh::bits(0.015625f));
    EXPECT_EQ(kh::bits(dade_ops_f8_e4m3_to_f32(0x80)), 0x80000000u);
    EXPECT_EQ(kh::bits(dade_ops_f8_e4m3_to_f32(0xFF)), kF8NegativeNan);
    EXPECT_EQ(kh::bits(dade_ops_f8_e4m3_to_f32(0x7F)), 0x7FC00000u);
#endif

    // f32 to bf16: ties to even, and a signalling NaN made quiet
    kh::runner    rb;
    dade_tensor * fb = dade_new_tensor_1d(rb.ctx, DADE_TYPE_F32, 3);
    dade_tensor * bb = dade_new_tensor_1d(rb.ctx, DADE_TYPE_BF16, 3);
    const uint32_t pin[3] = { 0x3F808000u, 0x3F818000u, 0x7F800001u };
    memcpy(fb->data, pin, sizeof(pin));
    rb.compute(dade_cpy(rb.ctx, fb, bb), 1);
    EXPECT_EQ(u16_at(bb, 0), 0x3F80);
    EXPECT_EQ(u16_at(bb, 1), 0x3F82);
    EXPECT_EQ(u16_at(bb, 2), 0x7FC0);

    EXPECT_EQ(dade_ops_f32_to_i32(2.9f), 2);
    EXPECT_EQ(dade_ops_f32_to_i32(-2.9f), -2);
    EXPECT_EQ(dade_ops_f32_to_i32(3e9f), INT32_MIN);
    EXPECT_EQ(dade_ops_f32_to_i32(NAN), INT32_MIN);
}

// The CPU row quantiser of f8_e4m3 (which ADD and SET_ROWS store with) and
// the copy's conversion give the same byte for every probe.
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
TEST(KernelsCpy, RowQuantiserOfF8AgreesWithTheCopy) {
    if (!kF8Writable) {
        GTEST_SKIP() << "f8_e4m3 has no row quantiser in this build";
    }
    const std::vector<float> probes = f32_probes();
    std::vector<uint8_t>     q(probes.size());
    dade_get_type_traits_cpu(DADE_TYPE_F8_E4M3)->from_float(probes.data(), q.data(), (int64_t) probes.size());
    for (size_t k = 0; k < probes.size(); ++k) {
        ASSERT_EQ(q[k], ref_f32_to_f8(probes[k])) << "x = " << probes[k] << " bits " << std::hex << kh::bits(probes[k]);
    }
}
#endif

TEST(KernelsCpy, I32ToF32RoundsToNearestEven) {
    kh::runner r;
    dade_tensor * src = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 5);
    dade_tensor * dst = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 5);
    const int32_t in[5] = { 16777217, 16777219, -7, INT32_MAX, INT32_MIN };
    memcpy(src->data, in, sizeof(in));
    r.compute(dade_cpy(r.ctx, src, dst), 2);
    const float want[5] = { 16777216.0f, 16777220.0f, -7.0f, 2147483648.0f, -2147483648.0f };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(((const float *) dst->data)[i], want[i]);
    }
}

// ---------------------------------------------------------------------------
// Rank order across layouts
// ---------------------------------------------------------------------------

struct layout_case {
    const char * name;
    // makes a tensor of the given type and extents in some layout
    std::function<dade_tensor *(dade_context *, dade_type, int64_t, int64_t, int64_t, int64_t)> make;
};

std::vector<layout_case> layouts() {
    return {
        { "contiguous", [](dade_context * c, dade_type t, int64_t a, int64_t b, int64_t d, int64_t e) {
              return dade_new_tensor_4d(c, t, a, b, d, e); } },
        { "padded rows", [](dade_context * c, dade_type t, int64_t a, int64_t b, int64_t d, int64_t e) {
              return kh::padded(c, t, a, b, d, e, 5); } },
        { "transposed", [](dade_context * c, dade_type t, int64_t a, int64_t b, int64_t d, int64_t e) {
              return kh::transposed(c, t, a, b, d, e); } },
        { "permuted slices", [](dade_context * c, dade_type t, int64_t a, int64_t b, int64_t d, int64_t e) {
              dade_tensor * base = dade_new_tensor_4d(c, t, a, d, b, e);
              return dade_permute(c, base, 0, 2, 1, 3); } },
        { "slice at an offset", [](dade_context * c, dade_type t, int64_t a, int64_t b, int64_t d, int64_t e) {
              dade_tensor * base = dade_new_tensor_4d(c, t, a + 2, b + 1, d, e);
              return dade_view_4d(c, base, a, b, d, e, base->nb[1], base->nb[2], base->nb[3],
                                  base->nb[1] + 2 * dade_type_size(t)); } },
    };
}

// Source element of rank k lands in the destination element of rank k,
// converted, for every pair of layouts and several type pairs.
TEST(KernelsCpy, RankOrderAcrossLayouts) {
    const std::pair<dade_type, dade_type> pairs[] = {
        { DADE_TYPE_F32, DADE_TYPE_F32 },  { DADE_TYPE_F32, DADE_TYPE_F16 },  { DADE_TYPE_F16, DADE_TYPE_F32 },
        { DADE_TYPE_BF16, DADE_TYPE_F16 }, { DADE_TYPE_F32, DADE_TYPE_I32 },  { DADE_TYPE_F16, DADE_TYPE_F16 },
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
        { DADE_TYPE_F8_E4M3, DADE_TYPE_BF16 },
#endif
#if DADE_HAS_TYPES_Q2_0_F8_E4M3 && !defined(DADE_TEST_F8_E4M3_READ_ONLY)
        { DADE_TYPE_F32, DADE_TYPE_F8_E4M3 },
#endif
    };
    for (auto [st, dt] : pairs) {
        for (const auto & sl : layouts()) {
            for (const auto & dl : layouts()) {
                kh::runner r;
                // the destination has another shape with the same element count
                dade_tensor * src = sl.make(r.ctx, st, 5, 6, 3, 2);
                dade_tensor * dst = dl.make(r.ctx, dt, 6, 5, 2, 3);
                const auto &  sp  = kh::special_values();
                kh::fill(src, [&](int64_t k) { return k % 3 == 0 ? sp[k % sp.size()] : (float) k * 0.37f - 20.0f; });
                if (st == DADE_TYPE_I32 || dt == DADE_TYPE_I32) {
                    kh::fill(src, [&](int64_t k) { return (float) k * 1.5f - 40.0f; });
                }
                const std::vector<float> in = kh::values(src);
                r.compute_all(dade_cpy(r.ctx, src, dst));
                const std::vector<float> out = kh::values(dst);
                ASSERT_EQ(in.size(), out.size());
                for (size_t k = 0; k < in.size(); ++k) {
                    float want = in[k];
                    switch (dt) {
                        case DADE_TYPE_F16: want = std::isnan(want) ? NAN : dade_fp16_to_fp32(ref_f32_to_f16(want)); break;
                        case DADE_TYPE_BF16: want = kh::from_bits((uint32_t) ref_f32_to_bf16(want) << 16); break;
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
                        case DADE_TYPE_F8_E4M3: want = kh::from_bits(ref_f8_to_f32_bits(ref_f32_to_f8(want))); break;
#endif
                        case DADE_TYPE_I32: want = std::trunc(want); break;
                        default: break;
                    }
                    ASSERT_TRUE(kh::bits(out[k]) == kh::bits(want) || (std::isnan(out[k]) && std::isnan(want)))
                        << dade_type_name(st) << " " << sl.name << " -> " << dade_type_name(dt) << " " << dl.name
                        << " rank " << k << ": " << out[k] << " vs " << want;
                }
            }
        }
    }
}

TEST(KernelsCpy, FourBySixIntoSixByFourView) {
    kh::runner r;
    dade_tensor * src = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 6);
    kh::fill(src, [](int64_t k) { return (float) k; });
    dade_tensor * dst = kh::padded(r.ctx, DADE_TYPE_F16, 6, 4, 1, 1, 2);
    ASSERT_FALSE(dade_is_contiguous(dst));
    r.compute_all(dade_cpy(r.ctx, src, dst));
    for (int64_t i1 = 0; i1 < 4; ++i1) {
        for (int64_t i0 = 0; i0 < 6; ++i0) {
            EXPECT_EQ(kh::get(dst, i0, i1), (float) (i1 * 6 + i0));
        }
    }
}

TEST(KernelsCpy, SingleRowIsCopiedByThreadZeroAlone) {
    kh::runner r;
    dade_tensor * src = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 37);
    kh::fill_uniform(src, 3);
    dade_tensor * dst = dade_new_tensor_1d(r.ctx, DADE_TYPE_BF16, 37);
    r.compute_all(dade_cpy(r.ctx, src, dst));
    for (int64_t i = 0; i < 37; ++i) {
        EXPECT_EQ(u16_at(dst, i), ref_f32_to_bf16(((const float *) src->data)[i]));
    }
}

// f16 bits of x as the copy stores them: nearest even for numbers, a NaN
// quiet with its sign and the top ten payload bits.
uint16_t stored_f16(float x) {
    const uint32_t p = kh::bits(x);
    if (std::isnan(x)) {
        return (uint16_t) (((p >> 16) & 0x8000u) | 0x7E00u | ((p >> 13) & 0x3FFu));
    }
    return ref_f32_to_f16(x);
}

// New K/V rows written into an f16 cache through a strided view (one row per
// head at one position, so dimensions 1-3 lie apart in memory), from sources
// whose rows are the same length as, shorter than, longer than or padded
// beside the cache rows. Every cache byte is checked at every thread count:
// the written slots against the reference conversion, the rest untouched.
TEST(KernelsCpy, F32RowsIntoStridedF16CacheView) {
    constexpr int64_t D = 43, KV = 5, H = 6, G = 2; // head width (odd: a vector tail), positions, heads, groups
    std::vector<float> vals;
    for (uint32_t p : { 0x7FC00000u, 0xFFC00000u, 0x7FA00001u, 0xFFC12345u, 0x7F800001u, 0x7F800000u, 0xFF800000u,
                        0x00000001u, 0x80400000u, 0x33800000u, 0x33000000u, 0x33C00000u, 0x387FC000u, 0x38801000u,
                        0x477FEFFFu, 0x477FF000u, 0x3F801000u, 0x3F803000u, 0x80000000u, 0x00000000u }) {
        vals.push_back(kh::from_bits(p));
    }
    std::mt19937 rng(5);
    while (vals.size() < (size_t) (D * H * G * 2)) {
        const int e = (int) (rng() % 44) - 30; // through the f16 subnormals into the normals
        const float x = std::ldexp(1.0f + (float) (rng() & 0xFFFFFF) / 16777216.0f, e);
        vals.push_back((rng() & 1) ? x : -x);
    }

    struct src_case {
        const char * name;
        int64_t      slots; // positions written per head
        std::function<dade_tensor *(dade_context *, int64_t)> make; // element count -> source
    };
    const src_case cases[] = {
        { "one row per head", 1, [&](dade_context * c, int64_t s) { return dade_new_tensor_4d(c, DADE_TYPE_F32, D, s, H, G); } },
        { "two positions per head", 2, [&](dade_context * c, int64_t s) { return dade_new_tensor_4d(c, DADE_TYPE_F32, D, s, H, G); } },
        { "source rows span two cache rows", 1, [&](dade_context * c, int64_t) { return dade_new_tensor_2d(c, DADE_TYPE_F32, 2 * D, H * G / 2); } },
        { "one source row", 1, [&](dade_context * c, int64_t) { return dade_new_tensor_1d(c, DADE_TYPE_F32, D * H * G); } },
        { "padded source rows", 2, [&](dade_context * c, int64_t s) { return kh::padded(c, DADE_TYPE_F32, D, s * H, G, 1, 4); } },
        // rows of 12 start at every offset inside the 43-wide cache rows
        { "shorter source rows", 1, [&](dade_context * c, int64_t) { return kh::padded(c, DADE_TYPE_F32, 12, D * H * G / 12, 1, 1, 2); } },
    };
    static_assert((D * H * G) % 12 == 0);

    for (const auto & sc : cases) {
        kh::runner    r;
        dade_tensor * cache = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, D, KV, H, G);
        for (int64_t k = 0; k < dade_nelements(cache); ++k) {
            ((uint16_t *) cache->data)[k] = (uint16_t) (0xA5A5u ^ (uint16_t) k);
        }
        const std::vector<uint8_t> before = kh::bytes(cache);

        const int64_t pos  = KV - 1 - sc.slots; // slots pos .. pos+slots-1
        dade_tensor * view = dade_view_4d(r.ctx, cache, D, sc.slots, H, G, cache->nb[1], cache->nb[2], cache->nb[3],
                                          (size_t) pos * cache->nb[1]);
        ASSERT_FALSE(dade_is_contiguous(view));
        dade_tensor * src = sc.make(r.ctx, sc.slots);
        ASSERT_EQ(dade_nelements(src), dade_nelements(view)) << sc.name;
        kh::fill(src, [&](int64_t k) { return vals[(size_t) k]; });

        std::vector<uint8_t> want = before;
        int64_t              k    = 0;
        for (int64_t g = 0; g < G; ++g) {
            for (int64_t h = 0; h < H; ++h) {
                for (int64_t p = 0; p < sc.slots; ++p) {
                    for (int64_t i = 0; i < D; ++i) {
                        const size_t   off = (size_t) (i * 2 + (pos + p) * cache->nb[1] + h * cache->nb[2] + g * cache->nb[3]);
                        const uint16_t b   = stored_f16(vals[(size_t) k++]);
                        memcpy(want.data() + off, &b, 2);
                    }
                }
            }
        }

        dade_tensor * out = dade_cpy(r.ctx, src, view);
        for (int n : { 1, 2, 3, 8 }) {
            r.compute(out, n);
            const std::vector<uint8_t> got = kh::bytes(cache);
            ASSERT_EQ(got.size(), want.size());
            for (size_t b = 0; b < got.size(); b += 2) {
                uint16_t gv, wv;
                memcpy(&gv, got.data() + b, 2);
                memcpy(&wv, want.data() + b, 2);
                ASSERT_EQ(gv, wv) << sc.name << " at " << n << " threads, cache element " << b / 2 << std::hex
                                  << " (got 0x" << gv << ", want 0x" << wv << ")";
            }
        }
    }
}

// A decoded token's rows go into the cache one per head, at dimension 1 of
// length 1: the tasks share out all the rows, so that each task stores its
// own share and no task waits alone for every row's lines. Each task here
// runs by itself on a cache marked beforehand, and must store exactly the
// rows of its block (rows 3t .. 3t+2 of 12 over 4 tasks, across the two
// groups of heads) and nothing else.
TEST(KernelsCpy, TokenRowsIntoACacheAreSharedOutByRow) {
    constexpr int64_t D = 8, KV = 4, H = 6, G = 2, NTH = 4, PER = H * G / NTH;
    kh::runner    r;
    dade_tensor * cache = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, D, KV, H, G);
    dade_tensor * src   = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, D, 1, H, G);
    kh::fill(src, [](int64_t k) { return (float) (k + 1); });
    dade_tensor * view = dade_view_4d(r.ctx, cache, D, 1, H, G, cache->nb[1], cache->nb[2], cache->nb[3],
                                      (KV - 1) * cache->nb[1]);
    dade_tensor * out = dade_cpy(r.ctx, src, view);
    for (int t = 0; t < NTH; ++t) {
        memset(cache->data, 0xFF, dade_nbytes(cache));
        struct dade_compute_params p = {};
        p.ith = t;
        p.nth = NTH;
        dade_compute_forward_cpy(&p, out);
        for (int64_t g = 0; g < G; ++g) {
            for (int64_t h = 0; h < H; ++h) {
                const int64_t row  = g * H + h;
                const bool    mine = row / PER == t;
                for (int64_t pos = 0; pos < KV; ++pos) {
                    for (int64_t i = 0; i < D; ++i) {
                        uint16_t got;
                        memcpy(&got, (const char *) cache->data + i * 2 + pos * cache->nb[1] + h * cache->nb[2] +
                                         g * cache->nb[3], 2);
                        const uint16_t want = mine && pos == KV - 1 ? ref_f32_to_f16((float) (row * D + i + 1)) : 0xFFFF;
                        ASSERT_EQ(got, want) << "task " << t << ", head " << h << " of group " << g << ", position "
                                             << pos << ", element " << i;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Byte copies
// ---------------------------------------------------------------------------

TEST(KernelsCpy, InPlaceDupLeavesDataUnchanged) {
    kh::runner r;
    dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 10, 3);
    kh::fill_uniform(a, 11);
    const std::vector<uint8_t> before = kh::bytes(a);
    dade_tensor * out = dade_dup_inplace(r.ctx, a);
    r.compute_all(out);
    EXPECT_TRUE(kh::bytes(a) == before);
}

TEST(KernelsCpy, ContOfTransposedViewIsRankOrder) {
    kh::runner r;
    dade_tensor * base = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 2, 3);
    kh::fill(base, [](int64_t k) { return (float) k; });
    dade_tensor * t = dade_transpose(r.ctx, base); // [3, 2], nb00 = 8, nb01 = 4
    ASSERT_EQ(t->nb[0], 8u);
    dade_tensor * out = dade_cont(r.ctx, t);
    r.compute_all(out);
    const float want[6] = { 0, 2, 4, 1, 3, 5 };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(((const float *) out->data)[i], want[i]);
    }
}

TEST(KernelsCpy, ContOfQuantisedViewCopiesWholeBlocks) {
    kh::runner r;
    // three q4_0 rows of 64 values lying 72 bytes apart (a padded view)
    dade_tensor * base = dade_new_tensor_2d(r.ctx, DADE_TYPE_Q4_0, 128, 3);
    for (size_t i = 0; i < dade_nbytes(base); ++i) {
        ((uint8_t *) base->data)[i] = (uint8_t) (i * 7 + 1);
    }
    dade_tensor * v   = dade_view_2d(r.ctx, base, 64, 3, base->nb[1], 0);
    dade_tensor * out = dade_cont_2d(r.ctx, v, 192, 1);
    r.compute_all(out);
    ASSERT_EQ(base->nb[1], 72u);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(memcmp((const uint8_t *) out->data + row * 36, (const uint8_t *) base->data + row * 72, 36), 0);
    }
}

TEST(KernelsCpy, QuantisedBytesIntoStridedDestination) {
    kh::runner r;
    dade_tensor * src = dade_new_tensor_2d(r.ctx, DADE_TYPE_Q8_0, 64, 3); // 6 blocks
    for (size_t i = 0; i < dade_nbytes(src); ++i) {
        ((uint8_t *) src->data)[i] = (uint8_t) (i * 13 + 5);
    }
    dade_tensor * dst = kh::padded(r.ctx, DADE_TYPE_Q8_0, 32, 6, 1, 1, 1); // one block per row, padded
    r.compute_all(dade_cpy(r.ctx, src, dst));
    for (int b = 0; b < 6; ++b) {
        EXPECT_EQ(memcmp((const uint8_t *) dst->data + b * dst->nb[1], (const uint8_t *) src->data + b * 34, 34), 0);
    }
}

// ---------------------------------------------------------------------------
// Quantised copies
// ---------------------------------------------------------------------------

const dade_type k_row_quantised[] = {
    DADE_TYPE_Q4_0, DADE_TYPE_Q4_1, DADE_TYPE_Q5_0, DADE_TYPE_Q5_1, DADE_TYPE_Q8_0, DADE_TYPE_Q8_1,
    DADE_TYPE_Q2_K, DADE_TYPE_Q3_K, DADE_TYPE_Q4_K, DADE_TYPE_Q5_K, DADE_TYPE_Q6_K, DADE_TYPE_Q8_K,
    DADE_TYPE_IQ4_NL, DADE_TYPE_IQ4_XS, DADE_TYPE_TQ1_0, DADE_TYPE_TQ2_0, DADE_TYPE_MXFP4, DADE_TYPE_NVFP4,
    DADE_TYPE_Q1_0,
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
    DADE_TYPE_Q2_0,
#endif
};

// Float rows into every block type with a row quantiser equal that
// quantiser applied to each (widened) row.
TEST(KernelsCpy, FloatRowsIntoBlockTypesEqualTheRowQuantiser) {
    for (dade_type st : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        for (dade_type qt : k_row_quantised) {
            SCOPED_TRACE(std::string(dade_type_name(st)) + " -> " + dade_type_name(qt));
            kh::runner r;
            const int64_t ne00 = 512;
            dade_tensor * src  = kh::padded(r.ctx, st, ne00, 3, 2, 1, 4); // padded source rows
            kh::fill_uniform(src, 5, -3.0f, 3.0f);
            dade_tensor * dst = dade_new_tensor_3d(r.ctx, qt, ne00, 3, 2);
            r.compute_all(dade_cpy(r.ctx, src, dst));

            const dade_from_float_t q  = dade_get_type_traits_cpu(qt)->from_float;
            const size_t            rs = dade_row_size(qt, ne00);
            std::vector<uint8_t>    want(rs);
            for (int64_t i2 = 0; i2 < 2; ++i2) {
                for (int64_t i1 = 0; i1 < 3; ++i1) {
                    std::vector<float> row(ne00);
                    for (int64_t i0 = 0; i0 < ne00; ++i0) {
                        row[i0] = kh::get(src, i0, i1, i2);
                    }
                    q(row.data(), want.data(), ne00);
                    ASSERT_EQ(memcmp(want.data(), (const uint8_t *) dst->data + (i2 * 3 + i1) * rs, rs), 0)
                        << "row " << i1 << " slice " << i2;
                }
            }
        }
    }
}

TEST(KernelsCpy, F32IntoQ8_0RowsInOrder) {
    kh::runner r;
    dade_tensor * src = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 64, 3, 2);
    kh::fill(src, [](int64_t k) { return std::sin((float) k); });
    dade_tensor * dst = dade_new_tensor_3d(r.ctx, DADE_TYPE_Q8_0, 64, 3, 2);
    dade_tensor * out = dade_cpy(r.ctx, src, dst);
    // with 4 threads threads 0 to 2 take one row of each slice, thread 3 none
    const kh::run_info info = r.compute(out, 4);
    EXPECT_TRUE(info.canary_ok);
    for (int64_t row = 0; row < 6; ++row) {
        std::vector<uint8_t> want(68);
        dade_get_type_traits_cpu(DADE_TYPE_Q8_0)->from_float((const float *) src->data + row * 64, want.data(), 64);
        EXPECT_EQ(memcmp(want.data(), (const uint8_t *) dst->data + row * 68, 68), 0) << "row " << row;
    }
}

TEST(KernelsCpy, F16IntoI32TruncatesTowardZero) {
    for (dade_type st : { DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        kh::runner r;
        dade_tensor * src = dade_new_tensor_1d(r.ctx, st, 6);
        const float   in[6] = { 1.75f, -1.75f, 0.0f, -0.5f, 100.5f, INFINITY };
        for (int i = 0; i < 6; ++i) {
            kh::set(src, in[i], i);
        }
        dade_tensor * dst = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 6);
        r.compute_all(dade_cpy(r.ctx, src, dst));
        const int32_t want[6] = { 1, -1, 0, 0, 100, INT32_MIN };
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(((const int32_t *) dst->data)[i], want[i]) << dade_type_name(st) << " " << in[i];
        }
    }
}

// A destination with shorter rows than the source: the plan reserves a
// row of the destination's length per thread, which the kernel must not
// exceed (it converts the source row in pieces of whole blocks).
TEST(KernelsCpy, ShorterDestinationRowsStayInsideTheWorkBuffer) {
    struct shape { dade_type qt; int64_t src_ne0, src_ne1, dst_ne0, dst_ne1; };
    std::vector<shape> cases = {
        { DADE_TYPE_Q8_0, 512, 3, 256, 6 },
        { DADE_TYPE_Q4_K, 2048, 2, 256, 16 },
        { DADE_TYPE_Q4_0, 4096, 1, 32, 128 },
    };
    // every row quantiser: a row converted in pieces equals the whole row
    for (dade_type qt : k_row_quantised) {
        cases.push_back({ qt, 1024, 2, 256, 8 });
    }
    for (const shape & c : cases) {
        kh::runner r;
        dade_tensor * src = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, c.src_ne0, c.src_ne1);
        kh::fill_uniform(src, 9, -2.0f, 2.0f);
        dade_tensor * dst = dade_new_tensor_2d(r.ctx, c.qt, c.dst_ne0, c.dst_ne1);
        dade_tensor * out = dade_cpy(r.ctx, src, dst);
        for (int n : { 1, 2, 3, 8 }) {
            const kh::run_info info = r.compute(out, n);
            EXPECT_TRUE(info.canary_ok) << dade_type_name(c.qt) << " at " << n << " threads";
            EXPECT_LT(info.planned, (size_t) n * (c.src_ne0 + 16) * 4) << "the plan reserves the shorter row";
            const size_t         rs = dade_row_size(c.qt, c.src_ne0);
            std::vector<uint8_t> want(rs);
            for (int64_t row = 0; row < c.src_ne1; ++row) {
                dade_get_type_traits_cpu(c.qt)->from_float((const float *) src->data + row * c.src_ne0, want.data(),
                                                           c.src_ne0);
                ASSERT_EQ(memcmp(want.data(), (const uint8_t *) dst->data + row * rs, rs), 0)
                    << dade_type_name(c.qt) << " row " << row;
            }
        }
    }
}

// Block types into f32 equal the type's row dequantiser.
TEST(KernelsCpy, BlockTypesIntoF32EqualTheDequantiser) {
    for (dade_type qt : k_row_quantised) {
        if (qt == DADE_TYPE_Q8_1 || qt == DADE_TYPE_Q8_K) {
            continue; // no row dequantiser
        }
        kh::runner r;
        dade_tensor * f   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 512, 2);
        kh::fill_uniform(f, 21, -4.0f, 4.0f);
        dade_tensor * src = dade_new_tensor_2d(r.ctx, qt, 512, 2);
        dade_get_type_traits_cpu(qt)->from_float((const float *) f->data, src->data, 1024);
        dade_tensor * dst = kh::padded(r.ctx, DADE_TYPE_F32, 256, 4, 1, 1, 8);
        r.compute_all(dade_cpy(r.ctx, src, dst));
        std::vector<float> want(1024);
        dade_ops_to_float(qt)(src->data, want.data(), 1024);
        for (int64_t k = 0; k < 1024; ++k) {
            ASSERT_EQ(kh::bits(kh::get(dst, k % 256, k / 256)), kh::bits(want[k])) << dade_type_name(qt) << " " << k;
        }
    }
}

TEST(KernelsCpy, Q4_0BlocksLandAtTheirRanks) {
    kh::runner r;
    dade_tensor * f = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 64, 3);
    kh::fill(f, [](int64_t k) { return (float) (k % 17) - 8.0f; });
    dade_tensor * src = dade_new_tensor_2d(r.ctx, DADE_TYPE_Q4_0, 64, 3);
    dade_get_type_traits_cpu(DADE_TYPE_Q4_0)->from_float((const float *) f->data, src->data, 192);
    std::vector<float> want(192);
    dade_ops_to_float(DADE_TYPE_Q4_0)(src->data, want.data(), 192);

    // a contiguous [48, 4] destination: the block of ranks 32..63 spans rows 0 and 1
    dade_tensor * dst = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 48, 4);
    r.compute_all(dade_cpy(r.ctx, src, dst));
    for (int64_t k = 0; k < 192; ++k) {
        ASSERT_EQ(((const float *) dst->data)[k], want[k]) << k;
    }

    // two rows into one [128] row: four blocks at ranks 0, 32, 64, 96
    kh::runner    r2;
    dade_tensor * s2 = dade_new_tensor_2d(r2.ctx, DADE_TYPE_Q4_0, 64, 2);
    memcpy(s2->data, src->data, 2 * 36);
    dade_tensor * d2 = kh::padded(r2.ctx, DADE_TYPE_F32, 128, 1, 1, 1, 4);
    r2.compute_all(dade_cpy(r2.ctx, s2, d2));
    for (int64_t k = 0; k < 128; ++k) {
        ASSERT_EQ(kh::get(d2, k), want[k]) << k;
    }
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

void copy_dies(dade_type st, dade_type dt, const std::string & re, bool strided_src = false,
               bool strided_dst = false) {
    kh::runner r;
    dade_tensor * src = strided_src ? kh::transposed(r.ctx, st, 64, 2) : dade_new_tensor_2d(r.ctx, st, 64, 2);
    dade_tensor * dst = strided_dst ? kh::padded(r.ctx, dt, 64, 2) : dade_new_tensor_2d(r.ctx, dt, 64, 2);
    memset(src->data, 0, 64);
    dade_tensor * out = dade_cpy(r.ctx, src, dst);
    EXPECT_DEATH(kh::compute_once(r.ctx, out), re) << dade_type_name(st) << " -> " << dade_type_name(dt);
}

TEST(KernelsCpyDeathTest, RefusedPairs) {
    const std::string ni = kh::abort_re("not implemented");
    const std::string fe = kh::abort_re("fatal error");
    copy_dies(DADE_TYPE_I32, DADE_TYPE_F16, ni);
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
    copy_dies(DADE_TYPE_F8_E4M3, DADE_TYPE_I32, ni);
#if defined(DADE_TEST_F8_E4M3_READ_ONLY)
    // no row quantiser: the quantising branch refuses the destination
    copy_dies(DADE_TYPE_F32, DADE_TYPE_F8_E4M3, ni);
    copy_dies(DADE_TYPE_F16, DADE_TYPE_F8_E4M3, ni);
#endif
#else
    // no row quantiser for the integer types of the audio program's build
    copy_dies(DADE_TYPE_F32, DADE_TYPE_I8_S, ni);
    copy_dies(DADE_TYPE_F16, DADE_TYPE_I2_S, ni);
#endif
    copy_dies(DADE_TYPE_F32, DADE_TYPE_I8, ni);
    copy_dies(DADE_TYPE_F32, DADE_TYPE_I16, ni);
    copy_dies(DADE_TYPE_F16, DADE_TYPE_I64, ni);
    copy_dies(DADE_TYPE_BF16, DADE_TYPE_F64, ni);
    copy_dies(DADE_TYPE_F32, DADE_TYPE_IQ2_XXS, ni);
    copy_dies(DADE_TYPE_Q4_0, DADE_TYPE_F16, fe);
    copy_dies(DADE_TYPE_I8, DADE_TYPE_F32, fe);
    copy_dies(DADE_TYPE_Q8_1, DADE_TYPE_F32, fe);
    // source rows that are not dense, and a non-contiguous block destination
    copy_dies(DADE_TYPE_F32, DADE_TYPE_Q8_0, ni, true, false);
    copy_dies(DADE_TYPE_F32, DADE_TYPE_Q8_0, ni, false, true);
}

TEST(KernelsCpyDeathTest, SourceRowsThatSplitABlock) {
    kh::runner r;
    dade_tensor * src = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 48, 2);
    dade_tensor * dst = dade_new_tensor_1d(r.ctx, DADE_TYPE_Q8_0, 96);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_cpy(r.ctx, src, dst)), kh::abort_re("not implemented"));
}

TEST(KernelsCpyDeathTest, BlockStraddlingSeparateRowsIsRefused) {
    kh::runner r;
    dade_tensor * src = dade_new_tensor_2d(r.ctx, DADE_TYPE_Q4_0, 64, 3);
    memset(src->data, 0, dade_nbytes(src));
    dade_tensor * dst = kh::padded(r.ctx, DADE_TYPE_F32, 48, 4, 1, 1, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_cpy(r.ctx, src, dst)),
                 kh::assert_re("ne10 % qk == 0 || dade_is_contiguous(dst)"));
}

} // namespace

}  // namespace test_kernels_cpy
