// LingBot-Video's configuration detection and checks, and the graph steps
// of its blocks and model.
#include "model/diffusion/lingbot_video/lingbot_video.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/qwen_image_21/qwen_image_21.h"

#include <cmath>
#include <numeric>
#include <stdexcept>

namespace LingBotVideo {

namespace {

// Looks up a sub-block under the name its constructor registered. The cast is not checked at run
// time, so T has to be the registered class or a base of it, and an unknown name throws from at().
template <typename T> std::shared_ptr<T> child(DADEBlock & block, const std::string & name) {
    return std::static_pointer_cast<T>(block.blocks.at(name));
}

bool ends_with(const std::string & s, const std::string & tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string n(int64_t v) {
    return std::to_string(v);
}

// The decimal index right after the first "blocks." (non-digits read as 0),
// capped at kMaxDepth so that a long run of digits cannot overflow.
int64_t block_index(const std::string & name, size_t at) {
    // For "12.attn" the loop reads 1, then 12, and stops at the dot. For "5000" it reads 5, 50,
    // 500 and then stays at 1024, which validate_weights recognises as past the bound.
    int64_t index = 0;
    for (size_t i = at; i < name.size() && name[i] != '.'; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return 0;
        }
        index = std::min<int64_t>(index * 10 + (name[i] - '0'), kMaxDepth);
    }
    return index;
}

std::string extents(const TensorStorage & t) {
    std::string s = "[";
    for (int i = 0; i < std::max(1, int(t.n_dims)); ++i) {
        s += (i ? ", " : "") + n(t.ne[i]);
    }
    return s + "]";
}

} // namespace

// -- configuration --

LingBotVideoConfig LingBotVideoConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    // Starts from the struct's defaults, so a field whose tensor is not in the map keeps its
    // default. The tensor sizes have the input width in ne[0] and the output width in ne[1].
    LingBotVideoConfig c;
    const int64_t      volume = int64_t(c.patch_t) * c.patch_h * c.patch_w;
    int64_t            depth  = 0;
    int64_t            head_width = 0;
    for (const auto & [name, t] : map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (ends_with(name, "patch_embedder.weight") && t.n_dims == 2) {
            c.hidden_size = t.ne[1];
            // The embedder takes whole flattened patches, so its input width is channels times
            // patch volume. With patches of 1 x 2 x 2 the volume is 4, and an input width of 64
            // gives 16 channels. A width that does not divide leaves the default.
            if (volume > 0 && t.ne[0] % volume == 0) {
                c.in_channels = t.ne[0] / volume;
            }
        } else if (ends_with(name, "text_embedder.linear_1.weight") && t.n_dims == 2) {
            c.text_dim = t.ne[0];
        } else if (ends_with(name, "time_embedder.linear_1.weight") && t.n_dims == 2) {
            c.freq_dim = t.ne[0];
        } else if (ends_with(name, "blocks.0.attn.norm_q.weight") && t.n_dims == 1) {
            // The query norm works on one head, so its length is the head width. It is only noted
            // here, because hidden_size may not have been read yet.
            head_width = t.ne[0];
        } else if (name.find(".attn.to_q.bias") != std::string::npos) {
            c.qkv_bias = true;
        } else if (name.find(".ffn.gate_proj.weight") != std::string::npos && t.n_dims == 2) {
            c.ffn_dim = t.ne[1];
        } else if (ends_with(name, "proj_out.weight") && t.n_dims == 2) {
            if (volume >= 1) {
                c.out_channels = t.ne[1] / volume;
            }
        }
        const size_t at = name.find("blocks.");
        if (at != std::string::npos) {
            // The 7 skips the letters of "blocks." itself. Depth becomes the highest index plus
            // one, so gaps do not lower it; the set of indices is what lets validate_weights find
            // them.
            const int64_t index = block_index(name, at + 7);
            c.block_indices.insert(index);
            depth = std::max(depth, index + 1);
            // One expert tensor is enough to mark a layer as sparse. The bound keeps out the
            // capped index 1024, which can stand for any larger number and is refused later
            // anyway.
            if (name.find("blocks." + n(index) + ".ffn.experts.w1") != std::string::npos && index < kMaxDepth) {
                c.sparse_layers.insert(int32_t(index));
            }
        }
    }
    // Without a single block name the depth falls back to 24, and block_indices stays empty, which
    // turns off the gap check in validate_weights.
    c.depth = depth > 0 ? depth : 24;
    // heads from the final width, whichever of the two tensors the map
    // lists first (a file in name order lists the blocks first)
    if (head_width > 0) {
        c.heads = c.hidden_size / head_width;
    }
    // The head width the rotary table needs is the sum of its axes, 32 + 48 + 48 = 128 by default.
    // It is kept apart from the norm's width so that validate can compare the two through heads: a
    // norm width of 64 with hidden_size 2048 gives 32 heads, and 32 x 128 = 4096 is refused.
    c.head_dim = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), 0);
    // The routing settings are not read from tensor shapes; finding a sparse layer selects this
    // fixed set. validate_weights then compares the router and expert shapes with it, so a model
    // with other sizes is refused instead of being built wrongly.
    if (!c.sparse_layers.empty()) {
        c.num_experts           = 128;
        c.num_experts_per_tok   = 8;
        c.moe_intermediate_size = 768;
        c.n_shared_experts      = 1;
        c.norm_topk_prob        = true;
        c.route_scale           = 2.5f;
        c.n_group               = 4;
        c.topk_group            = 2;
    }
    LOG_DEBUG("lingbot_video: depth = %lld, hidden_size = %lld, heads = %lld, text_dim = %lld, experts = %lld, "
              "experts_per_tok = %lld, n_group = %lld, topk_group = %lld, route_scale = %.2f, sparse_layers = %zu",
              (long long) c.depth, (long long) c.hidden_size, (long long) c.heads, (long long) c.text_dim,
              (long long) c.num_experts, (long long) c.num_experts_per_tok, (long long) c.n_group,
              (long long) c.topk_group, double(c.route_scale), c.sparse_layers.size());
    return c;
}

