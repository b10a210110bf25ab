// Double- and single-stream blocks.
//
// Both rotate queries and keys with the joint sequence's table (text rows
// first; one fused node with the chain's bits where the backend runs it) and
// attend through the runner context's attention with the heads
// already split. The single-stream block's queries, keys, values and MLP
// input are views of one linear1 product, and the attention output and the
// activated MLP meet in one concatenation so that linear2 is one product.
#include "model/diffusion/flux/flux_blocks.h"

#include "core/dade_extend.h"
#include "model/common/rope.h"

namespace Flux {

namespace {

// Reads six consecutive rows as two records of three, the first for the attention step and the
// second for the MLP. From first_row 126 they are 126 to 128 and 129 to 131.
std::vector<ModulationOut> distilled_records(dade_context * ctx, dade_tensor * vec, int64_t first_row) {
    std::vector<ModulationOut> out(2);
    for (int r = 0; r < 2; ++r) {
        const int64_t base = first_row + 3 * r;
        out[r] = { distilled_row(ctx, vec, base), distilled_row(ctx, vec, base + 1), distilled_row(ctx, vec, base + 2) };
    }
    return out;
}

// Only queries and keys are rotated; values carry content and stay as they are. q, k and pe must
// list the tokens in the same order, which is the caller's duty.
dade_tensor * attend(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * v, dade_tensor * pe,
                     dade_tensor * mask, int64_t heads) {
    q = Rope::apply_rope_fused(ctx, q, pe, true);
    k = Rope::apply_rope_fused(ctx, k, pe, true);
    return dade_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 1.0f, nullptr);
}

} // namespace

// -- DoubleStreamBlock --

