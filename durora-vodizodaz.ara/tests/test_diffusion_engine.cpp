// The engine object: its defaults, the owned configuration copy, the
// denoiser chosen per model version (by detection, by probe, by name and by
// explicit prediction), the alpha schedules and sigma tables, the flow
// shift, and the per-step timestep, scaling and progress rules.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "gguf_builder.h"
#include "graph_test_util.h"
#include "recording_residency.h"
#include "tensor_catalogue.h"

#include "model_manager.h"
#include "core/tensor_ops.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/denoiser/random_generators.h"

#include <math.h>
#include <string.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>

namespace test_diffusion_engine {

// The dynamic type of the object a pointer holds, read through a reference
// so that the pointer expression is evaluated outside typeid.
template <typename P> const std::type_info & held_type(const P & p) {
    // The pointer must not be null, since it is dereferenced here. Returning a reference is sound
    // because type_info objects live until the program ends.
    const auto & object = *p;
    return typeid(object);
}

using dv_test::LogCapture;
using graph_test::CpuBackend;

// Marks a flow shift that is not set. Unlike NaN, infinity compares equal to itself, so the tests
// can use EXPECT_EQ on it.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Returns x + offset on the host: the v-probe's mean is exactly the offset.
class OffsetRunner : public DiffusionModelRunner {
  public:
    OffsetRunner(dade_backend * backend, float offset_) :
        DiffusionModelRunner(backend, "model.diffusion_model", std::make_shared<dv_test::RecordingResidencyManager>()),
        offset(offset_) {}
    // The text can be changed by a test, because process_timesteps chooses its rule by the
    // runner's description.
    std::string get_desc() override { return desc; }
    // Records what the engine passed, then answers. The recorded tensors are copies, as the
    // pointers in params belong to the caller and may be gone when the test looks at them.
    dv::Tensor<float> compute(int, const DiffusionParams & params) override {
        seen_concat = params.c_concat != nullptr ? *params.c_concat : dv::Tensor<float>();
        seen_context_shape = params.context != nullptr ? params.context->shape() : std::vector<int64_t>();
        // The value -1 stands for missing timesteps, so it cannot be mistaken for a real one.
        seen_timestep      = params.timesteps != nullptr ? (*params.timesteps)[0] : -1.0f;
        // the UNet refuses an evaluation without its record
        seen_unet_record = std::holds_alternative<UNetExtra>(params.extra);
        ++calls;
        // The call is counted and recorded before the simulated failure, and an empty tensor is
        // how a runner reports that it has no result.
        if (fail) {
            return dv::Tensor<float>();
        }
        // Works on a copy, so the caller's x keeps its values and can still be subtracted from the
        // output.
        dv::Tensor<float> out = *params.x;
        out += offset;
        return out;
    }
    // Adds nothing to the map because this runner has no weights.
    void get_param_tensors(std::map<std::string, dade_tensor *> &, const std::string &) override {}

