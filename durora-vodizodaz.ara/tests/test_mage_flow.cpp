// MageFlow: the bfloat16 timestep projection (its frequencies, the edge
// timesteps 999 and 0, every value on the bfloat16 grid and bit for bit the
// Python emulation of tests/reference/mageflow_reference.py); the position
// ids of a latent and a reference as a table; the fixed configuration's
// declared tensors on a name-only map; a miniature through the
// configuration seam against the same reference over the numpy Qwen Image
// transformer.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/recording_residency.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/mage_flow/mage_flow.h"
#include "model_loader.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_mage_flow {

using block_test::close_to;
using MageFlow::MageFlowRunner;
using MageFlow::MageFlowTimestepProjEmbeddings;

const std::string kPrefix = "model.diffusion_model";

// Copies the float's bytes through memcpy, which reads the pattern without breaking aliasing
// rules. Comparing patterns is stricter than comparing floats: 0.0 and -0.0 differ here although
// they compare equal as numbers.
uint32_t bits(float v) {
    uint32_t u = 0;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// Copies the 256 values of timestep i, the range [256 * i, 256 * (i + 1)). Nothing checks the
// bounds, so prepare must have been given more than i timesteps.
std::vector<float> row(const MageFlowTimestepProjEmbeddings & e, size_t i) {
    return { e.timesteps_proj.begin() + long(256 * i), e.timesteps_proj.begin() + long(256 * (i + 1)) };
}

TEST(MageFlowProjection, FrequenciesAndEdgeTimesteps) {
    MageFlowTimestepProjEmbeddings e(256);
    EXPECT_EQ(e.frequencies[0], 1.0f);
    // Between 0.5 and 1 the bfloat16 grid has steps of 1/256, and 0.9296875 is 238/256, so an
    // exact comparison holds.
    EXPECT_EQ(e.frequencies[1], 0.9296875f);
    EXPECT_NEAR(e.frequencies[127], 1.07e-4f, 1e-6f);
    // The rows come out in the order of this list. 999 and 1000 are neighbours to be compared:
    // 0.999 lies between 255/256 and 1 and is nearer to 1, so both must give the same row.
    e.prepare({ 999.0f, 1000.0f, 0.0f, 500.0f });
    ASSERT_EQ(e.timesteps_proj.size(), 4u * 256u);
    // 999 / 1000 rounds to 1 on the bfloat16 grid
    EXPECT_EQ(row(e, 0), row(e, 1));
    // At timestep 0 each angle is 0. The first 128 values are cosines, hence 1, and the last 128
    // are sines, hence 0, which also pins the order of the two halves.
    const std::vector<float> zero = row(e, 2);
    for (size_t j = 0; j < 256; ++j) {
        EXPECT_EQ(zero[j], j < 128 ? 1.0f : 0.0f) << j;
    }
    // A bfloat16 value is the upper 16 bits of a float32, so a value on that grid has its lower 16
    // bits clear.
    for (float v : e.timesteps_proj) {
        EXPECT_EQ(bits(v) & 0xffffu, 0u) << v;
    }
    // 500 gives t' = 0.5 exactly: the first angle is 500
    EXPECT_EQ(row(e, 3)[0], MageFlow::bf16_round(std::cos(500.0f)));
}

TEST(MageFlowProjection, EqualsThePythonBfloat16Emulation) {
    const std::vector<float> ts = { 0.0f, 1.0f, 3.5f, 37.5f, 250.0f, 333.25f, 500.0f, 731.0f, 998.0f, 999.0f, 1000.0f };
    MageFlowTimestepProjEmbeddings e(256);
    e.prepare(ts);
    std::string args = "proj";
    for (float t : ts) {
        // std::to_string prints six decimals, which is enough to carry values such as 37.5 and
        // 333.25 to the script exactly. A timestep with more decimals would reach it rounded and
        // break the bitwise comparison.
        args += " " + std::to_string(t);
    }
    const dv::Tensor<float> want = flux_test::reference_out("mageflow_reference.py", args);
    // The sizes must agree before the loop, which indexes the reference by the projection's own
    // length.
    ASSERT_EQ(want.numel(), int64_t(e.timesteps_proj.size()));
    size_t differ = 0;
    // Mismatches are counted and checked once, so a failure reports how many values differ instead
    // of printing a line for each.
    for (size_t i = 0; i < e.timesteps_proj.size(); ++i) {
        differ += bits(e.timesteps_proj[i]) != bits(want.data()[i]);
    }
    EXPECT_EQ(differ, 0u);
}

// A runner of the miniature through the seam, loaded on the CPU.
struct Loaded : flux_test::LoadedRunner<MageFlowRunner> {
    block_test::TempDir dir;
    // Kept as a member because the numpy reference is given the same file, so both sides read the
    // same weights.
    std::string         path;
    Qwen::QwenImageConfig config;

    // A constructor cannot use the ASSERT macros, so a failed write is recorded with ADD_FAILURE
    // and runner stays null. Each test must therefore check m.runner before using it.
    Loaded() {
        const dv_fixture::QwenImageFixture f = dv_fixture::mage_flow_mini_fixture();
        // The head count is derived, so the hidden width must be a multiple of head_dim. With the
        // sizes passed to the reference, 256 / 128 gives 2 heads.
        config.num_attention_heads = f.hidden / f.head_dim;
        config.attention_head_dim  = f.head_dim;
        config.joint_attention_dim = f.context;
        config.in_channels         = f.in;
        config.out_channels        = f.out;
        config.num_layers          = f.layers;
        path                       = dir.path + "/w.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, dv_fixture::qwen_image_tensors(f, kPrefix), 83, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        // The factory reads config and path's tensors while this call runs, so the configuration
        // has to be filled in and the file written first.
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return std::make_unique<MageFlowRunner>(cpu, stored, kPrefix, config,
                                                                                     manager);
                                         });
    }
    ~Loaded() {
        // The runner is null when the constructor gave up early.
        if (runner) {
            runner->runner_end();
        }
    }
};

