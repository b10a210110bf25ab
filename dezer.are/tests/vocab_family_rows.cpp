// The C++ side of the tokenizer families' reference test
// (tests/reference/tokenizer_families.py): writes the families' fixture
// vocabularies as GGUF files into a folder, then tokenizes the texts it is
// given and prints their ids.
//
//   vocab_family_rows DIR          writes DIR/<family>.gguf and answers, for
//                                  each line "<family> <text in hex>" on
//                                  standard input, one line of ids (or
//                                  "error <message>")
#include "rodiv-arch.h"
#include "rodiv-model-loader.h"
#include "rodiv-vocab.h"
#include "vocab_fixtures.h"

#include <stdio.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

namespace {

// Discards each message it is handed. main installs it before the first load, so what the loaders
// log through it goes nowhere.
void quiet(dade_log_level, const char *, void *) {}

// The key serves twice in main: as the stem of the GGUF file and as the family word of an input
// line, so renaming one changes both. The lambdas bind the flag that makes two variants out of one
// fixture writer.
const std::map<std::string, std::function<void(gguf_test_files::GgufBuilder &)>> & families() {
    static const std::map<std::string, std::function<void(gguf_test_files::GgufBuilder &)>> f = {
        { "wpm", vocab_fixtures::write_wpm },
        { "ugm", [](gguf_test_files::GgufBuilder & b) { vocab_fixtures::write_ugm(b, true); } },
        { "ugm_plain", [](gguf_test_files::GgufBuilder & b) { vocab_fixtures::write_ugm(b, false); } },
        { "rwkv", vocab_fixtures::write_rwkv },
        { "plamo2", [](gguf_test_files::GgufBuilder & b) { vocab_fixtures::write_plamo(b, false); } },
        { "plamo3", [](gguf_test_files::GgufBuilder & b) { vocab_fixtures::write_plamo(b, true); } },
    };
    return f;
}

// Takes two digits at a time, so "6869" becomes "hi"; a last digit without a partner is dropped,
// and "686" gives "h". Hex lets a text with newlines or spaces travel on one input line.
std::string unhex(const std::string & h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    rodiv_log_set(quiet, nullptr);
    const std::string dir = argv[1];
    std::map<std::string, std::unique_ptr<rodiv_vocab>> vocabs;
    for (const auto & [name, fill] : families()) {
        gguf_test_files::GgufBuilder b;
        fill(b);
        const std::string path = dir + "/" + name + ".gguf";
        b.write(path);
        // The loader opens the file just written, so the write has to come first. It lives for one
        // pass of the loop, while the vocabulary moves into the map and stays until main returns.
        rodiv_model_loader ml(nullptr, nullptr, nullptr, path, {}, nullptr, RODIV_LOAD_MODE_NONE, false, false, false,
                              false, nullptr, nullptr);
        auto v = std::make_unique<rodiv_vocab>();
        v->load(ml, LLM_KV(ml.get_arch()));
        vocabs[name] = std::move(v);
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        // Without a space, find gives npos: substr then takes the whole line as the name, and the
        // text is empty.
        const size_t      sp   = line.find(' ');
        const std::string name = line.substr(0, sp);
        const std::string text = sp == std::string::npos ? std::string() : unhex(line.substr(sp + 1));
        const auto        it   = vocabs.find(name);
        if (it == vocabs.end()) {
            // An unknown family still gets its one line, which keeps answers paired with input
            // lines.
            printf("error no family %s\n", name.c_str());
            continue;
        }
        try {
            // The ids are gathered before anything is printed, so a tokenize that throws halfway
            // leaves only the error line. Ids 5 and 12 print as "5 12"; no ids print as an empty
            // line.
            std::string out;
            for (rodiv_token id : it->second->tokenize(text, false, false)) {
                out += (out.empty() ? "" : " ") + std::to_string(id);
            }
            printf("%s\n", out.c_str());
        } catch (const std::exception & e) {
            printf("error %s\n", e.what());
        }
    }
    return 0;
}
