// The flow model's velocity network: its weights and the graph that predicts,
// for one chunk of F latent frames at one flow time, the velocity of every
// latent value. The network is a stack of Qwen decoder layers whose
// attention sees the language model's key/value prefix followed by the
// chunk's F + 2 rows, unmasked. A graph is built once per chunk (it holds
// that chunk's prefix tensors as leaves) and run for every evaluation.
//
// Attention is lowered three ways: on the CPU and, with flash off, on other
// backends as explicit products over query-row tiles whose score matrix
// stays under 3 GiB; with flash on other backends as one flash operator.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade.h"
#include "framework/assets/tensor_source.h"
#include "framework/core/backend.h"
#include "framework/core/weight_store.h"
#include "framework/modules/linear.h"
#include "framework/modules/normalization.h"
#include "framework/modules/transformers/qwen_decoder.h"
#include "models/doz2/doz2_config.h"
#include "models/doz2/doz2_prefix_state.h"

namespace engine::models::doz2 {

struct Doz2NarWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    modules::LinearWeights vae2llm;
    modules::LinearWeights time_mlp0;
    modules::LinearWeights time_mlp2;
    core::TensorValue latent_pos_embed;
    std::vector<modules::QwenDecoderLayerWeights> layers;
    modules::NormWeights norm;
    modules::LinearWeights llm2vae;
};

// Binds every tensor of the network from `source` (storage type for
// matrices, F32 for biases and norms) and uploads the store once.
std::shared_ptr<Doz2NarWeights> load_doz2_nar_weights(dade_backend_t backend, core::BackendType backend_type,
                                                      const assets::TensorSourcePtr & source,
                                                      assets::TensorStorageType storage, uint64_t context_bytes,
                                                      const Doz2ModelConfig & config);

// What a graph needs of its runtime.
struct Doz2NarGraphSettings {
    dade_backend_t backend = nullptr;
    core::BackendType backend_type = core::BackendType::cpu;
    Doz2ModelConfig config;
    std::shared_ptr<const Doz2NarWeights> weights;
    uint64_t graph_arena_bytes = 0;
    bool flash_attention = false;
    int64_t attention_tile_rows = 0;  // 0 or below: the 3 GiB rule
    int threads = 1;
};

// Rows of each query tile for `rows` queries over `heads` heads and
// `attended` keys: the configured tile rows when at least 1, otherwise as
// many rows as keep one tile's F32 scores within 3 GiB (at least 1);
// balanced so that no two tiles differ by more than one row.
std::vector<int64_t> doz2_nar_attention_tiles(int64_t rows, int64_t heads, int64_t attended, int64_t tile_rows);

class Doz2NarGraph {
public:
    Doz2NarGraph(const Doz2NarGraphSettings & settings, int64_t frames, const Doz2ArDevicePrefixState & state);
    ~Doz2NarGraph();
    Doz2NarGraph(const Doz2NarGraph &) = delete;
    Doz2NarGraph & operator=(const Doz2NarGraph &) = delete;

    int64_t frames() const { return frames_; }
    int64_t prefix_tokens() const { return prefix_tokens_; }
    int64_t rows() const { return rows_; }
    int64_t attended() const { return attended_; }
    // Tiles of the explicit lowering (empty for flash).
    const std::vector<int64_t> & attention_tiles() const { return tiles_; }
    dade_cgraph * graph() const { return graph_; }

    // rows: (F + 2) x D values, row-major; time: 256 values. Returns the
    // velocity of rows 1 .. F, F x D values.
    std::vector<float> run(const std::vector<float> & rows, const std::vector<float> & time) const;

private:
    struct DadeContextDeleter {
        void operator()(dade_context * c) const { dade_free(c); }
    };
    void build(const Doz2ArDevicePrefixState & state);
    core::TensorValue attention(core::ModuleBuildContext & ctx, const core::TensorValue & q,
                                const core::TensorValue & K, const core::TensorValue & V);
    void check_arena(int64_t tensors, const char * where) const;

    Doz2NarGraphSettings settings_;
    int64_t frames_ = 0;
    int64_t prefix_tokens_ = 0;
    int64_t rows_ = 0;
    int64_t attended_ = 0;
    std::unique_ptr<dade_context, DadeContextDeleter> input_context_;
    std::unique_ptr<dade_context, DadeContextDeleter> graph_context_;
    dade_cgraph * graph_ = nullptr;
    dade_backend_buffer_t input_buffer_ = nullptr;
    dade_gallocr_t allocator_ = nullptr;
    core::TensorValue latent_input_;
    core::TensorValue time_input_;
    core::TensorValue positions_;
    std::vector<core::TensorValue> prefix_keys_;
    std::vector<core::TensorValue> prefix_values_;
    core::TensorValue output_;
    std::vector<int64_t> tiles_;
};

}  // namespace engine::models::doz2
