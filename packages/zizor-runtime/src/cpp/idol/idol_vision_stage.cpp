// The vision stage's metadata reader, dimension settling, plan, weight
// check, input check and call.
#include "idol/idol_vision_stage.h"

#include "idol/idol_stage.h"

#include "dv_stage.h"

#include <cmath>

namespace zedudud::idol_stage {
namespace {

// Settles the dimensions of a DINOv3 tower for a stage that may hold just a range of its layers,
// then builds and runs that stage. Two sources feed the settling: what the tensor names and shapes
// state, gathered by scan, and the file's metadata, gathered into `facts`; where both speak they
// must agree. The calls depend on one another: plan fixes the layer range, check_weights uses it
// with the facts to fill `settled` and `spec`, and build and the input check read those. A stage
// with the front starts from an image, while a later one continues from the hidden state and patch
// grid it is given.
constexpr const char * kVisionKeys = "idol.dinov3.";

// These overloads let settle_one print its three value types with one expression. Do not pass a
// string literal: a pointer converts to bool before it converts to std::string, so it would print
// as 'true'.
std::string text_of(int64_t v) {
    return std::to_string(v);
}
std::string text_of(bool v) {
    return v ? "true" : "false";
}
std::string text_of(const std::string & v) {
    return "'" + v + "'";
}

// The tensors win and the file's value has to match: 1024 from the tensors and 768 from the file
// is an error, not a choice. With neither source, a non-null `reason` makes the value mandatory,
// while a null one returns true and leaves `out` at the default it came with.
template <class T>
bool settle_one(const std::string & name, const std::optional<T> & tensors, const std::optional<T> & file,
                const char * reason, T & out, std::string & error) {
    if (tensors) {
        if (file && *file != *tensors) {
            error = name + " disagrees between sources: its tensors say " + text_of(*tensors) +
                    ", the file's idol.dinov3.metadata says " + text_of(*file);
            return false;
        }
        out = *tensors;
    } else if (file) {
        out = *file;
    } else if (reason != nullptr) {
        error = "the file states no idol.dinov3." + name + "; " + reason;
        return false;
    }
    return true;
}

// For values that no tensor shape can reveal. There is no default to fall back on, so a missing
// key is an error.
template <class T>
bool from_file(const std::string & name, const std::optional<T> & file, T & out, std::string & error) {
    if (!file) {
        error = "the file states no idol.dinov3." + name +
                "; no tensor states it, so the converter records it from the model's config.json";
        return false;
    }
    out = *file;
    return true;
}

// The layer number and suffix of R when it is a layer tensor of the given
// form ("model.layer" or "layer"), the number saturated at the largest
// dimension.
bool layer_tensor(const std::string & r, const std::string & form, int64_t & index, std::string & suffix) {
    // With the form 'model.layer', the name 'model.layer.12.norm1.weight' has its dot at 11,
    // digits at 12 and 13 and the next dot at 14, giving index 12 and suffix 'norm1.weight'. A
    // name such as 'layers.3.x' fails for the form 'layer', because an 's' stands where the dot
    // must be.
    const size_t n = form.size();
    if (r.size() <= n + 1 || r.compare(0, n, form) != 0 || r[n] != '.') {
        return false;
    }
    size_t at = n + 1;
    while (at < r.size() && r[at] >= '0' && r[at] <= '9') {
        ++at;
    }
    // At least one digit and a dot after the digits are required, so 'layer.x' and 'layer.3' are
    // both turned away.
    if (at == n + 1 || at >= r.size() || r[at] != '.') {
        return false;
    }
    index  = index_at(r, n + 1);
    suffix = r.substr(at + 1);
    return true;
}

// What the tensors under the prefix state.
struct TensorFacts {
    // An unset optional means that no tensor states the value, which settle_one treats differently
    // from a stated 0 or false.
    std::optional<int64_t>     hidden_size, intermediate_size, patch_size, num_register_tokens;
    std::optional<std::string> layers_name;
    std::optional<bool>        use_gated_mlp, query_bias, key_bias, value_bias, proj_bias, mlp_bias;
    // The highest layer number plus one, not a count: a file with layers 8 to 15 alone gives 16.
    int64_t                    layers_seen = 0;
    bool                       mixed       = false;
};

// Walks the map once. Layer numbers and the naming form are gathered from every layer tensor, but
// sizes and bias flags come from `first_layer` alone, the first layer this stage holds.
TensorFacts scan(const TensorStorageMap & stored, const std::string & prefix, int64_t first_layer) {
    TensorFacts           f;
    const std::string     s = prefix.empty() ? "" : prefix + ".";
    std::set<std::string> first;
    // The first tensor to state a value wins. Several can state hidden_size, and a later one that
    // differs is ignored here.
    auto state = [](std::optional<int64_t> & fact, int64_t v) {
        if (!fact) {
            fact = v;
        }
    };
    for (const auto & [name, t] : stored) {
        if (name.compare(0, s.size(), s) != 0) {
            continue;
        }
        const std::string r = name.substr(s.size());
        int64_t           index = 0;
        std::string       suffix, form;
        if (layer_tensor(r, "model.layer", index, suffix)) {
            form = "model.layer";
        } else if (layer_tensor(r, "layer", index, suffix)) {
            form = "layer";
        }
        if (!form.empty()) {
            f.layers_seen = std::max(f.layers_seen, index + 1);
            // The form seen first becomes layers_name; any layer tensor in the other form marks
            // the file as mixed, which check_weights refuses.
            if (f.layers_name && *f.layers_name != form) {
                f.mixed = true;
            } else if (!f.layers_name) {
                f.layers_name = form;
            }
            if (index == first_layer) {
                first.insert(suffix);
                if (suffix == "norm1.weight") {
                    // A norm has one weight per channel, so its length is the hidden size. For the
                    // matrix of the up projection, below, the second dimension is the output
                    // width.
                    state(f.hidden_size, t.ne[0]);
                } else if (suffix == "mlp.up_proj.weight") {
                    state(f.intermediate_size, t.ne[1]);
                }
            }
            continue;
        }
        if (r == "norm.weight" || r == "embeddings.cls_token") {
            state(f.hidden_size, t.ne[0]);
        } else if (r == "embeddings.register_tokens") {
            state(f.num_register_tokens, t.ne[1]);
        } else if (r == "embeddings.patch_embeddings.weight") {
            // The patch embedding is a convolution weight: its first dimension is the kernel side,
            // which is the patch size, and its last is the output channels, which is the hidden
            // size.
            state(f.patch_size, t.ne[0]);
            state(f.hidden_size, t.ne[3]);
        }
    }
    // A flag is false only when the layer was seen without the tensor. If nothing of that layer
    // was found the flags stay unset, so that absence is not mistaken for a statement that there
    // is no bias.
    if (!first.empty()) {
        f.use_gated_mlp = first.count("mlp.gate_proj.weight") > 0;
        f.query_bias    = first.count("attention.q_proj.bias") > 0;
        f.key_bias      = first.count("attention.k_proj.bias") > 0;
        f.value_bias    = first.count("attention.v_proj.bias") > 0;
        f.proj_bias     = first.count("attention.o_proj.bias") > 0;
        f.mlp_bias      = first.count("mlp.up_proj.bias") > 0;
    }
    return f;
}

} // namespace

// The "idol.dinov3." keys of an opened header.
static bool read_facts(const GgufHeader & header, VisionFacts & facts, std::string & error);

// This and the overloads after it are the externally visible forms of the two templates, which the
// anonymous namespace keeps local to this source.
bool settle(const std::string & name, const std::optional<int64_t> & tensors, const std::optional<int64_t> & file,
            const char * reason, int64_t & out, std::string & error) {
    return settle_one(name, tensors, file, reason, out, error);
}
bool settle(const std::string & name, const std::optional<bool> & tensors, const std::optional<bool> & file,
            const char * reason, bool & out, std::string & error) {
    return settle_one(name, tensors, file, reason, out, error);
}
bool settle(const std::string & name, const std::optional<std::string> & tensors,
            const std::optional<std::string> & file, const char * reason, std::string & out, std::string & error) {
    return settle_one(name, tensors, file, reason, out, error);
}
bool settle_from_file(const std::string & name, const std::optional<std::string> & file, std::string & out,
                      std::string & error) {
    return from_file(name, file, out, error);
}
bool settle_from_file(const std::string & name, const std::optional<double> & file, double & out,
                      std::string & error) {
    return from_file(name, file, out, error);
}

// The result covers both steps: opening the header and reading the facts from it.
bool read_vision_facts(const std::string & path, VisionFacts & facts, std::string & error) {
    return read_header(path, error, [&](const GgufHeader & header) { return read_facts(header, facts, error); });
}

// An absent key leaves its fact unset for check_weights to judge; a key of the wrong type or range
// stops the read. Facts read before such an error stay written, so they should not be used after a
// false return.
static bool read_facts(const GgufHeader & header, VisionFacts & facts, std::string & error) {
    const gguf_context * ctx = header.get();
    auto find = [&](const char * key) { return gguf_find_key(ctx, (std::string(kVisionKeys) + key).c_str()); };
    struct Integer {
        const char *             key;
        std::optional<int64_t> * out;
        int64_t                  minimum;
    };
    // Register tokens alone may be 0, as a tower can go without them; a zero in any of the other
    // sizes is refused.
    const Integer integers[] = { { "hidden_size", &facts.hidden_size, 1 },
                                 { "intermediate_size", &facts.intermediate_size, 1 },
                                 { "num_layers", &facts.num_layers, 1 },
                                 { "num_heads", &facts.num_heads, 1 },
                                 { "patch_size", &facts.patch_size, 1 },
                                 { "num_register_tokens", &facts.num_register_tokens, 0 } };
    for (const Integer & i : integers) {
        const int64_t k = find(i.key);
        if (k < 0) {
            continue;
        }
        KvNumber v;
        if (!header.number(k, v, error)) {
            return false;
        }
        // Integrality is tested before the range, so a fractional value is refused and not
        // rounded.
        if (!v.is_integer || v.integer < i.minimum) {
            error = std::string("the file's ") + kVisionKeys + i.key + " must be an integer of at least " +
                    std::to_string(i.minimum);
            return false;
        }
        *i.out = v.integer;
    }
    const std::pair<const char *, std::optional<double> *> numbers[] = { { "layer_norm_eps", &facts.layer_norm_eps },
                                                                         { "rope_theta", &facts.rope_theta } };
    for (const auto & [key, out] : numbers) {
        const int64_t k = find(key);
        if (k < 0) {
            continue;
        }
        KvNumber v;
        if (!header.number(k, v, error)) {
            return false;
        }
        // The negated comparison refuses NaN along with zero and negatives, and isfinite refuses
        // infinity.
        if (!(v.real > 0.0) || !std::isfinite(v.real)) {
            error = std::string("the file's ") + kVisionKeys + key + " must be a positive number";
            return false;
        }
        *out = v.real;
    }
    const std::pair<const char *, std::optional<std::string> *> texts[] = { { "hidden_act", &facts.hidden_act },
                                                                            { "layers_name", &facts.layers_name } };
    for (const auto & [key, out] : texts) {
        const int64_t k = find(key);
        if (k < 0) {
            continue;
        }
        // gguf's typed getters need a value of their own type, so the type is checked before the
        // string is fetched. The bools below follow the same order.
        if (gguf_get_kv_type(ctx, k) != GGUF_TYPE_STRING) {
            header.wrong_type(k, "a string", error);
            return false;
        }
        *out = gguf_get_val_str(ctx, k);
    }
    const std::pair<const char *, std::optional<bool> *> bools[] = {
        { "use_gated_mlp", &facts.use_gated_mlp }, { "query_bias", &facts.query_bias }, { "key_bias", &facts.key_bias },
        { "value_bias", &facts.value_bias },       { "proj_bias", &facts.proj_bias },   { "mlp_bias", &facts.mlp_bias }
    };
    for (const auto & [key, out] : bools) {
        const int64_t k = find(key);
        if (k < 0) {
            continue;
        }
        if (gguf_get_kv_type(ctx, k) != GGUF_TYPE_BOOL) {
            header.wrong_type(k, "a bool", error);
            return false;
        }
        *out = gguf_get_val_bool(ctx, k);
    }
    return true;
}

// Has to run before check_weights, which reads these three fields. The range is half open, from
// first_layer up to but not including end_layer. The front and head flags are not kept, because
// check_weights derives them from the range.
bool IdolVisionConditioner::plan(const StageShape & shape, std::string & error) {
    BlockRange r;
    bool       front = false, head = false;
    if (!plan_range(shape, { "vis", "layers", "layer", "DINOv3 layer", "patch_embed", "final_norm" }, r, front, head,
                    error)) {
        return false;
    }
    first_layer  = r.begin;
    end_layer    = r.end;
    total_layers = r.total;
    return true;
}

// Cheap contradictions in names and counts are refused first, then the dimensions are settled, and
// the shapes are compared last because that needs a complete set of parameters.
bool IdolVisionConditioner::check_weights(const TensorStorageMap & stored, const std::string & prefix,
                                          std::string & error) {
    const int64_t     T = total_layers;
    const TensorFacts t = scan(stored, prefix, first_layer);
    if (t.mixed) {
        error = "the file names its encoder layers both 'model.layer.N' and 'layer.N'; it is one list";
        return false;
    }
    // If the file reaches layer 23 while the frame says 12, the final norm would be applied after
    // layer 11. The opposite case passes, since a stage's file may hold just the early layers.
    if (t.layers_seen > T) {
        error = "the file holds layer " + std::to_string(t.layers_seen - 1) + " but the frame says the encoder has " +
                std::to_string(T) + " layers; a total below the file's would put the head after the wrong layer";
        return false;
    }
    if (facts.num_layers && *facts.num_layers != T) {
        error = "num_layers disagrees between sources: the frame's layers list says " + std::to_string(T) +
                ", the file's idol.dinov3.metadata says " + std::to_string(*facts.num_layers);
        return false;
    }
    // Every layer outside the stage becomes a prefix and every held one a
    // block, so the counts are bounded before either is made.
    if (T > kMaxVisionLayers) {
        error = "the frame says the encoder has " + std::to_string(T) + " layers; a DINOv3 tower has at most " +
                std::to_string(kMaxVisionLayers);
        return false;
    }
    // Bounds the number of layers this stage would build by what the file can hold, which the
    // limit on the total does not do.
    if (!fits_file(end_layer - first_layer, kVisionLayerTensors, "layers", stored, error)) {
        return false;
    }
    Idol::Dinov3Params p;
    p.num_layers = T;
    double      eps = 0.0, theta = 0.0;
    std::string act;
    // The chain stops at the first failure, so `error` keeps that message and no later call
    // overwrites it. Entries with a null reason fall back to the default in Dinov3Params when
    // neither source speaks.
    const bool  settled_all =
        settle("hidden_size", t.hidden_size, facts.hidden_size, nullptr, p.hidden_size, error) &&
        settle("intermediate_size", t.intermediate_size, facts.intermediate_size, nullptr, p.intermediate_size,
               error) &&
        settle("patch_size", t.patch_size, facts.patch_size, "this stage holds no patch embedding to state it",
               p.patch_size, error) &&
        settle("num_register_tokens", t.num_register_tokens, facts.num_register_tokens,
               "this stage holds no register tokens to state it", p.num_register_tokens, error) &&
        settle("use_gated_mlp", t.use_gated_mlp, facts.use_gated_mlp, nullptr, p.use_gated_mlp, error) &&
        settle("query_bias", t.query_bias, facts.query_bias, nullptr, p.query_bias, error) &&
        settle("key_bias", t.key_bias, facts.key_bias, nullptr, p.key_bias, error) &&
        settle("value_bias", t.value_bias, facts.value_bias, nullptr, p.value_bias, error) &&
        settle("proj_bias", t.proj_bias, facts.proj_bias, nullptr, p.proj_bias, error) &&
        settle("mlp_bias", t.mlp_bias, facts.mlp_bias, nullptr, p.mlp_bias, error) &&
        settle("layers_name", t.layers_name, facts.layers_name, nullptr, p.layers_name, error) &&
        settle("num_heads", std::optional<int64_t>(), facts.num_heads,
               "no tensor states it (a q_proj is [C, C] whatever the heads), so the converter records it from the "
               "model's config.json",
               p.num_heads, error) &&
        settle_from_file("hidden_act", facts.hidden_act, act, error) &&
        settle_from_file("layer_norm_eps", facts.layer_norm_eps, eps, error) &&
        settle_from_file("rope_theta", facts.rope_theta, theta, error);
    if (!settled_all) {
        return false;
    }
    // The metadata is read as double and narrowed here, after settling.
    p.layer_norm_eps = float(eps);
    p.rope_theta     = float(theta);
    if (!Idol::parse_activation(act, p.activation)) {
        error = "the file's idol.dinov3.hidden_act is '" + act +
                "'; this runner has silu, gelu and gelu_pytorch_tanh";
        return false;
    }
    std::string why = p.invalid();
    if (!why.empty()) {
        error = "the settled dimensions cannot be built: " + why;
        return false;
    }
    // The range decides the ends: of 24 layers, a stage with 0 to 12 has the front and no head,
    // one with 12 to 24 the head and no front, and one with 0 to 24 has both.
    const Idol::Dinov3StageSpec sp{ first_layer, end_layer, first_layer == 0, end_layer == T };
    why = sp.invalid(p);
    if (!why.empty()) {
        error = why;
        return false;
    }
    // The size argument grows with the layers held: 12 layers give 64 x 12 + 256 = 1024.
    if (!hold_built_shapes<Idol::Dinov3Model>(size_t(64 * (end_layer - first_layer) + 256), stored, prefix, held,
                                              planned_bytes_, error, p, sp)) {
        return false;
    }
    // Assigned after every check has passed, so the parameters, the spec and the ready flag
    // describe one accepted configuration.
    settled        = p;
    spec           = sp;
    ready_         = true;
    return true;
}

// Relies on check_weights having succeeded, as `settled` and `spec` come from it. The old runner
// is let go before the new one is made, so this object does not hold two at once.
void IdolVisionConditioner::build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion,
                                  const SharedWeights & weights) {
    DADE_ASSERT(ready_);
    runner.reset();
    runner = std::make_shared<Idol::Dinov3Runner>(backend, stored, prefix, weights, settled, spec);
}