void LingBotVideoConfig::validate() const {
    // Each check throws at its first failure, so the later ones can rely on the earlier ones; the
    // group checks, for example, divide by n_group only once it is known to be above 1.
    auto fail = [](const std::string & what) { throw std::runtime_error("lingbot_video: " + what); };
    if (patch_t < 1 || patch_h < 1 || patch_w < 1) {
        fail("patch " + n(patch_t) + " x " + n(patch_h) + " x " + n(patch_w) + " is not positive");
    }
    if (in_channels < 1 || out_channels < 1 || hidden_size < 1 || text_dim < 1 || freq_dim < 2 || ffn_dim < 1) {
        fail("in_channels " + n(in_channels) + ", out_channels " + n(out_channels) + ", hidden_size " +
             n(hidden_size) + ", text_dim " + n(text_dim) + ", freq_dim " + n(freq_dim) + " and ffn_dim " +
             n(ffn_dim) + " must be positive");
    }
    // the rotary table is built for head_dim, the attention splits the width
    // into heads
    if (heads < 1 || head_dim * heads != hidden_size) {
        fail("head_dim " + n(head_dim) + " x heads " + n(heads) + " is not hidden_size " + n(hidden_size));
    }
    // A capped block index of 1024 gives a depth of 1025 and is stopped here. Depth 0 is allowed
    // and builds a model whose tokens go straight from the embedders to the output layers.
    if (depth < 0 || depth > kMaxDepth) {
        fail("depth " + n(depth) + " is outside 0 to " + n(kMaxDepth));
    }
    if (!sparse_layers.empty()) {
        if (num_experts < 1 || num_experts_per_tok < 1 || num_experts_per_tok > num_experts) {
            fail(n(num_experts_per_tok) + " experts per token of " + n(num_experts) + " experts");
        }
        if (moe_intermediate_size < 1 || n_shared_experts < 0) {
            fail("moe_intermediate_size " + n(moe_intermediate_size) + " and n_shared_experts " +
                 n(n_shared_experts) + " must be positive and not negative");
        }
        // Groups are equal, consecutive runs of experts, so a remainder would leave experts that
        // belong to no group. 128 experts in 4 groups make 32 each.
        if (n_group > 1 && num_experts % n_group != 0) {
            fail(n(num_experts) + " experts do not split into " + n(n_group) + " groups");
        }
        // select_experts scores a group by its two best experts, hence at least two in each, and
        // it cannot pick more groups than there are. A topk_group of 0 switches group routing off,
        // so these limits do not apply then.
        if (n_group > 1 && topk_group > 0 && (topk_group > n_group || num_experts / n_group < 2)) {
            fail(n(topk_group) + " of " + n(n_group) + " groups of " + n(num_experts / n_group) +
                 " experts each (two at least) cannot be chosen");
        }
    }
}

