// The records that pass between the stage verbs and the family adapters:
// the geometry and named inputs of one transformer-stage call, the constants
// a transformer stage keeps between calls, the registry's device hop slot,
// the inputs of one conditioner-stage call and the named extra outputs of
// any call; and the declared shape of a stage with its reader.
//
// Host tensors are dv::Tensor values of 32-bit floats, innermost extent
// first; an empty tensor means "not sent".
#pragma once

#include "core/tensor.h"
#include "model_io/tensor_storage.h"

#include "dade-backend.h"
#include "dade.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zedudud {

using HostTensor     = dv::Tensor<float>;
using SharedTensors  = std::shared_ptr<const std::vector<HostTensor>>;

// The geometry of one transformer-stage call, with the request keys'
// defaults.
struct StagedGeometry {
    int64_t                                 latent_w = 0;
    int64_t                                 latent_h = 0;
    int64_t                                 n_txt    = 0;
    std::vector<std::pair<int64_t, int64_t>> ref_hw;  // (width, height) per reference
    int64_t                                 latent_t        = 1;
    int64_t                                 cond_frames     = 0;
    int64_t                                 n_sound         = 0;  // 0: the step has no sound
    double                                  fps             = 24.0;
    int64_t                                 keyframe_frames = 0;
    int64_t                                 keyframe_index  = 0;
};

// The named inputs of one transformer-stage call. Scalars are one-element
// tensors, the JSON value rounded to 32 bits.
struct StagedDenoiserInputs {
    HostTensor              x;
    HostTensor              context;
    HostTensor              hop;
    std::vector<HostTensor> refs;
    HostTensor              timestep;
    HostTensor              guidance;
    HostTensor              target_timestep;
    std::vector<int32_t>    skip_layers;
    dv::Tensor<int>         image_slots;
    HostTensor              sound;
    std::vector<HostTensor> ref_audio;
    SharedTensors           kv_k;
    SharedTensors           kv_v;
    SharedTensors           context_constants;  // context, then audio context
    dade_tensor *           device_hop = nullptr;  // not owned
};

// One cached set of a transformer stage's constants, under the host's
// "kvKey". The lists are shared with the calls that read them.
struct KvConstants {
    std::string   key;
    SharedTensors k;
    SharedTensors v;
    SharedTensors contexts;
};

// The registry's one device-resident hop buffer: all four set, or none.
struct DeviceHopSlot {
    dade_context *        ctx     = nullptr;  // one tensor record, no data
    dade_backend_buffer_t buffer  = nullptr;
    dade_tensor *         tensor  = nullptr;  // 1-D F32 "device_hop"
    dade_backend_t        backend = nullptr;

    bool empty() const { return tensor == nullptr; }
    // A device tensor of exactly `bytes` bytes on `backend`: the slot's own
    // when it fits (holding what its last writer left), else a new one. Null
    // for 0 bytes, a size not a multiple of 4, no backend or no memory.
    dade_tensor * hold(dade_backend_t backend, uint64_t bytes);
    // Frees the buffer, then the context, and clears the slot.
    void release();
};

// A precomputed vision-tower block: never filled by the verbs.
struct VisionBlock {
    std::vector<HostTensor> tensors;
    std::string             descriptor;
    int32_t                 grid_h = 0;  // patch rows and columns of the block's picture
    int32_t                 grid_w = 0;
};

// The inputs of one conditioner-stage call; the adapter may take them over.
struct StagedConditionerInputs {
    HostTensor                            hidden;
    HostTensor                            context_head;
    std::vector<HostTensor>               ref_pixels;  // each [width, height, 4, 1]
    std::vector<std::pair<int32_t, int32_t>> ref_sizes;
    std::map<std::string, HostTensor>     named_inputs;
    std::vector<VisionBlock>              vision_blocks;
    bool                                  vision_blocks_flag = false;
};

// One named extra output of a stage call.
struct NamedOutput {
    std::string          name;
    std::vector<float>   data;   // dv::Tensor element order
    std::vector<int64_t> shape;  // innermost first
    bool                 f16 = false;
};

// ---- stage shapes ---------------------------------------------------------

// Blocks [begin, end) of the `total` blocks of one block list.
struct BlockRange {
    std::string list;
    int32_t     begin = 0;
    int32_t     end   = 0;
    int32_t     total = 0;
};

// What part of a model one stage holds, as "load_stage" declares it.
struct StageShape {
    std::vector<BlockRange>        ranges;  // request order, unique lists
    std::vector<std::string>       owns;    // request order, repeats kept
    std::map<std::string, int64_t> dims;

    bool owns_group(const std::string & group) const;
    // The range of that list, or null.
    const BlockRange * range(const std::string & list) const;
};

// Reads "ranges", "owns" and "dims" of a request. False with the reason (no
// prefix) on the first invalid entry; the shape is then to be discarded.
bool parse_stage_shape(const std::string & json, StageShape & shape, std::string & error);

// Bytes of every stored tensor whose name begins with `prefix` (an empty
// prefix matches all), each truncated by its type's block size.
uint64_t whole_component_bytes(const TensorStorageMap & stored, const std::string & prefix);

}  // namespace zedudud
