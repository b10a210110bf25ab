// Option declarations. The checks run in a fixed order and stop at the
// first violation, so one faulty declaration always reports the same
// reason; a missing description, the least informative fault, comes last.
#include "framework/model_spec/schema/option_contracts.h"

#include <stdexcept>

#include "framework/model_spec/schema/spec_checks.h"

namespace engine::model_spec {

using io::json::Value;

// Checks one option declaration, a JSON object, against fixed tables of presets, type names and
// shared option names. validate_option drives the helpers; a violation goes to fail, which throws,
// so a later step may rely on what earlier ones established. check_default in particular
// dereferences fields that were verified before it is called, so moving it up would break it. The
// tables are built on first use and returned by reference, so the references stay valid while the
// program runs.
const std::map<std::string, std::vector<std::string>> & option_presets() {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"best_of_n_language", {"auto", "en", "ja"}},
        {"perf_mode_flash_attention", {"off", "flash_attention"}},
        {"text_chunk_mode_full", {"word_budget", "tag_aware", "japanese", "endline"}},
        {"weight_type_codec_q8", {"native", "f32", "f16", "q8_0"}},
        {"weight_type_conv", {"native", "f32", "f16"}},
        {"weight_type_full", {"native", "f32", "f16", "bf16", "q8_0"}},
    };
    return table;
}

// Throws instead of returning an empty list, and names no location because none is passed in.
// validate_option reports an unknown preset with its path first, so the call from check_default
// does not end in this error.
const std::vector<std::string> & require_option_preset(std::string_view name) {
    const auto it = option_presets().find(std::string(name));
    if (it == option_presets().end()) {
        throw std::runtime_error("unknown model spec option preset: " + std::string(name));
    }
    return it->second;
}

// Maps an option name to the set of types it may be declared with: seed only as int, duration_sec
// as float or float_list. A name that is not listed is free to use any known type.
const std::unordered_map<std::string, std::unordered_set<std::string>> & shared_option_contracts() {
    static const std::unordered_map<std::string, std::unordered_set<std::string>> table = [] {
        std::unordered_map<std::string, std::unordered_set<std::string>> out;
        const auto add = [&out](std::initializer_list<const char *> names,
                                std::initializer_list<const char *> types) {
            // Assignment replaces, so a name entered in two add calls would keep only the types of
            // the later one. A name with two types has to list both in one call.
            for (const char * n : names) out[n] = std::unordered_set<std::string>(types.begin(), types.end());
        };
        add({"audio_chunk_mode", "audio_encoder_weight_type", "ar_weight_type", "codec_weight_type",
             "connector_weight_type", "conv_weight_type", "decoder_weight_type", "matmul_weight_type",
             "pitch_extractor", "route", "sampler", "sampler_mode", "text_decoder_weight_type", "text_chunk_mode",
             "tokenizer_weight_type", "voice_id", "weight_type"},
            {"enum"});
        add({"audio_chunk_duration_sec", "audio_chunk_seconds", "audio_chunk_threshold_sec",
             "cross_fade_duration_sec", "duration_factor", "duration_scale", "edge_fade_duration_sec",
             "edge_pad_duration_sec", "guidance_scale", "length_penalty", "min_p", "reference_duration_sec",
             "repetition_penalty", "retrieval_blend", "rms_mix_rate", "spatio_temporal_guidance_scale",
             "target_duration_sec", "temperature", "text_temperature", "text_top_p", "top_p",
             "unvoiced_protection"},
            {"float"});
        add({"audio_pad_duration_sec", "batch_size", "max_new_tokens", "max_tokens", "num_beams",
             "num_inference_steps", "output_sample_rate", "pitch_filter_radius", "repetition_window", "seed",
             "semitone_shift", "speaker_id", "split_center_sec", "split_query_sec", "split_threshold_sec",
             "text_chunk_size", "text_top_k", "top_k", "voice_cache_slots"},
            {"int"});
        add({"context", "guidance_rescale", "language", "lyrics", "negative_prompt", "reference_language",
             "reference_text", "target_text"},
            {"string"});
        add({"do_sample", "mem_saver", "return_timestamps"}, {"bool"});
        add({"duration_sec", "duration_seconds"}, {"float", "float_list"});
        add({"phonemes"}, {"string_list"});
        add({"pitch_path", "retrieval_index_path", "voice_model_path"}, {"path"});
        add({"source_audio", "target_voice"}, {"audio_path"});
        return out;
    }();
    return table;
}

// A type added here also needs a test in check_default, which otherwise accepts a default of any
// kind but null for it.
const std::unordered_set<std::string> & option_types() {
    static const std::unordered_set<std::string> types = {
        "bool", "int", "float", "string", "enum", "path", "audio_path", "string_list", "float_list", "path_list",
        "audio_path_list"};
    return types;
}

// With name_space fam, the names seed and fam.x pass, while other.x and fam. throw, the last
// because nothing follows the dot.
void validate_request_option_name(const std::string & name, const std::string & name_space, std::string_view path) {
    if (name.find('.') == std::string::npos) return;
    const std::string prefix = name_space + ".";
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return;
    fail(path, "dotted request option '" + name + "' must use namespace " + name_space + ".<name>");
}

