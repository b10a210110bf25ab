// The IDOL decoder stages' adapters: plans, weight checks, input checks
// and the calls into their runners.
#include "idol/idol_decoder_stage.h"

#include "idol/idol_stage.h"

#include "dv_stage.h"

#include <cmath>

namespace zedudud::idol_stage {
namespace {

// Puts two decoder runners behind the staged interface: the whole octree decoder, and a range of
// the Gaussian decoder's blocks. For the Gaussian stage plan has to come first, since
// check_weights uses the range it stores. check_weights then settles the dimensions from stored
// tensor shapes and sets ready_, which build asserts before it makes a runner. accepts has to pass
// before encode, because encode looks its named inputs up and checks nothing itself. A refusal is
// a false return with the reason in error.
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

// Settles a local copy of the dimensions and assigns params and ready_ only after the last check
// has passed, so a refused file leaves both as they were.
bool IdolOctreeConditioner::check_weights(const TensorStorageMap & stored, const std::string & prefix,
                                          std::string & error) {
    const HeldDims      h = held_decoder_dims(stored, prefix);
    Idol::DecoderParams p;
    p.depth = h.block_count;
    if (!settle_block_dims(h, p, error)) {
        return false;
    }
    // Has to come before the decoder is built below: the DecoderEnds constructor aborts the
    // process on dimensions that this check turns into an ordinary error.
    const std::string why = p.invalid();
    if (!why.empty()) {
        error = "the settled dimensions cannot be built: " + why;
        return false;
    }
    // The depth is the highest block index plus one, so a single tensor named for block 999999
    // would ask for a million blocks. This bounds it before anything is sized by p.depth.
    if (!fits_file(p.depth, kOctreeBlockTensors, "blocks", stored, error)) {
        return false;
    }
    if (!hold_built_shapes<Idol::OctreeDecoder>(size_t(p.depth * 64 + 256), stored, prefix, held, planned_bytes_,
                                                error, p)) {
        return false;
    }
    params         = p;
    ready_         = true;
    return true;
}

// The old runner is let go before the new one is constructed, so this adapter doesn't hold two
// sets of weights during a rebuild.
void IdolOctreeConditioner::build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion,
                                  const SharedWeights & weights) {
    DADE_ASSERT(ready_);
    runner.reset();
    runner = std::make_shared<Idol::OctreeDecoderRunner>(backend, stored, prefix, weights, params);
}

// The set of names is checked before any at() lookup, which would throw on a missing name, and the
// shapes are checked before the values are scanned.
bool IdolOctreeConditioner::accepts(const StagedConditionerInputs & in, std::string & error) const {
    if (in.hidden.numel() > 0) {
        error = "takes its inputs by name and no `hidden`";
        return false;
    }
    if (!no_context_inputs(in, error) || !takes_named_exactly(in, { "centres", "level", "cond" }, error)) {
        return false;
    }
    const HostTensor & level = in.named_inputs.at("level");
    // The shape comparison stands first so that data()[0] is read only when there is exactly one
    // element. The value is the resolution itself, so level 6 arrives as 64, not as 6.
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

bool IdolGaussianConditioner::plan(const StageShape & shape, std::string & error) {
    BlockRange r;
    if (!plan_range(shape, { "gsd", "blocks", "block", "Gaussian decoder block", "point_embed", "gaussian_head" }, r,
                    owns_front, owns_head, error)) {
        return false;
    }
    begin = r.begin;
    end   = r.end;
    total = r.total;
    return true;
}

// Needs begin, end and total from plan. The file's highest block index must agree with the total
// in both directions, and params, spec and ready_ are assigned only once everything has passed.
bool IdolGaussianConditioner::check_weights(const TensorStorageMap & stored, const std::string & prefix,
                                            std::string & error) {
    const HeldDims h = held_decoder_dims(stored, prefix);
    // The head belongs to the stage whose end equals total. With blocks up to 11 in the file and a
    // total of 10, the head would follow block 9 and the last two blocks would be skipped.
    if (total < h.block_count) {
        error = "the file holds block " + std::to_string(h.block_count - 1) + " but the frame says the decoder has " +
                std::to_string(total) + " blocks; a total below the file's would put the head after the wrong block";
        return false;
    }
    // The prefixes of the blocks a stage does not hold are listed up to the
    // total, so a total past the file's blocks is refused here.
    if (total > h.block_count) {
        error = "the frame says the decoder has " + std::to_string(total) + " blocks but the file holds blocks up to " +
                std::to_string(h.block_count - 1) + " only";
        return false;
    }
    Idol::DecoderParams     p;
    // Front and head follow from the range alone: of 12 blocks, [0, 6) has the front, [6, 12) has
    // the head, and [0, 12) has both.
    Idol::GaussianStageSpec sp{ begin, end, begin == 0, end == total };
    // The depth is that of the whole decoder, not the length of this stage's range, because block
    // indices stay absolute in the tensor names and in unheld_prefixes.
    p.depth = total;
    if (!settle_block_dims(h, p, error)) {
        return false;
    }
    // The head's width gives the count of Gaussians for each anchor: a width of 120 means 120 / 15
    // = 8. The perturbation table's second extent is used only when out_proj.weight is absent.
    if (sp.head) {
        if (h.out_width != 0) {
            if (h.out_width % 15 != 0) {
                error = "out_proj.weight is " + std::to_string(h.out_width) +
                        " wide; it is 15 values for each Gaussian of an anchor";
                return false;
            }
            p.num_gaussians = h.out_width / 15;
        } else if (h.perturbation_count != 0) {
            p.num_gaussians = h.perturbation_count;
        } else {
            error = "owns the head but holds neither out_proj.weight nor points_offset_perturbation, which state how "
                    "many Gaussians an anchor has";
            return false;
        }
    } else {
        // Without a head nothing is sized by this count; 1 merely satisfies the rule in
        // DecoderParams::invalid that every dimension is positive.
        p.num_gaussians = 1;
    }
    std::string why = p.invalid();
    if (!why.empty()) {
        error = "the settled dimensions cannot be built: " + why;
        return false;
    }
    // The GaussianDecoder constructor aborts on a bad range, so the range is tested here, before
    // the decoder is built for its shapes.
    why = sp.invalid(p);
    if (!why.empty()) {
        error = why;
        return false;
    }
    if (!hold_built_shapes<Idol::GaussianDecoder>(size_t(p.depth * 64 + 256), stored, prefix, held, planned_bytes_,
                                                  error, p, sp)) {
        return false;
    }
    params         = p;
    spec           = sp;
    ready_         = true;
    return true;
}

void IdolGaussianConditioner::build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion,
                                    const SharedWeights & weights) {
    DADE_ASSERT(ready_);
    runner.reset();
    runner = std::make_shared<Idol::GaussianDecoderRunner>(backend, stored, prefix, weights, params, spec);
}

bool IdolGaussianConditioner::owns(const std::string & group) const {
    return (group == "point_embed" && spec.front) || (group == "gaussian_head" && spec.head);
}

// Names what the other stages hold. Block prefixes end with a dot so that "blocks.1." doesn't also
// match block 10. With a depth of 12 and the range [4, 8), blocks 0 to 3 and 8 to 11 are listed.
// An empty prefix gives an empty set.
PrefixSet IdolGaussianConditioner::unheld_prefixes(const std::string & p) const {
    PrefixSet out;
    if (p.empty()) {
        return out;
    }
    if (!spec.front) {
        out.insert(p + ".in_proj.");
        out.insert(p + ".input_layer.");
    }
    if (!spec.head) {
        out.insert(p + ".out_proj.");
        out.insert(p + ".points_offset_perturbation");
        out.insert(p + ".base_offset_scale");
    }
    for (int64_t i = 0; i < params.depth; ++i) {
        if (i < spec.begin || i >= spec.end) {
            out.insert(p + ".blocks." + std::to_string(i) + ".");
        }
    }
    return out;
}

// The first stage takes points and refuses `hidden`; a later one needs `hidden` and refuses
// points, because takes_named_exactly then allows `cond` alone.
// GaussianDecoderRunner::invalid_inputs keeps the same split, so the two must change together.
bool IdolGaussianConditioner::accepts(const StagedConditionerInputs & in, std::string & error) const {
    if (!no_context_inputs(in, error)) {
        return false;
    }
    if (spec.front) {
        if (in.hidden.numel() > 0) {
            error = "holds block 0 and the front, so it embeds its own points and takes no `hidden`";
            return false;
        }
        if (!takes_named_exactly(in, { "points", "cond" }, error) ||
            !takes_matrix(in.named_inputs.at("points"), "points", 3, "the anchor points", error) ||
            !finite_input(in.named_inputs.at("points"), "points", error)) {
            return false;
        }
    } else {
        if (in.hidden.numel() == 0) {
            error = "continues the stage before it and needs its output as `hidden`";
            return false;
        }
        if (!takes_named_exactly(in, { "cond" }, error) ||
            !takes_matrix(in.hidden, "hidden", params.model_channels, "the hop of the stage before it", error) ||
            !finite_input(in.hidden, "hidden", error)) {
            return false;
        }
    }
    return takes_matrix(in.named_inputs.at("cond"), "cond", params.cond_channels, "the object latent", error) &&
           finite_input(in.named_inputs.at("cond"), "cond", error);
}

// Reads the head's two tensors out of the runner's weights, not out of a computed graph, so it
// needs build but no encode. A stage without the head, or one not yet built, answers an empty
// list.
std::vector<NamedOutput> IdolGaussianConditioner::take_extra_outputs() {
    std::vector<NamedOutput> out;
    if (!spec.head || !runner) {
        return out;
    }
    for (auto [name, t] : { std::pair<const char *, HostTensor>{ "points_offset_perturbation",
                                                                 runner->points_offset_perturbation() },
                            { "base_offset_scale", runner->base_offset_scale() } }) {
        NamedOutput o;
        o.name  = name;
        o.shape = t.shape();
        o.data.assign(t.data(), t.data() + t.numel());
        out.push_back(std::move(o));
    }
    return out;
}

// The text begins with a comma because it continues a JSON object that already has fields. It
// mixes the range from plan with the ownership from check_weights, so both must have run.
std::string IdolGaussianConditioner::shape_json() const {
    return ",\"ranges\":[" + range_json("blocks", begin, end, total) +
           owns_json({ { "point_embed", spec.front }, { "gaussian_head", spec.head } });
}

DiffusionCondition IdolGaussianConditioner::encode(int threads, const ConditionerParams &,
                                                   StagedConditionerInputs & in) {
    DiffusionCondition out;
    // A later stage passes an empty tensor for the points, which is what the runner demands of it;
    // on the first stage accepts has already made sure that `hidden` is empty.
    out.c_crossattn = runner->compute(threads, spec.front ? in.named_inputs.at("points") : HostTensor(),
                                      in.named_inputs.at("cond"), in.hidden);
    return out;
}

} // namespace zedudud::idol_stage

namespace zedudud {

std::unique_ptr<IStagedConditioner> make_idol_oct_conditioner(ModelVersion) {
    return std::make_unique<idol_stage::IdolOctreeConditioner>();
}
std::unique_ptr<IStagedConditioner> make_idol_gsd_conditioner(ModelVersion) {
    return std::make_unique<idol_stage::IdolGaussianConditioner>();
}

} // namespace zedudud
