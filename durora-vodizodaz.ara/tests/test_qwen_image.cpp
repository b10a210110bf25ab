// The Qwen Image transformer and its runner: detection and the model
// arguments on name-and-shape catalogues; the position ids and the
// modulation selector of a built graph against the runner's rules; the
// model on seeded weights files against tests/reference/qwen_image_reference.py
// (numpy), which reads the same files and builds its position ids itself;
// the tensors of the full-size model against the hand-listed table of the
// fixture writer.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/recording_residency.h"
#include "support/tensor_catalogue.h"
#include "test_util.h"

#include "core/dade_extend_backend.h"
#include "core/graph_cut.h"
#include "model/diffusion/qwen_image/qwen_image_runner.h"
#include "model_loader.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_qwen_image {

using block_test::close_to;
using dv_test::LogCapture;
using Qwen::QwenImageConfig;

// Used for the names in the weights files, for the catalogues and for the runners alike. These
// must agree, since detection ignores blocks outside the prefix it is given.
const std::string kPrefix = "model.diffusion_model";

// hidden 256 = 2 heads of 128, text 64, 64 in, 16 out
QwenImageConfig tiny_config(bool zero = false, int64_t layers = 2) {
    QwenImageConfig c;
    c.num_attention_heads = 2;
    c.attention_head_dim  = 128;
    c.joint_attention_dim = 64;
    // 64 is the 16 latent channels of make_inputs times the 4 positions of a 2 x 2 patch. The
    // patch size itself is left at its default, and the token counts in the tests below depend on
    // it.
    c.in_channels         = 64;
    c.out_channels        = 16;
    c.num_layers          = layers;
    c.zero_cond_t         = zero;
    return c;
}

// Carries the sizes of the configuration over to the fixture writer, so that the shapes in the
// file match those the runner declares. A size changed in tiny_config but not copied here would
// stay at the fixture's default, which is the full-size model's.
dv_fixture::QwenImageFixture tiny_fixture(const QwenImageConfig & c, bool layered) {
    dv_fixture::QwenImageFixture f;
    f.hidden   = c.inner_dim();
    f.head_dim = c.attention_head_dim;
    f.context  = c.joint_attention_dim;
    f.in       = c.in_channels;
    f.out      = c.out_channels;
    f.layers   = int32_t(c.num_layers);
    f.layered  = layered;
    return f;
}

// A weights file of the configuration loaded into a runner on the CPU.
struct Loaded : flux_test::LoadedRunner<Qwen::QwenImageRunner> {
    // Shared ownership keeps the directory as long as one of the models using it lives. Passing
    // another model's dir lets two models sit side by side; without one, a new directory is made.
    std::shared_ptr<block_test::TempDir> dir;
    std::string                          path;

    // swap_final_norm: the file's final-norm projection has its two halves
    // (scale, shift) exchanged
    Loaded(const QwenImageConfig & c, ModelVersion version, std::shared_ptr<block_test::TempDir> shared = nullptr,
           bool swap_final_norm = false) :
        dir(shared ? shared : std::make_shared<block_test::TempDir>()) {
        // The exchanged file has a name of its own, so that loading it into a shared directory
        // leaves the plain model's file intact for the comparison.
        path = dir->path + (swap_final_norm ? "/swapped.safetensors" : "/w.safetensors");
        const std::vector<dv_fixture::FixtureTensor> tensors =
            dv_fixture::qwen_image_tensors(tiny_fixture(c, version == VERSION_QWEN_IMAGE_LAYERED), kPrefix);
        std::string error;
        if (!swap_final_norm && !dv_fixture::write_fixture_file(path, tensors, 81, &error)) {
            // A constructor cannot use the ASSERT macros, which return from a void function. It
            // records the failure and leaves the runner unset instead, which is why the tests
            // check m.runner before using it.
            ADD_FAILURE() << error;
            return;
        }
        if (swap_final_norm) {
            std::vector<block_test::FileWeight> w;
            for (const dv_fixture::FixtureTensor & t : tensors) {
                // The same seed as the plain file, so the two files differ only in the order of
                // the final norm's halves.
                std::vector<float> v = dv_fixture::fixture_values(t, 81);
                // rfind with position 0 is a test for a leading match; it catches any tensor of
                // that projection, a bias as well as the weight.
                if (t.name.rfind(kPrefix + ".norm_out.linear.", 0) == 0) {
                    const size_t half = v.size() / 2;
                    // Rotating by half the length exchanges the halves without altering a value:
                    // s0 s1 h0 h1 becomes h0 h1 s0 s1. For the weight this moves whole output
                    // rows, because the output dimension varies slowest in memory.
                    std::rotate(v.begin(), v.begin() + long(half), v.end());
                }
                w.push_back({ t.name, DADE_TYPE_F32, dv::Tensor<float>(t.ne, std::move(v)) });
            }
            if (!block_test::write_weights(path, block_test::WeightFormat::SAFETENSORS, w)) {
                ADD_FAILURE() << "cannot write " << path;
                return;
            }
        }
        // The lambda captures by reference, so it has to be called before load_runner returns. It
        // hands the runner the configuration c directly instead of having one detected from the
        // file.
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return std::make_unique<Qwen::QwenImageRunner>(cpu, stored, kPrefix, c,
                                                                                            version, manager);
                                         });
    }
};

