// "latent_upscale": one run of a loaded "up" stage on a video latent from
// the request payload, answering the upscaled latent, still in latent
// space. Every refusal of the request comes before the opening progress
// frame and leaves the accounting untouched; a failed graph after it leaves
// the accounting open.

#include "dv_stage_impl.h"
#include "dv_stage_payload.h"
#include "dv_stage_vae.h"

#include <chrono>

namespace zedudud {

dvproto::Frame Registry::Impl::latent_upscale(const std::string & json, const uint8_t * payload, size_t size,
                                              const dvproto::Emit & emit) {
    dvproto::Frame               refusal;
    bool                         failed = false;
    const std::shared_ptr<Stage> held   = require(json, "up", refusal, failed);
    if (failed) {
        return refusal;
    }
    Stage &     stage = *held;
    InputTensor in = latents_input(json);
    const std::vector<int64_t> & e = in.shape;
    if (e.size() != 4 || e[0] < 1 || e[1] < 1 || e[2] < 1) {
        return dvproto::error_frame("latent_upscale: shape must be [w, h, latentT, channels]");
    }
    const int64_t channels = stage.family ? stage.family->latent_channels : 0;
    if (e[3] != channels) {
        return dvproto::error_frame(std::string("latent_upscale: a '") + (stage.family ? stage.family->name : "") +
                                    "' latent has " + std::to_string(channels) + " channels, got " +
                                    std::to_string(e[3]));
    }
    HostTensor  latent;
    std::string reason;
    if (!materialise_input(in, payload, size, latent, reason)) {
        return dvproto::error_frame("latent_upscale: " + reason);
    }

    report_start(stage, "latent_upscale", json, emit);
    const ScratchBaseline baseline = begin_call(stage);
    const uint64_t        errors   = dvproto::logged_error_count();
    const auto            start    = std::chrono::steady_clock::now();
    const HostTensor      out      = stage.autoencoder->upscale(stage.n_threads, latent);
    const double          eval_ms  = elapsed_ms(start);
    if (out.numel() == 0) {
        const std::string logged = dvproto::last_logged_error_since(errors);
        return dvproto::error_frame("latent_upscale: the upscale graph failed" +
                                    (logged.empty() ? std::string() : ": " + logged));
    }
    finish_call(held, baseline);
    const std::string extra = vram_delta_json("peakVramMb", "peakVramSource", stage.free_before_load, stage.free_low) +
                              activation_json(stage.weights.get()) + cpu_fallback_json();
    return f32_result_frame(stage.id, "latent", "latent_upscale", out, eval_ms, extra);
}

}  // namespace zedudud
