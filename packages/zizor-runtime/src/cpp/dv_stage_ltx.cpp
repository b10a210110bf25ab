// The "ltx-2.5" adapter: the declaration's "blocks" range and owned groups,
// the widths settled from the stage's first held block, the block layout
// read from every held block, and one step through the stage runner.
#include "dv_stage_ltx.h"

#include "dv_protocol.h"
#include "dv_stage.h"
#include "dv_stage_flux.h"

#include "core/log.h"

#include <stdexcept>

namespace zedudud {
namespace {

std::string ltx_num(int64_t v) {
    return std::to_string(v);
}

// Compares one declared dimension with the value read from the weights. A dimension the request
// leaves out counts as 0, so against a held width of 4096 it is refused with "got 0".
bool ltx_dim(const StageShape & shape, const char * name, int64_t required, std::string & error) {
    const auto    it       = shape.dims.find(name);
    const int64_t declared = it == shape.dims.end() ? 0 : it->second;
    if (declared != required) {
        error = std::string(name) + " must be " + ltx_num(required) + " for ltx-2.5 (got " + ltx_num(declared) + ")";
        return false;
    }
    return true;
}

// Returns the innermost dimension, or -1 for a missing tensor or one without dimensions, which no
// real size can equal. For a linear weight that is the input width, so to_q gives the width of the
// stream and a cross-attention to_k the width of the text context; for a bias it is the length.
int64_t dim0(const std::map<std::string, std::vector<int64_t>> & map, const std::string & name) {
    const auto it = map.find(name);
    return it == map.end() || it->second.empty() ? -1 : it->second[0];
}

}  // namespace

// Walks the blocks from begin up to but not including end and requires the same widths and the
// same optional parts in all of them, since one configuration serves the whole stage. layout is
// written at the first block, so it means something only when the function returns true.
bool ltx_read_block_layout(const std::map<std::string, std::vector<int64_t>> & map, const std::string & P,
                           int32_t begin, int32_t end, const LtxDeclaredWidths & w, LtxBlockLayout & layout,
                           std::string & error) {
    // With no block the loop would not run and layout would be returned without having been read.
    if (begin >= end) {
        error = "an ltx-2.5 dit stage must hold at least one block";
        return false;
    }
    for (int32_t i = begin; i < end; ++i) {
        const std::string B   = P + ".transformer_blocks." + std::to_string(i) + ".";
        auto              has = [&](const char * name) { return map.count(B + name) != 0; };
        // These are the four tensors the widths are measured on. Testing for them first yields a
        // message about a missing tensor instead of a width of -1.
        for (const char * name : { "attn1.to_q.weight", "attn2.to_k.weight", "audio_attn1.to_q.weight",
                                   "audio_attn2.to_k.weight" }) {
            if (!has(name)) {
                error = "block " + ltx_num(i) + " is declared and the file has no " + B + name;
                return false;
            }
        }
        const struct {
            const char * tensor;
            const char * key;
            int64_t      declared;
        } widths[] = { { "attn1.to_q.weight", "hidden_size", w.hidden_size },
                       { "audio_attn1.to_q.weight", "audio_hidden_size", w.audio_hidden_size },
                       { "attn2.to_k.weight", "cross_dim", w.cross_dim },
                       { "audio_attn2.to_k.weight", "audio_cross_dim", w.audio_cross_dim } };
        for (const auto & c : widths) {
            // check_weights takes the declared widths from the first block, so there the test
            // agrees by construction and it bites from the second block on: if block 10 holds 4096
            // and block 11 holds 2048, block 11 is named.
            const int64_t held = dim0(map, B + c.tensor);
            if (held != c.declared) {
                error = std::string(c.key) + " is declared " + ltx_num(c.declared) + " and " + B + c.tensor + " holds " +
                        ltx_num(held);
                return false;
            }
        }
        LtxBlockLayout b;
        // A bias on either of the two layers marks the whole feed-forward as biased.
        b.video_ff_bias   = has("ff.net.0.proj.bias") || has("ff.net.2.bias");
        b.audio_ff_bias   = has("audio_ff.net.0.proj.bias") || has("audio_ff.net.2.bias");
        // One flag stands for the four attentions; a gate on any of them sets it, and
        // check_weights copies it to both the self and the cross setting.
        b.gated_attention = has("attn1.to_gate_logits.weight") || has("attn2.to_gate_logits.weight") ||
                            has("audio_attn1.to_gate_logits.weight") || has("audio_attn2.to_gate_logits.weight");
        b.cross_attention_adaln = has("prompt_scale_shift_table");
        if (b.gated_attention) {
            const struct {
                const char * tensor;
                const char * key;
                int64_t      declared;
            } heads[] = { { "attn1.to_gate_logits.bias", "heads", w.heads },
                          { "audio_attn1.to_gate_logits.bias", "audio_heads", w.audio_heads } };
            for (const auto & h : heads) {
                // The gate has one bias entry per head, so its length has to equal the head count.
                // A gate without a bias tensor is let through, as there is nothing to count.
                if (has(h.tensor) && dim0(map, B + h.tensor) != h.declared) {
                    error = std::string(h.key) + " is declared " + ltx_num(h.declared) + " and " + B + h.tensor +
                            " holds " + ltx_num(dim0(map, B + h.tensor));
                    return false;
                }
            }
        }
        // The first block is the reference the later ones are compared with.
        if (i == begin) {
            layout = b;
            continue;
        }
        const struct {
            bool         a, b;
            const char * what;
        } flags[] = { { layout.video_ff_bias, b.video_ff_bias, "the video feed-forward bias" },
                      { layout.audio_ff_bias, b.audio_ff_bias, "the audio feed-forward bias" },
                      { layout.gated_attention, b.gated_attention, "gated attention" },
                      { layout.cross_attention_adaln, b.cross_attention_adaln, "cross-attention AdaLN" } };
        for (const auto & f : flags) {
            if (f.a != f.b) {
                error = "blocks " + ltx_num(begin) + " and " + ltx_num(i) + " disagree on " + f.what;
                return false;
            }
        }
    }
    return true;
}

// Records which blocks and groups the stage holds. The members are assigned after the last
// refusal, so a rejected declaration leaves the adapter unchanged. It has to run before
// check_weights, which reads block_begin, block_end and declared.
bool LtxAvDenoiser::plan(const StageShape & shape, std::string & error) {
    const BlockRange * blocks = shape.range("blocks");
    if (blocks == nullptr) {
        error = "an ltx-2.5 dit stage declares no blocks range";
        return false;
    }
    // The total has to match because unheld_prefixes and shape_json count with kBlocks and not
    // with the declared figure.
    if (blocks->total != kBlocks) {
        error = "blocks declares " + ltx_num(blocks->total) + " layers; LTX-2.5 has 48";
        return false;
    }
    if (blocks->begin >= blocks->end) {
        error = "an ltx-2.5 dit stage must hold at least one block";
        return false;
    }
    block_begin      = blocks->begin;
    block_end        = blocks->end;
    owns_embedders   = shape.owns_group("embedders");
    owns_final_layer = shape.owns_group("final_layer");
    // the widths are settled from the weights (check_weights), which the
    // declared dims must then agree with
    declared = shape;
    return true;
}

// Measures the widths on the first held block, then tests them in turn: against the other blocks,
// against the declared dims, for an even split into heads, and for the context widths the rotary
// and prompt tables need. layout and config are assigned at the very end, so build may follow only
// a successful call.
bool LtxAvDenoiser::check_weights(const TensorStorageMap & stored, const std::string & P, std::string & error) {
    std::map<std::string, std::vector<int64_t>> map;
    const std::string                           blocks = P + ".transformer_blocks.";
    for (const auto & [name, t] : stored) {
        // Keeps the tensors of the blocks and drops the rest. The dimension count is held at 0 or
        // more, because a negative one would give assign an end before its start.
        if (name.compare(0, blocks.size(), blocks) == 0) {
            map[name].assign(t.ne, t.ne + std::max<int32_t>(t.n_dims, 0));
        }
    }
    // the widths and heads of the stage's first block
    const std::string B = blocks + std::to_string(block_begin) + ".";
    // The length of the gate bias tells the number of heads. Without such a tensor 32 is passed
    // instead.
    auto          gate  = [&](const char * name) {
        const int64_t g = dim0(map, B + name);
        return g < 0 ? int64_t(32) : g;
    };
    LtxDeclaredWidths held;
    // A missing tensor gives -1 here, and ltx_read_block_layout then refuses the block by naming
    // that tensor.
    held.hidden_size       = dim0(map, B + "attn1.to_q.weight");
    held.audio_hidden_size = dim0(map, B + "audio_attn1.to_q.weight");
    held.cross_dim         = dim0(map, B + "attn2.to_k.weight");
    held.audio_cross_dim   = dim0(map, B + "audio_attn2.to_k.weight");
    const auto video_heads = LTXV::LTXAVConfig::infer_attention_layout(held.hidden_size, gate("attn1.to_gate_logits.bias"));
    const auto audio_heads =
        LTXV::LTXAVConfig::infer_attention_layout(held.audio_hidden_size, gate("audio_attn1.to_gate_logits.bias"));
    held.heads       = video_heads.first;
    held.audio_heads = audio_heads.first;
    LtxBlockLayout read;
    if (!ltx_read_block_layout(map, P, block_begin, block_end, held, read, error)) {
        return false;
    }
    if (!ltx_dim(declared, "hidden_size", held.hidden_size, error) ||
        !ltx_dim(declared, "audio_hidden_size", held.audio_hidden_size, error) ||
        !ltx_dim(declared, "heads", held.heads, error) || !ltx_dim(declared, "audio_heads", held.audio_heads, error) ||
        !ltx_dim(declared, "cross_dim", held.cross_dim, error) ||
        !ltx_dim(declared, "audio_cross_dim", held.audio_cross_dim, error)) {
        return false;
    }
    // the rotary tables rotate pairs within each head, and the audio-video
    // tables are laid out for the audio heads over the audio context width
    const struct {
        const char * what;
        int64_t      width, heads, head_dim;
    } streams[] = { { "video", held.hidden_size, video_heads.first, video_heads.second },
                    { "audio", held.audio_hidden_size, audio_heads.first, audio_heads.second } };
    for (const auto & s : streams) {
        // Three conditions: a head at least 2 wide, an even head width, and no remainder. A width
        // of 100 over 32 heads of 3 fails twice, as 3 is odd and 32 times 3 is 96, which leaves 4.
        if (s.head_dim < 2 || s.head_dim % 2 != 0 || s.heads * s.head_dim != s.width) {
            error = "the " + std::string(s.what) + " width " + ltx_num(s.width) + " does not split into " + ltx_num(s.heads) +
                    " heads of an even width (" + ltx_num(s.head_dim) + " each leaves " +
                    ltx_num(s.width - s.heads * s.head_dim) + ")";
            return false;
        }
    }
    if (held.audio_cross_dim != held.audio_hidden_size) {
        error = "audio_cross_dim " + ltx_num(held.audio_cross_dim) + " differs from audio_hidden_size " +
                ltx_num(held.audio_hidden_size) + "; the audio-video rotary tables serve one width";
        return false;
    }
    // the prompt tables are as wide as the streams and modulate the contexts
    if (read.cross_attention_adaln &&
        (held.cross_dim != held.hidden_size || held.audio_cross_dim != held.audio_hidden_size)) {
        error = "cross-attention AdaLN modulates each text context with its stream's tables, and cross_dim " +
                ltx_num(held.cross_dim) + " / audio_cross_dim " + ltx_num(held.audio_cross_dim) +
                " differ from hidden_size " + ltx_num(held.hidden_size) + " / audio_hidden_size " +
                ltx_num(held.audio_hidden_size);
        return false;
    }
    LTXV::LTXAVConfig c;
    try {
        // A std::runtime_error from the detection is turned into an ordinary refusal, so that it
        // does not escape through load_stage, which catches nothing.
        c = LTXV::LTXAVConfig::detect_from_weights(stored, P);
    } catch (const std::runtime_error & e) {
        error = e.what();
        return false;
    }
    // What follows overwrites the detected fields with the values checked above. The depth is that
    // of the full model even when the stage holds a few blocks; the held range goes to the runner
    // separately, in the spec that build makes.
    c.num_layers                = kBlocks;
    c.in_channels               = 128;
    c.out_channels              = 128;
    c.hidden_size               = held.hidden_size;
    c.num_attention_heads       = video_heads.first;
    c.attention_head_dim        = video_heads.second;
    c.cross_attention_dim       = held.cross_dim;
    c.audio_in_channels         = 128;
    c.audio_out_channels        = 128;
    c.audio_hidden_size         = held.audio_hidden_size;
    c.audio_num_attention_heads = audio_heads.first;
    c.audio_attention_head_dim  = audio_heads.second;
    c.audio_cross_attention_dim = held.audio_cross_dim;
    c.video_ff_bias             = read.video_ff_bias;
    c.audio_ff_bias             = read.audio_ff_bias;
    // The file is read for a single gate flag, so self and cross attention are switched together.
    c.gated_self_attention      = read.gated_attention;
    c.gated_cross_attention     = read.gated_attention;
    c.cross_attention_adaln     = read.cross_attention_adaln;
    c.has_keyframes_abs_pos_embedding = true;
    layout                      = read;
    config                      = c;
    return true;
}

void LtxAvDenoiser::build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                          const SharedWeights & weights) {
    // Joins what plan recorded with the config from check_weights, so both must have succeeded
    // before this call.
    const Ltx25::DitStageSpec spec{ block_begin, block_end, owns_embedders, owns_final_layer };
    // Drops an earlier runner before the new one is constructed, so the two are not held by this
    // adapter at the same time.
    runner.reset();
    runner = std::make_shared<Ltx25::DitStageRunner>(backend, stored, prefix, weights, config, spec);
}

