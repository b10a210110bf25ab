// Keep-warm windows and pulses. A pulse is a chain of small matrix products
// on every GPU backend of the stage's scheduler, built and uploaded once at
// arming and sized by measurement to about half a millisecond (never armed
// above three), so a request that arrives during a pulse waits at most
// about that long. On a CPU-only scheduler arming answers "no_gpu_backend".

#include "corrow_keepwarm.h"

#include "dade-alloc.h"
#include "dade-backend-sched.h"
#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade.h"

#include <algorithm>
#include <vector>

namespace zorv_keepwarm {

// Runs after every removal. Once the last window is gone, a window opened later sends no pulses
// until serve_request sets active again after a run-like request, and its pulse time counts from
// zero.
void Policy::settle() {
    if (windows.empty()) {
        active         = false;
        pulse_us_total = 0;
    }
}

int32_t Policy::set_seat(int32_t seat, int64_t ms) {
    if (ms <= 0) {
        windows.erase(seat);
        settle();
        return 0;
    }
    // The clamp works in 64 bits before narrowing, so 5000000000 becomes 2000 instead of a
    // truncated value; 10 becomes 50.
    const int32_t w = (int32_t) std::min<int64_t>(std::max<int64_t>(ms, 50), 2000);
    windows[seat]   = w;
    return w;
}

void Policy::clear_seat(int32_t seat) {
    windows.erase(seat);
    settle();
}

// Drops windows only; armed pulses stay in the registry until release.
void Policy::clear() {
    windows.clear();
    settle();
}

namespace {

// dim is the side of the square matrix, cols the number of columns it is multiplied with.
struct Shape {
    int32_t dim;
    int32_t cols;
};

// Ordered by rising work: dim * dim * cols grows 32-fold per step, from 262144 to 8388608 to
// 268435456 multiplications.
constexpr Shape kLadder[3] = { { 64, 64 }, { 256, 128 }, { 1024, 256 } };

// Plain handles without a destructor: copies share them, and free_set is what releases buffer and
// ctx. The backend is borrowed from the scheduler.
struct OnePulse {
    dade_backend_t        backend = nullptr;
    dade_context *        ctx     = nullptr;
    dade_backend_buffer_t buffer  = nullptr;
    dade_cgraph *         graph   = nullptr;
    int64_t               bytes   = 0;
};

struct Armed {
    std::vector<OnePulse> pulses;
    PulseInfo             info;
};

// Keyed by address, so an entry must be released before its stage is destroyed; otherwise a new
// stage at the same address would count as armed.
std::map<const void *, Armed> & registry() {
    static std::map<const void *, Armed> r;
    return r;
}

void free_set(std::vector<OnePulse> & set) {
    for (auto & p : set) {
        if (p.buffer) {
            dade_backend_buffer_free(p.buffer);
        }
        if (p.ctx) {
            dade_free(p.ctx);
        }
    }
    set.clear();
}

// Replaces the set's contents, freeing the old ones first so two shapes never hold device memory
// together. On failure the set is left empty.
bool build_set(std::vector<OnePulse> & set, const std::vector<dade_backend_t> & backends, Shape shape, int reps) {
    free_set(set);
    for (dade_backend_t backend : backends) {
        OnePulse         p;
        p.backend          = backend;
        // Room for the two inputs and one node per product, with some to spare.
        const size_t     n = (size_t) reps + 8;
        dade_init_params ip = { dade_tensor_overhead() * n + dade_graph_overhead_custom(n, false) + 4096, nullptr,
                                true };
        p.ctx               = dade_init(ip);
        if (!p.ctx) {
            free_set(set);
            return false;
        }
        dade_tensor * a = dade_new_tensor_2d(p.ctx, DADE_TYPE_F32, shape.dim, shape.dim);
        dade_tensor * x = dade_new_tensor_2d(p.ctx, DADE_TYPE_F32, shape.dim, shape.cols);
        dade_tensor * y = x;
        for (int r = 0; r < reps; ++r) {
            // Because a is square, each product has the shape of x and can feed the next one.
            y = dade_mul_mat(p.ctx, a, y);
        }
        p.graph = dade_new_graph_custom(p.ctx, n, false);
        dade_build_forward_expand(p.graph, y);
        p.buffer = dade_backend_alloc_ctx_tensors(p.ctx, backend);
        if (!p.buffer) {
            // p is not in the set yet, so free_set would miss its context.
            dade_free(p.ctx);
            free_set(set);
            return false;
        }
        p.bytes = (int64_t) dade_backend_buffer_get_size(p.buffer);
        // With entries of 1/dim each product averages a column: 64 * (1/64) * 0.5 is 0.5 again, so
        // values neither grow nor vanish along the chain.
        std::vector<float> av((size_t) shape.dim * (size_t) shape.dim, 1.0f / (float) shape.dim);
        std::vector<float> xv((size_t) shape.dim * (size_t) shape.cols, 0.5f);
        dade_backend_tensor_set(a, av.data(), 0, av.size() * sizeof(float));
        dade_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        set.push_back(p);
    }
    return true;
}

// Backends run one after another, so a pulse's time is their sum.
bool compute_all(const std::vector<OnePulse> & set) {
    for (const auto & p : set) {
        if (dade_backend_graph_compute(p.backend, p.graph) != DADE_STATUS_SUCCESS) {
            return false;
        }
    }
    return true;
}

// The median of three timed passes over every graph, after one untimed
// pass; -1 when a compute fails.
int64_t measure(const std::vector<OnePulse> & set) {
    // Keeps first-run costs out of the timings.
    if (!compute_all(set)) {
        return -1;
    }
    int64_t t[3];
    for (auto & v : t) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!compute_all(set)) {
            return -1;
        }
        v = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    }
    // Times of 900, 400 and 420 give 420, so one outlier does not decide the size.
    std::sort(t, t + 3);
    return t[1];
}

