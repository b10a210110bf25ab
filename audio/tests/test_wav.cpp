// WAV reader and writer. The reader is checked against files sox makes in
// every encoding (decoded by sox to 64-bit floats, rounded to float32 by
// numpy) and against edge-case files whose bytes and expected results the
// Python reference writes; the writer byte for byte against fixed examples,
// by soxi, by reading back, and against Python ports of the dither
// generator and the limiter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "dsp_test_util.h"
#include "framework/audio/wav.h"

namespace test_wav {

using namespace engine::audio;
using audio_test::error_message;
using audio_test::read_bytes;
using audio_test::ScratchDir;
using audio_test::split_lines;
using dsp_test::arg;
using dsp_test::read_raw;
using dsp_test::reference;
using dsp_test::write_raw;

namespace {

// Empty fields between separators are kept, so field positions in a manifest line stay fixed:
// "a||b" gives "a", "", "b". An empty field after a final separator is dropped, and an empty
// string gives no fields at all.
std::vector<std::string> split(const std::string & s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

// Compares bit patterns instead of values: a NaN matches only the same NaN, and 0.0 does not match
// -0.0. A failed ASSERT returns from this helper alone, so the calling test goes on to its next
// manifest line.
void expect_same_floats(const std::vector<float> & got, const std::vector<float> & want, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i], 4), 0) << what << " sample " << i << ": " << got[i] << " vs " << want[i];
    }
}

}  // namespace

// The Python reference fills the folder and describes it in manifest.txt, one line for each read:
// name, road, result, then either the error message or the sample rate and channel count. The road
// "mem" reads from a buffer, anything else reads from the path.
TEST(WavReader, EdgeCasesFromPythonBytes) {
    ScratchDir dir;
    reference("wav-cases " + arg(dir.path()));
    const auto lines = split_lines(read_bytes(dir / "manifest.txt"));
    // Without this floor, an empty or cut-off manifest would let the loop below pass with little
    // or nothing checked.
    ASSERT_GT(lines.size(), 40u);
    for (const std::string & line : lines) {
        const auto f = split(line, '|');
        const std::string name = f[0];
        const bool memory = f[1] == "mem";
        const std::string bytes = read_bytes(dir / (name + ".wav"));
        // Reading is deferred in a lambda so that the error branch can catch what it throws. The
        // two calls pick different overloads: the string_view one sees bytes alone, the path one
        // also knows the file's name.
        auto read = [&]() { return memory ? read_wav_f32(std::string_view(bytes)) : read_wav_f32(dir / (name + ".wav")); };
        SCOPED_TRACE(name + " (" + f[1] + ")");
        if (f[2] == "err") {
            EXPECT_EQ(error_message([&] { read(); }), f[3]);
            continue;
        }
        const WavData wav = read();
        EXPECT_EQ(wav.sample_rate, std::stoi(f[3]));
        EXPECT_EQ(wav.channels, std::stoi(f[4]));
        // The expected samples are stored per road, as name.road.f32, so the same WAV bytes may
        // have a different expected result from memory than from a file.
        expect_same_floats(wav.samples, read_raw<float>(dir / (name + "." + f[1] + ".f32")), name);
    }
}

// The reference prints two lines of 256 decimal values, mu-law first and A-law second, with the
// encoded byte as the index. Since a byte has only 256 values, this covers the whole domain of
// both functions.
TEST(WavReader, G711ExpansionsMatchPythonPortForAllBytes) {
    const auto lines = split_lines(reference("g711"));
    ASSERT_EQ(lines.size(), 2u);
    const auto mu = split(lines[0], ' ');
    const auto a = split(lines[1], ' ');
    ASSERT_EQ(mu.size(), 256u);
    ASSERT_EQ(a.size(), 256u);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(mulaw_to_linear(uint8_t(b)), std::stoi(mu[size_t(b)])) << "mu-law byte " << b;
        EXPECT_EQ(alaw_to_linear(uint8_t(b)), std::stoi(a[size_t(b)])) << "A-law byte " << b;
    }
}

