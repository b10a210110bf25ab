// The "varozi3-nano" adapters: the declared layer range and owned groups
// become the runners' stage specs, the weight file settles the widths, and
// each call maps the registry's records onto the runners'.
#include "dv_stage_varozi3.h"

#include "dv_protocol.h"
#include "dv_stage.h"
#include "dv_stage_flux.h"

#include "core/log.h"
#include "tokenizers/qwen2_tokenizer.h"

#include <cmath>
#include <cstdio>
#include <mutex>

namespace zedudud {
namespace {

const std::string kTotal = std::to_string(Varozi3::kLayers);

// The declared range of `list` into [first, end); [0, 36) when the shape
// names none. False with the refusal.
bool plan_layers(const StageShape & shape, const char * list, const char * role, int64_t & first, int64_t & end,
                 bool & declared, std::string & error) {
    // The outputs get the full range before any check, so a shape that names no range describes a
    // stage with all layers, and declared tells the caller which case it was.
    const BlockRange * r = shape.range(list);
    declared             = r != nullptr;
    first                = 0;
    end                  = Varozi3::kLayers;
    if (r == nullptr) {
        return true;
    }
    // The declared total must match the model even if the range itself would fit, since a range
    // cut for another layer count names different layers.
    if (r->total != Varozi3::kLayers) {
        error = std::string(list) + " declares " + std::to_string(r->total) + " layers; Varozi3-Nano has " + kTotal;
        return false;
    }
    if (r->begin < 0 || r->end > Varozi3::kLayers || r->begin > r->end) {
        error = std::string(list) + " [" + std::to_string(r->begin) + ", " + std::to_string(r->end) +
                ") is not a range of Varozi3-Nano's " + kTotal + " layers";
        return false;
    }
    // An empty range such as [12, 12) passes the bounds check above, so it needs its own refusal.
    // [12, 24) is accepted and runs layers 12 to 23.
    if (r->begin == r->end) {
        error = std::string("this ") + role + " stage runs no layers";
        return false;
    }
    first = r->begin;
    end   = r->end;
    return true;
}

// Bytes of every stored tensor under prefix that no unheld prefix covers.
uint64_t held_bytes(const TensorStorageMap & stored, const std::string & prefix, const PrefixSet & unheld) {
    uint64_t sum = 0;
    for (const auto & [name, t] : stored) {
        if (!starts_with(name, prefix)) {
            continue;
        }
        bool skip = false;
        for (const std::string & u : unheld) {
            // Prefixes are compared as plain text, so a tensor is left out as soon as one of them
            // matches the start of its name.
            skip = skip || starts_with(name, u);
        }
        // The addition happens only for held tensors, and a sum past 64 bits gives kNoFit instead
        // of a small wrapped number that would look affordable.
        if (!skip && __builtin_add_overflow(sum, stored_tensor_bytes(t), &sum)) {
            return kNoFit;
        }
    }
    return sum;
}

// Builds one tokenizer for the whole process at the first prompt and shares it from then on;
// call_once keeps two threads from building it at the same time.
Tokenizer & qwen2() {
    static std::once_flag            once;
    static std::unique_ptr<Tokenizer> tokenizer;
    std::call_once(once, [] { tokenizer = std::make_unique<Qwen2Tokenizer>(); });
    return *tokenizer;
}

NamedOutput named(const std::string & name, const dv::Tensor<float> & t, bool f16) {
    return NamedOutput{ name, t.values(), t.shape(), f16 };
}

}  // namespace

// ---- prompt ------------------------------------------------------------------

std::string varozi3_append_sentence(std::string prompt, const std::string & sentence) {
    // Trailing full stops are removed so the join puts back exactly one: "A cat..." and "It runs."
    // give "A cat. It runs." A prompt of nothing but full stops becomes the sentence alone.
    while (!prompt.empty() && prompt.back() == '.') {
        prompt.pop_back();
    }
    return prompt.empty() ? sentence : prompt + ". " + sentence;
}

// Appends the duration sentence, then the resolution sentence, and wraps the result in chat turns.
// The uncond option swaps both sentences for their negated forms and leaves the prompt itself as
// it is.
std::string varozi3_prompt_text(const std::string & prompt, int32_t width, int32_t height,
                                const Varozi3PromptOptions & o) {
    // A single frame counts as an image: it gets no duration sentence, and the wording below says
    // image instead of video.
    const bool  image = o.num_frames == 1;
    std::string text  = prompt;
    char        buf[160];
    if (!image && o.add_duration) {
        // With 48 frames at 24 fps this reads "The video is 2.0 seconds long and is of 24 FPS."
        // The division relies on the positive rate that read_request demands of a stage that owns
        // the embedding.
        snprintf(buf, sizeof buf,
                 o.uncond ? "The video is not %.1f seconds long and is not of %.0f FPS."
                          : "The video is %.1f seconds long and is of %.0f FPS.",
                 double(o.num_frames) / o.fps, o.fps);
        text = varozi3_append_sentence(text, buf);
    }
    if (o.add_resolution) {
        // Height is printed before width, so a request 1280 wide and 720 high reads 720x1280.
        snprintf(buf, sizeof buf, o.uncond ? "This %s is not of %dx%d resolution." : "This %s is of %dx%d resolution.",
                 image ? "image" : "video", height, width);
        text = varozi3_append_sentence(text, buf);
    }
    std::string system;
    if (o.system_prompt) {
        system = std::string("<|im_start|>system\nYou are a helpful assistant who will generate ") +
                 (image ? "images" : "videos") + " from a give prompt.<|im_end|>\n";
    }
    // The text ends with an opened assistant turn. It is tokenized exactly as written, so a change
    // of wording or line breaks here changes the token ids.
    return system + "<|im_start|>user\n" + text + "<|im_end|>\n<|im_start|>assistant\n";
}

// Replaces whatever ids held. On failure it returns false without the closing ids, and the
// contents should then not be used.
bool varozi3_prompt_ids(const std::string & text, std::vector<int32_t> & ids) {
    ids.clear();
    std::string why;
    if (!qwen2().tokenize(text, ids, nullptr, false, 0, 100000000, false, &why)) {
        LOG_ERROR("Varozi3 text stage: the prompt did not tokenize");
        return false;
    }
    // These two ids end every successful sequence in this order, so the prompt is two tokens
    // longer than what the tokenizer returned.
    ids.push_back(151645);
    ids.push_back(151652);
    return true;
}

// ---- text stages ---------------------------------------------------------------

bool Varozi3Conditioner::plan(const StageShape & shape, std::string & error) {
    bool declared = false;
    if (!plan_layers(shape, "und_layers", "te", spec.first, spec.end, declared, error)) {
        return false;
    }
    // A stage without a declared range is the whole encoder and owns the embedding. A declared
    // range owns it only if the shape lists "embed", even when the range starts at layer 0.
    spec.owns_embed = !declared || shape.owns_group("embed");
    return true;
}

bool Varozi3Conditioner::check_weights(const TensorStorageMap & stored, const std::string & prefix,
                                       std::string & error) {
    // The widths are read at the stage's first layer, because a shard may not hold layer 0. This
    // needs the range from plan and must come before build, which passes the same spec to the
    // runner.
    return Varozi3::settle_text_dims(stored, prefix, spec.first, spec.dims, error);
}

void Varozi3Conditioner::build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion,
                               const SharedWeights & weights) {
    // The old runner is let go before the new one is made, so this adapter does not hold two at
    // once during a rebuild.
    runner.reset();
    // The prefix is fixed here and in get_param_tensors; the two must stay equal or the parameters
    // would be listed under names other than those they were built with.
    runner = std::make_shared<Varozi3::TextRunner>(backend, stored, "text_encoders.llm", weights, spec);
}

