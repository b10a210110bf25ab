// The expert slot runtime on the CPU, each figure against an anchor timed in
// the same iterations:
//
// - copy_items/S: installing 64 experts of S MiB into host slots from a file
//   in the page cache (the read pool: three workers and the caller), against
//   four threads that pread the same bytes in four equal parts. Counter
//   "vs_pread4" = anchor time / install time; target at least 0.8.
// - resident_operator: the slot operator of one token whose 8 routed experts
//   are all resident (a table lookup and a stamp each), against the layer's
//   expert products for that token (gate, up and down over the same slots,
//   q8_0, 4 threads). Counter "share" = operator time / products time;
//   target below 0.05.
//
// The files live in /tmp and are written on first use.

#include <benchmark/benchmark.h>

#include "bench_rodiv_model.h"

#include "rodiv-model.h"
#include "rodiv-moe-slot-impl.h"
#include "rodiv.h"
#include "tiny_model.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using impl = rodiv_moe_slot_runtime::impl;
using clk  = std::chrono::steady_clock;

constexpr int kExperts = 64;

double secs(clk::time_point a, clk::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string expert_file(size_t bytes) {
    const std::string path = "/tmp/bench_moe_slot_" + std::to_string(bytes >> 20) + "mib.bin";
    struct stat       st;
    if (stat(path.c_str(), &st) == 0 && size_t(st.st_size) == bytes * kExperts) {
        return path;
    }
    FILE *               f = fopen((path + ".tmp").c_str(), "wb");
    std::vector<uint8_t> chunk(bytes);
    for (int e = 0; e < kExperts && f; ++e) {
        for (size_t i = 0; i < bytes; ++i) {
            chunk[i] = uint8_t(i * 31 + size_t(e) * 7);
        }
        fwrite(chunk.data(), 1, bytes, f);
    }
    if (!f || fclose(f) != 0 || rename((path + ".tmp").c_str(), path.c_str()) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        abort();
    }
    return path;
}

void copy_items(benchmark::State & state) {
    const size_t      bytes = size_t(state.range(0)) << 20;
    const std::string path  = expert_file(bytes);

    impl r;
    r.pool = std::make_unique<read_pool>(&r.files);
    rodiv_moe_expert_span span;
    span.name          = "blk.0.ffn_up_exps.weight";
    span.path          = path;
    span.expert_stride = span.expert_bytes = bytes;
    dade_init_params ip  = { dade_tensor_overhead() * 2, nullptr, true };
    dade_context *   ctx = dade_init(ip);
    dade_tensor *    dst = dade_new_tensor_3d(ctx, DADE_TYPE_I8, int64_t(bytes), 1, kExperts);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    impl::binding         b{ dst, &r.spans.emplace(span.name, span).first->second };
    std::vector<impl::copy_item> items;
    for (int e = 0; e < kExperts; ++e) {
        items.push_back(impl::item_for(b, dst, e, e));
    }
    int64_t a = 0, u = 0, s = 0, n = 0;
    r.copy_items(items, a, u, s, n);  // warm the page cache and the pages

    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto      anchor = [&] {
        std::thread t[4];
        for (int i = 0; i < 4; ++i) {
            t[i] = std::thread([&, i] {
                const size_t part = bytes * kExperts / 4;
                uint8_t *    out  = static_cast<uint8_t *>(dst->data) + size_t(i) * part;
                for (size_t done = 0; done < part;) {
                    const ssize_t got = pread(fd, out + done, part - done, off_t(size_t(i) * part + done));
                    if (got <= 0) {
                        abort();
                    }
                    done += size_t(got);
                }
            });
        }
        for (auto & x : t) {
            x.join();
        }
    };
    double t_anchor = 0, t_copy = 0;
    for (auto _ : state) {
        const auto t0 = clk::now();
        anchor();
        const auto t1 = clk::now();
        r.copy_items(items, a, u, s, n);
        const auto t2 = clk::now();
        t_anchor += secs(t0, t1);
        t_copy += secs(t1, t2);
        state.SetIterationTime(secs(t1, t2));
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes) * kExperts);
    state.counters["vs_pread4"] = t_anchor / t_copy;
    dade_backend_buffer_free(buf);
    dade_free(ctx);
}

