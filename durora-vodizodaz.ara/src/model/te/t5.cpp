// T5 and UMT5 encoder: detection, relative-position buckets and the block
// tree's graph.
//
// T5's attention scores are plain dot products. The shared attention helper
// divides by sqrt(head width), so the keys are multiplied by the same
// factor first; the bucket bias (and the caller's mask) is then the only
// thing added to the scores. The buckets are a host-side table of the last
// graph, uploaded as an integer input; the bias is one row lookup per
// (key, query) pair and head.
#include "model/te/t5.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/te/llm_config.h"

#include <algorithm>
#include <cmath>

namespace {

// The cast is unchecked, so T must be the type registered under that name in the constructor. A
// name that was not registered throws std::out_of_range from at(). The pointer is borrowed; the
// block tree keeps ownership.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    return static_cast<T *>(block.blocks.at(name).get());
}

// Tries the name with a dot after the prefix and then without, so "te", "te." and an empty prefix
// all find their tensors. Returns null when neither exists; otherwise the pointer refers into the
// map and is valid as long as that entry is.
const TensorStorage * find_tensor(const TensorStorageMap & tensors, const std::string & prefix,
                                  const std::string & name) {
    auto it = tensors.find(prefix + "." + name);
    if (it == tensors.end()) {
        it = tensors.find(prefix + name);
    }
    return it == tensors.end() ? nullptr : &it->second;
}

constexpr int64_t kT5HeadWidth = 64;

} // namespace

// -- configuration --

T5Config T5Config::detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix, bool is_umt5) {
    // Each field starts at its default and is replaced only when a two-dimensional tensor that
    // shows it is found, so absent tensors leave defaults rather than raise an error.
    T5Config c;
    if (is_umt5) {
        // Only a starting value: the row count of shared.weight replaces it below when that tensor
        // is present. The bias flag has no such override.
        c.vocab_size            = 256384;
        c.bias_first_block_only = false;
    }
    if (const TensorStorage * t = find_tensor(tensors, prefix, "shared.weight"); t != nullptr && t->n_dims == 2) {
        c.model_dim  = t->ne[0];
        c.vocab_size = t->ne[1];
    }
    const std::string q_name = "encoder.block.0.layer.0.SelfAttention.q.weight";
    if (const TensorStorage * t = find_tensor(tensors, prefix, q_name); t != nullptr && t->n_dims == 2) {
        // The width is taken again here and in the feed-forward branch, so it is still found when
        // shared.weight is absent.
        c.model_dim = t->ne[0];
        c.inner_dim = t->ne[1];
        // The head width is fixed: a width that is not a whole number of
        // heads would leave the default head count beside it and break the
        // attention's reshape in the first compute.
        if (c.inner_dim <= 0 || c.inner_dim % kT5HeadWidth != 0) {
            throw T5ConfigError("the T5 weights are refused: tensor \"" + t->name + "\" has the query width " +
                                std::to_string(c.inner_dim) + ", which is not a multiple of the head width " +
                                std::to_string(kT5HeadWidth));
        }
        // A query width of 4096 gives 64 heads and 384 gives 6, while 4000 leaves a remainder of
        // 32 and was refused above.
        c.num_heads = c.inner_dim / kT5HeadWidth;
    }
    // The tensor's name decides the block type: wi_0 means the gated form, a lone wi the plain
    // one. With neither, the default form and width stay.
    if (const TensorStorage * t = find_tensor(tensors, prefix, "encoder.block.0.layer.1.DenseReluDense.wi_0.weight");
        t != nullptr && t->n_dims == 2) {
        c.model_dim = t->ne[0];
        c.ff_dim    = t->ne[1];
    } else if (const TensorStorage * plain =
                   find_tensor(tensors, prefix, "encoder.block.0.layer.1.DenseReluDense.wi.weight");
               plain != nullptr && plain->n_dims == 2) {
        c.model_dim          = plain->ne[0];
        c.ff_dim             = plain->ne[1];
        c.gated_feed_forward = false;
    }

    std::string block_prefix = prefix;
    if (!block_prefix.empty() && block_prefix.back() != '.') {
        block_prefix += ".";
    }
    block_prefix += "encoder.block.";
    // -1 stands for no numbered block found, which keeps 0 free as a real index.
    int64_t largest = -1;
    for (const auto & [name, storage] : tensors) {
        if (name.compare(0, block_prefix.size(), block_prefix) != 0) {
            continue;
        }
        size_t  i     = block_prefix.size();
        int64_t value = 0;
        // Set only while the name part up to the next dot consists of digits. "23" counts as block
        // 23, while "3x" and an empty part are ignored.
        bool    any   = false;
        for (; i < name.size() && name[i] != '.'; ++i) {
            if (name[i] < '0' || name[i] > '9') {
                any = false;
                break;
            }
            value = value * 10 + (name[i] - '0');
            any   = true;
            // blocks are created one by one: a huge number must be refused,
            // not allocated
            if (value > LLM::kMaxLayerIndex) {
                // Testing after every digit also stops a long run of digits from growing value
                // further.
                throw T5ConfigError("the T5 weights are refused: tensor \"" + name +
                                    "\" has a block number above the largest index " +
                                    std::to_string(LLM::kMaxLayerIndex));
            }
        }
        if (any) {
            largest = std::max(largest, value);
        }
    }
    // The count follows the largest index, not the number of distinct blocks seen: a highest index
    // of 23 gives 24 layers. Without any numbered block the default count stays.
    if (largest + 1 > 0) {
        c.num_layers = largest + 1;
    }
    return c;
}