void LtxAvDenoiser::set_flash_attention_enabled(bool on) {
    // This setter, the next one and get_param_tensors use the runner without testing it, so they
    // must come after build.
    runner->flash_attn_enabled = on;
}

void LtxAvDenoiser::set_conv2d_direct_enabled(bool on) {
    runner->conv2d_direct_enabled = on;
}

void LtxAvDenoiser::get_param_tensors(ParamMap & params, const std::string & prefix) {
    runner->get_param_tensors(params, prefix);
}

const char * LtxAvDenoiser::attention_path() const {
    // Null until build has made a runner, so this can be asked at any time.
    return runner ? runner->attention_path : nullptr;
}

bool LtxAvDenoiser::owns(const std::string & group) const {
    if (group == "embedders") {
        return owns_embedders;
    }
    if (group == "final_layer") {
        return owns_final_layer;
    }
    return false;
}

// Translates the general geometry into the runner's own form. refuse_geometry, hop_bytes and
// compute all go through it, so a request is checked, sized and run with the same numbers. A frame
// rate of 0 or less becomes 24.
Ltx25::DitGeometry LtxAvDenoiser::dit_geometry(const StagedGeometry & g) {
    Ltx25::DitGeometry d;
    d.width           = g.latent_w;
    d.height          = g.latent_h;
    d.frames          = g.latent_t;
    d.sound_latents   = g.n_sound;
    d.fps             = g.fps > 0 ? float(g.fps) : 24.0f;
    d.clean_frames    = g.cond_frames;
    d.keyframe_frames = g.keyframe_frames;
    d.keyframe_index  = g.keyframe_index;
    return d;
}

