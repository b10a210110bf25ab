// WAV reader. The chunk walk collects the last "fmt " values and the last
// "data" bytes and decodes only after the whole stream is read, so chunks may
// come in any order. In-memory bytes are read through a stream buffer that
// refuses seeks past the end, while a file stream allows them and fails on
// the next read; the walk handles both. A named file is opened without
// waiting and must be a regular file: a FIFO or device is refused by name.
#include "framework/audio/wav.h"

#include <array>
#include <cstring>
#include <istream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/io/filesystem.h"

namespace engine::audio {
namespace {

// Ends the messages for foreign containers, unknown extensible SubFormats and unsupported
// encodings.
const char * const kConvertHint = "`ffmpeg -i input -ac 1 -ar 44100 -c:a pcm_s16le output.wav`";

// A get area over the caller's bytes, without a copy.
class ReadOnlyMemoryStreamBuffer : public std::streambuf {
public:
    explicit ReadOnlyMemoryStreamBuffer(std::string_view bytes) {
        // setg takes non-const pointers, but the buffer has no put area and nothing here writes
        // through them. The bytes must outlive the buffer.
        char * begin = const_cast<char *>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }

protected:
    // The base class fails every seek, so without this override tellg, chunk skipping and the
    // return to an earlier data chunk would all fail on in-memory input.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in) || eback() == nullptr) {
            return pos_type(off_type(-1));
        }
        off_type base = 0;
        if (dir == std::ios_base::cur) {
            base = gptr() - eback();
        } else if (dir == std::ios_base::end) {
            base = egptr() - eback();
        }
        const off_type size = egptr() - eback();
        // Bounding off by the buffer size first keeps base + off from overflowing on an extreme
        // offset.
        if (off > size || off < -size) {
            return pos_type(off_type(-1));
        }
        const off_type target = base + off;
        // A target equal to size is allowed: it is the end position, where the next read reports
        // end of file.
        if (target < 0 || target > size) {
            return pos_type(off_type(-1));
        }
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in) || eback() == nullptr) {
            return pos_type(off_type(-1));
        }
        const off_type target = off_type(pos);
        if (target < 0 || target > egptr() - eback()) {
            return pos_type(off_type(-1));
        }
        setg(eback(), eback() + target, egptr());
        return pos;
    }
};

// Names a known non-WAV file from its first 12 bytes, for a more helpful error. A shorter input
// leaves zeros in the rest of the array, so the comparisons stay in bounds and simply do not match
// there.
std::optional<std::string> identify_foreign_container(const std::array<unsigned char, 12> & h) {
    auto starts = [&](size_t at, const char * text) { return std::memcmp(h.data() + at, text, std::strlen(text)) == 0; };
    if (starts(0, "fLaC")) return "FLAC";
    if (starts(0, "OggS")) return "Ogg (Vorbis/Opus)";
    if (starts(0, "ID3")) return "MP3";
    // An MPEG audio frame without an ID3 tag starts with eleven set bits: 0xFF, then a byte whose
    // top three bits are set.
    if (h[0] == 0xFF && h[1] >= 0xE0) return "MP3";
    // An MP4 file starts with a 4-byte box size, so its mark sits at offset 4.
    if (starts(4, "ftyp")) return "MP4/M4A (AAC or ALAC)";
    if (starts(0, "FORM")) return "AIFF";
    if (starts(0, "RF64")) return "RF64";
    if (starts(0, "caff")) return "CAF";
    if (h[0] == 0x1A && h[1] == 0x45 && h[2] == 0xDF && h[3] == 0xA3) return "Matroska/WebM";
    return std::nullopt;
}

std::string describe_encoding(uint16_t tag, uint16_t bits) {
    std::string name;
    switch (tag) {
    // read_fmt_chunk replaces this tag with the one in the SubFormat, so it gets here only when
    // the SubFormat itself starts with 0xFFFE.
    case 0xFFFE: name = "extensible"; break;
    case 1: name = "PCM"; break;
    case 3: name = "IEEE float"; break;
    case 6: name = "A-law"; break;
    case 7: name = "mu-law"; break;
    default: name = "format tag " + std::to_string(tag); break;
    }
    return name + ", " + std::to_string(bits) + "-bit";
}

uint32_t read_u32_or_throw(std::istream & in) {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char *>(b), 4)) {
        throw std::runtime_error("failed to read WAV scalar");
    }
    // Assembled by shifts, so the little-endian value comes out right whatever the host's byte
    // order.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint16_t read_u16_or_throw(std::istream & in) {
    unsigned char b[2];
    if (!in.read(reinterpret_cast<char *>(b), 2)) {
        throw std::runtime_error("failed to read WAV scalar");
    }
    return uint16_t(b[0] | b[1] << 8);
}

