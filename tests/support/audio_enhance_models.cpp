// Weight files of the speech-enhancement families for the audio engine's
// tests. DeepFilterNet2's tensor list is derived here once from the graph
// builders' naming rules (the trained network's names): a convolution block
// has a causal padding layer first when its time kernel exceeds 1, a
// grouped convolution is followed by a pointwise one when its kernel is
// larger than 1 × 1, and a batch norm of four tensors comes last.
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "audio_weights.h"

namespace audio_weights {

namespace {

// Collects tensors in `out` in call order. `scale` reaches only what goes through add; tensors
// from add_values take their range from their own two arguments, so DeepFilterNet2's weight_scale
// leaves its norms and inverse ERB bank unchanged.
struct Builder {
    float scale;
    std::vector<ValuedWeight> out;

    // Dividing by the root of the fan-in keeps a weighted sum at about its inputs' spread whatever
    // the layer's width: at scale 1 a fan-in of 256 gives 1 / 16 = 0.0625. The fan-in must be
    // positive, and it is the caller's figure, not derived from the shape.
    void add(const std::string & name, std::vector<int64_t> shape, int64_t fan_in) {
        ValuedWeight w = scaled({name, "F32", std::move(shape)}, scale / std::sqrt(float(fan_in)));
        out.push_back(std::move(w));
    }
    // Maps each generated value v to a + b * v, so `a` is the centre and `b` the half-width of the
    // range. The values are made from w.weight, which has to hold the final name and shape by
    // then.
    void add_values(const std::string & name, std::vector<int64_t> shape, float a, float b) {
        ValuedWeight w{{name, "F32", std::move(shape)}, {}};
        w.values = values_of(w.weight);
        for (float & v : w.values) v = a + b * v;
        out.push_back(std::move(w));
    }
    // The centres 1 and 0 keep the norm close to an identity. With v in [-1, 1) the running
    // variance lies in [0.5, 1.5), so it stays positive under a square root.
    void norm(const std::string & p, int64_t c) {
        add_values(p + ".weight", {c}, 1.0f, 0.2f);
        add_values(p + ".bias", {c}, 0.0f, 0.1f);
        add_values(p + ".running_mean", {c}, 0.0f, 0.1f);
        add_values(p + ".running_var", {c}, 1.0f, 0.5f);
    }
    // The convolution block's tensors for an input of `in` channels.
    void conv_block(const std::string & p, int64_t in, int64_t out_channels, int64_t kt, int64_t kf) {
        // The group count is the greatest common divisor of both channel counts. For 2 to 64
        // channels it is 2, which makes the first kernel {64, 1, kt, kf}; for 64 to 1 it is 1, an
        // ungrouped kernel {1, 64, kt, kf}.
        const int64_t groups = std::gcd(in, out_channels);
        // The padding layer has no tensors but takes up index 0, so with a time kernel of 2 or
        // more the first stored name ends in ".1.weight". The index has to be right, as it is part
        // of the tensor's name.
        int64_t i = kt >= 2 ? 1 : 0;
        add(p + "." + std::to_string(i) + ".weight", {out_channels, in / groups, kt, kf}, in / groups * kt * kf);
        // Both conditions count. A 64 to 64 block with a 1 × 1 kernel has 64 groups yet gets no
        // pointwise kernel, so its norm sits at index 1; with a 1 × 3 kernel the pointwise one
        // takes index 1 and the norm index 2.
        if (groups >= 2 && std::max(kt, kf) >= 2) {
            ++i;
            add(p + "." + std::to_string(i) + ".weight", {out_channels, out_channels, 1, 1}, out_channels);
        }
        norm(p + "." + std::to_string(i + 1), out_channels);
    }
    // Unlike conv_block, the indices are fixed at 0, 1 and 2: no padding slot, and the pointwise
    // kernel is present for any `c`. The first kernel has one input channel per group, and its
    // scale uses a fan-in of 2, about 0.71 at scale 1.
    void conv_transpose(const std::string & p, int64_t c) {
        add(p + ".0.weight", {c, 1, 1, 3}, 2);
        add(p + ".1.weight", {c, c, 1, 1}, c);
        norm(p + ".2", c);
    }
    // Splits the features into 8 groups with a matrix each: 3072 to 512 becomes {8, 384, 64} with
    // a fan-in of 384. Both sizes must be multiples of 8, since integer division would silently
    // drop a remainder.
    void grouped_linear(const std::string & name, int64_t in, int64_t out_features) {
        add(name, {8, in / 8, out_features / 8}, in / 8);
    }
    // The grouped input projection brings any `in` to the fixed hidden size of 256, so all layers
    // share the same shapes. The 768 rows are 3 × 256, the three parts of a GRU stacked in one
    // matrix. An empty `out_weight` means no output projection, and `out_features` is then
    // ignored.
    void gru(const std::string & p, int64_t in, int layers, const std::string & out_weight, int64_t out_features) {
        grouped_linear(p + ".linear_in.0.weight", in, 256);
        for (int l = 0; l < layers; ++l) {
            const std::string s = "_l" + std::to_string(l);
            add(p + ".gru.weight_ih" + s, {768, 256}, 256);
            add(p + ".gru.weight_hh" + s, {768, 256}, 256);
            add(p + ".gru.bias_ih" + s, {768}, 256);
            add(p + ".gru.bias_hh" + s, {768}, 256);
        }
        if (!out_weight.empty()) grouped_linear(out_weight, 256, out_features);
    }
    void head(const std::string & p) {
        add(p + ".0.weight", {1, 256}, 256);
        add(p + ".0.bias", {1}, 256);
    }
};

}  // namespace

std::vector<ValuedWeight> deepfilternet2_weights(const DeepFilterNet2Fixture & fixture) {
    Builder b{fixture.weight_scale, {}};
    b.conv_block("enc.erb_conv0", 1, 64, 3, 3);
    b.conv_block("enc.erb_conv1", 64, 64, 1, 3);
    b.conv_block("enc.erb_conv2", 64, 64, 1, 3);
    b.conv_block("enc.erb_conv3", 64, 64, 1, 3);
    b.conv_block("enc.df_conv0", 2, 64, 3, 3);
    b.conv_block("enc.df_conv1", 64, 64, 1, 3);
    b.grouped_linear("enc.df_fc_emb.0.weight", 3072, 512);
    b.gru("enc.emb_gru", 1024, 1, "", 0);
    b.head("enc.lsnr_fc");
    b.gru("erb_dec.emb_gru", 256, 2, "erb_dec.emb_gru.linear_out.0.weight", 512);
    // With a 1 × 1 kernel and 64 groups each of these blocks comes down to a {64, 1, 1, 1} kernel
    // at index 0 and the four norm tensors at index 1.
    for (const char * p : {"erb_dec.conv3p", "erb_dec.conv2p", "erb_dec.conv1p", "erb_dec.conv0p"}) {
        b.conv_block(p, 64, 64, 1, 1);
    }
    b.conv_block("erb_dec.convt3", 64, 64, 1, 3);
    b.conv_transpose("erb_dec.convt2", 64);
    b.conv_transpose("erb_dec.convt1", 64);
    // The greatest common divisor of 64 and 1 is 1, so this is a plain convolution: kernel {1, 64,
    // 1, 3} at index 0 and a one-channel norm at index 1.
    b.conv_block("erb_dec.conv0_out", 64, 1, 1, 3);
    b.gru("df_dec.df_gru", 256, 2, "", 0);
    b.head("df_dec.df_fc_a");
    b.grouped_linear("df_dec.df_out.0.weight", 256, 960);
    // The time kernel of 5 puts the first kernel at index 1. 64 and 10 share 2 groups, giving {10,
    // 32, 5, 1} with a fan-in of 160, then a pointwise {10, 10, 1, 1} at index 2 and the norm at
    // index 3.
    b.conv_block("df_dec.df_convp", 64, 10, 5, 1);
    // The inverse ERB bank is read only as a host copy: values in [0, 1).
    b.add_values("mask.erb_inv_fb", {32, 481}, 0.5f, 0.5f);
    // `b.out` is a member, not a local variable, so a plain return would copy every tensor; the
    // explicit move avoids that.
    return std::move(b.out);
}

// An empty `architecture` leaves the metadata list empty instead of storing an empty entry. The
// file name is fixed, so a second call with the same `dir` targets the same path.
std::filesystem::path write_deepfilternet2_model_dir(const std::filesystem::path & dir,
                                                     const std::vector<ValuedWeight> & weights,
                                                     const std::string & architecture) {
    const std::filesystem::path path = dir / "deepfilternet2.safetensors";
    engine::io::SafeTensorMetadata metadata;
    if (!architecture.empty()) metadata.push_back({"architecture", architecture});
    write_safetensors(path, weights, metadata);
    return path;
}

// Returns a reference into the caller's vector, so a test can change a tensor in place before
// writing the file. Growing or reordering the vector afterwards makes the reference invalid. The
// first match wins, and an unknown name throws.
ValuedWeight & find_weight(std::vector<ValuedWeight> & weights, const std::string & name) {
    for (ValuedWeight & w : weights) {
        if (w.weight.name == name) return w;
    }
    throw std::runtime_error("fixture has no weight " + name);
}

}  // namespace audio_weights

