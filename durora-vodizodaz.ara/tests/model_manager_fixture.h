// Helpers of the model manager tests: a CPU backend freed with its scope,
// header-only parameter tensors as a runner creates them, GGUF model files in a scratch folder (rewritten with
// a new write time when a test changes one), the bytes a tensor holds
// wherever its storage lies, and a manager over hand-made weights for the
// tests of staging, prefetch and eviction: tensors registered on chosen
// backends and given params storage in one block per call (as a load would
// leave it: a weights buffer of the params backend, marked loaded and
// valid) holding a pattern that tells every tensor and element apart.
#pragma once

#include "gguf_builder.h"
#include "model_manager.h"

#include "test_gguf_util.h"

#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade.h"

#include <gtest/gtest.h>

#include "dade-alloc.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace model_manager_fixture {

struct Cpu {
    dade_backend * backend = dade_backend_cpu_init();
    ~Cpu() { dade_backend_free(backend); }
    Cpu()                        = default;
    Cpu(const Cpu &)             = delete;
    Cpu & operator=(const Cpu &) = delete;
};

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

struct ManagerFixture {
    ModelManager               m;
    dade_context *             ctx = nullptr;
    std::vector<dade_tensor *> made;

    explicit ManagerFixture(size_t capacity = 64) {
        dade_init_params p = { capacity * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
    }
    ~ManagerFixture() {
        m.release_all();
        m.release_prefetch();
        dade_free(ctx);
    }
    ManagerFixture(const ManagerFixture &)             = delete;
    ManagerFixture & operator=(const ManagerFixture &) = delete;

    dade_tensor * tensor(const std::string & name, int64_t ne0, int64_t ne1 = 1) {
        dade_tensor * t = ne1 == 1 ? dade_new_tensor_1d(ctx, DADE_TYPE_F32, ne0)
                                   : dade_new_tensor_2d(ctx, DADE_TYPE_F32, ne0, ne1);
        dade_set_name(t, name.c_str());
        made.push_back(t);
        return t;
    }

    // The value element i of t holds once loaded.
    float value(const dade_tensor * t, size_t i) const {
        size_t k = 0;
        while (k < made.size() && made[k] != t) {
            ++k;
        }
        return float(k + 1) * 1000.0f + float(i % 997) * 0.5f;
    }

    bool add(const std::vector<dade_tensor *> & tensors, dade_backend * compute, dade_backend * params,
             ModelManager::ResidencyMode residency = ModelManager::RESIDENCY_PARAMS,
             const std::map<dade_tensor *, dade_op> * use_ops = nullptr, bool use_split = false,
             bool follow = false) {
        std::map<std::string, dade_tensor *> named;
        for (dade_tensor * t : tensors) {
            named[t->name] = t;
        }
        return m.register_param_tensors(COMPONENT_DIFFUSION, named, residency, compute, params, nullptr, use_split,
                                        follow, use_ops);
    }

    ModelManager::TensorState & state(const dade_tensor * t) { return *m.states_by_tensor.at(const_cast<dade_tensor *>(t)); }

    // One params block on the tensors' params backend (all must share it),
    // filled with the pattern.
    void load(const std::vector<dade_tensor *> & tensors) {
        ASSERT_FALSE(tensors.empty());
        dade_backend *             params = state(tensors[0]).params_backend;
        dade_backend_buffer_type * buft   = dade_backend_get_default_buffer_type(params);
        const size_t               align  = dade_backend_buft_get_alignment(buft);
        size_t                     total  = align;
        for (dade_tensor * t : tensors) {
            total += (dade_backend_buft_get_alloc_size(buft, t) + align - 1) / align * align;
        }
        dade_backend_buffer * buffer = dade_backend_buft_alloc_buffer(buft, total);
        ASSERT_NE(buffer, nullptr);
        dade_backend_buffer_set_usage(buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        dade_tallocr alloc = dade_tallocr_new(buffer);
        auto         block = std::make_unique<ModelManager::ParamsStorageBlock>();
        block->buffer      = buffer;
        for (dade_tensor * t : tensors) {
            ModelManager::TensorState & s = state(t);
            ASSERT_EQ(s.params_backend, params);
            ASSERT_EQ(dade_tallocr_alloc(&alloc, t), DADE_STATUS_SUCCESS);
            std::vector<float> v(size_t(dade_nelements(t)));
            for (size_t i = 0; i < v.size(); ++i) {
                v[i] = value(t, i);
            }
            dade_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
            s.params_loaded = true;
            s.validated     = true;
            block->states.push_back(&s);
        }
        m.params_blocks.push_back(std::move(block));
    }

    // The tensor's current bytes, wherever they lie.
    static std::vector<float> read(dade_tensor * t) {
        std::vector<float> v(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }

    // Whether t holds its pattern.
    bool holds_pattern(dade_tensor * t) const {
        const std::vector<float> v = read(t);
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] != value(t, i)) {
                return false;
            }
        }
        return true;
    }

    dade_backend_buffer_type * buft_of(const dade_tensor * t) const {
        return t->buffer != nullptr ? dade_backend_buffer_get_type(t->buffer) : nullptr;
    }
};

} // namespace model_manager_fixture
