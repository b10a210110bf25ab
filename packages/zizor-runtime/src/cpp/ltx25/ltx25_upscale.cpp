// The up stage's weight check and runner.
//
// The check runs before anything is built, so a file of another kind, of
// other widths or with residual blocks the names do not hold is a refused
// load with its reason, never a block tree that cannot run.

#include "ltx25/ltx25_upscale.h"

#include <utility>

namespace Ltx25 {

// Decides whether a weight file is a spatial times-two latent upsampler that carries its own
// channel statistics, and runs such an upsampler. The check goes from the cheapest evidence to the
// most detailed, tensor names, then the detected configuration, then the block structure, and
// answers with the first reason it meets. The runner detects its configuration from the same
// weights, and its graph wraps the upsampler between undoing and redoing the per-channel
// normalisation.
std::string upscaler_refusal(const TensorStorageMap & weights, const std::string & prefix, int64_t channels) {
    for (const char * which : { "mean-of-means", "std-of-means" }) {
        const std::string name = prefix + ".per_channel_statistics." + which;
        const auto        it   = weights.find(name);
        if (it == weights.end()) {
            return "the file holds no '" + name +
                   "': the upscale un-normalizes the latent with the video VAE's statistics and normalizes its "
                   "output with them, so the up stage's file must carry a copy";
        }
        // The count must match exactly, because these values are applied one per latent channel.
        if (it->second.nelements() != LTXVAE::PerChannelStatistics::kChannels) {
            return "'" + name + "' holds " + std::to_string(it->second.nelements()) + " values, not " +
                   std::to_string(LTXVAE::PerChannelStatistics::kChannels);
        }
    }
    // Asked before the configuration is detected, so a file of another kind gets this plain reason
    // and not a message about odd widths.
    if (weights.find(prefix + ".initial_conv.weight") == weights.end()) {
        return "the file holds no '" + prefix + ".initial_conv.weight', so it is not a latent upsampler";
    }
    const auto c = LTXVUpsampler::LatentUpsamplerConfig::detect_from_weights(weights, prefix);
    if (!c.spatial_upsample || c.temporal_upsample || c.rational_resampler || c.spatial_num != 2 ||
        c.in_channels != channels) {
        // One message serves all five conditions, so it quotes the detected values beside the
        // wanted ones. The last literal is split before the 2 because a hex escape takes every hex
        // digit that follows and would swallow it.
        return "the file is a latent upsampler of " + std::to_string(c.in_channels) + " channels, spatial \xC3\x97" +
               std::to_string(c.spatial_num) + "/" + std::to_string(c.spatial_den) + ", temporal \xC3\x97" +
               std::to_string(c.temporal_up_factor) + "; the up stage runs LTX-2.5's spatial \xC3\x97" "2 upsampler of " +
               std::to_string(channels) + " channels";
    }
    return LTXVUpsampler::structure_refusal(weights, prefix, c);
}

UpscaleStageRunner::UpscaleStageRunner(dade_backend * backend, const TensorStorageMap & weights,
                                       const std::string & prefix, std::shared_ptr<DeviceResidencyManager> manager) :
    DADERunner(backend, std::move(manager)),
    prefix(prefix) {
    upsampler  = std::make_shared<LTXVUpsampler::LatentUpsampler>(
        LTXVUpsampler::LatentUpsamplerConfig::detect_from_weights(weights, prefix));
    statistics = std::make_shared<LTXVAE::PerChannelStatistics>();
    upsampler->init(params_ctx, weights, prefix);
    // The prefixes used here must stay the same as in get_param_tensors, which lists the tensors
    // under the names they are loaded by.
    statistics->init(params_ctx, weights, prefix + ".per_channel_statistics");
}

UpscaleStageRunner::~UpscaleStageRunner() = default;

void UpscaleStageRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    upsampler->get_param_tensors(tensors, prefix);
    statistics->get_param_tensors(tensors, prefix + ".per_channel_statistics");
}

dv::Tensor<float> UpscaleStageRunner::compute(int n_threads, const dv::Tensor<float> & latent) {
    auto build = [&]() -> dade_cgraph * {
        dade_cgraph * gf = new_graph_custom(10240);
        DADE_ASSERT(latent.dim() > 0 && latent.dim() <= 5);
        dade_tensor *     x   = make_optional_input(latent);
        DADERunnerContext ctx = get_context(gf);
        // Reads from the inside out: the upsampler works on un-normalised values, and its output
        // is normalised again with the same statistics, so input and output share one scale.
        dade_tensor *     out = statistics->normalize(&ctx, upsampler->forward(&ctx, statistics->un_normalize(&ctx, x)));
        dade_build_forward_expand(gf, out);
        return gf;
    };
    auto result = DADERunner::compute(build, n_threads, true, false);
    // Passes on the rank of the input, so that a trailing dimension of size 1, such as a batch of
    // one in a five-dimensional latent, is still there in the result.
    return restore_trailing_singleton_dims(std::move(result), (size_t) latent.dim());
}

}  // namespace Ltx25
