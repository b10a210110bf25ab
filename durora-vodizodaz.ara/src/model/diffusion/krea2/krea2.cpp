// Krea 2's configuration detection, its layers and its model's graph.
//
// Detection reads the sizes from the shapes of a handful of tensors, in the
// map's order (so of "first.weight" and "last.linear.weight" the later one
// decides out_channels), and the block count from the largest index after
// "blocks."; validation refuses what no model could be built from before
// any tensor is created, so a bad file fails its load with a message.
#include "model/diffusion/krea2/krea2.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/common/block_count.h"
#include "model/common/rope.h"
#include "model/diffusion/dit/dit.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Krea2 {

using dv::dade_graph_cut::mark_graph_cut;

namespace {

// The cast is not checked at run time: T must be the type the block's constructor stored under
// that name. Looking up with find rather than operator[] makes an unknown name stop at the
// assertion instead of adding a null entry.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

// The weight, with the active adapters' differences when the runner has any.
dade_tensor * adapted(DADERunnerContext * ctx, dade_tensor * w, const std::string & name) {
    if (ctx->weight_adapter) {
        return ctx->weight_adapter->patch_weight(ctx->dade_ctx, ctx->backend, w, name);
    }
    return w;
}

// a·(1 + scale) + shift, written as the model computes it.
dade_tensor * modulate(dade_context * c, dade_tensor * a, dade_tensor * scale, dade_tensor * shift) {
    // With scale and shift at 0 this returns the values of a. The two have a single token and are
    // broadcast over the tokens of a, which is why a is the first operand.
    return dade_add(c, dade_add(c, a, dade_mul(c, a, scale)), shift);
}

// Tokens [begin, begin + n) of a [C, S, N] stream, contiguous.
dade_tensor * tokens(dade_context * c, dade_tensor * x, int64_t begin, int64_t n) {
    // The view starts begin rows of nb[1] bytes into the stream and keeps its strides.
    return dade_cont(c, dade_view_3d(c, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], size_t(begin) * x->nb[1]));
}

} // namespace

// -- configuration --

Krea2Config Krea2Config::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    // Sizes whose tensor is missing or has another rank keep their defaults. The head widths are
    // only collected in the loop, because the head counts also need features and text_dim, which
    // may come later in the map's order.
    Krea2Config   c;
    int64_t       head = 0, text_head = 0;
    const int32_t p2   = c.patch_size * c.patch_size;
    auto full = [&](const char * name) { return prefix.empty() ? std::string(name) : prefix + "." + name; };
    const std::string first = full("first.weight"), qnorm = full("blocks.0.attn.qknorm.qnorm.scale"),
                      projector = full("txtfusion.projector.weight"),
                      prenorm   = full("txtfusion.layerwise_blocks.0.prenorm.scale"),
                      text_qnorm = full("txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale"),
                      last       = full("last.linear.weight");
    for (const auto & [name, t] : map) {
        if (name == first && t.n_dims == 2) {
            // The stored width counts the values of one patch: with a patch size of 2, an input
            // width of 64 means 64 / 4 = 16 channels. out_channels is set here too, for a file
            // without a usable last layer.
            c.channels = c.out_channels = t.ne[0] / p2;
            c.features                  = t.ne[1];
        } else if (name == qnorm && t.n_dims == 1) {
            head = t.ne[0];
        } else if (name == projector && t.n_dims == 2) {
            c.text_layers = t.ne[0];
        } else if (name == prenorm && t.n_dims == 1) {
            c.text_dim = t.ne[0];
        } else if (name == text_qnorm && t.n_dims == 1) {
            text_head = t.ne[0];
        } else if (name == last && t.n_dims == 2) {
            c.out_channels = t.ne[1] / p2;
        }
    }
    // At least one block is assumed, so a map without block names still gives a layer count that
    // validate() accepts.
    c.layers = std::max<int64_t>(count_blocks(map, prefix, "blocks."), 1);
    auto two_dims = [&](const std::string & name) -> const TensorStorage * {
        const auto it = map.find(name);
        return it != map.end() && it->second.n_dims == 2 ? &it->second : nullptr;
    };
    // The norm on the queries is as wide as one head, which reveals the head count: features 6144
    // with a norm of 128 gives 48 heads, and a key projection of 1536 gives 12 key/value heads.
    // The divisions round down; a remainder that shows in the result is left for validate() to
    // refuse.
    if (head > 0) {
        if (c.features > 0) {
            c.heads = c.features / head;
        }
        if (const TensorStorage * wk = two_dims(full("blocks.0.attn.wk.weight"))) {
            c.kv_heads = wk->ne[1] / head;
        }
    }
    if (text_head > 0) {
        if (c.text_dim > 0) {
            c.text_heads = c.text_dim / text_head;
        }
        if (const TensorStorage * wk = two_dims(full("txtfusion.layerwise_blocks.0.attn.wk.weight"))) {
            c.text_kv_heads = wk->ne[1] / text_head;
        }
    }
    // update_axes_dim() divides by heads, so a count of 0 must skip it; validate() then reports
    // that count.
    if (c.heads > 0) {
        c.update_axes_dim();
    }
    LOG_DEBUG("krea2: layers=%lld, features=%lld, heads=%lld, kv_heads=%lld, text_dim=%lld, text_layers=%lld, "
              "text_heads=%lld, text_kv_heads=%lld, channels=%lld",
              (long long) c.layers, (long long) c.features, (long long) c.heads, (long long) c.kv_heads,
              (long long) c.text_dim, (long long) c.text_layers, (long long) c.text_heads,
              (long long) c.text_kv_heads, (long long) c.channels);
    return c;
}

