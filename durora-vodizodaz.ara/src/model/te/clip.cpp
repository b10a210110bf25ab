// The CLIP text encoder's blocks, graph and runner.
//
// The id input is checked on the host before any graph is built: a custom
// id addresses a row the caller's bytes really hold, or the call is refused.
// The causal mask is built on the host once per graph and shared by every
// chunk of the batch.
#include "model/te/clip.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"

#include <cmath>
#include <limits>

CLIPConfig CLIPConfig::of(CLIPVersion version) {
    CLIPConfig c;
    c.version = version;
    switch (version) {
        case CLIP_L: break;
        case CLIP_H:
            c.hidden_size       = 1024;
            c.intermediate_size = 4096;
            c.n_head            = 16;
            c.num_hidden_layers = 24;
            c.gelu              = true;
            break;
        case CLIP_G:
            c.hidden_size       = 1280;
            c.intermediate_size = 5120;
            c.n_head            = 20;
            c.num_hidden_layers = 32;
            c.gelu              = true;
            c.with_projection   = true;
            break;
    }
    return c;
}

bool clip_has_fused_qkv(const TensorStorageMap & tensors, const std::string & prefix) {
    for (const auto & [name, storage] : tensors) {
        if (name.compare(0, prefix.size(), prefix) == 0 && name.find("self_attn.in_proj") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// -- CLIPMLP --

CLIPMLP::CLIPMLP(int64_t d_model, int64_t intermediate_size, int use_gelu) :
    use_gelu(use_gelu < 0 ? d_model == 1024 || d_model == 1280 : use_gelu > 0) {
    blocks["fc1"] = std::make_shared<Linear>(d_model, intermediate_size, true);
    blocks["fc2"] = std::make_shared<Linear>(intermediate_size, d_model, true);
}

dade_tensor * CLIPMLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    auto fc1 = std::static_pointer_cast<Linear>(blocks["fc1"]);
    auto fc2 = std::static_pointer_cast<Linear>(blocks["fc2"]);
    x        = fc1->forward(ctx, x);
    x        = use_gelu ? dade_ext_gelu(ctx->dade_ctx, x, true) : dade_ext_gelu_quick(ctx->dade_ctx, x, true);
    return fc2->forward(ctx, x);
}

// -- MultiheadAttention --

MultiheadAttention::MultiheadAttention(int64_t embed_dim, int64_t n_head, bool qkv_proj_bias, bool out_proj_bias,
                                       bool fused_qkv, std::string q_proj_name, std::string k_proj_name,
                                       std::string v_proj_name, std::string in_proj_name,
                                       std::string out_proj_name) :
    embed_dim(embed_dim),
    n_head(n_head),
    fused_qkv(fused_qkv),
    q_proj_name(std::move(q_proj_name)),
    k_proj_name(std::move(k_proj_name)),
    v_proj_name(std::move(v_proj_name)),
    in_proj_name(std::move(in_proj_name)),
    out_proj_name(std::move(out_proj_name)) {
    if (fused_qkv) {
        blocks[this->in_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim * 3, qkv_proj_bias);
    } else {
        blocks[this->q_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_proj_bias);
        blocks[this->k_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_proj_bias);
        blocks[this->v_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_proj_bias);
    }
    blocks[this->out_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, out_proj_bias);
}

dade_tensor * MultiheadAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * mask) {
    dade_tensor *q, *k, *v;
    if (fused_qkv) {
        auto                       in  = std::static_pointer_cast<Linear>(blocks[in_proj_name]);
        std::vector<dade_tensor *> qkv = split_qkv(ctx->dade_ctx, in->forward(ctx, x));
        q                              = qkv[0];
        k                              = qkv[1];
        v                              = qkv[2];
    } else {
        q = std::static_pointer_cast<Linear>(blocks[q_proj_name])->forward(ctx, x);
        k = std::static_pointer_cast<Linear>(blocks[k_proj_name])->forward(ctx, x);
        v = std::static_pointer_cast<Linear>(blocks[v_proj_name])->forward(ctx, x);
    }
    const float scale = 1.0f / std::sqrt(float(embed_dim / n_head));
    x = dade_ext_attention_ext(ctx, q, k, v, n_head, mask, false, false, scale, nullptr);
    return std::static_pointer_cast<Linear>(blocks[out_proj_name])->forward(ctx, x);
}

// -- CLIPLayer --

CLIPLayer::CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, bool fused_qkv, int use_gelu) {
    blocks["self_attn"]   = std::make_shared<MultiheadAttention>(d_model, n_head, true, true, fused_qkv);
    blocks["layer_norm1"] = std::make_shared<LayerNorm>(d_model, 1e-5f);
    blocks["layer_norm2"] = std::make_shared<LayerNorm>(d_model, 1e-5f);
    blocks["mlp"]         = std::make_shared<CLIPMLP>(d_model, intermediate_size, use_gelu);
}

