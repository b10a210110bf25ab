// The toy model of the runner tests and benchmarks: `layers` layers of
// y = GELU(W·x + b) (the erf form, computed in single precision without
// tables) over `tokens` columns of width `dim`, each layer's output marked
// as a cut group of its own ("layer.<i>"), then a final scale by 1 so that
// the last layer keeps its marker. Weights and input are seeded; a test
// places the weights on a backend (place, place_all) or lets a residency
// manager do it, and writes them for the numpy reference
// (write_reference_input, read by tests/reference/toy_runner_ref.py).
#pragma once

#include "recording_residency.h"

#include "core/runner.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dv_test {

struct ToyConfig {
    int      layers      = 8;
    int      dim         = 16;
    int      tokens      = 4;
    uint32_t seed        = 1234;
    bool     mark_cuts   = true;
    bool     shared_bias = false;  // one bias read by every layer
};

class ToyRunner : public DADERunner {
  public:
    ToyRunner(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> manager, const ToyConfig & cfg = {});
    ~ToyRunner() override;

    std::string get_desc() override { return desc; }

    // The layers over the input, in ctx's compute context: the last layer's
    // output.
    dade_tensor * forward(DADERunnerContext & ctx);
    // A graph of the layers and the final scale.
    dade_cgraph * build_graph();
    std::optional<dv::Tensor<float>> run(int n_threads = 2, bool free_after = false);

    // Each tensor gets a buffer of weights usage on the backend holding its
    // seeded values.
    bool place(const std::vector<dade_tensor *> & tensors, dade_backend * backend);
    void place_all(dade_backend * backend);
    void write_reference_input(const std::string & path) const;

    std::string                                       desc = "toy";
    ToyConfig                                         cfg;
    std::vector<dade_tensor *>                        weights;  // [dim, dim] per layer
    std::vector<dade_tensor *>                        biases;   // [dim] per layer
    std::map<const dade_tensor *, std::vector<float>> values;
    std::vector<float>                                input;  // [dim, tokens]
    std::vector<dade_backend_buffer_t>                buffers;
};

// A toy runner with a recording residency manager that knows its weights;
// with place set the weights are placed on the runner's backend.
struct ManagedToy {
    std::shared_ptr<RecordingResidencyManager> manager = std::make_shared<RecordingResidencyManager>();
    ToyRunner                                  toy;
    explicit ManagedToy(dade_backend * backend, const ToyConfig & cfg = {}, bool place = true);
};

} // namespace dv_test
