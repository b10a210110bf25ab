// The engine object, its configuration copy and the denoiser it chooses for
// the loaded model version.
#include "pipeline/diffusion_engine.h"

#include "core/log.h"
#include "model/diffusion/unet/unet.h"
#include "model_manager.h"
#include "runtime/denoiser/random_generators.h"

#include "dade.h"

#include <math.h>

#include <limits>

namespace {

// Doubles as the mark for "no flow shift": infinity compares equal to itself, so the == tests in
// build_denoiser and set_flow_shift can find it, which a NaN mark would not allow.
constexpr float kInf = std::numeric_limits<float>::infinity();

using K = DenoiserKind;
using M = TimestepMap;

const char * const kEps    = "running in eps-prediction mode";
const char * const kFlow   = "running in FLOW mode";
const char * const kFlux   = "running in Flux FLOW mode";

// One row per version, VERSION_COUNT last for anything unknown.
const ModelVersionTraits kTraits[VERSION_COUNT + 1] = {
    /*  0 SD 1.x            */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /*  1 SD 1.x Inpaint    */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /*  2 Instruct-Pix2Pix  */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /*  3 SD 1.x Tiny UNet  */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /*  4 SD 2.x (probed)   */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /*  5 SD 2.x Inpaint    */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /*  6 SD 2.x Tiny UNet  */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /*  7 SDXS (512-DS)     */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /*  8 SDXS (09)         */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /*  9 SDXL (by name)    */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /* 10 SDXL Inpaint      */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /* 11 SDXL Pix2Pix      */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /* 12 SDXL (Vega)       */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /* 13 SDXL (SSD1B)      */ { K::COMPVIS, kInf, kEps, 4, M::T, 1 },
    /* 14 SVD               */ { K::COMPVIS, kInf, kEps, 4, M::T, 0 },
    /* 15 SD3.x             */ { K::DISCRETE_FLOW, 3.0f, kFlow, 16, M::T, 2 },
    /* 16 Flux              */ { K::FLUX_FLOW, 1.0f, kFlux, 16, M::T, 3 },
    /* 17 Flux Fill         */ { K::FLUX_FLOW, 1.0f, kFlux, 16, M::T, 3 },
    /* 18 Flux Control      */ { K::FLUX_FLOW, 1.0f, kFlux, 16, M::T, 3 },
    /* 19 Flex.2            */ { K::FLUX_FLOW, 1.0f, kFlux, 16, M::T, 3 },
    /* 20 Chroma Radiance   */ { K::FLUX_FLOW, 1.0f, kFlux, 3, M::T, 3 },
    /* 21 Wan 2.x           */ { K::DISCRETE_FLOW, 5.0f, kFlow, 16, M::T, 7 },
    /* 22 Wan 2.2 I2V       */ { K::DISCRETE_FLOW, 5.0f, kFlow, 16, M::T, 7 },
    /* 23 Wan 2.2 TI2V      */ { K::DISCRETE_FLOW, 5.0f, kFlow, 48, M::T, 7 },
    /* 24 Wan 2.2 S2V       */ { K::DISCRETE_FLOW, 5.0f, kFlow, 16, M::T, 7 },
    /* 25 LingBot Video     */ { K::DISCRETE_FLOW, 3.0f, kFlow, 16, M::T, 0 },
    /* 26 Qwen Image        */ { K::DISCRETE_FLOW, 3.0f, kFlow, 16, M::T, 0 },
    /* 27 Qwen Image Layer. */ { K::DISCRETE_FLOW, 3.0f, kFlow, 16, M::T, 0 },
    /* 28 Qwen Image 2.1    */ { K::DISCRETE_FLOW, 3.0f, kFlow, 64, M::T, 6 },
    /* 29 Hunyuan Video     */ { K::DISCRETE_FLOW, 7.0f, kFlow, 32, M::T, 13 },
    /* 30 Anima            */ { K::DISCRETE_FLOW, 3.0f, kFlow, 16, M::T_OVER_1000, 5 },
    /* 31 Flux.2            */ { K::FLUX_FLOW, 1.0f, kFlux, 128, M::T, 3 },
    /* 32 Flux.2 klein      */ { K::FLUX_FLOW, 1.0f, kFlux, 128, M::T, 3 },
    /* 33 LTXAV             */ { K::FLUX_FLOW, 2.37f, kFlux, 128, M::T, 9 },
    /* 34 MiniMax-H3        */ { K::H3AV_FLOW, 12.0f, "running in MiniMax H3 AV FLOW mode", 24, M::T, 10 },
    /* 35 HiDream O1        */ { K::DISCRETE_FLOW, 3.0f, kFlow, 3, M::ONE_MINUS_T_OVER_1000, 8 },
    /* 36 Z-Image           */ { K::DISCRETE_FLOW, 3.0f, kFlow, 16, M::THOUSAND_MINUS_T, 0 },
    /* 37 Daroz Image       */ { K::DISCRETE_FLOW, 3.16f, kFlow, 16, M::T_OVER_1000, 0 },
    /* 38 Ovis Image        */ { K::FLUX_FLOW, 1.0f, kFlux, 16, M::T, 3 },
    /* 39 Ernie Image       */ { K::DISCRETE_FLOW, 4.0f, kFlow, 128, M::T, 0 },
    /* 40 Ruza              */ { K::FLUX_FLOW, 1.83f, kFlux, 128, M::T, 0 },
    /* 41 MiniT2I           */ { K::MINIT2I_FLOW, kInf, "running in MiniT2I FLOW mode", 3, M::T, 11 },
    /* 42 Longcat-Image     */ { K::FLUX_FLOW, 3.0f, kFlux, 16, M::T, 3 },
    /* 43 PiD               */ { K::DISCRETE_FLOW, 1.5f, kFlow, 3, M::T, 0 },
    /* 44 Ideogram 4        */ { K::DISCRETE_FLOW, 1.0f, kFlow, 128, M::THOUSAND_MINUS_T, 0 },
    /* 45 SeFi-Image        */ { K::SEFI_FLOW, kInf, "running in SeFi-Image dual-time FLOW mode", 144, M::T, 3 },
    /* 46 Krea2             */ { K::FLUX_FLOW, 1.15f, kFlux, 16, M::T, 0 },
    /* 47 Mage Flow         */ { K::DISCRETE_FLOW, 6.0f, kFlow, 128, M::T, 0 },
    /* 48 SenseNova U1.5    */ { K::SENSENOVA_FLOW, 3.0f, "running in SenseNova U1.5 FLOW mode", 3, M::T, 12 },
    /* 49 LLaDA-Image       */ { K::DISCRETE_FLOW, 1.0f, kFlow, 128, M::T, 14 },
    /* 50 ESRGAN            */ { K::COMPVIS, kInf, kEps, 4, M::T, 0 },
    /* 51 PixArt            */ { K::COMPVIS, kInf, kEps, 4, M::T, 0 },
    /* 52 Ming-Image        */ { K::MING_FLOW, kInf, nullptr, 16, M::THOUSAND_MINUS_T, 15 },
    /* 53 Z-Image L2P       */ { K::DISCRETE_FLOW, 3.0f, kFlow, 3, M::THOUSAND_MINUS_T, 0 },
    /* 54 Riri-3B           */ { K::DISCRETE_FLOW, 4.0f, kFlow, 3, M::T, 0 },
    /* 55 Flux.3 Image Klein*/ { K::FLUX3_FLOW, 6.93f, kFlux, 128, M::T, 4 },
    /* 56 MOSS-Image        */ { K::DISCRETE_FLOW, 5.0f, kFlow, 128, M::T, 2 },
    /* 57 Varozi3-Nano      */ { K::COMPVIS, kInf, kEps, 4, M::T, 0 },
    /* 58 Fibo 2.0 edit     */ { K::COMPVIS, kInf, kEps, 4, M::T, 0 },
    /* 59 IDOL              */ { K::COMPVIS, kInf, kEps, 4, M::T, 0 },
    /* unknown              */ { K::COMPVIS, kInf, kEps, 4, M::T, 0 },
};

// These versions are settled by running the model once, so build_denoiser never reaches their rows
// in kTraits when the prediction type is left open.
bool is_sd2_probe_version(ModelVersion v) {
    return v == VERSION_SD2 || v == VERSION_SD2_INPAINT || v == VERSION_SD2_TINY_UNET || v == VERSION_SDXS_09;
}

// A range test on the enum order: a version declared between these two names joins the family
// automatically and is then told apart by tensor names.
bool is_sdxl_family(ModelVersion v) {
    return v >= VERSION_SDXL && v <= VERSION_SDXL_SSD1B;
}

// Only the H3AV and SenseNova cases take the shift here. The other flow kinds start with whatever
// their class holds, and receive the model's default later through set_flow_shift.
std::shared_ptr<Denoiser> make_denoiser(DenoiserKind kind, float shift) {
    switch (kind) {
        case K::COMPVIS: return std::make_shared<CompVisDenoiser>();
        case K::COMPVIS_V: return std::make_shared<CompVisVDenoiser>();
        case K::EDM_V: return std::make_shared<EDMVDenoiser>();
        case K::DISCRETE_FLOW: return std::make_shared<DiscreteFlowDenoiser>();
        case K::FLUX_FLOW: return std::make_shared<FluxFlowDenoiser>();
        case K::FLUX3_FLOW: return std::make_shared<Flux3FlowDenoiser>();
        case K::H3AV_FLOW: return std::make_shared<H3AVFlowDenoiser>(shift, 24, 3.0f);
        case K::MINIT2I_FLOW: return std::make_shared<MiniT2IFlowDenoiser>();
        case K::SEFI_FLOW: return std::make_shared<SefiFlowDenoiser>();
        case K::SENSENOVA_FLOW: {
            // The pointer keeps the concrete type so that shift can be written before the return
            // converts it to a Denoiser pointer.
            auto d   = std::make_shared<SenseNovaU1FlowDenoiser>();
            d->shift = shift;
            return d;
        }
        case K::MING_FLOW: return std::make_shared<MingImageFlowDenoiser>();
    }
    // Reached only by a value that is none of the enumerators, since each of them returns inside
    // the switch.
    return std::make_shared<CompVisDenoiser>();
}

// A flow class given no default of its own reads 3 in place of an infinite
// shift: every class but Ming-Image's uses the shift in arithmetic.
constexpr float kExplicitFlowShift = 3.0f;

} // namespace

