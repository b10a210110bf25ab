// WAN's configuration and variant table, its attention, VACE and head
// blocks, the speech-to-video audio modules and the model's forward pass.
//
// Token sequences are [width, tokens, batch] with batch 1; a latent video is
// [W, H, T, C]. The speech modules' convolutions work on [time, channels].
#include "model/diffusion/wan/wan.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/common/block_count.h"
#include "model/common/rope.h"
#include "model/diffusion/z_image_l2p/token_runs.h"

#include <algorithm>
#include <stdexcept>

namespace WAN {

using dv::dade_graph_cut::mark_graph_cut;
using dv::token_runs::child;

namespace {

// Shorthand for children whose forward takes the runner context and one tensor; the attention
// blocks and the audio encoders go through child with their own class.
UnaryBlock * unary(DADEBlock & block, const std::string & name) {
    return child<UnaryBlock>(block, name);
}

// Identity stands in for a norm that is switched off, so the attention code can call norm_q and
// norm_k without testing for them.
std::shared_ptr<UnaryBlock> rms_or_identity(bool on, int64_t dim, float eps) {
    if (on) {
        return std::make_shared<RMSNorm>(dim, eps, true);
    }
    return std::make_shared<Identity>();
}

// Whether `needle` occurs in name; its index is the piece after it.
bool block_index(const std::string & name, const std::string & needle, int64_t * index) {
    // find matches anywhere in the name, so "blocks." is also found inside "vace_blocks."; a
    // caller that tells the two apart has to test the longer needle first.
    const size_t at = name.find(needle);
    if (at == std::string::npos) {
        return false;
    }
    // For "blocks.12.ffn.0.bias" the piece between the needle and the next dot is "12". Without a
    // further dot it is the rest of the name.
    const size_t start = at + needle.size();
    const size_t dot   = name.find('.', start);
    *index = dv::checked_block_index(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start), name);
    return true;
}

// [D, L, N] with L = w·h·t tokens from a patch embedding's [w, h, t, D].
dade_tensor * flatten_tokens(dade_context * c, dade_tensor * x) {
    // The reshape keeps w fastest, then h, then t, so the tokens of one frame are adjacent.
    // modulate and the audio injector depend on this when they cut the sequence into frames. The
    // transpose then puts the D features of each token together.
    const int64_t D = x->ne[3], L = x->ne[0] * x->ne[1] * x->ne[2];
    x               = dade_reshape_2d(c, dade_cont(c, x), L, D);
    return dade_reshape_3d(c, dade_cont(c, dade_transpose(c, x)), D, L, 1);
}

// The first n tokens of a stream [C, L, N] as a contiguous copy.
dade_tensor * first_tokens(dade_context * c, dade_tensor * x, int64_t begin, int64_t n) {
    // The run starts at token begin, which need not be 0: the offset is begin rows of nb[1] bytes.
    // begin + n must stay within the token count of x.
    return dade_cont(c, dade_view_3d(c, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], size_t(begin) * x->nb[1]));
}

// e is either one vector that spreads over all tokens of x, or [C, 1, T] with a vector for each
// time step.
dade_tensor * modulate(dade_context * c, dade_tensor * x, dade_tensor * e, bool mul) {
    auto op = [&](dade_tensor * a, dade_tensor * b) { return mul ? dade_mul(c, a, b) : dade_add(c, a, b); };
    if (dade_n_dims(e) == 3) {
        // The L tokens are viewed as T equal runs, each combined with its own vector: 22 steps
        // over 34320 tokens make runs of 1560. This needs L to be a multiple of T and the tokens
        // of a step to be adjacent.
        const int64_t T = e->ne[2], C = x->ne[0], L = x->ne[1], N = x->ne[2];
        DADE_ASSERT(L % T == 0);
        dade_tensor * v = dade_reshape_4d(c, dade_cont(c, x), C, L / T, T, N);
        return dade_reshape_3d(c, op(v, e), C, L, N);
    }
    return op(x, e);
}

std::string n(int64_t v) {
    return std::to_string(v);
}

} // namespace

// -- configuration --

WanConfig WanConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    WanConfig c;
    // The loop can only raise the count, so it starts from 0; a default above the file's real
    // count would otherwise win.
    c.num_layers = 0;
    for (const auto & entry : map) {
        const std::string & name = entry.first;
        // Names outside the prefix are passed over, so other tensors in the same map do not affect
        // the counts.
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        int64_t index = 0;
        // This test must precede the one for "blocks.", or control blocks would be counted as main
        // blocks. The result is the highest index plus one, whatever the map's order: indices 0 to
        // 29 give 30, and 29 alone would too.
        if (block_index(name, "vace_blocks.", &index)) {
            c.vace_layers = int32_t(std::max<int64_t>(c.vace_layers, index + 1));
            continue;
        }
        if (block_index(name, "blocks.", &index)) {
            c.num_layers = int32_t(std::max<int64_t>(c.num_layers, index + 1));
            continue;
        }
        if (name.find("img_emb") != std::string::npos) {
            c.model_type = "i2v";
        }
        if (name.find("audio_injector") != std::string::npos || name.find("casual_audio_encoder") != std::string::npos) {
            c.model_type          = "s2v";
            // These are the main blocks followed by an audio injection. An entry's position in the
            // list selects its injector, so the order matters as well as the values.
            c.audio_inject_layers = { 0, 4, 8, 12, 16, 20, 24, 27, 30, 33, 36, 39 };
        }
        // Such a name also contains "img_emb", so the test above has already set model_type to i2v
        // for it.
        if (name.find("img_emb.emb_pos") != std::string::npos) {
            c.flf_pos_tokens = 514;
        }
    }
    // Names alone tell the block counts, the type and the position tokens. The widths logged here
    // are still the config's defaults, which resolve_variant replaces.
    LOG_DEBUG("wan: model_type = %s, num_layers = %d, vace_layers = %d, dim = %lld, ffn_dim = %lld, num_heads = %lld",
              c.model_type.c_str(), c.num_layers, c.vace_layers, (long long) c.dim, (long long) c.ffn_dim,
              (long long) c.num_heads);
    return c;
}

