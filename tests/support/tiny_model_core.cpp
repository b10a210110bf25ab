// The kit's rows of the switch-built decoders, each a plain decoder with a
// few switches set (tests/reference/lm_forward_core.py holds the one numpy
// decoder they all run through): flint (4 layers, layer 0 dense, sigmoid-
// routed experts with a selection bias and a shared expert on layers 1-3,
// window 3 on layers 0 and 2, layer 1 unrotated, per-head Q/K norms and
// sinks, and a window base of 500 in the file that the class never uses);
// exaone (the plain pre-norm decoder, its head tied); exaone4 (2 layers,
// post norms and per-head Q/K norms, one NextN layer the class leaves
// unused); exaone-moe (4 layers and one unused NextN layer, window 3 on
// layers 0-2 by the default pattern, which alone rotate, layer 0 dense,
// sigmoid-routed experts with a selection bias and a shared expert of the
// experts' width, the file giving no shared width); ernie4_5 (attention
// output biases it never applies) and ernie4_5-moe (4 layers, layer 0
// dense, then experts every second layer (1 and 3) with layer 2 dense
// between them, soft-max routing with a selection bias and a shared
// expert 64 wide); deepseek (3 layers, layer 0 dense, soft-max routed
// experts whose chosen weights are scaled by 1.5 and not renormalised,
// two shared experts' width, adjacent-pair rotation) and dbrx (layer
// norms, one fused Q/K/V clamped at 1, every layer routed, the routed
// weights renormalised); afmoe (4 layers, window 3 on layers 0-2 by the
// default pattern, layer 3 unrotated, the gated attention output, pre and
// post norms, layer 0 dense, routed experts gated by the default sigmoid
// with a selection bias, and one shared expert); beam (4 layers, pattern
// 1, 1, 0, 1 of window 3, the full layer's queries scaled by a temperature
// of scale 0.5 and length 8, per-head gate biases, scaled residuals, layer
// 0 dense, sigmoid-routed experts, a logit cap of 3); mistral3 (adjacent-
// pair rotation, queries scaled by a temperature of scale 0.5 stepping every
// 4 positions, every dense layer's feed-forward input scaled by its ada pair
// of width 32 over the embedding of a delay of 3; with experts, soft-max
// routed layers that leave the pair out); mistral4 is the deepseek2 row;
// paddleocr (ERNIE 4.5's layout with its attention-output biases applied,
// whole heads turned over rotation sections 3, 1, 1, 3 of the position
// planes) and pangu-embedded (the same layout turned as NEOX halves, a
// rope_freqs table in the file that its rotation never reads, the head
// tied); grok (none of its
// scale keys, so its defaults; GELU experts, layer 0 with a dense GELU
// branch averaged in and "layer_output_norm", layer 1 experts alone and
// "post_ffw_norm" in its place); jais (biased layer norms, one fused
// biased Q/K/V, no rotation, ALiBi of maximum bias 8, a gated SiLU block
// with biases) and jais2 (biased layer norms, separate biased Q/K/V turned
// in halves, the squared-ReLU block with biases, its head tied); grovemoe
// (4 experts in groups of 2 with a chunk expert each, 32 wide (whole q8_0
// blocks; the head's width without their key), scaled by 0.5, per-head
// Q/K norms; an expert width of
// 0 is written as 0 and the tensors sized n_ff / n_expert_used);
// hunyuan-dense, hunyuan_vl (sections 4, 2, 2, 0 of its 8 pairs) and
// hunyuan-moe (4 experts of n_ff beside a shared expert of n_ff, the
// expert width key 32 stored only), each with per-head Q/K norms after
// the rotation; minicpm and minicpm3 (tiny_model_minicpm.cpp).
// The rows honour m.omit, for model tensors by their whole name.
#include "tiny_model.h"
#include "tiny_model_core2.h"

#include <algorithm>
#include <stdexcept>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_core_rows = { "flint", "exaone", "exaone4", "exaone-moe", "ernie4_5", "ernie4_5-moe",
                                          "deepseek", "dbrx", "afmoe", "beam", "mistral3",
                                          "paddleocr", "pangu-embedded", "granite", "granitemoe",
                                          "granite_swa", "graniteswitch", "grok", "jais", "jais2", "grovemoe",
                                          "hunyuan-dense", "hunyuan_vl", "hunyuan-moe", "minicpm", "minicpm3" };

}  // namespace

