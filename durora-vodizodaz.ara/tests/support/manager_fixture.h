// A model manager over hand-made weights, for the tests of staging,
// prefetch and eviction: tensors made in a context of the fixture,
// registered on chosen backends, and given params storage in one block per
// call (as a load would leave it: in a weights buffer of the params
// backend, marked loaded and valid) holding a pattern that tells every
// tensor and element apart.
#pragma once

#include "model_manager.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace dv_test {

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

} // namespace dv_test
