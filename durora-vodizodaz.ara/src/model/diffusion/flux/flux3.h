// Flux3::Model, the FLUX.3 transformer as a block tree, and Flux3::Block,
// the one block kind of its three early stacks and its joint stack.
//
// A block sees its tokens as consecutive segments (image, references when
// there are any, text), each modulated by its own record; attention and
// the gated feed-forward run side by side on the same modulated input and
// share one gate per segment. Blocks own no modulation: the model's six
// tables (an early and a joint one per stream) are evaluated once per pass
// and handed to every block. A stage's tree holds only what its spec
// selects, under the whole model's absolute names.
#pragma once

#include "model/diffusion/flux/flux3_config.h"
#include "model/diffusion/flux/flux_layers.h"

#include <cstdint>
#include <vector>

namespace Flux3 {

class Block : public DADEBlock {
  public:
    explicit Block(const Flux3Config & config);

    // x [hidden, L, 1], L the sum of counts; pe the rotary table of x's
    // tokens; one record per segment.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                          const std::vector<Flux::ModulationOut> & mods, const std::vector<int64_t> & counts);

    int32_t num_heads;
};

// The names of the three streams, in token order.
inline constexpr const char * kStreams[3] = { "image", "image_cond", "txt" };

class Model : public DADEBlock {
  public:
    Model(const Flux3Config & config, const Flux3StageSpec & spec);

    // x [W, H_lat, C, 1], text [context, L_txt, 1], refs [C, L_ref, 1] or
    // null, the three one-value timesteps (target null outside flow-map
    // mode), pe [2, 2, 64, L]; the output [W, H_lat, C, 1].
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * text, dade_tensor * refs,
                          dade_tensor * timestep, dade_tensor * clean, dade_tensor * target, dade_tensor * pe);
    // One stage's step: from the inputs (embedder stage) or the hop, to
    // the output [W, H_lat, C, 1] (final layer after joint blocks) or the
    // hop [hidden, T + 19, 1]. counts: [n_img, (n_ref,) n_txt].
    dade_tensor * forward_stage(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * text, dade_tensor * refs,
                                dade_tensor * timestep, dade_tensor * clean, dade_tensor * target, dade_tensor * pe,
                                dade_tensor * hop, const std::vector<int64_t> & counts, int64_t W, int64_t H_lat);

    // The rows after the tokens of a hop: vec_t and 3 x 3 x 2 modulation rows.
    static constexpr int64_t kHopExtraRows = 19;

    Flux3Config    config;
    Flux3StageSpec spec;

  private:
    struct Conditioning {
        dade_tensor *                    vec_t = nullptr;
        std::vector<Flux::ModulationOut> early, joint;  // one record per stream, stream order
    };
    Conditioning condition(DADERunnerContext * ctx, dade_tensor * timestep, dade_tensor * clean,
                           dade_tensor * target);
    dade_tensor * final_layer(DADERunnerContext * ctx, dade_tensor * joined, dade_tensor * vec_t, int64_t n_img,
                              int64_t W, int64_t H_lat);
    dade_tensor * run_block(DADERunnerContext * ctx, const std::string & name, dade_tensor * x, dade_tensor * pe,
                            const std::vector<Flux::ModulationOut> & mods, const std::vector<int64_t> & counts);
};

} // namespace Flux3
