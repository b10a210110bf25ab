// Helpers of the model manager tests: header-only parameter tensors as a
// runner creates them, GGUF model files in a scratch folder (rewritten with
// a new write time when a test changes one), and the bytes a tensor holds
// wherever its storage lies.
#pragma once

#include "gguf_builder.h"
#include "model_manager.h"

#include "test_gguf_util.h"

#include "dade-backend.h"
#include "dade.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace model_manager_fixture {

// Tensor records without data until the manager places them.
struct Tensors {
    dade_context * ctx;
    explicit Tensors(size_t n = 16) {
        dade_init_params p = { n * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
    }
    ~Tensors() { dade_free(ctx); }
    Tensors(const Tensors &)             = delete;
    Tensors & operator=(const Tensors &) = delete;

    dade_tensor * make(std::vector<int64_t> ne, dade_type type = DADE_TYPE_F32) {
        return dade_new_tensor(ctx, type, int(ne.size()), ne.data());
    }
};

// A scratch folder of model files, removed with its contents.
struct ModelFiles {
    std::string dir = gguf_test::make_temp_dir();
    ~ModelFiles() { gguf_test_files::remove_dir(dir); }

    std::string path(const std::string & name) const { return dir + "/" + name; }

    // Writes the file; `seconds_ahead` moves its write time forward so that
    // a rewrite of the same size is still seen as a change.
    std::string write(const std::string & name, const std::vector<gguf_test_files::TensorSpec> & specs,
                      long seconds_ahead = 0) const {
        gguf_test_files::GgufBuilder b;
        b.add_tensors(specs);
        const std::string p = path(name);
        EXPECT_TRUE(b.write(p)) << p;
        if (seconds_ahead != 0) {
            struct stat st;
            EXPECT_EQ(stat(p.c_str(), &st), 0);
            struct timespec times[2] = { st.st_atim, st.st_mtim };
            times[0].tv_sec += seconds_ahead;
            times[1].tv_sec += seconds_ahead;
            EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        }
        return p;
    }
};

// The tensor's bytes, read through its buffer (host or device).
inline std::vector<uint8_t> bytes_of(const dade_tensor * t) {
    std::vector<uint8_t> out(dade_nbytes(t));
    dade_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

inline ModelManager::TensorState & state(ModelManager & m, dade_tensor * t) {
    return *m.states_by_tensor.at(t);
}

inline std::vector<ModelManager::TensorState *> states_of(ModelManager & m, const std::vector<dade_tensor *> & ts) {
    std::vector<ModelManager::TensorState *> out;
    for (dade_tensor * t : ts) {
        out.push_back(&state(m, t));
    }
    return out;
}

// The block that holds the state, or null.
inline ModelManager::ParamsStorageBlock * block_of(const ModelManager & m, const ModelManager::TensorState * s) {
    for (const auto & block : m.params_blocks) {
        for (const ModelManager::TensorState * member : block->states) {
            if (member == s) {
                return block.get();
            }
        }
    }
    return nullptr;
}

} // namespace model_manager_fixture
