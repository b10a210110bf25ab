// Building a TaskRequest from a command line: which members each option
// fills, the order that decides conflicts, and the failures. WAV inputs are
// small float32 files written here, so read-back values are exact.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/common/cli_args.h"
#include "app/common/tests/cli_test_argv.h"
#include "app/common/request_builder.h"
#include "audio_test_util.h"
#include "framework/audio/wav.h"

namespace test_request_builder {

using namespace corvel::cli;

namespace {

using cli_test::Argv;

// Many requests are built in one process, so the known arguments are reset before each parse. The
// Argv object is a named local so that the argument strings outlive the call that reads them.
engine::runtime::TaskRequest build(std::vector<std::string> args) {
    reset_known_args_for_testing();
    Argv a(std::move(args));
    return build_request_from_cli(a.argc(), a.argv());
}

// Success becomes text as well, so one table can list accepted and refused command lines side by
// side. The request itself is thrown away.
std::string error_of(std::vector<std::string> args) {
    try {
        build(std::move(args));
    } catch (const std::exception & error) {
        return error.what();
    }
    return "(no error)";
}

class RequestBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Four samples on two channels make two frames. Float32 storage skips the rounding of an
        // integer format, so tests can compare the samples read back with samples_ for equality.
        engine::audio::WavWriteOptions options;
        options.sample_format = engine::audio::WavSampleFormat::float32;
        engine::audio::write_wav(wav_, 22050, 2, samples_, options);
    }
    // Members are initialized in the order they are declared. scratch_ has to stay above wav_,
    // whose initializer builds its path from it.
    audio_test::ScratchDir scratch_;
    std::filesystem::path wav_ = scratch_ / "in.wav";
    std::vector<float> samples_ = {0.5f, -0.25f, 0.125f, 1.0f};
};

}  // namespace

TEST_F(RequestBuilderTest, NoOptionsGiveAnEmptyRequest) {
    const auto request = build({});
    // The members are unset, not set to empty values, so later code can tell "not given" from
    // "given but empty".
    EXPECT_FALSE(request.text_input || request.audio_input || request.voice_condition);
    EXPECT_TRUE(request.options.empty());
}

TEST_F(RequestBuilderTest, AudioInputs) {
    // A dash stands for live input: audio_input is set but carries only the format, with no
    // samples. Without further options that format is 16000 Hz mono.
    auto live = build({"--audio", "-"});
    ASSERT_TRUE(live.audio_input);
    EXPECT_EQ(live.audio_input->sample_rate, 16000);
    EXPECT_EQ(live.audio_input->channels, 1);
    EXPECT_TRUE(live.audio_input->samples.empty());
    live = build({"--audio", "-", "--input-rate", "48000", "--input-channels", "2"});
    EXPECT_EQ(live.audio_input->sample_rate, 48000);
    EXPECT_EQ(live.audio_input->channels, 2);

    // For a file, the header decides the format. The 8000 given on the command line doesn't
    // relabel the samples, and the rate stays 22050.
    const auto file = build({"--audio", wav_.string(), "--input-rate", "8000"});
    ASSERT_TRUE(file.audio_input);
    EXPECT_EQ(file.audio_input->sample_rate, 22050);
    EXPECT_EQ(file.audio_input->channels, 2);
    EXPECT_EQ(file.audio_input->samples, samples_);
}

TEST_F(RequestBuilderTest, TextAndLanguage) {
    // A language alone is kept as an option and doesn't create a text input.
    auto request = build({"--language", "de"});
    EXPECT_FALSE(request.text_input);
    EXPECT_EQ(request.options.at("language"), "de");
    // When --text is repeated, the first value wins. Style tags behave the other way round: the
    // last value for a key wins.
    request = build({"--text", "hi", "--text", "second"});
    ASSERT_TRUE(request.text_input);
    EXPECT_EQ(request.text_input->text, "hi");
    EXPECT_EQ(request.text_input->language, "");
    EXPECT_TRUE(request.options.empty());
    // An empty language counts as not given, so no "language" entry with an empty value reaches
    // the options.
    request = build({"--language", "", "--text", "x"});
    EXPECT_EQ(request.options.count("language"), 0u);
}

