// Daroz's configuration detection, its parameter tree and its forward.
//
// Detection reads the widths from a handful of tensors in the map's order
// (a later tensor of a row wins) and the three block counts from the names
// through the shared bounded parser; validation then refuses, before any
// tensor is created, what no model could be built from, so a bad file
// fails its load with a message naming the size.
#include "model/diffusion/daroz/daroz.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/runner.h"
#include "model/common/block_count.h"
#include "model/common/rope.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/qwen_image_21/qwen_image_21.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <tuple>

namespace Daroz {

using dv::dade_graph_cut::mark_graph_cut;

namespace {

// The size test has to come first: with a suffix longer than s the subtraction would wrap around,
// and compare throws on a start position past the end of the string.
bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Width of the conditioning vector for a model width d, capped at 1024: 2520 gives 1024, 512 stays
// 512. The timestep embedder's output and the modulated norms' input both take their width from
// here, so the two sides agree only as long as both call it with the hidden width.
int64_t m(int64_t d) {
    return std::min<int64_t>(d, 1024);
}

// Looks a child up by the name its constructor registered. The cast is unchecked, so T must be the
// type stored under that name. find is used rather than operator[] so that a wrong name stops at
// the assertion instead of adding a null entry to the tree.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

} // namespace

// -- configuration --

DarozConfig DarozConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    // Whatever the file does not reveal keeps the config's default. The prefix is compared as
    // plain text, and tensors are recognised by the end of their names.
    DarozConfig   c;
    int64_t       head = 0, key = 0;
    const int64_t p2   = int64_t(c.patch_size) * c.patch_size;
    for (const auto & [name, t] : map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // A Linear weight has its input width in ne[0] and its output width in ne[1]. The embedder
        // takes a whole patch as input, so with a patch size of 2 a row of 64 means 64 / 4 = 16
        // latent channels. A width smaller than one patch divides to 0, which validate refuses.
        if (ends_with(name, "x_embedder.weight") && t.n_dims == 2) {
            c.in_channels = t.ne[0] / p2;
            c.hidden      = t.ne[1];
        } else if (ends_with(name, "time_caption_embed.caption_embedder.1.weight") && t.n_dims == 2) {
            c.caption_dim = t.ne[0];
            c.hidden      = t.ne[1];
        } else if ((ends_with(name, "single_stream_layers.0.attn.norm_q.weight") ||
                    ends_with(name, "double_stream_layers.0.img_self_attn.norm_q.weight")) &&
                   t.n_dims == 1) {
            // The query norm works on a single head, so the length of its weight is the head width
            // itself. This and the key width below are only collected here and combined after the
            // loop, because the map may deliver them in either order.
            head = t.ne[0];
        } else if ((ends_with(name, "single_stream_layers.0.attn.to_k.weight") ||
                    ends_with(name, "double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight")) &&
                   t.n_dims == 2) {
            key = t.ne[1];
        } else if (ends_with(name, "norm_out.linear_2.weight") && t.n_dims == 2) {
            c.out_channels = t.ne[1] / p2;
        }
    }
    // At least one single-stream layer is assumed even if none was counted, so a file without them
    // is reported by require_block_weights as missing block 0. Double-stream layers have no such
    // minimum, and zero of them is a valid layout.
    c.layers               = std::max<int64_t>(count_blocks(map, prefix, "single_stream_layers."), 1);
    c.double_stream_layers = count_blocks(map, prefix, "double_stream_layers.");
    // The constructor builds the same number of blocks for the three refiner rows, so the longest
    // row sets the count. With 2, 2 and 1 blocks the count is 2, and require_block_weights then
    // names the missing second block of the short row.
    c.refiner_layers       = std::max<int64_t>({ count_blocks(map, prefix, "noise_refiner."),
                                                 count_blocks(map, prefix, "ref_image_refiner."),
                                                 count_blocks(map, prefix, "context_refiner."), int64_t(1) });
    // Without a query norm in the file the head layout stays at its defaults as a whole. With a
    // head of 120, a hidden width of 2520 and a key width of 840, this gives 21 heads and 840 /
    // 120 = 7 key/value heads.
    if (head > 0) {
        c.head_dim = head;
        c.heads    = c.hidden / head;
        c.rope_dim = head;
        if (key > 0) {
            c.kv_heads = key / head;
        }
        if (head == 120) {
            c.rope_axes = { 40, 40, 40 };
        } else if (head % 3 == 0) {
            c.rope_axes = { int32_t(head / 3), int32_t(head / 3), int32_t(head / 3) };
        }
    }
    c.modulation_dim = m(c.hidden);
    LOG_DEBUG("daroz_image: layers=%lld, double_stream_layers=%lld, refiner_layers=%lld, hidden=%lld, heads=%lld, "
              "kv_heads=%lld, head_dim=%lld, in_channels=%lld, out_channels=%lld",
              (long long) c.layers, (long long) c.double_stream_layers, (long long) c.refiner_layers,
              (long long) c.hidden, (long long) c.heads, (long long) c.kv_heads, (long long) c.head_dim,
              (long long) c.in_channels, (long long) c.out_channels);
    return c;
}