    float                offset;
    bool                 fail  = false;
    int                  calls = 0;
    std::string          desc  = "offset";
    dv::Tensor<float>    seen_concat;
    std::vector<int64_t> seen_context_shape;
    float                seen_timestep = 0;
    bool                 seen_unet_record = false;
};

// Sets up what these tests need and loads no model. The default, PREDICTION_COUNT, asks for no
// particular prediction, which leaves the choice to detection; any other value goes down the
// explicit path.
std::unique_ptr<ZeziriZereduvivDADE> engine_for(ModelVersion version, prediction_t prediction = PREDICTION_COUNT) {
    auto e = std::make_unique<ZeziriZereduvivDADE>();
    dv_ctx_params_t p;
    // Initialisation has to come before the assignment below, as it would otherwise write its
    // defaults over the chosen prediction.
    dv_ctx_params_init(&p);
    p.prediction    = prediction;
    e->model_config = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(p);
    e->version      = version;
    // An empty manager still gives the engine a tensor catalogue to search, with no names in it.
    e->model_manager = std::make_shared<ModelManager>();
    return e;
}

// ---------------------------------------------------------------------------
// The object
// ---------------------------------------------------------------------------

TEST(DiffusionEngine, AFreshEngineHasItsDefaults) {
    ZeziriZereduvivDADE e;
    EXPECT_EQ(e.get_cancel_flag(), DV_CANCEL_NONE);
    EXPECT_EQ(e.diffusion_model, nullptr);
    EXPECT_EQ(e.cond_stage_model, nullptr);
    EXPECT_EQ(e.first_stage_model, nullptr);
    ASSERT_NE(e.rng, nullptr);
    EXPECT_NE(dynamic_cast<PhiloxRNG *>(e.rng.get()), nullptr);
    EXPECT_EQ(e.sampler_rng, nullptr);
    ASSERT_NE(e.denoiser, nullptr);
    // A denoiser exists before build_denoiser runs, and it is still there when a build fails, as
    // the test of unknown predictions checks.
    EXPECT_EQ(held_type(e.denoiser), typeid(CompVisDenoiser));
    EXPECT_EQ(e.default_flow_shift, kInf);
    EXPECT_EQ(e.flow_shift, kInf);
    EXPECT_EQ(e.n_threads, -1);
    EXPECT_EQ(e.ip_adapter_scale, 1.0f);
    EXPECT_FALSE(e.vae_tiling_params.enabled);
    EXPECT_EQ(e.vae_tiling_params.target_overlap, 0.5f);
    EXPECT_EQ(e.vae_tiling_params.tile_size_x, 0);

    e.set_cancel_flag(DV_CANCEL_NEW_LATENTS);
    // Raises a flag other than the default first, so that the reset after it has something to
    // undo.
    EXPECT_EQ(e.get_cancel_flag(), DV_CANCEL_NEW_LATENTS);
    e.reset_cancel_flag();
    EXPECT_EQ(e.get_cancel_flag(), DV_CANCEL_NONE);
}

TEST(DiffusionEngine, TinyAutoencoderQueriesFollowTheVersion) {
    // The first two flags are input, the last two the expected answers. For the SDXS versions
    // uses_tae is true whatever the flags say, and preview_only is false even with the preview
    // flag set. For the others a loaded tiny autoencoder decides the first answer.
    struct Case {
        ModelVersion version;
        bool         tae_loaded, preview_flag, uses_tae, preview_only;
    };
    const Case cases[] = {
        { VERSION_SDXS_09, false, true, true, false },  // its first stage is the tiny one
        { VERSION_SDXS_512_DS, false, false, true, false },
        { VERSION_SD1, false, true, false, true },
        { VERSION_SD1, true, false, true, false },
        { VERSION_FLUX, false, false, false, false },
    };
    for (const Case & c : cases) {
        auto e                          = engine_for(c.version);
        e->model_config->tae_loaded       = c.tae_loaded;
        e->model_config->tae_preview_only = c.preview_flag;
        EXPECT_EQ(e->uses_tae(), c.uses_tae) << model_version_to_str[c.version];
        EXPECT_EQ(e->tae_preview_only(), c.preview_only) << model_version_to_str[c.version];
    }
}

// ---------------------------------------------------------------------------
// Denoiser selection
// ---------------------------------------------------------------------------

struct VersionRow {
    // A reference can be kept here because typeid yields an object with static lifetime; it also
    // means a row cannot be reassigned.
    const std::type_info & type;
    float                  shift;  // +inf: unset
    // Null means that building the denoiser logs no info line at all.
    const char *           message;
    int                    channels;
};

// Written from the detection and channel tables, one row per version.
VersionRow expected_row(int v) {
    // The cases use the numeric values of ModelVersion, so inserting a version in the middle of
    // that enum moves the later ones, and these labels have to move with them.
    const char * eps  = "running in eps-prediction mode";
    const char * flow = "running in FLOW mode";
    const char * flux = "running in Flux FLOW mode";
    switch (v) {
        case 15: return { typeid(DiscreteFlowDenoiser), 3.0f, flow, 16 };
        case 16: case 17: case 18: case 19: case 38: return { typeid(FluxFlowDenoiser), 1.0f, flux, 16 };
        case 20: return { typeid(FluxFlowDenoiser), 1.0f, flux, 3 };
        case 31: case 32: return { typeid(FluxFlowDenoiser), 1.0f, flux, 128 };
        case 21: case 22: case 24: return { typeid(DiscreteFlowDenoiser), 5.0f, flow, 16 };
        case 23: return { typeid(DiscreteFlowDenoiser), 5.0f, flow, 48 };
        case 25: case 26: case 27: case 30: case 36: return { typeid(DiscreteFlowDenoiser), 3.0f, flow, 16 };
        case 28: return { typeid(DiscreteFlowDenoiser), 3.0f, flow, 64 };
        case 35: case 53: return { typeid(DiscreteFlowDenoiser), 3.0f, flow, 3 };
        case 29: return { typeid(DiscreteFlowDenoiser), 7.0f, flow, 32 };
        case 37: return { typeid(DiscreteFlowDenoiser), 3.16f, flow, 16 };
        case 39: return { typeid(DiscreteFlowDenoiser), 4.0f, flow, 128 };
        case 54: return { typeid(DiscreteFlowDenoiser), 4.0f, flow, 3 };
        case 43: return { typeid(DiscreteFlowDenoiser), 1.5f, flow, 3 };
        case 44: case 49: return { typeid(DiscreteFlowDenoiser), 1.0f, flow, 128 };
        case 47: return { typeid(DiscreteFlowDenoiser), 6.0f, flow, 128 };
        case 56: return { typeid(DiscreteFlowDenoiser), 5.0f, flow, 128 };
        case 33: return { typeid(FluxFlowDenoiser), 2.37f, flux, 128 };
        case 40: return { typeid(FluxFlowDenoiser), 1.83f, flux, 128 };
        case 42: return { typeid(FluxFlowDenoiser), 3.0f, flux, 16 };
        case 46: return { typeid(FluxFlowDenoiser), 1.15f, flux, 16 };
        case 55: return { typeid(Flux3FlowDenoiser), 6.93f, flux, 128 };
        case 34: return { typeid(H3AVFlowDenoiser), 12.0f, "running in MiniMax H3 AV FLOW mode", 24 };
        case 41: return { typeid(MiniT2IFlowDenoiser), kInf, "running in MiniT2I FLOW mode", 3 };
        case 45: return { typeid(SefiFlowDenoiser), kInf, "running in SeFi-Image dual-time FLOW mode", 144 };
        case 48: return { typeid(SenseNovaU1FlowDenoiser), 3.0f, "running in SenseNova U1.5 FLOW mode", 3 };
        // Ming-Image has neither a default shift nor a message; its shift is worked out when the
        // schedule is built.
        case 52: return { typeid(MingImageFlowDenoiser), kInf, nullptr, 16 };
        // Covers the versions without a label above, and VERSION_COUNT itself, which the loop
        // below also visits.
        default: return { typeid(CompVisDenoiser), kInf, eps, 4 };
    }
}

TEST(DiffusionEngineDenoiser, DetectionOverEveryVersion) {
    CpuBackend cpu;
    // The upper bound is inclusive, so the engine is also asked about VERSION_COUNT, which has to
    // end in the eps default like a version without a rule.
    for (int v = 0; v <= VERSION_COUNT; ++v) {
        auto e = engine_for((ModelVersion) v);
        // the SD 2 family is probed: an eps answer (offset 0)
        e->diffusion_model = std::make_shared<OffsetRunner>(cpu, 0.0f);
        LogCapture log;
        ASSERT_TRUE(e->build_denoiser()) << v;
        const VersionRow want = expected_row(v);
        EXPECT_EQ(held_type(e->denoiser), want.type) << v;
        EXPECT_EQ(e->default_flow_shift, want.shift) << v;
        const std::vector<std::string> info = log.at(DV_LOG_INFO);
        if (want.message == nullptr) {
            EXPECT_TRUE(info.empty()) << v;
        } else {
            // Exactly one info line is allowed, and the fatal form protects the index on the next
            // check.
            ASSERT_EQ(info.size(), 1u) << v;
            EXPECT_EQ(info[0], want.message) << v;
        }
        EXPECT_EQ(e->get_latent_channel(), want.channels) << v;
        // The cast also succeeds for classes derived from DiscreteFlowDenoiser, so the engine's
        // answer has to be true for those as well, while MiniT2I's denoiser is not one of them.
        EXPECT_EQ(e->is_flow_denoiser(),
                  dynamic_cast<DiscreteFlowDenoiser *>(e->denoiser.get()) != nullptr) << v;
    }
}

TEST(DiffusionEngineDenoiser, NamesInTheCatalogueDecideSdxlAndFluxShift) {
    // Each row gives the tensor names in the catalogue and the denoiser, default shift and message
    // that should follow from them.
    struct Case {
        ModelVersion             version;
        std::vector<std::string> names;
        const std::type_info &   type;
        float                    shift;
        const char *             message;
    };
    // With both SDXL markers present, EDM wins over v_pred, but a longer name such as
    // edm_vpred.sigma_max.x does not count. The guidance name works as a prefix: text after it is
    // accepted and gives shift 1.15, text before it leaves 1.0. For LTXAV the version's own 2.37
    // replaces the guidance result.
    const Case cases[] = {
        { VERSION_SDXL, { "edm_vpred.sigma_max", "v_pred" }, typeid(EDMVDenoiser), kInf,
          "running in v-prediction EDM mode" },
        { VERSION_SDXL_VEGA, { "v_pred" }, typeid(CompVisVDenoiser), kInf, "running in v-prediction mode" },
        { VERSION_SDXL, { "edm_vpred.sigma_max.x" }, typeid(CompVisDenoiser), kInf, "running in eps-prediction mode" },
        { VERSION_FLUX, { "model.diffusion_model.guidance_in.in_layer.weight.extra" }, typeid(FluxFlowDenoiser),
          1.15f, "running in Flux FLOW mode" },
        { VERSION_FLUX, { "x.model.diffusion_model.guidance_in.in_layer.weight" }, typeid(FluxFlowDenoiser), 1.0f,
          "running in Flux FLOW mode" },
        // their own shift stands after the guidance test
        { VERSION_LTXAV, { "model.diffusion_model.guidance_in.in_layer.weight" }, typeid(FluxFlowDenoiser), 2.37f,
          "running in Flux FLOW mode" },
    };
    for (const Case & c : cases) {
        auto e = engine_for(c.version);
        // Puts the names straight into the loader, so no model file is read; it must happen before
        // build_denoiser looks them up.
        e->model_manager->loader.tensor_storage_map = dv_test::catalogue_of_names(c.names);
        LogCapture log;
        ASSERT_TRUE(e->build_denoiser());
        EXPECT_EQ(held_type(e->denoiser), c.type) << c.names[0];
        EXPECT_EQ(e->default_flow_shift, c.shift) << c.names[0];
        EXPECT_EQ(log.at(DV_LOG_INFO), std::vector<std::string>{ c.message }) << c.names[0];
    }
}

TEST(DiffusionEngineDenoiser, ExplicitPredictions) {
    // The prediction is held as a plain number and cast below, which pins the enum values as well
    // as the behaviour.
    struct Case {
        int                    prediction;
        ModelVersion           version;
        const std::type_info & type;
        const char *           message;
        float                  shift;  // the installed flow shift; NaN: not a flow class
    };
    const float none = std::numeric_limits<float>::quiet_NaN();
    // An explicit prediction overrides the version: 0 on Flux gives the eps denoiser. Within a
    // prediction the version still picks the class, as 3 gives four different ones here, and 4
    // gives a class of its own for Flux 3.
    const Case  cases[] = {
        { 0, VERSION_FLUX, typeid(CompVisDenoiser), "running in eps-prediction mode", none },
        { 1, VERSION_SD1, typeid(CompVisVDenoiser), "running in v-prediction mode", none },
        { 2, VERSION_SDXL, typeid(EDMVDenoiser), "running in v-prediction EDM mode", none },
        { 3, VERSION_SD3, typeid(DiscreteFlowDenoiser), "running in FLOW mode", 3.0f },
        { 3, VERSION_LTXAV, typeid(FluxFlowDenoiser), "running in LTXAV FLOW mode", 3.0f },
        { 3, VERSION_MINIMAX_H3, typeid(H3AVFlowDenoiser), "running in MiniMax H3 AV FLOW mode", 3.0f },
        { 3, VERSION_MING_IMAGE, typeid(MingImageFlowDenoiser), nullptr, kInf },
        { 4, VERSION_FLUX, typeid(FluxFlowDenoiser), "running in Flux FLOW mode", 3.0f },
        { 4, VERSION_FLUX3_IMAGE_KLEIN, typeid(Flux3FlowDenoiser), "running in Flux FLOW mode", 3.0f },
        { 5, VERSION_SEFI_IMAGE, typeid(SefiFlowDenoiser), "running in SeFi-Image dual-time FLOW mode", 3.0f },
        { 6, VERSION_MINIT2I, typeid(MiniT2IFlowDenoiser), "running in MiniT2I FLOW mode", none },
        { 7, VERSION_SENSENOVA_U1_5, typeid(SenseNovaU1FlowDenoiser), "running in SenseNova U1.5 FLOW mode", 3.0f },
    };
    for (const Case & c : cases) {
        auto e = engine_for(c.version, (prediction_t) c.prediction);
        LogCapture log;
        ASSERT_TRUE(e->build_denoiser()) << c.prediction;
        EXPECT_EQ(held_type(e->denoiser), c.type) << c.prediction << " " << model_version_to_str[c.version];
        // No default shift is set on this path, so the shift checked below is the one the flow
        // class was constructed with.
        EXPECT_EQ(e->default_flow_shift, kInf);
        const std::vector<std::string> info = log.at(DV_LOG_INFO);
        if (c.message == nullptr) {
            EXPECT_TRUE(info.empty());
        } else {
            // Only the first info line is compared here, so further lines after it would be
            // accepted.
            ASSERT_FALSE(info.empty());
            EXPECT_EQ(info[0], c.message);
        }
        auto * flow = dynamic_cast<DiscreteFlowDenoiser *>(e->denoiser.get());
        // NaN never equals anything, itself included, so the marker has to be tested with isnan.
        if (isnan(c.shift)) {
            EXPECT_EQ(flow, nullptr);
        } else {
            ASSERT_NE(flow, nullptr);
            EXPECT_EQ(flow->shift, c.shift) << c.prediction << " " << model_version_to_str[c.version];
        }
    }
    // One value above and one below those in the table: the number is checked in both directions,
    // the build fails, and the denoiser from construction stays.
    for (int bad : { 9, -1 }) {
        auto e = engine_for(VERSION_SD1, (prediction_t) bad);
        LogCapture log;
        EXPECT_FALSE(e->build_denoiser());
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "Unknown predition type " + std::to_string(bad) });
        EXPECT_EQ(held_type(e->denoiser), typeid(CompVisDenoiser));
        // the tables of the step-1 denoiser were not filled
        EXPECT_EQ(static_cast<CompVisDenoiser *>(e->denoiser.get())->sigmas[999], 0.0f);
    }
}

