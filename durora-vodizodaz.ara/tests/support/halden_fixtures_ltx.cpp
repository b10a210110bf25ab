// The LTX audio-video transformer's records in halden's fixture writer.
#include "halden_fixtures.h"

namespace dv_fixture {

namespace {

void ltx_linear(std::vector<FixtureTensor> & out, const std::string & name, int64_t in, int64_t o) {
    out.push_back({ name + ".weight", { in, o } });
    out.push_back({ name + ".bias", { o }, Fill::Bias });
}

void ltx_attention(std::vector<FixtureTensor> & out, const std::string & name, int64_t q, int64_t c, int64_t heads,
                   int64_t inner, bool gated) {
    out.push_back({ name + ".q_norm.weight", { inner }, Fill::NormOne });
    out.push_back({ name + ".k_norm.weight", { inner }, Fill::NormOne });
    ltx_linear(out, name + ".to_q", q, inner);
    ltx_linear(out, name + ".to_k", c, inner);
    ltx_linear(out, name + ".to_v", c, inner);
    if (gated) {
        ltx_linear(out, name + ".to_gate_logits", q, heads);
    }
    ltx_linear(out, name + ".to_out.0", inner, q);
}

void ltx_adaln(std::vector<FixtureTensor> & out, const std::string & name, int64_t width, int64_t chunks) {
    ltx_linear(out, name + ".emb.timestep_embedder.linear_1", 256, width);
    ltx_linear(out, name + ".emb.timestep_embedder.linear_2", width, width);
    ltx_linear(out, name + ".linear", width, width * chunks);
}

} // namespace

std::vector<FixtureTensor> ltx_tensors(const LtxFixture & f, const std::string & prefix) {
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    const int64_t              D = f.hidden, A = f.audio_hidden, R = f.adaln ? 9 : 6;
    std::vector<FixtureTensor> out;
    ltx_linear(out, p + "patchify_proj", 128, D);
    ltx_linear(out, p + "audio_patchify_proj", 128, A);
    ltx_adaln(out, p + "adaln_single", D, R);
    ltx_adaln(out, p + "audio_adaln_single", A, R);
    if (f.adaln) {
        ltx_adaln(out, p + "prompt_adaln_single", D, 2);
        ltx_adaln(out, p + "audio_prompt_adaln_single", A, 2);
    }
    ltx_adaln(out, p + "av_ca_video_scale_shift_adaln_single", D, 4);
    ltx_adaln(out, p + "av_ca_a2v_gate_adaln_single", D, 1);
    ltx_adaln(out, p + "av_ca_audio_scale_shift_adaln_single", A, 4);
    ltx_adaln(out, p + "av_ca_v2a_gate_adaln_single", A, 1);
    out.push_back({ p + "keyframes_abs_pos_embedding", { D, 1 }, Fill::Bias });
    const int64_t da = A / f.audio_heads;
    for (int32_t i = 0; i < f.layers; ++i) {
        const std::string b = p + "transformer_blocks." + std::to_string(i) + ".";
        ltx_attention(out, b + "attn1", D, D, f.heads, D, f.gated);
        ltx_attention(out, b + "audio_attn1", A, A, f.audio_heads, A, f.gated);
        ltx_attention(out, b + "attn2", D, f.cross_dim, f.heads, D, f.gated);
        ltx_attention(out, b + "audio_attn2", A, f.audio_cross_dim, f.audio_heads, A, f.gated);
        ltx_attention(out, b + "audio_to_video_attn", D, A, f.audio_heads, f.audio_heads * da, f.gated);
        ltx_attention(out, b + "video_to_audio_attn", A, D, f.audio_heads, f.audio_heads * da, f.gated);
        ltx_linear(out, b + "ff.net.0.proj", D, 4 * D);
        ltx_linear(out, b + "ff.net.2", 4 * D, D);
        ltx_linear(out, b + "audio_ff.net.0.proj", A, 4 * A);
        ltx_linear(out, b + "audio_ff.net.2", 4 * A, A);
        out.push_back({ b + "scale_shift_table", { D, R }, Fill::Bias });
        out.push_back({ b + "audio_scale_shift_table", { A, R }, Fill::Bias });
        if (f.adaln) {
            out.push_back({ b + "prompt_scale_shift_table", { D, 2 }, Fill::Bias });
            out.push_back({ b + "audio_prompt_scale_shift_table", { A, 2 }, Fill::Bias });
        }
        out.push_back({ b + "scale_shift_table_a2v_ca_audio", { A, 5 }, Fill::Bias });
        out.push_back({ b + "scale_shift_table_a2v_ca_video", { D, 5 }, Fill::Bias });
    }
    out.push_back({ p + "scale_shift_table", { D, 2 }, Fill::Bias });
    out.push_back({ p + "audio_scale_shift_table", { A, 2 }, Fill::Bias });
    ltx_linear(out, p + "proj_out", D, 128);
    ltx_linear(out, p + "audio_proj_out", A, 128);
    return out;
}

std::vector<FixtureSet> ltx_fixture_sets() {
    FixtureFile dit;
    dit.file_name = "ltx-2.5-dit.safetensors";
    dit.tensors   = ltx_tensors(LtxFixture(), "model.diffusion_model");
    dit.seed      = 152;
    return { { "ltx-2.5-dit", { dit } } };
}

} // namespace dv_fixture
