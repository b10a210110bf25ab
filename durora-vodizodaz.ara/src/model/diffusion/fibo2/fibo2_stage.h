// One Fibo2 stage step: the runner that holds the stage's block tree, the
// stage graph (the transformer's pass restricted to the stage's ranges,
// entering from the packed latent or the hop and leaving into the hop or
// the packed prediction), and the host side of a call, which checks the
// inputs against the geometry and builds every table the graph reads.
//
// The hop is one F32 tensor of hidden-wide rows: the L latent tokens, the
// image tokens, the embeddings of the step's timestep and of timestep 0,
// then the context, bundle after bundle, each token padded to whole rows.
// The stage that owns the embedders writes the context rows; every later
// stage passes them on as they came, so the host moves one tensor.
#pragma once

#include "model/diffusion/fibo2/fibo2.h"

#include "core/runner.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Fibo2 {

class FiboStageRunner : public DADERunner {
  public:
    FiboStageRunner(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency, const Config & config,
                    const StagePlan & plan, const TensorStorageMap & map, const std::string & prefix);
    ~FiboStageRunner() override;
    std::string get_desc() override { return "fibo2_edit"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) {
        model->get_param_tensors(tensors, prefix);
    }

    // Runs the graph whose output build_fn returns (null: no graph); the
    // output as a host tensor, empty when there was none.
    dv::Tensor<float> run_built(int n_threads, const std::function<dade_tensor *()> & build_fn);

    std::unique_ptr<Model> model;
    // The graph run_built is building, for the build function's context.
    dade_cgraph *          graph_in_progress = nullptr;
};

// The inputs of one step as the registry hands them on.
struct StepInputs {
    const dv::Tensor<float> *              x         = nullptr;
    const dv::Tensor<float> *              context   = nullptr;
    const dv::Tensor<float> *              hop       = nullptr;
    const std::vector<dv::Tensor<float>> * refs      = nullptr;
    const dv::Tensor<float> *              timestep  = nullptr;
};

// The hop (hidden x hop rows) or, for the stage with the final layer, the
// packed prediction (w, h, 128, 1); empty with the reason in error. The
// geometry must have been bounded first (sides within the rotary table,
// at most 8 references, a text length that keeps the hop within a frame).
dv::Tensor<float> compute_stage(FiboStageRunner * runner, const Config & config, const StagePlan & plan, int n_threads,
                                const Geometry & geometry, const StepInputs & in, std::string & error);

// Whether the stage's ranges read the context: a perceiver layer or a
// cross-attention layer.
bool needs_context(const Config & config, const StagePlan & plan);

// The hop's context rows from the 6 bundles of n_txt tokens (zero padding
// after each token's values), and back.
void context_to_rows(const Config & config, const float * context, int64_t n_txt, float * rows);
void rows_to_context(const Config & config, const float * rows, int64_t n_txt, float * context);
// The outgoing hop: the graph's first head_values values (the main tokens
// and the two timestep rows), then the context rows.
std::vector<float> join_hop(const float * head, int64_t head_values, const std::vector<float> & context_rows);

}  // namespace Fibo2
