// WAN's video transformer: detection and the ten-variant table on name-only
// maps (their order cases, the bounded block parser, the debug line, the
// refusal of other block counts), the full-size declaration on a data-less
// map; miniatures built through the configuration seam (width 256, two heads
// of 128, two blocks; one VACE block; a speech form with two injectors)
// against tests/reference/wan_reference.py (numpy), alone and inside a
// four-step guided pass of the engine; the loads and inputs the runner
// refuses.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"

#include "core/backend_manager.h"
#include "core/graph_cut.h"
#include "model/diffusion/wan/wan_runner.h"
#include "pipeline/model_builders.h"
#include "video_test_util.h"
#include "model_loader.h"
#include "pipeline/diffusion_engine.h"

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_wan {

using block_test::close_to;
using dv_test::LogCapture;
using WAN::WanConfig;
using WAN::WanRunner;

// Held without a trailing dot, so code that builds a tensor name from it adds the "." itself.
const std::string kPrefix = "model.diffusion_model";

// -- detection and the variant table --

// A weight set of names only (every tensor one F32 element).
TensorStorageMap names(const std::vector<std::string> & list) {
    TensorStorageMap map;
    for (const std::string & n : list) {
        TensorStorage s;
        s.name   = n;
        s.type   = DADE_TYPE_F32;
        s.n_dims = 1;
        s.ne[0]  = 1;
        // The key repeats the name the storage carries, so a name listed twice leaves one entry.
        map[n]   = s;
    }
    return map;
}

// One tensor per block is enough, since detection takes the block count from the index in the
// name. The extra names get the prefix here, so callers pass them bare: main_blocks(2, {
// "img_emb.proj.1.weight" }) gives three names.
std::vector<std::string> main_blocks(int count, const std::vector<std::string> & more = {}) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(kPrefix + ".blocks." + std::to_string(i) + ".ffn.0.weight");
    }
    for (const std::string & m : more) {
        out.push_back(kPrefix + "." + m);
    }
    return out;
}

TEST(WanConfig, VariantTableAndItsOrder) {
    struct Case {
        const char *             name;
        int                      blocks;
        std::vector<std::string> extra;
        ModelVersion             version;
        std::string              desc;
        int64_t                  in_dim, dim, ffn, heads, out_dim;
    };
    const std::vector<std::string> s2v = { "audio_injector.injector.0.q.weight" };
    const std::vector<std::string> img = { "img_emb.proj.1.weight" };
    // This list differs from the image-to-video one by emb_pos alone, so that single name is what
    // moves a 40-block set from the I2V row to the FLF2V row.
    const std::vector<std::string> flf = { "img_emb.emb_pos", "img_emb.proj.1.weight" };
    const std::vector<std::string> vace = { "vace_blocks.0.after_proj.weight", "vace_blocks.14.ffn.0.weight" };
    // A row is chosen by block count, model type, version and control blocks together. The speech
    // names give the speech row when the version agrees; under plain VERSION_WAN2 the same 40
    // blocks land on the I2V row with its 36 input channels. In the same way a 40-block set with
    // no extra names is T2V under VERSION_WAN2 and I2V under VERSION_WAN2_2_I2V.
    const std::vector<Case> cases = {
        { "s2v 14B", 40, s2v, VERSION_WAN2_2_S2V, "Wan2.2-S2V-14B", 16, 5120, 13824, 40, 16 },
        { "flf 14B", 40, flf, VERSION_WAN2, "Wan2.1-FLF2V-14B", 36, 5120, 13824, 40, 16 },
        { "i2v 14B", 40, img, VERSION_WAN2, "Wan2.1-I2V-14B", 36, 5120, 13824, 40, 16 },
        { "2.2 i2v 14B", 40, {}, VERSION_WAN2_2_I2V, "Wan2.2-I2V-14B", 36, 5120, 13824, 40, 16 },
        { "vace 14B", 40, vace, VERSION_WAN2, "Wan2.x-VACE-14B", 16, 5120, 13824, 40, 16 },
        { "t2v 14B", 40, {}, VERSION_WAN2, "Wan2.x-T2V-14B", 16, 5120, 13824, 40, 16 },
        { "ti2v 5B", 30, {}, VERSION_WAN2_2_TI2V, "Wan2.2-TI2V-5B", 48, 3072, 14336, 24, 48 },
        { "vace 1.3B", 30, vace, VERSION_WAN2, "Wan2.1-VACE-1.3B", 16, 1536, 8960, 12, 16 },
        { "i2v 1.3B", 30, img, VERSION_WAN2, "Wan2.1-I2V-1.3B", 36, 1536, 8960, 12, 16 },
        { "t2v 1.3B", 30, {}, VERSION_WAN2, "Wan2.1-T2V-1.3B", 16, 1536, 8960, 12, 16 },
        // the order cases: the model-type rows come first
        { "s2v under another version", 40, s2v, VERSION_WAN2, "Wan2.1-I2V-14B", 36, 5120, 13824, 40, 16 },
        { "i2v under Wan 2.2 I2V", 40, img, VERSION_WAN2_2_I2V, "Wan2.1-I2V-14B", 36, 5120, 13824, 40, 16 },
        { "vace with img_emb", 30, { vace[0], img[0] }, VERSION_WAN2, "Wan2.1-VACE-1.3B", 16, 1536, 8960, 12, 16 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // Detection fills in what the names tell, and resolve_variant then writes the widths into
        // the same config. It therefore has to run before the width checks below, and each case
        // starts from a fresh config so that no width is left over from the row before.
        WanConfig c = WanConfig::detect_from_weights(names(main_blocks(k.blocks, k.extra)), kPrefix);
        EXPECT_EQ(c.num_layers, k.blocks);
        EXPECT_EQ(WAN::resolve_variant(c, k.version), k.desc);
        EXPECT_EQ(c.in_dim, k.in_dim);
        EXPECT_EQ(c.dim, k.dim);
        EXPECT_EQ(c.ffn_dim, k.ffn);
        EXPECT_EQ(c.num_heads, k.heads);
        EXPECT_EQ(c.out_dim, k.out_dim);
        // The width of one head must equal the sum of the three rotary axes: 5120 / 40, 3072 / 24
        // and 1536 / 12 all give 128, which is 44 + 42 + 42.
        EXPECT_EQ(c.dim / c.num_heads, c.axes_dim_sum);
        EXPECT_EQ(c.eps, 1e-6f);
        EXPECT_EQ(c.freq_dim, 256);
    }
}

TEST(WanConfig, DetectionReadsNamesUnderThePrefixOnly) {
    LogCapture log;
    // index 39 alone gives 40 blocks; "7a" reads as 7; control blocks and
    // names outside the prefix never count as main blocks
    WanConfig c = WanConfig::detect_from_weights(
        names({ kPrefix + ".blocks.39.norm3.weight", kPrefix + ".blocks.7a.x", kPrefix + ".vace_blocks.3.ffn.0.bias",
                "first_stage_model.blocks.77.weight", kPrefix + ".img_emb.emb_pos",
                kPrefix + ".casual_audio_encoder.weights" }),
        kPrefix);
    // The count is the highest index plus one, not the number of names: a single name at index 39
    // gives 40, and control block 3 gives 4 on the next line.
    EXPECT_EQ(c.num_layers, 40);
    EXPECT_EQ(c.vace_layers, 4);
    EXPECT_EQ(c.flf_pos_tokens, 514);
    // the last kind in map order decides
    EXPECT_EQ(c.model_type, "s2v");
    EXPECT_EQ(c.audio_inject_layers, (std::vector<int32_t>{ 0, 4, 8, 12, 16, 20, 24, 27, 30, 33, 36, 39 }));
    // The widths in this line are the ones the config holds before resolve_variant has run. They
    // belong to no row of the table, so they must not be read as the size of the loaded model.
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "wan: model_type = s2v, num_layers = 40, vace_layers = 4, dim = 2048, "
                                      "ffn_dim = 8192, num_heads = 16"),
              1u);
    // Here both kinds of name are present. audio_injector sorts before img_emb, so the image name
    // is met last and the type ends as i2v.
    EXPECT_EQ(WanConfig::detect_from_weights(names({ kPrefix + ".audio_injector.x", kPrefix + ".img_emb.proj.1.weight" }),
                                             kPrefix)
                  .model_type,
              "i2v");
    // an index the bounded parser refuses
    EXPECT_THROW(WanConfig::detect_from_weights(names({ kPrefix + ".blocks.5000.x" }), kPrefix), std::runtime_error);
}

