// The blocked float matrix multiply.
//
// Reference: a scalar model in the kernels' own order (lane t of each dot
// product accumulates, by fused multiply-add, the products at positions t,
// t + 8, ... in increasing order; the eight lanes are reduced as
// (x0 + x4 + (x2 + x6)) + (x1 + x5 + (x3 + x7))), which the MUL_MAT results
// through the executor must equal bit for bit at every thread count. The
// entry's decision table and a row ending at an inaccessible page are
// checked directly.

#include "test_util.h"

#include "dade-cpu.h"
#include "dade-cpu/blockmm/sgemm.h"
#include "dade-quants.h"
#include "dade-cpu/dade-cpu-traits.h"
#include "dade-ops-basic.h"

#include <math.h>
#include <algorithm>
#include <random>
#include <sys/mman.h>
#include <unistd.h>

namespace test_blockmm {

using namespace test_util;

namespace {

// The kernels read the CPU backend's conversion tables.
const bool cpu_tables_ready = (dade_cpu_init(), true);

float model_dot(const std::vector<float> & a, const std::vector<float> & b) {
    float         lanes[8] = {};
    const float * x        = a.data();
    const float * y        = b.data();
    // (by pointer: the test objects are not optimised, and every output of
    // every case passes here)
    for (size_t l = 0, n = a.size(); l < n; ++l) {
        lanes[l % 8] = fmaf(x[l], y[l], lanes[l % 8]);
    }
    float s[4];
    for (int t = 0; t < 4; ++t) {
        s[t] = lanes[t] + lanes[t + 4];
    }
    return (s[0] + s[2]) + (s[1] + s[3]);
}

// A random value rounded to the operand type, so that the model sees the
// stored value; full mantissas make the order of the sums show.
float random_value(std::mt19937 & rng, enum dade_type t) {
    const float v = test_util::uniform_float(-1.0f, 1.0f)(rng);
    if (t == DADE_TYPE_F16) {
        return dade_fp16_to_fp32(dade_fp32_to_fp16(v));
    }
    if (t == DADE_TYPE_BF16) {
        return dade_bf16_to_fp32(dade_fp32_to_bf16(v));
    }
    return v;
}

// The float forms this processor runs: the AVX2 one, and the AVX-512 one
// (eight-row tiles) where it runs.
std::vector<blockmm_float_form> float_forms() {
    std::vector<blockmm_float_form> forms = {BLOCKMM_FLOAT_AVX2};
    if (dade_cpu_x86_avx512()) {
        forms.push_back(BLOCKMM_FLOAT_AVX512);
    }
    return forms;
}

// Restores the widest float form however the test ends.
struct form_limit {
    explicit form_limit(blockmm_float_form f) { blockmm_float_form_limit = f; }
    ~form_limit() { blockmm_float_form_limit = BLOCKMM_FLOAT_AVX512; }
};

// C = A × Bᵀ through the executor at 1, 2, 3, 4, 8 and 15 threads with every float
// form, every element of C (in its order of storage) bit for bit as wanted
// holds it; the first difference is reported with the element's place in
// its m × n matrix pair.
void check_product_at_every_thread_count(dade_context * ctx, dade_tensor * A, dade_tensor * B,
                                         const std::vector<float> & wanted) {
    const int64_t m = A->ne[1], n = B->ne[1];
    dade_tensor * C  = dade_mul_mat(ctx, A, B);
    dade_cgraph * gf = dade_new_graph(ctx);
    dade_build_forward_expand(gf, C);
    ASSERT_EQ((int64_t) wanted.size(), dade_nelements(C));
    for (blockmm_float_form form : float_forms()) {
        form_limit limit(form);
        for (int nt : {1, 2, 3, 4, 8, 15}) {
            dade_cplan           plan = dade_graph_plan(gf, nt, nullptr);
            std::vector<uint8_t> work(plan.work_size + 1);
            plan.work_data = work.data();
            // a form that left an element unwritten must not pass on the
            // previous form's result
            std::fill_n((float *) C->data, wanted.size(), NAN);
            ASSERT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
            for (size_t e = 0; e < wanted.size(); ++e) {
                const int64_t p = (int64_t) e / (m * n), i = (int64_t) e % m, j = (int64_t) e / m % n;
                ASSERT_EQ(bits(((const float *) C->data)[e]), bits(wanted[e]))
                    << "form " << form << ", " << nt << " threads, pair " << p << " (" << i << ", " << j << ")";
            }
        }
    }
}

// The same for one matrix pair, each element as want(i, j) gives it (the
// model runs once per element, before the runs it checks).
template <typename Want>
void check_at_every_thread_count(dade_context * ctx, dade_tensor * A, dade_tensor * B, Want want) {
    const int64_t m = A->ne[1], n = B->ne[1];
    std::vector<float> wanted(m * n);
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t i = 0; i < m; ++i) {
            wanted[j * m + i] = want(i, j);
        }
    }
    check_product_at_every_thread_count(ctx, A, B, wanted);
}

