// Rotary embedding kernels: every mode, YaRN, frequency factors, offsets and
// element types against a double-precision reference, plus the defining
// edge cases and refusals.
//
// The reference follows the angle schedule the kernels are defined by (the
// angle of pair p is the position times theta_scale^p, accumulated in f32 by
// repeated multiplication) and does everything after it in double precision:
// YaRN mixing, magnitudes, trigonometry and the rotation.

#include "kernel_harness.h"

#include <cmath>

namespace test_kernels_rope {

namespace {

// Initialising this namespace-scope constant makes the harness call run before the test bodies
// below.
const bool death_setup = kh::configure_death_tests();

// One row of the test table. It is filled positionally up to `sections`, so the order of the first
// six fields matters to every initialiser in configs(). The defaults are neutral: no offset, no
// YaRN, magnitude 1, no frequency factors.
struct rope_cfg {
    const char * name;
    int          mode;
    int64_t      ne0;
    // Counts rotated elements in most modes, giving n_dims / 2 pairs. In the vision mode it counts
    // pairs, so 2 * n_dims elements are rotated.
    int          n_dims;
    int          n_offs      = 0;
    // Number of pairs that each position component takes in one cycle. The pattern repeats modulo
    // the sum, so the sum must not be zero in a multi mode.
    int          sections[4] = { 0, 0, 0, 0 };
    float        freq_base   = 10000.0f;
    float        freq_scale  = 1.0f;
    // Exactly zero selects the plain angle in ref_cos_sin and the tighter tolerance in check. Any
    // other value selects the YaRN mix.
    float        ext_factor  = 0.0f;
    float        attn_factor = 1.0f;
    float        beta_fast   = 32.0f;
    float        beta_slow   = 1.0f;
    int          n_ctx_orig  = 4096;
    bool         freq_factors = false;
    bool         truncate     = true;
};

// Decides between the two families of builder calls and the size of the position tensor: modes
// with this bit set take four position components per token, the others one.
bool is_multi(int mode) {
    return (mode & 8) != 0;
}

// Angle of pair p before YaRN: the chosen position component times
// theta_scale^p, multiplied up in f32 (restarted at section starts in the
// vision mode).
float schedule_angle(const rope_cfg & c, const int32_t pos[4], int64_t p) {
    // The exponent uses n_dims in every mode, the vision mode included. With base 10000 and n_dims
    // 4 this is 10000^-0.5 = 0.01.
    const float ts = powf(c.freq_base, -2.0f / c.n_dims);
    if (!is_multi(c.mode)) {
        float th = (float) pos[0];
        // The product starts from the position and is rounded to f32 at each step. Calling pow, or
        // multiplying by the position last, would round differently and move the reference away
        // from the schedule.
        for (int64_t k = 0; k < p; ++k) {
            th *= ts;
        }
        return th;
    }
    const int * s    = c.sections;
    const int   sect = s[0] + s[1] + s[2] + s[3];
    // which component pair p takes, and how many steps its angle has decayed
    const int sector = (int) (p % sect);
    // Component of the position that this pair uses, chosen from its place in the cycle. For
    // sections { 2, 1, 1, 0 } the interleaved form gives 0, 1, 2, 0 and the contiguous form gives
    // 0, 0, 1, 2.
    int       comp;
    if (c.mode == DADE_ROPE_TYPE_IMROPE) {
        // Components 0 to 2 take turns while their share lasts, and whatever matches none of the
        // three goes to component 3. With { 10, 11, 11, 0 } sector 30 has remainder 0 but is not
        // below 3 * 10, so it uses component 3 although that section is empty.
        comp = (sector % 3 == 1 && sector < 3 * s[1]) ? 1
             : (sector % 3 == 2 && sector < 3 * s[2]) ? 2
             : (sector % 3 == 0 && sector < 3 * s[0]) ? 0
                                                      : 3;
    } else {
        comp = (sector >= s[0] && sector < s[0] + s[1])                 ? 1
             : (sector >= s[0] + s[1] && sector < s[0] + s[1] + s[2]) ? 2
             : (sector < s[0] + s[1] + s[2])                           ? 0
                                                                       : 3;
    }
    // Outside the vision mode the decay runs on over all pairs, whichever section a pair is in.
    // Only the choice of component repeats with the cycle.
    int64_t steps = p;
    if (c.mode == DADE_ROPE_TYPE_VISION) {
        // the angle restarts where the component's section starts
        const int start[4] = { 0, s[0], s[0] + s[1], s[0] + s[1] + s[2] };
        int64_t   last     = -1;
        // Finds the latest pair at or before p that opens the same section, counting repeated
        // cycles. With sections { 8, 8, 0, 0 }, pair 26 is sector 10, its section last opened at
        // pair 24, and so its angle has decayed by 2 steps.
        for (int64_t k = 0; k <= p; ++k) {
            if ((int) (k % sect) == start[comp]) {
                last = k;
            }
        }
        if (last >= 0) {
            steps = p - last;
        }
    }
    float th = (float) pos[comp];
    for (int64_t k = 0; k < steps; ++k) {
        th *= ts;
    }
    return th;
}

// Cosine and sine (times the magnitude) of pair p, in double.
void ref_cos_sin(const rope_cfg & c, const int32_t pos[4], const float * ff, int64_t p, bool forward, double * co,
                 double * si) {
    // The factor divides the finished angle of its own pair. The schedule is not restarted from
    // the divided value, so one factor has no effect on later pairs. The quotient is still f32.
    const float ext = schedule_angle(c, pos, p) / (ff ? ff[p] : 1.0f);
    double      theta, m;
    if (c.ext_factor == 0.0f) {
        // The product is formed in f32 and widened afterwards. The YaRN branch below widens first.
        theta = (double) (c.freq_scale * ext);
        m     = c.attn_factor;
    } else {
        float dims[2];
        // The range of pairs over which YaRN blends comes from the library's own function. The
        // reference therefore tests the blending and the rotation on top of that range, not the
        // range itself.
        dade_rope_yarn_corr_dims(c.n_dims, c.n_ctx_orig, c.truncate, c.freq_base, c.beta_fast, c.beta_slow, dims);
        // Place of the pair within the correction range, 0 at its start and 1 at its end. The
        // lower bound of 0.001 keeps the division defined when both ends coincide.
        const double y    = ((double) p - dims[0]) / std::max(0.001, (double) dims[1] - dims[0]);
        // Weight of the unscaled angle: ext_factor up to the start of the range, falling to 0 at
        // its end. For a range of 10 to 20, ext_factor 1 and freq_scale 0.25, pair 15 has weight
        // 0.5 and the angle 0.25 * 0.5 + 0.5 = 0.625 times ext.
        const double ramp = (1.0 - std::min(1.0, std::max(0.0, y))) * c.ext_factor;
        theta             = (double) c.freq_scale * ext * (1.0 - ramp) + (double) ext * ramp;
        // YaRN also raises the magnitude with the context stretch. For freq_scale 0.25 the factor
        // is 1 + 0.1 * ln 4, about 1.139, which with attn_factor 0.8 gives about 0.911.
        m                 = (double) c.attn_factor * (1.0 + 0.1 * std::log(1.0 / c.freq_scale));
    }
    *co = std::cos(theta) * m;
    *si = std::sin(theta) * m * (forward ? 1.0 : -1.0);
}

// Declared ahead of its definition because build ends by calling it.
dade_tensor * rope_of(kh::runner & r, const rope_cfg & c, bool forward, bool inplace, dade_tensor * x,
                      dade_tensor * pos, dade_tensor * ff);

// Makes the input, position and factor tensors and the node over them, without computing anything.
// The seed and formulas are fixed, so two runners given the same configuration start from
// identical data. An in-place comparison relies on that.
dade_tensor * build(kh::runner & r, const rope_cfg & c, dade_type type, bool forward, bool inplace,
                    dade_tensor ** x_out, dade_tensor ** pos_out, dade_tensor ** ff_out) {
    const int64_t n_tok = 5;
    dade_tensor * x     = dade_new_tensor_4d(r.ctx, type, c.ne0, 3, n_tok, 2);
    kh::fill_uniform(x, 101, -2.0f, 2.0f);
    dade_tensor * pos = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, is_multi(c.mode) ? 4 * n_tok : n_tok);
    // Yields scattered positions from 0 to 47 that do not rise with the token index: the first
    // five are 0, 17, 30, 42 and 9. The first entry is forced to 0 afterwards so that an unrotated
    // token is covered too.
    for (int64_t k = 0; k < pos->ne[0]; ++k) {
        ((int32_t *) pos->data)[k] = (int32_t) ((k * 13 + 3) % 47) + (k % 3 == 0 ? 0 : 1);
    }
    ((int32_t *) pos->data)[0] = 0;
    dade_tensor * ff = nullptr;
    if (c.freq_factors) {
        // One factor for each pair, hence the larger count in the vision mode.
        const int64_t n = c.mode == DADE_ROPE_TYPE_VISION ? c.n_dims : c.n_dims / 2;
        ff              = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, n);
        kh::fill(ff, [](int64_t k) { return 1.0f + 0.25f * (float) (k % 5); });
    }
    *x_out   = x;
    *pos_out = pos;
    *ff_out  = ff;
    return rope_of(r, c, forward, inplace, x, pos, ff);
}

