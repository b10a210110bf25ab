// Riri-3B's configuration detection, its block tree and the blocks' graphs.
//
// Detection reads each width from one named weight and counts the trunk's
// and the pixel stage's blocks from the names alone through the shared
// bounded parser; a counted block must carry its key weight, and sizes that
// would divide by zero or leave a rotary table shorter than its graph input
// are refused at load.
#include "model/diffusion/riri/riri.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/runner.h"
#include "model/common/block_count.h"
#include "model/common/rope.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/pid/pid_blocks.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>

namespace Riri {

using dv::dade_graph_cut::mark_graph_cut;

namespace {

// Shared by every RMSNorm that the constructors below create.
constexpr float kEps = 1e-6f;

// The cast is not checked at run time, so T must be the type that the constructor stored under
// name. A name that was never stored stops at the assertion.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

// n + n·scale + shift
dade_tensor * modulate(dade_context * c, dade_tensor * n, dade_tensor * scale, dade_tensor * shift) {
    // With n = 2, scale = 0.5 and shift = 1 the result is 2 + 1 + 1 = 4; zero scale and shift
    // leave n as it is. Scale comes before shift in the arguments, although the trunk's chunks
    // hold the shift first.
    return dade_add(c, dade_add(c, n, dade_mul(c, n, scale)), shift);
}

[[noreturn]] void unsupported(const std::string & why) {
    throw std::runtime_error("Riri-3B: unsupported checkpoint configuration (" + why + ")");
}

std::string n(int64_t v) {
    return std::to_string(v);
}

} // namespace

// -- configuration --

RiriConfig RiriConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    // A linear layer's weight has its input width in ne[0] and its output width in ne[1], and most
    // sizes below are read that way. Each size is checked before a later line divides by it. What
    // cannot be built throws, so a returned config has passed all the checks.
    const std::string dotted = prefix + ".";
    auto lookup = [&](const std::string & rel) -> const TensorStorage & {
        const auto it = map.find(dotted + rel);
        if (it == map.end()) {
            throw std::runtime_error("Riri-3B: missing weight " + dotted + rel);
        }
        return it->second;
    };
    RiriConfig c;
    // The text layer blocks are built without query and key norms, whose width would tell the head
    // count, so the number is set here.
    c.text_heads  = 32;
    const TensorStorage & s = lookup("s_embedder.proj.weight");
    c.hidden_size           = s.ne[1];
    // Division and root both round down, so the next line multiplies back: 768 inputs give p = 16
    // and pass, 770 give 16 as well and are refused.
    c.patch_size            = int64_t(std::sqrt(double(s.ne[0] / 3)));
    if (c.patch_size < 1 || 3 * c.patch_size * c.patch_size != s.ne[0]) {
        unsupported("s_embedder.proj takes " + n(s.ne[0]) + " inputs, not the 3 x p x p of a patch");
    }
    c.head_dim = lookup("blocks.0.attn.q_norm_x.weight").ne[0];
    // The lower bound is tested first, so neither modulo divides by zero.
    if (c.head_dim < 4 || c.head_dim % 4 != 0 || c.hidden_size % c.head_dim != 0) {
        // the 2-D rotary table turns a head in groups of four features
        unsupported("head width " + n(c.head_dim) + " for the width " + n(c.hidden_size) +
                    ": a positive multiple of 4 that divides it");
    }
    c.heads    = c.hidden_size / c.head_dim;
    // Keys and values may have fewer heads than the queries: 768 outputs in heads of 64 make 12,
    // which 24 query heads share two by two.
    c.kv_heads = lookup("blocks.0.attn.k_proj_x.weight").ne[1] / c.head_dim;
    if (c.kv_heads < 1 || c.heads % c.kv_heads != 0) {
        unsupported(n(c.kv_heads) + " key/value heads for " + n(c.heads) + " query heads");
    }
    c.mlp_hidden_dim = lookup("blocks.0.mlp_x.w1.weight").ne[1];
    c.text_dim       = lookup("y_embedder.refiner.proj.weight").ne[0];
    c.text_tokens    = lookup("y_pos_embedding").ne[1];
    c.text_layers    = lookup("y_embedder.layer_pool.weight").ne[0];
    c.text_mlp_dim   = lookup("y_embedder.layer_blocks.0.mlp.0.weight").ne[1];
    c.pixel_dim      = lookup("pixel_embedder.proj.weight").ne[1];
    c.pixel_attn_dim = lookup("pixel_blocks.0.compress.weight").ne[1];
    const int64_t ph = lookup("pixel_blocks.0.attn.q_norm.weight").ne[0];
    // ph is the head width of the pixel attention. It falls under the trunk's rule, since its
    // rotary table is also built from groups of four features.
    if (ph < 4 || ph % 4 != 0 || c.pixel_attn_dim % ph != 0 || c.pixel_dim % 4 != 0) {
        unsupported("pixel attention width " + n(c.pixel_attn_dim) + " in heads of " + n(ph) + ", pixel width " +
                    n(c.pixel_dim) + ": heads a positive multiple of 4 that divides it, a pixel width of fours");
    }
    c.pixel_heads = c.pixel_attn_dim / ph;

