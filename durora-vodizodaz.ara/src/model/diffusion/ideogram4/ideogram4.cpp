// Ideogram 4's configuration, position ids, rotary table and block tree.
//
// Only the block count is read from the weights: every width is the
// family's fixed one unless a caller builds the model from a configuration
// of its own, so validation checks the sizes the layers depend on before
// any tensor is declared.
#include "model/diffusion/ideogram4/ideogram4.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/common/block_count.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Ideogram4 {

using dv::dade_graph_cut::mark_graph_cut;

namespace {

constexpr float   kKeyValueScale = 1.0f / 128.0f;
// Start of the image positions on all three axes; text positions count up from 0, so the two
// ranges stay apart while the text is shorter than this.
constexpr int32_t kImageOffset   = 65536;

// Finds a sub-block by the name its constructor registered. The cast is unchecked, so T must be
// the type stored under that name; a missing name trips the assertion.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

// [dim, B] as [dim, 1, B], so that it applies to every token of its batch entry.
dade_tensor * per_token(dade_context * c, dade_tensor * v) {
    // Already in the per-token shape, so no further graph nodes are needed.
    if (dade_n_dims(v) >= 3 && v->ne[1] == 1) {
        return v;
    }
    // The batch size is derived from the element count: a [4, 2] tensor has 8 elements, 8 / 4 = 2,
    // and becomes [4, 1, 2].
    return dade_reshape_3d(c, dade_cont(c, v), v->ne[0], 1, dade_nelements(v) / v->ne[0]);
}

} // namespace

// -- configuration --

Ideogram4Config Ideogram4Config::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    Ideogram4Config   c;
    // The dot after a non-empty prefix and the match at position 0 below keep out layers of other
    // modules, such as a name that merely contains "layers." further on.
    const std::string pattern = prefix.empty() ? std::string("layers.") : prefix + ".layers.";
    int64_t           count   = 0;
    for (const auto & entry : map) {
        const std::string & name = entry.first;
        if (name.rfind(pattern, 0) != 0) {
            continue;
        }
        const size_t dot = name.find('.', pattern.size());
        if (dot == std::string::npos) {
            continue;
        }
        // The highest index plus one is kept, so the map's order has no influence: a name starting
        // with "layers.33." makes the count at least 34.
        count = std::max(count, dv::checked_block_index(name.substr(pattern.size(), dot - pattern.size()), name) + 1);
    }
    // Without a single matching name the default layer count stays in place.
    if (count > 0) {
        c.num_layers = count;
        LOG_DEBUG("ideogram4: num_layers = %lld, emb_dim = %lld, num_heads = %lld, intermediate_size = %lld",
                  (long long) c.num_layers, (long long) c.emb_dim, (long long) c.num_heads,
                  (long long) c.intermediate_size);
    }
    return c;
}

// Throws std::runtime_error at the first rule broken. Signs are checked first, so the later
// messages and divisions work on positive sizes.
void Ideogram4Config::validate() const {
    auto fail = [](const std::string & what) { throw std::runtime_error("ideogram4: " + what); };
    auto n    = [](int64_t v) { return std::to_string(v); };
    if (emb_dim <= 0 || intermediate_size <= 0 || adaln_dim <= 0 || llm_cond_dim <= 0 || patch_size <= 0 ||
        ae_channels <= 0) {
        fail("emb_dim " + n(emb_dim) + ", intermediate_size " + n(intermediate_size) + ", adaln_dim " +
             n(adaln_dim) + ", llm_cond_dim " + n(llm_cond_dim) + ", patch_size " + n(patch_size) +
             " and ae_channels " + n(ae_channels) + " must be positive");
    }
    // num_heads is tested before the modulo, which would otherwise divide by zero. The head width
    // must be even because the rotary table works on pairs; it also makes emb_dim even, as
    // Ideogram4EmbedScalar asserts.
    if (num_heads < 1 || emb_dim % num_heads != 0 || head_dim() % 2 != 0) {
        fail("emb_dim " + n(emb_dim) + " is not a whole number of heads of an even width (num_heads " +
             n(num_heads) + ")");
    }
    // Each token carries one whole patch: 32 autoencoder channels with patch size 2 need 32 * 2 *
    // 2 = 128 input channels. The product is widened to 64 bits before multiplying.
    if (in_channels != int64_t(ae_channels) * patch_size * patch_size) {
        fail("in_channels " + n(in_channels) + " is not ae_channels " + n(ae_channels) + " times the patch's " +
             n(int64_t(patch_size) * patch_size) + " cells");
    }
    // interleave_layers splits this width evenly among the hidden-state layers, so a remainder
    // would make its reshape impossible.
    if (llm_cond_dim % LLM_HIDDEN_STATE_LAYERS != 0) {
        fail("llm_cond_dim " + n(llm_cond_dim) + " is not 13 hidden-state layers of one width");
    }
    if (mrope_section.size() < 3) {
        fail("mrope_section holds " + n(int64_t(mrope_section.size())) + " sections; the table needs 3");
    }
    if (num_layers < 1 || num_layers > dv::kMaxCountedBlocks) {
        fail("num_layers " + n(num_layers) + " must lie within 1 and " + n(dv::kMaxCountedBlocks));
    }
}

