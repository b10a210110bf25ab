// The MiniMax-H3 audio autoencoder's blocks and runner. Convolutions run
// [length, channels, items] with the time innermost (LTXV's Conv1D,
// ConvTranspose1D and anti-aliased Activation1D); the attention projection
// runs [features, frames, items]. Convolution weights may be stored in
// half precision and are widened to F32 with the signal, so a product
// never rounds its input.
#include "model/vae/minimax_h3_audio_vae/minimax_h3_audio_vae.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/diffusion/ltxv/ltxv_blocks.h"
#include "model/vae/ltx_audio_decoder.h"

#include "dade-halden.h"

#include <chrono>
#include <cmath>

namespace MiniMaxH3 {

using LTXV::Activation1D;
using LTXV::child_block;
using LTXV::Conv1D;
using LTXV::ConvTranspose1D;

namespace {

// The name must be a key the parent's constructor put in blocks, registered there as a Conv1D. The
// same key places the weights under the parent's prefix, so renaming one side breaks the other or
// the loading.
dade_tensor * conv(DADEBlock & parent, const std::string & name, DADERunnerContext * ctx, dade_tensor * x) {
    return child_block<Conv1D>(parent, name)->forward(ctx, x);
}

// For children reached only through the one-tensor forward, whatever their concrete type: norms,
// activations, Linear and the transposed convolutions all pass through here.
dade_tensor * unary(DADEBlock & parent, const std::string & name, DADERunnerContext * ctx, dade_tensor * x) {
    return child_block<UnaryBlock>(parent, name)->forward(ctx, x);
}

// [n, C, 1, 1] view of a per-channel vector, for broadcasting over time and items.
dade_tensor * per_channel(dade_context * c, dade_tensor * v) {
    // A length of 1 on the time axis lets one value serve every frame: a vector of 32 becomes [1,
    // 32, 1, 1] and broadcasts against [T, 32, items].
    return dade_reshape_4d(c, v, 1, dade_nelements(v), 1, 1);
}

}  // namespace

// -- the encoder --

void AudioSnake1D::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // The storage map is ignored, so alpha is declared F32 whatever type the stored tensor has.
    // Its shape is one learned value per channel.
    params["alpha"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 1, channels, 1);
}

// Computes x + sin²(alpha·x) / (alpha + 1e-9) for each channel. With alpha = 1 and x = 1.571 the
// sine is 1, so the result is 2.571.
dade_tensor * AudioSnake1D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c     = ctx->dade_ctx;
    dade_tensor *  alpha = per_channel(c, params["alpha"]);
    // A one-element tensor that broadcasts over the channels. It keeps an alpha of exactly 0 from
    // dividing 0 by 0: the sine term is then 0 / 1e-9 = 0 and x passes through unchanged.
    dade_tensor *  eps   = dade_ext_scale(c, dade_ext_ones(c, 1, 1, 1, 1), 1e-9f, false);
    dade_tensor *  s     = dade_sqr(c, dade_sin(c, dade_mul(c, dade_ext_cont(c, x), alpha)));
    return dade_add(c, x, dade_div(c, s, dade_add(c, alpha, eps)));
}

// The padding of 3 * dilation keeps the length, which the residual sum needs. A kernel of 7
// reaches over 6 * dilation extra samples, half on each side: dilation 9 spans 55 samples and pads
// 27 at both ends.
AudioEncoderResidualUnit::AudioEncoderResidualUnit(int64_t channels, int dilation) : channels(channels) {
    blocks["block.0"] = std::make_shared<AudioSnake1D>(channels);
    blocks["block.1"] = std::make_shared<Conv1D>(channels, channels, 7, 1, 3 * dilation, dilation, true);
    blocks["block.2"] = std::make_shared<AudioSnake1D>(channels);
    blocks["block.3"] = std::make_shared<Conv1D>(channels, channels, 1, 1, 0, 1, true);
}

