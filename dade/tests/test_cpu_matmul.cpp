// Matrix-product drivers: MUL_MAT for every weight type with a dot product
// and MUL_MAT_ID, against a double-precision reference on the same
// (dequantised) operands, and bit-identical at every thread count.

#include "test_cpu_util.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/dade-cpu-traits.h"
#include "dade-cpu/matmul.h"
#include "dade-cpu/matmul-panel.h"
#include "dade-cpu/matmul-tiles.h"
#include "dade-cpu/ops-attn-rows.h"
#include "dade-cpu/quants.h"
#include "dade-cpu/vec.h"
#include "dade-quantize.h"
#include "dade-quants.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace test_cpu_matmul {

using namespace cpu_test;

namespace {

dade_to_float_t dequantizer(dade_type t) {
    switch (t) {
        case DADE_TYPE_F16:     return (dade_to_float_t) dade_fp16_to_fp32_row;
        case DADE_TYPE_BF16:    return (dade_to_float_t) dade_bf16_to_fp32_row;
        case DADE_TYPE_Q4_0:    return dequantize_row_q4_0;
        case DADE_TYPE_Q4_1:    return dequantize_row_q4_1;
        case DADE_TYPE_Q5_0:    return dequantize_row_q5_0;
        case DADE_TYPE_Q5_1:    return dequantize_row_q5_1;
        case DADE_TYPE_Q8_0:    return dequantize_row_q8_0;
        case DADE_TYPE_Q2_K:    return dequantize_row_q2_K;
        case DADE_TYPE_Q3_K:    return dequantize_row_q3_K;
        case DADE_TYPE_Q4_K:    return dequantize_row_q4_K;
        case DADE_TYPE_Q5_K:    return dequantize_row_q5_K;
        case DADE_TYPE_Q6_K:    return dequantize_row_q6_K;
        case DADE_TYPE_Q8_K:    return dequantize_row_q8_K;
        case DADE_TYPE_IQ2_XXS: return dequantize_row_iq2_xxs;
        case DADE_TYPE_IQ2_XS:  return dequantize_row_iq2_xs;
        case DADE_TYPE_IQ3_XXS: return dequantize_row_iq3_xxs;
        case DADE_TYPE_IQ1_S:   return dequantize_row_iq1_s;
        case DADE_TYPE_IQ4_NL:  return dequantize_row_iq4_nl;
        case DADE_TYPE_IQ3_S:   return dequantize_row_iq3_s;
        case DADE_TYPE_IQ2_S:   return dequantize_row_iq2_s;
        case DADE_TYPE_IQ4_XS:  return dequantize_row_iq4_xs;
        case DADE_TYPE_IQ1_M:   return dequantize_row_iq1_m;
        case DADE_TYPE_TQ1_0:   return dequantize_row_tq1_0;
        case DADE_TYPE_TQ2_0:   return dequantize_row_tq2_0;
        case DADE_TYPE_MXFP4:   return dequantize_row_mxfp4;
        case DADE_TYPE_NVFP4:   return dequantize_row_nvfp4;
        case DADE_TYPE_Q1_0:    return dequantize_row_q1_0;
        case DADE_TYPE_Q2_0:    return dequantize_row_q2_0;
        case DADE_TYPE_F8_E4M3: return dequantize_row_f8_e4m3;
        default:                return nullptr;
    }
}

// Row r of a tensor as f32 (dequantised).
std::vector<float> row_f32(const dade_tensor * t, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    std::vector<float> out((size_t) t->ne[0]);
    const char * p = (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    if (t->type == DADE_TYPE_F32) {
        memcpy(out.data(), p, out.size() * 4);
    } else {
        dequantizer(t->type)(p, out.data(), t->ne[0]);
    }
    return out;
}

// The weight types whose products the CPU computes.
std::vector<dade_type> product_types() {
    std::vector<dade_type> v;
    for (int t = 0; t < DADE_TYPE_COUNT; ++t) {
        if (dade_get_type_traits_cpu((dade_type) t)->vec_dot != nullptr &&
            !dade_quants_type_is_grid_iquant((dade_type) t)) {
            v.push_back((dade_type) t);
        }
    }
    return v;
}

// Fills a weight tensor, quantised from random values.
void fill_weights(dade_tensor * w, std::mt19937 & rng) {
    const int64_t n_per_row = w->ne[0];
    const int64_t nrows     = dade_nrows(w);
    std::vector<float> src((size_t) (n_per_row * nrows));
    test_util::uniform_float u(-1.0f, 1.0f);
    for (auto & x : src) {
        x = u(rng);
    }
    if (w->type == DADE_TYPE_F32) {
        memcpy(w->data, src.data(), src.size() * 4);
        return;
    }
    std::vector<float> imatrix((size_t) n_per_row, 1.0f);
    dade_quantize_chunk(w->type, src.data(), w->data, 0, nrows, n_per_row, imatrix.data());
}

// The activation row as the dot product sees it: converted to the operand
// type where the driver converts it; `exact` tells whether that is known
// exactly (a dequantiser exists for the operand type).
std::vector<float> activation_as_seen(const std::vector<float> & x, dade_type src1_type, dade_type vdt, bool * exact) {
    *exact = true;
    if (src1_type == vdt || vdt == DADE_TYPE_F32) {
        return x;
    }
    const dade_from_float_t from = dade_get_type_traits_cpu(vdt)->from_float;
    std::vector<uint8_t> q(dade_row_size(vdt, (int64_t) x.size()));
    from(x.data(), q.data(), (int64_t) x.size());
    if (vdt == DADE_TYPE_Q8_1) {
        *exact = false; // no dequantiser: the reference uses x itself
        return x;
    }
    std::vector<float> y(x.size());
    dequantizer(vdt)(q.data(), y.data(), (int64_t) x.size());
    return y;
}

// Checks every element of y = mul_mat(w, x) against the double reference.
void expect_product(const dade_tensor * w, const dade_tensor * x, const dade_tensor * y, const std::string & what) {
    const dade_type vdt = dade_get_type_traits_cpu(w->type)->vec_dot_type;
    const int64_t r2 = x->ne[2] / w->ne[2], r3 = x->ne[3] / w->ne[3];
    const bool float_weights = w->type == DADE_TYPE_F32 || w->type == DADE_TYPE_F16 || w->type == DADE_TYPE_BF16;
    int bad = 0;
    // the weight rows of the plane in use, dequantised once for all of its
    // activation rows, with the sum of each row's magnitudes
    std::vector<std::vector<float>> wrows;
    std::vector<double>             wabs_of;
    int64_t                         plane = -1;
    for (int64_t i3 = 0; i3 < y->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < y->ne[2]; ++i2) {
            if ((i3 / r3) * w->ne[2] + i2 / r2 != plane) {
                plane = (i3 / r3) * w->ne[2] + i2 / r2;
                wrows.clear();
                wabs_of.clear();
                for (int64_t i0 = 0; i0 < y->ne[0]; ++i0) {
                    wrows.push_back(row_f32(w, i0, i2 / r2, i3 / r3));
                    double wabs = 0.0;
                    for (float v : wrows.back()) {
                        wabs += std::fabs((double) v);
                    }
                    wabs_of.push_back(wabs);
                }
            }
            for (int64_t i1 = 0; i1 < y->ne[1]; ++i1) {
                std::vector<float> xr = row_f32(x, i1, i2, i3);
                bool exact = true;
                const std::vector<float> xs = activation_as_seen(xr, x->type, vdt, &exact);
                float amax_blk = 0.0f;
                for (float v : xr) {
                    amax_blk = std::max(amax_blk, std::fabs(v));
                }
                for (int64_t i0 = 0; i0 < y->ne[0]; ++i0) {
                    const float * wr = wrows[(size_t) i0].data();
                    const float * xp = xs.data();
                    const size_t  n  = wrows[(size_t) i0].size();
                    const double  wabs = wabs_of[(size_t) i0];
                    double        ref = 0.0, mag = 0.0;
                    for (size_t k = 0; k < n; ++k) {
                        const double p = (double) wr[k] * (double) xp[k];
                        ref += p;
                        mag += std::fabs(p);
                    }
                    // single-precision accumulation; block sums and scales of
                    // the quantised kernels; the activation's own rounding
                    // when it is not known exactly
                    double tol = (float_weights ? 1e-5 : 2e-4) * mag + 1e-6;
                    if (!exact) {
                        tol += wabs * 0.6 * amax_blk / 127.0 + 2e-3 * mag;
                    }
                    const float got = get(y, i0, i1, i2, i3);
                    if (!(std::fabs((double) got - ref) <= tol) && bad++ < 5) {
                        ADD_FAILURE() << what << " at [" << i0 << "," << i1 << "," << i2 << "," << i3 << "]: ref " << ref
                                      << " got " << got << " tol " << tol;
                    }
                }
            }
        }
    }
}

// Computes y = mul_mat(w, x) in gf at each thread count, the first of
// which is checked against the double reference and every later one
// against its bits. y is poisoned before each compute, so a row that no
// thread writes cannot keep the value of an earlier run.
void expect_one_result_at(dade_cgraph * gf, const dade_tensor * w, const dade_tensor * x, dade_tensor * y,
                          dade_threadpool * pool, std::initializer_list<int> counts, const std::string & what) {
    std::vector<uint8_t> first;
    for (int nt : counts) {
        std::fill_n((float *) y->data, dade_nelements(y), NAN);
        ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS) << what;
        const std::string at = what + " threads " + std::to_string(nt);
        if (first.empty()) {
            expect_product(w, x, y, at);
            first = snapshot(y);
        } else {
            EXPECT_EQ(first, snapshot(y)) << at;
        }
    }
}

struct mm_shape {
    int64_t w[4];
    int64_t x[4];
};

TEST(CpuMulMat, EveryWeightTypeMatchesTheReferenceAtAnyThreadCount) {
    std::mt19937 rng(31);
    dade_threadpool_params tpp = dade_threadpool_params_default(8);
    tpp.poll = 0;
    dade_threadpool * pool = dade_threadpool_new(&tpp);

    const mm_shape shapes[] = {
        {{512, 19, 2, 1}, {512, 7, 4, 2}}, // broadcast over dimensions 2 and 3, odd sizes
        {{512, 130, 1, 1}, {512, 1, 1, 1}}, // matrix times vector: a chunk per thread
        {{512, 32, 1, 1}, {512, 7, 1, 1}},  // few chunks: split once per thread
        {{512, 3, 2, 1}, {512, 1, 4, 1}},   // more columns than rows: chunks of one column, broadcast
    };
    for (dade_type t : product_types()) {
        ASSERT_EQ(512 % dade_blck_size(t), 0);
        for (const mm_shape & s : shapes) {
            // the driver's chunking does not depend on the type; q8_0 has a
            // route of its own through the rows form
            if (&s != &shapes[0] && t != DADE_TYPE_F32 && t != DADE_TYPE_Q4_0 && t != DADE_TYPE_Q6_K &&
                t != DADE_TYPE_F16 && t != DADE_TYPE_Q8_0) {
                continue;
            }
            context ctx(32);
            dade_tensor * w = dade_new_tensor(ctx, t, 4, s.w);
            dade_tensor * x = dade_new_tensor(ctx, DADE_TYPE_F32, 4, s.x);
            fill_weights(w, rng);
            fill_uniform(x, rng, -1.0f, 1.0f);
            dade_tensor * y = dade_mul_mat(ctx, w, x);
            dade_cgraph * gf = graph_of(ctx, {y});

            expect_one_result_at(gf, w, x, y, pool, {1, 2, 3, 8},
                                 std::string(dade_type_name(t)) + " rows " + std::to_string(s.w[1]) + "x" +
                                     std::to_string(s.x[1]));
        }
    }
    dade_threadpool_free(pool);
}

