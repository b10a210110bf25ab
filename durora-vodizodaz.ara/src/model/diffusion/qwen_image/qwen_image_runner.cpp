// The Qwen Image runner: configuration, model arguments and one graph per
// evaluation.
#include "model/diffusion/qwen_image/qwen_image_runner.h"

#include "core/log.h"
#include "core/util.h"

#include <algorithm>

namespace Qwen {

QwenImageRunner::QwenImageRunner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix_in,
                                 ModelVersion version_in, std::shared_ptr<DeviceResidencyManager> residency,
                                 const char * model_args) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(QwenImageConfig::detect_from_weights(map, prefix_in)),
    version(version_in) {
    // Has to come before init_model: the model takes its own copy of the configuration when it is
    // built, so a later change of zero_cond_t would reach the runner's selector but not the
    // model's blocks.
    parse_model_args(model_args);
    init_model(map, prefix_in);
}

QwenImageRunner::QwenImageRunner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix_in,
                                 const QwenImageConfig & config_in, ModelVersion version_in,
                                 std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(config_in),
    version(version_in) {
    init_model(map, prefix_in);
}

void QwenImageRunner::parse_model_args(const char * model_args) {
    for (const auto & [key, value] : parse_key_value_args(model_args, "model arg")) {
        // Other keys are passed over without a message. A value that does not parse as a boolean
        // is logged and leaves the detected setting in place.
        if (key != "qwen_image_zero_cond_t") {
            continue;
        }
        bool v = false;
        if (parse_strict_bool(value, v)) {
            // an argument switches the behaviour on, never off
            config.zero_cond_t = config.zero_cond_t || v;
        } else {
            LOG_WARN("ignoring invalid Qwen Image model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
}

void QwenImageRunner::init_model(const TensorStorageMap & map, const std::string & p) {
    // Set before the model is built, since the flag decides whether the extra embedding table is
    // created and its weights are looked for.
    if (version == VERSION_QWEN_IMAGE_LAYERED) {
        config.use_addition_t_cond = true;
    }
    model = std::make_unique<QwenImageModel>(config);
    model->init(params_ctx, map, p);
}

void QwenImageRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

dv::Tensor<float> QwenImageRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "diffusion_params.x != nullptr");
    }
    if (params.timesteps == nullptr) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "diffusion_params.timesteps != nullptr");
    }
    // A missing prompt encoding turns into an empty tensor, which build_graph then refuses with an
    // abort. Missing references, or references not meant for the transformer, become an empty
    // list, and the graph is built from the latent alone.
    static const dv::Tensor<float>              kEmpty;
    static const std::vector<dv::Tensor<float>> kNoRefs;
    const bool refs = params.ref_image_params.pass_to_dit && params.ref_latents != nullptr;
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty,
                   refs ? *params.ref_latents : kNoRefs, params.ref_image_params.ref_index_mode);
}

