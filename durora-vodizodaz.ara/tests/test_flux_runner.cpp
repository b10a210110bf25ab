// The Flux runner's classic road against tests/reference/flux_reference.py
// (numpy): the fixture writer's seeded Flux.1 (guidance) and Flux.2 klein
// files are loaded through the model loader into a FluxRunner, whose
// compute builds the rotary table and picks the version's text axes and
// reference mode itself; the reference is told the positions it must use.
// Then the per-call guidance, the record form and its refusals, the output
// rank, the Chroma Radiance position table against hand values and the
// model argument.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "model/diffusion/flux/flux_runner.h"
#include "model_loader.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_flux_runner {

using block_test::close_to;
using dv_test::LogCapture;
using flux_test::kPrefix;

// A fixture file loaded into a runner on the CPU.
struct Loaded : flux_test::LoadedRunner<Flux::FluxRunner> {
    block_test::TempDir dir;
    std::string         path;

    Loaded(const std::string & variant, ModelVersion version, const char * model_args = nullptr,
           const Flux::FluxStageSpec & stage = Flux::FluxStageSpec()) {
        path = dir.path + "/w.safetensors";
        std::string error;
        // "flux2-klein-dit": the staged road's transformer (context 192)
        const auto  tensors = dv_fixture::flux_tensors(
            variant == "flux2-klein-dit" ? dv_fixture::flux2_klein_dit_fixture() : dv_fixture::flux_fixture(variant),
            kPrefix);
        if (!dv_fixture::write_fixture_file(path, tensors, 84, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, !stage.enabled, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return std::make_unique<Flux::FluxRunner>(cpu, stored, kPrefix, version,
                                                                                       manager, model_args, stage);
                                         });
    }
};

struct Inputs {
    dv::Tensor<float>              x, context, timesteps, guidance, y;
    std::vector<dv::Tensor<float>> refs;
};

Inputs make_inputs(const Flux::FluxConfig & c, int64_t W, int64_t H, int64_t n_txt,
                   const std::vector<std::pair<int64_t, int64_t>> & refs) {
    const int64_t C = c.in_channels / (int64_t(c.patch_size) * c.patch_size);
    Inputs        in;
    in.x         = flux_test::seeded({ W, H, C, 1 }, 11);
    in.context   = flux_test::seeded({ c.context_in_dim, n_txt, 1 }, 12);
    in.timesteps = dv::Tensor<float>::from_vector({ 0.65f });
    if (c.guidance_embed) {
        in.guidance = dv::Tensor<float>::from_vector({ 3.5f });
    }
    if (c.vector_in_dim > 0) {
        in.y = flux_test::seeded({ c.vector_in_dim, 1 }, 13);
    }
    for (size_t i = 0; i < refs.size(); ++i) {
        in.refs.push_back(flux_test::seeded({ refs[i].first, refs[i].second, C, 1 }, uint32_t(20 + i)));
    }
    return in;
}

// The reference's output for the inputs, with the positions it is told.
dv::Tensor<float> reference(const Loaded & m, const Inputs & in, const std::string & txt_axes, int ref_mode) {
    const std::string ipath =
        flux_test::write_model_inputs(m.dir.path, in.x, in.context, in.timesteps, in.refs,
                                      { { "guidance", DADE_TYPE_F32, in.guidance }, { "y", DADE_TYPE_F32, in.y } });
    if (ipath.empty()) {
        return {};
    }
    return flux_test::reference_out(
        "flux_reference.py", "model " + m.path + " " + ipath + " " + flux_test::words(m.runner->config) +
                                 " n_txt=" + std::to_string(in.context.shape(1)) + " txt_axes=" + txt_axes +
                                 " ref_mode=" + std::to_string(ref_mode) + " skip= pulid_weight=1");
}

