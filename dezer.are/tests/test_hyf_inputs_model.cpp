// The Engram inputs of "hy_v4_flash" in the graphs of the kit's model,
// through the inference context: a whole model with its in-model table
// gathers Engram rows for a micro-batch of tokens and none for one of
// embedding rows; on a stage reading mounted parts a token the token map
// does not know, or one the host sent no ids for, leaves its streams
// exactly as they came into the Engram block (the second also names the
// run error) while the other tokens get their rows; and single-token steps
// of a split reuse each stage's graph and still equal the whole model.
#include "hyf_engram_fixture.h"
#include "models/hy-v4-flash-engram.h"
#include "rodiv-context.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using gguf_test_files::TinyModel;
using rodiv_test::Rows;
using rodiv_test::decode_stage;

// The data of every node whose name the context evaluates, by name (the
// last evaluation of a name wins).
struct Capture {
    std::map<std::string, std::vector<float>> data;
    std::vector<std::string>                  names;

    static bool eval(dade_tensor * t, bool ask, void * user) {
        auto * c = static_cast<Capture *>(user);
        if (ask) {
            c->names.push_back(t->name);
            return true;
        }
        if (t->type == DADE_TYPE_F32 && dade_is_contiguous(t)) {
            std::vector<float> v(size_t(dade_nelements(t)));
            dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            c->data[t->name] = std::move(v);
        }
        return true;
    }
    bool any_with(const std::string & prefix) const {
        for (const auto & n : names) {
            if (n.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

struct HyfEngramModel : rodiv_test::TinyModelRun {
    TinyModel                m = gguf_test_files::tiny_arch_row("hy_v4_flash");
    std::string              path;
    std::vector<std::string> parts;

    void SetUp() override {
        TinyModelRun::SetUp();
        path  = write(m, "hyf.gguf");
        parts = gguf_test_files::write_tiny_hyf_parts(dir + "/hyf.", m);
        ASSERT_FALSE(parts.empty());
    }

    static rodiv_context_params params(int il_start, int il_end, bool last, Capture * cap = nullptr) {
        rodiv_context_params p = rodiv_test::stage_ctx_params(il_start, il_end, last);
        if (cap) {
            p.cb_eval           = Capture::eval;
            p.cb_eval_user_data = cap;
        }
        return p;
    }

    rodiv_test::ModelPtr load_stage(int start, int end, bool first, bool last, int tier) {
        rodiv_test::ModelPtr model = load(path, start, last ? 0 : end, first, last);
        EXPECT_NE(model, nullptr);
        if (!model) {
            return model;
        }
        EXPECT_EQ(hyf_test::mount(model.get(), parts, tier), 0) << rodiv_hy_v4_flash_engram_error();
        EXPECT_EQ(rodiv_hy_v4_flash_engram_refusal(model.get()), nullptr);
        return model;
    }

    // Sends the n-gram ids of tokens at positions pos.. of sequence 0 (the
    // token and the two before it in seq), leaving out the positions in skip.
    static void set_ids(const rodiv_model * model, const std::vector<int> & seq, size_t pos, size_t n,
                        const std::vector<size_t> & skip = {}) {
        std::vector<int32_t> seqs, poss, ids;
        for (size_t i = pos; i < pos + n; ++i) {
            if (std::find(skip.begin(), skip.end(), i) != skip.end()) {
                continue;
            }
            seqs.push_back(0);
            poss.push_back(int32_t(i));
            for (size_t k = 0; k < 3; ++k) {
                ids.push_back(i >= k ? int32_t(seq[i - k]) : -1);
            }
        }
        ASSERT_EQ(rodiv_hy_v4_flash_engram_set_ids(model, int(seqs.size()), seqs.data(), poss.data(), ids.data()), 0);
    }
};

TEST_F(HyfEngramModel, EmbeddingRowsOfAWholeModelGatherNoEngramRows) {
    rodiv_test::ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    {
        Capture                cap;
        rodiv_test::CtxPtr     ctx(rodiv_init_from_model(model.get(), params(0, 0, true, &cap)));
        ASSERT_NE(ctx, nullptr);
        decode_stage(ctx.get(), { 4, 9, 17 }, {}, 0);
        for (const char * n : { "engram_rows-1", "engram_rows-2", "engram_out-1", "engram_out-2" }) {
            EXPECT_NE(std::find(cap.names.begin(), cap.names.end(), n), cap.names.end()) << n;
        }
    }
    Capture            cap;
    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), params(0, 0, true, &cap)));
    ASSERT_NE(ctx, nullptr);
    std::mt19937                          rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Rows                                  rows(3, std::vector<float>(size_t(m.n_embd)));
    for (auto & r : rows) {
        for (float & v : r) {
            v = u(rng);
        }
    }
    const Rows out = decode_stage(ctx.get(), {}, rows, 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(cap.names.empty());
    EXPECT_FALSE(cap.any_with("engram")) << "an Engram node for a micro-batch of embedding rows";
}

// A stage from layer 1 (an Engram layer) gets hop rows: layer 1's Engram
// block reads them as they came. Token 10 (and 21) the token map sends to
// -1, so all their heads weigh 0; position 3's ids are not sent at all.
TEST_F(HyfEngramModel, ATokenWithoutWeightLeavesItsStreamsAsTheyCame) {
    const std::vector<int> seq = { 10, 5, 21, 7, 12 };
    const size_t           hop = size_t(m.n_hc * m.n_embd);
    std::mt19937                          rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Rows                                  hops(seq.size(), std::vector<float>(hop));
    for (auto & r : hops) {
        for (float & v : r) {
            v = u(rng);
        }
    }
    // the first run sends every id, the second leaves position 3 out
    std::vector<float> full;
    for (const bool skip : { false, true }) {
        SCOPED_TRACE(skip ? "ids of position 3 missing" : "every id sent");
        for (int tier : { 0, 1 }) {
            rodiv_test::ModelPtr model = load_stage(1, 4, false, true, tier);
            ASSERT_NE(model, nullptr);
            ASSERT_EQ(rodiv_hy_v4_flash_engram_consumer(model.get()), 1);
            Capture            cap;
            rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), params(1, 0, true, &cap)));
            ASSERT_NE(ctx, nullptr);
            set_ids(model.get(), seq, 0, seq.size(), skip ? std::vector<size_t>{ 3 } : std::vector<size_t>{});
            decode_stage(ctx.get(), {}, hops, 0);
            EXPECT_STREQ(rodiv_hy_v4_flash_engram_run_error(model.get()),
                         skip ? "hyflash-engram-ids-missing: no token ids for seq 0 pos 3" : "");
            ASSERT_EQ(cap.data.count("engram_out-1"), 1u);
            const std::vector<float> & x = cap.data["engram_out-1"];
            ASSERT_EQ(x.size(), hop * seq.size());
            for (size_t t = 0; t < seq.size(); ++t) {
                const bool unchanged = seq[t] == 10 || seq[t] == 21 || (skip && t == 3);
                const bool same      = std::memcmp(&x[t * hop], hops[t].data(), hop * sizeof(float)) == 0;
                EXPECT_EQ(same, unchanged) << "token " << t << " tier " << tier;
            }
            if (!skip) {
                full = x;
            } else {
                // the tokens that had ids got the rows they get with every id sent
                for (size_t t : { size_t(1), size_t(4) }) {
                    EXPECT_EQ(std::memcmp(&x[t * hop], &full[t * hop], hop * sizeof(float)), 0) << "token " << t;
                }
            }
        }
    }
}

