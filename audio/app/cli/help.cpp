// The usage is a table of groups of {option, argument, description}
// entries printed by one routine, so its spacing cannot drift between
// groups; a note line is an entry with only a description.
#include "help.h"

#include <initializer_list>

namespace corvel::app {

namespace rt = engine::runtime;

namespace {

// An empty string marks a part that is absent. The pointers must not be null, because print_entry
// reads the first character of each without a check. The tables here fill them with string
// literals, which live for the whole program.
struct UsageEntry {
    const char * option;
    const char * argument;
    const char * description;
};

// An initializer_list does not own its elements; it refers to an array that lives only as long as
// the expression that made it. Groups are therefore written directly inside the call to
// print_groups. Keeping one in a variable that outlives its entries would leave it dangling.
struct UsageGroup {
    const char * name;
    std::initializer_list<UsageEntry> entries;
};

// Three shapes come out of this: {"--seed", "<n>", ""} prints "--seed <n>", {"--log", "", "text"}
// prints "--log", two spaces and "text", and {"", "", "text"} prints "text" alone. Each is
// indented by four spaces.
void print_entry(std::ostream & out, const UsageEntry & entry) {
    out << "    " << entry.option;
    if (*entry.argument != '\0') out << ' ' << entry.argument;
    // The two-space gap is written only after an option, so a note line starts at the indent. The
    // parentheses around the conditional are needed because << binds more tightly than ?: does.
    if (*entry.description != '\0') out << (*entry.option != '\0' ? "  " : "") << entry.description;
    out << '\n';
}

// Group names are indented by two spaces and their entries by four, with no blank line between
// groups. A group with no entries would still print its name.
void print_groups(std::ostream & out, std::initializer_list<UsageGroup> groups) {
    for (const auto & group : groups) {
        out << "  " << group.name << ":\n";
        for (const auto & entry : group.entries) {
            print_entry(out, entry);
        }
    }
}

// The first column is compared with rt::to_string of a loader's task in print_build_scope, so a
// name spelled differently from that would be listed as not served. The row order is the order of
// both task lists. The --task entry in the usage table spells the names out separately, so a new
// task has to be added in both places.
const char * const kTaskDescriptions[][2] = {
    {"vad", "voice activity detection"},
    {"asr", "automatic speech recognition"},
    {"diar", "speaker diarization"},
    {"sep", "source separation"},
    {"gen", "text/audio conditioned music or sound generation"},
    {"tts", "text to speech"},
    {"clon", "voice cloning"},
    {"vc", "voice conversion"},
    {"s2s", "speech to speech"},
    {"align", "forced alignment"},
    {"vdes", "voice design"},
    {"spk", "speaker embedding/recognition"},
    {"svc", "singing voice conversion"},
    {"midi", "audio-to-symbolic MIDI/event transcription"},
};

// Stops at the first task that is among the given kinds. A model that lists no task gives false
// for every set, so print_model_help then shows none of the input groups.
bool supports_any(const rt::ModelInspection & inspection, std::initializer_list<rt::VoiceTaskKind> kinds) {
    for (const auto & task : inspection.capabilities.tasks) {
        for (auto kind : kinds) {
            if (task.task == kind) return true;
        }
    }
    return false;
}

// The separator goes between modes, not after the last one: two modes a and b with "|" give "a|b",
// one mode gives its bare name, and an empty list gives an empty string.
std::string join_modes(const std::vector<rt::RunMode> & modes, const char * separator) {
    std::string text;
    for (size_t i = 0; i < modes.size(); ++i) {
        if (i != 0) text += separator;
        text += rt::to_string(modes[i]);
    }
    return text;
}

// Prints entries without a group name, for print_model_help, which writes one heading and then
// adds several runs of entries beneath it.
void print_lines(std::ostream & out, std::initializer_list<UsageEntry> entries) {
    for (const auto & entry : entries) print_entry(out, entry);
}

}  // namespace

// This text is the same in every build: it names all tasks and backends the program knows, whether
// or not they are present. print_build_scope is printed after it to say which of them this build
// can serve, and its wording "listed above" depends on that order.
void print_task_list_help(std::ostream & out) {
    out << "usage: pemrik-host --task <task> --family <family> --model <path> --backend <backend> [options]\n";
    // The nested braces are the group list, then one group, then its entries, and then the three
    // strings of an entry. All three strings are written out, with "" for a missing part, because
    // a pointer left out would be null.
    print_groups(out, {
        {"Global",
         {{"--version", "", "Print build version, commit, compiler, platform, and enabled backends"},
          {"--task", "vad|asr|diar|sep|gen|tts|clon|vc|s2s|align|vdes|spk|svc|midi", ""},
          {"--family", "<name>", ""},
          {"--model", "<path>", ""},
          {"--backend", "cpu|cuda|hip|rocm|vulkan|metal|best", "(rocm is an alias for hip)"},
          {"--mode", "offline|streaming", "default offline"},
          {"--device", "<n>", ""},
          {"--list-devices", "", "List available backend devices and exit"},
          {"--threads", "<n>", "Backend and OpenMP worker threads, default 4"},
          {"--registry-config", "<path>", ""},
          {"--model-spec-override", "<json-or-directory>", "Override package-spec resolution"},
          {"--config", "<id>", ""},
          {"--weight", "<id>", ""},
          {"--log", "", "Stream framework progress and timing logs to stdout"},
          {"--log-file", "<path>", "Stream framework progress and timing logs to a file"},
          {"--metrics", "", "Print compact wall time, audio duration, and RTF summary after offline generation"},
          {"--load-option", "key=value", ""},
          {"--session-option", "key=value", ""},
          {"--request-option", "key=value", ""}}},
        {"Batch",
         {{"--request-sequence", "<json>", "Run JSON requests in one offline session"},
          {"--batch-text-file", "<txt>", "Run one offline request per non-empty line"},
          {"--batch-text-dir", "<dir>", "Run one offline request per .txt, .md, or .json file"},
          {"--batch-audio-dir", "<dir>", "Run one offline request per .wav file"},
          {"--batch-audio-role", "audio|voice_ref|source_audio|target_voice|prosody_ref|style_ref", ""},
          {"--batch-merge-audio", "none|concat", ""},
          {"--batch-manifest-out", "<json>", ""},
          {"", "",
           "Shared CLI inputs and options are defaults for --batch-text-file, --batch-text-dir, and "
           "--batch-audio-dir"}}},
        {"Pipelines",
         {{"--pipeline", "<json>", "Run a JSON app workflow instead of a raw task"},
          {"--list-pipelines", "", ""},
          {"--workflow-input", "key=value", "Override a top-level workflow input"},
          {"--audio-converter", "<cmd>", "Converter executable for workflow media import, default ffmpeg"}}},
        {"Task routing and media roles",
         {{"--task-route", "<name>", "User-facing route, e.g. text2music, zero_shot_tts, style_preserved_vc"},
          {"--source-audio", "<wav>", "Source audio path for models that take path-based source refs"},
          {"--target-voice", "<wav>", "Target/timbre voice path for path-based voice conversion"},
          {"--prosody-ref", "<wav>", ""},
          {"--style-ref", "<wav>", ""},
          {"--target-text", "<text>", ""},
          {"--style-ref-text", "<text>", ""},
          {"--use-prosody-code", "true|false", ""},
          {"--predict-target-prosody", "true|false", ""},
          {"--use-pitch-shift", "true|false", ""},
          {"--source-shift-steps", "<n>", ""},
          {"--prosody-shift-steps", "<n>", ""},
          {"--style-shift-steps", "<n>", ""},
          {"--target-duration-seconds", "<float>", ""},
          {"--reference-duration-seconds", "<float>", ""},
          {"--lyrics", "<text>", ""},
          {"--track-name", "<name>", ""},
          {"--speaker", "<name>", ""},
          {"--duration-seconds", "<float>", ""},
          {"--repaint-start", "<float>", ""},
          {"--repaint-end", "<float>", ""},
          {"--repaint-mode", "<name>", ""},
          {"--repaint-strength", "<float>", ""}}},
        {"Common generation",
         {{"--seed", "<n>", ""},
          {"--max-tokens", "<n>", ""},
          {"--max-steps", "<n>", ""},
          {"--temperature", "<float>", ""},
          {"--top-k", "<n>", ""},
          {"--top-p", "<float>", ""},
          {"--repetition-penalty", "<float>", ""},
          {"--do-sample", "true|false", ""},
          {"--num-beams", "<n>", ""},
          {"--guidance-scale", "<float>", ""},
          {"--num-inference-steps", "<n>", ""},
          {"--text-chunk-size", "<chars>", ""},
          {"--text-chunk-mode", "default|tag_aware|japanese|endline", ""}}},
        {"Inputs",
         {{"--audio", "<wav>", "Use - to stream raw PCM from stdin (requires --mode streaming)"},
          {"--input-format", "s16le|f32le", "Raw PCM sample format for --audio -, default s16le"},
          {"--input-rate", "<hz>", "Raw PCM sample rate for --audio -, default 16000"},
          {"--input-channels", "<n>", "Raw PCM channel count for --audio -, default 1"},
          {"--text", "<text>", ""},
          {"--max-text-length", "<chars>", "Maximum input text length for models that enforce it"},
          {"--language", "<code>", ""},
          {"--voice-id", "<id>", ""},
          {"--voice-ref", "<wav>", ""},
          {"--reference-text", "<text>", "Reference transcript for voice-clone models such as Qwen3 TTS"},
          {"--instruct", "<text>", "Voice-design instruction for models such as Qwen3 TTS"},
          {"--style-language", "<code>", ""},
          {"--emotion", "<name>", ""},
          {"--speaking-rate", "<float>", ""},
          {"--pitch-shift", "<float>", ""},
          {"--energy-scale", "<float>", ""},
          {"--style-tag", "key=value", ""}}},
        {"Outputs",
         {{"--out", "<file>", ""},
          {"--out-dir", "<dir>", "Write named multi-audio outputs or batch request outputs"},
          {"--out-format", "pcm16|pcm24|float32", "WAV sample format for --out/--out-dir audio, default pcm16"},
          {"--text-out", "<txt>", ""},
          {"--segments-out", "<json>", ""},
          {"--vad-chunks-out", "<json>", "Write offline VAD-based chunk windows"},
          {"--vad-chunk-max-seconds", "<float>", "Maximum VAD chunk length, default 45"},
          {"--vad-chunk-merge-gap-seconds", "<float>", "Merge nearby VAD spans, default 0.5"},
          {"--vad-chunk-padding-seconds", "<float>", "Pad each VAD span before chunking, default 0.25"},
          {"--turns-out", "<json>", ""},
          {"--words-out", "<json>", ""},
          {"--voice-state-out", "<safetensors>", "Export PocketTTS voice state from --voice-ref"}}},
        {"Streaming", {{"", "", "--mode streaming uses the selected model's default streaming policy"}}},
        {"Utility", {{"--inspect", "", ""}, {"--list-loaders", "[--json]", ""}}},
    });
    out << "\n  Tasks:\n";
    for (const auto & task : kTaskDescriptions) {
        std::string name = task[0];
        // Pads the name to seven characters so the descriptions line up: "vad" gets four spaces
        // and "align" two. resize also cuts, so a task name longer than seven letters would lose
        // its end, and one of exactly seven would touch its description.
        name.resize(7, ' ');
        out << "    " << name << task[1] << '\n';
    }
}

// Works in two steps: it first sorts every known task and backend into served and not served, then
// prints both sides. The loaders and the backend test come in as arguments, so the result depends
// on what the caller passes and not on the registry directly.
void print_build_scope(std::ostream & out, const std::vector<rt::LoaderAdvertisement> & loaders,
                       const std::function<bool(engine::core::BackendType)> & backend_available) {
    using engine::core::BackendType;
    // task name -> "family: modes" of every loader that advertises it
    std::vector<std::pair<std::string, std::string>> served;
    // Tasks for which no loader was found, kept apart because they are printed as one line after
    // the served ones.
    std::vector<std::string> not_served;
    for (const auto & task : kTaskDescriptions) {
        // Gathers the text for one task across all loaders. If loader x offers it offline and
        // loader y offers it in both modes, the result is "x: offline, y: offline|streaming". It
        // is still empty at the end when no loader offers the task, and that is what decides the
        // sorting below.
        std::string families;
        for (const auto & loader : loaders) {
            for (const auto & offered : loader.capabilities.tasks) {
                if (rt::to_string(offered.task) != task[0]) continue;
                families += (families.empty() ? "" : ", ") + loader.family;
                // A loader that names no modes for the task appears as its bare family, without a
                // dangling colon.
                if (!offered.modes.empty()) families += ": " + join_modes(offered.modes, "|");
                // One mention per loader is enough. If a loader lists the same task twice, the
                // modes of its first entry are the ones shown.
                break;
            }
        }
        if (families.empty()) {
            not_served.push_back(task[0]);
        } else {
            served.emplace_back(task[0], families);
        }
    }
    // Pairs each name the --backend option accepts with the type it stands for. "hip" and "rocm"
    // share one type, so they end up on the same side, whichever that is. A backend added to the
    // usage text needs a row here to be reported at all.
    const std::pair<const char *, BackendType> kBackends[] = {
        {"cpu", BackendType::cpu},       {"cuda", BackendType::cuda},     {"hip", BackendType::hip},
        {"rocm", BackendType::hip},      {"vulkan", BackendType::vulkan}, {"metal", BackendType::metal},
        {"best", BackendType::best},
    };
    std::string backends_on;
    std::string backends_off;
    for (const auto & [name, type] : kBackends) {
        // The reference picks one of the two strings, and the next line appends to it in place.
        // With just cpu and vulkan available, the first reads "cpu, vulkan" and the second "cuda,
        // hip, rocm, metal, best", each in table order.
        std::string & list = backend_available(type) ? backends_on : backends_off;
        list += (list.empty() ? "" : ", ") + std::string(name);
    }
    // Gives "none" for an empty list, so the line printed from it does not end in a bare label.
    // The backend strings get the same treatment where they are written.
    auto joined = [](const std::vector<std::string> & names) {
        std::string text;
        for (const auto & name : names) text += (text.empty() ? "" : ", ") + name;
        return text.empty() ? std::string("none") : text;
    };
    out << "\n  This build of pemrik-host serves:\n";
    for (const auto & [task, families] : served) {
        // Copied because the padding changes the string, while the pair it comes from is const.
        // The width is the one used for the task list above.
        std::string name = task;
        name.resize(7, ' ');
        out << "    " << name << "(" << families << ")\n";
    }
    // With no loader registered the loop above prints nothing, and this line keeps the heading
    // from standing empty.
    if (served.empty()) out << "    no task: no model loader is registered\n";
    out << "    --backend " << (backends_on.empty() ? "none" : backends_on) << '\n'
        << "  Not served by this build (listed above for other builds):\n"
        << "    tasks " << joined(not_served) << '\n'
        << "    --backend " << (backends_off.empty() ? "none" : backends_off) << '\n'
        << "  Example usage:\n";
    // An example is shown only for a task this build serves, so the reader is not handed a command
    // that has no loader behind it. Tasks other than these two add no line, and the examples
    // follow the order of the task table.
    for (const auto & entry : served) {
        if (entry.first == "vad") {
            out << "    pemrik-host --task vad --model <silero_vad dir> --audio speech.wav --segments-out segments.json\n";
        } else if (entry.first == "gen") {
            out << "    pemrik-host --task gen --model <doz2 dir> --style-tag \"style=lo-fi, warm piano\" --lyrics \"[verse] ...\" "
                   "--out song.wav\n";
        }
    }
    // Printed whatever is served, after any task examples, to lead the reader on to the per-model
    // help.
    out << "    pemrik-host --model <dir> --help   (the tasks and options of one model)\n"
        << "  The page: docs/pemrik-host.md\n";
}

// Parsing the name and turning it back into text gives the form the library itself uses, whatever
// accepted form was typed. An unknown name throws in this first line, before any output, and the
// caller reports it as a usage error.
void print_task_help(std::ostream & out, const rt::ModelRegistry & registry, const std::string & name) {
    const std::string task = rt::to_string(rt::parse_voice_task_kind(name));
    out << "task=" << task << '\n'
        << "  Select a model to see model-owned options:\n"
        << "    pemrik-host --task " << task << " --family <family> --model <path> --backend <backend> --help\n"
        << "  Registered families:\n";
    // Lists every family in the registry, not just those that offer the named task; finding that
    // out is left to the per-model help.
    for (const auto & family : registry.families()) {
        out << "    " << family << '\n';
    }
}

// An empty list prints nothing, not even the title, so callers can pass all three option lists of
// a model without testing them first.
void print_option_group(std::ostream & out, const std::string & title, const std::vector<rt::CliOptionInfo> & options) {
    if (options.empty()) return;
    out << "  " << title << ":\n";
    for (const auto & option : options) {
        out << "    " << option.name;
        // Type and description are each left out when empty. A name "steps" with type "int" and
        // text "count" prints as "steps <int>", two spaces and "count"; without a type the
        // brackets disappear too.
        if (!option.type.empty()) out << " <" << option.type << '>';
        if (!option.description.empty()) out << "  " << option.description;
        out << '\n';
    }
}

// Builds the page from what the inspection reports: the tasks, then input options chosen by kind
// of task, then the model's own options, then the outputs. The input blocks are separate tests and
// not alternatives, so a model with tasks from two blocks prints both, and an option they share,
// such as --text, appears twice.
void print_model_help(std::ostream & out, const rt::ModelInspection & inspection) {
    using K = rt::VoiceTaskKind;
    out << "family=" << inspection.metadata.family << '\n'
        << "variant=" << inspection.metadata.variant << '\n'
        << "model_root=" << inspection.model_root.string() << '\n'
        << "description=" << inspection.metadata.description << '\n'
        << "  Supported tasks:\n";
    // The modes are joined with "|" to read like the choices in the usage text; print_inspection
    // joins the same modes with commas.
    for (const auto & task : inspection.capabilities.tasks) {
        out << "    --task " << rt::to_string(task.task) << " --mode " << join_modes(task.modes, "|") << '\n';
    }
    out << "  Available input options:\n";
    if (supports_any(inspection, {K::Generation})) {
        print_lines(out, {{"--text", "<text>", ""}, {"--audio", "<wav>", ""}, {"--batch-text-file", "<txt>", ""},
                          {"--batch-text-dir", "<dir>", ""}, {"--language", "<code>", ""},
                          {"--duration-seconds", "<float>", ""}, {"--guidance-scale", "<float>", ""},
                          {"--num-inference-steps", "<n>", ""}, {"--seed", "<n>", ""}, {"--max-tokens", "<n>", ""},
                          {"--temperature", "<float>", ""}, {"--top-k", "<n>", ""}, {"--top-p", "<float>", ""},
                          {"--do-sample", "true|false", ""}});
    }
    // One matching task is enough to print the whole block, so a model offering just one of these
    // three still shows the entries for the others.
    if (supports_any(inspection, {K::Tts, K::VoiceDesign, K::VoiceClone})) {
        print_lines(out, {{"--text", "<text>", ""}, {"--batch-text-file", "<txt>", ""},
                          {"--batch-text-dir", "<dir>", ""}, {"--language", "<code>", ""},
                          {"--voice-ref", "<wav>", ""}, {"--voice-id", "<id>", ""},
                          {"--reference-text", "<text>", ""}, {"--instruct", "<text>", ""},
                          {"--speaker", "<name>", ""}, {"--seed", "<n>", ""}, {"--max-tokens", "<n>", ""},
                          {"--temperature", "<float>", ""}, {"--top-k", "<n>", ""}, {"--top-p", "<float>", ""},
                          {"--repetition-penalty", "<float>", ""}, {"--do-sample", "true|false", ""}});
    }
    if (supports_any(inspection, {K::VoiceConversion, K::SpeechToSpeech, K::SingingVoiceConversion})) {
        print_lines(out, {{"--audio", "<wav>", ""}, {"--batch-audio-dir", "<dir>", ""}, {"--voice-ref", "<wav>", ""},
                          {"--task-route", "<name>", ""}, {"--source-audio", "<wav>", ""},
                          {"--target-voice", "<wav>", ""}, {"--prosody-ref", "<wav>", ""},
                          {"--style-ref", "<wav>", ""}, {"--target-text", "<text>", ""},
                          {"--style-ref-text", "<text>", ""}, {"--use-prosody-code", "true|false", ""},
                          {"--predict-target-prosody", "true|false", ""}, {"--use-pitch-shift", "true|false", ""},
                          {"--source-shift-steps", "<n>", ""}, {"--prosody-shift-steps", "<n>", ""},
                          {"--style-shift-steps", "<n>", ""}, {"--target-duration-seconds", "<float>", ""},
                          {"--reference-duration-seconds", "<float>", ""}, {"--num-inference-steps", "<n>", ""},
                          {"--text-chunk-size", "<chars>", ""},
                          {"--text-chunk-mode", "default|tag_aware|japanese|endline", ""}, {"--seed", "<n>", ""}});
    }
    // The tasks here share the plain audio inputs and need nothing more. What recognition takes in
    // addition follows in a block of its own, so a recognition model prints both.
    if (supports_any(inspection, {K::Asr, K::Vad, K::Diarization, K::Separation, K::Midi, K::Speaker})) {
        print_lines(out, {{"--audio", "<wav>", ""}, {"--batch-audio-dir", "<dir>", ""}});
    }
    if (supports_any(inspection, {K::Asr})) {
        print_lines(out, {{"--audio-chunk-seconds", "<float>", ""}, {"--audio-chunk-mode", "auto|fixed|vad|none", ""}});
    }
    // Alignment is not among the kinds of the shared audio block, so it lists --audio itself, next
    // to the text to be aligned. Its chunk modes differ from those of recognition: "vad" is not
    // offered here.
    if (supports_any(inspection, {K::Alignment})) {
        print_lines(out, {{"--audio", "<wav>", ""}, {"--batch-audio-dir", "<dir>", ""}, {"--text", "<text>", ""},
                          {"--language", "<code>", ""}, {"--text-chunk-size", "<chars>", ""},
                          {"--audio-chunk-seconds", "<float>", ""}, {"--audio-chunk-mode", "auto|fixed|none", ""}});
    }
    // These lists come from the model's inspection and may be empty, in which case their titles
    // are left out.
    print_option_group(out, "Model request options", inspection.cli.request_options);
    print_option_group(out, "Model session options", inspection.cli.session_options);
    print_option_group(out, "Model load options", inspection.cli.load_options);
    // Printed for every model without a look at its tasks, so an option listed here, such as the
    // VAD chunk settings, may not apply to the model at hand.
    out << "  Common output options:\n";
    print_lines(out, {{"--out", "<file>", ""}, {"--out-dir", "<dir>", ""}, {"--text-out", "<txt>", ""},
                      {"--segments-out", "<json>", ""}, {"--vad-chunks-out", "<json>", ""},
                      {"--vad-chunk-max-seconds", "<float>", ""}, {"--vad-chunk-merge-gap-seconds", "<float>", ""},
                      {"--vad-chunk-padding-seconds", "<float>", ""}, {"--turns-out", "<json>", ""},
                      {"--words-out", "<json>", ""}});
}

// Writes one key=value line per fact, for reading by scripts as well as people. Each repeated item
// is preceded by its count: two configs give "configs=2" and then two "config=" lines, so a reader
// knows how many to expect. Keep the count ahead of the items when adding a list.
void print_inspection(std::ostream & out, const rt::ModelInspection & inspection) {
    const auto & caps = inspection.capabilities;
    // Spells booleans as words, since a stream would otherwise print 1 and 0.
    auto flag = [](bool value) { return value ? "true" : "false"; };
    out << "family=" << inspection.metadata.family << '\n'
        << "variant=" << inspection.metadata.variant << '\n'
        << "model_root=" << inspection.model_root.string() << '\n'
        << "supported_tasks=" << caps.tasks.size() << '\n';
    for (const auto & task : caps.tasks) {
        out << "task=" << rt::to_string(task.task) << " modes=" << join_modes(task.modes, ",") << '\n';
    }
    out << "supports_speaker_reference=" << flag(caps.supports_speaker_reference) << '\n'
        << "supports_style_condition=" << flag(caps.supports_style_condition) << '\n'
        << "supports_timestamps=" << flag(caps.supports_timestamps) << '\n'
        << "languages=";
    // The languages share one line, unlike the lists below. The comma is written before each item
    // but the first, so no comma trails and an empty list leaves "languages=" with nothing after
    // it.
    for (size_t i = 0; i < caps.languages.size(); ++i) {
        out << (i != 0 ? "," : "") << caps.languages[i];
    }
    // The leading line break ends the languages line, which the loop above leaves open; without it
    // the config count would run on from the last language.
    out << "\nconfigs=" << inspection.configs.size() << '\n';
    for (const auto & config : inspection.configs) {
        // Name and path are joined by the first colon. A path may contain colons of its own, as
        // with a Windows drive letter, so a reader should not split at the last one.
        out << "config=" << config.name << ':' << config.path.string() << '\n';
    }
    // Same layout as the configs: the count is printed even when it is 0, and then no "weight="
    // line follows.
    out << "weights=" << inspection.weights.size() << '\n';
    for (const auto & weight : inspection.weights) {
        out << "weight=" << weight.name << ':' << weight.path.string() << '\n';
    }
}

}  // namespace corvel::app
