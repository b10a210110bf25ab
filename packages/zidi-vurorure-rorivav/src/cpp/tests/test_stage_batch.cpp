// Batch evaluation on stages of four seats over the kit's ROdIV row (an
// attention cache, which takes positions back) and its qwen35 row (with
// recurrent layers, whose state cannot be taken back): a combined decode
// that fails after its first micro-batch (the context's abort callback
// stops the second) leaves each seat as it was, or emptied with its session
// ended where its memory cannot drop the positions, never partly
// evaluated; the refusal names what became of the items. The reference
// for "as it was" is the same batch evaluated afterwards against a fresh
// stage's answer. The argument refusals of the call close the file.
#include "rodiv.h"
#include "stage_context.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_stage_batch {

namespace {

struct Stage {
    dudavo_context * s = nullptr;
    ~Stage() { dudavo_destroy(s); }
};

std::string model(const std::string & arch) {
    const std::string path = ::testing::TempDir() + "stage_batch_" + arch + ".gguf";
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    m.weight_scale               = 0.3f;
    EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
    return path;
}

dudavo_context * create(const std::string & path) {
    dudavo_params p{};
    p.model_path      = path.c_str();
    p.is_first_stage  = 1;
    p.is_last_stage   = 1;
    p.n_ctx           = 256;
    p.n_threads       = 1;
    p.flash_attn_type = -1;
    p.type_k = p.type_v = -1;
    // micro-batches of 4 tokens: the batch below takes two
    dudavo_context * s = dudavo_create_seats(&p, 4, 4);
    EXPECT_NE(s, nullptr) << dudavo_get_error();
    return s;
}

struct Batch {
    std::vector<int32_t>  seqs = { 1, 2 }, n_tokens = { 4, 4 }, keeps = { 1, 1 };
    std::vector<uint32_t> epochs = { 1, 1 };
    std::vector<int32_t>  ids = { 1, 2, 3, 4, 5, 6, 7, 8 }, positions = { 2, 3, 4, 5, 2, 3, 4, 5 };
};

int run(dudavo_context * s, const Batch & b, std::vector<float> & out) {
    out.assign(2 * (size_t) dudavo_vocab_size(s), 0.0f);
    std::vector<int32_t> rows(2);
    return dudavo_eval_batch(s, 2, b.seqs.data(), b.epochs.data(), b.n_tokens.data(), b.keeps.data(), b.ids.data(),
                             nullptr, b.positions.data(), out.data(), (int64_t) out.size(), rows.data());
}

// Seats 1 and 2 begun, with two tokens each.
void begin_with_prefix(dudavo_context * s) {
    Batch p;
    p.n_tokens  = { 2, 2 };
    p.ids       = { 9, 10, 11, 12 };
    p.positions = { 0, 1, 0, 1 };
    for (int seat : { 1, 2 }) {
        dudavo_select_seq(s, seat);
        ASSERT_EQ(dudavo_begin_generation(s, 1, 1), DUDAVO_OK);
    }
    std::vector<float> out;
    ASSERT_EQ(run(s, p, out), DUDAVO_OK) << dudavo_get_error();
}

int32_t held(dudavo_context * s, int seat) {
    dudavo_select_seq(s, seat);
    const int32_t n = dudavo_seat_tokens(s);
    dudavo_select_seq(s, 0);
    return n;
}

// Aborts every computation once `allowed` calls have passed.
struct abort_after {
    int calls   = 0;
    int allowed = -1;
    static bool cb(void * user) {
        abort_after * a = (abort_after *) user;
        ++a->calls;
        return a->allowed >= 0 && a->calls > a->allowed;
    }
};

// The calls the abort callback gets for one micro-batch: those of a
// one-seat batch of 4 tokens on a stage of its own.
int calls_per_micro_batch(const std::string & path) {
    Stage st;
    st.s = create(path);
    if (!st.s) {
        return -1;
    }
    abort_after a;
    rodiv_set_abort_callback(st.s->ctx, abort_after::cb, &a);
    dudavo_select_seq(st.s, 3);
    dudavo_begin_generation(st.s, 1, 1);
    std::vector<float>         out((size_t) dudavo_vocab_size(st.s));
    const std::vector<int32_t> ids = { 1, 2, 3, 4 };
    dudavo_set_next_logits_to_keep(st.s, 1);
    const int rc = dudavo_eval_tokens(st.s, ids.data(), 4, nullptr, 1, out.data(), (int32_t) out.size());
    return rc == DUDAVO_OK ? a.calls : -1;
}

struct Case {
    const char * arch;
    bool         taken_back;  // the memory drops the positions
};

} // namespace

