// The expert feed-forwards' graphs.
//
// Tokens are flattened to N = T × B columns. The router gives [E, N]
// scores; argsort_top_k picks the k experts of each token ([k, N] ids),
// get_rows gathers their scores, and mul_mat_id multiplies x (viewed as
// [H, 1, N], one row shared by the k chosen experts) with each chosen
// expert's matrix. The k outputs of a token are weighted and summed by
// adding the k views of the [H, k, N] product.
#include "model/te/llm_experts.h"

#include "model/te/llm_layers.h"

#include <stdexcept>

namespace LLM {

namespace {

// Stops a bad configuration with an exception that carries the broken condition and its values, so
// that it shows up while the layer is built and not as an abort in the middle of a graph.
void require(bool ok, const char * condition, const std::string & values) {
    if (!ok) {
        throw LLMConfigError(std::string("the expert layer is refused: its configuration breaks the condition \"") +
                             condition + "\" (" + values + ")");
    }
}

std::string counts(int64_t experts, int64_t per_tok) {
    return "num_experts " + std::to_string(experts) + ", num_experts_per_tok " + std::to_string(per_tok);
}

void check_counts(int64_t experts, int64_t per_tok) {
    require(experts > 0 && per_tok > 0, "num_experts > 0 && num_experts_per_tok > 0", counts(experts, per_tok));
    // the top-k selection ends the process on more than there are
    require(per_tok <= experts, "num_experts_per_tok <= num_experts", counts(experts, per_tok));
}

// [E, N] values of the chosen ids [k, N] -> [k, N]
dade_tensor * gather(dade_context * c, dade_tensor * values, dade_tensor * chosen) {
    const int64_t E = values->ne[0];
    const int64_t N = values->ne[1];
    dade_tensor * g = dade_get_rows(c, dade_reshape_3d(c, values, 1, E, N), chosen);  // [1, k, N]
    return dade_reshape_2d(c, g, chosen->ne[0], N);
}

// y [H, k, N] summed over the k chosen experts -> [H, N]
dade_tensor * sum_chosen(dade_context * c, dade_tensor * y) {
    const int64_t H = y->ne[0];
    const int64_t k = y->ne[1];
    const int64_t N = y->ne[2];
    // View j starts j columns into the first token and then steps by a whole token, so it shows
    // the output of the j-th chosen expert for all N tokens without a copy.
    const auto    at = [&](int64_t j) { return dade_view_2d(c, y, H, N, y->nb[2], size_t(j) * y->nb[1]); };
    // A single expert leaves nothing to add, and at(1) would point past its data. The copy turns
    // the view into a tensor of its own, as the additions do for larger k.
    if (k == 1) {
        return dade_cont(c, at(0));
    }
    dade_tensor * sum = dade_add(c, at(0), at(1));
    for (int64_t j = 2; j < k; ++j) {
        sum = dade_add(c, sum, at(j));
    }
    return sum;
}

} // namespace

dade_type expert_storage_type(const TensorStorageMap & storage_map, const std::string & name, int64_t row_width) {
    const dade_type type = block_storage_type(storage_map, name, DADE_TYPE_F32);
    // A block-based type can store a row only if its width is a multiple of the block size;
    // otherwise the weight is kept as F32. With blocks of 32 values, a width of 128 keeps the
    // stored type, while 100 leaves a remainder of 4 and falls back.
    return row_width % dade_blck_size(type) == 0 ? type : DADE_TYPE_F32;
}

// -- GPT-OSS --

GPTOSSMLP::GPTOSSMLP(const LLMConfig & config) :
    hidden_size(config.hidden_size),
    intermediate_size(config.intermediate_size),
    num_experts(config.num_experts),
    num_experts_per_tok(config.num_experts_per_tok) {
    // The members are already set at this point, so the check covers the very values that the
    // graph will use.
    check_counts(num_experts, num_experts_per_tok);
}

// Declares the weights in the layout that the checkpoint has. It also sets fused_gate_up, which
// forward reads, so it has to run before a graph is built.
void GPTOSSMLP::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    const int64_t H = hidden_size;
    const int64_t I = intermediate_size;
    const int64_t E = num_experts;
    const auto    type = [&](const char * name, int64_t row) {
        return expert_storage_type(storage_map, prefix + name, row);
    };
    params["router.weight"] = dade_new_tensor_2d(ctx, type("router.weight", H), H, E);
    params["router.bias"]   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, E);
    fused_gate_up           = storage_map.find(prefix + "experts.gate_up_proj.weight") != storage_map.end();
    if (fused_gate_up) {
        params["experts.gate_up_proj.weight"] =
            dade_new_tensor_3d(ctx, type("experts.gate_up_proj.weight", H), H, 2 * I, E);
        params["experts.gate_up_proj.bias"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 2 * I, E);
    } else {
        for (const char * n : { "experts.gate_proj", "experts.up_proj" }) {
            const std::string w = std::string(n) + ".weight";
            params[w]           = dade_new_tensor_3d(ctx, type(w.c_str(), H), H, I, E);
            params[std::string(n) + ".bias"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, I, E);
        }
    }
    params["experts.down_proj.weight"] = dade_new_tensor_3d(ctx, type("experts.down_proj.weight", I), I, H, E);
    params["experts.down_proj.bias"]   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, H, E);
}