namespace audio_weights {

namespace {

// GTCRN's tensors in the loader's order of blocks.
struct GtcrnBuilder {
    Builder b{1.0f, {}};

    // `kernel` is laid out as outputs, inputs per group, height, width. Fan-in and output count
    // are read first because the kernel is moved into add: {16, 24, 1, 1} gives a fan-in of 24 and
    // a bias of 16 values. `stream` changes the kernel's name, not its shape or the bias's name.
    void conv(const std::string & p, const std::string & piece, bool stream, std::vector<int64_t> kernel) {
        const int64_t fan_in = kernel[1] * kernel[2] * kernel[3];
        const int64_t out = kernel[0];
        b.add(p + piece + (stream ? ".__stream_weight" : ".weight"), std::move(kernel), fan_in);
        b.add_values(p + piece + ".bias", {out}, 0.0f, 0.1f);
    }
    void bn(const std::string & p, int64_t c) {
        b.add_values(p + ".__bn_scale", {c}, 1.0f, 0.2f);
        b.add_values(p + ".__bn_bias", {c}, 0.0f, 0.1f);
    }
    // A one-value slope between 0.2 and 0.3, shared by all channels of its activation.
    void slope(const std::string & name) { b.add_values(name, {1}, 0.25f, 0.05f); }
    // The input width is fixed at 8 while the hidden size `h` varies; the first dimension is 3 * h
    // for the GRU's three stacked parts.
    void gru(const std::string & p, int64_t h) {
        b.add(p + ".weight_ih_l0", {3 * h, 8}, 8);
        b.add(p + ".bias_ih_l0", {3 * h}, h);
        b.add(p + ".weight_hh_l0", {3 * h, h}, h);
        b.add(p + ".bias_hh_l0", {3 * h}, h);
    }
    // The input width is fixed at 16, so whatever feeds this layer has to deliver 16 features; the
    // GRU sizes chosen in gt_block and dpgrnn do.
    void dense(const std::string & p, int64_t out) {
        b.add(p + ".weight", {out, 16}, 16);
        b.add(p + ".bias", {out}, 16);
    }
    // `last` leaves out the activation's slope, as the final decoder block has none. Two groups
    // halve the kernel's input side: 16 to 16 channels gives {16, 8, 1, 5} and a fan-in of 40.
    void conv_block(const std::string & p, int64_t in, int64_t out, int64_t groups, bool stream, bool last) {
        conv(p, ".conv", stream, {out, in / groups, 1, 5});
        bn(p + ".bn", out);
        if (!last) slope(p + ".act.weight");
    }
    // The second pointwise norm has no slope after it, unlike the first two norms. The attention
    // GRU has a hidden size of 16 to match dense's fixed input, and its dense layer returns to 8,
    // the channel count of point_conv2.
    void gt_block(const std::string & p, bool stream) {
        conv(p, ".point_conv1", stream, {16, 24, 1, 1});
        conv(p, ".point_conv2", stream, {8, 16, 1, 1});
        bn(p + ".point_bn1", 16);
        slope(p + ".point_act.weight");
        conv(p, ".depth_conv", stream, {16, 1, 3, 3});
        bn(p + ".depth_bn", 16);
        slope(p + ".depth_act.weight");
        bn(p + ".point_bn2", 8);
        gru(p + ".tra.att_gru", 16);
        dense(p + ".tra.att_fc", 8);
    }
    void dpgrnn(const std::string & p) {
        // Two GRUs, each with a reverse partner, of hidden size 4 yield 4 × 4 = 16 features for
        // intra_fc. The inter pair below has no reverse partners and reaches the same 16 with 2 ×
        // 8.
        for (const char * r : {".rnn1", ".rnn2", ".rnn1_reverse", ".rnn2_reverse"}) gru(p + ".intra_rnn" + r, 4);
        dense(p + ".intra_fc", 16);
        b.add_values(p + ".intra_ln.weight", {33, 16}, 1.0f, 0.2f);
        b.add_values(p + ".intra_ln.bias", {33, 16}, 0.0f, 0.1f);
        for (const char * r : {".rnn1", ".rnn2"}) gru(p + ".inter_rnn" + r, 8);
        dense(p + ".inter_fc", 16);
        b.add_values(p + ".inter_ln.weight", {33, 16}, 1.0f, 0.2f);
        b.add_values(p + ".inter_ln.bias", {33, 16}, 0.0f, 0.1f);
    }
};

}  // namespace

std::vector<ValuedWeight> gtcrn_weights() {
    GtcrnBuilder g;
    // The fan-ins of 3 and 1 are far below the matrices' input sizes of 192 and 64, so the values
    // are larger than a dense layer's would be: about 0.58 here rather than 0.07.
    g.b.add("erb.erb_fc.weight", {64, 192}, 3);
    g.b.add("erb.ierb_fc.weight", {192, 64}, 1);
    g.conv_block("encoder.en_convs.0", 9, 16, 1, false, false);
    g.conv_block("encoder.en_convs.1", 16, 16, 2, false, false);
    for (int i = 2; i <= 4; ++i) g.gt_block("encoder.en_convs." + std::to_string(i), false);
    g.dpgrnn("dpgrnn1");
    g.dpgrnn("dpgrnn2");
    // From here on `stream` is true, so the decoder's kernels are stored as "__stream_weight",
    // while the encoder's carry the plain name. The biases are named alike on both sides.
    for (int i = 0; i <= 2; ++i) g.gt_block("decoder.de_convs." + std::to_string(i), true);
    g.conv_block("decoder.de_convs.3", 16, 16, 2, true, false);
    g.conv_block("decoder.de_convs.4", 16, 2, 1, true, true);
    return std::move(g.b.out);
}

std::filesystem::path write_gtcrn_checkpoint(const std::filesystem::path & dir, const std::string & name,
                                             const std::vector<ValuedWeight> & weights) {
    const std::filesystem::path path = dir / name;
    write_safetensors(path, weights);
    return path;
}

}  // namespace audio_weights

