// A command line for the option lookups: the program name, then the given
// arguments, as a mutable argv with its count.
#pragma once

#include <string>
#include <vector>

namespace cli_test {

struct Argv {
    explicit Argv(std::vector<std::string> args) : storage(std::move(args)) {
        storage.insert(storage.begin(), "pemrik-host");
        for (auto & arg : storage) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char ** argv() { return pointers.data(); }
    std::vector<std::string> storage;
    std::vector<char *> pointers;
};

}  // namespace cli_test
