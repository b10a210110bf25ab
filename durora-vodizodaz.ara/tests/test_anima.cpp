// Anima: the image rotary table (the stretched bases, the ids of the latent
// and its references whatever the request's index mode) and the adapter's
// one-axis tables against plain loops; the int input helper; detection
// through the bounded parser and the production declaration on a data-less
// map; a miniature built through the configuration seam (width 256, heads
// of 128, two blocks, a one-block adapter) against
// tests/reference/anima_reference.py (numpy), with and without ids, weights
// and references; the context's 512 rows, zero gates as the identity and
// the token counts of a graph with references; the runner's refusals.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "graph_test_util.h"
#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"

#include "core/graph_cut.h"
#include "core/image_convert.h"
#include "fixture_run.h"
#include "model/diffusion/anima/anima_runner.h"
#include "model/vae/wan_vae.h"
#include "model_loader.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/denoiser/random_generators.h"

#include <fstream>
#include <iterator>

#include <cmath>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_anima {

using Anima::AnimaConfig;
using Anima::AnimaRunner;
using block_test::close_to;
using dv_test::catalogue;
using dv_test::LogCapture;

const std::string kPrefix = "model.diffusion_model";

// -- rotary tables --

// The four values of frequency i of token n.
std::vector<float> block_of(const std::vector<float> & table, size_t freqs, size_t n, size_t i) {
    // The table is flat: tokens first, then the frequencies of a token, then four values per
    // frequency. With 64 frequencies, frequency 22 of token 1 starts at (64 + 22) * 4 = 344. The
    // caller must pass the frequency count the table was built with, since nothing here checks the
    // range.
    const size_t at = (n * freqs + i) * 4;
    return { table[at], table[at + 1], table[at + 2], table[at + 3] };
}

TEST(AnimaRotary, StretchedBasesAndTheLatentsGrid) {
    // The stretch is the ratio raised to dim / (dim - 2) for an axis 42 wide: 4^(42/40) is about
    // 4.287, which turns the base 10000 into about 42871. The exact comparison below pins the
    // float value, so a product formed in another order or precision would show up here first.
    const float stretched = powf(4.0f, 42.0f / 40.0f) * 10000.0f;
    EXPECT_EQ(stretched, 42870.9375f);
    // The height comes before the width. Patches of 2 turn 128 x 96 into 64 rows of 48 columns,
    // hence 3072 ids, and the id after column 47 opens row 1.
    const Rope::Embedding e =
        AnimaRunner::gen_anima_image_pe_vec(1, 128, 96, 2, 10000, { 44, 42, 42 }, 4.0f, 4.0f, 1.0f, {});
    ASSERT_EQ(e.ids.size(), 3072u);
    EXPECT_EQ(e.ids[0], (std::vector<float>{ 0, 0, 0 }));
    EXPECT_EQ(e.ids[47], (std::vector<float>{ 0, 0, 47 }));
    EXPECT_EQ(e.ids[48], (std::vector<float>{ 0, 1, 0 }));
    // The three axes 44, 42 and 42 give 22 + 21 + 21 = 64 frequencies, one for each pair of a
    // head's 128 channels.
    ASSERT_EQ(e.values.size(), 3072u * 64u * 4u);
    // token 48 * 5 + 7: row 5, column 7; angles from plain loops over each
    // axis's own base
    const size_t  n = 48 * 5 + 7;
    struct Case {
        size_t i;
        double angle;
    };
    std::vector<Case> cases;
    // The first 22 frequencies belong to the image index. It is 0 for the latent, so their angle
    // is 0 and they must leave the channels unrotated.
    for (size_t i = 0; i < 22; ++i) {
        cases.push_back({ i, 0.0 });  // image index 0
    }
    for (size_t j = 0; j < 21; ++j) {
        // Frequency j of an axis 42 wide is base^(-2j/42). Row frequencies start at 22 and column
        // frequencies at 43, so a swap of the two axes would put 7 * omega where 5 * omega is
        // expected.
        const double omega = std::pow(double(stretched), -2.0 * double(j) / 42.0);
        cases.push_back({ 22 + j, 5.0 * omega });
        cases.push_back({ 43 + j, 7.0 * omega });
    }
    for (const Case & k : cases) {
        const std::vector<float> b = block_of(e.values, 64, n, k.i);
        // The expected angles are computed in double and the table in float, so the comparison
        // allows a small error.
        EXPECT_NEAR(b[0], std::cos(k.angle), 2e-6) << k.i;
        EXPECT_NEAR(b[2], std::sin(k.angle), 2e-6) << k.i;
        // The four values are cos, -sin, sin, cos, a 2 x 2 rotation. The repeated entries must
        // match bit for bit, as they are the same number stored twice.
        EXPECT_EQ(b[1], -b[2]);
        EXPECT_EQ(b[3], b[0]);
    }
    // a ratio of 1 leaves the axis at the plain base
    const Rope::Embedding plain =
        AnimaRunner::gen_anima_image_pe_vec(1, 4, 4, 2, 10000, { 44, 42, 42 }, 1.0f, 4.0f, 1.0f, {});
    const std::vector<float> f = Rope::rope_frequencies(42, 10000.0f);
    // The 4 x 4 latent is a grid of 2 x 2 tokens, so token 2 is row 1, column 0 and its row angle
    // is the frequency itself. Only the height ratio is 1 in this call, which shows that each axis
    // takes its own ratio.
    EXPECT_EQ(block_of(plain.values, 64, 2, 22 + 3)[2], std::sin(1.0f * f[3]));  // token 2: row 1
}