void validate_weights(const LingBotVideoConfig & c, const TensorStorageMap & map, const std::string & prefix) {
    auto fail = [](const std::string & what) { throw std::runtime_error("lingbot_video: " + what); };
    // The set is ordered, so its last element is the largest index found.
    if (!c.block_indices.empty() && *c.block_indices.rbegin() >= kMaxDepth) {
        fail("a block index of at least " + n(kMaxDepth) + " is past the largest depth taken");
    }
    // The prefix is expected without its trailing dot, which is added here; an empty prefix adds
    // none.
    const std::string p = prefix.empty() ? "" : prefix + ".";
    // With indices 0, 1 and 3 the depth is 4 and block 2 is reported. A configuration that carries
    // no indices, such as one filled in by hand, skips the loop.
    for (int64_t i = 0; i < c.depth && !c.block_indices.empty(); ++i) {
        if (c.block_indices.count(i) == 0) {
            fail("block " + n(i) + " of " + n(c.depth) + " has no tensors (" + p + "blocks." + n(i) + ".*)");
        }
    }
    // Compares only the extents listed in ne, innermost first, and throws at the first one that
    // differs. fail does not return, so the iterator is valid below the check.
    auto require = [&](const std::string & name, std::vector<int64_t> ne) {
        auto it = map.find(name);
        if (it == map.end()) {
            fail("the sparse layer's tensor " + name + " is missing");
        }
        const TensorStorage & t = it->second;
        for (size_t d = 0; d < ne.size(); ++d) {
            if (t.ne[d] != ne[d]) {
                std::string want = "[";
                for (size_t k = 0; k < ne.size(); ++k) {
                    want += (k ? ", " : "") + n(ne[k]);
                }
                fail(name + " is " + extents(t) + ", not " + want + "]");
            }
        }
    };
    const int64_t H = c.hidden_size, I = c.moe_intermediate_size, E = c.num_experts;
    for (int32_t i : c.sparse_layers) {
        const std::string b = p + "blocks." + n(i) + ".ffn.";
        require(b + "router.weight", { H, E });
        require(b + "experts.w1", { H, I, E });
        require(b + "experts.w2", { I, H, E });
        require(b + "experts.w3", { H, I, E });
    }
}

// -- blocks --

LingBotVideoTextEmbedder::LingBotVideoTextEmbedder(int64_t text_dim, int64_t hidden_size, float eps) {
    blocks["norm"]     = std::make_shared<RMSNorm>(text_dim, eps);
    blocks["linear_1"] = std::make_shared<Linear>(text_dim, hidden_size, true);
    blocks["linear_2"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
}

dade_tensor * LingBotVideoTextEmbedder::forward(DADERunnerContext * ctx, dade_tensor * context) {
    dade_tensor * x = child<RMSNorm>(*this, "norm")->forward(ctx, context);
    // The activation overwrites the output of linear_1, which is fine because nothing else in the
    // graph reads that tensor.
    x               = dade_silu_inplace(ctx->dade_ctx, child<Linear>(*this, "linear_1")->forward(ctx, x));
    return child<Linear>(*this, "linear_2")->forward(ctx, x);
}

LingBotVideoAttention::LingBotVideoAttention(int64_t hidden_size, int64_t heads, bool qkv_bias, bool out_bias,
                                             float eps) :
    heads(heads),
    head_width(hidden_size / heads) {
    // The projections are sized heads x head_width, which equals hidden_size only if the heads
    // divide it. LingBotVideoModel validates the configuration before it builds a block, which
    // also rules out a division by zero heads.
    for (const char * name : { "to_q", "to_k", "to_v" }) {
        blocks[name] = std::make_shared<Linear>(hidden_size, heads * head_width, qkv_bias);
    }
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_width, eps);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_width, eps);
    blocks["to_out"] = std::make_shared<Linear>(heads * head_width, hidden_size, out_bias);
}

