// The image autoencoder verbs: "vae_encode" turns 8-bit pictures into
// latents, "vae_decode" turns a picture latent into 8-bit pixels. Every
// refusal of the request comes before any frame is emitted and before the
// call's accounting opens; a failed graph leaves the accounting open.

#include "dv_stage_impl.h"
#include "dv_stage_payload.h"
#include "dv_stage_vae.h"

#include "core/image_convert.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zedudud {

namespace {

using dvproto::error_frame;

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
               .count() /
           1e6;
}

std::string u64s(uint64_t v) {
    return std::to_string(v);
}

// The request's tiling, read before anything is allocated so that a tile
// size past 32 bits is refused like any other bad member.
bool read_tiling(const std::string & json, const Stage & stage, const char * verb, dv_tiling_params_t & out,
                 dvproto::Frame & refusal) {
    try {
        out = parse_tiling(json, stage.family ? stage.family->latent_scale : 16);
        return true;
    } catch (const std::runtime_error & e) {
        refusal = error_frame(std::string(verb) + ": " + e.what());
        return false;
    }
}

}  // namespace

std::string vae_decode_failure(const std::string & detail) {
    std::string message = "vae_decode: the VAE decode graph failed";
    const std::string tail = detail.empty() ? dvproto::last_logged_error() : detail;
    return tail.empty() ? message : message + ": " + tail;
}

dvproto::Frame Registry::Impl::vae_encode(const std::string & json, const uint8_t * payload, size_t size,
                                          const dvproto::Emit & emit) {
    dvproto::Frame               refusal;
    bool                         failed = false;
    const std::shared_ptr<Stage> held   = require(json, "vae", refusal, failed);
    if (failed) {
        return refusal;
    }
    Stage & stage = *held;
    if (stage.vae_decode_only) {
        return error_frame("vae_encode: stage '" + stage.id +
                           "' was loaded with vaeDecodeOnly=true, so the diffusion engine never built the encoder");
    }
    const int32_t width       = dvproto::json_i32(json, "width", 0);
    const int32_t height      = dvproto::json_i32(json, "height", 0);
    const int32_t channels    = dvproto::json_i32(json, "channels", 3);
    const int64_t byte_offset = dvproto::json_i64(json, "byteOffset", 0);
    const int64_t frames      = dvproto::json_i64(json, "frames", 1);
    if (width == 0 || height == 0) {
        return error_frame("vae_encode: needs width and height");
    }
    if (channels != 3 && channels != 4) {
        return error_frame("vae_encode: channels must be 3 or 4");
    }
    if (frames < 1 || frames > 257) {
        return error_frame("vae_encode: frames must be 1..257, got " + std::to_string(frames));
    }
    IStagedAutoencoder & ae = *stage.autoencoder;
    if (frames >= 2 && !ae.encodes_video()) {
        return error_frame("vae_encode: this family's VAE encodes one picture at a time; it was sent " +
                           std::to_string(frames) + " frames");
    }
    // A negative width or height reads as a very large picture; a count that
    // does not fit in 64 bits is refused here, before any allocation.
    const uint64_t w = (uint32_t) width;
    const uint64_t h = (uint32_t) height;
    uint64_t       count = 0;
    if (__builtin_mul_overflow(w, h, &count) || __builtin_mul_overflow(count, (uint64_t) frames, &count) ||
        __builtin_mul_overflow(count, (uint64_t) channels, &count)) {
        return error_frame("vae_encode: width " + u64s(w) + " and height " + u64s(h) +
                           " give a byte count that does not fit in 64 bits");
    }
    const uint64_t offset = (uint64_t) byte_offset;
    if (payload == nullptr || size == 0 || (uint64_t) size < offset || (uint64_t) size - offset < count) {
        return error_frame("vae_encode: the image runs past the end of the payload");
    }
    dv_tiling_params_t tiling{};
    if (!read_tiling(json, stage, "vae_encode", tiling, refusal)) {
        return refusal;
    }

    // Each pixel's samples adapted to the family's encoder: a missing
    // sample is 255, an extra one is dropped.
    const int32_t          c_out  = stage.family ? stage.family->image_channels : 3;
    const uint64_t         pixels = w * h * (uint64_t) frames;
    std::vector<uint8_t>   buffer(pixels * (uint64_t) c_out);
    const uint8_t *        src = payload + offset;
    for (uint64_t p = 0; p < pixels; ++p) {
        for (int32_t k = 0; k < c_out; ++k) {
            buffer[p * c_out + k] = k < channels ? src[p * channels + k] : 255;
        }
    }
    HostTensor input;
    const uint64_t picture_bytes = w * h * (uint64_t) c_out;
    if (frames == 1) {
        input = dv_image_to_tensor({ (uint32_t) w, (uint32_t) h, (uint32_t) c_out, buffer.data() }, -1, -1, true);
    } else {
        input = HostTensor({ (int64_t) w, (int64_t) h, frames, c_out, 1 });
        float * dst = input.data();
        for (int64_t i = 0; i < frames; ++i) {
            const HostTensor one = dv_image_to_tensor(
                { (uint32_t) w, (uint32_t) h, (uint32_t) c_out, buffer.data() + i * picture_bytes }, -1, -1, true);
            // Plane c of picture i goes to frame slot i of plane c.
            const uint64_t plane = w * h;
            for (int32_t c = 0; c < c_out; ++c) {
                std::memcpy(dst + ((uint64_t) c * frames + i) * plane, one.data() + c * plane, plane * sizeof(float));
            }
        }
    }
    buffer = std::vector<uint8_t>();

    report_start(stage, "vae_encode", json, emit);
    const ScratchBaseline baseline = begin_call(stage);
    const auto            start    = std::chrono::steady_clock::now();
    HostTensor            latents;
    {
        TileProgress scope("vae_encode", stage.id, emit);
        latents = ae.encode(stage.n_threads, input, tiling);
    }
    const double eval_ms = elapsed_ms(start);
    if (latents.empty()) {
        const std::string logged = dvproto::last_logged_error();
        return error_frame("vae_encode: the VAE encode graph failed" + (logged.empty() ? std::string() : ": " + logged));
    }
    finish_call(held, baseline);
    const std::string extra = vram_delta_json("peakVramMb", "peakVramSource", stage.free_before_load, stage.free_low) +
                              activation_json(stage.weights.get()) + cpu_fallback_json();
    return result_frame_with_extras(stage.id, "latents", "vae_encode", latents, eval_ms, extra,
                                    ae.take_extra_outputs());
}