// fail throws, so the first problem found ends the check and each later test can rely on the
// earlier ones having passed.
void DarozConfig::validate() const {
    auto fail = [](const std::string & what) { throw std::runtime_error("daroz_image: " + what); };
    auto n    = [](int64_t v) { return std::to_string(v); };
    if (hidden <= 0 || in_channels <= 0 || out_channels <= 0 || caption_dim <= 0) {
        fail("hidden " + n(hidden) + ", in_channels " + n(in_channels) + ", out_channels " + n(out_channels) +
             " and caption_dim " + n(caption_dim) + " must be positive");
    }
    // the blocks take their head width as hidden / heads
    if (heads < 1 || head_dim < 1 || heads * head_dim != hidden) {
        fail("hidden " + n(hidden) + " is not a whole number of heads of " + n(head_dim) + " (heads " + n(heads) +
             ")");
    }
    // kv_heads is tested for being at least 1 before it is used as a divisor. The multiple is
    // needed because each key/value head is shared by a whole group of query heads, such as 21
    // query heads over 7 key heads in groups of 3.
    if (kv_heads < 1 || heads % kv_heads != 0) {
        fail("heads " + n(heads) + " is not a multiple of kv_heads " + n(kv_heads));
    }
    // the rotary table is built axis by axis; its rows must fill a head
    const int64_t axes = std::accumulate(rope_axes.begin(), rope_axes.end(), int64_t(0));
    if (axes != rope_dim) {
        fail("the rotary axes sum to " + n(axes) + ", not the head width " + n(rope_dim));
    }
    // The axis widths must be even because a rotary embedding turns values in pairs, and a
    // matching sum alone would let through axes such as 39, 41 and 40.
    for (int32_t a : rope_axes) {
        if (a <= 0 || a % 2 != 0) {
            fail("the rotary axis width " + n(a) + " is not a positive even number");
        }
    }
}

// Probes one query weight per block for every index the config will build, so a gap in the
// numbering or a refiner row shorter than the others throws with the full tensor name. The prefix
// comes without its trailing dot, which is added here, and an empty prefix adds none.
void require_block_weights(const DarozConfig & c, const TensorStorageMap & map, const std::string & prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ".";
    auto need = [&](const std::string & name) {
        if (map.find(p + name) == map.end()) {
            throw std::runtime_error("daroz_image: the file has no weight " + p + name);
        }
    };
    for (int64_t i = 0; i < c.layers; ++i) {
        need("single_stream_layers." + std::to_string(i) + ".attn.to_q.weight");
    }
    for (int64_t i = 0; i < c.double_stream_layers; ++i) {
        need("double_stream_layers." + std::to_string(i) + ".img_instruct_attn.processor.img_to_q.weight");
    }
    for (int64_t i = 0; i < c.refiner_layers; ++i) {
        for (const char * r : { "noise_refiner.", "ref_image_refiner.", "context_refiner." }) {
            need(r + std::to_string(i) + ".attn.to_q.weight");
        }
    }
}

// Rounds inner up to the next multiple: 10080 with a multiple of 256 gives 10335 / 256 = 40 in
// whole numbers, so 10240. A value already on a multiple is unchanged. multiple must be above
// zero.
int64_t ffn_inner(int64_t inner, int64_t multiple) {
    return (inner + multiple - 1) / multiple * multiple;
}

// Appends one image's grid row by row: the first coordinate is the image's offset for all its
// tokens, the second the row, the third the column. A 2 by 3 grid at offset 10 starts (10,0,0),
// (10,0,1), (10,0,2), (10,1,0). The order has to match the token order of patch_tokens, since ids
// are tied to tokens by position alone.
void append_spatial_ids(std::vector<std::vector<float>> & ids, int batch, int offset, int h, int w) {
    std::vector<std::vector<float>> grid;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            grid.push_back({ float(offset), float(r), float(c) });
        }
    }
    for (int b = 0; b < batch; ++b) {
        ids.insert(ids.end(), grid.begin(), grid.end());
    }
}

// Builds the ids in the order the forward expects its tokens: text, then the references, then the
// target image last. ref_sizes holds (width, height) pairs, while the grid helpers take height
// first. layout may be null; if given, it records the same sequence of images as the ids.
std::vector<std::vector<float>> position_ids(int64_t Lt, const std::vector<std::pair<int64_t, int64_t>> & ref_sizes,
                                             int64_t W, int64_t H, int p, int batch, Rope::PositionLayout * layout) {
    std::vector<std::vector<float>> ids;
    if (layout != nullptr) {
        layout->token_count = Lt;
    }
    for (int b = 0; b < batch; ++b) {
        for (int64_t i = 0; i < Lt; ++i) {
            // A text token has the same value on the three axes, so text runs along the diagonal,
            // and the first image starts at offset Lt, right after the last text index.
            ids.push_back({ float(i), float(i), float(i) });
        }
    }
    // Partial patches count as whole ones, so a side of 65 with p = 2 gives 33. This must agree
    // with the padding in patch_tokens, or the token count assertion in the model's forward fails.
    auto grid = [&](int64_t side) { return int((side + p - 1) / p); };
    int  offset = int(Lt);
    auto place  = [&](int h, int w) {
        if (layout != nullptr) {
            layout->append_image(h, w, 1, 1.0f, 1.0f);
        }
        append_spatial_ids(ids, batch, offset, h, w);
    };
    for (const auto & [rw, rh] : ref_sizes) {
        const int hk = grid(rh), wk = grid(rw);
        place(hk, wk);
        // The offset moves on by the longer side of the grid. With 10 text tokens and a reference
        // of 64 wide by 32 high at p = 2, the grid is 16 by 32, the reference sits at offset 10
        // and the next image at 42.
        offset += std::max(hk, wk);
    }
    place(grid(H), grid(W));
    return ids;
}

