// The task vocabulary table and the names of the enumerations. Parsing is
// exact and case-sensitive: task tokens are what the command line takes,
// while the task names model documents use ("clone", "music") are looked up apart.
#include "framework/runtime/records.h"

#include <stdexcept>

namespace engine::runtime {
namespace {

// Rows follow the numeric order of VoiceTaskKind, which is also the order of the tokens in the
// refusal of parse_voice_task_kind. The last number of a row must equal the names filled in:
// unused slots are empty views, so a count of 2 on the "vad" row would make the empty string a
// known task name, while a count of 3 on the "gen" row would hide "audio_generation".
constexpr TaskVocabularyEntry kVocabulary[] = {
    {VoiceTaskKind::Vad, "vad", {"vad"}, 1},
    {VoiceTaskKind::Asr, "asr", {"asr"}, 1},
    {VoiceTaskKind::Diarization, "diar", {"diar"}, 1},
    {VoiceTaskKind::Separation, "sep", {"sep"}, 1},
    {VoiceTaskKind::Generation, "gen", {"music", "sfx", "edit", "audio_generation"}, 4},
    {VoiceTaskKind::Tts, "tts", {"tts"}, 1},
    {VoiceTaskKind::VoiceClone, "clon", {"clone"}, 1},
    {VoiceTaskKind::VoiceConversion, "vc", {"vc"}, 1},
    {VoiceTaskKind::SpeechToSpeech, "s2s", {"s2s"}, 1},
    {VoiceTaskKind::Alignment, "align", {"align"}, 1},
    {VoiceTaskKind::VoiceDesign, "vdes", {"design"}, 1},
    {VoiceTaskKind::Speaker, "spk", {"speaker"}, 1},
    {VoiceTaskKind::SingingVoiceConversion, "svc", {"svc"}, 1},
    {VoiceTaskKind::Midi, "midi", {"midi"}, 1},
};
constexpr size_t kVocabularySize = sizeof(kVocabulary) / sizeof(kVocabulary[0]);

// Compares document names, not tokens: "clone" finds the VoiceClone row, but its token "clon"
// finds nothing. The pointer leads into the static table, so it stays valid.
const TaskVocabularyEntry * entry_for_spec_name(std::string_view name) {
    for (const TaskVocabularyEntry & e : kVocabulary) {
        for (int32_t i = 0; i < e.spec_name_count; ++i) {
            if (e.spec_names[i] == name) return &e;
        }
    }
    return nullptr;
}

}  // namespace

const TaskVocabularyEntry * task_vocabulary(size_t & count) {
    count = kVocabularySize;
    return kVocabulary;
}

// Searches by kind instead of indexing, so a number cast to the enum without a row gives "unknown"
// rather than reading past the table.
std::string to_string(VoiceTaskKind kind) {
    for (const TaskVocabularyEntry & e : kVocabulary) {
        if (e.kind == kind) return std::string(e.token);
    }
    return "unknown";
}

// The list of accepted tokens grows during the search and is used only when no row matches. With
// 14 rows, ", or " is added at i = 13, just before "midi", and ", " at i = 1 to 12.
VoiceTaskKind parse_voice_task_kind(const std::string & text) {
    std::string expected;
    for (size_t i = 0; i < kVocabularySize; ++i) {
        if (kVocabulary[i].token == text) return kVocabulary[i].kind;
        if (i > 0) expected += i + 1 == kVocabularySize ? ", or " : ", ";
        expected += kVocabulary[i].token;
    }
    throw std::runtime_error("unsupported task: " + text + " (expected " + expected + ")");
}

// An empty view means the name is unknown, which is unambiguous because each row has a non-empty
// token. The view points at a literal and does not depend on the argument's lifetime.
std::string_view task_token_for_spec_name(std::string_view name) {
    const TaskVocabularyEntry * e = entry_for_spec_name(name);
    return e == nullptr ? std::string_view() : e->token;
}

bool is_spec_task_name(std::string_view name) {
    return entry_for_spec_name(name) != nullptr;
}

std::string to_string(RunMode mode) {
    switch (mode) {
        case RunMode::Offline: return "offline";
        case RunMode::Streaming: return "streaming";
    }
    return "unknown";
}

// The "unknown" that to_string gives for a stray value is refused here, so only the two real modes
// survive a round trip.
RunMode parse_run_mode(const std::string & text) {
    if (text == "offline") return RunMode::Offline;
    if (text == "streaming") return RunMode::Streaming;
    throw std::runtime_error("unsupported run mode: " + text);
}

std::string to_string(ArtifactKind kind) {
    // Indexed by the numeric value of ArtifactKind, so the names must keep its order:
    // TranscriptAlignment is 5 and picks the sixth name. A new kind needs a name here and a higher
    // bound in the check below.
    static constexpr const char * kNames[] = {"speaker_embedding",    "style_embedding",   "prompt_embedding",
                                              "acoustic_tokens",      "midi",              "transcript_alignment",
                                              "diarization_state",    "vad_state",         "custom"};
    const auto i = static_cast<int32_t>(kind);
    return i >= 0 && i < 9 ? kNames[i] : "unknown";
}

std::string to_string(VoiceActivityEventType type) {
    switch (type) {
        case VoiceActivityEventType::SpeechStart: return "speech_start";
        case VoiceActivityEventType::SpeechEnd: return "speech_end";
        case VoiceActivityEventType::SpeechSegment: return "speech_segment";
    }
    return "unknown";
}

}  // namespace engine::runtime