TEST(AnimaRotary, ReferencesTakeIndexOneBesideOrBelow) {
    graph_test::CpuBackend cpu;
    block_test::BlockRunner runner(cpu.backend);
    // The reference tensors need a context to be declared in. No values are written into them: the
    // positions follow from their extents.
    runner.alloc_compute_ctx();
    std::vector<dade_tensor *> refs;
    for (int i = 0; i < 2; ++i) {
        refs.push_back(dade_new_tensor_4d(runner.compute_ctx, DADE_TYPE_F32, 64, 64, 16, 1));
    }
    const Rope::Embedding e =
        AnimaRunner::gen_anima_image_pe_vec(1, 128, 128, 2, 10000, { 44, 42, 42 }, 4.0f, 4.0f, 1.0f, refs);
    // The latent gives 64 * 64 = 4096 tokens and each 64 x 64 reference 32 * 32 = 1024. The
    // references follow the latent in the order they were passed.
    ASSERT_EQ(e.ids.size(), 4096u + 2048u);
    EXPECT_EQ(e.ids[4096], (std::vector<float>{ 1, 0, 0 }));
    EXPECT_EQ(e.ids[4096 + 1023], (std::vector<float>{ 1, 31, 31 }));
    // a tie goes below: the second grid's rows start at the first's 64 pixels
    EXPECT_EQ(e.ids[4096 + 1024], (std::vector<float>{ 1, 64, 0 }));
    // The offset counts latent pixels while the grid counts patches: the second reference starts
    // at row 64, not at 32, and its last row is 64 + 31 = 95.
    EXPECT_EQ(e.ids.back(), (std::vector<float>{ 1, 95, 31 }));
    runner.free_compute_ctx();
}

TEST(AnimaRotary, OneAxisTables) {
    // Three positions with 64 / 2 = 32 frequencies and four values each make 384 floats.
    const std::vector<float> t = AnimaRunner::gen_1d_rope_pe_vec(3, 64, 10000.0f);
    ASSERT_EQ(t.size(), 384u);
    for (size_t i = 0; i < 32; ++i) {
        // Position 0 has angle 0. The -0.0f mirrors the negated sine, though float equality treats
        // both zeros alike.
        EXPECT_EQ(block_of(t, 32, 0, i), (std::vector<float>{ 1, -0.0f, 0, 1 })) << i;
    }
    // Frequency 0 is 1 whatever the base, so position 1 turns by exactly one radian.
    EXPECT_EQ(block_of(t, 32, 1, 0), (std::vector<float>{ std::cos(1.0f), -std::sin(1.0f), std::sin(1.0f), std::cos(1.0f) }));
    const std::vector<float> f = Rope::rope_frequencies(64, 10000.0f);
    EXPECT_EQ(block_of(t, 32, 2, 31)[2], std::sin(2.0f * f[31]));
    // No positions give an empty table rather than an error.
    EXPECT_TRUE(AnimaRunner::gen_1d_rope_pe_vec(0, 64, 10000.0f).empty());
}

TEST(AnimaRunnerInputs, OptionalIntInputs) {
    graph_test::CpuBackend  cpu;
    block_test::BlockRunner runner(cpu.backend);
    runner.alloc_compute_ctx();
    // An empty tensor stands for an input that was not given. It becomes a null graph tensor,
    // which is how absent ids are told from present ones.
    EXPECT_EQ(runner.make_optional_input(dv::Tensor<int>()), nullptr);
    const dv::Tensor<int> ids = dv::Tensor<int>::from_vector({ 3, 1, 4, 1, 5 });
    dade_tensor *         t   = runner.make_optional_input(ids);
    ASSERT_NE(t, nullptr);
    // Ids have to stay integers in the graph, because they select rows of the embedding table.
    EXPECT_EQ(t->type, DADE_TYPE_I32);
    EXPECT_EQ(dade_nelements(t), 5);
    EXPECT_EQ(t->ne[0], 5);
    dv::Tensor<int> wide({ 3, 2 });
    dade_tensor *   w = runner.make_optional_input(wide);
    EXPECT_EQ(w->type, DADE_TYPE_I32);
    // The extents keep their order, so a tensor of shape [3, 2] has ne[0] = 3 and is not
    // transposed on the way in.
    EXPECT_EQ(w->ne[0], 3);
    EXPECT_EQ(w->ne[1], 2);
    runner.free_compute_ctx();
}

// -- configuration --

TEST(AnimaConfig, DetectionCountsMainBlocksThroughTheBoundedParser) {
    const std::string net = kPrefix + ".net";
    // The last field is the number of debug lines expected: one when a block count was found in
    // the names, none when the default stays.
    struct Case {
        const char *             name;
        std::vector<std::string> names;
        int64_t                  layers;
        size_t                   lines;
    };
    // The count is the highest block index plus one and not the number of blocks seen: blocks 35
    // and 3 alone give 36. A name without a dot after the number is not counted, so the default of
    // 28 stays. The adapter has blocks of its own, and its index 40 must not leak into the main
    // count, which is 2 from block 1.
    const std::vector<Case> cases = {
        { "up_to_27", { net + ".blocks.0.mlp.layer1.weight", net + ".blocks.27.self_attn.q_proj.weight" }, 28, 1 },
        { "up_to_35_with_gap", { net + ".blocks.35.x", net + ".blocks.3.x" }, 36, 1 },
        { "none", { net + ".x_embedder.proj.1.weight" }, 28, 0 },
        { "no_dot_after_number", { net + ".blocks.50" }, 28, 0 },
        { "adapter_not_counted", { net + ".llm_adapter.blocks.40.x", net + ".blocks.1.x" }, 2, 1 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        EXPECT_EQ(AnimaConfig::detect_from_weights(dv_test::catalogue_of_names(k.names), net).num_layers, k.layers);
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "anima: num_layers = " + std::to_string(k.layers) +
                                              ", hidden_size = 2048, num_heads = 16, head_dim = 128"),
                  k.lines);
    }
    // Index 4096 is refused with an exception and 4095 is still accepted, giving 4096 blocks. The
    // pair fixes the limit from both sides, so a stray huge number in a file cannot make the
    // runner declare that many blocks.
    EXPECT_THROW(AnimaConfig::detect_from_weights(dv_test::catalogue_of_names({ net + ".blocks.4096.x" }), net),
                 std::runtime_error);
    EXPECT_EQ(AnimaConfig::detect_from_weights(dv_test::catalogue_of_names({ net + ".blocks.4095.x" }), net).num_layers,
              4096);
}