// The sum takes the unit's raw input, before the first activation, so the unit only learns a
// correction to x.
dade_tensor * AudioEncoderResidualUnit::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * y = unary(*this, "block.0", ctx, x);
    y               = conv(*this, "block.1", ctx, y);
    y               = unary(*this, "block.2", ctx, y);
    y               = conv(*this, "block.3", ctx, y);
    if (x->ne[0] != y->ne[0]) {
        // a guard: with these paddings the lengths agree
        const int64_t p = (x->ne[0] - y->ne[0]) / 2;
        x               = dade_ext_slice(ctx->dade_ctx, x, 0, p, x->ne[0] - p, true);
    }
    return dade_add(ctx->dade_ctx, x, y);
}

// The argument is the output width; the residual units run at half of it, and only the last
// convolution widens the signal and shortens it.
AudioEncoderBlock::AudioEncoderBlock(int64_t channels, int32_t stride) : channels(channels) {
    const int64_t half = channels / 2;
    blocks["block.0"]  = std::make_shared<AudioEncoderResidualUnit>(half, 1);
    blocks["block.1"]  = std::make_shared<AudioEncoderResidualUnit>(half, 3);
    blocks["block.2"]  = std::make_shared<AudioEncoderResidualUnit>(half, 9);
    blocks["block.3"]  = std::make_shared<AudioSnake1D>(half);
    // Rounding up matters for odd strides. With stride 5 the kernel is 10 and the padding 3, so
    // 100 samples give (100 + 6 - 10) / 5 + 1 = 20 after integer division. A length that is a
    // multiple of the stride is divided exactly.
    const int padding  = int(std::ceil(float(stride) * 0.5f));
    blocks["block.4"]  = std::make_shared<Conv1D>(half, channels, 2 * stride, stride, padding, 1, true);
}

dade_tensor * AudioEncoderBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    for (int i = 0; i < 3; ++i) {
        x = child_block<AudioEncoderResidualUnit>(*this, "block." + std::to_string(i))->forward(ctx, x);
    }
    x = unary(*this, "block.3", ctx, x);
    return conv(*this, "block.4", ctx, x);
}

// Width doubles in each of the five blocks, 64 to 2048, and the attention projection has 2048
// hard-coded as its input width. Changing the number of blocks or the first width therefore means
// changing that block too.
AudioEncoder::AudioEncoder() {
    blocks["block.0"] = std::make_shared<Conv1D>(1, 64, 7, 1, 3, 1, true);
    int64_t width     = 64;
    for (int i = 1; i <= 5; ++i) {
        width *= 2;
        blocks["block." + std::to_string(i)] = std::make_shared<AudioEncoderBlock>(width, strides[size_t(i - 1)]);
    }
    blocks["block.6"] = std::make_shared<AudioSnake1D>(width);
    blocks["block.7"] = std::make_shared<Conv1D>(width, width, 3, 1, 1, 1, true);
}

dade_tensor * AudioEncoder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    x = conv(*this, "block.0", ctx, x);
    for (int i = 1; i <= 5; ++i) {
        x = child_block<AudioEncoderBlock>(*this, "block." + std::to_string(i))->forward(ctx, x);
    }
    x = unary(*this, "block.6", ctx, x);
    return conv(*this, "block.7", ctx, x);
}

// -- the attention projection --

AudioCausalAttention::AudioCausalAttention() {
    // 6144 is three times 2048, so one product yields query, key and value together. The layer has
    // no bias because the three biases are separate parameters, added after the split.
    blocks["qkv"]  = std::make_shared<Linear>(2048, 6144, false);
    blocks["proj"] = std::make_shared<Linear>(32, 32, true);
}

// These names are the ones forward looks up, and each vector covers the full 2048 features, before
// the split into heads.
void AudioCausalAttention::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    for (const char * name : { "q_bias", "zero_k_bias", "v_bias" }) {
        params[name] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 2048);
    }
}