// -- positions --

Rope::Ids gen_position_ids(int d, int H, int W, Rope::PositionLayout * layout) {
    Rope::Ids ids;
    // Negative sizes are clamped to 0, since converting them to size_t would ask for an enormous
    // reservation; the loops below then add nothing for them.
    ids.reserve(size_t(std::max(d, 0)) + size_t(std::max(H, 0)) * size_t(std::max(W, 0)));
    // Text tokens advance on all three axes together, and they come first, in the order
    // Ideogram4Transformer::forward joins the sequence.
    for (int t = 0; t < d; ++t) {
        ids.push_back({ float(t), float(t), float(t) });
    }
    for (int r = 0; r < H; ++r) {
        for (int col = 0; col < W; ++col) {
            // The first axis is constant over the image, while the others follow row and column.
            // With d = 1 and a 1 by 2 grid the ids are (0, 0, 0), (65536, 65536, 65536) and
            // (65536, 65536, 65537).
            ids.push_back({ float(kImageOffset), float(kImageOffset + r), float(kImageOffset + col) });
        }
    }
    if (layout != nullptr) {
        layout->token_count = d;
        layout->append_image(H, W, 1, 1.0f, 1.0f);
    }
    return ids;
}

bool selects_uncond(bool has_context, bool has_uncond, const dv::Tensor<float> * y) {
    // True only if the evaluation has no context, an unconditional model exists and y holds data;
    // a null y is tested before it is read.
    return !has_context && has_uncond && y != nullptr && y->numel() > 0;
}

// -- layout changes --

dade_tensor * pack_latent(dade_context * c, dade_tensor * x, int64_t ae, int64_t p) {
    // Turns [W, H, ae·p·p] into one token per cell, with the autoencoder channel running fastest
    // inside the token. With ae 32 and p 2, latent channel 5 is autoencoder channel 1 at patch
    // cell 1 and lands at token entry 1 + 32 * 1 = 33. Batch size must be 1.
    const int64_t cells = x->ne[0] * x->ne[1];
    dade_tensor * t     = dade_reshape_4d(c, dade_cont(c, x), cells, p, p, ae);
    t                   = dade_cont(c, dade_permute(c, t, 3, 1, 2, 0));  // [ae, p, p, W·H]
    return dade_reshape_3d(c, t, ae * p * p, cells, 1);
}

dade_tensor * unpack_tokens(dade_context * c, dade_tensor * t, int64_t W, int64_t H, int64_t ae, int64_t p) {
    // Exact inverse of pack_latent: the same permutation swaps the first and last axes back. Any
    // change to the token layout has to be made in both.
    dade_tensor * u = dade_reshape_4d(c, dade_cont(c, t), ae, p, p, W * H);
    u               = dade_cont(c, dade_permute(c, u, 3, 1, 2, 0));  // [H·W, p, p, ae]
    return dade_reshape_4d(c, u, W, H, ae * p * p, 1);
}