TEST(WavReader, DecodesSoxFilesInEveryEncoding) {
    ScratchDir dir;
    reference("sox-fixtures " + arg(dir.path()));
    const auto lines = split_lines(read_bytes(dir / "manifest.txt"));
    // The product is 48 files. An exact count makes the test fail when sox produced fewer
    // fixtures, where the loop would merely check less.
    ASSERT_EQ(lines.size(), 8u * 3u * 2u);
    for (const std::string & line : lines) {
        const auto f = split(line, '|');
        SCOPED_TRACE(f[0]);
        // Each manifest line holds the file name, channel count and sample rate, in that order,
        // which is the reverse of the rate and channels order in the edge-case manifest.
        const WavData wav = read_wav_f32(dir / f[0]);
        EXPECT_EQ(wav.channels, std::stoi(f[1]));
        EXPECT_EQ(wav.sample_rate, std::stoi(f[2]));
        expect_same_floats(wav.samples, read_raw<float>(dir / (f[0] + ".f32")), f[0]);
    }
}

TEST(WavReader, StreamInFailedStateAndMissingFile) {
    std::istringstream in("RIFF");
    // The stream does hold bytes, but its state is already failed before the first read, so the
    // refusal has to come from the state and not from the four bytes.
    in.setstate(std::ios::failbit);
    EXPECT_EQ(error_message([&] { read_wav_f32(static_cast<std::istream &>(in)); }), "could not open WAV input");
    EXPECT_EQ(error_message([] { read_wav_f32(std::filesystem::path("/nonexistent/x.wav")); }),
              "could not open WAV input: /nonexistent/x.wav");
}

// A FIFO, a directory or a device named as a WAV input is refused at once,
// by name: a plain open of a FIFO waits for a writer forever. (The rescuer
// lets a reader that does wait finish with an empty file and fail.)
TEST(HostileWavInput, NonRegularFilesAreRefusedByName) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The target is relative, so it resolves against the link's own folder and reaches the FIFO
    // made above, whatever the working folder is.
    std::filesystem::create_symlink("pipe", dir / "pipe-link.wav");
    std::filesystem::create_directory(dir / "folder.wav");
    audio_test::FifoRescuer rescuer(dir / "pipe");
    for (const std::filesystem::path & p :
         {dir / "pipe", dir / "pipe-link.wav", dir / "folder.wav", std::filesystem::path("/dev/null")}) {
        // The message must carry the path as the caller gave it: for pipe-link.wav it names the
        // link and not the FIFO behind it.
        EXPECT_EQ(error_message([&] { read_wav_f32(p); }), "WAV input is not a regular file: " + p.string());
    }
    // A regular file behind a link is read.
    write_pcm16_wav(dir / "a.wav", 8000, 1, {0.5f});
    std::filesystem::create_symlink("a.wav", dir / "a-link.wav");
    // The writer scales 0.5 by 32767 to 16383.5, a tie that rounds to the even 16384. The reader
    // divides by 32768, so exactly 0.5 comes back.
    EXPECT_EQ(read_wav_f32(dir / "a-link.wav").samples, (std::vector<float>{16384.0f / 32768.0f}));
}