void Varozi3Conditioner::set_flash_attention_enabled(bool on) {
    // Needs a runner, so build must have run. The same holds for the parameter list and the
    // attention budget.
    runner->flash_attn_enabled = on;
}

void Varozi3Conditioner::get_param_tensors(ParamMap & params) {
    runner->get_param_tensors(params, "text_encoders.llm");
}

void Varozi3Conditioner::set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes) {
    runner->budget = { chunk_bytes, max_tensor_bytes };
}

const char * Varozi3Conditioner::attention_path() const {
    // Can be asked before build, when there is no runner yet; the answer is then null.
    return runner ? runner->attention_path : nullptr;
}

bool Varozi3Conditioner::owns(const std::string & group) const {
    return group == "embed" && spec.owns_embed;
}

// Lists the name prefixes this stage leaves out: the layers outside its range, the embedding
// unless owned, and the final norm and output head. Those last two are left out for every range,
// since the stage hands on keys, values and hidden states rather than logits.
PrefixSet Varozi3Conditioner::unheld_prefixes(const std::string & prefix) const {
    PrefixSet out;
    insert_unheld_blocks(out, prefix, ".model.layers.", Varozi3::kLayers, spec.first, spec.end);
    if (!spec.owns_embed) {
        out.insert(prefix + ".model.embed_tokens.");
    }
    // The closing dot limits the match to members of this module; without it, a longer module name
    // with the same beginning would be left out too.
    out.insert(prefix + ".model.norm.");
    out.insert(prefix + ".lm_head.");
    return out;
}

