// A tiny four-layer model over two fake GPU-like devices, for the tests of
// what the caches place on which device: layers 0-2 on "ZGPU" and layer 3 on
// "AGPU", so that the devices' name order is not their layers' order.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_gpu.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

namespace rodiv_test {

struct TwoDeviceModel {
    dade_backend_dev_t devs[3] = { nullptr, nullptr, nullptr };
    ModelPtr           model;
};

// The two devices come from a fake registry of the given name, registered
// once per program; the model is null (and the test failed) when it does
// not load. A registry made with compute runs its graphs through the CPU
// kernels; a model given in place of the four-layer default is split by
// the devices' shares in split (empty: the default split).
inline TwoDeviceModel load_on_two_fake_devices(const std::string & registry,
                                               const gguf_test_files::TinyModel * given = nullptr,
                                               bool compute = false, std::vector<float> split = {}) {
    rodiv_backend_init();
    static std::map<std::string, dade_backend_reg_t> registered;
    dade_backend_reg_t & reg = registered[registry];
    if (reg == nullptr) {
        fake_device::Config z, a;
        z.name           = "ZGPU";
        a.name           = "AGPU";
        z.compute_on_cpu = a.compute_on_cpu = compute;
        reg              = fake_device::register_backend(registry, { z, a });
    }
    TwoDeviceModel out;
    out.devs[0]               = dade_backend_reg_dev_get(reg, 0);
    out.devs[1]               = dade_backend_reg_dev_get(reg, 1);
    const std::string   dir   = gguf_test::make_temp_dir();
    gguf_test_files::TinyModel tm;
    tm.n_layer = 4;
    if (given) {
        tm = *given;
    }
    if (!gguf_test_files::write_tiny_model(dir + "/m.gguf", tm)) {
        ADD_FAILURE() << "cannot write the tiny model in " << dir;
        return out;
    }
    rodiv_model_params p = rodiv_model_default_params();
    p.devices            = out.devs;
    p.split_mode         = RODIV_SPLIT_MODE_LAYER;
    p.n_gpu_layers       = 99;
    p.main_gpu           = -1;
    if (!split.empty()) {
        split.resize(size_t(rodiv_max_devices()), 0.0f);
        p.tensor_split = split.data();
    }
    out.model.reset(rodiv_model_load_from_file((dir + "/m.gguf").c_str(), p));
    gguf_test_files::remove_dir(dir);
    if (out.model == nullptr) {
        ADD_FAILURE() << "the tiny model does not load over the fake devices of " << registry;
    }
    return out;
}

}  // namespace rodiv_test
