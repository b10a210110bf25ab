// BLOCK_SCORES against a plain double-precision loop: for each block of
// positions, token and head, the largest q . k + mask over the positions the
// token sees (-inf where none), with keys reached through a slot list that
// may name none. Cases: odd head widths and token counts (groups of 16 to 64
// tokens, as the thread count gives, with a remainder), blocks shorter and longer than the kernel's tiles of 64, a
// position count that ends inside a tile, a causal mask and a scattered
// one, f16 and f32 keys; the same bits at 1, 2, 3 and 8 threads and in the
// portable and the vector forms.

#include "test_kernels_attn_util.h"

namespace test_kernels_attn_scores {

namespace {

const bool kernels_set = [] {
    kh::set_kernel(DADE_OP_BLOCK_SCORES, dade_compute_forward_block_scores);
    return true;
}();

struct scores_case {
    const char *   name;
    int64_t        D, H, T, P, N;
    int            block;
    enum dade_type kt;
    bool           causal;
};

void PrintTo(const scores_case & c, std::ostream * os) {
    *os << c.name;
}

std::vector<double> reference(const scores_case & c, const dade_tensor * q, const dade_tensor * k,
                              const std::vector<int32_t> & slot, const dade_tensor * mask) {
    const int64_t       NB = c.P / c.block;
    std::vector<double> out((size_t) (NB * c.H * c.T), -INFINITY);
    for (int64_t t = 0; t < c.T; ++t) {
        for (int64_t h = 0; h < c.H; ++h) {
            for (int64_t p = 0; p < c.P; ++p) {
                const double m = kh::get(mask, p, t);
                if (m == -INFINITY || slot[(size_t) p] < 0 || slot[(size_t) p] >= c.N) {
                    continue;
                }
                double d = 0;
                for (int64_t i = 0; i < c.D; ++i) {
                    d += (double) kh::get(q, i, h, t) * (double) kh::get(k, i, slot[(size_t) p]);
                }
                double & o = out[(size_t) ((t * c.H + h) * NB + p / c.block)];
                o          = std::max(o, d + m);
            }
        }
    }
    return out;
}

class KernelsBlockScores : public ::testing::TestWithParam<scores_case> {};

TEST_P(KernelsBlockScores, MatchReferenceAndKeepTheirBits) {
    const scores_case & c = GetParam();
    kh::runner          r(64);
    dade_tensor *       q     = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, c.D, c.H, c.T);
    dade_tensor *       k     = dade_new_tensor_2d(r.ctx, c.kt, c.D, c.N);
    dade_tensor *       slots = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, c.P);
    dade_tensor *       mask  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, c.P, c.T);
    kh::fill_uniform(q, 11, -1.0f, 1.0f);
    kh::fill_uniform(k, 12, -1.0f, 1.0f);
    // positions held by shuffled key rows, every ninth held by none (-1 or
    // past the rows)
    std::vector<int32_t> slot((size_t) c.P);
    for (int64_t p = 0; p < c.P; ++p) {
        slot[(size_t) p] = p % 9 == 4 ? (p % 2 ? -1 : (int32_t) c.N) : (int32_t) ((p * 37 + 5) % c.N);
        ((int32_t *) slots->data)[p] = slot[(size_t) p];
    }
    for (int64_t t = 0; t < c.T; ++t) {
        for (int64_t p = 0; p < c.P; ++p) {
            // scattered: a few positions of most blocks, no position of
            // every fourth block
            const bool seen = c.causal ? p <= t * c.P / c.T : (p * 7 + t * 3) % 5 < 2 && (p / c.block + t) % 4 != 0;
            kh::set(mask, seen ? -0.125f * (float) ((p + t) % 3) : -INFINITY, p, t);
        }
    }
    dade_tensor * out = dade_block_scores(r.ctx, q, k, slots, mask, c.block);
    ASSERT_EQ(out->ne[0], c.P / c.block);
    const std::vector<uint8_t> bits = r.compute_all(out);
    const std::vector<double>  want = reference(c, q, k, slot, mask);
    const std::vector<float>   got  = kh::values(out);
    ASSERT_EQ(got.size(), want.size());
    size_t none = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (want[i] == -INFINITY) {
            ++none;
            ASSERT_EQ(got[i], -INFINITY) << c.name << ", element " << i;
            continue;
        }
        ASSERT_NEAR(got[i], want[i], 1e-5 * (1.0 + std::fabs(want[i]))) << c.name << ", element " << i;
    }
    EXPECT_GT(none, 0u) << c.name << ": some block is seen by no position";
    EXPECT_LT(none, got.size()) << c.name;
    dade_ops_force_portable(true);
    EXPECT_TRUE(r.compute_all(out) == bits) << c.name << ": the portable form's bits";
    dade_ops_force_portable(false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelsBlockScores,
    ::testing::Values(scores_case{ "causal, blocks of 64, f16", 128, 4, 37, 256, 300, 64, DADE_TYPE_F16, true },
                      scores_case{ "scattered, blocks of 8, f32", 20, 3, 16, 96, 50, 8, DADE_TYPE_F32, false },
                      scores_case{ "causal, blocks of 128, odd width", 37, 1, 5, 256, 256, 128, DADE_TYPE_F16, true },
                      scores_case{ "tile cut short, blocks of 4", 16, 2, 19, 100, 40, 4, DADE_TYPE_F16, false },
                      // groups of 64, 32 and 16 tokens at 1, 2 and 3 threads
                      scores_case{ "causal, 150 tokens, blocks of 32", 64, 4, 150, 320, 320, 32, DADE_TYPE_F16, true }),
    [](const ::testing::TestParamInfo<scores_case> & i) { return std::to_string(i.index); });

} // namespace

} // namespace test_kernels_attn_scores
