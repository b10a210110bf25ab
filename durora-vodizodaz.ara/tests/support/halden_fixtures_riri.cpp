// The Riri-3B records of halden's fixture writer: the model hand-listed
// under its checkpoint names (a block list with gaps leaves the missing
// blocks out).
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

// Lists the tensors of a Riri transformer from one record, in the order of the data's path:
// embedders, text layers and refiner, shared modulation, main blocks, pixel blocks and final
// layer. The helpers add the prefix to bare names. Main blocks come in two forms, two-stream ones
// with numbers below f.dual and single-stream ones from there on, and one loop writes both by
// switching suffixes and name parts.
std::vector<FixtureTensor> riri_tensors(const RiriFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p  = prefix.empty() ? "" : prefix + ".";
    // Keys and values have fewer heads than queries, so their projections end at kv and not at D:
    // a head_dim of 16 with 2 such heads gives 32.
    const int64_t              D = f.hidden, hd = f.head_dim, kv = f.head_dim * f.kv_heads, pp = f.patch * f.patch;
    const int64_t              td = f.text_dim, ph = f.pixel_dim, C = f.pixel_attn;
    // The type applies to the weight alone; a bias keeps the record's default. Only the text
    // layers and the refiner's input projection pass a type other than the F32 default.
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias, dade_type type = DADE_TYPE_F32) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight, type });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t width) {
        out.push_back({ p + name + ".weight", { width }, Fill::NormOne });
    };
    auto ffn = [&](const std::string & name, int64_t dim, int64_t hidden) {
        linear(name + ".w1", dim, hidden, false);
        linear(name + ".w2", hidden, dim, false);
        linear(name + ".w3", dim, hidden, false);
    };
    linear("s_embedder.proj", 3 * pp, D, true);
    linear("t_embedder.mlp.0", 256, D, true);
    linear("t_embedder.mlp.2", D, D, true);
    // One pass writes a pair of blocks of different widths: layer_blocks at the text encoder's
    // width td, refiner blocks at the transformer's D.
    for (int i = 0; i < 2; ++i) {
        const std::string l = "y_embedder.layer_blocks." + std::to_string(i) + ".";
        norm(l + "norm1", td);
        norm(l + "norm2", td);
        linear(l + "attn.qkv", td, 3 * td, false, f.text_type);
        linear(l + "attn.proj", td, td, true, f.text_type);
        linear(l + "mlp.0", td, f.text_mlp, true, f.text_type);
        linear(l + "mlp.2", f.text_mlp, td, true, f.text_type);
        const std::string r = "y_embedder.refiner.blocks." + std::to_string(i) + ".";
        norm(r + "norm1", D);
        norm(r + "norm2", D);
        linear(r + "attn.qkv", D, 3 * D, false);
        linear(r + "attn.proj", D, D, true);
        norm(r + "attn.q_norm", hd);
        norm(r + "attn.k_norm", hd);
        ffn(r + "mlp", D, f.mlp);
    }
    // Takes one value per text layer and gives one, so its weight is a single row of text_layers
    // numbers plus a bias.
    linear("y_embedder.layer_pool", f.text_layers, 1, true);
    linear("y_embedder.refiner.proj", td, D, true, f.text_type);
    norm("y_embedder.refiner.norm", D);
    out.push_back({ p + "y_pos_embedding", { D, f.text_tokens, 1 }, Fill::Bias });
    linear("modulation_cores.adaln_img", D, 6 * D, true);
    linear("modulation_cores.adaln_txt", D, 6 * D, true);
    std::vector<int64_t> blocks = f.block_list;
    // Without a list, all blocks from 0 to depth - 1 are written; with one, depth plays no part.
    if (blocks.empty()) {
        for (int64_t i = 0; i < f.depth; ++i) {
            blocks.push_back(i);
        }
    }
    for (int64_t i : blocks) {
        const std::string b    = "blocks." + std::to_string(i) + ".";
        // Compares the block's own number and not its place in the list, so gaps do not shift the
        // border: with dual at 2, the list { 0, 5 } gives one block of each form.
        const bool        dual = i < f.dual;
        // A two-stream block runs the body twice, a single-stream block once with an empty suffix,
        // which leaves names such as q_proj unchanged.
        for (const std::string & s : dual ? std::vector<std::string>{ "_x", "_y" } : std::vector<std::string>{ "" }) {
            const std::string a = dual ? "attn." : "";
            linear(b + a + "q_proj" + s, D, D, false);
            linear(b + a + "k_proj" + s, D, kv, false);
            linear(b + a + "v_proj" + s, D, kv, false);
            norm(b + a + "q_norm" + s, hd);
            norm(b + a + "k_norm" + s, hd);
            // The two forms differ by more than the suffix here: attn.proj_x against attn_proj.
            linear(b + (dual ? "attn.proj" + s : std::string("attn_proj")), D, D, true);
            linear(b + "attn_gate" + s, D, D, false);
            // The suffix goes before the digit, giving norm_x1 in a two-stream block and norm1 in
            // a single one.
            norm(b + "norm" + s + "1", D);
            norm(b + "norm" + s + "2", D);
            norm(b + "attn_post_norm" + s, D);
            norm(b + "mlp_post_norm" + s, D);
            ffn(b + "mlp" + s, D, f.mlp);
        }
        // The blocks hold modulation biases only; the matching matrices with 6 * D outputs exist
        // once, under modulation_cores.
        for (const char * bias : dual ? std::vector<const char *>{ "adaln_img.bias", "adaln_txt.bias" }
                                      : std::vector<const char *>{ "adaln.bias" }) {
            out.push_back({ p + b + bias, { 6 * D }, Fill::Bias });
        }
    }
    linear("pixel_embedder.proj", 3, ph, true);
    for (int64_t i = 0; i < f.pixel_depth; ++i) {
        const std::string b = "pixel_blocks." + std::to_string(i) + ".";
        norm(b + "norm1", ph);
        norm(b + "norm2", ph);
        // A whole patch of pixels is flattened for attention, and expand restores it: a patch of 4
        // with a pixel_dim of 8 gives 128 values.
        linear(b + "compress", pp * ph, C, true);
        linear(b + "expand", C, pp * ph, true);
        linear(b + "adaln", D, 4 * pp * ph, true);
        linear(b + "attn.qkv", C, 3 * C, false);
        linear(b + "attn.proj", C, C, true);
        norm(b + "attn.q_norm", f.pixel_head);
        norm(b + "attn.k_norm", f.pixel_head);
        linear(b + "mlp.fc1", ph, 4 * ph, true);
        linear(b + "mlp.fc2", 4 * ph, ph, true);
    }
    norm("final_layer.norm", ph);
    // Works on single pixels, so it ends at 3 values with no patch factor, the same 3 that
    // pixel_embedder.proj reads.
    linear("final_layer.linear", ph, 3, true);
    return out;
}

} // namespace dv_fixture