// Takes [2048, T, B] and returns [32, T, B]. The heads are not joined by a wide output layer; they
// are averaged down to 32 features, and proj then mixes only those.
dade_tensor * AudioCausalAttention::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c   = ctx->dade_ctx;
    const int64_t  T   = x->ne[1];
    const int64_t  B   = x->ne[2];
    dade_tensor *  qkv = unary(*this, "qkv", ctx, x);
    // The order of the three chunks is fixed by the weights: features 0-2047 are the query,
    // 2048-4095 the key and 4096-6143 the value.
    auto           qs  = dade_ext_chunk(c, qkv, 3, 0, true);
    auto bias = [&](dade_tensor * t, const char * name) {
        // The bias has length 1 on the frame and item axes, so the same 2048 values are added to
        // every frame.
        return dade_add(c, t, dade_reshape_4d(c, params[name], 2048, 1, 1, 1));
    };
    dade_tensor * q    = bias(qs[0], "q_bias");
    dade_tensor * k    = bias(qs[1], "zero_k_bias");
    dade_tensor * v    = bias(qs[2], "v_bias");
    // every earlier frame stays visible: a causal mask without a window
    dade_tensor * mask = dade_diag_mask_inf(c, dade_ext_zeros(c, T, T, 1, 1), 0);
    // Eight heads of 256 features each. In the mask, row t is 0 up to column t and minus infinity
    // after it: with T = 3, frame 0 sees only itself and frame 2 sees all three.
    dade_tensor * a    = dade_ext_attention_ext(ctx, q, k, v, 8, mask, false, ctx->flash_attn_enabled, 1.0f, nullptr);
    // [2048, T, B] head-major: the heads' mean, then the mean of each run
    // of eight features
    a = dade_ext_cont(c, dade_permute(c, dade_reshape_4d(c, a, 256, 8, T, B), 1, 0, 2, 3));  // [8, 256, T, B]
    // dade_mean averages along the first axis, which is why the permute above moved the heads
    // there.
    a = dade_mean(c, a);                                                                     // [1, 256, T, B]
    // The 256 features are regrouped as 32 runs of 8. Output feature 0 is thus the mean of
    // features 0-7 over all eight heads, 64 values in total, and feature 31 covers 248-255.
    a = dade_mean(c, dade_reshape_4d(c, a, 8, 32, T, B));                                    // [1, 32, T, B]
    a = dade_reshape_3d(c, a, 32, T, B);
    return unary(*this, "proj", ctx, a);
}

AudioGeGLUMLP::AudioGeGLUMLP(int64_t width, int64_t hidden) {
    blocks["norm"] = std::make_shared<LayerNorm>(width, 1e-5f);
    blocks["w0"]   = std::make_shared<Linear>(width, hidden, true);
    blocks["w1"]   = std::make_shared<Linear>(width, hidden, true);
    blocks["w2"]   = std::make_shared<Linear>(hidden, width, true);
}

// The GELU of w0 gates the plain output of w1, element by element, so both must have the hidden
// width. The input is normalised here once for both branches; the residual sum is left to the
// caller.
dade_tensor * AudioGeGLUMLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  n = unary(*this, "norm", ctx, x);
    dade_tensor *  g = dade_ext_gelu(c, unary(*this, "w0", ctx, n), true);
    return unary(*this, "w2", ctx, dade_mul(c, g, unary(*this, "w1", ctx, n)));
}

AudioAttentionProjection::AudioAttentionProjection() {
    blocks["norm1"] = std::make_shared<LayerNorm>(2048, 1e-5f);
    blocks["attn"]  = std::make_shared<AudioCausalAttention>();
    blocks["proj"]  = std::make_shared<Linear>(2048, 32, true);
    blocks["norm3"] = std::make_shared<LayerNorm>(2048, 1e-5f);
    blocks["norm2"] = std::make_shared<LayerNorm>(32, 1e-5f);
    blocks["mlp"]   = std::make_shared<AudioGeGLUMLP>(32, 64);
}

// The input cannot serve as its own shortcut, since the width falls from 2048 to 32.
// proj(norm3(x)) takes that place, and the attention branch reads x through its own norm1. From h
// on the width is 32 and the MLP has an ordinary residual.
dade_tensor * AudioAttentionProjection::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  s = unary(*this, "proj", ctx, unary(*this, "norm3", ctx, x));
    dade_tensor *  h =
        dade_add(c, s, child_block<AudioCausalAttention>(*this, "attn")->forward(ctx, unary(*this, "norm1", ctx, x)));
    return dade_add(c, h, child_block<AudioGeGLUMLP>(*this, "mlp")->forward(ctx, unary(*this, "norm2", ctx, h)));
}