TensorSpec tiny_tensor(const std::string & name, dade_type type, std::vector<int64_t> ne, float scale, float offset) {
    TensorSpec s{ name, type, std::move(ne), true };
    s.scale  = scale;
    s.offset = offset;
    return s;
}

TensorSpec tiny_mat(const TinyModel & m, const std::string & name, std::vector<int64_t> ne, dade_type t) {
    return tiny_tensor(name, t == DADE_TYPE_COUNT ? m.type : t, std::move(ne), m.weight_scale);
}

dade_type tiny_fit_type(const TinyModel & m, int64_t n) {
    return n % dade_blck_size(m.type) == 0 ? m.type : DADE_TYPE_F32;
}

TensorSpec tiny_fit_mat(const TinyModel & m, const std::string & name, std::vector<int64_t> ne) {
    const dade_type t = tiny_fit_type(m, ne[0]);
    return tiny_tensor(name, t, std::move(ne), m.weight_scale);
}

bool TinyStemSet::omitted(const std::string & name) const {
    const size_t      dot   = name.find('.', name.find('.') + 1);
    const std::string local = name.rfind("blk.", 0) == 0 && dot != std::string::npos ? name.substr(dot + 1) : name;
    return m.omit.find(local + ",") != std::string::npos;
}

void TinyStemSet::mat(const std::string & name, std::vector<int64_t> ne) {
    if (!omitted(name)) {
        out.push_back(tiny_mat(m, name + ".weight", std::move(ne)));
    }
}

void TinyStemSet::vec(const std::string & name, std::vector<int64_t> ne, const char * suffix, float scale,
                      float offset) {
    if (!omitted(name)) {
        out.push_back(tiny_tensor(name + "." + suffix, DADE_TYPE_F32, std::move(ne), scale, offset));
    }
}

bool TinyTensorSet::omitted(const std::string & name) const {
    const bool        blk = name.compare(0, 4, "blk.") == 0;
    const std::string key = blk ? name.substr(name.find('.', 4) + 1) : name;
    return ("," + m.omit).find("," + key + ",") != std::string::npos;
}

void TinyTensorSet::mat(const std::string & name, std::vector<int64_t> ne, dade_type t) {
    if (!omitted(name)) {
        out.push_back(tiny_mat(m, name, std::move(ne), t));
    }
}

void TinyTensorSet::vec(const std::string & name, int64_t n, float scale, float offset) {
    if (!omitted(name)) {
        out.push_back(tiny_tensor(name, DADE_TYPE_F32, { n }, scale, offset));
    }
}

bool tiny_is_core_row(const std::string & arch) {
    if (tiny_is_core2_row(arch)) {
        return true;
    }
    for (const auto & r : k_core_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

// with the second group's rows (tiny_model_core2.cpp) after these
const std::vector<std::string> & tiny_core_row_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n = k_core_rows;
        n.insert(n.end(), tiny_core2_row_names().begin(), tiny_core2_row_names().end());
        return n;
    }();
    return names;
}

