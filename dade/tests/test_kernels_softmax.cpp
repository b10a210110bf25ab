// SOFT_MAX (scale, f16/f32 masks with ALiBi slopes, sinks) and
// SOFT_MAX_BACK against double-precision references.

#include "test_kernels_attn_util.h"

#include "dade-cpu/quants.h"

namespace test_kernels_softmax {

namespace {

// Initialised for its side effect: the call runs with the file's other static initialisers, ahead
// of the tests, and the value itself is not read here.
const bool death_setup = kh::configure_death_tests();

// Registers the two kernels under test while statics are initialised, so a test only builds a
// graph node and runs it. The lambda returns a value merely because a namespace-scope call needs a
// variable to initialise.
const bool kernels_set = [] {
    kh::set_kernel(DADE_OP_SOFT_MAX, dade_compute_forward_soft_max);
    kh::set_kernel(DADE_OP_SOFT_MAX_BACK, dade_compute_forward_soft_max_ext_back);
    return true;
}();

// The kernel agrees with the reference to a few parts in 1e8 of each
// probability; an error in one term of a row's sum is far beyond this.
constexpr double k_rtol = 1e-6;
// Gives probabilities near zero some room, since a purely relative bound shrinks to nothing there.
// For a reference of 0.001 both terms are 1e-9, so 2e-9 is allowed; for a masked entry of 0 only
// this term is left.
constexpr double k_atol = 1e-9;

// Reference soft-max of every row of src0 (in rank order), in double:
// scores times scale plus slope times mask, normalised with the sink. The
// maximum skips NaN as the kernel's does, so rows with NaN or +inf come out
// NaN where the kernel's do.
std::vector<double> reference(const dade_tensor * x, const dade_tensor * mask, const dade_tensor * sinks, float scale,
                              float max_bias) {
    const int64_t       ne00 = x->ne[0];
    std::vector<double> out;
    for (int64_t i3 = 0; i3 < x->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < x->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < x->ne[1]; ++i1) {
                const double        slope = attn_test::ref_slope(max_bias, x->ne[2], i2);
                std::vector<double> w((size_t) ne00);
                double              mx = -INFINITY;
                for (int64_t i0 = 0; i0 < ne00; ++i0) {
                    // The scale multiplies the score alone, never the mask: score 4, scale 0.5,
                    // slope 0.25 and mask -2 give 2 - 0.5 = 1.5.
                    double v = (double) kh::get(x, i0, i1, i2, i3) * scale;
                    if (mask) {
                        // Planes and batches of the mask repeat by modulo: with 4 batches of
                        // scores and 2 of mask, batches 0 to 3 read mask batches 0, 1, 0, 1. The
                        // row index is not wrapped, so a mask needs at least as many rows as the
                        // scores, and further rows go unread.
                        v += slope * (double) kh::get(mask, i0, i1, i2 % mask->ne[2], i3 % mask->ne[3]);
                    }
                    w[i0] = v;
                    if (v > mx) {
                        mx = v;
                    }
                }
                double sink = -INFINITY;
                if (sinks) {
                    // One sink per head, shared by every row and batch of that head. The data is
                    // read directly, so the tensor has to be dense f32 with at least ne[2] values.
                    sink = ((const float *) sinks->data)[i2];
                    if (!(mx > sink)) {
                        mx = sink;
                    }
                }
                // The sink's weight enters the sum but is not written out, so a row with a sink
                // adds up to less than 1. It also keeps the sum above zero when every score is
                // masked, as a finite sink is then the maximum.
                double sum = sinks ? std::exp(sink - mx) : 0.0;
                for (double & v : w) {
                    // Taking the maximum off first makes the largest finite weight exp(0) = 1, so
                    // large scores cannot overflow. If all values are -inf, mx stays -inf and the
                    // difference is NaN; a maximum of +inf does the same. One NaN weight reaches
                    // the sum and so turns the whole row NaN.
                    v = std::exp(v - mx);
                    sum += v;
                }
                for (double v : w) {
                    out.push_back(v / sum);
                }
            }
    return out;
}

// Expects ref in the order that kh::values reads the tensor. A failed ASSERT leaves only this
// helper, so the calling test carries on with its later checks.
void expect_close(const dade_tensor * out, const std::vector<double> & ref, const std::string & what) {
    const std::vector<float> got = kh::values(out);
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // NaN needs its own branch because no tolerance comparison with NaN holds. The reverse
        // case, a NaN result for a finite reference, fails in ASSERT_NEAR for the same reason.
        if (std::isnan(ref[i])) {
            ASSERT_TRUE(std::isnan(got[i])) << what << " element " << i << " got " << got[i];
            continue;
        }
        ASSERT_NEAR(got[i], ref[i], k_atol + k_rtol * std::fabs(ref[i])) << what << " element " << i;
    }
}

// One row of the table for AgreesWithReference. Without a mask the three mask extents are unused
// and stay 0; masked_frac is the chance that a mask value becomes -inf, not an exact share.
struct sm_case {
    const char *   name;
    int64_t        ne0, ne1, ne2, ne3;
    enum dade_type mask_type; // DADE_TYPE_COUNT: no mask
    int64_t        mask_rows, mask_planes, mask_batches;
    float          scale, max_bias;
    bool           sinks;
    float          masked_frac;
};

const sm_case k_cases[] = {
    { "plain", 37, 5, 3, 1, DADE_TYPE_COUNT, 0, 0, 0, 1.0f, 0.0f, false, 0.0f },
    { "scaled_long_rows", 1000, 3, 2, 1, DADE_TYPE_COUNT, 0, 0, 0, 0.3f, 0.0f, false, 0.0f },
    { "single_column", 1, 7, 2, 1, DADE_TYPE_COUNT, 0, 0, 0, 2.0f, 0.0f, false, 0.0f },
    { "f32_mask", 64, 6, 4, 1, DADE_TYPE_F32, 6, 1, 1, 0.125f, 0.0f, false, 0.2f },
    { "f16_mask", 70, 6, 4, 1, DADE_TYPE_F16, 6, 1, 1, 0.125f, 0.0f, false, 0.2f },
    { "mask_per_head_and_batch", 33, 4, 4, 2, DADE_TYPE_F16, 4, 4, 2, 0.5f, 0.0f, false, 0.1f },
    { "mask_one_plane_two_batches", 20, 3, 2, 4, DADE_TYPE_F32, 3, 1, 2, 1.0f, 0.0f, false, 0.0f },
    { "mask_with_more_rows", 24, 3, 2, 1, DADE_TYPE_F16, 9, 1, 1, 1.0f, 0.0f, false, 0.3f },
    { "alibi_8_heads", 40, 3, 8, 1, DADE_TYPE_F16, 3, 1, 1, 0.25f, 8.0f, false, 0.1f },
    { "alibi_12_heads", 40, 3, 12, 1, DADE_TYPE_F32, 3, 1, 1, 0.25f, 8.0f, false, 0.1f },
    { "sinks", 16, 4, 3, 1, DADE_TYPE_COUNT, 0, 0, 0, 1.0f, 0.0f, true, 0.0f },
    { "sinks_mask_alibi", 50, 4, 6, 1, DADE_TYPE_F16, 4, 6, 1, 0.5f, 4.0f, true, 0.4f },
    { "many_rows", 9, 200, 1, 1, DADE_TYPE_F32, 200, 1, 1, 1.0f, 0.0f, false, 0.1f },
    // a thread's stretch of rows crosses heads and batches
    { "rows_across_heads_and_batches", 160, 7, 5, 3, DADE_TYPE_F16, 7, 5, 3, 0.5f, 4.0f, false, 0.2f },
    // rows too long for their lines to be asked for ahead
    { "rows_past_the_fetch_length", 4100, 3, 2, 2, DADE_TYPE_F32, 3, 2, 1, 0.25f, 0.0f, false, 0.1f },
};

// Returns null for a case without a mask, and the caller hands that null on to both the graph
// builder and the reference.
dade_tensor * make_mask(dade_context * ctx, const sm_case & c, uint32_t seed) {
    if (c.mask_type == DADE_TYPE_COUNT) {
        return nullptr;
    }
    dade_tensor * m = dade_new_tensor_4d(ctx, c.mask_type, c.ne0, c.mask_rows, c.mask_planes, c.mask_batches);
    std::mt19937                          rng(seed);
    test_util::uniform_float u(0.0f, 1.0f);
    // The first draw decides whether the value is masked; a second draw, made only for the others,
    // gives a value between -4 and 0. A fraction of 0 masks nothing, since no draw from this range
    // is below 0.
    kh::fill(m, [&](int64_t) { return u(rng) < c.masked_frac ? -INFINITY : -4.0f * u(rng); });
    return m;
}

TEST(KernelsSoftMax, AgreesWithReference) {
    for (const sm_case & c : k_cases) {
        kh::runner    r;
        dade_tensor * x = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.ne0, c.ne1, c.ne2, c.ne3);
        // Scores, mask and sinks take different seeds (11, 12 and 13), so their values do not
        // follow the same sequence.
        kh::fill_uniform(x, 11, -6.0f, 6.0f);
        dade_tensor * m   = make_mask(r.ctx, c, 12);
        dade_tensor * out = dade_soft_max_ext(r.ctx, x, m, c.scale, c.max_bias);
        dade_tensor * s   = nullptr;
        if (c.sinks) {
            s = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, c.ne2);
            kh::fill_uniform(s, 13, -2.0f, 6.0f);
            // The sinks are attached to the finished node, so this has to come before the first
            // compute.
            dade_soft_max_add_sinks(out, s);
        }
        r.compute_all(out); // the same bits at 1, 2, 3 and 8 threads
        expect_close(out, reference(x, m, s, c.scale, c.max_bias), c.name);
        // the AVX2 and the portable row routines and a work buffer too
        // small for the scratch rows give the same bits (the soft-max row
        // follows the switch of the quantised products' forms)
        const std::vector<uint8_t> expect = kh::bytes(out);
        // The switch outlasts this call, so it is set back straight after the run and before the
        // check; left on, it would also govern the runs that follow. Each rerun overwrites out,
        // which is why the expected bytes were copied beforehand.
        dade_cpu_quants_limit_to_avx2(true);
        r.compute(out, 3);
        dade_cpu_quants_limit_to_avx2(false);
        // Comparing bytes is stricter than comparing floats: it tells +0 from -0 and lets equal
        // NaN patterns match.
        EXPECT_TRUE(kh::bytes(out) == expect) << c.name << ": AVX2 forms";
        dade_ops_force_portable(true);
        r.compute(out, 3);
        dade_ops_force_portable(false);
        EXPECT_TRUE(kh::bytes(out) == expect) << c.name << ": portable forms";
        kh::run_opts o;
        o.work_size = 0;
        r.compute(out, 2, o);
        EXPECT_TRUE(kh::bytes(out) == expect) << c.name << ": without a work buffer";
    }
}

