// The decoder layer's graph: norms, gated feed-forward, attention and the
// rotary variants of every architecture.
//
// Rotations run through the tensor library's rope operators. The families
// whose checkpoints rotate 128 values per head do so whatever the head width
// (the rest of a wider head passes unchanged); the partial rotations of
// "qwen3.5" and "llada2_moe" rotate 2 × rotary_half values; Gemma 4's global
// layers rotate the whole head with frequency factors of 1e30 on the pairs
// past rotary_half, which keeps the frequency spacing of the full width
// while leaving those pairs unrotated.
#include "model/te/llm_layers.h"

#include "core/dade_extend.h"
#include "model/te/llm_delta_net.h"
#include "model/te/llm_experts.h"

#include <cmath>
#include <stdexcept>

namespace LLM {

namespace {

using detail::child;

// Elements [begin, begin + n) of dimension 0 of a 4-D tensor, as a
// contiguous copy.
dade_tensor * cols(dade_context * c, dade_tensor * x, int64_t begin, int64_t n) {
    // The view keeps x's row, plane and batch strides, so only the start moves: begin counts
    // elements and is turned into bytes, for example 64 F32 elements give an offset of 256.
    dade_tensor * v = dade_view_4d(c, x, n, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                   size_t(begin) * dade_element_size(x));
    // The narrowed rows still lie a full row of x apart in the view; packing them is what lets
    // callers reshape the result.
    return dade_cont(c, v);
}

} // namespace

// An empty name means that the layer has no such norm. The TransformerBlock constructor and its
// forward both test for that, so a name set here always has a block behind it. pre_ffn is never
// empty.
void norm_names(LLMArch arch, std::string & post_attention, std::string & pre_ffn, std::string & post_ffn) {
    post_attention.clear();
    post_ffn.clear();
    pre_ffn = "post_attention_layernorm";
    switch (arch) {
        case LLMArch::GEMMA2_2B:
        case LLMArch::GEMMA4_12B:
            post_attention = "post_attention_layernorm";
            pre_ffn        = "pre_feedforward_layernorm";
            post_ffn       = "post_feedforward_layernorm";
            break;
        // The same key changes its role between architectures: "post_attention_layernorm" is the
        // norm before the feed-forward here and in the default case, but the norm after attention
        // for GEMMA2_2B and GEMMA4_12B.
        case LLMArch::GEMMA3_12B:
            post_attention = "post_attention_norm";
            pre_ffn        = "post_attention_layernorm";
            post_ffn       = "post_ffw_norm";
            break;
        case LLMArch::GPT_OSS_20B:
            pre_ffn = "post_attention_norm";
            break;
        default:
            break;
    }
}

// -- LLMRMSNorm --

void LLMRMSNorm::init_params(dade_context * ctx, const TensorStorageMap &, const std::string prefix) {
    // Kept because forward has to give the weight adapter the full parameter name. "weight" is
    // appended directly, so the prefix must already end in its separator.
    this->prefix     = prefix;
    params["weight"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, width);
}

dade_tensor * LLMRMSNorm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  w = params["weight"];
    // The adapter patches the weight as stored, before the add_one step below, so a patch acts on
    // w and not on 1 + w.
    if (ctx->weight_adapter) {
        w = ctx->weight_adapter->patch_weight(c, ctx->backend, w, prefix + "weight");
    }
    dade_tensor * n = dade_rms_norm(c, x, eps);
    dade_tensor * y = dade_mul(c, n, w);
    // n * w + n equals n * (1 + w) without building a tensor of ones: n = 2 and w = 0.25 give 0.5
    // + 2 = 2.5. The sum may overwrite y, which nothing else reads, while n is only a source.
    if (add_one) {
        y = dade_add_inplace(c, y, n);
    }
    return y;
}

// -- MLP --

MLP::MLP(int64_t in_features, int64_t hidden_features, bool bias, MLPActivation activation) : activation(activation) {
    blocks["gate_proj"] = std::make_shared<Linear>(in_features, hidden_features, bias);
    blocks["up_proj"]   = std::make_shared<Linear>(in_features, hidden_features, bias);
    blocks["down_proj"] = std::make_shared<Linear>(hidden_features, in_features, bias);
}