TEST(DiffusionEngineDenoiser, SdTwoProbeReadsTheMeanDifference) {
    CpuBackend cpu;
    // offset is the mean of output minus input that the probe will find, because the runner
    // returns x + offset.
    struct Case {
        ModelVersion version;
        float        offset;
        bool         v;
        bool         concat;
    };
    // Only a mean strictly below -1 counts as v-prediction: -1.0001 does, -1 does not. The inpaint
    // row alone expects an extra concat input.
    const Case cases[] = {
        { VERSION_SD2, -1.0001f, true, false },
        { VERSION_SD2, -1.0f, false, false },  // strictly below -1
        { VERSION_SD2_INPAINT, -2.0f, true, true },
        { VERSION_SD2_TINY_UNET, -3.0f, true, false },
        { VERSION_SDXS_09, 0.5f, false, false },
    };
    for (const Case & c : cases) {
        auto e        = engine_for(c.version);
        auto r        = std::make_shared<OffsetRunner>(cpu, c.offset);
        e->diffusion_model = r;
        LogCapture log;
        ASSERT_TRUE(e->build_denoiser());
        // One evaluation has to be enough for the decision, as each one runs the whole model.
        EXPECT_EQ(r->calls, 1);
        EXPECT_EQ(held_type(e->denoiser), c.v ? typeid(CompVisVDenoiser) : typeid(CompVisDenoiser)) << c.offset;
        EXPECT_EQ(r->seen_context_shape, (std::vector<int64_t>{ 1024, 2, 1, 1 }));
        // The probe asks at the last timestep of the 1000-entry table.
        EXPECT_EQ(r->seen_timestep, 999.0f);
        EXPECT_TRUE(r->seen_unet_record);
        if (c.concat) {
            // Inpainting needs five more input channels, filled with zeros. The fatal check in the
            // loop stops at the first wrong value instead of reporting up to 8 * 8 * 5 = 320 of
            // them.
            ASSERT_EQ(r->seen_concat.shape(), (std::vector<int64_t>{ 8, 8, 5, 1 }));
            for (float v : r->seen_concat.values()) {
                ASSERT_EQ(v, 0.0f);
            }
        } else {
            EXPECT_TRUE(r->seen_concat.empty());
        }
        const std::vector<std::string> debug = log.at(DV_LOG_DEBUG);
        ASSERT_FALSE(debug.empty());
        // rfind with position 0 matches only at the start of the text, so the part after "taking "
        // is free to vary from run to run.
        EXPECT_EQ(debug[0].rfind("check is_using_v_parameterization_for_sd2, taking ", 0), 0u);
    }
    // no output: the choice cannot be made, and the build fails
    auto e              = engine_for(VERSION_SD2);
    auto r              = std::make_shared<OffsetRunner>(cpu, 0.0f);
    // The runner now returns an empty tensor, from which no mean can be formed. The engine must
    // report this once and fail, not fall back to eps.
    r->fail             = true;
    e->diffusion_model  = r;
    LogCapture log;
    EXPECT_FALSE(e->build_denoiser());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "v-parameterization probe produced no output"), 1u);
}