dv::Tensor<float> QwenImageRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                           const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                           const std::vector<dv::Tensor<float>> & refs, Rope::RefIndexMode mode) {
    // The selector covers one frame of tokens, and without the extra
    // condition the model reads the batch from the channel extent: either
    // graph would be malformed, so such a latent is refused before one is
    // built.
    if (x.dim() == 5 && config.zero_cond_t) {
        LOG_ERROR("qwen_image: a five-dimensional latent cannot take the timestep-0 modulation (zero_cond_t)");
        return {};
    }
    if (x.dim() == 5 && !config.use_addition_t_cond) {
        LOG_ERROR("qwen_image: a five-dimensional latent needs the extra timestep condition of Qwen Image Layered");
        return {};
    }
    auto result = DADERunner::compute([&]() { return build_graph(x, timesteps, context, refs, mode); }, n_threads,
                                      false, false);
    // Brings the result back to the number of dimensions x came with, so the caller can combine it
    // with the latent.
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * QwenImageRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                           const dv::Tensor<float> & context,
                                           const std::vector<dv::Tensor<float>> & refs, Rope::RefIndexMode mode) {
    dade_cgraph * gf   = new_graph_custom(20480);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    dade_tensor * c_in = make_optional_input(context);
    std::vector<dade_tensor *> ref_in;
    for (const dv::Tensor<float> & r : refs) {
        ref_in.push_back(make_optional_input(r));
    }
    if (!(x_in->ne[3] == 1 || x.dim() == 5)) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "x->ne[3] == 1 || x_tensor.dim() == 5");
    }
    if (context.empty()) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "!context_tensor.empty()");
    }

    // A five-dimensional latent is [W, H, T, C, N] on the host. The graph tensor has four extents
    // and the last one holds C · N, so frames and batch are read from the host shape here.
    const int frames = x.dim() == 5 ? int(x.shape(2)) : 1;
    const int batch  = x.dim() == 5 ? int(x.shape(4)) : int(x_in->ne[3]);

    dade_tensor * addition = nullptr;
    if (version == VERSION_QWEN_IMAGE_LAYERED) {
        // Every batch entry gets condition 0, the first row of the extra embedding table. The
        // vector is a member because the input tensor is given a pointer to its data. The layered
        // version also overrides the caller's reference index mode.
        addition_t_cond_values.assign(size_t(batch), 0);
        addition = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, batch);
        set_backend_tensor_data(addition, addition_t_cond_values.data());
        mode = Rope::RefIndexMode::DECREASE;
    }

    const int p     = config.patch_size;
    const int H     = int(x_in->ne[1]);
    const int W     = int(x_in->ne[0]);
    // Rounds to the nearest patch count, which for the default patch size of 2 is rounding up: H =
    // 5 gives (5 + 1) / 2 = 3. This has to agree with the padded grid in the model, or positions
    // and tokens would differ in number.
    const int h_len = (H + p / 2) / p;
    const int w_len = (W + p / 2) / p;
    const int L_txt = int(c_in->ne[1]);

    Rope::Embedding e;
    e.batch_size            = batch;
    e.positions.token_count = L_txt;
    // Text positions start at half the longer image side and run on by one per token, equal on all
    // three axes. A 64 × 48 patch grid gives s = 32, so the first three tokens sit at 32, 33 and
    // 34.
    const int s             = std::max(h_len, w_len) / 2;
    Rope::Ids text;
    text.reserve(size_t(batch) * size_t(L_txt));
    for (int b = 0; b < batch; ++b) {
        for (int j = 0; j < L_txt; ++j) {
            const float v = float(s) + float(j);
            text.push_back({ v, v, v });
        }
    }
    // Text, then image, then references is the order in which the model lines up its tokens: the
    // attention puts text first, and the model appends reference tokens to the image's. A
    // different order here would give tokens the wrong positions.
    Rope::Ids ids = Rope::concat_ids(text, Rope::gen_vid_ids(frames, H, W, 1, p, p, batch, 0, true, &e.positions),
                                     batch);
    if (!ref_in.empty()) {
        const int start = mode == Rope::RefIndexMode::DECREASE ? 0 : 1;
        ids             = Rope::concat_ids(
            ids, Rope::gen_refs_ids(p, batch, 3, start, ref_in, mode, 1.0f, true, 0, &e.positions), batch);
    }
    // Copied before the move on the next line empties ids; from there on e.ids holds the positions
    // and the rotary values are computed from it.
    last_ids = ids;
    e.ids    = std::move(ids);
    e.values = Rope::embed_nd(e.ids, batch, std::vector<float>(3, float(config.theta)), config.axes_dim,
                              e.layout, &e.frequencies);
    dade_tensor * pe = rope_pe_input(std::move(e), config.axes_dim_sum, pe_table);

    dade_tensor * modulate_index = nullptr;
    if (config.zero_cond_t) {
        int64_t ones = 0;
        for (const dade_tensor * r : ref_in) {
            ones += ((r->ne[1] + p / 2) / p) * ((r->ne[0] + p / 2) / p);
        }
        // One entry per image-stream token: 0 for the generated image, 1 for references, in token
        // order. A 64 × 64 latent with one 64 × 64 reference and patch size 2 gives 1024 zeros
        // followed by 1024 ones. The values are floats because the blocks multiply by them.
        modulate_index_values.assign(size_t(h_len) * size_t(w_len), 0.0f);
        if (ones > 0) {
            modulate_index_values.insert(modulate_index_values.end(), size_t(ones), 1.0f);
        }
        // Created after the ones are inserted: the insertion changes the length and may move the
        // vector's storage, and the tensor needs the final size and address.
        modulate_index = dade_new_tensor_1d(compute_ctx, DADE_TYPE_F32, int64_t(modulate_index_values.size()));
        set_backend_tensor_data(modulate_index, modulate_index_values.data());
    }

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model->forward(&ctx, x_in, t_in, addition, c_in, pe, ref_in, modulate_index);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace Qwen
