// Z-Image's configuration detection and its model's graph.
//
// Detection reads the sizes from the shapes of a handful of tensors and the
// block counts from the largest index after "layers.", "noise_refiner." and
// "context_refiner."; validation refuses what no model could be built from
// before any tensor is created, so a bad file fails its load with a message.
#include "model/diffusion/z_image/z_image.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/util.h"
#include "model/common/block_count.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/dit/timestep_embedder.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace ZImage {

using dv::dade_graph_cut::mark_graph_cut;

namespace {

// Turns the stored tensors into a configuration, checks it, registers the blocks by name and lays
// out the graph. forward cuts the latent and its references into one token stream, forward_core
// embeds it, refines text and image apart, joins them text first and runs the main layers, and
// forward then turns the tokens of x back into a latent. The names registered in the constructor
// are the ones looked up while the graph is built, so the two must change together. The caller's
// rotary table has to follow the same token order and padding.
constexpr int64_t kMaxBlocks = dv::kMaxCountedBlocks;
// Text and image are each padded up to this multiple, so whoever makes pe must round both lengths
// the same way or the assertion in forward_core fails.
constexpr int64_t kTokenMultiple = 32;

// The block count the name shows after marker (index + 1), 0 when it shows
// none; throws for an index of kMaxBlocks or more.
int64_t block_count(const std::string & name, const char * marker) {
    // Looks at the first occurrence of the marker: "layers.29.attention.qkv.weight" with "layers."
    // gives 30.
    const size_t at = name.find(marker);
    if (at == std::string::npos) {
        return 0;
    }
    const size_t begin = at + std::char_traits<char>::length(marker);
    const size_t end   = name.find('.', begin);
    const std::string index = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // Whatever is not purely digits is no block index and counts as none, so the call below gets
    // nothing but digits.
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    try {
        return dv::checked_block_index(index, name) + 1;
    } catch (const std::runtime_error &) {
        // Rethrown so that the message names the model, the tensor and the limit.
        throw std::runtime_error("z_image: block index " + index + " of '" + name + "' is not below " +
                                 std::to_string(kMaxBlocks));
    }
}

// The cast is unchecked: T must be the type the constructor registered under this name. An unknown
// name stops at the assertion.
template <typename T> T * model_child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

int64_t pad_count(int64_t n, int64_t multiple) {
    // The outer remainder turns a full multiple into 0: for a multiple of 32, n = 70 gives 26 and
    // n = 64 gives 0 instead of 32.
    return (multiple - n % multiple) % multiple;
}

// [hidden, n, B] copies of the pad token.
dade_tensor * pad_tokens(dade_context * c, dade_tensor * token, int64_t n, int64_t B) {
    dade_tensor * t = dade_reshape_3d(c, token, token->ne[0], 1, 1);
    return dade_repeat_4d(c, t, token->ne[0], n, B, 1);
}

// Tokens [begin, begin + n) of a [C, L, B] stream, as a view.
dade_tensor * tokens_of(dade_context * c, dade_tensor * x, int64_t begin, int64_t n) {
    // No data is copied and x's strides are kept, so with more than one batch the view has gaps
    // where the other tokens lie.
    return dade_view_3d(c, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], size_t(begin) * x->nb[1]);
}

} // namespace

// -- configuration --