// A block count no published size has takes its widths from the file's
// shapes (the fixture writer's miniature: width 256 as two heads of 128);
// shapes that give no whole number of 128-wide heads, or a map of names
// alone, are the refusal still.
TEST(WanConfig, OtherBlockCountsTakeTheFilesOwnWidths) {
    struct Shape {
        const char *         name;
        std::vector<int64_t> shape;  // as the file stores it, the last extent varying fastest
    };
    // Builds a two-block set whose tensors carry real shapes. The shaped entries are written over
    // the one-element ones of names(), and the width is a parameter so that one builder gives both
    // the 256-wide set and the refused 200-wide one.
    auto map_of = [](int64_t dim, const std::vector<Shape> & more) {
        TensorStorageMap map = names(main_blocks(2));
        // The shapes carry all the widths expected below: 256 from the query bias, 384 from the
        // feed-forward bias, text width 32 and frequency width 256 from the last extents of the
        // two embeddings, and 16 input channels from the patch embedding. The head bias holds
        // output channels times the patch area, 64 / (1 * 2 * 2) = 16.
        const std::vector<Shape> shapes = {
            { "blocks.0.self_attn.q.bias", { dim } },         { "blocks.0.ffn.0.bias", { 384 } },
            { "text_embedding.0.weight", { dim, 32 } },       { "time_embedding.0.weight", { dim, 256 } },
            { "head.head.bias", { 16 * 4 } },                 { "patch_embedding.weight", { dim, 16, 1, 2, 2 } },
        };
        for (const std::vector<Shape> * list : { &shapes, &more }) {
            for (const Shape & sh : *list) {
                TensorStorage t;
                t.name   = kPrefix + "." + sh.name;
                t.type   = DADE_TYPE_F32;
                t.n_dims = (int32_t) sh.shape.size();
                for (size_t i = 0; i < sh.shape.size(); ++i) {
                    // The extents are turned round because ne[0] is the fastest varying one. The
                    // patch embedding { 256, 16, 1, 2, 2 } is stored as ne = { 2, 2, 1, 16, 256 }.
                    t.ne[i] = sh.shape[sh.shape.size() - 1 - i];
                }
                map[t.name] = t;
            }
        }
        return map;
    };
    const TensorStorageMap small = map_of(256, {});
    WanConfig              c     = WanConfig::detect_from_weights(small, kPrefix);
    // The map and the prefix are handed over as well, because two blocks match no row of the table
    // and the widths can then come from the shapes alone. The two heads follow from 256 / 128.
    EXPECT_EQ(WAN::resolve_variant(c, VERSION_WAN2, &small, kPrefix), "Wan (2 blocks of width 256, from the file's shapes)");
    EXPECT_EQ((std::vector<int64_t>{ c.dim, c.num_heads, c.ffn_dim, c.text_dim, c.freq_dim, c.in_dim, c.out_dim }),
              (std::vector<int64_t>{ 256, 2, 384, 32, 256, 16, 16 }));
    EXPECT_NO_THROW(c.validate());
    // the published counts keep the table's widths whatever the shapes say
    const TensorStorageMap thirty = [&] {
        TensorStorageMap m = small;
        for (const std::string & n : main_blocks(30)) {
            // Blocks 0 and 1 are already in the copy, so names are added for blocks 2 to 29. The
            // 256-wide shapes stay in the map, which is what makes the 1536 expected below show
            // that the table wins over them.
            if (m.find(n) == m.end()) {
                m[n] = names({ n }).begin()->second;
            }
        }
        return m;
    }();
    WanConfig t = WanConfig::detect_from_weights(thirty, kPrefix);
    EXPECT_EQ(WAN::resolve_variant(t, VERSION_WAN2, &thirty, kPrefix), "Wan2.1-T2V-1.3B");
    EXPECT_EQ(t.dim, 1536);
    // 200 wide is no whole number of heads; without the shapes nothing to go by
    const TensorStorageMap odd = map_of(200, {});
    WanConfig              o   = WanConfig::detect_from_weights(odd, kPrefix);
    // 200 / 128 leaves a remainder, so no head count fits and the load has to fail instead of
    // rounding the width.
    EXPECT_THROW(WAN::resolve_variant(o, VERSION_WAN2, &odd, kPrefix), std::runtime_error);
    WanConfig n = WanConfig::detect_from_weights(small, kPrefix);
    // The same detected config as the one accepted above, but without the map: the block count is
    // then all there is to choose by, and 2 is in no row.
    EXPECT_THROW(WAN::resolve_variant(n, VERSION_WAN2), std::runtime_error);
}

