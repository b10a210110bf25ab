// The Flux model: what it declares and what its passes compute.
//
// Declarations: for every fixture variant the configuration is detected
// from the fixture's catalogue, and the model's names and shapes must equal
// both tests/reference/flux_reference.py's list (written from the weight
// names on its own) and the fixture writer's; the written file must load
// with no unknown or missing tensor. Numerics: the latent-to-output pass on
// the CPU against the numpy Flux, which reads the same weights file and the
// inputs the test wrote beside it, builds its own rotary table, patches,
// modulation and blocks: within 1e-4 (F32 weights) and looser where F16 or
// Q8_0 weights round the products. Then the stage forms (a stage's record
// carried into the next gives the whole model's output), the refusals that
// log instead of ending the process, and the shape examples of the blocks
// at their real sizes on a context without data.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"

#include "model/diffusion/flux/flux.h"
#include "model/diffusion/sefi_image/sefi_image.h"
#include "model_loader.h"
#include "core/dade_extend_backend.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_flux_model {

using block_test::BlockRunner;
using block_test::close_to;
using dv_fixture::FluxFixture;
using dv_test::LogCapture;
using flux_test::kPrefix;
using flux_test::Shapes;

// The final return serves every name without a branch of its own, such as "flux1" and "pulid". For
// those the version alone does not tell the models apart, so settings like pulid_enabled and
// is_chroma have to come out of the weight names during detection. A new variant that needs its
// own version must get a branch here, or it is silently treated as plain Flux.
ModelVersion version_of(const std::string & variant) {
    if (variant == "flux2-klein") {
        return VERSION_FLUX2_KLEIN;
    }
    if (variant == "ovis") {
        return VERSION_OVIS_IMAGE;
    }
    if (variant == "flux-fill") {
        return VERSION_FLUX_FILL;
    }
    if (variant == "flux-control") {
        return VERSION_FLUX_CONTROL;
    }
    if (variant == "flex2") {
        return VERSION_FLEX_2;
    }
    if (variant == "longcat") {
        return VERSION_LONGCAT_IMAGE;
    }
    if (variant == "sefi") {
        return VERSION_SEFI_IMAGE;
    }
    if (variant == "chroma-radiance") {
        return VERSION_CHROMA_RADIANCE;
    }
    return VERSION_FLUX;
}

// Builds in memory what the loader would list for a file: names, types and extents, without data.
// This lets the declaration test run detection without writing any weights. The map is keyed by
// name, so of two tensors with the same name the later one stays.
TensorStorageMap catalogue_of(const std::vector<dv_fixture::FixtureTensor> & tensors) {
    TensorStorageMap m;
    for (const auto & t : tensors) {
        TensorStorage s = block_test::storage(t.name, t.type, t.ne);
        m[t.name]       = s;
    }
    return m;
}

// The stored parameters: the "__x0__" marker only tells detection what the
// model predicts and is no parameter of it.
Shapes shapes_of(const std::vector<dv_fixture::FixtureTensor> & tensors) {
    Shapes out;
    for (const auto & t : tensors) {
        if (flux_test::name_ends(t.name, ".__x0__")) {
            continue;
        }
        out[t.name] = flux_test::trimmed(t.ne);
    }
    return out;
}

// The whole model of a catalogue: detected, one stage.
Flux::FluxConfig config_of(const TensorStorageMap & storage, ModelVersion version) {
    // Detection must run before apply_stage, which works on the detected config. The default stage
    // spec stands for the whole model; the stage tests replace it afterwards through LoadedModel's
    // edit callback.
    Flux::FluxConfig c = Flux::FluxConfig::detect_from_weights(storage, kPrefix, version);
    Flux::apply_stage(c, Flux::FluxStageSpec(), storage, kPrefix);
    return c;
}

// Used to compare the names alone before the full shapes, so that a missing or extra parameter
// shows up as a short list difference and not only inside a dump of names and extents.
std::vector<std::string> keys(const Shapes & s) {
    std::vector<std::string> out;
    for (const auto & [k, v] : s) {
        out.push_back(k);
    }
    return out;
}

// A model loaded from a weights file on the CPU, with the file's names
// checked against what the model created.
struct LoadedModel {
    // Set only when the constructor was given no shared backend. It doubles as the ownership mark:
    // the destructor frees this pointer and leaves a shared backend to the object that made it.
    dade_backend_t               own_cpu = nullptr;
    std::unique_ptr<BlockRunner> runner;
    Flux::FluxConfig             config;
    std::unique_ptr<Flux::Flux>  model;
    // Stays false on an early return or a failed load. After a file that could not be catalogued
    // the model pointer is still null, so callers have to check this flag before they touch model
    // or run anything.
    bool                         ok = false;

    // partial: the model holds part of the file (a stage), the rest skipped.
    LoadedModel(const std::string & path, ModelVersion version,
                const std::function<void(Flux::FluxConfig &)> & edit = {}, bool partial = false,
                dade_backend_t shared_cpu = nullptr) {
        own_cpu = shared_cpu == nullptr ? dv_backend_cpu_init() : nullptr;
        runner  = std::make_unique<BlockRunner>(shared_cpu != nullptr ? shared_cpu : own_cpu);
        ModelLoader loader;
        if (!loader.init_from_file(path, "")) {
            ADD_FAILURE() << "cannot catalogue " << path;
            return;
        }
        config = config_of(loader.tensor_storage_map, version);
        // The edit runs after detection and before the model is built. The callback can therefore
        // read the detected depth and depth_single_blocks to set its ranges, and the constructor
        // then creates just the blocks those ranges name.
        if (edit) {
            edit(config);
        }
        model = std::make_unique<Flux::Flux>(config);
        runner->init(*model, loader.tensor_storage_map, kPrefix);
        std::set<std::string> stored, created;
        for (const auto & [name, ts] : loader.tensor_storage_map) {
            stored.insert(name);
        }
        for (const auto & [name, t] : runner->tensors) {
            created.insert(name);
        }
        // A whole model must create exactly the names in the file, so both a missing and an extra
        // tensor fail. A stage need only create a subset. std::includes requires both ranges
        // sorted in the same order, which the two std::set objects guarantee; a switch to an
        // unordered container would break it.
        const bool names_ok = partial ? std::includes(stored.begin(), stored.end(), created.begin(), created.end())
                                      : created == stored;
        EXPECT_TRUE(names_ok);
        // The capture has to exist before load is called, because the lines searched below are
        // logged during that call.
        LogCapture log;
        // The short circuit skips the load when the names already disagree, so a declaration error
        // is reported once by the name check and not again by everything the load would trip over.
        ok = names_ok && runner->load(loader);
        for (const std::string & line : log.at(DV_LOG_INFO)) {
            // With a stage, "unknown tensor" lines are accepted, since the file also holds the
            // blocks that belong to the other stage.
            EXPECT_TRUE(partial || line.find("unknown tensor") == std::string::npos) << line;
        }
        EXPECT_TRUE(ok);
    }
    ~LoadedModel() {
        // The runner works on the backend, so it has to go before the backend is freed. Left to
        // the member destructors, it would be destroyed after this body, when own_cpu is already
        // gone.
        runner.reset();
        if (own_cpu != nullptr) {
            dade_backend_free(own_cpu);
        }
    }
};