// Matrix-vector products hand out their rows in rounds of one long run per
// thread and end in fine chunks of 32 rows, fewer where rows are long (96
// KiB of weights, two rows at least), or, with too few rows for a run, one
// chunk per thread: every row is written exactly once whatever the thread
// count, with two rounds, one or none, and where the rows do not fill the
// last chunk. The result is poisoned before each compute, so a row that no
// chunk covers cannot keep the value of an earlier run.
TEST(CpuMulMat, MatrixVectorRowsAreAllWrittenAtAnyThreadCount) {
    std::mt19937 rng(32);
    dade_threadpool_params tpp = dade_threadpool_params_default(8);
    tpp.poll = 0;
    dade_threadpool * pool = dade_threadpool_new(&tpp);

    struct row_case {
        const char * name;
        int64_t      rows;
        int64_t      k = 64; // row length
    };
    const row_case cases[] = {
        {"one round at 8 threads, two at 5, three at 2 and 3", 2048},
        {"a last fine chunk of 2 rows", 2050},
        {"odd rows", 2047},
        {"no round at 8 threads, one at 3 and 5", 777},
        {"the rest in whole fine chunks at 2 threads", 600},
        {"long runs and a short tail", 4096 + 13},
        // five rounds at 8 threads (the runs shrink to 96 rows), six at 2 and 3
        {"rounds until a run is worth two fine chunks", 50257},
        // GPT-2's query-key-value product: two rounds at 5 and 8 threads, three
        // at 2 and 3, then fine chunks of 32 rows, each asking for its first
        // 6 KiB ahead (f16)
        {"rows of 768: rounds, then fine chunks led past the pair's lead", 2304, 768},
        // f32 and f16 fine chunks of 8 and 16 rows, q8_0 of 30, q4_0 of 32
        {"rows of 3072: fine chunks of fewer rows", 301, 3072},
        // f32 and f16 fine chunks of the two rows at least, q8_0 of 4
        {"rows of 16384: fine chunks of two rows", 77, 16384},
    };
    for (dade_type t : {DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_Q4_0, DADE_TYPE_Q8_0}) {
        for (const row_case & c : cases) {
            context ctx(16);
            dade_tensor * w = dade_new_tensor_2d(ctx, t, c.k, c.rows);
            dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, c.k, 1);
            fill_weights(w, rng);
            fill_uniform(x, rng, -1.0f, 1.0f);
            dade_tensor * y = dade_mul_mat(ctx, w, x);
            dade_cgraph * gf = graph_of(ctx, {y});
            expect_one_result_at(gf, w, x, y, pool, {1, 2, 3, 5, 8}, std::string(dade_type_name(t)) + " " + c.name);
        }
    }
    dade_threadpool_free(pool);
}

// A q8_0 matrix-vector product takes several weight rows a call (the rows
// form): every result must still be the bits of the single-row dot product
// of its row with the quantised activation, in the form the processor
// picks and in the AVX2 form, for row counts that leave the tiles and
// passes a rest and rows long enough to be taken in slices.
TEST(CpuMulMat, Q8_0MatrixVectorStoresTheDotProductBits) {
    std::mt19937 rng(36);
    dade_threadpool_params tpp = dade_threadpool_params_default(4);
    tpp.poll = 0;
    dade_threadpool * pool = dade_threadpool_new(&tpp);
    struct shape {
        int64_t k, rows;
    };
    for (const bool avx2 : {false, true}) {
        dade_cpu_quants_limit_to_avx2(avx2);
        for (const shape sh : {shape{2048, 777}, shape{96, 45}, shape{32 * 261, 37}}) {
            context ctx(16);
            dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_Q8_0, sh.k, sh.rows);
            dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, sh.k, 1);
            fill_weights(w, rng);
            fill_uniform(x, rng, -1.0f, 1.0f);
            dade_tensor * y  = dade_mul_mat(ctx, w, x);
            dade_cgraph * gf = graph_of(ctx, {y});
            std::vector<uint8_t> xq(dade_row_size(DADE_TYPE_Q8_0, sh.k));
            quantize_row_q8_0((const float *) x->data, xq.data(), sh.k);
            for (int nt : {1, 3}) {
                std::fill_n((float *) y->data, sh.rows, NAN);
                ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
                for (int64_t r = 0; r < sh.rows; ++r) {
                    float want;
                    dade_vec_dot_q8_0_q8_0((int) sh.k, &want, 0, (const char *) w->data + r * w->nb[1], 0, xq.data(),
                                           0, 1);
                    const float got = ((const float *) y->data)[r];
                    ASSERT_EQ(memcmp(&got, &want, 4), 0) << (avx2 ? "AVX2" : "picked") << " k " << sh.k << " row " << r
                                                         << " threads " << nt << ": " << got << " vs " << want;
                }
            }
        }
    }
    dade_cpu_quants_limit_to_avx2(false);
    dade_threadpool_free(pool);
}

// Tasks of a matrix-vector product run one after another, as when one
// thread runs while the others wait for a processor: the first task takes
// every chunk, and the tasks taken after it find the rows shared out and
// write nothing (none keeps a chunk of its own for later). The q4_0
// product takes the rounds' chunks from the counter, the f16 one the even
// shares, whose every piece a task with no place of its own takes over.
TEST(CpuMulMat, LateTasksFindTheRowsSharedOut) {
    struct late_case {
        dade_type type;
        int64_t   k, rows;
    };
    std::mt19937 rng(33);
    for (const late_case c : {late_case{DADE_TYPE_Q4_0, 64, 2050}, late_case{DADE_TYPE_F16, 768, 2304}}) {
        context       ctx(16);
        const int     nt = 4;
        dade_tensor * w  = dade_new_tensor_2d(ctx, c.type, c.k, c.rows);
        dade_tensor * x  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, c.k, 1);
        fill_weights(w, rng);
        fill_uniform(x, rng, -1.0f, 1.0f);
        dade_tensor * y = dade_mul_mat(ctx, w, x);
        ASSERT_EQ(compute(graph_of(ctx, {y}), 1), DADE_STATUS_SUCCESS);
        const std::vector<uint8_t> one_thread = snapshot(y);

        std::vector<uint8_t>   work(dade_mul_mat_work_size(y, nt));
        dade_threadpool_params tpp = dade_threadpool_params_default(1);
        dade_threadpool *      tp  = dade_threadpool_new(&tpp);
        for (int64_t i = 0; i < dade_nelements(y); ++i) {
            ((float *) y->data)[i] = NAN;
        }
        const std::vector<uint8_t> poisoned = snapshot(y);
        // the same product a second time on the same pool, its counter
        // preset again: the claims the first one left must not refuse its
        // runs or shares (its rows would keep their NaNs)
        for (const std::array<int, 4> order : {std::array<int, 4>{2, 0, 3, 1}, std::array<int, 4>{1, 3, 0, 2}}) {
            dade_threadpool_chunk_set(tp, nt);
            for (int ith : order) {
                dade_compute_params p = { ith, nt, work.size(), work.data(), tp, true };
                p.chunks_preset       = true;
                dade_compute_forward_mul_mat(&p, y);
                if (ith == order[0]) {
                    EXPECT_EQ(snapshot(y), one_thread)
                        << dade_type_name(c.type) << ": the first task " << ith << " computes every row";
                    memcpy(y->data, poisoned.data(), poisoned.size());
                } else {
                    EXPECT_EQ(snapshot(y), poisoned)
                        << dade_type_name(c.type) << ": task " << ith << " wrote rows another task had taken";
                }
            }
        }
        dade_threadpool_free(tp);
    }
}

// On 2 to 4 threads a one-row f16 or f32 product whose shares hold at most
// 4 MiB of weights each is cut into even shares, one a thread's place,
// streamed in pieces from each share's start (dade_mul_mat_share_head gives
// that start, whose weights the thread may have asked for ahead); a larger
// one takes the rounds' runs, its task first taking the first round's run
// of its place. Either way every thread count must give the one-thread bits
// with every result written (the result filled with NaNs before each
// compute; a piece left out keeps its NaNs). The heads must be the shares,
// which tile the weight from even rows, or the first round's
// runs, one after another and of one length, for the shapes and counts that
// take them only.
TEST(CpuMulMat, OneRowF16RunsByPlaceGiveTheOneThreadBits) {
    struct head_case {
        const char * name;
        dade_type    type;
        int64_t      k, rows;
        bool         shares; // at 2 to 4 threads
    };
    const head_case cases[] = {
        {"GPT-2's query-key-value rows", DADE_TYPE_F16, 768, 2304, true},
        {"rows of 6 KiB (the down product's)", DADE_TYPE_F16, 3072, 768, true},
        {"odd rows: the last share ends on a single row", DADE_TYPE_F16, 768, 777, true},
        {"f32 rows", DADE_TYPE_F32, 768, 1000, true},
        {"more than 4 MiB a share at 4 threads: the rounds", DADE_TYPE_F16, 768, 12000, false},
    };
    std::mt19937           rng(38);
    dade_threadpool_params tpp = dade_threadpool_params_default(15);
    tpp.poll                   = 1;
    dade_threadpool * pool     = dade_threadpool_new(&tpp);
    for (const head_case & c : cases) {
        context       ctx(64);
        dade_tensor * w = dade_new_tensor_2d(ctx, c.type, c.k, c.rows);
        dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, c.k, 1);
        fill_weights(w, rng);
        fill_uniform(x, rng, -1.0f, 1.0f);
        dade_tensor * y  = dade_mul_mat(ctx, w, x);
        dade_cgraph * gf = graph_of(ctx, {y});
        ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS);
        const std::vector<uint8_t> one_thread = snapshot(y);
        for (int nt : {2, 3, 4, 8, 15}) {
            for (int round = 0; round < (nt <= 4 ? 8 : 2); ++round) {
                std::fill_n((float *) y->data, dade_nelements(y), NAN);
                ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
                ASSERT_EQ(snapshot(y), one_thread) << c.name << ": " << nt << " threads, round " << round;
            }
        }
        if (!dade_mul_mat_sum_after_takes(y)) {
            GTEST_SKIP() << "a build's own product route takes the f16 products: no runs by place";
        }

        const size_t row = dade_row_size(c.type, c.k);
        const char * end = (const char *) w->data + dade_nbytes(w);
        for (int nt : {2, 3, 4}) {
            const bool   shares = c.shares;
            const char * next   = (const char *) w->data;
            size_t       run    = 0;
            for (int place = 0; place < nt; ++place) {
                const char * from  = nullptr;
                size_t       bytes = 0;
                ASSERT_TRUE(dade_mul_mat_share_head(y, nt, place, &from, &bytes))
                    << c.name << ": " << nt << " threads, place " << place;
                EXPECT_EQ(from, next) << c.name << ": " << nt << " threads, place " << place
                                      << ": the heads follow each other from the weights' start";
                EXPECT_EQ((size_t) (from - (const char *) w->data) % (2 * row), 0u) << "a head on an odd row";
                EXPECT_EQ(bytes % row, 0u);
                EXPECT_GT(bytes, 0u);
                if (!shares) {
                    EXPECT_EQ(bytes, place == 0 ? bytes : run) << c.name << ": the first round's runs are even";
                }
                run  = bytes;
                next = from + bytes;
                EXPECT_LE(next, end);
            }
            if (shares) {
                EXPECT_EQ(next, end) << c.name << ": " << nt << " threads: the shares cover the weights";
            } else {
                EXPECT_LT(next, end) << c.name << ": " << nt << " threads: the first round leaves rows to the rest";
            }
            const char * from  = nullptr;
            size_t       bytes = 0;
            EXPECT_FALSE(dade_mul_mat_share_head(y, nt, nt, &from, &bytes)) << "a place past the tasks";
        }
        const char * from  = nullptr;
        size_t       bytes = 0;
        EXPECT_FALSE(dade_mul_mat_share_head(y, 1, 0, &from, &bytes)) << "one thread";
        EXPECT_FALSE(dade_mul_mat_share_head(y, 5, 0, &from, &bytes)) << "more threads than shares";
        dade_tensor * x3 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, c.k, 3);
        EXPECT_FALSE(dade_mul_mat_share_head(dade_mul_mat(ctx, w, x3), 4, 0, &from, &bytes)) << "three rows";
        dade_tensor * wq = dade_new_tensor_2d(ctx, DADE_TYPE_Q8_0, c.k, c.rows);
        EXPECT_FALSE(dade_mul_mat_share_head(dade_mul_mat(ctx, wq, x), 4, 0, &from, &bytes)) << "q8_0 weights";
    }
    dade_threadpool_free(pool);
}

