// The kit's Granite rows of the switch-built decoders (numpy's pass:
// tests/reference/lm_forward_core.py): granite (4 layers of dense SwiGLU,
// deepstack mapping -1, 1, 2, -1, so its input rows are 3 x n_embd wide and
// layers 1 and 2 add slices 1 and 2), granitemoe (2 layers of soft-max
// routed experts, 4 of them with 2 used, plus a gated shared expert 64
// wide) and granite_swa (4 layers, window 3 on the pattern 1, 1, 1, 0,
// every layer rotated without a rotation pattern, a window base of 500 in
// the file that the class never uses, one sink logit per head, routed
// experts in every layer (their gate and up rows merged with
// merged_gate_up) and a shared expert 32 wide of one fused gate/up
// projection); all with the Granite constants: embedding multiplier 1.5, residual multiplier 0.5, attention
// multiplier 0.2 and logit divisor 8, and adjacent-pair rotation. For
// granite_swa, rope_pattern (when not empty) is written as
// "attention.rope_pattern" (and swa_pattern only when not empty), and with a shared width of 0 the file stores a
// separate "ffn_gate_shexp" 32 wide, which the class must ignore.
// graniteswitch: the plain 2-layer decoder with one fused Q/K/V, 3 adapters
// of rank 2 on every projection, activation ids 29, 30, 31 with substitutes
// 2, 4, 6 and the default router gain.
#include "tiny_model.h"

namespace gguf_test_files {

namespace {

// Granite switch: a fused Q/K/V and, on every projection, A + 1 slices of
// a low-rank pair (seeded at a third of the weights' scale).
void switch_tensors(const TinyModel & m, TinyTensorSet & t) {
    const int64_t E  = m.n_embd;
    const int64_t Q  = int64_t(m.head_dim()) * m.n_head;
    const int64_t KV = int64_t(m.head_dim()) * m.n_head_kv;
    const int64_t F  = m.n_ff;
    const int64_t r  = m.adapter_rank;
    const int64_t A1 = m.n_adapters + 1;
    struct Bank {
        const char * name;
        int64_t      n_in, n_out;
    };
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        t.vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
        t.mat(p + "attn_qkv.weight", { E, Q + 2 * KV });
        t.mat(p + "attn_output.weight", { Q, E });
        t.vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
        t.mat(p + "ffn_gate.weight", { E, F });
        t.mat(p + "ffn_up.weight", { E, F });
        t.mat(p + "ffn_down.weight", { F, E });
        for (const Bank & b : { Bank{ "attn_q", E, Q }, Bank{ "attn_k", E, KV }, Bank{ "attn_v", E, KV },
                                Bank{ "attn_output", Q, E }, Bank{ "ffn_gate", E, F }, Bank{ "ffn_up", E, F },
                                Bank{ "ffn_down", F, E } }) {
            t.mat(p + b.name + ".lora_a", { b.n_in, r, A1 }, DADE_TYPE_F32);
            t.mat(p + b.name + ".lora_b", { r, b.n_out, A1 }, DADE_TYPE_F32);
        }
    }
}

}  // namespace

void tiny_granite_dec_row(TinyModel & m) {
    m.granite_embd     = 1.5f;
    m.granite_residual = 0.5f;
    m.granite_attn     = 0.2f;
    m.granite_logit    = 8.0f;
    if (m.arch == "granite") {
        m.n_layer       = 4;
        m.deepstack_map = { -1, 1, 2, -1 };
    } else if (m.arch == "granite_swa") {
        m.n_layer       = 4;
        m.n_swa         = 3;
        m.swa_pattern   = { 1, 1, 1, 0 };
        m.rope_base_swa = 500.0f;
        m.n_ff          = 32;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_shexp    = 32;
    } else if (m.arch == "graniteswitch") {
        m.n_adapters         = 3;
        m.adapter_rank       = 2;
        m.adapter_activate   = { 29, 30, 31 };
        m.adapter_substitute = { 2, 4, 6 };
    } else {
        m.n_layer       = 2;
        m.n_ff          = 32;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_shexp    = 64;
    }
}