struct Inputs {
    // params_of keeps pointers to these tensors, so an Inputs object must outlive the
    // DiffusionParams made from it.
    dv::Tensor<float>              x, context, timesteps;
    std::vector<dv::Tensor<float>> refs;
};

// x [W, H, 16, 1] (frames > 0: [W, H, frames, 16, 1]); refs (w, h).
Inputs make_inputs(int64_t W, int64_t H, int64_t T, const std::vector<std::pair<int64_t, int64_t>> & refs,
                   float t = 700.0f, int64_t frames = 0) {
    Inputs in;
    // Fixed seeds make the data repeatable: two calls with the same sizes give the same x and
    // context even if the references or the timestep differ. Tests that compare two runs rely on
    // this to change one thing at a time.
    in.x = frames > 0 ? flux_test::seeded({ W, H, frames, 16, 1 }, 5) : flux_test::seeded({ W, H, 16, 1 }, 5);
    // The width 64 has to equal joint_attention_dim in tiny_config; T is the number of text
    // tokens.
    in.context   = flux_test::seeded({ 64, T, 1 }, 6);
    in.timesteps = dv::Tensor<float>::from_vector({ t });
    for (size_t i = 0; i < refs.size(); ++i) {
        // Seeds count up from 7, so two references of equal size still hold different values and
        // mixing them up would show.
        in.refs.push_back(flux_test::seeded({ refs[i].first, refs[i].second, 16, 1 }, uint32_t(7 + i)));
    }
    return in;
}

dv::Tensor<float> reference(const Loaded & m, const Inputs & in, bool zero, bool layered, const char * mode,
                            const std::string & weights = "") {
    // The inputs go into the model's own temporary directory, next to the weights, and are removed
    // along with it.
    const std::string ipath = flux_test::write_model_inputs(m.dir->path, in.x, in.context, in.timesteps, in.refs);
    if (ipath.empty()) {
        return {};
    }
    // The sizes come from the runner under test, but zero, layered and mode are stated by the
    // caller. The script is thus told what the result should follow, not what the runner decided.
    const QwenImageConfig & c = m.runner->config;
    return flux_test::reference_out(
        "qwen_image_reference.py",
        "model " + (weights.empty() ? m.path : weights) + " " + ipath + " hidden=" + std::to_string(c.inner_dim()) +
            " head_dim=" + std::to_string(c.attention_head_dim) + " ctx=" + std::to_string(c.joint_attention_dim) +
            " patch=" + std::to_string(c.patch_size) + " layers=" + std::to_string(c.num_layers) +
            " zero=" + (zero ? "1" : "0") + " layered=" + (layered ? "1" : "0") + " mode=" + mode);
}

// Only addresses are stored, so replacing a tensor in the Inputs afterwards changes what the
// runner sees. An empty reference list is passed as a null pointer, not as an empty vector.
DiffusionParams params_of(Inputs & in, Rope::RefIndexMode mode = Rope::RefIndexMode::FIXED, bool pass = true) {
    DiffusionParams p;
    p.x                               = &in.x;
    p.timesteps                       = &in.timesteps;
    p.context                         = &in.context;
    p.ref_latents                     = in.refs.empty() ? nullptr : &in.refs;
    p.ref_image_params.ref_index_mode = mode;
    p.ref_image_params.pass_to_dit    = pass;
    return p;
}