// Writes small model files to a directory under the test temp path, which is removed after each
// test.
class AlphasFile : public ::testing::Test {
  protected:
    std::string write(const gguf_test_files::TensorSpec & spec) {
        namespace fs = std::filesystem;
        dir          = fs::path(testing::TempDir()) / "diffusion_engine_alphas";
        fs::create_directories(dir);
        // The counter gives each file of a test its own name, since the tensor name is the same
        // for all of them.
        const std::string path = (dir / (spec.name + std::to_string(counter++) + ".gguf")).string();
        gguf_test_files::GgufBuilder b;
        b.add_tensor(spec);
        // A failed write is recorded, but the path is still returned, so the loader's own check in
        // the test then fails too.
        EXPECT_TRUE(b.write(path));
        return path;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    int                   counter = 0;
};

TEST_F(AlphasFile, OnlyAThousandValuesInTheUnitIntervalAreTaken) {
    // scale is 0 in these rows, which makes each entry equal to offset; nan_at puts one NaN at
    // that index, and -1 puts none.
    struct Case {
        int64_t      n;
        float        scale, offset;
        int64_t      nan_at;
        bool         taken;
        const char * warning;
    };
    // Accepted values lie above 0 and up to 1, since 0 would make sigma infinite and 1 makes it 0.
    // One NaN among the thousand rejects the whole table, and the count is checked with a message
    // of its own.
    const Case cases[] = {
        { 1000, 0.0f, 0.5f, -1, true, nullptr },
        { 1000, 0.0f, 1.0f, -1, true, nullptr },  // exactly 1 is allowed
        { 999, 0.0f, 0.5f, -1, false, "ignore alphas_cumprod from model file: expected 1000 values, got 999" },
        { 1000, 0.0f, 0.0f, -1, false, "ignore invalid alphas_cumprod from model file" },
        { 1000, 0.0f, 0.5f, 17, false, "ignore invalid alphas_cumprod from model file" },
    };
    for (const Case & c : cases) {
        gguf_test_files::TensorSpec spec;
        spec.name   = "alphas_cumprod";
        spec.ne     = { c.n };
        spec.seeded = true;
        spec.scale  = c.scale;
        spec.offset = c.offset;
        spec.nan_at = c.nan_at;
        auto e      = engine_for(VERSION_SD1);
        ASSERT_TRUE(e->model_manager->loader.add_file(write(spec), ""));
        // A leftover value shows whether a refused table leaves old data behind: the vector must
        // be empty afterwards, not still hold 0.25.
        e->loaded_alphas_cumprod = { 0.25f };  // cleared first
        LogCapture log;
        e->load_alphas_cumprod();
        if (c.taken) {
            ASSERT_EQ(e->loaded_alphas_cumprod.size(), 1000u);
            EXPECT_EQ(e->loaded_alphas_cumprod[3], c.offset);
            EXPECT_EQ(log.count(DV_LOG_DEBUG, "loaded alphas_cumprod from model file"), 1u);
            ASSERT_TRUE(e->build_denoiser());
            const auto * d = static_cast<CompVisDenoiser *>(e->denoiser.get());
            // build_denoiser must use the loaded table in place of the computed one. All entries
            // being equal, each sigma is the same: 0.5 gives sqrt(0.5 / 0.5) = 1, and 1 gives 0.
            EXPECT_EQ(d->sigmas[5], sqrtf((1.0f - c.offset) / c.offset));
        } else {
            EXPECT_TRUE(e->loaded_alphas_cumprod.empty());
            EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ c.warning });
        }
    }
    // no tensor at all: silent
    auto e = engine_for(VERSION_SD1);
    // The manager of a new engine has no file added, so the tensor is simply absent, which is
    // normal and gives no warning.
    LogCapture log;
    e->load_alphas_cumprod();
    EXPECT_TRUE(e->loaded_alphas_cumprod.empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST(DiffusionEngineDenoiser, SigmaTablesEqualTheReference) {
    const auto cases = dv_test::reference_cases("engine_reference.py", "sigmas");
    // The fatal check keeps a missing or short reference set from passing as a loop that compares
    // nothing.
    ASSERT_EQ(cases.size(), 2u);
    for (const dv_test::RefCase & c : cases) {
        auto e = engine_for(c.kind == "pixart" ? VERSION_PIXART : VERSION_SD1);
        ASSERT_TRUE(e->build_denoiser());
        const auto *      d = static_cast<CompVisDenoiser *>(e->denoiser.get());
        // Copies the plain array into a tensor by its begin and end pointers, so that it can be
        // compared with the reference tensor.
        dv::Tensor<float> sig({ 1000 }, std::vector<float>(d->sigmas, d->sigmas + 1000));
        dv::Tensor<float> log_sig({ 1000 }, std::vector<float>(d->log_sigmas, d->log_sigmas + 1000));
        EXPECT_TRUE(dv_test::same_tensor(sig, c.tensor("sigmas"))) << c.kind;
        EXPECT_TRUE(dv_test::same_tensor(log_sig, c.tensor("log_sigmas"))) << c.kind;
    }
    // PixArt's linear betas: the first product is 1 - 0.0001
    auto e = engine_for(VERSION_PIXART);
    ASSERT_TRUE(e->build_denoiser());
    const float s0 = static_cast<CompVisDenoiser *>(e->denoiser.get())->sigmas[0];
    // Squaring sigma gives (1 - a) / a, about 0.0001 here. The scaled-linear table would give
    // about 0.00085, so this tells the two schedules apart.
    EXPECT_FLOAT_EQ(s0 * s0, (1.0f - 0.9999f) / 0.9999f);
}

TEST(DiffusionEngineDenoiser, FlowShiftFollowsTheDefaultAndRefusesBadValues) {
    auto wan = engine_for(VERSION_WAN2);
    ASSERT_TRUE(wan->build_denoiser());
    // The pointer stays valid through the calls below only because set_flow_shift changes the
    // existing denoiser and does not replace it.
    auto * flow = static_cast<DiscreteFlowDenoiser *>(wan->denoiser.get());
    // Infinity asks for the version's default, which is 5 for Wan 2; a finite positive value is
    // taken as given.
    wan->set_flow_shift(kInf);
    EXPECT_EQ(flow->shift, 5.0f);
    EXPECT_EQ(wan->flow_shift, 5.0f);
    wan->set_flow_shift(2.5f);
    EXPECT_EQ(flow->shift, 2.5f);
    EXPECT_EQ(wan->flow_shift, 2.5f);
    // A bad value falls back to the default 5, not to the 2.5 set just before, and gives one
    // warning. NaN needs its own handling, as a plain "shift <= 0" test is false for it.
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), 0.0f, -1.0f }) {
        LogCapture log;
        wan->set_flow_shift(bad);
        EXPECT_EQ(flow->shift, 5.0f) << bad;
        EXPECT_EQ(log.at(DV_LOG_WARN).size(), 1u) << bad;
    }

    auto mini = engine_for(VERSION_MINIT2I);
    ASSERT_TRUE(mini->build_denoiser());
    // This denoiser has no shift, so neither call may change anything; flow_shift stays at its
    // unset value.
    mini->set_flow_shift(kInf);
    mini->set_flow_shift(2.5f);
    EXPECT_EQ(mini->flow_shift, kInf);
    EXPECT_FALSE(mini->is_flow_denoiser());

    // Ming-Image keeps +inf: its shift then comes from the image size
    auto ming = engine_for(VERSION_MING_IMAGE);
    ASSERT_TRUE(ming->build_denoiser());
    ming->set_flow_shift(kInf);
    // Infinity has to reach the denoiser unchanged, because a finite value here would switch its
    // dynamic shift off.
    EXPECT_EQ(static_cast<DiscreteFlowDenoiser *>(ming->denoiser.get())->shift, kInf);

    // an explicit flow prediction has no default: the class keeps its 3
    auto sd3 = engine_for(VERSION_SD3, PREDICTION_SD3_FLOW);
    ASSERT_TRUE(sd3->build_denoiser());
    sd3->set_flow_shift(kInf);
    // The engine's own field follows the value the denoiser keeps, so it reads 3 and not infinity.
    EXPECT_EQ(sd3->flow_shift, 3.0f);
}

