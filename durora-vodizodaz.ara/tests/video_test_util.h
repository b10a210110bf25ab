// What the video transformers' tests share: a miniature written as a
// fixture file (with its configuration's JSON beside it for the reference)
// and loaded into a runner; an engine around a runner the test owns, with
// the flow denoiser its version selects and the sigmas of a discrete
// schedule; and the latent a numpy reference's "pass" mode writes for the
// same inputs.
#pragma once

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"

#include "pipeline/diffusion_engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace video_pass {

// A miniature's weights at dir/<stem>.safetensors, its configuration at
// dir/<stem>.json, and the runner make(stored) builds over them, loaded.
template <class Runner> struct Miniature : flux_test::LoadedRunner<Runner> {
    block_test::TempDir dir;
    std::string         path, config_path;

    template <class Make>
    void load(const std::string & stem, const std::vector<dv_fixture::FixtureTensor> & tensors,
              const std::string & config_json, Make make) {
        path        = dir.path + "/" + stem + ".safetensors";
        config_path = dir.path + "/" + stem + ".json";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, tensors, 248, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        std::ofstream(config_path) << config_json;
        this->weights = flux_test::load_runner(path, "model.diffusion_model", this->cpu, *this->manager, true,
                                               this->runner, make);
    }
    ~Miniature() {
        if (this->runner) {
            this->runner->runner_end();
        }
    }
};

struct Engine {
    std::unique_ptr<ZeziriZereduvivDADE>  engine = std::make_unique<ZeziriZereduvivDADE>();
    std::shared_ptr<DiffusionModelRunner> model;
    std::vector<float>                    sigmas;

    // The runner stays the caller's; false (with a failure added) when the
    // version has no flow denoiser.
    bool init(ModelVersion version, DiffusionModelRunner * runner, int steps) {
        dv_ctx_params_t params;
        dv_ctx_params_init(&params);
        engine->model_config    = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(params);
        engine->version         = version;
        model                   = std::shared_ptr<DiffusionModelRunner>(runner, [](DiffusionModelRunner *) {});
        engine->diffusion_model = model;
        if (!engine->build_denoiser() || !engine->is_flow_denoiser()) {
            ADD_FAILURE() << "no flow denoiser";
            return false;
        }
        sigmas = engine->denoiser->get_sigmas(steps, 0, SCHEDULER_DISCRETE, version, nullptr);
        return sigmas.size() == size_t(steps) + 1;
    }
};

// The sigmas as the references read them: comma-separated, every float
// exact.
inline std::string sigma_list(const std::vector<float> & sigmas) {
    std::string out;
    for (size_t i = 0; i < sigmas.size(); ++i) {
        char b[32];
        snprintf(b, sizeof(b), "%.9g", double(sigmas[i]));
        out += (i ? "," : "") + std::string(b);
    }
    return out;
}

// The inputs written to dir + "/pass.safetensors", the script's "pass" run
// over WEIGHTS INPUTS CONFIG CFG SIGMAS OUT, and the latent it wrote with
// the given shape; empty, with a failure added, when any step fails.
inline dv::Tensor<float> reference_latent(const std::string & script, const std::string & dir,
                                          const std::string & weights, const std::string & config,
                                          const std::vector<block_test::FileWeight> & inputs, float cfg,
                                          const std::vector<float> & sigmas, const std::vector<int64_t> & shape) {
    const std::string ipath = dir + "/pass.safetensors", out = dir + "/pass.latent";
    if (!block_test::write_weights(ipath, block_test::WeightFormat::SAFETENSORS, inputs)) {
        ADD_FAILURE() << "cannot write " << ipath;
        return {};
    }
    char c[32];
    snprintf(c, sizeof(c), "%.9g", double(cfg));
    dv_test::run_reference(script, "pass " + weights + " " + ipath + " " + config + " " + c + " " +
                                       sigma_list(sigmas) + " " + out);
    dv::Tensor<float> want(shape);
    std::ifstream     f(out, std::ios::binary);
    f.read(reinterpret_cast<char *>(want.data()), std::streamsize(want.numel() * sizeof(float)));
    if (!f.good()) {
        ADD_FAILURE() << "no latent in " << out;
        return {};
    }
    return want;
}

} // namespace video_pass
