// The special decoders: T5 and T5-encoder (relative buckets, encode then
// decode steps against tests/reference/lm_forward_t5.py, batching, two
// sequences, the refusals), vllm-decision2 (the decision rows, the scores
// against lm_forward_decision2.py, batches without orders or outputs),
// Talkie and tiny-voca (the convolution's neighbour rows, the logit scale,
// the row-selected skip), the WavTokenizer decoder (every code's row
// against lm_forward_wavtok.py, its refusals), XVERSE, Refact and RND1, and
// Ricursive (their keys, labels and refusals). The decoder rows' numpy
// equality and batching run in the conformance table; rnd1's and
// tiny-voca's logits, which that table does not read, run here.
#include "models/ricursive.h"
#include "models/t5.h"
#include "models/talkie.h"
#include "models/vllm-decision2.h"
#include "models/wavtokenizer-dec.h"
#include "models/xverse.h"
#include "rodiv-batch.h"
#include "rodiv-context.h"
#include "rodiv-graph.h"
#include "rodiv-model.h"
#include "python_scripts.h"
#include "rodiv_reference.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace test_models_special {

using gguf_test_files::TinyModel;
using rodiv_test::CtxPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::ModelPtr;
using rodiv_test::RowKind;
using rodiv_test::Rows;
using rodiv_test::run_calls;

namespace {

std::string ints(const std::vector<int> & v) {
    std::ostringstream s;
    s << "[";
    for (size_t i = 0; i < v.size(); ++i) {
        s << (i ? ", " : "") << v[i];
    }
    s << "]";
    return s.str();
}

struct Special : rodiv_test::TinyModelRun {
    // rows of width w that a reference script writes for a JSON spec
    Rows script(const char * py, const std::string & spec, size_t w) {
        const std::string in = dir + "/spec.json", out = dir + "/rows.bin";
        std::ofstream(in) << spec;
        const python_scripts::Run r = python_scripts::run({ py, in, out }, { "lm_forward" });
        fwrite(r.out.data(), 1, r.out.size(), stderr);
        EXPECT_EQ(r.status, 0) << py;
        std::ifstream      f(out, std::ios::binary);
        std::vector<float> all;
        float              x;
        while (f.read(reinterpret_cast<char *>(&x), sizeof x)) {
            all.push_back(x);
        }
        Rows rows;
        for (size_t i = 0; w && i + w <= all.size(); i += w) {
            rows.emplace_back(all.begin() + long(i), all.begin() + long(i + w));
        }
        return rows;
    }

    // the text of the errors of a failed load of m
    std::string refusal(const TinyModel & m, const std::string & name) {
        std::string errors;
        ModelPtr    model = load_logged(m, name, &errors);
        EXPECT_EQ(model, nullptr) << name;
        return errors;
    }
};

// A batch of one sequence's tokens at positions p0.., every entry an output.
void fill(rodiv_batch & b, const std::vector<int> & toks, rodiv_pos p0, rodiv_seq_id seq = 0, int at = 0) {
    for (size_t i = 0; i < toks.size(); ++i) {
        const int k    = at + int(i);
        b.token[k]     = toks[i];
        b.pos[k]       = p0 + rodiv_pos(i);
        b.n_seq_id[k]  = 1;
        b.seq_id[k][0] = seq;
        b.logits[k]    = 1;
    }
    b.n_tokens = at + int(toks.size());
}

int32_t encode(rodiv_context * ctx, const std::vector<int> & toks, rodiv_seq_id seq = 0) {
    rodiv_batch b = rodiv_batch_init(int32_t(toks.size()), 0, 1);
    fill(b, toks, 0, seq);
    const int32_t rc = rodiv_encode(ctx, b);
    rodiv_batch_free(b);
    return rc;
}

// The decoder's logits for the calls, continuing at position p0.
Rows decode(rodiv_context * ctx, const std::vector<std::vector<int>> & calls, rodiv_pos p0 = 0) {
    Rows out;
    for (const auto & call : calls) {
        rodiv_batch b = rodiv_batch_init(int32_t(call.size()), 0, 1);
        fill(b, call, p0);
        EXPECT_EQ(rodiv_decode(ctx, b), 0);
        const Rows r = rodiv_test::output_rows(ctx, call.size());
        out.insert(out.end(), r.begin(), r.end());
        rodiv_batch_free(b);
        p0 += rodiv_pos(call.size());
    }
    return out;
}

}  // namespace

// -- T5 --------------------------------------------------------------------

TEST(T5Buckets, TheBucketRule) {
    struct Case {
        int  key, query;
        bool both;
        int  bucket;
    };
    // r = key - query; 32 buckets: 16 a side both ways, exact below 8 (causal: 16)
    for (const Case & c : { Case{ 5, 5, true, 0 }, Case{ 0, 3, true, 3 }, Case{ 3, 0, true, 19 },
                            Case{ 0, 200, true, 15 }, Case{ 0, 20, false, 17 }, Case{ 9, 4, false, 0 },
                            Case{ 0, 15, false, 15 }, Case{ 0, 16, false, 16 }, Case{ 0, 1000, false, 31 },
                            Case{ 200, 0, true, 31 } }) {
        EXPECT_EQ(rodiv_relative_position_bucket(c.key, c.query, 32, c.both), c.bucket)
            << "key " << c.key << " query " << c.query << (c.both ? " both ways" : " causal");
    }
}

