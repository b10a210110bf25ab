// One fixture set of the fixture writer written to a temporary directory,
// its catalogue read by the model loader, and a CPU backend and recording
// residency manager for the runner a test builds over it (`runner`, freed
// with runner_end before the weights and the backend).
#pragma once

#include "block_test_util.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "core/dade_extend_backend.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace dv_test {

template <typename Runner> struct FixtureRun {
    dade_backend_t                                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    block_test::TempDir                                 dir;
    std::string                                         path;
    ModelLoader                                         loader;
    std::unique_ptr<Runner>                             vae;
    dade_backend_buffer_t                               weights = nullptr;

    FixtureRun()                               = default;
    FixtureRun(const FixtureRun &)             = delete;
    FixtureRun & operator=(const FixtureRun &) = delete;

    ~FixtureRun() {
        if (vae) {
            vae->runner_end();
        }
        vae.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }

    // Places the runner's parameters (vae, already made) on the CPU and
    // fills them through the loader.
    bool load_runner() {
        std::map<std::string, dade_tensor *> tensors;
        vae->get_param_tensors(tensors);
        manager->register_context(vae->params_ctx);
        weights = dade_backend_alloc_ctx_tensors(vae->params_ctx, cpu);
        if (weights == nullptr) {
            return false;
        }
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        return loader.load_tensors(tensors, {}, false);
    }

    // Writes the set and reads its catalogue from "<dir>/<set>.safetensors".
    bool write(const std::string & set) {
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_set(set, dir.path, &error)) << error;
        path = dir.path + "/" + set + ".safetensors";
        return error.empty() && loader.init_from_file(path, "");
    }
};

} // namespace dv_test
