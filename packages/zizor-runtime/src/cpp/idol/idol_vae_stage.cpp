// The encoder stage's model, runner, host normalisation and adapter.
#include "idol/idol_vae_stage.h"

#include "idol/idol_gguf_meta.h"
#include "idol/idol_stage.h"

#include "core/log.h"

#include <cmath>
#include <limits>

namespace Idol {

// Turns one image into a normalised posterior: the encoder graph produces 64 channels of moments
// at 1/8 of the sides, and host code folds and scales them into 128 channels at 1/16. The width
// and projection form are settled from the file's tensors once to check the weights and again to
// build the runner. An encode then passes through the image checks, compute_moments, the two
// statistics read back from the model's weights, and normalise_posterior. The mean is returned and
// the standard deviation waits in `extras` until take_extra_outputs collects it. The metadata has
// to be read before an encode, since the epsilon it settles goes into every channel's divisor.
const int kVaeChMult[4] = { 1, 2, 4, 4 };

namespace {

// Shared by the model's constructor, which aborts on a bad width, and settle_vae_params, which
// reports it as an error, so both state the same rule.
const char * const kWidthRule = "the encoder's first width must be a positive multiple of 32 (every GroupNorm has 32 "
                                "groups)";

} // namespace

// The stored shapes play no part here: both tensors take their length from `channels`, so a file
// of another length has to be caught by comparing shapes.
void BatchNormStats::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["running_mean"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, channels);
    params["running_var"]  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, channels);
}

VaeEncoderModel::VaeEncoderModel(const VaeParams & p) : params(p) {
    // Last guard before the blocks are made. settle_vae_params refuses the same widths with a
    // message, so a caller that settles first does not reach this abort.
    if (p.width < 32 || p.width % 32 != 0) {
        LOG_ERROR("%s: %s", "IDOL VAE", kWidthRule);
        dade_abort(__FILE__, __LINE__, "%s: invalid configuration", "IDOL VAE");
    }
    blocks["encoder"] = std::make_shared<KLEncoder>(int(p.width), std::vector<int>(kVaeChMult, kVaeChMult + 4),
                                                    kVaeResBlocks, 3, 32, true, p.linear_projection);
    // The encoder hands over 64 channels, which normalise_posterior reads as 32 of mean followed
    // by 32 of log variance.
    blocks["quant_conv"] = std::make_shared<Conv2d>(64, 64, std::pair<int, int>{ 1, 1 });
    // 128 is the channel count after the fold, 32 x 4, not the 64 of the graph's output. The block
    // is registered so that its tensors load with the model, although moments() does not run it.
    blocks["bn"]         = std::make_shared<BatchNormStats>(128);
}

dade_tensor * VaeEncoderModel::moments(DADERunnerContext * ctx, dade_tensor * x) {
    // Maps [0, 1] to [-1, 1]: a pixel of 0.25 becomes 2 x 0.25 - 1 = -0.5.
    x = dade_scale_bias(ctx->dade_ctx, x, 2.0f, -1.0f);
    return unary("quant_conv", ctx, child<KLEncoder>("encoder")->forward(ctx, x));
}

std::string invalid_image(const dv::Tensor<float> & image) {
    const std::vector<int64_t> & s = image.shape();
    if (!((s.size() == 3 && s[2] == 3) || (s.size() == 4 && s[2] == 3 && s[3] == 1))) {
        return "the image must be [W, H, 3] or [W, H, 3, 1]";
    }
    // Three halvings need multiples of 8, and the 2 x 2 fold needs the result to be even, hence
    // 16. A side of 1000 passes the first (125) but leaves an odd side to fold; 1008 gives 126 and
    // then 63.
    if (s[0] < 16 || s[1] < 16 || s[0] % 16 != 0 || s[1] % 16 != 0) {
        return "the image sides must be positive multiples of 16 (three downsamples and a 2 x 2 patchify), not " +
               std::to_string(s[0]) + " by " + std::to_string(s[1]);
    }
    return {};
}