// Splits the head width over the three rotary axes. The last two take 6/16 each, rounded down to a
// multiple of 6, and the first takes the rest, so the sum is the head width: 128 gives 32, 48, 48
// and 100 gives 28, 36, 36. Below 16 the last two would be 0, which validate() refuses. Needs
// heads above 0, and must run again after features or heads change.
void Krea2Config::update_axes_dim() {
    const int64_t h = features / heads;
    const int64_t q = h / 16;
    axes_dim        = { int32_t(h - 12 * q), int32_t(6 * q), int32_t(6 * q) };
    rope_dim        = axes_dim[0] + axes_dim[1] + axes_dim[2];
}

// The order of the checks carries meaning: the sizes are known to be positive and the head counts
// to be at least 1 before they are used as divisors, here and in the checks that follow.
void Krea2Config::validate() const {
    auto fail = [](const std::string & what) { throw std::runtime_error("krea2: " + what); };
    auto n    = [](int64_t v) { return std::to_string(v); };
    if (features <= 0 || channels <= 0 || out_channels <= 0 || text_dim <= 0 || text_layers <= 0) {
        fail("features " + n(features) + ", channels " + n(channels) + ", out_channels " + n(out_channels) +
             ", text_dim " + n(text_dim) + " and text_layers " + n(text_layers) + " must be positive");
    }
    // a head width that does not divide the width leaves the gate and the
    // output projection of another width than the heads' values
    if (heads < 1 || features % heads != 0) {
        fail("features " + n(features) + " is not a whole number of heads (heads " + n(heads) + ")");
    }
    if (features / heads < 16) {
        fail("the head width " + n(features / heads) + " is below 16, too narrow for the three rotary axes");
    }
    if (kv_heads < 1 || heads % kv_heads != 0) {
        fail("heads " + n(heads) + " is not a multiple of kv_heads " + n(kv_heads));
    }
    if (text_heads < 1 || text_dim % text_heads != 0) {
        fail("text_dim " + n(text_dim) + " is not a whole number of heads (text_heads " + n(text_heads) + ")");
    }
    if (text_kv_heads < 1 || text_heads % text_kv_heads != 0) {
        fail("text_heads " + n(text_heads) + " is not a multiple of text_kv_heads " + n(text_kv_heads));
    }
    // Catches a configuration whose features or heads were changed without calling
    // update_axes_dim() afterwards.
    if (rope_dim != features / heads) {
        fail("the rotary axes' " + n(rope_dim) + " differ from the head width " + n(features / heads));
    }
    if (layers < 1 || layers > dv::kMaxCountedBlocks) {
        fail("layers " + n(layers) + " must lie within 1 and " + n(dv::kMaxCountedBlocks));
    }
}