// -- blocks --

T5Attention::T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias) :
    model_dim(model_dim),
    inner_dim(inner_dim),
    num_heads(num_heads),
    has_relative_attention_bias(has_relative_attention_bias) {
    // The inner width may differ from the model width, so o maps back to model_dim and the
    // residual sum fits. None of the four projections has a bias term.
    blocks["q"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["k"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["v"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["o"] = std::make_shared<Linear>(inner_dim, model_dim, false);
    if (has_relative_attention_bias) {
        // One row per bucket and one column per head. It is registered only in blocks that own a
        // table, so the others do not ask the weights for one.
        blocks["relative_attention_bias"] = std::make_shared<Embedding>(relative_attention_num_buckets, num_heads);
    }
}

dade_tensor * T5Attention::compute_bias(DADERunnerContext * ctx, dade_tensor * buckets) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  b = child<Embedding>(*this, "relative_attention_bias")->forward(ctx, buckets);  // [heads, T_k, T_q]
    // The lookup puts the heads first, but the scores are laid out by key, query and head. The
    // permutation sends axis 0 to place 2 and moves the other two forward, which lets the bias be
    // added to the scores directly.
    return dade_cont(c, dade_permute(c, b, 2, 0, 1, 3));                                         // [T_k, T_q, heads]
}

std::pair<dade_tensor *, dade_tensor *> T5Attention::forward(DADERunnerContext * ctx, dade_tensor * x,
                                                             dade_tensor * past_bias, dade_tensor * mask,
                                                             dade_tensor * buckets) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  q = child<Linear>(*this, "q")->forward(ctx, x);
    dade_tensor *  k = child<Linear>(*this, "k")->forward(ctx, x);
    dade_tensor *  v = child<Linear>(*this, "v")->forward(ctx, x);

    dade_tensor * bias = past_bias;
    // A block with its own table computes a fresh bias and ignores the one handed in; a block
    // without one reuses past_bias.
    if (buckets != nullptr && has_relative_attention_bias) {
        bias = compute_bias(ctx, buckets);
    }
    dade_tensor * effective = mask;
    if (bias != nullptr) {
        // The mask is expanded to the bias's shape first, so one mask serves all heads. A masked
        // entry of -inf stays -inf after the sum. If there is no bias the mask is used alone, and
        // with neither the attention gets null.
        effective = mask != nullptr ? dade_add(c, dade_repeat(c, mask, bias), bias) : bias;
    }
    // For a head width of 64 the factor is 8, which cancels the helper's division by 8. The
    // in-place write is possible because k is a fresh projection that nothing else reads.
    k = dade_scale_inplace(c, k, std::sqrt(float(inner_dim / num_heads)));
    dade_tensor * out = dade_ext_attention_ext(ctx, q, k, v, num_heads, effective, false, false, 1.0f, nullptr);
    // The bias is returned without the mask. Handing on the combined tensor would add the mask
    // again in every following block.
    return { child<Linear>(*this, "o")->forward(ctx, out), bias };
}

T5LayerSelfAttention::T5LayerSelfAttention(int64_t model_dim, int64_t inner_dim, int64_t num_heads,
                                           bool has_relative_attention_bias) {
    blocks["SelfAttention"] =
        std::make_shared<T5Attention>(model_dim, inner_dim, num_heads, has_relative_attention_bias);
    blocks["layer_norm"] = std::make_shared<T5LayerNorm>(model_dim);
}

std::pair<dade_tensor *, dade_tensor *> T5LayerSelfAttention::forward(DADERunnerContext * ctx, dade_tensor * x,
                                                                      dade_tensor * past_bias, dade_tensor * mask,
                                                                      dade_tensor * buckets) {
    dade_tensor * h = child<T5LayerNorm>(*this, "layer_norm")->forward(ctx, x);
    auto [y, bias]  = child<T5Attention>(*this, "SelfAttention")->forward(ctx, h, past_bias, mask, buckets);
    // The sum is written into x, so x must not be read for its earlier value after this. The
    // normalised copy used by the attention was derived from it beforehand.
    return { dade_add_inplace(ctx->dade_ctx, x, y), bias };
}

T5DenseGatedActDense::T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim) {
    blocks["wi_0"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    blocks["wi_1"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    // the gated products of the XXL checkpoints overflow half precision
    // without the scale
    blocks["wo"] = std::make_shared<Linear>(ff_dim, model_dim, false, false, false, 1.0f / 32.0f);
}

dade_tensor * T5DenseGatedActDense::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // Only the wi_0 branch passes through the activation; wi_1 stays linear and scales it element
    // by element in the next step.
    dade_tensor *  g = dade_ext_gelu(c, child<Linear>(*this, "wi_0")->forward(ctx, x), true);
    dade_tensor *  h = dade_mul_inplace(c, g, child<Linear>(*this, "wi_1")->forward(ctx, x));
    return child<Linear>(*this, "wo")->forward(ctx, h);
}

T5DenseActDense::T5DenseActDense(int64_t model_dim, int64_t ff_dim) {
    blocks["wi"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    blocks["wo"] = std::make_shared<Linear>(ff_dim, model_dim, false);
}

dade_tensor * T5DenseActDense::forward(DADERunnerContext * ctx, dade_tensor * x) {
    // The activation overwrites the projection's fresh result, which has no other reader.
    dade_tensor * h = dade_relu_inplace(ctx->dade_ctx, child<Linear>(*this, "wi")->forward(ctx, x));
    return child<Linear>(*this, "wo")->forward(ctx, h);
}

// The flag is kept because forward must cast the child to the type chosen here. Both forms sit
// under the same name, as in the weight names that detection looks up.
T5LayerFF::T5LayerFF(int64_t model_dim, int64_t ff_dim, bool gated) : gated(gated) {
    if (gated) {
        blocks["DenseReluDense"] = std::make_shared<T5DenseGatedActDense>(model_dim, ff_dim);
    } else {
        blocks["DenseReluDense"] = std::make_shared<T5DenseActDense>(model_dim, ff_dim);
    }
    blocks["layer_norm"] = std::make_shared<T5LayerNorm>(model_dim);
}

dade_tensor * T5LayerFF::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = child<T5LayerNorm>(*this, "layer_norm")->forward(ctx, x);
    dade_tensor * y = gated ? child<T5DenseGatedActDense>(*this, "DenseReluDense")->forward(ctx, h)
                            : child<T5DenseActDense>(*this, "DenseReluDense")->forward(ctx, h);
    // Adds the feed-forward result to the unnormalised input, in place, as the attention layer
    // does.
    return dade_add_inplace(ctx->dade_ctx, x, y);
}

T5Block::T5Block(int64_t model_dim, int64_t inner_dim, int64_t ff_dim, int64_t num_heads,
                 bool has_relative_attention_bias, bool gated_feed_forward) {
    // The dotted keys complete weight names such as
    // "encoder.block.0.layer.1.DenseReluDense.wi.weight", so renaming one breaks the match with
    // the names detection reads.
    blocks["layer.0"] =
        std::make_shared<T5LayerSelfAttention>(model_dim, inner_dim, num_heads, has_relative_attention_bias);
    blocks["layer.1"] = std::make_shared<T5LayerFF>(model_dim, ff_dim, gated_feed_forward);
}

std::pair<dade_tensor *, dade_tensor *> T5Block::forward(DADERunnerContext * ctx, dade_tensor * x,
                                                         dade_tensor * past_bias, dade_tensor * mask,
                                                         dade_tensor * buckets) {
    auto [h, bias] = child<T5LayerSelfAttention>(*this, "layer.0")->forward(ctx, x, past_bias, mask, buckets);
    // The feed-forward layer has no use for the bias; it is passed through for the next block.
    return { child<T5LayerFF>(*this, "layer.1")->forward(ctx, h), bias };
}

T5Stack::T5Stack(const T5Config & config) : num_layers(config.num_layers) {
    for (int64_t i = 0; i < num_layers; ++i) {
        // When the bias belongs to the first block only, just block 0 owns a table. With the flag
        // off, as detection sets it for UMT5, every block has one.
        const bool owns_bias = !config.bias_first_block_only || i == 0;
        blocks["block." + std::to_string(i)] =
            std::make_shared<T5Block>(config.model_dim, config.inner_dim, config.ff_dim, config.num_heads, owns_bias,
                                      config.gated_feed_forward);
    }
    blocks["final_layer_norm"] = std::make_shared<T5LayerNorm>(config.model_dim);
}

// Blocks run in order because each may need the bias returned by the one before. With a single
// table, block 0 turns the buckets into the bias and the rest receive it; with a table per block,
// each replaces what it was handed.
dade_tensor * T5Stack::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * past_bias, dade_tensor * mask,
                               dade_tensor * buckets, const std::string & name) {
    dade_tensor * bias = past_bias;
    for (int64_t i = 0; i < num_layers; ++i) {
        auto [y, b] = child<T5Block>(*this, "block." + std::to_string(i))->forward(ctx, x, bias, mask, buckets);
        x           = y;
        bias        = b;
        if (!name.empty()) {
            // Marks each block's output under its own name, such as "t5.block.0"; an empty name
            // leaves the stack unmarked.
            dv::dade_graph_cut::mark_graph_cut(x, name + ".block." + std::to_string(i), "x");
        }
    }
    return child<T5LayerNorm>(*this, "final_layer_norm")->forward(ctx, x);
}

