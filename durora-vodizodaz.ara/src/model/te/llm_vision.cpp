// The vision tower's blocks and the graph of one call.
//
// The unsplit patch embedding is a 3-D convolution whose kernel and stride
// are a whole patch, so each output is one patch row times the flattened
// kernel: one matrix product, with no patch matrix to build. The split
// layout gives each of the two frames a 2-D kernel of its own and adds the
// two products, which is the same sum with the kernel cut along time. Windowed attention is one full attention with an additive mask over
// tokens reordered whole merge groups at a time: a gather before the blocks
// and one after the merger.
#include "model/te/llm_vision.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "model/te/llm_layers.h"
#include "model/common/rope.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace LLM {

using detail::child;

namespace {

// Builds a vision tower from its configuration, throwing when the numbers do not fit together, and
// turns patch rows into image features. Patches are embedded, optionally given position embeddings
// and reordered by window, then pass through the attention blocks; a merger folds each group of
// neighbouring patches into one row, and deep-stack mergers tap chosen blocks on the way. The
// functions at the end work out on the host the window order, its inverse, the mask and the
// position weights. Only the patch rows are reordered inside the graph, so the rotation input and
// the mask must already be in window order.
[[noreturn]] void refuse(const std::string & what) {
    throw BlockLoadError("the vision tower cannot be built: " + what);
}

} // namespace

// -- patch embedding --

VisionPatchEmbed::VisionPatchEmbed(bool split, LLMVisionArch arch, int patch_size, int temporal_patch_size,
                                   int64_t in_channels, int64_t embed_dim) :
    split(split),
    has_bias(arch == LLMVisionArch::QWEN3_VL),
    patch_size(patch_size),
    temporal_patch_size(temporal_patch_size),
    in_channels(in_channels),
    embed_dim(embed_dim) {
    const std::pair<int, int> k = { patch_size, patch_size };
    // The two split convolutions are built without a bias, even when the architecture has one;
    // init_params then adds a single bias for their sum.
    if (split) {
        blocks["proj.0"] = std::make_shared<Conv2d>(in_channels, embed_dim, k, k, std::pair<int, int>{ 0, 0 },
                                                    std::pair<int, int>{ 1, 1 }, false);
        blocks["proj.1"] = std::make_shared<Conv2d>(in_channels, embed_dim, k, k, std::pair<int, int>{ 0, 0 },
                                                    std::pair<int, int>{ 1, 1 }, false);
    } else {
        const Conv3d::Triple kt = { temporal_patch_size, patch_size, patch_size };
        blocks["proj"] = std::make_shared<Conv3d>(in_channels, embed_dim, kt, kt, Conv3d::Triple{ 0, 0, 0 },
                                                  Conv3d::Triple{ 1, 1, 1 }, has_bias);
    }
}

void VisionPatchEmbed::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // The unsplit Conv3d is given has_bias and holds its own bias, so a tensor is needed here only
    // for the split layout.
    if (split && has_bias) {
        params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, embed_dim);
    }
}

