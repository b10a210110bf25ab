// The kit's row of xing4_0 ("xing4_0"): four hyper-connection streams over
// four layers of absorbed latent attention (4 heads, a query rank of 32, a
// latent of 32 with a rotary part of 16, keys of 32 + 16 and values of 16),
// the first three layers dense (dense lead 3), the last one of 4 experts (2
// used) and a shared expert; one NextN block of experts follows. Sinkhorn
// steps 3 with an epsilon of 1e-6, so that the fused forms and the plain
// ones (the reference) agree to rounding.
#include "tiny_model.h"

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_xing_rows = { "xing4_0" };

}  // namespace

bool tiny_is_xing_row(const std::string & arch) { return arch == "xing4_0"; }

const std::vector<std::string> & tiny_xing_row_names() { return k_xing_rows; }

void tiny_xing_row(TinyModel & m) {
    m.n_layer         = 4;
    m.n_head          = 4;
    m.n_head_kv       = 1;
    m.n_lora_q        = 32;
    m.n_lora_kv       = 32;
    m.n_rot           = 16;
    m.mla_nope        = 32;
    m.mla_v           = 16;
    m.n_expert        = 4;
    m.n_expert_used   = 2;
    m.n_ff_exp        = 32;
    m.n_expert_shared = 1;
    m.n_dense_lead    = 3;
    m.n_hc            = 4;
    m.hc_eps          = 1e-6f;
    m.n_nextn         = 1;
}

std::vector<TensorSpec> tiny_xing_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, H = m.n_head, V = m.vocab_size(), X = m.n_expert, F = m.n_ff;
    const int64_t hc = m.n_hc, mix = hc * (hc + 2), ql = m.n_lora_q, lkv = m.n_lora_kv, rot = m.n_rot;
    const int64_t nope = m.mla_nope, hk = nope + rot, hv = m.mla_v;
    const int64_t Fe = m.n_ff_exp, Fs = Fe * m.n_expert_shared;
    TinyTensorSet s(m);
    s.mat("token_embd.weight", { E, V });
    s.vec("output_norm.weight", E);
    s.mat("output.weight", { E, V });
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        s.vec(b + "attn_norm.weight", E);
        s.vec(b + "attn_q_a_norm.weight", ql);
        s.vec(b + "attn_kv_a_norm.weight", lkv);
        s.mat(b + "attn_q_a.weight", { E, ql });
        s.mat(b + "attn_q_b.weight", { ql, H * hk });
        s.mat(b + "attn_kv_a_mqa.weight", { E, lkv + rot });
        s.mat(b + "attn_k_b.weight", { nope, lkv, H });
        s.mat(b + "attn_v_b.weight", { lkv, hv, H });
        s.mat(b + "attn_output.weight", { H * hv, E });
        if (il < m.n_layer) {
            for (const char * k : { "hc_attn", "hc_ffn" }) {
                // the mix matrix in f32: the fused mixes read f32 only
                s.mat(b + k + "_fn.weight", { hc * E, mix }, DADE_TYPE_F32);
                s.vec(b + k + "_base.weight", mix);
                s.vec(b + k + "_scale.weight", 3);
            }
        }
        s.vec(b + "ffn_norm.weight", E);
        if (il < m.n_dense_lead) {
            s.mat(b + "ffn_gate.weight", { E, F });
            s.mat(b + "ffn_down.weight", { F, E });
            s.mat(b + "ffn_up.weight", { E, F });
        } else {
            s.mat(b + "ffn_gate_inp.weight", { E, X });
            s.vec(b + "exp_probs_b.bias", X, 0.1f);
            s.mat(b + "ffn_down_exps.weight", { Fe, E, X });
            s.mat(b + "ffn_gate_exps.weight", { E, Fe, X });
            s.mat(b + "ffn_up_exps.weight", { E, Fe, X });
            s.mat(b + "ffn_gate_shexp.weight", { E, Fs });
            s.mat(b + "ffn_down_shexp.weight", { Fs, E });
            s.mat(b + "ffn_up_shexp.weight", { E, Fs });
        }
        if (il >= m.n_layer) {
            s.mat(b + "nextn.eh_proj.weight", { 2 * E, E });
            s.vec(b + "nextn.enorm.weight", E);
            s.vec(b + "nextn.hnorm.weight", E);
            s.mat(b + "nextn.embed_tokens.weight", { E, V });
            s.mat(b + "nextn.shared_head_head.weight", { E, V });
            s.vec(b + "nextn.shared_head_norm.weight", E);
        }
    }
    s.out.insert(s.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return s.out;
}

void tiny_xing_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    // one latent key head: the cache row is the latent and its rotary part
    b.set_u32(a + ".attention.head_count_kv", 1);
    b.set_u32(a + ".attention.key_length", uint32_t(m.n_lora_kv + m.n_rot));
    b.set_u32(a + ".attention.value_length", uint32_t(m.n_lora_kv));
    b.set_u32(a + ".attention.key_length_mla", uint32_t(m.mla_nope + m.n_rot));
    b.set_u32(a + ".attention.value_length_mla", uint32_t(m.mla_v));
    b.set_u32(a + ".attention.q_lora_rank", uint32_t(m.n_lora_q));
    b.set_u32(a + ".attention.kv_lora_rank", uint32_t(m.n_lora_kv));
    b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
    b.set_u32(a + ".expert_feed_forward_length", uint32_t(m.n_ff_exp));
    b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
    b.set_bool(a + ".expert_weights_norm", true);
    b.set_f32(a + ".expert_weights_scale", 1.5f);
    b.set_u32(a + ".hyper_connection.count", uint32_t(m.n_hc));
    b.set_u32(a + ".hyper_connection.sinkhorn_iterations", 3);
    b.set_f32(a + ".hyper_connection.epsilon", m.hc_eps);
}

}  // namespace gguf_test_files