// The node of configuration c over x.
dade_tensor * rope_of(kh::runner & r, const rope_cfg & c, bool forward, bool inplace, dade_tensor * x,
                      dade_tensor * pos, dade_tensor * ff) {
    // Each builder receives the same settings from c, so a caller that alters one field of the
    // configuration alters exactly that setting of the node. The backward builders have no
    // in-place form here, so `inplace` matters only when `forward` is true.
    dade_tensor * out;
    if (is_multi(c.mode)) {
        // The multi builders take a non-const int pointer, while c is const, so the sections are
        // passed through a local copy.
        int s[4] = { c.sections[0], c.sections[1], c.sections[2], c.sections[3] };
        out      = forward ? (inplace ? dade_rope_multi_inplace : dade_rope_multi)(
                           r.ctx, x, pos, ff, c.n_dims, s, c.mode, c.n_ctx_orig, c.freq_base, c.freq_scale,
                           c.ext_factor, c.attn_factor, c.beta_fast, c.beta_slow)
                       : dade_rope_multi_back(r.ctx, x, pos, ff, c.n_dims, s, c.mode, c.n_ctx_orig, c.freq_base,
                                              c.freq_scale, c.ext_factor, c.attn_factor, c.beta_fast, c.beta_slow);
    } else {
        out = forward ? (inplace ? dade_rope_ext_inplace : dade_rope_ext)(
                            r.ctx, x, pos, ff, c.n_dims, c.mode, c.n_ctx_orig, c.freq_base, c.freq_scale,
                            c.ext_factor, c.attn_factor, c.beta_fast, c.beta_slow)
                      : dade_rope_ext_back(r.ctx, x, pos, ff, c.n_dims, c.mode, c.n_ctx_orig, c.freq_base,
                                           c.freq_scale, c.ext_factor, c.attn_factor, c.beta_fast, c.beta_slow);
    }
    // The offset and the truncation flag are not builder arguments. They are set on the finished
    // node and must be in place before it is computed.
    if (c.n_offs != 0) {
        dade_rope_set_offset(out, c.n_offs);
    }
    if (!c.truncate) {
        dade_rope_set_truncate(out, false);
    }
    return out;
}