// Throws at the first rule that is broken. The block constructors divide by num_heads and by 4
// without checks of their own, so a config should pass here before a model is built from it.
void WanConfig::validate() const {
    auto fail = [](const std::string & what) { throw std::runtime_error("wan: " + what); };
    const auto [pt, ph, pw] = patch_size;
    if (pt < 1 || ph < 1 || pw < 1) {
        fail("patch_size " + n(pt) + "x" + n(ph) + "x" + n(pw) + " must be positive");
    }
    if (dim <= 0 || ffn_dim <= 0 || in_dim <= 0 || out_dim <= 0 || text_dim <= 0 || freq_dim < 2 || freq_dim % 2) {
        fail("dim " + n(dim) + ", ffn_dim " + n(ffn_dim) + ", in_dim " + n(in_dim) + ", out_dim " + n(out_dim) +
             ", text_dim " + n(text_dim) + " must be positive and freq_dim " + n(freq_dim) + " even");
    }
    int64_t sum = 0;
    // Rotary embedding turns features in pairs, so each axis needs an even share of the head.
    for (int32_t d : axes_dim) {
        if (d < 2 || d % 2 != 0) {
            fail("axes_dim entry " + n(d) + " must be even and at least 2");
        }
        sum += d;
    }
    // The three axes divide one head between them: 1536 over 12 heads gives 128, which entries of
    // 44, 42 and 42 fill exactly. num_heads is tested first, so the modulo and the division never
    // see 0.
    if (num_heads < 1 || dim % num_heads != 0 || dim / num_heads != axes_dim_sum || sum != axes_dim_sum ||
        axes_dim.size() != 3) {
        fail("dim " + n(dim) + " over num_heads " + n(num_heads) + " must give heads of axes_dim_sum " +
             n(axes_dim_sum) + ", the sum of the three axes_dim entries (" + n(sum) + ")");
    }
    if (num_layers < 1 || num_layers > dv::kMaxCountedBlocks) {
        fail("num_layers " + n(num_layers) + " must lie within 1 and " + n(dv::kMaxCountedBlocks));
    }
    // a step of num_layers / vace_layers = 0 would never end the mapping
    if (vace_layers < 0 || vace_layers > num_layers) {
        fail("vace_layers " + n(vace_layers) + " must lie within 0 and num_layers " + n(num_layers));
    }
    if (model_type != "t2v" && model_type != "i2v" && model_type != "s2v") {
        fail("model_type '" + model_type + "' is none of t2v, i2v and s2v");
    }
    // The motion encoder starts with dim / 4 channels and doubles them twice, so only a multiple
    // of 4 comes back to dim.
    if (model_type == "s2v") {
        if (audio_dim < 1 || num_audio_tokens < 1 || dim % 4 != 0) {
            fail("audio_dim " + n(audio_dim) + " and num_audio_tokens " + n(num_audio_tokens) +
                 " must be positive and dim " + n(dim) + " a multiple of 4");
        }
    }
}

namespace {

// The widths of a block count no published variant has, from the file's
// own shapes: Wan's heads are 128 wide in every published size, so the
// head count follows from the width. False when a shape is missing (a map
// of names alone) or the widths do not fit together.
bool widths_from_shapes(WanConfig & c, const TensorStorageMap & shapes, const std::string & prefix) {
    // The prefix may come with or without its closing dot, and an empty one stays empty.
    const std::string p = prefix.empty() || prefix.back() == '.' ? prefix : prefix + ".";
    auto find = [&](const char * name) -> const TensorStorage * {
        const auto it = shapes.find(p + name);
        return it == shapes.end() ? nullptr : &it->second;
    };
    const TensorStorage * q     = find("blocks.0.self_attn.q.bias");
    const TensorStorage * ffn   = find("blocks.0.ffn.0.bias");
    const TensorStorage * text  = find("text_embedding.0.weight");
    const TensorStorage * time  = find("time_embedding.0.weight");
    const TensorStorage * head  = find("head.head.bias");
    const TensorStorage * patch = find("patch_embedding.weight");
    if (!q || !ffn || !text || !time || !head || !patch) {
        return false;
    }
    const auto [pt, ph, pw] = c.patch_size;
    const int64_t cells     = int64_t(pt) * ph * pw;
    const int64_t dim       = q->ne[0];
    // All checks stand before the first assignment, so a false return leaves c as it was. A dim of
    // at least one head's width keeps num_heads from becoming 0.
    if (dim < c.axes_dim_sum || dim % c.axes_dim_sum != 0 || cells < 1 || head->ne[0] % cells != 0 ||
        patch->nelements() % (dim * cells) != 0) {
        return false;
    }
    c.dim       = dim;
    c.num_heads = dim / c.axes_dim_sum;
    c.ffn_dim   = ffn->ne[0];
    c.text_dim  = text->ne[0];
    c.freq_dim  = int32_t(time->ne[0]);
    // The head emits out_dim values for each cell of a patch, and the patch weight holds in_dim *
    // dim * cells elements. With 4 cells, a head bias of 64 gives out_dim 16, and 16384 patch
    // elements at dim 256 give in_dim 16.
    c.out_dim   = head->ne[0] / cells;
    c.in_dim    = patch->nelements() / (dim * cells);
    return true;
}

}  // namespace

std::string resolve_variant(WanConfig & c, ModelVersion version) {
    // Without shapes only 30 and 40 blocks can be resolved; any other count ends in the throw.
    return resolve_variant(c, version, nullptr, "");
}

std::string resolve_variant(WanConfig & c, ModelVersion version, const TensorStorageMap * shapes,
                            const std::string & prefix) {
    std::string desc;
    // The block count alone fixes the widths here; version, model_type and the extras choose the
    // name and in_dim. The S2V version is tested first because a model_type of s2v is also "not
    // t2v" and would otherwise be taken for an image model with 36 input channels.
    if (c.num_layers == 40) {
        c.dim = 5120, c.ffn_dim = 13824, c.num_heads = 40, c.out_dim = 16;
        if (version == VERSION_WAN2_2_S2V) {
            desc = "Wan2.2-S2V-14B", c.in_dim = 16;
        } else if (c.model_type != "t2v" && c.flf_pos_tokens > 0) {
            desc = "Wan2.1-FLF2V-14B", c.in_dim = 36;
        } else if (c.model_type != "t2v") {
            desc = "Wan2.1-I2V-14B", c.in_dim = 36;
        } else if (version == VERSION_WAN2_2_I2V) {
            desc = "Wan2.2-I2V-14B", c.in_dim = 36;
        } else if (c.vace_layers > 0) {
            desc = "Wan2.x-VACE-14B", c.in_dim = 16;
        } else {
            desc = "Wan2.x-T2V-14B", c.in_dim = 16;
        }
    } else if (c.num_layers == 30) {
        // Thirty blocks exist in two widths, and only the version separates them. Both keep heads
        // of 128: 3072 / 24 and 1536 / 12.
        if (version == VERSION_WAN2_2_TI2V) {
            desc = "Wan2.2-TI2V-5B", c.in_dim = 48, c.dim = 3072, c.ffn_dim = 14336, c.num_heads = 24, c.out_dim = 48;
        } else {
            c.in_dim = 16, c.dim = 1536, c.ffn_dim = 8960, c.num_heads = 12, c.out_dim = 16;
            if (c.vace_layers > 0) {
                desc = "Wan2.1-VACE-1.3B";
            } else if (c.model_type == "i2v") {
                desc = "Wan2.1-I2V-1.3B", c.in_dim = 36;
            } else {
                desc = "Wan2.1-T2V-1.3B";
            }
        }
    } else if (c.num_layers > 0 && shapes != nullptr && widths_from_shapes(c, *shapes, prefix)) {
        // no published size: the file's own (a miniature, or a model of one's own)
        c.eps = 1e-6f;
        desc  = "Wan (" + std::to_string(c.num_layers) + " blocks of width " + std::to_string(c.dim) +
               ", from the file's shapes)";
        LOG_INFO("%s", desc.c_str());
        // Returns ahead of the common tail, which would replace the freq_dim read from the file
        // with 256.
        return desc;
    } else {
        throw std::runtime_error("invalid num_layers(" + std::to_string(c.num_layers) + ") of wan");
    }
    c.eps      = 1e-6f;
    c.freq_dim = 256;
    LOG_INFO("%s", desc.c_str());
    return desc;
}