struct pair_case {
    const char *   name;
    enum dade_type a, b;
};

class Blockmm : public ::testing::TestWithParam<pair_case> {};

void PrintTo(const pair_case & c, std::ostream * os) {
    *os << c.name;
}

TEST_P(Blockmm, EqualsTheScalarModelAtEveryThreadCount) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no float kernels on this processor";
    }
    const pair_case & pc = GetParam();
    struct {
        int64_t m, n, k;
    } shapes[] = {{64, 5, 16}, {24, 7, 9}, {12, 512, 13}, {16, 2, 7}, {32, 3, 40}, {4, 4, 8}, {16, 8, 3},
                  // long dot products, computed in slices of positions: a
                  // tail after the last slice, none, and several column
                  // blocks with the last slice shorter than the others
                  {64, 13, 525}, {16, 4, 512}, {32, 110, 1031}, {32, 110, 2100}, {16, 75, 4096},
                  // around the longest row read whole (4 KiB) and the
                  // slices of 2 KiB: whole slices then only a tail, a last
                  // slice of one step, and the longest whole row
                  {16, 6, 1029}, {8, 9, 1032}, {16, 6, 1024}, {16, 5, 2048}, {8, 7, 2055},
                  // the four-row tiles' slices of 4 KiB: a last slice of one
                  // step before the tail (1024 floats, or 2048 halves, then
                  // 8 and a tail of 5 or 3), and three whole slices, one
                  // step and a tail
                  {8, 7, 1037}, {8, 5, 2059}, {16, 7, 3085},
                  // two column blocks of the widest f32 blocks, counted in
                  // pairs of tiles: the second ends with a tile of width 2
                  // alone
                  {16, 230, 1031},
                  // pairs of f32 tiles of width 3 whose last slice ends
                  // with one step after whole double steps, alone and
                  // after a whole slice, then a tail
                  {16, 12, 40}, {16, 12, 555},
                  // rows read whole by row groups that walk the column
                  // blocks in turn forward and backward: three blocks, and
                  // one block ending with two tiles of width 2
                  {32, 200, 64}, {24, 100, 2048},
                  // rows read whole on one thread, tile by tile for every
                  // row group of two jobs' stripes (f16 by f32): stripes of
                  // 16, 8 and 4 rows in pairs and one alone at the end,
                  // several column blocks, tiles of width 2 at a block's
                  // end, a last single step after double steps, one double
                  // step and one step, rows shorter than a step
                  {48, 77, 1032}, {32, 113, 24}, {40, 29, 520}, {20, 11, 2048}, {16, 40, 12}, {64, 3, 2040},
                  // sliced rows on one thread, tile by tile over two jobs'
                  // stripes, their sums carried per slice: stripes of 16
                  // and 8 rows in a pair and one alone at the end, two
                  // column blocks with a tile of width 2 at the end, tiles
                  // of width 2 only, a last slice of double steps or of one
                  // step, then a tail
                  {48, 110, 2100}, {24, 4, 2059},
                  // one thread's widest column blocks of f16 rows by f32
                  // rows in the AVX-512 form: one block of 142 tiles (a
                  // tile of width 2 alone at its end), and two of 100
                  {16, 425, 1100}, {16, 600, 1100},
                  // the AVX-512 form's first sweep of a block filling its
                  // copy of B as it goes: a pair of tiles of width 2 and an
                  // odd tile of width 3 copied apart beside it, three
                  // slices then a last of one double step; one pair and a
                  // tile alone, nine row groups (a thread's first job in a
                  // block at every thread count), two slices and a tail
                  {24, 103, 1552}, {72, 9, 1037},
                  // the AVX-512 form's last slice filling the copy of B and
                  // widening A in its pairs as they put their sums into C:
                  // one slice, first and last, of whole double steps (and
                  // of one); a last slice of two double steps after two
                  // whole ones
                  {48, 103, 512}, {16, 9, 16}, {32, 30, 1056},
                  // the AVX-512 form's last slice of at most a quarter of
                  // its 512 positions joined to the one before it: rows of
                  // 576 (SmolLM2-135M's) in one slice, 640 (the longest
                  // joined), 648 (not joined), a joined slice after a whole
                  // one (1100), none after two (1165: 512, 512, 136 and a
                  // tail), and one of 73 steps and a tail (588)
                  {48, 103, 576}, {16, 30, 640}, {16, 30, 648}, {24, 40, 1100}, {16, 9, 1165}, {32, 12, 588}};
    std::mt19937 rng(149);
    for (const auto & sh : shapes) {
      // A's data on either half of a 32-byte line (a leading tensor of 16
      // or 32 bytes): rows that start on a whole vector are read in place,
      // the others through an aligned copy
      for (int lead : {4, 8}) {
        SCOPED_TRACE(testing::Message() << "m " << sh.m << " n " << sh.n << " k " << sh.k << " lead " << lead);
        Context ctx(1 << 24, false);
        dade_new_tensor_1d(ctx, DADE_TYPE_F32, lead);
        dade_tensor * A = dade_new_tensor_2d(ctx, pc.a, sh.k, sh.m);
        dade_tensor * B = dade_new_tensor_2d(ctx, pc.b, sh.k, sh.n);
        std::vector<std::vector<float>> av(sh.m, std::vector<float>(sh.k)), bv(sh.n, std::vector<float>(sh.k));
        auto put = [](dade_tensor * t, int64_t i, int64_t l, float v) {
            char * p = (char *) t->data + i * t->nb[1] + l * t->nb[0];
            if (t->type == DADE_TYPE_F32) {
                memcpy(p, &v, 4);
            } else if (t->type == DADE_TYPE_F16) {
                const dade_fp16_t h = dade_fp32_to_fp16(v);
                memcpy(p, &h, 2);
            } else {
                const dade_bf16_t h = dade_fp32_to_bf16(v);
                memcpy(p, &h, 2);
            }
        };
        for (int64_t i = 0; i < sh.m; ++i) {
            for (int64_t l = 0; l < sh.k; ++l) {
                put(A, i, l, av[i][l] = random_value(rng, pc.a));
            }
        }
        for (int64_t j = 0; j < sh.n; ++j) {
            for (int64_t l = 0; l < sh.k; ++l) {
                put(B, j, l, bv[j][l] = random_value(rng, pc.b));
            }
        }
        check_at_every_thread_count(ctx, A, B, [&](int64_t i, int64_t j) { return model_dot(av[i], bv[j]); });
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, Blockmm,
                         ::testing::Values(pair_case{"f32_f32", DADE_TYPE_F32, DADE_TYPE_F32},
                                           pair_case{"f16_f16", DADE_TYPE_F16, DADE_TYPE_F16},
                                           pair_case{"f16_f32", DADE_TYPE_F16, DADE_TYPE_F32},
                                           pair_case{"bf16_bf16", DADE_TYPE_BF16, DADE_TYPE_BF16}),
                         [](const auto & info) { return std::string(info.param.name); });

// ---- Block-quantised family -----------------------------------------------------

// The 32 values of a block by the formats' own rules.
void block_values(enum dade_type t, const uint8_t * blk, int v[32], float & d) {
    uint16_t h;
    memcpy(&h, blk, 2);
    d = dade_fp16_to_fp32(h);
    static const int8_t iq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
    for (int e = 0; e < 32; ++e) {
        switch (t) {
            case DADE_TYPE_Q8_0: v[e] = (int8_t) blk[2 + e]; break;
            case DADE_TYPE_Q4_0: v[e] = (e < 16 ? (blk[2 + e] & 15) : (blk[2 + e - 16] >> 4)) - 8; break;
            case DADE_TYPE_Q5_0: {
                uint32_t qh;
                memcpy(&qh, blk + 2, 4);
                const int nib = e < 16 ? (blk[6 + e] & 15) : (blk[6 + e - 16] >> 4);
                v[e]          = (nib | (int) (((qh >> e) & 1) << 4)) - 16;
                break;
            }
            default: v[e] = iq4nl[e < 16 ? (blk[2 + e] & 15) : (blk[2 + e - 16] >> 4)]; break;
        }
    }
}

// A row of k blocks by block_values: 32 values and one scale per block.
struct DecodedRow {
    std::vector<int>   v;
    std::vector<float> d;
};

DecodedRow decode_row(enum dade_type t, const uint8_t * row, int64_t k) {
    DecodedRow out{std::vector<int>(32 * k), std::vector<float>(k)};
    for (int64_t l = 0; l < k; ++l) {
        block_values(t, row + l * dade_type_size(t), out.v.data() + 32 * l, out.d[l]);
    }
    return out;
}

// The rows decoded once each, not once per pair: the model's products are
// the same, in the same order.
float model_q0(const DecodedRow & a, const DecodedRow & b, int64_t k) {
    float lanes[8] = {};
    for (int64_t l = 0; l < k; ++l) {
        const int * va    = a.v.data() + 32 * l;
        const int * vb    = b.v.data() + 32 * l;
        const float scale = a.d[l] * b.d[l];
        for (int q = 0; q < 8; ++q) {
            int p = 0;
            for (int t = 4 * q; t < 4 * q + 4; ++t) {
                p += va[t] * vb[t];
            }
            lanes[q] = fmaf(scale, (float) p, lanes[q]);
        }
    }
    float s[4];
    for (int t = 0; t < 4; ++t) {
        s[t] = lanes[t] + lanes[t + 4];
    }
    return (s[0] + s[2]) + (s[1] + s[3]);
}

float model_q0(enum dade_type ta, const uint8_t * a, const uint8_t * b, int64_t k) {
    return model_q0(decode_row(ta, a, k), decode_row(DADE_TYPE_Q8_0, b, k), k);
}

// Every instruction form the processor has, each thread's share computed
// one after the other (the family shares nothing between threads), equals
// the scalar model bit for bit.
void check_q0_forms(enum dade_type ta, int64_t m, int64_t n, int64_t k, const uint8_t * ab, const uint8_t * bq) {
    const size_t                 ra = dade_row_size(ta, 32 * k), rb = dade_row_size(DADE_TYPE_Q8_0, 32 * k);
    std::vector<blockmm_q0_form> forms = {BLOCKMM_Q0_AVX2};
    if (dade_cpu_x86_avx_vnni()) {
        forms.push_back(BLOCKMM_Q0_AVXVNNI);
    }
    blockmm_q0_form best;
    if (blockmm_q0_best_form(best, ta, n) && best == BLOCKMM_Q0_AVX512VNNI) {
        forms.push_back(BLOCKMM_Q0_AVX512VNNI);
    }
    std::vector<DecodedRow> rows_a, rows_b;
    for (int64_t i = 0; i < m; ++i) {
        rows_a.push_back(decode_row(ta, ab + i * ra, k));
    }
    for (int64_t j = 0; j < n; ++j) {
        rows_b.push_back(decode_row(DADE_TYPE_Q8_0, bq + j * rb, k));
    }
    std::vector<float> wanted(m * n);
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t i = 0; i < m; ++i) {
            wanted[j * m + i] = model_q0(rows_a[i], rows_b[j], k);
        }
    }
    for (blockmm_q0_form form : forms) {
        // one thread, shares smaller than a group of tiles, and more threads
        // than groups (15: every core of a machine that has them)
        for (int nt : {1, 2, 3, 4, 8, 15}) {
            std::vector<float> out(m * n, NAN);
            for (int ith = 0; ith < nt; ++ith) {
                dade_compute_params params = {};
                params.ith                 = ith;
                params.nth                 = nt;
                blockmm_q0_gemm_avx2(&params, m, n, k, ab, (int64_t) (ra / dade_type_size(ta)), bq,
                                     (int64_t) (rb / dade_type_size(DADE_TYPE_Q8_0)), out.data(), m, ta, form);
            }
            for (int64_t j = 0; j < n; ++j) {
                for (int64_t i = 0; i < m; ++i) {
                    ASSERT_EQ(bits(out[j * m + i]), bits(wanted[j * m + i]))
                        << "form " << form << ", " << nt << " threads, (" << i << ", " << j << ")";
                }
            }
        }
    }
}

