// Batch sources built in scratch directories: which items each source
// gives (ids, order, texts, inputs), the copies of the base request, and
// the refusals, each before any request runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/common/batch_inputs.h"
#include "app/common/cli_args.h"
#include "app/common/tests/cli_test_argv.h"
#include "audio_test_util.h"
#include "framework/audio/wav.h"

namespace test_batch_inputs {

using namespace corvel::app;
namespace rt = engine::runtime;

namespace {

AppBatchRequest batch_of(std::vector<std::string> args, const rt::TaskRequest & base = {},
                         const std::string & role = "audio") {
    corvel::cli::reset_known_args_for_testing();
    cli_test::Argv a(std::move(args));
    return build_batch_request_from_cli(a.argc(), a.argv(), base, role);
}

std::string error_of(std::vector<std::string> args, const rt::TaskRequest & base = {},
                     const std::string & role = "audio") {
    try {
        batch_of(std::move(args), base, role);
    } catch (const std::exception & error) {
        return error.what();
    }
    return "(no error)";
}

std::vector<std::string> ids_of(const AppBatchRequest & batch) {
    std::vector<std::string> ids;
    for (const auto & item : batch.requests) ids.push_back(item.id);
    return ids;
}

std::vector<std::string> texts_of(const AppBatchRequest & batch) {
    std::vector<std::string> texts;
    for (const auto & item : batch.requests) texts.push_back(item.request.text_input ? item.request.text_input->text : "-");
    return texts;
}

void write_float_wav(const std::filesystem::path & path, std::vector<float> samples) {
    engine::audio::WavWriteOptions options;
    options.sample_format = engine::audio::WavSampleFormat::float32;
    engine::audio::write_wav(path, 16000, 1, samples, options);
}

}  // namespace

TEST(BatchInputs, SourcesPresentAndChosen) {
    corvel::cli::reset_known_args_for_testing();
    cli_test::Argv none({"--text", "x"});
    EXPECT_FALSE(has_batch_input(none.argc(), none.argv()));
    cli_test::Argv one({"--batch-audio-dir", "d"});
    EXPECT_TRUE(has_batch_input(one.argc(), one.argv()));
    EXPECT_TRUE(batch_of({"--text", "x"}).requests.empty());
    // Checked before either source is opened (neither exists).
    EXPECT_EQ(error_of({"--batch-text-file", "/absent/a.txt", "--batch-audio-dir", "/absent/dir"}),
              "choose only one of --request-sequence, --batch-text-file, --batch-text-dir, or --batch-audio-dir");
    EXPECT_EQ(error_of({"--request-sequence", "/absent/s.json", "--batch-text-dir", "/absent"}),
              "choose only one of --request-sequence, --batch-text-file, --batch-text-dir, or --batch-audio-dir");
}

TEST(BatchInputs, TextFileLines) {
    audio_test::ScratchDir scratch;
    const auto file = scratch / "lines.txt";
    rt::TaskRequest base;
    base.text_input = rt::Transcript{"from --text", ""};
    base.options["seed"] = "3";
    struct Case {
        const char * name;
        std::string bytes;
        std::vector<std::string> ids;
        std::vector<std::string> texts;
    } cases[] = {
        {"skipped empty line, no final newline", "a\n\nb\nc", {"line_1", "line_3", "line_4"}, {"a", "b", "c"}},
        {"CR LF", "one\r\ntwo\r\n\r\nthree\r\n", {"line_1", "line_2", "line_4"}, {"one", "two", "three"}},
        {"blanks stay", "   \n x  y \n", {"line_1", "line_2"}, {"   ", " x  y "}},
        {"lone CR", "\r\n\rz\n", {"line_2"}, {"\rz"}},
    };
    for (const auto & c : cases) {
        audio_test::write_bytes(file, c.bytes);
        const auto batch = batch_of({"--batch-text-file", file.string(), "--language", "fr"}, base);
        EXPECT_EQ(ids_of(batch), c.ids) << c.name;
        EXPECT_EQ(texts_of(batch), c.texts) << c.name;
        for (const auto & item : batch.requests) {
            EXPECT_EQ(item.request.text_input->language, "fr") << c.name;
            EXPECT_EQ(item.request.options, base.options) << c.name;
        }
    }
    audio_test::write_bytes(file, "\n\r\n\n");
    EXPECT_EQ(error_of({"--batch-text-file", file.string()}), "--batch-text-file contains no non-empty requests");
    EXPECT_EQ(error_of({"--batch-text-file", (scratch / "absent").string()}),
              "failed to open --batch-text-file: " + (scratch / "absent").string() + ": No such file or directory");
    EXPECT_EQ(error_of({"--batch-text-file", scratch.path().string()}),
              "--batch-text-file is not a regular file: " + scratch.path().string());
    std::filesystem::resize_file(file, kMaxBatchTextBytes + 1);
    EXPECT_EQ(error_of({"--batch-text-file", file.string()}),
              "--batch-text-file is larger than 67108864 bytes: " + file.string());
}

TEST(BatchInputs, TextDirectoryDocuments) {
    audio_test::ScratchDir scratch;
    const auto dir = scratch / "docs";
    std::filesystem::create_directories(dir / "sub.txt");  // a directory: not a document
    audio_test::write_bytes(dir / "notes.TXT", "  first\tline\n\nsecond  ");
    audio_test::write_bytes(dir / "a.json", "\"hello   world\\n\"");
    audio_test::write_bytes(dir / "b.json", R"({"text": "  x  "})");
    audio_test::write_bytes(dir / "c.json", R"({"input": 5, "text": "t"})");
    audio_test::write_bytes(dir / "d.Md", "caf\xc3\xa9\xc2\xa0" "au lait\n");
    audio_test::write_bytes(dir / "e.json", R"({"input": "in", "text": "t"})");
    audio_test::write_bytes(dir / "Z.md", "zed");
    audio_test::write_bytes(dir / "readme", "ignored");
    audio_test::write_bytes(dir / "x.wave", "ignored");
    std::filesystem::create_symlink(dir / "b.json", dir / "link.json");
    const auto batch = batch_of({"--batch-text-dir", dir.string()});
    // Byte-wise name order: upper-case Z sorts before lower-case a.
    EXPECT_EQ(ids_of(batch), (std::vector<std::string>{"Z", "a", "b", "c", "d", "e", "link", "notes"}));
    EXPECT_EQ(texts_of(batch), (std::vector<std::string>{"zed", "hello world", "x", "t", "caf\xc3\xa9\xc2\xa0" "au lait",
                                                         "in", "x", "first line second"}));
    EXPECT_EQ(normalize_text_as_paragraph(" \t\v\f\r\n "), "");
    EXPECT_EQ(supported_text_batch_extensions(), ".txt, .md, .json");
}

TEST(BatchInputs, TextDirectoryRefusals) {
    audio_test::ScratchDir scratch;
    const auto dir = scratch / "docs";
    std::filesystem::create_directories(dir);
    EXPECT_EQ(error_of({"--batch-text-dir", dir.string()}),
              "--batch-text-dir contains no supported text files (.txt, .md, .json): " + dir.string());
    EXPECT_EQ(error_of({"--batch-text-dir", (scratch / "absent").string()}),
              "--batch-text-dir must be an existing directory: " + (scratch / "absent").string());
    audio_test::write_bytes(dir / "n.json", "5");
    EXPECT_EQ(error_of({"--batch-text-dir", dir.string()}),
              "--batch-text-dir JSON file requires a string root, input, or text: " + (dir / "n.json").string());
    std::filesystem::remove(dir / "n.json");
    audio_test::write_bytes(dir / "w.txt", " \n\t ");
    EXPECT_EQ(error_of({"--batch-text-dir", dir.string()}),
              "--batch-text-dir file contains no non-whitespace text: " + (dir / "w.txt").string());
    std::filesystem::remove(dir / "w.txt");
    ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
    audio_test::write_bytes(dir / "ok.txt", "fine");
    // A FIFO is not listed as a document (not a regular file): only ok.
    EXPECT_EQ(ids_of(batch_of({"--batch-text-dir", dir.string()})), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(audio_test::error_message([&] { read_plain_text_batch_file(dir / "pipe.txt"); }),
              "batch text file is not a regular file: " + (dir / "pipe.txt").string());
}

TEST(BatchInputs, AudioDirectoryRoles) {
    audio_test::ScratchDir scratch;
    const auto dir = scratch / "clips";
    std::filesystem::create_directories(dir);
    write_float_wav(dir / "y.wav", {0.25f});
    write_float_wav(dir / "x.WAV", {0.5f, 0.75f});
    audio_test::write_bytes(dir / "z.mp3", "not read");
    rt::TaskRequest base;
    base.voice_condition.emplace().reference.emplace().voice_id = "alice";
    base.voice_condition->style.emplace().emotion = "calm";
    auto batch = batch_of({"--batch-audio-dir", dir.string()}, base, "voice_ref");
    EXPECT_EQ(ids_of(batch), (std::vector<std::string>{"x", "y"}));
    for (const auto & item : batch.requests) {
        const auto & reference = item.request.voice_condition->reference;
        EXPECT_EQ(reference->voice_id, "alice");
        EXPECT_EQ(item.request.voice_condition->style->emotion, "calm");
        ASSERT_TRUE(reference->audio);
        EXPECT_FALSE(item.request.audio_input);
    }
    EXPECT_EQ(batch.requests[0].request.voice_condition->reference->audio->samples, (std::vector<float>{0.5f, 0.75f}));

    batch = batch_of({"--batch-audio-dir", dir.string()});
    EXPECT_EQ(batch.requests[1].request.audio_input->samples, (std::vector<float>{0.25f}));
    batch = batch_of({"--batch-audio-dir", dir.string()}, {}, "style_ref");
    EXPECT_EQ(batch.requests[0].request.options.at("style_ref"), (dir / "x.WAV").string());

    rt::TaskRequest with_style;
    with_style.options["style_ref"] = "/other.wav";
    EXPECT_EQ(error_of({"--batch-audio-dir", dir.string()}, with_style, "style_ref"),
              "conflicting request option value for style_ref");
    EXPECT_EQ(error_of({"--batch-audio-dir", dir.string()}, {}, "voice"),
              "--batch-audio-role must be audio, voice_ref, source_audio, target_voice, prosody_ref, or style_ref");
    const auto empty = scratch / "empty";
    std::filesystem::create_directories(empty);
    EXPECT_EQ(error_of({"--batch-audio-dir", empty.string()}, {}, "voice"),
              "--batch-audio-dir contains no .wav files: " + empty.string());
    EXPECT_EQ(error_of({"--batch-audio-dir", (dir / "y.wav").string()}),
              "--batch-audio-dir must be an existing directory: " + (dir / "y.wav").string());
    // A WAV larger than any RIFF file is refused by name before it is read.
    audio_test::write_bytes(dir / "huge.wav", "RIFF");
    std::filesystem::resize_file(dir / "huge.wav", (uint64_t(1) << 32) + 1);
    EXPECT_EQ(error_of({"--batch-audio-dir", dir.string()}),
              "WAV input is larger than 4294967296 bytes: " + (dir / "huge.wav").string());
}

}  // namespace test_batch_inputs