dade_tensor * VisionPatchEmbed::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c   = ctx->dade_ctx;
    const int64_t  P   = patch_size, T = temporal_patch_size, C = in_channels;
    // For 3 channels, 2 frames and patches of 14 pixels a row has 3 * 2 * 14 * 14 = 1176 values.
    // The number of patches follows by division, so the input must hold whole patches.
    const int64_t  row = C * T * P * P;
    x                  = dade_reshape_2d(c, dade_cont(c, x), row, dade_nelements(x) / row);
    const int64_t  n   = x->ne[1];
    // the kernel covers the whole patch, so the convolution is the product
    // of each patch row with the flattened kernel, in F32 as the rows come
    dade_tensor * y = nullptr;
    if (!split) {
        // Only the weight of the convolution block is read; its own forward is not called.
        // Flattened to [row, embed_dim], it gives a product of [embed_dim, n].
        dade_tensor * w = blocks.at("proj")->params.at("weight");
        y               = dade_mul_mat(c, dade_reshape_2d(c, w, row, embed_dim), x);
        if (has_bias) {
            y = dade_add(c, y, blocks.at("proj")->params.at("bias"));
        }
        return y;
    }
    // Within a patch row the pixels run fastest, then the frames, then the channels. Input packed
    // in another order would have the same size and still give wrong features.
    dade_tensor * planes = dade_reshape_4d(c, x, P * P, T, C, n);
    // The two frames are fixed in this loop; the VisionModel constructor refuses a split layout
    // with any other temporal size.
    for (int t = 0; t < 2; ++t) {
        dade_tensor * frame = dade_view_4d(c, planes, P * P, 1, C, n, planes->nb[1], planes->nb[2], planes->nb[3],
                                           size_t(t) * planes->nb[1]);
        // The view skips the other frame between channels, so its data has gaps and must be made
        // contiguous before the reshape.
        frame               = dade_reshape_2d(c, dade_cont(c, frame), P * P * C, n);
        dade_tensor * w     = blocks.at("proj." + std::to_string(t))->params.at("weight");
        dade_tensor * e     = dade_mul_mat(c, dade_reshape_2d(c, w, P * P * C, embed_dim), frame);
        y                   = y == nullptr ? e : dade_add(c, y, e);
    }
    // Added once after both frames are summed; adding it inside the loop would count it twice.
    if (has_bias) {
        y = dade_add(c, y, params["bias"]);
    }
    return y;
}

// -- attention, MLP, block --

