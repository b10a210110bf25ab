// Kernels of the interleaved layouts read against q8_0 activations (q4_0,
// iq4_nl, mxfp4, q8_0; q1_0 apart at the end, its blocks being 128 wide; the
// sixteen-row q8_0 layout's forms against their one rounding order).
//
// Reference: a double-precision dot product of the plain dequantised weights
// (the type table's to_float) with the activation values d·q read from the
// activation blocks by their data model. Activations are built directly as
// quant bytes and scales, so the reference shares nothing with the
// quantisers. Portable kernels must be within 1e-6·Σ|w·a| (exact when every
// scale is a power of two); the AVX2 kernels within rounding of their
// portable twins; the 16-row and 4-row gemm paths bit for bit; and nothing
// outside the covered window is written.

#include "test_repack_util.h"

#include "dade-cpu/repack/repack.h"

namespace test_repack_kernels {

using namespace repack_test;
namespace rp = dade::cpu::repack;

namespace {

using repack_fn = int (*)(struct dade_tensor *, const void *, size_t);

struct kernel_case {
    const char *         name;
    enum dade_type       type;
    int                  R;
    int                  IL;
    repack_fn            repack;
    dade_repack_kernel_t gemv;
    dade_repack_kernel_t gemm;
    dade_repack_kernel_t gemv_generic; // the portable twin, or null
    dade_repack_kernel_t gemm_generic;
};

const kernel_case cases[] = {
    {"q4_0_4x4", DADE_TYPE_Q4_0, 4, 4, rp::repack<block_q4_0, 4, 4>, dade_gemv_q4_0_4x4_q8_0, dade_gemm_q4_0_4x4_q8_0,
     nullptr, nullptr},
    {"q4_0_4x8", DADE_TYPE_Q4_0, 4, 8, rp::repack<block_q4_0, 8, 4>, dade_gemv_q4_0_4x8_q8_0, dade_gemm_q4_0_4x8_q8_0,
     nullptr, nullptr},
    {"q4_0_8x8", DADE_TYPE_Q4_0, 8, 8, rp::repack<block_q4_0, 8, 8>, dade_gemv_q4_0_8x8_q8_0, dade_gemm_q4_0_8x8_q8_0,
     dade_gemv_q4_0_8x8_q8_0_generic, dade_gemm_q4_0_8x8_q8_0_generic},
    {"iq4_nl_4x4", DADE_TYPE_IQ4_NL, 4, 4, rp::repack<block_iq4_nl, 4, 4>, dade_gemv_iq4_nl_4x4_q8_0,
     dade_gemm_iq4_nl_4x4_q8_0, nullptr, nullptr},
    {"iq4_nl_8x8", DADE_TYPE_IQ4_NL, 8, 8, rp::repack<block_iq4_nl, 8, 8>, dade_gemv_iq4_nl_8x8_q8_0,
     dade_gemm_iq4_nl_8x8_q8_0, dade_gemv_iq4_nl_8x8_q8_0_generic, dade_gemm_iq4_nl_8x8_q8_0_generic},
    {"mxfp4_4x4", DADE_TYPE_MXFP4, 4, 4, rp::repack<block_mxfp4, 4, 4>, dade_gemv_mxfp4_4x4_q8_0,
     dade_gemm_mxfp4_4x4_q8_0, nullptr, nullptr},
    {"mxfp4_8x8", DADE_TYPE_MXFP4, 8, 8, rp::repack<block_mxfp4, 8, 8>, dade_gemv_mxfp4_8x8_q8_0,
     dade_gemm_mxfp4_8x8_q8_0, dade_gemv_mxfp4_8x8_q8_0_generic, dade_gemm_mxfp4_8x8_q8_0_generic},
    {"q8_0_4x4", DADE_TYPE_Q8_0, 4, 4, rp::repack<block_q8_0, 4, 4>, dade_gemv_q8_0_4x4_q8_0, dade_gemm_q8_0_4x4_q8_0,
     nullptr, nullptr},
    {"q8_0_4x8", DADE_TYPE_Q8_0, 4, 8, rp::repack<block_q8_0, 8, 4>, dade_gemv_q8_0_4x8_q8_0, dade_gemm_q8_0_4x8_q8_0,
     nullptr, nullptr},
    // sixteen rows of 4-byte steps against activations of the 8-byte
    // interleave (IL here is the activations')
    {"q8_0_16x4", DADE_TYPE_Q8_0, 16, 8, rp::repack<block_q8_0, 4, 16>, dade_gemv_q8_0_16x4_q8_0,
     dade_gemm_q8_0_16x4_q8_0, dade_gemv_q8_0_16x4_q8_0_generic, dade_gemm_q8_0_16x4_q8_0_generic},
};
const kernel_case & q8_0_16 = cases[9];

void PrintTo(const kernel_case & c, std::ostream * os) {
    *os << c.name;
}

// The portable form of a case: the plain names of the 4-row kernels are
// portable already.
dade_repack_kernel_t portable_gemv(const kernel_case & c) {
    return c.gemv_generic ? c.gemv_generic : c.gemv;
}
dade_repack_kernel_t portable_gemm(const kernel_case & c) {
    return c.gemm_generic ? c.gemm_generic : c.gemm;
}

// A weight of nc rows of n values, plain and re-laid.
struct weight {
    std::vector<uint8_t> plain;
    std::vector<float>   values; // plain dequantised, row-major
    Context              ctx;
    dade_tensor *        t;

