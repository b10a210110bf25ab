// GLU: the seven members in f32, f16 and bf16, in the split, single and
// swapped forms, against a double-precision reference.

#include "test_kernels_act_ref.h"
#include "test_kernels_attn_util.h"

#include "dade-cpu/vec.h"

namespace test_kernels_glu {

namespace {

// The constant exists for its initialiser: the call runs during static initialisation, so death
// tests are configured before the first test starts.
const bool death_setup = kh::configure_death_tests();

// The lambda is called on the spot, so the GLU kernel is registered before any test builds a
// graph. Its returned true only gives the constant something to hold.
const bool kernels_set = [] {
    kh::set_kernel(DADE_OP_GLU, dade_compute_forward_glu);
    return true;
}();

using namespace act_ref;

// The reference value of member op for activation input x and gate g, and
// the tolerance of a correct kernel: relative error of the storage type's
// rounding and of f32 arithmetic, cancellation in (t + 1) near -1 scaled by
// |x g|, and one f16 step more where the f16 GELU tables are used.
struct expect_t {
    // Computed in double and not rounded to the storage type. NaN here means the kernel must give
    // NaN, and an infinity must match in sign.
    double value;
    // An absolute bound, already scaled by the size of the value, so callers compare |got - value|
    // with it directly.
    double tol;
    bool   saturated = false; // an activation below f32 resolution times an infinite gate: NaN or infinity
};

expect_t reference(enum dade_glu_op op, enum dade_type t, double x, double g, float alpha, float limit) {
    // Half a unit in the last place as a relative error: f16 has 11 significant bits, giving 2^-11
    // = 1/2048, and bf16 has 8, giving 2^-8 = 1/256. For f32 the figure is wider than one
    // rounding, because the error of the arithmetic dominates there.
    const double out_rel = t == DADE_TYPE_F32 ? 2e-6 : t == DADE_TYPE_F16 ? 1.0 / 2048 : 1.0 / 256;
    // A floor for results too small for a relative bound. Subnormal f16 values are 2^-24 apart,
    // about 6e-8, so a tiny product can be off by that much however small it is.
    const double out_abs = t == DADE_TYPE_F16 ? 6e-8 : 1e-37;
    // Members that compute v in their own case leave this NaN, and the multiplication after the
    // switch leaves them out. A member without a case would keep it, and its expected value would
    // be NaN.
    double       act     = NAN; // activation of the members that multiply it by g
    double       v       = 0.0;
    double       extra   = 0.0;
    switch (op) {
        // The comparison is false for NaN, so a NaN activation gives 0, and so does a negative one
        // with an infinite gate. Writing max(x, 0) * g instead would expect NaN from 0 times
        // infinity.
        case DADE_GLU_OP_REGLU: v = x > 0.0 ? x * g : 0.0; break; // no product for x <= 0 or NaN
        case DADE_GLU_OP_GEGLU:
            // Both f32 limits are inclusive: -10 itself gives zero and 10 itself passes through
            // unchanged. F32GegluLimits checks these same edges.
            if (t == DADE_TYPE_F32 && x <= -10.0) {
                act = 0.0;
                // Clearing g makes the later product 0 even when the gate is NaN or infinite. It
                // also keeps the saturated case from applying, so exactly this zero is expected.
                g   = 0.0; // g is not read
            } else if (t == DADE_TYPE_F32 && x >= 10.0) {
                // Past the upper limit the activation is the input itself, so x = 10 with g = 3
                // gives 30.
                act = x;
            } else if (t == DADE_TYPE_BF16) {
                // bf16 has no table step: the activation is taken at the input itself, with no
                // rounding to f16 first and no extra tolerance.
                act = gelu_tanh(x);
            } else {
                // an f16 table entry: the activation of the f16-rounded input
                act   = gelu_tanh(round_f16(x));
                // The table entry is itself rounded to f16, and the gate multiplies that error.
                // With an activation of 2 and a gate of 3 this adds about 2 / 1024 * 3 = 0.0059;
                // the 6e-8 covers subnormal entries.
                extra = (std::fabs(act) / 1024.0 + 6e-8) * std::fabs(g);
            }
            break;
        case DADE_GLU_OP_SWIGLU: act = silu(x); break;
        case DADE_GLU_OP_SWIGLU_OAI: {
            // The activation input is limited from above only, so large negative values pass
            // unchanged. The explicit NaN test keeps NaN without leaning on the argument order of
            // std::min.
            const double xc = std::isnan(x) ? x : std::min(x, (double) limit);
            // The gate is limited on both sides before 1 is added, so with a limit of 7 the factor
            // lies in [-6, 8]. Adding 1 first would move both ends.
            const double gc = std::isnan(g) ? g : std::max(std::min(g, (double) limit), -(double) limit);
            v               = xc / (std::exp(-xc * alpha) + 1.0) * (gc + 1.0);
            break;
        }
        case DADE_GLU_OP_GEGLU_ERF: act = gelu_erf(x); break;
        case DADE_GLU_OP_GEGLU_QUICK:
            act = gelu_quick(x);
            // Only the f16 form reads the activation from a table, so only it gets the table's
            // rounding step. f32 and bf16 keep the plain tolerance.
            if (t == DADE_TYPE_F16) {
                extra = (std::fabs(act) / 1024.0 + 6e-8) * std::fabs(g);
            }
            break;
        // Same clamping as the member above, but with no alpha and no 1 added to the gate. For x =
        // 1 and g = 9 the result is silu(1) * 7, about 5.12.
        case DADE_GLU_OP_SWIGLU_CLAMP: {
            const double xc = std::isnan(x) ? x : std::min(x, (double) limit);
            const double gc = std::isnan(g) ? g : std::max(std::min(g, (double) limit), -(double) limit);
            v               = silu(xc) * gc;
            break;
        }
        default: break;
    }
    bool sat = false;
    // These three have v already, and their act is still NaN, so multiplying here would replace a
    // good value with NaN.
    if (op != DADE_GLU_OP_REGLU && op != DADE_GLU_OP_SWIGLU_OAI && op != DADE_GLU_OP_SWIGLU_CLAMP) {
        v   = act * g;
        // With an infinite gate the result turns on whether a tiny negative activation survives in
        // f32. If it underflows to zero the product is NaN, otherwise it is an infinity, and both
        // are accepted. The bound relative to |x| limits this to activations that are nearly
        // cancelled out.
        sat = std::isinf(g) && std::isfinite(x) && x < 0.0 && std::fabs(act) < 1e-6 * std::fabs(x);
    }
    // Near t = -1 the sum t + 1 keeps an absolute error of about f32 resolution, which x and g
    // then multiply. A product that is not finite counts as 0 here, since it would make the
    // tolerance infinite or NaN.
    const double xg  = std::isfinite(x * g) ? std::fabs(x * g) : 0.0;
    const double tol = out_rel * std::fabs(v) + out_abs + extra + 2e-7 * xg + 1e-30;
    // The largest finite f16 is 65504, and values above 65520 round to infinity. This comes after
    // the tolerance is computed, because an infinite v would make the tolerance infinite too.
    if (t == DADE_TYPE_F16 && std::fabs(v) > 65520.0) {
        v = v > 0 ? INFINITY : -INFINITY; // past the f16 range
    }
    return { v, tol, sat };
}

struct glu_form {
    const char * name;
    // True when activation and gate are two tensors of nc columns. False when they are the two
    // halves of one row of 2 * nc.
    bool         split;
    // True when the gate is the first half and the activation the second. It has meaning only for
    // a single source.
    bool         swapped;
};

// Split together with swapped is left out here; SplitIgnoresSwappedFlag covers that pair.
const glu_form k_forms[] = { { "split", true, false }, { "single", false, false }, { "swapped", false, true } };

// Inputs: uniform in [-12, 12] (both sides of the f32 GELU limits), with the
// special values in the first row of each operand.
void fill_inputs(dade_tensor * t, uint32_t seed, bool specials) {
    kh::fill_uniform(t, seed, -12.0f, 12.0f);
    if (specials) {
        const std::vector<float> & sv = kh::special_values();
        for (size_t i = 0; i < sv.size() && (int64_t) i < t->ne[0]; ++i) {
            // The seed rotates the list, so operands filled with seeds 1 and 2 hold different
            // entries in the same column: column 0 pairs entry 1 with entry 2. Without the shift
            // each special value would meet only itself.
            kh::set(t, sv[(i + seed) % sv.size()], (int64_t) i, 0);
        }
    }
}

dade_tensor * build(dade_context * ctx, enum dade_type t, enum dade_glu_op op, const glu_form & f, bool padded,
                    dade_tensor ** a_out, dade_tensor ** b_out, int64_t nc, int64_t rows) {
    // nc is the length of an output row, so a single source needs twice as many columns to hold
    // both halves.
    const int64_t ne0 = f.split ? nc : 2 * nc;
    dade_tensor * a   = padded ? kh::padded(ctx, t, ne0, rows, 2) : dade_new_tensor_3d(ctx, t, ne0, rows, 2);
    // Stays null for the single and swapped forms. The two clamped constructors below are given
    // that null and then take both operands from a.
    dade_tensor * b   = nullptr;
    fill_inputs(a, 1, true);
    if (f.split) {
        b = padded ? kh::padded(ctx, t, ne0, rows, 2, 1, 5) : dade_new_tensor_3d(ctx, t, ne0, rows, 2);
        fill_inputs(b, 2, true);
    }
    dade_tensor * out;
    if (op == DADE_GLU_OP_SWIGLU_OAI) {
        // The alpha of 1.702 and the limit of 7 must be the same numbers the tests pass to
        // reference(), or the expected values belong to another function.
        out = dade_swiglu_oai(ctx, a, b, 1.702f, 7.0f);
    } else if (op == DADE_GLU_OP_SWIGLU_CLAMP) {
        out = dade_swiglu_clamp(ctx, a, b, 7.0f);
    } else if (f.split) {
        out = dade_glu_split(ctx, a, b, op);
    } else {
        out = dade_glu(ctx, a, op, f.swapped);
    }
    if (f.swapped && (op == DADE_GLU_OP_SWIGLU_OAI || op == DADE_GLU_OP_SWIGLU_CLAMP)) {
        out->op_params[1] = 1; // their constructors have no swapped form
    }
    *a_out = a;
    *b_out = b;
    return out;
}

TEST(KernelsGlu, EveryMemberTypeAndFormAgreesWithReference) {
    for (enum dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        for (int op = 0; op < DADE_GLU_OP_COUNT; ++op) {
            for (const glu_form & f : k_forms) {
                for (bool padded : { false, true }) {
                    kh::runner    r(8);
                    dade_tensor * a;
                    dade_tensor * b;
                    // 37 is odd, so a row is not a whole number of vectors and its last elements
                    // go through the scalar tail as well.
                    const int64_t nc  = 37;
                    dade_tensor * out = build(r.ctx, t, (enum dade_glu_op) op, f, padded, &a, &b, nc, 5);
                    r.compute_all(out); // the same bits at 1, 2, 3 and 8 threads
                    const std::string what = std::string(dade_glu_op_name((enum dade_glu_op) op)) + " " +
                                             dade_type_name(t) + " " + f.name + (padded ? " padded" : "");
                    ASSERT_EQ(out->type, t) << what;
                    kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                        double x, g;
                        if (f.split) {
                            x = kh::get(a, i0, i1, i2, i3);
                            g = kh::get(b, i0, i1, i2, i3);
                        } else {
                            const double lo = kh::get(a, i0, i1, i2, i3);
                            // The second half starts at nc, not at the output index: output column
                            // 3 pairs source columns 3 and 40.
                            const double hi = kh::get(a, i0 + nc, i1, i2, i3);
                            x               = f.swapped ? hi : lo;
                            g               = f.swapped ? lo : hi;
                        }
                        const expect_t e   = reference((enum dade_glu_op) op, t, x, g, 1.702f, 7.0f);
                        const double   got = kh::get(out, i0, i1, i2, i3);
                        // The order of these branches matters. A saturated case may carry a NaN or
                        // an infinity as its value, so it must be taken before the two stricter
                        // checks. The ASSERT macros return from the lambda, not from the test.
                        if (e.saturated) {
                            ASSERT_TRUE(std::isnan(got) || got == e.value) << what << " x " << x << " g " << g;
                        } else if (std::isnan(e.value)) {
                            ASSERT_TRUE(std::isnan(got)) << what << " x " << x << " g " << g << " got " << got;
                        } else if (std::isinf(e.value)) {
                            // Infinities are compared for equality, because the difference of two
                            // equal infinities is NaN and would fail any tolerance.
                            ASSERT_EQ(got, e.value) << what << " x " << x << " g " << g;
                        } else {
                            ASSERT_NEAR(got, e.value, e.tol) << what << " x " << x << " g " << g;
                        }
                    });
                }
            }
        }
    }
}

