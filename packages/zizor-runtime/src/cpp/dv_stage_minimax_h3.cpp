// The "minimax-h3" transformer adapter: the declaration becomes the stage
// spec and the declared widths, the weight file settles the rest, each
// step's request becomes the condition layout, and each call maps the
// registry's geometry and inputs onto the stage runner's.
#include "dv_stage_minimax_h3.h"

#include "dv_protocol.h"
#include "dv_stage.h"
#include "dv_stage_flux.h"

#include "core/log.h"
#include "core/util.h"

namespace zedudud {
namespace {

// Runs a contiguous range of MiniMax-H3 transformer blocks as one stage, optionally with the
// embedders before them or the final layer after them. Setup goes in order: plan fixes the block
// range and declared widths, check_weights settles the remaining widths from the stored shapes and
// fills config, and build makes the runner from both. Then read_request stores a step's shifts and
// conditions, which layout_geometry joins with the call's geometry for hop_bytes and run. compute
// and compute_into share run and differ in where the result goes. These constants are the widths a
// declaration is held to.
constexpr int64_t kHidden = 5376, kHeads = 56, kHeadDim = 128, kFfn = 14336, kTimeEmbed = 8, kGrid = 1025;

// The declared dimension `name` (0 when absent) must be `expected`.
bool h3_dim(const StageShape & shape, const char * name, int64_t expected, std::string & error) {
    const auto    it       = shape.dims.find(name);
    const int64_t declared = it == shape.dims.end() ? 0 : it->second;
    if (declared != expected) {
        error = std::string(name) + " must be " + std::to_string(expected) + " for minimax-h3 (got " +
                std::to_string(declared) + ")";
        return false;
    }
    return true;
}

// An array member of integers; false when one leaves 64 bits (the reader
// then answers none).
bool i64_array(const std::string & json, const char * name, std::vector<int64_t> & out) {
    out = dvproto::json_i64_array(json, name);
    std::string body;
    dvproto::json_array_body(json, name, body);
    // An empty result alone is ambiguous, so the raw text decides: [] has no digit and is a valid
    // empty list, while [99999999999999999999] has digits but gave no values and is reported as
    // false.
    return !(out.empty() && body.find_first_of("0123456789") != std::string::npos);
}

NamedOutput named(const std::string & name, const dv::Tensor<float> & t) {
    return NamedOutput{ name, t.values(), t.shape(), false };
}

}  // namespace

// Names stay whole, prefix included, so the readers of this map must be given the same prefix
// again.
MiniMaxH3Stage::ShapeMap h3_shapes_under(const TensorStorageMap & stored, const std::string & prefix) {
    MiniMaxH3Stage::ShapeMap out;
    for (const auto & [name, stored_record] : stored) {
        if (starts_with(name, prefix)) {
            // separate q/k/v stored as numbered parts: the fused tensor's shape
            const TensorStorage t = *joined_tensor(stored, name);
            // The clamp keeps the copied range between zero and five extents; a negative n_dims
            // gives an empty shape instead of an end that lies before its start.
            out[name] = std::vector<int64_t>(t.ne, t.ne + std::max(0, std::min(t.n_dims, 5)));
        }
    }
    return out;
}

// Checks against the fixed widths above, whereas H3Denoiser::check_weights uses the widths it
// settled from the file.
bool h3_read_dit_tensors(const MiniMaxH3Stage::ShapeMap & shapes, const std::string & prefix, int64_t first,
                         int64_t end, bool owns_embedders, bool owns_final_layer, std::string & error) {
    return MiniMaxH3Stage::read_dit_tensors(shapes, prefix, first, end, owns_embedders, owns_final_layer,
                                            { kHidden, kHeads, kHeadDim, kFfn, kTimeEmbed, kGrid }, error);
}

H3Denoiser::H3Denoiser() {
    // An empty block range with neither group owned, so owns() answers false until plan succeeds.
    spec = { 0, 0, false, false };
}

// Works on locals and assigns spec and declared at the very end, so a refused declaration leaves
// the earlier plan in place.
bool H3Denoiser::plan(const StageShape & shape, std::string & error) {
    const BlockRange * r = shape.range("blocks");
    if (r == nullptr) {
        error = "a minimax-h3 dit stage declares no blocks range";
        return false;
    }
    if (r->total != MiniMaxH3Stage::kBlocks) {
        error = "blocks declares " + std::to_string(r->total) + " layers; MiniMax-H3 has " +
                std::to_string(MiniMaxH3Stage::kBlocks);
        return false;
    }
    // The range is half open: begin 4, end 8 holds blocks 4 to 7, and begin 4, end 4 holds none
    // and is refused.
    if (!(r->begin < r->end)) {
        error = "a minimax-h3 dit stage must hold at least one block";
        return false;
    }
    MiniMaxH3Stage::DeclaredDims d;
    // a width the stage leaves out is read off its first block; one it
    // declares is the published model's
    const std::pair<const char *, int64_t *> fixed[] = {
        { "hidden_size", &d.hidden }, { "heads", &d.heads }, { "head_dim", &d.head_dim },
        { "ffn_hidden_size", &d.ffn }, { "time_embed_dim", &d.time_embed }, { "adaln_curve_grid", &d.grid },
    };
    // Matched to the table above by position; an entry added or moved in one has to be added or
    // moved in the other, and the loop bound with them.
    const int64_t values[] = { kHidden, kHeads, kHeadDim, kFfn, kTimeEmbed, kGrid };
    for (size_t i = 0; i < 6; ++i) {
        // time_embed_dim has to be declared. When it is absent, h3_dim reads 0 where 8 is expected
        // and refuses. An absent hidden_size skips the check and is stored as 0, meaning still to
        // be settled; one declared as 0 counts as present and is refused.
        const bool must = std::string(fixed[i].first) == "time_embed_dim";
        if ((must || shape.dims.count(fixed[i].first) != 0) && !h3_dim(shape, fixed[i].first, values[i], error)) {
            return false;
        }
        *fixed[i].second = shape.dims.count(fixed[i].first) ? values[i] : 0;
    }
    spec     = { r->begin, r->end, shape.owns_group("embedders"), shape.owns_group("final_layer") };
    declared = d;
    return true;
}

bool H3Denoiser::check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) {
    const MiniMaxH3Stage::ShapeMap shapes = h3_shapes_under(stored, prefix);
    // A copy, so that settling the open widths for one file does not overwrite what the stage
    // declared; checking another file starts from the declaration again.
    MiniMaxH3Stage::DeclaredDims   d      = declared;
    // The order is needed: settle_dit_dims fills the zero widths from the stage's first block, and
    // read_dit_tensors then checks the tensors against the completed set. If the first fails, the
    // second is not run.
    if (!MiniMaxH3Stage::settle_dit_dims(shapes, prefix, spec.first_block, d, error) ||
        !MiniMaxH3Stage::read_dit_tensors(shapes, prefix, spec.first_block, spec.end_block, spec.owns_embedders,
                                          spec.owns_final_layer, d, error)) {
        return false;
    }
    const std::string p = prefix.empty() ? "" : prefix + ".";
    MiniMaxH3::Config c;
    c.hidden_size      = d.hidden;
    c.heads            = d.heads;
    c.head_dim         = d.head_dim;
    c.ffn_hidden_size  = d.ffn;
    c.time_embed_dim   = d.time_embed;
    c.adaln_curve_grid = d.grid;
    // The frequency count is not declared anywhere; it is the first extent of the stored
    // rope.inv_freq tensor.
    c.rope_freqs       = shapes.at(p + "rope.inv_freq")[0];
    // Assigned after the checks have passed, so a refused file leaves the earlier config. build
    // and hop_bytes read it, which is why this method must succeed before them.
    config             = c;
    return true;
}