// ---------------------------------------------------------------------------
// Timesteps, scalings and progress
// ---------------------------------------------------------------------------

// sigma_to_t of this denoiser is t = sigma exactly for sigma in [0, 1]·1000.
struct LinearTime : DiscreteFlowDenoiser {
    // Returning sigma as it is lets a test pass the timestep it wants in place of a sigma. The two
    // maps are not inverses of each other here.
    float sigma_to_t(float sigma) const override { return sigma; }
    float t_to_sigma(float t) const override { return t / 1000.0f; }
};

TEST(DiffusionEngineSteps, PreparedTimesteps) {
    // t is handed in as sigma and becomes the timestep through LinearTime; shifted is the shifted
    // step count, with 0 for no shifting.
    struct Case {
        ModelVersion version;
        float        t;
        int          shifted;
        float        want;
    };
    // Shifting computes t * shifted / 1000, rounds, and clamps to 999: 999 * 0.25 = 249.75 gives
    // 250. Without shifting, Z-Image gets 1000 - t, Anima t / 1000 and HiDream 1 - t / 1000, while
    // Flux gets t itself.
    const Case cases[] = {
        { VERSION_SD1, 999.0f, 250, 250.0f },    // 249.75 rounded
        { VERSION_SD1, 2.0f, 250, 1.0f },        // 0.5 away from zero
        { VERSION_SD1, 999.6f, 1000, 999.0f },   // 1000 clamped
        { VERSION_Z_IMAGE, 250.0f, 0, 750.0f },
        { VERSION_ANIMA, 250.0f, 0, 0.25f },
        { VERSION_HIDREAM_O1, 250.0f, 0, 0.75f },
        { VERSION_DAROZ_IMAGE, 500.0f, 0, 0.5f },
        { VERSION_Z_IMAGE, 250.0f, 500, 125.0f },  // shifting skips the rescaling
        { VERSION_FLUX, 321.0f, 0, 321.0f },
    };
    for (const Case & c : cases) {
        auto e      = engine_for(c.version);
        // The version still selects the rule, but the time mapping now comes from this
        // replacement, for the SD 1 rows as well.
        e->denoiser = std::make_shared<LinearTime>();
        LogCapture log;
        const std::vector<float> ts = e->prepare_sample_timesteps(c.t, c.shifted);
        ASSERT_EQ(ts.size(), 1u);
        EXPECT_EQ(ts[0], c.want) << model_version_to_str[c.version] << " " << c.t;
        if (c.shifted > 0) {
            char want[128];
            snprintf(want, sizeof want, "shifting timestep from %.2f to %lld (sigma: %.4f)", (double) c.t,
                     (long long) c.want, (double) c.t);
            EXPECT_EQ(log.count(DV_LOG_DEBUG, want), 1u);
        }
    }
}

