// q8_0 weights by several q8_0 activation rows through the register tiles,
// in their AVX-512 VNNI and AVX2 forms: every result the bits of
// dade_vec_dot_q8_0_q8_0 on its row pair (in the form the tiles' form
// stands for), called directly and through the product at several thread
// counts, and close to a plain double loop over the decoded blocks.

#include "test_cpu_util.h"
#include "dade-cpu/matmul.h"
#include "dade-cpu/matmul-q8-tiles.h"
#include "dade-cpu/quants.h"

#include <cmath>
#include <string>

namespace test_cpu_q8_tiles {

using namespace cpu_test;

namespace {

// Weight blocks of any bytes (-128 too) and scales of varied sizes and signs.
std::vector<block_q8_0> random_weights(std::mt19937 & rng, int64_t blocks) {
    std::vector<block_q8_0>        w((size_t) blocks);
    std::uniform_int_distribution<int> byte(-128, 127);
    test_util::uniform_float       scale(-0.05f, 0.05f);
    for (block_q8_0 & b : w) {
        b.d = dade_fp32_to_fp16(scale(rng));
        for (int8_t & q : b.qs) {
            q = (int8_t) byte(rng);
        }
    }
    return w;
}

// Activation rows as the product's converter makes them.
std::vector<block_q8_0> quantised_rows(std::mt19937 & rng, int64_t k, int64_t rows) {
    std::vector<float>      v((size_t) (k * rows));
    test_util::uniform_float u(-3.0f, 3.0f);
    for (float & f : v) {
        f = u(rng);
    }
    std::vector<block_q8_0> q((size_t) (k / QK8_0 * rows));
    for (int64_t r = 0; r < rows; ++r) {
        quantize_row_q8_0(v.data() + r * k, q.data() + r * (k / QK8_0), k);
    }
    return q;
}

float dot_bits(int64_t k, const block_q8_0 * x, const block_q8_0 * y) {
    float s;
    dade_vec_dot_q8_0_q8_0((int) k, &s, 0, x, 0, y, 0, 1);
    return s;
}

// The plain loop in double and the sum of the terms' magnitudes, its scale.
double plain_dot(int64_t k, const block_q8_0 * x, const block_q8_0 * y, double * mag) {
    double s = 0.0;
    *mag     = 0.0;
    for (int64_t b = 0; b < k / QK8_0; ++b) {
        const double d = (double) dade_fp16_to_fp32(x[b].d) * (double) dade_fp16_to_fp32(y[b].d);
        for (int e = 0; e < QK8_0; ++e) {
            const double t = d * x[b].qs[e] * y[b].qs[e];
            s += t;
            *mag += std::fabs(t);
        }
    }
    return s;
}

void expect_bits(float got, int64_t k, const block_q8_0 * x, const block_q8_0 * y, const std::string & where) {
    const float want = dot_bits(k, x, y);
    ASSERT_EQ(memcmp(&got, &want, 4), 0) << where << ": " << got << " against the dot product's " << want;
}

void expect_result(float got, int64_t k, const block_q8_0 * x, const block_q8_0 * y, const std::string & where) {
    expect_bits(got, k, x, y, where);
    double       mag;
    const double ref = plain_dot(k, x, y, &mag);
    ASSERT_NEAR(got, ref, 1e-5 * mag + 1e-30) << where << ": against the plain loop";
}

// The tiles called on nx weight rows by ny activation rows of `blocks`
// blocks each: the results (row j's at j * nx, NaN where none was written)
// and the rows left to the dot product.
struct tiles_call {
    std::vector<float> out;
    uint64_t           left;
};

tiles_call call_tiles(dade::cpu::q8_0_tiles_fn tiles, const std::vector<block_q8_0> & w,
                      const std::vector<block_q8_0> & a, int nx, int ny, int blocks) {
    tiles_call   r{std::vector<float>((size_t) nx * ny, NAN), 0};
    const void * ys[dade::cpu::Q8_0_TILES_MAX_COLS];
    float *      ds[dade::cpu::Q8_0_TILES_MAX_COLS];
    for (int j = 0; j < ny; ++j) {
        ys[j] = a.data() + (size_t) j * blocks;
        ds[j] = r.out.data() + (size_t) j * nx;
    }
    r.left = tiles(blocks * QK8_0, w.data(), blocks * sizeof(block_q8_0), nx, ys, ds, ny);
    return r;
}

// The tiles' forms, each with the dot product's form it gives the bits of
// (the AVX2 one while the quantised kernels are held to AVX2) and whether
// it leaves rows with a -128 quant to the dot product.
struct tiles_form {
    const char *             name;
    dade::cpu::q8_0_tiles_fn tiles;
    bool                     avx2;
    bool                     leaves_minus128;
};

const tiles_form kForms[] = {{"AVX-512 VNNI", dade::cpu::avx512::q8_0_tiles, false, true},
                             {"AVX2", dade::cpu::avx2::q8_0_tiles, true, false}};

// Whether this processor runs the form; while in scope the quantised
// kernels (the dot product, the converter and the product's pick) are held
// to the form's instruction set.
struct form_scope {
    explicit form_scope(const tiles_form & f) : runs(f.avx2 ? dade_cpu_quants_use_avx2() : dade_cpu_quants_use_avx512()) {
        dade_cpu_quants_limit_to_avx2(f.avx2);
    }
    ~form_scope() { dade_cpu_quants_limit_to_avx2(false); }
    const bool runs;
};

// body(form) for each form this processor runs, held to it.
template <class F> void for_each_form(F && body) {
    for (const tiles_form & f : kForms) {
        const form_scope scope(f);
        if (scope.runs) {
            body(f);
        }
    }
}

} // namespace

// Shapes that leave part tiles in both directions, rows with and without
// four-block steps and a tail of one to three blocks, and the most columns
// a call takes.
TEST(CpuQ8Tiles, EveryResultIsTheDotProductsBits) {
    struct shape {
        int nx, ny, blocks;
    };
    const shape shapes[] = {{1, 1, 1},  {4, 3, 8},   {5, 7, 7},   {13, 16, 37}, {6, 2, 2},
                            {3, 4, 3},  {9, 5, 261}, {8, 6, 96},  {2, 11, 10},
                            // weight rows past one slab of prepared steps (56
                            // rows at 65 steps): two whole slabs and a part one
                            {125, 5, 261},
                            // the most columns a call takes, rows of one and of
                            // two blocks of steps and a tail
                            {9, 64, 20}, {6, 33, 98},
                            // no weight rows or no activation rows: nothing
                            {0, 3, 8}, {3, 0, 8}};
    for_each_form([&](const tiles_form & f) {
        std::mt19937 rng(278);
        for (const shape & sh : shapes) {
            const int64_t                 k = (int64_t) sh.blocks * QK8_0;
            const std::vector<block_q8_0> w = random_weights(rng, (int64_t) sh.blocks * sh.nx);
            const std::vector<block_q8_0> a = quantised_rows(rng, k, sh.ny);
            const tiles_call              r = call_tiles(f.tiles, w, a, sh.nx, sh.ny, sh.blocks);
            ASSERT_EQ(r.left, 0u) << f.name;
            for (int j = 0; j < sh.ny; ++j) {
                for (int i = 0; i < sh.nx; ++i) {
                    expect_result(r.out[(size_t) j * sh.nx + i], k, w.data() + (size_t) i * sh.blocks,
                                  a.data() + (size_t) j * sh.blocks,
                                  std::string(f.name) + ", " + std::to_string(sh.nx) + " x " + std::to_string(sh.ny) +
                                      " rows of " + std::to_string(sh.blocks) + " blocks, result " +
                                      std::to_string(i) + ", " + std::to_string(j));
                }
            }
        }
    });
}

// An activation row with a -128 quant (which the converter never makes,
// but a row handed in as q8_0 may hold): the AVX-512 VNNI form leaves it to
// the dot product, whose sign steps wrap it, and names it by its bit in a
// 64-bit result (a row past the 32nd too, and a row whose -128 sits in a
// later block of steps than the first); the AVX2 form takes it by the AVX2
// dot product's own steps, the same wrapped integer. The rows around it
// still go by the tiles.
TEST(CpuQ8Tiles, RowWithMinus128IsLeftToTheDotProduct) {
    struct row_case {
        int nx, ny, blocks, bad_row, bad_block;
    };
    const row_case cases[] = {{5, 4, 9, 2, 5}, {6, 64, 12, 45, 0}, {9, 7, 200, 3, 150}};
    for_each_form([&](const tiles_form & f) {
        std::mt19937 rng(279);
        for (const row_case & rc : cases) {
            const int64_t                 k = (int64_t) rc.blocks * QK8_0;
            const std::vector<block_q8_0> w = random_weights(rng, (int64_t) rc.blocks * rc.nx);
            std::vector<block_q8_0>       a = quantised_rows(rng, k, rc.ny);
            a[(size_t) rc.bad_row * rc.blocks + rc.bad_block].qs[17] = -128;
            const tiles_call r = call_tiles(f.tiles, w, a, rc.nx, rc.ny, rc.blocks);
            ASSERT_EQ(r.left, f.leaves_minus128 ? (uint64_t) 1 << rc.bad_row : 0)
                << f.name << ", row " << rc.bad_row << " of " << rc.ny;
            for (int j = 0; j < rc.ny; ++j) {
                for (int i = 0; i < rc.nx; ++i) {
                    const float       got   = r.out[(size_t) j * rc.nx + i];
                    const std::string where = std::string(f.name) + ", " + std::to_string(rc.ny) + " rows, result " +
                                              std::to_string(i) + ", " + std::to_string(j);
                    const block_q8_0 * x = w.data() + (size_t) i * rc.blocks;
                    const block_q8_0 * y = a.data() + (size_t) j * rc.blocks;
                    if (j != rc.bad_row) {
                        expect_result(got, k, x, y, where);
                    } else if (f.leaves_minus128) {
                        EXPECT_TRUE(std::isnan(got)) << where << ": the row left alone was written";
                    } else {
                        expect_bits(got, k, x, y, where);
                    }
                }
            }
        }
    });
}

// Through the product (the blocked products held off, which would take
// these nodes first where they are built): many src1 rows of f32, weights
// broadcast over planes, in each form at 1, 2 and 4 threads, each result
// the dot product of its weight row and its converted row.
TEST(CpuQ8Tiles, ProductStoresTheDotProductsBitsAtAnyThreadCount) {
    struct shape {
        int64_t k, rows, cols, w_planes, x_planes;
    };
    // the last two in chunks of 64 by 64 (with a part chunk each way) at one
    // and two threads
    const shape shapes[] = {{32 * 13, 37, 11, 1, 1}, {3072, 18, 40, 1, 1}, {64, 7, 5, 1, 1}, {32 * 6, 10, 7, 2, 4},
                            {32 * 40, 200, 150, 1, 1}, {32 * 8, 130, 70, 1, 2}};
    dade_mul_mat_hold_off_blocked(true);
    std::mt19937 rng(280);
    for (const shape & sh : shapes) {
        context       ctx(16);
        dade_tensor * w = dade_new_tensor_3d(ctx, DADE_TYPE_Q8_0, sh.k, sh.rows, sh.w_planes);
        dade_tensor * x = dade_new_tensor_3d(ctx, DADE_TYPE_F32, sh.k, sh.cols, sh.x_planes);
        const std::vector<block_q8_0> wq = random_weights(rng, sh.k / QK8_0 * sh.rows * sh.w_planes);
        memcpy(w->data, wq.data(), dade_nbytes(w));
        fill_uniform(x, rng, -2.0f, 2.0f);
        dade_tensor * y  = dade_mul_mat(ctx, w, x);
        dade_cgraph * gf = graph_of(ctx, {y});
        for_each_form([&](const tiles_form & f) {
            for (int nt : {1, 2, 4}) {
                std::fill_n((float *) y->data, dade_nelements(y), NAN);
                ASSERT_EQ(compute(gf, nt), DADE_STATUS_SUCCESS);
                std::vector<block_q8_0> xq((size_t) (sh.k / QK8_0));
                for (int64_t p = 0; p < sh.x_planes; ++p) {
                    const int64_t wp = p / (sh.x_planes / sh.w_planes);
                    for (int64_t c = 0; c < sh.cols; ++c) {
                        quantize_row_q8_0((const float *) ((const char *) x->data + c * x->nb[1] + p * x->nb[2]),
                                          xq.data(), sh.k);
                        const float * out =
                            (const float *) ((const char *) y->data + c * y->nb[1] + p * y->nb[2]);
                        for (int64_t r = 0; r < sh.rows; ++r) {
                            const auto * wr =
                                (const block_q8_0 *) ((const char *) w->data + r * w->nb[1] + wp * w->nb[2]);
                            expect_result(out[r], sh.k, wr, xq.data(),
                                          std::string(f.name) + ", k " + std::to_string(sh.k) + " threads " +
                                              std::to_string(nt) + " plane " + std::to_string(p) + " row " +
                                              std::to_string(r) + " column " + std::to_string(c));
                        }
                    }
                }
            }
        });
    }
    dade_mul_mat_hold_off_blocked(false);
}

} // namespace test_cpu_q8_tiles
