// The MiniT2I runner: the configuration detected and checked once; per
// evaluation the inputs checked (a square image of whole patches, since
// the tables are built for a square grid), the cached tables made valid,
// one graph built over MMJiT::forward.
#include "model/diffusion/minit2i/minit2i_runner.h"

#include "core/log.h"

#include <utility>
#include <variant>

namespace MiniT2I {

namespace {

// The file turns a weight map into a ready network and runs it once per call. The constructor
// takes its configuration from a helper that rejects unusable weights before the model is built. A
// call with the generic parameters unpacks them and hands over to the tensor overload, which
// checks the shapes and passes build_graph to the base runner as a callback. build_graph relies on
// those checks and on ensure_position_cache having filled the three table pointers that the
// forward pass takes. Those pointers, their context, their buffer and the cached keys change
// together, through release and rebuild.
MiniT2IConfig checked(const TensorStorageMap & map, const std::string & prefix) {
    MiniT2IConfig c = MiniT2IConfig::detect_from_weights(map, prefix);
    c.validate();
    return c;
}

} // namespace

// The config member is declared before the model, so it is detected and validated first, and an
// exception from validate() leaves before MMJiT is constructed. The parameter tensors are created
// last, in the base runner's params_ctx.
MiniT2IRunner::MiniT2IRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                             const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(checked(tensor_storage_map, prefix_in)),
    model(config) {
    model.init(params_ctx, tensor_storage_map, prefix_in);
}

// The cache is held through raw pointers, so it has to be freed here by hand; this body runs
// before the base class is destroyed.
MiniT2IRunner::~MiniT2IRunner() {
    release_position_cache();
}

// Brings the cache back to its initial empty state, so a second call does nothing more. The buffer
// goes before the context because the context holds the tensors that point into it.
void MiniT2IRunner::release_position_cache() {
    if (position_cache_buffer != nullptr) {
        dade_backend_buffer_free(position_cache_buffer);
    }
    if (position_cache_ctx != nullptr) {
        dade_free(position_cache_ctx);
    }
    position_cache_buffer = nullptr;
    position_cache_ctx    = nullptr;
    pos_embed = txt_pe = joint_pe = nullptr;
    // A key of -1 matches no real grid or length, so the next ensure_position_cache rebuilds. The
    // two circular flags can keep their old values for that reason.
    cached_grid = cached_txt_len = cached_hidden_size = cached_head_dim = -1;
}

void MiniT2IRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model.get_param_tensors(tensors, p);
}

dv::Tensor<float> MiniT2IRunner::compute(int n_threads, const DiffusionParams & params) {
    // get_if gives null when the variant holds another model's extra, so a wrong kind of extra
    // ends in the same error as a missing one.
    const MiniT2IExtra * extra = std::get_if<MiniT2IExtra>(&params.extra);
    if (params.x == nullptr || params.timesteps == nullptr || params.context == nullptr || extra == nullptr ||
        extra->mask == nullptr) {
        LOG_ERROR("minit2i: x, timesteps, context and the text mask are required");
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, *params.context, *extra->mask);
}

std::string MiniT2IRunner::check_inputs(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                        const dv::Tensor<float> & context, const dv::Tensor<float> & mask) const {
    const int64_t C = config.in_channels, p = config.patch;
    // The number of dimensions is tested before shape(2) is read. A three-dimensional x passes and
    // counts as a batch of one further down.
    if (x.numel() == 0 || x.dim() < 3 || x.dim() > 4 || x.shape(2) != C) {
        return "x " + dv::tensor_shape_to_string(x) + " is not an image [W, H, " + std::to_string(C) + ", N]";
    }
    // the tables are built for a square grid of whole patches: another
    // size would put the position rows on the wrong tokens
    if (x.shape(0) != x.shape(1) || x.shape(0) % p != 0) {
        return "x " + dv::tensor_shape_to_string(x) + " is not a square image with sides a multiple of the patch " +
               std::to_string(p);
    }
    const int64_t N = x.dim() == 4 ? x.shape(3) : 1;
    if (timesteps.numel() == 0 || timesteps.dim() > 5) {
        return "timesteps " + dv::tensor_shape_to_string(timesteps) + " are required";
    }
    if (context.numel() == 0 || context.dim() < 2 || context.dim() > 3 || context.shape(0) != config.context_dim ||
        (context.dim() == 3 ? context.shape(2) : 1) != N) {
        return "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(config.context_dim) +
               ", L, " + std::to_string(N) + "]";
    }
    const int64_t L = context.shape(1);
    // A flat mask of L values passes when N is 1. Since the context is not empty here, L is at
    // least 1, which keeps the division by mask.shape(0) in build_graph away from zero.
    if (mask.numel() != L * N || mask.shape(0) != L || mask.dim() > 2) {
        return "text mask " + dv::tensor_shape_to_string(mask) + " is not [" + std::to_string(L) + ", " +
               std::to_string(N) + "]";
    }
    return "";
}

