// LLaDA-Image's three networks at reduced sizes against
// tests/reference/image_te_ref.py (numpy, written from the model
// descriptions), within 1e-4 of the output scale: the query former (one
// prompt token and seven; the packed projection stored in F16 declared
// so), the text projection (and its order equivariance: no position enters)
// and SigVQ over an image whose sides are not multiples of the patch (the
// code choice equal to numpy's cosine argmax, whose smallest margin the
// reference reports so that a near tie, below what float rounding can
// flip, is named rather than flaky). The position
// taps against numpy's separable bilinear resampling of an index grid and
// of a seeded field for 128², 64², 1² and 32×24 grids, with the model
// description's exact cases. Full sizes on name-and-shape maps: every name
// and shape of the families' tables, the parameter totals; a codebook of
// another width than the projection into it refused at load.
#include "graph_test_util.h"
#include "image_te_test_util.h"
#include "tensor_catalogue.h"

#include "model/te/llada_image_sigvq.h"
#include "model/te/llada_image_te.h"

#include <cmath>
#include <set>

namespace test_llada_image_te {

using namespace LLaDAImageTE;
using dv_fixture::LLaDAImageFixture;
using image_te_test::Bench;
using image_te_test::qf_config;
using image_te_test::tp_config;
using image_te_test::vq_config;
using image_te_test::seeded;
using image_te_test::tensor_json;

// The layer count is the literal 1, since the block names used in this file stop at
// query_blocks.0; the other values come from the fixture, so runner and reference are configured
// from one source.
std::string qf_json(const LLaDAImageFixture & f) {
    return "{\"hidden\":" + std::to_string(f.width) + ",\"heads\":" + std::to_string(f.qf_heads) +
           ",\"layers\":1,\"queries\":" + std::to_string(f.queries) + "}";
}
// No widths are passed here: the reference gets the path of the weights file next to this config.
std::string tp_json(const LLaDAImageFixture & f) {
    return "{\"heads\":" + std::to_string(f.tp_heads) + ",\"layers\":" + std::to_string(f.tp_layers) + "}";
}
std::string vq_json(const LLaDAImageFixture & f) {
    return "{\"patch\":" + std::to_string(f.vq_patch) + ",\"grid\":" + std::to_string(f.vq_grid) +
           ",\"heads\":" + std::to_string(f.vq_heads) + ",\"layers\":" + std::to_string(f.vq_layers) + "}";
}

// [E, n] from the reference's [n, E] rows (they print innermost first too).
::testing::AssertionResult close(const dv::Tensor<float> & got, const dv::Tensor<float> & want) {
    return block_test::close_to_scale(got, want, 1e-4, false);
}

TEST(LLaDAImageTE, PositionTapsAreBilinearWithHalfPixelCentres) {
    struct Case {
        // Rows come first, which is also the argument order of build_pos_embed_taps and of the
        // pairs written into the JSON.
        int64_t rows, cols;
    };
    // Against the table's side of 128, the first case is an identity, the second halves both sides
    // and the third collapses everything to one point. 32 x 24 is the only case with unequal
    // sides, so it is the one that shows rows and columns being swapped.
    const std::vector<Case> cases = { { 128, 128 }, { 64, 64 }, { 1, 1 }, { 32, 24 } };
    block_test::TempDir     dir;
    std::string             json = "{\"kind\":\"taps\",\"grid\":128,\"grids\":[";
    for (size_t i = 0; i < cases.size(); ++i) {
        // The first pair opens without a comma and later ones with it, giving
        // [[128,128],[64,64],[1,1],[32,24]] once the closing bracket is added below.
        json += (i ? ",[" : "[") + std::to_string(cases[i].rows) + "," + std::to_string(cases[i].cols) + "]";
    }
    const auto refs = image_te_test::reference(dir, json + "]}");
    // This has to stop the test on a mismatch, because refs[i] is indexed by case in the loop.
    ASSERT_EQ(refs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case & c = cases[i];
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        PosEmbedTaps taps;
        // The result is four parallel lists of indices and four of weights, with one entry in each
        // for every target position, row by row. A resampled value is the sum over k of
        // weight[k][p] times the table entry at index[k][p].
        build_pos_embed_taps(c.rows, c.cols, 128, taps);
        const dv::Tensor<float> & field = refs[i].tensor("field");
        const dv::Tensor<float> & index = refs[i].tensor("index");
        const dv::Tensor<float> & want  = refs[i].tensor("seeded");
        ASSERT_EQ(int64_t(taps.index[0].size()), c.rows * c.cols);
        for (int64_t p = 0; p < c.rows * c.cols; ++p) {
            // Two sums are checked because one could hide an error. In the index grid each cell
            // holds its own flat position, so the sum shows where the sampling point lies; but
            // different taps can share that average. The seeded field has no such regularity and
            // exposes a wrong choice of cells.
            double on_index = 0.0, on_field = 0.0, sum = 0.0;
            for (size_t k = 0; k < 4; ++k) {
                const int32_t at = taps.index[k][size_t(p)];
                // The assertion must come before the read of field.data()[at], which would
                // otherwise run outside the 16384 cells on a bad index.
                ASSERT_TRUE(at >= 0 && at < 128 * 128);
                on_index += double(taps.weight[k][size_t(p)]) * at;
                on_field += double(taps.weight[k][size_t(p)]) * field.data()[at];
                sum += taps.weight[k][size_t(p)];
            }
            ASSERT_NEAR(sum, 1.0, 1e-6) << p;
            // The bound is wider than for the field because the values run up to 16383, where
            // neighbouring floats are already about 0.001 apart.
            ASSERT_NEAR(on_index, index.data()[p], 2e-3) << p;
            ASSERT_NEAR(on_field, want.data()[p], 1e-6) << p;
        }
    }
    // the model description's cases: a copy, 2 x 2 means, the four centres
    PosEmbedTaps taps;
    // With equal sides the source coordinate is (r + 0.5) * 1 - 0.5 = r, so the fraction is zero:
    // the first tap carries the whole weight and the last carries none. Equality is exact, with no
    // tolerance.
    build_pos_embed_taps(128, 128, 128, taps);
    EXPECT_EQ(taps.index[0][5 * 128 + 7], 5 * 128 + 7);
    EXPECT_EQ(taps.weight[0][5 * 128 + 7], 1.0f);
    EXPECT_EQ(taps.weight[3][5 * 128 + 7], 0.0f);
    // Each target cell covers two source cells a side. Row 3 maps to 3.5 * 2 - 0.5 = 6.5 and
    // column 2 to 2.5 * 2 - 0.5 = 4.5, so the taps are rows 6 and 7 by columns 4 and 5, each
    // weighing 0.5 * 0.5.
    build_pos_embed_taps(64, 64, 128, taps);
    EXPECT_EQ(taps.index[0][3 * 64 + 2], 6 * 128 + 4);
    EXPECT_EQ(taps.index[3][3 * 64 + 2], 7 * 128 + 5);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(taps.weight[k][3 * 64 + 2], 0.25f);
    }
    // The single position maps to 0.5 * 128 - 0.5 = 63.5 on both axes. The expected list also
    // fixes the order of the taps: upper left, upper right, lower left, lower right.
    build_pos_embed_taps(1, 1, 128, taps);
    EXPECT_EQ((std::vector<int32_t>{ taps.index[0][0], taps.index[1][0], taps.index[2][0], taps.index[3][0] }),
              (std::vector<int32_t>{ 63 * 128 + 63, 63 * 128 + 64, 64 * 128 + 63, 64 * 128 + 64 }));
    // The same object still holds one entry per list from the call before, so this also requires a
    // grid without rows to clear old contents rather than leave them.
    build_pos_embed_taps(0, 5, 128, taps);
    EXPECT_TRUE(taps.index[0].empty() && taps.weight[3].empty());
}

