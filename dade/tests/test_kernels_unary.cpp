// UNARY: the four members computed by the dispatcher itself (GELU,
// GELU_QUICK, SILU, GELU_ERF) in f32, f16 and bf16 against double-precision
// references, and the routing of the other eighteen to the executor's
// element-wise kernels.

#include "test_kernels_act_ref.h"
#include "test_kernels_attn_util.h"

#include "dade-cpu/kernels.h"

namespace test_kernels_unary {

namespace {

const bool death_setup = kh::configure_death_tests();

const bool kernels_set = [] {
    kh::set_kernel(DADE_OP_UNARY, dade_compute_forward_unary);
    return true;
}();

using namespace act_ref;

struct expect_t {
    double value;
    double tol;
};

// Reference of an own member and the tolerance of a correct kernel: the
// storage type's rounding, f32 arithmetic (with cancellation near -1 in the
// GELU forms scaled by |x|), one f16 step for the f16 tables.
expect_t reference(enum dade_unary_op op, enum dade_type t, double x) {
    const double out_rel = t == DADE_TYPE_F32 ? 2e-6 : t == DADE_TYPE_F16 ? 1.0 / 2048 : 1.0 / 256;
    const double out_abs = t == DADE_TYPE_F16 ? 6e-8 : 1e-37;
    double       v       = 0.0;
    double       extra   = 0.0;
    switch (op) {
        case DADE_UNARY_OP_GELU:
            if (t == DADE_TYPE_F32 && x <= -10.0) {
                v = 0.0;
            } else if (t == DADE_TYPE_F32 && x >= 10.0) {
                v = x;
            } else if (t == DADE_TYPE_BF16) {
                v = gelu_tanh(x);
            } else {
                v     = gelu_tanh(round_f16(x)); // a table entry
                extra = std::fabs(v) / 1024.0 + 6e-8;
            }
            break;
        case DADE_UNARY_OP_GELU_QUICK:
            v = gelu_quick(x);
            if (t == DADE_TYPE_F16) {
                extra = std::fabs(v) / 1024.0 + 6e-8;
            }
            break;
        case DADE_UNARY_OP_SILU:     v = silu(x); break;
        case DADE_UNARY_OP_GELU_ERF: v = gelu_erf(x); break;
        default:                     break;
    }
    const double tol = out_rel * std::fabs(v) + out_abs + extra + (std::isfinite(x) ? 2e-7 * std::fabs(x) : 0.0) + 1e-30;
    if (t == DADE_TYPE_F16 && std::fabs(v) > 65520.0) {
        v = v > 0 ? INFINITY : -INFINITY; // past the f16 range
    }
    return { v, tol };
}

const enum dade_unary_op k_own[] = { DADE_UNARY_OP_GELU, DADE_UNARY_OP_GELU_QUICK, DADE_UNARY_OP_SILU,
                                     DADE_UNARY_OP_GELU_ERF };

// Element types of the GELU and SiLU family: a build without bf16 there
// (DADE_TEST_UNARY_NO_BF16) takes f32 and f16 only and stops on any other.
#if defined(DADE_TEST_UNARY_NO_BF16)
const enum dade_type k_types[] = { DADE_TYPE_F32, DADE_TYPE_F16 };
#else
const enum dade_type k_types[] = { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 };
#endif

enum class layout { contiguous, padded, permuted, in_place };

const char * layout_name(layout l) {
    switch (l) {
        case layout::contiguous: return "contiguous";
        case layout::padded:     return "padded";
        case layout::permuted:   return "permuted";
        default:                 return "in place";
    }
}

TEST(KernelsUnary, OwnMembersAgreeWithReference) {
    for (enum dade_unary_op op : k_own) {
        for (enum dade_type t : k_types) {
            for (layout l : { layout::contiguous, layout::padded, layout::permuted, layout::in_place }) {
                kh::runner    r(8);
                dade_tensor * a;
                if (l == layout::padded) {
                    a = kh::padded(r.ctx, t, 35, 3, 2, 2);
                } else if (l == layout::permuted) {
                    // rows dense, dimensions 1 and 2 exchanged in memory
                    a = dade_permute(r.ctx, dade_new_tensor_4d(r.ctx, t, 35, 2, 3, 2), 0, 2, 1, 3);
                } else {
                    a = dade_new_tensor_4d(r.ctx, t, 35, 3, 2, 2);
                }
                kh::fill_uniform(a, 3, -12.0f, 12.0f);
                const std::vector<float> & sv = kh::special_values();
                for (size_t i = 0; i < sv.size(); ++i) {
                    kh::set(a, sv[i], (int64_t) i, 1, 1, 1);
                }
                const std::vector<float> in = kh::values(a);
                dade_tensor * out = l == layout::in_place ? dade_unary_inplace(r.ctx, a, op) : dade_unary(r.ctx, a, op);
                r.compute_all(out); // the same bits at 1, 2, 3 and 8 threads
                const std::vector<float> got  = kh::values(out);
                const std::string        what = std::string(dade_unary_op_name(op)) + " " + dade_type_name(t) + " " +
                                         layout_name(l);
                for (size_t k = 0; k < got.size(); ++k) {
                    const expect_t e = reference(op, t, in[k]);
                    if (std::isnan(e.value)) {
                        ASSERT_TRUE(std::isnan(got[k])) << what << " x " << in[k] << " got " << got[k];
                    } else if (std::isinf(e.value)) {
                        ASSERT_EQ(got[k], e.value) << what << " x " << in[k];
                    } else {
                        ASSERT_NEAR(got[k], e.value, e.tol) << what << " x " << in[k];
                    }
                }
            }
        }
    }
}

// Fewer rows than threads (a decoded token's one row): the row is cut into
// pieces over the threads. Every member and type gives the one-thread bits
// (the whole row through one road) at every thread count, pieces ending in
// the row's unvectorised tail included, and agrees with the reference.
TEST(KernelsUnary, FewRowsCutIntoPiecesKeepWholeRowBits) {
    struct shape {
        int64_t n, rows;
    };
    // a GPT-2 feed-forward row; a long row with a tail past the vector
    // width; fewer 64-value steps than threads; three rows over eight
    // threads; a row shorter than one step
    const shape shapes[] = { { 3072, 1 }, { 5637, 1 }, { 200, 1 }, { 1000, 3 }, { 13, 1 } };
    for (const shape & sh : shapes) {
        for (enum dade_unary_op op : k_own) {
            for (enum dade_type t : k_types) {
                kh::runner    r(8);
                dade_tensor * a = dade_new_tensor_2d(r.ctx, t, sh.n, sh.rows);
                kh::fill_uniform(a, 7, -12.0f, 12.0f);
                const std::vector<float> & sv = kh::special_values();
                for (size_t i = 0; i < sv.size() && (int64_t) i < sh.n; ++i) {
                    kh::set(a, sv[i], sh.n - 1 - (int64_t) i, 0);
                }
                const std::vector<float> in  = kh::values(a);
                dade_tensor *            out = dade_unary(r.ctx, a, op);
                r.compute_all(out); // the same bits at 8, 3, 2 and 1 threads
                const std::vector<float> got  = kh::values(out);
                const std::string        what = std::string(dade_unary_op_name(op)) + " " + dade_type_name(t) + " " +
                                         std::to_string(sh.n) + "x" + std::to_string(sh.rows);
                for (size_t k = 0; k < got.size(); ++k) {
                    const expect_t e = reference(op, t, in[k]);
                    if (std::isnan(e.value)) {
                        ASSERT_TRUE(std::isnan(got[k])) << what << " at " << k;
                    } else if (std::isinf(e.value)) {
                        ASSERT_EQ(got[k], e.value) << what << " at " << k;
                    } else {
                        ASSERT_NEAR(got[k], e.value, e.tol) << what << " at " << k << " x " << in[k];
                    }
                }
            }
        }
    }
}

TEST(KernelsUnary, F32GeluLimitsAndTable) {
    kh::runner    r(8);
    dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 5);
    const float   x[5] = { -10.0f, 10.0f, 9.5f, NAN, -10.000001f };
    kh::fill(a, [&](int64_t k) { return x[k]; });
    dade_tensor * out = dade_gelu(r.ctx, a);
    r.compute_all(out);
    EXPECT_EQ(kh::bits(kh::get(out, 0)), 0u);
    EXPECT_EQ(kh::get(out, 1), 10.0f);
    EXPECT_EQ(kh::get(out, 2), dade_fp16_to_fp32(dade_table_gelu_f16[dade_fp32_to_fp16(9.5f)]));
    EXPECT_TRUE(std::isnan(kh::get(out, 3)));
    EXPECT_EQ(kh::bits(kh::get(out, 4)), 0u);
}

// f16 GELU and GELU_QUICK map every pattern to its table entry, and the
// tables hold the functions to one f16 step.
TEST(KernelsUnary, F16TablesForEveryPattern) {
    for (enum dade_unary_op op : { DADE_UNARY_OP_GELU, DADE_UNARY_OP_GELU_QUICK }) {
        kh::runner    r(8);
        dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 256, 256);
        for (int i = 0; i < 65536; ++i) {
            ((dade_fp16_t *) a->data)[i] = (dade_fp16_t) i;
        }
        dade_tensor * out = dade_unary(r.ctx, a, op);
        r.compute_all(out);
        const dade_fp16_t * table = op == DADE_UNARY_OP_GELU ? dade_table_gelu_f16 : dade_table_gelu_quick_f16;
        for (int i = 0; i < 65536; ++i) {
            ASSERT_EQ(((const dade_fp16_t *) out->data)[i], table[i]) << "pattern " << i;
            const double x = dade_fp16_to_fp32((dade_fp16_t) i);
            if (std::isfinite(x) && std::fabs(x) < 60000.0) {
                const double ref = op == DADE_UNARY_OP_GELU ? gelu_tanh(x) : gelu_quick(x);
                ASSERT_NEAR(dade_fp16_to_fp32(table[i]), ref, std::fabs(ref) / 1024.0 + 6e-8 + 2e-7 * std::fabs(x))
                    << "pattern " << i;
            }
        }
    }
}

