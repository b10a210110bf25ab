// Greedy answers of an encoder-decoder language model through the library
// road (an encode of the prompt, then one decoder step per token), for the
// test on published T5 weights: each prompt is tokenized with the model's
// own vocabulary (its end token appended), encoded, and decoded from the
// decoder's start token until an end-of-generation token or the step
// limit, with exact attention over f32 keys and values. One JSON line per
// prompt: the prompt's ids, the answer's ids and the answer's text. With
// --logits, every step's logits row of every prompt, in order, is written
// to FILE as float32 values.
//
//   t5-greedy MODEL STEPS [--logits FILE] PROMPT [PROMPT ...]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "rodiv.h"

namespace {

std::string json_string(const std::string & s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string json_ids(const std::vector<rodiv_token> & ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out + "]";
}

std::vector<rodiv_token> tokenize(const rodiv_vocab * vocab, const std::string & text) {
    std::vector<rodiv_token> ids(text.size() + 8);
    int32_t n = rodiv_tokenize(vocab, text.data(), int32_t(text.size()), ids.data(), int32_t(ids.size()), true, true);
    if (n < 0 && n != INT32_MIN) {
        ids.resize(size_t(-n));
        n = rodiv_tokenize(vocab, text.data(), int32_t(text.size()), ids.data(), int32_t(ids.size()), true, true);
    }
    if (n < 0) return {};
    ids.resize(size_t(n));
    return ids;
}

std::string detokenize(const rodiv_vocab * vocab, const std::vector<rodiv_token> & ids) {
    std::string text(ids.size() * 16 + 16, '\0');
    int32_t n = rodiv_detokenize(vocab, ids.data(), int32_t(ids.size()), text.data(), int32_t(text.size()), true, false);
    if (n < 0) {
        text.resize(size_t(-n));
        n = rodiv_detokenize(vocab, ids.data(), int32_t(ids.size()), text.data(), int32_t(text.size()), true, false);
    }
    text.resize(size_t(n < 0 ? 0 : n));
    return text;
}

}  // namespace

int main(int argc, char ** argv) {
    int first = 3;
    std::ofstream rows;
    if (argc > 4 && std::string(argv[3]) == "--logits") {
        rows.open(argv[4], std::ios::binary);
        if (!rows) {
            std::fprintf(stderr, "t5-greedy: --logits %s: the file cannot be written\n", argv[4]);
            return 2;
        }
        first = 5;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: t5-greedy MODEL STEPS [--logits FILE] PROMPT [PROMPT ...]\n");
        return 2;
    }
    char *     end   = nullptr;
    const long steps = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || steps < 1 || steps > 512) {
        std::fprintf(stderr, "t5-greedy: STEPS '%s': expected a whole number from 1 to 512\n", argv[2]);
        return 2;
    }
    rodiv_backend_init();
    rodiv_model * model = rodiv_model_load_from_file(argv[1], rodiv_model_default_params());
    if (model == nullptr) {
        std::fprintf(stderr, "t5-greedy: %s: the model did not load\n", argv[1]);
        return 1;
    }
    const rodiv_vocab * vocab   = rodiv_model_get_vocab(model);
    const int32_t       n_vocab = rodiv_vocab_n_tokens(vocab);
    int                 status  = 0;
    for (int a = first; a < argc && status == 0; ++a) {
        std::vector<rodiv_token> prompt = tokenize(vocab, argv[a]);
        rodiv_context_params     cp     = rodiv_context_default_params();
        cp.n_ctx                        = 1024;
        cp.n_batch                      = 512;
        // exact attention over f32 keys and values: the answers are compared
        // with a float64 reference, logits and all
        cp.flash_attn_type              = RODIV_FLASH_ATTN_TYPE_DISABLED;
        cp.type_k                       = DADE_TYPE_F32;
        cp.type_v                       = DADE_TYPE_F32;
        rodiv_context * ctx             = prompt.empty() ? nullptr : rodiv_init_from_model(model, cp);
        if (ctx == nullptr || rodiv_encode(ctx, rodiv_batch_get_one(prompt.data(), int32_t(prompt.size()))) != 0) {
            std::fprintf(stderr, "t5-greedy: prompt %d: tokenizing or encoding failed\n", a - first + 1);
            status = 1;
        } else {
            rodiv_token start = rodiv_model_decoder_start_token(model);
            rodiv_token next  = start < 0 ? 0 : start;
            std::vector<rodiv_token> answer;
            for (long i = 0; i < steps; ++i) {
                if (rodiv_decode(ctx, rodiv_batch_get_one(&next, 1)) != 0) {
                    std::fprintf(stderr, "t5-greedy: prompt %d: decoder step %ld failed\n", a - first + 1, i);
                    status = 1;
                    break;
                }
                const float * logits = rodiv_get_logits_ith(ctx, -1);
                if (rows.is_open()) {
                    rows.write(reinterpret_cast<const char *>(logits), std::streamsize(sizeof(float) * size_t(n_vocab)));
                }
                rodiv_token   best   = 0;
                for (int32_t v = 1; v < n_vocab; ++v) {
                    if (logits[v] > logits[best]) best = v;
                }
                answer.push_back(best);
                if (rodiv_vocab_is_eog(vocab, best)) break;
                next = best;
            }
            if (status == 0) {
                std::printf("{\"prompt\":%s,\"answer\":%s,\"text\":%s}\n", json_ids(prompt).c_str(),
                            json_ids(answer).c_str(), json_string(detokenize(vocab, answer)).c_str());
            }
        }
        if (ctx != nullptr) rodiv_free(ctx);
    }
    rodiv_model_free(model);
    if (rows.is_open() && !rows.flush()) {
        std::fprintf(stderr, "t5-greedy: --logits: the file could not be written\n");
        status = 1;
    }
    return status;
}