// Computes down(act(gate(x)) * up(x)). The in-place steps overwrite the gate projection's own
// output and never x, which the up projection still has to read.
dade_tensor * MLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  g = child<Linear>(*this, "gate_proj")->forward(ctx, x);
    g                = activation == MLPActivation::GELU ? dade_ext_gelu(c, g, true) : dade_silu_inplace(c, g);
    dade_tensor * u  = child<Linear>(*this, "up_proj")->forward(ctx, x);
    return child<Linear>(*this, "down_proj")->forward(ctx, dade_mul_inplace(c, g, u));
}

// -- Attention --

Attention::Attention(const LLMConfig & config, bool is_full) :
    arch(config.arch),
    head_dim(is_full && config.global_head_dim > 0 ? config.global_head_dim : config.head_dim),
    num_heads(config.num_heads),
    num_kv_heads(is_full && config.global_num_kv_heads > 0 ? config.global_num_kv_heads : config.num_kv_heads),
    qk_norm(config.qk_norm),
    n_ctx_orig(config.max_position_embeddings),
    rope_thetas(config.rope_thetas),
    rope_scales(config.rope_scales),
    has_sinks(config.arch == LLMArch::GPT_OSS_20B),
    k_eq_v(is_full && config.k_eq_v),
    v_norm(config.v_norm),
    unit_attention_scale(config.unit_attention_scale),
    fused_qkv(config.fused_qkv),
    eps(config.rms_norm_eps) {
    float factor = config.partial_rotary_factor;
    // A global factor of exactly 1.0 counts as not set, so a full layer then falls back to
    // partial_rotary_factor.
    if (is_full && config.global_partial_rotary_factor != 1.0f) {
        factor = config.global_partial_rotary_factor;
    }
    // Counts rotated pairs, not values, and truncates: a head of 128 with factor 0.25 gives 16
    // pairs, that is 32 rotated values.
    rotary_half = int32_t(double(head_dim) * double(factor) * 0.5);
    // One factor per pair of the whole head: head_dim 256 with rotary_half 32 gives 128 factors,
    // 32 ones followed by 96 of 1e30. When every pair rotates the vector stays empty and rotate
    // passes no factors.
    if (arch == LLMArch::GEMMA4_12B && rotary_half < head_dim / 2) {
        freq_factors.assign(size_t(head_dim / 2), 1e30f);
        std::fill(freq_factors.begin(), freq_factors.begin() + rotary_half, 1.0f);
    }

    const int64_t W  = config.hidden_size;
    const int64_t hd = head_dim;
    if (fused_qkv) {
        // The fused projection always carries values of its own and forward's fused branch never
        // looks at k_eq_v, so the two settings exclude each other.
        DADE_ASSERT(!k_eq_v);
        blocks["query_key_value"] =
            std::make_shared<Linear>(W, (int64_t(num_heads) + 2 * int64_t(num_kv_heads)) * hd, config.qkv_bias);
    } else {
        // "qwen3.5" needs twice the query width because each head's output holds hd query values
        // and hd gate values, which forward splits apart.
        const int64_t q_out = int64_t(num_heads) * hd * (arch == LLMArch::QWEN3_5 ? 2 : 1);
        blocks["q_proj"]    = std::make_shared<Linear>(W, q_out, config.qkv_bias);
        blocks["k_proj"]    = std::make_shared<Linear>(W, int64_t(num_kv_heads) * hd, config.qkv_bias);
        // forward must make the same k_eq_v test before it asks for "v_proj", since looking up a
        // block that was not created throws.
        if (!k_eq_v) {
            blocks["v_proj"] = std::make_shared<Linear>(W, int64_t(num_kv_heads) * hd, config.qkv_bias);
        }
    }
    blocks["o_proj"] = std::make_shared<Linear>(int64_t(num_heads) * hd, W, config.o_proj_bias);
    // The width is one head, not the hidden size, so forward may apply these only after the
    // reshape into heads; all heads share the same weights.
    if (qk_norm) {
        blocks["q_norm"] = std::make_shared<LLMRMSNorm>(hd, config.rms_norm_eps, config.norm_add_one);
        blocks["k_norm"] = std::make_shared<LLMRMSNorm>(hd, config.rms_norm_eps, config.norm_add_one);
    }
}

