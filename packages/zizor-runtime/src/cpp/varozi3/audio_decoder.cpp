// The Varozi3-Nano audio decoder's blocks, model and chunked runner.
//
// Each upsampling block multiplies the length by its stride exactly: the
// transposed convolution of kernel 2s runs without padding and is then
// cropped to T * s samples, because the tensor library's operation takes no
// padding of its own. A chunk decodes its frames with their context and
// keeps only its own samples; chunks join without crossfade.
//
// The convolutions build their patch matrices in 32-bit floats: the samples
// end up rounded to 16 bits, and a half-precision patch matrix would round
// every activation to 11.

#include "varozi3/audio_decoder.h"

#include "core/log.h"

#include "dade-backend.h"

#include <algorithm>
#include <cstring>

namespace Varozi3 {

namespace {

// Widths are read from the end of this table, strides from the start of theirs: at base 320 the
// widths run 5120, 2560, 1280, 640, 320, 320. The strides multiply to 8 * 6 * 5 * 4 * 2 = 1920,
// which kAudioHop repeats as a constant, so the two must change together.
const int64_t kMultipliers[6] = { 1, 1, 2, 4, 8, 16 };
const int32_t kStrides[5]     = { 8, 6, 5, 4, 2 };

// A missing name throws in at(), but the cast is unchecked: the named child must derive from
// UnaryBlock.
dade_tensor * apply(const DADEBlock & parent, const char * name, DADERunnerContext * ctx, dade_tensor * x) {
    return static_cast<UnaryBlock *>(parent.blocks.at(name).get())->forward(ctx, x);
}

}  // namespace

AudioDims audio_dims_from(const TensorStorageMap & stored, const std::string & prefix) {
    // Far above the published base (320); a claim beyond it keeps the
    // default, and loading then names the tensor that disagrees.
    constexpr int64_t kMaxBase = int64_t(1) << 12;
    AudioDims         dims;
    const auto        it = stored.find((prefix.empty() ? "" : prefix + ".") + "decoder.conv1.weight");
    if (it == stored.end() || it->second.n_dims != 3) {
        return dims;
    }
    // ne[2] is the convolution's output width, which the model sets to 16 times the base: a stored
    // 5120 gives 320, while 5128 is no multiple of 16 and leaves the default.
    const int64_t out = it->second.ne[2];
    if (out > 0 && out % 16 == 0 && out / 16 <= kMaxBase) {
        dims.channel_base = out / 16;
    }
    return dims;
}

std::vector<AudioBlockSpec> audio_blocks(const AudioDims & dims) {
    std::vector<AudioBlockSpec> out;
    for (int i = 0; i < 5; ++i) {
        // Block 0 goes from base * 16 to base * 8. A block's output width and the next block's
        // input width read the same table entry, so neighbours fit.
        out.push_back({ dims.channel_base * kMultipliers[5 - i], dims.channel_base * kMultipliers[4 - i], kStrides[i] });
    }
    return out;
}

// ---- blocks ---------------------------------------------------------------

void Snake::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // The leading 1 lets one value per channel broadcast over the time axis of x [T, C].
    params["alpha"]    = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1, channels);
    params["inv_beta"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1, channels);
}

dade_tensor * Snake::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  s = dade_sqr(c, dade_sin(c, dade_mul(c, x, params["alpha"])));
    return dade_add(c, x, dade_mul(c, s, params["inv_beta"]));
}

// The padding rounds up, and the output padding makes up the difference for odd strides. Stride 8
// gives kernel 16, padding 4 and output padding 0; stride 5 gives 10, 3 and 1.
ConvTranspose1d::ConvTranspose1d(int64_t in_channels, int64_t out_channels, int32_t stride) :
    in_channels(in_channels),
    out_channels(out_channels),
    stride(stride),
    kernel(2 * stride),
    padding((stride + 1) / 2),
    output_padding(stride % 2) {}

void ConvTranspose1d::init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) {
    const dade_type wtype = block_storage_type(stored, prefix + "weight", DADE_TYPE_F16);
    params["weight"]      = dade_new_tensor_3d(ctx, wtype, kernel, out_channels, in_channels);
    params["bias"]        = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_channels);
}