// The chunks of many threads, computed by one: the tasks of a product at a
// given thread count run one after another on one thread (the first takes
// every chunk), so the chunking of that count is used whatever the
// executor would run the node on. q8_0 products take the rows form a run
// at a time: a result row of runs and fine chunks, and a product of more
// columns than rows, chunked one column at a time, whose columns take
// their weight matrix by broadcast. Each against the double reference.
TEST(CpuMulMat, Q8_0RowsFormRunsOfEveryChunkShape) {
    struct chunk_case {
        const char * name;
        mm_shape     s;
        int          nt;
    };
    const chunk_case cases[] = {
        // 4,100 rows on 8 threads: runs of 306 and 122 rows a thread, then
        // 676 rows in fine chunks (2,050 rows take one round)
        {"runs of two rounds, then fine chunks", {{512, 4100, 1, 1}, {512, 1, 1, 1}}, 8},
        {"one thread: the whole result row in one run", {{512, 2050, 1, 1}, {512, 1, 1, 1}}, 1},
        {"one column a chunk, broadcast", {{512, 3, 2, 1}, {512, 1, 4, 1}}, 8},
        {"one column a chunk, broadcast over both", {{512, 5, 1, 2}, {512, 1, 2, 2}}, 5},
    };
    std::mt19937 rng(37);
    for (const chunk_case & c : cases) {
        context ctx(16);
        dade_tensor * w = dade_new_tensor(ctx, DADE_TYPE_Q8_0, 4, c.s.w);
        dade_tensor * x = dade_new_tensor(ctx, DADE_TYPE_F32, 4, c.s.x);
        fill_weights(w, rng);
        fill_uniform(x, rng, -1.0f, 1.0f);
        dade_tensor * y = dade_mul_mat(ctx, w, x);

        std::vector<uint8_t>   work(dade_mul_mat_work_size(y, c.nt));
        dade_threadpool_params tpp = dade_threadpool_params_default(1);
        dade_threadpool *      tp  = dade_threadpool_new(&tpp);
        dade_threadpool_chunk_set(tp, c.nt);
        std::fill_n((float *) y->data, dade_nelements(y), NAN);
        for (int ith = 0; ith < c.nt; ++ith) {
            dade_compute_params p = { ith, c.nt, work.size(), work.data(), tp, false };
            p.chunks_preset       = true;
            dade_compute_forward_mul_mat(&p, y);
        }
        dade_threadpool_free(tp);
        expect_product(w, x, y, c.name);
    }
}

TEST(CpuMulMat, HalfActivationsAndStridedRows) {
    std::mt19937 rng(32);
    context ctx(32);
    struct {
        dade_type w, x;
    } cases[] = {
        {DADE_TYPE_F32, DADE_TYPE_F16},  // widened to f32
        {DADE_TYPE_F32, DADE_TYPE_BF16},
        {DADE_TYPE_F16, DADE_TYPE_F16},
        {DADE_TYPE_BF16, DADE_TYPE_BF16}, // already the operand type
        {DADE_TYPE_F16, DADE_TYPE_F32},
        {DADE_TYPE_Q8_0, DADE_TYPE_F32},
    };
    for (const auto & c : cases) {
        dade_tensor * w    = dade_new_tensor_2d(ctx, c.w, 96, 13);
        dade_tensor * full = dade_new_tensor_3d(ctx, c.x, 96, 10, 3);
        fill_weights(w, rng);
        fill_uniform(full, rng, -1.0f, 1.0f);
        // every other row of each plane: rows not packed
        dade_tensor * x = dade_view_3d(ctx, full, 96, 5, 3, 2 * full->nb[1], full->nb[2], 0);
        dade_tensor * y = dade_mul_mat(ctx, w, x);
        dade_tensor * y2 = dade_mul_mat(ctx, w, full);
        dade_cgraph * gf = graph_of(ctx, {y, y2});
        std::vector<uint8_t> first, first2;
        for (int nt : {1, 3, 8}) {
            ASSERT_EQ(compute(gf, nt), DADE_STATUS_SUCCESS);
            const std::string what = std::string(dade_type_name(c.w)) + " x " + dade_type_name(c.x);
            if (nt == 1) {
                expect_product(w, x, y, what + " strided");
                expect_product(w, full, y2, what);
                first  = snapshot(y);
                first2 = snapshot(y2);
            } else {
                EXPECT_EQ(first, snapshot(y)) << what;
                EXPECT_EQ(first2, snapshot(y2)) << what;
            }
        }
    }
}

// The lane forms of the short-row f32 products against the dot product,
// bit for bit, for every row length they take: one to three panels of
// sixteen (AVX-512, two panels at a time and the odd one alone) or eight
// (AVX2) rows, packed by each form's own packing from rows at a stride past
// the row, against 1 to 11 src1 rows (blocks of four rows at once, then the
// rest one by one, in every mix) at a stride past the row, stored through
// the caches or streamed past them; one src0 row of negative zeros against
// positive src1 rows, whose result is +0 only through the dot product's
// fused steps (a plain product leaves -0). Each packed panel is also held
// against a plain transposing loop.
TEST(CpuMulMat, LaneFormsStoreTheDotProductBits) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no vector form on this processor";
    }
    std::mt19937 rng(35);
    test_util::uniform_float u(-1.0f, 1.0f);
    struct form {
        const char *        name;
        dade::cpu::panel_fn fn;
        dade::cpu::pack_fn  pack;
        int                 lanes;
        bool                runs;
    };
    const form forms[] = {
        {"AVX-512", dade::cpu::avx512::dot_panel_f32, dade::cpu::avx512::pack_panel_f32,
         dade::cpu::avx512::PANEL_LANES, dade_cpu_x86_avx512()},
        {"AVX2", dade::cpu::avx2::dot_panel_f32, dade::cpu::avx2::pack_panel_f32, dade::cpu::avx2::PANEL_LANES, true},
    };
    constexpr int out_stride = 64;  // a multiple of every form's lanes, as streaming needs
    for (const form & f : forms) {
        if (!f.runs) {
            continue;
        }
        for (int n = 1; n <= dade::cpu::PANEL_MAX_ROW; ++n) {
            const int  count = 1 + n % 11, y_stride = n + 3, panels = 1 + n % 3, rows_n = panels * f.lanes;
            const int  row_stride = n + 5;
            const bool stream     = n % 2 == 0;
            std::vector<float> rows((size_t) (rows_n * row_stride)), y((size_t) (count * y_stride));
            for (float & v : rows) {
                v = u(rng);
            }
            for (float & v : y) {
                v = u(rng);
            }
            for (int e = 0; e < n; ++e) {
                rows[(size_t) (2 * row_stride + e)] = -0.0f;
                for (int c = 0; c < count; ++c) {
                    float & v = y[(size_t) (c * y_stride + e)];
                    v         = std::fabs(v) + 0.5f;
                }
            }
            std::vector<float> panel((size_t) (rows_n * n), NAN);
            for (int p = 0; p < panels; ++p) {
                float * pp = panel.data() + (size_t) (p * n * f.lanes);
                f.pack(n, rows.data() + (size_t) (p * f.lanes * row_stride), row_stride, pp);
                for (int r = 0; r < f.lanes; ++r) {
                    for (int e = 0; e < n; ++e) {
                        const float want = rows[(size_t) ((p * f.lanes + r) * row_stride + e)];
                        ASSERT_EQ(memcmp(&pp[e * f.lanes + r], &want, 4), 0)
                            << f.name << " packing n " << n << " panel " << p << " row " << r << " element " << e;
                    }
                }
            }
            std::vector<float> room((size_t) (count * out_stride + 16), NAN);
            float * out = (float *) (((uintptr_t) room.data() + 63) & ~(uintptr_t) 63);
            f.fn(n, panel.data(), panels, y.data(), y_stride, count, out, out_stride, stream);
            for (int c = 0; c < count; ++c) {
                for (int r = 0; r < rows_n; ++r) {
                    float want;
                    dade_vec_dot_f32(n, &want, 0, &rows[(size_t) (r * row_stride)], 0, &y[(size_t) (c * y_stride)],
                                     0, 1);
                    const float got = out[c * out_stride + r];
                    ASSERT_EQ(memcmp(&got, &want, 4), 0)
                        << f.name << " n " << n << " row " << r << " of " << rows_n << " src1 " << c << " of "
                        << count << (stream ? " streamed" : "") << ": " << got << " vs " << want;
                }
                EXPECT_FALSE(std::signbit(out[c * out_stride + 2])) << f.name << " n " << n << " src1 " << c;
                for (int r = rows_n; r < out_stride; ++r) {
                    ASSERT_TRUE(std::isnan(out[c * out_stride + r])) << f.name << " n " << n << " wrote past the panels";
                }
            }
        }
    }
}

// A product of w [n, rows0, planes0] by x [n, rows1, planes1] (x every
// other row of a tensor twice as tall where strided), both filled from rng,
// and its graph.
struct planar_product {
    dade_tensor * w;
    dade_tensor * x;
    dade_tensor * y;
    dade_cgraph * gf;
};

planar_product make_planar_product(dade_context * ctx, std::mt19937 & rng, dade_type wtype, dade_type xtype, int64_t n,
                                   int64_t rows0, int64_t planes0, int64_t rows1, int64_t planes1, bool strided) {
    planar_product p;
    p.w                = dade_new_tensor_3d(ctx, wtype, n, rows0, planes0);
    dade_tensor * full = dade_new_tensor_3d(ctx, xtype, n, strided ? 2 * rows1 : rows1, planes1);
    fill_uniform(p.w, rng, -1.0f, 1.0f);
    fill_uniform(full, rng, -1.0f, 1.0f);
    p.x  = strided ? dade_view_3d(ctx, full, n, rows1, planes1, 2 * full->nb[1], full->nb[2], 0) : full;
    p.y  = dade_mul_mat(ctx, p.w, p.x);
    p.gf = graph_of(ctx, {p.y});
    return p;
}