// bf16 results are the f32 formula rounded once to nearest with ties to
// even; a NaN result keeps its upper bits with the quiet bit set.
#if defined(DADE_TEST_UNARY_NO_BF16)
TEST(KernelsUnaryDeath, Bf16IsRefused) {
    for (enum dade_unary_op op : k_own) {
        kh::runner    r(8);
        dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_BF16, 16, 2);
        kh::fill_uniform(a, 1);
        EXPECT_DEATH(r.compute(dade_unary(r.ctx, a, op), 1), "fatal error") << dade_unary_op_name(op);
    }
}
#else
TEST(KernelsUnary, Bf16RoundsTheF32FormulaOnce) {
    for (enum dade_unary_op op : k_own) {
        kh::runner    r(8);
        dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_BF16, 256, 256);
        for (int i = 0; i < 65536; ++i) {
            ((dade_bf16_t *) a->data)[i].bits = (uint16_t) i;
        }
        dade_tensor * out = dade_unary(r.ctx, a, op);
        r.compute_all(out);
        for (int i = 0; i < 65536; ++i) {
            const float x = dade_bf16_to_fp32(((const dade_bf16_t *) a->data)[i]);
            float       y;
            switch (op) {
                case DADE_UNARY_OP_GELU: {
                    const float c = std::fma(x * 0.044715f, x, 1.0f);
                    y             = (std::tanh((x * 0.7978846f) * c) + 1.0f) * (x * 0.5f);
                    break;
                }
                case DADE_UNARY_OP_GELU_QUICK: y = (1.0f / (std::exp(x * -1.702f) + 1.0f)) * x; break;
                case DADE_UNARY_OP_SILU:       y = x / (std::exp(-x) + 1.0f); break;
                default:                       y = (x * 0.5f) * (std::erf(x * 0.70710677f) + 1.0f); break;
            }
            const uint16_t got = ((const dade_bf16_t *) out->data)[i].bits;
            if (std::isnan(y)) {
                ASSERT_EQ(got & 0x7FC0, 0x7FC0) << dade_unary_op_name(op) << " pattern " << i;
                ASSERT_EQ(got, (uint16_t) ((kh::bits(y) >> 16) | 0x0040)) << dade_unary_op_name(op) << " pattern " << i;
            } else {
                const uint32_t p = kh::bits(y);
                ASSERT_EQ(got, (uint16_t) ((p + 0x7FFF + ((p >> 16) & 1)) >> 16))
                    << dade_unary_op_name(op) << " pattern " << i;
            }
        }
    }
}

