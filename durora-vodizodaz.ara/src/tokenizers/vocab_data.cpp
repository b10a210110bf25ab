// The committed files of third_party/ embedded with the assembler's
// .incbin, each followed by a NUL and its length (without the NUL) as a
// 64-bit value, so a load is one copy and no scan. DV_VOCAB_DIR is the
// folder (a string), set by the build, which also rebuilds this file when
// one of them changes; DV_VOCAB_DIGESTS, their digests, is on the command
// line only, so that a compiler cache tells the files' versions apart.
#include "tokenizers/vocab_data.h"

#include <stdint.h>

#define DV_EMBED(symbol, file)                                      \
    __asm__(".pushsection .rodata, \"a\", @progbits\n"              \
            ".global " #symbol "\n"                                 \
            ".type " #symbol ", @object\n"                          \
            ".balign 16\n" #symbol ":\n"                            \
            ".incbin \"" DV_VOCAB_DIR "/" file "\"\n"                \
            "1:\n"                                                  \
            ".byte 0\n"                                             \
            ".size " #symbol ", . - " #symbol "\n"                  \
            ".balign 8\n"                                           \
            ".global " #symbol "_size\n"                            \
            ".type " #symbol "_size, @object\n" #symbol "_size:\n"  \
            ".quad 1b - " #symbol "\n"                              \
            ".size " #symbol "_size, 8\n"                           \
            ".popsection\n")

DV_EMBED(clip_merges_utf8_c_str, "clip_merges.txt");
DV_EMBED(qwen2_merges_utf8_c_str, "qwen2_merges.txt");
DV_EMBED(mistral_merges_utf8_c_str, "mistral_merges.txt");
DV_EMBED(mistral_vocab_json_utf8_c_str, "mistral_vocab.json");
DV_EMBED(t5_tokenizer_json_str, "t5_tokenizer.json");
DV_EMBED(umt5_tokenizer_json_str, "umt5_tokenizer.json");
DV_EMBED(gemma_merges_utf8_c_str, "gemma_merges.txt");
DV_EMBED(gemma_vocab_json_utf8_c_str, "gemma_vocab.json");

extern "C" {
extern const uint64_t clip_merges_utf8_c_str_size;
extern const uint64_t qwen2_merges_utf8_c_str_size;
extern const uint64_t mistral_merges_utf8_c_str_size;
extern const uint64_t mistral_vocab_json_utf8_c_str_size;
extern const uint64_t t5_tokenizer_json_str_size;
extern const uint64_t umt5_tokenizer_json_str_size;
extern const uint64_t gemma_merges_utf8_c_str_size;
extern const uint64_t gemma_vocab_json_utf8_c_str_size;
}

std::string load_clip_merges() {
    return std::string(clip_merges_utf8_c_str, size_t(clip_merges_utf8_c_str_size));
}

std::string load_qwen2_merges() {
    return std::string(qwen2_merges_utf8_c_str, size_t(qwen2_merges_utf8_c_str_size));
}

std::string load_mistral_merges() {
    return std::string(mistral_merges_utf8_c_str, size_t(mistral_merges_utf8_c_str_size));
}

std::string load_mistral_vocab_json() {
    return std::string(mistral_vocab_json_utf8_c_str, size_t(mistral_vocab_json_utf8_c_str_size));
}

std::string load_t5_tokenizer_json() {
    return std::string(t5_tokenizer_json_str, size_t(t5_tokenizer_json_str_size));
}

std::string load_umt5_tokenizer_json() {
    return std::string(umt5_tokenizer_json_str, size_t(umt5_tokenizer_json_str_size));
}

std::string load_gemma_merges() {
    return std::string(gemma_merges_utf8_c_str, size_t(gemma_merges_utf8_c_str_size));
}

std::string load_gemma_vocab_json() {
    return std::string(gemma_vocab_json_utf8_c_str, size_t(gemma_vocab_json_utf8_c_str_size));
}
