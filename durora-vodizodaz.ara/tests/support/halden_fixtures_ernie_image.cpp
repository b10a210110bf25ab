// The Ernie-Image records of halden's fixture writer: the tiny transformer,
// hand-listed (a layer list with gaps leaves the missing layers out).
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

std::vector<FixtureTensor> ernie_image_tensors(const ErnieImageFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    const int64_t              D = f.hidden, hd = f.hidden / f.heads, P = f.patch;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    out.push_back({ p + "x_embedder.proj.weight", { P, P, f.channels, D }, Fill::Fan });
    out.push_back({ p + "x_embedder.proj.bias", { D }, Fill::Bias });
    if (f.text_dim != D) {
        linear("text_proj", f.text_dim, D, false);
    }
    linear("time_embedding.linear_1", D, D, true);
    linear("time_embedding.linear_2", D, D, true);
    linear("adaLN_modulation.1", D, 6 * D, true);
    std::vector<int64_t> layers = f.layer_list;
    if (layers.empty()) {
        for (int64_t i = 0; i < f.layers; ++i) {
            layers.push_back(i);
        }
    }
    for (int64_t i : layers) {
        const std::string b = "layers." + std::to_string(i);
        out.push_back({ p + b + ".adaLN_sa_ln.weight", { D }, Fill::NormOne });
        out.push_back({ p + b + ".adaLN_mlp_ln.weight", { D }, Fill::NormOne });
        for (const char * n : { ".self_attention.to_q", ".self_attention.to_k", ".self_attention.to_v" }) {
            linear(b + n, D, D, false);
        }
        out.push_back({ p + b + ".self_attention.norm_q.weight", { hd }, Fill::NormOne });
        out.push_back({ p + b + ".self_attention.norm_k.weight", { hd }, Fill::NormOne });
        linear(b + ".self_attention.to_out.0", D, D, false);
        linear(b + ".mlp.gate_proj", D, f.ffn, false);
        linear(b + ".mlp.up_proj", D, f.ffn, false);
        linear(b + ".mlp.linear_fc2", f.ffn, D, false);
    }
    linear("final_norm.linear", D, 2 * D, true);
    linear("final_linear", D, f.channels * P * P, true);
    return out;
}

} // namespace dv_fixture
