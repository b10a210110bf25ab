// Song model directories for the audio engine's tests: the doz2 family's
// JSON sidecars and its tiktoken vocabulary made from the committed Qwen2
// merge rules; see audio_weights.h. The byte-level alphabet and base64 are
// written out here, apart from the engine's own, so that a fault in
// either shows as a mismatch.
#include <array>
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
        const bool p = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        (p ? printable : rest).push_back(uint8_t(b));
    }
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
    for (uint8_t b : printable) byte_of_char[utf8(b)] = b;
    for (size_t i = 0; i < rest.size(); ++i) byte_of_char[utf8(uint32_t(0x100 + i))] = rest[i];
    printable.insert(printable.end(), rest.begin(), rest.end());
    return printable;
}

std::string base64(const std::string & bytes) {
    static const char * a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v =
            uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
    }
    const size_t left = bytes.size() - i;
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

void write_file(const std::filesystem::path & path, const std::string & text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("audio_weights: cannot write " + path.string());
}

}  // namespace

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
        if (line.empty()) continue;
        std::string bytes;
        size_t at = 0;
        while (at < line.size()) {
            if (line[at] == ' ') {
                ++at;
                continue;
            }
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

std::filesystem::path write_doz2_model_dir(const std::filesystem::path & dir, const Doz2SidecarFixture & fixture) {
    const std::filesystem::path sidecars = dir / "sidecars";
    std::filesystem::create_directories(sidecars);
    write_file(sidecars / "doz2-model-config.json", fixture.model_config);
    write_file(sidecars / "doz2-vae-config.json", fixture.vae_config);
    if (!fixture.generation_config.empty()) {
        write_file(sidecars / "doz2-generation-config.json", fixture.generation_config);
    }
    if (fixture.qwen2_merges.empty()) {
        write_file(sidecars / "doz2-qwen.tiktoken", "IQ== 0\n");
    } else {
        write_doz2_tiktoken(sidecars / "doz2-qwen.tiktoken", fixture.qwen2_merges);
    }
    return sidecars;
}

}  // namespace audio_weights
