// The help, inspection and listing texts, compared line by line with the
// texts written out here by hand.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/cli/help.h"
#include "app/cli/listings.h"

namespace test_help {

using namespace corvel::app;
namespace rt = engine::runtime;

namespace {

// A final newline adds no extra element, so back() is the last printed line, while blank lines
// inside the text are kept as empty strings and count in the indexes used below.
std::vector<std::string> lines_of(const std::string & text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Compares whole lines, indentation included, so an entry that moved to another depth counts as
// absent.
size_t count_of(const std::vector<std::string> & lines, const std::string & line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Sets only the fields the tests share; languages, weights and support flags keep their defaults
// until a test fills them in. The metadata is filled by position, so its first four values follow
// the order of the struct's members.
rt::ModelInspection inspection_with(std::vector<rt::TaskCapability> tasks) {
    rt::ModelInspection inspection;
    inspection.metadata = {"fam", "v1", "a model", {}, {}};
    inspection.model_root = "/models/fam";
    inspection.capabilities.tasks = std::move(tasks);
    return inspection;
}

rt::CliOptionInfo option(const char * name, const char * type, const char * description) {
    rt::CliOptionInfo info;
    info.name = name;
    info.type = type;
    info.description = description;
    return info;
}

}  // namespace

TEST(PemrikHelp, UsageGroupsOrderAndSpacing) {
    std::ostringstream out;
    print_task_list_help(out);
    const auto lines = lines_of(out.str());
    // This is an ASSERT because the lines below index from both ends, as far back as the sixteenth
    // line from the end; a short text must stop the test here.
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(lines[0], "usage: pemrik-host --task <task> --family <family> --model <path> --backend <backend> [options]");
    EXPECT_EQ(lines[1], "  Global:");
    EXPECT_EQ(lines[2], "    --version  Print build version, commit, compiler, platform, and enabled backends");
    EXPECT_EQ(lines[3], "    --task vad|asr|diar|sep|gen|tts|clon|vc|s2s|align|vdes|spk|svc|midi");
    EXPECT_EQ(lines[5], "    --model <path>");
    EXPECT_EQ(lines[6], "    --backend cpu|cuda|hip|rocm|vulkan|metal|best  (rocm is an alias for hip)");
    // An expected count of one fails both when the entry is missing and when it is printed twice.
    EXPECT_EQ(count_of(lines, "    --list-pipelines"), 1u);
    EXPECT_EQ(count_of(lines, "    Shared CLI inputs and options are defaults for --batch-text-file, --batch-text-dir, "
                              "and --batch-audio-dir"),
              1u);
    EXPECT_EQ(count_of(lines, "    --list-loaders [--json]"), 1u);

    std::vector<std::string> headings;
    for (const auto & line : lines) {
        // A heading has exactly two blanks: entries have a third at index 2, and the usage line
        // starts with none. The size test comes first so that index 2 exists. Comparing the
        // collected vector then pins the order of the groups as well as their names.
        if (line.size() > 3 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') headings.push_back(line);
    }
    EXPECT_EQ(headings, (std::vector<std::string>{"  Global:", "  Batch:", "  Pipelines:",
                                                  "  Task routing and media roles:", "  Common generation:",
                                                  "  Inputs:", "  Outputs:", "  Streaming:", "  Utility:",
                                                  "  Tasks:"}));
    // The task table closes the usage after an empty line, names in a 7-wide field.
    ASSERT_EQ(lines[lines.size() - 16], "");
    // Fourteen tasks fill the last fourteen lines, with the heading and the empty line before
    // them, hence offsets 14 and 16. Align is the tenth task, so it stands fifth from the end. A
    // task added to the table shifts all these offsets.
    EXPECT_EQ(lines[lines.size() - 14], "    vad    voice activity detection");
    EXPECT_EQ(lines[lines.size() - 5], "    align  forced alignment");
    EXPECT_EQ(lines.back(), "    midi   audio-to-symbolic MIDI/event transcription");
    for (const auto & line : lines) {
        EXPECT_NE(line.back(), ' ') << "trailing blank in: " << line;
    }
}

// Both tasks take input audio, so the audio options would appear twice if they were printed per
// task. The vad entry has no modes, which leaves its line ending in "--mode " with a trailing
// blank.
TEST(PemrikHelp, ModelHelpPrintsEachInputBlockOnce) {
    auto inspection = inspection_with({{rt::VoiceTaskKind::Asr, {rt::RunMode::Offline, rt::RunMode::Streaming}},
                                       {rt::VoiceTaskKind::Vad, {}}});
    std::ostringstream out;
    print_model_help(out, inspection);
    const auto lines = lines_of(out.str());
    const std::vector<std::string> head = {
        "family=fam", "variant=v1", "model_root=/models/fam", "description=a model", "  Supported tasks:",
        "    --task asr --mode offline|streaming", "    --task vad --mode ", "  Available input options:",
        "    --audio <wav>", "    --batch-audio-dir <dir>", "    --audio-chunk-seconds <float>",
        "    --audio-chunk-mode auto|fixed|vad|none", "  Common output options:", "    --out <file>"};
    // The range built next runs head.size() lines into the output, so a shorter output has to end
    // the test first.
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
    EXPECT_EQ(lines.back(), "    --words-out <json>");
    // The head has 14 lines, so the whole help must have 23. Together with the check of the last
    // line, this catches added or repeated output options without spelling each one out.
    EXPECT_EQ(lines.size(), head.size() + 9);

    // Speech synthesis and voice cloning share the voice reference option, so it must appear once;
    // neither should bring in the input audio block.
    auto tts = inspection_with({{rt::VoiceTaskKind::Tts, {}}, {rt::VoiceTaskKind::VoiceClone, {}}});
    std::ostringstream tts_out;
    print_model_help(tts_out, tts);
    EXPECT_EQ(count_of(lines_of(tts_out.str()), "    --voice-ref <wav>"), 1u);
    EXPECT_EQ(count_of(lines_of(tts_out.str()), "    --audio <wav>"), 0u);
}

// The three options cover the possible shapes: type and description, description only, and name
// only. An absent part must take its angle brackets or its separating blanks with it, so "--bare"
// ends right after the name.
TEST(PemrikHelp, OptionGroups) {
    std::ostringstream out;
    print_option_group(out, "Model request options",
                       {option("--gain", "float", "Scale"), option("--flag", "", "On or off"), option("--bare", "", "")});
    EXPECT_EQ(out.str(), "  Model request options:\n    --gain <float>  Scale\n    --flag  On or off\n    --bare\n");
    std::ostringstream empty;
    // A group without options prints nothing at all, not even its heading, so callers need not
    // test for an empty list.
    print_option_group(empty, "Model load options", {});
    EXPECT_EQ(empty.str(), "");
}

// The report joins modes with a comma, while the help texts join them with "|". Lists print a
// count first and then one line per item, so the unset configs give just "configs=0" and the
// single weight gives two lines.
TEST(PemrikHelp, InspectionLines) {
    auto inspection = inspection_with({{rt::VoiceTaskKind::Asr, {rt::RunMode::Offline, rt::RunMode::Streaming}}});
    inspection.capabilities.supports_timestamps = true;
    inspection.capabilities.languages = {"en", "de"};
    inspection.weights = {{"main", "/models/fam/w.gguf"}};
    std::ostringstream out;
    print_inspection(out, inspection);
    EXPECT_EQ(out.str(),
              "family=fam\nvariant=v1\nmodel_root=/models/fam\nsupported_tasks=1\ntask=asr modes=offline,streaming\n"
              "supports_speaker_reference=false\nsupports_style_condition=false\nsupports_timestamps=true\n"
              "languages=en,de\nconfigs=0\nweights=1\nweight=main:/models/fam/w.gguf\n");
}

TEST(PemrikListings, PipelinesAndLoaders) {
    std::ostringstream pipelines;
    print_pipeline_list(pipelines, {});
    EXPECT_EQ(pipelines.str(), "registered_pipelines=0\n");

    // Both forms must give complete output for an empty list: a zero count in text, and an empty
    // loaders object in JSON.
    std::ostringstream none_text, none_json;
    print_loader_list(none_text, {}, false);
    print_loader_list(none_json, {}, true);
    EXPECT_EQ(none_text.str(), "registered_loaders=0\n");
    // Member order is free, so compare against both orders.
    EXPECT_TRUE(none_json.str() == "{\"schema_version\":1,\"loaders\":{}}\n" ||
                none_json.str() == "{\"loaders\":{},\"schema_version\":1}\n")
        << none_json.str();

    // Loader a has one task with two modes and one with none, which covers both the parentheses
    // and their absence. Loader b has no tasks, so its line must lack the colon.
    rt::LoaderAdvertisement a;
    a.family = "a";
    a.capabilities.tasks = {{rt::VoiceTaskKind::Asr, {rt::RunMode::Offline, rt::RunMode::Streaming}},
                            {rt::VoiceTaskKind::Vad, {}}};
    rt::LoaderAdvertisement b;
    b.family = "b";
    std::ostringstream text;
    print_loader_list(text, {a, b}, false);
    EXPECT_EQ(text.str(), "registered_loaders=2\na: asr (offline|streaming), vad\nb\n");
}

// What the build serves comes from what it was given, not a fixed list: a
// family advertising tts makes tts served; a task nobody advertises and a
// backend that cannot be had are listed as not served.
TEST(PemrikHelp, BuildScopeFollowsTheLoadersAndBackends) {
    using engine::core::BackendType;
    auto loader = [](const char * family, std::vector<rt::TaskCapability> tasks) {
        rt::LoaderAdvertisement a;
        a.family = family;
        a.capabilities.tasks = std::move(tasks);
        return a;
    };
    // The two vad families stand apart in the list, with a tts family between them. The expected
    // output has a single vad line naming both in the order given here, so gathering must be by
    // task and not by neighbouring entries.
    const std::vector<rt::LoaderAdvertisement> loaders = {
        loader("silero_vad", {{rt::VoiceTaskKind::Vad, {rt::RunMode::Offline, rt::RunMode::Streaming}}}),
        loader("speaker", {{rt::VoiceTaskKind::Tts, {rt::RunMode::Offline}}}),
        loader("marblenet_vad", {{rt::VoiceTaskKind::Vad, {rt::RunMode::Offline}}}),
    };
    std::ostringstream out;
    // The backends are named here in another order than the expected "cpu, vulkan, best", which
    // follows the usage line. The order must come from the printer's own list, since a predicate
    // carries none.
    print_build_scope(out, loaders, [](BackendType t) {
        return t == BackendType::cpu || t == BackendType::best || t == BackendType::vulkan;
    });
    const auto lines = lines_of(out.str());
    // The min keeps the range inside a short output, so a missing line shows up as a readable
    // difference in the comparison below and not as a read past the end.
    const std::vector<std::string> head(lines.begin(), lines.begin() + std::min<size_t>(lines.size(), 9));
    EXPECT_EQ(head, (std::vector<std::string>{
                        "",
                        "  This build of pemrik-host serves:",
                        "    vad    (silero_vad: offline|streaming, marblenet_vad: offline)",
                        "    tts    (speaker: offline)",
                        "    --backend cpu, vulkan, best",
                        "  Not served by this build (listed above for other builds):",
                        "    tasks asr, diar, sep, gen, clon, vc, s2s, align, vdes, spk, svc, midi",
                        "    --backend cuda, hip, rocm, metal",
                        "  Example usage:",
                    }));
    // Two families serve vad, and the example must name the first one registered, silero_vad.
    EXPECT_EQ(count_of(lines, "    pemrik-host --task vad --model <silero_vad dir> --audio speech.wav "
                              "--segments-out segments.json"),
              1u);
    EXPECT_EQ(lines.back(), "  The page: docs/pemrik-host.md");

    // With no loaders and no backend, all fourteen tasks move to the list of those not served, and
    // the served part says why it is empty. Only these two lines are searched for, so the rest of
    // the text may change without breaking this case.
    std::ostringstream none;
    print_build_scope(none, {}, [](BackendType) { return false; });
    EXPECT_NE(none.str().find("    no task: no model loader is registered\n"), std::string::npos);
    EXPECT_NE(none.str().find("    tasks vad, asr, diar, sep, gen, tts, clon, vc, s2s, align, vdes, spk, svc, midi\n"),
              std::string::npos);
}

// The registry is empty on purpose: the families heading is still printed, with nothing under it,
// and the whole text can be compared without depending on the built-in loaders.
TEST(PemrikHelp, TaskHelpListsRegistryFamilies) {
    rt::ModelRegistry registry;
    std::ostringstream out;
    print_task_help(out, registry, "asr");
    EXPECT_EQ(out.str(),
              "task=asr\n  Select a model to see model-owned options:\n"
              "    pemrik-host --task asr --family <family> --model <path> --backend <backend> --help\n"
              "  Registered families:\n");
    // An unknown task name must be reported by an exception. The stream is reused because its text
    // has already been compared, so anything written before the throw does not matter.
    EXPECT_THROW(print_task_help(out, registry, "nope"), std::exception);
}

}  // namespace test_help
