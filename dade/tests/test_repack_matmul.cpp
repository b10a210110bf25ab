// Matrix products over weights in CPU_REPACK buffers, through the CPU backend.
//
// Reference: the same product with the same weight bytes in a plain CPU
// buffer (the ordinary vec_dot road), which must agree within float rounding
// of Σ|w·x|; and the repacked result itself must be bit-identical at every
// thread count. The expert product is checked against a loop of plain
// per-expert products, and its id refusals abort with their texts.

#include "test_product_util.h"

#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/matmul.h"
#include "dade-cpu/repack/repack.h"
#include "dade-cpu/weights-ahead.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace test_repack_matmul {

using namespace repack_test;
namespace rp = dade::cpu::repack;

namespace {

const bool death_setup = configure_death_tests();

// A pool of nt threads whose workers spin between graphs, as a decoding
// runner's do, so that one pool meets the tests' graphs one after another.
dade_threadpool * polling_pool(int nt) {
    dade_threadpool_params params = dade_threadpool_params_default(nt);
    params.poll                   = 1;
    return dade_threadpool_new(&params);
}

// Σ|w·x| of weight rows c0 .. c0 + count - 1 (plain dequantised) against each
// of the activation rows x (rows of n, one after another), each summed in the
// order of its elements, as [row][weight row]. Four weight rows are summed
// side by side against every activation row while they are in the cache: one
// sum's chain of dependent additions over long rows, a row at a time through
// the whole weight, was most of the test's time.
std::vector<double> magnitudes(const std::vector<float> & w, const float * x, int64_t rows, int64_t c0, int64_t count,
                               int64_t n) {
    std::vector<double> m((size_t) (rows * count), 0.0);
    for (int64_t c = 0; c < count; c += 4) {
        const float * w0 = w.data() + (c0 + c) * n;
        for (int64_t r = 0; r < rows; ++r) {
            const float * xr = x + r * n;
            double *      mr = m.data() + r * count + c;
            if (c + 4 > count) {
                for (int64_t j = 0; c + j < count; ++j) {
                    for (int64_t e = 0; e < n; ++e) {
                        mr[j] += fabs((double) w0[j * n + e] * xr[e]);
                    }
                }
                continue;
            }
            double m0 = 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0;
            for (int64_t e = 0; e < n; ++e) {
                m0 += fabs((double) w0[e] * xr[e]);
                m1 += fabs((double) w0[n + e] * xr[e]);
                m2 += fabs((double) w0[2 * n + e] * xr[e]);
                m3 += fabs((double) w0[3 * n + e] * xr[e]);
            }
            mr[0] = m0; mr[1] = m1; mr[2] = m2; mr[3] = m3;
        }
    }
    return m;
}

struct type_case {
    const char *   name;
    enum dade_type type;
    int64_t        ne00; // a whole number of the type's blocks
};
const type_case types[] = {{"q4_0", DADE_TYPE_Q4_0, 64},
                           {"iq4_nl", DADE_TYPE_IQ4_NL, 64},
                           {"mxfp4", DADE_TYPE_MXFP4, 64},
                           {"q4_K", DADE_TYPE_Q4_K, 512}};

void PrintTo(const type_case & c, std::ostream * os) {
    *os << c.name;
}

// Computes the product with ne11 x ne12 random activation rows on the
// repacked weight rw at 1, 2, 3, 4, 8 and 15 threads: the first result must equal
// the plain road (the same bytes in pw) within rounding of Σ|w·x|, the others
// must equal the first bit for bit.
void expect_plain_and_same_bits(dade_backend_t b, const placed_weight & rw, const placed_weight & pw,
                                const std::vector<float> & wvals, int64_t ne11, int64_t ne12, std::mt19937 & rng) {
    const int64_t ne00 = rw.t->ne[0], ne01 = rw.t->ne[1];
    product_graph rg(rw.t, ne11, ne12), pg(pw.t, ne11, ne12);
    const auto    xv   = random_floats(ne00 * ne11 * ne12, rng);
    const auto    want = pg.run(b, 1, xv);
    const auto    one  = rg.run(b, 1, xv);
    const std::vector<double> m = magnitudes(wvals, xv.data(), ne11 * ne12, 0, ne01, ne00);
    for (int64_t r = 0; r < ne11 * ne12; ++r) {
        for (int64_t c = 0; c < ne01; ++c) {
            const double tol = 1e-5 * m[r * ne01 + c] + 1e-30;
            ASSERT_NEAR(one[r * ne01 + c], want[r * ne01 + c], tol) << "row " << r << " col " << c;
        }
    }
    for (int nt : {2, 3, 4, 5, 8, 15, 16}) {
        const auto got = rg.run(b, nt, xv);
        ASSERT_EQ(memcmp(got.data(), one.data(), got.size() * sizeof(float)), 0) << nt << " threads";
    }
}

// Random weight rows placed twice, repacked and plain, with their values.
struct weight_pair {
    std::vector<uint8_t> plain;
    std::vector<float>   wvals;
    placed_weight        rw, pw;
    weight_pair(enum dade_type type, int64_t ne00, int64_t ne01, std::mt19937 & rng)
        : plain(random_rows(type, ne00, ne01, rng)), wvals(dequantize(type, plain.data(), ne00, ne01)),
          rw(type, ne00, ne01, 1, plain, dade_backend_cpu_repack_buffer_type()),
          pw(type, ne00, ne01, 1, plain, dade_backend_cpu_buffer_type()) {}
};

// The repacked layouts exist only where the processor has AVX2: elsewhere
// the layout choice leaves the weights as they are and there is nothing to
// compare.
#define SKIP_WITHOUT_LAYOUT()                                                                  \
    do {                                                                                       \
        if (!dade_cpu_x86_avx2()) {                                                            \
            GTEST_SKIP() << "the processor's layout choice gives these weights no layout";     \
        }                                                                                      \
    } while (0)

template <class Case> class LayoutTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { SKIP_WITHOUT_LAYOUT(); }
};

class RepackMatMul : public LayoutTest<type_case> {};

TEST_P(RepackMatMul, EqualsThePlainRoadAndIsTheSameAtEveryThreadCount) {
    const type_case & tc = GetParam();
    backend_holder    be;
    std::mt19937      rng(29);
    const int64_t     ne00 = tc.ne00, ne12 = 3;
    for (int64_t ne01 : {8, 64, 4096}) {
        const auto plain  = random_rows(tc.type, ne00, ne01, rng);
        const auto wvals  = dequantize(tc.type, plain.data(), ne00, ne01);
        placed_weight rw(tc.type, ne00, ne01, 1, plain, dade_backend_cpu_repack_buffer_type());
        placed_weight pw(tc.type, ne00, ne01, 1, plain, dade_backend_cpu_buffer_type());
        ASSERT_NE(rw.t->extra, nullptr);
        for (int64_t ne11 : {1, 3, 4, 5, 17, 64}) {
            SCOPED_TRACE(testing::Message() << tc.name << " ne01 " << ne01 << " ne11 " << ne11);
            ASSERT_NO_FATAL_FAILURE(expect_plain_and_same_bits(be.b, rw, pw, wvals, ne11, ne12, rng));
        }
    }
}

// A few activation rows over many threads: every thread quantises a range of
// blocks of every row group, in several pieces when its range is long. The
// bytes, and so the results, must not depend on how the blocks were shared.
TEST_P(RepackMatMul, FewLongRowsAreTheSameAtEveryThreadCount) {
    const type_case & tc = GetParam();
    backend_holder    be;
    std::mt19937      rng(37);
    // 75 blocks of 32 values or 21 of 256: ranges of one to several pieces
    const int64_t ne00 = dade_blck_size(tc.type) == 32 ? 75 * 32 : 21 * 256, ne01 = 16, ne12 = 2;
    const auto    plain = random_rows(tc.type, ne00, ne01, rng);
    const auto    wvals = dequantize(tc.type, plain.data(), ne00, ne01);
    placed_weight rw(tc.type, ne00, ne01, 1, plain, dade_backend_cpu_repack_buffer_type());
    placed_weight pw(tc.type, ne00, ne01, 1, plain, dade_backend_cpu_buffer_type());
    for (int64_t ne11 : {4, 5, 7, 8, 11}) {
        SCOPED_TRACE(testing::Message() << tc.name << " ne11 " << ne11);
        ASSERT_NO_FATAL_FAILURE(expect_plain_and_same_bits(be.b, rw, pw, wvals, ne11, ne12, rng));
    }
}

// Decode shapes (one to three activation rows) over weights long enough
// that a matrix-vector product takes chunks of several 64-row steps and cuts
// its last ones into pieces, or chunks of one step cut into pieces of row
// groups, a short last chunk included (1000 rows: 125 row groups; 1992 and
// 2040 rows: the last share's shrinking pieces cut from 9 and 15 row groups
// of 16): every output row comes out once, as the one-thread bits. Rows
// of 17408 values quantise to more than the 16 KiB a thread copies for
// itself, so that product runs in two phases.
TEST_P(RepackMatMul, DecodeShapesAreTheSameAtEveryThreadCount) {
    const type_case & tc = GetParam();
    backend_holder    be;
    std::mt19937      rng(59);
    const struct {
        int64_t ne00, ne01;
    } shapes[] = {{2048, 2048}, {2048, 2000}, {2048, 1992}, {2048, 2040}, {5632, 1024}, {5632, 1000}, {17408, 256}};
    for (const auto & sh : shapes) {
        const weight_pair w(tc.type, sh.ne00, sh.ne01, rng);
        ASSERT_NE(w.rw.t->extra, nullptr);
        for (int64_t ne11 : {1, 3}) {
            SCOPED_TRACE(testing::Message() << tc.name << " " << sh.ne00 << " x " << sh.ne01 << " ne11 " << ne11);
            ASSERT_NO_FATAL_FAILURE(expect_plain_and_same_bits(be.b, w.rw, w.pw, w.wvals, ne11, 1, rng));
        }
    }
}

// Verification shapes (a drafted step's four to eight rows: one row group
// and the rest through the matrix-vector kernel) over rows of one block
// slice and of three (17408 values: the row group's accumulators wait in the
// output between slices) and many column groups: the results equal the
// plain road and the one-thread bits, and for the layouts of 32-value
// blocks each row equals, bit for bit, the same row multiplied alone, which
// the matrix-vector kernel computes (their kernels share the per-block step;
// the q4_K ones sum their sub-blocks in another order).
TEST_P(RepackMatMul, VerificationShapesGiveEachRowsOwnBits) {
    const type_case & tc = GetParam();
    backend_holder    be;
    std::mt19937      rng(61);
    const struct {
        int64_t ne00, ne01;
    } shapes[] = {{2048, 2000}, {17408, 256}};
    for (const auto & sh : shapes) {
        const weight_pair w(tc.type, sh.ne00, sh.ne01, rng);
        ASSERT_NE(w.rw.t->extra, nullptr);
        product_graph alone(w.rw.t, 1, 1);
        for (int64_t ne11 : {4, 5, 8}) {
            SCOPED_TRACE(testing::Message() << tc.name << " " << sh.ne00 << " x " << sh.ne01 << " ne11 " << ne11);
            ASSERT_NO_FATAL_FAILURE(expect_plain_and_same_bits(be.b, w.rw, w.pw, w.wvals, ne11, 1, rng));
            if (dade_blck_size(tc.type) != 32) {
                continue;
            }
            product_graph g(w.rw.t, ne11, 1);
            const auto    xv  = random_floats(sh.ne00 * ne11, rng);
            const auto    all = g.run(be.b, 3, xv);
            for (int64_t r = 0; r < ne11; ++r) {
                const std::vector<float> row(xv.begin() + r * sh.ne00, xv.begin() + (r + 1) * sh.ne00);
                const auto               one = alone.run(be.b, 1, row);
                ASSERT_EQ(memcmp(one.data(), all.data() + r * sh.ne01, one.size() * sizeof(float)), 0) << "row " << r;
            }
        }
    }
}

// Prompt shapes on several threads are cut over activation rows as well as
// weight rows. With 131 and 150 rows the last activation chunk holds a
// partial 16-row pass, a partial row group, or rows for the matrix-vector
// kernel; the results must still equal the plain road and not depend on the
// thread count (one thread takes the whole product as one chunk).
TEST_P(RepackMatMul, PromptShapesAreTheSameAtEveryThreadCount) {
    const type_case & tc = GetParam();
    backend_holder    be;
    std::mt19937      rng(41);
    const int64_t     ne00 = tc.ne00, ne01 = 520, ne12 = 2;
    const auto        plain = random_rows(tc.type, ne00, ne01, rng);
    const auto        wvals = dequantize(tc.type, plain.data(), ne00, ne01);
    placed_weight     rw(tc.type, ne00, ne01, 1, plain, dade_backend_cpu_repack_buffer_type());
    placed_weight     pw(tc.type, ne00, ne01, 1, plain, dade_backend_cpu_buffer_type());
    for (int64_t ne11 : {16, 131, 150}) {
        SCOPED_TRACE(testing::Message() << tc.name << " ne11 " << ne11);
        ASSERT_NO_FATAL_FAILURE(expect_plain_and_same_bits(be.b, rw, pw, wvals, ne11, ne12, rng));
    }
}

// Products whose quantised activations exceed the 16 KiB that every thread
// may copy for itself are computed in two phases (quantisation, then chunks)
// so that no thread waits at a barrier for one that starts late; smaller
// ones keep one call. A 4096-value row quantises to 4352 bytes (q8_0) or
// 4672 (q8_K): three rows fit, four do not. The products above run through
// the executor and so through whichever form this gives.
TEST_P(RepackMatMul, LargeActivationsRunInTwoPhases) {
    const type_case & tc = GetParam();
    std::mt19937      rng(43);
    const auto        plain = random_rows(tc.type, 4096, 8, rng);
    placed_weight     rw(tc.type, 4096, 8, 1, plain, dade_backend_cpu_repack_buffer_type());
    auto *            traits = (dade::cpu::tensor_traits *) rw.t->extra;
    ASSERT_NE(traits, nullptr);
    const struct {
        int64_t ne11, ne12;
        int     phases;
    } table[] = {{1, 1, 1}, {3, 1, 1}, {4, 1, 2}, {1, 4, 2}, {512, 1, 2}};
    for (const auto & c : table) {
        product_graph g(rw.t, c.ne11, c.ne12);
        EXPECT_EQ(traits->phases(g.out), c.phases) << c.ne11 << " rows of " << c.ne12 << " matrices";
    }
}