const char * mode_word(Rope::RefIndexMode m) {
    return m == Rope::RefIndexMode::INCREASE ? "increase" : m == Rope::RefIndexMode::DECREASE ? "decrease" : "fixed";
}

// -- detection and model arguments --

std::vector<std::string> block_names(int from, int to, const std::string & prefix = kPrefix) {
    std::vector<std::string> names;
    for (int i = from; i <= to; ++i) {
        names.push_back(prefix + ".transformer_blocks." + std::to_string(i) + ".img_mod.1.weight");
    }
    return names;
}

TEST(QwenImageConfig, Detection) {
    struct Case {
        const char *             name;
        std::vector<std::string> names;
        int64_t                  layers;
        bool                     zero;
    };
    std::vector<std::string> sixty = block_names(0, 59);
    std::vector<std::string> outside = block_names(0, 3);
    // A hundred blocks under another prefix: if they were counted, the result would be 100 instead
    // of the 4 under kPrefix.
    for (const std::string & n : block_names(0, 99, "model.other")) {
        outside.push_back(n);
    }
    std::vector<std::string> zero = block_names(0, 1);
    zero.push_back(kPrefix + ".__index_timestep_zero__");
    std::vector<std::string> zero_outside = block_names(0, 1);
    // The marker's own name is right but its prefix is not, so it must not switch zero_cond_t on.
    zero_outside.push_back("other.__index_timestep_zero__");
    const Case cases[] = {
        { "blocks_0_to_59", sixty, 60, false },
        { "outside_prefix_ignored", outside, 4, false },
        { "index_timestep_zero", zero, 2, true },
        { "zero_marker_outside_prefix", zero_outside, 2, false },
        { "no_blocks", { kPrefix + ".img_in.weight" }, 0, false },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // Has to exist before detection runs, because the debug line is written during that call.
        LogCapture            log;
        const QwenImageConfig c = QwenImageConfig::detect_from_weights(dv_test::catalogue_of_names(k.names), kPrefix);
        EXPECT_EQ(c.num_layers, k.layers);
        EXPECT_EQ(c.zero_cond_t, k.zero);
        const std::string line = "qwen_image: num_layers = " + std::to_string(k.layers) +
                                 ", zero_cond_t = " + (k.zero ? "true" : "false");
        EXPECT_EQ(log.count(DV_LOG_DEBUG, line), 1u) << line;
        // the rest of the record is the default model's
        EXPECT_EQ(c.inner_dim(), 3072);
        EXPECT_EQ(c.joint_attention_dim, 3584);
    }
}

TEST(QwenImageConfig, BlockIndexAbove4096FailsTheRunner) {
    // Index 4096 is the first one refused. Block 0 is present as well, so the refusal comes from
    // the high index and not from a catalogue without a first block.
    const TensorStorageMap map = dv_test::catalogue_of_names(
        { kPrefix + ".transformer_blocks.0.img_mod.1.weight", kPrefix + ".transformer_blocks.4096.img_mod.1.weight" });
    dade_backend_t cpu = dv_backend_cpu_init();
    try {
        Qwen::QwenImageRunner r(cpu, map, kPrefix, VERSION_QWEN_IMAGE, nullptr, nullptr);
        // Reached only if the constructor accepted the index; the expected path leaves the try
        // block through the exception.
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "qwen_image: block index in '" + kPrefix +
                                             ".transformer_blocks.4096.img_mod.1.weight' is not below 4096");
    }
    dade_backend_free(cpu);
}