void tiny_core_row(TinyModel & m) {
    if (tiny_is_core2_row(m.arch)) {
        tiny_core2_row(m);
    } else if (m.arch == "flint") {
        m.n_layer         = 4;
        m.n_swa           = 3;
        m.swa_pattern     = { 1, 0, 1, 0 };
        m.rope_pattern    = { 1, 0, 1, 1 };
        m.rope_base_swa   = 500.0f;
        m.n_dense_lead    = 1;
        m.n_expert        = 4;
        m.n_expert_used   = 2;
        m.n_ff_exp        = 32;
        m.n_ff_shexp      = 64;
        m.n_expert_shared = 1;
        m.gating_func     = 2;  // sigmoid
    } else if (m.arch == "exaone") {
        m.with_output = false;
    } else if (m.arch == "exaone4") {
        m.n_nextn = 1;
    } else if (m.arch == "exaone-moe") {
        m.n_layer       = 4;
        m.n_nextn       = 1;
        m.n_swa         = 3;
        m.n_dense_lead  = 1;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        m.gating_func   = 2;
    } else if (m.arch == "ernie4_5") {
        m.out_bias = true;
    } else if (m.arch == "ernie4_5-moe") {
        m.n_layer       = 4;
        m.n_dense_lead  = 1;
        m.moe_step      = 2;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        m.n_ff_shexp    = 64;
        m.out_bias      = true;
    } else if (m.arch == "deepseek") {
        m.n_layer         = 3;
        m.n_dense_lead    = 1;
        m.n_expert        = 4;
        m.n_expert_used   = 2;
        m.n_ff_exp        = 32;
        m.n_expert_shared = 2;
        m.expert_w_scale  = 1.5f;
    } else if (m.arch == "dbrx") {
        m.n_ff          = 32;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.fused_qkv     = true;
        m.clamp_kqv     = 1.0f;
    } else if (m.arch == "afmoe") {
        m.n_layer         = 4;
        m.n_swa           = 3;
        m.n_dense_lead    = 1;
        m.n_expert        = 4;
        m.n_expert_used   = 2;
        m.n_ff_exp        = 32;
        m.n_expert_shared = 1;
    } else if (m.arch == "beam") {
        m.n_layer       = 4;
        m.n_swa         = 3;
        m.swa_pattern   = { 1, 1, 0, 1 };
        m.n_dense_lead  = 1;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        m.final_softcap = 3.0f;
    } else if (m.arch == "paddleocr") {
        m.out_bias      = true;
        m.rope_sections = { 3, 1, 1, 3 };
    } else if (m.arch == "pangu-embedded") {
        m.out_bias    = true;
        m.with_output = false;
    } else if (m.arch == "mistral3") {
        m.n_layer     = 3;
        m.temp_scale  = 0.5f;
        m.temp_length = 4;
        m.ada_width   = 32;
        m.ada_delay   = 3;
    } else if (m.arch.rfind("granite", 0) == 0) {
        tiny_granite_dec_row(m);
    } else if (m.arch.rfind("minicpm", 0) == 0) {
        tiny_minicpm_row(m);
    } else if (m.arch == "grok") {
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
    } else if (m.arch == "jais") {
        m.fused_qkv = true;
    } else if (m.arch == "jais2") {
        m.with_output = false;
    } else if (m.arch == "grovemoe") {
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        m.n_ff_chexp    = 32;
    } else if (m.arch == "hunyuan_vl") {
        m.rope_sections = { 4, 2, 2, 0 };
    } else if (m.arch == "hunyuan-moe") {
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
    } else if (m.arch != "hunyuan-dense") {
        throw std::invalid_argument("no switch-built decoder row '" + m.arch + "'");
    }
}