    weight(const kernel_case & c, int n, int nc, std::mt19937 & rng, bool pow2_scales = false)
        : ctx(dade_row_size(c.type, n) * nc + 4096, false) {
        t     = dade_new_tensor_2d(ctx, c.type, n, nc);
        plain = random_rows(c.type, n, nc, rng);
        if (pow2_scales) {
            const size_t bs = dade_type_size(c.type);
            for (size_t b = 0; b < plain.size() / bs; ++b) {
                if (c.type == DADE_TYPE_MXFP4) {
                    plain[b * bs] = (uint8_t) (124 + rng() % 8);
                } else {
                    const uint16_t h = dade_fp32_to_fp16(ldexpf(rng() & 1 ? 1.0f : -1.0f, -4 + (int) (rng() % 6)));
                    memcpy(&plain[b * bs], &h, 2);
                }
            }
        }
        values = dequantize(c.type, plain.data(), n, nc);
        EXPECT_EQ(c.repack(t, plain.data(), plain.size()), 0);
    }
    const void * data() const { return t->data; }
};

// nr activation rows of n values, as one plain q8_0 row per activation row
// (gemv) and as groups of four interleaved with IL (gemm).
struct activations {
    int                       n, nr, IL;
    std::vector<float>        values; // d·q, row-major
    std::vector<block_q8_0>   rows;   // row r: blocks r·nb ..
    std::vector<block_q8_0x4> groups; // group y: blocks y·nb ..

    activations(int n_, int nr_, int IL_, std::mt19937 & rng, bool pow2_scales = false, int qmin = -127)
        : n(n_), nr(nr_), IL(IL_), values((size_t) n_ * nr_) {
        const int nb = n / 32;
        rows.resize((size_t) nr * nb);
        groups.resize((size_t) (nr / 4) * nb);
        std::uniform_int_distribution<int> q(qmin, 127);
        for (int r = 0; r < nr; ++r) {
            for (int l = 0; l < nb; ++l) {
                block_q8_0 & b = rows[(size_t) r * nb + l];
                b.d = pow2_scales ? dade_fp32_to_fp16(ldexpf(1.0f, -5 + (int) (rng() % 4))) : random_half(rng);
                for (int e = 0; e < 32; ++e) {
                    b.qs[e]                          = (int8_t) q(rng);
                    values[(size_t) r * n + 32 * l + e] = half_to_f32(b.d) * (float) b.qs[e];
                }
                if (r < nr / 4 * 4) {
                    block_q8_0x4 & g = groups[(size_t) (r / 4) * nb + l];
                    g.d[r % 4]       = b.d;
                    for (int e = 0; e < 32; ++e) {
                        g.qs[((e / IL) * 4 + r % 4) * IL + e % IL] = b.qs[e];
                    }
                }
            }
        }
    }

