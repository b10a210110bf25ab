// The Clover-MoE class over the hybrid memory, against the numpy pass of
// tests/reference/lm_forward.py (its gated delta-net and gated attention
// layers): the kit's row, with and without the shared expert, decoded in
// one batch and token by token; the layer kinds from the interval; the
// labels; the load refusals with their texts.
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_clover_moe {

using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

struct Clover : rodiv_test::TinyModelRun {};

rodiv_context_params params() { return rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 1); }

const std::vector<int> k_prompt = { 1, 5, 9, 13, 17, 21, 25, 3, 7, 11 };

}  // namespace

// One batch, and one token at a time, equal numpy; without shared experts
// the file has none of their tensors and the output is the routed mixture.
TEST_F(Clover, LogitsMatchTheNumpyPass) {
    for (int shared : { 1, 0 }) {
        TinyModel m       = gguf_test_files::tiny_arch_row("clover_moe");
        m.n_expert_shared = shared;
        const std::string path  = write(m, "s" + std::to_string(shared) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << shared;
        gguf_test_files::RodivReference ref;
        ref.model       = path;
        ref.calls       = { k_prompt, { 2 }, { 30 } };
        const Rows want = reference(ref);
        ctx_ptr    one(rodiv_init_from_model(model.get(), params()));
        expect_rows_near(rodiv_test::run_calls(one.get(), ref.calls), want, 1e-4,
                         "one batch, shared " + std::to_string(shared));
        ctx_ptr each(rodiv_init_from_model(model.get(), params()));
        expect_rows_near(rodiv_test::run_calls(each.get(), rodiv_test::one_by_one(ref.calls)), want, 1e-4,
                         "token by token, shared " + std::to_string(shared));
    }
}

// Interval 4 over 8 layers: full attention at 3 and 7; 40 layers are
// "35B.A3B", 48 "?B".
TEST_F(Clover, LayerKindsAndLabels) {
    {
        TinyModel m          = gguf_test_files::tiny_arch_row("clover_moe");
        m.n_layer            = 8;
        m.full_attn_interval = 4;
        model_ptr model      = load(write(m, "k8.gguf"), 0, 0, true, true, true);
        ASSERT_NE(model, nullptr);
        for (uint32_t il = 0; il < 8; ++il) {
            EXPECT_EQ(model->hparams.is_recr(il), il != 3 && il != 7) << il;
        }
    }
    for (int n : { 40, 48 }) {
        TinyModel m     = gguf_test_files::tiny_arch_row("clover_moe");
        m.n_layer       = n;
        model_ptr model = load(write(m, "n" + std::to_string(n) + ".gguf"), 0, 0, true, true, true);
        ASSERT_NE(model, nullptr) << n;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(n == 40 ? "35B.A3B" : "?B"), std::string::npos) << desc;
    }
}

// What a file gives that the class cannot run fails the load with its text.
TEST_F(Clover, LoadRefusals) {
    auto u32 = [](const char * key, uint32_t v) {
        return [key, v](TinyModel & m) {
            m.extra_kv = [key, v](gguf_test_files::GgufBuilder & b) { b.set_u32(std::string("clover_moe.") + key, v); };
        };
    };
    expect_refusals({
        { "clover_moe", "every layer recurrent", [](TinyModel & m) { m.recurrent_layers = { 1, 1, 1, 1 }; },
          "Clover requires both full and linear attention layers" },
        { "clover_moe", "no recurrent layer", [](TinyModel & m) { m.recurrent_layers = { 0, 0, 0, 0 }; },
          "Clover requires both full and linear attention layers" },
        { "clover_moe", "interval 0", u32("full_attention_interval", 0),
          "Clover requires a positive full attention interval" },
        { "clover_moe", "inner width", u32("ssm.inner_size", 60), "Clover has invalid gated delta net dimensions" },
        { "clover_moe", "value heads not a multiple of the key heads", u32("ssm.group_count", 3),
          "Clover has invalid gated delta net dimensions" },
        { "clover_moe", "unequal head sizes", u32("attention.value_length", 8),
          "Clover requires equal key and value head sizes" },
        { "clover_moe", "no experts", [](TinyModel & m) { m.n_expert = 0; }, "n_expert must be > 0" },
    });
}

}  // namespace test_models_clover_moe
