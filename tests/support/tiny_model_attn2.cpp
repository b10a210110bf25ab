// The kit's rows of the second group of attention decoders: phi2 (one
// biased layer norm before attention and the feed-forward block side by
// side, biases on every projection, 8 of 16 values of each head rotated),
// phi3 (one fused Q/K/V, the doubled up projection of its SwiGLU, long and
// short factor tables with an original context of 1024 so that the kit's
// contexts take the short one, and a window of 2047 that the class sets
// aside) and phimoe (biased norms and head, soft-max experts n_ff wide,
// factor tables of half a head); mimo2 (4 layers and 2 MTP layers, window
// 3 on layers 0, 1, 3 and the first MTP layer, which rotate at the default
// window base while the others use the file's base of 500, sinks, a value
// scale of 0.5, a dense layer 0 and sigmoid-routed experts with a
// selection bias on layers 1-3, layer 3 holding the dense tensors too;
// separate Q/K/V in the main layers, fused in the MTP layers, of which the
// first has its own token table, head norm and head and the second only a
// layer output norm); nanbeige (the ROdIV layout of 2 physical layers run
// in 2 loops, with the loop norm between them); zaved (window 3 on layers
// 0-2, which alone rotate, per-head Q/K norms, experts whose SwiGLU is
// clamped at 0.5 and 0.8 on layers 1 and 2 and not on 0 and 3) and mellum
// (window 4 on layers 0-2 by the default pattern, the same norms and
// experts, one MTP layer with its projection, norms and head norm); mpt
// (biased layer norms and projections, one fused Q/K/V over as many K/V
// heads as Q heads, learned positions, whole-row Q/K norms, activation
// divisors and an ALiBi maximum bias of 8); modern-bert (4 encoder layers
// with window 4 by the default pattern at a window base of 500, no norm
// before layer 0's attention, and with n_decision the decision blocks, 3
// token types and the scorer); muse-glimmer (window 3 on layers 0-2 by the
// default pattern, gated attention, per-head Q/K norms, post norms, a
// logit scale of 1.5 and a cap of 2.5) and muse-spark (pattern 1, 0, 1, 1,
// residual mixing and sigmoid-routed latent experts with a selection
// bias, a cap of 3); step35 (4 layers and 1 MTP layer, window 3 on layers
// 1, 2 and the MTP layer, a file rotary width of 16 that full layers halve,
// per-head Q/K norms, head gates on every layer but 2, a dense layer 0 and
// sigmoid-routed experts with a selection bias and a shared expert on the
// others, weights renormalised and scaled by 1.5, expert SwiGLU clamped at
// 0.5 on layer 1 and 0.8 on the MTP layer, the shared expert's and the
// dense block's at 0.6 on layer 0, 0.7 on layer 2 and 0.9 on the MTP layer,
// which has its own token table, head norm and head); starcoder (learned
// positions, biased layer norms, the fused biased Q/K/V without rotation,
// biased GELU block), starcoder2
// (biased layer norms, separate biased Q, K and V, fused with m.fused_qkv,
// whole heads turned, biased GELU block) and stablelm
// (8 of 16 values of each head turned, per-head Q/K norms, no feed-forward
// norm on layer 1, SwiGLU), gpt2 (starcoder's layout with a biased head
// over the fused Q/K/V) and gptneox (starcoder's layers without position
// rows, 8 of 16 values of each head turned as NEOX halves, the parallel
// residual, a required head). The rows honour m.omit, for model tensors by their
// whole name.
#include "tiny_model.h"

#include <stdexcept>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_attn2_rows = { "phi2", "phi3", "phimoe", "mimo2", "nanbeige", "zaved", "mellum", "mpt",
                                          "modern-bert", "muse-glimmer", "muse-spark",
                                          "step35", "starcoder", "starcoder2", "stablelm",
                                          "gpt2", "gptneox" };

}  // namespace

