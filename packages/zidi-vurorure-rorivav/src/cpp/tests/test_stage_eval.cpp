// The stage over a real inference context on the tiny ROdIV model: seat
// bounds and token counts, the keep latch, output buffer sizes, position
// ranges, text conversion buffers, rewinds, and the evaluations checked
// against one another (a non-last stage's hidden rows fed to the last stage
// equal the whole model; a soft token of weight 1 equals the plain token).
#include "stage_context.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

namespace test_stage_eval {

namespace {

// Owns one context and destroys it when the scope ends, also when an ASSERT leaves the test early.
// Keep one holder per handle, since a copy would destroy the same context a second time.
struct Stage {
    dudavo_context * s = nullptr;
    ~Stage() { dudavo_destroy(s); }
};

class StageEvalTest : public ::testing::Test {
  protected:
    // The static local runs the lambda once per process, so the tests of this fixture share one
    // file and later calls just return its path. The lambda uses EXPECT because a fatal ASSERT
    // needs a function that returns void. A failed write is therefore reported but the path is
    // still handed out.
    static std::string model_path() {
        static const std::string path = [] {
            const std::string p = ::testing::TempDir() + "stage_eval_tiny.gguf";
            gguf_test_files::TinyModel m;
            m.n_layer      = 4;
            m.vocab        = "bpe";
            m.weight_scale = 0.5f;
            EXPECT_TRUE(gguf_test_files::write_tiny_model(p, m));
            return p;
        }();
        return path;
    }

    // Start 0 with end 0 means the whole model. More generally an end of 0 stands for the model's
    // end: params(2, 0) on the four layers here gives a stage of layers 2 and 3.
    dudavo_params params(int start = 0, int end = 0, bool first = true, bool last = true) {
        // The string must live in the fixture, because p.model_path points into it and the params
        // are returned by value. With a local string the pointer would dangle before create reads
        // it.
        path_            = model_path();
        dudavo_params p{};
        p.model_path     = path_.c_str();
        p.layer_start    = start;
        p.layer_end      = end;
        p.is_first_stage = first;
        p.is_last_stage  = last;
        // Other tests depend on this number: the last valid position is 2047, and a context of two
        // seats gives each of them 1024 cells.
        p.n_ctx          = 2048;
        p.use_gpu        = 1;
        p.n_gpu_layers   = -1;
        p.flash_attn_type = -1;
        p.type_k = p.type_v = -1;
        return p;
    }

    // The null check here is an EXPECT, as this function returns a pointer and cannot hold a fatal
    // assertion. Callers must still test the result, which CREATE_OR_FAIL does.
    dudavo_context * create(const dudavo_params & p, int seats = 1) {
        dudavo_context * s = seats > 1 ? dudavo_create_seats(&p, seats, 0) : dudavo_create(&p);
        EXPECT_NE(s, nullptr) << dudavo_get_error();
        return s;
    }