namespace audio_weights {

std::vector<ValuedWeight> rnnoise_weights() {
    Builder b{1.0f, {}};
    b.add("conv1.weight", {128, 65, 3}, 65 * 3);
    b.add("conv1.bias", {128}, 65 * 3);
    b.add("conv2.weight", {384, 128, 3}, 128 * 3);
    b.add("conv2.bias", {384}, 128 * 3);
    // Each GRU has 384 inputs and 384 hidden units, hence 3 × 384 = 1152 rows. The output layers
    // below take 1536 = 4 × 384 features, four times the width of one GRU.
    for (const char * g : {"gru1", "gru2", "gru3"}) {
        const std::string p = g;
        b.add(p + ".weight_ih_l0", {1152, 384}, 384);
        b.add(p + ".bias_ih_l0", {1152}, 384);
        b.add(p + ".weight_hh_l0", {1152, 384}, 384);
        b.add(p + ".bias_hh_l0", {1152}, 384);
    }
    b.add("dense_out.weight", {32, 1536}, 1536);
    b.add("dense_out.bias", {32}, 1536);
    b.add("vad_dense.weight", {1, 1536}, 1536);
    b.add("vad_dense.bias", {1}, 1536);
    return std::move(b.out);
}

std::filesystem::path write_rnnoise_model(const std::filesystem::path & dir, const std::vector<ValuedWeight> & weights) {
    const std::filesystem::path path = dir / "rnnoise10Gb_15.safetensors";
    write_safetensors(path, weights);
    return path;
}

}  // namespace audio_weights

