// The tiled road end to end: gates and switches, work size, and products
// through the CPU backend.
//
// Reference: the same product on the plain vec_dot road (reference mode,
// where the tiled road declines), within a bound on the float rounding of
// Σ|w·x|; the tiled result itself must be bit-identical at every thread
// count and whichever window mode computed it. Each environment case of the
// switches runs in a process of its own, since they are read once.

#include "test_product_util.h"
#include "test_tiled_util.h"

#include "dade-cpu/dade-cpu-traits.h"

namespace test_tiled_matmul {

using namespace tiled_test;

namespace {

const bool death_setup = configure_death_tests();

// A product w (ne00 × ne01 × ne02) times x (ne00 × ne11 × ne12), or an expert
// product when ids are given, on CPU memory.
struct product {
    std::vector<uint8_t> plain;
    std::vector<float>   wvals, xv;
    placed_weight        w;
    product_graph        g;
    int64_t              ne00;

    product(enum dade_type type, int64_t ne00_, int64_t ne01, int64_t ne02, int64_t ne11, int64_t ne12,
            std::mt19937 & rng, const std::vector<int32_t> * id_values = nullptr, int64_t n_ids = 0)
        : plain(random_rows(type, ne00_, ne01 * ne02, rng)),
          wvals(dequantize(type, plain.data(), ne00_, ne01 * ne02)),
          xv(random_floats(ne00_ * ne11 * ne12, rng)),
          w(type, ne00_, ne01, ne02, plain, dade_backend_cpu_buffer_type()),
          g(w.t, ne11, ne12, id_values, n_ids),
          ne00(ne00_) {}

    std::vector<float> run(dade_backend_t be, int n_threads, bool plain_road = false) {
        return g.run(be, n_threads, xv, plain_road);
    }

    // Σ|w·x| of weight row c of matrix m against activation row r of x.
    double magnitude(int64_t m, int64_t c, int64_t r) const {
        double s = 0.0;
        for (int64_t e = 0; e < ne00; ++e) {
            s += fabs((double) wvals[(m * w.t->ne[1] + c) * ne00 + e] * xv[r * ne00 + e]);
        }
        return s;
    }
};

bool tiled_runs() {
    return dade_tiled_available();
}

struct shape_case {
    enum dade_type type;
    int64_t        ne00, ne01, ne02, ne11, ne12;
};

TEST(TiledMatMul, EqualsThePlainRoad) {
    if (!tiled_runs()) {
        GTEST_SKIP() << "the road declines on this processor";
    }
    const shape_case cases[] = {
        {DADE_TYPE_Q6_K, 256, 4100, 1, 300, 2},  // column windows of 256 and 44 per matrix
        {DADE_TYPE_Q4_K, 512, 20, 1, 20, 2},     {DADE_TYPE_Q2_K, 768, 36, 1, 9, 1},
        {DADE_TYPE_Q3_K, 2816, 20, 1, 12, 1},    {DADE_TYPE_Q5_K, 4096, 16, 1, 24, 1},
        {DADE_TYPE_IQ4_XS, 512, 40, 1, 18, 4},   {DADE_TYPE_Q6_K, 256, 32, 1, 10, 4}, // broadcast weights
    };
    backend_holder be;
    std::mt19937   rng(103);
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << dade_type_name(c.type) << " " << c.ne00 << "x" << c.ne01 << " ne11 "
                                        << c.ne11 << " ne12 " << c.ne12);
        product    p(c.type, c.ne00, c.ne01, c.ne02, c.ne11, c.ne12, rng);
        const auto want = p.run(be.b, 3, true);
        const auto got  = p.run(be.b, 3);
        for (int64_t r = 0; r < c.ne11 * c.ne12; r += (c.ne01 > 1000 ? 37 : 1)) {
            for (int64_t col = 0; col < c.ne01; ++col) {
                const double tol = 2e-6 * p.magnitude(0, col, r) + 1e-30;
                ASSERT_NEAR(got[r * c.ne01 + col], want[r * c.ne01 + col], tol) << "row " << r << " col " << col;
            }
        }
    }
}

// The road's bits worked out with the portable micro-kernel: activations
// converted to q8_K, each 16-row group and 16-column strip unpacked one K
// block at a time and added into a zeroed window in increasing block order,
// the one order the road keeps whatever its windows and modes. Whichever
// vector form the road runs must give exactly these floats.
struct portable_type {
    enum dade_type type;
    int            sub, bias;
    bool           shift;
    unpack_fn      unpack;
    void (*kernel)(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, int, int, float *, int);
};