// f32 SWIGLU and GEGLU_QUICK go through the backend's vector routines;
// f16 GEGLU and GEGLU_QUICK read the activation from the f16 tables: the
// values are those routines' and tables' exactly.
TEST(KernelsGlu, VectorRoutinesAndTablesAreUsedExactly) {
    kh::runner    r(8);
    dade_tensor * a  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 29, 3);
    dade_tensor * b  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 29, 3);
    // No special values here: the f32 results are compared bit for bit, and NaN payloads need not
    // agree.
    fill_inputs(a, 3, false);
    fill_inputs(b, 4, false);
    for (enum dade_glu_op op : { DADE_GLU_OP_SWIGLU, DADE_GLU_OP_GEGLU_QUICK }) {
        kh::runner    rr(8);
        dade_tensor * x   = dade_dup_tensor(rr.ctx, a);
        dade_tensor * g   = dade_dup_tensor(rr.ctx, b);
        // Each member gets its own runner and tensors, and copying the data makes both see the
        // same inputs. The duplicates have the type and shape of the originals, so one copy of the
        // whole buffer is enough.
        memcpy(x->data, a->data, dade_nbytes(a));
        memcpy(g->data, b->data, dade_nbytes(b));
        dade_tensor * out = dade_glu_split(rr.ctx, x, g, op);
        rr.compute_all(out);
        for (int64_t i1 = 0; i1 < 3; ++i1) {
            float expect[29];
            const float * xr = (const float *) ((const char *) x->data + i1 * x->nb[1]);
            const float * gr = (const float *) ((const char *) g->data + i1 * g->nb[1]);
            if (op == DADE_GLU_OP_SWIGLU) {
                dade_vec_swiglu_f32(29, expect, xr, gr);
            } else {
                dade_vec_geglu_quick_f32(29, expect, xr, gr);
            }
            for (int i0 = 0; i0 < 29; ++i0) {
                // Comparing bits also tells -0 from +0 and lets no rounding difference through.
                ASSERT_EQ(kh::bits(kh::get(out, i0, i1)), kh::bits(expect[i0]));
            }
        }
    }
    // f16: every pattern as activation input, a gate of 1.5
    for (enum dade_glu_op op : { DADE_GLU_OP_GEGLU, DADE_GLU_OP_GEGLU_QUICK }) {
        kh::runner    rr(8);
        dade_tensor * x = dade_new_tensor_2d(rr.ctx, DADE_TYPE_F16, 256, 256);
        dade_tensor * g = dade_new_tensor_2d(rr.ctx, DADE_TYPE_F16, 256, 256);
        // 256 x 256 is 65536, so the flat index doubles as the f16 bit pattern and every pattern
        // occurs once, NaNs, infinities and subnormals included.
        for (int i = 0; i < 65536; ++i) {
            ((dade_fp16_t *) x->data)[i] = (dade_fp16_t) i;
            ((dade_fp16_t *) g->data)[i] = dade_fp32_to_fp16(1.5f);
        }
        dade_tensor * out = dade_glu_split(rr.ctx, x, g, op);
        rr.compute_all(out);
        const dade_fp16_t * table = op == DADE_GLU_OP_GEGLU ? dade_table_gelu_f16 : dade_table_gelu_quick_f16;
        for (int i = 0; i < 65536; ++i) {
            // The tables are indexed by bit pattern. The product is formed in f32 and rounded to
            // f16 once; multiplying values already rounded another way could differ in the last
            // bit.
            const dade_fp16_t expect = dade_fp32_to_fp16(1.5f * dade_fp16_to_fp32(table[i]));
            const dade_fp16_t got    = ((const dade_fp16_t *) out->data)[i];
            ASSERT_TRUE(got == expect || (std::isnan(dade_fp16_to_fp32(got)) && std::isnan(dade_fp16_to_fp32(expect))))
                << "pattern " << i;
        }
    }
}