namespace audio_weights {

// Appends one layer to the caller's list and leaves what is already there alone, so it can be
// called repeatedly with different prefixes. The tensors gather in a local builder first and are
// moved over at the end.
void add_zipformer_layer_weights(std::vector<ValuedWeight> & out, const std::string & prefix) {
    Builder b{1.0f, {}};
    const auto linear = [&](const std::string & name, int64_t o, int64_t i) {
        b.add(prefix + "." + name + ".weight", {o, i}, i);
        b.add(prefix + "." + name + ".bias", {o}, i);
    };
    linear("self_attn_weights.in_proj", 112, 64);
    // Added directly because it has no bias, which the `linear` helper would create.
    b.add(prefix + ".self_attn_weights.linear_pos.weight", {16, 24}, 24);
    const std::pair<const char *, int64_t> ffs[] = {{"feed_forward1", 192}, {"feed_forward2", 256}, {"feed_forward3", 320}};
    for (const auto & [name, hidden] : ffs) {
        linear(std::string(name) + ".in_proj", hidden, 64);
        linear(std::string(name) + ".out_proj", 64, hidden);
    }
    // The input projection's 144 outputs are 3 × 48, while the output projection takes 48.
    linear("nonlin_attention.in_proj", 144, 64);
    linear("nonlin_attention.out_proj", 64, 48);
    for (const char * name : {"self_attn1", "self_attn2"}) {
        linear(std::string(name) + ".in_proj", 32, 64);
        linear(std::string(name) + ".out_proj", 64, 32);
    }
    for (const char * name : {"conv_module1", "conv_module2"}) {
        const std::string p = std::string(name);
        linear(p + ".in_proj", 128, 64);
        // One input channel per output makes the fan-in just the 15 taps. The kernel has 64
        // channels against in_proj's 128 outputs, so those are halved in between.
        b.add(prefix + "." + p + ".depthwise_conv.weight", {64, 1, 15}, 15);
        b.add(prefix + "." + p + ".depthwise_conv.bias", {64}, 15);
        linear(p + ".out_proj", 64, 64);
    }
    // The range 0.3 to 0.9 stays inside 0 to 1, so the bypass remains a true mix of its two
    // branches.
    b.add_values(prefix + ".bypass_mid.bypass_scale", {64}, 0.6f, 0.3f);
    b.add_values(prefix + ".bypass.bypass_scale", {64}, 0.6f, 0.3f);
    b.add_values(prefix + ".norm.log_scale", {1}, 0.0f, 0.2f);
    b.add_values(prefix + ".norm.bias", {64}, 0.0f, 0.1f);
    for (ValuedWeight & w : b.out) out.push_back(std::move(w));
}

std::vector<ValuedWeight> zipenhancer_weights(int64_t dense_channels) {
    Builder b{1.0f, {}};
    const auto conv = [&](const std::string & p, int64_t out, int64_t in, int64_t kh, int64_t kw) {
        b.add(p + ".weight", {out, in, kh, kw}, in * kh * kw);
        b.add(p + ".bias", {out}, in * kh * kw);
    };
    const auto norm_prelu = [&](const std::string & norm, const std::string & prelu, int64_t c) {
        b.add_values(norm + ".weight", {c}, 1.0f, 0.2f);
        b.add_values(norm + ".bias", {c}, 0.0f, 0.1f);
        b.add_values(prelu + ".weight", {c}, 0.25f, 0.05f);
    };
    const auto dense_block = [&](const std::string & p, int64_t in) {
        // Each convolution also takes the outputs of those before it, so its input grows by
        // dense_channels: with 16 dense channels and `in` = 64 the four inputs are 64, 80, 96 and
        // 112.
        for (int i = 0; i < 4; ++i) {
            const std::string n = p + ".dense_block." + std::to_string(i);
            conv(n + ".0", dense_channels, in + i * dense_channels, 2, 3);
            norm_prelu(n + ".1", n + ".2", dense_channels);
        }
    };
    const int64_t D = dense_channels;
    conv("dense_encoder.dense_conv_1.0", D, 2, 1, 1);
    norm_prelu("dense_encoder.dense_conv_1.1", "dense_encoder.dense_conv_1.2", D);
    dense_block("dense_encoder.dense_block", D);
    conv("dense_encoder.dense_conv_2.0", 64, D, 1, 3);
    norm_prelu("dense_encoder.dense_conv_2.1", "dense_encoder.dense_conv_2.2", 64);
    // From here two lists are in use: the zipformer layers go straight to `out`, while what `b`
    // receives waits until the end. The clear is needed because a moved-from vector may hold
    // anything. So the bypass scales and decoders follow all the layers in the final list.
    std::vector<ValuedWeight> out = std::move(b.out);
    b.out.clear();
    const auto dual = [&](const std::string & e) {
        add_zipformer_layer_weights(out, e + ".f_layers.0");
        add_zipformer_layer_weights(out, e + ".t_layers.0");
        b.add_values(e + ".bypass_layers.0.bypass_scale", {64}, 0.6f, 0.3f);
        b.add_values(e + ".bypass_layers.1.bypass_scale", {64}, 0.6f, 0.3f);
    };
    for (int s = 0; s < 4; ++s) {
        const std::string e = "TSConformer.encoders." + std::to_string(s);
        // The two middle encoders carry downsampling biases and a combiner scale, and their layers
        // sit one level deeper, under ".encoder". The first and last encoders hold their layers
        // directly.
        if (s == 1 || s == 2) {
            b.add_values(e + ".downsample_t.bias", {2}, 0.0f, 1.0f);
            b.add_values(e + ".downsample_f.bias", {2}, 0.0f, 1.0f);
            b.add_values(e + ".out_combiner.bypass_scale", {64}, 0.6f, 0.3f);
            dual(e + ".encoder");
        } else {
            dual(e);
        }
    }
    for (const char * dec : {"mask_decoder", "phase_decoder"}) {
        const std::string p = dec;
        // `p` is a std::string, so this compares the text; comparing the `const char *` with a
        // literal would compare addresses.
        const std::string c = p == "mask_decoder" ? ".mask_conv" : ".phase_conv";
        dense_block(p + ".dense_block", 64);
        // The 128 outputs are twice the 64 channels of the norm and slopes that follow. The mask
        // branch then ends in one convolution, the phase branch in two parallel ones.
        conv(p + c + ".0.conv1", 128, D, 1, 3);
        norm_prelu(p + c + ".1", p + c + ".2", 64);
        if (p == "mask_decoder") {
            conv(p + c + ".3", 1, 64, 1, 2);
        } else {
            conv(p + ".phase_conv_r", 1, 64, 1, 2);
            conv(p + ".phase_conv_i", 1, 64, 1, 2);
        }
    }
    for (ValuedWeight & w : b.out) out.push_back(std::move(w));
    return out;
}

std::filesystem::path write_zipenhancer_model_dir(const std::filesystem::path & dir,
                                                  const std::vector<ValuedWeight> & weights) {
    const std::filesystem::path path = dir / "zipenhancer.safetensors";
    write_safetensors(path, weights);
    return path;
}

}  // namespace audio_weights

