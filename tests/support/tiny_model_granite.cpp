// The kit's row of Granite-hybrid ("granitehybrid"): four layers, Mamba-2
// at 0 and 2 (no key/value heads; a kernel of 4, a state of 16, heads of 32
// channels in two B/C groups, the inner width twice n_embd) and attention
// at 1 and 3, a dense SwiGLU block with biases in every layer, and the
// Granite constants: embedding multiplier 1.5, residual multiplier 0.22,
// attention multiplier 0.2 and logit divisor 8. The rows of the Falcon
// line: "falcon" (two layers whose attention over one fused projection and
// GELU feed-forward run in parallel from a layer norm with bias) and
// "falcon-h1" (two layers each holding attention and a Mamba-2 branch over
// one RMS norm, then a gated feed-forward with biases; the file carries
// rope_freqs and attention-output biases, which the model loads and never
// uses).
#include "tiny_model.h"

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_granite_rows = { "granitehybrid", "falcon", "falcon-h1" };

bool mamba_layer(const TinyModel & m, int il) {
    return size_t(il) < m.recurrent_layers.size() && m.recurrent_layers[size_t(il)] != 0;
}

}  // namespace

bool tiny_is_granite_row(const std::string & arch) {
    for (const auto & r : k_granite_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_granite_row_names() { return k_granite_rows; }

void tiny_granite_row(TinyModel & m) {
    if (m.arch == "falcon") {
        m.n_layer = 2;
        return;
    }
    if (m.arch == "falcon-h1") {
        m.n_layer      = 2;
        m.ssm_kernel   = 4;
        m.mamba_state  = 16;
        m.mamba_head   = 32;
        m.mamba_groups = 2;
        return;
    }
    m.n_layer          = 4;
    m.recurrent_layers = { 1, 0, 1, 0 };
    m.ssm_kernel       = 4;
    m.mamba_state      = 16;
    m.mamba_head       = 32;
    m.mamba_groups     = 2;
    m.residual_scale   = 0.22f;
}

std::vector<TensorSpec> tiny_granite_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, V = m.vocab_size(), F = m.n_ff, hd = m.head_dim();
    std::vector<TensorSpec> out;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        out.push_back(tiny_mat(m, name, std::move(ne)));
    };
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, float scale = 1.0f, float offset = 0.0f) {
        out.push_back(tiny_tensor(name, DADE_TYPE_F32, std::move(ne), scale, offset));
    };
    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", { E }, 0.5f, 1.0f);
    if (m.arch == "falcon") {
        vec("output_norm.bias", { E }, 0.2f);
    }
    if (m.with_output) {
        mat("output.weight", { E, V });
    }
    const bool h1 = m.arch == "falcon-h1";
    if (h1) {
        // the factors would change every rotation if they were applied
        vec("rope_freqs.weight", { hd / 2 }, 0.5f, 2.0f);
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        vec(blk + "attn_norm.weight", { E }, 0.5f, 1.0f);
        if (m.arch == "falcon") {
            vec(blk + "attn_norm.bias", { E }, 0.2f);
            mat(blk + "attn_qkv.weight", { E, E + 2 * hd * m.n_head_kv });
            mat(blk + "attn_output.weight", { E, E });
            mat(blk + "ffn_up.weight", { E, F });
            mat(blk + "ffn_down.weight", { F, E });
            continue;
        }
        if (mamba_layer(m, il) || h1) {
            const int64_t I = 2 * E, S = m.mamba_state, H = I / m.mamba_head, G = m.mamba_groups;
            const int64_t C = I + 2 * G * S;
            mat(blk + "ssm_in.weight", { E, 2 * I + 2 * G * S + H });
            vec(blk + "ssm_conv1d.weight", { m.ssm_kernel, C }, 0.5f);
            vec(blk + "ssm_conv1d.bias", { C }, 0.2f);
            vec(blk + "ssm_dt.bias", { H }, 0.5f);
            vec(blk + "ssm_a", { 1, H }, 0.5f, -1.0f);
            vec(blk + "ssm_d", { 1, H });
            vec(blk + "ssm_norm.weight", { I / G, G }, 0.5f, 1.0f);
            mat(blk + "ssm_out.weight", { I, E });
        }
        if (!mamba_layer(m, il) || h1) {
            mat(blk + "attn_q.weight", { E, hd * m.n_head });
            mat(blk + "attn_k.weight", { E, hd * m.n_head_kv });
            mat(blk + "attn_v.weight", { E, hd * m.n_head_kv });
            mat(blk + "attn_output.weight", { hd * m.n_head, E });
            vec(blk + "attn_output.bias", { E }, 0.2f);
        }
        vec(h1 ? blk + "ffn_norm" : blk + "ffn_norm.weight", { E }, 0.5f, 1.0f);
        mat(blk + "ffn_gate.weight", { E, F });
        mat(blk + "ffn_up.weight", { E, F });
        mat(blk + "ffn_down.weight", { F, E });
        vec(blk + "ffn_gate.bias", { F }, 0.2f);
        vec(blk + "ffn_up.bias", { F }, 0.2f);
        vec(blk + "ffn_down.bias", { E }, 0.2f);
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

void tiny_granite_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    if (a == "falcon") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
        return;
    }
    if (a == "falcon-h1") {
        b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel));
        b.set_u32(a + ".ssm.inner_size", uint32_t(2 * m.n_embd));
        b.set_u32(a + ".ssm.state_size", uint32_t(m.mamba_state));
        b.set_u32(a + ".ssm.time_step_rank", uint32_t(2 * m.n_embd / m.mamba_head));
        b.set_u32(a + ".ssm.group_count", uint32_t(m.mamba_groups));
        return;
    }
    std::vector<int32_t> kv;
    for (int il = 0; il < m.n_layer; ++il) {
        kv.push_back(mamba_layer(m, il) ? 0 : m.n_head_kv);
    }
    b.set_arr_i32(a + ".attention.head_count_kv", kv);
    gguf_remove_key(b.kv(), (a + ".attention.recurrent_layers").c_str());
    b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel));
    b.set_u32(a + ".ssm.inner_size", uint32_t(2 * m.n_embd));
    b.set_u32(a + ".ssm.state_size", uint32_t(m.mamba_state));
    b.set_u32(a + ".ssm.time_step_rank", uint32_t(2 * m.n_embd / m.mamba_head));
    b.set_u32(a + ".ssm.group_count", uint32_t(m.mamba_groups));
    b.set_f32(a + ".embedding_scale", 1.5f);
    b.set_f32(a + ".residual_scale", m.residual_scale);
    b.set_f32(a + ".attention.scale", 0.2f);
    b.set_f32(a + ".logit_scale", 8.0f);
}

}  // namespace gguf_test_files
