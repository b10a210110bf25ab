// The SD3 transformer (MMDiT): the per-axis rotary table against numpy and
// the single-theta form; detection as a table of catalogues and its debug
// line; the blocks' declared tensors (pre-only, MMDiT-X, query/key norms)
// and the padded patch grid; the tiny model and an MMDiT-X variant with
// RMS query/key norms against tests/reference/mmdit_reference.py (numpy),
// which reads the weights file the test writes (the centred crop, odd
// heights up to 129, skipped layers); the graph-cut marks (none for a
// skipped block, no context after the last) and a run cut into segments
// there against the whole graph; the runner's refusals.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/recording_residency.h"
#include "support/tensor_catalogue.h"

#include "core/graph_cut.h"
#include "model/common/rope.h"
#include "model/diffusion/mmdit/mmdit_runner.h"
#include "model_loader.h"

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_mmdit {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::CatalogueEntry;
using dv_test::LogCapture;

// Detection, the fixture file and the runner share this prefix, so the names in the catalogues are
// formed like the names in a weights file.
const std::string kPrefix = "model.diffusion_model";

std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

// -- the per-axis rotary table --

TEST(RopePerAxis, EmbedNdEqualsNumpyAndTheSingleThetaForm) {
    const auto            cases = dv_test::reference_cases("mmdit_reference.py", "embed_nd");
    const dv_test::RefCase * c  = block_test::find_case(cases, "embed_nd", "per_axis");
    ASSERT_NE(c, nullptr);
    const dv::Tensor<float> & idt = c->tensor("ids");  // [4 axes, tokens]
    // The reference stores the axis as the first dimension, so the four ids of token r lie next to
    // each other at r * 4. They are copied into one row per token, the form that embed_nd takes.
    Rope::Ids                 ids(size_t(idt.shape(1)), std::vector<float>(4));
    for (int64_t r = 0; r < idt.shape(1); ++r) {
        for (int64_t a = 0; a < 4; ++a) {
            ids[size_t(r)][size_t(a)] = idt[r * 4 + a];
        }
    }
    // The widths add up to 18, and two values share a frequency, so there are 9: 2 for axis 0, 3
    // for axis 1, none for axis 2 and 4 for axis 3. The empty axis sits in the middle to show that
    // the later ones keep their own number.
    const std::vector<int32_t>   axes = { 4, 6, 0, 8 };
    std::vector<Rope::Frequency> freqs;
    const std::vector<float>     m =
        Rope::embed_nd(ids, 2, { 10000.0f, 500.0f }, axes, Rope::EmbedNDLayout::MATRIX_2X2, &freqs);
    // embed_nd returns a flat vector, so the reference matrix is flattened to the same single
    // dimension before the two are compared.
    EXPECT_TRUE(close_to(dv::Tensor<float>({ int64_t(m.size()) }, m),
                         dv::Tensor<float>({ int64_t(m.size()) }, c->tensor("matrix").values()), 1e-5));
    const std::vector<float> t =
        Rope::embed_nd(ids, 2, { 10000.0f, 500.0f }, axes, Rope::EmbedNDLayout::COS_SIN_TABLES);
    EXPECT_TRUE(close_to(dv::Tensor<float>({ int64_t(t.size()) }, t), c->tensor("tables"), 1e-5));
    // the frequencies by axis; the zero-width axis adds none
    ASSERT_EQ(freqs.size(), 9u);
    const int64_t want_axes[] = { 0, 0, 1, 1, 1, 3, 3, 3, 3 };
    for (size_t k = 0; k < freqs.size(); ++k) {
        EXPECT_EQ(freqs[k].axis, want_axes[k]) << k;
    }
    // Entries 0 and 1 belong to axis 0, so entry 3 is the second frequency of axis 1. Its exponent
    // is 2 * 1 / 6 = 1/3. The comparison is exact, so the expected value is computed in float as
    // well.
    EXPECT_EQ(freqs[3].omega, 1.0f / powf(500.0f, 1.0f / 3.0f));  // axis 1 runs on the second theta
    // one theta for every axis: bit for bit the single-theta form
    for (float theta : { 10000.0f, 500.0f }) {
        std::vector<Rope::Frequency> a, b;
        EXPECT_EQ(Rope::embed_nd(ids, 2, std::vector<float>{ theta }, axes, Rope::EmbedNDLayout::COS_SIN_TABLES, &a),
                  Rope::embed_nd(ids, 2, theta, axes, Rope::EmbedNDLayout::COS_SIN_TABLES, &b));
        ASSERT_EQ(a.size(), b.size());
        for (size_t k = 0; k < a.size(); ++k) {
            EXPECT_EQ(a[k].axis, b[k].axis);
            EXPECT_EQ(a[k].omega, b[k].omega);
        }
    }
    // both batch halves receive the table of the first rows
    const size_t row = m.size() / ids.size();
    EXPECT_TRUE(std::equal(m.begin(), m.begin() + 5 * row, m.begin() + 5 * row));
}

// -- detection --

std::vector<CatalogueEntry> blocks(int n, const std::vector<std::string> & suffixes) {
    // Entries come block by block, and within a block in the order of the suffixes. The two ln
    // cases of the table rely on that order: they differ in nothing else. The shape { 8 } is a
    // filler for names that matter by themselves.
    std::vector<CatalogueEntry> e;
    for (int i = 0; i < n; ++i) {
        for (const std::string & s : suffixes) {
            e.push_back({ P("joint_blocks." + std::to_string(i) + "." + s), { 8 } });
        }
    }
    return e;
}

std::vector<CatalogueEntry> with(std::vector<CatalogueEntry> a, const std::vector<CatalogueEntry> & b) {
    // The first list is taken by value, so the caller's list is not changed. The second list
    // follows it, which places its entries later in the catalogue.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Rows without an embedder or a position table show the defaults: 24 layers, width 1536 and a 192
// x 192 grid.
TEST(MMDiTConfig, DetectionTable) {
    struct Case {
        const char *                name;
        std::vector<CatalogueEntry> entries;
        // M is the side of the position grid and patches the number of its entries. They agree
        // when the table is square: 192 * 192 = 36864 and 384 * 384 = 147456.
        int64_t                     layers, x_layers, hidden, M, patches;
        std::string                 qk_norm;
    };
    // The number of layers does not drop below 24, while the number of MMDiT-X layers is the
    // highest attn2 index plus one: blocks 0 to 12 give 13. In "table_not_square", 1000 has no
    // whole root, so the side stays at 192 although the number of patches becomes 1000.
    const std::vector<Case> cases = {
        { "sd3_medium",
          with(blocks(24, { "x_block.attn.qkv.weight" }),
               { { P("x_embedder.proj.weight"), { 2, 2, 16, 1536 } }, { P("pos_embed"), { 1536, 36864, 1 } } }),
          24, 0, 1536, 192, 36864, "" },
        { "sd35_large_rms",
          with(blocks(38, { "x_block.attn.ln_q.weight" }), { { P("x_embedder.proj.weight"), { 2, 2, 16, 2432 } } }),
          38, 0, 2432, 192, 36864, "rms" },
        // fewer blocks than 24 still build 24
        { "fewer_blocks_keep_24", blocks(3, { "x_block.attn.qkv.weight" }), 24, 0, 1536, 192, 36864, "" },
        // "attn.ln" with a bias last in map order decides "ln"; without, "rms"
        { "ln_bias_last", blocks(24, { "x_block.attn.ln_q.weight", "x_block.attn.ln_q.bias" }), 24, 0, 1536, 192,
          36864, "ln" },
        { "ln_weight_last", blocks(24, { "x_block.attn.ln_q.bias", "x_block.attn.ln_q.weight" }), 24, 0, 1536, 192,
          36864, "rms" },
        // MMDiT-X without a position table doubles the grid
        { "mmdit_x_no_table", with(blocks(24, { "x_block.attn.qkv.weight" }), blocks(13, { "x_block.attn2.qkv.weight" })),
          24, 13, 1536, 384, 147456, "" },
        { "mmdit_x_with_table",
          with(blocks(13, { "x_block.attn2.qkv.weight" }), { { P("pos_embed"), { 1536, 147456, 1 } } }), 24, 13, 1536,
          384, 147456, "" },
        { "table_not_square", { { P("pos_embed"), { 1536, 1000, 1 } } }, 24, 0, 1536, 192, 1000, "" },
        // nothing under the prefix: the defaults
        { "other_prefix", { { "other.joint_blocks.30.x_block.attn2.qkv.weight", { 8 } } }, 24, 0, 1536, 192, 36864,
          "" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const MMDiTConfig c = MMDiTConfig::detect_from_weights(catalogue(k.entries), kPrefix);
        EXPECT_EQ(c.num_layers, k.layers);
        EXPECT_EQ(c.num_mmdit_x_layers, k.x_layers);
        EXPECT_EQ(c.hidden_size, k.hidden);
        // The context is projected to the width of the joint blocks, so this field has to follow
        // the hidden size; it has no column of its own.
        EXPECT_EQ(c.context_embedder_out_dim, k.hidden);
        EXPECT_EQ(c.pos_embed_max_size, k.M);
        EXPECT_EQ(c.num_patches, k.patches);
        EXPECT_EQ(c.qk_norm, k.qk_norm);
    }
}

TEST(MMDiTConfig, LogLineExactAndOnlyWhenRecognised) {
    {
        // The sizes of context_size and adm_in_channels come from the first dimension of their
        // weights. The 64 outputs of the final layer are 16 channels of a 2 x 2 patch. An empty
        // qk_norm is printed as "none".
        LogCapture log;
        MMDiTConfig::detect_from_weights(
            catalogue(with(blocks(24, { "x_block.attn.qkv.weight" }),
                           { { P("x_embedder.proj.weight"), { 2, 2, 16, 1536 } },
                             { P("context_embedder.weight"), { 4096, 1536 } },
                             { P("y_embedder.mlp.0.weight"), { 2048, 1536 } },
                             { P("final_layer.linear.weight"), { 1536, 64 } } })),
            kPrefix);
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "mmdit: num_layers = 24, num_mmdit_x_layers = 0, hidden_size = 1536, "
                                          "patch_size = 2, in_channels = 16, out_channels = 16, context_size = 4096, "
                                          "adm_in_channels = 2048, qk_norm = none"),
                  1u);
    }
    // A second capture, opened after the first has ended. It must hold no line at all, because the
    // one entry lies outside the prefix.
    LogCapture log;
    MMDiTConfig::detect_from_weights(catalogue({ { "vae.x", { 1 } } }), kPrefix);
    EXPECT_TRUE(log.lines.empty());
}

// The boundary is tested from both sides: 4095 is accepted and 4096 is refused with the full
// tensor name in the message.
TEST(MMDiTConfig, BlockIndexAtTheCapIsRefused) {
    // the last index below the cap is a count of 4096
    EXPECT_EQ(
        MMDiTConfig::detect_from_weights(catalogue({ { P("joint_blocks.4095.x_block.x"), { 1 } } }), kPrefix).num_layers,
        4096);
    try {
        MMDiTConfig::detect_from_weights(catalogue({ { P("joint_blocks.4096.x_block.x"), { 1 } } }), kPrefix);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()),
                  "mmdit: joint block index of 'model.diffusion_model.joint_blocks.4096.x_block.x' is not below 4096");
    }
}

