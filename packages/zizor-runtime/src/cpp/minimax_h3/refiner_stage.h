// The MiniMax-H3 token refiner as a stage of its own: the text encoder's
// hidden state [5120, n] through the transformer's condition projection and
// its two plain refiner blocks to the context [5376, n] that the
// transformer stages read. No transformer block, embedder or table is
// built; the graph is made fresh for each call at its token count.
#pragma once

#include "minimax_h3/dit_stage.h"

#include "core/runner.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <memory>
#include <string>

namespace MiniMaxH3Stage {

// The configuration the refiner stage builds its runner with: the published
// widths, no transformer blocks, two refiner blocks.
MiniMaxH3::Config refiner_config();

// Whether the file holds the condition projection, the final norm and
// refiner blocks [0, refiner_blocks) at the declared widths (hidden, heads,
// head_dim, ffn) and the text width; false with the first reason.
bool read_refiner_tensors(const ShapeMap & shapes, const std::string & prefix, int64_t text_width,
                          const DeclaredDims & dims, int64_t refiner_blocks, std::string & error);

class RefinerStageRunner : public DADERunner {
  public:
    RefinerStageRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                       std::shared_ptr<DeviceResidencyManager> residency, const MiniMaxH3::Config & config);
    std::string get_desc() override { return "minimax_h3_refiner"; }

    // hidden [text_dim, n >= 1] -> [hidden_size, n]; empty (logged) on a
    // hidden state of another shape or a failed graph.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & hidden);

    MiniMaxH3::Config                      config;
    MiniMaxH3::MiniMaxH3Transformer3DModel model;
    const char *                           attention_path = nullptr;  // none before the first computation
};

} // namespace MiniMaxH3Stage
