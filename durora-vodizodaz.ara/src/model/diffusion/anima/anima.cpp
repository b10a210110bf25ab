// Anima's configuration, blocks, LLM adapter and network.
//
// Only the block count is read from the weights: every width is the
// family's fixed one unless a caller builds the network from a
// configuration of its own, so validation checks the sizes the layers
// depend on before any tensor is declared.
#include "model/diffusion/anima/anima.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/common/block_count.h"
#include "model/common/rope.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/z_image_l2p/token_runs.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace Anima {

using dv::dade_graph_cut::mark_graph_cut;
using dv::token_runs::child;

namespace {

// [dim, N] as [dim, 1, N], so that it applies to every token of its item.
dade_tensor * per_token(dade_context * c, dade_tensor * v) {
    // N is taken from the element count rather than ne[1], so a vector with any split of its
    // trailing dimensions works. The copy gives the reshape contiguous data even when v is a
    // strided part of a chunked vector.
    return dade_reshape_3d(c, dade_cont(c, v), v->ne[0], 1, dade_nelements(v) / v->ne[0]);
}

// Computes h·(1 + scale) + shift, so a zero scale and a zero shift return h unchanged. With h = 2,
// scale = 0.5 and shift = 1 the result is 2 + 1 + 1 = 4. Both vectors broadcast over the tokens of
// their item.
dade_tensor * modulate(dade_context * c, dade_tensor * h, dade_tensor * shift, dade_tensor * scale) {
    return dade_add(c, dade_add(c, h, dade_mul(c, h, per_token(c, scale))), per_token(c, shift));
}

// The latent's patch tokens [p²·(C + 1), (H'/p)·(W'/p), 1]: one zero channel
// appended, the sides padded up to whole patches (zeros, or wrapped on an
// axis whose circular flag is set), channel outermost within a token.
dade_tensor * patch_tokens(DADERunnerContext * ctx, dade_tensor * x, int p) {
    dade_context * c = ctx->dade_ctx;
    // The outer remainder turns a full p into 0, so a side that already fits gets no padding: with
    // p = 2 a width of 65 gives 1 and a width of 64 gives 0. AnimaNet::forward repeats this
    // rounding for Wp and Hp, and the two must stay alike.
    const int      pw = int((p - x->ne[0] % p) % p), ph = int((p - x->ne[1] % p) % p);
    // The channel is appended before the sides are padded, so the side padding covers all C + 1
    // channels and the extra one stays zero even where the sides wrap.
    x = dade_ext_pad(c, x, 0, 0, 1, 0, false, false);
    if (pw > 0 || ph > 0) {
        x = dade_ext_pad(c, x, pw, ph, 0, 0, ctx->circular_x_enabled, ctx->circular_y_enabled);
    }
    return DiT::patchify(c, x, p, p, true);
}

} // namespace

// -- configuration --

AnimaConfig AnimaConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    // Starts from the defaults; when no name matches, num_layers keeps its default and no error is
    // raised.
    AnimaConfig       c;
    // The prefix is part of the pattern so that the adapter's own numbered blocks, whose names
    // have "llm_adapter" between the prefix and "blocks.", are not counted as transformer blocks.
    const std::string pattern = prefix.empty() ? std::string("blocks.") : prefix + ".blocks.";
    int64_t           count   = 0;
    for (const auto & entry : map) {
        const std::string & name = entry.first;
        const size_t        at   = name.find(pattern);
        if (at == std::string::npos) {
            continue;
        }
        const size_t start = at + pattern.size();
        const size_t dot   = name.find('.', start);
        // The index must be followed by a dot, that is, by the name of something inside the block;
        // other names are passed over.
        if (dot == std::string::npos) {
            continue;
        }
        // The count is the largest index plus one, not a tally of names: many tensors share one
        // block, and a map sorted by name visits "blocks.10." before "blocks.9.". A highest name
        // of "blocks.27.mlp.layer1.weight" gives 28, whether or not every lower index is present.
        count = std::max(count, dv::checked_block_index(name.substr(start, dot - start), name) + 1);
    }
    if (count > 0) {
        c.num_layers = count;
        LOG_DEBUG("anima: num_layers = %lld, hidden_size = %lld, num_heads = %lld, head_dim = %lld",
                  (long long) c.num_layers, (long long) c.hidden_size, (long long) c.num_heads,
                  (long long) c.head_dim);
    }
    return c;
}