void Attention::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // One learned value per query head, read by the softmax in forward.
    if (has_sinks) {
        params["sinks"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, num_heads);
    }
}

dade_tensor * Attention::rotate(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pos, int is_sliding) {
    dade_context * c  = ctx->dade_ctx;
    const int      hd = head_dim;
    // Holds the arguments that the single-axis variants share, so each case below states only what
    // differs. n_dims counts values, not pairs.
    const auto     ext = [&](int n_dims, int mode, int n_ctx, float base, float scale, dade_tensor * ff = nullptr,
                         float ext_factor = 0.0f) {
        return dade_rope_ext(c, x, pos, ff, n_dims, mode, n_ctx, base, scale, ext_factor, 1.0f, 32.0f, 1.0f);
    };
    // The list is read by index without a length check, so it must hold four numbers. Both lists
    // used below add up to 64 pairs, which is a head of 128 values.
    const auto multi = [&](std::initializer_list<int> s, int mode, int n_ctx, float base) {
        const int sections[4] = { s.begin()[0], s.begin()[1], s.begin()[2], s.begin()[3] };
        return dade_rope_multi(c, x, pos, nullptr, hd, sections, mode, n_ctx, base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    // The 0 only avoids reading an empty vector for architectures that ignore it; the cases that
    // do use first_theta need a configured value.
    const float first_theta = rope_thetas.empty() ? 0.0f : rope_thetas[0];
    switch (arch) {
        case LLMArch::QWEN3:
        case LLMArch::QWEN2:
            return ext(128, DADE_ROPE_TYPE_NEOX, 40960, 1000000.0f, 1.0f);
        case LLMArch::QWEN3_VL:
            return multi({ 24, 20, 20, 0 }, DADE_ROPE_TYPE_IMROPE, 262144, 5000000.0f);
        case LLMArch::QWEN3_5:
        case LLMArch::LLADA2_MOE:
            return ext(2 * rotary_half, DADE_ROPE_TYPE_NEOX, int(n_ctx_orig), first_theta, 1.0f);
        case LLMArch::MISTRAL_SMALL3_2:
            return ext(128, DADE_ROPE_TYPE_NORMAL, 8192, 1000000000.0f, 1.0f);
        case LLMArch::MINISTRAL3_3B:
            return ext(128, DADE_ROPE_TYPE_NEOX, 262144, 1000000.0f, 1.0f);
        case LLMArch::GEMMA3_12B:
            // Windowed layers use the short base at full scale, the others a long base with
            // positions shrunk eightfold, so position 800 turns as far as position 100 would
            // unscaled.
            return ext(hd, DADE_ROPE_TYPE_NEOX, 131072, is_sliding ? 10000.0f : 1000000.0f, is_sliding ? 1.0f : 0.125f);
        case LLMArch::GEMMA2_2B:
            return ext(hd, DADE_ROPE_TYPE_NEOX, 8192, 10000.0f, 1.0f);
        case LLMArch::GEMMA4_12B: {
            dade_tensor * ff = nullptr;
            // The factor tensor belongs to the graph being built, so it is created again on every
            // call, q and k each getting one. Its data comes from the member vector, which lives
            // as long as this block.
            if (!freq_factors.empty()) {
                ff = dade_new_tensor_1d(c, DADE_TYPE_F32, int64_t(freq_factors.size()));
                ctx->set_backend_tensor_data(ff, freq_factors.data());
            }
            return ext(hd, DADE_ROPE_TYPE_NEOX, int(n_ctx_orig), is_sliding ? 10000.0f : 1000000.0f, 1.0f, ff);
        }
        case LLMArch::GPT_OSS_20B: {
            const float base  = rope_thetas.empty() ? 150000.0f : rope_thetas[0];
            // The configured value is a stretch factor and the operator takes its reciprocal: 32
            // becomes 0.03125.
            const float scale = 1.0f / (rope_scales.empty() ? 32.0f : rope_scales[0]);
            return ext(hd, DADE_ROPE_TYPE_NEOX, 4096, base, scale, nullptr, 1.0f);
        }
        case LLMArch::QWEN2_5_VL:
        case LLMArch::BAILING_MOE:
        default:
            return multi({ 16, 24, 24, 0 }, DADE_ROPE_TYPE_MROPE, 128000, 1000000.0f);
    }
}

// Projects x, splits it into heads, normalises, rotates q and k but not v, attends, and merges the
// heads for o_proj. The order matters: the norms come before the rotation, and the gate is applied
// to the merged heads before the output projection.
dade_tensor * Attention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * input_pos, dade_tensor * mask,
                                 int is_sliding, dade_tensor * rope_cos, dade_tensor * rope_sin) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  hd = head_dim;
    const int64_t  T  = x->ne[1];
    const int64_t  B  = x->ne[2];
    const int64_t  H  = num_heads;
    const int64_t  KV = num_kv_heads;

    dade_tensor * q = nullptr;
    dade_tensor * k = nullptr;
    dade_tensor * v = nullptr;
    // The fused row holds all queries, then all keys, then all values. With H = 32, KV = 4 and hd
    // = 128 in F32, q takes 4096 values, k starts at byte 16384 and v at byte 18432.
    if (fused_qkv) {
        dade_tensor * qkv = child<Linear>(*this, "query_key_value")->forward(ctx, x);
        const size_t  es  = dade_element_size(qkv);
        q = dade_cont(c, dade_view_3d(c, qkv, H * hd, T, B, qkv->nb[1], qkv->nb[2], 0));
        k = dade_cont(c, dade_view_3d(c, qkv, KV * hd, T, B, qkv->nb[1], qkv->nb[2], size_t(H * hd) * es));
        v = dade_cont(c, dade_view_3d(c, qkv, KV * hd, T, B, qkv->nb[1], qkv->nb[2], size_t((H + KV) * hd) * es));
    } else {
        q = child<Linear>(*this, "q_proj")->forward(ctx, x);
        k = child<Linear>(*this, "k_proj")->forward(ctx, x);
        // With k_eq_v, v is the raw key projection: k is reassigned by the norm and the rotation
        // below, while v keeps pointing at the tensor from before both.
        v = k_eq_v ? k : child<Linear>(*this, "v_proj")->forward(ctx, x);
    }

    dade_tensor * gate = nullptr;
    if (arch == LLMArch::QWEN3_5) {
        // per head: the query, then the gate
        dade_tensor * qg = dade_reshape_4d(c, q, 2 * hd, H, T, B);
        // Query and gate alternate by head (q0 g0 q1 g1 ...), so the split has to happen inside
        // each head; cutting the flat row in half would mix heads. The gate is then merged to [hd
        // * H, T, B] to match the attention output.
        gate             = dade_reshape_3d(c, cols(c, qg, hd, hd), hd * H, T, B);
        q                = cols(c, qg, 0, hd);
    }
    q = dade_reshape_4d(c, q, hd, H, T, B);
    k = dade_reshape_4d(c, k, hd, KV, T, B);
    v = dade_reshape_4d(c, v, hd, KV, T, B);

    if (qk_norm) {
        q = child<LLMRMSNorm>(*this, "q_norm")->forward(ctx, q);
        k = child<LLMRMSNorm>(*this, "k_norm")->forward(ctx, k);
    }
    // This norm has no learned weight, so there is no child block or parameter for it.
    if (v_norm) {
        v = dade_rms_norm(c, v, eps);
    }

    // Given tables replace rotate altogether, and input_pos is then not read.
    if (rope_cos != nullptr) {
        DADE_ASSERT(rope_sin != nullptr);
        const auto table_rotate = [&](dade_tensor * t) {
            // The table width a is the number of pairs, and value i is paired with value i + a.
            // With a = 16 and a head of 128, values 0 to 31 rotate and the other 96 are appended
            // unchanged.
            const int64_t a  = rope_cos->ne[0];
            dade_tensor * x1 = cols(c, t, 0, a);
            dade_tensor * x2 = cols(c, t, a, a);
            dade_tensor * r1 = dade_sub(c, dade_mul(c, x1, rope_cos), dade_mul(c, x2, rope_sin));
            dade_tensor * r2 = dade_add(c, dade_mul(c, x2, rope_cos), dade_mul(c, x1, rope_sin));
            dade_tensor * r  = dade_concat(c, r1, r2, 0);
            // Skipped when the tables cover the whole head, which would otherwise ask for a view
            // of width zero.
            if (2 * a < t->ne[0]) {
                r = dade_concat(c, r, cols(c, t, 2 * a, t->ne[0] - 2 * a), 0);
            }
            return r;
        };
        q = table_rotate(q);
        k = table_rotate(k);
    } else {
        q = rotate(ctx, q, input_pos, is_sliding);
        k = rotate(ctx, k, input_pos, is_sliding);
    }

    // Scaled dot-product attention divides the scores by sqrt(hd). Enlarging q by the same amount
    // cancels that: for hd = 256, q is multiplied by 16 and the scores are divided by 16.
    if (unit_attention_scale) {
        q = dade_scale(c, q, std::sqrt(float(hd)));
    }

    // Moves the heads behind the tokens and folds them into the batch dimension. A permuted tensor
    // is not contiguous, so it is copied before the reshape. v keeps its [hd, KV, T, B] layout,
    // which each branch below handles itself.
    q = dade_reshape_3d(c, dade_cont(c, dade_permute(c, q, 0, 2, 1, 3)), hd, T, H * B);
    k = dade_reshape_3d(c, dade_cont(c, dade_permute(c, k, 0, 2, 1, 3)), hd, T, KV * B);

    dade_tensor * out = nullptr;
    if (has_sinks) {
        // This branch treats the third dimension as heads alone and reshapes its result to a batch
        // of 1.
        DADE_ASSERT(B == 1);
        dade_tensor * vt     = dade_cont(c, dade_permute(c, v, 1, 2, 0, 3));  // [T, hd, KV]
        // The product below sums over the first dimension, so the values need their tokens there.
        // With fewer key than query heads, the products broadcast: 64 query heads over 8 key heads
        // share each one among 8.
        dade_tensor * scores = dade_mul_mat(c, k, q);                         // [T_k, T_q, H]
        // Large scores can overflow half precision, and the softmax would turn such an infinity
        // into NaN.
        dade_prec_set_acc(scores, DADE_PREC_F32);
        dade_tensor * probs = dade_soft_max_ext(c, scores, mask, 1.0f / std::sqrt(float(hd)), 0.0f);
        // Changes the softmax node itself, so it must come before probs is used. The sink joins
        // the denominator but gets no output column, so a row sums to less than 1: two scores of 0
        // with a sink of 0 give 1/3 each instead of 1/2.
        dade_soft_max_add_sinks(probs, params["sinks"]);
        out = dade_mul_mat(c, vt, probs);                                      // [hd, T_q, H]
        out = dade_cont(c, dade_permute(c, out, 0, 2, 1, 3));                  // [hd, H, T_q]
        out = dade_reshape_3d(c, out, hd * H, T, 1);
    } else {
        out = dade_ext_attention_ext(ctx, q, k, v, H, mask, true, ctx->flash_attn_enabled, 1.0f, nullptr);
    }
    // The sigmoid keeps the gate between 0 and 1, so it can only damp values, separately for each
    // element of each head.
    if (gate != nullptr) {
        out = dade_mul(c, out, dade_sigmoid(c, gate));
    }
    return child<Linear>(*this, "o_proj")->forward(ctx, out);
}

