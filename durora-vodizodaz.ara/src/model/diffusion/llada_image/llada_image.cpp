// LLaDA-Image's configuration detection, position ids and model graphs.
#include "model/diffusion/llada_image/llada_image.h"
#include "model/diffusion/z_image_l2p/token_runs.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/util.h"
#include "model/common/block_count.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/dit/timestep_embedder.h"

#include <algorithm>
#include <stdexcept>

namespace LLaDAImage {

using dv::dade_graph_cut::mark_graph_cut;
using ZImage::FinalLayer;
using ZImage::JointTransformerBlock;
using dv::token_runs::child;
using dv::token_runs::pad_count;
using dv::token_runs::padded;
using dv::token_runs::pe_rows;
using dv::token_runs::tokens_of;

namespace {

// an embedding [256, 1] as n rows
dade_tensor * rows_of(dade_context * c, dade_tensor * e, int64_t n) {
    // The reshape to a single row lets the repeat produce n identical rows, one for each token of
    // a part. forward_editing joins such blocks to give parts of one sequence different model
    // times.
    return dade_repeat_4d(c, dade_reshape_2d(c, e, e->ne[0], 1), e->ne[0], n, 1, 1);
}

// Normalises the features before projecting them to the model width; both children are looked up
// in m by name, so the names must match those registered in the constructor.
dade_tensor * embed(DADERunnerContext * ctx, DADEBlock & m, const char * norm, const char * linear, dade_tensor * x) {
    return child<Linear>(m, linear)->forward(ctx, child<RMSNorm>(m, norm)->forward(ctx, x));
}

} // namespace

// -- configuration --

LLaDAImageConfig LLaDAImageConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    // Starts from the defaults and overwrites what the weights reveal, so a tensor that is absent
    // leaves its default in place. The patch size itself is not detected; it is taken from the
    // default and used to divide channel counts out of the projection widths. The result is not
    // checked here, which is why validate has to follow.
    LLaDAImageConfig c;
    const int64_t    p2 = int64_t(c.patch_size) * c.patch_size;
    int64_t          q_width = 0, k_width = 0;
    for (const auto & [name, t] : map) {
        if (!starts_with(name, prefix) || t.n_dims != 2) {
            continue;
        }
        if (ends_with(name, "x_embedder.weight")) {
            // The projection reads a flattened patch, so its input width is channels times patch
            // area: 128 with patch size 1 gives 128 channels, while a patch size of 2 would need a
            // width of 512 for the same count.
            c.in_channels = t.ne[0] / p2;
            c.hidden_size = t.ne[1];
        } else if (ends_with(name, "cap_embedder.1.weight")) {
            c.cap_feat_dim = t.ne[0];
            c.hidden_size  = t.ne[1];
        } else if (ends_with(name, "sigvq_embedder.1.weight")) {
            c.semantic_feat_dim = t.ne[0];
        } else if (ends_with(name, "layers.0.attention.to_q.weight")) {
            // Head counts cannot be derived at once, because the map may yield the query and key
            // tensors in either order; the widths are kept until the loop ends.
            q_width = t.ne[1];
        } else if (ends_with(name, "layers.0.attention.to_k.weight")) {
            k_width = t.ne[1];
        } else if (ends_with(name, "final_layer.linear.weight")) {
            c.out_channels = t.ne[1] / p2;
        }
    }
    int64_t layers = 0, noise = 0, context = 0;
    // The counting error is rethrown with the model's name in front, keeping the exception type
    // that callers of the detection expect.
    try {
        layers  = Daroz::count_blocks(map, prefix, "layers.");
        noise   = Daroz::count_blocks(map, prefix, "noise_refiner.");
        context = Daroz::count_blocks(map, prefix, "context_refiner.");
    } catch (const std::runtime_error & e) {
        throw std::runtime_error(std::string("llada_image: ") + e.what());
    }
    if (layers > 0) {
        c.num_layers = layers;
    }
    // Both refiner stacks are built with one shared depth, so the larger count wins: 2 noise
    // blocks and 0 context blocks give 2. If neither is found the default stays.
    if (std::max(noise, context) > 0) {
        c.num_refiner_layers = std::max(noise, context);
    }
    // Widths turn into heads by dividing by head_dim: 3840 / 128 = 30 query heads, and a key width
    // of 1280 would give 10 key/value heads. Without a key tensor the key/value count follows the
    // query count.
    if (q_width > 0) {
        c.num_heads    = q_width / c.head_dim;
        c.num_kv_heads = k_width > 0 ? k_width / c.head_dim : c.num_heads;
    } else if (k_width > 0) {
        c.num_kv_heads = k_width / c.head_dim;
    }
    LOG_DEBUG("llada_image: num_layers = %lld, num_refiner_layers = %lld, hidden_size = %lld, num_heads = %lld, "
              "num_kv_heads = %lld, in_channels = %lld, out_channels = %lld, cap_feat_dim = %lld, "
              "semantic_feat_dim = %lld",
              (long long) c.num_layers, (long long) c.num_refiner_layers, (long long) c.hidden_size,
              (long long) c.num_heads, (long long) c.num_kv_heads, (long long) c.in_channels,
              (long long) c.out_channels, (long long) c.cap_feat_dim, (long long) c.semantic_feat_dim);
    return c;
}

