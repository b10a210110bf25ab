// The PixelDiT runner: the inputs bound, the four position tables of the
// padded image made, one graph over PixelDiT::forward.
#include "model/diffusion/pid/pid_runner.h"

#include "core/log.h"

#include <utility>

namespace Pid {

// Runs the model for one evaluation: parameters are set up at construction, and each compute call
// checks its inputs and builds a graph over them. This constructor reads the configuration from
// the weights and delegates to the one that takes it ready-made. The compute that takes diffusion
// parameters extracts the latent and sigma and calls the one that takes tensors, which validates
// shapes and hands build_graph to the base runner. Both report bad input by logging an error and
// returning an empty tensor.
PiDRunner::PiDRunner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix_in,
                     std::shared_ptr<DeviceResidencyManager> residency) :
    PiDRunner(backend, map, prefix_in, std::move(residency), PixelDiTConfig::detect_from_weights(map, prefix_in)) {}

PiDRunner::PiDRunner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix_in,
                     std::shared_ptr<DeviceResidencyManager> residency, const PixelDiTConfig & c) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(c),
    model(c) {
    // The model's block tree must be complete before init, which is why it is built from the
    // configuration in the initializer list.
    model.init(params_ctx, map, prefix_in);
}

PiDRunner::~PiDRunner() = default;

void PiDRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model.get_param_tensors(tensors, p);
}

dv::Tensor<float> PiDRunner::compute(int n_threads, const DiffusionParams & diffusion_params) {
    DADE_ASSERT(diffusion_params.x != nullptr);
    DADE_ASSERT(diffusion_params.timesteps != nullptr);
    DADE_ASSERT(diffusion_params.context != nullptr);
    if (diffusion_params.ref_latents == nullptr || diffusion_params.ref_latents->empty()) {
        LOG_ERROR("pid: the LQ latent is required: the evaluation has no reference latent");
        return {};
    }
    // The flow schedule's timestep is sigma · 1000; the gates close as the
    // noise rises, so they need the step's own level.
    const dv::Tensor<float> & t = *diffusion_params.timesteps;
    // A timestep of 500 gives sigma 0.5. Only the first timestep is used, so all images of a batch
    // share one noise level; an empty tensor gives 0 here and is then rejected by the check in the
    // other overload.
    const float sigma = t.numel() > 0 ? t.data()[0] / 1000.0f : 0.0f;
    return compute(n_threads, *diffusion_params.x, t, *diffusion_params.context, diffusion_params.ref_latents->front(),
                   dv::Tensor<float>::from_vector({ sigma }));
}

dv::Tensor<float> PiDRunner::compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                     const dv::Tensor<float> & context, const dv::Tensor<float> & lq_latent,
                                     const dv::Tensor<float> & sigma) {
    std::string problem;
    // The rank is tested before the axis is read, so shape(2) is evaluated only for tensors that
    // have a third axis. The chain stops at the first mismatch, and only that one is logged.
    if (x.dim() < 3 || x.dim() > 5 || x.shape(2) != config.in_channels) {
        problem = "x " + dv::tensor_shape_to_string(x) + " is not an image [W, H, " +
                  std::to_string(config.in_channels) + ", N]";
    } else if (context.dim() < 1 || context.dim() > 5 || context.shape(0) != config.context_dim) {
        problem = "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(config.context_dim) +
                  ", L, N]";
    } else if (lq_latent.dim() < 3 || lq_latent.dim() > 5 || lq_latent.shape(2) != config.lq_latent_channels) {
        problem = "LQ latent " + dv::tensor_shape_to_string(lq_latent) + " is not [Wl, Hl, " +
                  std::to_string(config.lq_latent_channels) + ", N]";
    } else if (sigma.numel() != 1 || timesteps.numel() < 1 || timesteps.dim() > 5) {
        problem = "sigma " + dv::tensor_shape_to_string(sigma) + " must hold one value and timesteps " +
                  dv::tensor_shape_to_string(timesteps) + " one or more";
    }
    if (!problem.empty()) {
        LOG_ERROR("pid: %s", problem.c_str());
        return {};
    }
    auto result = DADERunner::compute([&]() { return build_graph(x, timesteps, context, lq_latent, sigma); },
                                      n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * PiDRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                     const dv::Tensor<float> & context, const dv::Tensor<float> & lq_latent,
                                     const dv::Tensor<float> & sigma) {
    dade_cgraph * gf    = new_graph_custom(196608);
    dade_tensor * x_in  = make_optional_input(x);
    dade_tensor * t_in  = make_optional_input(timesteps);
    dade_tensor * c_in  = make_optional_input(context);
    dade_tensor * lq_in = make_optional_input(lq_latent);
    dade_tensor * s_in  = make_optional_input(sigma);

    const int32_t p  = int32_t(config.patch_size);
    const int32_t W  = int32_t(x_in->ne[0]), H = int32_t(x_in->ne[1]);
    // The outer modulo turns a full patch of padding into none: width 1000 with p 16 gets 8 more
    // and becomes 1008, or 63 patches, while 1024 stays as it is.
    const int32_t Wp = W + (p - W % p) % p, Hp = H + (p - H % p) % p;
    const int64_t h = Hp / p, w = Wp / p;
    // Rotary tables are sized per head: 1536 / 24 = 64 at the patch level and 1152 / 16 = 72 at
    // the pixel level, so the two levels need separate tables over the same grid.
    const int64_t head = config.hidden_size / config.num_heads;
    const int64_t L    = text_rows(c_in->ne[1]);
    const int64_t pix  = config.pixel_attn_dim / config.pixel_attn_heads;

    auto input = [&](std::vector<float> & table, std::vector<float> values, int64_t ne0, int64_t ne1, int64_t ne2,
                     int64_t ne3) {
        // The values move into storage that outlives this lambda before their address is handed
        // on; a pointer into the by-value parameter would dangle once it returns.
        table           = std::move(values);
        dade_tensor * t = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, ne0, ne1, ne2, ne3);
        set_backend_tensor_data(t, table.data());
        return t;
    };
    // One row per patch of the padded grid, in the same h · w count as the image tokens, each
    // holding head / 2 matrices of 2 x 2.
    dade_tensor * ppe = input(patch_pe, finish_rope_pe(make_rope_2d(h, w, head, 10000.0f, 16.0f, config.rope_base_h,
                                                                    config.rope_base_w)),
                              2, 2, head / 2, h * w);
    dade_tensor * tpe = input(text_pe, make_rope_1d(L, head, config.rope_theta), 2, 2, head / 2, L);
    // Unlike the rotary tables, this one has a row for every padded pixel, because
    // PixelTokenEmbedder adds it before cutting the image into patches.
    dade_tensor * pos = input(pixel_pos, make_pixel_abs_pos(Hp, Wp, config.pixel_dim), config.pixel_dim,
                              int64_t(Hp) * Wp, 1, 1);
    dade_tensor * xpe = input(pixel_pe, finish_rope_pe(make_rope_2d(h, w, pix, 10000.0f, 16.0f, config.rope_base_h,
                                                                    config.rope_base_w)),
                              2, 2, pix / 2, h * w);
    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model.forward(&ctx, x_in, t_in, c_in, lq_in, s_in, ppe, tpe, pos, xpe);
    // Expanding from the output adds every operation it depends on, so nothing else has to be
    // registered in the graph here.
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace Pid