// Any version outside 0 to VERSION_COUNT - 1, negative ones included, reads the last row. The cast
// to int comes first so that the range test is done on a signed number.
const ModelVersionTraits & model_version_traits(ModelVersion version) {
    const int v = (int) version;
    return kTraits[(v >= 0 && v < VERSION_COUNT) ? v : VERSION_COUNT];
}

// ---------------------------------------------------------------------------
// The engine object
// ---------------------------------------------------------------------------

ZeziriZereduvivDADE::ZeziriZereduvivDADE() :
    rng(std::make_shared<PhiloxRNG>()),
    default_flow_shift(kInf),
    flow_shift(kInf),
    denoiser(std::make_shared<CompVisDenoiser>()) {
    // The member has no initialiser in the class, so the value-initialised struct is what keeps
    // the fields not named below from being indeterminate.
    vae_tiling_params                   = dv_tiling_params_t{};
    vae_tiling_params.target_overlap    = 0.5f;
    vae_tiling_params.extra_tiling_args = nullptr;
}

// Members go in reverse order of declaration: the model manager before the runners, and
// backend_manager, the first one declared, last of all. Moving a member in the class changes this
// order.
ZeziriZereduvivDADE::~ZeziriZereduvivDADE() = default;

bool ZeziriZereduvivDADE::uses_tae() const {
    // The two SDXS versions count as using the tiny autoencoder even before a configuration
    // exists; for the others a null model_config means no.
    return (model_config != nullptr && model_config->tae_loaded) || version == VERSION_SDXS_512_DS ||
           version == VERSION_SDXS_09;
}

