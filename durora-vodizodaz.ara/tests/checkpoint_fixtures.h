// The checkpoint fixtures of torch_checkpoint_ref.py: zip and legacy
// PyTorch checkpoints, pickles at each protocol, zip edge cases and hostile
// pickles, written once per test program into a fresh temporary folder
// (removed at exit) and described by the JSON manifest the script writes.
#pragma once

#include "python_scripts.h"

#include <gtest/gtest.h>
#include "runtime_json.h"

#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace checkpoint_fixtures {

struct FixtureDir {
    std::string    dir;
    nlohmann::json manifest;

    FixtureDir() {
        const char * tmp = getenv("TMPDIR");
        std::string  pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/dv_checkpoint_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            ADD_FAILURE() << "cannot make " << pattern;
            return;
        }
        dir = buf.data();
        // (its output is not wanted: a process forked from the program's
        // script server, tests/support/python_scripts.h)
        const std::string cmd = std::string("'") + RUNTIME_PYTHON + "' '" + DV_REFERENCE_DIR +
                                "/torch_checkpoint_ref.py' write '" + dir + "'";
        if (python_scripts::run_command(cmd).status != 0) {
            ADD_FAILURE() << "fixture writer failed: " << cmd;
            return;
        }
        std::ifstream in(dir + "/manifest.json");
        manifest = nlohmann::json::parse(in, nullptr, false);
        if (manifest.is_discarded()) {
            ADD_FAILURE() << "unreadable manifest in " << dir;
            manifest = nlohmann::json::object();
        }
    }
    ~FixtureDir() {
        std::error_code ec;
        if (!dir.empty()) {
            std::filesystem::remove_all(dir, ec);
        }
    }
};

inline FixtureDir & fixtures() {
    static FixtureDir f;
    return f;
}

inline const nlohmann::json & manifest() { return fixtures().manifest; }

inline std::string fixture_dir() { return fixtures().dir; }

inline std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize) bytes.size());
}

inline std::vector<uint8_t> from_hex(const std::string & hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = (uint8_t) std::stoul(hex.substr(2 * i, 2), nullptr, 16);
    }
    return out;
}

} // namespace checkpoint_fixtures