// -- the tree --

LuminaCombinedTimestepCaptionEmbedding::LuminaCombinedTimestepCaptionEmbedding(int64_t hidden, int64_t caption_dim,
                                                                               int64_t frequency_dim_in, float eps,
                                                                               float timestep_scale_in) :
    frequency_dim(frequency_dim_in),
    timestep_scale(timestep_scale_in) {
    // The two outputs have different widths: the timestep vector gets the capped conditioning
    // width for the modulated norms, while the caption is projected to the full hidden width
    // because it becomes the text stream itself.
    blocks["timestep_embedder"]  = std::make_shared<Qwen::TimestepEmbedding>(frequency_dim, m(hidden), 0, 0, true);
    blocks["caption_embedder.0"] = std::make_shared<RMSNorm>(caption_dim, eps);
    blocks["caption_embedder.1"] = std::make_shared<Linear>(caption_dim, hidden, true);
}

// Returns the conditioning vector first and the text tokens second. The caption is normalised at
// its own width before the projection, so its norm weight has caption_dim entries, not hidden.
std::pair<dade_tensor *, dade_tensor *>
LuminaCombinedTimestepCaptionEmbedding::forward(DADERunnerContext * ctx, dade_tensor * timesteps,
                                                dade_tensor * caption) {
    dade_tensor * s = dade_ext_timestep_embedding(ctx->dade_ctx, timesteps, int(frequency_dim), 10000, timestep_scale);
    dade_tensor * temb = child<Qwen::TimestepEmbedding>(*this, "timestep_embedder")->forward(ctx, s);
    dade_tensor * cap  = child<RMSNorm>(*this, "caption_embedder.0")->forward(ctx, caption);
    return { temb, child<Linear>(*this, "caption_embedder.1")->forward(ctx, cap) };
}

LuminaRMSNormZero::LuminaRMSNormZero(int64_t dim, int64_t condition_dim, float eps) {
    blocks["linear"] = std::make_shared<Linear>(condition_dim, 4 * dim, true);
    blocks["norm"]   = std::make_shared<RMSNorm>(dim, eps);
}

// Turns the conditioning vector into four parts of width dim. The first is used here, giving
// norm(x) * (1 + scale). The other three are returned raw, and the calling block decides which of
// them are gates, scales or shifts and whether tanh is applied, so their order is part of the
// weight layout.
std::vector<dade_tensor *> LuminaRMSNormZero::forward(DADERunnerContext * ctx, dade_tensor * x,
                                                     dade_tensor * embedding) {
    dade_context *             c = ctx->dade_ctx;
    dade_tensor *              e = child<Linear>(*this, "linear")->forward(ctx, dade_silu(c, embedding));
    std::vector<dade_tensor *> k = dade_ext_chunk(c, e, 4, 0, true);
    dade_tensor *              n = child<RMSNorm>(*this, "norm")->forward(ctx, x);
    // The scale becomes [dim, 1, samples] so that one vector per sample spreads over the whole
    // token axis.
    dade_tensor * scale = dade_reshape_3d(c, k[0], k[0]->ne[0], 1, dade_nelements(k[0]) / k[0]->ne[0]);
    return { dade_add(c, n, dade_mul(c, n, scale)), k[1], k[2], k[3] };
}

LuminaLayerNormContinuous::LuminaLayerNormContinuous(int64_t dim, int64_t condition_dim, int64_t out_dim) {
    blocks["linear_1"] = std::make_shared<Linear>(condition_dim, dim, true);
    blocks["norm"]     = std::make_shared<LayerNorm>(dim, 1e-6f, false);
    blocks["linear_2"] = std::make_shared<Linear>(dim, out_dim, true);
}

// The final norm applies a scale but no shift: norm(x) * (1 + s), with s reshaped to one vector
// per sample. linear_1 therefore has to produce exactly dim values, and linear_2 then widens or
// narrows each token to a patch of output channels.
dade_tensor * LuminaLayerNormContinuous::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * embedding) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  s = child<Linear>(*this, "linear_1")->forward(ctx, dade_silu(c, embedding));
    s                = dade_reshape_3d(c, s, s->ne[0], 1, dade_nelements(s) / s->ne[0]);
    dade_tensor * n  = child<LayerNorm>(*this, "norm")->forward(ctx, x);
    return child<Linear>(*this, "linear_2")->forward(ctx, dade_add(c, n, dade_mul(c, n, s)));
}

LuminaFeedForward::LuminaFeedForward(int64_t dim, int64_t inner, int64_t multiple) {
    const int64_t w    = ffn_inner(inner, multiple);
    blocks["linear_1"] = std::make_shared<Linear>(dim, w, false);
    blocks["linear_2"] = std::make_shared<Linear>(w, dim, false);
    blocks["linear_3"] = std::make_shared<Linear>(dim, w, false);
}

