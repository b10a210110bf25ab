// What the Bailing classes read from a file and how their graphs vary with
// it: the shared-expert widths (expert width times the shared count, or
// Bailing MoE 2's own key), the leading dense layer of bailingmoe2 only, the
// NextN block that bailingmoe2 logs as unused, size labels and the load
// refusals; the gating variants against the numpy pass (lm_forward.py).
// Bailing MoE 3: layer kinds by the key/value head count, the KDA decay
// values inside (lower bound, 0), prompt then steps and two sequences of 3
// tokens each (each convolution starting from its own sequence's columns)
// against numpy, the shared-width default, the load refusals of the gate,
// and one MTP step of its NextN block against numpy's block with the offset
// refusal, after which decoding goes on.
#include "models/bailing.h"
#include "rodiv-batch-ext-ctx.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_models_bailing {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::run_calls;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17 }, { 3 }, { 7 }, { 30 } };

rodiv_context_params params(uint32_t n_seq_max = 1, dade_type kv = DADE_TYPE_F32,
                            int32_t ctx_type = RODIV_CONTEXT_TYPE_GENERAL) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64, kv, n_seq_max);
    p.n_ctx    = 128 * n_seq_max;
    p.ctx_type = ctx_type;
    return p;
}

struct Bailing : rodiv_test::TinyModelRun {};

// The shared experts' width as the tensors are created (a narrow model):
// Bailing MoE multiplies the expert width by the shared count;
// Bailing MoE 2's own key wins, else the same product.
TEST_F(Bailing, SharedExpertWidths) {
    struct Case {
        const char * arch;
        int          n_ff_exp, n_shared, n_ff_shexp;
        int64_t      width;
    };
    const Case cases[] = {
        { "bailingmoe", 1408, 2, 0, 2816 },
        { "bailingmoe2", 1408, 1, 2048, 2048 },
        { "bailingmoe2", 1408, 2, 0, 2816 },
    };
    for (const Case & c : cases) {
        TinyModel m       = gguf_test_files::tiny_arch_row(c.arch);
        m.n_ff_exp        = c.n_ff_exp;
        m.n_expert_shared = c.n_shared;
        m.n_ff_shexp      = c.n_ff_shexp;
        m.n_embd          = 16;
        m.n_head          = 2;
        m.n_head_kv       = 1;
        std::string err;
        model_ptr   model = load_logged(m, "w.gguf", &err);
        ASSERT_NE(model, nullptr) << c.arch << ": " << err;
        const rodiv_layer & l = model->layers[1];
        ASSERT_NE(l.ffn_gate_shexp, nullptr) << c.arch;
        EXPECT_EQ(l.ffn_gate_shexp->ne[1], c.width) << c.arch << " " << c.n_shared;
        EXPECT_EQ(l.ffn_down_shexp->ne[0], c.width) << c.arch << " " << c.n_shared;
        EXPECT_EQ(l.ffn_gate_exps->ne[1], c.n_ff_exp) << c.arch;
    }
}