// A decode step's products over one normed row (query, key and value; gate
// and up), with the key and value copied into a cache and a product of two
// activation rows beside them, run on pools of several sizes: the repacked
// products are grouped into shared units, each with its own chunk counter
// and work slice, and every result equals the one-thread bits. Two products
// of a group counting their chunks on one counter would skip or repeat
// weight rows and show as wrong bits. A product of 64 rows, computed in two
// phases and so never grouped, gives the work buffer room for the group's
// slices.
TEST_P(RepackMatMul, GroupedProductsGiveTheOneThreadBits) {
    const type_case & tc = GetParam();
    std::mt19937      rng(47);
    const int64_t     n = 1024; // rows long enough that every product takes several tasks
    auto repacked = [&](int64_t rows) {
        return std::make_unique<placed_weight>(tc.type, n, rows, 1, random_rows(tc.type, n, rows, rng),
                                               dade_backend_cpu_repack_buffer_type());
    };
    const auto wq = repacked(1024), wk = repacked(256), wv = repacked(256), wg = repacked(512), wu = repacked(512);
    test_util::Context ctx(16u << 20, false);
    dade_tensor * x  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    dade_tensor * x2 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, n, 64);
    dade_tensor * kc = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 256, 4);
    dade_tensor * vc = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 256, 4);
    for (dade_tensor * t : {x, x2}) {
        const auto v = random_floats(dade_nelements(t), rng);
        memcpy(t->data, v.data(), dade_nbytes(t));
    }
    memset(kc->data, 0, dade_nbytes(kc));
    memset(vc->data, 0, dade_nbytes(vc));
    dade_tensor * h  = dade_rms_norm(ctx, x, 1e-5f);
    dade_tensor * k  = dade_mul_mat(ctx, wk->t, h);
    dade_tensor * ck = dade_cpy(ctx, k, dade_view_1d(ctx, kc, 256, 3 * kc->nb[1]));
    dade_tensor * v  = dade_mul_mat(ctx, wv->t, h);
    dade_tensor * cv = dade_cpy(ctx, v, dade_view_1d(ctx, vc, 256, 3 * vc->nb[1]));
    dade_tensor * q  = dade_mul_mat(ctx, wq->t, h);
    dade_tensor * g  = dade_mul_mat(ctx, wg->t, h);
    dade_tensor * u  = dade_mul_mat(ctx, wu->t, h);
    dade_tensor * m2 = dade_mul_mat(ctx, wg->t, x2);
    dade_cgraph * gf = dade_new_graph(ctx);
    for (dade_tensor * t : {ck, cv, q, g, u, m2}) {
        dade_build_forward_expand(gf, t);
    }
    const std::vector<dade_tensor *> outs = {kc, vc, q, g, u, m2};
    auto run = [&](int nt, dade_threadpool * pool) {
        for (dade_tensor * t : outs) {
            memset(t->data, 0xff, dade_nbytes(t));
        }
        dade_cplan plan = dade_graph_plan(gf, nt, pool);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.empty() ? nullptr : work.data();
        EXPECT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
        std::vector<std::vector<uint8_t>> got;
        for (dade_tensor * t : outs) {
            got.emplace_back((const uint8_t *) t->data, (const uint8_t *) t->data + dade_nbytes(t));
        }
        return got;
    };
    const auto ref = run(1, nullptr);
    for (int nt : {2, 3, 8}) {
        dade_threadpool * pool = polling_pool(nt);
        for (int r = 0; r < 30; ++r) {
            const auto got = run(nt, pool);
            for (size_t i = 0; i < outs.size(); ++i) {
                ASSERT_EQ(got[i], ref[i]) << nt << " threads, round " << r << ", output " << i;
            }
        }
        const dade_cpu_job * job = dade_cpu_current_job(pool);
        std::string          units;
        for (const dade_cpu_unit & unit : job->units) {
            units += unit.group ? "[" : "(";
            for (int p = unit.first; p <= unit.last; ++p) {
                const dade_tensor * node = dade_graph_node(gf, job->order[(size_t) p]);
                units += node->op == DADE_OP_MUL_MAT ? (node == m2 ? "m2 " : "p ")
                         : node->op == DADE_OP_CPY   ? "c "
                         : node->op == DADE_OP_RMS_NORM ? "n "
                                                        : "";
            }
            units += unit.group ? "] " : ") ";
        }
        // the products of the key, value, query, gate and up pass the copies
        // into the caches and share one unit; the copies follow it
        EXPECT_EQ(units, "(n ) [p p p p p ] (c ) (c ) (m2 ) (m2 ) ") << nt << " threads";
        dade_threadpool_free(pool);
    }
}

// A product of w by 64 zero rows: computed in two phases, it is never
// grouped, and it gives the work buffer room for a group's slices.
dade_tensor * room_for_groups(dade_context * ctx, dade_tensor * w) {
    dade_tensor * x64 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, w->ne[0], 64);
    memset(x64->data, 0, dade_nbytes(x64));
    return dade_mul_mat(ctx, w, x64);
}

