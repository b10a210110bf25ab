// SigVQ's taps, block tree, forward and runner.
#include "model/te/llada_image_sigvq.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/te/llm_layers.h"

#include <algorithm>
#include <cmath>

namespace LLaDAImageTE {

using LLM::detail::child;

namespace {

// Only the first n_dims sizes are printed, in storage order with the fastest-varying one first, so
// a 2-D tensor of 4 by 6 reads "[4, 6]". It is used for load errors.
std::string shape_text(const TensorStorage & ts) {
    std::string s = "[";
    for (int i = 0; i < ts.n_dims; ++i) {
        s += (i ? ", " : "") + std::to_string(ts.ne[i]);
    }
    return s + "]";
}

// The stored tensor of that name, when the file holds it.
const TensorStorage * stored(const TensorStorageMap & map, const std::string & name) {
    // The map is const and a missing name is a normal case, answered with null. The pointer refers
    // into the map and is valid as long as the entry stays there.
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace

// Prepares bilinear resampling of a grid x grid position table to rows x cols patches. Tap k of
// every patch goes into index[k] and weight[k], so the graph can do four plain row lookups and add
// them up.
void build_pos_embed_taps(int64_t rows, int64_t cols, int64_t grid, PosEmbedTaps & taps) {
    // The lists are emptied first because the caller may reuse them. Without this a second call
    // would append to the old taps, and a refused size would leave them standing.
    for (int k = 0; k < 4; ++k) {
        taps.index[size_t(k)].clear();
        taps.weight[size_t(k)].clear();
    }
    if (rows <= 0 || cols <= 0 || grid <= 0) {
        return;
    }
    for (int k = 0; k < 4; ++k) {
        taps.index[size_t(k)].reserve(size_t(rows * cols));
        taps.weight[size_t(k)].reserve(size_t(rows * cols));
    }
    // Neighbours beyond the border fall back to the nearest edge cell, which keeps every index
    // within 0 to grid - 1.
    const auto clamp = [&](double v) { return int64_t(std::min<double>(std::max<double>(v, 0.0), double(grid - 1))); };
    const double G     = double(grid);
    for (int64_t i = 0; i < rows; ++i) {
        // Patch centres are mapped, not corners. With grid 4 and 2 rows, row 0 lands at 0.5 * 4 /
        // 2 - 0.5 = 0.5, halfway between table rows 0 and 1. With rows equal to grid, cy is i
        // itself and the table is reproduced unchanged.
        const double cy  = (double(i) + 0.5) * G / double(rows) - 0.5;
        const double fy0 = std::floor(cy);
        // The fraction is taken from the unclamped floor so that it stays in [0, 1). With grid 2
        // and 4 rows, row 0 gives cy = -0.25, floor -1 and fy = 0.75; both neighbours then clamp
        // to row 0 and their weights still add up to 1.
        const double fy  = cy - fy0;
        const int64_t y0 = clamp(fy0);
        const int64_t y1 = clamp(fy0 + 1.0);
        for (int64_t j = 0; j < cols; ++j) {
            const double  cx  = (double(j) + 0.5) * G / double(cols) - 0.5;
            const double  fx0 = std::floor(cx);
            const double  fx  = cx - fx0;
            const int64_t x0  = clamp(fx0);
            const int64_t x1  = clamp(fx0 + 1.0);
            // The table is read row by row, and the four weights follow the same corner order as
            // the cells. For fy = 0.5 and fx = 0.25 they are 0.375, 0.125, 0.375 and 0.125, which
            // sum to 1.
            const int64_t cell[4]   = { y0 * grid + x0, y0 * grid + x1, y1 * grid + x0, y1 * grid + x1 };
            const double  weight[4] = { (1.0 - fy) * (1.0 - fx), (1.0 - fy) * fx, fy * (1.0 - fx), fy * fx };
            for (int k = 0; k < 4; ++k) {
                // Entries are appended with the column running fastest, so patch (i, j) is entry i
                // * cols + j. SigVQModel::encode flattens its patches in the same order.
                taps.index[size_t(k)].push_back(int32_t(cell[k]));
                taps.weight[size_t(k)].push_back(float(weight[k]));
            }
        }
    }
}

// -- blocks --

SigVQAttention::SigVQAttention(const SigVQConfig & config) :
    num_heads(config.num_heads),
    head_dim(config.num_heads > 0 ? config.hidden_size / config.num_heads : 0) {
    // One projection yields query, key and value side by side, three times the width; forward cuts
    // them apart.
    blocks["qkv"]  = std::make_shared<Linear>(config.hidden_size, 3 * config.hidden_size, true);
    blocks["proj"] = std::make_shared<Linear>(config.hidden_size, config.hidden_size, true);
}

dade_tensor * SigVQAttention::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c   = ctx->dade_ctx;
    dade_tensor *  qkv = child<Linear>(*this, "qkv")->forward(ctx, x);
    // The division behind head_dim drops remainders, so num_heads must divide hidden_size for the
    // three slices to cover the whole projection. With width 8 and 2 heads, W is 8 and the slices
    // are 0-8, 8-16 and 16-24.
    const int64_t  W   = num_heads * head_dim;
    dade_tensor *  q   = dade_ext_slice(c, qkv, 0, 0, W, true);
    dade_tensor *  k   = dade_ext_slice(c, qkv, 0, W, 2 * W, true);
    dade_tensor *  v   = dade_ext_slice(c, qkv, 0, 2 * W, 3 * W, true);
    dade_tensor *  out = dade_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, false, 1.0f, nullptr);
    return child<Linear>(*this, "proj")->forward(ctx, out);
}

SigVQBlock::SigVQBlock(const SigVQConfig & config) {
    const int64_t H   = config.hidden_size;
    blocks["norm1"]   = std::make_shared<LayerNorm>(H, config.eps, true, true);
    blocks["norm2"]   = std::make_shared<LayerNorm>(H, config.eps, true, true);
    blocks["attn"]    = std::make_shared<SigVQAttention>(config);
    // The dotted names stand in for a nested MLP block: they give the same tensor names without a
    // class of their own.
    blocks["mlp.fc1"] = std::make_shared<Linear>(H, config.intermediate_size, true);
    blocks["mlp.fc2"] = std::make_shared<Linear>(config.intermediate_size, H, true);
}

dade_tensor * SigVQBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c  = ctx->dade_ctx;
    dade_tensor *  h  = child<LayerNorm>(*this, "norm1")->forward(ctx, x);
    // Each half normalises its input and adds the result to the unnormalised stream. The second
    // half starts from x1, so the MLP sees what attention added.
    dade_tensor *  x1 = dade_add(c, x, child<SigVQAttention>(*this, "attn")->forward(ctx, h));
    h                 = child<LayerNorm>(*this, "norm2")->forward(ctx, x1);
    h                 = child<Linear>(*this, "mlp.fc1")->forward(ctx, h);
    h                 = child<Linear>(*this, "mlp.fc2")->forward(ctx, dade_gelu_erf(c, h));
    return dade_add(c, x1, h);
}

