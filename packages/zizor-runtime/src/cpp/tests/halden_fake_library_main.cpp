// The test build of `halden` over a fake image library: the worker's own
// entry and session, with the library's context and generation functions
// replaced by ones that record what the session handed them.
//
// The fake context is chosen by the diffusion model path:
//   "throw:<text>"  new_dv_ctx throws std::runtime_error(<text>)
//   "throw-other"   new_dv_ctx throws an int
//   "null"          logs the error "fake engine refused the files" and returns null
//   "null-quiet"    returns null without a log line
//   "cpu"           logs "Using CPU backend" and loads
//   "gpu-fail"      logs "failed to initialize Metal backend" and loads
//   "version:<name>" loads, naming <name> as its model version
//   "vram"          loads, taking 512.5 MiB of the fake GPU's free memory
//   anything else   loads ("SD 1.x")
// While it loads it reports progress 1 of 2, which must reach no frame.
//
// HALDEN_FAKE_GPU set: one fake GPU device ("FAKEGPU" registry, 8 GiB free)
// is registered before the worker probes its devices; while a generation
// reports step 1 it has 1 GiB less free memory.
//
// generate_image logs the four phase lines, reports progress step 0 of N
// with 0 s and steps 1..N with 1.5 s each, and returns one gradient image of
// the requested size with 3 channels (sample (x + 2y + c) mod 256). Its
// prompt chooses other endings: "throw" (std::runtime_error "fake sampler
// broke"), "throw-other" (an int), "fail" (logs the error "fake sampler
// failed", returns false), "empty" (true without images), "print" (writes to
// standard output first).
//
// Like the library, generate_image clears the context's cancel flag as it
// starts and, before each step, ends with the error "cancelling generation"
// once the flag is set. The prompts "cancel-before-reset" and
// "cancel-after-reset" first report progress step 0 of N, then wait (at most
// 20 s) for a cancel to reach the context before, or right after, that
// clearing; "generate_image WxH" is logged after it.
//
// Request "test_library" answers {"type":"library","ctx":{...},"gen":{...}}:
// the members of the last context record and of the last generation record.

#include "fake_gpu.h"
#include "halden_frames.h"

#include "dade-backend-reg.h"
#include "dade-backend.h"

#include "core/log.h"
#include "pipeline/image_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

struct dv_ctx_t {
    std::string                   version;
    std::atomic<dv_cancel_mode_t> cancel{ DV_CANCEL_NONE };
};

