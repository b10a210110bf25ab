// The ranges a generation request's numbers must lie in, one rule each,
// shared by the library's entry points (the roads refuse a request outside
// them before any work) and the worker's frame layer, which holds its own
// requests to tighter upper bounds over the same rules. Plain constants and
// inline tests, so the frame layer takes them without the library's
// engine headers.
#pragma once

#include <stdint.h>

namespace dv::pipeline {

// Limits beyond which the library refuses a request rather than attempt it.
constexpr int32_t kMaxImageSide   = 16384;
constexpr int32_t kMaxBatchCount  = 64;
constexpr int32_t kMaxVideoFrames = 4096;
// More sampling steps than this would only build an enormous schedule.
constexpr int32_t kMaxSampleSteps = 10000;
// The longest sigma schedule a high-resolution pass may ask for.
constexpr int32_t kMaxHiresScheduleSteps = 100000;

// A sampling pass takes at least one step: with none the schedule holds a
// single sigma and the sampler has no interval to step over.
inline bool sample_steps_hold(int64_t steps, int64_t most) {
    return steps >= 1 && steps <= most;
}

// A picture's side counts whole pixels; an empty side has no latent.
inline bool image_side_holds(int64_t side, int64_t most) {
    return side >= 1 && side <= most;
}

}  // namespace dv::pipeline