dade_tensor * modulate_mul(dade_context * c, dade_tensor * x, dade_tensor * e) {
    return modulate(c, x, e, true);
}

dade_tensor * modulate_add(dade_context * c, dade_tensor * x, dade_tensor * e) {
    return modulate(c, x, e, false);
}

// Kernel and stride are both the patch, so patches neither overlap nor leave gaps and each one
// becomes a single token.
PatchConv3d::PatchConv3d(int64_t in, int64_t out, std::tuple<int, int, int> patch) :
    Conv3d(in, out, patch, patch) {}

void PatchConv3d::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    this->prefix = prefix;
    // The stored type decides both the parameter's type and the flag kept for the convolution: F32
    // stays F32 and every other type becomes F16. The two must agree, so they come from the same
    // test.
    weight_type_im2col      = block_storage_type(storage_map, prefix + "weight", DADE_TYPE_F16) == DADE_TYPE_F32;
    const auto [kt, kh, kw] = kernel_size;
    // Input and output channels are folded into the last axis, because three kernel axes leave
    // only one of the tensor's four.
    params["weight"] = dade_new_tensor_4d(ctx, weight_type_im2col ? DADE_TYPE_F32 : DADE_TYPE_F16, kw, kh, kt,
                                          in_channels * out_channels);
    params["bias"]   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_channels);
}

// -- the image projection --

MLPProj::MLPProj(int64_t in, int64_t out, int64_t pos_tokens) : in_dim(in), emb_pos_tokens(pos_tokens) {
    // Number 2 in the sequence is the GELU that forward applies itself. It has no weights, hence
    // the gap between proj.1 and proj.3.
    blocks["proj.0"] = std::make_shared<LayerNorm>(in, 1e-5f, true, true);
    blocks["proj.1"] = std::make_shared<Linear>(in, in, true);
    blocks["proj.3"] = std::make_shared<Linear>(in, out, true);
    blocks["proj.4"] = std::make_shared<LayerNorm>(out, 1e-5f, true, true);
}

void MLPProj::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // The position table exists only for a positive count, and forward tests the same field before
    // reading it.
    if (emb_pos_tokens > 0) {
        params["emb_pos"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, in_dim, emb_pos_tokens, 1);
    }
}

dade_tensor * MLPProj::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    if (emb_pos_tokens > 0) {
        dade_tensor * pos = params["emb_pos"];
        const int64_t Te = pos->ne[1], Tx = x->ne[1];
        // The image tokens are cut at the table's length and the table at the image's, so the sum
        // pairs token i with position i even when the two counts differ.
        x = dade_add(c, dade_ext_slice(c, x, 1, 0, Te, true), dade_ext_slice(c, pos, 1, 0, Tx, true));
    }
    x = unary(*this, "proj.1")->forward(ctx, unary(*this, "proj.0")->forward(ctx, x));
    x = dade_ext_gelu(c, x, true);
    return unary(*this, "proj.4")->forward(ctx, unary(*this, "proj.3")->forward(ctx, x));
}

// -- attention --

WanSelfAttention::WanSelfAttention(int64_t dim, int64_t heads, bool qk_norm, float eps) :
    num_heads(heads),
    head_dim(dim / heads) {
    // The projections keep the full dim, and the norms on q and k also work on the full dim; heads
    // are split only afterwards.
    for (const char * name : { "q", "k", "v", "o" }) {
        blocks[name] = std::make_shared<Linear>(dim, dim, true);
    }
    blocks["norm_q"] = rms_or_identity(qk_norm, dim, eps);
    blocks["norm_k"] = rms_or_identity(qk_norm, dim, eps);
}

// Takes flat [dim, L, N] tensors. The flag after the mask is false here and true in
// WanSelfAttention::forward, which splits the heads itself.
dade_tensor * WanSelfAttention::attend(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * v) {
    return dade_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->flash_attn_enabled, 1.0f, nullptr);
}

dade_tensor * WanSelfAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  L = x->ne[1], N = x->ne[2];
    dade_tensor *  q = unary(*this, "norm_q")->forward(ctx, unary(*this, "q")->forward(ctx, x));
    dade_tensor *  k = unary(*this, "norm_k")->forward(ctx, unary(*this, "k")->forward(ctx, x));
    dade_tensor *  v = unary(*this, "v")->forward(ctx, x);
    // Rotary positions apply within a head, so q and k are split into [head_dim, num_heads, L, N]
    // before the rotation. v is not rotated, as positions only affect how q matches k, but it
    // needs the same layout for the attention call.
    q = Rope::apply_rope(ctx, dade_reshape_4d(c, dade_cont(c, q), head_dim, num_heads, L, N), pe, true);
    k = Rope::apply_rope(ctx, dade_reshape_4d(c, dade_cont(c, k), head_dim, num_heads, L, N), pe, true);
    v = dade_reshape_4d(c, dade_cont(c, v), head_dim, num_heads, L, N);
    dade_tensor * out =
        dade_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, true, ctx->flash_attn_enabled, 1.0f, nullptr);
    return unary(*this, "o")->forward(ctx, out);
}

// Queries come from x, keys and values from the whole context. The image length is accepted for
// the sake of the common signature and ignored, and no rotary positions are applied.
dade_tensor * WanT2VCrossAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                            int64_t) {
    dade_tensor * q = unary(*this, "norm_q")->forward(ctx, unary(*this, "q")->forward(ctx, x));
    dade_tensor * k = unary(*this, "norm_k")->forward(ctx, unary(*this, "k")->forward(ctx, context));
    dade_tensor * v = unary(*this, "v")->forward(ctx, context);
    return unary(*this, "o")->forward(ctx, attend(ctx, q, k, v));
}