// -- the vocoder --

AudioAMPBlock::AudioAMPBlock(int64_t channels, int kernel, const std::array<int32_t, 3> & dilations) :
    channels(channels) {
    // Both paddings keep the length for odd kernels, so each pass can add its result to x. For
    // kernel 7 and dilation 3 the first convolution pads 3 * 6 / 2 = 9 on each side; the second,
    // undilated, pads 7 / 2 = 3.
    for (int i = 0; i < 3; ++i) {
        const int d                                   = dilations[size_t(i)];
        blocks["activations." + std::to_string(2 * i)]     = std::make_shared<Activation1D>(channels);
        blocks["activations." + std::to_string(2 * i + 1)] = std::make_shared<Activation1D>(channels);
        blocks["convs1." + std::to_string(i)] =
            std::make_shared<Conv1D>(channels, channels, kernel, 1, d * (kernel - 1) / 2, d, true);
        blocks["convs2." + std::to_string(i)] = std::make_shared<Conv1D>(channels, channels, kernel, 1, kernel / 2, 1, true);
    }
}

// Activations are numbered in the order they run, two per pass: pass 1 uses activations 2 and 3
// around convs1.1 and convs2.1. Each pass starts from the sum left by the one before.
dade_tensor * AudioAMPBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        dade_tensor *     h = unary(*this, "activations." + std::to_string(2 * i), ctx, x);
        h                   = conv(*this, "convs1." + n, ctx, h);
        h                   = unary(*this, "activations." + std::to_string(2 * i + 1), ctx, h);
        h                   = conv(*this, "convs2." + n, ctx, h);
        x                   = dade_add(ctx->dade_ctx, x, h);
    }
    return x;
}

BigVGAN::BigVGAN() {
    static constexpr int                     res_kernels[3] = { 3, 7, 11 };
    static constexpr std::array<int32_t, 3>  dilations      = { 1, 3, 5 };
    blocks["conv_pre"]                                      = std::make_shared<Conv1D>(2048, 1024, 7, 1, 3, 1, true);
    int64_t in                                              = 1024;
    // The width halves per stage, 512, 256 and so on. The layers after the loop expect 8 channels,
    // which is 512 >> 6, so kernels and rates must describe seven stages. The padding makes each
    // stage multiply the length by exactly its rate when kernel minus rate is even: kernel 8 and
    // rate 4 pad 2, giving (L - 1) * 4 - 4 + 8 = 4L.
    for (size_t i = 0; i < kernels.size(); ++i) {
        const int64_t out                          = int64_t(512) >> i;
        blocks["ups." + std::to_string(i) + ".0"] = std::make_shared<ConvTranspose1D>(
            in, out, kernels[i], rates[i], (kernels[i] - rates[i]) / 2, true);
        for (size_t j = 0; j < 3; ++j) {
            // Residual blocks have one flat index across stages: stage 2 owns 6, 7 and 8. The
            // forward pass computes the same index.
            blocks["resblocks." + std::to_string(3 * i + j)] =
                std::make_shared<AudioAMPBlock>(out, res_kernels[j], dilations);
        }
        in = out;
    }
    blocks["activation_post"] = std::make_shared<Activation1D>(8);
    blocks["conv_post"]       = std::make_shared<Conv1D>(8, 1, 7, 1, 3, 1, false);
}