TEST(BlockmmQuantised, EqualsTheScalarModelForEveryThreadSplit) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP();
    }
    struct {
        int64_t m, n, k; // k in blocks
    } shapes[] = {
        {10, 5, 3}, {7, 7, 3}, {3, 3, 3}, {1, 2, 3}, {64, 33, 3},
        {9, 150, 3},  // several blocks of columns
        {16, 6, 130}, // dot products taken in slices of blocks
        {72, 5, 66},  // more rows of A than wait between slices
        {42, 67, 70},  // slices, blocks of columns and both margins at once
        {8, 4, 2},     // a dot product of two blocks
        {8, 66, 1700}, // rows of B too long to keep widened whole, and a block short enough
        {8, 262, 40},  // slices under several groups of 64 tiles, and a margin of B
        {23, 9, 18},   // 576 values, one slice, margins of both on every tile column
    };
    std::mt19937 rng(157);
    for (enum dade_type ta : {DADE_TYPE_Q8_0, DADE_TYPE_Q4_0, DADE_TYPE_Q5_0, DADE_TYPE_IQ4_NL}) {
        for (const auto & sh : shapes) {
            SCOPED_TRACE(testing::Message() << dade_type_name(ta) << " m " << sh.m << " n " << sh.n << " k "
                                            << sh.k);
            const int64_t k = sh.k;
            Context       ctx(1 << 22, false);
            dade_tensor * A = dade_new_tensor_2d(ctx, ta, 32 * k, sh.m);
            uint8_t *     ab = (uint8_t *) A->data;
            for (size_t i = 0; i < dade_nbytes(A); ++i) {
                ab[i] = (uint8_t) rng();
            }
            for (int64_t r = 0; r < sh.m * k; ++r) { // finite scales
                const uint16_t h = dade_fp32_to_fp16(test_util::uniform_float(-1.0f, 1.0f)(rng));
                memcpy(ab + r * dade_type_size(ta), &h, 2);
            }
            std::vector<float> bv(32 * k * sh.n);
            for (auto & v : bv) {
                v = test_util::uniform_float(-2.0f, 2.0f)(rng);
            }
            // the activations as the driver converts them
            std::vector<uint8_t> bq(dade_row_size(DADE_TYPE_Q8_0, 32 * k) * sh.n);
            dade_get_type_traits_cpu(DADE_TYPE_Q8_0)->from_float(bv.data(), bq.data(), 32 * k * sh.n);

            check_q0_forms(ta, sh.m, sh.n, k, ab, bq.data());
        }
    }
}