VisionAttention::VisionAttention(bool separate_qkv, int64_t hidden_size, int num_heads) :
    separate_qkv(separate_qkv),
    head_dim(num_heads > 0 ? hidden_size / num_heads : 0),
    num_heads(num_heads) {
    // A width of 1000 with 16 heads gives a head width of 62, and 16 * 62 = 992, so it is refused;
    // 1280 with 16 heads gives 80 and passes. Zero heads also end here, because head_dim was set
    // to 0 without dividing.
    if (num_heads < 1 || int64_t(num_heads) * head_dim != hidden_size || head_dim % 4 != 0) {
        refuse("its width " + std::to_string(hidden_size) + " is not a multiple of its " + std::to_string(num_heads) +
               " heads with a head width divisible by 4 (the 2-D rotation turns rows and columns by halves)");
    }
    if (separate_qkv) {
        blocks["q_proj"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
        blocks["k_proj"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
        blocks["v_proj"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
    } else {
        blocks["qkv"] = std::make_shared<Linear>(hidden_size, 3 * hidden_size, true);
    }
    blocks["proj"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
}

// Projects the rows to query, key and value, rotates the first two, and attends over the whole
// sequence or over equal windows. A mask and the window batching exclude each other: with a mask
// the sequence stays whole and the mask separates the windows.
dade_tensor * VisionAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask,
                                      int64_t window_tokens) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  H = head_dim * num_heads;
    const int64_t  n = x->ne[1];
    dade_tensor *  q, *k, *v;
    if (separate_qkv) {
        q = dade_reshape_4d(c, child<Linear>(*this, "q_proj")->forward(ctx, x), head_dim, num_heads, n, 1);
        k = dade_reshape_4d(c, child<Linear>(*this, "k_proj")->forward(ctx, x), head_dim, num_heads, n, 1);
        v = dade_reshape_4d(c, child<Linear>(*this, "v_proj")->forward(ctx, x), head_dim, num_heads, n, 1);
    } else {
        dade_tensor * qkv = dade_cont(c, child<Linear>(*this, "qkv")->forward(ctx, x));
        const size_t  es  = dade_element_size(qkv);
        // Cuts one third out of each qkv row without copying. With 16 heads of 80, a row holds
        // 3840 values and the parts start at 0, 1280 and 2560; the stride from token to token
        // stays the full row.
        const auto    part = [&](int i) {
            return dade_view_4d(c, qkv, head_dim, num_heads, n, 1, size_t(head_dim) * es, qkv->nb[1],
                                qkv->nb[1] * size_t(n), size_t(i) * size_t(H) * es);
        };
        q = part(0);
        k = part(1);
        // The value is not rotated, so it would otherwise remain a view with gaps.
        v = dade_cont(c, part(2));
    }
    // The rotation also swaps the axes: q and k now have tokens before heads, while v keeps heads
    // before tokens. The windowed path below therefore reshapes them differently.
    q = Rope::apply_rope(ctx, q, pe, false);  // [head_dim, n, heads]
    k = Rope::apply_rope(ctx, k, pe, false);
    // Divisibility is all that is tested here, so the caller must pass window_tokens only when
    // every window really has that many tokens; unequal windows need the mask. For n = 256 and
    // windows of 64, W is 4.
    if (mask == nullptr && window_tokens > 0 && window_tokens < n && n % window_tokens == 0) {
        // tokens come window by window: the windows become the batch
        const int64_t L = window_tokens, W = n / window_tokens;
        const auto    batch = [&](dade_tensor * t) {
            t = dade_reshape_4d(c, t, head_dim, L, W, num_heads);
            // Swapping windows and heads makes the heads run faster than the windows in the batch,
            // which matches the [head_dim, heads, L, W] layout of v. With 16 heads and 4 windows
            // the batch is 64.
            return dade_reshape_3d(c, dade_cont(c, dade_permute(c, t, 0, 1, 3, 2)), head_dim, L, num_heads * W);
        };
        q = batch(q);
        k = batch(k);
        v = dade_reshape_4d(c, dade_cont(c, v), head_dim, num_heads, L, W);
    }
    dade_tensor * out = dade_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, 1.0f,
                                               nullptr);
    // The windows are the outermost part of the data, so a plain reshape puts the tokens back in
    // the order in which they came.
    out = dade_reshape_2d(c, dade_cont(c, out), H, n);
    return child<Linear>(*this, "proj")->forward(ctx, out);
}

VisionMLP::VisionMLP(LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size) : arch(arch) {
    // The layer names and count depend on the architecture, and forward has to make the same
    // choice, because it looks the layers up by name.
    if (arch == LLMVisionArch::QWEN3_VL) {
        blocks["linear_fc1"] = std::make_shared<Linear>(hidden_size, intermediate_size, true);
        blocks["linear_fc2"] = std::make_shared<Linear>(intermediate_size, hidden_size, true);
    } else {
        blocks["gate_proj"] = std::make_shared<Linear>(hidden_size, intermediate_size, true);
        blocks["up_proj"]   = std::make_shared<Linear>(hidden_size, intermediate_size, true);
        blocks["down_proj"] = std::make_shared<Linear>(intermediate_size, hidden_size, true);
    }
}

dade_tensor * VisionMLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    if (arch == LLMVisionArch::QWEN3_VL) {
        dade_tensor * h = dade_gelu(c, dade_cont(c, child<Linear>(*this, "linear_fc1")->forward(ctx, x)));
        return child<Linear>(*this, "linear_fc2")->forward(ctx, h);
    }
    // The gated form: the SiLU of one projection scales the other value by value, and the product
    // is projected back to the model width.
    dade_tensor * g = dade_silu(c, child<Linear>(*this, "gate_proj")->forward(ctx, x));
    dade_tensor * u = child<Linear>(*this, "up_proj")->forward(ctx, x);
    return child<Linear>(*this, "down_proj")->forward(ctx, dade_mul(c, g, u));
}

VisionBlock::VisionBlock(bool separate_qkv, LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size,
                         int num_heads, float eps) :
    arch(arch) {
    blocks["attn"] = std::make_shared<VisionAttention>(separate_qkv, hidden_size, num_heads);
    blocks["mlp"]  = std::make_shared<VisionMLP>(arch, hidden_size, intermediate_size);
    for (const char * name : { "norm1", "norm2" }) {
        // The norm type chosen here must match the cast in forward_norm.
        if (arch == LLMVisionArch::QWEN3_VL) {
            blocks[name] = std::make_shared<LayerNorm>(hidden_size, eps, true, true);
        } else {
            blocks[name] = std::make_shared<RMSNorm>(hidden_size, eps);
        }
    }
}

// Keeps the choice between the two norm types in one place, so forward is the same for both
// architectures.
dade_tensor * VisionBlock::forward_norm(DADERunnerContext * ctx, const std::string & name, dade_tensor * x) {
    if (arch == LLMVisionArch::QWEN3_VL) {
        return child<LayerNorm>(*this, name)->forward(ctx, x);
    }
    return child<RMSNorm>(*this, name)->forward(ctx, x);
}

