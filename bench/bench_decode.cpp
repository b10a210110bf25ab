// Decoding through the CPU backend, quiet and with two competing busy
// processes: the cost per node of a graph of tiny nodes (what the executor's
// start, barriers and idle waits cost), and a decode-shaped stack of
// transformer blocks with q4_0 weights and an f16 cache, set against the
// time it takes to read its weights and cache once at the measured memory
// bandwidth; beside them one token's matrix-vector products of a
// 1.1B-parameter model alone, in q4_0, q8_0 and f16, against a plain read
// of their bytes on the same threads, chains of products of one decode
// shape, which set a product's cost beyond its reads against its size, and
// the plain read's rate at each thread count in turns.
//
// Arguments: threads (0: every processor the process may run on), then
// competing processes; the products rows take a weight type first.
//
// The tiny-node rows run as several repetitions in random order with the
// other rows (unless the command line says otherwise), and are read by the
// median over repetitions of median_node. On this virtual machine the
// processor itself runs this graph at one of two speeds (about 1.6 times
// apart) for spells of a fraction of a second to seconds, quiet or not and
// more often under competition: the same graph, at the same addresses, on
// the same processor, changes level while an integer loop timed beside it
// changes too. One repetition per row compares the moments the rows ran
// at, so the thread counts are set against each other by the moment rows
// (tiny_moments below), which time every count at the same moments. A
// real difference in cost moves every repetition, and so the median too;
// others_cpu_node shows whether idle workers burn processor time while the
// caller computes the graph alone.

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include "bench_threads.h"
#include "bench_membw.h"

#include "bench_competition.h"

#include "dade.h"
#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-backend-reg.h"
#include "dade-cpu.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/quants.h"
#include "dade-cpu/repack/repack-kernels.h"
#include "dade-cpu/repack/repack.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "dade-quantize.h"

#include <immintrin.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bytes per second of reading `bytes` on n threads, measured under the same
// competition as the run it is set against. The decode rows read a buffer
// as large as the graph's weights and cache, read again and again as the
// graph's are between tokens: the anchor and the graph see the same cache
// state, whether or not the last-level cache holds that much.
double mem_bandwidth(double bytes, int n) {
    return bench_read_bandwidth((size_t) bytes, n);
}

double cpu_seconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return (double) ts.tv_sec + 1e-9 * (double) ts.tv_nsec;
}

struct cpu_backend {
    dade_backend_t b;
    explicit cpu_backend(int n) : b(dade_backend_cpu_init()) { dade_backend_cpu_set_n_threads(b, n); }
    ~cpu_backend() { dade_backend_free(b); }
};

// ---------------------------------------------------------------------------
// Tiny nodes
// ---------------------------------------------------------------------------

// A chain of 100 additions over 16 floats per row. Chained: each node adds
// to the previous one row by row, which the executor may run without
// barriers in between. Broadcast: each node reads row 0 of the previous one
// into all 8 rows, so every node ends with a barrier.
dade_cgraph * tiny_graph(dade_context * ctx, bool broadcast) {
    const int     n_nodes = 100;
    const int64_t rows    = broadcast ? 8 : 1;
    dade_tensor * x       = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, rows);
    for (int64_t i = 0; i < 16 * rows; ++i) {
        ((float *) x->data)[i] = 1.0f;
    }
    dade_tensor * cur = x;
    for (int i = 0; i < n_nodes; ++i) {
        cur = broadcast ? dade_add(ctx, x, dade_view_2d(ctx, cur, 16, 1, cur->nb[1], 0)) : dade_add(ctx, cur, x);
    }
    dade_cgraph * gf = dade_new_graph(ctx);
    dade_build_forward_expand(gf, cur);
    return gf;
}

