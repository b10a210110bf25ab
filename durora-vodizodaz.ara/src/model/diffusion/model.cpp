// The diffusion model runner base: construction only.
#include "model/diffusion/model.h"

#include <utility>

// Passes the backend and residency manager on to DADERunner and keeps its own copy of the
// weight-name prefix.
DiffusionModelRunner::DiffusionModelRunner(dade_backend * backend, const std::string & prefix,
                                           std::shared_ptr<DeviceResidencyManager> residency) :
    DADERunner(backend, std::move(residency)),
    prefix(prefix) {}

DiffusionModelRunner::~DiffusionModelRunner() = default;