    // The sets keep the block numbers that occur, the depths the highest number plus one. The sets
    // are needed for the key weight check after the loop.
    std::set<int64_t> trunk, pixel;
    for (const auto & [name, ts] : map) {
        if (name.compare(0, dotted.size(), dotted) != 0) {
            continue;
        }
        std::vector<std::string> pieces;
        // Splits the rest of the name at its dots: blocks.3.q_proj.weight becomes four pieces with
        // the block number in the second. Names with fewer than three pieces or another first
        // piece are passed over.
        for (size_t start = dotted.size();;) {
            const size_t dot = name.find('.', start);
            pieces.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
        if (pieces.size() < 3 || (pieces[0] != "blocks" && pieces[0] != "pixel_blocks")) {
            continue;
        }
        if (pieces[1].empty() || pieces[1].find_first_not_of("0123456789") != std::string::npos) {
            // A block name without a plain number is an error and is not skipped, as it would
            // otherwise go uncounted.
            throw std::runtime_error("Riri-3B: the block name " + name + " has no decimal block number");
        }
        const int64_t i = dv::checked_block_index(pieces[1], name);
        if (pieces[0] == "blocks") {
            trunk.insert(i);
            c.depth = std::max(c.depth, i + 1);
            // Only two-stream blocks have an adaln_img part, so the highest block that carries one
            // sets dual_depth. The model then builds every block below that number as two-stream.
            if (pieces[2] == "adaln_img") {
                c.dual_depth = std::max(c.dual_depth, i + 1);
            }
        } else {
            pixel.insert(i);
            c.pixel_depth = std::max(c.pixel_depth, i + 1);
        }
    }
    // every block a name counts carries its key weight (its query
    // projection, its compression): a stray name is no block
    for (int64_t i : trunk) {
        // The name depends on the kind of block: a two-stream block keeps its projections under
        // attn with a suffix, a one-stream block keeps them at its top level.
        lookup("blocks." + n(i) + (i < c.dual_depth ? ".attn.q_proj_x.weight" : ".q_proj.weight"));
    }
    for (int64_t i : pixel) {
        lookup("pixel_blocks." + n(i) + ".compress.weight");
    }

    if (c.text_layers != 12 || c.text_dim != 2560 || c.text_tokens != 300) {
        unsupported("a text embedder of " + n(c.text_layers) + " x " + n(c.text_dim) + " x " + n(c.text_tokens) +
                    "; the family's is 12 x 2560 x 300");
    }
    // Six values per feature: shift, scale and output factor for the attention, then the same
    // three for the feed-forward branch.
    const int64_t mod = lookup("modulation_cores.adaln_img.weight").ne[1];
    if (mod != 6 * c.hidden_size) {
        unsupported("modulation_cores.adaln_img makes " + n(mod) + " values, not 6 x " + n(c.hidden_size));
    }
    // Each pixel of a patch gets its own scale and shift for each of two branches, four vectors of
    // pixel_dim: p = 16 with a pixel_dim of 16 makes 4 · 256 · 16 = 16384.
    const int64_t pix = lookup("pixel_blocks.0.adaln.weight").ne[1];
    if (pix != 4 * c.patch_size * c.patch_size * c.pixel_dim) {
        unsupported("pixel_blocks.0.adaln makes " + n(pix) + " values, not 4 x " + n(c.patch_size) + "^2 x " +
                    n(c.pixel_dim));
    }
    LOG_DEBUG("riri: hidden_size = %lld, depth = %lld, dual_depth = %lld, heads = %lld/%lld, pixel_depth = %lld",
              (long long) c.hidden_size, (long long) c.depth, (long long) c.dual_depth, (long long) c.heads,
              (long long) c.kv_heads, (long long) c.pixel_depth);
    return c;
}

// Gives one 2 x 2 rotation matrix for every pair of features, tokens row by row: a head of 64
// takes 32 matrices, 128 floats, for each token. dim should be a multiple of 4, or the table is
// shorter than its graph input. Sizes that make no table return an empty vector.
std::vector<float> image_rope(int64_t rows, int64_t cols, int64_t dim) {
    std::vector<float> out;
    if (rows <= 0 || cols <= 0 || dim < 4) {
        return out;
    }
    const int64_t m    = std::max(rows, cols);
    // Both axes share one step, chosen so that the longer side runs from 0 to 16: 9 patches lie 2
    // apart. Below 3 the step is set directly, since a single patch would divide by zero; for 2
    // patches the formula gives 16 too.
    const float   step = m < 3 ? 16.0f : 16.0f / float(m - 1);
    const int64_t q    = dim / 4;
    out.reserve(size_t(rows * cols * q * 8));
    auto push = [&](float a) {
        // The four values are one matrix in row order: cos, -sin, sin, cos.
        const float co = std::cos(a), si = std::sin(a);
        out.insert(out.end(), { co, -si, si, co });
    };
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t col = 0; col < cols; ++col) {
            for (int64_t k = 0; k < q; ++k) {
                // The frequency falls from 1 as k grows: for dim = 64, k = 8 gives 10000 to the
                // power -0.5, which is 0.01.
                const float w = std::pow(10000.0f, float(k) * -4.0f / float(dim));
                // Column and row take turns, so neighbouring pairs of features carry different
                // axes. Swapping these two lines would turn the image's axes against the trained
                // weights.
                push(w * (float(col) * step));
                push(w * (float(r) * step));
            }
        }
    }
    return out;
}