#endif

TEST(KernelsUnary, F16SiluOfLargeNegativeIsMinusZero) {
    kh::runner    r(8);
    dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F16, 2);
    kh::set(a, -100.0f, 0);
    kh::set(a, -65504.0f, 1);
    dade_tensor * out = dade_silu(r.ctx, a);
    r.compute_all(out);
    EXPECT_EQ(((const dade_fp16_t *) out->data)[0], 0x8000);
    EXPECT_EQ(((const dade_fp16_t *) out->data)[1], 0x8000);
}

TEST(KernelsUnary, InPlaceEqualsCopy) {
    for (enum dade_unary_op op : k_own) {
        for (enum dade_type t : k_types) {
            std::vector<uint8_t> results[2];
            for (int inplace = 0; inplace < 2; ++inplace) {
                kh::runner    r(8);
                dade_tensor * a = dade_new_tensor_2d(r.ctx, t, 19, 5);
                kh::fill_uniform(a, 9, -6.0f, 6.0f);
                results[inplace] = r.compute_all(inplace ? dade_unary_inplace(r.ctx, a, op) : dade_unary(r.ctx, a, op));
            }
            EXPECT_TRUE(results[0] == results[1]) << dade_unary_op_name(op) << " " << dade_type_name(t);
        }
    }
}