TEST_F(RequestBuilderTest, VoiceAndStyleConditions) {
    // One style tag is enough to create the voice condition, but only its style half. The
    // reference stays unset until a voice option fills it.
    auto request = build({"--style-tag", "genre=pop"});
    ASSERT_TRUE(request.voice_condition);
    EXPECT_FALSE(request.voice_condition->reference);
    ASSERT_TRUE(request.voice_condition->style);
    EXPECT_EQ(request.voice_condition->style->tags.at("genre"), "pop");

    // Both options fill the same reference: the file gives its audio and the id its name.
    request = build({"--voice-ref", wav_.string(), "--voice-id", "alice"});
    ASSERT_TRUE(request.voice_condition && request.voice_condition->reference);
    EXPECT_EQ(request.voice_condition->reference->voice_id, "alice");
    ASSERT_TRUE(request.voice_condition->reference->audio);
    EXPECT_EQ(request.voice_condition->reference->audio->samples, samples_);
    EXPECT_FALSE(request.voice_condition->style);

    // The second a=2 replaces a=1 without a conflict error, unlike a request option given two
    // values. 1.25 is exact in binary, so comparing for equality is sound, and a pitch shift that
    // wasn't given stays unset and doesn't become 0.
    request = build({"--style-tag", "a=1", "--style-tag", "a=2", "--speaking-rate", "1.25"});
    EXPECT_EQ(request.voice_condition->style->tags.at("a"), "2");
    EXPECT_EQ(request.voice_condition->style->speaking_rate, 1.25f);
    EXPECT_FALSE(request.voice_condition->style->pitch_shift);
}

TEST_F(RequestBuilderTest, OptionsArePassedVerbatimUnderTheirKeys) {
    // Two keys differ from their option names: --repaint-start is stored as repainting_start and
    // --task-route as route. Values aren't parsed on the way: "1.50" keeps its trailing zero,
    // "maybe" is accepted for a yes/no option, and the spaces around "spaced" survive.
    const auto request = build({"--repaint-start", "1.50", "--task-route", "zero_shot_tts", "--do-sample", "maybe",
                                "--reference-text", " spaced ", "--request-option", "extra=1"});
    const engine::runtime::StringMap expected = {{"repainting_start", "1.50"},
                                                 {"route", "zero_shot_tts"},
                                                 {"do_sample", "maybe"},
                                                 {"reference_text", " spaced "},
                                                 {"extra", "1"}};
    // Comparing the whole map also fails on an extra key, which lookups of single keys would miss.
    EXPECT_EQ(request.options, expected);
}

TEST_F(RequestBuilderTest, Failures) {
    struct Case {
        const char * name;
        std::vector<std::string> args;
        std::string message;  // empty: the standard conversion's own error
    };
    // Giving a key twice is an error only if the values differ, so language=de together with
    // --language de passes. The bad input rate is refused even though no --audio uses it.
    const std::vector<Case> cases = {
        {"language agrees with request option", {"--request-option", "language=de", "--language", "de"}, "(no error)"},
        {"language conflicts", {"--request-option", "language=de", "--language", "en"},
         "conflicting request option value for language"},
        {"route conflicts", {"--request-option", "route=a", "--task-route", "b"},
         "conflicting request option value for route"},
        {"malformed style tag", {"--style-tag", "pop"}, "expected --style-tag key=value, got: pop"},
        {"malformed request option", {"--request-option", "k="}, "expected --request-option key=value, got: k="},
        {"bad input rate without audio", {"--input-rate", "fast"}, ""},
        {"bad energy scale", {"--energy-scale", "loud"}, ""},
        {"missing audio", {"--audio", "/nonexistent/a.wav"},
         "could not open WAV input: /nonexistent/a.wav: No such file or directory"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = error_of(c.args);
        // The text of a failed number conversion comes from the standard library and may differ
        // between implementations, so these cases only require that some error was raised.
        if (c.message.empty()) {
            EXPECT_NE(got, "(no error)");
        } else {
            EXPECT_EQ(got, c.message);
        }
    }
}

}  // namespace test_request_builder