TEST(DiffusionEngineSteps, ProcessedTimestepsPerFamily) {
    CpuBackend cpu;
    auto       e = engine_for(VERSION_WAN2_2_TI2V);
    auto       r = std::make_shared<OffsetRunner>(cpu, 0.0f);
    e->diffusion_model = r;

    // The description picks the rule: the TI2V text gives one timestep per latent frame scaled by
    // the mask, the S2V text one per frame without the mask, and other text leaves the input as it
    // was.
    r->desc = "Wan2.2-TI2V-5B";
    dv::Tensor<float> latent({ 4, 4, 21, 48 });
    dv::Tensor<float> mask({ 4, 4, 21, 1 });
    mask.fill_(1.0f);
    // A frame holds 4 * 4 = 16 entries, and the first 16 belong to frame 0. Mask 0 marks a frame
    // that is already known, so its timestep becomes 0 while the others keep 600.
    for (int64_t i = 0; i < 16; ++i) {
        mask[i] = 0.0f;  // frame 0
    }
    std::vector<float> ts = e->process_timesteps({ 600.0f }, latent, mask, 3);
    ASSERT_EQ(ts.size(), 21u);
    EXPECT_EQ(ts[0], 0.0f);
    EXPECT_EQ(ts[1], 600.0f);
    EXPECT_EQ(ts[20], 600.0f);
    r->desc = "Wan2.2-S2V-14B";
    ts      = e->process_timesteps({ 600.0f }, latent, mask, 3);
    EXPECT_EQ(ts, std::vector<float>(21, 600.0f));
    r->desc = "other";
    EXPECT_EQ(e->process_timesteps({ 600.0f }, latent, mask, 3), std::vector<float>{ 600.0f });

    auto sefi            = std::make_shared<SefiFlowDenoiser>();
    // Short hand-made lists stand in for a built schedule; distinct values show which entry was
    // read and from which stream.
    sefi->lead_timesteps = { 10, 20, 30 };
    sefi->lag_timesteps  = { 1, 2, 3 };
    e->denoiser          = sefi;
    // The result is { lead, lag } at index step - 1, and the 5 passed in is ignored. Step -2
    // clamps to the first entry and step 9 to the last.
    EXPECT_EQ(e->process_timesteps({ 5.0f }, latent, mask, 2), (std::vector<float>{ 20, 2 }));
    EXPECT_EQ(e->process_timesteps({ 5.0f }, latent, mask, -2), (std::vector<float>{ 10, 1 }));
    EXPECT_EQ(e->process_timesteps({ 5.0f }, latent, mask, 9), (std::vector<float>{ 30, 3 }));

    // LTXAV: one timestep per latent token, scaled by its mask
    dv::Tensor<float> lt({ 32, 24, 8, 128 });
    dv::Tensor<float> lm({ 32, 24, 8, 1 });
    for (int64_t i = 0; i < lm.numel(); ++i) {
        // The mask cycles through 0, 0.5 and 1, so neighbouring tokens get different timesteps.
        lm[i] = (float) (i % 3) * 0.5f;
    }
    ts = e->process_ltxav_video_timesteps({ 0.8f }, lt, lm);
    // 32 * 24 * 8 = 6144 tokens; the 128 channels do not multiply the count. Index 4 has mask 0.5,
    // and 6143 leaves remainder 2, hence mask 1.
    ASSERT_EQ(ts.size(), 6144u);
    EXPECT_EQ(ts[0], 0.0f);
    EXPECT_EQ(ts[4], 0.5f * 0.8f);
    EXPECT_EQ(ts[6143], lm[6143] * 0.8f);
    LogCapture log;
    // Seven frames against the latent's eight: a mask that does not fit is reported, and the
    // timesteps come back as they were given.
    ts = e->process_ltxav_video_timesteps({ 0.8f }, lt, dv::Tensor<float>({ 32, 24, 7, 1 }));
    EXPECT_EQ(ts, std::vector<float>{ 0.8f });
    EXPECT_EQ(log.count(DV_LOG_WARN, "unexpected LTXAV denoise mask shape for timestep processing"), 1u);
    EXPECT_TRUE(e->process_ltxav_video_timesteps({}, lt, lm).empty());
}

