// RWKV-6: per layer a LayerNorm, the time mix over the token-shifted input,
// a residual, a LayerNorm, the channel mix and a residual; the residual
// stream is halved every rescale_every_n_layers layers. Token-shift row 0
// is the last normed time-mix input, row 1 the last normed channel-mix
// input. Only the last layer is cut to the output rows, after its time mix,
// so the states always see every token.
#include "models/rwkv6.h"

#include "models/rwkv6-base.h"

#include "dade-ops-basic.h"
#include "rodiv-model-loader.h"

#include <memory>
#include <stdexcept>

// Turns a model file's RWKV-6 keys and tensors into a runnable graph. The key reader fills the
// hyperparameters and checks them, the tensor loader derives its shapes from those values, and the
// graph then runs on the layers' tensors, so the three steps must happen in that order. The size
// label and the key reader are free functions because the rwkv6qwen2 loader uses them too, with
// one token-shift row instead of two.
llm_type rodiv_rwkv6_type(uint32_t n_layer, uint32_t n_embd) {
    const char * name = nullptr;
    if (n_layer == 24) {
        name = "1.6B";
    } else if (n_layer == 32 && n_embd == 2560) {
        name = "3B";
    } else if (n_layer == 32 && n_embd == 4096) {
        name = "7B";
    } else if (n_layer == 61) {
        name = "14B";
    } else if (n_layer == 64) {
        name = "32B";
    }
    // An unlisted shape yields type 0 rather than an error, so loading goes on.
    return name ? llm_type_by_name(name) : 0;
}

void rodiv_load_rwkv6_keys(rodiv_model_loader & ml, rodiv_hparams & hp, const char * arch, uint32_t want_shift) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
    // The head size and the two LoRA ranks are required, while the keys read with a trailing false
    // may be absent.
    ml.get_key(LLM_KV_WKV_HEAD_SIZE, hp.wkv_head_size);
    ml.get_key(LLM_KV_TIME_MIX_EXTRA_DIM, hp.time_mix_extra_dim);
    ml.get_key(LLM_KV_TIME_DECAY_EXTRA_DIM, hp.time_decay_extra_dim);
    ml.get_key(LLM_KV_RESCALE_EVERY_N_LAYERS, hp.rescale_every_n_layers, false);
    ml.get_key(LLM_KV_TOKEN_SHIFT_COUNT, hp.token_shift_count, false);
    // Runs last because it tests values read above. Once it returns, the head size is nonzero and
    // divides the width, so callers can compute n_embd / wkv_head_size exactly.
    rodiv_check_rwkv_sizes(hp, arch, want_shift, false);
}

namespace {

struct rwkv6_graph : llm_build_rwkv6_base {
    explicit rwkv6_graph(const llm_graph_params & params) : llm_build_rwkv6_base(params) {
        DADE_ASSERT(hparams.token_shift_count == 2);
        // No plane callbacks are passed, so both mixes receive the normed rows and their shifted
        // copy. With a rescale period of 6, the residual is halved after layers 5 and 11.
        build_rwkv_layernorm_stack(
            [&](llm_graph_input_rs * inp, dade_tensor * att, dade_tensor * x_prev, int il) {
                return build_rwkv6_time_mix(inp, att, x_prev, ubatch, il);
            },
            [&](const rodiv_layer & l, dade_tensor * ffn, dade_tensor * x_prev) {
                return build_rwkv6_channel_mix(l, ffn, x_prev, LLM_ARCH_RWKV6);
            },
            hparams.rescale_every_n_layers);
    }
};

}  // namespace

void rodiv_model_rwkv6::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_load_rwkv6_keys(ml, hparams, "rwkv6", 2);
    // keys and values are as wide as the embedding: one head each per WKV head
    const uint32_t N    = hparams.n_embd / hparams.wkv_head_size;
    const uint32_t n_kv = hparams.n_head_kv(0);
    // Keys and values are created n_embd wide for this architecture, so fewer heads cannot be
    // accepted here. With width 2048 and head size 64, N is 32: a count of 0 or 32 passes and 16
    // throws.
    if (n_kv != 0 && n_kv != N) {
        throw std::runtime_error("rwkv6: attention.head_count_kv " + std::to_string(n_kv) + " must be 0 or the " +
                                 std::to_string(N) + " WKV heads");
    }
    type = rodiv_rwkv6_type(hparams.n_layer(), hparams.n_embd);
}