// -- blocks --

std::map<std::string, std::vector<int64_t>> declared(DADEBlock & block) {
    // Initialises a block under the name "b" without stored weights and returns the shape of each
    // tensor it declares. The tests can then compare names and shapes without loading or running
    // anything.
    dade_init_params p = { 64 * 1024 * 1024, nullptr, true };
    dade_context *   c = dade_init(p);
    block.init(c, TensorStorageMap{}, "b");
    std::map<std::string, dade_tensor *> t;
    block.get_param_tensors(t, "b");
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto & [name, tensor] : t) {
        // Trailing dimensions of size 1 are trimmed, so a bias is compared as { n } and not as {
        // n, 1, 1, 1 }.
        out[name] = flux_test::trimmed({ tensor->ne[0], tensor->ne[1], tensor->ne[2], tensor->ne[3] });
    }
    // The shapes have been copied by now; the tensor pointers are not used after the context is
    // freed.
    dade_free(c);
    return out;
}

TEST(MMDiTBlocks, PreOnlyMMDiTXAndNormTensors) {
    // With 24 heads a width of 48 leaves 2 values per head. That is the size of the query and key
    // norm weights checked below.
    const int64_t h = 48;
    // pre-only: qkv and a two-chunk modulation only
    SD3::DismantledBlock pre(h, 24, 4.0f, "", true, true, false);
    // The whole map is compared, so an extra tensor fails as well: a pre-only block must declare
    // no output projection, no MLP and no norm.
    EXPECT_EQ(declared(pre), (std::map<std::string, std::vector<int64_t>>{
                                 { "b.attn.qkv.weight", { h, 3 * h } },
                                 { "b.attn.qkv.bias", { 3 * h } },
                                 { "b.adaLN_modulation.1.weight", { h, 2 * h } },
                                 { "b.adaLN_modulation.1.bias", { 2 * h } } }));
    // MMDiT-X image stream: a second attention and nine chunks
    SD3::DismantledBlock x(h, 24, 4.0f, "rms", true, false, true);
    // The modulation yields nine chunks of the hidden width here, against two for the pre-only
    // block. The MLP is four times as wide as the stream, from the ratio 4.0.
    const auto           dx = declared(x);
    EXPECT_EQ(dx.at("b.adaLN_modulation.1.weight"), (std::vector<int64_t>{ h, 9 * h }));
    EXPECT_EQ(dx.at("b.attn2.proj.weight"), (std::vector<int64_t>{ h, h }));
    EXPECT_EQ(dx.at("b.mlp.fc1.weight"), (std::vector<int64_t>{ h, 4 * h }));
    EXPECT_EQ(dx.at("b.attn2.ln_k.weight"), (std::vector<int64_t>{ 2 }));
    // The RMS norm has a weight but no bias; detection uses the same difference to tell "rms" from
    // "ln".
    EXPECT_EQ(dx.count("b.attn.ln_q.bias"), 0u);
    // "ln": weight and bias; any other text: no norm
    SD3::SelfAttention ln(h, 24, "ln", true, false);
    EXPECT_EQ(declared(ln).count("b.ln_q.bias"), 1u);
    SD3::SelfAttention other(h, 24, "layer", true, false);
    // The four are the weights and biases of qkv and of the output projection. An unknown norm
    // name is not an error: it builds the attention without norms.
    EXPECT_EQ(declared(other).size(), 4u);
    // the timestep embedder's output width: 0 means the hidden width
    SD3::TimestepEmbedder te(h, 256, 0), te7(h, 256, 7);
    EXPECT_EQ(declared(te).at("b.mlp.2.weight"), (std::vector<int64_t>{ h, h }));
    EXPECT_EQ(declared(te7).at("b.mlp.2.weight"), (std::vector<int64_t>{ h, 7 }));
}