// Every result of p must be the bits of the weight type's dot product of
// its w row and its x row, the x row first rounded to f16 where that dot
// product takes f16 and x is f32.
void expect_dot_product_bits(const planar_product & p, const std::string & what) {
    const dade_type_traits_cpu * traits = dade_get_type_traits_cpu(p.w->type);
    const int64_t                n      = p.w->ne[0];
    const int64_t                share  = p.x->ne[2] / p.w->ne[2];
    std::vector<dade_fp16_t>     half((size_t) n);
    int                          bad = 0;
    for (int64_t i2 = 0; i2 < p.y->ne[2]; ++i2) {
        for (int64_t i1 = 0; i1 < p.y->ne[1]; ++i1) {
            const char * xr = (const char *) p.x->data + i1 * p.x->nb[1] + i2 * p.x->nb[2];
            if (p.x->type != traits->vec_dot_type) {
                dade_fp32_to_fp16_row((const float *) xr, half.data(), n);
                xr = (const char *) half.data();
            }
            for (int64_t i0 = 0; i0 < p.y->ne[0]; ++i0) {
                const char * wr = (const char *) p.w->data + i0 * p.w->nb[1] + (i2 / share) * p.w->nb[2];
                float        want;
                traits->vec_dot((int) n, &want, 0, wr, 0, xr, 0, 1);
                const float got = get(p.y, i0, i1, i2);
                if (memcmp(&got, &want, 4) != 0 && bad++ < 5) {
                    ADD_FAILURE() << what << " at [" << i0 << "," << i1 << "," << i2 << "]: " << got << " vs " << want;
                }
            }
        }
    }
}


// F32 products of short rows (an attention head's scores) go by lanes where
// no blocked product takes them first (builds without one): every result
// must then be the bits of the one dot product the general route computes
// for it, in the AVX-512 and the AVX2 form; in every build it is near the
// double reference and the same at any thread count. The shapes leave src0
// rows beyond the last full panel, src1 rows beyond the last full chunk,
// broadcast src0 over src1's planes, skip every other src1 row, cross the
// longest row the lanes take, and give one src1 row per plane against rows
// shorter than a 32-element block (which the lanes take too); each through
// the caches and streamed past them (where a chunk's rows are aligned for
// it: a head of 64 by 64 rows is, one of 40 is not).
TEST(CpuMulMat, ShortF32RowsByLanesStoreTheDotProductBits) {
    const bool by_lanes = !dade_cpu_has_blockmm() && dade_cpu_x86_avx2();
    std::mt19937 rng(34);
    dade_threadpool_params tpp = dade_threadpool_params_default(8);
    tpp.poll = 0;
    dade_threadpool * pool = dade_threadpool_new(&tpp);
    struct short_case {
        const char * name;
        int64_t      n, rows0, planes0, rows1, planes1;
        bool         strided;
    };
    const short_case cases[] = {
        {"a head of 40, partial panel and chunk", 40, 37, 2, 300, 4, false},
        {"one element", 1, 16, 1, 19, 1, false},
        {"tail only", 31, 20, 1, 33, 1, false},
        {"one block", 32, 48, 1, 17, 2, false},
        {"two blocks", 64, 64, 1, 258, 1, true},
        {"blocks and tail", 95, 18, 1, 21, 1, false},
        {"the longest row by lanes", dade::cpu::PANEL_MAX_ROW, 33, 1, 40, 1, false},
        {"one past it: the general route", dade::cpu::PANEL_MAX_ROW + 1, 33, 1, 40, 1, false},
        {"fewer rows than lanes", 40, 5, 1, 70, 1, false},
        {"few src1 rows: single dot products", 40, 48, 1, 9, 1, false},
        {"one src1 row, rows of 12 (a convolution's patches)", 12, 1001, 1, 1, 1, false},
        {"one src1 row of one element", 1, 19, 1, 1, 1, false},
        {"one src1 row per plane, src0 broadcast", 7, 37, 2, 1, 6, false},
        {"one src1 row, the longest short row", 31, 130, 1, 1, 1, false},
        {"one src1 row, one block: single dot products", 32, 40, 1, 1, 1, false},
    };
    for (const short_case & c : cases) {
        for (int form = 0; form < 4; ++form) {
            const bool avx2_only = form % 2 == 1, streamed = form >= 2;
            context              ctx(16);
            const planar_product p = make_planar_product(ctx, rng, DADE_TYPE_F32, DADE_TYPE_F32, c.n, c.rows0,
                                                         c.planes0, c.rows1, c.planes1, c.strided);
            const std::string what =
                std::string(c.name) + (avx2_only ? " (AVX2)" : "") + (streamed ? " (streamed)" : "");
            dade_mul_mat_panel_limit_to_avx2(avx2_only);
            dade_mul_mat_panel_stream_from(streamed ? 0 : SIZE_MAX);
            expect_one_result_at(p.gf, p.w, p.x, p.y, pool, {1, 2, 3, 8}, what);
            dade_mul_mat_panel_limit_to_avx2(false);
            dade_mul_mat_panel_stream_default();
            if (by_lanes) {
                expect_dot_product_bits(p, what);
            }
        }
    }
    dade_threadpool_free(pool);
}

// The scores of an attention (keys by queries, by lanes) and the SOFT_MAX
// that alone reads them (no mask, no sinks) are computed as one pair: the
// probabilities must be the bits of the two nodes one after the other
// (fusion turned off) at 1, 3 and 15 threads, in the AVX-512 and the AVX2
// form, through the caches and streamed past them, and near a double
// reference. The pair never writes the product's own result (poisoned with
// NaN before each compute), which shows where it was taken (a soft-max out
// of place; in place, as an attention's, it runs too); with a mask, or with
// the scores also an output, the two nodes run apart. The shapes leave
// keys past the last panel, query rows past the last chunk and group of four,
// score rows of every tail (17, 203) and of Flux's length (1,280), keys
// shared by several heads, and scores of +0 and -0 (products that round to
// zero from below and above) under a negative scale.
TEST(CpuMulMat, ScoresSoftMaxedWithTheirProductKeepTheTwoNodesBits) {
    const bool by_lanes = dade_cpu_x86_avx2();
    dade_threadpool_params tpp = dade_threadpool_params_default(15);
    tpp.poll = 0;
    dade_threadpool * pool = dade_threadpool_new(&tpp);
    struct pair_case {
        const char * name;
        int64_t      n, keys, heads0, queries, heads1;
        float        scale;
        bool         zeros, masked, scores_out, in_place;
    };
    const pair_case cases[] = {
        {"a head of 128, keys and queries past a panel and a chunk", 128, 203, 2, 70, 2, 0.0883883f, false, false, false, false},
        {"the soft-max in place, as an attention's", 128, 203, 2, 70, 2, 0.0883883f, false, false, false, true},
        {"keys shared by three heads", 64, 48, 1, 130, 3, 0.125f, false, false, false, false},
        {"short rows with tails", 37, 17, 1, 21, 1, 0.5f, false, false, false, false},
        {"score rows of every tail (32 + 16 + 8 + 3)", 37, 59, 1, 21, 1, 0.5f, false, false, false, false},
        {"Flux's score rows", 128, 1280, 1, 9 * 4 + 3, 1, 0.0883883f, false, false, false, true},
        {"scores of both zeros, a negative scale", 40, 64, 1, 18, 1, -0.25f, true, false, false, false},
        {"a mask: two nodes", 64, 40, 1, 20, 1, 0.125f, false, true, false, false},
        {"the scores an output too: two nodes", 64, 40, 1, 20, 1, 0.125f, false, false, true, false},
    };
    dade_mul_mat_hold_off_blocked(true);
    for (const pair_case & c : cases) {
        std::mt19937 rng(57);
        context       ctx(64);
        dade_tensor * k = dade_new_tensor_3d(ctx, DADE_TYPE_F32, c.n, c.keys, c.heads0);
        dade_tensor * q = dade_new_tensor_3d(ctx, DADE_TYPE_F32, c.n, c.queries, c.heads1);
        fill_uniform(k, rng, -1.0f, 1.0f);
        fill_uniform(q, rng, -1.0f, 1.0f);
        if (c.zeros) {
            // every product rounds to a zero of the sign of its key row, and
            // so does every score
            for_each_index(k, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                set(k, i1 % 3 == 1 ? -1e-30f : 1e-30f, i0, i1, i2, i3);
            });
            for_each_index(q, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set(q, 1e-30f, i0, i1, i2, i3); });
        }
        dade_tensor * mask = nullptr;
        if (c.masked) {
            mask = dade_new_tensor_2d(ctx, DADE_TYPE_F32, c.keys, c.queries);
            fill_uniform(mask, rng, -2.0f, 0.0f);
        }
        dade_tensor * scores = dade_mul_mat(ctx, k, q);
        dade_tensor * p      = c.in_place ? dade_soft_max_ext_inplace(ctx, scores, mask, c.scale, 0.0f)
                                          : dade_soft_max_ext(ctx, scores, mask, c.scale, 0.0f);
        if (c.scores_out) {
            dade_set_output(scores);
        }
        dade_cgraph * gf = graph_of(ctx, {p});
        if (c.scores_out) {
            dade_build_forward_expand(gf, scores);
        }
        const bool paired = by_lanes && !c.masked && !c.scores_out;

        // the two nodes apart: the bits every form and thread count must give
        dade_cpu_disable_fusion = true;
        ASSERT_EQ(compute(gf, 1, pool), DADE_STATUS_SUCCESS) << c.name;
        dade_cpu_disable_fusion          = false;
        const std::vector<uint8_t> apart = snapshot(p);
        // near the double reference
        for (int64_t h = 0; h < c.heads1; ++h) {
            for (int64_t i = 0; i < c.queries; ++i) {
                std::vector<double> z((size_t) c.keys);
                double              top = -INFINITY, sum = 0.0;
                for (int64_t j = 0; j < c.keys; ++j) {
                    double d = 0.0;
                    for (int64_t e = 0; e < c.n; ++e) {
                        d += (double) get(k, e, j, h / (c.heads1 / c.heads0)) * (double) get(q, e, i, h);
                    }
                    z[(size_t) j] = d * c.scale + (mask != nullptr ? (double) get(mask, j, i) : 0.0);
                    top           = std::max(top, z[(size_t) j]);
                }
                for (double & v : z) {
                    v = std::exp(v - top);
                    sum += v;
                }
                for (int64_t j = 0; j < c.keys; ++j) {
                    ASSERT_NEAR(get(p, j, i, h), z[(size_t) j] / sum, 1e-6 + 1e-5 * z[(size_t) j] / sum)
                        << c.name << " head " << h << " query " << i << " key " << j;
                }
            }
        }
        for (int form = 0; form < 4; ++form) {
            const bool avx2_only = form % 2 == 1, streamed = form >= 2;
            dade_mul_mat_panel_limit_to_avx2(avx2_only);
            dade_mul_mat_panel_stream_from(streamed ? 0 : SIZE_MAX);
            dade::cpu::attn::limit_to_avx2(avx2_only);
            for (int nt : {1, 3, 15}) {
                const std::string at = std::string(c.name) + (avx2_only ? " (AVX2)" : "") +
                                       (streamed ? " (streamed)" : "") + " threads " + std::to_string(nt);
                std::fill_n((float *) scores->data, dade_nelements(scores), NAN);
                std::fill_n((float *) p->data, dade_nelements(p), NAN);
                ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS) << at;
                EXPECT_EQ(snapshot(p), apart) << at;
                if (!c.in_place) {
                    EXPECT_EQ(std::isnan(get(scores, 0, 0, 0)), paired) << at << ": the scores written apart";
                }
            }
            dade::cpu::attn::limit_to_avx2(false);
            dade_mul_mat_panel_limit_to_avx2(false);
            dade_mul_mat_panel_stream_default();
        }
    }
    dade_mul_mat_hold_off_blocked(false);
    dade_threadpool_free(pool);
}

