// The DFlash draft rows of the tiny-model kit: a draft for a target of the
// same width and vocabulary (the kit's qwen3 row with that vocabulary),
// whose feature rows join the target's inputs of the layers in
// target_layers. Without its own token table and head the draft borrows the
// target's; a head of its own has one row per draft token of its d2t map
// (a borrowed head already spans the target's vocabulary, so no map).
#include "tiny_model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace gguf_test_files {

// Builds the metadata keys and tensor list of small draft models whose arch is dflash or eagle3.
// tiny_dflash_row sets the starting sizes in a TinyModel, tiny_dflash_kv writes its keys into a
// GgufBuilder, and tiny_dflash_tensors returns the matching tensor specs. Both of the latter
// branch first on arch, then on dflash_variant, and read the same TinyModel fields, so a changed
// condition or width in one usually needs the same change in the other. The dsv4 and dsv41
// variants hand their layers to separate functions.
bool tiny_is_dflash_row(const std::string & arch) { return arch == "dflash" || arch == "eagle3"; }

namespace {

// One list feeds both the joined names and the check, so a new variant is added here once. A name
// listed here without a branch of its own, such as base, passes tiny_dflash_kv with just the
// common keys.
const char * const k_variants[] = { "base", "dflash2", "vevediro", "dspark", "ml4", "dsv4", "dsv41" };

} // namespace

std::string tiny_dflash_variants() {
    std::string s;
    for (const char * v : k_variants) {
        // The separator goes in front of every name but the first, giving base|dflash2|vevediro
        // and so on with no trailing bar.
        s += (s.empty() ? "" : "|") + std::string(v);
    }
    return s;
}

bool tiny_dflash_variant_known(const std::string & v) {
    for (const char * k : k_variants) {
        if (v == k) {
            return true;
        }
    }
    return false;
}

// Needs m.arch to be set already, and overwrites these three fields, so a caller's own layer
// count, vocabulary or head must be set afterwards.
void tiny_dflash_row(TinyModel & m) {
    m.n_layer     = m.arch == "eagle3" ? 1 : 2;
    m.n_vocab     = 64;
    m.with_output = false;
}

void tiny_dflash_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string a = m.arch;
    // With no target layers the key is left out altogether rather than written as an empty array.
    if (!m.target_layers.empty()) {
        b.set_arr_i32(a + ".target_layers", m.target_layers);
    }
    if (a == "eagle3") {
        // An eagle_target of 0 or less means the target is as wide as the draft.
        // tiny_eagle3_tensors uses the same fallback for the input width of fc.weight, and the two
        // must agree.
        b.set_u32(a + ".target_hidden_size", uint32_t(m.eagle_target > 0 ? m.eagle_target : m.n_embd));
        b.set_bool(a + ".norm_before_residual", m.eagle_norm_residual);
        b.set_bool(a + ".norm_before_fc", m.eagle_norm_fc);
        // Leaving here means eagle3 gets no block size, and its dflash_variant is never checked.
        return;
    }
    b.set_u32(a + ".block_size", uint32_t(m.block_size));
    if (m.dflash_variant == "dflash2") {
        b.set_u32(a + ".conv_kernel_size", uint32_t(m.conv_kernel));
        b.set_u32(a + ".conv_group_size", uint32_t(m.conv_group));
        b.set_u32(a + ".selector_rank", uint32_t(m.selector_rank));
        b.set_u32(a + ".selector_top_k", uint32_t(m.selector_top_k));
    } else if (m.dflash_variant == "vevediro") {
        tiny_vevediro_kv(b, m);
    }
    // Three kinds of draft can carry the dspark parts: the variant itself, or ml4 and the dsv4
    // pair by their own flags. tiny_dflash_tensors repeats this condition for the weights, which
    // it adds even when dspark_anchor is empty and no key is written.
    if (m.dflash_variant == "dspark" || (m.dflash_variant == "ml4" && m.ml4_dspark) ||
        (tiny_dflash_is_dsv4(m) && m.dsv4_dspark)) {
        if (!m.dspark_anchor.empty()) {
            b.set_str(a + ".sample_from_anchor", m.dspark_anchor);
        }
    }
    if (m.dflash_variant == "ml4") {
        // one key head: the normed latent, then the rotated part
        const uint32_t key = uint32_t(m.ml4_lora + m.ml4_rope);
        b.set_u32(a + ".attention.head_count_kv", 1);
        // The key is as wide as a row of attn_kv_a_mqa.weight: with ml4_lora 24 and ml4_rope 8
        // both are 32.
        b.set_u32(a + ".attention.key_length", key);
        b.set_u32(a + ".attention.value_length", uint32_t(m.ml4_lora));
        b.set_u32(a + ".rope.dimension_count", uint32_t(m.ml4_rope));
        b.set_u32(a + ".attention.kv_lora_rank", uint32_t(m.ml4_lora));
        // This is the width of one query head, ml4_nope + ml4_rope, which tiny_dflash_tensors
        // calls dk and multiplies by the head count for attn_q.weight.
        b.set_u32(a + ".attention.key_length_mla", uint32_t(m.ml4_nope + m.ml4_rope));
        b.set_u32(a + ".attention.value_length_mla", uint32_t(m.ml4_dv));
        b.set_u32(a + ".attention.sliding_window", uint32_t(m.ml4_window));
    } else if (tiny_dflash_is_dsv4(m)) {
        tiny_dflash_dsv4_kv(b, m);
    } else if (!tiny_dflash_variant_known(m.dflash_variant)) {
        // The variant is checked last, so the builder already holds the common keys when this
        // throws.
        throw std::invalid_argument("the tiny-model kit has no DFlash variant '" + m.dflash_variant + "'");
    }
}