dade_tensor * LingBotVideoAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                                             dade_tensor * mask) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  N = x->ne[1], B = x->ne[2];
    auto           heads_of = [&](const char * name) {
        dade_tensor * t = child<Linear>(*this, name)->forward(ctx, x);
        // Splits the width into heads, giving [head_width, heads, N, B]. The reshape needs
        // contiguous data, hence the dade_cont before it.
        return dade_reshape_4d(c, dade_cont(c, t), head_width, heads, N, B);
    };
    // Queries and keys are normalised after the split, so each head is scaled by itself; norm_q
    // and norm_k have head_width entries and would not fit the full width.
    dade_tensor * q = child<RMSNorm>(*this, "norm_q")->forward(ctx, heads_of("to_q"));
    dade_tensor * k = child<RMSNorm>(*this, "norm_k")->forward(ctx, heads_of("to_k"));
    dade_tensor * v = heads_of("to_v");
    // Positions enter only through queries and keys. The values stay unrotated, so a position
    // affects how strongly tokens attend to each other but not the content that is passed on.
    q               = Rope::apply_rope(ctx, q, pe, true);
    k               = Rope::apply_rope(ctx, k, pe, true);
    dade_tensor * o = dade_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 1.0f, nullptr);
    return child<Linear>(*this, "to_out")->forward(ctx, o);
}

LingBotVideoMLP::LingBotVideoMLP(int64_t width, int64_t inner) {
    blocks["gate_proj"] = std::make_shared<Linear>(width, inner, false);
    blocks["up_proj"]   = std::make_shared<Linear>(width, inner, false);
    blocks["down_proj"] = std::make_shared<Linear>(inner, width, false);
}

dade_tensor * LingBotVideoMLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c    = ctx->dade_ctx;
    // The activated gate multiplies the second projection element by element before down_proj, so
    // an inner channel whose gate is near zero contributes almost nothing.
    dade_tensor *  gate = dade_silu_inplace(c, child<Linear>(*this, "gate_proj")->forward(ctx, x));
    dade_tensor *  up   = child<Linear>(*this, "up_proj")->forward(ctx, x);
    return child<Linear>(*this, "down_proj")->forward(ctx, dade_mul(c, gate, up));
}

LingBotVideoSparseMoeBlock::LingBotVideoSparseMoeBlock(const LingBotVideoConfig & config) :
    hidden_size(config.hidden_size),
    expert_inner(config.moe_intermediate_size),
    num_experts(config.num_experts),
    num_experts_per_tok(config.num_experts_per_tok),
    has_shared_experts(config.n_shared_experts > 0),
    norm_topk_prob(config.norm_topk_prob),
    route_scale(config.route_scale),
    n_group(config.n_group),
    topk_group(config.topk_group) {
    if (n_group > 1) {
        if (num_experts % n_group != 0) {
            throw std::runtime_error("lingbot_video: " + n(num_experts) + " experts do not split into " +
                                     n(n_group) + " groups");
        }
        const int64_t per_group = num_experts / n_group;
        // A table with one row per group and a 1 at each expert of that group. With 128 experts in
        // 4 groups, row 1 has its ones at columns 32 to 63, which are entries 160 to 191 of the
        // vector. It is a member because select_experts hands a pointer to its data to the graph
        // context.
        group_expert_mask_vec.assign(size_t(n_group * num_experts), 0.0f);
        for (int64_t g = 0; g < n_group; ++g) {
            for (int64_t e = g * per_group; e < (g + 1) * per_group; ++e) {
                group_expert_mask_vec[size_t(g * num_experts + e)] = 1.0f;
            }
        }
    }
    // Several shared experts are built as one MLP with a wider inner layer, not as separate
    // blocks.
    if (has_shared_experts) {
        blocks["shared_experts"] =
            std::make_shared<LingBotVideoMLP>(hidden_size, expert_inner * config.n_shared_experts);
    }
}

