// The NextN blocks of the MoE rows (deepseek2, glm4moe, cohere2moe, hy_v3, and
// the sparse deepseek32 and glm-dsa, whose blocks attend densely) through
// an MTP context: the trunk's NextN rows, unmasked and masked; the block's
// logits for drafted tokens fed with those rows against numpy's NextN
// block; the block's own head and norm or the model's; and the refusals of
// the MTP graph, after each of which decoding goes on.
#include "rodiv-batch-ext-ctx.h"
#include "rodiv-batch.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace test_models_mtp {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::output_rows;
using rodiv_test::Rows;

const std::vector<int> k_prompt = { 1, 5, 9, 13 };
// the tokens drafted after each prompt token, and one step more
const std::vector<int> k_draft = { 5, 9, 13, 17 };
const int              k_next  = 21;

std::vector<std::string> mtp_rows() {
    std::vector<std::string> out;
    for (const char * a : { "deepseek2", "glm4moe", "cohere2moe", "deepseek32", "glm-dsa", "hy_v3", "glm5-next" }) {
        for (const std::string & n : gguf_test_files::tiny_arch_names()) {
            if (n == a) {
                out.push_back(a);
            }
        }
    }
    return out;
}

rodiv_context_params params(int32_t ctx_type = RODIV_CONTEXT_TYPE_GENERAL) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
    p.ctx_type             = ctx_type;
    return p;
}

struct Mtp : rodiv_test::TinyModelRun {};
using rodiv_test::decode_draft;
using rodiv_test::decode_prompt;

// With unmasked NextN rows a micro-batch of 4 tokens and one output keeps 4
// NextN rows (the normed rows of every token) and 1 logits row; masked, it
// keeps 1 of each.
TEST_F(Mtp, TrunkKeepsNextNRowsOfEveryTokenOrOfTheOutputs) {
    for (const std::string & arch : mtp_rows()) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch));
        model_ptr         model = load_nextn(path);
        ASSERT_NE(model, nullptr) << arch;
        const size_t E = size_t(model->hparams.n_embd);

        RodivReference ref;
        ref.model = path;
        ref.calls = { k_prompt };
        const Rows logits = reference(ref);
        ref.head          = false;
        ref.norm          = true;
        const Rows normed = reference(ref);
        ASSERT_EQ(normed.size(), k_prompt.size());

        for (bool masked : { false, true }) {
            const std::string what = arch + (masked ? " masked" : " unmasked");
            ctx_ptr           ctx(rodiv_init_from_model(model.get(), params()));
            ASSERT_NE(ctx, nullptr) << what;
            rodiv_set_embeddings_nextn(ctx.get(), true, masked);
            ASSERT_EQ(decode_prompt(ctx.get(), k_prompt), 0) << what;
            // the one logits row
            EXPECT_EQ(rodiv_get_logits_ith(ctx.get(), 0), nullptr) << what;
            const float * last = rodiv_get_logits_ith(ctx.get(), 3);
            ASSERT_NE(last, nullptr) << what;
            expect_rows_near({ std::vector<float>(last, last + logits[3].size()) }, { logits[3] }, 1e-4,
                             what + " logits");
            // the NextN rows
            for (int i = 0; i < 4; ++i) {
                const float * h = rodiv_get_embeddings_nextn_ith(ctx.get(), i);
                if (masked && i < 3) {
                    EXPECT_EQ(h, nullptr) << what << " row " << i;
                    continue;
                }
                ASSERT_NE(h, nullptr) << what << " row " << i;
                expect_rows_near({ std::vector<float>(h, h + E) }, { normed[size_t(i)] }, 1e-4,
                                 what + " h_nextn row " + std::to_string(i));
            }
        }
    }
}