ZImageConfig ZImageConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    // Fields for which no tensor matches keep their defaults, so a partial map still yields a
    // complete configuration for validate to judge.
    ZImageConfig c;
    int64_t      head_dim_found = 0;
    int64_t      layers = 0, noise = 0, context = 0;
    const int64_t p2 = int64_t(c.patch_size) * c.patch_size;
    for (const auto & [name, t] : map) {
        if (!starts_with(name, prefix)) {
            continue;
        }
        if (ends_with(name, "x_embedder.weight") && t.n_dims == 2) {
            // The input width of this layer is one flattened patch: with a patch size of 2, a
            // width of 64 gives 64 / 4 = 16 channels.
            c.in_channels = t.ne[0] / p2;
            c.hidden_size = t.ne[1];
        } else if (ends_with(name, "cap_embedder.1.weight") && t.n_dims == 2) {
            c.cap_feat_dim = t.ne[0];
            c.hidden_size  = t.ne[1];
        } else if (ends_with(name, "layers.0.attention.q_norm.weight") && t.n_dims == 1) {
            // The query norm works on a single head, so its length is the head dimension. The head
            // counts wait until after the loop, because hidden_size may come from a later tensor.
            head_dim_found = t.ne[0];
        } else if (ends_with(name, "layers.0.attention.qkv.weight") && t.n_dims == 2) {
            // separate q/k/v are stored as numbered parts of this tensor:
            // the key/value heads show only in the rows of all of them
            c.fused_rows = joined_tensor(map, name)->ne[1];
        } else if (ends_with(name, "final_layer.linear.weight") && t.n_dims == 2) {
            c.out_channels = t.ne[1] / p2;
        }
        // A running maximum, since the names need not arrive in block order.
        layers  = std::max(layers, block_count(name, "layers."));
        noise   = std::max(noise, block_count(name, "noise_refiner."));
        context = std::max(context, block_count(name, "context_refiner."));
    }
    if (layers > 0) {
        c.num_layers = layers;
    }
    if (noise > 0 || context > 0) {
        // One count serves both refiner stacks, because the constructor builds them in pairs: two
        // noise blocks and one context block give 2.
        c.num_refiner_layers = std::max(noise, context);
    }
    if (head_dim_found > 0) {
        c.head_dim  = head_dim_found;
        c.num_heads = c.hidden_size / c.head_dim;
        if (c.fused_rows > 0) {
            // The fused rows hold num_heads query heads plus key and value heads, each head_dim
            // wide. With 11520 rows, head_dim 128 and 30 heads, (90 - 30) / 2 gives 30 key/value
            // heads. Results below 2 become 1, and validate then compares the row count with that
            // choice.
            const int64_t k = (c.fused_rows / c.head_dim - c.num_heads) / 2;
            c.num_kv_heads  = k >= 2 ? k : 1;
        }
    }
    LOG_DEBUG("z_image: num_layers = %lld, num_refiner_layers = %lld, hidden_size = %lld, num_heads = %lld, "
              "num_kv_heads = %lld, in_channels = %lld, out_channels = %lld",
              (long long) c.num_layers, (long long) c.num_refiner_layers, (long long) c.hidden_size,
              (long long) c.num_heads, (long long) c.num_kv_heads, (long long) c.in_channels,
              (long long) c.out_channels);
    return c;
}

void ZImageConfig::validate() const {
    // fail throws, so each check below may rely on the ones before it.
    auto fail = [](const std::string & what) { throw std::runtime_error("z_image: " + what); };
    auto n    = [](int64_t v) { return std::to_string(v); };
    if (hidden_size <= 0 || in_channels <= 0 || out_channels <= 0 || cap_feat_dim <= 0) {
        fail("hidden_size " + n(hidden_size) + ", in_channels " + n(in_channels) + ", out_channels " +
             n(out_channels) + " and cap_feat_dim " + n(cap_feat_dim) + " must be positive");
    }
    // The rotary axes together must span exactly one head.
    if (head_dim != axes_dim_sum) {
        fail("head_dim " + n(head_dim) + " must equal the rotary axes' " + n(axes_dim_sum));
    }
    if (hidden_size % head_dim != 0) {
        fail("hidden_size " + n(hidden_size) + " is not a multiple of head_dim " + n(head_dim));
    }
    // The tests for less than 1 come first and short-circuit, which keeps the remainder from
    // dividing by zero.
    if (num_heads < 1 || num_kv_heads < 1 || num_heads % num_kv_heads != 0) {
        fail("num_heads " + n(num_heads) + " is not a multiple of num_kv_heads " + n(num_kv_heads));
    }
    // A count of 0 means that no fused tensor was seen, so there is nothing to compare. For 30
    // heads, 30 key/value heads and head_dim 128 the expected count is 90 * 128 = 11520.
    if (fused_rows > 0 && fused_rows != (num_heads + 2 * num_kv_heads) * head_dim) {
        fail("layers.0.attention.qkv.weight has " + n(fused_rows) + " rows; " + n(num_heads) + " heads and " +
             n(num_kv_heads) + " key/value heads of " + n(head_dim) + " need " +
             n((num_heads + 2 * num_kv_heads) * head_dim));
    }
    // Zero refiner blocks are accepted and make the refiner loops no-ops, but at least one main
    // layer is required.
    if (num_layers < 1 || num_layers > kMaxBlocks || num_refiner_layers < 0 || num_refiner_layers > kMaxBlocks) {
        fail("num_layers " + n(num_layers) + " and num_refiner_layers " + n(num_refiner_layers) +
             " must lie within 1 and " + n(kMaxBlocks));
    }
}