WanI2VCrossAttention::WanI2VCrossAttention(int64_t dim, int64_t heads, bool qk_norm, float eps) :
    WanCrossAttention(dim, heads, qk_norm, eps) {
    // Image tokens get their own keys and values, while q and o are shared with the text
    // attention.
    blocks["k_img"]      = std::make_shared<Linear>(dim, dim, true);
    blocks["v_img"]      = std::make_shared<Linear>(dim, dim, true);
    blocks["norm_k_img"] = rms_or_identity(qk_norm, dim, eps);
}

dade_tensor * WanI2VCrossAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                            int64_t context_img_len) {
    dade_context * c   = ctx->dade_ctx;
    // the runner refuses image models without image tokens before any graph
    DADE_ASSERT(context_img_len > 0 && context_img_len < context->ne[1]);
    // forward_orig puts the image tokens ahead of the text, so the split is at context_img_len:
    // with 257 image and 512 text tokens, the context holds 769 and the text starts at token 257.
    dade_tensor *  img = first_tokens(c, context, 0, context_img_len);
    dade_tensor *  txt = first_tokens(c, context, context_img_len, context->ne[1] - context_img_len);
    dade_tensor *  q   = unary(*this, "norm_q")->forward(ctx, unary(*this, "q")->forward(ctx, x));
    dade_tensor *  k   = unary(*this, "norm_k")->forward(ctx, unary(*this, "k")->forward(ctx, txt));
    dade_tensor *  v   = unary(*this, "v")->forward(ctx, txt);
    dade_tensor *  ki  = unary(*this, "norm_k_img")->forward(ctx, unary(*this, "k_img")->forward(ctx, img));
    dade_tensor *  vi  = unary(*this, "v_img")->forward(ctx, img);
    // Text and image are attended separately and then summed, so each has its own softmax and a
    // long text takes no weight away from the image tokens.
    dade_tensor *  out = dade_add(c, attend(ctx, q, k, v), attend(ctx, q, ki, vi));
    return unary(*this, "o")->forward(ctx, out);
}

// -- transformer blocks and head --

WanAttentionBlock::WanAttentionBlock(bool t2v_cross_attn, int64_t d, int64_t ffn_dim, int64_t num_heads,
                                     bool qk_norm, bool cross_attn_norm, float eps) :
    dim(d) {
    // norm1 and norm2 have no weights of their own, since forward applies a time-dependent scale
    // and shift after them. norm3 precedes the unmodulated cross-attention and so brings its own
    // when it is enabled.
    blocks["norm1"]     = std::make_shared<LayerNorm>(dim, eps, false);
    blocks["self_attn"] = std::make_shared<WanSelfAttention>(dim, num_heads, qk_norm, eps);
    if (cross_attn_norm) {
        blocks["norm3"] = std::make_shared<LayerNorm>(dim, eps, true, true);
    } else {
        blocks["norm3"] = std::make_shared<Identity>();
    }
    if (t2v_cross_attn) {
        blocks["cross_attn"] = std::make_shared<WanT2VCrossAttention>(dim, num_heads, qk_norm, eps);
    } else {
        blocks["cross_attn"] = std::make_shared<WanI2VCrossAttention>(dim, num_heads, qk_norm, eps);
    }
    blocks["norm2"] = std::make_shared<LayerNorm>(dim, eps, false);
    blocks["ffn.0"] = std::make_shared<Linear>(dim, ffn_dim, true);
    blocks["ffn.2"] = std::make_shared<Linear>(ffn_dim, dim, true);
}

void WanAttentionBlock::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    // Six learned vectors for the block, shared by all time steps. forward adds them to the six
    // that the time projection yields for each step.
    params["modulation"] =
        dade_new_tensor_3d(ctx, block_storage_type(storage_map, prefix + "modulation", DADE_TYPE_F32), dim, 6, 1);
}

dade_tensor * WanAttentionBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * e, dade_tensor * pe,
                                         dade_tensor * context, int64_t context_img_len) {
    dade_context * c   = ctx->dade_ctx;
    dade_tensor *  mod = params["modulation"];
    // The parameter keeps the type found in the file, so it is cast to have the sum computed in
    // F32.
    if (mod->type != DADE_TYPE_F32) {
        mod = dade_cast(c, mod, DADE_TYPE_F32);
    }
    // shift, scale and gate of the attention, then of the feed-forward
    const std::vector<dade_tensor *> es = dade_ext_chunk(c, dade_add(c, e, mod), 6, 1, true);

    dade_tensor * y = unary(*this, "norm1")->forward(ctx, x);
    // This amounts to y * (1 + scale) + shift: y = 2, scale = 0.5 and shift = 1 give 4. A scale of
    // 0 therefore leaves y as it is instead of erasing it.
    y               = modulate_add(c, dade_add(c, y, modulate_mul(c, y, es[1])), es[0]);
    y               = child<WanSelfAttention>(*this, "self_attn")->forward(ctx, y, pe);
    // The gate multiplies only the branch, so a gate of 0 passes x through unchanged.
    x               = dade_add(c, x, modulate_mul(c, y, es[2]));

    dade_tensor * n3 = unary(*this, "norm3")->forward(ctx, x);
    // The cross-attention has no shift, scale or gate; the time step reaches it only through x.
    x = dade_add(c, x, child<WanCrossAttention>(*this, "cross_attn")->forward(ctx, n3, context, context_img_len));

    y = unary(*this, "norm2")->forward(ctx, x);
    // The feed-forward repeats the pattern with vectors 3, 4 and 5 and reads the x that both
    // attentions have already updated.
    y = modulate_add(c, dade_add(c, y, modulate_mul(c, y, es[4])), es[3]);
    y = dade_ext_gelu(c, unary(*this, "ffn.0")->forward(ctx, y), true);
    y = unary(*this, "ffn.2")->forward(ctx, y);
    return dade_add(c, x, modulate_mul(c, y, es[5]));
}

VaceWanAttentionBlock::VaceWanAttentionBlock(bool t2v_cross_attn, int64_t d, int64_t ffn_dim, int64_t num_heads,
                                             bool qk_norm, bool cross_attn_norm, float eps, int id) :
    WanAttentionBlock(t2v_cross_attn, d, ffn_dim, num_heads, qk_norm, cross_attn_norm, eps),
    block_id(id) {
    // Only the first control block joins the main stream to the control stream. The later ones
    // continue from their predecessor's result, so they have to run in order of their ids.
    if (block_id == 0) {
        blocks["before_proj"] = std::make_shared<Linear>(dim, dim, true);
    }
    blocks["after_proj"] = std::make_shared<Linear>(dim, dim, true);
}