// Outputs that are not plain files: a link keeps pointing at a file that is
// replaced whole; a device or FIFO is written in place, never replaced by a
// regular file, and its write error fails the write.
TEST(HostileWavOutput, LinksDevicesAndFifos) {
    namespace fs = std::filesystem;
    ScratchDir dir;
    const std::vector<float> x = {0.0f, 0.5f, -0.5f, 0.25f};
    write_pcm16_wav(dir / "plain.wav", 8000, 1, x);
    // These bytes come from a write to an ordinary path and serve as the yardstick for the link
    // and FIFO writes below, which use the same samples.
    const std::string bytes = read_bytes(dir / "plain.wav");

    fs::create_directory(dir / "real");
    audio_test::write_bytes(dir / "real" / "t.wav", "old");
    fs::create_symlink("real/t.wav", dir / "link.wav");
    write_pcm16_wav(dir / "link.wav", 8000, 1, x);
    EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
    EXPECT_EQ(read_bytes(dir / "real" / "t.wav"), bytes);
    // The target does not exist yet. The write must follow the link and create real/new.wav,
    // leaving the link itself in place.
    fs::create_symlink("real/new.wav", dir / "dangling.wav");
    write_pcm16_wav(dir / "dangling.wav", 8000, 1, x);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.wav"));
    EXPECT_EQ(read_bytes(dir / "real" / "new.wav"), bytes);
    // No temporary is left beside the real files.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 2);

    // On Linux, character device 1,7 is the full device: opening it works and every write fails
    // with "No space left on device". This shows that a failure after a successful open still
    // reaches the caller.
    const fs::path full = audio_test::device_node(dir, "full", 1, 7);
    EXPECT_EQ(error_message([&] { write_pcm16_wav(full, 8000, 1, x); }),
              "failed to write WAV output: " + full.string() + ": No space left on device");
    // Checked after the failed write, to show that the error path neither removed the node nor put
    // a regular file in its place.
    EXPECT_TRUE(fs::is_character_file(full));
    const fs::path null = audio_test::device_node(dir, "null", 1, 3);
    // error_message returns "(no exception)" when the call does not throw, so this asserts success
    // on the null device, number 1,3 on Linux.
    EXPECT_EQ(error_message([&] { write_pcm16_wav(null, 8000, 1, x); }), "(no exception)");
    EXPECT_TRUE(fs::is_character_file(null));

    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    {
        // The reader must exist before the write, and the block ends its life before the next
        // check, which depends on nobody reading the same FIFO.
        audio_test::FifoReader reader(dir / "pipe");
        write_pcm16_wav(dir / "pipe", 8000, 1, x);
        EXPECT_EQ(reader.finish(), bytes);
    }
    // With no reader left, the write has to fail with an error instead of waiting for one to
    // appear.
    EXPECT_EQ(error_message([&] { write_pcm16_wav(dir / "pipe", 8000, 1, x); }),
              "could not open WAV output: " + (dir / "pipe").string() + ": no process is reading the FIFO");
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
}

TEST(WavWriter, Pcm16ExampleByteForByte) {
    ScratchDir dir;
    write_pcm16_wav(dir / "a.wav", 16000, 1, {0.0f, 1.0f, -1.0f, 0.5f});
    const std::string got = read_bytes(dir / "a.wav");
    // The explicit lengths 44 and 8 are needed because a string built from a plain literal would
    // stop at the first zero byte. The RIFF size 0x2c is 44, that is 36 header bytes after the
    // size field plus 8 data bytes. The samples become 0, 32767, -32767 and 16384: the scale is
    // symmetric, so -1.0 is stored as 0x8001 and not 0x8000.
    const std::string want = std::string("RIFF\x2c\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x08\0\0\0", 44) +
                             std::string("\0\0\xff\x7f\x01\x80\0\x40", 8);
    EXPECT_EQ(audio_test::to_hex(got), audio_test::to_hex(want));
}

