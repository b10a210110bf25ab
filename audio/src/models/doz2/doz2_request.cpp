// Song request parsing. The options apply in one fixed order and the first
// failure ends it; sampling options merge into the model's defaults before
// either stage's set is checked as a whole. Input files are read only when
// their inline forms are absent, each bounded and refused by name when it
// is not a regular file.
#include "models/doz2/doz2_request.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "framework/io/binary_file.h"
#include "framework/io/checks.h"
#include "framework/io/filesystem.h"
#include "framework/io/json.h"
#include "framework/runtime/options.h"
#include "models/doz2/doz2_files.h"

namespace engine::models::doz2 {

namespace json = engine::io::json;
using runtime::StringMap;

// Inverse of parse_cot_mode for the three modes. The default branch answers for full and also for
// a value outside the enum, so a newly added mode would print as "full" until it gets its own
// case.
const char * cot_mode_name(Doz2CotMode mode) {
    switch (mode) {
        case Doz2CotMode::off: return "off";
        case Doz2CotMode::melody: return "melody";
        default: return "full";
    }
}

// Falls back to "audio", the last stage, in the same way that cot_mode_name falls back to "full".
const char * stop_after_name(Doz2StopAfter stop) {
    switch (stop) {
        case Doz2StopAfter::abc: return "abc";
        case Doz2StopAfter::semantic: return "semantic";
        default: return "audio";
    }
}

// Unlike the name functions there is no fallback: "Full" or an empty text throws, so a misspelt
// mode never turns silently into the default one.
Doz2CotMode parse_cot_mode(const std::string & text) {
    if (text == "off") return Doz2CotMode::off;
    if (text == "melody") return Doz2CotMode::melody;
    if (text == "full") return Doz2CotMode::full;
    throw std::runtime_error("doz2.cot must be one of off, melody, or full");
}

Doz2StopAfter parse_stop_after(const std::string & text) {
    if (text == "abc") return Doz2StopAfter::abc;
    if (text == "semantic") return Doz2StopAfter::semantic;
    if (text == "audio") return Doz2StopAfter::audio;
    throw std::runtime_error("doz2.stop_after must be one of abc, semantic, or audio");
}

// The instruction text for a planning mode. Only off leaves out the ABC transcription; the other
// two ask for it ahead of the music and differ in whether it carries chord symbols.
const char * cot_instruction(Doz2CotMode mode) {
    switch (mode) {
        case Doz2CotMode::off: return "Generate music with codec tokens from the given conditions.";
        case Doz2CotMode::melody:
            // Adjacent literals join into one string, so the space that ends the first half must
            // stay or the text would read "codectokens".
            return "Generate a melody-only ABC transcription without chord symbols, then generate music with codec "
                   "tokens from the given conditions.";
        default:
            return "Generate a chord-annotated ABC transcription, then generate music with codec tokens from the "
                   "given conditions.";
    }
}

// Zero is a real setting and is returned as given; only a negative value means unset. An unset
// scale becomes 1.01 with cot=off and exactly 1.0 with melody or full.
float request_guidance_scale(const Doz2Request & request) {
    if (request.guidance_scale >= 0.0f) return request.guidance_scale;
    return request.cot == Doz2CotMode::off ? 1.01f : 1.0f;
}

std::string semantic_codes_to_json(const std::vector<int32_t> & codes) {
    std::string out;
    // Room for five digits and a comma per code, enough for codes up to 32767, plus the brackets:
    // three codes reserve 20 bytes. Longer numbers would still be written correctly, as the string
    // grows.
    out.reserve(codes.size() * 6 + 2);
    out.push_back('[');
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += std::to_string(codes[i]);
    }
    out.push_back(']');
    return out;
}