// Seconds per node of the tiny-node graph at one thread count.
void tiny_nodes(benchmark::State & state, bool broadcast) {
    const int      n_threads = bench_threads_arg(state.range(0));
    const int      n_nodes   = 100;
    competition    busy((int) state.range(1));
    dade_context * ctx = dade_init({ 1 << 20, nullptr, false });
    dade_cgraph *  gf  = tiny_graph(ctx, broadcast);
    cpu_backend be(n_threads);
    dade_backend_graph_compute(be.b, gf); // the pool's threads start here
    std::vector<double> took;
    took.reserve(1 << 16);
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), own0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        dade_backend_graph_compute(be.b, gf);
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0, own = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own0;
    // seconds per node: the mean, and the median and 90th percentile of
    // single computes (one descheduling of the computing thread moves the
    // mean of a repetition but not its median)
    state.counters["per_node"] = benchmark::Counter((double) n_nodes * (double) state.iterations(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    std::sort(took.begin(), took.end());
    state.counters["median_node"] = took[took.size() / 2] / n_nodes;
    state.counters["p90_node"]    = took[took.size() * 9 / 10] / n_nodes;
    // processor time the other threads of the process spent per node:
    // what idle workers burn while the caller computes alone
    state.counters["others_cpu_node"] = (cpu - own) / ((double) n_nodes * (double) took.size());
    state.counters["threads"]  = n_threads;
    dade_free(ctx);
}

// The tiny-node graph at every thread count in turn, one moment after the
// other. On this machine the speed of a processor changes from one second
// to the next by about half for this graph (an integer loop timed beside
// it changes too, on the same processor with the same memory): a row per
// thread count compares the moments the rows ran at. Here every moment
// times each count for a short block, in a rotating order, and the ratio of
// all threads to each smaller count is taken per moment; the median of
// those ratios against each count, and the largest of them, are what the
// target reads. A real difference in cost shows in every moment. (The
// ratio to the smallest of the counts' times in a moment would lean above
// 1 by itself: the least of three noisy figures is lower than any one.)
void tiny_moments(benchmark::State & state, bool broadcast) {
    const int   n_nodes = 100;
    competition busy((int) state.range(0));
    dade_context * ctx = dade_init({ 1 << 20, nullptr, false });
    dade_cgraph *  gf  = tiny_graph(ctx, broadcast);
    const int      all = bench_all_threads();
    std::vector<int> counts = { 1, 2, 4 };
    counts.erase(std::remove_if(counts.begin(), counts.end(), [all](int n) { return n >= all; }), counts.end());
    counts.push_back(all);
    std::vector<std::unique_ptr<cpu_backend>> backends;
    for (int n : counts) {
        backends.push_back(std::make_unique<cpu_backend>(n));
        dade_backend_graph_compute(backends.back()->b, gf); // the pool's threads start here
    }
    const size_t        k = counts.size();
    std::vector<std::vector<double>> per_count(k); // median seconds per node, per moment
    std::vector<std::vector<double>> ratios(k); // all threads over count c, per moment
    std::vector<double> took;
    size_t              moment = 0;
    for (auto _ : state) {
        std::vector<double> at(k);
        for (size_t j = 0; j < k; ++j) {
            const size_t c = (j + moment) % k; // rotating order: no count always follows another
            took.clear();
            const auto start = std::chrono::steady_clock::now();
            do {
                const auto t0 = std::chrono::steady_clock::now();
                dade_backend_graph_compute(backends[c]->b, gf);
                took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5));
            std::nth_element(took.begin(), took.begin() + (long) took.size() / 2, took.end());
            at[c] = took[took.size() / 2] / n_nodes;
            per_count[c].push_back(at[c]);
        }
        for (size_t c = 0; c < k; ++c) {
            ratios[c].push_back(at[k - 1] / at[c]);
        }
        ++moment;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // all threads against each smaller count at the same moments; the
    // target is all_vs_best at most 1 (no smaller count is faster)
    double worst = 0.0;
    for (size_t c = 0; c < k; ++c) {
        state.counters["node_t" + std::to_string(counts[c])] = median(per_count[c]);
        if (c + 1 < k) {
            const double r = median(ratios[c]);
            state.counters["all_vs_t" + std::to_string(counts[c])] = r;
            worst = std::max(worst, r);
        }
    }
    state.counters["all_vs_best"] = k > 1 ? worst : 1.0;
    state.counters["threads"]         = all;
    dade_free(ctx);
}

void BM_tiny_moments_chained(benchmark::State & state) {
    tiny_moments(state, false);
}

void BM_tiny_moments_broadcast(benchmark::State & state) {
    tiny_moments(state, true);
}

void BM_tiny_nodes_chained(benchmark::State & state) {
    tiny_nodes(state, false);
}

void BM_tiny_nodes_broadcast(benchmark::State & state) {
    tiny_nodes(state, true);
}

// ---------------------------------------------------------------------------
// Decode-shaped block graph
// ---------------------------------------------------------------------------

constexpr int64_t WIDTH = 2048, HEADS = 16, HEAD_DIM = 128, FFN = 5632, CACHED = 1024, LAYERS = 8;

// The bytes of a matrix of k x m in type t: up to 256 distinct quantised
// rows, repeated.
std::vector<uint8_t> weight_bytes_of(dade_type t, int64_t k, int64_t m, std::mt19937 & rng) {
    const size_t row = dade_row_size(t, k);
    std::vector<uint8_t> data(row * (size_t) m);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t distinct = std::min<int64_t>(m, 256);
    std::vector<float> src((size_t) (k * distinct));
    for (auto & v : src) {
        v = u(rng) * 0.05f;
    }
    dade_quantize_chunk(t, src.data(), data.data(), 0, distinct, k, nullptr);
    for (int64_t r = distinct; r < m; ++r) {
        memcpy(data.data() + (size_t) r * row, data.data() + (size_t) (r % distinct) * row, row);
    }
    return data;
}

// Where the weights live. In the graph's own memory (the plain q4_0 road),
// or placed as a model load places them: each weight goes to the first of
// the CPU device's extra buffer types whose device accepts a probe product
// with it (else the CPU buffer type), and reaches its buffer through one
// whole-tensor upload, which is when a repacking buffer re-lays it.
struct weight_place {
    bool placed = false;
    dade_backend_dev_t                     cpu = nullptr;
    std::vector<dade_backend_buffer_type_t> bufts; // in the loader's order
    std::vector<dade_context *>             ctxs; // one per buffer type, tensors only
    std::vector<dade_backend_buffer_t>      bufs;
    std::vector<std::pair<dade_tensor *, std::vector<uint8_t>>> pending;

    explicit weight_place(bool placed_) : placed(placed_) {
        if (!placed) {
            return;
        }
        cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
        auto * get_extra = (dade_backend_dev_get_extra_bufts_t) dade_backend_reg_get_proc_address(
            dade_backend_dev_backend_reg(cpu), "dade_backend_dev_get_extra_bufts");
        for (dade_backend_buffer_type_t * b = get_extra ? get_extra(cpu) : nullptr; b && *b; ++b) {
            bufts.push_back(*b);
        }
        bufts.push_back(dade_backend_dev_buffer_type(cpu));
        for (size_t i = 0; i < bufts.size(); ++i) {
            ctxs.push_back(dade_init({ 4096 * dade_tensor_overhead(), nullptr, true }));
        }
    }
    ~weight_place() {
        for (auto * b : bufs) {
            dade_backend_buffer_free(b);
        }
        for (auto * c : ctxs) {
            dade_free(c);
        }
    }

    // the probe a loader makes: a product of the weight with 512 f32
    // columns, asked of the device while the weight sits in an empty
    // buffer of the candidate type
    bool accepts(dade_type t, int64_t k, int64_t m, dade_backend_buffer_type_t buft) const {
        dade_context * pc   = dade_init({ 8 * dade_tensor_overhead(), nullptr, true });
        dade_tensor *  w    = dade_new_tensor_2d(pc, t, k, m);
        dade_tensor *  node = dade_mul_mat(pc, w, dade_new_tensor_2d(pc, DADE_TYPE_F32, k, 512));
        w->buffer           = dade_backend_buft_alloc_buffer(buft, 0);
        const bool ok       = dade_backend_dev_supports_op(cpu, node);
        dade_backend_buffer_free(w->buffer);
        dade_free(pc);
        return ok;
    }

    dade_tensor * weight(dade_context * ctx, int64_t k, int64_t m, std::mt19937 & rng, dade_type t = DADE_TYPE_Q4_0) {
        std::vector<uint8_t> data = weight_bytes_of(t, k, m, rng);
        if (!placed) {
            dade_tensor * w = dade_new_tensor_2d(ctx, t, k, m);
            memcpy(w->data, data.data(), data.size());
            return w;
        }
        size_t i = 0;
        while (i + 1 < bufts.size() && !accepts(t, k, m, bufts[i])) {
            ++i;
        }
        dade_tensor * w = dade_new_tensor_2d(ctxs[i], t, k, m);
        pending.emplace_back(w, std::move(data));
        return w;
    }

    // allocates every buffer and uploads every weight; the bytes the
    // weights take in their buffers
    double upload() {
        double total = 0.0;
        for (size_t i = 0; placed && i < bufts.size(); ++i) {
            if (dade_get_first_tensor(ctxs[i]) == nullptr) {
                continue;
            }
            dade_backend_buffer_t b = dade_backend_alloc_ctx_tensors_from_buft(ctxs[i], bufts[i]);
            if (b == nullptr) {
                abort();
            }
            bufs.push_back(b);
        }
        for (auto & [w, data] : pending) {
            dade_backend_tensor_set(w, data.data(), 0, data.size());
            total += (double) dade_backend_buft_get_alloc_size(dade_backend_buffer_get_type(w->buffer), w);
            std::vector<uint8_t>().swap(data);
        }
        return total;
    }

    // weights whose buffer is not the CPU's own: those on the repacked road
    int extra_count() const {
        int n = 0;
        for (auto & [w, data] : pending) {
            n += dade_backend_buffer_get_type(w->buffer) != bufts.back();
        }
        return n;
    }
};

dade_tensor * filled(dade_context * ctx, dade_type t, std::initializer_list<int64_t> ne, std::mt19937 & rng,
                     float amp) {
    const std::vector<int64_t> d(ne);
    dade_tensor * x = dade_new_tensor(ctx, t, (int) d.size(), d.data());
    std::uniform_real_distribution<float> u(-amp, amp);
    for (int64_t i = 0; i < dade_nelements(x); ++i) {
        if (t == DADE_TYPE_F16) {
            ((dade_fp16_t *) x->data)[i] = dade_fp32_to_fp16(u(rng));
        } else {
            ((float *) x->data)[i] = u(rng);
        }
    }
    return x;
}

struct decode_graph {
    dade_context * ctx   = nullptr;
    dade_cgraph *  gf    = nullptr;
    double         bytes = 0.0; // weights and cache read once per token
    weight_place   place;
    double         weight_bytes = 0.0; // as the weights' buffers hold them
    int            extra_weights = 0;
    std::vector<dade_tensor *> weights, caches; // in graph order; caches as key, value pairs

    explicit decode_graph(bool placed) : place(placed) {
        const double wbytes = (double) dade_row_size(DADE_TYPE_Q4_0, WIDTH) * (4 * WIDTH + 2 * FFN) +
                              (double) dade_row_size(DADE_TYPE_Q4_0, FFN) * WIDTH;
        const double cbytes = 2.0 * CACHED * WIDTH * 2;
        bytes               = LAYERS * (wbytes + cbytes);
        ctx = dade_init({ (size_t) (placed ? LAYERS * cbytes : bytes) + (64u << 20), nullptr, false });
        std::mt19937 rng(7);
        dade_tensor * x = filled(ctx, DADE_TYPE_F32, { WIDTH }, rng, 1.0f);
        dade_tensor * norm_w = filled(ctx, DADE_TYPE_F32, { WIDTH }, rng, 1.0f);
        gf = dade_new_graph_custom(ctx, 4096, false);
        for (int64_t l = 0; l < LAYERS; ++l) {
            dade_tensor * wq = place.weight(ctx, WIDTH, WIDTH, rng);
            dade_tensor * wk = place.weight(ctx, WIDTH, WIDTH, rng);
            dade_tensor * wv = place.weight(ctx, WIDTH, WIDTH, rng);
            dade_tensor * wo = place.weight(ctx, WIDTH, WIDTH, rng);
            dade_tensor * wg = place.weight(ctx, WIDTH, FFN, rng);
            dade_tensor * wu = place.weight(ctx, WIDTH, FFN, rng);
            dade_tensor * wd = place.weight(ctx, FFN, WIDTH, rng);
            dade_tensor * kc = filled(ctx, DADE_TYPE_F16, { HEAD_DIM, CACHED, HEADS }, rng, 1.0f);
            dade_tensor * vc = filled(ctx, DADE_TYPE_F16, { HEAD_DIM, CACHED, HEADS }, rng, 1.0f);
            weights.insert(weights.end(), { wq, wk, wv, wo, wg, wu, wd });
            caches.insert(caches.end(), { kc, vc });

            dade_tensor * h = dade_mul(ctx, dade_rms_norm(ctx, x, 1e-5f), norm_w);
            dade_tensor * q = dade_reshape_3d(ctx, dade_mul_mat(ctx, wq, h), HEAD_DIM, 1, HEADS);
            dade_tensor * k = dade_mul_mat(ctx, wk, h);
            dade_tensor * v = dade_mul_mat(ctx, wv, h);
            // the new position's key and value go into the last cache row
            const size_t last = (size_t) (CACHED - 1) * kc->nb[1];
            dade_build_forward_expand(gf, dade_cpy(ctx, dade_reshape_3d(ctx, k, HEAD_DIM, 1, HEADS),
                                                   dade_view_3d(ctx, kc, HEAD_DIM, 1, HEADS, kc->nb[1], kc->nb[2], last)));
            dade_build_forward_expand(gf, dade_cpy(ctx, dade_reshape_3d(ctx, v, HEAD_DIM, 1, HEADS),
                                                   dade_view_3d(ctx, vc, HEAD_DIM, 1, HEADS, vc->nb[1], vc->nb[2], last)));
            dade_tensor * a = dade_flash_attn_ext(ctx, q, kc, vc, nullptr, 1.0f / std::sqrt((float) HEAD_DIM), 0.0f, 0.0f);
            x = dade_add(ctx, x, dade_mul_mat(ctx, wo, dade_reshape_1d(ctx, a, WIDTH)));
            dade_tensor * f = dade_mul(ctx, dade_rms_norm(ctx, x, 1e-5f), norm_w);
            dade_tensor * g = dade_swiglu_split(ctx, dade_mul_mat(ctx, wg, f), dade_mul_mat(ctx, wu, f));
            x = dade_add(ctx, x, dade_mul_mat(ctx, wd, g));
        }
        dade_build_forward_expand(gf, x);
        weight_bytes  = placed ? place.upload() : LAYERS * wbytes;
        extra_weights = place.extra_count();
    }
    ~decode_graph() { dade_free(ctx); }
};

// Plain: the weights in the graph's memory, read by the plain q4_0 product.
// Placed: as a model load places them (the repacked road where the CPU has
// one). The rows share one anchor, the bytes of plain q4_0 weights and the
// cache; a placed row says whether its weights take the same bytes.
decode_graph & the_decode_graph(bool placed) {
    if (placed) {
        static decode_graph g(true);
        return g;
    }
    static decode_graph g(false);
    return g;
}

void decode_blocks(benchmark::State & state, bool placed) {
    const int      n_threads = bench_threads_arg(state.range(0));
    decode_graph & g         = the_decode_graph(placed);
    competition    busy((int) state.range(1));
    const double   bw_before = mem_bandwidth(g.bytes, n_threads);
    cpu_backend    be(n_threads);
    dade_backend_graph_compute(be.b, g.gf);
    double best = INFINITY;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        dade_backend_graph_compute(be.b, g.gf);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // the machine's load drifts over a row: the anchor before and after the
    // tokens, the faster of the two
    const double bw = std::max(bw_before, mem_bandwidth(g.bytes, n_threads));
    state.counters["of_read_bound"] = benchmark::Counter(g.bytes / bw * (double) state.iterations(),
                                                         benchmark::Counter::kIsRate);
    state.counters["best_of_bound"] = g.bytes / bw / best;
    state.counters["mem_GBps"]      = bw / 1e9;
    state.counters["threads"]       = n_threads;
    if (placed) {
        const double plain_w = g.bytes - 2.0 * CACHED * WIDTH * 2 * LAYERS;
        state.counters["same_bytes"]    = g.weight_bytes == plain_w ? 1 : 0;
        state.counters["extra_weights"] = g.extra_weights;
    }
}

void BM_decode_blocks(benchmark::State & state) {
    decode_blocks(state, false);
}

// the road a model load takes
void BM_decode_blocks_placed(benchmark::State & state) {
    decode_blocks(state, true);
}

// Where a token's time goes: the placed block graph, then the same products
// alone (every weight times a fixed activation, nothing else in the graph),
// then the same attention nodes alone, each timed by its median token on the
// same backend in turn. What the two parts leave of the whole is the rest:
// norms, additions, cache writes and what the executor itself costs.
// products_GBps is the weights' read rate in the products alone,
// attention_GBps the cache's in the attention alone.
void BM_decode_parts(benchmark::State & state) {
    const int      n_threads = bench_threads_arg(state.range(0));
    decode_graph & g         = the_decode_graph(true);
    competition    busy((int) state.range(1));
    dade_context * ctx = dade_init({ 64u << 20, nullptr, false });
    std::mt19937   rng(11);
    dade_cgraph *  products  = dade_new_graph_custom(ctx, 1024, false);
    dade_cgraph *  attention = dade_new_graph_custom(ctx, 1024, false);
    for (dade_tensor * w : g.weights) {
        dade_build_forward_expand(products, dade_mul_mat(ctx, w, filled(ctx, DADE_TYPE_F32, { w->ne[0] }, rng, 1.0f)));
    }
    for (size_t i = 0; i + 1 < g.caches.size(); i += 2) {
        dade_tensor * q = filled(ctx, DADE_TYPE_F32, { HEAD_DIM, 1, HEADS }, rng, 1.0f);
        dade_build_forward_expand(attention, dade_flash_attn_ext(ctx, q, g.caches[i], g.caches[i + 1], nullptr,
                                                                 1.0f / std::sqrt((float) HEAD_DIM), 0.0f, 0.0f));
    }
    cpu_backend be(n_threads);
    dade_cgraph * graphs[3] = { g.gf, products, attention };
    std::vector<double> took[3];
    for (dade_cgraph * gf : graphs) {
        dade_backend_graph_compute(be.b, gf);
    }
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            dade_backend_graph_compute(be.b, graphs[i]);
            took[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    double med[3];
    for (int i = 0; i < 3; ++i) {
        std::sort(took[i].begin(), took[i].end());
        med[i] = took[i][took[i].size() / 2];
    }
    state.counters["token_ms"]     = med[0] * 1e3;
    state.counters["products_ms"]  = med[1] * 1e3;
    state.counters["attention_ms"] = med[2] * 1e3;
    state.counters["rest_ms"]      = (med[0] - med[1] - med[2]) * 1e3;
    state.counters["products_GBps"] = g.weight_bytes / med[1] / 1e9;
    // the cache's read rate in the attention nodes alone
    state.counters["attention_GBps"] = 2.0 * CACHED * WIDTH * 2 * LAYERS / med[2] / 1e9;
    state.counters["threads"]       = n_threads;
    dade_free(ctx);
}

// One decoded token's matrix-vector products of a 1.1B-parameter model
// (hidden 2048, ffn 5632, key and value 256 wide: 4 of 32 heads, and the
// output product over a vocabulary of 32000) in one weight type,
// NODE_LAYERS layers of them (well over the last-level cache), placed as a
// model load places them, each product reading its own f32 activation row:
// what the products alone reach of a plain read of the same bytes on the
// same threads (of_read), in weight bytes per second per thread
// (GBps_per_thread, against the read's read_GBps_per_thread). Arguments: weight type, threads, form (0: the forms
// the processor picks, 1: at most the AVX2 forms).
constexpr int64_t NODE_WIDTH = 2048, NODE_KV = 256, NODE_FFN = 5632, NODE_VOCAB = 32000, NODE_LAYERS = 6;

const int64_t NODE_SHAPES[][2] = { { NODE_WIDTH, NODE_WIDTH }, { NODE_WIDTH, NODE_KV }, { NODE_WIDTH, NODE_KV },
                                   { NODE_WIDTH, NODE_WIDTH }, { NODE_WIDTH, NODE_FFN }, { NODE_WIDTH, NODE_FFN },
                                   { NODE_FFN, NODE_WIDTH } };

// The products' forms for the rest of a row: the processor's pick, at
// most AVX2 (the other form of this machine, measured in the same run), or
// (2) the AVX-512 forms held off but AVX-VNNI's kept, as on a processor
// with AVX-VNNI and no AVX-512.
struct product_forms {
    explicit product_forms(int64_t form) {
        dade_cpu_limit_to_avx2(form == 1);
        dade_cpu_quants_limit_to_avx_vnni(form == 2);
    }
    ~product_forms() {
        dade_cpu_limit_to_avx2(false);
        dade_cpu_quants_limit_to_avx_vnni(false);
    }
};

const char * form_name(int64_t form) {
    return form == 1 ? "avx2" : form == 2 ? "avxvnni" : "picked";
}

// Placed as a load places them, or (mapped) left in a read-only mapping of
// a file that holds them, as a model load leaves every weight it does not
// repack: the page cache's pages, where a buffer of the CPU backend asks
// for huge pages.
struct node_graph {
    dade_context *        ctx = nullptr;
    dade_cgraph *         gf  = nullptr;
    weight_place          place{ true };
    double                bytes  = 0.0; // as the weights' buffers hold them
    void *                map    = nullptr;
    size_t                map_len = 0;
    dade_backend_buffer_t map_buf = nullptr;

    node_graph(dade_type t, bool mapped) {
        ctx = dade_init({ 64u << 20, nullptr, false });
        gf  = dade_new_graph_custom(ctx, 1024, false);
        std::mt19937 rng(7);
        if (!mapped) {
            for (int64_t l = 0; l < NODE_LAYERS; ++l) {
                for (const auto & s : NODE_SHAPES) {
                    dade_tensor * w = place.weight(ctx, s[0], s[1], rng, t);
                    dade_build_forward_expand(gf,
                                              dade_mul_mat(ctx, w, filled(ctx, DADE_TYPE_F32, { s[0] }, rng, 1.0f)));
                }
            }
            dade_tensor * out = place.weight(ctx, NODE_WIDTH, NODE_VOCAB, rng, t);
            dade_build_forward_expand(gf, dade_mul_mat(ctx, out, filled(ctx, DADE_TYPE_F32, { NODE_WIDTH }, rng, 1.0f)));
            bytes = place.upload();
            return;
        }
        std::string path = bench_scratch_dir() + "/mappedXXXXXX";
        const int   fd   = mkstemp(path.data());
        if (fd < 0) {
            abort();
        }
        unlink(path.c_str()); // the mapping keeps the file
        std::vector<std::pair<dade_tensor *, size_t>> at;
        dade_context * meta = dade_init({ 1024 * dade_tensor_overhead(), nullptr, true });
        for (int64_t l = 0; l < NODE_LAYERS; ++l) {
            for (const auto & s : NODE_SHAPES) {
                const std::vector<uint8_t> data = weight_bytes_of(t, s[0], s[1], rng);
                dade_tensor *              w    = dade_new_tensor_2d(meta, t, s[0], s[1]);
                at.emplace_back(w, map_len);
                if (pwrite(fd, data.data(), data.size(), (off_t) map_len) != (ssize_t) data.size()) {
                    abort();
                }
                map_len += (data.size() + 4095) & ~(size_t) 4095;
                dade_build_forward_expand(gf, dade_mul_mat(ctx, w, filled(ctx, DADE_TYPE_F32, { s[0] }, rng, 1.0f)));
            }
        }
        if (ftruncate(fd, (off_t) map_len) != 0) {
            abort();
        }
        map = mmap(nullptr, map_len, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) {
            abort();
        }
        map_buf = dade_backend_cpu_buffer_from_ptr(map, map_len);
        for (auto & [w, off] : at) {
            dade_backend_tensor_alloc(map_buf, w, (char *) map + off);
            bytes += (double) dade_nbytes(w);
        }
    }
    ~node_graph() {
        dade_free(ctx);
        if (map_buf != nullptr) {
            dade_backend_buffer_free(map_buf);
            munmap(map, map_len);
        }
    }
};

node_graph & the_node_graph(dade_type t, bool mapped = false) {
    static std::map<std::pair<int, bool>, std::unique_ptr<node_graph>> graphs;
    auto & g = graphs[{ (int) t, mapped }];
    if (!g) {
        g = std::make_unique<node_graph>(t, mapped);
    }
    return *g;
}

// Each token is followed by a plain read pass over as many bytes on as
// many threads, so that products and read see the same moments of a shared
// machine; of_read is the ratio of their medians. From the mapped file a
// second pass reads the weights' own pages too, the two reads in turns
// (of_file_read, file_read_GBps): the page cache's pages and the anchor's
// buffer are other memory, which a plain read takes at other rates.
void decode_products_against_read(benchmark::State & state, bool mapped) {
    const dade_type t         = (dade_type) state.range(0);
    const int       n_threads = bench_threads_arg(state.range(1));
    product_forms   forms(state.range(2));
    node_graph &    g         = the_node_graph(t, mapped);
    cpu_backend     be(n_threads);
    dade_backend_graph_compute(be.b, g.gf);
    std::vector<double> took, read, file_read;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        dade_backend_graph_compute(be.b, g.gf);
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        auto anchor = [&] {
            const std::pair<double, double> pass = bench_read_pass((size_t) g.bytes, n_threads);
            read.push_back(pass.first > 0.0 ? pass.second / pass.first : 0.0);
        };
        auto own = [&] {
            const std::pair<double, double> pass =
                bench_read_pass_over((const float *) g.map, g.map_len / sizeof(float), n_threads);
            file_read.push_back(pass.first > 0.0 ? pass.second / pass.first : 0.0);
        };
        // the two reads in turns, each first after every other token
        if (!mapped || took.size() % 2 == 1) {
            anchor();
            if (mapped) {
                own();
            }
        } else {
            own();
            anchor();
        }
    }
    std::sort(took.begin(), took.end());
    std::sort(read.begin(), read.end());
    const double med = took[took.size() / 2];
    const double bw  = read[read.size() / 2];
    if (mapped) {
        std::sort(file_read.begin(), file_read.end());
        const double fbw                 = file_read[file_read.size() / 2];
        state.counters["file_read_GBps"] = fbw / 1e9;
        state.counters["of_file_read"]   = fbw > 0.0 ? g.bytes / med / fbw : 0.0;
    }
    state.counters["token_ms"]        = med * 1e3;
    state.counters["GBps"]            = g.bytes / med / 1e9;
    state.counters["GBps_per_thread"] = g.bytes / med / 1e9 / n_threads;
    state.counters["read_GBps"]       = bw / 1e9;
    state.counters["read_GBps_per_thread"] = bw / 1e9 / n_threads;
    state.counters["of_read"]         = g.bytes / med / bw;
    state.counters["threads"]         = n_threads;
    state.SetLabel(std::string(dade_type_name(t)) + " " + form_name(state.range(2)));
}

void BM_decode_products(benchmark::State & state) {
    decode_products_against_read(state, false);
}

// The same from the mapped file, where a load leaves the weights it does
// not repack: the products' own dot products (several rows a call), not
// the repacked kernels, against the same read pass.
void BM_decode_products_unpacked(benchmark::State & state) {
    decode_products_against_read(state, true);
}

// The products' own speed where memory does not bound them: each decode
// shape's weight small enough to stay in the caches (the width cut to
// keep it under 1 MiB), multiplied on one thread by sixteen activation
// rows in turn, one product each. GBps_per_thread is weight bytes per
// second from the caches, the ceiling a thread's products have; far above
// a thread's read of memory, memory is the only bound left. ns_per_block
// is the same time per block of one row (32 weights; eight of them make an
// interleaved block of eight rows), to set against the kernel's
// instructions per block. Arguments: weight type, shape (0: 2048 x 256, 1:
// 2048 wide, 2: 5632 wide), form, layout (0: placed as a load places
// them, re-laid where the CPU takes them so; 1: left as the file holds
// them, as a mapped file leaves them, through the products' own dot
// products by rows).
void BM_decode_products_hot(benchmark::State & state) {
    const dade_type t = (dade_type) state.range(0);
    const int64_t   shapes[][2] = { { NODE_WIDTH, NODE_KV }, { NODE_WIDTH, NODE_WIDTH }, { NODE_FFN, NODE_WIDTH } };
    const int64_t   k = shapes[state.range(1)][0];
    product_forms   forms(state.range(2));
    // rows cut so that the weight stays in the second-level cache
    const int64_t   m = std::min<int64_t>(shapes[state.range(1)][1],
                                          (int64_t) ((768u << 10) / dade_row_size(t, k)) / 16 * 16);
    dade_context *  ctx  = dade_init({ 16u << 20, nullptr, false });
    dade_cgraph *   gf   = dade_new_graph_custom(ctx, 64, false);
    std::mt19937    rng(5);
    const bool      as_file = state.range(3) == 1;
    weight_place    place(!as_file);
    dade_tensor *   w = place.weight(ctx, k, m, rng, t);
    for (int i = 0; i < 16; ++i) {
        dade_build_forward_expand(gf, dade_mul_mat(ctx, w, filled(ctx, DADE_TYPE_F32, { k }, rng, 1.0f)));
    }
    const double placed_bytes = place.upload();
    const double bytes        = 16.0 * (as_file ? (double) dade_nbytes(w) : placed_bytes);
    cpu_backend  be(1);
    dade_backend_graph_compute(be.b, gf);
    std::vector<double> took;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        dade_backend_graph_compute(be.b, gf);
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(took.begin(), took.end());
    state.counters["GBps_per_thread"] = bytes / took[took.size() / 2] / 1e9;
    state.counters["ns_per_block"]    = took[took.size() / 2] * 1e9 / (16.0 * (double) (k / 32) * (double) m);
    state.counters["k"]               = (double) k;
    state.counters["m"]               = (double) m;
    state.counters["repacked"]        = place.extra_count();
    state.SetLabel(std::string(dade_type_name(t)) + " " + form_name(state.range(2)) + (as_file ? " as file" : ""));
    dade_free(ctx);
}

// The same products from the mapped file and from the CPU backend's
// buffer, token for token in turn on one backend, so that both see the
// same moments of a shared machine: mapped_over_buffer is the ratio of
// their median times (above 1: the mapping costs).
void BM_decode_products_mapped(benchmark::State & state) {
    const dade_type t         = (dade_type) state.range(0);
    const int       n_threads = bench_threads_arg(state.range(1));
    node_graph *    g[2]      = { &the_node_graph(t, true), &the_node_graph(t, false) };
    cpu_backend     be(n_threads);
    std::vector<double> took[2];
    for (node_graph * x : g) {
        dade_backend_graph_compute(be.b, x->gf);
    }
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            dade_backend_graph_compute(be.b, g[i]->gf);
            took[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    double med[2];
    for (int i = 0; i < 2; ++i) {
        std::sort(took[i].begin(), took[i].end());
        med[i] = took[i][took[i].size() / 2];
    }
    state.counters["mapped_GBps"]        = g[0]->bytes / med[0] / 1e9;
    state.counters["buffer_GBps"]        = g[1]->bytes / med[1] / 1e9;
    state.counters["mapped_over_buffer"] = med[0] / med[1];
    state.counters["threads"]            = n_threads;
    state.SetLabel(dade_type_name(t));
}

// What a product costs beyond its reads, by its size: a chain of products
// of one decode shape (2048 wide, `rows` rows: 2048 as the query and output
// products, 5632 as gate and up, 32000 as the head), each reading the first
// 2048 results of the one before, so that every product is a unit of its
// own and waits for the one before, as a decode's do. About 256 MB of
// q4_0 weights in all, placed as a load places them; each token is followed
// by a read pass of as many bytes on as many threads. of_read is the
// chain's rate over the read's (medians), lost_us_per_product the time a
// product takes beyond its bytes at the read's rate (the start of its
// tasks, the pieces at its end, the wait for the last one) and, from the
// executor's wait counts, tail_us_per_product the part of it from the
// moment a thread finds the product's tasks all taken to the end of the
// last one. Arguments: rows, threads, form (as the products rows).
struct chain_graph {
    dade_context * ctx = nullptr;
    dade_cgraph *  gf  = nullptr;
    weight_place   place{ true };
    double         bytes = 0.0;
    int            n     = 0;

    explicit chain_graph(int64_t rows) {
        ctx = dade_init({ 64u << 20, nullptr, false });
        gf  = dade_new_graph_custom(ctx, 1024, false);
        std::mt19937 rng(13);
        const double per = (double) dade_row_size(DADE_TYPE_Q4_0, NODE_WIDTH) * (double) rows;
        n                = std::max(4, (int) std::ceil(256e6 / per));
        dade_tensor * x  = filled(ctx, DADE_TYPE_F32, { NODE_WIDTH }, rng, 1.0f);
        for (int i = 0; i < n; ++i) {
            dade_tensor * w = place.weight(ctx, NODE_WIDTH, rows, rng);
            x = dade_view_1d(ctx, dade_mul_mat(ctx, w, x), NODE_WIDTH, 0);
        }
        dade_build_forward_expand(gf, x);
        bytes = place.upload();
    }
    ~chain_graph() { dade_free(ctx); }
};

void BM_decode_product_chain(benchmark::State & state) {
    static std::map<int64_t, std::unique_ptr<chain_graph>> graphs;
    const int64_t rows      = state.range(0);
    const int     n_threads = bench_threads_arg(state.range(1));
    product_forms forms(state.range(2));
    auto &        g         = graphs[rows];
    if (!g) {
        g = std::make_unique<chain_graph>(rows);
    }
    cpu_backend be(n_threads);
    dade_backend_graph_compute(be.b, g->gf);
    std::vector<double> took, read;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        dade_backend_graph_compute(be.b, g->gf);
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        const std::pair<double, double> pass = bench_read_pass((size_t) g->bytes, n_threads);
        read.push_back(pass.first > 0.0 ? pass.second / pass.first : 0.0);
    }
    std::sort(took.begin(), took.end());
    std::sort(read.begin(), read.end());
    const double med = took[took.size() / 2];
    const double bw  = read[read.size() / 2];
    state.counters["of_read"]            = g->bytes / med / bw;
    state.counters["us_per_product"]     = med * 1e6 / g->n;
    state.counters["lost_us_per_product"] = (med - g->bytes / bw) * 1e6 / g->n;
    state.counters["read_GBps"]          = bw / 1e9;
    state.counters["products"]           = g->n;
    // the tails, from the executor's wait counts over a few more tokens
    // (their clock reads are kept out of the timed ones)
    if (n_threads > 1) {
        dade_cpu_count_waits(true);
        for (int i = 0; i < 8; ++i) {
            dade_backend_graph_compute(be.b, g->gf);
        }
        const dade_cpu_wait_counts w = dade_cpu_wait_counts_get();
        dade_cpu_count_waits(false);
        state.counters["tail_us_per_product"] = w.units > 0 ? (double) w.tail_ns / (double) w.units / 1e3 : 0.0;
    }
    state.counters["threads"]            = n_threads;
    state.SetLabel(form_name(state.range(2)));
}

// The chain above in the two forms of a library switch (on: a, off: b),
// tokens alternating between them in one process, the order turned every
// round; `ratio` is the median of the rounds' ratios of the times (below
// 1: form a is faster). With `aa` set both sides run form a (the pair's
// own spread). Arguments: rows, threads, aa.
void chain_ab(benchmark::State & state, bool & form, const char * ratio, const char * a_name, const char * b_name) {
    static std::map<int64_t, std::unique_ptr<chain_graph>> graphs;
    const int64_t rows      = state.range(0);
    const int     n_threads = bench_threads_arg(state.range(1));
    const bool    aa        = state.range(2) != 0;
    auto &        g         = graphs[rows];
    if (!g) {
        g = std::make_unique<chain_graph>(rows);
    }
    cpu_backend be(n_threads);
    dade_backend_graph_compute(be.b, g->gf);
    auto run = [&](bool on) {
        form          = on;
        const auto t0 = std::chrono::steady_clock::now();
        dade_backend_graph_compute(be.b, g->gf);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<double> ratios, a_t, b_t;
    int round = 0;
    for (auto _ : state) {
        double a = 0.0, b = 0.0;
        if (round++ % 2 == 0) {
            a = run(true);
            b = run(aa);
        } else {
            b = run(aa);
            a = run(true);
        }
        ratios.push_back(a / b);
        a_t.push_back(a);
        b_t.push_back(b);
    }
    form = true;
    std::sort(ratios.begin(), ratios.end());
    std::sort(a_t.begin(), a_t.end());
    std::sort(b_t.begin(), b_t.end());
    state.counters[ratio]   = ratios[ratios.size() / 2];
    state.counters["q1"]    = ratios[ratios.size() / 4];
    state.counters["q3"]    = ratios[ratios.size() * 3 / 4];
    state.counters[a_name]  = a_t[a_t.size() / 2] * 1e6 / g->n;
    state.counters[b_name]  = b_t[b_t.size() / 2] * 1e6 / g->n;
    state.counters["threads"] = n_threads;
}

// The products' activations quantised once in shared pieces (the form on
// more than four threads) against every task making its own copy:
// shared_over_own.
void BM_decode_chain_shared_ab(benchmark::State & state) {
    chain_ab(state, dade::cpu::repack::dade_repack_shared_activation, "shared_over_own", "shared_us_per_product",
             "own_us_per_product");
}

// On more than four threads, the tasks' first chunks by their threads'
// places (asked for while the threads wait) against every chunk in turn:
// placed_over_turns.
void BM_decode_chain_place_ab(benchmark::State & state) {
    chain_ab(state, dade::cpu::repack::dade_repack_first_by_place, "placed_over_turns", "placed_us_per_product",
             "turns_us_per_product");
}

// Where the machine's memory saturates: plain read passes over 512 MB at
// 1, 2, 4, 6, 8, 10, 12 threads and one per processor, the counts in turns
// for 16 rounds, so that every count meets the same moments of a shared
// machine. GBps_<n> is the median rate at n threads, best_threads the count
// of the highest median and all_of_best the rate of every processor over
// that highest one: the bound a decode on all threads is set against, next
// to the best bound the machine has.
void BM_decode_read_counts(benchmark::State & state) {
    const size_t     bytes = (size_t) 512 << 20;
    const int        all   = bench_all_threads();
    std::vector<int> counts;
    for (int n : { 1, 2, 4, 6, 8, 10, 12 }) {
        if (n < all) {
            counts.push_back(n);
        }
    }
    counts.push_back(all);
    std::vector<std::vector<double>> rates(counts.size());
    for (auto _ : state) {
        for (int round = 0; round < 16; ++round) {
            for (size_t i = 0; i < counts.size(); ++i) {
                const std::pair<double, double> pass = bench_read_pass(bytes, counts[i]);
                rates[i].push_back(pass.first > 0.0 ? pass.second / pass.first : 0.0);
            }
        }
    }
    double best = 0.0;
    int    best_n = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        std::sort(rates[i].begin(), rates[i].end());
        const double med = rates[i][rates[i].size() / 2];
        state.counters["GBps_" + std::to_string(counts[i])] = med / 1e9;
        if (med > best) {
            best   = med;
            best_n = counts[i];
        }
    }
    std::vector<double> & at_all = rates.back();
    state.counters["best_threads"] = best_n;
    state.counters["all_of_best"]  = best > 0.0 ? at_all[at_all.size() / 2] / best : 0.0;
}

// The re-laid q4_0 one-row kernel's own stream on each of n threads,
// beside a plain read of as many bytes on the same threads, the two in
// turns: every thread calls the kernel on 256 MB / n of re-laid weights
// (rows of 2048 values) in calls of `rows` rows, as a decode's chunks do,
// with no executor between, so that a thread's stream falling behind the
// read (of_read, the median of the per-round ratios, below 1) lies in the
// kernel, not in the claims or waits around it. Its calls lie one after
// another in a share of its own (layout 0, as the shares of four threads
// or fewer: the kernel is told the stream goes on) or in turn with the
// other threads' (layout 1, as claims in turn: each call a new stream).
// Arguments: threads, rows a call, form (as the products rows), layout.
void BM_decode_kernel_stream(benchmark::State & state) {
    const int     n_threads = bench_threads_arg(state.range(0));
    const int     rows      = (int) state.range(1);
    product_forms forms(state.range(2));
    const bool    interleaved = state.range(3) != 0;
    const int     n         = (int) NODE_WIDTH;
    const int     nb        = n / 32;
    const size_t  group     = (size_t) nb * 144; // eight rows' blocks
    const size_t  call      = group * (size_t) (rows / 8);
    const size_t  calls     = ((size_t) 256 << 20) / call / (size_t) n_threads;
    const size_t  bytes     = calls * call * (size_t) n_threads;
    static std::map<size_t, std::pair<uint8_t *, size_t>> bufs;
    auto & buf = bufs[bytes];
    if (buf.first == nullptr) {
        const std::pair<float *, size_t> b = bench_anchor_buffer(bytes / sizeof(float) + 16);
        buf = { (uint8_t *) b.first, bytes };
        std::mt19937 rng(17);
        for (size_t i = 0; i + 4 <= bytes; i += 4) {
            const uint32_t v = (uint32_t) rng();
            memcpy(buf.first + i, &v, 4);
        }
        // every block's eight scales a plain f16 (1/16)
        for (size_t o = 0; o + 144 <= bytes; o += 144) {
            for (int c = 0; c < 8; ++c) {
                const uint16_t h = 0x2C00;
                memcpy(buf.first + o + 2 * c, &h, 2);
            }
        }
    }
    std::vector<block_q8_0> act((size_t) nb);
    {
        std::mt19937 rng(19);
        for (auto & b : act) {
            b.d = 0x2C00;
            for (auto & q : b.qs) {
                q = (int8_t) ((int) (rng() % 255) - 127);
            }
        }
    }
    std::vector<std::vector<float>> out((size_t) n_threads, std::vector<float>((size_t) rows));
    auto kernel_pass = [&]() {
        std::atomic<int>         ready{ 0 }, done{ 0 };
        std::atomic<bool>        go{ false };
        std::vector<std::thread> th;
        auto                     share = [&](int i) {
            // a share's calls one after another go on in one stream, as
            // the products' driver tells the kernel
            dade_repack_stream_end = interleaved ? nullptr : buf.first + ((size_t) i + 1) * calls * call;
            for (size_t c = 0; c < calls; ++c) {
                const size_t at = interleaved ? c * (size_t) n_threads + (size_t) i : (size_t) i * calls + c;
                dade_gemv_q4_0_8x8_q8_0(n, out[(size_t) i].data(), 0, buf.first + at * call, act.data(), 1, rows);
            }
            dade_repack_stream_end = nullptr;
        };
        for (int i = 1; i < n_threads; ++i) {
            th.emplace_back([&, i] {
                ready.fetch_add(1);
                while (!go.load()) {
                    std::this_thread::yield();
                }
                share(i);
                done.fetch_add(1);
            });
        }
        while (ready.load() < n_threads - 1) {
            std::this_thread::yield();
        }
        const auto t0 = std::chrono::steady_clock::now();
        go.store(true);
        share(0);
        while (done.load() < n_threads - 1) {
            std::this_thread::yield();
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (auto & t : th) {
            t.join();
        }
        return s;
    };
    kernel_pass();
    std::vector<double> kern, read;
    for (auto _ : state) {
        kern.push_back((double) bytes / kernel_pass());
        const std::pair<double, double> pass = bench_read_pass(bytes, n_threads);
        read.push_back(pass.first > 0.0 ? pass.second / pass.first : 0.0);
    }
    std::vector<double> ratio(kern.size());
    for (size_t i = 0; i < kern.size(); ++i) {
        ratio[i] = read[i] > 0.0 ? kern[i] / read[i] : 0.0;
    }
    std::sort(kern.begin(), kern.end());
    std::sort(read.begin(), read.end());
    std::sort(ratio.begin(), ratio.end());
    state.counters["GBps_per_thread"]      = kern[kern.size() / 2] / 1e9 / n_threads;
    state.counters["read_GBps_per_thread"] = read[read.size() / 2] / 1e9 / n_threads;
    state.counters["of_read"]              = ratio[ratio.size() / 2];
    state.counters["threads"]              = n_threads;
    state.SetLabel(form_name(state.range(2)));
}

// Whether fewer running threads pay for a decode's products: the products
// on a pool of all threads, computed token for token in turn with every
// thread running and with the count the pool's own timings choose (the
// same bits either way). auto_over_all is the ratio of their median times
// (below 1: the pool found a faster count), auto_threads the count it ran
// last. Arguments: weight type, competing processes.
void BM_decode_products_running(benchmark::State & state) {
    const dade_type t         = (dade_type) state.range(0);
    const int       n_threads = bench_all_threads();
    node_graph &    g         = the_node_graph(t);
    competition     busy((int) state.range(1));
    dade_threadpool_params p    = dade_threadpool_params_default(n_threads);
    dade_threadpool *      pool = dade_threadpool_new(&p);
    cpu_backend            be(n_threads);
    dade_backend_cpu_set_threadpool(be.b, pool);
    std::vector<double> took[2];
    int                 auto_threads = n_threads;
    for (int warm = 0; warm < 2; ++warm) {
        dade_backend_graph_compute(be.b, g.gf);
    }
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            dade_threadpool_force_run(pool, i == 0 ? n_threads : 0);
            const auto t0 = std::chrono::steady_clock::now();
            dade_backend_graph_compute(be.b, g.gf);
            took[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (i == 1) {
                auto_threads = dade_cpu_current_job(pool)->n_run;
            }
        }
    }
    dade_threadpool_force_run(pool, 0);
    double med[2];
    for (int i = 0; i < 2; ++i) {
        std::sort(took[i].begin(), took[i].end());
        med[i] = took[i][took[i].size() / 2];
    }
    dade_backend_cpu_set_threadpool(be.b, nullptr);
    dade_threadpool_free(pool);
    state.counters["all_GBps"]      = g.bytes / med[0] / 1e9;
    state.counters["auto_GBps"]     = g.bytes / med[1] / 1e9;
    state.counters["auto_over_all"] = med[1] / med[0];
    state.counters["auto_threads"]  = auto_threads;
    state.counters["threads"]       = n_threads;
    state.SetLabel(dade_type_name(t));
}

void thread_args(benchmark::internal::Benchmark * b) {
    for (int64_t busy : { 0, 2 }) {
        for (int64_t t : { 1, 2, 4, 0 }) {
            b->Args({ t, busy });
        }
    }
    b->UseRealTime();
}

} // namespace

