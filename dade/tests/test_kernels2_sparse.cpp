// LIGHTNING_INDEXER and TOP_K_MASK against plain references over shapes, key
// types, the scores' vector forms and 1, 2, 3 and 8 threads, with their edge
// cases and refusals.

#include "test_kernels2_util.h"


namespace test_kernels2_sparse {

namespace {

// Runs one operator at a time on small random or hand-written operands and holds the stored output
// against plain loops that work the same result out again. A test opens a kh::runner, makes its
// tensors and the node in r.ctx, and calls compute_all, after which operands and output are read
// back element by element. The loops read the operands as stored, after rounding to the tensor's
// type, so that rounding does not count as an error of the kernel. Which vector form runs is set
// outside the runner, by k2::form_scope, and holds until that object is destroyed.
const bool death_setup = kh::configure_death_tests();
// The call matters for its side effect: it enters the kernels in the harness's table during static
// initialisation, so compute_all finds them when a test runs.
const bool registered  = k2::register_kernels();

// ---------------------------------------------------------------------------
// LIGHTNING_INDEXER
// ---------------------------------------------------------------------------

void fill_any(struct dade_tensor * t, uint32_t seed) {
    // Block types have no separate address for an element, so they are written a whole row at a
    // time through the type's quantiser; other types can be set value by value.
    if (!dade_is_quantized(t->type)) {
        kh::fill_uniform(t, seed);
        return;
    }
    k2::quantise_rows(t, seed);
}

TEST(KernelsLightningIndexer, MatchesDoubleReference) {
    struct tc {
        // q is [D, H, T, S], the keys are [D, 1, N, S], the weights [H, T, 1, S] and the mask [N,
        // T, 1, S_m]. S_m is either 1, one mask shared by the S slices, or equal to S.
        int64_t D, H, T, N, S, S_m;
    };
    // The counts are picked for the remainders they leave. In the last case 61 positions are three
    // blocks of 16, one of 8 and a tail of 5, and 7 heads are one group of four and three more.
    const tc cases[] = {
        { 32, 1, 1, 1, 1, 1 }, { 32, 4, 3, 17, 1, 1 }, { 64, 8, 2, 50, 2, 1 }, { 64, 3, 4, 9, 2, 2 },
        { 128, 64, 1, 37, 1, 1 },  // the index heads of the large files, a tail of one position
        { 32, 7, 2, 61, 1, 1 },    // blocks of 16 and of 8 and a tail; heads past a multiple of 4
    };
    for (k2::form f : { k2::form::picked, k2::form::avx2, k2::form::portable }) {
        for (const tc & c : cases) {
            // A block type stores a row in whole blocks, so the row length must suit it: D is a
            // multiple of 32 in these cases, which a new case has to respect for Q8_0.
            for (dade_type kt : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_Q8_0 }) {
                // Must be a named object: a temporary would restore the default form at the end of
                // this statement. Declared before the runner, it is also destroyed after it.
                k2::form_scope       hold(f);
                kh::runner           r;
                struct dade_tensor * q    = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.D, c.H, c.T, c.S);
                struct dade_tensor * k    = dade_new_tensor_4d(r.ctx, kt, c.D, 1, c.N, c.S);
                struct dade_tensor * w    = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.H, c.T, 1, c.S);
                struct dade_tensor * mask = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, c.N, c.T, 1, c.S_m);
                kh::fill_uniform(q, 1);
                fill_any(k, 2);
                // The range includes negative weights, so a head can lower a score. That separates
                // clamping the head's product from clamping the weighted term.
                kh::fill_uniform(w, 3, -1.0f, 2.0f);
                std::mt19937 rng(4);
                // One position in five, on average, is masked out. The others get whole numbers
                // from -4 to 4, which half precision holds exactly, so the F16 mask adds no
                // rounding of its own.
                kh::fill(mask, [&](int64_t) { return rng() % 5 == 0 ? -INFINITY : (float) (rng() % 9) - 4.0f; });
                struct dade_tensor * out = dade_lightning_indexer(r.ctx, q, k, w, mask);
                r.compute_all(out);
                for (int64_t s = 0; s < c.S; ++s)
                    for (int64_t t = 0; t < c.T; ++t)
                        for (int64_t p = 0; p < c.N; ++p) {
                            // The key row goes through the type's own conversion to f32, so the
                            // loss from quantising is part of the expected value too and the
                            // tolerance need not cover it.
                            const std::vector<float> key = k2::row_f32(k, 0, p, s);
                            // acc is the expected score; mag adds up the sizes of the same terms
                            // without their signs. Rounding errors grow with mag even where the
                            // terms cancel and acc is near zero, so the tolerance is scaled by
                            // mag.
                            double                   acc = 0.0, mag = 0.0;
                            for (int64_t h = 0; h < c.H; ++h) {
                                double d = 0.0, dm = 0.0;
                                for (int64_t i = 0; i < c.D; ++i) {
                                    d += (double) kh::get(q, i, h, t, s) * key[i];
                                    dm += std::fabs((double) kh::get(q, i, h, t, s) * key[i]);
                                }
                                // The clamp comes before the weight. A head with product -0.5 and
                                // weight -1 adds 0 here, where clamping after the weighting would
                                // add 0.5.
                                acc += std::max(d, 0.0) * kh::get(w, h, t, 0, s);
                                mag += dm * std::fabs(kh::get(w, h, t, 0, s));
                            }
                            // With S_m = 1 the index s % S_m is 0 for both slices, so they share
                            // one mask. Where the mask is -INFINITY the expected value is too, and
                            // k2::near then asks for equality instead of a tolerance.
                            const double want = acc + kh::get(mask, p, t, 0, s % c.S_m);
                            // a product near zero may fall on either side of the ReLU
                            ASSERT_TRUE(k2::near(kh::get(out, p, t, 0, s), want, 2e-6 * mag + 1e-6))
                                << k2::str(f) << " " << dade_type_name(kt) << " D " << c.D << " H " << c.H << " at p "
                                << p << " t " << t << " s " << s << ": " << kh::get(out, p, t, 0, s) << " want "
                                << want;
                        }
            }
        }
    }
}

