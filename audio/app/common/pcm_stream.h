// Headerless interleaved PCM read chunk by chunk, the live input of a
// streaming run (`--audio -`). The reader decodes whole frames only and
// keeps the bytes of a frame cut by a chunk boundary for the next call, so
// channels never swap mid-stream; a short read marks the end of input, and
// a failing read fails the run instead of ending it as if input had ended.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace corvel::app {

enum class PcmSampleFormat : int32_t { s16le = 0, f32le = 1 };

struct AudioStreamFormat {
    int32_t sample_rate = 0;
    int32_t channels = 0;
};

// A source of interleaved float chunks. read_chunk(count, output) fills
// output with at most `count` samples (counted over all channels, whole
// frames) and returns true while more may follow.
struct AudioChunkStream {
    AudioStreamFormat stream_format;
    std::function<bool(int64_t count, std::vector<float> & output)> read_chunk;
};

// Exactly "s16le" or "f32le".
PcmSampleFormat parse_pcm_sample_format(const std::string & text);
std::string to_string(PcmSampleFormat format);

float decode_s16le(const unsigned char * p);
float decode_f32le(const unsigned char * p);

// Readers over a stream or a file descriptor; neither is owned, and both
// must outlive the reader.
AudioChunkStream make_pcm_chunk_stream(std::istream & in, AudioStreamFormat format, PcmSampleFormat sample_format);
AudioChunkStream make_pcm_chunk_stream(int fd, AudioStreamFormat format, PcmSampleFormat sample_format);
// The reader over descriptor 0.
AudioChunkStream make_stdin_pcm_stream(AudioStreamFormat format, PcmSampleFormat sample_format);

}  // namespace corvel::app