T5::T5(const T5Config & config) {
    blocks["shared"]  = std::make_shared<Embedding>(config.vocab_size, config.model_dim);
    blocks["encoder"] = std::make_shared<T5Stack>(config);
}

dade_tensor * T5::forward(DADERunnerContext * ctx, dade_tensor * input_ids, dade_tensor * past_bias,
                          dade_tensor * mask, dade_tensor * buckets) {
    dade_tensor * x = child<Embedding>(*this, "shared")->forward(ctx, input_ids);
    // The embedding gets a mark of its own, ahead of the marks the stack sets after each block.
    dv::dade_graph_cut::mark_graph_cut(x, "t5.prelude", "x");
    return child<T5Stack>(*this, "encoder")->forward(ctx, x, past_bias, mask, buckets, "t5");
}

// -- runner --

T5Runner::T5Runner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix, bool is_umt5,
                   std::shared_ptr<DeviceResidencyManager> residency) :
    DADERunner(backend, std::move(residency)),
    config(T5Config::detect_from_weights(tensors, prefix, is_umt5)),
    prefix(prefix),
    model(config) {
    // The tree is already sized from the detected config, and get_param_tensors later uses the
    // same prefix, so both speak of the same names.
    model.init(params_ctx, tensors, prefix);
}

std::string T5Runner::get_desc() {
    return "t5";
}