dade_tensor * CLIPLayer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * mask) {
    auto attn  = std::static_pointer_cast<MultiheadAttention>(blocks["self_attn"]);
    auto norm1 = std::static_pointer_cast<LayerNorm>(blocks["layer_norm1"]);
    auto norm2 = std::static_pointer_cast<LayerNorm>(blocks["layer_norm2"]);
    auto mlp   = std::static_pointer_cast<CLIPMLP>(blocks["mlp"]);
    x          = dade_add(ctx->dade_ctx, x, attn->forward(ctx, norm1->forward(ctx, x), mask));
    return dade_add(ctx->dade_ctx, x, mlp->forward(ctx, norm2->forward(ctx, x)));
}

// -- CLIPEncoder --

CLIPEncoder::CLIPEncoder(int32_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size,
                         bool fused_qkv, int use_gelu) :
    n_layer(n_layer) {
    for (int32_t i = 0; i < n_layer; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<CLIPLayer>(d_model, n_head, intermediate_size, fused_qkv, use_gelu);
    }
}

dade_tensor * CLIPEncoder::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * mask, int clip_skip,
                                   const std::string & cut_prefix) {
    // A skip beyond n_layer + 1 never meets the stop count: every layer runs.
    const int64_t stop = clip_skip > 0 ? int64_t(n_layer) - clip_skip + 1 : -1;
    for (int32_t i = 0; i < n_layer; ++i) {
        if (i == stop) {
            break;
        }
        x = std::static_pointer_cast<CLIPLayer>(blocks["layers." + std::to_string(i)])->forward(ctx, x, mask);
        dv::dade_graph_cut::mark_graph_cut(x, cut_prefix + ".layers." + std::to_string(i), "x");
    }
    return x;
}

// -- CLIPEmbeddings --

CLIPEmbeddings::CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size, int64_t num_positions, bool f32_token_table) :
    embed_dim(embed_dim),
    vocab_size(vocab_size),
    num_positions(num_positions),
    f32_token_table(f32_token_table) {}

namespace {

bool gather_type(dade_type t) {
    switch (t) {
        case DADE_TYPE_F16:
        case DADE_TYPE_Q4_0:
        case DADE_TYPE_Q4_1:
        case DADE_TYPE_Q5_0:
        case DADE_TYPE_Q5_1:
        case DADE_TYPE_Q8_0:
        case DADE_TYPE_Q2_K:
        case DADE_TYPE_Q3_K:
        case DADE_TYPE_Q4_K:
        case DADE_TYPE_Q5_K:
        case DADE_TYPE_Q6_K:
        case DADE_TYPE_BF16: return true;
        default: return false;
    }
}

} // namespace

void CLIPEmbeddings::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    dade_type token_type = DADE_TYPE_F32;
    if (!f32_token_table) {
        const auto it = storage_map.find(prefix + "token_embedding.weight");
        if (it != storage_map.end()) {
            const dade_type t = block_storage_type(storage_map, prefix + "token_embedding.weight", DADE_TYPE_F32);
            token_type        = gather_type(t) ? t : DADE_TYPE_F32;
        }
    }
    params["token_embedding.weight"]    = dade_new_tensor_2d(ctx, token_type, embed_dim, vocab_size);
    params["position_embedding.weight"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, embed_dim, num_positions);
}

dade_op CLIPEmbeddings::param_usage_op(const std::string & local_name) const {
    return local_name == "token_embedding.weight" ? DADE_OP_GET_ROWS : DADE_OP_NONE;
}

