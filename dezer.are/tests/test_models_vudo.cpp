// The clef decision model (vudo): the span parser and the decision input's
// arrays against the hand-worked cases of each layout rule, the causal mask
// of the memoryless backbone, and whole models of the kit's vudo row
// through the context against the numpy pass of
// tests/reference/lm_forward_vudo.py (the qwen35 layers of lm_forward.py
// from a zero state, and the head written from its description): option
// scores within 1e-4 of their largest magnitude, zeros past the options,
// NaN for a malformed annotation. Two sequences keep apart, the first
// delta-net row equals a fresh qwen35 layer's, the head's switches (no
// routing or field blocks, lexical weight alone, the question kind) change
// what they should, and the load refusals name their cause.
#include "models/vudo.h"

#include "rodiv-batch.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "python_scripts.h"
#include "tiny_model.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace test_models_vudo {

using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

// A micro-batch view over the caller's arrays (one sequence unless given).
struct Ub {
    std::vector<rodiv_token>   tok;
    std::vector<int32_t>       ord;
    std::vector<int8_t>        type;
    std::vector<rodiv_seq_id>  seqs;
    std::vector<rodiv_seq_id>  sid;
    // Holds one pointer per token into sid. A test may change sid[i] after construction and ub
    // sees the new value, as the causal mask test does to make its second sequence.
    std::vector<rodiv_seq_id*> sidp;
    rodiv_ubatch               ub{};

    // ub borrows the buffers of the vectors here, so it is usable only while this object lives,
    // and a vector given a new buffer needs its pointer in ub set again. n_unq goes into the view
    // as given, without touching sid: with n_unq 2 the ids are still 0, so the "two sequences"
    // case rests on the count alone.
    Ub(size_t n, std::vector<int32_t> orders, uint32_t n_unq = 1) : tok(n, 1), ord(std::move(orders)) {
        sid.assign(n, 0);
        // sid has its full size before any address is taken, so the stored pointers are not
        // invalidated by growth.
        for (size_t i = 0; i < n; ++i) {
            sidp.push_back(&sid[i]);
        }
        ub.n_tokens       = uint32_t(n);
        ub.n_seqs_unq     = n_unq;
        ub.token          = tok.data();
        // An empty list becomes a null pointer, which means no annotation at all. That is a
        // different input from an array of zeros.
        ub.decision_order = ord.empty() ? nullptr : ord.data();
        ub.seq_id         = sidp.data();
    }
};

using Q = vudo_spans::question;
using O = vudo_spans::option;

// One row of the layout table. Spans are half open, [begin, end), and kind is the order value less
// one, so order 3 gives kind 2. An option names its question by index. Where valid is false the
// expected result still holds one question and one option, both zero.
struct SpanCase {
    const char *          name;
    std::vector<int32_t>  orders;  // empty: no order array
    uint32_t              n_unq;
    int                   embd_at;  // a token given as an embedding row, or -1
    bool                  valid;
    std::vector<Q>        questions;
    std::vector<O>        options;
};