    // Every quant q, in the rows and the groups alike (the values are not
    // kept up to date).
    void set_all_quants(int q) {
        for (block_q8_0 & b : rows) {
            memset(b.qs, (uint8_t) (int8_t) q, sizeof(b.qs));
        }
        for (block_q8_0x4 & g : groups) {
            memset(g.qs, (uint8_t) (int8_t) q, sizeof(g.qs));
        }
    }
};

// Σ w·a and Σ|w·a| in double for weight row c and activation row r.
void reference(const weight & w, const activations & a, int c, int r, double & sum, double & mag) {
    sum = mag = 0.0;
    for (int e = 0; e < a.n / 32 * 32; ++e) {
        const double p = (double) w.values[(size_t) c * a.n + e] * (double) a.values[(size_t) r * a.n + e];
        sum += p;
        mag += fabs(p);
    }
}

class RepackKernel : public ::testing::TestWithParam<kernel_case> {};

TEST_P(RepackKernel, PortableKernelsMatchTheDoubleProduct) {
    const kernel_case & c = GetParam();
    std::mt19937        rng(3);
    const int           n = 96, nc = 2 * c.R * 2, nr = 8;
    weight              w(c, n, nc, rng);
    activations         a(n, nr, c.IL, rng);

    std::vector<float> out(nc), mm((size_t) nr * nc);
    for (int r = 0; r < nr; ++r) {
        portable_gemv(c)(n, out.data(), 0, w.data(), &a.rows[(size_t) r * (n / 32)], 1, nc);
        for (int col = 0; col < nc; ++col) {
            double sum, mag;
            reference(w, a, col, r, sum, mag);
            ASSERT_NEAR(out[col], sum, 1e-6 * mag + 1e-30) << "gemv row " << r << " column " << col;
        }
    }
    portable_gemm(c)(n, mm.data(), nc, w.data(), a.groups.data(), nr, nc);
    for (int r = 0; r < nr; ++r) {
        for (int col = 0; col < nc; ++col) {
            double sum, mag;
            reference(w, a, col, r, sum, mag);
            ASSERT_NEAR(mm[(size_t) r * nc + col], sum, 1e-6 * mag + 1e-30) << "gemm row " << r << " column " << col;
        }
    }
}

TEST_P(RepackKernel, PowerOfTwoScalesGiveTheExactProduct) {
    const kernel_case & c = GetParam();
    std::mt19937        rng(5);
    const int           n = 64, nc = c.R * 2, nr = 4;
    weight              w(c, n, nc, rng, true);
    activations         a(n, nr, c.IL, rng, true);
    std::vector<float>  out(nc), mm((size_t) nr * nc);
    for (auto pair : {std::make_pair(c.gemv, c.gemm), std::make_pair(portable_gemv(c), portable_gemm(c))}) {
        pair.second(n, mm.data(), nc, w.data(), a.groups.data(), nr, nc);
        for (int r = 0; r < nr; ++r) {
            pair.first(n, out.data(), 0, w.data(), &a.rows[(size_t) r * (n / 32)], 1, nc);
            for (int col = 0; col < nc; ++col) {
                double sum, mag;
                reference(w, a, col, r, sum, mag);
                ASSERT_EQ(out[col], (float) sum) << "gemv row " << r << " column " << col;
                ASSERT_EQ(mm[(size_t) r * nc + col], (float) sum) << "gemm row " << r << " column " << col;
            }
        }
    }
}

// The 8-row layouts, whose plain names are the vector forms.
class RepackVectorKernel : public ::testing::TestWithParam<kernel_case> {};

TEST_P(RepackVectorKernel, WithinRoundingOfTheirPortableTwins) {
    const kernel_case & c = GetParam();
    std::mt19937       rng(9);
    const int          n = 4096, nc = 16, nr = 8;
    weight             w(c, n, nc, rng);
    activations        a(n, nr, c.IL, rng);
    std::vector<float> v1(nc), v2(nc), m1((size_t) nr * nc), m2((size_t) nr * nc);
    c.gemm(n, m1.data(), nc, w.data(), a.groups.data(), nr, nc);
    c.gemm_generic(n, m2.data(), nc, w.data(), a.groups.data(), nr, nc);
    for (int r = 0; r < nr; ++r) {
        c.gemv(n, v1.data(), 0, w.data(), &a.rows[(size_t) r * (n / 32)], 1, nc);
        c.gemv_generic(n, v2.data(), 0, w.data(), &a.rows[(size_t) r * (n / 32)], 1, nc);
        for (int col = 0; col < nc; ++col) {
            double sum, mag;
            reference(w, a, col, r, sum, mag);
            // a few roundings per block, each at most half an ulp of the
            // running sum, which never exceeds Σ|w·a|
            const double tol = (n / 32) * 2 * ldexp(mag, -24);
            ASSERT_NEAR(v1[col], v2[col], tol) << "gemv row " << r << " column " << col;
            ASSERT_NEAR(m1[(size_t) r * nc + col], m2[(size_t) r * nc + col], tol) << "gemm row " << r;
        }
    }
}

// The matrix-vector forms of an 8-row layout this processor runs: the
// dispatching entry, the AVX2 form and, for q4_0, the AVX-512 VNNI and
// AVX-VNNI forms.
std::vector<dade_repack_kernel_t> vector_forms(const kernel_case & c) {
    std::vector<dade_repack_kernel_t> f = {c.gemv};
#if defined(__x86_64__)
    if (dade_cpu_x86_avx2()) {
        f.push_back(c.gemv == dade_gemv_q4_0_8x8_q8_0     ? dade_gemv_q4_0_8x8_q8_0_avx2
                    : c.gemv == dade_gemv_iq4_nl_8x8_q8_0 ? dade_gemv_iq4_nl_8x8_q8_0_avx2
                                                          : dade_gemv_mxfp4_8x8_q8_0_avx2);
    }
    if (dade_repack_x86_avx512_vnni() && c.gemv == dade_gemv_q4_0_8x8_q8_0) {
        f.push_back(dade_gemv_q4_0_8x8_q8_0_avx512);
    }
    if (dade_cpu_x86_avx_vnni() && c.gemv == dade_gemv_q4_0_8x8_q8_0) {
        f.push_back(dade_gemv_q4_0_8x8_q8_0_avxvnni);
    }
#endif
    return f;
}

// The matrix-matrix forms of an 8-row layout this processor runs: the
// dispatching entry and, for q4_0, the AVX2 and AVX-512 VNNI forms.
std::vector<dade_repack_kernel_t> matrix_forms(const kernel_case & c) {
    std::vector<dade_repack_kernel_t> f = {c.gemm};
#if defined(__x86_64__)
    if (dade_cpu_x86_avx2() && c.gemm == dade_gemm_q4_0_8x8_q8_0) {
        f.push_back(dade_gemm_q4_0_8x8_q8_0_avx2);
    }
    if (dade_repack_x86_avx512_vnni() && c.gemm == dade_gemm_q4_0_8x8_q8_0) {
        f.push_back(dade_gemm_q4_0_8x8_q8_0_avx512);
    }
#endif
    return f;
}

// The vector forms' defined rounding, as a plain loop over the plain blocks
// of column col: per block the exact integer sum of the column against the
// activation, the column's scale times the activation's scale rounded once,
// and one fused multiply-add into the column's running sum, blocks in order.
float block_order(const kernel_case & c, const weight & w, const block_q8_0 * act, int col, int nb) {
    const size_t bsz    = dade_type_size(c.type);
    const int    nshift = c.type == DADE_TYPE_MXFP4 ? 1 : 2; // scale bytes before the quants
    float        acc    = 0.0f;
    for (int l = 0; l < nb; ++l) {
        const uint8_t * blk = &w.plain[((size_t) col * nb + l) * bsz];
        int32_t         S   = 0;
        for (int e = 0; e < 16; ++e) {
            const uint8_t q  = blk[nshift + e];
            const int     lo = q & 15, hi = q >> 4;
            const int     wl = c.type == DADE_TYPE_Q4_0     ? lo - 8
                               : c.type == DADE_TYPE_IQ4_NL ? iq4nl_values[lo]
                                                            : fp4_values[lo];
            const int     wh = c.type == DADE_TYPE_Q4_0     ? hi - 8
                               : c.type == DADE_TYPE_IQ4_NL ? iq4nl_values[hi]
                                                            : fp4_values[hi];
            S += wl * act[l].qs[e] + wh * act[l].qs[16 + e];
        }
        uint16_t h;
        memcpy(&h, blk, 2);
        const float scale = c.type == DADE_TYPE_MXFP4 ? ldexpf(1.0f, blk[0] - 128) : half_to_f32(h);
        const float p     = scale * half_to_f32(act[l].d);
        acc               = fmaf((float) S, p, acc);
    }
    return acc;
}

// Every
// form must give these bits whatever the column count (sixteen or eight
// groups at a time, pairs and a group alone, and all of them in one call)
// and however long the row (the
// matrix-vector forms take the activation in slices of 256 blocks: odd
// block counts, a slice exactly full and a last slice of one block).
TEST_P(RepackVectorKernel, VectorFormsGiveTheirBlockOrderBitForBit) {
    const kernel_case & c   = GetParam();
    const size_t        bsz = dade_type_size(c.type);
    for (const int n : {32, 160, 32 * 7, 32 * 256, 32 * 257, 32 * 300, 32 * 301, 32 * 700}) {
        for (const int nc : {8, 16, 24, 40, 56, 64, 136, 216}) {
            std::mt19937 rng(n + nc);
            weight       w(c, n, nc, rng);
            if (c.type == DADE_TYPE_MXFP4) { // finite, normal scales
                for (size_t b = 0; b < w.plain.size() / bsz; ++b) {
                    w.plain[b * bsz] = (uint8_t) (100 + rng() % 50);
                }
                ASSERT_EQ(c.repack(w.t, w.plain.data(), w.plain.size()), 0);
            }
            activations        a(n, 4, c.IL, rng, false, -128);
            const int          nb = n / 32;
            std::vector<float> m((size_t) 4 * nc);
            c.gemm(n, m.data(), nc, w.data(), a.groups.data(), 4, nc);
            for (int r = 0; r < 4; ++r) {
                const block_q8_0 * act = &a.rows[(size_t) r * nb];
                // every form the processor runs, each called directly
                std::vector<std::vector<float>> vs;
                for (dade_repack_kernel_t form : vector_forms(c)) {
                    vs.emplace_back((size_t) nc);
                    form(n, vs.back().data(), 0, w.data(), act, 1, nc);
                }
                for (int col = 0; col < nc; ++col) {
                    const float acc = block_order(c, w, act, col, nb);
                    for (size_t f = 0; f < vs.size(); ++f) {
                        ASSERT_EQ(bits(vs[f][col]), bits(acc))
                            << "gemv form " << f << " n " << n << " nc " << nc << " column " << col;
                    }
                    ASSERT_EQ(bits(m[(size_t) r * nc + col]), bits(acc)) << "gemm n " << n << " nc " << nc << " row " << r;
                }
            }
        }
    }
}

// Every matrix-matrix form gives each output the block order's bits: row
// counts of tiles of four and two quads and a quad alone, column counts of
// group pairs and a group alone, rows long enough (700 blocks) that a panel
// of the weights holds two groups and the walk crosses panels, and a result
// stride wider than the columns, whose gap no form writes.
TEST_P(RepackVectorKernel, MatrixFormsGiveTheirBlockOrderBitForBit) {
    const kernel_case & c   = GetParam();
    const size_t        bsz = dade_type_size(c.type);
    for (const int n : {32, 32 * 7, 32 * 700}) {
        for (const int nc : {8, 16, 24, 40}) {
            for (const int nr : {4, 8, 12, 20, 28}) {
                std::mt19937 rng(n + nc + nr);
                weight       w(c, n, nc, rng);
                if (c.type == DADE_TYPE_MXFP4) { // finite, normal scales
                    for (size_t b = 0; b < w.plain.size() / bsz; ++b) {
                        w.plain[b * bsz] = (uint8_t) (100 + rng() % 50);
                    }
                    ASSERT_EQ(c.repack(w.t, w.plain.data(), w.plain.size()), 0);
                }
                activations  a(n, nr, c.IL, rng, false, -128);
                const int    nb = n / 32;
                const size_t bs = (size_t) nc + 3;
                for (dade_repack_kernel_t form : matrix_forms(c)) {
                    std::vector<float> m((size_t) nr * bs, -7.0f);
                    form(n, m.data(), bs, w.data(), a.groups.data(), nr, nc);
                    for (int r = 0; r < nr; ++r) {
                        const block_q8_0 * act = &a.rows[(size_t) r * nb];
                        for (int col = 0; col < nc; ++col) {
                            ASSERT_EQ(bits(m[(size_t) r * bs + col]), bits(block_order(c, w, act, col, nb)))
                                << "n " << n << " nc " << nc << " nr " << nr << " row " << r << " column " << col;
                        }
                        for (size_t col = (size_t) nc; col < bs; ++col) {
                            ASSERT_EQ(m[(size_t) r * bs + col], -7.0f) << "wrote past the columns, row " << r;
                        }
                    }
                }
            }
        }
    }
}

// The integer sums at their largest: every weight the code book's largest
// unsigned value in the vector forms (q4_0 7, mxfp4 12, iq4_nl -127) against
// activations all -128 or all 127, where a sum of the kernels' 16-bit
// partial sums would wrap if it were taken one step too early. Every form
// and the 16-row and 4-row matrix products keep the block order's bits.
TEST_P(RepackVectorKernel, LargestIntegerSumsKeepTheirBits) {
    const kernel_case & c    = GetParam();
    const size_t        bsz  = dade_type_size(c.type);
    const uint8_t       fill = c.type == DADE_TYPE_Q4_0 ? 0xFF : c.type == DADE_TYPE_MXFP4 ? 0x77 : 0x00;
    const int           n = 32 * 33, nb = n / 32, nc = 24, nr = 20; // 16-row tiles and a quad
    for (const int q : {-128, 127}) {
        std::mt19937 rng(5 + q);
        weight       w(c, n, nc, rng);
        for (size_t b = 0; b < w.plain.size() / bsz; ++b) {
            const size_t head = c.type == DADE_TYPE_MXFP4 ? 1 : 2;
            if (c.type == DADE_TYPE_MXFP4) {
                w.plain[b * bsz] = (uint8_t) (100 + rng() % 50);
            }
            memset(&w.plain[b * bsz + head], fill, bsz - head);
        }
        ASSERT_EQ(c.repack(w.t, w.plain.data(), w.plain.size()), 0);
        activations a(n, nr, c.IL, rng);
        a.set_all_quants(q);
        std::vector<std::vector<float>> ms;
        for (dade_repack_kernel_t form : matrix_forms(c)) {
            ms.emplace_back((size_t) nr * nc);
            form(n, ms.back().data(), nc, w.data(), a.groups.data(), nr, nc);
        }
        for (int r = 0; r < nr; ++r) {
            const block_q8_0 * act = &a.rows[(size_t) r * nb];
            for (dade_repack_kernel_t form : vector_forms(c)) {
                std::vector<float> v((size_t) nc);
                form(n, v.data(), 0, w.data(), act, 1, nc);
                for (int col = 0; col < nc; ++col) {
                    ASSERT_EQ(bits(v[col]), bits(block_order(c, w, act, col, nb)))
                        << "activation " << q << " row " << r << " column " << col;
                }
            }
            for (const std::vector<float> & m : ms) {
                for (int col = 0; col < nc; ++col) {
                    ASSERT_EQ(bits(m[(size_t) r * nc + col]), bits(block_order(c, w, act, col, nb)))
                        << "gemm activation " << q << " row " << r << " column " << col;
                }
            }
        }
    }
}

// Each output depends only on its own row and column: the 16-row tiles and
// the 4-row remainder give the same bits, and a quad computed alone matches.
TEST_P(RepackKernel, RowTilesAgreeWithQuadsAlone) {
    const kernel_case & c = GetParam();
    std::mt19937        rng(13);
    const int           n = 128, nc = 2 * c.R;
    for (int nr : {20, 36, 44}) {
        weight             w(c, n, nc, rng);
        activations        a(n, nr, c.IL, rng);
        std::vector<float> all((size_t) nr * nc), quad((size_t) 4 * nc);
        c.gemm(n, all.data(), nc, w.data(), a.groups.data(), nr, nc);
        for (int y = 0; y < nr / 4; ++y) {
            c.gemm(n, quad.data(), nc, w.data(), &a.groups[(size_t) y * (n / 32)], 4, nc);
            for (int i = 0; i < 4 * nc; ++i) {
                ASSERT_EQ(bits(all[(size_t) 4 * y * nc + i]), bits(quad[i])) << "nr " << nr << " quad " << y;
            }
        }
    }
}

// Only rows 0 .. 4·(nr/4)-1 and columns 0 .. R·(nc/R)-1 are written; the
// row stride's slack and everything past the window keep their sentinels.
TEST_P(RepackKernel, WritesOnlyTheCoveredWindow) {
    const kernel_case & c = GetParam();
    std::mt19937        rng(17);
    const int           n = 64, nc_alloc = 2 * c.R, nc = nc_alloc - 1 + (c.R == 8 ? -3 : 0), nr = 6;
    const size_t        bs = nc_alloc + 5;
    weight              w(c, n, nc_alloc, rng);
    activations         a(n, 8, c.IL, rng);
    const int           cols = nc / c.R * c.R;
    for (auto k : {c.gemm, portable_gemm(c)}) {
        std::vector<float> s(bs * 8, -7.0f);
        k(n, s.data(), bs, w.data(), a.groups.data(), nr, nc);
        for (size_t r = 0; r < 8; ++r) {
            for (size_t col = 0; col < bs; ++col) {
                const bool written = r < 4 && (int) col < cols;
                ASSERT_EQ(s[r * bs + col] == -7.0f, !written) << "row " << r << " column " << col;
            }
        }
        std::vector<float> v(bs, -7.0f);
        (k == c.gemm ? c.gemv : portable_gemv(c))(n, v.data(), 0, w.data(), a.rows.data(), 1, nc);
        for (size_t col = 0; col < bs; ++col) {
            ASSERT_EQ(v[col] == -7.0f, (int) col >= cols) << "gemv column " << col;
        }
    }
}

TEST_P(RepackKernel, SmallCountsAndShortRows) {
    const kernel_case & c = GetParam();
    std::mt19937        rng(19);
    weight              w(c, 64, 2 * c.R, rng);
    activations         a(64, 4, c.IL, rng);
    for (auto pair : {std::make_pair(c.gemv, c.gemm), std::make_pair(portable_gemv(c), portable_gemm(c))}) {
        // too few columns or rows: nothing written
        std::vector<float> s(16 + 4 * 16, -7.0f);
        pair.first(64, s.data(), 0, w.data(), a.rows.data(), 1, c.R - 1);
        pair.second(64, s.data(), 16, w.data(), a.groups.data(), 3, 2 * c.R);
        pair.second(64, s.data(), 16, w.data(), a.groups.data(), 4, c.R - 1);
        for (float v : s) {
            ASSERT_EQ(v, -7.0f);
        }
        // n below one block: every covered output +0.0
        pair.first(31, s.data(), 0, w.data(), a.rows.data(), 1, c.R);
        pair.second(31, s.data() + 16, 16, w.data(), a.groups.data(), 4, c.R);
        for (int i = 0; i < c.R; ++i) {
            ASSERT_EQ(bits(s[i]), 0u);
            for (int r = 0; r < 4; ++r) {
                ASSERT_EQ(bits(s[16 + r * 16 + i]), 0u);
            }
        }
    }
}

// n = 40: only the first block counts.
TEST_P(RepackKernel, TrailingPartialBlockIsIgnored) {
    const kernel_case & c = GetParam();
    std::mt19937        rng(23);
    weight              w(c, 64, c.R, rng);
    activations         a(64, 4, c.IL, rng);
    // a copy of the weight with only its first block column, to compare with
    std::vector<float> s40(c.R), s32(c.R);
    // the kernel reads block columns by group, so a 40-wide call reads the
    // same first block as a 32-wide call on a 32-wide weight
    Context            ctx(1 << 16, false);
    dade_tensor *      t1 = dade_new_tensor_2d(ctx, c.type, 32, c.R);
    std::vector<uint8_t> first;
    const size_t       bsz = dade_type_size(c.type);
    for (int r = 0; r < c.R; ++r) {
        first.insert(first.end(), w.plain.begin() + r * 2 * bsz, w.plain.begin() + r * 2 * bsz + bsz);
    }
    ASSERT_EQ(c.repack(t1, first.data(), first.size()), 0);
    c.gemv(40, s40.data(), 0, t1->data, a.rows.data(), 1, c.R);
    c.gemv(32, s32.data(), 0, t1->data, a.rows.data(), 1, c.R);
    for (int i = 0; i < c.R; ++i) {
        ASSERT_EQ(bits(s40[i]), bits(s32[i]));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RepackKernel, ::testing::ValuesIn(cases),
                         [](const auto & info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(EightRowLayouts, RepackVectorKernel, ::testing::Values(cases[2], cases[4], cases[6]),
                         [](const auto & info) { return std::string(info.param.name); });

// ---- Value edge cases -------------------------------------------------------------

// One 8-row block with every code equal to `code` and scale field `scale`,
// against an activation block of one non-zero quant: the output of row 0 is
// code value × weight scale × activation.
float single_product(const kernel_case & c, uint8_t code, uint16_t scale, int8_t act, bool gemm) {
    Context       ctx(1 << 16, false);
    dade_tensor * t = dade_new_tensor_2d(ctx, c.type, 32, c.R);
    const size_t  bsz = dade_type_size(c.type);
    std::vector<uint8_t> plain(bsz * c.R);
    for (int r = 0; r < c.R; ++r) {
        uint8_t * b = &plain[r * bsz];
        if (c.type == DADE_TYPE_MXFP4) {
            b[0] = (uint8_t) scale;
            memset(b + 1, code * 17, 16);
        } else {
            memcpy(b, &scale, 2);
            memset(b + 2, code * 17, 16);
        }
    }
    EXPECT_EQ(c.repack(t, plain.data(), plain.size()), 0);
    std::vector<float> s(4 * c.R);
    if (gemm) {
        block_q8_0x4 g = {};
        for (int m = 0; m < 4; ++m) {
            g.d[m] = 0x3C00;
        }
        g.qs[0] = act; // row 0, element 0
        c.gemm(32, s.data(), c.R, t->data, &g, 4, c.R);
    } else {
        block_q8_0 a = {};
        a.d          = 0x3C00;
        a.qs[0]      = act;
        c.gemv(32, s.data(), 0, t->data, &a, 1, c.R);
    }
    return s[0];
}

// ---- The sixteen-row q8_0 layout ------------------------------------------------

// Its forms this processor runs, matrix-vector and matrix-matrix in pairs:
// the portable one first, then the dispatching entry, AVX2 and AVX-512 VNNI.
std::vector<std::pair<dade_repack_kernel_t, dade_repack_kernel_t>> q8_0_16_forms() {
    std::vector<std::pair<dade_repack_kernel_t, dade_repack_kernel_t>> f = {
        {dade_gemv_q8_0_16x4_q8_0_generic, dade_gemm_q8_0_16x4_q8_0_generic},
        {dade_gemv_q8_0_16x4_q8_0, dade_gemm_q8_0_16x4_q8_0}};
#if defined(__x86_64__)
    if (dade_cpu_x86_avx2()) {
        f.push_back({dade_gemv_q8_0_16x4_q8_0_avx2, dade_gemm_q8_0_16x4_q8_0_avx2});
    }
    if (dade_repack_x86_avx512_vnni()) {
        f.push_back({dade_gemv_q8_0_16x4_q8_0_avx512, dade_gemm_q8_0_16x4_q8_0_avx512});
    }
#endif
    return f;
}

// The layout's one rounding order, as a plain loop over the plain q8_0
// blocks of weight row col: per block the exact integer sum of the 32
// products, the two scales' product, one fused multiply-add, blocks in order.
float q8_0_block_order(const weight & w, const block_q8_0 * act, int col, int nb) {
    float acc = 0.0f;
    for (int l = 0; l < nb; ++l) {
        block_q8_0 b;
        memcpy(&b, &w.plain[((size_t) col * nb + l) * sizeof(block_q8_0)], sizeof(b));
        int32_t S = 0;
        for (int e = 0; e < 32; ++e) {
            S += (int32_t) b.qs[e] * act[l].qs[e];
        }
        acc = fmaf((float) S, half_to_f32(b.d) * half_to_f32(act[l].d), acc);
    }
    return acc;
}

// Every form, matrix-vector and matrix-matrix, gives the block order's bits:
// pairs of groups and a group alone, weights past one panel of the second-
// level cache (301 blocks a row: two groups a panel), odd block counts.
TEST(RepackKernelQ8_0Sixteen, EveryFormGivesTheBlockOrderBitForBit) {
    const struct {
        int n, nc;
    } shapes[] = {{32, 16}, {32 * 5, 48}, {32 * 65, 240}, {32 * 301, 80}};
    for (const auto & sh : shapes) {
        std::mt19937       rng(sh.n + sh.nc);
        weight             w(q8_0_16, sh.n, sh.nc, rng);
        const int          nr = 8, nb = sh.n / 32;
        activations        a(sh.n, nr, q8_0_16.IL, rng);
        std::vector<float> want((size_t) nr * sh.nc);
        for (int r = 0; r < nr; ++r) {
            for (int col = 0; col < sh.nc; ++col) {
                want[(size_t) r * sh.nc + col] = q8_0_block_order(w, &a.rows[(size_t) r * nb], col, nb);
            }
        }
        const auto forms = q8_0_16_forms();
        for (size_t f = 0; f < forms.size(); ++f) {
            std::vector<float> m((size_t) nr * sh.nc), v((size_t) sh.nc);
            forms[f].second(sh.n, m.data(), sh.nc, w.data(), a.groups.data(), nr, sh.nc);
            for (int r = 0; r < nr; ++r) {
                forms[f].first(sh.n, v.data(), 0, w.data(), &a.rows[(size_t) r * nb], 1, sh.nc);
                for (int col = 0; col < sh.nc; ++col) {
                    const float x = want[(size_t) r * sh.nc + col];
                    ASSERT_EQ(bits(v[col]), bits(x)) << "gemv form " << f << " n " << sh.n << " column " << col;
                    ASSERT_EQ(bits(m[(size_t) r * sh.nc + col]), bits(x))
                        << "gemm form " << f << " n " << sh.n << " row " << r << " column " << col;
                }
            }
        }
    }
}

// The integer sums at their largest: every weight -128 or 127 against
// activations all 127 or all -127 (32 · 128 · 127 a block), where pairs of
// products taken as unsigned weight bytes would saturate 16 bits.
TEST(RepackKernelQ8_0Sixteen, LargestIntegerSumsKeepTheirBits) {
    const int n = 32 * 33, nb = n / 32, nc = 48, nr = 8;
    for (const int wq : {-128, 127}) {
        for (const int aq : {127, -127}) {
            std::mt19937 rng(wq * 3 + aq);
            weight       w(q8_0_16, n, nc, rng);
            for (size_t b = 0; b < w.plain.size() / sizeof(block_q8_0); ++b) {
                memset(&w.plain[b * sizeof(block_q8_0) + 2], (uint8_t) (int8_t) wq, 32);
            }
            ASSERT_EQ(q8_0_16.repack(w.t, w.plain.data(), w.plain.size()), 0);
            activations a(n, nr, q8_0_16.IL, rng);
            a.set_all_quants(aq);
            for (const auto & form : q8_0_16_forms()) {
                std::vector<float> m((size_t) nr * nc), v((size_t) nc);
                form.second(n, m.data(), nc, w.data(), a.groups.data(), nr, nc);
                for (int r = 0; r < nr; ++r) {
                    const block_q8_0 * act = &a.rows[(size_t) r * nb];
                    form.first(n, v.data(), 0, w.data(), act, 1, nc);
                    for (int col = 0; col < nc; ++col) {
                        const float x = q8_0_block_order(w, act, col, nb);
                        ASSERT_EQ(bits(v[col]), bits(x)) << wq << " by " << aq << " column " << col;
                        ASSERT_EQ(bits(m[(size_t) r * nc + col]), bits(x)) << wq << " by " << aq << " row " << r;
                    }
                }
            }
        }
    }
}

TEST(RepackKernelValues, CodeBooksAndScales) {
    const kernel_case & q4 = cases[2];
    const kernel_case & nl = cases[4];
    const kernel_case & mx = cases[6];
    struct {
        const kernel_case * c;
        uint8_t             code;
        uint16_t            scale;
        int8_t              act;
        float               want;
    } table[] = {
        {&q4, 0x0, 0x3C00, 1, -8.0f},   // stored 0 reads -8
        {&q4, 0xF, 0x3C00, 1, 7.0f},    // stored 15 reads 7
        {&q4, 0x8, 0x3C00, 1, 0.0f},
        {&nl, 0x0, 0x3C00, 1, -127.0f},
        {&nl, 0xF, 0x3C00, 1, 113.0f},
        {&nl, 0x0, 0x3C00, -128, 16256.0f}, // -128 × -127, no saturation
        {&mx, 0x0, 127, 1, 0.0f},
        {&mx, 0x8, 127, 1, 0.0f},
        {&mx, 0x7, 127, 1, 6.0f},       // 12 × 2^-1
        {&mx, 0xF, 127, 1, -6.0f},
        {&mx, 0x1, 255, 1, ldexpf(1.0f, 127)},
        {&mx, 0x1, 0, 64, ldexpf(1.0f, -122)}, // 2^-128 × 64
    };
    for (const auto & e : table) {
        for (bool gemm : {false, true}) {
            if (e.act == -128 && !gemm) {
                continue; // the row quantiser never produces -128
            }
            EXPECT_EQ(single_product(*e.c, e.code, e.scale, e.act, gemm), e.want)
                << e.c->name << " code " << (int) e.code << " scale " << e.scale << (gemm ? " gemm" : " gemv");
        }
    }
}

// The worked q8_0 case: weight scales 1, activation scale 0.5, weight row j
// all j + 1 and activations all 1 give 16·(j + 1) with either interleave.
TEST(RepackKernelValues, Q8_0WorkedCase) {
    for (const kernel_case * c : {&cases[7], &cases[8]}) {
        Context       ctx(1 << 12, false);
        dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_Q8_0, 32, 4);
        block_q8_0    plain[4];
        for (int j = 0; j < 4; ++j) {
            plain[j].d = dade_fp32_to_fp16(1.0f);
            memset(plain[j].qs, j + 1, 32);
        }
        ASSERT_EQ(c->repack(t, plain, sizeof(plain)), 0);
        block_q8_0 a;
        a.d = dade_fp32_to_fp16(0.5f);
        memset(a.qs, 1, 32);
        block_q8_0x4 g;
        for (int m = 0; m < 4; ++m) {
            g.d[m] = a.d;
        }
        memset(g.qs, 1, sizeof(g.qs));
        float v[4], mm[16];
        c->gemv(32, v, 0, t->data, &a, 1, 4);
        c->gemm(32, mm, 4, t->data, &g, 4, 4);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(v[j], 16.0f * (j + 1)) << c->name;
            for (int m = 0; m < 4; ++m) {
                EXPECT_EQ(mm[4 * m + j], 16.0f * (j + 1)) << c->name << " row " << m;
            }
        }
    }
}

// ---- q1_0 (blocks of 128 sign bits) --------------------------------------------------

const kernel_case q1_cases[] = {
    {"q1_0_4x4", DADE_TYPE_Q1_0, 4, 4, rp::repack<block_q1_0, 4, 4>, dade_gemv_q1_0_4x4_q8_0, dade_gemm_q1_0_4x4_q8_0,
     nullptr, nullptr},
    {"q1_0_4x8", DADE_TYPE_Q1_0, 4, 8, rp::repack<block_q1_0, 8, 4>, dade_gemv_q1_0_4x8_q8_0, dade_gemm_q1_0_4x8_q8_0,
     nullptr, nullptr},
};

TEST(RepackKernelQ1_0, MatchesTheDoubleProductAndGemmRowsEqualGemv) {
    std::mt19937 rng(29);
    for (const auto & c : q1_cases) {
        for (int n : {128, 384}) {
            const int          nc = 12, nr = 8;
            weight             w(c, n, nc, rng);
            activations        a(n, nr, c.IL, rng);
            std::vector<float> out(nc), mm((size_t) nr * nc);
            c.gemm(n, mm.data(), nc, w.data(), a.groups.data(), nr, nc);
            for (int r = 0; r < nr; ++r) {
                c.gemv(n, out.data(), 0, w.data(), &a.rows[(size_t) r * (n / 32)], 1, nc);
                for (int col = 0; col < nc; ++col) {
                    double sum, mag;
                    reference(w, a, col, r, sum, mag);
                    ASSERT_NEAR(out[col], sum, 1e-6 * mag + 1e-30) << c.name << " n " << n << " row " << r;
                    // both build each output value by value in the same order
                    ASSERT_EQ(bits(mm[(size_t) r * nc + col]), bits(out[col])) << c.name << " row " << r;
                }
            }
        }
    }
}

// All sign bits 0 is the exact negation of all bits 1; n below one block
// gives +0; columns past the last whole group of 4 and rows past the last
// whole group keep their sentinels.
TEST(RepackKernelQ1_0, SignsShortRowsAndWindow) {
    std::mt19937 rng(31);
    for (const auto & c : q1_cases) {
        auto with_bits = [&](uint8_t byte) {
            std::vector<uint8_t> plain(sizeof(block_q1_0) * 4);
            for (int r = 0; r < 4; ++r) {
                block_q1_0 b;
                b.d = random_half(rng);
                memset(b.qs, byte, sizeof(b.qs));
                memcpy(&plain[r * sizeof(b)], &b, sizeof(b));
            }
            return plain;
        };
        auto         ones = with_bits(0xFF);
        auto         zeros = ones;
        for (int r = 0; r < 4; ++r) {
            memset(zeros.data() + r * sizeof(block_q1_0) + 2, 0, QK1_0 / 8);
        }
        Context       ctx(1 << 14, false);
        dade_tensor * t1 = dade_new_tensor_2d(ctx, DADE_TYPE_Q1_0, 128, 4);
        dade_tensor * t0 = dade_new_tensor_2d(ctx, DADE_TYPE_Q1_0, 128, 4);
        ASSERT_EQ(c.repack(t1, ones.data(), ones.size()), 0);
        ASSERT_EQ(c.repack(t0, zeros.data(), zeros.size()), 0);
        activations a(128, 8, c.IL, rng);
        float       p[4 * 4], q[4 * 4];
        c.gemm(128, p, 4, t1->data, a.groups.data(), 4, 4);
        c.gemm(128, q, 4, t0->data, a.groups.data(), 4, 4);
        for (int i = 0; i < 16; ++i) {
            ASSERT_NE(p[i], 0.0f);
            ASSERT_EQ(bits(q[i]), bits(-p[i])) << c.name << " at " << i;
        }

        std::vector<float> s(6 * 10, -7.0f);
        c.gemv(100, s.data(), 0, t1->data, a.rows.data(), 1, 4);
        c.gemm(100, s.data() + 10, 10, t1->data, a.groups.data(), 6, 6);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(bits(s[i]), 0u);
        }
        for (int r = 0; r < 5; ++r) {
            for (int col = 0; col < 10; ++col) {
                const float v = s[10 + r * 10 + col];
                if (r < 4 && col < 4) {
                    ASSERT_EQ(bits(v), 0u) << c.name << " row " << r;
                } else {
                    ASSERT_EQ(v, -7.0f) << c.name << " row " << r << " col " << col;
                }
            }
        }
    }
}

} // namespace

}  // namespace test_repack_kernels