// Routes each token to its k best experts and returns the weighted sum of their outputs in the
// shape of x. The ids in chosen select weights and biases alike, so the k dimension has the same
// order from the router through to the sum.
dade_tensor * GPTOSSMLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    DADE_ASSERT(num_experts > 0 && num_experts_per_tok > 0);
    dade_context * c = ctx->dade_ctx;
    const int64_t  H = x->ne[0];
    const int64_t  T = x->ne[1];
    const int64_t  B = x->ne[2];
    const int64_t  N = T * B;
    const int64_t  I = intermediate_size;
    const int64_t  k = num_experts_per_tok;

    // The copy makes the data contiguous, which the reshape needs if x is a view.
    dade_tensor * xf     = dade_reshape_2d(c, dade_cont(c, x), H, N);
    dade_tensor * logits = dade_add(c, dade_mul_mat(c, params["router.weight"], xf), params["router.bias"]);  // [E, N]
    dade_tensor * chosen = dade_argsort_top_k(c, logits, int(k));                                            // [k, N]
    // The softmax runs over the k gathered scores and not over all E, so the weights of a token
    // add up to 1 however the rejected experts scored. Two equal scores give 0.5 each.
    dade_tensor * weights = dade_soft_max(c, gather(c, logits, chosen));                                    // [k, N]
    // The leading 1 lets one weight per expert and token spread over the H values of that expert's
    // output.
    weights               = dade_reshape_3d(c, weights, 1, k, N);

    dade_tensor * x3   = dade_reshape_3d(c, xf, H, 1, N);
    dade_tensor * gate = nullptr;
    dade_tensor * up   = nullptr;
    if (fused_gate_up) {
        dade_tensor * gu = dade_mul_mat_id(c, params["experts.gate_up_proj.weight"], x3, chosen);  // [2I, k, N]
        gu               = dade_add_id(c, gu, params["experts.gate_up_proj.bias"], chosen);
        // rows alternate gate and up
        dade_tensor * pairs = dade_reshape_4d(c, gu, 2, I, k, N);
        const auto    half  = [&](int64_t at) {
            dade_tensor * v = dade_view_4d(c, pairs, 1, I, k, N, pairs->nb[1], pairs->nb[2], pairs->nb[3],
                                              size_t(at) * pairs->nb[0]);
            return dade_reshape_3d(c, dade_cont(c, v), I, k, N);
        };
        gate = half(0);
        up   = half(1);
    } else {
        gate = dade_mul_mat_id(c, params["experts.gate_proj.weight"], x3, chosen);
        gate = dade_add_id(c, gate, params["experts.gate_proj.bias"], chosen);
        up   = dade_mul_mat_id(c, params["experts.up_proj.weight"], x3, chosen);
        up   = dade_add_id(c, up, params["experts.up_proj.bias"], chosen);
    }
    dade_tensor * h = dade_swiglu_oai(c, gate, up, 1.702f, 7.0f);                    // [I, k, N]
    dade_tensor * y = dade_mul_mat_id(c, params["experts.down_proj.weight"], h, chosen);  // [H, k, N]
    // The bias is added before the weighting, so each expert's bias is scaled by that expert's
    // weight as well.
    y               = dade_add_id(c, y, params["experts.down_proj.bias"], chosen);
    y               = dade_mul(c, y, weights);
    return dade_reshape_3d(c, sum_chosen(c, y), H, T, B);
}

