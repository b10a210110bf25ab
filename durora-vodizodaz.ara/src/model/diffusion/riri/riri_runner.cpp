// The Riri runner: inputs checked, the host position tables and the text
// mask made, one graph built over RiriModel::forward.
#include "model/diffusion/riri/riri_runner.h"

#include "core/log.h"
#include "model/diffusion/pid/pid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Riri {

// Checks one image, its timestep, text features and padding mask, then runs a single graph over
// the model. Data flows from compute through the validation chain into build_graph, which takes
// the rotary, position and mask tables from a cache keyed by image size and mask. Those tables
// live in a member, so the pointers given to the graph's inputs outlast build_graph, until a
// changed key replaces the tables. The configuration is read from the weights in the initializer
// list, because the model built in the constructor body needs it.
RiriRunner::RiriRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                       const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(RiriConfig::detect_from_weights(tensor_storage_map, prefix_in)) {
    model = std::make_unique<RiriModel>(config);
    model->init(params_ctx, tensor_storage_map, prefix_in);
}

RiriRunner::~RiriRunner() = default;

void RiriRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

RiriRunner::HostInputs RiriRunner::host_inputs(const RiriConfig & config, int64_t H, int64_t W, const float * y) {
    const int64_t p = config.patch_size, Hp = H / p, Wp = W / p, nt = config.text_tokens;
    HostInputs    h;
    // Text rows come first and the image grid is appended, matching the nt + N row order the trunk
    // expects. With patch 16, a 64 wide, 32 high image gives Hp = 2 and Wp = 4, so 8 grid rows
    // follow the nt text rows.
    h.pe                          = Pid::make_rope_1d(nt, config.head_dim, 10000.0f);
    const std::vector<float> grid = image_rope(Hp, Wp, config.head_dim);
    h.pe.insert(h.pe.end(), grid.begin(), grid.end());
    // Same patch grid but no text rows, since this attention runs across patches alone; the head
    // width is the pixel stage's own.
    h.pixel_pe  = image_rope(Hp, Wp, config.pixel_attn_dim / config.pixel_heads);
    h.pixel_pos = Pid::make_pixel_abs_pos(H, W, config.pixel_dim);
    // a padding key is hidden from every query but itself, so that no row
    // is all -inf
    h.text_mask.assign(size_t(nt * nt), 0.0f);
    for (int64_t i = 0; i < nt; ++i) {
        for (int64_t j = 0; j < nt; ++j) {
            // Row i is the query, column j the key. With nt = 3 and y = {1, 1, 0}, rows 0 and 1
            // get -inf in column 2 while row 2 stays all zero. Any non-zero y counts as a real
            // token.
            if (i != j && y[j] == 0.0f) {
                h.text_mask[size_t(i * nt + j)] = -std::numeric_limits<float>::infinity();
            }
        }
    }
    return h;
}

const RiriRunner::HostInputs & RiriRunner::cached_host_inputs(int64_t H, int64_t W, const float * y) {
    const size_t nt = size_t(config.text_tokens);
    // The size test catches the first call, when host_y is still empty, and keeps std::equal from
    // reading more than nt values of y.
    if (H != host_H || W != host_W || host_y.size() != nt || !std::equal(host_y.begin(), host_y.end(), y)) {
        host   = host_inputs(config, H, W, y);
        // The key is stored after the tables, so an exception in host_inputs leaves the previous
        // key and tables matching.
        host_H = H;
        host_W = W;
        host_y.assign(y, y + nt);
    }
    return host;
}

dv::Tensor<float> RiriRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr || params.context == nullptr ||
        params.c_vector == nullptr || params.c_vector->numel() == 0) {
        LOG_ERROR("Riri-3B requires text features and their padding mask");
        return {};
    }
    const dv::Tensor<float> & x = *params.x;
    const dv::Tensor<float> & t = *params.timesteps;
    const dv::Tensor<float> & c = *params.context;
    const dv::Tensor<float> & y = *params.c_vector;
    const int64_t p = config.patch_size, nt = config.text_tokens, width = config.text_dim * config.text_layers;
    std::string problem;
    // Rank is tested before shape(2) is read, and the empty case first, so the divisions further
    // down the chain never see a zero width or height.
    if (x.numel() == 0 || x.dim() < 3 || x.dim() > 4 || x.shape(2) != 3) {
        problem = "x " + dv::tensor_shape_to_string(x) + " is not an image [W, H, 3, 1]";
    } else if (x.shape(0) % p != 0 || x.shape(1) % p != 0) {
        problem = "x " + dv::tensor_shape_to_string(x) +
                  ": h % config.patch_size == 0 && w % config.patch_size == 0 failed (patch " + std::to_string(p) + ")";
    } else if (x.numel() / (x.shape(0) * x.shape(1) * 3) != 1) {
        // The quotient is the batch size: [64, 32, 3, 2] holds 12288 values, and 12288 / 6144 = 2
        // is refused.
        problem = "x " + dv::tensor_shape_to_string(x) + ": x->ne[3] == 1 failed (one image per call)";
    } else if (t.numel() != 1 || t.dim() > 4) {
        problem = "timesteps " + dv::tensor_shape_to_string(t) + " must hold the one timestep of the image";
    } else if (c.dim() < 2 || c.dim() > 4 || c.shape(0) != width || c.shape(1) != nt || c.numel() != width * nt) {
        problem = "context " + dv::tensor_shape_to_string(c) +
                  ": text->ne[0] == config.text_dim * config.text_layers && text->ne[1] == nt failed (expected [" +
                  std::to_string(width) + ", " + std::to_string(nt) + ", 1])";
    } else if (y.numel() != nt) {
        problem = "the padding mask holds " + std::to_string(y.numel()) + " values: inputs.y->numel() == nt failed (" +
                  std::to_string(nt) + ")";
    }
    if (!problem.empty()) {
        LOG_ERROR("Riri-3B: %s", problem.c_str());
        return {};
    }
    auto result = DADERunner::compute([&]() { return build_graph(x, t, c, y); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * RiriRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                      const dv::Tensor<float> & context, const dv::Tensor<float> & mask) {
    dade_cgraph * gf   = new_graph_custom(196608);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    dade_tensor * c_in = make_optional_input(context);
    const int64_t W = x_in->ne[0], H = x_in->ne[1], p = config.patch_size, nt = config.text_tokens;
    const int64_t N = (H / p) * (W / p), pix_head = config.pixel_attn_dim / config.pixel_heads;
    // Must precede the input calls below, which read the member host rather than this return
    // value.
    cached_host_inputs(H, W, mask.data());

    auto input = [&](std::vector<float> & table, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
        // an upload reads exactly the tensor's bytes from the table
        DADE_ASSERT(int64_t(table.size()) == ne0 * ne1 * ne2 * ne3);
        dade_tensor * t = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, ne0, ne1, ne2, ne3);
        set_backend_tensor_data(t, table.data());
        return t;
    };
    // For head_dim 128, nt 300 and N 8, both sides of the size assertion are 2 · 2 · 64 · 308 =
    // 78848 floats.
    dade_tensor * pe       = input(host.pe, 2, 2, config.head_dim / 2, nt + N);
    dade_tensor * pixel_pe = input(host.pixel_pe, 2, 2, pix_head / 2, N);
    dade_tensor * pos      = input(host.pixel_pos, config.pixel_dim, H * W, 1, 1);
    // The innermost dimension is the key, in line with the i * nt + j layout of the table.
    dade_tensor * tmask    = input(host.text_mask, nt, nt, 1, 1);

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model->forward(&ctx, x_in, t_in, c_in, tmask, pe, pixel_pe, pos);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace Riri