// Fewer rows than threads: rows are cut into pieces over the threads. Every
// member, type and form gives the whole row's bits at every thread count,
// including pieces that end in a row's unvectorised tail; f32 SWIGLU
// equals the vector routine run over the whole row.
TEST(KernelsGlu, FewRowsCutIntoPiecesKeepWholeRowBits) {
    struct shape {
        int64_t nc, rows;
    };
    // one long row with a tail past the vector width; one row of fewer
    // 64-value steps than threads; three rows over eight threads; a row
    // shorter than one step
    const shape shapes[] = { { 5637, 1 }, { 200, 1 }, { 1000, 3 }, { 13, 1 } };
    for (const shape & sh : shapes) {
        for (enum dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
            for (enum dade_glu_op op : { DADE_GLU_OP_SWIGLU, DADE_GLU_OP_GEGLU, DADE_GLU_OP_GEGLU_QUICK }) {
                for (const glu_form & f : k_forms) {
                    kh::runner    r(8);
                    const int64_t ne0 = f.split ? sh.nc : 2 * sh.nc;
                    dade_tensor * a   = dade_new_tensor_2d(r.ctx, t, ne0, sh.rows);
                    dade_tensor * b   = f.split ? dade_new_tensor_2d(r.ctx, t, ne0, sh.rows) : nullptr;
                    fill_inputs(a, 5, false);
                    if (b != nullptr) {
                        fill_inputs(b, 6, false);
                    }
                    dade_tensor * out = f.split ? dade_glu_split(r.ctx, a, b, op) : dade_glu(r.ctx, a, op, f.swapped);
                    r.compute_all(out);
                    // For the other types and members the check is compute_all itself, which
                    // compares the thread counts with each other. Only f32 SWIGLU goes on to the
                    // comparison with the vector routine.
                    if (t != DADE_TYPE_F32 || op != DADE_GLU_OP_SWIGLU) {
                        continue;
                    }
                    std::vector<float> expect(sh.nc);
                    for (int64_t i1 = 0; i1 < sh.rows; ++i1) {
                        const float * row = (const float *) ((const char *) a->data + i1 * a->nb[1]);
                        // The swapped form takes the activation from the second half, so the two
                        // row pointers trade places and the vector routine still gets activation
                        // first.
                        const float * x   = f.swapped ? row + sh.nc : row;
                        const float * g   = f.split ? (const float *) ((const char *) b->data + i1 * b->nb[1])
                                                    : (f.swapped ? row : row + sh.nc);
                        dade_vec_swiglu_f32((int) sh.nc, expect.data(), x, g);
                        for (int64_t i0 = 0; i0 < sh.nc; ++i0) {
                            ASSERT_EQ(kh::bits(kh::get(out, i0, i1)), kh::bits(expect[i0]))
                                << f.name << " " << sh.nc << "x" << sh.rows << " at " << i0 << "," << i1;
                        }
                    }
                }
            }
        }
    }
}

