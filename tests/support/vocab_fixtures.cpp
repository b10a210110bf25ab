// Generated test vocabularies: see vocab_fixtures.h.
#include "vocab_fixtures.h"

#include <algorithm>
#include <map>
#include <utility>

namespace vocab_fixtures {

int32_t Vocab::add(const std::string & text, float score, int32_t type) {
    tokens.push_back(text);
    scores.push_back(score);
    types.push_back(type);
    return int32_t(tokens.size() - 1);
}

int32_t Vocab::id(const std::string & text) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == text) {
            return int32_t(i);
        }
    }
    return -1;
}

Vocab spm_vocab() {
    Vocab v;
    v.add("<unk>", 0.0f, TT_UNKNOWN);
    v.add("<s>", 0.0f, TT_CONTROL);
    v.add("</s>", 0.0f, TT_CONTROL);
    static const char hex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        v.add(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">", 0.0f, TT_BYTE);
    }

    std::map<std::string, int> counts;
    std::map<std::string, int> singles;
    for (std::string w : words_of(corpus())) {
        while (!w.empty() && (w[0] == ' ' || w[0] == '\n' || w[0] == '\t' || w[0] == '\r')) {
            w.erase(0, 1);
        }
        if (w.empty()) {
            continue;
        }
        const std::vector<std::string> c = utf8_chars(k_space_mark + w);
        for (size_t i = 0; i < c.size(); ++i) {
            singles[c[i]]++;
            std::string piece = c[i];
            for (size_t j = i + 1; j < c.size() && j < i + 6; ++j) {
                piece += c[j];
                counts[piece]++;
            }
        }
    }
    for (const auto & s : singles) {
        v.add(s.first, float(s.second) / 1000.0f);
    }
    std::vector<std::pair<std::string, int>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto & a, const auto & b) { return a.second > b.second; });
    for (size_t i = 0; i < ranked.size() && i < 300; ++i) {
        v.add(ranked[i].first, float(ranked[i].second) / 1000.0f);
    }
    return v;
}

Vocab bpe_vocab() {
    // trained once a process: the corpus is fixed, and a model's file asks
    // for the vocabulary twice (its size, then its tokens)
    static const Vocab trained = [] {
        Vocab v;
        for (int b = 0; b < 256; ++b) {
            v.add(byte_symbol(uint8_t(b)));
        }
        v.merges = train_bpe(corpus(), 300);
        for (const std::string & m : v.merges) {
            const size_t sp = m.find(' ');
            const std::string joined = m.substr(0, sp) + m.substr(sp + 1);
            if (v.id(joined) < 0) {
                v.add(joined);
            }
        }
        v.add("<|endoftext|>", 0.0f, TT_CONTROL);
        v.add("<|im_end|>", 0.0f, TT_CONTROL);
        return v;
    }();
    return trained;
}

Vocab grammar_vocab() {
    Vocab v;
    v.add("<unk>", 0.0f, TT_UNKNOWN);
    v.add("<s>", 0.0f, TT_CONTROL);
    v.add("</s>", 0.0f, TT_CONTROL);
    v.add("<end_of_turn>", 0.0f, TT_CONTROL);
    v.add("<0xC3>", 0.0f, TT_BYTE);
    for (char c = 'a'; c <= 'z'; ++c) {
        v.add(std::string(1, c), -1.0f);
    }
    for (const char * piece : { "H", "{", "}", "\xE2\x96\x81", "\xC3\xA9", "ab", "ad", "Hel", "lo\xE2\x96\x81{" }) {
        v.add(piece, -2.0f);
    }
    return v;
}

void write_vocab(gguf_test_files::GgufBuilder & b, const std::string & model, const Vocab & v) {
    b.set_str("tokenizer.dade.model", model);
    b.set_arr_str("tokenizer.dade.tokens", v.tokens);
    if (!v.scores.empty()) {
        b.set_arr_f32("tokenizer.dade.scores", v.scores);
    }
    if (!v.types.empty()) {
        b.set_arr_i32("tokenizer.dade.token_type", v.types);
    }
    if (!v.merges.empty()) {
        b.set_arr_str("tokenizer.dade.merges", v.merges);
    }
}

void write_spm(gguf_test_files::GgufBuilder & b) {
    b.set_str("general.architecture", "rodiv");
    write_vocab(b, "rodiv", spm_vocab());
}

void write_bpe(gguf_test_files::GgufBuilder & b) {
    const Vocab v = bpe_vocab();
    b.set_str("general.architecture", "rodiv");
    write_vocab(b, "gpt2", v);
    b.set_str("tokenizer.dade.pre", "rodiv-bpe");
    b.set_u32("tokenizer.dade.bos_token_id", uint32_t(v.id("<|endoftext|>")));
    b.set_u32("tokenizer.dade.eos_token_id", uint32_t(v.id("<|endoftext|>")));
}

void write_grammar(gguf_test_files::GgufBuilder & b) {
    const Vocab v = grammar_vocab();
    b.set_str("general.architecture", "rodiv");
    write_vocab(b, "rodiv", v);
    b.set_u32("tokenizer.dade.bos_token_id", uint32_t(v.id("<s>")));
    b.set_u32("tokenizer.dade.eos_token_id", uint32_t(v.id("</s>")));
    b.set_u32("tokenizer.dade.eot_token_id", uint32_t(v.id("<end_of_turn>")));
    b.set_u32("tokenizer.dade.unknown_token_id", uint32_t(v.id("<unk>")));
}

void write_test(gguf_test_files::GgufBuilder & b, int n_tokens) {
    Vocab v;
    for (int i = 0; i < n_tokens; ++i) {
        v.add("t" + std::to_string(i));
    }
    v.scores.clear();
    v.types.clear();
    b.set_str("general.architecture", "rodiv");
    write_vocab(b, "test", v);
}

void write_none(gguf_test_files::GgufBuilder & b, int64_t dummy_tokens) {
    b.set_str("general.architecture", "rodiv");
    b.set_str("tokenizer.dade.model", "none");
    if (dummy_tokens >= 0) {
        b.set_u32("rodiv.vocab_size", uint32_t(dummy_tokens));
    }
}

} // namespace vocab_fixtures