void skip_or_throw(std::istream & in, std::streamoff count) {
    // An empty skip does not touch the stream, so it cannot fail.
    if (count == 0) {
        return;
    }
    if (!in.seekg(count, std::ios_base::cur)) {
        throw std::runtime_error("failed to seek inside WAV file");
    }
}

// The zero defaults stand for "no fmt chunk yet"; read_wav_f32 refuses a file whose channels, rate
// or bits are still zero at the end.
struct FmtValues {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits = 0;
};

// Reads one fmt chunk and leaves the stream just past its declared size, before any pad byte. For
// the extensible form, tag ends up as the real encoding taken from the SubFormat, so later code
// never needs to know which form the header had.
void read_fmt_chunk(std::istream & in, uint32_t size, FmtValues & fmt) {
    if (size < 16) {
        throw std::runtime_error("malformed WAV fmt chunk (needs 16 bytes, got " + std::to_string(size) + ")");
    }
    fmt.tag = read_u16_or_throw(in);
    fmt.channels = read_u16_or_throw(in);
    fmt.sample_rate = read_u32_or_throw(in);
    // Passes over the byte rate (4 bytes) and block align (2); sample size is worked out from tag
    // and bits alone.
    skip_or_throw(in, 6);
    fmt.bits = read_u16_or_throw(in);
    uint32_t consumed = 16;
    if (fmt.tag == 0xFFFE) {
        if (size < 40) {
            throw std::runtime_error("malformed WAVEFORMATEXTENSIBLE fmt chunk (needs 40 bytes, got " +
                                     std::to_string(size) + ")");
        }
        const uint16_t cb_size = read_u16_or_throw(in);
        if (cb_size < 22) {
            throw std::runtime_error("malformed WAVEFORMATEXTENSIBLE fmt chunk (cbSize " + std::to_string(cb_size) +
                                     ", needs at least 22)");
        }
        // Skips the valid-bits count and, next, the 4-byte channel mask. Samples are decoded at
        // their container width: 24 valid bits in a 32-bit container are read as 32-bit PCM.
        skip_or_throw(in, 2);
        skip_or_throw(in, 4);
        // The first two bytes of the SubFormat GUID are the plain format tag; the other 14 must
        // equal the fixed tail below, or the tag would have no such meaning.
        fmt.tag = read_u16_or_throw(in);
        static const unsigned char kTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        unsigned char tail[14];
        if (!in.read(reinterpret_cast<char *>(tail), 14)) {
            throw std::runtime_error("truncated WAVEFORMATEXTENSIBLE SubFormat GUID");
        }
        if (std::memcmp(tail, kTail, 14) != 0) {
            throw std::runtime_error(
                std::string("unsupported WAV encoding (extensible SubFormat is not a KSDATAFORMAT_SUBTYPE_* GUID); "
                            "convert with ") +
                kConvertHint);
        }
        // 16 basic bytes, 2 of cbSize, 2 of valid bits, 4 of mask and 16 of GUID.
        consumed = 40;
    }
    // Neither form can make this negative, since size was checked against 16 or 40 above. An
    // 18-byte PCM chunk skips its last 2 bytes here.
    skip_or_throw(in, std::streamoff(size) - consumed);
}


// Bytes per sample of a supported encoding, 0 for an unsupported one.
size_t bytes_per_sample(const FmtValues & fmt) {
    if (fmt.tag == 1 && (fmt.bits == 8 || fmt.bits == 16 || fmt.bits == 24 || fmt.bits == 32)) return fmt.bits / 8;
    if (fmt.tag == 3 && (fmt.bits == 32 || fmt.bits == 64)) return fmt.bits / 8;
    if ((fmt.tag == 6 || fmt.tag == 7) && fmt.bits == 8) return 1;
    return 0;
}

std::runtime_error unsupported_encoding(const FmtValues & fmt) {
    return std::runtime_error("unsupported WAV encoding (" + describe_encoding(fmt.tag, fmt.bits) +
                              "); supported: PCM 8/16/24/32-bit, float 32/64-bit, A-law and mu-law. Convert with " +
                              kConvertHint);
}