void T5Runner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    model.get_param_tensors(tensors, prefix);
}

// Maps signed distances to table rows: short ones get a row each, longer ones share rows on a
// logarithmic scale. With 32 buckets in both directions each side has 16 rows, the first 8 exact.
// So -3 gives 3, +3 gives 16 + 3 = 19, and 0 gives 0.
std::vector<int> T5Runner::_relative_position_bucket(const std::vector<int> & relative_positions, bool bidirectional,
                                                     int num_buckets, int max_distance) {
    std::vector<int> out(relative_positions.size(), 0);
    if (bidirectional) {
        num_buckets /= 2;
    }
    const int max_exact = num_buckets / 2;
    for (size_t i = 0; i < relative_positions.size(); ++i) {
        const int rel    = relative_positions[i];
        int       bucket = 0;
        int       dist   = 0;
        if (bidirectional) {
            bucket += rel > 0 ? num_buckets : 0;
            dist = std::abs(rel);
        } else {
            // In one direction only, keys after the query all fall to distance 0 and share bucket
            // 0.
            dist = std::max(-rel, 0);
        }
        if (dist < max_exact) {
            bucket += dist;
        } else {
            // Reached only from max_exact upwards, so the ratio is at least 1 and the logarithm
            // not negative. With 8 exact rows and a maximum of 128, distance 20 gives 2.64, cut to
            // 2, hence row 10.
            const float large = logf(float(dist) / float(max_exact)) / logf(float(max_distance) / float(max_exact)) *
                                float(num_buckets - max_exact);
            // Distances at or past the maximum would run over the side's last row: 128 gives 8 + 8
            // = 16 and is held at 15. Without this limit a backward distance would slip into the
            // forward half.
            bucket += std::min(max_exact + int(large), num_buckets - 1);
        }
        out[i] = bucket;
    }
    return out;
}