// The lead key makes layer 0 of bailingmoe2 dense; bailingmoe reads it and
// keeps experts on every layer. bailingmoe2's NextN block is logged as
// unused, tensor by tensor, and never loaded; both give numpy's logits.
TEST_F(Bailing, DenseLeadAndTheUnusedNextNBlock) {
    for (const char * arch : { "bailingmoe", "bailingmoe2" }) {
        const TinyModel   m = gguf_test_files::tiny_arch_row(arch);
        std::string       err, warn;
        model_ptr         model = load_logged(m, std::string(arch) + ".gguf", &err, &warn);
        ASSERT_NE(model, nullptr) << arch << ": " << err;
        const bool b2 = std::string(arch) == "bailingmoe2";
        EXPECT_EQ(model->hparams.n_layer_dense_lead, 1u) << arch;
        EXPECT_EQ(model->layers[0].ffn_gate_inp == nullptr, b2) << arch;
        EXPECT_EQ(model->layers[0].ffn_gate != nullptr, b2) << arch;
        for (int il = 1; il < m.n_layer; ++il) {
            EXPECT_NE(model->layers[size_t(il)].ffn_gate_inp, nullptr) << arch << " layer " << il;
        }
        if (b2) {
            const int nx = m.n_layer;
            EXPECT_EQ(model->hparams.n_layer(), uint32_t(nx));
            for (const char * t : { "attn_qkv.weight", "ffn_gate_exps.weight", "nextn.eh_proj.weight",
                                    "nextn.enorm.weight", "layer_output_norm.weight" }) {
                const std::string name = "blk." + std::to_string(nx) + "." + t;
                EXPECT_NE(warn.find("model has unused tensor " + name + " (size = "), std::string::npos) << name;
            }
            EXPECT_EQ(model->layers[size_t(nx)].nextn_eh_proj, nullptr);
            EXPECT_EQ(model->layers[size_t(nx)].wqkv, nullptr);
        }
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr) << arch;
        RodivReference ref;
        ref.model = write(m, std::string(arch) + ".gguf");
        ref.calls = k_calls;
        expect_rows_near(run_calls(ctx.get(), k_calls), reference(ref), 1e-4, arch);
    }
}

// The gating and weight rules of the expert layers against numpy: soft-max
// routing, sigmoid with and without the selection bias, unnormed weights.
TEST_F(Bailing, GatingVariantsMatchTheNumpyPass) {
    struct Variant {
        const char *                     name;
        std::function<void(TinyModel &)> set;
    };
    const Variant variants[] = {
        { "softmax gating", [](TinyModel & m) { m.gating_func = 1; } },
        { "sigmoid gating, no bias", [](TinyModel & m) {
              m.omit         = "exp_probs_b,";
              m.n_dense_lead = 0;
          } },
        { "unnormed, unscaled weights", [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_bool("bailingmoe2.expert_weights_norm", false);
                  b.set_f32("bailingmoe2.expert_weights_scale", 1.0f);
              };
          } },
    };
    int k = 0;
    for (const Variant & v : variants) {
        TinyModel m = gguf_test_files::tiny_arch_row("bailingmoe2");
        v.set(m);
        const std::string path  = write(m, "v" + std::to_string(k++) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << v.name;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr) << v.name;
        RodivReference ref;
        ref.model = path;
        ref.calls = k_calls;
        expect_rows_near(run_calls(ctx.get(), k_calls), reference(ref), 1e-4, v.name);
    }
}

TEST_F(Bailing, SizeLabels) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    const Case cases[] = {
        { "bailingmoe", 28, "16B" },       { "bailingmoe", 88, "290B" },  { "bailingmoe", 5, "?B" },
        { "bailingmoe2", 20, "16B.A1B" }, { "bailingmoe2", 32, "100B.A6B" }, { "bailingmoe2", 4, "?B" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        m.n_layer   = c.n_layer;
        m.n_embd    = 32;
        m.n_head    = 2;
        m.n_head_kv = 1;
        m.n_ff      = 32;
        m.n_ff_exp  = 8;
        std::string err;
        model_ptr   model = load_logged(m, "s.gguf", &err);
        ASSERT_NE(model, nullptr) << c.arch << " " << c.n_layer << ": " << err;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(std::string(" ") + c.label + " "), std::string::npos)
            << c.arch << " " << c.n_layer << ": " << desc;
    }
}

