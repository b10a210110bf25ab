// The drafter's bookkeeping on a stage over the deepseek2 row of the kit
// (its trunk in two files, the NextN block in a sidecar): the history rows
// a follow-up keeps, drafting that cannot start, a decode that fails in the
// middle of a draft (the drafter's abort callback stops the second step),
// and the calls on a stage without drafter. The drafted tokens themselves
// are checked against the numpy pass over frames (corrow_mtp.py); here the
// reference is the stage's own full draft. Also a stage whose drafter is a
// DFlash-family draft model of its own, against a draft context by hand.
#include "rodiv-context.h"
#include "rodiv.h"
#include "stage_context.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace test_stage_mtp {

namespace {

constexpr int kDraftMax = 3;

struct Stage {
    dudavo_context * s = nullptr;
    ~Stage() { dudavo_destroy(s); }
};

struct Files {
    std::vector<std::string> trunk;
    std::string              sidecar;
};

const Files & files() {
    static const Files f = [] {
        Files                      out;
        gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row("deepseek2");
        m.weight_scale               = 0.3f;
        m.n_nextn                    = 1;
        out.sidecar                  = ::testing::TempDir() + "stage_mtp_sidecar.gguf";
        EXPECT_TRUE(gguf_test_files::write_tiny_mtp_sidecar(out.sidecar, m));
        m.n_nextn = 0;
        out.trunk = gguf_test_files::write_tiny_model_splits(::testing::TempDir() + "stage_mtp_trunk", m);
        EXPECT_EQ(out.trunk.size(), 2u);
        return out;
    }();
    return f;
}

dudavo_context * create(bool drafter, int64_t max_stage_bytes = 0) {
    const Files &      f     = files();
    static const char * merge[1];
    merge[0]           = f.trunk[1].c_str();
    dudavo_params p{};
    p.model_path      = f.trunk[0].c_str();
    p.is_first_stage  = 1;
    p.is_last_stage   = 1;
    p.n_ctx           = 256;
    p.n_threads       = 1;
    p.flash_attn_type = -1;
    p.type_k = p.type_v = -1;
    p.merge_paths       = merge;
    p.n_merge_paths     = 1;
    dudavo_mtp_params m{};
    m.mtp_path    = f.sidecar.c_str();
    m.n_draft_max         = kDraftMax;
    m.mtp_max_stage_bytes = max_stage_bytes;
    dudavo_context * s = drafter ? dudavo_create_mtp(&p, &m) : dudavo_create(&p);
    EXPECT_NE(s, nullptr) << dudavo_get_error();
    return s;
}

int eval(dudavo_context * s, const std::vector<int32_t> & ids, int pos) {
    std::vector<int32_t> positions;
    for (size_t i = 0; i < ids.size(); ++i) {
        positions.push_back(pos + (int) i);
    }
    std::vector<float> out((size_t) dudavo_vocab_size(s));
    dudavo_set_next_logits_to_keep(s, 1);
    return dudavo_eval_tokens(s, ids.data(), (int32_t) ids.size(), positions.data(), 1, out.data(),
                              (int32_t) out.size());
}

std::vector<int32_t> draft(dudavo_context * s, int32_t token, int32_t n_past, int * status = nullptr) {
    std::vector<int32_t> out(kDraftMax);
    int32_t              n  = -1;
    const int            st = dudavo_mtp_draft(s, token, n_past, kDraftMax, 1, out.data(), 0.0f, &n);
    if (status) {
        *status = st;
    } else {
        EXPECT_EQ(st, DUDAVO_OK) << dudavo_get_error();
    }
    out.resize((size_t) (n > 0 ? n : 0));
    return out;
}

// Aborts the drafter's computation once `allowed` calls have passed.
struct abort_after {
    int calls   = 0;
    int allowed = -1;  // below 0: never
    static bool cb(void * user) {
        abort_after * a = (abort_after *) user;
        ++a->calls;
        return a->allowed >= 0 && a->calls > a->allowed;
    }
};

// -- a DFlash-family draft model of its own as the drafter, over the qwen3 row --

std::string write(gguf_test_files::TinyModel m, const std::string & name) {
    m.weight_scale         = 0.3f;
    const std::string path = ::testing::TempDir() + "stage_mtp_draft_model_" + name + ".gguf";
    EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
    return path;
}

gguf_test_files::TinyModel target_row(const char * arch = "qwen3") {
    gguf_test_files::TinyModel t = gguf_test_files::tiny_arch_row(arch);
    t.n_vocab                    = 64;
    return t;
}

dudavo_context * create_with_draft(const std::string & model, const std::string & draft, bool whole = true) {
    dudavo_params p{};
    p.model_path      = model.c_str();
    p.is_first_stage  = 1;
    p.is_last_stage   = whole ? 1 : 0;
    p.n_ctx           = 256;
    p.n_threads       = 1;
    p.flash_attn_type = -1;
    p.type_k = p.type_v = -1;
    dudavo_mtp_params m{};
    m.mtp_path    = draft.c_str();
    m.n_draft_max = kDraftMax;
    return dudavo_create_mtp(&p, &m);
}

// The same drafter by hand: a target context capturing the draft's layers
// and a draft context bound to it.
struct Reference {
    rodiv_model *   target = nullptr;
    rodiv_model *   dmodel = nullptr;
    rodiv_context * tctx   = nullptr;
    rodiv_context * dctx   = nullptr;