TEST(QwenImageRunner, ModelArgs) {
    struct Case {
        const char * name;
        const char * args;
        bool         detected;  // the weights carry the timestep-zero marker
        bool         zero;
        const char * warning;
    };
    // The argument can switch the modulation on but not off: "false" leaves a detected marker in
    // force. An unreadable value is ignored with a warning, while an unknown key is passed over
    // silently.
    const Case cases[] = {
        { "none", nullptr, false, false, nullptr },
        { "yes", "qwen_image_zero_cond_t=yes", false, true, nullptr },
        { "one", "qwen_image_zero_cond_t=1", false, true, nullptr },
        { "upper_true", "qwen_image_zero_cond_t=TRUE", false, true, nullptr },
        { "on", "qwen_image_zero_cond_t=On", false, true, nullptr },
        { "false_keeps_detected", "qwen_image_zero_cond_t=false", true, true, nullptr },
        { "false_off", "qwen_image_zero_cond_t=false", false, false, nullptr },
        { "maybe", "qwen_image_zero_cond_t=maybe", false, false,
          "ignoring invalid Qwen Image model arg 'qwen_image_zero_cond_t=maybe'" },
        { "other_key", "qwen_image_zero=yes;pixart_interpolation_scale=2", false, false, nullptr },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> names = block_names(0, 0);
        if (k.detected) {
            names.push_back(kPrefix + ".__index_timestep_zero__");
        }
        LogCapture            log;
        Qwen::QwenImageRunner r(cpu, dv_test::catalogue_of_names(names), kPrefix, VERSION_QWEN_IMAGE, nullptr, k.args);
        EXPECT_EQ(r.config.zero_cond_t, k.zero);
        EXPECT_FALSE(r.config.use_addition_t_cond);
        // Counts warnings of any text, so an extra one fails the case too; the check of the exact
        // wording follows separately.
        size_t warnings = 0;
        for (const auto & line : log.lines) {
            warnings += line.level == DV_LOG_WARN ? 1 : 0;
        }
        EXPECT_EQ(warnings, k.warning ? 1u : 0u);
        if (k.warning != nullptr) {
            EXPECT_EQ(log.count(DV_LOG_WARN, k.warning), 1u);
        }
    }
    // The extra timestep condition follows from the version alone: these names are the same as in
    // the plain cases and no argument is given.
    Qwen::QwenImageRunner layered(cpu, dv_test::catalogue_of_names(block_names(0, 0)), kPrefix,
                                  VERSION_QWEN_IMAGE_LAYERED, nullptr, nullptr);
    EXPECT_TRUE(layered.config.use_addition_t_cond);
    dade_backend_free(cpu);
}

// -- full size without data --

// The 60-block default model declares exactly the hand-listed table: every
// name with its shape, none more, none fewer; the layered version adds the
// extra condition's table.
TEST(QwenImageRunner, FullSizeDeclaresTheTable) {
    dade_backend_t cpu = dv_backend_cpu_init();
    for (bool layered : { false, true }) {
        SCOPED_TRACE(layered ? "layered" : "plain");
        dv_fixture::QwenImageFixture f;
        f.layered = layered;
        const std::vector<dv_fixture::FixtureTensor> table = dv_fixture::qwen_image_tensors(f, kPrefix);
        std::vector<dv_test::CatalogueEntry>        entries;
        for (const auto & t : table) {
            entries.push_back({ t.name, t.ne });
        }
        // The catalogue holds names and shapes but no values, which is what makes declaring the
        // 60-block model cheap enough for a test.
        const TensorStorageMap map = dv_test::catalogue(entries);
        Qwen::QwenImageRunner  r(cpu, map, kPrefix, layered ? VERSION_QWEN_IMAGE_LAYERED : VERSION_QWEN_IMAGE, nullptr,
                                 nullptr);
        EXPECT_EQ(r.config.num_layers, 60);
        std::map<std::string, dade_tensor *> params;
        r.get_param_tensors(params, kPrefix);
        // Equal counts together with the lookup of every table entry below rule out both missing
        // and surplus tensors.
        EXPECT_EQ(params.size(), table.size());
        for (const auto & t : table) {
            auto it = params.find(t.name);
            if (it == params.end()) {
                ADD_FAILURE() << "missing " << t.name;
                // Without this the missing entry's end iterator would be dereferenced in the shape
                // check.
                continue;
            }
            EXPECT_EQ(flux_test::trimmed(flux_test::extents(it->second)), flux_test::trimmed(t.ne)) << t.name;
        }
        // Adds no new condition once the checks above hold, but when the counts differ it names
        // the surplus tensors.
        for (const auto & [name, tensor] : params) {
            EXPECT_NE(map.find(name), map.end()) << "unknown " << name;
        }
    }
    dade_backend_free(cpu);
}

// -- position ids and the selector of a built graph --