// A gated feed-forward: linear_1 and linear_3 both read x, and their product, with SiLU on one
// side only, goes through linear_2. The order of a and b matters for that reason. The precision
// flag is set before linear_2 is called, and it stays set on the layer afterwards.
dade_tensor * LuminaFeedForward::forward(DADERunnerContext * ctx, dade_tensor * x) {
    auto * down = child<Linear>(*this, "linear_2");
    if (dv_backend_is(ctx->backend, "Vulkan") || dv_backend_is(ctx->backend, "ROCm")) {
        down->force_prec_f32 = true;
    }
    dade_tensor * a = child<Linear>(*this, "linear_1")->forward(ctx, x);
    dade_tensor * b = child<Linear>(*this, "linear_3")->forward(ctx, x);
    return down->forward(ctx, dade_swiglu_split(ctx->dade_ctx, a, b));
}

Attention::Attention(int64_t query_dim, int64_t head_dim_in, int64_t heads_in, int64_t kv_heads_in, float eps) :
    head_dim(head_dim_in),
    heads(heads_in),
    kv_heads(kv_heads_in) {
    blocks["to_q"]     = std::make_shared<Linear>(query_dim, head_dim * heads, false);
    blocks["to_k"]     = std::make_shared<Linear>(query_dim, head_dim * kv_heads, false);
    blocks["to_v"]     = std::make_shared<Linear>(query_dim, head_dim * kv_heads, false);
    blocks["norm_q"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out.0"] = std::make_shared<Linear>(head_dim * heads, query_dim, false);
}

// Queries come from x, keys and values from context, which must have the same batch size. With
// heads of 120, 21 query heads and 7 key heads, q is 2520 wide and k and v are 840. pe needs one
// row per token of both x and context, as the same table is applied to q and k.
dade_tensor * Attention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context, dade_tensor * pe,
                                 dade_tensor * mask) {
    dade_context * c   = ctx->dade_ctx;
    auto *         out = child<Linear>(*this, "to_out.0");
    if (dv_backend_is(ctx->backend, "Vulkan") || dv_backend_is(ctx->backend, "ROCm")) {
        out->force_prec_f32 = true;
    }
    const int64_t L = x->ne[1], N = x->ne[2], Lk = context->ne[1];
    // The projections are split into heads before the norms, because norm_q and norm_k have the
    // width of one head. Values get neither a norm nor a rotation.
    dade_tensor * q = dade_reshape_4d(c, child<Linear>(*this, "to_q")->forward(ctx, x), head_dim, heads, L, N);
    dade_tensor * k = dade_reshape_4d(c, child<Linear>(*this, "to_k")->forward(ctx, context), head_dim, kv_heads, Lk, N);
    dade_tensor * v = dade_reshape_4d(c, child<Linear>(*this, "to_v")->forward(ctx, context), head_dim, kv_heads, Lk, N);
    q               = child<RMSNorm>(*this, "norm_q")->forward(ctx, q);
    k               = child<RMSNorm>(*this, "norm_k")->forward(ctx, k);
    const int64_t H = q->ne[1];
    q               = Rope::apply_rope(ctx, q, pe, true);
    k               = Rope::apply_rope(ctx, k, pe, true);
    dade_tensor * o = dade_ext_attention_ext(ctx, q, k, v, H, mask, true, ctx->flash_attn_enabled, 1.0f, nullptr);
    return out->forward(ctx, o);
}

DarozImageJointAttention::DarozImageJointAttention(int64_t query_dim, int64_t head_dim_in, int64_t heads_in,
                                                   int64_t kv_heads_in) :
    head_dim(head_dim_in),
    heads(heads_in),
    kv_heads(kv_heads_in) {
    blocks["norm_q"]   = std::make_shared<RMSNorm>(head_dim, 1e-5f);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(head_dim, 1e-5f);
    blocks["to_out.0"] = std::make_shared<Linear>(head_dim * heads, query_dim, false);
    // Each stream has its own projections in and out, but the query and key norms and the final
    // to_out.0 are shared between image and instruction tokens.
    for (const char * s : { "img", "instruct" }) {
        const std::string p = std::string("processor.") + s;
        blocks[p + "_to_q"] = std::make_shared<Linear>(query_dim, head_dim * heads, false);
        blocks[p + "_to_k"] = std::make_shared<Linear>(query_dim, head_dim * kv_heads, false);
        blocks[p + "_to_v"] = std::make_shared<Linear>(query_dim, head_dim * kv_heads, false);
        blocks[p + "_out"]  = std::make_shared<Linear>(head_dim * heads, query_dim, false);
    }
}

