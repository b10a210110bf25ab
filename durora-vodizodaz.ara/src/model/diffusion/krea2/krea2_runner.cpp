// The Krea 2 runner: inputs checked, the position ids of text, image and
// reference tokens made, one graph built over Krea2Model::forward.
#include "model/diffusion/krea2/krea2_runner.h"

#include "core/log.h"

#include <utility>

namespace Krea2 {

namespace {

// Validation happens before the config reaches any member, so a bad checkpoint throws out of the
// constructor's initialiser list and no Krea2Model is ever built from unusable sizes.
Krea2Config detected(const TensorStorageMap & map, const std::string & prefix) {
    Krea2Config c = Krea2Config::detect_from_weights(map, prefix);
    c.validate();
    return c;
}

// The extents past the third of a latent, multiplied: its batch.
int64_t batch_of(const dv::Tensor<float> & t) {
    // A latent [64, 64, 16, 1] gives 65536 / 65536 = 1 and [64, 64, 16, 2] gives 2. The division
    // needs nonzero extents, so callers must rule out an empty tensor first.
    return t.dim() >= 3 ? t.numel() / (t.shape(0) * t.shape(1) * t.shape(2)) : 0;
}

} // namespace

Krea2Runner::Krea2Runner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                         const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(detected(tensor_storage_map, prefix_in)) {
    // The model takes its layer sizes from config, which the initialiser list has already filled;
    // init then registers the weights under the same prefix the sizes were detected from.
    model = std::make_unique<Krea2Model>(config);
    model->init(params_ctx, tensor_storage_map, prefix_in);
}

Krea2Runner::~Krea2Runner() = default;

void Krea2Runner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

dv::Tensor<float> Krea2Runner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("krea2: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed");
        return {};
    }
    // Static empties give both conditionals below an lvalue to bind to, so the call passes
    // references. An absent context becomes kEmpty, which the other overload refuses with a logged
    // error.
    static const dv::Tensor<float>              kEmpty;
    static const std::vector<dv::Tensor<float>> kNoRefs;
    const bool refs = params.ref_image_params.pass_to_dit && params.ref_latents != nullptr;
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty,
                   refs ? *params.ref_latents : kNoRefs, params.ref_image_params);
}

dv::Tensor<float> Krea2Runner::compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                       const dv::Tensor<float> & context,
                                       const std::vector<dv::Tensor<float>> & ref_latents,
                                       const RefImageParams & ref_params) {
    // With the default config this is 12 * 2560 = 30720 values per text token.
    const int64_t width   = config.text_layers * config.text_dim;
    std::string   problem = "";
    // Returns an empty string for a usable latent. The order matters: rank and emptiness are
    // tested before shape(2) is read, and the batch comes last because batch_of divides by the
    // first three extents.
    auto latent_problem = [&](const char * what, const dv::Tensor<float> & t) -> std::string {
        if (t.dim() == 5) {
            return std::string(what) + " " + dv::tensor_shape_to_string(t) +
                   " is five-dimensional; the model takes one latent [W, H, " + std::to_string(config.channels) +
                   ", 1]";
        }
        if (t.numel() == 0 || t.dim() < 3 || t.dim() > 4 || t.shape(2) != config.channels) {
            return std::string(what) + " " + dv::tensor_shape_to_string(t) + " is not a latent [W, H, " +
                   std::to_string(config.channels) + ", 1]";
        }
        if (batch_of(t) != 1) {
            return std::string(what) + " " + dv::tensor_shape_to_string(t) +
                   ": x->ne[3] == 1 failed (one image per call)";
        }
        return "";
    };
    problem = latent_problem("x", x);
    if (problem.empty() && (timesteps.numel() != 1 || timesteps.dim() > 4)) {
        problem = "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the image";
    }
    if (problem.empty() && (context.numel() == 0 || context.dim() > 4)) {
        problem = "the prompt context is required: !context_tensor.empty() failed";
    }
    // The second test rejects a batch: [30720, 77, 2] has 154 rows where shape(1) says 77. A plain
    // [30720, 77] passes.
    if (problem.empty() && (context.shape(0) != width || context.numel() / width != context.shape(1))) {
        problem = "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(width) + ", L, 1] (" +
                  std::to_string(config.text_layers) + " encoder layers of " + std::to_string(config.text_dim) + ")";
    }
    // Stops at the first bad reference, so the message names that index; an earlier problem skips
    // the loop altogether.
    for (size_t i = 0; problem.empty() && i < ref_latents.size(); ++i) {
        problem = latent_problem(("reference latent " + std::to_string(i)).c_str(), ref_latents[i]);
    }
    // Bad input is reported by a log line and an empty tensor, not an exception, so callers must
    // test the result.
    if (!problem.empty()) {
        LOG_ERROR("krea2: %s", problem.c_str());
        return {};
    }
    // The lambda holds the arguments by reference and must not outlive this call.
    auto result = DADERunner::compute([&]() { return build_graph(x, timesteps, context, ref_latents, ref_params); },
                                      n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * Krea2Runner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                       const dv::Tensor<float> & context,
                                       const std::vector<dv::Tensor<float>> & ref_latents,
                                       const RefImageParams & ref_params) {
    dade_cgraph * gf   = new_graph_custom(65536);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    DADE_ASSERT(x_in->ne[3] == 1);
    DADE_ASSERT(!context.empty());
    dade_tensor *              c_in = make_optional_input(context);
    std::vector<dade_tensor *> refs;
    // The order of refs is kept, since the position ids and the model's forward both walk this
    // same list.
    for (const dv::Tensor<float> & r : ref_latents) {
        refs.push_back(make_optional_input(r));
    }

    const int       bs = int(x_in->ne[3]);
    const int       L  = int(c_in->ne[1]);
    const int       p  = config.patch_size;
    Rope::Embedding e;
    e.batch_size            = bs;
    // Set before the image and reference ids are generated, because those calls are handed
    // e.positions and the text tokens come first in the stream.
    e.positions.token_count = L;
    // Rows must follow the token order text, image, references. Height (ne[1]) goes in before
    // width (ne[0]); a 128 x 128 latent with patch 2 makes 64 * 64 = 4096 image rows after the L
    // text rows.
    Rope::Ids ids = Rope::concat_ids(Rope::gen_flux_txt_ids(bs, L, 3, {}),
                                     Rope::gen_flux_img_ids(int(x_in->ne[1]), int(x_in->ne[0]), p, bs, 3, 0, 0, 0,
                                                            false, &e.positions),
                                     bs);
    if (!refs.empty()) {
        ids = Rope::concat_ids(ids,
                               Rope::gen_refs_ids(p, bs, 3, 1, refs, ref_params.ref_index_mode, 1.0f, false, 0,
                                                  &e.positions),
                               bs);
    }
    // Copied before the move below leaves ids unusable.
    last_ids = ids;
    e.ids    = std::move(ids);
    // One theta for each of the three id axes. The default axis widths 32 + 48 + 48 add up to the
    // rope_dim of 128, the head width 6144 / 48.
    e.values = Rope::embed_nd(e.ids, bs, std::vector<float>(3, config.theta), config.axes_dim, e.layout,
                              &e.frequencies);
    // e is given away here, so its ids, values and positions must be complete by now.
    dade_tensor * pe = rope_pe_input(std::move(e), config.rope_dim, pe_table);

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model->forward(&ctx, x_in, t_in, c_in, pe, refs, ref_params.force_ref_timestep_zero);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace Krea2
