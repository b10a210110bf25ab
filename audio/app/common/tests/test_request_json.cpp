// Requests from JSON objects and request sequences: the option text of
// every value kind (against the JSON writer's own number text), the member
// order that decides conflicts, paths resolved against the sequence file's
// directory, and the refusals of sequence documents and of files that are
// not regular or too large.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/common/batch_inputs.h"
#include "app/common/request_json.h"
#include "audio_test_util.h"
#include "framework/audio/wav.h"
#include "framework/io/json.h"

namespace test_request_json {

using namespace corvel::cli;
namespace json = engine::io::json;
namespace rt = engine::runtime;

namespace {

// The default base directory needn't exist. Paths kept as options are only joined to it as text; a
// file is opened only when a document names audio to load.
rt::TaskRequest from(const std::string & text, const std::filesystem::path & base = "/base") {
    return build_request_from_json(json::parse(text), base);
}

// Samples are stored as float32, so values such as 0.5 and -0.25 come back unchanged and can be
// compared for equality.
void write_float_wav(const std::filesystem::path & path, const std::vector<float> & samples) {
    engine::audio::WavWriteOptions options;
    options.sample_format = engine::audio::WavSampleFormat::float32;
    engine::audio::write_wav(path, 16000, 1, samples, options);
}

}  // namespace

// Whole numbers below 2^53 are written as plain integers, so 1e3 becomes "1000". 9007199254740991
// is 2^53 - 1, the last value on that path; one more, and the text is the JSON writer's own.
// Strings lose their quotes but keep their spaces, and arrays and objects are written as compact
// JSON.
TEST(RequestJson, OptionTextOfEachValueKind) {
    struct Case {
        const char * json_value;
        std::string text;
    } cases[] = {
        {"42", "42"},
        {"-3", "-3"},
        {"1e3", "1000"},
        {"0", "0"},
        {"9007199254740991", "9007199254740991"},
        {"9007199254740992", json::stringify_number(9007199254740992.0)},
        {"42.5", json::stringify_number(42.5)},
        {"0.7", json::stringify_number(0.7)},
        {"1e300", json::stringify_number(1e300)},
        {"\"7\"", "7"},
        {"\" spaced \"", " spaced "},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"[1,\"a\"]", "[1,\"a\"]"},
        {"{\"k\":[]}", "{\"k\":[]}"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(json_option_string(json::parse(c.json_value)), c.text) << c.json_value;
    }
    // The table's expected text for 42.5 comes from stringify_number, so it would still match if
    // that function dropped the fraction. This check doesn't depend on it.
    EXPECT_NE(json_option_string(json::parse("42.5")), "42");
}

TEST(RequestJson, OptionKeysAndConversions) {
    // Similar members take different paths. temperature uses the JSON writer's number text, while
    // duration_seconds and the two repaint members are written with six decimals, so 0.7 becomes
    // "0.700000". A null max_tokens is left out, but a null inside "options" is kept as the text
    // "null". The seed appears twice with equal text, which is no conflict.
    const auto request = from(R"({"seed": 42, "temperature": 0.7, "duration_seconds": 0.7, "repaint_start": 12.5,
        "repaint_end": 0.1, "do_sample": true, "top_k": "7", "return_timestamps": false, "max_tokens": null,
        "target_text": "say", "source_audio": "in/a.wav", "style_ref": "/abs/s.wav",
        "options": {"n": null, "x": 1.5, "seed": 42}})");
    // source_audio is relative and gets the base directory in front, while the absolute style_ref
    // is left alone.
    const rt::StringMap expected = {
        {"seed", "42"},
        {"temperature", json::stringify_number(0.7)},
        {"duration_seconds", "0.700000"},
        {"repainting_start", "12.500000"},
        {"repainting_end", "0.100000"},
        {"do_sample", "true"},
        {"top_k", "7"},
        {"return_timestamps", "false"},
        {"target_text", "say"},
        {"source_audio", "/base/in/a.wav"},
        {"style_ref", "/abs/s.wav"},
        {"n", "null"},
        {"x", json::stringify_number(1.5)},
    };
    EXPECT_EQ(request.options, expected);
    // target_text and source_audio stay plain options despite their names; they must not turn into
    // the request's text or audio input.
    EXPECT_FALSE(request.text_input || request.audio_input || request.voice_condition);
}

