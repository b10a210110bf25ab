// More rows of the switch-built decoders (tests/reference/lm_forward_core.py
// holds the one numpy decoder they run through), reached through the core
// rows' functions: internlm2 (the plain pre-norm decoder with adjacent-pair
// rotation and a head of its own; m.fused_qkv stores Q/K/V as one
// "attn_qkv" holding the separate tensors' rows); laguna (4 layers, window
// 4 with no pattern key, so layer 0 alone is full, the window layers
// rotating at a base of 500, a softplus attention
// gate one value a head on even layers and one an element on odd ones,
// layer 0 dense, then sigmoid-routed experts by the default gating with a
// selection bias and the shared expert of the experts' width); kolibri1
// (4 layers, pattern 1, 0, 1, 1 of window 3 whose window layers alone
// rotate, post norms on both halves, per-head Q/K norms, on every layer
// sigmoid-routed experts chosen by their biased raw logits and one shared
// expert 96 wide); k2-horizon (3 layers, RMS norms in 4 groups of 16,
// per-head Q/K norm weights, layer 0 dense, then sigmoid-routed experts by
// the default gating with a selection bias and a shared expert, whose
// values come from a value router choosing 2 of 4 value experts with a
// selection bias, renormalised; layer 1 alone gates its attention output;
// the keys of groups and value experts are fixed, a test's m.extra_kv
// writes others, and omitting "attn_v_exps.weight" gives "attn_v" in its
// place).
// The rows honour m.omit, for model tensors by their whole name.
#include "tiny_model_core2.h"

#include <algorithm>
#include <stdexcept>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_core2_rows = { "internlm2", "laguna", "kolibri1", "k2-horizon" };

constexpr int64_t k_vexp = 4;  // k2-horizon's value experts

}  // namespace

