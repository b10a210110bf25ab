// Z-Image: the feed-forward width as a table; the fused projection's views
// and the declared shapes on a name-and-shape catalogue; a block with split
// projections against the same block fused (the fused matrix cut into
// to_q, to_k and to_v); a quantised output projection's scale; the
// projections that accumulate in F32 on devices named ROCm and Vulkan; the
// position table of the padded sequence as one table; detection and its
// debug line on catalogues, the sizes a runner refuses; the model's
// declared tensors, its graph-cut marks and a run cut into segments there
// against the whole graph; the model against
// tests/reference/z_image_reference.py (numpy; also on the flash path),
// which reads the weights file the test writes; the runner's refusals.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "fake_gpu.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/image_runner_checks.h"
#include "support/recording_residency.h"
#include "support/tensor_catalogue.h"

#include "core/dade_extend_backend.h"
#include "model/common/rope.h"
#include "model/diffusion/z_image/z_image_runner.h"
#include "model_loader.h"

#include <cmath>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_z_image {

using block_test::BlockRunner;
using block_test::close_to;
using dv_test::catalogue;
using dv_test::LogCapture;
using ZImage::ZImageConfig;

using flux_test::kPrefix;
using image_test::P;

// -- blocks --

TEST(ZImageBlocks, FeedForwardWidthTable) {
    struct Case {
        int64_t hidden, multiple;
        float   multiplier;
        int64_t width;
    };
    // A positive multiplier scales the hidden size before it is rounded up to the multiple: 256 x
    // 8/3 is about 682.7 and becomes 768, while 3840 x 8/3 is 10240, already 40 x 256, and must
    // not gain another step. Zero and negative multipliers leave the size unscaled, so 1025 just
    // rounds up to 1280.
    const std::vector<Case> cases = {
        { 3840, 256, 8.0f / 3.0f, 10240 }, { 1000, 256, 0.0f, 1024 }, { 256, 256, 8.0f / 3.0f, 768 },
        { 1024, 256, 0.0f, 1024 },         { 1025, 256, -1.0f, 1280 },
    };
    for (const Case & k : cases) {
        EXPECT_EQ(ZImage::FeedForward::hidden_width(k.hidden, k.multiple, k.multiplier), k.width)
            << k.hidden << " " << k.multiplier;
    }
}

// The fused matrix holds the query, key and value heads one after another, so 30 query heads and
// 10 key/value heads of 128 give (30 + 10 + 10) x 128 = 6400 rows. The test checks that init
// declares that shape, then that fused_views cuts the projected tensor at the same head
// boundaries.
TEST(ZImageBlocks, FusedViewsStartAtHeadsZeroThirtyForty) {
    // the declared shapes of a full-size block with 30 heads and 10 key/value heads
    const auto map = catalogue({ { "b.attention.qkv.weight", { 3840, 6400 } } });
    // The context is sized for 64 tensor headers and no data, which is enough because the test
    // reads shapes, strides and offsets but no values.
    dade_init_params ip = { 64 * dade_tensor_overhead(), nullptr, true };
    dade_context *   c  = dade_init(ip);
    ZImage::JointAttention attn(3840, 128, 30, 10, true, true, false, 1e-6f);
    attn.init(c, map, "b.attention");
    std::map<std::string, dade_tensor *> params;
    attn.get_param_tensors(params, "b.attention");
    ASSERT_EQ(params.count("b.attention.qkv.weight"), 1u);
    EXPECT_EQ(params["b.attention.qkv.weight"]->ne[0], 3840);
    EXPECT_EQ(params["b.attention.qkv.weight"]->ne[1], 6400);
    EXPECT_EQ(params["b.attention.out.weight"]->ne[0], 3840);
    EXPECT_EQ(params["b.attention.q_norm.weight"]->ne[0], 128);

    // This has the shape of the projected tensor once split into heads: 128 values per head, 50
    // heads in all, 7 tokens, one batch.
    dade_tensor * t     = dade_new_tensor_4d(c, DADE_TYPE_F32, 128, 50, 7, 1);
    const auto    views = ZImage::JointAttention::fused_views(c, t, 30, 10);
    const int64_t first[3] = { 0, 30, 40 }, count[3] = { 30, 10, 10 };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(views[i]->view_src, t);
        // Heads lie along dimension 1, so a view begins a whole number of nb[1] strides into the
        // tensor; the value view begins at head 40, after 30 query and 10 key heads.
        EXPECT_EQ(views[i]->view_offs, size_t(first[i]) * t->nb[1]);
        EXPECT_EQ(views[i]->ne[1], count[i]);
        EXPECT_EQ(views[i]->ne[2], 7);
        // A view has fewer heads than its source, yet stepping to the next token must still skip
        // all 50, so the strides have to be those of the source and not ones recomputed from the
        // view's own shape.
        for (int d = 1; d < 4; ++d) {
            EXPECT_EQ(views[i]->nb[d], t->nb[d]);
        }
    }
    dade_free(c);
}