TEST(AnimaConfig, ProductionDeclarationOnADatalessMap) {
    // about 2.4 billion parameters: declared, never allocated
    dade_backend_t                       cpu = dv_backend_cpu_init();
    // The tensor map is empty, so nothing can be detected and the runner has to fall back on the
    // configuration's defaults, 28 blocks among them.
    AnimaRunner                          r(cpu, catalogue({}), kPrefix, nullptr);
    std::map<std::string, dade_tensor *> params;
    r.get_param_tensors(params, kPrefix);
    EXPECT_EQ(r.get_desc(), "anima");
    EXPECT_EQ(r.config.num_layers, 28);
    // the network's 4 + 28 · 20 + 3 and the adapter's 1 + 6 · 19 + 3
    EXPECT_EQ(params.size(), size_t(4 + 28 * 20 + 3 + 1 + 6 * 19 + 3));
    // Extents are listed with the fastest one first, so a linear weight reads as input width, then
    // output width. The 6144 outputs are 3 * 2048, for shift, scale and gate, and the final
    // layer's 4096 are 2 * 2048. The patch embedding takes 68 values and the last layer returns
    // 64, which is 16 channels times a 2 x 2 patch.
    struct Shape {
        const char *         name;
        std::vector<int64_t> ne;
    };
    for (const Shape & s : std::vector<Shape>{
             { "x_embedder.proj.1.weight", { 68, 2048 } },
             { "t_embedder.1.linear_2.weight", { 2048, 6144 } },
             { "t_embedding_norm.weight", { 2048 } },
             { "blocks.27.adaln_modulation_mlp.2.weight", { 256, 6144 } },
             { "blocks.0.cross_attn.k_proj.weight", { 1024, 2048 } },
             { "blocks.0.self_attn.q_norm.weight", { 128 } },
             { "blocks.3.self_attn.output_proj.weight", { 2048, 2048 } },
             { "blocks.0.mlp.layer2.weight", { 8192, 2048 } },
             { "final_layer.adaln_modulation.2.weight", { 256, 4096 } },
             { "final_layer.linear.weight", { 2048, 64 } },
             { "llm_adapter.embed.weight", { 1024, 32128 } },
             { "llm_adapter.blocks.5.cross_attn.o_proj.weight", { 1024, 1024 } },
             { "llm_adapter.blocks.0.self_attn.q_norm.weight", { 64 } },
             { "llm_adapter.blocks.0.mlp.2.bias", { 1024 } },
             { "llm_adapter.blocks.0.mlp.0.weight", { 1024, 4096 } },
             { "llm_adapter.out_proj.bias", { 1024 } },
             { "llm_adapter.norm.weight", { 1024 } } }) {
        const auto it = params.find(kPrefix + ".net." + s.name);
        // A missing name has to end the test here, since the next line reads through the iterator.
        ASSERT_NE(it, params.end()) << s.name;
        EXPECT_EQ(flux_test::trimmed(flux_test::extents(it->second)), s.ne) << s.name;
    }
    // Absent names matter as much as present ones: the attention projections carry no bias, and
    // the adapter ends at block 5.
    EXPECT_EQ(params.count(kPrefix + ".net.blocks.0.self_attn.q_proj.bias"), 0u);
    EXPECT_EQ(params.count(kPrefix + ".net.llm_adapter.blocks.6.norm_mlp.weight"), 0u);
    dade_backend_free(cpu);
}

// -- the miniature --

AnimaConfig mini_config(int64_t layers = dv_fixture::AnimaFixture{}.layers) {
    const dv_fixture::AnimaFixture f;
    AnimaConfig                    c;
    c.hidden_size  = f.hidden;
    c.num_heads    = f.hidden / f.head_dim;
    c.head_dim     = f.head_dim;
    c.context_dim  = f.context_dim;
    c.in_channels  = f.channels;
    c.out_channels = f.channels;
    c.num_layers   = layers;
    return c;
}

Anima::AdapterConfig mini_adapter() {
    const dv_fixture::AnimaFixture f;
    // The fields are filled by position, so their order has to follow the declaration of the
    // struct. The last one comes to 64 / 64 = 1.
    return { f.source_dim, f.context_dim, f.context_dim, f.adapter_layers, f.context_dim / 64 };
}

// A miniature file loaded into a runner built over the miniature's
// configuration: the fixture writer's "anima-mini", or the given tensors.
struct Loaded : flux_test::LoadedRunner<AnimaRunner> {
    // The directory has to live as long as the runner's test does: reference() adds its input file
    // here and has the script read the model file again.
    block_test::TempDir dir;
    std::string         path;