// -- TransformerBlock --

TransformerBlock::TransformerBlock(const LLMConfig & config, int layer_index) :
    arch(config.arch),
    window(config.sliding_windows.empty()
               ? 0
               : config.sliding_windows[size_t(layer_index) % config.sliding_windows.size()]),
    use_layer_scalar(config.use_layer_scalar) {
    // Must run before the norm blocks are registered below, because these names are their keys.
    norm_names(arch, post_attention_norm_name, pre_ffn_norm_name, post_ffn_norm_name);
    if (arch == LLMArch::QWEN3_5 && config.linear_attn_layers.count(layer_index) > 0) {
        linear_attention       = true;
        blocks["linear_attn"] = std::make_shared<Qwen35DeltaNet>(config);
    } else {
        // The window list repeats over the layers, and a window of 0 makes a full layer that takes
        // the global settings. With {1024, 1024, 0}, layer 5 picks entry 2 and is full; an empty
        // list makes every layer full.
        blocks["self_attn"] = std::make_shared<Attention>(config, window == 0);
    }
    // ffn and the class stored under "mlp" must be set together: forward picks the cast by ffn,
    // and child does not check the type. With first_dense_layers = 1, layer 0 gets the dense MLP
    // and later layers the experts.
    if (arch == LLMArch::GPT_OSS_20B) {
        ffn                 = FeedForwardKind::GPT_OSS_EXPERTS;
        blocks["mlp"]       = std::make_shared<GPTOSSMLP>(config);
    } else if ((arch == LLMArch::LLADA2_MOE || arch == LLMArch::BAILING_MOE) &&
               layer_index >= config.first_dense_layers) {
        ffn           = FeedForwardKind::LLADA2_EXPERTS;
        blocks["mlp"] = std::make_shared<LLaDA2MoEMLP>(config);
    } else {
        blocks["mlp"] = std::make_shared<MLP>(config.hidden_size, config.intermediate_size, false, config.mlp_activation);
    }
    // Each call builds a separate norm, so the layer's norms share settings but not weights.
    const auto norm = [&]() {
        return std::make_shared<LLMRMSNorm>(config.hidden_size, config.rms_norm_eps, config.norm_add_one);
    };
    blocks["input_layernorm"] = norm();
    blocks[pre_ffn_norm_name] = norm();
    if (!post_attention_norm_name.empty()) {
        blocks[post_attention_norm_name] = norm();
    }
    if (!post_ffn_norm_name.empty()) {
        blocks[post_ffn_norm_name] = norm();
    }
}