// -- attention and the text blocks --

SelfAttention::SelfAttention(int64_t d, int64_t h, bool norm) : dim(d), heads(h), qk_norm(norm) {
    // Query, key and value come out of one projection, which is why it is 3 · d wide; forward()
    // splits it again.
    blocks["qkv"]  = std::make_shared<Linear>(d, 3 * d, false);
    blocks["proj"] = std::make_shared<Linear>(d, d, true);
    if (qk_norm) {
        // The norm sees one head at a time, so its width is d / h and not d.
        blocks["q_norm"] = std::make_shared<RMSNorm>(d / h, kEps);
        blocks["k_norm"] = std::make_shared<RMSNorm>(d / h, kEps);
    }
}

// The tensors are split into heads, the queries and keys optionally normalised and turned, and the
// result is projected back. A null pe means attention without rotary positions, and a null mask
// lets every token see every other.
dade_tensor * SelfAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask) {
    dade_context *             c   = ctx->dade_ctx;
    std::vector<dade_tensor *> qkv = split_qkv(c, child<Linear>(*this, "qkv")->forward(ctx, x));
    for (dade_tensor *& t : qkv) {
        // The heads must be split off before the norms, which work on the first axis alone.
        t = dade_reshape_4d(c, t, dim / heads, heads, t->ne[1], t->ne[2]);
    }
    if (qk_norm) {
        qkv[0] = child<RMSNorm>(*this, "q_norm")->forward(ctx, qkv[0]);
        qkv[1] = child<RMSNorm>(*this, "k_norm")->forward(ctx, qkv[1]);
    }
    // Records which of two forms the attention call gets: with pe the heads stay split, without it
    // they are merged again into [dim, tokens, B].
    const bool laid_out = pe != nullptr;
    if (laid_out) {
        // Only queries and keys are turned; values carry no position.
        qkv[0] = Rope::apply_rope(ctx, qkv[0], pe, true);
        qkv[1] = Rope::apply_rope(ctx, qkv[1], pe, true);
    } else {
        for (dade_tensor *& t : qkv) {
            // The cont gives the reshape a contiguous tensor to work on.
            t = dade_reshape_3d(c, dade_cont(c, t), dim, t->ne[2], t->ne[3]);
        }
    }
    dade_tensor * o = dade_ext_attention_ext(ctx, qkv[0], qkv[1], qkv[2], heads, mask, laid_out,
                                             ctx->flash_attn_enabled, 1.0f, nullptr);
    return child<Linear>(*this, "proj")->forward(ctx, o);
}

