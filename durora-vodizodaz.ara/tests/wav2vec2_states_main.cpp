// Writes the hidden states of a Wav2Vec2 checkpoint for a WAV file: the
// encoder the speech-to-video road runs, loaded from a safetensors file as
// the engine loads its audio encoder (the runner's configuration detected
// from the weights), the checkpoint's config.json applied when one is named
// (hidden_act chooses the feed-forward's activation; sizes that disagree
// with the weights are refused), the WAV mixed down and brought to 16 kHz
// by the engine's own steps, and the stacked states written as a numpy
// .npy array of float32, shape (layers + 1, frames, hidden): entry 0 the
// encoder's input state, entry i the output of layer i - 1, the last the
// encoder's output.
//
//   wav2vec2_states [--config FILE] [--prefix P] [--threads N] WEIGHTS WAV OUT
//
// The WAV holds 8-, 16-, 24- or 32-bit integer PCM or 32-bit float samples
// (a WAVE_FORMAT_EXTENSIBLE header of those included). Usage errors end
// with status 2, a file that cannot be read or encoded with status 1; each
// message names the file and the reason.
#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/audio_encoder/wav2vec2/wav2vec2.h"
#include "model_loader.h"
#include "runtime/audio_resample.h"

#include "recording_residency.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Goes to stdout for --help and to stderr after a usage error. The defaults it quotes, "wav2vec2."
// and 4, are repeated by hand from the initial values in main, so the two places must change
// together.
const char kUsage[] =
    "usage: wav2vec2_states [--config FILE] [--prefix P] [--threads N] WEIGHTS WAV OUT\n"
    "  WEIGHTS  a Wav2Vec2 checkpoint (safetensors), tensors below the prefix\n"
    "  WAV      the audio: integer PCM or 32-bit float, any rate and channel count\n"
    "  OUT      the hidden states as a .npy float32 array (layers + 1, frames, hidden)\n"
    "  --config FILE  the checkpoint's config.json: its hidden_act is used, its sizes checked\n"
    "  --prefix P     the tensor-name prefix (default \"wav2vec2.\")\n"
    "  --threads N    compute threads (default 4)\n";

// Lets warnings and errors through to stderr and drops the rest. The failure messages in main that
// say "see the log" rely on these lines being there.
void on_log(dv_log_level_t level, const char * text, void *) {
    if (level >= DV_LOG_WARN) {
        fputs(text, stderr);
    }
}

// On failure why receives a predicate without a subject, such as "cannot be opened", because
// fail() prints it straight after the quoted file name. parse_wav and write_npy word their reasons
// the same way.
bool read_file(const std::string & path, std::string & out, std::string & why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot be opened";
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        why = "cannot be read";
        return false;
    }
    return true;
}