void tiny_granite_dec_tensors(const TinyModel & m, TinyTensorSet & t) {
    const int64_t E  = m.n_embd;
    const int64_t Q  = int64_t(m.head_dim()) * m.n_head;
    const int64_t KV = int64_t(m.head_dim()) * m.n_head_kv;
    const int64_t F  = m.n_ff;
    const int64_t X  = m.n_expert;
    const bool swa = m.arch == "granite_swa";
    if (m.arch == "graniteswitch") {
        switch_tensors(m, t);
        return;
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        t.vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
        t.mat(p + "attn_q.weight", { E, Q });
        t.mat(p + "attn_k.weight", { E, KV });
        t.mat(p + "attn_v.weight", { E, KV });
        t.mat(p + "attn_output.weight", { Q, E });
        if (swa) {
            t.vec(p + "attn_sinks.weight", m.n_head, 1.5f);
        }
        t.vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
        if (X == 0) {
            t.mat(p + "ffn_gate.weight", { E, F });
            t.mat(p + "ffn_up.weight", { E, F });
            t.mat(p + "ffn_down.weight", { F, E });
            continue;
        }
        t.mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
        if (m.merged_gate_up) {
            t.mat(p + "ffn_gate_up_exps.weight", { E, 2 * F, X });
        } else {
            t.mat(p + "ffn_gate_exps.weight", { E, F, X });
            t.mat(p + "ffn_up_exps.weight", { E, F, X });
        }
        t.mat(p + "ffn_down_exps.weight", { F, E, X });
        if (swa && m.n_ff_shexp == 0) {
            t.mat(p + "ffn_gate_shexp.weight", { E, 32 });
        } else if (swa) {
            t.mat(p + "ffn_up_shexp.weight", { E, 2 * m.n_ff_shexp });
            t.mat(p + "ffn_down_shexp.weight", { m.n_ff_shexp, E });
        } else if (m.n_ff_shexp > 0) {
            t.mat(p + "ffn_gate_shexp.weight", { E, m.n_ff_shexp });
            t.mat(p + "ffn_up_shexp.weight", { E, m.n_ff_shexp });
            t.mat(p + "ffn_down_shexp.weight", { m.n_ff_shexp, E });
        }
    }
}

void tiny_granite_dec_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a   = m.arch;
    auto                f32 = [&](const char * key, float v) {
        if (v != 0.0f) {
            b.set_f32(a + key, v);
        }
    };
    f32(".embedding_scale", m.granite_embd);
    f32(".residual_scale", m.granite_residual);
    f32(".attention.scale", m.granite_attn);
    f32(".logit_scale", m.granite_logit);
    if (m.n_ff_shexp > 0) {
        b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
    }
    if (!m.deepstack_map.empty()) {
        b.set_arr_i32(a + ".deepstack_mapping", m.deepstack_map);
    }
    if (a == "granite_swa" && !m.swa_pattern.empty()) {
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
    }
    if (a == "granite_swa" && !m.rope_pattern.empty()) {
        b.set_arr_i32(a + ".attention.rope_pattern", m.rope_pattern);
    }
    if (a == "graniteswitch") {
        b.set_u32(a + ".adapters.count", uint32_t(m.n_adapters));
        b.set_u32(a + ".adapters.lora_rank", uint32_t(m.adapter_rank));
        b.set_arr_i32(a + ".adapters.token_ids_activate", m.adapter_activate);
        b.set_arr_i32(a + ".adapters.token_ids_substitute", m.adapter_substitute);
        if (m.router_gain != 0.0f) {
            b.set_f32(a + ".adapters.router_gain", m.router_gain);
        }
    }
    if (!m.rope_finetuned) {
        b.set_bool(a + ".rope.scaling.finetuned", false);
    }
}

}  // namespace gguf_test_files