portable_type portable_of(enum dade_type t) {
    switch (t) {
        case DADE_TYPE_Q2_K: return {t, 16, 0, false, unpacker<block_q2_K>(), tiled_run_microtile<16, true, 0, false>};
        case DADE_TYPE_Q3_K: return {t, 16, 4, true, unpacker<block_q3_K>(), tiled_run_microtile<16, false, 4, true>};
        case DADE_TYPE_Q4_K: return {t, 32, 0, false, unpacker<block_q4_K>(), tiled_run_microtile<32, true, 0, false>};
        case DADE_TYPE_Q5_K: return {t, 32, 0, false, unpacker<block_q5_K>(), tiled_run_microtile<32, true, 0, false>};
        case DADE_TYPE_Q6_K: return {t, 16, 32, true, unpacker<block_q6_K>(), tiled_run_microtile<16, false, 32, true>};
        default:
            return {t, 32, 128, false, unpacker<block_iq4_xs>(), tiled_run_microtile<32, false, 128, false>};
    }
}

std::vector<float> portable_product(const product & p, const shape_case & c) {
    const portable_type pt   = portable_of(c.type);
    const int64_t       nkb  = c.ne00 / 256, N = c.ne11 * c.ne12;
    const size_t        wrow = dade_row_size(c.type, c.ne00);
    std::vector<block_q8_K> xq(N * nkb);
    dade_get_type_traits_cpu(DADE_TYPE_Q8_K)->from_float(p.xv.data(), xq.data(), N * c.ne00);
    std::unique_ptr<tiled_tile_src0> a(new tiled_tile_src0());
    std::unique_ptr<tiled_tile_src1> b(new tiled_tile_src1());
    std::vector<float>               acc(256 * 16), out(N * c.ne01);
    for (int64_t r0 = 0; r0 < c.ne01; r0 += 16) {
        const int nr = (int) std::min<int64_t>(16, c.ne01 - r0);
        for (int64_t c0 = 0; c0 < N; c0 += 16) {
            const int                 nc = (int) std::min<int64_t>(16, N - c0);
            std::vector<const block_q8_K *> cols;
            for (int k = 0; k < nc; ++k) {
                cols.push_back(&xq[(c0 + k) * nkb]);
            }
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (int64_t kb = 0; kb < nkb; ++kb) {
                pt.unpack(p.plain.data() + r0 * wrow + kb * dade_type_size(c.type), c.ne00 / 256, nr, a.get(), 1);
                if (pt.sub == 16) {
                    tiled_repack_src0<16>(a.get(), nr, 1, pt.bias, pt.shift);
                } else {
                    tiled_repack_src0<32>(a.get(), nr, 1, pt.bias, pt.shift);
                }
                tiled_unpack_src1_q8_K(cols.data(), nc, b.get(), (int) kb, 1);
                tiled_repack_src1(b.get(), 0, 1, pt.shift);
                pt.kernel(*a, *b, 0, 0, 1, 0, acc.data(), 256);
            }
            for (int k = 0; k < nc; ++k) {
                for (int r = 0; r < nr; ++r) {
                    out[(c0 + k) * c.ne01 + r0 + r] = acc[r * 256 + k];
                }
            }
        }
    }
    return out;
}

// Row counts off the 16-row groups, one and several strips of activation
// rows (the last one partly padding), narrow windows of two and three K
// blocks, a narrow window over 17 K blocks (walked in chunks of 16 and a
// single last block where the column form runs), and a wide window of 256
// columns plus a rest.
TEST(TiledMatMul, EqualsThePortableMicroKernelBitForBit) {
    if (!tiled_runs()) {
        GTEST_SKIP();
    }
    const shape_case cases[] = {
        {DADE_TYPE_Q4_K, 512, 40, 1, 17, 1},  {DADE_TYPE_Q4_K, 768, 40, 1, 8, 1},  {DADE_TYPE_Q6_K, 512, 40, 1, 300, 1},
        {DADE_TYPE_Q6_K, 512, 33, 1, 9, 1},   {DADE_TYPE_Q2_K, 512, 24, 1, 17, 1}, {DADE_TYPE_Q3_K, 768, 24, 1, 17, 1},
        {DADE_TYPE_Q5_K, 512, 24, 1, 300, 1}, {DADE_TYPE_IQ4_XS, 512, 24, 1, 17, 1},
        {DADE_TYPE_Q4_K, 4352, 40, 1, 8, 1},  {DADE_TYPE_Q6_K, 4352, 24, 1, 13, 1},
    };
    backend_holder be;
    std::mt19937   rng(149);
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << dade_type_name(c.type) << " " << c.ne00 << "x" << c.ne01 << " ne11 " << c.ne11);
        product    p(c.type, c.ne00, c.ne01, c.ne02, c.ne11, c.ne12, rng);
        const auto want = portable_product(p, c);
        const auto got  = p.run(be.b, 3);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << "activation row " << i / c.ne01 << " weight row " << i % c.ne01;
        }
    }
}