TEST(LLaDAImageTE, QueryFormerEqualsNumpy) {
    // The whole comparison runs once for each storage type, with a fresh bench, weights file and
    // runner each time.
    for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
        LLaDAImageFixture f;
        f.in_proj_type = type;
        Bench             b(dv_fixture::query_former_tensors(f, "queryformer"));
        QueryFormerRunner qf(b.cpu, b.loader.tensor_storage_map, "queryformer", b.manager, qf_config(f));
        std::map<std::string, dade_tensor *> params;
        // The parameter tensors are collected by name first, because the load below fills exactly
        // this map; compute has to wait until the load has succeeded.
        qf.get_param_tensors(params);
        // the norms hold no tensors: the file's names are all there is
        EXPECT_EQ(params.size(), b.loader.tensor_storage_map.size());
        // The declared type must follow what the tensor map says, so it is F16 on the second pass.
        EXPECT_EQ(params.at("queryformer.query_blocks.0.cross_attn.in_proj_weight")->type, type);
        ASSERT_TRUE(b.load({ &qf }, params));
        for (int64_t n : { 1, 7 }) {
            SCOPED_TRACE(n);
            // Using n as the seed gives the two prompt lengths different contents as well as
            // different sizes.
            const dv::Tensor<float> x   = seeded({ f.width, n }, uint32_t(n));
            const dv::Tensor<float> got = qf.compute(2, x);
            // The second extent is the number of queries, not n: one prompt token and seven both
            // yield the same output shape.
            ASSERT_EQ(got.shape(), (std::vector<int64_t>{ f.width, f.queries }));
            // The reference reads the weights from the same file the runner was loaded from, so a
            // difference can only come from the computation or the loading, not from the weights.
            const auto refs = image_te_test::reference(
                b.dir, "{\"kind\":\"qf\",\"weights\":\"" + b.path + "\",\"prefix\":\"queryformer\",\"config\":" +
                           qf_json(f) + ",\"x\":" + tensor_json(x) + "}");
            ASSERT_EQ(refs.size(), 1u);
            EXPECT_TRUE(close(got, refs[0].tensor("y")));
        }
        // no positions of the right width: refused, not run
        EXPECT_TRUE(qf.compute(2, seeded({ f.width + 1, 3 }, 1)).empty());
    }
    // absent from the map, the packed projection is declared F32
    graph_test::CpuBackend cpu;
    // An empty map and a null manager are enough here, as only the declarations are inspected and
    // nothing is loaded or computed.
    QueryFormerRunner bare(cpu.backend, TensorStorageMap{}, "queryformer", nullptr, qf_config(LLaDAImageFixture{}));
    std::map<std::string, dade_tensor *> params;
    bare.get_param_tensors(params);
    EXPECT_EQ(params.at("queryformer.query_blocks.0.cross_attn.in_proj_weight")->type, DADE_TYPE_F32);
}