uint64_t Varozi3Conditioner::planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const {
    // Counting with the same prefix list keeps the planned size in step with what the stage leaves
    // out.
    return held_bytes(stored, prefix, unheld_prefixes(prefix));
}

// A stage has exactly one source of input: the owner of the embedding starts from the prompt, any
// other stage from its predecessor's hidden states. Both at once or neither is refused.
bool Varozi3Conditioner::accepts(const StagedConditionerInputs & in, std::string & error) const {
    if (spec.owns_embed && !in.hidden.empty()) {
        error = "owns embed_tokens and tokenizes the prompt itself; it cannot also continue from hidden states";
        return false;
    }
    if (!spec.owns_embed && in.hidden.empty()) {
        error = "does not own embed_tokens and needs the hidden states its predecessor produced";
        return false;
    }
    if (!in.context_head.empty()) {
        error = "a Varozi3 text stage assembles no context, so contextHead reaches nothing";
        return false;
    }
    return true;
}

// Stores the prompt options that the next encode reads, so it has to run before encode.
bool Varozi3Conditioner::read_request(const std::string & json, std::string & error) {
    // A missing numFrames reads as 0, which the check below refuses for a stage that builds the
    // prompt.
    options.num_frames     = dvproto::json_i32(json, "numFrames", 0);
    // the reader answers its default for a value beyond binary64 (1e999):
    // a sent rate it cannot read is NaN, not the default
    options.fps            = dvproto::json_has(json, "fps") ? dvproto::json_f64(json, "fps", NAN) : 24.0;
    options.uncond         = dvproto::json_string(json, "branch", "") == "uncond";
    options.system_prompt  = dvproto::json_bool(json, "useSystemPrompt", true);
    options.add_resolution = dvproto::json_bool(json, "addResolutionTemplate", true);
    options.add_duration   = dvproto::json_bool(json, "addDurationTemplate", true);
    // !(fps > 0) also refuses a NaN; an infinite rate states no duration
    if (spec.owns_embed && (options.num_frames < 1 || !(options.fps > 0) || !std::isfinite(options.fps))) {
        error = "numFrames and fps are required: the prompt carries the clip's duration and frame rate";
        return false;
    }
    return true;
}

std::vector<NamedOutput> Varozi3Conditioner::take_extra_outputs() {
    // Moving the list out leaves it empty, so a second call before the next encode returns
    // nothing.
    return std::move(extras);
}

std::string Varozi3Conditioner::result_json() const {
    // Starts with a comma because it is a fragment to be added to an object that already has
    // members. It describes the latest encode; tokenIds appears only when that call tokenized a
    // prompt.
    std::string out = ",\"nTxt\":" + std::to_string(text_tokens) + ",\"conditioning\":\"layer_kv\"";
    if (!token_ids.empty()) {
        out += ",\"tokenIds\":[";
        for (size_t i = 0; i < token_ids.size(); ++i) {
            out += (i ? "," : "") + std::to_string(token_ids[i]);
        }
        out += "]";
    }
    return out;
}

std::string Varozi3Conditioner::shape_json() const {
    return ",\"ranges\":[" + range_json("und_layers", spec.first, spec.end, Varozi3::kLayers) + "]," +
           owns_json(*this, { "embed" });
}

// Tokenizes the prompt if the stage owns the embedding, otherwise continues from in.hidden, and
// runs the layers. Hidden states are the return value; the keys and values of each layer wait in
// extras for take_extra_outputs.
DiffusionCondition Varozi3Conditioner::encode(int threads, const ConditionerParams & params,
                                              StagedConditionerInputs & in) {
    // Results of the previous call are dropped first, so a failure below does not leave them to be
    // reported as this call's.
    extras.clear();
    token_ids.clear();
    text_tokens = 0;
    if (spec.owns_embed &&
        !varozi3_prompt_ids(varozi3_prompt_text(params.text, params.width, params.height, options), token_ids)) {
        return {};
    }
    Varozi3::TextRunner::Result r;
    if (!runner->compute(threads, token_ids, in.hidden, &r)) {
        return {};
    }
    for (size_t i = 0; i < r.keys.size(); ++i) {
        // Names carry the layer's number in the full model, not in the shard: for a range starting
        // at 12, entry 0 is "kv.12". Outputs of several shards can then be put together without
        // clashing.
        const std::string layer = "kv." + std::to_string(spec.first + int64_t(i));
        extras.push_back(named(layer + ".k", r.keys[i], true));
        extras.push_back(named(layer + ".v", r.values[i], true));
    }
    // Must be read before the move below, which takes the tensor out of r.
    text_tokens = r.hidden.shape(1);
    DiffusionCondition c;
    c.c_crossattn = std::move(r.hidden);
    return c;
}

