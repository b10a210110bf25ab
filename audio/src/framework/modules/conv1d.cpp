// 1-D convolutions. Batches above one are built as one convolution per item
// joined along the batch axis, since the library's 1-D convolution takes a
// single [frames, channels] item. The per-tap path replaces the
// image-to-column temporary (in_channels × K × frames) by K products over
// shifted views of one channel-fast copy of the input.
#include "framework/modules/conv1d.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "dade-ops-model.h"
#include "framework/core/backend.h"
#include "framework/modules/layout.h"
#include "framework/modules/linear.h"

namespace engine::modules {

using namespace engine::core;

namespace {

// Both schemas share this table, so the count of 3 beside each use must follow its length. Only
// bias sets the last flag, in step with the optional bias that the build methods test for.
constexpr ModulePort kConvPorts[] = {{"input", false, false}, {"weight", true, false}, {"bias", true, true}};
constexpr ModuleSchema kConv1dSchema{"Conv1d", "nn.conv", kConvPorts, 3, kOutputPorts, 1,
                                     "Applies a 1D convolution to channel-first inputs [batch, channels, frames]."};
constexpr ModuleSchema kConvTranspose1dSchema{
    "ConvTranspose1d", "nn.conv", kConvPorts, 3, kOutputPorts, 1,
    "Applies a 1D transposed convolution to channel-first inputs [batch, channels, frames]."};

// An F32 value passes through without adding a node. The test reads the value's own type field
// rather than the tensor's, so the two must agree.
TensorValue as_f32_value(ModuleBuildContext & ctx, const TensorValue & v) {
    if (v.type == DADE_TYPE_F32) return v;
    return TensorValue{dade_cast(ctx.dade, v.tensor, DADE_TYPE_F32), v.shape, DADE_TYPE_F32};
}

// Item b of a contiguous [B, C, T] value as a library [T, C] view.
dade_tensor * batch_item(ModuleBuildContext & ctx, dade_tensor * x, int64_t b) {
    // Library axes run opposite to logical ones: ne[0] is frames, ne[1] channels, and nb[2] the
    // bytes of one item. For an F32 [2, 4, 10] input an item takes 4 * 10 * 4 = 160 bytes, so item
    // 1 starts at byte 160. The view shares the input's memory.
    return dade_view_2d(ctx.dade, x, x->ne[0], x->ne[1], x->nb[1], (size_t) b * x->nb[2]);
}

// Joins per-item {1, C, T} results along the batch axis.
TensorValue join_items(ModuleBuildContext & ctx, const std::vector<TensorValue> & items) {
    // The first item seeds the result, so the list must not be empty. A single item comes back as
    // it is, without a concat node; B items cost B - 1 of them.
    TensorValue out = items[0];
    const ConcatModule concat({0, false});
    for (size_t i = 1; i < items.size(); i++) out = concat.build(ctx, out, items[i]);
    return out;
}

// Computes y[o, t] as the sum over taps k and channels c of w[o, c, k] * x[c, t + k * dilation],
// one matrix product per tap. It has no notion of stride or padding, so callers admit only stride
// 1 and padding 0. Here x is contiguous [in, frames], w must be F32, and the result is
// channel-fast [out, frames_out]. K must be at least one, or no node is built and the result is
// null.
dade_tensor * pertap_gemm_channel_fast(ModuleBuildContext & ctx, dade_tensor * x, dade_tensor * w, int64_t in_ch,
                                       int64_t out_ch, int64_t K, int32_t dilation, int64_t frames_out) {
    // w: library [K, in, out] → [in, K, out] → rows of K taps × in values.
    dade_tensor * wr = dade_cont(ctx.dade, dade_permute(ctx.dade, w, 1, 0, 2, 3));
    // The reshape needs the contiguous copy made above, as a permuted view keeps its old strides.
    // Row o then holds all weights of output channel o, grouped by tap.
    wr = dade_reshape_2d(ctx.dade, wr, in_ch * K, out_ch);
    dade_tensor * acc = nullptr;
    for (int64_t k = 0; k < K; k++) {
        // Shifting the start by whole frames stands in for the dilated sampling. With 10 frames, K
        // = 3 and dilation 2, frames_out is 6 and the views start at frames 0, 2 and 4; the last
        // covers frames 4 to 9, ending exactly at the input's end.
        dade_tensor * xk = dade_view_2d(ctx.dade, x, in_ch, frames_out, x->nb[1], (size_t) (k * dilation) * x->nb[1]);
        // Keeping the full row stride makes this view pick tap k's in_ch values out of every
        // output row. With in_ch = 4 and K = 3, tap 2 starts at byte 32 and rows lie 48 bytes
        // apart. The offset counts in floats, hence the F32 requirement.
        dade_tensor * wk = dade_view_2d(ctx.dade, wr, in_ch, out_ch, wr->nb[1], (size_t) (k * in_ch) * sizeof(float));
        if (acc == nullptr) {
            acc = dade_mul_mat(ctx.dade, wk, xk);
        } else if (in_ch >= 64 && frames_out >= 9) {
            // Product and sum go into one node here; with fewer than 64 input channels or 9 output
            // frames the branch below spends two nodes on the same sum.
            acc = dade_mul_mat_acc(ctx.dade, wk, xk, acc);
        } else {
            acc = dade_add(ctx.dade, acc, dade_mul_mat(ctx.dade, wk, xk));
        }
    }
    return acc;
}

// The weight [in, out·K]: row o·K + k of the transposed view holds tap k of
// output channel o, so one product yields every column of the overlap-add.
dade_tensor * col2im_weight(ModuleBuildContext & ctx, const TensorValue & weight, int64_t in_ch, int64_t out_ch,
                            int64_t K) {
    dade_tensor * w = ensure_backend_addressable_layout(ctx, weight).tensor;
    // The CPU product takes F16 weights as they are, while BF16 and quantized weights are widened
    // to F32; on other backends everything but F32 is widened.
    if (w->type != DADE_TYPE_F32 && !(ctx.backend_type == BackendType::cpu && w->type == DADE_TYPE_F16)) w = dade_cast(ctx.dade, w, DADE_TYPE_F32);
    // The library order of a transposed weight is [K, out, in]; this permutation makes it [in, K,
    // out], so that flattening the last two axes gives the row order o * K + k. With K = 4, row 6
    // is tap 2 of output channel 1.
    dade_tensor * wr = dade_cont(ctx.dade, dade_permute(ctx.dade, w, 1, 2, 0, 3));
    return dade_reshape_2d(ctx.dade, wr, in_ch, out_ch * K);
}

// The stride and padding travel packed in the node's user word.
void * col2im_word(int32_t stride, int32_t padding) {
    // Stride 4 with padding 2 becomes 0x400000002. Going through uint32_t keeps a sign extension
    // of the padding from spilling into the stride's half. Passing the values inside the pointer
    // leaves no allocation that must outlive the graph, but relies on 64-bit pointers.
    return reinterpret_cast<void *>((uintptr_t(uint32_t(stride)) << 32) | uintptr_t(uint32_t(padding)));
}

// The overlap-add of the columns on the host: src cols [out·K, L] (column
// l holds, for each output channel o and tap k, the contribution to frame
// l·s + k - p), dst [T_out, out]; each frame sums its contributions in
// ascending l. Output channels are shared out among the threads; each sweeps
// the columns in their order, reading its channels' K taps side by side.
void col2im_node(dade_tensor * dst, int ith, int nth, void * word) {
    const dade_tensor * cols = dst->src[0];
    // The exact reverse of col2im_word; the two must change together.
    const int64_t s = int64_t(reinterpret_cast<uintptr_t>(word) >> 32),
                  p = int64_t(reinterpret_cast<uintptr_t>(word) & 0xffffffffu);
    // The kernel size is not in the word: it is recovered from the column height, which is out *
    // K, so dst must have been created with the true number of output channels.
    const int64_t T = dst->ne[0], O = dst->ne[1], K = cols->ne[0] / O, L = cols->ne[1];
    // Rounding the share up covers every channel. Ten channels on four threads give 0-3, 3-6, 6-9
    // and 9-10 (end excluded); with two channels on four threads the last two get empty ranges.
    // The ranges never overlap, so no locking is needed.
    const int64_t per = (O + nth - 1) / nth, o0 = std::min(O, per * ith), o1 = std::min(O, o0 + per);
    const auto row = [&](int64_t o) { return reinterpret_cast<float *>(static_cast<char *>(dst->data) + o * dst->nb[1]); };
    // The loops below only add, so the rows must start at zero; frames that no tap reaches, as
    // when the stride exceeds the kernel, stay zero. Each thread clears only its own rows and so
    // need not wait for the others.
    for (int64_t o = o0; o < o1; ++o) std::fill_n(row(o), T, 0.0f);
    for (int64_t l = 0; l < L; ++l) {
        const float * c = reinterpret_cast<const float *>(static_cast<const char *>(cols->data) + l * cols->nb[1]);
        // Clips the taps to those landing inside the output. With s = 2, p = 1, K = 4, L = 3 and T
        // = 6, column 0 starts at frame -1 and uses taps 1 to 3, while column 2 starts at frame 3
        // and uses taps 0 to 2. If nothing lands inside, k1 does not exceed k0 and the loop is
        // skipped.
        const int64_t t0 = l * s - p, k0 = std::max<int64_t>(0, -t0), k1 = std::min<int64_t>(K, T - t0);
        for (int64_t o = o0; o < o1; ++o) {
            float * y = row(o);
            const float * ck = c + o * K;
            // The clipping keeps t0 + k within [0, T). One thread adds up a whole row in column
            // order, so the rounding does not depend on the number of threads.
            for (int64_t k = k0; k < k1; ++k) y[t0 + k] += ck[k];
        }
    }
}

// Takes the input channel-fast, [in, L], but returns the output frame-fast, [T_out, out]. The
// bias, if given, must already be shaped [1, out] to spread over the frames.
dade_tensor * col2im_item(ModuleBuildContext & ctx, dade_tensor * wr, dade_tensor * x_cf, dade_tensor * bias,
                          const ConvTranspose1dConfig & c) {
    // Multiplying [in, out * K] by [in, L] gives [out * K, L]: one column per input frame, holding
    // that frame's contribution to each output channel and tap.
    dade_tensor * cols = dade_mul_mat(ctx.dade, wr, x_cf);
    dade_tensor * y = nullptr;
    if (ctx.backend_type == BackendType::cpu) {
        // the CPU build of the library has no kernel for the fold
        const int64_t t_out = (cols->ne[1] - 1) * c.stride + c.kernel_size - 2 * (int64_t) c.padding;
        dade_tensor * args[1] = {cols};
        // The columns become src[0] of the node, where col2im_node looks for them, and the output
        // shape given here is what it reads T and O from. Asking for the maximum number of tasks
        // lets it split the channels among all threads.
        y = dade_custom_4d(ctx.dade, DADE_TYPE_F32, t_out, c.out_channels, 1, 1, args, 1, col2im_node, DADE_N_TASKS_MAX,
                           col2im_word(c.stride, c.padding));
    } else {
        y = dade_col2im_1d(ctx.dade, cols, c.stride, (int) c.out_channels, c.padding);
    }
    if (bias != nullptr) y = dade_add(ctx.dade, y, bias);
    return y;
}

}  // namespace

// With n = 10, kernel 3, stride 2, padding 1 and dilation 1 this is (10 + 2 - 2 - 1) / 2 + 1 = 5,
// the division rounding down. It holds when the padded input is at least as long as the dilated
// kernel, dilation * (kernel - 1) + 1. The casts keep the products in 64 bits.
int64_t conv_output_size(int64_t n, int64_t kernel, int32_t stride, int32_t padding, int32_t dilation) {
    return (n + 2 * (int64_t) padding - (int64_t) dilation * (kernel - 1) - 1) / stride + 1;
}

// Brings a weight to F32 or F16: BF16 becomes F16, quantized types become F32, and the other two
// keep their type. Callers that need F32 must therefore still check or cast the result. The label
// only names the caller in the error message.
TensorValue regular_conv_weight(ModuleBuildContext & ctx, const TensorValue & weight, const char * label) {
    const dade_type t = weight.tensor->type;
    if (t != DADE_TYPE_F32 && t != DADE_TYPE_F16 && t != DADE_TYPE_BF16 && !dade_is_quantized(t)) {
        throw std::runtime_error(std::string(label) +
                                 " does not support weight type with the current dade conv path: " + dade_type_name(t));
    }
    const TensorValue w = ensure_backend_addressable_layout(ctx, weight);
    if (t == DADE_TYPE_BF16) return TensorValue{dade_cast(ctx.dade, w.tensor, DADE_TYPE_F16), w.shape, DADE_TYPE_F16};
    if (dade_is_quantized(t)) return TensorValue{dade_cast(ctx.dade, w.tensor, DADE_TYPE_F32), w.shape, DADE_TYPE_F32};
    return w;
}

TensorValue add_bias_if_needed(ModuleBuildContext & ctx, const TensorValue & value, int64_t channels,
                               const std::optional<TensorValue> & bias) {
    if (!bias) return value;
    validate_shape(*bias, TensorShape::from_dims({channels}), "bias");
    const TensorValue v = ensure_backend_addressable_layout(ctx, value);
    // The library shape [1, channels, 1] lines up with [frames, channels, batch], so the repeat
    // copies each channel's bias over all its frames and batch items.
    dade_tensor * b = dade_reshape_3d(ctx.dade, bias->tensor, 1, channels, 1);
    b = dade_repeat(ctx.dade, b, v.tensor);
    return wrap_tensor(dade_add(ctx.dade, v.tensor, b), value.shape, DADE_TYPE_F32);
}

// The fold places a column's taps on adjacent frames, so it cannot express a dilation other than
// one. Padding is no obstacle, since the library's fold takes it as an argument.
bool is_conv_transpose1d_col2im_fast_path_eligible(const ModuleBuildContext & ctx, const ConvTranspose1dConfig & c) {
    return ctx.backend_type != BackendType::cpu && c.dilation == 1;
}

const ModuleSchema & Conv1dModule::static_schema() { return kConv1dSchema; }
const ModuleSchema & ConvTranspose1dModule::static_schema() { return kConvTranspose1dSchema; }

Conv1dModule::Conv1dModule(Conv1dConfig config) : config_(config) {
    if (config_.in_channels < 1 || config_.out_channels < 1 || config_.kernel_size < 1) {
        throw std::runtime_error("Conv1dConfig dimensions must be positive");
    }
    // conv_output_size divides by the stride, so zero must be stopped before any build.
    if (config_.stride < 1 || config_.dilation < 1) {
        throw std::runtime_error("Conv1d stride and dilation must be positive");
    }
}

// After the checks, one of two routes yields a frame-fast [B, out, t_out] value: the per-tap
// products for a narrow case on Metal, or one library convolution per batch item. The bias is
// added once at the end for both.
TensorValue Conv1dModule::build(ModuleBuildContext & ctx, const TensorValue & input, const Conv1dWeights & weights) const {
    const Conv1dConfig & c = config_;
    require_dade(ctx);
    validate_rank_between(input, 3, 3, "input");
    // Batch and frame count are taken from the input itself, so the shape check that follows
    // really tests the channel count.
    const int64_t B = input.shape.dims[0], T = input.shape.dims[2];
    validate_shape(input, TensorShape::from_dims({B, c.in_channels, T}), "input");
    validate_shape(weights.weight, TensorShape::from_dims({c.out_channels, c.in_channels, c.kernel_size}), "weight");
    const int64_t t_out = conv_output_size(T, c.kernel_size, c.stride, c.padding, c.dilation);
    const TensorShape item_shape = TensorShape::from_dims({1, c.out_channels, t_out});
    TensorValue w = regular_conv_weight(ctx, weights.weight, "Conv1dModule");
    if (c.use_bias && !weights.bias) {
        throw std::runtime_error("bias is required when Conv1dConfig.use_bias is true");
    }
    const TensorValue x = as_f32_value(ctx, ensure_backend_addressable_layout(ctx, input));

    TensorValue out;
    // Stride 1 and padding 0 are what the shifted views can express. The F32 test on the weight
    // matters because regular_conv_weight may hand back F16, which then goes to the library
    // convolution instead.
    if (ctx.backend_type == BackendType::metal && c.padding == 0 && c.stride == 1 && B == 1 &&
        input.type == DADE_TYPE_F32 && dade_is_contiguous(input.tensor) && w.tensor->type == DADE_TYPE_F32) {
        // The per-tap helper wants channels on the fastest axis, so [T, C] is turned into a real
        // [C, T] copy; its [out, t_out] result is turned back the same way below.
        dade_tensor * xt = dade_cont(ctx.dade, dade_transpose(ctx.dade, x.tensor));
        xt = dade_reshape_2d(ctx.dade, xt, c.in_channels, T);
        dade_tensor * y = pertap_gemm_channel_fast(ctx, xt, w.tensor, c.in_channels, c.out_channels, c.kernel_size,
                                                   c.dilation, t_out);
        y = dade_cont(ctx.dade, dade_transpose(ctx.dade, y));
        out = wrap_tensor(dade_reshape_3d(ctx.dade, y, t_out, c.out_channels, 1), item_shape, DADE_TYPE_F32);
    } else {
        std::vector<TensorValue> items;
        for (int64_t b = 0; b < B; b++) {
            dade_tensor * item = B == 1 ? x.tensor : batch_item(ctx, x.tensor, b);
            dade_tensor * y = dade_conv_1d(ctx.dade, w.tensor, item, c.stride, c.padding, c.dilation);
            items.push_back(wrap_tensor(dade_reshape_3d(ctx.dade, y, t_out, c.out_channels, 1), item_shape,
                                        DADE_TYPE_F32));
        }
        out = join_items(ctx, items);
    }
    // A bias supplied while use_bias is false is ignored.
    return c.use_bias ? add_bias_if_needed(ctx, out, c.out_channels, weights.bias) : out;
}

ConvTranspose1dModule::ConvTranspose1dModule(ConvTranspose1dConfig config) : config_(config) {
    if (config_.in_channels < 1 || config_.out_channels < 1 || config_.kernel_size < 1) {
        throw std::runtime_error("ConvTranspose1dConfig dimensions must be positive");
    }
    if (config_.stride < 1 || config_.dilation < 1) {
        throw std::runtime_error("ConvTranspose1d stride and dilation must be positive");
    }
}

// The fold route serves dilation 1 off the CPU and, through host_fold, a narrower set of cases on
// it; it adds the bias itself and returns early. Everything else falls through to the checks and
// the library call of the general path.
TensorValue ConvTranspose1dModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                         const ConvTranspose1dWeights & weights) const {
    const ConvTranspose1dConfig & c = config_;
    require_dade(ctx);
    validate_rank_between(input, 3, 3, "input");
    const int64_t B = input.shape.dims[0], T = input.shape.dims[2];
    validate_shape(input, TensorShape::from_dims({B, c.in_channels, T}), "input");
    validate_shape(weights.weight, TensorShape::from_dims({c.in_channels, c.out_channels, c.kernel_size}), "weight");
    // Five frames with stride 4, kernel 8, dilation 1 and no padding give 4 * 4 + 7 + 1 = 24
    // frames; a padding of 2 trims two from each end, leaving 20.
    const int64_t t_out = (T - 1) * c.stride + (int64_t) c.dilation * (c.kernel_size - 1) - 2 * (int64_t) c.padding + 1;
    const TensorShape item_shape = TensorShape::from_dims({1, c.out_channels, t_out});

    // On the CPU too the columns come from one product and are folded by a
    // host node, where the library's transposed convolution repacks the
    // kernel on one thread at every run and takes one short dot product per
    // output channel, frame and tap. Padding, dilation and weight types it
    // does not take keep the general path and its refusals.
    const dade_type weight_type = weights.weight.tensor->type;
    // A required but missing bias also clears this flag, so on the CPU that error is raised by the
    // general path.
    const bool host_fold = ctx.backend_type == BackendType::cpu && c.dilation == 1 && c.padding == 0 &&
                           (weight_type == DADE_TYPE_F32 || weight_type == DADE_TYPE_F16 ||
                            weight_type == DADE_TYPE_BF16) &&
                           (!c.use_bias || weights.bias.has_value());
    if (is_conv_transpose1d_col2im_fast_path_eligible(ctx, c) || host_fold) {
        const TensorValue x = host_fold ? as_f32_value(ctx, ensure_backend_addressable_layout(ctx, input))
                                        : ensure_backend_addressable_layout(ctx, input);
        // Built once ahead of the loop, so all batch items share a single rearranged weight.
        dade_tensor * wr = col2im_weight(ctx, weights.weight, c.in_channels, c.out_channels, c.kernel_size);
        dade_tensor * bias = nullptr;
        if (c.use_bias) {
            if (!weights.bias) {
                throw std::runtime_error("ConvTranspose1dModule col2im fast path requires bias when use_bias is true");
            }
            validate_shape(*weights.bias, TensorShape::from_dims({c.out_channels}), "bias");
            bias = dade_reshape_2d(ctx.dade, weights.bias->tensor, 1, c.out_channels);
        }
        std::vector<TensorValue> items;
        for (int64_t b = 0; b < B; b++) {
            // The product matches on the input channels, so each [T, C] item is transposed to [C,
            // T] and copied to make it contiguous.
            dade_tensor * item = dade_cont(ctx.dade, dade_transpose(ctx.dade, batch_item(ctx, x.tensor, b)));
            dade_tensor * y = col2im_item(ctx, wr, item, bias, c);
            // Checks the fold's own length against the formula above before the reshape to
            // item_shape; at dilation 1 both come to (T - 1) * stride + K - 2 * padding.
            if (y->ne[0] != t_out) {
                throw std::runtime_error("ConvTranspose1dModule col2im fast path produced unexpected frame count");
            }
            items.push_back(wrap_tensor(dade_reshape_3d(ctx.dade, y, y->ne[0], c.out_channels, 1), item_shape,
                                        DADE_TYPE_F32));
        }
        return join_items(ctx, items);
    }

    // The library's transposed convolution has neither padding nor dilation.
    if (c.padding != 0) {
        throw std::runtime_error("ConvTranspose1dModule general path requires padding=0, got " +
                                 std::to_string(c.padding));
    }
    // Both fold routes insist on dilation 1, so any other value ends up here whatever the backend.
    if (c.dilation != 1) {
        throw std::runtime_error("ConvTranspose1dModule general path requires dilation=1, got " +
                                 std::to_string(c.dilation));
    }
    const dade_type wt = weights.weight.tensor->type;
    if (wt != DADE_TYPE_F32 && wt != DADE_TYPE_F16 && wt != DADE_TYPE_BF16 && !dade_is_quantized(wt)) {
        throw std::runtime_error(
            std::string("ConvTranspose1dModule does not support weight type with the current dade conv-transpose path: ") +
            dade_type_name(wt));
    }
    if (c.use_bias && !weights.bias) {
        throw std::runtime_error("bias is required when ConvTranspose1dConfig.use_bias is true");
    }
    const TensorValue x = as_f32_value(ctx, ensure_backend_addressable_layout(ctx, input));
    dade_tensor * w = ensure_backend_addressable_layout(ctx, weights.weight).tensor;
    const bool cpu = ctx.backend_type == BackendType::cpu;
    if (wt == DADE_TYPE_BF16) {
        w = dade_cast(ctx.dade, w, cpu ? DADE_TYPE_F16 : DADE_TYPE_F32);
    } else if (dade_is_quantized(wt) || (wt == DADE_TYPE_F16 && !cpu)) {
        // Quantized weights are not accepted by the host fold; they are unpacked to F32 for the
        // library call.
        w = dade_cast(ctx.dade, w, DADE_TYPE_F32);
    }
    std::vector<TensorValue> items;
    for (int64_t b = 0; b < B; b++) {
        dade_tensor * item = B == 1 ? x.tensor : batch_item(ctx, x.tensor, b);
        dade_tensor * y = dade_conv_transpose_1d(ctx.dade, w, item, c.stride, c.padding, c.dilation);
        items.push_back(wrap_tensor(dade_reshape_3d(ctx.dade, y, t_out, c.out_channels, 1), item_shape, DADE_TYPE_F32));
    }
    const TensorValue out = join_items(ctx, items);
    return c.use_bias ? add_bias_if_needed(ctx, out, c.out_channels, weights.bias) : out;
}