// Single-token steps after a prompt: each stage's graph is built once for
// the steps and then reused, reading each step's rows anew, so the split's
// logits equal the whole model's.
TEST_F(HyfEngramModel, SingleTokenStepsReuseEachStagesGraph) {
    const std::vector<std::vector<int>> calls = { { 3, 8, 14, 6 }, { 22 }, { 10 }, { 31 }, { 5 }, { 19 } };
    std::vector<int>                    seq;
    for (const auto & c : calls) {
        seq.insert(seq.end(), c.begin(), c.end());
    }
    rodiv_test::ModelPtr whole = load(path);
    ASSERT_NE(whole, nullptr);
    rodiv_test::CtxPtr wctx(rodiv_init_from_model(whole.get(), params(0, 0, true)));
    ASSERT_NE(wctx, nullptr);
    const Rows want = rodiv_test::run_calls(wctx.get(), calls);

    for (int tier : { 0, 1 }) {
        rodiv_test::ModelPtr s0 = load_stage(0, 2, true, false, tier);
        rodiv_test::ModelPtr s1 = load_stage(2, 4, false, true, tier);
        ASSERT_TRUE(s0 && s1);
        rodiv_test::CtxPtr c0(rodiv_init_from_model(s0.get(), params(0, 2, false)));
        rodiv_test::CtxPtr c1(rodiv_init_from_model(s1.get(), params(2, 0, true)));
        ASSERT_TRUE(c0 && c1);
        Rows      got;
        rodiv_pos pos = 0;
        for (const auto & call : calls) {
            for (const rodiv_model * s : { s0.get(), s1.get() }) {
                ASSERT_EQ(rodiv_hy_v4_flash_engram_consumer(s), 1);
                set_ids(s, seq, size_t(pos), call.size());
            }
            const Rows hop = decode_stage(c0.get(), call, {}, pos);
            const Rows out = decode_stage(c1.get(), {}, hop, pos);
            got.insert(got.end(), out.begin(), out.end());
            pos += rodiv_pos(call.size());
        }
        rodiv_test::expect_rows_near(got, want, 1e-5, "tier " + std::to_string(tier));
        // the five steps build one graph per stage and reuse it four times
        EXPECT_GE(rodiv_perf_context(c0.get()).n_reused, 4) << "tier " << tier;
        EXPECT_GE(rodiv_perf_context(c1.get()).n_reused, 4) << "tier " << tier;
    }
}

} // namespace
