// The kit of the expert slot runtime's tests: a tiny MoE model written and
// loaded with an expert window, the file bytes of one expert of a weight
// (from the file builder, never from the loader), and I32 id tensors in a
// CPU buffer for the slot operator.
#pragma once

#include "rodiv-model.h"
#include "rodiv-moe-slot-impl.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rodiv_test {

struct MoeKit {
    std::string                  dir, path;
    gguf_test_files::TinyModel   m;
    rodiv_model *                model = nullptr;
    std::vector<dade_context *>  ctxs;
    std::vector<dade_backend_buffer_t> bufs;

    MoeKit() {
        rodiv_backend_init();
        dir             = gguf_test::make_temp_dir();
        m.n_expert      = 16;
        m.n_expert_used = 2;
        m.weight_scale  = 0.3f;
    }
    ~MoeKit() {
        rodiv_model_free(model);
        for (auto * b : bufs) {
            dade_backend_buffer_free(b);
        }
        for (auto * c : ctxs) {
            dade_free(c);
        }
        gguf_test_files::remove_dir(dir);
    }

    // Writes the model and loads it on the CPU with the window and lookahead.
    rodiv_model * load(int window, int k = 0, int mode = 0, const std::string & name = "moe.gguf") {
        path = dir + "/" + name;
        EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
        rodiv_model_params p = rodiv_model_default_params();
        static dade_backend_dev_t cpu_only[1] = { nullptr };
        p.devices        = cpu_only;
        p.expert_window  = window;
        p.lookahead_k    = k;
        p.lookahead_mode = mode;
        rodiv_model_free(model);
        model = rodiv_model_load_from_file(path.c_str(), p);
        EXPECT_NE(model, nullptr);
        return model;
    }

    // The file's bytes of expert e of the named weight.
    std::vector<uint8_t> expert_bytes(const std::string & name, int e) const {
        for (const auto & s : gguf_test_files::tiny_rodiv_tensors(m)) {
            if (s.name == name) {
                const std::vector<uint8_t> all = gguf_test_files::tensor_bytes(s);
                const size_t               n   = all.size() / size_t(s.ne[2]);
                return { all.begin() + size_t(e) * n, all.begin() + size_t(e + 1) * n };
            }
        }
        ADD_FAILURE() << "no tensor " << name;
        return {};
    }

    // Bytes [off, off + n) of a tensor, through the backend.
    static std::vector<uint8_t> tensor_slice(const dade_tensor * t, size_t off, size_t n) {
        std::vector<uint8_t> out(n);
        dade_backend_tensor_get(t, out.data(), off, n);
        return out;
    }

    // A tensor of the type and extents in a buffer of buft (the CPU's by
    // default), zero-filled.
    dade_tensor * tensor(dade_type type, std::vector<int64_t> ne, dade_backend_buffer_type_t buft = nullptr,
                         const char * name = "t") {
        dade_init_params ip = { dade_tensor_overhead() * 4, nullptr, true };
        dade_context *   c  = dade_init(ip);
        ctxs.push_back(c);
        dade_tensor * t = dade_new_tensor(c, type, int(ne.size()), ne.data());
        dade_set_name(t, name);
        dade_backend_buffer_t b = dade_backend_alloc_ctx_tensors_from_buft(c, buft ? buft : dade_backend_cpu_buffer_type());
        EXPECT_NE(b, nullptr);
        dade_backend_buffer_clear(b, 0);
        bufs.push_back(b);
        return t;
    }

    // Routed ids: per token the given ids, k per token.
    dade_tensor * ids(int k, const std::vector<int32_t> & v) {
        dade_tensor * t = tensor(DADE_TYPE_I32, { k, int64_t(v.size()) / k }, nullptr, "ids");
        dade_backend_tensor_set(t, v.data(), 0, v.size() * 4);
        return t;
    }

    static std::vector<int32_t> values(const dade_tensor * t) {
        std::vector<int32_t> v(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, v.data(), 0, v.size() * 4);
        return v;
    }
};

} // namespace rodiv_test
