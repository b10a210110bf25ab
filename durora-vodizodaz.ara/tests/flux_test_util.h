// Helpers of the Flux tests: tiny configurations of each version, the
// words that hand a configuration to tests/reference/flux_reference.py,
// the names and shapes a model declares (on a context without data) and
// those the reference lists, seeded weights for a declared model, the
// host rotary table of a geometry, a fixture file loaded into a runner on
// a backend and the record that owns it, and a model's inputs written for
// a reference with the output it gives back.
#pragma once

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "support/recording_residency.h"

#include "core/dade_extend_backend.h"
#include "model/common/rope.h"
#include "model/diffusion/flux/flux.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace flux_test {

inline const std::string kPrefix = "model.diffusion_model";

using Shapes = std::map<std::string, std::vector<int64_t>>;

// The version's detected start values with small widths: hidden 2 heads of
// the 128 the rotary axes add up to, a 64-wide context, the given block
// counts, the whole model one stage.
inline Flux::FluxConfig tiny_config(ModelVersion version, int32_t depth = 2, int32_t single = 2) {
    Flux::FluxConfig c     = Flux::FluxConfig::detect_from_weights(TensorStorageMap(), kPrefix, version);
    c.hidden_size          = 256;
    c.num_heads            = 2;
    c.context_in_dim       = 64;
    c.depth                = depth;
    c.depth_single_blocks  = single;
    Flux::apply_stage(c, Flux::FluxStageSpec(), TensorStorageMap(), kPrefix);
    return c;
}

// The configuration as the reference reads it.
inline std::string words(const Flux::FluxConfig & c) {
    const Flux::FluxStageSpec & s = c.stage;
    std::ostringstream          o;
    o << "hidden=" << c.hidden_size << " heads=" << c.num_heads << " ctx=" << c.context_in_dim
      << " in=" << c.in_channels << " out=" << c.out_channels << " vec=" << c.vector_in_dim
      << " ratio=" << c.mlp_ratio << " depth=" << c.depth << " single=" << c.depth_single_blocks
      << " db=" << s.double_begin << " de=" << s.double_end << " sb=" << s.single_begin << " se=" << s.single_end
      << " emb=" << s.owns_embedders << " mod=" << s.owns_modulation << " head=" << s.owns_head
      << " chroma=" << c.is_chroma << " radiance=" << (c.version == VERSION_CHROMA_RADIANCE)
      << " dual=" << c.dual_timestep << " shared=" << c.shared_modulation << " qkv_bias=" << c.qkv_bias
      << " bias=" << !c.no_linear_bias << " yak=" << c.yak_mlp << " silu=" << c.silu_gated_mlp
      << " txt_norm=" << c.text_input_norm << " guidance=" << c.guidance_embed << " pulid=" << c.pulid_enabled
      << " patch=" << c.patch_size << " fake_x2=" << c.fake_x2_patch << " x0=" << c.x0_prediction << " approx_in=" << c.approximator_in_dim
      << " nerf_hidden=" << c.nerf_hidden << " nerf_ratio=" << c.nerf_mlp_ratio << " nerf_blocks=" << c.nerf_block_count
      << " nerf_freqs=" << c.nerf_freq_count << " pulid_di=" << c.pulid_double_interval
      << " pulid_si=" << c.pulid_single_interval << " theta=" << c.rope_theta << " ref_scale=" << c.ref_position_scale
      << " axes=";
    for (size_t i = 0; i < c.axes_dim.size(); ++i) {
        o << (i ? "," : "") << c.axes_dim[i];
    }
    const ModelVersion v = c.version;
    o << " cond="
      << (v == VERSION_FLUX_FILL ? "fill" : v == VERSION_FLUX_CONTROL ? "control" : v == VERSION_FLEX_2 ? "flex2" : "none");
    return o.str();
}

inline std::vector<int64_t> trimmed(std::vector<int64_t> ne) {
    while (ne.size() > 1 && ne.back() == 1) {
        ne.pop_back();
    }
    return ne;
}

