// Row routines of the attention and soft-max kernels: the block product of
// the tiled path and the accumulate, maximum and mask rows, each form
// against a plain reference and the vector forms against the portable ones.

#include "test_kernels_attn_util.h"

#include "dade-cpu/quants.h"
#include "dade-cpu/vec.h"
#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/arch/x86/ops-attn-avx2.h"
#include "dade-cpu/arch/x86/ops-attn-avx512.h"

namespace test_kernels_attn_rows {

namespace {

namespace attn = dade::cpu::attn;

// the portable forms widen f16 through the backend's table
const bool tables_filled = [] {
    dade_cpu_init();
    return true;
}();

std::vector<float> random_vec(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937                          rng(seed);
    test_util::uniform_float u(lo, hi);
    std::vector<float>                    v(n);
    for (float & x : v) {
        x = u(rng);
    }
    return v;
}

// Runs f with the best vector forms (where the processor has them), with
// at most the AVX2 forms, and with the portable forms; the argument says
// whether the portable forms ran.
template <typename F> void both_forms(F f) {
    dade_ops_force_portable(false);
    f(false);
    attn::limit_to_avx2(true);
    f(false);
    attn::limit_to_avx2(false);
    dade_ops_force_portable(true);
    f(true);
    dade_ops_force_portable(false);
}

struct gemm_shape { int K, N, M; };

// simd_gemm accumulates into C: each element a chain of fused
// multiply-adds over k from the value already there. Checks each shape in
// every form, contiguous and through row pointers, against a plain chain.
void check_gemm_shapes(std::initializer_list<gemm_shape> shapes) {
    for (const gemm_shape & s : shapes) {
        const std::vector<float> A  = random_vec((size_t) s.M * s.K, 1);
        const std::vector<float> B  = random_vec((size_t) s.K * s.N, 2);
        const std::vector<float> C0 = random_vec((size_t) s.M * s.N, 3);
        std::vector<float>       expect(C0);
        for (int i = 0; i < s.M; ++i)
            for (int j = 0; j < s.N; ++j) {
                float c = C0[(size_t) i * s.N + j];
                for (int k = 0; k < s.K; ++k) {
                    c = std::fma(A[(size_t) i * s.K + k], B[(size_t) k * s.N + j], c);
                }
                expect[(size_t) i * s.N + j] = c;
            }
        both_forms([&](bool portable) {
            // one guard float past C: masked stores must not touch it
            std::vector<float> C(C0);
            C.push_back(12345.0f);
            attn::simd_gemm(C.data(), A.data(), B.data(), s.K, s.N, s.M);
            for (size_t i = 0; i < expect.size(); ++i) {
                ASSERT_EQ(kh::bits(C[i]), kh::bits(expect[i]))
                    << "K " << s.K << " N " << s.N << " M " << s.M << " element " << i << (portable ? " portable" : "");
            }
            EXPECT_EQ(C.back(), 12345.0f);

            // the same rows scattered, in reverse order and with wider
            // strides, through the row-pointer form: the same bits
            const int          sc = s.N + 3, sa = s.K + 5;
            std::vector<float> Cs((size_t) s.M * sc, 777.0f), As((size_t) s.M * sa, 0.0f);
            std::vector<float *>       crow((size_t) s.M);
            std::vector<const float *> arow((size_t) s.M);
            for (int i = 0; i < s.M; ++i) {
                const int at = s.M - 1 - i;
                std::copy_n(C0.begin() + (ptrdiff_t) i * s.N, s.N, Cs.begin() + (ptrdiff_t) at * sc);
                std::copy_n(A.begin() + (ptrdiff_t) i * s.K, s.K, As.begin() + (ptrdiff_t) at * sa);
                crow[(size_t) i] = Cs.data() + (ptrdiff_t) at * sc;
                arow[(size_t) i] = As.data() + (ptrdiff_t) at * sa;
            }
            attn::simd_gemm_rows(crow.data(), arow.data(), B.data(), s.K, s.N, s.M);
            for (int i = 0; i < s.M; ++i) {
                for (int j = 0; j < s.N; ++j) {
                    ASSERT_EQ(kh::bits(crow[(size_t) i][j]), kh::bits(expect[(size_t) i * s.N + j]))
                        << "rows: K " << s.K << " N " << s.N << " M " << s.M << " row " << i << " column " << j
                        << (portable ? " portable" : "");
                }
                for (int j = s.N; j < sc; ++j) {
                    ASSERT_EQ(crow[(size_t) i][j], 777.0f) << "past row " << i; // the gap between rows stays
                }
            }

            // from zero: the rows' old values (NaN here) are not read, and
            // each chain starts from +0 as over rows cleared first
            for (int i = 0; i < s.M; ++i) {
                std::fill_n(crow[(size_t) i], s.N, std::numeric_limits<float>::quiet_NaN());
            }
            attn::simd_gemm_rows(crow.data(), arow.data(), B.data(), s.K, s.N, s.M, true);
            for (int i = 0; i < s.M; ++i) {
                for (int j = 0; j < s.N; ++j) {
                    float c = 0.0f;
                    for (int k = 0; k < s.K; ++k) {
                        c = std::fma(A[(size_t) i * s.K + k], B[(size_t) k * s.N + j], c);
                    }
                    ASSERT_EQ(kh::bits(crow[(size_t) i][j]), kh::bits(c))
                        << "from zero: K " << s.K << " N " << s.N << " M " << s.M << " row " << i << " column "
                        << j << (portable ? " portable" : "");
                }
                for (int j = s.N; j < sc; ++j) {
                    ASSERT_EQ(crow[(size_t) i][j], 777.0f) << "past row " << i << ", from zero";
                }
            }
        });
    }
}

// Shapes cover the 16-column blocks, an 8-column block, a masked block, and
// every count of rows (1 to 5) left after the groups of six.
TEST(KernelsAttnRows, SimdGemmMatchesFusedChains) {
    check_gemm_shapes({ { 64, 64, 64 }, { 64, 80, 64 }, { 7, 20, 64 }, { 3, 29, 64 }, { 1, 8, 64 }, { 130, 3, 64 },
                        { 5, 24, 7 }, { 9, 16, 1 }, { 64, 40, 62 }, { 9, 24, 9 }, { 17, 29, 11 } });
}

// The AVX-512 form's blocks of 64 columns: two whole blocks (the value
// product of heads of 128), blocks followed by sixteen-column and masked
// ones, a single masked block, with each count of rows left after the
// groups of six.
TEST(KernelsAttnRows, SimdGemmWideBlocksMatchFusedChains) {
    if (!dade_cpu_x86_avx512()) {
        GTEST_SKIP() << "the processor has no AVX-512: the wide form is not taken";
    }
    check_gemm_shapes({ { 64, 128, 128 }, { 128, 64, 130 }, { 9, 100, 13 }, { 5, 143, 8 }, { 33, 79, 11 },
                        { 2, 15, 6 }, { 64, 192, 4 } });
}

// The soft-max row that SOFT_MAX, the tiled path's steps and the backward
// passes share, dade_vec_soft_max_f32, gives the AVX2 form's values and sum
// bit for bit in the form the processor picks (AVX-512 where it has it)
// and held to the AVX2 form (the portable form differs from that one only
// in the sign of some NaN: tests/test_cpu_vec.cpp holds the two together):
// every length to 70 (whole vectors of 16, a half vector of 8 and the last
// values one by one) and two long rows, with arguments that reach the
// exponential's two-factor lanes (|n| past 126) and its infinite and zero
// ones (past 192), and the special values in place of some scores; and
// the same without NaN, whose sums must match to the bit.
TEST(KernelsAttnRows, SoftMaxRowGivesTheVectorRoutinesBits) {
    const std::vector<float> & sv = kh::special_values();
    std::vector<int>           lengths;
    for (int n = 0; n <= 70; ++n) {
        lengths.push_back(n);
    }
    lengths.push_back(200);
    lengths.push_back(1283);
    for (const bool with_specials : { true, false }) {
        for (const float lo : { -12.0f, -160.0f }) {
            for (int n : lengths) {
                std::vector<float> x = random_vec((size_t) n, 40 + (uint32_t) n, lo, 4.0f);
                for (size_t i = 0; with_specials && i < x.size(); i += 7) {
                    x[i] = sv[(i / 7) % sv.size()];
                }
                const float        max = 3.5f;
                std::vector<float> want((size_t) n + 1, 0.0f);
                const double want_sum = dade_cpu_x86_avx2()
                                            ? dade::cpu::avx2::vec_soft_max_f32(n, want.data(), x.data(), max)
                                            : dade::cpu::portable::vec_soft_max_f32(n, want.data(), x.data(), max);
                for (const bool avx2 : { false, true }) {
                    std::vector<float> y((size_t) n + 1, 0.0f);
                    y.back() = 99.0f;
                    dade_cpu_quants_limit_to_avx2(avx2);
                    const double sum = dade_vec_soft_max_f32(n, y.data(), x.data(), max);
                    dade_cpu_quants_limit_to_avx2(false);
                    // a row holding NaNs of both signs sums to a NaN whose sign
                    // follows which operand of a commutative addition the
                    // compiler puts first, in either form: NaN is all it holds
                    const bool both_nan = std::isnan(sum) && std::isnan(want_sum);
                    EXPECT_TRUE(both_nan || std::memcmp(&sum, &want_sum, sizeof sum) == 0)
                        << "n " << n << " lo " << lo << ": " << sum << " want " << want_sum
                        << (avx2 ? " AVX2" : "");
                    for (int i = 0; i < n; ++i) {
                        ASSERT_EQ(kh::bits(y[(size_t) i]), kh::bits(want[(size_t) i]))
                            << "n " << n << " lo " << lo << " element " << i << " of " << x[(size_t) i]
                            << (avx2 ? " AVX2" : "");
                    }
                    EXPECT_EQ(y.back(), 99.0f) << "n " << n; // nothing written past the row
                    if (!with_specials) {
                        EXPECT_FALSE(both_nan) << "n " << n;
                    }
                }
            }
        }
    }
}

// block_steps, the tiled path's soft-max steps over a block, in its AVX-512
// and AVX2 forms against the routines it stands for, called one after another as the path calls them:
// each row scaled (dade_ops_scale_row), fixed (fix_scores: the dead columns
// and the mask tile, whose rows the tall tile's heads share), its maximum
// (max_f32) joined with the running one, the accumulator and sum rescaled
// by expf where it grows, then dade_vec_soft_max_f32. Every bit of the
// probabilities, maxima, sums and accumulators, and the flags, for 1 to 9
// rows and a whole tile pair of 128 (groups of four and every remainder),
// accumulators of 128, 72 (a masked last vector) and 5 values, running
// maxima below, above and equal to a row's, -INFINITY (a first block) and
// rows of special values, of -INFINITY only (flagged) and of scores far
// below their maximum (the exponential's two-factor and zero lanes); with
// no mask, dead columns alone (a short last block and scattered ones), a
// causal mask tile with finite values in its open columns (a row it closes
// whole is flagged), a NaN in the mask, and a mask with dead columns.
TEST(KernelsAttnRows, BlockStepsGiveTheRoutinesBits) {
    const std::vector<float> & sv = kh::special_values();
    struct mask_case {
        const char * name;
        bool         mask;
        uint64_t     dead;
    };
    const mask_case cases[] = {
        { "plain", false, 0 },
        { "short last block", false, ~(uint64_t) 0 << 40 },
        { "scattered dead columns", false, 0x8000'0100'0010'0001ull },
        { "causal mask", true, 0 },
        { "causal mask, dead columns", true, (~(uint64_t) 0 << 60) | 0x0f00ull },
    };
    // row r sees columns up to r + 3 (rows 61 to 63 all), at slope-weighted
    // values; rows 6 and 7 closed whole, a NaN in row 9
    std::vector<float> Mt = random_vec(64 * 64, 6999, -4.0f, 0.0f);
    for (int r = 0; r < 64; ++r) {
        for (int j = 0; j < 64; ++j) {
            if (j > r + 3 || r == 7 || r == 6) {
                Mt[(size_t) r * 64 + j] = -INFINITY;
            }
        }
    }
    Mt[9 * 64 + 2] = NAN;
    for (const bool avx2 : { false, true }) {
        for (const mask_case & mc : cases) {
            for (const int n : { 128, 72, 5 }) {
                for (const int rows : { 1, 2, 3, 4, 5, 6, 7, 8, 9, 128 }) {
                    const uint32_t     seed = 7000 + (uint32_t) (rows * 3 + n);
                    std::vector<float> S0   = random_vec((size_t) rows * 64, seed, -30.0f, 30.0f);
                    std::vector<float> M0   = random_vec((size_t) rows, seed + 1, -20.0f, 20.0f);
                    std::vector<float> L0   = random_vec((size_t) rows, seed + 2, 0.5f, 40.0f);
                    std::vector<float> A0   = random_vec((size_t) rows * n, seed + 3, -3.0f, 3.0f);
                    for (int t = 0; t < rows; ++t) {
                        float * s = S0.data() + (size_t) t * 64;
                        switch (t % 7) {
                            case 1: M0[(size_t) t] = -INFINITY; break;
                            case 2: std::fill_n(s, 64, -INFINITY); break;
                            case 3:
                                for (int j = 0; j < 64; j += 5) {
                                    s[j] = sv[(size_t) (t + j) % sv.size()];
                                }
                                break;
                            case 4:
                                for (int j = 1; j < 64; j += 2) {
                                    s[j] = -900.0f + (float) j; // far below the row's maximum
                                }
                                break;
                            case 5: M0[(size_t) t] = 1e9f; break; // never raised
                            default: break;
                        }
                    }
                    const float   scale = 0.0883883f;
                    const float * mask  = mc.mask ? Mt.data() : nullptr;

                    // the routines one after another
                    std::vector<float> Sw(S0), Mw(M0), Lw(L0), Aw(A0);
                    std::vector<char>  fw((size_t) rows);
                    for (int t = 0; t < rows; ++t) {
                        float * s = Sw.data() + (size_t) t * 64;
                        float * a = Aw.data() + (size_t) t * n;
                        dade_ops_scale_row(64, s, s, scale);
                        if (mask != nullptr || mc.dead != 0) {
                            attn::fix_scores(s, mask != nullptr ? mask + (t % 64) * 64 : nullptr, mc.dead, 1);
                        }
                        const float mx = attn::max_f32(64, s);
                        fw[(size_t) t] = mx == -INFINITY;
                        if (fw[(size_t) t]) {
                            continue;
                        }
                        const float Mnew = fmaxf(Mw[(size_t) t], mx);
                        if (Mnew > Mw[(size_t) t]) {
                            const float ms = expf(Mw[(size_t) t] - Mnew);
                            dade_ops_scale_row(n, a, a, ms);
                            Lw[(size_t) t] = Lw[(size_t) t] * ms;
                        }
                        Mw[(size_t) t]   = Mnew;
                        const double sum = dade_vec_soft_max_f32(64, s, s, Mnew);
                        Lw[(size_t) t]   = (float) ((double) Lw[(size_t) t] + sum);
                    }

                    std::vector<float>   Sg(S0), Mg(M0), Lg(L0), Ag(A0);
                    std::vector<float *> acc((size_t) rows);
                    for (int t = 0; t < rows; ++t) {
                        acc[(size_t) t] = Ag.data() + (size_t) t * n;
                    }
                    bool flagged[128];
                    attn::limit_to_avx2(avx2);
                    const bool taken = attn::block_steps(rows, Sg.data(), scale, Mg.data(), Lg.data(), acc.data(), n,
                                                         flagged, mask, mc.dead);
                    attn::limit_to_avx2(false);
                    if (!taken) {
                        GTEST_SKIP() << "no vector form takes the block's steps on this processor (AVX2 or AVX-512)";
                    }
                    const std::string at = std::string(mc.name) + (avx2 ? ", AVX2" : "") + ": rows " +
                                           std::to_string(rows) + " n " + std::to_string(n);
                    for (int t = 0; t < rows; ++t) {
                        ASSERT_EQ(flagged[t], fw[(size_t) t] != 0) << at << " row " << t;
                        if (flagged[t]) {
                            continue; // the caller clears a flagged row
                        }
                        ASSERT_EQ(kh::bits(Mg[(size_t) t]), kh::bits(Mw[(size_t) t])) << at << " row " << t;
                        // a sum over NaNs of both signs is a NaN of either sign
                        const bool both_nan = std::isnan(Lg[(size_t) t]) && std::isnan(Lw[(size_t) t]);
                        EXPECT_TRUE(both_nan || kh::bits(Lg[(size_t) t]) == kh::bits(Lw[(size_t) t])) << at << " row " << t;
                        for (int j = 0; j < 64; ++j) {
                            ASSERT_EQ(kh::bits(Sg[(size_t) t * 64 + j]), kh::bits(Sw[(size_t) t * 64 + j]))
                                << at << " row " << t << " column " << j;
                        }
                        for (int j = 0; j < n; ++j) {
                            ASSERT_EQ(kh::bits(Ag[(size_t) t * n + j]), kh::bits(Aw[(size_t) t * n + j]))
                                << at << " row " << t << " value " << j;
                        }
                    }
                    // a flagged row leaves its state alone
                    for (int t = 0; t < rows; ++t) {
                        if (flagged[t]) {
                            EXPECT_EQ(kh::bits(Mg[(size_t) t]), kh::bits(M0[(size_t) t])) << at << " row " << t;
                            EXPECT_EQ(kh::bits(Lg[(size_t) t]), kh::bits(L0[(size_t) t])) << at << " row " << t;
                        }
                    }
                    // the mask's closed rows are flagged whatever their scores
                    if (mask != nullptr && rows >= 8) {
                        EXPECT_TRUE(flagged[6] && flagged[7]) << at;
                    }
                }
            }
        }
    }
    // in the portable forms no vector form takes the steps
    dade_ops_force_portable(true);
    float s[64] = {}, m = 0.0f, l = 0.0f, a = 0.0f;
    float * acc = &a;
    bool    f   = false;
    EXPECT_FALSE(attn::block_steps(1, s, 1.0f, &m, &l, &acc, 1, &f));
    dade_ops_force_portable(false);
}

// soft_max_rows, the soft-max's steps over whole rows of scores, against
// the routines it stands for, one after another as the SOFT_MAX operator
// calls them: dade_ops_scale_row, max_f32, dade_vec_soft_max_f32. Every bit
// of the exponentials and the double sums, for 1 to 9 rows and 64 (groups of
// four and every remainder), rows of every length's tail (1 to 40, 63 to 65,
// 1,280 and 1,283), rows of special values, of -INFINITY only, of scores far
// below their maximum (the exponential's two-factor and zero lanes), of
// zeros of both signs where a lane's largest value is a zero of each sign in
// different parts of the row, and a negative scale; nothing past a row's
// length is written.
TEST(KernelsAttnRows, SoftMaxRowsGiveTheRoutinesBits) {
    const std::vector<float> & sv = kh::special_values();
    std::vector<int>           lengths;
    for (int n = 1; n <= 40; ++n) {
        lengths.push_back(n);
    }
    for (const int n : { 63, 64, 65, 1280, 1283 }) {
        lengths.push_back(n);
    }
    for (const int n : lengths) {
        for (const int rows : { 1, 2, 3, 4, 5, 6, 7, 8, 9, 64 }) {
            if (n < 63 && rows == 64) {
                continue;
            }
            const int64_t      ld    = n + 5;  // rows apart, and unaligned
            const uint32_t     seed  = 9000 + (uint32_t) (rows * 7 + n);
            std::vector<float> S0    = random_vec((size_t) rows * (size_t) ld, seed, -60.0f, 60.0f);
            const float        scale = rows % 3 == 2 ? -0.35f : 0.0883883f;
            for (int t = 0; t < rows; ++t) {
                float * s = S0.data() + (size_t) t * (size_t) ld;
                switch ((t + n) % 6) {
                    case 1:
                        for (int j = 0; j < n; j += 3) {
                            s[j] = sv[(size_t) (t + j) % sv.size()];
                        }
                        break;
                    case 2: std::fill_n(s, n, -INFINITY); break;
                    case 3:
                        for (int j = 1; j < n; j += 2) {
                            s[j] = -4000.0f + (float) j; // far below the row's maximum
                        }
                        break;
                    case 4:
                        // a zero of each sign in one lane of the maximum's
                        // chain, in its two halves or far apart
                        for (int j = 0; j < n; ++j) {
                            s[j] = -1.0f - (float) j;
                        }
                        for (const int j : { 3, 11, 67, 1030 }) {
                            if (j < n) {
                                s[j] = (j + t) % 2 == 0 ? -0.0f : 0.0f;
                            }
                        }
                        break;
                    case 5:
                        for (int j = 0; j < n; ++j) {
                            s[j] = (j * 7 + t) % 3 == 0 ? -0.0f : 0.0f;
                        }
                        break;
                    default: break;
                }
            }
            const std::string at = "rows " + std::to_string(rows) + " n " + std::to_string(n);

            // the routines one after another
            std::vector<float>  Sw(S0);
            std::vector<double> sw((size_t) rows);
            for (int t = 0; t < rows; ++t) {
                float * s = Sw.data() + (size_t) t * (size_t) ld;
                dade_ops_scale_row(n, s, s, scale);
                sw[(size_t) t] = dade_vec_soft_max_f32(n, s, s, attn::max_f32(n, s));
            }
            for (const bool avx2 : { false, true }) {
                attn::limit_to_avx2(avx2);
                std::vector<float>  Sg(S0);
                std::vector<double> sg((size_t) rows);
                attn::soft_max_rows(rows, Sg.data(), ld, n, scale, sg.data());
                attn::limit_to_avx2(false);
                for (int t = 0; t < rows; ++t) {
                    // a sum over NaNs of both signs is a NaN of either sign
                    const double g = sg[(size_t) t], w = sw[(size_t) t];
                    EXPECT_TRUE((std::isnan(g) && std::isnan(w)) || std::memcmp(&g, &w, sizeof g) == 0)
                        << at << " row " << t << ": " << g << " want " << w << (avx2 ? " AVX2" : "");
                    for (int64_t j = 0; j < ld; ++j) {
                        const size_t e = (size_t) t * (size_t) ld + (size_t) j;
                        ASSERT_EQ(kh::bits(Sg[e]), kh::bits(Sw[e]))
                            << at << " row " << t << " column " << j << (avx2 ? " AVX2" : "");
                    }
                }
            }
        }
    }
}

// mask_row_closed: true exactly when every column is -INFINITY; a column
// of any other pattern (0, a number, +INFINITY, NaN) anywhere in the row,
// the first sixteen or past them, opens it; columns past n are not read.
TEST(KernelsAttnRows, ClosedMaskRowsAreAllMinusInfinity) {
    const dade_fp16_t ninf = dade_fp32_to_fp16(-INFINITY);
    ASSERT_EQ(ninf, 0xFC00);
    struct row_case {
        const char * name;
        int          n;
        int          open_at; // -1: none
        dade_fp16_t  value;
        bool         closed;
    };
    const row_case cases[] = {
        { "all closed", 64, -1, 0, true },
        { "first column open", 64, 0, 0, false },
        { "last of the first sixteen", 64, 15, 0, false },
        { "first past sixteen", 64, 16, 0, false },
        { "last column", 64, 63, dade_fp32_to_fp16(-3.5f), false },
        { "+infinity opens", 64, 40, dade_fp32_to_fp16(INFINITY), false },
        { "NaN opens", 64, 33, (dade_fp16_t) 0xFE00, false },
        { "negative NaN opens", 64, 2, (dade_fp16_t) 0xFC01, false },
        { "short tail, open in it", 21, 20, 0, false },
        { "short tail, open past n", 21, 21, 0, true },
        { "shorter than sixteen", 5, 4, 0, false },
        { "nothing to read", 0, 0, 0, true },
    };
    for (const row_case & c : cases) {
        std::vector<dade_fp16_t> m(64, ninf);
        if (c.open_at >= 0) {
            m[(size_t) c.open_at] = c.value;
        }
        both_forms([&](bool portable) {
            EXPECT_EQ(attn::mask_row_closed(c.n, m.data()), c.closed) << c.name << (portable ? " portable" : "");
        });
    }
}

TEST(KernelsAttnRows, AccumulateRowsAreFusedPerElement) {
    for (int64_t n : { 0, 1, 7, 8, 15, 16, 17, 40, 129 }) {
        const std::vector<float> acc0 = random_vec((size_t) n, 4);
        const std::vector<float> v    = random_vec((size_t) n, 5, -70000.0f, 70000.0f);
        std::vector<dade_fp16_t> vh((size_t) n);
        for (int64_t i = 0; i < n; ++i) {
            vh[i] = dade_fp32_to_fp16(v[i] / 8.0f); // includes values past the f16 maximum: infinities
        }
        const float s = 0.37f;
        both_forms([&](bool portable) {
            std::vector<float> a(acc0), b(acc0);
            attn::acc_fma_f32(n, a.data(), v.data(), s);
            attn::acc_fma_f16(n, b.data(), vh.data(), s);
            for (int64_t i = 0; i < n; ++i) {
                ASSERT_EQ(kh::bits(a[i]), kh::bits(std::fma(v[i], s, acc0[i]))) << n << (portable ? " portable" : "");
                ASSERT_TRUE(kh::bits(b[i]) == kh::bits(std::fma(dade_fp16_to_fp32(vh[i]), s, acc0[i])))
                    << n << (portable ? " portable" : "");
            }
        });
    }
}

TEST(KernelsAttnRows, MaximumIgnoresNaN) {
    for (int64_t n : { 0, 1, 5, 8, 9, 64, 100 }) {
        std::vector<float> x = random_vec((size_t) n, 6, -5.0f, 5.0f);
        float              expect = -INFINITY;
        for (int64_t i = 0; i < n; ++i) {
            if (i % 3 == 1) {
                x[i] = NAN;
            }
            if (x[i] > expect) {
                expect = x[i];
            }
        }
        both_forms([&](bool portable) { EXPECT_EQ(attn::max_f32(n, x.data()), expect) << n << (portable ? " p" : ""); });
    }
    const std::vector<float> masked(17, -INFINITY);
    both_forms([&](bool) { EXPECT_EQ(attn::max_f32(17, masked.data()), -INFINITY); });
    const std::vector<float> all_nan(12, NAN);
    both_forms([&](bool) { EXPECT_EQ(attn::max_f32(12, all_nan.data()), -INFINITY); });
}

TEST(KernelsAttnRows, MaskRowsAddSlopeTimesMask) {
    for (int64_t n : { 1, 8, 13, 33 }) {
        const std::vector<float> x0 = random_vec((size_t) n, 7, -3.0f, 3.0f);
        std::vector<float>       m  = random_vec((size_t) n, 8, -2.0f, 0.0f);
        m[0]                        = -INFINITY;
        std::vector<dade_fp16_t> mh((size_t) n);
        for (int64_t i = 0; i < n; ++i) {
            mh[i] = dade_fp32_to_fp16(m[i]);
        }
        const float slope = 0.7071f;
        both_forms([&](bool portable) {
            std::vector<float> a(x0), b(x0);
            attn::add_mask_f32(n, a.data(), m.data(), slope);
            attn::add_mask_f16(n, b.data(), mh.data(), slope);
            for (int64_t i = 0; i < n; ++i) {
                ASSERT_EQ(kh::bits(a[i]), kh::bits(std::fma(slope, m[i], x0[i]))) << (portable ? "portable" : "");
                ASSERT_EQ(kh::bits(b[i]), kh::bits(std::fma(slope, dade_fp16_to_fp32(mh[i]), x0[i])))
                    << (portable ? "portable" : "");
            }
        });
    }
}

TEST(KernelsAttnRows, TileHelpersAgreeInBothForms) {
    // mask rows of every length, with -inf, NaN and the f16 maximum
    for (int n : { 0, 1, 7, 8, 9, 63, 64 }) {
        std::vector<dade_fp16_t> m(64);
        const std::vector<float> vals = random_vec(64, 9, -3.0f, 0.0f);
        for (int j = 0; j < 64; ++j) {
            const float x = j % 5 == 1 ? -INFINITY : j % 11 == 3 ? NAN : j == 13 ? -65504.0f : vals[j];
            m[j]          = dade_fp32_to_fp16(x);
        }
        uint64_t           live[2];
        std::vector<float> out[2];
        both_forms([&](bool portable) {
            std::vector<float> o(64, 123.0f);
            live[portable] = attn::mask_tile_row(n, o.data(), m.data(), 0.5f);
            out[portable]  = o;
        });
        for (int j = 0; j < 64; ++j) {
            const float expect = j < n ? 0.5f * dade_fp16_to_fp32(m[j]) : -INFINITY;
            EXPECT_TRUE(kh::bits(out[0][j]) == kh::bits(expect) || (std::isnan(expect) && std::isnan(out[0][j])));
            EXPECT_EQ(kh::bits(out[0][j]), kh::bits(out[1][j])) << n << " " << j;
            EXPECT_EQ((live[0] >> j) & 1, (uint64_t) (j < n && expect != -INFINITY)) << n << " " << j;
        }
        EXPECT_EQ(live[0], live[1]);
    }
    // scores with and without a mask tile, dead columns, the first 37 rows
    const std::vector<float> s0 = random_vec(4096, 10, -5.0f, 5.0f);
    std::vector<float>       mt = random_vec(4096, 11, -2.0f, 0.0f);
    for (size_t i = 0; i < mt.size(); i += 7) {
        mt[i] = -INFINITY;
    }
    const uint64_t dead = 0x8000F0F00000000Full;
    for (bool with_mask : { false, true }) {
        std::vector<float> res[2];
        both_forms([&](bool portable) {
            std::vector<float> s(s0);
            attn::fix_scores(s.data(), with_mask ? mt.data() : nullptr, dead, 37);
            res[portable] = s;
        });
        for (int i = 0; i < 4096; ++i) {
            const int j      = i % 64;
            float     expect = s0[i];
            if (i / 64 >= 37) {
                // left alone
            } else if ((dead >> j) & 1) {
                expect = -INFINITY;
            } else if (with_mask) {
                expect = mt[i] == -INFINITY ? -INFINITY : s0[i] + mt[i];
            }
            ASSERT_EQ(kh::bits(res[0][i]), kh::bits(expect)) << i;
            ASSERT_EQ(kh::bits(res[1][i]), kh::bits(expect)) << i;
        }
    }
    // keys of widths with and without a remainder of 8 or 16
    for (int64_t DK : { 8, 20, 40, 64, 72, 128 }) {
        for (bool f16 : { false, true }) {
            std::vector<float>       kf = random_vec((size_t) (64 * DK), 12);
            std::vector<dade_fp16_t> kh16(kf.size());
            for (size_t i = 0; i < kf.size(); ++i) {
                kh16[i] = dade_fp32_to_fp16(kf[i]);
            }
            const void * rows[64];
            for (int j = 0; j < 64; ++j) {
                rows[j] = j % 9 == 4 ? nullptr
                                     : f16 ? (const void *) (kh16.data() + (63 - j) * DK) : (const void *) (kf.data() + (63 - j) * DK);
            }
            both_forms([&](bool portable) {
                std::vector<float> KT((size_t) (DK * 64), 7.0f);
                attn::load_keys_t(KT.data(), rows, DK, f16);
                for (int64_t d = 0; d < DK; ++d)
                    for (int j = 0; j < 64; ++j) {
                        float expect = 0.0f;
                        if (rows[j] != nullptr) {
                            expect = f16 ? dade_fp16_to_fp32(kh16[(63 - j) * DK + d]) : kf[(63 - j) * DK + d];
                        }
                        ASSERT_EQ(kh::bits(KT[d * 64 + j]), kh::bits(expect))
                            << "DK " << DK << (f16 ? " f16" : " f32") << (portable ? " portable" : "");
                    }
            });
        }
    }
}

// The decode dot products follow their documented order: two 8-lane chains
// (alternate chunks of 8), lanes summed pairwise, then the tail with one
// fused multiply-add per term. The reference spells that order out; both
// forms must give its bits for every head count, key type and length.
TEST(KernelsAttnRows, DecodeDotProductsFollowTheirChains) {
    auto chains = [](int64_t DK, const float * k, const float * q) {
        float c[2][8] = {};
        const int64_t nv = DK / 8 * 8;
        for (int64_t d = 0; d < nv; ++d) {
            float & x = c[(d / 8) % 2][d % 8];
            x = std::fma(k[d], q[d], x);
        }
        float l[8];
        for (int i = 0; i < 8; ++i) {
            l[i] = c[0][i] + c[1][i];
        }
        float s = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
        for (int64_t d = nv; d < DK; ++d) {
            s = std::fma(k[d], q[d], s);
        }
        return s;
    };
    // whole blocks of keys for every head count, and shorter last ones (four
    // heads take keys three at a time: 19 and 20 leave one and two over;
    // 1, 2 and 64 a block of fewer keys than one turn and the longest block)
    for (int nk : { 1, 2, 19, 20, 64 })
    for (int64_t DK : { 5, 8, 13, 16, 24, 64, 80, 128, 136 }) {
        std::vector<float> kf = random_vec((size_t) (DK * nk), 7, -2.0f, 2.0f);
        std::vector<dade_fp16_t> kh16(kf.size());
        for (size_t i = 0; i < kf.size(); ++i) {
            kh16[i] = dade_fp32_to_fp16(kf[i]);
        }
        std::vector<float> kw(kf.size()); // the f16 keys widened
        for (size_t i = 0; i < kf.size(); ++i) {
            kw[i] = dade_fp16_to_fp32(kh16[i]);
        }
        const std::vector<float> qv = random_vec((size_t) (DK * 4), 8, -2.0f, 2.0f);
        const float * q[4] = { qv.data(), qv.data() + DK, qv.data() + 2 * DK, qv.data() + 3 * DK };
        for (bool f16 : { false, true }) {
            std::vector<const void *> rows((size_t) nk);
            for (int j = 0; j < nk; ++j) {
                rows[(size_t) j] = f16 ? (const void *) (kh16.data() + j * DK) : (const void *) (kf.data() + j * DK);
            }
            const float * kref = f16 ? kw.data() : kf.data();
            for (int nq = 1; nq <= 4; ++nq) {
                both_forms([&](bool portable) {
                    std::vector<float> out((size_t) (8 * nk), 99.0f), out_ahead(out);
                    attn::dot_keys(DK, rows.data(), nk, f16, q, nq, out.data());
                    // rows requested ahead are only fetched, never read into the products
                    std::vector<const void *> ahead((size_t) nk);
                    for (int j = 0; j < nk; ++j) {
                        ahead[(size_t) j] = rows[(size_t) (nk - 1 - j)];
                    }
                    attn::dot_keys(DK, rows.data(), nk, f16, q, nq, out_ahead.data(), ahead.data());
                    ASSERT_TRUE(out == out_ahead) << "DK " << DK << " heads " << nq << " keys " << nk;
                    for (int j = 0; j < nk; ++j) {
                        for (int h = nq; h < 8; ++h) {
                            ASSERT_EQ(out[(size_t) (j * 8 + h)], 99.0f) << "lane " << h << " of row " << j;
                        }
                    }
                    for (int h = 0; h < nq; ++h) {
                        for (int j = 0; j < nk; ++j) {
                            ASSERT_EQ(kh::bits(out[(size_t) (j * 8 + h)]), kh::bits(chains(DK, kref + j * DK, q[h])))
                                << "DK " << DK << (f16 ? " f16" : " f32") << " heads " << nq << " head " << h << " row "
                                << j << " of " << nk << (portable ? " portable" : "");
                        }
                    }
                });
            }
        }
    }
}

// More than four heads a call is refused by name: the vector forms would
// compute four and leave the other heads' scores unwritten.
TEST(KernelsAttnRowsDeathTest, DecodeDotProductsRefuseMoreThanFourHeads) {
    const std::vector<float> k(64, 1.0f), qv(64 * 5, 1.0f);
    const void * rows[1] = { k.data() };
    const float * q[5] = { qv.data(), qv.data() + 64, qv.data() + 128, qv.data() + 192, qv.data() + 256 };
    float out[8] = {};
    EXPECT_DEATH(attn::dot_keys(64, rows, 1, false, q, 5, out), kh::assert_re("nq >= 1 && nq <= 4"));
    EXPECT_DEATH(attn::dot_keys(64, rows, 1, false, q, 0, out), kh::assert_re("nq >= 1 && nq <= 4"));
}

// The exponential of the decode path: within 2e-7 relative of e^x wherever
// the result is a normal float, exact at 0, the limits at both ends, NaN
// kept, and the same bits in both forms for every tail length.
TEST(KernelsAttnRows, ExponentialIsAccurateAndAgreesInBothForms) {
    std::vector<float> x = random_vec(4000, 9, -87.0f, 88.0f);
    const std::vector<float> small = random_vec(1000, 10, -1.0f, 0.0f);
    x.insert(x.end(), small.begin(), small.end());
    std::vector<float> yp(x.size()), yv(x.size());
    dade_ops_force_portable(true);
    attn::exp_row((int64_t) x.size(), x.data(), yp.data());
    dade_ops_force_portable(false);
    attn::exp_row((int64_t) x.size(), x.data(), yv.data());
    for (size_t i = 0; i < x.size(); ++i) {
        const double ref = std::exp((double) x[i]);
        ASSERT_LE(std::fabs(yp[i] - ref), 2e-7 * ref) << "x " << x[i];
        ASSERT_EQ(kh::bits(yp[i]), kh::bits(yv[i])) << "x " << x[i];
    }

    struct edge { float x; float expect; };
    const edge edges[] = {
        { 0.0f, 1.0f }, { -INFINITY, 0.0f }, { INFINITY, INFINITY }, { 89.0f, INFINITY }, { -104.5f, 0.0f },
        { -1000.0f, 0.0f },
    };
    for (int n = 1; n <= 19; ++n) { // every position of a vector and the tail
        for (const edge & e : edges) {
            std::vector<float> in((size_t) n, -1.0f), out((size_t) n);
            in[(size_t) n - 1] = e.x;
            both_forms([&](bool portable) {
                attn::exp_row(n, in.data(), out.data());
                EXPECT_EQ(kh::bits(out[(size_t) n - 1]), kh::bits(e.expect)) << "x " << e.x << " n " << n
                                                                              << (portable ? " portable" : "");
            });
        }
        std::vector<float> in((size_t) n, NAN), out((size_t) n);
        both_forms([&](bool) {
            attn::exp_row(n, in.data(), out.data());
            EXPECT_TRUE(std::isnan(out[(size_t) n - 1]));
        });
    }
    // results below the smallest normal float are still close
    float sub[8] = { -90.0f, -95.0f, -100.0f, -103.0f, -88.0f, -87.5f, -92.0f, -99.0f }, out[8];
    attn::exp_row(8, sub, out);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(out[i], std::exp((double) sub[i]), 1.5e-45) << sub[i];
    }
}

// Where e^x is subnormal or near the largest float, the power of two that
// scales the polynomial leaves the one place where a form could round
// differently: every form gives the portable bits over a dense sweep of
// both ends of the range (and past them), at every position of a vector.
TEST(KernelsAttnRows, ExponentialAgreesAtBothEndsOfItsRange) {
    struct range { float lo, hi; };
    const range ends[] = { { -105.0f, -86.0f }, { 87.0f, 89.0f } };
    for (const range & r : ends) {
        std::vector<float> x;
        for (int i = 0; i < 20011; ++i) { // a prime count: every tail length of a vector
            x.push_back(r.lo + (r.hi - r.lo) * (float) i / 20010.0f);
        }
        std::vector<float> yp(x.size());
        dade_ops_force_portable(true);
        attn::exp_row((int64_t) x.size(), x.data(), yp.data());
        dade_ops_force_portable(false);
        both_forms([&](bool portable) {
            std::vector<float> y(x.size());
            attn::exp_row((int64_t) x.size(), x.data(), y.data());
            for (size_t i = 0; i < x.size(); ++i) {
                ASSERT_EQ(kh::bits(y[i]), kh::bits(yp[i])) << "x " << x[i] << (portable ? " portable" : "");
            }
        });
    }
}

// The online soft-max steps of a block against the step-by-step form, and
// the accumulator over the block's value rows against fused chains: a score
// above the maximum rescales what came before.
TEST(KernelsAttnRows, OnlineStepsAndValueRowsFollowThePositions) {
    const std::vector<float> scores = { -1.0f, 0.5f, 0.25f, 2.0f, -INFINITY, 2.0f, 1.0f, 3.5f, -3.0f, 0.0f, 3.4f };
    const int                n      = (int) scores.size();
    for (float M0 : { -INFINITY, 1.0f, 5.0f }) {
        float M = M0, S = M0 == -INFINITY ? 0.0f : 2.0f;
        std::vector<float> ms((size_t) n), vs((size_t) n), eM((size_t) n), eV((size_t) n);
        float rM = M, rS = S;
        for (int t = 0; t < n; ++t) {
            float arg;
            const bool grew = scores[t] > rM;
            arg = grew ? rM - scores[t] : scores[t] - rM;
            float e;
            dade_ops_force_portable(true);
            attn::exp_row(1, &arg, &e);
            dade_ops_force_portable(false);
            eM[t] = grew ? e : 1.0f;
            eV[t] = grew ? 1.0f : e;
            rM    = grew ? scores[t] : rM;
            rS    = std::fma(rS, eM[t], eV[t]);
        }
        both_forms([&](bool portable) {
            float m = M, s = S;
            attn::online_steps(n, scores.data(), m, s, ms.data(), vs.data());
            EXPECT_EQ(kh::bits(m), kh::bits(rM)) << portable;
            EXPECT_EQ(kh::bits(s), kh::bits(rS)) << portable;
            for (int t = 0; t < n; ++t) {
                EXPECT_EQ(kh::bits(ms[t]), kh::bits(eM[t])) << t << (portable ? " portable" : "");
                EXPECT_EQ(kh::bits(vs[t]), kh::bits(eV[t])) << t << (portable ? " portable" : "");
            }
        });
    }

    // heads side by side: each lane as the head alone, for one position, a
    // short and a full block, and every way the heads pack into the lanes
    // of the exponentials (one, two, four or eight per position), the
    // eight-lane form's positions in pairs with one left over or none
    constexpr int full = attn::MAX_STEPS;
    for (int g : { 1, 2, 3, 4, 5, 6, 7, 8 })
      for (int np : { 1, 2, 13, full - 1, full }) {
        const std::vector<float> sv = random_vec((size_t) (np * 8), 14, -4.0f, 4.0f);
        std::vector<float>       s8(sv);
        if (np > 2) {
            s8[2 * 8 + 1] = s8[0 * 8 + 1]; // equal scores do not raise the maximum
        }
        float M0[8], S0[8];
        for (int h = 0; h < 8; ++h) {
            M0[h] = h % 3 == 0 ? -INFINITY : 0.5f * (float) h;
            S0[h] = M0[h] == -INFINITY ? 0.0f : 1.5f;
        }
        both_forms([&](bool portable) {
            float M[8], S[8], ms8[full * 8], vs8[full * 8];
            std::copy(M0, M0 + 8, M);
            std::copy(S0, S0 + 8, S);
            attn::online_steps_heads(np, g, s8.data(), M, S, ms8, vs8);
            for (int h = 0; h < g; ++h) {
                float one[full], ms1[full], vs1[full], m1 = M0[h], s1 = S0[h];
                for (int t = 0; t < np; ++t) {
                    one[t] = s8[(size_t) (t * 8 + h)];
                }
                attn::online_steps(np, one, m1, s1, ms1, vs1);
                EXPECT_EQ(kh::bits(M[h]), kh::bits(m1)) << g << " heads, head " << h << portable;
                EXPECT_EQ(kh::bits(S[h]), kh::bits(s1)) << g << " heads, head " << h << portable;
                for (int t = 0; t < np; ++t) {
                    ASSERT_EQ(kh::bits(ms8[t * 8 + h]), kh::bits(ms1[t])) << g << " heads, head " << h << " t " << t
                                                                          << " of " << np;
                    ASSERT_EQ(kh::bits(vs8[t * 8 + h]), kh::bits(vs1[t])) << g << " heads, head " << h << " t " << t;
                }
            }
        });
    }

    // 41 and 64: four heads' passes of three vectors, then one of two (and
    // at 41 an element alone)
    for (int64_t dv : { 1, 8, 33, 41, 64, 128, 130 }) {
        const int                rows = 6;
        const std::vector<float> vals = random_vec((size_t) (dv * rows), 11, -3.0f, 3.0f);
        const std::vector<float> acc0 = random_vec((size_t) dv, 12);
        const float              ms[rows] = { 1.0f, 0.25f, 1.0f, 1.0f, 0.0f, 0.5f };
        const float              vs[rows] = { 0.3f, 1.0f, 0.7f, 0.01f, 1.0f, 1.0f };
        const float *            v[rows];
        for (int t = 0; t < rows; ++t) {
            v[t] = vals.data() + t * dv;
        }
        std::vector<float> expect(acc0);
        for (int64_t i = 0; i < dv; ++i) {
            for (int t = 0; t < rows; ++t) {
                expect[i] = std::fma(v[t][i], vs[t], ms[t] != 1.0f ? expect[i] * ms[t] : expect[i]);
            }
        }
        const std::vector<float> rec = random_vec((size_t) dv, 13);
        both_forms([&](bool portable) {
            std::vector<float> acc(acc0);
            attn::acc_rows(dv, acc.data(), v, ms, vs, rows);
            for (int64_t i = 0; i < dv; ++i) {
                ASSERT_EQ(kh::bits(acc[i]), kh::bits(expect[i])) << "DV " << dv << " element " << i << portable;
            }
            // heads side by side over the same rows: each head as alone,
            // with and without rises of the maximum in the block; more
            // than four heads go through one pass for all of them
            for (int g : { 1, 3, 4, 5, 6, 7, 8 }) {
                for (bool rises : { false, true }) {
                    float ms8[rows * 8], vs8[rows * 8];
                    std::vector<std::vector<float>> accs((size_t) g, acc0), alone((size_t) g, acc0);
                    float * heads[8];
                    for (int h = 0; h < g; ++h) {
                        float msh[rows], vsh[rows];
                        for (int t = 0; t < rows; ++t) {
                            msh[t] = ms8[t * 8 + h] = rises ? ms[(t + h) % rows] : 1.0f;
                            vsh[t] = vs8[t * 8 + h] = vs[(t + 2 * h) % rows];
                        }
                        attn::acc_rows(dv, alone[(size_t) h].data(), v, msh, vsh, rows);
                        heads[h] = accs[(size_t) h].data();
                    }
                    attn::acc_rows_heads(dv, g, heads, v, ms8, vs8, rows);
                    for (int h = 0; h < g; ++h) {
                        for (int64_t i = 0; i < dv; ++i) {
                            ASSERT_EQ(kh::bits(accs[(size_t) h][i]), kh::bits(alone[(size_t) h][i]))
                                << "DV " << dv << " heads " << g << " head " << h << " element " << i << portable;
                        }
                    }
                    // f16 rows widened on the way: as the f32 rows of their values
                    std::vector<dade_fp16_t> vh(vals.size());
                    std::vector<float>       vw(vals.size());
                    for (size_t k = 0; k < vals.size(); ++k) {
                        vh[k] = dade_fp32_to_fp16(vals[k]);
                        vw[k] = dade_fp16_to_fp32(vh[k]);
                    }
                    const dade_fp16_t * v16[rows];
                    const float *       vwide[rows];
                    for (int t = 0; t < rows; ++t) {
                        v16[t]   = vh.data() + t * dv;
                        vwide[t] = vw.data() + t * dv;
                    }
                    std::vector<std::vector<float>> a16((size_t) g, acc0), a32((size_t) g, acc0);
                    float * h16[8];
                    float * h32[8];
                    for (int h = 0; h < g; ++h) {
                        h16[h] = a16[(size_t) h].data();
                        h32[h] = a32[(size_t) h].data();
                    }
                    // with other rows fetched ahead: the same sums
                    const void * ahead16[rows];
                    for (int t = 0; t < rows; ++t) {
                        ahead16[t] = v16[rows - 1 - t];
                    }
                    attn::acc_rows_heads_f16(dv, g, h16, v16, ms8, vs8, rows, ahead16);
                    attn::acc_rows_heads(dv, g, h32, vwide, ms8, vs8, rows);
                    for (int h = 0; h < g; ++h) {
                        ASSERT_TRUE(a16[(size_t) h] == a32[(size_t) h]) << "f16 rows, DV " << dv << " head " << h;
                    }
                }
            }
            std::vector<float> merged(acc0);
            attn::merge_row(dv, merged.data(), rec.data(), 0.75f, 0.125f);
            for (int64_t i = 0; i < dv; ++i) {
                ASSERT_EQ(kh::bits(merged[i]), kh::bits(std::fma(rec[i], 0.125f, acc0[i] * 0.75f))) << i << portable;
            }
        });
    }
}

// The steps over raw products form each score as a pass would, product
// times scale, then plus the mask's value (+0 without a mask, which turns a
// product of -0 into +0): in every form, for one to eight heads, one
// position, pairs with one left over or none and a full block, against the
// scores formed apart and online_steps_heads in the portable form.
TEST(KernelsAttnRows, StepsOverProductsFormTheScoresAsAPassWould) {
    constexpr int full = attn::MAX_STEPS;
    for (int g : { 1, 3, 4, 5, 8 })
      for (int np : { 1, 2, 13, full - 1, full })
        for (bool masked : { false, true }) {
            std::vector<float> dot = random_vec((size_t) (np * 8), 51, -40.0f, 40.0f);
            dot[0] = -0.0f;
            if (np > 1) {
                dot[9] = 3.0e38f; // a product whose scaled score rounds as a product alone
            }
            const std::vector<float> mask = random_vec((size_t) np, 52, -3.0f, 0.0f);
            const float              scale = 0.3f;
            std::vector<float>       sc((size_t) (np * 8));
            for (int t = 0; t < np; ++t) {
                for (int h = 0; h < 8; ++h) {
                    volatile float p = dot[(size_t) (t * 8 + h)] * scale; // rounded before the sum
                    sc[(size_t) (t * 8 + h)] = p + (masked ? mask[(size_t) t] : 0.0f);
                }
            }
            float M0[8], S0[8];
            for (int h = 0; h < 8; ++h) {
                M0[h] = h % 3 == 0 ? -INFINITY : 0.5f * (float) h;
                S0[h] = M0[h] == -INFINITY ? 0.0f : 1.5f;
            }
            float eM[8], eS[8], ems[full * 8], evs[full * 8];
            std::copy(M0, M0 + 8, eM);
            std::copy(S0, S0 + 8, eS);
            dade_ops_force_portable(true);
            attn::online_steps_heads(np, g, sc.data(), eM, eS, ems, evs);
            dade_ops_force_portable(false);
            both_forms([&](bool portable) {
                float M[8], S[8], ms8[full * 8], vs8[full * 8];
                std::copy(M0, M0 + 8, M);
                std::copy(S0, S0 + 8, S);
                attn::online_steps_scores(np, g, dot.data(), scale, masked ? mask.data() : nullptr, M, S, ms8, vs8);
                const std::string at = std::to_string(g) + " heads, " + std::to_string(np) + " positions" +
                                       (masked ? ", masked" : "") + (portable ? ", portable" : "");
                for (int h = 0; h < g; ++h) {
                    EXPECT_EQ(kh::bits(M[h]), kh::bits(eM[h])) << at << ", head " << h;
                    EXPECT_EQ(kh::bits(S[h]), kh::bits(eS[h])) << at << ", head " << h;
                    for (int t = 0; t < np; ++t) {
                        ASSERT_EQ(kh::bits(ms8[t * 8 + h]), kh::bits(ems[t * 8 + h])) << at << ", head " << h << " t " << t;
                        ASSERT_EQ(kh::bits(vs8[t * 8 + h]), kh::bits(evs[t * 8 + h])) << at << ", head " << h << " t " << t;
                    }
                }
            });
        }
}

#if DADE_OPS_HAVE_AVX2
// The AVX-512 block of a head group (group_heads_block) gives each head the
// bits of the portable routines one after the other: dot_keys four heads a
// call, the scores dot * scale + the mask's value (+0 without one),
// online_steps_heads, acc_rows_heads_f16. Five to eight heads; key widths
// of 64 (products in two passes of four heads, the steps some positions
// behind the products) and 48 and 80 (one pass); blocks of one position,
// of pairs with one left over or none, shorter and longer than the steps'
// lag and full; with rows asked for ahead or none; a key row of zeros, a
// scale that is not a power of two, running maxima of -inf and of numbers,
// value rows of 64, 40 and 80.
TEST(KernelsAttnRows, GroupBlockGivesEachHeadThePortableSteps) {
    if (!dade_cpu_x86_avx512()) {
        GTEST_SKIP() << "the processor has no AVX-512: the group block is not taken";
    }
    constexpr int full = attn::MAX_STEPS;
    struct block_case {
        int     g;
        int64_t DK, DV;
    };
    const block_case shapes[] = { { 8, 64, 64 }, { 7, 64, 64 }, { 6, 64, 40 }, { 5, 64, 64 }, { 8, 48, 64 },
                                  { 6, 80, 80 } };
    for (const block_case & c : shapes)
      for (int n : { 1, 2, 3, 8, 9, 10, 11, 17, full - 1, full })
        for (bool masked : { false, true })
          for (bool ahead : { false, true }) {
            const uint32_t           seed = (uint32_t) (c.g * 1000 + n * 10 + masked * 2 + ahead);
            const std::vector<float> kf   = random_vec((size_t) (n * c.DK), seed, -2.0f, 2.0f);
            const std::vector<float> vf   = random_vec((size_t) (n * c.DV), seed + 1, -2.0f, 2.0f);
            const std::vector<float> qf   = random_vec((size_t) (8 * c.DK), seed + 2, -1.5f, 1.5f);
            std::vector<dade_fp16_t> k16((size_t) (n * c.DK)), v16((size_t) (n * c.DV));
            for (size_t i = 0; i < k16.size(); ++i) {
                k16[i] = dade_fp32_to_fp16(kf[i]);
            }
            for (size_t i = 0; i < v16.size(); ++i) {
                v16[i] = dade_fp32_to_fp16(vf[i]);
            }
            const int zero_row = n / 2;
            for (int64_t d = 0; d < c.DK; ++d) {
                k16[(size_t) (zero_row * c.DK + d)] = dade_fp32_to_fp16(0.0f);
            }
            std::vector<float> mask = random_vec((size_t) n, seed + 3, -4.0f, 0.0f);
            const float        scale = 0.3f;
            const void *        krow[full];
            const dade_fp16_t * vrow[full];
            // rows ahead: a second copy of the rows, as a walk would name them
            std::vector<dade_fp16_t> far(k16);
            far.insert(far.end(), v16.begin(), v16.end());
            const void * kahead[full];
            const void * vahead[full];
            for (int t = 0; t < n; ++t) {
                krow[t]   = k16.data() + t * c.DK;
                vrow[t]   = v16.data() + t * c.DV;
                kahead[t] = far.data() + t * c.DK;
                vahead[t] = far.data() + n * c.DK + t * c.DV;
            }
            const float * q[8];
            for (int h = 0; h < 8; ++h) {
                q[h] = qf.data() + h * c.DK;
            }
            float M0[8], S0[8];
            for (int h = 0; h < 8; ++h) {
                M0[h] = h % 3 == 0 ? -INFINITY : 0.25f * (float) h;
                S0[h] = M0[h] == -INFINITY ? 0.0f : 1.5f;
            }
            const std::vector<float> acc0 = random_vec((size_t) (8 * c.DV), seed + 4);

            // the portable routines in turn
            dade_ops_force_portable(true);
            float dot[full * 8] = {}, sc[full * 8] = {}, ms[full * 8], vs[full * 8], eM[8], eS[8];
            std::copy(M0, M0 + 8, eM);
            std::copy(S0, S0 + 8, eS);
            for (int h0 = 0; h0 < c.g; h0 += 4) {
                attn::dot_keys(c.DK, krow, n, true, q + h0, std::min(4, c.g - h0), dot + h0);
            }
            for (int t = 0; t < n; ++t) {
                for (int h = 0; h < c.g; ++h) {
                    volatile float p = dot[t * 8 + h] * scale; // rounded before the sum
                    sc[t * 8 + h]    = p + (masked ? mask[(size_t) t] : 0.0f);
                }
            }
            attn::online_steps_heads(n, c.g, sc, eM, eS, ms, vs);
            std::vector<float> expect(acc0);
            float *            eacc[8];
            for (int h = 0; h < 8; ++h) {
                eacc[h] = expect.data() + h * c.DV;
            }
            attn::acc_rows_heads_f16(c.DV, c.g, eacc, vrow, ms, vs, n);
            dade_ops_force_portable(false);

            std::vector<float> got(acc0);
            float *            gacc[8];
            for (int h = 0; h < 8; ++h) {
                gacc[h] = got.data() + h * c.DV;
            }
            float M[8], S[8];
            std::copy(M0, M0 + 8, M);
            std::copy(S0, S0 + 8, S);
            attn::x86::group_block b;
            b.DK      = c.DK;
            b.DV      = c.DV;
            b.g       = c.g;
            b.n       = n;
            b.k       = krow;
            b.v       = vrow;
            b.q       = q;
            b.scale   = scale;
            b.mask    = masked ? mask.data() : nullptr;
            b.M       = M;
            b.S       = S;
            b.acc     = gacc;
            b.k_ahead = ahead ? kahead : nullptr;
            b.v_ahead = ahead ? vahead : nullptr;
            attn::avx512::group_heads_block(b);
            const std::string at = std::to_string(c.g) + " heads of " + std::to_string(c.DK) + ", " +
                                   std::to_string(n) + " positions" + (masked ? ", masked" : "") +
                                   (ahead ? ", rows ahead" : "");
            for (int h = 0; h < c.g; ++h) {
                EXPECT_EQ(kh::bits(M[h]), kh::bits(eM[h])) << at << ", head " << h;
                EXPECT_EQ(kh::bits(S[h]), kh::bits(eS[h])) << at << ", head " << h;
                for (int64_t i = 0; i < c.DV; ++i) {
                    ASSERT_EQ(kh::bits(gacc[h][i]), kh::bits(eacc[h][i])) << at << ", head " << h << " element " << i;
                }
            }
            for (int h = c.g; h < 8; ++h) { // heads past the group untouched
                for (int64_t i = 0; i < c.DV; ++i) {
                    ASSERT_EQ(kh::bits(gacc[h][i]), kh::bits(acc0[(size_t) (h * c.DV + i)])) << at << ", head " << h;
                }
            }
        }
}

// A block of lone heads whose key products another task made
// (lone_heads_dots) gives every head the bits of the block that makes its
// own: the same products in the same tiles. With the products given, the
// block reads no key: its key rows here are NaN, which any product would
// carry into every head. GPT-2's twelve heads of 64 in a model's rows (the
// forms compiled for rows of 64), three and sixteen heads, heads of 80 with
// their rows apart, f16 and f32, blocks of 1, 5, 31 and 32 positions, with
// and without a mask, in the AVX-512 form (where the processor has it) and
// the AVX2 form.
TEST(KernelsAttnRows, LoneBlockTakesHandedProductsWithItsOwnBits) {
    struct lone_case {
        int     H;
        int64_t D, stride; // head size; floats or halves between two heads' rows
        bool    f16;
    };
    const lone_case shapes[] = { { 12, 64, 64, true }, { 3, 64, 64, true }, { 16, 64, 64, false },
                                 { 5, 80, 96, true }, { 12, 64, 64, false } };
    for (const bool wide : { true, false })
      for (const lone_case & c : shapes)
        for (int n : { 1, 5, 31, 32 })
          for (bool masked : { false, true }) {
            if (wide && !dade_cpu_x86_avx512()) {
                continue;
            }
            const size_t   e     = c.f16 ? 2 : 4;
            const size_t   row   = (size_t) (c.H * c.stride) * e; // a position's row of every head
            const uint32_t seed  = (uint32_t) (c.H * 1000 + n * 10 + masked);
            const std::vector<float> kf = random_vec((size_t) n * (size_t) (c.H * c.stride), seed, -2.0f, 2.0f);
            const std::vector<float> vf = random_vec((size_t) n * (size_t) (c.H * c.stride), seed + 1, -2.0f, 2.0f);
            std::vector<char>        K(row * (size_t) n), V(row * (size_t) n), NaNs(row * (size_t) n);
            for (size_t i = 0; i < kf.size(); ++i) {
                if (c.f16) {
                    ((dade_fp16_t *) K.data())[i]    = dade_fp32_to_fp16(kf[i]);
                    ((dade_fp16_t *) V.data())[i]    = dade_fp32_to_fp16(vf[i]);
                    ((dade_fp16_t *) NaNs.data())[i] = dade_fp32_to_fp16(NAN);
                } else {
                    ((float *) K.data())[i]    = kf[i];
                    ((float *) V.data())[i]    = vf[i];
                    ((float *) NaNs.data())[i] = NAN;
                }
            }
            const std::vector<float> qf   = random_vec((size_t) (c.H * c.D), seed + 2, -1.5f, 1.5f);
            const std::vector<float> mask = random_vec((size_t) n, seed + 3, -4.0f, 0.0f);
            const char *             krow[attn::MAX_STEPS], *vrow[attn::MAX_STEPS], *nanrow[attn::MAX_STEPS];
            for (int t = 0; t < n; ++t) {
                krow[t]   = K.data() + (size_t) t * row;
                vrow[t]   = V.data() + (size_t) t * row;
                nanrow[t] = NaNs.data() + (size_t) t * row;
            }
            const float * q[16];
            for (int h = 0; h < c.H; ++h) {
                q[h] = qf.data() + h * c.D;
            }
            const std::vector<float> acc0 = random_vec((size_t) (c.H * c.D), seed + 4);
            // one run of the block from the same start: running maxima of
            // -inf and of numbers
            struct run {
                std::vector<float> M, S, acc;
                std::vector<float *> rows;
            };
            const auto start = [&]() {
                run r;
                for (int h = 0; h < c.H; ++h) {
                    r.M.push_back(h % 3 == 0 ? -INFINITY : 0.25f * (float) h);
                    r.S.push_back(h % 3 == 0 ? 0.0f : 1.5f);
                }
                r.acc = acc0;
                for (int h = 0; h < c.H; ++h) {
                    r.rows.push_back(r.acc.data() + h * c.D);
                }
                return r;
            };
            const auto block = [&](run & r, const char * const * keys) {
                attn::x86::lone_block b;
                b.DK    = c.D;
                b.DV    = c.D;
                b.H     = c.H;
                b.f16   = c.f16;
                b.n     = n;
                b.k     = keys;
                b.v     = vrow;
                b.hk    = (size_t) c.stride * e;
                b.hv    = (size_t) c.stride * e;
                b.q     = q;
                b.scale = 0.3f;
                b.mask  = masked ? mask.data() : nullptr;
                b.M     = r.M.data();
                b.S     = r.S.data();
                b.acc   = r.rows.data();
                return b;
            };
            const auto lone = [&](const attn::x86::lone_block & b) {
                if (wide) {
                    attn::avx512::lone_heads_block(b);
                } else {
                    attn::avx2::lone_heads_block(b);
                }
            };
            run own = start();
            lone(block(own, krow));
            std::vector<float> dots((size_t) attn::x86::lone_dots_floats(n));
            attn::x86::lone_block made = block(own, krow);
            if (wide) {
                attn::avx512::lone_heads_dots(made, dots.data());
            } else {
                attn::avx2::lone_heads_dots(made, dots.data());
            }
            run                   handed = start();
            attn::x86::lone_block b      = block(handed, nanrow);
            b.dots                       = dots.data();
            lone(b);
            const std::string at = std::to_string(c.H) + " heads of " + std::to_string(c.D) +
                                   (c.f16 ? " f16, " : " f32, ") + std::to_string(n) + " positions" +
                                   (masked ? ", masked" : "") + (wide ? ", AVX-512" : ", AVX2");
            for (int h = 0; h < c.H; ++h) {
                EXPECT_EQ(kh::bits(handed.M[h]), kh::bits(own.M[h])) << at << ", head " << h;
                EXPECT_EQ(kh::bits(handed.S[h]), kh::bits(own.S[h])) << at << ", head " << h;
                for (int64_t i = 0; i < c.D; ++i) {
                    ASSERT_EQ(kh::bits(handed.rows[h][i]), kh::bits(own.rows[h][i]))
                        << at << ", head " << h << " element " << i;
                }
            }
        }
}
#endif

// The running maximum of the steps side by side keeps the first of equal
// scores (+0 before -0 stays +0) and passes over a NaN score, as the step
// by step form does; every head of a call, whatever its lane.
TEST(KernelsAttnRows, OnlineStepsKeepTheFirstMaximumAndPassOverNaN) {
    struct seq { const char * name; float M0; std::vector<float> s; };
    const seq seqs[] = {
        { "+0 then -0", -INFINITY, { 0.0f, -0.0f, -1.0f } },
        { "-0 then +0", -INFINITY, { -0.0f, 0.0f, -1.0f } },
        { "-0 over +0", 0.0f, { -0.0f, -2.0f } },
        { "NaN in between", -INFINITY, { 1.0f, NAN, 0.5f, 2.0f } },
        { "NaN first", -INFINITY, { NAN, -3.0f, -4.0f } },
    };
    const auto same = [](float a, float b) { return kh::bits(a) == kh::bits(b) || (std::isnan(a) && std::isnan(b)); };
    for (const seq & q : seqs) {
        const int n = (int) q.s.size();
        float     ms1[8], vs1[8], M1 = q.M0, S1 = 0.5f;
        attn::portable::online_steps(n, q.s.data(), M1, S1, ms1, vs1);
        for (int g : { 1, 2, 3, 4, 5, 8 }) { // heads in 4-lane and in 8-lane vectors
            for (int h = 0; h < g; ++h) { // the sequence in lane h, numbers elsewhere
                std::vector<float> s8((size_t) (n * 8), -5.0f);
                for (int t = 0; t < n; ++t) {
                    s8[(size_t) (t * 8 + h)] = q.s[(size_t) t];
                }
                both_forms([&](bool portable) {
                    float M[8], S[8], ms8[8 * 8], vs8[8 * 8];
                    for (int k = 0; k < 8; ++k) {
                        M[k] = k == h ? q.M0 : -INFINITY;
                        S[k] = k == h ? 0.5f : 0.0f;
                    }
                    attn::online_steps_heads(n, g, s8.data(), M, S, ms8, vs8);
                    ASSERT_EQ(kh::bits(M[h]), kh::bits(M1)) << q.name << ", " << g << " heads, lane " << h
                                                            << (portable ? " portable" : "");
                    ASSERT_TRUE(same(S[h], S1)) << q.name << ", lane " << h;
                    for (int t = 0; t < n; ++t) {
                        ASSERT_TRUE(same(ms8[t * 8 + h], ms1[t]) && same(vs8[t * 8 + h], vs1[t]))
                            << q.name << ", " << g << " heads, lane " << h << ", position " << t;
                    }
                });
            }
        }
    }
}

// The steps' exponentials leave out the test of the upper end of the
// range, which a score less a maximum it does not pass (or a maximum less a
// score above it) cannot reach. Over what they can reach, they must give
// the full exponential's bits: a running maximum of 0 makes each score its
// own argument, from -0 and the smallest subnormals through the lower end
// and the lowest finite value to -INFINITY, with NaN kept, in the lanes of
// one head, of four and of eight.
TEST(KernelsAttnRows, StepsExponentialsGiveTheFullFormsBitsOnTheirArguments) {
    std::vector<float> x = { -0.0f, 0.0f, -1e-45f, -1.17549435e-38f, -1e-30f, -1.0f, -88.0f, -103.97f,
                             std::nextafter(-103.97f, 0.0f), std::nextafter(-103.97f, -INFINITY), -104.0f,
                             -150.0f, -1e30f, -3.40282347e38f, -INFINITY, NAN };
    // every 4099th pattern of the negative floats, and a dense sweep of the
    // lower end, where the scale of the polynomial leaves the normal range
    for (uint64_t b = 0x80000000u; b < 0xFF800000u; b += 4099) {
        x.push_back(kh::from_bits((uint32_t) b));
    }
    for (int i = 0; i <= 20010; ++i) {
        x.push_back(-87.0f - 18.0f * (float) i / 20010.0f);
    }
    std::vector<float> expect(x.size());
    dade_ops_force_portable(true);
    attn::exp_row((int64_t) x.size(), x.data(), expect.data());
    dade_ops_force_portable(false);
    const auto same = [](float a, float b) { return kh::bits(a) == kh::bits(b) || (std::isnan(a) && std::isnan(b)); };
    for (int g : { 1, 4, 8 }) {
        both_forms([&](bool portable) {
            for (size_t p = 0; p < x.size(); p += attn::MAX_STEPS) {
                const int          n = (int) std::min<size_t>(attn::MAX_STEPS, x.size() - p);
                std::vector<float> s((size_t) n * 8, -1.0f), ms((size_t) n * 8), vs((size_t) n * 8);
                for (int t = 0; t < n; ++t) {
                    for (int h = 0; h < g; ++h) {
                        s[(size_t) (t * 8 + h)] = x[p + (size_t) t];
                    }
                }
                float M[8] = {}, S[8] = {};
                attn::online_steps_heads(n, g, s.data(), M, S, ms.data(), vs.data());
                for (int t = 0; t < n; ++t) {
                    for (int h = 0; h < g; ++h) {
                        ASSERT_TRUE(same(vs[(size_t) (t * 8 + h)], expect[p + (size_t) t]) && ms[(size_t) (t * 8 + h)] == 1.0f)
                            << "x " << x[p + (size_t) t] << " (bits " << std::hex << kh::bits(x[p + (size_t) t])
                            << std::dec << "), " << g << " heads, lane " << h << (portable ? " portable" : "");
                    }
                }
            }
        });
    }
}

// A whole block of value rows whose only rise of the maximum is at its
// last row, for one head alone, two and four side by side: the rescale of the
// last row must not be lost or moved (the vector forms note the rows that
// rescale as bits of a word), and f16 rows sum as their widened values.
TEST(KernelsAttnRows, FullBlockRescalesAtItsLastRow) {
    constexpr int     rows = attn::MAX_STEPS;
    constexpr int64_t dv   = 80; // whole 64-float passes and a masked tail
    const std::vector<float> vals = random_vec((size_t) (rows * dv), 31);
    const std::vector<float> acc0 = random_vec((size_t) dv, 32);
    const std::vector<float> w    = random_vec((size_t) (rows * 8), 33, 0.0f, 1.0f);
    std::vector<dade_fp16_t> vh(vals.size());
    std::vector<float>       vw(vals.size());
    for (size_t k = 0; k < vals.size(); ++k) {
        vh[k] = dade_fp32_to_fp16(vals[k]);
        vw[k] = dade_fp16_to_fp32(vh[k]);
    }
    const float *       v[rows];
    const dade_fp16_t * v16[rows];
    float               ms8[rows * 8], vs8[rows * 8];
    for (int t = 0; t < rows; ++t) {
        v[t]   = vw.data() + t * dv;
        v16[t] = vh.data() + t * dv;
        for (int h = 0; h < 8; ++h) {
            ms8[t * 8 + h] = t == rows - 1 ? 0.125f * (float) (h + 1) : 1.0f;
            vs8[t * 8 + h] = w[(size_t) (t * 8 + h)];
        }
    }
    for (int g : { 1, 2, 4, 8 }) {
        // reference: each head element by element, position by position
        std::vector<std::vector<float>> expect((size_t) g, acc0);
        for (int h = 0; h < g; ++h) {
            for (int64_t i = 0; i < dv; ++i) {
                float & e = expect[(size_t) h][i];
                for (int t = 0; t < rows; ++t) {
                    const float m = ms8[t * 8 + h];
                    e             = std::fma(v[t][i], vs8[t * 8 + h], m != 1.0f ? e * m : e);
                }
            }
        }
        both_forms([&](bool portable) {
            std::vector<std::vector<float>> a32((size_t) g, acc0), a16((size_t) g, acc0);
            float * h32[8];
            float * h16[8];
            for (int h = 0; h < g; ++h) {
                h32[h] = a32[(size_t) h].data();
                h16[h] = a16[(size_t) h].data();
            }
            attn::acc_rows_heads(dv, g, h32, v, ms8, vs8, rows);
            attn::acc_rows_heads_f16(dv, g, h16, v16, ms8, vs8, rows);
            for (int h = 0; h < g; ++h) {
                for (int64_t i = 0; i < dv; ++i) {
                    ASSERT_EQ(kh::bits(a32[(size_t) h][i]), kh::bits(expect[(size_t) h][i]))
                        << g << " heads, head " << h << " element " << i << portable;
                    ASSERT_EQ(kh::bits(a16[(size_t) h][i]), kh::bits(expect[(size_t) h][i]))
                        << "f16, " << g << " heads, head " << h << " element " << i << portable;
                }
            }
        });
    }
}

// The portable and the vector forms give the same bits for whole nodes of
// every attention path.
TEST(KernelsAttnRows, PathsGiveTheSameBitsInBothForms) {
    using attn_test::attn_spec;
    std::vector<attn_spec> specs(5);
    specs[0].N = 5; specs[0].mask = true; specs[0].sinks = true;
    specs[1].N = 1; specs[1].n_kv = 530; specs[1].mask = true;
    specs[2].N = 64; specs[2].n_kv = 100; specs[2].H = specs[2].Hkv = 1; specs[2].mask = true; specs[2].causal = true;
    // the tiled path without a mask (whole blocks' steps in one pass, a
    // short last block by the routines): query tiles of a head of 128
    // together, and heads sharing tiles, with sinks
    specs[3].N = 300; specs[3].n_kv = 200; specs[3].H = specs[3].Hkv = 2; specs[3].DK = specs[3].DV = 128;
    specs[4].N = 70; specs[4].n_kv = 200; specs[4].H = 6; specs[4].Hkv = 2; specs[4].sinks = true;
    for (const attn_spec & s : specs) {
        kh::runner r(64);
        kh::set_kernel(DADE_OP_FLASH_ATTN_EXT, dade_compute_forward_flash_attn_ext);
        attn_test::attn_node n = attn_test::build(r.ctx, s);
        dade_ops_force_portable(true);
        r.compute(n.out, 2);
        const std::vector<uint8_t> portable = kh::bytes(n.out);
        dade_ops_force_portable(false);
        r.compute(n.out, 2);
        EXPECT_TRUE(kh::bytes(n.out) == portable) << "N " << s.N;
        attn::limit_to_avx2(true);
        dade_cpu_quants_limit_to_avx2(true); // the tiled path's soft-max rows
        r.compute(n.out, 2);
        dade_cpu_quants_limit_to_avx2(false);
        attn::limit_to_avx2(false);
        EXPECT_TRUE(kh::bytes(n.out) == portable) << "N " << s.N << ", AVX2 forms";
    }
}

// The value sums of the heads that share a key/value head over f16 rows,
// with the maximum rising at rows scattered through the block (each head at
// its own rows, some rows rising for no head): every head's accumulator as
// the plain loop of that head alone, widened value by value, in every form.
// Eight heads (two passes of four, a decode of 32 query heads over 4
// key/value heads), five (four and one), six; rows fetched ahead or none.
TEST(KernelsAttnRows, F16ValueSumsWithRisesAreEachHeadsLoop) {
    struct value_case {
        const char * name;
        int          g, rows;
        int64_t      dv;
    };
    const value_case cases[] = {
        { "decode block, 8 heads of 64", 8, attn::MAX_STEPS, 64 },
        { "8 heads of 128, short block", 8, 37, 128 },
        { "5 heads of 72 (a tail pass of one)", 5, attn::MAX_STEPS, 72 },
        { "6 heads of 40, one row", 6, 1, 40 },
        { "4 heads of 64, odd rows", 4, 19, 64 },
        { "7 heads of 48 (a pass of 32, then one of 16)", 7, 33, 48 },
        { "8 heads of 16 (no pass of 32)", 8, attn::MAX_STEPS, 16 },
    };
    for (const value_case & c : cases) {
        const std::vector<float> vals = random_vec((size_t) c.rows * (size_t) c.dv, 41, -2.0f, 2.0f);
        const std::vector<float> acc0 = random_vec((size_t) c.dv * 8, 42);
        const std::vector<float> w    = random_vec((size_t) c.rows * 8, 43, 0.0f, 1.0f);
        const std::vector<float> f    = random_vec((size_t) c.rows * 8, 44, 0.0f, 1.0f);
        std::vector<dade_fp16_t> vh(vals.size());
        for (size_t k = 0; k < vals.size(); ++k) {
            vh[k] = dade_fp32_to_fp16(vals[k]);
        }
        std::vector<const dade_fp16_t *> v16((size_t) c.rows);
        std::vector<const void *>        ahead((size_t) c.rows);
        std::vector<float>               ms8((size_t) c.rows * 8), vs8((size_t) c.rows * 8);
        for (int t = 0; t < c.rows; ++t) {
            v16[(size_t) t]   = vh.data() + (size_t) t * (size_t) c.dv;
            ahead[(size_t) t] = vh.data() + (size_t) (c.rows - 1 - t) * (size_t) c.dv;
            for (int h = 0; h < 8; ++h) {
                const size_t k = (size_t) (t * 8 + h);
                // a rise at about one row in five per head, at rows of its own
                ms8[k] = (t * 3 + h * 7) % 5 == 0 ? 0.25f + 0.5f * f[k] : 1.0f;
                vs8[k] = ms8[k] != 1.0f ? 1.0f : w[k];
            }
        }
        std::vector<std::vector<float>> expect((size_t) c.g);
        for (int h = 0; h < c.g; ++h) {
            std::vector<float> & e = expect[(size_t) h];
            e.assign(acc0.begin() + h * c.dv, acc0.begin() + (h + 1) * c.dv);
            for (int64_t i = 0; i < c.dv; ++i) {
                for (int t = 0; t < c.rows; ++t) {
                    const float m = ms8[(size_t) (t * 8 + h)];
                    const float x = dade_fp16_to_fp32(v16[(size_t) t][i]);
                    e[(size_t) i] = std::fma(x, vs8[(size_t) (t * 8 + h)], m != 1.0f ? e[(size_t) i] * m : e[(size_t) i]);
                }
            }
        }
        for (bool fetch : { false, true }) {
            both_forms([&](bool portable) {
                std::vector<float> a(acc0);
                float *            heads[8];
                for (int h = 0; h < c.g; ++h) {
                    heads[h] = a.data() + h * c.dv;
                }
                attn::acc_rows_heads_f16(c.dv, c.g, heads, v16.data(), ms8.data(), vs8.data(), c.rows,
                                         fetch ? ahead.data() : nullptr);
                for (int h = 0; h < c.g; ++h) {
                    for (int64_t i = 0; i < c.dv; ++i) {
                        ASSERT_EQ(kh::bits(heads[h][i]), kh::bits(expect[(size_t) h][(size_t) i]))
                            << c.name << ", head " << h << " element " << i << (fetch ? ", rows ahead" : "")
                            << (portable ? ", portable" : "");
                    }
                }
            });
        }
    }
}

// One-token decodes over an f16 cache with the heads of each key/value head
// side by side: the vector forms give the portable form's bits at each
// thread count (the key split cuts the positions by threads), for cache
// lengths past whole blocks of positions and a mask that closes the tail.
TEST(KernelsAttnRows, DecodeHeadGroupsGiveThePortableBitsOnManyThreads) {
    using attn_test::attn_spec;
    struct decode_case {
        const char * name;
        int64_t      H, Hkv, n_kv, D;
        int64_t      closed = 70; // the last positions the mask closes
        float        max_bias = 0.0f, masked_frac = 0.0f;
    };
    const decode_case cases[] = {
        { "32 heads over 4, 600 positions", 32, 4, 600, 64 },
        { "12 heads over 2, 130 positions", 12, 2, 130, 64 },
        { "5 heads over 1, 203 positions, width 128", 5, 1, 203, 128 },
        // the 1.1B model's groups of eight at the lengths around a block's
        // bounds and a decode's, and groups of four and of one
        { "32 heads over 4, 1 position", 32, 4, 1, 64, 0 },
        { "32 heads over 4, 7 positions", 32, 4, 7, 64, 2 },
        { "32 heads over 4, 63 positions", 32, 4, 63, 64, 20 },
        { "32 heads over 4, 64 positions", 32, 4, 64, 64, 0 },
        { "32 heads over 4, 65 positions", 32, 4, 65, 64, 1 },
        { "32 heads over 4, 576 positions", 32, 4, 576, 64, 0 },
        { "32 heads over 4, 2049 positions", 32, 4, 2049, 64 },
        { "32 heads over 4, 97 positions, closed from mid-block", 32, 4, 97, 64, 30 },
        { "16 heads over 4, 576 positions, width 128", 16, 4, 576, 128 },
        { "8 heads over 8, 576 positions", 8, 8, 576, 64 },
        // groups of seven (four heads, then three) and five, with ALiBi and
        // with positions closed here and there
        { "28 heads over 4, 600 positions, ALiBi", 28, 4, 600, 64, 70, 8.0f },
        { "7 heads over 1, 203 positions, a fifth closed", 7, 1, 203, 64, 9, 0.0f, 0.2f },
        { "10 heads over 2, 640 positions, ALiBi, a fifth closed", 10, 2, 640, 64, 128, 8.0f, 0.2f },
        // groups of six, seven and eight at widths other than 64 (products
        // whose bounds are not compiled in) and at one that is not a
        // multiple of 16 (the four-head products)
        { "12 heads over 2, 300 positions, width 80", 12, 2, 300, 80, 33, 0.0f, 0.1f },
        { "14 heads over 2, 333 positions, width 48, ALiBi", 14, 2, 333, 48, 0, 8.0f },
        { "16 heads over 2, 201 positions, width 72", 16, 2, 201, 72, 5 },
    };
    for (const decode_case & c : cases) {
        const attn_spec s{ .DK          = c.D,
                           .DV          = c.D,
                           .N           = 1,
                           .H           = c.H,
                           .Hkv         = c.Hkv,
                           .n_kv        = c.n_kv,
                           .max_bias    = c.max_bias,
                           .mask        = true,
                           .masked_frac = c.masked_frac };
        kh::runner r(64);
        kh::set_kernel(DADE_OP_FLASH_ATTN_EXT, dade_compute_forward_flash_attn_ext);
        attn_test::attn_node n = attn_test::build(r.ctx, s);
        // the cache view runs past the positions written: the last ones closed
        dade_fp16_t * m = (dade_fp16_t *) n.mask->data;
        for (int64_t p = c.n_kv - c.closed; p < n.mask->ne[0]; ++p) {
            m[p] = dade_fp32_to_fp16(-INFINITY);
        }
        for (int threads : { 1, 2, 3, 4, 8, 15, 16 }) {
            dade_ops_force_portable(true);
            r.compute(n.out, threads);
            const std::vector<uint8_t> portable = kh::bytes(n.out);
            dade_ops_force_portable(false);
            r.compute(n.out, threads);
            EXPECT_TRUE(kh::bytes(n.out) == portable) << c.name << ", " << threads << " threads";
            attn::limit_to_avx2(true);
            r.compute(n.out, threads);
            attn::limit_to_avx2(false);
            EXPECT_TRUE(kh::bytes(n.out) == portable) << c.name << ", " << threads << " threads, AVX2 forms";
        }
    }
}

// The row kernel's chain of one head of a single-row node, as it went
// before the heads that share a key/value head were taken together: blocks
// of eight positions, the closed ones left out, each block's products of
// that head alone, its scores, soft-max steps and value sums, then the sink
// and the final scale. The routines are the library's (in the form in
// effect); what is held here is their order and what goes into them.
std::vector<float> row_kernel_heads(const attn_test::attn_spec & s, const attn_test::attn_node & n) {
    const bool    k_f16 = s.kt == DADE_TYPE_F16;
    const float   scale = s.softcap != 0.0f ? s.scale / s.softcap : s.scale;
    const attn::alibi ab((uint32_t) s.H, s.max_bias);
    const dade_tensor * q = n.q, * k = n.k, * v = n.v, * mask = n.mask;
    std::vector<float> out((size_t) (s.H * s.DV));
    for (int64_t h = 0; h < s.H; ++h) {
        const float *       qh    = (const float *) ((const char *) q->data + h * q->nb[2]);
        const int64_t       kvh   = h / (s.H / s.Hkv);
        const char *        kb    = (const char *) k->data + kvh * k->nb[2];
        const char *        vb    = (const char *) v->data + kvh * v->nb[2];
        const float         slope = ab.slope((uint32_t) h);
        const dade_fp16_t * mp =
            mask ? (const dade_fp16_t *) ((const char *) mask->data + (h % mask->ne[2]) * mask->nb[2]) : nullptr;
        float   M = -INFINITY, S = 0.0f;
        float * acc = out.data() + h * s.DV;
        for (int64_t p0 = 0; p0 < s.n_kv; p0 += 8) {
            const void * krow[8];
            const void * vrow[8];
            float        m[8];
            int          np = 0;
            for (int64_t p = p0; p < std::min<int64_t>(s.n_kv, p0 + 8); ++p) {
                const float mv = mp ? slope * dade_fp16_to_fp32(mp[p]) : 0.0f;
                if (mv == -INFINITY) {
                    continue;
                }
                m[np]    = mv;
                krow[np] = kb + p * k->nb[1];
                vrow[np] = vb + p * v->nb[1];
                ++np;
            }
            if (np == 0) {
                continue;
            }
            float dot[8 * 8] = {}, sc[8 * 8] = {}, ms[8 * 8], vs[8 * 8];
            attn::dot_keys(s.DK, krow, np, k_f16, &qh, 1, dot);
            for (int t = 0; t < np; ++t) {
                float x = dot[t * 8] * scale;
                if (s.softcap != 0.0f) {
                    x = s.softcap * tanhf(x);
                }
                sc[t * 8] = x + m[t];
            }
            attn::online_steps_heads(np, 1, sc, &M, &S, ms, vs);
            if (s.vt == DADE_TYPE_F16) {
                attn::acc_rows_heads_f16(s.DV, 1, &acc, (const dade_fp16_t * const *) vrow, ms, vs, np);
            } else {
                attn::acc_rows_heads(s.DV, 1, &acc, (const float * const *) vrow, ms, vs, np);
            }
        }
        if (n.sinks != nullptr) {
            attn::add_sink(((const float *) n.sinks->data)[h], M, S, s.DV, acc);
        }
        const float S_inv = S == 0.0f ? 0.0f : 1.0f / S;
        for (int64_t i = 0; i < s.DV; ++i) {
            acc[i] = acc[i] * S_inv;
        }
    }
    return out;
}

// Single-row decodes over caches too short for the key split, whose heads
// go through their key/value head's rows together: at every thread count
// each head's row has the bits of that head's own chain (row_kernel_heads)
// in every form, and is within the plain loop's tolerance. Groups of one,
// four and eight heads, widths 64 and 128, lengths around a block's bounds
// and up to the last below the split's, masks that close scattered
// positions and the cache's tail, f16 and f32 caches; softcap, sinks, no
// mask, a mask per head and ALiBi slopes (the last two still head by head).
TEST(KernelsAttnRows, ShortDecodeHeadGroupsKeepEachHeadsChain) {
    using attn_test::attn_spec;
    struct short_case {
        const char * name;
        attn_spec    s;
        int64_t      closed; // the last positions the mask closes
    };
    const auto spec = [](int64_t H, int64_t Hkv, int64_t D, int64_t n_kv, enum dade_type t) {
        attn_spec s{ .DK = D, .DV = D, .N = 1, .H = H, .Hkv = Hkv, .n_kv = n_kv, .kt = t, .vt = t, .mask = true };
        s.masked_frac = 0.2f;
        return s;
    };
    const enum dade_type f16 = DADE_TYPE_F16, f32 = DADE_TYPE_F32;
    std::vector<short_case> cases = {
        { "32 over 4, 1 position", spec(32, 4, 64, 1, f16), 0 },
        { "32 over 4, 7 positions", spec(32, 4, 64, 7, f16), 2 },
        { "32 over 4, 63 positions", spec(32, 4, 64, 63, f16), 10 },
        { "32 over 4, 64 positions", spec(32, 4, 64, 64, f16), 0 },
        { "32 over 4, 65 positions", spec(32, 4, 64, 65, f16), 1 },
        { "32 over 4, 300 positions", spec(32, 4, 64, 300, f16), 40 },
        { "32 over 4, 511 positions", spec(32, 4, 64, 511, f16), 128 },
        { "32 over 4, 300 positions, f32 cache", spec(32, 4, 64, 300, f32), 40 },
        { "16 over 4, 65 positions, width 128", spec(16, 4, 128, 65, f16), 3 },
        { "16 over 4, 511 positions, width 128, f32 cache", spec(16, 4, 128, 511, f32), 100 },
        { "8 over 8, 300 positions", spec(8, 8, 64, 300, f16), 30 },
        { "8 over 8, 63 positions, width 128, f32 cache", spec(8, 8, 128, 63, f32), 0 },
    };
    attn_spec capped = spec(32, 4, 64, 300, f16), open = spec(32, 4, 64, 65, f16);
    attn_spec planes = spec(8, 2, 64, 300, f16), alibi = planes;
    capped.softcap     = 30.0f;
    capped.sinks       = true;
    open.mask          = false;
    planes.mask_planes = 8;
    alibi.max_bias     = 8.0f;
    cases.insert(cases.end(), { { "32 over 4, 300 positions, softcap and sinks", capped, 40 },
                                { "32 over 4, 65 positions, no mask", open, 0 },
                                { "8 over 2, 300 positions, a mask per head", planes, 20 },
                                { "8 over 2, 300 positions, ALiBi", alibi, 20 } });
    for (const short_case & c : cases) {
        kh::runner r(64);
        kh::set_kernel(DADE_OP_FLASH_ATTN_EXT, dade_compute_forward_flash_attn_ext);
        attn_test::attn_node n = attn_test::build(r.ctx, c.s);
        if (n.mask != nullptr) {
            for (int64_t i2 = 0; i2 < n.mask->ne[2]; ++i2) {
                for (int64_t p = c.s.n_kv - c.closed; p < c.s.n_kv; ++p) {
                    kh::set(n.mask, -INFINITY, p, 0, i2, 0);
                }
            }
        }
        const std::vector<double> ref = attn_test::reference(c.s, n);
        both_forms([&](bool portable) {
            const std::vector<float> chain = row_kernel_heads(c.s, n);
            for (int threads : { 1, 2, 3, 4, 8, 15 }) {
                const attn::path_counts before = attn::paths_taken();
                r.compute(n.out, threads);
                const attn::path_counts after = attn::paths_taken();
                EXPECT_EQ(after.split_nodes, before.split_nodes) << c.name;
                EXPECT_EQ(after.row_rows - before.row_rows, (uint64_t) c.s.H) << c.name;
                for (int64_t h = 0; h < c.s.H; ++h) {
                    const float * o = (const float *) ((const char *) n.out->data + h * n.out->nb[1]);
                    for (int64_t i = 0; i < c.s.DV; ++i) {
                        ASSERT_EQ(kh::bits(o[i]), kh::bits(chain[(size_t) (h * c.s.DV + i)]))
                            << c.name << ", head " << h << " element " << i << ", " << threads << " threads"
                            << (portable ? ", portable" : "");
                    }
                }
                EXPECT_LE(attn_test::compare(n.out, ref, 1e-6, 1e-6).worst, 0.0)
                    << c.name << ", " << threads << " threads" << (portable ? ", portable" : "");
            }
        });
    }
}

} // namespace

}  // namespace test_kernels_attn_rows