// Works in two passes: the divisors for all 128 channels are checked and computed first, then the
// moments are folded. `out` is assigned at the very end, which is what keeps it untouched on a
// refusal.
std::string normalise_posterior(const dv::Tensor<float> & M, const dv::Tensor<float> & mean,
                                const dv::Tensor<float> & var, float eps, NormalisedPosterior * out) {
    const std::vector<int64_t> & s = M.shape();
    if (!((s.size() == 3 || (s.size() == 4 && s[3] == 1)) && s[2] == 64 && s[0] >= 2 && s[1] >= 2 && s[0] % 2 == 0 &&
          s[1] % 2 == 0)) {
        return "the moments must be [w, h, 64] with even sides";
    }
    if (mean.shape() != std::vector<int64_t>{ 128 } || var.shape() != std::vector<int64_t>{ 128 }) {
        return "the BatchNorm statistics must be [" + std::to_string(128) + "] each";
    }
    // A negative or non-finite variance would answer NaN for a whole channel.
    std::vector<float> scale(128);
    for (int c = 0; c < 128; ++c) {
        const float v = var.data()[c], m = mean.data()[c];
        // Written as a negated comparison so that NaN fails too; `v < 0` would let it through.
        if (!(v >= 0.0f) || !std::isfinite(v) || !std::isfinite(m)) {
            return "the BatchNorm's running_var and running_mean must be finite, and the variance at least 0; "
                   "channel " + std::to_string(c) + " holds " + std::to_string(m) + " and " + std::to_string(v);
        }
        // The epsilon keeps a channel of zero variance divisible: with 0.0001 its divisor is 0.01.
        scale[size_t(c)] = std::sqrt(v + eps);
    }
    const int64_t     w = s[0], h = s[1], wo = w / 2, ho = h / 2, plane = w * h, oplane = wo * ho;
    dv::Tensor<float> mu({ wo, ho, 128, 1 }), sd({ wo, ho, 128, 1 });
    const float *     m = M.data();
    for (int64_t z = 0; z < 32; ++z) {
        for (int64_t dy = 0; dy < 2; ++dy) {
            for (int64_t dx = 0; dx < 2; ++dx) {
                // The offset inside the 2 x 2 block picks the output channel. With w = h = 4, z =
                // 1, dy = 1, dx = 0 and i = j = 1, the channel is 6, the source position is 3 x 4
                // + 2 = 14 and the target is 6 x 4 + 1 x 2 + 1 = 27. The mean is then read at 16 +
                // 14 = 30 and the log variance at 33 x 16 + 14 = 542.
                const int64_t c = 4 * z + 2 * dy + dx;
                for (int64_t j = 0; j < ho; ++j) {
                    for (int64_t i = 0; i < wo; ++i) {
                        const int64_t at  = (2 * j + dy) * w + (2 * i + dx);
                        const int64_t dst = c * oplane + j * wo + i;
                        // The clamp bounds the exponential: the standard deviation before scaling
                        // stays between exp(-15) and exp(10), about 22026.
                        const float   lv  = std::min(20.0f, std::max(-30.0f, m[(32 + z) * plane + at]));
                        mu.data()[dst]    = (m[z * plane + at] - mean.data()[c]) / scale[size_t(c)];
                        // Half the log variance gives the standard deviation. It is divided by the
                        // same divisor as the mean but not shifted, because subtracting a constant
                        // does not change a spread.
                        sd.data()[dst]    = std::exp(0.5f * lv) / scale[size_t(c)];
                    }
                }
            }
        }
    }
    out->mean = std::move(mu);
    out->std  = std::move(sd);
    return {};
}

// Splits the L x L float scores by rows so that a chunk stays within B bytes; B = 0 means no
// limit. For a 1024 x 1024 image L is 16384 and the scores take 1 GiB. With B at 256 MiB, 4096
// rows of 65536 bytes fit, which gives 4 chunks. When not even one row fits, the row count is held
// at 1 and the answer is L chunks.
int64_t vae_chunks(uint64_t B, int64_t L) {
    if (B == 0 || L < 2 || 4 * uint64_t(L) * uint64_t(L) <= B) {
        return 1;
    }
    const int64_t rows = std::max<int64_t>(1, int64_t(B / (4 * uint64_t(L))));
    return std::min((L + rows - 1) / rows, L);
}

VaeEncoderRunner::VaeEncoderRunner(dade_backend * backend, const TensorStorageMap & stored,
                                   const std::string & prefix, std::shared_ptr<DeviceResidencyManager> residency,
                                   const VaeParams & p) :
    StageRunner(backend, std::move(residency), "VAE encoder"),
    model(p) {
    model.init(params_ctx, stored, prefix);
}

uint64_t VaeEncoderRunner::byte_limit() const {
    if (budget.binding_limit != 0) {
        return budget.binding_limit;
    }
    if (runtime_backend == nullptr) {
        return 0;
    }
    const size_t max = dade_backend_get_max_size(runtime_backend);
    // A backend that reports the largest size_t states no real limit, so it is turned into the 0
    // that compute_moments reads as unlimited.
    return max == std::numeric_limits<size_t>::max() ? 0 : uint64_t(max);
}

