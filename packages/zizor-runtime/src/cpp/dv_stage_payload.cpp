// Input descriptors, inputs copied out of request payloads, and the
// "stage_result" frames.
//
// The sizes a descriptor declares come from the host: the element count and
// byte length are checked multiplications, and a size that does not fit in
// 64 bits is refused as bytes the payload cannot hold, never wrapped into a
// small copy.

#include "dv_stage_payload.h"

#include "dv_stage.h"

#include "core/system.h"
#include "dade-cpu.h"

#include <string.h>

#include <algorithm>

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

// Large outputs are written once, straight into fresh memory: no zero fill
// before the copy, and huge pages asked for, so 256 MiB costs a hundred
// faults rather than sixty thousand. What cannot be copied in place goes
// through a small buffer that stays in the first-level cache.
constexpr size_t kPiece = 4096;
template <typename T> void reserve_fresh(std::vector<T> & v, size_t n) {
    v.reserve(v.size() + n);
    dv_advise_huge_pages(v.data() + v.size(), n * sizeof(T));
}

// Appends `count` floats read from `src` (binary32 or binary16) to `out`,
// whose capacity already holds them. An element-aligned source is read in
// place; any other goes through the small buffer first.
void append_floats(std::vector<float> & out, const uint8_t * src, uint64_t count, bool f16) {
    const size_t elem    = f16 ? 2 : 4;
    const bool   aligned = (uintptr_t) src % elem == 0;
    if (!f16 && aligned) {
        const float * from = reinterpret_cast<const float *>(src);
        out.insert(out.end(), from, from + count);
        return;
    }
    alignas(64) float       floats[kPiece];
    alignas(64) dade_fp16_t halves[kPiece];
    for (uint64_t done = 0; done < count; done += kPiece) {
        const size_t n = (size_t) std::min<uint64_t>(kPiece, count - done);
        if (f16) {
            const dade_fp16_t * from = reinterpret_cast<const dade_fp16_t *>(src + done * 2);
            if (!aligned) {
                memcpy(halves, src + done * 2, n * 2);
                from = halves;
            }
            dade_cpu_fp16_to_fp32(from, floats, (int64_t) n);
        } else {
            memcpy(floats, src + done * 4, n * 4);
        }
        out.insert(out.end(), floats, floats + n);
    }
}

std::string extras_entry(const NamedOutput & o, uint64_t offset) {
    return "{\"name\":\"" + dvproto::escape_json(o.name) + "\",\"dtype\":\"" + (o.f16 ? "f16" : "f32") +
           "\",\"shape\":" + i64_array_json(o.shape) + ",\"byteOffset\":" + std::to_string(offset) + "}";
}

}  // namespace

InputTensor latents_input(const std::string & json) {
    InputTensor in;
    in.name        = "latents";
    in.shape       = dvproto::json_i64_array(json, "shape");
    in.byte_offset = dvproto::json_i64(json, "byteOffset", 0);
    return in;
}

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
    std::vector<float> values;
    reserve_fresh(values, (size_t) count);
    append_floats(values, payload + at, count, in.f16);
    out = HostTensor(in.shape, std::move(values));
    return true;
}

namespace {

// The main frame, its payload's capacity holding `extra_bytes` more.
dvproto::Frame main_frame(const std::string & stage_id, const std::string & name, const std::string & phase,
                          const HostTensor & tensor, double eval_ms, const std::string & extra, size_t extra_bytes) {
    dvproto::Frame f;
    const size_t   bytes = (size_t) tensor.numel() * 4;
    const auto *   from  = (const uint8_t *) tensor.data();
    reserve_fresh(f.payload, bytes + extra_bytes);
    for (size_t done = 0; done < bytes; done += kPiece * 4) {
        f.payload.insert(f.payload.end(), from + done, from + std::min(bytes, done + kPiece * 4));
    }
    f.json = "{\"type\":\"stage_result\",\"stageId\":\"" + dvproto::escape_json(stage_id) + "\",\"name\":\"" + name +
             "\",\"phase\":\"" + phase + "\",\"dtype\":\"f32\",\"shape\":" + i64_array_json(tensor.shape()) +
             ",\"evalMs\":" + f2s(eval_ms, 3) + extra + "}";
    return f;
}

}  // namespace

dvproto::Frame f32_result_frame(const std::string & stage_id, const std::string & name, const std::string & phase,
                                const HostTensor & tensor, double eval_ms, const std::string & extra) {
    return main_frame(stage_id, name, phase, tensor, eval_ms, extra, 0);
}

dvproto::Frame result_frame_with_extras(const std::string & stage_id, const std::string & name,
                                        const std::string & phase, const HostTensor & tensor, double eval_ms,
                                        const std::string & extra, const std::vector<NamedOutput> & outputs) {
    if (outputs.empty()) {
        return f32_result_frame(stage_id, name, phase, tensor, eval_ms, extra);
    }
    size_t extra_bytes = 0;
    for (const NamedOutput & o : outputs) {
        extra_bytes += o.data.size() * (o.f16 ? 2 : 4);
    }
    dvproto::Frame f = main_frame(stage_id, name, phase, tensor, eval_ms, "", extra_bytes);
    f.payload.resize(f.payload.size() + extra_bytes);
    std::string list;
    size_t      offset = (size_t) tensor.numel() * 4;
    for (const NamedOutput & o : outputs) {
        uint8_t * to = f.payload.data() + offset;
        size_t    n  = 0;
        if (o.f16) {
            // Every offset is even, so the halves go straight into the payload.
            dade_cpu_fp32_to_fp16(o.data.data(), reinterpret_cast<dade_fp16_t *>(to), (int64_t) o.data.size());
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