TEST(ZImageModel, DeclaresTheFixtureTensorsWithTheirTypes) {
    // the fixture writer's list of the tiny model with two types changed:
    // a half-precision final projection is still created in F32, a
    // half-precision patch embedder keeps its type
    std::vector<dv_test::CatalogueEntry> entries;
    for (const dv_fixture::FixtureTensor & t : dv_fixture::z_image_tensors(dv_fixture::ZImageFixture{}, kPrefix)) {
        const bool half = t.name == P("final_layer.linear.weight") || t.name == P("x_embedder.weight");
        entries.push_back({ t.name, t.ne, half ? DADE_TYPE_F16 : DADE_TYPE_F32 });
    }
    // Detection and init read the same catalogue, so the declared shapes below also test the sizes
    // detected from it.
    const TensorStorageMap map = catalogue(entries);
    const ZImageConfig     c   = ZImageConfig::detect_from_weights(map, kPrefix);
    EXPECT_NO_THROW(c.validate());
    dade_init_params ip = { 512 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(ip);
    ZImage::ZImageModel model(c);
    model.init(ctx, map, kPrefix);
    std::map<std::string, dade_tensor *> params;
    model.get_param_tensors(params, kPrefix);
    // Equal counts, together with the lookup of each entry below, show that the two sets of names
    // are the same; the lookups alone would let an extra declared tensor through.
    EXPECT_EQ(params.size(), entries.size());
    for (const dv_test::CatalogueEntry & e : entries) {
        SCOPED_TRACE(e.name);
        // The name is asserted before it is indexed, because operator[] on the map would insert a
        // null pointer for an absent name and the shape check would read through it.
        ASSERT_EQ(params.count(e.name), 1u);
        for (size_t d = 0; d < e.ne.size(); ++d) {
            EXPECT_EQ(params[e.name]->ne[d], e.ne[d]);
        }
    }
    EXPECT_EQ(params[P("final_layer.linear.weight")]->type, DADE_TYPE_F32);
    EXPECT_EQ(params[P("x_embedder.weight")]->type, DADE_TYPE_F16);
    // the context refiner is not modulated
    EXPECT_EQ(params.count(P("context_refiner.0.adaLN_modulation.0.weight")), 0u);
    EXPECT_EQ(params.count(P("noise_refiner.0.adaLN_modulation.0.weight")), 1u);
    dade_free(ctx);
}

// One block placed on the CPU from named values (the others zero).
struct PlacedBlock {
    // The backend belongs to this struct: it is created before the runner that is built on it, and
    // freed in the destructor.
    dade_backend_t                                 cpu = dv_backend_cpu_init();
    std::unique_ptr<BlockRunner>                   runner;
    std::unique_ptr<ZImage::JointTransformerBlock> block;

    // The block has width 256 with 2 heads of 128 and 1 key/value head, so its fused projection
    // has (2 + 1 + 1) x 128 = 512 rows. The split flag makes it declare to_q, to_k and to_v
    // instead. The map can give a tensor another type; an empty map leaves the block's own choice.
    PlacedBlock(bool split, const TensorStorageMap & map, const std::map<std::string, std::vector<float>> & values) {
        runner = std::make_unique<BlockRunner>(cpu);
        block  = std::make_unique<ZImage::JointTransformerBlock>(0, 256, 128, 2, 1, 256, 8.0f / 3.0f, 1e-5f, true,
                                                                 true, true, split, 1e-6f);
        runner->init(*block, map, "b");
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // placement is recorded here and the test goes on.
        EXPECT_TRUE(runner->place(values));
    }
    ~PlacedBlock() {
        // The runner was built on the backend and has to go first; left to the member destructors,
        // it would be destroyed after the backend had been freed.
        runner.reset();
        dade_backend_free(cpu);
    }
    // The graph is built inside the callback, where the inputs become tensors of the runner's
    // graph. A run that gives no result comes back as an empty tensor, so callers check for that
    // before they compare values.
    dv::Tensor<float> run(const dv::Tensor<float> & x, const dv::Tensor<float> & pe, const dv::Tensor<float> & t) {
        auto out = runner->run([&](DADERunnerContext * ctx) {
            return block->forward(ctx, runner->make_optional_input(x), runner->make_optional_input(pe), nullptr,
                                  runner->make_optional_input(t));
        });
        return out ? *out : dv::Tensor<float>();
    }
};

// Seeded values of every parameter of a fused modulated block of width 256.
std::map<std::string, std::vector<float>> block_values(const std::vector<dv_fixture::FixtureTensor> & tensors) {
    std::map<std::string, std::vector<float>> v;
    // The seed is fixed, so two calls on the same tensors give the same values and blocks built
    // from them can be compared with each other.
    for (const dv_fixture::FixtureTensor & t : tensors) {
        v[t.name] = dv_fixture::fixture_values(t, 5);
    }
    return v;
}

// Takes the fixture model's first layer and renames its tensors for a block that stands alone. The
// first 8 characters, "layers.0", are replaced and the dot after them stays, so
// "layers.0.attention.qkv.weight" becomes "b.attention.qkv.weight" for the prefix "b".
std::vector<dv_fixture::FixtureTensor> one_block(const std::string & prefix) {
    std::vector<dv_fixture::FixtureTensor> out;
    for (dv_fixture::FixtureTensor & t : dv_fixture::z_image_tensors(dv_fixture::ZImageFixture{}, "")) {
        if (t.name.rfind("layers.0.", 0) == 0) {
            t.name = prefix + t.name.substr(8);
            out.push_back(t);
        }
    }
    return out;
}

// One set of inputs for the tests that compare two blocks: 40 tokens of width 256, a modulation
// input of the same width and a position table of 40 rows. The seeds are fixed, so the blocks
// differ in their weights and layout alone.
struct BlockInputs {
    dv::Tensor<float> x  = flux_test::seeded({ 256, 40, 1 }, 3);
    dv::Tensor<float> t  = flux_test::seeded({ 256, 1 }, 4);
    dv::Tensor<float> pe = pe_of(40);
    // the first n rows of the table of 32 text tokens and a 4 x 16 latent
    static dv::Tensor<float> pe_of(int64_t n) {
        // A 4 x 16 latent in patches of 2 gives 2 x 8 = 16 image tokens, padded to 32, and with
        // the 32 text tokens the table has 64 rows. The 40 rows used here are therefore 32 of text
        // and 8 of image, which puts nonzero ids on all three axes.
        const Rope::Embedding e = Rope::gen_z_image_pe(4, 16, 2, 1, 32, 32, {}, Rope::RefIndexMode::FIXED, 256,
                                                       { 32, 48, 48 });
        // A row holds 64 rotations of 2 x 2 values, 256 floats, so n must not exceed the 64 rows
        // of the table.
        return dv::Tensor<float>({ 2, 2, 64, n }, std::vector<float>(e.values.begin(), e.values.begin() + n * 256));
    }
};

TEST(ZImageBlocks, SplitProjectionsEqualTheFusedBlock) {
    const auto fused_tensors = one_block("b");
    auto       values        = block_values(fused_tensors);
    // The matrix is stored row after row, 256 floats to a row. Rows 0 to 255 are the query's, 256
    // to 383 the key's and 384 to 511 the value's, which is where the cuts below fall.
    const std::vector<float> qkv = values["b.attention.qkv.weight"];
    ASSERT_EQ(qkv.size(), size_t(256 * 512));
    std::map<std::string, std::vector<float>> split = values;
    split.erase("b.attention.qkv.weight");
    split["b.attention.to_q.weight"] = std::vector<float>(qkv.begin(), qkv.begin() + 256 * 256);
    split["b.attention.to_k.weight"] = std::vector<float>(qkv.begin() + 256 * 256, qkv.begin() + 256 * 384);
    split["b.attention.to_v.weight"] = std::vector<float>(qkv.begin() + 256 * 384, qkv.end());
    // The split layout also names its output projection differently. The values are copied to the
    // new name before the old entry is erased; the other tensors keep their names in both layouts.
    split["b.attention.to_out.0.weight"] = split["b.attention.out.weight"];
    split.erase("b.attention.out.weight");

    BlockInputs       in;
    ASSERT_EQ(in.pe.shape(3), 40);
    PlacedBlock       a(false, {}, values);
    PlacedBlock       b(true, {}, split);
    dv::Tensor<float> fused = a.run(in.x, in.pe, in.t);
    dv::Tensor<float> parts = b.run(in.x, in.pe, in.t);
    // An empty result is ruled out before the comparison, since two runs that both failed would
    // otherwise have nothing to tell them apart.
    ASSERT_FALSE(fused.empty());
    EXPECT_TRUE(close_to(parts, fused, 1e-5));
    // and the block does something: the output is not its input
    EXPECT_FALSE(close_to(fused, in.x, 1e-2));
}

// Reading the scale shows that it was chosen by the weight's type, and comparing with the
// unquantised block shows that it cancels out of the result. Half precision is the control: its
// type differs from F32 too, but it must keep a scale of 1.
TEST(ZImageBlocks, QuantisedOutputProjectionTakesOneSixteenth) {
    const auto tensors = one_block("b");
    const auto values  = block_values(tensors);
    struct Case {
        dade_type type;
        float     scale;
        double    tol;
    };
    BlockInputs       in;
    PlacedBlock       plain(false, {}, values);
    const dv::Tensor<float> want = plain.run(in.x, in.pe, in.t);
    // The blocks map holds base-class pointers, and the static_cast does not check the type, so
    // "out" has to remain a Linear for this read to be valid.
    EXPECT_EQ(static_cast<Linear *>(plain.block->blocks["attention"]->blocks["out"].get())->scale, 1.0f);
    // The tolerances follow the precision of the stored weights: 8-bit blocks are allowed ten
    // times the error of half precision.
    for (const Case & k : { Case{ DADE_TYPE_Q8_0, 1.0f / 16.0f, 3e-2 }, Case{ DADE_TYPE_F16, 1.0f, 3e-3 } }) {
        SCOPED_TRACE(dade_type_name(k.type));
        // The catalogue names one tensor, so only the output projection changes its type; the same
        // float values are placed in both blocks.
        TensorStorageMap map = catalogue({ { "b.attention.out.weight", { 256, 256 }, k.type } });
        PlacedBlock      q(false, map, values);
        // Without this check the half-precision case could pass while comparing F32 with F32,
        // since its expected scale is also that of the plain block.
        ASSERT_EQ(q.runner->tensors["b.attention.out.weight"]->type, k.type);
        const dv::Tensor<float> got = q.run(in.x, in.pe, in.t);
        EXPECT_EQ(static_cast<Linear *>(q.block->blocks["attention"]->blocks["out"].get())->scale, k.scale);
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(block_test::close_to_scale(got, want, k.tol));
    }
}

// The graph is built on three fake devices that differ in name, and the precision flags are then
// read from the layers. Nothing is computed, so the contexts need no tensor data.
TEST(ZImageBlocks, RocmAndVulkanProjectionsAccumulateInF32) {
    std::vector<fake_device::Config> cfgs;
    for (const char * name : { "ROCm0", "Vulkan0", "FGPU0" }) {
        fake_device::Config c;
        c.name = name;
        cfgs.push_back(c);
    }
    dade_backend_reg_t reg = fake_device::register_backend("ZIMAGEVENDORS", cfgs);
    struct Want {
        bool projections, down;
    };
    // In the order of the devices: ROCm forces the attention projections and the feed-forward's
    // w2, Vulkan forces w2 alone, and a device with neither name forces none of them. The index i
    // ties a row to its configuration and to its registered device.
    const Want wants[] = { { true, true }, { false, true }, { false, false } };
    for (size_t i = 0; i < cfgs.size(); ++i) {
        SCOPED_TRACE(cfgs[i].name);
        dade_backend_t   backend = dade_backend_dev_init(dade_backend_reg_dev_get(reg, i), nullptr);
        dade_init_params ip      = { 4096 * dade_tensor_overhead(), nullptr, true };
        dade_context *   params  = dade_init(ip);
        dade_context *   graph   = dade_init(ip);
        ZImage::JointTransformerBlock block(0, 256, 128, 2, 1, 256, 8.0f / 3.0f, 1e-5f, true, true, true, false, 1e-6f);
        block.init(params, {}, "b");
        DADERunnerContext ctx;
        ctx.backend  = backend;
        ctx.dade_ctx = graph;
        // Init was given no backend, so the device can reach the block only through the context
        // passed here; the flags have to be read after this call. The tensors supply shapes and
        // hold no values.
        block.forward(&ctx, dade_new_tensor_3d(graph, DADE_TYPE_F32, 256, 40, 1),
                      dade_new_tensor_4d(graph, DADE_TYPE_F32, 2, 2, 64, 40), nullptr,
                      dade_new_tensor_2d(graph, DADE_TYPE_F32, 256, 1));
        DADEBlock & attn = *block.blocks["attention"];
        DADEBlock & ff   = *block.blocks["feed_forward"];
        // Reads the flag of a named child layer; the name must be that of a Linear, because the
        // cast is unchecked.
        auto        f32  = [](DADEBlock & b, const char * n) {
            return static_cast<Linear *>(b.blocks[n].get())->force_prec_f32;
        };
        EXPECT_EQ(f32(attn, "qkv"), wants[i].projections);
        EXPECT_EQ(f32(attn, "out"), wants[i].projections);
        EXPECT_EQ(f32(ff, "w2"), wants[i].down);
        // The other two feed-forward layers keep the default on all three devices, so the setting
        // must not spread to the whole feed-forward.
        EXPECT_FALSE(f32(ff, "w1"));
        EXPECT_FALSE(f32(ff, "w3"));
        dade_free(graph);
        dade_free(params);
        dade_backend_free(backend);
    }
}

// -- the position table --

TEST(RopeZImage, PaddedTextAndImageRuns) {
    struct Case {
        int     text, h, w;
        int64_t P, image_rows, Q, rows;
    };
    // Text and image are each padded to a multiple of 32. For 77 tokens and an 8 x 8 latent, the
    // text takes 96 rows, the 4 x 4 patches take 16 and are filled up to 32, and the table has 128
    // rows. The second case is already aligned in both runs and must gain no padding.
    const std::vector<Case> cases = {
        { 77, 8, 8, 96, 16, 16, 128 },
        { 32, 64, 64, 32, 1024, 0, 1056 },
        { 1, 3, 5, 32, 6, 26, 64 },  // odd sides count their partial patch
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.text);
        const Rope::Embedding e = Rope::gen_z_image_pe(k.h, k.w, 2, 1, k.text, 32, {}, Rope::RefIndexMode::FIXED, 256,
                                                       { 32, 48, 48 });
        ASSERT_EQ(int64_t(e.ids.size()), k.rows);
        EXPECT_EQ(e.positions.token_count, k.rows);
        // The axes of 32, 48 and 48 add up to 128 values per head, that is 64 rotations of four
        // numbers in each row.
        EXPECT_EQ(e.values.size(), size_t(k.rows) * 64 * 4);
        ASSERT_EQ(e.positions.regions.size(), 1u);
        // The one region covers the real image patches: it begins after the padded text and leaves
        // out the image padding, although token_count includes it.
        EXPECT_EQ(e.positions.regions[0].begin, k.P);
        EXPECT_EQ(e.positions.regions[0].count, k.image_rows);
        // Text positions count from 1 on the first axis and stay 0 on the other two, so no text
        // row shares the all-zero position of the image padding.
        for (int64_t r = 0; r < k.P; ++r) {
            ASSERT_EQ(e.ids[size_t(r)], (std::vector<float>{ float(r + 1), 0.0f, 0.0f })) << r;
        }
        // The patch columns are rounded up as in the table, so a width of 5 gives 3 columns.
        const int64_t wl = (k.w + 1) / 2;
        for (int64_t r = 0; r < k.image_rows; ++r) {
            // Image patches share one first-axis id, the next after the padded text, and differ by
            // patch row and column. With 3 columns, patch 4 is at row 1, column 1; integer
            // division gives the row and the remainder the column.
            ASSERT_EQ(e.ids[size_t(k.P + r)], (std::vector<float>{ float(k.P + 1), float(r / wl), float(r % wl) }))
                << r;
        }
        for (int64_t r = k.P + k.image_rows; r < k.rows; ++r) {
            ASSERT_EQ(e.ids[size_t(r)], (std::vector<float>(3, 0.0f))) << r;
            // a zero position is the identity rotation
            EXPECT_EQ(e.values[size_t(r) * 256], 1.0f);
            // Each rotation is stored as cos, -sin, sin, cos, so the second value of a zero angle
            // is a negated zero. The comparison treats both zeros as equal and does not pin the
            // sign.
            EXPECT_EQ(e.values[size_t(r) * 256 + 1], -0.0f);
        }
        // text padding keeps counting: ids 78 to 96 for 77 tokens
        EXPECT_EQ(e.ids[size_t(k.P - 1)][0], float(k.P));
    }
    // the first frequency of axis 0 is 1: the table holds cos and sin of the id
    const Rope::Embedding e = Rope::gen_z_image_pe(8, 8, 2, 1, 77, 32, {}, Rope::RefIndexMode::FIXED, 256, { 32, 48, 48 });
    // Row 5 is the sixth text token and has id 6. Offset 0 of the row is the cosine and offset 2
    // the sine of the first rotation.
    EXPECT_FLOAT_EQ(e.values[size_t(5) * 256 + 0], std::cos(6.0f));
    EXPECT_FLOAT_EQ(e.values[size_t(5) * 256 + 2], std::sin(6.0f));
}

