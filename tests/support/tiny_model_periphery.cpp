// The kit's rows of the periphery decoders of the Qwen pattern: smollm3 (4
// layers, layer 3 unrotated, adjacent pairs turned), seed_oss (NEOX halves,
// the feed-forward input normed by "post_attention_norm", no "ffn_norm")
// and pockettts (biased layer norms everywhere, adjacent pairs turned, a
// GELU block without gate, no "output": the head is the token table) and
// plamo3 (4 layers, layer 1 with half the key/value heads of the others,
// per-head Q/K norms, post norms stored without a suffix, one up projection
// of gate and up rows; a window of 3 on layers 0 and 2 by the period 2 of
// "attention.sliding_window_pattern" at a window base of 500, the period
// written whatever the window, which m.n_swa = 0 leaves out) and plm (key
// heads of 24 values whose last m.n_rot = 8 turn, value heads of 16, a
// latent of m.n_lora_kv = 32, a squared-ReLU block, no "output") and
// sensenova_u1 (2 layers, per-head Q/K norms, a spatial base of 500).
// Rows without a memory, each call one batch: dream (2 layers; its file
// leaves "attention.causal" at its default, which the class overrides) and
// eurobert (2 layers, non-causal, no "output"). domynedge: 4 layers, window
// 3 on the flagged layers 0, 1 and 3, layer 2 (full) unrotated by its
// rotation flags, window layers turning 8 of their 16 values; weightless Q
// norms, K norms, norms after both sub-layers.
// Every row takes separate Q, K and V, or the fused projection with
// m.fused_qkv; the rows honour m.omit, for model tensors by their whole
// name.
#include "tiny_model.h"

#include <algorithm>
#include <stdexcept>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_periphery_rows = { "smollm3", "seed_oss", "pockettts", "plamo3", "plm",
                                                    "sensenova_u1", "dream", "eurobert",
                                                    "domynedge" };

// plamo3's key/value heads of layer il
int plamo3_kv_heads(const TinyModel & m, int il) { return il == 1 && m.n_head_kv > 1 ? m.n_head_kv / 2 : m.n_head_kv; }

struct PeripherySet : TinyTensorSet {
    explicit PeripherySet(const TinyModel & model) : TinyTensorSet(model) {}
    // norms near 1, biases near 0
    void norm(const std::string & name, int64_t n) { vec(name, n, 0.25f, 1.0f); }
    void bias(const std::string & name, int64_t n) { vec(name, n, 0.25f, 0.0f); }
    void qkv(const std::string & p, int64_t E, int64_t Q, int64_t KV) {
        if (m.fused_qkv) {
            mat(p + "attn_qkv.weight", { E, Q + 2 * KV });
            return;
        }
        mat(p + "attn_q.weight", { E, Q });
        mat(p + "attn_k.weight", { E, KV });
        mat(p + "attn_v.weight", { E, KV });
    }
};

std::string blk(int il) { return "blk." + std::to_string(il) + "."; }

// plm's key and value head widths
constexpr int64_t k_plm_key = 24, k_plm_value = 16;