// Answers from `spec`, so it is meaningful once check_weights has run. Any other group name gives
// false.
bool IdolVisionConditioner::owns(const std::string & group) const {
    return (group == "patch_embed" && spec.holds_front) || (group == "final_norm" && spec.holds_head);
}

// Lists what a complete tower's file may contain and this stage does not build. It needs the
// settled layer count and naming form, so check_weights comes first.
PrefixSet IdolVisionConditioner::unheld_prefixes(const std::string & p) const {
    const std::string s = p.empty() ? "" : p + ".";
    PrefixSet         out{ s + "rope_embeddings." };
    if (!spec.holds_front) {
        out.insert(s + "embeddings.");
    }
    if (!spec.holds_head) {
        out.insert(s + "norm.");
    }
    for (int64_t i = 0; i < settled.num_layers; ++i) {
        if (i < first_layer || i >= end_layer) {
            // The closing dot matters: without it the prefix for layer 1 would also cover layers
            // 10 to 19. A stage with layers 8 to 16 of 24 adds 16 of these, 0 to 7 and 16 to 23.
            out.insert(s + settled.layers_name + "." + std::to_string(i) + ".");
        }
    }
    return out;
}

// The grid arrives as two floats, and {32, 48} becomes 32 rows and 48 columns. A wrong shape, a
// fraction, NaN or a value outside 1 to 65536 gives the default grid, whose zero row count is what
// accepts tests for.
Idol::PatchGrid IdolVisionConditioner::grid_of(const HostTensor & t) {
    if (t.shape() != std::vector<int64_t>{ 2 }) {
        return {};
    }
    int64_t v[2];
    for (int i = 0; i < 2; ++i) {
        const float x = t.data()[i];
        // The range test comes first and is negated so that NaN fails; it also keeps the later
        // cast to an integer within bounds.
        if (!(x >= 1.0f && x <= 65536.0f) || std::floor(x) != x) {
            return {};
        }
        v[i] = int64_t(x);
    }
    return { v[0], v[1] };
}