void AnimaConfig::validate() const {
    // Throws, so only the first broken rule is reported and each later check may rely on the ones
    // before it.
    auto fail = [](const std::string & what) { throw std::runtime_error("anima: " + what); };
    auto n    = [](int64_t v) { return std::to_string(v); };
    if (in_channels <= 0 || out_channels <= 0 || hidden_size <= 0 || context_dim <= 0 || patch_size <= 0) {
        fail("in_channels " + n(in_channels) + ", out_channels " + n(out_channels) + ", hidden_size " +
             n(hidden_size) + ", context_dim " + n(context_dim) + " and patch_size " + n(patch_size) +
             " must be positive");
    }
    // The rotary table turns the values of a head in pairs, [2, 2, head_dim / 2] per token, hence
    // the even width.
    if (num_heads < 1 || head_dim < 2 || head_dim % 2 != 0) {
        fail("num_heads " + n(num_heads) + " and head_dim " + n(head_dim) + " must be positive, head_dim even");
    }
    if (hidden_size % 2 != 0) {
        fail("hidden_size " + n(hidden_size) + " must be even (the timestep's sine and cosine halves)");
    }
    // Each axis takes its own share of the head in whole pairs, so an even total is not enough: {
    // 43, 43, 42 } sums to 128 and is still refused. The default { 44, 42, 42 } passes.
    int64_t sum = 0;
    for (int32_t d : axes_dim) {
        if (d < 2 || d % 2 != 0) {
            fail("axes_dim entry " + n(d) + " must be even and at least 2");
        }
        sum += d;
    }
    // Tested after the loop so that the message can give the full sum. An empty axes_dim skips the
    // loop and is caught here with a sum of 0.
    if (axes_dim.size() != 3 || sum != head_dim) {
        fail("axes_dim holds " + n(int64_t(axes_dim.size())) + " entries summing to " + n(sum) +
             "; the table needs 3 summing to head_dim " + n(head_dim));
    }
    if (num_layers < 1 || num_layers > dv::kMaxCountedBlocks) {
        fail("num_layers " + n(num_layers) + " must lie within 1 and " + n(dv::kMaxCountedBlocks));
    }
}

// -- blocks --

XEmbedder::XEmbedder(int64_t in_dim, int64_t out_dim) {
    // The key serves child() in forward and is also part of the weight's name in the model file,
    // as the "blocks.N." names read by detect_from_weights show. Renaming it means changing both
    // the lookup and the names that can be loaded.
    blocks["proj.1"] = std::make_shared<Linear>(in_dim, out_dim, false);
}

dade_tensor * XEmbedder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    return child<Linear>(*this, "proj.1")->forward(ctx, x);
}

TimestepEmbedder::TimestepEmbedder(int64_t dim, int64_t out_dim) {
    // AnimaNet asks for out_dim = 3·hidden_size, so the result is one shift, scale and gate triple
    // that all blocks share as temb. Both layers go without a bias.
    blocks["1.linear_1"] = std::make_shared<Linear>(dim, dim, false);
    blocks["1.linear_2"] = std::make_shared<Linear>(dim, out_dim, false);
}

dade_tensor * TimestepEmbedder::forward(DADERunnerContext * ctx, dade_tensor * t) {
    // Overwriting is fine here because the first layer's output has no other reader; the input t
    // is also used elsewhere and is left alone.
    dade_tensor * h = dade_silu_inplace(ctx->dade_ctx, child<Linear>(*this, "1.linear_1")->forward(ctx, t));
    return child<Linear>(*this, "1.linear_2")->forward(ctx, h);
}

AdaLayerNormZero::AdaLayerNormZero(int64_t d, int64_t lora_dim) : dim(d) {
    blocks["norm"] = std::make_shared<LayerNorm>(dim, 1e-6f, false, false);
    // The modulation passes through a narrow middle of lora_dim. For dim = 2048 and lora_dim = 256
    // that is 2048·256 + 256·6144, about 2.1 million weights, where one direct layer would need
    // 2048·6144, about 12.6 million.
    blocks["1"]    = std::make_shared<Linear>(dim, lora_dim, false);
    blocks["2"]    = std::make_shared<Linear>(lora_dim, 3 * dim, false);
}

