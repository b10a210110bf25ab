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

struct Fixture : block_test::RunnerFixture<UNetModelRunner> {
    Fixture(const std::string & variant, ModelVersion version) :
        RunnerFixture(
            "unet-" + variant, "unet_reference.py", "unet " + variant + " 5", "",
            [version](dade_backend_t cpu, const TensorStorageMap & map,
                      std::shared_ptr<dv_test::RecordingResidencyManager> m) {
                return std::make_unique<UNetModelRunner>(cpu, map, kPrefix, version, std::move(m));
            },
            [](UNetModelRunner & r, std::map<std::string, dade_tensor *> & t) { r.get_param_tensors(t, kPrefix); }) {}

    dv::Tensor<float> run(const std::vector<dv::Tensor<float>> & controls = {}, float strength = 1.0f) {
        return runner->compute(2, t("x"), t("timesteps"), t("context"), opt("c_concat"), opt("y"), -1, controls,
                               strength, dv::Tensor<float>(), 1.0f);
    }
};

}  // namespace unet_test