TEST(T5Labels, ByLayersAndWidth) {
    struct Case {
        uint32_t     n_layer, n_ff;
        const char * name;
    };
    for (const Case & c : { Case{ 6, 1, "60M" }, Case{ 8, 1, "80M" }, Case{ 12, 2048, "250M" }, Case{ 12, 3072, "220M" },
                            Case{ 12, 1000, "?B" }, Case{ 24, 2816, "780M" }, Case{ 24, 4096, "770M" },
                            Case{ 24, 5120, "3B" }, Case{ 24, 16384, "3B" }, Case{ 24, 10240, "11B" },
                            Case{ 24, 65536, "11B" }, Case{ 24, 7, "?B" }, Case{ 2, 128, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_t5_type(c.n_layer, c.n_ff)), c.name) << c.n_layer << " x " << c.n_ff;
    }
}

// A decode before any encode has no encoder rows to attend to: refused
// (it used to end the process in the cross-attention mask's input).
TEST_F(Special, T5DecodeBeforeEncodeIsRefused) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("t5"));
    ModelPtr          model = load(path);
    ASSERT_NE(model, nullptr);
    CtxPtr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(64)));
    ASSERT_NE(ctx, nullptr);
    rodiv_batch b = rodiv_batch_init(1, 0, 1);
    fill(b, { 0 }, 0);
    EXPECT_EQ(rodiv_decode(ctx.get(), b), -1);
    rodiv_batch_free(b);
    // and the context serves an encode and a decode afterwards
    ASSERT_EQ(encode(ctx.get(), { 5, 9, 13 }), 0);
    EXPECT_EQ(decode(ctx.get(), { { 0 } }).size(), 1u);
}

// The prompt through rodiv_encode, then eight decoder steps, equal numpy;
// the encoder's rows equal numpy's too, and t5encoder's are the same rows.
TEST_F(Special, T5EncodeThenDecodeMatchesNumpy) {
    const TinyModel   m    = gguf_test_files::tiny_arch_row("t5");
    const std::string path = write(m);
    ModelPtr          model = load(path);
    ASSERT_NE(model, nullptr);
    // three decoder layers over two encoder layers: the records grow to three
    EXPECT_EQ(model->hparams.dec_n_layer, 3u);
    EXPECT_EQ(model->layers.size(), 3u);
    EXPECT_EQ(static_cast<rodiv_model_t5 *>(model.get())->n_enc_layer, 2u);
    EXPECT_EQ(model->hparams.dec_start_token_id, 0);

    const std::vector<int>              prompt = { 5, 9, 13, 2, 27, 30, 11 };
    const std::vector<std::vector<int>> steps  = { { 0 }, { 7 }, { 3 }, { 12 }, { 29 }, { 4 }, { 18 }, { 1 } };
    const std::string spec = "{\"model\": \"" + path + "\", \"encode\": " + ints(prompt);

    rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
    CtxPtr               ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(encode(ctx.get(), prompt), 0);
    const rodiv_cross & cross = ctx->cross;
    ASSERT_EQ(cross.n_enc, int64_t(prompt.size()));
    Rows enc;
    for (int64_t i = 0; i < cross.n_enc; ++i) {
        enc.emplace_back(cross.v_embd.begin() + i * cross.n_embd, cross.v_embd.begin() + (i + 1) * cross.n_embd);
    }
    const Rows want_enc = script(T5_FORWARD_PY, spec + "}", size_t(m.n_embd));
    expect_rows_near(enc, want_enc, 1e-4, "t5 encoder rows");

    // under flash attention the bias joins an f16 mask and the keys and
    // values go in as f16: the same rows within those roundings (a lost or
    // misplaced bias moves them by far more)
    {
        rodiv_context_params fp = p;
        fp.flash_attn_type      = RODIV_FLASH_ATTN_TYPE_ENABLED;
        CtxPtr fa(rodiv_init_from_model(model.get(), fp));
        ASSERT_NE(fa, nullptr);
        ASSERT_EQ(encode(fa.get(), prompt), 0);
        Rows fa_rows;
        for (int64_t i = 0; i < fa->cross.n_enc; ++i) {
            fa_rows.emplace_back(fa->cross.v_embd.begin() + i * fa->cross.n_embd,
                                 fa->cross.v_embd.begin() + (i + 1) * fa->cross.n_embd);
        }
        expect_rows_near(fa_rows, want_enc, 3e-3, "t5 encoder rows, flash attention");
    }

    std::string calls = "[";
    for (size_t i = 0; i < steps.size(); ++i) {
        calls += (i ? ", " : "") + ints(steps[i]);
    }
    calls += "]";
    const size_t V    = size_t(m.vocab_size());
    const Rows   want = script(T5_FORWARD_PY, spec + ", \"decode\": " + calls + "}", V);
    expect_rows_near(decode(ctx.get(), steps), want, 1e-4, "t5 decode steps");

    // the same eight tokens as one decoder prompt, cut into micro-batches of
    // 1, 3 and 7 (the encoder reads its prompt in one micro-batch: a prompt
    // of that many tokens)
    std::vector<int> all;
    for (const auto & s : steps) {
        all.push_back(s[0]);
    }
    for (uint32_t ub : { 1u, 3u, 7u }) {
        rodiv_context_params q = p;
        q.n_ubatch             = ub;
        CtxPtr c(rodiv_init_from_model(model.get(), q));
        ASSERT_NE(c, nullptr);
        const std::vector<int> head(prompt.begin(), prompt.begin() + ub);
        ASSERT_EQ(encode(c.get(), head), 0) << ub;
        const Rows w = script(T5_FORWARD_PY, "{\"model\": \"" + path + "\", \"encode\": " + ints(head) +
                                                 ", \"decode\": [" + ints(all) + "]}",
                              V);
        expect_rows_near(decode(c.get(), { all }), w, 1e-4, "t5 decoder prompt, n_ubatch " + std::to_string(ub));
    }
    // an encoder prompt longer than the micro-batch is refused, not cut
    {
        rodiv_context_params q = p;
        q.n_ubatch             = 3;
        CtxPtr c(rodiv_init_from_model(model.get(), q));
        EXPECT_NE(encode(c.get(), prompt), 0);
    }

    // T5-encoder: the same encoder, its rows through the context's embeddings
    TinyModel e = gguf_test_files::tiny_arch_row("t5encoder");
    const std::string epath = write(e, "enc.gguf");
    ModelPtr          emodel = load(epath);
    ASSERT_NE(emodel, nullptr);
    rodiv_context_params ep = p;
    ep.embeddings           = true;
    ep.pooling_type         = 0;
    CtxPtr ectx(rodiv_init_from_model(emodel.get(), ep));
    ASSERT_NE(ectx, nullptr);
    EXPECT_EQ(rodiv_get_memory(ectx.get()), nullptr);
    const Rows got = run_calls(ectx.get(), { prompt }, 0, RowKind::embd);
    expect_rows_near(got, script(T5_FORWARD_PY, "{\"model\": \"" + epath + "\", \"encode\": " + ints(prompt) + "}",
                                 size_t(m.n_embd)),
                     1e-4, "t5encoder rows");
}

