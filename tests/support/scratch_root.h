// The folder a test program's scratch directories are made in: one per
// program run, under $TMPDIR (or /tmp), removed with everything in it when
// the program ends normally, so a test that forgets its directory, or a
// fixture written once per program, leaves nothing behind.
//
// GoogleTest runs a death test's statement in a new process of the same
// program, which ends by abort and so runs no destructor. Such a process
// (and every other process the program starts) finds the folder in
// RUNTIME_TEST_SCRATCH and makes its directories there: what it leaves goes
// with its parent's folder. Only the process that made the folder removes
// it, never a forked child that happens to exit normally.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace runtime_test {

namespace scratch_detail {

inline std::string & made_root() {
    static std::string root;
    return root;
}

inline pid_t & maker() {
    static pid_t pid = 0;
    return pid;
}

inline void remove_root() {
    if (getpid() != maker() || made_root().empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(made_root(), ec);
}

inline std::string make_temp(const std::string & tmpl) {
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

}  // namespace scratch_detail

// The program's scratch folder; the system's temporary folder itself when
// none can be made.
inline const std::string & scratch_root() {
    static const std::string root = [] {
        const char *    inherited = std::getenv("RUNTIME_TEST_SCRATCH");
        std::error_code ec;
        if (inherited != nullptr && *inherited != '\0' && std::filesystem::is_directory(inherited, ec)) {
            return std::string(inherited);
        }
        const char *      env  = std::getenv("TMPDIR");
        const std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
        const std::string made = scratch_detail::make_temp(base + "/runtime_test_XXXXXX");
        if (made.empty()) {
            return base;
        }
        scratch_detail::made_root() = made;
        scratch_detail::maker()     = getpid();
        setenv("RUNTIME_TEST_SCRATCH", made.c_str(), 1);
        std::atexit(scratch_detail::remove_root);
        return made;
    }();
    return root;
}

// A fresh directory "<prefix>_XXXXXX" in the scratch folder; empty when none
// can be made.
inline std::string make_scratch_dir(const std::string & prefix) {
    return scratch_detail::make_temp(scratch_root() + "/" + prefix + "_XXXXXX");
}

}  // namespace runtime_test