bool tiny_is_core2_row(const std::string & arch) {
    for (const auto & r : k_core2_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_core2_row_names() { return k_core2_rows; }

void tiny_core2_row(TinyModel & m) {
    if (m.arch == "internlm2") {
        return;
    }
    if (m.arch == "laguna") {
        m.n_layer         = 4;
        m.n_swa           = 4;
        m.n_dense_lead    = 1;
        m.n_expert        = 4;
        m.n_expert_used   = 2;
        m.n_ff_exp        = 32;
        m.n_expert_shared = 1;
        m.rope_base_swa   = 500.0f;  // the window layers rotate at it
        return;
    }
    if (m.arch == "kolibri1") {
        m.n_layer         = 4;
        m.n_swa           = 3;
        m.swa_pattern     = { 1, 0, 1, 1 };
        m.n_expert        = 4;
        m.n_expert_used   = 2;
        m.n_ff_exp        = 32;
        m.n_expert_shared = 1;
        m.n_ff_shexp      = 96;
        m.gating_func     = 2;
        return;
    }
    if (m.arch == "k2-horizon") {
        m.n_layer         = 3;
        m.n_dense_lead    = 1;
        m.n_expert        = 4;
        m.n_expert_used   = 2;
        m.n_ff_exp        = 32;
        m.n_expert_shared = 1;
        return;
    }
    throw std::invalid_argument("no switch-built decoder row '" + m.arch + "'");
}

std::vector<TensorSpec> tiny_core2_tensors(const TinyModel & m) {
    const int64_t E  = m.n_embd;
    const int64_t hd = m.head_dim();
    const int64_t Q  = hd * m.n_head;
    const int64_t KV = hd * m.n_head_kv;
    const int64_t F  = m.n_ff;
    const int64_t V  = m.vocab_size();

    TinyTensorSet t(m);
    auto          mat = t.mat_fn();
    auto          vec = t.vec_fn();

    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", E, 0.5f, 1.0f);
    if (m.with_output) {
        mat("output.weight", { E, V });
    }
    auto swiglu = [&](const std::string & p, const std::string & kind, int64_t width) {
        tiny_swiglu(p, kind, E, width, mat);
    };
    auto experts = [&](const std::string & p, float bias_scale) {
        const int64_t X = m.n_expert, Fe = m.n_ff_exp;
        mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
        vec(p + "exp_probs_b.bias", X, bias_scale);
        mat(p + "ffn_gate_exps.weight", { E, Fe, X });
        mat(p + "ffn_up_exps.weight", { E, Fe, X });
        mat(p + "ffn_down_exps.weight", { Fe, E, X });
    };

    for (int il = 0; m.arch == "laguna" && il < m.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
        tiny_attn_proj(p, E, Q, KV, mat);
        vec(p + "attn_q_norm.weight", hd, 0.5f, 1.0f);
        vec(p + "attn_k_norm.weight", hd, 0.5f, 1.0f);
        mat(p + "attn_gate.weight", { E, il % 2 == 0 ? int64_t(m.n_head) : Q });
        vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
        if (il < m.n_dense_lead) {
            swiglu(p, "", F);
            continue;
        }
        experts(p, 0.25f);
        swiglu(p, "_shexp", m.n_ff_shexp > 0 ? m.n_ff_shexp : m.n_ff_exp * m.n_expert_shared);
    }
    for (int il = 0; m.arch == "kolibri1" && il < m.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
        vec(p + "post_attention_norm.weight", E, 0.5f, 1.0f);
        tiny_attn_proj(p, E, Q, KV, mat);
        vec(p + "attn_q_norm.weight", hd, 0.5f, 1.0f);
        vec(p + "attn_k_norm.weight", hd, 0.5f, 1.0f);
        vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
        vec(p + "post_ffw_norm.weight", E, 0.5f, 1.0f);
        experts(p, 0.5f);
        swiglu(p, "_shexp", m.n_ff_shexp);
    }
    for (int il = 0; m.arch == "k2-horizon" && il < m.n_layer; ++il) {
        const std::string p      = "blk." + std::to_string(il) + ".";
        const bool        moe    = m.n_expert > 0 && il >= m.n_dense_lead;
        const bool        router = moe && !t.omitted(p + "attn_v_exps.weight");
        vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
        mat(p + "attn_q.weight", { E, Q });
        mat(p + "attn_k.weight", { E, KV });
        t.vec(p + "attn_q_norm.weight", Q, 0.5f, 1.0f);
        t.out.back().ne = { hd, m.n_head };
        t.vec(p + "attn_k_norm.weight", KV, 0.5f, 1.0f);
        t.out.back().ne = { hd, m.n_head_kv };
        if (router) {
            mat(p + "attn_v_gate.weight", { E, k_vexp }, DADE_TYPE_F32);
            vec(p + "attn_v_gate.bias", k_vexp, 0.25f);
            mat(p + "attn_v_exps.weight", { E, KV, k_vexp });
        } else {
            mat(p + "attn_v.weight", { E, KV });
        }
        mat(p + "attn_output.weight", { Q, E });
        if (il == 1) {
            mat(p + "attn_gate.weight", { E, Q });
        }
        vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
        if (!moe) {
            swiglu(p, "", F);
            continue;
        }
        experts(p, 0.25f);
        if (m.n_expert_shared > 0) {
            swiglu(p, "_shexp", m.n_ff_shexp > 0 ? m.n_ff_shexp : m.n_ff_exp * m.n_expert_shared);
        }
    }
    for (int il = 0; m.arch == "internlm2" && il < m.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
        if (m.fused_qkv) {
            // the rows of the separate tensors, so both forms are one model
            mat(p + "attn_qkv.weight", { E, Q + 2 * KV });
            if (!t.out.empty() && t.out.back().name == p + "attn_qkv.weight") {
                t.out.back().seed_parts = { { p + "attn_q.weight", E * Q },
                                            { p + "attn_k.weight", E * KV },
                                            { p + "attn_v.weight", E * KV } };
            }
        } else {
            mat(p + "attn_q.weight", { E, Q });
            mat(p + "attn_k.weight", { E, KV });
            mat(p + "attn_v.weight", { E, KV });
        }
        mat(p + "attn_output.weight", { Q, E });
        vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
        swiglu(p, "", F);
    }
    t.out.insert(t.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return t.out;
}

void tiny_core2_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    if (a == "laguna") {
        b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
        b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
        b.set_bool(a + ".expert_weights_norm", true);
        if (m.gating_func >= 0) {
            b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
        }
        if (m.n_ff_shexp >= 0) {
            b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
        }
        if (!m.swa_pattern.empty()) {
            b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
        }
    }
    if (a == "k2-horizon") {
        b.set_u32(a + ".attention.group_norm_groups", 4);
        b.set_u32(a + ".attention.value_expert_count", uint32_t(k_vexp));
        b.set_u32(a + ".attention.value_expert_used_count", 2);
        if (m.n_expert > 0) {
            b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
            b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
            b.set_bool(a + ".expert_weights_norm", true);
            if (m.gating_func >= 0) {
                b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
            }
            if (m.n_ff_shexp > 0) {
                b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
            }
        }
    }
    if (a == "kolibri1") {
        b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
        b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(std::max(m.n_ff_shexp, 0)));
        b.set_bool(a + ".expert_weights_norm", true);
        b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
        if (m.n_swa == 0) {
            b.set_u32(a + ".attention.sliding_window", 0);  // the class requires the key
        }
    }
}

}  // namespace gguf_test_files
