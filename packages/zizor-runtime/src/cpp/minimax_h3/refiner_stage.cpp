// The MiniMax-H3 token refiner stage runner and its weight check.
#include "minimax_h3/refiner_stage.h"

#include "varozi3/varozi3_text.h"

#include "core/log.h"

namespace MiniMaxH3Stage {

// Sets up and runs the transformer with only its token refiner active. The weight check works on a
// map of tensor shapes alone, so it needs no runner or backend. The runner loads its tensors in
// the constructor, and compute() then rejects a hidden state of the wrong shape before it builds a
// graph around refine_context(). The widths in the configuration decide which shapes compute()
// accepts, so they have to agree with those passed to the weight check.
MiniMaxH3::Config refiner_config() {
    MiniMaxH3::Config c;
    c.hidden_size      = 5376;
    c.num_layers       = 0;
    c.refiner_layers   = 2;
    c.heads            = 56;
    c.head_dim         = 128;
    c.ffn_hidden_size  = 14336;
    c.video_channels   = 24;
    c.audio_channels   = 32;
    c.text_dim         = 5120;
    c.time_freq_dim    = 256;
    c.time_hidden_dim  = 5376;
    c.time_embed_dim   = 8;
    c.rope_freqs       = 16;
    c.adaln_curve_grid = 1025;
    c.patch_t          = 1;
    c.patch_h          = 2;
    c.patch_w          = 2;
    c.norm_eps         = 1e-5f;
    c.qk_norm_eps      = 1e-5f;
    c.final_norm_eps   = 1e-5f;
    return c;
}

// Stops at the first mismatch, so error describes one tensor even when several are wrong. With
// refiner_blocks at 0 the loop does not run and only the projection and the final norm are
// checked.
bool read_refiner_tensors(const ShapeMap & shapes, const std::string & prefix, int64_t text_width,
                          const DeclaredDims & d, int64_t refiner_blocks, std::string & error) {
    using detail::expect;
    if (d.hidden < 1 || d.heads < 1 || d.head_dim < 1 || d.ffn < 1 || text_width < 1) {
        error = "a minimax-h3 tr stage needs the model's declared widths and the text width";
        return false;
    }
    // The dot is added only to a non-empty prefix, so names at the root of a file do not start
    // with one.
    const std::string p   = prefix.empty() ? "" : prefix + ".";
    const char *      why = "the refiner's tensors state the model's widths";
    if (!expect(shapes, p + "condition_proj.weight", { text_width, d.hidden }, why, error) ||
        !expect(shapes, p + "condition_proj.bias", { d.hidden }, why, error) ||
        !expect(shapes, p + "token_refiner.final_norm.weight", { d.hidden }, why, error)) {
        return false;
    }
    // The attention width is separate from the hidden width: 56 heads of 128 give 7168 against a
    // hidden width of 5376. The joint query, key and value projection is then 3 x 7168 = 21504
    // wide. fc1 likewise puts out twice the ffn width, 28672 for 14336, while fc2 takes in 14336.
    const int64_t hd = d.heads * d.head_dim;
    for (int64_t i = 0; i < refiner_blocks; ++i) {
        const std::string b = p + "token_refiner.blocks." + std::to_string(i) + ".";
        if (!expect(shapes, b + "attn.qkv_proj.weight", { d.hidden, 3 * hd }, why, error) ||
            !expect(shapes, b + "attn.out_proj.weight", { hd, d.hidden }, why, error) ||
            !expect(shapes, b + "attn.q_norm.weight", { d.head_dim }, why, error) ||
            !expect(shapes, b + "attn.k_norm.weight", { d.head_dim }, why, error) ||
            !expect(shapes, b + "mlp.fc1.weight", { d.hidden, 2 * d.ffn }, why, error) ||
            !expect(shapes, b + "mlp.fc2.weight", { d.ffn, d.hidden }, why, error) ||
            !expect(shapes, b + "norm1.weight", { d.hidden }, why, error) ||
            !expect(shapes, b + "norm2.weight", { d.hidden }, why, error)) {
            return false;
        }
    }
    return true;
}

RefinerStageRunner::RefinerStageRunner(dade_backend * backend, const TensorStorageMap & stored,
                                       const std::string & prefix, std::shared_ptr<DeviceResidencyManager> residency,
                                       const MiniMaxH3::Config & cfg) :
    DADERunner(backend, std::move(residency)),
    config(cfg),
    model(cfg, { 0, 0, false, false, true, false }) {
    // params_ctx comes from the base class, which is constructed before the members, so it can be
    // used here.
    model.init(params_ctx, stored, prefix);
}

dv::Tensor<float> RefinerStageRunner::compute(int n_threads, const dv::Tensor<float> & hidden) {
    const long long width = (long long) config.text_dim;
    if (hidden.dim() != 2) {
        LOG_ERROR("minimax-h3 tr stage: the text hidden state must be [%lld, n]; got %s", width, "another rank");
        return {};
    }
    if (hidden.shape()[0] != config.text_dim || hidden.shape()[1] < 1) {
        LOG_ERROR("minimax-h3 tr stage: the text hidden state must be [%lld, n]; got %s", width,
                  "a 2-d tensor of another width");
        return {};
    }
    if (config.text_dim == config.hidden_size) {
        // refine_context passes a context of the hidden width through as
        // already refined: the projection and the blocks would never run
        LOG_ERROR("minimax-h3 tr stage: the text width %lld equals the hidden width, so the context would pass "
                  "unrefined", width);
        return {};
    }
    // The lambda captures hidden by reference and is handed to the base compute() within this same
    // call, while the caller's tensor is still alive. It also sets attention_path, which therefore
    // describes the most recently built graph.
    auto build = [&]() -> dade_cgraph * {
        dade_cgraph *     gf  = new_graph_custom(kGraphNodes);
        DADERunnerContext ctx = get_context(gf);
        dade_tensor *     x   = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, hidden.shape()[0], hidden.shape()[1]);
        set_backend_tensor_data(x, hidden.data());
        dade_build_forward_expand(gf, model.refine_context(&ctx, x));
        attention_path = Varozi3::attention_path_of(gf);
        return gf;
    };
    // the read-back drops a trailing extent of 1: one token is still [hidden, 1]
    return restore_trailing_singleton_dims(DADERunner::compute(build, n_threads, true, false), 2);
}

} // namespace MiniMaxH3Stage