TEST(DiffusionEngineSteps, ShiftedScalings) {
    auto e = engine_for(VERSION_SD1);
    ASSERT_TRUE(e->build_denoiser());
    // Arbitrary start values, so that the call with shift 0 can be seen to leave both outputs
    // alone.
    float c_skip = 7.0f, c_out = 9.0f;
    e->adjust_sample_step_scalings(0, { 250.0f }, 0.5f, &c_skip, &c_out);
    EXPECT_EQ(c_skip, 7.0f);
    EXPECT_EQ(c_out, 9.0f);
    // 249.6 has to be rounded to 250 before the table lookup, or the scalings would come from an
    // interpolated sigma.
    e->adjust_sample_step_scalings(250, { 249.6f }, 0.5f, &c_skip, &c_out);
    const std::vector<float> s = e->denoiser->get_scalings(e->denoiser->t_to_sigma(250.0f));
    // c_skip is scaled by the 0.5 passed in, divided by the third factor at the shifted timestep;
    // c_out is taken over directly.
    EXPECT_EQ(c_skip, (0.5f * s[0]) / s[2]);
    EXPECT_EQ(c_out, s[1]);
}

struct ProgressLog {
    std::vector<std::pair<int, float>> calls;
    // The callback is a plain function pointer, so it has to be static; the data pointer
    // registered with it leads back to the object that collects the calls.
    static void cb(int step, int, float time, void * data) {
        static_cast<ProgressLog *>(data)->calls.push_back({ step, time });
    }
};