void H3Denoiser::build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                       const SharedWeights & weights) {
    // Drops this object's hold on the old runner before the new one is made; otherwise both would
    // exist during construction and their memory would add up.
    runner.reset();
    runner = std::make_shared<MiniMaxH3Stage::DitStageRunner>(backend, stored, prefix, weights, config, spec);
}

// Before build this does nothing, and the choice is not remembered, so options have to be set
// after build and again after a rebuild.
void H3Denoiser::set_flash_attention_enabled(bool on) {
    if (runner) {
        runner->flash_attn_enabled = on;
    }
}

void H3Denoiser::set_conv2d_direct_enabled(bool on) {
    if (runner) {
        runner->conv2d_direct_enabled = on;
    }
}

void H3Denoiser::get_param_tensors(ParamMap & params, const std::string & prefix) {
    if (runner) {
        runner->transformer.get_param_tensors(params, prefix);
    }
}

const char * H3Denoiser::attention_path() const {
    return runner ? runner->attention_path : nullptr;
}

bool H3Denoiser::owns(const std::string & group) const {
    // Groups as: embedders gives its own flag, otherwise the name must be final_layer and that
    // flag set. An unknown group is therefore not owned.
    return group == "embedders" ? spec.owns_embedders : group == "final_layer" && spec.owns_final_layer;
}