    // When the fixture cannot be written, the constructor records a failure and returns with the
    // runner still null. Constructors cannot use the fatal assertions, so each test checks the
    // runner before it goes on.
    explicit Loaded(int64_t layers = dv_fixture::AnimaFixture{}.layers,
                    const std::vector<dv_fixture::FixtureTensor> * tensors = nullptr) {
        std::string error;
        path = dir.path + "/anima-mini.safetensors";
        const bool written = tensors != nullptr ? dv_fixture::write_fixture_file(path, *tensors, 245, &error)
                                                : dv_fixture::write_fixture_set("anima-mini", dir.path, &error);
        if (!written) {
            ADD_FAILURE() << error;
            return;
        }
        // The comparison is false for a runner whose block count differs from the fixture's, such
        // as Loaded(1). The file then holds a second block that the runner never declares.
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, layers == mini_config().num_layers, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return std::make_unique<AnimaRunner>(cpu, stored, kPrefix, manager,
                                                                                  mini_config(layers), mini_adapter());
                                         });
    }
    ~Loaded() {
        // A derived destructor runs before the base's members are destroyed, so the runner is
        // ended while the backend and the manager it works with still exist.
        if (runner) {
            runner->runner_end();
        }
    }

    // Runs the numpy model on the same file and inputs and returns its answer. Optional inputs are
    // written only when they hold values, so the script sees an absent input as a missing name.
    // Each call overwrites the input file of the one before. An empty tensor comes back when the
    // file cannot be written.
    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context, const dv::Tensor<int> & ids,
                                const dv::Tensor<float> & weights, const std::vector<dv::Tensor<float>> & refs) {
        const std::string                   ipath = dir.path + "/inputs.safetensors";
        std::vector<block_test::FileWeight> w     = { { "x", DADE_TYPE_F32, x }, { "timesteps", DADE_TYPE_F32, t } };
        if (context.numel() > 0) {
            w.push_back({ "context", DADE_TYPE_F32, context });
        }
        if (ids.numel() > 0) {
            dv::Tensor<float> f({ ids.numel() });
            for (int64_t i = 0; i < ids.numel(); ++i) {
                // Ids travel as floats in the input file. The vocabulary ends at 32127, far below
                // 2^24, so each one is represented exactly.
                f.values()[size_t(i)] = float(ids.data()[i]);
            }
            w.push_back({ "ids", DADE_TYPE_F32, f });
        }
        if (weights.numel() > 0) {
            w.push_back({ "weights", DADE_TYPE_F32, weights });
        }
        for (size_t i = 0; i < refs.size(); ++i) {
            // The references are numbered from ref0 so that their order, which decides their
            // positions, survives in the file.
            w.push_back({ "ref" + std::to_string(i), DADE_TYPE_F32, refs[i] });
        }
        if (!block_test::write_weights(ipath, block_test::WeightFormat::SAFETENSORS, w)) {
            ADD_FAILURE() << "cannot write " << ipath;
            return {};
        }
        return flux_test::reference_out("anima_reference.py", "model " + path + " " + ipath);
    }
};

dv::Tensor<int> id_run(std::vector<int> v) {
    return dv::Tensor<int>::from_vector(std::move(v));
}

std::vector<int> spread_ids(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) {
        // The step 7919 shares no factor with 32128, so ids do not repeat until the whole
        // vocabulary is used up. The run starts 11, 7930, 15849, 23768, 31687 and then wraps to
        // 7478. The product is formed in 64 bits so that a long run cannot overflow.
        v.push_back(int((int64_t(i) * 7919 + 11) % 32128));
    }
    return v;
}

TEST(AnimaModel, MiniatureThroughTheSeamEqualsNumpy) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    const dv_fixture::AnimaFixture f;
    struct Case {
        const char *     name;
        int64_t          W, H;
        std::vector<int> ids;
        bool             weighted;
        int64_t          L;  // hidden-state tokens
        std::vector<std::vector<int64_t>> refs;
    };
    // Each case bends one thing. The 5 x 3 latent does not divide into patches of 2, yet the
    // answer must come back 5 x 3. The ids 0 and 32127 touch both ends of the vocabulary. The
    // references differ in shape from each other and from the latent. The 520 ids exceed the
    // context's 512 rows. The id count differs from the hidden-state length wherever a mix-up of
    // the two would otherwise go unseen.
    const std::vector<Case> cases = {
        { "ids_and_weights", 4, 4, { 0, 32127, 5, 9, 12 }, true, 7, {} },
        { "ids_unweighted_odd_latent", 5, 3, { 17, 3 }, false, 3, {} },
        { "one_id", 2, 2, { 7 }, true, 1, {} },
        { "references", 4, 2, { 1, 2, 3 }, true, 4, { { 2, 4 }, { 3, 3 } } },
        { "over_512_ids", 2, 2, spread_ids(520), false, 6, {} },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dv::Tensor<float> x       = flux_test::seeded({ k.W, k.H, 16, 1 }, 41);
        dv::Tensor<float> context = flux_test::seeded({ f.source_dim, k.L }, 42);
        dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.63f });
        dv::Tensor<int>   ids     = id_run(k.ids);
        dv::Tensor<float> weights;
        if (k.weighted) {
            weights = flux_test::seeded({ int64_t(k.ids.size()) }, 43);
        }
        std::vector<dv::Tensor<float>> refs;
        for (const auto & r : k.refs) {
            // The seed grows with the list, 44 and then 45, so that two references never hold the
            // same values and a swap would be noticed.
            refs.push_back(flux_test::seeded({ r[0], r[1], 16, 1 }, 44 + int(refs.size())));
        }
        // The parameters hold pointers, so the tensors above must stay alive until compute has
        // returned.
        DiffusionParams p;
        p.x           = &x;
        p.timesteps   = &t;
        p.context     = &context;
        p.ref_latents = &refs;
        // Absent weights are a null pointer here and an empty tensor for the script. Both mean
        // that the adapter's rows stay unscaled.
        p.extra       = AnimaExtra{ &ids, k.weighted ? &weights : nullptr };
        const dv::Tensor<float> got  = m.runner->compute(2, p);
        const dv::Tensor<float> want = m.reference(x, t, context, ids, weights, refs);
        // An empty answer is how the runner reports a refusal, so it is ruled out before shapes
        // and values are compared.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, 16, 1 }));
        EXPECT_EQ(got.shape(), want.shape());
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