struct Built {
    // Builds the graph without computing it, for tests that look at its structure or at the values
    // prepared for it. The context must be allocated before building, and since the destructor
    // frees it, gf and its tensors may be read only while this object lives.
    Loaded & m;
    explicit Built(Loaded & loaded, const Inputs & in, Rope::RefIndexMode mode) : m(loaded) {
        m.runner->alloc_compute_ctx();
        m.runner->prepare_build_in_tensor_before();
        gf = m.runner->build_graph(in.x, in.timesteps, in.context, in.refs, mode);
    }
    ~Built() { m.runner->free_compute_ctx(); }
    dade_cgraph * gf = nullptr;
};

TEST(QwenImageRunner, TextPositionsStartAtHalfTheLargerSide) {
    const QwenImageConfig c = tiny_config(false, 1);
    Loaded                m(c, VERSION_QWEN_IMAGE);
    ASSERT_TRUE(m.runner);
    struct Case {
        const char * name;
        int64_t      W, H;
        int64_t      rows, cols;
    };
    // A side of 65 is rounded up to 33 patches of 2. The text start is the larger side halved with
    // the remainder dropped, so both cases begin at 16.
    for (const Case & k : { Case{ "64x64", 64, 64, 32, 32 }, Case{ "H_65", 64, 65, 33, 32 } }) {
        SCOPED_TRACE(k.name);
        Inputs in = make_inputs(k.W, k.H, 5, {});
        Built  b(m, in, Rope::RefIndexMode::FIXED);
        const Rope::Ids & ids = m.runner->last_ids;
        // Text rows come first and the image rows follow, which is why index 5 below is the first
        // image patch: 5 + 1024 rows for 64 x 64, 5 + 1056 for the height of 65.
        ASSERT_EQ(ids.size(), size_t(5 + k.rows * k.cols));
        EXPECT_EQ(ids[0], (std::vector<float>{ 16, 16, 16 }));
        EXPECT_EQ(ids[4], (std::vector<float>{ 20, 20, 20 }));
        EXPECT_EQ(ids[5], (std::vector<float>{ 0, -16, -16 }));
        // Rows are centred by subtracting rows / 2: 32 rows run from -16 to 15, 33 rows from -16
        // to 16. The 32 columns end at 15 in both cases.
        EXPECT_EQ(ids.back(), (std::vector<float>{ 0, float(k.rows - 1 - k.rows / 2), 15 }));
        // Without zero_cond_t no selector is made at all, as opposed to one of zeros.
        EXPECT_TRUE(m.runner->modulate_index_values.empty());
    }
}

