// libFuzzer target over the vocabulary load: every input is read as a small
// description of a file's tokenizer metadata (below), written as a GGUF file
// and loaded the way a model load reads it. A loaded vocabulary then renders
// every piece, tokenizes a few texts (with and without special tokens) and
// detokenizes what it got.
//
// A load either succeeds or is refused with an exception, and so does a
// tokenization; an abort (a broken assertion), a crash, a leak, a sanitizer
// report or a run past libFuzzer's time or memory limit is a finding.
//
// The description, one field per line:
//   line 1  the tokenizer model name ("rodiv", "bert", "gpt2", "t5", ...)
//   line 2  the pre-tokenizer name (empty: no key)
//   line 3  flags, one letter each: b, e, p add_bos, add_eos, add_sep;
//           s add_space_prefix; w remove_extra_whitespaces; c clean_spaces;
//           L lowercase off; n nfc; f, a, v prepend scheme first, always,
//           never; S no score array; T no type array; then optionally ':'
//           and up to seven decimal ids separated by ',' (bos, eos, unk,
//           sep, pad, mask, eot)
//   then    one line per token: its type as a digit, then its text; a line
//           "=left right" is a merge, a line "~" followed by hexadecimal
//           digits the character map, a line ">" followed by text one more
//           text to tokenize
#include "rodiv-arch.h"
#include "rodiv-model-loader.h"
#include "rodiv-vocab.h"
#include "rodiv.h"

#include "gguf.h"

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

namespace {

struct Description {
    std::string              model, pre, flags;
    std::vector<uint32_t>    ids;
    std::vector<std::string> tokens, merges, texts;
    std::vector<int32_t>     types;
    std::vector<uint8_t>     charsmap;
    bool                     has_charsmap = false;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Description read(const uint8_t * data, size_t size) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.emplace_back();
        } else if (data[i] != 0) {  // the file's strings end at a NUL
            lines.back().push_back(char(data[i]));
        }
    }
    Description d;
    d.model = lines[0];
    d.pre   = lines.size() > 1 ? lines[1] : "";
    if (lines.size() > 2) {
        const std::string & f     = lines[2];
        const size_t        colon = f.find(':');
        d.flags                   = f.substr(0, colon);
        if (colon != std::string::npos) {
            uint64_t v = 0;
            bool     any = false;
            for (size_t i = colon + 1; i <= f.size() && d.ids.size() < 7; ++i) {
                if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                    v   = std::min<uint64_t>(v * 10 + uint64_t(f[i] - '0'), UINT32_MAX);
                    any = true;
                } else if (any) {
                    d.ids.push_back(uint32_t(v));
                    v   = 0;
                    any = false;
                }
            }
        }
    }
    for (size_t i = 3; i < lines.size(); ++i) {
        const std::string & l = lines[i];
        if (l.empty()) {
            continue;
        }
        if (l[0] == '=') {
            d.merges.push_back(l.substr(1));
        } else if (l[0] == '~') {
            d.has_charsmap = true;
            for (size_t k = 1; k + 1 < l.size(); k += 2) {
                const int hi = hex_digit(l[k]), lo = hex_digit(l[k + 1]);
                if (hi >= 0 && lo >= 0) {
                    d.charsmap.push_back(uint8_t(hi * 16 + lo));
                }
            }
        } else if (l[0] == '>') {
            d.texts.push_back(l.substr(1));
        } else {
            d.types.push_back(l[0] >= '0' && l[0] <= '9' ? l[0] - '0' : 1);
            d.tokens.push_back(l.substr(1));
        }
    }
    return d;
}

bool has(const Description & d, char c) { return d.flags.find(c) != std::string::npos; }

void set_strings(gguf_context * ctx, const char * key, const std::vector<std::string> & v) {
    std::vector<const char *> p;
    p.reserve(v.size());
    for (const std::string & s : v) {
        p.push_back(s.c_str());
    }
    gguf_set_arr_str(ctx, key, p.data(), p.size());
}

