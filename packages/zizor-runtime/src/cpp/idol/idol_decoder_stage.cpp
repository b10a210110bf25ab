// The IDOL decoder stages' adapters: plans, weight checks, input checks
// and the calls into their runners.
#include "idol/idol_decoder_stage.h"

#include "idol/idol_stage.h"

#include <cmath>

namespace zedudud::idol_stage {
namespace {

bool finite_input(const HostTensor & t, const char * name, std::string & error) {
    const int64_t at = first_non_finite(t);
    if (at >= 0) {
        error = non_finite(("`" + std::string(name) + "`").c_str(), at);
        return false;
    }
    return true;
}

bool no_context_inputs(const StagedConditionerInputs & in, std::string & error) {
    if (in.context_head.numel() > 0 || !in.ref_pixels.empty() || !in.ref_sizes.empty()) {
        error = "takes its inputs by name; contextHead and reference images reach nothing";
        return false;
    }
    return true;
}

} // namespace

bool IdolOctreeConditioner::plan(const StageShape & shape, std::string & error) {
    return plan_whole_component(shape, "oct", "the whole octree decoder", error);
}

bool IdolOctreeConditioner::check_weights(const TensorStorageMap & stored, const std::string & prefix,
                                          std::string & error) {
    const HeldDims      h = held_decoder_dims(stored, prefix);
    Idol::DecoderParams p;
    p.depth = h.block_count;
    if (!settle_block_dims(h, p, error)) {
        return false;
    }
    const std::string why = p.invalid();
    if (!why.empty()) {
        error = "the settled dimensions cannot be built: " + why;
        return false;
    }
    if (!fits_file(p.depth, kOctreeBlockTensors, "blocks", stored, error)) {
        return false;
    }
    std::vector<std::string> names;
    uint64_t                 bytes = 0;
    if (!match_built_shapes<Idol::OctreeDecoder>(size_t(p.depth * 64 + 256), stored, prefix, names, error, p) ||
        !held_bytes(stored, names, bytes, error)) {
        return false;
    }
    held           = std::move(names);
    planned_bytes_ = bytes;
    params         = p;
    ready_         = true;
    return true;
}

void IdolOctreeConditioner::build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion,
                                  const SharedWeights & weights) {
    DADE_ASSERT(ready_);
    runner.reset();
    runner = std::make_shared<Idol::OctreeDecoderRunner>(backend, stored, prefix, weights, params);
}

bool IdolOctreeConditioner::accepts(const StagedConditionerInputs & in, std::string & error) const {
    if (in.hidden.numel() > 0) {
        error = "takes its inputs by name and no `hidden`";
        return false;
    }
    if (!no_context_inputs(in, error) || !takes_named_exactly(in, { "centres", "level", "cond" }, error)) {
        return false;
    }
    const HostTensor & level = in.named_inputs.at("level");
    if (level.shape() != std::vector<int64_t>{ 1 } || !(std::isfinite(level.data()[0]) && level.data()[0] >= 1.0f)) {
        error = "reads `level` as [1], the octree level's resolution (1 << level): a finite number of at least 1";
        return false;
    }
    return takes_matrix(in.named_inputs.at("centres"), "centres", 3, "the cell centres of the level", error) &&
           takes_matrix(in.named_inputs.at("cond"), "cond", params.cond_channels, "the object latent", error) &&
           finite_input(in.named_inputs.at("centres"), "centres", error) &&
           finite_input(in.named_inputs.at("cond"), "cond", error);
}

DiffusionCondition IdolOctreeConditioner::encode(int threads, const ConditionerParams &,
                                                 StagedConditionerInputs & in) {
    DiffusionCondition out;
    out.c_crossattn = runner->compute_logits(threads, in.named_inputs.at("centres"),
                                             in.named_inputs.at("level").data()[0], in.named_inputs.at("cond"));
    return out;
}

} // namespace zedudud::idol_stage

namespace zedudud {

std::unique_ptr<IStagedConditioner> make_idol_oct_conditioner(ModelVersion) {
    return std::make_unique<idol_stage::IdolOctreeConditioner>();
}

} // namespace zedudud