std::string LtxAvDenoiser::refuse_geometry(const StagedGeometry & g) const {
    return Ltx25::geometry_refusal(dit_geometry(g));
}

std::vector<NamedOutput> LtxAvDenoiser::take_extra_outputs() {
    // A moved-from vector is valid but its content is unspecified, so the clear is what guarantees
    // that a second call returns nothing.
    std::vector<NamedOutput> out = std::move(extras);
    extras.clear();
    return out;
}

bool LtxAvDenoiser::read_request(const std::string & json, std::string & error) {
    // Refuses the request before any work is done; compute tests again on the inputs it is handed.
    if (!dvproto::json_has(json, "timestep")) {
        error = "names no timestep; an ltx-2.5 step denoises at the sigma it declares";
        return false;
    }
    return true;
}

// Names the tensors the stage does not hold. A stage in the middle of the model, which owns
// neither group, lists the blocks outside its range, the two connectors, eight embedder prefixes
// and six final-layer prefixes.
PrefixSet LtxAvDenoiser::unheld_prefixes(const std::string & P) const {
    PrefixSet out;
    insert_unheld_blocks(out, P, ".transformer_blocks.", kBlocks, block_begin, block_end);
    // Added without a condition: whichever groups the stage owns, the connectors' tensors are left
    // out of its plan and its load.
    out.insert(P + ".video_embeddings_connector.");
    out.insert(P + ".audio_embeddings_connector.");
    if (!owns_embedders) {
        // The leading dot keeps ".adaln_single." from matching ".audio_adaln_single.", which is
        // why both are listed. ".av_ca_" has no closing dot and so covers all names that begin
        // that way.
        for (const char * p : { ".patchify_proj.", ".audio_patchify_proj.", ".adaln_single.", ".audio_adaln_single.",
                                ".prompt_adaln_single.", ".audio_prompt_adaln_single.", ".av_ca_",
                                ".keyframes_abs_pos_embedding" }) {
            out.insert(P + p);
        }
    }
    if (!owns_final_layer) {
        for (const char * p : { ".norm_out.", ".proj_out.", ".audio_norm_out.", ".audio_proj_out.",
                                ".scale_shift_table", ".audio_scale_shift_table" }) {
            out.insert(P + p);
        }
    }
    return out;
}

