// The kit's rows of the Bailing family: bailingmoe (experts on every layer,
// two shared experts), bailingmoe2 (fused Q/K/V with per-head norms, a dense
// lead layer, sigmoid gating with a selection bias, its own shared width and
// an unused NextN block).
#include "tiny_model.h"

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_rows = { "bailingmoe", "bailingmoe2" };

}  // namespace

bool tiny_is_bailing_row(const std::string & arch) {
    for (const auto & r : k_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_bailing_row_names() { return k_rows; }

void tiny_bailing_row(TinyModel & m) {
    m.n_expert        = 4;
    m.n_expert_used   = 2;
    m.n_ff_exp        = 32;
    if (m.arch == "bailingmoe") {
        // shared width 2 x 32; the lead key is read and every layer keeps experts
        m.n_expert_shared = 2;
        m.n_dense_lead    = 1;
    } else {
        m.n_layer         = 3;
        m.n_expert_shared = 1;
        m.n_ff_shexp      = 64;  // wins over 32 x 1
        m.n_dense_lead    = 1;
        m.n_nextn         = 1;
        m.gating_func     = 2;
    }
}

std::vector<TensorSpec> tiny_bailing_tensors(const TinyModel & m) {
    const bool          b2  = m.arch == "bailingmoe2";
    const int64_t       E   = m.n_embd;
    const int64_t       H   = m.n_head;
    const int64_t       hd  = m.head_dim();
    const int64_t       kvw = hd * m.n_head_kv;
    const int64_t       F   = m.n_ff;
    const int64_t       V   = m.vocab_size();
    const int64_t       X   = m.n_expert;
    const int64_t       Fe  = m.n_ff_exp;
    const int64_t       Fs  = (m.n_ff_shexp > 0 ? m.n_ff_shexp : Fe) * m.n_expert_shared;
    const dade_type     w   = m.type;

    std::vector<TensorSpec> out;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne, dade_type t = DADE_TYPE_COUNT) {
        TensorSpec s{ name, t == DADE_TYPE_COUNT ? w : t, std::move(ne), true };
        s.scale = m.weight_scale;
        out.push_back(s);
    };
    auto vec = [&](const std::string & name, int64_t n) { out.push_back({ name, DADE_TYPE_F32, { n }, true }); };

    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", E);
    mat("output.weight", { E, V });
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        vec(p + "attn_norm.weight", E);
        if (b2) {
            mat(p + "attn_qkv.weight", { E, H * hd + 2 * kvw });
            vec(p + "attn_q_norm.weight", hd);
            vec(p + "attn_k_norm.weight", hd);
        } else {
            mat(p + "attn_q.weight", { E, H * hd });
            mat(p + "attn_k.weight", { E, kvw });
            mat(p + "attn_v.weight", { E, kvw });
        }
        mat(p + "attn_output.weight", { H * hd, E });
        vec(p + "ffn_norm.weight", E);
        if (b2 && il < m.n_dense_lead) {
            mat(p + "ffn_gate.weight", { E, F });
            mat(p + "ffn_up.weight", { E, F });
            mat(p + "ffn_down.weight", { F, E });
        } else {
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            if (b2 && m.omit.find("exp_probs_b,") == std::string::npos) {
                TensorSpec b{ p + "exp_probs_b.bias", DADE_TYPE_F32, { X }, true };
                b.scale = 0.1f;
                out.push_back(b);
            }
            mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            mat(p + "ffn_up_exps.weight", { E, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, E, X });
            mat(p + "ffn_gate_shexp.weight", { E, Fs });
            mat(p + "ffn_up_shexp.weight", { E, Fs });
            mat(p + "ffn_down_shexp.weight", { Fs, E });
        }
        if (il >= m.n_layer) {
            mat(p + "nextn.eh_proj.weight", { 2 * E, E });
            vec(p + "nextn.enorm.weight", E);
            vec(p + "nextn.hnorm.weight", E);
            vec(p + "layer_output_norm.weight", E);
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

void tiny_bailing_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    b.set_u32(a + ".block_count", uint32_t(m.block_count >= 0 ? m.block_count : m.n_layer + m.n_nextn));
    if (m.n_nextn > 0) {
        b.set_u32(a + ".nextn_predict_layers", uint32_t(m.n_nextn));
    }
    b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
    b.set_u32(a + ".expert_feed_forward_length", uint32_t(m.n_ff_exp));
    b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
    if (m.n_ff_shexp > 0) {
        b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
    }
    if (m.gating_func > 0) {
        b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
    }
    b.set_bool(a + ".expert_weights_norm", true);
    b.set_f32(a + ".expert_weights_scale", 1.5f);
}

}  // namespace gguf_test_files