TEST(StageBatch, AFailedDecodeLeavesEachSeatWholeOrEmpty) {
    for (const Case & c : { Case{ "rodiv", true }, Case{ "qwen35", false } }) {
        const std::string path = model(c.arch);
        const int         per  = calls_per_micro_batch(path);
        ASSERT_GT(per, 0) << c.arch;

        Stage fresh;
        fresh.s = create(path);
        ASSERT_NE(fresh.s, nullptr);
        begin_with_prefix(fresh.s);
        const Batch        b;
        std::vector<float> want, got;
        ASSERT_EQ(run(fresh.s, b, want), DUDAVO_OK) << dudavo_get_error();

        Stage st;
        st.s = create(path);
        ASSERT_NE(st.s, nullptr);
        begin_with_prefix(st.s);
        dudavo_select_seq(st.s, 3);
        abort_after a;
        a.allowed = per;
        rodiv_set_abort_callback(st.s->ctx, abort_after::cb, &a);
        EXPECT_EQ(run(st.s, b, got), DUDAVO_ERR_FAILED) << c.arch;
        rodiv_set_abort_callback(st.s->ctx, nullptr, nullptr);
        EXPECT_EQ(st.s->seat_index, 3) << c.arch;
        const std::string error = dudavo_get_error();
        if (c.taken_back) {
            // the reason follows: the aborted computation
            EXPECT_EQ(error.rfind("eval_batch: rodiv_decode failed rc=2 (every seat as before): ", 0), 0u) << error;
            EXPECT_NE(error.find("compute"), std::string::npos) << error;
            EXPECT_EQ(held(st.s, 1), 2);
            EXPECT_EQ(held(st.s, 2), 2);
            ASSERT_EQ(run(st.s, b, got), DUDAVO_OK) << dudavo_get_error();
            EXPECT_EQ(got, want);
            continue;
        }
        // the first micro-batch wrote into recurrent state, which cannot
        // be taken back: those seats are emptied and must begin again, the
        // others hold their two tokens
        const std::string lead = "eval_batch: rodiv_decode failed rc=2 (items ";
        ASSERT_EQ(error.compare(0, lead.size(), lead), 0) << error;
        const size_t close = error.find(" emptied): ");
        ASSERT_NE(close, std::string::npos) << error;
        const std::string named = error.substr(lead.size(), close - lead.size());
        for (int item = 0; item < 2; ++item) {
            const bool emptied = named.find(std::to_string(item)) != std::string::npos;
            EXPECT_EQ(held(st.s, b.seqs[item]), emptied ? 0 : 2) << error;
            EXPECT_EQ(st.s->seats[(size_t) b.seqs[item]].active, !emptied) << error;
        }
    }
}

TEST(StageBatch, ArgumentRefusals) {
    const std::string path = model("rodiv");
    Stage             st;
    st.s = create(path);
    ASSERT_NE(st.s, nullptr);
    const Batch        b;
    std::vector<float> out(2 * (size_t) dudavo_vocab_size(st.s));
    std::vector<int32_t> rows(2);
    EXPECT_EQ(dudavo_eval_batch(nullptr, 2, b.seqs.data(), b.epochs.data(), b.n_tokens.data(), b.keeps.data(),
                                b.ids.data(), nullptr, b.positions.data(), out.data(), 0, rows.data()),
              DUDAVO_ERR_INVALID);
    EXPECT_STREQ(dudavo_get_error(), "eval_batch: invalid ctx");
    EXPECT_EQ(dudavo_eval_batch(st.s, 2, b.seqs.data(), b.epochs.data(), b.n_tokens.data(), b.keeps.data(),
                                b.ids.data(), nullptr, nullptr, out.data(), (int64_t) out.size(), rows.data()),
              DUDAVO_ERR_INVALID);
    EXPECT_STREQ(dudavo_get_error(), "eval_batch: items, positions, out and out_rows are required");
    EXPECT_EQ(dudavo_eval_batch(st.s, 2, b.seqs.data(), b.epochs.data(), b.n_tokens.data(), b.keeps.data(), nullptr,
                                nullptr, b.positions.data(), out.data(), (int64_t) out.size(), rows.data()),
              DUDAVO_ERR_INVALID);
    EXPECT_STREQ(dudavo_get_error(), "eval_batch: a first stage takes token ids");
    for (int seat : { 1, 2 }) {
        dudavo_select_seq(st.s, seat);
        ASSERT_EQ(dudavo_begin_generation(st.s, 1, 1), DUDAVO_OK);
    }
    EXPECT_EQ(dudavo_eval_batch(st.s, 2, b.seqs.data(), b.epochs.data(), b.n_tokens.data(), b.keeps.data(),
                                b.ids.data(), nullptr, b.positions.data(), out.data(), (int64_t) out.size() - 1,
                                rows.data()),
              DUDAVO_ERR_RANGE);
    EXPECT_STREQ(dudavo_get_error(), "eval_batch: out buffer too small");
    EXPECT_EQ(held(st.s, 1) + held(st.s, 2), 0);
}

} // namespace test_stage_batch