// Checks every element of `out` against the reference; `x` holds the input.
void check(const rope_cfg & c, dade_type type, bool forward, const std::vector<float> & xin, const dade_tensor * x,
           const dade_tensor * pos, const dade_tensor * ff, const dade_tensor * out) {
    // Rows are compared pair by pair for the rotated block, then byte by byte for everything else.
    // The reference reads its input from `xin`, a copy taken as floats, while `x` serves the byte
    // comparison and must still hold the input.
    const int64_t ne0 = c.ne0, n_tok = out->ne[2];
    const bool    vision = c.mode == DADE_ROPE_TYPE_VISION;
    // Relative error of rounding to the nearest value of the type: F16 stores 10 fraction bits,
    // giving 2^-11, and BF16 stores 7, giving 2^-8. F32 needs no extra term because trig_rel
    // covers it.
    const double  type_rel = type == DADE_TYPE_F32 ? 0.0 : type == DADE_TYPE_F16 ? std::ldexp(1.0, -11)
                                                                                  : std::ldexp(1.0, -8);
    const double  trig_rel = c.ext_factor == 0.0f ? 2e-6 : 3e-5;
    // Start of the current row in the flat `xin`. It advances by ne0 for each row across all three
    // outer loops, so their nesting must follow the order of the values.
    int64_t       k0       = 0;
    for (int64_t i3 = 0; i3 < out->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < n_tok; ++i2) {
            int32_t p4[4] = { 0, 0, 0, 0 };
            for (int j = 0; j < (is_multi(c.mode) ? 4 : 1); ++j) {
                // Positions are stored component by component, not token by token. With 5 tokens,
                // component 2 of token 2 is entry 2 + 2 * 5 = 12.
                p4[j] = ((const int32_t *) pos->data)[i2 + j * n_tok];
            }
            for (int64_t i1 = 0; i1 < out->ne[1]; ++i1, k0 += ne0) {
                // Collects which elements belong to a pair, so that the loop after the pairs knows
                // what must have been left untouched.
                std::vector<bool> rotated(ne0, false);
                const int64_t     n_pairs = vision ? c.n_dims : c.n_dims / 2;
                for (int64_t p = 0; p < n_pairs; ++p) {
                    int64_t a, b;
                    // The modes differ in where the two halves of a pair lie. With p = 1, normal
                    // mode at offset 6 pairs elements 8 and 9, while neox at offset 8 with n_dims
                    // 48 pairs 9 and 33. The vision layout spans the whole row and has no offset.
                    if (vision) {
                        a = p, b = p + c.n_dims;
                    } else if (c.mode == DADE_ROPE_TYPE_NORMAL) {
                        a = c.n_offs + 2 * p, b = a + 1;
                    } else {
                        a = c.n_offs + p, b = a + c.n_dims / 2;
                    }
                    rotated[a] = rotated[b] = true;
                    double co, si;
                    ref_cos_sin(c, p4, ff ? (const float *) ff->data : nullptr, p, forward, &co, &si);
                    const double x0 = xin[k0 + a], x1 = xin[k0 + b];
                    const double w0 = x0 * co - x1 * si, w1 = x0 * si + x1 * co;
                    // Scales the tolerance by the inputs rather than the result. The two products
                    // can cancel to almost nothing, and their rounding error stays as large as the
                    // terms were.
                    const double mag = (std::fabs(x0) + std::fabs(x1)) * std::max(1.0, std::fabs(co) + std::fabs(si));
                    const float  g0 = kh::get(out, a, i1, i2, i3), g1 = kh::get(out, b, i1, i2, i3);
                    ASSERT_NEAR(g0, w0, trig_rel * mag + type_rel * std::fabs(w0) + 1e-30)
                        << c.name << " token " << i2 << " pair " << p;
                    ASSERT_NEAR(g1, w1, trig_rel * mag + type_rel * std::fabs(w1) + 1e-30)
                        << c.name << " token " << i2 << " pair " << p;
                }
                for (int64_t i = 0; i < ne0; ++i) {
                    if (!rotated[i]) {
                        const size_t es = dade_type_size(type);
                        // Bytes are compared because a value comparison would reject a copied NaN
                        // and would accept a zero whose sign had changed.
                        ASSERT_EQ(memcmp(kh::elem_ptr(out, i, i1, i2, i3), kh::elem_ptr(x, i, i1, i2, i3), es), 0)
                            << c.name << ": element " << i << " is copied bit for bit";
                    }
                }
            }
        }
    }
}