const int TINY_REPETITIONS = 7;

BENCHMARK(BM_tiny_nodes_chained)->Apply(thread_args)->Unit(benchmark::kMicrosecond)->MinTime(0.2)
    ->Repetitions(TINY_REPETITIONS)->DisplayAggregatesOnly(true);
BENCHMARK(BM_tiny_nodes_broadcast)->Apply(thread_args)->Unit(benchmark::kMicrosecond)->MinTime(0.2)
    ->Repetitions(TINY_REPETITIONS)->DisplayAggregatesOnly(true);
BENCHMARK(BM_tiny_moments_chained)->Arg(0)->Arg(2)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tiny_moments_broadcast)->Arg(0)->Arg(2)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decode_blocks)->Apply(thread_args)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_decode_blocks_placed)->Apply(thread_args)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_decode_parts)->Apply(thread_args)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_decode_products)
    ->ArgsProduct({ { DADE_TYPE_Q4_0, DADE_TYPE_Q8_0, DADE_TYPE_F16 }, { 1, 4, 8, 0 }, { 0, 1 } })
    ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_decode_product_chain)
    ->ArgsProduct({ { NODE_WIDTH, NODE_FFN, NODE_VOCAB }, { 1, 4, 8, 0 }, { 0, 1 } })
    ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_decode_chain_shared_ab)
    ->ArgsProduct({ { NODE_WIDTH, NODE_FFN }, { 4, 8, 0 }, { 0, 1 } })
    ->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_decode_chain_place_ab)
    ->ArgsProduct({ { NODE_WIDTH, NODE_FFN }, { 8, 0 }, { 0, 1 } })
    ->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_decode_read_counts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decode_kernel_stream)
    ->ArgsProduct({ { 1, 4, 0 }, { 64, 128, 1024 }, { 0, 1 }, { 0, 1 } })
    ->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();