// w times a copy of the vector act, in a graph of that node alone (which
// nothing joins), on one thread: the bytes of the result.
std::vector<uint8_t> product_alone(dade_tensor * w, const dade_tensor * act) {
    test_util::Context one(1u << 20, false);
    dade_tensor *      a = dade_new_tensor_1d(one, DADE_TYPE_F32, act->ne[0]);
    memcpy(a->data, act->data, dade_nbytes(a));
    dade_tensor * p = dade_mul_mat(one, w, a);
    dade_cgraph * g = dade_new_graph(one);
    dade_build_forward_expand(g, p);
    dade_cplan           plan = dade_graph_plan(g, 1, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    EXPECT_EQ(dade_graph_compute(g, &plan), DADE_STATUS_SUCCESS);
    return std::vector<uint8_t>((const uint8_t *) p->data, (const uint8_t *) p->data + dade_nbytes(p));
}

std::string units_of(dade_threadpool * pool, dade_cgraph * gf,
                     const std::function<const char *(const dade_tensor *)> & letter);

// Pool's last compute of gf as units_of gives it, each node "p " for a
// product and "n " for any other.
std::string product_units(dade_cgraph * gf, dade_threadpool * pool) {
    return units_of(pool, gf, [](const dade_tensor * t) { return t->op == DADE_OP_MUL_MAT ? "p " : "n "; });
}

// Products of one group that read the same activation share each task's
// quantised copy of it: every product must give the bits it gives alone,
// when a product between them reads another activation of the same shape
// (whose copy must not stand for the first one's), and when the
// activations change between computes on the same pool (a copy from the
// compute before must not stand for the new values).
TEST_P(RepackMatMul, GroupedProductsOfOneActivationGiveTheirOwnBits) {
    const type_case & tc = GetParam();
    std::mt19937      rng(61);
    const int64_t     n = 1024;
    auto repacked = [&](int64_t rows) {
        return std::make_unique<placed_weight>(tc.type, n, rows, 1, random_rows(tc.type, n, rows, rng),
                                               dade_backend_cpu_repack_buffer_type());
    };
    const auto         wq = repacked(1024), wk = repacked(1024), wv = repacked(1024);
    test_util::Context ctx(16u << 20, false);
    dade_tensor *      x  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    dade_tensor *      y  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    // the products follow a norm as a decode's follow its layer's norm; the
    // key product between the others reads a leaf
    dade_tensor *      hx = dade_rms_norm(ctx, x, 1e-5f);
    dade_tensor *      hy = y;
    dade_tensor *      q  = dade_mul_mat(ctx, wq->t, hx);
    dade_tensor *      k  = dade_mul_mat(ctx, wk->t, hy);
    dade_tensor *      v  = dade_mul_mat(ctx, wv->t, hx);
    dade_tensor * m64 = room_for_groups(ctx, wq->t);
    dade_cgraph * gf  = dade_new_graph(ctx);
    for (dade_tensor * t : {q, k, v, m64}) {
        dade_build_forward_expand(gf, t);
    }
    auto bytes = [](const dade_tensor * t) {
        return std::vector<uint8_t>((const uint8_t *) t->data, (const uint8_t *) t->data + dade_nbytes(t));
    };
    auto compute = [](dade_cgraph * g, int nt, dade_threadpool * pool) {
        dade_cplan           plan = dade_graph_plan(g, nt, pool);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.empty() ? nullptr : work.data();
        EXPECT_EQ(dade_graph_compute(g, &plan), DADE_STATUS_SUCCESS);
    };
    auto alone = [&](dade_tensor * w, const dade_tensor * act) { return product_alone(w, act); };
    // on 8 and 15 threads each product's tasks share one copy in its own
    // slice of the work buffer
    for (int nt : {2, 4, 8, 15}) {
        dade_threadpool * pool = polling_pool(nt);
        for (int r = 0; r < 8; ++r) {
            for (dade_tensor * t : {x, y}) {
                const auto vals = random_floats(n, rng);
                memcpy(t->data, vals.data(), dade_nbytes(t));
            }
            compute(gf, nt, pool);
            const auto got_q = bytes(q), got_k = bytes(k), got_v = bytes(v);
            ASSERT_EQ(got_q, alone(wq->t, hx)) << nt << " threads, round " << r << ": query";
            ASSERT_EQ(got_k, alone(wk->t, hy)) << nt << " threads, round " << r << ": key";
            ASSERT_EQ(got_v, alone(wv->t, hx)) << nt << " threads, round " << r << ": value";
        }
        const std::string units = product_units(gf, pool);
        EXPECT_NE(units.find("[p p p ] "), std::string::npos) << units << ", " << nt << " threads: the three products share one unit";
        dade_threadpool_free(pool);
    }
}

// Computes gf at nt threads on pool (null: a pool of the compute's own).
void compute_graph(dade_cgraph * gf, int nt, dade_threadpool * pool) {
    dade_cplan           plan = dade_graph_plan(gf, nt, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    EXPECT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
}

// A weight of `rows` random rows of n values of type t, placed in the
// repacked buffer type.
std::unique_ptr<placed_weight> repacked_weight(dade_type t, int64_t n, int64_t rows, std::mt19937 & rng) {
    return std::make_unique<placed_weight>(t, n, rows, 1, random_rows(t, n, rows, rng),
                                           dade_backend_cpu_repack_buffer_type());
}

// A task whose first claim finds every chunk of a product taken leaves the
// product without quantising its activation, and the copy it did not make
// must not stand for the next product of its group task: a product of one
// or two chunks grouped before a larger one of the same normed row, so that
// most tasks find no chunk of the first and quantise for the second. At 2
// to 15 threads every product gives the bits it gives alone, the row
// changing between computes on the same pool (a copy kept from the compute
// before would give the old row's results).
TEST_P(RepackMatMul, ATaskWithNoChunkKeepsNoCopyForTheNextProduct) {
    const type_case & tc = GetParam();
    std::mt19937      rng(67);
    const int64_t     n  = 512;
    const auto        ws = repacked_weight(tc.type, n, 8, rng), wq = repacked_weight(tc.type, n, 1024, rng);
    test_util::Context ctx(16u << 20, false);
    dade_tensor *      x  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    dade_tensor *      hx = dade_rms_norm(ctx, x, 1e-5f);
    dade_tensor *      s  = dade_mul_mat(ctx, ws->t, hx);
    dade_tensor *      q  = dade_mul_mat(ctx, wq->t, hx);
    dade_tensor * m64 = room_for_groups(ctx, wq->t);
    dade_cgraph * gf  = dade_new_graph(ctx);
    for (dade_tensor * t : {s, q, m64}) {
        dade_build_forward_expand(gf, t);
    }
    auto bytes = [](const dade_tensor * t) {
        return std::vector<uint8_t>((const uint8_t *) t->data, (const uint8_t *) t->data + dade_nbytes(t));
    };
    for (int nt : {2, 4, 8, 15}) {
        dade_threadpool * pool = polling_pool(nt);
        for (int r = 0; r < 6; ++r) {
            const auto vals = random_floats(n, rng);
            memcpy(x->data, vals.data(), dade_nbytes(x));
            compute_graph(gf, nt, pool);
            ASSERT_EQ(bytes(s), product_alone(ws->t, hx)) << nt << " threads, round " << r << ": the small product";
            ASSERT_EQ(bytes(q), product_alone(wq->t, hx)) << nt << " threads, round " << r << ": the large product";
        }
        const std::string units = product_units(gf, pool);
        EXPECT_NE(units.find("[p p ] "), std::string::npos) << units << ", " << nt << " threads: the two products share one unit";
        dade_threadpool_free(pool);
    }
}

// On one thread no products share a group task, and the product right
// after the one that quantised an activation reads that copy again: a
// layer's query, key and value products after the norm they make for
// themselves, two products of another activation after them, and one more
// of the normed row, not right after the others, last. Every product gives
// the bits it gives alone in every round, though the inputs and the norm's
// weight change between computes (the last product's copy must not stand
// for the first product's new row), on a pool kept between computes and on
// the compute's own.
TEST_P(RepackMatMul, OneThreadProductsAfterTheirActivationsCopyGiveTheirOwnBits) {
    const type_case & tc = GetParam();
    std::mt19937      rng(67);
    const int64_t     n = 1024;
    auto repacked = [&](int64_t rows) { return repacked_weight(tc.type, n, rows, rng); };
    const auto         wq = repacked(512), wk = repacked(64), wv = repacked(64), wu = repacked(256),
                       wt = repacked(128);
    test_util::Context ctx(16u << 20, false);
    dade_tensor *      x  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    dade_tensor *      g  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    dade_tensor *      y  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    dade_tensor *      hx = dade_mul(ctx, dade_rms_norm(ctx, x, 1e-5f), g);
    struct product {
        const char *       name;
        const dade_tensor *w;
        dade_tensor *      act;
        dade_tensor *      out = nullptr;
    };
    std::vector<product> products = {{"query", wq->t, hx}, {"key", wk->t, hx}, {"value", wv->t, hx},
                                     {"up", wu->t, y},     {"gate", wk->t, y},  {"last", wt->t, hx}};
    dade_cgraph * gf = dade_new_graph(ctx);
    for (product & p : products) {
        p.out = dade_mul_mat(ctx, (dade_tensor *) p.w, p.act);
        dade_build_forward_expand(gf, p.out);
    }
    auto bytes = [](const dade_tensor * t) {
        return std::vector<uint8_t>((const uint8_t *) t->data, (const uint8_t *) t->data + dade_nbytes(t));
    };
    // each product alone over a copy of its activation's values (the norm's
    // row made by a graph of its own, which no product reads)
    auto alone = [&](const dade_tensor * w, const dade_tensor * act) {
        test_util::Context one(1u << 20, false);
        dade_tensor *      a = dade_new_tensor_1d(one, DADE_TYPE_F32, n);
        if (act == hx) {
            dade_tensor * xc = dade_new_tensor_1d(one, DADE_TYPE_F32, n);
            dade_tensor * gc = dade_new_tensor_1d(one, DADE_TYPE_F32, n);
            memcpy(xc->data, x->data, dade_nbytes(x));
            memcpy(gc->data, g->data, dade_nbytes(g));
            dade_tensor * h  = dade_mul(one, dade_rms_norm(one, xc, 1e-5f), gc);
            dade_cgraph * hg = dade_new_graph(one);
            dade_build_forward_expand(hg, h);
            compute_graph(hg, 1, nullptr);
            memcpy(a->data, h->data, dade_nbytes(a));
        } else {
            memcpy(a->data, act->data, dade_nbytes(a));
        }
        dade_tensor * p = dade_mul_mat(one, (dade_tensor *) w, a);
        dade_cgraph * pg = dade_new_graph(one);
        dade_build_forward_expand(pg, p);
        compute_graph(pg, 1, nullptr);
        return bytes(p);
    };
    for (bool kept : {true, false}) {
        dade_threadpool * pool = kept ? polling_pool(1) : nullptr;
        for (int r = 0; r < 4; ++r) {
            for (dade_tensor * t : {x, g, y}) {
                const auto vals = random_floats(n, rng);
                memcpy(t->data, vals.data(), dade_nbytes(t));
            }
            compute_graph(gf, 1, pool);
            for (const product & p : products) {
                ASSERT_EQ(bytes(p.out), alone(p.w, p.act))
                    << tc.name << (kept ? ", a kept pool" : ", the compute's own pool") << ", round " << r << ": "
                    << p.name;
            }
        }
        if (pool) {
            dade_threadpool_free(pool);
        }
    }
}

// On one thread a product also reads the copy an earlier product over the
// same activation made when the nodes computed between them are row kernels
// that write none of the bytes the copy is made of: a layer's value product
// after the query product and the query's rotation. A node between them
// that writes into the activation (a copy into its bytes) makes the later
// product quantise it anew. Every product gives the bits it gives alone
// over the values its activation holds when it runs, round after round
// with the inputs changed, on a pool kept between computes and on the
// compute's own.
TEST_P(RepackMatMul, OneThreadProductsPastRowKernelsGiveTheirOwnBits) {
    struct between_case {
        const char * name;
        bool         normed; // the products norm their row for themselves
        int          between; // 0: the first result rotated; 1: scaled; 2: a copy written into the activation
    };
    const between_case cases[] = {
        { "normed row, the first result rotated", true, 0 },
        { "plain row, the first result scaled", false, 1 },
        { "plain row, a copy written into it", false, 2 },
    };
    const type_case & tc = GetParam();
    std::mt19937      rng(73);
    const int64_t     n = 1024;
    for (const between_case & bc : cases) {
        SCOPED_TRACE(bc.name);
        const auto         w1 = repacked_weight(tc.type, n, 512, rng), w2 = repacked_weight(tc.type, n, 64, rng);
        test_util::Context ctx(16u << 20, false);
        dade_tensor *      x   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
        dade_tensor *      g   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
        dade_tensor *      z   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
        dade_tensor *      pos = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 1);
        ((int32_t *) pos->data)[0] = 11;
        dade_tensor * act   = bc.normed ? dade_mul(ctx, dade_rms_norm(ctx, x, 1e-5f), g) : x;
        dade_cgraph * gf    = dade_new_graph(ctx);
        dade_tensor * first = dade_mul_mat(ctx, w1->t, act);
        dade_build_forward_expand(gf, first);
        if (bc.between == 0) {
            dade_build_forward_expand(
                gf, dade_rope(ctx, dade_reshape_3d(ctx, first, 64, 8, 1), pos, 64, DADE_ROPE_TYPE_NEOX));
        } else if (bc.between == 1) {
            dade_build_forward_expand(gf, dade_scale(ctx, first, 0.5f));
        } else {
            dade_build_forward_expand(gf, dade_cpy(ctx, z, x));
        }
        dade_tensor * second = dade_mul_mat(ctx, w2->t, act);
        dade_build_forward_expand(gf, second);
        auto bytes = [](const dade_tensor * t) {
            return std::vector<uint8_t>((const uint8_t *) t->data, (const uint8_t *) t->data + dade_nbytes(t));
        };
        // a product alone over the row xv (normed by a graph of its own)
        auto alone = [&](dade_tensor * w, const std::vector<float> & xv) {
            test_util::Context one(1u << 20, false);
            dade_tensor *      a = dade_new_tensor_1d(one, DADE_TYPE_F32, n);
            memcpy(a->data, xv.data(), dade_nbytes(a));
            if (bc.normed) {
                dade_tensor * gc = dade_new_tensor_1d(one, DADE_TYPE_F32, n);
                memcpy(gc->data, g->data, dade_nbytes(g));
                a                = dade_mul(one, dade_rms_norm(one, a, 1e-5f), gc);
                dade_cgraph * hg = dade_new_graph(one);
                dade_build_forward_expand(hg, a);
                compute_graph(hg, 1, nullptr);
            }
            return product_alone(w, a);
        };
        for (bool kept : { true, false }) {
            dade_threadpool * pool = kept ? polling_pool(1) : nullptr;
            for (int r = 0; r < 3; ++r) {
                for (dade_tensor * t : { x, g, z }) {
                    const auto vals = random_floats(n, rng);
                    memcpy(t->data, vals.data(), dade_nbytes(t));
                }
                const std::vector<float> before((const float *) x->data, (const float *) x->data + n);
                compute_graph(gf, 1, pool);
                const std::vector<float> after((const float *) x->data, (const float *) x->data + n);
                const std::string        where = std::string(tc.name) + (kept ? ", a kept pool" : ", the compute's own pool") +
                                          ", round " + std::to_string(r);
                ASSERT_EQ(bytes(first), alone(w1->t, before)) << where << ": the first product";
                ASSERT_EQ(bytes(second), alone(w2->t, after)) << where << ": the second product";
            }
            if (pool) {
                dade_threadpool_free(pool);
            }
        }
    }
}

// Products of other code books one after another over one activation read
// the same quantised copy (the same four-row quantiser), and with it the
// block values kept beside it, whose sums each code book scales by its own
// offset (q4_0's 8, mxfp4's 12, none for iq4_nl's signs) in its own
// instruction-set form: every product gives the bits it gives alone, on
// one thread (each node right after the one before) and in a group of two
// threads, in the processor's forms and the AVX2 ones, the rows' values
// changing between computes.
TEST(RepackMatMulMixed, ProductsOfOtherCodeBooksOverOneCopyGiveTheirOwnBits) {
    const std::vector<std::vector<dade_type>> orders = {
        {DADE_TYPE_Q4_0, DADE_TYPE_MXFP4, DADE_TYPE_Q4_0},
        {DADE_TYPE_MXFP4, DADE_TYPE_Q4_0, DADE_TYPE_IQ4_NL, DADE_TYPE_MXFP4},
        {DADE_TYPE_IQ4_NL, DADE_TYPE_Q4_0, DADE_TYPE_Q4_0},
    };
    std::mt19937  rng(71);
    const int64_t n = 2048;
    for (const auto & order : orders) {
        std::vector<std::unique_ptr<placed_weight>> ws;
        test_util::Context                          ctx(16u << 20, false);
        dade_tensor * x  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
        dade_tensor * g  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
        dade_tensor * hx = dade_mul(ctx, dade_rms_norm(ctx, x, 1e-5f), g);
        dade_cgraph * gf = dade_new_graph(ctx);
        std::vector<dade_tensor *> outs;
        std::string                name;
        for (dade_type t : order) {
            ws.push_back(repacked_weight(t, n, 256, rng));
            outs.push_back(dade_mul_mat(ctx, ws.back()->t, hx));
            dade_build_forward_expand(gf, outs.back());
            name += std::string(dade_type_name(t)) + " ";
        }
        auto bytes = [](const dade_tensor * t) {
            return std::vector<uint8_t>((const uint8_t *) t->data, (const uint8_t *) t->data + dade_nbytes(t));
        };
        // a product alone: a graph of the norm and that product only
        auto alone = [&](const dade_tensor * w) {
            test_util::Context one(1u << 20, false);
            dade_tensor *      xc = dade_new_tensor_1d(one, DADE_TYPE_F32, n);
            dade_tensor *      gc = dade_new_tensor_1d(one, DADE_TYPE_F32, n);
            memcpy(xc->data, x->data, dade_nbytes(x));
            memcpy(gc->data, g->data, dade_nbytes(g));
            dade_tensor * p  = dade_mul_mat(one, (dade_tensor *) w, dade_mul(one, dade_rms_norm(one, xc, 1e-5f), gc));
            dade_cgraph * pg = dade_new_graph(one);
            dade_build_forward_expand(pg, p);
            compute_graph(pg, 1, nullptr);
            return bytes(p);
        };
        for (bool avx2 : {false, true}) {
            for (int nt : {1, 2}) {
                dade_threadpool * pool = polling_pool(nt);
                for (int r = 0; r < 3; ++r) {
                    for (dade_tensor * t : {x, g}) {
                        const auto vals = random_floats(n, rng);
                        memcpy(t->data, vals.data(), dade_nbytes(t));
                    }
                    dade_repack_limit_to_avx2(avx2);
                    compute_graph(gf, nt, pool);
                    dade_repack_limit_to_avx2(false);
                    for (size_t i = 0; i < outs.size(); ++i) {
                        const auto want = alone(ws[i]->t);
                        ASSERT_EQ(bytes(outs[i]), want) << name << (avx2 ? "(AVX2 forms), " : "") << nt
                                                        << " threads, round " << r << ": product " << i;
                    }
                }
                dade_threadpool_free(pool);
            }
        }
    }
}

// The units of pool's last compute of gf: "(...) " a unit of one node or a
// fused pair, "[...] " a group, each node by its letter.
std::string units_of(dade_threadpool * pool, dade_cgraph * gf, const std::function<const char *(const dade_tensor *)> & letter) {
    const dade_cpu_job * job = dade_cpu_current_job(pool);
    std::string          units;
    for (const dade_cpu_unit & unit : job->units) {
        units += unit.group ? "[" : "(";
        for (int p = unit.first; p <= unit.last; ++p) {
            units += letter(dade_graph_node(gf, job->order[(size_t) p]));
        }
        units += unit.group ? "] " : ") ";
    }
    return units;
}

// A product and the one ADD that reads its result run as one unit, each
// task adding the blocks it wrote: a repacked product, or a product of one
// f32 row by f16 or f32 weights in a plain buffer (the general route's rows
// form; of more rows the blocked products take it, and it is left apart).
// The reference is the same graph with the
// product also marked as an output (so the pair does not qualify and the
// ADD kernel makes the sum), at one thread, whose sum must itself equal a
// plain loop's additions of the product's bits; every case, at every thread
// count, must give those bits. The sum's memory is filled with NaNs before
// each compute, so a skipped sum shows; the sums made in place (onto the
// product or onto the residual) show a sum made twice.
struct sum_case {
    const char * name;
    int64_t      ne01, ne11;
    int          form;  // 0: add(p, r); 1: add(r, p); 2: in place on p; 3: in place on r
    int          block; // 0: fused; 1: p read twice; 2: r broadcast; 3: r strided; 4: onto x; 5: plain q4_0 weights
    dade_type    weights = DADE_TYPE_Q4_0; // f16 and f32 in a plain buffer, q4_0 repacked (but for block 5)
};
const sum_case sum_cases[] = {
    {"decode_row", 2048, 1, 0, 0},        {"residual_first", 256, 1, 1, 0},
    {"onto_product", 264, 1, 2, 0},       {"onto_residual", 1000, 1, 3, 0},
    {"three_rows", 1000, 3, 0, 0},        {"gemm_and_tail", 72, 5, 3, 0},
    {"second_reader", 256, 1, 0, 1},      {"broadcast", 256, 3, 0, 2},
    {"strided_residual", 256, 2, 0, 3},   {"onto_activation", 1024, 1, 1, 4},
    {"plain_weights", 256, 1, 0, 5},
    {"f16_decode_row", 2304, 1, 0, 0, DADE_TYPE_F16},
    {"f16_residual_first", 768, 1, 1, 0, DADE_TYPE_F16},
    {"f16_onto_product", 770, 1, 2, 0, DADE_TYPE_F16},
    {"f16_onto_residual", 1000, 1, 3, 0, DADE_TYPE_F16},
    {"f16_odd_rows", 33, 1, 0, 0, DADE_TYPE_F16},
    {"f32_decode_row", 512, 1, 0, 0, DADE_TYPE_F32},
    {"f16_three_rows", 768, 3, 0, 0, DADE_TYPE_F16},
    {"f16_second_reader", 256, 1, 0, 1, DADE_TYPE_F16},
    {"f16_broadcast", 256, 1, 0, 2, DADE_TYPE_F16},
    {"f16_onto_activation", 1024, 1, 1, 4, DADE_TYPE_F16},
};

void PrintTo(const sum_case & c, std::ostream * os) {
    *os << c.name;
}

class RepackProductSum : public LayoutTest<sum_case> {};

TEST_P(RepackProductSum, GivesTheAddKernelsBitsAtEveryThreadCount) {
    const sum_case & c = GetParam();
    std::mt19937     rng(73);
    const int64_t    n = 1024;
    const bool       plain = c.block == 5 || c.weights != DADE_TYPE_Q4_0;
    auto             f32_rows = [&] {
        const auto           v = random_floats((size_t) (n * c.ne01), rng);
        std::vector<uint8_t> b(v.size() * sizeof(float));
        memcpy(b.data(), v.data(), b.size());
        return b;
    };
    const auto rows = c.weights == DADE_TYPE_F32 ? f32_rows() : random_rows(c.weights, n, c.ne01, rng);
    placed_weight    w(c.weights, n, c.ne01, 1, rows,
                       plain ? dade_backend_cpu_buffer_type() : dade_backend_cpu_repack_buffer_type());
    // the general route's one-row products only (a broadcast of one row is
    // a residual shorter than the row, repeated along it)
    const int64_t bcast = c.block == 2 && c.ne11 == 1 ? c.ne01 / 2 : c.ne01;
    const auto xv = random_floats((size_t) (n * c.ne11), rng);
    const auto rv = random_floats((size_t) (c.ne01 * c.ne11 * 2), rng);

    struct built {
        test_util::Context ctx{ 64u << 20, false };
        dade_tensor *      x = nullptr, * r = nullptr, * p = nullptr, * sum = nullptr;
        dade_cgraph *      gf = nullptr;
    };
    // keep: the product is an output too, which leaves the ADD to its kernel
    auto build = [&](bool keep) {
        auto b = std::make_unique<built>();
        b->x   = dade_new_tensor_2d(b->ctx, DADE_TYPE_F32, n, c.ne11);
        b->p   = dade_mul_mat(b->ctx, w.t, b->x);
        if (c.block == 2) {
            b->r = dade_new_tensor_2d(b->ctx, DADE_TYPE_F32, bcast, 1);
        } else if (c.block == 3) {
            // every other row of a tensor of twice as many
            dade_tensor * wide = dade_new_tensor_2d(b->ctx, DADE_TYPE_F32, c.ne01, 2 * c.ne11);
            b->r = dade_view_2d(b->ctx, wide, c.ne01, c.ne11, 2 * wide->nb[1], 0);
        } else if (c.block == 4) {
            b->r = b->x; // ne01 == n: the sum in place on the product's activation
        } else {
            b->r = dade_new_tensor_2d(b->ctx, DADE_TYPE_F32, c.ne01, c.ne11);
        }
        const int form = c.block == 4 ? 3 : c.form;
        b->sum = form == 0 ? dade_add(b->ctx, b->p, b->r)
                 : form == 1 ? dade_add(b->ctx, b->r, b->p)
                 : form == 2 ? dade_add_inplace(b->ctx, b->p, b->r)
                             : dade_add_inplace(b->ctx, b->r, b->p);
        b->gf = dade_new_graph(b->ctx);
        dade_build_forward_expand(b->gf, b->sum);
        if (c.block == 1) {
            dade_build_forward_expand(b->gf, dade_scale(b->ctx, b->p, 2.0f));
        }
        if (keep) {
            dade_set_output(b->p);
        }
        return b;
    };
    auto fill = [&](built & b) {
        const dade_tensor * rbase = b.r->view_src ? b.r->view_src : b.r;
        memcpy(rbase->data, rv.data(), dade_nbytes(rbase));
        if (b.r != b.x) {
            memcpy(b.x->data, xv.data(), dade_nbytes(b.x));
        }
        if (b.sum->view_src == NULL) {
            memset(b.sum->data, 0xff, dade_nbytes(b.sum));
        }
    };
    auto compute = [](built & b, int nt, dade_threadpool * pool) { compute_graph(b.gf, nt, pool); };
    auto floats = [](const dade_tensor * t) {
        std::vector<float> v((size_t) dade_nelements(t));
        for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
            memcpy(v.data() + i1 * t->ne[0], (const char *) t->data + i1 * t->nb[1], (size_t) t->ne[0] * sizeof(float));
        }
        return v;
    };

    // the reference: the sum by its own kernel, and by a loop over the
    // product's bits and the residual as it was
    auto ref = build(true);
    fill(*ref);
    const auto r_before = floats(ref->r);
    compute(*ref, 1, nullptr);
    const auto p_ref = floats(ref->p), want = floats(ref->sum);
    // (a sum in place on the product leaves no product to add up)
    for (int64_t i1 = 0; i1 < (c.form == 2 ? 0 : c.ne11); ++i1) {
        for (int64_t e = 0; e < c.ne01; ++e) {
            const size_t k  = (size_t) (i1 * c.ne01 + e);
            const float  rr = c.block == 2 ? r_before[(size_t) (e % bcast)] : r_before[k];
            const float  s  = c.form == 1 || c.block == 4 || c.form == 3 ? rr + p_ref[k] : p_ref[k] + rr;
            ASSERT_EQ(memcmp(&s, &want[k], sizeof(float)), 0) << "row " << i1 << " element " << e;
        }
    }

    auto got = build(false);
    int  at  = -1; // the product's place in the graph
    for (int i = 0; i < dade_graph_n_nodes(got->gf); ++i) {
        at = dade_graph_node(got->gf, i) == got->p ? i : at;
    }
    ASSERT_GE(at, 0);
    for (int nt : {1, 2, 3, 4, 5, 8, 15, 16}) {
        dade_threadpool * pool = polling_pool(nt);
        for (int round = 0; round < 3; ++round) {
            fill(*got);
            compute(*got, nt, pool);
            ASSERT_EQ(floats(got->sum), want) << nt << " threads, round " << round;
        }
        const dade_cpu_job * job   = dade_cpu_current_job(pool);
        const bool           fused = (job->node_info[(size_t) at] & DADE_CPU_NODE_FUSED) != 0;
        EXPECT_EQ(fused, c.block == 0 && (c.weights == DADE_TYPE_Q4_0 || c.ne11 == 1)) << nt << " threads";
        dade_threadpool_free(pool);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RepackProductSum, ::testing::ValuesIn(sum_cases),
                         [](const testing::TestParamInfo<sum_case> & info) { return info.param.name; });

// The one reader of a product's sum (a residual ADD after a bias, or the
// GELU after an up product's bias) is made by the product's tasks too, on
// the elements each adds. The reference is the same graph with the product
// and the sum marked as outputs (each node then by its own kernel) at one
// thread, whose reader must itself match a loop over the product's bits (the
// ADDs exactly, the GELU within the f16 table's rounding); every thread count
// must give those bits, with the reader's result (and the sum's, where it is
// apart) filled with NaNs before each compute. The cases from "sum_read_twice"
// on must leave the reader to its kernel.
struct reader_case {
    const char * name;
    dade_type    weights; // f16 in a plain buffer, or q4_0 repacked
    int64_t      ne01;
    int          reader; // 0: add(s, r); 1: add(r, s); 2: in place on s; 3: in place on r; 4: gelu(s); 5: gelu in place
    int          block;  // 0: fused; 1: s read twice; 2: s an output; 3: r broadcast; 4: onto x; 5: gelu_quick
    int64_t      ne11 = 1; // activation rows (the sum's other operand of the product's shape)
};
const reader_case reader_cases[] = {
    {"f16_residual", DADE_TYPE_F16, 768, 0, 0},          {"f16_residual_first", DADE_TYPE_F16, 768, 1, 0},
    {"f16_onto_sum", DADE_TYPE_F16, 770, 2, 0},          {"f16_onto_residual", DADE_TYPE_F16, 1000, 3, 0},
    {"f16_gelu", DADE_TYPE_F16, 3072, 4, 0},             {"f16_gelu_in_place", DADE_TYPE_F16, 33, 5, 0},
    {"q4_0_residual", DADE_TYPE_Q4_0, 2048, 0, 0},       {"q4_0_gelu", DADE_TYPE_Q4_0, 264, 4, 0},
    {"q4_0_three_rows_gelu", DADE_TYPE_Q4_0, 264, 4, 0, 3}, {"q4_0_five_rows_residual", DADE_TYPE_Q4_0, 72, 1, 0, 5},
    {"sum_read_twice", DADE_TYPE_F16, 768, 0, 1},        {"sum_an_output", DADE_TYPE_F16, 768, 0, 2},
    {"residual_broadcast", DADE_TYPE_F16, 768, 0, 3},    {"onto_activation", DADE_TYPE_F16, 1024, 3, 4},
    {"gelu_quick", DADE_TYPE_F16, 768, 4, 5},
};

void PrintTo(const reader_case & c, std::ostream * os) {
    *os << c.name;
}

class ProductSumReader : public LayoutTest<reader_case> {};

TEST_P(ProductSumReader, GivesItsKernelsBitsAtEveryThreadCount) {
    const reader_case & c = GetParam();
    std::mt19937        rng(97);
    const int64_t       n = 1024;
    placed_weight       w(c.weights, n, c.ne01, 1, random_rows(c.weights, n, c.ne01, rng),
                          c.weights == DADE_TYPE_F16 ? dade_backend_cpu_buffer_type()
                                                     : dade_backend_cpu_repack_buffer_type());
    const size_t  ne = (size_t) (c.ne01 * c.ne11);
    const auto    xv = random_floats((size_t) n * (size_t) c.ne11, rng), bv = random_floats(ne, rng);
    const auto    rv = random_floats(ne, rng);
    const int64_t rn = c.block == 3 ? c.ne01 / 2 : c.ne01; // the residual's length

    struct built {
        test_util::Context ctx{ 16u << 20, false };
        dade_tensor *      x = nullptr, * bias = nullptr, * r = nullptr, * p = nullptr, * sum = nullptr, * out = nullptr;
        dade_cgraph *      gf = nullptr;
    };
    // keep: the product and the sum are outputs, which leaves each node to its kernel
    auto build = [&](bool keep) {
        auto b  = std::make_unique<built>();
        b->x    = dade_new_tensor_2d(b->ctx, DADE_TYPE_F32, n, c.ne11);
        b->bias = dade_new_tensor_2d(b->ctx, DADE_TYPE_F32, c.ne01, c.ne11);
        b->r    = c.block == 4 ? b->x : dade_new_tensor_2d(b->ctx, DADE_TYPE_F32, rn, c.ne11);
        b->p    = dade_mul_mat(b->ctx, w.t, b->x);
        b->sum  = dade_add(b->ctx, b->p, b->bias);
        dade_context * ctx = b->ctx;
        b->out = c.block == 5    ? dade_gelu_quick(ctx, b->sum)
                 : c.reader == 0 ? dade_add(ctx, b->sum, b->r)
                 : c.reader == 1 ? dade_add(ctx, b->r, b->sum)
                 : c.reader == 2 ? dade_add_inplace(ctx, b->sum, b->r)
                 : c.reader == 3 ? dade_add_inplace(ctx, b->r, b->sum)
                 : c.reader == 4 ? dade_gelu(ctx, b->sum)
                                 : dade_gelu_inplace(ctx, b->sum);
        b->gf = dade_new_graph(ctx);
        dade_build_forward_expand(b->gf, b->out);
        if (c.block == 1) {
            dade_build_forward_expand(b->gf, dade_scale(ctx, b->sum, 2.0f));
        }
        if (keep || c.block == 2) {
            dade_set_output(b->sum);
        }
        if (keep) {
            dade_set_output(b->p);
        }
        return b;
    };
    auto floats = [](const dade_tensor * t) {
        return std::vector<float>((const float *) t->data, (const float *) t->data + dade_nelements(t));
    };
    auto fill = [&](built & b) {
        memcpy(b.x->data, xv.data(), dade_nbytes(b.x));
        memcpy(b.bias->data, bv.data(), dade_nbytes(b.bias));
        if (b.r != b.x) {
            memcpy(b.r->data, rv.data(), dade_nbytes(b.r));
        }
        for (dade_tensor * t : { b.sum, b.out }) {
            if (t->view_src == NULL) {
                memset(t->data, 0xff, dade_nbytes(t));
            }
        }
    };

    // the reference, by the kernels, and the reader's elements from the sum's bits
    auto ref = build(true);
    fill(*ref);
    const auto r_before = floats(ref->r);
    compute_graph(ref->gf, 1, nullptr);
    const auto p_ref = floats(ref->p), want = floats(ref->out);
    ASSERT_EQ(want.size(), ne);
    for (size_t e = 0; e < ne; ++e) {
        // (a reader in place overwrote the sum or the residual: the sum
        // again from the product's bits, the residual as it was)
        const float s  = p_ref[e] + bv[e];
        const float rr = r_before[(e / (size_t) c.ne01) * (size_t) rn + (e % (size_t) c.ne01) % (size_t) rn];
        if (c.reader <= 3 && c.block != 5) {
            const float v = c.reader == 1 || c.reader == 3 ? rr + s : s + rr;
            ASSERT_EQ(memcmp(&v, &want[e], sizeof(float)), 0) << "element " << e;
        } else if (c.reader <= 5 && c.block != 5) {
            // the tanh form at the sum's value rounded to f16
            const float h = dade_fp16_to_fp32(dade_fp32_to_fp16(s));
            const float g = 0.5f * h * (1.0f + tanhf(0.7978846f * h * (1.0f + 0.044715f * h * h)));
            ASSERT_NEAR(want[e], g, 2e-3f * fabsf(g) + 1e-4f) << "element " << e;
        }
    }

    auto got = build(false);
    int  at  = -1; // the product's place in the graph
    for (int i = 0; i < dade_graph_n_nodes(got->gf); ++i) {
        at = dade_graph_node(got->gf, i) == got->p ? i : at;
    }
    ASSERT_GE(at, 0);
    for (int nt : {1, 2, 3, 4, 5, 8, 15, 16}) {
        dade_threadpool * pool = polling_pool(nt);
        for (int round = 0; round < 3; ++round) {
            fill(*got);
            compute_graph(got->gf, nt, pool);
            const auto out = floats(got->out);
            ASSERT_EQ(memcmp(out.data(), want.data(), want.size() * sizeof(float)), 0) << nt << " threads, round " << round;
        }
        const dade_cpu_job * job  = dade_cpu_current_job(pool);
        const uint8_t        info = job->node_info[(size_t) at];
        EXPECT_TRUE(info & DADE_CPU_NODE_FUSED) << nt << " threads";
        EXPECT_EQ((info & DADE_CPU_NODE_FUSED_TWO) != 0, c.block == 0) << nt << " threads";
        dade_threadpool_free(pool);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProductSumReader, ::testing::ValuesIn(reader_cases),
                         [](const testing::TestParamInfo<reader_case> & info) { return info.param.name; });

// Two products of one activation, each with its own sum, side by side in
// one group unit (as a layer's products run): every thread count gives the
// bits of the same graph with the sums left to their kernel.
TEST(RepackProductSum, PairsInOneGroupGiveTheOneThreadBits) {
    SKIP_WITHOUT_LAYOUT();
    std::mt19937  rng(79);
    const int64_t n = 1024;
    placed_weight wa(DADE_TYPE_Q4_0, n, 512, 1, random_rows(DADE_TYPE_Q4_0, n, 512, rng),
                     dade_backend_cpu_repack_buffer_type());
    placed_weight wb(DADE_TYPE_Q4_0, n, 776, 1, random_rows(DADE_TYPE_Q4_0, n, 776, rng),
                     dade_backend_cpu_repack_buffer_type());
    const auto xv = random_floats((size_t) n, rng), av = random_floats(512, rng), bv = random_floats(776, rng);
    auto run = [&](bool keep, int nt, std::string * units) {
        test_util::Context ctx(16u << 20, false);
        dade_tensor * x  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
        dade_tensor * ra = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 512);
        dade_tensor * rb = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 776);
        memcpy(x->data, xv.data(), dade_nbytes(x));
        memcpy(ra->data, av.data(), dade_nbytes(ra));
        memcpy(rb->data, bv.data(), dade_nbytes(rb));
        dade_tensor * pa = dade_mul_mat(ctx, wa.t, x);
        dade_tensor * sa = dade_add(ctx, pa, ra);
        dade_tensor * pb = dade_mul_mat(ctx, wb.t, x);
        dade_tensor * sb = dade_add(ctx, rb, pb);
        // a product of 64 rows (two phases, never grouped) gives the work
        // buffer room for the group's slices
        dade_tensor * x64 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, n, 64);
        memset(x64->data, 0, dade_nbytes(x64));
        dade_tensor * m64 = dade_mul_mat(ctx, wa.t, x64);
        dade_cgraph * gf = dade_new_graph(ctx);
        dade_build_forward_expand(gf, sa);
        dade_build_forward_expand(gf, sb);
        dade_build_forward_expand(gf, m64);
        if (keep) {
            dade_set_output(pa);
            dade_set_output(pb);
        }
        memset(sa->data, 0xff, dade_nbytes(sa));
        memset(sb->data, 0xff, dade_nbytes(sb));
        dade_threadpool * pool = polling_pool(nt);
        compute_graph(gf, nt, pool);
        if (units) {
            *units = units_of(pool, gf, [](const dade_tensor * node) {
                return node->op == DADE_OP_MUL_MAT ? "p " : node->op == DADE_OP_ADD ? "a " : "";
            });
        }
        dade_threadpool_free(pool);
        std::vector<uint8_t> out((const uint8_t *) sa->data, (const uint8_t *) sa->data + dade_nbytes(sa));
        out.insert(out.end(), (const uint8_t *) sb->data, (const uint8_t *) sb->data + dade_nbytes(sb));
        return out;
    };
    const auto want = run(true, 1, nullptr);
    for (int nt : {1, 2, 3, 4, 8, 15, 16}) {
        std::string units;
        ASSERT_EQ(run(false, nt, &units), want) << nt << " threads";
        if (nt > 1) {
            EXPECT_EQ(units.rfind("[p a p a ] ", 0), 0u) << units << ", " << nt << " threads";
        }
    }
}