// Two thirds of dim, rounded down, times mult, then rounded up to a multiple of 128. For dim 2560
// and mult 4: 5120 / 3 = 1706, times 4 is 6824, rounded up to 6912. The result is a weight extent,
// so changing the order of the divisions could change the shape the file has to match.
int64_t swiglu_hidden(int64_t dim, int64_t mult) {
    return (mult * ((2 * dim) / 3) + 127) / 128 * 128;
}

// -- layers --

KreaRMSNorm::KreaRMSNorm(int64_t d, float e) : dim(d), eps(e) {}

void KreaRMSNorm::init_params(dade_context * ctx, const TensorStorageMap &, const std::string p) {
    // The prefix is kept for the adapters: the parameter is declared as "scale", but its
    // differences are looked up under "scale.weight".
    prefix          = p;
    params["scale"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, dim);
}

// The stored scale is an offset from one, so a weight of 0 leaves the normalised values alone and
// 0.25 multiplies them by 1.25. Multiplying in place is possible because the norm has just
// produced a fresh tensor; x itself is not written.
dade_tensor * KreaRMSNorm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c      = ctx->dade_ctx;
    dade_tensor *  w      = adapted(ctx, params["scale"], prefix + "scale.weight");
    dade_tensor *  factor = dade_add(c, w, dade_ext_ones(c, dim, 1, 1, 1));
    return dade_mul_inplace(c, dade_rms_norm(c, x, eps), factor);
}

// Several query heads share one key/value head when kv_heads is smaller than heads: dim 6144 with
// 48 heads and 12 key/value heads gives a query width of 6144 and key and value widths of 1536.
// The gate and wo are dim wide, so heads · head_dim must equal dim, as validate() demands.
KreaAttention::KreaAttention(int64_t d, int64_t h, int64_t kv, float eps) :
    dim(d),
    heads(h),
    kv_heads(kv),
    head_dim(d / h) {
    blocks["wq"]           = std::make_shared<Linear>(dim, heads * head_dim, false);
    blocks["wk"]           = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
    blocks["wv"]           = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
    blocks["gate"]         = std::make_shared<Linear>(dim, dim, false);
    blocks["qknorm.qnorm"] = std::make_shared<KreaRMSNorm>(head_dim, eps);
    blocks["qknorm.knorm"] = std::make_shared<KreaRMSNorm>(head_dim, eps);
    blocks["wo"]           = std::make_shared<Linear>(dim, dim, false);
}

dade_tensor * KreaAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask) {
    dade_context * c  = ctx->dade_ctx;
    Linear *       wo = child<Linear>(*this, "wo");
    // The flag is set on the stored block, so it has to come before the call of wo->forward at the
    // end, and nothing here clears it again.
    if (dv_backend_is(ctx->backend, "Vulkan") || dv_backend_is(ctx->backend, "ROCm")) {
        wo->force_prec_f32 = true;
    }
    const int64_t L = x->ne[1], B = x->ne[2];
    // Split into heads first, because the two norms are head_dim wide and normalise one head of
    // one token at a time. The values are not normalised.
    dade_tensor * q = dade_reshape_4d(c, child<Linear>(*this, "wq")->forward(ctx, x), head_dim, heads, L, B);
    dade_tensor * k = dade_reshape_4d(c, child<Linear>(*this, "wk")->forward(ctx, x), head_dim, kv_heads, L, B);
    dade_tensor * v = dade_reshape_4d(c, child<Linear>(*this, "wv")->forward(ctx, x), head_dim, kv_heads, L, B);
    q               = child<KreaRMSNorm>(*this, "qknorm.qnorm")->forward(ctx, q);
    k               = child<KreaRMSNorm>(*this, "qknorm.knorm")->forward(ctx, k);
    dade_tensor * o = nullptr;
    // The two branches hand the attention helper different layouts, and its boolean after the mask
    // differs accordingly. After the rotation q and k are laid out by head; without a table
    // attention_no_rope() folds the heads back first. The values are not rotated.
    if (pe != nullptr) {
        q = Rope::apply_rope(ctx, q, pe, true);  // [hd, L, heads·B]
        k = Rope::apply_rope(ctx, k, pe, true);  // [hd, L, kv_heads·B]
        o = dade_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 1.0f, nullptr);
    } else {
        o = attention_no_rope(ctx, q, k, v, mask);
    }
    // The gate is computed from the block's input x, not from the attention's result, and its
    // sigmoid scales the joined heads feature by feature with factors between 0 and 1 before the
    // output projection mixes them.
    o = dade_mul(c, o, dade_sigmoid(c, child<Linear>(*this, "gate")->forward(ctx, x)));
    return wo->forward(ctx, o);
}