// The first row of each reference: its image index by the mode; the
// layered version always decreases.
TEST(QwenImageRunner, ReferenceIndices) {
    const QwenImageConfig c = tiny_config(false, 1);
    Loaded                plain(c, VERSION_QWEN_IMAGE);
    Loaded                layered(c, VERSION_QWEN_IMAGE_LAYERED);
    ASSERT_TRUE(plain.runner && layered.runner);
    using M = Rope::RefIndexMode;
    struct Case {
        const char * name;
        Loaded *     m;
        M            mode;
        float        first, second;
        float        second_row;  // the second reference's first row position
    };
    // In fixed mode both references share image index 1, and the second is told apart by its
    // position, with its first row at 8. In the other modes the index separates them and the rows
    // stay centred, so 4 rows start at -2.
    const Case cases[] = {
        { "increase", &plain, M::INCREASE, 1, 2, -2 },
        { "decrease", &plain, M::DECREASE, -1, -2, -2 },
        { "fixed_side_by_side", &plain, M::FIXED, 1, 1, 8 },
        { "layered_increase", &layered, M::INCREASE, -1, -2, -2 },
        { "layered_fixed", &layered, M::FIXED, -1, -2, -2 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Inputs in = make_inputs(8, 8, 3, { { 8, 8 }, { 8, 8 } });
        Built  b(*k.m, in, k.mode);
        const Rope::Ids & ids = k.m->runner->last_ids;
        // An 8 x 8 latent gives 4 x 4 = 16 patches. After 3 text rows and 16 latent rows the first
        // reference begins at 19 and the second at 35.
        ASSERT_EQ(ids.size(), size_t(3 + 16 + 16 + 16));
        EXPECT_EQ(ids[19][0], k.first);
        EXPECT_EQ(ids[35][0], k.second);
        EXPECT_EQ(ids[35][1], k.second_row);
    }
}

TEST(QwenImageRunner, SelectorOfZerosThenOnes) {
    const QwenImageConfig c = tiny_config(true, 1);
    Loaded                m(c, VERSION_QWEN_IMAGE);
    ASSERT_TRUE(m.runner);
    Inputs in = make_inputs(64, 64, 3, { { 32, 32 } });
    Built  b(m, in, Rope::RefIndexMode::INCREASE);
    // A reference to the runner's own vector, which the second build below overwrites, so the
    // checks on the first graph have to come before it.
    const std::vector<float> & s = m.runner->modulate_index_values;
    // One entry per image token and none for the text: 32 x 32 patches of the latent, then 16 x 16
    // of the reference. The assertion also keeps the offset of 1024 below within the vector.
    ASSERT_EQ(s.size(), 1024u + 256u);
    EXPECT_EQ(std::count(s.begin(), s.begin() + 1024, 0.0f), 1024);
    EXPECT_EQ(std::count(s.begin() + 1024, s.end(), 1.0f), 256);
    // without a reference: zeros only
    Inputs none = make_inputs(64, 64, 3, {});
    Built  b2(m, none, Rope::RefIndexMode::INCREASE);
    EXPECT_EQ(m.runner->modulate_index_values, std::vector<float>(1024, 0.0f));
}

// The prelude's and every block's streams are marked for the segment cut;
// all are in the graph but the last block's text stream, which the output
// does not read.
TEST(QwenImageRunner, GraphCutNames) {
    const QwenImageConfig c = tiny_config(false, 2);
    Loaded                m(c, VERSION_QWEN_IMAGE);
    ASSERT_TRUE(m.runner);
    Inputs in = make_inputs(4, 4, 3, {});
    Built  b(m, in, Rope::RefIndexMode::FIXED);
    ASSERT_NE(b.gf, nullptr);
    // Two views of the same build: in_graph holds the nodes that the graph will compute, made
    // holds whatever tensors were created in the context. Comparing them separates a stream that
    // was never named from one that nothing reads.
    std::set<std::string> in_graph, made;
    for (int i = 0; i < dade_graph_n_nodes(b.gf); ++i) {
        in_graph.insert(dade_get_name(dade_graph_node(b.gf, i)));
    }
    for (dade_tensor * t = dade_get_first_tensor(m.runner->compute_ctx); t != nullptr;
         t = dade_get_next_tensor(m.runner->compute_ctx, t)) {
        made.insert(dade_get_name(t));
    }
    for (const char * group : { "qwen_image.prelude", "qwen_image.transformer_blocks.0", "qwen_image.transformer_blocks.1" }) {
        for (const char * stream : { "img", "txt" }) {
            SCOPED_TRACE(std::string(group) + " " + stream);
            const std::string n = dv::dade_graph_cut::make_graph_cut_name(group, stream);
            EXPECT_EQ(made.count(n), 1u) << n;
            // The last block still produces its text stream and names it, but only the image
            // stream leads to the output, so that name is expected in made and not in the graph.
            const bool unread = std::string(group) == "qwen_image.transformer_blocks.1" && std::string(stream) == "txt";
            EXPECT_EQ(in_graph.count(n), unread ? 0u : 1u) << n;
        }
    }
}

// -- the transformer against numpy --

TEST(QwenImageModel, EqualsNumpy) {
    using M = Rope::RefIndexMode;
    struct Case {
        const char *                             name;
        bool                                     zero;
        int64_t                                  W, H;
        std::vector<std::pair<int64_t, int64_t>> refs;
        M                                        mode;
        size_t                                   image_tokens;  // latent and references
    };
    // Token counts round odd sides up: a 7 x 6 latent is 4 x 3 = 12 patches and its 5 x 3
    // reference is 3 x 2 = 6. The odd cases therefore exercise padding on the way in and cropping
    // on the way out.
    const Case cases[] = {
        { "no_reference", false, 16, 12, {}, M::FIXED, 48 },
        // 1,024 + 16 · 24 image tokens, 1,024 returned
        { "reference_32x48_zero_cond_t", true, 64, 64, { { 48, 32 } }, M::INCREASE, 1408 },
        { "odd_H_65", false, 8, 65, {}, M::FIXED, 33 * 4 },
        { "odd_W_7_with_odd_reference", true, 7, 6, { { 5, 3 } }, M::INCREASE, 12 + 6 },
        { "two_references_fixed", false, 12, 10, { { 6, 8 }, { 10, 4 } }, M::FIXED, 30 + 12 + 10 },
        { "reference_decrease", false, 8, 8, { { 7, 5 } }, M::DECREASE, 16 + 12 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const QwenImageConfig c = tiny_config(k.zero, 2);
        Loaded                m(c, VERSION_QWEN_IMAGE);
        ASSERT_TRUE(m.runner);
        Inputs                  in  = make_inputs(k.W, k.H, 7, k.refs);
        const dv::Tensor<float> got = m.runner->compute(2, params_of(in, k.mode));
        ASSERT_FALSE(got.empty());
        // The output has the latent's own size: the padding of odd sides is cut off again and the
        // reference tokens are dropped.
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, 16, 1 }));
        // The 7 is the text length given to make_inputs, since the position ids cover text and
        // image tokens together.
        EXPECT_EQ(m.runner->last_ids.size(), 7 + k.image_tokens);
        const dv::Tensor<float> want = reference(m, in, k.zero, false, mode_word(k.mode));
        // A tolerance is needed because the two implementations round in different places;
        // equality of bits is not expected here.
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

// The five-dimensional form of the layered version: frames of one latent
// with the extra timestep condition and a reference (one frame) behind it.
TEST(QwenImageModel, LayeredFiveDimensionalEqualsNumpy) {
    const QwenImageConfig c = tiny_config(false, 2);
    Loaded                m(c, VERSION_QWEN_IMAGE_LAYERED);
    ASSERT_TRUE(m.runner);
    Inputs                  in  = make_inputs(8, 6, 5, { { 8, 6 } }, 500.0f, 3);
    // INCREASE is requested on purpose while the script is told "decrease": the layered version
    // overrides the mode, and the outputs agree only if it does.
    const dv::Tensor<float> got = m.runner->compute(2, params_of(in, Rope::RefIndexMode::INCREASE));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.shape(), (std::vector<int64_t>{ 8, 6, 3, 16, 1 }));
    EXPECT_TRUE(close_to(got, reference(m, in, false, true, "decrease"), 1e-4));
    // the extra condition's row enters: a table of other values changes it
    EXPECT_EQ(m.runner->addition_t_cond_values, std::vector<int32_t>{ 0 });
}

