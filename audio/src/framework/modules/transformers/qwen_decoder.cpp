// Qwen decoder layer, stack and static-cache builds. One idea runs through
// the file: queries, keys and values are laid out [batch, steps, heads,
// head_dim] and attention works on their heads-first transposes; the flash
// kernels pair query head h with key/value head h / groups themselves, so
// only the eager kernel repeats key/value heads. Every build only adds
// nodes; the static-cache builds write their rows inside the graph, so the
// caches never cross to the host.
#include "framework/modules/transformers/qwen_decoder.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "framework/core/backend.h"
#include "framework/modules/activations.h"
#include "framework/modules/layout.h"
#include "framework/modules/optimizations/fast_kv_set_rows.h"
#include "framework/modules/positional.h"
#include "framework/modules/primitives.h"

namespace engine::modules {

using namespace engine::core;

namespace {

constexpr ModuleSchema kQwenLayerSchema{
    "QwenDecoderLayer", "nn.block", kInputPorts, 1, kOutputPorts, 1,
    "Qwen-style decoder block with grouped-query attention, RoPE, q/k RMSNorm, and SwiGLU MLP."};

using CastPoint = bool QwenDecoderActivationCastPolicy::*;

// Validates the whole layer config and returns head_dim, so a build that asks for the head width
// has also passed the checks. The layer and stack constructors call it for the checks alone.
int64_t require_head_dim(const QwenDecoderLayerConfig & c) {
    if (c.num_attention_heads < 1 || c.num_key_value_heads < 1 || c.head_dim < 1) {
        throw std::runtime_error("QwenDecoderLayerConfig attention dimensions must be positive");
    }
    if (c.hidden_size < 1 || c.intermediate_size < 1) {
        throw std::runtime_error("QwenDecoderLayerConfig hidden sizes must be positive");
    }
    // Each key/value head serves the same number of query heads, groups = H / G. With 8 and 3 the
    // division would round down to 2 and query heads 6 and 7 would point past the last key/value
    // head.
    if (c.num_attention_heads % c.num_key_value_heads != 0) {
        throw std::runtime_error("QwenDecoderLayerConfig.num_attention_heads must be divisible by num_key_value_heads");
    }
    const dade_type t = c.activation_cast.dtype;
    if (c.activation_cast.enabled && t != DADE_TYPE_F32 && t != DADE_TYPE_F16 && t != DADE_TYPE_BF16) {
        throw std::runtime_error("QwenDecoderLayerConfig activation cast supports only f32, f16, and bf16");
    }
    // Tested even when the policy is disabled, unlike the type above: the fused rounding node
    // exists for BF16 alone, so the flag with another type is a contradiction in the config.
    if (c.activation_cast.fused_bf16_rounding && t != DADE_TYPE_BF16) {
        throw std::runtime_error("QwenDecoderLayerConfig fused activation rounding requires bf16");
    }
    return c.head_dim;
}

// Rounds values to what p.dtype can hold but returns F32 in each case, so the following nodes see
// one type whatever the policy. For F32 this is a plain cast; for F16 and BF16 it loses precision
// on purpose.
TensorValue activation_cast(ModuleBuildContext & ctx, const TensorValue & x, const QwenDecoderActivationCastPolicy & p) {
    dade_tensor * t = nullptr;
    if (p.dtype == DADE_TYPE_F32) {
        t = dade_cast(ctx.dade, x.tensor, DADE_TYPE_F32);
    } else if (p.dtype == DADE_TYPE_BF16 && p.fused_bf16_rounding && dade_is_contiguous_rows(x.tensor)) {
        t = dade_round_bf16(ctx.dade, x.tensor);
    } else {
        // Down to the policy type and back up: the round trip does the rounding. BF16 also comes
        // this way when the rows are not contiguous, since the single rounding node is used only
        // on contiguous rows.
        t = dade_cast(ctx.dade, dade_cast(ctx.dade, x.tensor, p.dtype), DADE_TYPE_F32);
    }
    return wrap_tensor(t, x.shape, DADE_TYPE_F32);
}

// Rounds x when the policy is on and names this point.
TensorValue cast_at(ModuleBuildContext & ctx, const TensorValue & x, const QwenDecoderActivationCastPolicy & p,
                    CastPoint point) {
    return p.enabled && p.*point ? activation_cast(ctx, x, p) : x;
}

// Whether there is a bias follows from the weights, so a projection with and one without can share
// a layer without a config flag.
TensorValue linear(ModuleBuildContext & ctx, const TensorValue & x, int64_t in, int64_t out,
                   const LinearWeights & w, const QwenDecoderLayerConfig & c) {
    LinearConfig lc{in, out, w.bias.has_value(), (int32_t) c.linear_precision, false};
    return LinearModule(lc).build(ctx, x, w);
}

// The width is a parameter because the same helper norms whole hidden states (hidden_size) and
// single heads (head_dim).
TensorValue rms_norm(ModuleBuildContext & ctx, const TensorValue & x, int64_t width, const NormWeights & w,
                     const QwenDecoderLayerConfig & c) {
    NormConfig nc{width, c.rms_norm_eps, w.weight.has_value(), false, false};
    return RMSNormModule(nc).build(ctx, x, w);
}

TensorValue slice(ModuleBuildContext & ctx, const TensorValue & x, int32_t axis, int64_t start, int64_t length) {
    return SliceModule(SliceConfig{axis, start, length}).build(ctx, x);
}

TensorValue transpose(ModuleBuildContext & ctx, const TensorValue & x, std::array<int32_t, 4> axes) {
    TransposeConfig t;
    t.axes = axes;
    t.rank = 4;
    return TransposeModule(t).build(ctx, x);
}

// Swaps steps and heads: [B, T, H, D] becomes [B, H, T, D]. The swap is its own inverse. The
// result may be a view with strides out of order, hence the cont calls before kernels that need
// packed data.
TensorValue heads_first(ModuleBuildContext & ctx, const TensorValue & x) { return transpose(ctx, x, {0, 2, 1, 3}); }

TensorValue cont(ModuleBuildContext & ctx, const TensorValue & x) {
    return wrap_tensor(dade_cont(ctx.dade, x.tensor), x.shape, x.type);
}

// Slices and transposes can leave gaps or swapped strides, and a reshape needs plain contiguous
// data, so the layout is put right first.
TensorValue reshape(ModuleBuildContext & ctx, const TensorValue & x, std::initializer_list<int64_t> dims) {
    return reshape_tensor(ctx, ensure_backend_addressable_layout(ctx, x), TensorShape::from_dims(dims));
}

struct Qkv {
    TensorValue q, k, v;
};

// Both layouts return three flat tensors [B, T, width], so the code after this does not know which
// one the weights used.
Qkv build_qkv_projections(ModuleBuildContext & ctx, const TensorValue & normed, const QwenDecoderLayerWeights & w,
                          const QwenDecoderLayerConfig & c, int64_t D) {
    const int64_t HD = c.num_attention_heads * D, GD = c.num_key_value_heads * D;
    const auto & a = w.self_attention;
    if (c.qkv_layout == QwenQkvLayout::Packed) {
        if (!a.qkv_weight) {
            throw std::runtime_error("Qwen packed QKV layout requires self_attention.qkv_weight");
        }
        // One matrix yields q, k and v side by side. With 8 query heads, 2 key/value heads and D
        // 64, HD is 512 and GD 128: the output is 768 wide and is cut at 0, 512 and 640. The order
        // q, k, v is fixed by the weights.
        const TensorValue qkv = linear(ctx, normed, c.hidden_size, HD + 2 * GD, {*a.qkv_weight, a.qkv_bias}, c);
        return {slice(ctx, qkv, 2, 0, HD), slice(ctx, qkv, 2, HD, GD), slice(ctx, qkv, 2, HD + GD, GD)};
    }
    return {linear(ctx, normed, c.hidden_size, HD, a.q_proj, c), linear(ctx, normed, c.hidden_size, GD, a.k_proj, c),
            linear(ctx, normed, c.hidden_size, GD, a.v_proj, c)};
}

// Positions have one entry per step and are shared by the batch, which is why the batched build
// has to split its rows when they stand at different positions. Frequency factors are passed by
// pointer, null when the weights have none.
TensorValue rope(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & positions,
                 const QwenDecoderLayerWeights & w, const QwenDecoderLayerConfig & c) {
    RoPEConfig rc{c.head_dim, c.rope_mode, c.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    return RoPEModule(rc).build(ctx, x, positions, w.rope_frequency_factors ? &*w.rope_frequency_factors : nullptr);
}

// Steps shared by every build: input norm, projections, per-head shapes and
// norms, and (unless the caller rotates itself) the rotary embedding.
// q [B, T, H, D]; k, v [B, T, G, D].
Qkv project_heads(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & positions,
                  const QwenDecoderLayerWeights & w, const QwenDecoderLayerConfig & c, int64_t D, bool apply_rope) {
    const auto & p = c.activation_cast;
    const TensorValue normed =
        cast_at(ctx, rms_norm(ctx, input, c.hidden_size, w.input_layernorm, c), p,
                &QwenDecoderActivationCastPolicy::after_input_norm);
    Qkv x = build_qkv_projections(ctx, normed, w, c, D);
    // Rounding comes before the split into heads, so it covers v as well, which gets neither norm
    // nor rotation below.
    for (TensorValue * t : {&x.q, &x.k, &x.v}) {
        *t = cast_at(ctx, *t, p, &QwenDecoderActivationCastPolicy::after_qkv_projection);
    }
    const int64_t B = x.q.shape.dims[0], T = x.q.shape.dims[1];
    x.q = reshape(ctx, x.q, {B, T, c.num_attention_heads, D});
    x.k = reshape(ctx, x.k, {B, T, c.num_key_value_heads, D});
    // The norm runs over D, one head at a time, so it needs the per-head shape made just above.
    // Values are left out: only the q and k that form the scores are normalised.
    if (c.use_qk_norm) {
        x.q = cast_at(ctx, rms_norm(ctx, x.q, D, w.self_attention.q_norm, c), p,
                      &QwenDecoderActivationCastPolicy::after_qk_norm);
        x.k = cast_at(ctx, rms_norm(ctx, x.k, D, w.self_attention.k_norm, c), p,
                      &QwenDecoderActivationCastPolicy::after_qk_norm);
    }
    x.v = reshape(ctx, x.v, {B, T, c.num_key_value_heads, D});
    // Rotation must follow the q/k norm and precede any cache write, so cached keys already carry
    // their position and are never rotated again. apply_rope is false for the batched build, which
    // rotates row by row itself.
    if (apply_rope && c.skip_rope == 0) {
        x.q = cast_at(ctx, rope(ctx, x.q, positions, w, c), p, &QwenDecoderActivationCastPolicy::after_rope);
        x.k = cast_at(ctx, rope(ctx, x.k, positions, w, c), p, &QwenDecoderActivationCastPolicy::after_rope);
    }
    return x;
}


// Explicit attention over heads of equal count: q [B, H, T, D], k and v
// [B, H, S, D] -> [B, T, H, D]. Without a mask every query sees the keys up
// to its own place, the S - T keys before the new steps included.
TensorValue attention_from_heads(ModuleBuildContext & ctx, const TensorValue & q, const TensorValue & k,
                                 const TensorValue & v, int64_t D, const std::optional<TensorValue> & mask) {
    // Swapping the last two axes of k gives [B, H, D, S], so the product holds one score per query
    // and key: [B, H, T, S].
    const TensorValue scores = MatMulModule().build(ctx, q, transpose(ctx, k, {0, 1, 3, 2}));
    const float scale = 1.0f / std::sqrt((float) D);
    dade_tensor * probs = nullptr;
    // With a mask the softmax node applies scale and mask itself. The scale is 1 / sqrt(D), 0.125
    // for D 64, and is not applied to the scores beforehand.
    if (mask) {
        probs = dade_soft_max_ext(ctx.dade, ensure_backend_addressable_layout(ctx, scores).tensor, mask->tensor, scale,
                                  0.0f);
    } else {
        // For 2 new queries over 5 keys n_past is 3: query 0 sees keys 0 to 3, query 1 keys 0 to
        // 4. This holds only if the extra keys come before the new ones, as the prefix
        // concatenation arranges.
        const int n_past = (int) (k.shape.dims[2] - q.shape.dims[2]);
        dade_tensor * s = dade_diag_mask_inf(ctx.dade, dade_scale(ctx.dade, scores.tensor, scale), n_past);
        probs = dade_soft_max(ctx.dade, dade_cont(ctx.dade, s));
    }
    const TensorValue ctx_h = MatMulModule().build(ctx, wrap_tensor(probs, scores.shape, DADE_TYPE_F32), v);
    const TensorValue out = transpose(ctx, ctx_h, {0, 2, 1, 3});
    return TensorValue{out.tensor, out.shape, DADE_TYPE_F32};
}

// The kernel takes heads-first q, k and v but returns steps before heads, so the result is
// labelled [B, T, H, D] without a transpose, the same layout attention_from_heads gives.
TensorValue flash(ModuleBuildContext & ctx, const TensorValue & q, const TensorValue & k, const TensorValue & v,
                  int64_t D, const TensorValue & mask, uint32_t precision) {
    dade_tensor * node =
        dade_flash_attn_ext(ctx.dade, q.tensor, k.tensor, v.tensor, mask.tensor, 1.0f / std::sqrt((float) D), 0.0f, 0.0f);
    dade_flash_attn_ext_set_prec(node, (dade_prec) precision);
    const auto & d = q.shape.dims;
    return wrap_tensor(node, TensorShape::from_dims({d[0], d[2], d[1], D}), DADE_TYPE_F32);
}

TensorValue flash_attention_from_grouped_heads(ModuleBuildContext & ctx, const TensorValue & q, const TensorValue & k,
                                               const TensorValue & v, int64_t D, const TensorValue & mask,
                                               uint32_t precision) {
    // The caller has to pack the tensors; this checks and does not copy. A bare transpose handed
    // in here ends in an exception instead of a node over scattered data.
    for (const TensorValue * t : {&q, &k, &v}) {
        if (!has_backend_addressable_layout(t->tensor)) {
            throw std::runtime_error("Qwen decoder flash attention expects contiguous Q/K/V heads");
        }
    }
    return flash(ctx, q, k, v, D, mask, precision);
}

// The concatenation of values [first, end) along axis as a balanced tree.
TensorValue concat_range(ModuleBuildContext & ctx, const std::vector<TensorValue> & values, size_t first, size_t end,
                         int32_t axis) {
    // The recursion ends at one value, which is returned without a node. The range must not be
    // empty: it would never shrink to this case.
    if (end == first + 1) {
        return values[first];
    }
    // Splitting in the middle keeps the depth near log2 of the count. Five values split into 2 and
    // 3, and none is copied more than three times; appending one by one would copy the first
    // values four times.
    const size_t mid = first + (end - first) / 2;
    return ConcatModule(ConcatConfig{axis, false})
        .build(ctx, concat_range(ctx, values, first, mid, axis), concat_range(ctx, values, mid, end, axis));
}

// One explicit attention per query head, each reading its key/value head in
// place: q [B, H, T, D], k and v [B, G, C, D] -> [B, T, H, D].
TensorValue attention_from_grouped_query_heads(ModuleBuildContext & ctx, const TensorValue & q, const TensorValue & k,
                                               const TensorValue & v, int64_t D, int64_t H, int64_t G,
                                               const TensorValue & mask) {
    if (H < 1) {
        throw std::runtime_error("concat_all requires at least one tensor");
    }
    // Query head n reads key/value head n / groups. With 8 query and 2 key/value heads groups is
    // 4, so heads 0 to 3 read head 0 and heads 4 to 7 read head 1, the same pairing
    // repeat_kv_heads produces by copying.
    const int64_t groups = H / G;
    std::vector<TensorValue> heads;
    for (int64_t n = 0; n < H; n++) {
        const TensorValue q_n = slice(ctx, q, 1, n, 1);
        const TensorValue k_n = slice(ctx, k, 1, n / groups, 1);
        const TensorValue v_n = slice(ctx, v, 1, n / groups, 1);
        // Slices of one head keep the heads axis at length 1, so the explicit kernel serves
        // unchanged and the same mask applies to each head. Its results are [B, T, 1, D], which is
        // why they are joined along axis 2.
        heads.push_back(attention_from_heads(ctx, q_n, k_n, v_n, D, mask));
    }
    return concat_range(ctx, heads, 0, heads.size(), 2);
}

// One cache slot of batch row 0, [1, 1, G, D].
TensorValue cache_view(ModuleBuildContext & ctx, const TensorValue & cache, int64_t s, int64_t G, int64_t D) {
    if (s < 0 || s >= cache.shape.dims[1]) {
        throw std::runtime_error("Qwen decoder cache view range is invalid");
    }
    const dade_tensor * t = cache.tensor;
    // Dimensions run in reverse order in the tensor itself: D, G, C, B. nb[2] is thus the size of
    // one cache step, and s x nb[2] is where slot s starts. The view shares the cache's memory, so
    // a copy into it writes the cache.
    dade_tensor * v = dade_view_4d(ctx.dade, cache.tensor, D, G, 1, 1, t->nb[1], t->nb[2], t->nb[3], (size_t) s * t->nb[2]);
    return wrap_tensor(v, TensorShape::from_dims({1, 1, G, D}), DADE_TYPE_F32);
}

// The flash kernels read an F16 mask of one row per query and at least one
// value per key; anything else would stop the process inside the library.
void check_mask(const TensorValue & mask, int64_t B, int64_t T, int64_t S, bool for_flash) {
    const TensorShape & m = mask.shape;
    // A mask with batch dimension 1 serves all sequences. It may have more rows than there are
    // queries, but its key count must be exactly S, or its columns would no longer line up with
    // the keys.
    const bool shape_ok = mask.valid() && m.rank == 4 && (m.dims[0] == 1 || m.dims[0] == B) && m.dims[1] == 1 &&
                          m.dims[2] >= T && m.dims[3] == S && dade_is_contiguous(mask.tensor);
    const dade_type t = mask.valid() ? mask.tensor->type : DADE_TYPE_COUNT;
    // The explicit kernel also takes F32, so the caller must know beforehand which kernel will
    // run; the static builds ask decode_uses_flash for that.
    if (!shape_ok || (t != DADE_TYPE_F16 && (for_flash || t != DADE_TYPE_F32))) {
        throw std::runtime_error("Qwen decoder attention mask must be a contiguous " +
                                 std::string(for_flash ? "F16" : "F16 or F32") + " [" + std::to_string(B) +
                                 " or 1, 1, " + std::to_string(T) + ", " + std::to_string(S) + "] tensor, got " +
                                 (mask.valid() ? m.to_string() + " " + dade_type_name(t) : std::string("none")));
    }
}

// Output projection, residual, post-attention norm, feed-forward block and
// the second residual; attn is [B, T, H x D].
TensorValue finish_layer(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & attn,
                         const QwenDecoderLayerWeights & w, const QwenDecoderLayerConfig & c) {
    using P = QwenDecoderActivationCastPolicy;
    const auto & p = c.activation_cast;
    // The heads arrive joined, H x D wide, which need not equal hidden_size; the projection brings
    // them back to it so that the residual can be added.
    const TensorValue o = cast_at(ctx, linear(ctx, attn, c.num_attention_heads * c.head_dim, c.hidden_size,
                                              w.self_attention.o_proj, c),
                                  p, &P::after_output_projection);
    // The residual adds the layer input itself, not its normed form from project_heads. The second
    // residual below likewise adds h1 and not h2.
    const TensorValue h1 = cast_at(ctx, AddModule().build(ctx, input, o), p, &P::after_attention_residual);
    const TensorValue h2 =
        cast_at(ctx, rms_norm(ctx, h1, c.hidden_size, w.post_attention_layernorm, c), p, &P::after_post_attention_norm);
    const TensorValue m = build_mlp(ctx, h2, c, w.mlp);
    return cast_at(ctx, AddModule().build(ctx, h1, m), p, &P::after_layer);
}

// Looks at the type of the tensor rather than the one recorded in the wrapper, because the nodes
// that follow work on the tensor.
TensorValue to_type(ModuleBuildContext & ctx, const TensorValue & x, dade_type type) {
    if (x.tensor->type == type) {
        return x;
    }
    return wrap_tensor(dade_cast(ctx.dade, x.tensor, type), x.shape, type);
}

// The decode kernel of the static-cache builds over q_h [B, H, T, D] and the
// caches' heads-first views K_h, V_h [B_c, G, C, D].
TensorValue decode_attention(ModuleBuildContext & ctx, const TensorValue & q_h, const TensorValue & K_h,
                             const TensorValue & V_h, const TensorValue & mask, const QwenDecoderLayerConfig & c) {
    const int64_t D = c.head_dim, H = c.num_attention_heads, G = c.num_key_value_heads, groups = H / G;
    const int64_t C = K_h.shape.dims[2];
    const QwenAttentionKernel dk = c.decode_attention;
    const bool flash_on = c.use_flash_attention;
    // Per-head attention is worth its extra nodes only for a cache of at least
    // grouped_query_min_steps and when heads are shared at all. With a limit of 512, 8 query and 2
    // key/value heads, a cache of 1024 steps comes here and one of 256 falls to the repeated-head
    // path below. A limit of 0 turns it off.
    if (dk == QwenAttentionKernel::GroupedQueryHeads && c.grouped_query_min_steps > 0 &&
        C >= c.grouped_query_min_steps && groups >= 2) {
        return attention_from_grouped_query_heads(ctx, q_h, ensure_backend_addressable_layout(ctx, K_h),
                                                  ensure_backend_addressable_layout(ctx, V_h), D, H, G, mask);
    }
    // GroupedQueryHeads that missed the condition above ends here too, even with flash enabled; it
    // never turns into a flash kernel. Keys and values are copied groups times so that the head
    // counts match.
    if (!flash_on || dk == QwenAttentionKernel::Eager || dk == QwenAttentionKernel::GroupedQueryHeads) {
        return attention_from_heads(ctx, q_h, repeat_kv_heads(ctx, K_h, groups), repeat_kv_heads(ctx, V_h, groups), D,
                                    mask);
    }
    // K_h and V_h go in as transposed views, which saves copying the whole cache at each step. The
    // last path below packs them first and so copies both.
    if (dk == QwenAttentionKernel::FlashDirect) {
        return flash(ctx, ensure_backend_addressable_layout(ctx, q_h), K_h, V_h, D, mask, c.attention_precision);
    }
    return flash_attention_from_grouped_heads(ctx, q_h, cont(ctx, K_h), cont(ctx, V_h), D, mask,
                                              c.attention_precision);
}

// Tells ahead of the build whether decode_attention will pick a flash kernel, so that the mask can
// be checked before the first node. The conditions repeat those in decode_attention and must
// change together with them, or an F32 mask could reach a flash kernel.
bool decode_uses_flash(const QwenDecoderLayerConfig & c, int64_t C) {
    const int64_t groups = c.num_attention_heads / c.num_key_value_heads;
    if (c.decode_attention == QwenAttentionKernel::GroupedQueryHeads && c.grouped_query_min_steps > 0 &&
        C >= c.grouped_query_min_steps && groups >= 2) {
        return false;
    }
    return c.use_flash_attention && c.decode_attention != QwenAttentionKernel::Eager &&
           c.decode_attention != QwenAttentionKernel::GroupedQueryHeads;
}

// Keys and values must have the same shape, because the code after this takes the slot count from
// the key cache and uses it for both.
void check_cache_pair(const TensorValue & key_cache, const TensorValue & value_cache) {
    validate_rank_between(key_cache, 4, 4, "key_cache");
    validate_shape(value_cache, key_cache.shape, "value_cache");
}

}  // namespace

// Takes and returns heads-first tensors: [B, G, S, D] becomes [B, G x groups, S, D]. For groups 1
// the input comes back without a node, possibly still a transposed view.
TensorValue repeat_kv_heads(ModuleBuildContext & ctx, const TensorValue & x, int64_t groups) {
    if (groups == 1) {
        return x;
    }
    const auto & d = x.shape.dims;
    // Steps and width are folded into one axis to free a place for the repeat. The copies of one
    // head then lie next to each other: for 2 heads and groups 4 the order is 0 0 0 0 1 1 1 1, so
    // query head h meets head h / groups.
    const TensorValue flat = reshape(ctx, x, {d[0], d[1], 1, d[2] * d[3]});
    const TensorValue wide =
        RepeatModule(RepeatConfig{TensorShape::from_dims({d[0], d[1], groups, d[2] * d[3]})}).build(ctx, flat);
    return reshape(ctx, wide, {d[0], d[1] * groups, d[2], d[3]});
}

const ModuleSchema & QwenDecoderLayerModule::static_schema() { return kQwenLayerSchema; }

QwenDecoderLayerModule::QwenDecoderLayerModule(QwenDecoderLayerConfig config) : config_(config) {
    require_head_dim(config_);
}

// Computes down(silu(gate) x up) in one of three graph forms. The fused forms use a single node
// for the middle part and therefore cannot round between its steps.
TensorValue build_mlp(ModuleBuildContext & ctx, const TensorValue & input, const QwenDecoderLayerConfig & c,
                      const QwenMLPWeights & w) {
    using P = QwenDecoderActivationCastPolicy;
    const auto & p = c.activation_cast;
    const int64_t I = c.intermediate_size;
    TensorValue h;
    // Rounding at any of these three points needs the separate nodes, so it switches the fused
    // layouts to the unfused form. The weights stay in their layout; only the nodes change.
    const bool parts_cast = p.enabled && (p.after_mlp_projections || p.after_mlp_activation || p.after_mlp_product);
    const auto unfused = [&](TensorValue gate, TensorValue up) {
        gate = cast_at(ctx, gate, p, &P::after_mlp_projections);
        up = cast_at(ctx, up, p, &P::after_mlp_projections);
        const TensorValue g = cast_at(ctx, SiluModule().build(ctx, gate), p, &P::after_mlp_activation);
        return cast_at(ctx, MulModule().build(ctx, g, up), p, &P::after_mlp_product);
    };
    if (c.mlp_layout == QwenMlpLayout::PackedGateUp) {
        if (!w.gate_up_proj) {
            throw std::runtime_error("QwenMLPWeights.gate_up_proj is required for packed gate/up mode");
        }
        const TensorValue gu = linear(ctx, input, c.hidden_size, 2 * I, *w.gate_up_proj, c);
        const int32_t last = (int32_t) gu.shape.rank - 1;
        if (!parts_cast) {
            // Splits the last axis in half, gate first and up second, and returns half the width.
            // The slices in the unfused branch follow the same order: gate at 0, up at I.
            dade_tensor * t = dade_swiglu(ctx.dade, ensure_backend_addressable_layout(ctx, gu).tensor);
            h = wrap_tensor(t, gu.shape.with_last_dim(I), gu.type);
        } else {
            h = unfused(slice(ctx, gu, last, 0, I), slice(ctx, gu, last, I, I));
        }
    } else if (c.mlp_layout == QwenMlpLayout::SeparateFused) {
        // Both projections stay unrounded here, because unfused rounds them itself; a cast at this
        // place would do it twice.
        const TensorValue gate = linear(ctx, input, c.hidden_size, I, w.gate_proj, c);
        const TensorValue up = linear(ctx, input, c.hidden_size, I, w.up_proj, c);
        h = parts_cast ? unfused(gate, up)
                       : wrap_tensor(dade_swiglu_split(ctx.dade, gate.tensor, up.tensor), gate.shape, gate.type);
    } else {
        // The plain layout, with the activation built before the up projection. Each point goes
        // through cast_at, which adds nothing when its flag is off.
        const TensorValue gate = cast_at(ctx, linear(ctx, input, c.hidden_size, I, w.gate_proj, c), p,
                                         &P::after_mlp_projections);
        const TensorValue g = cast_at(ctx, SiluModule().build(ctx, gate), p, &P::after_mlp_activation);
        const TensorValue up =
            cast_at(ctx, linear(ctx, input, c.hidden_size, I, w.up_proj, c), p, &P::after_mlp_projections);
        h = cast_at(ctx, MulModule().build(ctx, g, up), p, &P::after_mlp_product);
    }
    // The down projection shares its rounding flag with the gate and up projections; there is no
    // separate point for it.
    return cast_at(ctx, linear(ctx, h, I, c.hidden_size, w.down_proj, c), p, &P::after_mlp_projections);
}

// Builds the layer for a whole run of steps, optionally behind a prefix of cached keys and values
// [B, P, G, D]. All checks on shapes and mask stand before project_heads, so a refused call leaves
// no nodes behind.
QwenDecoderLayerOutputs QwenDecoderLayerModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                                      const TensorValue & positions,
                                                      const QwenDecoderLayerWeights & weights,
                                                      const std::optional<TensorValue> & prefix_key,
                                                      const std::optional<TensorValue> & prefix_value,
                                                      const std::optional<TensorValue> & attention_mask) const {
    const QwenDecoderLayerConfig & c = config_;
    validate_rank_between(input, 3, 3, "input");
    validate_last_dim(input, c.hidden_size, "input");
    if (prefix_key.has_value() != prefix_value.has_value()) {
        throw std::runtime_error("Qwen decoder layer requires both prefix_key and prefix_value or neither");
    }
    const int64_t D = require_head_dim(c), H = c.num_attention_heads, G = c.num_key_value_heads, groups = H / G;
    const int64_t B = input.shape.dims[0], T = input.shape.dims[1];
    const bool has_prefix = prefix_key.has_value();
    if (has_prefix) {
        // The concatenation below checks batch, heads and width; P must agree.
        validate_rank_between(*prefix_key, 4, 4, "prefix_key");
        validate_shape(*prefix_key, TensorShape::from_dims({B, prefix_key->shape.dims[1], G, D}), "prefix_key");
        validate_shape(*prefix_value, prefix_key->shape, "prefix_value");
    }
    // S counts the keys attention will see: 4 new steps after a prefix of 10 need a mask with 14
    // columns.
    const int64_t S = T + (has_prefix ? prefix_key->shape.dims[1] : 0);
    // The flash paths need a mask, since the causal order is then given by nothing else. Without
    // one the layer falls back to the explicit kernel, which builds its own causal mask.
    const bool flash_on = c.use_flash_attention && attention_mask.has_value();
    const bool direct = flash_on && c.prefill_attention == QwenAttentionKernel::FlashDirect &&
                        (!has_prefix || c.prefix_flash_attention == 1);
    // The grouped path is taken only without a prefix. A layer set to FlashGrouped uses the
    // explicit kernel once a prefix is given, while FlashDirect can keep flash if
    // prefix_flash_attention is 1.
    const bool grouped = flash_on && !has_prefix && c.prefill_attention == QwenAttentionKernel::FlashGrouped;
    if (attention_mask) {
        check_mask(*attention_mask, B, T, S, direct || grouped);
    }

    Qkv x = project_heads(ctx, input, positions, weights, c, D, true);
    const TensorValue k = ensure_backend_addressable_layout(ctx, x.k);
    const TensorValue v = ensure_backend_addressable_layout(ctx, x.v);
    const TensorValue q_h = heads_first(ctx, x.q);
    TensorValue K = k, V = v;
    if (has_prefix) {
        // Axis 1 is the step axis, and the prefix goes first so that keys stay in time order, as
        // the masks assume. The prefix takes the type of the new rows because a concatenation
        // needs equal types.
        const ConcatModule steps(ConcatConfig{1, false});
        K = steps.build(ctx, to_type(ctx, *prefix_key, k.tensor->type), k);
        V = steps.build(ctx, to_type(ctx, *prefix_value, v.tensor->type), v);
    }
    TensorValue attn;
    if (direct) {
        // Only q is packed; keys and values go in as transposed views. The grouped path below
        // packs all three, as its layout check demands.
        attn = flash(ctx, cont(ctx, q_h), heads_first(ctx, K), heads_first(ctx, V), D, *attention_mask,
                     c.attention_precision);
    } else if (grouped) {
        attn = flash_attention_from_grouped_heads(ctx, cont(ctx, q_h), cont(ctx, heads_first(ctx, K)),
                                                  cont(ctx, heads_first(ctx, V)), D, *attention_mask,
                                                  c.attention_precision);
    } else {
        attn = attention_from_heads(ctx, q_h, repeat_kv_heads(ctx, heads_first(ctx, K), groups),
                                    repeat_kv_heads(ctx, heads_first(ctx, V), groups), D, attention_mask);
    }
    attn = cast_at(ctx, attn, c.activation_cast, &QwenDecoderActivationCastPolicy::after_attention);
    attn = reshape(ctx, attn, {B, T, H * D});
    // Returns k and v of the new steps alone, without the prefix: 4 steps after a prefix of 10
    // give back 4 rows. They are already normed and rotated, ready to be used as a prefix or cache
    // rows.
    return {finish_layer(ctx, input, attn, weights, c), k, v};
}

// The usual layer with the attention itself supplied by the caller. Mask, prefix and cache are the
// callback's business; the keys and values are not returned, so a callback that needs them later
// must keep them.
TensorValue QwenDecoderLayerModule::build_with_attention(ModuleBuildContext & ctx, const TensorValue & input,
                                                         const TensorValue & positions,
                                                         const QwenDecoderLayerWeights & weights,
                                                         const AttentionBuilder & attention) const {
    const QwenDecoderLayerConfig & c = config_;
    validate_rank_between(input, 3, 3, "input");
    validate_last_dim(input, c.hidden_size, "input");
    const int64_t D = require_head_dim(c), H = c.num_attention_heads;
    const int64_t B = input.shape.dims[0], T = input.shape.dims[1];
    const Qkv x = project_heads(ctx, input, positions, weights, c, D, true);
    // The callback gets rotated q [B, T, H, D] and k, v [B, T, G, D], steps before heads and
    // key/value heads not repeated. It must return B x T x H x D elements in the order [B, T, H,
    // D].
    TensorValue attn = attention(ctx, x.q, x.k, x.v);
    attn = cast_at(ctx, attn, c.activation_cast, &QwenDecoderActivationCastPolicy::after_attention);
    return finish_layer(ctx, input, reshape(ctx, attn, {B, T, H * D}), weights, c);
}

// Differs from the block form in the flag alone. One token is written per call, which is what the
// decode loop of the hidden module needs.
QwenDecoderLayerOutputs QwenDecoderLayerModule::build_with_static_cache_tail(
    ModuleBuildContext & ctx, dade_cgraph * graph, const TensorValue & input, const TensorValue & positions,
    const QwenDecoderLayerWeights & weights, const TensorValue & key_cache, const TensorValue & value_cache,
    const std::optional<TensorValue> & cache_slot, const TensorValue & attention_mask) const {
    return build_static(ctx, graph, input, positions, weights, key_cache, value_cache, cache_slot, attention_mask,
                        false);
}

// Writes several consecutive steps of one sequence in one go; the flag selects build_block for the
// cache write and keeps T in the output shape.
QwenDecoderLayerOutputs QwenDecoderLayerModule::build_with_static_cache_block(
    ModuleBuildContext & ctx, dade_cgraph * graph, const TensorValue & input, const TensorValue & positions,
    const QwenDecoderLayerWeights & weights, const TensorValue & key_cache, const TensorValue & value_cache,
    const std::optional<TensorValue> & cache_slot, const TensorValue & attention_mask) const {
    return build_static(ctx, graph, input, positions, weights, key_cache, value_cache, cache_slot, attention_mask,
                        true);
}

QwenDecoderLayerOutputs QwenDecoderLayerModule::build_static(
    ModuleBuildContext & ctx, dade_cgraph * graph, const TensorValue & input, const TensorValue & positions,
    const QwenDecoderLayerWeights & weights, const TensorValue & key_cache, const TensorValue & value_cache,
    const std::optional<TensorValue> & cache_slot, const TensorValue & attention_mask, bool block) const {
    using P = QwenDecoderActivationCastPolicy;
    const QwenDecoderLayerConfig & c = config_;
    validate_rank_between(input, 3, 3, "input");
    validate_last_dim(input, c.hidden_size, "input");
    // Two ways to update the cache: writing rows at cache_slot, or copying the new row into the
    // last slot. The second ignores cache_slot, so its mask must have slot C - 1 open.
    const bool direct = c.static_cache_update == QwenStaticCacheUpdate::DirectSetRows;
    if (block && (input.shape.dims[0] != 1 || !direct)) {
        throw std::runtime_error("Qwen static-cache blocks require a single sequence and DirectSetRows");
    }
    const int64_t D = require_head_dim(c), H = c.num_attention_heads, G = c.num_key_value_heads;
    const int64_t B = input.shape.dims[0], T = input.shape.dims[1];
    check_cache_pair(key_cache, value_cache);
    const int64_t C = key_cache.shape.dims[1];
    if (!direct) {
        // The copy writes the B x T new rows from slot C - 1 of batch row 0
        // on: they must be one row of this layer's heads, or the view would
        // run past the cache.
        const auto & kd = key_cache.shape.dims;
        if (B * T != 1 || kd[2] != G || kd[3] != D) {
            throw std::runtime_error("Qwen decoder cache view range is invalid");
        }
    } else if (!cache_slot) {
        throw std::runtime_error("Qwen decoder direct static-cache update requires cache_slot");
    }
    // S is C, the whole cache: attention always runs over all slots, written or not, and the mask
    // alone tells them apart.
    check_mask(attention_mask, B, T, C, decode_uses_flash(c, C));

    Qkv x = project_heads(ctx, input, positions, weights, c, D, true);
    const TensorValue k = ensure_backend_addressable_layout(ctx, x.k);
    const TensorValue v = ensure_backend_addressable_layout(ctx, x.v);
    TensorValue K, V, key_out, value_out;
    if (direct) {
        const FastKVSetRowsModule writer(FastKVSetRowsConfig{c.mixed_precision_cache == 1 ? 1 : 0});
        // The writer returns the updated cache as a node, and attention reads that result rather
        // than key_cache. This makes the write a dependency of attention, so no explicit graph
        // expansion is needed here.
        K = block ? writer.build_block(ctx, key_cache, k, *cache_slot) : writer.build(ctx, key_cache, k, *cache_slot);
        V = block ? writer.build_block(ctx, value_cache, v, *cache_slot)
                  : writer.build(ctx, value_cache, v, *cache_slot);
        // In this mode the layer hands out the new rows themselves; in the copying mode below it
        // hands out views into the cache slot.
        key_out = k;
        value_out = v;
    } else {
        const int64_t s = C - 1;
        key_out = cache_view(ctx, key_cache, s, G, D);
        value_out = cache_view(ctx, value_cache, s, G, D);
        // Attention below reads key_cache and value_cache directly and has no edge to these
        // copies. Expanding them into the graph now places them ahead of the nodes added later;
        // left out, the copies would not run, and expanded after the output, attention would read
        // the old slot.
        dade_build_forward_expand(graph, dade_cpy(ctx.dade, k.tensor, key_out.tensor));
        dade_build_forward_expand(graph, dade_cpy(ctx.dade, v.tensor, value_out.tensor));
        K = key_cache;
        V = value_cache;
    }
    // Rounds what attention reads, not what the cache stores. With the policy on, an F16 cache
    // also reaches the kernel as F32.
    K = cast_at(ctx, K, c.activation_cast, &P::after_cache_update);
    V = cast_at(ctx, V, c.activation_cast, &P::after_cache_update);
    // Packed here once because the grouped flash kernel refuses a transposed q; decode_attention
    // itself packs only keys and values for it.
    const TensorValue q_h = cont(ctx, heads_first(ctx, x.q));
    TensorValue attn = decode_attention(ctx, q_h, heads_first(ctx, K), heads_first(ctx, V), attention_mask, c);
    attn = cast_at(ctx, attn, c.activation_cast, &P::after_attention);
    attn = block ? reshape(ctx, attn, {1, T, H * D}) : reshape(ctx, attn, {1, 1, H * D});
    return {finish_layer(ctx, input, attn, weights, c), key_out, value_out};
}

// One token for each of B sequences, written to the same slot. The graph is not needed, since
// DirectSetRows ties the write to attention through its result. Unlike the other builds it rotates
// q and k itself, because positions may differ between sequences.
QwenDecoderLayerOutputs QwenDecoderLayerModule::build_with_static_cache_tail_batched(
    ModuleBuildContext & ctx, dade_cgraph * /*graph*/, const TensorValue & input, const TensorValue & positions,
    const QwenDecoderLayerWeights & weights, const TensorValue & key_cache, const TensorValue & value_cache,
    const TensorValue & cache_slot, const TensorValue & attention_mask) const {
    using P = QwenDecoderActivationCastPolicy;
    const QwenDecoderLayerConfig & c = config_;
    validate_rank_between(input, 3, 3, "input");
    validate_last_dim(input, c.hidden_size, "input");
    const int64_t B = input.shape.dims[0];
    if (input.shape.dims[1] != 1) {
        throw std::runtime_error("Qwen decoder batched static-cache update requires [batch, 1, hidden] input");
    }
    if (c.static_cache_update != QwenStaticCacheUpdate::DirectSetRows) {
        throw std::runtime_error("Qwen decoder batched static-cache update supports only DirectSetRows");
    }
    const int64_t D = require_head_dim(c), H = c.num_attention_heads;
    const bool rotate = c.skip_rope == 0;
    // Either one position for the whole batch or one per sequence. With skip_rope set positions
    // are never read, so they are not checked either.
    if (rotate && (!positions.valid() || positions.shape.rank != 1 ||
                   (positions.shape.dims[0] != 1 && positions.shape.dims[0] != B))) {
        throw std::runtime_error("Qwen decoder batched static-cache RoPE positions must be [1] or [batch]");
    }
    check_cache_pair(key_cache, value_cache);
    check_mask(attention_mask, B, 1, key_cache.shape.dims[1], decode_uses_flash(c, key_cache.shape.dims[1]));

    // The last argument turns the shared rotation off; q and k come back normed but not rotated,
    // and the block below must rotate both before k goes into the cache.
    Qkv x = project_heads(ctx, input, positions, weights, c, D, false);
    if (rotate) {
        // One shared position needs a single node per tensor. This also covers a batch of one.
        if (positions.shape.dims[0] == 1) {
            x.q = rope(ctx, x.q, positions, weights, c);
            x.k = rope(ctx, x.k, positions, weights, c);
        } else {
            std::vector<TensorValue> qs, ks;
            // The rotation takes positions per step, not per batch row. Each row is therefore cut
            // out as [1, 1, heads, D], rotated with its own single position and joined again along
            // axis 0. For 3 sequences at positions 5, 9 and 2 that makes three rotations each for
            // q and k.
            for (int64_t b = 0; b < B; b++) {
                TensorValue p_b = slice(ctx, positions, 0, b, 1);
                // On Vulkan the one-element position slice is copied into a tensor of its own;
                // other backends get the view into positions.
                if (ctx.backend_type == BackendType::vulkan) {
                    p_b = cont(ctx, p_b);
                }
                qs.push_back(rope(ctx, slice(ctx, x.q, 0, b, 1), p_b, weights, c));
                ks.push_back(rope(ctx, slice(ctx, x.k, 0, b, 1), p_b, weights, c));
            }
            x.q = concat_range(ctx, qs, 0, qs.size(), 0);
            x.k = concat_range(ctx, ks, 0, ks.size(), 0);
        }
        // Rounding happens once on the joined tensors, which gives the same values as rounding
        // each row and needs fewer nodes.
        x.q = cast_at(ctx, x.q, c.activation_cast, &P::after_rope);
        x.k = cast_at(ctx, x.k, c.activation_cast, &P::after_rope);
    }
    const TensorValue k = ensure_backend_addressable_layout(ctx, x.k);
    const TensorValue v = ensure_backend_addressable_layout(ctx, x.v);
    const FastKVSetRowsModule writer(FastKVSetRowsConfig{c.mixed_precision_cache == 1 ? 1 : 0});
    const TensorValue K = cast_at(ctx, writer.build(ctx, key_cache, k, cache_slot), c.activation_cast,
                                  &P::after_cache_update);
    const TensorValue V = cast_at(ctx, writer.build(ctx, value_cache, v, cache_slot), c.activation_cast,
                                  &P::after_cache_update);
    const TensorValue q_h = cont(ctx, heads_first(ctx, x.q));
    TensorValue attn = decode_attention(ctx, q_h, heads_first(ctx, K), heads_first(ctx, V), attention_mask, c);
    attn = cast_at(ctx, attn, c.activation_cast, &P::after_attention);
    attn = reshape(ctx, attn, {B, 1, H * D});
    return {finish_layer(ctx, input, attn, weights, c), k, v};
}

// Copies field by field. A field added to both configs but not listed here silently keeps the
// layer's default, whatever the stack asks for. The layer count stays behind, since a layer has no
// use for it.
QwenDecoderLayerConfig qwen_decoder_layer_config_from_stack(const QwenDecoderStackConfig & s) {
    QwenDecoderLayerConfig c;
    c.hidden_size = s.hidden_size;
    c.num_attention_heads = s.num_attention_heads;
    c.num_key_value_heads = s.num_key_value_heads;
    c.head_dim = s.head_dim;
    c.intermediate_size = s.intermediate_size;
    c.rms_norm_eps = s.rms_norm_eps;
    c.rope_theta = s.rope_theta;
    c.rope_mode = s.rope_mode;
    c.skip_rope = s.skip_rope;
    c.attention_precision = s.attention_precision;
    c.linear_precision = s.linear_precision;
    c.qkv_layout = s.qkv_layout;
    c.use_qk_norm = s.use_qk_norm;
    c.activation_cast = s.activation_cast;
    c.prefill_attention = s.prefill_attention;
    c.decode_attention = s.decode_attention;
    c.prefix_flash_attention = s.prefix_flash_attention;
    c.grouped_query_min_steps = s.grouped_query_min_steps;
    c.use_flash_attention = s.use_flash_attention;
    c.static_cache_update = s.static_cache_update;
    c.mixed_precision_cache = s.mixed_precision_cache;
    c.mlp_layout = s.mlp_layout;
    return c;
}

QwenDecoderStackModule::QwenDecoderStackModule(QwenDecoderStackConfig config) : config_(config) {
    if (config_.layers < 1) {
        throw std::runtime_error("QwenDecoderStackConfig.layers must be positive");
    }
    // Checks the layer settings now, so a bad head count shows up when the stack is constructed
    // and not at the first build.
    require_head_dim(qwen_decoder_layer_config_from_stack(config_));
}

// Runs the layers in order, each fed by the hidden state of the one before. One mask serves them
// all, and with a mask each layer requires its key count to match, so the prefixes in state must
// then have the same length in each layer.
QwenDecoderStackOutputs QwenDecoderStackModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                                      const TensorValue & positions,
                                                      const QwenDecoderStackWeights & weights,
                                                      const std::optional<QwenDecoderStackState> & state,
                                                      const std::optional<TensorValue> & attention_mask) const {
    if ((int64_t) weights.layers.size() != config_.layers) {
        throw std::runtime_error("QwenDecoderStackWeights layer count does not match config.layers");
    }
    if (state && (int64_t) state->layers.size() != config_.layers) {
        throw std::runtime_error("QwenDecoderStackState layer count does not match config.layers");
    }
    const QwenDecoderLayerModule layer(qwen_decoder_layer_config_from_stack(config_));
    QwenDecoderStackOutputs out;
    out.hidden = input;
    for (size_t i = 0; i < weights.layers.size(); i++) {
        // Stands in for a missing state, so the layer sees an empty prefix for both key and value
        // and takes its path without a prefix.
        const std::optional<TensorValue> none;
        const auto & pk = state ? state->layers[i].key : none;
        const auto & pv = state ? state->layers[i].value : none;
        const QwenDecoderLayerOutputs o = layer.build(ctx, out.hidden, positions, weights.layers[i], pk, pv,
                                                      attention_mask);
        // The new state holds the rows of this call alone, one entry per layer. It does not
        // contain the incoming state, so a caller that wants to continue from the full history has
        // to join the two along the step axis.
        out.state.layers.push_back({o.key, o.value});
        out.hidden = o.hidden;
    }
    return out;
}

}  // namespace engine::modules