bool ZeziriZereduvivDADE::tae_preview_only() const {
    // The SDXS versions answer false even when the configuration asks for preview only, because
    // for them uses_tae is true in any case.
    return model_config != nullptr && model_config->tae_preview_only && version != VERSION_SDXS_512_DS &&
           version != VERSION_SDXS_09;
}

// ---------------------------------------------------------------------------
// Denoiser selection
// ---------------------------------------------------------------------------

bool ZeziriZereduvivDADE::build_denoiser() {
    // Every call starts again from the eps denoiser with no default shift, so a rebuild inherits
    // nothing from the previous model. The eps branches below rely on this and create no object of
    // their own.
    denoiser           = std::make_shared<CompVisDenoiser>();
    default_flow_shift = kInf;
    // PREDICTION_COUNT stands for "not chosen" and starts detection; a missing configuration is
    // treated the same way.
    int prediction     = model_config != nullptr ? (int) model_config->prediction : (int) PREDICTION_COUNT;

    if (prediction == (int) PREDICTION_COUNT) {
        if (is_sd2_probe_version(version)) {
            // The probe returns a plain bool, so its failure travels through this flag. The probe
            // only ever sets it, hence the reset before each call; without it one failure would
            // spoil all later builds.
            probe_failed_ = false;
            const bool v  = is_using_v_parameterization_for_sd2(version == VERSION_SD2_INPAINT);
            if (probe_failed_) {
                return false;
            }
            // The answer is turned into the number of an explicit prediction type, 1 for v and 0
            // for eps, and control falls out of this block into the switch below.
            prediction = v ? 1 : 0;
        } else if (is_sdxl_family(version)) {
            const TensorStorageMap * names = model_manager != nullptr ? &model_manager->loader.tensor_storage_map
                                                                      : nullptr;
            // The EDM marker is looked up first, so a file that carries both names runs as EDM.
            // With no model manager there are no names and the eps denoiser stays.
            if (names != nullptr && names->find("edm_vpred.sigma_max") != names->end()) {
                LOG_INFO("running in v-prediction EDM mode");
                denoiser = std::make_shared<EDMVDenoiser>();
            } else if (names != nullptr && names->find("v_pred") != names->end()) {
                LOG_INFO("running in v-prediction mode");
                denoiser = std::make_shared<CompVisVDenoiser>();
            } else {
                LOG_INFO("%s", kEps);
            }
            refresh_compvis_denoiser_sigmas();
            return true;
        } else {
            const ModelVersionTraits & t = model_version_traits(version);
            float shift                  = t.default_shift;
            // Only rows with a FLUX_FLOW kind and a shift of exactly 1.0 are examined. If a tensor
            // name starts with the guidance weight's name, 1.0 becomes 1.15; a row such as LTXAV
            // with 2.37 keeps its value without a scan.
            if (t.detected == K::FLUX_FLOW && shift == 1.0f && model_manager != nullptr) {
                for (const auto & kv : model_manager->loader.tensor_storage_map) {
                    if (kv.first.rfind("model.diffusion_model.guidance_in.in_layer.weight", 0) == 0) {
                        shift = 1.15f;
                        break;
                    }
                }
            }
            if (t.detect_message != nullptr) {
                LOG_INFO("%s", t.detect_message);
            }
            if (t.detected != K::COMPVIS) {
                denoiser = make_denoiser(t.detected, shift);
            }
            // Recorded, not applied: for most kinds the denoiser still holds its class's shift
            // here. A later set_flow_shift(+infinity) copies it over, so a Wan 2.x model ends up
            // with flow->shift = 5.0.
            default_flow_shift = shift;
            refresh_compvis_denoiser_sigmas();
            return true;
        }
    }

    // Reached with an explicit prediction type or with the SD 2.x probe's 0 or 1.
    // default_flow_shift is still infinite here, so the shifts in kTraits play no part on this
    // path.
    switch (prediction) {
        case 0: LOG_INFO("%s", kEps); break;
        case 1:
            LOG_INFO("running in v-prediction mode");
            denoiser = std::make_shared<CompVisVDenoiser>();
            break;
        case 2:
            LOG_INFO("running in v-prediction EDM mode");
            denoiser = std::make_shared<EDMVDenoiser>();
            break;
        case 3:
            if (version == VERSION_MING_IMAGE) {
                denoiser = std::make_shared<MingImageFlowDenoiser>();
            } else if (version == VERSION_MINIMAX_H3) {
                LOG_INFO("running in MiniMax H3 AV FLOW mode");
                denoiser = make_denoiser(K::H3AV_FLOW, kExplicitFlowShift);
            } else if (version == VERSION_LTXAV) {
                LOG_INFO("running in LTXAV FLOW mode");
                denoiser = std::make_shared<FluxFlowDenoiser>();
            } else {
                LOG_INFO("%s", kFlow);
                denoiser = std::make_shared<DiscreteFlowDenoiser>();
            }
            break;
        case 4:
            LOG_INFO("%s", kFlux);
            // Both arms of the conditional need a common type, so the first is converted to a
            // Denoiser pointer explicitly.
            denoiser = version == VERSION_FLUX3_IMAGE_KLEIN ? std::shared_ptr<Denoiser>(std::make_shared<Flux3FlowDenoiser>())
                                                            : std::make_shared<FluxFlowDenoiser>();
            break;
        case 5:
            LOG_INFO("running in SeFi-Image dual-time FLOW mode");
            denoiser = std::make_shared<SefiFlowDenoiser>();
            break;
        case 6:
            LOG_INFO("running in MiniT2I FLOW mode");
            denoiser = std::make_shared<MiniT2IFlowDenoiser>();
            break;
        case 7:
            LOG_INFO("running in SenseNova U1.5 FLOW mode");
            denoiser = make_denoiser(K::SENSENOVA_FLOW, kExplicitFlowShift);
            break;
        // The caller gets false while the engine holds the plain eps denoiser from the top of the
        // function, its sigmas not refreshed.
        default: LOG_ERROR("Unknown predition type %i", prediction); return false;
    }
    // With an explicit kind the model has no default; a flow class that
    // computes with its shift gets a finite one instead of +infinity.
    if (prediction >= 3 && is_flow_denoiser() && dynamic_cast<MingImageFlowDenoiser *>(denoiser.get()) == nullptr) {
        // The static cast is valid only because is_flow_denoiser has just proved the type with a
        // dynamic cast.
        auto * flow = static_cast<DiscreteFlowDenoiser *>(denoiser.get());
        flow->shift = kExplicitFlowShift;
        LOG_INFO("no default flow shift for an explicit prediction type: using %.2f", (double) kExplicitFlowShift);
    }
    refresh_compvis_denoiser_sigmas();
    return true;
}

