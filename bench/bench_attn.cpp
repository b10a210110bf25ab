// Fused attention on the CPU: single-row decoding over an f16 cache of 512
// to 32k positions (cache bytes read per second, set against a plain read
// of the same bytes on the same threads in the same run, quiet and with two
// competing busy processes; both from the processor's caches and "cold",
// from memory, through the caches of many layers in turn), the decode core
// loop on data in the first-level cache (set against the bare widenings and
// multiply-adds it performs), the decode of a top-k selection (set against
// the dense decode of as many positions), and tiled prefill (floating-point
// operations per second of the products of visible query/key pairs).
//
// The kernel runs on a team of threads that stays alive across iterations,
// with the pool's chunk counter preset for each call and the pool barrier
// inside, as the executor's threads do.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "dade.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/ops-attn.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include "bench_competition.h"
#include "bench_membw.h"
#include "bench_threads.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

int team_size() {
    return std::min(bench_all_threads(), 16);
}

// Threads that run one kernel call per round; thread 0 is the caller.
class team {
  public:
    explicit team(int n) : n_(n) {
        struct dade_threadpool_params tpp = dade_threadpool_params_default(1);
        tp_                               = dade_threadpool_new(&tpp);
        for (int i = 1; i < n_; ++i) {
            threads_.emplace_back([this, i] { loop(i); });
        }
    }
    ~team() {
        stop_.store(true);
        round_.fetch_add(1);
        for (auto & t : threads_) {
            t.join();
        }
        tp_->graph_word.store(1);
        dade_threadpool_free(tp_);
    }

    // Runs fn(params, node) on every thread of the team with a work buffer
    // of wsize bytes.
    void run(void (*fn)(const dade_compute_params *, dade_tensor *), dade_tensor * node, size_t wsize) {
        if (work_.size() < wsize) {
            work_.assign(wsize, 0);
        }
        fn_   = fn;
        node_ = node;
        tp_->graph_word.store(n_);
        // the executor presets the chunk counter of a node's unit
        dade_threadpool_chunk_set(tp_, n_);
        done_.store(0);
        round_.fetch_add(1, std::memory_order_release);
        call(0);
        for (uint32_t spins = 0; done_.load(std::memory_order_acquire) != n_ - 1; ++spins) {
            relax(spins);
        }
    }

  private:
    // Spin briefly, then give the processor away: on a busy machine a
    // spinning waiter would keep the threads it waits for from running.
    static void relax(uint32_t spins) {
        if (spins < 4096) {
            _mm_pause();
        } else {
            std::this_thread::yield();
        }
    }

    void call(int ith) {
        dade_compute_params p = { ith, n_, work_.size(), work_.data(), tp_, false };
        p.chunks_preset       = true;
        fn_(&p, node_);
    }

    void loop(int ith) {
        int seen = 0;
        for (;;) {
            int r;
            for (uint32_t spins = 0; (r = round_.load(std::memory_order_acquire)) == seen; ++spins) {
                relax(spins);
            }
            seen = r;
            if (stop_.load()) {
                return;
            }
            call(ith);
            done_.fetch_add(1, std::memory_order_release);
        }
    }

    int                      n_;
    dade_threadpool *        tp_;
    std::vector<std::thread> threads_;
    std::vector<uint8_t>     work_;
    std::atomic<int>         round_{ 0 };
    std::atomic<int>         done_{ 0 };
    std::atomic<bool>        stop_{ false };
    void (*fn_)(const dade_compute_params *, dade_tensor *) = nullptr;
    dade_tensor * node_                                     = nullptr;
};

// Read bandwidth of main memory on all threads: the best of a few passes
// over 1 GiB, in bytes per second.
double memory_bandwidth() {
    static double bw = [] {
        const int    n     = team_size();
        const size_t words = (size_t) 1 << 27; // 1 GiB of 64-bit words
        std::vector<uint64_t> buf(words);
        for (size_t i = 0; i < words; ++i) {
            buf[i] = i * 0x9E3779B97F4A7C15ull;
        }
        double best = 0.0;
        std::atomic<uint64_t> sink{ 0 };
        for (int pass = 0; pass < 4; ++pass) {
            const auto t0 = std::chrono::steady_clock::now();
            std::vector<std::thread> th;
            for (int t = 0; t < n; ++t) {
                th.emplace_back([&, t] {
                    const size_t a = words / n * t, b = t == n - 1 ? words : words / n * (t + 1);
                    uint64_t     x0 = 0, x1 = 0, x2 = 0, x3 = 0;
                    for (size_t i = a; i + 4 <= b; i += 4) {
                        x0 ^= buf[i];
                        x1 ^= buf[i + 1];
                        x2 ^= buf[i + 2];
                        x3 ^= buf[i + 3];
                    }
                    sink.fetch_xor(x0 ^ x1 ^ x2 ^ x3);
                });
            }
            for (auto & x : th) {
                x.join();
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best           = std::max(best, (double) (words * 8) / s);
        }
        benchmark::DoNotOptimize(sink.load());
        return best;
    }();
    return bw;
}

struct attn_setup {
    dade_context * ctx;
    dade_tensor *  out;
    size_t         wsize;
    ~attn_setup() { dade_free(ctx); }
};

// Queries (f32) and f16 keys and values of uniform values in [-1, 1).
void fill_qkv(dade_tensor * q, dade_tensor * k, dade_tensor * v, std::mt19937 & rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < dade_nelements(q); ++i) {
        ((float *) q->data)[i] = u(rng);
    }
    for (int64_t i = 0; i < dade_nelements(k); ++i) {
        ((dade_fp16_t *) k->data)[i] = dade_fp32_to_fp16(u(rng));
        ((dade_fp16_t *) v->data)[i] = dade_fp32_to_fp16(u(rng));
    }
}