// Must run before a model is built from detected sizes. The first broken rule throws, so later
// rules can lean on earlier ones; for instance the sizes are known to be positive by the time they
// are divided.
void LLaDAImageConfig::validate() const {
    auto fail = [](const std::string & what) { throw std::runtime_error("llada_image: " + what); };
    auto n    = [](int64_t v) { return std::to_string(v); };
    if (hidden_size <= 0 || in_channels <= 0 || out_channels <= 0 || cap_feat_dim <= 0 || semantic_feat_dim <= 0) {
        fail("hidden_size " + n(hidden_size) + ", in_channels " + n(in_channels) + ", out_channels " +
             n(out_channels) + ", cap_feat_dim " + n(cap_feat_dim) + " and semantic_feat_dim " +
             n(semantic_feat_dim) + " must be positive");
    }
    // The rotary table is made axes_dim_sum wide and is applied per attention head, so the two
    // widths have to agree: 32 + 48 + 48 = 128.
    if (head_dim != axes_dim_sum) {
        fail("head_dim " + n(head_dim) + " must equal the rotary axes' " + n(axes_dim_sum));
    }
    if (hidden_size % head_dim != 0) {
        fail("hidden_size " + n(hidden_size) + " is not a multiple of head_dim " + n(head_dim));
    }
    // The tests for less than 1 come first and short-circuit, so the remainder is not taken with a
    // zero divisor. Divisibility lets each key/value head serve the same number of query heads,
    // for example 30 and 10 give three.
    if (num_heads < 1 || num_kv_heads < 1 || num_heads % num_kv_heads != 0) {
        fail("num_heads " + n(num_heads) + " is not a multiple of num_kv_heads " + n(num_kv_heads));
    }
    if (num_layers < 1 || num_layers > dv::kMaxCountedBlocks || num_refiner_layers < 0 ||
        num_refiner_layers > dv::kMaxCountedBlocks) {
        fail("num_layers " + n(num_layers) + " and num_refiner_layers " + n(num_refiner_layers) +
             " must lie within 1 and " + n(dv::kMaxCountedBlocks));
    }
}

// -- position ids --

Rope::Ids caption_ids(int64_t L, int64_t first) {
    // With L = 5 the part is 32 rows long: rows 0 to 4 are filled below and the other 27 keep the
    // position (0, 0, 0).
    Rope::Ids rows(size_t(L + pad_count(L)), std::vector<float>(3, 0.0f));
    for (int64_t k = 0; k < L; ++k) {
        // The first position is first + 1, not first: caption_ids(5, 0) yields 1 to 5 and
        // caption_ids(5, 7) yields 8 to 12.
        rows[size_t(k)][0] = float(first + k + 1);
    }
    return rows;
}