dade_tensor * VisionBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask,
                                  int64_t window_tokens) {
    dade_context * c = ctx->dade_ctx;
    // Both steps normalize their input and add the result to the unnormalized x, so the residual
    // path itself never passes through a norm.
    dade_tensor *  h =
        child<VisionAttention>(*this, "attn")->forward(ctx, forward_norm(ctx, "norm1", x), pe, mask, window_tokens);
    x                = dade_add(c, h, x);
    h                = child<VisionMLP>(*this, "mlp")->forward(ctx, forward_norm(ctx, "norm2", x));
    return dade_add(c, h, x);
}

// -- mergers --

VisionPatchMerger::VisionPatchMerger(LLMVisionArch arch, int64_t dim, int64_t context_dim, int64_t spatial_merge_size) :
    arch(arch),
    merged_width(context_dim * spatial_merge_size * spatial_merge_size) {
    // The norm works on single patches of context_dim, but the linear layers on whole groups:
    // width 1280 with a merge of 2 gives 1280 * 2 * 2 = 5120.
    if (arch == LLMVisionArch::QWEN3_VL) {
        blocks["norm"]       = std::make_shared<LayerNorm>(context_dim, 1e-6f, true, true);
        blocks["linear_fc1"] = std::make_shared<Linear>(merged_width, merged_width, true);
        blocks["linear_fc2"] = std::make_shared<Linear>(merged_width, dim, true);
    } else {
        blocks["ln_q"]  = std::make_shared<RMSNorm>(context_dim, 1e-6f);
        blocks["mlp.0"] = std::make_shared<Linear>(merged_width, merged_width, true);
        blocks["mlp.2"] = std::make_shared<Linear>(merged_width, dim, true);
    }
}

dade_tensor * VisionPatchMerger::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c     = ctx->dade_ctx;
    const bool     three = arch == LLMVisionArch::QWEN3_VL;
    dade_tensor *  h     = three ? child<LayerNorm>(*this, "norm")->forward(ctx, x)
                                 : child<RMSNorm>(*this, "ln_q")->forward(ctx, x);
    // Joins merge * merge consecutive rows into one, so 256 patches become 64 rows for a merge of
    // 2. This is right only if the patches of a group follow each other, an order that the window
    // gather keeps and vision_pos_corners also uses.
    h = dade_reshape_2d(c, dade_cont(c, h), merged_width, dade_nelements(h) / merged_width);
    h = child<Linear>(*this, three ? "linear_fc1" : "mlp.0")->forward(ctx, h);
    // The two architectures use different GELU functions here, and the QWEN3_VL blocks use
    // dade_gelu in their own MLP, so the calls are not interchangeable.
    h = three ? dade_gelu_erf(c, dade_cont(c, h)) : dade_gelu(c, dade_cont(c, h));
    return child<Linear>(*this, three ? "linear_fc2" : "mlp.2")->forward(ctx, h);
}

Qwen3VLDeepStackMerger::Qwen3VLDeepStackMerger(int64_t dim, int64_t context_dim, int64_t spatial_merge_size) :
    merged_width(context_dim * spatial_merge_size * spatial_merge_size) {
    // Unlike VisionPatchMerger, the norm covers the merged width, so forward has to reshape before
    // it normalizes.
    blocks["norm"]       = std::make_shared<LayerNorm>(merged_width, 1e-6f, true, true);
    blocks["linear_fc1"] = std::make_shared<Linear>(merged_width, merged_width, true);
    blocks["linear_fc2"] = std::make_shared<Linear>(merged_width, dim, true);
}

// Folds the groups first and then normalizes, so each merged row is normalized as a whole rather
// than patch by patch.
dade_tensor * Qwen3VLDeepStackMerger::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = dade_reshape_2d(c, dade_cont(c, x), merged_width, dade_nelements(x) / merged_width);
    h                = child<LayerNorm>(*this, "norm")->forward(ctx, h);
    h                = dade_gelu_erf(c, dade_cont(c, child<Linear>(*this, "linear_fc1")->forward(ctx, h)));
    return child<Linear>(*this, "linear_fc2")->forward(ctx, h);
}