TEST(AnimaModel, IdsOfOneAndTwoDimensionsAgreeAndTheIndexModeIsIgnored) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 16, 1 }, 41);
    dv::Tensor<float> context = flux_test::seeded({ 48, 3 }, 42);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.5f });
    dv::Tensor<int>   flat    = id_run({ 4, 8, 15, 16, 23, 42, 7 });
    // The same seven ids as a 7 x 1 tensor. Only the shape differs, so equal answers show that the
    // ids are read as one run.
    dv::Tensor<int>   column({ 7, 1 });
    std::copy(flat.data(), flat.data() + 7, column.data());
    std::vector<dv::Tensor<float>> refs = { flux_test::seeded({ 2, 2, 16, 1 }, 44), flux_test::seeded({ 2, 2, 16, 1 }, 45) };
    RefImageParams                 fixed;
    RefImageParams                 increase;
    increase.ref_index_mode = Rope::RefIndexMode::INCREASE;
    // The two calls differ in the shape of the ids and in the index mode at once. The answers are
    // compared bit for bit, which holds only if both lead to the same graph and the same tables.
    const dv::Tensor<float> a = m.runner->compute(2, x, t, context, flat, {}, refs, fixed);
    const dv::Tensor<float> b = m.runner->compute(2, x, t, context, column, {}, refs, increase);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.values(), b.values());
    // the references take part: without them the latent's answer differs
    EXPECT_FALSE(close_to(a, m.runner->compute(2, x, t, context, flat, {}, {}, fixed), 1e-4));
    // passed to the model only when the step's parameters say so
    DiffusionParams p;
    p.x           = &x;
    p.timesteps   = &t;
    p.context     = &context;
    p.ref_latents = &refs;
    p.extra       = AnimaExtra{ &flat, nullptr };
    // The references are still attached to the parameters, but the flag keeps them out. The answer
    // must then equal a call that was given none.
    p.ref_image_params.pass_to_dit = false;
    EXPECT_EQ(m.runner->compute(2, p).values(), m.runner->compute(2, x, t, context, flat, {}, {}, fixed).values());
}

// The node a graph-cut mark names, or null.
dade_tensor * marked(dade_cgraph * gf, const std::string & mark) {
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        dade_tensor * n = dade_graph_node(gf, i);
        if (std::string(n->name) == std::string(dv::dade_graph_cut::kCutPrefix) + mark) {
            return n;
        }
    }
    return nullptr;
}

TEST(AnimaModel, ContextOf512RowsAndTokenCounts) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> t = dv::Tensor<float>::from_vector({ 0.5f });
    struct Case {
        const char *    name;
        int             n;  // ids; 0: none
        int64_t         L;
        int64_t         rows;
    };
    const dv_fixture::AnimaFixture f;
    // The hidden-state length L varies along with the ids to show that it has no bearing on the
    // number of context rows. Fewer than 512 ids are filled up, more are cut, and exactly 512 is
    // the edge between the two.
    for (const Case & k : std::vector<Case>{ { "20_ids", 20, 37, 512 }, { "600_ids", 600, 5, 512 },
                                              { "512_ids", 512, 5, 512 } }) {
        SCOPED_TRACE(k.name);
        dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 16, 1 }, 41);
        dv::Tensor<float> context = flux_test::seeded({ f.source_dim, k.L }, 42);
        dv::Tensor<int>   ids     = id_run(spread_ids(k.n));
        // The graph's tensors live in this context, so it has to exist before build_graph and may
        // be freed only after the last look at them.
        m.runner->alloc_compute_ctx();
        dade_cgraph * gf = m.runner->build_graph(x, t, context, ids, {}, {});
        dade_tensor * c  = marked(gf, "anima.prelude|context|");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->ne[0], f.context_dim);
        EXPECT_EQ(c->ne[1], k.rows);
        // The adapter's single head is 64 wide: 32 frequencies of four values, or 128 floats per
        // position. The target table covers the ids as given, so 600 ids take 76800 floats even
        // though 512 rows leave the adapter. The source table follows the hidden states in the
        // same way.
        EXPECT_EQ(m.runner->target_pe_vec.size(), size_t(k.n) * 128u);
        EXPECT_EQ(m.runner->source_pe_vec.size(), size_t(k.L) * 128u);
        m.runner->free_compute_ctx();
    }
    // 128 x 128 with a 64 x 64 reference: 5,120 tokens through the blocks,
    // 4,096 leave (the graph is built, not run)
    dv::Tensor<float>              x       = flux_test::seeded({ 128, 128, 16, 1 }, 41);
    dv::Tensor<float>              context = flux_test::seeded({ f.source_dim, 3 }, 42);
    std::vector<dv::Tensor<float>> refs    = { flux_test::seeded({ 64, 64, 16, 1 }, 44) };
    m.runner->alloc_compute_ctx();
    dade_cgraph * gf = m.runner->build_graph(x, t, context, id_run({ 1, 2 }), {}, refs);
    // This mark sits behind the last of the two blocks, where the reference tokens are still
    // present: 64 * 64 = 4096 for the latent and 32 * 32 = 1024 for the reference.
    dade_tensor * h  = marked(gf, "anima.blocks.1|x|");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->ne[1], 5120);
    // A main head has 64 frequencies of four values, so each token takes 256 floats.
    EXPECT_EQ(m.runner->image_pe_vec.size(), 5120u * 256u);
    // The last node is the graph's result. It has the latent's extents, which shows that the
    // reference tokens were dropped before the patches were put back together.
    dade_tensor * out = dade_graph_node(gf, dade_graph_n_nodes(gf) - 1);
    EXPECT_EQ(flux_test::trimmed(flux_test::extents(out)), (std::vector<int64_t>{ 128, 128, 16 }));
    m.runner->free_compute_ctx();
}