// The AVX-512 form folds the same chains in the same order as the AVX2 form,
// so the two store the same bits, over key types, head counts around the
// block of four heads, and positions across blocks of 16, of 8 and the tail.
TEST(KernelsLightningIndexer, Avx512FormStoresTheAvx2FormsBits) {
    // Without AVX-512 the picked form cannot be the wider one, and with AVX2 switched off there is
    // no second form to hold it to, so the comparison would prove nothing.
    if (!dade_cpu_x86_avx512() || !dade_ops_use_avx2()) {
        GTEST_SKIP() << "no AVX-512 here";
    }
    struct tc {
        int64_t D, H, T, N;
    };
    // The position counts split as 16, 2 x 16 + 8, 2 x 16 + 1, 6 x 16 + 4 and 5 x 16 + 3. Head
    // counts of 1, 2, 3 and 5 fall on both sides of a block of four.
    const tc cases[] = {
        { 8, 1, 1, 16 }, { 8, 2, 3, 40 }, { 24, 3, 2, 33 }, { 64, 5, 1, 100 }, { 128, 64, 2, 83 },
    };
    for (const tc & c : cases) {
        for (dade_type kt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            std::vector<uint8_t> got[2];
            for (k2::form f : { k2::form::picked, k2::form::avx2 }) {
                k2::form_scope       hold(f);
                kh::runner           r;
                struct dade_tensor * q    = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.D, c.H, c.T, 1);
                struct dade_tensor * k    = dade_new_tensor_4d(r.ctx, kt, c.D, 1, c.N, 1);
                struct dade_tensor * w    = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.H, c.T, 1, 1);
                struct dade_tensor * mask = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, c.N, c.T, 1, 1);
                kh::fill_uniform(q, 11);
                kh::fill_uniform(k, 12);
                kh::fill_uniform(w, 13, -1.0f, 2.0f);
                // The generator is made anew from a fixed seed inside the loop over forms, as the
                // other fills are, so both passes see identical operands. Moving it out of the
                // loop would give the second form a different mask.
                std::mt19937 rng(14);
                kh::fill(mask, [&](int64_t) { return rng() % 7 == 0 ? -INFINITY : (float) (rng() % 5) - 2.0f; });
                // The comparison yields 0 for the picked form and 1 for the AVX2 form, which
                // selects the slot of got.
                got[f == k2::form::avx2] = r.compute_all(dade_lightning_indexer(r.ctx, q, k, w, mask));
            }
            ASSERT_EQ(got[0].size(), got[1].size());
            for (size_t i = 0; i < got[0].size(); i += sizeof(float)) {
                float a, b;
                memcpy(&a, &got[0][i], sizeof(a));
                memcpy(&b, &got[1][i], sizeof(b));
                // Bits are compared instead of values because == would accept +0 against -0 and
                // would reject two identical NaNs.
                ASSERT_TRUE(k2::same_bits(a, b)) << dade_type_name(kt) << " D " << c.D << " H " << c.H << " N "
                                                 << c.N << " at " << i / sizeof(float) << ": " << a << " avx2 " << b;
            }
        }
    }
}