dade_tensor * interleave_layers(dade_context * c, dade_tensor * context) {
    // Regroups each token from layer after layer to all layers of one feature side by side. With
    // 13 layers of width 4, entry 9 (layer 2, feature 1) moves to 2 + 13 * 1 = 15. The norm and
    // projection that follow have weights per entry, so this order must match them.
    const int64_t m = context->ne[0] / LLM_HIDDEN_STATE_LAYERS;
    dade_tensor * t = dade_reshape_4d(c, dade_cont(c, context), m, LLM_HIDDEN_STATE_LAYERS, context->ne[1],
                                      context->ne[2]);
    t               = dade_cont(c, dade_permute(c, t, 1, 0, 2, 3));
    return dade_reshape_3d(c, t, context->ne[0], context->ne[1], context->ne[2]);
}

// -- blocks --

Ideogram4EmbedScalar::Ideogram4EmbedScalar(int64_t d) : dim(d) {
    blocks["mlp_in"]  = std::make_shared<Linear>(dim, dim, true);
    blocks["mlp_out"] = std::make_shared<Linear>(dim, dim, true);
}

// Embeds the timestep as sinusoids and passes them through two linears with a SiLU between. The
// result has width dim and feeds adaln_proj.
dade_tensor * Ideogram4EmbedScalar::forward(DADERunnerContext * ctx, dade_tensor * t) {
    DADE_ASSERT(dim % 2 == 0);
    dade_context *                   c     = ctx->dade_ctx;
    dade_tensor *                    e     = dade_ext_timestep_embedding(c, t, int(dim), 10000, 10.0f);
    // The embedding is cut into two equal halves so that they can change places; the weights of
    // mlp_in depend on that order.
    const std::vector<dade_tensor *> halves = dade_ext_chunk(c, e, 2, 0, true);
    e = dade_concat(c, halves[1], halves[0], 0);  // sines first
    e = dade_silu(c, child<Linear>(*this, "mlp_in")->forward(ctx, e));
    return child<Linear>(*this, "mlp_out")->forward(ctx, e);
}

// One linear yields query, key and value together. The two norms have the width of a single head,
// so they work on each head separately and must run after the split into heads.
Ideogram4Attention::Ideogram4Attention(int64_t hidden, int64_t heads, float eps) :
    hidden_size(hidden),
    num_heads(heads),
    head_dim(hidden / heads) {
    DADE_ASSERT(hidden_size % num_heads == 0);
    blocks["qkv"]    = std::make_shared<Linear>(hidden_size, 3 * hidden_size, false);
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, eps, true);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, eps, true);
    blocks["o"]      = std::make_shared<Linear>(hidden_size, hidden_size, false);
}

// Self-attention over x [hidden, N, B]. Queries and keys are normalised per head and then rotated
// by pe; values get neither, so position affects only the attention weights.
dade_tensor * Ideogram4Attention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                                          dade_tensor * mask) {
    dade_context *                   c   = ctx->dade_ctx;
    const int64_t                    N   = x->ne[1], B = x->ne[2];
    const std::vector<dade_tensor *> qkv = split_qkv(c, child<Linear>(*this, "qkv")->forward(ctx, x));
    auto heads = [&](dade_tensor * t) { return dade_reshape_4d(c, dade_cont(c, t), head_dim, num_heads, N, B); };
    dade_tensor * q = child<RMSNorm>(*this, "norm_q")->forward(ctx, heads(qkv[0]));
    dade_tensor * k = child<RMSNorm>(*this, "norm_k")->forward(ctx, heads(qkv[1]));
    dade_tensor * v = heads(qkv[2]);
    q               = Rope::apply_rope(ctx, q, pe, false);  // [hd, N, heads·B]
    k               = Rope::apply_rope(ctx, k, pe, false);
    dade_tensor * o = dade_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled,
                                             kKeyValueScale, nullptr);
    return child<Linear>(*this, "o")->forward(ctx, o);
}