// -- configuration --

std::vector<dv_test::CatalogueEntry> full_size(int layers = 30) {
    // The order of the first entries matters: the detection tests replace the shape of the qkv
    // weight through index 3. Its 11520 rows are 3 x 30 x 128, and the 64 inputs of x_embedder are
    // 16 channels times a 2 x 2 patch.
    std::vector<dv_test::CatalogueEntry> e = {
        { P("x_embedder.weight"), { 64, 3840 } },
        { P("cap_embedder.1.weight"), { 2560, 3840 } },
        { P("layers.0.attention.q_norm.weight"), { 128 } },
        { P("layers.0.attention.qkv.weight"), { 3840, 11520 } },
        { P("final_layer.linear.weight"), { 3840, 64 } },
    };
    // One tensor per block is enough, as the block counts are taken from the indices in the names.
    for (int i = 0; i < layers; ++i) {
        e.push_back({ P("layers." + std::to_string(i) + ".ffn_norm1.weight"), { 3840 } });
    }
    for (int i = 0; i < 2; ++i) {
        e.push_back({ P("noise_refiner." + std::to_string(i) + ".ffn_norm1.weight"), { 3840 } });
        e.push_back({ P("context_refiner." + std::to_string(i) + ".ffn_norm1.weight"), { 3840 } });
    }
    return e;
}

