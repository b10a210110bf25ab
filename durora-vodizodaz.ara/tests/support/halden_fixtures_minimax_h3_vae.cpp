// The MiniMax-H3 video autoencoder's fixture file: its causal convolutions
// stored as [kw, kh, kt, in * out] in F16, the decoder's linears in F32.
#include "halden_fixtures.h"

namespace dv_fixture {

// Builds the tensor list of the video autoencoder and wraps it into a one-file fixture set. Three
// lambdas append weight and bias records to one shared vector, so the list keeps the order of the
// calls: the optional encoder, the post_quant_conv, then the transformer decoder. The prefix gets
// its dot once at the top, and an empty prefix leaves the names bare. The set function passes a
// default record through the same path and describes it in a JSON config.
std::vector<FixtureTensor> minimax_h3_vae_tensors(const MiniMaxH3VaeFixture & f, const std::string & prefix) {
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    std::vector<FixtureTensor> out;
    auto conv = [&](const std::string & name, int64_t in, int64_t o, int64_t k) {
        // The folded last dimension hides the input count, so the fan-in is handed over
        // explicitly: a 3-wide kernel over 24 inputs gives 27 * 24 = 648.
        out.push_back({ name + ".weight", { k, k, k, in * o }, Fill::Fan, DADE_TYPE_F16, k * k * k * in });
        out.push_back({ name + ".bias", { o }, Fill::Bias });
    };
    auto norm = [&](const std::string & name, int64_t c) {
        out.push_back({ name + ".weight", { c }, Fill::NormOne });
        out.push_back({ name + ".bias", { c }, Fill::Bias });
    };
    auto linear = [&](const std::string & name, int64_t in, int64_t o) {
        out.push_back({ name + ".weight", { in, o } });
        out.push_back({ name + ".bias", { o }, Fill::Bias });
    };
    if (f.encoder) {
        const std::string e    = p + "encoder.";
        const int         mult[6] = { 1, 2, 2, 4, 4, 8 };
        conv(e + "conv_in", 3, f.base, 3);
        int64_t ch = f.base;
        for (int i = 0; i < 6; ++i) {
            const int64_t     o = f.base * mult[i];
            const std::string l = e + "down." + std::to_string(i) + ".";
            for (int j = 0; j < 2; ++j) {
                const std::string b  = l + "block." + std::to_string(j) + ".";
                // Only the first block of a level sees the previous level's width; the second
                // already runs at this level's width.
                const int64_t     in = j == 0 ? ch : o;
                norm(b + "norm1", in);
                conv(b + "conv1", in, o, 3);
                norm(b + "norm2", o);
                conv(b + "conv2", o, o, 3);
                // The 1-wide shortcut exists only where the width changes. With multipliers 1, 2,
                // 2, 4, 4, 8 that is block 0 of levels 1, 3 and 5.
                if (in != o) {
                    conv(b + "nin_shortcut", in, o, 1);
                }
            }
            // Levels 0 to 3 end in a downsampling convolution; levels 4 and 5 have none.
            if (i < 4) {
                conv(l + "downsample.conv", o, o, 3);
            }
            ch = o;
        }
        norm(e + "norm_out", ch);
        conv(e + "conv_out", ch, 48, 3);
        conv(p + "quant_conv", 48, 48, 1);
    }
    // Written with or without the encoder, since it leads into the decoder; its 24 channels are
    // half of the encoder's 48.
    conv(p + "post_quant_conv", 24, 24, 1);
    const std::string d = p + "decoder.";
    const int64_t     h = f.hidden;
    linear(d + "x_embedder", 24, h);
    for (int32_t i = 0; i < f.blocks; ++i) {
        const std::string b = d + "transformer_blocks." + std::to_string(i) + ".";
        out.push_back({ b + "norm1.weight", { h }, Fill::NormOne });
        out.push_back({ b + "norm2.weight", { h }, Fill::NormOne });
        linear(b + "attn.to_qkv", h, 3 * h);
        linear(b + "attn.to_out", h, h);
        // w1 yields twice the width that w2 reads, so two ffn-wide halves share one matrix.
        linear(b + "ff.w1", h, 2 * f.ffn);
        linear(b + "ff.w2", f.ffn, h);
        out.push_back({ b + "scale1", { h }, Fill::Scalar });
        out.push_back({ b + "scale2", { h }, Fill::Scalar });
    }
    norm(d + "norm_out", h);
    linear(d + "proj_out", h, 3072);
    out.push_back({ d + "register_tokens", { h, 4 }, Fill::Embedding });
    out.push_back({ d + "mask_token", { h }, Fill::Embedding });
    return out;
}

std::vector<FixtureSet> minimax_h3_vae_fixture_sets() {
    const MiniMaxH3VaeFixture f;
    FixtureFile               vae;
    vae.file_name   = "minimax-h3-vae.safetensors";
    vae.tensors     = minimax_h3_vae_tensors(f, "first_stage_model");
    vae.seed        = 159;
    // The prefix is spelled out again in the JSON and has to stay equal to the one given to the
    // tensor names above.
    vae.config_json = "{\"base\": " + std::to_string(f.base) + ", \"hidden\": " + std::to_string(f.hidden) +
                      ", \"ffn\": " + std::to_string(f.ffn) + ", \"blocks\": " + std::to_string(f.blocks) +
                      ", \"prefix\": \"first_stage_model\"}";
    return { { "minimax-h3-vae", { vae } } };
}

} // namespace dv_fixture
