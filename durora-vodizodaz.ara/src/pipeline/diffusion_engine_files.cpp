// The model files of a context in one loader: the main checkpoint and each
// component file under the tensor-name prefix its runners expect, so that
// the loader holds one name space for the whole model. Optional files that
// fail are logged and skipped; a named control network or IP-Adapter that
// cannot be read, or a tensor-type rule that cannot be compiled, ends the
// set-up.
#include "pipeline/diffusion_engine.h"

#include "core/log.h"
#include "core/util.h"
#include "model_loader.h"

#include <exception>
#include <string>

namespace {

struct ModelFileRow {
    const char * dv_ctx_params_t::*path;
    const char * loading;  // info, with the path
    const char * prefix;
    const char * failed;   // warning (row 1: error), with the path
};

// The files added with init_from_file, in the order they are read.
const ModelFileRow kModelFileRows[] = {
    { &dv_ctx_params_t::model_path, "loading model from '%s'", "", "init model loader from file failed: '%s'" },
    { &dv_ctx_params_t::diffusion_model_path, "loading diffusion model from '%s'", "model.diffusion_model.",
      "loading diffusion model from '%s' failed" },
    { &dv_ctx_params_t::high_noise_diffusion_model_path, "loading high noise diffusion model from '%s'",
      "model.high_noise_diffusion_model.", "loading diffusion model from '%s' failed" },
    { &dv_ctx_params_t::uncond_diffusion_model_path, "loading unconditional diffusion model from '%s'",
      "model.diffusion_model.uncond.", "loading unconditional diffusion model from '%s' failed" },
    { &dv_ctx_params_t::clip_l_path, "loading clip_l from '%s'", "clip_l.", "loading clip_l from '%s' failed" },
    { &dv_ctx_params_t::clip_g_path, "loading clip_g from '%s'", "clip_g.", "loading clip_g from '%s' failed" },
    { &dv_ctx_params_t::clip_vision_path, "loading clip_vision from '%s'", "clip_vision.",
      "loading clip_vision from '%s' failed" },
    { &dv_ctx_params_t::t5xxl_path, "loading t5xxl from '%s'", "text_encoders.t5xxl.transformer.",
      "loading t5xxl from '%s' failed" },
    { &dv_ctx_params_t::pulid_weights_path, "loading PuLID weights from '%s'", "model.diffusion_model.",
      "loading PuLID weights from '%s' failed" },
    { &dv_ctx_params_t::llm_path, "loading llm from '%s'", "text_encoders.llm.", "loading llm from '%s' failed" },
    { &dv_ctx_params_t::llm_vision_path, "loading llm vision from '%s'", "text_encoders.llm.visual.",
      "loading llm vision from '%s' failed" },
    { &dv_ctx_params_t::vae_path, "loading vae from '%s'", "vae.", "loading vae from '%s' failed" },
    { &dv_ctx_params_t::taesd_path, "loading tae from '%s'", "tae.", "loading tae from '%s' failed" },
    { &dv_ctx_params_t::embeddings_connectors_path, "loading embeddings connectors from '%s'", "",
      "loading embeddings connectors from '%s' failed" },
    { &dv_ctx_params_t::audio_vae_path, "loading audio VAE from '%s'", "",
      "loading audio VAE weights from '%s' failed" },
    { &dv_ctx_params_t::audio_encoder_path, "loading audio encoder (wav2vec2) from '%s'", "wav2vec2.",
      "loading audio encoder weights from '%s' failed" },
    { &dv_ctx_params_t::motion_module_path, "loading motion module (AnimateDiff) from '%s'",
      "model.diffusion_model.motion_module.", "loading motion module from '%s' failed" },
};

bool is_set(const char * path) {
    return path != nullptr && path[0] != '\0';
}

} // namespace

bool ZeziriZereduvivDADE::init_model_loader(ModelLoader & loader, ModelConfig & config) {
    for (const ModelFileRow & row : kModelFileRows) {
        const char * path = config.*(row.path);
        if (!is_set(path)) {
            continue;
        }
        LOG_INFO(row.loading, path);
        const bool ok = loader.init_from_file(path, row.prefix);
        if (row.path == &dv_ctx_params_t::vae_path) {
            vae_load_failed = vae_load_failed || !ok;
        } else if (row.path == &dv_ctx_params_t::taesd_path) {
            config.tae_loaded = ok;
        } else if (row.path == &dv_ctx_params_t::audio_vae_path) {
            config.audio_vae_loaded = ok;
        } else if (row.path == &dv_ctx_params_t::motion_module_path) {
            config.motion_module_loaded = ok;
        }
        if (ok) {
            continue;
        }
        if (row.path == &dv_ctx_params_t::model_path) {
            LOG_ERROR(row.failed, path);
        } else {
            LOG_WARN(row.failed, path);
        }
    }

    if (is_set(config.control_net_path)) {
        uint64_t id = 0;
        if (!loader.add_file(config.control_net_path, "", &id, false, ModelLoader::FILE_SCOPE_MODEL)) {
            LOG_ERROR("init control net model loader from file failed: '%s'", config.control_net_path);
            return false;
        }
        config.control_net_file_id = id;
    }
    if (is_set(config.ip_adapter_path) && !loader.init_from_file(config.ip_adapter_path, "")) {
        LOG_ERROR("init ip-adapter model loader from file failed: '%s'", config.ip_adapter_path);
        return false;
    }
    if (is_set(config.photo_maker_path)) {
        config.photomaker_loaded = loader.add_file(config.photo_maker_path, "pmid.", nullptr, false,
                                                   ModelLoader::FILE_SCOPE_MODEL);
        if (!config.photomaker_loaded) {
            LOG_WARN("loading stacked ID embedding from '%s' failed", config.photo_maker_path);
        }
    }

    loader.convert_tensors_name();
    const dade_type   wtype = dv_type_to_dade_type(config.wtype);
    const std::string rules = config.tensor_type_rules != nullptr ? config.tensor_type_rules : "";
    if (wtype != DADE_TYPE_COUNT || !rules.empty()) {
        try {
            loader.set_wtype_override(wtype, rules);
        } catch (const std::exception &) {
            // A rule pattern that cannot be compiled or searched: its checker
            // has logged why, and initialisation ends here rather than by an
            // exception.
            return false;
        }
    }
    return true;
}