// Scores and masks that carry NaN, infinities, signed zeros, subnormals and
// the f16 maximum.
TEST(KernelsSoftMax, SpecialValues) {
    // Each special value gets a row to itself, because a single NaN or +inf spoils the whole row
    // it is in.
    const std::vector<float> & sv = kh::special_values();
    for (enum dade_type mt : { DADE_TYPE_COUNT, DADE_TYPE_F16, DADE_TYPE_F32 }) {
        kh::runner    r;
        const int64_t n = 12;
        // row i: random scores with special value i placed at column i % n
        dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, n, (int64_t) sv.size());
        kh::fill_uniform(x, 21, -3.0f, 3.0f);
        dade_tensor * m = nullptr;
        if (mt != DADE_TYPE_COUNT) {
            m = dade_new_tensor_2d(r.ctx, mt, n, (int64_t) sv.size());
            kh::fill_uniform(m, 22, -1.0f, 0.0f);
        }
        for (size_t i = 0; i < sv.size(); ++i) {
            if (m != nullptr) {
                // The offset of 5 keeps the two special values of a row in different columns: for
                // i = 9 the mask's goes to column 2 and the score's to column 9.
                kh::set(m, sv[i], (int64_t) ((i + 5) % n), (int64_t) i); // mask values, f16-rounded
                // In masked runs only finite values below 1000 in magnitude also go into the
                // scores; the rest are tried there by the run without a mask.
                if (!std::isnan(sv[i]) && std::fabs(sv[i]) < 1000.0f) {
                    kh::set(x, sv[i], (int64_t) (i % n), (int64_t) i);
                }
            } else {
                kh::set(x, sv[i], (int64_t) (i % n), (int64_t) i);
            }
        }
        dade_tensor * out = dade_soft_max_ext(r.ctx, x, m, 0.5f, 0.0f);
        r.compute_all(out);
        // The reference reads the mask back from the tensor, so rounding to f16 on storing is part
        // of its input and does not count as kernel error.
        expect_close(out, reference(x, m, nullptr, 0.5f, 0.0f), std::string("mask type ") + std::to_string(mt));
    }
}