// ---- generation stages ---------------------------------------------------------

bool Varozi3Denoiser::plan(const StageShape & shape, std::string & error) {
    bool declared = false;
    if (!plan_layers(shape, "gen_layers", "dit", spec.first, spec.end, declared, error)) {
        return false;
    }
    spec.embedders   = !declared || shape.owns_group("embedders");
    spec.final_layer = !declared || shape.owns_group("final_layer");
    const auto    it     = shape.dims.find("hidden_size");
    // A missing hidden_size becomes 0 and is caught by the check below, so absence and a bad value
    // share one refusal.
    const int64_t hidden = it == shape.dims.end() ? 0 : it->second;
    // the file settles the width (check_weights); a declaration that could
    // be no width of whole heads is refused here already
    if (hidden < Varozi3::kHeadDim || hidden % Varozi3::kHeadDim != 0) {
        error = "a dit stage must declare hidden_size 4096; a layer-range shard holds no tensor that gives it (got " +
                std::to_string(hidden) + ")";
        return false;
    }
    spec.dims.hidden = hidden;
    return true;
}

bool Varozi3Denoiser::check_weights(const TensorStorageMap & stored, const std::string & prefix,
                                    std::string & error) {
    // The declared width is saved because settle_gen_dims writes the file's width over it.
    const int64_t declared = spec.dims.hidden;
    if (!Varozi3::settle_gen_dims(stored, prefix, spec.first, spec.dims, error)) {
        return false;
    }
    if (spec.dims.hidden != declared) {
        error = "declares hidden_size " + std::to_string(declared) + " and the weights of layer " +
                std::to_string(spec.first) + " are " + std::to_string(spec.dims.hidden) + " wide";
        // Puts the declaration back, so that another check on this adapter compares the file with
        // what was declared and not with the width of the rejected file.
        spec.dims.hidden = declared;
        return false;
    }
    return true;
}

void Varozi3Denoiser::build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                            const SharedWeights & weights) {
    // Releases this adapter's hold on the old runner before the new one is built. The width in
    // spec must have been settled by then.
    runner.reset();
    runner = std::make_shared<Varozi3::GenRunner>(backend, stored, prefix, weights, spec);
}

void Varozi3Denoiser::set_flash_attention_enabled(bool on) {
    runner->flash_attn_enabled = on;
}

void Varozi3Denoiser::set_conv2d_direct_enabled(bool on) {
    runner->conv2d_direct_enabled = on;
}

void Varozi3Denoiser::get_param_tensors(ParamMap & params, const std::string & prefix) {
    runner->get_param_tensors(params, prefix);
}

void Varozi3Denoiser::set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes) {
    runner->budget = { chunk_bytes, max_tensor_bytes };
}

const char * Varozi3Denoiser::attention_path() const {
    return runner ? runner->attention_path : nullptr;
}

bool Varozi3Denoiser::owns(const std::string & group) const {
    // Reads as two cases: "embedders" answers from its own flag, and any other name is true only
    // if it is "final_layer" and that group is owned. An unknown group gives false.
    return group == "embedders" ? spec.embedders != 0 : group == "final_layer" && spec.final_layer;
}

std::vector<NamedOutput> Varozi3Denoiser::take_extra_outputs() {
    return std::move(extras);
}

PrefixSet Varozi3Denoiser::unheld_prefixes(const std::string & prefix) const {
    PrefixSet out;
    insert_unheld_blocks(out, prefix, ".layers.", Varozi3::kLayers, spec.first, spec.end);
    if (!spec.embedders) {
        // The last entry has no closing dot, so it matches a tensor with exactly that name as well
        // as names that continue it.
        for (const char * p : { ".proj_in.", ".time_embedder.", ".audio_proj_in.", ".audio_modality_embed" }) {
            out.insert(prefix + p);
        }
    }
    if (!spec.final_layer) {
        for (const char * p : { ".norm_moe_gen.", ".proj_out.", ".audio_proj_out." }) {
            out.insert(prefix + p);
        }
    }
    return out;
}