void TransformerBlock::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    if (use_layer_scalar) {
        params["layer_scalar"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    }
}

dade_tensor * TransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * input_pos,
                                        dade_tensor * attention_mask, dade_tensor * sliding_attention_mask,
                                        dade_tensor * image_mask, dade_tensor * rope_cos, dade_tensor * rope_sin) {
    dade_context * c          = ctx->dade_ctx;
    // For the other architectures a configured window is ignored here, and they receive
    // attention_mask.
    const bool     has_window = arch == LLMArch::GEMMA3_12B || arch == LLMArch::GEMMA4_12B ||
                            arch == LLMArch::GPT_OSS_20B;
    const int      is_sliding = has_window && window > 0 ? 1 : 0;
    dade_tensor *  mask       = is_sliding ? sliding_attention_mask : attention_mask;

    dade_tensor * h = child<LLMRMSNorm>(*this, "input_layernorm")->forward(ctx, x);
    dade_tensor * a =
        linear_attention
            ? child<Qwen35DeltaNet>(*this, "linear_attn")->forward(ctx, h)
            : child<Attention>(*this, "self_attn")->forward(ctx, h, input_pos, mask, is_sliding, rope_cos, rope_sin);
    if (!post_attention_norm_name.empty()) {
        a = child<LLMRMSNorm>(*this, post_attention_norm_name)->forward(ctx, a);
    }
    // Not in place, because x belongs to the caller. r is read twice more, by the next norm and by
    // the second residual sum.
    dade_tensor * r = dade_add(c, a, x);
    h               = child<LLMRMSNorm>(*this, pre_ffn_norm_name)->forward(ctx, r);
    dade_tensor * m = nullptr;
    switch (ffn) {
        case FeedForwardKind::GPT_OSS_EXPERTS: m = child<GPTOSSMLP>(*this, "mlp")->forward(ctx, h); break;
        case FeedForwardKind::LLADA2_EXPERTS: m = child<LLaDA2MoEMLP>(*this, "mlp")->forward(ctx, h, image_mask); break;
        default: m = child<MLP>(*this, "mlp")->forward(ctx, h); break;
    }
    if (!post_ffn_norm_name.empty()) {
        m = child<LLMRMSNorm>(*this, post_ffn_norm_name)->forward(ctx, m);
    }
    // Written into m, which nothing reads afterwards.
    dade_tensor * out = dade_add_inplace(c, m, r);
    // Scales the whole layer output, residual included, not just the feed-forward branch: r = 4, m
    // = 2 and a scalar of 0.5 give 3, not 5.
    if (use_layer_scalar) {
        out = dade_mul(c, out, params["layer_scalar"]);
    }
    return out;
}

} // namespace LLM