// The names and shapes the reference lists for the configuration.
inline Shapes reference_shapes(const Flux::FluxConfig & c) {
    Shapes out;
    for (const auto & w : dv_test::run_reference("flux_reference.py", "names " + words(c))) {
        if (w.size() != 3 || w[0] != "param") {
            ADD_FAILURE() << "unexpected reference record";
            continue;
        }
        std::vector<int64_t> ne;
        std::stringstream    ss(w[2]);
        std::string          part;
        while (std::getline(ss, part, ',')) {
            ne.push_back(std::stoll(part));
        }
        out[w[1]] = trimmed(ne);
    }
    return out;
}

// A context of tensor records only, freed with the object.
struct RecordContext {
    dade_context * ctx;
    explicit RecordContext(size_t tensors = 16384) {
        dade_init_params p = { tensors * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
    }
    ~RecordContext() { dade_free(ctx); }
    RecordContext(const RecordContext &)             = delete;
    RecordContext & operator=(const RecordContext &) = delete;
};

inline std::vector<int64_t> extents(const dade_tensor * t) {
    return trimmed(std::vector<int64_t>(t->ne, t->ne + 4));
}

// What the block declares under prefix, initialised on a context without
// data (element types from the catalogue).
inline Shapes declared_shapes(DADEBlock & block, const std::string & prefix = kPrefix,
                              const TensorStorageMap & storage = TensorStorageMap()) {
    RecordContext                        rc;
    std::map<std::string, dade_tensor *> tensors;
    block.init(rc.ctx, storage, prefix);
    block.get_param_tensors(tensors, prefix);
    Shapes out;
    for (const auto & [name, t] : tensors) {
        out[name] = extents(t);
    }
    return out;
}

inline bool name_ends(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The fixture writer's tensors for declared names and shapes: norm scales
// (and layer-norm weights) near 1, biases small, everything else weights.
inline std::vector<dv_fixture::FixtureTensor> fixture_tensors(const Shapes & shapes, dade_type matrix_type = DADE_TYPE_F32) {
    std::vector<dv_fixture::FixtureTensor> out;
    for (const auto & [name, ne] : shapes) {
        dv_fixture::Fill fill = dv_fixture::Fill::Weight;
        if (name_ends(name, ".scale") || name_ends(name, "norm1.weight") || name_ends(name, "norm2.weight")) {
            fill = dv_fixture::Fill::NormOne;
        } else if (name_ends(name, ".bias")) {
            fill = dv_fixture::Fill::Bias;
        }
        const bool matrix = fill == dv_fixture::Fill::Weight && ne.size() == 2;
        out.push_back({ name, ne, fill, matrix ? matrix_type : DADE_TYPE_F32 });
    }
    return out;
}

// Seeded values in [-1, 1).
inline dv::Tensor<float> seeded(std::vector<int64_t> shape, uint32_t seed, float scale = 1.0f) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    dv::Tensor<float>                     t(shape);
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = scale * u(rng);
    }
    return t;
}

// The rotary table [2, 2, axes_sum / 2, L] of the joint sequence: n_txt
// text rows, the latent's patch grid, the references' grids.
inline dv::Tensor<float> rotary_table(const Flux::FluxConfig & c, int64_t W, int64_t H, int64_t n_txt,
                                      const std::set<int> & txt_axes, Rope::RefIndexMode mode,
                                      const std::vector<std::pair<int64_t, int64_t>> & refs_wh) {
    RecordContext               rc(64);
    std::vector<dade_tensor *>  refs;
    for (const auto & [w, h] : refs_wh) {
        refs.push_back(dade_new_tensor_4d(rc.ctx, DADE_TYPE_F32, w, h, 1, 1));
    }
    Rope::Embedding e = Rope::gen_flux_pe(int(H), int(W), c.patch_size, 1, int(n_txt), txt_axes, refs, mode,
                                          c.ref_position_scale, c.rope_theta, c.axes_dim, false);
    const int64_t half = c.axes_dim_sum / 2;
    const int64_t L    = int64_t(e.values.size()) / (4 * half);
    return dv::Tensor<float>({ 2, 2, half, L }, std::move(e.values));
}