// The plain product's last windows are handed out cut into pieces of about
// a quarter of their rows: at 2, 3 and 8 threads 1000 weight rows make
// windows of 125, 63 and 32 rows, cut into pieces of 32, 16 and 16 rows
// with a short last one. A piece left out or misplaced leaves output rows
// that differ from the portable bits; narrow (12) and wide (20, 40)
// activation windows.
TEST(TiledMatMul, CutLastWindowsEqualThePortableMicroKernel) {
    if (!tiled_runs()) {
        GTEST_SKIP();
    }
    const shape_case cases[] = {
        {DADE_TYPE_Q4_K, 512, 1000, 1, 20, 1},
        {DADE_TYPE_Q6_K, 512, 1000, 1, 12, 1},
        {DADE_TYPE_Q4_K, 256, 1000, 1, 40, 1},
    };
    backend_holder be;
    std::mt19937   rng(163);
    for (const auto & c : cases) {
        product    p(c.type, c.ne00, c.ne01, c.ne02, c.ne11, c.ne12, rng);
        const auto want = portable_product(p, c);
        for (int nt : {2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << dade_type_name(c.type) << " ne11 " << c.ne11 << ", " << nt << " threads");
            const auto got = p.run(be.b, nt);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i], want[i]) << "activation row " << i / c.ne01 << " weight row " << i % c.ne01;
            }
        }
    }
}

// Every weight at one end of its type's codes and every activation at one
// end of the quants: the road's vector forms add several products in 16
// bits, as many as each type's codes allow, so a form given the wrong
// type's bound overflows here (q5_K taken with q4_K's bound wraps at once)
// while random data would rarely show it. Narrow (8 rows, one half of a
// strip) and wide (20 rows) windows.
TEST(TiledMatMul, ExtremeCodesThroughTheRoadEqualThePortableMicroKernel) {
    if (!tiled_runs()) {
        GTEST_SKIP();
    }
    struct span {
        size_t off, len;
    };
    const struct {
        enum dade_type    type;
        std::vector<span> codes;
    } types[] = {
        {DADE_TYPE_Q2_K, {{offsetof(block_q2_K, qs), QK_K / 4}}},
        {DADE_TYPE_Q3_K, {{offsetof(block_q3_K, hmask), QK_K / 8}, {offsetof(block_q3_K, qs), QK_K / 4}}},
        {DADE_TYPE_Q4_K, {{offsetof(block_q4_K, qs), QK_K / 2}}},
        {DADE_TYPE_Q5_K, {{offsetof(block_q5_K, qh), QK_K / 8}, {offsetof(block_q5_K, qs), QK_K / 2}}},
        {DADE_TYPE_Q6_K, {{offsetof(block_q6_K, ql), QK_K / 2}, {offsetof(block_q6_K, qh), QK_K / 4}}},
    };
    backend_holder be;
    std::mt19937   rng(157);
    for (const auto & t : types) {
        for (int64_t ne11 : {8, 20}) {
            const shape_case c = {t.type, 512, 32, 1, ne11, 1};
            product          p(t.type, c.ne00, c.ne01, 1, ne11, 1, rng);
            const size_t     bs = dade_type_size(t.type);
            for (uint8_t fill : {0x00, 0xFF}) {
                for (float x : {1.0f, -1.0f}) {
                    SCOPED_TRACE(testing::Message() << dade_type_name(t.type) << " ne11 " << ne11 << " code bytes "
                                                    << (int) fill << " activations " << x);
                    for (size_t b = 0; b < p.plain.size() / bs; ++b) {
                        for (const span & sp : t.codes) {
                            memset(p.plain.data() + b * bs + sp.off, fill, sp.len);
                        }
                        if (t.type == DADE_TYPE_Q6_K) { // the largest scales of both signs
                            for (int k = 0; k < QK_K / 16; ++k) {
                                p.plain[b * bs + offsetof(block_q6_K, scales) + k] = k % 2 ? 0x80 : 0x7F;
                            }
                        }
                    }
                    dade_backend_tensor_set(p.w.t, p.plain.data(), 0, p.plain.size());
                    std::fill(p.xv.begin(), p.xv.end(), x);
                    const auto want = portable_product(p, c);
                    const auto got  = p.run(be.b, 2);
                    ASSERT_EQ(got.size(), want.size());
                    for (size_t i = 0; i < got.size(); ++i) {
                        ASSERT_EQ(got[i], want[i]) << "activation row " << i / c.ne01 << " weight row " << i % c.ne01;
                    }
                }
            }
        }
    }
}

