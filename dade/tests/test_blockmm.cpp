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
#include "dade-ops-basic.h"

#include <math.h>
#include <random>
#include <sys/mman.h>
#include <unistd.h>

using namespace test_util;

namespace {

float model_dot(const std::vector<float> & a, const std::vector<float> & b) {
    float lanes[8] = {};
    for (size_t l = 0; l < a.size(); ++l) {
        lanes[l % 8] = fmaf(a[l], b[l], lanes[l % 8]);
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
    const float v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    if (t == DADE_TYPE_F16) {
        return dade_fp16_to_fp32(dade_fp32_to_fp16(v));
    }
    if (t == DADE_TYPE_BF16) {
        return dade_bf16_to_fp32(dade_fp32_to_bf16(v));
    }
    return v;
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
    } shapes[] = {{64, 5, 16}, {24, 7, 9}, {12, 512, 13}, {16, 2, 7}, {32, 3, 40}, {4, 4, 8}};
    std::mt19937 rng(149);
    for (const auto & sh : shapes) {
        SCOPED_TRACE(testing::Message() << "m " << sh.m << " n " << sh.n << " k " << sh.k);
        Context       ctx(1 << 24, false);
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
        dade_tensor * C  = dade_mul_mat(ctx, A, B);
        dade_cgraph * gf = dade_new_graph(ctx);
        dade_build_forward_expand(gf, C);
        for (int nt : {1, 2, 3, 8}) {
            dade_cplan           plan = dade_graph_plan(gf, nt, nullptr);
            std::vector<uint8_t> work(plan.work_size + 1);
            plan.work_data = work.data();
            ASSERT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
            for (int64_t j = 0; j < sh.n; ++j) {
                for (int64_t i = 0; i < sh.m; ++i) {
                    const float got = ((const float *) C->data)[j * sh.m + i];
                    ASSERT_EQ(bits(got), bits(model_dot(av[i], bv[j]))) << nt << " threads, (" << i << ", " << j << ")";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, Blockmm,
                         ::testing::Values(pair_case{"f32_f32", DADE_TYPE_F32, DADE_TYPE_F32},
                                           pair_case{"f16_f16", DADE_TYPE_F16, DADE_TYPE_F16},
                                           pair_case{"f16_f32", DADE_TYPE_F16, DADE_TYPE_F32},
                                           pair_case{"bf16_bf16", DADE_TYPE_BF16, DADE_TYPE_BF16}),
                         [](const auto & info) { return std::string(info.param.name); });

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
        {8, DADE_TYPE_Q4_0, DADE_TYPE_F32, DADE_TYPE_F32},
        {8, DADE_TYPE_Q4_0, DADE_TYPE_Q8_0, DADE_TYPE_F32}, // block-quantised family not built
    };
    for (const auto & c : table) {
        EXPECT_FALSE(blockmm_sgemm(&params, 16, c.n, 8, dummy, 8, dummy, 8, dummy, 16, c.a, c.b, c.c))
            << c.a << " x " << c.b << " -> " << c.c;
    }
}

// Rows of odd length of 16-bit elements that end where an inaccessible page
// begins: the tail step reads exactly the remaining elements.
TEST(Blockmm, OddRowsEndingAtAProtectedPageReadNothingBeyond) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP();
    }
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    const int64_t k = 13, m = 4, n = 2;
    for (enum dade_type t : {DADE_TYPE_F16, DADE_TYPE_BF16}) {
        char * mem = (char *) mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
        ASSERT_EQ(mprotect(mem + 3 * page, page, PROT_NONE), 0);
        const size_t row = (size_t) k * 2;
        char *       a   = mem + page - m * row; // A's last row ends at the page
        char *       b   = mem + 3 * page - n * row;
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
        dade_tensor * C = dade_mul_mat(ctx, A, B);
        dade_cgraph * gf = dade_new_graph(ctx);
        dade_build_forward_expand(gf, C);
        dade_cplan           plan = dade_graph_plan(gf, 2, nullptr);
        std::vector<uint8_t> work(plan.work_size + 1);
        plan.work_data = work.data();
        ASSERT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t i = 0; i < m; ++i) {
                EXPECT_EQ(bits(((const float *) C->data)[j * m + i]), bits(model_dot(av[i], bv[j])));
            }
        }
        munmap(mem, 4 * page);
    }
}

} // namespace
