// IDOL's encoder ("vae") stage: the encoder half of a KL autoencoder, its
// quant_conv and the running statistics of a batch norm. One picture
// becomes the posterior's moments at 1/8 of its sides; on the host each
// 2 x 2 block of the mean and of the standard deviation is folded into
// channels (channel 4 z + 2 dy + dx) and normalised by the statistics, so
// the result is 128 channels at 1/16 of the sides. The mean is the stage's
// answer and the standard deviation an extra output, "posteriorStd". The
// stage never decodes.
#pragma once

#include "idol/idol_gguf_meta.h"
#include "idol/idol_runner.h"

#include "model/vae/auto_encoder_kl.h"

#include <memory>
#include <string>
#include <vector>

namespace Idol {

struct VaeParams {
    int64_t width             = 128;
    bool    linear_projection = false;
};

extern const int kVaeChMult[4];
constexpr int    kVaeResBlocks = 2;

// Statistics read back to the host; never used in a graph.
class BatchNormStats : public DADEBlock {
  public:
    explicit BatchNormStats(int64_t channels) : channels(channels) {}
    void init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;

    int64_t channels;
};

class VaeEncoderModel : public ParentBlock {
  public:
    explicit VaeEncoderModel(const VaeParams & p);
    // x [W, H, 3, 1] in [0, 1] -> [W / 8, H / 8, 64, 1]
    dade_tensor * moments(DADERunnerContext * ctx, dade_tensor * x);

    VaeParams params;
};

struct NormalisedPosterior {
    dv::Tensor<float> mean;
    dv::Tensor<float> std;
};

// Empty when the image is [W, H, 3(, 1)] with sides multiples of 16.
std::string invalid_image(const dv::Tensor<float> & image);
// Empty with *out written, else the reason (out untouched).
std::string normalise_posterior(const dv::Tensor<float> & moments, const dv::Tensor<float> & running_mean,
                                const dv::Tensor<float> & running_var, float eps, NormalisedPosterior * out);
// The chunks of the L x L scores of the middle attention under chunk_bytes.
int64_t     vae_chunks(uint64_t chunk_bytes, int64_t positions);

class VaeEncoderRunner : public StageRunner {
  public:
    VaeEncoderRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                     std::shared_ptr<DeviceResidencyManager> residency, const VaeParams & p);
    std::string get_desc() override { return "idol_vae"; }

    dv::Tensor<float> compute_moments(int n_threads, const dv::Tensor<float> & image);
    dv::Tensor<float> running_mean();
    dv::Tensor<float> running_var();
    // The largest tensor the graph may make: the budget's, else the device's
    // (0: none).
    uint64_t          byte_limit() const;

    VaeEncoderModel model;
};

// The encoder's width and projection form read off the file's tensors.
bool settle_vae_params(const TensorStorageMap & stored, const std::string & prefix, VaeParams * out,
                       std::string & error);

} // namespace Idol

namespace zedudud::idol_stage {

class IdolVaeEncoder : public IStagedAutoencoder {
  public:
    bool      check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void      build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                    bool decode_only, ModelVersion version, const SharedWeights & weights) override;
    void      set_flash_attention_enabled(bool on) override;
    void      set_conv2d_direct_enabled(bool on) override;
    void      get_param_tensors(ParamMap & params) override;
    int32_t   scale_factor() const override { return 16; }
    PrefixSet unheld_prefixes(const std::string & prefix) const override;
    HostTensor encode(int threads, const HostTensor & pixels, const dv_tiling_params_t & tiling) override;
    HostTensor decode(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling) override;
    std::vector<NamedOutput> take_extra_outputs() override;
    bool read_file_metadata(const std::string & path, std::string & error) override;
    bool read_eps(const GgufHeader & header, std::string & error);

    float                                   bn_eps        = 0.0001f;
    bool                                    eps_from_file = false;
    std::string                             prefix;
    std::shared_ptr<Idol::VaeEncoderRunner> runner;
    std::vector<NamedOutput>                extras;
};

} // namespace zedudud::idol_stage

namespace zedudud {

std::unique_ptr<IStagedAutoencoder> make_idol_autoencoder(ModelVersion version);

} // namespace zedudud