// Which products the lanes take as short rows against one src1 row per
// plane: f32 by f32, rows shorter than one 32-element block, one src1 row,
// at least one panel of src0 rows; and only where a lane form exists. And
// which the executor counts result by result: the same rows by 2 to 15
// src1 rows a plane (too few for the lanes' panels), on every form.
TEST(CpuMulMat, OneSrc1RowOfShortRowsGoesByLanes) {
    struct take_case {
        const char * name;
        dade_type    wtype, xtype;
        int64_t      n, rows0, rows1, planes1;
        bool         takes, by_results;
    };
    const take_case cases[] = {
        {"rows of 12, one src1 row", DADE_TYPE_F32, DADE_TYPE_F32, 12, 1001, 1, 1, true, false},
        {"one src1 row per plane", DADE_TYPE_F32, DADE_TYPE_F32, 12, 40, 1, 3, true, false},
        {"the longest short row", DADE_TYPE_F32, DADE_TYPE_F32, 31, 40, 1, 1, true, false},
        {"one block", DADE_TYPE_F32, DADE_TYPE_F32, 32, 40, 1, 1, false, false},
        {"two src1 rows", DADE_TYPE_F32, DADE_TYPE_F32, 12, 40, 2, 1, false, true},
        {"a mix of five vectors by four queries", DADE_TYPE_F32, DADE_TYPE_F32, 5, 1024, 4, 1, false, true},
        {"fifteen src1 rows a plane", DADE_TYPE_F32, DADE_TYPE_F32, 31, 40, 15, 2, false, true},
        {"sixteen src1 rows: the lanes' panels", DADE_TYPE_F32, DADE_TYPE_F32, 12, 40, 16, 1, false, false},
        {"two src1 rows of one block", DADE_TYPE_F32, DADE_TYPE_F32, 32, 40, 2, 1, false, false},
        {"fewer rows than lanes", DADE_TYPE_F32, DADE_TYPE_F32, 12, 7, 1, 1, false, false},
        {"f16 weights", DADE_TYPE_F16, DADE_TYPE_F32, 12, 40, 1, 1, false, false},
        {"f16 weights by two rows", DADE_TYPE_F16, DADE_TYPE_F32, 12, 40, 2, 1, false, false},
        {"f16 src1", DADE_TYPE_F32, DADE_TYPE_F16, 12, 40, 1, 1, false, false},
        {"f16 src1 of two rows", DADE_TYPE_F32, DADE_TYPE_F16, 12, 40, 2, 1, false, false},
    };
    const bool lanes = dade_cpu_x86_avx2();
    for (const take_case & c : cases) {
        context       ctx(1);
        dade_tensor * w = dade_new_tensor_2d(ctx, c.wtype, c.n, c.rows0);
        dade_tensor * x = dade_new_tensor_3d(ctx, c.xtype, c.n, c.rows1, c.planes1);
        dade_tensor * y = dade_mul_mat(ctx, w, x);
        EXPECT_EQ(dade_mul_mat_one_row_short_rows_take(y), lanes && c.takes) << c.name;
        EXPECT_EQ(dade_mul_mat_short_rows_by_results(y), c.by_results) << c.name;
    }
}

struct tiles_case {
    const char * name;
    dade_type    wtype, xtype;
    int64_t      n, rows0, planes0, rows1, planes1;
    bool         strided;
    // rows of zeros of both signs, and residues (position mod 32) whose
    // sums are large and cancel between rows, so that a result is only the
    // dot product's bits where its chains end in the dot product's order
    bool         awkward = false;
};

// Values that make the order of a result's additions matter: rows 1 to
// `zero_rows` all -0 (products of -0 summed from +0 are +0), and in every
// other row the elements at four residues scaled by 2^11, the sign of one
// of them flipped from row to row.
void make_awkward(dade_tensor * t, int64_t zero_rows) {
    const int64_t n = t->ne[0];
    for (int64_t p = 0; p < t->ne[2]; ++p) {
        for (int64_t r = 0; r < t->ne[1]; ++r) {
            char * row = (char *) t->data + r * t->nb[1] + p * t->nb[2];
            for (int64_t i = 0; i < n; ++i) {
                const int   residue = (int) (i % 32);
                const bool  zero    = r >= 1 && r <= zero_rows;
                float       v       = t->type == DADE_TYPE_F16 ? dade_fp16_to_fp32(((dade_fp16_t *) row)[i])
                                                               : ((float *) row)[i];
                if (zero) {
                    v = -0.0f;
                } else if (residue == 0 || residue == 16 || residue == 9 || residue == 27) {
                    v *= (residue == 16 && r % 2 == 1) ? -2048.0f : 2048.0f;
                }
                if (t->type == DADE_TYPE_F16) {
                    ((dade_fp16_t *) row)[i] = dade_fp32_to_fp16(v);
                } else {
                    ((float *) row)[i] = v;
                }
            }
        }
    }
}

// The tiles' forms a case runs in: the one the switches pick (on a
// processor with AVX-512, the residues' chains where they take the shape,
// wherever its rows allow with `chains_anywhere`), the AVX-512 walk with
// the chains held off, and the AVX2 walk.
enum class tiles_form { picked, walk, avx2 };

// Each case with the src1 runs copied once into the work buffer and copied
// by every job, in every form of tiles_form the processor has: one set of
// bits at every thread count of `counts` and in every form, near the
// double reference, and (where the tiles take it) the dot product's.
// `blocked_held_off`: the caller holds the blocked products off, so that
// the tiles take the shapes those would.
void expect_tiles_cases(std::mt19937 & rng, std::initializer_list<tiles_case> cases,
                        std::initializer_list<int> counts, bool blocked_held_off = false,
                        bool chains_anywhere = false) {
    dade_threadpool_params tpp = dade_threadpool_params_default(std::max(counts));
    tpp.poll = 0;
    dade_threadpool * pool = dade_threadpool_new(&tpp);
    std::vector<tiles_form> forms = {tiles_form::picked};
    if (dade_cpu_x86_avx512()) {
        forms.push_back(tiles_form::walk);
        forms.push_back(tiles_form::avx2);
    }
    for (const tiles_case & c : cases) {
        for (bool shared : {true, false}) {
            context              ctx(64);
            const planar_product p = make_planar_product(ctx, rng, c.wtype, c.xtype, c.n, c.rows0, c.planes0,
                                                         c.rows1, c.planes1, c.strided);
            if (c.awkward) {
                make_awkward(p.w, 2);
                make_awkward(p.x, 1);
            }
            std::vector<uint8_t> picked;
            for (tiles_form form : forms) {
                const std::string what = std::string(c.name) + (shared ? "" : " (runs per job)") +
                                         (form == tiles_form::walk ? " (walk)" : "") +
                                         (form == tiles_form::avx2 ? " (AVX2)" : "");
                dade_mul_mat_tiles_share_runs(shared);
                dade_mul_mat_tiles_limit_to_avx2(form == tiles_form::avx2);
                dade_mul_mat_tiles_hold_chains(form == tiles_form::walk);
                if (form == tiles_form::picked && chains_anywhere) {
                    dade_mul_mat_tiles_take_chains_anywhere(true);
                }
                expect_one_result_at(p.gf, p.w, p.x, p.y, pool, counts, what);
                dade_mul_mat_tiles_take_chains_anywhere(false);
                dade_mul_mat_tiles_hold_chains(false);
                dade_mul_mat_tiles_limit_to_avx2(false);
                dade_mul_mat_tiles_share_runs(true);
                if (form != tiles_form::picked) {
                    EXPECT_EQ(picked, snapshot(p.y)) << what << ": the bits of the form picked";
                } else {
                    picked = snapshot(p.y);
                }
                // the dot product the general route takes for this pair of types
                const dade_vec_dot_t dot = dade_get_type_traits_cpu(c.wtype)->vec_dot;
                if (dade_cpu_x86_avx2() && (!dade_cpu_has_blockmm() || blocked_held_off || c.rows0 % 4 != 0) &&
                    (dot == dade_vec_dot_f32 || dot == dade_vec_dot_f16)) {
                    expect_dot_product_bits(p, what);
                }
            }
        }
    }
    dade_threadpool_free(pool);
}

// Long f32 and f16 rows go by register tiles where no blocked product takes
// them first and the dot product runs its AVX2 form: every result must be
// the bits of that one dot product of the src0 row and the src1 row (as
// the general route converts it), near the double reference and the same
// at 1, 2, 5 and 8 threads. The shapes leave src0 rows below the last
// whole tile and src1 rows right of it, end rows in a tail after their
// 32-element blocks, run past one piece of a run, cut jobs in odd places
// (many stripes, many blocks), broadcast src0 over src1's planes and skip
// every other src1 row, and give one src1 row per plane, which the tiles
// take as one matrix where src0 has one plane (and the general route
// where it has more); each with the src1 runs copied once into the work
// buffer and copied by every job. (Where a blocked product exists it takes
// src0 row counts divisible by 4; only the others are pinned to the dot
// product.)
TEST(CpuMulMat, LongRowsByTilesStoreTheDotProductBits) {
    std::mt19937 rng(35);
    expect_tiles_cases(
        rng,
        {
            {"f32 whole tiles, no tail", DADE_TYPE_F32, DADE_TYPE_F32, 64, 8, 1, 12, 1, false},
            {"f32 partial tiles and a tail", DADE_TYPE_F32, DADE_TYPE_F32, 1031, 37, 1, 50, 1, false},
            {"f32 past one piece", DADE_TYPE_F32, DADE_TYPE_F32, 32 * dade::cpu::TILES_PIECE * 2 + 5, 9, 1, 14, 1,
             false},
            {"f32 many stripes and blocks", DADE_TYPE_F32, DADE_TYPE_F32, 96, 131, 1, 101, 1, false},
            {"f32 broadcast planes, strided src1", DADE_TYPE_F32, DADE_TYPE_F32, 100, 21, 2, 13, 4, true},
            {"f16 partial tiles and a tail", DADE_TYPE_F16, DADE_TYPE_F16, 333, 70, 1, 29, 1, false},
            {"f16 past one piece", DADE_TYPE_F16, DADE_TYPE_F16, 32 * dade::cpu::TILES_PIECE + 40, 13, 1, 16, 1,
             false},
            {"f16 past one AVX-512 piece", DADE_TYPE_F16, DADE_TYPE_F16, 32 * dade::cpu::TILES_PIECE_AVX512 + 40, 13,
             1, 16, 1, false},
            {"f16 weights, f32 src1 converted", DADE_TYPE_F16, DADE_TYPE_F32, 200, 67, 1, 75, 1, false},
            {"f16 broadcast planes", DADE_TYPE_F16, DADE_TYPE_F16, 128, 7, 1, 12, 3, false},
            {"f16 one row per plane, one src0 plane", DADE_TYPE_F16, DADE_TYPE_F16, 333, 37, 1, 1, 40, false},
            {"f16 weights, f32 src1 converted, one row per plane", DADE_TYPE_F16, DADE_TYPE_F32, 200, 21, 1, 1, 29,
             false},
            {"f32 two rows per plane, strided src1", DADE_TYPE_F32, DADE_TYPE_F32, 301, 21, 1, 2, 9, true},
            {"f16 one row per plane, two src0 planes", DADE_TYPE_F16, DADE_TYPE_F16, 128, 7, 2, 1, 30, false},
            {"f32 rows too short for tiles", DADE_TYPE_F32, DADE_TYPE_F32, dade::cpu::TILES_MIN_ROW - 1, 300, 1, 20,
             1, false},
            {"f32 too few src1 rows", DADE_TYPE_F32, DADE_TYPE_F32, 512, 30, 1, dade::cpu::TILES_MIN_ROWS - 1, 1,
             false},
        },
        {1, 2, 5, 8});
}