TEST(AnimaModel, GraphCutMarksAndSegmentsCutThereEqualTheWholeGraph) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 4, 2, 16, 1 }, 41);
    dv::Tensor<float> context = flux_test::seeded({ 48, 3 }, 42);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.4f });
    const dv::Tensor<int>   ids     = id_run({ 5, 6, 7 });
    const dv::Tensor<float> weights = dv::Tensor<float>::from_vector({ 1.0f, 0.5f, 2.0f });
    m.runner->alloc_compute_ctx();
    dade_cgraph *         gf = m.runner->build_graph(x, t, context, ids, weights, {});
    std::set<std::string> marks;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        const std::string name = dade_graph_node(gf, i)->name;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the name begins with the prefix. The rest of the name is the mark.
        if (name.rfind(dv::dade_graph_cut::kCutPrefix, 0) == 0) {
            marks.insert(name.substr(dv::dade_graph_cut::kCutPrefixLength));
        }
    }
    // The prelude marks the four tensors that the later segments read, and each block marks its
    // tokens. The sets are compared whole, so an extra mark fails the test as much as a missing
    // one.
    EXPECT_EQ(marks, (std::set<std::string>{ "anima.prelude|x|", "anima.prelude|embedded_timestep|",
                                             "anima.prelude|temb|", "anima.prelude|context|", "anima.blocks.0|x|",
                                             "anima.blocks.1|x|" }));
    m.runner->free_compute_ctx();

    const dv::Tensor<float> whole = m.runner->compute(2, x, t, context, ids, weights, {}, {});
    ASSERT_FALSE(whole.empty());
    // From here on the runner cuts at the marks on every call. The answer of the whole graph has
    // to be taken first, since it is the yardstick.
    m.runner->always_segment    = true;
    const dv::Tensor<float> cut = m.runner->compute(2, x, t, context, ids, weights, {}, {});
    // the prelude, two blocks and the closing segment
    EXPECT_EQ(m.runner->last_segment_count, 4u);
    ASSERT_FALSE(cut.empty());
    EXPECT_TRUE(close_to(cut, whole, 1e-6));
}

TEST(AnimaModel, ZeroGatesGiveTheIdentity) {
    // every modulation of the blocks zero (their second products and the
    // timestep's 3-wide vector): shift, scale and gate vanish, so a block
    // passes its tokens on and two blocks answer as one
    std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::anima_tensors({}, kPrefix + ".net");
    for (dv_fixture::FixtureTensor & w : tensors) {
        // The three conditions pick the last weight of each modulation in the main blocks. The
        // adapter has to be excluded by name: its mlp.2.weight lies under .blocks. as well, and
        // zeroing it would change the context instead of the gates.
        const bool block_modulation = w.name.find(".blocks.") != std::string::npos &&
                                      w.name.find("llm_adapter") == std::string::npos &&
                                      w.name.find(".2.weight") != std::string::npos;
        if (block_modulation || w.name.find("t_embedder.1.linear_2") != std::string::npos) {
            w.fill  = dv_fixture::Fill::Constant;
            w.value = 0.0f;
        }
    }
    // Both runners load the same tensors. The second declares only the first block, so any effect
    // of block 1 would show as a difference between them.
    Loaded two(2, &tensors);
    Loaded one(1, &tensors);
    ASSERT_TRUE(two.runner && one.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 4, 2, 16, 1 }, 41);
    dv::Tensor<float> context = flux_test::seeded({ 48, 3 }, 42);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.5f });
    const dv::Tensor<float> a = two.runner->compute(2, x, t, context, id_run({ 3, 4 }), {}, {}, {});
    const dv::Tensor<float> b = one.runner->compute(2, x, t, context, id_run({ 3, 4 }), {}, {}, {});
    ASSERT_FALSE(a.empty());
    // Exact equality is fair here: a gate of zero adds zero to the tokens, so the second block
    // leaves no rounding behind.
    EXPECT_EQ(a.values(), b.values());
    // with the fixture's own modulations the second block changes the answer
    Loaded seeded;
    Loaded seeded_one(1);
    ASSERT_TRUE(seeded.runner && seeded_one.runner);
    // The counterpart of the check above. Without it, a runner that skipped its second block
    // altogether would pass as well.
    EXPECT_FALSE(close_to(seeded.runner->compute(2, x, t, context, id_run({ 3, 4 }), {}, {}, {}),
                          seeded_one.runner->compute(2, x, t, context, id_run({ 3, 4 }), {}, {}, {}), 1e-4));
}

