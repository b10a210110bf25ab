// The kit's rows of the second group of attention decoders: phi2 (one
// biased layer norm before attention and the feed-forward block side by
// side, biases on every projection, 8 of 16 values of each head rotated),
// phi3 (one fused Q/K/V, the doubled up projection of its SwiGLU, long and
// short factor tables with an original context of 1024 so that the kit's
// contexts take the short one, and a window of 2047 that the class sets
// aside) and phimoe (biased norms and head, soft-max experts n_ff wide,
// factor tables of half a head). The rows honour m.omit, for model tensors
// by their whole name.
#include "tiny_model.h"

#include <stdexcept>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_rows = { "phi2", "phi3", "phimoe" };

}  // namespace

bool tiny_is_attn2_row(const std::string & arch) {
    for (const auto & r : k_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_attn2_row_names() { return k_rows; }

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

    std::vector<TensorSpec> out;
    // m.omit names layer tensors after "blk.N." and model tensors whole
    auto omitted = [&](const std::string & name) {
        const bool        blk = name.compare(0, 4, "blk.") == 0;
        const std::string key = blk ? name.substr(name.find('.', 4) + 1) : name;
        return m.omit.find(key + ",") != std::string::npos;
    };
    auto mat = [&](const std::string & name, std::vector<int64_t> ne, dade_type t = DADE_TYPE_COUNT) {
        if (omitted(name)) {
            return;
        }
        TensorSpec s{ name, t == DADE_TYPE_COUNT ? m.type : t, std::move(ne), true };
        s.scale = m.weight_scale;
        out.push_back(s);
    };
    auto vec = [&](const std::string & name, int64_t n, float scale = 1.0f, float offset = 0.0f) {
        if (omitted(name)) {
            return;
        }
        TensorSpec s{ name, DADE_TYPE_F32, { n }, true };
        s.scale  = scale;
        s.offset = offset;
        out.push_back(s);
    };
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
    if (a == "phi2") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    }
    if (a == "phi3" || a == "phimoe") {
        b.set_u32(a + ".rope.scaling.original_context_length", 1024);
    }
}

}  // namespace gguf_test_files
