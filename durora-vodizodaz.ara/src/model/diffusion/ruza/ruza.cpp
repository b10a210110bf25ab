// Ruza's configuration detection and its parameter tree.
//
// Detection gathers the projections' and the head norm's shapes over the
// whole map and derives heads and text layers only after the walk, so that
// no order of the map changes them; the block count is the largest index
// after "transformer_blocks." through the shared bounded parser.
#include "model/diffusion/ruza/ruza.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/runner.h"
#include "model/common/rope.h"
#include "model/common/block_count.h"
#include "model/diffusion/qwen_image_21/qwen_image_21.h"

#include <memory>
#include <numeric>
#include <stdexcept>
#include <tuple>

namespace Ruza {

using dv::dade_graph_cut::mark_graph_cut;

namespace {

// Turns a weight map into a configuration and builds from it a two-stream transformer whose
// forward methods add nodes to a graph. Detection fills RuzaConfig, validate and
// require_block_weights refuse what cannot be built, and the constructors register children under
// the weights' names. The forward methods fetch them by the same names through child, whose static
// cast relies on the constructor having stored that very type. Image and text are projected apart
// and go through the blocks as a pair, sharing one timestep embedding and one rotary table; the
// output is made from the image stream alone.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

// n + n·scale + shift, the order the model adds in.
dade_tensor * modulate(dade_context * c, dade_tensor * n, dade_tensor * scale, dade_tensor * shift) {
    // Scale counts from zero, not from one: n = 2, scale = 0.5 and shift = 1 give 2 + 1 + 1 = 4,
    // and zero scale and shift leave n as it is.
    return dade_add(c, dade_add(c, n, dade_mul(c, n, scale)), shift);
}

// Six [dim, 1, N] modulation vectors from SiLU(temb) through linear.
std::vector<dade_tensor *> six_mods(DADERunnerContext * ctx, Linear * linear, dade_tensor * sv, int64_t dim) {
    dade_context *             c = ctx->dade_ctx;
    std::vector<dade_tensor *> m = dade_ext_chunk(c, linear->forward(ctx, sv), 6, 0, true);
    for (dade_tensor *& v : m) {
        // A chunk holds one vector per sample; the axis of length 1 lets it broadcast over the
        // tokens of a [dim, tokens, N] stream. Without it N would line up with the token axis.
        v = dade_reshape_3d(c, v, dim, 1, sv->ne[1]);
    }
    return m;
}

bool ends_with(const std::string & s, const std::string & suffix) {
    // The length test must come first: sizes are unsigned, so for a name shorter than the suffix
    // the start position would wrap, and compare throws std::out_of_range for a start past the
    // end.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// -- configuration --

RuzaConfig RuzaConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    RuzaConfig    c;
    int64_t       proj_rows = 0;
    const int64_t p2        = int64_t(c.patch_size) * c.patch_size;
    for (const auto & [name, t] : map) {
        // A plain text match on the start of the name; an empty prefix lets all names through.
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (ends_with(name, "img_in.weight") && t.n_dims == 2) {
            c.in_channels  = t.ne[0];
            c.img_in_width = t.ne[1];
        } else if (ends_with(name, "txt_in.weight") && t.n_dims == 2) {
            c.txt_in_width = t.ne[0];
        } else if (ends_with(name, "proj_out.weight") && t.n_dims == 2) {
            proj_rows = t.ne[1];
        } else if (ends_with(name, "transformer_blocks.0.attn.norm_q.weight") && t.n_dims == 1) {
            c.attention_head_dim = t.ne[0];
        }
    }
    const int64_t blocks = Daroz::count_blocks(map, prefix, "transformer_blocks.");
    // With no block found the default of 48 stands, and require_block_weights then fails at block
    // 0.
    c.num_layers         = blocks > 0 ? int32_t(blocks) : 48;
    // the head width is known only after the walk, whatever came first
    if (c.img_in_width > 0 && c.attention_head_dim > 0) {
        // A width of 1536 with heads of 64 gives 24. A remainder is dropped here, but validate
        // rejects it from the stored img_in_width.
        c.num_attention_heads = c.img_in_width / c.attention_head_dim;
    }
    if (c.txt_in_width > 0) {
        // 11520 input features make 4 layers of 2880. Fewer than 2880 give 0, and a partial layer
        // is cut off; validate refuses both.
        c.selected_layer_count = int32_t(c.txt_in_width / c.text_layer_dim);
    }
    if (proj_rows > 0) {
        // The patch size keeps its default of 2, so p2 is 4 and 128 output rows mean 32 channels.
        c.out_channels = proj_rows / p2;
    }
    c.rot_dim = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), 0);
    LOG_DEBUG("ruza: num_layers = %d, selected_layer_count = %d, hidden_size = %lld, num_attention_heads = %lld, "
              "attention_head_dim = %lld, in_channels = %lld, out_channels = %lld",
              c.num_layers, c.selected_layer_count, (long long) c.hidden(), (long long) c.num_attention_heads,
              (long long) c.attention_head_dim, (long long) c.in_channels, (long long) c.out_channels);
    return c;
}