// -- LLaDA2 / Bailing --

LLaDA2MoEMLP::LLaDA2MoEMLP(const LLMConfig & config) :
    hidden_size(config.hidden_size),
    moe_intermediate_size(config.moe_intermediate_size),
    num_experts(config.num_experts),
    num_experts_per_tok(config.num_experts_per_tok),
    n_group(config.num_expert_groups),
    topk_group(config.topk_expert_groups),
    routed_scaling_factor(config.routed_scaling_factor),
    has_image_gate(config.arch == LLMArch::BAILING_MOE) {
    check_counts(num_experts, num_experts_per_tok);
    const std::string groups = "num_experts " + std::to_string(num_experts) + ", num_expert_groups " +
                               std::to_string(n_group) + ", topk_expert_groups " + std::to_string(topk_group);
    // The order of the terms matters: n_group > 0 is tested before the remainder, so a group count
    // of zero ends in the exception and not in a division by zero. The later division by n_group
    // relies on this check too.
    require(n_group > 0 && topk_group > 0 && num_experts % n_group == 0,
            "n_group > 0 && topk_group > 0 && num_experts % n_group == 0", groups);
    require(topk_group <= n_group, "topk_group <= n_group", groups);
    // a group's score is the sum of its two best experts
    require(num_experts / n_group >= 2, "num_experts / n_group >= 2", groups);
    require(moe_intermediate_size > 0, "moe_intermediate_size > 0",
            "moe_intermediate_size " + std::to_string(moe_intermediate_size));
    if (config.num_shared_experts >= 1) {
        // The shared experts are built as one MLP whose width is multiplied by their number. With
        // a count of zero no block is added, and forward looks for the block by its name.
        blocks["shared_experts"] = std::make_shared<MLP>(
            hidden_size, moe_intermediate_size * config.num_shared_experts, false, config.mlp_activation);
    }
}

// Declares an expert weight in the shape in which it is stored. A two-dimensional tensor holds the
// experts one after another along the second dimension: 8 experts of 4 x 6 are declared as 4 x 48.
// If the name is not in the storage map, the three-dimensional form is used.
dade_tensor * LLaDA2MoEMLP::expert_tensor(dade_context * ctx, const TensorStorageMap & storage_map,
                                          const std::string & name, int64_t in_dim, int64_t out_dim, dade_type type) {
    const auto storage = storage_map.find(name);
    if (storage != storage_map.end() && storage->second.n_dims == 2) {
        // The element count is compared first, so a file with another number of experts fails here
        // with its name and sizes.
        if (storage->second.nelements() != in_dim * out_dim * num_experts) {
            throw BlockLoadError(name + ": storage->second.nelements() == in_dim * out_dim * num_experts does not hold (" +
                                 std::to_string(storage->second.nelements()) + " elements, expected " +
                                 std::to_string(in_dim) + " x " + std::to_string(out_dim) + " x " +
                                 std::to_string(num_experts) + ")");
        }
        return dade_new_tensor_2d(ctx, type, in_dim, out_dim * num_experts);
    }
    return dade_new_tensor_3d(ctx, type, in_dim, out_dim, num_experts);
}

