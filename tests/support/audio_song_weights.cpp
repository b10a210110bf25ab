// The song model's weights for the audio engine's tests: the flow model's
// velocity network and the autoencoder, each name table written out from
// its layout (for the autoencoder, encoder and decoder blocks with three
// residual units each), so that a fault in a runtime's table shows as a
// missing tensor; see audio_weights.h.
#include <cmath>
#include <cstring>

#include "audio_weights.h"

namespace audio_weights {

// Walks the encoder, unless decoder_only is set, and then the decoder, adding tensors as it goes.
// With shapes_only the names and shapes are the same but the value lists stay empty.
std::vector<ValuedWeight> oobleck_weights(const OobleckFixture & f) {
    std::vector<ValuedWeight> out;
    int conv_index = 0;
    // This lambda hides the namespace's function of the same name, so the call inside needs the
    // qualified name.
    const auto scaled = [&](const Weight & w, float scale) {
        return f.shapes_only ? ValuedWeight{w, {}} : audio_weights::scaled(w, scale);
    };
    // An empty prefix must not leave a leading dot in the name.
    auto join = [](const std::string & p, const std::string & n) { return p.empty() ? n : p + "." + n; };
    auto snake = [&](const std::string & n, int64_t C) {
        out.push_back(scaled({n + ".alpha", "F32", {C}}, 0.3f));
        out.push_back(scaled({n + ".beta", "F32", {C}}, 0.3f));
    };
    // dims as stored: [d0, d1, k]; the bias has bias_size values (none at 0).
    auto conv = [&](const std::string & n, int64_t d0, int64_t d1, int64_t k, int64_t bias_size, int64_t fan_in) {
        // In mixed mode every second convolution is weight-normed, counted over encoder and
        // decoder together. Leaving out the encoder can therefore swap the kinds in the decoder:
        // it has 7n + 2 convolutions, an odd number when n is odd.
        const bool wn = f.kernels == OobleckFixture::Kernels::weight_norm ||
                        (f.kernels == OobleckFixture::Kernels::mixed && conv_index % 2 == 1);
        conv_index++;
        const float scale = 1.0f / std::sqrt((float) (fan_in * k));
        if (wn) {
            out.push_back(scaled({n + ".weight_v", "F32", {d0, d1, k}}, 1.0f));
            ValuedWeight g = scaled(Weight{n + ".weight_g", "F32", {d0, 1, 1}}, 0.2f);
            // A weight-normed kernel is g * v / |v|. Uniform values in [-1, 1) give |v| of about
            // 0.58 times the root of d1 * k, so the factor 0.6 gives the result about the spread
            // of a plain kernel. For 64 inputs and 7 taps, g is centred on 0.6.
            const float norm = std::sqrt((float) (d1 * k)) * scale * 0.6f;
            // Varies each gain by up to a fifth around `norm`, so it stays positive. With
            // shapes_only the list is empty and the loop does nothing.
            for (float & x : g.values) x = norm * (1.0f + x);
            out.push_back(std::move(g));
        } else {
            out.push_back(scaled({n + ".weight", "F32", {d0, d1, k}}, scale));
        }
        if (bias_size > 0) out.push_back(scaled({n + ".bias", "F32", {bias_size}}, 0.1f));
    };
    auto unit = [&](const std::string & n, int64_t C) {
        snake(n + ".layers.0", C);
        conv(n + ".layers.1", C, C, 7, C, C);
        snake(n + ".layers.2", C);
        conv(n + ".layers.3", C, C, 1, C, C);
    };
    // Channel counts per level: 64 channels with multipliers 1, 2, 4, 8, 16, 32 give 64, 64, 128,
    // 256, 512, 1024, 2048. plan[n] is read below, so there must be at least as many multipliers
    // as strides.
    std::vector<int64_t> plan{f.channels};
    for (int64_t m : f.c_mults) plan.push_back(f.channels * m);
    const size_t n = f.strides.size();
    const std::string & E = f.encoder_prefix;
    const std::string & D = f.decoder_prefix;
    if (!f.decoder_only) {
        conv(join(E, "layers.0"), plan[0], f.audio_channels, 7, plan[0], f.audio_channels);
        for (size_t i = 0; i < n; i++) {
            const std::string b = join(E, "layers." + std::to_string(i + 1));
            for (int u = 0; u < 3; u++) unit(b + ".layers." + std::to_string(u), plan[i]);
            snake(b + ".layers.3", plan[i]);
            // The residual units keep the level's width; this convolution moves to the next one
            // with a kernel of twice the stride. In the song layout the last block goes from 1024
            // to 2048 with 12 taps.
            conv(b + ".layers.4", plan[i + 1], plan[i], 2 * f.strides[i], plan[i + 1], plan[i]);
        }
        snake(join(E, "layers." + std::to_string(n + 1)), plan[n]);
        conv(join(E, "layers." + std::to_string(n + 2)), f.encoder_latent_dim, plan[n], 3, f.encoder_latent_dim,
             plan[n]);
    }
    conv(join(D, "layers.0"), plan[n], f.latent_dim, 7, plan[n], f.latent_dim);
    for (size_t j = 1; j <= n; j++) {
        const std::string b = join(D, "layers." + std::to_string(j));
        // The decoder runs through the levels backwards. For the song layout j = 1 gives in =
        // 2048, o = 1024, s = 6, so the fan-in is 2048 / 6 = 341 over 12 taps. The bias has `o`
        // values although the kernel's first dimension is `in`.
        const int64_t in = plan[n - j + 1], o = plan[n - j], s = f.strides[n - j];
        snake(b + ".layers.0", in);
        // A transposed kernel [in, out, 2s] spreads each input over s
        // outputs per tap pair: its fan-in is in / s taps of 2s.
        conv(b + ".layers.1", in, o, 2 * s, o, std::max<int64_t>(1, in / s));
        for (int u = 0; u < 3; u++) unit(b + ".layers." + std::to_string(u + 2), o);
    }
    snake(join(D, "layers." + std::to_string(n + 1)), plan[0]);
    // A bias size of 0 means the last convolution stores no bias.
    conv(join(D, "layers." + std::to_string(n + 2)), f.audio_channels, plan[0], 7, 0, plan[0]);
    return out;
}

}  // namespace audio_weights