TEST(KernelsGlu, RegluHalvesAndSwap) {
    struct ex { float in[8]; bool swapped; float out[4]; };
    // The last two cases tell the halves apart. Unswapped, -1 is the activation and gives 0;
    // swapped, it is the gate of 10 and gives -10. Every product fits the 8 significant bits of
    // bf16, so all three types can be compared exactly.
    const ex cases[] = {
        { { 1, 2, 3, 4, 10, 20, 30, 40 }, false, { 10, 40, 90, 160 } },
        { { 1, 2, 3, 4, 10, 20, 30, 40 }, true, { 10, 40, 90, 160 } },
        { { -1, 2, -3, 4, 10, 20, 30, 40 }, false, { 0, 40, 0, 160 } },
        { { -1, 2, -3, 4, 10, 20, 30, 40 }, true, { -10, 40, -90, 160 } },
    };
    for (enum dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        for (const ex & c : cases) {
            kh::runner    r(8);
            dade_tensor * a = dade_new_tensor_1d(r.ctx, t, 8);
            kh::fill(a, [&](int64_t k) { return c.in[k]; });
            dade_tensor * out = c.swapped ? dade_reglu_swapped(r.ctx, a) : dade_reglu(r.ctx, a);
            r.compute_all(out);
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(kh::get(out, i), c.out[i]) << dade_type_name(t) << " element " << i;
            }
        }
    }
}