namespace {

// Turns the JSON text into codec indices, all or nothing: one bad entry refuses the whole list.
// The label names the option the text came from, so inline and file input share this code but
// report separately.
std::vector<int32_t> parse_semantic_prefix(const std::string & text, const std::string & label) {
    json::Value doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception & e) {
        throw std::runtime_error("Doz2 " + label + " must be a JSON array of codec indices: " + e.what());
    }
    if (!doc.is_array()) throw std::runtime_error("Doz2 " + label + " must be a JSON array of codec indices");
    const json::Array & items = doc.as_array();
    // Since an empty array is refused here, an empty vector in the request can only mean that no
    // prefix was given.
    if (items.empty()) throw std::runtime_error("Doz2 " + label + " must contain at least one codec index");
    std::vector<int32_t> out;
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string entry = "Doz2 " + label + " entry " + std::to_string(i);
        if (!items[i].is_number()) throw std::runtime_error(entry + " is not a codec index");
        const double v = items[i].as_number();
        // JSON numbers arrive as doubles, so 3.0 passes as 3 while 2.5 is refused. Finiteness is
        // tested first because infinity equals its own floor.
        if (!std::isfinite(v) || v != std::floor(v)) throw std::runtime_error(entry + " is not an integer");
        // The range test must precede the cast below, since converting a double that int32_t
        // cannot hold is undefined.
        if (v < 0.0 || v > 32767.0) throw std::runtime_error(entry + " is out of range [0,32768)");
        out.push_back(int32_t(v));
    }
    return out;
}

// The sampling keys of one stage: "<stage>_<field>".
void read_sampling_options(const StringMap & options, const std::string & stage, Doz2SamplingConfig & s) {
    // Builds the request key, for example "abc" and "top_k" give "abc_top_k".
    const auto key = [&](const char * field) { return stage + "_" + field; };
    const auto read_float = [&](const char * field, float & value) {
        const std::string k = key(field);
        // A missing option leaves the value untouched, which is how the model's defaults survive
        // the merge.
        if (auto v = runtime::parse_finite_float_option(options, {k})) value = *v;
    };
    const auto read_int = [&](const char * field, int64_t & value) {
        const std::string k = key(field);
        if (auto v = runtime::parse_i64_option(options, {k})) value = *v;
    };
    read_float("temperature", s.temperature);
    read_float("top_p", s.top_p);
    read_int("top_k", s.top_k);
    read_float("repetition_penalty", s.repetition_penalty);
    read_int("penalty_window", s.penalty_window);
    read_int("min_tokens", s.min_tokens);
    read_int("max_tokens", s.max_tokens);
}

// The first bound a stage's merged settings break, named by its request
// key with the value and the rule, for the refusal (empty when none).
std::string sampling_fault(const Doz2SamplingConfig & s, const std::string & stage) {
    // Stream formatting prints 5.5 as "5.5", where std::to_string would give "5.500000".
    const auto number = [](double v) {
        std::ostringstream text;
        text << v;
        return text.str();
    };
    const std::string p = stage + "_";
    // the checks of doz2_sampling_is_valid, in field order; NaN fails each
    if (!(s.temperature >= 0.0f && s.temperature <= 5.0f)) {
        return p + "temperature " + number(s.temperature) + " is outside 0 to 5";
    }
    if (!(s.top_p > 0.0f && s.top_p <= 1.0f)) return p + "top_p " + number(s.top_p) + " is not above 0 and at most 1";
    if (s.top_k < 1) return p + "top_k " + std::to_string(s.top_k) + " is below 1";
    if (!(s.repetition_penalty > 0.0f)) {
        return p + "repetition_penalty " + number(s.repetition_penalty) + " is not above 0";
    }
    if (s.penalty_window < 1) return p + "penalty_window " + std::to_string(s.penalty_window) + " is below 1";
    if (s.min_tokens < 0) return p + "min_tokens " + std::to_string(s.min_tokens) + " is below 0";
    // Equal limits pass. With semantic limits of 200 and 100 the text reads "semantic_max_tokens
    // 100 is below semantic_min_tokens 200".
    if (s.max_tokens < s.min_tokens) {
        return p + "max_tokens " + std::to_string(s.max_tokens) + " is below " + p + "min_tokens " +
               std::to_string(s.min_tokens);
    }
    return "";
}