TEST(TiledMatMul, SameBitsAtEveryThreadCountAndWindowMode) {
    if (!tiled_runs()) {
        GTEST_SKIP();
    }
    backend_holder be;
    std::mt19937   rng(107);
    product        p(DADE_TYPE_Q4_K, 512, 100, 1, 40, 1, rng);
    const auto     first = p.run(be.b, 1);
    for (int nt : {2, 3, 8, 16, 64}) {
        const auto got = p.run(be.b, nt);
        ASSERT_EQ(memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0) << nt << " threads";
    }
}

// 16 activation rows take the narrow mode, 17 the wide one; the first 16
// rows must agree bit for bit.
TEST(TiledMatMul, NarrowAndWideWindowsAgree) {
    if (!tiled_runs()) {
        GTEST_SKIP();
    }
    backend_holder be;
    for (enum dade_type t : {DADE_TYPE_Q2_K, DADE_TYPE_Q3_K, DADE_TYPE_Q6_K, DADE_TYPE_IQ4_XS}) {
        std::mt19937 r1(109), r2(109);
        product      narrow(t, 768, 48, 1, 16, 1, r1);
        product      wide(t, 768, 48, 1, 17, 1, r2); // same weights, same first 16 rows
        const auto   a = narrow.run(be.b, 2);
        const auto   b = wide.run(be.b, 2);
        ASSERT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << dade_type_name(t);
    }
}

TEST(TiledMatMul, ExpertProductEqualsPerExpertProducts) {
    if (!tiled_runs()) {
        GTEST_SKIP();
    }
    // 12 tokens: expert 2 gets 12 rows (a narrow window), 0 and 1 six each
    // (declined); 20 tokens: expert 2 gets a wide window of 20 rows, 0 and 1
    // narrow ones of 10
    const struct {
        enum dade_type type;
        int64_t        ne12;
    } cases[] = {{DADE_TYPE_Q4_K, 12}, {DADE_TYPE_Q6_K, 20}};
    backend_holder be;
    std::mt19937   rng(113);
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << dade_type_name(c.type) << ", " << c.ne12 << " tokens");
        const int64_t        n_as = 3, n_ids = 2, ne12 = c.ne12;
        std::vector<int32_t> ids;
        for (int64_t t = 0; t < ne12; ++t) {
            ids.push_back(2);
            ids.push_back((int32_t) (t % 2));
        }
        product    p(c.type, 512, 100, n_as, 1, ne12, rng, &ids, n_ids);
        const auto want = p.run(be.b, 3, true);
        for (int nt : {1, 3}) {
            const auto got = p.run(be.b, nt);
            for (int64_t t = 0; t < ne12; ++t) {
                for (int64_t k = 0; k < n_ids; ++k) {
                    const int64_t e = ids[t * n_ids + k];
                    for (int64_t col = 0; col < 100; ++col) {
                        const size_t i   = (t * n_ids + k) * 100 + col;
                        const double tol = 2e-6 * p.magnitude(e, col, t) + 1e-30;
                        ASSERT_NEAR(got[i], want[i], tol) << "token " << t << " choice " << k << " col " << col;
                    }
                }
            }
        }
    }
}

// ---- Gates -------------------------------------------------------------------------

struct gate_node {
    Context       ctx;
    dade_tensor * node;
    gate_node(enum dade_type wtype, int64_t ne11, int64_t ne12 = 1) : ctx(dade_tensor_overhead() * 4, true) {
        dade_tensor * w = dade_new_tensor_2d(ctx, wtype, 256, 32);
        dade_tensor * x = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 256, ne11, ne12);
        node            = dade_mul_mat(ctx, w, x);
    }
};