uint64_t LtxAvDenoiser::planned_bytes(const TensorStorageMap & stored, const std::string & P) const {
    // Uses the same prefixes that load_stage skips when it reads the file, so the amount admitted
    // and the amount loaded follow one rule.
    return held_tensor_bytes(stored, P, unheld_prefixes(P));
}

uint64_t LtxAvDenoiser::hop_bytes(const StagedGeometry & g) const {
    const int64_t floats = Ltx25::hop_floats(config, dit_geometry(g));
    uint64_t      bytes  = 0;
    // Four bytes for a float, so 1000 floats make 4000 bytes. A negative count or a product that
    // overflows gives kNoFit and not a small, wrong size.
    if (floats < 0 || __builtin_mul_overflow(uint64_t(floats), uint64_t(4), &bytes)) {
        return kNoFit;
    }
    return bytes;
}

std::string LtxAvDenoiser::shape_json() const {
    return ",\"ranges\":[" + range_json("blocks", block_begin, block_end, kBlocks) + "]," +
           owns_json(*this, { "embedders", "final_layer" });
}

// Runs one step over the held blocks. An empty tensor means failure, with the checks made here
// logging their reason first. The sound result is not returned but left in extras, so
// take_extra_outputs has to be called after this and before the next step.
HostTensor LtxAvDenoiser::compute(int threads, const StagedGeometry & g, const StagedDenoiserInputs & in) {
    // Cleared before the first check, so a step that fails cannot hand out the sound of the step
    // before it.
    extras.clear();
    if (!g.ref_hw.empty()) {
        LOG_ERROR("ltx-2.5: a reference latent is not part of this family; an input image conditions the clip's first "
                  "frame and is declared as condFrames");
        return {};
    }
    const std::vector<HostTensor> * contexts = in.context_constants.get();
    const HostTensor * context = contexts != nullptr && !contexts->empty() ? &(*contexts)[0] : nullptr;
    const int64_t      held    = context != nullptr && context->dim() == 2 ? context->shape(1) : 0;
    // The rank is tested on its own because held is 0 for a context of another rank, and a step
    // that declares 0 tokens would otherwise match it.
    if (context == nullptr || context->dim() != 2 || held != g.n_txt) {
        LOG_ERROR("ltx-2.5: this step declares %lld context tokens, and the contexts it names hold %lld",
                  (long long) g.n_txt, (long long) held);
        return {};
    }
    // a step without its sigma would denoise at 0 and answer a velocity of
    // the wrong step
    if (in.timestep.empty()) {
        LOG_ERROR("ltx-2.5: this step names no timestep; an ltx-2.5 step denoises at the sigma it declares");
        return {};
    }
    Ltx25::DitStageRunner::Inputs inputs;
    // The stage with the embedders starts from the raw latents, a later one from the hop of the
    // stage before it. The inputs are borrowed pointers into in, which stays alive for the whole
    // call. Sound is left unset when the geometry has none.
    if (owns_embedders) {
        inputs.latents = &in.x;
        if (g.n_sound > 0) {
            inputs.sound = &in.sound;
        }
    } else {
        inputs.hop = &in.hop;
    }
    inputs.context = context;
    // contexts cannot be null here, since a null one left context null and was refused above. The
    // first entry is the video context; a second one, if given, is the audio context.
    if (contexts->size() >= 2) {
        inputs.audio_context = &(*contexts)[1];
    }
    inputs.sigma = in.timestep[0];
    Ltx25::DitStageRunner::Result result;
    if (!runner->compute(threads, dit_geometry(g), inputs, result)) {
        return {};
    }
    // Sound goes out under its own name next to the video, and nothing is added when the runner
    // produced none.
    if (!result.sound.empty()) {
        extras.push_back({ "velocitySound", result.sound.values(), result.sound.shape(), false });
    }
    // The move is written out because a member of a local is not moved implicitly on return, and
    // the tensor would be copied.
    return std::move(result.video);
}

std::unique_ptr<IStagedDenoiser> make_ltx_denoiser(ModelVersion) {
    return std::make_unique<LtxAvDenoiser>();
}

}  // namespace zedudud