void LingBotVideoSparseMoeBlock::init_params(dade_context * ctx, const TensorStorageMap & storage_map,
                                             const std::string prefix) {
    params["router.weight"] = dade_new_tensor_2d(
        ctx, block_storage_type(storage_map, prefix + "router.weight", DADE_TYPE_F32), hidden_size, num_experts);
    // The bias is optional in the weights. The flag is set here and decides in forward whether the
    // parameter is used, so init_params has to run before the graph is built.
    has_score_bias = storage_map.find(prefix + "router.e_score_correction_bias") != storage_map.end();
    if (has_score_bias) {
        params["router.e_score_correction_bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, num_experts);
    }
    auto expert = [&](const char * name, int64_t in, int64_t out) {
        params[name] = dade_new_tensor_3d(ctx, block_storage_type(storage_map, prefix + name, DADE_TYPE_F32), in,
                                          out, num_experts);
    };
    expert("experts.w1", hidden_size, expert_inner);
    expert("experts.w2", expert_inner, hidden_size);
    expert("experts.w3", hidden_size, expert_inner);
}

namespace {

// values [E, T] at the indices chosen [k, T] -> [k, T]
dade_tensor * rows_at(dade_context * c, dade_tensor * values, dade_tensor * chosen) {
    // Treats every value as a row of length one, so that a row lookup with one index column per
    // token picks single values. A column of 0.2, 0.9, 0.5 with indices 1 and 2 yields 0.9 and
    // 0.5, in the order of the indices.
    const int64_t E = values->ne[0], T = values->ne[1];
    dade_tensor * g = dade_get_rows(c, dade_reshape_3d(c, dade_cont(c, values), 1, E, T), chosen);
    return dade_reshape_2d(c, g, chosen->ne[0], T);
}

} // namespace

dade_tensor * LingBotVideoSparseMoeBlock::select_experts(DADERunnerContext * ctx, dade_tensor * choice) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  T = choice->ne[1];
    // Without groups the best experts are taken over the whole score column. The constructor fills
    // the mask table only for n_group above 1, which this condition also requires before the table
    // is used.
    if (!(n_group > 1 && topk_group > 0)) {
        return dade_argsort_top_k(c, choice, int(num_experts_per_tok));
    }
    const int64_t per_group = num_experts / n_group;
    // each group's score: the sum of its two best experts' scores
    dade_tensor * grouped = dade_reshape_2d(c, dade_cont(c, choice), per_group, n_group * T);
    dade_tensor * best    = rows_at(c, grouped, dade_argsort_top_k(c, grouped, 2));             // [2, G T]
    // A group with best scores 0.9 and 0.1 sums to 1.0 and loses to one with 0.6 and 0.6, which
    // sums to 1.2.
    dade_tensor * score   = dade_reshape_2d(c, dade_sum_rows(c, best), n_group, T);              // [G, T]
    dade_tensor * groups  = dade_argsort_top_k(c, score, int(topk_group));                       // [topk, T]
    // the mask rows of the chosen groups summed: 1 inside them, 0 elsewhere
    dade_tensor * table   = dade_new_tensor_3d(c, DADE_TYPE_F32, num_experts, n_group, 1);
    ctx->set_backend_tensor_data(table, group_expert_mask_vec.data());
    // The table is repeated for each token because the lookup below pairs one column of group
    // indices with one slice of the table.
    dade_tensor * tables  = dade_repeat_4d(c, table, num_experts, n_group, T, 1);                 // [E, G, T]
    dade_tensor * rows    = dade_get_rows(c, tables, groups);                                    // [E, topk, T]
    // dade_sum_rows adds along the first dimension, so the chosen groups are moved there first.
    // The chosen groups are distinct and do not overlap, so the sum never exceeds 1.
    dade_tensor * mask    = dade_sum_rows(c, dade_cont(c, dade_permute(c, rows, 1, 0, 2, 3)));  // [1, E, T]
    // In the bias below, a mask of 1 gives 1e9 - 1e9 = 0 and leaves the score as it was, while a
    // mask of 0 gives -1e9, far below any sigmoid score.
    mask                  = dade_reshape_2d(c, mask, num_experts, T);
    // experts outside the chosen groups drop by 1e9
    dade_tensor * masked  = dade_add(c, choice, dade_scale_bias(c, mask, 1e9f, -1e9f));
    return dade_argsort_top_k(c, masked, int(num_experts_per_tok));
}

dade_tensor * LingBotVideoSparseMoeBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  H = x->ne[0], n_tok = x->ne[1], B = x->ne[2], T = n_tok * B, k = num_experts_per_tok;
    // Routing is decided per token, so the batch is folded into the token dimension here and
    // unfolded again before the shared experts are added.
    dade_tensor *  xf     = dade_reshape_2d(c, dade_cont(c, x), H, T);
    dade_tensor *  logits = dade_mul_mat(c, params["router.weight"], xf);  // [E, T]
    dade_tensor *  s      = dade_sigmoid(c, logits);
    dade_tensor *  choice = s;
    if (has_score_bias) {
        // The bias steers only which experts are chosen. The mixing weights are read from the
        // plain sigmoid scores s further down, so it never scales an expert's output.
        choice = dade_add(c, s, dade_repeat(c, params["router.e_score_correction_bias"], s));
    }
    dade_tensor * chosen  = select_experts(ctx, choice);  // [k, T]
    dade_tensor * weights = rows_at(c, s, chosen);        // [k, T]
    // Makes the chosen weights sum to 1; the lower clamp keeps the divisor away from zero when all
    // scores are tiny. Scores 0.6 and 0.2 become 0.75 and 0.25, and a route_scale of 2.5 then
    // makes them 1.875 and 0.625. With a single expert the raw score is kept, since dividing it by
    // itself would always give 1.
    if (norm_topk_prob && k > 1) {
        dade_tensor * sum = dade_clamp(c, dade_sum_rows(c, weights), 0.00006103515625f, INFINITY);
        weights           = dade_div(c, weights, sum);
    }
    if (!(route_scale == 1.0f)) {
        weights = dade_scale(c, weights, route_scale);
    }
    // The token gets a dimension of length one, which is shared by its k chosen experts. All three
    // products use the same index tensor, so slot j belongs to the same expert throughout.
    dade_tensor * x3 = dade_reshape_3d(c, xf, H, 1, T);
    dade_tensor * g  = dade_silu_inplace(c, dade_mul_mat_id(c, params["experts.w1"], x3, chosen));  // [I, k, T]
    dade_tensor * u  = dade_mul_mat_id(c, params["experts.w3"], x3, chosen);
    dade_tensor * y  = dade_mul_mat_id(c, params["experts.w2"], dade_mul(c, g, u), chosen);  // [H, k, T]
    y                = dade_mul(c, y, dade_reshape_3d(c, weights, 1, k, T));
    // Slot j holds the output of each token's j-th expert. The view steps by nb[2] from token to
    // token and starts j columns in, so adding the k slots sums over the experts without a
    // permutation.
    auto          slot = [&](int64_t j) { return dade_view_2d(c, y, H, T, y->nb[2], size_t(j) * y->nb[1]); };
    dade_tensor * out  = k == 1 ? dade_cont(c, slot(0)) : slot(0);
    for (int64_t j = 1; j < k; ++j) {
        out = dade_add(c, out, slot(j));
    }
    out = dade_reshape_3d(c, dade_cont(c, out), H, n_tok, B);
    if (has_shared_experts) {
        // The shared experts run on every token of the original input, and their output is added
        // without a routing weight or route_scale.
        out = dade_add(c, out, child<LingBotVideoMLP>(*this, "shared_experts")->forward(ctx, x));
    }
    return out;
}