std::vector<TensorSpec> tiny_core_tensors(const TinyModel & m) {
    if (tiny_is_core2_row(m.arch)) {
        return tiny_core2_tensors(m);
    }
    const int64_t E  = m.n_embd;
    const int64_t hd = m.head_dim();
    const int64_t Q  = hd * m.n_head;
    const int64_t KV = hd * m.n_head_kv;
    const int64_t F  = m.n_ff;
    const int64_t V  = m.vocab_size();
    const int64_t X  = m.n_expert;

    TinyTensorSet t(m);
    auto          mat = t.mat_fn();
    auto          vec = t.vec_fn();
    auto swiglu = [&](const std::string & p, const std::string & kind, int64_t width) {
        tiny_swiglu(p, kind, E, width, mat);
    };

    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", E, 0.5f, 1.0f);
    if (m.with_output) {
        mat("output.weight", { E, V });
    }
    if (m.arch == "flint") {
        const int64_t Fe = m.n_ff_exp, Fs = m.n_ff_shexp;
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            tiny_attn_proj(p, E, Q, KV, mat);
            vec(p + "attn_q_norm.weight", hd, 0.5f, 1.0f);
            vec(p + "attn_k_norm.weight", hd, 0.5f, 1.0f);
            vec(p + "attn_sinks.weight", m.n_head, 1.5f);
            vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            if (il < m.n_dense_lead) {
                swiglu(p, "", F);
                continue;
            }
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            vec(p + "exp_probs_b.bias", X, 0.5f);
            mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            mat(p + "ffn_up_exps.weight", { E, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, E, X });
            swiglu(p, "_shexp", Fs);
        }
    }
    if (m.arch == "exaone" || m.arch == "exaone4" || m.arch == "exaone-moe") {
        const bool    post = m.arch == "exaone4";
        const int64_t Fe = m.n_ff_exp, Fs = m.n_ff_shexp > 0 ? m.n_ff_shexp : m.n_ff_exp;
        for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
            const std::string p     = "blk." + std::to_string(il) + ".";
            const bool        nextn = il >= m.n_layer;
            if (!post) {
                vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            }
            tiny_attn_proj(p, E, Q, KV, mat);
            if (m.arch != "exaone") {
                vec(p + "attn_q_norm.weight", hd, 0.5f, 1.0f);
                vec(p + "attn_k_norm.weight", hd, 0.5f, 1.0f);
            }
            if (post) {
                vec(p + "post_attention_norm.weight", E, 0.5f, 1.0f);
                vec(p + "post_ffw_norm.weight", E, 0.5f, 1.0f);
            } else {
                vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            }
            if (m.arch == "exaone-moe" && !nextn && il >= m.n_dense_lead) {
                mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
                vec(p + "exp_probs_b.bias", X, 0.5f);
                mat(p + "ffn_gate_exps.weight", { E, Fe, X });
                mat(p + "ffn_up_exps.weight", { E, Fe, X });
                mat(p + "ffn_down_exps.weight", { Fe, E, X });
                swiglu(p, "_shexp", Fs);
            } else {
                swiglu(p, "", F);
            }
            if (nextn) {
                mat(p + "nextn.eh_proj.weight", { 2 * E, E });
                vec(p + "nextn.enorm.weight", E);
                vec(p + "nextn.hnorm.weight", E);
                vec(p + "nextn.shared_head_norm.weight", E);
            }
        }
    }
    if (m.arch == "pangu-embedded") {
        vec("rope_freqs.weight", hd / 2, 0.5f, 1.5f);
    }
    if (m.arch == "ernie4_5" || m.arch == "ernie4_5-moe" || m.arch == "paddleocr" || m.arch == "pangu-embedded") {
        const int64_t Fe = m.n_ff_exp;
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            tiny_attn_proj(p, E, Q, KV, mat);
            if (m.out_bias) {
                vec(p + "attn_output.bias", E, 0.5f);
            }
            vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            const bool moe = m.arch == "ernie4_5-moe" && il >= m.n_dense_lead && m.moe_step > 0 &&
                             (il + 1) % m.moe_step == 0;
            if (!moe) {
                swiglu(p, "", F);
                continue;
            }
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            vec(p + "exp_probs_b.bias", X, 0.5f);
            mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            mat(p + "ffn_up_exps.weight", { E, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, E, X });
            if (m.n_ff_shexp > 0) {
                swiglu(p, "_shexp", m.n_ff_shexp);
            }
        }
    }
    if (m.arch == "deepseek" || m.arch == "dbrx") {
        const bool    dbrx = m.arch == "dbrx";
        const int64_t Fe = dbrx ? F : m.n_ff_exp;
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            if (m.fused_qkv) {
                mat(p + "attn_qkv.weight", { E, Q + 2 * KV });
            } else {
                mat(p + "attn_q.weight", { E, Q });
                mat(p + "attn_k.weight", { E, KV });
                mat(p + "attn_v.weight", { E, KV });
            }
            mat(p + "attn_output.weight", { Q, E });
            vec(p + (dbrx ? "attn_output_norm.weight" : "ffn_norm.weight"), E, 0.5f, 1.0f);
            if (il < m.n_dense_lead) {
                swiglu(p, "", F);
                continue;
            }
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            mat(p + "ffn_up_exps.weight", { E, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, E, X });
            if (!dbrx) {
                swiglu(p, "_shexp", Fe * m.n_expert_shared);
            }
        }
    }
    if (m.arch == "afmoe" || m.arch == "beam") {
        const int64_t Fe = m.n_ff_exp;
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            vec(p + "post_attention_norm.weight", E, 0.5f, 1.0f);
            tiny_attn_proj(p, E, Q, KV, mat);
            vec(p + "attn_q_norm.weight", hd, 0.5f, 1.0f);
            vec(p + "attn_k_norm.weight", hd, 0.5f, 1.0f);
            mat(p + "attn_gate.weight", { E, Q });
            if (m.arch == "beam") {
                vec(p + "attn_gate.bias", m.n_head, 0.5f);
            }
            vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            vec(p + "post_ffw_norm.weight", E, 0.5f, 1.0f);
            if (il < m.n_dense_lead) {
                swiglu(p, "", F);
                continue;
            }
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            vec(p + "exp_probs_b.bias", X, 0.5f);
            mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            mat(p + "ffn_up_exps.weight", { E, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, E, X });
            if (m.n_expert_shared > 0) {
                swiglu(p, "_shexp", Fe * m.n_expert_shared);
            }
        }
    }
    if (m.arch == "mistral3") {
        // experts as wide as the dense block, as in ROdIV
        const int64_t Fe = F;
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            tiny_attn_proj(p, E, Q, KV, mat);
            vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            if (m.ada_width > 0) {
                mat(p + "ffn_norm_ada_down.weight", { E, m.ada_width });
                mat(p + "ffn_norm_ada_up.weight", { m.ada_width, E });
            }
            if (m.n_expert == 0) {
                swiglu(p, "", F);
                continue;
            }
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            mat(p + "ffn_up_exps.weight", { E, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, E, X });
        }
    }
    if (m.arch.rfind("granite", 0) == 0) {
        tiny_granite_dec_tensors(m, t);
    }
    if (m.arch.rfind("minicpm", 0) == 0) {
        tiny_minicpm_tensors(m, t);
    }
    if (m.arch == "grok") {
        const int64_t Fe = m.n_ff_exp;
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            tiny_attn_proj(p, E, Q, KV, mat);
            vec(p + "attn_output_norm.weight", E, 0.5f, 1.0f);
            vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            if (il == 0) {
                swiglu(p, "", F);
                vec(p + "layer_output_norm.weight", E, 0.5f, 1.0f);
            } else {
                vec(p + "post_ffw_norm.weight", E, 0.5f, 1.0f);
            }
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            mat(p + "ffn_up_exps.weight", { E, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, E, X });
        }
    }
    if (m.arch == "jais" || m.arch == "jais2") {
        const bool jais = m.arch == "jais";
        vec("output_norm.bias", E, 0.5f);
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            vec(p + "attn_norm.bias", E, 0.5f);
            if (m.fused_qkv) {
                mat(p + "attn_qkv.weight", { E, Q + 2 * KV });
                vec(p + "attn_qkv.bias", Q + 2 * KV, 0.5f);
            } else {
                for (const char * w : { "q", "k", "v" }) {
                    mat(p + "attn_" + w + ".weight", { E, *w == 'q' ? Q : KV });
                    vec(p + "attn_" + w + ".bias", *w == 'q' ? Q : KV, 0.5f);
                }
            }
            mat(p + "attn_output.weight", { Q, E });
            vec(p + "attn_output.bias", E, 0.5f);
            vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            vec(p + "ffn_norm.bias", E, 0.5f);
            if (jais) {
                mat(p + "ffn_gate.weight", { E, F });
                vec(p + "ffn_gate.bias", F, 0.5f);
            }
            mat(p + "ffn_up.weight", { E, F });
            vec(p + "ffn_up.bias", F, 0.5f);
            mat(p + "ffn_down.weight", { F, E });
            vec(p + "ffn_down.bias", E, 0.5f);
        }
    }
    if (m.arch == "grovemoe") {
        const int64_t Fe = m.n_ff_exp > 0 ? m.n_ff_exp : m.n_ff / std::max(m.n_expert_used, 1);
        const int64_t Fc = m.n_ff_chexp > 0 ? m.n_ff_chexp : hd;
        const int64_t C  = X / std::max(m.n_group_experts, 1);
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            tiny_attn_proj(p, E, Q, KV, mat);
            vec(p + "attn_q_norm.weight", hd, 0.5f, 1.0f);
            vec(p + "attn_k_norm.weight", hd, 0.5f, 1.0f);
            vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            mat(p + "ffn_up_exps.weight", { E, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, E, X });
            mat(p + "ffn_gate_chexps.weight", { E, Fc, C });
            mat(p + "ffn_up_chexps.weight", { E, Fc, C });
            mat(p + "ffn_down_chexps.weight", { Fc, E, C });
        }
    }
    if (m.arch.compare(0, 7, "hunyuan") == 0) {
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            tiny_attn_proj(p, E, Q, KV, mat);
            vec(p + "attn_q_norm.weight", hd, 0.5f, 1.0f);
            vec(p + "attn_k_norm.weight", hd, 0.5f, 1.0f);
            vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            if (m.arch != "hunyuan-moe") {
                swiglu(p, "", F);
                continue;
            }
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            mat(p + "ffn_gate_exps.weight", { E, F, X });
            mat(p + "ffn_up_exps.weight", { E, F, X });
            mat(p + "ffn_down_exps.weight", { F, E, X });
            swiglu(p, "_shexp", m.n_ff_shexp > 0 ? m.n_ff_shexp : F);
        }
    }
    t.out.insert(t.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return t.out;
}