// The decisive check: drafted tokens, each fed with the trunk's NextN row of
// the token before it, give numpy's NextN block logits; a second micro-batch
// continues over the block's own cache.
TEST_F(Mtp, DraftStepsEqualTheNumpyNextNBlock) {
    struct Variant {
        const char * name;
        std::string  omit;  // NextN tensors the file leaves out
    };
    for (const std::string & arch : mtp_rows()) {
        for (const Variant & v : { Variant{ "own head and norm", "" },
                                   Variant{ "the model's head and norm",
                                            "nextn.shared_head_head,nextn.shared_head_norm,nextn.embed_tokens," } }) {
            const std::string what = arch + ", " + v.name;
            TinyModel         m    = gguf_test_files::tiny_arch_row(arch);
            m.omit                 = v.omit;
            const std::string path  = write(m, arch + (v.omit.empty() ? "-own.gguf" : "-model.gguf"));
            model_ptr         model = load_nextn(path);
            ASSERT_NE(model, nullptr) << what;
            const rodiv_layer & block = model->layers[model->hparams.n_layer()];
            EXPECT_EQ(block.nextn_shared_head_head == nullptr, !v.omit.empty()) << what;

            // the trunk's NextN rows of the prompt
            ctx_ptr trunk(rodiv_init_from_model(model.get(), params()));
            ASSERT_NE(trunk, nullptr) << what;
            rodiv_set_embeddings_nextn(trunk.get(), true, false);
            ASSERT_EQ(decode_prompt(trunk.get(), k_prompt), 0) << what;
            Rows h;
            for (int i = 0; i < 4; ++i) {
                const float * r = rodiv_get_embeddings_nextn_ith(trunk.get(), i);
                ASSERT_NE(r, nullptr);
                h.emplace_back(r, r + model->hparams.n_embd);
            }

            ctx_ptr mtp(rodiv_init_from_model(model.get(), params(RODIV_CONTEXT_TYPE_MTP)));
            ASSERT_NE(mtp, nullptr) << what;
            ASSERT_EQ(decode_draft(mtp.get(), k_draft, h, 0), 0) << what;
            Rows got = output_rows(mtp.get(), k_draft.size());
            // one step more, over the block's cache of the four
            ASSERT_EQ(decode_draft(mtp.get(), { k_next }, { h[3] }, 4), 0) << what;
            const Rows more = output_rows(mtp.get(), 1);
            got.insert(got.end(), more.begin(), more.end());

            RodivReference ref;
            ref.model      = path;
            ref.mtp_tokens = k_draft;
            ref.mtp_tokens.push_back(k_next);
            ref.mtp_h = h;
            ref.mtp_h.push_back(h[3]);
            expect_rows_near(got, reference(ref), 1e-4, what);
        }
    }
}

// The texts of an architecture's MTP checks; an empty text is a check the
// architecture does not make (Hunyuan V3 drafts with any of several blocks,
// dense or expert by its router).
struct Texts {
    std::string none, two, eh_proj, enorm, hnorm, router;
};

Texts texts_of(const std::string & arch) {
    const std::string block = "MTP block missing nextn.";
    if (arch == "deepseek2") {
        return { "check failed: hparams.n_layer_nextn > 0", "check failed: hparams.n_layer_nextn == 1",
                 "layer.nextn.eh_proj && \"" + block + "eh_proj\"", "layer.nextn.enorm && \"" + block + "enorm\"",
                 "layer.nextn.hnorm && \"" + block + "hnorm\"", "check failed: layer.ffn_gate_inp" };
    }
    if (arch == "glm5-next") {
        // one text for each missing block tensor; the block has no router check of its own
        const std::string missing = "\"GLM5-Next MTP block is missing - load the model with MTP enabled\"";
        return { "\"GLM5-Next MTP requires n_layer_nextn > 0\"", "\"GLM5-Next MTP currently supports a single NextN block\"",
                 missing, missing, missing, "" };
    }
    const std::string block_text = "\"" + block;
    if (arch == "hy_v3") {
        return { "\"HY_V3 MTP requires n_layer_nextn > 0\"", "", block_text + "eh_proj\"", block_text + "enorm\"",
                 block_text + "hnorm\"", "" };
    }
    const std::string name = arch == "glm4moe"      ? "GLM4_MOE"
                             : arch == "deepseek32" ? "DEEPSEEK32"
                             : arch == "glm-dsa"    ? "GLM_DSA"
                                                    : "COHERE2MOE";
    return { "\"" + name + " MTP requires n_layer_nextn > 0\"",
             "\"" + name + " MTP currently only supports a single MTP block\"", "\"" + block + "eh_proj\"",
             "\"" + block + "enorm\"", "\"" + block + "hnorm\"", "\"MTP block missing ffn_gate_inp\"" };
}