dade_tensor * BigVGAN::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    x                = conv(*this, "conv_pre", ctx, x);
    for (size_t i = 0; i < kernels.size(); ++i) {
        x               = unary(*this, "ups." + std::to_string(i) + ".0", ctx, x);
        dade_tensor * s = nullptr;
        // The three blocks run side by side on the same x, each with another kernel size, and
        // their outputs are averaged rather than chained.
        for (size_t j = 0; j < 3; ++j) {
            dade_tensor * r = child_block<AudioAMPBlock>(*this, "resblocks." + std::to_string(3 * i + j))->forward(ctx, x);
            s               = s == nullptr ? r : dade_add(c, s, r);
        }
        x = dade_ext_scale(c, s, 0.33333334f, false);
    }
    x = unary(*this, "activation_post", ctx, x);
    x = conv(*this, "conv_post", ctx, x);
    // A hard limit to the sample range: values inside [-1, 1] are left untouched, with no
    // squashing near the ends.
    return dade_clamp(c, x, -1.0f, 1.0f);
}

// -- the root block --

AudioVAE::AudioVAE(bool decode_only) : decode_only(decode_only) {
    // A decode-only model declares no encoder blocks, so their weights are neither allocated nor
    // looked up. encode must not be called on such a model; the runner checks this first.
    if (!decode_only) {
        blocks["encoder"]   = std::make_shared<AudioEncoder>();
        blocks["pre_block"] = std::make_shared<AudioAttentionProjection>();
        blocks["mean_proj"] = std::make_shared<Conv1D>(kLatentChannels, kLatentChannels, 1, 1, 0, 1, true);
        blocks["logs_proj"] = std::make_shared<Conv1D>(kLatentChannels, kLatentChannels, 1, 1, 0, 1, true);
    }
    blocks["dec_in_proj"] = std::make_shared<Conv1D>(kLatentChannels, 2048, 1, 1, 0, 1, true);
    blocks["decoder"]     = std::make_shared<BigVGAN>();
}

// Declared in both modes, because decode needs these statistics as much as encode does.
void AudioVAE::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["latents_mean"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, kLatentChannels);
    params["latents_std"]  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, kLatentChannels);
}

dade_tensor * AudioVAE::encode(DADERunnerContext * ctx, dade_tensor * w) {
    dade_context * c = ctx->dade_ctx;
    DADE_ASSERT(w->ne[1] * w->ne[2] * w->ne[3] == 2 && "waveform->ne[1] * waveform->ne[2] * waveform->ne[3] == 2");
    dade_tensor * x = dade_reshape_3d(c, dade_ext_cont(c, w), w->ne[0], 1, w->ne[2] * w->ne[3]);
    // The two waveform channels travel as two items of a batch, so they share weights and are
    // never mixed.
    x               = child_block<AudioEncoder>(*this, "encoder")->forward(ctx, x);                 // [T, 2048, 2]
    // The projection's Linear layers act on the innermost axis, so features must come first. The
    // order is turned back below for mean_proj, which wants time innermost.
    x               = dade_ext_cont(c, dade_permute(c, x, 1, 0, 2, 3));                            // [2048, T, 2]
    x               = child_block<AudioAttentionProjection>(*this, "pre_block")->forward(ctx, x);  // [32, T, 2]
    x               = dade_ext_cont(c, dade_permute(c, x, 1, 0, 2, 3));                            // [T, 32, 2]
    // the mean of the latent distribution: logs_proj is never evaluated,
    // so an encode is deterministic
    x = conv(*this, "mean_proj", ctx, x);
    // Each latent channel is normalised with its stored mean and deviation; decode applies the
    // exact inverse. With mean 0.5 and deviation 2, a value of 2.5 becomes 1 here and 2.5 again
    // there.
    x = dade_div(c, dade_sub(c, x, per_channel(c, params["latents_mean"])), per_channel(c, params["latents_std"]));
    return dade_ext_cont(c, dade_permute(c, x, 0, 2, 1, 3));  // [T, 2, 32]
}