namespace audio_weights {

std::vector<ValuedWeight> flashsr_weights() {
    Builder b{1.0f, {}};
    b.add("conv_pre.weight", {32, 1, 7}, 7);
    b.add_values("conv_pre.bias", {32}, 0.0f, 0.1f);
    // The first pair is spelled out so that the list's element type can be deduced; {"0", 3} then
    // converts to it. Block "2" has the 11-tap kernels and comes before block "0" with 3 taps.
    for (const auto & [prefix, kernel] : {std::pair<const char *, int64_t>{"2", 11}, {"0", 3}}) {
        const std::string p = std::string("resblocks.") + prefix;
        for (int i = 0; i < 3; ++i) {
            for (const char * g : {".convs1.", ".convs2."}) {
                const std::string name = p + g + std::to_string(i);
                b.add(name + ".weight", {32, 32, kernel}, 32 * kernel);
                b.add_values(name + ".bias", {32}, 0.0f, 0.1f);
            }
        }
        // Six activations match the block's six convolutions, 3 steps × 2. Both parameters lie in
        // [0.5, 1.5), which keeps them away from zero.
        for (int j = 0; j < 6; ++j) {
            const std::string name = p + ".activations." + std::to_string(j);
            b.add_values(name + ".alpha", {1, 32, 1}, 1.0f, 0.5f);
            b.add_values(name + ".inv_beta", {1, 32, 1}, 1.0f, 0.5f);
        }
    }
    b.add_values("activation_post.alpha", {1, 32, 1}, 1.0f, 0.5f);
    b.add_values("activation_post.inv_beta", {1, 32, 1}, 1.0f, 0.5f);
    b.add("conv_post.weight", {1, 32, 7}, 32 * 7);
    // A half-band lowpass: a Hann-windowed sinc of 12 taps summing to one.
    ValuedWeight filter{{"activation_filter", "F32", {1, 1, 12}}, std::vector<float>(12)};
    double sum = 0.0;
    for (int k = 0; k < 12; ++k) {
        // Twelve taps are centred on 5.5, so `t` is never zero and the sinc needs no special case
        // for 0 / 0; the smallest |x| is 0.25. For k = 5, x = -0.25 gives a sinc of 0.900, the
        // window is 0.983 and the tap about 0.885 before normalising; k = 6 mirrors it.
        const double t = k - 5.5, x = 0.5 * t;
        const double sinc = std::sin(M_PI * x) / (M_PI * x);
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * (k + 0.5) / 12.0);
        filter.values[size_t(k)] = float(sinc * hann);
        sum += sinc * hann;
    }
    // The division has to wait for the full sum. Afterwards a constant signal passes with a gain
    // of one.
    for (float & v : filter.values) v = float(v / sum);
    b.out.push_back(std::move(filter));
    return std::move(b.out);
}

std::filesystem::path write_flashsr_model_dir(const std::filesystem::path & dir, const std::vector<ValuedWeight> & weights) {
    const std::filesystem::path path = dir / "flashsr.safetensors";
    write_safetensors(path, weights);
    return path;
}

}  // namespace audio_weights