TEST(VudoSpans, LayoutRules) {
    // Orders 1 to 3 mark question tokens, 4 marks option tokens and 0 is plain text. In the first
    // case the 1s at tokens 2 and 3 give question { 0, 2, 4 }, and the 0 at token 7 splits the 4s
    // into options [5, 7) and [8, 9). In "kinds and their options" the order changes from 4 to 2
    // at token 2, which opens question 1, and the three option runs attach to questions 0, 1 and
    // 1.
    const std::vector<SpanCase> cases = {
        { "two options of one question", { 0, 0, 1, 1, 0, 4, 4, 0, 4 }, 1, -1, true, { { 0, 2, 4 } },
          { { 0, 5, 7 }, { 0, 8, 9 } } },
        { "an option before any question", { 4, 4, 1, 1 }, 1, -1, false, { { 0, 0, 0 } }, { { 0, 0, 0 } } },
        { "a question without an option", { 1, 1, 2, 2, 4 }, 1, -1, false, { { 0, 0, 0 } }, { { 0, 0, 0 } } },
        { "one run of one kind", { 1, 1, 1, 4 }, 1, -1, true, { { 0, 0, 3 } }, { { 0, 3, 4 } } },
        { "a value 5", { 1, 4, 5 }, 1, -1, false, { { 0, 0, 0 } }, { { 0, 0, 0 } } },
        { "a negative value", { -1, 1, 4 }, 1, -1, false, { { 0, 0, 0 } }, { { 0, 0, 0 } } },
        { "two sequences", { 1, 4 }, 2, -1, false, { { 0, 0, 0 } }, { { 0, 0, 0 } } },
        { "an embedding row inside a question", { 1, 1, 4 }, 1, 1, false, { { 0, 0, 0 } }, { { 0, 0, 0 } } },
        { "an embedding row in the context", { 0, 1, 4 }, 1, 0, true, { { 0, 1, 2 } }, { { 0, 2, 3 } } },
        { "kinds and their options", { 3, 4, 2, 2, 4, 4, 0, 4 }, 1, -1, true, { { 2, 0, 1 }, { 1, 2, 4 } },
          { { 0, 1, 2 }, { 1, 4, 6 }, { 1, 7, 8 } } },
        { "no order array", {}, 1, -1, false, { { 0, 0, 0 } }, { { 0, 0, 0 } } },
        { "only plain tokens", { 0, 0, 0 }, 1, -1, false, { { 0, 0, 0 } }, { { 0, 0, 0 } } },
    };
    for (const SpanCase & c : cases) {
        // The case without orders still needs tokens, so it gets 4 of them.
        Ub u(c.orders.empty() ? 4 : c.orders.size(), c.orders, c.n_unq);
        if (c.embd_at >= 0) {
            // The type array is attached just for the embedding cases, with 1 marking the
            // embedding row. The two cases show that position matters: such a row is refused
            // inside a question but accepted in the plain context.
            u.type.assign(u.tok.size(), 0);
            u.type[size_t(c.embd_at)] = 1;
            u.ub.type                 = u.type.data();
        }
        const vudo_spans s = vudo_get_spans(u.ub);
        EXPECT_EQ(s.valid, c.valid) << c.name;
        // The sizes are asserted, not merely expected, because the loops below index the parsed
        // spans by the expected counts.
        ASSERT_EQ(s.questions.size(), c.questions.size()) << c.name;
        ASSERT_EQ(s.options.size(), c.options.size()) << c.name;
        for (size_t i = 0; i < c.questions.size(); ++i) {
            EXPECT_EQ(s.questions[i].kind, c.questions[i].kind) << c.name << " q" << i;
            EXPECT_EQ(s.questions[i].begin, c.questions[i].begin) << c.name << " q" << i;
            EXPECT_EQ(s.questions[i].end, c.questions[i].end) << c.name << " q" << i;
        }
        for (size_t i = 0; i < c.options.size(); ++i) {
            EXPECT_EQ(s.options[i].question, c.options[i].question) << c.name << " o" << i;
            EXPECT_EQ(s.options[i].begin, c.options[i].begin) << c.name << " o" << i;
            EXPECT_EQ(s.options[i].end, c.options[i].end) << c.name << " o" << i;
        }
    }
}

// Host tensors of the shapes the graph gives the decision input.
struct HostTensors {
    dade_context *        ctx = nullptr;
    dade_backend_buffer_t buf = nullptr;
    // Fills the tensor pointers of the given input but keeps ownership here, so they dangle once
    // this object is gone. The sizes come from the counts the input took from its micro-batch when
    // constructed. A test therefore builds the input first, then this, and calls set_input last.
    HostTensors(rodiv_model_vudo::input_decision & in) {
        ctx = dade_init({ 16 * dade_tensor_overhead(), nullptr, true });
        const int64_t N = int64_t(in.n_tokens), Qn = int64_t(in.n_questions), On = int64_t(in.n_options);
        in.tokens          = dade_new_tensor_1d(ctx, DADE_TYPE_I32, N);
        in.question_pool   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, N, Qn);
        in.option_pool     = dade_new_tensor_2d(ctx, DADE_TYPE_F32, N, On);
        in.question_kind   = dade_new_tensor_1d(ctx, DADE_TYPE_I32, Qn);
        in.option_question = dade_new_tensor_1d(ctx, DADE_TYPE_I32, On);
        in.option_mask     = dade_new_tensor_2d(ctx, DADE_TYPE_F32, On, Qn);
        in.invalid_bias    = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
        // The allocation comes after all seven tensors are declared, so that one CPU buffer gives
        // each of them its data.
        buf                = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    }
    ~HostTensors() {
        dade_backend_buffer_free(buf);
        dade_free(ctx);
    }
};

