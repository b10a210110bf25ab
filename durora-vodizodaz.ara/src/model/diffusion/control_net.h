// The control network of the UNet families (SD 1.x, SD 2.x, SDXL, SVD): a
// copy of the UNet's encoder half that reads the noisy latent beside an
// encoded control image (edges, depth, pose) and returns one residual per
// UNet skip connection plus one for the middle block, in the order the
// UNet's input blocks push their skips.
//
// The layout is the version's preset (levels, transformer placement, head
// rule), with the widths read from the file as the UNet reads them, so a
// reduced network steers a reduced UNet. The control image runs through the
// full-resolution hint block once per sampling run: its output is kept in
// the runner's tensor cache under "controlnet.guided_hint" and later steps
// of the run build no hint input at all; the engine resets the runner at
// the end of every run.
//
// Inputs are checked against the network before any graph is built: a
// latent of the wrong channel count, a control image that is not eight
// times the latent, a context of another width are error lines and no
// result, never a library assertion.
#pragma once

#include "core/runner.h"
#include "model/common/dade_block.h"
#include "model/diffusion/unet/unet_config.h"
#include "model_io/tensor_storage.h"
#include "pipeline/model_version.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The UNet's layout record (its defaults are the control network's too)
// with the control image's channels; out_channels, the tiny layout and the
// motion modules have no part in a control network and keep their defaults.
struct ControlNetConfig : UNetConfig {
    int32_t hint_channels = 3;

    // The full-size preset of a version; versions outside the UNet
    // families take the SD 1.x layout.
    static ControlNetConfig of(ModelVersion version);
    // The preset with the widths the file stores under prefix (model and
    // latent channels from "input_blocks.0.0.weight", the embedding widths
    // from "time_embed.0.weight" and "label_emb.0.0.weight", the context
    // width from the first transformer's "attn2.to_k.weight").
    static ControlNetConfig detect_from_weights(const TensorStorageMap & storage_map, const std::string & prefix,
                                                ModelVersion version);
};

// "SDXL" through "SVD" carry the label embedding.
bool control_net_has_label_embedding(ModelVersion version);

// Empty when a block tree can be built from config; otherwise the reason.
std::string control_net_config_problem(const ControlNetConfig & config);

class ControlNetBlock : public DADEBlock {
  public:
    explicit ControlNetBlock(ModelVersion version);
    explicit ControlNetBlock(const ControlNetConfig & config);

    // Entry 0 is the guided hint (the cached one when given), then one
    // residual per zero convolution in index order and the middle output.
    // hint may be null when guided_hint is given; context and y may be null.
    std::vector<dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * hint,
                                       dade_tensor * guided_hint, dade_tensor * timesteps, dade_tensor * context,
                                       dade_tensor * y);
    dade_tensor * input_hint_block_forward(DADERunnerContext * ctx, dade_tensor * hint);
    dade_tensor * resblock_forward(const std::string & name, DADERunnerContext * ctx, dade_tensor * x,
                                   dade_tensor * emb);
    dade_tensor * attention_layer_forward(const std::string & name, DADERunnerContext * ctx, dade_tensor * x,
                                          dade_tensor * context);

    // The [channels, downsampling factor] of each output, in output order.
    struct OutputShape {
        int64_t channels;
        int64_t factor;
    };
    std::vector<OutputShape> output_shapes() const;

    ControlNetConfig config;
};

class ControlNet : public DADERunner {
  public:
    // The version's layout with the file's widths; a layout no tree can be
    // built from throws BlockLoadError with the reason.
    ControlNet(dade_backend * backend, const TensorStorageMap & tensor_storage_map, ModelVersion version,
               const std::string & prefix, std::shared_ptr<DeviceResidencyManager> residency);
    ~ControlNet() override;

    std::string get_desc() override { return "control_net"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors);

    // Empty when the inputs fit the network; otherwise the reason.
    std::string check_inputs(const dv::Tensor<float> & x, const dv::Tensor<float> & hint,
                             const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                             const dv::Tensor<float> & y) const;

    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & hint,
                              const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                              const dv::Tensor<float> & y);

    // The control outputs, each of rank 4; no value on refusal or failure.
    std::optional<std::vector<dv::Tensor<float>>> compute(int n_threads, const dv::Tensor<float> & x,
                                                          const dv::Tensor<float> & hint,
                                                          const dv::Tensor<float> & timesteps,
                                                          const dv::Tensor<float> & context,
                                                          const dv::Tensor<float> & y);

    // The end of a sampling run: the cached guided hint and the last outputs
    // are dropped, so the next run encodes its own control image.
    void reset_run_state();

    ModelVersion                   version;
    ControlNetBlock                control_net;
    std::string                    prefix;
    std::vector<dade_tensor *>     controls;
    dade_tensor *                  guided_hint = nullptr;
    std::vector<dv::Tensor<float>> control_outputs;
    bool                           guided_hint_cached = false;
};
