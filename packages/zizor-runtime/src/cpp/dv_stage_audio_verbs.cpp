// The audio autoencoder verbs: "avae_encode" turns a two-channel waveform
// into sound latents, "avae_decode" turns a sound latent into a waveform of
// 32-bit floats with its sample rate. Every refusal of the request comes
// before the opening progress frame and leaves the accounting untouched; a
// failed model call after it leaves the accounting open.
//
// Sizes the host declares are checked multiplications: a count whose bytes
// would not fit in 64 bits is refused like any other bad member, never
// wrapped into a small copy.

#include "dv_stage_impl.h"
#include "dv_stage_payload.h"
#include "dv_stage_vae.h"

#include <chrono>
#include <cstring>

namespace zedudud {

namespace {

using dvproto::error_frame;

// Counted per channel. At two channels of 4-byte floats the longest waveform takes 640000 * 8 =
// 5120000 bytes.
constexpr int64_t kMaxWaveformSamples = 640000;

// "<verb>: <what>", then ": " and the last error line logged since `mark`
// when there is one: the call's own, never an earlier request's.
std::string failure(const char * verb, const char * what, uint64_t mark) {
    const std::string logged = dvproto::last_logged_error_since(mark);
    return std::string(verb) + ": " + what + (logged.empty() ? std::string() : ": " + logged);
}

// Tests the bits and not the value, so the answer holds even in a build whose float optimisations
// assume that NaN and infinity do not occur.
bool all_finite(const float * v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits = 0;
        // memcpy is the defined way to read a float's bits; a pointer cast would break the
        // aliasing rules.
        std::memcpy(&bits, v + i, sizeof(bits));
        // The mask keeps the eight exponent bits, which are all set only for infinity and NaN.
        // 1.0f is 0x3f800000 and passes; infinity, 0x7f800000, and a NaN such as 0x7fc00000 do
        // not.
        if ((bits & 0x7f800000u) == 0x7f800000u) {
            return false;
        }
    }
    return true;
}

// The report members both verbs share. Each fragment brings its own leading comma or is empty, so
// they can be joined without separators.
std::string result_members(const Stage & stage) {
    return vram_delta_json("peakVramMb", "peakVramSource", stage.free_before_load, stage.free_low) +
           activation_json(stage.weights.get()) + cpu_fallback_json();
}

}  // namespace

dvproto::Frame Registry::Impl::avae_encode(const std::string & json, const uint8_t * payload, size_t size,
                                           const dvproto::Emit & emit) {
    dvproto::Frame               refusal;
    bool                         failed = false;
    // The shared pointer keeps the stage alive until the verb returns, even if the registry drops
    // it meanwhile; the plain reference taken below depends on that.
    const std::shared_ptr<Stage> held   = require(json, "avae", refusal, failed);
    if (failed) {
        return refusal;
    }
    Stage & stage = *held;
    if (stage.vae_decode_only) {
        return error_frame("avae_encode: stage '" + stage.id +
                           "' was loaded with vaeDecodeOnly=true, so the diffusion engine never built the audio "
                           "encoder");
    }
    IStagedAutoencoder & ae  = *stage.autoencoder;
    const int64_t        hop = ae.hop_samples();
    // Must come before the length check, which takes samples modulo the hop.
    if (hop < 1) {
        return error_frame("avae_encode: this component encodes no sound");
    }
    const int64_t samples     = dvproto::json_i64(json, "samples", 0);
    const int64_t byte_offset = dvproto::json_i64(json, "byteOffset", 0);
    // With a hop of 1000, 3000 samples pass as 3 hops, while 2500 and 0 are refused. A missing
    // member reads as 0 and so lands here too.
    if (samples < hop || samples > kMaxWaveformSamples || samples % hop != 0) {
        return error_frame("avae_encode: samples must be a whole number of " + std::to_string(hop) + "-sample hops, " +
                           std::to_string(hop) + ".." + std::to_string(kMaxWaveformSamples) + ", got " +
                           std::to_string(samples));
    }
    const int64_t hops  = samples / hop;
    uint64_t      bytes = 0;
    // Under the ceiling above the product cannot overflow; the check keeps the copy size right if
    // that ceiling is ever raised.
    if (__builtin_mul_overflow((uint64_t) samples, uint64_t(8), &bytes)) {
        return error_frame("avae_encode: samples " + std::to_string(samples) +
                           " give a byte count that does not fit in 64 bits");
    }
    // A negative offset wraps to a huge unsigned number, -4 to 18446744073709551612, and is then
    // refused as lying past the end of the payload.
    const uint64_t offset = (uint64_t) byte_offset;
    // The offset is compared first so that the subtraction cannot wrap. With a payload of 100
    // bytes, offset 40 and 64 bytes wanted, 100 - 40 = 60 is too few and the request is refused.
    if (payload == nullptr || (uint64_t) size < offset || (uint64_t) size - offset < bytes) {
        return error_frame("avae_encode: the waveform runs past the end of the payload");
    }
    // The first extent is contiguous, so the payload holds all samples of one channel and then all
    // of the other, not interleaved pairs. Copying also frees the host from aligning the floats.
    HostTensor waveform({ samples, 1, 2, 1 });
    std::memcpy(waveform.data(), payload + offset, (size_t) bytes);
    if (!all_finite(waveform.data(), (size_t) waveform.numel())) {
        return error_frame("avae_encode: the waveform holds a value that is not finite");
    }

    report_start(stage, "avae_encode", json, emit);
    // The error count is read after the baseline and just before the model call, so a failure
    // quotes only what this call logged. The clock starts last, which keeps the setup out of the
    // reported time.
    const ScratchBaseline baseline = begin_call(stage);
    const uint64_t        errors   = dvproto::logged_error_count();
    const auto            start    = std::chrono::steady_clock::now();
    const HostTensor      latents  = ae.encode_waveform(stage.n_threads, waveform);
    const double          eval_ms  = elapsed_ms(start);
    if (latents.numel() == 0) {
        return error_frame(failure("avae_encode", "the audio encoder failed", errors));
    }
    // A wrong latent count is an error even though the encoder ran: 3000 samples at a hop of 1000
    // must give exactly 3. An answer without extents counts as 0.
    const int64_t first = latents.shape().empty() ? 0 : latents.shape()[0];
    if (first != hops) {
        return error_frame("avae_encode: the encoder answered " + std::to_string(first) + " latents for " +
                           std::to_string(hops) + " hops");
    }
    // Closes the accounting before result_members() reads the stage's memory figures for the
    // reply.
    finish_call(held, baseline);
    return f32_result_frame(stage.id, "latents", "avae_encode", latents, eval_ms, result_members(stage));
}

