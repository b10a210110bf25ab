// The Wav2Vec2 records of halden's fixture writer: a reduced speech encoder
// in either published layout, its positional convolution under either pair
// of weight-norm names.
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

// Lists the tensors of a small Wav2Vec2 encoder in the order data passes through it: convolutional
// feature extractor, projection to the embedding width, positional convolution, transformer layers
// and a last norm. The record's flags choose between the layouts: large_layout adds biases and
// norms to the extractor, and parametrizations renames the weight-norm pair. The prefix is joined
// without a dot, so a caller has to supply its own.
std::vector<FixtureTensor> wav2vec2_tensors(const Wav2Vec2Fixture & f, const std::string & prefix) {
    static const int64_t       kKernels[7] = { 10, 3, 3, 3, 3, 2, 2 };
    std::vector<FixtureTensor> out;
    const std::string &        p = prefix;
    const int64_t              E = f.embed;
    auto linear = [&](const std::string & name, int64_t in, int64_t o) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        out.push_back({ p + name + ".bias", { o }, Fill::Bias });
    };
    auto norm = [&](const std::string & name, int64_t width) {
        out.push_back({ p + name + ".weight", { width }, Fill::NormOne });
        out.push_back({ p + name + ".bias", { width }, Fill::Bias });
    };
    // The second bound keeps the index inside the seven-entry kernel table, so a larger
    // conv_layers still writes seven.
    for (int32_t i = 0; i < f.conv_layers && i < 7; ++i) {
        const std::string c  = "feature_extractor.conv_layers." + std::to_string(i) + ".";
        const int64_t     in = i == 0 ? 1 : f.conv_dim;
        FixtureTensor     w{ p + c + "conv.weight", { kKernels[i], in, f.conv_dim }, Fill::Fan };
        // Kernel length times input channels: 10 · 1 = 10 for the first layer, and 3 · 32 = 96 for
        // the second at a conv_dim of 32.
        w.fan_in = kKernels[i] * in;
        out.push_back(w);
        if (f.large_layout) {
            out.push_back({ p + c + "conv.bias", { f.conv_dim }, Fill::Bias });
        }
        if (f.large_layout || i == 0) {
            norm(c + "layer_norm", f.conv_dim);
        }
    }
    norm("feature_projection.layer_norm", f.conv_dim);
    linear("feature_projection.projection", f.conv_dim, E);
    const std::string pc = "encoder.pos_conv_embed.conv.";
    const std::string g  = f.parametrizations ? "parametrizations.weight.original0" : "weight_g";
    const std::string v  = f.parametrizations ? "parametrizations.weight.original1" : "weight_v";
    // the same values under either pair of names
    out.push_back({ p + pc + g, { 128, 1, 1 }, Fill::Scalar, DADE_TYPE_F32, 0, {}, 0.0f, p + pc + "g" });
    // The convolution has 16 groups, so a filter reads E / 16 channels: E = 64 gives {128, 4, 64}.
    // E should be a multiple of 16, as the division drops a remainder. The last field is a name
    // that doesn't depend on the chosen pair, which keeps the values equal.
    out.push_back({ p + pc + v, { 128, E / 16, E }, Fill::Weight, DADE_TYPE_F32, 0, {}, 0.0f, p + pc + "v" });
    if (f.pos_bias) {
        out.push_back({ p + pc + "bias", { E }, Fill::Bias });
    }
    for (int32_t j = 0; j < f.layers; ++j) {
        const std::string l = "encoder.layers." + std::to_string(j) + ".";
        for (const char * n : { "q_proj", "k_proj", "v_proj", "out_proj" }) {
            linear(l + "attention." + n, E, E);
        }
        norm(l + "layer_norm", E);
        norm(l + "final_layer_norm", E);
        linear(l + "feed_forward.intermediate_dense", E, 4 * E);
        linear(l + "feed_forward.output_dense", 4 * E, E);
    }
    norm("encoder.layer_norm", E);
    return out;
}

} // namespace dv_fixture
