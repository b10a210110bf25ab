// The drafter's bookkeeping on a stage over the deepseek2 row of the kit
// (its trunk in two files, the NextN block in a sidecar): the history rows
// a follow-up keeps, drafting that cannot start, a decode that fails in the
// middle of a draft (the drafter's abort callback stops the second step),
// and the calls on a stage without drafter. The drafted tokens themselves
// are checked against the numpy pass over frames (corrow_mtp.py); here the
// reference is the stage's own full draft.
#include "rodiv.h"
#include "stage_context.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <stdio.h>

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

} // namespace test_stage_mtp