// Two prompts encoded in one batch, then their decoder steps interleaved,
// equal each sequence run alone.
TEST_F(Special, T5TwoSequencesEqualEachAlone) {
    ModelPtr model = load(write(gguf_test_files::tiny_arch_row("t5")));
    ASSERT_NE(model, nullptr);
    const std::vector<int> pa = { 5, 9, 13, 2 }, pb = { 21, 3, 8 };
    const std::vector<int> da = { 0, 7, 3 }, db = { 0, 12, 29 };
    Rows                   alone[2];
    for (int s = 0; s < 2; ++s) {
        CtxPtr c(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(64)));
        ASSERT_EQ(encode(c.get(), s ? pb : pa), 0);
        alone[s] = decode(c.get(), { s ? db : da });
    }
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64, DADE_TYPE_F32, 2);
    p.kv_unified           = true;
    CtxPtr both(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(both, nullptr);
    rodiv_batch eb = rodiv_batch_init(8, 0, 1);
    fill(eb, pa, 0, 0);
    fill(eb, pb, 0, 1, int(pa.size()));
    ASSERT_EQ(rodiv_encode(both.get(), eb), 0);
    rodiv_batch_free(eb);
    rodiv_batch db2 = rodiv_batch_init(6, 0, 1);
    for (int k = 0; k < 3; ++k) {
        for (int s = 0; s < 2; ++s) {
            const int i     = 2 * k + s;
            db2.token[i]    = s ? db[size_t(k)] : da[size_t(k)];
            db2.pos[i]      = k;
            db2.n_seq_id[i] = 1;
            db2.seq_id[i][0] = s;
            db2.logits[i]    = 1;
        }
    }
    db2.n_tokens = 6;
    ASSERT_EQ(rodiv_decode(both.get(), db2), 0);
    rodiv_batch_free(db2);
    const Rows got = rodiv_test::output_rows(both.get(), 6);
    for (int k = 0; k < 3; ++k) {
        for (int s = 0; s < 2; ++s) {
            expect_rows_near({ got[size_t(2 * k + s)] }, { alone[s][size_t(k)] }, 1e-5,
                             "sequence " + std::to_string(s) + " step " + std::to_string(k));
        }
    }

    // a cache of one stream a sequence: refused when the context is made,
    // naming the setting, instead of a graph whose bias fits no stream
    rodiv_context_params split = p;
    split.kv_unified           = false;
    rodiv_test::RodivLogCapture log;
    CtxPtr                      bad(rodiv_init_from_model(model.get(), split));
    EXPECT_EQ(bad, nullptr);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("a context of several sequences needs a unified KV cache"),
              std::string::npos)
        << log.text(DADE_LOG_LEVEL_ERROR);
}