TEST(WanConfig, OtherBlockCountsAreRefusedAtLoad) {
    dade_backend_t cpu     = dv_backend_cpu_init();
    auto           manager = std::make_shared<dv_test::RecordingResidencyManager>();
    for (const auto & [list, want] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             { main_blocks(7), "invalid num_layers(7) of wan" },
             { { "first_stage_model.blocks.0.weight" }, "invalid num_layers(0) of wan" } }) {
        try {
            WanRunner r(cpu, names(list), kPrefix, VERSION_WAN2, manager);
            // Reached when the constructor returns without throwing. ADD_FAILURE records the
            // failure and does not throw, so the handler below can't swallow it.
            ADD_FAILURE() << "built from " << want;
        } catch (const std::runtime_error & e) {
            // The whole message is compared. The second list has a block name, but outside the
            // prefix, so its count is 0 and not 1.
            EXPECT_EQ(std::string(e.what()), want);
        }
    }
    dade_backend_free(cpu);
}

TEST(WanConfig, TheBuildersFactoryMakesBothNoiseLevelsOrRefusesTheLoad) {
    dv_ctx_params_t params;
    dv_ctx_params_init(&params);
    params.high_noise_diffusion_model_path = "high.safetensors";
    // Declared before the runners that are built on it. Locals are destroyed in reverse order, so
    // the runners go first, while the backends still exist.
    BackendManager backends;
    std::string    error;
    ASSERT_TRUE(backends.init("", "", "", &error)) << error;
    // Each call makes a new context and a new residency manager, so the refused load at the end
    // shares neither with the successful one. The tensors are passed by address and have to
    // outlive the call; a temporary map in the argument does, as it lives to the end of the full
    // expression.
    auto run = [&](const TensorStorageMap & tensors, dv::model_builders::CoreRunners & out) {
        dv::model_builders::Context c;
        c.config    = &params;
        c.version   = VERSION_WAN2;
        c.tensors   = &tensors;
        c.backends  = &backends;
        c.residency = std::make_shared<dv_test::RecordingResidencyManager>();
        return dv::model_builders::build_core_runners(c, out);
    };
    std::vector<std::string> list = main_blocks(30);
    // The high-noise model gets 40 blocks against the other's 30 on purpose. Each prefix must be
    // counted by itself: equal counts would give both runners the same description, and a mix-up
    // of the two prefixes would pass unseen.
    for (int i = 0; i < 40; ++i) {
        list.push_back("model.high_noise_diffusion_model.blocks." + std::to_string(i) + ".ffn.0.weight");
    }
    dv::model_builders::CoreRunners out;
    ASSERT_TRUE(run(names(list), out));
    ASSERT_NE(out.diffusion_model, nullptr);
    ASSERT_NE(out.high_noise_diffusion_model, nullptr);
    EXPECT_EQ(out.diffusion_model->get_desc(), "Wan2.1-T2V-1.3B");
    EXPECT_EQ(out.high_noise_diffusion_model->get_desc(), "Wan2.x-T2V-14B");
    EXPECT_EQ(out.high_noise_diffusion_model->prefix, "model.high_noise_diffusion_model");
    // a count no variant has: a load refusal, nothing built, the caller serves on
    LogCapture                      log;
    // A separate result object, so the null check below looks at what the refused load left behind
    // and not at the runners built before.
    dv::model_builders::CoreRunners none;
    EXPECT_FALSE(run(names(main_blocks(7)), none));
    EXPECT_EQ(none.diffusion_model, nullptr);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to build model runners: invalid num_layers(7) of wan"), 1u);
}

TEST(WanConfig, FullSizeDeclarationOnADatalessMap) {
    // the 1.3B text-to-video and the speech model, declared without data
    dade_backend_t cpu     = dv_backend_cpu_init();
    auto           manager = std::make_shared<dv_test::RecordingResidencyManager>();
    WanRunner      t2v(cpu, names(main_blocks(30)), kPrefix, VERSION_WAN2, manager);
    EXPECT_EQ(t2v.get_desc(), "Wan2.1-T2V-1.3B");
    std::map<std::string, dade_tensor *> p;
    t2v.get_param_tensors(p, kPrefix);
    // Extents are listed fastest varying first, so a linear weight reads { inputs, outputs }. The
    // patch embedding folds its input channels and its width into one last extent, 16 * 1536 =
    // 24576. The time projection gives six modulation rows of 1536 values, and the head gives 16
    // channels * 4 patch positions = 64.
    const std::vector<std::pair<std::string, std::vector<int64_t>>> shapes = {
        { "patch_embedding.weight", { 2, 2, 1, 16 * 1536 } },
        { "text_embedding.0.weight", { 4096, 1536 } },
        { "time_projection.1.weight", { 1536, 6 * 1536 } },
        { "blocks.29.ffn.0.weight", { 1536, 8960 } },
        { "blocks.29.modulation", { 1536, 6 } },
        { "blocks.0.cross_attn.norm_k.weight", { 1536 } },
        { "head.head.weight", { 1536, 64 } },
        { "head.modulation", { 1536, 2 } },
    };
    for (const auto & [name, ne] : shapes) {
        const auto it = p.find(kPrefix + "." + name);
        // Must stop the test here, since the next line reads through the iterator.
        ASSERT_NE(it, p.end()) << name;
        EXPECT_EQ(flux_test::extents(it->second), ne) << name;
    }
    // The absences matter as much as the shapes: a text-to-video model declares no image key
    // projection, and 30 blocks end at index 29. A tensor declared beyond these would be looked
    // for in a file that does not have it.
    EXPECT_EQ(p.count(kPrefix + ".blocks.0.cross_attn.k_img.weight"), 0u);
    EXPECT_EQ(p.count(kPrefix + ".blocks.30.ffn.0.weight"), 0u);

    WanRunner s2v(cpu, names(main_blocks(40, { "audio_injector.injector.0.q.weight" })), kPrefix, VERSION_WAN2_2_S2V,
                  manager);
    std::map<std::string, dade_tensor *> q;
    s2v.get_param_tensors(q, kPrefix);
    EXPECT_EQ(flux_test::extents(q.at(kPrefix + ".casual_audio_encoder.encoder.conv1_local.conv.weight")),
              (std::vector<int64_t>{ 3, 1024, 1280 * 4 }));
    // Twelve injection layers are numbered 0 to 11, so 11 is the last and injector 12 must be
    // absent below. The output of 10240 is twice the model width of 5120. A missing name makes
    // at() throw, which the test reports as a failure.
    EXPECT_EQ(flux_test::extents(q.at(kPrefix + ".audio_injector.injector_adain_layers.11.linear.weight")),
              (std::vector<int64_t>{ 5120, 10240 }));
    EXPECT_EQ(flux_test::extents(q.at(kPrefix + ".trainable_cond_mask.weight")), (std::vector<int64_t>{ 5120, 3 }));
    EXPECT_EQ(q.count(kPrefix + ".audio_injector.injector.12.q.weight"), 0u);
    dade_backend_free(cpu);
}

// -- pieces against plain loops --

