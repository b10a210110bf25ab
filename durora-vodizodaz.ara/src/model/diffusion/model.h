// DiffusionModelRunner: the base of every runner that evaluates a diffusion
// model (the image and video transformers and the UNets).
//
// It is a DADERunner that adds one model evaluation from a DiffusionParams
// record and the collection of the model's weights under a name prefix; the
// engine holds its model through this class and calls compute once per model
// evaluation of a sampling step. Everything model-specific lives in the
// subclasses.
#pragma once

#include "core/runner.h"
#include "core/tensor.h"
#include "model/common/rope.h"
#include "pipeline/ref_image_params.h"

#include <map>
#include <memory>
#include <stdint.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

struct MiniMaxH3ReferenceBlock;

// The per-family side inputs of one evaluation. Pointers are the caller's
// and may be null (the input is absent).
struct UNetExtra {
    int32_t                          num_video_frames  = -1;
    std::vector<dv::Tensor<float>> * controls          = nullptr;
    float                            control_strength  = 1.0f;
    dv::Tensor<float> *              ip_adapter_tokens = nullptr;
    float                            ip_adapter_scale  = 1.0f;
};
struct SkipLayersExtra {
    const std::vector<int> * skip_layers = nullptr;
};
struct FluxExtra {
    dv::Tensor<float> *      guidance     = nullptr;
    const std::vector<int> * skip_layers  = nullptr;
    dv::Tensor<float> *      pulid_id     = nullptr;  // PuLID's identity tokens; always null from the engine
    float                    pulid_weight = 1.0f;     // always 1 from the engine
};
struct Flux3Extra {
    dv::Tensor<float> * target_timestep = nullptr;
};
struct AnimaExtra {
    dv::Tensor<int> *   aux_ids    = nullptr;
    dv::Tensor<float> * aux_values = nullptr;
};
struct QwenImage21Extra {
    dv::Tensor<int> * token_types = nullptr;
    uint64_t          slot        = 0;  // 0: no prefix-cache slot
};
struct WanExtra {
    dv::Tensor<float> * vace_context  = nullptr;
    float               vace_strength = 1.0f;
    dv::Tensor<float> * aux_tensor    = nullptr;
};
struct HiDreamO1Extra {
    dv::Tensor<int> *                                    input_ids    = nullptr;
    dv::Tensor<int> *                                    input_pos    = nullptr;
    dv::Tensor<int> *                                    token_types  = nullptr;
    dv::Tensor<int> *                                    extra_ids    = nullptr;
    std::vector<std::pair<int32_t, dv::Tensor<float>>> * image_embeds = nullptr;
};
struct LTXAVExtra {
    dv::Tensor<float> * first             = nullptr;  // always null from the engine
    dv::Tensor<float> * plain_timesteps   = nullptr;
    int32_t             num_audio_latents = 0;
    float               frame_rate        = 0.0f;
    dv::Tensor<float> * extra_av_tensor   = nullptr;
};
struct MiniMaxH3Extra {
    dv::Tensor<int> *                      token_types       = nullptr;
    dv::Tensor<int> *                      input_pos         = nullptr;
    std::vector<dv::Tensor<float>> *       aux_tensors       = nullptr;
    std::vector<MiniMaxH3ReferenceBlock> * reference_blocks  = nullptr;
    int32_t                                num_audio_latents = 0;
    float                                  video_shift       = 12.0f;
    float                                  audio_shift       = 3.0f;
};
struct MiniT2IExtra {
    dv::Tensor<float> * mask = nullptr;
};
struct SenseNovaU1Extra {
    dv::Tensor<int> * input_ids = nullptr;
};
struct HunyuanVideoExtra {
    dv::Tensor<float> * guidance      = nullptr;
    dv::Tensor<float> * extra_context = nullptr;
    dv::Tensor<float> * c_vector      = nullptr;
    dv::Tensor<float> * next_sigma    = nullptr;
};
struct LLaDAImageExtra {
    dv::Tensor<float> * extra_context = nullptr;
};
struct MingImageExtra {
    dv::Tensor<float> * extra_context = nullptr;
};

// The inputs of one model evaluation; every tensor is the caller's, and the
// pointers need only stay valid during the runner's compute.
struct DiffusionParams {
    dv::Tensor<float> *                    x           = nullptr;
    dv::Tensor<float> *                    timesteps   = nullptr;
    dv::Tensor<float> *                    context     = nullptr;
    dv::Tensor<float> *                    c_concat    = nullptr;
    dv::Tensor<float> *                    c_vector    = nullptr;
    std::vector<dv::Tensor<float>> *       ref_latents = nullptr;
    RefImageParams                         ref_image_params;
    // The family's side inputs; which alternative a runner requires is its
    // own (none for the families without side inputs).
    std::variant<std::monostate, UNetExtra, SkipLayersExtra, FluxExtra, Flux3Extra, AnimaExtra,
                 QwenImage21Extra, WanExtra, HiDreamO1Extra, LTXAVExtra, MiniMaxH3Extra, MiniT2IExtra,
                 SenseNovaU1Extra, HunyuanVideoExtra, LLaDAImageExtra, MingImageExtra>
        extra;
};

class DiffusionModelRunner : public DADERunner {
  public:
    DiffusionModelRunner(dade_backend * backend, const std::string & prefix,
                         std::shared_ptr<DeviceResidencyManager> residency);
    ~DiffusionModelRunner() override;

    // The model output for params.x; an empty tensor when the evaluation
    // failed (the runner base has logged why).
    virtual dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) = 0;
    // Adds every weight of the model to tensors under prefix + "." + its path
    // in the block tree; the weight loader fills exactly these.
    virtual void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) = 0;

    // The rotation values to upload: the embedding's own, or, with circular
    // padding on either axis, each image's frequencies along that axis
    // rounded to whole turns over the image so that it wraps at its edges.
    std::vector<float> finish_rope_pe(Rope::Embedding embedding);
    // The finished embedding kept in table (which must outlive the graph)
    // and uploaded from there as an F32 input [2, 2, axes_dim_sum / 2, L] of
    // the compute context, L its positions.
    dade_tensor * rope_pe_input(Rope::Embedding embedding, int64_t axes_dim_sum, std::vector<float> & table);

    // The weight-name prefix the runner was built for.
    std::string prefix;

    // The graph entry of the runner base stays reachable beside the model
    // evaluation.
    using DADERunner::compute;
};