// -- the tower --

VisionModel::VisionModel(bool separate_qkv, const LLMVisionConfig & config, float eps) :
    arch(config.arch),
    num_layers(config.num_layers),
    spatial_merge_size(config.spatial_merge_size),
    num_grid_per_side(config.num_position_embeddings > 0
                          ? int32_t(std::sqrt(double(config.num_position_embeddings)))
                          : 0),
    fullatt_block_indexes(config.fullatt_block_indexes),
    deepstack_visual_indexes(config.deepstack_visual_indexes) {
    // Comes before the other checks because the window check divides by the patch and merge sizes.
    // Zero blocks are allowed.
    if (config.patch_size < 1 || config.spatial_merge_size < 1 || config.temporal_patch_size < 1 ||
        config.in_channels < 1 || config.num_layers < 0) {
        refuse("patch " + std::to_string(config.patch_size) + ", merge " + std::to_string(config.spatial_merge_size) +
               ", temporal patch " + std::to_string(config.temporal_patch_size) + ", " +
               std::to_string(config.in_channels) + " channels and " + std::to_string(config.num_layers) +
               " blocks describe no patch grid");
    }
    if (config.split_patch_embed && config.temporal_patch_size != 2) {
        refuse("the split patch embedding has two frames, and the temporal patch is " +
               std::to_string(config.temporal_patch_size));
    }
    // Both divisions round down: a window of 112 pixels with patches of 14 and a merge of 2 is 4
    // cells wide, while one of 20 pixels gives 0 and is refused.
    if (config.arch == LLMVisionArch::QWEN2_5_VL &&
        config.window_size / config.patch_size / config.spatial_merge_size < 1) {
        refuse("its attention window of " + std::to_string(config.window_size) +
               " pixels is smaller than one merged cell of " + std::to_string(config.spatial_merge_size) + "x" +
               std::to_string(config.spatial_merge_size) + " patches of " + std::to_string(config.patch_size) +
               " pixels");
    }
    // An index outside the blocks would never be met by the loop in forward_outputs, and its
    // features would silently be absent from the result.
    for (int i : config.deepstack_visual_indexes) {
        if (i < 0 || i >= config.num_layers) {
            refuse("deep-stack block " + std::to_string(i) + " is not one of its " +
                   std::to_string(config.num_layers) + " blocks");
        }
    }
    blocks["patch_embed"] = std::make_shared<VisionPatchEmbed>(config.split_patch_embed, config.arch,
                                                               config.patch_size, config.temporal_patch_size,
                                                               config.in_channels, config.hidden_size);
    if (config.num_position_embeddings > 0) {
        blocks["pos_embed"] = std::make_shared<Embedding>(config.num_position_embeddings, config.hidden_size);
    }
    for (int i = 0; i < config.num_layers; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<VisionBlock>(
            separate_qkv, config.arch, config.hidden_size, config.intermediate_size, config.num_heads, eps);
    }
    blocks["merger"] = std::make_shared<VisionPatchMerger>(config.arch, config.out_hidden_size, config.hidden_size,
                                                           config.spatial_merge_size);
    // These mergers are numbered by their place in the list, not by block: for the list 8, 16, 24
    // they are 0, 1 and 2. forward_outputs derives the same number from the position it finds.
    for (size_t k = 0; k < config.deepstack_visual_indexes.size(); ++k) {
        blocks["deepstack_merger_list." + std::to_string(k)] = std::make_shared<Qwen3VLDeepStackMerger>(
            config.out_hidden_size, config.hidden_size, config.spatial_merge_size);
    }
}

// Returns null for a tower without learned positions, which the constructor builds when
// num_position_embeddings is not positive.
std::shared_ptr<Embedding> VisionModel::pos_embedder() {
    const auto it = blocks.find("pos_embed");
    if (it == blocks.end()) {
        return nullptr;
    }
    return std::dynamic_pointer_cast<Embedding>(it->second);
}