    // (rs: the target's rollback depth, which a DeepSeek-V4 memory needs)
    Reference(const std::string & model, const std::string & draft, uint32_t rs = 0) {
        rodiv_model_params mp = rodiv_model_default_params();
        target                = rodiv_model_load_from_file(model.c_str(), mp);
        dmodel                = rodiv_model_load_from_file(draft.c_str(), mp);
        rodiv_context_params cp = rodiv_context_default_params();
        cp.n_ctx                = 256;
        cp.n_batch = cp.n_ubatch = 64;
        cp.n_threads = cp.n_threads_batch = 1;
        cp.n_rs_seq                       = rs;
        tctx                              = rodiv_init_from_model(target, cp);
        cp.n_rs_seq                       = 0;
        for (size_t i = 0; i < rodiv_model_target_layer_ids_n(dmodel); ++i) {
            rodiv_set_embeddings_layer_inp(tctx, uint32_t(rodiv_model_target_layer_ids(dmodel)[i]), true);
        }
        cp.ctx_other = tctx;
        dctx         = rodiv_init_from_model(dmodel, cp);
    }
    ~Reference() {
        rodiv_free(dctx);
        rodiv_free(tctx);
        rodiv_model_free(dmodel);
        rodiv_model_free(target);
    }

    // ids (or, with width, as many rows of that width) at pos.., all outputs
    static rodiv_batch batch(const std::vector<int32_t> & ids, int pos, int32_t width = 0) {
        rodiv_batch b = rodiv_batch_init((int32_t) ids.size(), width, 1);
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!width) {
                b.token[i] = ids[i];
            }
            b.pos[i] = pos + (int) i;
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = 0;
            b.logits[i] = 1;
        }
        b.n_tokens = (int32_t) ids.size();
        return b;
    }

    // The target runs ids at pos; a batch of their features at pos.
    rodiv_batch features(const std::vector<int32_t> & ids, int pos) {
        rodiv_batch b = batch(ids, pos);
        EXPECT_EQ(rodiv_decode(tctx, b), 0);
        rodiv_batch_free(b);
        const size_t n_slots = rodiv_model_target_layer_ids_n(dmodel);
        const size_t E       = (size_t) rodiv_model_n_embd(target);
        rodiv_batch  f       = batch(ids, pos, (int32_t) (n_slots * E));
        for (size_t p = 0; p < ids.size(); ++p) {
            for (size_t l = 0; l < n_slots; ++l) {
                const float * rows =
                    rodiv_get_embeddings_layer_inp(tctx, uint32_t(rodiv_model_target_layer_ids(dmodel)[l]));
                EXPECT_NE(rows, nullptr);
                if (rows) {
                    memcpy(f.embd + (p * n_slots + l) * E, rows + p * E, E * sizeof(float));
                }
            }
            f.logits[p] = 0;
        }
        return f;
    }

    // The target runs ids at pos; their features go into the draft.
    void step(const std::vector<int32_t> & ids, int pos) {
        rodiv_batch inj = features(ids, pos);
        ASSERT_EQ(rodiv_decode(dctx, inj), 0);
        rodiv_batch_free(inj);
    }

    void rewind(int n) {
        rodiv_memory_seq_rm(rodiv_get_memory(tctx), 0, n, -1);
        rodiv_memory_seq_rm(rodiv_get_memory(dctx), 0, n, -1);
    }

    // EAGLE-3 by hand: the target runs ids at pos, the draft fuses their
    // features (its encoding) and decodes each id paired with the row
    // before (g, then the fused rows); g becomes the last fused row.
    std::vector<float> g;
    void chain_step(const std::vector<int32_t> & ids, int pos) {
        rodiv_batch enc = features(ids, pos);
        for (size_t p = 0; p < ids.size(); ++p) {
            enc.logits[p] = 1;
        }
        rodiv_set_embeddings_nextn(dctx, true, false);
        ASSERT_EQ(rodiv_encode(dctx, enc), 0);
        rodiv_batch_free(enc);
        const size_t             w = (size_t) rodiv_model_n_embd(dmodel);
        const float *            f = rodiv_get_embeddings_nextn(dctx);
        const std::vector<float> fused(f, f + ids.size() * w);
        g.resize(w, 0.0f);
        rodiv_batch_ext * d = rodiv_batch_ext_init(dctx);
        for (size_t i = 0; i < ids.size(); ++i) {
            const int32_t   at  = rodiv_batch_ext_add_token(d, 0, ids[i]);
            const rodiv_pos at_ = pos + (int) i;
            const float *   row = i == 0 ? g.data() : fused.data() + (i - 1) * w;
            ASSERT_TRUE(rodiv_batch_ext_set_pos(d, at, &at_));
            ASSERT_TRUE(rodiv_batch_ext_set_embd_token(d, at, { row, 1, w }));
        }
        ASSERT_EQ(dctx->decode(*d), 0);
        rodiv_batch_ext_free(d);
        g.assign(fused.end() - (long) w, fused.end());
    }

    // Greedy steps from token at n_past, each row the next step's g.
    std::vector<int32_t> chain_draft(int32_t token, int n_past) {
        const int32_t        V = rodiv_vocab_n_tokens(rodiv_model_get_vocab(target));
        const size_t         w = g.size();
        std::vector<float>   row(g);
        std::vector<int32_t> out;
        for (int i = 0; i < kDraftMax; ++i) {
            rodiv_batch_ext * d   = rodiv_batch_ext_init(dctx);
            const int32_t     at  = rodiv_batch_ext_add_token(d, 0, token);
            const rodiv_pos   at_ = n_past + i;
            EXPECT_TRUE(rodiv_batch_ext_set_pos(d, at, &at_));
            EXPECT_TRUE(rodiv_batch_ext_set_embd_token(d, at, { row.data(), 1, w }));
            EXPECT_TRUE(rodiv_batch_ext_set_output_logits(d, at, true));
            EXPECT_EQ(dctx->decode(*d), 0);
            rodiv_batch_ext_free(d);
            const float * logits = rodiv_get_logits_ith(dctx, 0);
            token                = int32_t(std::max_element(logits, logits + V) - logits);
            out.push_back(token);
            const float * next = rodiv_get_embeddings_nextn_ith(dctx, 0);
            row.assign(next, next + w);
        }
        rodiv_memory_seq_rm(rodiv_get_memory(dctx), 0, n_past, -1);
        return out;
    }

    std::vector<int32_t> draft(int32_t token, int n_past) {
        std::vector<int32_t> blk(kDraftMax + 1, 0);
        blk[0]        = token;
        rodiv_batch b = batch(blk, n_past);
        EXPECT_EQ(rodiv_decode(dctx, b), 0);
        rodiv_batch_free(b);
        const int32_t        V = rodiv_vocab_n_tokens(rodiv_model_get_vocab(target));
        std::vector<int32_t> out;
        for (int j = 0; j < kDraftMax; ++j) {
            const float * row = rodiv_get_logits_ith(dctx, j);
            out.push_back(int32_t(std::max_element(row, row + V) - row));
        }
        rodiv_memory_seq_rm(rodiv_get_memory(dctx), 0, n_past, -1);
        return out;
    }
};

} // namespace