// An abort callback is asked after every computed node: a product and the
// one node that reads it (a sum after a repacked product, a soft-max after
// scores) are fused without a callback, and with one they run as two nodes,
// so that a callback that stops the graph after the product finds the
// product written and its reader not yet computed (its memory still NaN),
// and one that never stops is asked once for each of the two.
TEST(RepackProductSum, AnAbortCallbackSeesAProductAndItsReaderApart) {
    SKIP_WITHOUT_LAYOUT();
    struct abort_case {
        const char * name;
        bool         soft_max; // scores and their soft-max, else a repacked product and its sum
    };
    const abort_case cases[] = { { "product_and_sum", false }, { "scores_and_soft_max", true } };
    struct counter {
        int calls = 0, stop_at = 0; // stop at call stop_at (0: never)
    };
    const dade_abort_callback count = [](void * data) {
        counter * c = (counter *) data;
        return ++c->calls == c->stop_at;
    };
    std::mt19937  rng(89);
    const int64_t n = 1024, rows = 264;
    placed_weight w(DADE_TYPE_Q4_0, n, rows, 1, random_rows(DADE_TYPE_Q4_0, n, rows, rng),
                    dade_backend_cpu_repack_buffer_type());
    const auto xv = random_floats((size_t) n * 8, rng), rv = random_floats((size_t) rows, rng);
    for (const abort_case & c : cases) {
        if (c.soft_max && !dade_cpu_x86_avx2()) {
            continue; // the scores' pair needs the AVX2 form
        }
        // the scores' pair is taken only where the blocked products are not
        dade_mul_mat_hold_off_blocked(c.soft_max);
        for (int nt : { 1, 4 }) {
            // stop: the callback's call that stops the graph (0: none); -1: no callback
            for (int stop : { -1, 0, 1 }) {
                test_util::Context ctx(16u << 20, false);
                dade_tensor *      first = nullptr, * second = nullptr;
                if (c.soft_max) {
                    dade_tensor * k = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 48);
                    dade_tensor * q = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 20);
                    memcpy(k->data, xv.data(), dade_nbytes(k));
                    memcpy(q->data, xv.data() + 64 * 48, dade_nbytes(q));
                    first  = dade_mul_mat(ctx, k, q);
                    second = dade_soft_max_ext(ctx, first, nullptr, 0.125f, 0.0f);
                } else {
                    dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
                    dade_tensor * r = dade_new_tensor_1d(ctx, DADE_TYPE_F32, rows);
                    memcpy(x->data, xv.data(), dade_nbytes(x));
                    memcpy(r->data, rv.data(), dade_nbytes(r));
                    first  = dade_mul_mat(ctx, w.t, x);
                    second = dade_add(ctx, first, r);
                }
                dade_cgraph * gf = dade_new_graph(ctx);
                dade_build_forward_expand(gf, second);
                memset(first->data, 0xff, dade_nbytes(first));
                memset(second->data, 0xff, dade_nbytes(second));
                dade_threadpool *    pool = polling_pool(nt);
                dade_cplan           plan = dade_graph_plan(gf, nt, pool);
                std::vector<uint8_t> work(plan.work_size);
                plan.work_data = work.empty() ? nullptr : work.data();
                counter calls;
                calls.stop_at = stop;
                if (stop >= 0) {
                    plan.abort_callback      = count;
                    plan.abort_callback_data = &calls;
                }
                const std::string at = std::string(c.name) + ", " + std::to_string(nt) + " threads, stop " +
                                       std::to_string(stop);
                ASSERT_EQ(dade_graph_compute(gf, &plan), stop == 1 ? DADE_STATUS_ABORTED : DADE_STATUS_SUCCESS) << at;
                const dade_cpu_job * job   = dade_cpu_current_job(pool);
                const bool           fused = (job->node_info[0] & DADE_CPU_NODE_FUSED) != 0;
                EXPECT_EQ(fused, stop < 0) << at;
                EXPECT_EQ(calls.calls, stop < 0 ? 0 : stop == 1 ? 1 : 2) << at;
                const float f0 = ((const float *) first->data)[0], s0 = ((const float *) second->data)[0];
                // the fused pair never writes the scores
                EXPECT_EQ(std::isnan(f0), stop < 0 && c.soft_max) << at;
                EXPECT_EQ(std::isnan(s0), stop == 1) << at;
                dade_threadpool_free(pool);
            }
        }
    }
    dade_mul_mat_hold_off_blocked(false);
}

// A fused norm of one row whose readers are all repacked products is made by
// each of their tasks for itself, and its result is never written. The
// reference is the same graph with the norm's result marked as an output
// (the norm then runs as its own unit) at one thread; at every thread count
// each product must give those bits, with the norm's result filled with NaNs
// before each compute (a reader that read it instead of norming shows). The
// cases below the first three must keep the norm's own unit.
struct carry_case {
    const char * name;
    int64_t      n;       // row length
    int          readers; // repacked products of the normed row
    int          twist;   // 0: none; 1: weight first; 2: a sum after a reader; 3: another reader;
                          // 4: two rows; 5: a plain-weight reader; 6: the source written between
    bool         carried;
};
const carry_case carry_cases[] = {
    {"three_readers", 1024, 3, 0, true},   {"weight_first", 1024, 2, 1, true},
    {"reader_with_sum", 1024, 2, 2, true}, {"another_reader", 1024, 2, 3, false},
    {"two_rows", 1024, 2, 4, false},       {"plain_weight_reader", 1024, 2, 5, false},
    {"source_written", 1024, 2, 6, false}, {"long_row", 16384, 1, 0, false},
};

void PrintTo(const carry_case & c, std::ostream * os) {
    *os << c.name;
}

class RepackCarriedNorm : public LayoutTest<carry_case> {};