// Files without experts fail their load with the class's texts (a file
// with experts but none used is refused before, by the common keys).
TEST_F(Bailing, LoadRefusals) {
    struct Case {
        const char * arch;
        const char * name;
        int          n_expert, n_used;
        const char * text;
    };
    const Case cases[] = {
        { "bailingmoe", "no experts", 0, 0, "n_expert must be > 0" },
        { "bailingmoe2", "no experts", 0, 0, "n_expert > 0 && \"n_expert must be > 0 for bailingmoe2\"" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        const std::string a = c.arch;
        const int ne = c.n_expert, nu = c.n_used;
        m.extra_kv = [a, ne, nu](GgufBuilder & b) {
            b.set_u32(a + ".expert_count", uint32_t(ne));
            b.set_u32(a + ".expert_used_count", uint32_t(nu));
        };
        std::string err;
        model_ptr   model = load_logged(m, "r.gguf", &err);
        EXPECT_EQ(model, nullptr) << c.arch << " " << c.name;
        EXPECT_NE(err.find(c.text), std::string::npos) << c.arch << " " << c.name << ": " << err;
        if (a == "bailingmoe2") {
            EXPECT_NE(err.find("dezer.are/src/models/bailingmoe2"), std::string::npos) << err;
        }
    }
}

// -- Bailing MoE 3 --

// Decodes one batch of tokens on the given sequences and positions, every
// token an output; returns the logits rows in batch order.
Rows decode_rows(rodiv_context * ctx, const std::vector<int> & toks, const std::vector<int> & seqs,
                 const std::vector<int> & pos) {
    rodiv_batch b = rodiv_batch_init(int32_t(toks.size()), 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        b.token[i]     = toks[i];
        b.pos[i]       = pos[i];
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = seqs[i];
        b.logits[i]    = 1;
    }
    b.n_tokens = int32_t(toks.size());
    EXPECT_EQ(rodiv_decode(ctx, b), 0);
    rodiv_batch_free(b);
    return rodiv_test::output_rows(ctx, toks.size());
}

struct Gates {
    std::map<std::string, std::vector<float>> t;
};

bool record_gates(dade_tensor * t, bool ask, void * ud) {
    const std::string n    = t->name;
    const bool        want = n.rfind("kda_gate-", 0) == 0;
    if (ask) {
        return want;
    }
    if (want) {
        std::vector<float> v(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        auto & all = static_cast<Gates *>(ud)->t[n];
        all.insert(all.end(), v.begin(), v.end());
    }
    return true;
}

// Layers whose key/value head count is 0 are KDA layers; the same layer
// with a head count of 1 attends through the latent. Both files give
// numpy's logits for a prompt then single steps, with an f32 and an f16
// cache, and every decay value the KDA layers compute lies strictly inside
// (lower bound, 0) with the bound -5.
TEST_F(Bailing, Moe3LayerKindsAndTheNumpyPass) {
    struct Variant {
        const char *     name;
        std::vector<int> kda;
    };
    for (const Variant & v : { Variant{ "KDA 0 and 2", { 1, 0, 1 } }, Variant{ "KDA 1 and 2", { 0, 1, 1 } } }) {
        TinyModel m        = gguf_test_files::tiny_arch_row("bailingmoe3");
        m.recurrent_layers = v.kda;
        const std::string path = write(m, std::string("b3-") + std::to_string(v.kda[0]) + ".gguf");
        std::string       err;
        model_ptr         model = load_logged(m, "b3k.gguf", &err);
        ASSERT_NE(model, nullptr) << v.name << ": " << err;
        for (int il = 0; il < 3; ++il) {
            EXPECT_EQ(model->hparams.is_recr(uint32_t(il)), v.kda[size_t(il)] != 0) << v.name << " layer " << il;
            EXPECT_EQ(model->layers[size_t(il)].ssm_conv1d_q != nullptr, v.kda[size_t(il)] != 0) << v.name;
            EXPECT_EQ(model->layers[size_t(il)].wkv_a_mqa != nullptr, v.kda[size_t(il)] == 0) << v.name;
        }
        EXPECT_FALSE(model->hparams.is_recr(3)) << "the NextN block";
        for (dade_type kv : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            const std::string what = std::string(v.name) + (kv == DADE_TYPE_F16 ? ", f16 cache" : ", f32 cache");
            Gates             gates;
            rodiv_context_params p = params(1, kv);
            p.cb_eval              = record_gates;
            p.cb_eval_user_data    = &gates;
            ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
            ASSERT_NE(ctx, nullptr) << what;
            RodivReference ref;
            ref.model  = path;
            ref.calls  = k_calls;
            ref.kv_f16 = kv == DADE_TYPE_F16;
            expect_rows_near(run_calls(ctx.get(), k_calls), reference(ref), 1e-4, what);
            size_t n = 0;
            for (const auto & [name, vals] : gates.t) {
                for (float g : vals) {
                    ASSERT_TRUE(g > -5.0f && g < 0.0f) << what << " " << name << ": " << g;
                    ++n;
                }
            }
            // two KDA layers, 64 channels for each of the 8 tokens
            EXPECT_EQ(n, size_t(2 * 64 * 8)) << what;
        }
    }
}

// Prompt then steps equal one pass over the same tokens (the KDA states
// and conv columns carried between micro-batches); two sequences of 3
// tokens in one batch equal each sequence decoded alone, so each short
// convolution starts from its own sequence's columns.
TEST_F(Bailing, Moe3StatesAreCarriedPerSequence) {
    const TinyModel   m     = gguf_test_files::tiny_arch_row("bailingmoe3");
    const std::string path  = write(m, "b3.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);

    ctx_ptr    steps(rodiv_init_from_model(model.get(), params()));
    const Rows stepped = run_calls(steps.get(), k_calls);
    ctx_ptr    once(rodiv_init_from_model(model.get(), params()));
    expect_rows_near(run_calls(once.get(), { rodiv_test::one_pass(k_calls) }), stepped, 1e-5, "one pass");

    // a first call of 2 tokens on each sequence, then 3 more on each in one batch
    const std::vector<int> a = { 4, 8, 15, 16, 23 }, b = { 12, 7, 1, 30, 2 };
    ctx_ptr two(rodiv_init_from_model(model.get(), params(2)));
    ASSERT_NE(two, nullptr);
    Rows got = decode_rows(two.get(), { a[0], a[1], b[0], b[1] }, { 0, 0, 1, 1 }, { 0, 1, 0, 1 });
    const Rows rest = decode_rows(two.get(), { a[2], a[3], a[4], b[2], b[3], b[4] }, { 0, 0, 0, 1, 1, 1 },
                                  { 2, 3, 4, 2, 3, 4 });
    got.insert(got.end(), rest.begin(), rest.end());
    Rows want(10);
    for (int s = 0; s < 2; ++s) {
        ctx_ptr    alone(rodiv_init_from_model(model.get(), params()));
        const auto & t   = s == 0 ? a : b;
        const Rows   r   = run_calls(alone.get(), { { t[0], t[1] }, { t[2], t[3], t[4] } });
        ASSERT_EQ(r.size(), 5u);
        // batch order: a0 a1 b0 b1 | a2 a3 a4 b2 b3 b4
        want[size_t(2 * s)]     = r[0];
        want[size_t(2 * s + 1)] = r[1];
        for (int i = 0; i < 3; ++i) {
            want[size_t(4 + 3 * s + i)] = r[size_t(2 + i)];
        }
    }
    expect_rows_near(got, want, 1e-5, "two sequences of 3 tokens");
    RodivReference ref;
    ref.model = path;
    ref.calls = { { b[0], b[1] }, { b[2], b[3], b[4] } };
    const Rows nb = reference(ref);
    ASSERT_EQ(nb.size(), 5u);
    expect_rows_near({ got[7], got[8], got[9] }, { nb[2], nb[3], nb[4] }, 1e-4, "sequence 1 against numpy");
}

// Convolutions of 2 taps (one carried column) and of 1 tap (none carried)
// give numpy's logits, prompt then steps.
TEST_F(Bailing, Moe3ShortKernels) {
    for (int kernel : { 2, 1 }) {
        TinyModel m  = gguf_test_files::tiny_arch_row("bailingmoe3");
        m.ssm_kernel = kernel;
        const std::string path  = write(m, "k" + std::to_string(kernel) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << kernel;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr) << kernel;
        RodivReference ref;
        ref.model = path;
        ref.calls = k_calls;
        expect_rows_near(run_calls(ctx.get(), k_calls), reference(ref), 1e-4, "kernel " + std::to_string(kernel));
    }
}

// The shared width without its key: the expert width times the shared
// count, or the expert width alone when the count is 0.
TEST_F(Bailing, Moe3SharedWidthDefault) {
    for (int count : { 2, 0 }) {
        TinyModel m       = gguf_test_files::tiny_arch_row("bailingmoe3");
        m.n_expert_shared = count;
        std::string err;
        model_ptr   model = load_logged(m, "b3s.gguf", &err);
        ASSERT_NE(model, nullptr) << count << ": " << err;
        EXPECT_EQ(model->hparams.n_ff_shexp, uint32_t(32 * std::max(count, 1))) << count;
        EXPECT_EQ(model->layers[1].ffn_up_shexp->ne[1], int64_t(32 * std::max(count, 1))) << count;
    }
}

// A file with the unsafe gate or a bound that is not negative fails its
// load with the condition's text, naming the class's file.
TEST_F(Bailing, Moe3GateRefusals) {
    struct Case {
        const char *                        name;
        std::function<void(GgufBuilder &)> set;
        const char *                        text;
    };
    const Case cases[] = {
        { "unsafe gate", [](GgufBuilder & b) { b.set_bool("bailingmoe3.kda.safe_gate", false); },
          "hparams.kda_safe_gate" },
        { "bound 0", [](GgufBuilder & b) { b.set_f32("bailingmoe3.kda.gate_lower_bound", 0.0f); },
          "hparams.kda_gate_lower_bound < 0.0f" },
        { "bound 2", [](GgufBuilder & b) { b.set_f32("bailingmoe3.kda.gate_lower_bound", 2.0f); },
          "hparams.kda_gate_lower_bound < 0.0f" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("bailingmoe3");
        m.extra_kv  = c.set;
        std::string err;
        model_ptr   model = load_logged(m, "g.gguf", &err);
        EXPECT_EQ(model, nullptr) << c.name;
        EXPECT_NE(err.find(c.text), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find("dezer.are/src/models/bailingmoe3"), std::string::npos) << err;
    }
    // the key written true is the default
    TinyModel m = gguf_test_files::tiny_arch_row("bailingmoe3");
    m.extra_kv  = [](GgufBuilder & b) { b.set_bool("bailingmoe3.kda.safe_gate", true); };
    std::string err;
    EXPECT_NE(load_logged(m, "t.gguf", &err), nullptr) << err;
}

// One MTP step of the NextN block against numpy's block, fed the trunk's
// unmasked NextN rows; 4 tokens of which one is an output keep 4 NextN rows
// and 1 logits row; a block offset of 1 fails the graph build with its text
// and the context drafts again at offset 0.
TEST_F(Bailing, Moe3MtpStepEqualsNumpy) {
    const TinyModel   m    = gguf_test_files::tiny_arch_row("bailingmoe3");
    const std::string path = write(m, "b3m.gguf");
    model_ptr         model = load_nextn(path);
    ASSERT_NE(model, nullptr);
    const size_t E = size_t(model->hparams.n_embd);

    const std::vector<int> prompt = { 1, 5, 9, 13 }, draft = { 5, 9, 13, 17 };
    ctx_ptr trunk(rodiv_init_from_model(model.get(), params()));
    ASSERT_NE(trunk, nullptr);
    rodiv_set_embeddings_nextn(trunk.get(), true, false);
    {
        rodiv_batch b = rodiv_batch_init(4, 0, 1);
        for (int i = 0; i < 4; ++i) {
            b.token[i]     = prompt[size_t(i)];
            b.pos[i]       = i;
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = 0;
            b.logits[i]    = i == 3;
        }
        b.n_tokens = 4;
        ASSERT_EQ(rodiv_decode(trunk.get(), b), 0);
        rodiv_batch_free(b);
    }
    Rows h;
    for (int i = 0; i < 4; ++i) {
        const float * r = rodiv_get_embeddings_nextn_ith(trunk.get(), i);
        ASSERT_NE(r, nullptr) << "every token's NextN row in the unmasked mode";
        h.emplace_back(r, r + E);
    }

    auto draft_step = [&](rodiv_context * ctx) {
        rodiv_batch_ext * b = rodiv_batch_ext_new(*ctx);
        for (size_t i = 0; i < draft.size(); ++i) {
            const int32_t   at  = rodiv_batch_ext_add_token(b, 0, draft[i]);
            const rodiv_pos pos = rodiv_pos(i);
            EXPECT_TRUE(rodiv_batch_ext_set_pos(b, at, &pos));
            EXPECT_TRUE(rodiv_batch_ext_set_embd_state(b, at, { h[i].data(), 1, uint64_t(E) }));
            EXPECT_TRUE(rodiv_batch_ext_set_output_logits(b, at, true));
        }
        const int32_t r = ctx->decode(*b);
        rodiv_batch_ext_free(b);
        return r;
    };
    RodivReference ref;
    ref.model      = path;
    ref.mtp_tokens = draft;
    ref.mtp_h      = h;
    const Rows want = reference(ref);

    ctx_ptr mtp(rodiv_init_from_model(model.get(), params(1, DADE_TYPE_F32, RODIV_CONTEXT_TYPE_MTP)));
    ASSERT_NE(mtp, nullptr);
    ASSERT_EQ(draft_step(mtp.get()), 0);
    Rows got;
    const size_t V = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(model.get())));
    for (int i = 0; i < 4; ++i) {
        const float * r = rodiv_get_logits_ith(mtp.get(), i);
        ASSERT_NE(r, nullptr);
        got.emplace_back(r, r + V);
    }
    expect_rows_near(got, want, 1e-4, "bailingmoe3 draft step");

    // 4 tokens of which the last is an output: 4 NextN rows, 1 logits row
    {
        ctx_ptr one(rodiv_init_from_model(model.get(), params(1, DADE_TYPE_F32, RODIV_CONTEXT_TYPE_MTP)));
        ASSERT_NE(one, nullptr);
        rodiv_set_embeddings_nextn(one.get(), true, false);
        rodiv_batch_ext * b = rodiv_batch_ext_new(*one);
        for (size_t i = 0; i < draft.size(); ++i) {
            const int32_t   at  = rodiv_batch_ext_add_token(b, 0, draft[i]);
            const rodiv_pos pos = rodiv_pos(i);
            EXPECT_TRUE(rodiv_batch_ext_set_pos(b, at, &pos));
            EXPECT_TRUE(rodiv_batch_ext_set_embd_state(b, at, { h[i].data(), 1, uint64_t(E) }));
            EXPECT_TRUE(rodiv_batch_ext_set_output_logits(b, at, i + 1 == draft.size()));
        }
        ASSERT_EQ(one->decode(*b), 0);
        rodiv_batch_ext_free(b);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NE(rodiv_get_embeddings_nextn_ith(one.get(), i), nullptr) << i;
        }
        const float * last = rodiv_get_logits_ith(one.get(), 3);
        ASSERT_NE(last, nullptr);
        expect_rows_near({ Rows::value_type(last, last + V) }, { want[3] }, 1e-4, "the output row alone");
        EXPECT_EQ(rodiv_get_logits_ith(one.get(), 0), nullptr);
    }

    ctx_ptr fresh(rodiv_init_from_model(model.get(), params(1, DADE_TYPE_F32, RODIV_CONTEXT_TYPE_MTP)));
    ASSERT_NE(fresh, nullptr);
    rodiv_set_nextn_layer_offset(fresh.get(), 1);
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_NE(draft_step(fresh.get()), 0) << "offset 1";
        const std::string e = log.text(DADE_LOG_LEVEL_ERROR);
        EXPECT_NE(e.find("\"nextn_layer_offset out of range\""), std::string::npos) << e;
        EXPECT_NE(e.find("dezer.are/src/models/bailingmoe3"), std::string::npos) << e;
    }
    rodiv_set_nextn_layer_offset(fresh.get(), 0);
    ASSERT_EQ(draft_step(fresh.get()), 0) << "offset 0 again";
    Rows again;
    for (int i = 0; i < 4; ++i) {
        const float * r = rodiv_get_logits_ith(fresh.get(), i);
        ASSERT_NE(r, nullptr);
        again.emplace_back(r, r + V);
    }
    expect_rows_near(again, want, 1e-4, "after the refusal");
}

}  // namespace

}  // namespace test_models_bailing