TEST(StageMtp, HistoryRowsOfEachFollowUp) {
    Stage st;
    st.s = create(true);
    ASSERT_NE(st.s, nullptr);
    dudavo_context * s = st.s;
    EXPECT_EQ(dudavo_mtp_draft_max(s), kDraftMax);
    EXPECT_GT(dudavo_mtp_bytes(s), 0);
    EXPECT_EQ(dudavo_rewind_window(s), kDraftMax);
    ASSERT_EQ(dudavo_begin_generation(s, 1, 1), DUDAVO_OK);
    // 8 tokens at 0-7: the last draft maximum + 1 rows, from position 4
    ASSERT_EQ(eval(s, { 1, 2, 3, 4, 5, 6, 7, 8 }, 0), DUDAVO_OK);
    EXPECT_TRUE(s->mtp_hidden_valid);
    EXPECT_EQ(s->mtp_history_rows, 4);
    EXPECT_EQ(s->mtp_history_base, 4);
    ASSERT_EQ(eval(s, { 9, 10 }, 8), DUDAVO_OK);
    const std::vector<float> row9 = s->mtp_hidden;
    // 1 token at position 10: the row of 9 before its own
    ASSERT_EQ(eval(s, { 11 }, 10), DUDAVO_OK);
    EXPECT_EQ(s->mtp_history_rows, 2);
    EXPECT_EQ(s->mtp_history_base, 9);
    const size_t w = (size_t) s->mtp_row_width;
    EXPECT_EQ(std::vector<float>(s->mtp_history.begin(), s->mtp_history.begin() + (ptrdiff_t) w), row9);
    EXPECT_EQ(std::vector<float>(s->mtp_history.begin() + (ptrdiff_t) w, s->mtp_history.end()), s->mtp_hidden);
    // a rewind inside the history takes the row of the kept end; one
    // before it puts the drafter out of step
    ASSERT_EQ(dudavo_rewind_state(s, 10, 1), DUDAVO_OK);
    EXPECT_TRUE(s->mtp_hidden_valid);
    EXPECT_EQ(s->mtp_hidden, row9);
    ASSERT_EQ(dudavo_rewind_state(s, 2, 1), DUDAVO_OK);
    EXPECT_FALSE(s->mtp_hidden_valid);
    EXPECT_EQ(s->mtp_history_rows, 0);
}