TEST(WanPieces, PerFrameModulationRowsAndOneBroadcastRow) {
    dade_backend_t          cpu = dv_backend_cpu_init();
    block_test::BlockRunner runner(cpu);
    // Six tokens over three frames make two tokens per frame. The three sizes in play differ
    // enough for a mix-up of tokens per frame and frame count to change the result.
    const int64_t           C = 3, L = 6, T = 3;
    const dv::Tensor<float> x = flux_test::seeded({ C, L, 1 }, 1);
    // The two row counts are the two ways a timestep arrives: one modulation row per frame, or a
    // single row that all the tokens share.
    for (const int64_t rows : { T, int64_t(1) }) {
        for (const bool mul : { true, false }) {
            SCOPED_TRACE(std::to_string(rows) + (mul ? " rows, product" : " rows, sum"));
            const dv::Tensor<float> e   = flux_test::seeded({ C, 1, rows, 1 }, 2);
            auto                    out = runner.run([&](DADERunnerContext * ctx) {
                dade_tensor * xi = runner.make_optional_input(x);
                dade_tensor * ei = runner.make_optional_input(e);
                return mul ? WAN::modulate_mul(ctx->dade_ctx, xi, ei) : WAN::modulate_add(ctx->dade_ctx, xi, ei);
            });
            ASSERT_TRUE(out.has_value());
            for (int64_t l = 0; l < L; ++l) {
                // With three rows L / rows is 2, so tokens 0 and 1 take row 0, tokens 2 and 3 row
                // 1, tokens 4 and 5 row 2. With one row the index is 0 for all of them.
                const int64_t r = rows == 1 ? 0 : l / (L / rows);  // the token's frame
                for (int64_t c = 0; c < C; ++c) {
                    const float a = x[l * C + c], b = e[r * C + c];
                    // Exact equality holds because each element is the result of one float
                    // operation, done here on the same two floats.
                    EXPECT_EQ((*out)[l * C + c], mul ? a * b : a + b) << l << "," << c;
                }
            }
        }
    }
    runner.runner_end();
    dade_backend_free(cpu);
}

TEST(WanPieces, CausalConvolutionPadsWithTheFirstStep) {
    dade_backend_t cpu = dv_backend_cpu_init();
    struct Case {
        int k, stride;
    };
    // Kernel 3 is tried with and without a stride, and kernel 1 is the edge case where k - 1 = 0
    // and no padding is added.
    for (const Case & k : std::vector<Case>{ { 3, 1 }, { 3, 2 }, { 1, 1 } }) {
        SCOPED_TRACE("kernel " + std::to_string(k.k) + ", stride " + std::to_string(k.stride));
        const int64_t           Cin = 2, Cout = 3, L = 7;
        WAN::WanCausalConv1d    conv(Cin, Cout, k.k, k.stride);
        block_test::BlockRunner runner(cpu);
        TensorStorageMap        stored;  // F32 weights, as a file of F32 tensors gives
        stored["conv.weight"] = block_test::storage("conv.weight", DADE_TYPE_F32, { k.k, Cin, Cout });
        runner.init(conv, stored);
        const dv::Tensor<float> w = flux_test::seeded({ k.k, Cin, Cout }, 3), b = flux_test::seeded({ Cout }, 4);
        ASSERT_TRUE(runner.place({ { "conv.weight", w.values() }, { "conv.bias", b.values() } }));
        const dv::Tensor<float> x   = flux_test::seeded({ L, Cin }, 5);
        auto                    out = runner.run(
            [&](DADERunnerContext * ctx) { return conv.forward(ctx, runner.make_optional_input(x)); });
        ASSERT_TRUE(out.has_value());
        // The padding of k - 1 steps goes in front alone, so the length depends on the stride and
        // not on the kernel: 7 steps give 7 at stride 1 and (7 - 1) / 2 + 1 = 4 at stride 2.
        const int64_t n = (L - 1) / k.stride + 1;
        ASSERT_EQ(out->numel(), n * Cout);
        for (int64_t o = 0; o < Cout; ++o) {
            for (int64_t i = 0; i < n; ++i) {
                // Summed in double so that the expected value adds little rounding of its own. At
                // kernel 3 and stride 2, output 0 reads input step 0 three times, output 1 reads
                // steps 0, 1, 2 and output 3 reads 4, 5, 6. No output reads past step i * stride,
                // which is what makes the convolution causal.
                double want = b[o];
                for (int64_t c = 0; c < Cin; ++c) {
                    for (int64_t j = 0; j < k.k; ++j) {
                        // padded step i·stride + j is input step max(0, i·stride + j - (k - 1))
                        const int64_t src = std::max<int64_t>(0, i * k.stride + j - (k.k - 1));
                        // Both arrays are flat with the first extent fastest: the kernel position
                        // runs inside the input channel inside the output channel for the weights,
                        // and the time step runs inside the channel for the input.
                        want += double(w[(o * Cin + c) * k.k + j]) * x[c * L + src];
                    }
                }
                EXPECT_NEAR((*out)[o * n + i], want, 1e-5) << o << "," << i;
            }
        }
    }
    dade_backend_free(cpu);
}

TEST(WanPieces, RotaryTableOfTheVideoAndOfTheReferenceFrames) {
    // (frame, row, column) ids, frames from the offset, 44 / 42 / 42 axes at base 10000
    const std::vector<int32_t> axes = { 44, 42, 42 };
    // The offset moves the frame position and leaves rows and columns alone. 31 is the position 22
    // + 9 that the 22-frame speech case further down names for its reference.
    for (const int offset : { 0, 30, 31 }) {
        const std::vector<float> pe = Rope::gen_wan_pe(2, 3, 4, 1, 2, 2, 10000, axes, offset);
        const int64_t            hl = 2, wl = 2, n = 2 * hl * wl;  // 3 rows round up to 2 patches
        // 2 frames * 2 rows * 2 columns give 8 tokens. Each has 128 / 2 = 64 angle pairs, and each
        // pair is stored as the four entries of a 2 x 2 rotation.
        ASSERT_EQ(pe.size(), size_t(n * 64 * 4));
        for (int64_t tok = 0; tok < n; ++tok) {
            // Tokens run through columns first, then rows, then frames. Token 5 is frame 5 / 4 =
            // 1, row 5 / 2 % 2 = 0, column 5 % 2 = 1; with offset 30 its frame position becomes
            // 31.
            const double pos[3] = { double(offset + tok / (hl * wl)), double(tok / wl % hl), double(tok % wl) };
            int64_t      pair   = 0;
            for (int a = 0; a < 3; ++a) {
                // The pair index runs on from axis to axis while j starts again, so the frame
                // fills pairs 0 to 21, the row 22 to 42 and the column 43 to 63. Each axis has its
                // own frequency scale, since the exponent divides by that axis's size.
                for (int j = 0; j < axes[size_t(a)] / 2; ++j, ++pair) {
                    const double ang = pos[a] * std::pow(10000.0, -2.0 * j / axes[size_t(a)]);
                    const float * m  = &pe[size_t((tok * 64 + pair) * 4)];
                    EXPECT_NEAR(m[0], std::cos(ang), 2e-5);
                    EXPECT_NEAR(m[1], -std::sin(ang), 2e-5);
                    EXPECT_NEAR(m[2], std::sin(ang), 2e-5);
                    EXPECT_NEAR(m[3], std::cos(ang), 2e-5);
                }
            }
        }
    }
}

