// The hyper-parameter helpers architecture classes share, read from files
// made with the GGUF file builder: the per-layer SwiGLU limits of the expert
// and of the dense and shared blocks (one value for every layer, one per
// layer, a wrong-length list, a missing key) and the group normalisation
// parameters.
#include "rodiv_test_arch.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include "rodiv-model-loader.h"

#include <gtest/gtest.h>

#include <functional>

namespace test_rodiv_arch_hparams {

namespace {

using gguf_test_files::GgufBuilder;
using gguf_test_files::TinyModel;
using rodiv_test::thrown_text;

// Owns a temporary directory for as long as it lives. The tests declare it before the loader, so
// the loader is destroyed first and the directory is removed after that.
struct File {
    std::string dir = gguf_test::make_temp_dir();
    ~File() { gguf_test_files::remove_dir(dir); }

    // The tiny 3-layer model's metadata plus the keys `extra` sets.
    std::unique_ptr<rodiv_model_loader> open(const std::function<void(GgufBuilder &)> & extra) {
        TinyModel m;
        // The layer count against which the lengths of per-layer lists are measured.
        m.n_layer = 3;
        GgufBuilder b;
        gguf_test_files::tiny_rodiv_kv(b, m);
        b.add_tensors(gguf_test_files::tiny_rodiv_tensors(m));
        // Runs after the standard keys have been set, so a test states only what it wants to add.
        extra(b);
        const std::string path = dir + "/m.gguf";
        EXPECT_TRUE(b.write(path));
        // Only the metadata matters to these tests, so the loader is used on its own and no model
        // is loaded through it.
        return std::make_unique<rodiv_model_loader>(nullptr, nullptr, nullptr, path, std::vector<std::string>{},
                                                    nullptr, RODIV_LOAD_MODE_NONE, false, false, false, false,
                                                    nullptr, nullptr);
    }
};

// Stands in for a model that is being loaded. The helpers read one value per layer and take the
// number from hparams, so it is set by hand to match the file's three layers.
struct Model : rodiv_test::rodiv_model_test_rodiv {
    Model() : rodiv_model_test_rodiv(rodiv_model_default_params()) { hparams.n_layer_all = 3; }
};

std::vector<float> first3(const std::array<float, RODIV_MAX_LAYERS> & a) { return {a[0], a[1], a[2]}; }

TEST(ArchHparams, SwigluLimitsPerLayer) {
    // exp_required makes just the expert key mandatory. The vectors are compared only when error
    // is empty.
    struct Case {
        const char *                      name;
        std::function<void(GgufBuilder &)> keys;
        bool                              exp_required;
        std::vector<float>                exp, shexp;
        std::string                       error;  // empty: loads
    };
    // A single 7.0 spreads to all three layers, while a list has to have exactly one value per
    // layer: two values for three layers are refused, not filled up. A missing optional key leaves
    // 0, which means no limit.
    const Case cases[] = {
        {"one_value_for_every_layer",
         [](GgufBuilder & b) { b.set_f32("rodiv.swiglu_clamp_exp", 7.0f); }, false, {7, 7, 7}, {0, 0, 0}, ""},
        {"one_value_per_layer",
         [](GgufBuilder & b) {
             b.set_arr_f32("rodiv.swiglu_clamp_exp", {0.0f, 2.5f, 10.0f});
             b.set_arr_f32("rodiv.swiglu_clamp_shexp", {1.0f, 0.0f, 3.0f});
         },
         false, {0, 2.5f, 10}, {1, 0, 3}, ""},
        {"absent_keys_leave_no_limit", [](GgufBuilder &) {}, false, {0, 0, 0}, {0, 0, 0}, ""},
        {"list_shorter_than_the_layers",
         [](GgufBuilder & b) { b.set_arr_f32("rodiv.swiglu_clamp_shexp", {1.0f, 2.0f}); }, false, {}, {},
         "key rodiv.swiglu_clamp_shexp has wrong array length; expected 3, got 2"},
        {"required_and_absent", [](GgufBuilder &) {}, true, {}, {},
         "key not found in model: rodiv.swiglu_clamp_exp"},
    };
    for (const auto & c : cases) {
        File  f;
        auto  ml = f.open(c.keys);
        Model m;
        // The last argument leaves the shared-expert key optional in every case. The text is empty
        // when nothing is thrown.
        const std::string err = thrown_text([&] { m.load_swiglu_clamps(*ml, c.exp_required, false); });
        EXPECT_EQ(err, c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(first3(m.hparams.swiglu_clamp_exp), c.exp) << c.name;
            EXPECT_EQ(first3(m.hparams.swiglu_clamp_shexp), c.shexp) << c.name;
            EXPECT_EQ(m.hparams.swiglu_clamp_exp[3], 0.0f) << c.name;  // past the model's layers
        }
    }
}

TEST(ArchHparams, GroupNormEpsilonAndGroups) {
    {
        File  f;
        auto  ml = f.open([](GgufBuilder & b) {
            b.set_f32("rodiv.attention.group_norm_epsilon", 1e-6f);
            b.set_u32("rodiv.attention.group_norm_groups", 32);
        });
        Model m;
        m.load_group_norm(*ml);
        EXPECT_EQ(m.hparams.f_norm_group_eps, 1e-6f);
        EXPECT_EQ(m.hparams.n_norm_groups, 32u);
    }
    File  f;
    auto  ml = f.open([](GgufBuilder & b) { b.set_f32("rodiv.attention.group_norm_epsilon", 1e-6f); });
    Model m;
    // The epsilon alone is not enough: there is no default for the number of groups, so its
    // absence is an error.
    EXPECT_EQ(thrown_text([&] { m.load_group_norm(*ml); }), "key not found in model: rodiv.attention.group_norm_groups");
}

}  // namespace

}  // namespace test_rodiv_arch_hparams
