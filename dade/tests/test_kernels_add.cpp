// Addition kernels: ADD (float path and the row path of block types), ADD_ID,
// ADD1 (its own node record: this build has no ADD1 operator) and ACC.

#include "kernel_harness.h"

#include "dade-cpu/dade-cpu-traits.h"

namespace test_kernels_add {

namespace {

const bool death_setup = kh::configure_death_tests();

void quantise_into(dade_tensor * t, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
    std::vector<float>                    f(dade_nelements(t));
    std::mt19937                          rng(seed);
    test_util::uniform_float u(lo, hi);
    for (float & v : f) {
        v = u(rng);
    }
    if (t->type == DADE_TYPE_F8_E4M3) {
        for (size_t i = 0; i < f.size(); ++i) {
            ((uint8_t *) t->data)[i] = dade_ops_f32_to_f8_e4m3(f[i]);
        }
        return;
    }
    dade_get_type_traits_cpu(t->type)->from_float(f.data(), t->data, (int64_t) f.size());
}

// Expected row of a row-path addition: dequantised src0 row plus the f32
// row (or scalar), quantised into the destination type.
std::vector<uint8_t> ref_row(dade_type st, dade_type dt, const void * row, const float * b, float v, int64_t n) {
    std::vector<float> f(n);
    dade_ops_to_float(st)(row, f.data(), n);
    for (int64_t i = 0; i < n; ++i) {
        f[i] = f[i] + (b ? b[i] : v);
    }
    std::vector<uint8_t> out(dade_row_size(dt, n));
    dade_ops_from_float(dt)(f.data(), out.data(), n);
    return out;
}

// ---------------------------------------------------------------------------
// ADD
// ---------------------------------------------------------------------------

TEST(KernelsAdd, FloatOperandsGoToTheBinaryKernels) {
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_3d(r.ctx, DADE_TYPE_F16, 33, 4, 2);
    dade_tensor * b = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 33, 1, 2);
    kh::fill_uniform(a, 1);
    kh::fill_uniform(b, 2);
    dade_tensor * out = dade_add(r.ctx, a, b);
    r.compute_all(out);
    kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const float want = dade_fp16_to_fp32(dade_fp32_to_fp16(kh::get(a, i0, i1, i2) + kh::get(b, i0, 0, i2)));
        ASSERT_EQ(kh::get(out, i0, i1, i2, i3), want);
    });
}

TEST(KernelsAdd, BlockRowsGoThroughF32) {
    const dade_type types[] = { DADE_TYPE_Q4_0,  DADE_TYPE_Q8_0,  DADE_TYPE_Q5_1, DADE_TYPE_Q4_K,
                                DADE_TYPE_Q6_K,  DADE_TYPE_IQ4_NL, DADE_TYPE_TQ2_0, DADE_TYPE_MXFP4,
                                DADE_TYPE_NVFP4, DADE_TYPE_Q1_0,  DADE_TYPE_F8_E4M3 };
    for (dade_type t : types) {
        for (bool cast : { false, true }) {
            if (cast && t == DADE_TYPE_F8_E4M3) {
                continue; // the casting form takes block types, f16 and bf16
            }
            SCOPED_TRACE(std::string(dade_type_name(t)) + (cast ? " cast to f32" : ""));
            kh::runner    r;
            dade_tensor * a = dade_new_tensor_3d(r.ctx, t, 512, 3, 2);
            quantise_into(a, 5);
            dade_tensor * b = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 512, 3, 2);
            kh::fill_uniform(b, 6, -0.5f, 0.5f);
            dade_tensor *   out = cast ? dade_add_cast(r.ctx, a, b, DADE_TYPE_F32) : dade_add(r.ctx, a, b);
            const dade_type dt  = out->type;
            r.compute_all(out);
            const size_t rs0 = dade_row_size(t, 512), rsd = dade_row_size(dt, 512);
            for (int64_t row = 0; row < 6; ++row) {
                const auto want = ref_row(t, dt, (const char *) a->data + row * rs0, (const float *) b->data + row * 512,
                                          0.0f, 512);
                ASSERT_EQ(memcmp(want.data(), (const char *) out->data + row * rsd, rsd), 0) << "row " << row;
            }
        }
    }
}