// plain picks two things at once: the attention runs without query and key norms, and the
// feed-forward part is two linear layers with biases. Otherwise the norms are on and
// Pid::FeedForward is used.
TextBlock::TextBlock(int64_t dim, int64_t heads, int64_t mlp, bool plain) : plain_mlp(plain) {
    blocks["norm1"] = std::make_shared<RMSNorm>(dim, kEps);
    blocks["norm2"] = std::make_shared<RMSNorm>(dim, kEps);
    blocks["attn"]  = std::make_shared<SelfAttention>(dim, heads, !plain);
    if (plain) {
        blocks["mlp.0"] = std::make_shared<Linear>(dim, mlp, true);
        // The number 1 is left out because the activation between the two layers has no weights.
        blocks["mlp.2"] = std::make_shared<Linear>(mlp, dim, true);
    } else {
        blocks["mlp"] = std::make_shared<Pid::FeedForward>(dim, mlp);
    }
}

// Each branch reads a normed copy and is added to its unnormed input; the second branch starts
// from the first one's sum. The null pe means that these blocks turn no positions.
dade_tensor * TextBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * mask) {
    dade_context * c  = ctx->dade_ctx;
    dade_tensor *  x1 = dade_add(
        c, x, child<SelfAttention>(*this, "attn")->forward(ctx, child<RMSNorm>(*this, "norm1")->forward(ctx, x),
                                                           nullptr, mask));
    dade_tensor * y = child<RMSNorm>(*this, "norm2")->forward(ctx, x1);
    dade_tensor * f = plain_mlp ? child<Linear>(*this, "mlp.2")->forward(
                                      ctx, dade_silu(c, child<Linear>(*this, "mlp.0")->forward(ctx, y)))
                                : child<Pid::FeedForward>(*this, "mlp")->forward(ctx, y);
    return dade_add(c, x1, f);
}

// Two stacks of two blocks: the layer blocks work at the text encoder's width, the refiner blocks
// at the trunk's width, with refiner.proj between them. forward() runs the same fixed number of
// blocks.
TextEmbedder::TextEmbedder(const RiriConfig & cfg) : config(cfg) {
    for (int i = 0; i < 2; ++i) {
        blocks["layer_blocks." + std::to_string(i)] =
            std::make_shared<TextBlock>(cfg.text_dim, cfg.text_heads, cfg.text_mlp_dim, true);
        blocks["refiner.blocks." + std::to_string(i)] =
            std::make_shared<TextBlock>(cfg.hidden_size, cfg.heads, cfg.mlp_hidden_dim, false);
    }
    // One learned weight per text encoder layer and a bias: the pool reduces the layers of a token
    // to a single vector.
    blocks["layer_pool"]   = std::make_shared<Linear>(cfg.text_layers, 1, true);
    blocks["refiner.proj"] = std::make_shared<Linear>(cfg.text_dim, cfg.hidden_size, true);
    blocks["refiner.norm"] = std::make_shared<RMSNorm>(cfg.hidden_size, kEps);
}

// Mixes the layers of each token, pools them into one, projects to the trunk's width and only then
// lets the tokens see each other.
dade_tensor * TextEmbedder::forward(DADERunnerContext * ctx, dade_tensor * text, dade_tensor * mask) {
    dade_context * c  = ctx->dade_ctx;
    // text comes in as [text_layers · text_dim, tokens, B]; with 12 layers of 2560 one token is
    // 30720 values long.
    const int64_t  nt = text->ne[1], B = text->ne[2];
    // the layers of one token are a sequence of their own: attention mixes
    // them, never the tokens
    dade_tensor * h = dade_reshape_3d(c, text, config.text_dim, config.text_layers, nt * B);
    for (int i = 0; i < 2; ++i) {
        h = child<TextBlock>(*this, "layer_blocks." + std::to_string(i))->forward(ctx, h, nullptr);
    }
    // A linear layer works on the first axis, so the layer axis is moved there before pooling.
    h = dade_cont(c, dade_permute(c, h, 1, 0, 2, 3));  // [text_layers, text_dim, nt·B]
    h = child<Linear>(*this, "layer_pool")->forward(ctx, h);
    // The pool leaves an axis of length 1, which this reshape removes while it parts tokens and
    // batch again.
    h = dade_reshape_3d(c, h, config.text_dim, nt, B);
    h = child<Linear>(*this, "refiner.proj")->forward(ctx, h);
    for (int i = 0; i < 2; ++i) {
        // The mask is about tokens, so it applies here and not in the layer blocks, where the
        // sequence is made of layers.
        h = child<TextBlock>(*this, "refiner.blocks." + std::to_string(i))->forward(ctx, h, mask);
    }
    return child<RMSNorm>(*this, "refiner.norm")->forward(ctx, h);
}