// -- the miniatures --

enum class Form { T2V, I2V, FLF, VACE, S2V };

// Two heads of 128 keep the published head width, so the 44 / 42 / 42 rotary split holds here too.
// Fields not set here keep the defaults of WanConfig. The side inputs in Inputs have to follow
// these numbers, so a change to one needs a change to the other.
WanConfig mini_config(Form form) {
    WanConfig c;
    const bool image = form == Form::I2V || form == Form::FLF;
    c.model_type     = image ? "i2v" : form == Form::S2V ? "s2v" : "t2v";
    // Has to agree with the 514 image tokens that Inputs makes for this form.
    c.flf_pos_tokens = form == Form::FLF ? 514 : 0;
    c.dim         = 256;
    c.num_heads   = 2;
    c.ffn_dim     = 384;
    c.num_layers  = 2;
    c.text_dim    = 32;
    // The image forms join x with c_concat along the channels before the patch embedding, so they
    // take 4 + 4 = 8 while the output stays at 4.
    c.in_dim      = image ? 8 : 4;
    c.out_dim     = 4;
    c.vace_layers = form == Form::VACE ? 1 : 0;
    c.vace_in_dim = 8;
    if (form == Form::S2V) {
        c.audio_dim           = 16;
        c.num_audio_tokens    = 2;
        // Injects the audio after both blocks, so each injector's weights are exercised.
        c.audio_inject_layers = { 0, 1 };
    }
    return c;
}

// Tells the numpy script how the model is put together. The widths are not written, while patch
// and eps are fixed text that must be kept in step with the config by hand. An empty injection
// list comes out as [], which is still valid JSON.
std::string config_json(const WanConfig & c) {
    std::ostringstream o;
    o << "{\"patch\": [1, 2, 2], \"heads\": " << c.num_heads << ", \"eps\": 1e-6, \"model_type\": \"" << c.model_type
      << "\", \"layers\": " << c.num_layers << ", \"vace_layers\": " << c.vace_layers
      << ", \"audio_tokens\": " << c.num_audio_tokens << ", \"inject\": [";
    for (size_t i = 0; i < c.audio_inject_layers.size(); ++i) {
        o << (i ? ", " : "") << c.audio_inject_layers[i];
    }
    o << "]}";
    return o.str();
}

bool ends(const std::string & s, const std::string & suffix) {
    return flux_test::name_ends(s, suffix);
}

// The declared tensors with values a comparison can fail on: norm scales
// near 1, small biases, convolutions over their true fan-in, the speech
// layer weights well away from a zero sum.
std::vector<dv_fixture::FixtureTensor> mini_tensors(const WanConfig & c) {
    // Names and shapes come from the model's own declaration, so the written file follows the
    // config without a second list to keep up to date.
    WAN::Wan                               model(c);
    std::vector<dv_fixture::FixtureTensor> out;
    for (const auto & [name, ne] : flux_test::declared_shapes(model)) {
        dv_fixture::FixtureTensor t{ name, ne };
        // The first matching suffix decides, so the order of the branches counts. The norm scales
        // have to be named one by one, because a name ending in ".weight" says nothing of what it
        // holds. A tensor that matches no branch keeps the fixture's default fill.
        if (ends(name, "norm_q.weight") || ends(name, "norm_k.weight") || ends(name, "norm_k_img.weight") ||
            ends(name, "norm3.weight") || ends(name, "proj.0.weight") || ends(name, "proj.4.weight")) {
            t.fill = dv_fixture::Fill::NormOne;
        } else if (ends(name, ".bias")) {
            t.fill = dv_fixture::Fill::Bias;
        } else if (ends(name, "patch_embedding.weight")) {
            t.fill   = dv_fixture::Fill::Fan;
            // The input channels come from the config because the declared last extent is their
            // product with the output width and can't be split again. Text-to-video gets 2 * 2 * 1
            // * 4 = 16 and the control embedding 2 * 2 * 1 * 8 = 32. The outer suffix matches both
            // embeddings, hence the second test.
            t.fan_in = ne[0] * ne[1] * ne[2] * (ends(name, "vace_patch_embedding.weight") ? c.vace_in_dim : c.in_dim);
        } else if (ends(name, "conv.weight")) {
            t.fill   = dv_fixture::Fill::Fan;
            t.fan_in = ne[0] * ne[1];
        } else if (ends(name, "casual_audio_encoder.weights")) {
            for (int i = 0; i < 25; ++i) {
                // Gives 0.40, 0.45 and so on up to 0.70, then starts over. The 25 weights add up
                // to about 13.45, and neighbouring layers differ, so reading the layers in a wrong
                // order would show.
                t.given.push_back(0.4f + 0.05f * float(i % 7));
            }
        } else if (ends(name, "padding_tokens") || ends(name, "emb_pos") || ends(name, "trainable_cond_mask.weight")) {
            t.fill = dv_fixture::Fill::Embedding;
        }
        out.push_back(t);
    }
    return out;
}

// A miniature file loaded into a runner built over its configuration.
struct Mini : video_pass::Miniature<WanRunner> {
    WanConfig config;

    // The load is done in the constructor body, once config is set, since the tensors, the JSON
    // and the runner are all made from it. The description is a parameter because it appears at
    // the head of the runner's messages and, in the engine test, changes how the timesteps are
    // sent.
    explicit Mini(Form form, const std::string & desc = "wan-mini") : config(mini_config(form)) {
        load("wan-mini", mini_tensors(config), config_json(config), [&](const TensorStorageMap & stored) {
            return std::make_unique<WanRunner>(cpu, stored, kPrefix, config, desc, manager);
        });
    }
};

// The side inputs of one form at a latent's W, H and T.
struct Inputs {
    // Tensors a form does not use stay empty, and an empty tensor is how their absence is passed
    // to the runner and to files().
    dv::Tensor<float> clip, c_concat, vace, audio, ref;
    // Not 1, so that a strength left out of the control path would change the result.
    float             strength = 0.75f;

