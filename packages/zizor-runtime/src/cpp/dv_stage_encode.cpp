// "encode_prompt": one call of a conditioning stage (a text encoder, a text
// connector, a token refiner, a vision tower, or a decoder or matte stage of
// the image-to-3D family), turning the request's prompt and input tensors
// into one output tensor that the host hands to the next stage.
//
// Every input is checked and copied out of the payload before the adapter
// is asked anything; after that each tensor is moved, never copied: into
// the adapter's inputs, from a chain's carry, and from the condition into
// the reply or the chain link. The request payload stays with the frame
// loop until the request ends.

#include "dv_stage_impl.h"
#include "dv_stage_payload.h"

#include <math.h>

#include <chrono>

namespace zedudud {
namespace {

using dvproto::error_frame;

bool begins(const std::string & s, const char * prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The inputs an adapter reads by name, kept under that name.
bool is_named_input(const std::string & name) {
    for (const char * p : { "image", "frame.", "embed.", "deepstack.", "grid." }) {
        if (begins(name, p)) {
            return true;
        }
    }
    for (const char * n : { "centres", "level", "points", "cond", "patchGrid" }) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

// The roles that run with their own name; every other lookup asks for "te".
bool runs_as_own_role(const std::string & role) {
    for (const char * r : { "tcv", "tca", "tr", "vis", "oct", "gsd", "mat" }) {
        if (role == r) {
            return true;
        }
    }
    return false;
}

// A picture [W, H, C] as the adapters take it: [W, H, 4, 1], a missing
// fourth plane opaque.
HostTensor four_planes(const HostTensor & in) {
    const int64_t w = in.shape()[0], h = in.shape()[1], c = in.shape()[2];
    HostTensor    out({ w, h, 4, 1 });
    const int64_t plane = w * h;
    for (int64_t k = 0; k < 4; ++k) {
        for (int64_t i = 0; i < plane; ++i) {
            out.data()[k * plane + i] = k < c ? in.data()[k * plane + i] : 1.0f;
        }
    }
    return out;
}

bool pixel_extent(float v) {
    return v >= 1.0f && v <= 65536.0f && floorf(v) == v;
}

std::string int_list(const dv::Tensor<int> & v) {
    std::string out;
    for (int64_t i = 0; i < v.numel(); ++i) {
        out += (i ? "," : "") + std::to_string(v.data()[i]);
    }
    return out;
}

}  // namespace

PrefixSet llm_vision_unheld_prefixes(const std::string & prefix, bool holds_vision_tower) {
    if (holds_vision_tower) {
        return {};
    }
    return { prefix + ".visual." };
}

dvproto::Frame Registry::Impl::encode_prompt(const std::string & json, const uint8_t * payload, size_t size,
                                             const dvproto::Emit & emit) {
    return encode_prompt(json, payload, size, emit, nullptr);
}

dvproto::Frame Registry::Impl::encode_prompt(const std::string & json, const uint8_t * payload, size_t size,
                                             const dvproto::Emit & emit, EncoderChainLink * link) {
    // 1-2. The stage, looked up under its own role where it has one.
    const std::string sid   = link ? link->stage_id : dvproto::json_string(json, "stageId", "");
    const auto        found = stages.find(sid);
    const std::string role =
        found != stages.end() && runs_as_own_role(found->second->role) ? found->second->role : "te";
    dvproto::Frame         refusal;
    bool                   failed = false;
    std::shared_ptr<Stage> held   = require_stage(sid, role, refusal, failed);
    if (failed) {
        return refusal;
    }
    Stage &              stage   = *held;
    IStagedConditioner & c       = *stage.conditioner;
    const bool           chained = link && link->continues;

    // 3. The conditioning parameters.
    ConditionerParams params;
    params.text      = dvproto::json_string(json, "prompt", "");
    params.width     = dvproto::json_i32(json, "width", -1);
    params.height    = dvproto::json_i32(json, "height", -1);
    params.clip_skip = dvproto::json_i32(json, "clipSkip", -1);

    // 4-5. The inputs, each copied out of the payload once.
    StagedConditionerInputs        in;
    const std::vector<std::string> descriptors = link ? link->inputs : dvproto::json_object_array(json, "inputs");
    for (const std::string & text : descriptors) {
        InputTensor desc;
        HostTensor  t;
        std::string reason;
        if (!parse_input_tensor(text, desc, reason) || !materialise_input(desc, payload, size, t, reason)) {
            return error_frame("encode_prompt: " + reason);
        }
        const std::string & name = desc.name;
        if (name == "hidden") {
            if (chained) {
                return error_frame("encode_stages: stage '" + sid +
                                   "' continues from the stage before it in the chain; a hidden input reaches nothing");
            }
            in.hidden = std::move(t);
        } else if (name == "contextHead") {
            in.context_head = std::move(t);
        } else if (is_named_input(name)) {
            if (in.named_inputs.count(name)) {
                return error_frame("encode_prompt: input '" + name + "' is sent twice");
            }
            in.named_inputs.emplace(name, std::move(t));
        } else if (name == "refImage") {
            const std::vector<int64_t> & s = t.shape();
            if (s.size() != 3 || s[0] < 1 || s[1] < 1 || (s[2] != 3 && s[2] != 4)) {
                return error_frame("encode_prompt: refImage must be [width, height, 3 or 4]");
            }
            in.ref_pixels.push_back(four_planes(t));
        } else if (name == "refImageGrid") {
            const std::vector<int64_t> & s = t.shape();
            if (s.size() != 2 || s[0] != 2 || s[1] < 1) {
                return error_frame("encode_prompt: refImageGrid must be [2, n]");
            }
            for (int64_t j = 0; j < s[1]; ++j) {
                const float w = t.data()[2 * j], h = t.data()[2 * j + 1];
                if (!pixel_extent(w) || !pixel_extent(h)) {
                    return error_frame("encode_prompt: refImageGrid entry " + std::to_string(j) +
                                       " is not a width and height in pixels");
                }
                in.ref_sizes.emplace_back((int32_t) w, (int32_t) h);
            }
        } else {
            return error_frame("encode_prompt: unknown input '" + name + "'");
        }
    }

    // 6-7. The chain's carry, and the references the parameters point at.
    if (chained) {
        in.hidden = std::move(link->carried_hidden);
        // a contextHead the link names itself stands; else the running sum
        // the link before answered continues
        if (in.context_head.empty()) {
            in.context_head = std::move(link->carried_context_head);
        }
        link->carried_context_head = HostTensor();
    }
    if (!in.ref_pixels.empty()) {
        params.ref_images = &in.ref_pixels;
    }
    if (!in.ref_sizes.empty()) {
        params.ref_sizes = &in.ref_sizes;
    }

    // 8-10. What the adapter takes.
    if (!in.named_inputs.empty() && !c.reads_named_inputs()) {
        return error_frame("encode_prompt: stage '" + sid + "' reads no named inputs, and this request names '" +
                           in.named_inputs.begin()->first + "'");
    }
    {
        std::string reason;
        if (!c.accepts(in, reason) || !c.read_request(json, reason)) {
            return error_frame("encode_prompt: stage '" + sid + "' " + reason);
        }
    }
    const bool        emits = c.emits_context();
    const std::string phase = c.phase();

    // 12-13. The call.
    report_start(stage, phase, json, emit);
    const ScratchBaseline baseline  = begin_call(stage);
    const uint64_t        errors    = dvproto::logged_error_count();
    const auto            start     = std::chrono::steady_clock::now();
    DiffusionCondition    condition = c.encode(stage.n_threads, params, in);
    const double          eval_ms =
        (double) std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
        1e6;
    in = StagedConditionerInputs{};

    // 14. Nothing came back: the accounting stays open, as for a failed graph.
    if (condition.c_crossattn.numel() == 0) {
        const std::string logged = dvproto::last_logged_error_since(errors);
        return error_frame("encode_prompt: the text encoder returned nothing" +
                           (logged.empty() ? std::string() : ": " + logged));
    }

    // 15-18. The result and its members.
    finish_call(held, baseline);
    const char *      named = c.output_name();
    const std::string name  = named ? named : emits ? "context" : "hidden";
    std::string       first;
    const dv::Tensor<int> & tokens = condition.c_ids_c;
    if (!named && !emits) {
        first = std::string(",\"contextSlice\":") + (c.output_is_context_slice() ? "true" : "false");
    } else if (emits && tokens.numel() > 0) {
        const bool h3 = stage.family && stage.family->version == VERSION_MINIMAX_H3;
        bool       any_zero = false, any_set = false;
        for (int64_t i = 0; i < tokens.numel(); ++i) {
            any_zero = any_zero || tokens.data()[i] == 0;
            any_set  = any_set || tokens.data()[i] != 0;
        }
        if (h3 && any_zero) {
            first = ",\"tokenTags\":[" + int_list(tokens) + "]";
        } else if (!h3 && any_set) {
            first = ",\"imageSlots\":[" + int_list(tokens) + "]";
        }
    }
    const std::string fragments = vram_delta_json("peakVramMb", "peakVramSource", stage.free_before_load,
                                                  stage.free_low) +
                                  activation_json(stage.weights.get()) + attention_json(c.attention_path());
    const std::string extra = first + c.result_json() + fragments;

    // 19. A single call answers at once.
    if (!link) {
        return result_frame_with_extras(sid, name, c.phase(), condition.c_crossattn, eval_ms,
                                        extra + cpu_fallback_json(), c.take_extra_outputs());
    }

    // 20. A chain link keeps its result for the chain.
    link->output_name   = name;
    link->phase         = c.phase();
    link->eval_ms       = eval_ms;
    link->extras        = c.take_extra_outputs();
    link->report        = "{\"stageId\":\"" + dvproto::escape_json(sid) + "\",\"name\":\"" + name +
                   "\",\"evalMs\":" + f2s(eval_ms, 3) +
                   ",\"outBytes\":" + std::to_string((uint64_t) condition.c_crossattn.numel() * 4) + fragments + "}";
    link->extra_members = extra;
    link->output        = std::move(condition.c_crossattn);
    return dvproto::Frame{};
}

}  // namespace zedudud