TEST(MMDiTBlocks, DynamicPadMakesWholePatches) {
    // The backend is created outside the inner scope and freed after it, so both runners are gone
    // before the backend they use.
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        block_test::BlockRunner r(cpu);
        // The two embedders differ in the seventh argument, which turns the padding on. Both cut
        // patches of 2 x 2 from 4 channels into tokens of width 8.
        SD3::PatchEmbed         pad(0, 2, 4, 8, true, true, true, false);
        SD3::PatchEmbed         plain(0, 2, 4, 8, true, true, false, false);
        r.init(pad, TensorStorageMap{}, "pad");
        ASSERT_TRUE(r.place({}));
        // 129 wide, 127 high: 130 x 128, 64 rows of 65 tokens
        const dv::Tensor<float> x   = flux_test::seeded({ 129, 127, 4, 1 }, 3);
        auto                    out = r.run([&](DADERunnerContext * ctx) {
            dade_tensor * t = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, 129, 127, 4, 1);
            r.set_backend_tensor_data(t, x.data());
            return pad.forward(ctx, t);
        });
        ASSERT_TRUE(out.has_value());
        // 130 / 2 = 65 tokens a row and 128 / 2 = 64 rows make 4160. Without the padding the last
        // column and the last row would not fill a patch.
        EXPECT_EQ(out->shape(), (std::vector<int64_t>{ 8, 4160 }));
        block_test::BlockRunner r2(cpu);
        r2.init(plain, TensorStorageMap{}, "plain");
        ASSERT_TRUE(r2.place({}));
        auto out2 = r2.run([&](DADERunnerContext * ctx) {
            // The unpadded embedder gets even sides, 128 x 126. It reads the start of the same
            // buffer, which is large enough: 128 * 126 * 4 = 64512 of its 65532 values.
            dade_tensor * t = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, 128, 126, 4, 1);
            r2.set_backend_tensor_data(t, x.data());
            return plain.forward(ctx, t);
        });
        ASSERT_TRUE(out2.has_value());
        EXPECT_EQ(out2->shape(), (std::vector<int64_t>{ 8, 64 * 63 }));
    }
    dade_backend_free(cpu);
}