// Table shared by the tests that sweep configurations. Assigning a fresh rope_cfg resets every
// field, so settings from one entry do not leak into the next unless an entry deliberately edits
// c.
std::vector<rope_cfg> configs() {
    std::vector<rope_cfg> v;
    rope_cfg c;
    c = rope_cfg{ "normal", DADE_ROPE_TYPE_NORMAL, 64, 64 };
    v.push_back(c);
    // Rotates elements 6 to 37 of 70, leaving copied elements on both sides of the block.
    c = rope_cfg{ "normal, offset, partial", DADE_ROPE_TYPE_NORMAL, 70, 32, 6 };
    v.push_back(c);
    c = rope_cfg{ "neox", DADE_ROPE_TYPE_NEOX, 128, 128 };
    v.push_back(c);
    c = rope_cfg{ "neox, partial, offset", DADE_ROPE_TYPE_NEOX, 96, 48, 8 };
    v.push_back(c);
    c = rope_cfg{ "neox, yarn", DADE_ROPE_TYPE_NEOX, 64, 64 };
    c.freq_scale = 0.25f, c.ext_factor = 1.0f, c.attn_factor = 0.8f;
    v.push_back(c);
    // Changes c without resetting it, so the YaRN settings of the entry above carry over and
    // truncation is the one difference.
    c.name = "neox, yarn, untruncated", c.truncate = false;
    v.push_back(c);
    c = rope_cfg{ "normal, yarn, frequency factors", DADE_ROPE_TYPE_NORMAL, 48, 48 };
    c.freq_scale = 0.5f, c.ext_factor = 0.5f, c.freq_factors = true, c.n_ctx_orig = 2048;
    v.push_back(c);
    c = rope_cfg{ "neox, frequency factors", DADE_ROPE_TYPE_NEOX, 64, 32, 2 };
    c.freq_factors = true, c.attn_factor = 1.25f;
    v.push_back(c);
    c = rope_cfg{ "multi", DADE_ROPE_TYPE_MROPE, 64, 64, 0, { 8, 12, 12, 0 } };
    v.push_back(c);
    c = rope_cfg{ "multi, extra section, yarn", DADE_ROPE_TYPE_MROPE, 80, 64, 0, { 6, 10, 10, 6 } };
    c.freq_scale = 0.25f, c.ext_factor = 1.0f;
    v.push_back(c);
    c = rope_cfg{ "imrope", DADE_ROPE_TYPE_IMROPE, 64, 64, 0, { 10, 11, 11, 0 } };
    v.push_back(c);
    // The sections add up to 18 while there are 32 pairs, so the cycle wraps and pair 18 starts
    // again at sector 0. Sectors 12 and 15 fall to component 3.
    c = rope_cfg{ "imrope, offset", DADE_ROPE_TYPE_IMROPE, 72, 64, 4, { 4, 6, 6, 2 } };
    c.freq_factors = true;
    v.push_back(c);
    c = rope_cfg{ "neox, rotated block longer than the half-precision row buffer", DADE_ROPE_TYPE_NEOX, 2050, 2048 };
    v.push_back(c);
    // The vision mode needs ne0 = 2 * n_dims. The sections sum to 16 for 32 pairs, so each section
    // is entered twice and its angle restarts both times.
    c = rope_cfg{ "vision", DADE_ROPE_TYPE_VISION, 64, 32, 0, { 8, 8, 0, 0 } };
    v.push_back(c);
    c = rope_cfg{ "vision, frequency factors", DADE_ROPE_TYPE_VISION, 40, 20, 0, { 4, 6, 0, 0 } };
    c.freq_factors = true;
    v.push_back(c);
    return v;
}