TEST(KernelsAddDeathTest, Refusals) {
    kh::runner    r;
    dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 64, 2);
    dade_tensor * q81 = dade_new_tensor_2d(r.ctx, DADE_TYPE_Q8_1, 64, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_add(r.ctx, q81, b)), kh::abort_re("fatal error"));
    dade_tensor * i32 = dade_new_tensor_2d(r.ctx, DADE_TYPE_I32, 64, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_add(r.ctx, i32, b)), kh::abort_re("fatal error"));
    // the row path does not broadcast
    dade_tensor * q  = dade_new_tensor_2d(r.ctx, DADE_TYPE_Q4_0, 64, 2);
    dade_tensor * b1 = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 64, 1);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_add(r.ctx, q, b1)),
                 kh::assert_re("dade_are_same_shape(src0, src1) && dade_are_same_shape(src0, dst)"));
    // a destination type the row cannot be stored in
    dade_tensor * iq = dade_new_tensor_2d(r.ctx, DADE_TYPE_IQ2_XXS, 256, 1);
    dade_tensor * bi = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 256, 1);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_add(r.ctx, iq, bi)), kh::abort_re("fatal error"));
}

// ---------------------------------------------------------------------------
// ADD_ID
// ---------------------------------------------------------------------------

TEST(KernelsAdd, AddIdPicksABiasRowPerRow) {
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 16, 3, 4, 2);
    dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 16, 5);
    kh::fill_uniform(a, 8);
    kh::fill_uniform(b, 9);
    dade_tensor * ids = dade_new_tensor_2d(r.ctx, DADE_TYPE_I32, 3, 4);
    kh::fill(ids, [](int64_t k) { return k % 4 == 3 ? -1.0f : (float) (k % 5); });
    dade_tensor * out = dade_add_id(r.ctx, a, b, ids);
    r.compute_all(out);
    kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const int32_t id   = *(const int32_t *) kh::elem_ptr(ids, i1, i2, 0, 0);
        const float   want = id == -1 ? kh::get(a, i0, i1, i2, i3) : kh::get(a, i0, i1, i2, i3) + kh::get(b, i0, id);
        ASSERT_EQ(kh::bits(kh::get(out, i0, i1, i2, i3)), kh::bits(want));
    });
}

TEST(KernelsAddDeathTest, AddIdRefusals) {
    kh::runner    r;
    dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
    dade_tensor * b   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 3);
    dade_tensor * ids = dade_new_tensor_2d(r.ctx, DADE_TYPE_I32, 2, 1);
    ((int32_t *) ids->data)[0] = 0;
    ((int32_t *) ids->data)[1] = 3;
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_add_id(r.ctx, a, b, ids)),
                 kh::assert_re("id == -1 || (id >= 0 && id < ne11)"));
    dade_tensor * h = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 8, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_add_id(r.ctx, h, b, ids)),
                 kh::abort_re("unsupported type for dade_compute_forward_add_id: f16"));
}

// ---------------------------------------------------------------------------
// ADD1
// ---------------------------------------------------------------------------

// ADD1 nodes are ADD records whose kernel is the ADD1 kernel.
struct add1_scope {
    add1_scope() { kh::set_kernel(DADE_OP_ADD, dade_compute_forward_add1); }
    ~add1_scope() { kh::set_kernel(DADE_OP_ADD, dade_compute_forward_add); }
};

dade_tensor * scalar(dade_context * ctx, dade_type t, float v) {
    dade_tensor * s = dade_new_tensor_1d(ctx, t, 1);
    kh::set(s, v, 0);
    return s;
}