TEST(WavWriter, Pcm24FullScaleAndFloatHeader) {
    ScratchDir dir;
    WavWriteOptions o;
    o.sample_format = WavSampleFormat::pcm24;
    write_wav(dir / "a.wav", 8000, 1, {1.0f, -1.0f}, o);
    const std::string a = read_bytes(dir / "a.wav");
    // The 44-byte PCM header plus two samples of 3 bytes. No padding to 4 bytes takes place.
    ASSERT_EQ(a.size(), 50u);
    // Full scale is 8388607, or 0x7fffff, stored low byte first as ff ff 7f. Its negative is
    // 0x800001, stored as 01 00 80.
    EXPECT_EQ(audio_test::to_hex(a.substr(44)), "ffff7f010080");
    EXPECT_EQ(audio_test::to_hex(a.substr(32, 4)), "03001800");  // block align 3, 24 bits

    o.sample_format = WavSampleFormat::float32;
    write_wav(dir / "f.wav", 8000, 2, {1.5f, -0.25f}, o);
    const std::string f = read_bytes(dir / "f.wav");
    float v[2];
    std::memcpy(v, f.data() + 58, 8);
    // The float header is 58 bytes, not 44: the fmt chunk has 18 bytes instead of 16, and a
    // 12-byte fact chunk precedes the data. The fact value is 1 because it counts frames, and two
    // samples on two channels make one frame.
    const std::string want = std::string("RIFF\x3a\0\0\0WAVEfmt \x12\0\0\0\x03\0\x02\0\x40\x1f\0\0\0\xfa\0\0\x08\0\x20\0\0\0fact\x04\0\0\0\x01\0\0\0data\x08\0\0\0", 58);
    EXPECT_EQ(audio_test::to_hex(f.substr(0, 58)), audio_test::to_hex(want));
    // 1.5 lies beyond full scale and must survive, since float output is not clipped.
    EXPECT_EQ(v[0], 1.5f);
    EXPECT_EQ(v[1], -0.25f);

    // No samples is valid input and gives a bare header: the RIFF size is 36 (0x24) and the data
    // size is 0.
    write_pcm16_wav(dir / "e.wav", 16000, 2, {});
    const std::string e = read_bytes(dir / "e.wav");
    ASSERT_EQ(e.size(), 44u);
    EXPECT_EQ(audio_test::to_hex(e.substr(4, 4)), "24000000");
    EXPECT_EQ(audio_test::to_hex(e.substr(40, 4)), "00000000");
}

TEST(WavWriter, SoxiAcceptsEveryFormatAndReadBackRounds) {
    ScratchDir dir;
    // Twelve values divide evenly into one, two and three channels, as the writer demands whole
    // frames. 2.0 and -3.0 lie outside full scale on purpose: the integer formats clip them,
    // float32 keeps them.
    const std::vector<float> pattern = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.123456f, -0.987654f, 2.0f, -3.0f,
                                        1e-6f, 0.25f, -0.75f};
    struct Case {
        WavSampleFormat format;
        const char * encoding;
        int bits;
    } cases[] = {{WavSampleFormat::pcm16, "Signed Integer PCM", 16},
                 {WavSampleFormat::pcm24, "Signed Integer PCM", 24},
                 {WavSampleFormat::float32, "Floating Point PCM", 32}};
    for (const Case & c : cases) {
        for (int ch = 1; ch <= 3; ++ch) {
            const std::filesystem::path p = dir / (std::string(wav_sample_format_name(c.format)) + std::to_string(ch) + ".wav");
            WavWriteOptions o;
            o.sample_format = c.format;
            write_wav(p, 22050, ch, pattern, o);
            SCOPED_TRACE(p.filename().string());
            const std::string q = "soxi -V1 ";
            EXPECT_EQ(audio_test::run_command(q + "-c " + arg(p)), std::to_string(ch) + "\n");
            EXPECT_EQ(audio_test::run_command(q + "-r " + arg(p)), "22050\n");
            // soxi -s counts samples per channel, so the twelve values show as 12, 6 and 4 for
            // one, two and three channels.
            EXPECT_EQ(audio_test::run_command(q + "-s " + arg(p)), std::to_string(pattern.size() / size_t(ch)) + "\n");
            EXPECT_EQ(audio_test::run_command(q + "-b " + arg(p)), std::to_string(c.bits) + "\n");
            EXPECT_EQ(audio_test::run_command(q + "-e " + arg(p)), std::string(c.encoding) + "\n");
            const WavData back = read_wav_f32(p);
            ASSERT_EQ(back.samples.size(), pattern.size());
            for (size_t i = 0; i < pattern.size(); ++i) {
                float want = pattern[i];
                if (c.format != WavSampleFormat::float32) {
                    const float scale = c.bits == 16 ? 32767.0f : 8388607.0f;
                    const float full = c.bits == 16 ? 32768.0f : 8388608.0f;
                    // The writer multiplies by 32767 but the reader divides by 32768, so a round
                    // trip is not exact: 1.0 comes back as 32767 / 32768. The 24-bit format
                    // behaves the same with 8388607 and 8388608.
                    want = std::nearbyint(std::clamp(want, -1.0f, 1.0f) * scale) / full;
                }
                EXPECT_EQ(back.samples[i], want) << i;
            }
        }
    }
}