TEST(KernelsRope, EveryModeAndTypeMatchesTheReference) {
    for (const rope_cfg & c : configs()) {
        for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
            for (bool forward : { true, false }) {
                SCOPED_TRACE(std::string(c.name) + " " + dade_type_name(type) + (forward ? " forward" : " back"));
                kh::runner    r;
                dade_tensor * x, *pos, *ff;
                dade_tensor * out = build(r, c, type, forward, false, &x, &pos, &ff);
                if (type == DADE_TYPE_F32) {
                    // special values outside the rotated block are copied bit for bit
                    const auto & sp = kh::special_values();
                    // Only elements before the offset are replaced, because a special value inside
                    // a pair would spread into both outputs and leave nothing to compare.
                    // Configurations without an offset are unaffected.
                    for (int64_t i = 0; i < c.n_offs; ++i) {
                        kh::set(x, sp[i % sp.size()], i, 0, 1, 0);
                    }
                }
                // Taken after the special values are written and before the compute. For the half
                // types these are the values already rounded into the tensor, so the reference
                // starts from what the kernel reads.
                const std::vector<float> xin = kh::values(x);
                r.compute_all(out);
                check(c, type, forward, xin, x, pos, ff, out);
            }
        }
    }
}

TEST(KernelsRope, InPlaceEqualsOutOfPlaceAndBackUndoesForward) {
    for (const rope_cfg & c : configs()) {
        SCOPED_TRACE(c.name);
        kh::runner    r;
        dade_tensor * x, *pos, *ff;
        dade_tensor * out = build(r, c, DADE_TYPE_F32, true, false, &x, &pos, &ff);
        const std::vector<float> xin = kh::values(x);
        r.compute(out, 3);
        const std::vector<uint8_t> want = kh::bytes(out);

        // A second runner rebuilds the same input, since the in-place node overwrites its own.
        kh::runner    r2;
        dade_tensor * x2, *pos2, *ff2;
        dade_tensor * out2 = build(r2, c, DADE_TYPE_F32, true, true, &x2, &pos2, &ff2);
        r2.compute_all(out2);
        EXPECT_TRUE(kh::bytes(out2) == want) << "in place";
        // Equal bytes alone would also hold for a node that wrote elsewhere. The shared data
        // pointer shows that the result replaced the input.
        EXPECT_EQ(out2->data, x2->data);

        // The backward node negates the sine but multiplies by the magnitude again instead of
        // dividing by it. With attn_factor 1.25 the round trip would return 1.5625 times the
        // input, so only configurations of magnitude 1 can be compared.
        if (c.attn_factor == 1.0f && c.ext_factor == 0.0f) {
            // ROPE then ROPE_BACK gives the input back up to f32 rounding
            kh::runner    r3;
            dade_tensor * x3, *pos3, *ff3;
            dade_tensor * fwd = build(r3, c, DADE_TYPE_F32, true, false, &x3, &pos3, &ff3);
            int           s[4] = { c.sections[0], c.sections[1], c.sections[2], c.sections[3] };
            dade_tensor * back =
                is_multi(c.mode)
                    ? dade_rope_multi_back(r3.ctx, fwd, pos3, ff3, c.n_dims, s, c.mode, c.n_ctx_orig, c.freq_base,
                                           c.freq_scale, c.ext_factor, c.attn_factor, c.beta_fast, c.beta_slow)
                    : dade_rope_ext_back(r3.ctx, fwd, pos3, ff3, c.n_dims, c.mode, c.n_ctx_orig, c.freq_base,
                                         c.freq_scale, c.ext_factor, c.attn_factor, c.beta_fast, c.beta_slow);
            // The backward node needs the offset of the forward one, otherwise it would turn a
            // different block. Truncation need not be repeated, as the YaRN configurations are
            // excluded here.
            if (c.n_offs != 0) {
                dade_rope_set_offset(back, c.n_offs);
            }
            r3.compute_all(back);
            const std::vector<float> got = kh::values(back);
            for (size_t k = 0; k < got.size(); ++k) {
                // The constant part of the tolerance matters for small elements, which pick up
                // rounding error from a much larger partner in their pair.
                ASSERT_NEAR(got[k], xin[k], 4e-6f * (std::fabs(xin[k]) + 1.0f)) << k;
            }
        }
    }
}

TEST(KernelsRope, VectorAndPortableFormsAgree) {
    for (const rope_cfg & c : configs()) {
        kh::runner    r;
        dade_tensor * x, *pos, *ff;
        dade_tensor * out = build(r, c, DADE_TYPE_F32, true, false, &x, &pos, &ff);
        r.compute(out, 2);
        // Copied out before the second compute, which writes to the same node.
        const std::vector<uint8_t> vec = kh::bytes(out);
        dade_ops_force_portable(true);
        r.compute(out, 2);
        // The switch is turned back before the comparison, so a mismatch cannot leave the portable
        // form forced for later tests.
        dade_ops_force_portable(false);
        EXPECT_TRUE(kh::bytes(out) == vec) << c.name;
    }
}