TEST(DiffusionEngineSteps, ProgressOnlyForCompletedSteps) {
    auto        e = engine_for(VERSION_SD1);
    ProgressLog p;
    dv_set_progress_callback(&ProgressLog::cb, &p);
    struct Case {
        int  step;
        bool last_zero;
        int  reported;  // 0: nothing
    };
    // Positive steps are reported as they are. Among the others only -30, the negative of the
    // total, counts as completed, and only when last_zero is set; it is then reported as 30.
    const Case cases[] = { { -30, true, 30 }, { -30, false, 0 }, { -29, true, 0 }, { 0, true, 0 }, { 5, false, 5 } };
    for (const Case & c : cases) {
        p.calls.clear();
        int64_t last = 0;
        e->report_sample_progress(c.step, 30, c.last_zero, &last);
        if (c.reported == 0) {
            EXPECT_TRUE(p.calls.empty()) << c.step;
            // A step that is not reported must not touch the stored time, or the duration of the
            // next report would be wrong.
            EXPECT_EQ(last, 0);
        } else {
            ASSERT_EQ(p.calls.size(), 1u) << c.step;
            EXPECT_EQ(p.calls[0].first, c.reported);
            EXPECT_EQ(p.calls[0].second, 0.0f);  // first report after last_time 0
            EXPECT_GT(last, 0);
        }
    }
    p.calls.clear();
    // The time pointer is optional: with null the callback is still called once.
    e->report_sample_progress(3, 30, false, nullptr);
    ASSERT_EQ(p.calls.size(), 1u);
    // The registered object is local to this test, so the registration must be cleared before it
    // goes out of scope and a later report writes to it.
    dv_set_progress_callback(nullptr, nullptr);
}

TEST(DiffusionEngineSteps, BatchingTwoConditionTensors) {
    struct Case {
        std::vector<int64_t> a, b, want;  // want empty: no batch
    };
    // Two equal shapes ending in 1 are joined along that last axis, while { 4 } gets a new axis.
    // Different sizes, different numbers of axes (even with equal element counts) or an empty
    // first tensor give an empty result.
    const Case cases[] = {
        { { 768, 77, 1 }, { 768, 77, 1 }, { 768, 77, 2 } },
        { { 4 }, { 4 }, { 4, 2 } },
        { { 768, 77, 1 }, { 768, 78, 1 }, {} },
        { { 4 }, { 5 }, {} },
        { { 4, 1 }, { 4 }, {} },
        { {}, { 4 }, {} },
    };
    for (const Case & c : cases) {
        // An empty list in the table means a tensor without data, built by the default constructor
        // and not from a shape with no axes.
        dv::Tensor<float> a = c.a.empty() ? dv::Tensor<float>() : dv::Tensor<float>(c.a);
        dv::Tensor<float> b(c.b);
        for (int64_t i = 0; i < a.numel(); ++i) {
            // a counts up from 0 and b down from -1, so the sign of an entry tells which input it
            // came from.
            a[i] = (float) i;
        }
        for (int64_t i = 0; i < b.numel(); ++i) {
            b[i] = -(float) i - 1;
        }
        dv::Tensor<float> r = batch_two_condition_tensors(a, b);
        if (c.want.empty()) {
            EXPECT_TRUE(r.empty());
            continue;
        }
        ASSERT_EQ(r.shape(), c.want);
        // the first half is a, the second b
        EXPECT_EQ(r[0], 0.0f);
        // The last entry of a directly followed by the first of b shows that the inputs lie one
        // after the other, not interleaved.
        EXPECT_EQ(r[a.numel() - 1], (float) (a.numel() - 1));
        EXPECT_EQ(r[a.numel()], -1.0f);
    }
    // [4] pairs: entry (i, 1) is b[i]
    dv::Tensor<float> r = batch_two_condition_tensors(dv::Tensor<float>::from_vector({ 1, 2, 3, 4 }),
                                                      dv::Tensor<float>::from_vector({ 5, 6, 7, 8 }));
    // The first axis runs fastest, so position { 2, 1 } is 2 + 1 * 4 = 6, the third value of the
    // second tensor.
    EXPECT_EQ(r[r.offset_of({ 2, 1 })], 7.0f);
}

} // namespace test_diffusion_engine