// A FLASH_ATTN_EXT node of 32 query heads over 8 key/value heads of width
// 128 with an f16 cache and an f16 mask (causal when n_q > 1).
void make_node(attn_setup & s, int64_t n_q, int64_t n_kv, int n_threads) {
    const int64_t D = 128, H = 32, Hkv = 8;
    const size_t  bytes = (size_t) (D * n_kv * Hkv * 2 * 2 + D * n_q * H * 4 * 2 + n_kv * n_q * 2) + (64u << 20);
    s.ctx               = dade_init({ bytes, nullptr, false });
    dade_tensor * q     = dade_new_tensor_4d(s.ctx, DADE_TYPE_F32, D, n_q, H, 1);
    dade_tensor * k     = dade_new_tensor_4d(s.ctx, DADE_TYPE_F16, D, n_kv, Hkv, 1);
    dade_tensor * v     = dade_new_tensor_4d(s.ctx, DADE_TYPE_F16, D, n_kv, Hkv, 1);
    dade_tensor * m     = dade_new_tensor_4d(s.ctx, DADE_TYPE_F16, n_kv, n_q, 1, 1);
    std::mt19937  rng(1);
    fill_qkv(q, k, v, rng);
    for (int64_t r = 0; r < n_q; ++r) {
        for (int64_t c = 0; c < n_kv; ++c) {
            const bool visible                       = c <= r + (n_kv - n_q);
            ((dade_fp16_t *) m->data)[r * n_kv + c] = dade_fp32_to_fp16(visible ? 0.0f : -INFINITY);
        }
    }
    s.out             = dade_flash_attn_ext(s.ctx, q, k, v, m, 1.0f / std::sqrt((float) D), 0.0f, 0.0f);
    dade_cgraph * gf  = dade_new_graph(s.ctx);
    dade_build_forward_expand(gf, s.out);
    s.wsize = dade_graph_plan(gf, n_threads, nullptr).work_size;
}

__attribute__((target("avx2"))) float read_rows(const dade_fp16_t * p, size_t n) {
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
    size_t  i  = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = _mm256_xor_si256(a0, _mm256_loadu_si256((const __m256i *) (p + i)));
        a1 = _mm256_xor_si256(a1, _mm256_loadu_si256((const __m256i *) (p + i + 16)));
    }
    return (float) _mm256_extract_epi32(_mm256_xor_si256(a0, a1), 0);
}

// A plain read of a node's keys and values, each thread taking the same
// share of cache positions as the key split: the anchor of the decode
// figures. Rows that do not lie end to end (a model's cache, whose
// position rows hold every key/value head) are read one by one, in the
// kernel's order: head after head, position after position.
void read_share(const dade_tensor * node, int ith, int nth) {
    const dade_tensor * k  = node->src[1];
    const dade_tensor * v  = node->src[2];
    const int64_t       n  = k->ne[1];
    const int64_t       per = (n + nth - 1) / nth;
    const int64_t       a   = per * ith;
    const int64_t       b   = std::min(n, a + per);
    float               sink = 0.0f;
    for (const dade_tensor * t : { k, v }) {
        const bool packed = t->nb[1] == (size_t) t->ne[0] * sizeof(dade_fp16_t);
        for (int64_t h = 0; h < t->ne[2] && a < b; ++h) {
            const char * base = (const char *) t->data + h * t->nb[2];
            if (packed) {
                sink += read_rows((const dade_fp16_t *) (base + a * t->nb[1]), (size_t) ((b - a) * t->ne[0]));
                continue;
            }
            for (int64_t p = a; p < b; ++p) {
                sink += read_rows((const dade_fp16_t *) (base + p * t->nb[1]), (size_t) t->ne[0]);
            }
        }
    }
    benchmark::DoNotOptimize(sink);
}

void plain_read(const dade_compute_params * params, dade_tensor * node) {
    read_share(node, params->ith, params->nth);
}

// The read of a model's cache rows whole (a position's row holds every
// key/value head, the heads' rows tiling it), each thread taking the same
// share of positions as the key split's ranges: the bytes of the node at
// the rate of one stream a thread, whatever share of the heads a task's
// walk holds.
void rows_read(const dade_compute_params * params, dade_tensor * node, int64_t n) {
    const dade_tensor * k   = node->src[1];
    const dade_tensor * v   = node->src[2];
    const int64_t       per = (n + params->nth - 1) / params->nth;
    const int64_t       a   = per * params->ith;
    const int64_t       b   = std::min(n, a + per);
    float               sink = 0.0f;
    for (const dade_tensor * t : { k, v }) {
        DADE_ASSERT(t->nb[2] * (size_t) t->ne[2] == t->nb[1]);
        if (a < b) {
            sink += read_rows((const dade_fp16_t *) ((const char *) t->data + a * t->nb[1]),
                              (size_t) (b - a) * t->nb[1] / sizeof(dade_fp16_t));
        }
    }
    benchmark::DoNotOptimize(sink);
}

void whole_rows_read(const dade_compute_params * params, dade_tensor * node) {
    rows_read(params, node, node->src[1]->ne[1]);
}

// The read of the positions a padded view's mask opens (up to its last open
// one), whole rows in equal shares: the node's bytes at the rate of one
// stream a thread, however the key split's ranges, cut over the whole view,
// fall on them.
void open_rows_read(const dade_compute_params * params, dade_tensor * node) {
    const uint16_t * m = (const uint16_t *) node->src[3]->data;
    int64_t          n = node->src[1]->ne[1];
    while (n > 0 && m[n - 1] == 0xFC00) { // -inf in f16
        --n;
    }
    rows_read(params, node, n);
}

// The same read as a custom node of a graph (the attention node in
// userdata).
void plain_read_node(dade_tensor *, const dade_tensor *, int ith, int nth, void * node) {
    read_share((const dade_tensor *) node, ith, nth);
}