bool entry_takes(dade_tensor * node, bool use_ref = false) {
    dade_compute_params params = {};
    params.ith = 0;
    params.nth = 1;
    params.use_ref = use_ref;
    // a declining entry touches nothing; a taking one would need real data,
    // so only declines are asked here
    return dade_compute_forward_mul_mat_tiled(&params, node);
}

// The executor hands a q4_K product of 32 rows to the road: its tiles in the
// work buffer behind the converted activations are written, and every
// output element is.
TEST(TiledGates, ExecutorTakesTheRoad) {
    if (!tiled_runs() || !dade_tiled_matmul_enabled()) {
        GTEST_SKIP();
    }
    std::mt19937  rng(137);
    Context       ctx(1 << 22, false);
    dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_K, 512, 40);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 512, 32);
    dade_tensor * y = dade_mul_mat(ctx, w, x);
    const auto    plain = random_rows(DADE_TYPE_Q4_K, 512, 40, rng);
    memcpy(w->data, plain.data(), plain.size());
    const auto xv = random_floats(512 * 32, rng);
    memcpy(x->data, xv.data(), xv.size() * sizeof(float));
    for (int64_t i = 0; i < dade_nelements(y); ++i) {
        ((float *) y->data)[i] = NAN;
    }
    dade_cgraph * gf = dade_new_graph(ctx);
    dade_build_forward_expand(gf, y);
    dade_cplan           plan = dade_graph_plan(gf, 1, nullptr);
    const size_t         conv = DADE_PAD(dade_row_size(DADE_TYPE_Q8_K, 512 * 32), 64);
    ASSERT_GE(plan.work_size, conv + dade_tiled_wdata_size(1, y));
    std::vector<uint8_t> work(plan.work_size, 0);
    plan.work_data = work.data();
    ASSERT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
    size_t touched = 0;
    for (size_t i = conv; i < work.size(); ++i) {
        touched += work[i] != 0;
    }
    EXPECT_GT(touched, 5000u) << "the tiles were never filled";
    for (int64_t i = 0; i < dade_nelements(y); ++i) {
        ASSERT_TRUE(std::isfinite(((float *) y->data)[i])) << i;
    }
}

TEST(TiledGates, DeclinedWeightsAndModes) {
    for (enum dade_type t : {DADE_TYPE_Q8_K, DADE_TYPE_IQ4_NL, DADE_TYPE_Q4_0, DADE_TYPE_F16}) {
        gate_node g(t, 32);
        EXPECT_FALSE(entry_takes(g.node)) << dade_type_name(t);
        EXPECT_EQ(dade_tiled_wdata_size(8, g.node), 0u) << dade_type_name(t);
    }
    gate_node ref(DADE_TYPE_Q4_K, 32);
    EXPECT_FALSE(entry_takes(ref.node, true));

    gate_node relaid(DADE_TYPE_Q4_K, 32);
    int       marker = 0;
    relaid.node->src[0]->extra = &marker;
    EXPECT_FALSE(entry_takes(relaid.node));
    EXPECT_EQ(dade_tiled_wdata_size(8, relaid.node), 0u);

    // q8_K activations that are not one run of rows are declined
    {
        Context       ctx(dade_tensor_overhead() * 4, true);
        dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_K, 256, 32);
        dade_tensor * a = dade_new_tensor_3d(ctx, DADE_TYPE_Q8_K, 256, 2, 16);
        dade_tensor * n = dade_mul_mat(ctx, w, dade_permute(ctx, a, 0, 2, 1, 3));
        EXPECT_FALSE(entry_takes(n));
    }

    // only ne[1] counts against the small-product limit
    gate_node seven(DADE_TYPE_Q6_K, 7), tall(DADE_TYPE_Q6_K, 1, 64);
    if (!dade_tiled_matmul_forced()) {
        EXPECT_FALSE(entry_takes(seven.node));
        EXPECT_FALSE(entry_takes(tall.node));
    }
}

TEST(TiledGates, WorkSize) {
    gate_node g(DADE_TYPE_Q6_K, 32);
    if (!tiled_runs() || !dade_tiled_matmul_enabled()) {
        EXPECT_EQ(dade_tiled_wdata_size(8, g.node), 0u);
        return;
    }
    EXPECT_EQ(dade_tiled_wdata_size(8, g.node), 4194368u);
    EXPECT_EQ(dade_tiled_wdata_size(1, g.node), 524288u + 64u);
}