// -- model --

SigVQModel::SigVQModel(const SigVQConfig & config) : config(config) {
    const int p = int(config.patch_size);
    // Kernel and stride are both the patch size, so each patch becomes one token.
    blocks["visual.patch_embed.proj"] =
        std::make_shared<Conv2d>(config.num_channels, config.hidden_size, std::pair<int, int>{ p, p },
                                 std::pair<int, int>{ p, p });
    for (int64_t i = 0; i < config.num_layers; ++i) {
        blocks["visual.blocks." + std::to_string(i)] = std::make_shared<SigVQBlock>(config);
    }
    blocks["vqmodel.quant_conv"] =
        std::make_shared<Conv2d>(config.hidden_size, config.codebook_dim, std::pair<int, int>{ 1, 1 });
    // Entry 1 is absent because the activation between the two layers has no weights; forward
    // applies it as SiLU.
    blocks["prior_projector.net.0.proj"] = std::make_shared<Linear>(config.prior_dim, config.prior_dim, true);
    blocks["prior_projector.net.2"]      = std::make_shared<Linear>(config.prior_dim, config.prior_dim, true);
}

void SigVQModel::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    const int64_t G        = config.grid();
    const auto    expect2d = [&](const std::string & local, int64_t ne0, int64_t ne1) {
        const TensorStorage * ts = stored(storage_map, prefix + local);
        // A tensor missing from the file passes here and is still declared below. Only one stored
        // with another shape is refused, with both shapes in the message.
        if (ts != nullptr && (ts->n_dims != 2 || ts->ne[0] != ne0 || ts->ne[1] != ne1)) {
            throw BlockLoadError("SigVQ tensor \"" + prefix + local + "\" is stored as " + shape_text(*ts) +
                                 "; this tokenizer reads it as [" + std::to_string(ne0) + ", " + std::to_string(ne1) +
                                 "]");
        }
        params[local] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, ne0, ne1);
    };
    // the codebook against the projection into its space, both as stored
    const TensorStorage * codebook = stored(storage_map, prefix + "vqmodel.quantize.embedding.weight");
    // This comparison comes before the checks against the configuration, so that a file whose own
    // parts disagree is reported by naming both tensors. The projection's output width is ne[3] of
    // its 4-D kernel, hence the test of n_dims first.
    const TensorStorage * quant    = stored(storage_map, prefix + "vqmodel.quant_conv.weight");
    if (codebook != nullptr && quant != nullptr && quant->n_dims == 4 && codebook->ne[0] != quant->ne[3]) {
        throw BlockLoadError("SigVQ codebook \"" + prefix + "vqmodel.quantize.embedding.weight\" holds codes of " +
                             std::to_string(codebook->ne[0]) + " values, but \"" + prefix +
                             "vqmodel.quant_conv.weight\" projects patches to " + std::to_string(quant->ne[3]));
    }
    // G * G rows are exactly what the taps can address, since their largest index is G * G - 1.
    expect2d("visual.embeddings.position_embedding.weight", config.hidden_size, G * G);
    expect2d("vqmodel.quantize.embedding.weight", config.codebook_dim, config.codebook_size);
    // This table must have as many rows as the codebook, because the ids found by searching the
    // codebook select rows here.
    expect2d("prior_token_embedding.weight", config.prior_dim, config.codebook_size);
}