TEST(AnimaRunner, RefusesInputsItCannotTake) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 2, 2, 16, 1 }, 41);
    dv::Tensor<float> context = flux_test::seeded({ 48, 3 }, 42);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.5f });
    const dv::Tensor<int> ids = id_run({ 1, 2 });
    struct Case {
        const char *      name;
        dv::Tensor<float> x, context;
        dv::Tensor<int>   ids;
        dv::Tensor<float> weights;
        std::string       message;
    };
    // A refusal names the value and its zero-based place, so 32128 is reported at 2. The width
    // asked of a context depends on the ids: with ids it feeds the adapter and must be 48 wide,
    // without them it goes straight to the cross-attention and must be 64 wide. That is why the
    // same [48, 3] context is accepted in one case and refused in another.
    const std::vector<Case> cases = {
        { "past_the_vocabulary", x, context, id_run({ 0, 32127, 32128 }), {},
          "anima: target id 32128 at 2 lies outside the adapter's vocabulary 0 .. 32127" },
        { "negative_id", x, context, id_run({ -1 }), {},
          "anima: target id -1 at 0 lies outside the adapter's vocabulary 0 .. 32127" },
        { "weights_not_one_per_id", x, context, ids, flux_test::seeded({ 3 }, 1),
          "anima: target weights [3] hold 3 values for 2 target ids; one weight per id" },
        { "ids_without_context", x, {}, ids, {},
          "anima: target ids [2] came without a context: the adapter needs the hidden states" },
        { "no_context_at_another_width", x, {}, {}, {},
          "anima: no context: the cross-attention takes context_dim 64 and the image tokens are hidden_size 256 wide" },
        { "context_width", x, flux_test::seeded({ 40, 3 }, 1), ids, {}, "anima: context [40, 3] is not [48, L, 1]" },
        { "raw_context_width", x, context, {}, {}, "anima: context [48, 3] is not [64, L, 1]" },
        { "batch_2", flux_test::seeded({ 2, 2, 16, 2 }, 1), context, ids, {},
          "anima: x [2, 2, 16, 2]: x->ne[3] == 1 failed (one latent per call)" },
        { "channels", flux_test::seeded({ 2, 2, 4, 1 }, 1), context, ids, {},
          "anima: x [2, 2, 4, 1] is not a latent [W, H, 16, 1]" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        // A refusal is an empty answer and one error line, not an exception. The capture is made
        // anew for each case, so a message from an earlier one cannot be counted.
        EXPECT_TRUE(m.runner->compute(2, k.x, t, k.context, k.ids, k.weights, {}, {}).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
    // the vocabulary's edges pass
    EXPECT_FALSE(m.runner->compute(2, x, t, context, id_run({ 0, 32127 }), {}, {}, {}).empty());

    LogCapture      log;
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    // Side inputs of another model family must be refused by their type before anything is read
    // from them.
    p.extra     = FluxExtra{};
    EXPECT_TRUE(m.runner->compute(2, p).empty());
    // The wrong side inputs are still in place for this second call. As each message is expected
    // once in the shared capture, the check of the pointers has to come before the check of the
    // side inputs.
    p.timesteps = nullptr;
    EXPECT_TRUE(m.runner->compute(2, p).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR,
                        "anima: extra != nullptr failed (the evaluation carries another family's side inputs)"),
              1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR,
                        "anima: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed"),
              1u);
}

// -- inside the engine's sampling pass --

// The WAN autoencoder of "wan-default", decode only, as Anima's builders
// make it.
struct WanDecoder : dv_test::FixtureRun<WAN::WanVAERunner> {
    // The order is fixed: the file has to be written first because the runner is built from the
    // tensor map read out of it, and the weights can be loaded only into a runner that exists.
    bool build() {
        if (!write("wan-default")) {
            return false;
        }
        vae = std::make_unique<WAN::WanVAERunner>(cpu, loader.tensor_storage_map, "first_stage_model", true,
                                                  VERSION_ANIMA, manager);
        return load_weights();
    }
};