// Each row isolates one thing detection reads, or a default it keeps when the tensor is absent.
// Detection does not judge whether the sizes agree: a hidden size of 256 with 30 heads of 128 is
// returned here as it stands.
TEST(ZImageConfig, DetectionTable) {
    auto with = [](std::vector<dv_test::CatalogueEntry> e, const std::vector<dv_test::CatalogueEntry> & more) {
        e.insert(e.end(), more.begin(), more.end());
        return e;
    };
    // The key/value head count follows from the rows left after the query's: 6400 - 3840 = 2560,
    // half of it is 1280, and 1280 / 128 gives 10 heads.
    auto qkv_rows = [](int64_t rows) {
        std::vector<dv_test::CatalogueEntry> e = full_size();
        e[3].ne = { 3840, rows };
        return e;
    };
    // separate q/k/v as the diffusers names convert: the query under the
    // fused name, key and value as its parts 1 and 2
    auto split = [](int64_t kv_rows) {
        std::vector<dv_test::CatalogueEntry> e = full_size();
        // The query alone fills the fused name with 3840 rows, so key and value heads can be found
        // only by counting the parts as well; with 1280 rows each, the sum is the 6400 of the
        // fused case with 10 heads.
        e[3].ne = { 3840, 3840 };
        e.push_back({ P("layers.0.attention.qkv.weight.1"), { 3840, kv_rows } });
        e.push_back({ P("layers.0.attention.qkv.weight.2"), { 3840, kv_rows } });
        return e;
    };
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        int64_t                              in, out, hidden, head, heads, kv, layers, refiners, cap;
    };
    // When the rows equal the hidden size nothing is left for key and value, and the count comes
    // out as 1, not 0. In the case with a noise refiner but no q_norm, the head count stays at 30
    // even though the hidden size was read as 256.
    const std::vector<Case> cases = {
        { "full_size", full_size(), 16, 16, 3840, 128, 30, 30, 30, 2, 2560 },
        { "kv_10", qkv_rows(3840 + 2 * 1280), 16, 16, 3840, 128, 30, 10, 30, 2, 2560 },
        { "rows_equal_hidden", qkv_rows(3840), 16, 16, 3840, 128, 30, 1, 30, 2, 2560 },
        { "split_kv_30", split(3840), 16, 16, 3840, 128, 30, 30, 30, 2, 2560 },
        { "split_kv_10", split(1280), 16, 16, 3840, 128, 30, 10, 30, 2, 2560 },
        { "no_refiners_keep_two",
          { { P("x_embedder.weight"), { 64, 256 } }, { P("layers.0.attention.q_norm.weight"), { 128 } } },
          16, 16, 256, 128, 2, 30, 1, 2, 2560 },
        { "noise_refiner_0_only",
          { { P("x_embedder.weight"), { 64, 256 } }, { P("noise_refiner.0.ffn_norm1.weight"), { 256 } } },
          16, 16, 256, 128, 30, 30, 30, 1, 2560 },
        // a name outside the prefix and a 1-D x_embedder are not read
        { "outside_prefix_and_rank",
          with({ { "other.layers.7.x", { 1 } }, { P("x_embedder.weight"), { 256 } } }, {}),
          16, 16, 3840, 128, 30, 30, 30, 2, 2560 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const ZImageConfig c = ZImageConfig::detect_from_weights(catalogue(k.entries), kPrefix);
        EXPECT_EQ(c.in_channels, k.in);
        EXPECT_EQ(c.out_channels, k.out);
        EXPECT_EQ(c.hidden_size, k.hidden);
        EXPECT_EQ(c.head_dim, k.head);
        EXPECT_EQ(c.num_heads, k.heads);
        EXPECT_EQ(c.num_kv_heads, k.kv);
        EXPECT_EQ(c.num_layers, k.layers);
        EXPECT_EQ(c.num_refiner_layers, k.refiners);
        EXPECT_EQ(c.cap_feat_dim, k.cap);
    }
}