// -- declarations --

TEST(FluxModel, DeclarationsEqualReferenceAndFixture) {
    for (const std::string & variant : dv_fixture::flux_fixture_variants()) {
        SCOPED_TRACE(variant);
        const FluxFixture      f       = dv_fixture::flux_fixture(variant);
        const auto             tensors = dv_fixture::flux_tensors(f, kPrefix);
        const TensorStorageMap storage = catalogue_of(tensors);
        const Flux::FluxConfig config  = config_of(storage, version_of(variant));
        // Width 256 and 2 heads are the same for every fixture variant, which gives a head width
        // of 128. The other expectations come from the fixture description, so a detection rule
        // that misreads a name or an extent fails here before any shapes are compared.
        EXPECT_EQ(config.hidden_size, 256);
        EXPECT_EQ(config.num_heads, 2);
        EXPECT_EQ(config.depth, f.depth);
        EXPECT_EQ(config.depth_single_blocks, f.single_blocks);
        EXPECT_EQ(config.guidance_embed, f.guidance);
        EXPECT_EQ(config.is_chroma, f.chroma);
        EXPECT_EQ(config.pulid_enabled, f.pulid);
        EXPECT_EQ(config.x0_prediction, f.x0);
        Flux::Flux   model(config);
        const Shapes declared = flux_test::declared_shapes(model, kPrefix, storage);
        const Shapes reference = flux_test::reference_shapes(config);
        // Three lists must agree: what the model declares, what the Python reference derives from
        // the same config, and what the fixture writer stores. Names go first for a readable
        // failure, then the shapes against both sources.
        EXPECT_EQ(keys(declared), keys(reference));
        EXPECT_EQ(declared, reference);
        EXPECT_EQ(declared, shapes_of(tensors));
    }
}

TEST(FluxModel, FixtureFilesLoadWithoutUnknownOrMissingTensors) {
    block_test::TempDir dir;
    // Chroma's approximator alone is a gigabyte: its file loads in the slow test
    for (const char * variant : { "flux2-klein", "flux1", "ovis", "longcat", "sefi", "pulid" }) {
        SCOPED_TRACE(variant);
        const std::string path = dir.path + "/" + std::string(variant) + ".safetensors";
        std::string       error;
        ASSERT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::flux_tensors(dv_fixture::flux_fixture(variant), kPrefix),
                                                   84, &error))
            << error;
        // The constructor does most of the checking: equal name sets, a successful load and no
        // "unknown tensor" line. The expectation below ties the result to the variant named in the
        // trace.
        LoadedModel m(path, version_of(variant));
        EXPECT_TRUE(m.ok);
    }
}

TEST(FluxModel, StageDeclaresOnlyItsBlocks) {
    Flux::FluxConfig c = flux_test::tiny_config(VERSION_FLUX2_KLEIN, 19, 38);
    c.stage            = Flux::FluxStageSpec();
    c.stage.enabled    = true;
    c.stage.depth      = 19;
    c.stage.depth_single_blocks = 38;
    // Block ranges are half open: begin 5 and end 10 give the five blocks 5, 6, 7, 8 and 9. The
    // single range keeps its default, and the expected set shows that this default adds no single
    // block.
    c.stage.double_begin        = 5;
    c.stage.double_end          = 10;
    c.stage.owns_embedders = c.stage.owns_modulation = c.stage.owns_head = false;
    Flux::Flux               model(c);
    std::set<std::string>    children;
    for (const auto & [name, block] : model.blocks) {
        // Collects the names of the direct children, so an embedder, a shared modulation or a head
        // that slipped in despite its owns flag being false would make the set unequal.
        children.insert(name);
    }
    EXPECT_EQ(children, (std::set<std::string>{ "double_blocks.5", "double_blocks.6", "double_blocks.7",
                                                "double_blocks.8", "double_blocks.9" }));
    for (const auto & [name, ne] : flux_test::declared_shapes(model)) {
        EXPECT_EQ(name.find("_mod."), std::string::npos) << name;  // shared modulation: none in the blocks
    }
    // the embedders, modulation and head group with a single range
    c.stage.double_begin = c.stage.double_end = 0;
    // The range 30 to 38 holds blocks 30 through 37, hence 37 is expected and 29 is not. The
    // embedder and modulation flags are still false from the first half of the test, so only the
    // head joins the single blocks.
    c.stage.single_begin = 30;
    c.stage.single_end   = 38;
    c.stage.owns_head    = true;
    Flux::Flux last(c);
    EXPECT_EQ(last.blocks.count("final_layer"), 1u);
    EXPECT_EQ(last.blocks.count("single_blocks.29"), 0u);
    EXPECT_EQ(last.blocks.count("single_blocks.37"), 1u);
    EXPECT_EQ(last.blocks.count("double_stream_modulation_img"), 0u);
}

TEST(FluxModel, ChromaBlockCountsAreFixed) {
    Flux::FluxConfig c = flux_test::tiny_config(VERSION_FLUX, 18, 38);
    c.is_chroma        = true;
    std::string what;
    try {
        // The constructor itself refuses the depth of 18, before any weights are involved. If it
        // did not throw, the text would stay empty and the comparison below would fail, so no
        // separate failure call is needed in the try block.
        Flux::Flux model(c);
    } catch (const BlockLoadError & e) {
        what = e.what();
    }
    EXPECT_EQ(what, "flux: Chroma weights: depth == 19 && depth_single_blocks == 38 does not hold (18 double and 38 "
                    "single blocks; the distilled modulation rows are fixed to 19 and 38)");
    c = flux_test::tiny_config(VERSION_FLUX, 19, 38);
    c.is_chroma = true;
    // The same settings with 19 double blocks are accepted, which shows that the refusal above
    // came from the count and not from the Chroma switch.
    EXPECT_NO_THROW(Flux::Flux{ c });
}

// -- shape examples at the real sizes, without data --

