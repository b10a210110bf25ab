// VAD chunk options from the command line (seconds to frames) and the chunk
// file's exact text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/common/cli_args.h"
#include "app/common/tests/cli_test_argv.h"
#include "app/common/vad_chunks.h"
#include "audio_test_util.h"

namespace test_vad_chunks {

using namespace corvel::cli;
namespace rt = engine::runtime;

namespace {

using cli_test::Argv;

std::string read_file(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(VadChunks, OptionsFromTheCommandLine) {
    Argv none({});
    const auto defaults = vad_chunk_options_from_cli(none.argc(), none.argv(), 16000);
    EXPECT_EQ(defaults.max_chunk_samples, 720000);
    EXPECT_EQ(defaults.merge_gap_samples, 8000);
    EXPECT_EQ(defaults.padding_samples, 4000);

    Argv zeros({"--vad-chunk-merge-gap-seconds", "0", "--vad-chunk-padding-seconds", "0",
                "--vad-chunk-max-seconds", "0.0000625"});  // exactly one frame at 16 kHz
    const auto small = vad_chunk_options_from_cli(zeros.argc(), zeros.argv(), 16000);
    EXPECT_EQ(small.max_chunk_samples, 1);
    EXPECT_EQ(small.merge_gap_samples, 0);
    EXPECT_EQ(small.padding_samples, 0);

    struct Case {
        std::vector<std::string> args;
        int32_t rate;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--vad-chunk-max-seconds", "0"}, 16000, "--vad-chunk-max-seconds must be positive"},
        {{"--vad-chunk-max-seconds", "0.00001"}, 16000, "--vad-chunk-max-seconds must be positive"},
        // the range is read with the number, before any conversion
        {{"--vad-chunk-padding-seconds", "-0.1"}, 16000, "--vad-chunk-padding-seconds -0.1 is outside 0 to 1000000"},
        {{"--vad-chunk-merge-gap-seconds", "-1"}, 16000, "--vad-chunk-merge-gap-seconds -1 is outside 0 to 1000000"},
        {{}, 0, "VAD chunk planning requires a positive audio sample rate"},
    };
    for (const auto & c : cases) {
        Argv a(c.args);
        try {
            vad_chunk_options_from_cli(a.argc(), a.argv(), c.rate);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error & error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    EXPECT_EQ(seconds_to_samples(0.5, 3, "--x"), 2);  // 1.5 rounds away from zero
}

TEST(VadChunks, FileText) {
    audio_test::ScratchDir scratch;
    rt::AudioBuffer audio{1000, 2, std::vector<float>(2000)};  // 1000 frames
    rt::TaskResult result;
    testing::internal::CaptureStdout();
    write_vad_chunks_output(result, audio, scratch / "sub" / "empty.json", {100, 0, 0});
    result.speech_segments = {{100, 200, 0.9f, ""}, {250, 300, 0.8f, ""}};
    write_vad_chunks_output(result, audio, scratch / "two.json", {1000, 20, 10});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(scratch / "sub" / "empty.json"), "[]");
    EXPECT_EQ(read_file(scratch / "two.json"),
              "[{\"index\":0,\"start_sample\":90,\"end_sample\":210},{\"index\":1,\"start_sample\":240,"
              "\"end_sample\":310}]");
    EXPECT_EQ(printed, "vad_chunks_out=" + (scratch / "sub" / "empty.json").string() + "\nvad_chunks_out=" +
                           (scratch / "two.json").string() + "\n");

    rt::AudioBuffer odd{1000, 2, std::vector<float>(3)};
    EXPECT_THROW(write_vad_chunks_output(result, odd, scratch / "x.json", {100, 0, 0}), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(scratch / "x.json"));
}

}  // namespace test_vad_chunks