TEST(KernelsAdd, Add1OnFloatTypesRoundsOnce) {
    add1_scope scope;
    struct acase { dade_type a, s; };
    for (acase c : { acase{ DADE_TYPE_F32, DADE_TYPE_F32 }, acase{ DADE_TYPE_F16, DADE_TYPE_F32 },
                     acase{ DADE_TYPE_F16, DADE_TYPE_F16 }, acase{ DADE_TYPE_BF16, DADE_TYPE_F32 },
                     acase{ DADE_TYPE_BF16, DADE_TYPE_BF16 } }) {
        SCOPED_TRACE(std::string(dade_type_name(c.a)) + " + " + dade_type_name(c.s));
        kh::runner    r;
        dade_tensor * a = dade_new_tensor_3d(r.ctx, c.a, 40, 3, 2);
        const auto &  sp = kh::special_values();
        kh::fill(a, [&](int64_t k) { return k < (int64_t) sp.size() ? sp[k] : (float) k * 0.013f - 1.0f; });
        const float   v   = 0.3333333f;
        dade_tensor * s   = scalar(r.ctx, c.s, v);
        dade_tensor * out = dade_add(r.ctx, a, s);
        r.compute_all(out);
        const float vs = kh::get(s, 0);
        kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
            const float sum = kh::get(a, i0, i1, i2) + vs; // one f32 addition, then one rounding
            float want;
            switch (c.a) {
                case DADE_TYPE_F16:  want = dade_fp16_to_fp32(dade_cpu_f32_to_f16(sum)); break;
                case DADE_TYPE_BF16: want = dade_bf16_to_fp32(dade_fp32_to_bf16(sum)); break;
                default:             want = sum;
            }
            const float got = kh::get(out, i0, i1, i2);
            ASSERT_TRUE(kh::bits(got) == kh::bits(want) || (std::isnan(got) && std::isnan(want)))
                << i0 << ": " << got << " vs " << want;
        });
    }
}

// No operator of this build plans a work buffer for ADD1: block rows must go
// through f32 without one, or with less than a row per thread.
TEST(KernelsAdd, Add1OnBlockRowsNeedsNoWorkBuffer) {
    add1_scope scope;
    for (dade_type t : { DADE_TYPE_Q4_0, DADE_TYPE_Q4_K, DADE_TYPE_F8_E4M3, DADE_TYPE_NVFP4 }) {
        for (size_t work : { (size_t) 0, (size_t) 8 * 64 * 4 + 8 * 64 }) {
            SCOPED_TRACE(std::string(dade_type_name(t)) + " work " + std::to_string(work));
            kh::runner    r;
            dade_tensor * a = dade_new_tensor_2d(r.ctx, t, 2048, 3);
            quantise_into(a, 12);
            dade_tensor * s   = scalar(r.ctx, DADE_TYPE_F32, 0.75f);
            dade_tensor * out = dade_add(r.ctx, a, s);
            kh::run_opts  o;
            o.work_size = work;
            r.compute_all(out, true, {}, o);
            const size_t rs = dade_row_size(t, 2048);
            for (int64_t row = 0; row < 3; ++row) {
                const auto want = ref_row(t, t, (const char *) a->data + row * rs, nullptr, 0.75f, 2048);
                ASSERT_EQ(memcmp(want.data(), (const char *) out->data + row * rs, rs), 0) << "row " << row;
            }
        }
    }
}

TEST(KernelsAddDeathTest, Add1Refusals) {
    add1_scope    scope;
    kh::runner    r;
    dade_tensor * bf = dade_new_tensor_1d(r.ctx, DADE_TYPE_BF16, 8);
    dade_tensor * f  = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 8);
    dade_tensor * h  = dade_new_tensor_1d(r.ctx, DADE_TYPE_F16, 8);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_add(r.ctx, bf, scalar(r.ctx, DADE_TYPE_F16, 1))),
                 kh::abort_re("fatal error"));
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_add(r.ctx, h, scalar(r.ctx, DADE_TYPE_BF16, 1))),
                 kh::abort_re("fatal error"));
    // an f32 operand takes an f32 scalar only: a 2-byte scalar is not read as 4 bytes
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_add(r.ctx, f, scalar(r.ctx, DADE_TYPE_F16, 1))),
                 kh::abort_re("fatal error"));
    for (dade_type t : { DADE_TYPE_Q8_1, DADE_TYPE_Q8_K, DADE_TYPE_IQ2_XXS, DADE_TYPE_I32 }) {
        dade_tensor * q = dade_new_tensor_1d(r.ctx, t, 256);
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_add(r.ctx, q, scalar(r.ctx, DADE_TYPE_F32, 1))),
                     kh::abort_re("fatal error"))
            << dade_type_name(t);
    }
    dade_tensor * two = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_add(r.ctx, dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 2, 3), two)),
                 kh::assert_re("dade_is_scalar(src1)"));
}