TEST(FluxModel, BlockShapesAtRealSizes) {
    using V = std::vector<int64_t>;
    {
        // The qkv output is three times the width, 3 * 3072 = 9216. The norms work per head, on
        // 3072 / 24 = 128 values.
        Flux::SelfAttention a(3072, 24, true, true);
        const Shapes        s = flux_test::declared_shapes(a, "a");
        EXPECT_EQ(s.at("a.qkv.weight"), (V{ 3072, 9216 }));
        EXPECT_EQ(s.at("a.norm.query_norm.scale"), (V{ 128 }));
        EXPECT_EQ(s.at("a.norm.key_norm.scale"), (V{ 128 }));
    }
    {
        // linear1 yields qkv and the MLP input together: 9216 + 4 * 3072 = 21504. The gated form
        // doubles the MLP part: 9216 + 2 * 12288 = 33792. linear2 reads the attention output
        // beside the activated MLP part, 3072 + 12288 = 15360.
        Flux::SingleStreamBlock gelu(3072, 24, 4.0f, 0, 0.0f, false, false, true, false, false);
        Flux::SingleStreamBlock gated(3072, 24, 4.0f, 0, 0.0f, false, false, true, false, true);
        EXPECT_EQ(flux_test::declared_shapes(gelu, "s").at("s.linear1.weight"), (V{ 3072, 21504 }));
        EXPECT_EQ(flux_test::declared_shapes(gelu, "s").at("s.linear2.weight"), (V{ 15360, 3072 }));
        EXPECT_EQ(flux_test::declared_shapes(gated, "s").at("s.linear1.weight"), (V{ 3072, 33792 }));
    }
    {
        // Gating needs two halves, one multiplied onto the other, so the first layer yields 2 *
        // 12288 = 24576 values where the plain form yields 12288.
        Flux::MLP gated(3072, 12288, true, true), gelu(3072, 12288, false, true);
        EXPECT_EQ(flux_test::declared_shapes(gated, "m").at("m.0.weight"), (V{ 3072, 24576 }));
        EXPECT_EQ(flux_test::declared_shapes(gelu, "m").at("m.0.weight"), (V{ 3072, 12288 }));
    }
    {
        // The linear output is the patch volume times 16 channels. A patch_volume of 0 falls back
        // to the square of the patch size, 2 * 2 * 16 = 64; 4 gives the same 64, and 8 gives 128.
        // The pruned head keeps its linear layer and declares two tensors fewer.
        struct Case {
            int  patch_volume;
            bool pruned;
            V    linear;
            size_t tensors;
        };
        for (const Case & c : { Case{ 0, false, { 3072, 64 }, 4 }, Case{ 4, false, { 3072, 64 }, 4 },
                                Case{ 8, false, { 3072, 128 }, 4 }, Case{ 0, true, { 3072, 64 }, 2 } }) {
            Flux::LastLayer l(3072, 2, 16, c.pruned, true, c.patch_volume);
            const Shapes    s = flux_test::declared_shapes(l, "f");
            EXPECT_EQ(s.at("f.linear.weight"), c.linear);
            EXPECT_EQ(s.size(), c.tensors);
        }
    }
    {
        Flux::MLPEmbedder e(256, 3072, false);
        EXPECT_EQ(flux_test::declared_shapes(e, "e").size(), 2u);
    }
    {
        Flux::ChromaApproximator a(64, 3072);
        const Shapes             s = flux_test::declared_shapes(a, "g");
        // The count adds up as weight and bias of in_proj and out_proj (4), five norm scales (5),
        // and five layers with two linear layers of weight and bias each (20), 29 in all.
        EXPECT_EQ(s.size(), 29u);
        EXPECT_EQ(s.at("g.in_proj.weight"), (V{ 64, 5120 }));
        EXPECT_EQ(s.at("g.norms.4.scale"), (V{ 5120 }));
        EXPECT_EQ(s.at("g.layers.2.out_layer.weight"), (V{ 5120, 5120 }));
        EXPECT_EQ(s.at("g.out_proj.weight"), (V{ 5120, 3072 }));
    }
    {
        Flux::NerfGLUBlock g(3072, 64, 4);
        // The generator yields the weights of three matrices of 64 by 4 * 64 values for every
        // condition row: 3 * 64 * 256 = 49152.
        EXPECT_EQ(flux_test::declared_shapes(g, "n").at("n.param_generator.weight"), (V{ 3072, 49152 }));
    }
    {
        // The semantic and the texture embedder each fill half of the width, 3072 / 2 = 1536, with
        // two weights apiece. An odd width such as 3071 cannot be halved, so the constructor
        // refuses it.
        SefiImage::SefiDualTimestepEmbeddings d(256, 3072);
        const Shapes s = flux_test::declared_shapes(d, "d");
        EXPECT_EQ(s.size(), 4u);
        EXPECT_EQ(s.at("d.semantic_embedder.linear_1.weight"), (V{ 256, 1536 }));
        EXPECT_EQ(s.at("d.texture_embedder.linear_2.weight"), (V{ 1536, 1536 }));
        std::string what;
        try {
            SefiImage::SefiDualTimestepEmbeddings odd(256, 3071);
        } catch (const BlockLoadError & e) {
            what = e.what();
        }
        EXPECT_EQ(what, "dual_time_embed: embedding_dim % 2 == 0 does not hold (embedding width 3071)");
    }
    {
        // The inner width is 128 * 16 = 2048. Queries come from the 3072 wide image stream, keys
        // and values together from the 2048 wide identity tokens, hence 2 * 2048 = 4096. The whole
        // map is compared, so an unexpected bias on a linear layer would fail too.
        PuLIDPerceiverAttentionCA p(3072, 128, 16, 2048);
        const Shapes              s = flux_test::declared_shapes(p, "p");
        EXPECT_EQ(s, (Shapes{ { "p.norm1.weight", { 2048 } }, { "p.norm1.bias", { 2048 } }, { "p.norm2.weight", { 3072 } },
                              { "p.norm2.bias", { 3072 } }, { "p.to_q.weight", { 3072, 2048 } },
                              { "p.to_kv.weight", { 2048, 4096 } }, { "p.to_out.weight", { 2048, 3072 } } }));
    }
    {
        Flux::FluxConfig c = flux_test::tiny_config(VERSION_FLUX, 19, 38);
        c.pulid_enabled    = true;
        // The 20 injection blocks are shared by double and single blocks and numbered from 0, so
        // "pulid_ca.19" is the last one.
        EXPECT_EQ(Flux::pulid_block_count(c), 20);
        Flux::Flux model(c);
        EXPECT_EQ(model.blocks.count("pulid_ca.19"), 1u);
        EXPECT_EQ(model.blocks.count("pulid_ca.20"), 0u);
    }
    {
        // With shared modulation the shift, scale and gate values come from outside the block, so
        // the block must declare no modulation weights of its own. A leftover one would be
        // reported as missing from every file of such a model.
        Flux::DoubleStreamBlock shared(3072, 24, 3.0f, 0, false, false, true, false, false, true);
        for (const auto & [name, ne] : flux_test::declared_shapes(shared, "b")) {
            EXPECT_EQ(name.find("_mod"), std::string::npos) << name;
        }
        // both MLP switches: the Yak MLP wins in double blocks
        Flux::DoubleStreamBlock both(256, 2, 3.0f, 0, false, false, true, false, true, true);
        EXPECT_EQ(flux_test::declared_shapes(both, "b").count("b.img_mlp.gate_proj.weight"), 1u);
    }
}