std::pair<dade_tensor *, dade_tensor *> AdaLayerNormZero::forward(DADERunnerContext * ctx, dade_tensor * x,
                                                                  dade_tensor * emb, dade_tensor * temb) {
    dade_context * c = ctx->dade_ctx;
    // Not the in-place activation: emb is the same tensor for every block and the final layer, and
    // overwriting it would change what the later ones read.
    dade_tensor *  m = child<Linear>(*this, "1")->forward(ctx, dade_silu(c, emb));
    m                = child<Linear>(*this, "2")->forward(ctx, m);
    // The block's own low-rank result is an offset to the shared temb, which therefore has to be
    // 3·dim wide in the same order: shift, scale, gate.
    if (temb != nullptr) {
        m = dade_add(c, m, temb);
    }
    const std::vector<dade_tensor *> parts = dade_ext_chunk(c, m, 3, 0, true);  // shift, scale, gate
    dade_tensor *                    h     = child<LayerNorm>(*this, "norm")->forward(ctx, x);
    // Shift and scale are applied here, before the sublayer; the gate is handed back because it
    // belongs on the sublayer's output, which only the caller has.
    return { modulate(c, h, parts[0], parts[1]), parts[2] };
}

AdaLayerNorm::AdaLayerNorm(int64_t d, int64_t lora_dim) : dim(d) {
    blocks["norm"] = std::make_shared<LayerNorm>(dim, 1e-6f, false, false);
    blocks["1"]    = std::make_shared<Linear>(dim, lora_dim, false);
    // Two parts instead of three: the final layer has no residual branch, so there is nothing to
    // gate.
    blocks["2"]    = std::make_shared<Linear>(lora_dim, 2 * dim, false);
}

dade_tensor * AdaLayerNorm::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * emb, dade_tensor * temb) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  m = child<Linear>(*this, "1")->forward(ctx, dade_silu(c, emb));
    m                = child<Linear>(*this, "2")->forward(ctx, m);
    if (temb != nullptr) {
        // the leading shift and scale thirds of a 3·dim modulation vector;
        // named afresh, as a view inherits the name of a graph-cut mark
        dade_tensor * lead = dade_view_2d(c, temb, 2 * dim, dade_nelements(temb) / temb->ne[0], temb->nb[1], 0);
        dade_set_name(lead, "temb_lead_view");
        // The view is 2·dim wide but steps by 3·dim per item, for example 4096 values out of each
        // 6144, so with several items it has gaps; the copy packs it before the addition.
        lead = dade_set_name(dade_cont(c, lead), "temb_lead");
        m    = dade_add(c, m, lead);
    }
    const std::vector<dade_tensor *> parts = dade_ext_chunk(c, m, 2, 0, true);  // shift, scale
    return modulate(c, child<LayerNorm>(*this, "norm")->forward(ctx, x), parts[0], parts[1]);
}

// Serves self-attention and cross-attention in both the transformer and the adapter. They differ
// in the width of the key and value source, in the tables given to forward, and in the name of the
// output layer.
AnimaAttention::AnimaAttention(int64_t query_dim, int64_t context_dim, int64_t h, int64_t hd, std::string out) :
    heads(h),
    head_dim(hd),
    out_name(std::move(out)) {
    // The inner width need not equal query_dim, since the output layer maps back to it. By default
    // both are 16·128 = 2048.
    const int64_t inner = heads * head_dim;
    blocks["q_proj"]  = std::make_shared<Linear>(query_dim, inner, false);
    blocks["k_proj"]  = std::make_shared<Linear>(context_dim, inner, false);
    blocks["v_proj"]  = std::make_shared<Linear>(context_dim, inner, false);
    // The norms are head_dim wide, so they work on each head separately and can run only after
    // forward has split the heads. Values are not normalised.
    blocks["q_norm"]  = std::make_shared<RMSNorm>(head_dim, 1e-6f, true);
    blocks["k_norm"]  = std::make_shared<RMSNorm>(head_dim, 1e-6f, true);
    blocks[out_name]  = std::make_shared<Linear>(inner, query_dim, false);
}