// An odd row of 7 gives 3 outputs and never reads the seventh value.
TEST(KernelsGlu, OddRowLeavesLastValueUnread) {
    kh::runner    r(8);
    dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 7, 2);
    // Each row is -2, -1, 0, 1, 2, 3, NaN: columns 0 to 2 are the activation, 3 to 5 the gate, and
    // column 6 belongs to neither half.
    kh::fill(a, [](int64_t k) { return k % 7 == 6 ? NAN : (float) (k % 7) - 2.0f; });
    dade_tensor * out = dade_reglu(r.ctx, a);
    ASSERT_EQ(out->ne[0], 3);
    r.compute_all(out);
    for (int64_t i1 = 0; i1 < 2; ++i1)
        for (int64_t i0 = 0; i0 < 3; ++i0) {
            // The gate of output i0 is at column i0 + 3, because the half length is rounded down:
            // output 0 has x = -2 and g = 1.
            const float x = (float) i0 - 2.0f, g = (float) (i0 + 3) - 2.0f;
            EXPECT_EQ(kh::get(out, i0, i1), x > 0 ? x * g : 0.0f);
        }
}

TEST(KernelsGlu, SplitIgnoresSwappedFlag) {
    kh::runner    r(8);
    dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 16, 3);
    dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 16, 3);
    fill_inputs(a, 5, false);
    fill_inputs(b, 6, false);
    dade_tensor * out = dade_swiglu_split(r.ctx, a, b);
    // The returned bytes are a copy, so the second run of the same node can overwrite its output
    // and still be compared with the first.
    const std::vector<uint8_t> plain = r.compute_all(out);
    out->op_params[1]                = 1;
    EXPECT_TRUE(r.compute_all(out) == plain);
}

