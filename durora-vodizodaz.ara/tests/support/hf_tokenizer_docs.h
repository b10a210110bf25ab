// Tokenizer files written by the tests and benchmarks of the tokenizer-file
// tokenizer: a JSON document saved under a fresh path, and the document of a
// byte-level BPE model built from a merges text the way the compiled-in
// Qwen2 tokenizer builds its vocabulary (the 256 byte characters, then each
// rule's joined text, then the special tokens, here as added tokens).
// No GoogleTest here: the benchmarks include it too.
#pragma once

#include "runtime_json.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace dv_test {

// The UTF-8 text of the character standing for byte b in byte-level files.
inline std::string byte_level_char(int b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    int        cp        = b;
    if (!printable) {
        cp = 256;
        for (int c = 0; c < b; ++c) {
            const bool p = (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255);
            cp += p ? 0 : 1;
        }
    }
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// The pre-split pattern of the Qwen2 vocabulary.
inline const char * qwen2_split_pattern() {
    return "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
           "\\s+(?!\\S)|\\s+";
}

// A tokenizer.json of the merges text (one "left right" rule per line-feed
// terminated line) with "Split" on the Qwen2 pattern, "ByteLevel" without
// regex, a "ByteLevel" decoder and `specials` as special added tokens.
inline nlohmann::json byte_level_bpe_document(const std::string & merges_text, const std::vector<std::string> & specials) {
    nlohmann::json vocab  = nlohmann::json::object();
    nlohmann::json merges = nlohmann::json::array();
    int32_t        next   = 0;
    // byte characters in the byte table's order: the printable ranges first
    for (int pass = 0; pass < 2; ++pass) {
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            if (printable == (pass == 0)) {
                vocab[byte_level_char(b)] = next++;
            }
        }
    }
    size_t start = 0;
    for (size_t end = merges_text.find('\n'); end != std::string::npos; end = merges_text.find('\n', start)) {
        const std::string line  = merges_text.substr(start, end - start);
        const size_t      space = line.find(' ');
        vocab[line.substr(0, space) + line.substr(space + 1)] = next++;
        merges.push_back(line);
        start = end + 1;
    }
    nlohmann::json added = nlohmann::json::array();
    for (const std::string & s : specials) {
        added.push_back({ { "id", next++ }, { "content", s }, { "special", true }, { "normalized", false } });
    }
    return {
        { "version", "1.0" },
        { "added_tokens", added },
        { "normalizer", nullptr },
        { "pre_tokenizer",
          { { "type", "Sequence" },
            { "pretokenizers",
              { { { "type", "Split" }, { "pattern", { { "Regex", qwen2_split_pattern() } } }, { "behavior", "Isolated" } },
                { { "type", "ByteLevel" }, { "add_prefix_space", false }, { "use_regex", false } } } } } },
        { "post_processor", nullptr },
        { "decoder", { { "type", "ByteLevel" } } },
        { "model", { { "type", "BPE" }, { "vocab", vocab }, { "merges", merges } } },
    };
}

// Writes text to a new file in the temporary folder; "" on failure.
inline std::string write_temp_file(const std::string & text, const char * stem = "dv_tokenizer") {
    const char * base = getenv("TMPDIR");
    std::string  path = std::string(base && *base ? base : "/tmp") + "/" + stem + "_XXXXXX";
    const int    fd   = mkstemp(path.data());
    if (fd < 0) {
        return "";
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(fd);
            unlink(path.c_str());
            return "";
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

// A written file that is removed with the object.
struct TempTokenizerFile {
    std::string path;
    explicit TempTokenizerFile(const std::string & text) : path(write_temp_file(text)) {}
    ~TempTokenizerFile() {
        if (!path.empty()) {
            unlink(path.c_str());
        }
    }
    TempTokenizerFile(const TempTokenizerFile &)             = delete;
    TempTokenizerFile & operator=(const TempTokenizerFile &) = delete;
};

}  // namespace dv_test