void RuzaConfig::validate() const {
    // Throws on the spot, so a later check may rely on the earlier ones having passed.
    auto fail = [](const std::string & what) { throw std::runtime_error("ruza: " + what); };
    auto n    = [](int64_t v) { return std::to_string(v); };
    if (selected_layer_count < 1) {
        fail("selected_layer_count " + n(selected_layer_count) + ": the context holds no text-encoder layer of " +
             n(text_layer_dim) + " features");
    }
    if (txt_in_width > 0 && txt_in_width % text_layer_dim != 0) {
        fail("txt_in's " + n(txt_in_width) + " input features are not whole text layers of " + n(text_layer_dim));
    }
    // The test for a head width below 1 comes first and short-circuits, which keeps the remainder
    // from dividing by zero. A width of 0 means that no img_in was seen, so the default head count
    // is kept.
    if (attention_head_dim < 1 || (img_in_width > 0 && img_in_width % attention_head_dim != 0)) {
        fail("img_in's width " + n(img_in_width) + " is not a whole number of heads of " + n(attention_head_dim));
    }
    // Integer division can reach zero: a proj_out of 3 rows gives 3 / 4 = 0 output channels.
    if (num_attention_heads < 1 || in_channels < 1 || out_channels < 1) {
        fail("num_attention_heads " + n(num_attention_heads) + ", in_channels " + n(in_channels) +
             " and out_channels " + n(out_channels) + " must be positive");
    }
    // the rotary table turns rot_dim features of every head
    if (rot_dim > attention_head_dim) {
        fail("the rotary width " + n(rot_dim) + " exceeds the head width " + n(attention_head_dim));
    }
}

void require_block_weights(const RuzaConfig & c, const TensorStorageMap & map, const std::string & prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ".";
    // The count comes from the largest block index, so a gap does not lower it: with blocks 0, 1
    // and 3 the count is 4 and the loop stops at block 2. One tensor stands for the whole block;
    // its other weights are not looked up here.
    for (int32_t i = 0; i < c.num_layers; ++i) {
        const std::string name = p + "transformer_blocks." + std::to_string(i) + ".img_mod.1.weight";
        if (map.find(name) == map.end()) {
            throw std::runtime_error("ruza: block " + std::to_string(i) + " of " + std::to_string(c.num_layers) +
                                     " has no weight " + name);
        }
    }
}

int64_t mlp_hidden(int64_t dim) {
    // Dividing first matters when dim is not a multiple of 3: 1537 gives 512 · 8 = 4096, while
    // multiplying first would give 4098.
    return dim / 3 * 8;
}

// -- the tree and its forward steps --

RuzaTimestepProjEmbeddings::RuzaTimestepProjEmbeddings(int64_t hidden) {
    blocks["timestep_embedder"] = std::make_shared<Qwen::TimestepEmbedding>(256, hidden, 0, 0, true);
}

dade_tensor * RuzaTimestepProjEmbeddings::forward(DADERunnerContext * ctx, dade_tensor * timesteps) {
    // The 256 features must equal the input width the constructor gave timestep_embedder; change
    // both together.
    dade_tensor * e = dade_ext_timestep_embedding(ctx->dade_ctx, timesteps, 256, 10000, 1000.0f);
    return child<Qwen::TimestepEmbedding>(*this, "timestep_embedder")->forward(ctx, e);
}