// The largest four-product sums the formats allow, in every lane and block,
// of either sign: a conversion of the integer sums that is exact only for
// small values, or that loses their sign, shows here.
TEST(BlockmmQuantised, LargestSumsAreExact) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP();
    }
    struct {
        const char *   name;
        enum dade_type ta;
        uint8_t        a, b; // every value byte of A, of B
    } cases[] = {
        {"q8_0 -128 by -127", DADE_TYPE_Q8_0, 0x80, 0x81}, // 4 · 128 · 127 per lane
        {"q8_0 -128 by 127", DADE_TYPE_Q8_0, 0x80, 0x7F},
        {"q8_0 127 by 127", DADE_TYPE_Q8_0, 0x7F, 0x7F},
        {"q4_0 -8 by 127", DADE_TYPE_Q4_0, 0x00, 0x7F},
        {"q4_0 7 by -127", DADE_TYPE_Q4_0, 0xFF, 0x81},
    };
    const int64_t m = 12, n = 6, k = 70;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const size_t         sa = dade_type_size(c.ta), sb = dade_type_size(DADE_TYPE_Q8_0);
        std::vector<uint8_t> a(sa * m * k, c.a), b(sb * n * k, c.b);
        // scales a power of two apart from block to block, so that the
        // block-order sums stay exact and any lost or doubled block shows
        for (int64_t r = 0; r < m * k; ++r) {
            const uint16_t h = dade_fp32_to_fp16(r % 2 ? 0.5f : 1.0f);
            memcpy(a.data() + r * sa, &h, 2);
        }
        for (int64_t r = 0; r < n * k; ++r) {
            const uint16_t h = dade_fp32_to_fp16(r % 3 ? 0.25f : 2.0f);
            memcpy(b.data() + r * sb, &h, 2);
        }
        check_q0_forms(c.ta, m, n, k, a.data(), b.data());
    }
}

