// What the Qwen classes do beyond the kit's conformance rows: the staged
// split of qwen2 and qwen3 through the inference context (every boundary of
// a 4-layer file against the whole model, the head alone, a middle stage,
// the tied head, the range bounds), the load refusals with their texts, the
// widths and size labels read from metadata alone, the shared expert's gate,
// Qwen3-VL's deepstack slices and narrow head. References: the numpy pass of
// tests/reference/lm_forward.py, and the whole model's own rows for splits.
#include "models/qwen.h"
#include "rodiv-context.h"
#include "rodiv-moe-slot.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_models_qwen {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr = rodiv_test::CtxPtr;
using rodiv_test::expect_rows_near;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::Rows;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };

rodiv_context_params params(bool embd = false, int il_start = 0, int il_end = 0, bool last = true) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512);
    p.embeddings           = embd;
    p.pooling_type         = embd ? 0 : -1;
    p.stage_layer_range    = { il_start, il_end };
    p.is_last_stage        = last;
    return p;
}

// One call's batch on sequence 0 from position pos: token ids, or input
// rows of the given width (with 4 position planes when planes is 4); the
// rows listed in outputs (every row when empty) give results.
struct Call {
    std::vector<int>                tokens;
    std::vector<std::vector<float>> rows;
    std::vector<int>                outputs;
    std::vector<std::vector<int>>   planes;  // [t, h, w, e] per row, else [p, p, p, 0]
};

Rows decode(rodiv_context * ctx, const Call & c, rodiv_pos pos, int planes = 1) {
    const rodiv_model * model = rodiv_get_model(ctx);
    const bool          embd  = !c.rows.empty();
    const int32_t       n     = int32_t(embd ? c.rows.size() : c.tokens.size());
    const int32_t       width = embd ? int32_t(c.rows[0].size()) : 0;
    rodiv_batch         b     = rodiv_batch_init(n, width, 1);
    std::vector<rodiv_pos> pos4;
    if (planes > 1) {
        // plane-major, the extra component 0
        pos4.assign(size_t(n) * 4, 0);
        for (int32_t i = 0; i < n; ++i) {
            for (int p = 0; p < 4; ++p) {
                pos4[size_t(p * n + i)] = c.planes.empty() ? (p < 3 ? pos + i : 0) : c.planes[size_t(i)][size_t(p)];
            }
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        if (embd) {
            std::copy(c.rows[size_t(i)].begin(), c.rows[size_t(i)].end(), b.embd + size_t(i) * size_t(width));
        } else {
            b.token[i] = c.tokens[size_t(i)];
        }
        b.pos[i]       = pos + i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = c.outputs.empty() ? 1 : 0;
    }
    for (int r : c.outputs) {
        b.logits[r] = 1;
    }
    b.n_tokens          = n;
    rodiv_pos * own_pos = b.pos;
    if (planes > 1) {
        b.pos = pos4.data();
    }
    Rows out;
    EXPECT_EQ(rodiv_decode(ctx, b), 0);
    // a context asked for embeddings reads rows, any other logits
    const bool   logits = rodiv_get_embeddings(ctx) == nullptr;
    const size_t w      = logits ? size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(model)))
                                 : size_t(rodiv_model_n_embd_out(model));
    for (int32_t i = 0; i < n; ++i) {
        if (!b.logits[i]) {
            continue;
        }
        const float * row = logits ? rodiv_get_logits_ith(ctx, i) : rodiv_get_embeddings_ith(ctx, i);
        EXPECT_NE(row, nullptr) << i;
        if (row) {
            out.emplace_back(row, row + w);
        }
    }
    b.pos = own_pos;
    rodiv_batch_free(b);
    return out;
}

// The calls in order on one sequence; every row an output.
Rows decode_calls(rodiv_context * ctx, const std::vector<std::vector<int>> & calls) {
    Rows      out;
    rodiv_pos pos = 0;
    for (const auto & call : calls) {
        const Rows r = decode(ctx, Call{ call, {}, {}, {} }, pos);
        out.insert(out.end(), r.begin(), r.end());
        pos += rodiv_pos(call.size());
    }
    return out;
}