// For callers that already hold channel-fast data: takes [in, frames] and returns [out, t_out],
// sparing the transposes that Conv1dModule::build needs at both ends. It does not look at the
// backend.
dade_tensor * conv1d_pertap_channel_fast(ModuleBuildContext & ctx, const Conv1dWeights & weights, dade_tensor * input,
                                         const Conv1dConfig & c) {
    if (input == nullptr || ctx.dade == nullptr) {
        throw std::runtime_error("conv1d_pertap_channel_fast requires a dade context and an input tensor");
    }
    if (c.padding != 0 || c.stride != 1) {
        throw std::runtime_error("conv1d_pertap_channel_fast requires padding=0 and stride=1");
    }
    if (input->type != DADE_TYPE_F32 || input->ne[0] != c.in_channels || !dade_is_contiguous(input)) {
        throw std::runtime_error("conv1d_pertap_channel_fast requires contiguous F32 [in_channels, frames] input");
    }
    dade_tensor * w = regular_conv_weight(ctx, weights.weight, "conv1d_pertap_channel_fast").tensor;
    // regular_conv_weight can return F16, but the per-tap views compute their offsets in floats.
    if (w->type != DADE_TYPE_F32) w = dade_cast(ctx.dade, w, DADE_TYPE_F32);
    // conv_output_size reduced to stride 1 and padding 0: 10 frames, kernel 3 and dilation 2 leave
    // 6. The input must be longer than dilation * (kernel - 1) frames.
    const int64_t t_out = input->ne[1] - (int64_t) c.dilation * (c.kernel_size - 1);
    dade_tensor * y = pertap_gemm_channel_fast(ctx, input, w, c.in_channels, c.out_channels, c.kernel_size,
                                               c.dilation, t_out);
    if (c.use_bias) {
        if (!weights.bias) throw std::runtime_error("conv1d_pertap_channel_fast requires bias when use_bias is true");
        TensorValue b = *weights.bias;
        if (b.type != DADE_TYPE_F32) b = as_f32_value(ctx, b);
        validate_shape(b, TensorShape::from_dims({c.out_channels}), "bias");
        // Channels are the fastest axis here, so the bias is shaped [out, 1], the reverse of the
        // [1, out] used with the fold.
        y = dade_add(ctx.dade, y, dade_reshape_2d(ctx.dade, b.tensor, c.out_channels, 1));
    }
    return y;
}

