// Z-Image L2P: the patch and key/value detection as a table and its debug
// line; the weights no model (or no local decoder) can take, refused at
// construction with their messages; the declared tensors of the fixture
// writer's tiny model; the model (trunk and local decoder) against
// tests/reference/l2p_reference.py (numpy) on a non-square image; the
// runner's refusals (reference images, no caption, a size that is not made
// of whole patches), each an error line and an empty result.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/image_runner_checks.h"
#include "support/recording_residency.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/z_image_l2p/z_image_l2p_runner.h"
#include "model_loader.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_z_image_l2p {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::LogCapture;
using ZImageL2P::ZImageL2PConfig;

using flux_test::kPrefix;
using image_test::P;

// the sizes of the published model's first layer
std::vector<dv_test::CatalogueEntry> full_size(int64_t embedder_in) {
    // The width 768 stands for 3 channels times a 16 x 16 patch, 3072 for 3 times 32 x 32. The
    // highest layer index, 29, gives 30 layers, and the hidden size 3840 over the q_norm width 128
    // gives 30 heads. No key or value tensor is listed, so the key/value head count can only
    // follow the query's.
    return { { P("x_embedder.weight"), { embedder_in, 3840 } },
             { P("cap_embedder.1.weight"), { 2560, 3840 } },
             { P("layers.0.attention.q_norm.weight"), { 128 } },
             { P("layers.29.ffn_norm1.weight"), { 3840 } },
             { P("local_decoder.out_conv.weight"), { 1, 1, 64, 3 } } };
}

// Detection only reads sizes and does not judge them: a patch of 32 comes out here as a normal
// result, and the same weights are refused in the construction test below.
TEST(ZImageL2PConfig, DetectionTable) {
    // separate q/k/v converted: the query under the fused name, key and
    // value as its parts 1 and 2
    auto with_kv = [](std::vector<dv_test::CatalogueEntry> e) {
        // With heads of 128 the query's 3840 makes 30 heads and the key's 1280 makes 10. The parts
        // therefore have to win over the head count derived from the hidden size, or this case
        // would report 30.
        e.push_back({ P("layers.0.attention.qkv.weight"), { 3840, 3840 } });
        e.push_back({ P("layers.0.attention.qkv.weight.1"), { 3840, 1280 } });
        e.push_back({ P("layers.0.attention.qkv.weight.2"), { 3840, 1280 } });
        return e;
    };
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        int32_t                              patch;
        int64_t                              kv;
    };
    const std::vector<Case> cases = {
        { "patch_16", full_size(768), 16, 30 },
        { "patch_32", full_size(3072), 32, 30 },
        { "kv_from_the_split_projection", with_kv(full_size(768)), 16, 10 },
        // without an embedder the decoder's patch stays
        { "no_embedder",
          { { P("layers.0.attention.q_norm.weight"), { 128 } }, { P("layers.29.ffn_norm1.weight"), { 3840 } } }, 16,
          30 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const ZImageL2PConfig c = ZImageL2PConfig::detect_from_weights(catalogue(k.entries), kPrefix);
        EXPECT_EQ(c.patch_size, k.patch);
        EXPECT_EQ(c.num_kv_heads, k.kv);
        EXPECT_EQ(c.in_channels, 3);
        EXPECT_EQ(c.out_channels, 3);
        EXPECT_EQ(c.num_layers, 30);
    }
    // The capture starts after the loop, which has already run detection on these same weights, so
    // the count of one belongs to the single call below.
    LogCapture log;
    ZImageL2PConfig::detect_from_weights(catalogue(with_kv(full_size(768))), kPrefix);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "z_image_l2p: patch_size = 16, in_channels = 3, num_heads = 30, num_kv_heads = 10"),
              1u);
}

