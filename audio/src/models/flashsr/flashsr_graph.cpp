// FlashSR's graph for one input length n: input [1, 1, n], output the tanh
// of the network, [1, 1, 3n]. The anti-aliased activation upsamples by a
// transposed convolution with the channel-diagonal lowpass kernel over a
// replicate-padded signal, applies the snake x + sin²(αx)·β⁻¹, and
// downsamples by a strided convolution with the same taps; every
// convolution of the residual blocks keeps the length.
#include <stdexcept>

#include "dade-alloc.h"
#include "framework/core/tensor_io.h"
#include "framework/modules/activations.h"
#include "framework/modules/layout.h"
#include "framework/modules/primitives.h"
#include "models/flashsr/flashsr_model.h"

namespace engine::audio {

using flashsr::kChannels;
using flashsr::kTaps;

using engine::core::TensorShape;
using engine::core::TensorValue;
namespace mod = engine::modules;

namespace {

constexpr size_t kFlashSrGraphBytes = 67108864;
constexpr size_t kFlashSrGraphNodes = 65536;

// Stride is fixed at 1, so the output has T + 2·padding − dilation·(kernel − 1) samples and the
// caller must pick the padding that cancels the last term. For conv_pre and conv_post, 7 taps and
// padding 3 give T + 6 − 6 = T.
TensorValue conv(engine::core::ModuleBuildContext & ctx, const TensorValue & x, const ConvParams & p, int32_t dilation,
                 int32_t padding) {
    mod::Conv1dConfig c;
    c.in_channels = p.in_channels;
    c.out_channels = p.out_channels;
    c.kernel_size = p.kernel_size;
    c.stride = 1;
    c.padding = padding;
    c.dilation = dilation;
    c.use_bias = p.weights.bias.has_value();  // conv_post has none
    return mod::Conv1dModule(c).build(ctx, x, p.weights);
}

// A [32] vector as [1, 32, 1], broadcast over time by the element-wise
// operators.
dade_tensor * per_channel(engine::core::ModuleBuildContext & ctx, const TensorValue & v) {
    return dade_reshape_3d(ctx.dade, v.tensor, 1, kChannels, 1);
}

}  // namespace

namespace flashsr {

// Both edge samples are cut from x, not from the growing out, so the left padding cannot affect
// the right one. [a, b, c] with left 2 and right 1 becomes [a, a, a, b, c, c]; with two zeros x
// comes back as it is.
TensorValue replicate_pad1d(ModuleBuildContext & ctx, const TensorValue & x, int64_t left, int64_t right) {
    if (left < 0 || right < 0) throw std::runtime_error("FlashSR replicate padding must be non-negative");
    const int64_t T = x.shape.dims[2];
    TensorValue out = x;
    if (left > 0) {
        const TensorValue first = mod::SliceModule({2, 0, 1}).build(ctx, x);
        TensorShape s = first.shape;
        s.dims[2] = left;
        out = mod::ConcatModule({2, false}).build(ctx, mod::RepeatModule({s}).build(ctx, first), out);
    }
    if (right > 0) {
        const TensorValue last = mod::SliceModule({2, T - 1, 1}).build(ctx, x);
        TensorShape s = last.shape;
        s.dims[2] = right;
        out = mod::ConcatModule({2, false}).build(ctx, out, mod::RepeatModule({s}).build(ctx, last));
    }
    return out;
}

TensorValue activation1d(ModuleBuildContext & ctx, const TensorValue & x, const ActivationParams & params,
                         const FlashSrWeights & weights) {
    const int64_t T = x.shape.dims[2];
    // The padded signal has T + 10 samples and the transposed convolution makes (T + 9)·2 + 12 =
    // 2T + 30 of them; cutting 15 from each end leaves 2T. For T = 4 the lengths are 14, 38 and 8.
    const TensorValue p = replicate_pad1d(ctx, x, 5, 5);
    mod::ConvTranspose1dConfig up;
    up.in_channels = kChannels;
    up.out_channels = kChannels;
    up.kernel_size = 12;
    up.stride = 2;
    TensorValue u = mod::ConvTranspose1dModule(up).build(ctx, p, weights.upsample_filter);
    u = mod::SliceModule({2, 15, u.shape.dims[2] - 30}).build(ctx, u);
    u = engine::core::ensure_backend_addressable_layout(ctx, u);
    // inv_beta is already a reciprocal, so it multiplies. With alpha 1, inv_beta 0.5 and a sample
    // of π/2, the sine is 1 and the result π/2 + 0.5.
    dade_tensor * s = dade_sin(ctx.dade, dade_mul(ctx.dade, u.tensor, per_channel(ctx, params.alpha)));
    s = dade_mul(ctx.dade, dade_sqr(ctx.dade, s), per_channel(ctx, params.inv_beta));
    const TensorValue snake = engine::core::wrap_tensor(dade_add(ctx.dade, u.tensor, s), u.shape, DADE_TYPE_F32);
    // 2T + 11 samples under 12 taps at stride 2 give floor((2T − 1) / 2) + 1 = T outputs; for T =
    // 4, 19 samples give 4. The check below guards this, because resblock adds the result to a
    // signal of the old length.
    const TensorValue q = replicate_pad1d(ctx, snake, 5, 6);
    mod::Conv1dConfig down;
    down.in_channels = kChannels;
    down.out_channels = kChannels;
    down.kernel_size = 12;
    down.stride = 2;
    const TensorValue y = mod::Conv1dModule(down).build(ctx, q, weights.downsample_filter);
    if (y.shape.dims[2] != T) throw std::runtime_error("FlashSR activation changed the signal length");
    return y;
}

// Three residual stages in a row, each adding its two activated convolutions to its own input.
// kernel only sets the paddings, while conv takes the real tap count from the weights, so the two
// must agree.
TensorValue resblock(ModuleBuildContext & ctx, const TensorValue & input, const ResBlockWeights & block,
                     const FlashSrWeights & weights, int64_t kernel) {
    TensorValue x = input;
    const int32_t dilations[3] = {1, 3, 5};
    for (size_t i = 0; i < 3; ++i) {
        const int32_t d = dilations[i];
        TensorValue t = activation1d(ctx, x, block.activations[2 * i], weights);
        // A dilated kernel spans d·(kernel − 1) extra samples, half of them padded on each side:
        // kernel 11 with d = 5 needs 25, kernel 3 with d = 5 needs 5. The halves are exact only
        // for odd kernels.
        t = conv(ctx, t, block.convs1[i], d, int32_t(d * (kernel - 1) / 2));
        t = activation1d(ctx, t, block.activations[2 * i + 1], weights);
        t = conv(ctx, t, block.convs2[i], 1, int32_t((kernel - 1) / 2));
        x = mod::AddModule().build(ctx, x, t);
    }
    return x;
}

}  // namespace flashsr

// The weights are kept by reference and must outlive the graph, whose teardown still uses their
// backend. All tensor shapes are fixed by n here, so another length needs another graph.
FlashSrGraph::FlashSrGraph(const FlashSrWeights & weights, int64_t n) : weights_(weights), input_length_(n) {
    if (n < 1) throw std::runtime_error("FlashSR graph input length must be positive");
    ctx_.reset(dade_init({kFlashSrGraphBytes, nullptr, true}));
    if (!ctx_) throw std::runtime_error("failed to initialize FlashSR DADE context");
    try {
        engine::core::ModuleBuildContext ctx{ctx_.get(), "flashsr", weights.backend_type};
        input_ = engine::core::make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims({1, 1, n}));
        dade_set_input(input_.tensor);
        TensorValue x = conv(ctx, input_, weights.conv_pre, 1, 3);
        x = mod::Interpolate1dModule({3 * n, 1}).build(ctx, x);
        // Both blocks read the same interpolated signal, neither sees the other's output, and the
        // scale by 0.5 below makes their sum a mean.
        const TensorValue a = flashsr::resblock(ctx, x, weights.resblock_k11, weights, 11);
        const TensorValue b = flashsr::resblock(ctx, x, weights.resblock_k3, weights, 3);
        const TensorValue sum = mod::AddModule().build(ctx, a, b);
        x = engine::core::wrap_tensor(dade_scale(ctx.dade, sum.tensor, 0.5f), sum.shape, DADE_TYPE_F32);
        x = flashsr::activation1d(ctx, x, weights.activation_post, weights);
        x = conv(ctx, x, weights.conv_post, 1, 3);
        output_ = mod::TanhModule().build(ctx, x);
        dade_set_output(output_.tensor);

        graph_ = dade_new_graph_custom(ctx_.get(), kFlashSrGraphNodes, false);
        dade_build_forward_expand(graph_, output_.tensor);
        // Memory for the whole graph is reserved and assigned once here; run then only writes the
        // input, computes and reads the output.
        allocator_ = dade_gallocr_new(dade_backend_get_default_buffer_type(weights.backend));
        if (allocator_ == nullptr || !dade_gallocr_reserve(allocator_, graph_) ||
            !dade_gallocr_alloc_graph(allocator_, graph_)) {
            throw std::runtime_error("failed to allocate FlashSR DADE graph");
        }
        // On other backends plan_ stays null and run passes it on as null.
        if (engine::core::uses_host_graph_plan(weights.backend)) {
            plan_ = engine::core::create_backend_graph_plan_if_host(weights.backend, graph_);
            if (plan_ == nullptr) throw std::runtime_error("failed to create FlashSR graph plan");
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so whatever was
        // built so far is released here.
        release();
        throw;
    }
}

FlashSrGraph::~FlashSrGraph() { release(); }

// The context goes last, since the graph and its tensors were created in it and the calls before
// still take graph_ or the plan made from it.
void FlashSrGraph::release() {
    engine::core::release_backend_graph_resources(weights_.backend, graph_, false);
    if (plan_ != nullptr) engine::core::free_backend_graph_plan(weights_.backend, plan_);
    if (allocator_ != nullptr) dade_gallocr_free(allocator_);
    allocator_ = nullptr;
    graph_ = nullptr;
    ctx_.reset();
}

size_t FlashSrGraph::reserve_bytes() const {
    return allocator_ == nullptr ? 0 : dade_gallocr_get_buffer_size(allocator_, 0);
}

// Takes no lock itself: the caller holds the weights' compute_mutex, as super_resolve_mono_16k
// does. FlashSrModel::run_engine builds a new graph when the length changes, so the size check
// trips only for a caller that skips that step.
std::vector<float> FlashSrGraph::run(const std::vector<float> & samples) {
    if (int64_t(samples.size()) != input_length_) {
        throw std::runtime_error("FlashSR input size changed without rebuilding graph");
    }
    engine::core::write_tensor_f32(input_, samples);
    engine::core::set_backend_threads(weights_.backend, weights_.threads);
    if (engine::core::compute_backend_graph(weights_.backend, graph_, plan_, "FlashSR") != DADE_STATUS_SUCCESS) {
        dade_backend_synchronize(weights_.backend);
        throw std::runtime_error("FlashSR DADE graph compute failed");
    }
    // The output is read only after the backend has finished its work.
    dade_backend_synchronize(weights_.backend);
    std::vector<float> out;
    engine::core::read_tensor_f32_into(output_.tensor, out);
    return out;
}

}  // namespace engine::audio