TEST(FluxRunner, ClassicComputeEqualsNumpy) {
    struct Case {
        const char *                             name;
        std::string                              variant;
        ModelVersion                             version;
        int64_t                                  W, H, n_txt;
        std::vector<std::pair<int64_t, int64_t>> refs;
        Rope::RefIndexMode                       asked;      // what the caller passes
        std::string                              txt_axes;   // what the version must use
        int                                      used_mode;
    };
    const std::vector<Case> cases = {
        { "flux1_guidance", "flux1", VERSION_FLUX, 8, 6, 5, {}, Rope::RefIndexMode::FIXED, "", 0 },
        { "klein", "flux2-klein", VERSION_FLUX2_KLEIN, 6, 5, 7, {}, Rope::RefIndexMode::FIXED, "3", 1 },
        // Flux.2 asked for mode 0 places its references with mode 1
        { "klein_ref_mode0", "flux2-klein", VERSION_FLUX2_KLEIN, 4, 3, 5, { { 4, 4 }, { 3, 2 } },
          Rope::RefIndexMode::FIXED, "3", 1 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Loaded m(k.variant, k.version);
        ASSERT_TRUE(m.runner);
        const Inputs      in  = make_inputs(m.runner->config, k.W, k.H, k.n_txt, k.refs);
        const dv::Tensor<float> got = m.runner->compute(2, in.x, in.timesteps, in.context, {}, in.y, in.guidance, in.refs,
                                                        k.asked, {}, {}, 1.0f);
        const dv::Tensor<float> want = reference(m, in, k.txt_axes, k.used_mode);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), want.shape());
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

// The record form reads the Flux alternative; another family's record and
// missing inputs are refused with an error line, never an abort.
TEST(FluxRunner, RecordFormEqualsTensorFormAndRefusesOthers) {
    Loaded m("flux1", VERSION_FLUX);
    ASSERT_TRUE(m.runner);
    Inputs            in   = make_inputs(m.runner->config, 6, 4, 3, {});
    const auto        want = m.runner->compute(2, in.x, in.timesteps, in.context, {}, in.y, in.guidance, {},
                                               Rope::RefIndexMode::FIXED, {}, {}, 1.0f);
    ASSERT_FALSE(want.empty());
    DiffusionParams p;
    p.x         = &in.x;
    p.timesteps = &in.timesteps;
    p.context   = &in.context;
    p.c_vector  = &in.y;
    FluxExtra e;
    e.guidance = &in.guidance;
    p.extra    = e;
    const auto got = m.runner->compute(2, p);
    EXPECT_TRUE(close_to(got, want, 0.0));

    struct Bad {
        const char *    name;
        DiffusionParams params;
        const char *    says;
    };
    DiffusionParams other = p;
    other.extra           = UNetExtra();
    DiffusionParams no_x  = p;
    no_x.x                = nullptr;
    DiffusionParams no_t  = p;
    no_t.timesteps        = nullptr;
    DiffusionParams no_c  = p;
    no_c.context          = nullptr;
    dv::Tensor<float> two({ 6, 4, 16, 2 });
    DiffusionParams   batch2 = p;
    batch2.x                 = &two;
    for (const Bad & b : std::vector<Bad>{ { "unet_record", other, "extra != nullptr" },
                                           { "no_x", no_x, "diffusion_params.x != nullptr" },
                                           { "no_timesteps", no_t, "diffusion_params.timesteps != nullptr" },
                                           { "no_context", no_c, "the text context is required" },
                                           { "batch_2", batch2, "x->ne[3] == 1" } }) {
        SCOPED_TRACE(b.name);
        LogCapture log;
        EXPECT_TRUE(m.runner->compute(2, b.params).empty());
        ASSERT_EQ(log.at(DV_LOG_ERROR).size(), 1u);
        EXPECT_NE(log.at(DV_LOG_ERROR)[0].find(b.says), std::string::npos) << log.at(DV_LOG_ERROR)[0];
    }
}

// Guidance belongs to one call: a later call without it is refused, not run
// on the earlier value, and the runner stays usable.
TEST(FluxRunner, GuidanceIsPerCall) {
    Loaded m("flux1", VERSION_FLUX);
    ASSERT_TRUE(m.runner);
    const Inputs in    = make_inputs(m.runner->config, 4, 4, 3, {});
    const auto   first = m.runner->compute(2, in.x, in.timesteps, in.context, {}, in.y, in.guidance, {},
                                           Rope::RefIndexMode::FIXED, {}, {}, 1.0f);
    ASSERT_FALSE(first.empty());
    {
        LogCapture log;
        EXPECT_TRUE(m.runner->compute(2, in.x, in.timesteps, in.context, {}, in.y, {}, {}, Rope::RefIndexMode::FIXED,
                                      {}, {}, 1.0f)
                        .empty());
        EXPECT_GE(log.at(DV_LOG_ERROR).size(), 1u);
    }
    const auto again = m.runner->compute(2, in.x, in.timesteps, in.context, {}, in.y, in.guidance, {},
                                         Rope::RefIndexMode::FIXED, {}, {}, 1.0f);
    EXPECT_TRUE(close_to(again, first, 0.0));
}

// A [128, 128, 16] latent (4096 patch tokens) comes back with all four
// extents, also when the caller's x has only three.
TEST(FluxRunner, OutputKeepsTheLatentsRank) {
    Loaded m("flux1", VERSION_FLUX);
    ASSERT_TRUE(m.runner);
    Inputs in = make_inputs(m.runner->config, 128, 128, 4, {});
    const auto out = m.runner->compute(2, in.x, in.timesteps, in.context, {}, in.y, in.guidance, {},
                                       Rope::RefIndexMode::FIXED, {}, {}, 1.0f);
    EXPECT_EQ(out.shape(), (std::vector<int64_t>{ 128, 128, 16, 1 }));
    const dv::Tensor<float> x3({ 8, 6, 16 }, std::vector<float>(in.x.values().begin(), in.x.values().begin() + 8 * 6 * 16));
    const auto out3 = m.runner->compute(2, x3, in.timesteps, in.context, {}, in.y, in.guidance, {},
                                        Rope::RefIndexMode::FIXED, {}, {}, 1.0f);
    EXPECT_EQ(out3.shape(), (std::vector<int64_t>{ 8, 6, 16 }));
}

// Pixel q = row * P + col at (x = col / (P-1), y = row / (P-1)); feature
// a * F + b = cos(pi a x) cos(pi b y) / (1 + a b).
TEST(FluxRunner, DctPositionsOfATwoByTwoPatch) {
    const std::vector<float> want = { 1, 1, 1, 0.5f,     // (0, 0)
                                      1, 1, -1, -0.5f,   // (1, 0)
                                      1, -1, 1, -0.5f,   // (0, 1)
                                      1, -1, -1, 0.5f }; // (1, 1)
    const std::vector<float> got = Flux::FluxRunner::fetch_dct_pos(2, 2);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-6) << i;
    }
    EXPECT_EQ(Flux::FluxRunner::fetch_dct_pos(16, 8).size(), size_t(16 * 16 * 8 * 8));
}

