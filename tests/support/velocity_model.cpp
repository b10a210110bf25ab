// The velocity network's weights files and the kit's model that feeds it.
#include "velocity_model.h"

#include <math.h>

#include <algorithm>

namespace gguf_test_files {

// Each tensor goes through the add lambda, so the omit, reshape, retype and NaN settings apply
// alike to matrices, norms, biases and the position table. The list keeps a fixed order: input
// projections and the time embedder, the layers in turn, then the final norm and output
// projection.
std::vector<TensorSpec> velocity_tensors(const VelocityModel & m) {
    std::vector<TensorSpec> out;
    const auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset) {
        // All four settings are matched against the bare name, before "model_weights/" goes in
        // front; a name given with the prefix would match nothing and leave the file as usual.
        if (std::find(m.omit.begin(), m.omit.end(), name) != m.omit.end()) {
            return;
        }
        TensorSpec s;
        s.name   = "model_weights/" + name;
        s.type   = m.type;
        s.ne     = ne;
        s.seeded = true;
        s.scale  = scale;
        s.offset = offset;
        // The scale was worked out from the usual extents before this point, so a reshaped matrix
        // keeps the scale of its normal fan-in.
        if (m.reshape.count(name)) {
            s.ne = m.reshape.at(name);
        }
        if (name == m.nan_tensor) {
            s.nan_at = 0;
        }
        if (m.retype.count(name)) {
            s.type = m.retype.at(name);
        }
        out.push_back(s);
    };
    // uniform in [-1, 1] has variance 1/3: sqrt(3 / fan-in) keeps a row's
    // variance through a product
    const auto mat = [&](const std::string & name, int64_t in, int64_t o) {
        // The row length comes first in the extents. For 64 inputs the scale is sqrt(3/64), about
        // 0.217, and for 2048 about 0.038: a sum of n products then has variance n * (3/n) * (1/3)
        // = 1 for unit inputs.
        add(name, { in, o }, sqrtf(3.0f / float(in)), 0.0f);
    };
    const auto norm = [&](const std::string & name, int64_t n) { add(name, { n }, 0.1f, 1.0f); };
    const auto bias = [&](const std::string & name, int64_t n) { add(name, { n }, 0.1f, 0.0f); };

    mat("vae2llm.weight", 64, 2048);
    bias("vae2llm.bias", 2048);
    mat("time_embedder.mlp.0.weight", 256, m.time_hidden);
    bias("time_embedder.mlp.0.bias", m.time_hidden);
    mat("time_embedder.mlp.2.weight", m.time_hidden, 2048);
    bias("time_embedder.mlp.2.bias", 2048);
    add("latent_pos_embed.pe", { 2048, m.pos_rows }, 0.5f, 0.0f);
    for (int il = 0; il < m.n_layers; ++il) {
        const std::string b = "model.layers." + std::to_string(il) + ".";
        norm(b + "nar_input_layernorm.weight", 2048);
        norm(b + "nar_pre_mlp_layernorm.weight", 2048);
        mat(b + "nar_self_attn.q_proj.weight", 2048, 2048);
        // Keys and values are half as wide as queries: 8 heads of 128 make 1024, while 16 query
        // heads make 2048.
        mat(b + "nar_self_attn.k_proj.weight", 2048, 1024);
        mat(b + "nar_self_attn.v_proj.weight", 2048, 1024);
        mat(b + "nar_self_attn.o_proj.weight", 2048, 2048);
        norm(b + "nar_self_attn.q_norm.weight", 128);
        norm(b + "nar_self_attn.k_norm.weight", 128);
        mat(b + "nar_mlp.gate_proj.weight", 2048, m.mlp);
        mat(b + "nar_mlp.up_proj.weight", 2048, m.mlp);
        mat(b + "nar_mlp.down_proj.weight", m.mlp, 2048);
    }
    norm("model.norm.weight", 2048);
    mat("llm2vae.weight", 2048, 64);
    bias("llm2vae.bias", 64);
    return out;
}

bool write_velocity_model(const std::string & path, const VelocityModel & m) {
    GgufBuilder b;
    b.set_str("general.architecture", "velocity");
    b.add_tensors(velocity_tensors(m));
    return b.write(path);
}

TinyModel velocity_ar_model(int n_layer) {
    TinyModel m;
    m.n_layer      = n_layer;
    m.n_head       = 8;
    m.n_head_kv    = 8;
    m.n_embd       = 64;   // narrow: the heads' width is key_length's
    // Has to be set by hand, since 64 / 8 would give heads of 8. With 128, the 8 key/value heads
    // fill rows of 1024, the output width of k_proj and v_proj above.
    m.n_embd_head  = 128;
    m.n_ff         = 128;
    m.weight_scale = 0.3f;
    return m;
}

}  // namespace gguf_test_files