void BM_decode_f16(benchmark::State & state) {
    dade_cpu_init();
    const int64_t n_kv = state.range(0);
    const int     n    = state.range(1) > 0 ? (int) state.range(1) : team_size();
    attn_setup    s;
    make_node(s, 1, n_kv, n);
    competition busy((int) state.range(2));
    team   t(n);
    double best = INFINITY; // fastest call: what the kernel does when nothing else runs
    double read = INFINITY; // fastest plain read of the same bytes, in the same run
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        t.run(dade_compute_forward_flash_attn_ext, s.out, s.wsize);
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        t.run(plain_read, s.out, s.wsize);
        read = std::min(read, std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
        state.ResumeTiming();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["of_read"] = read / best;
    const double cache_bytes = (double) n_kv * 128 * 8 * 2 * 2; // keys and values, f16
    state.SetBytesProcessed((int64_t) (cache_bytes * (double) state.iterations()));
    state.counters["cache_GBps"] = benchmark::Counter(cache_bytes * (double) state.iterations() / 1e9,
                                                      benchmark::Counter::kIsRate);
    state.counters["best_GBps"]  = cache_bytes / best / 1e9;
    state.counters["mem_GBps"]   = memory_bandwidth() / 1e9;
    state.counters["threads"]    = n;
}

// Times the attention graph g_at on a CPU backend of n threads, each run
// followed by the plain-read graph g_rd over the same `bytes` (untimed for
// the kernel), with the competition the benchmark's third argument asks
// for; the best of each sets `of_read` and `best_GBps`.
void time_on_backend(benchmark::State & state, dade_cgraph * g_at, dade_cgraph * g_rd, int n, double bytes) {
    dade_backend_t be = dade_backend_cpu_init();
    dade_backend_cpu_set_n_threads(be, n);
    competition busy((int) state.range(2));
    dade_backend_graph_compute(be, g_at); // the pool's threads start here
    double best = INFINITY;
    double read = INFINITY;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        dade_backend_graph_compute(be, g_at);
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        dade_backend_graph_compute(be, g_rd);
        read = std::min(read, std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
        state.ResumeTiming();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    dade_backend_free(be);
    state.counters["of_read"]   = read / best;
    state.counters["best_GBps"] = bytes / best / 1e9;
    state.counters["threads"]   = n;
}

// The decode node through the CPU backend, on the pool the backend keeps:
// what a model's graph pays, the executor's start of the node included.
// The anchor is the same plain read, as a custom node on the same backend.
void BM_decode_f16_backend(benchmark::State & state) {
    dade_cpu_init();
    const int64_t n_kv = state.range(0);
    const int     n    = state.range(1) > 0 ? (int) state.range(1) : team_size();
    attn_setup    s;
    make_node(s, 1, n_kv, n);
    dade_tensor * one  = dade_new_tensor_1d(s.ctx, DADE_TYPE_F32, 1);
    dade_tensor * rd   = dade_map_custom1(s.ctx, one, plain_read_node, n, s.out);
    dade_cgraph * g_at = dade_new_graph(s.ctx);
    dade_build_forward_expand(g_at, s.out);
    dade_cgraph * g_rd = dade_new_graph(s.ctx);
    dade_build_forward_expand(g_rd, rd);
    time_on_backend(state, g_at, g_rd, n, (double) n_kv * 128 * 8 * 2 * 2);
}

// ---------------------------------------------------------------------------
// Cold decode: the cache arrives from memory
//
// One layer's cache (16.8 MB at 4k positions, 134 MB at 32k) fits in the
// last-level cache of large processors, and at 4k each thread's share fits
// in its own second-level cache, so the rows above re-read it from the
// processor's caches. In a model each layer's cache is read once per token
// while the other layers' weights and caches stream through. The cold rows
// walk the kernel, and then the plain read, through the caches of enough
// layers in turn that by the time a layer comes round again the other
// layers have pushed it out: both sides read the same bytes in the same
// rotation.
// ---------------------------------------------------------------------------

// Bytes of f16 keys and values of all layers: 64 layers at 4k positions or
// 8 at 32k, more than twice a 480 MiB last-level cache.
constexpr size_t COLD_BYTES = (size_t) 128 * 8 * 2 * 2 * 4096 * 64;

// Filled once and shared by every cold row: the fill of a gigabyte costs
// more than the rows measure. A CPU backend buffer, as a model's cache is:
// its rows start on cache lines. In a vector's allocation (16 bytes into a
// page) every 256-byte row straddled five lines, and half the kernel's
// loads crossed one.
const dade_fp16_t * cold_cache() {
    static const dade_fp16_t * buf = [] {
        dade_backend_buffer_t      cache = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), COLD_BYTES);
        if (cache == nullptr) {
            fprintf(stderr, "bench_attn: no CPU buffer of %zu bytes for the cold cache\n", COLD_BYTES);
            abort();
        }
        dade_fp16_t * const        b     = (dade_fp16_t *) dade_backend_buffer_get_base(cache);
        const size_t               count = COLD_BYTES / sizeof(dade_fp16_t);
        // the values of the warm rows' distribution, drawn from a cheaper
        // generator; any numbers serve a read of memory
        std::vector<dade_fp16_t> pool(4096);
        std::mt19937             rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (auto & x : pool) {
            x = dade_fp32_to_fp16(u(rng));
        }
        uint64_t s = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < count; ++i) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            b[i] = pool[s & 4095];
        }
        return b;
    }();
    return buf;
}

// The decode nodes of every layer of the rotation: one query row and mask
// for all, each layer's keys and values a slice of cold_cache().
struct cold_setup {
    dade_context *              ctx = nullptr;
    std::vector<dade_tensor *>  out;
    size_t                      wsize = 0;
    ~cold_setup() { dade_free(ctx); }
};

// The layout of the cold rows' nodes: head width, query and key/value
// heads, whether each position's cache row holds every key/value head (a
// model's cache) or each head's rows lie end to end, the positions the mask
// closes at the end, and the layers (0: as many as COLD_BYTES holds).
struct cold_shape {
    int64_t D = 128, H = 32, Hkv = 8;
    bool    model_rows = false;
    int64_t closed     = 0;
    int     layers     = 0;

    size_t layer_bytes(int64_t n_kv) const { return (size_t) (D * n_kv * Hkv * 2 * 2); }
};

void make_cold_nodes(cold_setup & s, int64_t n_kv, int n_threads, const cold_shape & c = cold_shape()) {
    const int64_t D     = c.D;
    const size_t  layer = c.layer_bytes(n_kv);
    const int     L     = c.layers > 0 ? c.layers : (int) (COLD_BYTES / layer);
    DADE_ASSERT(layer * (size_t) L <= COLD_BYTES);
    s.ctx               = dade_init({ (size_t) (L + 8) * (64u << 10) + (size_t) n_kv * 2 + (16u << 20), nullptr, false });
    dade_tensor * q     = dade_new_tensor_4d(s.ctx, DADE_TYPE_F32, D, 1, c.H, 1);
    dade_tensor * m     = dade_new_tensor_4d(s.ctx, DADE_TYPE_F16, n_kv, 1, 1, 1);
    std::mt19937  rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < dade_nelements(q); ++i) {
        ((float *) q->data)[i] = u(rng);
    }
    for (int64_t p = 0; p < n_kv; ++p) {
        ((dade_fp16_t *) m->data)[p] = dade_fp32_to_fp16(p < n_kv - c.closed ? 0.0f : -INFINITY);
    }
    dade_set_no_alloc(s.ctx, true);
    dade_tensor * cache = dade_new_tensor_1d(s.ctx, DADE_TYPE_F16, (int64_t) (COLD_BYTES / 2));
    dade_set_no_alloc(s.ctx, false);
    cache->data = (void *) cold_cache();
    // a position's row of every head, or a head's rows end to end
    const size_t  nb1 = (size_t) (c.model_rows ? D * c.Hkv * 2 : D * 2);
    const size_t  nb2 = (size_t) (c.model_rows ? D * 2 : D * 2 * n_kv);
    dade_cgraph * gf  = dade_new_graph(s.ctx);
    for (int l = 0; l < L; ++l) {
        const size_t  off = (size_t) l * layer;
        dade_tensor * k   = dade_view_3d(s.ctx, cache, D, n_kv, c.Hkv, nb1, nb2, off);
        dade_tensor * v   = dade_view_3d(s.ctx, cache, D, n_kv, c.Hkv, nb1, nb2, off + layer / 2);
        s.out.push_back(dade_flash_attn_ext(s.ctx, q, k, v, m, 1.0f / std::sqrt((float) D), 0.0f, 0.0f));
        dade_build_forward_expand(gf, s.out.back());
    }
    s.wsize = dade_graph_plan(gf, n_threads, nullptr).work_size;
}