TEST(KernelsSoftMax, EqualScoresGiveOneOverN) {
    for (int64_t n : { 1, 3, 8, 100 }) {
        for (float scale : { 1.0f, 0.01f, 7.0f }) {
            kh::runner    r;
            dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, n, 3);
            kh::fill(x, [](int64_t) { return 2.5f; });
            dade_tensor * out = dade_soft_max_ext(r.ctx, x, nullptr, scale, 0.0f);
            r.compute_all(out);
            for (float v : kh::values(out)) {
                // Exact equality is fair here: equal scores leave a difference of 0 whatever the
                // scale, each weight is exactly 1 and the sum is exactly n, so only the final
                // rounding to f32 remains.
                ASSERT_EQ(v, (float) (1.0 / (double) n)) << n;
            }
        }
    }
}

TEST(KernelsSoftMax, MinusInfinityMaskGivesExactZero) {
    kh::runner    r;
    dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 10, 2);
    dade_tensor * m = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 10, 2);
    kh::fill_uniform(x, 31, -2.0f, 2.0f);
    // The flat index k runs on across rows, so row 0 is masked at columns 0, 3, 6 and 9 and row 1
    // at 2, 5 and 8. Both rows keep open entries, without which the sum would not be 1.
    kh::fill(m, [](int64_t k) { return k % 3 == 0 ? -INFINITY : 0.0f; });
    dade_tensor * out = dade_soft_max_ext(r.ctx, x, m, 1.0f, 0.0f);
    r.compute_all(out);
    for (int64_t i1 = 0; i1 < 2; ++i1) {
        double sum = 0.0;
        for (int64_t i0 = 0; i0 < 10; ++i0) {
            const float v = kh::get(out, i0, i1);
            if ((i1 * 10 + i0) % 3 == 0) {
                // Comparing bits demands +0; a float comparison would let -0 through.
                EXPECT_EQ(kh::bits(v), 0u);
            }
            sum += v;
        }
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
}

