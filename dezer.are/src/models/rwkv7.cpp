// RWKV-7: the LayerNorm stack of the RWKV-6 base over the RWKV-7 blocks;
// the graph's first time mix hands its values to every later layer.
#include "models/rwkv7.h"

#include "models/rwkv7-base.h"

#include "rodiv-model-loader.h"

#include <memory>
#include <stdexcept>
#include <string>

// Layer count and width must both match a row, because neither decides alone: 24 layers is "450M"
// at width 1024 but "1.5B" at width 2048. A pair that matches no row returns 0 and is not refused
// here.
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
        // The same count that load_arch_hparams demands of the file through want_shift.
        DADE_ASSERT(hparams.token_shift_count == 2);
        shift_row_views = true;
        // Both time-mix callbacks below capture this local by reference, so the layer that runs
        // first fills it and later layers read it. It starts null for each graph, since a tensor
        // kept from an earlier graph would not belong to this one.
        dade_tensor * first_layer_value = nullptr;
        // Each mix is handed over in two forms, one from the current and previous rows and one
        // from rows already interpolated. The two time-mix forms share first_layer_value, so the
        // value residual holds whichever form the stack calls.
        build_rwkv_layernorm_stack(
            [&](llm_graph_input_rs * inp, dade_tensor * att, dade_tensor * x_prev, int il) {
                return build_rwkv7_time_mix(inp, att, x_prev, first_layer_value, ubatch, il);
            },
            [&](const rodiv_layer & l, dade_tensor * ffn, dade_tensor * x_prev) {
                return build_rwkv7_channel_mix(l, ffn, x_prev, LLM_ARCH_RWKV7);
            },
            0,
            [&](llm_graph_input_rs * inp, dade_tensor * z, int il) {
                return build_rwkv7_time_mix_planes(inp, z, first_layer_value, ubatch, il);
            },
            [&](const rodiv_layer & l, dade_tensor * xk) { return build_rwkv7_channel_mix_rows(l, xk); });
    }
};

}  // namespace

void rodiv_load_rwkv7_keys(rodiv_model_loader & ml, rodiv_model_base & m, const char * arch, uint32_t want_shift) {
    rodiv_hparams & hp = m.hparams;
    // A key read with false may be absent, which leaves the field as it was. The head size and the
    // decay, iclr and value ranks have no such allowance.
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
    ml.get_key(LLM_KV_WKV_HEAD_SIZE, hp.wkv_head_size);
    ml.get_key(LLM_KV_ATTENTION_DECAY_LORA_RANK, hp.n_lora_decay);
    ml.get_key(LLM_KV_ATTENTION_ICLR_LORA_RANK, hp.n_lora_iclr);
    ml.get_key(LLM_KV_ATTENTION_VALUE_RESIDUAL_MIX_LORA_RANK, hp.n_lora_value_res_mix);
    // Optional because rodiv_create_rwkv7_time_mix can also load layers without the gate pair,
    // which have no use for this rank.
    ml.get_key(LLM_KV_ATTENTION_GATE_LORA_RANK, hp.n_lora_gate, false);
    ml.get_key(LLM_KV_TOKEN_SHIFT_COUNT, hp.token_shift_count, false);
    // Runs after the reads above because it checks the values they stored in hp.
    rodiv_check_rwkv_sizes(hp, arch, want_shift, true);
    m.type = rodiv_rwkv7_type(hp.n_layer(), hp.n_embd);
}