DoubleStreamBlock::DoubleStreamBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, int idx, bool qkv_bias,
                                     bool prune_mod, bool share_modulation, bool mlp_proj_bias, bool use_yak_mlp,
                                     bool use_mlp_silu_act) :
    prune_mod(prune_mod),
    idx(idx) {
    // At a width of 3072 and a ratio of 3 the MLP is 9216 wide; a fractional product is cut, not
    // rounded.
    const int64_t mlp_hidden = mlp_hidden_size(hidden_size, mlp_ratio);
    // A pruned or shared block has no modulation children. A shared block that is not pruned must
    // therefore be given both record lists, since forward would otherwise look for a child that
    // was never made.
    if (!prune_mod && !share_modulation) {
        blocks["img_mod"] = std::make_shared<Modulation>(hidden_size, true);
        blocks["txt_mod"] = std::make_shared<Modulation>(hidden_size, true);
    }
    // Both streams get the same set of children under their own prefix. The keys are part of the
    // stored tensor names, so renaming one loses its weights.
    for (const char * stream : { "img", "txt" }) {
        const std::string s = stream;
        blocks[s + "_norm1"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
        blocks[s + "_norm2"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
        blocks[s + "_attn"]  = std::make_shared<SelfAttention>(hidden_size, num_heads, qkv_bias, mlp_proj_bias);
        if (use_yak_mlp) {
            blocks[s + "_mlp"] = std::make_shared<YakMLP>(hidden_size, mlp_hidden, mlp_proj_bias);
        } else {
            blocks[s + "_mlp"] = std::make_shared<MLP>(hidden_size, mlp_hidden, use_mlp_silu_act, mlp_proj_bias);
        }
    }
}

std::vector<ModulationOut> DoubleStreamBlock::get_distil_img_mod(DADERunnerContext * ctx, dade_tensor * vec) {
    // Each block owns six rows per stream: for idx 2 the image rows start at 114 + 12 = 126.
    return distilled_records(ctx->dade_ctx, vec, kDistilledImageBase + 6 * int64_t(idx));
}

std::vector<ModulationOut> DoubleStreamBlock::get_distil_txt_mod(DADERunnerContext * ctx, dade_tensor * vec) {
    // For idx 2 the text rows start at 228 + 12 = 240.
    return distilled_records(ctx->dade_ctx, vec, kDistilledTextBase + 6 * int64_t(idx));
}

// Normalises and modulates each stream, attends once over the joined tokens, cuts the result apart
// again and gives each stream its own gated residual steps.
std::pair<dade_tensor *, dade_tensor *> DoubleStreamBlock::forward(DADERunnerContext * ctx, dade_tensor * img,
                                                                   dade_tensor * txt, dade_tensor * vec,
                                                                   dade_tensor * pe, dade_tensor * mask,
                                                                   std::vector<ModulationOut> img_mods,
                                                                   std::vector<ModulationOut> txt_mods) {
    dade_context * c = ctx->dade_ctx;
    // The two streams are decided separately, so a caller may pass records for one and let the
    // block derive the other's. A list that is passed needs two records.
    if (img_mods.empty()) {
        img_mods = prune_mod ? get_distil_img_mod(ctx, vec)
                             : Modulation::unpack(c, child<Modulation>(*this, "img_mod")->forward_packed(ctx, vec), true);
    }
    if (txt_mods.empty()) {
        txt_mods = prune_mod ? get_distil_txt_mod(ctx, vec)
                             : Modulation::unpack(c, child<Modulation>(*this, "txt_mod")->forward_packed(ctx, vec), true);
    }
    // Record 0 serves the attention step and record 1 the MLP. These are references into the
    // by-value lists, which live until the function returns.
    const ModulationOut & im1 = img_mods[0];
    const ModulationOut & im2 = img_mods[1];
    const ModulationOut & tm1 = txt_mods[0];
    const ModulationOut & tm2 = txt_mods[1];

    auto img_attn = child<SelfAttention>(*this, "img_attn");
    auto txt_attn = child<SelfAttention>(*this, "txt_attn");
    // The child is a YakMLP or an MLP depending on the constructor's switch, so it is fetched
    // through the base both share.
    auto img_mlp  = std::dynamic_pointer_cast<UnaryBlock>(blocks["img_mlp"]);
    auto txt_mlp  = std::dynamic_pointer_cast<UnaryBlock>(blocks["txt_mlp"]);

    dade_tensor * a  = modulate(c, child<LayerNorm>(*this, "img_norm1")->forward(ctx, img), im1.shift, im1.scale);
    auto          iq = img_attn->pre_attention(ctx, a);
    dade_tensor * b  = modulate(c, child<LayerNorm>(*this, "txt_norm1")->forward(ctx, txt), tm1.shift, tm1.scale);
    auto          tq = txt_attn->pre_attention(ctx, b);

    // Axis 2 counts the tokens, after head width and heads. Text goes first to match the rows of
    // pe and the offsets of the views below.
    dade_tensor * q = dade_concat(c, tq[0], iq[0], 2);
    dade_tensor * k = dade_concat(c, tq[1], iq[1], 2);
    dade_tensor * v = dade_concat(c, tq[2], iq[2], 2);
    dade_tensor * attn = attend(ctx, q, k, v, pe, mask, q->ne[1]);  // [hidden, L_txt + L_img, N]

    // Both lengths are read before img and txt are reassigned, and they fix where the joint result
    // is split.
    const int64_t L_txt   = txt->ne[1];
    const int64_t L_img   = img->ne[1];
    // The streams are windows on the attention result, without a copy: with 512 text tokens, text
    // covers rows 0 to 511 and the image starts at byte 512 * nb[1].
    dade_tensor * txt_out = dade_view_3d(c, attn, attn->ne[0], L_txt, attn->ne[2], attn->nb[1], attn->nb[2], 0);
    dade_tensor * img_out = dade_view_3d(c, attn, attn->ne[0], L_img, attn->ne[2], attn->nb[1], attn->nb[2],
                                         size_t(L_txt) * attn->nb[1]);

    // The gate scales the attention output before it is added, so a gate of zero leaves the stream
    // unchanged. The MLP step below reads the updated img, so the two cannot be swapped.
    img = dade_add(c, img, dade_mul(c, img_attn->post_attention(ctx, img_out), im1.gate));
    img = dade_add(c, img,
                   dade_mul(c,
                            img_mlp->forward(ctx, modulate(c, child<LayerNorm>(*this, "img_norm2")->forward(ctx, img),
                                                           im2.shift, im2.scale)),
                            im2.gate));
    // Same two steps for the text, with its own weights and records.
    txt = dade_add(c, txt, dade_mul(c, txt_attn->post_attention(ctx, txt_out), tm1.gate));
    txt = dade_add(c, txt,
                   dade_mul(c,
                            txt_mlp->forward(ctx, modulate(c, child<LayerNorm>(*this, "txt_norm2")->forward(ctx, txt),
                                                           tm2.shift, tm2.scale)),
                            tm2.gate));
    return { img, txt };
}

// -- SingleStreamBlock --

SingleStreamBlock::SingleStreamBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, int idx, float,
                                     bool prune_mod, bool share_modulation, bool mlp_proj_bias, bool use_yak_mlp,
                                     bool use_mlp_silu_act) :
    num_heads(num_heads),
    hidden_size(hidden_size),
    mlp_hidden_dim(mlp_hidden_size(hidden_size, mlp_ratio)),
    prune_mod(prune_mod),
    idx(idx),
    use_yak_mlp(use_yak_mlp),
    use_mlp_silu_act(use_mlp_silu_act),
    mlp_mult_factor(use_yak_mlp || use_mlp_silu_act ? 2 : 1) {
    // One product yields queries, keys, values and MLP input: at width 3072, MLP width 9216 and
    // factor 2 that is 9216 + 18432 = 27648 values a token.
    blocks["linear1"] =
        std::make_shared<Linear>(hidden_size, hidden_size * 3 + mlp_mult_factor * mlp_hidden_dim, mlp_proj_bias);
    // Counts the MLP width once even when linear1 produced it twice, because the gated activations
    // fold two halves into one: 3072 + 9216 = 12288 in the same example.
    blocks["linear2"]  = std::make_shared<Linear>(hidden_size + mlp_hidden_dim, hidden_size, mlp_proj_bias);
    // Queries and keys are normalised per head, hence the width of one head.
    blocks["norm"]     = std::make_shared<QKNorm>(hidden_size / num_heads);
    blocks["pre_norm"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    // As in the double block, a shared block without pruning depends on the caller's records.
    if (!prune_mod && !share_modulation) {
        blocks["modulation"] = std::make_shared<Modulation>(hidden_size, false);
    }
}

dade_tensor * SingleStreamBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * vec,
                                         dade_tensor * pe, dade_tensor * mask, std::vector<ModulationOut> mods) {
    dade_context * c = ctx->dade_ctx;
    ModulationOut  m;
    // Records from the caller win over both other sources, even in a pruned block, and only the
    // first is read.
    if (!mods.empty()) {
        m = mods[0];
    } else if (prune_mod) {
        // Block 4 reads rows 12, 13 and 14. With 38 blocks the rows end at 113, just below the
        // image base of 114.
        const int64_t r = 3 * int64_t(idx);
        m = { distilled_row(c, vec, r), distilled_row(c, vec, r + 1), distilled_row(c, vec, r + 2) };
    } else {
        // The single block has one step and so one record, where the double block unpacks two.
        m = Modulation::unpack(c, child<Modulation>(*this, "modulation")->forward_packed(ctx, vec), false)[0];
    }

    dade_tensor * a = modulate(c, child<LayerNorm>(*this, "pre_norm")->forward(ctx, x), m.shift, m.scale);
    dade_tensor * t = child<Linear>(*this, "linear1")->forward(ctx, a);

    const int64_t D  = hidden_size / num_heads;
    const size_t  es = dade_element_size(t);
    // Reads a slice of each token's row as heads without copying: neighbouring heads lie D values
    // apart, while tokens keep the full row stride of t. Offsets are counted in values and turned
    // into bytes here.
    auto view = [&](int64_t offset) {
        return dade_view_4d(c, t, D, num_heads, t->ne[1], t->ne[2], size_t(D) * es, t->nb[1], t->nb[2],
                            size_t(offset) * es);
    };
    auto          norm = child<QKNorm>(*this, "norm");
    // Queries, keys and values start at 0, hidden_size and 2 * hidden_size of each row. Values are
    // not normalised.
    dade_tensor * q    = norm->query_norm(ctx, view(0));
    dade_tensor * k    = norm->key_norm(ctx, view(hidden_size));
    dade_tensor * attn = attend(ctx, q, k, view(2 * hidden_size), pe, mask, q->ne[1]);

    // The MLP input is the rest of the row after the three attention parts, two MLP widths long
    // when the activation is gated.
    dade_tensor * mlp = dade_view_3d(c, t, mlp_mult_factor * mlp_hidden_dim, t->ne[1], t->ne[2], t->nb[1], t->nb[2],
                                     size_t(3 * hidden_size) * es);
    if (use_yak_mlp) {
        mlp = dade_ext_silu_act(c, mlp, false);
    } else if (use_mlp_silu_act) {
        mlp = dade_ext_silu_act(c, mlp, true);
    } else {
        // The in-place GELU works on a contiguous copy; run on the view it would write into the
        // linear1 product that the attention views also read.
        mlp = dade_gelu_inplace(c, dade_cont(c, mlp));
    }
    // Joined along the features, attention first; linear2's weights expect that order.
    dade_tensor * o = child<Linear>(*this, "linear2")->forward(ctx, dade_concat(c, attn, mlp, 0));
    // One gated residual covers attention and MLP together, so a zero gate switches the whole
    // block off.
    return dade_add(c, x, dade_mul(c, o, m.gate));
}

} // namespace Flux