// Attends over both streams as one sequence. Although img is the first argument, the instruction
// tokens come first in the sequence and in the result, so pe must start with the text positions
// and callers must cut the result in that order.
dade_tensor * DarozImageJointAttention::forward(DADERunnerContext * ctx, dade_tensor * img, dade_tensor * instruct,
                                                dade_tensor * pe, dade_tensor * mask) {
    dade_context * c   = ctx->dade_ctx;
    auto *         out = child<Linear>(*this, "to_out.0");
    if (dv_backend_is(ctx->backend, "Vulkan") || dv_backend_is(ctx->backend, "ROCm")) {
        out->force_prec_f32 = true;
    }
    const int64_t Li = img->ne[1], Lc = instruct->ne[1], N = img->ne[2];
    auto proj = [&](const std::string & name, dade_tensor * x, int64_t n) {
        return dade_reshape_4d(c, child<Linear>(*this, "processor." + name)->forward(ctx, x), head_dim, n, x->ne[1],
                               N);
    };
    // After the split into heads the tokens are on axis 2, so the streams are joined there. Keys
    // and values must be joined in the same order as the queries, since one rotary table serves
    // the whole sequence.
    dade_tensor * q = dade_concat(c, proj("instruct_to_q", instruct, heads), proj("img_to_q", img, heads), 2);
    dade_tensor * k = dade_concat(c, proj("instruct_to_k", instruct, kv_heads), proj("img_to_k", img, kv_heads), 2);
    dade_tensor * v = dade_concat(c, proj("instruct_to_v", instruct, kv_heads), proj("img_to_v", img, kv_heads), 2);
    q               = child<RMSNorm>(*this, "norm_q")->forward(ctx, q);
    k               = child<RMSNorm>(*this, "norm_k")->forward(ctx, k);
    const int64_t H = q->ne[1];
    q               = Rope::apply_rope(ctx, q, pe, true);
    k               = Rope::apply_rope(ctx, k, pe, true);
    dade_tensor * o = dade_ext_attention_ext(ctx, q, k, v, H, mask, true, ctx->flash_attn_enabled, 1.0f, nullptr);
    // The joint result is cut back at Lc so that each stream passes its own output layer, then
    // rejoined for the shared one. With 10 instruction and 1024 image tokens the cuts are [0, 10)
    // and [10, 1034).
    dade_tensor * oc = child<Linear>(*this, "processor.instruct_out")->forward(ctx, dade_ext_slice(c, o, 1, 0, Lc, true));
    dade_tensor * oi = child<Linear>(*this, "processor.img_out")->forward(ctx, dade_ext_slice(c, o, 1, Lc, Lc + Li, true));
    return out->forward(ctx, dade_concat(c, oc, oi, 1));
}

// dim must be divisible by heads, which validate ensures for the model's config. The type stored
// under "norm1" depends on modulation, and child does not check its cast, so the forward must
// choose its branch by the same flag.
DarozImageTransformerBlock::DarozImageTransformerBlock(int64_t dim, int64_t heads, int64_t kv_heads, int64_t multiple,
                                                       float eps, bool modulation_in) :
    modulation(modulation_in) {
    blocks["attn"]         = std::make_shared<Attention>(dim, dim / heads, heads, kv_heads, 1e-5f);
    blocks["feed_forward"] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple);
    if (modulation) {
        blocks["norm1"] = std::make_shared<LuminaRMSNormZero>(dim, m(dim), eps);
    } else {
        blocks["norm1"] = std::make_shared<RMSNorm>(dim, eps);
    }
    for (const char * n : { "ffn_norm1", "norm2", "ffn_norm2" }) {
        blocks[n] = std::make_shared<RMSNorm>(dim, eps);
    }
}

dade_tensor * DarozImageTransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                                                  dade_tensor * temb, dade_tensor * mask) {
    dade_context * c    = ctx->dade_ctx;
    auto *         attn = child<Attention>(*this, "attn");
    auto *         ffn  = child<LuminaFeedForward>(*this, "feed_forward");
    auto           norm = [&](const char * name, dade_tensor * t) { return child<RMSNorm>(*this, name)->forward(ctx, t); };
    // Without modulation temb is never read and may be null, as it is for the context refiner.
    // Both branches normalise the input and the output of attention and feed-forward, and add the
    // result to the stream.
    if (!modulation) {
        dade_tensor * n  = norm("norm1", x);
        dade_tensor * x1 = dade_add(c, x, norm("norm2", attn->forward(ctx, n, n, pe, mask)));
        return dade_add(c, x1, norm("ffn_norm2", ffn->forward(ctx, norm("ffn_norm1", x1))));
    }
    // The parts after the normed input are the attention gate, the feed-forward scale and the
    // feed-forward gate. Only the gates go through tanh, which keeps them between -1 and 1; a gate
    // of 0 leaves the stream as it was. The local m hides the width function of the same name in
    // this method.
    const std::vector<dade_tensor *> m = child<LuminaRMSNormZero>(*this, "norm1")->forward(ctx, x, temb);
    auto per_sample = [&](dade_tensor * v) { return dade_reshape_3d(c, v, v->ne[0], 1, dade_nelements(v) / v->ne[0]); };
    dade_tensor * n  = m[0];
    dade_tensor * x1 = dade_add(c, x, dade_mul(c, norm("norm2", attn->forward(ctx, n, n, pe, mask)),
                                               dade_tanh(c, per_sample(m[1]))));
    dade_tensor * f  = norm("ffn_norm1", x1);
    f                = dade_add(c, f, dade_mul(c, f, per_sample(m[2])));
    return dade_add(c, x1, dade_mul(c, norm("ffn_norm2", ffn->forward(ctx, f)), dade_tanh(c, per_sample(m[3]))));
}

