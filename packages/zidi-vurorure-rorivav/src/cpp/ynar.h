// The velocity-stage interface: one layer range of a non-autoregressive
// velocity network (flow-matching over latent frames) that attends, in
// every body layer, to the keys and values an autoregressive model left for
// its prefix (dudavo_export_kv_f16 gives them in the layout taken here).
//
// The network may be split over stages like a language model: the stage
// with OWNS_HEAD takes latent rows (64 wide) and the time features, the
// stage with OWNS_TAIL gives velocities (64 wide) for the frames, and the
// stages between pass hidden rows 2048 wide. Fixed geometry: hidden 2048,
// 16 query and 8 key/value heads of 128, latent 64, time features 256, at
// most 28 body layers.
//
// Functions that report a status answer 0 or one of the values below and
// set the calling thread's last-error text (ynar_get_error), to the empty
// text on success.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    YNAR_OK          = 0,
    YNAR_ERR_ARGS    = 1, // bad argument or wrong call order
    YNAR_ERR_LOAD    = 2, // the weights failed to load
    YNAR_ERR_SIZE    = 3, // sizes do not agree
    YNAR_ERR_COMPUTE = 4, // graph building or computation failed
};

#define YNAR_OWNS_HEAD 1u
#define YNAR_OWNS_TAIL 2u

typedef struct ynar_params {
    const char * model_path; // GGUF weights
    int32_t      layer_start;
    int32_t      layer_end;  // one past the last body layer
    uint32_t     flags;      // YNAR_OWNS_HEAD, YNAR_OWNS_TAIL
    int32_t      use_webgpu; // non-zero: a GPU device or nothing
    int32_t      n_threads;  // CPU threads when above 0
} ynar_params;

struct ynar_context;

struct ynar_context * ynar_create(const ynar_params * params);
int                   ynar_load_stage(struct ynar_context * ctx);
// s_ar positions: per body layer of the stage, s_ar key rows then s_ar
// value rows of 1024 half-precision values (4096 x s_ar x layers bytes).
int ynar_set_ar_prefix(struct ynar_context * ctx, int32_t s_ar, const void * bytes, uint64_t n_bytes);
// nar_length rows (frames + 2): 64 floats each with OWNS_HEAD, else 2048.
// time: 256 floats (OWNS_HEAD); positions: nar_length values (every stage
// with body layers). out: frames x 64 floats with OWNS_TAIL (rows 1 ..
// frames), else nar_length x 2048.
int ynar_velocity(struct ynar_context * ctx, const float * input, const float * time, const int32_t * positions,
                  int32_t nar_length, float * out, int32_t out_capacity);
int32_t      ynar_layer_start(const struct ynar_context * ctx);
int32_t      ynar_layer_end(const struct ynar_context * ctx);
const char * ynar_get_error(void);
void         ynar_destroy(struct ynar_context * ctx);

#ifdef __cplusplus
}
#endif