// Undoes the head split, giving [head_dim · heads, L, B] for q and the narrower [head_dim ·
// kv_heads, L, B] for k and v; the helper is then told heads and does the splitting itself. No
// position enters this path, which the text fusion blocks use.
dade_tensor * KreaAttention::attention_no_rope(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k,
                                               dade_tensor * v, dade_tensor * mask) {
    dade_context * c = ctx->dade_ctx;
    q = dade_reshape_3d(c, dade_cont(c, q), q->ne[0] * q->ne[1], q->ne[2], q->ne[3]);
    k = dade_reshape_3d(c, dade_cont(c, k), k->ne[0] * k->ne[1], k->ne[2], k->ne[3]);
    v = dade_reshape_3d(c, dade_cont(c, v), v->ne[0] * v->ne[1], v->ne[2], v->ne[3]);
    return dade_ext_attention_ext(ctx, q, k, v, heads, mask, false, ctx->flash_attn_enabled, 1.0f, nullptr);
}

KreaSwiGLU::KreaSwiGLU(int64_t dim, int64_t mult) {
    const int64_t hidden = swiglu_hidden(dim, mult);
    blocks["gate"]       = std::make_shared<Linear>(dim, hidden, false);
    blocks["up"]         = std::make_shared<Linear>(dim, hidden, false);
    blocks["down"]       = std::make_shared<Linear>(hidden, dim, false);
}

// The gate's output is the first operand and up's the second. They are not interchangeable,
// because in a SwiGLU only one of the two passes through the Swish before they are multiplied.
dade_tensor * KreaSwiGLU::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * g = child<Linear>(*this, "gate")->forward(ctx, x);
    dade_tensor * u = child<Linear>(*this, "up")->forward(ctx, x);
    return child<Linear>(*this, "down")->forward(ctx, dade_swiglu_split(ctx->dade_ctx, g, u));
}

KreaTextFusionBlock::KreaTextFusionBlock(int64_t dim, int64_t heads, int64_t kv_heads, int64_t mult, float eps) {
    blocks["prenorm"]  = std::make_shared<KreaRMSNorm>(dim, eps);
    blocks["postnorm"] = std::make_shared<KreaRMSNorm>(dim, eps);
    blocks["attn"]     = std::make_shared<KreaAttention>(dim, heads, kv_heads, eps);
    blocks["mlp"]      = std::make_shared<KreaSwiGLU>(dim, mult);
}

// Both branches read a normalised copy while the sum itself stays unnormalised. With neither a
// table nor a mask, the positions of a sequence all see one another and their order plays no part
// in the attention. The transformer below uses that for two kinds of sequence, encoder layers and
// tokens.
dade_tensor * KreaTextFusionBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  a = child<KreaRMSNorm>(*this, "prenorm")->forward(ctx, x);
    dade_tensor *  h = dade_add(c, x, child<KreaAttention>(*this, "attn")->forward(ctx, a, nullptr, nullptr));
    dade_tensor *  b = child<KreaRMSNorm>(*this, "postnorm")->forward(ctx, h);
    return dade_add(c, h, child<KreaSwiGLU>(*this, "mlp")->forward(ctx, b));
}

// -- the embedders and modulations --

KreaTimeMLP::KreaTimeMLP(const Krea2Config & c) {
    blocks["0"] = std::make_shared<Linear>(c.time_dim, c.features, true);
    blocks["2"] = std::make_shared<Linear>(c.features, c.features, true);
}