void tiny_core_kv(GgufBuilder & b, const TinyModel & m) {
    if (tiny_is_core2_row(m.arch)) {
        tiny_core2_kv(b, m);
        return;
    }
    const std::string & a = m.arch;
    if (a.rfind("granite", 0) == 0) {
        tiny_granite_dec_kv(b, m);
    }
    if (a.rfind("minicpm", 0) == 0) {
        tiny_minicpm_kv(b, m);
    }
    if (a == "flint") {
        b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
        b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
        b.set_bool(a + ".expert_weights_norm", true);
        b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
        b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
        if (m.expert_w_scale != 0.0f) {
            b.set_f32(a + ".expert_weights_scale", m.expert_w_scale);
        }
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
        b.set_arr_i32(a + ".attention.rope_pattern", m.rope_pattern);
    }
    if (a == "ernie4_5-moe") {
        b.set_u32(a + ".interleave_moe_layer_step", uint32_t(m.moe_step));
        b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
        if (m.n_ff_shexp > 0) {
            b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
        }
    }
    if (a == "deepseek") {
        b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
        b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
        if (m.expert_w_scale != 0.0f) {
            b.set_f32(a + ".expert_weights_scale", m.expert_w_scale);
        }
    }
    if (a == "afmoe") {
        b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
        b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
        b.set_bool(a + ".expert_weights_norm", true);
        if (m.gating_func >= 0) {
            b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
        }
    }
    if (a == "beam") {
        b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
        b.set_f32(a + ".expert_weights_scale", 1.0f);
        b.set_bool(a + ".expert_weights_norm", true);
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
        if (m.temp_scale >= 0) {
            b.set_f32(a + ".attention.temperature_scale", m.temp_scale);
        }
        if (m.temp_length >= 0) {
            b.set_u32(a + ".attention.temperature_length", uint32_t(m.temp_length));
        }
    }
    if (a == "mistral3") {
        if (m.temp_scale != 0.0f) {
            b.set_f32(a + ".attention.temperature_scale", m.temp_scale);
        }
        if (m.temp_length >= 0) {
            b.set_u32(a + ".rope.scaling.original_context_length", uint32_t(m.temp_length));
        }
        if (m.ada_delay >= 0) {
            b.set_u32(a + ".realtime_delay_tokens", uint32_t(m.ada_delay));
        }
    }
    if (a == "jais" || a == "jais2") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
        if (a == "jais" && m.alibi_max >= 0) {
            b.set_f32(a + ".attention.max_alibi_bias", m.alibi_max);
        }
    }
    if (a == "grovemoe") {
        b.set_u32(a + ".experts_per_group", uint32_t(m.n_group_experts));
        b.set_f32(a + ".expert_group_scale", m.group_scale);
        if (m.n_ff_chexp > 0) {
            b.set_u32(a + ".expert_chunk_feed_forward_length", uint32_t(m.n_ff_chexp));
        }
        if (m.n_ff_exp == 0) {
            b.set_u32(a + ".expert_feed_forward_length", 0);
        }
    }
    if (a == "hunyuan-moe" && m.n_ff_shexp > 0) {
        b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
    }
    if (a == "dbrx") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
        b.set_f32(a + ".attention.clamp_kqv", m.clamp_kqv);
    }
    if (a == "exaone-moe") {
        b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
        b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
        b.set_bool(a + ".expert_weights_norm", true);
        if (m.n_ff_shexp > 0) {
            b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
        }
        if (!m.swa_pattern.empty()) {
            b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
        }
    }
}

}  // namespace gguf_test_files
