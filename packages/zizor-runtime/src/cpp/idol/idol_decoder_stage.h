// The adapters of IDOL's decoder stages. "oct" is the whole octree decoder:
// it scores the eight children of each cell of one octree level from the
// cells' centres, the level's resolution and the object latent, all sent as
// named inputs. Its dimensions are read off the file's tensor shapes.
#pragma once

#include "idol/idol_decoders.h"
#include "idol/idol_runner.h"

#include <memory>
#include <string>

namespace zedudud::idol_stage {

class IdolOctreeConditioner : public NamedInputConditioner<Idol::OctreeDecoderRunner> {
  public:
    IdolOctreeConditioner() : NamedInputConditioner("model.octree_decoder") {}

    bool plan(const StageShape & shape, std::string & error) override;
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion version,
               const SharedWeights & weights) override;
    bool               owns(const std::string &) const override { return false; }
    std::string        phase() const override { return "octree_decode"; }
    const char *       output_name() const override { return "logits"; }
    PrefixSet          unheld_prefixes(const std::string &) const override { return {}; }
    bool               accepts(const StagedConditionerInputs & in, std::string & error) const override;
    std::string        shape_json() const override { return {}; }
    DiffusionCondition encode(int threads, const ConditionerParams & params, StagedConditionerInputs & in) override;

    Idol::DecoderParams params;
};

// "gsd" is a contiguous range of the Gaussian decoder's blocks; the stage
// with block 0 owns the front ("point_embed") and embeds the anchor points,
// the one with the last block owns the head ("gaussian_head") and answers
// the Gaussians' features with the head's two learned tensors.
class IdolGaussianConditioner : public NamedInputConditioner<Idol::GaussianDecoderRunner> {
  public:
    IdolGaussianConditioner() : NamedInputConditioner("model.gaussian_decoder") {}

    bool plan(const StageShape & shape, std::string & error) override;
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion version,
               const SharedWeights & weights) override;
    bool                     owns(const std::string & group) const override;
    std::string              phase() const override { return "gaussian_decode"; }
    const char *             output_name() const override { return spec.head ? "features" : "hidden"; }
    PrefixSet                unheld_prefixes(const std::string & prefix) const override;
    bool                     accepts(const StagedConditionerInputs & in, std::string & error) const override;
    std::vector<NamedOutput> take_extra_outputs() override;
    std::string              shape_json() const override;
    DiffusionCondition encode(int threads, const ConditionerParams & params, StagedConditionerInputs & in) override;

    int64_t                 begin = 0, end = 0, total = 0;
    bool                    owns_front = false, owns_head = false;
    Idol::DecoderParams     params;
    Idol::GaussianStageSpec spec;
};

// Tensors of one octree block; a file whose block indices promise more
// blocks than its tensors can hold is refused before any is built.
constexpr int64_t kOctreeBlockTensors   = 12;
constexpr int64_t kGaussianBlockTensors = 20;

} // namespace zedudud::idol_stage

namespace zedudud {

std::unique_ptr<IStagedConditioner> make_idol_oct_conditioner(ModelVersion version);
std::unique_ptr<IStagedConditioner> make_idol_gsd_conditioner(ModelVersion version);

} // namespace zedudud