TEST(LLaDAImageTE, TextProjectionEqualsNumpyAndIgnoresOrder) {
    LLaDAImageFixture    f;
    Bench                b(dv_fixture::text_projection_tensors(f, "text_projection"));
    TextProjectionRunner tp(b.cpu, b.loader.tensor_storage_map, "text_projection", b.manager, tp_config(f));
    std::map<std::string, dade_tensor *> params;
    tp.get_param_tensors(params);
    EXPECT_EQ(params.size(), b.loader.tensor_storage_map.size());
    ASSERT_TRUE(b.load({ &tp }, params));
    const int64_t           L   = 9;
    const dv::Tensor<float> x   = seeded({ f.width, L }, 5);
    const dv::Tensor<float> got = tp.compute(2, x);
    // Unlike the query former, this network gives one output per input position and changes only
    // the width, to f.tp_output.
    ASSERT_EQ(got.shape(), (std::vector<int64_t>{ f.tp_output, L }));
    const auto refs = image_te_test::reference(
        b.dir, "{\"kind\":\"tp\",\"weights\":\"" + b.path + "\",\"prefix\":\"text_projection\",\"config\":" +
                   tp_json(f) + ",\"x\":" + tensor_json(x) + "}");
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_TRUE(close(got, refs[0].tensor("y")));
    // reversed positions give reversed outputs
    dv::Tensor<float> reversed({ f.width, L });
    // Tensors are innermost first, so position t starts at t * f.width. With L = 9, position 0
    // takes the values of position 8, and position 4 stays where it is.
    for (int64_t t = 0; t < L; ++t) {
        for (int64_t e = 0; e < f.width; ++e) {
            reversed.data()[t * f.width + e] = x.data()[(L - 1 - t) * f.width + e];
        }
    }
    const dv::Tensor<float> back = tp.compute(2, reversed);
    ASSERT_EQ(back.shape(), got.shape());
    // Position t of the second run is held against position 8 - t of the first. A tolerance is
    // used instead of equality because attention adds its terms in another order once the input is
    // reversed, and float sums depend on order.
    for (int64_t t = 0; t < L; ++t) {
        for (int64_t e = 0; e < f.tp_output; ++e) {
            ASSERT_NEAR(back.data()[t * f.tp_output + e], got.data()[(L - 1 - t) * f.tp_output + e], 1e-5);
        }
    }
}