TEST(ZImageConfig, DebugLineExact) {
    // The capture has to exist before detection runs, because the line is written during that
    // call; the count also rejects a second copy of it.
    LogCapture log;
    ZImageConfig::detect_from_weights(catalogue(full_size()), kPrefix);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "z_image: num_layers = 30, num_refiner_layers = 2, hidden_size = 3840, "
                                      "num_heads = 30, num_kv_heads = 30, in_channels = 16, out_channels = 16"),
              1u);
}

// The refusal must come from the runner's constructor, before any input is given, and the exact
// message is compared so that each case fails for its own reason and not for an earlier check.
TEST(ZImageConfig, SizesNoModelCanTakeAreRefused) {
    auto make = [](const std::vector<dv_test::CatalogueEntry> & e) { return catalogue(e); };
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::string                          message;
    };
    // For 640 rows at width 256, the 2 query heads take 256, leaving 384; half of that is 192,
    // which holds one whole head of 128. One key/value head needs 256 + 2 x 128 = 512 rows, hence
    // the message. The last index does not fit in 32 bits and must still be reported in full.
    const std::vector<Case> cases = {
        { "head_64",
          { { P("x_embedder.weight"), { 64, 256 } }, { P("layers.0.attention.q_norm.weight"), { 64 } } },
          "z_image: head_dim 64 must equal the rotary axes' 128" },
        { "hidden_not_multiple",
          { { P("x_embedder.weight"), { 64, 300 } }, { P("layers.0.attention.q_norm.weight"), { 128 } } },
          "z_image: hidden_size 300 is not a multiple of head_dim 128" },
        { "rows_of_no_grouping",
          { { P("x_embedder.weight"), { 64, 256 } },
            { P("layers.0.attention.q_norm.weight"), { 128 } },
            { P("layers.0.attention.qkv.weight"), { 256, 640 } } },
          "z_image: layers.0.attention.qkv.weight has 640 rows; 2 heads and 1 key/value heads of 128 need 512" },
        // the rows counted are those of all the parts: a value part of
        // another height leaves no grouping
        { "split_parts_of_no_grouping",
          { { P("x_embedder.weight"), { 64, 256 } },
            { P("layers.0.attention.q_norm.weight"), { 128 } },
            { P("layers.0.attention.qkv.weight"), { 256, 256 } },
            { P("layers.0.attention.qkv.weight.1"), { 256, 128 } },
            { P("layers.0.attention.qkv.weight.2"), { 256, 256 } } },
          "z_image: layers.0.attention.qkv.weight has 640 rows; 2 heads and 1 key/value heads of 128 need 512" },
        { "heads_not_grouped",
          { { P("x_embedder.weight"), { 64, 640 } },
            { P("layers.0.attention.q_norm.weight"), { 128 } },
            { P("layers.0.attention.qkv.weight"), { 640, 640 + 2 * 256 } } },
          "z_image: num_heads 5 is not a multiple of num_kv_heads 2" },
        { "block_4096", { { P("layers.4096.ffn_norm1.weight"), { 256 } } },
          "z_image: block index 4096 of 'model.diffusion_model.layers.4096.ffn_norm1.weight' is not below 4096" },
        { "refiner_index_huge", { { P("noise_refiner.123456789012.x"), { 256 } } },
          "z_image: block index 123456789012 of 'model.diffusion_model.noise_refiner.123456789012.x' is not below "
          "4096" },
    };
    dade_backend_t cpu     = dv_backend_cpu_init();
    auto           manager = std::make_shared<dv_test::RecordingResidencyManager>();
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const TensorStorageMap map = make(k.entries);
        // The runner is a local of the callback, so a constructor that did not throw would still
        // clean up before the next case.
        image_test::expect_throws([&] { ZImage::ZImageRunner r(cpu, map, kPrefix, VERSION_Z_IMAGE, manager); },
                                  k.message);
    }
    // the last index below the cap is a count of 4096, which passes detection
    EXPECT_EQ(ZImageConfig::detect_from_weights(catalogue({ { P("layers.4095.x"), { 1 } } }), kPrefix).num_layers, 4096);
    dade_backend_free(cpu);
}