TEST(WavWriter, DitherMatchesSplitMix64Port) {
    ScratchDir dir;
    const std::vector<float> x = dsp_test::test_signal(600);
    write_raw(dir / "x.f32", x);
    for (const auto & [format, bits] : {std::pair{WavSampleFormat::pcm16, 16}, std::pair{WavSampleFormat::pcm24, 24}}) {
        for (uint64_t seed : {uint64_t(0), uint64_t(12345)}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, seed " + std::to_string(seed));
            WavWriteOptions o;
            o.sample_format = format;
            o.dither = WavDither::triangular;
            o.dither_seed = seed;
            write_wav(dir / "d.wav", 16000, 2, x, o);
            // The port gets the undithered samples, the channel count, the seed and the bit depth,
            // and overwrites want.i32 on each pass, so it must run before the file is read below.
            reference("dither " + arg(dir / "x.f32") + " 2 " + std::to_string(seed) + " " + std::to_string(bits) + " " +
                      arg(dir / "want.i32"));
            const auto want = read_raw<int32_t>(dir / "want.i32");
            const std::string got = read_bytes(dir / "d.wav").substr(44);
            const size_t bytes = size_t(bits / 8);
            ASSERT_EQ(got.size(), want.size() * bytes);
            size_t differ_from_plain = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                // The 2 or 3 stored bytes land in the low end of u, which relies on a
                // little-endian host. Shifting up to bit 31 and back down extends the sign: for 24
                // bits, 0x800001 becomes 0x80000100 and then -8388607.
                uint32_t u = 0;
                std::memcpy(&u, got.data() + i * bytes, bytes);
                const int32_t v = int32_t(u << (32 - bits)) >> (32 - bits);
                ASSERT_EQ(v, want[i]) << "sample " << i;
                // Counts samples that differ from plain rounding. At least one must, or output
                // without dither would go unnoticed whenever the port added none either.
                differ_from_plain += v != int32_t(std::nearbyint(x[i] * (bits == 16 ? 32767.0f : 8388607.0f)));
            }
            EXPECT_GT(differ_from_plain, 0u);
        }
    }
    // Seed 0 means the default seed.
    WavWriteOptions a;
    a.dither = WavDither::triangular;
    a.dither_seed = 0;
    WavWriteOptions b = a;
    b.dither_seed = kDefaultDitherSeed;
    write_wav(dir / "a.wav", 16000, 1, x, a);
    write_wav(dir / "b.wav", 16000, 1, x, b);
    EXPECT_EQ(read_bytes(dir / "a.wav"), read_bytes(dir / "b.wav"));
}