// Key 0 has product -1 with both heads, which the clamp turns into 0, so its score is the mask's
// 0.5; without the clamp it would be -200 + 0.5 = -199.5. The weight of 100 makes such a leak
// plain. Key 2 scores 200, and adding -INFINITY still gives -INFINITY.
TEST(KernelsLightningIndexer, NegativeAndOrthogonalHeadsGiveTheMaskAlone) {
    kh::runner           r;
    const int64_t        D = 4, H = 2, N = 3;
    struct dade_tensor * q    = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, D, H, 1, 1);
    struct dade_tensor * k    = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, D, 1, N, 1);
    struct dade_tensor * w    = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, H, 1, 1, 1);
    struct dade_tensor * mask = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, N, 1, 1, 1);
    // head 0 = e0, head 1 = e1
    kh::fill(q, [](int64_t i) { return (i == 0 || i == 5) ? 1.0f : 0.0f; });
    // key 0: -e0 - e1 (negative on both heads); key 1: e2 (orthogonal); key 2: e0 + e1
    const float kv[3][4] = { { -1, -1, 0, 0 }, { 0, 0, 1, 0 }, { 1, 1, 0, 0 } };
    // The running index counts along a row first, so i / 4 is the key and i % 4 its component. By
    // the same rule index 5 of q is component 1 of head 1.
    kh::fill(k, [&](int64_t i) { return kv[i / 4][i % 4]; });
    kh::fill(w, [](int64_t) { return 100.0f; });
    const float mv[3] = { 0.5f, -2.0f, -INFINITY };
    kh::fill(mask, [&](int64_t i) { return mv[i]; });
    struct dade_tensor * out = dade_lightning_indexer(r.ctx, q, k, w, mask);
    r.compute_all(out);
    // Exact equality is fair here: 0.5 and -2 are exact in half precision and the heads add zero.
    EXPECT_EQ(kh::get(out, 0), 0.5f);
    EXPECT_EQ(kh::get(out, 1), -2.0f);
    EXPECT_EQ(kh::get(out, 2), -INFINITY); // a masked position stays masked
}

TEST(KernelsLightningIndexerDeath, KeyTypeWithoutConversionIsRefused) {
    kh::runner           r;
    struct dade_tensor * q    = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 8, 2, 1, 1);
    struct dade_tensor * k    = dade_new_tensor_4d(r.ctx, DADE_TYPE_I32, 8, 1, 3, 1);
    struct dade_tensor * w    = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 2, 1, 1, 1);
    struct dade_tensor * mask = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, 3, 1, 1, 1);
    // Building the node and running it both happen in the child process, so the refusal may come
    // from either step; the message tells this abort from others.
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_lightning_indexer(r.ctx, q, k, w, mask)),
                 "lightning indexer: unsupported K-type");
}

// ---------------------------------------------------------------------------
// TOP_K_MASK
// ---------------------------------------------------------------------------

struct mask_case {
    // The mask has n columns and m1 rows. The output has r1 x r2 rows of n columns, and k
    // candidates are listed for each of those rows.
    int64_t n, m1, r1, r2, k;
    bool    score, blocks, extra;
    // nb_blk is the number of columns a block lists, n_sel the number of scores or blocks a
    // candidate can name, and e the number of extra columns for a row. They are 0 where a case
    // leaves the operand out.
    int64_t nb_blk, n_sel, e;
    bool    runs = false; // blocks of consecutive columns, some past either end
};

