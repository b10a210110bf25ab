// The query former and the text projection: block trees, forwards and
// runners. Each runner builds one fresh graph per call and releases its
// compute resources after it.
#include "model/te/llada_image_te.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/te/llm_layers.h"

#include <cmath>

namespace LLaDAImageTE {

using LLM::detail::child;

namespace {

// The library's tanh-form GELU between two linear layers.
dade_tensor * mlp(DADERunnerContext * ctx, DADEBlock & block, dade_tensor * x) {
    // The children are looked up by name, so this works for any block that registers "mlp.fc1" and
    // "mlp.fc2". QueryFormerBlock and TextProjectionBlock both do, with fc1 widening to
    // intermediate_size and fc2 coming back to the block's own width, which the residual add in
    // the caller depends on.
    x = child<Linear>(block, "mlp.fc1")->forward(ctx, x);
    x = dade_gelu(ctx->dade_ctx, x);
    return child<Linear>(block, "mlp.fc2")->forward(ctx, x);
}

} // namespace

// Both runners call this before they build a graph, so a wrong width ends as a logged error and an
// empty result, not as a failed matrix product. The rank test stands before shape(0) in the
// condition, so the first extent is read only when there is one.
bool accepts_input(const char * network, const dv::Tensor<float> & x, int64_t width) {
    if (x.numel() > 0 && x.dim() >= 1 && x.dim() <= 5 && x.shape(0) == width) {
        return true;
    }
    LOG_ERROR("%s: the input of shape %s is refused; it needs %lld values per position", network,
              dv::tensor_shape_to_string(x.shape()).c_str(), (long long) width);
    return false;
}

// -- query former --

QueryAttention::QueryAttention(int64_t embed_dim, int64_t num_heads) : embed_dim(embed_dim), num_heads(num_heads) {
    // Only the output projection is a child block. The packed input projection holds three
    // projections in one tensor and is created as a bare parameter in init_params.
    blocks["out_proj"] = std::make_shared<Linear>(embed_dim, embed_dim, true);
}

void QueryAttention::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    // The tensor name is appended directly to prefix, so prefix must arrive with its trailing
    // separator. Only the weight follows the storage map; the bias is always F32.
    const dade_type wtype    = block_storage_type(storage_map, prefix + "in_proj_weight", DADE_TYPE_F32);
    params["in_proj_weight"] = dade_new_tensor_2d(ctx, wtype, embed_dim, 3 * embed_dim);
    params["in_proj_bias"]   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 3 * embed_dim);
}

dade_tensor * QueryAttention::forward(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * kv, dade_tensor * mask) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  w = params["in_proj_weight"];
    dade_tensor *  b = params["in_proj_bias"];
    const int64_t  E = embed_dim;
    // Cuts one of the three projections out of the packed tensors. With E = 2048, part 1 takes
    // rows 2048 to 4095 of the weight and the same range of the bias. The cut falls between rows
    // and never inside one, so it does not depend on how a row is encoded in the stored type.
    const auto     project = [&](dade_tensor * x, int64_t part) {
        dade_tensor * wp = dade_ext_slice(c, w, 1, part * E, (part + 1) * E, false);
        dade_tensor * bp = dade_ext_slice(c, b, 0, part * E, (part + 1) * E, false);
        return dade_ext_linear(c, x, wp, bp, false, 1.0f);
    };
    dade_tensor * Q   = project(q, 0);
    // Keys and values come from the same input and so share its length n, while the output keeps
    // the length m of the queries.
    dade_tensor * K   = project(kv, 1);
    dade_tensor * V   = project(kv, 2);
    dade_tensor * out = dade_ext_attention_ext(ctx, Q, K, V, num_heads, mask, false, false, 1.0f, nullptr);
    return child<Linear>(*this, "out_proj")->forward(ctx, out);
}

QueryFormerBlock::QueryFormerBlock(const QueryFormerConfig & config) : config(config) {
    const int64_t H = config.hidden_size;
    for (const char * norm : { "norm_q", "norm_k", "norm1" }) {
        // These norms are registered as blocks only so that forward can look them up; they bring
        // no tensors to load.
        blocks[norm] = std::make_shared<LayerNorm>(H, config.eps, false, false);
    }
    blocks["cross_attn"] = std::make_shared<QueryAttention>(H, config.num_heads);
    blocks["mlp.fc1"]    = std::make_shared<Linear>(H, config.intermediate_size, true);
    blocks["mlp.fc2"]    = std::make_shared<Linear>(config.intermediate_size, H, true);
}