std::pair<dade_tensor *, dade_tensor *> VaceWanAttentionBlock::forward_control(DADERunnerContext * ctx,
                                                                               dade_tensor * c, dade_tensor * x0,
                                                                               dade_tensor * e, dade_tensor * pe,
                                                                               dade_tensor * context,
                                                                               int64_t context_img_len) {
    if (block_id == 0) {
        c = dade_add(ctx->dade_ctx, unary(*this, "before_proj")->forward(ctx, c), x0);
    }
    c = WanAttentionBlock::forward(ctx, c, e, pe, context, context_img_len);
    // The first value is the hint for the main stream, the second the control stream without
    // after_proj. The next control block needs the second; handing it the hint would put the
    // projection into the chain.
    return { unary(*this, "after_proj")->forward(ctx, c), c };
}

Head::Head(int64_t d, int64_t out_dim, std::tuple<int, int, int> patch, float eps) : dim(d) {
    const auto [pt, ph, pw] = patch;
    blocks["norm"]          = std::make_shared<LayerNorm>(dim, eps, false);
    // Each token yields out_dim values for every cell of its patch: 16 channels and a 1x2x2 patch
    // make 64, which unpatchify_video spreads out again.
    blocks["head"]          = std::make_shared<Linear>(dim, out_dim * pt * ph * pw, true);
}

void Head::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    params["modulation"] =
        dade_new_tensor_3d(ctx, block_storage_type(storage_map, prefix + "modulation", DADE_TYPE_F32), dim, 2, 1);
}

dade_tensor * Head::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * e) {
    dade_context * c   = ctx->dade_ctx;
    dade_tensor *  mod = params["modulation"];
    if (mod->type != DADE_TYPE_F32) {
        mod = dade_cast(c, mod, DADE_TYPE_F32);
    }
    const int64_t T = e->ne[1];
    // e has one vector per time step, [dim, T], where the blocks get six. It is repeated along a
    // new second axis, so shift and scale start from the same time vector and differ only by the
    // learned modulation.
    e = dade_repeat_4d(c, dade_reshape_4d(c, dade_cont(c, e), dim, 1, T, 1), dim, 2, T, 1);
    const std::vector<dade_tensor *> parts = dade_ext_chunk(c, dade_add(c, e, mod), 2, 1, true);  // shift, scale
    dade_tensor * y = unary(*this, "norm")->forward(ctx, x);
    y               = modulate_add(c, dade_add(c, y, modulate_mul(c, y, parts[1])), parts[0]);
    return unary(*this, "head")->forward(ctx, y);
}

// -- speech-to-video --

WanCausalConv1d::WanCausalConv1d(int64_t in, int64_t out, int k, int stride) : kernel_size(k) {
    blocks["conv"] = std::make_shared<Conv1d>(in, out, k, stride, 0, 1, true, 1, true);
}

dade_tensor * WanCausalConv1d::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // All the padding goes in front, as kernel_size - 1 copies of the first sample, so no output
    // depends on later input. With a kernel of 3 and stride 2, 8 steps grow to 10 and give (10 -
    // 3) / 2 + 1 = 4 outputs.
    if (kernel_size > 1) {
        dade_tensor * first = dade_ext_slice(c, x, 0, 0, 1, true);
        first = dade_repeat_4d(c, first, kernel_size - 1, x->ne[1], x->ne[2], 1);
        x     = dade_concat(c, first, dade_cont(c, x), 0);
    }
    return unary(*this, "conv")->forward(ctx, x);
}

WanMotionEncoder::WanMotionEncoder(int64_t in_dim, int64_t hidden, int64_t tokens, bool global) :
    hidden_dim(hidden),
    num_tokens(tokens),
    need_global(global) {
    // Channels go from hidden / 4 through hidden / 2 to hidden, while the two convolutions of
    // stride 2 cut the time to a quarter. conv1_local produces the q channels of all tokens at
    // once.
    const int64_t q        = hidden / 4;
    blocks["conv1_local"]  = std::make_shared<WanCausalConv1d>(in_dim, q * tokens, 3, 1);
    if (need_global) {
        blocks["conv1_global"] = std::make_shared<WanCausalConv1d>(in_dim, q, 3, 1);
        blocks["final_linear"] = std::make_shared<Linear>(hidden, hidden, true);
    }
    blocks["norm1"] = std::make_shared<LayerNorm>(q, 1e-6f, false);
    blocks["conv2"] = std::make_shared<WanCausalConv1d>(q, hidden / 2, 3, 2);
    blocks["norm2"] = std::make_shared<LayerNorm>(hidden / 2, 1e-6f, false);
    blocks["conv3"] = std::make_shared<WanCausalConv1d>(hidden / 2, hidden, 3, 2);
    blocks["norm3"] = std::make_shared<LayerNorm>(hidden, 1e-6f, false);
}

void WanMotionEncoder::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // One learned vector, which forward appends as an additional token at each time step.
    params["padding_tokens"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, hidden_dim);
}

dade_tensor * WanMotionEncoder::conv_norm_silu(DADERunnerContext * ctx, dade_tensor * x, const std::string & conv,
                                               const std::string & norm, bool transpose_back) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  y = unary(*this, conv)->forward(ctx, x);  // [L', C']
    // The convolutions want time on the first axis and LayerNorm the channels, so the data is
    // transposed around each norm. The last stage skips the way back and leaves [channels, time],
    // the token layout.
    y = dade_cont(c, dade_transpose(c, y));
    y = dade_silu(c, unary(*this, norm)->forward(ctx, y));
    return transpose_back ? dade_cont(c, dade_transpose(c, y)) : y;
}

std::pair<dade_tensor *, dade_tensor *> WanMotionEncoder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c     = ctx->dade_ctx;
    dade_tensor *  local = unary(*this, "conv1_local")->forward(ctx, x);  // [L, q · tokens]
    // The split runs along the channels, so each token owns q of them. The chunks then share
    // norm1, conv2 and conv3, which the global branch uses as well.
    const std::vector<dade_tensor *> chunks = dade_ext_chunk(c, local, int(num_tokens), 1, true);
    std::vector<dade_tensor *>       parts;
    int64_t                          L4 = 0;
    for (dade_tensor * h : chunks) {
        h = dade_cont(c, dade_transpose(c, h));
        h = dade_silu(c, unary(*this, "norm1")->forward(ctx, h));
        h = dade_cont(c, dade_transpose(c, h));
        h = conv_norm_silu(ctx, h, "conv2", "norm2", true);
        h = conv_norm_silu(ctx, h, "conv3", "norm3", false);  // [hidden, L4]
        // All chunks have the same length, so the value of the last one holds for each: 84 steps
        // become 42 and then 21.
        L4 = h->ne[1];
        parts.push_back(dade_reshape_3d(c, h, hidden_dim, 1, L4));
    }
    // The padding vector is repeated for each of the L4 steps and goes in last, so 4 tokens make a
    // second axis of 5.
    dade_tensor * pad = dade_reshape_3d(c, params["padding_tokens"], hidden_dim, 1, 1);
    parts.push_back(dade_repeat_4d(c, pad, hidden_dim, 1, L4, 1));
    dade_tensor * local_out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        local_out = dade_concat(c, local_out, parts[i], 1);
    }
    dade_tensor * global = nullptr;
    if (need_global) {
        // The global branch starts from its own convolution with q channels and gives a single
        // vector per step, [hidden, L4]. Without need_global the second result stays null.
        dade_tensor * g = conv_norm_silu(ctx, x, "conv1_global", "norm1", true);
        g               = conv_norm_silu(ctx, g, "conv2", "norm2", true);
        g               = conv_norm_silu(ctx, g, "conv3", "norm3", false);
        global          = unary(*this, "final_linear")->forward(ctx, g);
    }
    return { local_out, global };
}

