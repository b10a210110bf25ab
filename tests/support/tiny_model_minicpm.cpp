// The kit's MiniCPM rows of the switch-built decoders: minicpm (4 layers of
// the ROdIV layout with adjacent-pair rotation, the scales left to the
// class's defaults unless granite_embd, granite_residual or granite_logit
// give "embedding_scale", "residual_scale" or "logit_scale"; with n_expert,
// routed experts as wide as the dense block; numpy's pass:
// tests/reference/lm_forward_core.py) and minicpm3 (2 layers of low-rank
// query and key/value projections of ranks 32, heads of 16 unrotated and 8
// turned key values (mla_nope, n_rot) and 16 values (mla_v), as many
// key/value heads as query heads, "q_lora_rank" written unless q_lora_key
// is false; numpy's pass:
// tests/reference/lm_forward_minicpm.py).
#include "tiny_model.h"

namespace gguf_test_files {

void tiny_minicpm_row(TinyModel & m) {
    if (m.arch == "minicpm") {
        m.n_layer = 4;
        return;
    }
    m.n_head_kv = m.n_head;
    m.n_lora_q  = 32;
    m.n_lora_kv = 32;
    m.mla_nope  = 16;
    m.mla_v     = 16;
    m.n_rot     = 8;
}

void tiny_minicpm_tensors(const TinyModel & m, TinyTensorSet & t) {
    const int64_t E = m.n_embd;
    const int64_t H = m.n_head;
    const int64_t F = m.n_ff;
    const int64_t X = m.n_expert;
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        t.vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
        if (m.arch == "minicpm") {
            const int64_t hd = m.head_dim();
            t.mat(p + "attn_q.weight", { E, hd * H });
            t.mat(p + "attn_k.weight", { E, hd * m.n_head_kv });
            t.mat(p + "attn_v.weight", { E, hd * m.n_head_kv });
            t.mat(p + "attn_output.weight", { hd * H, E });
        } else {
            const int64_t dk = m.mla_nope + m.n_rot;
            t.vec(p + "attn_q_a_norm.weight", m.n_lora_q, 0.5f, 1.0f);
            t.vec(p + "attn_kv_a_norm.weight", m.n_lora_kv, 0.5f, 1.0f);
            t.mat(p + "attn_q_a.weight", { E, m.n_lora_q });
            t.mat(p + "attn_q_b.weight", { m.n_lora_q, H * dk });
            t.mat(p + "attn_kv_a_mqa.weight", { E, m.n_lora_kv + m.n_rot });
            t.mat(p + "attn_kv_b.weight", { m.n_lora_kv, H * (m.mla_nope + m.mla_v) });
            t.mat(p + "attn_output.weight", { H * m.mla_v, E });
        }
        t.vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
        if (X == 0) {
            t.mat(p + "ffn_gate.weight", { E, F });
            t.mat(p + "ffn_up.weight", { E, F });
            t.mat(p + "ffn_down.weight", { F, E });
            continue;
        }
        t.mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
        t.mat(p + "ffn_gate_exps.weight", { E, F, X });
        t.mat(p + "ffn_up_exps.weight", { E, F, X });
        t.mat(p + "ffn_down_exps.weight", { F, E, X });
    }
}

void tiny_minicpm_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    if (a == "minicpm") {
        for (const auto & [key, v] : { std::pair<const char *, float>{ ".embedding_scale", m.granite_embd },
                                       { ".residual_scale", m.granite_residual },
                                       { ".logit_scale", m.granite_logit } }) {
            if (v != 0.0f) {
                b.set_f32(a + key, v);
            }
        }
        return;
    }
    if (m.q_lora_key) {
        b.set_u32(a + ".attention.q_lora_rank", uint32_t(m.n_lora_q));
    }
    b.set_u32(a + ".attention.kv_lora_rank", uint32_t(m.n_lora_kv));
    b.set_u32(a + ".attention.key_length", uint32_t(m.mla_nope + m.n_rot));
    b.set_u32(a + ".attention.value_length", uint32_t(m.mla_v));
}

}  // namespace gguf_test_files
