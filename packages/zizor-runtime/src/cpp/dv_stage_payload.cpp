// Input descriptors, inputs copied out of request payloads, and the
// "stage_result" frames.
//
// The sizes a descriptor declares come from the host: the element count and
// byte length are checked multiplications, and a size that does not fit in
// 64 bits is refused as bytes the payload cannot hold, never wrapped into a
// small copy.

#include "dv_stage_payload.h"

#include "dv_stage.h"

#include <string.h>

namespace zedudud {
namespace {

constexpr uint64_t kNoSize = UINT64_MAX;

// Product of the extents times the element size; kNoSize when it does not
// fit in 64 bits.
uint64_t byte_length(const InputTensor & in, uint64_t & count) {
    count = 1;
    for (int64_t e : in.shape) {
        if (e < 0 || __builtin_mul_overflow(count, (uint64_t) e, &count)) {
            count = kNoSize;
            return kNoSize;
        }
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, in.f16 ? uint64_t(2) : uint64_t(4), &bytes)) {
        return kNoSize;
    }
    return bytes;
}

std::string extras_entry(const NamedOutput & o, uint64_t offset) {
    return "{\"name\":\"" + dvproto::escape_json(o.name) + "\",\"dtype\":\"" + (o.f16 ? "f16" : "f32") +
           "\",\"shape\":" + i64_array_json(o.shape) + ",\"byteOffset\":" + std::to_string(offset) + "}";
}

}  // namespace

bool parse_input_tensor(const std::string & json, InputTensor & out, std::string & error) {
    InputTensor d;
    d.name        = dvproto::json_string(json, "name", "");
    d.shape       = dvproto::json_i64_array(json, "shape");
    d.byte_offset = dvproto::json_i64(json, "byteOffset", 0);
    const std::string dtype = dvproto::json_has(json, "dtype") ? dvproto::json_string(json, "dtype", "") : "f32";
    if (dtype != "f32" && dtype != "f16") {
        error = "input '" + d.name + "' has dtype '" + dtype + "'; f32 and f16 are accepted";
        return false;
    }
    d.f16 = dtype == "f16";
    if (d.name.empty()) {
        error = "input descriptor needs a name";
        return false;
    }
    if (d.shape.empty() || d.shape.size() > 4) {
        error = "input '" + d.name + "' needs a shape of 1..4 dimensions";
        return false;
    }
    for (int64_t e : d.shape) {
        if (e < 1) {
            error = "input '" + d.name + "' has a non-positive dimension";
            return false;
        }
    }
    out = std::move(d);
    return true;
}

bool materialise_input(const InputTensor & in, const uint8_t * payload, size_t size, HostTensor & out,
                       std::string & error) {
    uint64_t       count = 0;
    const uint64_t bytes = byte_length(in, count);
    const uint64_t have  = payload ? (uint64_t) size : 0;
    const uint64_t at    = (uint64_t) in.byte_offset;
    if (!payload || bytes == kNoSize || have < at || have - at < bytes) {
        error = "input '" + in.name + "' declares " + std::to_string(bytes) + " bytes at offset " +
                std::to_string(at) + " but the payload is " + std::to_string(have) + " bytes";
        return false;
    }
    std::vector<float> values((size_t) count);
    if (!in.f16) {
        memcpy(values.data(), payload + at, (size_t) bytes);
    } else {
        // The payload gives no alignment promise for binary16 either.
        std::vector<dade_fp16_t> halves((size_t) count);
        memcpy(halves.data(), payload + at, (size_t) bytes);
        dade_fp16_to_fp32_row(halves.data(), values.data(), (int64_t) count);
    }
    out = HostTensor(in.shape, std::move(values));
    return true;
}

dvproto::Frame f32_result_frame(const std::string & stage_id, const std::string & name, const std::string & phase,
                                const HostTensor & tensor, double eval_ms, const std::string & extra) {
    dvproto::Frame f;
    f.payload.resize((size_t) tensor.numel() * 4);
    if (!f.payload.empty()) {
        memcpy(f.payload.data(), tensor.data(), f.payload.size());
    }
    f.json = "{\"type\":\"stage_result\",\"stageId\":\"" + dvproto::escape_json(stage_id) + "\",\"name\":\"" + name +
             "\",\"phase\":\"" + phase + "\",\"dtype\":\"f32\",\"shape\":" + i64_array_json(tensor.shape()) +
             ",\"evalMs\":" + f2s(eval_ms, 3) + extra + "}";
    return f;
}

dvproto::Frame result_frame_with_extras(const std::string & stage_id, const std::string & name,
                                        const std::string & phase, const HostTensor & tensor, double eval_ms,
                                        const std::string & extra, const std::vector<NamedOutput> & outputs) {
    if (outputs.empty()) {
        return f32_result_frame(stage_id, name, phase, tensor, eval_ms, extra);
    }
    size_t total = (size_t) tensor.numel() * 4;
    for (const NamedOutput & o : outputs) {
        total += o.data.size() * (o.f16 ? 2 : 4);
    }
    dvproto::Frame f = f32_result_frame(stage_id, name, phase, tensor, eval_ms, "");
    f.payload.resize(total);
    std::string list;
    size_t      offset = (size_t) tensor.numel() * 4;
    for (const NamedOutput & o : outputs) {
        uint8_t * to = f.payload.data() + offset;
        size_t    n  = 0;
        if (o.f16) {
            // Every offset is even, so the halves go straight into the payload.
            dade_fp32_to_fp16_row(o.data.data(), reinterpret_cast<dade_fp16_t *>(to), (int64_t) o.data.size());
            n = o.data.size() * 2;
        } else {
            n = o.data.size() * 4;
            if (n) {
                memcpy(to, o.data.data(), n);
            }
        }
        list += (list.empty() ? "" : ",") + extras_entry(o, offset);
        offset += n;
    }
    f.json.pop_back();
    f.json += ",\"extras\":[" + list + "]" + extra + "}";
    return f;
}

}  // namespace zedudud