// Hands the list over rather than copying it, so a step's outputs can be collected once, before
// the next run clears them.
std::vector<NamedOutput> H3Denoiser::take_extra_outputs() {
    return std::move(extras);
}

bool H3Denoiser::read_request(const std::string & json, std::string & error) {
    const float vs = float(dvproto::json_f64(json, "videoShift", 0.0));
    const float as = float(dvproto::json_f64(json, "audioShift", 0.0));
    // A missing shift reads as 0.0 and fails here. Written as a negated comparison, the test also
    // refuses NaN, which "<= 0" would let through.
    if (!(vs > 0.0f) || !(as > 0.0f)) {
        error = "needs the schedule's flow shifts, videoShift and audioShift; a shift defaulted here is a schedule "
                "that is plausible and wrong";
        return false;
    }
    // read whole into these, kept only when every member reads
    std::vector<MiniMaxH3::ConditionVideoShape> videos;
    std::vector<int64_t>                       audios;
    std::vector<MiniMaxH3ReferenceBlock>       blocks;
    dv::Tensor<int>                            keys, tags;
    for (const std::string & obj : dvproto::json_object_array(json, "conditionVideos")) {
        const MiniMaxH3::ConditionVideoShape v{ dvproto::json_i64(obj, "w", 0), dvproto::json_i64(obj, "h", 0),
                                               dvproto::json_i64(obj, "t", 0) };
        // A missing w, h or t reads as 0, so an incomplete entry is refused by the same test as a
        // negative one.
        if (v.width < 1 || v.height < 1 || v.frames < 1) {
            error = "conditionVideos entries need a positive w, h and t (latent units)";
            return false;
        }
        videos.push_back(v);
    }
    std::vector<int64_t> values;
    if (!i64_array(json, "conditionAudios", values)) {
        // A value beyond 64 bits leaves the list empty, which would pass for no audios at all. The
        // 0 put in its place fails the length test below, so the request is refused.
        values = { 0 };
    }
    for (int64_t n : values) {
        if (n < 1) {
            error = "conditionAudios holds the length of each reference audio in latents, and a length is positive";
            return false;
        }
        audios.push_back(n);
    }
    // When the member is absent, keys stays empty and replaces the earlier step's keyframes at the
    // end; nothing is inherited from the previous request.
    if (dvproto::json_has(json, "keyframeIndices")) {
        if (!i64_array(json, "keyframeIndices", values)) {
            error = "keyframeIndices holds frame indices (0 is the first frame); got a value beyond 64 bits";
            return false;
        }
        for (int64_t v : values) {
            // The upper bound also keeps the narrowing to int below exact: 1000000 is accepted,
            // 1000001 is refused.
            if (v < 0 || v > 1000000) {
                error = "keyframeIndices holds frame indices (0 is the first frame); got " + std::to_string(v);
                return false;
            }
        }
        keys = dv::Tensor<int>({ int64_t(values.size()) }, std::vector<int>(values.begin(), values.end()));
    }
    for (const std::string & obj : dvproto::json_object_array(json, "referenceBlocks")) {
        static const char * const kKinds[4] = { "image", "video", "audio", "video_audio" };
        const std::string         kind      = dvproto::json_string(obj, "kind", "");
        int32_t                   code      = -1;
        // The position in kKinds is the code: "audio" gives 2. The comparison is exact, and a kind
        // that matches nothing leaves -1.
        for (int32_t i = 0; i < 4; ++i) {
            code = kind == kKinds[i] ? i : code;
        }
        if (code < 0) {
            error = "a reference block is an image, a video, an audio or a video_audio; got '" + kind + "'";
            return false;
        }
        const int64_t v = dvproto::json_i64(obj, "video", -1), a = dvproto::json_i64(obj, "audio", -1);
        // An absent index is -1, and lower values are raised to it. Clamping before the cast keeps
        // a large index large: 5000000000 becomes 2147483647, where a bare cast would wrap it to
        // 705032704, which looks like an ordinary index.
        blocks.push_back({ code, int32_t(std::max<int64_t>(-1, std::min<int64_t>(v, INT32_MAX))),
                           int32_t(std::max<int64_t>(-1, std::min<int64_t>(a, INT32_MAX))) });
    }
    if (dvproto::json_has(json, "tokenTags")) {
        if (!i64_array(json, "tokenTags", values)) {
            values = { -1 };
        }
        for (int64_t v : values) {
            if (v != 0 && v != 1) {
                error = "tokenTags holds 1 for a text token and 0 for a token the encoder placed an image at; got " +
                        std::to_string(v);
                return false;
            }
        }
        tags = dv::Tensor<int>({ int64_t(values.size()) }, std::vector<int>(values.begin(), values.end()));
    }
    // No refusal follows from here on, so a request is taken over as a whole or leaves the
    // previous one unchanged.
    video_shift      = vs;
    audio_shift      = as;
    condition_videos = std::move(videos);
    condition_audios = std::move(audios);
    keyframes        = std::move(keys);
    reference_blocks = std::move(blocks);
    token_tags       = std::move(tags);
    return true;
}