// These read tensor data directly through the pointer, which works here because the tensors live
// in a CPU buffer.
const float * f32(const dade_tensor * t) { return static_cast<const float *>(t->data); }
const int32_t * i32(const dade_tensor * t) { return static_cast<const int32_t *>(t->data); }

TEST(VudoDecisionInput, PoolsMaskAndBias) {
    Ub u(9, { 0, 0, 1, 1, 0, 4, 4, 0, 4 });
    rodiv_model_vudo::input_decision in(u.ub);
    ASSERT_EQ(in.n_questions, 1u);
    ASSERT_EQ(in.n_options, 2u);
    HostTensors h(in);
    in.set_input(&u.ub);
    // A pool row holds 1 / length on the tokens of its span and 0 elsewhere, so multiplying by it
    // takes a mean. The question [2, 4) and option [5, 7) have two tokens and weigh 0.5 each;
    // option [8, 9) has one and weighs 1.
    const std::vector<float> qrow = { 0, 0, 0.5f, 0.5f, 0, 0, 0, 0, 0 };
    const std::vector<float> o0   = { 0, 0, 0, 0, 0, 0.5f, 0.5f, 0, 0 };
    const std::vector<float> o1   = { 0, 0, 0, 0, 0, 0, 0, 0, 1.0f };
    for (size_t t = 0; t < 9; ++t) {
        EXPECT_EQ(f32(in.question_pool)[t], qrow[t]) << t;
        EXPECT_EQ(f32(in.option_pool)[t], o0[t]) << t;
        // Pools are stored one span after another with n_tokens values per row, so the second
        // option's row starts at index 9.
        EXPECT_EQ(f32(in.option_pool)[9 + t], o1[t]) << t;
    }
    EXPECT_EQ(i32(in.option_question)[0], 0);
    EXPECT_EQ(i32(in.option_question)[1], 0);
    EXPECT_EQ(i32(in.question_kind)[0], 0);
    EXPECT_EQ(f32(in.option_mask)[0], 0.0f);
    EXPECT_EQ(f32(in.option_mask)[1], 0.0f);
    EXPECT_EQ(f32(in.invalid_bias)[0], 0.0f);

    // another question keeps the options of the first at -inf
    Ub u2(7, { 1, 4, 3, 4, 4, 0, 4 });
    // The layout parses to question 0 at [0, 1) with option [1, 2), and question 1 at [2, 3) with
    // options [3, 5) and [6, 7). The mask has one row of three options per question: the first row
    // leaves option 0 open, the second leaves options 1 and 2 open.
    rodiv_model_vudo::input_decision in2(u2.ub);
    HostTensors h2(in2);
    in2.set_input(&u2.ub);
    ASSERT_EQ(in2.n_options, 3u);
    const std::vector<float> mask = { 0, -INFINITY, -INFINITY, -INFINITY, 0, 0 };  // [q][o]
    for (size_t i = 0; i < mask.size(); ++i) {
        EXPECT_EQ(f32(in2.option_mask)[i], mask[i]) << i;
    }
    // The order value 3 of the second question arrives as table row 2.
    EXPECT_EQ(i32(in2.question_kind)[1], 2);

    // malformed: NaN, with a line naming the first bad token; absent: 0
    Ub bad(4, { 1, 1, 2, 4 });
    bad.ord = { 1, 7, 7, 4 };
    // The view is pointed at the vector's data again after the assignment, since an assignment may
    // move the buffer. Of { 1, 7, 7, 4 }, token 1 is the first with a value outside 0 to 4, and
    // that is the one the log line must name.
    bad.ub.decision_order = bad.ord.data();
    rodiv_model_vudo::input_decision inb(bad.ub);
    HostTensors hb(inb);
    {
        rodiv_test::RodivLogCapture log;
        inb.set_input(&bad.ub);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("at token 1 (order 7)"), std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
    }
    // NaN compares unequal to itself, so EXPECT_EQ on the float could not pass. Comparing the bits
    // also fixes which NaN is written: the positive quiet one with no payload.
    uint32_t bits = 0;
    memcpy(&bits, f32(inb.invalid_bias), 4);
    EXPECT_EQ(bits, 0x7FC00000u);
    Ub none(4, {});
    rodiv_model_vudo::input_decision inn(none.ub);
    HostTensors hn(inn);
    inn.set_input(&none.ub);
    // A missing annotation is not an error, although the parser reports valid as false for it too.
    // The bias stays 0 and the single placeholder option is open, which keeps the scores finite.
    EXPECT_EQ(f32(inn.invalid_bias)[0], 0.0f);
    EXPECT_EQ(f32(inn.option_mask)[0], 0.0f);
}