dade_tensor * AnimaAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                      dade_tensor * pe_q, dade_tensor * pe_k) {
    dade_context * c      = ctx->dade_ctx;
    // Without a context the keys and values come from x itself, which works only if context_dim
    // equals the width of x. The runner checks this for the transformer's cross-attention before a
    // graph is built.
    dade_tensor *  source = context != nullptr ? context : x;
    dade_tensor *  q      = child<Linear>(*this, "q_proj")->forward(ctx, x);
    dade_tensor *  k      = child<Linear>(*this, "k_proj")->forward(ctx, source);
    dade_tensor *  v      = child<Linear>(*this, "v_proj")->forward(ctx, source);
    const int64_t  Lq = q->ne[1], Lk = k->ne[1], N = q->ne[2], inner = heads * head_dim;
    // Splits the heads: by default a token of 2048 values becomes 16 rows of 128. Queries and keys
    // keep separate lengths, as Lq and Lk differ in cross-attention.
    q = dade_reshape_4d(c, dade_cont(c, q), head_dim, heads, Lq, N);
    k = dade_reshape_4d(c, dade_cont(c, k), head_dim, heads, Lk, N);
    q = child<RMSNorm>(*this, "q_norm")->forward(ctx, q);
    k = child<RMSNorm>(*this, "k_norm")->forward(ctx, k);
    dade_tensor * out = nullptr;
    if (pe_q != nullptr || pe_k != nullptr) {
        // Only queries and keys are turned; the values carry no position. A missing table is
        // replaced by the other one, so a table given alone has to fit both lengths.
        q = Rope::apply_rope(ctx, q, pe_q != nullptr ? pe_q : pe_k, false);  // [hd, Lq, heads·N]
        k = Rope::apply_rope(ctx, k, pe_k != nullptr ? pe_k : pe_q, false);
        // The values are split by head as well, to go with the turned queries and keys. The true
        // passed to the attention goes with inputs already split; the branch below joins the heads
        // and passes false.
        v = dade_reshape_4d(c, dade_cont(c, v), head_dim, heads, Lk, N);
        out = dade_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f, nullptr);
    } else {
        // The heads were split only for the norms, so they are joined again here. The values were
        // never split and go in as projected.
        q   = dade_reshape_3d(c, dade_cont(c, q), inner, Lq, N);
        k   = dade_reshape_3d(c, dade_cont(c, k), inner, Lk, N);
        out = dade_ext_attention_ext(ctx, q, k, v, heads, nullptr, false, ctx->flash_attn_enabled, 1.0f, nullptr);
    }
    return child<Linear>(*this, out_name)->forward(ctx, out);
}

AnimaMLP::AnimaMLP(int64_t dim, int64_t hidden) {
    blocks["layer1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["layer2"] = std::make_shared<Linear>(hidden, dim, false);
}

dade_tensor * AnimaMLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = dade_ext_gelu(ctx->dade_ctx, child<Linear>(*this, "layer1")->forward(ctx, x), true);
    return child<Linear>(*this, "layer2")->forward(ctx, h);
}

TransformerBlock::TransformerBlock(int64_t dim, int64_t context_dim, int64_t heads, int64_t head_dim,
                                   int64_t mlp_ratio, int64_t lora_dim) {
    // Each of the three sublayers has its own modulation, all fed by the same emb and temb.
    // Cross-attention alone takes keys and values of context_dim; the other sublayers stay at dim.
    blocks["adaln_modulation_self_attn"]  = std::make_shared<AdaLayerNormZero>(dim, lora_dim);
    blocks["self_attn"]                   = std::make_shared<AnimaAttention>(dim, dim, heads, head_dim);
    blocks["adaln_modulation_cross_attn"] = std::make_shared<AdaLayerNormZero>(dim, lora_dim);
    blocks["cross_attn"]                  = std::make_shared<AnimaAttention>(dim, context_dim, heads, head_dim);
    blocks["adaln_modulation_mlp"]        = std::make_shared<AdaLayerNormZero>(dim, lora_dim);
    blocks["mlp"]                         = std::make_shared<AnimaMLP>(dim, dim * mlp_ratio);
}