// The padding is added to layout.token_count as well as to the rows, since the count must cover
// the padded sequence. The caller therefore enters the tokens that precede the image in the layout
// before calling, and must not reset the count afterwards.
Rope::Ids image_ids(int H, int W, int p, int index, Rope::PositionLayout & layout) {
    Rope::Ids     rows = Rope::gen_flux_img_ids(H, W, p, 1, 3, index, 0, 0, false, &layout);
    const int64_t pad  = pad_count(int64_t(rows.size()));
    layout.token_count += pad;
    rows.insert(rows.end(), size_t(pad), std::vector<float>(3, 0.0f));
    return rows;
}

// -- the model --

LLaDAImageModel::LLaDAImageModel(const LLaDAImageConfig & config_in) : config(config_in) {
    const LLaDAImageConfig & c = config;
    const int64_t            p = c.patch_size;
    blocks["x_embedder"]          = std::make_shared<Linear>(p * p * c.in_channels, c.hidden_size, true);
    blocks["t_embedder"]          = std::make_shared<TimestepEmbedder>(std::min<int64_t>(c.hidden_size, 1024), 256, 256);
    blocks["cap_embedder.0"]      = std::make_shared<RMSNorm>(c.cap_feat_dim, c.norm_eps, true);
    blocks["cap_embedder.1"]      = std::make_shared<Linear>(c.cap_feat_dim, c.hidden_size, true);
    blocks["semantic_embedder.0"] = std::make_shared<RMSNorm>(c.semantic_feat_dim, c.norm_eps, true);
    blocks["semantic_embedder.1"] = std::make_shared<Linear>(c.semantic_feat_dim, c.hidden_size, true);
    blocks["sigvq_embedder.0"]    = std::make_shared<RMSNorm>(c.semantic_feat_dim, c.norm_eps, true);
    blocks["sigvq_embedder.1"]    = std::make_shared<Linear>(c.semantic_feat_dim, c.hidden_size, true);
    // The flag decides whether a block takes a time embedding. It has to match the calls: blocks
    // built with true are given t_emb or per-token rows, those built with false are given null.
    auto block = [&](bool modulated) {
        return std::make_shared<JointTransformerBlock>(0, c.hidden_size, c.head_dim, c.num_heads, c.num_kv_heads,
                                                       c.multiple_of, c.ffn_dim_multiplier, c.norm_eps, c.qk_norm,
                                                       modulated, false, true, 1e-6f);
    };
    // Caption and SigVQ refiners are unmodulated because their features do not depend on the
    // timestep; the noise refiner handles image tokens and does.
    for (int64_t i = 0; i < c.num_refiner_layers; ++i) {
        blocks["noise_refiner." + std::to_string(i)]   = block(true);
        blocks["context_refiner." + std::to_string(i)] = block(false);
        blocks["sigvq_refiner." + std::to_string(i)]   = block(false);
    }
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = block(true);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, p, c.out_channels);
}

// Creates the parameters that belong to the model itself and not to a child block: one learned
// vector of the model width per kind of padded part. They are F32 whatever type the weights are
// stored in, as the map is not consulted.
void LLaDAImageModel::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    for (const char * n : { "cap_pad_token", "x_pad_token", "sigvq_pad_token" }) {
        params[n] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, config.hidden_size);
    }
}

// Wraps forward_core for a latent in image layout: pad to whole patches, cut into tokens, run,
// reassemble, crop back to W x H, and flip the sign of the prediction. build_edit_graph repeats
// the same steps around forward_editing, so a change here belongs there too.
dade_tensor * LLaDAImageModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                       dade_tensor * context, dade_tensor * pe) {
    dade_context * c  = ctx->dade_ctx;
    const int      p  = config.patch_size;
    const int64_t  W = x->ne[0], H = x->ne[1];
    // The outer remainder turns a full patch of padding into none: with p = 2, H = 5 gives 1 and H
    // = 4 gives (2 - 0) % 2 = 0.
    const int      pad_h = int((p - H % p) % p), pad_w = int((p - W % p) % p);
    dade_tensor *  padded_x = dade_ext_pad(c, x, pad_w, pad_h, 0, 0, ctx->circular_x_enabled, ctx->circular_y_enabled);
    dade_tensor *  out = forward_core(ctx, DiT::patchify(c, padded_x, p, p, false), timesteps, context, pe);
    // Reassembly needs the padded size, as that is the grid the tokens were cut from; the two
    // slices then remove the added rows and columns.
    out                = DiT::unpatchify(c, out, (H + pad_h) / p, (W + pad_w) / p, p, p, false);
    out                = dade_ext_slice(c, out, 1, 0, H, false);
    out                = dade_ext_slice(c, out, 0, 0, W, true);
    return dade_scale(c, out, -1.0f);
}