RuzaGateMLP::RuzaGateMLP(int64_t dim, int64_t hidden) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden, false);
}

dade_tensor * RuzaGateMLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  g = dade_silu(c, child<Linear>(*this, "w1")->forward(ctx, x));
    dade_tensor *  u = child<Linear>(*this, "w3")->forward(ctx, x);
    // w1 and w3 read the same x; the SiLU of w1's output gates w3's feature by feature in the
    // hidden width, before w2 returns to dim. A gate near zero shuts its feature off.
    return child<Linear>(*this, "w2")->forward(ctx, dade_mul(c, g, u));
}

RuzaJointAttention::RuzaJointAttention(int64_t dim, int64_t head_dim_in, int64_t heads_in, float eps) :
    head_dim(head_dim_in),
    heads(heads_in) {
    // One projection yields query, key and value together: 24 heads of 64 make 3 · 24 · 64 = 4608
    // outputs.
    blocks["img_qkv"] = std::make_shared<Linear>(dim, 3 * heads * head_dim, true);
    blocks["txt_qkv"] = std::make_shared<Linear>(dim, 3 * heads * head_dim, true);
    for (const char * n : { "norm_q", "norm_k", "norm_added_q", "norm_added_k" }) {
        // These norms are head_dim wide, not dim, because forward applies them after the split
        // into heads.
        blocks[n] = std::make_shared<RMSNorm>(head_dim, eps);
    }
    blocks["to_out.0"]   = std::make_shared<Linear>(heads * head_dim, dim, true);
    blocks["to_add_out"] = std::make_shared<Linear>(heads * head_dim, dim, true);
}

std::pair<dade_tensor *, dade_tensor *> RuzaJointAttention::forward(DADERunnerContext * ctx, dade_tensor * img,
                                                                    dade_tensor * txt, dade_tensor * pe,
                                                                    dade_tensor * mask) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  Ni = img->ne[1], Nt = txt->ne[1], B = img->ne[2];
    auto           parts = [&](const char * proj, dade_tensor * x, const char * nq, const char * nk) {
        std::vector<dade_tensor *> qkv = split_qkv(c, child<Linear>(*this, proj)->forward(ctx, x));
        for (dade_tensor *& t : qkv) {
            // Becomes [head_dim, heads, tokens, B], with the tokens on axis 2, where the streams
            // are joined below. B is taken from the image, so the text must have the same batch
            // size.
            t = dade_reshape_4d(c, dade_cont(c, t), head_dim, heads, x->ne[1], B);
        }
        qkv[0] = child<RMSNorm>(*this, nq)->forward(ctx, qkv[0]);
        qkv[1] = child<RMSNorm>(*this, nk)->forward(ctx, qkv[1]);
        return qkv;
    };
    const std::vector<dade_tensor *> i = parts("img_qkv", img, "norm_q", "norm_k");
    const std::vector<dade_tensor *> t = parts("txt_qkv", txt, "norm_added_q", "norm_added_k");
    // Image tokens come before text tokens, the order in which the runner's position_ids lays out
    // the table. Swapping them here alone would rotate tokens by the positions of others and break
    // the slices after the attention.
    dade_tensor *                    q = Rope::apply_rope(ctx, dade_concat(c, i[0], t[0], 2), pe, true);
    dade_tensor *                    k = Rope::apply_rope(ctx, dade_concat(c, i[1], t[1], 2), pe, true);
    dade_tensor *                    v = dade_concat(c, i[2], t[2], 2);
    dade_tensor * o = dade_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 0.0078125f,
                                             nullptr);  // [heads * head_dim, Ni + Nt, B]
    // The joint result is cut where it was joined: with Ni = 4096 and Nt = 20 the image takes
    // tokens 0 to 4095 and the text 4096 to 4115.
    dade_tensor * oi = dade_ext_slice(c, o, 1, 0, Ni, true);
    dade_tensor * ot = dade_ext_slice(c, o, 1, Ni, Ni + Nt, true);
    return { child<Linear>(*this, "to_out.0")->forward(ctx, oi), child<Linear>(*this, "to_add_out")->forward(ctx, ot) };
}

