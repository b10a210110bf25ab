// The UNet denoiser of SD 1.x, SD 2.x, SDXL, their variants and SVD: the
// block tree named as the checkpoints name it, its forward pass and the
// runner the engine drives.
//
// UnetModelBlock turns a detected UNetConfig into the children a checkpoint
// of that version holds ("input_blocks.4.1", "middle_block.0", "out.2",
// ...). The forward pass walks the same levels: skip tensors are pushed on
// the way down and popped on the way up, control residuals are added to the
// skips (the last one to the middle), motion modules follow the blocks they
// are named after, and a cut mark after every step lets the runner execute
// the graph in segments.
//
// The runner checks a request's shapes against the model before it builds
// anything, so a wrong channel count, context width, control list or frame
// count is an error line and an empty result rather than a library
// assertion.
#pragma once

#include "model/diffusion/model.h"
#include "model/diffusion/unet/animatediff.h"
#include "model/diffusion/unet/unet_config.h"

#include <memory>
#include <string>
#include <vector>

// The timestep embedding of a UNet-shaped tree ("time_embed.0", SiLU,
// "time_embed.2"), plus the label embedding of y ("label_emb.0.0", SiLU,
// "label_emb.0.2") when y is given; the control network shares it.
dade_tensor * unet_embedding(DADEBlock * tree, DADERunnerContext * ctx, dade_tensor * timesteps,
                             int64_t model_channels, dade_tensor * y);
// context [C, L, n] and y [C, n] repeated to the latent's batch N when
// their own differs; null stays null.
void unet_repeat_to_batch(dade_context * c, int64_t N, dade_tensor ** context, dade_tensor ** y);

class UnetModelBlock : public DADEBlock {
  public:
    // motion: the motion modules' sizes when the config has them (the
    // published ones by default).
    explicit UnetModelBlock(const UNetConfig & config, const AnimateDiff::MotionModuleConfig & motion = {});

    // x [W, H, C, N] -> [W, H, out_channels, N]; context, c_concat, y may be
    // null, controls empty.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * c_concat, dade_tensor * y, int64_t num_video_frames,
                          std::vector<dade_tensor *> controls, float control_strength);

    dade_tensor * resblock_forward(const std::string & key, DADERunnerContext * ctx, dade_tensor * x,
                                   dade_tensor * emb, int64_t num_video_frames);
    dade_tensor * attention_layer_forward(const std::string & key, DADERunnerContext * ctx, dade_tensor * x,
                                          dade_tensor * context, int64_t num_video_frames);

    // The channel widths of the skip tensors in push order (input block 0
    // first); a control list holds one residual per entry plus the middle's.
    std::vector<int64_t> skip_widths() const;

    UNetConfig config;
};

class UNetModelRunner : public DiffusionModelRunner {
  public:
    // Detects the configuration and builds the tree; a configuration no tree
    // can be built from throws BlockLoadError with the reason.
    UNetModelRunner(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                    ModelVersion version, std::shared_ptr<DeviceResidencyManager> residency);
    // The seam of the tests: the detected UNet with motion modules of the
    // caller's sizes (a miniature's), checked against its levels.
    UNetModelRunner(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                    ModelVersion version, std::shared_ptr<DeviceResidencyManager> residency,
                    const AnimateDiff::MotionModuleConfig & motion);
    ~UNetModelRunner() override;

    std::string       get_desc() override { return "unet"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // Empty tensors for absent inputs; the empty list for no controls.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & c_concat,
                              const dv::Tensor<float> & y, int num_video_frames,
                              const std::vector<dv::Tensor<float>> & controls, float control_strength,
                              const dv::Tensor<float> & ip_adapter_tokens, float ip_adapter_scale);

    // Empty when the inputs fit the model; otherwise the reason.
    std::string check_inputs(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                             const dv::Tensor<float> & context, const dv::Tensor<float> & c_concat,
                             const dv::Tensor<float> & y, int num_video_frames,
                             const std::vector<dv::Tensor<float>> & controls,
                             const dv::Tensor<float> & ip_adapter_tokens) const;

    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & c_concat,
                              const dv::Tensor<float> & y, int num_video_frames,
                              const std::vector<dv::Tensor<float>> & controls, float control_strength,
                              const dv::Tensor<float> & ip_adapter_tokens, float ip_adapter_scale);

    UNetConfig                      config;
    std::unique_ptr<UnetModelBlock> unet;
};