namespace audio_weights {

// Multipliers and strides pair up, six each. The strides multiply to 2 × 2 × 4 × 4 × 5 × 6 = 1920
// samples per latent frame. The encoder's 128 outputs are twice the decoder's 64 inputs.
OobleckFixture song_oobleck_fixture() {
    OobleckFixture f;
    f.channels = 64;
    f.encoder_latent_dim = 128;
    f.latent_dim = 64;
    f.c_mults = {1, 2, 4, 8, 16, 32};
    f.strides = {2, 2, 4, 4, 5, 6};
    return f;
}

std::filesystem::path write_oobleck_gguf(const std::filesystem::path & path, const OobleckFixture & fixture,
                                         dade_type kernel_type) {
    // Works on a copy with shapes_only set, so the table of names is reused without building the
    // values in memory; scale and offset describe each tensor to the writer instead.
    OobleckFixture shapes = fixture;
    shapes.shapes_only = true;
    std::vector<GgufWeight> ws;
    for (const ValuedWeight & v : oobleck_weights(shapes)) {
        const Weight & w = v.weight;
        const std::string & n = w.name;
        GgufWeight g{"vae_weights/" + n, DADE_TYPE_F32, w.shape};
        const auto ends = [&](const char * s) { return n.size() >= std::strlen(s) && n.ends_with(s); };
        if (ends(".weight") || ends(".weight_v")) {
            // `kernel_type` applies to kernels alone; gains, biases and activation parameters stay
            // F32. The suffix test keeps ".weight" from matching ".weight_v" or ".weight_g".
            g.type = kernel_type;
            g.scale = ends(".weight") ? 1.0f / std::sqrt((float) (w.shape[1] * w.shape[2])) : 1.0f;
        } else if (ends(".weight_g")) {
            // The gains lie between 0.5 and 0.7 for every layer here, without the per-layer factor
            // used in oobleck_weights.
            g.scale = 0.1f;
            g.offset = 0.6f;
        } else if (ends(".bias")) {
            g.scale = 0.1f;
        } else {  // SnakeBeta logarithms
            g.scale = 0.3f;
        }
        ws.push_back(std::move(g));
    }
    write_gguf_package(path, ws);
    return path;
}

}  // namespace audio_weights