// Computes h = qn + attention(qn, kn), then h2 = norm1(h), and returns h2 + mlp(h2). The result
// has the shape of q, which lets the model feed it to the next block. Adding to q or h instead
// would change the network the weights belong to.
dade_tensor * QueryFormerBlock::forward(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * x, dade_tensor * mask) {
    dade_context * c  = ctx->dade_ctx;
    dade_tensor *  qn = child<LayerNorm>(*this, "norm_q")->forward(ctx, q);
    dade_tensor *  kn = child<LayerNorm>(*this, "norm_k")->forward(ctx, x);
    dade_tensor *  h  = dade_add(c, qn, child<QueryAttention>(*this, "cross_attn")->forward(ctx, qn, kn, mask));
    dade_tensor *  h2 = child<LayerNorm>(*this, "norm1")->forward(ctx, h);
    return dade_add(c, h2, mlp(ctx, *this, h2));
}

QueryFormerModel::QueryFormerModel(const QueryFormerConfig & config) : config(config) {
    for (int64_t i = 0; i < config.num_layers; ++i) {
        // The index becomes part of the parameter names, and forward rebuilds the same string to
        // find the block, so both places must change together.
        blocks["query_blocks." + std::to_string(i)] = std::make_shared<QueryFormerBlock>(config);
    }
}

void QueryFormerModel::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // One row per learned query, sized from the configuration alone. Unlike the packed attention
    // weight, the type is fixed to F32 without asking the storage map.
    params["meta_queries"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, config.hidden_size, config.num_queries);
}

dade_tensor * QueryFormerModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * mask) {
    // The trailing extent of 1 gives the queries the three dimensions that the blocks work on.
    // Each layer then refines q while x stays the same input throughout, so the output length is
    // num_queries whatever the prompt length.
    dade_tensor * q =
        dade_reshape_3d(ctx->dade_ctx, params["meta_queries"], config.hidden_size, config.num_queries, 1);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        q = child<QueryFormerBlock>(*this, "query_blocks." + std::to_string(i))->forward(ctx, q, x, mask);
    }
    return q;
}

QueryFormerRunner::QueryFormerRunner(dade_backend * backend, const TensorStorageMap & tensors,
                                     const std::string & prefix, std::shared_ptr<DeviceResidencyManager> residency,
                                     const QueryFormerConfig & config) :
    DADERunner(backend, std::move(residency)),
    config(config),
    model(config),
    prefix(prefix) {
    // init places the parameters in params_ctx, which belongs to the base class, and names them
    // under prefix. get_param_tensors must use the same prefix for the names to agree.
    model.init(params_ctx, tensors, prefix);
}

void QueryFormerRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    model.get_param_tensors(tensors, prefix);
}

dv::Tensor<float> QueryFormerRunner::compute(int n_threads, const dv::Tensor<float> & x) {
    if (!accepts_input("query former", x, config.hidden_size)) {
        return {};
    }
    auto get_graph = [&]() -> dade_cgraph * {
        dade_cgraph *     gf  = new_graph_custom(16384);
        dade_tensor *     in  = make_optional_input(x);
        DADERunnerContext ctx = get_context(gf);
        // No mask is passed, so every query attends over all positions of x. Positions that must
        // not count have to be left out by the caller.
        dade_build_forward_expand(gf, model.forward(&ctx, in, nullptr));
        return gf;
    };
    // The result is given the rank of the input: x of shape [2048, 10] yields [2048, 256] without
    // the extra extent of 1 that the model works with.
    return restore_trailing_singleton_dims(DADERunner::compute(get_graph, n_threads, true, false), size_t(x.dim()));
}

// -- text projection --

TextProjectionAttention::TextProjectionAttention(const TextProjectionConfig & config) :
    num_heads(config.num_heads),
    head_dim(config.num_heads > 0 ? config.hidden_size / config.num_heads : 0) {
    // All projections keep the full width; the split into heads happens later. The defaults give
    // head_dim = 2048 / 32 = 64. hidden_size must be a multiple of num_heads, or the reshape in
    // forward would not preserve the element count.
    for (const char * proj : { "q_proj", "k_proj", "v_proj", "out_proj" }) {
        blocks[proj] = std::make_shared<Linear>(config.hidden_size, config.hidden_size, true);
    }
    blocks["q_norm"] = std::make_shared<RMSNorm>(head_dim, config.eps, false);
    blocks["k_norm"] = std::make_shared<RMSNorm>(head_dim, config.eps, false);
}