// With max_bias 8 and 8 heads, head h has slope 2^-(h+1): zero scores and a
// mask of 0 and -1 give weights 1 and e^(-slope).
TEST(KernelsSoftMax, AlibiSlopesOfEightAndTwelveHeads) {
    for (int64_t heads : { 8, 12 }) {
        kh::runner    r;
        dade_tensor * x = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 2, 1, heads);
        // A single mask plane serves all heads, so the slope is the only thing that differs from
        // head to head.
        dade_tensor * m = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 2, 1);
        kh::fill(x, [](int64_t) { return 0.0f; });
        kh::set(m, 0.0f, 0);
        kh::set(m, -1.0f, 1);
        dade_tensor * out = dade_soft_max_ext(r.ctx, x, m, 1.0f, 8.0f);
        r.compute_all(out);
        for (int64_t h = 0; h < heads; ++h) {
            // heads past 8 use m1 = 2^-0.5 with odd powers 1, 3, 5, 7
            const double slope = h < 8 ? std::pow(2.0, -(double) (h + 1)) : std::pow(2.0, -0.5 * (double) (2 * (h - 8) + 1));
            // Head 0 has slope 0.5, so w = 0.6065 and the masked entry gets 0.6065 / 1.6065 =
            // 0.3775. Head 8 of 12 has slope 0.7071, giving 0.4931 / 1.4931 = 0.3302.
            const double w     = std::exp(-slope);
            EXPECT_NEAR(kh::get(out, 1, 0, h), w / (1.0 + w), 1e-6) << "head " << h << " of " << heads;
        }
    }
}

TEST(KernelsSoftMax, SinksJoinTheNormalisation) {
    kh::runner    r;
    dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 2, 3);
    kh::fill(x, [](int64_t) { return 0.75f; });
    dade_tensor * s = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 1);
    ((float *) s->data)[0] = 0.75f;
    dade_tensor * out = dade_soft_max_ext(r.ctx, x, nullptr, 1.0f, 0.0f);
    dade_soft_max_add_sinks(out, s);
    r.compute_all(out);
    for (float v : kh::values(out)) {
        // Two scores and the sink weigh the same, so each takes a third and the visible row adds
        // up to 2/3.
        EXPECT_NEAR(v, 1.0 / 3.0, 1e-7);
    }
}