TEST(FluxRunner, ChromaMaskModelArgument) {
    struct Case {
        const char * args;
        bool         mask;
        size_t       warnings;
    };
    for (const Case & k : std::vector<Case>{ { nullptr, true, 0 },
                                             { "chroma_use_dit_mask=false", false, 0 },
                                             { "other=1;chroma_use_dit_mask=0", false, 0 },
                                             { "chroma_use_dit_mask=maybe", true, 1 } }) {
        SCOPED_TRACE(k.args ? k.args : "none");
        LogCapture log;
        Loaded     m("flux2-klein", VERSION_FLUX2_KLEIN, k.args);
        ASSERT_TRUE(m.runner);
        EXPECT_EQ(m.runner->chroma_use_dit_mask, k.mask);
        EXPECT_EQ(log.count(DV_LOG_WARN, "ignoring invalid Chroma DiT model arg 'chroma_use_dit_mask=maybe'"),
                  k.warnings);
    }
}

// -- the staged road --

using Geometry = Flux::FluxRunner::StageGeometry;

// A klein stage: blocks [db, de) and [sb, se) of 2 + 2, the embedders and
// modulation with the first, the head with the last.
Flux::FluxStageSpec klein_stage(int db, int de, int sb, int se, bool first, bool head, int64_t context = 64) {
    Flux::FluxStageSpec s;
    s.enabled             = true;
    s.depth               = 2;
    s.depth_single_blocks = 2;
    s.double_begin        = db;
    s.double_end          = de;
    s.single_begin        = sb;
    s.single_end          = se;
    s.owns_embedders = s.owns_modulation = first;
    s.owns_head                          = head;
    s.hidden_size                        = 256;
    s.context_in_dim                     = context;
    return s;
}