dade_tensor * TransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                        dade_tensor * emb, dade_tensor * temb, dade_tensor * pe) {
    dade_context * c  = ctx->dade_ctx;
    // Both lambdas capture x by reference and so read its value at the moment of the call. Each ln
    // call must come after the previous sublayer's result is stored in x, otherwise it would
    // normalise stale tokens.
    auto           ln = [&](const char * name) { return child<AdaLayerNormZero>(*this, name)->forward(ctx, x, emb, temb); };
    // The residual step x + y·gate; a gate of zero lets the tokens pass through unchanged.
    auto           gated = [&](dade_tensor * y, dade_tensor * g) { return dade_add(c, x, dade_mul(c, y, per_token(c, g))); };

    auto [h, g] = ln("adaln_modulation_self_attn");
    // One table serves queries and keys, since both come from the same image tokens, those of the
    // references included.
    x           = gated(child<AnimaAttention>(*this, "self_attn")->forward(ctx, h, nullptr, pe, pe), g);
    auto [h2, g2] = ln("adaln_modulation_cross_attn");
    // No tables here: the context's tokens have no place on the image grid that pe describes.
    x = gated(child<AnimaAttention>(*this, "cross_attn")->forward(ctx, h2, context, nullptr, nullptr), g2);
    auto [h3, g3] = ln("adaln_modulation_mlp");
    return gated(child<AnimaMLP>(*this, "mlp")->forward(ctx, h3), g3);
}

FinalLayer::FinalLayer(int64_t dim, int64_t patch_size, int64_t out_channels) {
    blocks["adaln_modulation"] = std::make_shared<AdaLayerNorm>(dim, 256);
    // Each token becomes one whole patch of the output, 2·2·16 = 64 values by default. The zero
    // channel added to the input has no counterpart here.
    blocks["linear"]           = std::make_shared<Linear>(dim, patch_size * patch_size * out_channels, false);
}

dade_tensor * FinalLayer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * emb, dade_tensor * temb) {
    dade_tensor * h = child<AdaLayerNorm>(*this, "adaln_modulation")->forward(ctx, x, emb, temb);
    return child<Linear>(*this, "linear")->forward(ctx, h);
}

// -- the LLM adapter --

AdapterMLP::AdapterMLP(int64_t dim, int64_t hidden) {
    // The keys skip "1" because the activation between the two layers holds no weights. Unlike
    // AnimaMLP, both layers have a bias.
    blocks["0"] = std::make_shared<Linear>(dim, hidden, true);
    blocks["2"] = std::make_shared<Linear>(hidden, dim, true);
}

dade_tensor * AdapterMLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = dade_ext_gelu(ctx->dade_ctx, child<Linear>(*this, "0")->forward(ctx, x), true);
    return child<Linear>(*this, "2")->forward(ctx, h);
}

LLMAdapterBlock::LLMAdapterBlock(int64_t model_dim, int64_t source_dim, int64_t heads, int64_t head_dim) {
    blocks["norm_self_attn"]  = std::make_shared<RMSNorm>(model_dim, 1e-6f, true);
    // The adapter's attention names its output layer "o_proj" where the transformer's blocks use
    // the default "output_proj"; the class is otherwise the same.
    blocks["self_attn"]       = std::make_shared<AnimaAttention>(model_dim, model_dim, heads, head_dim, "o_proj");
    blocks["norm_cross_attn"] = std::make_shared<RMSNorm>(model_dim, 1e-6f, true);
    blocks["cross_attn"]      = std::make_shared<AnimaAttention>(model_dim, source_dim, heads, head_dim, "o_proj");
    blocks["norm_mlp"]        = std::make_shared<RMSNorm>(model_dim, 1e-6f, true);
    blocks["mlp"]             = std::make_shared<AdapterMLP>(model_dim, 4 * model_dim);
}

dade_tensor * LLMAdapterBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                       dade_tensor * pe_q, dade_tensor * pe_k) {
    dade_context * c    = ctx->dade_ctx;
    // Reads x by reference, so each call normalises the tokens as the preceding sublayer left
    // them. There is no gate and no timestep in this block, only plain residual sums.
    auto           norm = [&](const char * name) { return child<RMSNorm>(*this, name)->forward(ctx, x); };
    x = dade_add(c, x, child<AnimaAttention>(*this, "self_attn")->forward(ctx, norm("norm_self_attn"), nullptr, pe_q, pe_q));
    // Queries are turned by the target ids' positions and keys by those of the hidden states: the
    // two sequences are numbered separately and may differ in length.
    x = dade_add(c, x,
                 child<AnimaAttention>(*this, "cross_attn")->forward(ctx, norm("norm_cross_attn"), context, pe_q, pe_k));
    return dade_add(c, x, child<AdapterMLP>(*this, "mlp")->forward(ctx, norm("norm_mlp")));
}