namespace {

std::string g_ctx_record = "{}";
fake_device::Device * g_gpu = nullptr;

void take_free(size_t bytes) {
    if (g_gpu) {
        g_gpu->cfg.memory_free -= bytes;
    }
}
void give_free(size_t bytes) {
    if (g_gpu) {
        g_gpu->cfg.memory_free += bytes;
    }
}
std::string g_gen_record = "{}";

std::string q(const char * s) {
    return s ? "\"" + dvproto::escape_json(s) + "\"" : "null";
}
std::string b(bool v) {
    return v ? "true" : "false";
}
// Unset values (+infinity) as the text "inf".
std::string f(double v) {
    return std::isfinite(v) ? dvproto::f2s(v, 4) : "\"inf\"";
}

void report(int step, int steps, float seconds) {
    if (dv_progress_cb_t cb = dv_get_progress_callback()) {
        cb(step, steps, seconds, dv_get_progress_callback_data());
    }
}

// Whether a cancel reached the context within 20 s.
bool cancel_arrives(const dv_ctx_t * ctx) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ctx->cancel.load() == DV_CANCEL_NONE) {
        if (std::chrono::steady_clock::now() > until) {
            LOG_ERROR("fake engine saw no cancel");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

extern "C" {

dv_ctx_t * new_dv_ctx(const dv_ctx_params_t * p) {
    g_ctx_record = "{\"diffusion_model_path\":" + q(p->diffusion_model_path) + ",\"llm_path\":" + q(p->llm_path) +
                   ",\"vae_path\":" + q(p->vae_path) + ",\"model_path\":" + q(p->model_path) +
                   ",\"n_threads\":" + std::to_string(p->n_threads) + ",\"wtype\":" + std::to_string((int) p->wtype) +
                   ",\"flash_attn\":" + b(p->flash_attn) + ",\"diffusion_flash_attn\":" + b(p->diffusion_flash_attn) +
                   ",\"diffusion_conv_direct\":" + b(p->diffusion_conv_direct) +
                   ",\"vae_conv_direct\":" + b(p->vae_conv_direct) + ",\"enable_mmap\":" + b(p->enable_mmap) +
                   ",\"flash_attn_mode\":" + q(p->flash_attn_mode) + ",\"conv_direct_mode\":" + q(p->conv_direct_mode) +
                   ",\"auto_fit\":" + b(p->auto_fit) +
                   ",\"disable_segmented_compute\":" + b(p->disable_segmented_compute) +
                   ",\"disable_prefetch\":" + b(p->disable_prefetch) + ",\"eager_load\":" + b(p->eager_load) +
                   ",\"backend\":" + q(p->backend) + ",\"params_backend\":" + q(p->params_backend) +
                   ",\"prediction\":" + std::to_string((int) p->prediction) + "}";
    report(1, 2, 0.25f);
    const std::string path = p->diffusion_model_path ? p->diffusion_model_path : "";
    if (path.rfind("throw:", 0) == 0) {
        throw std::runtime_error(path.substr(6));
    }
    if (path == "throw-other") {
        throw 7;
    }
    if (path == "null") {
        LOG_ERROR("fake engine refused the files");
        return nullptr;
    }
    if (path == "null-quiet") {
        return nullptr;
    }
    if (path == "cpu") {
        LOG_INFO("Using CPU backend");
    }
    if (path == "gpu-fail") {
        LOG_ERROR("failed to initialize Metal backend");
    }
    if (path == "vram") {
        take_free((size_t) 1025 << 19);
    }
    auto * ctx    = new dv_ctx_t;
    ctx->version  = path.rfind("version:", 0) == 0 ? path.substr(8) : "SD 1.x";
    return ctx;
}

void free_dv_ctx(dv_ctx_t * ctx) {
    delete ctx;
}

const char * dv_get_model_version_name(const dv_ctx_t * ctx) {
    return ctx ? ctx->version.c_str() : "Unknown";
}

sample_method_t dv_get_default_sample_method(const dv_ctx_t *) {
    return SAMPLE_METHOD_EULER_A;
}

scheduler_t dv_get_default_scheduler(const dv_ctx_t *, sample_method_t method) {
    return method == SAMPLE_METHOD_EULER_A ? SCHEDULER_KARRAS : SCHEDULER_EXPONENTIAL;
}

bool generate_image(dv_ctx_t * ctx, const dv_img_gen_params_t * p, dv_image_t ** images, int32_t * count) {
    *images = nullptr;
    *count  = 0;
    std::string refs = "[";
    for (int32_t i = 0; i < p->ref_images_count; ++i) {
        const dv_image_t & r = p->ref_images[i];
        std::string        bytes;
        for (size_t k = 0; k < (size_t) r.width * r.height * r.channel; ++k) {
            bytes += (k ? "," : "") + std::to_string(r.data[k]);
        }
        refs += std::string(i ? "," : "") + "{\"width\":" + std::to_string(r.width) + ",\"height\":" +
                std::to_string(r.height) + ",\"channel\":" + std::to_string(r.channel) + ",\"bytes\":[" + bytes + "]}";
    }
    refs += "]";
    std::string init = "null";
    if (p->init_image.data) {
        init = "{\"width\":" + std::to_string(p->init_image.width) + ",\"height\":" + std::to_string(p->init_image.height) +
               ",\"channel\":" + std::to_string(p->init_image.channel) + "}";
    }
    const dv_sample_params_t & s = p->sample_params;
    g_gen_record = "{\"prompt\":" + q(p->prompt) + ",\"negative_prompt\":" + q(p->negative_prompt) +
                   ",\"width\":" + std::to_string(p->width) + ",\"height\":" + std::to_string(p->height) +
                   ",\"seed\":" + std::to_string(p->seed) + ",\"batch_count\":" + std::to_string(p->batch_count) +
                   ",\"clip_skip\":" + std::to_string(p->clip_skip) + ",\"sample_steps\":" + std::to_string(s.sample_steps) +
                   ",\"txt_cfg\":" + f(s.guidance.txt_cfg) + ",\"distilled_guidance\":" + f(s.guidance.distilled_guidance) +
                   ",\"flow_shift\":" + f(s.flow_shift) + ",\"eta\":" + f(s.eta) +
                   ",\"sample_method\":" + std::to_string((int) s.sample_method) +
                   ",\"scheduler\":" + std::to_string((int) s.scheduler) +
                   ",\"vae_tiling\":" + b(p->vae_tiling_params.enabled) +
                   ",\"tile_size_x\":" + std::to_string(p->vae_tiling_params.tile_size_x) +
                   ",\"tile_size_y\":" + std::to_string(p->vae_tiling_params.tile_size_y) +
                   ",\"target_overlap\":" + f(p->vae_tiling_params.target_overlap) +
                   ",\"rel_size_x\":" + f(p->vae_tiling_params.rel_size_x) +
                   ",\"rel_size_y\":" + f(p->vae_tiling_params.rel_size_y) + ",\"ref_image_args\":" + q(p->ref_image_args) +
                   ",\"strength\":" + f(p->strength) + ",\"cache_mode\":" + std::to_string(p->cache.mode) +
                   ",\"ref_images\":" + refs + ",\"init_image\":" + init + "}";
    const std::string prompt = p->prompt ? p->prompt : "";
    if (prompt == "throw") {
        throw std::runtime_error("fake sampler broke");
    }
    if (prompt == "throw-other") {
        throw 7;
    }
    if (prompt == "print") {
        printf("fake library printing\n");
        fflush(stdout);
    }
    const bool cancel_before = prompt == "cancel-before-reset", cancel_after = prompt == "cancel-after-reset";
    if (cancel_before || cancel_after) {
        report(0, s.sample_steps, 0.0f);
    }
    if (cancel_before && !cancel_arrives(ctx)) {
        return false;
    }
    ctx->cancel.store(DV_CANCEL_NONE);
    if (cancel_after && !cancel_arrives(ctx)) {
        return false;
    }
    LOG_INFO("generate_image %dx%d", p->width, p->height);
    LOG_INFO("get_learned_condition completed, taking 0.01s");
    if (!cancel_before && !cancel_after) {
        report(0, s.sample_steps, 0.0f);
    }
    for (int i = 1; i <= s.sample_steps; ++i) {
        if (ctx->cancel.load() == DV_CANCEL_ALL) {
            LOG_ERROR("cancelling generation");
            return false;
        }
        if (i == 1) {
            take_free((size_t) 1 << 30);
        }
        report(i, s.sample_steps, 1.5f);
        if (i == 1) {
            give_free((size_t) 1 << 30);
        }
    }
    LOG_INFO("sampling completed, taking 0.01s");
    LOG_INFO("decode_first_stage completed, taking 0.01s");
    if (prompt == "fail") {
        LOG_ERROR("fake sampler failed");
        return false;
    }
    if (prompt == "empty") {
        return true;
    }
    auto * out      = (dv_image_t *) calloc(1, sizeof(dv_image_t));
    out->width      = (uint32_t) p->width;
    out->height     = (uint32_t) p->height;
    out->channel    = 3;
    out->data       = (uint8_t *) malloc((size_t) p->width * p->height * 3);
    for (int y = 0; y < p->height; ++y) {
        for (int x = 0; x < p->width; ++x) {
            for (int c = 0; c < 3; ++c) {
                out->data[((size_t) y * p->width + x) * 3 + c] = (uint8_t) ((x + 2 * y + c) & 255);
            }
        }
    }
    *images = out;
    *count  = 1;
    return true;
}

void free_dv_images(dv_image_t * images, int32_t count) {
    if (!images) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        free(images[i].data);
    }
    free(images);
}

void dv_cancel_generation(dv_ctx_t * ctx, dv_cancel_mode_t mode) {
    if (ctx) {
        ctx->cancel.store(mode);
    }
}

}

int main(int argc, char ** argv) {
    if (getenv("HALDEN_FAKE_GPU")) {
        fake_device::Config cfg;
        cfg.memory_free  = (size_t) 8 << 30;
        cfg.memory_total = (size_t) 16 << 30;
        fake_device::register_backend("FAKEGPU", { cfg });
        for (size_t i = 0; i < dade_backend_dev_count() && !g_gpu; ++i) {
            g_gpu = fake_device::of(dade_backend_dev_get(i));
        }
    }
    return halden::halden_main(argc, argv, [](const std::string & type, const std::string &, dvproto::Frame & reply) {
        if (type != "test_library") {
            return false;
        }
        reply.json = "{\"type\":\"library\",\"ctx\":" + g_ctx_record + ",\"gen\":" + g_gen_record + "}";
        return true;
    });
}
