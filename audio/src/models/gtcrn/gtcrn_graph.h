// GTCRN's one-frame graph and the builders it is assembled from. Feature
// maps are [batch 1, channels, time, frequency], outermost first. The
// graph takes a frame and the fourteen carried states as inputs and gives
// the enhanced frame and the next states as outputs, so one graph, built
// and allocated once per session, serves every frame.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "dade-backend.h"
#include "dade.h"
#include "framework/core/tensor.h"
#include "models/gtcrn/gtcrn_model.h"

namespace engine::audio {

inline constexpr size_t kGTCRNGraphContextBytes = 100663296;
inline constexpr size_t kGTCRNGraphNodes = 65536;

// The sizes of states 0-5 (convolution caches), 6-11 (attention GRU
// states) and 12-13 (inter-frame GRU states).
inline constexpr std::array<size_t, 6> kGTCRNConvCacheFloats = {1056, 2112, 5280, 5280, 2112, 1056};
inline constexpr size_t kGTCRNTraStateFloats = 16;
inline constexpr size_t kGTCRNInterStateFloats = 528;

class GTCRNFrameGraph {
public:
    explicit GTCRNFrameGraph(const GTCRNModelState & model);
    ~GTCRNFrameGraph();
    GTCRNFrameGraph(const GTCRNFrameGraph &) = delete;
    GTCRNFrameGraph & operator=(const GTCRNFrameGraph &) = delete;

    // Computes one frame; the fourteen vectors are replaced by the next
    // states. A vector of the wrong size or a failed compute throws with
    // `out` and every vector left as they were.
    void run(const float * frame, std::array<std::vector<float>, 6> & conv_caches,
             std::array<std::vector<float>, 6> & tra_states, std::array<std::vector<float>, 2> & inter_states,
             float * out);

    // The computation alone, on the inputs last written (for measuring the
    // host's share of a frame).
    void compute();
    dade_cgraph * graph() const { return graph_; }

private:
    struct ContextDeleter {
        void operator()(dade_context * ctx) const { dade_free(ctx); }
    };
    void release();

    const GTCRNModelState * model_ = nullptr;
    std::unique_ptr<dade_context, ContextDeleter> ctx_;
    engine::core::TensorValue input_, intra_h0_, ones4_, ones33x8_, ones16_;
    std::array<engine::core::TensorValue, 14> state_in_, state_out_;
    engine::core::TensorValue output_;
    std::vector<float> output_host_;
    dade_cgraph * graph_ = nullptr;
    dade_backend_buffer_t buffer_ = nullptr;
    dade_backend_graph_plan_t plan_ = nullptr;
};

namespace gtcrn {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

// Graph helpers over logical axes: slice, concatenation, reshape of a
// contiguous copy, transpose (output axis i is input axis axes[i]), and
// element-wise sum and product (the second operand equal in shape or
// broadcast over the first).
TensorValue slice(ModuleBuildContext & ctx, const TensorValue & x, int32_t axis, int64_t start, int64_t length);
TensorValue concat(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b, int32_t axis);
TensorValue reshape(ModuleBuildContext & ctx, const TensorValue & x, std::initializer_list<int64_t> dims);
TensorValue transpose(ModuleBuildContext & ctx, const TensorValue & x, std::array<int32_t, 4> axes, size_t rank = 4);
TensorValue add(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b);
TensorValue mul(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b);

TensorValue pad_freq(ModuleBuildContext & ctx, const TensorValue & x, int64_t count);
TensorValue prelu(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & slope);
TensorValue conv2d_grouped(ModuleBuildContext & ctx, const TensorValue & x, const Conv2dLayer & layer);
TensorValue conv_transpose2d_freq_stride2(ModuleBuildContext & ctx, const TensorValue & x, const Conv2dLayer & layer);
TensorValue sfe_freq(ModuleBuildContext & ctx, const TensorValue & x);
TensorValue conv_block(ModuleBuildContext & ctx, const TensorValue & x, const ConvBlockWeights & w);
TensorValue batch_norm(ModuleBuildContext & ctx, const TensorValue & x, int64_t channels,
                       const engine::modules::BatchNorm2dEvalWeights & w);
TensorValue gru_step(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & h, const TensorValue & ones,
                     const GruWeights & w);
TensorValue grouped_gru_sequence(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & h0,
                                 const TensorValue & ones, const GroupedGruWeights & w, bool reverse);
TensorValue layer_norm_width_hidden(ModuleBuildContext & ctx, const TensorValue & x,
                                    const engine::modules::NormWeights & w);
TensorValue linear(ModuleBuildContext & ctx, const TensorValue & x, const engine::modules::LinearWeights & w);

struct GTBlockOutput {
    TensorValue output, cache, tra_state;
};
GTBlockOutput gt_block(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & cache,
                       const TensorValue & tra_state, const TensorValue & ones16, const GTConvBlockWeights & w,
                       bool transposed);

struct DPGRNNOutput {
    TensorValue output, inter_state;
};
DPGRNNOutput dpgrnn(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & inter_state,
                    const TensorValue & intra_h0, const TensorValue & ones4, const TensorValue & ones33x8,
                    const DPGRNNWeights & w);

}  // namespace gtcrn

}  // namespace engine::audio