TEST(KernelsSoftMax, FullyMaskedRowIsNaNWithoutSinkAndZeroWithOne) {
    for (bool with_sink : { false, true }) {
        kh::runner    r;
        dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 9, 2);
        dade_tensor * m = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 9, 2);
        kh::fill_uniform(x, 41);
        kh::fill(m, [](int64_t k) { return k < 9 ? -INFINITY : 0.0f; }); // row 0 masked entirely
        dade_tensor * out = dade_soft_max_ext(r.ctx, x, m, 1.0f, 0.0f);
        if (with_sink) {
            dade_tensor * s = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 1);
            ((float *) s->data)[0] = 0.5f;
            dade_soft_max_add_sinks(out, s);
        }
        r.compute_all(out);
        for (int64_t i0 = 0; i0 < 9; ++i0) {
            if (with_sink) {
                // Each weight is exp(-inf) = 0, divided by the sink's own weight of 1.
                EXPECT_EQ(kh::bits(kh::get(out, i0, 0)), 0u);
            } else {
                EXPECT_TRUE(std::isnan(kh::get(out, i0, 0)));
            }
            // Row 1 is unmasked and has to stay finite, which shows that the NaN or zeros of row 0
            // do not spread.
            EXPECT_TRUE(std::isfinite(kh::get(out, i0, 1)));
        }
    }
}

// In place on a slice of a larger tensor: the rows of the slice are
// replaced, the rows around it are left alone.
TEST(KernelsSoftMax, InPlaceOnASlice) {
    kh::runner    r;
    dade_tensor * base = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 21, 8);
    kh::fill_uniform(base, 51, -4.0f, 4.0f);
    // Taken before the run, since computing in place destroys the scores that the comparison
    // starts from.
    const std::vector<float> before = kh::values(base);
    // The offset of two row strides makes the view cover rows 2 to 5 of the eight.
    dade_tensor * slice = dade_view_2d(r.ctx, base, 21, 4, base->nb[1], 2 * base->nb[1]);
    dade_tensor * m     = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 21, 4);
    kh::fill_uniform(m, 52, -2.0f, 0.0f);
    dade_tensor * out = dade_soft_max_ext_inplace(r.ctx, slice, m, 0.7f, 0.0f);
    // A run in place replaces the scores that a further run would read, so the comparison below
    // holds only if base has its starting values again before each run.
    r.compute_all(out, true, { base });

    // The expected rows come from the same kernel run out of place on a copy, in a context of its
    // own, so the two results can be compared bit for bit.
    kh::runner    r2;
    dade_tensor * copy = dade_new_tensor_2d(r2.ctx, DADE_TYPE_F32, 21, 4);
    dade_tensor * m2   = dade_new_tensor_2d(r2.ctx, DADE_TYPE_F16, 21, 4);
    for (int64_t i1 = 0; i1 < 4; ++i1)
        for (int64_t i0 = 0; i0 < 21; ++i0) {
            // Row 0 of the copy is row 2 of base, which starts at flat index 42.
            kh::set(copy, before[(size_t) ((i1 + 2) * 21 + i0)], i0, i1);
            kh::set(m2, kh::get(m, i0, i1), i0, i1);
        }
    dade_tensor * out2 = dade_soft_max_ext(r2.ctx, copy, m2, 0.7f, 0.0f);
    r2.compute_all(out2);

    const std::vector<float> after = kh::values(base);
    for (int64_t i1 = 0; i1 < 8; ++i1)
        for (int64_t i0 = 0; i0 < 21; ++i0) {
            const size_t k = (size_t) (i1 * 21 + i0);
            if (i1 >= 2 && i1 < 6) {
                EXPECT_EQ(kh::bits(after[k]), kh::bits(kh::get(out2, i0, i1 - 2)));
            } else {
                EXPECT_EQ(kh::bits(after[k]), kh::bits(before[k]));
            }
        }
}

// ---------------------------------------------------------------------------
// SOFT_MAX_BACK
// ---------------------------------------------------------------------------

