// The raw PCM reader: decoded values against known values and the bit
// patterns themselves, whole frames with a frame cut by a chunk boundary
// carried into the next chunk (channels never swap), the end of input, and
// the refusals (format names, non-positive formats, non-finite floats, a
// failing read).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/common/pcm_stream.h"
#include "audio_test_util.h"

namespace test_pcm_stream {

using namespace corvel::app;

namespace {

// Takes ints so that values above 0x7f can be listed in braces without a narrowing error. char(v)
// keeps the low eight bits, so 0x80 becomes the single byte 0x80 whether or not char is signed.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += char(v);
    return out;
}

// Every read of `count` samples until the reader reports the end.
std::vector<std::vector<float>> read_all(AudioChunkStream & stream, int64_t count, std::vector<bool> * more = nullptr) {
    std::vector<std::vector<float>> blocks;
    std::vector<float> out;
    // The block is stored before the result is tested, so the call that returns false is recorded
    // too. The number of blocks is therefore the number of reads, and the last block holds
    // whatever the final read delivered, possibly nothing.
    for (bool again = true; again;) {
        again = stream.read_chunk(count, out);
        blocks.push_back(out);
        if (more) more->push_back(again);
    }
    return blocks;
}

}  // namespace

// The scale is 1/32768, which makes the range lopsided: 0x8000 is exactly -1, while 0x7fff stays
// one step below +1. Bytes 00 40 form 0x4000 = 16384, and 16384 / 32768 = 0.5. Dividing by a power
// of two is exact here, so the comparisons need no tolerance.
TEST(PcmStream, S16DecodesKnownValues) {
    struct Case {
        const char * name;
        std::string le;
        float value;
    } cases[] = {
        {"most negative", bytes({0x00, 0x80}), -1.0f},
        {"most positive", bytes({0xff, 0x7f}), 32767.0f / 32768.0f},
        {"zero", bytes({0x00, 0x00}), 0.0f},
        {"one step", bytes({0x01, 0x00}), 1.0f / 32768.0f},
        {"minus one step", bytes({0xff, 0xff}), -1.0f / 32768.0f},
        {"high byte only", bytes({0x00, 0x40}), 0.5f},
    };
    for (const auto & c : cases) {
        // Each case goes through the bare decoder first and then through a whole stream, so a
        // failure in the second check alone points at the reading and not at the arithmetic.
        EXPECT_EQ(decode_s16le(reinterpret_cast<const unsigned char *>(c.le.data())), c.value) << c.name;
        std::istringstream in(c.le);
        auto stream = make_pcm_chunk_stream(in, {16000, 1}, PcmSampleFormat::s16le);
        std::vector<float> out;
        // Four samples are asked for and one exists. The read returns false and still delivers
        // that sample, so a caller has to use the output before it acts on the result.
        EXPECT_FALSE(stream.read_chunk(4, out)) << c.name;
        EXPECT_EQ(out, std::vector<float>{c.value}) << c.name;
    }
}

TEST(PcmStream, ShortLastReadKeepsWholeFramesOnly) {
    // A frame is 2 channels of 2 bytes, 4 bytes in all. 1000 bytes are 250 whole frames, 1001
    // leave one byte over, and 1003 leave three, which is a complete left sample and half of a
    // right one. Reading 512 samples would take 1024 bytes, so all three sizes end short.
    for (size_t size : {1000u, 1001u, 1003u}) {
        std::string data(size, '\0');
        // Stepping by 7 modulo 256 repeats only after 256 bytes, so a result shifted by a byte or
        // a sample would not match.
        for (size_t i = 0; i < size; ++i) data[i] = char(i * 7);
        std::istringstream in(data);
        auto stream = make_pcm_chunk_stream(in, {16000, 2}, PcmSampleFormat::s16le);
        std::vector<float> out;
        EXPECT_FALSE(stream.read_chunk(512, out)) << size;
        ASSERT_EQ(out.size(), 500u) << size;  // 250 frames; the bytes of a partial frame are dropped
        for (size_t i = 0; i < out.size(); ++i) {
            const auto * p = reinterpret_cast<const unsigned char *>(data.data() + 2 * i);
            // The expected value is worked out here and not with decode_s16le, so a fault in the
            // decoder can't hide itself. The cast to int16_t restores the sign of the 0..65535
            // value built from the two bytes.
            ASSERT_EQ(out[i], float(int16_t(p[0] | p[1] << 8)) / 32768.0f) << i;
        }
        // The vector still holds 500 samples from the first read. A read past the end must clear
        // it, or a caller would process the last block twice.
        EXPECT_FALSE(stream.read_chunk(512, out));  // nothing after the end
        EXPECT_TRUE(out.empty());
    }
}

