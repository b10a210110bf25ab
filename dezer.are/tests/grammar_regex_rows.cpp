// The grammar engine's answers for grammar_regex_test.py, which holds the
// reference (python3-regex). Reads commands on standard input, one a line,
// texts as hex of their UTF-8 bytes, and answers one line each:
//   pieces        the vocabulary: "piece ID EOG HEX" per token, then "end"
//   grammar HEX   builds the grammar (root "root"): "grammar ok" or "grammar fail"
//   check HEX     three digits: the stacks survive the text fed code point by
//                 code point; then some stack is complete; the text taken
//                 whole as one candidate is not rejected by the first stacks
//   mask HEX      accepts the prefix, masks every token of the vocabulary:
//                 "mask" and the ids that keep a finite logit
// Usage: grammar_regex_rows MODEL (a model file whose vocabulary is read).
#include "rodiv-grammar.h"
#include "rodiv-vocab.h"
#include "rodiv.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string from_hex(const std::string & hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const std::string & bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string       out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

void quiet_log(dade_log_level, const char *, void *) {}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s MODEL\n", argv[0]);
        return 2;
    }
    rodiv_log_set(quiet_log, nullptr);
    rodiv_model_params params = rodiv_model_default_params();
    params.vocab_only         = true;
    rodiv_model * model       = rodiv_model_load_from_file(argv[1], params);
    if (!model) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    const rodiv_vocab * vocab   = rodiv_model_get_vocab(model);
    rodiv_grammar *     grammar = nullptr;

    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t      space = line.find(' ');
        const std::string cmd   = line.substr(0, space);
        const std::string arg   = space == std::string::npos ? "" : from_hex(line.substr(space + 1));
        if (cmd == "pieces") {
            for (uint32_t id = 0; id < vocab->n_tokens(); ++id) {
                printf("piece %u %d %s\n", id, vocab->is_eog(rodiv_token(id)) ? 1 : 0,
                       to_hex(vocab->token_to_piece(rodiv_token(id))).c_str());
            }
            printf("end\n");
        } else if (cmd == "grammar") {
            rodiv_grammar_free_impl(grammar);
            grammar = rodiv_grammar_init_impl(vocab, arg.c_str(), "root", false, nullptr, 0, nullptr, 0);
            printf("grammar %s\n", grammar ? "ok" : "fail");
        } else if (cmd == "check" && grammar) {
            const auto      decoded = rodiv_grammar_decode_utf8(arg, {0, 0});
            rodiv_grammar * g       = rodiv_grammar_clone_impl(*grammar);
            bool            viable  = true;
            for (size_t i = 0; i + 1 < decoded.first.size() && viable; ++i) {
                rodiv_grammar_accept(g, decoded.first[i]);
                viable = !g->stacks.empty();
            }
            bool complete = false;
            for (const rodiv_grammar_stack & s : g->stacks) {
                complete = complete || s.empty();
            }
            rodiv_grammar_free_impl(g);
            const rodiv_grammar_candidates one = {{0, decoded.first.data(), decoded.second, 0}};
            const bool rejected = !rodiv_grammar_reject_candidates(*grammar->rules, grammar->stacks, one).empty();
            printf("%d%d%d\n", viable ? 1 : 0, complete ? 1 : 0, rejected ? 0 : 1);
        } else if (cmd == "mask" && grammar) {
            rodiv_grammar * g = rodiv_grammar_clone_impl(*grammar);
            try {
                rodiv_grammar_accept_str(*g, arg);
                std::vector<rodiv_token_data> row;
                for (uint32_t id = 0; id < vocab->n_tokens(); ++id) {
                    row.push_back({rodiv_token(id), 0.0f, 0.0f});
                }
                rodiv_token_data_array cur = {row.data(), row.size(), -1, false};
                rodiv_grammar_apply_impl(*g, &cur);
                printf("mask");
                for (const rodiv_token_data & d : row) {
                    if (std::isfinite(d.logit)) {
                        printf(" %d", d.id);
                    }
                }
                printf("\n");
            } catch (const std::exception &) {
                printf("mask error\n");
            }
            rodiv_grammar_free_impl(g);
        } else {
            printf("unknown %s\n", cmd.c_str());
        }
    }
    rodiv_grammar_free_impl(grammar);
    rodiv_model_free(model);
    return 0;
}