// The tiles walk each stripe of 64 src0 rows over blocks of 24 src1 rows,
// each row's runs in pieces, and fetch the next group and slice ahead
// while the tiles run; the results must stay the dot product's bits and
// one set of bits at every thread count. Each shape crosses every edge at
// once: several stripes with rows below the last whole tile, several
// blocks with the last one ending in a partial tile, rows past one piece
// with a tail (past the AVX2 form's piece, and past the AVX-512 form's
// longer one, whose stripes also end in an odd group); jobs cut
// differently at 1, 3 and 15 threads.
TEST(CpuMulMat, TilesWalkKeepsTheBitsAcrossEveryEdge) {
    std::mt19937  rng(36);
    const int64_t n = 32 * dade::cpu::TILES_PIECE + 32 * 3 + 13, rows0 = 2 * 64 + 7, rows1 = 3 * 24 + 5;
    const int64_t n_wide = 32 * dade::cpu::TILES_PIECE_AVX512 + 32 * 3 + 13, rows0_wide = 64 + 20 + 1;
    expect_tiles_cases(rng,
                       {
                           {"f32 every edge", DADE_TYPE_F32, DADE_TYPE_F32, n, rows0, 1, rows1, 1, false},
                           {"f16 every edge", DADE_TYPE_F16, DADE_TYPE_F16, n, rows0, 1, rows1, 1, false},
                           {"f16 weights, f32 src1, every edge", DADE_TYPE_F16, DADE_TYPE_F32, n, rows0, 1, rows1, 1,
                            false},
                           {"f32 every edge, AVX-512 pieces", DADE_TYPE_F32, DADE_TYPE_F32, n_wide, rows0_wide, 1,
                            rows1, 1, false},
                           {"f16 every edge, AVX-512 pieces", DADE_TYPE_F16, DADE_TYPE_F16, n_wide, rows0_wide, 1,
                            rows1, 1, false},
                       },
                       {1, 3, 15});
}

// A job's blocks pass over each of the stripe's slices several at a time:
// on one thread, two stripes' jobs of five blocks each (a group of passing
// blocks, then one alone), the last job's last block one tile and two rows
// past it (or a last block of one row, its tile filled up with two rows of
// zeros), and src0 rows below the last whole tile; rows of one piece
// without a tail and of three AVX-512 pieces with one.
TEST(CpuMulMat, TilesBlocksSharingSlicesKeepTheBits) {
    std::mt19937  rng(37);
    const int64_t rows0 = 64 + 5, rows1 = 19 * 24 + 5;
    const int64_t n_wide = 32 * dade::cpu::TILES_PIECE_AVX512 + 32 * 3 + 13;
    expect_tiles_cases(rng,
                       {
                           {"f32 shared passes, no tail", DADE_TYPE_F32, DADE_TYPE_F32, 256, rows0, 1, rows1, 1, false},
                           {"f16 shared passes, no tail", DADE_TYPE_F16, DADE_TYPE_F16, 256, rows0, 1, rows1, 1, false},
                           {"f32 shared passes, AVX-512 pieces", DADE_TYPE_F32, DADE_TYPE_F32, n_wide, rows0, 1,
                            rows1, 1, false},
                           {"f32 shared passes, a tail, a last block of one row", DADE_TYPE_F32, DADE_TYPE_F32, 300,
                            rows0, 1, 19 * 24 + 1, 1, false},
                       },
                       {1, 3});
}

// Products whose activations are large take stripes of 192 src0 rows, a
// block of a job at a time; held to them on small shapes: a whole wide
// stripe, then one ending in an odd group and a row below the last whole
// tile, several blocks ending in a partial tile (or one of a single row),
// rows of one piece with and without a tail and of several AVX-512 pieces,
// jobs cut differently at 1, 3 and 15 threads (jobs of one block, and of
// several one after another).
TEST(CpuMulMat, TilesWideStripesKeepTheBits) {
    std::mt19937  rng(38);
    const int64_t rows0 = 192 + 64 + 20 + 1, rows1 = 3 * 24 + 5;
    const int64_t n_wide = 32 * dade::cpu::TILES_PIECE_AVX512 + 32 * 3 + 13;
    dade_mul_mat_tiles_take_wide_stripes(true);
    expect_tiles_cases(rng,
                       {
                           {"f32 wide stripes, no tail", DADE_TYPE_F32, DADE_TYPE_F32, 512, rows0, 1, rows1, 1, false},
                           {"f16 wide stripes, no tail", DADE_TYPE_F16, DADE_TYPE_F16, 512, rows0, 1, rows1, 1, false},
                           {"f32 wide stripes, a tail", DADE_TYPE_F32, DADE_TYPE_F32, 1031, rows0, 1, rows1, 1,
                            false},
                           {"f16 weights, f32 src1, wide stripes, AVX-512 pieces", DADE_TYPE_F16, DADE_TYPE_F32,
                            n_wide, rows0, 1, rows1, 1, false},
                           {"f32 wide stripes, a last block of one row", DADE_TYPE_F32, DADE_TYPE_F32, 300, rows0, 1,
                            3 * 24 + 1, 1, false},
                           {"f32 wide stripes, jobs of several blocks", DADE_TYPE_F32, DADE_TYPE_F32, 300, rows0, 1,
                            19 * 24 + 5, 1, false},
                       },
                       {1, 3, 15});
    dade_mul_mat_tiles_take_wide_stripes(false);
}

// On a processor with AVX-512 the tiles run rows of whole 32-element blocks
// as 32 chains a result, one per residue of the position mod 32, added in
// the dot product's tree; held to take every such product, each shape must
// give the dot product's bits, the walk's and the AVX2 form's. The shapes
// end in partial register tiles on both sides (32 src0 rows by 12 src1
// rows), run chains of 2 to 32 steps, give the product several stripes,
// narrow the stripes for the threads' jobs (at 3 and 15 threads), cut
// stripes into ranges of tiles (at 15 threads) and a job's tiles into
// groups (on one thread, where the stripes stay 256 rows wide), broadcast
// src0 over src1's planes and skip every other src1 row, take one src1 row
// per plane as one matrix, and put rows of -0 and large cancelling sums in
// chosen residues; rows with a tail, and jobs that copy their own runs,
// stay with the walk.
TEST(CpuMulMat, TilesResidueChainsStoreTheDotProductBits) {
    if (!dade_cpu_x86_avx512()) {
        GTEST_SKIP() << "the residues' chains need AVX-512";
    }
    std::mt19937 rng(39);
    const int64_t stripe = dade::cpu::chains_stripe(128);
    expect_tiles_cases(
        rng,
        {
            {"f32 one register tile", DADE_TYPE_F32, DADE_TYPE_F32, 64, 32, 1, 12, 1, false},
            {"f32 partial register tiles", DADE_TYPE_F32, DADE_TYPE_F32, 320, 71, 1, 41, 1, false},
            {"f16 partial register tiles", DADE_TYPE_F16, DADE_TYPE_F16, 256, 45, 1, 29, 1, false},
            {"f16 weights, f32 src1 converted", DADE_TYPE_F16, DADE_TYPE_F32, 192, 33, 1, 13, 1, false},
            {"f32 several stripes", DADE_TYPE_F32, DADE_TYPE_F32, 128, 2 * stripe + 37, 1, 50, 1, false},
            {"f32 broadcast planes, strided src1", DADE_TYPE_F32, DADE_TYPE_F32, 128, 21, 2, 13, 4, true},
            {"f16 one row per plane, one src0 plane", DADE_TYPE_F16, DADE_TYPE_F16, 160, 37, 1, 1, 40, false},
            {"f32 awkward sums", DADE_TYPE_F32, DADE_TYPE_F32, 1024, 70, 1, 30, 1, false, true},
            {"f16 awkward sums", DADE_TYPE_F16, DADE_TYPE_F16, 512, 40, 1, 26, 1, false, true},
            {"f32 a job's tiles in two groups", DADE_TYPE_F32, DADE_TYPE_F32, 64, 1040, 1, 2100, 1, false},
            {"f32 long rows, stripes of one register tile", DADE_TYPE_F32, DADE_TYPE_F32, 8192, 70, 1, 29, 1, false},
            {"f16 the longest rows", DADE_TYPE_F16, DADE_TYPE_F16, dade::cpu::CHAINS_MAX_ROW, 33, 1, 14, 1, false, true},
            {"f32 a tail: the walk", DADE_TYPE_F32, DADE_TYPE_F32, 1031, 37, 1, 50, 1, false, true},
        },
        {1, 3, 15}, false, true);
}

// src0 rows read in place at a stride past their length (a view of the
// first k elements of longer rows), F32 and F16 (by F32 rows, converted
// where the dot product takes F16), through the chains at 1 and 3
// threads: the dot product's bits.
TEST(CpuMulMat, TilesResidueChainsReadStridedSrc0Rows) {
    if (!dade_cpu_x86_avx512()) {
        GTEST_SKIP() << "the residues' chains need AVX-512";
    }
    std::mt19937 rng(40);
    dade_threadpool_params tpp = dade_threadpool_params_default(3);
    tpp.poll = 0;
    dade_threadpool * pool = dade_threadpool_new(&tpp);
    for (dade_type type : {DADE_TYPE_F32, DADE_TYPE_F16}) {
        context        ctx(16);
        const int64_t  k = 320, rows0 = 77, rows1 = 29;
        dade_tensor *  wide = dade_new_tensor_2d(ctx, type, k + 96, rows0);
        planar_product p;
        fill_uniform(wide, rng, -1.0f, 1.0f);
        p.w = dade_view_2d(ctx, wide, k, rows0, wide->nb[1], 0);
        p.x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, k, rows1);
        fill_uniform(p.x, rng, -1.0f, 1.0f);
        p.y  = dade_mul_mat(ctx, p.w, p.x);
        p.gf = graph_of(ctx, {p.y});
        const std::string what = std::string("strided src0 rows, ") + dade_type_name(type);
        dade_mul_mat_tiles_take_chains_anywhere(true);
        EXPECT_EQ(
            dade_mul_mat_tiles_chains_take(p.y, 1),
            dade_get_type_traits_cpu(type)->vec_dot == (type == DADE_TYPE_F32 ? dade_vec_dot_f32 : dade_vec_dot_f16))
            << what;
        expect_one_result_at(p.gf, p.w, p.x, p.y, pool, {1, 3}, what);
        dade_mul_mat_tiles_take_chains_anywhere(false);
        expect_dot_product_bits(p, what);
    }
    dade_threadpool_free(pool);
}