void plm_tensors(PeripherySet & s, const TinyModel & m) {
    const int64_t E = m.n_embd, F = m.n_ff, V = m.vocab_size(), h = m.n_head, r = m.n_rot, L = m.n_lora_kv;
    s.mat("token_embd.weight", { E, V });
    s.norm("output_norm.weight", E);
    if (m.with_output) {
        s.mat("output.weight", { E, V });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p = blk(il);
        s.norm(p + "attn_norm.weight", E);
        s.mat(p + "attn_q.weight", { E, h * k_plm_key });
        s.mat(p + "attn_kv_a_mqa.weight", { E, L + r });
        s.norm(p + "attn_kv_a_norm.weight", L);
        s.mat(p + "attn_kv_b.weight", { L, h * (k_plm_key - r + k_plm_value) });
        s.mat(p + "attn_output.weight", { h * k_plm_value, E });
        s.norm(p + "ffn_norm.weight", E);
        s.mat(p + "ffn_down.weight", { F, E });
        s.mat(p + "ffn_up.weight", { E, F });
    }
    s.out.insert(s.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
}

void plamo3_tensors(PeripherySet & s, const TinyModel & m) {
    const int64_t E = m.n_embd, F = m.n_ff, V = m.vocab_size(), hd = m.head_dim();
    s.mat("token_embd.weight", { E, V });
    s.norm("output_norm.weight", E);
    if (m.with_output) {
        s.mat("output.weight", { E, V });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p  = blk(il);
        const int64_t     Q  = hd * m.n_head;
        const int64_t     KV = hd * plamo3_kv_heads(m, il);
        s.norm(p + "attn_norm.weight", E);
        s.mat(p + "attn_qkv.weight", { E, Q + 2 * KV });
        s.norm(p + "attn_q_norm.weight", hd);
        s.norm(p + "attn_k_norm.weight", hd);
        s.mat(p + "attn_output.weight", { Q, E });
        s.norm(p + "post_attention_norm", E);
        s.norm(p + "ffn_norm.weight", E);
        s.norm(p + "post_ffw_norm", E);
        s.mat(p + "ffn_up.weight", { E, 2 * F });
        s.mat(p + "ffn_down.weight", { F, E });
    }
    s.out.insert(s.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
}

}  // namespace

bool tiny_is_periphery_row(const std::string & arch) {
    return std::find(k_periphery_rows.begin(), k_periphery_rows.end(), arch) != k_periphery_rows.end();
}

const std::vector<std::string> & tiny_periphery_row_names() { return k_periphery_rows; }

bool tiny_periphery_row_is_batch(const std::string & arch) { return arch == "dream" || arch == "eurobert"; }

void tiny_periphery_row(TinyModel & m) {
    if (m.arch == "smollm3") {
        m.n_layer = 4;
    } else if (m.arch == "seed_oss") {
        m.n_layer = 2;
    } else if (m.arch == "pockettts") {
        m.with_output = false;
    } else if (m.arch == "domynedge") {
        m.n_layer      = 4;
        m.n_swa        = 3;
        m.swa_pattern  = { 1, 1, 0, 1 };
        m.rope_pattern = { 1, 1, 0, 1 };
    } else if (m.arch == "dream") {
        m.n_head_kv = m.n_head;
    } else if (m.arch == "eurobert") {
        m.n_head_kv   = m.n_head;
        m.causal      = false;
        m.with_output = false;
    } else if (m.arch == "sensenova_u1") {
        m.n_layer = 2;
    } else if (m.arch == "plm") {
        m.n_head_kv   = m.n_head;
        m.n_rot       = 8;
        m.n_lora_kv   = 32;
        m.with_output = false;
    } else if (m.arch == "plamo3") {
        m.n_layer       = 4;
        m.n_swa         = 3;
        m.rope_base_swa = 500.0f;
    } else {
        throw std::invalid_argument("no periphery row '" + m.arch + "'");
    }
}

std::vector<TensorSpec> tiny_periphery_tensors(const TinyModel & m) {
    const std::string & a  = m.arch;
    const int64_t       E  = m.n_embd, F = m.n_ff, V = m.vocab_size(), hd = m.head_dim();
    const int64_t       Q  = hd * m.n_head, KV = hd * m.n_head_kv;
    const bool          ln = a == "pockettts";
    PeripherySet        s(m);
    if (a == "plamo3") {
        plamo3_tensors(s, m);
        return s.out;
    }
    if (a == "plm") {
        plm_tensors(s, m);
        return s.out;
    }
    s.mat("token_embd.weight", { E, V });
    s.norm("output_norm.weight", E);
    if (ln) {
        s.bias("output_norm.bias", E);
    }
    if (m.with_output) {
        s.mat("output.weight", { E, V });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p = blk(il);
        s.norm(p + "attn_norm.weight", E);
        if (ln) {
            s.bias(p + "attn_norm.bias", E);
        }
        s.qkv(p, E, Q, KV);
        s.mat(p + "attn_output.weight", { Q, E });
        if (a == "sensenova_u1") {
            s.norm(p + "attn_k_norm.weight", hd);
            s.norm(p + "attn_q_norm.weight", hd);
        }
        if (a == "domynedge") {
            s.norm(p + "post_attention_norm.weight", E);
            s.norm(p + "attn_k_norm.weight", hd);
            s.norm(p + "post_ffw_norm.weight", E);
        }
        if (a == "seed_oss") {
            s.norm(p + "post_attention_norm.weight", E);
        } else {
            s.norm(p + "ffn_norm.weight", E);
        }
        if (ln) {
            s.bias(p + "ffn_norm.bias", E);
        } else {
            s.mat(p + "ffn_gate.weight", { E, F });
        }
        s.mat(p + "ffn_down.weight", { F, E });
        s.mat(p + "ffn_up.weight", { E, F });
    }
    s.out.insert(s.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return s.out;
}

void tiny_periphery_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    if (a == "pockettts") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    }
    if (a == "sensenova_u1") {
        b.set_f32(a + ".rope.freq_base_spatial", 500.0f);
    }
    if (a == "domynedge") {
        b.set_u32(a + ".rope.dimension_count_swa", 8);
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
        b.set_arr_i32(a + ".attention.rope_pattern", m.rope_pattern);
    }
    if (a == "plm") {
        b.set_u32(a + ".attention.key_length", uint32_t(k_plm_key));
        b.set_u32(a + ".attention.value_length", uint32_t(k_plm_value));
        b.set_u32(a + ".attention.kv_lora_rank", uint32_t(m.n_lora_kv));
    }
    if (a == "plamo3") {
        std::vector<int32_t> kv_heads;
        for (int il = 0; il < m.n_layer; ++il) {
            kv_heads.push_back(plamo3_kv_heads(m, il));
        }
        b.set_arr_i32(a + ".attention.head_count_kv", kv_heads);
        b.set_u32(a + ".attention.sliding_window_pattern", 2);
    }
}

}  // namespace gguf_test_files