TEST(WavWriter, LimiterMatchesNumpyPortAndRespectsCeiling) {
    ScratchDir dir;
    std::vector<float> x(2 * 4000);
    uint32_t s = 7;
    for (float & v : x) {
        // A small generator with unsigned wraparound gives the same input on each run. The top 24
        // bits divided by 2^24 lie in [0, 1) and are exact in a float, so v lies in [-1.5, 1.5]
        // and many samples exceed the ceiling.
        s = s * 1664525u + 1013904223u;
        v = (float(s >> 8) / 16777216.0f - 0.5f) * 3.0f;
    }
    // Index 101 is the second channel of frame 50. The one NaN shows how the limiter treats it and
    // whether its neighbours still match the port.
    x[101] = std::nanf("");
    write_raw(dir / "x.f32", x);
    std::vector<float> y = x;
    LookaheadZudezorOptions o;
    const float db = apply_lookahead_limiter_in_place(y, 2, 8000, o);
    // The port is given 0.995 and 0.005 outright while the C++ call uses default options, so a
    // changed default shows up here as a mismatch.
    const std::string out = reference("limiter " + arg(dir / "x.f32") + " 2 8000 0.995 0.005 " + arg(dir / "y.f32"));
    const auto want = read_raw<float>(dir / "y.f32");
    ASSERT_EQ(want.size(), y.size());
    for (size_t i = 0; i < y.size(); ++i) {
        // A NaN equals nothing, itself included, so it needs this branch. A NaN in y where the
        // port has a number still fails the comparison below.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(y[i]));
            continue;
        }
        ASSERT_EQ(y[i], want[i]) << i;
        EXPECT_LE(std::fabs(y[i]), 0.995f);
    }
    // The port prints a linear factor and the limiter returns the reduction as positive decibels,
    // so a factor of 0.5 would correspond to about 6.02.
    EXPECT_NEAR(db, -20.0 * std::log10(std::stod(out)), 1e-4);
}

TEST(WavWriter, LimiterIsolatedPeakAndQuietSignal) {
    std::vector<float> quiet = {0.1f, -0.2f, 0.3f};
    const std::vector<float> before = quiet;
    // The peak of 0.3 is under the ceiling, so the result must be exactly 0 dB and the samples
    // must stay as they were, not merely close.
    EXPECT_EQ(apply_lookahead_limiter_in_place(quiet, 1, 1000, {}), 0.0f);
    EXPECT_EQ(quiet, before);

    std::vector<float> x(200, 0.0f);
    std::fill(x.begin(), x.end(), 0.5f);
    x[100] = 2.0f;
    // 0.01 s at 1000 Hz is 10 samples, so the peak's influence ends R + 2S = 20 samples away. The
    // level of 0.5 around it is under the ceiling, so a sample there changes only because of the
    // peak.
    const float db = apply_lookahead_limiter_in_place(x, 1, 1000, {0.995f, 0.01});  // R 10, S 5
    EXPECT_LE(x[100], 0.995f);
    // Bringing 2.0 down to 0.995 takes about 6.06 dB. That is the least reduction possible, and
    // the small allowance covers float rounding.
    EXPECT_GE(db, 20.0f * std::log10(2.0f / 0.995f) - 1e-5f);
    EXPECT_EQ(x[100 - 21], 0.5f);  // untouched beyond R + 2S
    EXPECT_LT(x[100 - 19], 0.5f);
    EXPECT_LT(x[100 + 19], 0.5f);
    EXPECT_EQ(x[100 + 21], 0.5f);
}