dvproto::Frame Registry::Impl::avae_decode(const std::string & json, const uint8_t * payload, size_t size,
                                           const dvproto::Emit & emit) {
    dvproto::Frame               refusal;
    bool                         failed = false;
    const std::shared_ptr<Stage> held   = require(json, "avae", refusal, failed);
    if (failed) {
        return refusal;
    }
    Stage &              stage = *held;
    IStagedAutoencoder & ae    = *stage.autoencoder;
    InputTensor          in = latents_input(json);
    // Only the declared shape is needed, so an unsuitable latent is refused before its bytes are
    // copied.
    const std::string shape_refusal = ae.sound_latent_refusal(in.shape);
    if (!shape_refusal.empty()) {
        return error_frame("avae_decode: " + shape_refusal);
    }
    HostTensor  latent;
    std::string reason;
    if (!materialise_input(in, payload, size, latent, reason)) {
        return error_frame("avae_decode: " + reason);
    }
    // Gives the adapter its view of the request ahead of decode(), which takes no JSON itself.
    if (!ae.read_request(json, reason)) {
        return error_frame("avae_decode: " + reason);
    }
    const int64_t trim = dvproto::json_i64(json, "trimSamples", 0);
    dv_tiling_params_t tiling{};
    // Fills in the complete error frame, verb included, so it is returned as it stands.
    if (!read_tiling(json, stage, "avae_decode", tiling, refusal)) {
        return refusal;
    }

    report_start(stage, "avae_decode", json, emit);
    const ScratchBaseline baseline = begin_call(stage);
    const uint64_t        errors   = dvproto::logged_error_count();
    const auto            start    = std::chrono::steady_clock::now();
    HostTensor            waveform = ae.decode(stage.n_threads, latent, tiling);
    const double          eval_ms  = elapsed_ms(start);
    if (waveform.numel() == 0) {
        return error_frame(failure("avae_decode", "the audio decoder failed", errors));
    }
    // The model's work ends here; the trim below is a host copy that counts in neither the
    // accounting nor the time.
    finish_call(held, baseline);

    const std::vector<int64_t> & e = waveform.shape();
    // A trim of zero, a negative one, or one not shorter than the waveform leaves it whole,
    // without an error.
    if (e.size() == 2 && trim > 0 && trim < e[0]) {
        const int64_t S = e[0];
        const int64_t C = e[1];
        HostTensor    kept({ trim, C });
        for (int64_t c = 0; c < C; ++c) {
            // Channels lie one after another, so each must be cut separately. With S = 10, trim =
            // 6 and two channels, the second is read from float 10 and written at float 6; keeping
            // the first 12 floats instead would mix in the tail of the first channel.
            std::memcpy(kept.data() + c * trim, waveform.data() + c * S, (size_t) trim * sizeof(float));
        }
        waveform = std::move(kept);
    }
    const std::string extra = ",\"sampleRate\":" + std::to_string(ae.sample_rate()) + result_members(stage);
    return f32_result_frame(stage.id, "waveform", "avae_decode", waveform, eval_ms, extra);
}

}  // namespace zedudud
