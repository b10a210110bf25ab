// The members are read in the order of the command-line builder, so a
// document and a command line that say the same thing fail the same way:
// a named option key that disagrees with "options" is a conflict.
#include "request_json.h"

#include <cmath>
#include <cstdio>

#include "app/common/request_builder.h"

namespace corvel::cli {

namespace rt = engine::runtime;
namespace json = engine::io::json;

namespace {

// How a member becomes option text. A 0.5 read as fixed_float gives "0.500000", while scalar_text
// leaves the spelling to json_option_string. The verbatim and path forms read the value as a
// string.
enum class Conversion { verbatim, path, fixed_float, scalar_text };

struct JsonOptionKey {
    const char * json_key;
    const char * option_key;
    Conversion conversion;
};

// "task_route" and "route" both fill the option "route", so a document that gives both must give
// the same text. Rows are applied from top to bottom, which settles which faulty member is
// reported first.
constexpr JsonOptionKey kJsonOptionKeys[] = {
    {"task_route", "route", Conversion::verbatim},
    {"route", "route", Conversion::verbatim},
    {"source_audio", "source_audio", Conversion::path},
    {"target_voice", "target_voice", Conversion::path},
    {"prosody_ref", "prosody_ref", Conversion::path},
    {"style_ref", "style_ref", Conversion::path},
    {"target_text", "target_text", Conversion::verbatim},
    {"style_ref_text", "style_ref_text", Conversion::verbatim},
    {"lyrics", "lyrics", Conversion::verbatim},
    {"track_name", "track_name", Conversion::verbatim},
    {"speaker", "speaker", Conversion::verbatim},
    {"duration_seconds", "duration_seconds", Conversion::fixed_float},
    {"repaint_start", "repainting_start", Conversion::fixed_float},
    {"repaint_end", "repainting_end", Conversion::fixed_float},
    {"repaint_mode", "repaint_mode", Conversion::verbatim},
    {"repaint_strength", "repaint_strength", Conversion::fixed_float},
    {"seed", "seed", Conversion::scalar_text},
    {"max_tokens", "max_tokens", Conversion::scalar_text},
    {"max_steps", "max_steps", Conversion::scalar_text},
    {"temperature", "temperature", Conversion::scalar_text},
    {"top_k", "top_k", Conversion::scalar_text},
    {"top_p", "top_p", Conversion::scalar_text},
    {"repetition_penalty", "repetition_penalty", Conversion::scalar_text},
    {"do_sample", "do_sample", Conversion::scalar_text},
    {"num_beams", "num_beams", Conversion::scalar_text},
    {"guidance_scale", "guidance_scale", Conversion::scalar_text},
    {"num_inference_steps", "num_inference_steps", Conversion::scalar_text},
    {"text_chunk_size", "text_chunk_size", Conversion::scalar_text},
    {"text_chunk_mode", "text_chunk_mode", Conversion::scalar_text},
    {"audio_chunk_seconds", "audio_chunk_seconds", Conversion::scalar_text},
    {"audio_chunk_mode", "audio_chunk_mode", Conversion::scalar_text},
    {"return_timestamps", "return_timestamps", Conversion::scalar_text},
    {"use_prosody_code", "use_prosody_code", Conversion::scalar_text},
    {"predict_target_prosody", "predict_target_prosody", Conversion::scalar_text},
    {"use_pitch_shift", "use_pitch_shift", Conversion::scalar_text},
    {"source_shift_steps", "source_shift_steps", Conversion::scalar_text},
    {"prosody_shift_steps", "prosody_shift_steps", Conversion::scalar_text},
    {"style_shift_steps", "style_shift_steps", Conversion::scalar_text},
    {"target_duration_seconds", "target_duration_seconds", Conversion::scalar_text},
    {"reference_duration_seconds", "reference_duration_seconds", Conversion::scalar_text},
    {"reference_text", "reference_text", Conversion::verbatim},
    {"instruct", "instruct", Conversion::verbatim},
};

// Treats an explicit null like a missing member, so a document can write "seed": null to leave an
// option unset. The pointer refers into the object and is valid only as long as that is.
const json::Value * member(const json::Value & object, const std::string & key) {
    const json::Value * value = object.find(key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

// The float widened to double and printed as %f prints it.
std::string fixed_float_text(float value) {
    // Large enough for any float: the biggest has 39 digits before the point, and with a sign, the
    // point and six decimals that makes 47 characters.
    char text[512];
    std::snprintf(text, sizeof text, "%f", double(value));
    return text;
}

// Paths are resolved here because the option holds plain text, and whoever reads it later no
// longer knows the document's directory. The scalar_text case leaves the switch for the common
// return.
std::string converted(const json::Value & value, Conversion conversion, const std::filesystem::path & base_dir) {
    switch (conversion) {
        case Conversion::verbatim: return value.as_string();
        case Conversion::path: return resolve_case_path(base_dir, value.as_string()).string();
        case Conversion::fixed_float: return fixed_float_text(value.as_f32());
        case Conversion::scalar_text: break;
    }
    return json_option_string(value);
}

}  // namespace

// With base_dir /data/jobs, "a.wav" gives /data/jobs/a.wav and "/tmp/a.wav" stays as it is.
// Nothing is normalised, so "../a.wav" gives /data/jobs/../a.wav, and the file need not exist.
std::filesystem::path resolve_case_path(const std::filesystem::path & base_dir, const std::string & value) {
    const std::filesystem::path path(value);
    return path.has_root_directory() ? path : base_dir / path;
}

std::string json_option_string(const json::Value & value) {
    switch (value.kind()) {
        case json::Kind::Null: return "null";
        case json::Kind::Bool: return value.as_bool() ? "true" : "false";
        case json::Kind::String: return value.as_string();
        case json::Kind::Number: {
            const double x = value.as_number();
            // 16000.0 becomes "16000" and 0.5 goes to the JSON writer. The finite and magnitude
            // tests also keep the cast valid, since a double outside the int64_t range must not be
            // converted. Below 2^53 a double holds each integer exactly, so the digits are the
            // true ones.
            if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 9007199254740992.0) {
                return std::to_string(static_cast<int64_t>(x));
            }
            return json::stringify_number(x);
        }
        case json::Kind::Array:
        case json::Kind::Object: break;
    }
    return json::stringify(value);
}

// Plain assignment without a conflict check, since the map starts empty. A null inside the object
// is kept as the text "null", unlike a null among the request's own members, which counts as
// absent.
OptionMap json_options_map(const json::Value * object) {
    OptionMap options;
    if (object == nullptr || object->is_null()) return options;
    for (const auto & [key, value] : object->as_object()) options[key] = json_option_string(value);
    return options;
}

// Only a missing or null member gives nullopt. An empty string comes back as an empty string, and
// a value of another kind goes to as_string rather than being taken as absent.
std::optional<std::string> json_optional_string(const json::Value & object, const std::string & key) {
    const json::Value * value = member(object, key);
    if (value == nullptr) return std::nullopt;
    return value->as_string();
}

std::optional<float> json_optional_float(const json::Value & object, const std::string & key) {
    const json::Value * value = member(object, key);
    if (value == nullptr) return std::nullopt;
    return value->as_f32();
}

// A missing or null member leaves the options as they were; otherwise the text goes through
// set_option, so it is held against a value already stored under the same key.
void set_option_from_json_field(OptionMap & options, const json::Value & object, const std::string & json_key,
                                const std::string & option_key) {
    if (const json::Value * value = member(object, json_key)) {
        set_option(options, option_key, json_option_string(*value));
    }
}

// Builds the same request as build_request_from_cli, from the members of one object. Audio named
// by "audio" and "voice_ref" is loaded at once, while the path options of the table are only
// resolved and stored as text.
rt::TaskRequest build_request_from_json(const json::Value & request, const std::filesystem::path & base_dir) {
    rt::TaskRequest built;
    const std::string language = json_optional_string(request, "language").value_or("");
    if (auto text = json_optional_string(request, "text")) built.text_input = rt::Transcript{*text, language};

    // Here "-" has no special meaning: it is resolved like any other name and read as a file in
    // base_dir.
    if (auto audio = json_optional_string(request, "audio")) {
        built.audio_input = read_audio_buffer(resolve_case_path(base_dir, *audio));
    }

    std::optional<rt::VoiceReference> reference;
    // Both strings are read before the recording is opened, so a member of the wrong kind is
    // reported ahead of a file problem.
    const auto voice_id = json_optional_string(request, "voice_id");
    const auto voice_ref = json_optional_string(request, "voice_ref");
    if (voice_id) reference.emplace().voice_id = *voice_id;
    if (voice_ref) {
        // Keeps the id from the line above when both members are present.
        if (!reference) reference.emplace();
        reference->audio = read_audio_buffer(resolve_case_path(base_dir, *voice_ref));
    }

    rt::StyleCondition style;
    style.language = json_optional_string(request, "style_language");
    style.emotion = json_optional_string(request, "emotion");
    style.speaking_rate = json_optional_float(request, "speaking_rate");
    style.pitch_shift = json_optional_float(request, "pitch_shift");
    style.energy_scale = json_optional_float(request, "energy_scale");
    // find returns a null pointer for a missing "style_tags", which json_options_map turns into an
    // empty map. Tag values follow the same text rules as options.
    for (auto & [key, value] : json_options_map(request.find("style_tags"))) style.tags[key] = value;
    attach_voice_condition(built, std::move(reference), std::move(style));

    // Stored before the named members, so that set_option can compare the two. With "seed": 7 in
    // both places each side becomes the text "7" and they agree.
    for (auto & [key, value] : json_options_map(request.find("options"))) built.options[key] = value;
    if (!language.empty()) set_option(built.options, "language", language);
    for (const auto & entry : kJsonOptionKeys) {
        if (const json::Value * value = member(request, entry.json_key)) {
            set_option(built.options, entry.option_key, converted(*value, entry.conversion, base_dir));
        }
    }
    return built;
}

}  // namespace corvel::cli