// A token's ROPE nodes that rotate by one position take the angles the
// node before made when nothing they are made of differs; a node, or a
// later compute, that differs in any one thing must make its own. A second
// node of one changed setting over the first one's output, one token at a
// position whose angles tell the settings apart, against the reference;
// then the same graph again with the factors' values changed in place and
// with another position.
TEST(KernelsRope, NodesOfOnePositionShareOnlyTheirOwnAngles) {
    // One changed setting for the second node. The lambdas capture nothing and so convert to plain
    // function pointers. `back` is separate because the direction is an argument of rope_of, not a
    // field of rope_cfg.
    struct memo_case {
        const char * name;
        void (*change)(rope_cfg &);
        bool back;
    };
    const memo_case cases[] = {
        { "nothing changed", [](rope_cfg &) {}, false },
        { "frequency base", [](rope_cfg & c) { c.freq_base = 500000.0f; }, false },
        { "magnitude", [](rope_cfg & c) { c.attn_factor = 1.0f; }, false },
        { "yarn", [](rope_cfg & c) { c.freq_scale = 0.25f, c.ext_factor = 1.0f; }, false },
        { "rotated dimensions", [](rope_cfg & c) { c.n_dims = 16; }, false },
        { "normal mode", [](rope_cfg & c) { c.mode = DADE_ROPE_TYPE_NORMAL; }, false },
        { "no frequency factors", [](rope_cfg & c) { c.freq_factors = false; }, false },
        { "backward", [](rope_cfg &) {}, true },
    };
    // Uses frequency factors and a magnitude other than 1, so that the cases which drop the
    // factors or reset the magnitude really differ from it.
    rope_cfg first = rope_cfg{ "first", DADE_ROPE_TYPE_NEOX, 64, 32, 2 };
    first.freq_factors = true, first.attn_factor = 1.25f;
    for (const memo_case & mc : cases) {
        SCOPED_TRACE(mc.name);
        rope_cfg second = first;
        mc.change(second);
        kh::runner    r;
        // One token of four rows, so both nodes rotate by the single position 37.
        dade_tensor * x = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 64, 4, 1);
        kh::fill_uniform(x, 7, -2.0f, 2.0f);
        dade_tensor * pos = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 1);
        ((int32_t *) pos->data)[0] = 37;
        dade_tensor * ff = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, first.n_dims / 2);
        kh::fill(ff, [](int64_t k) { return 1.0f + 0.25f * (float) (k % 5); });
        dade_tensor * ff2 = second.freq_factors ? ff : nullptr;
        dade_tensor * a   = rope_of(r, first, true, false, x, pos, ff);
        // Taking `a` as input makes the second node depend on the first, which fixes the order:
        // the angles of `a` are made just before those of `b`.
        dade_tensor * b   = rope_of(r, second, !mc.back, false, a, pos, ff2);
        r.compute_all(b);
        check(second, DADE_TYPE_F32, !mc.back, kh::values(a), a, pos, ff2, b);
        // the next computes on this thread, the first node after the one
        // whose angles are kept: other factor values, then another position
        // (in the tensors as they are: the runner's compute would bring the
        // old ones back)
        const std::vector<float> xin = kh::values(x);
        // The tensors keep their addresses while their contents change, so angles reused on the
        // strength of matching pointers would fail here. The position moves by just one, from 37
        // to 38, with the new factors still in place.
        for (int step = 0; step < 2; ++step) {
            if (step == 0) {
                kh::fill(ff, [](int64_t k) { return 1.5f + 0.5f * (float) (k % 3); });
            } else {
                ((int32_t *) pos->data)[0] = 38;
            }
            kh::compute_once(r.ctx, b);
            // The first node is checked as well, because it follows the second node of the
            // previous compute and could wrongly take over those angles.
            check(first, DADE_TYPE_F32, true, xin, x, pos, ff, a);
            check(second, DADE_TYPE_F32, !mc.back, kh::values(a), a, pos, ff2, b);
        }
    }
}

// ---------------------------------------------------------------------------
// Defining cases
// ---------------------------------------------------------------------------

// Angles read back from a row of (1, 0) pairs: output (cos, sin).
std::vector<double> angles_of(kh::runner & r, int mode, int64_t ne0, int n_dims, const int sections[4],
                              const std::vector<int32_t> & pos, const float * ff = nullptr, int64_t n_ff = 0) {
    dade_tensor * x = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, ne0, 1, 1);
    const bool    vision = mode == DADE_ROPE_TYPE_VISION;
    const int64_t n_pairs = vision ? n_dims : n_dims / 2;
    // Puts 1 in the first element of each pair and 0 in the second, following the pair layout of
    // the mode. Rotation by an angle then leaves its cosine and sine.
    kh::fill(x, [&](int64_t k) {
        if (vision) {
            return k < n_dims ? 1.0f : 0.0f;
        }
        if (mode == DADE_ROPE_TYPE_NORMAL) {
            return k % 2 == 0 ? 1.0f : 0.0f;
        }
        return k < n_dims / 2 ? 1.0f : 0.0f;
    });
    dade_tensor * p = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, (int64_t) pos.size());
    memcpy(p->data, pos.data(), pos.size() * 4);
    dade_tensor * f = nullptr;
    if (ff) {
        f = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, n_ff);
        memcpy(f->data, ff, n_ff * 4);
    }
    int           s[4] = { sections[0], sections[1], sections[2], sections[3] };
    // Scale 1, magnitude 1 and no YaRN leave the bare schedule angle, divided by the factor where
    // one is given.
    dade_tensor * out  = is_multi(mode) ? dade_rope_multi(r.ctx, x, p, f, n_dims, s, mode, 0, 10000.0f, 1.0f, 0.0f,
                                                          1.0f, 0.0f, 0.0f)
                                        : dade_rope_ext(r.ctx, x, p, f, n_dims, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f,
                                                        0.0f, 0.0f);
    r.compute_all(out);
    std::vector<double> a;
    for (int64_t q = 0; q < n_pairs; ++q) {
        int64_t i0, i1;
        if (vision) {
            i0 = q, i1 = q + n_dims;
        } else if (mode == DADE_ROPE_TYPE_NORMAL) {
            i0 = 2 * q, i1 = 2 * q + 1;
        } else {
            i0 = q, i1 = q + n_dims / 2;
        }
        // atan2 returns angles within pi of zero, so a larger angle would come back wrapped. The
        // callers stay at positions up to 3 for this reason.
        a.push_back(std::atan2((double) kh::get(out, i1), (double) kh::get(out, i0)));
    }
    return a;
}

