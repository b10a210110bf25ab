// RWKV-7: the LayerNorm stack of the RWKV-6 base over the RWKV-7 blocks;
// the graph's first time mix hands its values to every later layer.
#include "models/rwkv7.h"

#include "models/rwkv7-base.h"

#include "rodiv-model-loader.h"

#include <memory>

llm_type rodiv_rwkv7_type(uint32_t n_layer, uint32_t n_embd) {
    struct Size {
        uint32_t     n_layer, n_embd;
        const char * name;
    };
    static const Size sizes[] = { { 12, 768, "190M" }, { 24, 1024, "450M" }, { 24, 2048, "1.5B" },
                                  { 28, 1536, "1.5B" }, { 28, 3584, "7B" },   { 32, 2560, "2.9B" },
                                  { 32, 4096, "7B" },   { 61, 4096, "14B" } };
    for (const Size & s : sizes) {
        if (s.n_layer == n_layer && s.n_embd == n_embd) {
            return llm_type_by_name(s.name);
        }
    }
    return 0;
}

namespace {

struct rwkv7_graph : llm_build_rwkv7_base {
    explicit rwkv7_graph(const llm_graph_params & params) : llm_build_rwkv7_base(params) {
        DADE_ASSERT(hparams.token_shift_count == 2);
        dade_tensor * first_layer_value = nullptr;
        build_rwkv_layernorm_stack(
            [&](llm_graph_input_rs * inp, dade_tensor * att, dade_tensor * x_prev, int il) {
                return build_rwkv7_time_mix(inp, att, x_prev, first_layer_value, ubatch, il);
            },
            [&](const rodiv_layer & l, dade_tensor * ffn, dade_tensor * x_prev) {
                return build_rwkv7_channel_mix(l, ffn, x_prev, LLM_ARCH_RWKV7);
            },
            0);
    }
};

}  // namespace

void rodiv_model_rwkv7::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps, false);
    ml.get_key(LLM_KV_WKV_HEAD_SIZE, hparams.wkv_head_size);
    ml.get_key(LLM_KV_ATTENTION_DECAY_LORA_RANK, hparams.n_lora_decay);
    ml.get_key(LLM_KV_ATTENTION_ICLR_LORA_RANK, hparams.n_lora_iclr);
    ml.get_key(LLM_KV_ATTENTION_VALUE_RESIDUAL_MIX_LORA_RANK, hparams.n_lora_value_res_mix);
    ml.get_key(LLM_KV_ATTENTION_GATE_LORA_RANK, hparams.n_lora_gate, false);
    ml.get_key(LLM_KV_TOKEN_SHIFT_COUNT, hparams.token_shift_count, false);
    rodiv_check_rwkv_sizes(hparams, "rwkv7", 2, true);
    type = rodiv_rwkv7_type(hparams.n_layer(), hparams.n_embd);
}

void rodiv_model_rwkv7::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const int64_t E  = hparams.n_embd;
    const int64_t F  = hparams.n_ff(0);
    const int64_t Dw = hparams.n_lora_decay, Da = hparams.n_lora_iclr, Dv = hparams.n_lora_value_res_mix;
    const int64_t Dg = hparams.n_lora_gate;

    rodiv_create_rwkv_layernorm_head(*this);

    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        // layer 0 takes its own value as the residual: its pair is loaded, never used
        const int64_t Dvl = il == 0 ? Da : Dv;
        auto          w   = [&](llm_tensor t, std::initializer_list<int64_t> ne) {
            return create_tensor(tn(t, "weight", il), ne, 0);
        };
        rodiv_create_rwkv_layernorms(*this, il);
        l.time_mix_w0       = w(LLM_TENSOR_TIME_MIX_W0, { E });
        l.time_mix_w1       = w(LLM_TENSOR_TIME_MIX_W1, { E, Dw });
        l.time_mix_w2       = w(LLM_TENSOR_TIME_MIX_W2, { Dw, E });
        l.time_mix_a0       = w(LLM_TENSOR_TIME_MIX_A0, { E });
        l.time_mix_a1       = w(LLM_TENSOR_TIME_MIX_A1, { E, Da });
        l.time_mix_a2       = w(LLM_TENSOR_TIME_MIX_A2, { Da, E });
        l.time_mix_v0       = w(LLM_TENSOR_TIME_MIX_V0, { E });
        l.time_mix_v1       = w(LLM_TENSOR_TIME_MIX_V1, { E, Dvl });
        l.time_mix_v2       = w(LLM_TENSOR_TIME_MIX_V2, { Dvl, E });
        l.time_mix_g1       = w(LLM_TENSOR_TIME_MIX_G1, { E, Dg });
        l.time_mix_g2       = w(LLM_TENSOR_TIME_MIX_G2, { Dg, E });
        l.time_mix_lerp_fused = w(LLM_TENSOR_TIME_MIX_LERP_FUSED, { E, 1, 1, 6 });
        l.time_mix_k_k      = w(LLM_TENSOR_TIME_MIX_K_K, { E });
        l.time_mix_k_a      = w(LLM_TENSOR_TIME_MIX_K_A, { E });
        l.time_mix_r_k      = w(LLM_TENSOR_TIME_MIX_R_K, { E });
        l.time_mix_key        = w(LLM_TENSOR_TIME_MIX_KEY, { E, E });
        l.time_mix_value      = w(LLM_TENSOR_TIME_MIX_VALUE, { E, E });
        l.time_mix_receptance = w(LLM_TENSOR_TIME_MIX_RECEPTANCE, { E, E });
        l.time_mix_ln         = w(LLM_TENSOR_TIME_MIX_LN, { E });
        l.time_mix_ln_b       = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "bias", il), { E }, 0);
        l.time_mix_output     = w(LLM_TENSOR_TIME_MIX_OUTPUT, { E, E });
        l.channel_mix_lerp_k  = w(LLM_TENSOR_CHANNEL_MIX_LERP_K, { E, 1, 1 });
        l.channel_mix_key     = w(LLM_TENSOR_CHANNEL_MIX_KEY, { E, F });
        l.channel_mix_value   = w(LLM_TENSOR_CHANNEL_MIX_VALUE, { F, E });
    }
}

llm_graph_context * rodiv_model_rwkv7::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<rwkv7_graph>(params).release();
}