TEST(FluxModel, UnpackViewsOfThePackedModulation) {
    flux_test::RecordContext rc;
    dade_tensor *            packed = dade_new_tensor_3d(rc.ctx, DADE_TYPE_F32, 3072, 1, 6);
    const auto               two    = Flux::Modulation::unpack(rc.ctx, packed, true);
    ASSERT_EQ(two.size(), 2u);
    const dade_tensor * chunks[6] = { two[0].shift, two[0].scale, two[0].gate, two[1].shift, two[1].scale, two[1].gate };
    for (int k = 0; k < 6; ++k) {
        // The chunks must be views straight into the packed tensor, in the order shift, scale,
        // gate, then the same again. One chunk of 3072 F32 values takes 3072 * 4 = 12288 bytes, so
        // chunk 4, the second scale, starts at byte 49152.
        EXPECT_EQ(chunks[k]->view_src, packed);
        EXPECT_EQ(chunks[k]->view_offs, size_t(k) * 12288) << k;
        EXPECT_EQ(chunks[k]->ne[0], 3072);
        EXPECT_EQ(chunks[k]->ne[1], 1);
    }
    EXPECT_EQ(two[1].scale->view_offs, 49152u);
    // A packed tensor of three chunks still gives two entries, so callers can index both forms
    // alike. The second entry is all null, and code that reads it has to test for that.
    const auto single = Flux::Modulation::unpack(rc.ctx, dade_new_tensor_3d(rc.ctx, DADE_TYPE_F32, 64, 1, 3), false);
    ASSERT_EQ(single.size(), 2u);
    EXPECT_NE(single[0].gate, nullptr);
    EXPECT_EQ(single[1].shift, nullptr);
    EXPECT_EQ(single[1].scale, nullptr);
    EXPECT_EQ(single[1].gate, nullptr);
}

// -- numerics against the numpy Flux --

struct ModelCase {
    // pass_cases() fills this struct by position. The order of the fields is therefore fixed, and
    // a new field belongs at the end with a default, or the existing rows would shift into the
    // wrong members.
    const char *                               name = "";
    std::string                                variant;
    dade_type                                  type = DADE_TYPE_F32;
    bool                                       gguf = false;
    int64_t                                    W = 6, H = 5, n_txt = 7;
    std::vector<std::pair<int64_t, int64_t>>   refs;  // (w, h)
    std::vector<int>                           skip;
    std::set<int>                              txt_axes;
    Rope::RefIndexMode                         mode = Rope::RefIndexMode::FIXED;
    double                                     tol  = 1e-4;
    // Zero means that the case passes no identity tokens, and make_inputs then leaves pulid_id
    // empty.
    int64_t                                    pulid_tokens = 0;
};

// Test names show the case, not its bytes.
void PrintTo(const ModelCase & c, std::ostream * os) {
    *os << c.name;
}

std::string join(const std::vector<int> & v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        s += (i ? "," : "") + std::to_string(v[i]);
    }
    return s;
}

// The inputs of one case, written to a file the reference reads.
struct CaseInputs {
    // Tensors that a case or its config does not use stay default constructed. They still go
    // through make_optional_input when the graph is built, so the pass needs no branch for each
    // variant.
    dv::Tensor<float>              x, context, timesteps, guidance, y, pulid_id, pe, c_concat;
    std::vector<dv::Tensor<float>> refs;
};

CaseInputs make_inputs(const ModelCase & mc, const Flux::FluxConfig & c) {
    CaseInputs in;
    // For the three conditioned variants in_channels also counts the condition channels, so
    // dividing it would give too many latent channels; their latent has 16. Elsewhere the division
    // undoes the patching: klein has patch size 1 and in_channels 128, so its latent has 128
    // channels.
    const int64_t C = c.version == VERSION_FLUX_FILL || c.version == VERSION_FLUX_CONTROL || c.version == VERSION_FLEX_2
                          ? 16
                          : c.in_channels / (int64_t(c.patch_size) * c.patch_size);
    in.x            = flux_test::seeded({ mc.W, mc.H, C, 1 }, 11);
    in.context      = flux_test::seeded({ c.context_in_dim, mc.n_txt, 1 }, 12);
    // A dual timestep model takes the semantic value first and the texture value second. The two
    // differ, so a swap of them would show in the output.
    in.timesteps    = dv::Tensor<float>::from_vector(c.dual_timestep ? std::vector<float>{ 0.65f, 0.3f }
                                                                     : std::vector<float>{ 0.65f });
    if (c.guidance_embed) {
        in.guidance = dv::Tensor<float>::from_vector({ 3.5f });
    }
    if (c.vector_in_dim > 0) {
        in.y = flux_test::seeded({ c.vector_in_dim, 1 }, 13);
    }
    // References share the latent's channel count, since the model refuses any other, but may have
    // their own size. Each gets its own seed, so that two references in the wrong order do not
    // pass unnoticed.
    for (size_t i = 0; i < mc.refs.size(); ++i) {
        in.refs.push_back(flux_test::seeded({ mc.refs[i].first, mc.refs[i].second, C, 1 }, uint32_t(20 + i)));
    }
    if (mc.pulid_tokens > 0) {
        in.pulid_id = flux_test::seeded({ 2048, mc.pulid_tokens, 1 }, 14);
    }
    // Condition channels per latent position: Fill takes the masked latent and 64 mask channels,
    // 16 + 64 = 80; Control takes one more latent, 16; Flex.2 takes two latents and one mask
    // channel, 2 * 16 + 1 = 33. Zero leaves c_concat empty.
    const int64_t cond = c.version == VERSION_FLUX_FILL ? C + 64 : c.version == VERSION_FLUX_CONTROL ? C
                         : c.version == VERSION_FLEX_2 ? 2 * C + 1 : 0;
    if (cond > 0) {
        in.c_concat = flux_test::seeded({ mc.W, mc.H, cond, 1 }, 15);
    }
    // The table must be built from the same sizes, text length and references as the pass, in the
    // same order, because it is matched to tokens by position. In klein_two_refs the sequence has
    // 5 text, 4 * 3 = 12 latent and 16 + 15 reference tokens, 48 in all.
    in.pe = flux_test::rotary_table(c, mc.W, mc.H, mc.n_txt, mc.txt_axes, mc.mode, mc.refs);
    return in;
}