// A head tied to the token table loads and runs; a file whose layer 0 has no
// bias table, or with fewer than 4 buckets, is refused naming it.
TEST_F(Special, T5LoadChecks) {
    TinyModel tied   = gguf_test_files::tiny_arch_row("t5");
    tied.with_output = false;
    ModelPtr model   = load(write(tied, "tied.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->output, model->tok_embd);

    struct Case {
        const char *             name;
        std::vector<std::string> drop;
        int                      buckets;
        std::string              message;
    };
    const std::vector<Case> cases = {
        { "no encoder table", { "enc.blk.0.attn_rel_b.weight" }, 32, "t5: the file has no enc.blk.0.attn_rel_b" },
        { "no decoder table", { "dec.blk.0.attn_rel_b.weight", "dec.blk.2.attn_rel_b.weight" }, 32,
          "t5: the file has no dec.blk.0.attn_rel_b" },
        { "3 buckets", {}, 3, "t5: attention.relative_buckets_count is 3: at least 4 buckets are needed" },
        { "0 buckets", {}, 0, "t5: attention.relative_buckets_count is 0" },
    };
    for (const Case & c : cases) {
        TinyModel m   = gguf_test_files::tiny_arch_row("t5");
        m.drop        = c.drop;
        m.rel_buckets = c.buckets;
        EXPECT_NE(refusal(m, std::string(c.name) + ".gguf").find(c.message), std::string::npos) << c.name;
    }
    TinyModel e = gguf_test_files::tiny_arch_row("t5encoder");
    e.drop      = { "enc.blk.0.attn_rel_b.weight" };
    EXPECT_NE(refusal(e, "enc-norel.gguf").find("t5encoder: the file has no enc.blk.0.attn_rel_b"), std::string::npos);
}

// -- vllm-decision2 ----------------------------------------------------------

namespace {

struct Ub {
    std::vector<rodiv_seq_id>   sid;
    std::vector<rodiv_seq_id *> sidp;
    std::vector<int32_t>        n_sid, ord;
    std::vector<int8_t>         out;
    rodiv_ubatch                ub{};

    Ub(std::vector<int32_t> orders, std::vector<int8_t> outputs = {}, std::vector<rodiv_seq_id> seqs = {}) :
        ord(std::move(orders)), out(std::move(outputs)) {
        const size_t n = ord.size();
        sid            = seqs.empty() ? std::vector<rodiv_seq_id>(n, 0) : seqs;
        out.resize(n, 1);
        n_sid.assign(n, 1);
        for (size_t i = 0; i < n; ++i) {
            sidp.push_back(&sid[i]);
        }
        ub.n_tokens       = uint32_t(n);
        ub.seq_id         = sidp.data();
        ub.n_seq_id       = n_sid.data();
        ub.output         = out.data();
        ub.decision_order = ord.data();
    }
};

}  // namespace

TEST(Decision2Rows, TheRowRule) {
    struct Case {
        const char *              name;
        std::vector<int32_t>      orders;
        std::vector<int8_t>       outputs;  // empty: all
        std::vector<rodiv_seq_id> seqs;     // empty: all 0
        bool                      valid;
        int32_t                   question;
        std::vector<int32_t>      options;
    };
    const std::vector<Case> cases = {
        { "the layout of the description", { 0, 1, 1, 0, 4, 4, 0, 4 }, {}, {}, true, 2, { 5, 7 } },
        { "adjacent option spans are one run", { 1, 4, 4, 4, 4 }, {}, {}, true, 0, { 4 } },
        { "rows count outputs only", { 1, 1, 4, 4, 0, 4 }, { 0, 1, 0, 1, 0, 1 }, {}, true, 0, { 1, 2 } },
        { "two question runs", { 1, 4, 2, 4 }, {}, {}, false, 0, { 0 } },
        { "a last option token not an output", { 1, 4, 4 }, { 1, 1, 0 }, {}, false, 0, { 0 } },
        { "a last question token not an output", { 1, 1, 4 }, { 1, 0, 1 }, {}, false, 0, { 0 } },
        { "order 5", { 1, 4, 5 }, {}, {}, false, 0, { 0 } },
        { "no option", { 0, 1, 1 }, {}, {}, false, 0, { 0 } },
        { "two sequences", { 1, 4 }, {}, { 0, 1 }, false, 0, { 0 } },
    };
    for (const Case & c : cases) {
        Ub                         u(c.orders, c.outputs, c.seqs);
        const rodiv_decision2_rows r = rodiv_decision2_get_rows(u.ub);
        EXPECT_EQ(r.valid, c.valid) << c.name;
        EXPECT_EQ(r.question, c.question) << c.name;
        EXPECT_EQ(r.options, c.options) << c.name;
    }
    Ub none({ 0, 0 });
    none.ub.decision_order           = nullptr;
    const rodiv_decision2_rows plain = rodiv_decision2_get_rows(none.ub);
    EXPECT_FALSE(plain.valid);
    EXPECT_EQ(plain.options, std::vector<int32_t>{ 0 });
}

namespace {

// one score per token of one sequence (its output rows' first values)
std::vector<float> scores(rodiv_context * ctx, const std::vector<int> & toks, const std::vector<int32_t> & orders,
                          int32_t * rc = nullptr) {
    rodiv_batch_ext * b = rodiv_batch_ext_init(ctx);
    for (size_t i = 0; i < toks.size(); ++i) {
        const int32_t   k    = rodiv_batch_ext_add_token(b, 0, toks[i]);
        const rodiv_pos p[4] = { rodiv_pos(i), rodiv_pos(i), rodiv_pos(i), 0 };
        EXPECT_TRUE(rodiv_batch_ext_set_pos(b, k, p));
        EXPECT_TRUE(rodiv_batch_ext_set_output_embd(b, k, true));
        if (!orders.empty()) {
            EXPECT_TRUE(rodiv_batch_ext_set_decision_order(b, k, rodiv_decision_order(orders[i])));
        }
    }
    const int32_t r = ctx->decode(*b);
    if (rc) {
        *rc = r;
    }
    rodiv_batch_ext_free(b);
    std::vector<float> out;
    for (size_t i = 0; i < toks.size(); ++i) {
        const float * row = rodiv_get_embeddings_ith(ctx, int32_t(i));
        out.push_back(row ? row[0] : -12345.0f);
    }
    return out;
}

}  // namespace

// The scores against numpy: two options, three options of eight rows (the
// rest 0), a batch without orders (row 0 against row 0, finite), a
// malformed layout (NaN everywhere).
TEST_F(Special, Decision2ScoresMatchNumpy) {
    const TinyModel   m    = gguf_test_files::tiny_arch_row("vllm-decision2");
    const std::string path = write(m);
    ModelPtr          model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(rodiv_model_n_embd_out(model.get()), 1);
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
    p.embeddings           = true;
    p.pooling_type         = 0;
    const std::vector<int> toks = { 3, 9, 14, 2, 27, 30, 11, 6 };
    struct Case {
        const char *         name;
        std::vector<int32_t> orders;
        size_t               n_options;  // 0: NaN expected
    };
    for (const Case & c : { Case{ "two options", { 0, 1, 1, 0, 4, 4, 0, 4 }, 2 },
                            Case{ "three options of eight rows", { 1, 1, 4, 0, 4, 4, 0, 4 }, 3 },
                            Case{ "no orders", {}, 1 }, Case{ "two question runs", { 1, 4, 2, 4, 0, 0, 0, 0 }, 0 } }) {
        CtxPtr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr) << c.name;
        int32_t                  rc  = -1;
        const std::vector<float> got = scores(ctx.get(), toks, c.orders, &rc);
        EXPECT_EQ(rc, 0) << c.name;
        std::string spec = "{\"model\": \"" + path + "\", \"tokens\": " + ints(toks) + ", \"orders\": ";
        spec += c.orders.empty() ? std::string("null") : ints(std::vector<int>(c.orders.begin(), c.orders.end()));
        const Rows want = script(DECISION2_FORWARD_PY, spec + "}", toks.size());
        ASSERT_EQ(want.size(), 1u) << c.name;
        for (size_t i = 0; i < toks.size(); ++i) {
            if (c.n_options == 0) {
                EXPECT_TRUE(std::isnan(got[i])) << c.name << " row " << i;
            } else if (i >= c.n_options) {
                EXPECT_EQ(got[i], 0.0f) << c.name << " row " << i;
            } else {
                EXPECT_NEAR(got[i], want[0][i], 1e-4 * std::max(1.0, std::fabs(double(want[0][i])))) << c.name << " " << i;
            }
        }
    }
    // a prompt without output rows (a context without embeddings marks none
    // by itself) fills the cache and scores nothing: the head is not built
    // over rows that are not there
    rodiv_context_params none = p;
    none.embeddings           = false;
    CtxPtr      ctx(rodiv_init_from_model(model.get(), none));
    ASSERT_NE(ctx, nullptr);
    rodiv_batch b = rodiv_batch_init(4, 0, 1);
    fill(b, { 3, 9, 14, 2 }, 0);
    std::fill(b.logits, b.logits + 4, int8_t(0));
    EXPECT_EQ(rodiv_decode(ctx.get(), b), 0);
    rodiv_batch_free(b);
}

TEST_F(Special, Decision2RefusesAFileWithoutItsHead) {
    TinyModel m = gguf_test_files::tiny_arch_row("vllm-decision2");
    m.drop      = { "decision.key.weight" };
    EXPECT_NE(refusal(m, "nohead.gguf").find("the decision head is missing"), std::string::npos);
}

// -- Talkie and tiny-voca -----------------------------------------------------

TEST(TinyVocaConv, NeighbourRows) {
    using B = rodiv_test::UbatchBuilder;
    struct Case {
        const char *                      name;
        B                                 b;
        int64_t                           k;
        std::vector<std::vector<int32_t>> want;  // per token
    };
    B one;
    one.range(0, 5);
    B two;  // two sequences at equal positions
    two.range(0, 3, { 0 }).range(0, 3, { 1 });
    B cut;  // positions 3..6 of a sequence: a cut edge before position 3
    cut.range(3, 7);
    B four;
    four.range(0, 3);
    const int P5 = 5, P6 = 6, P4 = 4, P3 = 3;
    const std::vector<Case> cases = {
        { "one sequence", one, 7,
          { { P5, P5, P5, 0, 1, 2, 3 }, { P5, P5, 0, 1, 2, 3, 4 }, { P5, 0, 1, 2, 3, 4, P5 },
            { 0, 1, 2, 3, 4, P5, P5 }, { 1, 2, 3, 4, P5, P5, P5 } } },
        { "two sequences never mix", two, 7,
          { { P6, P6, P6, 0, 1, 2, P6 }, { P6, P6, 0, 1, 2, P6, P6 }, { P6, 0, 1, 2, P6, P6, P6 },
            { P6, P6, P6, 3, 4, 5, P6 }, { P6, P6, 3, 4, 5, P6, P6 }, { P6, 3, 4, 5, P6, P6, P6 } } },
        { "a cut edge reads the zero row", cut, 7,
          { { P4, P4, P4, 0, 1, 2, 3 }, { P4, P4, 0, 1, 2, 3, P4 }, { P4, 0, 1, 2, 3, P4, P4 },
            { 0, 1, 2, 3, P4, P4, P4 } } },
        { "an even width: taps -1..+2", four, 4, { { P3, 0, 1, 2 }, { 0, 1, 2, P3 }, { 1, 2, P3, P3 } } },
    };
    for (const Case & c : cases) {
        const rodiv_ubatch         ub  = c.b.build();
        const std::vector<int32_t> got = llm_graph_input_tiny_voca_conv::indices(ub, c.k);
        ASSERT_EQ(got.size(), size_t(c.k) * c.want.size()) << c.name;
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(std::vector<int32_t>(got.begin() + long(i * size_t(c.k)), got.begin() + long((i + 1) * size_t(c.k))),
                      c.want[i])
                << c.name << " token " << i;
        }
    }
}