WanCausalAudioEncoder::WanCausalAudioEncoder(int64_t audio_dim, int64_t dim, int64_t tokens, int64_t layers) :
    num_feature_layers(layers) {
    blocks["encoder"] = std::make_shared<WanMotionEncoder>(audio_dim, dim, tokens, true);
}

void WanCausalAudioEncoder::init_params(dade_context * ctx, const TensorStorageMap & storage_map,
                                        const std::string prefix) {
    const auto it = storage_map.find(prefix + "weights");
    if (it == storage_map.end()) {
        params["weights"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, num_feature_layers);
        return;
    }
    const TensorStorage & s     = it->second;
    int64_t               count = 1;
    for (int i = 0; i < s.n_dims; ++i) {
        count *= s.ne[i];
    }
    // The file may store the weights with additional axes, and the parameter takes that shape.
    // Only the element count has to be right, because forward reshapes the weights to [1, 1,
    // num_feature_layers].
    if (count != num_feature_layers) {
        throw BlockLoadError(prefix + "weights holds " + std::to_string(count) + " elements; the encoder mixes " +
                             std::to_string(num_feature_layers) + " feature layers");
    }
    int64_t ne[4] = { 1, 1, 1, 1 };
    for (int i = 0; i < s.n_dims && i < 4; ++i) {
        ne[i] = s.ne[i];
    }
    params["weights"] = dade_new_tensor(ctx, DADE_TYPE_F32, std::max(1, std::min(s.n_dims, 4)), ne);
}

std::pair<dade_tensor *, dade_tensor *> WanCausalAudioEncoder::forward(DADERunnerContext * ctx,
                                                                       dade_tensor * features) {
    dade_context * c = ctx->dade_ctx;
    // The weights pass through SiLU and are divided by their sum, which makes the mix a weighted
    // mean: values of 1 and 3 after SiLU count 0.25 and 0.75. features must be [audio_dim, S,
    // layers], so that the weights line up with its third axis.
    dade_tensor *  w = dade_silu(c, dade_reshape_3d(c, params["weights"], 1, 1, num_feature_layers));
    dade_tensor *  f = dade_div(c, dade_mul(c, features, w), dade_sum(c, w));
    // layers innermost, summed: [audio_dim, S], then time fastest
    f = dade_cont(c, dade_permute(c, f, 1, 2, 0, 3));
    // dade_sum_rows adds along the first axis, which is why the layers were moved there. The
    // reshape then drops the axis of 1 that remains.
    f = dade_sum_rows(c, f);
    f = dade_reshape_2d(c, f, features->ne[0], features->ne[1]);
    f = dade_cont(c, dade_transpose(c, f));
    return child<WanMotionEncoder>(*this, "encoder")->forward(ctx, f);
}

WanAudioInjector::WanAudioInjector(int64_t d, int64_t num_heads, int64_t num_injectors, bool qk_norm, float eps) :
    dim(d) {
    // Each injector is a cross-attention with a Linear that supplies its shift and scale;
    // adain_norm is shared by all of them.
    for (int64_t i = 0; i < num_injectors; ++i) {
        blocks["injector." + std::to_string(i)] = std::make_shared<WanT2VCrossAttention>(dim, num_heads, qk_norm, eps);
        blocks["injector_adain_layers." + std::to_string(i) + ".linear"] = std::make_shared<Linear>(dim, 2 * dim, true);
    }
    blocks["adain_norm"] = std::make_shared<LayerNorm>(dim, 1e-5f, false);
}

dade_tensor * WanAudioInjector::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t video_tokens,
                                        int64_t frames, int index, dade_tensor * audio_local,
                                        dade_tensor * audio_global) {
    dade_context *    c = ctx->dade_ctx;
    const std::string i = std::to_string(index);
    // The Linear turns each frame's global audio vector into 2 * dim values. The first dim are the
    // shift and the rest the scale, which the second view reaches by an offset of dim elements.
    dade_tensor *     a = unary(*this, "injector_adain_layers." + i + ".linear")->forward(ctx, dade_silu(c, audio_global));
    dade_tensor *     shift = dade_cont(c, dade_view_2d(c, a, dim, frames, a->nb[1], 0));
    dade_tensor *     scale = dade_cont(c, dade_view_2d(c, a, dim, frames, a->nb[1], size_t(dim) * a->nb[0]));
    shift                   = dade_reshape_3d(c, shift, dim, 1, frames);
    scale                   = dade_reshape_3d(c, scale, dim, 1, frames);

    // Only the video tokens hear the audio. Any reference tokens behind them are set aside here
    // and joined again unchanged at the end.
    dade_tensor * v = first_tokens(c, x, 0, video_tokens);
    // Frames move into the batch axis, so each frame attends only to its own entry of audio_local.
    // 32760 tokens over 21 frames give 1560 each; video_tokens must be a multiple of frames.
    dade_tensor * h = dade_reshape_3d(c, v, dim, video_tokens / frames, frames);
    h               = unary(*this, "adain_norm")->forward(ctx, h);
    h               = dade_add(c, dade_add(c, h, dade_mul(c, h, scale)), shift);
    h   = child<WanCrossAttention>(*this, "injector." + i)->forward(ctx, h, audio_local, 0);
    // The residual is the plain v, not the normed and shifted h.
    dade_tensor * out = dade_add(c, v, dade_reshape_3d(c, dade_cont(c, h), dim, video_tokens, 1));
    if (x->ne[1] > video_tokens) {
        out = dade_concat(c, out, first_tokens(c, x, video_tokens, x->ne[1] - video_tokens), 1);
    }
    return out;
}

// -- the model --