// These weights have to fail while the runner is being built, before any compute call, and the
// thrown text must match because it names the tensor or size at fault.
TEST(ZImageL2PConfig, WeightsNoModelCanTakeFailTheConstruction) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::string                          message;
    };
    // Each entry breaks one rule. For 770 no whole patch fits, as 3 x 16 x 16 is 768 and 3 x 17 x
    // 17 is 867; 300 leaves 44 after two heads of 128; 256 does divide by 64, so that case gets
    // past the multiple rule and reaches the rotary one; block 4095 would be the last index
    // allowed.
    const std::vector<Case> cases = {
        { "patch_32", full_size(3072),
          "z_image_l2p: patch_size 32 is not 16: the local decoder reduces the image by 16" },
        // fewer than 3 inputs: a patch of 0, refused before anything divides by it
        { "embedder_of_2", full_size(2),
          "z_image_l2p: x_embedder.weight takes 2 inputs, which are not the 3 channels of a square patch" },
        { "embedder_of_770", full_size(770),
          "z_image_l2p: x_embedder.weight takes 770 inputs, which are not the 3 channels of a square patch" },
        { "hidden_not_multiple",
          { { P("x_embedder.weight"), { 768, 300 } }, { P("layers.0.attention.q_norm.weight"), { 128 } } },
          "z_image: hidden_size 300 is not a multiple of head_dim 128" },
        { "head_64", { { P("x_embedder.weight"), { 768, 256 } }, { P("layers.0.attention.q_norm.weight"), { 64 } } },
          "z_image: head_dim 64 must equal the rotary axes' 128" },
        { "block_4096", { { P("layers.4096.ffn_norm1.weight"), { 256 } } },
          "z_image: block index 4096 of 'model.diffusion_model.layers.4096.ffn_norm1.weight' is not below 4096" },
    };
    dade_backend_t cpu     = dv_backend_cpu_init();
    auto           manager = std::make_shared<dv_test::RecordingResidencyManager>();
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const TensorStorageMap map = catalogue(k.entries);
        // The map is declared outside the lambda, so it outlives a runner that is built against
        // expectation and destroyed at the lambda's end.
        image_test::expect_throws([&] { ZImageL2P::ZImageL2PRunner r(cpu, map, kPrefix, manager); }, k.message);
    }
    dade_backend_free(cpu);
}

// -- the model --

struct Loaded : image_test::FixtureRunner<ZImageL2P::ZImageL2PRunner> {
    Loaded() {
        // The tensors are named with the same prefix the runner looks them up under; with two
        // different prefixes the runner would find none of its weights.
        load(dv_fixture::z_image_l2p_tensors(dv_fixture::ZImageFixture{}, kPrefix), 77, kPrefix,
             [&](const TensorStorageMap & stored) {
                 return std::make_unique<ZImageL2P::ZImageL2PRunner>(cpu, stored, kPrefix, manager);
             });
    }

    // Runs the numpy script on the loaded fixture's own path with the inputs given to the runner,
    // so a difference in the results comes from the computation and not from other weights.
    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context) {
        return flux_test::model_reference_out("l2p_reference.py", dir.path, path, x, t, context);
    }
};

TEST(ZImageL2PModel, DeclaresEveryFixtureTensorWithItsShape) {
    const auto              tensors = dv_fixture::z_image_l2p_tensors(dv_fixture::ZImageFixture{}, kPrefix);
    std::vector<dv_test::CatalogueEntry> entries;
    for (const dv_fixture::FixtureTensor & t : tensors) {
        entries.push_back({ t.name, t.ne, t.type });
    }
    const TensorStorageMap map = catalogue(entries);
    ZImageL2PConfig        c   = ZImageL2PConfig::detect_from_weights(map, kPrefix);
    // The model is built straight from the config here, without the runner, so the checks are
    // called by hand; a config that fails them ends the test before init uses it.
    ASSERT_NO_THROW(c.validate());
    // The context's size is counted in tensor overheads, 1024 of them, which bounds how many
    // tensors the model can declare in this test. A much larger fixture needs a larger number.
    dade_init_params ip  = { 1024 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(ip);
    ZImageL2P::ZImageL2PModel model(c);
    model.init(ctx, map, kPrefix);
    std::map<std::string, dade_tensor *> params;
    model.get_param_tensors(params, kPrefix);
    // Equal counts together with the lookup of each name below work in both directions: a tensor
    // the model lacks fails its lookup, and one it declares beyond the fixture's makes the counts
    // differ.
    EXPECT_EQ(params.size(), tensors.size());
    for (const dv_fixture::FixtureTensor & t : tensors) {
        SCOPED_TRACE(t.name);
        // This must stop the test on a missing name, since operator[] on the map would insert a
        // null pointer and the shape check would dereference it.
        ASSERT_EQ(params.count(t.name), 1u);
        for (size_t d = 0; d < t.ne.size(); ++d) {
            EXPECT_EQ(params[t.name]->ne[d], t.ne[d]);
        }
        EXPECT_EQ(params[t.name]->type, t.type);
    }
    // The comparison above could not notice a final layer that fixture and model both had, so its
    // absence is checked by name: the local decoder takes its place.
    EXPECT_EQ(params.count(P("final_layer.linear.weight")), 0u);
    dade_free(ctx);
}

TEST(ZImageL2PModel, TrunkAndLocalDecoderEqualNumpy) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "z_image_l2p");
    EXPECT_EQ(m.runner->config.patch_size, 16);
    EXPECT_EQ(m.runner->config.num_kv_heads, 1);
    struct Case {
        const char * name;
        int64_t      W, H, L;
        float        t;
    };
    const std::vector<Case> cases = {
        // 3 x 2 patches (each level of the decoder non-square), 7 text tokens padded to 32
        { "wide", 48, 32, 7, 650.0f },
        // 2 x 4 patches, text past 32
        { "tall", 32, 64, 40, 120.0f },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The order is width, height, channels, batch. The three channels are pixels, not latents,
        // so the output must have the input's exact shape. Fixed seeds give the same input on each
        // run, and the context's 64 is the text width of the tiny model.
        dv::Tensor<float> x       = flux_test::seeded({ k.W, k.H, 3, 1 }, 21);
        dv::Tensor<float> context = flux_test::seeded({ 64, k.L }, 22);
        dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ k.t });
        DiffusionParams         p    = image_test::image_inputs(x, t, context);
        const dv::Tensor<float> got  = m.runner->compute(2, p);
        const dv::Tensor<float> want = m.reference(x, t, context);
        image_test::expect_reference_output(got, want, { k.W, k.H, 3, 1 });
    }
}

