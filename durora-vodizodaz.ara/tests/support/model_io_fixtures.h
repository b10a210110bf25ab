// Weight-file fixtures for the model I/O tests: a scratch folder that is
// removed with everything in it, the shared Python writers of GGUF and
// safetensors cases (tests/reference/gguf_reader.py and safetensors_ref.py,
// named by DV_GGUF_REFERENCE and DV_SAFETENSORS_REFERENCE) and their JSON
// manifests.
#pragma once

#include "model_io/tensor_storage.h"
#include "python_scripts.h"

#include <gtest/gtest.h>
#include "runtime_json.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dv_test {

class ScratchDir {
  public:
    ScratchDir() {
        const char * base = getenv("TMPDIR");
        std::string  tmpl = std::string(base && *base ? base : "/tmp") + "/dv_model_io_XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) {
            path_ = tmpl;
        }
        EXPECT_FALSE(path_.empty()) << "cannot make a scratch folder";
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ec);
        }
    }
    ScratchDir(const ScratchDir &)             = delete;
    ScratchDir & operator=(const ScratchDir &) = delete;

    const std::string & path() const { return path_; }
    std::string         file(const std::string & name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Runs `python3 script args` (a process forked from the program's script
// server, tests/support/python_scripts.h); true when it exits with 0.
inline bool run_python(const std::string & script, const std::string & args) {
    const std::string cmd = std::string("'") + RUNTIME_PYTHON + "' '" + script + "' " + args;
    const int         rc  = python_scripts::call(cmd);
    EXPECT_EQ(rc, 0) << cmd;
    return rc == 0;
}

// The lines `python3 script args` prints; fails the test on a non-zero exit.
inline std::vector<std::string> python_lines(const std::string & script, const std::string & args) {
    const std::string         cmd = std::string("'") + RUNTIME_PYTHON + "' '" + script + "' " + args;
    std::vector<std::string>  lines;
    const python_scripts::Run r   = python_scripts::run_command(cmd);
    EXPECT_NE(r.status, -1) << cmd;
    if (r.status == -1) {
        return lines;
    }
    const std::string & text = r.out;
    EXPECT_EQ(r.status, 0) << cmd;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The whole file as bytes.
inline std::string file_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline nlohmann::json read_json(const std::string & path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.is_open()) << path;
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << path;
    return doc;
}

// Writes the cases of `command` (cases, index, diffusers ...) into a new
// folder of `dir` and gives back its manifest.
inline nlohmann::json python_cases(const std::string & script, const std::string & command, const ScratchDir & dir,
                                   const std::string & sub, const std::string & extra = "") {
    const std::string folder = dir.file(sub);
    std::filesystem::create_directories(folder);
    if (!run_python(script, command + " '" + folder + "'" + extra)) {
        return nlohmann::json::object();
    }
    return read_json(folder + "/manifest.json");
}

// A reader's record against a manifest record: name, type id, storage
// mark ("f64", "i64", "f8_e4m3", "f8_e5m2" or none), n_dims, the five
// extents and the absolute offset; everything a reader does not set keeps
// its default.
inline void expect_manifest_record(const TensorStorage & got, const nlohmann::json & want) {
    SCOPED_TRACE(want.dump());
    const std::string mark = got.is_f64 ? "f64" : got.is_i64 ? "i64" : got.is_f8_e4m3 ? "f8_e4m3"
                                                               : got.is_f8_e5m2 ? "f8_e5m2" : "";
    EXPECT_EQ(got.name, want["name"].get<std::string>());
    EXPECT_EQ(static_cast<int>(got.type), want["type"].get<int>());
    EXPECT_EQ(mark, want.value("mark", std::string()));
    EXPECT_EQ(got.n_dims, want["n_dims"].get<int>());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(got.ne[i], want["ne"][i].get<int64_t>()) << "ne[" << i << "]";
    }
    EXPECT_EQ(got.offset, want["offset"].get<uint64_t>());
    EXPECT_EQ(got.target_type, DADE_TYPE_COUNT);
    EXPECT_EQ(got.index_in_zip, -1);
    EXPECT_EQ(got.file_index, 0u);
    EXPECT_FALSE(got.is_int8_tensorwise || got.int8_convrot);
    EXPECT_EQ(got.int8_convrot_group_size, 0);
    EXPECT_TRUE(got.storage_key.empty());
}

}  // namespace dv_test