// -- the model --

// The tiny Z-Image of the fixture writer loaded into a runner on the CPU.
struct Loaded : image_test::FixtureRunner<ZImage::ZImageRunner> {
    // The base fixture stores the tensors and hands back what it stored, and the callback builds
    // the runner from that map. A constructor cannot stop a test, so the tests assert that the
    // runner exists before they use it.
    Loaded() {
        load(dv_fixture::z_image_tensors(dv_fixture::ZImageFixture{}, kPrefix), 77, kPrefix,
             [&](const TensorStorageMap & stored) {
                 return std::make_unique<ZImage::ZImageRunner>(cpu, stored, kPrefix, VERSION_Z_IMAGE, manager);
             });
    }

    // Passes the reference script the same weights file and the same inputs as the runner, so a
    // difference in the output points to the computation.
    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context) {
        return flux_test::model_reference_out("z_image_reference.py", dir.path, path, x, t, context);
    }
};

TEST(ZImageModel, EqualsNumpy) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "z_image");
    // These sizes are detected from the fixture's weights, not passed in; a wrong head count would
    // otherwise surface below merely as different values.
    EXPECT_EQ(m.runner->config.num_heads, 2);
    EXPECT_EQ(m.runner->config.num_kv_heads, 1);
    EXPECT_EQ(m.runner->config.cap_feat_dim, 64);
    struct Case {
        const char * name;
        int64_t      W, H, L;
        float        t;
    };
    // A 4 x 4 latent makes 2 x 2 = 4 patches and a 16 x 8 one makes 8 x 4 = 32. A width of 5
    // rounds up to 3 patch columns, giving 9 patches with a height of 6, and 40 text tokens are
    // padded to 64.
    const std::vector<Case> cases = {
        // both runs padded: 7 text tokens to 32, 4 image tokens to 32
        { "pads_both", 4, 4, 7, 650.0f },
        // an odd width padded by a column and cropped back; text past 32
        { "odd_width", 5, 6, 40, 120.0f },
        // 32 text tokens and 32 image tokens: no padding at all
        { "no_padding", 16, 8, 32, 999.0f },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dv::Tensor<float>       x       = flux_test::seeded({ k.W, k.H, 16, 1 }, 21);
        dv::Tensor<float>       context = flux_test::seeded({ 64, k.L }, 22);
        dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ k.t });
        DiffusionParams         p    = image_test::image_inputs(x, t, context);
        const dv::Tensor<float> got  = m.runner->compute(2, p);
        const dv::Tensor<float> want = m.reference(x, t, context);
        // The expected shape is that of the input, so the column added for an odd width must be
        // gone from the output.
        image_test::expect_reference_output(got, want, { k.W, k.H, 16, 1 });
    }
}

