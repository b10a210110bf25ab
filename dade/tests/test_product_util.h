// Matrix products through the CPU backend for the quantised-product tests: a
// weight placed alone in a buffer of a chosen type, and a graph computing
// MUL_MAT or MUL_MAT_ID of it with f32 activations on CPU memory.
#pragma once

#include "test_repack_util.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-ops-basic.h"

namespace repack_test {

// A weight tensor alone in a buffer of buft, holding `plain` (uploaded with
// one whole-tensor set).
struct placed_weight {
    Context               ctx;
    dade_tensor *         t;
    dade_backend_buffer_t buf;
    placed_weight(enum dade_type type, int64_t ne0, int64_t ne1, int64_t ne2, const std::vector<uint8_t> & plain,
                  dade_backend_buffer_type_t buft)
        : ctx(dade_tensor_overhead() * 2, true) {
        t = ne2 > 1 ? dade_new_tensor_3d(ctx, type, ne0, ne1, ne2) : dade_new_tensor_2d(ctx, type, ne0, ne1);
        dade_set_name(t, "w");
        buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        dade_backend_tensor_set(t, plain.data(), 0, plain.size());
    }
    ~placed_weight() { dade_backend_buffer_free(buf); }
};

// A graph computing op(w, x[, ids]) on CPU memory; outputs per thread count.
struct product_graph {
    Context               ctx;
    dade_tensor *         x;
    dade_tensor *         ids = nullptr;
    dade_tensor *         out;
    dade_cgraph *         gf;
    dade_backend_buffer_t buf;

    product_graph(dade_tensor * w, int64_t ne11, int64_t ne12, const std::vector<int32_t> * id_values = nullptr,
                  int64_t n_ids = 0)
        : ctx(dade_tensor_overhead() * 8 + dade_graph_overhead(), true) {
        x = dade_new_tensor_3d(ctx, DADE_TYPE_F32, w->ne[0], ne11, ne12);
        if (id_values) {
            ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, n_ids, ne12);
            out = dade_mul_mat_id(ctx, w, x, ids);
        } else {
            out = dade_mul_mat(ctx, w, x);
        }
        gf = dade_new_graph(ctx);
        dade_build_forward_expand(gf, out);
        buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
        if (id_values) {
            dade_backend_tensor_set(ids, id_values->data(), 0, id_values->size() * sizeof(int32_t));
        }
    }
    ~product_graph() { dade_backend_buffer_free(buf); }

    // plain_road: reference mode, where the optional fast roads decline.
    std::vector<float> run(dade_backend_t backend, int n_threads, const std::vector<float> & xv,
                           bool plain_road = false) {
        dade_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        std::vector<float> sentinel(dade_nelements(out), -7.0f);
        dade_backend_tensor_set(out, sentinel.data(), 0, sentinel.size() * sizeof(float));
        dade_backend_cpu_set_n_threads(backend, n_threads);
        dade_backend_cpu_set_use_ref(backend, plain_road);
        EXPECT_EQ(dade_backend_graph_compute(backend, gf), DADE_STATUS_SUCCESS);
        dade_backend_cpu_set_use_ref(backend, false);
        std::vector<float> r(dade_nelements(out));
        dade_backend_tensor_get(out, r.data(), 0, r.size() * sizeof(float));
        return r;
    }
};

} // namespace repack_test