void rodiv_create_rwkv7_time_mix(rodiv_model_base & m, int il, bool optional_parts) {
    const rodiv_hparams & hp = m.hparams;
    const int64_t         E  = hp.n_embd;
    // Each rank is the inner width of a tensor pair. With E = 768 and Dw = 64, time_mix_w1 is {
    // 768, 64 } and time_mix_w2 is { 64, 768 }, so the pair leads from E to the rank and back to
    // E.
    const int64_t Dw = hp.n_lora_decay, Da = hp.n_lora_iclr, Dv = hp.n_lora_value_res_mix, Dg = hp.n_lora_gate;
    const int     opt = optional_parts ? m.TENSOR_NOT_REQUIRED : 0;
    rodiv_layer & l   = m.layers[size_t(il)];
    // layer 0 takes its own value as the residual: its pair is loaded, never used
    const int64_t Dvl = il == 0 ? Da : Dv;
    // The suffix is fixed to "weight", so the group norm's bias further down calls create_tensor
    // directly.
    auto          w   = [&](llm_tensor t, std::initializer_list<int64_t> ne, int flags = 0) {
        return m.create_tensor(m.tn(t, "weight", il), ne, flags);
    };
    l.time_mix_w0 = w(LLM_TENSOR_TIME_MIX_W0, { E });
    l.time_mix_w1 = w(LLM_TENSOR_TIME_MIX_W1, { E, Dw });
    l.time_mix_w2 = w(LLM_TENSOR_TIME_MIX_W2, { Dw, E });
    l.time_mix_a0 = w(LLM_TENSOR_TIME_MIX_A0, { E });
    l.time_mix_a1 = w(LLM_TENSOR_TIME_MIX_A1, { E, Da });
    l.time_mix_a2 = w(LLM_TENSOR_TIME_MIX_A2, { Da, E });
    l.time_mix_v0 = w(LLM_TENSOR_TIME_MIX_V0, { E });
    // With Da = 64 and Dv = 32, layer 0 expects { E, 64 } here and the later layers { E, 32 }.
    l.time_mix_v1 = w(LLM_TENSOR_TIME_MIX_V1, { E, Dvl });
    l.time_mix_v2 = w(LLM_TENSOR_TIME_MIX_V2, { Dvl, E });
    l.time_mix_g1 = w(LLM_TENSOR_TIME_MIX_G1, { E, Dg }, opt);
    l.time_mix_g2 = w(LLM_TENSOR_TIME_MIX_G2, { Dg, E }, opt);
    if (!optional_parts) {
        l.time_mix_lerp_fused = w(LLM_TENSOR_TIME_MIX_LERP_FUSED, { E, 1, 1, 6 });
    } else {
        // six planes, or five when the file has no gate input
        try {
            l.time_mix_lerp_fused = w(LLM_TENSOR_TIME_MIX_LERP_FUSED, { E, 1, 1, 6 });
        } catch (const std::runtime_error &) {
            // Reached after a runtime_error from the six-plane request. If this request throws
            // too, the error leaves the function and the load stops.
            l.time_mix_lerp_fused = w(LLM_TENSOR_TIME_MIX_LERP_FUSED, { E, 1, 1, 5 });
        }
        // Both halves must be present, the same condition under which the graph uses the gate. A
        // layer with only one of them counts as ungated and needs five planes.
        const bool    gated  = l.time_mix_g1 && l.time_mix_g2;
        const int64_t planes = l.time_mix_lerp_fused->ne[3];
        if (planes != (gated ? 6 : 5)) {
            throw std::runtime_error(m.arch_name() + ": " + m.tn(LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il).str() +
                                     " has " + std::to_string(planes) + " planes, the layer " +
                                     (gated ? "has an" : "has no") + " output gate and needs " +
                                     std::to_string(gated ? 6 : 5));
        }
    }
    l.time_mix_k_k         = w(LLM_TENSOR_TIME_MIX_K_K, { E });
    l.time_mix_k_a         = w(LLM_TENSOR_TIME_MIX_K_A, { E });
    l.time_mix_r_k         = w(LLM_TENSOR_TIME_MIX_R_K, { E });
    l.time_mix_key         = w(LLM_TENSOR_TIME_MIX_KEY, { E, E });
    l.time_mix_value       = w(LLM_TENSOR_TIME_MIX_VALUE, { E, E });
    l.time_mix_receptance  = w(LLM_TENSOR_TIME_MIX_RECEPTANCE, { E, E });
    // Under optional_parts either half of the norm may be absent, but the graph applies the group
    // norm only when weight and bias both exist.
    l.time_mix_ln          = w(LLM_TENSOR_TIME_MIX_LN, { E }, opt);
    l.time_mix_ln_b        = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_LN, "bias", il), { E }, opt);
    l.time_mix_output      = w(LLM_TENSOR_TIME_MIX_OUTPUT, { E, E });
}

void rodiv_model_rwkv7::load_arch_hparams(rodiv_model_loader & ml) { rodiv_load_rwkv7_keys(ml, *this, "rwkv7", 2); }

void rodiv_model_rwkv7::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const int64_t E = hparams.n_embd;
    // The feed-forward width of layer 0 sizes the channel mix of all layers.
    const int64_t F = hparams.n_ff(0);

    rodiv_create_rwkv_layernorm_head(*this);

    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        rodiv_create_rwkv_layernorms(*this, il);
        // With false, the gate pair, the group norm and all six planes are required.
        rodiv_create_rwkv7_time_mix(*this, il, false);
        l.channel_mix_lerp_k = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_LERP_K, "weight", il), { E, 1, 1 }, 0);
        l.channel_mix_key    = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_KEY, "weight", il), { E, F }, 0);
        l.channel_mix_value  = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_VALUE, "weight", il), { F, E }, 0);
    }
}

llm_graph_context * rodiv_model_rwkv7::build_arch_graph(const llm_graph_params & params) const {
    // The unique_ptr frees the memory if the constructor throws; after release() the caller owns
    // the graph.
    return std::make_unique<rwkv7_graph>(params).release();
}