// A five-dimensional latent is refused before a graph is built: with
// zero_cond_t (its selector covers one frame), and without the layered
// version's extra condition.
TEST(QwenImageRunner, FiveDimensionalRefusals) {
    struct Case {
        const char * name;
        bool         zero;
        ModelVersion version;
        const char * error;
    };
    // Each row breaks a single condition. The first has the layered version, so only zero_cond_t
    // stands in the way; the second has zero_cond_t off, so only the version does.
    const Case cases[] = {
        { "zero_cond_t", true, VERSION_QWEN_IMAGE_LAYERED,
          "qwen_image: a five-dimensional latent cannot take the timestep-0 modulation (zero_cond_t)" },
        { "no_extra_condition", false, VERSION_QWEN_IMAGE,
          "qwen_image: a five-dimensional latent needs the extra timestep condition of Qwen Image Layered" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh model for each case, because a table left by an earlier successful run would
        // make the last check meaningless.
        Loaded m(tiny_config(k.zero, 1), k.version);
        ASSERT_TRUE(m.runner);
        Inputs     in = make_inputs(4, 4, 3, {}, 500.0f, 2);
        LogCapture log;
        // The refusal is reported as an empty tensor plus one error line, not as an exception, so
        // callers have to test the result.
        EXPECT_TRUE(m.runner->compute(1, params_of(in)).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.error), 1u);
        EXPECT_TRUE(m.runner->pe_table.empty());  // no graph was built
    }
}