// The hop's rows: the Part's example at patch 1, and its key.
TEST(FluxStage, HopRowsAndGeometryKey) {
    Loaded m("flux2-klein", VERSION_FLUX2_KLEIN, nullptr, klein_stage(0, 2, 0, 2, true, true));
    ASSERT_TRUE(m.runner);
    const Geometry g{ 64, 48, 512, { { 32, 32 } } };
    EXPECT_EQ(m.runner->hop_rows(g), 512 + 3072 + 1024 + 16);
    EXPECT_EQ(Flux::FluxRunner::geometry_key(g, 1, 0), "64x48:512:1:0/32x32");
    EXPECT_EQ(Flux::FluxRunner::geometry_key(Geometry{ 5, 3, 7, {} }, 0, 2), "5x3:7:0:2");
}

// Three stages with the host carrying the hop give the classic compute of
// the whole model on the same file (1e-5) and numpy's Flux (1e-4): a stage
// of double blocks without the embedders unpacks text and image apart, one
// of single blocks the joint sequence, and every stage hands the
// modulation rows on unchanged.
TEST(FluxStage, ChainedStagesEqualTheWholeModel) {
    struct Chain {
        const char *                     name;
        std::vector<Flux::FluxStageSpec> stages;
    };
    const std::vector<Chain> chains = {
        { "double_then_single_then_single_head",
          { klein_stage(0, 2, 0, 0, true, false), klein_stage(0, 0, 0, 1, false, false),
            klein_stage(0, 0, 1, 2, false, true) } },
        { "split_double_blocks",
          { klein_stage(0, 1, 0, 0, true, false), klein_stage(1, 2, 0, 0, false, false),
            klein_stage(0, 0, 0, 2, false, true) } },
    };
    const std::vector<std::vector<std::pair<int64_t, int64_t>>> ref_sets = { {}, { { 3, 4 } } };
    Loaded whole("flux2-klein", VERSION_FLUX2_KLEIN);
    ASSERT_TRUE(whole.runner);
    for (const auto & refs : ref_sets) {
        SCOPED_TRACE(refs.empty() ? "no reference" : "one reference");
        const Inputs   in = make_inputs(whole.runner->config, 5, 4, 6, refs);
        const Geometry g{ 5, 4, 6, refs };
        const auto classic = whole.runner->compute(2, in.x, in.timesteps, in.context, {}, {}, {}, in.refs,
                                                   Rope::RefIndexMode::INCREASE, {}, {}, 1.0f);
        const auto numpy   = reference(whole, in, "3", 1);
        ASSERT_FALSE(classic.empty());
        EXPECT_TRUE(close_to(classic, numpy, 1e-4));
        const int64_t R = 6 + 5 * 4 + (refs.empty() ? 0 : 12) + 16;
        for (const Chain & ch : chains) {
            SCOPED_TRACE(ch.name);
            dv::Tensor<float> hop, first_hop, out;
            for (size_t i = 0; i < ch.stages.size(); ++i) {
                Loaded st("flux2-klein", VERSION_FLUX2_KLEIN, nullptr, ch.stages[i]);
                ASSERT_TRUE(st.runner);
                const dv::Tensor<float> r =
                    i == 0 ? st.runner->compute_stage(2, g, in.timesteps, in.x, in.context, {}, in.refs, {}, {})
                           : st.runner->compute_stage(2, g, {}, {}, {}, hop, {}, {}, {});
                ASSERT_FALSE(r.empty());
                if (i + 1 == ch.stages.size()) {
                    out = r;
                    break;
                }
                ASSERT_EQ(r.shape(0), 256);
                ASSERT_EQ(r.shape(1), R);
                EXPECT_EQ(r.numel(), 256 * R);
                if (i == 0) {
                    first_hop = r;
                } else {
                    // the 16 trailing rows ride along unchanged
                    for (int64_t k = (R - 16) * 256; k < R * 256; ++k) {
                        ASSERT_EQ(r[k], first_hop[k]) << k;
                    }
                }
                hop = r;
            }
            ASSERT_EQ(out.numel(), classic.numel());
            const dv::Tensor<float> got(classic.shape(), out.values());
            EXPECT_TRUE(close_to(got, classic, 1e-5));
            EXPECT_TRUE(close_to(got, numpy, 1e-4));
        }
    }
}