// Each refusal fails the MTP graph's build with its text, naming the
// architecture's file, and the context decodes the next micro-batch.
TEST_F(Mtp, RefusalsFailTheGraphAndDecodingGoesOn) {
    for (const std::string & arch : mtp_rows()) {
        const Texts       t      = texts_of(arch);
        const std::string source = "dezer.are/src/models/" + std::string(arch == "glm4moe" ? "glm4-moe"
                                                                         : arch == "hy_v3" ? "hy-v3"
                                                                                           : arch);
        const std::string path   = write(gguf_test_files::tiny_arch_row(arch));
        model_ptr         model  = load_nextn(path);
        ASSERT_NE(model, nullptr) << arch;
        const Rows h(4, std::vector<float>(size_t(model->hparams.n_embd), 0.25f));

        // a block's tensor taken away, then given back
        rodiv_layer & block = model->layers[model->hparams.n_layer()];
        struct Missing {
            const char *     what;
            dade_tensor **   slot;
            std::string      text;
        };
        for (const Missing & c : { Missing{ "eh_proj", &block.nextn_eh_proj, t.eh_proj },
                                   Missing{ "enorm", &block.nextn_enorm, t.enorm },
                                   Missing{ "hnorm", &block.nextn_hnorm, t.hnorm },
                                   Missing{ "router", &block.ffn_gate_inp, t.router } }) {
            if (c.text.empty()) {
                continue;
            }
            const std::string what = arch + " without " + c.what;
            ctx_ptr           mtp(rodiv_init_from_model(model.get(), params(RODIV_CONTEXT_TYPE_MTP)));
            ASSERT_NE(mtp, nullptr) << what;
            dade_tensor * kept = *c.slot;
            *c.slot            = nullptr;
            {
                rodiv_test::RodivLogCapture log;
                EXPECT_NE(decode_draft(mtp.get(), k_draft, h, 0), 0) << what;
                const std::string err = log.text(DADE_LOG_LEVEL_ERROR);
                EXPECT_NE(err.find(c.text), std::string::npos) << what << ": " << err;
                EXPECT_NE(err.find(source), std::string::npos) << what << ": " << err;
            }
            *c.slot = kept;
            EXPECT_EQ(decode_draft(mtp.get(), k_draft, h, 0), 0) << what << ", given back";
        }

        // a micro-batch of a token and an embedding row
        {
            ctx_ptr           mtp(rodiv_init_from_model(model.get(), params(RODIV_CONTEXT_TYPE_MTP)));
            rodiv_batch_ext * b   = rodiv_batch_ext_new(*mtp);
            const rodiv_pos   p0 = 0, p1 = 1;
            const int32_t     i0 = rodiv_batch_ext_add_token(b, 0, 3);
            const int32_t     i1 = rodiv_batch_ext_add_embd(b, 0, { h[0].data(), 1, uint64_t(h[0].size()) });
            rodiv_batch_ext_set_pos(b, i0, &p0);
            rodiv_batch_ext_set_pos(b, i1, &p1);
            for (int32_t i : { i0, i1 }) {
                rodiv_batch_ext_set_embd_state(b, i, { h[0].data(), 1, uint64_t(h[0].size()) });
                rodiv_batch_ext_set_output_logits(b, i, true);
            }
            rodiv_test::RodivLogCapture log;
            EXPECT_NE(mtp->decode(*b), 0) << arch << " mixed";
            // the MTP context refuses such a batch before any graph; the
            // graph's own check stands behind it
            EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("does not support batches mixing token and embedding entries"),
                      std::string::npos)
                << log.text();
            rodiv_batch_ext_free(b);
            EXPECT_EQ(decode_draft(mtp.get(), k_draft, h, 0), 0) << arch << " after the mixed batch";
        }

        // entries without the hidden row they follow
        {
            ctx_ptr     mtp(rodiv_init_from_model(model.get(), params(RODIV_CONTEXT_TYPE_MTP)));
            rodiv_batch b = rodiv_batch_init(2, 0, 1);
            for (int i = 0; i < 2; ++i) {
                b.token[i]     = 3 + i;
                b.pos[i]       = i;
                b.n_seq_id[i]  = 1;
                b.seq_id[i][0] = 0;
                b.logits[i]    = 1;
            }
            b.n_tokens = 2;
            {
                rodiv_test::RodivLogCapture log;
                EXPECT_NE(rodiv_decode(mtp.get(), b), 0) << arch << " without hidden rows";
                EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("an MTP context needs the hidden row each entry follows"),
                          std::string::npos)
                    << log.text();
            }
            rodiv_batch_free(b);
            EXPECT_EQ(decode_draft(mtp.get(), k_draft, h, 0), 0) << arch << " after entries without rows";
        }

        // a block offset past the one block
        if (arch == "glm4moe" || arch == "deepseek32" || arch == "glm-dsa" || arch == "hy_v3") {
            ctx_ptr mtp(rodiv_init_from_model(model.get(), params(RODIV_CONTEXT_TYPE_MTP)));
            ASSERT_NE(mtp, nullptr);
            rodiv_set_nextn_layer_offset(mtp.get(), 1);
            {
                rodiv_test::RodivLogCapture log;
                EXPECT_NE(decode_draft(mtp.get(), k_draft, h, 0), 0) << "offset 1";
                EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("\"nextn_layer_offset out of range [0, n_layer_nextn)\""),
                          std::string::npos)
                    << log.text();
            }
            rodiv_set_nextn_layer_offset(mtp.get(), 0);
            EXPECT_EQ(decode_draft(mtp.get(), k_draft, h, 0), 0) << "offset 0 again";
        }

        // a model that has lost its block: the graph's own check
        {
            ctx_ptr mtp(rodiv_init_from_model(model.get(), params(RODIV_CONTEXT_TYPE_MTP)));
            ASSERT_NE(mtp, nullptr) << arch;
            model->hparams.n_layer_nextn = 0;
            {
                rodiv_test::RodivLogCapture log;
                EXPECT_NE(decode_draft(mtp.get(), k_draft, h, 0), 0) << arch << " without its block";
                EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find(t.none), std::string::npos) << log.text();
            }
            model->hparams.n_layer_nextn = 1;
            EXPECT_EQ(decode_draft(mtp.get(), k_draft, h, 0), 0) << arch << " with its block again";
        }

        // files without the block (no MTP context is made for them), or with two
        struct Blocks {
            int         n_nextn;
            std::string text;
        };
        for (const Blocks & c : { Blocks{ 0, "context type MTP requested but model doesn't contain MTP layers" },
                                  Blocks{ 2, t.two } }) {
            TinyModel m = gguf_test_files::tiny_arch_row(arch);
            m.n_nextn   = c.n_nextn;
            model_ptr other = load_nextn(write(m, arch + "-" + std::to_string(c.n_nextn) + ".gguf"));
            ASSERT_NE(other, nullptr) << arch << " " << c.n_nextn;
            rodiv_test::RodivLogCapture log;
            ctx_ptr mtp(rodiv_init_from_model(other.get(), params(RODIV_CONTEXT_TYPE_MTP)));
            if (c.text.empty()) {
                // a block the architecture drafts with: the second one too
                ASSERT_NE(mtp, nullptr) << arch << " " << c.n_nextn;
                EXPECT_EQ(decode_draft(mtp.get(), k_draft, h, 0), 0) << arch << " " << c.n_nextn << ": " << log.text();
                rodiv_set_nextn_layer_offset(mtp.get(), 1);
                EXPECT_EQ(decode_draft(mtp.get(), k_draft, h, 4), 0) << arch << " offset 1: " << log.text();
                continue;
            }
            if (mtp) {
                EXPECT_NE(decode_draft(mtp.get(), k_draft, h, 0), 0) << arch << " " << c.n_nextn;
            }
            EXPECT_NE(log.text().find(c.text), std::string::npos) << arch << " " << c.n_nextn << ": " << log.text();
        }
    }
}

}  // namespace

}  // namespace test_models_mtp