// -- the trunk --

TrunkBlock::TrunkBlock(const RiriConfig & cfg, bool two_stream) : config(cfg), dual(two_stream) {
    // Queries span the full width; keys and values span only head_dim · kv_heads.
    const int64_t D = cfg.hidden_size, kv = cfg.head_dim * cfg.kv_heads;
    // A two-stream block holds every layer twice, _x for the image and _y for the text. A
    // one-stream block holds one set without suffix. project() and finish() build the same names,
    // so a change here must be made there too.
    for (const std::string & s : dual ? std::vector<std::string>{ "_x", "_y" } : std::vector<std::string>{ "" }) {
        const std::string a = dual ? "attn." : "";
        blocks[a + "q_proj" + s]                        = std::make_shared<Linear>(D, D, false);
        blocks[a + "k_proj" + s]                        = std::make_shared<Linear>(D, kv, false);
        blocks[a + "v_proj" + s]                        = std::make_shared<Linear>(D, kv, false);
        blocks[a + "q_norm" + s]                        = std::make_shared<RMSNorm>(cfg.head_dim, kEps);
        blocks[a + "k_norm" + s]                        = std::make_shared<RMSNorm>(cfg.head_dim, kEps);
        blocks[dual ? "attn.proj" + s : "attn_proj"]    = std::make_shared<Linear>(D, D, true);
        blocks["attn_gate" + s]                         = std::make_shared<Linear>(D, D, false);
        // The suffix stands before the digit: norm_x1 and norm_y1, or plain norm1.
        blocks["norm" + s + "1"]                        = std::make_shared<RMSNorm>(D, kEps);
        blocks["norm" + s + "2"]                        = std::make_shared<RMSNorm>(D, kEps);
        blocks["attn_post_norm" + s]                    = std::make_shared<RMSNorm>(D, kEps);
        blocks["mlp_post_norm" + s]                     = std::make_shared<RMSNorm>(D, kEps);
        blocks["mlp" + s]                               = std::make_shared<Pid::FeedForward>(D, cfg.mlp_hidden_dim);
    }
}

// A block owns only a bias. Its length, 6 · hidden_size, equals the output of the model's
// modulation cores, so the two add element by element. forward() looks the names up with at(),
// which throws if one is absent.
void TrunkBlock::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    for (const char * name : dual ? std::vector<const char *>{ "adaln_img.bias", "adaln_txt.bias" }
                                  : std::vector<const char *>{ "adaln.bias" }) {
        params[name] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 6 * config.hidden_size);
    }
}

dade_tensor * TrunkBlock::norm(DADERunnerContext * ctx, const std::string & name, dade_tensor * x) {
    return child<RMSNorm>(*this, name)->forward(ctx, x);
}

dade_tensor * TrunkBlock::linear(DADERunnerContext * ctx, const std::string & name, dade_tensor * x) {
    return child<Linear>(*this, name)->forward(ctx, x);
}

// Returns query, key and value as [head_dim, heads, tokens, B], where key and value have kv_heads
// heads. Query and key are normalised for each head, the value is not. s picks the stream's
// layers.
std::vector<dade_tensor *> TrunkBlock::project(DADERunnerContext * ctx, dade_tensor * x, const std::string & s) {
    dade_context *    c = ctx->dade_ctx;
    const std::string a = dual ? "attn." : "";
    const int64_t     L = x->ne[1], B = x->ne[2];
    dade_tensor *     q = dade_reshape_4d(c, linear(ctx, a + "q_proj" + s, x), config.head_dim, config.heads, L, B);
    dade_tensor * k = dade_reshape_4d(c, linear(ctx, a + "k_proj" + s, x), config.head_dim, config.kv_heads, L, B);
    dade_tensor * v = dade_reshape_4d(c, linear(ctx, a + "v_proj" + s, x), config.head_dim, config.kv_heads, L, B);
    return { norm(ctx, a + "q_norm" + s, q), norm(ctx, a + "k_norm" + s, k), v };
}