// Enforces what encode takes for granted. Anything the stage would not use is refused instead of
// ignored, so a wrongly wired caller gets a message and not a plausible result.
bool IdolVisionConditioner::accepts(const StagedConditionerInputs & in, std::string & error) const {
    if (in.context_head.numel() > 0 || !in.ref_pixels.empty() || !in.ref_sizes.empty()) {
        error = "takes its inputs by name; contextHead and reference images reach nothing";
        return false;
    }
    if (spec.holds_front) {
        if (in.hidden.numel() > 0) {
            error = "holds layer 0 and the front, so it embeds its own image and takes no `hidden`";
            return false;
        }
        // Exactly the one name is required, which is what lets the lookup after it use at()
        // without a test of its own.
        if (!takes_named_exactly(in, { "image" }, error)) {
            return false;
        }
        const HostTensor & image = in.named_inputs.at("image");
        Idol::PatchGrid    grid;
        const std::string  why = Idol::patch_grid_of(image, settled.patch_size, grid);
        if (!why.empty()) {
            error = "reads `image` as [W, H, 3] in [0, 1]: " + why;
            return false;
        }
        // Runs after the shape check, so a malformed image is reported for its shape before its
        // values are scanned.
        const int64_t at = first_non_finite(image);
        if (at >= 0) {
            error = non_finite("`image`", at);
            return false;
        }
        return true;
    }
    if (in.hidden.numel() == 0) {
        error = "continues the stage before it and needs its output as `hidden`";
        return false;
    }
    if (!takes_named_exactly(in, { "patchGrid" }, error)) {
        return false;
    }
    const Idol::PatchGrid grid = grid_of(in.named_inputs.at("patchGrid"));
    if (grid.rows == 0) {
        error = "reads `patchGrid` as [2], the image's (rows, cols) of patches: whole numbers of at least 1";
        return false;
    }
    // The hidden state is checked against the settled parameters and the grid together, as its
    // size alone cannot tell which rows and columns it came from.
    const std::string why = Idol::invalid_hop(settled, grid, in.hidden);
    if (!why.empty()) {
        error = "reads `hidden` as the hop of the stage before it: " + why;
        return false;
    }
    return true;
}

// Begins with a comma because it is a fragment to append after other members of a JSON object, not
// a document of its own.
std::string IdolVisionConditioner::shape_json() const {
    return ",\"ranges\":[" + range_json("layers", first_layer, end_layer, total_layers) +
           owns_json({ { "patch_embed", spec.holds_front }, { "final_norm", spec.holds_head } });
}

// Expects inputs that accepts has approved: at() throws if the name is missing, and the grid is
// parsed again without a test. Either path leaves its result in c_crossattn, so a caller reads a
// middle stage's output and the last stage's from the same place.
DiffusionCondition IdolVisionConditioner::encode(int threads, const ConditionerParams &, StagedConditionerInputs & in) {
    DiffusionCondition out;
    if (spec.holds_front) {
        out.c_crossattn = runner->compute_image(threads, in.named_inputs.at("image"));
    } else {
        out.c_crossattn = runner->compute_hop(threads, grid_of(in.named_inputs.at("patchGrid")), in.hidden);
    }
    return out;
}

} // namespace zedudud::idol_stage

namespace zedudud {

std::unique_ptr<IStagedConditioner> make_idol_vis_conditioner(ModelVersion) {
    return std::make_unique<idol_stage::IdolVisionConditioner>();
}

} // namespace zedudud