dade_tensor * ConvTranspose1d::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  w = params["weight"];
    if (!dade_is_contiguous(x)) {
        x = dade_cont(c, x);
    }
    dade_tensor * y = dade_conv_transpose_1d(c, w, x, stride, 0, 1);
    // If the backend cannot run the operation on the stored weight type, it is rebuilt with the
    // weight cast to 32 bits. The first y is then unreachable from the result and does not enter
    // the graph.
    if (w->type != DADE_TYPE_F32 && ctx->backend != nullptr && !dade_backend_supports_op(ctx->backend, y)) {
        y = dade_conv_transpose_1d(c, dade_cast(c, w, DADE_TYPE_F32), x, stride, 0, 1);
    }
    // The uncropped length is (T - 1) * s + 2s. For T = 10 and s = 5 that is 55, and 55 + 1 - 6 =
    // 50 = T * s.
    const int64_t length = y->ne[0] + output_padding - 2 * padding;
    // The view starts padding samples in: at stride 5 three samples go from the front and two from
    // the end. Its rows still lie the uncropped length apart, hence the copy into a contiguous
    // tensor.
    y = dade_cont(c, dade_view_2d(c, y, length, y->ne[1], y->nb[1], size_t(padding) * y->nb[0]));
    return dade_add(c, y, dade_reshape_2d(c, params["bias"], 1, out_channels));
}

AudioResidualUnit::AudioResidualUnit(int64_t channels, int dilation) {
    blocks["snake1"] = std::make_shared<Snake>(channels);
    // Kernel 7 at dilation d spans 6d + 1 samples, so a padding of 3d keeps the length, which the
    // residual addition in forward needs: d = 9 pads 27.
    blocks["conv1"]  = std::make_shared<Conv1d>(channels, channels, 7, 1, 3 * dilation, dilation, true, 1, true);
    blocks["snake2"] = std::make_shared<Snake>(channels);
    blocks["conv2"]  = std::make_shared<Conv1d>(channels, channels, 1, 1, 0, 1, true, 1, true);
}

dade_tensor * AudioResidualUnit::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * y = x;
    for (const char * name : { "snake1", "conv1", "snake2", "conv2" }) {
        y = apply(*this, name, ctx, y);
    }
    return dade_add(ctx->dade_ctx, x, y);
}

// The Snake still works at the input width; the transposed convolution changes width and length,
// and the units follow at the output width. With dilations 1, 3 and 9 they reach 3 + 9 + 27 = 39
// samples to either side.
AudioDecoderBlock::AudioDecoderBlock(const AudioBlockSpec & spec) {
    blocks["snake1"]    = std::make_shared<Snake>(spec.in_channels);
    blocks["conv_t1"]   = std::make_shared<ConvTranspose1d>(spec.in_channels, spec.out_channels, spec.stride);
    blocks["res_unit1"] = std::make_shared<AudioResidualUnit>(spec.out_channels, 1);
    blocks["res_unit2"] = std::make_shared<AudioResidualUnit>(spec.out_channels, 3);
    blocks["res_unit3"] = std::make_shared<AudioResidualUnit>(spec.out_channels, 9);
}

dade_tensor * AudioDecoderBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    for (const char * name : { "snake1", "conv_t1", "res_unit1", "res_unit2", "res_unit3" }) {
        x = apply(*this, name, ctx, x);
    }
    return x;
}

AudioDecoderModel::AudioDecoderModel(const AudioDims & dims) : dims(dims) {
    const std::vector<AudioBlockSpec> specs = audio_blocks(dims);
    blocks["decoder.conv1"] = std::make_shared<Conv1d>(kSoundDim, specs.front().in_channels, 7, 1, 3, 1, true, 1, true);
    for (size_t i = 0; i < specs.size(); ++i) {
        blocks["decoder.block." + std::to_string(i)] = std::make_shared<AudioDecoderBlock>(specs[i]);
    }
    blocks["decoder.snake1"] = std::make_shared<Snake>(specs.back().out_channels);
    blocks["decoder.conv2"]  = std::make_shared<Conv1d>(specs.back().out_channels, kAudioChannels, 7, 1, 3, 1, false, 1,
                                                        true);
}

dade_tensor * AudioDecoderModel::forward(DADERunnerContext * ctx, dade_tensor * x) {
    x = apply(*this, "decoder.conv1", ctx, x);
    for (size_t i = 0; i < audio_blocks(dims).size(); ++i) {
        x = apply(*this, ("decoder.block." + std::to_string(i)).c_str(), ctx, x);
    }
    x = apply(*this, "decoder.snake1", ctx, x);
    x = apply(*this, "decoder.conv2", ctx, x);
    return dade_clamp(ctx->dade_ctx, x, -1.0f, 1.0f);
}

