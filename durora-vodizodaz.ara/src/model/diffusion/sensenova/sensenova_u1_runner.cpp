// The SenseNova U1.5 runner: the prompt prefix computed once per distinct
// prompt (at most two held, the guided run's two prompts), then one step
// graph per evaluation over the image tokens alone, its decoded picture
// turned into the step's output.
#include "model/diffusion/sensenova/sensenova_u1.h"

#include "core/log.h"

#include <math.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace SenseNovaU1 {

namespace {

// Runs the model in two stages: a prefix graph that fills the cache with the prompt's keys and
// values, and a step graph that reads them for one timestep. The public compute checks its inputs,
// makes sure the prefix exists and only then builds the step, because the step's attention asserts
// on missing entries. The set of hashes, the ids behind them and the runner cache describe the
// same prompts and are cleared together. Input arrays live in members, so the pointers given to
// the graph outlast the functions that build it.
SenseNovaU1Config detected(const TensorStorageMap & map, const std::string & prefix) {
    SenseNovaU1Config c       = SenseNovaU1Config::detect_from_weights(map, prefix);
    const std::string problem = c.problem();
    if (!problem.empty()) {
        throw std::runtime_error("SenseNova U1.5: no model can be built from these weights: " + problem);
    }
    return c;
}

} // namespace

SenseNovaU1Runner::SenseNovaU1Runner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix,
                                     std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix, std::move(residency)),
    config(detected(map, prefix)) {
    // config was checked in the initializer list, so weights with impossible sizes throw before a
    // block is created.
    model = std::make_shared<SenseNovaU1Model>(config);
    model->init(params_ctx, map, prefix);
}

void SenseNovaU1Runner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

dv::Tensor<float> SenseNovaU1Runner::compute(int n_threads, const DiffusionParams & params) {
    // Absent inputs are caller errors and assert, unlike unsuitable sizes, which the overload
    // below logs and answers with an empty tensor.
    DADE_ASSERT(params.x != nullptr);
    DADE_ASSERT(params.timesteps != nullptr);
    const SenseNovaU1Extra * extra = std::get_if<SenseNovaU1Extra>(&params.extra);
    DADE_ASSERT(extra != nullptr);
    DADE_ASSERT(extra->input_ids != nullptr);
    return compute(n_threads, *params.x, *params.timesteps, *extra->input_ids);
}