DarozImageDoubleStreamBlock::DarozImageDoubleStreamBlock(int64_t dim, int64_t heads, int64_t kv_heads,
                                                         int64_t multiple, float eps) {
    const int64_t h             = dim / heads;
    blocks["img_instruct_attn"] = std::make_shared<DarozImageJointAttention>(dim, h, heads, kv_heads);
    blocks["img_self_attn"]     = std::make_shared<Attention>(dim, h, heads, kv_heads, 1e-5f);
    for (const char * n : { "img_feed_forward", "instruct_feed_forward" }) {
        blocks[n] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple);
    }
    // The image stream has a third modulated norm because it has one attention more than the
    // instruction stream: its own self-attention beside the joint one.
    for (const char * n : { "img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2" }) {
        blocks[n] = std::make_shared<LuminaRMSNormZero>(dim, m(dim), eps);
    }
    for (const char * n : { "img_attn_norm", "img_self_attn_norm", "img_ffn_norm1", "img_ffn_norm2",
                            "instruct_attn_norm", "instruct_ffn_norm1", "instruct_ffn_norm2" }) {
        blocks[n] = std::make_shared<RMSNorm>(dim, eps);
    }
}

// pe_full covers the text followed by the image tokens, for the joint attention; pe_img covers the
// image tokens alone, for the self-attention. The result is the pair (image, text), in the order
// of the arguments.
std::pair<dade_tensor *, dade_tensor *> DarozImageDoubleStreamBlock::forward(DADERunnerContext * ctx, dade_tensor * img,
                                                                             dade_tensor * txt, dade_tensor * pe_full,
                                                                             dade_tensor * pe_img, dade_tensor * temb) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  Lt = txt->ne[1], Li = img->ne[1];
    auto mod  = [&](const char * name, dade_tensor * x) { return child<LuminaRMSNormZero>(*this, name)->forward(ctx, x, temb); };
    auto norm = [&](const char * name, dade_tensor * t) { return child<RMSNorm>(*this, name)->forward(ctx, t); };
    auto per_sample = [&](dade_tensor * v) { return dade_reshape_3d(c, v, v->ne[0], 1, dade_nelements(v) / v->ne[0]); };
    auto gate = [&](dade_tensor * v) { return dade_tanh(c, per_sample(v)); };
    // scaled by 1 + scale and shifted, the two from different norms
    auto shifted = [&](dade_tensor * a, dade_tensor * scale, dade_tensor * shift) {
        return dade_add(c, dade_add(c, a, dade_mul(c, a, per_sample(scale))), per_sample(shift));
    };
    // The five norms read the streams as they entered the block. Both attentions and both
    // feed-forwards work from these values, not from the sums built up below, so a norm moved
    // after an update would change the result.
    const std::vector<dade_tensor *> i1 = mod("img_norm1", img), i2 = mod("img_norm2", img),
                                     i3 = mod("img_norm3", img), t1 = mod("instruct_norm1", txt),
                                     t2 = mod("instruct_norm2", txt);
    dade_tensor * J  = child<DarozImageJointAttention>(*this, "img_instruct_attn")->forward(ctx, i1[0], t1[0], pe_full, nullptr);
    // The joint attention returns the text first, so the first Lt tokens belong to txt and the
    // rest to img.
    dade_tensor * jc = dade_ext_slice(c, J, 1, 0, Lt, true);
    dade_tensor * ji = dade_ext_slice(c, J, 1, Lt, Lt + Li, true);
    dade_tensor * S  = child<Attention>(*this, "img_self_attn")->forward(ctx, i3[0], i3[0], pe_img, nullptr);

    // The image stream collects three gated residuals: joint attention, self-attention,
    // feed-forward. The feed-forward input mixes two norms, i2[0] * (1 + i1[2]) + i2[1], while its
    // gate i1[3] comes from the first norm again.
    dade_tensor * x = dade_add(c, img, dade_mul(c, norm("img_attn_norm", ji), gate(i1[1])));
    x               = dade_add(c, x, dade_mul(c, norm("img_self_attn_norm", S), gate(i3[1])));
    dade_tensor * f = child<LuminaFeedForward>(*this, "img_feed_forward")->forward(ctx, norm("img_ffn_norm1", shifted(i2[0], i1[2], i2[1])));
    x               = dade_add(c, x, dade_mul(c, norm("img_ffn_norm2", f), gate(i1[3])));

    // The text stream follows the same pattern with two residuals, taking scale and gates from t1
    // and normed input and shift from t2.
    dade_tensor * y = dade_add(c, txt, dade_mul(c, norm("instruct_attn_norm", jc), gate(t1[1])));
    dade_tensor * g = child<LuminaFeedForward>(*this, "instruct_feed_forward")
                          ->forward(ctx, norm("instruct_ffn_norm1", shifted(t2[0], t1[2], t2[1])));
    y               = dade_add(c, y, dade_mul(c, norm("instruct_ffn_norm2", g), gate(t1[3])));
    return { x, y };
}