// The logits of the rows without a memory (the conformance table reads
// their normed rows alone), each call one batch.
TEST_F(Special, BatchRowsLogitsMatchNumpy) {
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3, 7 }, { 30 } };
    for (const char * arch : { "rnd1", "tiny-voca" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch));
        ModelPtr          model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        CtxPtr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(64)));
        ASSERT_NE(ctx, nullptr) << arch;
        EXPECT_EQ(rodiv_get_memory(ctx.get()), nullptr) << arch;
        gguf_test_files::RodivReference ref;
        ref.model = path;
        ref.calls = calls;
        expect_rows_near(run_calls(ctx.get(), calls), reference(ref), 1e-4, arch);
    }
}

TEST_F(Special, TalkieLogitScaleAndSkip) {
    EXPECT_STREQ(llm_type_name(rodiv_talkie_type(40)), "13B");
    EXPECT_STREQ(llm_type_name(rodiv_talkie_type(2)), "?B");
    TinyModel half       = gguf_test_files::tiny_arch_row("talkie");
    TinyModel one        = half;
    one.logit_scale_key  = 1.0f;
    ModelPtr mh          = load(write(half, "half.gguf"));
    ModelPtr m1          = load(write(one, "one.gguf"));
    ASSERT_TRUE(mh && m1);
    EXPECT_FLOAT_EQ(mh->hparams.f_logit_scale, 0.7f);
    const std::vector<std::vector<int>> calls = { { 4, 8, 15, 16, 23 } };
    CtxPtr     ch(rodiv_init_from_model(mh.get(), rodiv_test::tiny_ctx_params(64)));
    CtxPtr     c1(rodiv_init_from_model(m1.get(), rodiv_test::tiny_ctx_params(64)));
    const Rows a = run_calls(ch.get(), calls), b = run_calls(c1.get(), calls);
    Rows       scaled = b;
    for (auto & r : scaled) {
        for (float & x : r) {
            x *= 0.7f;
        }
    }
    expect_rows_near(a, scaled, 1e-5, "logits times the logit scale");

    // the last row alone asked: the skip term is that row's (a skip of
    // every row added to the selected rows would not fit, nor would
    // another row's)
    CtxPtr      last(rodiv_init_from_model(mh.get(), rodiv_test::tiny_ctx_params(64)));
    rodiv_batch bt = rodiv_batch_init(5, 0, 1);
    fill(bt, calls[0], 0);
    std::fill(bt.logits, bt.logits + 4, int8_t(0));
    ASSERT_EQ(rodiv_decode(last.get(), bt), 0);
    rodiv_batch_free(bt);
    const float * row = rodiv_get_logits_ith(last.get(), 4);
    ASSERT_NE(row, nullptr);
    expect_rows_near({ std::vector<float>(row, row + a[4].size()) }, { a[4] }, 1e-5, "the last row alone");
}

