// The engine's layer over the backend manager: configuring it, looking a
// module's backends up with one error line per failed lookup, VRAM budgets,
// the split questions, flash attention and direct convolution per module
// (forced, legacy flags, or probed per device with one probe per device and
// initialisation), the SageAttention switch, how LoRAs are applied and the
// choice of random generator.
#include "pipeline/diffusion_engine.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "core/util.h"
#include "model_manager.h"
#include "runtime/denoiser/random_generators.h"

#include "dade.h"

#include <string.h>

namespace {

// The module's mode from its assignment: 1 on, 0 off, -1 auto.
int forced_mode(const BackendAssignment & assignment, BackendModule module) {
    // The match is exact, so "ON", an empty string or "auto" all give -1. Callers test for >= 0 to
    // tell a forced answer from one they still have to work out.
    const std::string mode = assignment.get(module);
    if (mode == "on") {
        return 1;
    }
    if (mode == "off") {
        return 0;
    }
    return -1;
}

// Every backend's answer, from the cache or the probe (stored). True only
// when all answer yes; *mixed tells whether yes and no both occurred.
bool probe_all(const std::vector<dade_backend *> & backends, std::unordered_map<dade_backend *, bool> & cache,
               const std::function<bool(dade_backend *)> & probe, bool * mixed) {
    // Two flags are kept instead of stopping at the first no, because the mixed result needs every
    // answer. Yes and yes gives true; yes and no gives false with *mixed set; no and no gives
    // false with *mixed clear.
    bool any_yes = false;
    bool any_no  = false;
    for (dade_backend * backend : backends) {
        auto it = cache.find(backend);
        // The probe runs only on a miss, and a no is stored just like a yes, so a device that
        // fails is not probed again while its entry stays in the cache.
        if (it == cache.end()) {
            it = cache.emplace(backend, probe(backend)).first;
        }
        (it->second ? any_yes : any_no) = true;
    }
    *mixed = any_yes && any_no;
    // An empty list leaves both flags false, so it counts as off, not as unanimous agreement.
    return any_yes && !any_no;
}

} // namespace

// The manager must take in the three specs before any lookup. Only the diffusion module's runtime
// and params backends are required here; a backend missing for another module shows up when that
// module is looked up.
bool ZeziriZereduvivDADE::init_backend() {
    std::string error;
    if (!backend_manager.init(backend_spec.c_str(), params_backend_spec.c_str(), split_mode_spec.c_str(), &error)) {
        LOG_ERROR("backend config failed: %s", error.c_str());
        return false;
    }
    if (backend_manager.runtime_backend(BACKEND_MODULE_DIFFUSION) == nullptr) {
        LOG_ERROR("failed to initialize %s backend", dv_backend_module_name(BACKEND_MODULE_DIFFUSION));
        return false;
    }
    if (backend_manager.params_backend(BACKEND_MODULE_DIFFUSION) == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", dv_backend_module_name(BACKEND_MODULE_DIFFUSION));
        return false;
    }
    return true;
}

dade_backend * ZeziriZereduvivDADE::backend_for(BackendModule module) {
    dade_backend * backend = backend_manager.runtime_backend(module);
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s backend", dv_backend_module_name(module));
    }
    return backend;
}

dade_backend * ZeziriZereduvivDADE::params_backend_for(BackendModule module) {
    dade_backend * backend = backend_manager.params_backend(module);
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", dv_backend_module_name(module));
    }
    return backend;
}

// The && stops at the first failure, so when the runtime backend is missing the params lookup is
// not made and a single error line appears.
bool ZeziriZereduvivDADE::ensure_backend_pair(BackendModule module) {
    return backend_for(module) != nullptr && params_backend_for(module) != nullptr;
}

uint64_t ZeziriZereduvivDADE::max_graph_vram_bytes_for_module(BackendModule module) {
    return max_vram.bytes_for_backend(backend_for(module));
}