// Runs the model once on a constant latent at timestep 999 and looks at the mean of output minus
// input. Below -1 means v-prediction, otherwise eps. A false result is ambiguous on its own:
// callers must also read probe_failed_.
bool ZeziriZereduvivDADE::is_using_v_parameterization_for_sd2(bool is_inpaint) {
    if (diffusion_model == nullptr) {
        LOG_ERROR("v-parameterization probe produced no output");
        probe_failed_ = true;
        return false;
    }
    dv::Tensor<float> x({ 8, 8, 4, 1 });
    x.fill_(0.5f);
    // The published SD 2.x context is 1024 wide; a reduced UNet states its own.
    const auto *      unet = dynamic_cast<const UNetModelRunner *>(diffusion_model.get());
    // The width must match the loaded UNet's cross-attention input, so it comes from the runner's
    // configuration whenever the runner is a UNetModelRunner.
    dv::Tensor<float> context({ unet != nullptr ? int64_t(unet->config.context_dim) : 1024, 2, 1, 1 });
    context.fill_(0.5f);
    dv::Tensor<float> timesteps = dv::Tensor<float>::from_vector({ 999.0f });
    dv::Tensor<float> concat({ 8, 8, 5, 1 });

    const int64_t t0 = dade_time_ms();
    // Ends the runner's use on every exit after this point. Being declared after the input tensors
    // and before params and the output, it fires once those two are destroyed but while the
    // tensors params pointed to still exist.
    struct End {
        DiffusionModelRunner * r;
        ~End() { r->runner_end(); }
    } end{ diffusion_model.get() };

    DiffusionParams params;
    params.x         = &x;
    params.timesteps = &timesteps;
    params.context   = &context;
    // An inpaint UNet takes 4 + 5 = 9 input channels, so the 5 extra planes are passed beside the
    // latent; the other versions get null.
    params.c_concat  = is_inpaint ? &concat : nullptr;
    // The UNet reads its side inputs from its own record; the probe has
    // none of them (no frames, controls or image prompt).
    params.extra = UNetExtra{};
    dv::Tensor<float> out = diffusion_model->compute(n_threads, params);
    if (out.empty()) {
        // Nothing to decide by: the model cannot be read either way.
        LOG_ERROR("v-parameterization probe produced no output");
        probe_failed_ = true;
        return false;
    }
    double        sum = 0.0;
    // The smaller count keeps the loop inside both tensors if the output's size differs from the
    // input's.
    const int64_t n   = std::min(out.numel(), x.numel());
    for (int64_t i = 0; i < n; ++i) {
        sum += (double) (out[i] - x[i]);
    }
    const double mean = n > 0 ? sum / (double) n : 0.0;
    LOG_DEBUG("check is_using_v_parameterization_for_sd2, taking %.2fs", (double) (dade_time_ms() - t0) / 1000.0);
    // Every input value is 0.5. An output equal to the input gives a mean of 0 and selects eps; an
    // output averaging -0.7 gives -1.2 and selects v.
    return mean < -1.0;
}