TEST(VudoDecisionInput, ReuseNeedsTheSameTokenCountAndSpanSizes) {
    Ub u(9, { 0, 0, 1, 1, 0, 4, 4, 0, 4 });
    rodiv_model_vudo::input_decision in(u.ub);
    struct Case {
        const char *         name;
        std::vector<int32_t> orders;
        bool                 reuse;
    };
    // The base layout has 9 tokens, 1 question and 2 options, and each refused case differs from
    // it in one count: 3 options, 10 tokens or 2 questions. The accepted case has its spans in
    // other places, question [0, 3) and options [3, 4) and [7, 9). That is harmless because
    // positions are data that set_input writes anew, while the counts fix the tensor shapes.
    const std::vector<Case> cases = {
        { "same layout elsewhere", { 1, 4, 0, 0, 4, 4, 4, 0, 4 }, false },  // one question, three options
        { "same counts", { 1, 1, 1, 4, 0, 0, 0, 4, 4 }, true },
        { "same counts, one token more", { 1, 1, 1, 4, 0, 0, 0, 4, 4, 0 }, false },
        { "another question", { 1, 4, 2, 4, 4, 0, 0, 0, 0 }, false },
    };
    for (const Case & c : cases) {
        Ub                n(c.orders.size(), c.orders);
        llm_graph_params  p;
        p.ubatch = n.ub;
        EXPECT_EQ(in.can_reuse(p), c.reuse) << c.name;
    }
}

TEST(VudoCausalMask, SequencesApartAndPaddingShut) {
    for (const bool f16 : { false, true }) {
        const int64_t n = 300;
        Ub            u(size_t(n), {});
        for (int64_t i = 150; i < n; ++i) {
            // Writing the id here is enough, because ub reaches it through the pointers in sidp.
            u.sid[size_t(i)] = 1;  // two sequences of 150 tokens
        }
        rodiv_hparams hp{};
        rodiv_cparams cp{};
        llm_graph_input_attn_vudo in(hp, cp);
        dade_context * ctx = dade_init({ 4 * dade_tensor_overhead(), nullptr, true });
        // Rounds the column count up to a multiple of 256: (300 + 255) / 256 is 2, so 512. Columns
        // 300 to 511 stand for no token and must be shut for every row.
        const int64_t  pad = (n + 255) / 256 * 256;
        ASSERT_EQ(pad, 512);
        in.self_attn_mask.raw = dade_new_tensor_4d(ctx, f16 ? DADE_TYPE_F16 : DADE_TYPE_F32, pad, n, 1, 1);
        dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
        in.set_input(&u.ub);
        const dade_tensor * m = in.self_attn_mask.raw;
        // Counts the bad cells and checks the total once, as one expectation per cell would mean
        // 300 x 512 = 153600 of them for each type.
        size_t              wrong = 0;
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t j = 0; j < pad; ++j) {
                const float v = f16 ? dade_fp16_to_fp32(static_cast<const dade_fp16_t *>(m->data)[i * pad + j])
                                    : static_cast<const float *>(m->data)[i * pad + j];
                // Row i is the token that looks and column j the one looked at. Token 160 sees 150
                // to 160, but not 149, which belongs to the other sequence. Both 0 and -inf
                // convert exactly from half precision, so the comparison needs no tolerance.
                const bool  see = j <= i && j < n && (i < 150) == (j < 150);
                wrong += see ? v != 0.0f : v != -INFINITY;
            }
        }
        EXPECT_EQ(wrong, 0u) << (f16 ? "f16" : "f32");
        dade_backend_buffer_free(buf);
        dade_free(ctx);
    }
}

// -- whole models against numpy --