TEST(ZImageL2PRunner, RefusalsAreAnErrorLineAndAnEmptyResult) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    // A valid image of 2 x 1 patches, so each case below that uses it fails for its own reason and
    // not for its size.
    dv::Tensor<float>              x       = flux_test::seeded({ 32, 16, 3, 1 }, 21);
    dv::Tensor<float>              context = flux_test::seeded({ 64, 5 }, 22);
    dv::Tensor<float>              t       = dv::Tensor<float>::from_vector({ 500.0f });
    dv::Tensor<float>              empty;
    std::vector<dv::Tensor<float>> refs    = { flux_test::seeded({ 32, 16, 3, 1 }, 23) };
    std::vector<dv::Tensor<float>> no_refs;
    // 40 is two patches and 8 pixels over, while the 24 of the next image is one patch and 8 over.
    // One breaks the width alone and the other the height alone, so both sides must be checked.
    dv::Tensor<float>              x_40    = flux_test::seeded({ 40, 16, 3, 1 }, 21);
    dv::Tensor<float>              x_24    = flux_test::seeded({ 32, 24, 3, 1 }, 21);
    struct Case {
        const char *                     name;
        // Null pointers stand for inputs the caller did not set, which is why a missing context
        // and an empty one are separate cases with the same message.
        dv::Tensor<float> *              x;
        dv::Tensor<float> *              context;
        std::vector<dv::Tensor<float>> * refs;
        std::string                      message;
    };
    const std::vector<Case> cases = {
        { "reference_image", &x, &context, &refs, "Z-Image L2P reference-image conditioning is not supported" },
        { "no_context", &x, nullptr, nullptr, "Z-Image L2P requires a text condition" },
        { "empty_context", &x, &empty, &no_refs, "Z-Image L2P requires a text condition" },
        { "width_40", &x_40, &context, nullptr,
          "z_image_l2p: the image of 40 x 16 pixels is not made of whole 16 x 16 patches: width and height must be "
          "multiples of 16" },
        { "height_24", &x_24, &context, nullptr,
          "z_image_l2p: the image of 32 x 24 pixels is not made of whole 16 x 16 patches: width and height must be "
          "multiples of 16" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh capture per case keeps an earlier case's error line out of this count.
        LogCapture      log;
        DiffusionParams p;
        p.x           = k.x;
        p.timesteps   = &t;
        p.context     = k.context;
        p.ref_latents = k.refs;
        // Unlike bad weights at construction, a bad request does not throw: the caller has to test
        // the result for emptiness.
        EXPECT_TRUE(m.runner->compute(2, p).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
    // an empty reference list is no reference image
    DiffusionParams p = image_test::image_inputs(x, t, context);
    // This run also shows that the refusals before it left the same runner able to compute.
    p.ref_latents     = &no_refs;
    EXPECT_FALSE(m.runner->compute(2, p).empty());
}

} // namespace test_z_image_l2p