TEST(KernelsRope, SectionsChooseThePositionComponent) {
    const double ts   = std::pow(10000.0, -2.0 / 16);
    const int    s[4] = { 2, 1, 1, 0 };
    // positions: time 0.3, height 0.5, width 0.7 (in units where the angles stay below pi)
    kh::runner mr;
    // angles are positions times theta_scale^p; keep them in (-pi, pi) to read them back
    const std::vector<double> multi = angles_of(mr, DADE_ROPE_TYPE_MROPE, 16, 16, s, { 1, 2, 3, 0 });
    // The component repeats after four pairs but the decay goes on. The step is about 0.316, so
    // pair 2 reads 2 * 0.1 = 0.2 and pair 4, back on the first component, reads 1 * 0.01.
    const int                 comp_multi[8] = { 0, 0, 1, 2, 0, 0, 1, 2 }; // t, t, h, w, repeating
    const double              posv[4]       = { 1, 2, 3, 0 };
    for (int p = 0; p < 8; ++p) {
        EXPECT_NEAR(multi[p], posv[comp_multi[p]] * std::pow(ts, p), 1e-6) << "multi pair " << p;
    }
    kh::runner                imr;
    const std::vector<double> im = angles_of(imr, DADE_ROPE_TYPE_IMROPE, 16, 16, s, { 1, 2, 3, 0 });
    const int                 comp_im[4] = { 0, 1, 2, 0 }; // t, h, w, t
    for (int p = 0; p < 4; ++p) {
        EXPECT_NEAR(im[p], posv[comp_im[p]] * std::pow(ts, p), 1e-6) << "imrope pair " << p;
    }
}

TEST(KernelsRope, VisionRestartsEachSection) {
    // ne0 8: n_dims 4, pairs (0,4) .. (3,7); sections 1, 1: angles t, h, t, h without decay
    kh::runner                r;
    const int                 s[4] = { 1, 1, 0, 0 };
    const std::vector<double> a    = angles_of(r, DADE_ROPE_TYPE_VISION, 8, 4, s, { 1, 2, 0, 0 });
    // Each section is a single pair, so every pair is a restart. One step of decay would be a
    // factor of 0.01 here and could not be missed.
    const double              want[4] = { 1, 2, 1, 2 };
    for (int p = 0; p < 4; ++p) {
        EXPECT_NEAR(a[p], want[p], 1e-6) << "pair " << p;
    }
}

TEST(KernelsRope, FrequencyFactorDividesThePairAngle) {
    const int    none[4] = { 0, 0, 0, 0 };
    // At position 2 the plain angles are 2, 0.2, 0.02 and 0.002. The factors make pair 1 read 0.1
    // and pair 3 read 0.0005, while pairs 0 and 2 stay as they were.
    const float  ff[4]   = { 1.0f, 2.0f, 1.0f, 4.0f };
    kh::runner   r1, r2;
    const auto   plain   = angles_of(r1, DADE_ROPE_TYPE_NEOX, 8, 8, none, { 2 });
    const auto   divided = angles_of(r2, DADE_ROPE_TYPE_NEOX, 8, 8, none, { 2 }, ff, 4);
    for (int p = 0; p < 4; ++p) {
        EXPECT_NEAR(divided[p], plain[p] / ff[p], 1e-6) << p;
    }
}

TEST(KernelsRope, PositionZeroScalesByTheMagnitude) {
    kh::runner    r;
    dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 12, 2);
    kh::fill_uniform(x, 9);
    dade_tensor * pos = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 1);
    ((int32_t *) pos->data)[0] = 0;
    dade_tensor * out = dade_rope_ext(r.ctx, x, pos, nullptr, 8, DADE_ROPE_TYPE_NORMAL, 0, 10000.0f, 1.0f, 0.0f,
                                      0.75f, 0.0f, 0.0f);
    r.compute_all(out);
    for (int64_t i1 = 0; i1 < 2; ++i1) {
        for (int64_t i = 0; i < 12; ++i) {
            // At angle 0 the cosine is 1 and the sine 0, so the rotated elements are exactly the
            // input times 0.75 and can be compared for equality. Elements 8 to 11 lie outside the
            // block and are not scaled.
            const float want = i < 8 ? kh::get(x, i, i1) * 0.75f : kh::get(x, i, i1);
            EXPECT_EQ(kh::get(out, i, i1), want) << i;
        }
    }
}

