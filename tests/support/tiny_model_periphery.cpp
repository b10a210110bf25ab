// The kit's rows of the periphery decoders of the Qwen pattern: smollm3 (4
// layers, layer 3 unrotated, adjacent pairs turned), seed_oss (NEOX halves,
// the feed-forward input normed by "post_attention_norm", no "ffn_norm")
// and pockettts (biased layer norms everywhere, adjacent pairs turned, a
// GELU block without gate, no "output": the head is the token table).
// Every row takes separate Q, K and V, or the fused projection with
// m.fused_qkv; the rows honour m.omit, for model tensors by their whole
// name.
#include "tiny_model.h"

#include <algorithm>
#include <stdexcept>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_periphery_rows = { "smollm3", "seed_oss", "pockettts" };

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

}  // namespace

bool tiny_is_periphery_row(const std::string & arch) {
    return std::find(k_periphery_rows.begin(), k_periphery_rows.end(), arch) != k_periphery_rows.end();
}

const std::vector<std::string> & tiny_periphery_row_names() { return k_periphery_rows; }

void tiny_periphery_row(TinyModel & m) {
    if (m.arch == "smollm3") {
        m.n_layer = 4;
    } else if (m.arch == "seed_oss") {
        m.n_layer = 2;
    } else if (m.arch == "pockettts") {
        m.with_output = false;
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
}

}  // namespace gguf_test_files