dv::Tensor<float> SenseNovaU1Runner::compute(int n_threads, const dv::Tensor<float> & x,
                                             const dv::Tensor<float> & timesteps, const dv::Tensor<int> & input_ids) {
    // Sizes the graph cannot serve are refused here, with what was given,
    // instead of ending the worker in a shape check.
    const int64_t stride = config.image_token_stride();
    std::string   problem;
    // The dimension count and the empty case are tested first: the branches after this one read
    // shape(2) and divide by the sides.
    if (x.dim() < 3 || x.dim() > 5 || x.numel() == 0) {
        problem = "x " + dv::tensor_shape_to_string(x) + " is not an image [W, H, " +
                  std::to_string(config.in_channels) + ", 1]";
    } else if (x.shape(2) != config.in_channels || x.numel() / (x.shape(0) * x.shape(1) * x.shape(2)) != 1) {
        problem = "x " + dv::tensor_shape_to_string(x) + " is not one image of " + std::to_string(config.in_channels) +
                  " channels";
    } else if (x.shape(0) % stride != 0 || x.shape(1) % stride != 0) {
        problem = "image " + std::to_string(x.shape(0)) + " x " + std::to_string(x.shape(1)) +
                  ": both sides must be multiples of " + std::to_string(stride) + " pixels";
    } else if (timesteps.numel() != 1 || timesteps.dim() > 5) {
        problem = "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the image";
    } else if (input_ids.numel() == 0 || input_ids.dim() > 5) {
        problem = "the prompt's ids are required (one to five dimensions, at least one id)";
    } else {
        const int * ids = input_ids.data();
        for (int64_t i = 0; i < input_ids.numel(); ++i) {
            // An id selects a row of the embedding table, so the valid range is 0 to vocab_size -
            // 1. The first bad id ends the search.
            if (ids[i] < 0 || ids[i] >= config.vocab_size) {
                problem = "prompt id " + std::to_string(ids[i]) + " at " + std::to_string(i) +
                          " is outside the token table of " + std::to_string(config.vocab_size) + " rows";
                break;
            }
        }
    }
    if (!problem.empty()) {
        LOG_ERROR("SenseNova U1.5: %s", problem.c_str());
        return {};
    }
    std::string key;
    if (!ensure_prefix_cache(n_threads, input_ids, &key)) {
        return {};
    }
    // The prompt's length becomes the time position of the image tokens.
    const int64_t n      = input_ids.numel();
    auto          result = DADERunner::compute([&]() { return build_graph(x, timesteps, key, n); }, n_threads, false,
                                               false);
    // Gives the output as many dimensions as the caller's x had, so a [W, H, C] input is not
    // answered with a trailing batch axis.
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

bool SenseNovaU1Runner::ensure_prefix_cache(int n_threads, const dv::Tensor<int> & input_ids,
                                            std::string * prefix_key_out) {
    const size_t         n = size_t(input_ids.numel());
    // A copy of the ids, kept to tell a true match from a hash collision and moved into
    // cached_prefix_ids on success.
    std::vector<int32_t> ids(input_ids.data(), input_ids.data() + n);
    const uint64_t       h = prompt_hash(ids.data(), n);
    *prefix_key_out        = prefix_key(h);
    const std::string first_entry = *prefix_key_out + ".0.k";
    // Both records must agree: a listed hash whose tensors are gone from the runner cache is
    // computed again. The first layer's key stands for the whole prefix.
    if (cached_prefixes.count(h) != 0 && runner_cache.get(first_entry) != nullptr) {
        auto it = cached_prefix_ids.find(h);
        if (it != cached_prefix_ids.end() && it->second == ids) {
            return true;
        }
        // Another prompt under the same hash: its entries carry the key this
        // prompt needs, so they go before this one is computed.
        LOG_WARN("SenseNova U1.5: prompt hash %llu names another prompt's prefix; recomputing",
                 (unsigned long long) h);
        free_cache_ctx_and_buffer();
        cached_prefixes.clear();
        cached_prefix_ids.clear();
    }
    // Everything is dropped at once instead of evicting one entry. With A and B held, alternating
    // between them computes nothing, while a third prompt C clears both and is then held alone.
    if (cached_prefixes.size() >= 2) {
        free_cache_ctx_and_buffer();
        cached_prefixes.clear();
        cached_prefix_ids.clear();
    }
    // Counted before the result is known, so failed runs are included.
    ++prefix_computations;
    auto result = DADERunner::compute([&]() { return build_prefix_graph(input_ids, *prefix_key_out); }, n_threads,
                                      false, true);
    if (!result) {
        LOG_ERROR("SenseNova U1.5 prefix cache computation failed");
        return false;
    }
    // Recorded only after success, so a failed prefix is tried again on the next call.
    cached_prefixes.insert(h);
    cached_prefix_ids[h] = std::move(ids);
    return true;
}

dade_cgraph * SenseNovaU1Runner::build_prefix_graph(const dv::Tensor<int> & input_ids, const std::string & key) {
    dade_cgraph * gf = new_graph_custom(327680);
    const int64_t n  = input_ids.numel();
    ids_data.assign(input_ids.data(), input_ids.data() + n);
    dade_tensor * ids = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, n);
    set_backend_tensor_data(ids, ids_data.data());

    position_t_data.resize(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
        position_t_data[size_t(i)] = int32_t(i);
    }
    // Text moves along the time axis alone. Row and column 0 mean a rotation by zero, which leaves
    // those channels unchanged.
    position_h_data.assign(size_t(n), 0);
    position_w_data.assign(size_t(n), 0);
    auto positions = [&](const char * name, std::vector<int32_t> & data) {
        dade_tensor * t = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, n);
        dade_set_name(t, name);
        set_backend_tensor_data(t, data.data());
        return t;
    };
    dade_tensor * pt = positions("snu15.prefix.position_t", position_t_data);
    dade_tensor * ph = positions("snu15.prefix.position_h", position_h_data);
    dade_tensor * pw = positions("snu15.prefix.position_w", position_w_data);

    // Causal mask, added to the scores: row r is the querying token and may see columns 0 to r.
    // For three tokens, row 0 is 0, -inf, -inf and row 1 is 0, 0, -inf. Its size grows with the
    // square of the prompt.
    mask_data.assign(size_t(n * n), 0.0f);
    for (int64_t r = 0; r < n; ++r) {
        for (int64_t c = r + 1; c < n; ++c) {
            mask_data[size_t(r * n + c)] = -std::numeric_limits<float>::infinity();
        }
    }
    dade_tensor * mask = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, n, n);
    dade_set_name(mask, "snu15.prefix.attention_mask");
    set_backend_tensor_data(mask, mask_data.data());

    // The graph is passed along because Attention adds nodes to it directly in this branch.
    DADERunnerContext ctx = get_context(gf);
    auto              tm  = model->text_model();
    dade_tensor *     e   = tm->embed(&ctx, ids);
    dade_tensor *     out = tm->forward(&ctx, e, pt, ph, pw, mask, Branch::Understanding, key);
    // The hidden state itself is not used afterwards. It serves as the root that pulls every layer
    // into the graph, while the useful results are the keys and values cached on the way.
    dade_build_forward_expand(gf, out);
    return gf;
}

