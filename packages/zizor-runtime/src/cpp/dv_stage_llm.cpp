// The language-model text-encoder stage adapter. A stage declared without a
// "layers" range holds the whole model and owns every part; a declared
// range holds its layers and only the parts it names. The weights a stage
// does not hold are named by prefix, so the loader never reads them and the
// admission never counts them; the vision tower is such a prefix unless the
// stage was asked to build it.
#include "dv_stage_llm.h"

#include "dv_stage.h"
#include "dv_stage_flux.h"

#include <stdexcept>

namespace zedudud {

namespace {

// A string shorter than the prefix compares unequal, so no length check is needed. An empty prefix
// matches every name.
bool starts_with(const std::string & s, const std::string & prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string & s, const char * part) {
    return s.find(part) != std::string::npos;
}

}  // namespace

// The ownership flags start out true because plan returns early when no "layers" range is
// declared, and a whole-model stage then runs on these values unchanged.
LLMConditioner::LLMConditioner(ModelVersion v) : version(v), is_h3(v == VERSION_MINIMAX_H3) {
    // A stage holds everything until a declared range says otherwise.
    stage.owns_embed   = true;
    stage.owns_vision  = true;
    stage.owns_norm    = true;
    stage.owns_context = true;
}

LLMConditioner::~LLMConditioner() {
    embedder.reset();
}

// Answers from the model version alone. Whether a tower was asked for is vision_tower_requested,
// and whether the file really gave one is vision_tower_built, which stays undecided until build.
bool LLMConditioner::has_vision_tower() const {
    return version == VERSION_QWEN_IMAGE_2_1 || version == VERSION_FIBO2_EDIT;
}

// Without a "layers" range the stage keeps the constructor's flags and stage.enabled is not set,
// which the other methods read as "whole model". With a range, ownership comes from the declared
// groups alone: holding the first layers does not imply owning "embed".
bool LLMConditioner::plan(const StageShape & shape, std::string & error) {
    const BlockRange * layers = shape.range("layers");
    if (layers == nullptr) {
        return true;
    }
    stage.enabled      = true;
    stage.num_layers   = layers->total;
    stage.layer_begin  = layers->begin;
    stage.layer_end    = layers->end;
    stage.owns_embed   = shape.owns_group("embed");
    stage.owns_vision  = !is_h3;
    stage.owns_norm    = shape.owns_group("norm");
    stage.owns_context = shape.owns_group("context");
    // The range is half-open, so begin 12 with end 12 holds nothing and is refused, while begin 12
    // with end 13 runs the single layer 12.
    if (stage.layer_end <= stage.layer_begin) {
        error = "this te stage runs no layers";
        return false;
    }
    return true;
}

// Reads the results of plan and set_vision_tower, so both must have run before it; a tower
// requested later would not be in the embedder built here. A layout that cannot work is reported
// by throwing, as there is no error argument.
void LLMConditioner::build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion v,
                           const SharedWeights & weights) {
    embedder = std::make_shared<LLMEmbedder>(backend, stored, v, "", vision_tower_requested, weights,
                                             TokenizerConfig(nullptr), stage);
    // Detection clears the switch when the file holds no usable tower.
    vision_tower_built = vision_tower_requested && embedder->llm->enable_vision;
    // The deep-stack features join the hidden states after the first
    // layers; a first stage that ends before the last of them would drop
    // some, and its chain would no longer equal the whole model.
    const size_t deep = embedder->llm->config.vision.deepstack_visual_indexes.size();
    // With 3 deep-stack features, a stage ending at layer 2 throws and one ending at layer 3
    // passes, since layers 0 to 2 take one feature each. A whole-model stage skips the test.
    if (version == VERSION_QWEN_IMAGE_2_1 && vision_tower_built && stage.enabled && int64_t(deep) > stage.layer_end) {
        throw std::runtime_error("a qwen-image-2.1 stage with the vision tower adds its " + std::to_string(deep) +
                                 " deep-stack features after layers 0 to " + std::to_string(deep - 1) +
                                 ", and this stage ends at layer " + std::to_string(stage.layer_end) +
                                 "; let it hold at least " + std::to_string(deep) + " layers");
    }
}