// Reads four bytes as a little-endian number whatever the host's byte order. There is no bounds
// check: the caller must know that at + 3 lies inside b. Going through uint8_t first keeps a byte
// of 0x80 or more from being sign-extended over the higher bits.
uint32_t u32(const std::string & b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

uint16_t u16(const std::string & b, size_t at) {
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

// After a successful parse_wav, rate and channels are nonzero and the sample count is a multiple
// of channels, so main can divide by channels. After a failed parse the fields may be partly
// filled.
struct Wav {
    uint32_t           rate     = 0;
    uint32_t           channels = 0;
    std::vector<float> samples;  // interleaved
};

// The samples of a RIFF/WAVE file as floats in [-1, 1); false with the reason.
bool parse_wav(const std::string & b, Wav & wav, std::string & why) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        why = "is not a RIFF/WAVE file";
        return false;
    }
    uint16_t format = 0, bits = 0;
    bool     have_fmt = false;
    // Walks the chunks, each an 8-byte header (id and size) followed by its body. Unknown ids fall
    // through to the step at the bottom, and fewer than 8 trailing bytes end the walk.
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id   = b.substr(at, 4);
        const uint64_t    size = u32(b, at + 4);
        const size_t      body = at + 8;
        // The loop condition guarantees body <= b.size(), so the subtraction cannot wrap. Once
        // this test passes, reads inside the body need checking against size alone.
        if (size > b.size() - body) {
            why = "has a '" + id + "' chunk of " + std::to_string(size) + " bytes past the file's end";
            return false;
        }
        if (id == "fmt ") {
            if (size < 16) {
                why = "has a format chunk of " + std::to_string(size) + " bytes (16 at least)";
                return false;
            }
            format       = u16(b, body);
            wav.channels = u16(b, body + 2);
            wav.rate     = u32(b, body + 4);
            bits         = u16(b, body + 14);
            // An extensible header keeps the real format code 24 bytes into the chunk, hence the
            // 26 bytes required. With a shorter chunk the format stays 0xFFFE and the data branch
            // refuses it.
            if (format == 0xFFFE && size >= 26) {
                format = u16(b, body + 24);  // the sub-format's first two bytes
            }
            have_fmt = true;
        } else if (id == "data") {
            // The samples cannot be decoded without the width and channel count, so the order of
            // the two chunks matters here.
            if (!have_fmt) {
                why = "has its data before its format chunk";
                return false;
            }
            const bool pcm   = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            const bool float32 = format == 3 && bits == 32;
            if (!pcm && !float32) {
                why = "holds format " + std::to_string(format) + " of " + std::to_string(bits) +
                      " bits; integer PCM of 8 to 32 bits or 32-bit float is read";
                return false;
            }
            // The channel count is a divisor further down and again in main, so zero has to be
            // refused before any sample is decoded.
            if (wav.channels == 0 || wav.rate == 0) {
                why = "names " + std::to_string(wav.channels) + " channels at " + std::to_string(wav.rate) + " Hz";
                return false;
            }
            const size_t width = bits / 8;
            // A last sample cut short is dropped: 7 bytes of 16-bit data give 3 samples. An empty
            // data chunk gives none and still parses; main then reports the missing audio after
            // resampling.
            const size_t n     = size / width;
            wav.samples.resize(n);
            for (size_t i = 0; i < n; ++i) {
                const size_t p = body + i * width;
                if (float32) {
                    // The four bytes are already an IEEE float, so the bit pattern is copied
                    // rather than the number converted.
                    const uint32_t v = u32(b, p);
                    memcpy(&wav.samples[i], &v, sizeof v);
                } else if (bits == 8) {
                    // 8-bit PCM is unsigned with silence at 128: 0 becomes -1, 128 becomes 0 and
                    // 255 becomes 0.9921875.
                    wav.samples[i] = (float(uint8_t(b[p])) - 128.0f) / 128.0f;
                } else {
                    int64_t v = 0;
                    for (size_t k = 0; k < width; ++k) {
                        v |= int64_t(uint8_t(b[p + k])) << (8 * k);
                    }
                    // The bytes were gathered as an unsigned number; if the top bit is set, 2^bits
                    // is taken off. For 16 bits, 0xFFFF is 65535, the shift gives 1, and 65535 -
                    // 65536 = -1. The 64-bit type leaves room for 2^32 in the 32-bit case.
                    v -= (v >> (bits - 1)) << bits;  // sign
                    wav.samples[i] = float(double(v) / double(int64_t(1) << (bits - 1)));
                }
            }
            // Drops an incomplete last frame, so 7 stereo samples become 6. Parsing stops at this
            // first data chunk; whatever follows it is not looked at.
            wav.samples.resize(n - n % wav.channels);
            return true;
        }
        // Chunk bodies are padded to an even length, and the pad byte is not counted in size.
        // Without the last term an odd-sized chunk would put every later header one byte off.
        at = body + size + (size & 1);
    }
    why = have_fmt ? "has no data chunk" : "has no format chunk";
    return false;
}

// A version 1.0 .npy file of float32 values, C order.
bool write_npy(const std::string & path, const std::vector<int64_t> & shape, const std::vector<float> & values,
               std::string & why) {
    std::string dims;
    for (int64_t d : shape) {
        // The trailing comma is valid in a Python tuple and makes a one-entry shape a tuple too,
        // "(5, )" rather than a bracketed number.
        dims += std::to_string(d) + ", ";
    }
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
    // Pads so that the 10 bytes before the header, the header and its closing newline fill a
    // multiple of 64 bytes. For shape (13, 49, 768) the text is 68 bytes: 78 % 64 = 14, so 49
    // spaces are added, and 10 + 68 + 49 + 1 = 128.
    header.append(63 - (10 + header.size()) % 64, ' ');
    header += '\n';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        why = "cannot be created";
        return false;
    }
    const uint16_t len = uint16_t(header.size());
    // The length is given explicitly because the last of the eight bytes, the minor version, is a
    // zero that would end a C string.
    out.write("\x93NUMPY\x01\x00", 8);
    out.put(char(len & 0xff)).put(char(len >> 8));
    out.write(header.data(), std::streamsize(header.size()));
    out.write(reinterpret_cast<const char *>(values.data()), std::streamsize(values.size() * sizeof(float)));
    // Closing flushes what is still buffered, so a write error such as a full disk may show up
    // only now; the stream is therefore tested after the close.
    out.close();
    if (!out) {
        why = "could not be written";
        return false;
    }
    return true;
}

// Returns the exit status 1, so that a caller can report and return, or store the status and go on
// to its cleanup, in one statement.
int fail(const std::string & file, const std::string & why) {
    fprintf(stderr, "wav2vec2_states: '%s' %s\n", file.c_str(), why.c_str());
    return 1;
}

} // namespace

