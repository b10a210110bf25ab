// Flux::FluxRunner, the runner of the Flux family's transformer on the
// classic road: one graph per model evaluation from a DiffusionParams
// record or from host tensors.
//
// Host tables that graph inputs point at (the rotary table, Chroma's slot
// indices, the guidance) are members, so they stay alive until the graph
// has run. Guidance is per call: a call without it never reuses a former
// call's value.
#pragma once

#include "model/diffusion/flux/flux.h"
#include "model/diffusion/model.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Flux {

class FluxRunner : public DiffusionModelRunner {
  public:
    // Detects the configuration from the weights, merges the stage and
    // creates the weights under prefix; throws BlockLoadError for weights
    // no tree can be built from.
    FluxRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, std::string prefix,
               ModelVersion version, std::shared_ptr<DeviceResidencyManager> residency, const char * model_args,
               const FluxStageSpec & stage);
    ~FluxRunner() override;

    std::string       get_desc() override { return "flux"; }
    // A record without x, timesteps or the Flux alternative logs an error and
    // gives an empty tensor.
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // Empty tensors stand for absent inputs. The output has at least x's
    // rank; empty when the inputs were refused or the graph failed.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & c_concat,
                              const dv::Tensor<float> & y, const dv::Tensor<float> & guidance,
                              const std::vector<dv::Tensor<float>> & ref_latents, Rope::RefIndexMode ref_index_mode,
                              std::vector<int> skip_layers, const dv::Tensor<float> & pulid_id, float pulid_weight);

    // Null when the pass refused its inputs (it has logged why).
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & c_concat,
                              const dv::Tensor<float> & y, const dv::Tensor<float> & guidance,
                              const std::vector<dv::Tensor<float>> & ref_latents, Rope::RefIndexMode ref_index_mode,
                              std::vector<int> skip_layers, const dv::Tensor<float> & pulid_id, float pulid_weight);

    // -- the staged road (Flux.2 models only) --

    // The declared geometry of one stage call.
    struct StageGeometry {
        int64_t                                  latent_w = 0;
        int64_t                                  latent_h = 0;
        int64_t                                  n_txt    = 0;
        std::vector<std::pair<int64_t, int64_t>> ref_hw;  // (w, h) per reference
    };

    // The rows between stages: text tokens, image tokens (the latent's,
    // then each reference's), vec and the 6 + 6 + 3 packed modulation rows.
    static constexpr int64_t kHopExtraRows = 16;
    int64_t hop_rows(const StageGeometry & geometry) const;
    // The key whose change ends the runner's use before the next graph:
    // sizes, text length, reference count, skip count, reference sizes.
    static std::string geometry_key(const StageGeometry & geometry, size_t n_refs, size_t n_skip);

    // The model output [latent_w, latent_h, out, 1] when the stage owns the
    // head, else the hop [hidden, R, 1]. Inputs that do not fit the stage
    // and the geometry log an error and give an empty tensor, as does a
    // graph that fails.
    dv::Tensor<float> compute_stage(int n_threads, const StageGeometry & geometry, const dv::Tensor<float> & timestep,
                                    const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                                    const dv::Tensor<float> & hop, const std::vector<dv::Tensor<float>> & refs,
                                    const dv::Tensor<float> & guidance, std::vector<int> skip_layers);
    // Empty when the inputs fit; otherwise the reason.
    std::string check_stage_inputs(const StageGeometry & geometry, const dv::Tensor<float> & timestep,
                                   const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                                   const dv::Tensor<float> & hop, const std::vector<dv::Tensor<float>> & refs,
                                   const dv::Tensor<float> & guidance) const;
    dade_cgraph * build_stage_graph(const StageGeometry & geometry, const dv::Tensor<float> & timestep,
                                    const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                                    const dv::Tensor<float> & hop, const std::vector<dv::Tensor<float>> & refs,
                                    const dv::Tensor<float> & guidance, std::vector<int> skip_layers);
    // The record's tokens (joint, or text then image) followed by vec and the
    // packed modulations, one row each.
    static dade_tensor * pack_hop(const FluxStageIO & io, dade_context * ctx);
    // A stage holding double blocks starts from separate streams (split),
    // one starting in the single blocks from the joint sequence.
    FluxStageIO unpack_hop(dade_tensor * hop, int64_t n_txt, bool split, dade_context * ctx) const;

    // Chroma Radiance's per-pixel position features: patch_size² rows of
    // freq_count² cosine products, pixels in row-major order.
    static std::vector<float> fetch_dct_pos(int patch_size, int freq_count);

    FluxConfig         config;
    std::unique_ptr<Flux> flux;
    std::vector<float> pe_table;
    std::vector<float> mod_index_values;
    std::vector<float> dct_table;
    dv::Tensor<float>  guidance_copy;
    ModelVersion       version;
    bool               chroma_use_dit_mask = true;
    std::string        stage_graph_key;
};

} // namespace Flux