dade_cgraph * SenseNovaU1Runner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                             const std::string & key, int64_t prefix_len) {
    dade_cgraph * gf   = new_graph_custom(327680);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    DADE_ASSERT(x_in->ne[3] == 1);
    DADE_ASSERT(x_in->ne[0] % config.image_token_stride() == 0);
    DADE_ASSERT(x_in->ne[1] % config.image_token_stride() == 0);
    // An image of 1024 x 768 gives 64 x 48 patches, 32 x 24 merged tokens and n_img = 768.
    const int64_t pw = x_in->ne[0] / config.patch_size, ph = x_in->ne[1] / config.patch_size;
    const int64_t tw = pw / config.merge_size, th = ph / config.merge_size;
    const int64_t n_img = tw * th;

    vision_position_x_data.resize(size_t(pw * ph));
    vision_position_y_data.resize(size_t(pw * ph));
    // One position per patch, column fastest, matching how VisionEmbeddings flattens the grid:
    // with pw = 64, patch 130 is row 2, column 2.
    for (int64_t i = 0; i < pw * ph; ++i) {
        vision_position_y_data[size_t(i)] = int32_t(i / pw);
        vision_position_x_data[size_t(i)] = int32_t(i % pw);
    }
    auto input = [&](const char * name, std::vector<int32_t> & data) {
        dade_tensor * t = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, int64_t(data.size()));
        dade_set_name(t, name);
        set_backend_tensor_data(t, data.data());
        return t;
    };
    dade_tensor * vx = input("snu15.vision.position_x", vision_position_x_data);
    dade_tensor * vy = input("snu15.vision.position_y", vision_position_y_data);

    DADERunnerContext ctx = get_context(nullptr);
    dade_context *    c   = ctx.dade_ctx;
    dade_tensor *     h   = model->vision_embeddings()->forward(&ctx, x_in, vx, vy);
    dade_tensor *     te  = model->timestep_embedder()->forward(&ctx, t_in);
    // The embedding has a token axis of 1, so the same vector is added to every image token.
    h                     = dade_add(c, h, dade_reshape_3d(c, te, config.hidden_size, 1, 1));
    if (config.has_noise_scale_embedder) {
        noise_scale_data = { config.noise_scale(n_img) };
        dade_tensor * sc = dade_new_tensor_1d(compute_ctx, DADE_TYPE_F32, 1);
        dade_set_name(sc, "snu15.noise_scale");
        set_backend_tensor_data(sc, noise_scale_data.data());
        dade_tensor * e = model->noise_scale_embedder()->forward(&ctx, sc);
        h               = dade_add(c, h, dade_reshape_3d(c, e, config.hidden_size, 1, 1));
    }

    // The image tokens all share one time position, the one right after the prompt: 20 ids occupy
    // 0 to 19 and the whole image sits at 20. The vectors are the ones the prefix graph used,
    // which has finished by the time this runs.
    position_t_data.assign(size_t(n_img), int32_t(prefix_len));
    position_h_data.resize(size_t(n_img));
    position_w_data.resize(size_t(n_img));
    // These count merged tokens, not patches as above: with tw = 32, token 70 is row 2, column 6.
    for (int64_t j = 0; j < n_img; ++j) {
        position_h_data[size_t(j)] = int32_t(j / tw);
        position_w_data[size_t(j)] = int32_t(j % tw);
    }
    dade_tensor * pt = input("snu15.image.position_t", position_t_data);
    dade_tensor * ph_in = input("snu15.image.position_h", position_h_data);
    dade_tensor * pw_in = input("snu15.image.position_w", position_w_data);

    // No mask: each image token sees the whole prompt and the whole image, not just the tokens
    // before it. The key must be the one the prefix was cached under.
    dade_tensor * out = model->text_model()->forward(&ctx, h, pt, ph_in, pw_in, nullptr, Branch::Generation, key);
    // Unfolds the tokens into their grid and moves the width behind it, giving the [tw, th,
    // hidden_size, 1] the pixel decoder takes.
    out = dade_cont(c, dade_permute(c, dade_reshape_4d(c, out, config.hidden_size, tw, th, x_in->ne[3]), 2, 0, 1, 3));
    dade_tensor * pred = model->pixel_decoder()->forward(&ctx, out);

    // Read while building and fixed into the graph as a constant, so a graph is valid for this
    // timestep alone.
    const float   factor = config.output_factor(timesteps.data()[0]);
    // The decoded picture minus the noisy input, divided by the time left. At t = 0.75 the factor
    // is 4, so a pixel decoded as 0.5 from an input of 0.1 yields 1.6.
    dade_tensor * result = dade_scale(c, dade_sub(c, pred, x_in), factor);
    dade_build_forward_expand(gf, result);
    return gf;
}

} // namespace SenseNovaU1
