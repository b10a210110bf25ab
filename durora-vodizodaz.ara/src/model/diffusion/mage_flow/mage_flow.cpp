// MageFlow's timestep projection, position ids and runner.
#include "model/diffusion/mage_flow/mage_flow.h"

#include "core/dade_extend.h"

#include <cmath>
#include <utility>

namespace Rope {

namespace {

// bs copies of the h x w grid at `index`, rows and columns counted from
// -ceil(h/2) and -ceil(w/2).
Ids mage_flow_grid(int h, int w, int bs, int index, PositionLayout & layout) {
    // The layout records the grid once per call, outside the batch loop, while the ids below are
    // repeated for each of the bs copies.
    layout.append_image(h, w, 1, 1.0f, 1.0f);
    Ids rows;
    rows.reserve(size_t(bs) * size_t(h) * size_t(w));
    for (int b = 0; b < bs; ++b) {
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                // h - h / 2 is h / 2 rounded up: a height of 5 gives rows -3 to 1, a height of 4
                // gives -2 to 1. Columns work the same way.
                rows.push_back({ float(index), float(r - (h - h / 2)), float(c - (w - w / 2)) });
            }
        }
    }
    return rows;
}

} // namespace

// Ids are joined as text, image, then references in list order. The layout is filled in the same
// order, with the text count set before the first grid is appended, so a new token group has to go
// into both at the same place.
Embedding gen_mage_flow_pe(int h, int w, int bs, int context_len, const std::vector<dade_tensor *> & ref_latents,
                           int theta, const std::vector<int32_t> & axes_dim) {
    Embedding e;
    e.batch_size            = bs;
    e.positions.token_count = context_len;
    Ids ids = concat_ids(gen_flux_txt_ids(bs, context_len, 3, {}), mage_flow_grid(h, w, bs, 0, e.positions), bs);
    for (size_t k = 0; k < ref_latents.size(); ++k) {
        const dade_tensor * r = ref_latents[k];
        // The width is ne[0] and the height ne[1]. Index 0 belongs to the image itself, so the
        // first reference takes 1. Each latent element is one token, so no patch size enters.
        ids = concat_ids(ids, mage_flow_grid(int(r->ne[1]), int(r->ne[0]), bs, int(k) + 1, e.positions), bs);
    }
    e.ids    = std::move(ids);
    // The ids are read from e.ids because the local vector has just been moved from. The three
    // axes share one theta.
    e.values = embed_nd(e.ids, bs, std::vector<float>(3, float(theta)), axes_dim, e.layout, &e.frequencies);
    return e;
}

} // namespace Rope

namespace MageFlow {

// The round trip drops the low mantissa bits: 0.1 comes back as 0.10009765625.
float bf16_round(float v) {
    return dade_bf16_to_fp32(dade_fp32_to_bf16(v));
}

// -- timestep projection --

MageFlowTimestepProjEmbeddings::MageFlowTimestepProjEmbeddings(int64_t embedding_dim) :
    Qwen::QwenTimestepProjEmbeddings(embedding_dim, false) {
    // -ln 10000 and 1/128 in single precision, multiplied left to right
    const float log_base = -9.2103405f;
    for (int i = 0; i < TIMESTEP_DIM / 2; ++i) {
        // The frequencies fall from 1 at i = 0 towards 1/10000: i = 64 gives exp(-4.605), about
        // 0.01, stored as 0.010009765625. Regrouping the product can change the last bit before
        // rounding, and so the stored value.
        const float exponent = (float(i) * log_base) * 0.0078125f;
        frequencies[size_t(i)] = bf16_round(std::exp(exponent));
    }
}

// Has to run before forward() for the same timesteps, since forward() checks the size of this
// buffer and hands its address to the graph input. A later call overwrites the rows and may move
// them.
void MageFlowTimestepProjEmbeddings::prepare(const std::vector<float> & timesteps) {
    const size_t half = TIMESTEP_DIM / 2;
    timesteps_proj.assign(TIMESTEP_DIM * timesteps.size(), 0.0f);
    for (size_t i = 0; i < timesteps.size(); ++i) {
        // Rounding happens on the scaled value, before the factor 1000 is put back: timestep 333
        // becomes 0.33203125, so at frequency 1 the angle is 332.03125 and not 333. Dropping the
        // division and the later factor as a pair would change the result.
        const float t   = bf16_round(timesteps[i] / 1000.0f);
        float *     row = timesteps_proj.data() + TIMESTEP_DIM * i;
        for (size_t j = 0; j < half; ++j) {
            const float a = (frequencies[j] * t) * 1000.0f;
            row[j]        = bf16_round(std::cos(a));
            row[half + j] = bf16_round(std::sin(a));
        }
    }
}

dade_tensor * MageFlowTimestepProjEmbeddings::forward(DADERunnerContext * ctx, dade_tensor * timesteps,
                                                      dade_tensor * addition_t_cond) {
    // The base class is constructed with its additional condition switched off, so a tensor here
    // would have nothing to act on.
    DADE_ASSERT(addition_t_cond == nullptr);
    // Catches a graph built without a matching prepare(): two timesteps need 512 prepared floats.
    DADE_ASSERT(timesteps_proj.size() == static_cast<size_t>(TIMESTEP_DIM * dade_nelements(timesteps)));
    dade_tensor * proj = dade_new_tensor_2d(ctx->dade_ctx, DADE_TYPE_F32, TIMESTEP_DIM, dade_nelements(timesteps));
    if (!timesteps_proj.empty() && ctx->set_backend_tensor_data) {
        ctx->set_backend_tensor_data(proj, timesteps_proj.data());
    }
    // Only the sinusoidal projection is replaced; the learned layers are still the block
    // registered as timestep_embedder.
    auto it = blocks.find("timestep_embedder");
    DADE_ASSERT(it != blocks.end());
    return static_cast<Qwen::TimestepEmbedding *>(it->second.get())->forward(ctx, proj);
}

// -- runner --

Qwen::QwenImageConfig MageFlowRunner::fixed_config() {
    Qwen::QwenImageConfig c;
    c.patch_size          = 1;
    c.in_channels         = 128;
    c.out_channels        = 128;
    c.num_layers          = 12;
    c.attention_head_dim  = 128;
    c.num_attention_heads = 24;
    c.joint_attention_dim = 2560;
    c.theta               = 10000;
    // The three axes add up to 128, which is both axes_dim_sum below and the attention head width
    // above; the three values have to change together.
    c.axes_dim            = { 16, 56, 56 };
    c.axes_dim_sum        = 128;
    c.zero_cond_t         = false;
    c.use_addition_t_cond = false;
    return c;
}

MageFlowRunner::MageFlowRunner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix_in,
                               std::shared_ptr<DeviceResidencyManager> residency) :
    MageFlowRunner(backend, map, prefix_in, fixed_config(), std::move(residency)) {}