std::vector<int> T5Runner::compute_relative_position_bucket(int query_length, int key_length) {
    std::vector<int> rel;
    rel.reserve(size_t(query_length) * size_t(key_length));
    for (int i = 0; i < query_length; ++i) {
        for (int j = 0; j < key_length; ++j) {
            // The key index runs fastest, matching the [T_k, T_q] shape of the bucket tensor. For
            // length 3 the distances are 0, 1, 2, -1, 0, 1, -2, -1, 0, which become buckets 0, 17,
            // 18, 1, 0, 17, 2, 1, 0.
            rel.push_back(j - i);
        }
    }
    // The results lie between 0 and 31, so the bias table must have at least 32 rows.
    return _relative_position_bucket(rel, true, 32, 128);
}

dv::Tensor<float> T5Runner::compute(int n_threads, const dv::Tensor<int> & input_ids,
                                    const dv::Tensor<float> & attention_mask, bool free_compute_buffer_immediately) {
    // the embedding lookup stops the process on an id past its rows: a
    // table with fewer rows than the tokenizer's vocabulary is the file's
    for (int64_t i = 0; i < input_ids.numel(); ++i) {
        if (input_ids[i] < 0 || input_ids[i] >= config.vocab_size) {
            LOG_ERROR("%s: token id %d is outside the embedding table's %lld rows (shared.weight)", get_desc().c_str(),
                      input_ids[i], (long long) config.vocab_size);
            // One bad id refuses the whole input before a graph is built, so callers have to treat
            // an empty result as a failure.
            return {};
        }
    }
    // Captures by reference, so both arguments must outlive the run below; the id tensor's data is
    // bound to the graph by pointer.
    auto get_graph = [&]() -> dade_cgraph * { return build_graph(input_ids, attention_mask); };
    auto result    = DADERunner::compute(get_graph, n_threads, free_compute_buffer_immediately, false);
    // Asks for three dimensions back, so the token and batch axes are still there when their size
    // is 1.
    return restore_trailing_singleton_dims(std::move(result), 3);
}

dade_cgraph * T5Runner::build_graph(const dv::Tensor<int> & input_ids_tensor, const dv::Tensor<float> & attention_mask) {
    dade_cgraph * gf = new_graph_custom(16384);

    DADE_ASSERT(input_ids_tensor.dim() > 0 && input_ids_tensor.dim() <= 5);
    int64_t ne[4] = { 1, 1, 1, 1 };
    for (int64_t i = 0; i < input_ids_tensor.dim(); ++i) {
        // A fifth dimension is folded into the fourth: a shape of 77, 1, 1, 2, 3 becomes 77, 1, 1,
        // 6. The number of elements is unchanged, so the flat id data still fits.
        ne[std::min<int64_t>(i, 3)] *= input_ids_tensor.shape(size_t(i));
    }
    dade_tensor * input_ids =
        dade_new_tensor(compute_ctx, DADE_TYPE_I32, int(std::min<int64_t>(input_ids_tensor.dim(), 4)), ne);
    set_backend_tensor_data(input_ids, input_ids_tensor.data());
    dade_tensor * mask = make_optional_input(attention_mask);

    const int n                  = int(input_ids->ne[0]);
    // Kept in a member because the tensor is bound to its storage, which a local vector would
    // release on return. Each build replaces the previous table, and its size grows with the
    // square of the token count.
    relative_position_bucket_vec = compute_relative_position_bucket(n, n);
    dade_tensor * buckets        = dade_new_tensor_2d(compute_ctx, DADE_TYPE_I32, n, n);
    set_backend_tensor_data(buckets, relative_position_bucket_vec.data());

    DADERunnerContext ctx = get_context(gf);
    // No earlier bias exists for the encoder, so null is passed and the first block has to derive
    // it from the buckets.
    dade_build_forward_expand(gf, model.forward(&ctx, input_ids, nullptr, mask, buckets));
    return gf;
}
