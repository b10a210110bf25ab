// A conversation formatted by the library's chat templates, for the chat
// script (scripts/corrow-chat), which thus applies a model's own template
// without a second implementation of the formats: the template's text (a
// model's tokenizer.chat_template, or a built-in format's name) is read
// from standard input, the messages are the arguments as ROLE CONTENT
// pairs, and the formatted text with the assistant's turn opened is
// written to standard output. A template the library recognises no format
// in is refused in one line, status 2.
//
//   chat-template ROLE CONTENT [ROLE CONTENT ...] < TEMPLATE
//   chat-template --list      (the built-in formats' names)
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "rodiv.h"

namespace {

const char * const USAGE =
    "usage: chat-template ROLE CONTENT [ROLE CONTENT ...] < TEMPLATE\n"
    "       chat-template --list\n"
    "\n"
    "Formats the conversation in the built-in chat format that TEMPLATE (a\n"
    "model's chat template text, or a format's name) names or holds the\n"
    "markers of, the assistant's turn opened, and prints it.\n"
    "\n"
    "options:\n"
    "  --list       print the built-in formats' names, one a line\n"
    "  -h, --help   print this text and exit\n"
    "\n"
    "example:\n"
    "  echo chatml | chat-template user \"What is the capital of France?\"\n";

int usage_error(const std::string & text) {
    std::fprintf(stderr, "chat-template: %s; see --help\n", text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
    }
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        const int32_t             n = rodiv_chat_builtin_templates(nullptr, 0);
        std::vector<const char *> names(size_t(n > 0 ? n : 0));
        rodiv_chat_builtin_templates(names.data(), names.size());
        for (const char * name : names) {
            std::printf("%s\n", name);
        }
        return 0;
    }
    for (int i = 1; i < argc; i += 2) {
        if (argv[i][0] == '-') {
            return usage_error(std::string("unknown option '") + argv[i] + "'");
        }
    }
    if (argc < 3) {
        return usage_error("needs a ROLE and its CONTENT");
    }
    if ((argc - 1) % 2 != 0) {
        return usage_error(std::string("the role '") + argv[argc - 1] + "' has no CONTENT after it");
    }
    std::string tmpl((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // a format's name given by `echo`: its line's end is no part of it
    if (!tmpl.empty() && tmpl.back() == '\n' && tmpl.find('\n') == tmpl.size() - 1) {
        tmpl.pop_back();
    }
    if (tmpl.empty()) {
        return usage_error("no template on standard input");
    }
    std::vector<rodiv_chat_message> chat;
    for (int i = 1; i + 1 < argc; i += 2) {
        chat.push_back({ argv[i], argv[i + 1] });
    }
    std::string out(4096, '\0');
    int32_t     n = rodiv_chat_apply_template(tmpl.c_str(), chat.data(), chat.size(), true, out.data(),
                                              int32_t(out.size()));
    if (n >= int32_t(out.size())) {
        out.assign(size_t(n) + 1, '\0');
        n = rodiv_chat_apply_template(tmpl.c_str(), chat.data(), chat.size(), true, out.data(), int32_t(out.size()));
    }
    if (n < 0) {
        const std::string first = tmpl.substr(0, std::min<size_t>(tmpl.find('\n'), 80));
        std::fprintf(stderr, "chat-template: the library knows no chat format for the template '%s%s'\n",
                     first.c_str(), first.size() < tmpl.size() ? "..." : "");
        return 2;
    }
    std::fwrite(out.data(), 1, size_t(n), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
