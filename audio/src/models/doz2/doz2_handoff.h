// The language model's key/value state handed to the flow model. The two
// models never sit on the device together: before the flow model is made,
// every chunk's prefix state is computed and copied into host memory (the
// "spill"), and the language model goes. While the flow model solves, the
// provider re-uploads one chunk's state at a time into a fresh device
// buffer, freeing the previous chunk's buffer first. Also the chunking of
// the codes that the flow runtime shares, and the tiled decoding of the
// whole song's latents into audio.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "framework/core/backend.h"
#include "framework/core/tensor.h"
#include "framework/runtime/records.h"
#include "models/doz2/doz2_nar_runtime.h"
#include "models/doz2/doz2_prefix_state.h"

namespace engine::models::doz2 {

struct SpilledArPrefixState {
    int64_t tokens = 0;
    std::vector<core::TensorShape> key_shapes;
    std::vector<core::TensorShape> value_shapes;
    std::vector<std::vector<uint8_t>> key_bytes;
    std::vector<std::vector<uint8_t>> value_bytes;
};

// The device copy of the chunk being solved.
class DeviceHandoffStaging {
public:
    DeviceHandoffStaging() = default;
    ~DeviceHandoffStaging() { release(); }
    DeviceHandoffStaging(const DeviceHandoffStaging &) = delete;
    DeviceHandoffStaging & operator=(const DeviceHandoffStaging &) = delete;

    // Frees the buffer and the tensor context; the lists keep their capacity.
    void release();

    int64_t tokens = 0;
    dade_context * tensor_context = nullptr;
    dade_backend_buffer_t buffer = nullptr;
    std::vector<core::TensorValue> keys;
    std::vector<core::TensorValue> values;
};

// Half-open code ranges [a, b) of chunk_codes codes each, the last ending
// at codes; chunk_codes from doz2_nar_chunk_codes, refused below 1 with
// "Doz2 NAR chunk leaves no acoustic context".
std::vector<std::pair<int64_t, int64_t>> doz2_handoff_chunks(int64_t codes, int64_t prompt_tokens, int64_t context,
                                                             int64_t max_latent_frames);

// The chunk's prefix tokens: the prompt, 151853 + each code of [a, b), 151852.
std::vector<int32_t> doz2_chunk_prefix_tokens(const std::vector<int32_t> & prompt, const std::vector<int32_t> & codes,
                                              int64_t a, int64_t b);

// Copies a device prefix state into host memory (F16 keys and values).
SpilledArPrefixState spill_ar_prefix_state(const Doz2ArDevicePrefixState & state);

// Uploads a spilled state into the staging (after releasing what it held)
// and returns a state over the staging's tensors, valid until the next
// upload or release.
Doz2ArDevicePrefixState upload_spilled_prefix_state(const SpilledArPrefixState & state,
                                                    DeviceHandoffStaging & staging, dade_backend_t backend,
                                                    core::BackendType backend_type);

// The flow runtime's prefix-state function over the spilled states: call
// n takes state n, checks the token count and re-uploads it.
Doz2PrefixStateFn make_handoff_provider(const std::vector<SpilledArPrefixState> & spilled, size_t & next_state,
                                        DeviceHandoffStaging & staging, core::ExecutionContext & context);

// Tiled decoding. L values per latent frame (frame-major latents), K core
// frames per tile, H halo frames each side, R output frames per latent
// frame; decode takes n frames of planar latents and returns their audio.
struct Doz2TileShape {
    int64_t latent_dim = 64;
    int64_t core_frames = 1024;
    int64_t halo_frames = 16;
    int64_t ratio = 1920;
    int32_t sample_rate = 48000;
    int32_t channels = 2;
};
using Doz2TileDecodeFn = std::function<runtime::AudioBuffer(const std::vector<float> & planar, int64_t frames)>;

runtime::AudioBuffer doz2_decode_tiled(const std::vector<float> & latents, int64_t frames, const Doz2TileShape & shape,
                                       const Doz2TileDecodeFn & decode);

}  // namespace engine::models::doz2