// Runs caption and image through separate refiners, joins them caption first, and passes the joint
// sequence through the main blocks. The rows of pe must follow that order, padding included.
dade_tensor * LLaDAImageModel::forward_core(DADERunnerContext * ctx, dade_tensor * tokens, dade_tensor * timesteps,
                                            dade_tensor * context, dade_tensor * pe) {
    dade_context * c     = ctx->dade_ctx;
    // Taken before the padding is added, so the final selection can leave the padding tokens out.
    const int64_t  n     = tokens->ne[1];
    dade_tensor *  t_emb = child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, timesteps);
    dade_tensor *  txt   = embed(ctx, *this, "cap_embedder.0", "cap_embedder.1", context);
    dade_tensor *  img   = child<Linear>(*this, "x_embedder")->forward(ctx, tokens);
    mark_graph_cut(txt, "llada_image.prelude", "txt");
    mark_graph_cut(img, "llada_image.prelude", "img");
    mark_graph_cut(t_emb, "llada_image.prelude", "t_emb");
    // Padding follows the embedding because the pad tokens are already model-width vectors.
    txt              = padded(c, txt, params["cap_pad_token"]);
    img              = padded(c, img, params["x_pad_token"]);
    const int64_t Lt = txt->ne[1], Ni = img->ne[1];
    // The table is built by the runner from its own padded lengths; this catches the two
    // disagreeing before rows are cut out of it at wrong offsets.
    DADE_ASSERT(txt->ne[1] + img->ne[1] == pe->ne[3]);
    dade_tensor * txt_pe = pe_rows(c, pe, 0, Lt);
    dade_tensor * img_pe = pe_rows(c, pe, Lt, Ni);
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string name = "context_refiner." + std::to_string(i);
        txt = child<JointTransformerBlock>(*this, name)->forward(ctx, txt, txt_pe, nullptr, nullptr);
        mark_graph_cut(txt, "llada_image." + name, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string name = "noise_refiner." + std::to_string(i);
        img = child<JointTransformerBlock>(*this, name)->forward(ctx, img, img_pe, nullptr, t_emb);
        mark_graph_cut(img, "llada_image." + name, "img");
    }
    dade_tensor * u = dade_concat(c, txt, img, 1);
    mark_graph_cut(u, "llada_image.prelude", "txt_img");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        u = child<JointTransformerBlock>(*this, name)->forward(ctx, u, pe, nullptr, t_emb);
        mark_graph_cut(u, "llada_image." + name, "txt_img");
    }
    dade_tensor * out = child<FinalLayer>(*this, "final_layer")->forward(ctx, u, t_emb);
    // Skips the Lt caption tokens and keeps the n real image tokens. For 10 caption tokens and 40
    // image tokens the sequence is 32 + 64 long, and tokens 32 to 71 are returned.
    return dade_cont(c, tokens_of(c, out, Lt, n));
}