// The part after attention, shared by both kinds of block. a is the modulated input that project()
// read, and o is the attention's output for the same tokens. m[2] and m[5] scale what the two
// branches add, so zeros there would let x pass unchanged; m[3] and m[4] are the shift and scale
// of the feed-forward input.
dade_tensor * TrunkBlock::finish(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * a, dade_tensor * o,
                                 const std::vector<dade_tensor *> & m, const std::string & s) {
    dade_context * c = ctx->dade_ctx;
    // The gate is computed from the attention's input and not its output; the sigmoid keeps it
    // between 0 and 1 for each feature.
    dade_tensor *  h = dade_mul(c, o, dade_sigmoid(c, linear(ctx, "attn_gate" + s, a)));
    h                = linear(ctx, dual ? "attn.proj" + s : "attn_proj", h);
    h                = norm(ctx, "attn_post_norm" + s, h);
    dade_tensor * x1 = dade_add(c, x, dade_mul(c, h, m[2]));
    dade_tensor * b  = modulate(c, norm(ctx, "norm" + s + "2", x1), m[4], m[3]);
    dade_tensor * f  = norm(ctx, "mlp_post_norm" + s, child<Pid::FeedForward>(*this, "mlp" + s)->forward(ctx, b));
    return dade_add(c, x1, dade_mul(c, f, m[5]));
}

// Returns the image first and the text second, each with its old token count, so that the model
// can feed the pair straight into the next block. Inside, the text always stands before the image.
std::pair<dade_tensor *, dade_tensor *> TrunkBlock::forward(DADERunnerContext * ctx, dade_tensor * img,
                                                            dade_tensor * txt, dade_tensor * mod_img,
                                                            dade_tensor * mod_txt, dade_tensor * pe) {
    dade_context * c    = ctx->dade_ctx;
    const int64_t  n_tx = txt->ne[1], N = img->ne[1];
    // Adds the block's bias to the shared modulation and cuts it into six: 0 shift, 1 scale and 2
    // factor for attention, 3 to 5 the same for the feed-forward branch.
    auto six = [&](dade_tensor * base, const char * bias) {
        return dade_ext_chunk(c, dade_add(c, base, params.at(bias)), 6, 0, true);
    };
    // pe must cover n_tx + N positions, text first, since query and key arrive with both streams
    // joined. No mask is passed: text and image see each other in full.
    auto attend = [&](dade_tensor * q, dade_tensor * k, dade_tensor * v) {
        q = Rope::apply_rope(ctx, q, pe, true);
        k = Rope::apply_rope(ctx, k, pe, true);
        return dade_ext_attention_ext(ctx, q, k, v, config.heads, nullptr, true, ctx->flash_attn_enabled, 1.0f,
                                      nullptr);  // [hidden, n_tx + N, B]
    };
    const std::vector<dade_tensor *> ci = six(mod_img, dual ? "adaln_img.bias" : "adaln.bias");
    if (dual) {
        const std::vector<dade_tensor *> di    = six(mod_txt, "adaln_txt.bias");
        dade_tensor *                    a_img = modulate(c, norm(ctx, "norm_x1", img), ci[1], ci[0]);
        dade_tensor *                    a_txt = modulate(c, norm(ctx, "norm_y1", txt), di[1], di[0]);
        // Each stream has its own projections, but the attention is joint. The heads are already
        // split here, so the tokens lie on axis 2 and the streams are joined there; the one-stream
        // path joins on axis 1, before the split.
        const auto                       pi    = project(ctx, a_img, "_x");
        const auto                       pt    = project(ctx, a_txt, "_y");
        // text first: the first nt rows of pe turn the text tokens
        dade_tensor * o = attend(dade_concat(c, pt[0], pi[0], 2), dade_concat(c, pt[1], pi[1], 2),
                                 dade_concat(c, pt[2], pi[2], 2));
        // The output keeps the joined order: with 300 text and 1024 image tokens the image takes
        // rows 300 to 1323.
        dade_tensor * new_img = finish(ctx, img, a_img, dade_ext_slice(c, o, 1, n_tx, n_tx + N, true), ci, "_x");
        dade_tensor * new_txt = finish(ctx, txt, a_txt, dade_ext_slice(c, o, 1, 0, n_tx, true), di, "_y");
        return { new_img, new_txt };
    }
    // one stream: the text tokens take the image modulation
    dade_tensor * h  = dade_concat(c, txt, img, 1);
    dade_tensor * a  = modulate(c, norm(ctx, "norm1", h), ci[1], ci[0]);
    const auto    p  = project(ctx, a, "");
    dade_tensor * h2 = finish(ctx, h, a, attend(p[0], p[1], p[2]), ci, "");
    // The joined rows are cut apart again, as the next block expects two tensors.
    return { dade_ext_slice(c, h2, 1, n_tx, n_tx + N, true), dade_ext_slice(c, h2, 1, 0, n_tx, true) };
}

