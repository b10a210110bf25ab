// The record behind a `ynar_context *` handle, shared by the velocity
// stage's loader and its graph (and read by its tests: the built shape and
// the count of graphs built show when a graph is reused).
#pragma once

#include "ynar.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade.h"

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

// The network's fixed geometry.
namespace ynar_geometry {
inline constexpr int64_t  kHidden   = 2048;
inline constexpr int64_t  kHeadDim  = 128;
inline constexpr int64_t  kQHeads   = 16;
inline constexpr int64_t  kKVHeads  = 8;
inline constexpr int64_t  kLatent   = 64;
inline constexpr int64_t  kTimeFeat = 256;
inline constexpr int32_t  kMaxLayers = 28;
inline constexpr uint64_t kPrefixRowBytes = 2048; // one prefix row: 1024 halves
} // namespace ynar_geometry

struct ynar_layer {
    dade_tensor * input_norm   = nullptr;
    dade_tensor * pre_mlp_norm = nullptr;
    dade_tensor * q_proj       = nullptr;
    dade_tensor * k_proj       = nullptr;
    dade_tensor * v_proj       = nullptr;
    dade_tensor * o_proj       = nullptr;
    dade_tensor * q_norm       = nullptr;
    dade_tensor * k_norm       = nullptr;
    dade_tensor * gate_proj    = nullptr;
    dade_tensor * up_proj      = nullptr;
    dade_tensor * down_proj    = nullptr;
};

struct ynar_context {
    ynar_params params{};
    std::string model_path;
    bool        owns_head = false;
    bool        owns_tail = false;
    int32_t     n_layers  = 0;
    bool        loaded    = false;

    dade_backend_t        backend        = nullptr;
    bool                  on_gpu         = false;
    dade_context *        weights_ctx    = nullptr;
    dade_backend_buffer_t weights_buffer = nullptr;
    std::unordered_map<std::string, dade_tensor *> tensors_by_name;

    // head
    dade_tensor * vae2llm_w = nullptr;
    dade_tensor * vae2llm_b = nullptr;
    dade_tensor * time_w0   = nullptr;
    dade_tensor * time_b0   = nullptr;
    dade_tensor * time_w2   = nullptr;
    dade_tensor * time_b2   = nullptr;
    dade_tensor * pos_embed = nullptr;
    // tail
    dade_tensor * norm_w    = nullptr;
    dade_tensor * llm2vae_w = nullptr;
    dade_tensor * llm2vae_b = nullptr;
    std::vector<ynar_layer> layers;

    int32_t              s_ar = -1;
    std::vector<uint8_t> ar_prefix;

    // the built graph and the shape it was built for
    dade_context *             input_ctx    = nullptr;
    dade_context *             graph_ctx    = nullptr;
    dade_cgraph *              graph        = nullptr;
    dade_backend_buffer_t      input_buffer = nullptr;
    dade_gallocr_t             allocr       = nullptr;
    dade_tensor *              x_in         = nullptr;
    dade_tensor *              t_in         = nullptr;
    dade_tensor *              pos          = nullptr;
    dade_tensor *              out          = nullptr;
    std::vector<dade_tensor *> k_prefix;
    std::vector<dade_tensor *> v_prefix;
    int32_t                    built_frames = -1;
    int32_t                    built_s_ar   = -1;
    int32_t                    built_rows   = -1;
    int32_t                    graphs_built = 0;

    ynar_context() { tensors_by_name.max_load_factor(1.0f); }
};

// Sets the calling thread's velocity-stage error text.
void ynar_set_error(const std::string & text);
// Loads the stage's tensors; false with the message in error.
bool ynar_load_weights(ynar_context * ctx, std::string & error);
void ynar_release_weights(ynar_context * ctx);
void ynar_release_graph(ynar_context * ctx);

// The attention's query-row chunks: rows per chunk, the first h mod C one
// row longer, so that no chunk's score matrix passes budget bytes.
std::vector<int64_t> ynar_attention_chunks(int64_t h, int64_t T, uint64_t budget);