// The fixture file at path catalogued and the runner make(stored) builds
// on it, its parameters registered with manager, allocated on backend and
// loaded; with whole, the runner declares every stored tensor. The weights
// buffer; nullptr, with a failure added, when the file cannot be
// catalogued.
template <class Runner, class Manager, class Make>
dade_backend_buffer_t load_runner(const std::string & path, const std::string & prefix, dade_backend_t backend,
                                  Manager & manager, bool whole, std::unique_ptr<Runner> & runner, Make make) {
    ModelLoader loader;
    if (!loader.init_from_file(path, "")) {
        ADD_FAILURE() << "cannot catalogue " << path;
        return nullptr;
    }
    runner = make(loader.tensor_storage_map);
    manager.register_context(runner->params_ctx);
    std::map<std::string, dade_tensor *> params;
    runner->get_param_tensors(params, prefix);
    if (whole) {
        EXPECT_EQ(params.size(), loader.tensor_storage_map.size());
    }
    dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, backend);
    dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_TRUE(loader.load_tensors(params, {}, false));
    return weights;
}

// What a test's record of a loaded runner owns: the backend, the runner,
// its weights buffer (from load_runner) and the recording residency manager
// it was made with. The teardown frees the runner, then the weights, then
// the backend.
template <class Runner> struct LoadedRunner {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    std::unique_ptr<Runner>                             runner;
    dade_backend_buffer_t                               weights = nullptr;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();

    LoadedRunner() = default;
    LoadedRunner(const LoadedRunner &)             = delete;
    LoadedRunner & operator=(const LoadedRunner &) = delete;
    ~LoadedRunner() {
        runner.reset();
        if (weights != nullptr) {
            dade_backend_buffer_free(weights);
        }
        dade_backend_free(cpu);
    }
};

// A model's inputs as the references read them: x, context, timesteps, then
// each extra that is not empty in its order, then the reference latents as
// "ref.0", "ref.1", ...
inline std::vector<block_test::FileWeight> model_inputs(const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                                                        const dv::Tensor<float> &              timesteps,
                                                        const std::vector<dv::Tensor<float>> & refs,
                                                        const std::vector<block_test::FileWeight> & extra = {}) {
    std::vector<block_test::FileWeight> w = { { "x", DADE_TYPE_F32, x },
                                              { "context", DADE_TYPE_F32, context },
                                              { "timesteps", DADE_TYPE_F32, timesteps } };
    for (const block_test::FileWeight & e : extra) {
        if (!e.values.empty()) {
            w.push_back(e);
        }
    }
    for (size_t i = 0; i < refs.size(); ++i) {
        w.push_back({ "ref." + std::to_string(i), DADE_TYPE_F32, refs[i] });
    }
    return w;
}

// The inputs of model_inputs written to dir + "/inputs.safetensors": its
// path, or "" with a failure added when it cannot be written.
inline std::string write_model_inputs(const std::string & dir, const dv::Tensor<float> & x,
                                      const dv::Tensor<float> & context, const dv::Tensor<float> & timesteps,
                                      const std::vector<dv::Tensor<float>> &      refs,
                                      const std::vector<block_test::FileWeight> & extra = {}) {
    const std::string path = dir + "/inputs.safetensors";
    if (!block_test::write_weights(path, block_test::WeightFormat::SAFETENSORS,
                                   model_inputs(x, context, timesteps, refs, extra))) {
        ADD_FAILURE() << "cannot write " << path;
        return "";
    }
    return path;
}

// The "out" tensor of the one case the reference script gives for args;
// empty, with a failure added, when it gives none or more than one.
inline dv::Tensor<float> reference_out(const std::string & script, const std::string & args) {
    const auto ref = dv_test::reference_cases(script, args);
    if (ref.size() != 1) {
        ADD_FAILURE() << "no reference case";
        return {};
    }
    return ref[0].tensor("out");
}

// The reference script's model output for x, timesteps and context, the
// weights at `weights` and the inputs written to dir as write_model_inputs
// writes them; empty, with a failure added, when the inputs cannot be
// written or the script gives no single case. options (not empty) follow
// the two paths as the script's further arguments.
inline dv::Tensor<float> model_reference_out(const std::string & script, const std::string & dir,
                                             const std::string & weights, const dv::Tensor<float> & x,
                                             const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                             const std::string & options = "") {
    const std::string ipath = write_model_inputs(dir, x, context, timesteps, {});
    const std::string more  = options.empty() ? "" : " " + options;
    return ipath.empty() ? dv::Tensor<float>{} : reference_out(script, "model " + weights + " " + ipath + more);
}

} // namespace flux_test