struct Vudo : rodiv_test::TinyModelRun {
    // The scores (one per token) of one sequence through the model.
    static std::vector<float> scores(rodiv_context * ctx, const std::vector<int> & toks,
                                     const std::vector<int32_t> & orders, int32_t * status = nullptr) {
        rodiv_batch_ext * b = rodiv_batch_ext_init(ctx);
        for (size_t i = 0; i < toks.size(); ++i) {
            const int32_t   k      = rodiv_batch_ext_add_token(b, 0, toks[i]);
            // The first three position entries carry the token's index and the fourth is 0.
            // Positions start at 0 on every call, so one context can score several prompts in
            // turn.
            const rodiv_pos p[4]   = { rodiv_pos(i), rodiv_pos(i), rodiv_pos(i), 0 };
            EXPECT_TRUE(rodiv_batch_ext_set_pos(b, k, p));
            // Every token is made an output, because the scores come back in the token rows:
            // option i is read from row i, whichever token it covers.
            EXPECT_TRUE(rodiv_batch_ext_set_output_embd(b, k, true));
            if (!orders.empty()) {
                EXPECT_TRUE(rodiv_batch_ext_set_decision_order(b, k, rodiv_decision_order(orders[i])));
            }
        }
        const int32_t rc = ctx->decode(*b);
        // A caller that passes status takes over the check of the return code, as the malformed
        // case must. Without it any nonzero code fails the test here.
        if (status) {
            *status = rc;
        } else {
            EXPECT_EQ(rc, 0);
        }
        rodiv_batch_ext_free(b);
        std::vector<float> out;
        for (size_t i = 0; i < toks.size(); ++i) {
            const float * r = rodiv_get_embeddings_ith(ctx, int32_t(i));
            // A missing row becomes a value far from the expected scores, so the comparison fails
            // with a number in place of a crash on a null pointer. It is not NaN either, so the
            // malformed test cannot mistake it for a poisoned score.
            out.push_back(r ? r[0] : -12345.0f);
        }
        return out;
    }

    // Scores are read as embeddings, one row per token, hence embeddings on and pooling type 0.
    // The context keeps a raw pointer to taps, so taps must outlive it; the tests declare taps
    // first for that reason.
    static rodiv_context_params params(rodiv_test::Taps * taps = nullptr) {
        rodiv_context_params p = rodiv_test::tiny_ctx_params(512);
        p.embeddings           = true;
        p.pooling_type         = 0;
        if (taps) {
            p.cb_eval           = &rodiv_test::Taps::eval;
            p.cb_eval_user_data = taps;
        }
        return p;
    }

    std::vector<float> numpy(const std::string & path, const std::vector<int> & toks,
                             const std::vector<int32_t> & orders, float attn_scale = 0.0f) {
        // Both files have fixed names in the test's directory, so each call overwrites the last.
        // Calls must run one after another.
        const std::string spec = dir + "/vudo.json", out = dir + "/vudo.bin";
        {
            // The inner scope closes the stream, and so flushes the JSON, before the script opens
            // it.
            std::ofstream f(spec);
            f << "{\"model\": \"" << path << "\", \"tokens\": [";
            for (size_t i = 0; i < toks.size(); ++i) {
                f << (i ? ", " : "") << toks[i];
            }
            f << "], \"orders\": ";
            if (orders.empty()) {
                f << "null";
            } else {
                f << "[";
                for (size_t i = 0; i < orders.size(); ++i) {
                    f << (i ? ", " : "") << orders[i];
                }
                f << "]";
            }
            // Zero leaves the key out of the spec, and the script then falls back on its own
            // default scale.
            if (attn_scale != 0.0f) {
                f << ", \"attn_scale\": " << attn_scale;
            }
            f << "}";
        }
        const python_scripts::Run r = python_scripts::run({ VUDO_FORWARD_PY, spec, out }, { "lm_forward" });
        fwrite(r.out.data(), 1, r.out.size(), stderr);
        EXPECT_EQ(r.status, 0);
        std::ifstream      in(out, std::ios::binary);
        // Starts as zeros, so a failed or short run yields defined values; the status check above
        // reports the failure.
        std::vector<float> v(toks.size());
        in.read(reinterpret_cast<char *>(v.data()), std::streamsize(v.size() * sizeof(float)));
        return v;
    }