TEST(KernelsGlu, ClampedMembers) {
    struct ex { enum dade_glu_op op; float x, g; double expect; };
    // The activation of an input clamped to 7, about 6.99995. Both cases with x = 10 use it: a
    // gate of -9 becomes -7 + 1 = -6, and a gate of 2 becomes 3.
    const double s7 = 7.0 / (std::exp(-7.0 * 1.702) + 1.0);
    const ex     cases[] = {
        { DADE_GLU_OP_SWIGLU_OAI, 10.0f, -9.0f, s7 * -6.0 },                      // x used as 7, g as -7
        { DADE_GLU_OP_SWIGLU_OAI, 10.0f, 2.0f, s7 * 3.0 },
        { DADE_GLU_OP_SWIGLU_CLAMP, 1.0f, 9.0f, 7.0 / (std::exp(-1.0) + 1.0) },  // g as 7, no + 1
        { DADE_GLU_OP_SWIGLU_CLAMP, 8.0f, -8.0f, -7.0 * 7.0 / (std::exp(-7.0) + 1.0) },
    };
    for (const ex & c : cases) {
        kh::runner    r(8);
        dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 1);
        dade_tensor * b = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 1);
        kh::set(a, c.x, 0);
        kh::set(b, c.g, 0);
        dade_tensor * out = c.op == DADE_GLU_OP_SWIGLU_OAI ? dade_swiglu_oai(r.ctx, a, b, 1.702f, 7.0f)
                                                           : dade_swiglu_clamp(r.ctx, a, b, 7.0f);
        r.compute_all(out);
        // The bound is purely relative, which works because none of the expected values is zero.
        EXPECT_NEAR(kh::get(out, 0), c.expect, 1e-5 * std::fabs(c.expect)) << c.x << " " << c.g;
    }
}