TEST(PcmStream, FullReadsReportMoreAndTheEmptyReadEnds) {
    // 2048 bytes are 1024 samples, exactly two reads of 512. The second read is full and so
    // reports more, although nothing is left; only the third, empty read reveals the end. Callers
    // must accept an empty last block.
    std::istringstream in(std::string(2048, '\x01'));
    auto stream = make_pcm_chunk_stream(in, {16000, 1}, PcmSampleFormat::s16le);
    std::vector<bool> more;
    const auto blocks = read_all(stream, 512, &more);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].size(), 512u);
    EXPECT_EQ(blocks[1].size(), 512u);
    EXPECT_TRUE(blocks[2].empty());
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
}

// Frames of three channels holding (i, 1000 + i, 2000 + i) read with counts
// that end inside a frame: every block starts on channel 0 and the samples
// are the input's, in order.
TEST(PcmStream, FrameCutByAChunkBoundaryStartsTheNextChunk) {
    constexpr int kFrames = 301;
    std::string data;
    std::vector<float> expected;
    for (int i = 0; i < kFrames; ++i) {
        for (int ch = 0; ch < 3; ++ch) {
            // The channels hold 0..300, 1000..1300 and 2000..2300. These ranges don't overlap and
            // fit in int16_t, so a value alone tells its channel.
            const int16_t v = int16_t(ch * 1000 + i);
            data += char(v & 0xff);
            data += char((v >> 8) & 0xff);
            expected.push_back(float(v) / 32768.0f);
        }
    }
    // A count of 3 is one frame; 4 and 5 end inside the second frame, and 7 is one sample past two
    // frames. 512 is 170 frames and two samples, and 1000 exceeds the 903 samples of the whole
    // input.
    for (int64_t count : {3, 4, 5, 7, 512, 1000}) {
        std::istringstream in(data);
        auto stream = make_pcm_chunk_stream(in, {8000, 3}, PcmSampleFormat::s16le);
        std::vector<float> joined;
        for (const auto & block : read_all(stream, count)) {
            // With a count of 4, a block can hold 3 samples at most: the count is an upper limit,
            // rounded down to whole frames.
            ASSERT_EQ(block.size() % 3, 0u) << count;
            ASSERT_LE(int64_t(block.size()), count) << count;
            // The closing read may be empty, as with a count of 3, which divides the 903 samples
            // evenly. block[0] would then be out of bounds.
            if (!block.empty()) {
                ASSERT_LT(block[0], 1000.0f / 32768.0f) << "block starts off channel 0, count " << count;
            }
            joined.insert(joined.end(), block.begin(), block.end());
        }
        // The checks on single blocks would pass if a whole frame were lost or repeated between
        // reads. Comparing the joined samples catches that.
        EXPECT_EQ(joined, expected) << count;
    }
}

// The patterns include negative zero and subnormals. A conversion that flushes tiny values to
// zero, or arithmetic that loses the sign of zero, would change their bits.
TEST(PcmStream, F32KeepsEveryFiniteBitPattern) {
    std::vector<uint32_t> patterns = {0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu, 0x3f800000u,
                                      0x7f7fffffu, 0xff7fffffu, 0x3eaaaaabu, 0x00800000u, 0xc2c80000u};
    std::string data;
    for (uint32_t bits : patterns) {
        // Shifting out the low byte first gives little-endian data whatever the byte order of the
        // host.
        for (int b = 0; b < 4; ++b) data += char((bits >> (8 * b)) & 0xff);
    }
    std::istringstream in(data);
    auto stream = make_pcm_chunk_stream(in, {16000, 1}, PcmSampleFormat::f32le);
    std::vector<float> out;
    EXPECT_FALSE(stream.read_chunk(64, out));
    ASSERT_EQ(out.size(), patterns.size());
    for (size_t i = 0; i < out.size(); ++i) {
        uint32_t bits;
        // Bits are compared because -0.0f == 0.0f holds for floats and would hide a lost sign.
        // memcpy reads them without breaking the aliasing rules.
        std::memcpy(&bits, &out[i], 4);
        EXPECT_EQ(bits, patterns[i]) << i;
    }
}

TEST(PcmStream, NonFiniteF32IsRefusedWithItsPosition) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        std::vector<float> values = {0.5f, -0.5f, 0.25f, 0.0f, 0.0f};
        // The bad value is at index 4, counted from zero. Two reads of two samples use up indexes
        // 0 to 3, so it is the first sample of the third read. The message must still say 4: the
        // position counts from the start of the input, not of the chunk.
        values[4] = bad;
        std::string data(reinterpret_cast<const char *>(values.data()), values.size() * 4);
        std::istringstream in(data);
        auto stream = make_pcm_chunk_stream(in, {16000, 1}, PcmSampleFormat::f32le);
        std::vector<float> out;
        EXPECT_TRUE(stream.read_chunk(2, out));
        EXPECT_TRUE(stream.read_chunk(2, out));
        EXPECT_EQ(audio_test::error_message([&] { stream.read_chunk(2, out); }),
                  "raw PCM f32le input holds a non-finite sample at sample 4");
    }
}