// Builds the graph for one call. Null inputs switch off their steps: no position embeddings, no
// reordering, no mask or no restoring of the order. The two index tensors belong together, since
// one undoes the other.
std::vector<dade_tensor *> VisionModel::forward_outputs(DADERunnerContext * ctx, dade_tensor * pixel_values,
                                                        dade_tensor * pe, dade_tensor * window_index,
                                                        dade_tensor * window_inverse_index, dade_tensor * window_mask,
                                                        dade_tensor * pos_embeds, int64_t window_tokens) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  x = child<VisionPatchEmbed>(*this, "patch_embed")->forward(ctx, pixel_values);
    dv::dade_graph_cut::mark_graph_cut(x, "llm.vision.prelude", "x");
    // Added before the window gather, so pos_embeds must be in the original patch order, whereas
    // pe is used after it and must be in window order.
    if (pos_embeds != nullptr) {
        x = dade_add(c, x, pos_embeds);
    }
    const int64_t H     = x->ne[0];
    const int64_t n     = x->ne[1];
    const int64_t group = int64_t(spatial_merge_size) * spatial_merge_size;
    if (window_index != nullptr) {
        // window_index counts merge groups, not patches, so each group is packed into one wide row
        // first. For width 1280, a merge of 2 and 256 patches this gives 64 rows of 5120 values;
        // gathering single patches would tear the groups apart.
        x = dade_reshape_2d(c, dade_cont(c, x), group * H, n / group);
        x = dade_get_rows(c, x, window_index);
        x = dade_reshape_2d(c, x, H, n);
    }

    std::vector<dade_tensor *> deepstack;
    for (int i = 0; i < num_layers; ++i) {
        // A block listed in fullatt_block_indexes gets neither mask nor window size, so all its
        // tokens see each other, although they remain in window order.
        const bool    global = fullatt_block_indexes.count(i) > 0;
        dade_tensor * mask   = global ? nullptr : window_mask;
        x = child<VisionBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, x, pe, mask, global ? 0 : window_tokens);
        const auto at = std::find(deepstack_visual_indexes.begin(), deepstack_visual_indexes.end(), i);
        if (at != deepstack_visual_indexes.end()) {
            const std::string name = "deepstack_merger_list." + std::to_string(at - deepstack_visual_indexes.begin());
            // Collected in the order in which the blocks run, whatever the order of the index
            // list. The merger reads x without changing it, so the next block goes on from the
            // unmerged rows.
            deepstack.push_back(child<Qwen3VLDeepStackMerger>(*this, name)->forward(ctx, x));
        }
        dv::dade_graph_cut::mark_graph_cut(x, "llm.vision.blocks." + std::to_string(i), "x");
    }
    dade_tensor * y = child<VisionPatchMerger>(*this, "merger")->forward(ctx, x);
    dv::dade_graph_cut::mark_graph_cut(y, "llm.vision.final", "x");
    // After the merger one row stands for one group, so the group indices apply directly and no
    // packing is needed. Only the merger's rows are put back; deep-stack rows keep the order in
    // which the blocks ran.
    if (window_inverse_index != nullptr) {
        y = dade_get_rows(c, y, window_inverse_index);
    }
    // The main features come first, followed by the deep-stack features.
    std::vector<dade_tensor *> out{ y };
    out.insert(out.end(), deepstack.begin(), deepstack.end());
    return out;
}

// -- host-side geometry --

VisionWindows vision_windows(int64_t mh, int64_t mw, int64_t ws) {
    VisionWindows w;
    // A size below 1 gives empty lists; it also keeps the loops from running forever on a window
    // step of 0.
    if (mh < 1 || mw < 1 || ws < 1) {
        return w;
    }
    w.window_index.resize(size_t(mh * mw));
    w.inverse.resize(size_t(mh * mw));
    int32_t k = 0;
    for (int64_t wy = 0; wy < mh; wy += ws) {
        for (int64_t wx = 0; wx < mw; wx += ws) {
            // Windows at the lower and right edges shrink to what is left of the grid, so cells
            // can hold different counts.
            const int64_t win_h = std::min(ws, mh - wy), win_w = std::min(ws, mw - wx);
            for (int64_t iy = 0; iy < win_h; ++iy) {
                for (int64_t ix = 0; ix < win_w; ++ix) {
                    const int64_t r              = (wy + iy) * mw + wx + ix;
                    w.window_index[size_t(k)]    = int32_t(r);
                    // For 2 rows, 3 columns and a window of 2, window_index is 0 1 3 4 2 5 and
                    // inverse is 0 1 4 2 3 5. The increment belongs on this line, since both
                    // entries need the same k.
                    w.inverse[size_t(r)]         = k++;
                }
            }
            // Counted in merged cells, here 4 and 2 for the same 2 by 3 grid. A mask over patches
            // needs each count multiplied by merge * merge.
            w.cells.push_back(win_h * win_w);
        }
    }
    return w;
}