TEST_P(RepackCarriedNorm, ReadersGiveTheNormsBitsAtEveryThreadCount) {
    const carry_case & c = GetParam();
    std::mt19937       rng(83);
    const int64_t      rows_out[] = {512, 264, 776};
    std::vector<std::unique_ptr<placed_weight>> ws;
    for (int k = 0; k < c.readers; ++k) {
        const bool plain = c.twist == 5 && k == 1;
        ws.push_back(std::make_unique<placed_weight>(
            DADE_TYPE_Q4_0, c.n, rows_out[k], 1, random_rows(DADE_TYPE_Q4_0, c.n, rows_out[k], rng),
            plain ? dade_backend_cpu_buffer_type() : dade_backend_cpu_repack_buffer_type()));
    }
    const int64_t ne1 = c.twist == 4 ? 2 : 1;
    const auto    xv = random_floats((size_t) (c.n * ne1), rng), wv = random_floats((size_t) c.n, rng);
    const auto    rv = random_floats(512, rng);

    struct built {
        test_util::Context          ctx{ 8u << 20, false };
        dade_tensor *               x = nullptr, * y = nullptr;
        std::vector<dade_tensor *>  outs;
        dade_cgraph *               gf = nullptr;
        std::vector<int>            readers; // the products' places
    };
    // keep: the normed row is an output too, which leaves the norm its unit
    auto build = [&](bool keep) {
        auto b = std::make_unique<built>();
        b->x   = dade_new_tensor_2d(b->ctx, DADE_TYPE_F32, c.n, ne1);
        memcpy(b->x->data, xv.data(), dade_nbytes(b->x));
        dade_tensor * w = dade_new_tensor_1d(b->ctx, DADE_TYPE_F32, c.n);
        memcpy(w->data, wv.data(), dade_nbytes(w));
        dade_tensor * h = dade_rms_norm(b->ctx, b->x, 1e-5f);
        b->y   = c.twist == 1 ? dade_mul(b->ctx, w, h) : dade_mul(b->ctx, h, w);
        b->gf  = dade_new_graph(b->ctx);
        dade_build_forward_expand(b->gf, b->y);
        if (c.twist == 6) {
            dade_tensor * one = dade_new_tensor_2d(b->ctx, DADE_TYPE_F32, c.n, ne1);
            memcpy(one->data, wv.data(), dade_nbytes(one));
            b->outs.push_back(dade_add_inplace(b->ctx, b->x, one));
            dade_build_forward_expand(b->gf, b->outs.back());
        }
        std::vector<dade_tensor *> products;
        for (int k = 0; k < c.readers; ++k) {
            products.push_back(dade_mul_mat(b->ctx, ws[(size_t) k]->t, b->y));
            dade_tensor * out = products.back();
            if (c.twist == 2 && k == 0) {
                dade_tensor * r = dade_new_tensor_1d(b->ctx, DADE_TYPE_F32, rows_out[0]);
                memcpy(r->data, rv.data(), dade_nbytes(r));
                out = dade_add(b->ctx, out, r);
            }
            b->outs.push_back(out);
            dade_build_forward_expand(b->gf, out);
        }
        if (c.twist == 3) {
            b->outs.push_back(dade_scale(b->ctx, b->y, 0.5f));
            dade_build_forward_expand(b->gf, b->outs.back());
        }
        for (int i = 0; i < dade_graph_n_nodes(b->gf); ++i) {
            for (dade_tensor * p : products) {
                if (dade_graph_node(b->gf, i) == p) {
                    b->readers.push_back(i);
                }
            }
        }
        if (keep) {
            dade_set_output(b->y);
        }
        return b;
    };
    auto run = [&](built & b, int nt, dade_threadpool * pool) {
        memcpy(b.x->data, xv.data(), dade_nbytes(b.x));
        memset(b.y->data, 0xff, dade_nbytes(b.y));
        compute_graph(b.gf, nt, pool);
        std::vector<std::vector<uint8_t>> got;
        for (const dade_tensor * t : b.outs) {
            got.emplace_back((const uint8_t *) t->data, (const uint8_t *) t->data + dade_nbytes(t));
        }
        return got;
    };
    auto ref        = build(true);
    const auto want = run(*ref, 1, nullptr);
    auto got        = build(false);
    for (int nt : {1, 2, 3, 4, 5, 8, 15, 16}) {
        dade_threadpool * pool = polling_pool(nt);
        for (int round = 0; round < 3; ++round) {
            const auto outs = run(*got, nt, pool);
            for (size_t k = 0; k < outs.size(); ++k) {
                ASSERT_EQ(outs[k], want[k]) << nt << " threads, round " << round << ", output " << k;
            }
        }
        const dade_cpu_job * job = dade_cpu_current_job(pool);
        for (int i : got->readers) {
            EXPECT_EQ(job->node_norm[(size_t) i] >= 0, c.carried) << nt << " threads, the reader at " << i;
        }
        dade_threadpool_free(pool);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RepackCarriedNorm, ::testing::ValuesIn(carry_cases),
                         [](const testing::TestParamInfo<carry_case> & info) { return info.param.name; });

// A layer's road: a product and its sum write the residual row, whose norm
// its two readers make for themselves. The readers read the residual, which
// the unit before writes, so the two units must stay apart (joined into one
// group, a reader's task could norm the row before the sum is made); every
// thread count gives the bits of the graph whose norm has its own unit.
TEST(RepackCarriedNorm, ReadersOfASumsNormWaitForTheSum) {
    SKIP_WITHOUT_LAYOUT();
    std::mt19937  rng(89);
    const int64_t n = 1024;
    auto repacked = [&](int64_t k, int64_t rows) {
        return std::make_unique<placed_weight>(DADE_TYPE_Q4_0, k, rows, 1, random_rows(DADE_TYPE_Q4_0, k, rows, rng),
                                               dade_backend_cpu_repack_buffer_type());
    };
    const auto wo = repacked(n, n), wq = repacked(n, 512), wk = repacked(n, 264);
    const auto zv = random_floats((size_t) n, rng), rv = random_floats((size_t) n, rng),
               nv = random_floats((size_t) n, rng);
    auto run = [&](bool keep, int nt, std::string * units) {
        test_util::Context ctx(16u << 20, false);
        dade_tensor * z   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
        dade_tensor * res = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
        dade_tensor * nw  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
        memcpy(z->data, zv.data(), dade_nbytes(z));
        memcpy(res->data, rv.data(), dade_nbytes(res));
        memcpy(nw->data, nv.data(), dade_nbytes(nw));
        dade_tensor * x = dade_add(ctx, dade_mul_mat(ctx, wo->t, z), res);
        dade_tensor * y = dade_mul(ctx, dade_rms_norm(ctx, x, 1e-5f), nw);
        dade_tensor * q = dade_mul_mat(ctx, wq->t, y);
        dade_tensor * k = dade_mul_mat(ctx, wk->t, y);
        // a product of 64 rows (two phases, never grouped) gives the work
        // buffer room for a group's slices
        dade_tensor * x64 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, n, 64);
        memset(x64->data, 0, dade_nbytes(x64));
        dade_tensor * m64 = dade_mul_mat(ctx, wq->t, x64);
        dade_cgraph * gf  = dade_new_graph(ctx);
        for (dade_tensor * t : {q, k, m64}) {
            dade_build_forward_expand(gf, t);
        }
        if (keep) {
            dade_set_output(y);
        }
        memset(x->data, 0xff, dade_nbytes(x));
        memset(y->data, 0xff, dade_nbytes(y));
        dade_threadpool * pool = polling_pool(nt);
        compute_graph(gf, nt, pool);
        if (units) {
            *units = units_of(pool, gf, [&](const dade_tensor * node) {
                return node->op == DADE_OP_MUL_MAT ? (node == m64 ? "m " : "p ") : node->op == DADE_OP_ADD ? "a " : "n ";
            });
        }
        dade_threadpool_free(pool);
        std::vector<uint8_t> out((const uint8_t *) q->data, (const uint8_t *) q->data + dade_nbytes(q));
        out.insert(out.end(), (const uint8_t *) k->data, (const uint8_t *) k->data + dade_nbytes(k));
        out.insert(out.end(), (const uint8_t *) x->data, (const uint8_t *) x->data + dade_nbytes(x));
        return out;
    };
    const auto want = run(true, 1, nullptr);
    for (int nt : {1, 2, 3, 4, 8, 15, 16}) {
        std::string units;
        ASSERT_EQ(run(false, nt, &units), want) << nt << " threads";
        if (nt > 1) {
            // the sum's unit, then the readers' group (no norm between)
            EXPECT_EQ(units.rfind("(p a ) [p p ] ", 0), 0u) << units << ", " << nt << " threads";
        }
    }
}

// An expert product equals the plain per-expert products it stands for.
TEST_P(RepackMatMul, ExpertProductEqualsPerExpertProducts) {
    const type_case & tc = GetParam();
    backend_holder    be;
    std::mt19937      rng(31);
    const int64_t     ne00 = tc.ne00, ne01 = 64, n_as = 4, n_ids = 2, ne12 = 5;
    const auto        plain = random_rows(tc.type, ne00, ne01 * n_as, rng);
    const auto        wvals = dequantize(tc.type, plain.data(), ne00, ne01 * n_as);
    placed_weight     rw(tc.type, ne00, ne01, n_as, plain, dade_backend_cpu_repack_buffer_type());
    const size_t      expert_bytes = plain.size() / n_as;

    for (int64_t ne11 : {(int64_t) 1, n_ids}) {
        std::vector<int32_t> ids = {3, 1, 0, 2, 2, 3, -1, 0, 1, 3};
        product_graph        rg(rw.t, ne11, ne12, &ids, n_ids);
        const auto           xv = random_floats(ne00 * ne11 * ne12, rng);
        for (int nt : {1, 3, 16}) { // 16 threads over 64 columns: odd threads get empty slices
            const auto got = rg.run(be.b, nt, xv);
            for (int64_t t = 0; t < ne12; ++t) {
                for (int64_t k = 0; k < n_ids; ++k) {
                    const int32_t e   = ids[t * n_ids + k];
                    const float * row = got.data() + (t * n_ids + k) * ne01;
                    if (e < 0) {
                        for (int64_t c = 0; c < ne01; ++c) {
                            ASSERT_EQ(bits(row[c]), 0u) << "token " << t << " choice " << k;
                        }
                        continue;
                    }
                    // the plain product of this expert alone
                    std::vector<uint8_t> one(plain.begin() + e * expert_bytes, plain.begin() + (e + 1) * expert_bytes);
                    placed_weight        pw(tc.type, ne00, ne01, 1, one, dade_backend_cpu_buffer_type());
                    product_graph        pg(pw.t, 1, 1);
                    const float *        xr = xv.data() + (t * ne11 + k % ne11) * ne00;
                    const auto           want = pg.run(be.b, 1, std::vector<float>(xr, xr + ne00));
                    const std::vector<double> m = magnitudes(wvals, xr, 1, e * ne01, ne01, ne00);
                    for (int64_t c = 0; c < ne01; ++c) {
                        const double tol = 1e-5 * m[c] + 1e-30;
                        ASSERT_NEAR(row[c], want[c], tol) << "token " << t << " choice " << k << " col " << c;
                    }
                }
            }
        }
    }
}

// Where the processor runs the AVX-512 forms of the q4_K, q4_0 and q8_0 products,
// the AVX2 forms give the very same bits at every thread count: chunks of
// odd column group counts, partial 16-row passes and matrix-vector rows
// (one token, and the rest rows of a batch) included, and either form's
// matrix-vector calls on the shares of two and three threads, whose lines
// ahead run on into the share's next piece.
TEST(RepackMatMulForms, Avx512EqualsAvx2BitForBit) {
    if (!dade_cpu_x86_avx512()) {
        GTEST_SKIP() << "the processor runs no AVX-512 form";
    }
    backend_holder be;
    std::mt19937   rng(53);
    const int64_t  ne00 = 1024, ne12 = 2;
    // 33 groups of sixteen q8_0 rows: the VNNI form's pairs of groups and
    // its last group alone
    const struct {
        dade_type    type;
        int64_t      ne01;
        const char * layout;
    } weights[] = {{DADE_TYPE_Q4_K, 520, "q4_K_8x8_q8_K"}, {DADE_TYPE_Q4_0, 520, "q4_0_8x8_q8_0"},
                   {DADE_TYPE_Q8_0, 528, "q8_0_16x4_q8_0"}};
    for (const auto & wc : weights) {
        const dade_type type = wc.type;
        const int64_t   ne01 = wc.ne01;
        const auto      plain = random_rows(type, ne00, ne01, rng);
        ASSERT_TRUE(dade_repack_force_layout(wc.layout));
        placed_weight rw(type, ne00, ne01, 1, plain, dade_backend_cpu_repack_buffer_type());
        dade_repack_force_layout(nullptr);
        ASSERT_NE(rw.t->extra, nullptr);
        for (int64_t ne11 : {1, 4, 20, 131, 150}) {
            product_graph g(rw.t, ne11, ne12);
            const auto    xv = random_floats(ne00 * ne11 * ne12, rng);
            dade_repack_limit_to_avx2(true);
            const auto want = g.run(be.b, 1, xv);
            dade_repack_limit_to_avx2(false);
            for (int nt : {1, 2, 3, 8}) {
                for (bool avx2 : {false, true}) {
                    dade_repack_limit_to_avx2(avx2);
                    const auto got = g.run(be.b, nt, xv);
                    dade_repack_limit_to_avx2(false);
                    ASSERT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                        << dade_type_name(type) << ", " << ne11 << " rows, " << nt << " threads"
                        << (avx2 ? ", AVX2 forms" : "");
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, RepackMatMul, ::testing::ValuesIn(types),
                         [](const auto & info) { return std::string(info.param.name); });

// Every layout, reached through the forced-layout hook, computes the same
// products as the plain road, whatever the processor would choose.
TEST(RepackMatMulForced, EveryLayoutEqualsThePlainRoad) {
    struct {
        const char *   layout;
        enum dade_type type;
    } table[] = {
        {"q1_0_4x4_q8_0", DADE_TYPE_Q1_0},     {"q1_0_4x8_q8_0", DADE_TYPE_Q1_0},
        {"q4_0_4x4_q8_0", DADE_TYPE_Q4_0},     {"q4_0_4x8_q8_0", DADE_TYPE_Q4_0},
        {"q4_0_8x8_q8_0", DADE_TYPE_Q4_0},     {"q4_K_8x4_q8_K", DADE_TYPE_Q4_K},
        {"q4_K_8x8_q8_K", DADE_TYPE_Q4_K},     {"q5_K_8x4_q8_K", DADE_TYPE_Q5_K},
        {"q5_K_8x8_q8_K", DADE_TYPE_Q5_K},     {"q6_K_8x4_q8_K", DADE_TYPE_Q6_K},
        {"q6_K_8x8_q8_K", DADE_TYPE_Q6_K},     {"q2_K_8x8_q8_K", DADE_TYPE_Q2_K},
        {"iq4_nl_4x4_q8_0", DADE_TYPE_IQ4_NL}, {"iq4_nl_8x8_q8_0", DADE_TYPE_IQ4_NL},
        {"mxfp4_4x4_q8_0", DADE_TYPE_MXFP4},   {"mxfp4_8x8_q8_0", DADE_TYPE_MXFP4},
        {"q8_0_4x4_q8_0", DADE_TYPE_Q8_0},     {"q8_0_4x8_q8_0", DADE_TYPE_Q8_0},
        {"q8_0_16x4_q8_0", DADE_TYPE_Q8_0},
    };
    backend_holder be;
    std::mt19937   rng(43);
    // 256 values: whole blocks of every type; 48 rows: whole groups of 4, 8
    // and 16
    const int64_t  ne00 = 256, ne01 = 48, ne11 = 7, ne12 = 2;
    for (const auto & c : table) {
        SCOPED_TRACE(c.layout);
        ASSERT_TRUE(dade_repack_force_layout(c.layout));
        const auto    plain = random_rows(c.type, ne00, ne01, rng);
        const auto    wvals = dequantize(c.type, plain.data(), ne00, ne01);
        placed_weight rw(c.type, ne00, ne01, 1, plain, dade_backend_cpu_repack_buffer_type());
        placed_weight pw(c.type, ne00, ne01, 1, plain, dade_backend_cpu_buffer_type());
        dade_repack_force_layout(nullptr);
        ASSERT_STREQ(rp::traits_layout((rp::tensor_traits_base *) rw.t->extra)->name, c.layout);
        product_graph rg(rw.t, ne11, ne12), pg(pw.t, ne11, ne12);
        const auto    xv   = random_floats(ne00 * ne11 * ne12, rng);
        const auto    want = pg.run(be.b, 1, xv);
        const auto    one  = rg.run(be.b, 1, xv);
        const auto    three = rg.run(be.b, 3, xv);
        ASSERT_EQ(memcmp(one.data(), three.data(), one.size() * sizeof(float)), 0);
        const std::vector<double> m = magnitudes(wvals, xv.data(), ne11 * ne12, 0, ne01, ne00);
        for (int64_t r = 0; r < ne11 * ne12; ++r) {
            for (int64_t col = 0; col < ne01; ++col) {
                // the portable four-row quantiser rounds halfway cases away
                // from zero where the plain row quantiser rounds to even
                const double tol = 1e-3 * m[r * ne01 + col] + 1e-30;
                ASSERT_NEAR(one[r * ne01 + col], want[r * ne01 + col], tol) << "row " << r << " col " << col;
            }
        }
    }
}

void expert_product_with_ids(std::vector<int32_t> ids) {
    backend_holder be;
    std::mt19937   rng(37);
    const auto     plain = random_rows(DADE_TYPE_Q4_0, 32, 8 * 4, rng);
    placed_weight  rw(DADE_TYPE_Q4_0, 32, 8, 4, plain, dade_backend_cpu_repack_buffer_type());
    product_graph  rg(rw.t, 1, 2, &ids, 2);
    rg.run(be.b, 2, random_floats(32 * 2, rng));
}

TEST(RepackMatMulDeath, ExpertIdEqualToTheExpertCountAborts) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP();
    }
    EXPECT_DEATH(expert_product_with_ids({0, 1, 4, 2}), assert_re("i02 == -1 || (i02 >= 0 && i02 < n_as)"));
}

TEST(RepackMatMulDeath, TokenNamingOneExpertTwiceAborts) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP();
    }
    EXPECT_DEATH(expert_product_with_ids({0, 1, 2, 2}), "token 1 of .* names expert 2 twice");
}

