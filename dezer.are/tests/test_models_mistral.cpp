// The Mistral classes: Mistral 3's attention temperature (none at scale 0,
// a load refusal without a YaRN context), its conditioning row and the ada
// scaling of dense feed-forward inputs (never on expert layers, nor on a
// layer without its pair), against the numpy pass at positions across the
// temperature's steps; the size labels; Mistral 4 as the DeepSeek-V2 class.
#include "models/mistral3.h"
#include "rodiv-context.h"
#include "rodiv-graph.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace test_models_mistral {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::tiny_ctx_params;

// positions 0-9: the temperature steps at 4 and 8
const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7, 11 };

struct Mistral : rodiv_test::TinyModelRun {
    struct Built {
        const rodiv_model_mistral3::input_t_cond * t_cond = nullptr;
        bool                                       temperature = false;
        std::set<std::string>                      nodes;
    };

    // decodes k_toks through m (every row an output) against numpy's rows,
    // and tells which inputs and nodes the graph held
    Built expect_numpy(const TinyModel & m, const std::string & name) {
        Built             out;
        const std::string path  = write(m, name + ".gguf");
        model_ptr         model = load(path);
        EXPECT_NE(model, nullptr) << name;
        if (!model) {
            return out;
        }
        out.nodes = rodiv_test::eval_node_names(model.get(), k_toks);
        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        EXPECT_NE(ctx, nullptr) << name;
        const Rows     got = rodiv_test::decode_logits(ctx.get(), k_toks);
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(got, reference(ref), 1e-4, name);
        for (const auto & inp : ctx->get_gf_res_prev()->inputs) {
            if (auto * t = dynamic_cast<const rodiv_model_mistral3::input_t_cond *>(inp.get())) {
                // the row outlives the context only as a copy
                kept       = *t;
                out.t_cond = &kept;
            }
            out.temperature |= dynamic_cast<const llm_graph_input_attn_temp *>(inp.get()) != nullptr;
        }
        return out;
    }
    rodiv_model_mistral3::input_t_cond kept{ 0, 0 };
};

}  // namespace

// Element i of the row is cos(d f_i), element h + i sin(d f_i), an odd
// width's last element 0; a delay of 0 gives ones, then zeros.
TEST_F(Mistral, ConditioningRowOfTheDelay) {
    const rodiv_model_mistral3::input_t_cond zero(0, 6);
    EXPECT_EQ(zero.values, std::vector<float>({ 1, 1, 1, 0, 0, 0 }));
    for (int64_t n : { 8, 7 }) {
        const rodiv_model_mistral3::input_t_cond row(3, n);
        ASSERT_EQ(row.values.size(), size_t(n));
        const int64_t h = n / 2;
        for (int64_t i = 0; i < h; ++i) {
            const double f = std::pow(10000.0, -double(i) / double(h));
            EXPECT_NEAR(row.values[size_t(i)], std::cos(3.0 * f), 1e-7) << n << " " << i;
            EXPECT_NEAR(row.values[size_t(h + i)], std::sin(3.0 * f), 1e-7) << n << " " << i;
        }
        if (n % 2 == 1) {
            EXPECT_EQ(row.values.back(), 0.0f);
        }
    }
}

// The temperature and the ada scaling each appear only where the file asks
// for them, and the logits follow numpy in every case.
TEST_F(Mistral, TemperatureAndAdaFollowTheFile) {
    struct Case {
        const char * name;
        float        temp_scale;
        int          n_expert;
        const char * omit;  // ada tensors left out of layers 1 and 2
        bool         t_cond, ada_node;
    };
    for (const Case & c : {
             Case{ "temperature and ada", 0.5f, 0, "", true, true },
             Case{ "no temperature", 0.0f, 0, "", true, true },
             Case{ "experts", 0.5f, 4, "", true, false },
             Case{ "no ada", 0.5f, 0, "ffn_norm_ada_down.weight,ffn_norm_ada_up.weight,", false, false },
         }) {
        TinyModel m  = gguf_test_files::tiny_arch_row("mistral3");
        m.temp_scale = c.temp_scale;
        m.omit       = c.omit;
        if (c.n_expert > 0) {
            m.n_expert      = c.n_expert;
            m.n_expert_used = 2;
        }
        const Built b = expect_numpy(m, c.name);
        EXPECT_EQ(b.temperature, c.temp_scale != 0.0f) << c.name;
        EXPECT_EQ(b.nodes.count("Qcur_attn_temp_scaled-0") != 0, c.temp_scale != 0.0f) << c.name;
        EXPECT_EQ(b.t_cond != nullptr, c.t_cond) << c.name;
        EXPECT_EQ(b.nodes.count("ffn_norm_ada-0") != 0, c.ada_node) << c.name;
        if (b.t_cond) {
            EXPECT_EQ(b.t_cond->values, rodiv_model_mistral3::input_t_cond(3, m.n_embd).values) << c.name;
        }
    }
}

// A pair in layer 0 alone still makes the conditioning input; the layers
// without their pair keep their input as it is (numpy skips them too).
TEST_F(Mistral, AdaPairOnlyInLayerZero) {
    TinyModel m     = gguf_test_files::tiny_arch_row("mistral3");
    m.ada_width     = 0;
    const int64_t E = m.n_embd;
    gguf_test_files::TensorSpec down{ "blk.0.ffn_norm_ada_down.weight", DADE_TYPE_F32, { E, 32 }, true };
    gguf_test_files::TensorSpec up{ "blk.0.ffn_norm_ada_up.weight", DADE_TYPE_F32, { 32, E }, true };
    down.scale = up.scale = 0.3f;
    m.extra_tensors       = { down, up };
    const Built b         = expect_numpy(m, "layer 0 only");
    EXPECT_NE(b.t_cond, nullptr);
    EXPECT_EQ(b.nodes.count("ffn_norm_ada-0"), 1u);
    EXPECT_EQ(b.nodes.count("ffn_norm_ada-1"), 0u);
}

TEST_F(Mistral, LoadRefusals) {
    expect_refusals({
        { "mistral3", "temperature without a YaRN context", [](TinyModel & m) { m.temp_length = 0; },
          "invalid n_ctx_orig_yarn for attention temperature scaling" },
    });
}

TEST_F(Mistral, SizeLabels) {
    for (const auto & [n_layer, label] : std::vector<std::pair<int, std::string>>{
             { 26, "3B" }, { 34, "8B" }, { 40, "14B" }, { 3, "?B" } }) {
        TinyModel m  = gguf_test_files::tiny_arch_row("mistral3");
        m.n_layer    = n_layer;
        m.ada_width  = 0;
        model_ptr model = load(write(m, "l" + std::to_string(n_layer) + ".gguf"), 0, 0, true, true, true);
        ASSERT_NE(model, nullptr) << n_layer;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(label), std::string::npos) << n_layer << ": " << desc;
    }
}

// Mistral 4 is the DeepSeek-V2 class: its NextN block loads and drafts.
TEST_F(Mistral, Mistral4IsTheDeepSeek2Class) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("mistral4"));
    model_ptr         model = load_nextn(path);
    ASSERT_NE(model, nullptr);
    EXPECT_NE(dynamic_cast<rodiv_model_deepseek2 *>(model.get()), nullptr);
}

}  // namespace test_models_mistral
