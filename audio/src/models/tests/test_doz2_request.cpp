// Song requests: a table of option maps, each with the exact message it
// must fail with or the record fields it must give; the style, lyrics and
// input rules of a run and of a session's preparation; the input files
// (score, prefix and noise: missing, not regular, too large, sized by the
// model's latent width); the names, sentences, guidance default and the
// JSON of semantic codes.
#include <gtest/gtest.h>

#include <unistd.h>

#include "audio_test_util.h"
#include "models/doz2/doz2_request.h"

namespace test_doz2_request {

using namespace engine::models::doz2;
using audio_test::error_message;
using audio_test::ScratchDir;
using engine::runtime::StringMap;
using engine::runtime::TaskRequest;

namespace {

// Baseline settings handed to the parser, on top of which a row's options are laid. The abc
// sampling is set here from doz2_abc_base_sampling(), while the semantic sampling keeps the
// defaults of Doz2GenerationConfig. Expected values in the table, such as top_k 30, top_p 0.9 and
// 12 steps, rest on this baseline, so a change here must be matched there.
Doz2GenerationConfig generation() {
    Doz2GenerationConfig g;
    g.abc = doz2_abc_base_sampling();
    g.ode_steps = 12;  // not 8, so that the document's count shows
    return g;
}

// Writes n raw floats in the machine's own byte order, with no header. Entry i is i * 0.25 - 3, a
// multiple of a quarter that a float holds exactly, so a reader can be checked with plain
// equality: entry 5 is 1.25 - 3 = -1.75. With n = 0 the file is created but holds nothing.
void write_floats(const std::filesystem::path & path, size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(i) * 0.25f - 3.0f;
    audio_test::write_bytes(path, std::string_view(reinterpret_cast<const char *>(v.data()), n * sizeof(float)));
}

// Builds a request that carries options and nothing else: no text, voice condition, audio or
// artifacts. What the parser then accepts or refuses comes from the options alone.
TaskRequest with_options(StringMap options) {
    TaskRequest r;
    r.options = std::move(options);
    return r;
}

}  // namespace

// Each row is parsed on its own with a fresh request, so rows can be added or moved freely. A
// refusal is compared as a whole string, which also pins down which rule speaks first when a row
// breaks more than one.
TEST(Doz2Request, OptionTable) {
    ScratchDir dir;
    // The paths are made before the table because rows use them both as option values and inside
    // the expected messages. The scratch directory has to live until the loop at the end has run,
    // since the files are read there and not when the table is built.
    const std::string abc_path = (dir / "score.abc").native();
    const std::string prefix_path = (dir / "prefix.json").native();
    // The counts are chosen around the row width. 64 floats are one row of 64 columns, 65 leave
    // one float over, and 96 are one and a half rows at 64 columns but three whole rows at 32.
    const std::string noise64 = (dir / "n64.f32").native(), noise65 = (dir / "n65.f32").native();
    const std::string noise96 = (dir / "n96.f32").native(), empty = (dir / "empty.f32").native();
    // This path is never created. Some rows expect the error for a missing file, others pass it
    // beside an inline value to show that the file is then not looked at.
    const std::string absent = (dir / "absent").native();
    // The score doubles as bad input elsewhere. It starts with X, so JSON parsing stops at byte 0,
    // and it is 14 bytes long, which is not a multiple of the 4 bytes of a float, so it fails as a
    // noise file before columns are considered.
    audio_test::write_bytes(abc_path, "X:1\nK:C\nCDEF|\n");
    // The spaces around the array are deliberate: the file must parse with them. The values hold
    // both ends of the code range and are out of order, so sorting or clamping would show.
    audio_test::write_bytes(prefix_path, " [7, 0, 32767] ");
    write_floats(noise64, 64);
    write_floats(noise65, 65);
    write_floats(noise96, 96);
    write_floats(empty, 0);

    using Check = runtime_test::table_fn<void(const Doz2Request &, const char *)>;
    // One row of the table. The last two fields have defaults so that most rows can leave them
    // out. A row that needs another width but no check must write nullptr for the check, as the
    // 48-column row does.
    struct Case {
        const char * name;
        StringMap options;
        // Since empty stands for success, a refusal with an empty message cannot be expressed as a
        // row.
        std::string message;  // empty: accepted
        // Runs on the parsed record of an accepted row and gets the row's name for its failure
        // output. Left null, the row asks just that parsing does not throw, as in "prefix with
        // score".
        Check check = nullptr;
        // Columns per noise row, passed to the parser as the model's latent width.
        int64_t latent_dim = 64;
    };
    const Case cases[] = {
        {"defaults", {},
         "",
         [](const Doz2Request & r, const char * n) {
             EXPECT_EQ(r.cot, Doz2CotMode::full) << n;
             EXPECT_EQ(r.stop_after, Doz2StopAfter::audio) << n;
             EXPECT_EQ(r.seed, 1234u) << n;
             // A stored -1 means that no guidance was given, and request_guidance_scale() then
             // picks the default of the mode: 1.0 for full and melody, 1.01 for off. A given 0
             // stays 0, as the "guidance 0" row shows, so zero must not be used as the mark for
             // absent.
             EXPECT_EQ(r.guidance_scale, -1.0f) << n;
             EXPECT_EQ(request_guidance_scale(r), 1.0f) << n;
             EXPECT_FALSE(r.export_semantic) << n;
             EXPECT_TRUE(r.abc.empty() && r.semantic_prefix.empty() && r.nar_noise.empty()) << n;
             EXPECT_EQ(r.generation.abc.top_k, 30) << n;
             // The generation document's step count holds without the option.
             EXPECT_EQ(r.generation.ode_steps, 12) << n;
         }},
        {"steps option", {{"num_inference_steps", "3"}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(r.generation.ode_steps, 3) << n; }},
        {"steps empty counts as absent", {{"num_inference_steps", ""}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(r.generation.ode_steps, 12) << n; }},
        {"steps 0", {{"num_inference_steps", "0"}}, "num_inference_steps must be positive"},
        {"steps text", {{"num_inference_steps", "8x"}}, "num_inference_steps must be an integer"},
        {"cot off", {{"cot", "off"}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(request_guidance_scale(r), 1.01f) << n; }},
        {"cot melody", {{"cot", "melody"}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(request_guidance_scale(r), 1.0f) << n; }},
        {"cot case", {{"cot", "Full"}}, "doz2.cot must be one of off, melody, or full"},
        {"stop_after bad", {{"stop_after", "wave"}}, "doz2.stop_after must be one of abc, semantic, or audio"},
        {"export_semantic bad", {{"export_semantic", "maybe"}},
         "export_semantic must be true/false, yes/no, on/off, or 1/0"},
        {"seed 2^63 - 1", {{"seed", "9223372036854775807"}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(r.seed, 9223372036854775807u) << n; }},
        {"seed 2^63", {{"seed", "9223372036854775808"}}, "Doz2 seed must be in [0, 2^63)"},
        {"seed negative", {{"seed", "-1"}}, "seed must be an unsigned integer"},
        {"guidance 0", {{"guidance_scale", "0"}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(request_guidance_scale(r), 0.0f) << n; }},
        {"guidance 20", {{"guidance_scale", "20"}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(r.guidance_scale, 20.0f) << n; }},
        {"guidance 20.5", {{"guidance_scale", "20.5"}}, "Doz2 guidance_scale must be in [0,20]"},
        {"guidance negative", {{"cfg_scale", "-0.5"}}, "Doz2 guidance_scale must be in [0,20]"},
        {"guidance infinite", {{"guidance_scale", "inf"}}, "guidance_scale must be a finite float"},
        {"guidance and alias equal", {{"guidance_scale", "3"}, {"cfg_scale", "3"}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(r.guidance_scale, 3.0f) << n; }},
        {"guidance and alias differ", {{"guidance_scale", "3"}, {"cfg_scale", "4"}},
         "conflicting option values for guidance_scale and cfg_scale"},
        {"abc temperature 5", {{"abc_temperature", "5"}}, "",
         [](const Doz2Request & r, const char * n) {
             // 5 is the inclusive upper end, and the next row shows 5.1 refused. top_p is checked
             // as well to show that setting one abc option leaves the others at the baseline.
             EXPECT_EQ(r.generation.abc.temperature, 5.0f) << n;
             EXPECT_EQ(r.generation.abc.top_p, 0.9f) << n;
         }},
        {"abc temperature 5.1", {{"abc_temperature", "5.1"}},
         "Doz2 abc sampling options are invalid: abc_temperature 5.1 is outside 0 to 5"},
        {"semantic temperature below 0", {{"semantic_temperature", "-0.5"}},
         "Doz2 semantic sampling options are invalid: semantic_temperature -0.5 is outside 0 to 5"},
        {"abc top_p above 1", {{"abc_top_p", "1.5"}},
         "Doz2 abc sampling options are invalid: abc_top_p 1.5 is not above 0 and at most 1"},
        {"semantic top_k 0", {{"semantic_top_k", "0"}},
         "Doz2 semantic sampling options are invalid: semantic_top_k 0 is below 1"},
        {"abc repetition penalty 0", {{"abc_repetition_penalty", "0"}},
         "Doz2 abc sampling options are invalid: abc_repetition_penalty 0 is not above 0"},
        {"semantic penalty window 0", {{"semantic_penalty_window", "0"}},
         "Doz2 semantic sampling options are invalid: semantic_penalty_window 0 is below 1"},
        {"abc min tokens negative", {{"abc_min_tokens", "-1"}},
         "Doz2 abc sampling options are invalid: abc_min_tokens -1 is below 0"},
        {"abc top_k text", {{"abc_top_k", "ten"}}, "abc_top_k must be an integer"},
        {"semantic min above max", {{"semantic_min_tokens", "10"}, {"semantic_max_tokens", "9"}},
         "Doz2 semantic sampling options are invalid: semantic_max_tokens 9 is below semantic_min_tokens 10"},
        {"abc set checked before semantic", {{"abc_top_p", "0"}, {"semantic_top_p", "0"}},
         "Doz2 abc sampling options are invalid: abc_top_p 0 is not above 0 and at most 1"},
        {"all semantic keys", {{"semantic_temperature", "0.5"}, {"semantic_top_p", "0.5"}, {"semantic_top_k", "3"},
                               {"semantic_repetition_penalty", "1.5"}, {"semantic_penalty_window", "4"},
                               {"semantic_min_tokens", "1"}, {"semantic_max_tokens", "2"}},
         "",
         [](const Doz2Request & r, const char * n) {
             // All seven semantic keys are given together so that each must reach its own field.
             // The minimum of 1 and maximum of 2 satisfy the rule that the maximum is not below
             // the minimum, and 0.5 and 1.5 are exact in a float, so equality holds.
             const Doz2SamplingConfig & s = r.generation.semantic;
             EXPECT_EQ(s.temperature, 0.5f) << n;
             EXPECT_EQ(s.top_p, 0.5f) << n;
             EXPECT_EQ(s.top_k, 3) << n;
             EXPECT_EQ(s.repetition_penalty, 1.5f) << n;
             EXPECT_EQ(s.penalty_window, 4) << n;
             EXPECT_EQ(s.min_tokens, 1) << n;
             EXPECT_EQ(s.max_tokens, 2) << n;
         }},
        {"external abc", {{"abc", "X:1"}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(r.abc, "X:1") << n; }},
        {"abc wins over a missing file", {{"abc", "X:2"}, {"abc_file", absent}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(r.abc, "X:2") << n; }},
        {"empty abc lets the file be read", {{"abc", ""}, {"abc_file", abc_path}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(r.abc, "X:1\nK:C\nCDEF|\n") << n; }},
        {"abc file missing", {{"abc_file", absent}}, "Doz2 abc_file does not exist: " + absent},
        {"abc file a directory", {{"abc_file", dir.path().native()}},
         "Doz2 abc_file is not a regular file: " + dir.path().native()},
        {"external abc with cot off", {{"abc", "X:1"}, {"cot", "off"}},
         "Doz2 external ABC requires cot=melody or cot=full"},
        {"stop after abc with cot off", {{"stop_after", "abc"}, {"cot", "off"}},
         "Doz2 stop_after=abc requires cot=melody or cot=full"},
        {"stop after abc with a score", {{"stop_after", "abc"}, {"abc_file", abc_path}},
         "Doz2 stop_after=abc generates no score when abc or abc_file is supplied"},
        {"stop after semantic exports", {{"stop_after", "semantic"}, {"export_semantic", "false"}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_TRUE(r.export_semantic) << n; }},
        {"prefix with cot off", {{"semantic_prefix", "[0, 32767]"}, {"cot", "off"}}, "",
         [](const Doz2Request & r, const char * n) {
             // 0 and 32767 are the two ends of the accepted range, 32768 being the first value
             // refused. The row uses cot=off because in the other modes a prefix also needs a
             // score.
             EXPECT_EQ(r.semantic_prefix, (std::vector<int32_t>{0, 32767})) << n;
         }},
        {"prefix without score", {{"semantic_prefix", "[1]"}},
         "Doz2 semantic prefix requires abc or abc_file unless cot=off"},
        {"prefix with score", {{"semantic_prefix", "[1]"}, {"abc", "X:1"}}, ""},
        {"prefix as long as max", {{"semantic_prefix", "[1, 2]"}, {"cot", "off"}, {"semantic_min_tokens", "0"},
                                   {"semantic_max_tokens", "2"}}, ""},
        {"prefix longer than max", {{"semantic_prefix", "[1, 2, 3]"}, {"cot", "off"}, {"semantic_min_tokens", "0"},
                                    {"semantic_max_tokens", "2"}},
         "Doz2 semantic prefix is longer than semantic_max_tokens"},
        {"prefix 32768", {{"semantic_prefix", "[0, 32768]"}, {"cot", "off"}},
         "Doz2 semantic_prefix entry 1 is out of range [0,32768)"},
        {"prefix -1", {{"semantic_prefix", "[-1]"}, {"cot", "off"}},
         "Doz2 semantic_prefix entry 0 is out of range [0,32768)"},
        {"prefix 1.5", {{"semantic_prefix", "[3, 1.5]"}, {"cot", "off"}},
         "Doz2 semantic_prefix entry 1 is not an integer"},
        {"prefix string", {{"semantic_prefix", "[\"7\"]"}, {"cot", "off"}},
         "Doz2 semantic_prefix entry 0 is not a codec index"},
        {"prefix true", {{"semantic_prefix", "[1, 2, true]"}, {"cot", "off"}},
         "Doz2 semantic_prefix entry 2 is not a codec index"},
        {"prefix object", {{"semantic_prefix", "{}"}, {"cot", "off"}},
         "Doz2 semantic_prefix must be a JSON array of codec indices"},
        {"prefix empty array", {{"semantic_prefix", "[]"}, {"cot", "off"}},
         "Doz2 semantic_prefix must contain at least one codec index"},
        {"prefix malformed", {{"semantic_prefix", "[1,"}, {"cot", "off"}},
         "Doz2 semantic_prefix must be a JSON array of codec indices: failed to parse json at byte 2"},
        {"prefix file", {{"semantic_prefix_file", prefix_path}, {"cot", "off"}}, "",
         [](const Doz2Request & r, const char * n) {
             EXPECT_EQ(r.semantic_prefix, (std::vector<int32_t>{7, 0, 32767})) << n;
         }},
        {"prefix inline wins", {{"semantic_prefix", "[5]"}, {"semantic_prefix_file", absent}, {"cot", "off"}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(r.semantic_prefix, (std::vector<int32_t>{5})) << n; }},
        {"prefix file missing", {{"semantic_prefix_file", absent}},
         "Doz2 semantic_prefix_file does not exist: " + absent},
        {"prefix file names itself", {{"semantic_prefix_file", abc_path}, {"cot", "off"}},
         "Doz2 semantic_prefix_file must be a JSON array of codec indices: failed to parse json at byte 0"},
        {"noise 64 floats", {{"nar_noise_file", noise64}}, "",
         [](const Doz2Request & r, const char * n) {
             // Asserted, not just expected, because the next line reads index 5. A failed ASSERT
             // returns from this lambda alone, so the remaining rows of the table still run.
             ASSERT_EQ(r.nar_noise.size(), 64u) << n;
             EXPECT_EQ(r.nar_noise[5], -1.75f) << n;
         }},
        {"noise 65 floats", {{"nar_noise_file", noise65}},
         "Doz2 nar_noise_file must contain raw float32 acoustic noise rows with 64 columns"},
        {"noise 96 floats at 64", {{"nar_noise_file", noise96}},
         "Doz2 nar_noise_file must contain raw float32 acoustic noise rows with 64 columns"},
        {"noise 96 floats at 32", {{"nar_noise_file", noise96}}, "",
         [](const Doz2Request & r, const char * n) { EXPECT_EQ(r.nar_noise.size(), 96u) << n; }, 32},
        {"noise 64 floats at 48", {{"nar_noise_file", noise64}},
         "Doz2 nar_noise_file must contain raw float32 acoustic noise rows with 48 columns", nullptr, 48},
        {"noise empty", {{"nar_noise_file", empty}}, "Doz2 nar_noise_file is empty: " + empty},
        {"noise missing", {{"nar_noise_file", absent}}, "Doz2 nar_noise_file does not exist: " + absent},
        {"noise not whole floats", {{"nar_noise_file", abc_path}},
         "binary file has invalid size for requested element type: " + abc_path},
    };
    // Failures inside the loop are EXPECTs with the row's name attached, so one bad row neither
    // stops the others nor hides which row it was.
    for (const Case & c : cases) {
        // The options are copied, because the table is const and the style is added to the copy.
        TaskRequest request = with_options(c.options);
        // A run without a style is refused, which would hide the message a row is after. The
        // assignment overwrites, so a style put in a row would have no effect; style rules are
        // tested separately below.
        request.options["style"] = "pop";
        if (c.message.empty()) {
            Doz2Request r;
            // error_message() gives "(no exception)" when the call returns normally. Comparing
            // against that text, instead of merely expecting no throw, prints the parser's own
            // message when an accepted row is refused.
            EXPECT_EQ(error_message([&] { r = parse_doz2_request(request, generation(), c.latent_dim); }),
                      "(no exception)")
                << c.name;
            // This runs even if the parse above threw. The record is then still default-made and
            // the check may add failures of its own, so the first failure of a row is the one to
            // read.
            if (c.check) c.check(r, c.name);
        } else {
            // If the parser wrongly accepts the row, the left side becomes "(no exception)" and
            // the comparison fails, so no separate test for a missing throw is needed.
            EXPECT_EQ(error_message([&] { parse_doz2_request(request, generation(), c.latent_dim); }), c.message)
                << c.name;
        }
    }
}

// One request is changed step by step, and each expectation depends on the state left by the lines
// before it. Moving or removing a step changes what the later ones test.
TEST(Doz2Request, StyleLyricsAndInputs) {
    const Doz2GenerationConfig g = generation();
    TaskRequest r;
    // Nothing is set yet, neither an option nor a voice condition, so this also covers the parser
    // meeting an absent voice condition.
    EXPECT_EQ(error_message([&] { parse_doz2_request(r, g, 64); }), "Doz2 requires non-empty style");
    // Style: the option, else the style tag "style", else "tags" (a
    // present but empty "style" tag is taken and fails).
    r.voice_condition.emplace();
    // The style sits inside the voice condition, so the outer optional has to be filled first.
    r.voice_condition->style.emplace();
    r.voice_condition->style->tags = {{"tags", "rock, live"}};
    // An option that is present but empty counts as absent here, so the tag is used. An empty
    // "style" tag, tested further down, behaves the other way.
    r.options["style"] = "";
    EXPECT_EQ(parse_doz2_request(r, g, 64).style, "rock, live");
    r.voice_condition->style->tags["style"] = "jazz";
    EXPECT_EQ(parse_doz2_request(r, g, 64).style, "jazz");
    r.options["style"] = "pop";
    EXPECT_EQ(parse_doz2_request(r, g, 64).style, "pop");
    // The option outranks the tags, so it must go before the empty tag can be seen. The "tags"
    // entry still holds "rock, live", which shows that the parser does not fall back to it.
    r.options.erase("style");
    r.voice_condition->style->tags["style"] = "";
    EXPECT_EQ(error_message([&] { parse_doz2_request(r, g, 64); }), "Doz2 requires non-empty style");
    // Puts a valid style back. The lyrics checks and both copies of r below need it, or they would
    // all fail on the style instead.
    r.voice_condition->style->tags["style"] = "jazz";

    // Lyrics: the option, else the request's text; empty lyrics are fine.
    EXPECT_EQ(parse_doz2_request(r, g, 64).lyrics, "");
    r.text_input = engine::runtime::Transcript{"la la", "en"};
    EXPECT_EQ(parse_doz2_request(r, g, 64).lyrics, "la la");
    // The text input stays set, so this shows the option winning over it.
    r.options["lyrics"] = "oh oh";
    EXPECT_EQ(parse_doz2_request(r, g, 64).lyrics, "oh oh");

    // Copying r keeps the request valid apart from the one added input, so the message can come
    // from nothing else. The input is default-made: its presence alone is refused.
    TaskRequest audio = r;
    audio.audio_input.emplace();
    EXPECT_EQ(error_message([&] { parse_doz2_request(audio, g, 64); }), "Doz2 does not consume audio_input");
    // Starts again from r and not from the copy with audio, whose own refusal could otherwise come
    // first.
    TaskRequest artifact = r;
    artifact.input_artifacts.emplace_back();
    EXPECT_EQ(error_message([&] { parse_doz2_request(artifact, g, 64); }), "Doz2 does not consume input artifacts");

    // A preparation request takes the text as lyrics, no style tags, and
    // accepts a missing style; its options fail as a run's would.
    engine::runtime::SessionPreparationRequest prep;
    prep.text = engine::runtime::Transcript{"words", ""};
    // The lyrics option is set to a different word than the text so that the result tells which
    // one was taken: "words" comes back, not "ignored".
    prep.options = {{"lyrics", "ignored"}, {"seed", "5"}};
    const Doz2Request p = parse_doz2_preparation_request(prep, g, 64);
    EXPECT_EQ(p.lyrics, "words");
    EXPECT_EQ(p.style, "");
    EXPECT_EQ(p.seed, 5u);
    // This is 2^63, one past the largest seed accepted, and it gives the same message as in the
    // option table.
    prep.options["seed"] = "9223372036854775808";
    EXPECT_EQ(error_message([&] { parse_doz2_preparation_request(prep, g, 64); }), "Doz2 seed must be in [0, 2^63)");
    // The counterpart of the preparation above: the same seed and again no style, but as a run it
    // is refused.
    TaskRequest run = with_options({{"seed", "5"}});
    EXPECT_EQ(error_message([&] { parse_doz2_request(run, g, 64); }), "Doz2 requires non-empty style");
}

// The size limits are written out in the expected messages as decimal numbers, so changing
// kDoz2MaxNoiseFileBytes or kDoz2MaxAbcFileBytes means changing these texts too.
TEST(Doz2Request, InputFilesAreBounded) {
    ScratchDir dir;
    const std::filesystem::path noise = dir / "huge.f32";
    // truncate() works on an existing file, so an empty one is made first. Extending it sets the
    // size without the test having to build and write that much data.
    audio_test::write_bytes(noise, "");
    // Four bytes over, not one, so that the file is still a whole number of floats and the element
    // size rule cannot be what refuses it. The total of 67108865 floats is one more than fits rows
    // of 64 columns, so the expected message also shows the size limit being reported ahead of the
    // column rule.
    ASSERT_EQ(::truncate(noise.c_str(), off_t(kDoz2MaxNoiseFileBytes) + 4), 0);
    const std::filesystem::path abc = dir / "huge.abc";
    audio_test::write_bytes(abc, "");
    // One byte over is enough here, as a text file has no element size to respect.
    ASSERT_EQ(::truncate(abc.c_str(), off_t(kDoz2MaxAbcFileBytes) + 1), 0);
    const Doz2GenerationConfig g = generation();
    EXPECT_EQ(error_message([&] {
                  parse_doz2_request(with_options({{"style", "x"}, {"nar_noise_file", noise.native()}}), g, 64);
              }),
              "Doz2 nar_noise_file is larger than 268435456 bytes: " + noise.native());
    EXPECT_EQ(error_message([&] {
                  parse_doz2_request(with_options({{"style", "x"}, {"abc_file", abc.native()}}), g, 64);
              }),
              "Doz2 abc_file is larger than 16777216 bytes: " + abc.native());
    // The oversized score file is reused, since the prefix file has the same limit of 16777216
    // bytes. Its content is all zero bytes and not JSON, so getting the size message shows that
    // the size is judged before parsing.
    EXPECT_EQ(error_message([&] {
                  parse_doz2_request(
                      with_options({{"style", "x"}, {"cot", "off"}, {"semantic_prefix_file", abc.native()}}), g, 64);
              }),
              "Doz2 semantic_prefix_file is larger than 16777216 bytes: " + abc.native());
    // A FIFO is refused without being opened (nothing writes to it).
    const std::filesystem::path fifo = dir / "fifo";
    // Opening a FIFO for reading normally blocks until a writer appears. If the parser opened the
    // path before checking its type, this test would hang instead of failing with a message.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_message([&] {
                  parse_doz2_request(with_options({{"style", "x"}, {"nar_noise_file", fifo.native()}}), g, 64);
              }),
              "Doz2 nar_noise_file is not a regular file: " + fifo.native());
}

