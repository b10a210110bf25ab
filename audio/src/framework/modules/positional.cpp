// Rotary embedding modules. RoPE passes its input to the operator as given:
// the operator reads positions along the library's axis 2, which for the
// callers' {batch, tokens, heads, head_dim} layout is the tokens axis the
// module checks. The split form is built from views, products and one
// concatenation, so its tables may be broadcast over the batch.
#include "framework/modules/positional.h"

#include <stdexcept>
#include <string>

#include "framework/modules/layout.h"
#include "framework/modules/linear.h"

namespace engine::modules {

using namespace engine::core;

namespace {

void require_positive(int64_t value, const char * field) {
    if (value < 1) {
        throw std::runtime_error(std::string(field) + " must be positive");
    }
}

// Only the batch axis may be 1; the other three must match in full. For a half shape of {4, 8, 10,
// 32}, a table of {1, 8, 10, 32} passes, but {1, 1, 10, 32} throws even though it could be
// broadcast.
void check_table(const TensorValue & table, const TensorShape & half, const char * label) {
    validate_rank_between(table, 4, 4, label);
    const auto & d = table.shape.dims;
    if ((d[0] != 1 && d[0] != half.dims[0]) || d[1] != half.dims[1] || d[2] != half.dims[2] ||
        d[3] != half.dims[3]) {
        throw std::runtime_error(std::string("SplitRoPE ") + label + " shape mismatch");
    }
}

// Relies on check_table having run, so that the batch axis is the only one that can differ. A
// table that already fits is returned as it is and adds no node to the graph.
TensorValue to_half_shape(ModuleBuildContext & ctx, const TensorValue & table, const TensorShape & half) {
    if (table.shape.dims == half.dims) {
        return table;
    }
    return RepeatModule(RepeatConfig{half}).build(ctx, table);
}

}  // namespace

RoPEModule::RoPEModule(RoPEConfig config) : config_(config) {
    require_positive(config_.dimensions, "RoPEConfig.dimensions");
}

TensorValue RoPEModule::build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & positions,
                              const TensorValue * frequency_factors) const {
    require_dade(ctx);
    validate_rank_between(input, 2, 4, "input");
    validate_shape(positions, TensorShape::from_dims({input.shape.dims[1]}), "positions");
    if (positions.type != DADE_TYPE_I32) {
        throw std::runtime_error("RoPE positions must be DADE_TYPE_I32");
    }
    // Fewer dimensions than the input's last axis are allowed; only more are refused.
    if (config_.dimensions > input.shape.last_dim()) {
        throw std::runtime_error("RoPE dimensions exceed input last dimension");
    }
    if (frequency_factors != nullptr) {
        // One factor per rotated pair: 64 dimensions need 32 factors. The whole argument may be
        // null, in which case the operator is given a null factor tensor.
        validate_shape(*frequency_factors, TensorShape::from_dims({config_.dimensions / 2}), "RoPE frequency factors");
    }
    const RoPEConfig & c = config_;
    dade_tensor * t = dade_rope_ext(ctx.dade, input.tensor, positions.tensor,
                                    frequency_factors ? frequency_factors->tensor : nullptr, (int) c.dimensions,
                                    c.mode, 0, c.freq_base, c.freq_scale, c.ext_factor, c.attn_factor, c.beta_fast,
                                    c.beta_slow);
    return wrap_tensor(t, input.shape, input.type);
}

SplitRoPEModule::SplitRoPEModule(SplitRoPEConfig config) : config_(config) {
    require_positive(config_.dimensions, "SplitRoPEConfig.dimensions");
    // The last axis is cut into two equal halves that are rotated against each other, so an odd
    // size would leave one value without a partner.
    if (config_.dimensions % 2 != 0) {
        throw std::runtime_error("SplitRoPEConfig.dimensions must be even");
    }
}

TensorValue SplitRoPEModule::build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & cos,
                                   const TensorValue & sin) const {
    require_dade(ctx);
    validate_rank_between(input, 4, 4, "input");
    validate_last_dim(input, config_.dimensions, "input");
    const int64_t h = config_.dimensions / 2;
    // The tables cover half the last axis because one cosine and one sine serve a pair of values.
    // Both are checked against this shape before any node is created.
    const TensorShape half = input.shape.with_last_dim(h);
    check_table(cos, half, "cos");
    check_table(sin, half, "sin");
    // The slice arguments are axis, start and length, so the second call takes the h values from h
    // onwards.
    const TensorValue first = SliceModule(SliceConfig{3, 0, h}).build(ctx, input);
    const TensorValue second = SliceModule(SliceConfig{3, h, h}).build(ctx, input);
    const TensorValue c = to_half_shape(ctx, cos, half);
    const TensorValue s = to_half_shape(ctx, sin, half);
    dade_context * d = ctx.dade;
    // A plane rotation in which value i is paired with value i + h, not with its neighbour, so the
    // tables must be laid out for that pairing. With first = 1, second = 0, cos = 0 and sin = 1, a
    // is 0 and b is 1, a quarter turn.
    dade_tensor * a = dade_sub(d, dade_mul(d, first.tensor, c.tensor), dade_mul(d, second.tensor, s.tensor));
    dade_tensor * b = dade_add(d, dade_mul(d, second.tensor, c.tensor), dade_mul(d, first.tensor, s.tensor));
    // The order matters: a goes back where first came from and b where second did, which restores
    // the full last axis.
    const TensorValue out = ConcatModule(ConcatConfig{3, false})
                                .build(ctx, wrap_tensor(a, half, DADE_TYPE_F32), wrap_tensor(b, half, DADE_TYPE_F32));
    return out;
}

SplitRoPEAttentionModule::SplitRoPEAttentionModule(SplitRoPEAttentionConfig config) : config_(config) {
    require_positive(config_.heads, "SplitRoPEAttentionConfig.heads");
    require_positive(config_.head_dim, "SplitRoPEAttentionConfig.head_dim");
    if (config_.head_dim % 2 != 0) {
        throw std::runtime_error("SplitRoPEAttentionConfig.head_dim must be even");
    }
}

// Splits the flat last axis into heads, moves the heads in front of the tokens and then rotates.
// With 8 heads of 64, an input of {2, 10, 512} becomes {2, 10, 8, 64} and then {2, 8, 10, 64}. The
// tables must follow that final order, {1 or 2, 8, 10, 32}, and the result keeps it; the heads are
// not merged back.
TensorValue SplitRoPEAttentionModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                            const TensorValue & cos, const TensorValue & sin) const {
    validate_rank_between(input, 3, 3, "input");
    validate_last_dim(input, config_.heads * config_.head_dim, "input");
    require_dade(ctx);
    // The reshape below reinterprets memory without moving it, so the input, which may be a view,
    // is first brought into a suitable layout.
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    const int64_t B = input.shape.dims[0], T = input.shape.dims[1];
    const TensorValue heads =
        reshape_tensor(ctx, x, TensorShape::from_dims({B, T, config_.heads, config_.head_dim}));
    TransposeConfig swap;
    // Swaps only the two middle axes, so a caller can apply the same permutation again to get back
    // to tokens before heads.
    swap.axes = {0, 2, 1, 3};
    swap.rank = 4;
    const TensorValue first = TransposeModule(swap).build(ctx, heads);
    return SplitRoPEModule(SplitRoPEConfig{config_.head_dim}).build(ctx, first, cos, sin);
}

}  // namespace engine::modules