// The half-precision forms against the f32 form: the F32 kernel's sums of
// the widened values, rounded here to the destination type with ties to
// even, bit for bit. 1,000 seeded rows: sums exactly halfway between two
// neighbours of the destination type (values of [1, 2) plus half their
// spacing), values across the type's range, the special values, and values
// at the type's largest finite ones whose sums overflow or round back.
// Contiguous, with padded rows, with dimensions 1 and 2 swapped in memory,
// and in place into padded rows; with an f32 scalar and one of the tensor's
// own type (the two orders of types the kernel serves).

// f32 -> binary16, ties to even: the magnitude in units of the last place
// of its binade (of the subnormals' below 2^-14), rounded in double
// precision, where it is exact; a carry into the next binade or past the
// largest value lands on its pattern by itself.
uint16_t ref_f16(float x) {
    const uint16_t sign = (uint16_t) ((kh::bits(x) >> 16) & 0x8000u);
    const double   a    = std::fabs((double) x);
    if (std::isnan(x)) {
        return (uint16_t) (sign | 0x7E00u);
    }
    if (a == 0.0 || std::isinf(x)) {
        return (uint16_t) (sign | (a == 0.0 ? 0u : 0x7C00u));
    }
    const int    e    = std::max(std::ilogb(a), -14);
    const double q    = std::nearbyint(std::ldexp(a, 10 - e)); // ties to even
    const double bits = std::ldexp((double) (e + 14), 10) + q;
    return (uint16_t) (sign | (bits >= 0x7C00 ? 0x7C00u : (uint16_t) bits));
}

// f32 -> bfloat16, ties to even; a NaN stays a NaN (made quiet)
uint16_t ref_bf16(float x) {
    const uint32_t u = kh::bits(x);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) {
        return (uint16_t) ((u >> 16) | 0x0040u);
    }
    return (uint16_t) ((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

bool is_nan_half(dade_type t, uint16_t b) {
    return t == DADE_TYPE_F16 ? (b & 0x7FFFu) > 0x7C00u : (b & 0x7FFFu) > 0x7F80u;
}

// Row r's values: ties, a wide range, the special values, the largest ones.
float add1_value(dade_type t, int64_t row, int64_t i, std::mt19937 & rng) {
    const bool               f16 = t == DADE_TYPE_F16;
    test_util::uniform_float u(0.0f, 1.0f);
    const float              sign    = u(rng) < 0.5f ? -1.0f : 1.0f;
    const float              spacing = f16 ? 0x1p-10f : 0x1p-7f; // of the values of [1, 2)
    switch (row % 4) {
        case 0: return sign * (1.0f + spacing * (float) (int) (u(rng) / spacing));
        case 1: {
            // exponents from below the subnormals past the largest value
            const int e = f16 ? (int) (u(rng) * 42.0f) - 26 : (int) (u(rng) * 260.0f) - 130;
            return sign * std::ldexp(1.0f + u(rng), e);
        }
        case 2: {
            const auto & sp = kh::special_values();
            return sp[(size_t) (row / 4 + i) % sp.size()];
        }
        default: {
            // the largest finite values and the three below them
            const float top  = f16 ? 65504.0f : kh::from_bits(0x7F7F0000u);
            const float step = f16 ? 32.0f : std::ldexp(1.0f, 120);
            return sign * (top - (float) (int) (u(rng) * 4.0f) * step);
        }
    }
}

TEST(KernelsAdd, Add1HalfFormsAreTheF32FormRoundedOnce) {
    add1_scope scope;
    enum class layout { contiguous, padded, swapped, in_place };
    struct layout_case { layout l; const char * name; };
    const layout_case layouts[] = { { layout::contiguous, "contiguous" }, { layout::padded, "padded rows" },
                                    { layout::swapped, "dims 1 and 2 swapped" }, { layout::in_place, "in place" } };
    const int64_t ne0 = 37, ne1 = 10, ne2 = 25, ne3 = 4; // 1,000 rows
    for (dade_type t : { DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        const bool f16 = t == DADE_TYPE_F16;
        // half the spacing of the values of [1, 2), so that the sums of the
        // tie rows lie halfway; a value of no particular kind; half the
        // spacing at the top of the range, carrying the largest values
        // halfway to the next power of two (the first rounds to infinity)
        const float tie = f16 ? 0x1p-11f : 0x1p-8f;
        const float top = f16 ? 16.0f : std::ldexp(1.0f, 119);
        for (dade_type st : { DADE_TYPE_F32, t }) {
            for (float v : { tie, -0.3333333f, top }) {
                for (const layout_case & lc : layouts) {
                    SCOPED_TRACE(std::string(dade_type_name(t)) + " + " + dade_type_name(st) + " " +
                                 std::to_string(v) + ", " + lc.name);
                    kh::runner    r(32);
                    dade_tensor * a = nullptr;
                    switch (lc.l) {
                        case layout::contiguous: a = dade_new_tensor_4d(r.ctx, t, ne0, ne1, ne2, ne3); break;
                        case layout::padded:
                        case layout::in_place:   a = kh::padded(r.ctx, t, ne0, ne1, ne2, ne3); break;
                        case layout::swapped:
                            a = dade_permute(r.ctx, dade_new_tensor_4d(r.ctx, t, ne0, ne2, ne1, ne3), 0, 2, 1, 3);
                            break;
                    }
                    ASSERT_EQ(dade_nrows(a), 1000);
                    ASSERT_EQ(dade_is_contiguous(a), lc.l == layout::contiguous);
                    std::mt19937 rng(17);
                    kh::for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                        kh::set(a, add1_value(t, i1 + ne1 * (i2 + ne2 * i3), i0, rng), i0, i1, i2, i3);
                    });
                    dade_tensor * s = scalar(r.ctx, st, v);

                    // the F32 kernel's sums of the widened values
                    kh::runner    r32(32);
                    dade_tensor * a32 = dade_new_tensor_4d(r32.ctx, DADE_TYPE_F32, ne0, ne1, ne2, ne3);
                    kh::for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                        kh::set(a32, kh::get(a, i0, i1, i2, i3), i0, i1, i2, i3);
                    });
                    dade_tensor * sum32 = dade_add(r32.ctx, a32, scalar(r32.ctx, DADE_TYPE_F32, kh::get(s, 0)));
                    r32.compute(sum32, 1);

                    dade_tensor * out =
                        lc.l == layout::in_place ? dade_add_inplace(r.ctx, a, s) : dade_add(r.ctx, a, s);
                    r.compute_all(out);
                    kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                        const float    sum  = kh::get(sum32, i0, i1, i2, i3);
                        const uint16_t want = f16 ? ref_f16(sum) : ref_bf16(sum);
                        uint16_t       got;
                        memcpy(&got, kh::elem_ptr(out, i0, i1, i2, i3), sizeof(got));
                        ASSERT_TRUE(got == want || (is_nan_half(t, got) && is_nan_half(t, want)))
                            << "element " << i0 << "," << i1 << "," << i2 << "," << i3 << ": " << std::hex << got
                            << " vs " << want << " (sum " << sum << ")";
                    });
                }
            }
        }
    }
}