// -- WavTokenizer ---------------------------------------------------------------

// Every code's row whatever the output marks ask, equal numpy (the width-7
// and width-3 convolutions keep the length: one row per code).
TEST_F(Special, WavTokenizerRowsMatchNumpy) {
    const TinyModel   m    = gguf_test_files::tiny_arch_row("wavtokenizer-dec");
    const std::string path = write(m);
    ModelPtr          model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(rodiv_model_n_embd_out(model.get()), m.wt_out);
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
    p.embeddings           = true;
    p.pooling_type         = 0;
    const std::vector<int> codes = { 3, 17, 8, 30, 1, 12, 25, 6, 19 };
    // The convolutions unfold their input into f16 (the reference rounds it
    // alike); over the eleven convolutions of the stack the f32 and f64
    // sums round more values a step of f16 apart than the reference's tie
    // search settles, some 5e-4 of a row's largest value (measured; a
    // wrong weight, tap or slot moves the rows by far more than 1e-3).
    gguf_test_files::RodivReference ref;
    ref.model = path;
    ref.calls = { codes };
    ref.head  = false;
    ref.norm  = true;
    Rows want;
    for (const bool last_only : { false, true }) {
        CtxPtr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        rodiv_batch b = rodiv_batch_init(int32_t(codes.size()), 0, 1);
        fill(b, codes, 0);
        if (last_only) {
            std::fill(b.logits, b.logits + codes.size() - 1, int8_t(0));
        }
        ASSERT_EQ(rodiv_decode(ctx.get(), b), 0);
        rodiv_batch_free(b);
        const Rows got = rodiv_test::output_rows(ctx.get(), codes.size(), RowKind::embd);
        if (want.empty()) {
            ref.q8_ties = got;
            want        = reference(ref);
            ASSERT_EQ(want.size(), codes.size());
        }
        expect_rows_near(got, want, 1e-3, last_only ? "one output marked" : "every output marked");
    }
}

