// The plain records that cross between the model registry, the voice-model
// interfaces every family implements, the session base and the command-line
// program, with the task vocabulary: each task kind's token and the task
// names model specification documents use for it. Every record is a value
// type whose defaults are empty optionals, empty lists and zeros.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/core/backend.h"

namespace engine::runtime {

using StringMap = std::unordered_map<std::string, std::string>;
using StringListMap = std::unordered_map<std::string, std::vector<std::string>>;

// A new kind also needs a row in the vocabulary table; without one it prints as "unknown" and no
// command-line token parses to it.
enum class VoiceTaskKind : int32_t {
    Vad = 0,
    Asr = 1,
    Diarization = 2,
    Separation = 3,
    Generation = 4,
    Tts = 5,
    VoiceClone = 6,
    VoiceConversion = 7,
    SpeechToSpeech = 8,
    Alignment = 9,
    VoiceDesign = 10,
    Speaker = 11,
    SingingVoiceConversion = 12,
    Midi = 13,
};

enum class RunMode : int32_t { Offline = 0, Streaming = 1 };

// These values index the name list in to_string, so renumbering or inserting a kind in the middle
// would give artifacts the wrong names unless that list changes too.
enum class ArtifactKind : int32_t {
    SpeakerEmbedding = 0,
    StyleEmbedding = 1,
    PromptEmbedding = 2,
    AcousticTokens = 3,
    Midi = 4,
    TranscriptAlignment = 5,
    DiarizationState = 6,
    VadState = 7,
    Custom = 8,
};

enum class VoiceActivityEventType : int32_t { SpeechStart = 0, SpeechEnd = 1, SpeechSegment = 2 };

// A sample rate of 0 marks a buffer without a format; append_audio_buffer then takes over the
// format of the first source. The sample list counts floats, not frames: one second of stereo at
// 48000 Hz holds 96000 values.
struct AudioBuffer {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    std::vector<float> samples;  // interleaved, frames times channels
};

struct Transcript {
    std::string text;
    std::string language;
};

// The defaults are the zero values of both enums, so an unfilled spec reads as an offline "vad"
// task and cannot be told from a deliberate one.
struct TaskSpec {
    VoiceTaskKind task = VoiceTaskKind::Vad;
    RunMode mode = RunMode::Offline;
};

// The two fields are independent: the record itself allows both, either or neither, so a reader
// has to test each one.
struct VoiceReference {
    std::optional<AudioBuffer> audio;
    std::optional<std::string> voice_id;
};

// The optionals keep "not given" apart from a real value, so a pitch shift of 0.0 is a given
// setting and not an absent one.
struct StyleCondition {
    std::optional<std::string> language;  // request key "style_language"
    std::optional<std::string> emotion;
    std::optional<float> speaking_rate;
    std::optional<float> pitch_shift;
    std::optional<float> energy_scale;
    StringMap tags;  // request key "style_tags"
};

// Presence is nested: reaching reference audio from a request means testing voice_condition, then
// reference, then audio, since each level may be empty.
struct VoiceCondition {
    std::optional<VoiceReference> reference;
    std::optional<StyleCondition> style;
};

// The payload is plain bytes without a type of its own; kind and metadata are what a reader has to
// interpret it. For text made by make_text_artifact the length is the byte count, with no
// terminating zero.
struct VoiceArtifact {
    ArtifactKind kind = ArtifactKind::SpeakerEmbedding;
    std::string id;
    std::vector<uint8_t> payload;
    StringMap metadata;
};

struct NamedAudioBuffer {
    std::string id;
    AudioBuffer audio;
    StringMap metadata;
};

// A span of sample frames; the end is exclusive.
struct TimeSpan {
    // With the exclusive end, the length is end minus start: 100 to 150 covers 50 frames, and the
    // default 0 to 0 is an empty span.
    int64_t start = 0;
    int64_t end = 0;
};

struct SpeechSegment {
    int64_t start_sample = 0;
    int64_t end_sample = 0;
    float confidence = 0.0f;
    std::string text;
};

struct SpeakerTurn {
    int64_t start_sample = 0;
    int64_t end_sample = 0;
    std::string speaker_id;
    float confidence = 0.0f;
    std::string text;
};

struct WordTimestamp {
    int64_t start_sample = 0;
    int64_t end_sample = 0;
    std::string word;
    float confidence = 0.0f;
};

// Copying a request copies its audio samples and artifact payloads too; chunk_text_request does so
// once for each text chunk.
struct TaskRequest {
    std::optional<Transcript> text_input;
    std::optional<AudioBuffer> audio_input;
    std::optional<VoiceCondition> voice_condition;
    std::vector<VoiceArtifact> input_artifacts;
    StringMap options;
    StringListMap list_options;
};

// The singular and plural fields are separate storage: filling audio does not add to
// audio_outputs, nor artifact to artifacts, so a consumer that wants everything reads both.
struct TaskResult {
    std::optional<AudioBuffer> audio;
    std::vector<NamedAudioBuffer> audio_outputs;
    std::optional<Transcript> text_output;
    std::vector<SpeechSegment> speech_segments;
    std::vector<SpeakerTurn> speaker_turns;
    std::vector<WordTimestamp> word_timestamps;
    std::optional<VoiceArtifact> artifact;
    std::vector<VoiceArtifact> artifacts;
};

// Describes a buffer without carrying its samples. contract_of fills it by position, so the field
// order matters. Stereo with a sample_count of 96000 means 48000 frames; channels may be 0 here,
// so test it before dividing.
struct AudioContract {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int64_t sample_count = 0;  // float values (frames times channels) seen at preparation
};

// Mirrors TaskRequest with the audio reduced to its contract and without input artifacts. A field
// added to both records must also be copied in build_preparation_request.
struct SessionPreparationRequest {
    std::optional<AudioContract> audio;
    std::optional<Transcript> text;
    std::optional<VoiceCondition> voice_condition;
    StringMap options;
    StringListMap list_options;
};

struct SessionOptions {
    core::BackendConfig backend;
    StringMap options;
};

// The registry requires model_path to exist, except for a recognised built-in utility. A
// family_hint selects the loader by name, so that loader's can_load is not asked; leaving it empty
// makes the registry ask the loaders in turn.
struct ModelLoadRequest {
    std::filesystem::path model_path;
    std::optional<std::filesystem::path> model_spec_override;
    std::optional<std::string> family_hint;
    std::optional<std::string> config_id;
    std::optional<std::string> weight_id;
    StringMap load_options;
};

struct ModelMetadata {
    std::string family;
    std::string variant;
    std::string description;
    std::vector<std::string> config_files;
    std::vector<std::string> weight_files;
};

struct TaskCapability {
    VoiceTaskKind task = VoiceTaskKind::Vad;
    std::vector<RunMode> modes;
};

struct CapabilitySet {
    std::vector<TaskCapability> tasks;
    std::vector<std::string> languages;
    bool supports_speaker_reference = false;
    bool supports_style_condition = false;
    bool supports_timestamps = false;
};

struct CliOptionInfo {
    std::string name;
    std::string type;  // a type word, or allowed values joined with '|'
    std::string description;
    bool required = false;
    // Kept as text whatever the option's type, and optional so that "no default" or "no bound"
    // differs from an empty string or a zero.
    std::optional<std::string> default_value;
    std::optional<std::string> minimum;
    std::optional<std::string> maximum;
};

struct ModelCliInterface {
    std::vector<CliOptionInfo> request_options;
    std::vector<CliOptionInfo> session_options;
    std::vector<CliOptionInfo> load_options;
};

struct NamedAsset {
    std::string name;
    std::filesystem::path path;
};

struct ModelInspection {
    ModelMetadata metadata;
    CapabilitySet capabilities;
    ModelCliInterface cli;
    std::filesystem::path model_root;
    std::vector<NamedAsset> configs;
    std::vector<NamedAsset> weights;
};

struct LoaderAdvertisement {
    std::string family;
    CapabilitySet capabilities;
    std::string instructions_policy;  // "openai_instruct" or "none"
    std::vector<std::string> api_endpoints;
};

// This order becomes the registration order and so decides which loader is asked first when a
// request has no family hint. A name listed twice is registered twice.
struct RegistryConfig {
    std::vector<std::string> families;  // in file order
};

struct OptionMatch {
    std::string key;
    std::string value;
};

// Streaming records.

struct StreamingPolicy {
    int32_t input_mode = 0;  // 1: the session consumes audio chunks
    int32_t event_mode = 0;  // 1: the runner polls next_stream_event after the input
    int64_t chunk_samples = 0;
    double chunk_seconds = 0.0;  // when positive, wins over chunk_samples
};

struct AudioChunk {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int64_t start_sample = 0;
    std::vector<float> samples;
};

struct VoiceActivityEvent {
    VoiceActivityEventType type = VoiceActivityEventType::SpeechStart;
    int64_t sample = 0;
    float probability = 0.0f;
    std::optional<Transcript> text;
    std::optional<SpeechSegment> segment;
};

struct StreamEvent {
    std::vector<VoiceActivityEvent> voice_activity;
    std::optional<Transcript> partial_text;
    std::optional<AudioBuffer> audio;
    std::vector<NamedAudioBuffer> audio_outputs;
    std::vector<SpeakerTurn> speaker_turns;
    std::vector<WordTimestamp> word_timestamps;
    std::vector<VoiceArtifact> artifacts;
    bool trailing = false;
};

// Task vocabulary.

struct TaskVocabularyEntry {
    VoiceTaskKind kind;
    std::string_view token;
    // Room for four names, all used by the Generation row; a fifth name for one task needs a
    // larger array. Slots beyond spec_name_count are empty and must not be compared.
    std::string_view spec_names[4];
    int32_t spec_name_count;
};

// The 14 entries in task-kind order; count is set to 14.
const TaskVocabularyEntry * task_vocabulary(size_t & count);

std::string to_string(VoiceTaskKind kind);
VoiceTaskKind parse_voice_task_kind(const std::string & text);
// Several names can share a token: "music", "sfx" and "edit" all give "gen", so the document name
// cannot be recovered from the result. An unknown name gives an empty view instead of an
// exception.
std::string_view task_token_for_spec_name(std::string_view name);
bool is_spec_task_name(std::string_view name);

std::string to_string(RunMode mode);
RunMode parse_run_mode(const std::string & text);

std::string to_string(ArtifactKind kind);
std::string to_string(VoiceActivityEventType type);

}  // namespace engine::runtime