// The names are compared with STREQ because they are C strings, where plain equality would compare
// pointers.
TEST(Doz2Request, NamesAndTexts) {
    EXPECT_STREQ(cot_mode_name(Doz2CotMode::off), "off");
    EXPECT_STREQ(cot_mode_name(Doz2CotMode::melody), "melody");
    // 7 matches none of the three modes and gives the name of full, just as the -1 below gives the
    // name of audio. Unlisted values thus get a usable name and not a null pointer.
    EXPECT_STREQ(cot_mode_name(Doz2CotMode(7)), "full");
    EXPECT_STREQ(stop_after_name(Doz2StopAfter::abc), "abc");
    EXPECT_STREQ(stop_after_name(Doz2StopAfter::semantic), "semantic");
    EXPECT_STREQ(stop_after_name(Doz2StopAfter(-1)), "audio");
    // The parsers turn the option texts back into values. Their refusals, including the
    // case-sensitive "Full", are covered by the option table.
    EXPECT_EQ(parse_cot_mode("melody"), Doz2CotMode::melody);
    EXPECT_EQ(parse_stop_after("semantic"), Doz2StopAfter::semantic);
    // The exact wording matters because the instruction opens the prompt in front of the tags and
    // lyrics, and also forms the text of the unconditional prompt. A changed word or full stop
    // changes the tokens the language model receives.
    EXPECT_STREQ(cot_instruction(Doz2CotMode::off), "Generate music with codec tokens from the given conditions.");
    EXPECT_STREQ(cot_instruction(Doz2CotMode::melody),
                 "Generate a melody-only ABC transcription without chord symbols, then generate music with codec "
                 "tokens from the given conditions.");
    EXPECT_STREQ(cot_instruction(Doz2CotMode(9)),
                 "Generate a chord-annotated ABC transcription, then generate music with codec tokens from the "
                 "given conditions.");
    // The array is written without spaces and in the given order, in the form that the
    // semantic_prefix option reads.
    EXPECT_EQ(semantic_codes_to_json({1, 20, 300}), "[1,20,300]");
    // No codes give a valid empty array, but it cannot be passed back as a prefix: the parser
    // requires at least one codec index.
    EXPECT_EQ(semantic_codes_to_json({}), "[]");
    EXPECT_EQ(semantic_codes_to_json({32767}), "[32767]");
}

}  // namespace test_doz2_request