void LLaDA2MoEMLP::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    const int64_t H = hidden_size;
    const int64_t M = moe_intermediate_size;
    const int64_t E = num_experts;
    // The router weights and biases are declared as F32 whatever type the checkpoint has, unlike
    // the expert matrices below.
    params["gate.weight"]      = dade_new_tensor_2d(ctx, DADE_TYPE_F32, H, E);
    params["gate.expert_bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, E);
    if (has_image_gate) {
        params["image_gate.weight"]      = dade_new_tensor_2d(ctx, DADE_TYPE_F32, H, E);
        params["image_gate.expert_bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, E);
    }
    const dade_type gate_type = expert_storage_type(storage_map, prefix + "experts.gate_proj.weight", H);
    const dade_type up_type   = expert_storage_type(storage_map, prefix + "experts.up_proj.weight", H);
    // Here the row width is M, because this matrix takes the inner width as its input.
    const dade_type down_type = expert_storage_type(storage_map, prefix + "experts.down_proj.weight", M);
    fused_gate_up = storage_map.find(prefix + "experts.gate_up_proj.weight") != storage_map.end();
    if (fused_gate_up) {
        const std::string n = prefix + "experts.gate_up_proj.weight";
        params["experts.gate_up_proj.weight"] =
            expert_tensor(ctx, storage_map, n, H, 2 * M, expert_storage_type(storage_map, n, H));
    } else {
        params["experts.gate_proj.weight"] =
            expert_tensor(ctx, storage_map, prefix + "experts.gate_proj.weight", H, M, gate_type);
        params["experts.up_proj.weight"] =
            expert_tensor(ctx, storage_map, prefix + "experts.up_proj.weight", H, M, up_type);
    }
    params["experts.down_proj.weight"] =
        expert_tensor(ctx, storage_map, prefix + "experts.down_proj.weight", M, H, down_type);
}

// Gives mul_mat_id one matrix per expert whichever way the weight was stored. A 4 x 48 tensor with
// 8 experts is seen as 4 x 6 x 8: the step between experts is 6 rows, and no data is moved.
dade_tensor * LLaDA2MoEMLP::experts_3d(dade_context * c, dade_tensor * w) {
    if (dade_n_dims(w) == 3) {
        return w;
    }
    const int64_t out = w->ne[1] / num_experts;
    return dade_view_3d(c, w, w->ne[0], out, num_experts, w->nb[1], w->nb[1] * size_t(out), 0);
}

dade_tensor * LLaDA2MoEMLP::group_limited_mask(DADERunnerContext * ctx, dade_tensor * s, int64_t N) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  G = n_group;
    const int64_t  C = num_experts / G;

    // each group's score: the sum of its two largest values
    dade_tensor * per_group = dade_reshape_2d(c, dade_cont(c, s), C, G * N);
    dade_tensor * best2     = gather(c, per_group, dade_argsort_top_k(c, per_group, 2));  // [2, G N]
    dade_tensor * score     = dade_reshape_2d(c, dade_sum_rows(c, best2), G, N);         // [G, N]

    // the topk_group-th largest group score of each token
    dade_tensor * top = gather(c, score, dade_argsort_top_k(c, score, int(topk_group)));  // [topk, N]
    // Taking row topk_group - 1 relies on the ids coming with the largest score first.
    dade_tensor * t   = dade_view_2d(c, top, 1, N, top->nb[1], size_t(topk_group - 1) * top->nb[0]);

    // kept (score >= t, ties included): 0; otherwise -1e30
    dade_tensor * below = dade_step(c, dade_sub(c, dade_repeat(c, dade_cont(c, t), score), score));
    dade_tensor * keep  = dade_scale_bias(c, below, -1.0f, 1.0f);
    // A kept group gives 1 * 1e30 - 1e30 = 0, a dropped one 0 - 1e30. Finite values are used, so
    // no infinity enters the later additions.
    dade_tensor * value = dade_scale_bias(c, keep, 1e30f, -1e30f);  // [G, N]
    // Each group's value is repeated for its C experts, in the same order in which the scores were
    // folded, so the mask lines up with the expert ids again.
    value = dade_repeat_4d(c, dade_reshape_3d(c, value, 1, G, N), C, G, N, 1);
    return dade_reshape_2d(c, dade_cont(c, value), num_experts, N);
}