// The rotary table is not written. The reference has to build its own from the sizes, axes and
// reference mode, so an error in the table cannot cancel out by being used on both sides.
bool write_inputs(const std::string & path, const CaseInputs & in) {
    return bool(block_test::write_weights(
        path, block_test::WeightFormat::SAFETENSORS,
        flux_test::model_inputs(in.x, in.context, in.timesteps, in.refs,
                                { { "guidance", DADE_TYPE_F32, in.guidance },
                                  { "y", DADE_TYPE_F32, in.y },
                                  { "pulid_id", DADE_TYPE_F32, in.pulid_id },
                                  { "c_concat", DADE_TYPE_F32, in.c_concat } })));
}

// The pass over the record; its output field, or null.
using PassFn = std::function<dade_tensor *(DADERunnerContext *, Flux::Flux &, const CaseInputs &, BlockRunner &)>;

dade_tensor * whole_pass(DADERunnerContext * ctx, Flux::Flux & model, const CaseInputs & in, BlockRunner & r,
                         const std::vector<int> & skip, float pulid_weight) {
    std::vector<dade_tensor *> refs;
    for (const auto & t : in.refs) {
        refs.push_back(r.make_optional_input(t));
    }
    // The empty record makes the pass start from the latent, and the three zeros leave the image
    // token count, height and width to be taken from it. A pass that starts from a carried record
    // has no latent and must be given those numbers, as the stage test does.
    const Flux::FluxStageIO out = model.forward_stage_pipeline(
        ctx, Flux::FluxStageIO(), r.make_optional_input(in.x), r.make_optional_input(in.timesteps),
        r.make_optional_input(in.context), r.make_optional_input(in.c_concat), r.make_optional_input(in.y), r.make_optional_input(in.guidance),
        r.make_optional_input(in.pe), in.context.shape(1), 0, 0, 0, nullptr, refs, skip,
        r.make_optional_input(in.pulid_id), pulid_weight);
    return out.out;
}

// The graph's result in the reference's extents (the read-back drops
// trailing extents of 1).
dv::Tensor<float> as_shape(const dv::Tensor<float> & got, const dv::Tensor<float> & like) {
    // A different element count is a real error, so the tensor is returned as it is and the
    // mismatch stays visible to the comparison. Only a tensor with the same number of values is
    // given the other extents.
    if (got.numel() != like.numel()) {
        return got;
    }
    return dv::Tensor<float>(like.shape(), got.values());
}

const std::vector<ModelCase> & pass_cases() {
    // Rows that end at the reference mode use the default tolerance of 1e-4; F16 and Q8_0 allow
    // 5e-4 and 3e-3 for the rounding of their weights. In flux1_33x17_padded neither side is a
    // multiple of the patch size 2, so the latent is padded to 34 x 18, which makes 17 * 9 = 153
    // patches.
    static const std::vector<ModelCase> cases = {
        { "klein_f32", "flux2-klein", DADE_TYPE_F32, false, 6, 5, 7, {}, {}, { 3 }, Rope::RefIndexMode::INCREASE },
        { "klein_f16", "flux2-klein", DADE_TYPE_F16, false, 6, 5, 7, {}, {}, { 3 }, Rope::RefIndexMode::INCREASE, 5e-4 },
        { "klein_q8_0", "flux2-klein", DADE_TYPE_Q8_0, true, 6, 5, 7, {}, {}, { 3 }, Rope::RefIndexMode::INCREASE, 3e-3 },
        { "klein_two_refs", "flux2-klein", DADE_TYPE_F32, false, 4, 3, 5, { { 4, 4 }, { 3, 5 } }, {}, { 3 },
          Rope::RefIndexMode::INCREASE },
        { "klein_skip_layers", "flux2-klein", DADE_TYPE_F32, false, 5, 4, 6, {}, { 1, 2 }, { 3 },
          Rope::RefIndexMode::INCREASE },
        { "flux1_33x17_padded", "flux1", DADE_TYPE_F32, false, 33, 17, 5, {}, {}, {}, Rope::RefIndexMode::FIXED },
        { "fill_condition", "flux-fill", DADE_TYPE_F32, false, 7, 5, 4, {}, {}, {}, Rope::RefIndexMode::FIXED },
        { "control_condition", "flux-control", DADE_TYPE_F32, false, 6, 6, 4, {}, {}, {}, Rope::RefIndexMode::FIXED },
        { "flex2_condition", "flex2", DADE_TYPE_F32, false, 6, 4, 4, {}, {}, {}, Rope::RefIndexMode::FIXED },
        { "longcat", "longcat", DADE_TYPE_F32, false, 6, 6, 5, {}, {}, {}, Rope::RefIndexMode::FIXED },
        { "ovis", "ovis", DADE_TYPE_F32, false, 8, 6, 6, {}, {}, { 1, 2 }, Rope::RefIndexMode::FIXED },
        { "sefi_two_timesteps", "sefi", DADE_TYPE_F32, false, 5, 4, 6, {}, {}, { 3 }, Rope::RefIndexMode::INCREASE },
        { "pulid_4_injections", "pulid", DADE_TYPE_F32, false, 6, 4, 5, {}, {}, {}, Rope::RefIndexMode::FIXED, 1e-4, 3 },
        // skip layers switch PuLID off for the pass (with a warning)
        { "pulid_off_with_skip_layers", "pulid", DADE_TYPE_F32, false, 6, 4, 5, {}, { 4 }, {}, Rope::RefIndexMode::FIXED,
          1e-4, 3 },
    };
    return cases;
}