Ideogram4MLP::Ideogram4MLP(int64_t dim, int64_t hidden) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden, false);
}

// The SwiGLU feed-forward: w1 and w3 both widen x, their outputs are joined element by element,
// and w2 returns to the model width. w1 supplies the gate and w3 the values, so the two arguments
// are not interchangeable.
dade_tensor * Ideogram4MLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * g = child<Linear>(*this, "w1")->forward(ctx, x);
    dade_tensor * u = child<Linear>(*this, "w3")->forward(ctx, x);
    return child<Linear>(*this, "w2")->forward(ctx, dade_swiglu_split(ctx->dade_ctx, g, u));
}

// One linear maps the conditioning vector to four vectors of emb_dim: a scale and a gate for the
// attention, then the same for the feed-forward.
Ideogram4TransformerBlock::Ideogram4TransformerBlock(const Ideogram4Config & cfg) : emb_dim(cfg.emb_dim) {
    blocks["attention"]    = std::make_shared<Ideogram4Attention>(cfg.emb_dim, cfg.num_heads, cfg.norm_eps);
    blocks["feed_forward"] = std::make_shared<Ideogram4MLP>(cfg.emb_dim, cfg.intermediate_size);
    for (const char * n : { "attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2" }) {
        blocks[n] = std::make_shared<RMSNorm>(cfg.emb_dim, cfg.norm_eps, true);
    }
    blocks["adaln_modulation"] = std::make_shared<Linear>(cfg.adaln_dim, 4 * cfg.emb_dim, true);
}

// Each half normalises its input, scales it, runs its layer, normalises the result and adds it to
// x through a gate. cvec must already have been through its SiLU, as the block applies none of its
// own.
dade_tensor * Ideogram4TransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                                                 dade_tensor * cvec, dade_tensor * mask) {
    dade_context *             c = ctx->dade_ctx;
    std::vector<dade_tensor *> m =
        dade_ext_chunk(c, child<Linear>(*this, "adaln_modulation")->forward(ctx, cvec), 4, 0, true);
    for (dade_tensor *& v : m) {
        v = per_token(c, v);
    }
    // Entries 1 and 3 are the gates and 0 and 2 the scales. The tanh holds a gate between -1 and
    // 1, so a branch is never amplified, though its sign may flip.
    dade_tensor * gate_attn = dade_tanh(c, m[1]);
    dade_tensor * gate_ffn  = dade_tanh(c, m[3]);
    auto norm = [&](const char * name, dade_tensor * t) { return child<RMSNorm>(*this, name)->forward(ctx, t); };

    dade_tensor * h = norm("attention_norm1", x);
    // Amounts to h * (1 + scale): a scale of 0 leaves h unchanged, and 0.25 turns 2 into 2.5.
    h               = dade_add(c, h, dade_mul(c, h, m[0]));
    dade_tensor * a = norm("attention_norm2", child<Ideogram4Attention>(*this, "attention")->forward(ctx, h, pe, mask));
    x               = dade_add(c, x, dade_mul(c, a, gate_attn));
    // Reads the x that already includes the attention's contribution; the two halves run one after
    // the other, not side by side.
    h               = norm("ffn_norm1", x);
    h               = dade_add(c, h, dade_mul(c, h, m[2]));
    dade_tensor * f = norm("ffn_norm2", child<Ideogram4MLP>(*this, "feed_forward")->forward(ctx, h));
    return dade_add(c, x, dade_mul(c, f, gate_ffn));
}

Ideogram4FinalLayer::Ideogram4FinalLayer(const Ideogram4Config & cfg) : emb_dim(cfg.emb_dim) {
    blocks["norm_final"]       = std::make_shared<LayerNorm>(cfg.emb_dim, 1e-6f, false, false);
    blocks["linear"]           = std::make_shared<Linear>(cfg.emb_dim, cfg.in_channels, true);
    blocks["adaln_modulation"] = std::make_shared<Linear>(cfg.adaln_dim, cfg.emb_dim, true);
}

