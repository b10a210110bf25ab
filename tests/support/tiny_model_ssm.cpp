// The kit's rows of the state-space family: mamba (Mamba-1 mixers, one
// state row per channel, a time-step rank of 4) and mamba2 (Mamba-2 mixers:
// four heads of 32 channels, two B/C groups, the grouped output norm), both
// with the inner width twice the embedding and a kernel of 4.
#include "tiny_model.h"

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_rows = { "mamba", "mamba2" };

}  // namespace

bool tiny_is_ssm_row(const std::string & arch) {
    for (const auto & r : k_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_ssm_row_names() { return k_rows; }

void tiny_ssm_row(TinyModel & m) {
    m.ssm_kernel   = 4;
    m.mamba_state  = 16;
    m.weight_scale = 0.5f;
    if (m.arch == "mamba2") {
        m.mamba_head   = 32;
        m.mamba_groups = 2;
    } else {
        m.mamba_dt_rank = 4;
    }
}

int TinyModel::mamba_inner() const { return 2 * n_embd; }

std::vector<TensorSpec> tiny_ssm_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, V = m.vocab_size(), I = m.mamba_inner(), S = m.mamba_state, W = m.ssm_kernel;
    const bool    two = m.arch == "mamba2";
    std::vector<TensorSpec> out;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        TensorSpec s{ name, m.type, std::move(ne), true };
        s.scale = m.weight_scale;
        out.push_back(s);
    };
    // vectors, the taps and the narrow time-step matrix stay f32
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, float scale = 1.0f, float offset = 0.0f) {
        TensorSpec s{ name, DADE_TYPE_F32, std::move(ne), true };
        s.scale  = scale;
        s.offset = offset;
        out.push_back(s);
    };
    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", { E });
    if (m.with_output) {
        mat("output.weight", { E, V });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        vec(blk + "attn_norm.weight", { E });
        if (two) {
            const int64_t H = I / m.mamba_head, G = m.mamba_groups, C = I + 2 * G * S;
            mat(blk + "ssm_in.weight", { E, 2 * I + 2 * G * S + H });
            vec(blk + "ssm_conv1d.weight", { W, C }, 0.5f);
            vec(blk + "ssm_conv1d.bias", { C }, 0.2f);
            vec(blk + "ssm_dt.bias", { H }, 0.5f);
            vec(blk + "ssm_a", { 1, H }, 0.5f, -1.0f);  // a negative decay rate
            vec(blk + "ssm_d", { 1, H });
            vec(blk + "ssm_norm.weight", { I / G, G }, 0.5f, 1.0f);
        } else {
            const int64_t R = m.mamba_dt_rank;
            mat(blk + "ssm_in.weight", { E, 2 * I });
            vec(blk + "ssm_conv1d.weight", { W, I }, 0.5f);
            vec(blk + "ssm_conv1d.bias", { I }, 0.2f);
            mat(blk + "ssm_x.weight", { I, R + 2 * S });
            vec(blk + "ssm_dt.weight", { R, I }, 0.5f);
            vec(blk + "ssm_dt.bias", { I }, 0.5f);
            vec(blk + "ssm_a", { S, I }, 0.5f, -1.0f);
            vec(blk + "ssm_d", { I });
        }
        mat(blk + "ssm_out.weight", { I, E });
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

void tiny_ssm_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string a = m.arch;
    b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel));
    b.set_u32(a + ".ssm.inner_size", uint32_t(m.mamba_inner()));
    b.set_u32(a + ".ssm.state_size", uint32_t(m.mamba_state));
    if (a == "mamba2") {
        b.set_u32(a + ".ssm.time_step_rank", uint32_t(m.mamba_inner() / m.mamba_head));
        b.set_u32(a + ".ssm.group_count", uint32_t(m.mamba_groups));
    } else {
        b.set_u32(a + ".ssm.time_step_rank", uint32_t(m.mamba_dt_rank));
        if (m.dt_b_c_rms) {
            b.set_bool(a + ".ssm.dt_b_c_rms", true);
        }
    }
}

}  // namespace gguf_test_files
