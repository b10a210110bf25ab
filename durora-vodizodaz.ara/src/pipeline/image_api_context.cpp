// The library context and its entry functions: thin, null-tolerant wrappers
// around the engine and the image road. One generation at a time per
// context: the execution scope try-locks and fails at once when the context
// is busy, on another thread or nested on the same one.

#include "pipeline/image_api_context.h"

#include "pipeline/diffusion_engine.h"
#include "pipeline/image_api.h"
#include "pipeline/image_generation.h"
#include "pipeline/request.h"
#include "pipeline/video_generation.h"
#include "core/log.h"

#include <stdlib.h>

#include <new>

namespace {

bool video_only_version(ModelVersion v) {
    const int n = (int) v;
    return n == 14 || (n >= 21 && n <= 25) || n == 29 || n == 33 || n == 34;
}

const ZeziriZereduvivDADE * engine_of(const dv_ctx_t * ctx) {
    return ctx ? ctx->engine : nullptr;
}

// The execution scope of one generation: the engine's operation scope
// (mutex, busy mark, the engine's thread pool as the thread's executor),
// ready only when the model sources refreshed; end_runners on the way out
// of every generation that started.
class ExecutionScope {
  public:
    explicit ExecutionScope(ZeziriZereduvivDADE * engine) : engine_(engine), op_(engine) {
        ready_ = op_.ok() && engine_->refresh_model_sources();
    }
    ~ExecutionScope() {
        if (ready_) {
            engine_->end_runners();
        }
    }
    ExecutionScope(const ExecutionScope &)             = delete;
    ExecutionScope & operator=(const ExecutionScope &) = delete;
    bool ready() const { return ready_; }

  private:
    ZeziriZereduvivDADE *                 engine_;
    ZeziriZereduvivDADE::ContextOperation op_;
    bool                                  ready_ = false;
};

}  // namespace

dv_ctx_t * new_dv_ctx_with_factories(const dv_ctx_params_t * params, const dv::model_builders::Factories * factories) {
    auto * ctx = (dv_ctx_t *) malloc(sizeof(dv_ctx_t));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->engine = new (std::nothrow) ZeziriZereduvivDADE();
    if (ctx->engine == nullptr) {
        free(ctx);
        return nullptr;
    }
    ctx->engine->model_factories = factories;
    bool ok = false;
    try {
        ok = ctx->engine->init(params);
    } catch (...) {
        // Nothing half-built stays behind; the caller still gets the reason.
        delete ctx->engine;
        free(ctx);
        throw;
    }
    if (!ok) {
        delete ctx->engine;
        free(ctx);
        return nullptr;
    }
    return ctx;
}

extern "C" {

dv_ctx_t * new_dv_ctx(const dv_ctx_params_t * params) { return new_dv_ctx_with_factories(params, nullptr); }

void free_dv_ctx(dv_ctx_t * ctx) {
    if (ctx == nullptr) {
        return;
    }
    delete ctx->engine;
    free(ctx);
}

bool dv_ctx_supports_image_generation(const dv_ctx_t * ctx) {
    const ZeziriZereduvivDADE * e = engine_of(ctx);
    return e != nullptr && !video_only_version(e->get_version());
}

bool dv_ctx_load_control_net(dv_ctx_t * ctx, const char * path) {
    if (ctx == nullptr || ctx->engine == nullptr || path == nullptr) {
        return false;
    }
    return ctx->engine->load_control_net_from_file(path);
}

bool dv_ctx_unload_control_net(dv_ctx_t * ctx) {
    if (ctx == nullptr || ctx->engine == nullptr) {
        return false;
    }
    return ctx->engine->unload_control_net();
}

bool dv_ctx_has_control_net(const dv_ctx_t * ctx) {
    const ZeziriZereduvivDADE * e = engine_of(ctx);
    return e != nullptr && e->has_control_net();
}

bool dv_ctx_supports_video_generation(const dv_ctx_t * ctx) {
    const ZeziriZereduvivDADE * e = engine_of(ctx);
    if (e == nullptr) {
        return false;
    }
    if (e->model_config && e->model_config->motion_module_loaded && (int) e->get_version() < 3) {
        return true;
    }
    return video_only_version(e->get_version());
}

const char * dv_get_model_version_name(const dv_ctx_t * ctx) {
    const ZeziriZereduvivDADE * e = engine_of(ctx);
    if (e == nullptr || (uint32_t) e->get_version() >= (uint32_t) VERSION_COUNT) {
        return "Unknown";
    }
    return model_version_to_str[e->get_version()];
}

sample_method_t dv_get_default_sample_method(const dv_ctx_t * ctx) {
    return dv::pipeline::default_sample_method(engine_of(ctx));
}

scheduler_t dv_get_default_scheduler(const dv_ctx_t * ctx, sample_method_t method) {
    return dv::pipeline::default_scheduler(engine_of(ctx), method);
}

void dv_cancel_generation(dv_ctx_t * ctx, dv_cancel_mode_t mode) {
    if (ctx == nullptr || ctx->engine == nullptr) {
        return;
    }
    ctx->engine->set_cancel_flag((uint32_t) mode <= (uint32_t) DV_CANCEL_NONE ? mode : DV_CANCEL_ALL);
}

bool generate_image(dv_ctx_t * ctx, const dv_img_gen_params_t * params, dv_image_t ** images, int32_t * count) {
    if (images) {
        *images = nullptr;
    }
    if (count) {
        *count = 0;
    }
    if (ctx == nullptr || ctx->engine == nullptr || params == nullptr) {
        return false;
    }
    ExecutionScope scope(ctx->engine);
    if (!scope.ready()) {
        return false;
    }
    try {
        return dv::pipeline::generate_image(ctx->engine, params, images, count);
    } catch (const std::bad_alloc &) {
        // what the road held is released as the exception leaves it; the
        // context serves the next request
        LOG_ERROR("generate_image: out of host memory; the request was given up and what it held freed");
        return false;
    }
}

bool generate_video(dv_ctx_t * ctx, const dv_vid_gen_params_t * params, dv_image_t ** frames, int32_t * frame_count,
                    dv_audio_t ** audio, int32_t * fps) {
    if (frames) {
        *frames = nullptr;
    }
    if (frame_count) {
        *frame_count = 0;
    }
    if (audio) {
        *audio = nullptr;
    }
    if (fps) {
        *fps = 0;
    }
    if (ctx == nullptr || ctx->engine == nullptr || params == nullptr) {
        return false;
    }
    // an image model's road would be handed clip-shaped latents it cannot take
    if (!dv_ctx_supports_video_generation(ctx)) {
        LOG_ERROR("generate_video: %s models do not generate video", dv_get_model_version_name(ctx));
        return false;
    }
    ExecutionScope scope(ctx->engine);
    if (!scope.ready()) {
        return false;
    }
    const std::unique_ptr<dv::pipeline::VideoEngine> video = dv::pipeline::make_video_engine(ctx->engine);
    try {
        return dv::pipeline::generate_video(ctx->engine, video.get(), params, frames, frame_count, audio, fps);
    } catch (const std::bad_alloc &) {
        LOG_ERROR("generate_video: out of host memory; the request was given up and what it held freed");
        return false;
    }
}

void free_dv_images(dv_image_t * images, int32_t count) {
    if (images == nullptr) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        free(images[i].data);
        images[i].data = nullptr;
    }
    free(images);
}

void free_dv_audio(dv_audio_t * audio) {
    if (audio == nullptr) {
        return;
    }
    free(audio->data);
    free(audio);
}
}
