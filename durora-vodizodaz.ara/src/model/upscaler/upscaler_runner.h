// The runner both upscaler networks share: one root block (absent when the
// network was refused), its parameters by name, and one graph per compute
// from the host image [W, H, C, N] (rank 1 to 5 by the callers' contract),
// the result with the input's rank; an empty tensor when the computation
// fails.
#pragma once

#include "core/runner.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

template <typename Net> class UpscalerNetworkRunner : public DADERunner {
  public:
    UpscalerNetworkRunner(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency) :
        DADERunner(backend, std::move(residency)) {}

    bool has_network() const { return network != nullptr; }

    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix = "") {
        if (network) {
            network->get_param_tensors(tensors, prefix);
        }
    }

    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x) {
        auto result = DADERunner::compute([&]() { return build_graph(x); }, n_threads, false, false);
        return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
    }

    dade_cgraph * build_graph(const dv::Tensor<float> & tensor) {
        if (network == nullptr) {
            return nullptr;
        }
        dade_cgraph * gf = new_graph_custom(65536);
        DADE_ASSERT(tensor.dim() > 0 && tensor.dim() <= 5);
        dade_tensor *     x   = make_optional_input(tensor);
        DADERunnerContext ctx = get_context(nullptr);
        dade_build_forward_expand(gf, network->forward(&ctx, x));
        return gf;
    }

    std::shared_ptr<Net> network;
};