LLMAdapter::LLMAdapter(int64_t source_dim, int64_t target_dim, int64_t model_dim, int64_t layers, int64_t num_heads) :
    num_layers(int32_t(layers)) {
    // The embedded ids enter the blocks with no projection between, so target_dim has to equal
    // model_dim; both are 1024 by default.
    blocks["embed"] = std::make_shared<Embedding>(ADAPTER_VOCAB, target_dim);
    for (int64_t i = 0; i < layers; ++i) {
        // The head width is model_dim / num_heads, 1024 / 16 = 64 by default, and the rotary
        // tables passed to forward must be made for that width.
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<LLMAdapterBlock>(model_dim, source_dim, num_heads, model_dim / num_heads);
    }
    blocks["out_proj"] = std::make_shared<Linear>(model_dim, target_dim, true);
    blocks["norm"]     = std::make_shared<RMSNorm>(target_dim, 1e-6f, true);
}

dade_tensor * LLMAdapter::forward(DADERunnerContext * ctx, dade_tensor * source, dade_tensor * ids,
                                  dade_tensor * pe_target, dade_tensor * pe_source) {
    DADE_ASSERT(ids != nullptr);
    dade_context * c = ctx->dade_ctx;
    const int64_t  n = dade_nelements(ids);
    // All ids are taken as one sequence of a single item, whichever of the two accepted shapes
    // they come in.
    if (dade_n_dims(ids) == 1) {
        ids = dade_reshape_2d(c, ids, n, 1);
    }
    dade_tensor * x = child<Embedding>(*this, "embed")->forward(ctx, ids);
    x               = dade_reshape_3d(c, x, x->ne[0], n, 1);
    if (source != nullptr && dade_n_dims(source) <= 2) {
        source = dade_reshape_3d(c, source, source->ne[0], source->ne[1], 1);
    }
    for (int32_t i = 0; i < num_layers; ++i) {
        x = child<LLMAdapterBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, x, source, pe_target, pe_source);
    }
    // The projection comes first and the norm last, so the norm is sized by target_dim and the
    // context reaches the transformer already normalised.
    return child<RMSNorm>(*this, "norm")->forward(ctx, child<Linear>(*this, "out_proj")->forward(ctx, x));
}

// -- the network --

AnimaNet::AnimaNet(AnimaConfig cfg, AdapterConfig adapter_cfg) : config(std::move(cfg)), adapter(adapter_cfg) {
    // Sizes are read from the member because cfg has been moved from.
    const AnimaConfig & c = config;
    const int64_t       p = c.patch_size;
    // The width must match what patch_tokens yields, the appended zero channel included: 2·2·(16 +
    // 1) = 68 by default.
    blocks["x_embedder"]       = std::make_shared<XEmbedder>(p * p * (c.in_channels + 1), c.hidden_size);
    blocks["t_embedder"]       = std::make_shared<TimestepEmbedder>(c.hidden_size, 3 * c.hidden_size);
    blocks["t_embedding_norm"] = std::make_shared<RMSNorm>(c.hidden_size, 1e-6f, true);
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<TransformerBlock>(c.hidden_size, c.context_dim, c.num_heads, c.head_dim, 4, 256);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, p, c.out_channels);
    // The adapter is declared whether or not a call will use it, so its tensors are always among
    // the network's parameters.
    blocks["llm_adapter"] = std::make_shared<LLMAdapter>(adapter.source_dim, adapter.target_dim, adapter.model_dim,
                                                         adapter.num_layers, adapter.num_heads);
}

