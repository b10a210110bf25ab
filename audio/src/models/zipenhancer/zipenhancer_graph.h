// ZipEnhancer's graph builders, shared by the network and its tests: the
// parameter lookups, the Zipformer layer with its helpers, and the
// relative-position constants whose values are computed on the host once a
// graph is allocated. Shapes are logical, outermost first; a sequence
// tensor is [S, B, 64], S positions along the attended axis.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/core/tensor.h"
#include "models/zipenhancer/zipenhancer_model.h"

namespace engine::audio::zipenhancer {

using engine::core::ModuleBuildContext;
using engine::core::TensorShape;
using engine::core::TensorValue;

const Param & require_param(const Params & params, const std::string & name);
void require_shape(const Param & param, const std::vector<int64_t> & dims, const std::string & label);
TensorShape tensor_shape_from_vector(const std::vector<int64_t> & dims);

// One [1, S, S] constant of a layer's positional term: head h, positional
// dimension d, filled from the layer's [16, 24] positional projection.
struct GraphConstant {
    dade_tensor * tensor = nullptr;
    int64_t sequence_length = 0;
    int64_t head = 0;
    int64_t positional_dim = 0;
    const Param * linear_pos = nullptr;
};

// A contiguous copy, for products and reshapes of permuted views.
TensorValue graph_cont(ModuleBuildContext & ctx, const TensorValue & x);
TensorValue graph_transpose(ModuleBuildContext & ctx, const TensorValue & x, const std::array<int, 4> & perm,
                            size_t rank);
TensorValue graph_linear(ModuleBuildContext & ctx, const TensorValue & x, const Params & params,
                         const std::string & name, int64_t out);
TensorValue graph_bypass(ModuleBuildContext & ctx, const TensorValue & x_orig, const TensorValue & x,
                         const Param & scale);
// log(exp(x − shift) + 1) element-wise, finite for every finite x: about
// x − shift far above the shift, about exp(x − shift) far below it.
TensorValue graph_softplus_shifted(ModuleBuildContext & ctx, const TensorValue & x, float shift);
TensorValue graph_concat_all(ModuleBuildContext & ctx, const std::vector<TensorValue> & list, int axis);
// scores [B, S, S] + Σ_d C_d[i, k] · p[b, i, d] in one pass: the four
// products summed in the order d = 0 .. 3, then added to the score, each
// operation rounded on its own as separate products and sums would round
// it. C_d are [S, S] (the relative-position constants), p is [B, S, 4].
TensorValue graph_position_scores(ModuleBuildContext & ctx, const TensorValue & scores, dade_tensor * const (&c)[4],
                                  const TensorValue & p);
TensorValue graph_zipformer_layer(ModuleBuildContext & ctx, std::vector<GraphConstant> & constants,
                                  const TensorValue & x, const Params & params, const std::string & prefix);

// [S, B, C] → [ceil(S / k), B, C]: row r is the sum over i of w_i ·
// x[min(rk + i, S − 1)], w the softmax of the bias's k host values.
TensorValue graph_downsample(ModuleBuildContext & ctx, const TensorValue & x, const Param & bias);
// Every row twice (x0, x0, x1, x1, ...), cut to the first `target` rows.
TensorValue graph_upsample_slice(ModuleBuildContext & ctx, const TensorValue & x, int64_t target);
// [B, 128, H, W] → [B, 64, H, 2W]: channels 2c and 2c + 1 become frequency
// positions 2w and 2w + 1 of channel c.
TensorValue graph_subpixel_conv(ModuleBuildContext & ctx, const TensorValue & x, const Params & params,
                                const std::string & weight, const std::string & bias);

struct NetworkOutputs {
    TensorValue mask, phase_real, phase_imag;  // [1, 1, T, 201] each
};
// The whole network on input [1, 2, T, 201]; every layer appends its
// positional constants to `constants`.
NetworkOutputs build_zipenhancer_network(ModuleBuildContext & ctx, std::vector<GraphConstant> & constants,
                                         const TensorValue & input, const Params & params);

// The 2S − 1 rows of 24 floats for the offsets −(S − 1) .. S − 1.
std::vector<float> relative_position_table(int64_t S);
// C[i][k] = row(k − i) · W[4h + d], S × S floats row-major.
std::vector<float> relative_position_values(const std::vector<float> & table, int64_t S, const Param & linear_pos,
                                            int64_t head, int64_t dim);
// Writes every constant of the list into its allocated tensor, rebuilding
// the positional table only where the length changes along the list.
void fill_graph_constants(const std::vector<GraphConstant> & constants);

}  // namespace engine::audio::zipenhancer

namespace engine::audio {
// The windows of a signal of n > 96,000 samples: zeros pad it to
// 32,000 + 24,000·K samples, and window o's samples [from, to) land at
// o + from .. o + to of the output, each output sample from one window.
struct ZipEnhancerWindowPlan {
    struct Window {
        size_t offset, from, to;
    };
    size_t padded_length = 0;
    std::vector<Window> windows;
};
ZipEnhancerWindowPlan zipenhancer_window_plan(size_t n);
// The windowed road over one pass per window (the network's whole-signal
// pass; tests give others). A silent window gives zeros without a pass; a
// silent signal fails.
using ZipEnhancerPass = std::function<MonoAudioResult(const std::vector<float> &)>;
MonoAudioResult zipenhancer_denoise_windowed(const std::vector<float> & x, const ZipEnhancerPass & pass);
// The activation buffer of the cached forward graph, 0 when none is held.
size_t zipenhancer_graph_reserve_bytes(const ZipEnhancerModelState & state);
}  // namespace engine::audio