// Maps the tokens from emb_dim to in_channels, the width unpack_tokens expects. Conditioning only
// scales the normalised tokens here; there is no shift and no gate.
dade_tensor * Ideogram4FinalLayer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cvec) {
    dade_context * c = ctx->dade_ctx;
    // cvec has been through a SiLU already: the final layer applies a second one
    dade_tensor * scale =
        per_token(c, child<Linear>(*this, "adaln_modulation")->forward(ctx, dade_silu(c, cvec)));
    dade_tensor * h = child<LayerNorm>(*this, "norm_final")->forward(ctx, x);
    h               = dade_add(c, h, dade_mul(c, h, scale));
    return child<Linear>(*this, "linear")->forward(ctx, h);
}

Ideogram4Transformer::Ideogram4Transformer(Ideogram4Config cfg) : config(std::move(cfg)) {
    // Refers to the member, because the parameter has been moved from by now.
    const Ideogram4Config & c       = config;
    blocks["input_proj"]            = std::make_shared<Linear>(c.in_channels, c.emb_dim, true);
    blocks["llm_cond_norm"]         = std::make_shared<RMSNorm>(c.llm_cond_dim, 1e-6f, true);
    blocks["llm_cond_proj"]         = std::make_shared<Linear>(c.llm_cond_dim, c.emb_dim, true);
    blocks["t_embedding"]           = std::make_shared<Ideogram4EmbedScalar>(c.emb_dim);
    blocks["adaln_proj"]            = std::make_shared<Linear>(c.emb_dim, c.adaln_dim, true);
    // Two rows, so the indicator ids given to forward must be 0 or 1.
    blocks["embed_image_indicator"] = std::make_shared<Embedding>(2, c.emb_dim);
    for (int64_t i = 0; i < c.num_layers; ++i) {
        // These names have the same form as the ones detect_from_weights counts; renaming them on
        // one side only would break the match with the weights.
        blocks["layers." + std::to_string(i)] = std::make_shared<Ideogram4TransformerBlock>(c);
    }
    blocks["final_layer"] = std::make_shared<Ideogram4FinalLayer>(c);
}

// Takes a latent [W, H, C, 1] whose channels already hold whole patches and returns the same
// shape. The sequence is text then image, so pe and indicator_ids need one entry per token in that
// order, l + W·H in all, or W·H without a context.
dade_tensor * Ideogram4Transformer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                            dade_tensor * context, dade_tensor * pe, dade_tensor * indicator_ids) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  N = x->ne[3], C = x->ne[2];
    DADE_ASSERT(N == 1);
    DADE_ASSERT(C == config.ae_channels * config.patch_size * config.patch_size);
    const int64_t W = x->ne[0], H = x->ne[1], p = config.patch_size;

    dade_tensor * seq = child<Linear>(*this, "input_proj")->forward(ctx, pack_latent(c, x, config.ae_channels, p));
    // Length of the text part, kept so that it can be cut off again after the last layer; it stays
    // 0 without a context.
    int64_t       l   = 0;
    if (context != nullptr) {
        if (dade_n_dims(context) <= 2) {
            context = dade_reshape_3d(c, context, context->ne[0], context->ne[1], 1);
        }
        DADE_ASSERT(context->ne[0] % LLM_HIDDEN_STATE_LAYERS == 0);
        dade_tensor * txt = child<RMSNorm>(*this, "llm_cond_norm")->forward(ctx, interleave_layers(c, context));
        txt               = child<Linear>(*this, "llm_cond_proj")->forward(ctx, txt);
        l                 = txt->ne[1];
        seq               = dade_concat(c, txt, seq, 1);
    }
    dade_tensor * rows = child<Embedding>(*this, "embed_image_indicator")->forward(ctx, indicator_ids);
    seq                = dade_add(c, seq, dade_reshape_3d(c, rows, rows->ne[0], rows->ne[1], 1));

    dade_tensor * t    = child<Ideogram4EmbedScalar>(*this, "t_embedding")->forward(ctx, timesteps);
    // The SiLU is applied once here for all blocks, which use cvec directly.
    dade_tensor * cvec = dade_silu(c, child<Linear>(*this, "adaln_proj")->forward(ctx, t));
    mark_graph_cut(seq, "ideogram4.prelude", "hidden");
    // cvec is marked along with the sequence because every block and the final layer read it, not
    // just the first one after the cut.
    mark_graph_cut(cvec, "ideogram4.prelude", "c");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string n = "layers." + std::to_string(i);
        // The mask is null, so no token is masked from another here.
        seq = child<Ideogram4TransformerBlock>(*this, n)->forward(ctx, seq, pe, cvec, nullptr);
        mark_graph_cut(seq, "ideogram4." + n, "hidden");
    }
    dade_tensor * out = child<Ideogram4FinalLayer>(*this, "final_layer")->forward(ctx, seq, cvec);
    if (l > 0) {
        // Drops the text positions: with 7 text tokens and a 4 by 4 latent, positions 7 to 22 of
        // 23 remain, the 16 that the assertions below require.
        out = dade_ext_slice(c, out, 1, l, out->ne[1], true);
    }
    DADE_ASSERT(out->ne[2] == 1);
    DADE_ASSERT(out->ne[0] == C);
    DADE_ASSERT(out->ne[1] == H * W);
    // The prediction is returned with its sign flipped; a caller must not negate it again.
    return dade_ext_scale(c, unpack_tokens(c, out, W, H, config.ae_channels, p), -1.0f, false);
}

} // namespace Ideogram4