TEST(MageFlowRunner, PositionIdsOfTheLatentAndAReference) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>              x       = flux_test::seeded({ 5, 4, 16, 1 }, 5);
    dv::Tensor<float>              context = flux_test::seeded({ 64, 7, 1 }, 6);
    dv::Tensor<float>              t       = dv::Tensor<float>::from_vector({ 500.0f });
    std::vector<dv::Tensor<float>> refs    = { flux_test::seeded({ 2, 2, 16, 1 }, 7) };
    ASSERT_FALSE(m.runner->compute(2, x, t, context, refs).empty());
    // This is a reference to the runner's field, not a copy, so the checks on it must come before
    // the next compute.
    const Rope::Ids & ids = m.runner->last_ids;
    // 7 text tokens, then one token per latent cell: 5 x 4 = 20 for the image and 2 x 2 = 4 for
    // the reference.
    ASSERT_EQ(ids.size(), 7u + 20u + 4u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(ids[i], (std::vector<float>{ 0, 0, 0 })) << i;
    }
    // Each id is { image index, row, column }, centred on zero. Height 4 gives rows -2 to 1 and
    // width 5 gives columns -3 to 1. Columns run fastest, so the second row starts at 7 + 5 = 12
    // and the last cell is 7 + 19 = 26.
    EXPECT_EQ(ids[7], (std::vector<float>{ 0, -2, -3 }));
    EXPECT_EQ(ids[8], (std::vector<float>{ 0, -2, -2 }));
    EXPECT_EQ(ids[12], (std::vector<float>{ 0, -1, -3 }));
    EXPECT_EQ(ids[26], (std::vector<float>{ 0, 1, 1 }));
    // The reference takes index 1, which keeps it apart from the image at index 0. Its sides of 2
    // give coordinates -1 and 0.
    const std::vector<std::vector<float>> ref_rows = { { 1, -1, -1 }, { 1, -1, 0 }, { 1, 0, -1 }, { 1, 0, 0 } };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ids[27 + i], ref_rows[i]) << i;
    }
    // the reference switch off: text and image rows only
    DiffusionParams p;
    p.x                            = &x;
    p.timesteps                    = &t;
    p.context                      = &context;
    // The references are still supplied, so the shorter id table below can only come from the
    // switch: 7 + 20 = 27 rows.
    p.ref_latents                  = &refs;
    p.ref_image_params.pass_to_dit = false;
    ASSERT_FALSE(m.runner->compute(2, p).empty());
    EXPECT_EQ(m.runner->last_ids.size(), 27u);
}

