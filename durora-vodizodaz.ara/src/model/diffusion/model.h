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

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// The UNet family's side inputs of one evaluation.
struct UNetExtra {
    int32_t                          num_video_frames  = -1;  // -1: the batch size
    std::vector<dv::Tensor<float>> * controls          = nullptr;
    float                            control_strength  = 1.0f;
    dv::Tensor<float> *              ip_adapter_tokens = nullptr;
    float                            ip_adapter_scale  = 1.0f;
};

// The Flux family's side inputs of one evaluation; null pointers stand for
// absent inputs.
struct FluxExtra {
    Rope::RefIndexMode                   ref_index_mode = Rope::RefIndexMode::FIXED;
    dv::Tensor<float> *                  guidance       = nullptr;
    std::vector<int> *                   skip_layers    = nullptr;
    dv::Tensor<float> *                  pulid_id       = nullptr;
    float                                pulid_weight   = 1.0f;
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
    // The model family's own record; its position in the alternatives is
    // fixed (0 none, 1 the UNets, 2 the Flux family).
    std::variant<std::monostate, UNetExtra, FluxExtra> extra;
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

    // The weight-name prefix the runner was built for.
    std::string prefix;

    // The graph entry of the runner base stays reachable beside the model
    // evaluation.
    using DADERunner::compute;
};