bool tiny_is_attn2_row(const std::string & arch) {
    for (const auto & r : k_attn2_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_attn2_row_names() { return k_attn2_rows; }

void tiny_attn2_row(TinyModel & m) {
    if (m.arch == "phi2") {
        m.n_rot = 8;
    } else if (m.arch == "phi3") {
        m.fused_qkv = true;
        m.n_swa     = 2047;
    } else if (m.arch == "phimoe") {
        m.n_ff          = 32;
        m.n_expert      = 4;
        m.n_expert_used = 2;
    } else if (m.arch == "mimo2") {
        m.n_layer       = 4;
        m.n_nextn       = 2;
        m.n_swa         = 3;
        m.swa_pattern   = { 1, 1, 0, 1, 1, 0 };
        m.n_ff          = 64;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        m.value_scale   = 0.5f;
    } else if (m.arch == "zaved" || m.arch == "mellum") {
        m.n_layer       = 4;
        m.n_swa         = 3;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        if (m.arch == "zaved") {
            m.swa_pattern = { 1, 1, 1, 0 };
        } else {
            m.n_swa   = 4;
            m.n_nextn = 1;
        }
    } else if (m.arch == "nanbeige") {
        m.n_layer = 2;
        m.n_loops = 2;
    } else if (m.arch == "mpt") {
        m.n_head_kv = m.n_head;  // its K norm spans n_embd
        m.fused_qkv = true;
    } else if (m.arch == "muse-glimmer" || m.arch == "muse-spark") {
        m.n_layer       = 4;
        m.n_swa         = 3;
        m.rope_base_swa = 500.0f;
        m.final_softcap = m.arch == "muse-glimmer" ? 2.5f : 3.0f;
        if (m.arch == "muse-spark") {
            m.swa_pattern   = { 1, 0, 1, 1 };
            m.n_expert      = 4;
            m.n_expert_used = 2;
            m.n_ff_exp      = 32;
        }
    } else if (m.arch == "step35") {
        m.n_layer       = 4;
        m.n_nextn       = 1;
        m.n_swa         = 3;
        m.swa_pattern   = { 0, 1, 1, 0, 1 };
        m.n_rot         = 16;
        m.n_ff          = 64;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        m.n_ff_shexp    = 32;
        m.swiglu_clamps = { 0.0f, 0.5f, 0.0f, 0.0f, 0.8f };
        m.swiglu_clamps_shexp = { 0.6f, 0.0f, 0.7f, 0.0f, 0.9f };
    } else if (m.arch == "starcoder" || m.arch == "starcoder2" || m.arch == "stablelm") {
        m.n_rot = m.arch == "stablelm" ? 8 : 0;
    } else if (m.arch == "gpt2" || m.arch == "gptneox") {
        m.fused_qkv = true;
        m.head_bias = m.arch == "gpt2";
        m.n_rot     = m.arch == "gptneox" ? 8 : 0;
    } else if (m.arch == "modern-bert") {
        m.n_layer       = 4;
        m.n_head_kv     = m.n_head;
        m.fused_qkv     = true;
        m.with_output   = false;
        m.n_swa         = 4;
        m.rope_base_swa = 500.0f;
    } else {
        throw std::invalid_argument("no attention-decoder row '" + m.arch + "'");
    }
}

std::vector<TensorSpec> tiny_attn2_tensors(const TinyModel & m) {
    const std::string & a  = m.arch;
    const int64_t       E  = m.n_embd;
    const int64_t       hd = m.head_dim();
    const int64_t       Q  = hd * m.n_head;
    const int64_t       KV = hd * m.n_head_kv;
    const int64_t       F  = m.n_ff;
    const int64_t       V  = m.vocab_size();
    const int64_t       X  = m.n_expert;

    // m.omit names layer tensors after "blk.N." and model tensors whole
    TinyTensorSet             set(m);
    std::vector<TensorSpec> & out = set.out;
    auto                      mat = set.mat_fn();
    auto                      vec = set.vec_fn();
    // the token embedding, the final norm and the head (when the row has
    // one), and a layer's separate Q, K, V and output projections, in the
    // order every row writes them
    auto embd_and_head = [&] { tiny_embd_and_head(m, E, V, mat, vec); };
    auto attn_proj     = [&](const std::string & p) { tiny_attn_proj(p, E, Q, KV, mat); };
    if (a == "mimo2") {
        const int64_t Fe = m.n_ff_exp;
        embd_and_head();
        for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
            const std::string p    = "blk." + std::to_string(il) + ".";
            const bool        mtp  = il >= m.n_layer;
            const bool        moe  = !mtp && il >= 1;
            if (mtp) {
                mat(p + "attn_qkv.weight", { E, Q + 2 * KV });
            } else {
                mat(p + "attn_q.weight", { E, Q });
                mat(p + "attn_k.weight", { E, KV });
                mat(p + "attn_v.weight", { E, KV });
            }
            mat(p + "attn_output.weight", { Q, E });
            vec(p + "attn_norm.weight", E);
            vec(p + "attn_sinks.weight", m.n_head, 1.5f);
            vec(p + "ffn_norm.weight", E);
            if (!moe || il == 3) {
                mat(p + "ffn_gate.weight", { E, F });
                mat(p + "ffn_down.weight", { F, E });
                mat(p + "ffn_up.weight", { E, F });
            }
            if (moe) {
                mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
                mat(p + "ffn_gate_exps.weight", { E, Fe, X });
                mat(p + "ffn_down_exps.weight", { Fe, E, X });
                mat(p + "ffn_up_exps.weight", { E, Fe, X });
                vec(p + "exp_probs_b.bias", X, 0.5f);
            }
            if (mtp) {
                mat(p + "nextn.eh_proj.weight", { 2 * E, E });
                vec(p + "nextn.enorm.weight", E);
                vec(p + "nextn.hnorm.weight", E);
                if (il == m.n_layer) {
                    mat(p + "nextn.embed_tokens.weight", { E, V });
                    mat(p + "nextn.shared_head_head.weight", { E, V });
                    vec(p + "nextn.shared_head_norm.weight", E);
                } else {
                    vec(p + "layer_output_norm.weight", E);
                }
            }
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "zaved" || a == "mellum") {
        const int64_t Fe = m.n_ff_exp;
        embd_and_head();
        for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E);
            attn_proj(p);
            vec(p + "attn_q_norm.weight", hd);
            vec(p + "attn_k_norm.weight", hd);
            vec(p + "ffn_norm.weight", E);
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, E, X });
            mat(p + "ffn_up_exps.weight", { E, Fe, X });
            if (il >= m.n_layer) {
                mat(p + "nextn.eh_proj.weight", { 2 * E, E });
                vec(p + "nextn.enorm.weight", E);
                vec(p + "nextn.hnorm.weight", E);
                vec(p + "nextn.shared_head_norm.weight", E);
            }
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "step35") {
        const int64_t Fe = m.n_ff_exp, Fs = m.n_ff_shexp;
        embd_and_head();
        for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E);
            vec(p + "attn_q_norm.weight", hd);
            vec(p + "attn_k_norm.weight", hd);
            attn_proj(p);
            if (il != 2) {
                mat(p + "attn_gate.weight", { E, m.n_head });
            }
            vec(p + "ffn_norm.weight", E);
            if (il == 0) {
                mat(p + "ffn_gate.weight", { E, F });
                mat(p + "ffn_down.weight", { F, E });
                mat(p + "ffn_up.weight", { E, F });
            } else {
                mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
                mat(p + "ffn_gate_exps.weight", { E, Fe, X });
                mat(p + "ffn_down_exps.weight", { Fe, E, X });
                mat(p + "ffn_up_exps.weight", { E, Fe, X });
                vec(p + "exp_probs_b.bias", X, 0.5f);
                mat(p + "ffn_gate_shexp.weight", { E, Fs });
                mat(p + "ffn_up_shexp.weight", { E, Fs });
                mat(p + "ffn_down_shexp.weight", { Fs, E });
            }
            if (il >= m.n_layer) {
                mat(p + "nextn.eh_proj.weight", { 2 * E, E });
                vec(p + "nextn.enorm.weight", E);
                vec(p + "nextn.hnorm.weight", E);
                mat(p + "nextn.embed_tokens.weight", { E, V });
                mat(p + "nextn.shared_head_head.weight", { E, V });
                vec(p + "nextn.shared_head_norm.weight", E);
            }
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "starcoder" || a == "starcoder2" || a == "stablelm" || a == "gpt2" || a == "gptneox") {
        const bool sc = a != "stablelm";
        mat("token_embd.weight", { E, V });
        if (a == "starcoder" || a == "gpt2") {
            mat("position_embd.weight", { E, 256 });
        }
        vec("output_norm.weight", E, 0.5f, 1.0f);
        vec("output_norm.bias", E, 0.1f);
        if (m.with_output) {
            mat("output.weight", { E, V });
        }
        if (a == "gpt2" && m.head_bias) {
            vec("output.bias", V, 0.5f);
        }
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            vec(p + "attn_norm.bias", E, 0.1f);
            if (a == "starcoder" || m.fused_qkv) {
                mat(p + "attn_qkv.weight", { E, Q + 2 * KV });
                vec(p + "attn_qkv.bias", Q + 2 * KV, 0.1f);
            } else {
                mat(p + "attn_q.weight", { E, Q });
                mat(p + "attn_k.weight", { E, KV });
                mat(p + "attn_v.weight", { E, KV });
                if (sc) {
                    vec(p + "attn_q.bias", Q, 0.1f);
                    vec(p + "attn_k.bias", KV, 0.1f);
                    vec(p + "attn_v.bias", KV, 0.1f);
                }
            }
            mat(p + "attn_output.weight", { Q, E });
            if (sc) {
                vec(p + "attn_output.bias", E, 0.1f);
            } else {
                mat(p + "attn_q_norm.weight", { hd, m.n_head }, DADE_TYPE_F32);
                mat(p + "attn_k_norm.weight", { hd, m.n_head_kv }, DADE_TYPE_F32);
            }
            if (sc || il != 1) {
                vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
                vec(p + "ffn_norm.bias", E, 0.1f);
            }
            if (!sc) {
                mat(p + "ffn_gate.weight", { E, F });
            }
            mat(p + "ffn_down.weight", { F, E });
            mat(p + "ffn_up.weight", { E, F });
            if (sc) {
                vec(p + "ffn_down.bias", E, 0.1f);
                vec(p + "ffn_up.bias", F, 0.1f);
            }
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "mpt") {
        // biases everywhere, learned positions, whole-row Q/K norms and
        // activation divisors in [1, 2]
        mat("token_embd.weight", { E, V });
        mat("position_embd.weight", { E, 256 });
        vec("output_norm.weight", E, 0.5f, 1.0f);
        vec("output_norm.bias", E, 0.1f);
        if (m.with_output) {
            mat("output.weight", { E, V });
        }
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            vec(p + "attn_norm.bias", E, 0.1f);
            mat(p + "attn_qkv.weight", { E, Q + 2 * KV });
            vec(p + "attn_qkv.bias", Q + 2 * KV, 0.1f);
            vec(p + "attn_q_norm.weight", E, 0.5f, 1.0f);
            vec(p + "attn_q_norm.bias", E, 0.1f);
            vec(p + "attn_k_norm.weight", E, 0.5f, 1.0f);
            vec(p + "attn_k_norm.bias", E, 0.1f);
            mat(p + "attn_output.weight", { Q, E });
            vec(p + "attn_output.bias", E, 0.1f);
            vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            vec(p + "ffn_norm.bias", E, 0.1f);
            mat(p + "ffn_up.weight", { E, F });
            vec(p + "ffn_up.bias", F, 0.1f);
            vec(p + "ffn.act.scales", F, 0.5f, 1.5f);
            mat(p + "ffn_down.weight", { F, E });
            vec(p + "ffn_down.bias", E, 0.1f);
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "muse-glimmer" || a == "muse-spark") {
        const bool    spark = a == "muse-spark";
        const int64_t L = 32, Fe = m.n_ff_exp;
        embd_and_head();
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            if (!spark) {
                vec(p + "post_attention_norm.weight", E, 0.5f, 1.0f);
            }
            attn_proj(p);
            vec(p + "attn_q_norm.weight", hd, 0.5f, 1.0f);
            vec(p + "attn_k_norm.weight", hd, 0.5f, 1.0f);
            mat(p + "attn_gate.weight", { E, Q });
            if (spark) {
                vec(p + "attn_resid_alpha.weight", E, 0.3f, 1.0f);
                vec(p + "attn_resid_beta.weight", E, 0.3f, 1.0f);
            }
            vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            vec(p + "post_ffw_norm.weight", E, 0.5f, 1.0f);
            if (!spark) {
                mat(p + "ffn_gate.weight", { E, F });
                mat(p + "ffn_down.weight", { F, E });
                mat(p + "ffn_up.weight", { E, F });
                continue;
            }
            vec(p + "ffn_resid_alpha.weight", E, 0.3f, 1.0f);
            vec(p + "ffn_resid_beta.weight", E, 0.3f, 1.0f);
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            vec(p + "exp_probs_b.bias", X, 0.5f);
            mat(p + "ffn_latent_down.weight", { E, L });
            mat(p + "ffn_latent_up.weight", { L, E });
            vec(p + "ffn_pre_exp_norm.weight", L, 0.5f, 1.0f);
            vec(p + "ffn_post_exp_norm.weight", L, 0.5f, 1.0f);
            mat(p + "ffn_gate_exps.weight", { L, Fe, X });
            mat(p + "ffn_up_exps.weight", { L, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, L, X });
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "modern-bert") {
        // no norm before layer 0's attention; the decision blocks after the
        // encoder layers carry biases everywhere, the scorer follows them
        const int n_enc = m.n_layer - m.n_decision;
        mat("token_embd.weight", { E, V });
        vec("token_embd_norm.weight", E, 0.5f, 1.0f);
        vec("output_norm.weight", E, 0.5f, 1.0f);
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p   = "blk." + std::to_string(il) + ".";
            const bool        dec = il >= n_enc;
            if (il > 0) {
                vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            }
            if (dec) {
                vec(p + "attn_norm.bias", E, 0.1f);
            }
            mat(p + "attn_qkv.weight", { E, 3 * E });
            mat(p + "attn_output.weight", { E, E });
            vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            mat(p + "ffn_up.weight", { E, dec ? F : 2 * F });
            mat(p + "ffn_down.weight", { F, E });
            if (dec) {
                vec(p + "attn_qkv.bias", 3 * E, 0.1f);
                vec(p + "attn_output.bias", E, 0.1f);
                vec(p + "ffn_norm.bias", E, 0.1f);
                vec(p + "ffn_up.bias", F, 0.1f);
                vec(p + "ffn_down.bias", E, 0.1f);
            }
        }
        if (m.n_decision > 0) {
            mat("token_types.weight", { E, 3 });
            mat("cls.weight", { E, E });
            vec("cls.bias", E, 0.1f);
            vec("cls.norm.weight", E, 0.5f, 1.0f);
            vec("cls.norm.bias", E, 0.1f);
            // one score a class: cls_out classes (labels the caller writes), else 1
            const int64_t n_cls = m.cls_out > 0 ? m.cls_out : 1;
            mat("cls.output.weight", { E, n_cls });
            vec("cls.output.bias", n_cls, 0.1f);
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "nanbeige") {
        mat("token_embd.weight", { E, V });
        vec("output_norm.weight", E, 0.5f, 1.0f);
        if (m.with_output) {
            mat("output.weight", { E, V });
        }
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E);
            attn_proj(p);
            vec(p + "ffn_norm.weight", E);
            mat(p + "ffn_gate.weight", { E, F });
            mat(p + "ffn_down.weight", { F, E });
            mat(p + "ffn_up.weight", { E, F });
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    const bool biased = a != "phi3";

    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", E);
    if (biased) {
        vec("output_norm.bias", E);
    }
    if (m.with_output) {
        mat("output.weight", { E, V });
    }
    if (biased) {
        vec("output.bias", V);
    }
    if (a != "phi2") {
        // factors in [1, 2] and [0.5, 0.9]: the two tables turn unlike
        const int64_t n = (a == "phi3" ? (m.n_rot > 0 ? m.n_rot : hd) : hd) / 2;
        vec("rope_factors_long.weight", n, 0.5f, 1.5f);
        vec("rope_factors_short.weight", n, 0.2f, 0.7f);
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        vec(p + "attn_norm.weight", E);
        if (biased) {
            vec(p + "attn_norm.bias", E);
        }
        if (m.fused_qkv) {
            mat(p + "attn_qkv.weight", { E, Q + 2 * KV });
        } else {
            mat(p + "attn_q.weight", { E, Q });
            mat(p + "attn_k.weight", { E, KV });
            mat(p + "attn_v.weight", { E, KV });
            if (a == "phi2") {
                vec(p + "attn_q.bias", Q);
                vec(p + "attn_k.bias", KV);
                vec(p + "attn_v.bias", KV);
            }
        }
        mat(p + "attn_output.weight", { Q, E });
        if (biased) {
            vec(p + "attn_output.bias", E);
        }
        if (a != "phi2") {
            vec(p + "ffn_norm.weight", E);
        }
        if (a == "phimoe") {
            vec(p + "ffn_norm.bias", E);
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            mat(p + "ffn_gate_exps.weight", { E, F, X });
            mat(p + "ffn_down_exps.weight", { F, E, X });
            mat(p + "ffn_up_exps.weight", { E, F, X });
        } else {
            mat(p + "ffn_up.weight", { E, a == "phi3" ? 2 * F : F });
            mat(p + "ffn_down.weight", { F, E });
            if (a == "phi2") {
                vec(p + "ffn_up.bias", F);
                vec(p + "ffn_down.bias", E);
            }
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

void tiny_attn2_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    if (a == "muse-glimmer" || a == "muse-spark") {
        b.set_f32(a + ".logit_scale", 1.5f);  // multiplies the logits
    }
    if (a == "muse-spark") {
        b.set_f32(a + ".post_norm_epsilon", 1e-5f);
        b.set_u32(a + ".moe_latent_size", 32);
        b.set_f32(a + ".expert_weights_scale", 1.5f);
        b.set_u32(a + ".expert_gating_func", 2);  // sigmoid
        b.set_bool(a + ".expert_weights_norm", true);
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
    }
    if (a == "modern-bert" && m.n_decision > 0) {
        b.set_u32(a + ".decision.block_count", uint32_t(m.n_decision));
        b.set_u32("tokenizer.dade.token_type_count", 3);
    }
    if (a == "starcoder" || a == "starcoder2" || a == "stablelm" || a == "gpt2" || a == "gptneox") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    }
    if (a == "gptneox") {
        b.set_bool(a + ".use_parallel_residual", true);
    }
    if (a == "phi2" || a == "mpt" || a == "modern-bert") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    }
    if (a == "mpt") {
        // slopes 1/4, 1/16, 1/64, 1/256 over the four heads
        b.set_f32(a + ".attention.max_alibi_bias", 8.0f);
    }
    if (a == "mimo2") {
        b.set_f32(a + ".rope.freq_base", 500.0f);  // the window layers keep 10000
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
        if (m.value_scale != 0) {
            b.set_f32(a + ".attention.value_scale", m.value_scale);
        }
    }
    if (a == "zaved") {
        if (!m.swa_pattern.empty()) {
            b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
        }
        b.set_arr_f32(a + ".swiglu_clamp_exp", m.swiglu_clamps);
    }
    if (a == "step35") {
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
        b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
        b.set_bool(a + ".expert_weights_norm", true);
        b.set_f32(a + ".expert_weights_scale", 1.5f);
        if (!m.swiglu_clamps.empty()) {
            b.set_arr_f32(a + ".swiglu_clamp_exp", m.swiglu_clamps);
        }
        if (!m.swiglu_clamps_shexp.empty()) {
            b.set_arr_f32(a + ".swiglu_clamp_shexp", m.swiglu_clamps_shexp);
        }
        if (m.gating_func >= 0) {
            b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
        }
    }
    if (a == "nanbeige") {
        if (m.n_loops > 0) {
            b.set_u32(a + ".num_loops", uint32_t(m.n_loops));
        }
        if (m.skip_loop_norm) {
            b.set_bool(a + ".skip_loop_final_norm", true);
        }
    }
    if (a == "phi3" || a == "phimoe") {
        b.set_u32(a + ".rope.scaling.original_context_length", 1024);
    }
}

}  // namespace gguf_test_files