// Throws when a data chunk of `total` bytes breaks its encoding's length
// rule (16-bit PCM and 32-bit float ignore trailing bytes instead).
void check_data_length(const FmtValues & fmt, uint64_t total) {
    const size_t bps = bytes_per_sample(fmt);
    // Comes before the modulo, which would otherwise divide by zero.
    if (bps == 0) throw unsupported_encoding(fmt);
    if (total % bps == 0) return;
    if (fmt.tag == 1 && fmt.bits == 24) throw std::runtime_error("malformed PCM24 WAV data chunk");
    if (fmt.tag == 1 && fmt.bits == 32) throw std::runtime_error("malformed PCM32 WAV data chunk");
    if (fmt.tag == 3 && fmt.bits == 64) throw std::runtime_error("malformed float64 WAV data chunk");
}

// Decodes the n whole samples at p (a supported encoding) into out.
void decode_into(const FmtValues & fmt, const unsigned char * p, size_t n, float * out) {
    if (fmt.tag == 1 && fmt.bits == 8) {
        // 8-bit PCM is unsigned with its midpoint at 128: byte 0 gives -1.0, 128 gives 0 and 255
        // gives 0.9921875.
        for (size_t i = 0; i < n; ++i) out[i] = float(int(p[i]) - 128) * 0.0078125f;
    } else if (fmt.tag == 1 && fmt.bits == 16) {
        size_t i = 0;
#if defined(__SSE2__)
        // Eight samples at a time: sign-extended to 32 bits, converted and
        // scaled exactly as below.
        const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
        for (; i + 8 <= n; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i));
            // Unpacking v with itself puts each 16-bit value in both halves of a 32-bit lane; the
            // arithmetic shift by 16 then leaves it sign-extended.
            const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
            const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
            _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(lo), scale));
            _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), scale));
        }
#endif
        // Handles the last n % 8 samples after the SSE2 loop, or all of them without SSE2.
        for (; i < n; ++i) {
            const int16_t v = int16_t(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
            out[i] = float(v) * (1.0f / 32768.0f);
        }
    } else if (fmt.tag == 1 && fmt.bits == 24) {
        for (size_t i = 0; i < n; ++i) {
            // The three bytes go into the top of the word so that the arithmetic shift back by 8
            // extends the sign: FF FF FF becomes 0xFFFFFF00, then -1.
            const uint32_t u = uint32_t(p[3 * i]) << 8 | uint32_t(p[3 * i + 1]) << 16 | uint32_t(p[3 * i + 2]) << 24;
            out[i] = float(int32_t(u) >> 8) * (1.0f / 8388608.0f);
        }
    } else if (fmt.tag == 1 && fmt.bits == 32) {
        for (size_t i = 0; i < n; ++i) {
            int32_t v;
            // memcpy because p need not be aligned for a 4-byte load.
            std::memcpy(&v, p + 4 * i, 4);
            // A float holds 24 significant bits, so values near full scale round: 2147483647
            // becomes exactly 1.0.
            out[i] = float(v) * (1.0f / 2147483648.0f);
        }
    } else if (fmt.tag == 3 && fmt.bits == 32) {
        // Float samples are copied as they are, so values beyond 1.0, infinities and NaN reach the
        // caller.
        std::memcpy(out, p, n * 4);
    } else if (fmt.tag == 3 && fmt.bits == 64) {
        for (size_t i = 0; i < n; ++i) {
            double v;
            std::memcpy(&v, p + 8 * i, 8);
            out[i] = float(v);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const int16_t v = fmt.tag == 6 ? alaw_to_linear(p[i]) : mulaw_to_linear(p[i]);
            out[i] = float(v) * (1.0f / 32768.0f);
        }
    }
}

// The path for raw bytes kept until the encoding was known. The length check comes first because
// it also refuses unsupported encodings, for which the division below would be by zero.
std::vector<float> decode_samples(const FmtValues & fmt, const std::vector<unsigned char> & b) {
    check_data_length(fmt, b.size());
    const size_t n = b.size() / bytes_per_sample(fmt);
    std::vector<float> out(n);
    decode_into(fmt, b.data(), n, out.data());
    return out;
}

// Room for `size` more bytes when the stream shows they are there, so a
// declared size alone never claims memory. 0 when unknown.
uint64_t bytes_the_stream_holds(std::istream & in, uint32_t size) {
    const std::streampos here = in.tellg();
    if (here == std::streampos(-1)) return 0;
    uint64_t held = 0;
    if (in.seekg(0, std::ios_base::end)) {
        const std::streamoff left = std::streamoff(in.tellg()) - std::streamoff(here);
        if (left >= std::streamoff(size)) held = size;
    }
    // Seeking to the end may have failed and set failbit, which would block the seek back to where
    // the data starts.
    in.clear();
    in.seekg(here);
    return held;
}