// The hop of a first stage, unpacked by numpy from its row layout (text,
// image, reference tokens; vec; six double-stream image, six text and
// three single-stream modulation chunks), equals numpy's own stage on the
// staged road's transformer: after double blocks only (packed from the
// split streams) and after a single block (from the joint sequence), with
// and without a reference.
TEST(FluxStage, HopRowsUnpackedByNumpy) {
    struct Case {
        const char *                             name;
        Flux::FluxStageSpec                      stage;
        std::vector<std::pair<int64_t, int64_t>> refs;
    };
    const std::vector<Case> cases = {
        { "double_blocks", klein_stage(0, 2, 0, 0, true, false, 192), {} },
        { "double_blocks_one_ref", klein_stage(0, 2, 0, 0, true, false, 192), { { 3, 2 } } },
        { "and_a_single_block_one_ref", klein_stage(0, 2, 0, 1, true, false, 192), { { 2, 3 } } },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Loaded m("flux2-klein-dit", VERSION_FLUX2_KLEIN, nullptr, k.stage);
        ASSERT_TRUE(m.runner);
        ASSERT_EQ(m.runner->config.context_in_dim, 192);
        const Inputs   in = make_inputs(m.runner->config, 5, 4, 7, k.refs);
        const Geometry g{ 5, 4, 7, k.refs };
        const auto     hop = m.runner->compute_stage(2, g, in.timesteps, in.x, in.context, {}, in.refs, {}, {});
        const int64_t  refs_rows = k.refs.empty() ? 0 : 6;
        ASSERT_EQ(hop.shape(), (std::vector<int64_t>{ 256, 7 + 20 + refs_rows + 16, 1 }));
        const std::string ipath = flux_test::write_model_inputs(m.dir.path, in.x, in.context, in.timesteps, in.refs,
                                                                { { "hop", DADE_TYPE_F32, hop } });
        ASSERT_FALSE(ipath.empty());
        const auto ref = dv_test::reference_cases("flux_reference.py", "hop " + m.path + " " + ipath + " " +
                                                                           flux_test::words(m.runner->config) +
                                                                           " n_txt=7 txt_axes=3 ref_mode=1");
        ASSERT_EQ(ref.size(), 1u);
        const std::vector<std::pair<const char *, int64_t>> parts = {
            { "txt", 7 }, { "img", 20 + refs_rows }, { "vec", 1 }, { "ds_img_mods", 6 }, { "ds_txt_mods", 6 },
            { "ss_mods", 3 }
        };
        for (const auto & [part, rows] : parts) {
            SCOPED_TRACE(part);
            const dv::Tensor<float> & got  = ref[0].tensor(std::string("got.") + part);
            const dv::Tensor<float> & want = ref[0].tensor(std::string("want.") + part);
            ASSERT_EQ(got.shape(), (std::vector<int64_t>{ 256, rows, 1 }));
            EXPECT_TRUE(close_to(got, want, 1e-4));
        }
    }
}