    // got equals want within tol of want's largest magnitude; the rows past
    // n_options are 0
    static void expect_scores(const std::vector<float> & got, const std::vector<float> & want, size_t n_options,
                              const std::string & what, double tol = 1e-4) {
        // A size mismatch leaves just this helper, not the test that called it.
        ASSERT_EQ(got.size(), want.size()) << what;
        double big = 0;
        for (size_t i = 0; i < n_options; ++i) {
            big = std::max(big, std::fabs(double(want[i])));
        }
        for (size_t i = 0; i < got.size(); ++i) {
            if (i < n_options) {
                // The tolerance is relative to the largest expected score but has a floor, so
                // near-zero scores do not demand an exact match. With a largest score of 2.5 it is
                // 2.5e-4, and it never drops below 1e-7 at the default tol.
                EXPECT_NEAR(got[i], want[i], tol * std::max(big, 1e-3)) << what << " option " << i;
            } else {
                EXPECT_EQ(got[i], 0.0f) << what << " row " << i;
            }
        }
    }
};

const std::vector<int> k_toks = { 3, 17, 5, 9, 22, 11, 4, 28, 14 };

struct Prompt {
    const char *         name;
    std::vector<int>     toks;
    std::vector<int32_t> orders;
    size_t               n_options;
};

// The third prompt holds question [0, 2) of kind 2 with options [2, 3) and [4, 6), then question
// [6, 7) of kind 0 with options [7, 8) and [9, 11). Options are numbered across questions, so its
// scores fill rows 0 to 3.
const std::vector<Prompt> k_prompts = {
    { "two options", k_toks, { 0, 0, 1, 1, 0, 4, 4, 0, 4 }, 2 },
    { "a single option", { 7, 2, 19, 30, 8, 1 }, { 0, 1, 1, 0, 4, 4 }, 1 },
    { "a kind-2 question and a kind-0 one", { 6, 13, 20, 9, 31, 2, 16, 25, 12, 10, 5 },
      { 3, 3, 4, 0, 4, 4, 1, 4, 0, 4, 4 }, 4 },
};

TEST_F(Vudo, ScoresMatchNumpy) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("vudo"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(rodiv_model_n_embd_out(model.get()), 1);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
    ASSERT_NE(ctx, nullptr);
    // All prompts share one context and restart at position 0 on the same sequence, so state left
    // over from an earlier decode would show up as a mismatch with numpy.
    for (const Prompt & p : k_prompts) {
        expect_scores(scores(ctx.get(), p.toks, p.orders), numpy(path, p.toks, p.orders), p.n_options, p.name);
    }
    // no annotation: one empty option, finite, as numpy has it
    const std::vector<float> plain = scores(ctx.get(), k_toks, {});
    expect_scores(plain, numpy(path, k_toks, {}), 1, "no orders");
    EXPECT_TRUE(std::isfinite(plain[0]));
}

TEST_F(Vudo, MalformedAnnotationGivesNaNAndAFailedDecode) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("vudo"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
    ASSERT_NE(ctx, nullptr);
    rodiv_test::RodivLogCapture log;
    int32_t                     rc = 0;
    // The orders put an option before any question, so the fault is at token 0. The decode fails,
    // yet the rows stay readable and every one must be NaN, not just the option rows.
    const std::vector<float>    s  = scores(ctx.get(), { 1, 2, 3, 4 }, { 4, 4, 1, 1 }, &rc);
    EXPECT_NE(rc, 0);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("at token 0 (order 4)"), std::string::npos);
    for (float x : s) {
        EXPECT_TRUE(std::isnan(x));
    }
}

TEST_F(Vudo, HeadSwitches) {
    struct Case {
        const char *                      name;
        std::function<void(TinyModel &)> set;
    };
    const std::vector<Case> cases = {
        { "no routing block", [](TinyModel & m) { m.dec_routing = 0; } },
        { "no field block", [](TinyModel & m) { m.dec_blocks = 0; } },
        { "two of each, four heads", [](TinyModel & m) { m.dec_routing = m.dec_blocks = 2; m.dec_heads = 4; } },
        { "lexical weight alone", [](TinyModel & m) { m.dec_scales = { 1.0f, 0.0f, 0.0f }; } },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("vudo");
        c.set(m);
        // c refers to an element of the vector, so the pointer difference is the case's index and
        // gives each model its own file, head-0.gguf to head-3.gguf.
        const std::string path  = write(m, std::string("head-") + std::to_string(&c - cases.data()) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr) << c.name;
        const Prompt &           p   = k_prompts[2];
        const std::vector<float> got = scores(ctx.get(), p.toks, p.orders);
        expect_scores(got, numpy(path, p.toks, p.orders), p.n_options, c.name);
        // Just the last case sets the scales. With weights { 1, 0, 0 } one term of the score is
        // left, and its magnitude may not exceed 1 beyond rounding.
        if (!m.dec_scales.empty()) {
            for (size_t o = 0; o < p.n_options; ++o) {
                EXPECT_LE(std::fabs(got[o]), 1.0f + 1e-6f) << c.name;
            }
        }
    }
}