// Inputs the caller must never send end the process with the broken
// condition.
TEST(QwenImageRunnerDeathTest, BrokenPreconditions) {
    // This style starts the test program anew for the dying statement, so threads already running
    // in the parent cannot disturb the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char * name;
        // The text of the asserted expression itself. Rewriting that assertion, even with the same
        // meaning, requires the same change here.
        const char * condition;
    };
    const Case cases[] = {
        { "no_x", "diffusion_params.x != nullptr" },
        { "no_timesteps", "diffusion_params.timesteps != nullptr" },
        { "batch_of_two", "x->ne[3] == 1 || x_tensor.dim() == 5" },
        { "no_context", "!context_tensor.empty()" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The model and inputs are built inside the statement so that they exist in the child
        // process, where the failure has to occur.
        EXPECT_DEATH(
            {
                Loaded m(tiny_config(false, 1), VERSION_QWEN_IMAGE);
                Inputs in = make_inputs(4, 4, 3, {});
                DiffusionParams p = params_of(in);
                const std::string n = k.name;
                if (n == "no_x") {
                    p.x = nullptr;
                } else if (n == "no_timesteps") {
                    p.timesteps = nullptr;
                } else if (n == "batch_of_two") {
                    // p.x already points at in.x, so assigning a new tensor here reaches the
                    // runner. It has four dimensions with a last extent of 2, which fails both
                    // sides of the condition.
                    in.x = flux_test::seeded({ 4, 4, 16, 2 }, 3);
                } else {
                    // A null context leaves the runner with an empty context tensor, and that is
                    // the condition expected to fail.
                    p.context = nullptr;
                }
                m.runner->compute(1, p);
            },
            test_util::assert_re(k.condition));
    }
}

// At timestep 0 both columns of the embedding are the same, so the
// selector changes nothing; the reference switch off drops the references.
TEST(QwenImageModel, ZeroCondAtTimestepZeroAndTheReferenceSwitch) {
    Loaded on(tiny_config(true, 2), VERSION_QWEN_IMAGE);
    // Uses the directory of the first model and the same seed and sizes, so both runners hold
    // equal weights and differ only in zero_cond_t.
    Loaded off(tiny_config(false, 2), VERSION_QWEN_IMAGE, on.dir);
    ASSERT_TRUE(on.runner && off.runner);
    Inputs                  in = make_inputs(8, 8, 4, { { 6, 6 } }, 0.0f);
    const dv::Tensor<float> a  = on.runner->compute(2, params_of(in, Rope::RefIndexMode::INCREASE));
    const dv::Tensor<float> b  = off.runner->compute(2, params_of(in, Rope::RefIndexMode::INCREASE));
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(close_to(a, b, 1e-5));
    // away from 0 they differ
    Inputs later = make_inputs(8, 8, 4, { { 6, 6 } }, 800.0f);
    // Guards the check above against passing for the wrong reason: if the selector were never
    // applied, the two models would agree at 800 as well.
    EXPECT_FALSE(close_to(on.runner->compute(2, params_of(later, Rope::RefIndexMode::INCREASE)),
                          off.runner->compute(2, params_of(later, Rope::RefIndexMode::INCREASE)), 1e-3));
    // references ignored with the switch off: the output of no references
    Inputs bare = make_inputs(8, 8, 4, {}, 800.0f);
    // Both inputs have the same x, context and timestep by their seeds, so only the references
    // differ. The modes differ too, but without references the mode has nothing to act on.
    EXPECT_TRUE(close_to(off.runner->compute(2, params_of(later, Rope::RefIndexMode::INCREASE, false)),
                         off.runner->compute(2, params_of(bare)), 1e-6));
}

// The final norm takes its scale from the first half of its projection:
// the halves exchanged give another output, which numpy reading the
// exchanged file still matches.
TEST(QwenImageModel, FinalNormScaleThenShift) {
    const QwenImageConfig c = tiny_config(false, 1);
    Loaded                plain(c, VERSION_QWEN_IMAGE);
    // Shares the plain model's directory but writes and loads the exchanged file, so the two
    // runners differ in nothing but the final projection.
    Loaded                swapped(c, VERSION_QWEN_IMAGE, plain.dir, true);
    ASSERT_TRUE(plain.runner && swapped.runner);
    Inputs                  in = make_inputs(6, 6, 4, {});
    const dv::Tensor<float> a  = plain.runner->compute(2, params_of(in));
    const dv::Tensor<float> b  = swapped.runner->compute(2, params_of(in));
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // A clear difference is required first; otherwise the match with the script below could not
    // show which half is the scale.
    EXPECT_FALSE(close_to(a, b, 1e-2));
    // The script reads the path stored in swapped, hence the exchanged file. Agreement means that
    // both sides take the halves in the same order.
    EXPECT_TRUE(close_to(b, reference(swapped, in, false, false, "fixed"), 1e-4));
}

} // namespace test_qwen_image