TEST_F(Special, WavTokenizerLoadChecks) {
    TinyModel deep = gguf_test_files::tiny_arch_row("wavtokenizer-dec");
    deep.n_layer   = 7;
    deep.wt_posnet = 7;
    EXPECT_NE(refusal(deep, "deep.gguf").find("wavtokenizer-dec: unknown posnet layer 6"), std::string::npos);
    TinyModel wide         = gguf_test_files::tiny_arch_row("wavtokenizer-dec");
    wide.wt_convnext_width = 48;
    EXPECT_NE(refusal(wide, "wide.gguf").find("wavtokenizer-dec: posnet.embedding_length is 32 and "
                                              "convnext.embedding_length 48"),
              std::string::npos);
}

// -- XVERSE, Refact, RND1 ----------------------------------------------------

TEST(PlainDecoderLabels, ByLayers) {
    EXPECT_STREQ(llm_type_name(rodiv_xverse_type(40)), "13B");
    EXPECT_STREQ(llm_type_name(rodiv_xverse_type(60)), "?B");
    EXPECT_STREQ(llm_type_name(rodiv_xverse_type(80)), "65B");
    EXPECT_STREQ(llm_type_name(rodiv_refact_type(32)), "1B");
    EXPECT_STREQ(llm_type_name(rodiv_rnd1_type(48)), "30B.A3B");
    EXPECT_STREQ(llm_type_name(rodiv_ricursive_type(80)), "65B");
    EXPECT_EQ(rodiv_rnd1_expert_width(0, 128, 2), 64);
    EXPECT_EQ(rodiv_rnd1_expert_width(48, 128, 2), 48);
}

TEST_F(Special, RefactAndRnd1Loads) {
    // the rows are in the conformance table
    const auto & names = gguf_test_files::tiny_arch_names();
    for (const char * a : { "xverse", "refact", "talkie", "ricursive", "rnd1", "tiny-voca" }) {
        EXPECT_NE(std::find(names.begin(), names.end(), a), names.end()) << a;
    }

    // ALiBi at 8 whatever the file says (the row writes 0)
    const std::string rpath = write(gguf_test_files::tiny_arch_row("refact"), "refact.gguf");
    ModelPtr          refact = load(rpath);
    ASSERT_NE(refact, nullptr);
    EXPECT_FLOAT_EQ(refact->hparams.f_max_alibi_bias, 8.0f);
    EXPECT_TRUE(refact->hparams.use_alibi);

    // long-RoPE factors: loaded once and shared, never applied
    ModelPtr lrm = load(write(rodiv_test::longrope_row("refact"), "longrope.gguf"));
    ASSERT_NE(lrm, nullptr);
    rodiv_test::expect_longrope_shared(lrm.get());
    size_t n_long = 0;
    for (const auto & [name, t] : rodiv_internal_get_tensor_map(lrm.get())) {
        n_long += name == "rope_factors_long.weight";
    }
    EXPECT_EQ(n_long, 1u);
    const std::vector<std::vector<int>> calls = { { 2, 4, 6 }, { 8 } };
    CtxPtr a(rodiv_init_from_model(refact.get(), rodiv_test::tiny_ctx_params(64)));
    CtxPtr b(rodiv_init_from_model(lrm.get(), rodiv_test::tiny_ctx_params(64)));
    expect_rows_near(run_calls(b.get(), calls), run_calls(a.get(), calls), 1e-6, "refact with factor tables");

    // refact with experts: the graph has no expert block
    TinyModel moe = gguf_test_files::tiny_arch_row("refact");
    moe.extra_kv  = [](gguf_test_files::GgufBuilder & g) {
        g.set_u32("refact.expert_count", 4);
        g.set_u32("refact.expert_used_count", 2);
    };
    EXPECT_NE(refusal(moe, "refact-moe.gguf").find("refact: the file has 4 experts"), std::string::npos);

    // rnd1: non-causal without a memory; experts n_ff / used wide without the key
    ModelPtr rnd1 = load(write(gguf_test_files::tiny_arch_row("rnd1"), "rnd1.gguf"));
    ASSERT_NE(rnd1, nullptr);
    EXPECT_FALSE(rnd1->hparams.causal_attn);
    EXPECT_EQ(rnd1->layers[0].ffn_up_exps->ne[1], 64);
    // a later call sees nothing of an earlier one
    CtxPtr     r(rodiv_init_from_model(rnd1.get(), rodiv_test::tiny_ctx_params(64)));
    CtxPtr     fresh(rodiv_init_from_model(rnd1.get(), rodiv_test::tiny_ctx_params(64)));
    const Rows after = run_calls(r.get(), { { 1, 2, 3 }, { 9, 10 } });
    const Rows alone = run_calls(fresh.get(), { { 9, 10 } });
    expect_rows_near({ after[3], after[4] }, alone, 1e-6, "rnd1 without history");
}