// -- the pixel stage --

PixelBlock::PixelBlock(const RiriConfig & cfg) : config(cfg) {
    const int64_t pp = cfg.patch_size * cfg.patch_size, ph = cfg.pixel_dim, C = cfg.pixel_attn_dim;
    blocks["norm1"]    = std::make_shared<RMSNorm>(ph, kEps);
    blocks["norm2"]    = std::make_shared<RMSNorm>(ph, kEps);
    // All pixels of a patch are pressed into one token, so attention runs over N patches and not
    // over N · p² pixels; with p = 16 that is one token for 256 pixels. expand undoes the width
    // afterwards.
    blocks["compress"] = std::make_shared<Linear>(pp * ph, C, true);
    blocks["expand"]   = std::make_shared<Linear>(C, pp * ph, true);
    // Makes the scale and shift of both branches for each single pixel of a patch, from the
    // trunk's token for that patch.
    blocks["adaln"]    = std::make_shared<Linear>(cfg.hidden_size, 4 * pp * ph, true);
    blocks["attn"]     = std::make_shared<SelfAttention>(C, cfg.pixel_heads, true);
    blocks["mlp.fc1"]  = std::make_shared<Linear>(ph, 4 * ph, true);
    blocks["mlp.fc2"]  = std::make_shared<Linear>(4 * ph, ph, true);
}

// pix is [pixel_dim, p², N·B] and cond is [hidden, N, B]. The first branch exchanges information
// between patches through attention; the second works on each pixel alone. pixel_pe holds one
// position per patch, not per pixel.
dade_tensor * PixelBlock::forward(DADERunnerContext * ctx, dade_tensor * pix, dade_tensor * cond,
                                  dade_tensor * pixel_pe) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  pp = config.patch_size * config.patch_size, ph = config.pixel_dim;
    const int64_t  N = cond->ne[1], B = cond->ne[2];
    dade_tensor *  s = child<Linear>(*this, "adaln")->forward(ctx, cond);  // [4·pp·ph, N, B]
    // Patches and batch are merged so that the modulation lines up with pix pixel by pixel.
    s                = dade_reshape_3d(c, s, 4 * ph, pp, N * B);
    const auto    e  = dade_ext_chunk(c, s, 4, 0, true);  // each [ph, pp, N·B]
    // The reverse of that merge: the pixels of a patch are flattened into one vector and the batch
    // gets its own axis, so attention stays within one image.
    dade_tensor * t  = dade_reshape_3d(c, child<RMSNorm>(*this, "norm1")->forward(ctx, pix), pp * ph, N, B);
    t                = child<Linear>(*this, "compress")->forward(ctx, t);
    t                = child<SelfAttention>(*this, "attn")->forward(ctx, t, pixel_pe, nullptr);
    dade_tensor * u  = dade_reshape_3d(c, child<Linear>(*this, "expand")->forward(ctx, t), ph, pp, N * B);
    // the branches' outputs are modulated, scale first, with no gates
    dade_tensor * pix1 = dade_add(c, pix, modulate(c, u, e[0], e[1]));
    dade_tensor * v    = child<Linear>(*this, "mlp.fc2")->forward(
        ctx, dade_gelu_erf(c, child<Linear>(*this, "mlp.fc1")->forward(
                                  ctx, child<RMSNorm>(*this, "norm2")->forward(ctx, pix1))));
    // The second pair of chunks belongs to this branch, the first to the attention branch above.
    return dade_add(c, pix1, modulate(c, v, e[2], e[3]));
}

// -- the model --

RiriModel::RiriModel(const RiriConfig & cfg) : config(cfg) {
    // The names given to the blocks are the ones that detection looks up in the weights, without
    // the prefix.
    const int64_t p = cfg.patch_size, D = cfg.hidden_size;
    blocks["s_embedder"]                 = std::make_shared<Pid::PatchTokenEmbedder>(3 * p * p, D, false, true);
    blocks["t_embedder"]                 = std::make_shared<Pid::PixelDiTTimestepEmbedder>(D, 256);
    blocks["y_embedder"]                 = std::make_shared<TextEmbedder>(cfg);
    blocks["modulation_cores.adaln_img"] = std::make_shared<Linear>(D, 6 * D, true);
    blocks["modulation_cores.adaln_txt"] = std::make_shared<Linear>(D, 6 * D, true);
    for (int64_t i = 0; i < cfg.depth; ++i) {
        // The two-stream blocks come first: with a dual_depth of 2, blocks 0 and 1 are two-stream
        // and the rest one-stream.
        blocks["blocks." + std::to_string(i)] = std::make_shared<TrunkBlock>(cfg, i < cfg.dual_depth);
    }
    blocks["pixel_embedder"] = std::make_shared<Pid::PixelTokenEmbedder>(3, cfg.pixel_dim);
    for (int64_t i = 0; i < cfg.pixel_depth; ++i) {
        blocks["pixel_blocks." + std::to_string(i)] = std::make_shared<PixelBlock>(cfg);
    }
    blocks["final_layer"] = std::make_shared<Pid::FinalLayer>(cfg.pixel_dim, 3);
}