namespace {

TensorSpec weight(const TinyModel & m, const std::string & name, std::vector<int64_t> ne) {
    return tiny_mat(m, name, std::move(ne));
}

// Norms, biases and convolution bases stay F32 whatever the model's settings, while weight()
// passes the model on to tiny_mat.
TensorSpec vec(const std::string & name, std::vector<int64_t> ne) {
    return tiny_tensor(name, DADE_TYPE_F32, std::move(ne));
}

// The draft's d2t map: entry j holds the target id (5 j + 3) mod n_vocab.
// A layer's feed-forward part: its norm, gate, up and down weights.
void ffn_tensors(std::vector<TensorSpec> & out, const TinyModel & m, const std::string & blk) {
    // The input width comes first in each shape: gate and up go from E to F and down returns from
    // F to E, hence its swapped sizes.
    const int64_t E = m.n_embd, F = m.n_ff;
    out.push_back(vec(blk + "ffn_norm.weight", { E }));
    out.push_back(weight(m, blk + "ffn_gate.weight", { E, F }));
    out.push_back(weight(m, blk + "ffn_up.weight", { E, F }));
    out.push_back(weight(m, blk + "ffn_down.weight", { F, E }));
}

// With a vocabulary of 64 the entries run 3, 8, 13, and j = 13 wraps from 68 to 4. As 5 and 64
// share no factor, no target id repeats within the first 64 entries.
TensorSpec d2t_map(const TinyModel & m) {
    TensorSpec d{ "d2t", DADE_TYPE_I64, { m.n_d2t }, false };
    d.bytes.resize(size_t(m.n_d2t) * sizeof(int64_t));
    for (int64_t j = 0; j < m.n_d2t; ++j) {
        const int64_t id = (5 * j + 3) % m.vocab_size();
        // The spec holds raw bytes, so each id is copied in as eight bytes in the host's order.
        std::memcpy(d.bytes.data() + size_t(j) * sizeof(int64_t), &id, sizeof(int64_t));
    }
    return d;
}

// EAGLE-3's one decoder layer over the joined token embedding and feature
// row, its fusion of the three target rows and its head.
std::vector<TensorSpec> tiny_eagle3_tensors(const TinyModel & m) {
    const int64_t E  = m.n_embd;
    const int64_t hd = m.head_dim();
    const int64_t V  = m.vocab_size();
    // Width of the joined target rows: three layers of a target 48 wide give 144. The count is
    // held at 1 or more so that an empty target_layers still gives a matrix of nonzero width.
    const int64_t T  = (m.eagle_target > 0 ? m.eagle_target : E) * int64_t(std::max<size_t>(1, m.target_layers.size()));
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) { return weight(m, name, std::move(ne)); };
    std::vector<TensorSpec> out;
    // The map is tied to an own head, since its entries name the rows of output.weight; n_d2t
    // alone adds nothing.
    if (m.with_output && m.n_d2t > 0) {
        out.push_back(d2t_map(m));
    }
    out.push_back(mat("fc.weight", { T, E }));
    if (m.eagle_norm_fc) {
        // This norm covers the joined rows before fc, so it is T wide, where the DFlash tensor of
        // the same name is E wide.
        out.push_back(vec("enc.output_norm.weight", { T }));
    }
    out.push_back(vec("output_norm.weight", { E }));
    if (m.with_output) {
        out.push_back(mat("output.weight", { E, m.n_d2t > 0 ? m.n_d2t : V }));
    }
    if (m.own_embd) {
        // The token table keeps all V rows even when the head is cut down to n_d2t.
        out.push_back(mat("token_embd.weight", { E, V }));
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        out.push_back(vec(blk + "attn_norm.weight", { E }));
        out.push_back(vec(blk + "attn_norm_2.weight", { E }));
        // Queries, keys and values read two rows of width E side by side, each with its own norm
        // above; attn_output returns to E for the feed-forward part.
        out.push_back(mat(blk + "attn_q.weight", { 2 * E, hd * m.n_head }));
        out.push_back(mat(blk + "attn_k.weight", { 2 * E, hd * m.n_head_kv }));
        out.push_back(mat(blk + "attn_v.weight", { 2 * E, hd * m.n_head_kv }));
        out.push_back(mat(blk + "attn_output.weight", { hd * m.n_head, E }));
        ffn_tensors(out, m, blk);
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

} // namespace

std::vector<TensorSpec> tiny_dflash_tensors(const TinyModel & m) {
    if (m.arch == "eagle3") {
        return tiny_eagle3_tensors(m);
    }
    const int64_t   E  = m.n_embd;
    const int64_t   hd = m.head_dim();
    const int64_t   V  = m.vocab_size();
    const int64_t   F  = m.n_ff;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) { return weight(m, name, std::move(ne)); };
    std::vector<TensorSpec> out;
    if (m.own_embd) {
        out.push_back(mat("token_embd.weight", { E, V }));
    }
    if (m.with_output && m.n_d2t > 0) {
        out.push_back(d2t_map(m));
    }
    if (m.dflash_variant == "dspark" || (m.dflash_variant == "ml4" && m.ml4_dspark) ||
        (tiny_dflash_is_dsv4(m) && m.dsv4_dspark)) {
        const int64_t R = m.dspark_rank;
        // The second factor has one row per token the head can score, the first one per vocabulary
        // token. With V = 64 and n_d2t = 40, an own head gives 64 and 40 rows; a borrowed head
        // gives 64 and 64, whatever n_d2t says.
        const int64_t D = m.with_output && m.n_d2t > 0 ? m.n_d2t : V;
        out.push_back(mat("markov_w1.weight", { R, V }));
        out.push_back(mat("markov_w2.weight", { R, D }));
        if (m.dspark_conf) {
            out.push_back(mat("conf_proj.weight", { R + E, 1 }));
            out.push_back(vec("conf_proj.bias", { 1 }));
        }
        if (m.dspark_rnn) {
            out.push_back(mat("joint_proj.weight", { E + 2 * R, 3 * R }));
            out.push_back(vec("joint_proj.bias", { 3 * R }));
        }
    }
    const bool dflash2 = m.dflash_variant == "dflash2";
    if (m.dflash_variant == "vevediro") {
        tiny_vevediro_tensors(out, m);
    }
    // vevediro can share the convolution tensors through vv_conv, but the selector matrices belong
    // to dflash2 alone.
    if (dflash2 || (m.dflash_variant == "vevediro" && m.vv_conv)) {
        if (dflash2) {
            out.push_back(mat("selector_predecessor.weight", { m.selector_rank, V }));
            out.push_back(mat("selector_successor.weight", { m.selector_rank, V }));
            out.push_back(mat("selector_hidden.weight", { E, m.selector_rank }));
        }
        const int64_t K = m.conv_kernel;
        // One projected value per channel group, kernel step and each of the two slices in the
        // base: E = 64, groups of 16 and a kernel of 3 give 4 * 3 * 2 = 24. The division drops any
        // remainder, so conv_group must be nonzero and should divide E.
        const int64_t P = (E / m.conv_group) * K * 2;
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string blk = "blk." + std::to_string(il) + ".";
            TensorSpec ab = vec(blk + "attn_conv_base", { E, K, 2 });
            TensorSpec fb = vec(blk + "ffn_conv_base", { E, K, 2 });
            // Set before the push_back calls, which copy the specs; a later change would not reach
            // the list.
            ab.scale = fb.scale = 0.5f;
            out.push_back(ab);
            out.push_back(mat(blk + "attn_conv_proj.weight", { E, P }));
            out.push_back(fb);
            out.push_back(mat(blk + "ffn_conv_proj.weight", { E, P }));
        }
    }
    // (a file without target layers, which the load refuses, still holds one)
    out.push_back(mat("fc.weight", { E * std::max<int64_t>(1, int64_t(m.target_layers.size())), E }));
    out.push_back(vec("enc.output_norm.weight", { E }));
    out.push_back(vec("output_norm.weight", { E }));
    if (m.with_output) {
        out.push_back(mat("output.weight", { E, m.n_d2t > 0 ? m.n_d2t : V }));
    }
    if (tiny_dflash_is_dsv4(m)) {
        const std::vector<TensorSpec> layers = tiny_dflash_dsv4_tensors(m);
        // Each path out of this function appends extra_tensors itself, after its own tensors, so a
        // new early return has to do so too.
        out.insert(out.end(), layers.begin(), layers.end());
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (m.dflash_variant == "ml4") {
        const int64_t H = m.n_head, lora = m.ml4_lora, r = m.ml4_rope, dk = m.ml4_nope + m.ml4_rope;
        // A block of 4 gets 3 mask rows; the lower limit of 1 keeps a block of 1 from giving an
        // empty tensor. The type is then forced to F16, overriding what mat chose.
        TensorSpec    mask = mat("mask_embd.weight", { E, std::max<int64_t>(1, m.block_size - 1) });
        mask.type          = DADE_TYPE_F16;
        out.push_back(mask);
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string blk = "blk." + std::to_string(il) + ".";
            out.push_back(vec(blk + "attn_norm.weight", { E }));
            out.push_back(mat(blk + "attn_q.weight", { E, H * dk }));
            out.push_back(mat(blk + "attn_kv_a_mqa.weight", { E, lora + r }));
            out.push_back(vec(blk + "attn_kv_a_norm.weight", { lora }));
            // The third size holds one matrix per query head, expanding the single shared latent.
            // The key matrix lists the head's width first and the value matrix the latent's, so
            // the two are laid out in opposite directions.
            out.push_back(mat(blk + "attn_k_b.weight", { m.ml4_nope, lora, H }));
            out.push_back(mat(blk + "attn_v_b.weight", { lora, m.ml4_dv, H }));
            out.push_back(mat(blk + "attn_output.weight", { H * m.ml4_dv, E }));
            ffn_tensors(out, m, blk);
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk  = "blk." + std::to_string(il) + ".";
        // A layer named in no_v_layers gets no attn_v.weight. Repeated entries, or ones past the
        // last layer, change nothing.
        bool              no_v = false;
        for (int l : m.no_v_layers) {
            no_v = no_v || l == il;
        }
        out.push_back(vec(blk + "attn_norm.weight", { E }));
        out.push_back(mat(blk + "attn_q.weight", { E, hd * m.n_head }));
        out.push_back(mat(blk + "attn_k.weight", { E, hd * m.n_head_kv }));
        if (!no_v) {
            out.push_back(mat(blk + "attn_v.weight", { E, hd * m.n_head_kv }));
        }
        out.push_back(mat(blk + "attn_output.weight", { hd * m.n_head, E }));
        // The query and key norms span one head's width, so all heads of a layer share them.
        out.push_back(vec(blk + "attn_q_norm.weight", { hd }));
        out.push_back(vec(blk + "attn_k_norm.weight", { hd }));
        out.push_back(vec(blk + "ffn_norm.weight", { E }));
        // The same four tensors as in ffn_tensors, but with down before up, so calling that helper
        // here would change the order in the list.
        out.push_back(mat(blk + "ffn_gate.weight", { E, F }));
        out.push_back(mat(blk + "ffn_down.weight", { F, E }));
        out.push_back(mat(blk + "ffn_up.weight", { E, F }));
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

} // namespace gguf_test_files