dade_tensor * AnimaNet::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                dade_tensor * context, dade_tensor * pe, dade_tensor * t5_ids,
                                dade_tensor * t5_weights, dade_tensor * pe_target, dade_tensor * pe_source,
                                std::vector<dade_tensor *> refs) {
    DADE_ASSERT(x->ne[3] == 1);
    dade_context * c = ctx->dade_ctx;
    const int      p = config.patch_size;
    const int64_t  W = x->ne[0], H = x->ne[1];
    const int64_t  Wp = W + (p - W % p) % p, Hp = H + (p - H % p) % p;

    dade_tensor * tokens = patch_tokens(ctx, x, p);
    // Taken before the references are appended; it is the only record of where the latent's own
    // tokens end.
    const int64_t n_img  = tokens->ne[1];
    for (dade_tensor * r : refs) {
        // Joined along the token dimension, so a reference may differ in size from the latent.
        // Their order must match the rows of pe, the latent first and then refs in turn.
        tokens = dade_concat(c, tokens, patch_tokens(ctx, r, p), 1);
    }
    dade_tensor * h = child<XEmbedder>(*this, "x_embedder")->forward(ctx, tokens);

    // The same sinusoidal features feed two paths: temb is their projection to three hidden
    // widths, and emb is just their normalised form, from which each block derives its own offset.
    dade_tensor * t_freq = dade_ext_timestep_embedding(c, timesteps, int(config.hidden_size), 10000, 1.0f);
    dade_tensor * temb   = child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, t_freq);
    dade_tensor * emb    = child<RMSNorm>(*this, "t_embedding_norm")->forward(ctx, t_freq);

    if (t5_ids != nullptr) {
        // With ids, the incoming context is the language model's hidden states and is replaced by
        // the adapter's output, one row per id. Without ids it goes to the blocks as given, at its
        // own length.
        context = child<LLMAdapter>(*this, "llm_adapter")->forward(ctx, context, t5_ids, pe_target, pe_source);
        const int64_t n = context->ne[1];
        if (t5_weights != nullptr) {
            // One weight per token, shaped [1, n, 1] so that it scales the whole row. This runs
            // before the padding, while the context still has exactly n rows.
            dade_tensor * w = dade_reshape_3d(c, t5_weights, 1, n, 1);
            context         = dade_mul(c, context, dade_repeat(c, w, context));
        }
        // Brings the context to 512 rows: 77 ids gain 435 zero rows, and of 600 ids the last 88
        // are dropped.
        if (n < CONTEXT_TOKENS) {
            context = dade_ext_pad(c, context, 0, int(CONTEXT_TOKENS - n), 0, 0, false, false);
        } else if (n > CONTEXT_TOKENS) {
            context = dade_ext_slice(c, context, 1, 0, CONTEXT_TOKENS, true);
        }
    }
    // The blocks read these tensors besides pe, so each is marked where the prelude ends. From
    // there on only h changes from block to block, which is why the loop marks nothing else.
    mark_graph_cut(h, "anima.prelude", "x");
    mark_graph_cut(emb, "anima.prelude", "embedded_timestep");
    mark_graph_cut(temb, "anima.prelude", "temb");
    if (context != nullptr) {
        mark_graph_cut(context, "anima.prelude", "context");
    }
    for (int64_t i = 0; i < config.num_layers; ++i) {
        h = child<TransformerBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, h, context, emb, temb, pe);
        mark_graph_cut(h, "anima.blocks." + std::to_string(i), "x");
    }
    // Drops the reference tokens, which have done their work in self-attention, before the final
    // layer spends anything on them. Without references the lengths agree and no slice is added.
    if (h->ne[1] != n_img) {
        h = dade_ext_slice(c, h, 1, 0, n_img, true);
    }
    h = child<FinalLayer>(*this, "final_layer")->forward(ctx, h, emb, temb);
    // The grid is that of the padded size, as the tokens were cut from it. The last flag is false
    // where patch_tokens passes true: values within an output token are ordered differently from
    // those of an input token, so the two calls must not be made alike.
    h = DiT::unpatchify(c, h, Hp / p, Wp / p, p, p, false);  // [W', H', out_channels, 1]
    // The padding sat at the far end of each side, so keeping the first H rows and W columns
    // restores the input size. A width of 65 was processed as 66 in 33 patches and loses its last
    // column here.
    if (Hp != H) {
        h = dade_ext_slice(c, h, 1, 0, H, true);
    }
    if (Wp != W) {
        h = dade_ext_slice(c, h, 0, 0, W, true);
    }
    return h;
}

} // namespace Anima
