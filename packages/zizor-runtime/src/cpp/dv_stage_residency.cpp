// "stage_residency": what the loaded stages hold, without running a model.
// One "residency" frame carries each stage's report in stage-id order, the
// total of their weights, a fresh reading of the GPU's free memory, the
// process's footprint, the backend and the CPU-fallback operators seen.
//
// The settle step comes first, so a fall of free memory since the last
// call is charged to that call's stage before its report is written; and a
// host that asks for the activation peaks to restart gets this reply with
// the old peaks, the next one with only what ran in between.

#include "dv_stage_impl.h"
#include "dv_stage_weights.h"

namespace zedudud {

dvproto::Frame Registry::Impl::residency(const std::string & json) {
    const bool reset = dvproto::json_bool(json, "resetActivationPeak", false);
    settle_scratch();
    std::string list;
    uint64_t    total = 0;
    // The map is ordered by id, byte by byte.
    for (const auto & [id, stage] : stages) {
        if (!list.empty()) {
            list += ",";
        }
        list += stage_json(*stage);
        if (reset && stage->weights) {
            stage->weights->runtime_peak = 0;
        }
        total += stage->weights_bytes;
    }
    const uint64_t free_now = dvproto::gpu_device_free_bytes();
    dvproto::Frame f;
    f.json = "{\"type\":\"residency\",\"stages\":[" + list + "],\"totalWeightsBytes\":" + std::to_string(total) +
             ",\"gpuFreeBytes\":" + std::to_string(free_now) + dvproto::host_footprint_json() + ",\"backend\":\"" +
             dvproto::resolved_backend_name() + "\"" + cpu_fallback_json() + "}";
    return f;
}

}  // namespace zedudud