PrefixSet H3Denoiser::unheld_prefixes(const std::string & prefix) const {
    PrefixSet out;
    insert_unheld_blocks(out, prefix, ".blocks.", MiniMaxH3Stage::kBlocks, spec.first_block, spec.end_block);
    // Listed whatever the stage owns: no stage of this adapter holds these two groups, while the
    // embedders and the final layer depend on the spec.
    out.insert(prefix + ".condition_proj.");
    out.insert(prefix + ".token_refiner.");
    if (!spec.owns_embedders) {
        out.insert(prefix + ".video_patch_proj.");
        out.insert(prefix + ".audio_patch_proj.");
    }
    if (!spec.owns_final_layer) {
        out.insert(prefix + ".final_layer.");
    }
    return out;
}

uint64_t H3Denoiser::planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const {
    const PrefixSet unheld = unheld_prefixes(prefix);
    uint64_t        sum    = 0;
    for (const auto & [name, t] : stored) {
        bool held = starts_with(name, prefix);
        // A tensor counts when its name starts with the prefix and with none of the unheld ones;
        // the loop ends at the first unheld match.
        for (auto it = unheld.begin(); held && it != unheld.end(); ++it) {
            held = !starts_with(name, *it);
        }
        // The builtin returns true when the 64-bit sum wraps. A wrapped total would look small and
        // seem to fit, so kNoFit is answered instead.
        if (held && __builtin_add_overflow(sum, stored_tensor_bytes(t), &sum)) {
            return kNoFit;
        }
    }
    return sum;
}

// The sequence length includes the conditions of the last request, so read_request must have taken
// the step's request before this size applies to it. The width comes from config, as check_weights
// left it.
uint64_t H3Denoiser::hop_bytes(const StagedGeometry & g) const {
    int64_t seq = 0;
    if (!layout_geometry(g).sequence(seq)) {
        return kNoFit;
    }
    return hop_rows_bytes(seq, config.hidden_size);
}

std::string H3Denoiser::shape_json() const {
    // Begins with a comma because the text is a fragment to be appended after earlier members of a
    // JSON object.
    return ",\"ranges\":[" + range_json("blocks", spec.first_block, spec.end_block, MiniMaxH3Stage::kBlocks) + "]," +
           owns_json(*this, { "embedders", "final_layer" });
}

MiniMaxH3Stage::DitGeometry H3Denoiser::layout_geometry(const StagedGeometry & g) const {
    MiniMaxH3Stage::DitGeometry d;
    d.W                = g.latent_w;
    d.H                = g.latent_h;
    d.T                = g.latent_t;
    d.S                = g.n_sound;
    d.N                = g.n_txt;
    d.video_shift      = video_shift;
    d.audio_shift      = audio_shift;
    // A zero or negative rate counts as not given and becomes 24.
    d.fps              = g.fps > 0 ? float(g.fps) : 24.0f;
    // Empty members become null pointers. The others point into this object, so the geometry must
    // be used before read_request replaces them or the object goes away.
    d.token_tags       = token_tags.numel() != 0 ? &token_tags : nullptr;
    d.keyframes        = keyframes.numel() != 0 ? &keyframes : nullptr;
    d.reference_blocks = reference_blocks.empty() ? nullptr : &reference_blocks;
    d.condition_videos = condition_videos;
    d.condition_audios = condition_audios;
    return d;
}