int ZeziriZereduvivDADE::get_latent_channel() const {
    // Before a version is known, version is VERSION_COUNT and the unknown row answers 4.
    return model_version_traits(version).latent_channels;
}

// Gives a CompVis denoiser its noise schedule: the table read from the model file if there is one,
// else a computed one, with a linear beta for PixArt. Other denoisers are left alone. It has to
// run again whenever the denoiser is replaced or a new table is loaded.
void ZeziriZereduvivDADE::refresh_compvis_denoiser_sigmas() {
    auto * compvis = dynamic_cast<CompVisDenoiser *>(denoiser.get());
    if (compvis == nullptr) {
        return;
    }
    std::vector<float> alphas(TIMESTEPS);
    // load_alphas_cumprod leaves its vector either empty or exactly TIMESTEPS long, so the size
    // alone tells whether a table was accepted.
    if (loaded_alphas_cumprod.size() == (size_t) TIMESTEPS) {
        alphas = loaded_alphas_cumprod;
    } else if (version == VERSION_PIXART) {
        calculate_alphas_cumprod_linear_beta(alphas.data(), 0.0001f, 0.02f, TIMESTEPS);
    } else {
        calculate_alphas_cumprod(alphas.data(), 0.00085f, 0.012f, TIMESTEPS);
    }
    compvis->set_alphas_cumprod(alphas.data());
}