// The kind picks one row of the question-kind table: the option vectors
// before the question attention stay, the question fields change.
TEST_F(Vudo, QuestionKindChangesOnlyItsTerm) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("vudo"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    std::vector<std::vector<float>> options, fields;
    // These are order values, so the runs use kinds 0 and 1. Tokens and spans are the same in
    // both.
    for (int32_t kind : { 1, 2 }) {
        rodiv_test::Taps taps;
        taps.names = { "decision_options", "decision_fields" };
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params(&taps)));
        ASSERT_NE(ctx, nullptr);
        scores(ctx.get(), k_toks, { 0, 0, kind, kind, 0, 4, 4, 0, 4 });
        ASSERT_NE(taps.last("decision_options"), nullptr);
        ASSERT_NE(taps.last("decision_fields"), nullptr);
        options.push_back(*taps.last("decision_options"));
        fields.push_back(*taps.last("decision_fields"));
    }
    // Compared exactly, since nothing that feeds the option vectors differs between the runs.
    EXPECT_EQ(options[0], options[1]);
    EXPECT_NE(fields[0], fields[1]);
}

// Each sequence's normed rows in a batch of two equal its rows alone: the
// attention mask and the recurrent layers keep them apart.
TEST_F(Vudo, TwoSequencesEqualSeparateRuns) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("vudo"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<std::vector<int>> seqs = { { 3, 17, 5, 9, 22 }, { 11, 4, 28, 14, 2, 7, 30 } };
    auto                                rows = [&](const std::vector<size_t> & which) {
        rodiv_test::Taps taps;
        taps.names = { "result_norm" };
        rodiv_context_params p = params(&taps);
        // Needed even when sequence 1 runs alone, because it keeps its id 1.
        p.n_seq_max            = 2;
        ctx_ptr           ctx(rodiv_init_from_model(model.get(), p));
        rodiv_batch_ext * b = rodiv_batch_ext_init(ctx.get());
        for (size_t s : which) {
            for (size_t i = 0; i < seqs[s].size(); ++i) {
                const int32_t   k    = rodiv_batch_ext_add_token(b, rodiv_seq_id(s), seqs[s][i]);
                const rodiv_pos q[4] = { rodiv_pos(i), rodiv_pos(i), rodiv_pos(i), 0 };
                EXPECT_TRUE(rodiv_batch_ext_set_pos(b, k, q));
                EXPECT_TRUE(rodiv_batch_ext_set_output_embd(b, k, true));
            }
        }
        EXPECT_EQ(ctx->decode(*b), 0);
        rodiv_batch_ext_free(b);
        return taps.last("result_norm") ? *taps.last("result_norm") : std::vector<float>{};
    };
    const std::vector<float> both = rows({ 0, 1 });
    const std::vector<float> a = rows({ 0 }), b = rows({ 1 });
    ASSERT_EQ(both.size(), a.size() + b.size());
    for (size_t i = 0; i < both.size(); ++i) {
        // Sequence 0 was added whole before sequence 1, so the first 5 tokens' rows belong to it
        // and the following 7 to sequence 1, whose row 0 is row 5 of the batch.
        const float want = i < a.size() ? a[i] : b[i - a.size()];
        EXPECT_NEAR(both[i], want, 1e-5f) << i;
    }
}