// -- the model --

struct Loaded : flux_test::LoadedRunner<MMDiTRunner> {
    // Holds the weights file and the inputs written for the numpy script, so it is kept as long as
    // the fixture.
    block_test::TempDir dir;
    std::string         path;

    // On a failed write the runner stays null, and the tests stop at their ASSERT_TRUE(m.runner)
    // instead of using it.
    explicit Loaded(const dv_fixture::MMDiTFixture & f) {
        path = dir.path + "/w.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, dv_fixture::mmdit_tensors(f, kPrefix), 41, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return std::make_unique<MMDiTRunner>(cpu, stored, kPrefix, manager);
                                         });
    }
    // Ends the runner before the base class releases what it was built on; this body runs ahead of
    // the base destructor.
    ~Loaded() {
        if (runner) {
            runner->runner_end();
        }
    }

    // The script gets the same file and inputs as the runner, and the skipped blocks as a
    // comma-separated list in its arguments. An empty list is passed as a bare "skip=".
    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context, const dv::Tensor<float> & y,
                                const std::string & skip) {
        const std::string ipath = flux_test::write_model_inputs(dir.path, x, context, t, {},
                                                                { { "y", DADE_TYPE_F32, y } });
        if (ipath.empty()) {
            return {};
        }
        return flux_test::reference_out("mmdit_reference.py", "model " + path + " " + ipath + " skip=" + skip);
    }
};