// ---- Chunk plan ----------------------------------------------------------------------

TEST(RepackChunkPlan, Examples) {
    struct {
        int64_t nr;
        int     nth, ncols;
        bool    numa;
        int64_t nchunk, dr0;
    } table[] = {
        {4096, 8, 8, false, 32, 128}, // chunk size 128
        {64, 16, 8, false, 8, 8},     // 64 chunks cut to 8; 4 columns per thread is too few for one each
        {4096, 1, 8, false, 1, 4096},
        {64, 2, 8, false, 8, 8},
        {24, 4, 8, true, 3, 8},       // NUMA share of 6 columns is below a row group
        {4096, 4, 8, true, 4, 1024},  // NUMA: one share per thread
        {0, 4, 8, false, 0, 0},
    };
    for (const auto & c : table) {
        const rp::chunk_plan p = rp::plan_chunks(c.nr, c.nth, c.ncols, c.numa);
        EXPECT_EQ(p.nchunk, c.nchunk) << c.nr << " rows, " << c.nth << " threads";
        EXPECT_EQ(p.dr0, c.dr0) << c.nr << " rows, " << c.nth << " threads";
    }
}

// Products that only make matrix-vector calls cut chunks of about
// VECTOR_CHUNK_BYTES of weights in whole 64-row steps while that leaves two
// or more per thread; otherwise the ordinary plan holds, on more threads
// than the shares serve with chunks of at least one step while every
// thread still has one.
TEST(RepackChunkPlan, VectorProducts) {
    struct {
        int64_t nr;
        int     nth, ncols;
        bool    numa;
        size_t  row_bytes;
        int64_t nchunk, dr0;
    } table[] = {
        {14336, 8, 8, false, 2304, 224, 64}, // 4096-value q4_0 rows: one step
        {2048, 8, 8, false, 1152, 16, 128},  // 2048-value q4_0 rows: two steps
        {5632, 8, 8, false, 1152, 44, 128},
        {4096, 8, 4, false, 1152, 32, 128},
        {2048, 8, 8, false, 3168, 32, 64},   // rows longer than a chunk's bytes over a step: one step
        {16384, 8, 8, false, 288, 32, 512},  // short rows: eight steps
        {1024, 8, 8, false, 1152, 16, 64},   // 8 chunks of 128 are too few: chunks of one step
        {512, 4, 8, false, 1152, 16, 32},    // too few on the shares' threads: the ordinary plan
        {256, 15, 8, false, 1152, 16, 16},   // one step each would leave threads without: a chunk a thread
        {2048, 15, 8, false, 1152, 32, 64},  // a decoded token's query product at 15 threads
        {4096, 8, 8, false, 36, 32, 128},    // one chunk of 4096 short rows: the ordinary plan
        {4096, 1, 8, false, 1152, 1, 4096},  // one thread: one call
        {4096, 4, 8, true, 1152, 4, 1024},   // NUMA: one share per thread
        {0, 8, 8, false, 1152, 0, 0},
    };
    for (const auto & c : table) {
        const rp::chunk_plan p = rp::plan_vector_chunks(c.nr, c.nth, c.ncols, c.numa, c.row_bytes);
        EXPECT_EQ(p.nchunk, c.nchunk) << c.nr << " rows of " << c.row_bytes << " bytes, " << c.nth << " threads";
        EXPECT_EQ(p.dr0, c.dr0) << c.nr << " rows of " << c.row_bytes << " bytes, " << c.nth << " threads";
    }
}

// The plan of a whole product: the one-column plans for few activation
// rows, one thread or NUMA; otherwise weight chunks of 32 to 256 rows by
// activation chunks of 64 rows, about 16 chunks a thread.
TEST(RepackChunkPlan, WholeProducts) {
    struct {
        const char * name;
        int64_t      nr, ne11;
        int          nth, ncols;
        bool         numa;
        rp::grid_plan want;
    } table[] = {
        {"prompt", 4096, 128, 8, 8, false, {64, 64, 2, 64}},
        {"long prompt, capped weight chunk", 14336, 512, 8, 8, false, {56, 256, 8, 64}},
        {"one activation chunk", 4096, 32, 8, 8, false, {128, 32, 1, 64}},
        {"the rest in the last chunk", 4096, 127, 8, 8, false, {128, 32, 1, 64}},
        {"few weight rows: at least 32", 100, 130, 8, 4, false, {4, 32, 2, 64}},
        {"fewer weight rows than a chunk", 4, 64, 8, 4, false, {1, 32, 1, 64}},
        {"15 rows: column chunks", 4096, 15, 8, 8, false, {32, 128, 1, 15}},
        {"matrix-vector", 4096, 2, 8, 8, false, {32, 128, 1, 2}},
        {"one thread", 4096, 512, 1, 8, false, {1, 4096, 1, 512}},
        {"NUMA", 4096, 512, 4, 8, true, {4, 1024, 1, 512}},
    };
    for (const auto & c : table) {
        const rp::grid_plan p = rp::plan_grid_chunks(c.nr, c.ne11, c.nth, c.ncols, c.numa, 1152);
        EXPECT_EQ(p.nchunk0, c.want.nchunk0) << c.name;
        EXPECT_EQ(p.dr0, c.want.dr0) << c.name;
        EXPECT_EQ(p.nchunk1, c.want.nchunk1) << c.name;
        EXPECT_EQ(p.dr1, c.want.dr1) << c.name;
    }
}

// The pieces of a matrix-vector plan cover every weight row exactly once,
// rounded to row groups as the product rounds them; only the last nth
// chunks are cut, into pieces of about PIECE_BYTES of weights in whole
// 64-row steps, or, where a chunk is one step and more threads than the
// shares serve claim in turn, in the fewest whole row groups that hold
// PIECE_BYTES. Plans of one thread, of too few chunks or of chunks no larger
// than a piece are left whole.
TEST(RepackChunkPlan, VectorPieces) {
    struct {
        const char * name;
        int64_t      nr;
        int          nth, ncols;
        size_t       row_bytes;
        int64_t      whole, split; // of the pieces plan
    } table[] = {
        {"2048 rows of 1152 bytes, 8 threads", 2048, 8, 8, 1152, 8, 2},
        {"5632 rows of 1152 bytes, 8 threads", 5632, 8, 8, 1152, 36, 2},
        {"short rows: chunks of eight steps cut into pieces of two", 16384, 8, 8, 288, 24, 4},
        {"rows of 3168 bytes: chunks of one step in 16-row pieces", 2048, 8, 8, 3168, 24, 4},
        {"rows of 3168 bytes, 15 threads", 2048, 15, 8, 3168, 17, 4},
        {"rows of 3168 bytes, a short last chunk of five row groups", 1000, 8, 8, 3168, 8, 4},
        {"rows of 3168 bytes, 4 threads: the shares' chunks of one step are left whole", 2048, 4, 8, 3168, 32, 1},
        {"rows longer than a piece: chunks of one step in pieces of one row group", 2048, 8, 4, 20000, 24, 16},
        {"rows of 256 bytes: the ordinary plan's chunks are no larger than a piece", 2048, 8, 8, 256, 32, 1},
        {"a short last chunk", 4100, 8, 4, 1152, 25, 2},
        {"chunks of one step in groups of 8", 1024, 8, 8, 4096, 8, 8},
        {"2048 rows of 1152 bytes, 15 threads: chunks of one step in pieces of four row groups", 2048, 15, 8,
         1152, 17, 2},
        {"two threads", 2048, 2, 8, 1152, 14, 2},
        {"three threads, rows not a multiple of the chunk", 1000, 3, 8, 1152, 5, 2},
        {"one thread: one call", 4096, 1, 8, 1152, 1, 1},
        {"chunks of one row group", 64, 8, 8, 20000, 8, 1},
        {"twelve chunks of one row group", 96, 8, 8, 20000, 12, 1},
    };
    for (const auto & c : table) {
        const rp::chunk_plan plan = rp::plan_vector_chunks(c.nr, c.nth, c.ncols, false, c.row_bytes);
        const rp::piece_plan p    = rp::plan_vector_pieces(plan, c.nth, c.ncols, c.row_bytes);
        EXPECT_EQ(p.whole, c.whole) << c.name;
        EXPECT_EQ(p.split, c.split) << c.name;
        const int64_t ne01 = (c.nr + c.ncols - 1) / c.ncols * c.ncols;
        // pieces of a chunk of one step are whole row groups, others whole
        // steps
        const bool       one_step = p.dr0 == rp::VECTOR_ROW_STEP;
        const int64_t    unit     = one_step ? c.ncols : rp::VECTOR_ROW_STEP;
        std::vector<int> seen((size_t) ne01, 0);
        int64_t longest_piece = 0;
        for (int64_t k = 0; k < rp::piece_count(p); ++k) {
            int64_t start, end;
            rp::piece_rows(p, k, c.nr, c.ncols, &start, &end);
            start = (start + c.ncols - 1) / c.ncols * c.ncols;
            end   = std::min((end + c.ncols - 1) / c.ncols * c.ncols, ne01);
            for (int64_t r = start; r < end; ++r) {
                ++seen[(size_t) r];
            }
            if (k >= p.whole) {
                longest_piece = std::max(longest_piece, end - start);
                // pieces start on their unit and end on one or at the last row
                if (end > start) {
                    EXPECT_EQ(start % unit, 0) << c.name << ": piece " << k;
                    EXPECT_TRUE(end % unit == 0 || end == ne01) << c.name << ": piece " << k;
                }
            }
        }
        for (int64_t r = 0; r < ne01; ++r) {
            ASSERT_EQ(seen[(size_t) r], 1) << c.name << ": row " << r;
        }
        if (p.split > 1) {
            // a piece's bytes of rows, rounded up to a step, or for a chunk
            // of one step up to a row group, which then holds them
            const int64_t rows  = std::max<int64_t>(1, (int64_t) rp::PIECE_BYTES / (int64_t) c.row_bytes);
            const int64_t least = ((int64_t) rp::PIECE_BYTES + (int64_t) c.row_bytes - 1) / (int64_t) c.row_bytes;
            EXPECT_LE(longest_piece, one_step ? (least + c.ncols - 1) / c.ncols * c.ncols
                                              : (rows + rp::VECTOR_ROW_STEP - 1) / rp::VECTOR_ROW_STEP *
                                                    rp::VECTOR_ROW_STEP)
                << c.name;
            if (one_step) {
                EXPECT_GE(longest_piece * (int64_t) c.row_bytes, (int64_t) rp::PIECE_BYTES) << c.name;
            }
        }
    }
    // a chunk is cut into at most 16 pieces, however long its rows
    EXPECT_EQ(rp::plan_vector_pieces({64, 1024}, 8, 4, 20000).split, 16);
}

// The shares of a matrix-vector plan on two to four threads: share s
// starts at chunk nchunk * s / nth, its pieces run forward through its own
// rows one after the other, its last chunk is cut into pieces that never
// grow and end in one row group (so that the tasks end close together), and
// all shares' pieces cover every row once. More threads than
// SHARE_MAX_THREADS, fewer chunks than threads, or more pieces than a
// share's field counts keep the claims in turn.
TEST(RepackChunkPlan, VectorShares) {
    struct {
        const char * name;
        int64_t      nr;
        int          nth;
        size_t       row_bytes;
        int          nshare;
    } table[] = {
        {"2048 rows, 4 threads", 2048, 4, 1152, 4},
        {"uneven shares with a short last chunk, 3 threads", 2000, 3, 1152, 3},
        {"a last chunk of 9 row groups, 4 threads", 1992, 4, 1152, 4},
        {"an odd count of row groups, 3 threads", 2040, 3, 1152, 3},
        {"chunks of one step, 4 threads", 2048, 4, 3168, 4},
        {"chunks of one row group, 4 threads", 64, 4, 20000, 4},
        {"the 32000-row head, 4 threads", 32000, 4, 1152, 4},
        {"two threads", 5632, 2, 1152, 2},
        {"one thread", 4096, 1, 1152, 0},
        {"five threads", 4096, 5, 1152, 0},
        {"fewer chunks than threads", 16, 4, 20000, 0},
        // more pieces a share than the 8-bit fields of one shared counter
        // held, which left such a product to claims in turn
        {"160,000 rows, 4 threads", 160000, 4, 1152, 4},
    };
    for (const auto & c : table) {
        const int            ncols = 8;
        const rp::chunk_plan plan  = rp::plan_vector_chunks(c.nr, c.nth, ncols, false, c.row_bytes);
        const rp::piece_plan p     = rp::plan_vector_pieces(plan, c.nth, ncols, c.row_bytes);
        const rp::share_plan sp    = rp::plan_vector_shares(p, c.nth, c.nr, ncols);
        ASSERT_EQ(sp.nshare, c.nshare) << c.name;
        std::vector<int> seen((size_t) c.nr, 0);
        for (int s = 0; s < sp.nshare; ++s) {
            const int64_t c0 = p.nchunk * s / c.nth, c1 = p.nchunk * (s + 1) / c.nth;
            const int64_t last_chunk = std::min((c1 - 1) * p.dr0, c.nr);
            int64_t       next       = std::min(c0 * p.dr0, c.nr);
            int64_t       before     = p.dr0; // the last chunk's piece before, in rows
            for (int64_t i = 0; i < rp::share_pieces(sp, s); ++i) {
                int64_t start, end;
                rp::share_piece_rows(sp, s, i, c.nr, ncols, &start, &end);
                EXPECT_EQ(start, next) << c.name << ": share " << s << " piece " << i;
                EXPECT_GE(end, start) << c.name << ": share " << s << " piece " << i;
                if (start >= last_chunk && end > start) {
                    EXPECT_EQ((start - last_chunk) % ncols, 0) << c.name << ": share " << s << " piece " << i;
                    EXPECT_LE(end - start, before) << c.name << ": share " << s << " piece " << i;
                    before = end - start;
                }
                for (int64_t r = start; r < end; ++r) {
                    ++seen[(size_t) r];
                }
                next = end;
            }
            EXPECT_EQ(next, std::min(c1 * p.dr0, c.nr)) << c.name << ": share " << s;
            EXPECT_LE(before, ncols) << c.name << ": share " << s << "'s last piece";
        }
        for (int64_t r = 0; r < c.nr && sp.nshare > 0; ++r) {
            ASSERT_EQ(seen[(size_t) r], 1) << c.name << ": row " << r;
        }
    }
    // the decode's query product on 4 threads: shares of four 128-row
    // chunks, the last cut into 64, 32, 16, 8 and 8 rows; the down
    // product's last chunk of 64 rows into 32, 16, 8 and 8
    const struct {
        int64_t              nr;
        size_t               row_bytes;
        std::vector<int64_t> rows; // share 1's pieces
    } known[] = {
        {2048, 1152, {128, 128, 128, 64, 32, 16, 8, 8}},
        {2048, 3168, {64, 64, 64, 64, 64, 64, 64, 32, 16, 8, 8}},
    };
    for (const auto & k : known) {
        const rp::chunk_plan plan = rp::plan_vector_chunks(k.nr, 4, 8, false, k.row_bytes);
        const rp::share_plan sp = rp::plan_vector_shares(rp::plan_vector_pieces(plan, 4, 8, k.row_bytes), 4, k.nr, 8);
        std::vector<int64_t> got;
        for (int64_t i = 0; i < rp::share_pieces(sp, 1); ++i) {
            int64_t start, end;
            rp::share_piece_rows(sp, 1, i, k.nr, 8, &start, &end);
            got.push_back(end - start);
        }
        EXPECT_EQ(got, k.rows) << k.row_bytes << "-byte rows";
    }
}