// Reads a data chunk whose encoding is already known, decoding piece by
// piece so the raw bytes are never held whole.
void stream_data_chunk(std::istream & in, uint32_t size, const FmtValues & fmt, std::vector<float> & samples) {
    const size_t bps = bytes_per_sample(fmt);
    samples.clear();
    // Frees an earlier data chunk's samples before making room, so two decoded chunks are not held
    // together.
    samples.shrink_to_fit();
    samples.reserve(size_t(bytes_the_stream_holds(in, size) / bps));
    // Rounded down to whole samples so that none is split between two pieces: for 24-bit data
    // 1048576 becomes 1048575, or 349525 samples.
    const size_t piece = (size_t(1048576) / bps) * bps;
    std::vector<unsigned char> buffer(std::min<size_t>(piece, size));
    uint64_t remaining = size;
    while (remaining > 0) {
        const size_t count = size_t(std::min<uint64_t>(remaining, piece));
        if (!in.read(reinterpret_cast<char *>(buffer.data()), std::streamsize(count))) {
            throw std::runtime_error("failed to read WAV data chunk");
        }
        const size_t whole = count / bps;
        const size_t at = samples.size();
        samples.resize(at + whole);
        decode_into(fmt, buffer.data(), whole, samples.data() + at);
        remaining -= count;
    }
}

// Keeps a data chunk undecoded, for use when its encoding is not yet known or has changed.
void read_data_chunk(std::istream & in, uint32_t size, std::vector<unsigned char> & bytes) {
    bytes.clear();
    bytes.shrink_to_fit();
    bytes.reserve(size_t(bytes_the_stream_holds(in, size)));
    uint64_t remaining = size;
    while (remaining > 0) {
        const size_t piece = size_t(std::min<uint64_t>(remaining, 1048576));
        const size_t at = bytes.size();
        // Grows piece by piece, so a header declaring 4 GB over a short stream fails at the first
        // short read instead of allocating the whole size up front.
        bytes.resize(at + piece);
        if (!in.read(reinterpret_cast<char *>(bytes.data() + at), std::streamsize(piece))) {
            throw std::runtime_error("failed to read WAV data chunk");
        }
        remaining -= piece;
    }
}

}  // namespace

// The byte is stored inverted. The low four bits are the mantissa, the next three the shift, and
// 0x84 is a bias added before the shift and removed after it. 0xFF inverts to 0 and gives 0; 0x00
// inverts to 0xFF, so t is 252 << 7 = 32256 and the result is -32124.
int16_t mulaw_to_linear(uint8_t byte) {
    const int u = uint8_t(~byte);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? 0x84 - t : t - 0x84);
}

// XOR with 0x55 undoes the alternate-bit inversion; here a set top bit means positive, the
// opposite of mu-law above. The added 8 puts each value mid-step, so there is no exact zero: 0xD5
// gives 8 and 0x55 gives -8. The largest, 0xAA, gives (240 + 264) << 6 = 32256.
int16_t alaw_to_linear(uint8_t byte) {
    const int a = byte ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else if (seg == 1) {
        t += 0x108;
    } else {
        t += 0x108;
        t <<= seg - 1;
    }
    return int16_t((a & 0x80) ? t : -t);
}

void require_readable_sample_rate(int64_t rate, const std::string & source) {
    // Both limits are accepted. The 64-bit parameter lets any 32-bit header rate be compared
    // without wrapping to a negative number.
    if (rate < kMinWavSampleRate || rate > kMaxWavSampleRate) {
        throw std::runtime_error(source + ": sample rate " + std::to_string(rate) +
                                 " Hz is outside the rates this program reads (" + std::to_string(kMinWavSampleRate) +
                                 " to " + std::to_string(kMaxWavSampleRate) + " Hz)");
    }
}

