// FlashSR's CPU path: the network of flashsr_model.h as plain loops over
// host copies of the uploaded weights, with the graph's taps, paddings,
// edge rules and activation formula; only the order of floating-point sums
// may differ. Signals are channel-major: a 32-channel signal of length T is
// 32 rows of T floats. It runs on the calling thread, allocates its buffers
// once per call, and convolutions accumulate 256 outputs at a time over
// contiguous time ranges.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "models/flashsr/flashsr_model.h"

namespace engine::audio {

// Laid out as the checkpoint stores them: output channel, input channel, tap.
struct FlashSrDspWeights {
    struct Block {
        int32_t kernel_size = 0;
        std::array<std::vector<float>, 3> convs1_weight, convs2_weight;  // [32][32][kernel]
        std::array<std::vector<float>, 3> convs1_bias, convs2_bias;      // 32 each; empty adds no bias
        std::array<std::vector<float>, 6> alpha, inv_beta;               // 32 each
    };

    std::vector<float> conv_pre_weight;  // [32][1][7]
    std::vector<float> conv_pre_bias;    // 32
    std::vector<float> conv_post_weight;  // [1][32][7], no bias
    std::array<Block, 2> blocks;          // the kernel-11 block, then the kernel-3 block
    std::vector<float> activation_post_alpha, activation_post_inv_beta;
    std::vector<float> filter_taps;        // 12, as stored
    std::vector<float> upsample_filter;    // u[k] = 2·taps[11 − k]
    std::vector<float> downsample_filter;  // d[k] = taps[k]
};

class FlashSrDsp {
public:
    // Reads the weights back from the backend; they must be uploaded.
    static FlashSrDsp make_weights(const FlashSrWeights & weights);

    // n samples in, the 3n tanh outputs before normalisation.
    std::vector<float> run(const std::vector<float> & samples) const;

    const FlashSrDspWeights & weights() const { return weights_; }

private:
    FlashSrDspWeights weights_;
};

void flashsr_dsp_load_block(FlashSrDspWeights::Block & block, const ResBlockWeights & weights, int32_t kernel_size);

// in, w1, w2, w3 and out hold 32·T floats; up_scratch 32·(2T + 30) and
// act_scratch 32·2T.
void flashsr_dsp_resblock(int64_t T, const FlashSrDspWeights::Block & block, const float * in,
                          const FlashSrDspWeights & weights, float * w1, float * w2, float * w3, float * up_scratch,
                          float * act_scratch, float * out);

// Upsample by 2 (replicate padding of 5 each side, the transposed 12-tap
// filter), snake, downsample by 2 (replicate padding 5 and 6, the 12-tap
// filter), per channel; in and out hold 32·T floats.
void activation1d_dsp(int64_t T, const float * in, const float * alpha, const float * inv_beta, const float * up,
                      const float * down, float * up_scratch, float * act_scratch, float * out);

}  // namespace engine::audio