// The input is channel-fast, [in, frames], but the result is frame-fast, [T_out, out], so chaining
// it into another channel-fast call needs a transpose in between.
dade_tensor * conv_transpose1d_col2im_channel_fast(ModuleBuildContext & ctx, const ConvTranspose1dWeights & weights,
                                                   dade_tensor * input, const ConvTranspose1dConfig & c) {
    // This turns away the CPU backend as well as dilation, so the fold below is the library's, not
    // the host node.
    if (!is_conv_transpose1d_col2im_fast_path_eligible(ctx, c)) {
        throw std::runtime_error("conv_transpose1d_col2im_channel_fast called with an ineligible config");
    }
    if (input == nullptr || input->type != DADE_TYPE_F32 || input->ne[0] != c.in_channels ||
        !dade_is_contiguous(input)) {
        throw std::runtime_error("conv_transpose1d_col2im_channel_fast requires contiguous F32 [in_channels, frames] input");
    }
    if (c.use_bias && !weights.bias) {
        throw std::runtime_error("conv_transpose1d_col2im_channel_fast requires bias when use_bias is true");
    }
    require_dade(ctx);
    dade_tensor * wr = col2im_weight(ctx, weights.weight, c.in_channels, c.out_channels, c.kernel_size);
    dade_tensor * bias = nullptr;
    if (c.use_bias) {
        validate_shape(*weights.bias, TensorShape::from_dims({c.out_channels}), "bias");
        bias = dade_reshape_2d(ctx.dade, weights.bias->tensor, 1, c.out_channels);
    }
    return col2im_item(ctx, wr, input, bias, c);
}

}  // namespace engine::modules
