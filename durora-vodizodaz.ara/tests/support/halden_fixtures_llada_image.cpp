// The LLaDA-Image records of halden's fixture writer: the tiny transformer
// (Z-Image blocks with split projections and norms without weights, the
// three embedders and pad tokens, the SigVQ refiner) and the "llada-image"
// set of its file.
#include "halden_fixtures.h"

#include <algorithm>
#include <string>
#include <vector>

namespace dv_fixture {

// The embedders bring each input to the hidden width, the refiners and main layers keep it, and
// the final layer returns to the channel count. The helpers add the prefix themselves and take
// bare names.
std::vector<FixtureTensor> llada_image_dit_tensors(const LLaDAImageDiTFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    // t is the width of the conditioning vector that the modulation layers read: hidden size 128
    // gives 128, and from 256 upwards it stays at 256.
    const int64_t              h = f.hidden, t = std::min<int64_t>(h, 256);
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    // The norm at index 0 acts on the raw feature width, before the linear layer at index 1
    // changes it to h.
    auto embedder = [&](const std::string & name, int64_t in) {
        out.push_back({ p + name + ".0.weight", { in }, Fill::NormOne });
        linear(name + ".1", in, h, true);
    };
    auto block = [&](const std::string & b, bool modulated) {
        // heads * head_dim need not equal h; to_out.0 brings the result back to h for the residual
        // sum. In the feed-forward w1 and w3 widen, and w2 narrows.
        linear(b + ".attention.to_q", h, f.heads * f.head_dim, false);
        linear(b + ".attention.to_k", h, f.kv_heads * f.head_dim, false);
        linear(b + ".attention.to_v", h, f.kv_heads * f.head_dim, false);
        linear(b + ".attention.to_out.0", f.heads * f.head_dim, h, false);
        linear(b + ".feed_forward.w1", h, f.ffn_hidden, false);
        linear(b + ".feed_forward.w2", f.ffn_hidden, h, false);
        linear(b + ".feed_forward.w3", h, f.ffn_hidden, false);
        // Four vectors of width h per block. The noise refiner and the main layers carry them; the
        // context and sigvq refiners take no conditioning.
        if (modulated) {
            linear(b + ".adaLN_modulation.0", t, 4 * h, true);
        }
    };
    linear("x_embedder", f.channels, h, true);
    linear("t_embedder.mlp.0", 256, std::min<int64_t>(h, 1024), true);
    linear("t_embedder.mlp.2", std::min<int64_t>(h, 1024), 256, true);
    embedder("cap_embedder", f.cap_feat_dim);
    embedder("semantic_embedder", f.semantic_feat_dim);
    embedder("sigvq_embedder", f.semantic_feat_dim);
    // The pad tokens have width h because they stand in for tokens that have already passed an
    // embedder.
    for (const char * n : { "cap_pad_token", "x_pad_token", "sigvq_pad_token" }) {
        out.push_back({ p + n, { h }, Fill::Embedding });
    }
    for (int64_t i = 0; i < f.refiners; ++i) {
        block("noise_refiner." + std::to_string(i), true);
        block("context_refiner." + std::to_string(i), false);
        block("sigvq_refiner." + std::to_string(i), false);
    }
    for (int64_t i = 0; i < f.layers; ++i) {
        block("layers." + std::to_string(i), true);
    }
    linear("final_layer.linear", h, f.channels, true);
    linear("final_layer.adaLN_modulation.1", t, h, true);
    return out;
}

std::vector<FixtureSet> llada_image_fixture_sets() {
    FixtureSet set;
    set.name = "llada-image";
    FixtureFile dit;
    dit.file_name = "llada-image-diffusion-model.safetensors";
    // Default record and empty prefix, so the names start directly with "x_embedder" and the like.
    dit.tensors   = llada_image_dit_tensors(LLaDAImageDiTFixture{}, "");
    dit.seed      = 99;
    set.files.push_back(std::move(dit));
    return { set };
}

} // namespace dv_fixture
