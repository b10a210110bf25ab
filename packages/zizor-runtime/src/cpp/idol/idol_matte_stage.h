// The adapter of IDOL's matte ("mat") stage: the whole BiRefNet network,
// which answers a picture's foreground matte ("alpha", [W, H] in [0, 1]).
// Its dimensions are read off the file's tensor shapes; the relative
// position indices the file carries beside each bias table are not loaded,
// the stage makes its own.
#pragma once

#include "idol/idol_birefnet.h"
#include "idol/idol_runner.h"

#include <memory>
#include <string>

namespace zedudud::idol_stage {

class IdolMatteConditioner : public NamedInputConditioner<Idol::BiRefNetRunner> {
  public:
    IdolMatteConditioner() : NamedInputConditioner("model.matte") {}

    bool plan(const StageShape & shape, std::string & error) override;
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion version,
               const SharedWeights & weights) override;
    bool               owns(const std::string &) const override { return false; }
    std::string        phase() const override { return "matte"; }
    const char *       output_name() const override { return "alpha"; }
    PrefixSet          unheld_prefixes(const std::string & prefix) const override;
    bool               accepts(const StagedConditionerInputs & in, std::string & error) const override;
    std::string        shape_json() const override { return {}; }
    DiffusionCondition encode(int threads, const ConditionerParams & params, StagedConditionerInputs & in) override;

    Idol::BiRefNetParams settled;
};

} // namespace zedudud::idol_stage

namespace zedudud {

std::unique_ptr<IStagedConditioner> make_idol_mat_conditioner(ModelVersion version);

} // namespace zedudud