RuzaTransformerBlock::RuzaTransformerBlock(int64_t dim, int64_t heads, int64_t head_dim, float eps) {
    blocks["img_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
    blocks["txt_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
    for (const char * n : { "img_norm1", "img_norm2", "txt_norm1", "txt_norm2" }) {
        blocks[n] = std::make_shared<RMSNorm>(dim, eps);
    }
    blocks["img_mlp"] = std::make_shared<RuzaGateMLP>(dim, mlp_hidden(dim));
    blocks["txt_mlp"] = std::make_shared<RuzaGateMLP>(dim, mlp_hidden(dim));
    // The attention takes head_dim before heads, the reverse of this constructor. Both are
    // int64_t, so the compiler would not notice a swap.
    blocks["attn"]    = std::make_shared<RuzaJointAttention>(dim, head_dim, heads, 1e-5f);
}

std::pair<dade_tensor *, dade_tensor *> RuzaTransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * img,
                                                                      dade_tensor * txt, dade_tensor * temb,
                                                                      dade_tensor * pe) {
    dade_context *                   c   = ctx->dade_ctx;
    const int64_t                    dim = img->ne[0];
    dade_tensor *                    sv  = dade_silu(c, temb);
    // The six vectors are shift, scale and gate for the attention, then the same three for the
    // feed-forward step. As modulate takes the scale first, the calls below pass index 1 before 0
    // and 4 before 3.
    const std::vector<dade_tensor *> im  = six_mods(ctx, child<Linear>(*this, "img_mod.1"), sv, dim);
    const std::vector<dade_tensor *> tm  = six_mods(ctx, child<Linear>(*this, "txt_mod.1"), sv, dim);
    auto norm = [&](const char * name, dade_tensor * x) { return child<RMSNorm>(*this, name)->forward(ctx, x); };

    auto [img_a, txt_a] = child<RuzaJointAttention>(*this, "attn")
                              ->forward(ctx, modulate(c, norm("img_norm1", img), im[1], im[0]),
                                        modulate(c, norm("txt_norm1", txt), tm[1], tm[0]), pe, nullptr);
    // The gated result is added to the stream as it was before norm and modulation; a zero gate
    // leaves the stream unchanged.
    img = dade_add(c, img, dade_mul(c, img_a, im[2]));
    txt = dade_add(c, txt, dade_mul(c, txt_a, tm[2]));
    // Reads img after the attention was added, so this step must stay below the two residual sums.
    dade_tensor * fi = child<RuzaGateMLP>(*this, "img_mlp")->forward(ctx, modulate(c, norm("img_norm2", img), im[4], im[3]));
    dade_tensor * ft = child<RuzaGateMLP>(*this, "txt_mlp")->forward(ctx, modulate(c, norm("txt_norm2", txt), tm[4], tm[3]));
    return { dade_add(c, img, dade_mul(c, fi, im[5])), dade_add(c, txt, dade_mul(c, ft, tm[5])) };
}

RuzaAdaLayerNormContinuous::RuzaAdaLayerNormContinuous(int64_t dim_in, float eps_in) : dim(dim_in), eps(eps_in) {
    blocks["linear"] = std::make_shared<Linear>(dim, 2 * dim, true);
}

dade_tensor * RuzaAdaLayerNormContinuous::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cond) {
    dade_context *             c  = ctx->dade_ctx;
    const int64_t              N  = x->ne[2];
    std::vector<dade_tensor *> ss =
        dade_ext_chunk(c, child<Linear>(*this, "linear")->forward(ctx, dade_silu(c, cond)), 2, 0, true);
    // The scale is the first half and the shift the second, the other way round than in the
    // blocks' modulation. Exchanging them would still fit every shape and give wrong values.
    return modulate(c, dade_norm(c, x, eps), dade_reshape_3d(c, ss[0], dim, 1, N), dade_reshape_3d(c, ss[1], dim, 1, N));
}