dade_tensor * KreaTimeMLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = dade_ext_gelu(ctx->dade_ctx, child<Linear>(*this, "0")->forward(ctx, x), false);
    return child<Linear>(*this, "2")->forward(ctx, h);
}

KreaTProj::KreaTProj(const Krea2Config & c) {
    // The six parts are scale, shift and gate for the attention, then the same three for the
    // feed-forward. They are computed once per timestep and shared by the blocks, which add their
    // own offsets.
    blocks["1"] = std::make_shared<Linear>(c.features, 6 * c.features, true);
}

dade_tensor * KreaTProj::forward(DADERunnerContext * ctx, dade_tensor * x) {
    // The last layer reads the same time embedding again, so the activation must leave its
    // argument x unchanged.
    return child<Linear>(*this, "1")->forward(ctx, dade_ext_gelu(ctx->dade_ctx, x, false));
}

KreaTextFusionTransformer::KreaTextFusionTransformer(const Krea2Config & c) :
    text_dim(c.text_dim),
    text_layers(c.text_layers) {
    for (const char * name : { "layerwise_blocks.0", "layerwise_blocks.1", "refiner_blocks.0", "refiner_blocks.1" }) {
        blocks[name] = std::make_shared<KreaTextFusionBlock>(c.text_dim, c.text_heads, c.text_kv_heads, c.mlp_mult,
                                                             c.eps);
    }
    // Learns one weight per encoder layer and reduces the layers of a token to a single vector.
    blocks["projector"] = std::make_shared<Linear>(c.text_layers, 1, false);
}

// Expects text_layers hidden states of width text_dim one after another in axis 0. The first two
// blocks attend across the layers of one token, the projector merges them, and the refiners attend
// across the tokens. For text_dim 2560, 12 layers and 77 tokens the shapes run [2560, 12, 77],
// [12, 2560, 77], [1, 2560, 77], [2560, 77, 1].
dade_tensor * KreaTextFusionTransformer::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  L = x->ne[1], N = x->ne[2];
    // one short sequence of the encoder's layers per token
    dade_tensor * h = dade_reshape_3d(c, dade_cont(c, x), text_dim, text_layers, L * N);
    h = child<KreaTextFusionBlock>(*this, "layerwise_blocks.0")->forward(ctx, h);
    h = child<KreaTextFusionBlock>(*this, "layerwise_blocks.1")->forward(ctx, h);
    // A Linear works along axis 0, so the layer axis has to move there before the projector; the
    // copy makes the permuted tensor contiguous.
    h = dade_cont(c, dade_permute(c, h, 1, 0, 2, 3));  // [text_layers, text_dim, L·N]
    h = child<Linear>(*this, "projector")->forward(ctx, h);
    // Drops the axis of 1 the projector left and turns the separate tokens back into a sequence of
    // L, without which the refiners would see no neighbours.
    h = dade_reshape_3d(c, h, text_dim, L, N);
    h = child<KreaTextFusionBlock>(*this, "refiner_blocks.0")->forward(ctx, h);
    return child<KreaTextFusionBlock>(*this, "refiner_blocks.1")->forward(ctx, h);
}

// Takes the fused text from text_dim to features, the width of the image tokens, so that the model
// can join both into one stream. The activation between "1" and "3" has no entry.
KreaTextMLP::KreaTextMLP(const Krea2Config & c) {
    blocks["0"] = std::make_shared<KreaRMSNorm>(c.text_dim, c.eps);
    blocks["1"] = std::make_shared<Linear>(c.text_dim, c.features, true);
    blocks["3"] = std::make_shared<Linear>(c.features, c.features, true);
}

dade_tensor * KreaTextMLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = child<Linear>(*this, "1")->forward(ctx, child<KreaRMSNorm>(*this, "0")->forward(ctx, x));
    return child<Linear>(*this, "3")->forward(ctx, dade_ext_gelu(ctx->dade_ctx, h, true));
}

KreaDoubleSharedModulation::KreaDoubleSharedModulation(int64_t d) : dim(d) {}

void KreaDoubleSharedModulation::init_params(dade_context * ctx, const TensorStorageMap &, const std::string p) {
    prefix        = p;
    // One flat vector, laid out like the output of the shared projection, so that the two can be
    // added directly.
    params["lin"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 6 * dim);
}