dade_tensor * CLIPEmbeddings::forward(DADERunnerContext * ctx, dade_tensor * input_ids,
                                      dade_tensor * custom_token_table) {
    dade_context * c        = ctx->dade_ctx;
    dade_tensor *  position = params["position_embedding.weight"];
    DADE_ASSERT(input_ids->ne[0] == position->ne[1]);
    dade_tensor * table = custom_token_table != nullptr ? custom_token_table : params["token_embedding.weight"];
    dade_tensor * ids   = dade_reshape_1d(c, input_ids, input_ids->ne[0] * input_ids->ne[1]);
    dade_tensor * x     = dade_get_rows(c, table, ids);
    x                   = dade_reshape_3d(c, x, embed_dim, input_ids->ne[0], input_ids->ne[1]);
    return dade_add(c, x, position);
}

// -- CLIPTextModel --

CLIPTextModel::CLIPTextModel(const CLIPConfig & config, bool final_norm_hidden, bool f32_token_table, bool fused_qkv) :
    config(config),
    final_norm_hidden(final_norm_hidden) {
    blocks["embeddings"] =
        std::make_shared<CLIPEmbeddings>(config.hidden_size, config.vocab_size, config.n_token, f32_token_table);
    blocks["encoder"] = std::make_shared<CLIPEncoder>(config.num_hidden_layers, config.hidden_size, config.n_head,
                                                      config.intermediate_size, fused_qkv, config.gelu ? 1 : 0);
    blocks["final_layer_norm"] = std::make_shared<LayerNorm>(config.hidden_size, 1e-5f);
}

void CLIPTextModel::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    if (config.with_projection) {
        // Applied as a linear map whose first dimension is the input: for
        // the full-size CLIP-G both are 1280.
        params["text_projection"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, config.hidden_size, config.projection_dim);
    }
}

dade_tensor * CLIPTextModel::get_token_embed_weight() {
    return std::static_pointer_cast<CLIPEmbeddings>(blocks["embeddings"])->get_token_embed_weight();
}

dade_tensor * CLIPTextModel::forward(DADERunnerContext * ctx, dade_tensor * input_ids,
                                     dade_tensor * custom_token_table, dade_tensor * mask, size_t pooled_index,
                                     bool pooled, int clip_skip) {
    dade_context * c          = ctx->dade_ctx;
    auto           embeddings = std::static_pointer_cast<CLIPEmbeddings>(blocks["embeddings"]);
    auto           encoder    = std::static_pointer_cast<CLIPEncoder>(blocks["encoder"]);
    auto           final_norm = std::static_pointer_cast<LayerNorm>(blocks["final_layer_norm"]);

    dade_tensor * x = embeddings->forward(ctx, input_ids, custom_token_table);
    dv::dade_graph_cut::mark_graph_cut(x, "clip_text.prelude", "x");
    x = encoder->forward(ctx, x, mask, pooled ? -1 : clip_skip, "clip_text");
    if (pooled || final_norm_hidden) {
        x = final_norm->forward(ctx, x);
    }
    if (!pooled) {
        return x;
    }
    dade_tensor * row = dade_view_1d(c, x, config.hidden_size, x->nb[1] * pooled_index);
    if (params.count("text_projection") > 0) {
        return dade_ext_linear(c, dade_cont(c, row), params["text_projection"], nullptr, false, 1.0f);
    }
    LOG_DEBUG("identity projection");
    return dade_cont(c, row);
}

// -- CLIPTextModelRunner --

CLIPTextModelRunner::CLIPTextModelRunner(dade_backend * backend, const TensorStorageMap & tensors,
                                         const std::string & prefix, CLIPVersion version, bool final_norm_hidden,
                                         bool f32_token_table, std::shared_ptr<DeviceResidencyManager> residency) :
    CLIPTextModelRunner(backend, tensors, prefix, CLIPConfig::of(version), final_norm_hidden, f32_token_table,
                        std::move(residency)) {}

CLIPTextModelRunner::CLIPTextModelRunner(dade_backend * backend, const TensorStorageMap & tensors,
                                         const std::string & prefix, const CLIPConfig & config,
                                         bool final_norm_hidden, bool f32_token_table,
                                         std::shared_ptr<DeviceResidencyManager> residency) :
    DADERunner(backend, std::move(residency)),
    prefix(prefix),
    model(config, final_norm_hidden, f32_token_table, clip_has_fused_qkv(tensors, prefix)) {
    model.init(params_ctx, tensors, prefix);
}

void CLIPTextModelRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    model.get_param_tensors(tensors, prefix);
}