    Inputs(Form form, int64_t W, int64_t H, int64_t T, uint32_t seed) {
        if (form == Form::I2V || form == Form::FLF) {
            // 1280 is the width of one image token. The first-last form needs exactly 514 of them
            // to match its stored positions; the plain form makes do with 3. Each tensor here
            // takes its own offset from the seed, so no two are filled from the same one.
            clip     = flux_test::seeded({ 1280, form == Form::FLF ? 514 : 3, 1 }, seed + 1);
            c_concat = flux_test::seeded({ W, H, T, 4 }, seed + 2);
        } else if (form == Form::VACE) {
            vace = flux_test::seeded({ W, H, T, 8 }, seed + 3);
        } else if (form == Form::S2V) {
            // Four audio steps for each latent frame, 16 features wide, over the 25 feature layers
            // that the encoder's stored weights mix.
            audio = flux_test::seeded({ 16, 4 * T, 25 }, seed + 4);
            // The reference is a single latent frame of the same width and height as the clip.
            ref   = flux_test::seeded({ W, H, 1, 4 }, seed + 5);
        }
    }

    // Lists the inputs under the names the numpy script reads. The prefix goes on the image tokens
    // alone: in the guided pass these differ between the two conditions and are written as
    // cond_clip and uncond_clip, while the other inputs are shared by both and keep their plain
    // names.
    std::vector<block_test::FileWeight> files(const std::string & prefix = "") const {
        std::vector<block_test::FileWeight> w;
        auto                                add = [&](const std::string & n, const dv::Tensor<float> & t) {
            if (t.numel() > 0) {
                w.push_back({ n, DADE_TYPE_F32, t });
            }
        };
        add(prefix + "clip", clip);
        add("c_concat", c_concat);
        add("vace", vace);
        // The strength has a value in all forms, so it is tied to the control latent here;
        // otherwise it would be written for models without control blocks.
        if (vace.numel() > 0) {
            add("strength", dv::Tensor<float>::from_vector({ strength }));
        }
        add("audio", audio);
        add("ref", ref);
        return w;
    }
};

TEST(WanModel, NormSwitchesOffLeaveParameterFreeChildren) {
    WanConfig c       = mini_config(Form::I2V);
    c.qk_norm         = false;
    c.cross_attn_norm = false;
    WAN::Wan                model(c);
    // A switched-off norm must declare no parameter at all, or a load would ask for tensors the
    // file does not have. emb_pos is in the list for another reason: this form has no stored image
    // positions, whatever the switches say.
    const flux_test::Shapes p = flux_test::declared_shapes(model);
    for (const char * name : { "blocks.0.self_attn.norm_q.weight", "blocks.0.cross_attn.norm_k.weight",
                               "blocks.1.cross_attn.norm_k_img.weight", "blocks.0.norm3.weight", "blocks.0.norm3.bias",
                               "img_emb.emb_pos" }) {
        EXPECT_EQ(p.count(kPrefix + "." + name), 0u) << name;
    }
    // The image key projection has to stay when its norm goes, which shows that the switches take
    // away the norms and not the layers around them.
    EXPECT_EQ(p.at(kPrefix + ".blocks.1.cross_attn.k_img.weight"), (std::vector<int64_t>{ 256, 256 }));
    c.qk_norm         = true;
    c.cross_attn_norm = true;
    WAN::Wan                normed(c);
    const flux_test::Shapes q = flux_test::declared_shapes(normed);
    EXPECT_EQ(q.at(kPrefix + ".blocks.1.cross_attn.norm_k_img.weight"), (std::vector<int64_t>{ 256 }));
    EXPECT_EQ(q.at(kPrefix + ".blocks.0.norm3.bias"), (std::vector<int64_t>{ 256 }));
}

TEST(WanModel, MiniaturesThroughTheSeamEqualNumpy) {
    struct Case {
        const char * name;
        Form         form;
        int64_t      W, H, T;
        bool         per_frame;  // one timestep per latent frame
        bool         five_d;     // x as [W, H, T, C, 1]
    };
    const std::vector<Case> cases = {
        { "t2v", Form::T2V, 4, 4, 2, false, false },
        { "t2v odd sides, per-frame rows, 5-D", Form::T2V, 5, 3, 3, true, true },
        { "i2v (clip tokens before text)", Form::I2V, 4, 2, 2, false, false },
        { "first-last frame: 514 image tokens with their positions", Form::FLF, 4, 2, 2, false, false },
        { "vace (hints from the prelude)", Form::VACE, 4, 4, 2, false, false },
        { "s2v with a reference, one timestep broadcast", Form::S2V, 4, 2, 2, false, false },
        { "s2v, 22 frames: the reference at T + 9", Form::S2V, 2, 2, 22, true, false },
    };
    // One miniature per form, built when a case first needs it. Cases of the same form, such as
    // the two speech ones, run on the same loaded runner at different latent sizes, so state kept
    // from an earlier size would show as a difference.
    std::map<Form, std::unique_ptr<Mini>> minis;
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // A reference into the map, so the miniature made below stays there for later cases.
        auto & m = minis[k.form];
        if (!m) {
            m = std::make_unique<Mini>(k.form);
        }
        ASSERT_TRUE(m->runner);
        std::vector<int64_t> shape = { k.W, k.H, k.T, 4 };
        if (k.five_d) {
            shape.push_back(1);
        }
        const dv::Tensor<float> x       = flux_test::seeded(shape, 11);
        const dv::Tensor<float> context = flux_test::seeded({ 32, 5, 1 }, 12);
        dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ 613.0f });
        if (k.per_frame) {
            t = dv::Tensor<float>::from_vector(std::vector<float>(size_t(k.T), 613.0f));
            // The first frame gets 900 and the others 613. With equal values a model that used one
            // row for the whole clip would still agree with the reference.
            t.values()[0] = 900.0f;  // rows that differ: each frame takes its own
        }
        const Inputs in(k.form, k.W, k.H, k.T, 20);
        const dv::Tensor<float> got = m->runner->compute(2, x, t, context, in.clip, in.c_concat, dv::Tensor<float>(),
                                                         in.vace, in.strength, in.audio, in.ref);
        ASSERT_FALSE(got.empty());
        // The result must have the shape of x, the fifth extent included. For the 5 x 3 latent
        // this also means that the sides, rounded up to whole 2 x 2 patches inside the model, are
        // cut back again.
        EXPECT_EQ(got.shape(), shape);
        // The script gets the very tensors the runner was given, together with the stored weights
        // and the JSON, so the two sides differ in the arithmetic alone.
        const std::string ipath = flux_test::write_model_inputs(m->dir.path, x, context, t, {}, in.files());
        const dv::Tensor<float> want =
            flux_test::reference_out("wan_reference.py", "model " + m->path + " " + ipath + " " + m->config_path);
        ASSERT_EQ(got.numel(), want.numel());
        // The values are put under the reference's shape, since the comparison is about the
        // numbers and the two may differ in how they write the extents. The element counts were
        // checked just before, which this needs.
        EXPECT_TRUE(close_to(dv::Tensor<float>(want.shape(), got.values()), want, 1e-4));
    }
}