// Inputs that do not fit the stage or its geometry give one error line and
// an empty result, never an abort; the runner stays usable.
TEST(FluxStage, MisfitInputsAreRefused) {
    Loaded first("flux2-klein", VERSION_FLUX2_KLEIN, nullptr, klein_stage(0, 2, 0, 0, true, false));
    Loaded later("flux2-klein", VERSION_FLUX2_KLEIN, nullptr, klein_stage(0, 0, 0, 2, false, true));
    ASSERT_TRUE(first.runner && later.runner);
    const Inputs   in = make_inputs(first.runner->config, 5, 4, 6, {});
    const Geometry g{ 5, 4, 6, {} };
    const auto     hop = first.runner->compute_stage(2, g, in.timesteps, in.x, in.context, {}, {}, {}, {});
    ASSERT_EQ(hop.numel(), 256 * (6 + 20 + 16));
    const Inputs short_txt = make_inputs(first.runner->config, 5, 4, 5, {});
    const Inputs wrong_lat = make_inputs(first.runner->config, 4, 4, 6, {});
    struct Case {
        const char *      name;
        bool              on_first;
        dv::Tensor<float> x, context, hop;
        const char *      says;
    };
    const std::vector<Case> cases = {
        { "context_tokens", true, in.x, short_txt.context, {}, "context->ne[1] == geometry.n_txt" },
        { "latent_size", true, wrong_lat.x, in.context, {}, "is not the geometry's" },
        { "no_context", true, in.x, {}, {}, "x != nullptr && context != nullptr" },
        { "no_hop", false, {}, {}, {}, "hop != nullptr" },
        { "hop_width", false, {}, {}, dv::Tensor<float>({ 128, 2 * 42, 1 }), "is not [256, 42, 1]" },
        { "hop_rows", false, {}, {}, dv::Tensor<float>({ 256, 41, 1 }), "is not [256, 42, 1]" },
        { "hop_rank", false, {}, {}, dv::Tensor<float>({ 256, 21, 2 }), "is not [256, 42, 1]" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        Flux::FluxRunner & r = *(k.on_first ? first : later).runner;
        EXPECT_TRUE(r.compute_stage(2, g, in.timesteps, k.x, k.context, k.hop, {}, {}, {}).empty());
        ASSERT_EQ(log.at(DV_LOG_ERROR).size(), 1u);
        EXPECT_NE(log.at(DV_LOG_ERROR)[0].find(k.says), std::string::npos) << log.at(DV_LOG_ERROR)[0];
    }
    EXPECT_FALSE(later.runner->compute_stage(2, g, {}, {}, {}, hop, {}, {}, {}).empty());
}

// A new geometry key, a changed skip count too, ends the runner's use
// (its weights released through the residency manager) before the graph;
// the same key keeps it.
TEST(FluxStage, NewGeometryKeyEndsTheRunnersUse) {
    Loaded m("flux2-klein", VERSION_FLUX2_KLEIN, nullptr, klein_stage(0, 2, 0, 2, true, true));
    ASSERT_TRUE(m.runner);
    auto evictions = [&]() {
        size_t n = 0;
        for (const std::string & line : m.manager->log) {
            n += line.rfind("evict", 0) == 0 ? 1 : 0;
        }
        return n;
    };
    const Inputs a = make_inputs(m.runner->config, 4, 3, 5, {});
    const Inputs b = make_inputs(m.runner->config, 4, 3, 6, {});
    struct Step {
        const char *       name;
        const Inputs *     in;
        std::vector<int>   skip;
        bool               ends;
    };
    const std::vector<Step> steps = {
        { "first", &a, {}, false },  // nothing in use yet
        { "same", &a, {}, false },
        { "skip_count", &a, { 1 }, true },
        { "same_skip_count", &a, { 0 }, false },
        { "text_length", &b, { 0 }, true },
    };
    for (const Step & st : steps) {
        SCOPED_TRACE(st.name);
        const size_t before = evictions();
        const Geometry g{ 4, 3, st.in->context.shape(1), {} };
        EXPECT_FALSE(m.runner->compute_stage(2, g, st.in->timesteps, st.in->x, st.in->context, {}, {}, {}, st.skip)
                         .empty());
        EXPECT_EQ(evictions() > before, st.ends);
    }
    EXPECT_EQ(m.runner->stage_graph_key, "4x3:6:0:1");
}

} // namespace test_flux_runner