// Scores the experts, limits the choice to the best groups, and adds the weighted outputs of the k
// chosen experts and the shared ones. init_params must have run, because the layout flag and the
// tensors come from there.
dade_tensor * LLaDA2MoEMLP::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * image_mask) {
    DADE_ASSERT(num_experts > 0 && num_experts_per_tok > 0);
    DADE_ASSERT(n_group > 0 && topk_group > 0 && num_experts % n_group == 0);
    dade_context * c = ctx->dade_ctx;
    const int64_t  H = x->ne[0];
    const int64_t  T = x->ne[1];
    const int64_t  B = x->ne[2];
    const int64_t  N = T * B;
    const int64_t  k = num_experts_per_tok;

    dade_tensor * xf     = dade_reshape_2d(c, dade_cont(c, x), H, N);
    dade_tensor * logits = dade_mul_mat(c, params["gate.weight"], xf);  // [E, N]
    dade_tensor * bias   = dade_repeat(c, params["gate.expert_bias"], logits);
    if (has_image_gate) {
        DADE_ASSERT(image_mask != nullptr);
        // One mask value per token spreads over the E scores of its column: 1 takes the image
        // router's score and bias, 0 the text router's. Both routers are evaluated for all tokens,
        // and the mask then blends the results.
        dade_tensor * m     = dade_reshape_2d(c, dade_cont(c, image_mask), 1, N);
        dade_tensor * m_bar = dade_scale_bias(c, m, -1.0f, 1.0f);
        dade_tensor * image = dade_mul_mat(c, params["image_gate.weight"], xf);
        logits              = dade_add(c, dade_mul(c, logits, m_bar), dade_mul(c, image, m));
        dade_tensor * image_bias = dade_repeat(c, params["image_gate.expert_bias"], logits);
        bias                     = dade_add(c, dade_mul(c, bias, m_bar), dade_mul(c, image_bias, m));
    }
    dade_tensor * scores = dade_sigmoid(c, logits);
    // The bias steers which experts are chosen but does not enter their weights, which are
    // gathered further down from the plain scores.
    dade_tensor * choice = dade_add(c, scores, bias);
    // The mask is added after the bias, so the groups are ranked by the biased values as well. It
    // lowers values without removing entries, so top-k still finds k ids.
    choice               = dade_add(c, choice, group_limited_mask(ctx, choice, N));
    dade_tensor * chosen = dade_argsort_top_k(c, choice, int(k));  // [k, N]

    dade_tensor * weights = gather(c, scores, chosen);  // [k, N]
    if (k > 1) {
        // Sigmoid scores do not add up to 1, so they are normalized over the chosen experts: 0.6
        // and 0.2 become 0.75 and 0.25. The tiny bias keeps the division defined if the sum is
        // zero. With k = 1 this step is skipped, and the weight stays the raw score instead of
        // becoming 1.
        dade_tensor * sum = dade_scale_bias(c, dade_sum_rows(c, weights), 1.0f, 1e-20f);
        weights           = dade_div(c, weights, sum);
    }
    // The scaling factor comes after the normalization; before it, the division would cancel it
    // out.
    weights = dade_reshape_3d(c, dade_scale(c, weights, routed_scaling_factor), 1, k, N);

    dade_tensor * x3 = dade_reshape_3d(c, xf, H, 1, N);
    dade_tensor * h  = nullptr;
    if (fused_gate_up) {
        // The joined weight yields gate and up in one tensor of width 2M, which this form of the
        // activation splits itself; the branch below passes the two separately. Both leave M
        // values per expert.
        h = dade_swiglu(c, dade_mul_mat_id(c, experts_3d(c, params["experts.gate_up_proj.weight"]), x3, chosen));
    } else {
        dade_tensor * gate = dade_mul_mat_id(c, experts_3d(c, params["experts.gate_proj.weight"]), x3, chosen);
        dade_tensor * up   = dade_mul_mat_id(c, experts_3d(c, params["experts.up_proj.weight"]), x3, chosen);
        h                  = dade_swiglu_split(c, gate, up);
    }
    dade_tensor * y = dade_mul_mat_id(c, experts_3d(c, params["experts.down_proj.weight"]), h, chosen);  // [H, k, N]
    y               = dade_mul(c, y, weights);
    dade_tensor * out = dade_reshape_3d(c, sum_chosen(c, y), H, T, B);
    if (blocks.count("shared_experts") > 0) {
        // The shared experts read the unrouted input x and are added after the sum, so neither the
        // router's weights nor routed_scaling_factor affect them.
        out = dade_add(c, out, static_cast<MLP *>(blocks.at("shared_experts").get())->forward(ctx, x));
    }
    return out;
}

} // namespace LLM
