// Tensors in stage frames: the descriptor a request gives for each input
// tensor in its payload, the copy of that input out of the payload into a
// host tensor, and the "stage_result" reply frames with their tensors.
//
// Every input is copied out, so a verb may release the request payload as
// soon as its inputs are read. Payload values are little-endian IEEE-754,
// the first extent varying fastest.
#pragma once

#include "dv_protocol.h"
#include "dv_stage_records.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zedudud {

// One input tensor as a request describes it.
struct InputTensor {
    std::string          name;
    std::vector<int64_t> shape;  // 1..4 extents, innermost first, each >= 1
    int64_t              byte_offset = 0;
    bool                 f16         = false;  // binary16 in the payload, else binary32
};

// Reads {"name","shape","byteOffset","dtype"}; false with the reason (no verb
// prefix), and then `out` is not to be used.
bool parse_input_tensor(const std::string & json, InputTensor & out, std::string & error);

// The "latents" input of an autoencoder or upscaler verb: the request's
// "shape" and "byteOffset" (binary32), checked by the verb itself.
InputTensor latents_input(const std::string & json);

// Copies the described bytes out of the payload (null or size 0: none) into
// `out` as 32-bit floats; false with the reason, `out` unchanged.
bool materialise_input(const InputTensor & in, const uint8_t * payload, size_t size, HostTensor & out,
                       std::string & error);

// {"type":"stage_result",...} with the tensor's floats as the payload;
// `extra` holds further members, each beginning with a comma.
dvproto::Frame f32_result_frame(const std::string & stage_id, const std::string & name, const std::string & phase,
                                const HostTensor & tensor, double eval_ms, const std::string & extra);
// The same with the named outputs packed after the main tensor and listed
// under "extras" with their offsets.
dvproto::Frame result_frame_with_extras(const std::string & stage_id, const std::string & name,
                                        const std::string & phase, const HostTensor & tensor, double eval_ms,
                                        const std::string & extra, const std::vector<NamedOutput> & outputs);

}  // namespace zedudud