// More threads than rows: one row, the extra threads write nothing (the
// harness fills the result with NaN before each run).
TEST(KernelsUnary, SingleRowAtEveryThreadCount) {
    kh::runner    r(8);
    dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 3);
    kh::fill(a, [](int64_t k) { return (float) k - 1.0f; });
    dade_tensor * out = dade_gelu_erf(r.ctx, a);
    r.compute_all(out);
    EXPECT_EQ(kh::get(out, 1), 0.0f);
    EXPECT_NEAR(kh::get(out, 2), gelu_erf(1.0), 1e-6);
}

// ---------------------------------------------------------------------------
// Members of the executor's element-wise kernels
// ---------------------------------------------------------------------------

double delegated_ref(enum dade_unary_op op, double x, const int32_t * slots) {
    auto slot = [&](int i) {
        float f;
        memcpy(&f, &slots[i], 4);
        return (double) f;
    };
    switch (op) {
        case DADE_UNARY_OP_ABS:         return std::fabs(x);
        case DADE_UNARY_OP_SGN:         return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0;
        case DADE_UNARY_OP_NEG:         return -x;
        case DADE_UNARY_OP_STEP:        return x > 0 ? 1.0 : 0.0;
        case DADE_UNARY_OP_TANH:        return std::tanh(x);
        case DADE_UNARY_OP_ELU:         return x > 0 ? x : std::expm1(x);
        case DADE_UNARY_OP_RELU:        return x > 0 ? x : 0.0;
        case DADE_UNARY_OP_SIGMOID:     return 1.0 / (1.0 + std::exp(-x));
        case DADE_UNARY_OP_HARDSWISH:   return x * std::min(std::max((x + 3.0) / 6.0, 0.0), 1.0);
        case DADE_UNARY_OP_HARDSIGMOID: return std::min(std::max((x + 3.0) / 6.0, 0.0), 1.0);
        case DADE_UNARY_OP_EXP:         return std::exp(x);
        case DADE_UNARY_OP_EXPM1:       return std::expm1(x);
        case DADE_UNARY_OP_SOFTPLUS:    return x > 20 ? x : std::log1p(std::exp(x));
        case DADE_UNARY_OP_FLOOR:       return std::floor(x);
        case DADE_UNARY_OP_CEIL:        return std::ceil(x);
        case DADE_UNARY_OP_ROUND:       return std::round(x); // halves away from zero
        case DADE_UNARY_OP_TRUNC:       return std::trunc(x);
        case DADE_UNARY_OP_XIELU:
            if (x > 0) {
                return slot(2) * x * x + slot(3) * x;
            }
            return (std::expm1(std::min(x, slot(4))) - x) * slot(1) + slot(3) * x;
#if DADE_HAS_UNARY_ROUND_BF16 // the member exists only where the build adds it
        case DADE_UNARY_OP_ROUND_BF16: {
            // nearest bfloat16 value, ties to even
            const uint32_t u = kh::bits((float) x);
            return kh::from_bits((u + 0x7FFFu + ((u >> 16) & 1u)) & 0xFFFF0000u);
        }
#endif
        default: return NAN;
    }
}