LingBotVideoBlock::LingBotVideoBlock(const LingBotVideoConfig & config, bool sparse) :
    hidden_size(config.hidden_size) {
    for (const char * name : { "norm1", "norm_post_attn", "norm2", "norm_post_ffn" }) {
        blocks[name] = std::make_shared<RMSNorm>(config.hidden_size, config.eps);
    }
    blocks["attn"] = std::make_shared<LingBotVideoAttention>(config.hidden_size, config.heads, config.qkv_bias,
                                                             config.out_bias, config.eps);
    // Both variants are registered as "ffn" and derive from UnaryBlock, so forward calls them
    // without knowing which one it has.
    if (sparse) {
        blocks["ffn"] = std::make_shared<LingBotVideoSparseMoeBlock>(config);
    } else {
        blocks["ffn"] = std::make_shared<LingBotVideoMLP>(config.hidden_size, config.ffn_dim);
    }
}

void LingBotVideoBlock::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["scale_shift_table"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 6 * hidden_size, 1);
}

dade_tensor * LingBotVideoBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * m, dade_tensor * pe,
                                         dade_tensor * mask) {
    dade_context * c   = ctx->dade_ctx;
    const int64_t  H   = hidden_size;
    dade_tensor *  sst = dade_reshape_3d(c, params["scale_shift_table"], 6 * H, 1, 1);
    // The modulation is computed once for all blocks, and each block adds its own learned offset.
    // The sum is a new tensor and only the local pointer changes, so the next block still receives
    // the unmodified values.
    m                  = dade_add(c, m, sst);
    // Cuts the width of 6H into six parts of H: shift, scale and gate for attention at 0 to 2, and
    // the same for the feed-forward part at 3 to 5.
    auto chunk = [&](int i) { return dade_cont(c, dade_view_3d(c, m, H, m->ne[1], m->ne[2], m->nb[1], m->nb[2],
                                                                size_t(i) * size_t(H) * m->nb[0])); };
    auto norm  = [&](const char * name, dade_tensor * t) { return child<RMSNorm>(*this, name)->forward(ctx, t); };
    // Computes h * (1 + scale) + shift, so a zero modulation leaves the normalised input
    // unchanged.
    auto mod   = [&](dade_tensor * h, int shift, int scale) {
        return dade_add(c, dade_add(c, h, dade_mul(c, h, chunk(scale))), chunk(shift));
    };
    dade_tensor * h  = mod(norm("norm1", x), 0, 1);
    dade_tensor * a  = norm("norm_post_attn", child<LingBotVideoAttention>(*this, "attn")->forward(ctx, h, pe, mask));
    // The tanh keeps the gate between -1 and 1, and a gate of zero reduces the step to the plain
    // residual x. The feed-forward step below starts from x1 and therefore sees the attention
    // result.
    dade_tensor * x1 = dade_add(c, x, dade_mul(c, dade_tanh(c, chunk(2)), a));
    dade_tensor * h2 = mod(norm("norm2", x1), 3, 4);
    dade_tensor * f  = norm("norm_post_ffn", child<UnaryBlock>(*this, "ffn")->forward(ctx, h2));
    return dade_add(c, x1, dade_mul(c, dade_tanh(c, chunk(5)), f));
}

LingBotVideoModel::LingBotVideoModel(const LingBotVideoConfig & config_in) : config(config_in) {
    // Has to come before the tree is built: the attention constructor divides by heads, and depth
    // sets the number of blocks.
    config.validate();
    const int64_t volume = int64_t(config.patch_t) * config.patch_h * config.patch_w;
    const int64_t H      = config.hidden_size;
    blocks["patch_embedder"] = std::make_shared<Linear>(config.in_channels * volume, H, config.patch_embed_bias);
    blocks["time_embedder"] =
        std::make_shared<Qwen::TimestepEmbedding>(config.freq_dim, H, 0, 0, config.time_embed_bias);
    // The names of the sub-blocks, including the ".1", have to match the tensor names in the
    // weights.
    blocks["time_modulation.1"] = std::make_shared<Linear>(H, 6 * H, true);
    blocks["text_embedder"]     = std::make_shared<LingBotVideoTextEmbedder>(config.text_dim, H, config.eps);
    for (int64_t i = 0; i < config.depth; ++i) {
        blocks["blocks." + n(i)] =
            std::make_shared<LingBotVideoBlock>(config, config.sparse_layers.count(int32_t(i)) > 0);
    }
    blocks["norm_out"]              = std::make_shared<LayerNorm>(H, config.eps, false, false);
    blocks["norm_out_modulation.1"] = std::make_shared<Linear>(H, 2 * H, true);
    blocks["proj_out"]              = std::make_shared<Linear>(H, config.out_channels * volume, true);
}

