// One graph of a prepared sampler chain over rows of n logits, built the
// way the graph builder builds it (one backend_apply per row slot) and
// computed on the CPU backend, for the device tests of the samplers.
#pragma once

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "rodiv-sampler.h"

#include <gtest/gtest.h>

#include <vector>

struct DeviceGraph {
    dade_context *                  ctx   = nullptr;
    dade_cgraph *                   gf    = nullptr;
    dade_backend_buffer_t           buf   = nullptr;
    dade_backend_t                  cpu   = nullptr;
    std::vector<dade_tensor *>      logits;
    std::vector<rodiv_sampler_data> out;

    DeviceGraph(rodiv_sampler * chain, int64_t n, int slots) {
        cpu = dade_backend_cpu_init();
        dade_init_params p = {dade_tensor_overhead() * 4096 + dade_graph_overhead_custom(4096, false), nullptr, true};
        ctx = dade_init(p);
        gf  = dade_new_graph_custom(ctx, 4096, false);
        chain->iface->backend_reset(chain);
        for (int s = 0; s < slots; ++s) {
            rodiv_sampler_data d;
            d.logits = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
            dade_set_input(d.logits);
            logits.push_back(d.logits);
            chain->iface->backend_apply(chain, ctx, gf, &d);
            for (dade_tensor * t : {d.logits, d.probs, d.sampled, d.candidates}) {
                if (t) {
                    dade_build_forward_expand(gf, t);
                }
            }
            out.push_back(d);
        }
        buf = dade_backend_alloc_ctx_tensors(ctx, cpu);
    }
    ~DeviceGraph() {
        dade_backend_buffer_free(buf);
        dade_free(ctx);
        dade_backend_free(cpu);
    }

    void compute(rodiv_sampler * chain, const std::vector<float> & row) {
        for (dade_tensor * l : logits) {
            dade_backend_tensor_set(l, row.data(), 0, row.size() * sizeof(float));
        }
        chain->iface->backend_set_input(chain);
        ASSERT_EQ(dade_backend_graph_compute(cpu, gf), DADE_STATUS_SUCCESS);
    }

    int32_t token(int slot) const {
        int32_t t = -1;
        dade_backend_tensor_get(out[slot].sampled, &t, 0, sizeof(t));
        return t;
    }
};

// A chain of the samplers, in order (the chain owns them).
inline rodiv_sampler * make_chain(std::initializer_list<rodiv_sampler *> samplers) {
    rodiv_sampler * chain = rodiv_sampler_chain_init(rodiv_sampler_chain_default_params());
    for (rodiv_sampler * s : samplers) {
        rodiv_sampler_chain_add(chain, s);
    }
    return chain;
}