// Shares cut by the places' rates: each share's chunks in proportion to its
// rate (to the nearest chunk), at least one chunk each however uneven the
// rates, and every row in exactly one share's pieces, one after another.
TEST(RepackChunkPlan, VectorSharesByRates) {
    struct {
        const char *         name;
        int64_t              nr;
        int                  nth;
        size_t               row_bytes;
        std::vector<float>   rates;
        std::vector<int64_t> chunks; // each share's
    } table[] = {
        {"even rates", 2048, 4, 1152, {2.0f, 2.0f, 2.0f, 2.0f}, {4, 4, 4, 4}},
        {"two fast places", 2048, 4, 1152, {25.6f, 39.8f, 26.5f, 38.6f}, {3, 5, 3, 5}},
        {"one place 100 times slower", 2048, 4, 1152, {100.0f, 100.0f, 1.0f, 100.0f}, {5, 5, 1, 5}},
        {"one place 100 times faster", 2048, 4, 1152, {1.0f, 100.0f, 1.0f, 1.0f}, {1, 13, 1, 1}},
        {"three threads over 44 chunks", 5632, 3, 1152, {1.0f, 2.0f, 1.0f}, {11, 22, 11}},
        {"two threads, the down product", 2048, 2, 3168, {3.0f, 1.0f}, {24, 8}},
        {"a short weight of 16 chunks", 256, 4, 3168, {1.0f, 9.0f, 1.0f, 1.0f}, {2, 10, 2, 2}},
    };
    for (const auto & c : table) {
        const int            ncols = 8;
        const rp::chunk_plan plan  = rp::plan_vector_chunks(c.nr, c.nth, ncols, false, c.row_bytes);
        const rp::piece_plan p     = rp::plan_vector_pieces(plan, c.nth, ncols, c.row_bytes);
        const rp::share_plan sp    = rp::plan_vector_shares(p, c.nth, c.nr, ncols, c.rates.data());
        ASSERT_EQ(sp.nshare, c.nth) << c.name;
        std::vector<int64_t> chunks;
        std::vector<int>     seen((size_t) c.nr, 0);
        int64_t              next = 0;
        for (int s = 0; s < sp.nshare; ++s) {
            chunks.push_back(sp.first[s + 1] - sp.first[s]);
            for (int64_t i = 0; i < rp::share_pieces(sp, s); ++i) {
                int64_t start, end;
                rp::share_piece_rows(sp, s, i, c.nr, ncols, &start, &end);
                EXPECT_EQ(start, next) << c.name << ": share " << s << " piece " << i;
                for (int64_t r = start; r < end; ++r) {
                    ++seen[(size_t) r];
                }
                next = std::max(next, end);
            }
        }
        EXPECT_EQ(chunks, c.chunks) << c.name;
        EXPECT_EQ(next, c.nr) << c.name;
        for (int64_t r = 0; r < c.nr; ++r) {
            ASSERT_EQ(seen[(size_t) r], 1) << c.name << ": row " << r;
        }
    }
}

// The rates a compute cuts its shares by are those recorded in the compute
// before it, each moved from the place's rate before by an eighth: a
// task's record during a compute is seen from the next compute on (every
// task of a compute must cut the same shares), a place without a record in
// the compute before leaves the shares even, and so does the switch off.
TEST(RepackShareClaims, RatesRecordedInAComputeCutTheNextOnesShares) {
    dade_threadpool * pool = polling_pool(4);
    float             got[rp::SHARE_MAX_THREADS];
    auto next_compute = [&] { pool->graph_word.fetch_add(0x10000); };
    EXPECT_EQ(rp::share_rates(pool, 4, got), nullptr) << "no records yet";
    for (int place = 0; place < 4; ++place) {
        rp::note_share_rate(pool, place, 1000.0 * (place + 1), 100);
    }
    EXPECT_EQ(rp::share_rates(pool, 4, got), nullptr) << "the records are the next compute's";
    next_compute();
    ASSERT_NE(rp::share_rates(pool, 4, got), nullptr);
    EXPECT_EQ(std::vector<float>(got, got + 4), (std::vector<float>{10.0f, 20.0f, 30.0f, 40.0f}));
    // records during this compute change nothing it reads
    rp::note_share_rate(pool, 0, 8000.0, 100);
    ASSERT_NE(rp::share_rates(pool, 4, got), nullptr);
    EXPECT_EQ(got[0], 10.0f);
    next_compute();
    EXPECT_EQ(rp::share_rates(pool, 4, got), nullptr) << "places without a record in the compute before";
    for (int place = 0; place < 4; ++place) {
        rp::note_share_rate(pool, place, 1000.0 * (place + 1), 100);
    }
    next_compute();
    ASSERT_NE(rp::share_rates(pool, 4, got), nullptr);
    const float first = 0.875f * 10.0f + 0.125f * 80.0f; // place 0's after the compute before
    EXPECT_EQ(got[0], 0.875f * first + 0.125f * 10.0f) << "each record moves the rate an eighth of the way";
    EXPECT_EQ(std::vector<float>(got + 1, got + 4), (std::vector<float>{20.0f, 30.0f, 40.0f}));
    rp::dade_repack_rated_shares = false;
    EXPECT_EQ(rp::share_rates(pool, 4, got), nullptr);
    rp::dade_repack_rated_shares = true;
    dade_threadpool_free(pool);
}

// Products on 2 to 4 threads whose shares are cut by uneven rates (set in
// both of the pool's sets, so every compute cuts them so) give the
// one-thread bits, every output written (the outputs start as NaN bytes).
TEST(RepackShareClaims, SharesCutByRatesGiveTheOneThreadBits) {
    std::mt19937 rng(71);
    const struct {
        int64_t k, rows, ne11;
    } shapes[] = {{2048, 2048, 1}, {5632, 2048, 1}, {2048, 5632, 2}};
    const std::vector<std::vector<float>> skews = {
        {1.0f, 4.0f, 1.0f, 1.0f}, {30.0f, 1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 200.0f}, {26.0f, 40.0f, 27.0f, 39.0f}};
    for (const auto & sh : shapes) {
        const auto                 plain = repack_test::random_rows(DADE_TYPE_Q4_0, sh.k, sh.rows, rng);
        repack_test::placed_weight rw(DADE_TYPE_Q4_0, sh.k, sh.rows, 1, plain, dade_backend_cpu_repack_buffer_type());
        if (rw.t->extra == nullptr) {
            GTEST_SKIP() << "no re-laid q4_0 layout on this processor";
        }
        test_util::Context ctx(1u << 20, false);
        dade_tensor *      x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, sh.k, sh.ne11);
        const auto         xv = random_floats(dade_nelements(x), rng);
        memcpy(x->data, xv.data(), dade_nbytes(x));
        dade_tensor * out = dade_mul_mat(ctx, rw.t, x);
        dade_cgraph * gf  = dade_new_graph(ctx);
        dade_build_forward_expand(gf, out);
        auto run = [&](int nt, dade_threadpool * pool) {
            memset(out->data, 0xff, dade_nbytes(out));
            dade_cplan           plan = dade_graph_plan(gf, nt, pool);
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.empty() ? nullptr : work.data();
            EXPECT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
            return std::vector<uint8_t>((const uint8_t *) out->data, (const uint8_t *) out->data + dade_nbytes(out));
        };
        const auto one = run(1, nullptr);
        for (int nt = 2; nt <= 4; ++nt) {
            dade_threadpool * pool = polling_pool(nt);
            for (const auto & skew : skews) {
                for (int round = 0; round < 3; ++round) {
                    for (auto & set : pool->share_rates) {
                        for (int s = 0; s < rp::SHARE_MAX_THREADS; ++s) {
                            set[s].rate.store(skew[(size_t) s]);
                        }
                    }
                    ASSERT_EQ(run(nt, pool), one) << sh.k << " x " << sh.rows << ", " << sh.ne11 << " rows, " << nt
                                                  << " threads, rates " << skew[0] << " " << skew[1] << " "
                                                  << skew[2] << " " << skew[3];
                }
            }
            dade_threadpool_free(pool);
        }
    }
}

// The share plan a one-row product of nr rows of row_bytes takes on nth
// threads, as the driver makes it.
rp::share_plan vector_share_plan(int64_t nr, int nth, int ncols, size_t row_bytes) {
    const rp::chunk_plan plan = rp::plan_vector_chunks(nr, nth, ncols, false, row_bytes);
    return rp::plan_vector_shares(rp::plan_vector_pieces(plan, nth, ncols, row_bytes), nth, nr, ncols);
}

// The weights the task starting on each share streams first, which the
// executor asks for ahead (dade_repack_share_head): on 2 to 4 threads the
// shares' bytes follow one another, each inside the weight, and together
// they are the whole weight; a place past the shares wraps round. On 5 to
// 16 threads each place's head is its first chunk: they follow one another
// from the weight's start, and a place past the tasks, or the switch off,
// tells nothing; so do plans without shares or places (one thread, a
// product of four or more rows, a weight not re-laid).
TEST(RepackShareClaims, TheSharesHeadsCoverTheWeightOnce) {
    repack_test::backend_holder be;
    std::mt19937                rng(43);
    for (int64_t rows : {2048, 5632, 1024}) {
        const int64_t              k     = 2048;
        const auto                 plain = repack_test::random_rows(DADE_TYPE_Q4_0, k, rows, rng);
        repack_test::placed_weight rw(DADE_TYPE_Q4_0, k, rows, 1, plain, dade_backend_cpu_repack_buffer_type());
        repack_test::placed_weight pw(DADE_TYPE_Q4_0, k, rows, 1, plain, dade_backend_cpu_buffer_type());
        if (rw.t->extra == nullptr) {
            GTEST_SKIP() << "no re-laid q4_0 layout on this processor";
        }
        test_util::Context ctx(dade_tensor_overhead() * 8, true);
        dade_tensor *      x1 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, k, 1);
        dade_tensor *      x4 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, k, 4);
        dade_tensor *      op = dade_mul_mat(ctx, rw.t, x1);
        const char *       from  = nullptr;
        size_t             bytes = 0;
        for (int nth : {2, 3, 4, 5, 8, 15, 16}) {
            SCOPED_TRACE(testing::Message() << rows << " rows, " << nth << " threads");
            const char * at = (const char *) rw.t->data;
            for (int place = 0; place < nth; ++place) {
                ASSERT_TRUE(dade_repack_share_head(op, nth, place, &from, &bytes)) << "place " << place;
                EXPECT_EQ(from, at) << "place " << place;
                EXPECT_GT(bytes, 0u);
                EXPECT_EQ(bytes % rw.t->nb[1], 0u);
                at = from + bytes;
            }
            if (nth > rp::SHARE_MAX_THREADS) {
                EXPECT_LE(at, (const char *) rw.t->data + dade_nbytes(rw.t));
                EXPECT_FALSE(dade_repack_share_head(op, nth, nth, &from, &bytes));
                rp::dade_repack_first_by_place = false;
                EXPECT_FALSE(dade_repack_share_head(op, nth, 0, &from, &bytes));
                rp::dade_repack_first_by_place = true;
                continue;
            }
            EXPECT_EQ(at, (const char *) rw.t->data + dade_nbytes(rw.t));
            const char * first = nullptr;
            size_t       first_bytes = 0;
            ASSERT_TRUE(dade_repack_share_head(op, nth, 1, &first, &first_bytes));
            ASSERT_TRUE(dade_repack_share_head(op, nth, nth + 1, &from, &bytes));
            EXPECT_EQ(from, first);
            EXPECT_EQ(bytes, first_bytes);
        }
        EXPECT_FALSE(dade_repack_share_head(op, 1, 0, &from, &bytes));
        EXPECT_FALSE(dade_repack_share_head(dade_mul_mat(ctx, rw.t, x4), 8, 0, &from, &bytes));
        EXPECT_FALSE(dade_repack_share_head(dade_mul_mat(ctx, rw.t, x4), 4, 0, &from, &bytes));
        EXPECT_FALSE(dade_repack_share_head(dade_mul_mat(ctx, pw.t, x1), 4, 0, &from, &bytes));
    }
}

// Tasks claiming over a share plan on real threads, from share counts
// that start at 0 as the executor sets them: every row is computed exactly
// once whatever the tasks' timing. One task is held after its first piece
// until the others have returned (they must have taken the rest of its
// share), or starts only after them (it finds nothing left), or all run at
// once.
TEST(RepackShareClaims, EveryPieceOnceWhateverTheTasksTiming) {
    struct counter {
        std::atomic<int32_t> * v; // a count a share
        int32_t add(int s, int32_t x) const { return v[s].fetch_add(x, std::memory_order_relaxed); }
        int32_t get(int s) const { return v[s].load(std::memory_order_relaxed); }
    };
    enum lateness { none, held_after_first, starts_after_the_others };
    // the share each task starts on (its thread's place, which need not be
    // the task's number: two tasks may start on one share and leave another
    // to be taken over, and a place may lie past the shares)
    struct starts {
        int of[4] = {0, 1, 2, 3};
    };
    struct {
        const char * name;
        int64_t      nr;
        int          nth;
        size_t       row_bytes;
        lateness     late; // of task 1
        starts       start = {};
    } table[] = {
        {"4 threads, all at once", 5632, 4, 1152, none},
        {"4 threads, one held inside its share", 5632, 4, 1152, held_after_first},
        {"4 threads, one starting after the others", 2048, 4, 1152, starts_after_the_others},
        {"3 threads, uneven shares, one held", 2000, 3, 1152, held_after_first},
        {"2 threads, the head, one held", 32000, 2, 1152, held_after_first},
        {"4 threads, the head", 32000, 4, 1152, none},
        {"4 threads, places in another order", 5632, 4, 1152, none, {{2, 0, 3, 1}}},
        {"4 threads, two on one share, one share unowned", 5632, 4, 1152, none, {{0, 0, 2, 3}}},
        {"3 threads, a place past the shares", 2000, 3, 1152, none, {{4, 0, 2, 0}}},
        {"4 threads, every task on one share", 2048, 4, 1152, none, {{3, 3, 3, 3}}},
    };
    for (const auto & c : table) {
        const int            ncols = 8;
        const rp::share_plan sp    = vector_share_plan(c.nr, c.nth, ncols, c.row_bytes);
        ASSERT_EQ(sp.nshare, c.nth) << c.name;
        for (int round = 0; round < 20; ++round) {
            std::atomic<int32_t>              value[rp::SHARE_MAX_THREADS] = {};
            std::atomic<int>                  returned{0};
            std::vector<std::atomic<int>>     seen((size_t) c.nr);
            std::vector<std::vector<int64_t>> starts((size_t) c.nth);
            std::atomic<bool>                 held{false};
            auto task = [&](int ith) {
                // the others start once the held task holds its first piece
                while (c.late == held_after_first && ith != 1 && !held.load()) {
                    std::this_thread::yield();
                }
                const int                 first_share = c.start.of[ith] % sp.nshare;
                rp::share_claims<counter> claims(sp, c.start.of[ith], c.nr, ncols, {value});
                int64_t                   start, end;
                // the task's own share, where the kernel may stream on past
                // a piece's end, and no further
                int64_t own_first, own_end, last_from;
                rp::share_piece_rows(sp, first_share, 0, c.nr, ncols, &own_first, &own_end);
                rp::share_piece_rows(sp, first_share, rp::share_pieces(sp, first_share) - 1, c.nr, ncols, &last_from,
                                     &own_end);
                while (claims.next(&start, &end)) {
                    const bool own = start >= own_first && end <= own_end;
                    EXPECT_EQ(claims.own_share_end(), own ? own_end : -1)
                        << c.name << ": task " << ith << ", piece at " << start;
                    starts[(size_t) ith].push_back(start);
                    held.store(ith == 1 || held.load());
                    for (int64_t r = start; r < end; ++r) {
                        seen[(size_t) r].fetch_add(1, std::memory_order_relaxed);
                    }
                    if (ith == 1 && c.late == held_after_first && starts[1].size() == 1) {
                        while (returned.load() < c.nth - 1) {
                            std::this_thread::yield();
                        }
                    }
                }
                // and nothing after the end, however often it is asked
                EXPECT_FALSE(claims.next(&start, &end)) << c.name;
                returned.fetch_add(1);
            };
            std::vector<std::thread> threads;
            for (int ith = 0; ith < c.nth; ++ith) {
                if (ith != 1 || c.late != starts_after_the_others) {
                    threads.emplace_back(task, ith);
                }
            }
            for (std::thread & t : threads) {
                t.join();
            }
            if (c.late == starts_after_the_others) {
                task(1);
                EXPECT_TRUE(starts[1].empty()) << c.name;
            }
            for (int64_t r = 0; r < c.nr; ++r) {
                ASSERT_EQ(seen[(size_t) r].load(), 1) << c.name << ", round " << round << ": row " << r;
            }
            if (c.late == held_after_first) {
                // the held task's share went to the others: it took its
                // first piece and found nothing left when it went on
                int64_t first, end;
                rp::share_piece_rows(sp, 1, 0, c.nr, ncols, &first, &end);
                ASSERT_EQ(starts[1].size(), 1u) << c.name;
                EXPECT_EQ(starts[1][0], first) << c.name;
            }
        }
    }
}

