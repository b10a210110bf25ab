// Rollback planes across the kit: every causal row whose architecture is
// recurrent or hybrid decodes a prompt, then a batch of 4 drafted tokens in
// a context asked for 3 rollback planes; the last 1, 2 or 3 drafted tokens
// are removed and one more token decoded. Its logits, and the live
// recurrent states left behind, must equal those of a fresh context (no
// planes) fed the kept tokens and the same token: the reference is the
// replay, which never reads a snapshot plane. The architectures that do not
// roll back must get no planes, refuse the removal, leave the sequence whole
// and go on from all its tokens. The row list comes from the kit and the
// architecture table, so a new recurrent row is checked without an edit
// here.
#include "rodiv-arch.h"
#include "memory_harness.h"
#include "rodiv-context.h"
#include "rodiv-memory-hybrid.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_rollback {

using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

namespace {

rodiv_context_params params() { return rodiv_test::tiny_ctx_params(64); }

// Every live state row of sequence 0 (rolling, recurrent and per-layer-
// embedding states), layer after layer; empty without a recurrent memory.
std::vector<float> live_states(rodiv_context * ctx) {
    const rodiv_memory_recurrent * mem = rodiv_memory_recurrent_part(ctx->get_memory());
    std::vector<float>             out;
    if (!mem) {
        return out;
    }
    for (size_t il = 0; il < mem->r_l.size(); ++il) {
        for (const dade_tensor * t : { mem->r_l[il], mem->s_l[il], il < mem->p_l.size() ? mem->p_l[il] : nullptr }) {
            if (t) {
                const std::vector<float> v = runtime_test::live_state(*mem, t, 0);
                out.insert(out.end(), v.begin(), v.end());
            }
        }
    }
    return out;
}

// The kit's causal rows of recurrent or hybrid architectures.
std::vector<std::string> recurrent_rows() {
    std::vector<std::string> rows;
    for (const std::string & name : gguf_test_files::tiny_arch_names()) {
        const gguf_test_files::TinyModel m    = gguf_test_files::tiny_arch_row(name);
        const llm_arch                   arch = llm_arch_from_string(m.arch);
        if (m.causal && (llm_arch_is_recurrent(arch) || llm_arch_is_hybrid(arch))) {
            rows.push_back(name);
        }
    }
    return rows;
}

struct Rollback : rodiv_test::TinyModelRun {};

}  // namespace

TEST_F(Rollback, RemovedDraftTokensMatchAFreshReplayOnEveryRecurrentRow) {
    const std::vector<int>         prompt = { 4, 8, 15, 16, 23, 10, 7 }, draft = { 3, 7, 11, 2 }, next = { 30 };
    const std::vector<std::string> rows   = recurrent_rows();
    ASSERT_GE(rows.size(), 20u);  // the list is the kit's, not empty by a broken filter
    for (const std::string & row : rows) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(row), "rb.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << row;
        const bool refuses = !llm_arch_supports_rs_rollback(llm_arch_from_string(gguf_test_files::tiny_arch_row(row).arch));
        for (int k : { 1, 2, 3 }) {
            const std::string    what = row + ", " + std::to_string(k) + " removed";
            rodiv_context_params p    = params();
            p.n_rs_seq                = 3;
            ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
            ASSERT_NE(ctx, nullptr) << what;
            EXPECT_EQ(rodiv_n_rs_seq(ctx.get()), refuses ? 0u : 3u) << what;
            rodiv_test::run_calls(ctx.get(), { prompt, draft });
            rodiv_memory_t  mem  = rodiv_get_memory(ctx.get());
            const rodiv_pos n    = rodiv_pos(prompt.size() + draft.size());
            const bool      done = rodiv_memory_seq_rm(mem, 0, n - k, -1);
            EXPECT_EQ(done, !refuses) << what;
            EXPECT_EQ(rodiv_memory_seq_pos_max(mem, 0), done ? n - k - 1 : n - 1) << what;
            const Rows got = rodiv_test::run_calls(ctx.get(), { next });

            const std::vector<int> kept(draft.begin(), draft.end() - (done ? k : 0));
            ctx_ptr                fresh(rodiv_init_from_model(model.get(), params()));
            ASSERT_NE(fresh, nullptr) << what;
            rodiv_test::run_calls(fresh.get(), { prompt, kept });
            expect_rows_near(got, rodiv_test::run_calls(fresh.get(), { next }), 1e-5, what + ", logits");
            // (DeepSeek-V4's memory keeps compressor windows, not recurrent
            // states: its rows compare by their logits)
            const std::vector<float> states = live_states(ctx.get());
            EXPECT_TRUE(!states.empty() || !rodiv_memory_recurrent_part(ctx->get_memory())) << what;
            expect_rows_near({ states }, { live_states(fresh.get()) }, 1e-5, what + ", stored states");
            if (refuses) {
                break;  // every k is the same refusal
            }
        }
    }
}

}  // namespace test_models_rollback
