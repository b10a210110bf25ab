// The VeVeDiro head of the kit's DFlash draft rows: its keys and the
// tensors of the head (the projections into its width, the candidates'
// feature MLP as block n_layer + L, the head layers as blocks n_layer + i,
// the factor heads), with the optional scale companions.
#include "tiny_model.h"

namespace gguf_test_files {

void tiny_vevediro_kv(GgufBuilder & b, const TinyModel & m) {
    b.set_u32("vevediro.hidden_size", uint32_t(m.vv_hidden));
    b.set_u32("vevediro.candidate_topk", uint32_t(m.vv_cand));
    b.set_u32("vevediro.num_heads", uint32_t(m.vv_heads));
    b.set_u32("vevediro.num_layers", uint32_t(m.vv_layers));
    b.set_f32("vevediro.vector_eps", 1e-6f);
    b.set_f32("vevediro.logit_scale", 4.0f);
    b.set_u32("vevediro.factor_dim", uint32_t(m.vv_factor));
    b.set_u32("vevediro.mlp_hidden_size", uint32_t(m.vv_mlp));
    if (m.vv_conv) {
        b.set_u32(m.arch + ".conv_kernel_size", uint32_t(m.conv_kernel));
        b.set_u32(m.arch + ".conv_group_size", uint32_t(m.conv_group));
    }
}

void tiny_vevediro_tensors(std::vector<TensorSpec> & out, const TinyModel & m) {
    const int64_t E = m.n_embd, H = m.vv_hidden, K = m.vv_cand, F = m.vv_factor, M = m.vv_mlp;
    const int64_t P = m.block_size - 1;
    TinyTensorSet ts(m);
    auto proj = [&](const std::string & name, int64_t n_in, int64_t n_out, bool scale) {
        // (rows of 5 features cannot be whole quantised blocks)
        ts.mat(name + ".weight", { n_in, n_out }, n_in == 5 ? DADE_TYPE_F32 : DADE_TYPE_COUNT);
        ts.vec(name + ".bias", n_out);
        if (scale && m.vv_scales) {
            ts.vec(name + ".scale", 1, 0.25f, 1.0f);
        }
    };
    auto blk = [&](int64_t il) { return "blk." + std::to_string(m.n_layer + il) + "."; };
    if (E != H) {
        proj("vevediro.token_proj", E, H, true);
    }
    proj("vevediro.pass_hidden_proj", E, H, true);
    const std::string feat = blk(m.vv_layers);
    ts.vec(feat + "ffn_norm.weight", 5);
    ts.vec(feat + "ffn_norm.bias", 5);
    proj(feat + "ffn_up", 5, H, false);
    proj(feat + "ffn_down", H, H, false);
    ts.mat("vevediro.slot_embedding.weight", { H, P }, DADE_TYPE_F32);
    ts.mat("vevediro.rank_embedding.weight", { H, K }, DADE_TYPE_F32);
    ts.mat("vevediro.attention_bias.bias", { P * K, P * K, m.vv_heads }, m.vv_bias_type);
    proj("vevediro.context_proj", E, H, true);
    for (int i = 0; i < m.vv_layers; ++i) {
        ts.vec(blk(i) + "attn_norm.weight", H);
        ts.vec(blk(i) + "ffn_norm.weight", H);
        proj("vevediro.layers." + std::to_string(i) + ".attn.in_proj", H, 3 * H, false);
        proj(blk(i) + "attn_output", H, H, true);
        proj(blk(i) + "ffn_up", H, M, true);
        proj(blk(i) + "ffn_down", M, H, true);
    }
    ts.vec("vevediro.output_norm.weight", H);
    ts.vec("vevediro.anchor_norm.weight", H);
    proj("vevediro.factor_input_proj", 3 * H, H, false);
    proj("vevediro.out_head", H, F, false);
    proj("vevediro.in_head", H, F, false);
    proj("vevediro.anchor_out_head", H, F, false);
    out.insert(out.end(), ts.out.begin(), ts.out.end());
}

} // namespace gguf_test_files