TEST(KernelsTopKMask, MatchesReference) {
    const mask_case cases[] = {
        { 16, 1, 3, 1, 4, false, false, false, 0, 0, 0 },
        { 40, 2, 4, 2, 6, true, false, false, 0, 12, 0 },
        { 40, 1, 5, 1, 5, true, true, false, 4, 10, 0 },
        { 33, 3, 6, 2, 3, false, true, true, 5, 8, 4 },
        { 64, 1, 2, 3, 8, true, false, true, 0, 64, 3 },
        // one row, as a decoded token has: the threads share its columns
        { 1000, 1, 1, 1, 200, false, false, false, 0, 0, 0 },
        { 700, 1, 1, 1, 50, true, true, true, 8, 90, 20 },
        // blocks of a cache filled in order: copied a run at a time
        { 300, 2, 4, 1, 5, false, true, false, 64, 12, 0, true },
        { 1000, 1, 1, 1, 6, true, true, false, 64, 20, 0, true },
    };
    for (dade_type mt : { DADE_TYPE_F16, DADE_TYPE_F32 }) {
        for (const mask_case & c : cases) {
            kh::runner           r;
            struct dade_tensor * mask   = dade_new_tensor_4d(r.ctx, mt, c.n, c.m1, 1, 1);
            struct dade_tensor * top_k  = dade_new_tensor_4d(r.ctx, DADE_TYPE_I32, c.k, c.r1, c.r2, 1);
            struct dade_tensor * score  = c.score ? dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.n_sel, c.r1, c.r2, 1)
                                                  : nullptr;
            struct dade_tensor * blocks = c.blocks ? dade_new_tensor_2d(r.ctx, DADE_TYPE_I32, c.nb_blk, c.n_sel)
                                                   : nullptr;
            struct dade_tensor * extra  = c.extra ? dade_new_tensor_4d(r.ctx, DADE_TYPE_I32, c.e, c.r1, c.r2, 1)
                                                  : nullptr;
            std::mt19937 rng(7);
            // Some mask values are -INFINITY themselves, so an open position may still end up
            // closed. The rest are multiples of 0.25 up to 24.75, exact in both mask types.
            kh::fill(mask, [&](int64_t) { return rng() % 6 == 0 ? -INFINITY : (float) (rng() % 100) * 0.25f; });
            // C is the bound on a candidate: n_sel when it names a score or a block, and n when it
            // is itself a column of the mask.
            const int64_t C = c.blocks ? c.n_sel : c.score ? c.n_sel : c.n;
            // candidates include -1 and C (both skipped)
            kh::for_each_index(top_k, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                // The remainder runs from 0 to C + 1, so the candidate runs from -1 to C. With C =
                // 16 that is -1 to 16, one step outside the valid range at both ends.
                k2::set_i32(top_k, (int32_t) (rng() % (C + 2)) - 1, i0, i1, i2, i3);
            });
            if (score) {
                // About a quarter of the scores rule their candidate out, split between -INFINITY
                // and NaN. The others can all be 1, since the expected mask depends on whether a
                // score rules out and not on its size.
                kh::fill(score, [&](int64_t) { return rng() % 4 == 0 ? (rng() % 2 ? -INFINITY : NAN) : 1.0f; });
            }
            if (blocks) {
                kh::for_each_index(blocks, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
                    // Block 0 with n = 300 lists -20 to 20 for its first 41 entries, then jumps to
                    // 24, so one run breaks inside the block. Block 3 reaches 319 and wraps round
                    // to -20, which gives runs that leave the mask at either end.
                    const int32_t x = c.runs ? (int32_t) ((i1 * 97 + i0 + (i0 > 40 ? 3 : 0)) % (c.n + 40)) - 20
                                             : (int32_t) (rng() % (c.n + 2)) - 1;
                    k2::set_i32(blocks, x, i0, i1);
                });
            }
            if (extra) {
                kh::for_each_index(extra, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    k2::set_i32(extra, (int32_t) (rng() % (c.n + 3)) - 2, i0, i1, i2, i3);
                });
            }
            struct dade_tensor * out = dade_top_k_mask(r.ctx, mask, top_k, score, blocks, extra);
            r.compute_all(out);

            const size_t es = dade_type_size(mt);
            for (int64_t i2 = 0; i2 < c.r2; ++i2)
                for (int64_t i1 = 0; i1 < c.r1; ++i1) {
                    // Positions are only ever switched on, so duplicates and the order of
                    // candidates, blocks and extras make no difference.
                    std::vector<bool> open(c.n, false);
                    for (int64_t i = 0; i < c.k; ++i) {
                        const int32_t cand = k2::get_i32(top_k, i, i1, i2);
                        // This test has to come first: the candidate indexes score and blocks
                        // below, and -1 or C would read outside them.
                        if (cand < 0 || cand >= C) {
                            continue;
                        }
                        if (score) {
                            const float sv = kh::get(score, cand, i1, i2);
                            if (std::isnan(sv) || sv == -INFINITY) {
                                continue;
                            }
                        }
                        if (blocks) {
                            // Blocks have no row index, so the same list serves all output rows.
                            // Entries outside 0 to n - 1 are dropped one by one and the rest of
                            // the block still counts.
                            for (int64_t j = 0; j < c.nb_blk; ++j) {
                                const int32_t x = k2::get_i32(blocks, j, cand);
                                if (x >= 0 && x < c.n) {
                                    open[x] = true;
                                }
                            }
                        } else if (cand < c.n) {
                            // Without blocks the candidate is the column. With 12 scores over 40
                            // columns, nothing from column 12 on can open.
                            open[cand] = true;
                        }
                    }
                    // Extra columns open whatever the scores say. Testing extra in the loop
                    // condition keeps a null pointer from being read.
                    for (int64_t i = 0; extra && i < c.e; ++i) {
                        const int32_t x = k2::get_i32(extra, i, i1, i2);
                        if (x >= 0 && x < c.n) {
                            open[x] = true;
                        }
                    }
                    for (int64_t x = 0; x < c.n; ++x) {
                        const uint8_t * got = (const uint8_t *) kh::elem_ptr(out, x, i1, i2, 0);
                        std::vector<uint8_t> want(es);
                        if (open[x]) {
                            // An open position is a byte copy of the mask, whose rows repeat: with
                            // m1 = 3, output row 4 takes mask row 1.
                            memcpy(want.data(), kh::elem_ptr(mask, x, i1 % c.m1, 0, 0), es);
                        } else if (mt == DADE_TYPE_F16) {
                            // Negative infinity in half precision: sign bit set, exponent all
                            // ones, fraction zero.
                            const uint16_t ninf = 0xfc00;
                            memcpy(want.data(), &ninf, 2);
                        } else {
                            const float ninf = -INFINITY;
                            memcpy(want.data(), &ninf, 4);
                        }
                        ASSERT_EQ(memcmp(got, want.data(), es), 0)
                            << dade_type_name(mt) << " n " << c.n << " row " << i1 << "," << i2 << " position " << x;
                    }
                }
        }
    }
}

// The mask is 1.0 everywhere, so a position opened by mistake would show 0x3c00. Two rows of
// candidates share the single mask row.
TEST(KernelsTopKMask, AllCandidatesSkippedGiveMinusInfinity) {
    kh::runner           r;
    struct dade_tensor * mask  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 8, 1);
    struct dade_tensor * top_k = dade_new_tensor_2d(r.ctx, DADE_TYPE_I32, 3, 2);
    kh::fill(mask, [](int64_t) { return 1.0f; });
    kh::for_each_index(top_k, [&](int64_t i0, int64_t i1, int64_t, int64_t) { k2::set_i32(top_k, -1, i0, i1); });
    struct dade_tensor * out = dade_top_k_mask(r.ctx, mask, top_k, nullptr, nullptr, nullptr);
    r.compute_all(out);
    kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
        EXPECT_EQ(k2::get_u16(out, i0, i1), 0xfc00);
    });
}

} // namespace

}  // namespace test_kernels2_sparse