// The decoder rows' prompt cut into micro-batches of 1, 3 and 7 equals it
// in one.
TEST_F(Special, DecoderRowsOverMicroBatches) {
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17, 21, 25, 3, 7 } };
    for (const char * arch : { "xverse", "refact", "talkie", "ricursive" }) {
        ModelPtr model = load(write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf"));
        ASSERT_NE(model, nullptr) << arch;
        CtxPtr     whole(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(64)));
        const Rows want = run_calls(whole.get(), calls);
        for (uint32_t ub : { 1u, 3u, 7u }) {
            rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
            p.n_ubatch             = ub;
            CtxPtr c(rodiv_init_from_model(model.get(), p));
            ASSERT_NE(c, nullptr) << arch;
            expect_rows_near(run_calls(c.get(), calls), want, rodiv_test::same_rows_tol(arch),
                             std::string(arch) + ", n_ubatch " + std::to_string(ub));
        }
    }
}

// -- Ricursive -----------------------------------------------------------------

TEST_F(Special, RicursiveKeys) {
    // without a pattern key, 10 layers: 4 and 9 global and unrotated
    TinyModel ten   = gguf_test_files::tiny_arch_row("ricursive");
    ten.n_layer     = 10;
    ten.swa_pattern = {};
    ten.swiglu_clamps.assign(10, 0.0f);
    ModelPtr m = load(write(ten, "ten.gguf"));
    ASSERT_NE(m, nullptr);
    for (uint32_t il = 0; il < 10; ++il) {
        const bool global = il == 4 || il == 9;
        EXPECT_EQ(m->hparams.is_swa(il), !global) << il;
        EXPECT_EQ(m->hparams.has_rope(il), !global) << il;
    }
    EXPECT_FLOAT_EQ(m->hparams.rope_freq_base_train_swa, 500.0f);

    struct Case {
        const char *                                name;
        std::function<void(TinyModel &)>            edit;
        std::string                                 message;  // empty: loads
    };
    const std::vector<Case> cases = {
        { "9 pattern entries for 10 layers",
          [](TinyModel & t) {
              t.n_layer     = 10;
              t.swa_pattern = { 1, 1, 1, 1, 0, 1, 1, 1, 1 };
              t.swiglu_clamps.assign(10, 0.0f);
          },
          "ricursive: sliding_window_pattern has 9 entries, expected 10" },
        { "no window layer", [](TinyModel & t) { t.swa_pattern = { 0, 0, 0, 0 }; },
          "ricursive: no sliding window layer, the model would have no positional encoding" },
        { "a window layer without RoPE",
          [](TinyModel & t) { t.rope_pattern = { 1, 0, 0, 1 }; }, "ricursive: layer 2 has no RoPE but a sliding window" },
        { "clamp 0", [](TinyModel & t) { t.swiglu_clamps = { 0.0f, 0.0f, 0.0f, 0.0f }; }, "" },
        { "clamp -0", [](TinyModel & t) { t.swiglu_clamps = { 0.0f, -0.0f, 0.0f, 0.0f }; }, "" },
        { "clamp -1", [](TinyModel & t) { t.swiglu_clamps = { 0.0f, 0.0f, -1.0f, 0.0f }; },
          "ricursive: swiglu_clamp for layer 2 must be finite and non-negative, got -1" },
        { "clamp nan", [](TinyModel & t) { t.swiglu_clamps = { NAN, 0.0f, 0.0f, 0.0f }; },
          "ricursive: swiglu_clamp for layer 0 must be finite and non-negative, got nan" },
        { "no window key", [](TinyModel & t) { t.n_swa = 0; }, "key not found in model: ricursive.attention.sliding_window" },
        { "attn_gate missing on layer 3", [](TinyModel & t) { t.drop = { "blk.3.attn_gate.weight" }; },
          "ricursive: attn_gate must be present in all layers or in none (layers 0 and 3 differ)" },
        { "attn_vres_lambda missing on layer 1", [](TinyModel & t) { t.drop = { "blk.1.attn_vres_lambda.weight" }; },
          "ricursive: attn_vres_lambda must be present in all layers or in none (layers 0 and 1 differ)" },
    };
    for (const Case & c : cases) {
        TinyModel t = gguf_test_files::tiny_arch_row("ricursive");
        c.edit(t);
        const std::string name = std::string(c.name) + ".gguf";
        if (c.message.empty()) {
            std::string errors;
            EXPECT_NE(load_logged(t, name, &errors), nullptr) << c.name << ": " << errors;
        } else {
            EXPECT_NE(refusal(t, name).find(c.message), std::string::npos) << c.name;
        }
    }
    // a window of 0 written in the file
    TinyModel zero = gguf_test_files::tiny_arch_row("ricursive");
    zero.extra_kv  = [](gguf_test_files::GgufBuilder & b) { b.set_u32("ricursive.attention.sliding_window", 0); };
    EXPECT_NE(refusal(zero, "zero.gguf").find("ricursive: sliding_window must be > 0"), std::string::npos);
}

}  // namespace test_models_special
