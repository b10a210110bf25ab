// The MiniMax-H3 conditioning stages: the kind is settled by plan from the
// declared block list, and every later operation asks, in this order,
// whether the stage is a text stage (it has its language-model delegate),
// the vision stage, or else the refiner stage.
//
// Whatever reaches a model is checked first: a request's vision items
// (kinds, grids in bounded sides, timestamps), the named inputs against the
// blocks the items make, and every shape; a mismatch is a refusal with a
// message, never an assertion inside a graph.

#include "dv_stage_minimax_h3_cond.h"

#include "dv_stage.h"
#include "dv_stage_flux.h"
#include "dv_stage_minimax_h3.h"

#include "core/interpolate.h"
#include "core/log.h"
#include "core/shape_ops.h"

#include <algorithm>
#include <stdexcept>

namespace zedudud {
namespace {

// Runs one of three conditioning stages behind a single class: a slice of the text encoder, the
// vision tower, or the token refiner. plan picks the kind, check_weights settles the refiner's
// widths from the file, and build creates the matching model from them, so the three must run in
// that order. The vision stage answers an embedding plus DeepStack features and a grid; the text
// stage takes those back as numbered named inputs, matches them to the items read_request stored,
// and splices them in. The refiner turns the text chain's hidden state into the final context.
constexpr int32_t kTextLayers    = 50;
constexpr int32_t kVisionBlocks  = 27;
constexpr int32_t kVisionPatch   = 16;
constexpr int64_t kTextWidth     = 5120;
constexpr int32_t kRefinerBlocks = 2;
// The vision stage answers 1 + 3 tensors for a block, and the text stage expects the same four
// back, so both sides loop on this constant.
constexpr int     kDeepStack     = 3;
// Wider than any grid the tower answers (its pictures hold at most
// 12,845,056 pixels, 50,176 patches); a request's larger side is refused
// before any product is formed.
constexpr int64_t kMaxGridSide   = 32768;
// build and get_param_tensors receive no prefix, so both take this one; if they differed, the
// parameter names would no longer match those the runner was built with.
const char * const kRefinerPrefix = "model.diffusion_model";

// compare clamps to the length of s, so a name shorter than p is simply unequal, and an empty p
// matches every name.
bool h3c_starts_with(const std::string & s, const std::string & p) {
    return s.compare(0, p.size(), p) == 0;
}

// Renders a range as half-open text for refusal messages, for example "[0, 2) of 2".
std::string h3c_declared(const BlockRange & r) {
    return "[" + std::to_string(r.begin) + ", " + std::to_string(r.end) + ") of " + std::to_string(r.total);
}

}  // namespace

// Checks the refiner at fixed widths, with nothing read off the file. The attention width is
// independent of the hidden one: 56 heads of 128 make 7168, not 5376, so neither can be derived
// from the other.
bool h3_read_refiner_tensors(const MiniMaxH3Stage::ShapeMap & shapes, const std::string & prefix,
                             std::string & error) {
    MiniMaxH3Stage::DeclaredDims d;
    d.hidden     = 5376;
    d.heads      = 56;
    d.head_dim   = 128;
    d.ffn        = 14336;
    d.time_embed = 8;
    d.grid       = 1025;
    return MiniMaxH3Stage::read_refiner_tensors(shapes, prefix, kTextWidth, d, kRefinerBlocks, error);
}

// Starts from the published configuration and replaces a width only where the stage declared none
// (0) and the file gives a usable extent. Nothing is refused here: a value that cannot be read
// keeps its default, and the tensor check that check_weights runs next decides whether the file
// fits.
MiniMaxH3::Config h3_settle_refiner(const MiniMaxH3Stage::ShapeMap & shapes, const std::string & prefix,
                                    const MiniMaxH3Stage::DeclaredDims & declared) {
    MiniMaxH3::Config c = MiniMaxH3Stage::refiner_config();
    const std::string p = prefix.empty() ? "" : prefix + ".";
    // Answers 0 for a missing tensor, a missing axis or a non-positive extent, which the callers
    // below take as "keep the default".
    auto extent = [&](const std::string & name, size_t axis) -> int64_t {
        const auto it = shapes.find(p + name);
        return it != shapes.end() && it->second.size() > axis && it->second[axis] > 0 ? it->second[axis] : 0;
    };
    const std::string b = "token_refiner.blocks.0.";
    // One tensor gives both widths: axis 0 is the text width coming in, axis 1 the hidden width
    // going out. When the hidden width is declared, the text width keeps its default too.
    if (declared.hidden == 0 && extent("condition_proj.weight", 1) > 0) {
        c.text_dim    = extent("condition_proj.weight", 0);
        c.hidden_size = extent("condition_proj.weight", 1);
    }
    // Must come before the head count, which divides by this value.
    if (declared.head_dim == 0 && extent(b + "attn.q_norm.weight", 0) > 0) {
        c.head_dim = extent(b + "attn.q_norm.weight", 0);
    }
    const int64_t qkv = extent(b + "attn.qkv_proj.weight", 1);
    // The projection packs query, key and value for all heads, so its width is 3 * heads *
    // head_dim: 21504 / (3 * 128) = 56. A width that does not divide evenly leaves the head count
    // at its default.
    if (declared.heads == 0 && qkv > 0 && qkv % (3 * c.head_dim) == 0) {
        c.heads = qkv / (3 * c.head_dim);
    }
    if (declared.ffn == 0 && extent(b + "mlp.fc2.weight", 0) > 0) {
        c.ffn_hidden_size = extent(b + "mlp.fc2.weight", 0);
    }
    return c;
}

// Releases the request data and outputs first and the models after them. Without the explicit
// resets, the order would be the reverse of the members' declaration order.
H3Conditioner::~H3Conditioner() {
    presentation_items.clear();
    vision_items.clear();
    extras.clear();
    vision_encoder.reset();
    refiner.reset();
    text.reset();
}

// Leaves the stage in one of three states that the other methods test: text set, vision true, or
// neither, which means the refiner. The refiner's declared widths are kept for check_weights.
bool H3Conditioner::plan(const StageShape & shape, std::string & error) {
    const BlockRange * layers  = shape.range("layers");
    const BlockRange * blocks  = shape.range("refiner_blocks");
    const BlockRange * visions = shape.range("vision_blocks");
    // Adds up which ranges are present, so both a stage that declares none and one that declares
    // two are refused. Past this test exactly one pointer is non-null, which is why blocks is
    // dereferenced below without another check.
    if (int(layers != nullptr) + int(blocks != nullptr) + int(visions != nullptr) != 1) {
        error = "a minimax-h3 text stage declares exactly one of layers, refiner_blocks or vision_blocks";
        return false;
    }
    if (visions != nullptr) {
        if (visions->begin != 0 || visions->end != kVisionBlocks || visions->total != kVisionBlocks) {
            error = "the vision tower is one stage of all " + std::to_string(kVisionBlocks) +
                    " blocks; vision_blocks declares " + h3c_declared(*visions);
            return false;
        }
        if (!shape.owns_group("vision")) {
            error = "the vision stage owns the vision group (it is the whole tower and its DeepStack mergers)";
            return false;
        }
        vision = true;
        return true;
    }
    if (layers != nullptr) {
        // Only the total is checked here; which slice of the layers this stage holds is left to
        // the delegate's own plan.
        if (layers->total != kTextLayers) {
            error = "layers declares " + std::to_string(layers->total) + " layers; MiniMax-H3's text encoder reads "
                    "the first " + std::to_string(kTextLayers) + " of Qwen3-VL-32B";
            return false;
        }
        // Creating the delegate is what makes this a text stage, since the other methods test the
        // pointer.
        text = std::make_unique<LLMConditioner>(VERSION_MINIMAX_H3);
        return text->plan(shape, error);
    }
    if (blocks->begin != 0 || blocks->end != kRefinerBlocks || blocks->total != kRefinerBlocks) {
        error = "the token refiner is one stage of all " + std::to_string(kRefinerBlocks) +
                " blocks; refiner_blocks declares " + h3c_declared(*blocks);
        return false;
    }
    if (!shape.owns_group("condition_proj") || !shape.owns_group("final_norm")) {
        error = "the token refiner stage owns condition_proj and final_norm (it is the whole refiner)";
        return false;
    }
    // a width the stage declares is the published model's; one it leaves
    // out is read off the file
    const MiniMaxH3::Config published = MiniMaxH3Stage::refiner_config();
    const std::pair<const char *, int64_t> widths[] = { { "hidden_size", published.hidden_size },
                                                        { "heads", published.heads },
                                                        { "head_dim", published.head_dim },
                                                        { "ffn_hidden_size", published.ffn_hidden_size } };
    // Paired with widths by index, so the two arrays must keep the same order.
    int64_t * slots[] = { &refiner_declared.hidden, &refiner_declared.heads, &refiner_declared.head_dim,
                          &refiner_declared.ffn };
    // A slot is zeroed before the lookup, so a width the stage omits stays 0 and h3_settle_refiner
    // reads it off the file. A declared width is stored only after it equals the published one.
    for (size_t i = 0; i < 4; ++i) {
        const auto it = shape.dims.find(widths[i].first);
        *slots[i]     = 0;
        if (it == shape.dims.end()) {
            continue;
        }
        if (it->second != widths[i].second) {
            error = std::string(widths[i].first) + " must be " + std::to_string(widths[i].second) +
                    " for minimax-h3 (got " + std::to_string(it->second) + ")";
            return false;
        }
        *slots[i] = it->second;
    }
    return true;
}

// For the refiner this also stores refiner_config, which build passes to the runner; widths read
// off the file take effect only if this runs before build.
bool H3Conditioner::check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) {
    if (text) {
        return text->check_weights(stored, prefix, error);
    }
    if (!vision) {
        const MiniMaxH3Stage::ShapeMap shapes = h3_shapes_under(stored, prefix);
        refiner_config                        = h3_settle_refiner(shapes, prefix, refiner_declared);
        MiniMaxH3Stage::DeclaredDims d;
        d.hidden     = refiner_config.hidden_size;
        d.heads      = refiner_config.heads;
        d.head_dim   = refiner_config.head_dim;
        d.ffn        = refiner_config.ffn_hidden_size;
        d.time_embed = refiner_config.time_embed_dim;
        d.grid       = refiner_config.adaln_curve_grid;
        // The settled widths go back in as the expected ones, so the check asks whether the
        // remaining tensors agree with those few the widths came from.
        if (!MiniMaxH3Stage::read_refiner_tensors(shapes, prefix, refiner_config.text_dim, d, kRefinerBlocks, error)) {
            return false;
        }
        // A context is told apart as refined or unrefined by its width. With 5120 coming in and
        // 5376 going out the two differ; a small model with equal widths would make them
        // ambiguous.
        if (refiner_config.text_dim == refiner_config.hidden_size) {
            error = "the refiner's condition projection keeps the width " + std::to_string(refiner_config.hidden_size) +
                    ", and a context of the hidden width is taken as already refined";
            return false;
        }
        return true;
    }
    // The part may sit anywhere in a name that starts with the prefix, so wrapper levels between
    // the two do not matter.
    auto held = [&](const std::string & part) {
        for (const auto & [name, t] : stored) {
            if (h3c_starts_with(name, prefix) && name.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // Index 2 is the last of the three DeepStack mergers, so a tower with fewer is refused here.
    for (const char * part :
         { "visual.patch_embed", "visual.pos_embed.weight", "visual.blocks.0.", "visual.deepstack_merger_list.2." }) {
        if (!held(part)) {
            error = std::string("the file holds no '") + part +
                    "...'; MiniMax-H3's vision stage is Qwen3-VL-32B's tower with its three DeepStack mergers";
            return false;
        }
    }
    // Pins the block count from both sides: block 26 must exist and block 27 must not. The
    // trailing dot keeps a search for one index from matching a longer one, as "blocks.2" would
    // match "blocks.26.".
    if (!held("visual.blocks." + std::to_string(kVisionBlocks - 1) + ".") ||
        held("visual.blocks." + std::to_string(kVisionBlocks) + ".")) {
        error = "the tower is " + std::to_string(kVisionBlocks) + " blocks (Qwen3-VL-32B's); this file's differs";
        return false;
    }
    const TensorStorage * merger = nullptr;
    // The final merger's last layer is known under two names. The null test keeps the first match,
    // and the pointer stays valid after the loops because it refers to the map's own element. The
    // DeepStack mergers do not match, as their names have no "visual.merger." in them.
    for (const char * part : { "visual.merger.linear_fc2.weight", "visual.merger.mlp.2.weight" }) {
        for (const auto & [name, t] : stored) {
            if (merger == nullptr && h3c_starts_with(name, prefix) && name.find(part) != std::string::npos) {
                merger = &t;
            }
        }
    }
    // ne lists the input width first, so ne[1] is the width the merger projects to. The null and
    // rank tests must precede the read of ne[1].
    if (merger == nullptr || merger->n_dims < 2 || merger->ne[1] != kTextWidth) {
        const std::string width =
            merger == nullptr ? "nothing" : merger->n_dims < 2 ? "nothing" : std::to_string(merger->ne[1]);
        error = "the merger projects to " + width + ", and MiniMax-H3's text width is " + std::to_string(kTextWidth);
        return false;
    }
    return true;
}

void H3Conditioner::build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion version,
                          const SharedWeights & weights) {
    if (text) {
        text->build(backend, stored, version, weights);
        return;
    }
    if (vision) {
        // An empty layer range with no embedding and no norm leaves the language model without
        // parts on this stage, so the embedder is built for its vision tower alone; num_layers
        // still states the full depth.
        LLM::LLMStageSpec spec;
        spec.enabled      = true;
        spec.num_layers   = kTextLayers;
        spec.layer_begin  = 0;
        spec.layer_end    = 0;
        spec.owns_embed   = false;
        spec.owns_vision  = true;
        spec.owns_norm    = false;
        vision_encoder    = std::make_shared<LLMEmbedder>(backend, stored, version, "", true, weights,
                                                       TokenizerConfig(nullptr), spec);
        return;
    }
    // Uses the configuration settled by check_weights, not the published one, so that a smaller
    // refiner gets its own widths.
    refiner = std::make_shared<MiniMaxH3Stage::RefinerStageRunner>(backend, stored, kRefinerPrefix, weights,
                                                                   refiner_config);
}

// On a vision or refiner stage this does nothing before build, and the setting is not remembered,
// so it has to be called afterwards.
void H3Conditioner::set_flash_attention_enabled(bool on) {
    if (text) {
        text->set_flash_attention_enabled(on);
    } else if (vision) {
        if (vision_encoder) {
            vision_encoder->set_flash_attention_enabled(on);
        }
    } else if (refiner) {
        refiner->flash_attn_enabled = on;
    }
}

void H3Conditioner::get_param_tensors(ParamMap & params) {
    if (text) {
        text->get_param_tensors(params);
    } else if (vision) {
        if (vision_encoder) {
            vision_encoder->get_param_tensors(params);
        }
    } else if (refiner) {
        refiner->model.get_param_tensors(params, kRefinerPrefix);
    }
}

// Reaches only the text delegate; the vision and refiner stages ignore the budget.
void H3Conditioner::set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes) {
    if (text) {
        text->set_attention_budget(chunk_bytes, max_tensor_bytes);
    }
}

// Null for the vision stage and for a refiner that is not built yet.
const char * H3Conditioner::attention_path() const {
    if (text) {
        return text->attention_path();
    }
    if (vision || !refiner) {
        return nullptr;
    }
    return refiner->attention_path;
}

// For vision and refiner the answers match the groups plan insists on and shape_json reports;
// change the three together.
bool H3Conditioner::owns(const std::string & group) const {
    if (text) {
        return text->owns(group);
    }
    if (vision) {
        return group == "vision";
    }
    return group == "condition_proj" || group == "final_norm";
}

// Text slices answer for themselves, the refiner's result is a context, and the vision stage's is
// an embedding that still has to be spliced into a prompt.
bool H3Conditioner::emits_context() const {
    if (text) {
        return text->emits_context();
    }
    return !vision;
}

// The refiner is the exception: its single input arrives as `hidden`.
bool H3Conditioner::reads_named_inputs() const {
    return text || vision;
}

// The vision stage's main result; the text stage asks for it as "embed." followed by the block's
// number.
const char * H3Conditioner::output_name() const {
    return !text && vision ? "embed" : nullptr;
}

bool H3Conditioner::output_is_context_slice() const {
    return text ? text->output_is_context_slice() : false;
}

// Tensors under the stage's prefix that this stage does not load. A vision stage skips the
// language model that shares its file, and the refiner skips the denoiser's other parts, stored
// under the same prefix.
PrefixSet H3Conditioner::unheld_prefixes(const std::string & prefix) const {
    if (text) {
        return text->unheld_prefixes(prefix);
    }
    if (vision) {
        return { prefix + ".model.", prefix + ".lm_head." };
    }
    return { prefix + ".blocks.",      prefix + ".video_patch_proj.", prefix + ".audio_patch_proj.",
             prefix + ".final_layer.", prefix + ".rope.",             prefix + ".adaln_t_table" };
}

// Sums what is under the prefix minus the unheld parts. Under "model.diffusion_model", a name
// continuing ".blocks.3." is skipped, while ".token_refiner.blocks.0." is counted, because the
// unheld entries are matched from the start of the name.
uint64_t H3Conditioner::planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const {
    if (text) {
        return text->planned_bytes(stored, prefix);
    }
    const PrefixSet unheld = unheld_prefixes(prefix);
    uint64_t        sum    = 0;
    for (const auto & [name, t] : stored) {
        if (!h3c_starts_with(name, prefix)) {
            continue;
        }
        bool skip = false;
        for (const std::string & p : unheld) {
            skip = skip || h3c_starts_with(name, p);
        }
        // The builtin writes the new sum in place and reports overflow, in which case the answer
        // saturates instead of wrapping to a small, plausible size. Skipped tensors never reach
        // the addition.
        if (!skip && __builtin_add_overflow(sum, stored_tensor_bytes(t), &sum)) {
            return UINT64_MAX;
        }
    }
    return sum;
}

// Tests the inputs against the stage's kind before any model runs. encode_vision relies on it:
// when `image` is absent it reads `frame.0` and `frame.1` without looking for them.
bool H3Conditioner::accepts(const StagedConditionerInputs & in, std::string & error) const {
    if (text) {
        return text->accepts(in, error);
    }
    if (!vision) {
        if (in.hidden.numel() == 0 && in.hidden.shape().empty()) {
            error = "refines the text chain's context and needs it as `hidden`";
            return false;
        }
        if (!in.context_head.shape().empty()) {
            error = "does not assemble a context, so contextHead reaches nothing";
            return false;
        }
        return true;
    }
    if (!in.hidden.shape().empty() || !in.context_head.shape().empty()) {
        error = "encodes pictures and continues from no hop";
        return false;
    }
    const auto & named   = in.named_inputs;
    // The size is tested along with the names, so a picture sent together with frames, or with an
    // unknown extra input, is refused and not partly used.
    const bool   picture = named.size() == 1 && named.count("image") == 1;
    const bool   pair    = named.size() == 2 && named.count("frame.0") == 1 && named.count("frame.1") == 1;
    if (!picture && !pair) {
        error = "encodes one vision block per call: a picture as `image`, or a video's frame pair as `frame.0` and "
                "`frame.1`";
        return false;
    }
    for (const auto & [name, t] : named) {
        const std::vector<int64_t> & e = t.shape();
        // The rank comes first so that the four reads are in range. The two frames of a pair may
        // differ in size here; encode_vision brings the second to the first's extents.
        if (e.size() != 4 || e[0] < 1 || e[1] < 1 || e[2] != 3 || e[3] != 1) {
            error = "reads `" + name + "` as an RGB picture [width, height, 3, 1] in [0, 1]";
            return false;
        }
    }
    return true;
}

// Replaces the items of the previous request. They are cleared on entry and again on each refusal,
// so encode_text cannot pick up a half-read list. Vision and refiner stages read nothing from the
// request.
bool H3Conditioner::read_request(const std::string & json, std::string & error) {
    vision_items.clear();
    if (!text) {
        return true;
    }
    if (!text->read_request(json, error)) {
        return false;
    }
    for (const std::string & obj : dvproto::json_object_array(json, "visionItems")) {
        VisionItem        item;
        const std::string kind = dvproto::json_string(obj, "kind", "");
        if (kind == "picture") {
            item.kind = 0;
        } else if (kind == "video") {
            item.kind = 1;
        } else if (kind == "audio") {
            item.kind = 2;
        } else {
            error = "a vision item is a picture, a video or an audio; got '" + kind + "'";
            vision_items.clear();
            return false;
        }
        if (item.kind != 2) {
            const std::vector<int64_t> grid = dvproto::json_i64_array(obj, "grid");
            // Both sides must be even because encode_text halves them for the 2x2 merge: a [40,
            // 60] grid makes 20 * 30 = 600 tokens, while an odd side would lose a row or column in
            // the division.
            if (grid.size() != 2 || grid[0] < 1 || grid[1] < 1 || grid[0] % 2 != 0 || grid[1] % 2 != 0) {
                error = "a picture or video carries the [grid height, grid width] its vision stage answered, in "
                        "patches and a multiple of the 2x2 merge";
                vision_items.clear();
                return false;
            }
            // Bounds both sides before they are narrowed to int32 below. At the limit the token
            // count is 16384 * 16384 = 268,435,456, which fits its 64-bit product.
            if (grid[0] > kMaxGridSide || grid[1] > kMaxGridSide) {
                error = "a vision item's grid [" + std::to_string(grid[0]) + ", " + std::to_string(grid[1]) +
                        "] passes the tower's largest side of " + std::to_string(kMaxGridSide) + " patches";
                vision_items.clear();
                return false;
            }
            item.grid_h = int32_t(grid[0]);
            item.grid_w = int32_t(grid[1]);
        }
        const bool stamped = dvproto::json_has(obj, "timestamps");
        // Timestamps are flat start and end pairs: four values describe two frame pairs, and
        // encode_text makes two vision blocks of them. An odd count would leave a start without an
        // end.
        if (item.kind == 1) {
            const std::vector<double> ts = dvproto::json_f64_array(obj, "timestamps");
            if (!stamped || ts.empty() || ts.size() % 2 != 0) {
                error = "a video item lists the start and end seconds of each frame pair it presents, flat and in "
                        "pairs";
                vision_items.clear();
                return false;
            }
            for (double t : ts) {
                item.timestamps.push_back(float(t));
            }
        } else if (stamped) {
            error = "timestamps belong to a video";
            vision_items.clear();
            return false;
        }
        vision_items.push_back(std::move(item));
    }
    return true;
}

// Hands over what the last encode_vision left and empties the store, so a second call answers
// nothing. The refiner has no extra outputs.
std::vector<NamedOutput> H3Conditioner::take_extra_outputs() {
    if (text) {
        return text->take_extra_outputs();
    }
    std::vector<NamedOutput> out;
    if (vision) {
        out.swap(extras);
    }
    return out;
}

std::string H3Conditioner::result_json() const {
    return text ? text->result_json() : std::string();
}

// A fragment that begins with a comma, so it can only follow other members of an object.
std::string H3Conditioner::shape_json() const {
    if (text) {
        return text->shape_json();
    }
    if (vision) {
        return ",\"ranges\":[" + range_json("vision_blocks", 0, kVisionBlocks, kVisionBlocks) +
               "],\"owns\":[\"vision\"]";
    }
    return ",\"ranges\":[" + range_json("refiner_blocks", 0, kRefinerBlocks, kRefinerBlocks) +
           "],\"owns\":[\"condition_proj\",\"final_norm\"]";
}

// Dispatches on the kind plan settled. A refiner that was not built answers an empty condition
// without a message.
DiffusionCondition H3Conditioner::encode(int threads, const ConditionerParams & params,
                                         StagedConditionerInputs & in) {
    if (text) {
        return encode_text(threads, params, in);
    }
    if (vision) {
        return encode_vision(threads, in);
    }
    DiffusionCondition condition;
    if (refiner) {
        condition.c_crossattn = refiner->compute(threads, in.hidden);
    }
    return condition;
}

// Expands the stored items into vision blocks, attaches the encodings if this slice owns the
// embedding, and hands everything to the text delegate. Mismatched or unclaimed inputs end in an
// empty condition before the delegate runs.
DiffusionCondition H3Conditioner::encode_text(int threads, const ConditionerParams & params,
                                              StagedConditionerInputs & in) {
    const bool               splices = text->owns("embed");
    std::vector<VisionBlock> blocks;
    for (const VisionItem & item : vision_items) {
        // A picture is one block, a video one for each timestamp pair, an audio none. A picture, a
        // video with four timestamps and an audio give 1 + 2 + 0 = 3 blocks, numbered 0 to 2 in
        // item order; those numbers are the ones the input names carry.
        const size_t n = item.kind == 0 ? 1 : item.kind == 1 ? item.timestamps.size() / 2 : 0;
        for (size_t i = 0; i < n; ++i) {
            VisionBlock b;
            b.grid_h = item.grid_h;
            b.grid_w = item.grid_w;
            blocks.push_back(std::move(b));
        }
    }
    if (splices) {
        for (size_t n = 0; n < blocks.size(); ++n) {
            // Position matters: entry 0 is the embedding and entries 1 to 3 are the DeepStack
            // features, which the shape check below reaches as k + 1.
            std::vector<std::string> names = { "embed." + std::to_string(n) };
            for (int k = 0; k < kDeepStack; ++k) {
                names.push_back("deepstack." + std::to_string(n) + "." + std::to_string(k));
            }
            for (const std::string & name : names) {
                if (in.named_inputs.count(name) == 0) {
                    LOG_ERROR("minimax-h3 te: the prompt places vision block %zu and `%s` was not sent", n,
                              name.c_str());
                    return {};
                }
            }
            const HostTensor & embed = in.named_inputs[names[0]];
            // grids are bounded by read_request: the token count stays small
            const int64_t tokens = int64_t(blocks[n].grid_h / 2) * int64_t(blocks[n].grid_w / 2);
            const bool    two    = embed.dim() == 2;
            // The rank is tested before the extents are read. A 32x48 grid must come with an
            // embedding of [5120, 384], since 16 * 24 = 384; the grid in the request and the
            // tensor sent therefore have to describe the same picture.
            if (!two || embed.shape()[0] != kTextWidth || embed.shape()[1] != tokens) {
                LOG_ERROR("minimax-h3 te: vision block %zu is [%lld, %lld] where its %dx%d grid makes %lld tokens", n,
                          two ? (long long) embed.shape()[0] : -1LL, two ? (long long) embed.shape()[1] : -1LL,
                          blocks[n].grid_h, blocks[n].grid_w, (long long) tokens);
                return {};
            }
            for (int k = 0; k < kDeepStack; ++k) {
                if (in.named_inputs[names[size_t(k + 1)]].shape() != embed.shape()) {
                    LOG_ERROR("minimax-h3 te: DeepStack feature %d of block %zu is not the embedding's shape", k, n);
                    return {};
                }
            }
            // Runs after the block's checks, since it empties the inputs they read. Erasing what
            // was claimed leaves in the map just the names that no block asked for, which the next
            // test reports.
            for (const std::string & name : names) {
                blocks[n].tensors.push_back(std::move(in.named_inputs[name]));
                in.named_inputs.erase(name);
            }
        }
    }
    // On a slice that does not splice, nothing was claimed above, so a single named input is
    // enough to refuse the call.
    if (!in.named_inputs.empty()) {
        LOG_ERROR("minimax-h3 te: `%s` reaches nothing on this stage (%s)", in.named_inputs.begin()->first.c_str(),
                  splices ? "no vision block of the prompt names it"
                          : "only the stage that splices the encodings in is sent them");
        return {};
    }
    // Done on slices that do not splice as well; their blocks carry grids but no tensors.
    in.vision_blocks = std::move(blocks);

    presentation_items.clear();
    for (const VisionItem & item : vision_items) {
        MiniMaxH3PresentationItem p;
        p.kind              = item.kind;
        // Counts frames, not blocks, so the timestamps are not halved as they were above: four
        // timestamps give four entries here and two vision blocks.
        const size_t frames = item.kind == 0 ? 1 : item.kind == 1 ? item.timestamps.size() : 0;
        for (size_t f = 0; f < frames; ++f) {
            // A one-pixel placeholder standing for a frame; the encoded picture itself travels in
            // vision_blocks.
            p.tensors.push_back(HostTensor({ 1, 1, 3, 1 }));
        }
        if (item.kind == 1) {
            p.values = item.timestamps;
        }
        presentation_items.push_back(std::move(p));
    }
    ConditionerParams call   = params;
    // Points at the member, not at a local, so the list outlives the call; null tells the delegate
    // there are no items.
    call.presentation_items  = presentation_items.empty() ? nullptr : &presentation_items;
    in.vision_blocks_flag    = !presentation_items.empty();
    return text->encode(threads, call, in);
}

// Encodes one picture or one frame pair. The embedding is returned as the condition, while the
// DeepStack features and the grid wait in extras for take_extra_outputs.
DiffusionCondition H3Conditioner::encode_vision(int threads, StagedConditionerInputs & in) {
    if (!vision_encoder) {
        LOG_ERROR("minimax-h3 vis: the vision stage was used before it was built");
        return {};
    }
    const LLM::LLMVisionConfig & tower = vision_encoder->llm->config.vision;
    // Compares the configuration the built tower reports, which check_weights could not see: it
    // looked at tensor names and the merger's width, not at the patch size.
    if (tower.patch_size != kVisionPatch || tower.num_layers != kVisionBlocks || tower.out_hidden_size != kTextWidth) {
        LOG_ERROR("minimax-h3 vis: the tower the weights state (patch %d, %lld blocks, width %lld) is not "
                  "Qwen3-VL-32B's (patch %d, %lld blocks, width %lld)",
                  int(tower.patch_size), (long long) tower.num_layers, (long long) tower.out_hidden_size,
                  int(kVisionPatch), (long long) kVisionBlocks, (long long) kTextWidth);
        return {};
    }
    // Sides are resized to a multiple of patch size times merge, 16 * 2 = 32 for a 2x2 merge, so
    // that patches and merged tokens both come out whole.
    const int                      multiple = tower.patch_size * tower.spatial_merge_size;
    std::vector<dv::Tensor<float>> outs;
    int64_t                        width = 0, height = 0;
    if (in.named_inputs.count("image") != 0) {
        const dv::Tensor<float> picture = LLMEmbedder::h3_resize_for_vision(in.named_inputs["image"], multiple);
        width                           = picture.shape()[0];
        height                          = picture.shape()[1];
        outs = vision_encoder->llm->encode_image_outputs(threads, picture, false);
    } else {
        dv::Tensor<float> first  = LLMEmbedder::h3_resize_for_vision(in.named_inputs["frame.0"], multiple);
        dv::Tensor<float> second = LLMEmbedder::h3_resize_for_vision(in.named_inputs["frame.1"], multiple);
        width                    = first.shape()[0];
        height                   = first.shape()[1];
        // The frames are resized separately and can end up with different sides; joining them
        // needs equal ones, so the second follows the first.
        if (second.shape()[0] != width || second.shape()[1] != height) {
            std::vector<int64_t> shape = second.shape();
            shape[0]                   = width;
            shape[1]                   = height;
            second = dv::ops::interpolate(second, shape, dv::ops::InterpolateMode::Nearest, false, false);
        }
        // Inserts a frame axis: [w, h, 3, 1] becomes [w, h, 1, 3, 1], and joining along axis 2
        // gives two frames. Joined without it, axis 2 would be the color channels.
        first.unsqueeze_(2);
        second.unsqueeze_(2);
        outs = vision_encoder->llm->encode_video_block_outputs(threads, dv::ops::concat(first, second, 2), false);
    }
    // Called before the outputs are examined, so it also runs when the tower's answer is then
    // refused.
    vision_encoder->runner_end();
    if (outs.size() != 1 + kDeepStack) {
        LOG_ERROR("minimax-h3 vis: the tower answered %zu tensors; the embedding and three DeepStack features are 4",
                  outs.size());
        return {};
    }
    // Drops features an earlier call left untaken, so that they cannot mix with this block's.
    extras.clear();
    for (int k = 0; k < kDeepStack; ++k) {
        const dv::Tensor<float> & f = outs[size_t(k + 1)];
        // Numbered by feature alone, since a call knows one block; the text stage's names put the
        // block number before the feature's.
        extras.push_back({ "deepstack." + std::to_string(k), f.values(), f.shape(), false });
    }
    // Height comes first, the order read_request expects, although tensors here are width first. A
    // picture resized to 640 wide and 480 high answers { 30, 40 }. The division is exact because
    // both sides are multiples of the patch size.
    extras.push_back({ "grid", { float(height / 16), float(width / 16) }, { 2 }, false });
    DiffusionCondition condition;
    condition.c_crossattn = std::move(outs[0]);
    return condition;
}

// Both arguments are ignored; the object has no kind until plan reads the declared ranges.
std::unique_ptr<IStagedConditioner> make_h3_conditioner(ModelVersion, const std::string &) {
    return std::make_unique<H3Conditioner>();
}

}  // namespace zedudud
