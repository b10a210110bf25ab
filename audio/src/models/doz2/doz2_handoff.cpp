// The handoff between the song's language model and its flow model, and the
// tiled decoding of the song's latents (see doz2_handoff.h). The spilled
// bytes are the device tensors' own F16 bytes, so a chunk re-uploads
// exactly what the language model computed.
#include "models/doz2/doz2_handoff.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "dade-alloc.h"
#include "dade-backend.h"
#include "framework/debug/logging.h"

namespace engine::models::doz2 {

// Frees the buffer before the context whose tensors point into it, and clears the lists so that no
// handle to a freed tensor stays behind. Both pointers go back to null, so a second call does
// nothing; the destructor, the start of an upload and its failure paths can therefore all call it
// without asking what is held.
void DeviceHandoffStaging::release() {
    if (buffer) dade_backend_buffer_free(buffer);
    buffer = nullptr;
    keys.clear();
    values.clear();
    if (tensor_context) dade_free(tensor_context);
    tensor_context = nullptr;
    tokens = 0;
}

// Both models rely on this split: chunk i here is the range whose prefix state is spilled as entry
// i. With 1000 codes to a chunk, 2500 codes give [0, 1000), [1000, 2000) and [2000, 2500). Zero
// codes give an empty list, not an error.
std::vector<std::pair<int64_t, int64_t>> doz2_handoff_chunks(int64_t codes, int64_t prompt_tokens, int64_t context,
                                                             int64_t max_latent_frames) {
    const int64_t s = doz2_nar_chunk_codes(context, prompt_tokens, max_latent_frames);
    // A step of zero would keep the loop below from ever advancing, so it is refused here.
    if (s < 1) throw std::runtime_error("Doz2 NAR chunk leaves no acoustic context");
    std::vector<std::pair<int64_t, int64_t>> chunks;
    for (int64_t a = 0; a < codes; a += s) chunks.emplace_back(a, std::min(codes, a + s));
    return chunks;
}

// The whole prompt is repeated in front of every chunk, followed by that chunk's own codes. A
// 3-token prompt with codes 5 and 7 in [a, b) gives 6 tokens, the last three being 151858, 151860
// and 151852. The caller must keep 0 <= a <= b <= codes.size(), since the range is not checked
// here. The resulting length is what the handoff provider compares with the spilled token count.
std::vector<int32_t> doz2_chunk_prefix_tokens(const std::vector<int32_t> & prompt, const std::vector<int32_t> & codes,
                                              int64_t a, int64_t b) {
    std::vector<int32_t> tokens;
    tokens.reserve(prompt.size() + size_t(b - a) + 1);
    tokens.insert(tokens.end(), prompt.begin(), prompt.end());
    for (int64_t i = a; i < b; i++) tokens.push_back(kDoz2FirstSemanticToken + codes[size_t(i)]);
    tokens.push_back(kDoz2EndOfMusicToken);
    return tokens;
}

namespace {

// Copies the tensor's raw storage without converting it, so the bytes mean something only together
// with its type and shape.
std::vector<uint8_t> read_back(const core::TensorValue & t) {
    std::vector<uint8_t> bytes(dade_nbytes(t.tensor));
    dade_backend_tensor_get(t.tensor, bytes.data(), 0, bytes.size());
    return bytes;
}

// Validity is tested first because the type is read through the tensor pointer.
bool is_f16(const core::TensorValue & t) { return t.valid() && t.tensor->type == DADE_TYPE_F16; }

}  // namespace

// Entry i of all four output lists belongs to layer i. The result owns its bytes and shapes, so
// the device state may be freed once this returns, but it must still be alive during the call.
SpilledArPrefixState spill_ar_prefix_state(const Doz2ArDevicePrefixState & state) {
    if (state.tokens <= 0 || state.keys.empty() || state.keys.size() != state.values.size()) {
        throw std::runtime_error("Doz2 AR→NAR handoff requires a non-empty device prefix state");
    }
    SpilledArPrefixState out;
    out.tokens = state.tokens;
    const size_t layers = state.keys.size();
    out.key_shapes.reserve(layers);
    out.value_shapes.reserve(layers);
    out.key_bytes.reserve(layers);
    out.value_bytes.reserve(layers);
    for (size_t i = 0; i < layers; i++) {
        const core::TensorValue & k = state.keys[i];
        const core::TensorValue & v = state.values[i];
        // Upload creates F16 tensors without consulting a stored type, so any other type has to be
        // stopped here; F32 data, for one, would have twice the bytes.
        if (!is_f16(k) || !is_f16(v)) throw std::runtime_error("Doz2 AR→NAR handoff expects F16 K/V tensors");
        out.key_bytes.push_back(read_back(k));
        out.value_bytes.push_back(read_back(v));
        out.key_shapes.push_back(k.shape);
        out.value_shapes.push_back(v.shape);
    }
    return out;
}

Doz2ArDevicePrefixState upload_spilled_prefix_state(const SpilledArPrefixState & state,
                                                    DeviceHandoffStaging & staging, dade_backend_t backend,
                                                    core::BackendType backend_type) {
    // Runs before the checks as well as before the allocation, so a refused state leaves the
    // staging empty rather than holding the previous chunk.
    staging.release();
    const size_t layers = state.key_bytes.size();
    if (state.tokens <= 0 || layers == 0 || state.value_bytes.size() != layers || state.key_shapes.size() != layers ||
        state.value_shapes.size() != layers) {
        throw std::runtime_error("Doz2 AR→NAR upload requires a non-empty spilled prefix state");
    }
    dade_init_params params{};
    // Room for the records of two tensors per layer, 56 for 28 layers. With no_alloc set the
    // context holds no tensor data; that goes into the backend buffer allocated below.
    params.mem_size = dade_tensor_overhead() * layers * 2;
    params.mem_buffer = nullptr;
    params.no_alloc = true;
    dade_context * ctx = dade_init(params);
    if (!ctx) throw std::runtime_error("failed to allocate Doz2 AR→NAR upload context");
    // Ownership passes to the staging at once, so if anything below throws, its next release or
    // its destructor still frees the context.
    staging.tensor_context = ctx;
    core::ModuleBuildContext build{ctx, "doz2.handoff.ar_prefix", backend_type};
    // Kept local until the bytes are in place; the staging's own lists are filled only after
    // success.
    std::vector<core::TensorValue> keys, values;
    keys.reserve(layers);
    values.reserve(layers);
    for (size_t i = 0; i < layers; i++) {
        keys.push_back(core::make_tensor(build, DADE_TYPE_F16, state.key_shapes[i]));
        values.push_back(core::make_tensor(build, DADE_TYPE_F16, state.value_shapes[i]));
    }
    // One buffer backs all the keys and values, which is why a single free in release is enough.
    staging.buffer = dade_backend_alloc_ctx_tensors(ctx, backend);
    if (!staging.buffer) {
        staging.release();
        throw std::runtime_error("failed to allocate Doz2 AR→NAR upload buffer");
    }
    for (size_t i = 0; i < layers; i++) {
        // Compared before copying, because the copy length comes from the host vector and must fit
        // the tensor exactly. With 8 key/value heads of width 128, F16 takes 2048 bytes per token,
        // so a 100-token key tensor needs 204800 bytes.
        if (state.key_bytes[i].size() != dade_nbytes(keys[i].tensor) ||
            state.value_bytes[i].size() != dade_nbytes(values[i].tensor)) {
            staging.release();
            throw std::runtime_error("Doz2 AR→NAR upload byte length mismatch");
        }
        dade_backend_tensor_set(keys[i].tensor, state.key_bytes[i].data(), 0, state.key_bytes[i].size());
        dade_backend_tensor_set(values[i].tensor, state.value_bytes[i].data(), 0, state.value_bytes[i].size());
    }
    // Waits for outstanding backend work, so the state is complete before the flow graph reads it.
    dade_backend_synchronize(backend);
    staging.keys = std::move(keys);
    staging.values = std::move(values);
    staging.tokens = state.tokens;
    // These are handles to the staging's tensors, not a second copy of the data.
    Doz2ArDevicePrefixState out;
    out.tokens = staging.tokens;
    out.keys = staging.keys;
    out.values = staging.values;
    return out;
}

// The returned function holds references to all four arguments, so they must outlive it. The
// counter belongs to the caller, which means copies of the function share one position in the
// sequence.
Doz2PrefixStateFn make_handoff_provider(const std::vector<SpilledArPrefixState> & spilled, size_t & next_state,
                                        DeviceHandoffStaging & staging, core::ExecutionContext & context) {
    return [&spilled, &next_state, &staging, &context](const std::vector<int> & tokens) {
        if (next_state >= spilled.size()) {
            throw std::runtime_error("Doz2 NAR requested more AR prefix states than materialized");
        }
        // The counter moves on before the length is checked, so a call that fails has still used
        // up its state. Chunks must be requested in the order they were spilled: just the token
        // count is compared, and two chunks of equal length would not be told apart.
        const SpilledArPrefixState & state = spilled[next_state++];
        if (int64_t(tokens.size()) != state.tokens) {
            throw std::runtime_error("Doz2 AR→NAR handoff token length mismatch");
        }
        return upload_spilled_prefix_state(state, staging, context.backend(), context.backend_type());
    };
}

// Cores lie end to end and each output frame is copied from exactly one tile. The halo gives the
// decoder context on both sides of a core, and its audio is dropped without blending.
runtime::AudioBuffer doz2_decode_tiled(const std::vector<float> & latents, int64_t F, const Doz2TileShape & shape,
                                       const Doz2TileDecodeFn & decode) {
    const int64_t L = shape.latent_dim, K = shape.core_frames, H = shape.halo_frames, R = shape.ratio;
    // The division is tested first: once it equals F, the product F * L cannot exceed the vector's
    // size, so it cannot overflow.
    if (F <= 0 || L <= 0 || int64_t(latents.size()) / L != F || int64_t(latents.size()) != F * L) {
        throw std::runtime_error("Doz2 VAE latent shape mismatch");
    }
    if (K < 1 || H < 0 || R < 1) throw std::runtime_error("Doz2 VAE tile configuration is invalid");
    debug::timing_log_scalar("doz2.vae_decode.latent_frames", F);
    // Frames [s, s + n) of the frame-major latents in channel-major order.
    const auto planar = [&](int64_t s, int64_t n) {
        // Channel c occupies a run of n values: with n = 3, frame 2 of channel 1 lands at index 5.
        std::vector<float> out(size_t(n * L));
        for (int64_t f = 0; f < n; f++) {
            for (int64_t c = 0; c < L; c++) out[size_t(c * n + f)] = latents[size_t((s + f) * L + c)];
        }
        return out;
    };
    // A song that fits in one core is decoded whole, and the decoder's audio is returned as it
    // came, with its own rate, channel count and length.
    if (K >= F) {
        const auto start = std::chrono::steady_clock::now();
        runtime::AudioBuffer audio = decode(planar(0, F), F);
        debug::timing_log_scalar("doz2.vae_decode.tiles", int64_t(1));
        debug::timing_log_scalar("doz2.vae_decode.tile_decode_ms", debug::ms_since(start));
        debug::timing_log_scalar("doz2.vae_decode.output_frames",
                                 audio.channels > 0 ? int64_t(audio.samples.size()) / audio.channels : int64_t(0));
        return audio;
    }
    // The bound on F comes first so that R * F in the second test cannot overflow.
    if (F > INT64_MAX / R || R * F <= 64) throw std::runtime_error("Doz2 VAE output frame count is invalid");
    // Tiled output is 64 frames shorter than R * F: 2000 latent frames at ratio 1920 give 3839936.
    const int64_t O = R * F - 64;
    const int64_t C = shape.channels;
    runtime::AudioBuffer out;
    out.sample_rate = shape.sample_rate;
    out.channels = shape.channels;
    out.samples.assign(size_t(O * C), 0.0f);
    double decode_ms = 0.0;
    int64_t tiles = 0;
    for (int64_t t = 0; t < F; t += K) {
        // The core is [t, e) and the decoded window is [s, u), clipped at both ends of the song.
        // For F = 2000, K = 1024, H = 16 the first tile decodes [0, 1040) and the second [1008,
        // 2000).
        const int64_t e = std::min(t + K, F), s = std::max<int64_t>(t - H, 0), u = std::min(e + H, F);
        // g counts the halo frames actually present on the left: 0 for the first tile, and less
        // than H when t is smaller than H.
        const int64_t g = std::min(t, H), n = u - s;
        const auto start = std::chrono::steady_clock::now();
        runtime::AudioBuffer tile = decode(planar(s, n), n);
        decode_ms += debug::ms_since(start);
        // Output frames this core supplies, with the last tile cut at O. In the example above that
        // is 1966080 for the first tile and 1873856 for the second, together exactly O.
        const int64_t m = std::min(O, R * e) - t * R;
        const int64_t dc = tile.channels;
        const int64_t d = dc > 0 ? int64_t(tile.samples.size()) / dc : 0;
        // The tile must reach past its left halo and the whole core; the second tile of the
        // example needs 16 * 1920 + 1873856 = 1904576 frames. Too few channels are refused, while
        // extra ones are accepted and ignored by the copy.
        if (m <= 0 || g * R + m > d || dc < C) throw std::runtime_error("Doz2 VAE tile did not cover output core");
        for (int64_t i = 0; i < m; i++) {
            for (int64_t c = 0; c < C; c++) {
                // Both sides are interleaved but may have different channel counts, hence C as the
                // stride on the left and dc on the right.
                out.samples[size_t((t * R + i) * C + c)] = tile.samples[size_t((g * R + i) * dc + c)];
            }
        }
        tiles++;
    }
    debug::timing_log_scalar("doz2.vae_decode.tiles", tiles);
    debug::timing_log_scalar("doz2.vae_decode.tile_decode_ms", decode_ms);
    debug::timing_log_scalar("doz2.vae_decode.output_frames", O);
    return out;
}

}  // namespace engine::models::doz2