bool H3Denoiser::run(int threads, const StagedGeometry & g, const StagedDenoiserInputs & in, dade_tensor * device,
                     MiniMaxH3Stage::DitStageRunner::Result & result) {
    // Cleared before the first refusal, so a failed call cannot leave the previous step's sound to
    // be taken as its own.
    extras.clear();
    if (g.cond_frames != 0) {
        LOG_ERROR("minimax-h3: condFrames is LTX-2.5's leading clean frames; H3 conditions on keyframe and reference "
                  "tokens inside its sequence, declared as conditionVideos");
        return false;
    }
    // The references are described twice, in the geometry and in the request. Counts are compared
    // first, which keeps the index into condition_videos below in range; then each width and
    // height must agree.
    if (g.ref_hw.size() != condition_videos.size()) {
        LOG_ERROR("minimax-h3: refHw names %zu references and conditionVideos %zu", g.ref_hw.size(),
                  condition_videos.size());
        return false;
    }
    for (size_t i = 0; i < g.ref_hw.size(); ++i) {
        const auto & v = condition_videos[i];
        if (g.ref_hw[i].first != v.width || g.ref_hw[i].second != v.height) {
            LOG_ERROR("minimax-h3: refHw entry %zu is %lldx%lld and conditionVideos says %lldx%lld", i,
                      (long long) g.ref_hw[i].first, (long long) g.ref_hw[i].second, (long long) v.width,
                      (long long) v.height);
            return false;
        }
    }
    const MiniMaxH3Stage::DitGeometry        geometry = layout_geometry(g);
    MiniMaxH3Stage::DitStageRunner::Inputs r;
    // A stage with the embedders starts from the raw inputs; a later one starts from the hidden
    // rows of the stage before it. Inputs holds pointers into the caller's data, so that data must
    // outlive the compute call.
    if (spec.owns_embedders) {
        r.x                = &in.x;
        r.sound            = &in.sound;
        r.context          = &in.context;
        r.condition_videos = &in.refs;
        r.condition_audios = &in.ref_audio;
    } else {
        // Rows already in a device tensor take precedence over the host copy, and one of the two
        // is passed on, not both.
        if (in.device_hop != nullptr) {
            r.device_hop = in.device_hop;
        } else {
            r.hop = &in.hop;
        }
        // The stage that produces the velocities needs the sound latents as well as the hop; with
        // the embedders they were set above.
        if (spec.owns_final_layer) {
            r.sound = &in.sound;
        }
    }
    // One timestep serves the whole call: the first element, or 0 when the tensor is empty.
    r.timestep = in.timestep.numel() == 0 ? 0.0f : in.timestep.data()[0];
    return runner->compute(threads, geometry, r, &result, device);
}

HostTensor H3Denoiser::compute(int threads, const StagedGeometry & g, const StagedDenoiserInputs & in) {
    MiniMaxH3Stage::DitStageRunner::Result result;
    if (!run(threads, g, in, nullptr, result)) {
        return {};
    }
    // The return value has room for one tensor, so the sound velocity goes to extras, to be
    // fetched with take_extra_outputs before the next run.
    if (result.sound.numel() != 0) {
        extras.push_back(named("velocitySound", result.sound));
    }
    return std::move(result.video);
}

bool H3Denoiser::compute_into(int threads, const StagedGeometry & g, const StagedDenoiserInputs & in,
                              dade_tensor * out) {
    MiniMaxH3Stage::DitStageRunner::Result result;
    // The output goes to the caller's device tensor; the host-side result is dropped, and no extra
    // output is recorded on this path.
    return run(threads, g, in, out, result);
}

std::unique_ptr<IStagedDenoiser> make_h3_denoiser(ModelVersion) {
    return std::make_unique<H3Denoiser>();
}

}  // namespace zedudud