class FluxPass : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FluxPass, MatchesNumpyReference) {
    const ModelCase & mc = GetParam();
    // The same value is written as text in the reference's arguments below. The two must be
    // changed together, or the PuLID cases compare passes of different strength.
    const float pulid_weight = 0.8f;
    {
        block_test::TempDir dir;
        FluxFixture         f = dv_fixture::flux_fixture(mc.variant);
        // For safetensors one type is set on the fixture before its tensors are listed. The GGUF
        // branch leaves the fixture's type alone and picks a type for each tensor itself.
        if (!mc.gguf) {
            f.type = mc.type;
        }
        const auto        tensors = dv_fixture::flux_tensors(f, kPrefix);
        const std::string wpath   = dir.path + (mc.gguf ? "/w.gguf" : "/w.safetensors");
        if (mc.gguf) {
            std::vector<block_test::FileWeight> w;
            for (const auto & t : tensors) {
                // Q8_0 packs rows in blocks of 32 values, so only matrices whose row length is a
                // multiple of 32 can be stored that way. The rest, such as vectors, scales and
                // biases, are written as F32.
                const bool q = t.fill == dv_fixture::Fill::Weight && t.ne.size() == 2 && t.ne[0] % 32 == 0;
                w.push_back({ t.name, q ? mc.type : DADE_TYPE_F32,
                              dv::Tensor<float>(t.ne, dv_fixture::fixture_values(t, 84)) });
            }
            ASSERT_TRUE(block_test::write_weights(wpath, block_test::WeightFormat::GGUF, w));
        } else {
            std::string error;
            ASSERT_TRUE(dv_fixture::write_fixture_file(wpath, tensors, 84, &error)) << error;
        }
        LoadedModel m(wpath, version_of(mc.variant));
        // Without a loaded model the lines below would follow a null pointer, so the test has to
        // stop here.
        ASSERT_TRUE(m.ok);
        // the products run on the stored type
        EXPECT_EQ(m.runner->tensors.at(kPrefix + ".single_blocks.0.linear1.weight")->type, mc.type);
        // The inputs depend on the detected config (channels, guidance, pooled vector, timesteps),
        // so they can be made only after the load. The same struct feeds both the file and the
        // graph, which keeps the two sides on equal data.
        const CaseInputs  in    = make_inputs(mc, m.config);
        const std::string ipath = dir.path + "/inputs.safetensors";
        ASSERT_TRUE(write_inputs(ipath, in));
        LogCapture log;
        auto       got = m.runner->run([&](DADERunnerContext * ctx) {
            return whole_pass(ctx, *m.model, in, *m.runner, mc.skip, pulid_weight);
        });
        // The warning must appear exactly once when identity tokens meet skip layers, and not at
        // all otherwise. Of the cases listed, just pulid_off_with_skip_layers expects it.
        EXPECT_EQ(log.count(DV_LOG_WARN, "PuLID + skip_layers is not supported; disabling PuLID for this generation."),
                  mc.pulid_tokens > 0 && !mc.skip.empty() ? 1u : 0u);
        ASSERT_TRUE(got.has_value());
        std::set<int>     axes = mc.txt_axes;
        std::string       txt_axes;
        for (int a : axes) {
            txt_axes += (txt_axes.empty() ? "" : ",") + std::to_string(a);
        }
        // The reference reads weights and inputs from the two files and gets everything else as
        // words: the config, text length, axes, reference mode and skipped layers. A new setting
        // that changes the pass has to be added here as well. An empty list leaves nothing after
        // the equals sign.
        const auto ref = dv_test::reference_cases(
            "flux_reference.py", "model " + wpath + " " + ipath + " " + flux_test::words(m.config) +
                                     " n_txt=" + std::to_string(mc.n_txt) + " txt_axes=" + txt_axes +
                                     " ref_mode=" + std::to_string(int(mc.mode)) + " skip=" + join(mc.skip) +
                                     " pulid_weight=0.8");
        ASSERT_EQ(ref.size(), 1u);
        const dv::Tensor<float> & want = ref[0].tensor("out");
        // The output has the size of the latent as given, with any padding cut off again: the 33 x
        // 17 case returns 33 x 17 and not 34 x 18. Dividing by the squared patch size turns the
        // channels of a patch back into those of one position.
        EXPECT_EQ(want.shape(), (std::vector<int64_t>{ mc.W, mc.H, m.config.out_channels / (m.config.patch_size * m.config.patch_size), 1 }));
        EXPECT_TRUE(close_to(as_shape(*got, want), want, mc.tol));
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, which the name of every case has to respect.
INSTANTIATE_TEST_SUITE_P(FluxModel, FluxPass, ::testing::ValuesIn(pass_cases()),
                         [](const ::testing::TestParamInfo<ModelCase> & info) { return std::string(info.param.name); });

// -- stage forms --

// The record's streams and modulation in one tensor, rows in the hop's
// order (tokens text first, vec, the two double and the single packed
// modulations), and the record read back from such rows.
dade_tensor * pack_record(dade_context * c, const Flux::FluxStageIO & io) {
    // Separate streams are joined along the rows with the text first, the order in which the
    // single blocks hold them. A record that has already reached the single blocks carries the
    // joint sequence and is taken as it is.
    dade_tensor * rows = io.txt_img != nullptr ? io.txt_img : dade_concat(c, io.txt, io.img, 1);
    const int64_t h    = rows->ne[0];
    for (dade_tensor * t : { io.vec, io.ds_img_mods, io.ds_txt_mods, io.ss_mods }) {
        // Every conditioning tensor is flattened to rows of the token width: with h = 256, six
        // packed chunks of 1536 values become 1536 / 256 = 6 rows. The copy comes first because a
        // reshape needs contiguous data. In total 1 + 6 + 6 + 3 = 16 rows follow the tokens.
        rows = dade_concat(c, rows, dade_reshape_3d(c, dade_cont(c, t), h, dade_nelements(t) / h, 1), 1);
    }
    return rows;
}

// The inverse of pack_record, and its row offsets must follow the order used there. With 37
// tokens, vec is row 37, the image modulation rows 38 to 43, the text modulation 44 to 49 and the
// single modulation 50 to 52.
Flux::FluxStageIO unpack_record(dade_context * c, dade_tensor * hop, int64_t n_tokens) {
    const int64_t     h = hop->ne[0];
    const size_t      r = hop->nb[1];
    Flux::FluxStageIO io;
    // The tokens come back as the joint sequence even when the first stage returned separate
    // streams. That suits a stage that starts with single blocks; one that still had double blocks
    // to run would need the two streams apart.
    io.txt_img     = dade_cont(c, dade_view_3d(c, hop, h, n_tokens, 1, r, hop->nb[2], 0));
    io.vec         = dade_view_2d(c, hop, h, 1, r, size_t(n_tokens) * r);
    // One chunk is one row here, so the row stride serves for the second and the third dimension
    // alike. This gives back the packed layout of width x 1 x 6 that Modulation::unpack cuts into
    // chunks.
    io.ds_img_mods = dade_view_3d(c, hop, h, 1, 6, r, r, size_t(n_tokens + 1) * r);
    io.ds_txt_mods = dade_view_3d(c, hop, h, 1, 6, r, r, size_t(n_tokens + 7) * r);
    io.ss_mods     = dade_view_3d(c, hop, h, 1, 3, r, r, size_t(n_tokens + 13) * r);
    return io;
}

// A klein model split in two instances: the first (embedders, modulation,
// the double blocks and possibly some single blocks) returns separate
// streams, or the joint sequence once it ran a single block, with the
// conditioning vector and the packed modulation; the second (the remaining
// single blocks and the head, no modulation weights) starts from that
// record, carried between the two runners as rows, and must give the whole
// model's output.
TEST(FluxModel, StagesCarryTheRecordToTheWholeOutput) {
    block_test::TempDir dir;
    const std::string   path = dir.path + "/klein.safetensors";
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::flux_tensors(dv_fixture::flux_fixture("flux2-klein"), kPrefix),
                                               84, &error))
        << error;
    // The whole model owns the backend that both stages borrow below. It is declared before them
    // and so outlives them, which the sharing depends on.
    LoadedModel whole(path, VERSION_FLUX2_KLEIN);
    ASSERT_TRUE(whole.ok);
    ModelCase mc;
    mc.variant  = "flux2-klein";
    mc.txt_axes = { 3 };
    mc.mode     = Rope::RefIndexMode::INCREASE;
    const CaseInputs in = make_inputs(mc, whole.config);
    auto want = whole.runner->run([&](DADERunnerContext * ctx) { return whole_pass(ctx, *whole.model, in, *whole.runner, {}, 1.0f); });
    ASSERT_TRUE(want.has_value());
    // Holds because klein has patch size 1, so every latent position is one token: 6 * 5 = 30. A
    // variant with larger patches would need the padded size divided by the patch.
    const int64_t n_img = mc.W * mc.H;