// -- the model --

ZImageModel::ZImageModel(const ZImageConfig & config_in) : config(config_in) {
    const ZImageConfig & c = config;
    const int64_t        p = c.patch_size;
    // The input width is a flattened p x p patch over the channels, the token width that patchify
    // produces in forward.
    blocks["x_embedder"]     = std::make_shared<Linear>(p * p * c.in_channels, c.hidden_size, true);
    blocks["t_embedder"]     = std::make_shared<TimestepEmbedder>(std::min<int64_t>(c.hidden_size, 1024), 256, 256);
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(c.cap_feat_dim, c.norm_eps, true);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(c.cap_feat_dim, c.hidden_size, true);
    // The modulated flag must agree with the calls in forward_core: the context refiner is built
    // without modulation and is called without t_emb, the other two stacks get it.
    auto block = [&](int64_t i, bool modulated) {
        return std::make_shared<JointTransformerBlock>(i, c.hidden_size, c.head_dim, c.num_heads, c.num_kv_heads,
                                                       c.multiple_of, c.ffn_dim_multiplier, c.norm_eps, c.qk_norm,
                                                       modulated, true, false, 1e-6f);
    };
    for (int64_t i = 0; i < c.num_refiner_layers; ++i) {
        blocks["noise_refiner." + std::to_string(i)]   = block(i, true);
        blocks["context_refiner." + std::to_string(i)] = block(i, false);
    }
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = block(i, true);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, p, c.out_channels);
}

// One padding vector per stream, of the width of an embedded token because padding is added after
// the embedders. The type is F32 whatever the file stores, as the map is not consulted.
void ZImageModel::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["cap_pad_token"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, config.hidden_size);
    params["x_pad_token"]   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, config.hidden_size);
}

// References are extra context: their tokens run through the network along with those of x, but
// only those of x become output. The result has x's width and height.
dade_tensor * ZImageModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                   dade_tensor * context, dade_tensor * pe,
                                   const std::vector<dade_tensor *> & ref_latents) {
    dade_context * c = ctx->dade_ctx;
    const int      p = config.patch_size;
    const int64_t  W = x->ne[0], H = x->ne[1];
    // Sizes that are not a multiple of the patch are padded: H = 65 with p = 2 gives pad_h = 1 and
    // hp = 33.
    const int      pad_h = int((p - H % p) % p);
    const int      pad_w = int((p - W % p) % p);
    const int64_t  hp = (H + pad_h) / p, wp = (W + pad_w) / p;
    auto patches = [&](dade_tensor * latent) {
        // Computed per latent, since a reference may differ in size from x.
        const int ph = int((p - latent->ne[1] % p) % p), pw = int((p - latent->ne[0] % p) % p);
        dade_tensor * padded = dade_ext_pad(c, latent, pw, ph, 0, 0, ctx->circular_x_enabled, ctx->circular_y_enabled);
        return DiT::patchify(c, padded, p, p, false);
    };
    dade_tensor * tokens = patches(x);
    // Taken before the references are appended, as this count later separates the tokens of x from
    // theirs.
    const int64_t n      = tokens->ne[1];
    for (dade_tensor * ref : ref_latents) {
        tokens = dade_concat(c, tokens, patches(ref), 1);
    }
    dade_tensor * out = forward_core(ctx, tokens, timesteps, context, pe);
    // Drops the reference tokens. The result is a view, so it is made contiguous before unpatchify
    // rearranges it.
    out               = dade_cont(c, tokens_of(c, out, 0, n));
    out               = DiT::unpatchify(c, out, hp, wp, p, p, false);  // [W + pad_w, H + pad_h, C, B]
    // Cuts the padding off again, so an H of 65 that was padded to 66 comes back as 65.
    out               = dade_ext_slice(c, out, 1, 0, H, false);
    out               = dade_ext_slice(c, out, 0, 0, W, true);
    return dade_scale(c, out, -1.0f);
}

