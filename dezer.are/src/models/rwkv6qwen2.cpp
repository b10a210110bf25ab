// RWKV-6-Qwen2: the RWKV-6 time mix in its linear-attention mode (no
// time_mix_first: sigmoid gate, keys scaled by one minus the decay, the
// scale 1/sqrt(head size), no group norm) inside an RMS-norm decoder whose
// feed-forward block is SwiGLU. Keys and values may have fewer heads
// (n_head_kv of layer 0), each serving consecutive WKV heads. One
// token-shift row per layer: the last normed time-mix input.
#include "models/rwkv6.h"

#include "models/rwkv6-base.h"

#include "dade-ops-basic.h"

#include <memory>
#include <stdexcept>

namespace {

struct rwkv6qwen2_graph : llm_build_rwkv6_base {
    explicit rwkv6qwen2_graph(const llm_graph_params & params) : llm_build_rwkv6_base(params) {
        build_rwkv_rms_stack([&](llm_graph_input_rs * inp, dade_tensor * att, dade_tensor * x_prev, int il) {
            return build_rwkv6_time_mix(inp, att, x_prev, ubatch, il);
        });
    }
};

}  // namespace

void rodiv_model_rwkv6qwen2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_load_rwkv6_keys(ml, hparams, "rwkv6qwen2", 1);
    const uint32_t N    = hparams.n_embd / hparams.wkv_head_size;
    const uint32_t n_kv = hparams.n_head_kv(0);
    if (n_kv != 0 && N % n_kv != 0) {
        throw std::runtime_error("rwkv6qwen2: attention.head_count_kv " + std::to_string(n_kv) +
                                 " does not divide the " + std::to_string(N) + " WKV heads");
    }
    type = rodiv_rwkv6_type(hparams.n_layer(), hparams.n_embd);
}

void rodiv_model_rwkv6qwen2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const int64_t E    = hparams.n_embd;
    const int64_t V    = vocab.n_tokens();
    const int64_t H    = hparams.wkv_head_size;
    const int64_t F    = hparams.n_ff(0);
    const int64_t n_kv = hparams.n_head_kv(0);
    const int64_t A    = n_kv == 0 || n_kv == E / H ? E : n_kv * H;

    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { E, V }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { E }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { E }, TENSOR_NOT_REQUIRED);
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { E, V }, 0);

    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { E }, 0);
        rodiv_create_rwkv6_time_mix(*this, il, A);
        l.time_mix_lerp_fused = create_tensor(tn(LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il), { E, 1, 1, 5 }, 0);
        l.time_mix_first = create_tensor(tn(LLM_TENSOR_TIME_MIX_FIRST, "weight", il), { H, E / H }, TENSOR_NOT_REQUIRED);
        if (l.time_mix_first) {
            // it would select the RWKV-6 mode, whose group norm this decoder has no weights for
            throw std::runtime_error("rwkv6qwen2: " + tn(LLM_TENSOR_TIME_MIX_FIRST, "weight", il).str() +
                                     " is not supported: the linear-attention time mix has no first-token factor");
        }
        l.time_mix_key_b      = create_tensor(tn(LLM_TENSOR_TIME_MIX_KEY, "bias", il), { A }, TENSOR_NOT_REQUIRED);
        l.time_mix_value_b    = create_tensor(tn(LLM_TENSOR_TIME_MIX_VALUE, "bias", il), { A }, TENSOR_NOT_REQUIRED);
        l.time_mix_receptance_b =
            create_tensor(tn(LLM_TENSOR_TIME_MIX_RECEPTANCE, "bias", il), { E }, TENSOR_NOT_REQUIRED);

        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { E }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { E, F }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { E, F }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { F, E }, 0);
    }
}

llm_graph_context * rodiv_model_rwkv6qwen2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<rwkv6qwen2_graph>(params).release();
}