void RiriModel::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // One learned row for each of the text_tokens positions; the last axis of 1 lets the same
    // table serve the whole batch.
    params["y_pos_embedding"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, config.hidden_size, config.text_tokens, 1);
}

// The trunk turns patches and text into one token per patch, and the pixel stage then paints the
// patches under the control of those tokens. The text stream is not used after the last trunk
// block.
dade_tensor * RiriModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                 dade_tensor * text, dade_tensor * text_mask, dade_tensor * pe,
                                 dade_tensor * pixel_pe, dade_tensor * pixel_pos) {
    dade_context * c = ctx->dade_ctx;
    const int      p = int(config.patch_size);
    // Whole patches per side: a 512 x 512 image with p = 16 has Hp = Wp = 32, so N = 1024. Both
    // are needed again at the end to put the patches back in place.
    const int64_t  B = x->ne[3], Hp = x->ne[1] / p, Wp = x->ne[0] / p;
    dade_tensor *  img = child<Pid::PatchTokenEmbedder>(*this, "s_embedder")->forward(
        ctx, DiT::patchify(c, x, p, p, true));  // [hidden, N, B]
    dade_tensor * temb = child<Pid::PixelDiTTimestepEmbedder>(*this, "t_embedder")->forward(ctx, timesteps);
    // The axis of length 1 lets one time vector per image be added to all of its tokens when cond
    // is formed.
    temb               = dade_reshape_3d(c, temb, config.hidden_size, 1, B);
    // The activated vector feeds both modulation cores; cond below uses temb itself.
    dade_tensor * st   = dade_silu(c, temb);
    // the modulation weights are applied once; each block adds its bias
    dade_tensor * mod_img = child<Linear>(*this, "modulation_cores.adaln_img")->forward(ctx, st);
    dade_tensor * mod_txt = child<Linear>(*this, "modulation_cores.adaln_txt")->forward(ctx, st);
    dade_tensor * txt     = dade_add(c, child<TextEmbedder>(*this, "y_embedder")->forward(ctx, text, text_mask),
                                     params.at("y_pos_embedding"));
    for (int64_t i = 0; i < config.depth; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        // The call is finished before either variable is assigned, so the block reads the old pair
        // and both streams change together.
        std::tie(img, txt)     = child<TrunkBlock>(*this, name)->forward(ctx, img, txt, mod_img, mod_txt, pe);
        // Both streams are marked, since the next block needs the two of them.
        mark_graph_cut(img, "riri." + name, "x");
        mark_graph_cut(txt, "riri." + name, "y");
    }
    // The activation is applied here once, because each pixel block feeds cond directly into its
    // adaln layer.
    dade_tensor * cond = dade_silu(c, dade_add(c, img, temb));
    // the pixel stage reads the image itself, not the trunk's tokens
    dade_tensor * pix = child<Pid::PixelTokenEmbedder>(*this, "pixel_embedder")->forward(ctx, x, p, pixel_pos);
    for (int64_t i = 0; i < config.pixel_depth; ++i) {
        const std::string name = "pixel_blocks." + std::to_string(i);
        pix                    = child<PixelBlock>(*this, name)->forward(ctx, pix, cond, pixel_pe);
        mark_graph_cut(pix, "riri." + name, "x");
    }
    dade_tensor * out = child<Pid::FinalLayer>(*this, "final_layer")->forward(ctx, pix);  // [3, p², N·B]
    // Gathers the p² pixels of a patch into one row, which gives [3·p², N, B]; the three channels
    // vary fastest within a patch.
    out               = dade_reshape_3d(c, out, 3 * int64_t(p) * p, cond->ne[1], B);
    return DiT::unpatchify(c, out, Hp, Wp, p, p, false);
}

} // namespace Riri