// Undoes encode's last two steps in reverse order, first the axis swap and then the normalisation.
// The statistics broadcast along the second axis, so the latent channels have to be back there
// before they are applied.
dade_tensor * AudioVAE::decode(DADERunnerContext * ctx, dade_tensor * z) {
    dade_context * c = ctx->dade_ctx;
    DADE_ASSERT(z->ne[1] == 2 && z->ne[2] == kLatentChannels && "latent->ne[1] == 2 && latent->ne[2] == kLatentChannels");
    dade_tensor * x = dade_ext_cont(c, dade_permute(c, z, 0, 2, 1, 3));  // [T, 32, 2, 1]
    x = dade_add(c, dade_mul(c, x, per_channel(c, params["latents_std"])), per_channel(c, params["latents_mean"]));
    const int64_t T = x->ne[0];
    const int64_t n = x->ne[2] * x->ne[3];
    x               = dade_reshape_3d(c, x, T, kLatentChannels, n);
    dade_tensor * out = nullptr;
    // Each item gets its own run through the decoder within the same graph, sharing the weights,
    // and the waveforms are joined on the item axis in input order.
    for (int64_t i = 0; i < n; ++i) {
        dade_tensor * item = dade_ext_slice(c, x, 2, i, i + 1, true);  // [T, 32, 1]
        item               = conv(*this, "dec_in_proj", ctx, item);
        item               = child_block<BigVGAN>(*this, "decoder")->forward(ctx, item);
        out                = out == nullptr ? item : dade_concat(c, out, item, 2);
    }
    // The reshape cannot change the number of elements, so the vocoder must produce exactly
    // kHopSamples samples per latent frame: the product of its rates has to equal that constant.
    return dade_reshape_4d(c, out, kHopSamples * T, n, 1, 1);
}

// -- the runner --

AudioVAERunner::AudioVAERunner(dade_backend_t backend, const TensorStorageMap & tensors, const std::string & prefix,
                               std::shared_ptr<DeviceResidencyManager> residency, bool decode_only) :
    ::AudioVAERunner(backend, std::move(residency)),
    model(decode_only),
    prefix(prefix),
    decode_only(decode_only) {
    // The prefix is kept as well, since get_param_tensors must report the tensors under the same
    // names they were initialised with.
    model.init(params_ctx, tensors, prefix);
}

void AudioVAERunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    model.get_param_tensors(tensors, prefix);
}

dv::Tensor<float> AudioVAERunner::run(int n_threads, const dv::Tensor<float> & input, bool encoding) {
    const auto start     = std::chrono::steady_clock::now();
    // Captures by reference the input and the direction, so it is only valid during this call.
    auto       get_graph = [&]() -> dade_cgraph * {
        const std::vector<int64_t> & e = input.shape();
        int64_t ne[4] = { 1, 1, 1, 1 };
        // Missing dimensions stay 1 and a fifth is folded into the fourth: {100, 2, 32} becomes
        // 100, 2, 32, 1, while {a, b, c, 2, 3} ends in 6.
        for (size_t i = 0; i < e.size() && i < 5; ++i) {
            ne[std::min<size_t>(i, 3)] *= e[i];
        }
        dade_tensor * x = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
        set_backend_tensor_data(x, input.data());
        dade_cgraph *     gf  = new_graph_custom(655360);
        DADERunnerContext ctx = get_context(gf);
        dade_build_forward_expand(gf, encoding ? model.encode(&ctx, x) : model.decode(&ctx, x));
        return gf;
    };
    std::optional<dv::Tensor<float>> out = DADERunner::compute(get_graph, n_threads, false);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO(encoding ? "MiniMax-H3 audio VAE encode completed, taking %.2fs"
                      : "MiniMax-H3 audio VAE decode completed, taking %.2fs",
             ms / 1000.0);
    return restore_trailing_singleton_dims(std::move(out), 4);
}

dv::Tensor<float> AudioVAERunner::encode(int n_threads, const dv::Tensor<float> & waveform) {
    // This has to come before run, where building the graph would ask the model for blocks it
    // never created. The caller gets an empty tensor.
    if (decode_only) {
        LOG_ERROR("the MiniMax-H3 audio VAE was built decode-only, so its encoder does not exist");
        return {};
    }
    return run(n_threads, waveform, true);
}

// Needs no mode check, as the decoder blocks are built in both modes.
dv::Tensor<float> AudioVAERunner::decode(int n_threads, const dv::Tensor<float> & latent) {
    return run(n_threads, latent, false);
}

}  // namespace MiniMaxH3