TEST(BlockmmPlan, DecisionTable) {
    struct {
        int64_t m, n;
        int     nth;
        bool    taken;
        int     bm, rn;
    } table[] = {
        {6, 8, 1, false, 0, 0},  {12, 8, 1, true, 1, 3},  {24, 8, 1, true, 2, 3}, {64, 8, 4, true, 4, 3},
        {64, 8, 8, true, 2, 3},  {16, 2, 1, true, 4, 2},  {16, 3, 1, true, 4, 3}, {16, 4, 1, true, 4, 2},
        {16, 5, 1, true, 4, 3},  {16, 1000, 1, true, 4, 3},
    };
    for (const auto & c : table) {
        blockmm_plan p{};
        EXPECT_EQ(blockmm_float_plan(c.m, c.n, c.nth, p), c.taken) << c.m << "x" << c.n;
        if (c.taken) {
            EXPECT_EQ(p.bm, c.bm) << c.m << "x" << c.n << " nth " << c.nth;
            EXPECT_EQ(p.rn, c.rn) << c.m << "x" << c.n;
        }
    }
}

TEST(BlockmmPlan, DeclinedPairs) {
    dade_compute_params params = {};
    params.nth = 1;
    float dummy[64] = {};
    struct {
        int64_t n;
        int     a, b, c;
    } table[] = {
        {1, DADE_TYPE_F32, DADE_TYPE_F32, DADE_TYPE_F32},  // one row of B
        {8, DADE_TYPE_F32, DADE_TYPE_F32, DADE_TYPE_F16},  // C not f32
        {8, DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_F32},
        {8, DADE_TYPE_BF16, DADE_TYPE_F32, DADE_TYPE_F32},
        {8, DADE_TYPE_Q4_0, DADE_TYPE_F32, DADE_TYPE_F32},  // not yet converted to q8_0
        {8, DADE_TYPE_Q4_1, DADE_TYPE_Q8_1, DADE_TYPE_F32},
    };
    for (const auto & c : table) {
        EXPECT_FALSE(blockmm_sgemm(&params, 16, c.n, 8, dummy, 8, dummy, 8, dummy, 16, c.a, c.b, c.c))
            << c.a << " x " << c.b << " -> " << c.c;
    }
}

bool has_q0_form(int at, int64_t n) {
    blockmm_q0_form form;
    return blockmm_q0_best_form(form, at, n);
}

// Takes the AVX2 form however the test ends.
struct force_avx2 {
    force_avx2() { dade_blockmm_q0_force_avx2(true); }
    ~force_avx2() { dade_blockmm_q0_force_avx2(false); }
};