// Limits keep the order of the input: limits[i] belongs to backends[i], a backend listed twice
// gets two entries, and an empty list gives an empty result.
std::vector<uint64_t> ZeziriZereduvivDADE::layer_split_vram_limits_for_backends(
    const std::vector<dade_backend *> & backends) {
    std::vector<uint64_t> limits;
    limits.reserve(backends.size());
    for (dade_backend * backend : backends) {
        limits.push_back(max_vram.bytes_for_backend(backend));
    }
    return limits;
}

// Row mode alone is not enough: the same module must also run on more than one backend. Only the
// diffusion and TE modules count here.
bool ZeziriZereduvivDADE::row_split_active() {
    for (BackendModule module : { BACKEND_MODULE_DIFFUSION, BACKEND_MODULE_TE }) {
        if (backend_manager.split_mode(module) == BACKEND_SPLIT_ROW &&
            backend_manager.runtime_backends(module).size() > 1) {
            return true;
        }
    }
    return false;
}

// This is not the opposite of row_split_active(). With diffusion split by rows and TE split
// another way, each over two backends, both return true; with one backend per module, both return
// false.
bool ZeziriZereduvivDADE::graph_cut_layer_split_active() {
    for (BackendModule module : { BACKEND_MODULE_DIFFUSION, BACKEND_MODULE_TE }) {
        if (backend_manager.split_mode(module) != BACKEND_SPLIT_ROW &&
            backend_manager.runtime_backends(module).size() > 1) {
            return true;
        }
    }
    return false;
}

bool ZeziriZereduvivDADE::flash_attention_for(BackendModule module) {
    const int forced = forced_mode(flash_attention_assignment, module);
    if (forced >= 0) {
        return forced == 1;
    }
    // The legacy flags count only while the mode text is empty. Any text in it, such as "auto",
    // skips them and leads to the probe.
    if (model_config != nullptr && dv_text_or_empty(model_config->flash_attn_mode)[0] == '\0') {
        if (model_config->flash_attn) {
            return true;
        }
        if (model_config->diffusion_flash_attn) {
            // With only the diffusion flag set, the other modules get a firm false here and do not
            // go on to the probe.
            return module == BACKEND_MODULE_DIFFUSION;
        }
    }
    const std::vector<dade_backend *> backends = backend_manager.runtime_backends(module);
    if (backends.empty()) {
        return false;
    }
    bool       mixed  = false;
    const int  threads = n_threads;
    // The cache key is the backend alone, so a device shared by two modules is probed once for
    // both.
    const bool on      = probe_all(backends, flash_attention_probe_cache,
                                   [&](dade_backend * b) { return flash_attention_probe(b, threads); }, &mixed);
    if (mixed) {
        LOG_INFO("flash attention auto: %s -> off (compute devices disagree)", dv_backend_module_name(module));
    }
    return on;
}

bool ZeziriZereduvivDADE::conv_direct_for(BackendModule module, bool three_dimensional) {
    const int forced = forced_mode(conv_direct_assignment, module);
    if (forced >= 0) {
        return forced == 1;
    }
    if (model_config != nullptr && dv_text_or_empty(model_config->conv_direct_mode)[0] == '\0') {
        // Every module other than the VAE follows the diffusion flag. A flag that is false does
        // not force the answer off; it only leaves the decision to the probe.
        const bool legacy = module == BACKEND_MODULE_VAE ? model_config->vae_conv_direct
                                                          : model_config->diffusion_conv_direct;
        if (legacy) {
            return true;
        }
    }
    const std::vector<dade_backend *> backends = backend_manager.runtime_backends(module);
    if (backends.empty()) {
        return false;
    }
    // The 2D and 3D answers have separate caches because one device may differ between them. The
    // cache chosen must match the three_dimensional value handed to the probe, or one kind's
    // answer would be reused for the other.
    auto &     cache = three_dimensional ? conv3d_direct_probe_cache : conv2d_direct_probe_cache;
    bool       mixed = false;
    const bool on    = probe_all(backends, cache,
                                 [&](dade_backend * b) { return conv_direct_probe(b, three_dimensional); }, &mixed);
    if (mixed) {
        LOG_INFO("conv%dd direct auto: %s -> off (compute devices disagree)", three_dimensional ? 3 : 2,
                 dv_backend_module_name(module));
    }
    return on;
}