// The support check answers for every pair of types the kernel serves and
// declines the others, which the kernel would stop on ("fatal error").
TEST(KernelsAdd, Add1SupportCheckDeclinesWhatTheKernelStopsOn) {
    struct pair_case { dade_type a, s; bool takes; };
    const pair_case cases[] = {
        { DADE_TYPE_F32, DADE_TYPE_F32, true },      { DADE_TYPE_F16, DADE_TYPE_F32, true },
        { DADE_TYPE_F16, DADE_TYPE_F16, true },      { DADE_TYPE_BF16, DADE_TYPE_F32, true },
        { DADE_TYPE_BF16, DADE_TYPE_BF16, true },    { DADE_TYPE_Q4_0, DADE_TYPE_F32, true },
        { DADE_TYPE_Q4_K, DADE_TYPE_F32, true },     { DADE_TYPE_F8_E4M3, DADE_TYPE_F32, true },
        { DADE_TYPE_F16, DADE_TYPE_BF16, false },    { DADE_TYPE_BF16, DADE_TYPE_F16, false },
        { DADE_TYPE_F32, DADE_TYPE_F16, false },     { DADE_TYPE_F32, DADE_TYPE_BF16, false },
        { DADE_TYPE_Q4_0, DADE_TYPE_F16, false },    { DADE_TYPE_Q8_1, DADE_TYPE_F32, false },
        { DADE_TYPE_Q8_K, DADE_TYPE_F32, false },    { DADE_TYPE_IQ2_XXS, DADE_TYPE_F32, false },
        { DADE_TYPE_I32, DADE_TYPE_F32, false },     { DADE_TYPE_I32, DADE_TYPE_I32, false },
    };
    kh::runner r;
    for (const pair_case & c : cases) {
        dade_tensor * a = dade_new_tensor_2d(r.ctx, c.a, 256, 2);
        dade_tensor * s = dade_new_tensor_1d(r.ctx, c.s, 1);
        EXPECT_EQ(dade_ops_add1_takes(dade_add(r.ctx, a, s)), c.takes)
            << dade_type_name(c.a) << " + " << dade_type_name(c.s);
    }
    // one value only, and a result of the tensor's own type and shape
    dade_tensor * h = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 8, 2);
    EXPECT_FALSE(dade_ops_add1_takes(dade_add(r.ctx, h, dade_new_tensor_1d(r.ctx, DADE_TYPE_F16, 2))));
    dade_tensor * other = dade_add(r.ctx, dade_new_tensor_2d(r.ctx, DADE_TYPE_Q4_0, 256, 2),
                                   dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 1));
    other->type = DADE_TYPE_F32;
    EXPECT_FALSE(dade_ops_add1_takes(other));
}

