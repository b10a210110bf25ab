// The PuLID extension: the request's "pulid_id" tensor read from its GGUF
// file (shape and type checked, values widened to float) and handed with
// the strength to the Flux inputs of every evaluation.
#include "extensions/pulid_extension.h"

#include "core/log.h"
#include "model/diffusion/model.h"
#include "pipeline/image_api.h"
#include "pipeline/model_builders.h"

#include "dade-scalar.h"
#include "dade.h"
#include "gguf.h"

bool PuLIDExtension::init(const GenerationExtensionInitContext & ctx) {
    enabled = ctx.config != nullptr && ctx.config->pulid_weights_path != nullptr &&
              ctx.config->pulid_weights_path[0] != '\0';
    return true;
}

void PuLIDExtension::reset_runtime_condition() {
    id_embedding = dv::Tensor<float>();
    strength     = 1.0f;
}

dv::Tensor<float> PuLIDExtension::load_identity(const std::string & path) {
    const char *     p       = path.c_str();
    dade_context *   tensors = nullptr;
    gguf_init_params params  = { /*no_alloc =*/false, /*ctx =*/&tensors };
    gguf_context *   file    = gguf_init_from_file(p, params);
    struct Release {
        gguf_context *& file;
        dade_context *& tensors;
        ~Release() {
            if (file != nullptr) {
                gguf_free(file);
            }
            if (tensors != nullptr) {
                dade_free(tensors);
            }
        }
    } release{ file, tensors };
    if (file == nullptr || tensors == nullptr) {
        LOG_WARN("PuLID id-embedding: cannot read gguf '%s'", p);
        return {};
    }
    const dade_tensor * t = dade_get_tensor(tensors, "pulid_id");
    if (t == nullptr) {
        LOG_WARN("PuLID id-embedding: no 'pulid_id' tensor in '%s'", p);
        return {};
    }
    const int64_t ne0 = t->ne[0], ne1 = t->ne[1];
    if (ne0 < 1 || ne0 > 65536 || ne1 < 1 || ne1 > 1024 || t->ne[2] != 1 || t->ne[3] != 1) {
        LOG_WARN("PuLID id-embedding: implausible shape [%lld, %lld] in '%s'", (long long) ne0, (long long) ne1, p);
        return {};
    }
    if (t->type != DADE_TYPE_F32 && t->type != DADE_TYPE_F16 && t->type != DADE_TYPE_BF16) {
        LOG_WARN("PuLID id-embedding: unsupported tensor type %s in '%s'", dade_type_name(t->type), p);
        return {};
    }
    dv::Tensor<float> out({ ne0, ne1, 1 });
    const int64_t     n = ne0 * ne1;
    for (int64_t i = 0; i < n; ++i) {
        if (t->type == DADE_TYPE_BF16) {
            out.data()[i] = dade_bf16_to_fp32(static_cast<const dade_bf16_t *>(t->data)[i]);
        } else if (t->type == DADE_TYPE_F16) {
            out.data()[i] = dade_fp16_to_fp32(static_cast<const dade_fp16_t *>(t->data)[i]);
        } else {
            out.data()[i] = static_cast<const float *>(t->data)[i];
        }
    }
    LOG_INFO("PuLID id-embedding: loaded [%lld, %lld] type=%s from '%s'", (long long) ne0, (long long) ne1,
             dade_type_name(t->type), p);
    return out;
}

bool PuLIDExtension::prepare_condition(GenerationExtensionConditionContext & ctx) {
    reset_runtime_condition();
    if (!enabled) {
        return false;
    }
    const dv_pulid_params_t * request = ctx.pulid;
    if (request != nullptr && request->id_embed_path != nullptr && request->id_embed_path[0] != '\0') {
        id_embedding = load_identity(request->id_embed_path);
    }
    // the strength follows the request even when its file is unusable
    strength = request != nullptr ? request->strength : 1.0f;
    return !id_embedding.empty();
}

void PuLIDExtension::before_diffusion(DiffusionParams & params, int) {
    if (!enabled || id_embedding.empty()) {
        return;
    }
    if (auto * flux = std::get_if<FluxExtra>(&params.extra)) {
        flux->pulid_id     = &id_embedding;
        flux->pulid_weight = strength;
    }
}

std::shared_ptr<GenerationExtension> create_pulid_extension() {
    return std::make_shared<PuLIDExtension>();
}
