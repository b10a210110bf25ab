// One reader serves streams and descriptors: only the "read some bytes"
// step differs. The descriptor form reads with read(2) straight into the
// reused byte buffer and takes whatever the pipe holds, up to the buffer's
// room, without waiting for more than the chunk needs; the surplus serves
// the next chunks, so small chunks (Silero's 512 samples) do not cost one
// system call each.
#include "pcm_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace corvel::app {

namespace {

// Reads at least one byte and at most `room` into dst, or returns 0 at the
// end of input; `need` (at most `room`) is what the chunk still lacks, for
// sources that cannot return early. Throws on an error.
using ReadSome = std::function<size_t(unsigned char * dst, size_t need, size_t room)>;

// Larger reads would only grow the buffer without need (1 GiB of floats).
constexpr int64_t kMaxPcmReadSamples = int64_t(1) << 28;
// Bytes a read may take beyond the chunk it serves.
constexpr size_t kReadAheadBytes = size_t(1) << 16;

// Inline forms for the decode loops (the exported functions may not be
// inlined where a library's symbols can be interposed).
inline float s16le_value(const unsigned char * p) {
    const auto value = static_cast<int16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
    return float(value) * (1.0f / 32768.0f);
}

inline float f32le_value(const unsigned char * p) {
    const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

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
        if (buffer_.size() < want + kReadAheadBytes) buffer_.resize(want + kReadAheadBytes);
        if (start_ + want > buffer_.size()) {  // room for the whole chunk after what is held
            std::memmove(buffer_.data(), buffer_.data() + start_, held_);
            start_ = 0;
        }
        while (!ended_ && held_ < want) {
            unsigned char * end = buffer_.data() + start_ + held_;
            const size_t got = read_(end, want - held_, buffer_.size() - start_ - held_);
            if (got == 0) ended_ = true;
            held_ += got;
        }
        // Whole frames of at most the chunk; what follows (a frame the
        // chunk cut included) starts the next one. At the end of input a
        // partial frame is dropped.
        const size_t take = std::min(held_, want);
        const size_t usable = take - take % bytes_per_frame_;
        decode(buffer_.data() + start_, usable, output);
        start_ += usable;
        held_ -= usable;
        if (held_ == 0) start_ = 0;
        if (ended_ && held_ < bytes_per_frame_) held_ = start_ = 0;
        return !ended_ || held_ != 0;
    }

private:
    void decode(const unsigned char * bytes_at, size_t bytes, std::vector<float> & output) {
        const size_t n = bytes / bytes_per_sample_;
        output.resize(n);  // no fill when the vector already holds n (the next chunk of a stream)
        // The bytes never overlap the floats: without the promise a byte
        // store could, and the loop would not vectorise.
        const unsigned char * __restrict p = bytes_at;
        float * __restrict out = output.data();
        if (format_ == PcmSampleFormat::s16le) {
            for (size_t i = 0; i < n; ++i) out[i] = s16le_value(p + 2 * i);
        } else {
            for (size_t i = 0; i < n; ++i) {
                out[i] = f32le_value(p + 4 * i);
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
    std::vector<unsigned char> buffer_;  // reused; grown to the largest request and the read-ahead
    size_t start_ = 0;                   // where the bytes read and not yet decoded begin
    size_t held_ = 0;                    // how many there are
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

float decode_s16le(const unsigned char * p) { return s16le_value(p); }

float decode_f32le(const unsigned char * p) { return f32le_value(p); }

AudioChunkStream make_pcm_chunk_stream(std::istream & in, AudioStreamFormat format, PcmSampleFormat sample_format) {
    ReadSome read = [&in](unsigned char * dst, size_t need, size_t) -> size_t {
        in.read(reinterpret_cast<char *>(dst), std::streamsize(need));
        const auto got = size_t(in.gcount());
        if (in.bad()) fail_read("stream error");
        return got;
    };
    return make_reader(std::move(read), format, sample_format);
}

AudioChunkStream make_pcm_chunk_stream(int fd, AudioStreamFormat format, PcmSampleFormat sample_format) {
    ReadSome read = [fd](unsigned char * dst, size_t, size_t room) -> size_t {
        for (;;) {
            const ssize_t got = ::read(fd, dst, room);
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