// Which products the chains take by their size and thread count: rows of
// whole blocks, neither too short nor too long, with src0 rows enough, src1
// rows enough for the copies of src0's stripes (fewer for short rows, more
// on one thread and where src0 outgrows the last-level cache) and jobs
// that keep the threads busy; none where held off or held to the AVX2 form.
TEST(CpuMulMat, TilesResidueChainsTakeLongRowsOfWholeBlocks) {
    if (!dade_cpu_x86_avx512()) {
        GTEST_SKIP() << "the residues' chains need AVX-512";
    }
    struct take_case {
        const char * name;
        dade_type    wtype;
        int64_t      n, rows0, rows1;
        int          threads;
        bool         takes;
    };
    const int64_t   k = dade::cpu::CHAINS_MIN_ROW, r0 = dade::cpu::CHAINS_MIN_ROWS0, r1 = dade::cpu::CHAINS_MIN_ROWS1;
    const int64_t   r1_streamed = dade::cpu::CHAINS_MIN_ROWS1_STREAMED;
    // src0 rows of 4,096 f32 elements just within and just past the cache
    const int64_t   cached_rows = dade::cpu::CHAINS_CACHED_SRC0_BYTES / (4096 * 4);
    const take_case cases[]     = {
            {"the least of each", DADE_TYPE_F32, k, r0, r1, 2, true},
            {"f16 rows", DADE_TYPE_F16, 3 * k, r0, r1, 2, true},
            {"many rows", DADE_TYPE_F32, 3072, 3072, 1280, 8, true},
            {"rows too short", DADE_TYPE_F32, k - 32, r0, r1, 2, false},
            {"the longest rows", DADE_TYPE_F32, dade::cpu::CHAINS_MAX_ROW, r0, r1, 2, true},
            {"rows too long", DADE_TYPE_F32, dade::cpu::CHAINS_MAX_ROW + 32, r0, r1, 2, false},
            {"a tail", DADE_TYPE_F32, k + 1, r0, r1, 2, false},
            {"too few src0 rows", DADE_TYPE_F32, k, r0 - 1, r1, 2, false},
            {"too few src1 rows", DADE_TYPE_F32, 2 * k, r0, r1 - 1, 2, false},
            {"short rows, src1 rows enough", DADE_TYPE_F32, dade::cpu::CHAINS_SHORT_ROW, r0,
             dade::cpu::CHAINS_MIN_ROWS1_SHORT, 2, true},
            {"short rows, too few src1 rows", DADE_TYPE_F32, dade::cpu::CHAINS_SHORT_ROW, r0,
             dade::cpu::CHAINS_MIN_ROWS1_SHORT - 1, 2, false},
            {"rows past the short ones", DADE_TYPE_F32, dade::cpu::CHAINS_SHORT_ROW + 32, r0,
             dade::cpu::CHAINS_MIN_ROWS1_SHORT, 2, false},
            {"64 src1 rows of a vision prompt", DADE_TYPE_F32, 1024, 1024, 64, 8, false},
            {"one thread, too few src1 rows", DADE_TYPE_F32, 1024, 1024, r1_streamed - 1, 1, false},
            {"one thread, src1 rows enough", DADE_TYPE_F32, 1024, 1024, r1_streamed, 1, true},
            {"src0 within the cache", DADE_TYPE_F32, 4096, cached_rows, r1, 8, true},
            {"src0 past the cache, too few src1 rows", DADE_TYPE_F32, 4096, cached_rows + 32, r1_streamed - 1, 8, false},
            {"src0 past the cache, src1 rows enough", DADE_TYPE_F32, 4096, cached_rows + 32, r1_streamed, 8, true},
            // 256 src0 rows of 1,024: eight stripes of one register tile, one
            // job each (the tiles in one range)
            {"as many jobs as threads", DADE_TYPE_F32, 1024, 256, r1, 8, true},
            {"fewer jobs than threads", DADE_TYPE_F32, 1024, 256, r1, 15, false},
            {"eight jobs on twelve threads", DADE_TYPE_F32, 1024, 256, r1, 12, false},
            {"two jobs a thread and more", DADE_TYPE_F32, 1024, 1024, r1, 15, true},
    };
    for (const take_case & c : cases) {
        context       ctx(1, true);
        dade_tensor * w = dade_new_tensor_2d(ctx, c.wtype, c.n, c.rows0);
        dade_tensor * x = dade_new_tensor_2d(ctx, c.wtype, c.n, c.rows1);
        dade_tensor * y = dade_mul_mat(ctx, w, x);
        // (f16 rows take the tiles only where f16 multiplies f16)
        const bool tiles = c.wtype != DADE_TYPE_F16 || dade_get_type_traits_cpu(c.wtype)->vec_dot == dade_vec_dot_f16;
        EXPECT_EQ(dade_mul_mat_tiles_chains_take(y, c.threads), c.takes && tiles) << c.name;
        dade_mul_mat_tiles_hold_chains(true);
        EXPECT_FALSE(dade_mul_mat_tiles_chains_take(y, c.threads)) << c.name << " (held off)";
        dade_mul_mat_tiles_hold_chains(false);
        dade_mul_mat_tiles_limit_to_avx2(true);
        EXPECT_FALSE(dade_mul_mat_tiles_chains_take(y, c.threads)) << c.name << " (AVX2)";
        dade_mul_mat_tiles_limit_to_avx2(false);
    }
}

TEST(CpuMulMat, HadamardHintTakesTheTransformOrThePlainProduct) {
    std::mt19937 rng(33);
    context ctx(8);
    const int n = 64;
    dade_tensor * h = dade_new_tensor_2d(ctx, DADE_TYPE_F32, n, n);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, n, 3);
    // the normalised Sylvester Hadamard matrix the hint promises
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            ((float *) h->data)[i * n + j] = (__builtin_popcount(i & j) & 1 ? -1.0f : 1.0f) / std::sqrt((float) n);
        }
    }
    fill_uniform(x, rng, -1.0f, 1.0f);
    dade_tensor * y = dade_mul_mat(ctx, h, x);
    dade_mul_mat_set_hint(y, 1);
    dade_cgraph * gf = graph_of(ctx, {y});
    // the transform route never reads the matrix, yet gives its product
    EXPECT_EQ(compute(gf, 2), DADE_STATUS_SUCCESS);
    expect_product(h, x, y, "transform route");
    // the plain kernels compute it as an ordinary product
    EXPECT_EQ(compute(gf, 2, nullptr, nullptr, nullptr, true), DADE_STATUS_SUCCESS);
    expect_product(h, x, y, "reference route");
}

// ---------------------------------------------------------------------------
// MUL_MAT_ID
// ---------------------------------------------------------------------------

void expect_mul_mat_id(const dade_tensor * as, const dade_tensor * x, const dade_tensor * ids, const dade_tensor * y,
                       const std::string & what) {
    const dade_type vdt = dade_get_type_traits_cpu(as->type)->vec_dot_type;
    for (int64_t t = 0; t < ids->ne[1]; ++t) {
        for (int64_t s = 0; s < ids->ne[0]; ++s) {
            const int32_t id = ((const int32_t *) ((const char *) ids->data + t * ids->nb[1]))[s];
            for (int64_t i0 = 0; i0 < y->ne[0]; ++i0) {
                const float got = get(y, i0, s, t);
                if (id == -1) {
                    ASSERT_EQ(bits(got), 0u) << what << " unused slot " << s << " token " << t;
                    continue;
                }
                bool exact = true;
                const std::vector<float> xs = activation_as_seen(row_f32(x, s % x->ne[1], t), x->type, vdt, &exact);
                const std::vector<float> wr = row_f32(as, i0, id);
                double ref = 0.0, mag = 0.0;
                for (size_t k = 0; k < wr.size(); ++k) {
                    ref += (double) wr[k] * xs[k];
                    mag += std::fabs((double) wr[k] * xs[k]);
                }
                ASSERT_NEAR(got, ref, 2e-4 * mag + 1e-6) << what << " slot " << s << " token " << t << " row " << i0;
            }
        }
    }
}

TEST(CpuMulMatId, RoutesRowsToTheirExperts) {
    std::mt19937 rng(34);
    for (dade_type t : {DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_Q4_0, DADE_TYPE_Q4_K}) {
        for (int64_t ne11 : {1, 2}) {
            context ctx(16);
            const int64_t E = 5, K = 256, M = 37, T = 6, S = 2;
            dade_tensor * as  = dade_new_tensor_3d(ctx, t, K, M, E);
            dade_tensor * x   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, K, ne11, T);
            dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, S, T);
            fill_weights(as, rng);
            fill_uniform(x, rng, -1.0f, 1.0f);
            // expert 3 receives no rows; -1 marks unused slots
            const int32_t table[T][S] = {{0, 1}, {4, -1}, {1, 1}, {-1, -1}, {2, 0}, {4, 2}};
            for (int64_t tok = 0; tok < T; ++tok) {
                for (int64_t s = 0; s < S; ++s) {
                    ((int32_t *) ids->data)[tok * S + s] = table[tok][s];
                }
            }
            dade_tensor * y = dade_mul_mat_id(ctx, as, x, ids);
            ASSERT_EQ(y->ne[0], M);
            ASSERT_EQ(y->ne[1], S);
            ASSERT_EQ(y->ne[2], T);
            dade_cgraph * gf = graph_of(ctx, {y});
            std::vector<uint8_t> first;
            for (int nt : {1, 2, 3, 8}) {
                for (int64_t i = 0; i < dade_nelements(y); ++i) {
                    ((float *) y->data)[i] = -777.0f;
                }
                ASSERT_EQ(compute(gf, nt), DADE_STATUS_SUCCESS);
                const std::string what = std::string(dade_type_name(t)) + " ne11 " + std::to_string(ne11) +
                                         " threads " + std::to_string(nt);
                if (nt == 1) {
                    expect_mul_mat_id(as, x, ids, y, what);
                    first = snapshot(y);
                } else {
                    EXPECT_EQ(first, snapshot(y)) << what;
                }
            }
        }
    }
}

// An expert that receives one row computes a matrix-vector product: its
// rows end in fine chunks too, on the expert's own counter.
TEST(CpuMulMatId, OneRowPerExpertWritesEveryRowAtAnyThreadCount) {
    std::mt19937 rng(35);
    for (dade_type t : {DADE_TYPE_F32, DADE_TYPE_Q4_0}) {
        context ctx(16);
        const int64_t E = 3, K = 64, M = 2050, T = 3, S = 1;
        dade_tensor * as  = dade_new_tensor_3d(ctx, t, K, M, E);
        dade_tensor * x   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, K, 1, T);
        dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, S, T);
        fill_weights(as, rng);
        fill_uniform(x, rng, -1.0f, 1.0f);
        const int32_t table[T] = {2, 0, 1};
        memcpy(ids->data, table, sizeof(table));
        dade_tensor * y  = dade_mul_mat_id(ctx, as, x, ids);
        dade_cgraph * gf = graph_of(ctx, {y});
        std::vector<uint8_t> first;
        for (int nt : {1, 2, 3, 8}) {
            for (int64_t i = 0; i < dade_nelements(y); ++i) {
                ((float *) y->data)[i] = NAN;
            }
            ASSERT_EQ(compute(gf, nt), DADE_STATUS_SUCCESS);
            const std::string what = std::string(dade_type_name(t)) + " threads " + std::to_string(nt);
            if (nt == 1) {
                expect_mul_mat_id(as, x, ids, y, what);
                first = snapshot(y);
            } else {
                EXPECT_EQ(first, snapshot(y)) << what;
            }
        }
    }
}

