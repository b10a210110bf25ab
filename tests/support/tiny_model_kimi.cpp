// The kit's rows of the Kimi decoders. Every row's KDA layers have 4 heads
// of 32 (short convolutions of 4 taps) and its latent-attention layers 4
// heads whose keys are 32 latent-expanded values and 8 shared positional
// ones over a latent of 32, values of 16; every matrix row is a whole
// number of q8_0 blocks.
//   kimi-k3: layers KDA, MLA, KDA, MLA; attention residuals in blocks of 2
//     (n_layer 4: layers 0 and 2 start blocks); layer 0 dense, the others
//     latent experts (4, 2 used, latent width 32, routed norm) plus a shared
//     expert; the query latent and the attention output gate; situ with a
//     linear bound; the decay gate bounded at -5.
//   kimi-k31: six layers, KDA at 0 and 3; indexer types 1, 0, 0, 1 over
//     the four latent-attention layers (8 index heads of 16, top-k 8);
//     blocks of 3; softmax routing without renormalisation; situ without
//     the linear bound; the softplus decay gate.
//   kimi-linear: layers KDA, MLA, KDA, MLA; layer 0 dense, the others 4
//     experts (2 used) and a shared expert, sigmoid routing normalised to 1
//     without a scale; the output gate in two factors; its KDA projections
//     fused in attn_qkv when fused_qkv is set (holding the separate
//     file's rows), else separate.
// m.n_lat (kimi-k3 rows) sets the experts' latent width, 0 for none;
// m.attn_res_block the residual block (attn_res.block_size, 0 for none).
#include "tiny_model.h"

#include <string>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_kimi_rows = { "kimi-k3", "kimi-k31", "kimi-linear" };

constexpr int k_kimi_conv = 4, k_kimi_dk = 32, k_kimi_nope = 32, k_kimi_rot = 8, k_kimi_lora_kv = 32, k_kimi_dv = 16;

bool kimi_kda_layer(const TinyModel & m, int il) {
    return size_t(il) < m.recurrent_layers.size() && m.recurrent_layers[size_t(il)] != 0;
}

}  // namespace