gguf_test_files::TinyModel moe_shape() {
    gguf_test_files::TinyModel m;
    m.n_layer       = 1;
    m.n_embd        = 2048;
    m.n_head        = 16;
    m.n_head_kv     = 4;
    m.n_ff          = 768;
    m.n_expert      = 32;
    m.n_expert_used = 8;
    m.type          = DADE_TYPE_Q8_0;
    m.weight_scale  = 0.05f;
    return m;
}

std::string moe_model() {
    return bench_model_file("/tmp/bench_moe_slot_32x2048x768_q8_0.gguf", moe_shape());
}

void resident_operator(benchmark::State & state) {
    rodiv_log_set(bench_quiet, nullptr);
    rodiv_backend_init();
    rodiv_model_params p = rodiv_model_default_params();
    static dade_backend_dev_t cpu_only[1] = { nullptr };
    p.devices       = cpu_only;
    p.expert_window = 16;
    rodiv_model * model = rodiv_model_load_from_file(moe_model().c_str(), p);
    if (!model) {
        state.SkipWithError("cannot load the MoE model");
        return;
    }
    {
        rodiv_moe_slot_runtime rt(*model, nullptr, 0);
        const rodiv_layer &    L = model->layers[0];

        dade_init_params ip  = { dade_tensor_overhead() * 64 + dade_graph_overhead(), nullptr, true };
        dade_context *   ctx = dade_init(ip);
        dade_tensor *    ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, 8, 1);
        dade_tensor *    out = dade_new_tensor_2d(ctx, DADE_TYPE_I32, 8, 1);
        dade_tensor *    x   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 2048, 1, 1);
        dade_tensor *    gate = dade_mul_mat_id(ctx, L.ffn_gate_exps, x, out);
        dade_tensor *    up   = dade_mul_mat_id(ctx, L.ffn_up_exps, x, out);
        dade_tensor *    act  = dade_mul(ctx, dade_silu(ctx, gate), up);
        dade_tensor *    down = dade_mul_mat_id(ctx, L.ffn_down_exps, act, out);
        dade_cgraph *    gf   = dade_new_graph(ctx);
        dade_build_forward_expand(gf, down);
        dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
        std::vector<float>    xv(2048, 0.01f);
        dade_backend_tensor_set(x, xv.data(), 0, xv.size() * 4);
        const int32_t routed[8] = { 3, 9, 12, 0, 31, 7, 20, 15 };
        dade_backend_tensor_set(ids, routed, 0, sizeof(routed));
        rt.process(0, ids, out, nullptr);  // installs the eight experts once

        dade_backend_t cpu = dade_backend_cpu_init();
        dade_backend_cpu_set_n_threads(cpu, 4);
        dade_backend_graph_compute(cpu, gf);
        double t_op = 0, t_products = 0;
        for (auto _ : state) {
            const auto t0 = clk::now();
            rt.process(0, ids, out, nullptr);
            const auto t1 = clk::now();
            dade_backend_graph_compute(cpu, gf);
            const auto t2 = clk::now();
            t_op += secs(t0, t1);
            t_products += secs(t1, t2);
            state.SetIterationTime(secs(t0, t1));
        }
        state.counters["share"]      = t_op / t_products;
        state.counters["products_us"] = 1e6 * t_products / double(state.iterations());
        if (rt.counters().misses != 8) {
            state.SkipWithError("the routed experts did not stay resident");
        }
        dade_backend_free(cpu);
        dade_backend_buffer_free(buf);
        dade_free(ctx);
    }
    rodiv_model_free(model);
}

} // namespace

BENCHMARK(copy_items)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);
// The manual time is the operator's alone, a few microseconds: a fixed count
// keeps the products beside it from running for minutes.
BENCHMARK(resident_operator)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