// ---------------------------------------------------------------------------
// ACC
// ---------------------------------------------------------------------------

TEST(KernelsAdd, AccAddsIntoAWindowOfACopy) {
    for (bool inplace : { false, true }) {
        kh::runner    r;
        dade_tensor * a = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 8, 5, 3);
        dade_tensor * b = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 3, 2, 2);
        kh::fill_uniform(a, 1);
        kh::fill_uniform(b, 2);
        const std::vector<float> a0     = kh::values(a);
        const size_t             offset = 4 * (2 + 8 * 1);
        dade_tensor * out = (inplace ? dade_acc_inplace : dade_acc)(r.ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset);
        r.compute_all(out);
        std::vector<float> want = a0;
        for (int64_t i2 = 0; i2 < 2; ++i2)
            for (int64_t i1 = 0; i1 < 2; ++i1)
                for (int64_t i0 = 0; i0 < 3; ++i0) {
                    want[offset / 4 + i0 + 8 * i1 + 40 * i2] += kh::get(b, i0, i1, i2);
                }
        const std::vector<float> got = kh::values(out);
        for (size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(kh::bits(got[k]), kh::bits(want[k])) << (inplace ? "in place " : "") << k;
        }
        if (!inplace) {
            EXPECT_TRUE(kh::values(a) == a0) << "src0 unchanged";
        }
    }
}

TEST(KernelsAdd, AccWindowEndingAtTheLastElement) {
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 3);
    dade_tensor * b = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2);
    kh::fill(a, [](int64_t k) { return (float) k; });
    kh::fill(b, [](int64_t k) { return 100.0f * (float) (k + 1); });
    dade_tensor * out = dade_acc(r.ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 4 * 10);
    r.compute_all(out);
    EXPECT_EQ(kh::get(out, 2, 2), 110.0f);
    EXPECT_EQ(kh::get(out, 3, 2), 211.0f);
    EXPECT_EQ(kh::get(out, 1, 2), 9.0f);
}

TEST(KernelsAddDeathTest, AccWindowPastTheEnd) {
    const std::string re = kh::assert_re(
        "last + nb0 <= (int64_t) dade_nbytes(dst) && last + nb0 <= (int64_t) dade_nbytes(src0)");
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 3);
    dade_tensor * b = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2);
    // the constructor checks the window too: move it afterwards
    dade_tensor * acc = dade_acc(r.ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 0);
    // last element starting at nbytes(dst)
    acc->op_params[3] = 4 * 11;
    EXPECT_DEATH(kh::compute_once(r.ctx, acc), re);
    // last element starting inside dst but ending past it
    acc->op_params[3] = 4 * 10 + 2;
    EXPECT_DEATH(kh::compute_once(r.ctx, acc), re);
    // a negative stride
    acc->op_params[3] = 0;
    acc->op_params[0] = -16;
    EXPECT_DEATH(kh::compute_once(r.ctx, acc), kh::assert_re("nb1 >= 0 && nb2 >= 0 && nb3 >= 0 && offset >= 0"));
    dade_tensor * n = dade_acc(r.ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 0);
    n->src[0]       = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 4, 3);
    EXPECT_DEATH(kh::compute_once(r.ctx, n), kh::abort_re("fatal error"));
}

} // namespace

}  // namespace test_kernels_add
