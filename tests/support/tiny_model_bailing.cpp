// The kit's rows of the Bailing family: bailingmoe (experts on every layer,
// two shared experts), bailingmoe2 (fused Q/K/V with per-head norms, a dense
// lead layer, sigmoid gating with a selection bias, its own shared width and
// an unused NextN block), bailingmoe3 (KDA layers 0 and 2 beside a
// latent-attention layer 1, a dense lead layer, and a NextN block).
#include "tiny_model.h"

#include "gguf.h"

#include <algorithm>

namespace gguf_test_files {

namespace {

// Names are matched whole and case-sensitively, and tiny_bailing_row_names hands out this vector
// itself, so its order is the order callers iterate in.
const std::vector<std::string> k_bailing_rows = { "bailingmoe", "bailingmoe2", "bailingmoe3" };

// bailingmoe3's widths: KDA heads of 16 channels, a latent of 32 with a
// rotary part of 16 under query heads of 32 + 16 and value heads of 16.
constexpr int k_kda_head = 16, k_conv = 4, k_lora_q = 32, k_lora_kv = 32, k_rot = 16, k_nope = 32, k_hv = 16;

}  // namespace

bool tiny_is_bailing_row(const std::string & arch) {
    for (const auto & r : k_bailing_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_bailing_row_names() { return k_bailing_rows; }

// Expects m.arch to be set already and changes only the fields a row needs; widths such as n_embd
// and n_head stay as the caller left them. An unknown name is not rejected: it falls into the last
// branch and gets the bailingmoe2 shape, so test it with tiny_is_bailing_row first.
void tiny_bailing_row(TinyModel & m) {
    m.n_expert        = 4;
    m.n_expert_used   = 2;
    m.n_ff_exp        = 32;
    if (m.arch == "bailingmoe") {
        // shared width 2 x 32; the lead key is read and every layer keeps experts
        m.n_expert_shared = 2;
        // Reaches the file only as leading_dense_block_count; tiny_bailing_tensors takes its dense
        // branch for bailingmoe2 alone, so layer 0 still gets expert tensors here.
        m.n_dense_lead    = 1;
    } else if (m.arch == "bailingmoe3") {
        m.n_layer          = 3;
        m.n_expert_shared  = 1;
        m.n_dense_lead     = 1;
        m.n_nextn          = 1;
        m.gating_func      = 2;
        // Setting this to 0 afterwards selects the other query layout: bailing3_tensors then
        // writes a single attn_q and tiny_bailing_kv leaves out q_lora_rank. Both test the same
        // field, which keeps tensors and keys in step.
        m.n_lora_q         = k_lora_q;
        m.recurrent_layers = { 1, 0, 1 };  // KDA where the key/value head count is 0
    } else {
        m.n_layer         = 3;
        m.n_expert_shared = 1;
        m.n_ff_shexp      = 64;  // wins over 32 x 1
        m.n_dense_lead    = 1;
        m.n_nextn         = 1;
        m.gating_func     = 2;
    }
}

// Layers listed in recurrent_layers are KDA layers (three convolutions, the
// gate projections, a norm per head); the others and the NextN block attend
// through the latent with one output gate per head.
static std::vector<TensorSpec> bailing3_tensors(const TinyModel & m) {
    const int64_t   E  = m.n_embd;
    const int64_t   H  = m.n_head;
    // The KDA width comes from the fixed head size and not from n_embd / n_head: 4 heads would
    // give 64 channels whatever E is.
    const int64_t   A  = int64_t(k_kda_head) * H;
    const int64_t   F  = m.n_ff;
    const int64_t   V  = m.vocab_size();
    const int64_t   X  = m.n_expert;
    const int64_t   Fe = m.n_ff_exp;
    // An explicit shared width replaces the expert width before the multiplication. The shared
    // tensors below are written for every expert block, so the count is raised to at least 1 to
    // keep their width above zero; this row gives 32 x 1 = 32 when n_ff_shexp is 0.
    const int64_t   Fs = (m.n_ff_shexp > 0 ? m.n_ff_shexp : Fe) * std::max(m.n_expert_shared, 1);
    const int64_t   hk = k_nope + k_rot;
    const dade_type w  = m.type;

    std::vector<TensorSpec> out;
    // DADE_TYPE_COUNT stands for "no type given" and selects the model's weight type; an explicit
    // type, as for the router, holds whatever m.type is.
    auto mat = [&](const std::string & name, std::vector<int64_t> ne, dade_type t = DADE_TYPE_COUNT) {
        out.push_back(tiny_tensor(name, t == DADE_TYPE_COUNT ? w : t, std::move(ne), m.weight_scale));
    };
    // These tensors stay F32 and take their own scale, so neither m.type nor m.weight_scale
    // touches them. The shape is a full list because the convolution kernels pass through here
    // too.
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, float scale = 1.0f, float offset = 0.0f) {
        out.push_back(tiny_tensor(name, DADE_TYPE_F32, std::move(ne), scale, offset));
    };
    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", { E });
    if (m.with_output) {
        mat("output.weight", { E, V });
    }
    // NextN blocks are numbered straight after the ordinary layers: with 3 + 1, blocks 0 to 2 are
    // layers and block 3 is NextN.
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        const std::string p     = "blk." + std::to_string(il) + ".";
        const bool        nextn = il >= m.n_layer;
        // The size check makes layers beyond the end of a short list latent ones. tiny_bailing_kv
        // repeats this condition for the head counts, and the two must change together or a
        // block's tensors would contradict its declared kind.
        const bool        kda   = !nextn && size_t(il) < m.recurrent_layers.size() && m.recurrent_layers[size_t(il)];
        vec(p + "attn_norm.weight", { E });
        if (kda) {
            for (const char * c : { "ssm_conv1d_q", "ssm_conv1d_k", "ssm_conv1d_v" }) {
                // One kernel of length 4 for each of the A channels, unless ssm_kernel overrides
                // the length; the ssm.conv_kernel key is derived by the same expression.
                vec(p + c + ".weight", { m.ssm_kernel > 0 ? m.ssm_kernel : k_conv, 1, A, 1 }, 0.5f);
            }
            mat(p + "attn_q.weight", { E, A });
            mat(p + "attn_k.weight", { E, A });
            mat(p + "attn_v.weight", { E, A });
            mat(p + "ssm_f_a.weight", { E, A });
            mat(p + "ssm_beta.weight", { E, H });
            vec(p + "ssm_a", { 1, H });
            vec(p + "ssm_dt.bias", { A }, 0.5f);
            mat(p + "ssm_g_a.weight", { E, A });
            vec(p + "ssm_norm.weight", { k_kda_head });
            mat(p + "attn_output.weight", { A, E });
        } else {
            if (m.n_lora_q != 0) {
                mat(p + "attn_q_a.weight", { E, m.n_lora_q });
                vec(p + "attn_q_a_norm.weight", { m.n_lora_q });
                mat(p + "attn_q_b.weight", { m.n_lora_q, H * hk });
            } else {
                mat(p + "attn_q.weight", { E, H * hk });
            }
            // The output holds 32 latent channels plus 16 rotary ones, 48 in all. The norm that
            // follows is 32 wide, so it covers the latent part only.
            mat(p + "attn_kv_a_mqa.weight", { E, k_lora_kv + k_rot });
            vec(p + "attn_kv_a_norm.weight", { k_lora_kv });
            // The key matrix has its latent dimension second, while attn_v_b has it first. Both
            // k_nope and k_lora_kv are 32, so the resulting shape does not reveal the order; it
            // matters once either constant changes.
            mat(p + "attn_k_b.weight", { k_nope, k_lora_kv, H });
            mat(p + "attn_v_b.weight", { k_lora_kv, k_hv, H });
            mat(p + "attn_gate.weight", { E, H });
            mat(p + "attn_output.weight", { H * k_hv, E });
        }
        vec(p + "ffn_norm.weight", { E });
        if (!nextn && il < m.n_dense_lead) {
            mat(p + "ffn_gate.weight", { E, F });
            mat(p + "ffn_up.weight", { E, F });
            mat(p + "ffn_down.weight", { F, E });
        } else {
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            vec(p + "exp_probs_b.bias", { X }, 0.1f);
            mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            mat(p + "ffn_up_exps.weight", { E, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, E, X });
            mat(p + "ffn_gate_shexp.weight", { E, Fs });
            mat(p + "ffn_up_shexp.weight", { E, Fs });
            mat(p + "ffn_down_shexp.weight", { Fs, E });
        }
        if (nextn) {
            // The input is 2 x E wide, room for two E-wide vectors side by side; enorm and hnorm
            // are each E wide.
            mat(p + "nextn.eh_proj.weight", { 2 * E, E });
            vec(p + "nextn.enorm.weight", { E });
            vec(p + "nextn.hnorm.weight", { E });
            vec(p + "layer_output_norm.weight", { E });
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

std::vector<TensorSpec> tiny_bailing_tensors(const TinyModel & m) {
    const bool          b2  = m.arch == "bailingmoe2";
    const int64_t       E   = m.n_embd;
    const int64_t       H   = m.n_head;
    const int64_t       hd  = m.head_dim();
    // Key and value width shrinks with the key/value head count: heads of 16 with n_head_kv 2 give
    // 32, even if the query has 4 heads and is 64 wide.
    const int64_t       kvw = hd * m.n_head_kv;
    const int64_t       F   = m.n_ff;
    const int64_t       V   = m.vocab_size();
    const int64_t       X   = m.n_expert;
    const int64_t       Fe  = m.n_ff_exp;
    // No lower bound is applied here, so n_expert_shared must be at least 1. bailingmoe2 gets 64 x
    // 1 = 64; bailingmoe reaches 32 x 2 = 64 when n_ff_shexp is 0.
    const int64_t       Fs  = (m.n_ff_shexp > 0 ? m.n_ff_shexp : Fe) * m.n_expert_shared;
    const dade_type     w   = m.type;

    std::vector<TensorSpec> out;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne, dade_type t = DADE_TYPE_COUNT) {
        out.push_back(tiny_tensor(name, t == DADE_TYPE_COUNT ? w : t, std::move(ne), m.weight_scale));
    };
    auto vec = [&](const std::string & name, int64_t n) { out.push_back(tiny_tensor(name, DADE_TYPE_F32, { n })); };

    if (m.arch == "bailingmoe3") {
        return bailing3_tensors(m);
    }
    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", E);
    mat("output.weight", { E, V });
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        vec(p + "attn_norm.weight", E);
        if (b2) {
            // One matrix carries the query width plus the key and value widths: with 4 query heads
            // and 2 key/value heads of 16, that is 64 + 2 x 32 = 128.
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
            // The search text includes the comma, so an entry in m.omit counts only when a comma
            // follows it, the last one included. The bias is dropped from all expert blocks at
            // once.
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
    // Appended last and without a check for names already in the list.
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// Writes the keys that describe the tensors built above, from the same fields and constants; a
// width changed in one place has to change in the other.
void tiny_bailing_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    // The count includes NextN blocks, 3 + 1 = 4 for the larger rows. Any m.block_count from 0 up
    // overrides it without altering the tensors, so a file can declare a different count than it
    // holds.
    b.set_u32(a + ".block_count", uint32_t(m.block_count >= 0 ? m.block_count : m.n_layer + m.n_nextn));
    if (m.n_nextn > 0) {
        b.set_u32(a + ".nextn_predict_layers", uint32_t(m.n_nextn));
    }
    b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
    b.set_u32(a + ".expert_feed_forward_length", uint32_t(m.n_ff_exp));
    b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
    // Left out when 0, so a reader sees a missing key and not a zero width; the gating key below
    // follows the same rule.
    if (m.n_ff_shexp > 0) {
        b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
    }
    if (m.gating_func > 0) {
        b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
    }
    if (a == "bailingmoe3") {
        // per-layer key/value heads: 0 makes a KDA layer, 1 a latent one
        std::vector<int32_t> kv;
        // The array has one entry per block, NextN included: recurrent_layers { 1, 0, 1 } with one
        // NextN block becomes { 0, 1, 0, 1 }.
        for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
            const bool kda = il < m.n_layer && size_t(il) < m.recurrent_layers.size() && m.recurrent_layers[size_t(il)];
            kv.push_back(kda ? 0 : 1);
        }
        b.set_arr_i32(a + ".attention.head_count_kv", kv);
        // the kinds come from the head counts alone
        gguf_remove_key(b.kv(), (a + ".attention.recurrent_layers").c_str());
        // 32 + 16 = 48 matches the output width of attn_kv_a_mqa. The _mla lengths below are the
        // per-head sizes after expansion: 48 for keys, 16 for values.
        b.set_u32(a + ".attention.key_length", uint32_t(k_lora_kv + k_rot));
        b.set_u32(a + ".attention.value_length", uint32_t(k_lora_kv));
        b.set_u32(a + ".attention.key_length_mla", uint32_t(k_nope + k_rot));
        b.set_u32(a + ".attention.value_length_mla", uint32_t(k_hv));
        b.set_u32(a + ".attention.kv_lora_rank", uint32_t(k_lora_kv));
        if (m.n_lora_q != 0) {
            b.set_u32(a + ".attention.q_lora_rank", uint32_t(m.n_lora_q));
        }
        b.set_u32(a + ".rope.dimension_count", uint32_t(k_rot));
        b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel > 0 ? m.ssm_kernel : k_conv));
        b.set_u32(a + ".kda.head_dim", uint32_t(k_kda_head));
        b.set_f32(a + ".kda.gate_lower_bound", -5.0f);
    }
    b.set_bool(a + ".expert_weights_norm", true);
    b.set_f32(a + ".expert_weights_scale", 1.5f);
}

}  // namespace gguf_test_files