// Seconds of the fastest rotation of the kernel over every layer's node of
// s on n threads, and of the fastest plain read over the same layers right
// after each, with the competing busy processes the benchmark's third
// argument asks for.
using read_fn = void (*)(const dade_compute_params *, dade_tensor *);

std::pair<double, double> time_rotation(benchmark::State & state, const cold_setup & s, int n,
                                        read_fn rd = plain_read) {
    competition busy((int) state.range(2));
    team        t(n);
    double      best = INFINITY;
    double      read = INFINITY;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (dade_tensor * o : s.out) {
            t.run(dade_compute_forward_flash_attn_ext, o, s.wsize);
        }
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        for (dade_tensor * o : s.out) {
            t.run(rd, o, s.wsize);
        }
        read = std::min(read, std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
        state.ResumeTiming();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return { best, read };
}

// The nodes of shape c at the row's positions (argument 0) on its threads
// (argument 1; 0: one per processor), whose count it returns.
int make_row_nodes(benchmark::State & state, cold_setup & s, const cold_shape & c) {
    dade_cpu_init();
    const int n = state.range(1) > 0 ? (int) state.range(1) : team_size();
    make_cold_nodes(s, state.range(0), n, c);
    return n;
}

// Decode from memory: positions, threads (0: one per processor), competing
// busy processes. Each iteration runs the kernel over every layer of the
// rotation, then the plain read over the same layers; of_read sets the
// fastest rotation of the read against the kernel's.
void cold_direct(benchmark::State & state, int64_t H, int64_t Hkv) {
    cold_setup s;
    const int  n = make_row_nodes(state, s, cold_shape{ 128, H, Hkv });
    const auto [best, read] = time_rotation(state, s, n);
    const double bytes      = (double) COLD_BYTES;
    state.counters["of_read"]   = read / best;
    state.counters["layers"]    = (double) s.out.size();
    state.counters["best_GBps"] = bytes / best / 1e9;
    state.counters["read_GBps"] = bytes / read / 1e9;
    state.counters["mem_GBps"]  = memory_bandwidth() / 1e9;
    state.counters["threads"]   = n;
}

void BM_decode_f16_cold(benchmark::State & state) {
    cold_direct(state, 32, 8);
}

// The cold rotation through the CPU backend: one graph of every layer's
// decode node, set against a graph of the plain reads as custom nodes.
void cold_backend(benchmark::State & state, int64_t H, int64_t Hkv) {
    cold_setup s;
    const int  n = make_row_nodes(state, s, cold_shape{ 128, H, Hkv });
    dade_cgraph * g_at = dade_new_graph(s.ctx);
    dade_cgraph * g_rd = dade_new_graph(s.ctx);
    dade_tensor * one  = dade_new_tensor_1d(s.ctx, DADE_TYPE_F32, 1);
    for (dade_tensor * o : s.out) {
        dade_build_forward_expand(g_at, o);
        dade_build_forward_expand(g_rd, dade_map_custom1(s.ctx, one, plain_read_node, n, o));
    }
    time_on_backend(state, g_at, g_rd, n, (double) COLD_BYTES);
}

void BM_decode_f16_cold_backend(benchmark::State & state) {
    cold_backend(state, 32, 8);
}

// The 1.1B model's decode attention (see BM_decode_f16_cold_model).
const cold_shape model_shape{ 64, 32, 4, true, 128, 64 };

// The decode attention of the 1.1B model the end-to-end benchmark runs:
// 32 query heads of width 64 over 4 key/value heads, the cache laid out as
// a model's (each position's row holds every key/value head, so one head's
// rows are 128 bytes every 512), over n_kv positions of which the last 128
// are masked (the cache view is padded past the positions written), 64
// layers in rotation. Arguments: positions, threads (0: one per
// processor), competing busy processes.
void BM_decode_f16_cold_model(benchmark::State & state) {
    const int64_t      n_kv = state.range(0);
    const cold_shape & c    = model_shape;
    cold_setup         s;
    const int          n    = make_row_nodes(state, s, model_shape);
    const auto [best, read] = time_rotation(state, s, n);
    const double bytes      = (double) c.layer_bytes(n_kv) * c.layers;
    state.counters["of_read"]   = read / best;
    state.counters["best_GBps"] = bytes / best / 1e9;
    state.counters["read_GBps"] = bytes / read / 1e9;
    state.counters["node_us"]   = best / (double) c.layers * 1e6;
    state.counters["threads"]   = n;
}

// The same node with its rows kept in the processor's caches: one layer,
// run again and again, so that each thread's share of the cache stays in
// its own second-level cache from 4 threads up. Its time is the node's
// arithmetic and its tasks' start with hardly any wait on memory; set
// against the cold rows above it tells what the reads from memory add at
// each thread count. Below 512 positions the node takes the rows by head
// group rather than the key split. Arguments as BM_decode_f16_cold_model's.
void hot_rows(benchmark::State & state, cold_shape c, read_fn rd = plain_read) {
    c.layers = 1;
    cold_setup s;
    const int  n = make_row_nodes(state, s, c);
    const auto [best, read] = time_rotation(state, s, n, rd);
    state.counters["of_read"] = read / best;
    state.counters["node_us"] = best * 1e6;
    state.counters["read_us"] = read * 1e6;
    state.counters["threads"] = n;
}

void BM_decode_f16_hot_model(benchmark::State & state) {
    hot_rows(state, model_shape);
}

// GPT-2's (124M) decode attention: twelve lone heads of width 64, each over
// its own key/value head, in a model's cache rows (a position's keys of all
// twelve heads are one row of 1,536 bytes), every position open, twelve
// layers, against the same cache rows read whole (whole_rows_read).
// Arguments as BM_decode_f16_cold_model's.
const cold_shape gpt2_shape{ 64, 12, 12, true, 0, 12 };

void BM_decode_f16_hot_gpt2(benchmark::State & state) {
    hot_rows(state, gpt2_shape, whole_rows_read);
}

// The same nodes as a model's decode meets them: between two layers'
// attention nodes the other nodes' weights stream through the caches (25-50
// MB a layer for a 1.1B model), and the rotation above, whose 50 MB the
// last-level cache partly keeps, does not show what that costs. Before each
// node, and before each node's plain read, the team reads the next 48 MB
// of a 256 MB buffer; each node and each read is timed alone. Arguments as
// BM_decode_f16_cold_model's.
constexpr size_t STREAM_BYTES  = (size_t) 256 << 20;
constexpr size_t BETWEEN_BYTES = (size_t) 48 << 20;

struct between_read {
    const float * base = nullptr;
    size_t        next = 0; // floats into base of the next read
};
between_read g_between;

__attribute__((target("avx2"))) void read_between(const dade_compute_params * params, dade_tensor *) {
    const size_t  n   = BETWEEN_BYTES / sizeof(float);
    const size_t  per = n / (size_t) params->nth / 8 * 8;
    const float * p   = g_between.base + g_between.next + per * (size_t) params->ith;
    __m256        a   = _mm256_setzero_ps();
    for (size_t i = 0; i < per; i += 16) { // a line per load
        a = _mm256_add_ps(a, _mm256_loadu_ps(p + i));
    }
    benchmark::DoNotOptimize(a);
}

void streamed_rows(benchmark::State & state, const cold_shape & c, read_fn rd = plain_read) {
    cold_setup s;
    const int  n = make_row_nodes(state, s, c);
    if (g_between.base == nullptr) {
        g_between.base = bench_anchor_buffer(STREAM_BYTES / sizeof(float)).first;
        if (g_between.base == nullptr) {
            state.SkipWithError("no buffer for the reads between nodes");
            return;
        }
    }
    competition busy((int) state.range(2));
    team        t(n);
    const auto  timed = [&](void (*fn)(const dade_compute_params *, dade_tensor *), dade_tensor * o) {
        const size_t step = BETWEEN_BYTES / sizeof(float), span = (STREAM_BYTES - BETWEEN_BYTES) / sizeof(float);
        g_between.next    = (g_between.next + step) % span;
        t.run(read_between, o, s.wsize);
        const auto t0 = std::chrono::steady_clock::now();
        t.run(fn, o, s.wsize);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double best = INFINITY, read = INFINITY;
    for (auto _ : state) {
        double kernel = 0, plain = 0;
        for (dade_tensor * o : s.out) {
            kernel += timed(dade_compute_forward_flash_attn_ext, o);
        }
        for (dade_tensor * o : s.out) {
            plain += timed(rd, o);
        }
        state.SetIterationTime(kernel);
        best = std::min(best, kernel);
        read = std::min(read, plain);
    }
    state.counters["of_read"]   = read / best;
    state.counters["node_us"]   = best / (double) c.layers * 1e6;
    state.counters["read_us"]   = read / (double) c.layers * 1e6;
    state.counters["best_GBps"] = (double) c.layer_bytes(state.range(0)) * c.layers / best / 1e9;
    state.counters["threads"]   = n;
}

void BM_decode_f16_cold_model_streamed(benchmark::State & state) {
    streamed_rows(state, model_shape);
}

// GPT-2's decode attention (BM_decode_f16_hot_gpt2's nodes) as the model
// meets it, the other nodes' bytes streaming through between two layers'
// (GPT-2's own are 20 MB a layer; the 48 MB of the rows above serve).
void BM_decode_f16_gpt2_streamed(benchmark::State & state) {
    streamed_rows(state, gpt2_shape, whole_rows_read);
}

// GPT-2's decode attention as the decode meets it (BM_gpt2_decode128): the
// cache's view padded to 768 positions, of which the mask opens the first
// 513 to 640, streamed as above. On 4 threads the key split's ranges of 192
// hold open positions three at 536 (the last of 152) and four at 600 (the
// last of 24). Against the open positions' rows read in equal shares.
// Arguments: positions of the view, threads (0: one per processor),
// competing busy processes, positions open.
void BM_decode_f16_gpt2_padded_streamed(benchmark::State & state) {
    cold_shape c = gpt2_shape;
    c.closed     = state.range(0) - state.range(3);
    streamed_rows(state, c, open_rows_read);
}

// The attention of the decode-block graph: 16 query heads, each over its
// own key/value head, at 1,024 positions. Every task of the key split
// takes a short range of positions for each of 16 head groups in turn.
void BM_decode_f16_cold_mha(benchmark::State & state) {
    cold_direct(state, 16, 16);
}

void BM_decode_f16_cold_mha_backend(benchmark::State & state) {
    cold_backend(state, 16, 16);
}

// ---------------------------------------------------------------------------
// Sparse decode: the attention of a top-k selection
//
// Latent attention's decode node (16 query heads over one key/value head,
// keys of 576 values whose first 512 are the values) over a cache of n_kv
// positions whose mask opens 2048 of them, the node bounded to 2048 open
// positions as a top-k selection bounds it. The open positions lie together
// at the start of the cache (as a selection of the first or the latest
// cells does) or spread evenly. The anchor is the same node over a cache of
// 2048 positions, all open, on the same threads in the same run: of_dense is
// its time over the sparse node's (1 would mean the closed positions cost
// nothing).
// ---------------------------------------------------------------------------

struct sparse_node {
    dade_context * ctx        = nullptr;
    dade_tensor *  out        = nullptr;
    size_t         wsize      = 0;
    double         open_pairs = 0; // of one query head (the prefill nodes)
    ~sparse_node() { dade_free(ctx); }
};

// The best times of node a (timed) and of node b (run after each a, timing
// paused), in seconds, over the benchmark's iterations on team t.
std::pair<double, double> best_of_two(benchmark::State & state, team & t, const sparse_node & a,
                                      const sparse_node & b) {
    double best = INFINITY, anchor = INFINITY;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        t.run(dade_compute_forward_flash_attn_ext, a.out, a.wsize);
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        t.run(dade_compute_forward_flash_attn_ext, b.out, std::max(a.wsize, b.wsize));
        anchor = std::min(anchor, std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
        state.ResumeTiming();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return { best, anchor };
}

// s's node is out, told that a row keeps at most `bound` positions (0: no
// bound), with its work area planned for n_threads.
void finish_node(sparse_node & s, dade_tensor * out, int32_t bound, int n_threads) {
    s.out = out;
    if (bound > 0) {
        dade_flash_attn_ext_set_n_kv_max(out, bound);
    }
    dade_cgraph * gf = dade_new_graph(s.ctx);
    dade_build_forward_expand(gf, out);
    s.wsize = dade_graph_plan(gf, n_threads, nullptr).work_size;
}

// open: positions p with open(p) are visible.
template <typename F> void make_sparse_node(sparse_node & s, int64_t n_kv, int n_threads, F open) {
    const int64_t DK = 576, DV = 512, H = 16;
    s.ctx            = dade_init({ (size_t) (DK * n_kv * 2 + n_kv * 2) + (16u << 20), nullptr, false });
    dade_tensor * q  = dade_new_tensor_4d(s.ctx, DADE_TYPE_F32, DK, 1, H, 1);
    dade_tensor * k  = dade_new_tensor_4d(s.ctx, DADE_TYPE_F16, DK, n_kv, 1, 1);
    dade_tensor * v  = dade_view_4d(s.ctx, k, DV, n_kv, 1, 1, k->nb[1], k->nb[2], k->nb[3], 0);
    dade_tensor * m  = dade_new_tensor_4d(s.ctx, DADE_TYPE_F16, n_kv, 1, 1, 1);
    std::mt19937  rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < dade_nelements(q); ++i) {
        ((float *) q->data)[i] = u(rng) * 0.1f;
    }
    for (int64_t i = 0; i < dade_nelements(k); ++i) {
        ((dade_fp16_t *) k->data)[i] = dade_fp32_to_fp16(u(rng));
    }
    int64_t n_open = 0;
    for (int64_t c = 0; c < n_kv; ++c) {
        n_open += open(c) ? 1 : 0;
        ((dade_fp16_t *) m->data)[c] = dade_fp32_to_fp16(open(c) ? 0.0f : -INFINITY);
    }
    finish_node(s, dade_flash_attn_ext(s.ctx, q, k, v, m, 1.0f / std::sqrt((float) DK), 0.0f, 0.0f),
                n_open < n_kv ? (int32_t) n_open : 0, n_threads);
}

// Positions, threads (0: one per processor), layout of the open positions
// (0: the first 2048, 1: every (n_kv / 2048)-th).
void BM_decode_sparse(benchmark::State & state) {
    dade_cpu_init();
    const int64_t n_kv   = state.range(0);
    const int     n      = state.range(1) > 0 ? (int) state.range(1) : team_size();
    const bool    spread = state.range(2) != 0;
    constexpr int64_t K  = 2048;
    const int64_t every  = n_kv / K;
    sparse_node   sparse, dense;
    make_sparse_node(sparse, n_kv, n, [&](int64_t c) { return spread ? c % every == 0 : c < K; });
    make_sparse_node(dense, K, n, [](int64_t) { return true; });
    team t(n);
    const auto [best, anchor] = best_of_two(state, t, sparse, dense);
    state.counters["of_dense"]  = anchor / best;
    state.counters["sparse_us"] = best * 1e6;
    state.counters["dense_us"]  = anchor * 1e6;
    state.counters["threads"]   = n;
}

// Visible query/key pairs of a causal mask over n_q rows at the end of a
// cache of n_kv positions, times 2 operations per multiply-add over keys and
// values, for every query head.
double prefill_flops(int64_t n_q, int64_t n_kv, bool causal) {
    double pairs = 0.0;
    for (int64_t r = 0; r < n_q; ++r) {
        pairs += causal ? (double) std::min<int64_t>(n_kv, r + 1 + (n_kv - n_q)) : (double) n_kv;
    }
    return pairs * 2.0 * (128 + 128) * 32;
}

void BM_prefill_tiled_f16(benchmark::State & state) {
    dade_cpu_init();
    const int64_t n_q  = state.range(0);
    const int64_t n_kv = std::max(state.range(1), n_q);
    const int     n    = state.range(2) > 0 ? (int) state.range(2) : team_size();
    attn_setup    s;
    make_node(s, n_q, n_kv, n);
    team       t(n);
    double     best   = INFINITY;
    const auto before = dade::cpu::attn::paths_taken();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        t.run(dade_compute_forward_flash_attn_ext, s.out, s.wsize);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const auto after = dade::cpu::attn::paths_taken();
    if (after.tiled_rows == before.tiled_rows) {
        state.SkipWithError("the tiled path was not taken");
    }
    state.counters["GFLOPs"] = benchmark::Counter(prefill_flops(n_q, n_kv, true) * (double) state.iterations() / 1e9,
                                                  benchmark::Counter::kIsRate);
    state.counters["best_GFLOPs"] = prefill_flops(n_q, n_kv, true) / best / 1e9;
    state.counters["threads"] = n;
}

// A block-sparse attention's prefill node, as MiniMax-M3's MSA layers hand
// it over: 512 query rows at the end of a cache of n_kv positions, 4 key
// groups of 4 query heads of 128 (q [128, 512, 4, 4], keys and values [128,
// n_kv, 1, 4], f16), and a mask per row and group that opens the visible
// positions of `top` blocks of 64 (the row's own block and others drawn at
// random), or with top = 0 every visible position (the dense anchor).
// `bound`: the number of positions a row keeps at most, handed to the node
// (0: none). open_pairs counts the visible (row, position) pairs for one
// query head.
void make_msa_node(sparse_node & s, int64_t n_kv, int top, int32_t bound, int n_threads) {
    const int64_t D = 128, C = 512, R = 4, G = 4, B = 64;
    const size_t  bytes = (size_t) (D * n_kv * G * 2 * 2 + D * C * R * G * 4 * 2 + n_kv * C * G * 2) + (64u << 20);
    s.ctx               = dade_init({ bytes, nullptr, false });
    dade_tensor * q     = dade_new_tensor_4d(s.ctx, DADE_TYPE_F32, D, C, R, G);
    dade_tensor * k     = dade_new_tensor_4d(s.ctx, DADE_TYPE_F16, D, n_kv, 1, G);
    dade_tensor * v     = dade_new_tensor_4d(s.ctx, DADE_TYPE_F16, D, n_kv, 1, G);
    dade_tensor * m     = dade_new_tensor_4d(s.ctx, DADE_TYPE_F16, n_kv, C, 1, G);
    std::mt19937  rng(5);
    fill_qkv(q, k, v, rng);
    const int64_t     n_blocks = n_kv / B;
    std::vector<char> kept((size_t) n_blocks);
    std::vector<int>  order((size_t) n_blocks);
    s.open_pairs = 0;
    for (int64_t g = 0; g < G; ++g) {
        for (int64_t r = 0; r < C; ++r) {
            const int64_t pos = r + (n_kv - C);
            const int64_t own = pos / B;
            std::fill(kept.begin(), kept.end(), top == 0 ? 1 : 0);
            if (top > 0) {
                // the own block, then the first of the visible ones shuffled
                for (int64_t b = 0; b < own; ++b) {
                    order[(size_t) b] = (int) b;
                }
                std::shuffle(order.begin(), order.begin() + own, rng);
                kept[(size_t) own] = 1;
                for (int64_t i = 0; i < std::min<int64_t>(top - 1, own); ++i) {
                    kept[(size_t) order[(size_t) i]] = 1;
                }
            }
            dade_fp16_t * row = (dade_fp16_t *) m->data + (g * C + r) * n_kv;
            for (int64_t c = 0; c < n_kv; ++c) {
                const bool open = c <= pos && kept[(size_t) (c / B)];
                row[c]          = dade_fp32_to_fp16(open ? 0.0f : -INFINITY);
                s.open_pairs += open ? 1.0 : 0.0;
            }
        }
    }
    s.open_pairs /= (double) G;
    dade_tensor * out = dade_flash_attn_ext(s.ctx, q, k, v, m, 1.0f / std::sqrt((float) D), 0.0f, 0.0f);
    dade_prec_set_acc(out, DADE_PREC_F32);
    finish_node(s, out, bound, n_threads);
}

// MSA's prefill attention at the end of a prompt of n_kv positions, top 16
// blocks of 64, against the dense causal node of the same shape in the same
// run (arguments: n_kv, threads (0: one per processor), 1 to hand the node
// the bound of 16 x 64 positions as the model does, 0 for none: rows that
// keep whole blocks take the tiled path either way, where before they
// walked their own positions under the bound). Counters: milliseconds of
// each (best of the iterations), nanoseconds per open (row, position) pair
// of one query head for each, and their ratio (per_pair_of_dense: above 1,
// a kept position costs more than a dense one).
void BM_prefill_msa_f16(benchmark::State & state) {
    dade_cpu_init();
    const int64_t n_kv  = state.range(0);
    const int     n     = state.range(1) > 0 ? (int) state.range(1) : team_size();
    const bool    bound = state.range(2) != 0;
    sparse_node   sparse, dense;
    make_msa_node(sparse, n_kv, 16, bound ? 16 * 64 : 0, n);
    make_msa_node(dense, n_kv, 0, 0, n);
    team t(n);
    const auto [best, anchor] = best_of_two(state, t, sparse, dense);
    const double heads         = 16;
    state.counters["msa_ms"]   = best * 1e3;
    state.counters["dense_ms"] = anchor * 1e3;
    state.counters["kept"]     = sparse.open_pairs / dense.open_pairs;
    state.counters["msa_ns_per_pair"]   = best * 1e9 / (sparse.open_pairs * heads);
    state.counters["dense_ns_per_pair"] = anchor * 1e9 / (dense.open_pairs * heads);
    state.counters["per_pair_of_dense"] = (best / sparse.open_pairs) / (anchor / dense.open_pairs);
    state.counters["threads"]           = n;
}

// The arithmetic that decoding cannot avoid, on one key/value head of four
// query heads: every key and value row widened once from f16 and 64 16-lane
// fused multiply-adds per position (128 products per head for the scores,
// 128 for the values), with no reductions, soft-max or bookkeeping. The
// floor that BM_decode_core is set against.
#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own AVX-512
// conversion intrinsics, not about this file's code
#    pragma GCC diagnostic push
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512vl,fma,f16c"), noinline)) float arithmetic_floor(const dade_fp16_t * k,
                                                                              const dade_fp16_t * v, const float * q,
                                                                              int n_pos) {
    // eight chains each: enough to keep the multiply-add units busy, few
    // enough to stay in registers
    __m512 acc[8], out[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        acc[i] = _mm512_setzero_ps();
        out[i] = _mm512_setzero_ps();
    }
    const __m512 w = _mm512_set1_ps(0.5f);
#pragma GCC unroll 1
    for (int p = 0; p < n_pos; ++p) {
        const dade_fp16_t * kr = k + (size_t) p * 128;
        const dade_fp16_t * vr = v + (size_t) p * 128;
#pragma GCC unroll 2
        for (int d = 0; d < 128; d += 64) {
            __m512 x[4], y[4];
#pragma GCC unroll 4
            for (int r = 0; r < 4; ++r) {
                x[r] = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) (kr + d + 16 * r)));
                y[r] = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) (vr + d + 16 * r)));
            }