Wan::Wan(WanConfig cfg) : config(std::move(cfg)) {
    // c refers to the member, since cfg has been moved from. It is const, so the mappings further
    // down are written through config.
    const WanConfig & c = config;
    blocks["patch_embedding"] = std::make_shared<PatchConv3d>(c.in_dim, c.dim, c.patch_size);
    blocks["text_embedding.0"]  = std::make_shared<Linear>(c.text_dim, c.dim, true);
    blocks["text_embedding.2"]  = std::make_shared<Linear>(c.dim, c.dim, true);
    blocks["time_embedding.0"]  = std::make_shared<Linear>(c.freq_dim, c.dim, true);
    blocks["time_embedding.2"]  = std::make_shared<Linear>(c.dim, c.dim, true);
    blocks["time_projection.1"] = std::make_shared<Linear>(c.dim, 6 * c.dim, true);
    // Only i2v blocks get image keys and values. In s2v the blocks attend to the text, and the
    // audio enters through the injector.
    for (int i = 0; i < c.num_layers; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<WanAttentionBlock>(
            c.model_type != "i2v", c.dim, c.ffn_dim, c.num_heads, c.qk_norm, c.cross_attn_norm, c.eps);
    }
    blocks["head"] = std::make_shared<Head>(c.dim, c.out_dim, c.patch_size, c.eps);
    if (c.model_type == "i2v") {
        blocks["img_emb"] = std::make_shared<MLPProj>(1280, c.dim, c.flf_pos_tokens);
    }
    if (c.vace_layers > 0) {
        for (int k = 0; k < c.vace_layers; ++k) {
            blocks["vace_blocks." + std::to_string(k)] = std::make_shared<VaceWanAttentionBlock>(
                c.model_type == "t2v", c.dim, c.ffn_dim, c.num_heads, c.qk_norm, c.cross_attn_norm, c.eps, k);
        }
        blocks["vace_patch_embedding"] = std::make_shared<PatchConv3d>(c.vace_in_dim, c.dim, c.patch_size);
        // when vace_layers does not divide num_layers the steps would name
        // control blocks past the last one: the mapping stops there
        const int step = c.num_layers / c.vace_layers;
        // 40 main and 8 control blocks give a step of 5 and the main blocks 0, 5, up to 35. With
        // 12 control blocks the step is 3, and k stops at 11 on main block 33.
        for (int k = 0; k * step < c.num_layers && k < c.vace_layers; ++k) {
            config.vace_layers_mapping[k * step] = k;
        }
    }
    if (c.model_type == "s2v") {
        blocks["casual_audio_encoder"] =
            std::make_shared<WanCausalAudioEncoder>(c.audio_dim, c.dim, c.num_audio_tokens, 25);
        blocks["audio_injector"] = std::make_shared<WanAudioInjector>(
            c.dim, c.num_heads, int64_t(c.audio_inject_layers.size()), c.qk_norm, c.eps);
        for (size_t j = 0; j < c.audio_inject_layers.size(); ++j) {
            // Main block 27, at position 7 of the detected list, is mapped to injector 7.
            config.audio_inject_mapping[c.audio_inject_layers[j]] = int32_t(j);
        }
    }
}

void Wan::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    if (config.model_type == "s2v") {
        // The rows mark kinds of tokens: forward_orig adds row 0 to the video tokens and row 1 to
        // the reference tokens.
        params["trainable_cond_mask.weight"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, config.dim, 3);
    }
}

dade_tensor * unpatchify_video(dade_context * c, dade_tensor * x, int64_t t_len, int64_t h_len, int64_t w_len, int pt,
                               int ph, int pw) {
    // Recovers the channel count from the token width, 64 / (1 * 2 * 2) = 16 for a 1x2x2 patch.
    // The assertion rejects a width that is not a whole multiple.
    const int64_t C = x->ne[0] / (int64_t(pt) * ph * pw);
    DADE_ASSERT(C * pt * ph * pw == x->ne[0]);
    const int64_t L = t_len * h_len * w_len;
    // The tokens must be exactly the video grid, so reference tokens have to be cut off before the
    // call.
    DADE_ASSERT(x->ne[1] == L);
    // (c, iw, ih, it, w, h, t) -> (iw, ih, it, w, h, t, c)
    x = dade_reshape_4d(c, dade_cont(c, x), C, pw, ph, pt * L);
    // A tensor has four axes, so the seven logical ones are merged with their neighbours and moved
    // in groups. This step sends the channels to the end; the two swaps after it bring w beside iw
    // and h beside ih, which lets the last reshape merge them.
    x = dade_cont(c, dade_permute(c, x, 3, 0, 1, 2));
    // -> (iw, w, ih, it, h, t, c)
    x = dade_reshape_4d(c, x, pw, int64_t(ph) * pt, w_len, h_len * t_len * C);
    x = dade_cont(c, dade_permute(c, x, 0, 2, 1, 3));
    // -> (iw, w, ih, h, it, t, c)
    x = dade_reshape_4d(c, x, pw * w_len * ph, pt, h_len, t_len * C);
    x = dade_cont(c, dade_permute(c, x, 0, 2, 1, 3));
    return dade_reshape_4d(c, x, w_len * pw, h_len * ph, t_len * pt, C);
}

dade_tensor * Wan::unpatchify(dade_context * c, dade_tensor * x, int64_t t_len, int64_t h_len, int64_t w_len) {
    const auto [pt, ph, pw] = config.patch_size;
    return unpatchify_video(c, x, t_len, h_len, w_len, pt, ph, pw);
}

dade_tensor * Wan::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timestep, dade_tensor * context,
                           dade_tensor * pe, dade_tensor * clip_fea, dade_tensor * time_dim_concat,
                           dade_tensor * vace_context, float vace_strength, dade_tensor * audio_embed,
                           dade_tensor * ref_latent) {
    dade_context * c = ctx->dade_ctx;
    const auto [pt, ph, pw] = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    auto pad = [&](dade_tensor * t) {
        // Cells needed to reach the next whole patch. With pw = 2, a width of 105 gets 1, and the
        // outer modulo turns the 2 that a width of 104 would get into 0.
        const int p0 = int((pw - t->ne[0] % pw) % pw), p1 = int((ph - t->ne[1] % ph) % ph),
                  p2 = int((pt - t->ne[2] % pt) % pt);
        if (p0 == 0 && p1 == 0 && p2 == 0) {
            return t;
        }
        return dade_ext_pad(c, t, p0, p1, p2, 0, ctx->circular_x_enabled, ctx->circular_y_enabled);
    };
    x             = pad(x);
    // Patch counts are taken from the sizes before padding: with an edge of 2, 45 rows pad to 46,
    // and (45 + 1) / 2 = 23 matches 46 / 2.
    int64_t t_len = (T + pt / 2) / pt;
    const int64_t h_len = (H + ph / 2) / ph, w_len = (W + pw / 2) / pw;
    if (time_dim_concat != nullptr) {
        // The additional frames go behind the video in time. They enlarge the token grid, and the
        // slice to T at the end removes them from the result.
        x     = dade_concat(c, x, pad(time_dim_concat), 2);
        t_len = (x->ne[2] + pt / 2) / pt;
    }
    dade_tensor * y = forward_orig(ctx, x, timestep, context, pe, clip_fea, vace_context, vace_strength, audio_embed,
                                   ref_latent);
    // forward_orig appended the reference tokens at the end, so keeping the leading t_len * h_len
    // * w_len drops just those.
    if (ref_latent != nullptr) {
        y = first_tokens(c, y, 0, t_len * h_len * w_len);
    }
    y = unpatchify(c, y, t_len, h_len, w_len);
    // The slices take off the padding and the additional frames. T, H and W were saved before x
    // was padded, so the result has the caller's size.
    y = dade_ext_slice(c, y, 2, 0, T, true);
    y = dade_ext_slice(c, y, 1, 0, H, true);
    return dade_ext_slice(c, y, 0, 0, W, true);
}

