// The matte stage's plan, weight check, input check and call.
#include "idol/idol_matte_stage.h"

#include "idol/idol_stage.h"

namespace zedudud::idol_stage {

// Admits the matte network only as a whole, sizes it from the stored tensors and answers an image
// with its matte. The weight check fills the settled parameters and the held names, which the
// build, the input check and the list of unheld tensors read afterwards, so it has to succeed
// first. Encoding looks up the image without a test of its own and relies on the input check
// having passed.
bool IdolMatteConditioner::plan(const StageShape & shape, std::string & error) {
    return plan_whole_component(shape, "mat", "the whole background-removal network", error);
}

bool IdolMatteConditioner::check_weights(const TensorStorageMap & stored, const std::string & p,
                                         std::string & error) {
    Idol::BiRefNetParams b;
    if (!Idol::settle_birefnet_params(stored, p + ".", &b, &error)) {
        return false;
    }
    if (!hold_built_shapes<Idol::BiRefNetModel>(32768, stored, p, held, planned_bytes_, error, b)) {
        return false;
    }
    // Set only once both checks have passed, so a refused file never marks the stage ready.
    settled        = b;
    ready_         = true;
    return true;
}

void IdolMatteConditioner::build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion,
                                 const SharedWeights & weights) {
    DADE_ASSERT(ready_);
    // Drops this stage's hold on an earlier runner before the next one is constructed, so a
    // rebuild does not keep both alive through this member.
    runner.reset();
    runner = std::make_shared<Idol::BiRefNetRunner>(backend, stored, prefix, weights, settled);
}

PrefixSet IdolMatteConditioner::unheld_prefixes(const std::string &) const {
    const std::string bias = ".attn.rel_bias";
    PrefixSet         out;
    for (const std::string & name : held) {
        // The strict size test keeps the unsigned subtraction from wrapping on short names. A held
        // "x.attn.rel_bias" yields "x.attn.rel_index".
        if (name.size() > bias.size() && name.compare(name.size() - bias.size(), bias.size(), bias) == 0) {
            out.insert(name.substr(0, name.size() - bias.size()) + ".attn.rel_index");
        }
    }
    return out;
}

bool IdolMatteConditioner::accepts(const StagedConditionerInputs & in, std::string & error) const {
    if (in.hidden.numel() > 0) {
        error = "takes its inputs by name and no `hidden`";
        return false;
    }
    if (in.context_head.numel() > 0 || !in.ref_pixels.empty() || !in.ref_sizes.empty()) {
        error = "takes its inputs by name; contextHead and reference images reach nothing";
        return false;
    }
    if (!takes_named_exactly(in, { "image" }, error)) {
        return false;
    }
    // The lookup cannot throw here, since the exact-name check has just found the key.
    const HostTensor & image = in.named_inputs.at("image");
    int64_t            W = 0, H = 0;
    const std::string  why = Idol::matte_image_refusal(settled, image, W, H);
    if (!why.empty()) {
        error = "reads `image` as [W, H, 3] in [0, 1]: " + why;
        return false;
    }
    // The scan reads every element, so it comes after the cheaper refusals.
    const int64_t at = first_non_finite(image);
    if (at >= 0) {
        error = non_finite("`image`", at);
        return false;
    }
    return true;
}

DiffusionCondition IdolMatteConditioner::encode(int threads, const ConditionerParams &, StagedConditionerInputs & in) {
    DiffusionCondition out;
    out.c_crossattn = runner->compute(threads, in.named_inputs.at("image"));
    return out;
}

} // namespace zedudud::idol_stage

namespace zedudud {

std::unique_ptr<IStagedConditioner> make_idol_mat_conditioner(ModelVersion) {
    return std::make_unique<idol_stage::IdolMatteConditioner>();
}

} // namespace zedudud