#pragma GCC unroll 4
            for (int h = 0; h < 4; ++h) {
#pragma GCC unroll 4
                for (int r = 0; r < 4; ++r) {
                    const int c = (h % 2) * 4 + r;
                    acc[c] = _mm512_fmadd_ps(x[r], _mm512_loadu_ps(q + h * 128 + d + 16 * r), acc[c]);
                    out[c] = _mm512_fmadd_ps(y[r], w, out[c]);
                }
            }
        }
    }
    __m512 s = _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        s = _mm512_add_ps(s, _mm512_add_ps(acc[i], out[i]));
    }
    return _mm512_reduce_add_ps(s);
}
#if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic pop
#endif

// The decode core loop on one thread over 64 positions of one key/value
// head read by several query heads (arguments: head width, heads; four of
// 128, and the 1.1B model's eight of 64), all in the first-level cache: the scores
// of a block of keys, the heads' online soft-max steps and the value
// accumulation, as the row kernel and the key split run them. ns_per_pos is
// the time per position; of_floor (four heads of 128 only) sets
// arithmetic_floor's time against it (1 would mean the loop costs no more than its widenings and
// multiply-adds). Memory plays no part: this is what bounds decoding when
// the cache sits in the processor's caches, as at 4k positions on all
// threads.
void BM_decode_core(benchmark::State & state) {
    dade_cpu_init();
    namespace at = dade::cpu::attn;
    const int D = (int) state.range(0), H = (int) state.range(1);
    constexpr int NPOS = 64;
    std::vector<dade_fp16_t> k(NPOS * D), v(NPOS * D);
    std::vector<float>       q(H * D), accs(H * D);
    std::mt19937             rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < NPOS * D; ++i) {
        k[i] = dade_fp32_to_fp16(u(rng));
        v[i] = dade_fp32_to_fp16(u(rng));
    }
    for (float & x : q) {
        x = u(rng) * 0.1f;
    }
    const float * qr[8];
    float *       acc[8];
    for (int h = 0; h < H; ++h) {
        qr[h]  = q.data() + h * D;
        acc[h] = accs.data() + h * D;
    }
    const auto pass = [&] {
        float M[8], S[8];
        for (int h = 0; h < 8; ++h) {
            M[h] = -INFINITY;
            S[h] = 0.0f;
        }
        for (int p = 0; p < NPOS; p += at::MAX_STEPS) {
            const void *        kr[at::MAX_STEPS];
            const dade_fp16_t * vr[at::MAX_STEPS];
            for (int j = 0; j < at::MAX_STEPS; ++j) {
                kr[j] = k.data() + (p + j) * D;
                vr[j] = v.data() + (p + j) * D;
            }
            float dot[at::MAX_STEPS * 8] = {}, ms[at::MAX_STEPS * 8], vs[at::MAX_STEPS * 8];
            // at most four heads a call, as the decode makes them
            for (int h = 0; h < H; h += 4) {
                at::dot_keys(D, kr, at::MAX_STEPS, true, qr + h, std::min(4, H - h), dot + h);
            }
            at::online_steps_heads(at::MAX_STEPS, H, dot, M, S, ms, vs);
            at::acc_rows_heads_f16(D, H, acc, vr, ms, vs, at::MAX_STEPS);
        }
    };
    constexpr int ROUNDS = 64;
    double        best = INFINITY, floor = INFINITY;
    // the floor is written for the first shape
    const bool    has_floor = D == 128 && H == 4 && dade_cpu_has_avx512() && dade_cpu_has_f16c();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < ROUNDS; ++r) {
            pass();
        }
        const auto t1 = std::chrono::steady_clock::now();
        best          = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        if (has_floor) {
            state.PauseTiming();
            const auto t2 = std::chrono::steady_clock::now();
            float      x  = 0.0f;
            for (int r = 0; r < ROUNDS; ++r) {
                x += arithmetic_floor(k.data(), v.data(), q.data(), NPOS);
                benchmark::ClobberMemory(); // a new call every round
            }
            benchmark::DoNotOptimize(x);
            floor = std::min(floor, std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count());
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(accs.data());
    state.counters["ns_per_pos"] = best * 1e9 / (ROUNDS * NPOS);
    if (has_floor) {
        state.counters["floor_ns_per_pos"] = floor * 1e9 / (ROUNDS * NPOS);
        state.counters["of_floor"]         = floor / best;
    }
}