// ---- runner ---------------------------------------------------------------

AudioDecoderRunner::AudioDecoderRunner(dade_backend * backend, const TensorStorageMap & stored,
                                       const std::string & prefix, std::shared_ptr<DeviceResidencyManager> residency) :
    DADERunner(backend, std::move(residency)),
    dims(audio_dims_from(stored, prefix)),
    prefix(prefix),
    model(dims) {
    // dims is declared before model in the class, so the widths are settled before the model is
    // built from them. Reordering those members would break this.
    model.init(params_ctx, stored, prefix);
}

void AudioDecoderRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    model.get_param_tensors(tensors, prefix);
}

dv::Tensor<float> AudioDecoderRunner::decode_window(int n_threads, const dv::Tensor<float> & window) {
    auto get_graph = [&]() -> dade_cgraph * {
        dade_cgraph * gf = new_graph_custom(kAudioGraphNodes);
        dade_tensor * x  = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, window.shape(0), kSoundDim);
        set_backend_tensor_data(x, window.data());
        DADERunnerContext ctx = get_context(gf);
        dade_build_forward_expand(gf, model.forward(&ctx, x));
        return gf;
    };
    std::optional<dv::Tensor<float>> out = DADERunner::compute(get_graph, n_threads, true);
    // A failed graph becomes an empty tensor, which decode recognises by its sample count, since a
    // window holds at least one frame.
    return out ? std::move(*out) : dv::Tensor<float>();
}

// With T = 100 and chunk_frames = 40 the loop keeps frames 0-39, 40-79 and 80-99, decoded from the
// windows 0-51, 28-91 and 68-99.
dv::Tensor<float> AudioDecoderRunner::decode(int n_threads, const dv::Tensor<float> & latents, int64_t chunk_frames) {
    const std::vector<int64_t> & e = latents.shape();
    if (e.size() != 2 || e[1] != kSoundDim || e[0] < 1) {
        LOG_ERROR("Varozi3 audio decoder: expects [T, 64] latents");
        return {};
    }
    const int64_t T = e[0];
    // The waveform is allocated whole: a clip past the cap is refused first.
    if (T > kMaxSoundFrames) {
        LOG_ERROR("Varozi3 audio decoder: %lld latent frames are more than %lld (one hour of sound)", (long long) T,
                  (long long) kMaxSoundFrames);
        return {};
    }
    // A chunk size of zero, below zero or above T falls back to one chunk of T frames, which needs
    // no context.
    const int64_t     L       = chunk_frames >= 1 && chunk_frames <= T ? chunk_frames : T;
    const int64_t     samples = T * kAudioHop;
    dv::Tensor<float> out({ samples, kAudioChannels });
    for (int64_t h = 0; h < T; h += L) {
        const int64_t e_end = std::min(h + L, T);
        const int64_t v     = L == T ? 0 : std::max<int64_t>(0, h - kAudioChunkContext);
        const int64_t o     = L == T ? T : std::min(e_end + kAudioChunkContext, T);
        const int64_t n     = o - v;
        dv::Tensor<float> window({ n, kSoundDim });
        // Time is the fastest axis: channel c starts at c * T in the latents but at c * n in the
        // window, so the channels are copied one by one.
        for (int64_t c = 0; c < kSoundDim; ++c) {
            std::memcpy(window.data() + c * n, latents.data() + c * T + v, size_t(n) * sizeof(float));
        }
        const dv::Tensor<float> decoded = decode_window(n_threads, window);
        // This has to precede the copies below, which trust decoded to hold n * kAudioHop samples
        // for both channels.
        if (decoded.numel() != n * kAudioHop * kAudioChannels) {
            LOG_ERROR("Varozi3 audio decoder: a chunk returned %lld samples for %lld latent frames",
                      (long long) decoded.numel(), (long long) n);
            return {};
        }
        const int64_t keep = (e_end - h) * kAudioHop;
        // For the chunk at h = 40 the window starts at v = 28, so 12 * 1920 = 23040 samples of
        // leading context are skipped and 40 * 1920 = 76800 kept. The trailing context is left
        // behind because the copy stops there.
        const int64_t skip = (h - v) * kAudioHop;
        for (int64_t c = 0; c < kAudioChannels; ++c) {
            std::memcpy(out.data() + c * samples + h * kAudioHop, decoded.data() + c * n * kAudioHop + skip,
                        size_t(keep) * sizeof(float));
        }
    }
    return out;
}

}  // namespace Varozi3
