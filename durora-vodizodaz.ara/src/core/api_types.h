// The plain values and callback forms of the image worker's library
// interface that the runtime core already needs: weight-type ids, log levels,
// preview modes, the byte image record and the three callback forms stored by
// the logging registry. The library interface proper builds on these instead
// of declaring them again.
#pragma once

#include <stdint.h>

// Weight types: 0 to 42 are the tensor library's type ids of this worker
// (same numbers, same names); the two 8-bit float types have fixed ids, and
// the count doubles as "no type" (automatic choice).
enum dv_type_t : int32_t {
    DV_TYPE_F32     = 0,
    DV_TYPE_F16     = 1,
    DV_TYPE_Q8_0    = 8,
    DV_TYPE_BF16    = 30,
    DV_TYPE_F8_E4M3 = 43,
    DV_TYPE_F8_E5M2 = 44,
    DV_TYPE_COUNT   = 45,
};

// Log levels in rising severity; every line reaches the log callback with
// its level, filtering is the callback's business.
enum dv_log_level_t : int32_t {
    DV_LOG_VERBOSE = 0,  // finest detail (segment by segment execution ...)
    DV_LOG_DEBUG   = 1,
    DV_LOG_INFO    = 2,
    DV_LOG_WARN    = 3,
    DV_LOG_ERROR   = 4,
};

// How previews are produced during sampling.
enum preview_t : int32_t {
    PREVIEW_NONE  = 0,
    PREVIEW_PROJ  = 1,
    PREVIEW_TAE   = 2,
    PREVIEW_VAE   = 3,
    PREVIEW_COUNT = 4,
};

// width x height x channel bytes, pixel-interleaved, rows top to bottom.
// Images the library hands out own their bytes (freed with free()).
struct dv_image_t {
    uint32_t  width;
    uint32_t  height;
    uint32_t  channel;
    uint8_t * data;
};

extern "C" {

typedef void (*dv_log_cb_t)(dv_log_level_t level, const char * text, void * data);
typedef void (*dv_progress_cb_t)(int step, int steps, float time, void * data);
typedef void (*dv_preview_cb_t)(int step, int frame_count, dv_image_t * frames, bool is_noisy, void * data);

// "f8_e4m3" (43), "f8_e5m2" (44), the tensor library's name for 0..42 and
// "NONE" for every other value (the count included).
const char * dv_type_name(dv_type_t type);

}