std::string CLIPTextModelRunner::check_inputs(const dv::Tensor<int> & input_ids, int custom_row_count,
                                              size_t custom_row_bytes) {
    const int64_t n_token = model.config.n_token;
    if (input_ids.numel() == 0 || input_ids.numel() % n_token != 0) {
        return "clip: " + std::to_string(input_ids.numel()) + " token ids are not whole chunks of " +
               std::to_string(n_token);
    }
    if (custom_row_count < 0) {
        return "clip: negative custom row count " + std::to_string(custom_row_count);
    }
    dade_tensor * table = model.get_token_embed_weight();
    const size_t  want  = size_t(custom_row_count) * dade_row_size(table->type, table->ne[0]);
    if (custom_row_bytes != want) {
        return "clip: " + std::to_string(custom_row_count) + " custom rows of " + std::to_string(table->ne[0]) +
               " " + dade_type_name(table->type) + " values need " + std::to_string(want) + " bytes, got " +
               std::to_string(custom_row_bytes);
    }
    const int64_t limit = model.config.vocab_size + custom_row_count;
    for (int64_t i = 0; i < input_ids.numel(); ++i) {
        const int id = input_ids.data()[i];
        if (id < 0 || id >= limit) {
            return "clip: token id " + std::to_string(id) + " at " + std::to_string(i) + " is outside 0 .. " +
                   std::to_string(limit - 1);
        }
    }
    return "";
}

dv::Tensor<float> CLIPTextModelRunner::compute(int n_threads, const dv::Tensor<int> & input_ids,
                                               int custom_row_count, const void * custom_row_data,
                                               size_t custom_row_bytes, size_t pooled_index, bool pooled,
                                               int clip_skip, bool end_runner) {
    if (custom_row_data == nullptr) {
        custom_row_count = 0;
        custom_row_bytes = 0;
    }
    const std::string refusal = check_inputs(input_ids, custom_row_count, custom_row_bytes);
    if (!refusal.empty()) {
        LOG_ERROR("%s", refusal.c_str());
        return {};
    }
    if (pooled && pooled_index >= size_t(model.config.n_token)) {
        LOG_ERROR("clip: pooled index %zu is outside the %lld tokens", pooled_index, (long long) model.config.n_token);
        return {};
    }
    auto get_graph = [&]() -> dade_cgraph * {
        return build_graph(input_ids, custom_row_count, custom_row_data, pooled_index, pooled, clip_skip);
    };
    auto result = DADERunner::compute(get_graph, n_threads, end_runner, false);
    if (pooled) {
        return result.has_value() ? std::move(*result) : dv::Tensor<float>();
    }
    return restore_trailing_singleton_dims(std::move(result), 3);
}

dade_cgraph * CLIPTextModelRunner::build_graph(const dv::Tensor<int> & input_ids_tensor, int custom_row_count,
                                               const void * custom_row_data, size_t pooled_index, bool pooled,
                                               int clip_skip) {
    dade_cgraph * gf = new_graph_custom(2048);

    const int64_t n_token = model.config.n_token;
    const int64_t total   = input_ids_tensor.numel();
    ids_vec.assign(input_ids_tensor.data(), input_ids_tensor.data() + total);
    DADE_ASSERT(total % n_token == 0);
    dade_tensor * input_ids = dade_new_tensor_2d(compute_ctx, DADE_TYPE_I32, n_token, total / n_token);
    set_backend_tensor_data(input_ids, ids_vec.data());

    dade_tensor * custom_table = nullptr;
    if (custom_row_count > 0 && custom_row_data != nullptr) {
        dade_tensor * table = model.get_token_embed_weight();
        dade_tensor * rows  = dade_new_tensor_2d(compute_ctx, table->type, table->ne[0], custom_row_count);
        set_backend_tensor_data(rows, custom_row_data);
        custom_table = dade_concat(compute_ctx, table, rows, 1);
    }

    attention_mask_vec.assign(size_t(n_token * n_token), 0.0f);
    for (int64_t q = 0; q < n_token; ++q) {
        for (int64_t k = q + 1; k < n_token; ++k) {
            attention_mask_vec[size_t(q * n_token + k)] = -std::numeric_limits<float>::infinity();
        }
    }
    dade_tensor * mask = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, n_token, n_token);
    set_backend_tensor_data(mask, attention_mask_vec.data());

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model.forward(&ctx, input_ids, custom_table, mask, pooled_index, pooled, clip_skip);
    dade_build_forward_expand(gf, out);
    return gf;
}