TEST(LLaDAImageTE, SigVQEqualsNumpy) {
    LLaDAImageFixture f;
    Bench             b(dv_fixture::sigvq_tensors(f, "sigvq"));
    SigVQRunner       vq(b.cpu, b.loader.tensor_storage_map, "sigvq", b.manager, vq_config(f));
    std::map<std::string, dade_tensor *> params;
    vq.get_param_tensors(params);
    EXPECT_EQ(params.size(), b.loader.tensor_storage_map.size());
    ASSERT_TRUE(b.load({ &vq }, params));
    // 22 x 13 pixels: 5 x 3 patches of 4, the remainders lost
    const dv::Tensor<float> image = seeded({ 22, 13, 3, 1 }, 9);
    const dv::Tensor<float> got   = vq.compute(2, image);
    // The 15 is 5 * 3 patches, from 22 / 4 and 13 / 4 rounded down.
    ASSERT_EQ(got.shape(), (std::vector<int64_t>{ f.vq_prior, 15, 1 }));
    const auto refs = image_te_test::reference(
        b.dir, "{\"kind\":\"sigvq\",\"weights\":\"" + b.path + "\",\"prefix\":\"sigvq\",\"config\":" + vq_json(f) +
                   ",\"image\":" + tensor_json(image) + "}");
    ASSERT_EQ(refs.size(), 1u);
    // This check comes before the output comparison on purpose. A flipped code would select an
    // entirely different entry, and the mismatch would look like a wrong network instead of an
    // unlucky input.
    ASSERT_GT(refs[0].tensor("gap").data()[0], 5e-5f) << "a near tie between two codes: choose another seed";
    EXPECT_TRUE(close(got, refs[0].tensor("y")));
    // the encoder itself, which the code choice would hide
    const dv::Tensor<float> z = vq.compute_latents(2, image);
    // The latents have the width of a code, not of the prior, because they are taken before the
    // codebook lookup.
    ASSERT_EQ(z.shape(), (std::vector<int64_t>{ f.vq_code_dim, 15, 1 }));
    EXPECT_TRUE(close(z, refs[0].tensor("z")));
    // the taps of the last graph are those of its 3 x 5 grid
    EXPECT_EQ(vq.taps.index[0].size(), 15u);
    // an image below one patch, or of another layout, is refused, not run
    EXPECT_TRUE(vq.compute(2, seeded({ 3, 13, 3, 1 }, 1)).empty());
    // Four channels in this call and two images in the next: the sides of 8 are valid multiples of
    // the patch, so only the layout can cause the refusal.
    EXPECT_TRUE(vq.compute(2, seeded({ 8, 8, 4, 1 }, 1)).empty());
    EXPECT_TRUE(vq.compute(2, seeded({ 8, 8, 3, 2 }, 1)).empty());
}