dv::Tensor<float> MiniT2IRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                         const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                         const dv::Tensor<float> & mask) {
    const std::string problem = check_inputs(x, timesteps, context, mask);
    if (!problem.empty()) {
        LOG_ERROR("minit2i: %s", problem.c_str());
        return {};
    }
    // The base class is named explicitly because the compute overloads of this class hide its own.
    // The lambda captures the inputs by reference, and they outlive this call.
    auto result = DADERunner::compute([&]() { return build_graph(x, timesteps, context, mask); }, n_threads, false,
                                      false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

void MiniT2IRunner::ensure_position_cache(int64_t grid, int64_t txt_len) {
    // The tables are reused only when both sizes, both model widths and both circular flags match
    // and the three tensors exist.
    if (grid == cached_grid && txt_len == cached_txt_len && cached_hidden_size == config.hidden_size &&
        cached_head_dim == config.head_dim && cached_circular_x == circular_x_enabled &&
        cached_circular_y == circular_y_enabled && pos_embed != nullptr && txt_pe != nullptr && joint_pe != nullptr) {
        return;
    }
    release_position_cache();
    const int64_t      D = config.hidden_size, e = config.head_dim;
    std::vector<float> pos   = make_2d_sincos_pos_embed(int(grid), int(D));
    std::vector<float> txt   = make_text_rope(int(txt_len), int(e));
    std::vector<float> vis   = finish_rope_pe(make_vision_rope(int(grid), int(e)));
    std::vector<float> joint = txt;
    // The text rows come first and the image rows follow, to fill the txt_len + grid * grid
    // positions of joint_pe. With 256 text tokens and a grid of 32 that makes 256 + 1024 = 1280
    // positions.
    joint.insert(joint.end(), vis.begin(), vis.end());

    // The context has room for exactly three tensor headers and no data; the data is allocated in
    // the backend buffer below. A fourth table would need a larger count here.
    dade_init_params ip = { 3 * dade_tensor_overhead(), nullptr, true };
    position_cache_ctx  = dade_init(ip);
    DADE_ASSERT(position_cache_ctx != nullptr);
    pos_embed = dade_new_tensor_3d(position_cache_ctx, DADE_TYPE_F32, D, grid * grid, 1);
    dade_set_name(pos_embed, "minit2i.pos_embed");
    txt_pe = dade_new_tensor_4d(position_cache_ctx, DADE_TYPE_F32, 2, 2, e / 2, txt_len);
    dade_set_name(txt_pe, "minit2i.txt_pe");
    joint_pe = dade_new_tensor_4d(position_cache_ctx, DADE_TYPE_F32, 2, 2, e / 2, txt_len + grid * grid);
    dade_set_name(joint_pe, "minit2i.joint_pe");
    position_cache_buffer = dade_backend_alloc_ctx_tensors(position_cache_ctx, runtime_backend);
    DADE_ASSERT(position_cache_buffer != nullptr);
    dade_backend_buffer_set_usage(position_cache_buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The byte counts come from the tensors, so each vector must hold as many floats as its tensor
    // has elements: D * grid * grid for this one.
    dade_backend_tensor_set(pos_embed, pos.data(), 0, dade_nbytes(pos_embed));
    dade_backend_tensor_set(txt_pe, txt.data(), 0, dade_nbytes(txt_pe));
    dade_backend_tensor_set(joint_pe, joint.data(), 0, dade_nbytes(joint_pe));
    dade_backend_synchronize(runtime_backend);
    // The keys are written after the uploads, so they describe tables that are already in place.
    cached_grid        = grid;
    cached_txt_len     = txt_len;
    cached_hidden_size = D;
    cached_head_dim    = e;
    cached_circular_x  = circular_x_enabled;
    cached_circular_y  = circular_y_enabled;
    ++position_cache_uploads;
}

dade_cgraph * MiniT2IRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> &,
                                         const dv::Tensor<float> & context, const dv::Tensor<float> & mask) {
    dade_cgraph * gf    = new_graph_custom(196608);
    dade_tensor * x_in  = make_optional_input(x);
    dade_tensor * c_in  = make_optional_input(context);
    dade_tensor * m_in  = make_optional_input(mask);
    // Gives the mask two dimensions in either accepted form: [256] becomes [256, 1] and [256, 2]
    // stays as it is.
    m_in                = dade_reshape_2d(compute_ctx, m_in, mask.shape(0), mask.numel() / mask.shape(0));
    // Has to run before forward is called, since it may free the old tables and replace the three
    // pointers passed there. The height alone gives the grid because check_inputs accepts square
    // images only.
    ensure_position_cache(x.shape(1) / config.patch, context.shape(1));
    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model.forward(&ctx, x_in, c_in, m_in, pos_embed, txt_pe, joint_pe);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace MiniT2I