// the AVX-VNNI form (2) only where one exists: the q4_0 rows
void unpacked_args(benchmark::internal::Benchmark * b) {
    for (int64_t t : { DADE_TYPE_Q4_0, DADE_TYPE_Q8_0 }) {
        for (int64_t n : { 1, 4, 0 }) {
            for (int64_t form = 0; form <= (t == DADE_TYPE_Q4_0 ? 2 : 1); ++form) {
                b->Args({ t, n, form });
            }
        }
    }
}

BENCHMARK(BM_decode_products_unpacked)
    ->Apply(unpacked_args)
    ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
// both layouts, and for q4_0 left as the file holds it the AVX-VNNI form
// (2) of its rows too
void hot_args(benchmark::internal::Benchmark * b) {
    for (int64_t t : { DADE_TYPE_Q4_0, DADE_TYPE_Q8_0 }) {
        for (int64_t shape : { 0, 1, 2 }) {
            for (int64_t layout : { 0, 1 }) {
                for (int64_t form = 0; form <= (t == DADE_TYPE_Q4_0 && layout == 1 ? 2 : 1); ++form) {
                    b->Args({ t, shape, form, layout });
                }
            }
        }
    }
}

BENCHMARK(BM_decode_products_hot)
    ->Apply(hot_args)
    ->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_decode_products_running)
    ->ArgsProduct({ { DADE_TYPE_Q8_0, DADE_TYPE_F16 }, { 0, 2 } })
    ->Unit(benchmark::kMillisecond)->Iterations(120)->UseRealTime();
BENCHMARK(BM_decode_products_mapped)
    ->ArgsProduct({ { DADE_TYPE_Q8_0, DADE_TYPE_F16 }, { 1, 4, 0 } })
    ->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char ** argv) {
    // repetitions in random order unless the command line chooses
    std::vector<char *> args(argv, argv + argc);
    bool chosen = false;
    for (int i = 1; i < argc; ++i) {
        chosen = chosen || strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    }
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!chosen) {
        args.insert(args.begin() + 1, interleave);
    }
    int n = (int) args.size();
    args.push_back(nullptr);
    if (!bench_initialize(&n, args.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