// Every refusal is logged and answered with an empty tensor, which is what encode tests for. Both
// size limits are worked out from the image's sides before the graph is run.
dv::Tensor<float> VaeEncoderRunner::compute_moments(int n_threads, const dv::Tensor<float> & image) {
    const std::string why = invalid_image(image);
    if (!why.empty()) {
        log_refusal(label, why);
        return {};
    }
    const int64_t  W = image.shape()[0], H = image.shape()[1], c = model.params.width;
    const uint64_t limit = byte_limit();
    // Bytes of a float map at full resolution with one extra row and column. At 1024 x 1024 and
    // width 128 that is 4 x 1025 x 1025 x 128 = 537,920,000. An image past the limit is refused,
    // as direct convolution would not shrink this tensor.
    const uint64_t map   = 4 * uint64_t(W + 1) * uint64_t(H + 1) * uint64_t(c);
    if (limit != 0 && map > limit) {
        log_refusal(label, "a " + std::to_string(W) + " x " + std::to_string(H) + " image makes a tensor of " +
                               std::to_string(map) + " bytes, past the " + std::to_string(limit) +
                               " the device binds");
        return {};
    }
    // A second, larger bound that does not refuse the image but selects direct convolution. At
    // 1024 x 1024 and width 128 it comes to 2,415,919,104 bytes.
    const bool    fits   = limit == 0 || 18 * uint64_t(W) * uint64_t(H) * uint64_t(c) <= limit;
    const int64_t L      = (W / 8) * (H / 8);
    const int64_t chunks = vae_chunks(budget.chunk_bytes, L);
    // The graph's size grows with the chunk count, so a small chunk budget also needs room for
    // more nodes.
    dv::Tensor<float> out = run(n_threads, size_t(3072 + 8 * chunks), [&](DADERunnerContext * ctx) {
        if (!fits) {
            // Only switched on here, never off, so an image that fits keeps whatever setting the
            // context came with.
            ctx->conv2d_direct_enabled = true;
        }
        return model.moments(ctx, make_optional_input(image));
    });
    if (out.numel() == 0) {
        return out;
    }
    // The count is checked before the reshape, which gives the flat result the [w, h, 64, 1] form
    // that normalise_posterior requires.
    if (out.numel() != 64 * L) {
        log_refusal(label, "the graph answered " + std::to_string(out.numel()) + " floats, not " +
                               std::to_string(64 * L));
        return {};
    }
    out.reshape_({ W / 8, H / 8, 64, 1 });
    return out;
}

dv::Tensor<float> VaeEncoderRunner::running_mean() {
    DADEBlock * bn = model.blocks.at("bn").get();
    return read_weight(bn->params["running_mean"], "bn.running_mean", { 128 }, "it is the BatchNorm's");
}

dv::Tensor<float> VaeEncoderRunner::running_var() {
    DADEBlock * bn = model.blocks.at("bn").get();
    return read_weight(bn->params["running_var"], "bn.running_var", { 128 }, "it is the BatchNorm's");
}

// Reads the dimensions from tensor shapes, not from metadata. `out` is written on success alone.
bool settle_vae_params(const TensorStorageMap & stored, const std::string & prefix, VaeParams * out,
                       std::string & error) {
    const std::string p  = prefix + ".";
    auto              in = stored.find(p + "encoder.conv_in.weight");
    if (in == stored.end() || in->second.n_dims != 4) {
        error = "holds no encoder (" + p +
                "encoder.conv_in.weight): IDOL's VAE stage is the encoder, quant_conv and the BatchNorm's "
                "statistics, and a file of a decoder alone is not it";
        return false;
    }
    VaeParams v;
    // The last dimension of a convolution weight is its output channels, so conv_in states the
    // encoder's first width.
    v.width          = in->second.ne[3];
    auto proj        = stored.find(p + "encoder.mid.attn_1.proj_out.weight");
    // A linear projection is stored as a matrix and a convolution with four dimensions, so the
    // rank tells them apart. A missing tensor counts as the convolution form.
    v.linear_projection = proj != stored.end() && proj->second.n_dims == 2;
    if (v.width < 32 || v.width % 32 != 0) {
        error = std::string("the settled dimensions cannot be built: ") + kWidthRule;
        return false;
    }
    *out = v;
    return true;
}

} // namespace Idol