// Both halves work on names and shapes alone, so the refusal has to come from the constructor,
// before any weights are read.
TEST(LLaDAImageTE, SigVQCodebookOfAnotherWidthIsALoadError) {
    LLaDAImageFixture                f;
    std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::sigvq_tensors(f, "sigvq");
    for (auto & t : tensors) {
        if (t.name == "sigvq.vqmodel.quantize.embedding.weight") {
            // Only the width changes and the number of codes stays, so the mismatch with the
            // projection is the one thing to object to.
            t.ne = { f.vq_code_dim + 8, f.vq_codes };
        }
    }
    const TensorStorageMap map = [&] {
        std::vector<dv_test::CatalogueEntry> entries;
        for (const auto & t : tensors) {
            entries.push_back({ t.name, t.ne, t.type });
        }
        return dv_test::catalogue(entries);
    }();
    try {
        graph_test::CpuBackend cpu;
        SigVQRunner vq(cpu.backend, map, "sigvq", nullptr, vq_config(f));
        // Reached only if the constructor returns normally, which fails the test.
        FAIL() << "constructed";
    } catch (const BlockLoadError & e) {
        // The fixture's code width is 16, so the altered table has 16 + 8 = 24. The message must
        // state both widths, which tells the reader which two tensors disagree.
        EXPECT_NE(std::string(e.what()).find("holds codes of 24 values"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("projects patches to 16"), std::string::npos) << e.what();
    }
    // a position table of another grid is refused naming it
    for (auto & t : tensors) {
        // The codebook gets its proper width back first; otherwise the constructor could throw for
        // the earlier reason and the position table would go untested.
        if (t.name == "sigvq.vqmodel.quantize.embedding.weight") {
            t.ne = { f.vq_code_dim, f.vq_codes };
        }
        if (t.name == "sigvq.visual.embeddings.position_embedding.weight") {
            // 25 entries would be a 5 x 5 table, while the config still announces f.vq_grid.
            t.ne = { f.vq_hidden, 25 };
        }
    }
    std::vector<dv_test::CatalogueEntry> entries;
    for (const auto & t : tensors) {
        entries.push_back({ t.name, t.ne, t.type });
    }
    graph_test::CpuBackend cpu;
    EXPECT_THROW(SigVQRunner(cpu.backend, dv_test::catalogue(entries), "sigvq", nullptr, vq_config(f)), BlockLoadError);
}

// name -> shape, innermost first
using Shapes = std::map<std::string, std::vector<int64_t>>;

// Turns the runner's tensors into the same form as the handwritten tables. Only the first
// dade_n_dims extents are copied, so a bias compares as { 2048 } without padding ones.
Shapes created(const std::map<std::string, dade_tensor *> & params) {
    Shapes out;
    for (const auto & [name, t] : params) {
        std::vector<int64_t> ne;
        for (int i = 0; i < dade_n_dims(t); ++i) {
            ne.push_back(t->ne[i]);
        }
        out[name] = ne;
    }
    return out;
}

// Sums the products of the extents. A { 2048, 2560 } weight with its { 2560 } bias counts 5242880
// + 2560 = 5245440.
int64_t total(const Shapes & shapes) {
    int64_t n = 0;
    for (const auto & [name, ne] : shapes) {
        int64_t e = 1;
        for (int64_t v : ne) {
            e *= v;
        }
        n += e;
    }
    return n;
}

// The tables are written out by hand and serve twice: as the input map each runner is built from,
// and as the expected result. A tensor the runner fails to declare, or declares under another name
// or shape, breaks the equality.
TEST(LLaDAImageTE, FullSizesOnNameAndShapeMaps) {
    // The packed projection holds query, key and value together, hence 3 * 2048 = 6144 rows. No
    // norm appears in the table, because this network's norms have no tensors.
    Shapes qf = { { "queryformer.meta_queries", { 2048, 256 } },
                  { "queryformer.query_blocks.0.cross_attn.in_proj_weight", { 2048, 6144 } },
                  { "queryformer.query_blocks.0.cross_attn.in_proj_bias", { 6144 } },
                  { "queryformer.query_blocks.0.cross_attn.out_proj.weight", { 2048, 2048 } },
                  { "queryformer.query_blocks.0.cross_attn.out_proj.bias", { 2048 } },
                  { "queryformer.query_blocks.0.mlp.fc1.weight", { 2048, 8192 } },
                  { "queryformer.query_blocks.0.mlp.fc1.bias", { 8192 } },
                  { "queryformer.query_blocks.0.mlp.fc2.weight", { 8192, 2048 } },
                  { "queryformer.query_blocks.0.mlp.fc2.bias", { 2048 } } };
    // Here the three attention projections are separate tensors, unlike the packed one above. One
    // layer comes to 53496576 parameters, six to 320979456, and the projector brings the total to
    // 326224896.
    Shapes tp;
    for (int i = 0; i < 6; ++i) {
        const std::string l = "text_projection.layers." + std::to_string(i) + ".";
        for (const char * p : { "q_proj", "k_proj", "v_proj", "out_proj" }) {
            tp[l + "self_attn." + p + ".weight"] = { 2048, 2048 };
            tp[l + "self_attn." + p + ".bias"]   = { 2048 };
        }
        tp[l + "mlp.fc1.weight"] = { 2048, 8960 };
        tp[l + "mlp.fc1.bias"]   = { 8960 };
        tp[l + "mlp.fc2.weight"] = { 8960, 2048 };
        tp[l + "mlp.fc2.bias"]   = { 2048 };
    }
    tp["text_projection.projector.weight"] = { 2048, 2560 };
    tp["text_projection.projector.bias"]   = { 2560 };
    // The codebook and the prior embedding have the same 16384 rows because the code chosen in the
    // first selects the row of the second. The position table's 16384 is a separate quantity: 128
    // * 128 grid cells.
    Shapes vq = { { "sigvq.visual.embeddings.position_embedding.weight", { 1536, 16384 } },
                  { "sigvq.vqmodel.quantize.embedding.weight", { 2048, 16384 } },
                  { "sigvq.prior_token_embedding.weight", { 4096, 16384 } },
                  { "sigvq.visual.patch_embed.proj.weight", { 16, 16, 3, 1536 } },
                  { "sigvq.visual.patch_embed.proj.bias", { 1536 } },
                  { "sigvq.vqmodel.quant_conv.weight", { 1, 1, 1536, 2048 } },
                  { "sigvq.vqmodel.quant_conv.bias", { 2048 } },
                  { "sigvq.prior_projector.net.0.proj.weight", { 4096, 4096 } },
                  { "sigvq.prior_projector.net.0.proj.bias", { 4096 } },
                  { "sigvq.prior_projector.net.2.weight", { 4096, 4096 } },
                  { "sigvq.prior_projector.net.2.bias", { 4096 } } };
    for (int i = 0; i < 40; ++i) {
        const std::string b = "sigvq.visual.blocks." + std::to_string(i) + ".";
        for (const char * n : { "norm1", "norm2" }) {
            vq[b + n + ".weight"] = { 1536 };
            vq[b + n + ".bias"]   = { 1536 };
        }
        // Query, key and value are packed in one tensor again: 3 * 1536 = 4608.
        vq[b + "attn.qkv.weight"]  = { 1536, 4608 };
        vq[b + "attn.qkv.bias"]    = { 4608 };
        vq[b + "attn.proj.weight"] = { 1536, 1536 };
        vq[b + "attn.proj.bias"]   = { 1536 };
        vq[b + "mlp.fc1.weight"]   = { 1536, 6144 };
        vq[b + "mlp.fc1.bias"]     = { 6144 };
        vq[b + "mlp.fc2.weight"]   = { 6144, 1536 };
        vq[b + "mlp.fc2.bias"]     = { 1536 };
    }
    // Entries carry no type here, so the type is left to the default of CatalogueEntry.
    const auto map_of = [](const Shapes & s) {
        std::vector<dv_test::CatalogueEntry> entries;
        for (const auto & [name, ne] : s) {
            entries.push_back({ name, ne });
        }
        return dv_test::catalogue(entries);
    };
    std::map<std::string, dade_tensor *> p1, p2, p3;
    // Declared before the runners that use its backend, so it is destroyed after them.
    graph_test::CpuBackend               cpu;
    // No config is passed to any of the three, so this also pins the default configurations to the
    // full sizes. The manager is null because nothing is loaded, which keeps over a billion
    // parameters out of the test.
    QueryFormerRunner                    former(cpu.backend, map_of(qf), "queryformer", nullptr);
    TextProjectionRunner                 projection(cpu.backend, map_of(tp), "text_projection", nullptr);
    SigVQRunner                          sigvq(cpu.backend, map_of(vq), "sigvq", nullptr);
    former.get_param_tensors(p1);
    projection.get_param_tensors(p2);
    sigvq.get_param_tensors(p3);
    // Comparing whole maps catches missing names, extra names and wrong shapes at once.
    EXPECT_EQ(created(p1), qf);
    EXPECT_EQ(created(p2), tp);
    EXPECT_EQ(created(p3), vq);
    // about 1.3 billion and 326 million parameters
    EXPECT_NEAR(double(total(vq)), 1.3e9, 0.05e9);
    // These totals guard the tables themselves: an error copied into a table would pass the
    // equality above, since the runner is built from that table. The sums are 1296981504 for the
    // image side and 326224896 here.
    EXPECT_NEAR(double(total(tp)), 326e6, 1e6);
    EXPECT_EQ(p3.at("sigvq.visual.patch_embed.proj.weight")->type, DADE_TYPE_F16);
    EXPECT_EQ(sigvq.get_desc(), "llada_image_sigvq");
}

} // namespace test_llada_image_te