// Tasks claiming first chunks by place on real threads (place_claims),
// from a counter that starts at nth and place marks that start clear, as
// the executor sets them: every chunk is made exactly once whatever the
// tasks' timing. The chunk of a place whose thread never comes, or comes
// only after the others returned (it then finds nothing), is made by
// another, and no task makes a place's chunk after a piece; two tasks
// on one place, or a place past the tasks, leave a place to the others.
TEST(RepackPlaceClaims, EveryChunkOnceWhateverTheTasksTiming) {
    struct counter {
        std::atomic<int32_t> *  value;
        std::atomic<uint32_t> * marks;
        int32_t  add() const { return value->fetch_add(1, std::memory_order_relaxed); }
        bool     claim(int p) const {
            const uint32_t bit = uint32_t(1) << p;
            return (marks->fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
        }
        uint32_t claimed() const { return marks->load(std::memory_order_relaxed); }
    };
    enum lateness { none, never, after_the_others };
    struct {
        const char * name;
        int          nth;
        int64_t      sweep, total; // the first piece, the chunks and pieces
        lateness     late;         // of the task of place 3
        int          places[16];   // of the tasks (-1: as its number)
    } table[] = {
        {"15 tasks, 2,048 rows (17 whole chunks, 30 pieces)", 15, 17, 47, none, {-1}},
        {"15 tasks, place 3 never comes", 15, 17, 47, never, {-1}},
        {"15 tasks, place 3 after the others", 15, 17, 47, after_the_others, {-1}},
        {"16 tasks of 16 whole chunks, place 3 never comes", 16, 16, 16, never, {-1}},
        {"15 tasks of 16 whole chunks, place 3 after the others", 15, 16, 16, after_the_others, {-1}},
        {"8 tasks, every chunk by place, place 3 never comes", 8, 8, 24, never, {-1}},
        {"5 tasks, two on place 0, one past the tasks", 5, 20, 30, none, {0, 0, 2, 3, 7}},
    };
    for (const auto & c : table) {
        for (int round = 0; round < 20; ++round) {
            std::atomic<int32_t>              value{c.nth};
            std::atomic<uint32_t>             marks{0};
            std::vector<std::atomic<int>>     made((size_t) c.total);
            std::vector<std::vector<int64_t>> took((size_t) c.nth);
            auto place_of = [&](int ith) { return c.places[0] < 0 ? ith : c.places[ith]; };
            auto task     = [&](int ith) {
                rp::place_claims<counter> claims(c.nth, place_of(ith), c.sweep, c.total, {&value, &marks});
                int64_t                   k;
                while (claims.next(&k)) {
                    ASSERT_GE(k, 0);
                    ASSERT_LT(k, c.total);
                    took[(size_t) ith].push_back(k);
                    made[(size_t) k].fetch_add(1, std::memory_order_relaxed);
                }
                EXPECT_FALSE(claims.next(&k)) << c.name;
            };
            const bool               held = c.late != none;
            std::vector<std::thread> threads;
            for (int ith = 0; ith < c.nth; ++ith) {
                if (!held || place_of(ith) != 3) {
                    threads.emplace_back(task, ith);
                }
            }
            for (std::thread & t : threads) {
                t.join();
            }
            if (c.late == after_the_others) {
                task(3);
                EXPECT_TRUE(took[3].empty()) << c.name << ": the late task made a chunk";
            }
            for (int64_t k = 0; k < c.total; ++k) {
                ASSERT_EQ(made[(size_t) k].load(), 1) << c.name << ", round " << round << ": chunk " << k;
            }
            EXPECT_EQ(marks.load(), c.nth == 32 ? ~0u : (uint32_t(1) << c.nth) - 1) << c.name;
            // a place's chunk is made before any piece by whoever makes it
            for (int ith = 0; ith < c.nth; ++ith) {
                const std::vector<int64_t> & t = took[(size_t) ith];
                for (size_t i = 1; i < t.size(); ++i) {
                    EXPECT_FALSE(t[i] < c.nth && t[i - 1] >= c.sweep) << c.name << ": task " << ith;
                }
            }
        }
    }
}

// Tasks on time each take their own place's chunk first; a task alone
// takes its place, then the counter's chunks, then the other places
// before the pieces, and nothing after the end however often asked; a
// second task of the same thread claims no place.
TEST(RepackPlaceClaims, ATaskAloneTakesEveryChunkInOrder) {
    struct counter {
        int32_t *  value;
        uint32_t * marks;
        int32_t    add() const { return (*value)++; }
        bool       claim(int p) const {
            const bool open = (*marks >> p & 1u) == 0;
            *marks |= uint32_t(1) << p;
            return open;
        }
        uint32_t   claimed() const { return *marks; }
    };
    {
        int32_t                                value = 6;
        uint32_t                               marks = 0;
        std::vector<rp::place_claims<counter>> tasks;
        for (int place = 0; place < 6; ++place) {
            tasks.emplace_back(6, place, 9, 12, counter{&value, &marks});
        }
        for (int place = 0; place < 6; ++place) {
            int64_t k = -1;
            ASSERT_TRUE(tasks[(size_t) place].next(&k));
            EXPECT_EQ(k, place);
        }
        EXPECT_EQ(value, 6) << "no claim from the counter yet";
    }
    int32_t                   value = 6;
    uint32_t                  marks = 0;
    rp::place_claims<counter> claims(6, 2, 9, 12, {&value, &marks});
    std::vector<int64_t>      got;
    for (int64_t k; claims.next(&k);) {
        got.push_back(k);
    }
    EXPECT_EQ(got, (std::vector<int64_t>{2, 6, 7, 8, 0, 1, 3, 4, 5, 9, 10, 11}));
    int64_t k;
    EXPECT_FALSE(claims.next(&k));
    EXPECT_FALSE(claims.next(&k));
    EXPECT_EQ(value, 13) << "one claim past the end";
    // a second task of the same thread finds its place taken and nothing left
    rp::place_claims<counter> again(6, 2, 9, 12, {&value, &marks});
    EXPECT_FALSE(again.next(&k));
}

// Decode products over re-laid q4_0 weights on 5 to 16 tasks, whose first
// chunks go by place, run by every thread of the pool, by all but one (the
// last place's chunk taken over every time) and by two: each gives the
// one-thread bits. The shapes are a decode's query (2,048 rows, chunks cut
// into pieces), key (256 rows, whole chunks only), gate (5,632) and down
// (2,048 rows of 5,632 values, chunks of one step cut into row groups).
TEST(RepackPlaceClaims, FirstChunksByPlaceKeepTheBitsWithThreadsMissing) {
    SKIP_WITHOUT_LAYOUT();
    backend_holder be;
    std::mt19937   rng(61);
    const struct {
        int64_t ne00, ne01;
    } shapes[] = {{2048, 2048}, {2048, 256}, {2048, 5632}, {5632, 2048}};
    for (const auto & sh : shapes) {
        const weight_pair w(DADE_TYPE_Q4_0, sh.ne00, sh.ne01, rng);
        ASSERT_NE(w.rw.t->extra, nullptr);
        product_graph g(w.rw.t, 1, 1);
        const auto    xv  = random_floats(sh.ne00, rng);
        const auto    one = g.run(be.b, 1, xv);
        for (int nt : {5, 8, 15, 16}) {
            const size_t     row  = dade_row_size(DADE_TYPE_Q4_0, sh.ne00);
            const auto       plan = rp::plan_vector_chunks(sh.ne01, nt, 8, false, row);
            ASSERT_TRUE(rp::places_take(rp::plan_vector_pieces(plan, nt, 8, row), nt))
                << sh.ne01 << " rows, " << nt << " threads";
            dade_threadpool_params tpp  = dade_threadpool_params_default(nt);
            dade_threadpool *      pool = dade_threadpool_new(&tpp);
            dade_backend_cpu_set_threadpool(be.b, pool);
            for (int run : {nt, nt - 1, 2}) {
                dade_threadpool_force_run(pool, run);
                for (int round = 0; round < 3; ++round) {
                    const auto got = g.run(be.b, nt, xv);
                    ASSERT_EQ(memcmp(got.data(), one.data(), got.size() * sizeof(float)), 0)
                        << sh.ne00 << " x " << sh.ne01 << ", " << nt << " tasks, " << run << " running";
                }
            }
            dade_threadpool_force_run(pool, 0);
            dade_backend_cpu_set_threadpool(be.b, nullptr);
            dade_threadpool_free(pool);
        }
    }
}

// Tasks quantising a shared activation in pieces on real threads, from
// counts that start at 0 as the executor sets them: every piece is made
// exactly once, the ready count ends at the piece count, and no task goes
// on before every piece is made. One task is held after it claimed a piece
// until the others are waiting (they must wait for its piece), or starts
// after the others returned (it makes no piece and goes on at once).
TEST(RepackSharePieces, EveryPieceOnceAndReadyBeforeAnyTaskGoesOn) {
    struct counter {
        std::atomic<int32_t> * claims;
        std::atomic<int32_t> * ready_count;
        int32_t claim() const { return claims->fetch_add(1, std::memory_order_relaxed); }
        void    done() const { ready_count->fetch_add(1, std::memory_order_release); }
        int32_t ready() const { return ready_count->load(std::memory_order_acquire); }
    };
    enum lateness { none, held_after_claim, starts_after_the_others };
    const struct {
        const char * name;
        int          nth;
        int32_t      parts;
        lateness     late; // of task 1
    } table[] = {
        {"15 tasks, 2 pieces", 15, 2, none},
        {"8 tasks, 2 pieces, one held", 8, 2, held_after_claim},
        {"15 tasks, 2 pieces, one starting after the others", 15, 2, starts_after_the_others},
        {"5 tasks, 1 piece, one held", 5, 1, held_after_claim},
        {"3 tasks, 40 pieces", 3, 40, none},
    };
    for (const auto & c : table) {
        for (int round = 0; round < 20; ++round) {
            std::atomic<int32_t>          claims{0}, ready{0};
            std::vector<std::atomic<int>> made((size_t) c.parts);
            std::atomic<int>              waiting{0}, returned{0};
            std::vector<int>              pieces_of((size_t) c.nth, 0);
            auto task = [&](int ith) {
                rp::quantize_shared_pieces(counter{&claims, &ready}, c.parts, [&](int32_t k) {
                    ASSERT_TRUE(k >= 0 && k < c.parts) << c.name;
                    if (ith == 1 && c.late == held_after_claim) {
                        // the others have all claimed in vain and wait
                        while (waiting.load() < c.nth - 1) {
                            std::this_thread::yield();
                        }
                    }
                    made[(size_t) k].fetch_add(1, std::memory_order_relaxed);
                    ++pieces_of[(size_t) ith];
                });
                for (int32_t k = 0; k < c.parts; ++k) {
                    EXPECT_EQ(made[(size_t) k].load(std::memory_order_relaxed), 1)
                        << c.name << ": task " << ith << " went on before piece " << k << " was made";
                }
                returned.fetch_add(1);
            };
            // task 1 held: it claims first, and the others count themselves
            // waiting once their claims have found nothing left
            auto others = [&](int ith) {
                while (c.late == held_after_claim && claims.load() == 0) {
                    std::this_thread::yield();
                }
                if (c.late == held_after_claim) {
                    waiting.fetch_add(1); // about to claim, then wait for task 1's piece
                }
                task(ith);
            };
            std::vector<std::thread> threads;
            for (int ith = 0; ith < c.nth; ++ith) {
                if (ith == 1 && c.late == starts_after_the_others) {
                    continue;
                }
                if (ith == 1 || c.late != held_after_claim) {
                    threads.emplace_back(task, ith);
                } else {
                    threads.emplace_back(others, ith);
                }
            }
            for (std::thread & t : threads) {
                t.join();
            }
            if (c.late == starts_after_the_others) {
                task(1);
                EXPECT_EQ(pieces_of[1], 0) << c.name << ": the late task made a piece";
            }
            EXPECT_EQ(ready.load(), c.parts) << c.name;
            EXPECT_EQ(returned.load(), c.nth) << c.name;
            for (int32_t k = 0; k < c.parts; ++k) {
                ASSERT_EQ(made[(size_t) k].load(), 1) << c.name << ", round " << round << ": piece " << k;
            }
        }
    }
}

// The claims a task makes once the pieces run out, with tasks stepped one
// call at a time in a fixed order from one thread, so that the counts are
// exact: a task that has taken its share's last piece makes no claim on
// it again; it stops without a claim where a look at the counts shows
// every share spent, and otherwise claims only on a share its look shows
// open. Every row is still handed out once.
TEST(RepackShareClaims, NoClaimAfterTheLastPieceTheTaskSaw) {
    struct counter {
        int32_t * v; // a count a share
        int *     adds;
        int32_t   add(int s, int32_t x) const {
            ++*adds;
            const int32_t b = v[s];
            v[s]            = b + x;
            return b;
        }
        int32_t   get(int s) const { return v[s]; }
    };
    enum order { alone, in_turn, one_after_another };
    struct {
        const char * name;
        int64_t      nr;
        int          nth;
        order        run;
        int64_t      failed; // claims that found no piece
    } table[] = {
        // one task takes every piece of every share: each share's last
        // piece shows it spent, the very last one shows all spent
        {"one task of 4 alone, 2,048 rows", 2048, 4, alone, 0},
        {"one task of 2 alone, the head", 32000, 2, alone, 0},
        // each task its own share a call at a time, all spent in one
        // round: the tasks that spent theirs first look again and find
        // the others spent too
        {"4 tasks in turn, 5,632 rows", 5632, 4, in_turn, 0},
        // shares of 9, 9 and 10 pieces: tasks 0 and 1 spend theirs a round
        // before task 2; task 0 then takes share 2's last piece, task 1
        // looks and stops, and task 2's own claim finds it taken
        {"3 tasks in turn, uneven shares", 2000, 3, in_turn, 1},
        // each task to its end before the next starts: the first takes
        // everything and each other's first claim finds nothing
        {"4 tasks one after another, 2,048 rows", 2048, 4, one_after_another, 3},
    };
    for (const auto & c : table) {
        const int            ncols = 8;
        const rp::share_plan sp    = vector_share_plan(c.nr, c.nth, ncols, 1152);
        ASSERT_EQ(sp.nshare, c.nth) << c.name;
        int64_t pieces = 0;
        for (int s = 0; s < sp.nshare; ++s) {
            pieces += rp::share_pieces(sp, s);
        }
        int32_t                                 value[rp::SHARE_MAX_THREADS] = {};
        std::vector<int>                        adds((size_t) c.nth, 0);
        std::vector<rp::share_claims<counter>>  tasks;
        for (int ith = 0; ith < c.nth; ++ith) {
            tasks.emplace_back(sp, ith, c.nr, ncols, counter{value, &adds[(size_t) ith]});
        }
        std::vector<int> seen((size_t) c.nr, 0);
        std::vector<bool> done((size_t) c.nth, false);
        int64_t          taken = 0;
        auto step = [&](int ith) {
            int64_t start, end;
            if (!tasks[(size_t) ith].next(&start, &end)) {
                done[(size_t) ith] = true;
                return;
            }
            ++taken;
            for (int64_t r = start; r < end; ++r) {
                ++seen[(size_t) r];
            }
        };
        if (c.run == alone) {
            while (!done[0]) {
                step(0);
            }
        } else if (c.run == one_after_another) {
            for (int ith = 0; ith < c.nth; ++ith) {
                while (!done[(size_t) ith]) {
                    step(ith);
                }
            }
        } else {
            for (bool any = true; any;) {
                any = false;
                for (int ith = 0; ith < c.nth; ++ith) {
                    if (!done[(size_t) ith]) {
                        step(ith);
                        any = true;
                    }
                }
            }
        }
        EXPECT_EQ(taken, pieces) << c.name;
        for (int64_t r = 0; r < c.nr; ++r) {
            ASSERT_EQ(seen[(size_t) r], 1) << c.name << ": row " << r;
        }
        int all = 0;
        for (int a : adds) {
            all += a;
        }
        EXPECT_EQ(all - pieces, c.failed) << c.name;
        // a task that has found the end finds nothing after it, however
        // often it is asked, and without a claim
        const std::vector<int> before = adds;
        for (int ith = 0; ith < c.nth; ++ith) {
            int64_t start, end;
            if (done[(size_t) ith]) {
                EXPECT_FALSE(tasks[(size_t) ith].next(&start, &end)) << c.name;
            }
        }
        EXPECT_EQ(adds, before) << c.name;
    }
}

} // namespace

}  // namespace test_repack_matmul