MageFlowRunner::MageFlowRunner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix_in,
                               const Qwen::QwenImageConfig & config_in,
                               std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(config_in) {
    // the positions and the projection are MageFlow's whatever the sizes
    config.patch_size          = 1;
    // These fields are set before the model is built from config, so a caller's values for them
    // never reach it.
    config.zero_cond_t         = false;
    config.use_addition_t_cond = false;
    // The projection is shared on purpose: the runner calls prepare() on the same object that the
    // model is given for its timestep embedding. A separate instance would leave the model's one
    // without rows.
    time_text_embed            = std::make_shared<MageFlowTimestepProjEmbeddings>(config.inner_dim());
    model                      = std::make_unique<Qwen::QwenImageModel>(config, time_text_embed);
    model->init(params_ctx, map, prefix_in);
}

void MageFlowRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

dv::Tensor<float> MageFlowRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "diffusion_params.x != nullptr");
    }
    if (params.timesteps == nullptr) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "diffusion_params.timesteps != nullptr");
    }
    static const dv::Tensor<float>              kEmpty;
    static const std::vector<dv::Tensor<float>> kNoRefs;
    const bool refs = params.ref_image_params.pass_to_dit && params.ref_latents != nullptr;
    // A null context is passed on as an empty tensor, which build_graph() answers with an abort.
    // Absent or disabled references become an empty list, which is valid.
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty,
                   refs ? *params.ref_latents : kNoRefs);
}

dv::Tensor<float> MageFlowRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                          const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                          const std::vector<dv::Tensor<float>> & refs) {
    // The lambda holds references to the arguments, so they have to stay alive until the base
    // class has finished the computation.
    auto result =
        DADERunner::compute([&]() { return build_graph(x, timesteps, context, refs); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * MageFlowRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                          const dv::Tensor<float> & context,
                                          const std::vector<dv::Tensor<float>> & refs) {
    dade_cgraph * gf   = new_graph_custom(20480);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    // One image per graph: the batch size handed to the position ids below is this same ne[3].
    if (x_in->ne[3] != 1) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "x->ne[3] == 1");
    }
    // Checked before the input is made, because the text length is read from c_in further down.
    if (context.empty()) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "!context_tensor.empty()");
    }
    dade_tensor *              c_in = make_optional_input(context);
    std::vector<dade_tensor *> ref_in;
    for (const dv::Tensor<float> & r : refs) {
        // The list order matters: the same ref_in gives the position ids their indices and the
        // model its reference tokens.
        ref_in.push_back(make_optional_input(r));
    }
    Rope::Embedding e = Rope::gen_mage_flow_pe(int(x_in->ne[1]), int(x_in->ne[0]), int(x_in->ne[3]),
                                               int(c_in->ne[1]), ref_in, config.theta, config.axes_dim);
    // The ids are copied out first, as the next statement moves the embedding away.
    last_ids          = e.ids;
    dade_tensor * pe  = rope_pe_input(std::move(e), config.axes_dim_sum, pe_table);

    // The rows have to be ready before model->forward(), where the shared projection compares
    // their size with the timestep count.
    time_text_embed->prepare(std::vector<float>(timesteps.data(), timesteps.data() + timesteps.numel()));

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model->forward(&ctx, x_in, t_in, nullptr, c_in, pe, ref_in, nullptr);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace MageFlow
