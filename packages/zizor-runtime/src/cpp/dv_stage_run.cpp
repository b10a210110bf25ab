// "run_stage": one denoising step of one transformer stage, and the device
// hop slot that keeps a hop on the GPU between two stages of a chain.
//
// A step is checked whole before the model runs: geometry, every input
// copied out of the payload, the cached constants, the family's keys, the
// sequence the stage can build and the scalars. Constants sent with a step
// enter the stage's cache only once the step is accepted, so a refused step
// never evicts a good entry. On the single-call road the request payload is
// released as soon as the inputs are copied, before any model work.

#include "dv_stage_impl.h"
#include "dv_stage_payload.h"

#include "dade-alloc.h"

#include <math.h>

#include <chrono>

namespace zedudud {
namespace {

using dvproto::error_frame;
using dvproto::json_has;

// Counts distinct keys per stage, not tensors. The list runs from least to most recently used:
// with A, B, C, D cached, a step under E drops A and leaves B, C, D, E, while a step under A only
// reorders it to B, C, D, A.
constexpr size_t kMaxKvEntries = 4;

// The layer of a "kv.<layer>.<part>" name: leading blanks and a sign, then
// decimal digits; no digits read as 0. False when the number leaves 64
// bits, which no layer range holds.
bool kv_layer(const std::string & text, int64_t & layer) {
    // Skips a space and the range tab to carriage return, the blanks the C number readers skip.
    // Text after the digits is ignored, so "12abc" reads as 12.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The magnitude is built first and the sign applied at the end, so v stays between 0 and
    // INT64_MAX and negating it cannot overflow.
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Both steps are checked because either can be the one to overflow: a product can still
        // fit and the added digit push it past INT64_MAX. On failure `layer` is left untouched.
        if (__builtin_mul_overflow(v, int64_t(10), &v) || __builtin_add_overflow(v, int64_t(text[i] - '0'), &v)) {
            return false;
        }
    }
    layer = negative ? -v : v;
    return true;
}

// Builds the one-element tensor that carries a timestep, target or guidance. The value is narrowed
// to 32 bits here, so range checks on the 64-bit value have to run before this call.
HostTensor scalar(double value) {
    return HostTensor({ 1 }, { (float) value });
}

}  // namespace

// Reuse needs the same backend and the exact byte count; a larger buffer is not kept for a smaller
// hop. Reuse leaves the contents alone, which is what lets a chained stage read its input from the
// slot it is about to write.
dade_tensor * DeviceHopSlot::hold(dade_backend_t on, uint64_t bytes) {
    if (tensor && backend == on && dade_nbytes(tensor) == bytes) {
        return tensor;
    }
    // The old buffer goes before the size is judged and before the new one is allocated, so the
    // two are not held together. It also means that a refused size leaves the slot empty. Tensor
    // pointers taken from the slot earlier are dangling from here on.
    release();
    // The multiple-of-4 test also catches UINT64_MAX, the answer an adapter can give for a hop
    // that does not fit 64 bits: its remainder by 4 is 3.
    if (bytes == 0 || bytes % 4 != 0 || !on) {
        return nullptr;
    }
    // Room for a single tensor record, with the data left to the backend buffer allocated below.
    dade_init_params params = { dade_tensor_overhead(), nullptr, true };
    dade_context *   c      = dade_init(params);
    if (!c) {
        return nullptr;
    }
    // The byte count becomes an element count: 4096 bytes make 1024 floats.
    dade_tensor * t = dade_new_tensor_1d(c, DADE_TYPE_F32, (int64_t) (bytes / 4));
    dade_set_name(t, "device_hop");
    // The record must exist before this call, which places the tensors already in the context. If
    // it fails, the context is the one thing to free, since no member has been set yet.
    dade_backend_buffer_t b = dade_backend_alloc_ctx_tensors(c, on);
    if (!b) {
        dade_free(c);
        return nullptr;
    }
    // The members are assigned together after the last step that can fail, which keeps the slot
    // either fully set or fully empty.
    ctx     = c;
    buffer  = b;
    tensor  = t;
    backend = on;
    return t;
}