struct Qwen : rodiv_test::TinyModelRun {
    // The kit's row loaded from shapes alone: metadata, no file, no data.
    model_ptr from_metadata(const TinyModel & m, std::string * errors = nullptr) {
        GgufBuilder b;
        gguf_test_files::tiny_rodiv_kv(b, m);
        rodiv_model_params p = rodiv_model_default_params();
        static dade_backend_dev_t cpu_only[1] = { nullptr };
        p.devices  = cpu_only;
        p.no_alloc = true;
        rodiv_test::RodivLogCapture log;
        model_ptr model(rodiv_model_init_from_user(
            b.kv(), [](dade_tensor *, void *) {}, nullptr, p));
        if (errors) {
            *errors = log.text(DADE_LOG_LEVEL_ERROR);
        }
        return model;
    }

    // A load of the file that fails; its error lines.
    std::string refused(const std::string & path, int il_start = 0, int il_end = 0, bool first = true,
                        bool last = true) {
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(load(path, il_start, il_end, first, last), nullptr) << path;
        return log.text(DADE_LOG_LEVEL_ERROR);
    }
};

// The first stage [0, k) hands its hidden rows to [k, n), call by call; the
// logits equal the whole model's at every boundary, for both staged classes.
TEST_F(Qwen, SplitAtEveryBoundaryEqualsTheWholeModel) {
    for (const char * arch : { "qwen2", "qwen3" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf");
        model_ptr         whole = load(path);
        ASSERT_NE(whole, nullptr) << arch;
        ctx_ptr    cw(rodiv_init_from_model(whole.get(), params()));
        const Rows want = decode_calls(cw.get(), k_calls);
        for (int k = 1; k < 4; ++k) {
            const std::string what  = std::string(arch) + " split at " + std::to_string(k);
            model_ptr         first = load(path, 0, k, true, false);
            model_ptr         last  = load(path, k, 0, false, true);
            ASSERT_NE(first, nullptr) << what;
            ASSERT_NE(last, nullptr) << what;
            ctx_ptr c1(rodiv_init_from_model(first.get(), params(true, 0, k, false)));
            ctx_ptr c2(rodiv_init_from_model(last.get(), params(false, k, 0, true)));
            ASSERT_NE(c1, nullptr) << what;
            ASSERT_NE(c2, nullptr) << what;
            Rows      got;
            rodiv_pos pos = 0;
            for (const auto & call : k_calls) {
                const Rows hidden = decode(c1.get(), Call{ call, {}, {}, {} }, pos);
                ASSERT_EQ(hidden.size(), call.size()) << what;
                ASSERT_EQ(hidden[0].size(), 64u) << what;
                const Rows r = decode(c2.get(), Call{ {}, hidden, {}, {} }, pos);
                got.insert(got.end(), r.begin(), r.end());
                pos += rodiv_pos(call.size());
            }
            expect_rows_near(got, want, 1e-5, what);
        }
    }
}

// A head alone (an empty range on a last stage) norms and projects exactly
// the rows asked out, in their order; with every row asked, every row.
TEST_F(Qwen, HeadAloneGivesLogitsOfTheOutputRowsOnly) {
    for (const char * arch : { "qwen2", "qwen3" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf");
        model_ptr         whole = load(path);
        model_ptr         body  = load(path, 0, 4, true, false);
        model_ptr         head  = load(path, 4, 4, false, true);
        ASSERT_NE(whole, nullptr) << arch;
        ASSERT_NE(body, nullptr) << arch;
        ASSERT_NE(head, nullptr) << arch;
        for (const auto & l : head->layers) {
            EXPECT_EQ(l.attn_norm, nullptr) << arch;
        }
        ctx_ptr    cw(rodiv_init_from_model(whole.get(), params()));
        const Rows want = decode(cw.get(), Call{ k_calls[0], {}, {}, {} }, 0);
        ctx_ptr    cb(rodiv_init_from_model(body.get(), params(true, 0, 4, false)));
        const Rows hidden = decode(cb.get(), Call{ k_calls[0], {}, {}, {} }, 0);
        ASSERT_EQ(hidden.size(), 7u);

        for (const std::vector<int> & outputs : { std::vector<int>{ 1, 4, 6 }, std::vector<int>{} }) {
            ctx_ptr ch(rodiv_init_from_model(head.get(), params(false, 4, 4, true)));
            ASSERT_NE(ch, nullptr) << arch;
            const Rows got = decode(ch.get(), Call{ {}, hidden, outputs, {} }, 0);
            Rows       picked;
            for (int r : outputs) {
                picked.push_back(want[size_t(r)]);
            }
            expect_rows_near(got, outputs.empty() ? want : picked, 1e-5,
                             std::string(arch) + (outputs.empty() ? " every row" : " rows 1, 4, 6"));
        }
    }
}

// A middle stage creates no token table, output norm or output, says the
// load is partial, and hands on the numpy pass's hidden rows after its
// layers; a whole model without "output" ties the head to the token table;
// an end of 0 runs to the last layer and a start below 0 starts at 0.
TEST_F(Qwen, StagesHoldTheirOwnTensors) {
    for (const char * arch : { "qwen2", "qwen3" }) {
        const std::string path = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf");
        {
            rodiv_test::RodivLogCapture log;
            model_ptr mid = load(path, 1, 3, false, false);
            ASSERT_NE(mid, nullptr) << arch;
            EXPECT_EQ(mid->tok_embd, nullptr) << arch;
            EXPECT_EQ(mid->output_norm, nullptr) << arch;
            EXPECT_EQ(mid->output, nullptr) << arch;
            for (int il = 0; il < 4; ++il) {
                EXPECT_EQ(mid->layers[size_t(il)].attn_norm != nullptr, il == 1 || il == 2) << arch << " " << il;
            }
            EXPECT_NE(log.text(DADE_LOG_LEVEL_INFO).find("partial load"), std::string::npos) << arch;

            std::vector<std::vector<float>> rows;
            for (int t = 0; t < 7; ++t) {
                std::vector<float> r(64);
                for (int j = 0; j < 64; ++j) {
                    r[size_t(j)] = std::sin(0.1f * float(t * 64 + j));
                }
                rows.push_back(r);
            }
            ctx_ptr ctx(rodiv_init_from_model(mid.get(), params(true, 1, 3, false)));
            ASSERT_NE(ctx, nullptr) << arch;
            RodivReference ref;
            ref.model       = path;
            ref.calls       = { { 0, 0, 0, 0, 0, 0, 0 } };
            ref.embd        = rows;
            ref.layer_start = 1;
            ref.layer_end   = 3;
            ref.head        = false;
            expect_rows_near(decode(ctx.get(), Call{ {}, rows, {}, {} }, 0), reference(ref), 1e-4,
                             std::string(arch) + " middle stage");
        }

        TinyModel tied   = gguf_test_files::tiny_arch_row(arch);
        tied.with_output = false;
        tied.head_bias   = false;
        const std::string tpath = write(tied, std::string(arch) + "-tied.gguf");
        model_ptr         whole = load(tpath);
        ASSERT_NE(whole, nullptr) << arch;
        EXPECT_EQ(whole->output, whole->tok_embd) << arch;
        ctx_ptr        ctx(rodiv_init_from_model(whole.get(), params()));
        RodivReference ref;
        ref.model = tpath;
        ref.calls = k_calls;
        expect_rows_near(decode_calls(ctx.get(), k_calls), reference(ref), 1e-4, std::string(arch) + " tied");

        model_ptr bounds = load(path, -2, 0, true, true);
        ASSERT_NE(bounds, nullptr) << arch;
        for (int il = 0; il < 4; ++il) {
            EXPECT_NE(bounds->layers[size_t(il)].attn_norm, nullptr) << arch << " " << il;
        }
        EXPECT_NE(bounds->output, nullptr) << arch;
    }
}

// Files the classes refuse, each with its text: head sizes (at load, naming
// the class's source and the condition), a qwen3 last stage without its
// norm, qwen2vl without its sections, the expert counts, the head size of
// Qwen3-VL and the speech model.
TEST_F(Qwen, LoadRefusals) {
    struct Case {
        const char *                     name;
        const char *                     arch;
        std::function<void(TinyModel &)> spoil;
        std::vector<std::string>         texts;
    };
    auto key = [](const std::string & k, uint32_t v) {
        return [k, v](TinyModel & m) {
            const std::string a = m.arch;
            m.extra_kv          = [a, k, v](GgufBuilder & b) { b.set_u32(a + "." + k, v); };
        };
    };
    auto used_per_layer = [](TinyModel & m) {
        const std::string a = m.arch;
        m.extra_kv          = [a](GgufBuilder & b) { b.set_arr_i32(a + ".expert_used_count", { 0, 2 }); };
    };
    const Case cases[] = {
        { "qwen3 value heads", "qwen3", key("attention.value_length", 8),
          { "dezer.are/src/models/qwen3.cpp:", "check failed: n_embd_head == hparams.n_embd_head_k" } },
        { "qwen3 rotation", "qwen3", key("rope.dimension_count", 8),
          { "dezer.are/src/models/qwen3.cpp:", "check failed: n_embd_head == n_rot" } },
        { "qwen2 rotation", "qwen2", key("rope.dimension_count", 8),
          { "dezer.are/src/models/qwen2.cpp:", "check failed: n_embd_head == n_rot" } },
        { "qwen value heads", "qwen", key("attention.value_length", 8),
          { "dezer.are/src/models/qwen.cpp:", "check failed: n_embd_head == hparams.n_embd_head_k" } },
        { "qwen2vl without sections", "qwen2vl", [](TinyModel & m) { m.rope_sections.clear(); },
          { "key not found in model: qwen2vl.rope.dimension_sections" } },
        { "qwen2moe without experts", "qwen2moe",
          [](TinyModel & m) {
              m.n_expert = m.n_expert_used = 0;
              m.n_ff_shexp                 = -1;
          },
          { "n_expert must be > 0 for QWEN2MOE" } },
        { "qwen2moe without experts used in layer 0", "qwen2moe", used_per_layer,
          { "n_expert_used must be > 0 for QWEN2MOE" } },
        { "qwen3moe without experts", "qwen3moe",
          [](TinyModel & m) {
              m.n_expert = m.n_expert_used = 0;
              m.expert_scales              = false;
          },
          { "n_expert must be > 0 for QWEN3MOE" } },
        { "qwen3moe without experts used in layer 0", "qwen3moe", used_per_layer,
          { "n_expert_used must be > 0 for QWEN3MOE" } },
        { "qwen3vlmoe without experts used in layer 0", "qwen3vlmoe",
          [&](TinyModel & m) {
              m.n_layer = 2;
              used_per_layer(m);
          },
          { "n_expert_used must be > 0 for QWEN3MOE" } },
        { "qwen3tts below 3072 without a head", "qwen3tts", [](TinyModel & m) { m.with_output = false; },
          { "tensor 'output.weight' has invalid head size 3072 (vocab size 32)" } },
        { "qwen3vl head wider than the vocabulary", "qwen3vl", [](TinyModel & m) { m.head_rows = 40; },
          { "tensor 'output.weight' has invalid head size 40 (vocab size 32)" } },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        c.spoil(m);
        const std::string errors = refused(write(m, "bad.gguf"));
        for (const std::string & t : c.texts) {
            EXPECT_NE(errors.find(t), std::string::npos) << c.name << ": " << errors;
        }
    }

    // qwen3 last stages whose file lacks the output norm, or both the
    // output and the token table it could be tied to
    for (const std::vector<std::string> & missing :
         { std::vector<std::string>{ "output_norm.weight" },
           std::vector<std::string>{ "output.weight", "token_embd.weight" } }) {
        TinyModel         m    = gguf_test_files::tiny_arch_row("qwen3");
        const std::string path = dir + "/headless.gguf";
        GgufBuilder       b;
        gguf_test_files::tiny_rodiv_kv(b, m);
        for (const auto & t : gguf_test_files::tiny_rodiv_tensors(m)) {
            if (std::find(missing.begin(), missing.end(), t.name) == missing.end()) {
                b.add_tensor(t);
            }
        }
        ASSERT_TRUE(b.write(path));
        const std::string errors = refused(path, 2, 0, false, true);
        EXPECT_NE(errors.find("tensor '" + missing.back() + "' not found"), std::string::npos) << errors;
    }
    // a qwen head of many rotated sizes is not checked
    TinyModel q = gguf_test_files::tiny_arch_row("qwen");
    key("rope.dimension_count", 8)(q);
    EXPECT_NE(load(write(q, "rot.gguf")), nullptr);
}

// Widths from metadata alone: qwen's feed-forward is half its key; the
// expert forms without an expert width share the dense width among the
// experts used (5632 over 4 is 1408) and give the shared expert the dense
// width; the speech model's vocabulary above 3072 ties its head unpadded.
TEST_F(Qwen, WidthsFromMetadata) {
    {
        TinyModel m = gguf_test_files::tiny_arch_row("qwen");
        m.n_ff      = 11008;  // the key says 22016
        model_ptr model = from_metadata(m);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->layers[0].ffn_up->ne[1], 11008);
        EXPECT_EQ(model->layers[0].ffn_down->ne[0], 11008);
        EXPECT_EQ(model->layers[0].wqkv->ne[1], 3 * 64);
        EXPECT_EQ(model->layers[0].bqkv->ne[0], 3 * 64);
    }
    {
        TinyModel m     = gguf_test_files::tiny_arch_row("qwen2moe");
        m.n_ff          = 5632;
        m.n_expert      = 8;
        m.n_expert_used = 4;
        model_ptr model = from_metadata(m);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->layers[0].ffn_gate_exps->ne[1], 1408);
        EXPECT_EQ(model->layers[0].ffn_down_exps->ne[0], 1408);
        EXPECT_EQ(model->layers[0].ffn_up_shexp->ne[1], 5632);
        EXPECT_EQ(model->layers[0].ffn_down_shexp->ne[0], 5632);
        EXPECT_EQ(model->layers[0].ffn_gate_inp_shexp->ne[0], 64);
    }
    {
        TinyModel m = gguf_test_files::tiny_arch_row("qwen3moe");
        m.n_ff_exp  = 0;  // without the key: 128 over 2
        model_ptr model = from_metadata(m);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->layers[0].ffn_up_exps->ne[1], 64);
        m.n_ff_exp = 32;
        model      = from_metadata(m);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->layers[0].ffn_up_exps->ne[1], 32);
    }
    {
        TinyModel m   = gguf_test_files::tiny_arch_row("qwen3tts");
        m.n_vocab     = 4000;
        m.with_output = false;
        const std::string path  = write(m, "tts.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->output, model->tok_embd);
        ctx_ptr    ctx(rodiv_init_from_model(model.get(), params()));
        const Rows got = decode(ctx.get(), Call{ { 1, 2, 3 }, {}, {}, {} }, 0);
        ASSERT_EQ(got.size(), 3u);
        for (const auto & r : got) {
            ASSERT_EQ(r.size(), 4000u);
            for (float x : r) {
                ASSERT_TRUE(std::isfinite(x));
            }
        }
    }
}