// The first token of a delta-net layer meets a zero state and history, as
// a fresh qwen35 sequence does: the same weights give the same row.
TEST_F(Vudo, FirstRecurrentRowIsAFreshQwen35Row) {
    TinyModel m = gguf_test_files::tiny_arch_row("vudo");
    TinyModel q = m;
    q.arch      = "qwen35";
    // Drops the decision head from the qwen35 copy; the other settings stay those of the vudo row.
    q.dec_heads = q.dec_width = 0;
    const std::string pv = write(m, "v.gguf"), pq = write(q, "q.gguf");
    model_ptr         mv = load(pv), mq = load(pq);
    ASSERT_NE(mv, nullptr);
    ASSERT_NE(mq, nullptr);
    rodiv_test::Taps tv, tq;
    tv.names = tq.names = { "linear_attn_out-0" };
    ctx_ptr cv(rodiv_init_from_model(mv.get(), params(&tv)));
    scores(cv.get(), k_toks, {});
    rodiv_context_params pqp = rodiv_test::tiny_ctx_params(64);
    pqp.cb_eval              = &rodiv_test::Taps::eval;
    pqp.cb_eval_user_data    = &tq;
    ctx_ptr cq(rodiv_init_from_model(mq.get(), pqp));
    // One token suffices, as the comparison covers the first row alone.
    rodiv_test::run_calls(cq.get(), { { k_toks[0] } });
    ASSERT_NE(tv.last("linear_attn_out-0"), nullptr);
    ASSERT_NE(tq.last("linear_attn_out-0"), nullptr);
    const std::vector<float> & a = *tv.last("linear_attn_out-0");
    const std::vector<float> & b = *tq.last("linear_attn_out-0");
    ASSERT_EQ(b.size(), size_t(m.n_embd));
    // a holds the rows of all nine tokens and b a single row, so running to b.size() compares just
    // the leading row of a.
    for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_NEAR(a[i], b[i], 1e-5f) << i;
    }
}

// "attention.scale" 0 stands for 1 / sqrt(head size); another value is used.
TEST_F(Vudo, AttentionScaleKey) {
    for (const float scale : { 0.0f, 0.6f }) {
        TinyModel m = gguf_test_files::tiny_arch_row("vudo");
        m.extra_kv  = [scale](gguf_test_files::GgufBuilder & b) { b.set_f32("vudo.attention.scale", scale); };
        const std::string path  = write(m, scale == 0.0f ? "s0.gguf" : "s1.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        ctx_ptr        ctx(rodiv_init_from_model(model.get(), params()));
        const Prompt & p = k_prompts[0];
        // The same value goes to the file and to numpy, where 0 is left out of the spec.
        expect_scores(scores(ctx.get(), p.toks, p.orders), numpy(path, p.toks, p.orders, scale), p.n_options,
                      "scale " + std::to_string(scale));
    }
}

TEST_F(Vudo, LoadRefusals) {
    // Turns a change to the file's keys into a change to the model. f is captured by copy because
    // both lambdas run after kv has returned.
    auto kv = [](std::function<void(gguf_test_files::GgufBuilder &)> f) {
        return [f](TinyModel & m) { m.extra_kv = f; };
    };
    // Each row gives the architecture, a name, the change and a text the load error must contain.
    // Of the size rows, 32 over 3 heads leaves a remainder of 2, and an inner size of 48 is not 16
    // x 4 = 64.
    expect_refusals({
        { "vudo", "no head count", kv([](auto & b) { b.set_u32("vudo.decision.head_count", 0); }),
          "invalid size of the decision head" },
        { "vudo", "513 routing blocks", kv([](auto & b) { b.set_u32("vudo.decision.routing_block_count", 513); }),
          "invalid size of the decision head" },
        { "vudo", "513 field blocks", kv([](auto & b) { b.set_u32("vudo.decision.block_count", 513); }),
          "invalid size of the decision head" },
        { "vudo", "width 32 over 3 heads", kv([](auto & b) { b.set_u32("vudo.decision.head_count", 3); }),
          "invalid width of the decision head" },
        { "vudo", "no head tensors", [](TinyModel & m) { m.dec_width = 0; }, "the decision head is missing" },
        { "vudo", "fused projections", [](TinyModel & m) { m.fused_qkvz = true; },
          "vudo: delta-net layer 0 holds the fused attn_qkv_gate or ssm_beta_alpha" },
        { "vudo", "inner size apart from state x rank",
          kv([](auto & b) { b.set_u32("vudo.ssm.inner_size", 48); }),
          "vudo: ssm.inner_size (48) must equal ssm.state_size (16) x ssm.time_step_rank (4)" },
    });
}

}  // namespace

}  // namespace test_models_vudo