TEST(WavWriter, RefusalsTable) {
    ScratchDir dir;
    WavWriteOptions bad_format;
    bad_format.sample_format = WavSampleFormat(3);
    WavWriteOptions bad_limiter;
    bad_limiter.limiter = WavZudezor::lookahead;
    bad_limiter.limiter_options.ceiling = 0.0f;
    // Each row expects one exact message, which also fixes the order of the checks: the first row
    // has both a zero rate and a zero channel count, and the rate is reported. The channel check
    // must come before the divisibility check, which would otherwise divide by zero.
    struct Case {
        const char * name;
        int32_t rate;
        int32_t channels;
        std::vector<float> samples;
        WavWriteOptions options;
        std::string message;
    } cases[] = {
        {"rate first", 0, 0, {1.0f, 2.0f, 3.0f}, {}, "sample rate must be positive"},
        {"channels", 16000, 0, {}, {}, "channel count must be positive"},
        {"too many channels", 16000, 65536, {}, {}, "WAV channel count exceeds 65535 (65536)"},
        {"whole frames", 16000, 2, {1.0f, 2.0f, 3.0f}, {}, "audio sample count must be divisible by channel count"},
        {"format", 16000, 1, {}, bad_format, "unknown WAV sample format"},
        {"limiter", 16000, 1, {0.5f}, bad_limiter, "limiter ceiling must be positive"},
    };
    for (const Case & c : cases) {
        const auto p = dir / "keep.wav";
        // The destination is filled anew for each row, so that a refused write can be shown to
        // leave an existing file's contents alone.
        audio_test::write_bytes(p, "old contents");
        EXPECT_EQ(error_message([&] { write_wav(p, c.rate, c.channels, c.samples, c.options); }), c.message) << c.name;
        EXPECT_EQ(read_bytes(p), "old contents") << c.name;
    }
    // Nothing but the kept file is left behind by the failed writes.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    // Empty samples are valid, so the absent folder is the only reason to refuse. The writer does
    // not create parent folders, and the system's error text ends the message.
    EXPECT_EQ(error_message([&] { write_pcm16_wav(dir / "no/such/dir.wav", 16000, 1, {}); }),
              "could not open WAV output: " + (dir / "no/such/dir.wav").string() + ": No such file or directory");
    EXPECT_EQ(error_message([] { wav_sample_format_name(WavSampleFormat(7)); }), "unknown WAV sample format");
    EXPECT_EQ(error_message([] { wav_sample_format_bit_depth(WavSampleFormat(-1)); }), "unknown WAV sample format");
    std::vector<float> y = {1.0f};
    EXPECT_EQ(error_message([&] { apply_lookahead_limiter_in_place(y, 0, 1, {}); }), "limiter channel count must be positive");
    EXPECT_EQ(error_message([&] { apply_lookahead_limiter_in_place(y, 1, 0, {}); }), "limiter sample rate must be positive");
    // A NaN ceiling is refused like zero. Any comparison with NaN is false, so a plain "ceiling <=
    // 0" test would let it through.
    EXPECT_EQ(error_message([&] { apply_lookahead_limiter_in_place(y, 1, 1, {std::nanf(""), 0.005}); }),
              "limiter ceiling must be positive");
    EXPECT_EQ(error_message([&] { apply_lookahead_limiter_in_place(y, 2, 1, {}); }),
              "limiter sample count must be divisible by channel count");
}

TEST(WavWriter, NanIsSilenceInIntegerFormats) {
    ScratchDir dir;
    for (WavSampleFormat f : {WavSampleFormat::pcm16, WavSampleFormat::pcm24}) {
        WavWriteOptions o;
        o.sample_format = f;
        // Long enough for the block conversion, with the odd values at
        // every position of a group of eight.
        std::vector<float> x;
        const float inf = std::numeric_limits<float>::infinity();
        for (int k = 0; k < 3; ++k) {
            // The infinities and -2.0 must clip to full scale. 0.5 and 16383.5 / 32767 are both
            // exactly one half, which scales to a tie in either format and rounds to even, 16384
            // in 16 bits.
            for (float v : {std::nanf(""), 1.0f, -inf, inf, 0.5f, -2.0f, 16383.5f / 32767.0f, -0.25f}) x.push_back(v);
            // Rotates only the newest eight values left by k, so NaN falls at indices 0, 15 and 22
            // across the three groups.
            std::rotate(x.end() - 8, x.end() - 8 + k, x.end());
        }
        // The 25th value falls outside the groups of eight, so a NaN is also tested among the
        // leftover samples.
        x.push_back(std::nanf(""));
        write_wav(dir / "n.wav", 8000, 1, x, o);
        const WavData back = read_wav_f32(dir / "n.wav");
        ASSERT_EQ(back.samples.size(), x.size());
        const float scale = f == WavSampleFormat::pcm16 ? 32767.0f : 8388607.0f;
        const float full = f == WavSampleFormat::pcm16 ? 32768.0f : 8388608.0f;
        for (size_t i = 0; i < x.size(); ++i) {
            // NaN needs its own case because clamping passes it through unchanged and rounding
            // keeps it NaN.
            const float want = std::isnan(x[i]) ? 0.0f : std::nearbyint(std::clamp(x[i], -1.0f, 1.0f) * scale) / full;
            EXPECT_EQ(back.samples[i], want) << wav_sample_format_name(f) << " sample " << i;
        }
    }
}