// The block names are the tensor names of the file, so renaming one loses its weights. The config
// should have passed validate before, as the blocks divide by heads. c refers to the member, not
// to the parameter, which has been moved from by then.
DarozImageModel::DarozImageModel(DarozConfig config_in) : config(std::move(config_in)) {
    const DarozConfig & c  = config;
    const int64_t       p2 = int64_t(c.patch_size) * c.patch_size;
    blocks["x_embedder"]               = std::make_shared<Linear>(c.in_channels * p2, c.hidden, true);
    blocks["ref_image_patch_embedder"] = std::make_shared<Linear>(c.in_channels * p2, c.hidden, true);
    blocks["time_caption_embed"] = std::make_shared<LuminaCombinedTimestepCaptionEmbedding>(
        c.hidden, c.caption_dim, 256, c.norm_eps, c.timestep_scale);
    for (int64_t i = 0; i < c.refiner_layers; ++i) {
        const std::string n = std::to_string(i);
        for (const char * r : { "noise_refiner.", "ref_image_refiner.", "context_refiner." }) {
            // Only the context refiner is built without modulation. The comparison goes through
            // std::string because r is a char pointer, and comparing pointers would not compare
            // the text.
            const bool modulated = std::string(r) != "context_refiner.";
            blocks[r + n] = std::make_shared<DarozImageTransformerBlock>(c.hidden, c.heads, c.kv_heads,
                                                                         c.ffn_multiple, c.norm_eps, modulated);
        }
    }
    for (int64_t i = 0; i < c.double_stream_layers; ++i) {
        blocks["double_stream_layers." + std::to_string(i)] =
            std::make_shared<DarozImageDoubleStreamBlock>(c.hidden, c.heads, c.kv_heads, c.ffn_multiple, c.norm_eps);
    }
    for (int64_t i = 0; i < c.layers; ++i) {
        blocks["single_stream_layers." + std::to_string(i)] = std::make_shared<DarozImageTransformerBlock>(
            c.hidden, c.heads, c.kv_heads, c.ffn_multiple, c.norm_eps, true);
    }
    // Its condition width is read from the config while the timestep embedder derives its own from
    // hidden, so a config filled in by hand must keep modulation_dim equal to m(hidden).
    blocks["norm_out"] = std::make_shared<LuminaLayerNormContinuous>(c.hidden, c.modulation_dim, c.out_channels * p2);
}

void DarozImageModel::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // One row of hidden width for each reference index from 0 to 4. It is a bare parameter rather
    // than a child block, so it is created here and not in the constructor.
    params["image_index_embedding"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, config.hidden, 5);
}

// -- the model --

namespace {

// latent [W, H, C, 1] padded at its ends to whole patches -> [C·p², tokens, 1]
dade_tensor * patch_tokens(DADERunnerContext * ctx, dade_tensor * latent, int p) {
    // The outer remainder turns a full patch of padding into none: with p = 2, a side of 65 gets 1
    // and a side of 64 gets (2 - 0) % 2 = 0. Padding only at the ends lets the forward crop the
    // result from the origin.
    const int pw = int((p - latent->ne[0] % p) % p), ph = int((p - latent->ne[1] % p) % p);
    dade_tensor * padded =
        dade_ext_pad(ctx->dade_ctx, latent, pw, ph, 0, 0, ctx->circular_x_enabled, ctx->circular_y_enabled);
    return DiT::patchify(ctx->dade_ctx, padded, p, p, false);
}

// positions [start, start + n) of a rotary table [2, 2, d/2, positions]
dade_tensor * positions(dade_context * c, dade_tensor * pe, int64_t start, int64_t n) {
    // This is a view into the table, not a copy, so start + n must not exceed its number of
    // positions. nb[3] is the size in bytes of one position.
    return dade_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], n, pe->nb[1], pe->nb[2], pe->nb[3],
                        size_t(start) * pe->nb[3]);
}

} // namespace

dade_tensor * DarozImageModel::image_index_embedding(DADERunnerContext * ctx, int index) {
    DADE_ASSERT(index >= 0 && index < 5);
    dade_tensor * table = params["image_index_embedding"];
    dade_tensor * row   = dade_view_1d(ctx->dade_ctx, table, config.hidden, size_t(index) * table->nb[1]);
    // Shaped [hidden, 1, 1], so that adding it marks all tokens of one reference with the same
    // vector.
    return dade_reshape_3d(ctx->dade_ctx, dade_cont(ctx->dade_ctx, row), config.hidden, 1, 1);
}

// Joins the references along the token axis in the order given, which must be the order of the
// ref_sizes used for the position ids. Returns null when there are none, and the forward relies on
// that to skip the reference path.
dade_tensor * DarozImageModel::embed_refs(DADERunnerContext * ctx, const std::vector<dade_tensor *> & refs) {
    dade_tensor * out = nullptr;
    for (size_t k = 0; k < refs.size(); ++k) {
        dade_tensor * t = child<Linear>(*this, "ref_image_patch_embedder")
                              ->forward(ctx, patch_tokens(ctx, refs[k], config.patch_size));
        // The table has five rows, so the fifth reference and any after it share row 4; their
        // positions still tell them apart.
        t   = dade_add(ctx->dade_ctx, t, image_index_embedding(ctx, int(std::min<size_t>(k, 4))));
        out = out == nullptr ? t : dade_concat(ctx->dade_ctx, out, t, 1);
    }
    return out;
}