bool write(const Description & d, const std::string & path) {
    gguf_context * ctx = gguf_init_empty();
    gguf_set_val_str(ctx, "general.architecture", "rodiv");
    gguf_set_val_str(ctx, "tokenizer.dade.model", d.model.c_str());
    if (!d.pre.empty()) {
        gguf_set_val_str(ctx, "tokenizer.dade.pre", d.pre.c_str());
    }
    set_strings(ctx, "tokenizer.dade.tokens", d.tokens);
    if (!has(d, 'S')) {
        std::vector<float> scores(d.tokens.size());
        for (size_t i = 0; i < scores.size(); ++i) {
            scores[i] = -0.25f * float(i % 97);
        }
        gguf_set_arr_data(ctx, "tokenizer.dade.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    }
    if (!has(d, 'T')) {
        gguf_set_arr_data(ctx, "tokenizer.dade.token_type", GGUF_TYPE_INT32, d.types.data(), d.types.size());
    }
    if (!d.merges.empty()) {
        set_strings(ctx, "tokenizer.dade.merges", d.merges);
    }
    if (d.has_charsmap) {
        gguf_set_arr_data(ctx, "tokenizer.dade.precompiled_charsmap", GGUF_TYPE_UINT8, d.charsmap.data(),
                          d.charsmap.size());
    }
    const struct {
        char        flag;
        const char * key;
    } bools[] = { { 'b', "tokenizer.dade.add_bos_token" },
                  { 'e', "tokenizer.dade.add_eos_token" },
                  { 'p', "tokenizer.dade.add_sep_token" },
                  { 's', "tokenizer.dade.add_space_prefix" },
                  { 'w', "tokenizer.dade.remove_extra_whitespaces" },
                  { 'c', "tokenizer.dade.clean_spaces" },
                  { 'n', "tokenizer.dade.normalizer.nfc" } };
    for (const auto & b : bools) {
        if (has(d, b.flag)) {
            gguf_set_val_bool(ctx, b.key, true);
        }
    }
    if (has(d, 'L')) {
        gguf_set_val_bool(ctx, "tokenizer.dade.normalizer.lowercase", false);
    }
    if (has(d, 'f') || has(d, 'a') || has(d, 'v')) {
        gguf_set_val_str(ctx, "tokenizer.dade.metaspace.prepend_scheme",
                         has(d, 'f') ? "first" : has(d, 'a') ? "always" : "never");
    }
    const char * id_keys[] = { "tokenizer.dade.bos_token_id",       "tokenizer.dade.eos_token_id",
                               "tokenizer.dade.unknown_token_id",   "tokenizer.dade.seperator_token_id",
                               "tokenizer.dade.padding_token_id",   "tokenizer.dade.mask_token_id",
                               "tokenizer.dade.eot_token_id" };
    for (size_t i = 0; i < d.ids.size(); ++i) {
        gguf_set_val_u32(ctx, id_keys[i], d.ids[i]);
    }
    const bool ok = gguf_write_to_file(ctx, path.c_str(), true);
    gguf_free(ctx);
    return ok;
}

void exercise(const rodiv_vocab & v, const Description & d) {
    const uint32_t n = v.n_tokens();
    for (uint32_t id = 0; id < n; ++id) {
        char buf[8];
        (void) v.token_to_piece(rodiv_token(id), buf, int32_t(sizeof buf), 1, id % 2 == 0);
    }
    std::vector<std::string> texts = { "", "Hello world! 123 ab\n\tcd  e", "\xE2\x96\x81x \xC3\xA9\xF0\x9F\x98\x80",
                                       "\xFF\xFE\x80 broken" };
    texts.insert(texts.end(), d.texts.begin(), d.texts.end());
    for (uint32_t id = 0; id < n && id < 8; ++id) {
        texts.push_back(v.token_to_piece(rodiv_token(id)) + " tail");
    }
    for (const std::string & t : texts) {
        for (int mode = 0; mode < 2; ++mode) {
            try {
                const std::vector<rodiv_token> ids = v.tokenize(t, mode == 1, mode == 1);
                (void) v.detokenize(ids, mode == 1);
                char small[4];
                (void) v.detokenize(ids.data(), int32_t(ids.size()), small, int32_t(sizeof small), true, mode == 0);
            } catch (const std::exception &) {
                // a text the vocabulary cannot serve is refused
            }
        }
    }
}

const std::string & scratch_path() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/fuzz_vocab_XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) {
            abort();
        }
        close(fd);
        return std::string(tmpl);
    }();
    return path;
}

void quiet(dade_log_level, const char *, void *) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    rodiv_log_set(quiet, nullptr);
    atexit([] { unlink(scratch_path().c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const Description d = read(data, size);
    if (!write(d, scratch_path())) {
        abort();  // the scratch file is the harness's own
    }
    try {
        rodiv_model_loader ml(nullptr, nullptr, nullptr, scratch_path(), {}, nullptr, RODIV_LOAD_MODE_NONE, false,
                              false, false, false, nullptr, nullptr);
        rodiv_vocab vocab;
        vocab.load(ml, LLM_KV(ml.get_arch()));
        exercise(vocab, d);
    } catch (const std::exception &) {
        // refused: the load names the reason
    }
    return 0;
}