void vision_window_mask(const std::vector<int64_t> & lengths, int64_t n, std::vector<float> & mask) {
    // Everything starts as blocked, and each window then opens its own square on the diagonal. For
    // lengths 2 and 1, rows 0 and 1 are open in columns 0-1 and row 2 in column 2. The size grows
    // with the square of n: 4096 tokens take 64 MiB.
    mask.assign(size_t(n * n), -std::numeric_limits<float>::infinity());
    int64_t s = 0;
    for (int64_t len : lengths) {
        const int64_t e = s + len;
        // Tested before the fill, which would otherwise write past the end of the mask.
        DADE_ASSERT(e <= n);
        for (int64_t i = s; i < e; ++i) {
            std::fill_n(mask.begin() + i * n + s, len, 0.0f);
        }
        s = e;
    }
    // Lengths that add up to less than n would leave rows with nothing but minus infinity, and a
    // softmax over such a row gives NaN.
    DADE_ASSERT(s == n);
}

void vision_pos_corners(int64_t side, int64_t grid_h, int64_t grid_w, int64_t merge, VisionPosCorners & out) {
    for (int c = 0; c < 4; ++c) {
        // Cleared first because the values are appended below, so the same object can be filled
        // again for another grid.
        out.index[c].clear();
        out.weight[c].clear();
        out.index[c].reserve(size_t(grid_h * grid_w));
        out.weight[c].reserve(size_t(grid_h * grid_w));
    }
    const double S = double(side);
    // Walks the patches group by group, as the merger expects them, not row by row. Both grid
    // sides must be multiples of merge, since the division drops any remainder.
    for (int64_t hb = 0; hb < grid_h / merge; ++hb) {
        for (int64_t wb = 0; wb < grid_w / merge; ++wb) {
            for (int64_t iy = 0; iy < merge; ++iy) {
                for (int64_t ix = 0; ix < merge; ++ix) {
                    const int64_t row = hb * merge + iy, col = wb * merge + ix;
                    // Stretches the grid so that its first and last rows fall on the first and
                    // last rows of the table. For side 48 and 32 rows, row 10 lands at 10 * 47 /
                    // 31 = 15.16, between table rows 15 and 16. A single row would divide by zero,
                    // so it takes position 0.
                    const double  h   = grid_h == 1 ? 0.0 : double(row) * (S - 1) / double(grid_h - 1);
                    const double  w   = grid_w == 1 ? 0.0 : double(col) * (S - 1) / double(grid_w - 1);
                    const int64_t h0 = int64_t(std::floor(h)), w0 = int64_t(std::floor(w));
                    // The last row lands exactly on side - 1, where h0 + 1 would lie outside the
                    // table; the clamp keeps the index valid, and the weight of that corner is 0.
                    const int64_t h1 = std::min(side - 1, h0 + 1), w1 = std::min(side - 1, w0 + 1);
                    const double  dh = h - double(h0), dw = w - double(w0);
                    const int64_t rows[4] = { side * h0 + w0, side * h0 + w1, side * h1 + w0, side * h1 + w1 };
                    // The same corner order as rows above, and the four weights add up to 1. For
                    // the 15.16 example the upper rows share 0.84 and the lower rows 0.16.
                    const double  wts[4]  = { (1 - dh) * (1 - dw), (1 - dh) * dw, dh * (1 - dw), dh * dw };
                    for (int c = 0; c < 4; ++c) {
                        out.index[c].push_back(int32_t(rows[c]));
                        out.weight[c].push_back(float(wts[c]));
                    }
                }
            }
        }
    }
}

} // namespace LLM