// The entry takes the block-quantised pairs where a form was measured
// faster than the driver's loop: a vpdpbusd form for every shape, the AVX2
// form from 4 rows of B on, 8 for q4_0 (fewer keep the loop), at every
// thread count alike; and then writes what the kernel writes.
TEST(BlockmmPlan, QuantisedPairsTakenWhereAFormIsFaster) {
    const int64_t m = 8, k = 2; // k in blocks
    std::mt19937 rng(163);
    const struct {
        int     at;
        int64_t fewest; // rows of B from which the AVX2 form is taken
    } types[] = {{DADE_TYPE_Q8_0, 4}, {DADE_TYPE_Q4_0, 8}, {DADE_TYPE_Q5_0, 4}, {DADE_TYPE_IQ4_NL, 4}};
    for (const auto & t : types) {
        const int  at   = t.at;
        const bool vnni = dade_cpu_x86_avx_vnni() || dade_cpu_x86_avx512();
        // every processor with AVX2 takes these rows and more; fewer, only
        // where vpdpbusd runs (an AVX-512 processor without its VNNI form
        // leaves them to the loop too)
        EXPECT_EQ(has_q0_form(at, t.fewest), dade_cpu_x86_avx2()) << dade_type_name((dade_type) at);
        EXPECT_EQ(has_q0_form(at, 512), dade_cpu_x86_avx2()) << dade_type_name((dade_type) at);
        if (!vnni) {
            EXPECT_FALSE(has_q0_form(at, t.fewest - 1)) << dade_type_name((dade_type) at);
            EXPECT_FALSE(has_q0_form(at, 2)) << dade_type_name((dade_type) at);
        }
        for (int64_t n : {2, 3, 4, 7, 8, 9}) {
            std::vector<block_q8_0> b(n * k);
            for (block_q8_0 & blk : b) {
                blk.d = dade_fp32_to_fp16(0.25f);
                for (int8_t & q : blk.qs) {
                    q = (int8_t) (rng() % 255 - 127);
                }
            }
            const size_t         bs = dade_type_size((dade_type) at), ra = bs * k;
            std::vector<uint8_t> a(ra * m);
            for (auto & x : a) {
                x = (uint8_t) rng();
            }
            for (int64_t r = 0; r < m * k; ++r) { // finite scales
                const uint16_t h = dade_fp32_to_fp16(0.5f + (float) r / 64);
                memcpy(&a[r * bs], &h, 2);
            }
            for (int nth : {1, 2, 8}) {
                dade_compute_params params = {};
                params.nth                 = nth;
                std::vector<float> got(m * n, NAN);
                // every thread's share in turn (no pool: shares by thread index)
                bool taken = true;
                for (int ith = 0; ith < nth; ++ith) {
                    params.ith = ith;
                    taken = blockmm_sgemm(&params, m, n, k, a.data(), k, b.data(), k, got.data(), m, at,
                                          DADE_TYPE_Q8_0, DADE_TYPE_F32) &&
                            taken;
                }
                ASSERT_EQ(taken, has_q0_form(at, n)) << dade_type_name((dade_type) at) << " n " << n << " nth " << nth;
                if (!taken) {
                    continue;
                }
                for (int64_t j = 0; j < n; ++j) {
                    for (int64_t i = 0; i < m; ++i) {
                        const float want = model_q0((dade_type) at, &a[i * ra], (const uint8_t *) &b[j * k], k);
                        EXPECT_EQ(bits(got[j * m + i]), bits(want))
                            << dade_type_name((dade_type) at) << " n " << n << " " << i << ", " << j;
                    }
                }
            }
        }
    }
}

// MUL_MAT nodes of quantised weights through the executor: f32 activations
// converted to q8_0 and handed to the blocked product (second attempt),
// whose 4 × 2 tiles the threads take in groups through the pool's counter.
// Every result equals the scalar model on the converted rows, at every
// thread count: margins of A and B rows, one and several groups of rows and
// of columns, long dot products.
TEST(BlockmmQuantised, ThroughTheExecutorAtEveryThreadCount) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no quantised blocked form on this processor";
    }
    // where the entry would decline the shape, the AVX2 form takes it
    force_avx2 force;
    struct {
        int64_t m, n, k;
    } shapes[] = {{37, 9, 5}, {68, 34, 3}, {260, 70, 2}, {4, 2, 1}, {16, 66, 0},
                  // dot products of more than one slice of blocks, the last
                  // one short; groups of 64 rows of A
                  {264, 6, 130}, {40, 5, 65}};
    std::mt19937 rng(167);
    for (enum dade_type ta : {DADE_TYPE_Q8_0, DADE_TYPE_Q4_0, DADE_TYPE_Q5_0, DADE_TYPE_IQ4_NL}) {
        for (const auto & sh : shapes) {
            SCOPED_TRACE(testing::Message() << dade_type_name(ta) << " m " << sh.m << " n " << sh.n << " k " << sh.k);
            Context       ctx(1 << 24, false);
            const int64_t kv = 32 * std::max<int64_t>(sh.k, 1);
            dade_tensor * A  = dade_new_tensor_2d(ctx, ta, kv, sh.m);
            dade_tensor * B  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kv, sh.n);
            uint8_t *     ab = (uint8_t *) A->data;
            for (size_t i = 0; i < dade_nbytes(A); ++i) {
                ab[i] = (uint8_t) rng();
            }
            const size_t ra = dade_row_size(ta, kv), rb = dade_row_size(DADE_TYPE_Q8_0, kv);
            for (int64_t r = 0; r < sh.m * kv / 32; ++r) { // finite scales
                const uint16_t h = dade_fp32_to_fp16(test_util::uniform_float(-1.0f, 1.0f)(rng));
                memcpy(ab + r * dade_type_size(ta), &h, 2);
            }
            float * bf = (float *) B->data;
            for (int64_t i = 0; i < sh.n * kv; ++i) {
                bf[i] = test_util::uniform_float(-2.0f, 2.0f)(rng);
            }
            std::vector<uint8_t> bq(rb * sh.n);
            dade_get_type_traits_cpu(DADE_TYPE_Q8_0)->from_float(bf, bq.data(), sh.n * kv);
            // k = 0: views of no blocks
            dade_tensor * Av = sh.k > 0 ? A : dade_view_2d(ctx, A, 0, sh.m, A->nb[1], 0);
            dade_tensor * Bv = sh.k > 0 ? B : dade_view_2d(ctx, B, 0, sh.n, B->nb[1], 0);
            check_at_every_thread_count(ctx, Av, Bv, [&](int64_t i, int64_t j) {
                return model_q0(ta, ab + i * ra, bq.data() + j * rb, sh.k);
            });
        }
    }
}

