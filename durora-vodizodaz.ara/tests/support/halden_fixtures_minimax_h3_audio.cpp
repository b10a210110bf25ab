// MiniMax-H3's audio autoencoder and token refiner in halden's fixture
// writer. The autoencoder is the whole network at its one fixed size (the
// structure has no width to shrink), encoder included, unprefixed as the
// audio stage reads it; its convolutions are stored in half precision
// (they are most of the file), the transposed convolutions, the linear
// layers, norms and vectors in F32. The refiner is a tiny condition
// projection and two refiner blocks under "model.diffusion_model".
#include "halden_fixtures.h"

#include <cmath>

namespace dv_fixture {

namespace {

struct H3AudioVaeList {
    std::vector<FixtureTensor> out;

    void f32(const std::string & name, std::vector<int64_t> ne, Fill fill) {
        out.push_back({ name, std::move(ne), fill, DADE_TYPE_F32 });
    }
    // [kernel, in, out]: each output reads kernel · in inputs
    void conv(const std::string & p, int64_t kernel, int64_t in, int64_t o, bool bias = true) {
        out.push_back({ p + ".weight", { kernel, in, o }, Fill::Fan, DADE_TYPE_F16, kernel * in });
        if (bias) {
            f32(p + ".bias", { o }, Fill::Bias);
        }
    }
    void linear(const std::string & p, int64_t in, int64_t o, bool bias = true) {
        f32(p + ".weight", { in, o }, Fill::Weight);
        if (bias) {
            f32(p + ".bias", { o }, Fill::Bias);
        }
    }
    void norm(const std::string & p, int64_t c) {
        f32(p + ".weight", { c }, Fill::NormOne);
        f32(p + ".bias", { c }, Fill::Bias);
    }
    // alpha is used as stored and divides: kept away from zero
    void snake(const std::string & p, int64_t c) { f32(p + ".alpha", { 1, c, 1 }, Fill::Scalar); }
    // log-scale alpha and beta near 0, the two 12-tap filters
    void activation(const std::string & p, int64_t c) {
        f32(p + ".act.alpha", { c }, Fill::Bias);
        f32(p + ".act.beta", { c }, Fill::Bias);
        out.push_back({ p + ".upsample.filter", { 12, 1, 1 }, Fill::Fan, DADE_TYPE_F32, 6 });
        out.push_back({ p + ".downsample.lowpass.filter", { 12, 1, 1 }, Fill::Fan, DADE_TYPE_F32, 12 });
    }
};

void h3_avae_encoder(H3AudioVaeList & l) {
    const int32_t strides[] = { 2, 4, 4, 5, 5 };
    l.conv("encoder.block.0", 7, 1, 64);
    int64_t c = 64;
    for (int i = 1; i <= 5; ++i) {
        const int64_t     h = c;
        const std::string b = "encoder.block." + std::to_string(i);
        c *= 2;
        for (int u = 0; u < 3; ++u) {
            const std::string r = b + ".block." + std::to_string(u);
            l.snake(r + ".block.0", h);
            l.conv(r + ".block.1", 7, h, h);
            l.snake(r + ".block.2", h);
            l.conv(r + ".block.3", 1, h, h);
        }
        l.snake(b + ".block.3", h);
        l.conv(b + ".block.4", 2 * strides[i - 1], h, c);
    }
    l.snake("encoder.block.6", c);
    l.conv("encoder.block.7", 3, c, c);

    const std::string p = "pre_block.";
    l.norm(p + "norm1", 2048);
    l.linear(p + "attn.qkv", 2048, 6144, false);
    l.linear(p + "attn.proj", 32, 32);
    for (const char * v : { "q_bias", "zero_k_bias", "v_bias" }) {
        l.f32(p + "attn." + v, { 2048 }, Fill::Bias);
    }
    l.linear(p + "proj", 2048, 32);
    l.norm(p + "norm3", 2048);
    l.norm(p + "norm2", 32);
    l.norm(p + "mlp.norm", 32);
    l.linear(p + "mlp.w0", 32, 64);
    l.linear(p + "mlp.w1", 32, 64);
    l.linear(p + "mlp.w2", 64, 32);
    l.conv("mean_proj", 1, 32, 32);
    l.conv("logs_proj", 1, 32, 32);
}

void h3_avae_vocoder(H3AudioVaeList & l) {
    const int32_t kernels[] = { 9, 9, 4, 4, 4, 4, 4 };
    const int32_t rates[]   = { 5, 5, 2, 2, 2, 2, 2 };
    const int     rk[]      = { 3, 7, 11 };
    const std::string p     = "decoder.";
    l.conv(p + "conv_pre", 7, 2048, 1024);
    int64_t in = 1024;
    for (int i = 0; i < 7; ++i) {
        const int64_t     c = int64_t(512) >> i;
        const std::string u = p + "ups." + std::to_string(i) + ".0";
        // [kernel, out, in]: each output sample reads about kernel / rate taps of every input channel
        l.out.push_back({ u + ".weight", { kernels[i], c, in }, Fill::Fan, DADE_TYPE_F32,
                          in * ((kernels[i] + rates[i] - 1) / rates[i]) });
        l.f32(u + ".bias", { c }, Fill::Bias);
        for (int j = 0; j < 3; ++j) {
            const std::string r = p + "resblocks." + std::to_string(3 * i + j);
            for (int a = 0; a < 3; ++a) {
                l.activation(r + ".activations." + std::to_string(2 * a), c);
                l.activation(r + ".activations." + std::to_string(2 * a + 1), c);
                l.conv(r + ".convs1." + std::to_string(a), rk[j], c, c);
                l.conv(r + ".convs2." + std::to_string(a), rk[j], c, c);
            }
        }
        in = c;
    }
    l.activation(p + "activation_post", 8);
    // drawn larger than unit gain, so the waveform fills about half the range
    l.out.push_back({ p + "conv_post.weight", { 7, 8, 1 }, Fill::Fan, DADE_TYPE_F16, 1 });
}

}  // namespace

std::vector<FixtureTensor> minimax_h3_audio_vae_tensors(bool with_encoder) {
    H3AudioVaeList l;
    if (with_encoder) {
        h3_avae_encoder(l);
    }
    l.conv("dec_in_proj", 1, 32, 2048);
    h3_avae_vocoder(l);
    l.f32("latents_mean", { 32 }, Fill::Bias);
    l.f32("latents_std", { 32 }, Fill::Scalar);
    return l.out;
}

std::vector<FixtureTensor> minimax_h3_refiner_tensors(const MiniMaxH3RefinerFixture & f) {
    const std::string          p  = "model.diffusion_model.";
    const int64_t              h  = f.hidden, hd = f.heads * f.head_dim;
    std::vector<FixtureTensor> out = {
        { p + "condition_proj.weight", { f.text, h } },
        { p + "condition_proj.bias", { h }, Fill::Bias },
        { p + "token_refiner.final_norm.weight", { h }, Fill::NormOne },
    };
    for (int32_t i = 0; i < f.blocks; ++i) {
        const std::string b = p + "token_refiner.blocks." + std::to_string(i) + ".";
        out.push_back({ b + "norm1.weight", { h }, Fill::NormOne });
        out.push_back({ b + "norm2.weight", { h }, Fill::NormOne });
        out.push_back({ b + "attn.qkv_proj.weight", { h, 3 * hd } });
        out.push_back({ b + "attn.q_norm.weight", { f.head_dim }, Fill::NormOne });
        out.push_back({ b + "attn.k_norm.weight", { f.head_dim }, Fill::NormOne });
        out.push_back({ b + "attn.out_proj.weight", { hd, h } });
        out.push_back({ b + "mlp.fc1.weight", { h, 2 * f.ffn } });
        out.push_back({ b + "mlp.fc2.weight", { f.ffn, h } });
    }
    return out;
}

std::vector<FixtureSet> minimax_h3_audio_vae_fixture_sets() {
    FixtureFile refiner;
    refiner.file_name = "minimax-h3-tr.safetensors";
    refiner.tensors   = minimax_h3_refiner_tensors(MiniMaxH3RefinerFixture{});
    refiner.seed      = 121;

    FixtureFile file;
    file.file_name = "minimax-h3-avae.safetensors";
    file.tensors   = minimax_h3_audio_vae_tensors(true);
    file.seed      = 250;
    // the vision stage's tower: Qwen3-VL-32B's patch, block count and
    // output width around a narrow trunk
    LLMVisionFixture tower = llm_vision_fixture(1);
    tower.num_layers       = 27;
    tower.hidden_size      = 64;  // sixteen heads of 4
    tower.num_heads        = 16;
    tower.out_hidden_size  = 5120;
    tower.deepstack        = { 8, 16, 24 };
    FixtureFile vision;
    vision.file_name = "minimax-h3-vis.safetensors";
    vision.tensors   = llm_vision_tensors(tower, "text_encoders.llm");
    vision.seed      = 122;
    return { { "minimax-h3-avae", { file } }, { "minimax-h3-tr", { refiner } }, { "minimax-h3-vis", { vision } } };
}

}  // namespace dv_fixture