TEST(RequestJson, TextLanguageVoiceAndStyle) {
    // The language is stored twice, with the text and among the options. A voice_id creates a
    // reference without audio, and the null tag "z" is kept as the text "null".
    auto request = from(R"({"text": "hi", "language": "de", "voice_id": "alice", "emotion": "calm",
        "speaking_rate": 1.25, "style_tags": {"genre": "pop", "n": 3, "z": null}})");
    ASSERT_TRUE(request.text_input);
    EXPECT_EQ(request.text_input->text, "hi");
    EXPECT_EQ(request.text_input->language, "de");
    EXPECT_EQ(request.options, (rt::StringMap{{"language", "de"}}));
    ASSERT_TRUE(request.voice_condition && request.voice_condition->reference && request.voice_condition->style);
    EXPECT_EQ(request.voice_condition->reference->voice_id, "alice");
    EXPECT_FALSE(request.voice_condition->reference->audio);
    const auto & style = *request.voice_condition->style;
    EXPECT_EQ(style.emotion, "calm");
    EXPECT_EQ(style.speaking_rate, 1.25f);
    EXPECT_FALSE(style.pitch_shift);
    EXPECT_EQ(style.tags, (rt::StringMap{{"genre", "pop"}, {"n", "3"}, {"z", "null"}}));

    // An empty language, a null emotion and an empty tag object all count as absent. If one of
    // them created a voice condition, the request would seem to ask for a style it doesn't have.
    request = from(R"({"language": "", "text": "x", "emotion": null, "style_tags": {}})");
    EXPECT_TRUE(request.options.empty());
    EXPECT_FALSE(request.voice_condition);
    // Not an object: nothing found, an empty request.
    for (const char * text : {"5", "\"s\"", "[1]", "null"}) {
        request = from(text);
        EXPECT_FALSE(request.text_input || request.audio_input || request.voice_condition) << text;
        EXPECT_TRUE(request.options.empty()) << text;
    }
}

// task_route and route write to the same key, so equal values pass and different ones conflict.
// Values are compared as text: the number 1 for duration_seconds becomes "1.000000", which differs
// from the "1" given under "options". A wrong type is reported and not converted, so the string
// "1" isn't accepted as a number.
TEST(RequestJson, ConflictsAndTypeErrors) {
    struct Case {
        const char * document;
        std::string message;
    } cases[] = {
        {R"({"task_route": "a", "route": "a"})", "(no exception)"},
        {R"({"task_route": "a", "route": "b"})", "conflicting request option value for route"},
        {R"({"options": {"seed": "1"}, "seed": 2})", "conflicting request option value for seed"},
        {R"({"options": {"language": "en"}, "language": "de"})", "conflicting request option value for language"},
        {R"({"options": {"duration_seconds": "1"}, "duration_seconds": 1})",
         "conflicting request option value for duration_seconds"},
        {R"({"route": 5})", "json value is not a string"},
        {R"({"text": 5})", "json value is not a string"},
        {R"({"duration_seconds": "1"})", "json value is not a number"},
        {R"({"speaking_rate": true})", "json value is not a number"},
        {R"({"options": [1]})", "json value is not an object"},
        {R"({"style_tags": "x"})", "json value is not an object"},
        {R"({"audio": "missing.wav"})", "could not open WAV input: /base/missing.wav: No such file or directory"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(audio_test::error_message([&] { from(c.document); }), c.message) << c.document;
    }
}

TEST(RequestJson, HelpersOnAbsentAndNullMembers) {
    const auto object = json::parse(R"({"s": "x", "n": null, "f": 2.5})");
    EXPECT_EQ(json_optional_string(object, "s"), "x");
    EXPECT_FALSE(json_optional_string(object, "n"));
    EXPECT_FALSE(json_optional_string(object, "absent"));
    EXPECT_EQ(json_optional_float(object, "f"), 2.5f);
    // Only an absent or null member gives an empty result. A member of the wrong type is an error,
    // so a mistyped value can't pass for one left out.
    EXPECT_EQ(audio_test::error_message([&] { json_optional_float(object, "s"); }), "json value is not a number");
    EXPECT_TRUE(json_options_map(nullptr).empty());
    OptionMap options;
    // The null member must leave the map untouched. The next call stores under the same key "k",
    // and the comparison shows that its value is the only entry.
    set_option_from_json_field(options, object, "n", "k");
    set_option_from_json_field(options, object, "f", "k");
    EXPECT_EQ(options, (OptionMap{{"k", json::stringify_number(2.5)}}));
    // The path is joined and nothing more: an absolute path replaces the base, an empty base adds
    // nothing, and ".." and "~" stay as written.
    EXPECT_EQ(resolve_case_path("/data/batch", "clip.wav"), "/data/batch/clip.wav");
    EXPECT_EQ(resolve_case_path("/data/batch", "/abs/clip.wav"), "/abs/clip.wav");
    EXPECT_EQ(resolve_case_path("", "clip.wav"), "clip.wav");
    EXPECT_EQ(resolve_case_path("rel", "../x/~/clip.wav"), "rel/../x/~/clip.wav");
}

TEST(RequestSequence, ItemsIdsAndRelativeAudio) {
    audio_test::ScratchDir scratch;
    // The clip lies beside the sequence file in a subdirectory, not in the working directory of
    // the test, so the plain name "clip.wav" is found only if it is resolved against the file's
    // own directory.
    std::filesystem::create_directories(scratch / "batch");
    write_float_wav(scratch / "batch" / "clip.wav", {0.5f, -0.25f});
    const auto path = scratch / "batch" / "seq.json";
    // Generated ids use the position among all items, so the third item is request_2 even though
    // the second brought its own id. A null id counts as absent, the repeated "x" is accepted, and
    // the item 7, which isn't an object, becomes an empty request that keeps its place.
    audio_test::write_bytes(path, R"({"requests": [{"audio": "clip.wav"}, {"id": "x", "text": "t"}, 7,
        {"id": null}, {"id": "x"}], "other": 1})");
    const auto batch = corvel::app::read_request_sequence(path);
    std::vector<std::string> ids;
    for (const auto & item : batch.requests) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"request_0", "x", "request_2", "request_3", "x"}));
    ASSERT_TRUE(batch.requests[0].request.audio_input);
    EXPECT_EQ(batch.requests[0].request.audio_input->samples, (std::vector<float>{0.5f, -0.25f}));
    EXPECT_EQ(batch.requests[1].request.text_input->text, "t");
    EXPECT_FALSE(batch.requests[2].request.text_input);

    // A bare array is accepted as well as an object with a "requests" member.
    audio_test::write_bytes(path, R"([{"text": "a"}])");
    EXPECT_EQ(corvel::app::read_request_sequence(path).requests.size(), 1u);
}