// Expects pe to cover the padded text followed by the padded image, and returns the image tokens
// without their padding, references included.
dade_tensor * ZImageModel::forward_core(DADERunnerContext * ctx, dade_tensor * tokens, dade_tensor * timesteps,
                                        dade_tensor * context, dade_tensor * pe) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  t_emb = model_child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, timesteps);  // [256, B]
    dade_tensor *  txt   = model_child<RMSNorm>(*this, "cap_embedder.0")->forward(ctx, context);
    txt                  = model_child<Linear>(*this, "cap_embedder.1")->forward(ctx, txt);
    dade_tensor * img    = model_child<Linear>(*this, "x_embedder")->forward(ctx, tokens);
    const int64_t hidden = config.hidden_size;
    const int64_t B      = img->ne[2];
    // The batch size is taken from the image, so the text must hold the same number of batches for
    // the reshape to fit.
    txt                  = dade_reshape_3d(c, txt, hidden, txt->ne[1], B);
    mark_graph_cut(txt, "z_image.prelude", "txt");
    mark_graph_cut(img, "z_image.prelude", "img");
    mark_graph_cut(t_emb, "z_image.prelude", "t_emb");

    const int64_t L     = txt->ne[1];
    // The length before padding is kept, because the return needs it to leave the padding out.
    const int64_t N_img = img->ne[1];
    const int64_t pad_t = pad_count(L, kTokenMultiple);
    const int64_t pad_i = pad_count(N_img, kTokenMultiple);
    // Skipped at 0, which avoids joining an empty tensor. Padding goes at the end: L = 70 gets 26
    // pad tokens and Lt becomes 96.
    if (pad_t > 0) {
        txt = dade_concat(c, txt, pad_tokens(c, params["cap_pad_token"], pad_t, B), 1);
    }
    if (pad_i > 0) {
        img = dade_concat(c, img, pad_tokens(c, params["x_pad_token"], pad_i, B), 1);
    }
    const int64_t Lt = txt->ne[1], Ni = img->ne[1];
    // One rotary entry per token: 96 text and 1024 image tokens need a pe of 1120. A mismatch
    // would shift the image's positions or read past the table.
    DADE_ASSERT(txt->ne[1] + img->ne[1] == pe->ne[3]);
    dade_tensor * txt_pe = dade_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], Lt, pe->nb[1], pe->nb[2], pe->nb[3], 0);
    // The image's entries start right after those of the padded text, hence the offset by Lt and
    // not by L.
    dade_tensor * img_pe = dade_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], Ni, pe->nb[1], pe->nb[2], pe->nb[3],
                                        size_t(Lt) * pe->nb[3]);

    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string n = "context_refiner." + std::to_string(i);
        txt = model_child<JointTransformerBlock>(*this, n)->forward(ctx, txt, txt_pe, nullptr, nullptr);
        mark_graph_cut(txt, "z_image." + n, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string n = "noise_refiner." + std::to_string(i);
        img = model_child<JointTransformerBlock>(*this, n)->forward(ctx, img, img_pe, nullptr, t_emb);
        mark_graph_cut(img, "z_image." + n, "img");
    }
    // Text comes first, in the order of pe, so the main layers can use the whole table without a
    // view.
    dade_tensor * u = dade_concat(c, txt, img, 1);
    mark_graph_cut(u, "z_image.prelude", "txt_img");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string n = "layers." + std::to_string(i);
        u = model_child<JointTransformerBlock>(*this, n)->forward(ctx, u, pe, nullptr, t_emb);
        mark_graph_cut(u, "z_image." + n, "txt_img");
    }
    dade_tensor * out = model_child<FinalLayer>(*this, "final_layer")->forward(ctx, u, t_emb);
    // Starts after the padded text and stops before the image padding: with Lt = 96 and N_img =
    // 1000, tokens 96 to 1095 are kept.
    return tokens_of(c, out, Lt, N_img);
}

} // namespace ZImage