void rodiv_model_rwkv6::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const int64_t E  = hparams.n_embd;
    const int64_t H  = hparams.wkv_head_size;
    // Layer 0's feed-forward width is used for every layer.
    const int64_t F  = hparams.n_ff(0);

    rodiv_create_rwkv_layernorm_head(*this);

    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        rodiv_create_rwkv_layernorms(*this, il);
        rodiv_create_rwkv6_time_mix(*this, il, E);
        // This array and lerps are paired by index: entry p names the tensor whose pointer goes
        // into field p, so both must keep the same order.
        const llm_tensor separate[5] = { LLM_TENSOR_TIME_MIX_LERP_W, LLM_TENSOR_TIME_MIX_LERP_K,
                                         LLM_TENSOR_TIME_MIX_LERP_V, LLM_TENSOR_TIME_MIX_LERP_R,
                                         LLM_TENSOR_TIME_MIX_LERP_G };
        dade_tensor ** lerps[5] = { &l.time_mix_lerp_w, &l.time_mix_lerp_k, &l.time_mix_lerp_v, &l.time_mix_lerp_r,
                                    &l.time_mix_lerp_g };
        for (int p = 0; p < 5; ++p) {
            *lerps[p] = create_tensor(tn(separate[p], "weight", il), { E, 1, 1 }, TENSOR_NOT_REQUIRED);
        }
        // Holds the same five interpolation vectors as planes along the last dimension. Both forms
        // are optional on their own, but a layer needs one of them complete.
        l.time_mix_lerp_fused =
            create_tensor(tn(LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il), { E, 1, 1, 5 }, TENSOR_NOT_REQUIRED);
        if (!l.time_mix_lerp_fused) {
            // without the fused planes every one of the five vectors is read
            for (int p = 0; p < 5; ++p) {
                // Stops at the first absent vector, so a layer lacking only the G vector is
                // reported by that tensor's name.
                if (!*lerps[p]) {
                    throw std::runtime_error("rwkv6: layer " + std::to_string(il) + " has neither " +
                                             tn(LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il).str() + " nor " +
                                             tn(separate[p], "weight", il).str());
                }
            }
        }

        // Required, because its presence is what selects the RWKV-6 recurrence over linear
        // attention in the shared time mix. It has one column of H values per head, 64 x 32 for
        // width 2048 and head size 64.
        l.time_mix_first      = create_tensor(tn(LLM_TENSOR_TIME_MIX_FIRST, "weight", il), { H, E / H }, 0);
        // The weight and bias of the per-head group norm, which only the recurrence mode applies.
        l.time_mix_ln         = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "weight", il), { E }, 0);
        l.time_mix_ln_b       = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "bias", il), { E }, 0);

        l.channel_mix_lerp_k     = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_LERP_K, "weight", il), { E, 1, 1 }, 0);
        l.channel_mix_lerp_r     = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_LERP_R, "weight", il), { E, 1, 1 }, 0);
        // The key projects from E up to F and the value back down to E, while the receptance stays
        // E wide to match the block's output.
        l.channel_mix_key        = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_KEY, "weight", il), { E, F }, 0);
        l.channel_mix_receptance = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_RECEPTANCE, "weight", il), { E, E }, 0);
        l.channel_mix_value      = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_VALUE, "weight", il), { F, E }, 0);
    }
}

llm_graph_context * rodiv_model_rwkv6::build_arch_graph(const llm_graph_params & params) const {
    // The constructor builds the whole graph; release() then passes ownership to the caller as a
    // raw pointer.
    return std::make_unique<rwkv6_graph>(params).release();
}