    struct Split {
        const char * name;
        int          first_single_end;  // single blocks the first instance holds
    };
    for (const Split & sp : { Split{ "after_double_blocks", 0 }, Split{ "inside_single_blocks", 1 } }) {
        SCOPED_TRACE(sp.name);
        auto stage = [&](bool first) {
            // The flag is captured by value because the returned callback outlives this call's
            // parameter. The split is captured by reference, which is fine as LoadedModel runs the
            // callback inside its constructor, within the same loop pass.
            return [&, first](Flux::FluxConfig & c) {
                Flux::FluxStageSpec & s = c.stage;
                s.enabled               = true;
                s.owns_embedders = s.owns_modulation = first;
                s.owns_head                          = !first;
                s.double_begin                       = 0;
                s.double_end                         = first ? c.depth : 0;
                // The two single ranges meet at first_single_end, so no block is run twice or left
                // out. With 0 the first stage gets an empty range and stops after its double
                // blocks.
                s.single_begin                       = first ? 0 : sp.first_single_end;
                s.single_end                         = first ? sp.first_single_end : c.depth_single_blocks;
            };
        };
        LoadedModel a(path, VERSION_FLUX2_KLEIN, stage(true), true, whole.runner->runtime_backend);
        LoadedModel b(path, VERSION_FLUX2_KLEIN, stage(false), true, whole.runner->runtime_backend);
        ASSERT_TRUE(a.ok && b.ok);
        // Without these weights the second stage cannot compute the modulation or the time
        // embedding again. A correct output therefore shows that it used the values from the
        // record.
        EXPECT_EQ(b.model->blocks.count("double_stream_modulation_img"), 0u);
        EXPECT_EQ(b.model->blocks.count("time_in"), 0u);
        auto hop = a.runner->run([&](DADERunnerContext * ctx) {
            BlockRunner &           r   = *a.runner;
            const Flux::FluxStageIO rec = a.model->forward_stage_pipeline(
                ctx, Flux::FluxStageIO(), r.make_optional_input(in.x), r.make_optional_input(in.timesteps),
                r.make_optional_input(in.context), nullptr, nullptr, nullptr, r.make_optional_input(in.pe), mc.n_txt,
                0, 0, 0, nullptr, {}, {}, nullptr, 1.0f);
            const bool joint = sp.first_single_end > 0;
            // The first stage has no head, so it must return no output. Which token fields are set
            // depends on where it stopped: img and txt after double blocks, txt_img once a single
            // block has run. pack_record relies on this to choose its branch.
            EXPECT_EQ(rec.out, nullptr);
            EXPECT_EQ(rec.txt_img != nullptr, joint);
            EXPECT_EQ(rec.img != nullptr && rec.txt != nullptr, !joint);
            EXPECT_NE(rec.vec, nullptr);
            EXPECT_NE(rec.ds_img_mods, nullptr);
            EXPECT_NE(rec.ss_mods, nullptr);
            return pack_record(ctx->dade_ctx, rec);
        });
        ASSERT_TRUE(hop.has_value());
        // 7 text tokens, 30 image tokens and 16 conditioning rows make 53. This is checked before
        // unpacking, since a wrong row count would shift the offsets there.
        ASSERT_EQ(hop->shape(1), mc.n_txt + n_img + 16);
        auto got = b.runner->run([&](DADERunnerContext * ctx) {
            BlockRunner &           r   = *b.runner;
            const Flux::FluxStageIO io  = unpack_record(ctx->dade_ctx, r.make_optional_input(*hop), mc.n_txt + n_img);
            // There is no latent from which to read sizes, so the image token count 30, the height
            // 5 and the width 6 are passed in. The rotary table is not part of the record and is
            // given to both stages in full.
            const Flux::FluxStageIO out = b.model->forward_stage_pipeline(
                ctx, io, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, r.make_optional_input(in.pe), mc.n_txt,
                n_img, mc.H, mc.W, nullptr, {}, {}, nullptr, 1.0f);
            return out.out;
        });
        ASSERT_TRUE(got.has_value());
        // Both sides come from the same code, weights and backend, so the bound is ten times
        // tighter than the one used against numpy.
        EXPECT_TRUE(close_to(*got, *want, 1e-5));
    }
}

// -- refusals that log --