// A compute on more threads than the plan sized aborts instead of writing
// past the work buffer.
void compute_with_too_many_threads() {
    std::mt19937  rng(139);
    Context       ctx(1 << 22, false);
    dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_K, 512, 40);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 512, 32);
    const auto    plain = random_rows(DADE_TYPE_Q4_K, 512, 40, rng);
    memcpy(w->data, plain.data(), plain.size());
    memset(x->data, 0, dade_nbytes(x));
    dade_cgraph * gf = dade_new_graph(ctx);
    dade_build_forward_expand(gf, dade_mul_mat(ctx, w, x));
    dade_cplan           plan = dade_graph_plan(gf, 1, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    plan.n_threads = 4;
    dade_graph_compute(gf, &plan);
}

TEST(TiledGatesDeath, WorkBufferForFewerThreadsAborts) {
    if (!tiled_runs()) {
        GTEST_SKIP();
    }
    EXPECT_DEATH(compute_with_too_many_threads(), assert_re("area + nth * TILED_THREAD_AREA <= wdata + wsize"));
}

// Each case in a fresh process: the switches are read once.
struct env_case {
    const char * var;
    const char * value; // null: unset
    bool         enabled, forced;
};

// Sets the case's environment, reads both switches, changes the environment
// and reads again; exits with 10 + the reading when both readings agree.
void read_switches_and_exit(const env_case & c) {
    unsetenv("DADE_CPU_TILED_MM");
    unsetenv("DADE_CPU_TILED_MM_FORCE");
    if (c.value) {
        setenv(c.var, c.value, 1);
    }
    const int got = (dade_tiled_matmul_enabled() ? 1 : 0) | (dade_tiled_matmul_forced() ? 2 : 0);
    setenv("DADE_CPU_TILED_MM", "0", 1);
    setenv("DADE_CPU_TILED_MM_FORCE", "1", 1);
    const int again = (dade_tiled_matmul_enabled() ? 1 : 0) | (dade_tiled_matmul_forced() ? 2 : 0);
    exit(got == again ? 10 + got : 1);
}

TEST(TiledSwitches, EnvironmentReadings) {
    const env_case cases[] = {
        {"DADE_CPU_TILED_MM", nullptr, true, false}, {"DADE_CPU_TILED_MM", "0", false, false},
        {"DADE_CPU_TILED_MM", "off", false, false},  {"DADE_CPU_TILED_MM", "", false, false},
        {"DADE_CPU_TILED_MM", "2", true, false},     {"DADE_CPU_TILED_MM_FORCE", "1", true, true},
        {"DADE_CPU_TILED_MM_FORCE", "01", true, true}, {"DADE_CPU_TILED_MM_FORCE", "+1", true, true},
        {"DADE_CPU_TILED_MM_FORCE", "1x", true, true}, {"DADE_CPU_TILED_MM_FORCE", "true", true, false},
        {"DADE_CPU_TILED_MM_FORCE", "2", true, false},
    };
    // a fresh process per case, not a fork of this one, which has read the
    // switches already
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto & c : cases) {
        const int want = (c.enabled ? 1 : 0) | (c.forced ? 2 : 0);
        EXPECT_EXIT(read_switches_and_exit(c), ::testing::ExitedWithCode(10 + want), "")
            << c.var << "=" << (c.value ? c.value : "(unset)");
    }
}

// Forced, a single activation row takes the road and equals that row of a
// 32-row product.
void single_row_against_32_and_exit() {
    setenv("DADE_CPU_TILED_MM_FORCE", "1", 1);
    backend_holder be;
    std::mt19937   r1(127), r2(127);
    product        one(DADE_TYPE_Q6_K, 4096, 40, 1, 1, 1, r1);
    product        many(DADE_TYPE_Q6_K, 4096, 40, 1, 32, 1, r2);
    const auto     a = one.run(be.b, 2);
    const auto     b = many.run(be.b, 2);
    exit(memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0 ? 0 : 1);
}

TEST(TiledSwitches, ForcedSingleRowEqualsARowOfALargerProduct) {
    if (!tiled_runs()) {
        GTEST_SKIP();
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(single_row_against_32_and_exit(), ::testing::ExitedWithCode(0), "");
}

} // namespace

}  // namespace test_tiled_matmul