TEST(PcmStream, FormatsAndRefusals) {
    EXPECT_EQ(parse_pcm_sample_format("s16le"), PcmSampleFormat::s16le);
    EXPECT_EQ(parse_pcm_sample_format("f32le"), PcmSampleFormat::f32le);
    EXPECT_EQ(to_string(PcmSampleFormat::s16le), "s16le");
    EXPECT_EQ(to_string(PcmSampleFormat::f32le), "f32le");
    // Names match exactly: other letter case, a shortened form, an alias and the empty name are
    // all refused, and the message quotes the name as given.
    for (const char * name : {"S16LE", "F32le", "s16", "pcm16", ""}) {
        EXPECT_EQ(audio_test::error_message([&] { parse_pcm_sample_format(name); }),
                  std::string("unsupported raw PCM sample format '") + name + "' (expected s16le or f32le)");
    }
    std::istringstream in("");
    // A bad format is refused when the stream is made, before any read.
    for (AudioStreamFormat format : {AudioStreamFormat{16000, 0}, AudioStreamFormat{0, 1}, AudioStreamFormat{-1, 2}}) {
        EXPECT_EQ(audio_test::error_message([&] { make_pcm_chunk_stream(in, format, PcmSampleFormat::s16le); }),
                  "raw PCM input requires a positive sample rate and channel count");
    }
    auto stream = make_pcm_chunk_stream(in, {16000, 2}, PcmSampleFormat::s16le);
    std::vector<float> out;
    EXPECT_EQ(audio_test::error_message([&] { stream.read_chunk(0, out); }), "raw PCM read requires a positive sample count");
    // One sample can't hold a frame of two channels. Returning an empty block instead would look
    // like the end of the input, so the request itself is an error.
    EXPECT_EQ(audio_test::error_message([&] { stream.read_chunk(1, out); }),
              "raw PCM read of 1 samples is shorter than one frame of 2 channels");
}

// A pipe delivering its bytes a few at a time still fills every chunk:
// only the end of input makes a read short.
TEST(PcmStream, DescriptorReadsWaitForWholeChunks) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // 3000 bytes are 1500 samples: 512 + 512 + 476.
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i);
    // Writes of 7 bytes, an odd size, split samples as well as chunks. When the loop ends, the
    // thread closes the write end, which is what gives the reader its end of input; with that end
    // still open, the last read would wait forever.
    std::thread writer([&] {
        for (size_t at = 0; at < data.size(); at += 7) {
            const size_t n = std::min<size_t>(7, data.size() - at);
            if (::write(fds[1], data.data() + at, n) != ssize_t(n)) break;
            // A pause after each hundredth write gives the reader time to find the pipe empty in
            // the middle of a chunk.
            if (at % 700 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fds[1]);
    });
    auto stream = make_pcm_chunk_stream(fds[0], {16000, 1}, PcmSampleFormat::s16le);
    std::vector<bool> more;
    const auto blocks = read_all(stream, 512, &more);
    writer.join();
    ::close(fds[0]);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].size(), 512u);
    EXPECT_EQ(blocks[1].size(), 512u);
    EXPECT_EQ(blocks[2].size(), 476u);
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    // The last sample is made of bytes 182 and 183, that is 0xb7b6 or -18506. The uint8_t casts
    // matter: a signed char above 0x7f would be sign-extended and overwrite the high byte in the
    // OR.
    EXPECT_EQ(blocks[2].back(), float(int16_t(uint8_t(data[2998]) | uint8_t(data[2999]) << 8)) / 32768.0f);
}

// A failing read fails the run instead of passing for the end of input.
TEST(PcmStream, ReadErrorsAreReported) {
    audio_test::ScratchDir scratch;
    // Opening a directory read-only succeeds, but read() on it fails with EISDIR, which gives a
    // real descriptor whose first read is an error.
    const int dir = ::open(scratch.path().c_str(), O_RDONLY);
    ASSERT_GE(dir, 0);
    auto stream = make_pcm_chunk_stream(dir, {16000, 1}, PcmSampleFormat::s16le);
    std::vector<float> out;
    EXPECT_EQ(audio_test::error_message([&] { stream.read_chunk(512, out); }),
              "failed reading PCM from standard input: Is a directory");
    ::close(dir);

    // An istream catches what its buffer throws during a read and only sets badbit. The text
    // "device gone" is lost on the way, so the expected message has the general words "stream
    // error".
    struct Failing : std::streambuf {
        int_type underflow() override { throw std::runtime_error("device gone"); }
    } failing;
    std::istream in(&failing);
    auto from_stream = make_pcm_chunk_stream(in, {16000, 1}, PcmSampleFormat::s16le);
    EXPECT_EQ(audio_test::error_message([&] { from_stream.read_chunk(512, out); }),
              "failed reading PCM from standard input: stream error");
}

}  // namespace test_pcm_stream
