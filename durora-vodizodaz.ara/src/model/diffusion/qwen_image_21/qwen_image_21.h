// The Qwen Image 2.1 transformer: one stream over the joint sequence of
// text runs, reference images and the target (qwen_image_21_layout.h).
//
// The modulation is computed once per evaluation and shared by every
// block; it only scales and gates, and comes as two columns: the current
// timestep's, applied to the target, and timestep 0's, applied to the
// prefix. Attention is block-causal over the layout's segments. One
// forward step serves the whole model and any block range of it: a stage
// without the embedders starts from the previous stage's hop, one without
// the final layer ends with its own.
#pragma once

#include "model/common/dade_block.h"
#include "model/diffusion/qwen_image_21/qwen_image_21_config.h"
#include "model/diffusion/qwen_image_21/qwen_image_21_layout.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Qwen {

// Sinusoidal timestep embedding → linear_1 → SiLU → linear_2, with an
// optional condition projected onto the input first.
class TimestepEmbedding : public DADEBlock {
  public:
    // out_dim <= 0: the embedding width; cond_dim <= 0: no condition.
    TimestepEmbedding(int64_t in_dim, int64_t embedding_dim, int64_t out_dim = 0, int64_t cond_dim = 0,
                      bool bias = true);
    // sample [in, N], condition null or [cond, N] → [out, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * sample, dade_tensor * condition = nullptr);

    int64_t in_dim, embedding_dim, out_dim, cond_dim;
    bool    bias;
};

// The joint attention of the Qwen image models: image projections and key
// norms, the text stream's added projections, and the two outputs.
class QwenImageAttention : public DADEBlock {
  public:
    QwenImageAttention(int64_t query_dim, int64_t head_dim, int64_t num_heads, int64_t out_dim = 0,
                       int64_t out_context_dim = 0, bool proj_bias = true, bool out_bias = true, float eps = 1e-6f);

    // The double-stream form: img [C, L_img, N] and txt [C, L_txt, N] attend
    // as one sequence, text first, under pe [2, 2, d/2, L_txt + L_img] →
    // (image output, text output).
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * img, dade_tensor * txt,
                                                    dade_tensor * pe, dade_tensor * mask);

    int64_t head_dim, num_heads;
};

class QwenImage21Attention : public QwenImageAttention {
  public:
    explicit QwenImage21Attention(const QwenImage21Config & config);
    // x [h, L, 1] → [h, L, 1]. Modes 0 and 1 attend segment by segment
    // under masks; mode 1 also records the prefix keys and values; mode 2
    // puts the recorded ones in front of x's and attends without a mask.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                          const std::vector<QwenImage21Segment> & segments, const std::vector<dade_tensor *> & masks,
                          const QwenImage21PrefixCache & cache);
};

// RMS norm whose stored weight is centred on zero: x̂ ⊙ (weight + 1).
class QwenImage21ZeroCenterRMSNorm : public RMSNorm {
  public:
    using RMSNorm::RMSNorm;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class QwenImage21TextProjection : public DADEBlock {
  public:
    explicit QwenImage21TextProjection(const QwenImage21Config & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * rows);
};

class QwenImage21TransformerBlock : public DADEBlock {
  public:
    explicit QwenImage21TransformerBlock(const QwenImage21Config & config);
    // mods: the four shared [h, 2] modulation pairs.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, const std::vector<dade_tensor *> & mods,
                          dade_tensor * pe, const QwenImage21Layout & layout, const std::vector<dade_tensor *> & masks,
                          const QwenImage21PrefixCache & cache);
    // Tokens [P, end) times column 0 of pair, tokens [0, P) times column 1:
    // tanh of it with gate, else it + 1.
    static dade_tensor * modulate(DADERunnerContext * ctx, dade_tensor * v, dade_tensor * pair, int64_t prefix,
                                  bool gate);

    bool gated_mlp;
};

class QwenImage21Model : public DADEBlock {
  public:
    explicit QwenImage21Model(const QwenImage21Config & config);

    // x [W, H, i, 1], timesteps [1], context [c, T], refs [w, h', i, 1],
    // hop null or [h, tokens + 10, 1], pe [2, 2, d/2, L] of the tokens this
    // evaluation computes → [W, H, o, 1] or the hop.
    dade_tensor * forward_stage(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                dade_tensor * context, const std::vector<dade_tensor *> & refs, dade_tensor * hop,
                                dade_tensor * pe, const QwenImage21Layout & layout,
                                const std::vector<dade_tensor *> & masks, const QwenImage21PrefixCache & cache,
                                int64_t width, int64_t height);

    QwenImage21Config config;
};

} // namespace Qwen