namespace zedudud::idol_stage {

bool IdolVaeEncoder::check_weights(const TensorStorageMap & stored, const std::string & p, std::string & error) {
    Idol::VaeParams v;
    if (!Idol::settle_vae_params(stored, p, &v, error)) {
        return false;
    }
    std::vector<std::string> names;
    return match_built_shapes<Idol::VaeEncoderModel>(512, stored, p, names, error, v);
}

// Settles the parameters again from the tensors instead of keeping those of check_weights, and
// asserts success because a file that fails should have been refused there. The flag and the
// version are ignored.
void IdolVaeEncoder::build(dade_backend * backend, const TensorStorageMap & stored, const std::string & p, bool,
                           ModelVersion, const SharedWeights & weights) {
    Idol::VaeParams v;
    std::string     error;
    const bool      settled = Idol::settle_vae_params(stored, p, &v, error);
    DADE_ASSERT(settled);
    prefix = p;
    // Drops this object's hold on the old runner before the new one is made, so that it does not
    // keep both sets of weights alive.
    runner.reset();
    runner = std::make_shared<Idol::VaeEncoderRunner>(backend, stored, p, weights, v);
    LOG_INFO("IDOL VAE: BatchNorm eps %g, %s", double(bn_eps),
             eps_from_file ? "the file's idol.vae.batch_norm_eps" : "AutoencoderKLFlux2's default (the file states none)");
}

// This setter and the two methods after it use the runner directly, so build has to come first.
void IdolVaeEncoder::set_flash_attention_enabled(bool on) {
    runner->flash_attn_enabled = on;
}

void IdolVaeEncoder::set_conv2d_direct_enabled(bool on) {
    runner->conv2d_direct_enabled = on;
}

void IdolVaeEncoder::get_param_tensors(ParamMap & params) {
    runner->model.get_param_tensors(params, prefix);
}

// Names the parts of a complete autoencoder file that the model above has no block for.
PrefixSet IdolVaeEncoder::unheld_prefixes(const std::string & p) const {
    return { p + ".decoder", p + ".post_quant_conv", p + ".bn.num_batches_tracked" };
}

HostTensor IdolVaeEncoder::encode(int threads, const HostTensor & pixels, const dv_tiling_params_t &) {
    // The scan comes before the graph, since one NaN or infinity in the pixels could spread
    // through the whole result.
    const int64_t at = first_non_finite(pixels);
    if (at >= 0) {
        Idol::log_refusal(runner->label, non_finite("the image", at));
        return {};
    }
    const dv::Tensor<float> M = runner->compute_moments(threads, pixels);
    if (M.numel() == 0) {
        return {};
    }
    const dv::Tensor<float>   mean = runner->running_mean(), var = runner->running_var();
    Idol::NormalisedPosterior posterior;
    const std::string         reason = Idol::normalise_posterior(M, mean, var, bn_eps, &posterior);
    if (!reason.empty()) {
        LOG_ERROR("IDOL VAE encoder: %s", reason.c_str());
        return {};
    }
    extras.clear();
    NamedOutput o;
    o.name  = "posteriorStd";
    o.shape = posterior.std.shape();
    o.data.assign(posterior.std.data(), posterior.std.data() + posterior.std.numel());
    extras.push_back(std::move(o));
    // The explicit move is needed: a member of a local is not moved by a plain return and would be
    // copied.
    return std::move(posterior.mean);
}

HostTensor IdolVaeEncoder::decode(int, const HostTensor &, const dv_tiling_params_t &) {
    LOG_ERROR("IDOL's VAE encodes only: it has no decoder (IDOL never decodes an image, and its stage file drops the "
              "decoder)");
    return {};
}

// Hands the outputs over once; a second call without another encode answers an empty list.
std::vector<NamedOutput> IdolVaeEncoder::take_extra_outputs() {
    std::vector<NamedOutput> out = std::move(extras);
    extras.clear();
    return out;
}

bool IdolVaeEncoder::read_file_metadata(const std::string & path, std::string & error) {
    // Both fields go back to their defaults first, so a file without the key does not inherit the
    // epsilon of one read earlier.
    bn_eps        = 0.0001f;
    eps_from_file = false;
    return read_header(path, error, [&](const GgufHeader & header) { return read_eps(header, error); });
}

bool IdolVaeEncoder::read_eps(const GgufHeader & header, std::string & error) {
    const int64_t key = gguf_find_key(header.get(), "idol.vae.batch_norm_eps");
    // A missing key is not an error: the default stays and eps_from_file stays false, which the
    // log line in build reports.
    if (key < 0) {
        return true;
    }
    KvNumber v;
    if (!header.number(key, v, error)) {
        return false;
    }
    if (!(v.real > 0.0) || !std::isfinite(v.real)) {
        error = "the file's idol.vae.batch_norm_eps is " + std::to_string(v.real) + "; it must be a positive number";
        return false;
    }
    bn_eps        = float(v.real);
    eps_from_file = true;
    return true;
}

} // namespace zedudud::idol_stage

namespace zedudud {

std::unique_ptr<IStagedAutoencoder> make_idol_autoencoder(ModelVersion) {
    return std::make_unique<idol_stage::IdolVaeEncoder>();
}

} // namespace zedudud