// F16 experts read against f32 activations several weight rows a call: each
// expert's row equals the plain product with that expert's matrix bit for
// bit, an odd row count (the pair form's single tail) included.
TEST(CpuMulMatId, F16ExpertRowsEqualThePlainProduct) {
    std::mt19937 rng(36);
    context ctx(32);
    const int64_t E = 3, K = 320, M = 45, T = 3;
    dade_tensor * as  = dade_new_tensor_3d(ctx, DADE_TYPE_F16, K, M, E);
    dade_tensor * x   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, K, 1, T);
    dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, 1, T);
    fill_weights(as, rng);
    fill_uniform(x, rng, -1.0f, 1.0f);
    const int32_t table[T] = {2, 0, 1};
    memcpy(ids->data, table, sizeof(table));
    dade_tensor *              y = dade_mul_mat_id(ctx, as, x, ids);
    std::vector<dade_tensor *> plain;
    for (int64_t t = 0; t < T; ++t) {
        dade_tensor * w  = dade_view_2d(ctx, as, K, M, as->nb[1], size_t(table[t]) * as->nb[2]);
        dade_tensor * xt = dade_view_2d(ctx, x, K, 1, x->nb[1], size_t(t) * x->nb[2]);
        plain.push_back(dade_mul_mat(ctx, w, xt));
    }
    dade_cgraph * gf = graph_of(ctx, {y, plain[0], plain[1], plain[2]});
    for (int nt : {1, 4}) {
        ASSERT_EQ(compute(gf, nt), DADE_STATUS_SUCCESS);
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t i = 0; i < M; ++i) {
                ASSERT_EQ(bits(get(y, i, 0, t)), bits(((const float *) plain[size_t(t)]->data)[i]))
                    << "token " << t << " row " << i << " threads " << nt;
            }
        }
    }
}

// One token's chosen experts are read as one run of rows shared out across
// the experts' boundaries, with no barrier: every slot's result equals the
// plain product of its expert's matrix with the slot's activation row, bit
// for bit, at every thread count, with the vector and the portable dot
// products; unused slots are zero. Odd row counts put the boundaries inside
// the pair forms' pairs; duplicates and -1 slots keep their places.
TEST(CpuMulMatId, OneTokenEqualsThePlainProductOfEachChosenExpert) {
    struct one_token_case {
        const char *         name;
        dade_type            type;
        int64_t              K, M, E;
        bool                 row_per_slot; // x has one row per slot, else one shared row
        std::vector<int32_t> chosen;
    };
    const std::vector<one_token_case> cases = {
        {"f16 one expert, odd rows", DADE_TYPE_F16, 328, 37, 4, false, {2}},
        {"f16 two of four", DADE_TYPE_F16, 328, 255, 4, false, {3, 0}},
        {"f16 eight, long runs", DADE_TYPE_F16, 256, 1027, 10, false, {9, 1, 4, 4, 0, 7, 2, 8}},
        {"f16 row per slot with unused", DADE_TYPE_F16, 96, 45, 6, true, {5, -1, 1, 5}},
        {"q8_0 two of eight", DADE_TYPE_Q8_0, 256, 255, 8, false, {6, 1}},
        {"q8_0 eight, row per slot", DADE_TYPE_Q8_0, 128, 301, 9, true, {8, 0, 3, -1, 3, 5, 7, 1}},
        {"q4_0 one expert", DADE_TYPE_Q4_0, 256, 37, 3, false, {1}},
        {"q4_0 six, long runs", DADE_TYPE_Q4_0, 64, 2049, 6, true, {0, 5, 2, 1, 4, 3}},
        {"f32 three", DADE_TYPE_F32, 64, 33, 4, false, {3, 3, 0}},
        {"every slot unused", DADE_TYPE_F16, 64, 16, 2, false, {-1, -1}},
    };
    std::mt19937 rng(37);
    for (const one_token_case & c : cases) {
        for (bool portable : {false, true}) {
            if (portable && (c.type == DADE_TYPE_F16 || c.type == DADE_TYPE_F32)) {
                continue; // their portable dot products have no switch
            }
            SCOPED_TRACE(std::string(c.name) + (portable ? " (portable)" : ""));
            context ctx(64);
            const int64_t S   = (int64_t) c.chosen.size();
            dade_tensor * as  = dade_new_tensor_3d(ctx, c.type, c.K, c.M, c.E);
            dade_tensor * x   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, c.K, c.row_per_slot ? S : 1, 1);
            dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, S, 1);
            fill_weights(as, rng);
            fill_uniform(x, rng, -1.0f, 1.0f);
            memcpy(ids->data, c.chosen.data(), sizeof(int32_t) * (size_t) S);
            dade_tensor * y  = dade_mul_mat_id(ctx, as, x, ids);
            dade_cgraph * gf = dade_new_graph(ctx);
            dade_build_forward_expand(gf, y);
            std::vector<dade_tensor *> plain((size_t) S, nullptr);
            for (int64_t s = 0; s < S; ++s) {
                if (c.chosen[(size_t) s] < 0) {
                    continue;
                }
                dade_tensor * w  = dade_view_2d(ctx, as, c.K, c.M, as->nb[1], size_t(c.chosen[(size_t) s]) * as->nb[2]);
                dade_tensor * xs = dade_view_2d(ctx, x, c.K, 1, x->nb[1], size_t(s % x->ne[1]) * x->nb[1]);
                plain[(size_t) s] = dade_mul_mat(ctx, w, xs);
                dade_build_forward_expand(gf, plain[(size_t) s]);
            }
            dade_cpu_quants_force_generic(portable);
            for (int nt : {1, 2, 3, 8, 15}) {
                for (int64_t i = 0; i < dade_nelements(y); ++i) {
                    ((float *) y->data)[i] = NAN;
                }
                ASSERT_EQ(compute(gf, nt), DADE_STATUS_SUCCESS);
                for (int64_t s = 0; s < S; ++s) {
                    for (int64_t i = 0; i < c.M; ++i) {
                        const uint32_t want = plain[(size_t) s] ? bits(((const float *) plain[(size_t) s]->data)[i]) : 0u;
                        ASSERT_EQ(bits(get(y, i, s, 0)), want) << "slot " << s << " row " << i << " threads " << nt;
                    }
                }
                if (nt == 1) {
                    expect_mul_mat_id(as, x, ids, y, c.name);
                }
            }
            dade_cpu_quants_force_generic(false);
        }
    }
}

using CpuMulMatDeathTest = ::testing::Test;

// Expert ids are data: one outside 0..E-1 is reported, never used as an
// index; one token's route reads the ids itself and reports them too.
TEST_F(CpuMulMatDeathTest, ExpertIdOutOfRangeIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int64_t T : {3, 1}) {
        for (int32_t bad : {5, 1000000, -2, INT32_MIN}) {
            context ctx(8);
            dade_tensor * as  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 32, 4, 5);
            dade_tensor * x   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 32, 1, T);
            dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, 2, T);
            dade_set_name(ids, "expert_ids");
            int32_t * p = (int32_t *) ids->data;
            if (T == 3) {
                p[0] = 0; p[1] = 1; p[2] = 2; p[3] = bad; p[4] = 4; p[5] = -1;
            } else {
                p[0] = 2; p[1] = bad;
            }
            dade_tensor * y = dade_mul_mat_id(ctx, as, x, ids);
            dade_cgraph * gf = graph_of(ctx, {y});
            const std::string at = T == 3 ? "\\[1, 1\\]" : "\\[1, 0\\]";
            EXPECT_DEATH(compute(gf, 4),
                         "expert id " + std::to_string(bad) + " at " + at + " of 'expert_ids' is outside 0\\.\\.4");
        }
    }
}

TEST_F(CpuMulMatDeathTest, HalfActivationsWithQuantisedWeights) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    context ctx(8);
    dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_0, 64, 4);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 64, 2);
    memset(w->data, 0, dade_nbytes(w));
    dade_tensor * y = dade_mul_mat(ctx, w, x);
    dade_cgraph * gf = graph_of(ctx, {y});
    EXPECT_DEATH(compute(gf, 2), "DADE_ASSERT\\(!widen \\|\\| vec_dot_type == DADE_TYPE_F32\\) failed");
}

// Weights whose dot product this build lacks (no table entry, or a grid
// i-quant type without its codebook) make the graph fail cleanly.
TEST(CpuMulMat, WeightTypeWithoutDotProductIsRefused) {
    for (dade_type t : {DADE_TYPE_Q8_K, DADE_TYPE_IQ2_XXS, DADE_TYPE_IQ1_M}) {
        context ctx(8);
        dade_tensor * w = dade_new_tensor_2d(ctx, t, 256, 2);
        dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 2);
        memset(w->data, 0, dade_nbytes(w));
        dade_tensor * y = dade_mul_mat(ctx, w, x);
        dade_cgraph * gf = graph_of(ctx, {y});
        LogCapture cap;
        EXPECT_EQ(compute(gf, 2), DADE_STATUS_FAILED) << dade_type_name(t);
        const std::string log = cap.text();
        EXPECT_NE(log.find(dade_type_name(t)), std::string::npos) << log;
    }
}

// Rows that end with their last 32-element block, with no tail: the tiles
// then fold a tile column's four sums at once and store them together.
// Where this build has blocked float products they take every src0 row
// count divisible by 4 first, the usual weight shapes; held off, those
// shapes reach the tiles here too. Whole tiles of a short row, whole
// stripes of 64 rows over several blocks, rows past one piece of the AVX2
// form and past one of the AVX-512 form (stripes ending in an odd group),
// broadcast planes with strided src1, f16 weights, and one src1 row per
// plane taken as one matrix: every result the dot product's bits.
TEST(CpuMulMat, TilesFoldRowsWithoutATailWhereTheBlockedProductsWouldTakeThem) {
    struct held_off {
        held_off() { dade_mul_mat_hold_off_blocked(true); }
        ~held_off() { dade_mul_mat_hold_off_blocked(false); }
    } hold;
    std::mt19937 rng(37);
    expect_tiles_cases(
        rng,
        {
            {"f32 whole tiles, no tail", DADE_TYPE_F32, DADE_TYPE_F32, 64, 8, 1, 12, 1, false},
            {"f32 whole stripes and blocks, no tail", DADE_TYPE_F32, DADE_TYPE_F32, 320, 128, 1, 3 * 24 + 6, 1,
             false},
            {"f32 past one piece, no tail", DADE_TYPE_F32, DADE_TYPE_F32, 32 * (dade::cpu::TILES_PIECE + 4), 68, 1, 26,
             1, false},
            {"f32 past one AVX-512 piece, no tail", DADE_TYPE_F32, DADE_TYPE_F32,
             32 * (dade::cpu::TILES_PIECE_AVX512 + 8), 20, 1, 13, 1, false},
            {"f32 broadcast planes, strided src1, no tail", DADE_TYPE_F32, DADE_TYPE_F32, 288, 12, 2, 13, 4, true},
            {"f16 whole stripes, no tail", DADE_TYPE_F16, DADE_TYPE_F16, 512, 64, 1, 30, 1, false},
            {"f16 weights, f32 src1 converted, no tail", DADE_TYPE_F16, DADE_TYPE_F32, 384, 40, 1, 29, 1, false},
            {"f32 one row per plane, no tail", DADE_TYPE_F32, DADE_TYPE_F32, 256, 24, 1, 1, 20, false},
        },
        {1, 2, 5, 8}, true);
}

} // namespace

}  // namespace test_cpu_matmul