dade_tensor * SigVQModel::resample_pos_embed(DADERunnerContext * ctx, dade_tensor * index, dade_tensor * weight) {
    dade_context * c    = ctx->dade_ctx;
    dade_tensor *  rows = dade_get_rows(c, params["visual.embeddings.position_embedding.weight"], index);
    // The weight has shape [1, T], so each looked-up row of hidden values is scaled by its patch's
    // single factor.
    return dade_mul(c, rows, weight);
}

dade_tensor * SigVQModel::encode(DADERunnerContext * ctx, dade_tensor * image,
                                 const std::array<dade_tensor *, 4> & index,
                                 const std::array<dade_tensor *, 4> & weight) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  H = config.hidden_size;

    dade_tensor * x = child<Conv2d>(*this, "visual.patch_embed.proj")->forward(ctx, image);  // [W', H', hidden, 1]
    const int64_t T = x->ne[0] * x->ne[1];
    // The convolution output has its columns first, so flattening gives token row * columns +
    // column, the order of the taps. The fixed 1 at the end allows one image only, which run
    // enforces.
    x               = dade_cont(c, dade_transpose(c, dade_reshape_3d(c, x, T, H, 1)));    // [hidden, T, 1]

    // The four weighted lookups add up to the interpolated position embedding. T must equal the
    // length of the taps, so they have to be built for this very image size.
    dade_tensor * pos = resample_pos_embed(ctx, index[0], weight[0]);
    for (size_t k = 1; k < 4; ++k) {
        pos = dade_add(c, pos, resample_pos_embed(ctx, index[k], weight[k]));
    }
    x = dade_add(c, x, dade_reshape_3d(c, pos, H, T, 1));

    for (int64_t i = 0; i < config.num_layers; ++i) {
        x = child<SigVQBlock>(*this, "visual.blocks." + std::to_string(i))->forward(ctx, x);
    }

    // a one-row image of T columns through the 1x1 projection
    x              = dade_reshape_4d(c, dade_cont(c, dade_transpose(c, x)), T, 1, H, 1);
    // A 1x1 kernel treats each position on its own, so laying the tokens out in one row changes
    // nothing in the result and spares restoring the image's rows and columns.
    x = child<Conv2d>(*this, "vqmodel.quant_conv")->forward(ctx, x);  // [T, 1, codebook_dim, 1]
    // Back to one vector per patch, [codebook_dim, T, 1], not yet normalised; compute_latents
    // returns this.
    return dade_cont(c, dade_transpose(c, dade_reshape_3d(c, x, T, config.codebook_dim, 1)));
}