void apply_options(Doz2Request & request, const StringMap & options, int64_t latent_dim) {
    if (auto v = runtime::find_option(options, {"cot"})) request.cot = parse_cot_mode(*v);
    if (auto v = runtime::parse_bool_option(options, {"export_semantic"})) request.export_semantic = *v;
    if (auto v = runtime::find_option(options, {"stop_after"})) request.stop_after = parse_stop_after(*v);
    if (auto v = runtime::parse_u64_option(options, {"seed"})) request.seed = *v;
    // Tests the top bit, so 9223372036854775807 is the largest seed accepted.
    if (request.seed >> 63) throw std::runtime_error("Doz2 seed must be in [0, 2^63)");
    if (auto v = runtime::parse_finite_float_option(options, {"guidance_scale", "cfg_scale"})) {
        // Refusing negative input keeps negative values free as the unset mark that
        // request_guidance_scale looks for.
        if (*v < 0.0f || *v > 20.0f) throw std::runtime_error("Doz2 guidance_scale must be in [0,20]");
        request.guidance_scale = *v;
    }
    // Without the option the model's generation document decides (8 when
    // it says nothing), so that a model shipped with another step count
    // is run with it.
    request.generation.ode_steps =
        runtime::parse_positive_i64_option(options, {"num_inference_steps"}, request.generation.ode_steps);
    // A single option can clash with a default it never mentions: if the model's abc minimum is
    // 100, abc_max_tokens=50 alone is refused below.
    read_sampling_options(options, "abc", request.generation.abc);
    read_sampling_options(options, "semantic", request.generation.semantic);
    if (!doz2_sampling_is_valid(request.generation.abc)) {
        throw std::runtime_error("Doz2 abc sampling options are invalid: " +
                                 sampling_fault(request.generation.abc, "abc"));
    }
    if (!doz2_sampling_is_valid(request.generation.semantic)) {
        throw std::runtime_error("Doz2 semantic sampling options are invalid: " +
                                 sampling_fault(request.generation.semantic, "semantic"));
    }

    std::string abc;
    // An inline score wins outright; abc_file is then not even checked for existence.
    if (auto v = runtime::find_option(options, {"abc"})) {
        abc = *v;
    } else if (auto path = runtime::find_option(options, {"abc_file"})) {
        if (!doz2_file_present(*path, "Doz2 abc_file")) {
            throw std::runtime_error("Doz2 abc_file does not exist: " + *path);
        }
        abc = io::read_bounded_text_file(*path, kDoz2MaxAbcFileBytes, "Doz2 abc_file");
    }
    request.abc = std::move(abc);
    // An empty score counts as none, so it passes with cot=off.
    if (!request.abc.empty() && request.cot == Doz2CotMode::off) {
        throw std::runtime_error("Doz2 external ABC requires cot=melody or cot=full");
    }
    if (request.stop_after == Doz2StopAfter::abc && request.cot == Doz2CotMode::off) {
        throw std::runtime_error("Doz2 stop_after=abc requires cot=melody or cot=full");
    }
    if (request.stop_after == Doz2StopAfter::abc && !request.abc.empty()) {
        throw std::runtime_error("Doz2 stop_after=abc generates no score when abc or abc_file is supplied");
    }
    // Runs after export_semantic was read, so it overrides an explicit false: stopping at this
    // stage always exports the codes.
    if (request.stop_after == Doz2StopAfter::semantic) request.export_semantic = true;

    std::vector<int32_t> prefix;
    if (auto v = runtime::find_option(options, {"semantic_prefix"})) {
        prefix = parse_semantic_prefix(*v, "semantic_prefix");
    } else if (auto path = runtime::find_option(options, {"semantic_prefix_file"})) {
        if (!doz2_file_present(*path, "Doz2 semantic_prefix_file")) {
            throw std::runtime_error("Doz2 semantic_prefix_file does not exist: " + *path);
        }
        prefix = parse_semantic_prefix(
            io::read_bounded_text_file(*path, kDoz2MaxSemanticPrefixFileBytes, "Doz2 semantic_prefix_file"),
            "semantic_prefix_file");
    }
    request.semantic_prefix = std::move(prefix);
    if (!request.semantic_prefix.empty()) {
        // A prefix may fill the limit exactly: with semantic_max_tokens at 1000, 1000 codes pass
        // and 1001 are refused.
        if (int64_t(request.semantic_prefix.size()) > request.generation.semantic.max_tokens) {
            throw std::runtime_error("Doz2 semantic prefix is longer than semantic_max_tokens");
        }
        // With planning on, a prefix is accepted only alongside the score supplied for it; a score
        // still to be generated does not count.
        if (request.cot != Doz2CotMode::off && request.abc.empty()) {
            throw std::runtime_error("Doz2 semantic prefix requires abc or abc_file unless cot=off");
        }
    }

    if (auto path = runtime::find_option(options, {"nar_noise_file"})) {
        if (!doz2_file_present(*path, "Doz2 nar_noise_file")) {
            throw std::runtime_error("Doz2 nar_noise_file does not exist: " + *path);
        }
        // Guards the remainder below against division by zero. It is reached only when a noise
        // file is given.
        io::require_positive(latent_dim, "Doz2 latent_dim");
        std::vector<float> noise = io::read_bounded_f32_file(*path, kDoz2MaxNoiseFileBytes, "Doz2 nar_noise_file");
        // Needs its own test, because zero values would pass the row check: 0 % latent_dim is 0.
        if (noise.empty()) throw std::runtime_error("Doz2 nar_noise_file is empty: " + *path);
        // Only whole rows pass: with a latent_dim of 64, 640 values make 10 rows, while 650 leave
        // 10 over and are refused. The number of rows is not compared with any song length here.
        if (int64_t(noise.size()) % latent_dim != 0) {
            throw std::runtime_error("Doz2 nar_noise_file must contain raw float32 acoustic noise rows with " +
                                     std::to_string(latent_dim) + " columns");
        }
        request.nar_noise = std::move(noise);
    }
}

}  // namespace