bool fail(std::vector<OnePulse> & set, std::string * why, const char * reason) {
    free_set(set);
    if (why) {
        *why = reason;
    }
    return false;
}

} // namespace

// Finds the largest shape that fits the time budget, then lengthens its chain to fill it. A failed
// attempt leaves no registry entry, so the next call measures afresh.
bool arm(const void * key, dade_backend_sched * sched, PulseInfo * info, std::string * why) {
    auto & reg = registry();
    if (auto it = reg.find(key); it != reg.end()) {
        if (info) {
            *info = it->second.info;
        }
        return true;
    }
    std::vector<dade_backend_t> gpus;
    const int                   n = sched ? dade_backend_sched_get_n_backends(sched) : 0;
    for (int i = 0; i < n; ++i) {
        dade_backend_t     b   = dade_backend_sched_get_backend(sched, i);
        dade_backend_dev_t dev = b ? dade_backend_get_device(b) : nullptr;
        if (dev && dade_backend_dev_type(dev) != DADE_BACKEND_DEVICE_TYPE_CPU) {
            gpus.push_back(b);
        }
    }
    std::vector<OnePulse> set;
    if (gpus.empty()) {
        return fail(set, why, "no_gpu_backend");
    }
    if (!build_set(set, gpus, kLadder[0], 1)) {
        return fail(set, why, "pulse_too_slow");
    }
    const int64_t t0 = measure(set);
    if (t0 < 0) {
        return fail(set, why, "pulse_too_slow");
    }
    int     step = 0;
    int64_t t    = t0;
    // step and t advance only for a shape measured within 500 us: 40, 300, then 2500 leaves step 1
    // and t 300.
    for (int s = 1; s < 3 && t <= 500; ++s) {
        if (!build_set(set, gpus, kLadder[s], 1)) {
            break;
        }
        const int64_t ts = measure(set);
        if (ts < 0 || ts > 500) {
            break;
        }
        step = s;
        t    = ts;
    }
    if (t > 3000) {
        return fail(set, why, "pulse_too_slow");
    }
    // 120 us gives 4 products, 10 us is capped at 16, and a reading of 0 counts as 1 to avoid
    // dividing by zero.
    int reps = t > 500 ? 1 : (int) std::min<int64_t>(500 / std::max<int64_t>(t, 1), 16);
    // Rebuilt even for one product, since the climb may have left a rejected shape or an empty set
    // behind.
    if (!build_set(set, gpus, kLadder[step], reps)) {
        return fail(set, why, "alloc_failed");
    }
    t = measure(set);
    // A chain that fails or overruns gets one more try as a single product.
    if (t < 0 || t > 3000) {
        reps = 1;
        if (!build_set(set, gpus, kLadder[step], 1)) {
            return fail(set, why, "alloc_failed");
        }
        t = measure(set);
        if (t < 0 || t > 3000) {
            return fail(set, why, "pulse_too_slow");
        }
    }
    Armed a;
    a.info.backends = (int32_t) set.size();
    a.info.dim      = kLadder[step].dim;
    a.info.cols     = kLadder[step].cols;
    a.info.reps     = reps;
    a.info.pulse_us = t;
    for (const auto & p : set) {
        // The largest buffer on one backend, not the sum.
        a.info.bytes = std::max(a.info.bytes, p.bytes);
    }
    a.pulses = std::move(set);
    if (info) {
        *info = a.info;
    }
    reg[key] = std::move(a);
    return true;
}

bool armed(const void * key) {
    return registry().count(key) != 0;
}

// next_frame takes a 0 as the signal to clear every window and stop pulsing.
int64_t pulse(const void * key) {
    auto it = registry().find(key);
    if (it == registry().end()) {
        return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!compute_all(it->second.pulses)) {
        return 0;
    }
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    return us > 0 ? us : 0;
}

void release(const void * key) {
    auto it = registry().find(key);
    if (it == registry().end()) {
        return;
    }
    // Erasing the entry alone would leak the buffers and contexts.
    free_set(it->second.pulses);
    registry().erase(it);
}

} // namespace zorv_keepwarm