namespace {

bool is_one_of(const std::string & s, std::initializer_list<const char *> names) {
    for (const char * n : names) {
        if (s == n) return true;
    }
    return false;
}

bool contains(const std::vector<std::string> & values, const std::string & s) {
    for (const std::string & v : values) {
        if (v == s) return true;
    }
    return false;
}

void check_default(const Value & def, const std::string & type, const Value & declaration, const std::string & d) {
    // Null is refused whatever the type, which leaves omitting the field as the one way to declare
    // no default.
    if (def.is_null()) fail(d, "use absent default instead of null");
    if (type == "bool" && !def.is_bool()) fail(d, "expected bool default");
    if (is_one_of(type, {"int", "float"}) && !def.is_number()) fail(d, "expected numeric default");
    if (is_one_of(type, {"string", "path", "enum", "audio_path"}) && !def.is_string()) {
        fail(d, "expected string default");
    }
    if (is_one_of(type, {"string_list", "float_list", "path_list", "audio_path_list"}) && !def.is_array()) {
        fail(d, "expected array default");
    }
    if (type != "enum") return;
    // Only enums get this far, with def known to be a string. validate_option has already ensured
    // that either preset or values is present, which is why the values field can be dereferenced
    // below without a null test.
    if (const Value * preset = declaration.find("preset")) {
        if (!contains(require_option_preset(preset->as_string()), def.as_string())) {
            fail(d, "default is not in preset values");
        }
        return;
    }
    for (const Value & v : declaration.find("values")->as_array()) {
        if (v.as_string() == def.as_string()) return;
    }
    fail(d, "default is not in enum values");
}

}  // namespace

void validate_option(const Value & declaration, const std::string & family, std::string_view scope,
                     std::string_view path) {
    if (!declaration.is_object()) fail(path, "expected object");
    const std::string p(path);
    const std::string name = require_spec_string(require_spec_field(declaration, "name", p), p + ".name");
    // Outside the request scope a dot is refused because the family prefix is added when the
    // public key is derived: with family fam, temperature becomes fam.temperature. Request names
    // may carry the prefix themselves.
    if (scope != "request") {
        if (name.find('.') != std::string::npos) {
            fail(p + ".name", std::string(scope) + " option must be local; the public key is derived as " + family +
                                  ".<name>");
        }
    } else {
        validate_request_option_name(name, family, p + ".name");
    }

    const std::string type = require_spec_string(require_spec_field(declaration, "type", p), p + ".type");
    if (option_types().count(type) == 0) fail(p + ".type", "unknown option type '" + type + "'");
    // The table is keyed by undotted names, so seed must be int, but a request option fam.seed is
    // not found and may take any known type.
    const auto contract = shared_option_contracts().find(name);
    if (contract != shared_option_contracts().end() && contract->second.count(type) == 0) {
        fail(p + ".type", "shared option '" + name + "' must use its registered type");
    }

    const Value * preset = declaration.find("preset");
    const Value * values = declaration.find("values");
    if (preset != nullptr) {
        const std::string preset_name = require_spec_string(*preset, p + ".preset");
        if (type != "enum") fail(p + ".preset", "presets are allowed only for enum options");
        if (option_presets().count(preset_name) == 0) {
            fail(p + ".preset", "unknown option preset '" + preset_name + "'");
        }
        if (values != nullptr) fail(p + ".values", "enum options must use either preset or values, not both");
    }
    if (type == "enum") {
        // Together with the preset branch above, this leaves an enum with exactly one source of
        // values.
        if (preset == nullptr && values == nullptr) fail(p + ".values", "enum option requires values or preset");
        if (values != nullptr) {
            if (!values->is_array()) fail(p + ".values", "expected array");
            const io::json::Array & items = values->as_array();
            // Each item is proved to be a non-empty string here, so check_default can call
            // as_string on it. An empty array skips the loop and fails on the next line.
            for (size_t i = 0; i < items.size(); ++i) require_spec_string(items[i], element_location(p + ".values", i));
            if (items.empty()) fail(p + ".values", "enum option values must not be empty");
        }
    } else if (values != nullptr) {
        fail(p + ".values", "values are allowed only for enum options");
    }

    // The field itself is mandatory: leaving it out throws and is not read as false.
    if (!require_spec_field(declaration, "required", p).is_bool()) fail(p + ".required", "expected bool");

    const Value * def = declaration.find("default");
    const std::string d = p + ".default";
    if (def != nullptr) check_default(*def, type, declaration, d);

    const Value * min = declaration.find("min");
    const Value * max = declaration.find("max");
    if (min != nullptr || max != nullptr) {
        if (!is_one_of(type, {"int", "float", "float_list"})) {
            fail(p, "min/max are allowed only for int or float options");
        }
        if (min != nullptr && !min->is_number()) fail(p + ".min", "expected numeric min");
        if (max != nullptr && !max->is_number()) fail(p + ".max", "expected numeric max");
        // Either bound may stand alone, so the comparison needs both; min equal to max passes.
        if (min != nullptr && max != nullptr && min->as_number() > max->as_number()) {
            fail(p + ".min", "min must not exceed max");
        }
    }
    // After check_default only int and float options can have a numeric default, and both bounds
    // are known to be numbers. The limits are inclusive: with min 0 and max 1, a default of 1
    // passes and 1.5 exceeds max.
    if (def != nullptr && def->is_number()) {
        if (min != nullptr && min->as_number() > def->as_number()) fail(d, "default is below min");
        if (max != nullptr && max->as_number() < def->as_number()) fail(d, "default exceeds max");
    }

    require_spec_string(require_spec_field(declaration, "description", p), p + ".description");
}

}  // namespace engine::model_spec