TEST(FluxModel, MissingInputsLogAndGiveNoResult) {
    struct Case {
        const char * name;
        ModelVersion version;
        std::string  message;
    };
    const std::vector<Case> cases = {
        { "fill", VERSION_FLUX_FILL, "flux: a Flux Fill model needs the condition channels (c_concat), and none were given" },
        { "control", VERSION_FLUX_CONTROL,
          "flux: a Flux Control model needs the condition channels (c_concat), and none were given" },
        { "flex2", VERSION_FLEX_2, "flux: a Flex.2 model needs the condition channels (c_concat), and none were given" },
        { "sefi_one_timestep", VERSION_SEFI_IMAGE, "flux: SeFi-Image needs two timesteps (semantic, texture), got 1" },
        { "no_guidance", VERSION_FLUX, "flux: the model embeds a distilled guidance value, and none was given" },
        { "chroma_no_guidance", VERSION_FLUX, "flux: Chroma needs its guidance input (zeros), and none was given" },
        { "no_pooled_vector", VERSION_FLUX, "flux: the model takes a pooled text vector of 768 values, and none was given" },
    };
    // The case name selects what is left out below, so renaming a case also changes what it
    // exercises.
    for (const Case & cs : cases) {
        SCOPED_TRACE(cs.name);
        const bool       chroma = std::string(cs.name) == "chroma_no_guidance";
        // Chroma gets 19 and 38 blocks because its constructor refuses other counts; the rest make
        // do with one of each kind.
        Flux::FluxConfig c      = flux_test::tiny_config(cs.version, chroma ? 19 : 1, chroma ? 38 : 1);
        // Set for all cases, so that the guidance check can fire only in the case meant for it and
        // does not hide the message another case expects.
        c.guidance_embed        = std::string(cs.name) == "no_guidance";
        c.is_chroma             = chroma;
        Flux::Flux       model(c);
        flux_test::RecordContext rc(8192);
        // The empty storage map stands for no file at all. The model's tensors exist as records in
        // the context, which is enough because the refusals come while the graph is being built
        // and nothing is computed.
        model.init(rc.ctx, TensorStorageMap(), kPrefix);
        DADERunnerContext        ctx;
        ctx.dade_ctx       = rc.ctx;
        const int64_t C    = c.in_channels / (int64_t(c.patch_size) * c.patch_size);
        dade_tensor * x    = dade_new_tensor_4d(rc.ctx, DADE_TYPE_F32, 4, 4, cs.version == VERSION_SEFI_IMAGE ? C : 16, 1);
        dade_tensor * t    = dade_new_tensor_1d(rc.ctx, DADE_TYPE_F32, 1);
        dade_tensor * txt  = dade_new_tensor_3d(rc.ctx, DADE_TYPE_F32, 64, 3, 1);
        dade_tensor * g    = dade_new_tensor_1d(rc.ctx, DADE_TYPE_F32, 1);
        // The width falls back to 1 so that the tensor is valid for models without a pooled
        // vector. It is then not passed to the call.
        dade_tensor * y    = dade_new_tensor_2d(rc.ctx, DADE_TYPE_F32, c.vector_in_dim > 0 ? c.vector_in_dim : 1, 1);
        LogCapture    log;
        // No case gets condition channels, and the single timestep is too few for SeFi-Image
        // alone. The pooled vector and the guidance are held back in the cases named for them, so
        // each call lacks just the input its message speaks of.
        const Flux::FluxStageIO r = model.forward_stage_pipeline(&ctx, Flux::FluxStageIO(), x, t, txt, nullptr,
                                                                 c.vector_in_dim > 0 && std::string(cs.name) != "no_pooled_vector"
                                                                     ? y
                                                                     : nullptr,
                                                                 std::string(cs.name) == "no_guidance" || chroma ? nullptr : g,
                                                                 nullptr, 3, 0,
                                                                 0, 0, nullptr, {}, {}, nullptr, 1.0f);
        EXPECT_EQ(r.out, nullptr);
        EXPECT_EQ(r.img, nullptr);
        EXPECT_EQ(r.txt_img, nullptr);
        // The list must equal one message, so a second error logged after the refusal fails the
        // test as well.
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ cs.message });
    }
}

TEST(FluxModel, InputsOfTheWrongWidthLogAndGiveNoResult) {
    struct Case {
        const char * name;
        int64_t      x_channels, context_width, ref_channels;
        std::string  message;
    };
    // Each row has one wrong number. With patch size 1 a latent of 96 channels gives 96 features
    // where 128 are needed; the others break the context width (48 for 64) and the reference
    // channels (16 for 128). Zero reference channels means that no reference is passed.
    const std::vector<Case> cases = {
        { "latent_channels", 96, 64, 0, "flux: the patch tokens hold 96 features (latent and condition channels), the model takes 128" },
        { "context_width", 128, 48, 0, "flux: the context rows hold 48 values, the model takes 64" },
        { "reference_channels", 128, 64, 16,
          "flux: a reference latent has 16 channels and batch 1, the latent 128 and 1" },
    };
    const Flux::FluxConfig c = flux_test::tiny_config(VERSION_FLUX2_KLEIN, 1, 1);
    Flux::Flux             model(c);
    // a Fill model's condition of too few channels or another size
    {
        Flux::Flux               fill(flux_test::tiny_config(VERSION_FLUX_FILL, 1, 1));
        flux_test::RecordContext rc(4096);
        fill.init(rc.ctx, TensorStorageMap(), kPrefix);
        DADERunnerContext ctx;
        ctx.dade_ctx = rc.ctx;
        // The two conditions fail for different reasons: 4 x 4 x 79 has the right size but lacks a
        // channel, and 5 x 4 x 80 has the channels but is one column too wide. Fill needs 16 + 64
        // = 80 channels at the latent's size.
        for (const auto & [w, ch] : { std::pair<int64_t, int64_t>{ 4, 79 }, std::pair<int64_t, int64_t>{ 5, 80 } }) {
            LogCapture              log;
            const Flux::FluxStageIO r = fill.forward_stage_pipeline(
                &ctx, Flux::FluxStageIO(), dade_new_tensor_4d(rc.ctx, DADE_TYPE_F32, 4, 4, 16, 1),
                dade_new_tensor_1d(rc.ctx, DADE_TYPE_F32, 1), dade_new_tensor_3d(rc.ctx, DADE_TYPE_F32, 64, 3, 1),
                dade_new_tensor_4d(rc.ctx, DADE_TYPE_F32, w, 4, ch, 1), nullptr, nullptr, nullptr, 3, 0, 0, 0, nullptr,
                {}, {}, nullptr, 1.0f);
            EXPECT_EQ(r.img, nullptr);
            EXPECT_EQ(log.at(DV_LOG_ERROR),
                      std::vector<std::string>{ "flux: the condition channels are " + std::to_string(w) + " x 4 x " +
                                                std::to_string(ch) + ", the Flux Fill model needs 4 x 4 x 80" });
        }
    }
    for (const Case & cs : cases) {
        SCOPED_TRACE(cs.name);
        flux_test::RecordContext rc(4096);
        // One model serves all cases, but its tensors live in the context of the current pass. It
        // has to be initialised again for each new context, or it would point into one that is
        // already gone.
        model.init(rc.ctx, TensorStorageMap(), kPrefix);
        DADERunnerContext ctx;
        ctx.dade_ctx                    = rc.ctx;
        std::vector<dade_tensor *> refs;
        if (cs.ref_channels > 0) {
            refs.push_back(dade_new_tensor_4d(rc.ctx, DADE_TYPE_F32, 3, 3, cs.ref_channels, 1));
        }
        LogCapture              log;
        const Flux::FluxStageIO r = model.forward_stage_pipeline(
            &ctx, Flux::FluxStageIO(), dade_new_tensor_4d(rc.ctx, DADE_TYPE_F32, 4, 4, cs.x_channels, 1),
            dade_new_tensor_1d(rc.ctx, DADE_TYPE_F32, 1), dade_new_tensor_3d(rc.ctx, DADE_TYPE_F32, cs.context_width, 3, 1),
            nullptr, nullptr, nullptr, nullptr, 3, 0, 0, 0, nullptr, refs, {}, nullptr, 1.0f);
        EXPECT_EQ(r.out, nullptr);
        EXPECT_EQ(r.img, nullptr);
        // The exact text matters, since it names both the given and the needed number, which is
        // what tells a user which input to correct.
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ cs.message });
    }
}

} // namespace test_flux_model