dade_tensor * Wan::forward_orig(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timestep,
                                dade_tensor * context, dade_tensor * pe, dade_tensor * clip_fea,
                                dade_tensor * vace_context, float vace_strength, dade_tensor * audio_embed,
                                dade_tensor * ref_latent) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  T = x->ne[2];
    x                = flatten_tokens(c, unary(*this, "patch_embedding")->forward(ctx, x));
    // Taken before any reference tokens are appended, so the injector knows where the video ends.
    const int64_t video_tokens = x->ne[1];

    dade_tensor * audio_local = nullptr, * audio_global = nullptr;
    if (config.model_type == "s2v") {
        if (audio_embed != nullptr) {
            // The audio brings four steps per latent frame. The encoder's two strides of 2 reduce
            // 84 steps to 21, which the second assertion compares with T.
            DADE_ASSERT(audio_embed->ne[1] == T * 4);
            std::tie(audio_local, audio_global) =
                child<WanCausalAudioEncoder>(*this, "casual_audio_encoder")->forward(ctx, audio_embed);
            DADE_ASSERT(audio_local->ne[2] == T);
        }
        dade_tensor * mask = params["trainable_cond_mask.weight"];
        auto          row  = [&](int r) {
            return dade_view_3d(c, mask, config.dim, 1, 1, mask->nb[1], mask->nb[1], size_t(r) * mask->nb[1]);
        };
        // Row 0 is added in every s2v pass, with or without audio and reference.
        x = dade_add(c, x, row(0));
        if (ref_latent != nullptr) {
            // The reference shares the video's patch embedding and goes behind the video tokens,
            // the order that the injector and the final cut in forward rely on.
            dade_tensor * r = flatten_tokens(c, unary(*this, "patch_embedding")->forward(ctx, ref_latent));
            x               = dade_concat(c, x, dade_add(c, r, row(1)), 1);
            if (timestep->ne[0] == 1) {
                // one timestep for the whole clip: every video frame takes it
                timestep = dade_repeat_4d(c, timestep, T, 1, 1, 1);
            }
            DADE_ASSERT(timestep->ne[0] == T);
            // Each reference frame gets timestep 0. With T = 21 and one reference frame there are
            // 22 steps, and modulate cuts the tokens into 22 equal runs, so the reference needs
            // the same patch grid per frame as the video.
            timestep = dade_concat(c, timestep, dade_ext_zeros(c, ref_latent->ne[2], 1, 1, 1), 0);
        }
    }

    dade_tensor * e = dade_ext_timestep_embedding(c, timestep, config.freq_dim, 10000, 1.0f);
    e = dade_silu_inplace(c, unary(*this, "time_embedding.0")->forward(ctx, e));
    e = unary(*this, "time_embedding.2")->forward(ctx, e);  // [dim, T_e]
    // Here SiLU makes a new tensor, unlike the in-place one above, because the head still needs e
    // as it is.
    dade_tensor * e0 = unary(*this, "time_projection.1")->forward(ctx, dade_silu(c, e));
    // Gives six vectors per time step, the layout to which each block adds its own modulation.
    e0               = dade_reshape_4d(c, e0, config.dim, 6, e->ne[1], 1);

    context = unary(*this, "text_embedding.0")->forward(ctx, context);
    context = unary(*this, "text_embedding.2")->forward(ctx, dade_ext_gelu(c, context, false));

    int64_t context_img_len = 0;
    if (clip_fea != nullptr) {
        // The length is recorded for any model given image features, but only i2v joins the tokens
        // to the context; the cross-attention of the other types ignores the number.
        context_img_len = clip_fea->ne[1];
        if (config.model_type == "i2v") {
            context = dade_concat(c, child<MLPProj>(*this, "img_emb")->forward(ctx, clip_fea), context, 1);
        }
    }

    dade_tensor * cv = nullptr;
    // Control block 0 runs only after main block 0 has replaced x, so the tokens from before the
    // first block are kept for it here.
    dade_tensor * x0 = x;
    if (config.vace_layers > 0) {
        // vace_context is used whenever the config has control layers. It must yield as many
        // tokens as x, because the hints are added to x token by token.
        cv = flatten_tokens(c, unary(*this, "vace_patch_embedding")->forward(ctx, vace_context));
    }
    mark_graph_cut(x, "wan.prelude", "x");
    mark_graph_cut(cv, "wan.prelude", "c");

    for (int i = 0; i < config.num_layers; ++i) {
        x = child<WanAttentionBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, x, e0, pe, context,
                                                                                    context_img_len);
        const auto vace    = config.vace_layers_mapping.find(i);
        const bool control = cv != nullptr && vace != config.vace_layers_mapping.end();
        if (control) {
            auto [hint, next] = child<VaceWanAttentionBlock>(*this, "vace_blocks." + std::to_string(vace->second))
                                    ->forward_control(ctx, cv, x0, e0, pe, context, context_img_len);
            cv = next;
            // The hint enters behind main block i and so first acts on block i + 1. The strength
            // scales only the hint: at 0 the control blocks are still part of the graph.
            x  = dade_add(c, x, dade_scale(c, hint, vace_strength));
        }
        const auto audio = config.audio_inject_mapping.find(i);
        if (audio_local != nullptr && audio != config.audio_inject_mapping.end()) {
            // The injection follows the control hint and receives T as its frame count, so the
            // video tokens are split into T equal groups.
            x = child<WanAudioInjector>(*this, "audio_injector")
                    ->forward(ctx, x, video_tokens, T, audio->second, audio_local, audio_global);
        }
        const std::string group = "wan.blocks." + std::to_string(i);
        // x is marked after the hint and the audio have been added, since that is the value the
        // next block reads.
        mark_graph_cut(x, group, "x");
        if (control) {
            // a c carried through unchanged keeps the mark of the block that made it
            mark_graph_cut(cv, group, "c");
        }
    }
    // The head takes e with its single vector per step, not the sixfold e0. Its result still
    // contains the reference tokens, which forward removes.
    return child<Head>(*this, "head")->forward(ctx, x, e);
}

} // namespace WAN