uint64_t Varozi3Denoiser::planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const {
    return held_bytes(stored, prefix, unheld_prefixes(prefix));
}

// Size of the hidden rows passed between shards, from the token count N and the hidden width.
// Negative extents and counts that overflow give kNoFit, which compute treats as a refusal.
uint64_t Varozi3Denoiser::hop_bytes(const StagedGeometry & g) const {
    const Varozi3::GenGeometry geometry{ g.latent_w, g.latent_h, g.latent_t, g.cond_frames, g.n_sound, g.n_txt };
    int64_t                    P = 0, V = 0, CP = 0, N = 0;
    if (g.latent_w < 0 || g.latent_h < 0 || g.latent_t < 0 || g.n_sound < 0 || !geometry.counts(P, V, CP, N)) {
        return kNoFit;
    }
    return hop_rows_bytes(N, spec.dims.hidden);
}

std::string Varozi3Denoiser::shape_json() const {
    return ",\"ranges\":[" + range_json("gen_layers", spec.first, spec.end, Varozi3::kLayers) + "]," +
           owns_json(*this, { "embedders", "final_layer" });
}

// Checks the geometry, runs the stage's layers and returns the main result; an empty tensor means
// failure, with the reason logged for the checks made here. A sound result goes to extras.
HostTensor Varozi3Denoiser::compute(int threads, const StagedGeometry & sg, const StagedDenoiserInputs & in) {
    extras.clear();
    const Varozi3::GenGeometry g{ sg.latent_w, sg.latent_h,  sg.latent_t, sg.cond_frames,
                                  sg.n_sound,  sg.n_txt,     float(sg.fps) };
    // At least one frame must remain to be generated: with 5 latent frames, 4 clean ones are
    // accepted and 5 are not. A single-frame latent can have no clean frame.
    if (g.w < 1 || g.h < 1 || g.clean < 0 || g.clean >= g.t || g.sound < 0) {
        LOG_ERROR("Varozi3 generation stage: latent %lldx%lldx%lld with %lld clean frames is not a geometry it can "
                  "patchify",
                  (long long) g.w, (long long) g.h, (long long) g.t, (long long) g.clean);
        return {};
    }
    // a rate beyond single precision is infinite once narrowed
    if (!std::isfinite(g.fps) || !(g.fps > 0.0f)) {
        LOG_ERROR("Varozi3 generation stage: %g fps places no frame in time", sg.fps);
        return {};
    }
    int64_t P = 0, V = 0, CP = 0, N = 0;
    // The second test catches a token count that fits in 64 bits while its rows times the hidden
    // width do not.
    if (!g.counts(P, V, CP, N) || hop_bytes(sg) == kNoFit) {
        LOG_ERROR("Varozi3 generation stage: latent %lldx%lldx%lld with %lld sound tokens has more tokens than 64 bits "
                  "count",
                  (long long) g.w, (long long) g.h, (long long) g.t, (long long) g.sound);
        return {};
    }
    // An empty list with static lifetime stands in for absent keys or values, so the runner gets a
    // valid reference in both cases.
    static const std::vector<HostTensor> kNone;
    // One timestep serves the whole call: the first element is used, and a missing tensor counts
    // as 0.
    const float                          timestep = in.timestep.empty() ? 0.0f : in.timestep.data()[0];
    Varozi3::GenRunner::Result           r;
    if (!runner->compute(threads, g, in.x, in.sound, in.hop, in.kv_k ? *in.kv_k : kNone, in.kv_v ? *in.kv_v : kNone,
                         timestep, &r)) {
        return {};
    }
    if (!r.sound.empty()) {
        // Added only when the runner produced sound, so a request without it gets no empty entry.
        extras.push_back(named("velocitySound", r.sound, false));
    }
    return std::move(r.main);
}

std::unique_ptr<IStagedDenoiser> make_varozi3_denoiser(ModelVersion) {
    return std::make_unique<Varozi3Denoiser>();
}

std::unique_ptr<IStagedConditioner> make_varozi3_conditioner(ModelVersion, const std::string & role) {
    // Roles other than "te" give null, which the caller has to check before using the result.
    return role == "te" ? std::make_unique<Varozi3Conditioner>() : nullptr;
}

}  // namespace zedudud
