// FlashSR's CPU path. The anti-aliased activation works on the two phases
// of the doubled signal: the transposed 12-tap filter gives the even
// outputs from the odd taps and the odd outputs from the even taps, and the
// strided downsampling filter reads the two phases of the replicate-padded
// snake output. Every loop below runs over a contiguous time range, so the
// compiler can vectorise it; the taps are still added in their order.
#include "models/flashsr/flashsr_dsp.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dade-backend.h"

namespace engine::audio {

using flashsr::kChannels;
using flashsr::kTaps;

namespace {

// Runs the network on plain float arrays, turning n samples into 3n. make_weights copies the
// uploaded tensors into host vectors once; run then convolves to kChannels channels, stretches
// them threefold in time, sends the result through two residual blocks, averages these, and
// finishes with an activation, a convolution to one channel and tanh. Signals are stored channel
// after channel, so sample t of channel c is at c * T + t. The stages share scratch buffers that
// run allocates, so they have to execute one after another.
constexpr int64_t kBlock = 256;

// The vector gets one float per element and the copy asks for that many times four bytes, so the
// tensor must hold 32-bit floats. A null tensor gives an empty vector.
std::vector<float> read_back(const engine::core::TensorValue & v) {
    if (v.tensor == nullptr) return {};
    std::vector<float> out(size_t(dade_nelements(v.tensor)));
    dade_backend_tensor_get(v.tensor, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// A missing bias becomes an empty vector, which bias_or_null later turns into the null pointer
// that conv1d treats as zero.
std::vector<float> read_bias(const ConvParams & p) {
    return p.weights.bias ? read_back(*p.weights.bias) : std::vector<float>();
}

// out[o][t] = bias[o] + Σ_c Σ_k W[o][c][k]·in[c][t + d·(k − (K − 1)/2)],
// samples outside [0, T) counting as zero; 256 outputs of four output
// channels at a time, so each input sample loaded serves four products.
void conv1d(int64_t T, int64_t in_ch, int64_t out_ch, int64_t K, int64_t d, const float * W, const float * bias,
            const float * in, float * out) {
    constexpr int64_t kRows = 4;
    // Centres the kernel, which assumes an odd K: with K = 7, half is 3 and the taps reach from
    // -3d to +3d, so the output is as long as the input.
    const int64_t half = (K - 1) / 2;
    float acc[kRows][kBlock];
    for (int64_t o0 = 0; o0 < out_ch; o0 += kRows) {
        // The last group may have fewer than four channels. Its unused accumulators get zero bias
        // and zero weights and are never copied out, which lets the inner loop always handle four.
        // With out_ch = 1, rows is 1 and three accumulators idle.
        const int64_t rows = std::min(kRows, out_ch - o0);
        for (int64_t t0 = 0; t0 < T; t0 += kBlock) {
            const int64_t len = std::min(kBlock, T - t0);
            for (int64_t r = 0; r < kRows; ++r) {
                const float b = bias != nullptr && r < rows ? bias[o0 + r] : 0.0f;
                for (int64_t i = 0; i < len; ++i) acc[r][i] = b;
            }
            for (int64_t c = 0; c < in_ch; ++c) {
                const float * row = in + c * T;
                for (int64_t k = 0; k < K; ++k) {
                    const int64_t off = d * (k - half);
                    // lo and hi keep t0 + i + off within [0, T), so the zero padding costs no test
                    // per sample. With T = 300, t0 = 256, len = 44 and off = 3, hi is 300 - 256 -
                    // 3 = 41 and the last three outputs skip this tap. If hi is not above lo, the
                    // tap adds nothing to the block.
                    const int64_t lo = std::max<int64_t>(0, -t0 - off);
                    const int64_t hi = std::min<int64_t>(len, T - t0 - off);
                    const float * src = row + t0 + off;
                    float w[kRows];
                    for (int64_t r = 0; r < kRows; ++r) w[r] = r < rows ? W[((o0 + r) * in_ch + c) * K + k] : 0.0f;
                    float * a0 = acc[0];
                    float * a1 = acc[1];
                    float * a2 = acc[2];
                    float * a3 = acc[3];
                    for (int64_t i = lo; i < hi; ++i) {
                        const float x = src[i];
                        a0[i] += w[0] * x;
                        a1[i] += w[1] * x;
                        a2[i] += w[2] * x;
                        a3[i] += w[3] * x;
                    }
                }
            }
            // Results are written after each block while later blocks and channel groups still
            // read the input, so in and out must not overlap.
            for (int64_t r = 0; r < rows; ++r) std::copy(acc[r], acc[r] + len, out + (o0 + r) * T + t0);
        }
    }
}

const float * bias_or_null(const std::vector<float> & b) { return b.empty() ? nullptr : b.data(); }

}  // namespace

// Throws unless the store has been uploaded, since the values are read back from its tensors. The
// result holds its own copies.
FlashSrDsp FlashSrDsp::make_weights(const FlashSrWeights & weights) {
    if (weights.store == nullptr || !weights.store->uploaded()) {
        throw std::runtime_error("FlashSR weights are not uploaded");
    }
    FlashSrDsp dsp;
    FlashSrDspWeights & w = dsp.weights_;
    w.conv_pre_weight = read_back(weights.conv_pre.weights.weight);
    w.conv_pre_bias = read_bias(weights.conv_pre);
    w.conv_post_weight = read_back(weights.conv_post.weights.weight);
    w.activation_post_alpha = read_back(weights.activation_post.alpha);
    w.activation_post_inv_beta = read_back(weights.activation_post.inv_beta);
    const std::vector<float> diagonal = read_back(weights.downsample_filter.weight);
    // Only the first kTaps values are kept, and the tensor must have at least that many. This one
    // set of taps serves every channel.
    w.filter_taps.assign(diagonal.begin(), diagonal.begin() + kTaps);
    w.upsample_filter.resize(kTaps);
    // The upsampling taps are the same filter reversed and doubled: with 12 taps, entry 0 is 2 *
    // filter_taps[11]. Doubling the rate puts a zero between neighbouring samples, which halves
    // the level; the factor 2 restores it.
    for (int64_t k = 0; k < kTaps; ++k) w.upsample_filter[size_t(k)] = 2.0f * w.filter_taps[size_t(kTaps - 1 - k)];
    w.downsample_filter = w.filter_taps;
    // The kernel size of the first convolution is applied to all six in the block, so they must
    // all share it.
    flashsr_dsp_load_block(w.blocks[0], weights.resblock_k11, int32_t(weights.resblock_k11.convs1[0].kernel_size));
    flashsr_dsp_load_block(w.blocks[1], weights.resblock_k3, int32_t(weights.resblock_k3.convs1[0].kernel_size));
    return dsp;
}

void flashsr_dsp_load_block(FlashSrDspWeights::Block & block, const ResBlockWeights & weights, int32_t kernel_size) {
    block.kernel_size = kernel_size;
    for (size_t i = 0; i < 3; ++i) {
        block.convs1_weight[i] = read_back(weights.convs1[i].weights.weight);
        block.convs1_bias[i] = read_bias(weights.convs1[i]);
        block.convs2_weight[i] = read_back(weights.convs2[i].weights.weight);
        block.convs2_bias[i] = read_bias(weights.convs2[i]);
    }
    // Activations alternate with convolutions: entry 2i comes before convs1[i] and entry 2i + 1
    // before convs2[i].
    for (size_t j = 0; j < 6; ++j) {
        block.alpha[j] = read_back(weights.activations[j].alpha);
        block.inv_beta[j] = read_back(weights.activations[j].inv_beta);
    }
}

// Each channel is padded, upsampled by two, passed through the snake function, padded again and
// filtered back down to T samples. up_scratch needs 3T + 20 floats and act_scratch 2T; neither
// carries anything from one channel to the next.
void activation1d_dsp(int64_t T, const float * in, const float * alpha, const float * inv_beta, const float * up,
                      const float * down, float * up_scratch, float * act_scratch, float * out) {
    // One channel at a time: xp, the replicate-padded input (T + 10), and
    // E, O, the even and odd phases of the replicate-padded snake output
    // (T + 5 each), in the upsampling scratch; the two phases of the
    // doubled signal in the activation scratch.
    float * xp = up_scratch;
    float * E = xp + (T + 10);
    float * O = E + (T + 5);
    float * ue = act_scratch;  // u[2i] for kept sample 2i, i in [0, T)
    float * uo = ue + T;       // u[2i + 1]
    for (int64_t c = 0; c < kChannels; ++c) {
        const float * x = in + c * T;
        // Five copies of the first and last sample are added at each end. The filter loop below
        // reads only xp[2] to xp[T + 7], so it needs no bounds test.
        for (int64_t m = 0; m < T + 10; ++m) xp[m] = x[std::clamp<int64_t>(m - 5, 0, T - 1)];
        // Kept sample 15 + jj of the transposed convolution: an odd tap k
        // reaches the even phase from xp[i + 7 − (k − 1)/2], an even tap the
        // odd phase from xp[i + 8 − k/2].
        std::fill(ue, ue + 2 * T, 0.0f);
        for (int64_t k = 0; k < kTaps; ++k) {
            const float w = up[k];
            float * dst = (k & 1) != 0 ? ue : uo;
            const float * src = xp + ((k & 1) != 0 ? 7 - (k - 1) / 2 : 8 - k / 2);
            for (int64_t i = 0; i < T; ++i) dst[i] += w * src[i];
        }
        const float a = alpha[c], ib = inv_beta[c];
        // uo directly follows ue, so one loop covers both phases. Each value u becomes u +
        // sin²(a·u)·ib; inv_beta is already the reciprocal, which avoids a division here.
        for (int64_t i = 0; i < 2 * T; ++i) {
            const float s = std::sin(ue[i] * a);
            ue[i] = ue[i] + s * s * ib;
        }
        // zp[m] = z[clamp(m − 5, 0, 2T − 1)]; E[m] = zp[2m], O[m] = zp[2m + 1].
        for (int64_t m = 0; m < T + 5; ++m) {
            // Padding by five, an odd number, swaps the phases: even padded positions read uo and
            // odd ones ue. With T = 4, m = 3 gives e = 1, which is uo[0], and o = 2, which is
            // ue[1]; at m = 8 both lie past index 7 and take the last sample, uo[3].
            const int64_t e = 2 * m - 5, o = 2 * m - 4;
            E[m] = e < 0 ? ue[0] : e > 2 * T - 1 ? uo[T - 1] : uo[(e - 1) / 2];
            O[m] = o < 0 ? ue[0] : o > 2 * T - 1 ? uo[T - 1] : ue[o / 2];
        }
        float * y = out + c * T;
        std::fill(y, y + T, 0.0f);
        for (int64_t k = 0; k < kTaps; ++k) {
            const float w = down[k];
            // Output i is the sum of down[k] * zp[2i + k]. Even taps find their sample at E[i + k
            // / 2], odd ones at O[i + k / 2] with the division rounding down. The highest index is
            // T + 4, the last entry of each phase.
            const float * src = ((k & 1) == 0 ? E : O) + k / 2;
            for (int64_t i = 0; i < T; ++i) y[i] += w * src[i];
        }
    }
}

// out holds the running signal, and each of the three rounds adds its correction to it. The work
// buffers must be distinct from one another and from in and out.
void flashsr_dsp_resblock(int64_t T, const FlashSrDspWeights::Block & block, const float * in,
                          const FlashSrDspWeights & weights, float * w1, float * w2, float * w3, float * up_scratch,
                          float * act_scratch, float * out) {
    const int64_t K = block.kernel_size;
    std::copy(in, in + kChannels * T, out);
    // Only the first convolution of a round is dilated. With K = 11 and dilation 5 it reaches 25
    // samples to each side.
    const int64_t dilations[3] = {1, 3, 5};
    const float * up = weights.upsample_filter.data();
    const float * down = weights.downsample_filter.data();
    for (size_t i = 0; i < 3; ++i) {
        activation1d_dsp(T, out, block.alpha[2 * i].data(), block.inv_beta[2 * i].data(), up, down, up_scratch,
                         act_scratch, w1);
        conv1d(T, kChannels, kChannels, K, dilations[i], block.convs1_weight[i].data(),
               bias_or_null(block.convs1_bias[i]), w1, w2);
        activation1d_dsp(T, w2, block.alpha[2 * i + 1].data(), block.inv_beta[2 * i + 1].data(), up, down,
                         up_scratch, act_scratch, w3);
        // w1 can be overwritten here because the first convolution has already consumed it into
        // w2.
        conv1d(T, kChannels, kChannels, K, 1, block.convs2_weight[i].data(), bias_or_null(block.convs2_bias[i]), w3,
               w1);
        for (int64_t j = 0; j < kChannels * T; ++j) out[j] += w1[j];
    }
}

// All working memory is local and the weights are only read, so calls on one object share nothing
// that they write.
std::vector<float> FlashSrDsp::run(const std::vector<float> & samples) const {
    const FlashSrDspWeights & w = weights_;
    const int64_t n = int64_t(samples.size());
    if (n < 1) throw std::runtime_error("FlashSR input waveform is empty");
    const int64_t T = 3 * n;
    const size_t wide = size_t(kChannels * T), length = size_t(T);
    std::vector<float> pre(size_t(kChannels) * size_t(n)), interp(wide), block_a(wide), block_b(wide), w1(wide),
        w2(wide), w3(wide), up_scratch(size_t(kChannels) * (2 * length + 30)), act_scratch(2 * wide), act(wide),
        result(length);

    conv1d(n, 1, kChannels, 7, 1, w.conv_pre_weight.data(), bias_or_null(w.conv_pre_bias), samples.data(), pre.data());

    // Linear interpolation with half-sample centres, ends clamped.
    std::vector<int64_t> lo(length), hi(length);
    std::vector<float> frac(length);
    for (int64_t j = 0; j < T; ++j) {
        // Output j = 0 maps to -1/3: both neighbours and the fraction clamp to 0, giving x[0]. j =
        // 1 falls exactly on x[0], and j = 2 maps to 1/3, giving about 0.667·x[0] + 0.333·x[1].
        const float p = (float(j) + 0.5f) / 3.0f - 0.5f;
        const int64_t f = int64_t(std::floor(p));
        lo[size_t(j)] = std::clamp<int64_t>(f, 0, n - 1);
        hi[size_t(j)] = std::clamp<int64_t>(f + 1, 0, n - 1);
        frac[size_t(j)] = std::clamp(p - float(lo[size_t(j)]), 0.0f, 1.0f);
    }
    for (int64_t c = 0; c < kChannels; ++c) {
        const float * x = pre.data() + c * n;
        float * y = interp.data() + c * T;
        for (int64_t j = 0; j < T; ++j) {
            const float f = frac[size_t(j)];
            y[j] = x[lo[size_t(j)]] * (1.0f - f) + x[hi[size_t(j)]] * f;
        }
    }

    // Both blocks read the same interp, which must stay unchanged until the second has run. They
    // work in parallel branches, not in a chain, and reuse the same scratch in turn.
    flashsr_dsp_resblock(T, w.blocks[0], interp.data(), w, w1.data(), w2.data(), w3.data(), up_scratch.data(),
                         act_scratch.data(), block_a.data());
    flashsr_dsp_resblock(T, w.blocks[1], interp.data(), w, w1.data(), w2.data(), w3.data(), up_scratch.data(),
                         act_scratch.data(), block_b.data());
    for (size_t j = 0; j < wide; ++j) block_a[j] = (block_a[j] + block_b[j]) * 0.5f;
    activation1d_dsp(T, block_a.data(), w.activation_post_alpha.data(), w.activation_post_inv_beta.data(),
                     w.upsample_filter.data(), w.downsample_filter.data(), up_scratch.data(), act_scratch.data(),
                     act.data());
    // The final convolution has no bias; make_weights loads none for it. tanh then keeps the
    // samples within -1 and 1.
    conv1d(T, kChannels, 1, 7, 1, w.conv_post_weight.data(), nullptr, act.data(), result.data());
    for (float & v : result) v = std::tanh(v);
    return result;
}

}  // namespace engine::audio