// Has to come before build_denoiser, or be followed by a refresh, for the table to take effect. A
// missing, unreadable or rejected table is no error: the vector stays empty and the schedule is
// computed.
void ZeziriZereduvivDADE::load_alphas_cumprod() {
    // Cleared before any early return, so a table from an earlier model cannot survive into this
    // one.
    loaded_alphas_cumprod.clear();
    if (model_manager == nullptr) {
        return;
    }
    ModelLoader & loader = model_manager->loader;
    if (loader.tensor_storage_map.find("alphas_cumprod") == loader.tensor_storage_map.end()) {
        return;
    }
    std::vector<float> values;
    if (!loader.load_float_tensor("alphas_cumprod", values, loader.n_threads, enable_mmap)) {
        return;
    }
    if (values.size() != (size_t) TIMESTEPS) {
        LOG_WARN("ignore alphas_cumprod from model file: expected %d values, got %zu", TIMESTEPS, values.size());
        return;
    }
    for (float v : values) {
        // Sigma is usually sqrt((1 - a) / a): 0.2 gives 2, while 0 would give infinity and a value
        // above 1 the root of a negative number. One bad entry rejects the whole table.
        if (!isfinite(v) || v <= 0.0f || v > 1.0f) {
            LOG_WARN("ignore invalid alphas_cumprod from model file");
            return;
        }
    }
    // Stored only after every value has passed, so a half-checked table is never visible to the
    // refresh.
    loaded_alphas_cumprod = std::move(values);
    LOG_DEBUG("loaded alphas_cumprod from model file");
}

// Sets the shift for the next pass on a flow denoiser; with any other denoiser nothing changes,
// flow_shift included. Plus infinity asks for the model's default, so 5.0 is used as given, while
// +infinity on an SD3.x model found by detection becomes 3.0.
void ZeziriZereduvivDADE::set_flow_shift(float shift) {
    auto * flow = dynamic_cast<DiscreteFlowDenoiser *>(denoiser.get());
    if (flow == nullptr) {
        return;
    }
    if (shift == kInf) {
        // Minus infinity also ends up here, as it is not equal to kInf but is below zero.
        shift = default_flow_shift;
    } else if (isnan(shift) || shift <= 0.0f) {
        // A NaN or non-positive shift breaks every flow schedule.
        LOG_WARN("invalid flow shift %f: keeping %f", (double) shift, (double) default_flow_shift);
        shift = default_flow_shift;
    }
    // The default itself can be infinite, as after an explicit prediction type. Then the class's
    // current value is kept, for instance the 3.0 set by build_denoiser; Ming-Image alone receives
    // the infinity.
    if (shift == kInf && dynamic_cast<MingImageFlowDenoiser *>(flow) == nullptr) {
        // No default for the model: the class keeps the shift it has.
        shift = flow->shift;
    }
    // Both copies are written together, so flow_shift matches the value the denoiser works with
    // after every successful call.
    flow->shift = shift;
    flow_shift  = shift;
}

bool ZeziriZereduvivDADE::is_flow_denoiser() const {
    // Also true for classes derived from DiscreteFlowDenoiser, and false when there is no
    // denoiser, since a dynamic cast of null yields null.
    return dynamic_cast<const DiscreteFlowDenoiser *>(denoiser.get()) != nullptr;
}