bool ZeziriZereduvivDADE::set_sage_attention_enabled(bool enabled) {
    if (diffusion_model == nullptr) {
        return false;
    }
    if (enabled) {
        LOG_ERROR("SageAttention is not available in this build (it needs a CUDA backend)");
        return false;
    }
    // The high-noise model is optional, hence the null check. A runner whose switch is already off
    // keeps its cached context and plans; for the rest both are dropped, so nothing built with the
    // switch on is used again.
    for (DiffusionModelRunner * runner : { diffusion_model.get(), high_noise_diffusion_model.get() }) {
        if (runner == nullptr || !runner->sage_attn_enabled) {
            continue;
        }
        runner->free_cache_ctx_and_buffer();
        runner->plan_cache.plans.clear();
        runner->sage_attn_enabled = false;
    }
    return true;
}

void ZeziriZereduvivDADE::configure_weight_loading() {
    if (model_manager == nullptr || model_config == nullptr) {
        return;
    }
    ModelLoader &        loader = model_manager->loader;
    const WeightTypeStat stat   = loader.get_wtype_stat();
    bool                 int8   = false;
    for (const auto & entry : loader.tensor_storage_map) {
        if (entry.second.is_int8_tensorwise) {
            int8 = true;
            break;
        }
    }

    bool immediately = false;
    // An explicit request is refused only for INT8 tensorwise weights or an active row split;
    // other quantized types pass here, though auto mode turns them down. INT8 is tested first, so
    // when both hold only its warning is logged.
    switch (model_config->lora_apply_mode) {
        case LORA_APPLY_IMMEDIATELY:
            if (int8) {
                LOG_WARN("INT8 tensorwise weights do not support the immediately LoRA apply mode; using at_runtime "
                         "instead");
            } else if (row_split_active()) {
                LOG_WARN("row-split tensors do not support the immediately LoRA apply mode; LoRAs will not be "
                         "applied to them (use lora_apply_mode at_runtime)");
            } else {
                immediately = true;
            }
            break;
        case LORA_APPLY_AUTO: {
            bool quantized = int8;
            for (const auto & entry : stat) {
                // The range test comes first so that a type at or past DADE_TYPE_COUNT never
                // reaches dade_is_quantized().
                quantized = quantized || (entry.first < DADE_TYPE_COUNT && dade_is_quantized(entry.first));
            }
            dade_backend * params  = params_backend_for(BACKEND_MODULE_DIFFUSION);
            dade_backend * runtime = backend_for(BACKEND_MODULE_DIFFUSION);
            // The null check matters because two failed lookups would compare equal. Unquantized
            // weights whose params and runtime backend are the same give immediate mode, but one
            // quantized type, params on disk or a row split turns it off.
            immediately            = runtime != nullptr && params == runtime && !quantized &&
                          !backend_manager.params_backend_is_disk(BACKEND_MODULE_DIFFUSION) && !row_split_active();
            break;
        }
        default: immediately = false; break;
    }
    lora_apply_immediately = immediately;

    // This is narrower than lora_apply_immediately: without mmap that flag can be true while this
    // one stays false. It has to be set before process_model_files(), which receives it.
    model_manager->lora_immediate = enable_mmap && immediately;
    if (model_manager->lora_immediate) {
        LOG_WARN("in mode 'immediately', LoRAs will cause extra memory usage with mmap");
    }
    loader.process_model_files(model_manager->use_mmap, model_manager->lora_immediate);
    load_alphas_cumprod();
}

// Each call builds a new generator, so callers do not share state through this function. Any value
// not listed falls back to Philox.
std::shared_ptr<RNG> ZeziriZereduvivDADE::get_rng(rng_type_t type) {
    switch (type) {
        case RNG_TYPE_STD_DEFAULT: return std::make_shared<STDDefaultRNG>();
        case RNG_TYPE_CPU: return std::make_shared<MT19937RNG>();
        default: return std::make_shared<PhiloxRNG>();
    }
}