// Every size label of these classes, from metadata alone.
TEST_F(Qwen, SizeLabels) {
    struct Case {
        const char * arch;
        int          n_layer, n_embd, n_head;
        const char * label;
    };
    const Case cases[] = {
        { "qwen", 32, 64, 4, "7B" },          { "qwen", 40, 64, 4, "13B" },         { "qwen", 30, 64, 4, "?B" },
        { "qwen2", 24, 1024, 4, "0.5B" },     { "qwen2", 24, 64, 4, "1B" },         { "qwen2", 28, 1536, 4, "1.5B" },
        { "qwen2", 28, 64, 4, "7B" },         { "qwen2", 32, 64, 4, "7B" },         { "qwen2", 36, 64, 4, "3B" },
        { "qwen2", 40, 80, 20, "4B" },        { "qwen2", 40, 64, 4, "13B" },        { "qwen2", 48, 64, 4, "14B" },
        { "qwen2", 64, 64, 4, "32B" },        { "qwen2", 80, 64, 4, "70B" },        { "qwen2", 30, 64, 4, "?B" },
        { "qwen2vl", 28, 64, 4, "?B" },       { "qwen2vl", 32, 64, 4, "?B" },       { "qwen3", 28, 1024, 4, "0.6B" },
        { "qwen3", 28, 64, 4, "1.7B" },       { "qwen3", 36, 2560, 4, "4B" },       { "qwen3", 36, 4096, 4, "8B" },
        { "qwen3", 40, 64, 4, "14B" },        { "qwen3", 64, 64, 4, "32B" },        { "qwen3", 30, 64, 4, "?B" },
        { "qwen2moe", 24, 64, 4, "A2.7B" },   { "qwen2moe", 28, 64, 4, "57B.A14B" }, { "qwen2moe", 30, 64, 4, "?B" },
        { "qwen3moe", 48, 64, 4, "30B.A3B" }, { "qwen3moe", 94, 64, 4, "235B.A22B" }, { "qwen3moe", 28, 64, 4, "?B" },
        { "qwen3vlmoe", 48, 64, 4, "30B.A3B" }, { "qwen3vlmoe", 94, 64, 4, "235B.A22B" },
        { "qwen3vlmoe", 36, 64, 4, "?B" },    { "qwen3vl", 28, 64, 4, "1.7B" },     { "qwen3vl", 36, 2560, 4, "4B" },
        { "qwen3vl", 36, 4096, 4, "8B" },     { "qwen3vl", 64, 64, 4, "32B" },      { "qwen3vl", 40, 64, 4, "?B" },
        { "qwen3tts", 28, 64, 4, "1.7B" },    { "qwen3tts", 36, 4096, 4, "8B" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        m.n_layer   = c.n_layer;
        m.n_embd    = c.n_embd;
        m.n_head = m.n_head_kv = c.n_head;
        m.n_embd_head          = 16;
        m.n_ff                 = 32;
        m.deepstack            = 0;
        if (m.n_expert > 0) {
            m.n_ff_exp = 16;
        }
        if (m.arch == "qwen3tts") {
            m.n_vocab = 4096;  // without a file's head its size is 3072
        }
        model_ptr model = from_metadata(m);
        ASSERT_NE(model, nullptr) << c.arch << " " << c.n_layer;
        EXPECT_EQ(model->type_name(), c.label) << c.arch << " " << c.n_layer << " of " << c.n_embd;
    }
    EXPECT_STREQ(llm_type_name(rodiv_qwen_type(LLM_ARCH_QWEN2VL, 28, 1536, 12)), "?B");
}

// The shared expert's gate: with the gate's weights large, a token with a
// large positive logit passes the shared expert unchanged and one with a
// large negative logit drops it, and the logits still equal numpy's.
TEST_F(Qwen, SharedExpertGate) {
    TinyModel m = gguf_test_files::tiny_arch_row("qwen2moe");
    m.n_layer   = 1;
    // the gate's weights 300 times the kit's: logits of tens or more
    const std::string path = dir + "/gate.gguf";
    {
        GgufBuilder b;
        gguf_test_files::tiny_rodiv_kv(b, m);
        m.weight_scale = 0.3f;
        for (auto t : gguf_test_files::tiny_rodiv_tensors(m)) {
            if (t.name == "blk.0.ffn_gate_inp_shexp.weight") {
                t.scale = 300.0f;
            }
            b.add_tensor(t);
        }
        ASSERT_TRUE(b.write(path));
    }
    model_ptr model = load(path);
    ASSERT_NE(model, nullptr);

    struct Seen {
        std::map<std::string, std::vector<float>> t;
    } seen;
    rodiv_context_params p = params();
    p.cb_eval              = [](dade_tensor * t, bool ask, void * ud) {
        const std::string n = t->name;
        const bool want = n == "ffn_shexp_gate_inp-0" || n == "ffn_shexp-0" || n == "ffn_shexp_out-0";
        if (ask) {
            return want;
        }
        if (want) {
            std::vector<float> v(size_t(dade_nelements(t)));
            dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            static_cast<Seen *>(ud)->t[n] = v;
        }
        return true;
    };
    p.cb_eval_user_data = &seen;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    const std::vector<int> toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7, 11, 2, 30 };
    const Rows got = decode(ctx.get(), Call{ toks, {}, {}, {} }, 0);
    RodivReference ref;
    ref.model = path;
    ref.calls = { toks };
    expect_rows_near(got, reference(ref), 1e-4, "qwen2moe, large gate");

    const auto & g = seen.t["ffn_shexp_gate_inp-0"];
    const auto & sh = seen.t["ffn_shexp-0"];
    const auto & out = seen.t["ffn_shexp_out-0"];
    ASSERT_EQ(g.size(), toks.size());
    ASSERT_EQ(sh.size(), toks.size() * 64);
    ASSERT_EQ(out.size(), sh.size());
    int passed = 0, dropped = 0;
    for (size_t t = 0; t < toks.size(); ++t) {
        if (std::fabs(g[t]) < 20.0f) {
            continue;
        }
        (g[t] > 0 ? passed : dropped)++;
        for (size_t i = 0; i < 64; ++i) {
            const float want = g[t] > 0 ? sh[t * 64 + i] : 0.0f;
            EXPECT_NEAR(out[t * 64 + i], want, 1e-6f * (1.0f + std::fabs(sh[t * 64 + i]))) << "token " << t;
        }
    }
    EXPECT_GT(passed, 0);
    EXPECT_GT(dropped, 0);
}

