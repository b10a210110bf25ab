// The output stage's pure pieces: safe names, artifact extensions, the words
// JSON and the metrics lines (captured from standard output), plus the
// single-output refusal that must write nothing, and every file writer over
// outputs that are links, devices and FIFOs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>

#include "app/common/result_output.h"
#include "audio_test_util.h"

namespace test_result_output {

using namespace corvel::app;
namespace rt = engine::runtime;

TEST(ResultOutput, SafeOutputNames) {
    // Spaces, slashes and dots become underscores, so a name can't add a directory or an
    // extension. The replacement works on bytes: "é" takes two bytes in UTF-8 and gives two
    // underscores. An empty name becomes "request", since a file needs some name.
    const std::pair<const char *, const char *> cases[] = {
        {"a b/c.wav", "a_b_c_wav"}, {"take-2", "take-2"}, {"", "request"}, {"x_y", "x_y"}, {"é", "__"}};
    for (const auto & [in, out] : cases) EXPECT_EQ(safe_output_name(in), out) << in;
}

TEST(ResultOutput, ArtifactExtensions) {
    struct Case {
        rt::ArtifactKind kind;
        rt::StringMap metadata;
        const char * extension;
    };
    // For MIDI the kind decides, and the metadata is ignored. A custom artifact uses its
    // "extension" entry, with the dot added if it is missing, and falls back to .json when the
    // entry is absent or empty.
    const Case cases[] = {
        {rt::ArtifactKind::Midi, {{"extension", "npy"}}, ".mid"},
        {rt::ArtifactKind::Custom, {}, ".json"},
        {rt::ArtifactKind::Custom, {{"extension", ""}}, ".json"},
        {rt::ArtifactKind::Custom, {{"extension", "npy"}}, ".npy"},
        {rt::ArtifactKind::Custom, {{"extension", ".bin"}}, ".bin"},
    };
    for (const auto & c : cases) {
        rt::VoiceArtifact artifact;
        artifact.kind = c.kind;
        artifact.metadata = c.metadata;
        EXPECT_EQ(artifact_extension(artifact), c.extension);
    }
}

TEST(ResultOutput, WordsJsonAndPrintableValues) {
    EXPECT_EQ(word_timestamps_to_json({}), "[]");
    // JSON has no NaN, so a confidence that isn't a number is written as null to keep the document
    // valid.
    EXPECT_EQ(word_timestamps_to_json({{10, 20, "a\"b", std::nanf("")}}),
              "[{\"start_sample\":10,\"end_sample\":20,\"word\":\"a\\\"b\",\"confidence\":null}]");
    // The literal is split after \x01 because a hex escape takes all the hex digits that follow,
    // and the "e" would become part of it. Control characters are escaped to keep the value on one
    // line, while the backslash at the end passes through as it is.
    EXPECT_EQ(printable_value("a\nb\rc\td\x01" "e\\"), "a\\nb\\rc\\td\\x01e\\");
}

TEST(ResultOutput, MetricsLines) {
    struct Case {
        const char * name;
        rt::TaskResult result;
        std::optional<AudioMetricsInfo> input;
        double wall_ms;
        std::string expected;
    };
    // 1600 samples on 2 channels are 800 frames, and 800 / 8000 is 0.1 s.
    rt::AudioBuffer stereo{8000, 2, std::vector<float>(1600)};  // 100 ms
    rt::TaskResult with_audio;
    with_audio.audio = stereo;
    rt::TaskResult two_outputs;
    two_outputs.audio_outputs = {{"a", stereo, {}}, {"b", stereo, {}}};
    // rtf is wall time over audio time and x_realtime its inverse: 50 ms for 100 ms of audio gives
    // 0.5 and 2. A ratio that would divide by zero is left out: x_realtime at zero wall time, and
    // both when the audio has no length. With two outputs there is no single output duration, so
    // the input's is used, or none.
    const std::vector<Case> cases = {
        {"output audio", with_audio, std::nullopt, 50.0,
         "m.wall_ms=50\nm.audio_duration_ms=100\nm.rtf=0.5\nm.x_realtime=2\nm.audio_duration_source=output\n"
         "m.sample_rate=8000\nm.channels=2\n"},
        {"two outputs, no input", two_outputs, std::nullopt, 5.0, "m.wall_ms=5\n"},
        {"input audio", two_outputs, AudioMetricsInfo{16000, 1, 32000}, 4000.0,
         "m.wall_ms=4000\nm.audio_duration_ms=2000\nm.rtf=2\nm.x_realtime=0.5\nm.audio_duration_source=input\n"
         "m.sample_rate=16000\nm.channels=1\n"},
        {"zero wall time", with_audio, std::nullopt, 0.0,
         "m.wall_ms=0\nm.audio_duration_ms=100\nm.rtf=0\nm.audio_duration_source=output\nm.sample_rate=8000\n"
         "m.channels=2\n"},
        {"no channels", rt::TaskResult{}, AudioMetricsInfo{16000, 0, 100}, 1.0,
         "m.wall_ms=1\nm.audio_duration_ms=0\nm.audio_duration_source=input\nm.sample_rate=16000\nm.channels=0\n"},
    };
    for (const auto & c : cases) {
        testing::internal::CaptureStdout();
        emit_task_metrics(c.result, c.input, c.wall_ms, "m");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.name;
    }
}

TEST(ResultOutput, EmptyResultAndRefusedSingleOutputWriteNothing) {
    audio_test::ScratchDir scratch;
    testing::internal::CaptureStdout();
    // All the output paths are set but the result is empty, so nothing should be created for them.
    // The check for an empty directory at the end covers this call too, as both share the scratch
    // directory.
    emit_task_result({}, scratch / "o.wav", scratch / "d", scratch / "d", scratch / "s.json", std::nullopt,
                     std::nullopt, {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    rt::TaskResult two;
    // Two named outputs can't both go to the one file o.wav.
    two.audio_outputs = {{"a", {8000, 1, {0.f}}, {}}, {"b", {8000, 1, {0.f}}, {}}};
    testing::internal::CaptureStdout();
    EXPECT_THROW(emit_task_result(two, scratch / "o.wav", scratch / "d", std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, {}),
                 std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Not even the directory "d" may exist, which shows that the refusal comes before any output
    // is prepared and not after the first file.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST(ResultOutput, FailedJsonWriteFailsTheRun) {
    audio_test::ScratchDir scratch;
    std::filesystem::create_directories(scratch / "taken.json");  // a directory where the file should go
    rt::TaskResult result;
    // One segment is needed: with an empty result there would be nothing to write, and the blocked
    // path would go unnoticed.
    result.speech_segments = {{0, 1, 0.5f, ""}};
    testing::internal::CaptureStdout();
    EXPECT_THROW(emit_task_result(result, std::nullopt, std::nullopt, std::nullopt, scratch / "taken.json",
                                  std::nullopt, std::nullopt, {}),
                 std::exception);
    // Nothing is printed about an output that was not written, so a script reading standard output
    // isn't told of a missing file.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Each file writer of the output stage over outputs that are not plain
// files: a link keeps pointing at the file it names, which is replaced
// whole; a device stays a device, written in place, and its write error
// (ENOSPC from the full device) fails the run; a FIFO's reader gets the
// bytes a plain file would hold.
TEST(HostileOutputs, LinksDevicesAndFifosStayWhatTheyAre) {
    namespace fs = std::filesystem;
    rt::TaskResult segments;
    segments.speech_segments = {{0, 160, 0.5f, ""}};
    rt::TaskResult text;
    text.text_output = rt::Transcript{"hello", "en"};
    rt::VoiceArtifact artifact;
    artifact.payload = {1, 2, 3};
    const rt::AudioBuffer audio{8000, 1, {0.0f, 0.5f}};
    // Gives writers with different parameters one shape, so the same checks run on each. The
    // lambdas capture the results above by reference, so those must live as long as the table.
    struct Writer {
        const char * name;
        std::function<void(const fs::path &)> write;
        std::string failure;  // the words of a failed write
    };
    const Writer writers[] = {
        {"segments",
         [&](const fs::path & p) {
             emit_task_result(segments, std::nullopt, std::nullopt, std::nullopt, p, std::nullopt, std::nullopt, {});
         },
         "failed to write segments output"},
        {"wav", [&](const fs::path & p) { write_wav_output(p, audio, {}); }, "failed to write WAV output"},
        {"artifact", [&](const fs::path & p) { write_artifact_output(p, artifact); }, "failed to write artifact output"},
        {"text", [&](const fs::path & p) { write_text_output(text, p, "text_out"); }, "failed to write text output"},
    };
    for (const Writer & w : writers) {
        SCOPED_TRACE(w.name);
        audio_test::ScratchDir dir;
        // Some writers may report on standard output. The text is captured to keep it out of the
        // test log and is dropped at the end of the round.
        testing::internal::CaptureStdout();
        w.write(dir / "plain");
        // The bytes of the plain file are the yardstick for the link and the FIFO below.
        const std::string bytes = audio_test::read_bytes(dir / "plain");

        fs::create_directory(dir / "real");
        audio_test::write_bytes(dir / "real" / "t", "old");
        // A relative link target is resolved from the directory of the link, so the working
        // directory of the test plays no part.
        fs::create_symlink("real/t", dir / "link");
        w.write(dir / "link");
        EXPECT_TRUE(fs::is_symlink(dir / "link"));
        EXPECT_EQ(audio_test::read_bytes(dir / "real" / "t"), bytes);
        // Only "t" may remain in the target directory. A temporary file left behind by the
        // replacement would make the count 2.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);

        // 1 and 7 are the Linux major and minor numbers of the full device, on which writes fail
        // with ENOSPC. The error has to reach the caller with the path and the system's reason.
        const fs::path full = audio_test::device_node(dir, "full", 1, 7);
        EXPECT_EQ(audio_test::error_message([&] { w.write(full); }),
                  w.failure + ": " + full.string() + ": No space left on device");
        // The failed write must not have removed the node or put a regular file in its place.
        EXPECT_TRUE(fs::is_character_file(full));

        ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
        {
            // Opening a FIFO for writing normally waits until a reader has it open, so the reader
            // is set up before the writer runs.
            audio_test::FifoReader reader(dir / "pipe");
            w.write(dir / "pipe");
            EXPECT_EQ(reader.finish(), bytes);
        }
        EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
        // Ends the capture. Only one can be active at a time, so without this the next round could
        // not start its own.
        testing::internal::GetCapturedStdout();
    }
}

}  // namespace test_result_output