// A block's modulation is the shared vector plus its own learned offset. The sum is cut along axis
// 0 into six parts, which the block uses in this order: scale, shift and gate of the attention,
// then scale, shift and gate of the feed-forward.
std::vector<dade_tensor *> KreaDoubleSharedModulation::forward(DADERunnerContext * ctx, dade_tensor * vec) {
    dade_tensor * w = adapted(ctx, params["lin"], prefix + "lin.weight");
    return dade_ext_chunk(ctx->dade_ctx, dade_add(ctx->dade_ctx, vec, w), 6, 0, true);
}

KreaFinalModulation::KreaFinalModulation(int64_t d) : dim(d) {}

void KreaFinalModulation::init_params(dade_context * ctx, const TensorStorageMap &, const std::string p) {
    prefix        = p;
    // Two rows of width dim, the first for the scale and the second for the shift.
    params["lin"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, dim, 2);
}

std::vector<dade_tensor *> KreaFinalModulation::forward(DADERunnerContext * ctx, dade_tensor * temb) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  w = adapted(ctx, params["lin"], prefix + "lin.weight");
    // One embedding row is broadcast over the two learned rows, so this layer takes a single time
    // embedding; the model's assertion on N ensures that. The embedding comes straight from the
    // time MLP, not through the sixfold projection.
    dade_tensor *  t = dade_reshape_2d(c, temb, dim, 1);
    return dade_ext_chunk(c, dade_add(c, w, t), 2, 1, true);
}

// -- blocks --

KreaSingleStreamBlock::KreaSingleStreamBlock(const Krea2Config & c) {
    blocks["mod"]      = std::make_shared<KreaDoubleSharedModulation>(c.features);
    blocks["prenorm"]  = std::make_shared<KreaRMSNorm>(c.features, c.eps);
    blocks["postnorm"] = std::make_shared<KreaRMSNorm>(c.features, c.eps);
    blocks["attn"]     = std::make_shared<KreaAttention>(c.features, c.heads, c.kv_heads, c.eps);
    blocks["mlp"]      = std::make_shared<KreaSwiGLU>(c.features, c.mlp_mult);
}

// Without a modulation vector the block has no scales, shifts or gates to apply, so a call through
// this signature aborts.
dade_tensor * KreaSingleStreamBlock::forward(DADERunnerContext *, dade_tensor *) {
    dade_abort(__FILE__, __LINE__, "KreaSingleStreamBlock requires conditioning");
    return nullptr;
}

// Tokens before split are modulated by vec and those from split on by rvec. A null rvec or a
// negative split means one modulation for the whole stream.
dade_tensor * KreaSingleStreamBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * vec,
                                             dade_tensor * pe, dade_tensor * rvec, int64_t split) {
    dade_context *                   c    = ctx->dade_ctx;
    auto *                           mod  = child<KreaDoubleSharedModulation>(*this, "mod");
    auto *                           pre  = child<KreaRMSNorm>(*this, "prenorm");
    auto *                           post = child<KreaRMSNorm>(*this, "postnorm");
    auto *                           attn = child<KreaAttention>(*this, "attn");
    auto *                           mlp  = child<KreaSwiGLU>(*this, "mlp");
    const std::vector<dade_tensor *> m    = mod->forward(ctx, vec);
    if (rvec == nullptr || split < 0) {
        dade_tensor * h = dade_add(c, x, dade_mul(c, attn->forward(ctx, modulate(c, pre->forward(ctx, x), m[0], m[1]),
                                                                    pe, nullptr),
                                                  m[2]));
        dade_tensor * b = modulate(c, post->forward(ctx, h), m[3], m[4]);
        return dade_add(c, h, dade_mul(c, mlp->forward(ctx, b), m[5]));
    }
    // Runs the same modulation block a second time, so both vectors receive the same learned
    // offset and differ only in the timestep they come from.
    const std::vector<dade_tensor *> r = mod->forward(ctx, rvec);
    const int64_t                    S = x->ne[1];
    // the two runs of a stream, each with its own chunk of the modulations
    auto two = [&](dade_tensor * s, auto && first, auto && second) {
        return dade_concat(c, first(tokens(c, s, 0, split)), second(tokens(c, s, split, S - split)), 1);
    };
    // The norm treats tokens one by one, so it can run over the undivided stream.
    dade_tensor * n = pre->forward(ctx, x);
    dade_tensor * a = two(
        n, [&](dade_tensor * t) { return modulate(c, t, m[0], m[1]); },
        [&](dade_tensor * t) { return modulate(c, t, r[0], r[1]); });
    // Attention runs once over the joined stream, so text, image and references still see one
    // another; only the scales, shifts and gates around it differ between the two runs.
    dade_tensor * o = attn->forward(ctx, a, pe, nullptr);
    dade_tensor * h = dade_add(
        c, x,
        two(
            o, [&](dade_tensor * t) { return dade_mul(c, t, m[2]); }, [&](dade_tensor * t) { return dade_mul(c, t, r[2]); }));
    n               = post->forward(ctx, h);
    dade_tensor * b = two(
        n, [&](dade_tensor * t) { return modulate(c, t, m[3], m[4]); },
        [&](dade_tensor * t) { return modulate(c, t, r[3], r[4]); });
    dade_tensor * f = mlp->forward(ctx, b);
    return dade_add(
        c, h,
        two(
            f, [&](dade_tensor * t) { return dade_mul(c, t, m[5]); }, [&](dade_tensor * t) { return dade_mul(c, t, r[5]); }));
}