dade_tensor * TextProjectionAttention::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c       = ctx->dade_ctx;
    // Splits the projected width into [head_dim, num_heads, L, N], so that the norm, which is
    // built for head_dim values, sees one head of one token at a time. The heads are then joined
    // again because the attention call takes num_heads and the unsplit width.
    const auto     headwise = [&](const char * proj, const char * norm) {
        dade_tensor * y = child<Linear>(*this, proj)->forward(ctx, x);
        const int64_t W = y->ne[0], L = y->ne[1], N = y->ne[2];
        y               = dade_reshape_4d(c, dade_cont(c, y), head_dim, num_heads, L, N);
        y               = child<RMSNorm>(*this, norm)->forward(ctx, y);
        return dade_reshape_3d(c, y, W, L, N);
    };
    dade_tensor * q   = headwise("q_proj", "q_norm");
    dade_tensor * k   = headwise("k_proj", "k_norm");
    // Values skip the normalisation, which affects only the scores formed from q and k.
    dade_tensor * v   = child<Linear>(*this, "v_proj")->forward(ctx, x);
    dade_tensor * out = dade_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, false, 1.0f, nullptr);
    return child<Linear>(*this, "out_proj")->forward(ctx, out);
}

TextProjectionBlock::TextProjectionBlock(const TextProjectionConfig & config) {
    const int64_t H       = config.hidden_size;
    blocks["self_attn"]   = std::make_shared<TextProjectionAttention>(config);
    blocks["layer_norm1"] = std::make_shared<RMSNorm>(H, config.eps, false);
    blocks["layer_norm2"] = std::make_shared<RMSNorm>(H, config.eps, false);
    blocks["mlp.fc1"]     = std::make_shared<Linear>(H, config.intermediate_size, true);
    blocks["mlp.fc2"]     = std::make_shared<Linear>(config.intermediate_size, H, true);
}

// Computes x1 = x + attention(norm(x)) and returns x1 + mlp(norm(x1)). The residual path itself is
// never normalised, unlike in QueryFormerBlock.
dade_tensor * TextProjectionBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  a = child<TextProjectionAttention>(*this, "self_attn")
                          ->forward(ctx, child<RMSNorm>(*this, "layer_norm1")->forward(ctx, x));
    dade_tensor * x1 = dade_add(c, x, a);
    return dade_add(c, x1, mlp(ctx, *this, child<RMSNorm>(*this, "layer_norm2")->forward(ctx, x1)));
}

TextProjectionModel::TextProjectionModel(const TextProjectionConfig & config) : config(config) {
    for (int64_t i = 0; i < config.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<TextProjectionBlock>(config);
    }
    // The only layer that changes the width, by default from 2048 to 2560. It is applied directly
    // to the last block's output, with no norm in between.
    blocks["projector"] = std::make_shared<Linear>(config.hidden_size, config.output_size, true);
}

dade_tensor * TextProjectionModel::forward(DADERunnerContext * ctx, dade_tensor * x) {
    for (int64_t i = 0; i < config.num_layers; ++i) {
        x = child<TextProjectionBlock>(*this, "layers." + std::to_string(i))->forward(ctx, x);
    }
    return child<Linear>(*this, "projector")->forward(ctx, x);
}

TextProjectionRunner::TextProjectionRunner(dade_backend * backend, const TensorStorageMap & tensors,
                                           const std::string & prefix,
                                           std::shared_ptr<DeviceResidencyManager> residency,
                                           const TextProjectionConfig & config) :
    DADERunner(backend, std::move(residency)),
    config(config),
    model(config),
    prefix(prefix) {
    model.init(params_ctx, tensors, prefix);
}

void TextProjectionRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    model.get_param_tensors(tensors, prefix);
}

// Only the first extent changes on the way through: [2048, 77] becomes [2560, 77], one output per
// input token and in the same order. The graph lambda captures x by reference and runs inside this
// call.
dv::Tensor<float> TextProjectionRunner::compute(int n_threads, const dv::Tensor<float> & x) {
    if (!accepts_input("text projection", x, config.hidden_size)) {
        return {};
    }
    auto get_graph = [&]() -> dade_cgraph * {
        dade_cgraph *     gf  = new_graph_custom(16384);
        dade_tensor *     in  = make_optional_input(x);
        DADERunnerContext ctx = get_context(gf);
        dade_build_forward_expand(gf, model.forward(&ctx, in));
        return gf;
    };
    return restore_trailing_singleton_dims(DADERunner::compute(get_graph, n_threads, true, false), size_t(x.dim()));
}

} // namespace LLaDAImageTE