WavData read_wav_f32(std::istream & in, const std::string & source) {
    if (!in) {
        throw std::runtime_error("could not open WAV input");
    }
    std::array<unsigned char, 12> header{};
    in.read(reinterpret_cast<char *>(header.data()), 12);
    const std::streamsize got = in.gcount();
    // A short read sets eofbit and failbit; the count saved above decides instead.
    in.clear();
    // Bytes 4 to 7, the RIFF size, are not checked: the walk below runs to the end of the stream
    // whatever they say.
    if (got < 12 || std::memcmp(header.data(), "RIFF", 4) != 0 || std::memcmp(header.data() + 8, "WAVE", 4) != 0) {
        if (auto name = identify_foreign_container(header)) {
            throw std::runtime_error("input is " + *name + ", not WAV; convert it first, e.g. " + kConvertHint);
        }
        throw std::runtime_error("invalid WAV RIFF header");
    }

    // The last data chunk is decoded while it is read when its encoding
    // is known by then; a later "fmt " chunk with another encoding sends
    // the walk back to read that chunk's bytes again.
    FmtValues fmt;
    bool fmt_seen = false;
    std::vector<unsigned char> data;
    std::vector<float> decoded;
    bool streamed = false;
    FmtValues streamed_fmt;
    std::streampos data_pos = std::streampos(-1);
    uint32_t data_size = 0;
    for (;;) {
        if (!in) break;
        char id[4];
        // The normal end of the walk: fewer than 4 bytes remain. An id without its full 4-byte
        // size is an error instead.
        if (!in.read(id, 4)) break;
        const uint32_t size = read_u32_or_throw(in);
        if (std::memcmp(id, "fmt ", 4) == 0) {
            read_fmt_chunk(in, size, fmt);
            fmt_seen = true;
            // Only tag and bits affect how samples decode; a changed channel count or rate is
            // simply taken from the later chunk.
            if (streamed && (fmt.tag != streamed_fmt.tag || fmt.bits != streamed_fmt.bits)) {
                // The walk must resume after this fmt chunk, so its end is saved before going
                // back. The data is kept raw this time, as yet another fmt chunk may follow.
                const std::streampos after = in.tellg();
                if (after == std::streampos(-1) || !in.seekg(data_pos)) {
                    throw std::runtime_error("failed to seek inside WAV file");
                }
                read_data_chunk(in, data_size, data);
                if (!in.seekg(after)) throw std::runtime_error("failed to seek inside WAV file");
                decoded.clear();
                decoded.shrink_to_fit();
                streamed = false;
            }
        } else if (std::memcmp(id, "data", 4) == 0) {
            data.clear();
            data.shrink_to_fit();
            data_size = size;
            data_pos = in.tellg();
            // Streaming also needs a known position, as a later fmt chunk may require going back.
            // Data of an unsupported encoding is kept raw rather than refused, because a later fmt
            // chunk may still replace that encoding.
            streamed = fmt_seen && bytes_per_sample(fmt) != 0 && data_pos != std::streampos(-1);
            if (streamed) {
                streamed_fmt = fmt;
                stream_data_chunk(in, size, fmt, decoded);
            } else {
                decoded.clear();
                decoded.shrink_to_fit();
                read_data_chunk(in, size, data);
            }
        } else {
            skip_or_throw(in, std::streamoff(size));
        }
        // RIFF chunks are padded to an even length, and the pad byte is not counted in size: after
        // a 5-byte chunk one more byte is passed over. A missing pad at the end of the stream ends
        // the walk without an error.
        if (size % 2 == 1 && !in.seekg(1, std::ios_base::cur)) {
            in.clear();
            break;
        }
    }
    // After streaming, the raw vector is empty by design, so the declared size is tested instead.
    const bool no_data = streamed ? data_size == 0 : data.empty();
    if (fmt.channels == 0 || fmt.sample_rate == 0 || fmt.bits == 0 || no_data) {
        throw std::runtime_error("incomplete WAV file");
    }
    require_readable_sample_rate(int64_t(fmt.sample_rate), source);
    WavData out;
    out.sample_rate = int32_t(fmt.sample_rate);
    out.channels = fmt.channels;
    if (streamed) {
        // fmt still has the tag and bits the data was streamed with, since a change would have
        // cleared streamed.
        check_data_length(fmt, data_size);
        out.samples = std::move(decoded);
    } else {
        out.samples = decode_samples(fmt, data);
    }
    return out;
}

WavData read_wav_f32(std::string_view bytes, const std::string & source) {
    ReadOnlyMemoryStreamBuffer buffer(bytes);
    std::istream in(&buffer);
    // The samples are decoded into their own vector, so the result does not refer to bytes.
    return read_wav_f32(in, source);
}

WavData read_wav_f32(const std::filesystem::path & path) {
    io::FileDescriptor fd = io::open_regular_file(path, "WAV input");
    if (!fd) {
        throw std::runtime_error("could not open WAV input: " + path.string());
    }
    io::FileInputBuffer buffer(std::move(fd));
    std::istream in(&buffer);
    // Passes the path as the source, so a refused sample rate names the file.
    return read_wav_f32(in, path.string());
}

}  // namespace engine::audio