dade_tensor * SigVQModel::forward(DADERunnerContext * ctx, dade_tensor * image,
                                  const std::array<dade_tensor *, 4> & index,
                                  const std::array<dade_tensor *, 4> & weight) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  z = encode(ctx, image, index, weight);
    const int64_t  T = z->ne[1];

    // With both sides at unit length the dot product is the cosine, and the largest one is also
    // the smallest distance, as |a - b|^2 = 2 - 2ab. The small constant keeps an all-zero vector
    // from dividing by zero.
    dade_tensor * codes = dade_l2_norm(c, params["vqmodel.quantize.embedding.weight"], 1e-12f);
    dade_tensor * zn    = dade_l2_norm(c, z, 1e-12f);
    dade_tensor * sim   = dade_mul_mat(c, codes, zn);  // [codebook_size, T, 1]
    // Picks the best code for each patch, giving T ids. The third dimension is 1 and is dropped
    // for the search.
    dade_tensor * ids   = dade_argmax(c, dade_reshape_2d(c, sim, config.codebook_size, T));

    // The ids read a second table of the same length. The codebook's own values serve only for the
    // search and do not flow into the output.
    dade_tensor * prior = dade_get_rows(c, params["prior_token_embedding.weight"], ids);
    prior               = dade_reshape_3d(c, prior, config.prior_dim, T, 1);
    prior               = child<Linear>(*this, "prior_projector.net.0.proj")->forward(ctx, prior);
    prior               = dade_silu(c, prior);
    return child<Linear>(*this, "prior_projector.net.2")->forward(ctx, prior);
}

// -- runner --

SigVQRunner::SigVQRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                         std::shared_ptr<DeviceResidencyManager> residency, const SigVQConfig & config) :
    DADERunner(backend, std::move(residency)),
    config(config),
    model(config),
    prefix(prefix) {
    // A file with unfitting shapes makes init throw BlockLoadError, so the runner is then never
    // constructed.
    model.init(params_ctx, tensors, prefix);
}

void SigVQRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    model.get_param_tensors(tensors, prefix);
}

void SigVQRunner::build_pos_embed_taps(int64_t rows, int64_t cols) {
    // The member function hides the free one of the same name, hence the qualified call. The
    // result is kept in the taps member, which run reads next.
    LLaDAImageTE::build_pos_embed_taps(rows, cols, config.grid(), taps);
}

dv::Tensor<float> SigVQRunner::compute(int n_threads, const dv::Tensor<float> & image) {
    return run(n_threads, image, false);
}

dv::Tensor<float> SigVQRunner::compute_latents(int n_threads, const dv::Tensor<float> & image) {
    return run(n_threads, image, true);
}

dv::Tensor<float> SigVQRunner::run(int n_threads, const dv::Tensor<float> & image, bool latents) {
    const int64_t p = config.patch_size;
    // The rank is tested before single dimensions are read. A side shorter than one patch would
    // give zero patches and empty taps.
    if (image.dim() != 4 || image.shape(2) != config.num_channels || image.shape(3) != 1 ||
        image.shape(0) < p || image.shape(1) < p) {
        LOG_ERROR("SigVQ: the image of shape %s is refused; it needs one image of %lld channels, at least %lld "
                  "pixels on each side",
                  dv::tensor_shape_to_string(image.shape()).c_str(), (long long) config.num_channels, (long long) p);
        return {};
    }
    auto get_graph = [&]() -> dade_cgraph * {
        dade_cgraph * gf = new_graph_custom(16384);
        dade_tensor * in = make_optional_input(image);
        // Dimension 1 is the height and gives the rows, dimension 0 the width and gives the
        // columns. Swapping them would go unnoticed on square images. The taps must exist before
        // the tensors below, which take their lengths from them.
        build_pos_embed_taps(image.shape(1) / p, image.shape(0) / p);
        std::array<dade_tensor *, 4> index{};
        std::array<dade_tensor *, 4> weight{};
        for (size_t k = 0; k < 4; ++k) {
            const int64_t n = int64_t(taps.index[k].size());
            index[k]        = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, n);
            weight[k]       = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, 1, n);
            // The data pointers lead into the taps member, not into locals of this lambda, so they
            // remain valid after it returns. The taps must not be rebuilt while this graph still
            // needs them.
            set_backend_tensor_data(index[k], taps.index[k].data());
            set_backend_tensor_data(weight[k], taps.weight[k].data());
        }
        DADERunnerContext ctx = get_context(gf);
        // Both results share the encoder; the latent graph simply stops before the codebook
        // search.
        dade_build_forward_expand(gf, latents ? model.encode(&ctx, in, index, weight)
                                              : model.forward(&ctx, in, index, weight));
        return gf;
    };
    // Both results have three dimensions with a last one of 1, [width, T, 1], and the rank of 3
    // keeps it.
    return restore_trailing_singleton_dims(DADERunner::compute(get_graph, n_threads, true, false), 3);
}

} // namespace LLaDAImageTE