TEST(KernelsSoftMaxBack, AgreesWithReference) {
    for (float scale : { 1.0f, 0.37f }) {
        kh::runner    r;
        dade_tensor * dy = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 45, 7, 3);
        dade_tensor * y  = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 45, 7, 3);
        kh::fill_uniform(dy, 61, -2.0f, 2.0f);
        // These rows are not normalised as real soft-max output would be; the formula checked
        // below holds for any y.
        kh::fill_uniform(y, 62, 0.0f, 0.1f);
        dade_tensor * dx = dade_soft_max_ext_back(r.ctx, dy, y, scale, 0.0f);
        r.compute_all(dx);
        for (int64_t i2 = 0; i2 < 3; ++i2)
            for (int64_t i1 = 0; i1 < 7; ++i1) {
                double dot = 0.0;
                for (int64_t i0 = 0; i0 < 45; ++i0) {
                    dot += (double) kh::get(dy, i0, i1, i2) * kh::get(y, i0, i1, i2);
                }
                for (int64_t i0 = 0; i0 < 45; ++i0) {
                    // Per row, dx = scale * (dy - dot(dy, y)) * y. With scale 1, dy = (1, 0) and y
                    // = (0.5, 0.5), the dot is 0.5 and dx = (0.25, -0.25).
                    const double ref = scale * ((double) kh::get(dy, i0, i1, i2) - dot) * kh::get(y, i0, i1, i2);
                    // The added 1 keeps an absolute margin, because dy - dot can cancel to almost
                    // nothing while the rounding error of the dot remains.
                    ASSERT_NEAR(kh::get(dx, i0, i1, i2), ref, 1e-6 * (1.0 + std::fabs(ref)));
                }
            }
    }
}

TEST(KernelsSoftMaxBack, OneHotOutputGivesZeroGradient) {
    kh::runner    r;
    dade_tensor * dy = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 6, 2);
    dade_tensor * y  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 6, 2);
    kh::fill_uniform(dy, 71, -3.0f, 3.0f);
    // Both rows have their 1 in column 4, so the dot equals dy at that column and the difference
    // there is 0; elsewhere the factor y is 0.
    kh::fill(y, [](int64_t k) { return k % 6 == 4 ? 1.0f : 0.0f; });
    dade_tensor * dx = dade_soft_max_ext_back(r.ctx, dy, y, 2.0f, 0.0f);
    r.compute_all(dx);
    for (float v : kh::values(dx)) {
        // A float comparison is wanted here, as a negative difference times 0 gives -0, which is
        // equally valid.
        EXPECT_EQ(v, 0.0f);
    }
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(KernelsSoftMaxDeath, HalfPrecisionScores) {
    // The block runs in a child process, so its abort does not end the test program. Runner and
    // tensors are built inside it and belong to that process alone.
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 8, 2);
            kh::compute_once(r.ctx, dade_soft_max(r.ctx, x));
        },
        kh::abort_re("fatal error"));
}

// The shapes agree and the types are f32, leaving the bias of 0.5 as the reason to stop; the
// pattern ties the abort to that condition.
TEST(KernelsSoftMaxDeath, BackWithPositionalBias) {
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
            dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
            kh::compute_once(r.ctx, dade_soft_max_ext_back(r.ctx, a, b, 1.0f, 0.5f));
        },
        kh::assert_re("max_bias == 0.0f"));
}

// Only the row counts differ, 2 against 3, and the message expected is the one comparing the
// second source with the result.
TEST(KernelsSoftMaxDeath, BackOfShapesThatDiffer) {
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
            dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 3);
            kh::compute_once(r.ctx, dade_soft_max_ext_back(r.ctx, a, b, 1.0f, 0.0f));
        },
        kh::assert_re("dade_are_same_shape(src1, dst)"));
}

// The expected text is the contiguity condition, so stopping for some other reason, such as
// unequal shapes, would fail this test.
TEST(KernelsSoftMaxDeath, BackOfTransposedGradient) {
    EXPECT_DEATH(
        {
            kh::runner    r(4);
            dade_tensor * a = kh::transposed(r.ctx, DADE_TYPE_F32, 8, 2);
            dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
            kh::compute_once(r.ctx, dade_soft_max_ext_back(r.ctx, a, b, 1.0f, 0.0f));
        },
        kh::assert_re("dade_is_contiguous(src0)"));
}

} // namespace

}  // namespace test_kernels_softmax
