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
// - cache_decode/M: decode of a 16-expert, 4-layer model on the fake GPU-like
//   device (computing through the CPU kernels) with its experts in host
//   memory and a cache of half of them (M = 1), against every expert
//   resident on the device (M = 0). Counters "upload_bytes_per_token" (bytes
//   the cache uploaded per decoded token) and "hit_rate".
// - cache_policy_hit_rate: the replacement policy alone over 256 tokens of
//   skewed routing (expert e weighted 1 / (e + 1)^1.2, 4 of 16 a token, 4
//   layers, 32 slots: half the experts). Counter "hit_rate", to set beside
//   the Python port's on the same routing (the row "half_cache_decode" of
//   the policy test compares the two call by call).
//
// The files live in the benchmarks' cache folder and are written on first use.

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include "bench_rodiv_model.h"

#include "fake_gpu.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv-moe-cache.h"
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
#include <random>
#include <thread>
#include <vector>

namespace {

using impl = rodiv_moe_slot_runtime::impl;
using clk  = std::chrono::steady_clock;

constexpr int kExperts = 64;

double secs(clk::time_point a, clk::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// kExperts items of bytes each, byte i of item e being i * 31 + e * 7.
std::string expert_file(size_t bytes) {
    const std::string key = bench_key(std::to_string(kExperts) + " items of " + std::to_string(bytes) + " bytes, i * 31 + e * 7");
    return bench_cached_file("bench_moe_slot_" + std::to_string(bytes >> 20) + "mib", key, ".bin", [&](const std::string & path) {
        FILE *               f = fopen(path.c_str(), "wb");
        std::vector<uint8_t> chunk(bytes);
        bool                 ok = f != nullptr;
        for (int e = 0; e < kExperts && ok; ++e) {
            for (size_t i = 0; i < bytes; ++i) {
                chunk[i] = uint8_t(i * 31 + size_t(e) * 7);
            }
            ok = fwrite(chunk.data(), 1, bytes, f) == bytes;
        }
        return f != nullptr && fclose(f) == 0 && ok;
    });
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
    return bench_model_file("bench_moe_slot_32x2048x768_q8_0", moe_shape());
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

gguf_test_files::TinyModel cache_shape() {
    gguf_test_files::TinyModel m;
    m.n_layer       = 4;
    m.n_embd        = 512;
    m.n_ff          = 512;
    m.n_expert      = 16;
    m.n_expert_used = 2;
    m.type          = DADE_TYPE_Q8_0;
    m.weight_scale  = 0.05f;
    return m;
}

void cache_decode(benchmark::State & state) {
    rodiv_log_set(bench_quiet, nullptr);
    rodiv_backend_init();
    static dade_backend_reg_t reg = [] {
        fake_device::Config c;
        c.name           = "FBENCH";
        c.compute_on_cpu = true;
        return fake_device::register_backend("BENCHDEV", { c });
    }();
    const bool         cached = state.range(0) == 1;
    const std::string  path   = bench_model_file("bench_moe_cache_16x512_q8_0", cache_shape());
    static const rodiv_model_tensor_buft_override host[2] = { { "exps", dade_backend_cpu_buffer_type() },
                                                              { nullptr, nullptr } };
    static dade_backend_dev_t devs[2] = { dade_backend_reg_dev_get(reg, 0), nullptr };
    rodiv_model_params mp    = rodiv_model_default_params();
    mp.devices               = devs;
    mp.n_gpu_layers          = 999;
    mp.tensor_buft_overrides = cached ? host : nullptr;
    rodiv_model * model      = rodiv_model_load_from_file(path.c_str(), mp);
    if (!model) {
        state.SkipWithError("cannot load the MoE model");
        return;
    }
    uint64_t host_bytes = 0;
    for (const auto & l : model->layers) {
        for (const dade_tensor * t : rodiv_moe_cache_layer_experts(l)) {
            host_bytes += dade_nbytes(t);
        }
    }
    rodiv_context_params cp = rodiv_context_default_params();
    cp.n_ctx                = 2048;
    cp.n_batch = cp.n_ubatch = 64;
    cp.n_threads = cp.n_threads_batch = 4;
    cp.moe_cache_size                 = cached ? host_bytes / 2 : 0;
    rodiv_context * ctx               = rodiv_init_from_model(model, cp);
    if (!ctx) {
        state.SkipWithError("cannot create the context");
        rodiv_model_free(model);
        return;
    }
    rodiv_batch b   = rodiv_batch_init(1, 0, 1);
    int         pos = 0;
    auto        step = [&] {
        b.n_tokens     = 1;
        b.token[0]     = (pos * 7 + 3) % 32;
        b.pos[0]       = pos;
        b.n_seq_id[0]  = 1;
        b.seq_id[0][0] = 0;
        b.logits[0]    = 1;
        if (rodiv_decode(ctx, b) != 0) {
            abort();
        }
        if (++pos >= 2000) {
            rodiv_memory_clear(rodiv_get_memory(ctx), true);
            pos = 0;
        }
    };
    for (int i = 0; i < 16; ++i) {
        step();  // the first fills
    }
    const rodiv_moe_cache::impl * c = ctx->moe_cache ? ctx->moe_cache->internals() : nullptr;
    const uint64_t up0 = c ? c->small_stats.uploaded_bytes.load() : 0;
    const uint64_t h0  = c ? c->small_stats.hits.load() : 0;
    const uint64_t m0  = c ? c->small_stats.misses.load() : 0;
    int64_t        n   = 0;
    for (auto _ : state) {
        step();
        ++n;
    }
    if (c) {
        const double hits = double(c->small_stats.hits - h0), misses = double(c->small_stats.misses - m0);
        state.counters["upload_bytes_per_token"] = double(c->small_stats.uploaded_bytes - up0) / double(n);
        state.counters["hit_rate"]               = hits / (hits + misses);
        state.counters["cache_slots"]            = c->groups.empty() ? 0 : c->groups[0].n_slots;
    }
    state.counters["tokens_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    rodiv_batch_free(b);
    rodiv_free(ctx);
    rodiv_model_free(model);
}

void cache_policy_hit_rate(benchmark::State & state) {
    const int n_layer = 4, n_expert = 16, n_used = 4, capacity = 32;
    std::mt19937 rng(7);
    std::vector<double> w(static_cast<size_t>(n_expert));
    for (int e = 0; e < n_expert; ++e) {
        w[size_t(e)] = 1.0 / std::pow(double(e + 1), 1.2);
    }
    std::discrete_distribution<int>   pick(w.begin(), w.end());
    std::vector<std::vector<int32_t>> calls;
    for (int i = 0; i < 256 * n_layer; ++i) {
        std::vector<int32_t> row;
        while (int(row.size()) < n_used) {
            const int e = pick(rng);
            if (std::find(row.begin(), row.end(), e) == row.end()) {
                row.push_back(e);
            }
        }
        calls.push_back(row);
    }
    double rate = 0;
    for (auto _ : state) {
        moe_cache_lru::state g;
        g.init(capacity, n_expert, n_layer);
        std::vector<std::vector<int32_t>> tables(size_t(n_layer), std::vector<int32_t>(size_t(n_expert), capacity));
        for (int il = 0; il < n_layer; ++il) {
            g.tables[size_t(il)] = tables[size_t(il)].data();
        }
        std::vector<moe_cache_lru::fill> fills, stage;
        std::vector<uint32_t>            carry(size_t(n_layer), 0);
        uint64_t                         hits = 0, misses = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            const int il = int(i % size_t(n_layer));
            hits += uint64_t(moe_cache_lru::plan(g, il, calls[i].data(), calls[i].size(), n_used, 1, 0,
                                                 carry[size_t(il)], 0, fills, stage)
                                 .hits);
            misses += fills.size();
        }
        rate = double(hits) / double(hits + misses);
    }
    state.counters["hit_rate"] = rate;
}

} // namespace

BENCHMARK(cache_decode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(cache_policy_hit_rate)->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_items)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);
// The manual time is the operator's alone, a few microseconds: a fixed count
// keeps the products beside it from running for minutes.
BENCHMARK(resident_operator)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

RUNTIME_BENCHMARK_MAIN();