TEST(MageFlowRunner, MiniatureThroughTheSeamEqualsNumpy) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "mage_flow");
    struct Case {
        const char *                             name;
        int64_t                                  W, H;
        std::vector<std::pair<int64_t, int64_t>> refs;
        float                                    t;
    };
    // The first case has an odd width and no reference. The second has two references of different
    // sizes and the edge timestep 999. Both run on the same runner, so the second also follows a
    // graph of another size.
    const std::vector<Case> cases = {
        { "odd_sides", 5, 4, {}, 731.0f },
        { "two_references", 6, 3, { { 2, 2 }, { 3, 5 } }, 999.0f },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dv::Tensor<float>              x       = flux_test::seeded({ k.W, k.H, 16, 1 }, 5);
        dv::Tensor<float>              context = flux_test::seeded({ 64, 7, 1 }, 6);
        dv::Tensor<float>              t       = dv::Tensor<float>::from_vector({ k.t });
        std::vector<dv::Tensor<float>> refs;
        for (size_t i = 0; i < k.refs.size(); ++i) {
            // The seed moves with the index, so the references hold different values.
            refs.push_back(flux_test::seeded({ k.refs[i].first, k.refs[i].second, 16, 1 }, uint32_t(7 + i)));
        }
        const dv::Tensor<float> got = m.runner->compute(2, x, t, context, refs);
        ASSERT_FALSE(got.empty());
        // The output has the latent's shape even with references, whose tokens must not appear in
        // it.
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, 16, 1 }));
        const std::string ipath = flux_test::write_model_inputs(m.dir.path, x, context, t, refs);
        ASSERT_FALSE(ipath.empty());
        // The sizes in this string repeat those of the miniature fixture by hand. Changing the
        // fixture means changing them too.
        const dv::Tensor<float> want = flux_test::reference_out(
            "mageflow_reference.py", "model " + m.path + " " + ipath + " hidden=256 head_dim=128 ctx=64 layers=2");
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

TEST(MageFlowRunner, TheFixedConfigurationDeclaresItsTable) {
    // The fixture generator serves here only to list names and shapes at full size; no weight data
    // is written or loaded.
    dv_fixture::QwenImageFixture f;
    f.hidden  = 3072;
    f.context = 2560;
    f.in      = 128;
    f.out     = 128;
    f.patch   = 1;
    f.layers  = 12;
    const std::vector<dv_fixture::FixtureTensor> table = dv_fixture::qwen_image_tensors(f, kPrefix);
    std::vector<dv_test::CatalogueEntry>        entries;
    for (const auto & t : table) {
        entries.push_back({ t.name, t.ne });
    }
    const TensorStorageMap map = dv_test::catalogue(entries);
    dade_backend_t         cpu = dv_backend_cpu_init();
    {
        // No configuration is passed, so the values checked below are the runner's own. The inner
        // scope destroys the runner before its backend is freed.
        MageFlowRunner r(cpu, map, kPrefix, nullptr);
        EXPECT_EQ(r.config.num_layers, 12);
        EXPECT_EQ(r.config.inner_dim(), 3072);
        std::map<std::string, dade_tensor *> params;
        r.get_param_tensors(params, kPrefix);
        // Equal counts, together with the lookup of each table name below, rule out extra tensors
        // as well as absent ones.
        EXPECT_EQ(params.size(), table.size());
        for (const auto & t : table) {
            auto it = params.find(t.name);
            if (it == params.end()) {
                ADD_FAILURE() << "missing " << t.name;
                continue;
            }
            EXPECT_EQ(flux_test::trimmed(flux_test::extents(it->second)), flux_test::trimmed(t.ne)) << t.name;
        }
        // These shapes are written out by hand, so they do not depend on the generator. The input
        // width comes first: 6144 is 2 x 3072 and 18432 is 6 x 3072.
        const std::vector<std::pair<std::string, std::vector<int64_t>>> named = {
            { "img_in.weight", { 128, 3072 } },
            { "txt_in.weight", { 2560, 3072 } },
            { "norm_out.linear.weight", { 3072, 6144 } },
            { "proj_out.weight", { 3072, 128 } },
            { "time_text_embed.timestep_embedder.linear_1.weight", { 256, 3072 } },
            { "transformer_blocks.11.img_mod.1.weight", { 3072, 18432 } },
        };
        for (const auto & [name, ne] : named) {
            // This has to be an ASSERT: the next line uses operator[], which would insert a null
            // tensor for an absent name.
            ASSERT_EQ(params.count(kPrefix + "." + name), 1u) << name;
            EXPECT_EQ(flux_test::trimmed(flux_test::extents(params[kPrefix + "." + name])), ne) << name;
        }
        // Twelve layers are numbered 0 to 11, so block 12 must not exist.
        EXPECT_EQ(params.count(kPrefix + ".transformer_blocks.12.img_mod.1.weight"), 0u);
    }
    dade_backend_free(cpu);
}

} // namespace test_mage_flow