// The single-call form. A null link makes the step read its stage and inputs from the request,
// release the payload and answer with a complete result frame.
dvproto::Frame Registry::Impl::run_stage(const std::string & json, const uint8_t * payload, size_t size,
                                         const dvproto::Emit & emit) {
    return run_stage(json, payload, size, emit, nullptr);
}

// Runs one step in a fixed order: refuse, accept, compute, report. With a link, the stage id and
// input descriptors come from the link, the geometry and scalars still come from `json`, and the
// result is written into the link. A refusal or failure is returned as an error frame in both
// forms; success with a link returns an empty frame.
dvproto::Frame Registry::Impl::run_stage(const std::string & json, const uint8_t * payload, size_t size,
                                         const dvproto::Emit & emit, StageChainLink * link) {
    using std::to_string;
    // 1. The stage.
    dvproto::Frame         refusal;
    bool                   failed = false;
    // This shared pointer keeps the stage alive for the whole step, which the references taken
    // below rely on. The accounting needs the pointer itself, to remember whose call finished
    // last.
    std::shared_ptr<Stage> held =
        link ? require_stage(link->stage_id, "dit", refusal, failed) : require(json, "dit", refusal, failed);
    if (failed) {
        return refusal;
    }
    Stage &            stage  = *held;
    IStagedDenoiser &  d      = *stage.denoiser;
    const std::string  family = stage.family ? stage.family->name : "";
    const std::string  sid    = stage.id;
    // True for a stage that takes its hop from the stage before it. A link alone is not enough:
    // the first stage of a chain has a link but nothing to continue from.
    const bool         chained = link && link->continues;

    // 2-4. The geometry.
    StagedGeometry g;
    g.latent_w = dvproto::json_i64(json, "latentW", 0);
    g.latent_h = dvproto::json_i64(json, "latentH", 0);
    g.n_txt    = dvproto::json_i64(json, "nTxt", 0);
    // The readers default to 0, so a missing key and a zero or negative value are refused by the
    // same test.
    if (g.latent_w < 1 || g.latent_h < 1 || g.n_txt < 1) {
        return error_frame("run_stage: latentW, latentH and nTxt are required");
    }
    // The number of entries gathered here is checked twice later, against the ref tensors and as
    // the upper bound of imageSlots.
    for (const std::string & obj : dvproto::json_object_array(json, "refHw")) {
        const int64_t w = dvproto::json_i64(obj, "w", 0);
        const int64_t h = dvproto::json_i64(obj, "h", 0);
        if (w < 1 || h < 1) {
            return error_frame("run_stage: refHw entries need w and h");
        }
        g.ref_hw.emplace_back(w, h);
    }
    // These defaults describe a single still image without sound, so an image request can leave
    // the clip keys out and still pass the family checks below.
    g.latent_t        = dvproto::json_i64(json, "latentT", 1);
    g.cond_frames     = dvproto::json_i64(json, "condFrames", 0);
    g.n_sound         = dvproto::json_i64(json, "nSound", 0);
    g.fps             = dvproto::json_f64(json, "fps", 24.0);
    g.keyframe_frames = dvproto::json_i64(json, "keyframeFrames", 0);
    g.keyframe_index  = dvproto::json_i64(json, "keyframeIndex", 0);
    // !(fps > 0) also refuses a NaN.
    if (g.latent_t < 1 || g.cond_frames < 0 || g.n_sound < 0 || !(g.fps > 0)) {
        return error_frame("run_stage: latentT, condFrames, nSound or fps is out of range");
    }
    if (g.keyframe_frames < 0 || g.keyframe_index < 0) {
        return error_frame("run_stage: keyframeFrames and keyframeIndex must not be negative");
    }

    // 5-8. What the family can take.
    const bool    layer_kv  = d.reads_layer_kv();
    const bool    ctx_const = d.reads_context_constants();
    const auto    kv_range  = d.kv_layers();
    // kv_layers gives a half-open range, and an inverted one counts as zero layers. A range of 10
    // to 20 means 10 layers and therefore 20 tensors, one k and one v for each.
    const int64_t n_kv      = std::max<int64_t>(0, (int64_t) kv_range.second - kv_range.first);
    // Declaring a clip key at its default value is accepted; what is refused is a value that asks
    // for frames or sound.
    if (!d.denoises_clips() && (g.latent_t != 1 || g.cond_frames != 0 || g.n_sound != 0)) {
        return error_frame("run_stage: the '" + family + "' family denoises one image; this step declares frames or sound");
    }
    if (!d.serves_keyframes() && (g.keyframe_index != 0 || g.keyframe_frames != 0)) {
        return error_frame("run_stage: the '" + family + "' family has no keyframes, and this step carries some");
    }
    // An empty string means the family accepts the geometry. This runs before the inputs are
    // copied, so a bad geometry costs no tensor copies.
    const std::string geometry_refusal = d.refuse_geometry(g);
    if (!geometry_refusal.empty()) {
        return error_frame("run_stage: " + geometry_refusal);
    }

    // 9. The inputs, each copied out of the payload.
    StagedDenoiserInputs    in;
    // One place per layer the stage covers, indexed from the start of its range. An empty place
    // means that tensor has not arrived yet.
    std::vector<HostTensor> k_holder(layer_kv ? (size_t) n_kv : 0), v_holder(layer_kv ? (size_t) n_kv : 0);
    HostTensor              context_holder, audio_holder;
    bool                    context_sent = false, audio_sent = false;
    int64_t                 kv_count = 0;
    // In a chain the descriptors are the link's own, because one request then describes the inputs
    // of several stages.
    const std::vector<std::string> descriptors =
        link ? link->inputs : dvproto::json_object_array(json, "inputs");
    for (const std::string & text : descriptors) {
        InputTensor desc;
        HostTensor  t;
        std::string reason;
        // The short circuit matters: a descriptor that failed to parse must not be used to read
        // the payload. Either step leaves its explanation in `reason`.
        if (!parse_input_tensor(text, desc, reason) || !materialise_input(desc, payload, size, t, reason)) {
            return error_frame("run_stage: " + reason);
        }
        const std::string & name = desc.name;
        if (name == "x") {
            in.x = std::move(t);
        } else if (ctx_const && (name == "context" || name == "audioContext")) {
            // For these families the tensors wait in holders instead of in.context. They become
            // cached constants, and in.context stays empty, so the later tests for a stray context
            // do not trip over them.
            bool & sent = name == "context" ? context_sent : audio_sent;
            if (sent) {
                return error_frame("run_stage: '" + name + "' is sent twice");
            }
            sent                                          = true;
            (name == "context" ? context_holder : audio_holder) = std::move(t);
        } else if (name == "context") {
            in.context = std::move(t);
        } else if (name == "hop") {
            // A chained stage already has a source for its hop, and a sent one would be
            // overwritten when the link's hop is put in place.
            if (chained) {
                return error_frame("run_stages: stage '" + sid +
                                   "' continues from the stage before it in the chain; a hop input reaches nothing");
            }
            in.hop = std::move(t);
        } else if (name == "ref") {
            // References are told apart by position alone, so the order in which they are sent is
            // kept.
            in.refs.push_back(std::move(t));
        } else if (name == "refAudio") {
            in.ref_audio.push_back(std::move(t));
        } else if (name == "sound") {
            in.sound = std::move(t);
        } else if (name.compare(0, 3, "kv.") == 0) {
            // For "kv.12.k" the second dot is at index 5, giving layer 12 and part "k". A name
            // without a second dot, such as "kv.12", leaves `part` empty and is refused by the
            // test below.
            const size_t dot   = name.find('.', 3);
            int64_t      layer = -1;
            std::string  part;
            bool         readable = true;
            if (dot != std::string::npos) {
                readable = kv_layer(name.substr(3, dot - 3), layer);
                part     = name.substr(dot + 1);
            }
            // The range test must pass before the index is computed, since the subtraction below
            // is converted to an unsigned size.
            if (!readable || !layer_kv || layer < kv_range.first || layer >= kv_range.second ||
                (part != "k" && part != "v")) {
                return error_frame("run_stage: stage '" + sid + "' takes no input '" + name + "'");
            }
            // With a range starting at 10, layer 12 goes to place 2.
            HostTensor & place = (part == "k" ? k_holder : v_holder)[(size_t) (layer - kv_range.first)];
            if (!place.empty()) {
                return error_frame("run_stage: '" + name + "' is sent twice");
            }
            place = std::move(t);
            ++kv_count;
        } else {
            return error_frame("run_stage: unknown input '" + name + "'");
        }
    }

    // 10. Every input is a host copy now; the payload can go.
    if (!link) {
        // The pointer and size are cleared along with the release, so nothing further down can
        // read the freed bytes.
        dvproto::release_request_payload();
        payload = nullptr;
        size    = 0;
    } else if (chained) {
        // Either the slot's tensor is used in place, or the host copy is moved out of the link,
        // which leaves the link's carried_hop emptied.
        if (link->prev_on_device) {
            in.device_hop = hop_slot.tensor;
        } else {
            in.hop = std::move(link->carried_hop);
        }
    }

    // 11. Cached constants. The entry is put into the stage's list only once
    // the step is accepted (below).
    KvConstants entry;
    bool        keeps_constants = layer_kv || ctx_const;
    if (keeps_constants) {
        entry.key = dvproto::json_string(json, "kvKey", "");
        // The key is needed even when the constants travel with the step, because that is the name
        // they will be cached under.
        if (entry.key.empty()) {
            return error_frame(layer_kv ? "run_stage: a layer-K/V stage needs kvKey"
                                        : "run_stage: a context-constant stage needs kvKey");
        }
        bool sent = false;
        if (layer_kv) {
            // A partial set would leave some layers without constants. For 10 layers, 0 or 20
            // tensors pass and 12 are refused.
            if (kv_count != 0 && kv_count != 2 * n_kv) {
                return error_frame("run_stage: " + to_string(kv_count) + " K/V constants for " + to_string(n_kv) +
                                   " layers; send all of them or none");
            }
            sent = kv_count == 2 * n_kv;
        } else {
            // Context and audio context form one set whose size follows nSound: one tensor without
            // sound, two with it. These three refusals keep an entry from being cached with the
            // wrong number of tensors.
            if (g.n_sound == 0 && audio_sent) {
                return error_frame("run_stage: this step has no sound, so an audioContext reaches nothing");
            }
            if (!context_sent && audio_sent) {
                return error_frame("run_stage: an audioContext was sent without its context");
            }
            if (context_sent && g.n_sound > 0 && !audio_sent) {
                return error_frame("run_stage: nSound is " + to_string(g.n_sound) +
                                   " and the context was sent without its audioContext");
            }
            sent = context_sent;
        }
        if (sent && layer_kv) {
            // The tensors are moved into shared constant lists, so the call and the cache hold the
            // same data without a second copy.
            entry.k = std::make_shared<const std::vector<HostTensor>>(std::move(k_holder));
            entry.v = std::make_shared<const std::vector<HostTensor>>(std::move(v_holder));
        } else if (sent) {
            std::vector<HostTensor> contexts;
            contexts.push_back(std::move(context_holder));
            if (audio_sent) {
                contexts.push_back(std::move(audio_holder));
            }
            entry.contexts = std::make_shared<const std::vector<HostTensor>>(std::move(contexts));
        } else {
            // Nothing was sent, so the step depends on an earlier one having left its constants
            // under this key on this same stage.
            const KvConstants * found = nullptr;
            for (const KvConstants & e : stage.kv_constants) {
                if (e.key == entry.key) {
                    found = &e;
                }
            }
            if (!found) {
                return error_frame("run_stage: kv constants for '" + entry.key + "' are not resident on stage '" +
                                   sid + "'; send them with the step");
            }
            // An entry remembers how many contexts it was made with. One cached by a silent step
            // holds 1, and a step with sound under the same key needs 2, so it is refused.
            if (ctx_const) {
                const size_t have = found->contexts ? found->contexts->size() : 0;
                const size_t need = g.n_sound > 0 ? 2 : 1;
                if (have != need) {
                    return error_frame("run_stage: the constants under '" + entry.key + "' hold " + to_string(have) +
                                       " context(s) and this step reads " + to_string(need));
                }
            }
            // Copies the key and the shared pointers, not the tensors. The copy is needed because
            // `found` points into the list that is edited on acceptance, where the old entry is
            // erased.
            entry = *found;
        }
        in.kv_k              = entry.k;
        in.kv_v              = entry.v;
        in.context_constants = entry.contexts;
    } else if (json_has(json, "kvKey") && !chained) {
        // A chained stage is exempt, since the key in the shared request may be meant for another
        // stage of the chain.
        return error_frame("run_stage: stage '" + sid + "' of the '" + family +
                           "' family keeps no constants; this step names a kvKey");
    }

    // 12. Keys only some families read.
    const bool reads_context = d.embedders_read_context();
    // Marks the one case in which a stage without embedders may still be sent sound: it holds the
    // final layer and its family reads sound there.
    const bool final_sound   = d.epilogue_reads_sound() && d.owns("final_layer");
    if (!d.reads_flow_shifts() && (json_has(json, "videoShift") || json_has(json, "audioShift"))) {
        return error_frame("run_stage: the '" + family + "' family reads no flow shifts, and this step carries some");
    }
    if (!d.reads_condition_layout() &&
        (json_has(json, "conditionVideos") || json_has(json, "conditionAudios") || json_has(json, "keyframeIndices") ||
         json_has(json, "referenceBlocks") || !in.ref_audio.empty())) {
        return error_frame("run_stage: the '" + family + "' family has no condition layout, and this step carries one");
    }
    {
        std::string reason;
        // The family reads its own keys from the request here and words `reason` to follow the
        // stage's name in the message.
        if (!d.read_request(json, reason)) {
            return error_frame("run_stage: stage '" + sid + "' " + reason);
        }
    }

    // 13. The sequence the stage builds or continues.
    const bool sound_sent = !in.sound.empty();
    const bool has_sound  = g.n_sound > 0;
    // A hop counts whether it is a host tensor or still on the device.
    const bool has_hop    = !in.hop.empty() || in.device_hop;
    // Three cases follow: a stage with embedders starts the sequence from x and must have no hop,
    // one without them continues from a hop alone, and the last refuses raw inputs sent to a stage
    // that cannot embed them.
    if (d.owns("embedders")) {
        if (in.x.empty() || (reads_context && in.context.empty())) {
            return error_frame("run_stage: stage '" + sid + "' owns the embedders and needs x" +
                               (reads_context ? " and context" : ""));
        }
        if (!reads_context && !in.context.empty()) {
            return error_frame("run_stage: stage '" + sid + "' is conditioned on layer K/V; a context reaches nothing");
        }
        if (sound_sent != has_sound) {
            return error_frame("run_stage: nSound is " + to_string(g.n_sound) +
                               (has_sound ? " and no sound input was sent" : " and a sound input was sent"));
        }
        if (in.refs.size() != g.ref_hw.size()) {
            return error_frame("run_stage: " + to_string(g.ref_hw.size()) + " refHw entries but " +
                               to_string(in.refs.size()) + " ref inputs");
        }
        // This also refuses a chain in which a continuing stage owns the embedders, because the
        // hop handed over by the link is already in `in` by now.
        if (has_hop) {
            return error_frame("run_stage: stage '" + sid +
                               "' owns the embedders and builds its own sequence; it cannot also take a hop");
        }
    } else if (in.x.empty() && in.context.empty() && in.refs.empty() && in.ref_audio.empty() &&
               (!sound_sent || final_sound)) {
        if (!has_hop) {
            return error_frame("run_stage: stage '" + sid + "' does not own the embedders and needs a hop");
        }
        // Host elements are 32-bit floats, hence the factor of 4. The sizes must match exactly: a
        // hop made for another geometry is refused here and does not reach the graph.
        const uint64_t got  = in.device_hop ? (uint64_t) dade_nbytes(in.device_hop) : (uint64_t) in.hop.numel() * 4;
        const uint64_t need = d.hop_bytes(g);
        if (got != need) {
            return error_frame("run_stage: hop is " + to_string(got) + " bytes but this geometry needs " +
                               to_string(need));
        }
        if (final_sound && sound_sent != has_sound) {
            return error_frame("run_stage: stage '" + sid +
                               "' owns the final layer, which needs the step's sound input; nSound is " +
                               to_string(g.n_sound) + (has_sound ? " and none was sent" : " and one was sent"));
        }
    } else {
        return error_frame("run_stage: stage '" + sid +
                           "' does not own the embedders, so x, context, sound and ref latents reach nothing \u2014 "
                           "send only the hop");
    }

    // 14. Scalars.
    in.timestep = scalar(dvproto::json_f64(json, "timestep", 0.0));
    if (d.reads_target_timestep()) {
        // Absence is tested apart from the value, so that a forgotten key is reported as such and
        // does not turn into a default sigma.
        if (!json_has(json, "targetTimestep")) {
            return error_frame("run_stage: the '" + family +
                               "' family is a flow map and this step has no targetTimestep; send the next sigma");
        }
        // The reader gives its default for a value beyond binary64 (1e999):
        // NaN, so that such a value is refused and not read as 0.
        const double target = dvproto::json_f64(json, "targetTimestep", NAN);
        if (!isfinite(target)) {
            return error_frame("run_stage: targetTimestep is not a finite sigma");
        }
        in.target_timestep = scalar(target);
    } else if (json_has(json, "targetTimestep")) {
        return error_frame("run_stage: the '" + family + "' family reads no target timestep, and this step carries one");
    }
    // Without the key in.guidance stays empty, which differs from sending a guidance of 0.
    if (json_has(json, "guidance")) {
        if (!d.reads_guidance()) {
            return error_frame("run_stage: the '" + family + "' family has no guidance input, and this step carries one");
        }
        in.guidance = scalar(dvproto::json_f64(json, "guidance", 0.0));
    }
    if (json_has(json, "skipLayers")) {
        std::string body;
        dvproto::json_array_body(json, "skipLayers", body);
        const std::vector<int64_t> values = dvproto::json_i64_array(json, "skipLayers");
        // The reader answers nothing at all when one value leaves 64 bits.
        const bool lost = values.empty() && body.find_first_of("0123456789") != std::string::npos;
        for (int64_t v : values) {
            if (v < INT32_MIN || v > INT32_MAX) {
                return error_frame("run_stage: skipLayers holds " + to_string(v) + ", which is not a 32-bit layer number");
            }
            in.skip_layers.push_back((int32_t) v);
        }
        if (lost) {
            return error_frame("run_stage: skipLayers holds a value beyond 64 bits, which is not a 32-bit layer number");
        }
    }
    const int64_t n_refs = (int64_t) g.ref_hw.size();
    if (!json_has(json, "imageSlots")) {
        // A step without references may leave imageSlots out, and in.image_slots then stays empty.
        if (d.reads_image_slots() && n_refs > 0) {
            return error_frame("run_stage: this step carries " + to_string(n_refs) +
                               " reference latent(s) and no imageSlots; without them the references have no place in "
                               "the sequence \u2014 send the slots the encoder returned");
        }
    } else {
        if (!d.reads_image_slots()) {
            return error_frame("run_stage: the '" + family + "' family has no image slots, and this step carries some");
        }
        const std::vector<int64_t> slots = dvproto::json_i64_array(json, "imageSlots");
        for (int64_t v : slots) {
            // Both ends are included: with 2 references the values 0, 1 and 2 pass and 3 is
            // refused.
            if (v < 0 || v > n_refs) {
                return error_frame("run_stage: imageSlots names reference image " + to_string(v) +
                                   " and the step carries " + to_string(n_refs));
            }
        }
        // nTxt is at least 1 by now, so a list that reads as empty is refused here as well.
        if ((int64_t) slots.size() != g.n_txt) {
            return error_frame("run_stage: " + to_string(slots.size()) + " imageSlots for " + to_string(g.n_txt) +
                               " text tokens; there is one per token");
        }
        in.image_slots = dv::Tensor<int>({ g.n_txt }, std::vector<int>(slots.begin(), slots.end()));
    }

    // The step is accepted: its constants become the stage's most recent.
    if (keeps_constants) {
        // The old entry under this key is removed before the size is tested, so refreshing a key
        // in a full list does not push out another one. Lists dropped here survive as long as `in`
        // still shares them.
        std::vector<KvConstants> & list = stage.kv_constants;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->key == entry.key) {
                list.erase(it);
                break;
            }
        }
        if (list.size() >= kMaxKvEntries) {
            list.erase(list.begin());
        }
        list.push_back(std::move(entry));
    }

    // 15-17. The call.
    report_start(stage, "sample", json, emit);
    const ScratchBaseline baseline = begin_call(stage);
    dade_tensor *         device   = nullptr;
    if (link && link->hand_on_device) {
        // When the input hop is on the device too, its size was checked above against this same
        // hop_bytes(g). On an unchanged backend the slot is therefore reused, and input and output
        // are one tensor.
        device = hop_slot.hold(g_backend, d.hop_bytes(g));
    }
    // Marks the place in the error log, so a failure message quotes an error from this call and
    // not one left by an earlier step.
    const uint64_t errors_before = dvproto::logged_error_count();
    const auto     start         = std::chrono::steady_clock::now();
    HostTensor output;
    bool       ok = false;
    // If the slot could not be had, the step falls back to a host output and the link reports that
    // nothing was left on the device.
    if (device) {
        ok = d.compute_into(stage.n_threads, g, in, device);
    } else {
        // An empty tensor is how compute signals failure.
        output = d.compute(stage.n_threads, g, in);
        ok     = !output.empty();
    }
    // Measured in nanoseconds and divided by 1e6, which keeps fractions of a millisecond:
    // 1,234,567 ns becomes 1.234567 ms. Buffer allocation and input copying are outside the
    // interval.
    const double eval_ms =
        (double) std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
        1e6;
    in = StagedDenoiserInputs{};

    // 18-19. A failed graph leaves the accounting as it was.
    if (!ok) {
        const std::string logged = dvproto::last_logged_error_since(errors_before);
        return error_frame("run_stage: the stage graph failed" + (logged.empty() ? std::string() : ": " + logged));
    }

    // 20. The result.
    finish_call(held, baseline);
    // The stage holding the final layer ends the chain of hops, so its output goes out under
    // another name.
    const std::string name = d.owns("final_layer") ? "velocity" : "hop";
    // Must come after finish_call, which may just have lowered stage.free_low; built earlier, the
    // peak would miss this step.
    const std::string tail = vram_delta_json("peakVramMb", "peakVramSource", stage.free_before_load, stage.free_low) +
                             activation_json(stage.weights.get()) + attention_json(d.attention_path());
    if (link) {
        const uint64_t out_bytes = device ? (uint64_t) dade_nbytes(device) : (uint64_t) output.numel() * 4;
        // The caller gets its results through these fields. If the hop stayed on the device,
        // `output` is empty and left_on_device tells where the data is.
        link->output_name        = name;
        link->eval_ms            = eval_ms;
        link->extras             = d.take_extra_outputs();
        link->left_on_device     = device != nullptr;
        link->output             = std::move(output);
        link->report = "{\"stageId\":\"" + dvproto::escape_json(sid) + "\",\"name\":\"" + name +
                       "\",\"evalMs\":" + f2s(eval_ms, 3) + ",\"outBytes\":" + to_string(out_bytes) +
                       (device ? ",\"hopOnDevice\":true" : "") + tail + "}";
        return dvproto::Frame{};
    }
    // The extra rows let the host size the hop; a stage without a family reports 0.
    const std::string extra = ",\"hopExtraRows\":" + to_string(stage.family ? stage.family->hop_extra_rows : 0) + tail +
                              cpu_fallback_json();
    return result_frame_with_extras(sid, name, "sample", output, eval_ms, extra, d.take_extra_outputs());
}

}  // namespace zedudud