dade_tensor * DarozImageModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                       dade_tensor * context, dade_tensor * pe, std::vector<dade_tensor *> refs) {
    dade_context * c = ctx->dade_ctx;
    const int      p = config.patch_size;
    const int64_t  W = x->ne[0], H = x->ne[1], N = x->ne[3];
    const int64_t  h = (H + p - 1) / p, w = (W + p - 1) / p;
    DADE_ASSERT(N == 1);

    // the model was trained on 1 - t
    dade_tensor * t = dade_sub(c, dade_ext_ones_like(c, timesteps), timesteps);
    auto [temb, txt] =
        child<LuminaCombinedTimestepCaptionEmbedding>(*this, "time_caption_embed")->forward(ctx, t, context);
    dade_tensor * img     = child<Linear>(*this, "x_embedder")->forward(ctx, patch_tokens(ctx, x, p));
    dade_tensor * ref     = embed_refs(ctx, refs);
    const int64_t txt_len = txt->ne[1], img_len = img->ne[1], ref_len = ref != nullptr ? ref->ne[1] : 0;
    // The table must have exactly one position per token in the order text, references, image. The
    // views cut from it below take their starts from these lengths, and a table built for other
    // sizes would otherwise shift positions between the streams.
    DADE_ASSERT(pe->ne[3] == txt_len + ref_len + img_len);
    dade_tensor * pe_txt = positions(c, pe, 0, txt_len);
    // The target image follows the references in the table, so its positions start after both the
    // text and the references.
    dade_tensor * pe_img = positions(c, pe, txt_len + ref_len, img_len);

    auto block = [&](const std::string & name) { return child<DarozImageTransformerBlock>(*this, name); };
    for (int64_t i = 0; i < config.refiner_layers; ++i) {
        const std::string n = "context_refiner." + std::to_string(i);
        txt                 = block(n)->forward(ctx, txt, pe_txt, nullptr, nullptr);
        mark_graph_cut(txt, "daroz." + n, "txt");
    }
    for (int64_t i = 0; i < config.refiner_layers; ++i) {
        const std::string n = "noise_refiner." + std::to_string(i);
        img                 = block(n)->forward(ctx, img, pe_img, temb, nullptr);
        mark_graph_cut(img, "daroz." + n, "img");
    }
    // The references are refined as one joined sequence without a mask, so tokens of different
    // references attend to each other here, but not yet to the text or the target.
    if (ref != nullptr) {
        dade_tensor * pe_ref = positions(c, pe, txt_len, ref_len);
        for (int64_t i = 0; i < config.refiner_layers; ++i) {
            const std::string n = "ref_image_refiner." + std::to_string(i);
            ref                 = block(n)->forward(ctx, ref, pe_ref, temb, nullptr);
            mark_graph_cut(ref, "daroz." + n, "ref_img");
        }
        // From here img holds the references and the target together, references first as in the
        // position table. img_len still counts the target alone and is needed for the cut at the
        // end.
        img = dade_concat(c, ref, img, 1);
    }
    dade_tensor * pe_all = positions(c, pe, txt_len, img->ne[1]);
    for (int64_t i = 0; i < config.double_stream_layers; ++i) {
        const std::string n = "double_stream_layers." + std::to_string(i);
        // The joint attention puts the text first itself, so it takes the whole table, while
        // pe_all leaves out the text rows.
        std::tie(img, txt)  = child<DarozImageDoubleStreamBlock>(*this, n)->forward(ctx, img, txt, pe, pe_all, temb);
        mark_graph_cut(img, "daroz." + n, "img");
        mark_graph_cut(txt, "daroz." + n, "txt");
    }
    dade_tensor * s = dade_concat(c, txt, img, 1);
    for (int64_t i = 0; i < config.layers; ++i) {
        const std::string n = "single_stream_layers." + std::to_string(i);
        s                   = block(n)->forward(ctx, s, pe, temb, nullptr);
        mark_graph_cut(s, "daroz." + n, "hidden_states");
    }
    dade_tensor * o = child<LuminaLayerNormContinuous>(*this, "norm_out")->forward(ctx, s, temb);
    // The target's tokens are the last img_len of the sequence. With 10 text, 512 reference and
    // 1024 image tokens the slice is [522, 1546); text and reference outputs are dropped.
    o               = dade_ext_slice(c, o, 1, o->ne[1] - img_len, o->ne[1], true);
    o               = DiT::unpatchify(c, o, h, w, p, p, false);
    // The patches rebuild a picture of h * p by w * p, which includes the padding. A latent 65
    // high with p = 2 comes back 66 high and is cut to its first 65 rows, then the width likewise.
    o               = dade_ext_slice(c, o, 1, 0, H, false);
    o               = dade_ext_slice(c, o, 0, 0, W, true);
    // The sign change belongs to the 1 - t at the top: the model's time runs against the caller's,
    // so a rate of change in one has the opposite sign in the other. The two must be changed
    // together.
    return dade_ext_scale(c, o, -1.0f, false);
}

} // namespace Daroz
