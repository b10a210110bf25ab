// Call accounting and the fragments stage replies are assembled from.
//
// Every memory figure is a difference between two readings of the first
// usable GPU's free memory; nothing is asked of an allocator. A reading of 0
// is no reading, never a device with nothing free, and every difference is
// clamped at zero, so a rising reading charges nothing.
//
// Scratch is the memory a call kept beyond the growth of its compute
// buffers. A fall of free memory between the end of one call and the next
// accounting event is charged to the stage whose call finished last.

#include "dv_stage_impl.h"

#include <stdlib.h>

namespace zedudud {
namespace {

constexpr double kMiB = 1048576.0;

std::string quoted(const std::string & text) {
    return "\"" + dvproto::escape_json(text) + "\"";
}

}  // namespace

// ---- accounting ------------------------------------------------------------

uint64_t Registry::Impl::settle_scratch() {
    const uint64_t r = dvproto::gpu_device_free_bytes();
    if (r == 0) {
        return 0;
    }
    if (std::shared_ptr<Stage> s = attribution.lock()) {
        if (last_free > r) {
            s->scratch_bytes += last_free - r;
        }
    }
    last_free = r;
    return r;
}

void Registry::Impl::end_attribution() {
    settle_scratch();
    attribution.reset();
    last_free = 0;
}

void Registry::Impl::report_start(const Stage & stage, const std::string & phase, const std::string & json,
                                  const dvproto::Emit & emit) {
    const int64_t step  = dvproto::json_i64(json, "step", 0);
    const int64_t steps = dvproto::json_i64(json, "steps", 0);
    dvproto::Frame f;
    f.json = "{\"type\":\"progress\",\"phase\":\"" + phase + "\",\"stageId\":" + quoted(stage.id) +
             ",\"step\":" + std::to_string(step) + ",\"steps\":" + std::to_string(steps) + ",\"stepMs\":0.000}";
    emit(f);
}

ScratchBaseline Registry::Impl::begin_call(Stage & stage) {
    dvproto::begin_call_errors();
    ScratchBaseline b;
    b.free_bytes    = settle_scratch();
    b.runtime_bytes = stage.weights ? stage.weights->runtime_bytes() : 0;
    return b;
}

void Registry::Impl::finish_call(const std::shared_ptr<Stage> & held, const ScratchBaseline & baseline) {
    Stage &        stage = *held;
    const uint64_t n     = dvproto::gpu_device_free_bytes();
    if (n != 0 && (stage.free_low == 0 || n < stage.free_low)) {
        stage.free_low = n;
    }
    end_call(held, baseline, n);
}

void Registry::Impl::end_call(const std::shared_ptr<Stage> & held, const ScratchBaseline & baseline,
                              uint64_t after) {
    Stage & stage = *held;
    if (baseline.free_bytes != 0 && after != 0) {
        const uint64_t now    = stage.weights ? stage.weights->runtime_bytes() : 0;
        const uint64_t growth = now > baseline.runtime_bytes ? now - baseline.runtime_bytes : 0;
        const uint64_t fall   = baseline.free_bytes > after ? baseline.free_bytes - after : 0;
        if (fall > growth) {
            stage.scratch_bytes += fall - growth;
        }
        stage.scratch_measured = true;
    }
    attribution = held;
    last_free   = after;
}

// ---- fragments --------------------------------------------------------------

std::string f2s(double value, int decimals) {
    return dvproto::f2s(value, decimals);
}

std::string vram_delta_json(const std::string & key, const std::string & source_key, uint64_t before,
                            uint64_t after) {
    if (after != 0 && before > after) {
        return ",\"" + key + "\":" + f2s((double) (before - after) / kMiB, 2) + ",\"" + source_key +
               "\":\"device-free-delta\"";
    }
    return ",\"" + source_key + "\":\"none\"";
}

std::string activation_json(const StageWeights * weights) {
    if (!weights) {
        return {};
    }
    const double mb = (double) weights->runtime_peak / kMiB;
    return mb > 0 ? ",\"activationMb\":" + f2s(mb, 2) : std::string();
}

std::string attention_json(const char * path) {
    return path ? ",\"attention\":\"" + std::string(path) + "\"" : std::string();
}

std::string cpu_fallback_json() {
    const std::vector<std::string> ops = dvproto::cpu_fallback_ops();
    if (ops.empty()) {
        return {};
    }
    std::string out = ",\"cpuFallbackOps\":[";
    for (size_t i = 0; i < ops.size(); ++i) {
        out += (i ? "," : "") + quoted(ops[i]);
    }
    return out + "]";
}

std::string range_json(const std::string & list, int64_t begin, int64_t end, int64_t total) {
    return "{\"list\":\"" + list + "\",\"begin\":" + std::to_string(begin) + ",\"end\":" + std::to_string(end) +
           ",\"total\":" + std::to_string(total) + "}";
}

int32_t block_index(const std::string & name, const std::string & marker) {
    const size_t at = name.find(marker);
    if (at == std::string::npos) {
        return -1;
    }
    size_t p   = at + marker.size();
    size_t end = p;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
        ++end;
    }
    if (end == p) {
        return -1;
    }
    // Leading digits as a 32-bit integer; a run past its range saturates
    // rather than wrapping into another block's number.
    int64_t v = 0;
    for (; p < end; ++p) {
        v = v * 10 + (name[p] - '0');
        if (v > INT32_MAX) {
            return INT32_MAX;
        }
    }
    return (int32_t) v;
}

std::string i64_array_json(const std::vector<int64_t> & values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        out += (i ? "," : "") + std::to_string(values[i]);
    }
    return out + "]";
}

std::string f32_array_json(const std::vector<float> & values, int decimals) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        out += (i ? "," : "") + f2s((double) values[i], decimals);
    }
    return out + "]";
}

std::string stage_json(const Stage & s) {
    std::string out = "{\"stageId\":" + quoted(s.id) + ",\"role\":\"" + s.role +
                      "\",\"weightsBytes\":" + std::to_string(s.weights_bytes) +
                      ",\"plannedBytes\":" + std::to_string(s.planned_bytes) +
                      ",\"nThreads\":" + std::to_string(s.n_threads);
    if (s.family) {
        out += ",\"version\":\"" + std::string(s.family->name) + "\"";
    }
    if (!s.kv_constants.empty()) {
        out += ",\"kvKeys\":[";
        for (size_t i = 0; i < s.kv_constants.size(); ++i) {
            out += (i ? "," : "") + quoted(s.kv_constants[i].key);
        }
        out += "]";
    }
    if (s.denoiser) {
        out += s.denoiser->shape_json();
    } else if (s.conditioner) {
        out += s.conditioner->shape_json();
    }
    out += vram_delta_json("weightsVramMb", "vramSource", s.free_before_load, s.free_after_load);
    // The process-wide mark also sees other stages' compute buffers held at
    // the same time.
    const uint64_t mark = g_live_free_low.load();
    const uint64_t low =
        (mark != 0 && mark < s.free_before_load && (s.free_low == 0 || mark < s.free_low)) ? mark : s.free_low;
    out += vram_delta_json("peakVramMb", "peakVramSource", s.free_before_load, low);
    out += activation_json(s.weights.get());
    if (s.scratch_measured) {
        out += ",\"scratchMb\":" + f2s((double) s.scratch_bytes / kMiB, 2) + ",\"scratchSource\":\"device-free-delta\"";
    }
    return out + "}";
}

}  // namespace zedudud