RuzaModel::RuzaModel(const RuzaConfig & config_in) : config(config_in) {
    // Refers to the member, not to the argument; forward reads the same copy, so its loops ask for
    // the children registered here.
    const RuzaConfig & c  = config;
    const int64_t      h  = c.hidden();
    const int64_t      p2 = int64_t(c.patch_size) * c.patch_size;
    blocks["time_text_embed"] = std::make_shared<RuzaTimestepProjEmbeddings>(h);
    blocks["img_in"]          = std::make_shared<Linear>(c.in_channels, h, true);
    // The four default layers of 2880 features give 11520 inputs, the width forward asserts for
    // the context.
    blocks["txt_in"]          = std::make_shared<Linear>(c.text_layer_dim * c.selected_layer_count, h, true);
    for (int32_t i = 0; i < c.selected_layer_count; ++i) {
        blocks["txt_norm." + std::to_string(i)] = std::make_shared<RMSNorm>(c.text_layer_dim, 1e-5f);
    }
    for (int32_t i = 0; i < c.num_layers; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] =
            std::make_shared<RuzaTransformerBlock>(h, c.num_attention_heads, c.attention_head_dim, 1e-6f);
    }
    blocks["norm_out"] = std::make_shared<RuzaAdaLayerNormContinuous>(h, 1e-6f);
    blocks["proj_out"] = std::make_shared<Linear>(h, c.out_channels * p2, true);
}

dade_tensor * RuzaModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                dade_tensor * context, dade_tensor * pe) {
    dade_context *     c   = ctx->dade_ctx;
    const RuzaConfig & cfg = config;
    DADE_ASSERT(context != nullptr);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    const int64_t k = cfg.selected_layer_count;
    DADE_ASSERT(k >= 1 && context->ne[0] == cfg.text_layer_dim * k);

    dade_tensor * temb = child<RuzaTimestepProjEmbeddings>(*this, "time_text_embed")->forward(ctx, timesteps);
    // [W, H, C, N] becomes [C, W·H, N]: one token per latent pixel, with token w + W·h for column
    // w and row h. The position ids must follow this row-major order.
    dade_tensor * img  = dade_cont(c, dade_permute(c, dade_reshape_3d(c, x, W * H, C, N), 1, 0, 2, 3));
    img                = child<Linear>(*this, "img_in")->forward(ctx, img);  // [hidden, H W, N]
    // every text-encoder layer's slice is normed on its own before the join
    std::vector<dade_tensor *> slices = dade_ext_chunk(c, context, int(k), 0, true);
    for (int64_t i = 0; i < k; ++i) {
        slices[i] = child<RMSNorm>(*this, "txt_norm." + std::to_string(i))->forward(ctx, slices[i]);
    }
    // Joining along axis 0 in the original slice order restores the 2880 · k features that txt_in
    // expects.
    dade_tensor * txt = child<Linear>(*this, "txt_in")->forward(ctx, dade_ext_vec_concat(c, slices, 0));
    mark_graph_cut(img, "ruza.prelude", "img");
    mark_graph_cut(txt, "ruza.prelude", "txt");
    for (int32_t i = 0; i < cfg.num_layers; ++i) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        // Both streams are replaced together, so the next block sees the image and text of the
        // same depth. temb and pe stay the same for all blocks.
        std::tie(img, txt)     = child<RuzaTransformerBlock>(*this, name)->forward(ctx, img, txt, temb, pe);
        mark_graph_cut(img, "ruza." + name, "img");
        mark_graph_cut(txt, "ruza." + name, "txt");
    }
    dade_tensor * out = child<RuzaAdaLayerNormContinuous>(*this, "norm_out")->forward(ctx, img, temb);
    out               = child<Linear>(*this, "proj_out")->forward(ctx, out);  // [Co, H W, N]
    // Undoes the layout change made at the input: channels go back behind the pixels, so that the
    // token axis can be split into W and H. The patch's factor of 4 stays in the channel axis.
    out               = dade_cont(c, dade_permute(c, out, 1, 0, 2, 3));
    return dade_reshape_4d(c, out, W, H, out->ne[1], N);
}

} // namespace Ruza