    std::string path_;
};

// This has to be a macro: ASSERT_NE returns from the function it stands in, so inside a helper it
// would leave the helper and let the test run on with a null context. It expands to several
// statements and declares var in the caller's scope.
#define CREATE_OR_FAIL(var, ...) \
    Stage var;                   \
    var.s = create(__VA_ARGS__); \
    ASSERT_NE(var.s, nullptr)

TEST_F(StageEvalTest, KeepLatchAndBuffers) {
    CREATE_OR_FAIL(st, params());
    dudavo_context * s = st.s;
    EXPECT_EQ(dudavo_seat_count(s), 1);
    EXPECT_NE(dudavo_backend_sched(s), nullptr);
    EXPECT_EQ(dudavo_backend_sched(nullptr), nullptr);
    const int V = dudavo_vocab_size(s);
    ASSERT_GT(V, 0);
    ASSERT_EQ(dudavo_begin_generation(s, 1, 7), DUDAVO_OK);
    const std::vector<int32_t> ids = { 1, 2, 3, 4, 5, 6, 7, 8 };
    std::vector<float>         out((size_t) V * 8);
    // The generation was begun with epoch 7 and this call passes 8, so it is refused before
    // anything is evaluated.
    EXPECT_EQ(dudavo_eval_tokens(s, ids.data(), 8, nullptr, 8, out.data(), (int32_t) out.size()), DUDAVO_ERR_EPOCH);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval: session epoch mismatch");

    ASSERT_EQ(dudavo_set_next_logits_to_keep(s, 1), DUDAVO_OK);
    // With a keep of 1 the call needs room for one row of V floats. V - 1 is one float short, and
    // the refusal must come before the decode: the seat still holds 0 tokens afterwards.
    EXPECT_EQ(dudavo_eval_tokens(s, ids.data(), 8, nullptr, 7, out.data(), V - 1), DUDAVO_ERR_RANGE);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval_tokens: out buffer too small");
    EXPECT_EQ(dudavo_seat_tokens(s), 0);
    // The keep is set again so that this call does not depend on whether the refused one used it
    // up. V floats are now enough for eight tokens, as one row comes back.
    ASSERT_EQ(dudavo_set_next_logits_to_keep(s, 1), DUDAVO_OK);
    ASSERT_EQ(dudavo_eval_tokens(s, ids.data(), 8, nullptr, 7, out.data(), V), DUDAVO_OK) << dudavo_get_error();
    EXPECT_EQ(dudavo_last_output_rows(s), 1);
    EXPECT_EQ(dudavo_seat_tokens(s), 8);
    const std::vector<float> kept(out.begin(), out.begin() + V);

    // Starting over empties the seat. The keep is not set this time, so all 8 rows must come out:
    // the earlier keep of 1 does not carry over.
    ASSERT_EQ(dudavo_begin_generation(s, 1, 7), DUDAVO_OK);
    EXPECT_EQ(dudavo_seat_tokens(s), 0);
    ASSERT_EQ(dudavo_eval_tokens(s, ids.data(), 8, nullptr, 7, out.data(), (int32_t) out.size()), DUDAVO_OK);
    EXPECT_EQ(dudavo_last_output_rows(s), 8);
    for (int i = 0; i < V; ++i) {
        // The one kept row must be the last token's, which is row 7 of the full output and starts
        // at 7 * V. The tolerance grows with the value but has a floor: 1e-5 for anything up to 1
        // in size, 2e-4 for a logit of 20.
        ASSERT_NEAR(out[(size_t) 7 * V + i], kept[(size_t) i], 1e-5f * std::max(1.0f, fabsf(kept[(size_t) i])));
    }

    // Phase times: the decodes so far, then nothing until the next one.
    dudavo_phase_times t1{}, t2{};
    ASSERT_EQ(dudavo_phase_times_take(s, &t1), DUDAVO_OK);
    // Two evaluations have succeeded so far. The check is a lower bound, so it also holds if an
    // evaluation takes more than one decode.
    EXPECT_GE(t1.decode_calls, 2);
    ASSERT_EQ(dudavo_phase_times_take(s, &t2), DUDAVO_OK);
    EXPECT_EQ(t2.decode_calls, 0);
    EXPECT_EQ(t2.decode_ms, 0.0);
    EXPECT_EQ(t2.graph_ms, 0.0);

    // Rewind to 5 and evaluate the tail again: the same rows.
    ASSERT_EQ(dudavo_rewind_state(s, 5, 7), DUDAVO_OK);
    EXPECT_EQ(dudavo_seat_tokens(s), 5);
    const int32_t      pos[] = { 5, 6, 7 };
    std::vector<float> tail((size_t) V * 3);
    ASSERT_EQ(dudavo_eval_tokens(s, ids.data() + 5, 3, pos, 7, tail.data(), (int32_t) tail.size()), DUDAVO_OK);
    for (size_t i = 0; i < tail.size(); ++i) {
        // Row j of the tail belongs to position 5 + j, hence the offset of 5 * V into the first
        // output. Equal rows show that the rewind kept positions 0 to 4 and dropped the rest.
        ASSERT_NEAR(tail[i], out[(size_t) 5 * V + i], 1e-5f * std::max(1.0f, fabsf(out[(size_t) 5 * V + i])));
    }
}

TEST_F(StageEvalTest, TokenAndPositionRefusals) {
    CREATE_OR_FAIL(st, params());
    dudavo_context * s = st.s;
    const int        V = dudavo_vocab_size(s);
    ASSERT_EQ(dudavo_begin_generation(s, 0, 1), DUDAVO_OK);
    std::vector<float> out((size_t) V);
    // Valid ids run from 0 to V - 1, so V is the smallest id that must be refused.
    const int32_t      bad = V;
    EXPECT_EQ(dudavo_eval_tokens(s, &bad, 1, nullptr, 1, out.data(), V), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval_tokens: token id out of range");
    // Both the token and the output are bad here. The message names the output, which fixes the
    // order of the checks: the buffer pointer comes before the token ids.
    EXPECT_EQ(dudavo_eval_tokens(s, &bad, 1, nullptr, 1, nullptr, V), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval_tokens: out is required");
    const int32_t id = 1, last = 2047, past = 2048;
    EXPECT_EQ(dudavo_eval_tokens(s, &id, 1, &past, 1, out.data(), V), DUDAVO_ERR_RANGE);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval_tokens: position outside [0, n_ctx)");
    // Position 2047 is the last one inside n_ctx, and it is accepted on an empty seat: a sequence
    // need not start at 0 or be without gaps.
    EXPECT_EQ(dudavo_eval_tokens(s, &id, 1, &last, 1, out.data(), V), DUDAVO_OK) << dudavo_get_error();
    std::vector<int32_t> many(2049, 1);
    // Room for all 2049 rows, so that a short buffer cannot be the reason for the refusal below.
    std::vector<float>   big((size_t) V * 2049);
    ASSERT_EQ(dudavo_begin_generation(s, 0, 1), DUDAVO_OK);
    // After the fresh begin the implied positions run from 0 to 2048. Only the last one is outside
    // the range, and that is enough to refuse the whole call.
    EXPECT_EQ(dudavo_eval_tokens(s, many.data(), 2049, nullptr, 1, big.data(), (int32_t) big.size()), DUDAVO_ERR_RANGE);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval_tokens: position outside [0, n_ctx)");

    // Text: a zero-capacity call sizes the second one; zero ids detokenize
    // to nothing.
    int32_t           n    = 0;
    const std::string text = "the quick brown fox";
    // The call fails with a range error but still stores the needed count in n. A caller must read
    // n on this error and not treat it as a plain failure.
    EXPECT_EQ(dudavo_tokenize(s, text.data(), (int32_t) text.size(), 0, 1, nullptr, 0, &n), DUDAVO_ERR_RANGE);
    ASSERT_GT(n, 0);
    std::vector<int32_t> toks((size_t) n);
    ASSERT_EQ(dudavo_tokenize(s, text.data(), (int32_t) text.size(), 0, 1, toks.data(), n, &n), DUDAVO_OK);
    std::string back(64, '\0');
    int32_t     len = 0;
    ASSERT_EQ(dudavo_detokenize(s, toks.data(), n, 0, 1, back.data(), 64, &len), DUDAVO_OK);
    // Only the first len characters are compared, since the rest of the 64-byte buffer is still
    // filler.
    EXPECT_EQ(back.substr(0, (size_t) len), text);
    // A capacity of 3 cannot hold the 19 characters. As with the tokenizer, the refusal still
    // reports the full length, so a caller can allocate and try again.
    EXPECT_EQ(dudavo_detokenize(s, toks.data(), n, 0, 1, back.data(), 3, &len), DUDAVO_ERR_RANGE);
    EXPECT_EQ(len, (int32_t) text.size());
    EXPECT_EQ(dudavo_detokenize(s, nullptr, 0, 0, 1, back.data(), 64, &len), DUDAVO_OK);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(dudavo_tokenize(s, nullptr, 1, 0, 1, toks.data(), n, &n), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()), "tokenize: text and an output buffer are required");
}

TEST_F(StageEvalTest, SeatBounds) {
    CREATE_OR_FAIL(st, params(), 2);
    dudavo_context * s = st.s;
    const int        V = dudavo_vocab_size(s);
    EXPECT_EQ(dudavo_seat_count(s), 2);
    // Begin, the seat bound, evaluation and the token count all act on the selected seat, so the
    // selection comes first.
    ASSERT_EQ(dudavo_select_seq(s, 1), DUDAVO_OK);
    ASSERT_EQ(dudavo_begin_generation(s, 0, 1), DUDAVO_OK);
    EXPECT_EQ(dudavo_set_seat_ctx(s, 0), DUDAVO_OK);
    EXPECT_EQ(dudavo_set_seat_ctx(s, 1024), DUDAVO_OK);
    // The context's 2048 cells are split between two seats, 1024 each. The bound may equal that
    // share but not pass it.
    EXPECT_EQ(dudavo_set_seat_ctx(s, 1025), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()), "set_seat_ctx: seat_ctx must be from 0 to the seat's 1024 cells");
    ASSERT_EQ(dudavo_set_seat_ctx(s, 100), DUDAVO_OK);
    std::vector<float> out((size_t) V);
    // A bound of 100 allows positions 0 to 99, so 100 is the first one refused and 99 the last one
    // accepted.
    const int32_t      id = 3, p100 = 100, p99 = 99;
    EXPECT_EQ(dudavo_eval_tokens(s, &id, 1, &p100, 1, out.data(), V), DUDAVO_ERR_RANGE);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval_tokens: position 100 is past the seat's bound of 100");
    EXPECT_EQ(dudavo_eval_tokens(s, &id, 1, &p99, 1, out.data(), V), DUDAVO_OK) << dudavo_get_error();
    // One token was evaluated, yet the count is 100: it is the highest position plus one, not the
    // number of tokens fed.
    EXPECT_EQ(dudavo_seat_tokens(s), 100);
    ASSERT_EQ(dudavo_select_seq(s, 0), DUDAVO_OK);
    EXPECT_EQ(dudavo_seat_tokens(s), 0);
}

// Cuts the four layers in the middle: head runs layers 0 and 1 and gives hidden rows, tail runs
// layers 2 and 3 and turns those rows into logits. The whole model run on the same ids is the
// reference.
TEST_F(StageEvalTest, HiddenRowsIntoTheLastStageEqualTheWholeModel) {
    CREATE_OR_FAIL(whole, params());
    CREATE_OR_FAIL(head, params(0, 2, true, false));
    CREATE_OR_FAIL(tail, params(2, 0, false, true));
    const int V = dudavo_vocab_size(whole.s);
    const int H = dudavo_hidden_size(head.s);
    EXPECT_EQ(dudavo_layer_count(head.s), 2);
    EXPECT_EQ(dudavo_layer_count(tail.s), 2);
    for (dudavo_context * s : { whole.s, head.s, tail.s }) {
        ASSERT_EQ(dudavo_begin_generation(s, 0, 1), DUDAVO_OK);
    }
    const std::vector<int32_t> ids = { 9, 8, 7, 6, 5 };
    std::vector<float>         ref((size_t) V * 5), hidden((size_t) H * 5), got((size_t) V * 5);
    ASSERT_EQ(dudavo_eval_tokens(whole.s, ids.data(), 5, nullptr, 1, ref.data(), (int32_t) ref.size()), DUDAVO_OK);
    // Keep is ignored on a stage that is not the last.
    ASSERT_EQ(dudavo_set_next_logits_to_keep(head.s, 1), DUDAVO_OK);
    // Despite the keep of 1 all five rows must come out, since the next stage needs the hidden row
    // of every position. The buffer is sized for H * 5 for that reason.
    ASSERT_EQ(dudavo_eval_tokens(head.s, ids.data(), 5, nullptr, 1, hidden.data(), (int32_t) hidden.size()), DUDAVO_OK);
    EXPECT_EQ(dudavo_last_output_rows(head.s), 5);
    // The tail has no token embeddings and cannot take ids. The refusal must leave its session as
    // it was, because the next call evaluates on it without a new begin.
    EXPECT_EQ(dudavo_eval_tokens(tail.s, ids.data(), 5, nullptr, 1, got.data(), (int32_t) got.size()), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval_tokens: only valid on the first (tok_embd) stage");
    ASSERT_EQ(dudavo_eval_hidden(tail.s, hidden.data(), 5, nullptr, 1, got.data(), (int32_t) got.size()), DUDAVO_OK)
        << dudavo_get_error();
    for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_NEAR(got[i], ref[i], 1e-4f * std::max(1.0f, fabsf(ref[i]))) << i;
    }
    // The axis count of 2 is checked even though no positions are passed. The message shows the
    // rule: one axis, or exactly as many as the model has per embedding.
    EXPECT_EQ(dudavo_eval_hidden_ex(tail.s, hidden.data(), 1, nullptr, 2, 1, got.data(), V), DUDAVO_ERR_RANGE);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval_hidden_ex: positions: supplied axes must be 1 or exactly n_pos_per_embd");
}

// A Qwen3.5 file with an embedding projection narrower than its hidden
// rows (cls.output, 24 of 64): the last stage takes the hidden rows the
// stage before it hands on, so both report that width, and the split gives
// the whole model's logits.
TEST_F(StageEvalTest, HiddenRowsIntoAProjectingLastStageEqualTheWholeModel) {
    const std::string path = ::testing::TempDir() + "stage_eval_qwen35_cls.gguf";
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row("qwen35");
    m.cls_out      = 24;
    m.weight_scale = 0.3f;
    ASSERT_TRUE(gguf_test_files::write_tiny_model(path, m));
    auto at = [&](int start, int end, bool first, bool last) {
        dudavo_params p = params(start, end, first, last);
        // Replaces the shared model's path that params() filled in. The pointer refers to the
        // local path above, which outlives each create call.
        p.model_path    = path.c_str();
        p.n_ctx         = 256;
        return p;
    };
    CREATE_OR_FAIL(whole, at(0, 0, true, true));
    CREATE_OR_FAIL(head, at(0, 2, true, false));
    CREATE_OR_FAIL(tail, at(2, 0, false, true));
    const int V = dudavo_vocab_size(whole.s);
    // Both sides of the cut must report the full hidden width of 64. If either gave the
    // projection's 24, five rows would be sized as 120 floats instead of 320 and the hand-over
    // would not fit.
    EXPECT_EQ(dudavo_hidden_size(head.s), m.n_embd);
    EXPECT_EQ(dudavo_hidden_size(tail.s), m.n_embd);
    for (dudavo_context * s : { whole.s, head.s, tail.s }) {
        ASSERT_EQ(dudavo_begin_generation(s, 0, 1), DUDAVO_OK);
    }
    const std::vector<int32_t> ids = { 9, 8, 7, 6, 5 };
    std::vector<float> ref((size_t) V * 5), hidden((size_t) m.n_embd * 5), got((size_t) V * 5);
    ASSERT_EQ(dudavo_eval_tokens(whole.s, ids.data(), 5, nullptr, 1, ref.data(), (int32_t) ref.size()), DUDAVO_OK)
        << dudavo_get_error();
    ASSERT_EQ(dudavo_eval_tokens(head.s, ids.data(), 5, nullptr, 1, hidden.data(), (int32_t) hidden.size()), DUDAVO_OK)
        << dudavo_get_error();
    ASSERT_EQ(dudavo_eval_hidden(tail.s, hidden.data(), 5, nullptr, 1, got.data(), (int32_t) got.size()), DUDAVO_OK)
        << dudavo_get_error();
    for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_NEAR(got[i], ref[i], 1e-4f * std::max(1.0f, fabsf(ref[i]))) << i;
    }
}

TEST_F(StageEvalTest, SoftToken) {
    CREATE_OR_FAIL(st, params());
    dudavo_context * s = st.s;
    const int        V = dudavo_vocab_size(s);
    std::vector<float> plain((size_t) V), soft((size_t) V), mixed((size_t) V), halves((size_t) V);
    const int32_t      t = 42;
    ASSERT_EQ(dudavo_begin_generation(s, 0, 1), DUDAVO_OK);
    ASSERT_EQ(dudavo_eval_tokens(s, &t, 1, nullptr, 1, plain.data(), V), DUDAVO_OK);
    // Each evaluation in this test that is compared with another starts from a fresh begin.
    // Otherwise the second would run at a later position with the first in its context, and the
    // rows would differ.
    ASSERT_EQ(dudavo_begin_generation(s, 0, 1), DUDAVO_OK);
    const float one = 1.0f;
    ASSERT_EQ(dudavo_eval_soft(s, &t, &one, 1, nullptr, 1, soft.data(), V), DUDAVO_OK) << dudavo_get_error();
    for (int i = 0; i < V; ++i) {
        ASSERT_NEAR(soft[(size_t) i], plain[(size_t) i], 1e-5f * std::max(1.0f, fabsf(plain[(size_t) i])));
    }
    const int32_t two[]  = { 3, 9 };
    // Weights are normalised by their sum: 2 / 8 = 0.25 and 6 / 8 = 0.75, the same mixture as the
    // pair below.
    const float   w26[]  = { 2.0f, 6.0f };
    const float   w1_3[] = { 0.25f, 0.75f };
    ASSERT_EQ(dudavo_begin_generation(s, 0, 1), DUDAVO_OK);
    ASSERT_EQ(dudavo_eval_soft(s, two, w26, 2, nullptr, 1, mixed.data(), V), DUDAVO_OK);
    ASSERT_EQ(dudavo_begin_generation(s, 0, 1), DUDAVO_OK);
    ASSERT_EQ(dudavo_eval_soft(s, two, w1_3, 2, nullptr, 1, halves.data(), V), DUDAVO_OK);
    // Exact equality is fair here: dividing by 8 loses no bits, so both calls mix the embeddings
    // with identical weights.
    EXPECT_EQ(mixed, halves);
    // Each row isolates one check. The pair -1 and 2 sums to 1 and is still refused, so weights
    // are tested one by one. In the last row each weight is finite, but their sum of 6e38 is above
    // the float maximum of about 3.4e38.
    struct Bad {
        std::vector<float> w;
        const char *       message;
    } bad[] = {
        { { 0.0f, 0.0f }, "eval_soft: mixture weights sum to zero" },
        { { -1.0f, 2.0f }, "eval_soft: invalid probability" },
        { { NAN, 1.0f }, "eval_soft: invalid probability" },
        { { 3e38f, 3e38f }, "eval_soft: mixture weights sum to a non-finite value" },
    };
    for (const auto & b : bad) {
        EXPECT_EQ(dudavo_eval_soft(s, two, b.w.data(), 2, nullptr, 1, mixed.data(), V), DUDAVO_ERR_INVALID);
        EXPECT_EQ(std::string(dudavo_get_error()), b.message);
    }
    // Negative zero compares equal to zero, so it must pass the sign check that refuses -1.
    const float   ok_w[] = { -0.0f, 1.0f };
    ASSERT_EQ(dudavo_begin_generation(s, 0, 1), DUDAVO_OK);
    EXPECT_EQ(dudavo_eval_soft(s, two, ok_w, 2, nullptr, 1, mixed.data(), V), DUDAVO_OK);
    // The weights are valid here, which leaves the id V as the reason for the refusal.
    const int32_t out_of_range[] = { V, 1 };
    EXPECT_EQ(dudavo_eval_soft(s, out_of_range, w26, 2, nullptr, 1, mixed.data(), V), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval_soft: token id out of range");
}

} // namespace

namespace {

TEST_F(StageEvalTest, SessionsAndCheckpointSettings) {
    CREATE_OR_FAIL(st, params(), 2);
    dudavo_context * s = st.s;
    const int        V = dudavo_vocab_size(s);
    // A stage without recurrent layers rewinds anywhere and keeps no
    // checkpoints, whatever is asked.
    EXPECT_EQ(dudavo_supports_partial_rewind(s), 1);
    EXPECT_EQ(dudavo_set_recurrent_checkpoints(s, 8, 0, 1), DUDAVO_OK);
    EXPECT_EQ(dudavo_recurrent_checkpoint_capacity(s), 0);
    EXPECT_EQ(dudavo_set_recurrent_checkpoints(s, 0, 0, 1), DUDAVO_OK);
    // The arguments are max, spacing and min_eval_tokens. A spacing of -1 and a minimum of 0 are
    // each one below their lowest allowed value, and they are refused even on a stage that keeps
    // no checkpoints.
    EXPECT_EQ(dudavo_set_recurrent_checkpoints(s, 4, -1, 1), DUDAVO_ERR_INVALID);
    EXPECT_EQ(dudavo_set_recurrent_checkpoints(s, 4, 0, 0), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()),
              "set_recurrent_checkpoints: max and spacing must be >= 0, min_eval_tokens >= 1");