dade_tensor * LingBotVideoModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                         dade_tensor * context, dade_tensor * pe) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  H  = config.hidden_size;
    // The patch grid, in whole patches. A latent of 104 x 60 with 5 frames and patches of 1 x 2 x
    // 2 gives 52 x 30 x 5 = 7800 video tokens.
    const int64_t  Tp = x->ne[2] / config.patch_t, Hp = x->ne[1] / config.patch_h, Wp = x->ne[0] / config.patch_w;
    dade_tensor *  video = DiT::patchify_3d(c, x, config.patch_t, config.patch_h, config.patch_w, 1, false);
    video                = child<Linear>(*this, "patch_embedder")->forward(ctx, video);  // [H, Tp Hp Wp, 1]
    dade_tensor * text   = child<LingBotVideoTextEmbedder>(*this, "text_embedder")->forward(ctx, context);
    // Video tokens come first and text tokens after them. The rotary table has to follow the same
    // order, and the cut before unpatchify relies on it.
    dade_tensor * h      = dade_concat(c, video, text, 1);
    const int64_t tokens = h->ne[1];

    dade_tensor * e = dade_ext_timestep_embedding(c, timesteps, int(config.freq_dim), 10000, 1.0f);
    e               = child<Qwen::TimestepEmbedding>(*this, "time_embedder")->forward(ctx, e);  // [H, n_t]
    const int64_t n_t      = e->ne[1];
    // The time embedding is the same for every token but is repeated along the token dimension, so
    // the modulation has one column per token, as the blocks expect.
    dade_tensor * repeated = dade_repeat_4d(c, dade_reshape_3d(c, e, H, 1, n_t), H, tokens, n_t, 1);
    dade_tensor * act      = dade_silu(c, repeated);
    dade_tensor * mod      = child<Linear>(*this, "time_modulation.1")->forward(ctx, act);

    dv::dade_graph_cut::mark_graph_cut(h, "lingbot_video.prelude", "hidden_states");
    for (int64_t i = 0; i < config.depth; ++i) {
        // The null mask places no restriction between video and text, so both streams are updated
        // together in every block.
        h = child<LingBotVideoBlock>(*this, "blocks." + n(i))->forward(ctx, h, mod, pe, nullptr);
        dv::dade_graph_cut::mark_graph_cut(h, "lingbot_video.blocks." + n(i), "hidden_states");
    }
    dade_tensor * ss    = child<Linear>(*this, "norm_out_modulation.1")->forward(ctx, act);  // [2H, tokens, n_t]
    // The first half is the shift and the second the scale, applied to the final norm in the same
    // form as in the blocks.
    auto          half  = [&](int i) {
        return dade_cont(c, dade_view_3d(c, ss, H, ss->ne[1], ss->ne[2], ss->nb[1], ss->nb[2],
                                         size_t(i) * size_t(H) * ss->nb[0]));
    };
    dade_tensor * y = child<LayerNorm>(*this, "norm_out")->forward(ctx, h);
    y               = dade_add(c, dade_add(c, y, dade_mul(c, y, half(1))), half(0));
    y               = child<Linear>(*this, "proj_out")->forward(ctx, y);
    // Keeps the first Tp * Hp * Wp tokens and drops the text tokens behind them, which have served
    // only as context. The copy makes the result contiguous before it is folded back into a
    // latent.
    y = dade_cont(c, dade_view_3d(c, y, y->ne[0], Tp * Hp * Wp, y->ne[2], y->nb[1], y->nb[2], 0));
    return DiT::unpatchify_3d(c, y, Tp, Hp, Wp, config.patch_t, config.patch_h, config.patch_w, false);
}

} // namespace LingBotVideo
