// The command line of the audio test-tree tools that the pages tell users
// to run (vad-fixture, song-fixture, enhance-fixture), held to what the
// programs promise: --help or -h prints the usage on standard output with
// status 0; an option that is none of the tool's, a command word that is
// none, a wrong number of arguments or a bad value is one line naming it
// (with the closest known name), status 2; a failure of the work is one
// line naming what failed and why, status 1. Numbers are read by
// pemrik-host's own readers, whole and within a range.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/cli_args.h"
#include "closest.h"

namespace audio_tool {

using corvel::cli::UsageError;

struct Command {
    std::string name;
    std::string args;  // as the usage shows them: "DIR [seeded|energy]"
    size_t min_args;
    size_t max_args;
};

using Work = std::function<void(const std::string & command, const std::vector<std::string> & args)>;

// A word that must be one of `allowed`: "unknown kind 'tny' for vae
// (expected tiny or full; did you mean 'tiny'?)".
inline const std::string & choice(const std::string & what, const std::string & word,
                                  const std::vector<std::string> & allowed) {
    for (const std::string & a : allowed) {
        if (a == word) return a;
    }
    std::string expected;
    for (size_t i = 0; i < allowed.size(); ++i) expected += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + allowed[i];
    std::string message = what + " '" + word + "' is none of " + expected;
    if (auto near = runtime::closest_name(word, allowed)) message += " (did you mean '" + *near + "'?)";
    throw UsageError(message);
}

inline int64_t integer(const std::string & what, const std::string & text, int64_t min, int64_t max) {
    return corvel::cli::parse_integer_value(what, text, min, max);
}

inline double number(const std::string & what, const std::string & text, double min, double max) {
    return corvel::cli::parse_number_value(what, text, min, max);
}

// A file the tool writes goes into a folder that is there: a missing one,
// or a path through a regular file, is named before any work instead of
// surfacing as the library's log line.
inline void require_output_folder(const std::filesystem::path & path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::error_code error;
    const auto status = std::filesystem::status(folder, error);
    if (!std::filesystem::exists(status)) {
        throw std::runtime_error("cannot write " + path.string() + ": no folder " + folder.string());
    }
    if (!std::filesystem::is_directory(status)) {
        throw std::runtime_error("cannot write " + path.string() + ": " + folder.string() + " is not a folder");
    }
}

// A file the tool reads is named with the system's reason before any work
// when it cannot be read ("cannot read m.txt: No such file or directory").
inline void require_input_file(const std::filesystem::path & path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw std::runtime_error("cannot read " + path.string() + ": Is a directory");
    }
    errno = 0;
    std::FILE * file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int reason = errno;
        throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(reason));
    }
    std::fclose(file);
}

class Tool {
public:
    Tool(std::string name, std::string about, std::vector<Command> commands)
        : name_(std::move(name)), about_(std::move(about)), commands_(std::move(commands)) {}

    std::string usage() const {
        std::string text = "usage:\n";
        for (const Command & c : commands_) text += "  " + name_ + " " + c.name + " " + c.args + "\n";
        return text + "\n" + about_;
    }

    int run(int argc, char ** argv, const Work & work) const {
        try {
            std::vector<std::string> words(argv + 1, argv + argc);
            for (const std::string & w : words) {
                if (w == "--help" || w == "-h") {
                    std::fputs(usage().c_str(), stdout);
                    return 0;
                }
            }
            for (const std::string & w : words) {
                // the tools take no options; "-" alone is no option either
                if (w.size() > 1 && w[0] == '-') {
                    const bool near = runtime::closest_name(w, std::vector<std::string>{"--help"}).has_value();
                    throw UsageError("unknown option '" + w + "'" +
                                     (near ? " (did you mean '--help'?)" : " (the only option is --help)"));
                }
            }
            if (words.empty()) throw UsageError("expected a command");
            const Command * command = nullptr;
            std::vector<std::string> names;
            for (const Command & c : commands_) {
                names.push_back(c.name);
                if (c.name == words[0]) command = &c;
            }
            if (command == nullptr) {
                std::string message = "unknown command '" + words[0] + "'";
                if (auto near = runtime::closest_name(words[0], names)) message += " (did you mean '" + *near + "'?)";
                throw UsageError(message);
            }
            const std::vector<std::string> args(words.begin() + 1, words.end());
            if (args.size() < command->min_args || args.size() > command->max_args) {
                throw UsageError(command->name + " takes " + command->args + " (" + std::to_string(args.size()) +
                                 " argument" + (args.size() == 1 ? "" : "s") + " given)");
            }
            work(command->name, args);
            return 0;
        } catch (const UsageError & e) {
            std::fprintf(stderr, "%s: %s; see --help\n", name_.c_str(), e.what());
            return 2;
        } catch (const std::filesystem::filesystem_error & e) {
            // its what() is the library's words; the path and the reason are
            // what a user acts on
            std::fprintf(stderr, "%s: cannot make %s: %s\n", name_.c_str(), e.path1().string().c_str(),
                         e.code().message().c_str());
            return 1;
        } catch (const std::exception & e) {
            std::fprintf(stderr, "%s: %s\n", name_.c_str(), e.what());
            return 1;
        }
    }

private:
    std::string name_;
    std::string about_;
    std::vector<Command> commands_;
};

}  // namespace audio_tool
