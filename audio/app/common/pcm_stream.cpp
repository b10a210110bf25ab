// One reader serves streams and descriptors: only the "read some bytes"
// step differs. The descriptor form reads with read(2) straight into the
// reused byte buffer, so a pipe costs one copy out of the kernel and one
// decode pass per chunk.
#include "pcm_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace corvel::app {

namespace {

// Returns the bytes read into dst (0 at end of input); throws on an error.
using ReadSome = std::function<size_t(unsigned char * dst, size_t size)>;

// Larger reads would only grow the buffer without need (1 GiB of floats).
constexpr int64_t kMaxPcmReadSamples = int64_t(1) << 28;

[[noreturn]] void fail_read(const std::string & reason) {
    throw std::runtime_error("failed reading PCM from standard input: " + reason);
}

class PcmChunkReader {
public:
    PcmChunkReader(ReadSome read, int32_t channels, PcmSampleFormat format)
        : read_(std::move(read)),
          format_(format),
          bytes_per_sample_(format == PcmSampleFormat::s16le ? 2 : 4),
          bytes_per_frame_(size_t(channels) * bytes_per_sample_) {}

    bool operator()(int64_t count, std::vector<float> & output) {
        if (count < 1) throw std::runtime_error("raw PCM read requires a positive sample count");
        if (count > kMaxPcmReadSamples) {
            throw std::runtime_error("raw PCM read of " + std::to_string(count) + " samples exceeds the limit of " +
                                     std::to_string(kMaxPcmReadSamples));
        }
        const size_t want = size_t(count) * bytes_per_sample_;
        if (want < bytes_per_frame_) {
            throw std::runtime_error("raw PCM read of " + std::to_string(count) +
                                     " samples is shorter than one frame of " +
                                     std::to_string(bytes_per_frame_ / bytes_per_sample_) + " channels");
        }
        output.clear();
        if (ended_) return false;
        if (buffer_.size() < want) buffer_.resize(want);
        size_t have = carried_;
        while (have < want) {
            const size_t got = read_(buffer_.data() + have, want - have);
            if (got == 0) {
                ended_ = true;
                break;
            }
            have += got;
        }
        const size_t usable = have - have % bytes_per_frame_;
        decode(usable, output);
        // A frame cut by the end of this read starts the next one; at the
        // end of input it is incomplete and dropped.
        carried_ = ended_ ? 0 : have - usable;
        if (carried_ != 0) std::memmove(buffer_.data(), buffer_.data() + usable, carried_);
        return !ended_;
    }

private:
    void decode(size_t bytes, std::vector<float> & output) {
        const size_t n = bytes / bytes_per_sample_;
        output.resize(n);
        const unsigned char * p = buffer_.data();
        float * out = output.data();
        if (format_ == PcmSampleFormat::s16le) {
            for (size_t i = 0; i < n; ++i) out[i] = decode_s16le(p + 2 * i);
        } else {
            for (size_t i = 0; i < n; ++i) {
                out[i] = decode_f32le(p + 4 * i);
                if (!std::isfinite(out[i])) {
                    throw std::runtime_error("raw PCM f32le input holds a non-finite sample at sample " +
                                             std::to_string(decoded_ + int64_t(i)));
                }
            }
        }
        decoded_ += int64_t(n);
    }

    ReadSome read_;
    PcmSampleFormat format_;
    size_t bytes_per_sample_;
    size_t bytes_per_frame_;
    std::vector<unsigned char> buffer_;  // reused; grown to the largest request
    size_t carried_ = 0;                 // bytes of a partial frame at the buffer's start
    bool ended_ = false;
    int64_t decoded_ = 0;
};

AudioChunkStream make_reader(ReadSome read, AudioStreamFormat format, PcmSampleFormat sample_format) {
    if (format.sample_rate < 1 || format.channels < 1) {
        throw std::runtime_error("raw PCM input requires a positive sample rate and channel count");
    }
    AudioChunkStream stream;
    stream.stream_format = format;
    stream.read_chunk = PcmChunkReader(std::move(read), format.channels, sample_format);
    return stream;
}

}  // namespace

PcmSampleFormat parse_pcm_sample_format(const std::string & text) {
    if (text == "s16le") return PcmSampleFormat::s16le;
    if (text == "f32le") return PcmSampleFormat::f32le;
    throw std::runtime_error("unsupported raw PCM sample format '" + text + "' (expected s16le or f32le)");
}

std::string to_string(PcmSampleFormat format) { return format == PcmSampleFormat::s16le ? "s16le" : "f32le"; }

float decode_s16le(const unsigned char * p) {
    const auto value = static_cast<int16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
    return float(value) * (1.0f / 32768.0f);
}

float decode_f32le(const unsigned char * p) {
    const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

AudioChunkStream make_pcm_chunk_stream(std::istream & in, AudioStreamFormat format, PcmSampleFormat sample_format) {
    ReadSome read = [&in](unsigned char * dst, size_t size) -> size_t {
        in.read(reinterpret_cast<char *>(dst), std::streamsize(size));
        const auto got = size_t(in.gcount());
        if (in.bad()) fail_read("stream error");
        return got;
    };
    return make_reader(std::move(read), format, sample_format);
}

AudioChunkStream make_pcm_chunk_stream(int fd, AudioStreamFormat format, PcmSampleFormat sample_format) {
    ReadSome read = [fd](unsigned char * dst, size_t size) -> size_t {
        for (;;) {
            const ssize_t got = ::read(fd, dst, size);
            if (got >= 0) return size_t(got);
            if (errno != EINTR) fail_read(std::strerror(errno));
        }
    };
    return make_reader(std::move(read), format, sample_format);
}

AudioChunkStream make_stdin_pcm_stream(AudioStreamFormat format, PcmSampleFormat sample_format) {
    return make_pcm_chunk_stream(STDIN_FILENO, format, sample_format);
}

}  // namespace corvel::app