namespace audio_weights {

// The layer names carry a "nar_" prefix, so they can share "model.layers.N" with the
// autoregressive tensors in one package. Attention widths are heads times head_dim, independent of
// the hidden size.
std::vector<ValuedWeight> doz2_flow_weights(const Doz2FlowFixture & f) {
    std::vector<ValuedWeight> out;
    const int64_t Hd = f.hidden, D = f.latent, hd = f.head_dim, I = f.intermediate;
    const int64_t Hq = f.heads * hd, Hkv = f.kv_heads * hd;
    const float s = 1.0f / std::sqrt((float) Hd);
    const auto add = [&](const std::string & name, std::vector<int64_t> shape, float scale, float offset = 0.0f) {
        ValuedWeight w = scaled({name, "F32", std::move(shape)}, scale);
        // The offset is added after scaling, so norm weights with scale 0.2 and offset 1 lie
        // around 1 and not around 0.
        for (float & x : w.values) x += offset;
        out.push_back(std::move(w));
    };
    add("vae2llm.weight", {Hd, D}, 0.35f);
    add("vae2llm.bias", {Hd}, 0.1f);
    add("time_embedder.mlp.0.weight", {Hd, 256}, 0.06f);
    add("time_embedder.mlp.0.bias", {Hd}, 0.1f);
    add("time_embedder.mlp.2.weight", {Hd, Hd}, s);
    add("time_embedder.mlp.2.bias", {Hd}, 0.1f);
    add("latent_pos_embed.pe", {f.max_latent_frames, Hd}, 0.3f);
    for (int64_t i = 0; i < f.layers; i++) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        add(p + "nar_input_layernorm.weight", {Hd}, 0.2f, 1.0f);
        add(p + "nar_self_attn.q_proj.weight", {Hq, Hd}, 2 * s);
        add(p + "nar_self_attn.k_proj.weight", {Hkv, Hd}, 2 * s);
        add(p + "nar_self_attn.v_proj.weight", {Hkv, Hd}, 2 * s);
        // This projection and down_proj scale by their own input widths, Hq and I, rather than by
        // the hidden size that `s` is built from.
        add(p + "nar_self_attn.o_proj.weight", {Hd, Hq}, 1.0f / std::sqrt((float) Hq));
        add(p + "nar_self_attn.q_norm.weight", {hd}, 0.2f, 1.0f);
        add(p + "nar_self_attn.k_norm.weight", {hd}, 0.2f, 1.0f);
        add(p + "nar_pre_mlp_layernorm.weight", {Hd}, 0.2f, 1.0f);
        add(p + "nar_mlp.gate_proj.weight", {I, Hd}, 2 * s);
        add(p + "nar_mlp.up_proj.weight", {I, Hd}, 2 * s);
        add(p + "nar_mlp.down_proj.weight", {Hd, I}, 1.0f / std::sqrt((float) I));
    }
    add("model.norm.weight", {Hd}, 0.2f, 1.0f);
    add("llm2vae.weight", {D, Hd}, s);
    add("llm2vae.bias", {D}, 0.1f);
    return out;
}

std::filesystem::path write_doz2_flow_gguf(const std::filesystem::path & path, const Doz2FlowFixture & fixture) {
    std::vector<GgufWeight> ws;
    for (ValuedWeight & v : doz2_flow_weights(fixture)) {
        // Scale 1 and offset 0 accompany the ready values. The loop variable is a non-const
        // reference so that the values can be moved out of the temporary list, which lives until
        // the loop ends.
        ws.push_back({"model_weights/" + v.weight.name, DADE_TYPE_F32, v.weight.shape, 1.0f, 0.0f, std::move(v.values)});
    }
    write_gguf_package(path, ws);
    return path;
}

}  // namespace audio_weights