void BM_memory_read_bandwidth(benchmark::State & state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(memory_bandwidth());
    }
    state.counters["mem_GBps"] = memory_bandwidth() / 1e9;
}

} // namespace

BENCHMARK(BM_memory_read_bandwidth)->Iterations(1);
// Last argument: threads (0: one per processor). Medians of a few
// repetitions, since a busy machine stalls single iterations.
// Decode: positions, threads (0: one per processor), competing busy
// processes. of_read is the time of a plain read of the cache bytes over the
// kernel's time, both the fastest of the run.
BENCHMARK(BM_decode_f16)
    ->ArgsProduct({ { 512, 4096, 32768 }, { 1, 4, 0 }, { 0, 2 } })
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_f16_backend)
    ->ArgsProduct({ { 4096, 32768 }, { 1, 0 }, { 0, 2 } })
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
// The same from memory (see BM_decode_f16_cold): the "cold" rows, against
// the cache-resident rows above.
BENCHMARK(BM_decode_f16_cold)
    ->ArgsProduct({ { 4096, 32768 }, { 1, 0 }, { 0, 2 } })
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_f16_cold_backend)
    ->ArgsProduct({ { 4096, 32768 }, { 1, 0 }, { 0, 2 } })
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_f16_cold_model)
    ->ArgsProduct({ { 448, 768 }, { 1, 4, 0 }, { 0 } })
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_f16_hot_model)
    ->ArgsProduct({ { 448, 768, 1408 }, { 1, 4, 8, 0 }, { 0 } })
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_f16_cold_model_streamed)
    ->ArgsProduct({ { 448, 768 }, { 1, 4, 8, 0 }, { 0 } })
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_f16_hot_gpt2)
    ->ArgsProduct({ { 576, 640 }, { 1, 2, 4, 8 }, { 0 } })
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_f16_gpt2_streamed)
    ->ArgsProduct({ { 576, 640 }, { 1, 2, 4, 8 }, { 0 } })
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_f16_gpt2_padded_streamed)
    ->ArgsProduct({ { 768 }, { 1, 4 }, { 0 }, { 536, 600 } })
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_f16_cold_mha)
    ->ArgsProduct({ { 1024 }, { 1, 0 }, { 0, 2 } })
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_f16_cold_mha_backend)
    ->ArgsProduct({ { 1024 }, { 1, 0 }, { 0, 2 } })
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_sparse)
    ->ArgsProduct({ { 32768 }, { 1, 2, 0 }, { 0, 1 } })
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_core)->Args({ 128, 4 })->Args({ 64, 8 })->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_prefill_msa_f16)
    ->ArgsProduct({ { 2048, 4096 }, { 1, 4 }, { 0, 1 } })
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prefill_tiled_f16)
    ->ArgsProduct({ { 512, 1024 }, { 512, 4096 }, { 1, 0 } })
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// --avx2 holds every kernel that has a wider form (the attention and
// soft-max rows among them) to its AVX2 form, so that the figures of both
// forms come from the same machine.
int main(int argc, char ** argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--avx2") == 0) {
            dade_cpu_limit_to_avx2(true);
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = (int) args.size();
    if (!bench_initialize(&n, args.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
