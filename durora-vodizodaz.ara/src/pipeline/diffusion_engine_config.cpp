// The engine's owned copy of the context parameters. It stands alone so that
// the check of its ownership builds with the address sanitizer from this one
// source, without the rest of the engine.
#include "pipeline/diffusion_engine.h"

namespace {

// A null text becomes an empty string, so copied fields are never null. The returned pointer stays
// valid as the list grows because std::list does not move its elements; a vector could relocate
// its strings and leave earlier pointers dangling.
const char * copy_owned(std::list<std::string> & owned, const char * text) {
    owned.emplace_back(text != nullptr ? text : "");
    return owned.back().c_str();
}

} // namespace

// The base copy first takes every field as it is, including pointers into the caller's memory. The
// body then replaces the listed strings and the embeddings with owned copies.
ZeziriZereduvivDADE::ModelConfig::ModelConfig(const dv_ctx_params_t & params) : dv_ctx_params_t(params) {
    // A string field added to dv_ctx_params_t must be listed here too, otherwise it keeps pointing
    // at the caller's text.
    const char * dv_ctx_params_t::*fields[] = {
        &dv_ctx_params_t::model_path, &dv_ctx_params_t::clip_l_path, &dv_ctx_params_t::clip_g_path,
        &dv_ctx_params_t::clip_vision_path, &dv_ctx_params_t::t5xxl_path, &dv_ctx_params_t::llm_path,
        &dv_ctx_params_t::llm_vision_path, &dv_ctx_params_t::diffusion_model_path,
        &dv_ctx_params_t::high_noise_diffusion_model_path, &dv_ctx_params_t::uncond_diffusion_model_path,
        &dv_ctx_params_t::embeddings_connectors_path, &dv_ctx_params_t::vae_path,
        &dv_ctx_params_t::audio_vae_path, &dv_ctx_params_t::audio_encoder_path, &dv_ctx_params_t::taesd_path,
        &dv_ctx_params_t::control_net_path, &dv_ctx_params_t::ip_adapter_path,
        &dv_ctx_params_t::motion_module_path, &dv_ctx_params_t::photo_maker_path,
        &dv_ctx_params_t::pulid_weights_path, &dv_ctx_params_t::tensor_type_rules, &dv_ctx_params_t::max_vram,
        &dv_ctx_params_t::backend, &dv_ctx_params_t::params_backend, &dv_ctx_params_t::split_mode,
        &dv_ctx_params_t::rpc_servers, &dv_ctx_params_t::model_args, &dv_ctx_params_t::tokenizer,
        &dv_ctx_params_t::flash_attn_mode, &dv_ctx_params_t::conv_direct_mode,
    };
    for (auto field : fields) {
        this->*field = copy_owned(owned_strings, params.*field);
    }
    owned_embeddings.reserve(params.embedding_count);
    for (uint32_t i = 0; i < params.embedding_count && params.embeddings != nullptr; ++i) {
        dv_embedding_t e;
        e.name = copy_owned(owned_strings, params.embeddings[i].name);
        e.path = copy_owned(owned_strings, params.embeddings[i].path);
        owned_embeddings.push_back(e);
    }
    // The array's address is taken only after the last push_back, so no later growth can
    // invalidate it.
    embeddings = owned_embeddings.empty() ? nullptr : owned_embeddings.data();
}