TEST(StageMtp, DraftsThatCannotStart) {
    Stage st;
    st.s = create(true);
    ASSERT_NE(st.s, nullptr);
    dudavo_context * s = st.s;
    int32_t          n = -1, tok = 0;
    EXPECT_EQ(dudavo_mtp_draft(s, 1, 1, 1, 1, &tok, 0.0f, &n), DUDAVO_ERR_NO_SESSION);
    ASSERT_EQ(dudavo_begin_generation(s, 1, 1), DUDAVO_OK);
    ASSERT_EQ(eval(s, { 1, 2, 3, 4 }, 0), DUDAVO_OK);
    EXPECT_EQ(dudavo_mtp_draft(s, 1, 4, 0, 1, nullptr, 0.0f, &n), DUDAVO_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(dudavo_mtp_draft(s, 1, 4, 1, 1, nullptr, 0.0f, &n), DUDAVO_ERR_INVALID);
    EXPECT_STREQ(dudavo_get_error(), "mtp_draft: out_tokens and out_n are required");
    EXPECT_EQ(dudavo_mtp_draft(s, 1 << 20, 4, 1, 1, &tok, 0.0f, &n), DUDAVO_ERR_INVALID);
    EXPECT_STREQ(dudavo_get_error(), "mtp_draft: token id out of range");
    EXPECT_EQ(dudavo_mtp_draft(s, 1, 4, 1, 2, &tok, 0.0f, &n), DUDAVO_ERR_EPOCH);
    // one below the seat's count: nothing, and still in step
    EXPECT_TRUE(draft(s, 1, 3).empty());
    EXPECT_TRUE(s->mtp_hidden_valid);
    EXPECT_EQ(draft(s, 1, 4).size(), (size_t) kDraftMax);
    // the ids of a hidden-row evaluation are kept only on a last stage that
    // takes hidden rows; this one takes token ids
    EXPECT_EQ(dudavo_set_mtp_tokens(nullptr, nullptr, 0), DUDAVO_ERR_INVALID);
    EXPECT_EQ(dudavo_set_mtp_tokens(s, nullptr, 2), DUDAVO_ERR_INVALID);
    EXPECT_STREQ(dudavo_get_error(), "set_mtp_tokens: bad args");
    const int32_t ids[2] = { 1, 2 };
    EXPECT_EQ(dudavo_set_mtp_tokens(s, ids, 2), DUDAVO_OK);
    EXPECT_TRUE(s->mtp_tokens.empty());
}

TEST(StageMtp, AFailureMidDraftKeepsTheTokensAndTheStep) {
    Stage st;
    st.s = create(true);
    ASSERT_NE(st.s, nullptr);
    dudavo_context * s = st.s;
    ASSERT_EQ(dudavo_begin_generation(s, 1, 1), DUDAVO_OK);
    ASSERT_EQ(eval(s, { 3, 1, 4, 1, 5 }, 0), DUDAVO_OK);
    const std::vector<int32_t> full = draft(s, 9, 5);
    ASSERT_EQ(full.size(), (size_t) kDraftMax);

    // the callback's calls of one draft step
    abort_after a;
    rodiv_set_abort_callback(s->mtp_ctx, abort_after::cb, &a);
    {
        std::vector<int32_t> one(1);
        int32_t              n = 0;
        ASSERT_EQ(dudavo_mtp_draft(s, 9, 5, 1, 1, one.data(), 0.0f, &n), DUDAVO_OK);
        ASSERT_EQ(n, 1);
    }
    ASSERT_GT(a.calls, 0);
    const int per_step = a.calls;

    // the second step fails: the first token stands, the drafter stays in step
    a.calls   = 0;
    a.allowed = per_step;
    int status = -1;
    EXPECT_EQ(draft(s, 9, 5, &status), std::vector<int32_t>(full.begin(), full.begin() + 1));
    EXPECT_EQ(status, DUDAVO_OK);
    EXPECT_TRUE(s->mtp_hidden_valid);
    a.allowed = -1;
    EXPECT_EQ(draft(s, 9, 5), full);

    // the first step fails: nothing drafted, a failure, and the drafter out
    // of step until a rejoin and an evaluation restart it
    a.calls   = 0;
    a.allowed = 0;
    EXPECT_TRUE(draft(s, 9, 5, &status).empty());
    EXPECT_EQ(status, DUDAVO_ERR_FAILED);
    EXPECT_STREQ(dudavo_get_error(), "mtp_draft: rodiv_decode on the MTP context failed");
    a.allowed = -1;
    EXPECT_TRUE(draft(s, 9, 5).empty());
    int32_t in_step = -1;
    ASSERT_EQ(dudavo_mtp_rejoin(s, 1, &in_step), DUDAVO_OK);
    EXPECT_EQ(in_step, 0);
    ASSERT_EQ(eval(s, { 9 }, 5), DUDAVO_OK);
    EXPECT_EQ(draft(s, 2, 6).size(), (size_t) kDraftMax);
    rodiv_set_abort_callback(s->mtp_ctx, nullptr, nullptr);
}

TEST(StageMtp, WithoutDrafter) {
    Stage st;
    st.s = create(false);
    ASSERT_NE(st.s, nullptr);
    dudavo_context * s = st.s;
    EXPECT_EQ(dudavo_mtp_draft_max(s), 0);
    EXPECT_EQ(dudavo_rewind_window(s), (int32_t) rodiv_n_rs_seq(s->ctx));
    ASSERT_EQ(dudavo_begin_generation(s, 1, 1), DUDAVO_OK);
    int32_t tok = 0, n = -1;
    EXPECT_EQ(dudavo_mtp_draft(s, 1, 1, 1, 1, &tok, 0.0f, &n), DUDAVO_ERR_INVALID);
    EXPECT_STREQ(dudavo_get_error(), "mtp_draft: this stage has no MTP drafter");
    EXPECT_EQ(dudavo_mtp_stop(s, 1), DUDAVO_ERR_INVALID);
    EXPECT_STREQ(dudavo_get_error(), "mtp_stop: this stage has no MTP drafter");
    int32_t in_step = -1;
    EXPECT_EQ(dudavo_mtp_rejoin(s, 1, &in_step), DUDAVO_ERR_INVALID);
    EXPECT_STREQ(dudavo_get_error(), "mtp_rejoin: this stage has no MTP drafter");
    EXPECT_EQ(in_step, 0);
}

// A limit on the stage's memory with the drafter: below what the stage holds
// unmapped, the stage comes up without the drafter and names the four
// figures in MiB (whole MiB, rounded down); at or above it, or unset, the
// drafter stays. The drafter's own bytes are reported either way.
TEST(StageMtp, MemoryLimitDropsTheDrafter) {
    Stage kept;
    kept.s = create(true);
    ASSERT_NE(kept.s, nullptr);
    const int64_t drafter_bytes = dudavo_mtp_bytes(kept.s);
    EXPECT_GT(drafter_bytes, 0);
    EXPECT_STREQ(dudavo_mtp_unavailable(kept.s), "");

    struct limit_case {
        const char * name;
        int64_t      limit;
        bool         drafts;
    };
    for (const limit_case & c : { limit_case{ "one byte", 1, false }, limit_case{ "1 KiB", 1024, false },
                                  limit_case{ "1 TiB", int64_t(1) << 40, true }, limit_case{ "none", -5, true } }) {
        Stage st;
        st.s = create(true, c.limit);
        ASSERT_NE(st.s, nullptr) << c.name;
        dudavo_context * s = st.s;
        EXPECT_EQ(dudavo_mtp_bytes(s), drafter_bytes) << c.name;
        if (c.drafts) {
            EXPECT_EQ(dudavo_mtp_draft_max(s), kDraftMax) << c.name;
            EXPECT_STREQ(dudavo_mtp_unavailable(s), "") << c.name;
            continue;
        }
        EXPECT_EQ(dudavo_mtp_draft_max(s), 0) << c.name;
        EXPECT_EQ(s->mtp_ctx, nullptr) << c.name;
        // "mtp_headroom: the stage holds T MiB with the drafter (D MiB of it
        // the drafter's; M MiB of mapped weights not counted), over the L
        // MiB free past the reserve"
        const std::string why = dudavo_mtp_unavailable(s);
        unsigned long long T = 0, D = 0, M = 0, L = 0;
        ASSERT_EQ(sscanf(why.c_str(),
                         "mtp_headroom: the stage holds %llu MiB with the drafter (%llu MiB of it the drafter's; "
                         "%llu MiB of mapped weights not counted), over the %llu MiB free past the reserve",
                         &T, &D, &M, &L),
                  4)
            << why;
        EXPECT_EQ(why, "mtp_headroom: the stage holds " + std::to_string(T) + " MiB with the drafter (" +
                           std::to_string(D) + " MiB of it the drafter's; " + std::to_string(M) +
                           " MiB of mapped weights not counted), over the " + std::to_string(L) +
                           " MiB free past the reserve");
        EXPECT_EQ(D, (unsigned long long) (drafter_bytes >> 20)) << c.name;
        EXPECT_EQ(L, (unsigned long long) (c.limit >> 20)) << c.name;
        // the drafter's figure is part of the whole, the mapped weights not
        EXPECT_GE(T, D) << why;
        // without the drafter the stage drafts nothing and says so
        ASSERT_EQ(dudavo_begin_generation(s, 1, 1), DUDAVO_OK);
        int32_t tok = 0, n = -1;
        EXPECT_EQ(dudavo_mtp_draft(s, 1, 1, 1, 1, &tok, 0.0f, &n), DUDAVO_ERR_INVALID);
        EXPECT_STREQ(dudavo_get_error(), "mtp_draft: this stage has no MTP drafter");
        ASSERT_EQ(eval(s, { 1, 2, 3 }, 0), DUDAVO_OK);
        EXPECT_EQ(rodiv_get_embeddings_nextn(s->ctx), nullptr) << c.name;
    }
}

// A stage whose drafter is a draft model of its own: a DFlash or DSpark
// draft's drafts (also of DeepSeek-V4 and V4.1 layers, over deepseek4 and
// deepseek41 targets) equal the argmax rows of a block that a draft context
// bound to a plain target context gives after the same features were
// injected (after the prompt, an accepted step and a rewind); an EAGLE-3
// draft's equal the greedy steps of a draft context that fused the same
// features (after the prompt and an accepted step).
TEST(StageMtp, ADraftModelDraftsAsADraftContext) {
    for (const char * variant : { "base", "dspark", "eagle3", "dsv4", "dsv41" }) {
        const bool                 chain = std::string(variant) == "eagle3";
        const bool                 dsv4  = std::string(variant).rfind("dsv4", 0) == 0;
        gguf_test_files::TinyModel d     = gguf_test_files::tiny_arch_row(chain ? "eagle3" : "dflash");
        d.dflash_variant                 = chain ? "base" : variant;
        d.block_size                     = dsv4 ? 8 : d.block_size;
        const char *      arch  = !dsv4 ? "qwen3" : std::string(variant) == "dsv41" ? "deepseek41" : "deepseek4";
        const std::string model = write(target_row(arch), std::string("target-") + variant);
        const std::string dpath = write(d, variant);
        Stage             st;
        st.s = create_with_draft(model, dpath);
        ASSERT_NE(st.s, nullptr) << dudavo_get_error();
        dudavo_context * s = st.s;
        EXPECT_EQ(dudavo_mtp_draft_max(s), kDraftMax);
        ASSERT_EQ(dudavo_begin_generation(s, 1, 1), DUDAVO_OK);
        Reference ref(model, dpath, dsv4 ? 8 : 0);
        ASSERT_NE(ref.dctx, nullptr);
        auto step = [&](const std::vector<int32_t> & ids, int pos) {
            chain ? ref.chain_step(ids, pos) : ref.step(ids, pos);
        };
        auto want = [&](int32_t token, int n_past) {
            return chain ? ref.chain_draft(token, n_past) : ref.draft(token, n_past);
        };

        const std::vector<int32_t> prompt = { 1, 5, 9, 13, 17, 21, 25 };
        ASSERT_EQ(eval(s, prompt, 0), DUDAVO_OK);
        step(prompt, 0);
        const std::vector<int32_t> first = draft(s, 29, 7);
        ASSERT_EQ(first.size(), (size_t) kDraftMax) << variant;
        EXPECT_EQ(first, want(29, 7)) << variant;
        // the drafter is as before the draft
        EXPECT_EQ(draft(s, 29, 7), first) << variant;

        // a step with one draft token accepted
        ASSERT_EQ(eval(s, { 29, first[0] }, 7), DUDAVO_OK);
        step({ 29, first[0] }, 7);
        EXPECT_EQ(draft(s, 33, 9), want(33, 9)) << variant;
        if (chain) {
            continue;
        }
        // three more, two of them rewound
        ASSERT_EQ(eval(s, { 33, 2, 3 }, 9), DUDAVO_OK);
        ASSERT_EQ(dudavo_rewind_state(s, 10, 1), DUDAVO_OK);
        EXPECT_TRUE(s->mtp_hidden_valid) << variant;
        step({ 33, 2, 3 }, 9);
        ref.rewind(10);
        EXPECT_EQ(draft(s, 40, 10), want(40, 10)) << variant;
    }
}

// The creations such a stage refuses: a split stage, a draft of another
// vocabulary, a draft reading a layer the model does not have.
TEST(StageMtp, ADraftModelRefusedAtCreation) {
    const std::string model = write(target_row(), "target");
    struct Case {
        const char * name;
        std::string  draft;
        bool         whole;
        const char * error;
    };
    gguf_test_files::TinyModel small = gguf_test_files::tiny_arch_row("dflash");
    small.n_vocab                    = 32;
    gguf_test_files::TinyModel past  = gguf_test_files::tiny_arch_row("dflash");
    past.target_layers               = { 1, 2, 9 };
    const Case cases[] = {
        { "a split stage", write(gguf_test_files::tiny_arch_row("dflash"), "base"), false,
          "dudavo_create_mtp: a draft model of its own drafts for a whole-model stage" },
        { "another vocabulary", write(small, "small"), true,
          "dudavo_create_mtp: the draft model's vocabulary of 32 tokens is not the model's 64" },
        { "a layer past the model", write(past, "past"), true,
          "dudavo_create_mtp: the draft reads layer 9 of a model of 4 layers" },
    };
    for (const Case & c : cases) {
        Stage st;
        st.s = create_with_draft(model, c.draft, c.whole);
        EXPECT_EQ(st.s, nullptr) << c.name;
        EXPECT_NE(std::string(dudavo_get_error()).find(c.error), std::string::npos) << c.name << ": "
                                                                                     << dudavo_get_error();
    }
}

} // namespace test_stage_mtp
