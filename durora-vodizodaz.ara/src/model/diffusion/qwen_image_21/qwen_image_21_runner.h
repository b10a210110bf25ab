// Qwen::QwenImage21Runner, the runner of the Qwen Image 2.1 transformer:
// once per sampler step on the classic road, where it records the prefix's
// keys and values at the first step of a sampling run and reads them back
// at later ones, and once per stage call on the staged road, which never
// caches.
//
// The rotary table and the segment masks are members, rebuilt for every
// evaluation, so they stay alive until the graph has run.
#pragma once

#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image_21/qwen_image_21.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Qwen {

class QwenImage21Runner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights or a stage declaration that
    // contradict each other, and BlockLoadError for weights no tree can be
    // built from.
    QwenImage21Runner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, std::string prefix,
                      std::shared_ptr<DeviceResidencyManager> residency, const char * model_args,
                      const QwenImage21StageSpec & stage = QwenImage21StageSpec());
    ~QwenImage21Runner() override;

    std::string       get_desc() override { return "qwen_image_2_1"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // Whether every block's recorded keys and values are in the runner's
    // tensor cache with the record's type and token count.
    bool has_prefix_cache(const QwenImage21PrefixCache & cache);
    // F32, or a type the CPU device converts to and from F32.
    static bool supports_prefix_cache_type(dade_type type);

    // -- the staged road --
    struct StageGeometry {
        int64_t                                  width  = 0;
        int64_t                                  height = 0;
        int64_t                                  text_tokens = 0;
        std::vector<std::pair<int64_t, int64_t>> references;  // (width, height)
    };
    static constexpr int64_t kHopExtraRows = 10;
    // tokens + 10 in checked arithmetic; false on overflow.
    static bool hop_rows(const StageGeometry & geometry, int64_t & rows);
    static std::string stage_key(const StageGeometry & geometry);
    dv::Tensor<float> compute_stage(int n_threads, const StageGeometry & geometry, const dv::Tensor<float> & timesteps,
                                    const dv::Tensor<float> & latent, const dv::Tensor<float> & context,
                                    const dv::Tensor<float> & hop, const std::vector<dv::Tensor<float>> & refs,
                                    const dv::Tensor<int> & slot_ids);

    QwenImage21Config              config;
    std::unique_ptr<QwenImage21Model> model;
    std::vector<float>             pe_table;
    std::vector<dv::Tensor<float>> segment_masks;
    dade_type                      prefix_cache_type = DADE_TYPE_COUNT;  // the count: "auto"
    bool                           prefix_cache_enabled   = true;
    bool                           cache_disabled_for_run = false;
    bool                           f32_fallback_for_run   = false;
    std::string                    stage_graph_key;

  private:
    dv::Tensor<float> evaluate(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                               const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & refs,
                               const QwenImage21Layout & layout, const QwenImage21PrefixCache & cache, bool & ok);
    void parse_model_args(const char * model_args);
    // The graph inputs of the rotary table over n_pos positions and of the
    // segment masks (nullptr for an empty mask).
    dade_tensor * pe_and_mask_inputs(int64_t n_pos, std::vector<dade_tensor *> & masks);
};

} // namespace Qwen