// Needs the embedder that build creates, as does get_param_tensors.
void LLMConditioner::set_flash_attention_enabled(bool on) {
    embedder->set_flash_attention_enabled(on);
}

void LLMConditioner::get_param_tensors(ParamMap & params) {
    embedder->get_param_tensors(params);
}

bool LLMConditioner::owns(const std::string & group) const {
    if (group == "embed") {
        return stage.owns_embed;
    }
    if (group == "norm") {
        return stage.owns_norm;
    }
    if (group == "context") {
        return stage.owns_context;
    }
    return false;
}

// True when a ranged stage leaves the context to another stage, yet ends exactly on an extraction
// layer: a stage holding layers 0 to 8 has layer_end 9, so 9 is looked up. Before build there is
// no embedder and the answer is false.
bool LLMConditioner::output_is_context_slice() const {
    return stage.enabled && !stage.owns_context && embedder &&
           embedder->extraction_layers.count(int(stage.layer_end)) > 0;
}

// Only records the request; build acts on it. Switching off always succeeds, and a refusal leaves
// the earlier setting as it was. The ownership test depends on plan having filled the stage.
bool LLMConditioner::set_vision_tower(bool on, std::string & error) {
    if (!on) {
        vision_tower_requested = false;
        return true;
    }
    if (!has_vision_tower()) {
        error = "has no vision tower: only Qwen Image 2.1 and Fibo 2.0 edit use Qwen3-VL";
        return false;
    }
    if (stage.enabled && !stage.owns_embed) {
        error = "does not own embed_tokens, and the vision tower runs in front of the first layers: load it on the "
                "stage that embeds the prompt";
        return false;
    }
    vision_tower_requested = true;
    return true;
}

// Such a stage continues a chain from hidden states, so it takes the reference image's size where
// the embedding stage takes its pixels.
bool LLMConditioner::takes_ref_dims() const {
    return has_vision_tower() && stage.enabled && !stage.owns_embed;
}

// Must agree with planned_bytes on what is left out, otherwise the admission would count different
// weights from those the loader reads. The "context" group adds no prefix in either.
PrefixSet LLMConditioner::unheld_prefixes(const std::string & prefix) const {
    PrefixSet out = llm_vision_unheld_prefixes(prefix, vision_tower_requested);
    if (!stage.enabled) {
        return out;
    }
    insert_unheld_blocks(out, prefix, ".model.layers.", stage.num_layers, stage.layer_begin, stage.layer_end);
    if (!stage.owns_embed) {
        out.insert(prefix + ".model.embed_tokens.");
    }
    if (!stage.owns_norm) {
        out.insert(prefix + ".model.norm.");
    }
    return out;
}

uint64_t LLMConditioner::planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const {
    const PrefixSet vision = llm_vision_unheld_prefixes(prefix, vision_tower_requested);
    uint64_t        sum    = 0;
    for (const auto & [name, t] : stored) {
        if (!starts_with(name, prefix)) {
            continue;
        }
        bool unheld = false;
        for (const std::string & p : vision) {
            unheld = unheld || starts_with(name, p);
        }
        if (unheld) {
            continue;
        }
        if (stage.enabled) {
            // A negative index means the tensor belongs to no layer. For a stage holding layers 12
            // to 23 (layer_end 24), layer 12 is counted and layer 24 is skipped.
            const int32_t layer = block_index(name, "model.layers.");
            if (layer >= 0) {
                if (layer < stage.layer_begin || layer >= stage.layer_end) {
                    continue;
                }
            } else if ((contains(name, ".model.embed_tokens.") && !stage.owns_embed) ||
                       (contains(name, ".model.norm.") && !stage.owns_norm)) {
                continue;
            }
        }
        // The builtin returns true when the sum leaves 64 bits and stores the wrapped value, so
        // sum must not be used after that; kNoFit is answered in its place.
        if (__builtin_add_overflow(sum, stored_tensor_bytes(t), &sum)) {
            return kNoFit;
        }
    }
    return sum;
}