    // Begin on one seat of several clears only that seat's sequence.
    std::vector<float>         out((size_t) V * 3);
    const std::vector<int32_t> ids = { 4, 5, 6 };
    for (int seat : { 0, 1 }) {
        ASSERT_EQ(dudavo_select_seq(s, seat), DUDAVO_OK);
        ASSERT_EQ(dudavo_begin_generation(s, 1, 1), DUDAVO_OK);
        ASSERT_EQ(dudavo_eval_tokens(s, ids.data(), 3, nullptr, 1, out.data(), (int32_t) out.size()), DUDAVO_OK);
    }
    // Seat 1 is still selected from the loop. Its begin empties it and moves it to epoch 5, while
    // seat 0 must keep its 3 tokens.
    ASSERT_EQ(dudavo_begin_generation(s, 2, 5), DUDAVO_OK);
    EXPECT_EQ(dudavo_seat_tokens(s), 0);
    ASSERT_EQ(dudavo_select_seq(s, 0), DUDAVO_OK);
    EXPECT_EQ(dudavo_seat_tokens(s), 3);
    // A rewind past the held count keeps what is there.
    int kept = -1;
    // Seat 0 still answers to epoch 1 after seat 1 began with 5, so each seat has its own epoch.
    ASSERT_EQ(dudavo_rewind_to_checkpoint(s, 10, 1, &kept), DUDAVO_OK);
    EXPECT_EQ(kept, 3);
    // Reset ends the generation: the next evaluation needs a begin.
    dudavo_reset_state(s);
    EXPECT_EQ(dudavo_seat_tokens(s), 0);
    // The status is that of a missing session, not of a wrong epoch, although the epoch passed is
    // the one last used on this seat.
    EXPECT_EQ(dudavo_eval_tokens(s, ids.data(), 3, nullptr, 1, out.data(), (int32_t) out.size()), DUDAVO_ERR_NO_SESSION);
    // The values start at 1 so that the zeros checked below must have been written by the call.
    uint64_t seat_bytes = 1, all = 1;
    int32_t  count      = 1;
    ASSERT_EQ(dudavo_recurrent_checkpoint_usage(s, &seat_bytes, &all, &count), DUDAVO_OK);
    EXPECT_EQ(seat_bytes + all + (uint64_t) count, 0u);
}

} // namespace