TEST(ZImageModel, FlashAttentionStaysWithinHalfPrecisionOfNumpy) {
    // keys and values go to half precision (pre-scaled by 1/128 and the
    // result corrected): the same values up to that rounding
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>       x       = flux_test::seeded({ 4, 6, 16, 1 }, 21);
    dv::Tensor<float>       context = flux_test::seeded({ 64, 12 }, 22);
    dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ 700.0f });
    // The runner's result and the script's are passed as callbacks over the same inputs. Both runs
    // are padded here: 12 text tokens to 32, and 2 x 3 = 6 patches to 32.
    image_test::expect_flash_within_half_precision(
        *m.runner, [&] { return m.runner->compute(2, x, t, context, {}, Rope::RefIndexMode::FIXED); },
        [&] { return m.reference(x, t, context); });
}

TEST(ZImageModel, GraphCutMarksNameEveryStream) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 16, 1 }, 21);
    dv::Tensor<float> context = flux_test::seeded({ 64, 7 }, 22);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 500.0f });
    // The graph is built by hand to read its marks without running it, so the compute context has
    // to be opened first and kept until the marks have been read.
    m.runner->alloc_compute_ctx();
    dade_cgraph * gf = m.runner->build_graph(x, t, context, {}, Rope::RefIndexMode::FIXED);
    // The comparison is of whole sets, so a missing mark fails and so does an extra one. The
    // prelude marks the joint position table's stream along with text, image and timestep; after
    // it, each block marks the one stream it changes.
    EXPECT_EQ(image_test::cut_marks(gf),
              (std::set<std::string>{ "z_image.prelude|txt|", "z_image.prelude|img|", "z_image.prelude|t_emb|",
                                      "z_image.prelude|txt_img|", "z_image.context_refiner.0|txt|",
                                      "z_image.noise_refiner.0|img|", "z_image.layers.0|txt_img|" }));
    m.runner->free_compute_ctx();
}