// Shared by the plain and the MMDiT-X model, so both go through the same sizes. It needs a loaded
// runner, which the callers assert first.
void expect_equals_numpy(Loaded & m) {
    struct Case {
        const char *     name;
        int64_t          W, H, L;
        float            t;
        bool             y;
        // The runner reads skip and the script reads skip_text; the two must name the same blocks,
        // or the outputs are not comparable.
        std::vector<int> skip;
        std::string      skip_text;
    };
    const std::vector<Case> cases = {
        // a 4 x 4 grid cropped from the centre of the 8 x 8 table
        { "centred_crop", 8, 8, 5, 650.0f, true, {}, "" },
        // an odd height: 7 rows of 3 patches, the latent padded by one
        // row and cropped back; no pooled vector
        { "odd_height", 6, 13, 3, 120.0f, false, {}, "" },
        // skipped blocks, the last one among them
        { "skip_layers", 4, 6, 4, 999.0f, true, { 5, 7, 23 }, "5,7,23" },
        // height 129: 65 patch rows of a 66 x 66 table, one row padded
        { "height_129", 4, 129, 3, 300.0f, true, {}, "" },
    };
    for (const Case & k : cases) {
        // A patch covers two latent rows, so a table of side M reaches a height of 2 * M. The tiny
        // model has M = 8 and passes over height 129, as its limit is 16; the MMDiT-X variant has
        // M = 66, a limit of 132, and runs it.
        if (k.H > 2 * m.runner->config.pos_embed_max_size) {
            continue;  // the table of this file has no rows for it
        }
        SCOPED_TRACE(k.name);
        dv::Tensor<float> x       = flux_test::seeded({ k.W, k.H, 16, 1 }, 21);
        dv::Tensor<float> context = flux_test::seeded({ 32, k.L }, 22);
        // A case without a pooled vector passes null to the runner and an empty tensor to the
        // script.
        dv::Tensor<float> y       = k.y ? flux_test::seeded({ 16, 1 }, 23) : dv::Tensor<float>{};
        dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ k.t });
        DiffusionParams   p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &context;
        p.c_vector  = k.y ? &y : nullptr;
        // The extra holds a pointer to the list in the case, which outlives the call.
        p.extra     = SkipLayersExtra{ &k.skip };
        const dv::Tensor<float> got  = m.runner->compute(2, p);
        const dv::Tensor<float> want = m.reference(x, t, context, y, k.skip_text);
        ASSERT_FALSE(got.empty());
        // The output has the size of the input even for odd heights: 13 rows are padded to 14 for
        // the patches, and the added row is cut off again.
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, 16, 1 }));
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

TEST(MMDiTModel, EqualsNumpy) {
    Loaded m(dv_fixture::MMDiTFixture{});
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "mmdit");
    // The sizes come from detection on the stored file. The side of 8 is read from its position
    // table and not taken from the default of 192.
    EXPECT_EQ(m.runner->config.num_layers, 24);
    EXPECT_EQ(m.runner->config.hidden_size, 48);
    EXPECT_EQ(m.runner->config.pos_embed_max_size, 8);
    expect_equals_numpy(m);
}

TEST(MMDiTModel, MMDiTXWithRmsNormsEqualsNumpy) {
    dv_fixture::MMDiTFixture f;
    // The side of 66 is chosen with the shared cases in mind: height 129 needs 65 rows of patches,
    // so the case that the plain model passes over runs here.
    f.num_mmdit_x_layers = 2;
    f.qk_norm            = "rms";
    f.pos_embed_max_size = 66;
    Loaded m(f);
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->config.num_mmdit_x_layers, 2);
    EXPECT_EQ(m.runner->config.qk_norm, "rms");
    EXPECT_EQ(m.runner->config.pos_embed_max_size, 66);  // the table is in the file: no doubling
    expect_equals_numpy(m);
}