// A missing "requests" member, one that isn't an array and an empty one give three different
// messages, so the user can tell which it was. An empty sequence is refused in both document forms
// and doesn't pass as a run with nothing to do.
TEST(RequestSequence, Refusals) {
    audio_test::ScratchDir scratch;
    const auto path = scratch / "seq.json";
    struct Case {
        const char * document;
        std::string message;
    } cases[] = {
        {R"({"items": []})", "request sequence json requires an array or a requests array"},
        {R"(5)", "request sequence json requires an array or a requests array"},
        {R"({"requests": {}})", "json value is not an array"},
        {R"({"requests": []})", "request sequence must contain at least one request"},
        {R"([])", "request sequence must contain at least one request"},
        {R"([{"id": 5}])", "json value is not a string"},
        {R"([{"text": "a"}] x)", "unexpected trailing json content"},
    };
    for (const auto & c : cases) {
        audio_test::write_bytes(path, c.document);
        EXPECT_EQ(audio_test::error_message([&] { corvel::app::read_request_sequence(path); }), c.message) << c.document;
    }
    EXPECT_EQ(audio_test::error_message([&] { corvel::app::read_request_sequence(scratch / "absent.json"); }),
              "failed to open text file: " + (scratch / "absent.json").string() + ": No such file or directory");
    EXPECT_EQ(audio_test::error_message([&] { corvel::app::read_request_sequence(scratch.path()); }),
              "--request-sequence file is not a regular file: " + scratch.path().string());
    // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test.
    // The kind of the file has to be settled without waiting for data.
    const auto fifo = scratch / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(audio_test::error_message([&] { corvel::app::read_request_sequence(fifo); }),
              "--request-sequence file is not a regular file: " + fifo.string());
    // A sparse file one byte over the bound: refused before it is read.
    const auto big = scratch / "big.json";
    audio_test::write_bytes(big, "[");
    // Resizing extends the file without writing the data. The message names the bound, 67108864,
    // and not the actual size, which is one byte more. Had the content been parsed, the error
    // would be about JSON instead.
    std::filesystem::resize_file(big, corvel::app::kMaxBatchTextBytes + 1);
    EXPECT_EQ(audio_test::error_message([&] { corvel::app::read_request_sequence(big); }),
              "--request-sequence file is larger than 67108864 bytes: " + big.string());
    // Audio named by a sequence is a regular file too.
    audio_test::write_bytes(path, R"([{"audio": "fifo.json"}])");
    // The sequence file itself is fine this time. The refusal comes from loading the audio it
    // names, so the message speaks of WAV input and gives the resolved path.
    EXPECT_EQ(audio_test::error_message([&] { corvel::app::read_request_sequence(path); }),
              "WAV input is not a regular file: " + fifo.string());
}

}  // namespace test_request_json
