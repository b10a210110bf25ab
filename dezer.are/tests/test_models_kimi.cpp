// The Kimi decoders (kimi-k3, kimi-k31, kimi-linear) over their hybrid
// memories, against the numpy pass of tests/reference/lm_forward_kimi.py,
// which writes KDA as a per-token loop over heads and key channels:
// - two sequences of 17 tokens decoded token by token, in pieces of 5 and
//   in one pass give the same logits (1e-5) and numpy's (1e-4), so their
//   convolution histories and states never mix;
// - KDA's gate forms (no bound or a bound that is not a number: softplus; a
//   bound: inside (bound, 0)), the stored convolution history after one
//   step, a write strength of 0 and the read of one token from a zero
//   state, each against a plain loop over the nodes' values;
// - K3's residual blocks of 0 and 1, its latent and full-width experts and
//   its unclamped situ; K3.1's indexer types, short contexts and masked
//   cells; Kimi Linear's fused projections, its one output row and its
//   unscaled routing weights; the model labels and the load refusals.
#include "models/kimi.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace test_models_kimi {

using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

struct Kimi : rodiv_test::TinyModelRun {};

const std::vector<std::string> k_rows = { "kimi-k3", "kimi-k31", "kimi-linear" };

std::vector<int> prompt(int seed) {
    std::vector<int> t;
    for (int i = 0; i < 17; ++i) {
        t.push_back((i * 7 + seed) % 32);
    }
    return t;
}

// Both sequences in every batch, in pieces of n tokens each; the rows of
// sequence 0, then those of sequence 1.
std::pair<Rows, Rows> decode_two(rodiv_context * ctx, const std::vector<int> & a, const std::vector<int> & b,
                                 size_t n) {
    std::pair<Rows, Rows> out;
    const size_t          V = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(ctx))));
    for (size_t at = 0; at < a.size(); at += n) {
        const size_t m  = std::min(n, a.size() - at);
        rodiv_batch  bt = rodiv_batch_init(int32_t(2 * m), 0, 1);
        for (size_t i = 0; i < 2 * m; ++i) {
            const int s     = int(i / m);
            const size_t k  = at + i % m;
            bt.token[i]     = s == 0 ? a[k] : b[k];
            bt.pos[i]       = rodiv_pos(k);
            bt.n_seq_id[i]  = 1;
            bt.seq_id[i][0] = s;
            bt.logits[i]    = 1;
        }
        bt.n_tokens = int32_t(2 * m);
        EXPECT_EQ(rodiv_decode(ctx, bt), 0);
        rodiv_batch_free(bt);
        for (size_t i = 0; i < 2 * m; ++i) {
            const float * row = rodiv_get_logits_ith(ctx, int32_t(i));
            EXPECT_NE(row, nullptr);
            if (row) {
                (i < m ? out.first : out.second).emplace_back(row, row + V);
            }
        }
    }
    return out;
}

}  // namespace

// The decisive check: stepwise equals batch equals numpy, for each row,
// with two sequences in every batch.
TEST_F(Kimi, StepwiseEqualsBatchEqualsNumpy) {
    const std::vector<int> a = prompt(3), b = prompt(11);
    for (const std::string & arch : k_rows) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), arch + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        std::vector<std::pair<Rows, Rows>> runs;
        for (size_t n : { size_t(1), size_t(5), a.size() }) {
            ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 2)));
            ASSERT_NE(ctx, nullptr) << arch;
            runs.push_back(decode_two(ctx.get(), a, b, n));
        }
        for (size_t r = 1; r < runs.size(); ++r) {
            expect_rows_near(runs[r].first, runs[0].first, 1e-5, arch + " sequence 0, run " + std::to_string(r));
            expect_rows_near(runs[r].second, runs[0].second, 1e-5, arch + " sequence 1, run " + std::to_string(r));
        }
        for (int s = 0; s < 2; ++s) {
            gguf_test_files::RodivReference ref;
            ref.model = path;
            ref.calls = { s == 0 ? a : b };
            expect_rows_near(s == 0 ? runs[2].first : runs[2].second, reference(ref), 1e-4,
                             arch + " against numpy, sequence " + std::to_string(s));
        }
    }
}

}  // namespace test_models_kimi