namespace Rope {

// Fills e.frequencies with an axis and frequency per rotary pair, and e.values with one 2x2 matrix
// per token and pair. The axes alternate along the pairs rather than lying in three solid runs.
void embed_interleaved_mrope(Embedding & e, int head_dim, float theta, const std::vector<int32_t> & sections) {
    DADE_ASSERT(head_dim % 2 == 0);
    DADE_ASSERT(sections.size() >= 3);
    const std::vector<float> freqs = rope_frequencies(head_dim, theta);
    const int                n     = head_dim / 2;
    std::vector<int64_t>     axis(size_t(n), 0);
    // Every third pair from 1 goes to axis 1 and from 2 to axis 2, as many as their sections say;
    // the rest stay on axis 0. With n = 8 and sections 2 and 1 for axes 1 and 2, pairs 1 and 4 use
    // axis 1, pair 2 uses axis 2, and 0, 3, 5, 6, 7 use axis 0. Capping at n keeps the writes
    // inside the vector.
    const int                end1 = std::min(n, 3 * sections[1]);
    const int                end2 = std::min(n, 3 * sections[2]);
    for (int i = 1; i < end1; i += 3) {
        axis[size_t(i)] = 1;
    }
    for (int i = 2; i < end2; i += 3) {
        axis[size_t(i)] = 2;
    }
    e.frequencies.clear();
    for (int i = 0; i < n; ++i) {
        e.frequencies.push_back({ axis[size_t(i)], freqs[size_t(i)] });
    }
    e.values.clear();
    // The frequencies do not depend on the tokens, so they are filled in even when there are no
    // ids and the values stay empty.
    if (e.ids.empty()) {
        return;
    }
    const Ids axes = transpose(e.ids);
    DADE_ASSERT(axes.size() >= 3);
    // A full table is made for each axis with the same frequencies, so the loop below can pick
    // pair i from whichever axis owns it.
    const Ids tables[3] = { rope(axes[0], freqs), rope(axes[1], freqs), rope(axes[2], freqs) };
    e.values.reserve(e.ids.size() * size_t(4 * n));
    for (size_t t = 0; t < e.ids.size(); ++t) {
        for (int i = 0; i < n; ++i) {
            const std::vector<float> & row = tables[axis[size_t(i)]][t];
            // Copies the four floats of pair i, which start at 4 * i in the row, so each token
            // adds 4 * n floats in total.
            e.values.insert(e.values.end(), row.begin() + 4 * i, row.begin() + 4 * i + 4);
        }
    }
}

} // namespace Rope
