// The Ming-Image records of halden's fixture writer: the Z-Image fixture's
// trunk without pad tokens, its timestep embedder of hidden width 1024,
// with fused or split attention projections, and the "ming-image" set of
// both forms.
#include "halden_fixtures.h"

#include <algorithm>
#include <string>
#include <vector>

namespace dv_fixture {

// Edits the Z-Image list in passing instead of building its own, so a change to `z_image_tensors`
// carries over here; the name matches below depend on its naming.
std::vector<FixtureTensor> ming_image_tensors(const ZImageFixture & f, const std::string & prefix, bool split) {
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    std::vector<FixtureTensor> out;
    auto ends = [](const std::string & s, const std::string & tail) {
        // The length check must come first: for a shorter name the unsigned subtraction would wrap
        // and `compare` would throw.
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (FixtureTensor & t : z_image_tensors(f, prefix)) {
        if (t.name == p + "cap_pad_token" || t.name == p + "x_pad_token") {
            continue;
        }
        if (t.name == p + "t_embedder.mlp.0.weight") {
            // Only the shapes change; fill and type stay as listed. The embedder runs 256 to 1024
            // to min(hidden, 256), so a hidden width of 64 ends at 64 and one of 512 at 256.
            t.ne = { 256, 1024 };
        } else if (t.name == p + "t_embedder.mlp.0.bias") {
            t.ne = { 1024 };
        } else if (t.name == p + "t_embedder.mlp.2.weight") {
            t.ne = { 1024, std::min<int64_t>(f.hidden, 256) };
        }
        if (split && ends(t.name, ".attention.qkv.weight")) {
            // Keeps everything up to and including ".attention.", to which the new names are
            // added.
            const std::string b = t.name.substr(0, t.name.size() - std::string("qkv.weight").size());
            // The three projections take the fused tensor's place in the list. Keys and values are
            // sized by `kv_heads`, so with fewer of those than `heads` they are narrower than the
            // queries.
            out.push_back({ b + "to_q.weight", { f.hidden, f.heads * f.head_dim }, Fill::Weight });
            out.push_back({ b + "to_k.weight", { f.hidden, f.kv_heads * f.head_dim }, Fill::Weight });
            out.push_back({ b + "to_v.weight", { f.hidden, f.kv_heads * f.head_dim }, Fill::Weight });
            continue;
        }
        // A pure rename: shape and fill are the same in both forms.
        if (split && ends(t.name, ".attention.out.weight")) {
            t.name = t.name.substr(0, t.name.size() - std::string("out.weight").size()) + "to_out.0.weight";
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<FixtureSet> ming_image_fixture_sets() {
    FixtureSet set;
    set.name = "ming-image";
    // Both forms share the default fixture and the seed, so their records differ only in the
    // attention projections.
    for (bool split : { true, false }) {
        FixtureFile dit;
        dit.file_name = split ? "ming-image-split.safetensors" : "ming-image-fused.safetensors";
        dit.tensors   = ming_image_tensors(ZImageFixture{}, "", split);
        dit.seed      = 101;
        set.files.push_back(std::move(dit));
    }
    return { set };
}

} // namespace dv_fixture