TEST(AnimaEngine, MiniaturePictureEqualsTheNumpyPipeline) {
    // seed 7, 4 euler steps, cfg 4: the engine's Anima schedule (discrete
    // flow, shift 3), its model time (t / 1000), guidance and latent
    // statistics around the miniature, decoded by the tiny WAN autoencoder
    Loaded     m;
    WanDecoder wan;
    ASSERT_TRUE(m.runner);
    ASSERT_TRUE(wan.build());
    // The autoencoder shrinks each side by 8, so a picture of 32 x 32 has a latent of 4 x 4.
    const int64_t side = 32, lw = side / 8;
    auto          engine = std::make_unique<ZeziriZereduvivDADE>();
    dv_ctx_params_t params;
    dv_ctx_params_init(&params);
    engine->model_config = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(params);
    engine->version      = VERSION_ANIMA;
    // The engine wants shared ownership, while the runner belongs to the fixture. The empty
    // deleter lends it out: without it the runner would be deleted twice. The engine is declared
    // after both fixtures and is therefore destroyed before them. The autoencoder below is lent in
    // the same way.
    std::shared_ptr<DiffusionModelRunner> model(m.runner.get(), [](DiffusionModelRunner *) {});
    engine->diffusion_model = model;
    engine->first_stage_model = std::shared_ptr<VAE>(wan.vae.get(), [](VAE *) {});
    ASSERT_TRUE(engine->build_denoiser());
    ASSERT_TRUE(engine->is_flow_denoiser());
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(7);
    engine->sampler_rng = rng;
    const std::vector<float> sigmas = engine->denoiser->get_sigmas(4, 0, SCHEDULER_DISCRETE, VERSION_ANIMA, nullptr);
    // Four steps need five noise levels, one at the start of each step and one where the last step
    // ends.
    ASSERT_EQ(sigmas.size(), 5u);

    DiffusionCondition cond, uncond, img_cond;
    // The two conditions differ in hidden-state length, in the number of ids and in their weights.
    // If the guidance mixed them up or reused one graph's inputs for the other, the result would
    // move away from the reference.
    cond.c_crossattn     = flux_test::seeded({ 48, 6 }, 61);
    cond.c_aux_ids       = id_run({ 14, 2077, 9, 31000, 5 });
    cond.c_aux_weights   = dv::Tensor<float>::from_vector({ 0.2f, 1.7f, 0.5f, 1.0f, 2.5f });
    uncond.c_crossattn   = flux_test::seeded({ 48, 2 }, 62);
    uncond.c_aux_ids     = id_run({ 1 });
    uncond.c_aux_weights = dv::Tensor<float>::from_vector({ 0.6f });
    dv_guidance_params_t guidance{};
    guidance.txt_cfg = 4.0f;
    guidance.img_cfg = 4.0f;
    dv::Tensor<float> init({ lw, lw, 16, 1 });
    dv::Tensor<float> noise({ lw, lw, 16, 1 });
    // The noise is the first draw after seeding, 4 * 4 * 16 = 256 values. The script is given only
    // the seed and has to arrive at the same numbers, so nothing may draw from the generator
    // before this line.
    const std::vector<float> n = rng->randn(unsigned(noise.numel()));
    std::copy(n.begin(), n.end(), noise.data());
    const dv::Tensor<float> latent =
        engine->sample(model, false, init, noise, cond, uncond, img_cond, dv::Tensor<float>(), 1.0f, guidance, 1.0f, 0,
                       SAMPLE_METHOD_EULER, true, nullptr, sigmas, {}, RefImageParams(), dv::Tensor<float>(),
                       dv::Tensor<float>(), 1.0f, 0, 0.0f, nullptr, false, dv::Tensor<float>());
    ASSERT_EQ(latent.numel(), lw * lw * 16);
    const dv::Tensor<float> image = engine->decode_first_stage(latent, false);
    ASSERT_EQ(image.numel(), side * side * 3);
    std::vector<uint8_t> got(size_t(side * side * 3));
    preprocessing_tensor_frame_to_dv_image(image, 0, got.data());

    const std::string                   ipath = m.dir.path + "/conditions.safetensors";
    std::vector<block_test::FileWeight> w;
    // The names carry the condition as a prefix, such as cond_context and uncond_ids, so that both
    // fit in one file.
    for (const auto & [name, c] : { std::pair<std::string, const DiffusionCondition *>{ "cond", &cond },
                                    std::pair<std::string, const DiffusionCondition *>{ "uncond", &uncond } }) {
        dv::Tensor<float> ids({ c->c_aux_ids.numel() });
        for (int64_t i = 0; i < ids.numel(); ++i) {
            ids.values()[size_t(i)] = float(c->c_aux_ids.data()[i]);
        }
        w.push_back({ name + "_context", DADE_TYPE_F32, c->c_crossattn });
        w.push_back({ name + "_ids", DADE_TYPE_F32, ids });
        w.push_back({ name + "_weights", DADE_TYPE_F32, c->c_aux_weights });
    }
    ASSERT_TRUE(block_test::write_weights(ipath, block_test::WeightFormat::SAFETENSORS, w));
    const std::string out = m.dir.path + "/picture.rgb";
    // The numbers after the input file are the seed, the steps and the guidance, followed by the
    // two sides of the picture. They repeat the values set above by hand and have to change
    // together with them.
    dv_test::run_reference("anima_reference.py", "picture " + m.path + " " + wan.path + " " + ipath + " 7 4 4 " +
                                                     std::to_string(side) + " " + std::to_string(side) + " " + out);
    // the sampled latent first: the pass's arithmetic, before the decoder
    std::ifstream      fl(out + ".latent", std::ios::binary);
    std::vector<float> want_latent(size_t(latent.numel()));
    fl.read(reinterpret_cast<char *>(want_latent.data()), std::streamsize(want_latent.size() * sizeof(float)));
    // A missing or short file leaves the stream in a failed state, so this stops the test before
    // unread zeros are compared.
    ASSERT_TRUE(fl.good());
    EXPECT_TRUE(close_to(latent, dv::Tensor<float>({ lw, lw, 16, 1 }, want_latent), 1e-4));
    std::ifstream        f(out, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function and not a vector.
    std::vector<uint8_t> want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(want.size(), got.size());
    int    worst = 0, lo = 255, hi = 0;
    size_t clipped = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
        // Adds one for each reference sample at either end of the range. There a clamp may hide a
        // difference, so such samples say little about agreement.
        clipped += want[i] == 0 || want[i] == 255;
        lo    = std::min(lo, int(want[i]));
        hi    = std::max(hi, int(want[i]));
    }
    // Rounding to bytes can turn a tiny float difference into a whole level, so two levels out of
    // 255 are tolerated. The range of the reference is printed to help judge a failure.
    EXPECT_LE(worst, 2) << "levels " << lo << " .. " << hi;
    // a picture the comparison can fail on: its levels spread, most samples
    // inside the range (about one in six is clipped)
    EXPECT_GE(hi - lo, 32);
    EXPECT_LT(clipped, got.size() / 4) << clipped << " of " << got.size() << " samples at 0 or 255";
}

} // namespace test_anima