TEST(KernelsGlu, F32GegluLimits) {
    kh::runner    r(8);
    dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
    dade_tensor * b = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
    // Two inputs on the lower limit with gates that would spoil a product, one on the upper limit,
    // and 9.5, which lies inside the limits and is exact in f16, so its table entry is certain.
    const float   x[4] = { -10.0f, -10.0f, 10.0f, 9.5f };
    const float   g[4] = { INFINITY, NAN, 3.0f, 2.0f };
    kh::fill(a, [&](int64_t k) { return x[k]; });
    kh::fill(b, [&](int64_t k) { return g[k]; });
    dade_tensor * out = dade_geglu_split(r.ctx, a, b);
    r.compute_all(out);
    // The bit pattern must be that of +0. A product of -0 or a NaN from zero times infinity would
    // fail.
    EXPECT_EQ(kh::bits(kh::get(out, 0)), 0u); // g not read
    EXPECT_EQ(kh::bits(kh::get(out, 1)), 0u);
    EXPECT_EQ(kh::get(out, 2), 30.0f);
    EXPECT_EQ(kh::get(out, 3), dade_fp16_to_fp32(dade_table_gelu_f16[dade_fp32_to_fp16(9.5f)]) * 2.0f);
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(KernelsGluDeath, MemberPastTheTable) {
    // The statement runs in a child process, so the edited node and the abort leave this process
    // untouched. Members count from 0, so 7 is the first number past the seven.
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
            dade_tensor * out = dade_swiglu(r.ctx, a);
            out->op_params[0] = 7;
            kh::compute_once(r.ctx, out);
        },
        kh::abort_re("fatal error"));
}

TEST(KernelsGluDeath, QuantisedSource) {
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_Q8_0, 64, 2);
            kh::compute_once(r.ctx, dade_swiglu(r.ctx, a));
        },
        kh::abort_re("fatal error"));
}

TEST(KernelsGluDeath, DestinationRowOfOtherLength) {
    // The constructor gives 8 / 2 = 4 columns, so the wrong length has to be written in
    // afterwards. The pattern is the text of the kernel's assertion, and rewording that expression
    // fails this test.
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
            dade_tensor * out = dade_swiglu(r.ctx, a);
            out->ne[0]        = 3; // a record changed after the constructor
            kh::compute_once(r.ctx, out);
        },
        kh::assert_re("dst->ne[0] == nc"));
}

TEST(KernelsGluDeath, GateOfOtherType) {
    // The strides are rewritten along with the type: 2 bytes an element, 8 * 2 = 16 a row, 2 * 16
    // = 32 a plane. The tensor stays consistent, and the type is the one thing that differs from
    // a.
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
            dade_tensor * b   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
            dade_tensor * out = dade_swiglu_split(r.ctx, a, b);
            b->type           = DADE_TYPE_F16; // the constructor refuses this pair
            b->nb[0]          = 2;
            b->nb[1]          = 16;
            b->nb[2] = b->nb[3] = 32;
            kh::compute_once(r.ctx, out);
        },
        kh::assert_re("src0->type == src1->type"));
}

TEST(KernelsGluDeath, TransposedSource) {
    // Transposing a 4 x 8 tensor gives the 8 x 4 shape of a, but neighbours in a row are now 16
    // bytes apart. Shape checks therefore pass and the contiguity check is the one that fires.
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 4);
            dade_tensor * out = dade_swiglu(r.ctx, a);
            dade_tensor * t   = dade_transpose(r.ctx, dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 8));
            out->src[0]       = t;
            kh::compute_once(r.ctx, out);
        },
        kh::assert_re("dade_is_contiguous_1(src0)"));
}

} // namespace

}  // namespace test_kernels_glu