// The expert forms with their experts kept on the host and a window of
// device slots smaller than the expert count: the same logits as with every
// expert resident, the experts' scales (qwen3moe) included.
TEST_F(Qwen, ExpertWindowGivesTheResidentLogits) {
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 },
                                                  { 4 }, { 19 }, { 23 }, { 8 } };
    for (const char * arch : { "qwen2moe", "qwen3moe", "qwen3vlmoe" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf");
        model_ptr         whole = load(path);
        ASSERT_NE(whole, nullptr) << arch;
        ctx_ptr    cw(rodiv_init_from_model(whole.get(), params()));
        const Rows want = decode_calls(cw.get(), calls);

        rodiv_model_params p = rodiv_model_default_params();
        static dade_backend_dev_t cpu_only[1] = { nullptr };
        p.devices       = cpu_only;
        p.expert_window = 3;
        model_ptr windowed(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(windowed, nullptr) << arch;
        ctx_ptr ctx(rodiv_init_from_model(windowed.get(), params()));
        ASSERT_NE(ctx, nullptr) << arch;
        ASSERT_NE(ctx->moe_slot_runtime, nullptr) << arch;
        expect_rows_near(decode_calls(ctx.get(), calls), want, 1e-6, std::string(arch) + " with 3 expert slots");
        EXPECT_GT(ctx->moe_counters().misses, 3) << arch;
    }
}

// Qwen3-VL's deepstack: input rows four times as wide add their slices 1-3
// after layers 0-2 (numpy's pass over the same rows and 4-plane positions);
// the same rows without the slices give other logits.
TEST_F(Qwen, DeepstackSlicesJoinAfterTheFirstLayers) {
    for (const char * arch : { "qwen3vl", "qwen3vlmoe" }) {
        TinyModel         m     = gguf_test_files::tiny_arch_row(arch);
        const std::string path  = write(m, std::string(arch) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        const int64_t W = rodiv_model_n_embd_inp(model.get());
        ASSERT_EQ(W, int64_t(m.deepstack + 1) * 64) << arch;

        std::vector<std::vector<float>> rows;
        for (int t = 0; t < 6; ++t) {
            std::vector<float> r(static_cast<size_t>(W));
            for (int64_t j = 0; j < W; ++j) {
                r[size_t(j)] = 0.5f * std::sin(0.37f * float(t * W + j) + 0.2f);
            }
            rows.push_back(r);
        }
        ctx_ptr    ctx(rodiv_init_from_model(model.get(), params()));
        const Rows got = decode(ctx.get(), Call{ {}, rows, {}, {} }, 0, 4);
        RodivReference ref;
        ref.model = path;
        ref.calls = { { 0, 0, 0, 0, 0, 0 } };
        ref.embd  = rows;
        for (int t = 0; t < 6; ++t) {
            ref.positions.push_back({ t, t, t, 0 });
        }
        expect_rows_near(got, reference(ref), 1e-4, std::string(arch) + " deepstack rows");

        // without the slices the logits move
        auto plain = rows;
        for (auto & r : plain) {
            std::fill(r.begin() + 64, r.end(), 0.0f);
        }
        ctx_ptr    ctx2(rodiv_init_from_model(model.get(), params()));
        const Rows other = decode(ctx2.get(), Call{ {}, plain, {}, {} }, 0, 4);
        ASSERT_EQ(other.size(), got.size());
        double moved = 0;
        for (size_t i = 0; i < got[5].size(); ++i) {
            moved = std::max(moved, std::fabs(double(other[5][i]) - double(got[5][i])));
        }
        EXPECT_GT(moved, 1e-2) << arch;
    }
}

// The multi-section rotations with four different position components per
// row: Qwen2-VL's sequential sections and Qwen3-VL's interleaved ones (the
// kit's sections 3, 1, 1, 3 of 8 pairs) turn each pair by its own component,
// as numpy's pass does; the causal order follows the time component.
TEST_F(Qwen, SectionsTurnPairsByTheirOwnPositionComponent) {
    for (const char * arch : { "qwen2vl", "qwen3vl" }) {
        TinyModel m = gguf_test_files::tiny_arch_row(arch);
        m.deepstack = 0;
        const std::string path  = write(m, std::string(arch) + "-planes.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        EXPECT_EQ(model->hparams.n_pos_per_embd(), 4u) << arch;
        std::vector<std::vector<float>> rows;
        std::vector<std::vector<int>>   planes;
        for (int t = 0; t < 7; ++t) {
            std::vector<float> r(64);
            for (int j = 0; j < 64; ++j) {
                r[size_t(j)] = 0.5f * std::cos(0.23f * float(t * 64 + j));
            }
            rows.push_back(r);
            planes.push_back({ t, 2 * t + 1, 11 - t, (3 * t) % 5 });
        }
        ctx_ptr    ctx(rodiv_init_from_model(model.get(), params()));
        Call       c{ {}, rows, {}, planes };
        const Rows got = decode(ctx.get(), c, 0, 4);
        RodivReference ref;
        ref.model     = path;
        ref.calls     = { { 0, 0, 0, 0, 0, 0, 0 } };
        ref.embd      = rows;
        ref.positions = planes;
        expect_rows_near(got, reference(ref), 1e-4, std::string(arch) + " four components");
    }
}

// A Qwen3-VL head of 24 rows over 32 entries: the first 8 logits are minus
// infinity, the other 24 numpy's head rows.
TEST_F(Qwen, NarrowHeadPadsTheFrontWithMinusInfinity) {
    TinyModel m = gguf_test_files::tiny_arch_row("qwen3vl");
    m.head_rows = 24;
    const std::string path  = write(m, "narrow.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->output->ne[1], 24);
    ctx_ptr    ctx(rodiv_init_from_model(model.get(), params()));
    const Rows got = decode_calls(ctx.get(), k_calls);
    RodivReference ref;
    ref.model      = path;
    ref.calls      = k_calls;
    const Rows want = reference(ref);
    ASSERT_EQ(got.size(), want.size());
    Rows got_tail, want_tail;
    for (size_t r = 0; r < got.size(); ++r) {
        ASSERT_EQ(got[r].size(), 32u);
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_TRUE(std::isinf(got[r][i]) && got[r][i] < 0) << r << " " << i << ": " << got[r][i];
            EXPECT_TRUE(std::isinf(want[r][i]) && want[r][i] < 0);
        }
        got_tail.emplace_back(got[r].begin() + 8, got[r].end());
        want_tail.emplace_back(want[r].begin() + 8, want[r].end());
    }
    expect_rows_near(got_tail, want_tail, 1e-4, "narrow head");
}

} // namespace

}  // namespace test_models_qwen
