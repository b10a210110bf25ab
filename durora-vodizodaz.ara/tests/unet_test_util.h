// One reduced UNet checkpoint of the fixture writer with its runner, weights
// loaded, beside numpy's case for it (tests/reference/unet_reference.py
// reading the same file by its own transcription of the names): seeded
// inputs and the UNet's output for them. Shared by the UNet's forward tests
// and its full-depth ones.
#pragma once

#include "block_test_util.h"

#include "core/dade_extend_backend.h"
#include "halden_fixtures.h"
#include "model/diffusion/unet/unet.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace unet_test {

const std::string kPrefix = "model.diffusion_model";

// Whole-UNet agreement, every element within kTol · max(1, |numpy|). Both
// sides round the same values to half precision (the convolutions' weights
// and the activations they read, the tabled GELU's input and result), but
// the sums before a rounding differ in their last bits (single precision
// against double, in another order), so now and then one activation
// rounds to the neighbouring half-precision value; each such step feeds the
// next roundings, and over the two dozen half-precision convolutions of a
// UNet the two sides come to differ by the half-precision noise of the
// whole network. The outputs lie within ±1.4, so the bound is all but
// absolute. Measured on the eight reduced UNets: 0.8e-3 to 1.4e-3 at the
// worst element, 0.8e-3 to 1.2e-3 over the output's RMS; numpy summing in
// single precision, as the library does, comes no closer (1.0e-3 to
// 1.5e-3), since its sums still differ in order, and the library lies as
// far from a numpy UNet that rounds nothing (0.9e-3 to 1.4e-3): the bound
// is the library's own half-precision noise. A convolution tap dropped
// in one block moves the output by 9e-3
// (UNetForward.ToleranceCatchesADroppedTap); every block alone agrees
// within 1e-3 (test_unet_blocks, test_ae_blocks).
constexpr double kTol = 3e-3;

struct Fixture {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<UNetModelRunner>                    runner;
    dade_backend_buffer_t                               weights = nullptr;
    std::map<std::string, dade_tensor *>                tensors;
    dv_test::RefCase                                    ref;

    Fixture(const std::string & variant, ModelVersion version) {
        const std::string set  = "unet-" + variant;
        const std::string path = dir.path + "/" + set + ".safetensors";
        std::string       error;
        if (!dv_fixture::write_fixture_set(set, dir.path, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        std::vector<dv_test::RefCase> cs =
            dv_test::reference_cases("unet_reference.py", "unet " + variant + " 5 '" + path + "'");
        if (cs.size() != 1) {
            ADD_FAILURE() << "no reference case for " << variant;
            return;
        }
        ref = cs[0];
        ModelLoader loader;
        if (!loader.init_from_file(path, "")) {
            ADD_FAILURE() << "cannot catalogue " << path;
            return;
        }
        runner = std::make_unique<UNetModelRunner>(cpu, loader.tensor_storage_map, kPrefix, version, manager);
        runner->get_param_tensors(tensors, kPrefix);
        weights = block_test::load_weights(*runner, tensors, loader, cpu, *manager);
    }
    ~Fixture() {
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }

    const dv::Tensor<float> & t(const std::string & label) { return ref.tensor(label); }
    bool has(const std::string & label) const {
        return std::find(ref.labels.begin(), ref.labels.end(), label) != ref.labels.end();
    }
    const dv::Tensor<float> & opt(const std::string & label) {
        static const dv::Tensor<float> none;
        return has(label) ? t(label) : none;
    }

    dv::Tensor<float> run(const std::vector<dv::Tensor<float>> & controls = {}, float strength = 1.0f) {
        return runner->compute(2, t("x"), t("timesteps"), t("context"), opt("c_concat"), opt("y"), -1, controls,
                               strength, dv::Tensor<float>(), 1.0f);
    }
};

}  // namespace unet_test