// Long rows of B are read from a copy made during the product (f16 rows
// widened on the way); a second product over the same tensors after B's
// values changed must read the new values, not a copy left from the first.
TEST(Blockmm, NewValuesOfBAreReadByTheNextProduct) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP();
    }
    // three slices of positions, two column blocks
    const int64_t m = 16, n = 110, k = 2100;
    const struct {
        enum dade_type a, b;
    } pairs[] = {{DADE_TYPE_F32, DADE_TYPE_F32}, {DADE_TYPE_F16, DADE_TYPE_F16}, {DADE_TYPE_F16, DADE_TYPE_F32}};
    std::mt19937 rng(157);
    for (const auto & pr : pairs) {
        SCOPED_TRACE(testing::Message() << dade_type_name(pr.a) << " x " << dade_type_name(pr.b));
        Context       ctx(1 << 24, false);
        dade_tensor * A = dade_new_tensor_2d(ctx, pr.a, k, m);
        dade_tensor * B = dade_new_tensor_2d(ctx, pr.b, k, n);
        // element l of row i of t, stored as t's type
        auto put = [](dade_tensor * t, int64_t i, int64_t l, float v) {
            if (t->type == DADE_TYPE_F32) {
                ((float *) t->data)[i * t->ne[0] + l] = v;
            } else {
                ((dade_fp16_t *) t->data)[i * t->ne[0] + l] = dade_fp32_to_fp16(v);
            }
        };
        std::vector<std::vector<float>> av(m, std::vector<float>(k)), bv(n, std::vector<float>(k));
        for (int64_t i = 0; i < m; ++i) {
            for (int64_t l = 0; l < k; ++l) {
                put(A, i, l, av[i][l] = random_value(rng, pr.a));
            }
        }
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(testing::Message() << "round " << round);
            for (int64_t j = 0; j < n; ++j) {
                for (int64_t l = 0; l < k; ++l) {
                    put(B, j, l, bv[j][l] = random_value(rng, pr.b));
                }
            }
            check_at_every_thread_count(ctx, A, B, [&](int64_t i, int64_t j) { return model_dot(av[i], bv[j]); });
        }
    }
}