TEST(KernelsUnary, OtherMembersGoToTheElementwiseKernels) {
    for (int m = 0; m < DADE_UNARY_OP_COUNT; ++m) {
        const enum dade_unary_op op = (enum dade_unary_op) m;
        if (std::find(std::begin(k_own), std::end(k_own), op) != std::end(k_own)) {
            continue;
        }
        for (enum dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            kh::runner    r(8);
            dade_tensor * a = dade_new_tensor_2d(r.ctx, t, 33, 2);
            kh::fill(a, [](int64_t k) { return (float) (k % 33) * 0.25f - 4.0f + (k >= 33 ? 0.1f : 0.0f); });
            dade_tensor * out = op == DADE_UNARY_OP_XIELU ? dade_xielu(r.ctx, a, 0.8f, 0.8f, 0.5f, -1e-6f)
                                                          : dade_unary(r.ctx, a, op);
            r.compute(out, 3);
            const std::vector<uint8_t> routed = kh::bytes(out);
            const std::vector<float>   in = kh::values(a), got = kh::values(out);
            const double               rel = t == DADE_TYPE_F32 ? 1e-6 : 1.0 / 1024;
            for (size_t k = 0; k < got.size(); ++k) {
                const double ref = delegated_ref(op, in[k], out->op_params);
                ASSERT_NEAR(got[k], ref, rel * std::fabs(ref) + 1e-6)
                    << dade_unary_op_name(op) << " " << dade_type_name(t) << " x " << in[k];
            }
            // the same bits as the executor's own kernel for the member
            kh::set_kernel(DADE_OP_UNARY, dade_cpu_forward_unary_elementwise);
            r.compute(out, 3);
            kh::set_kernel(DADE_OP_UNARY, dade_compute_forward_unary);
            EXPECT_TRUE(kh::bytes(out) == routed) << dade_unary_op_name(op);
        }
    }
}

// With fewer rows than tasks the element-wise kernels cut each row into
// parts of whole 16-value blocks: every value is written once, equal to the
// reference, with the same bits at 8, 3, 2 and 1 threads (the harness fills
// the result with NaN before each run, so a value no task wrote fails).
TEST(KernelsUnary, RowsCutAmongTasksKeepEveryValue) {
    struct shape_case {
        const char * name;
        int64_t      ne0, ne1;
    };
    const shape_case shapes[] = {
        {"one row of 1,000 (parts of 128 and a shorter last one)", 1000, 1},
        {"three rows of 70 (two parts each at 8 threads)", 70, 3},
        {"one row shorter than a block", 5, 1},
        {"more rows than tasks: whole rows", 9, 9},
    };
    for (const shape_case & sc : shapes) {
        for (enum dade_unary_op op : { DADE_UNARY_OP_TANH, DADE_UNARY_OP_SIGMOID, DADE_UNARY_OP_EXP }) {
            for (enum dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
                kh::runner    r(8);
                dade_tensor * a = dade_new_tensor_2d(r.ctx, t, sc.ne0, sc.ne1);
                kh::fill(a, [](int64_t k) { return (float) (k % 97) * 0.0625f - 3.0f; });
                dade_tensor * out = dade_unary(r.ctx, a, op);
                kh::set_kernel(DADE_OP_UNARY, dade_cpu_forward_unary_elementwise);
                r.compute_all(out);
                kh::set_kernel(DADE_OP_UNARY, dade_compute_forward_unary);
                const std::vector<float> in = kh::values(a), got = kh::values(out);
                const double             rel = t == DADE_TYPE_F32 ? 1e-6 : 1.0 / 1024;
                for (size_t k = 0; k < got.size(); ++k) {
                    const double ref = delegated_ref(op, in[k], out->op_params);
                    ASSERT_NEAR(got[k], ref, rel * std::fabs(ref) + 1e-6)
                        << sc.name << ": " << dade_unary_op_name(op) << " " << dade_type_name(t) << " value " << k;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(KernelsUnaryDeath, MemberPastTheTable) {
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
            dade_tensor * out = dade_gelu(r.ctx, a);
            out->op_params[0] = DADE_UNARY_OP_COUNT;
            kh::compute_once(r.ctx, out);
        },
        kh::abort_re("fatal error"));
}

TEST(KernelsUnaryDeath, QuantisedGelu) {
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_Q8_0, 64, 2);
            kh::compute_once(r.ctx, dade_gelu(r.ctx, a));
        },
        kh::abort_re("fatal error"));
}

TEST(KernelsUnaryDeath, DestinationOfOtherType) {
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 8, 2);
            dade_tensor * out = dade_silu(r.ctx, dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2));
            out->src[0]       = a; // an f16 source for an f32 node: rows would be written at the wrong width
            kh::compute_once(r.ctx, out);
        },
        kh::assert_re("dst->type == src0->type"));
}

} // namespace

}  // namespace test_kernels_unary