TEST(WanModel, GraphCutMarksAndSegmentsCutThereEqualTheWholeGraph) {
    Mini m(Form::VACE);
    ASSERT_TRUE(m.runner);
    const dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 2, 4 }, 41);
    const dv::Tensor<float> context = flux_test::seeded({ 32, 3, 1 }, 42);
    const dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 400.0f });
    const dv::Tensor<float> vace    = flux_test::seeded({ 4, 4, 2, 8 }, 43);
    const dv::Tensor<float> none;
    // The graph is built by hand to read its marks and is not computed. The compute context has to
    // be there before build_graph and is freed again before compute() makes its own.
    m.runner->alloc_compute_ctx();
    dade_cgraph *         gf = m.runner->build_graph(x, t, context, none, none, none, vace, 0.5f, none, none);
    std::set<std::string> marks;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        // Marks are read back from the node names: those that begin with the cut prefix are kept
        // with the prefix taken off. As they go into a set, neither their order nor a repeated
        // mark matters.
        const std::string name = dade_graph_node(gf, i)->name;
        if (name.rfind(dv::dade_graph_cut::kCutPrefix, 0) == 0) {
            marks.insert(name.substr(dv::dade_graph_cut::kCutPrefixLength));
        }
    }
    // block 1 runs no control block: the c it carries keeps block 0's mark
    EXPECT_EQ(marks, (std::set<std::string>{ "wan.prelude|x|", "wan.prelude|c|", "wan.blocks.0|x|", "wan.blocks.0|c|",
                                             "wan.blocks.1|x|" }));
    m.runner->free_compute_ctx();

    const dv::Tensor<float> whole = m.runner->compute(2, x, t, context, none, none, none, vace, 0.5f, none, none);
    ASSERT_FALSE(whole.empty());
    // The whole graph was computed first with the switch off. From here the same runner with the
    // same inputs goes through the graph in segments, so the results can differ through the
    // cutting alone.
    m.runner->always_segment    = true;
    const dv::Tensor<float> cut = m.runner->compute(2, x, t, context, none, none, none, vace, 0.5f, none, none);
    EXPECT_EQ(m.runner->last_segment_count, 4u);  // the prelude, two blocks, the head
    ASSERT_FALSE(cut.empty());
    // Tighter than the 1e-4 used against numpy, because both results come from the same engine.
    EXPECT_TRUE(close_to(cut, whole, 1e-6));
}

TEST(WanRunner, RefusesInputsItCannotTake) {
    Mini i2v(Form::I2V);
    Mini vace(Form::VACE);
    ASSERT_TRUE(i2v.runner && vace.runner);
    const dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 2, 4 }, 1);
    const dv::Tensor<float> context = flux_test::seeded({ 32, 3, 1 }, 2);
    const dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 500.0f });
    const dv::Tensor<float> none;
    // Supplies good image inputs for the image model, so that each case below breaks a single
    // thing and the message can be tied to it.
    const Inputs            ok(Form::I2V, 4, 4, 2, 3);
    struct Case {
        const char *      name;
        WanRunner *       runner;
        dv::Tensor<float> x, t, context, clip, concat, vace;
        std::string       message;
    };
    // The order of the checks shows in the rows: the "channels" row has its image tokens and fails
    // on 4 channels against 8, and the "no image tokens" row has its 8 channels. The three last
    // rows pass a good control latent, since without one they would stop at that check first.
    const std::vector<Case> cases = {
        { "no image tokens", i2v.runner.get(), x, t, context, none, ok.c_concat, none,
          "wan-mini: an image-to-video model needs the CLIP image tokens (c_vector) in front of the text" },
        { "channels", i2v.runner.get(), x, t, context, ok.clip, none, none,
          "wan-mini: x [4, 4, 2, 4] with c_concat [] gives 4 channels; the patch embedding takes 8" },
        { "no control latent", vace.runner.get(), x, t, context, none, none, none,
          "wan-mini: a VACE model needs its control latent (vace_context)" },
        { "timestep count", vace.runner.get(), x, dv::Tensor<float>::from_vector({ 1.0f, 2.0f, 3.0f }), context,
          none, none, flux_test::seeded({ 4, 4, 2, 8 }, 4),
          "wan-mini: timesteps [3] must hold one value or one per latent frame (2)" },
        { "context width", vace.runner.get(), x, t, flux_test::seeded({ 16, 3, 1 }, 5), none, none,
          flux_test::seeded({ 4, 4, 2, 8 }, 4), "wan-mini: context [16, 3, 1] is not the text tokens [32, L, 1]" },
        { "batch of two", vace.runner.get(), flux_test::seeded({ 4, 4, 2, 4, 2 }, 6), t, context, none, none,
          flux_test::seeded({ 4, 4, 2, 8 }, 4),
          "wan-mini: x [4, 4, 2, 4, 2] is not a latent video [W, H, T, C] (a fifth extent of 1 allowed)" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        // A refusal is an empty result and one error line, not an exception, and the same runner
        // takes the next case.
        EXPECT_TRUE(k.runner->compute(1, k.x, k.t, k.context, k.clip, k.concat, none, k.vace, 1.0f, none, none).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u) << (log.lines.empty() ? "" : log.lines.back().text);
    }
    // the record of another family
    LogCapture      log;
    DiffusionParams p;
    // Copies, because the record takes pointers to tensors that are not const while x and t are.
    // The side inputs are left unset, which is the refusal looked for.
    dv::Tensor<float> xx = x, tt = t;
    p.x         = &xx;
    p.timesteps = &tt;
    EXPECT_TRUE(vace.runner->compute(1, p).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "wan-mini: extra != nullptr failed: the evaluation carries no WAN side inputs"),
              1u);
}