TEST(WavSinks, FamiliesAndWrites) {
    ScratchDir dir;
    WavWriteOptions o;
    o.sample_format = WavSampleFormat::float32;
    const WavSink sink(o);
    EXPECT_EQ(sink.family(), "wav_float32");
    EXPECT_EQ(WavPcm16Sink{}.family(), "wav_pcm16");
    EXPECT_EQ(WavSink{}.family(), "wav_pcm16");
    const AudioBuffer buffer{44100, 2, {0.25f, -0.5f, 1.5f, 0.0f}};
    // Writing through the interface checks that the virtual call reaches the float32 sink with its
    // options. The sample 1.5 would come back clipped if the format were lost.
    const IAudioSink & s = sink;
    s.write(dir / "s.wav", buffer);
    const WavData back = read_wav_f32(dir / "s.wav");
    EXPECT_EQ(back.sample_rate, 44100);
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.samples, buffer.samples);
}

// A header's sample rate outside the rates read is refused before anything
// is decoded, naming the input: a "1 Hz" file of 64 kB would otherwise
// resample to billions of samples downstream. The bounds themselves read.
TEST(WavReader, SampleRatesOutsideTheReadRangeAreRefusedNamingTheInput) {
    // Builds a mono 16-bit file in which only the rate varies, with numbers stored low byte first.
    // The RIFF size is left at zero, which the reader accepts, as the two rates at the bounds
    // show. The byte rate wraps for the largest rates.
    const auto wav_at = [](uint32_t rate) {
        std::string b("RIFF\0\0\0\0WAVEfmt ", 16);
        const auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xff); };
        const auto u16 = [&](uint16_t v) { b += char(v & 0xff); b += char(v >> 8); };
        u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
        b += "data";
        u32(64000);
        b += std::string(64000, '\0');
        return b;
    };
    ScratchDir dir;
    // 3999 and 768001 are one step outside each bound. The last two do not fit a signed 32-bit
    // integer, and the message must still show them unsigned: 0x80000005 as 2147483653.
    for (uint32_t rate : {0u, 1u, 3999u, 768001u, 0x80000005u, 0xffffffffu}) {
        SCOPED_TRACE(rate);
        const std::string bytes = wav_at(rate);
        const std::string tail = ": sample rate " + std::to_string(rate) +
                                 " Hz is outside the rates this program reads (4000 to 768000 Hz)";
        // A zero rate is reported as an incomplete file and not as a rate out of range, so it
        // leaves the loop before the range messages are compared.
        if (rate == 0) {
            EXPECT_EQ(error_message([&] { read_wav_f32(std::string_view(bytes)); }), "incomplete WAV file");
            continue;
        }
        // The name at the front depends on the road: a buffer has none and gets "WAV input", a
        // stream uses the name passed with it, and a file uses its path.
        EXPECT_EQ(error_message([&] { read_wav_f32(std::string_view(bytes)); }), "WAV input" + tail);
        std::istringstream in(bytes);
        EXPECT_EQ(error_message([&] { read_wav_f32(in, "clip one"); }), "clip one" + tail);
        audio_test::write_bytes(dir / "r.wav", bytes);
        EXPECT_EQ(error_message([&] { read_wav_f32(dir / "r.wav"); }), (dir / "r.wav").string() + tail);
    }
    for (uint32_t rate : {4000u, 768000u}) {
        const std::string bytes = wav_at(rate);
        const WavData wav = read_wav_f32(std::string_view(bytes));
        EXPECT_EQ(wav.sample_rate, int32_t(rate));
        // 64000 data bytes at 2 bytes a sample make 32000 samples, so a file at either bound is
        // decoded in full.
        EXPECT_EQ(wav.samples.size(), 32000u);
    }
}

}  // namespace test_wav