int main(int argc, char ** argv) {
    std::string              config_path, prefix = "wav2vec2.";
    int                      threads = 4;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--config" || a == "--prefix" || a == "--threads") {
            if (i + 1 >= argc) {
                fprintf(stderr, "wav2vec2_states: %s needs a value\n%s", a.c_str(), kUsage);
                return 2;
            }
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with a dash. A repeated option overrides the earlier one.
            const std::string v = argv[++i];
            if (a == "--config") {
                config_path = v;
            } else if (a == "--prefix") {
                prefix = v;
            } else {
                char *     end = nullptr;
                const long n   = strtol(v.c_str(), &end, 10);
                // Refuses text without digits, trailing characters as in "4x", and counts outside
                // the range. A number too large for long comes back from strtol as LONG_MAX and
                // fails the upper limit.
                if (end == v.c_str() || *end != '\0' || n < 1 || n > 256) {
                    fprintf(stderr, "wav2vec2_states: --threads '%s' is not a count from 1 to 256\n", v.c_str());
                    return 2;
                }
                threads = int(n);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "wav2vec2_states: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 3) {
        fprintf(stderr, "wav2vec2_states: %zu files named, 3 expected (WEIGHTS WAV OUT)\n%s", files.size(), kUsage);
        return 2;
    }
    const std::string & weights = files[0];
    const std::string & wav_path = files[1];
    const std::string & out_path = files[2];
    dv_set_log_callback(on_log, nullptr);

    std::string bytes, why;
    Wav         wav;
    if (!read_file(wav_path, bytes, why) || !parse_wav(bytes, wav, why)) {
        return fail(wav_path, why);
    }
    std::vector<float> mono = dv::audio::downmix_to_mono(wav.samples.data(), wav.samples.size() / wav.channels,
                                                         wav.channels);
    std::vector<float> wave = dv::audio::resample_audio(mono.data(), mono.size(), wav.rate, 16000);
    if (wave.empty()) {
        return fail(wav_path, "holds no audio that could be brought to 16 kHz (" +
                                  std::to_string(wav.samples.size()) + " samples at " + std::to_string(wav.rate) +
                                  " Hz)");
    }
    // Short audio is turned away before the weights file is opened. 400 samples at 16 kHz are 25
    // ms.
    if (Wav2Vec2::feature_frames(int64_t(wave.size())) < 1) {
        return fail(wav_path, "holds " + std::to_string(wave.size()) +
                                  " samples at 16 kHz; 400 are needed for one feature frame");
    }

    ModelLoader loader;
    if (!loader.init_from_file(weights, "")) {
        return fail(weights, "cannot be read as a weights file");
    }
    // Detection reads the tensor table that init_from_file filled, so it has to come after it. The
    // configuration file is applied on top of the detected values.
    Wav2Vec2::Wav2Vec2Config config = Wav2Vec2::Wav2Vec2Config::detect_from_weights(loader.tensor_storage_map, prefix);
    if (!config_path.empty()) {
        std::string text;
        if (!read_file(config_path, text, why)) {
            return fail(config_path, why);
        }
        // An empty string means the configuration was accepted; otherwise the text is the reason
        // for refusing it.
        why = config.apply_checkpoint_config(text);
        if (!why.empty()) {
            return fail(config_path, "is refused: " + why);
        }
    }

    dade_backend_t cpu     = dv_backend_cpu_init();
    auto           manager = std::make_shared<dv_test::RecordingResidencyManager>();
    // From here on failures are mostly kept in status instead of returned, so that control still
    // reaches the release of the buffer and the backend. The inner scope ends the runner's life
    // before the backend is freed.
    int            status  = 0;
    {
        std::unique_ptr<Wav2Vec2::Wav2Vec2ModelRunner> runner;
        try {
            runner = std::make_unique<Wav2Vec2::Wav2Vec2ModelRunner>(cpu, loader.tensor_storage_map, prefix, manager,
                                                                     &config);
        } catch (const std::exception & e) {
            // No runner or buffer exists yet at this point, so the backend is all that has to be
            // released by hand before returning.
            dade_backend_free(cpu);
            return fail(weights, std::string("builds no encoder: ") + e.what());
        }
        manager->register_context(runner->params_ctx);
        std::map<std::string, dade_tensor *> params;
        runner->get_param_tensors(params);
        // The parameter tensors need memory behind them before load_tensors can fill them, so the
        // allocation stands between collecting the tensors and loading.
        dade_backend_buffer_t buffer = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        if (buffer == nullptr) {
            status = fail(weights, "needs more memory for its weights than could be allocated");
        } else {
            dade_backend_buffer_set_usage(buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
            if (!loader.load_tensors(params, {}, false)) {
                status = fail(weights, "lacks the encoder's tensors under prefix '" + prefix + "' (see the log)");
            } else {
                const dv::Tensor<float> states = runner->compute(threads, wave);
                if (states.empty()) {
                    // The output file is opened only after the encoder has produced states, so a
                    // run that fails earlier leaves an existing OUT untouched.
                    status = fail(wav_path, "could not be encoded (see the log)");
                } else if (!write_npy(out_path, { states.shape(2), states.shape(1), states.shape(0) },
                                      states.values(), why)) {
                    status = fail(out_path, why);
                }
            }
            // The runner goes first because its parameter tensors live in this buffer.
            runner.reset();
            dade_backend_buffer_free(buffer);
        }
    }
    dade_backend_free(cpu);
    return status;
}