// Builds the request for a run. Explicit options take precedence over the task's structured fields
// for both style and lyrics.
Doz2Request parse_doz2_request(const runtime::TaskRequest & request, const Doz2GenerationConfig & generation,
                               int64_t latent_dim) {
    if (request.audio_input) throw std::runtime_error("Doz2 does not consume audio_input");
    if (!request.input_artifacts.empty()) throw std::runtime_error("Doz2 does not consume input artifacts");
    Doz2Request out;
    out.generation = generation;
    if (auto style = runtime::find_option(request.options, {"style"})) {
        out.style = *style;
    } else if (request.voice_condition && request.voice_condition->style) {
        const StringMap & tags = request.voice_condition->style->tags;
        // The "style" tag is preferred, and "tags" is consulted only when it is absent.
        if (auto it = tags.find("style"); it != tags.end()) {
            out.style = it->second;
        } else if (auto tags_it = tags.find("tags"); tags_it != tags.end()) {
            out.style = tags_it->second;
        }
    }
    if (auto lyrics = runtime::find_option(request.options, {"lyrics"})) {
        out.lyrics = *lyrics;
    } else if (request.text_input) {
        out.lyrics = request.text_input->text;
    }
    apply_options(out, request.options, latent_dim);
    // Checked last, so a bad option is reported before a missing style. Lyrics may be empty.
    if (out.style.empty()) throw std::runtime_error("Doz2 requires non-empty style");
    return out;
}

// Runs the same option checks, including reading any input files named, but does not require a
// style and does not look for one in a voice condition. A request accepted here can therefore
// still be refused by parse_doz2_request.
Doz2Request parse_doz2_preparation_request(const runtime::SessionPreparationRequest & request,
                                           const Doz2GenerationConfig & generation, int64_t latent_dim) {
    Doz2Request out;
    out.generation = generation;
    if (request.text) out.lyrics = request.text->text;
    if (auto style = runtime::find_option(request.options, {"style"})) out.style = *style;
    apply_options(out, request.options, latent_dim);
    return out;
}

}  // namespace engine::models::doz2