TEST(ZImageModel, SegmentsCutAtTheMarksEqualTheWholeGraph) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>       x       = flux_test::seeded({ 6, 4, 16, 1 }, 21);
    dv::Tensor<float>       context = flux_test::seeded({ 64, 9 }, 22);
    dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ 300.0f });
    // The four prelude marks share one group name and so make a single cut, while the two refiners
    // have a group each; that is how seven marks lead to five segments.
    image_test::expect_segments_equal_whole(
        *m.runner, [&] { return m.runner->compute(2, x, t, context, {}, Rope::RefIndexMode::FIXED); },
        [](size_t segments) {
            // four cut groups (the prelude, both refiners, the layer) and the closing segment
            EXPECT_EQ(segments, 5u);
        });
}

// 130 / 2 = 65 patches a side make 4225 image tokens, which is not a multiple of 32, so a long
// sequence is tested together with padding: 133 x 32 = 4256.
TEST(ZImageModel, LargeLatentKeepsItsShape) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 130, 130, 16, 1 }, 31);
    dv::Tensor<float> context = flux_test::seeded({ 64, 77 }, 32);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 500.0f });
    const dv::Tensor<float> got = m.runner->compute(2, x, t, context, {}, Rope::RefIndexMode::FIXED);
    // The shape is asserted first, because an empty result would pass the loop over its values
    // without a single check.
    ASSERT_EQ(got.shape(), (std::vector<int64_t>{ 130, 130, 16, 1 }));
    // 96 text rows and 4225 image rows padded to 4256 in the table
    EXPECT_EQ(m.runner->pe_table.size(), size_t(96 + 4256) * 64 * 4);
    for (float v : got.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(ZImageRunner, RefusesReferenceLatentsAndMisfitInputs) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>              x       = flux_test::seeded({ 4, 4, 16, 1 }, 21);
    dv::Tensor<float>              context = flux_test::seeded({ 64, 5 }, 22);
    dv::Tensor<float>              t       = dv::Tensor<float>::from_vector({ 500.0f });
    dv::Tensor<float>              empty;
    std::vector<dv::Tensor<float>> refs    = { flux_test::seeded({ 4, 4, 16, 1 }, 23) };
    {
        // Reference latents are refused with an error line and an empty result. The parameters
        // hold a pointer to the list, which therefore has to outlive both calls.
        LogCapture      log;
        DiffusionParams p = image_test::image_inputs(x, t, context);
        p.ref_latents     = &refs;
        EXPECT_TRUE(m.runner->compute(2, p).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "Z-Image: reference latents are not supported"), 1u);
        // with the switch off the list is not passed on
        p.ref_image_params.pass_to_dit = false;
        // The list is still attached for this second call, so the result shows that the switch
        // alone decides whether the model sees it.
        EXPECT_FALSE(m.runner->compute(2, p).empty());
    }
    struct Case {
        const char *        name;
        dv::Tensor<float>   x, context;
        std::string         message;
    };
    // Each case spoils one input and keeps the others valid, so the message can come only from
    // that input. The expected context width of 64 is the caption size detected from the fixture's
    // weights.
    const std::vector<Case> cases = {
        { "no_context", x, empty, "z_image: the caption context is required: !context_tensor.empty() failed" },
        { "batch_2", flux_test::seeded({ 4, 4, 16, 2 }, 1), context,
          "z_image: x [4, 4, 16, 2]: x->ne[3] == 1 failed (one image per call)" },
        { "channels_4", flux_test::seeded({ 4, 4, 4, 1 }, 1), context,
          "z_image: x [4, 4, 4, 1] is not a latent [W, H, 16, 1]" },
        { "context_width", x, flux_test::seeded({ 32, 5 }, 1), "z_image: context [32, 5] is not [64, L, 1]" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        image_test::expect_refused(
            [&] { return m.runner->compute(2, k.x, t, k.context, {}, Rope::RefIndexMode::FIXED); }, k.message);
    }
    // The latent holds one image, so a second timestep has nothing to apply to; it is refused, not
    // ignored.
    const dv::Tensor<float> two = dv::Tensor<float>::from_vector({ 500.0f, 400.0f });
    image_test::expect_refused([&] { return m.runner->compute(2, x, two, context, {}, Rope::RefIndexMode::FIXED); },
                               "z_image: timesteps [2] must hold the one timestep of the image");
    image_test::expect_latent_required(*m.runner, t, "z_image");
}

} // namespace test_z_image