dvproto::Frame Registry::Impl::vae_decode(const std::string & json, const uint8_t * payload, size_t size,
                                          const dvproto::Emit & emit) {
    dvproto::Frame               refusal;
    bool                         failed = false;
    const std::shared_ptr<Stage> held   = require(json, "vae", refusal, failed);
    if (failed) {
        return refusal;
    }
    Stage &     stage = *held;
    InputTensor in;
    in.name        = "latents";
    in.shape       = dvproto::json_i64_array(json, "shape");
    in.byte_offset = dvproto::json_i64(json, "byteOffset", 0);
    if (dvproto::json_has(json, "latentT")) {
        // The clip path hands the decode over in rows or frames; until it
        // is here a clip is refused before anything is read.
        return error_frame("vae_decode: decoding a video latent is not available in this build");
    }
    const StagedFamily & family = *stage.family;
    if (in.shape.size() != 4) {
        return error_frame("vae_decode: shape must be [w, h, channels, batch]");
    }
    if (in.shape[2] != family.latent_channels) {
        return error_frame(std::string("vae_decode: a '") + family.name + "' latent has " + std::to_string(family.latent_channels) +
                           " channels, got " + std::to_string(in.shape[2]));
    }
    // Only one picture reaches the reply: a larger batch would lose the rest.
    if (in.shape[3] != 1) {
        return error_frame("vae_decode: a picture latent holds one picture, got batch " + std::to_string(in.shape[3]));
    }
    dv_tiling_params_t tiling{};
    if (!read_tiling(json, stage, "vae_decode", tiling, refusal)) {
        return refusal;
    }
    HostTensor  latent;
    std::string error;
    if (!materialise_input(in, payload, size, latent, error)) {
        return error_frame("vae_decode: " + error);
    }
    dvproto::release_request_payload();

    report_start(stage, "vae_decode", json, emit);
    const ScratchBaseline baseline = begin_call(stage);
    const auto            start    = std::chrono::steady_clock::now();
    HostTensor            pixels;
    {
        TileProgress scope("vae_decode", stage.id, emit);
        pixels = stage.autoencoder->decode(stage.n_threads, latent, tiling);
    }
    if (pixels.empty()) {
        return error_frame(vae_decode_failure(""));
    }
    const double eval_ms = elapsed_ms(start);
    finish_call(held, baseline);

    dv_image_t image = pixels.shape().size() == 4 ? tensor_to_dv_image(pixels, 0) : dv_image_t{};
    if (image.data == nullptr) {
        return error_frame("vae_decode: could not pack the image");
    }
    dvproto::Frame out;
    const size_t   bytes = (size_t) image.width * image.height * image.channel;
    out.payload.assign(image.data, image.data + bytes);
    std::free(image.data);
    out.json = "{\"type\":\"stage_result\",\"stageId\":\"" + dvproto::escape_json(stage.id) +
               "\",\"name\":\"image\",\"phase\":\"vae_decode\",\"dtype\":\"u8\",\"width\":" + u64s(image.width) +
               ",\"height\":" + u64s(image.height) + ",\"channels\":" + u64s(image.channel) +
               ",\"evalMs\":" + f2s(eval_ms, 3) +
               vram_delta_json("peakVramMb", "peakVramSource", stage.free_before_load, stage.free_low) +
               activation_json(stage.weights.get()) + cpu_fallback_json() + "}";
    return out;
}

}  // namespace zedudud