TEST(KernelsRope, OffsetBlockOfANormalRow) {
    // n_dims 4, n_offs 2, ne0 8: elements 0, 1, 6, 7 copied, (2,3) and (4,5) rotated
    kh::runner    r;
    dade_tensor * x = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 8);
    kh::fill(x, [](int64_t k) { return (float) k + 1.0f; });
    dade_tensor * pos = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 1);
    ((int32_t *) pos->data)[0] = 3;
    dade_tensor * out = dade_rope(r.ctx, x, pos, 4, DADE_ROPE_TYPE_NORMAL);
    dade_rope_set_offset(out, 2);
    r.compute_all(out);
    const double ts = std::pow(10000.0, -2.0 / 4);
    for (int64_t i : { 0, 1, 6, 7 }) {
        EXPECT_EQ(kh::get(out, i), (float) i + 1.0f);
    }
    for (int q = 0; q < 2; ++q) {
        // The schedule starts at the block, not at the row: the pair at elements 2 and 3 turns by
        // the full 3 radians and the next by 0.03. The inputs are the element index plus one,
        // hence 3, 4 and 5, 6.
        const double th = 3.0 * std::pow(ts, q), x0 = 3 + 2 * q, x1 = 4 + 2 * q;
        EXPECT_NEAR(kh::get(out, 2 + 2 * q), x0 * std::cos(th) - x1 * std::sin(th), 1e-5);
        EXPECT_NEAR(kh::get(out, 3 + 2 * q), x0 * std::sin(th) + x1 * std::cos(th), 1e-5);
    }
}

TEST(KernelsRope, MoreThreadsThanRows) {
    kh::runner    r;
    // Two tokens of one row each make two rows in all, fewer than most of the thread counts tried.
    dade_tensor * x = dade_new_tensor_3d(r.ctx, DADE_TYPE_F16, 32, 1, 2);
    kh::fill_uniform(x, 4);
    dade_tensor * pos = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 2);
    ((int32_t *) pos->data)[0] = 5;
    ((int32_t *) pos->data)[1] = 9;
    r.compute_all(dade_rope(r.ctx, x, pos, 32, DADE_ROPE_TYPE_NEOX)); // bit-identical at 1..8 threads
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(KernelsRopeDeathTest, Refusals) {
    kh::runner    r;
    dade_tensor * x   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
    dade_tensor * pos = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 1);
    ((int32_t *) pos->data)[0] = 1;
    // Neither value has the multi bit set, so both go through the ordinary builder. Each death
    // statement runs in a child process, which lets the later cases go on using the same runner
    // and tensors.
    for (int mode : { 4, 16 }) {
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_rope(r.ctx, x, pos, 8, mode)), kh::abort_re("rope type not supported"));
    }
    dade_tensor * odd = dade_rope(r.ctx, x, pos, 4, DADE_ROPE_TYPE_NORMAL);
    // Offset 1 with 4 rotated elements would fit in the row of 8, so oddness is the one thing
    // wrong.
    dade_rope_set_offset(odd, 1);
    EXPECT_DEATH(kh::compute_once(r.ctx, odd), kh::assert_re("n_offs % 2 == 0"));
    dade_tensor * past = dade_rope(r.ctx, x, pos, 4, DADE_ROPE_TYPE_NORMAL);
    // An even offset, but 6 + 4 = 10 runs past the row of 8.
    dade_rope_set_offset(past, 6);
    EXPECT_DEATH(kh::compute_once(r.ctx, past), kh::assert_re("n_offs + n_dims <= ne0"));
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_rope(r.ctx, x, pos, 3, DADE_ROPE_TYPE_NORMAL)),
                 kh::assert_re("n_dims % 2 == 0"));
    dade_tensor * xi = dade_new_tensor_2d(r.ctx, DADE_TYPE_I32, 8, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_rope(r.ctx, xi, pos, 8, DADE_ROPE_TYPE_NORMAL)),
                 kh::abort_re("fatal error"));
    // vision needs n_dims = ne0/2
    dade_tensor * p4 = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 4);
    memset(p4->data, 0, 16);
    const int s[4] = { 1, 1, 0, 0 };
    // Two pairs where a row of 8 needs 4.
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_rope_multi(r.ctx, x, p4, nullptr, 2, (int *) s, DADE_ROPE_TYPE_VISION,
                                                         0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f)),
                 kh::assert_re("n_dims == ne0 / 2"));
    // the vision mode rotates n_dims pairs: a factor for each is needed
    dade_tensor * ff = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2);
    // Here n_dims is the required 4, so the refusal comes from the factor count alone: 2 entries
    // for 4 pairs.
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_rope_multi(r.ctx, x, p4, ff, 4, (int *) s, DADE_ROPE_TYPE_VISION, 0,
                                                         10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f)),
                 kh::assert_re("src2->ne[0] >= n_pairs"));
}

} // namespace

}  // namespace test_kernels_rope