// Products of many matrix pairs (attention's batches and heads), each small
// enough that the tasks take pairs whole, or too large for that, or too few
// for every task to take several: every element of every pair, A broadcast
// over B's planes or not, equals the scalar model bit for bit at 1, 2, 3 and
// 8 threads (a pair skipped, taken twice or read from the wrong planes
// shows).
TEST(Blockmm, ManyPairsEqualTheScalarModelAtEveryThreadCount) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP();
    }
    const struct {
        int64_t m, n, k, ne2, ne3, a2, a3;
    } shapes[] = {
        {16, 7, 16, 40, 1, 40, 1},  // whole at every thread count
        {12, 5, 9, 9, 1, 3, 1},     // A broadcast over three planes each; whole at 2 threads only
        {8, 3, 33, 5, 3, 1, 1},     // one A for fifteen pairs over two axes
        {4, 2, 8, 7, 2, 7, 2},      // the least tile and an odd count of pairs
        {32, 512, 260, 9, 1, 9, 1}, // pairs above the size taken whole
    };
    const struct {
        enum dade_type a, b;
    } types[] = {{DADE_TYPE_F32, DADE_TYPE_F32}, {DADE_TYPE_F16, DADE_TYPE_F32}};
    std::mt19937 rng(163);
    for (const auto & ty : types) {
        for (const auto & sh : shapes) {
            SCOPED_TRACE(testing::Message() << dade_type_name(ty.a) << " m " << sh.m << " n " << sh.n << " k " << sh.k
                                            << " pairs " << sh.ne2 << " x " << sh.ne3);
            Context       ctx(1 << 26, false);
            dade_tensor * A = dade_new_tensor_4d(ctx, ty.a, sh.k, sh.m, sh.a2, sh.a3);
            dade_tensor * B = dade_new_tensor_4d(ctx, ty.b, sh.k, sh.n, sh.ne2, sh.ne3);
            // row r of a tensor's rows in order (plane by plane)
            std::vector<std::vector<float>> av(sh.m * sh.a2 * sh.a3, std::vector<float>(sh.k));
            std::vector<std::vector<float>> bv(sh.n * sh.ne2 * sh.ne3, std::vector<float>(sh.k));
            for (size_t r = 0; r < av.size(); ++r) {
                for (int64_t l = 0; l < sh.k; ++l) {
                    const float v = av[r][l] = random_value(rng, ty.a);
                    if (ty.a == DADE_TYPE_F32) {
                        ((float *) A->data)[r * sh.k + l] = v;
                    } else {
                        ((dade_fp16_t *) A->data)[r * sh.k + l] = dade_fp32_to_fp16(v);
                    }
                }
            }
            for (size_t r = 0; r < bv.size(); ++r) {
                for (int64_t l = 0; l < sh.k; ++l) {
                    ((float *) B->data)[r * sh.k + l] = bv[r][l] = random_value(rng, ty.b);
                }
            }
            const int64_t      pairs = sh.ne2 * sh.ne3, per = sh.m * sh.n;
            std::vector<float> wanted(pairs * per);
            for (int64_t i3 = 0; i3 < sh.ne3; ++i3) {
                for (int64_t i2 = 0; i2 < sh.ne2; ++i2) {
                    const int64_t p = i3 * sh.ne2 + i2;
                    const int64_t q = (i3 / (sh.ne3 / sh.a3)) * sh.a2 + i2 / (sh.ne2 / sh.a2);
                    for (int64_t j = 0; j < sh.n; ++j) {
                        for (int64_t i = 0; i < sh.m; ++i) {
                            wanted[p * per + j * sh.m + i] = model_dot(av[q * sh.m + i], bv[p * sh.n + j]);
                        }
                    }
                }
            }
            check_product_at_every_thread_count(ctx, A, B, wanted);
        }
    }
}

// Rows of odd length of 16-bit elements that end where an inaccessible page
// begins: the tail step reads exactly the remaining elements, and f16 rows
// read in place by the sliced tiles' written-out steps nothing past them.
TEST(Blockmm, OddRowsEndingAtAProtectedPageReadNothingBeyond) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP();
    }
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    const struct {
        int64_t k, m, n;
    } shapes[] = {
        // eight rows by four: one pair of tiles of the AVX-512 form
        {13, 8, 4},
        // sliced rows (two whole slices, one of 16 positions and a tail of
        // 7) in 4 × 3 tiles
        {2071, 8, 3},
    };
    for (const auto & sh : shapes) {
      const int64_t k = sh.k, m = sh.m, n = sh.n;
      for (enum dade_type t : {DADE_TYPE_F16, DADE_TYPE_BF16}) {
        SCOPED_TRACE(testing::Message() << dade_type_name(t) << " k " << k);
        const size_t row = (size_t) k * 2;
        // A's pages, a guard page, B's pages, a guard page
        const size_t pa = (m * row + page - 1) / page, pb = (n * row + page - 1) / page;
        const size_t size = (pa + pb + 2) * page;
        char * mem = (char *) mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        ASSERT_EQ(mprotect(mem + pa * page, page, PROT_NONE), 0);
        ASSERT_EQ(mprotect(mem + (pa + pb + 1) * page, page, PROT_NONE), 0);
        char *       a   = mem + pa * page - m * row; // A's last row ends at the page
        char *       b   = mem + (pa + pb + 1) * page - n * row;
        std::vector<std::vector<float>> av(m, std::vector<float>(k)), bv(n, std::vector<float>(k));
        std::mt19937 rng(151);
        for (int64_t i = 0; i < m; ++i) {
            for (int64_t l = 0; l < k; ++l) {
                av[i][l] = random_value(rng, t);
                const uint16_t h = t == DADE_TYPE_F16 ? dade_fp32_to_fp16(av[i][l]) : dade_fp32_to_bf16(av[i][l]).bits;
                memcpy(a + i * row + l * 2, &h, 2);
            }
        }
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t l = 0; l < k; ++l) {
                bv[j][l] = random_value(rng, t);
                const uint16_t h = t == DADE_TYPE_F16 ? dade_fp32_to_fp16(bv[j][l]) : dade_fp32_to_bf16(bv[j][l]).bits;
                memcpy(b + j * row + l * 2, &h, 2);
            }
        }
        Context       ctx(dade_tensor_overhead() * 4 + dade_graph_overhead() + 4096, false);
        Context       meta(dade_tensor_overhead() * 4, true);
        dade_tensor * A = dade_new_tensor_2d(meta, t, k, m);
        dade_tensor * B = dade_new_tensor_2d(meta, t, k, n);
        A->data         = a;
        B->data         = b;
        check_at_every_thread_count(ctx, A, B, [&](int64_t i, int64_t j) { return model_dot(av[i], bv[j]); });
        munmap(mem, size);
      }
    }
}

} // namespace

}  // namespace test_blockmm
