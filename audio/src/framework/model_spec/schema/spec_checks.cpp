// Model spec checking helpers and vocabularies. The task vocabulary is
// derived from the runtime's task table, so a spec task name added there is
// accepted here without a second list to keep in step.
#include "framework/model_spec/schema/spec_checks.h"

#include <stdexcept>

#include "framework/runtime/records.h"

namespace engine::model_spec {

using io::json::Value;

// Builds location strings and applies the basic checks on spec values, with fixed word lists to
// check against. A check that does not hold ends in fail, so a normal return means the value
// passed. The array check is built on the single-string ones, and the set variant on the array
// check. Locations grow by concatenation, from spec to spec.options and then spec.options[2].
std::string member_location(std::string_view location, std::string_view key) {
    std::string out(location);
    out += '.';
    out += key;
    return out;
}

std::string element_location(std::string_view location, size_t index) {
    return std::string(location) + "[" + std::to_string(index) + "]";
}

// Never returns, and callers depend on that: require_spec_field dereferences its pointer right
// after the null test.
void fail(std::string_view location, std::string_view message) {
    throw std::runtime_error(std::string(location) + ": " + std::string(message));
}

// Tests presence only; the value's type is left to the caller. The reference points into object,
// which must outlive it.
const Value & require_spec_field(const Value & object, std::string_view key, std::string_view location) {
    const Value * v = object.find(key);
    if (v == nullptr) fail(location, "missing required field '" + std::string(key) + "'");
    return *v;
}

// Only zero length counts as empty, so a string of blanks passes.
std::string require_spec_string(const Value & value, std::string_view location) {
    if (!value.is_string() || value.as_string().empty()) fail(location, "expected non-empty string");
    return value.as_string();
}

bool has_spec_field(const Value & value, std::string_view key) {
    return value.find(key) != nullptr;
}

void validate_enum(const std::string & value, const Vocabulary & vocabulary, std::string_view location,
                   std::string_view label) {
    if (vocabulary.count(value) == 0) fail(location, "unknown " + std::string(label) + " '" + value + "'");
}

// A null vocabulary turns the word check off and leaves label unused. An empty array passes, as do
// duplicates; validate_nonempty_string_set refuses both.
void validate_string_array(const Value & value, const Vocabulary * vocabulary, std::string_view location,
                           std::string_view label) {
    if (!value.is_array()) fail(location, "expected array");
    const io::json::Array & items = value.as_array();
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string at = element_location(location, i);
        const std::string s = require_spec_string(items[i], at);
        if (vocabulary != nullptr) validate_enum(s, *vocabulary, at, label);
    }
}

std::set<std::string> validate_nonempty_string_set(const Value & value, const Vocabulary * vocabulary,
                                                   std::string_view location, std::string_view label) {
    // This pass proves that value is an array of non-empty strings, which the as_array and
    // as_string calls below take for granted.
    validate_string_array(value, vocabulary, location, label);
    const io::json::Array & items = value.as_array();
    if (items.empty()) fail(location, std::string(label) + " array must not be empty");
    std::set<std::string> out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!out.insert(items[i].as_string()).second) {
            // The later copy is the one reported: for ["a", "b", "a"] the location ends in [2].
            fail(element_location(location, i), "duplicate " + std::string(label) + " '" + items[i].as_string() + "'");
        }
    }
    return out;
}

namespace vocab {

const Vocabulary & categories() {
    static const Vocabulary v = {"asr",          "tts",         "voice_conversion", "audio_generation",
                                 "audio_tools", "speech_analysis", "community"};
    return v;
}

const Vocabulary & statuses() {
    static const Vocabulary v = {"supported", "community", "experimental", "wip", "unsupported"};
    return v;
}

const Vocabulary & tasks() {
    static const Vocabulary v = [] {
        Vocabulary out;
        size_t count = 0;
        // The call fills in count, so it has to come before the loop. An entry can carry several
        // spec names, and each of them becomes an accepted word.
        const runtime::TaskVocabularyEntry * entries = runtime::task_vocabulary(count);
        for (size_t i = 0; i < count; ++i) {
            for (int32_t j = 0; j < entries[i].spec_name_count; ++j) out.emplace(entries[i].spec_names[j]);
        }
        return out;
    }();
    return v;
}

const Vocabulary & modes() {
    static const Vocabulary v = {"offline", "streaming"};
    return v;
}

// Lower case here, while ui_tags has GGUF and Stream: the two lists spell these tags differently,
// so a word taken from one is not found in the other.
const Vocabulary & runtime_tags() {
    static const Vocabulary v = {"gguf", "stream", "server", "cuda", "vulkan", "metal", "cpu"};
    return v;
}

const Vocabulary & ui_tags() {
    static const Vocabulary v = {"ASR", "TTS",   "Clone", "VC",     "Align", "VAD",  "Diar", "Codec",
                                 "Sep", "Music", "SFX",   "Edit",   "Design", "MIDI", "GGUF", "Stream"};
    return v;
}

const Vocabulary & source_formats() {
    static const Vocabulary v = {"safetensors", "gguf", "onnx", "dade", "pytorch"};
    return v;
}

const Vocabulary & precisions() {
    static const Vocabulary v = {"native", "orig",   "f32",    "f16",    "bf16",   "q8_0", "q6_k",   "q5_k_m",
                                 "q5_k_s", "q4_k_m", "q4_k_s", "q4_k",   "q4_0",   "q3_k_m", "q3_k_s", "q2_k"};
    return v;
}

const Vocabulary & dependency_kinds() {
    static const Vocabulary v = {"model", "bundled_model"};
    return v;
}

const Vocabulary & dependency_scopes() {
    static const Vocabulary v = {"load", "session", "request"};
    return v;
}

// The word unsupported also appears in statuses; the lists are separate, so changing one leaves
// the other as it was.
const Vocabulary & download_kinds() {
    static const Vocabulary v = {"huggingface_snapshot", "modelscope_snapshot", "local_snapshot", "converter",
                                 "unsupported"};
    return v;
}

}  // namespace vocab

}  // namespace engine::model_spec