KreaLastLayer::KreaLastLayer(const Krea2Config & c) {
    const int64_t p2     = int64_t(c.patch_size) * c.patch_size;
    blocks["norm"]       = std::make_shared<KreaRMSNorm>(c.features, c.eps);
    // A token's output holds one whole patch: 16 output channels with a patch size of 2 need a
    // width of 64, which unpatchify() later spreads over the pixels.
    blocks["linear"]     = std::make_shared<Linear>(c.features, c.out_channels * p2, true);
    blocks["modulation"] = std::make_shared<KreaFinalModulation>(c.features);
}

dade_tensor * KreaLastLayer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb) {
    const std::vector<dade_tensor *> m = child<KreaFinalModulation>(*this, "modulation")->forward(ctx, temb);
    dade_tensor * y = modulate(ctx->dade_ctx, child<KreaRMSNorm>(*this, "norm")->forward(ctx, x), m[0], m[1]);
    return child<Linear>(*this, "linear")->forward(ctx, y);
}

// -- the model --

Krea2Model::Krea2Model(const Krea2Config & config_in) : config(config_in) {
    const Krea2Config & c  = config;
    const int64_t       p2 = int64_t(c.patch_size) * c.patch_size;
    blocks["first"]        = std::make_shared<Linear>(c.channels * p2, c.features, true);
    blocks["tmlp"]         = std::make_shared<KreaTimeMLP>(c);
    blocks["txtfusion"]    = std::make_shared<KreaTextFusionTransformer>(c);
    blocks["txtmlp"]       = std::make_shared<KreaTextMLP>(c);
    blocks["tproj"]        = std::make_shared<KreaTProj>(c);
    for (int64_t i = 0; i < c.layers; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<KreaSingleStreamBlock>(c);
    }
    blocks["last"] = std::make_shared<KreaLastLayer>(c);
}