TEST(MMDiTModel, GraphCutMarksSkipTheSkippedBlocksAndSegmentsEqualTheWhole) {
    Loaded m(dv_fixture::MMDiTFixture{});
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 4, 6, 16, 1 }, 21);
    dv::Tensor<float> context = flux_test::seeded({ 32, 5 }, 22);
    dv::Tensor<float> y       = flux_test::seeded({ 16, 1 }, 23);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 500.0f });
    // The graph is built by hand to look at its node names; nothing is computed until the context
    // has been freed again.
    m.runner->alloc_compute_ctx();
    dade_cgraph *         gf = m.runner->build_graph(x, t, context, y, { 5, 7 });
    std::set<std::string> marks;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        const std::string name = dade_graph_node(gf, i)->name;
        if (name.rfind(dv::dade_graph_cut::kCutPrefix, 0) == 0) {
            // The common prefix is cut off, so the expected names below can be written without it.
            marks.insert(name.substr(dv::dade_graph_cut::kCutPrefixLength));
        }
    }
    // Three marks before the blocks, then x for the 22 blocks that are left and context for 21 of
    // them: 46 in all. Comparing whole sets also catches a mark that should not be there.
    std::set<std::string> want = { "mmdit.prelude|x|", "mmdit.prelude|c|", "mmdit.prelude|context|" };
    for (int i = 0; i < 24; ++i) {
        if (i == 5 || i == 7) {
            continue;
        }
        want.insert("mmdit.joint_blocks." + std::to_string(i) + "|x|");
        if (i < 23) {  // the last block's context stream is pre-only
            want.insert("mmdit.joint_blocks." + std::to_string(i) + "|context|");
        }
    }
    EXPECT_EQ(marks, want);
    m.runner->free_compute_ctx();
    // cut into segments at the marks: the same output
    const dv::Tensor<float> whole = m.runner->compute(2, x, t, context, y, { 5, 7 });
    ASSERT_FALSE(whole.empty());
    // Switched on after the whole run, so the two calls differ in this flag alone.
    m.runner->always_segment    = true;
    const dv::Tensor<float> cut = m.runner->compute(2, x, t, context, y, { 5, 7 });
    // Shows that the run was really cut. If it had been computed in one piece, the comparison
    // below would hold without testing anything.
    EXPECT_GT(m.runner->last_segment_count, 20u);
    ASSERT_FALSE(cut.empty());
    // The tolerance is much tighter than against numpy, since both runs execute the same
    // operations on the same backend.
    EXPECT_TRUE(close_to(cut, whole, 1e-6));
}

TEST(MMDiTRunner, RefusesWhatTheModelCannotTake) {
    Loaded m(dv_fixture::MMDiTFixture{});
    ASSERT_TRUE(m.runner);
    struct Case {
        const char *      name;
        dv::Tensor<float> x, context;
        std::string       message;
    };
    // Height 17 is padded to 18, which is 9 rows of patches and one more than the table has; 16
    // would still fit. The other cases change one input each: no context, a width of 31 for 32,
    // and 4 channels for 16.
    const std::vector<Case> cases = {
        { "taller_than_the_table", flux_test::seeded({ 4, 17, 16, 1 }, 1), flux_test::seeded({ 32, 3 }, 2),
          "mmdit: a latent of 4 x 17 (2 x 9 patches) is larger than the position table of 8 x 8 patches" },
        { "no_context", flux_test::seeded({ 4, 4, 16, 1 }, 1), {},
          "mmdit: the text context is required: the joint blocks attend over context and image together" },
        { "context_width", flux_test::seeded({ 4, 4, 16, 1 }, 1), flux_test::seeded({ 31, 3 }, 2),
          "mmdit: context [31, 3] is not [32, L, 1]" },
        { "channels", flux_test::seeded({ 4, 4, 4, 1 }, 1), flux_test::seeded({ 32, 3 }, 2),
          "mmdit: x [4, 4, 4, 1] is not a latent [W, H, 16, N]" },
    };
    dv::Tensor<float> t = dv::Tensor<float>::from_vector({ 500.0f });
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        // The pooled vector and the skip list are left empty here. They are optional, so the
        // single error line must come from the input that the case breaks.
        EXPECT_TRUE(m.runner->compute(2, k.x, t, k.context, {}, {}).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
}

} // namespace test_mmdit