namespace {

// An empty range on a last stage is a head-only stage: the rows of every
// layer, handed to it, give the whole model's logits. Off for now: the
// context's decode of a graph without layers writes the positions input,
// which no node of that graph uses and the allocator left without memory
// (a crash in the graph inputs, not in the stage).
TEST_F(StageEvalTest, HeadOnlyStage) {
    CREATE_OR_FAIL(whole, params());
    CREATE_OR_FAIL(body, params(0, 4, true, false));
    // Start and end of 4 make an empty range after the last layer, unlike 0 and 0, which mean the
    // whole model. Last is passed as false, yet the stage must report itself as a last stage.
    CREATE_OR_FAIL(head, params(4, 4, false, false));
    EXPECT_EQ(head.s->is_last_stage, 1);
    EXPECT_EQ(dudavo_layer_count(head.s), 0);
    const int V = dudavo_vocab_size(whole.s);
    const int H = dudavo_hidden_size(body.s);
    for (dudavo_context * s : { whole.s, body.s, head.s }) {
        ASSERT_EQ(dudavo_begin_generation(s, 0, 1), DUDAVO_OK);
    }
    const std::vector<int32_t> ids = { 11, 22, 33 };
    std::vector<float>         ref((size_t) V * 3), hidden((size_t) H * 3), got((size_t) V * 3);
    ASSERT_EQ(dudavo_eval_tokens(whole.s, ids.data(), 3, nullptr, 1, ref.data(), (int32_t) ref.size()), DUDAVO_OK);
    ASSERT_EQ(dudavo_eval_tokens(body.s, ids.data(), 3, nullptr, 1, hidden.data(), (int32_t) hidden.size()), DUDAVO_OK);
    ASSERT_EQ(dudavo_eval_hidden(head.s, hidden.data(), 3, nullptr, 1, got.data(), (int32_t) got.size()), DUDAVO_OK)
        << dudavo_get_error();
    for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_NEAR(got[i], ref[i], 1e-4f * std::max(1.0f, fabsf(ref[i]))) << i;
    }
}

} // namespace

}  // namespace test_stage_eval
