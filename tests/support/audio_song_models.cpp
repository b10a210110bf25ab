// Song model directories for the audio engine's tests: the doz2 family's
// JSON sidecars and its tiktoken vocabulary made from the committed Qwen2
// merge rules; see audio_weights.h. The byte-level alphabet and base64 are
// written out here, apart from the engine's own, so that a fault in
// either shows as a mismatch.
#include <array>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include "audio_weights.h"

namespace audio_weights {

namespace {

// The byte-level alphabet: printable Latin-1 bytes stand for themselves,
// the other 68 take the code points from U+0100 on, in byte order. The
// first list is the order of the vocabulary's 256 base tokens.
std::vector<uint8_t> alphabet_order(std::unordered_map<std::string, uint8_t> & byte_of_char) {
    std::vector<uint8_t> printable, rest;
    for (int b = 0; b < 256; ++b) {
        // These ranges hold 94 + 12 + 82 = 188 bytes, which leaves 68 for the second list. Byte
        // 173, the soft hyphen, is left out although its neighbours are in.
        const bool p = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        (p ? printable : rest).push_back(uint8_t(b));
    }
    // Two bytes suffice up to U+07FF, and the highest code point used here is U+0143. A space,
    // 33rd of the remaining bytes, becomes U+0120, stored as C4 A0.
    const auto utf8 = [](uint32_t cp) {
        std::string s;
        if (cp < 0x80) {
            s.push_back(char(cp));
        } else {
            s.push_back(char(0xC0 | (cp >> 6)));
            s.push_back(char(0x80 | (cp & 0x3F)));
        }
        return s;
    };
    // This must run before `rest` is appended to `printable`; otherwise the other bytes would also
    // be entered under their own code points, and lines with raw control characters or tabs would
    // be accepted.
    for (uint8_t b : printable) byte_of_char[utf8(b)] = b;
    for (size_t i = 0; i < rest.size(); ++i) byte_of_char[utf8(uint32_t(0x100 + i))] = rest[i];
    printable.insert(printable.end(), rest.begin(), rest.end());
    return printable;
}

// Standard base64 with padding. "!" is 0x21, so v = 0x210000, whose top two groups of six bits are
// 8 and 16: "IQ==". Empty input gives an empty string.
std::string base64(const std::string & bytes) {
    static const char * a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts through uint8_t matter where `char` is signed: a byte such as 0xE9 would
        // otherwise extend its sign and overwrite the bits of the bytes beside it.
        const uint32_t v =
            uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
    }
    const size_t left = bytes.size() - i;
    // One byte left over gives two characters and "==", two bytes give three characters and "=".
    // The unused low bits stay zero.
    if (left > 0) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (left == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out.push_back(a[(v >> 18) & 63]);
        out.push_back(a[(v >> 12) & 63]);
        out.push_back(left == 2 ? a[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Binary mode keeps line ends as a single "\n" on every platform. A failed open puts the stream in
// a failed state, so the one check after writing reports that as well.
void write_file(const std::filesystem::path & path, const std::string & text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("audio_weights: cannot write " + path.string());
}

}  // namespace

// Each output line is a token's bytes in base64 and its rank. The 256 single bytes take ranks 0 to
// 255 in alphabet order, and the merge rules follow from 256 in file order, so reordering the
// rules renumbers the tokens. The text is complete before anything is written, so a bad rule
// throws without leaving a partial file.
void write_doz2_tiktoken(const std::filesystem::path & path, const std::filesystem::path & qwen2_merges) {
    std::unordered_map<std::string, uint8_t> byte_of_char;
    const std::vector<uint8_t> order = alphabet_order(byte_of_char);
    std::ifstream in(qwen2_merges, std::ios::binary);
    if (!in) throw std::runtime_error("audio_weights: cannot read " + qwen2_merges.string());
    std::string text;
    int64_t rank = 0;
    for (uint8_t b : order) text += base64(std::string(1, char(b))) + " " + std::to_string(rank++) + "\n";
    std::string line;
    while (std::getline(in, line)) {
        // A blank line uses up no rank.
        if (line.empty()) continue;
        std::string bytes;
        size_t at = 0;
        while (at < line.size()) {
            // Skipping the separator joins both halves of a rule into one token. The rule "Ġ t"
            // becomes the bytes 20 74, written as "IHQ=". A real space inside a token is spelled
            // Ġ, so no content is lost here.
            if (line[at] == ' ') {
                ++at;
                continue;
            }
            // The alphabet has one-byte and two-byte characters, so the lead byte's top bit
            // decides. Anything else fails the lookup below, including a carriage return, because
            // the file is read in binary mode.
            const size_t len = (uint8_t(line[at]) & 0x80) == 0 ? 1 : 2;
            auto it = byte_of_char.find(line.substr(at, len));
            if (it == byte_of_char.end()) {
                throw std::runtime_error("audio_weights: merge rule outside the alphabet: " + line);
            }
            bytes.push_back(char(it->second));
            at += len;
        }
        text += base64(bytes) + " " + std::to_string(rank++) + "\n";
    }
    write_file(path, text);
}

// Creates `dir` too if needed and returns the "sidecars" directory inside it, not `dir` itself. An
// empty generation config means that file is not written; the other three are.
std::filesystem::path write_doz2_model_dir(const std::filesystem::path & dir, const Doz2SidecarFixture & fixture) {
    const std::filesystem::path sidecars = dir / "sidecars";
    std::filesystem::create_directories(sidecars);
    write_file(sidecars / "doz2-model-config.json", fixture.model_config);
    write_file(sidecars / "doz2-vae-config.json", fixture.vae_config);
    if (!fixture.generation_config.empty()) {
        write_file(sidecars / "doz2-generation-config.json", fixture.generation_config);
    }
    if (fixture.qwen2_merges.empty()) {
        // Without merge rules the vocabulary has a single token, "!" with rank 0.
        write_file(sidecars / "doz2-qwen.tiktoken", "IQ== 0\n");
    } else {
        write_doz2_tiktoken(sidecars / "doz2-qwen.tiktoken", fixture.qwen2_merges);
    }
    return sidecars;
}

// The shape's numbers go in as they are, while the norm epsilon, rope base and timestep shift are
// fixed text. Weights built from the same shape agree with this config, so pass one shape to both.
std::string doz2_model_config_json(const Doz2ModelShape & m) {
    const auto n = [](int64_t v) { return std::to_string(v); };
    return "{\"hidden_size\": " + n(m.hidden) + ", \"num_hidden_layers\": " + n(m.layers) +
           ", \"num_attention_heads\": " + n(m.heads) + ", \"num_key_value_heads\": " + n(m.kv_heads) +
           ", \"head_dim\": " + n(m.head_dim) + ", \"intermediate_size\": " + n(m.intermediate) +
           ", \"vocab_size\": " + n(m.vocab) + ", \"max_position_embeddings\": " + n(m.max_positions) +
           ", \"latent_dim\": " + n(m.latent) + ", \"max_latent_frames\": " + n(m.max_latent_frames) +
           ", \"rms_norm_eps\": 1e-06, \"rope_theta\": 1000000.0, \"timestep_shift\": 1.0}";
}

std::vector<GgufWeight> doz2_ar_weights(const Doz2ModelShape & m, dade_type matrix_type) {
    // The attention widths come from the head counts times head_dim and need not equal the hidden
    // size; that is why o_proj maps from Q back to H.
    const int64_t H = m.hidden, Q = m.heads * m.head_dim, KV = m.kv_heads * m.head_dim, I = m.intermediate;
    const std::string ns = "model_weights/";
    std::vector<GgufWeight> out;
    // A uniform [-1, 1) matrix over n inputs, scaled so the outputs keep
    // about the inputs' spread.
    const auto matrix = [&](const std::string & name, int64_t rows, int64_t columns, float gain) {
        // Uniform values in [-1, 1) have a variance of 1/3, so this factor gives each weight a
        // variance of 1 / columns at gain 1. With 300 columns it is 0.1.
        out.push_back({ns + name, matrix_type, {rows, columns}, gain * std::sqrt(3.0f / float(columns)), 0.0f});
    };
    const auto norm = [&](const std::string & name, int64_t size) {
        // Norm weights stay F32 whatever `matrix_type` is, and lie around 1, within 0.2.
        out.push_back({ns + name, DADE_TYPE_F32, {size}, 0.2f, 1.0f});
    };
    out.push_back({ns + "model.embed_tokens.weight", matrix_type, {m.vocab, H}, 1.0f, 0.0f});
    for (int64_t i = 0; i < m.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        norm(p + "input_layernorm.weight", H);
        matrix(p + "self_attn.q_proj.weight", Q, H, 1.0f);
        matrix(p + "self_attn.k_proj.weight", KV, H, 1.0f);
        matrix(p + "self_attn.v_proj.weight", KV, H, 1.0f);
        // Both projections that lead back to the hidden size, this one and down_proj, use half the
        // gain, so each layer adds less to the running state.
        matrix(p + "self_attn.o_proj.weight", H, Q, 0.5f);
        norm(p + "self_attn.q_norm.weight", m.head_dim);
        norm(p + "self_attn.k_norm.weight", m.head_dim);
        norm(p + "post_attention_layernorm.weight", H);
        matrix(p + "mlp.gate_proj.weight", I, H, 1.0f);
        matrix(p + "mlp.up_proj.weight", I, H, 1.0f);
        matrix(p + "mlp.down_proj.weight", H, I, 0.5f);
    }
    norm("model.norm.weight", H);
    matrix("lm_head.weight", m.vocab, H, 2.0f);
    return out;
}

std::filesystem::path write_doz2_model_gguf(const std::filesystem::path & dir, const std::vector<GgufWeight> & weights) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / "model.gguf";
    write_gguf_package(path, weights);
    return path;
}

// Puts the autoregressive and flow tensors in one list. Every size the flow network shares with
// the shape is copied over, so both halves agree on widths and layer count.
std::vector<GgufWeight> doz2_song_weights(const Doz2ModelShape & m) {
    std::vector<GgufWeight> out = doz2_ar_weights(m);
    Doz2FlowFixture f;
    f.latent = m.latent;
    f.hidden = m.hidden;
    f.layers = m.layers;
    f.heads = m.heads;
    f.kv_heads = m.kv_heads;
    f.head_dim = m.head_dim;
    f.intermediate = m.intermediate;
    f.max_latent_frames = m.max_latent_frames;
    for (ValuedWeight & v : doz2_flow_weights(f)) {
        // Both lists contain this name, the one overlap between them; adding it again would put a
        // duplicate in the package. The autoregressive copy is kept.
        if (v.weight.name == "model.norm.weight") continue;
        // These tensors bring their own values, so scale 1 and offset 0 go with them. The name and
        // shape are copied while the values are moved.
        out.push_back({"model_weights/" + v.weight.name, DADE_TYPE_F32, v.weight.shape, 1.0f, 0.0f,
                       std::move(v.values)});
    }
    return out;
}

Doz2ModelShape song_set_shape() {
    Doz2ModelShape shape;
    shape.max_latent_frames = 64;
    return shape;
}

// Writes the sidecars first, which also creates `dir` for the two packages that follow. The config
// and the weights come from the same `shape`.
void write_doz2_song_set(const std::filesystem::path & dir, const std::filesystem::path & qwen2_merges,
                         const Doz2ModelShape & shape, bool full_vae) {
    Doz2SidecarFixture f;
    f.qwen2_merges = qwen2_merges;
    f.model_config = doz2_model_config_json(shape);
    const std::string abc_min = "\"min_tokens\": 32";
    // Relies on the fixture's default text containing exactly this key and value. If it does not,
    // find returns npos and replace throws std::out_of_range. Just the first occurrence is
    // changed.
    f.generation_config.replace(f.generation_config.find(abc_min), abc_min.size(), "\"min_tokens\": 4");
    write_doz2_model_dir(dir, f);
    write_gguf_package(dir / "doz2-3b-q8_0.gguf", doz2_song_weights(shape));
    if (full_vae) {
        write_oobleck_gguf(dir / "doz2-vae-f16.gguf", song_oobleck_fixture(), DADE_TYPE_F16);
    } else {
        // A single small tensor instead of the full autoencoder; its shape equals that of the
        // first decoder convolution's weight_g in the song layout, where the widest level has 64 ×
        // 32 = 2048 channels.
        write_gguf_package(dir / "doz2-vae-f16.gguf",
                           {GgufWeight{"vae_weights/decoder.layers.0.weight_g", DADE_TYPE_F32, {2048, 1, 1}}});
    }
}

}  // namespace audio_weights