// The stream is ordered text, image, references, and pe must hold its positions in that order and
// number. Only the image part is decoded. The result has the width and height of x, whether or not
// these are multiples of the patch size.
dade_tensor * Krea2Model::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                  dade_tensor * context, dade_tensor * pe,
                                  const std::vector<dade_tensor *> & ref_latents, bool ref_timestep_zero) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  N = x->ne[3];
    DADE_ASSERT(N == 1);
    const int     p = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    // The outer remainder turns a full patch of padding into none: with p = 2 a width of 65 is
    // padded by 1 and gives wp = 33, while 64 is padded by 0 and gives 32.
    const int     pad_w = int((p - W % p) % p), pad_h = int((p - H % p) % p);
    const int64_t hp = (H + pad_h) / p, wp = (W + pad_w) / p;
    // Works out the padding from the latent it is given, so a reference may differ in size from x.
    auto patches = [&](dade_tensor * latent) {
        const int pw = int((p - latent->ne[0] % p) % p), ph = int((p - latent->ne[1] % p) % p);
        dade_tensor * padded = dade_ext_pad(c, latent, pw, ph, 0, 0, ctx->circular_x_enabled, ctx->circular_y_enabled);
        return DiT::patchify(c, padded, p, p, true);
    };
    dade_tensor * seq   = patches(x);
    // Taken before the references are appended, since the split and the final slice need the
    // image's own token count.
    const int64_t n_img = seq->ne[1];
    for (dade_tensor * ref : ref_latents) {
        seq = dade_concat(c, seq, patches(ref), 1);
    }
    dade_tensor * img = child<Linear>(*this, "first")->forward(ctx, seq);

    // Gives the sixfold modulation vector of a timestep and, when asked, the plain embedding
    // before the last projection, which the final layer needs. The embedding is shaped with one
    // token so that it broadcasts over the stream.
    auto modulation_input = [&](dade_tensor * t, dade_tensor ** temb_out) {
        dade_tensor * e    = dade_ext_timestep_embedding(c, t, int(config.time_dim), 10000, 1000.0f);
        dade_tensor * temb = child<KreaTimeMLP>(*this, "tmlp")->forward(ctx, e);
        temb               = dade_reshape_3d(c, temb, config.features, 1, N);
        if (temb_out != nullptr) {
            *temb_out = temb;
        }
        return child<KreaTProj>(*this, "tproj")->forward(ctx, temb);
    };
    dade_tensor * temb = nullptr;
    dade_tensor * vec  = modulation_input(timesteps, &temb);
    dade_tensor * rvec = nullptr;
    // Scaling by 0 yields a zero timestep of the same shape and type, so the references are
    // modulated as if free of noise. Their plain embedding is not requested, because no reference
    // token reaches the last layer. Without the flag rvec stays null and the blocks modulate the
    // references with vec.
    if (!ref_latents.empty() && ref_timestep_zero) {
        rvec = modulation_input(dade_scale(c, timesteps, 0.0f), nullptr);
    }

    dade_tensor * txt = child<KreaTextFusionTransformer>(*this, "txtfusion")->forward(ctx, context);
    txt               = child<KreaTextMLP>(*this, "txtmlp")->forward(ctx, txt);
    const int64_t L   = txt->ne[1];
    // The text has to come first: the split and the slice below both count from L.
    seq               = dade_concat(c, txt, img, 1);
    // These are the values that later stages still read from the prelude: the stream and the
    // modulation vectors go into the blocks, the embedding into the last layer.
    mark_graph_cut(seq, "krea2.prelude", "hidden_states");
    mark_graph_cut(vec, "krea2.prelude", "vec");
    mark_graph_cut(temb, "krea2.prelude", "temb");
    mark_graph_cut(rvec, "krea2.prelude", "ref_vec");
    // With 77 text tokens, 1024 image tokens and a reference of 1024 the stream holds 2125 tokens
    // and the split lies at 1101, so the text shares the image's timestep.
    const int64_t split = L + n_img;
    for (int64_t i = 0; i < config.layers; ++i) {
        const std::string n = "blocks." + std::to_string(i);
        seq = child<KreaSingleStreamBlock>(*this, n)->forward(ctx, seq, vec, pe, rvec, split);
        mark_graph_cut(seq, "krea2." + n, "hidden_states");
    }
    // Keeps the image tokens alone; text and references have done their work inside the blocks'
    // attention.
    dade_tensor * out = dade_ext_slice(c, seq, 1, L, L + n_img, true);
    out               = child<KreaLastLayer>(*this, "last")->forward(ctx, out, temb);
    out               = DiT::unpatchify(c, out, hp, wp, p, p, true);  // [W + pad_w, H + pad_h, C, N]
    // The padding sits at the far end of both axes, so cropping from 0 to the original height and
    // width removes just that: a width of 65 comes out of unpatchify() as 66 and is cut back to
    // 65.
    out               = dade_ext_slice(c, out, 1, 0, H, false);
    return dade_ext_slice(c, out, 0, 0, W, true);
}

} // namespace Krea2