// Assembles caption, caption, reference, target and optional SigVQ tokens in that order. The
// positions, the modulation rows and the final selection all depend on it, so the order has to
// change in every place together. The reference must give as many tokens as the target, because
// both image parts are sized by the target's padded length Li.
dade_tensor * LLaDAImageModel::forward_editing(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                               dade_tensor * context, dade_tensor * sigvq, dade_tensor * ref,
                                               dade_tensor * pe) {
    dade_context * c      = ctx->dade_ctx;
    const int64_t  n      = x->ne[1];
    auto *         t_emb_ = child<TimestepEmbedder>(*this, "t_embedder");
    dade_tensor *  t_emb  = t_emb_->forward(ctx, timesteps);
    // Scaling the timestep by zero yields a time-0 input of the same shape, so the clean parts go
    // through the same embedder as the noisy ones.
    dade_tensor *  t0_emb = t_emb_->forward(ctx, dade_scale(c, timesteps, 0.0f));

    dade_tensor * cap  = padded(c, embed(ctx, *this, "cap_embedder.0", "cap_embedder.1", context),
                                params["cap_pad_token"]);
    const int64_t Lc   = cap->ne[1];
    // Both copies start from the same embedding; they become distinct through their position rows
    // here and their time rows in the main blocks.
    dade_tensor * caps = dade_concat(c, cap, cap, 1);
    Linear *      xe   = child<Linear>(*this, "x_embedder");
    dade_tensor * r    = padded(c, xe->forward(ctx, ref), params["x_pad_token"]);
    dade_tensor * g    = padded(c, xe->forward(ctx, x), params["x_pad_token"]);
    const int64_t Li   = g->ne[1];
    dade_tensor * img  = dade_concat(c, r, g, 1);
    dade_tensor * s    = nullptr;
    int64_t       Ls   = 0;
    if (sigvq != nullptr) {
        s  = padded(c, embed(ctx, *this, "sigvq_embedder.0", "sigvq_embedder.1", sigvq), params["sigvq_pad_token"]);
        Ls = s->ne[1];
    }
    const int64_t cap_len = Lc, img_len = Li, sig_len = Ls;
    DADE_ASSERT(cap_len * 2 + img_len * 2 + sig_len == pe->ne[3]);
    dade_tensor * cap_pe  = pe_rows(c, pe, 0, 2 * Lc);
    dade_tensor * img_pe  = pe_rows(c, pe, 2 * Lc, 2 * Li);
    // Modulation per token: the first Li rows, for the reference, carry time 0 and the next Li,
    // for the target, the current time.
    dade_tensor * img_mod = dade_concat(c, rows_of(c, t0_emb, Li), rows_of(c, t_emb, Li), 1);
    // The two caption copies are refined as one sequence, so they can attend to each other; the
    // same holds for reference and target in the next loop.
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        caps = child<JointTransformerBlock>(*this, "context_refiner." + std::to_string(i))
                   ->forward(ctx, caps, cap_pe, nullptr, nullptr);
    }
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        img = child<JointTransformerBlock>(*this, "noise_refiner." + std::to_string(i))
                  ->forward(ctx, img, img_pe, nullptr, img_mod);
    }
    if (s != nullptr) {
        dade_tensor * sig_pe = pe_rows(c, pe, 2 * Lc + 2 * Li, Ls);
        for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
            s = child<JointTransformerBlock>(*this, "sigvq_refiner." + std::to_string(i))
                    ->forward(ctx, s, sig_pe, nullptr, nullptr);
        }
    }
    dade_tensor * seq = dade_concat(c, caps, img, 1);
    // Built in the order of seq, one row per token. With Lc = 32 and Li = 64, rows 0 to 31 are
    // time 0, 32 to 63 the step's time, 64 to 127 time 0 and 128 to 191 the step's time.
    dade_tensor * mod = dade_concat(c, dade_concat(c, rows_of(c, t0_emb, Lc), rows_of(c, t_emb, Lc), 1), img_mod, 1);
    // Sequence and modulation grow together; extending one alone would leave tokens without a
    // matching row.
    if (s != nullptr) {
        seq = dade_concat(c, seq, s, 1);
        mod = dade_concat(c, mod, rows_of(c, t0_emb, Ls), 1);
    }
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        seq = child<JointTransformerBlock>(*this, name)->forward(ctx, seq, pe, nullptr, mod);
        mark_graph_cut(seq, "llada_image." + name, "seq");
    }
    dade_tensor * out = child<FinalLayer>(*this, "final_layer")->forward(ctx, seq, mod);
    // The target starts after both captions and the reference, at 2 Lc + Li; taking n tokens drops
    // its padding and whatever SigVQ tokens follow.
    return dade_cont(c, tokens_of(c, out, 2 * Lc + Li, n));
}

} // namespace LLaDAImage