// Checks the inputs against the stage's place in the chain before encode moves them. The vision
// tests use vision_tower_built, so the answer for pixels is meaningful only after build.
bool LLMConditioner::accepts(const StagedConditionerInputs & in, std::string & error) const {
    const bool pixels = !in.ref_pixels.empty();
    const bool sizes  = !in.ref_sizes.empty();
    if (pixels && sizes) {
        error = "was given a reference image as pixels and as a size; the stage that holds the vision tower takes "
                "pixels, every later stage a size";
        return false;
    }
    // A request without a built tower means detection cleared the switch, hence the two different
    // messages.
    if (pixels && !vision_tower_built) {
        error = vision_tower_requested
                    ? "was asked for a vision tower its file does not hold"
                    : "holds no vision tower, so it cannot be given a reference image: load the stage that embeds "
                      "the prompt with visionTower, and send the pixels to it alone";
        return false;
    }
    if (sizes && !takes_ref_dims()) {
        error = "was given a reference image's size, which only a stage that continues a chain needs; the stage that "
                "embeds the prompt takes the pixels";
        return false;
    }
    if (stage.owns_embed && !in.hidden.empty()) {
        error = "owns embed_tokens and encodes the prompt itself; it cannot also continue from hidden states";
        return false;
    }
    // A whole-model stage never reaches this refusal, because stage.enabled is false and it embeds
    // the prompt itself.
    if (stage.enabled && !stage.owns_embed && in.hidden.empty()) {
        error = "does not own embed_tokens and needs the hidden states its predecessor produced";
        return false;
    }
    if (!in.context_head.empty() && !stage.owns_context) {
        error = "does not assemble the context, so contextHead reaches nothing \xE2\x80\x94 send it to the stage that "
                "does";
        return false;
    }
    return true;
}

// The text starts with a comma, so it can only follow an existing member of a JSON object. A
// whole-model stage adds nothing.
std::string LLMConditioner::shape_json() const {
    if (!stage.enabled) {
        return {};
    }
    return ",\"ranges\":[" + range_json("layers", stage.layer_begin, stage.layer_end, stage.num_layers) + "]," +
           owns_json(*this, { "embed", "norm", "context" });
}

// Consumes its input: the hidden states, context head and vision tensors are moved out, so the
// caller cannot encode from the same record twice.
DiffusionCondition LLMConditioner::encode(int threads, const ConditionerParams & params,
                                          StagedConditionerInputs & in) {
    LLMEmbedder::StageIO io;
    io.hidden      = std::move(in.hidden);
    io.contextHead = std::move(in.context_head);
    for (VisionBlock & block : in.vision_blocks) {
        LLMEmbedder::StageIO::VisionBlock b;
        b.outputs = std::move(block.tensors);
        b.grid_h  = block.grid_h;
        b.grid_w  = block.grid_w;
        io.vision_blocks.push_back(std::move(b));
    }
    in.vision_blocks.clear();
    io.media_items_present = in.vision_blocks_flag;
    // The compute buffers go whether the embedder answers or throws.
    struct EndRunners {
        LLMEmbedder & e;
        ~EndRunners() { e.runner_end(); }
    } end{ *embedder };
    // The guard's destructor runs after the result has been formed, so runner_end comes after the
    // embedder's work on both paths.
    return embedder->get_learned_condition_staged(threads, params, std::move(io));
}

std::unique_ptr<IStagedConditioner> make_llm_conditioner(ModelVersion version, const std::string &) {
    return std::make_unique<LLMConditioner>(version);
}

}  // namespace zedudud
