// One stage of the IDOL transformer: it checks a step's inputs, prepares
// what the front reads from the host (the timestep frequencies and the
// token position table), builds the stage's graph and answers the hop the
// next stage continues from or, on the stage holding the last block, the
// velocity. It also runs the condition refiner.
//
// The hop is [W, n + Lq + 8]: the latent tokens, the condition tokens, the
// camera token, six rows of the step's modulation and its timestep
// embedding, on the host or left on the device.
#pragma once

#include "idol/idol_layers.h"

#include "core/runner.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Idol {

// exp(-ln(10000) i / 128), i = 0 .. 127, in single precision.
extern const std::array<float, 128> kTimeFreqBits;

// A weight of this stage in host memory; empty with the error set.
dv::Tensor<float> read_f32_weight(dade_tensor * tensor, const std::string & name, const std::vector<int64_t> & shape,
                                  const std::string & role, std::string & error);
// count rows of width floats: sines and cosines of each coordinate at every
// frequency, the rest zero.
std::vector<float> position_table(const float * positions, int64_t count, const std::vector<float> & frequencies,
                                  int64_t width);

class Runner : public DADERunner {
  public:
    Runner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
           std::shared_ptr<DeviceResidencyManager> residency, const Params & params, const StageSpec & spec);
    std::string get_desc() override { return "idol_dit"; }

    dv::Tensor<float> compute_dit(int n_threads, int64_t n, float t, const dv::Tensor<float> & x,
                                  const dv::Tensor<float> & context, const dv::Tensor<float> & hop,
                                  dade_tensor * device_hop);
    bool              compute_dit_into(int n_threads, int64_t n, float t, const dv::Tensor<float> & x,
                                       const dv::Tensor<float> & context, const dv::Tensor<float> & hop,
                                       dade_tensor * device_hop, dade_tensor * destination);
    dv::Tensor<float> compute_condition(int n_threads, const dv::Tensor<float> & features,
                                        const dv::Tensor<float> & features2);

    std::string       input_refusal(int64_t n, const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                                    const dv::Tensor<float> & hop, dade_tensor * device_hop) const;
    bool              prepare_step(int64_t n, float t);
    std::string       hop_shape(int64_t n) const;
    dv::Tensor<float> read_position_table();
    dade_cgraph *     build_step(int64_t n, const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                                 const dv::Tensor<float> & hop, dade_tensor * device_hop, dade_tensor * destination);

    Model                    model;
    std::string              prefix;
    dv::Tensor<float>        frequencies;
    dv::Tensor<float>        positions;
    int64_t                  last_n = 0;
    Varozi3::AttentionBudget budget;
    const char *             attention_path = nullptr;
    int64_t                  runner_ends    = 0;  // compute uses ended by a change of n

  private:
    int64_t hop_rows(int64_t n) const { return n + params_.q_token_length + 8; }
    void    finish_graph(dade_cgraph * gf);

    Params    params_;
    StageSpec spec_;
};

} // namespace Idol
