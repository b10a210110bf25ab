// Mistral Large 4 against the numpy pass: the sparse latent attention over
// the indexer cache, with selections made in the full indexer layers and
// reused by the shared ones, layers reading another layer's latent cache,
// layers without a rotary part and the soft-capped head; the capture of
// the final rows; the load refusals of the indexer types, the KV source
// map and the latent sizes.
#include "models/mistral-large4.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "gguf.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace test_models_mistral_large4 {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::tiny_ctx_params;

// more tokens than the indexer keeps (3), so that later tokens attend sparsely
const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7, 11 };

struct MistralLarge4 : rodiv_test::TinyModelRun {};

bool has(const std::set<std::string> & nodes, const std::string & name) { return nodes.count(name) != 0; }

}  // namespace

// The kit's row (selections in layers 0 and 3, layers 1 and 3 reading the
// caches of 0 and 2, rotary parts on layers 0 and 1 only, logits capped at
// 4) and its variants, with the experts' scale companions among them,
// decode as numpy does; the graph selects, stores and turns only where the
// file says so.
TEST_F(MistralLarge4, SparseLatentLayersMatchNumpy) {
    struct Case {
        const char *     name;
        std::vector<int> types, rope, kv_src;
        float            softcap;
        bool             expert_scales;
    };
    const std::vector<Case> cases = {
        { "row", { 1, 0, 0, 1 }, { 1, 1, 0, 0 }, { 0, 0, 2, 2 }, 4.0f, false },
        { "every layer selects, owns and turns", {}, {}, {}, 4.0f, false },
        { "one selection, one cache, no rotation", { 1, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, -1.0f, false },
        { "experts with scale companions", { 1, 0, 0, 1 }, { 1, 1, 0, 0 }, { 0, 0, 2, 2 }, 4.0f, true },
    };
    for (const Case & c : cases) {
        TinyModel m     = gguf_test_files::tiny_arch_row("mistral-large4");
        m.indexer_types = c.types;
        m.rope_pattern  = c.rope;
        m.kv_source_map = c.kv_src;
        m.final_softcap = c.softcap;
        m.expert_scales = c.expert_scales;
        const std::string path  = write(m, std::string(c.name) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr) << c.name;
        const Rows     got = rodiv_test::decode_logits(ctx.get(), k_toks);
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(got, reference(ref), 1e-4, c.name);

        const std::set<std::string> nodes = rodiv_test::eval_node_names(model.get(), k_toks);
        for (int il = 0; il < 4; ++il) {
            const size_t i    = size_t(il);
            const bool   full = c.types.empty() || c.types[i] != 0;
            const bool   rope = c.rope.empty() || c.rope[i] != 0;
            const bool   own  = c.kv_src.empty() || c.kv_src[i] == il;
            const std::string at = std::string(c.name) + ", layer " + std::to_string(il);
            EXPECT_EQ(has(nodes, "indexer_score-" + std::to_string(il)), full) << at;
            EXPECT_EQ(has(nodes, "Kcur-" + std::to_string(il)), own) << at;
            EXPECT_EQ(has(nodes, "q_pe-" + std::to_string(il)), rope) << at;
            EXPECT_TRUE(has(nodes, "Qcur_ssmax-" + std::to_string(il))) << at;
        }
        EXPECT_TRUE(has(nodes, "ssmax_pos")) << c.name;
    }
}

// With the final rows asked for, entry n_layer holds every token's row
// after the last layer while the logits hold only the output rows; without
// it the other layer inputs are still whole.
TEST_F(MistralLarge4, FinalRowCaptureKeepsEveryRow) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("mistral-large4"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const int64_t E = model->hparams.n_embd;
    auto numpy = [&](bool head, int end) {
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        ref.head  = head;
        if (end >= 0) {
            ref.layer_start = 0;
            ref.layer_end   = end;
        }
        return reference(ref);
    };
    const Rows   logits  = numpy(true, -1);
    const size_t n_vocab = logits.back().size();
    for (const bool final_rows : { true, false }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr);
        rodiv_set_embeddings_layer_inp(ctx.get(), 2, true);
        rodiv_set_embeddings_layer_inp(ctx.get(), 4, final_rows);

        // only the last token is an output
        ASSERT_EQ(rodiv_test::decode_prompt(ctx.get(), k_toks), 0);
        const int32_t n = int32_t(k_toks.size());
        const std::string what = final_rows ? "with the final rows" : "without them";
        const float *     last = rodiv_get_logits_ith(ctx.get(), n - 1);
        ASSERT_NE(last, nullptr) << what;
        expect_rows_near({ std::vector<float>(last, last + n_vocab) }, { logits.back() }, 1e-4, what + ", logits");
        EXPECT_EQ(rodiv_get_logits_ith(ctx.get(), 0), nullptr) << what;

        for (const int lid : { 2, 4 }) {
            if (lid == 4 && !final_rows) {
                continue;
            }
            const float * rows = rodiv_get_embeddings_layer_inp(ctx.get(), uint32_t(lid));
            ASSERT_NE(rows, nullptr) << what << ", layer " << lid;
            const Rows want = numpy(false, lid);
            ASSERT_EQ(want.size(), k_toks.size());
            Rows got;
            for (size_t i = 0; i < k_toks.size(); ++i) {
                got.emplace_back(rows + i * size_t(E), rows + (i + 1) * size_t(E));
            }
            expect_rows_near(got, want, 1e-4, what + ", input of layer " + std::to_string(lid));
        }
    }
}

TEST_F(MistralLarge4, LoadRefusals) {
    auto set_u32 = [](const char * key, uint32_t v) {
        return [key, v](TinyModel & m) {
            m.extra_kv = [key, v](GgufBuilder & b) { b.set_u32(std::string("mistral-large4.") + key, v); };
        };
    };
    expect_refusals({
        { "mistral-large4", "a shared first layer", [](TinyModel & m) { m.indexer_types = { 0, 1, 1, 1 }; },
          "the first layer must have a full indexer" },
        { "mistral-large4", "a source after the layer",
          [](TinyModel & m) {
              m.rope_pattern  = { 1, 1, 1, 1 };
              m.kv_source_map = { 0, 2, 2, 3 };
          },
          "invalid KV source layer 2 for layer 1" },
        { "mistral-large4", "a source without its own KV",
          [](TinyModel & m) {
              m.rope_pattern  = { 1, 1, 1, 1 };
              m.kv_source_map = { 0, 0, 1, 3 };
          },
          "invalid KV source layer 1 for layer 2" },
        { "mistral-large4", "a source of the other rotary kind",
          [](TinyModel & m) { m.kv_source_map = { 0, 0, 0, 2 }; }, "invalid KV source layer 0 for layer 2" },
        { "mistral-large4", "a source outside the model",
          [](TinyModel & m) { m.kv_source_map = { 0, 0, 2, 9 }; }, "invalid KV source layer 9 for layer 3" },
        { "mistral-large4", "no latent value size", set_u32("attention.value_length_mla", 0),
          "MISTRAL_LARGE4 architecture requires MLA" },
        { "mistral-large4", "an infinite soft-cap", [](TinyModel & m) { m.final_softcap = INFINITY; },
          "mistral-large4: final_logit_softcapping must be finite" },
        { "mistral-large4", "no output matrix", [](TinyModel & m) { m.omit = "output.weight,"; },
          "output.weight" },
        { "mistral-large4", "no ssmax bias", [](TinyModel & m) { m.omit = "blk.2.attn_ssmax.bias,"; },
          "blk.2.attn_ssmax.bias" },
    });
}

}  // namespace test_models_mistral_large4