bool tiny_is_kimi_row(const std::string & arch) {
    for (const std::string & r : k_kimi_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_kimi_row_names() { return k_kimi_rows; }

void tiny_kimi_row(TinyModel & m) {
    m.n_head          = 4;
    m.n_head_kv       = 1;
    m.n_rot           = k_kimi_rot;
    m.n_expert        = 4;
    m.n_expert_used   = 2;
    m.n_ff_exp        = 32;
    m.n_expert_shared = 1;
    m.n_dense_lead    = 1;
    m.weight_scale    = 0.5f;
    m.n_layer         = 4;
    m.recurrent_layers = { 1, 0, 1, 0 };
    if (m.arch == "kimi-k3") {
        m.n_lora_q    = 32;
        m.n_lat       = 32;
        m.attn_res_block  = 2;
        m.gating_func = 2;
    } else if (m.arch == "kimi-k31") {
        m.n_layer           = 6;
        m.recurrent_layers  = { 1, 0, 0, 1, 0, 0 };
        m.n_lora_q          = 32;
        m.n_lat             = 32;
        m.attn_res_block        = 3;
        m.gating_func       = 1;
        // eight index heads: a cell scores exactly 0 (every head's product
        // negative, a tie the top-k may break either way) rarely
        m.indexer_n_head    = 8;
        m.indexer_head_size = 16;
        m.indexer_top_k     = 8;
        // over the latent-attention layers 1, 2, 4, 5 (the KDA entries do not count)
        m.indexer_types = { 1, 1, 0, 1, 0, 1 };
    } else {
        m.gating_func = 2;
    }
}

std::vector<TensorSpec> tiny_kimi_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, H = m.n_head, V = m.vocab_size(), X = m.n_expert, F = m.n_ff;
    const int64_t D = H * k_kimi_dk, K = k_kimi_nope + k_kimi_rot, Fe = m.n_ff_exp, Rq = m.n_lora_q;
    const int64_t L  = m.n_lat > 0 ? m.n_lat : E;
    const int64_t Fs = Fe * (m.n_expert_shared > 0 ? m.n_expert_shared : 1);
    const bool    k3 = m.arch != "kimi-linear";
    const bool    res = k3 && m.attn_res_block != 0;
    TinyTensorSet s(m);
    auto          taps = [&](const std::string & name) {
        if (!s.omitted(name)) {
            TensorSpec t{ name, DADE_TYPE_F32, { k_kimi_conv, 1, D }, true };
            t.scale = 0.5f;
            s.out.push_back(t);
        }
    };
    s.mat("token_embd.weight", { E, V });
    s.vec("output_norm.weight", E);
    s.mat("output.weight", { E, V });
    if (res) {
        s.vec("output_res_score.weight", E);
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        s.vec(b + "attn_norm.weight", E);
        s.vec(b + "ffn_norm.weight", E);
        if (res) {
            s.vec(b + "attn_res_score.weight", E);
            s.vec(b + "ffn_res_score.weight", E);
        }
        if (kimi_kda_layer(m, il)) {
            taps(b + "ssm_conv1d_q.weight");
            taps(b + "ssm_conv1d_k.weight");
            taps(b + "ssm_conv1d_v.weight");
            if (!k3 && m.fused_qkv) {
                // the rows of the separate file's three projections, in order
                TensorSpec f{ b + "attn_qkv.weight", m.type, { E, 3 * D }, true };
                f.scale      = m.weight_scale;
                f.seed_parts = { { b + "attn_q.weight", E * D }, { b + "attn_k.weight", E * D },
                                 { b + "attn_v.weight", E * D } };
                s.out.push_back(f);
            } else {
                s.mat(b + "attn_q.weight", { E, D });
                s.mat(b + "attn_k.weight", { E, D });
                s.mat(b + "attn_v.weight", { E, D });
            }
            s.mat(b + "ssm_f_a.weight", { E, k_kimi_dk });
            s.mat(b + "ssm_f_b.weight", { k_kimi_dk, D });
            s.mat(b + "ssm_beta.weight", { E, H });
            // negative, so that the softplus form decays too; {1, H} in kimi-linear
            s.vec(b + "ssm_a", H, 0.5f, -1.0f);
            if (!k3 && !s.out.empty() && s.out.back().name == b + "ssm_a") {
                s.out.back().ne = { 1, H };
            }
            s.vec(b + "ssm_dt.bias", D, 0.5f);
            if (k3) {
                s.mat(b + "ssm_g.weight", { E, D });
            } else {
                s.mat(b + "ssm_g_a.weight", { E, k_kimi_dk });
                s.mat(b + "ssm_g_b.weight", { k_kimi_dk, D });
            }
            s.vec(b + "ssm_norm.weight", k_kimi_dk);
            s.mat(b + "attn_output.weight", { D, E });
        } else {
            s.vec(b + "attn_kv_a_norm.weight", k_kimi_lora_kv);
            if (Rq > 0) {
                s.vec(b + "attn_q_a_norm.weight", Rq);
                s.mat(b + "attn_q_a.weight", { E, Rq });
                s.mat(b + "attn_q_b.weight", { Rq, K * H });
            } else {
                s.mat(b + "attn_q.weight", { E, K * H });
            }
            s.mat(b + "attn_kv_a_mqa.weight", { E, k_kimi_lora_kv + k_kimi_rot });
            s.mat(b + "attn_k_b.weight", { k_kimi_nope, k_kimi_lora_kv, H });
            s.mat(b + "attn_v_b.weight", { k_kimi_lora_kv, k_kimi_dv, H });
            if (k3) {
                s.mat(b + "attn_gate.weight", { E, k_kimi_dv * H });
            }
            const bool full = size_t(il) >= m.indexer_types.size() || m.indexer_types[size_t(il)] != 0;
            if (m.indexer_top_k > 0 && full) {
                const int64_t Hi = m.indexer_n_head, Di = m.indexer_head_size;
                s.mat(b + "indexer.attn_q_b.weight", { Rq, Hi * Di });
                s.mat(b + "indexer.attn_k.weight", { E, Di });
                s.vec(b + "indexer.k_norm.weight", Di);
                s.vec(b + "indexer.k_norm.bias", Di, 0.1f);
                s.mat(b + "indexer.proj.weight", { E, Hi });
            }
            s.mat(b + "attn_output.weight", { k_kimi_dv * H, E });
        }
        if (il < m.n_dense_lead) {
            s.mat(b + "ffn_gate.weight", { E, F });
            s.mat(b + "ffn_down.weight", { F, E });
            s.mat(b + "ffn_up.weight", { E, F });
            continue;
        }
        const int64_t Le = k3 ? L : E;
        s.mat(b + "ffn_gate_inp.weight", { E, X });
        s.vec(b + "exp_probs_b.bias", X, 0.1f);
        s.mat(b + "ffn_gate_exps.weight", { Le, Fe, X });
        s.mat(b + "ffn_down_exps.weight", { Fe, Le, X });
        s.mat(b + "ffn_up_exps.weight", { Le, Fe, X });
        if (k3 && m.n_lat > 0) {
            s.mat(b + "ffn_routed_down.weight", { E, L });
            s.mat(b + "ffn_routed_up.weight", { L, E });
            s.vec(b + "ffn_routed_norm.weight", L);
        }
        s.mat(b + "ffn_gate_shexp.weight", { E, Fs });
        s.mat(b + "ffn_down_shexp.weight", { Fs, E });
        s.mat(b + "ffn_up_shexp.weight", { E, Fs });
    }
    s.out.insert(s.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return s.out;
}

void tiny_kimi_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    // per-layer key/value heads: 0 makes a KDA layer
    std::vector<int32_t> kv;
    for (int il = 0; il < m.n_layer; ++il) {
        kv.push_back(kimi_kda_layer(m, il) ? 0 : 1);
    }
    b.set_arr_i32(a + ".attention.head_count_kv", kv);
    gguf_remove_key(b.kv(), (a + ".attention.recurrent_layers").c_str());
    b.set_u32(a + ".attention.key_length", uint32_t(k_kimi_lora_kv + k_kimi_rot));
    b.set_u32(a + ".attention.value_length", uint32_t(k_kimi_lora_kv));
    b.set_u32(a + ".attention.key_length_mla", uint32_t(k_kimi_nope + k_kimi_rot));
    b.set_u32(a + ".attention.value_length_mla", uint32_t(k_kimi_dv));
    b.set_u32(a + ".attention.kv_lora_rank", uint32_t(k_kimi_lora_kv));
    b.set_u32(a + ".ssm.conv_kernel", uint32_t(k_kimi_conv));
    b.set_u32(a + ".kda.head_dim", uint32_t(k_kimi_dk));
    b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
    b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
    b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
    if (a == "kimi-linear") {
        return;
    }
    b.set_u32(a + ".attention.q_lora_rank", uint32_t(m.n_lora_q));
    b.set_u32(a + ".attn_res.block_size", uint32_t(m.attn_res_block));
    if (m.n_lat > 0) {
        b.set_u32(a + ".expert_latent_length", uint32_t(m.n_lat));
    }
    if (a == "kimi-k3") {
        b.set_f32(a + ".kda.gate_lower_bound", -5.0f);
        b.set_bool(a + ".expert_weights_norm", true);
        b.set_f32(a + ".expert_weights_scale", 2.5f);
        b.set_f32(a + ".activation.situ_beta", 2.0f);
        b.set_f32(a + ".activation.situ_linear_beta", 3.0f);
        return;
    }
    b.set_f32(a + ".activation.situ_beta", 1.5f);
    b.set_f32(a + ".activation.situ_linear_beta", 0.0f);
    b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    b.set_u32(a + ".attention.indexer.head_count", uint32_t(m.indexer_n_head));
    b.set_u32(a + ".attention.indexer.key_length", uint32_t(m.indexer_head_size));
    b.set_u32(a + ".attention.indexer.top_k", uint32_t(m.indexer_top_k));
    if (!m.indexer_types.empty()) {
        std::vector<int32_t> types(m.indexer_types.begin(), m.indexer_types.end());
        types.resize(size_t(m.n_layer), 1);
        b.set_arr_i32(a + ".attention.indexer.types", types);
    }
}

}  // namespace gguf_test_files