TEST(WanRunner, LoadsThatCannotBuildATree) {
    dade_backend_t cpu     = dv_backend_cpu_init();
    auto           manager = std::make_shared<dv_test::RecordingResidencyManager>();
    // more control blocks than main blocks: a mapping step of 0
    WanConfig c = mini_config(Form::VACE);
    // Control blocks are spread over the main blocks by a whole-number step: 2 / 3 = 0 can't place
    // three of them, so the constructor has to throw.
    c.vace_layers = 3;
    EXPECT_THROW(WanRunner(cpu, TensorStorageMap(), kPrefix, c, "x", manager), std::runtime_error);
    // three control blocks over four main ones: the step of 1 stops at the last
    c.num_layers = 4;
    // 4 / 3 = 1, so the control blocks sit on main blocks 0, 1 and 2, and main block 3 has none.
    // The map goes from main block to control block.
    WanRunner capped(cpu, TensorStorageMap(), kPrefix, c, "x", manager);
    EXPECT_EQ(capped.model->config.vace_layers_mapping, (std::map<int32_t, int32_t>{ { 0, 0 }, { 1, 1 }, { 2, 2 } }));
    // a speech model with control blocks: those read image tokens, so an
    // evaluation without them is refused instead of ending the process
    {
        // Neither part is unusual alone; it is the two together that ask for image tokens a speech
        // model is not given.
        WanConfig sv   = mini_config(Form::S2V);
        sv.vace_layers = 1;
        WanRunner               r(cpu, TensorStorageMap(), kPrefix, sv, "x", manager);
        const dv::Tensor<float> none;
        LogCapture              log;
        EXPECT_TRUE(r.compute(1, flux_test::seeded({ 2, 2, 1, 4 }, 1), dv::Tensor<float>::from_vector({ 1.0f }),
                              flux_test::seeded({ 32, 2, 1 }, 2), none, none, none, flux_test::seeded({ 2, 2, 1, 8 }, 3),
                              1.0f, none, none)
                        .empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR,
                            "x: an image-to-video model needs the CLIP image tokens (c_vector) in front of the text"),
                  1u);
    }
    // stored speech layer weights of another count
    WanConfig s = mini_config(Form::S2V);
    TensorStorageMap map;
    TensorStorage    w;
    w.name = kPrefix + ".casual_audio_encoder.weights";
    w.type = DADE_TYPE_F32;
    w.n_dims = 1;
    // One short of the 25 layers. The count is compared when the runner is built, so a wrong file
    // is refused at load and not at the first evaluation.
    w.ne[0]  = 24;
    map[w.name] = w;
    try {
        WanRunner r(cpu, map, kPrefix, s, "x", manager);
        ADD_FAILURE() << "built";
    } catch (const BlockLoadError & e) {
        EXPECT_EQ(std::string(e.what()), kPrefix + ".casual_audio_encoder.weights holds 24 elements; the encoder "
                                                   "mixes 25 feature layers");
    }
    dade_backend_free(cpu);
}

// -- inside the engine's sampling pass --

TEST(WanEngine, FourStepGuidedPassEqualsTheNumpyLoop) {
    struct Case {
        const char * name;
        Form         form;
        const char * desc;  // the speech model's name makes the engine send one timestep per frame
    };
    const std::vector<Case> cases = {
        { "t2v", Form::T2V, "wan-mini" },
        { "i2v", Form::I2V, "wan-mini" },
        { "vace", Form::VACE, "wan-mini" },
        { "s2v", Form::S2V, "Wan2.2-S2V-14B" },
    };
    const int64_t W = 4, H = 4, T = 2;
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The description passed here is the runner's name in the engine, which is why the speech
        // case carries the published one and not "wan-mini".
        Mini m(k.form, k.desc);
        ASSERT_TRUE(m.runner);
        video_pass::Engine e;
        ASSERT_TRUE(e.init(VERSION_WAN2, m.runner.get(), 4));

        const Inputs       in(k.form, W, H, T, 30);
        DiffusionCondition cond, uncond, img_cond;
        // The two prompts have different lengths, 6 and 2 tokens, so the guided pass must cope
        // with contexts of unequal size, and swapping them would change the latent.
        cond.c_crossattn   = flux_test::seeded({ 32, 6, 1 }, 61);
        uncond.c_crossattn = flux_test::seeded({ 32, 2, 1 }, 62);
        dv::Tensor<float> uncond_clip;
        if (k.form == Form::I2V) {
            cond.c_vector     = in.clip;
            // Other image tokens than the condition's, while both sides share the same c_concat.
            // The guidance therefore works on the text and the image tokens, and the script needs
            // both sets.
            uncond_clip       = flux_test::seeded({ 1280, 3, 1 }, 63);
            uncond.c_vector   = uncond_clip;
            cond.c_concat     = in.c_concat;
            uncond.c_concat   = in.c_concat;
        }
        if (k.form == Form::S2V) {
            // The audio reaches the runner through the extra tensors of the condition and goes to
            // both sides, so it is not itself amplified by the guidance.
            cond.c_extra_tensors   = { in.audio };
            uncond.c_extra_tensors = { in.audio };
        }
        std::vector<dv::Tensor<float>> refs;
        // Other forms leave the list empty: an empty tensor in it would count as a reference.
        if (in.ref.numel() > 0) {
            refs.push_back(in.ref);
        }
        dv_guidance_params_t guidance{};
        // Must be the same 4.0 that is passed to reference_latent below, or the two loops would
        // guide by different amounts.
        guidance.txt_cfg = 4.0f;
        guidance.img_cfg = 4.0f;
        dv::Tensor<float> init({ W, H, T, 4 });
        dv::Tensor<float> noise = flux_test::seeded({ W, H, T, 4 }, 64);
        const dv::Tensor<float> latent = e.engine->sample(
            e.model, false, init, noise, cond, uncond, img_cond, dv::Tensor<float>(), 1.0f, guidance, 1.0f, 0,
            SAMPLE_METHOD_EULER, true, nullptr, e.sigmas, refs, RefImageParams(), dv::Tensor<float>(), in.vace,
            in.strength, 0, 0.0f, nullptr, false, dv::Tensor<float>());
        ASSERT_EQ(latent.numel(), W * H * T * 4);

        // The prefix turns the image tokens into cond_clip, next to the uncond_clip added below.
        // The control latent, its strength, the audio and the reference are written once for both
        // sides.
        std::vector<block_test::FileWeight> w = in.files("cond_");
        w.push_back({ "noise", DADE_TYPE_F32, noise });
        w.push_back({ "cond_context", DADE_TYPE_F32, cond.c_crossattn });
        w.push_back({ "uncond_context", DADE_TYPE_F32, uncond.c_crossattn });
        if (uncond_clip.numel() > 0) {
            w.push_back({ "uncond_clip", DADE_TYPE_F32, uncond_clip });
        }
        // The engine's own sigmas are handed to the script, so both loops take the same steps and
        // a difference can't come from the schedule.
        const dv::Tensor<float> want = video_pass::reference_latent("wan_reference.py", m.dir.path, m.path,
                                                                    m.config_path, w, 4.0f, e.sigmas, { W, H, T, 4 });
        ASSERT_EQ(want.numel(), latent.numel());
        // The tolerance is that of the single evaluation, although four guided steps have run and
        // their rounding has added up.
        EXPECT_TRUE(close_to(dv::Tensor<float>({ W, H, T, 4 }, latent.values()), want, 1e-4));
    }
}

} // namespace test_wan
