// The kit's rows of the BERT kin (tests/reference/lm_forward_bert.py holds
// their numpy pass): neo-bert (pre-norm RMS layers over one fused Q/K/V
// turned in adjacent pairs, the fused SwiGLU block, the encoder's final
// norm, no classifier), nomic-bert (post-norm layer norms, every head
// turned as NEOX halves, two token types, biased Q/K/V and output, the
// SiLU-gated block whose ffn_up/ffn_down biases the file holds and the
// class leaves unused) and nomic-bert-moe (4 layers of width 32, GELU experts on every
// second layer (1 and 3), the biased GELU block on the others),
// jina-bert-v2 (three post-norm layers without positions, ALiBi at the
// class's fixed maximum; layer 0 with whole-row query and key norms and the
// second attention norm; feed-forward blocks by ffn_kinds: gated GELU,
// the fused GEGLU, plain GELU) and jina-bert-v3 (two NEOX-rotated layers
// with biases everywhere, one token type, plain GELU). All five are
// mean-pooled encoders of bidirectional attention.
#include "tiny_model.h"

#include <algorithm>
#include <stdexcept>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_bert_rows = { "neo-bert", "nomic-bert", "nomic-bert-moe", "jina-bert-v2",
                                          "jina-bert-v3" };

// the feed-forward tensors of Jina BERT v2's layer il (its kind from
// ffn_kinds) or v3's (plain GELU)
void jina_ffn_tensors(const TinyModel & m, TinyTensorSet & t, int il) {
    const int64_t       E = m.n_embd, F = m.n_ff;
    const std::string   p = "blk." + std::to_string(il) + ".";
    const std::string & kinds = m.ffn_kinds;
    const bool          v2    = m.arch == "jina-bert-v2";
    const char          kind  = !v2 || kinds.empty() ? 'p' : kinds[std::min(size_t(il), kinds.size() - 1)];
    const int64_t       up    = kind == 'f' || kind == 'h' ? 2 * F : kind == 'w' ? 3 * F : F;
    if (kind == 'g' || kind == 'h') {
        t.mat(p + "ffn_gate.weight", { E, F });
    }
    t.mat(p + "ffn_up.weight", { E, up });
    t.vec(p + "ffn_up.bias", up, 0.5f);
    t.mat(p + "ffn_down.weight", { F, E });
    t.vec(p + "ffn_down.bias", E, 0.5f);
}

}  // namespace

bool tiny_is_bert_kin_row(const std::string & arch) {
    for (const auto & r : k_bert_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_bert_kin_row_names() { return k_bert_rows; }

void tiny_bert_kin_row(TinyModel & m) {
    m.n_head_kv   = m.n_head;
    m.with_output = false;
    m.pooling     = 1;
    if (m.arch == "nomic-bert") {
        m.token_types = 2;
    } else if (m.arch == "nomic-bert-moe") {
        m.token_types   = 2;
        m.n_layer       = 4;
        m.n_ff          = 32;  // fewer f16 GELU-table ties than a call's search settles
        m.moe_step      = 2;
        m.n_expert      = 4;
        m.n_expert_used = 2;
    } else if (m.arch == "jina-bert-v2") {
        m.token_types = 2;
        m.n_layer     = 3;
    } else if (m.arch == "jina-bert-v3") {
        m.token_types = 1;
    } else if (m.arch != "neo-bert") {
        throw std::invalid_argument("no BERT-kin row '" + m.arch + "'");
    }
}

std::vector<TensorSpec> tiny_bert_kin_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, F = m.n_ff, V = m.vocab_size(), X = m.n_expert;
    TinyTensorSet t(m);
    t.mat("token_embd.weight", { E, V });
    if (m.arch == "neo-bert") {
        t.vec("enc.output_norm.weight", E, 0.5f, 1.0f);
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            t.vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
            t.mat(p + "attn_qkv.weight", { E, 3 * E });
            t.mat(p + "attn_output.weight", { E, E });
            t.vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
            t.mat(p + "ffn_up.weight", { E, 2 * F });
            t.mat(p + "ffn_down.weight", { F, E });
        }
    } else {
        const bool moe     = m.arch == "nomic-bert-moe";
        const bool jina    = m.arch == "jina-bert-v2" || m.arch == "jina-bert-v3";
        const bool jina_v2 = m.arch == "jina-bert-v2";
        if (m.token_types > 0) {
            t.mat("token_types.weight", { E, m.token_types });
        }
        t.vec("token_embd_norm.weight", E, 0.5f, 1.0f);
        t.vec("token_embd_norm.bias", E, 0.5f);
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            for (const char * w : { "attn_q", "attn_k", "attn_v", "attn_output" }) {
                const bool    kv    = w[5] == 'k' || w[5] == 'v';
                const int64_t width = kv ? int64_t(m.head_dim()) * m.n_head_kv : E;
                t.mat(p + w + ".weight", { E, width });
                t.vec(p + w + ".bias", width, 0.5f);
            }
            // (Jina v2's optional norms: layer 0 has them all)
            for (const char * w : { "attn_q_norm", "attn_k_norm", "attn_output_norm", "attn_norm_2" }) {
                if (std::string(w) == "attn_output_norm" || (jina_v2 && il == 0)) {
                    t.vec(p + w + ".weight", E, 0.5f, 1.0f);
                    t.vec(p + w + ".bias", E, 0.5f);
                }
            }
            if (jina) {
                jina_ffn_tensors(m, t, il);
            } else if (moe && m.moe_step > 0 && il % m.moe_step == 1) {
                t.mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
                t.mat(p + "ffn_up_exps.weight", { E, F, X });
                t.mat(p + "ffn_down_exps.weight", { F, E, X });
            } else {
                t.mat(p + "ffn_up.weight", { E, F });
                t.vec(p + "ffn_up.bias", F, 0.5f);
                t.mat(p + "ffn_down.weight", { F, E });
                t.vec(p + "ffn_down.bias", E, 0.5f);
                if (!moe) {
                    t.mat(p + "ffn_gate.weight", { E, F });
                }
            }
            t.vec(p + "layer_output_norm.weight", E, 0.5f, 1.0f);
            t.vec(p + "layer_output_norm.bias", E, 0.5f);
        }
    }
    t.out.insert(t.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return t.out;
}

void tiny_bert_kin_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    b.set_bool(a + ".attention.causal", false);
    if (a != "neo-bert") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    }
    if (a == "nomic-bert-moe" && m.moe_step > 0) {
        b.set_u32(a + ".moe_every_n_layers", uint32_t(m.moe_step));
    }
}

}  // namespace gguf_test_files
