// The CPU graph executor: thread pool, graph planning, the task loop and the
// one-time set-up of the conversion tables. A graph runs as units of tasks
// that any free thread takes, one unit after the other, so that a thread
// that lost its processor holds up only a task it already took.

#include "dade-backend-impl.h"
#include "binary-ops.h"
#include "dade-cpu-impl.h"
#include "kernels.h"
#include "matmul.h"
#include "ops-attn.h"
#include "ops-seq.h"
#include "ops.h"
#include "weights-ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
// the SSE2 header alone: <immintrin.h> takes GCC half a second to read
#    include <emmintrin.h>
static inline void dade_cpu_relax(void) { _mm_pause(); }
#else
static inline void dade_cpu_relax(void) {}
#endif

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

float       dade_table_f32_f16[1 << 16];
dade_fp16_t dade_table_gelu_f16[1 << 16];
dade_fp16_t dade_table_gelu_quick_f16[1 << 16];
float       dade_table_f32_e8m0_half[256];
float       dade_table_f32_ue4m3[256];
float       dade_table_f32_f8_e4m3[256];

bool dade_cpu_disable_fusion = false;

static float dade_gelu_f32(float x) {
    const float sqrt_2_over_pi = 0.7978846f;
    const float coef_a         = 0.044715f;
    return 0.5f * x * (1.0f + tanhf(sqrt_2_over_pi * x * (1.0f + coef_a * x * x)));
}

static float dade_gelu_quick_f32(float x) {
    return x / (1.0f + expf(-1.702f * x));
}

// The value read as a decimal integer: "1" and "01" disable fusion; unset,
// "0", "2" or text leave it on.
static bool dade_cpu_read_disable_fusion(void) {
    const char * s = getenv("DADE_CPU_DISABLE_FUSION");
    if (s == NULL) {
        return false;
    }
    return strtol(s, NULL, 10) == 1;
}

// Set once every table is filled: every compute calls dade_cpu_init, and
// after the first the call costs one load (no context is made and freed,
// which would cost a map and an unmap of memory per compute).
static std::atomic<bool> dade_cpu_initialised{false};

void dade_cpu_init(void) {
    if (dade_cpu_initialised.load(std::memory_order_acquire)) {
        return;
    }
    // the core's own one-time set-up runs with the first context
    struct dade_init_params params = {0, NULL, false};
    struct dade_context * ctx = dade_init(params);
    dade_free(ctx);

    dade_critical_section_start();
    static bool is_first_call = true;
    if (is_first_call) {
        for (uint32_t i = 0; i < (1u << 16); ++i) {
            const float f = dade_compute_fp16_to_fp32((dade_fp16_t) i);
            dade_table_f32_f16[i]        = f;
            dade_table_gelu_f16[i]       = dade_cpu_f32_to_f16(dade_gelu_f32(f));
            dade_table_gelu_quick_f16[i] = dade_cpu_f32_to_f16(dade_gelu_quick_f32(f));
        }
        for (int i = 0; i < 256; ++i) {
            dade_table_f32_e8m0_half[i] = ldexpf(1.0f, i - 128);
        }
        for (int i = 0; i < 256; ++i) {
            const int low = i & 0x7f;
            const int e   = (i >> 3) & 15;
            const int m   = i & 7;
            // unsigned E4M3 scale, halved; bit 7 is not part of it
            if (i == 0 || i == 127) {
                dade_table_f32_ue4m3[i] = 0.0f;
            } else if (e > 0) {
                dade_table_f32_ue4m3[i] = 0.5f * (1.0f + (float) m / 8.0f) * ldexpf(1.0f, e - 7);
            } else {
                dade_table_f32_ue4m3[i] = 0.5f * (float) m * ldexpf(1.0f, -9);
            }
            // OCP E4M3
            const float sign = (i & 0x80) ? -1.0f : 1.0f;
            if (low == 0x7f) {
                dade_table_f32_f8_e4m3[i] = copysignf(NAN, sign);
            } else if (e > 0) {
                dade_table_f32_f8_e4m3[i] = sign * (1.0f + (float) m / 8.0f) * ldexpf(1.0f, e - 7);
            } else {
                dade_table_f32_f8_e4m3[i] = sign * (float) m * ldexpf(1.0f, -9);
            }
        }
        dade_cpu_disable_fusion = dade_cpu_read_disable_fusion();
        is_first_call = false;
    }
    dade_critical_section_end();
    dade_cpu_initialised.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Thread pool
// ---------------------------------------------------------------------------

// Wait budgets. A barrier waiter spins for up to a few tens of microseconds,
// longer than the usual skew between threads finishing a node, then yields
// once and then sleeps: on a busy machine a yield can hand the processor to
// another program for a whole time slice, while a sleeper is woken as soon
// as the barrier opens. An idle worker spins for poll_level x 131,072
// pause instructions but never longer than a millisecond, so that it burns
// little processor time after a graph, and only when the graph it computed
// followed the one before within that time (see dade_worker_idle_spins).
// With more threads than processors nobody spins for long: the thread
// waited for may need the processor.
static const uint64_t DADE_BARRIER_SPIN_NS         = 50000;
static const uint64_t DADE_BARRIER_SPIN_CROWDED_NS = 2000;
static const int      DADE_BARRIER_YIELDS          = 1;
static const uint64_t DADE_IDLE_SPIN_NS            = 1000000;
static const uint64_t DADE_POLL_UNIT               = 131072;

// The wait counts of dade_cpu_count_waits, each on a line of its own.
struct dade_cpu_wait_counter {
    alignas(64) std::atomic<uint64_t> value{ 0 };
    void add(uint64_t v) { value.fetch_add(v, std::memory_order_relaxed); }
};
enum { DADE_WC_COMPUTES, DADE_WC_COMPUTE_NS, DADE_WC_UNITS, DADE_WC_UNIT_NS, DADE_WC_TAIL_NS, DADE_WC_SERIAL_UNITS,
       DADE_WC_SERIAL_NS, DADE_WC_WAKES, DADE_WC_WAKE_NS, DADE_WC_SLEEPS, DADE_WC_YIELDS,
       DADE_WC_YIELD_NS, DADE_WC_PRODUCT_UNITS, DADE_WC_PRODUCT_NS, DADE_WC_PRODUCT_BYTES, DADE_WC_ATTN_UNITS,
       DADE_WC_ATTN_NS, DADE_WC_CHECKS, DADE_WC_CHECK_NS, DADE_WC_KICKOFF_NS, DADE_WC_COUNT };
static dade_cpu_wait_counter dade_cpu_wc[DADE_WC_COUNT];
static std::atomic<bool>     dade_cpu_counting{ false };

static inline bool dade_cpu_counts(void) {
    return dade_cpu_counting.load(std::memory_order_relaxed);
}

void dade_cpu_count_waits(bool on) {
    dade_cpu_counting.store(false, std::memory_order_relaxed);
    if (on) {
        for (dade_cpu_wait_counter & c : dade_cpu_wc) {
            c.value.store(0, std::memory_order_relaxed);
        }
    }
    dade_cpu_counting.store(on, std::memory_order_seq_cst);
}

struct dade_cpu_wait_counts dade_cpu_wait_counts_get(void) {
    uint64_t v[DADE_WC_COUNT];
    for (int i = 0; i < DADE_WC_COUNT; ++i) {
        v[i] = dade_cpu_wc[i].value.load(std::memory_order_relaxed);
    }
    return { v[DADE_WC_COMPUTES], v[DADE_WC_COMPUTE_NS],   v[DADE_WC_UNITS], v[DADE_WC_UNIT_NS],
             v[DADE_WC_TAIL_NS],  v[DADE_WC_SERIAL_UNITS], v[DADE_WC_SERIAL_NS], v[DADE_WC_WAKES],
             v[DADE_WC_WAKE_NS],  v[DADE_WC_SLEEPS],       v[DADE_WC_YIELDS],    v[DADE_WC_YIELD_NS],
             v[DADE_WC_PRODUCT_UNITS], v[DADE_WC_PRODUCT_NS], v[DADE_WC_PRODUCT_BYTES], v[DADE_WC_ATTN_UNITS],
             v[DADE_WC_ATTN_NS], v[DADE_WC_CHECKS], v[DADE_WC_CHECK_NS], v[DADE_WC_KICKOFF_NS] };
}

// timeout: for FUTEX_WAIT, how long to wait at most (null: no limit)
static long dade_futex(std::atomic<int32_t> * addr, int op, int32_t val, const struct timespec * timeout = NULL) {
    return syscall(SYS_futex, reinterpret_cast<int32_t *>(addr), op, val, timeout, NULL, 0);
}

static uint64_t dade_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t) ts.tv_sec * 1000000000u + (uint64_t) ts.tv_nsec;
}

// Spins until done() holds, for at most max_iters pause instructions and
// about max_ns nanoseconds (the clock is read every 64 pauses). True when
// done() held.
template <typename Done> static bool dade_spin_until(Done done, uint64_t max_iters, uint64_t max_ns) {
    uint64_t start = 0;
    for (uint64_t i = 0; i < max_iters; ++i) {
        if (done()) {
            return true;
        }
        dade_cpu_relax();
        if ((i & 63) == 63) {
            const uint64_t now = dade_now_ns();
            if (start == 0) {
                start = now;
            } else if (now - start >= max_ns) {
                break;
            }
        }
    }
    return done();
}

void dade_cpu_set_thread_priority(int level) {
    if (level == DADE_SCHED_PRIO_NORMAL) {
        return; // keep what the thread inherited
    }
    int policy = SCHED_OTHER;
    struct sched_param p;
    memset(&p, 0, sizeof(p));
    switch (level) {
        case DADE_SCHED_PRIO_MEDIUM:   policy = SCHED_FIFO; p.sched_priority = 40; break;
        case DADE_SCHED_PRIO_HIGH:     policy = SCHED_FIFO; p.sched_priority = 80; break;
        case DADE_SCHED_PRIO_REALTIME: policy = SCHED_FIFO; p.sched_priority = 90; break;
        default:                       policy = SCHED_OTHER; p.sched_priority = 0; break;
    }
    const int err = pthread_setschedparam(pthread_self(), policy, &p);
    if (err != 0) {
        fprintf(stderr, "warn: failed to set thread priority %d : %s (%d)\n", level, strerror(err), err);
    }
}

// Binds the calling thread to the CPUs of mask; an empty mask changes nothing.
static void dade_cpu_apply_mask(const bool * mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    bool any = false;
    for (int i = 0; i < DADE_MAX_N_THREADS && i < CPU_SETSIZE; ++i) {
        if (mask[i]) {
            CPU_SET(i, &set);
            any = true;
        }
    }
    if (!any) {
        return;
    }
    const int err = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (err != 0) {
        fprintf(stderr, "warn: failed to set thread affinity : %s (%d)\n", strerror(err), err);
    }
}

// The affinity mask of the calling thread, bounded by the CPU quota of the
// process's control group and the groups above it (containers and service
// slices often limit the time, not the processors).
int dade_cpu_usable_count(void) {
    int n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        n = CPU_COUNT(&set);
    }
    if (n <= 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 ? (int) online : 1;
    }
    // the quota is read once; the affinity may change and is asked each time
    static const int quota_cpus = dade_cpu_cgroup_quota_of_process();
    return dade_cpu_bound_by_quota(n, quota_cpus);
}

static inline int32_t dade_graph_word_n(int32_t word) {
    return word & 0xffff;
}

// The threads a barrier of the graph of word may call in (see dade_cpu_job).
static int32_t dade_cpu_n_called(struct dade_threadpool * tp, int32_t word) {
    return tp->jobs[((uint32_t) word >> 16) & 1u].n_called.load(std::memory_order_relaxed);
}

// Readiness of an idle worker; records a new graph word when it sees one.
static bool dade_worker_ready(struct dade_cpu_worker * w) {
    struct dade_threadpool * tp = w->pool;
    if (w->pending || tp->stop_flag.load(std::memory_order_relaxed) ||
        tp->pause_flag.load(std::memory_order_relaxed)) {
        return true;
    }
    // acquire: the job stored before the kickoff is visible. A graph with
    // no more active threads than this worker's index leaves it waiting,
    // unless one of the graph's barriers calls in the threads its plan uses.
    const int32_t word = tp->graph_word.load(std::memory_order_acquire);
    if (word != w->last_graph_word) {
        w->last_graph_word = word;
        w->pending         = w->ith < dade_graph_word_n(word);
    }
    if (!w->pending && w->called_word != word && tp->help_word.load(std::memory_order_seq_cst) == word &&
        w->ith < dade_cpu_n_called(tp, word)) {
        w->called_word = word;
        w->pending     = true;
    }
    return w->pending;
}

// The idle sleep and its wake-up. Each worker sleeps on a word of its own,
// so that a wake-up call wakes one thread, and a new graph is passed on as
// a tree: the computing thread wakes workers 1 and 2 and goes on to its own
// first task, and each worker j that sees a new graph of n active threads
// wakes workers 2j + 1 and 2j + 2 below n before it joins. A single call
// waking every sleeper cost the computing thread about 8 us a sleeper
// before its first task (in the 1.1B decode at 15 threads after a read
// pass, 110-120 us a token, 240-420 on a busy machine), and the woken
// threads came one after the other at that pace anyway. A call costs its
// caller about 8 us and the woken thread runs some 20 us later, so two
// calls a thread reach the 14 workers of 15 threads in three steps, about
// as soon as the single call reached its last (120-135 us after the
// kickoff against 130-165); with the computing thread waking worker 1
// alone (four steps) the last came at 150-160 us. Workers at or past n are
// left asleep: they take no part in that graph.
//
// No wake is missed. A sleeper reads its wake_word, sets asleep, issues a
// full fence, tests its readiness (the graph word, stop, pause) and only
// then waits on wake_word with the value it read. A waker changes what it
// wakes for (the graph word, a flag), raises wake_word, issues a full fence
// and reads asleep. Of the two fences one comes first: either the waker
// reads asleep set and makes the call, or the sleeper's test sees the
// change. A call made before the sleeper waits finds wake_word raised and
// the wait returns at once; a sleeper whose read of wake_word already saw
// the raise was ordered after the change by it, so its test sees the change.
// The same fences order a worker stepping aside (which looks at no graph
// for milliseconds): it sets aside before it looks at the graph word for
// the last time, and a waker that reads aside set passes the graph on to
// that worker's part of the tree itself, so a worker aside never cuts its
// part of the tree off. A worker that is neither asleep nor aside is
// running and sees the new graph word at its next look.
//
// A wake-up ahead of a graph (dade_threadpool_wake_ahead) takes the same
// road: its waker raises the pool's ahead_seq where a kickoff changes the
// graph word, and a sleeper tests ahead_seq beside its readiness after the
// same fence.
static bool dade_worker_ahead(const struct dade_cpu_worker * w) {
    return w->pool->ahead_seq.load(std::memory_order_seq_cst) != w->ahead_seen.load(std::memory_order_relaxed);
}

static void dade_worker_sleep(struct dade_cpu_worker * w) {
    for (;;) {
        const int32_t seen = w->wake_word.load(std::memory_order_seq_cst);
        w->asleep.store(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (dade_worker_ready(w) || dade_worker_ahead(w)) {
            break;
        }
        dade_futex(&w->wake_word, FUTEX_WAIT_PRIVATE, seen);
    }
    w->asleep.store(0, std::memory_order_relaxed);
}

// Wakes worker w after a change it waits for; a system call only when it
// sleeps. True when it was neither asleep nor running, but aside.
static bool dade_worker_wake(struct dade_cpu_worker * w) {
    w->wake_word.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (w->asleep.load(std::memory_order_relaxed) != 0) {
        dade_futex(&w->wake_word, FUTEX_WAKE_PRIVATE, 1);
        return false;
    }
    return w->aside.load(std::memory_order_relaxed) != 0;
}

// Wakes the children of entry `from` of the pool's threads (0: the
// computing thread) in the wake-up tree below entry n, taking over the part
// of a worker aside.
static void dade_spread_below(struct dade_threadpool * tp, int from, int n) {
    for (int c = 2 * from + 1; c <= 2 * from + 2 && c < n; ++c) {
        if (dade_worker_wake(&tp->workers[c])) {
            dade_spread_below(tp, c, n);
        }
    }
}

// Passes the graph of word on from entry `from` to its part of the wake-up
// tree below the graph's active count.
static void dade_spread_graph(struct dade_threadpool * tp, int from, int32_t word) {
    dade_spread_below(tp, from, std::min(dade_graph_word_n(word), tp->thread_count));
}

// Passes a wake-up ahead of a graph on from entry `from` of the pool's
// threads to its part of the wake-up tree below the active count of the
// pool's last graph (the threads its next one most likely starts with).
static void dade_spread_ahead(struct dade_threadpool * tp, int from) {
    const int32_t last = dade_graph_word_n(tp->graph_word.load(std::memory_order_relaxed));
    dade_spread_below(tp, from, last > 0 ? std::min(last, tp->thread_count) : tp->thread_count);
}

// Whether worker w has a wake-up ahead of a graph it has not taken yet; it
// takes it, passing it on down the tree.
static bool dade_worker_take_ahead(struct dade_cpu_worker * w) {
    const int32_t ahead = w->pool->ahead_seq.load(std::memory_order_seq_cst);
    if (ahead == w->ahead_seen.load(std::memory_order_relaxed)) {
        return false;
    }
    w->ahead_seen.store(ahead, std::memory_order_relaxed);
    dade_spread_ahead(w->pool, w->ith);
    return true;
}

// Tells every idle worker that something changed (pause, stop, a barrier
// calling in the workers its graph runs without): one call a sleeper.
static void dade_wake_idle(struct dade_threadpool * tp) {
    for (int j = 1; j < tp->thread_count; ++j) {
        dade_worker_wake(&tp->workers[j]);
    }
}

// ---------------------------------------------------------------------------
// Threads that lost their processor
//
// A thread whose processor another busy program shares loses it for that
// program's whole time slices, milliseconds, at moments it cannot choose:
// often while it holds a task that every other thread then waits for. Two
// threads of the pool that the scheduler placed on one processor lose it to
// each other in the same way. So after every graph each worker looks at how
// long it was ready to run while another thread ran since its last look
// (the computing thread looks too, after the graph). After more than a
// millisecond of that:
// - when another thread of the pool was on the same processor at its last
//   look, the thread moves to a processor that none of the pool's threads
//   was on and none holds (a thread holds the processor it looked from);
// - when none was, or no processor is free, a worker steps aside: it leaves
//   the graphs to the others and sleeps, which gives the processor to
//   whatever shares it, for 4 ms, twice as long each time it loses the
//   processor again soon after coming back.
// (Leaving the move to one thread of the pair measured slower under two
// competing busy programs: that thread often waited for one that was
// aside or had moved on.)
// The computing thread belongs to the caller and never steps aside: it may
// be the only thread left. Tasks are not tied to threads, so the others
// compute the share of a thread aside, with the same results. A kernel that
// meets a barrier needs every task of its unit running at once: a thread
// about to wait at one calls the workers aside back into that graph.
// ---------------------------------------------------------------------------

// Ready to run this long since the last look: the processor was lost.
static const uint64_t DADE_LOST_NS = 1000000;
// The first step aside, and the most times its length doubles in a row.
static const uint64_t DADE_ASIDE_NS       = 4000000;
static const int      DADE_ASIDE_DOUBLING = 6;

// Nanoseconds the thread of fd's statistics spent ready to run while
// another thread ran, or 0 when they cannot be read.
static uint64_t dade_cpu_run_delay(int fd) {
    char          buf[128];
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) {
        return 0;
    }
    buf[n] = 0;
    // time on the processor, time waiting for it, time slices
    char * end = NULL;
    strtoull(buf, &end, 10);
    return strtoull(end, NULL, 10);
}

// The time a thread lost since its reading last, which becomes now: 0 when
// either reading failed (or the thread never waited before).
static uint64_t dade_cpu_lost_since(uint64_t & last, uint64_t now) {
    const uint64_t lost = last != 0 && now >= last ? now - last : 0;
    if (now != 0) {
        last = now;
    }
    return lost;
}

static int dade_cpu_open_run_delay(void) {
    return open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
}

static void dade_wake_aside(struct dade_threadpool * tp) {
    tp->aside_seq.fetch_add(1, std::memory_order_seq_cst);
    if (tp->aside_sleepers.load(std::memory_order_seq_cst) > 0) {
        dade_futex(&tp->aside_seq, FUTEX_WAKE_PRIVATE, INT32_MAX);
    }
}

// Calls the workers aside back into the current graph, and the workers
// its plan uses but that it runs without (they sleep as idle workers do).
// The graph's own workers that the wake-up tree has not reached yet (one
// above them in the tree lost its processor before it looked) are woken
// here too: a barrier needs every task of its unit running.
static void dade_call_aside(struct dade_threadpool * tp) {
    const int32_t word = tp->graph_word.load(std::memory_order_relaxed);
    if (tp->help_word.load(std::memory_order_relaxed) != word) {
        tp->help_word.store(word, std::memory_order_seq_cst);
        if (dade_cpu_n_called(tp, word) > dade_graph_word_n(word)) {
            dade_wake_idle(tp);
        } else {
            // no worker leaves a graph before its last unit, so those
            // asleep below the active count have not joined it (a test's
            // barrier may count threads of its own beyond the pool's)
            const int n = std::min(dade_graph_word_n(word), tp->thread_count);
            for (int j = 1; j < n; ++j) {
                if (tp->workers[j].asleep.load(std::memory_order_relaxed) != 0) {
                    dade_worker_wake(&tp->workers[j]);
                }
            }
        }
    }
    // a worker stepping aside raises n_aside before it reads help_word:
    // either it sees this call or this thread sees it aside
    if (tp->n_aside.load(std::memory_order_seq_cst) > 0) {
        dade_wake_aside(tp);
    }
}

// Whether a thread of the pool other than entry self was on processor c at
// its last look.
static bool dade_cpu_other_on(struct dade_threadpool * tp, int self, int c) {
    for (int j = 0; j < tp->thread_count; ++j) {
        if (j != self && tp->workers[j].cpu.load(std::memory_order_relaxed) == c) {
            return true;
        }
    }
    return false;
}

// Moves the calling thread off processor cpu to one it may run on that no
// other thread of the pool was on and none holds, and holds that one; true
// when it moved. Its affinity stays what it was: should the scheduler place
// it with another thread of the pool again, it moves again.
static bool dade_cpu_move(struct dade_threadpool * tp, int self, int cpu) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return false;
    }
    for (int c = 0; c < DADE_CPU_OWNED; ++c) {
        if (c == cpu || !CPU_ISSET(c, &allowed) || dade_cpu_other_on(tp, self, c)) {
            continue;
        }
        int32_t none = -1;
        if (!tp->cpu_owner[c].compare_exchange_strong(none, self)) {
            continue;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            tp->cpu_owner[c].store(-1);
            return false;
        }
        sched_setaffinity(0, sizeof allowed, &allowed);
        tp->workers[self].cpu.store(c, std::memory_order_relaxed);
        return true;
    }
    return false;
}

enum dade_cpu_loss dade_cpu_look(struct dade_threadpool * tp, int self, uint64_t lost) {
    const int cpu  = sched_getcpu();
    const int prev = tp->workers[self].cpu.load(std::memory_order_relaxed);
    tp->workers[self].cpu.store(cpu, std::memory_order_relaxed);
    if (cpu < 0 || cpu >= DADE_CPU_OWNED) {
        return DADE_CPU_KEPT;
    }
    if (prev >= 0 && prev < DADE_CPU_OWNED && prev != cpu) {
        int32_t me = self;
        tp->cpu_owner[prev].compare_exchange_strong(me, -1);
    }
    int32_t none = -1;
    tp->cpu_owner[cpu].compare_exchange_strong(none, self);
    if (lost < DADE_LOST_NS) {
        return DADE_CPU_KEPT;
    }
    if (!dade_cpu_other_on(tp, self, cpu)) {
        return DADE_CPU_LOST; // to another program
    }
    return dade_cpu_move(tp, self, cpu) ? DADE_CPU_MOVED : DADE_CPU_LOST;
}

// The worker's look after a graph: true when it steps aside.
static bool dade_worker_look(struct dade_cpu_worker * w) {
    if (w->sched_fd < 0) {
        return false;
    }
    const uint64_t lost = dade_cpu_lost_since(w->run_delay, dade_cpu_run_delay(w->sched_fd));
    return dade_cpu_look(w->pool, w->ith, lost) == DADE_CPU_LOST;
}

// The computing thread's look after a graph: it may move, never step aside.
static void dade_caller_look(struct dade_threadpool * tp) {
    struct run_delay_file {
        int      fd    = dade_cpu_open_run_delay();
        uint64_t delay = 0;
        ~run_delay_file() {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    static thread_local run_delay_file f;
    if (f.fd < 0) {
        return;
    }
    dade_cpu_look(tp, 0, dade_cpu_lost_since(f.delay, dade_cpu_run_delay(f.fd)));
}

static void dade_worker_join(struct dade_cpu_worker * w);

// Sleeps for length nanoseconds (0: the worker's next length), or until
// the pool pauses or stops, joining only the graphs that call it back.
static void dade_worker_aside(struct dade_cpu_worker * w, uint64_t length) {
    struct dade_threadpool * tp  = w->pool;
    const uint64_t           now = dade_now_ns();
    if (length == 0) {
        const bool again = w->back_at != 0 && now - w->back_at < 2 * w->aside_for;
        w->aside_doubled = again ? std::min(w->aside_doubled + 1, DADE_ASIDE_DOUBLING) : 0;
        length           = DADE_ASIDE_NS << w->aside_doubled;
    }
    w->aside_for         = length;
    const uint64_t until = now + length;
    tp->n_aside.fetch_add(1, std::memory_order_seq_cst);
    // a graph published before a waker could see this worker aside is
    // passed on by the worker itself (see dade_worker_sleep)
    w->aside.store(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const int32_t seen = tp->graph_word.load(std::memory_order_relaxed);
    if (seen != w->spread_word) {
        w->spread_word = seen;
        dade_spread_graph(tp, w->ith, seen);
    }
    dade_worker_take_ahead(w);
    for (;;) {
        if (tp->stop_flag.load() || tp->pause_flag.load()) {
            break;
        }
        const uint64_t t = dade_now_ns();
        if (t >= until) {
            break;
        }
        const int32_t seq  = tp->aside_seq.load(std::memory_order_seq_cst);
        const int32_t word = tp->graph_word.load(std::memory_order_acquire);
        if (tp->help_word.load(std::memory_order_seq_cst) == word && word != w->helped_word &&
            w->ith < dade_cpu_n_called(tp, word)) {
            w->helped_word     = word;
            w->last_graph_word = word;
            w->pending         = false;
            dade_worker_join(w);
            continue;
        }
        const uint64_t  left = until - t;
        struct timespec ts   = { (time_t) (left / 1000000000u), (long) (left % 1000000000u) };
        tp->aside_sleepers.fetch_add(1, std::memory_order_seq_cst);
        dade_futex(&tp->aside_seq, FUTEX_WAIT_PRIVATE, seq, &ts);
        tp->aside_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
    w->aside.store(0, std::memory_order_relaxed);
    tp->n_aside.fetch_sub(1, std::memory_order_seq_cst);
    w->back_at     = dade_now_ns();
    // the time aside was spent asleep, not waiting for the processor
    if (w->sched_fd >= 0) {
        dade_cpu_lost_since(w->run_delay, dade_cpu_run_delay(w->sched_fd));
    }
}

void dade_threadpool_ask_aside(struct dade_threadpool * tp, uint64_t ns) {
    tp->aside_asked_ns.store(ns, std::memory_order_relaxed);
    tp->aside_asked.fetch_add(1, std::memory_order_release);
}

int dade_threadpool_n_aside(struct dade_threadpool * tp) {
    return tp->n_aside.load(std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------
// Running a graph on fewer threads than its plan uses
//
// A graph that streams more bytes than the caches hold (a decoded token
// reads every weight once) is bound by the memory, and past some thread
// count more threads only share the same bandwidth, or lose some of it: on
// one machine a decode of 2.2 GB of f16 weights ran at 46 tokens/s on 8
// threads and at 30 on 15, where plain reads of the same bytes fell from
// 59 to 22 a second. Where that count lies is the machine's (its memory, the
// other programs on it), so the pool measures it: for a graph computed
// again and again with one plan it times computes on the count in use (at
// first the plan's) and on half of it, in turn, and takes half when half
// is clearly faster, then half of that, and so on while the steps pay;
// now and then it times the count in use against the next step down and,
// below the plan's count, against twice the count (taken back when that
// is clearly faster). A round ends at the first pair of computes where the
// other count is already far behind, as it is on a machine whose memory
// the plan's count does not saturate. Running fewer threads changes
// no task: the plan, its units and their task counts stay, the running
// threads take every task, and so the results are the same bits. A
// kernel that meets a barrier needs every task of its unit running at
// once: a thread about to wait at one calls the threads left out in (as
// it calls the workers aside back).
//
// Decisions are kept per size of graph (the plan's thread count and the
// power of two of its work), so that a decode whose cache grows gets a new
// plan now and then but keeps its count. Graphs of less work, graphs bound
// by their arithmetic (a prompt's), and pools of fewer than four threads
// always run on every thread their plan uses.
// ---------------------------------------------------------------------------

// Least work (dade_cpu_task_work of the products bound by their reads,
// summed) of a graph whose count is timed:
// about 16 MB of weights read, a tenth of a millisecond even at a whole
// machine's bandwidth, well above what starting a graph costs.
static const int64_t DADE_RUN_TIMED_WORK = (int64_t) 1 << 26;
// Computes timed on each count before a choice, and computes between two
// timings.
static const int      DADE_RUN_SAMPLES      = 5;
static const uint32_t DADE_RUN_RETIME_AFTER = 1024;

struct dade_cpu_run_counts {
    static const int SLOTS = 8;
    struct entry {
        uint32_t key    = 0; // the plan's thread count and its work's class; 0: free
        int32_t  full   = 0; // the plan's thread count
        int32_t  choice = 0; // the count in use
        int32_t  other  = 0; // the count timed against it in the next round
        int32_t  timed  = 0; // computes timed so far in this round
        uint32_t until  = 0; // computes left before the next round
        uint64_t used   = 0; // the clock at the last use
        uint64_t ns[2][DADE_RUN_SAMPLES];
    };
    entry    e[SLOTS];
    uint64_t clock = 0;
};

int dade_cpu_choose_run(const uint64_t * in_use_ns, const uint64_t * other_ns, int n, int in_use, int other) {
    std::vector<uint64_t> a(in_use_ns, in_use_ns + n), b(other_ns, other_ns + n);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    // an eighth apart: the spread of a decode's times on a shared machine
    return n > 0 && b[(size_t) n / 2] + b[(size_t) n / 2] / 8 < a[(size_t) n / 2] ? other : in_use;
}

bool dade_cpu_round_lost(const uint64_t * in_use_ns, const uint64_t * other_ns, int n) {
    if (n <= 0) {
        return false;
    }
    const uint64_t slowest = *std::max_element(in_use_ns, in_use_ns + n);
    const uint64_t fastest = *std::min_element(other_ns, other_ns + n);
    // after one pair a quarter over, twice the margin the choice asks of a
    // win (one compute slowed by the machine rarely moves that far); after
    // more, that margin itself, since every compute on the other count
    // would have to have been slowed
    return fastest > slowest + (n == 1 ? slowest / 4 : slowest / 8);
}

int dade_cpu_next_run(int full, int was, int other, int now, bool * at_once) {
    const int down = std::max(2, (now + 1) / 2);
    const int up   = std::min(full, 2 * now);
    // a step that paid is followed by another the same way
    *at_once = now != was && (other < was ? down < now : up > now);
    if (*at_once) {
        return other < was ? down : up;
    }
    // else the way not timed last, where there is one
    const bool try_up = up > now && (other < was || down >= now);
    return try_up ? up : down < now ? down : now;
}

void dade_threadpool_force_run(struct dade_threadpool * tp, int n) {
    tp->forced_run = n > 0 ? n : 0;
}

// The entry of graphs of the job's size (taking over the least recently
// used one), or null when such graphs are not timed.
static dade_cpu_run_counts::entry * dade_cpu_run_entry(struct dade_threadpool * tp, const struct dade_cpu_job * job,
                                                        int n_active) {
    if (n_active < 4 || job->work < DADE_RUN_TIMED_WORK) {
        return NULL;
    }
    dade_cpu_run_counts & rc  = *tp->run_counts;
    const uint32_t        key = ((uint32_t) n_active << 8) | (uint32_t) (64 - __builtin_clzll((uint64_t) job->work));
    dade_cpu_run_counts::entry * oldest = &rc.e[0];
    for (dade_cpu_run_counts::entry & e : rc.e) {
        if (e.key == key) {
            e.used = ++rc.clock;
            return &e;
        }
        oldest = e.used < oldest->used ? &e : oldest;
    }
    *oldest        = dade_cpu_run_counts::entry();
    oldest->key    = key;
    oldest->full   = n_active;
    oldest->choice = n_active;
    oldest->other  = (n_active + 1) / 2;
    oldest->used   = ++rc.clock;
    return oldest;
}

// The count to run the next compute on: in a round of timings the count in
// use and the other in turn, else the count in use (and always for a
// compute that plans, which is not timed). *timed: whether this compute's
// time counts.
static int dade_cpu_run_pick(dade_cpu_run_counts::entry * e, bool kept, bool * timed) {
    *timed = kept && e->until == 0 && e->other != e->choice;
    if (!*timed) {
        e->until -= kept && e->until > 0 ? 1 : 0;
        return e->choice;
    }
    return (e->timed & 1) ? e->other : e->choice;
}

// A round ends after its last pair, or after any pair where the other count
// has already lost: each compute on a count that loses is a whole step the
// slower (on four threads a decode step took 1.8 times as long on two, and
// the five of a full round cost 3% of a 128-token decode's time).
static void dade_cpu_run_record(dade_cpu_run_counts::entry * e, uint64_t ns) {
    e->ns[e->timed & 1][e->timed / 2] = ns;
    const int pairs = ++e->timed / 2;
    const bool lost = (e->timed & 1) == 0 && dade_cpu_round_lost(e->ns[0], e->ns[1], pairs);
    if (lost || e->timed == 2 * DADE_RUN_SAMPLES) {
        const int was = e->choice;
        bool      at_once = false;
        e->choice = lost ? was : dade_cpu_choose_run(e->ns[0], e->ns[1], DADE_RUN_SAMPLES, was, e->other);
        e->other  = dade_cpu_next_run(e->full, was, e->other, e->choice, &at_once);
        e->timed  = 0;
        e->until  = at_once ? 0 : DADE_RUN_RETIME_AFTER;
    }
}

// Whether an idle worker spins for the next graph or sleeps at once. The
// caller's time between two graphs is its own (building the next graph,
// reading results), the same whether the workers spin or sleep, and it
// repeats: a decode loop starts its steps within a fraction of a
// millisecond, a caller that compares or prints between its graphs waits
// much longer. A spin after a gap longer than the spin budget would most
// likely run out and end asleep anyway, on a processor another program
// could have used, so after such a gap the worker sleeps at once; the next
// graph that follows closely turns the spin back on.
static bool dade_worker_idle_spins(const struct dade_threadpool * tp) {
    return tp->idle_gap_ns.load(std::memory_order_relaxed) <= tp->idle_spin_ns;
}

// The pools of more than one thread, for dade_threadpool_wake_ahead_all;
// the list is never destroyed, so a pool freed while the process exits
// still finds it.
static std::mutex dade_cpu_pools_mu;
static std::vector<struct dade_threadpool *> & dade_cpu_pools(void) {
    static std::vector<struct dade_threadpool *> * pools = new std::vector<struct dade_threadpool *>();
    return *pools;
}

static void * dade_graph_compute_secondary_thread(void * arg) {
    struct dade_cpu_worker * w  = (struct dade_cpu_worker *) arg;
    struct dade_threadpool * tp = w->pool;

    dade_cpu_set_thread_priority(tp->priority);
    dade_cpu_apply_mask(w->cpumask);
    w->sched_fd  = dade_cpu_open_run_delay();
    w->run_delay = w->sched_fd >= 0 ? dade_cpu_run_delay(w->sched_fd) : 0;

    // The idle spin is for a graph that follows closely on one this worker
    // computed; a worker just started has none to follow and sleeps at once,
    // so that a pool whose graphs never need it costs its caller nothing.
    bool spin = false;
    for (;;) {
        if (tp->pause_flag.load()) {
            pthread_mutex_lock(&tp->lock);
            while (tp->pause_flag.load() && !tp->stop_flag.load()) {
                pthread_cond_wait(&tp->wake, &tp->lock);
            }
            pthread_mutex_unlock(&tp->lock);
        }
        if (tp->stop_flag.load()) {
            if (w->sched_fd >= 0) {
                close(w->sched_fd);
            }
            return (void *) (intptr_t) DADE_EXIT_SUCCESS;
        }
        // a wake-up ahead of a graph spins as after a graph, whatever the
        // gap before the last one
        const bool ahead = dade_worker_take_ahead(w);
        if (!w->pending && (ahead || (spin && dade_worker_idle_spins(tp)))) {
            dade_spin_until([w] { return dade_worker_ready(w); }, tp->idle_spin, tp->idle_spin_ns);
        }
        if (!w->pending && !dade_worker_ready(w)) {
            dade_worker_sleep(w);
        }
        if (w->last_graph_word != w->spread_word) {
            w->spread_word = w->last_graph_word;
            dade_spread_graph(tp, w->ith, w->spread_word);
        }
        if (w->pending) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            w->pending = false;
            dade_worker_join(w);
            spin = true;
            const uint32_t asked = tp->aside_asked.load(std::memory_order_acquire);
            if (asked != w->aside_asked_seen) {
                w->aside_asked_seen = asked;
                dade_worker_aside(w, tp->aside_asked_ns.load(std::memory_order_relaxed));
                spin = false;
            } else if (dade_worker_look(w)) {
                dade_worker_aside(w, 0);
                spin = false;
            }
        }
    }
}

struct dade_threadpool * dade_threadpool_new_impl(struct dade_threadpool_params * params) {
    DADE_ASSERT(params != NULL);
    DADE_ASSERT(params->n_threads > 0 && params->n_threads <= 0xffff);

    struct dade_threadpool * tp = new (std::nothrow) dade_threadpool();
    DADE_ASSERT(tp != NULL);

    tp->graph_word.store(0);
    tp->barrier_arrivals.store(0);
    tp->barrier_generation.store(0);
    tp->barrier_sleepers.store(0);
    tp->chunk_counter.value.store(0);
    tp->chunk_counter.placed.store(0);
    for (auto & line : tp->chunk_counter.shares) {
        line.claims.store(0);
    }
    for (struct dade_cpu_job & job : tp->jobs) {
        job.graph               = NULL;
        job.work_size           = 0;
        job.work_data           = NULL;
        job.use_ref             = false;
        job.abort_callback      = NULL;
        job.abort_callback_data = NULL;
        job.n_tasks = 0;
        job.status  = DADE_STATUS_SUCCESS;
        job.n_run    = 0;
        job.n_called.store(0);
        job.work     = 0;
        job.unit_tasks_cap = 0;
        job.units_done.store(0);
        job.units_sleepers.store(0);
        job.aborted.store(false);
        job.joined.store(0);
        job.joined_sleepers.store(0);
        job.open_word.store(-1);
        job.check_slices = 0;
        job.check_taken.store(0);
        job.check_done.store(0);
        job.check_failed.store(false);
    }
    tp->aside_seq.store(0);
    tp->aside_sleepers.store(0);
    tp->n_aside.store(0);
    tp->help_word.store(-1);
    for (std::atomic<int32_t> & owner : tp->cpu_owner) {
        owner.store(-1);
    }
    tp->aside_asked.store(0);
    tp->aside_asked_ns.store(0);
    tp->ahead_seq.store(0);
    tp->run_counts = new dade_cpu_run_counts();
    tp->forced_run = 0;
    tp->stop_flag.store(false);
    tp->pause_flag.store(params->paused);
    tp->thread_count  = params->n_threads;
    tp->threads_asked = params->n_threads;
    tp->priority      = params->prio;
    tp->poll_level   = params->poll;

    const bool crowded  = tp->thread_count > dade_cpu_usable_count();
    tp->barrier_spin_ns = crowded ? DADE_BARRIER_SPIN_CROWDED_NS : DADE_BARRIER_SPIN_NS;
    tp->idle_spin       = crowded ? 0 : (uint64_t) tp->poll_level * DADE_POLL_UNIT;
    tp->idle_spin_ns    = DADE_IDLE_SPIN_NS;
    tp->graph_end_ns.store(0);
    tp->idle_gap_ns.store(UINT64_MAX);

    // on lines of their own: wakers write each worker's wake word
    const size_t workers_bytes = (size_t) tp->thread_count * sizeof(struct dade_cpu_worker);
    tp->workers = (struct dade_cpu_worker *) aligned_alloc(alignof(struct dade_cpu_worker), workers_bytes);
    DADE_ASSERT(tp->workers != NULL);
    memset((void *) tp->workers, 0, workers_bytes);
    for (int j = 0; j < tp->thread_count; ++j) {
        tp->workers[j].pool        = tp;
        tp->workers[j].ith         = j;
        tp->workers[j].sched_fd    = -1;
        tp->workers[j].helped_word = -1;
        tp->workers[j].called_word = -1;
        tp->workers[j].cpu.store(-1);
    }

    pthread_mutex_init(&tp->lock, NULL);
    pthread_cond_init(&tp->wake, NULL);

    int cursor = 0;
    auto assign_mask = [&](struct dade_cpu_worker * w) {
        if (!params->strict_cpu) {
            memcpy(w->cpumask, params->cpumask, sizeof(w->cpumask));
            return;
        }
        memset(w->cpumask, 0, sizeof(w->cpumask));
        for (int k = 0; k < DADE_MAX_N_THREADS; ++k) {
            const int c = (cursor + k) % DADE_MAX_N_THREADS;
            if (params->cpumask[c]) {
                w->cpumask[c] = true;
                cursor = (c + 1) % DADE_MAX_N_THREADS;
                break;
            }
        }
    };

    // A system that starts no more threads (address space for their stacks,
    // a process limit) leaves the pool with those it started: no graph is
    // running yet, so the count may still shrink.
    int started = 1;
    for (; started < tp->thread_count; ++started) {
        assign_mask(&tp->workers[started]);
        const int rc = pthread_create(&tp->workers[started].thread, NULL, dade_graph_compute_secondary_thread,
                                      &tp->workers[started]);
        if (rc != 0) {
            dade_log_internal(DADE_LOG_LEVEL_WARN, "%s: started %d of %d threads (%s); computing on %d\n",
                              "dade_threadpool_new", started, tp->thread_count, strerror(rc), started);
            break;
        }
    }
    tp->thread_count = started;
    assign_mask(&tp->workers[0]);

    if (!tp->pause_flag.load()) {
        dade_cpu_set_thread_priority(tp->priority);
        dade_cpu_apply_mask(tp->workers[0].cpumask);
    }
    if (tp->thread_count > 1) {
        std::lock_guard<std::mutex> lock(dade_cpu_pools_mu);
        dade_cpu_pools().push_back(tp);
    }
    return tp;
}

struct dade_threadpool * dade_threadpool_new(struct dade_threadpool_params * params) {
    return dade_threadpool_new_impl(params);
}

void dade_threadpool_free(struct dade_threadpool * tp) {
    if (tp == NULL) {
        return;
    }
    if (tp->thread_count > 1) {
        // a wake-up of every pool holds the lock while it wakes this one
        std::lock_guard<std::mutex> lock(dade_cpu_pools_mu);
        std::vector<struct dade_threadpool *> & pools = dade_cpu_pools();
        const auto                              it    = std::find(pools.begin(), pools.end(), tp);
        if (it != pools.end()) {
            pools.erase(it);
        }
    }
    pthread_mutex_lock(&tp->lock);
    tp->stop_flag.store(true);
    tp->pause_flag.store(false);
    pthread_cond_broadcast(&tp->wake);
    pthread_mutex_unlock(&tp->lock);
    dade_wake_idle(tp);
    dade_wake_aside(tp);

    for (int j = 1; j < tp->thread_count; ++j) {
        void * ret = NULL;
        int    rc  = pthread_join(tp->workers[j].thread, &ret);
        if (rc == 0) {
            rc = (int) (intptr_t) ret;
        }
        DADE_ASSERT(rc == DADE_EXIT_SUCCESS || rc == DADE_EXIT_ABORTED);
    }

    pthread_mutex_destroy(&tp->lock);
    pthread_cond_destroy(&tp->wake);
    free(tp->workers);
    delete tp->run_counts;
    delete tp;
}

void dade_threadpool_pause(struct dade_threadpool * tp) {
    pthread_mutex_lock(&tp->lock);
    const bool changed = !tp->pause_flag.load();
    if (changed) {
        tp->pause_flag.store(true);
        pthread_cond_broadcast(&tp->wake);
    }
    pthread_mutex_unlock(&tp->lock);
    if (changed) {
        // sleeping idle workers, and those aside, move to the pause wait
        dade_wake_idle(tp);
        dade_wake_aside(tp);
    }
}

void dade_threadpool_resume(struct dade_threadpool * tp) {
    pthread_mutex_lock(&tp->lock);
    if (tp->pause_flag.load()) {
        tp->pause_flag.store(false);
        pthread_cond_broadcast(&tp->wake);
    }
    pthread_mutex_unlock(&tp->lock);
}

// A graph after a gap longer than the idle spin finds the workers asleep,
// and its computing thread waits for them: at 15 threads the last worker
// the wake-up tree reaches starts 120-135 us after the kickoff, while the
// computing thread checks the kept plan mostly alone. A caller that knows a
// graph is coming (a worker's reader holding a request whose graph the
// loop builds next) wakes them first; each then spins for the graph as
// after one.
void dade_threadpool_wake_ahead(struct dade_threadpool * tp) {
    if (tp == NULL || tp->thread_count < 2 || tp->idle_spin == 0 || tp->pause_flag.load() ||
        tp->stop_flag.load()) {
        return;
    }
    tp->ahead_seq.fetch_add(1, std::memory_order_seq_cst);
    dade_spread_ahead(tp, 0);
}

// Pools whose last graph of several threads ended longer ago than this are
// not woken by dade_threadpool_wake_ahead_all: a backend's pool that another
// took the place of, a pool made for the prompts of a session long past.
// Their workers, spinning, would take processors from the pool that
// computes the graph.
static const uint64_t DADE_AHEAD_RECENT_NS = 1000000000;

void dade_threadpool_wake_ahead_all(void) {
    const uint64_t              now = dade_now_ns();
    std::lock_guard<std::mutex> lock(dade_cpu_pools_mu);
    for (struct dade_threadpool * tp : dade_cpu_pools()) {
        const uint64_t end = tp->graph_end_ns.load(std::memory_order_relaxed);
        if (end != 0 && (end >= now || now - end < DADE_AHEAD_RECENT_NS)) {
            dade_threadpool_wake_ahead(tp);
        }
    }
}

// The graph word of the next kickoff with n_threads active threads; only
// the computing thread changes the word.
static int32_t dade_next_graph_word(struct dade_threadpool * tp, int n_threads) {
    const uint32_t word = (uint32_t) tp->graph_word.load(std::memory_order_relaxed);
    return (int32_t) (((word & 0xffff0000u) | (uint32_t) n_threads) + 0x10000u);
}

// Publishes the graph of word `next` (opening its job). The lock is taken
// only to resume a paused pool; otherwise a kickoff costs two atomic stores
// and a wake-up call for each of workers 1 and 2 that sleeps: the workers
// wake each other (dade_spread_graph).
static void dade_threadpool_kickoff(struct dade_threadpool * tp, struct dade_cpu_job * job, int32_t next) {
    if (tp->pause_flag.load()) {
        pthread_mutex_lock(&tp->lock);
        dade_cpu_set_thread_priority(tp->priority);
        dade_cpu_apply_mask(tp->workers[0].cpumask);
        tp->pause_flag.store(false);
        pthread_cond_broadcast(&tp->wake);
        pthread_mutex_unlock(&tp->lock);
    }
    job->ahead_due.store(tp->ahead_seq.load(std::memory_order_seq_cst), std::memory_order_relaxed);
    job->open_word.store(next, std::memory_order_seq_cst);
    tp->graph_word.store(next, std::memory_order_seq_cst);
    dade_spread_graph(tp, 0, next);
}

// Spins, bounded in time; then gives the processor away, which lets a
// thread waiting for the same processor run; then sleeps on word until
// ready() holds. word changes (and its waker calls dade_cpu_notify) whenever
// ready() may have become true.
//
// The spin is the same for every wait of a pool. A sleep costs far more than
// the wait itself: the waker pays a system call before it goes on with its
// own task, and the sleeper comes back only after the scheduler has run it
// again, which on a virtual machine can take longer than a whole unit of a
// decode graph. A spin that shrank after each wait that ended asleep would
// therefore make the next wait more likely to end asleep, until every thread
// slept between every two units. Only a pool with more threads than
// processors spins briefly (see dade_threadpool_new_impl).
template <typename Ready>
static void dade_cpu_wait(struct dade_threadpool * tp, std::atomic<int32_t> & word, std::atomic<int32_t> & sleepers,
                          Ready ready) {
    if (dade_spin_until(ready, UINT64_MAX, tp->barrier_spin_ns)) {
        return;
    }
    for (int i = 0; i < DADE_BARRIER_YIELDS; ++i) {
        if (dade_cpu_counts()) {
            const uint64_t t0 = dade_now_ns();
            sched_yield();
            dade_cpu_wc[DADE_WC_YIELDS].add(1);
            dade_cpu_wc[DADE_WC_YIELD_NS].add(dade_now_ns() - t0);
        } else {
            sched_yield();
        }
        if (ready()) {
            return;
        }
    }
    for (;;) {
        const int32_t seen = word.load(std::memory_order_seq_cst);
        if (ready()) {
            return;
        }
        // the waker changes word before it looks at sleepers: either it sees
        // this sleeper or this thread sees the new word
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (word.load(std::memory_order_seq_cst) == seen) {
            if (dade_cpu_counts()) {
                dade_cpu_wc[DADE_WC_SLEEPS].add(1);
            }
            dade_futex(&word, FUTEX_WAIT_PRIVATE, seen);
        }
        sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

// Wakes the threads asleep on word, after word changed; a system call only
// when one sleeps.
static void dade_cpu_notify(std::atomic<int32_t> & word, std::atomic<int32_t> & sleepers) {
    if (sleepers.load(std::memory_order_seq_cst) > 0) {
        if (!dade_cpu_counts()) {
            dade_futex(&word, FUTEX_WAKE_PRIVATE, INT32_MAX);
            return;
        }
        const uint64_t t0 = dade_now_ns();
        dade_futex(&word, FUTEX_WAKE_PRIVATE, INT32_MAX);
        dade_cpu_wc[DADE_WC_WAKES].add(1);
        dade_cpu_wc[DADE_WC_WAKE_NS].add(dade_now_ns() - t0);
    }
}

// Threads computing one task of the current unit each, or 0 outside a task.
static thread_local int dade_cpu_task_nth = 0;
// The chunk counter of the node this thread computes when the node has one
// of its own (in a group), else null: the pool's counter serves.
static thread_local dade_cpu_counter * dade_cpu_task_counter = nullptr;
// The group task this thread computes (0: none) and the last one it took.
static thread_local uint64_t dade_cpu_group_now  = 0;
static thread_local uint64_t dade_cpu_group_last = 0;

uint64_t dade_cpu_group_task(void) {
    return dade_cpu_group_now;
}

// The nodes this thread computes alone, numbered on over its computes with
// a number left out at each compute's start; 0 outside such a compute.
static thread_local bool     dade_cpu_alone      = false;
static thread_local uint64_t dade_cpu_alone_now  = 0;
static thread_local uint64_t dade_cpu_alone_last = 0;

uint64_t dade_cpu_alone_node(void) {
    return dade_cpu_alone_now;
}

static thread_local uint64_t dade_cpu_alone_reach_now = 0;

uint64_t dade_cpu_alone_reach(void) {
    return dade_cpu_alone_reach_now;
}

static thread_local int dade_cpu_place = -1;
static thread_local int dade_cpu_place_wide = -1;

int dade_cpu_thread_place(void) {
    return dade_cpu_place;
}

int dade_cpu_thread_place_wide(void) {
    return dade_cpu_place_wide;
}

void dade_barrier(struct dade_threadpool * tp) {
    const int32_t n = dade_cpu_task_nth > 0 ? dade_cpu_task_nth
                                            : dade_graph_word_n(tp->graph_word.load(std::memory_order_relaxed));
    if (n == 1) {
        return;
    }
    const int32_t g = tp->barrier_generation.load(std::memory_order_relaxed);
    const int32_t a = tp->barrier_arrivals.fetch_add(1, std::memory_order_seq_cst);
    if (a == n - 1) {
        tp->barrier_arrivals.store(0, std::memory_order_relaxed);
        tp->barrier_generation.fetch_add(1, std::memory_order_seq_cst);
        dade_cpu_notify(tp->barrier_generation, tp->barrier_sleepers);
        return;
    }
    dade_call_aside(tp);
    dade_cpu_wait(tp, tp->barrier_generation, tp->barrier_sleepers,
                  [tp, g] { return tp->barrier_generation.load(std::memory_order_acquire) != g; });
}

// The chunk counter of the calling task: its node's own inside a group of
// nodes computed together, else the pool's.
static dade_cpu_counter & dade_cpu_chunk_counter(struct dade_threadpool * tp) {
    return dade_cpu_task_counter ? *dade_cpu_task_counter : tp->chunk_counter;
}

// Presetting the counter starts a new handing out, so the share claims a
// product before left are cleared with it: counted on, they would refuse
// the new product's runs and shares, and its rows would go unwritten. The
// executor clears both at each unit's opening; this is for everyone else
// (the kernels' own presets before their barriers, callers outside it).
void dade_threadpool_chunk_set(struct dade_threadpool * tp, int32_t value) {
    dade_cpu_counter & c = dade_cpu_chunk_counter(tp);
    c.value.store(value, std::memory_order_relaxed);
    c.placed.store(0, std::memory_order_relaxed);
    for (auto & line : c.shares) {
        line.claims.store(0, std::memory_order_relaxed);
    }
}

int32_t dade_threadpool_chunk_add(struct dade_threadpool * tp, int32_t value) {
    return dade_cpu_chunk_counter(tp).value.fetch_add(value, std::memory_order_relaxed);
}

int32_t dade_threadpool_chunk_get(struct dade_threadpool * tp) {
    return dade_cpu_chunk_counter(tp).value.load(std::memory_order_relaxed);
}

int32_t dade_threadpool_share_add(struct dade_threadpool * tp, int share, int32_t value) {
    DADE_ASSERT(share >= 0 && share < DADE_CPU_SHARES);
    return dade_cpu_chunk_counter(tp).shares[share].claims.fetch_add(value, std::memory_order_relaxed);
}

int32_t dade_threadpool_share_get(struct dade_threadpool * tp, int share) {
    DADE_ASSERT(share >= 0 && share < DADE_CPU_SHARES);
    return dade_cpu_chunk_counter(tp).shares[share].claims.load(std::memory_order_relaxed);
}

bool dade_threadpool_place_claim(struct dade_threadpool * tp, int place) {
    DADE_ASSERT(place >= 0 && place < DADE_CPU_PLACES);
    const uint32_t bit = uint32_t(1) << place;
    return (dade_cpu_chunk_counter(tp).placed.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

uint32_t dade_threadpool_places_claimed(struct dade_threadpool * tp) {
    return dade_cpu_chunk_counter(tp).placed.load(std::memory_order_relaxed);
}

bool dade_threadpool_act_shared(struct dade_threadpool * tp) {
    (void) tp;
    return dade_cpu_task_counter != nullptr;
}

int32_t dade_threadpool_act_claim(struct dade_threadpool * tp) {
    return dade_cpu_chunk_counter(tp).act_claims.fetch_add(1, std::memory_order_relaxed);
}

void dade_threadpool_act_done(struct dade_threadpool * tp) {
    // the piece's bytes before the count that lets others read them
    dade_cpu_chunk_counter(tp).act_ready.fetch_add(1, std::memory_order_release);
}

int32_t dade_threadpool_act_ready(struct dade_threadpool * tp) {
    return dade_cpu_chunk_counter(tp).act_ready.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Extra buffer types
// ---------------------------------------------------------------------------

dade::cpu::tensor_traits::~tensor_traits() = default;
dade::cpu::extra_buffer_type::~extra_buffer_type() = default;

#ifdef DADE_USE_CPU_REPACK
// The context of the "CPU_REPACK" buffer type, when that component is part of
// the build.
dade::cpu::extra_buffer_type * dade_repack_extra_context(void);
#endif

dade::cpu::extra_buffer_type * const * dade_cpu_extra_buffer_contexts(int * count) {
#ifdef DADE_USE_CPU_REPACK
    static dade::cpu::extra_buffer_type * const list[] = { dade_repack_extra_context() };
    *count = (int) (sizeof(list) / sizeof(list[0]));
    return list;
#else
    *count = 0;
    return NULL;
#endif
}

// Offers op to the tensor traits of each extra buffer type in turn; true as
// soon as take(traits) accepts it.
template <typename Take> static bool dade_cpu_extra_offer(const struct dade_tensor * op, Take take) {
    int n = 0;
    dade::cpu::extra_buffer_type * const * list = dade_cpu_extra_buffer_contexts(&n);
    for (int i = 0; i < n; ++i) {
        if (list[i] == NULL) {
            continue;
        }
        dade::cpu::tensor_traits * traits = list[i]->get_tensor_traits(op);
        if (traits && take(traits)) {
            return true;
        }
    }
    return false;
}

bool dade_cpu_extra_compute_forward(struct dade_compute_params * params, struct dade_tensor * op) {
    return dade_cpu_extra_offer(op, [&](dade::cpu::tensor_traits * traits) {
        return traits->compute_forward(params, op);
    });
}

bool dade_cpu_extra_work_size(int n_threads, const struct dade_tensor * op, size_t * size) {
    return dade_cpu_extra_offer(op, [&](dade::cpu::tensor_traits * traits) {
        return traits->work_size(n_threads, op, *size);
    });
}

static bool dade_cpu_extra_takes(const struct dade_tensor * op) {
    return dade_cpu_extra_offer(op, [](dade::cpu::tensor_traits *) { return true; });
}

// Phases of a node that an extra buffer type computes (1 when none does).
static int dade_cpu_extra_phases(const struct dade_tensor * op) {
    int phases = 1;
    dade_cpu_extra_offer(op, [&](dade::cpu::tensor_traits * traits) {
        phases = traits->phases(op);
        return true;
    });
    return phases;
}

// ---------------------------------------------------------------------------
// Planning
// ---------------------------------------------------------------------------

int dade_get_n_tasks(const struct dade_tensor * node, int n_threads) {
    if (dade_is_empty(node)) {
        return 1;
    }
    int own_tasks = 0;
    if (dade_cpu_kernel_table.plan_n_tasks && dade_cpu_kernel_table.plan_n_tasks(node, n_threads, &own_tasks)) {
        return own_tasks;
    }
    switch (node->op) {
        case DADE_OP_NONE:
        case DADE_OP_SUB:
        case DADE_OP_SQR:
        case DADE_OP_SQRT:
        case DADE_OP_LOG:
        case DADE_OP_SIN:
        case DADE_OP_COS:
        case DADE_OP_SUM:
        case DADE_OP_SUM_ROWS:
        case DADE_OP_MEAN:
        case DADE_OP_ARGMAX:
        case DADE_OP_REPEAT:
        case DADE_OP_REPEAT_BACK:
        case DADE_OP_SCALE:
        case DADE_OP_SET:
        case DADE_OP_RESHAPE:
        case DADE_OP_VIEW:
        case DADE_OP_PERMUTE:
        case DADE_OP_TRANSPOSE:
        case DADE_OP_GET_ROWS_BACK:
        case DADE_OP_DIAG:
        case DADE_OP_CLAMP:
        case DADE_OP_POOL_1D:
        case DADE_OP_POOL_2D_BACK:
        case DADE_OP_WIN_PART:
        case DADE_OP_WIN_UNPART:
        case DADE_OP_GET_REL_POS:
#if DADE_HAS_OP_SLEEP
        case DADE_OP_SLEEP:
#endif
            return 1;

        case DADE_OP_DUP:
        case DADE_OP_POOL_2D:
        case DADE_OP_LEAKY_RELU:
        case DADE_OP_ADD:
        case DADE_OP_ADD_ID:
#if DADE_HAS_OP_ADD1
        case DADE_OP_ADD1:
#endif
        case DADE_OP_ACC:
        case DADE_OP_MUL:
        case DADE_OP_DIV:
        case DADE_OP_CUMSUM:
        case DADE_OP_COUNT_EQUAL:
        case DADE_OP_CONCAT:
        case DADE_OP_SILU_BACK:
        case DADE_OP_NORM:
        case DADE_OP_RMS_NORM:
        case DADE_OP_RMS_NORM_BACK:
        case DADE_OP_GROUP_NORM:
        case DADE_OP_L2_NORM:
        case DADE_OP_MUL_MAT:
        case DADE_OP_MUL_MAT_ID:
        case DADE_OP_OUT_PROD:
        case DADE_OP_CPY:
        case DADE_OP_CONT:
        case DADE_OP_SET_ROWS:
        case DADE_OP_SOFT_MAX_BACK:
        case DADE_OP_ROPE:
        case DADE_OP_ROPE_BACK:
        case DADE_OP_CONV_TRANSPOSE_1D:
        case DADE_OP_IM2COL:
        case DADE_OP_IM2COL_BACK:
        case DADE_OP_IM2COL_3D:
        case DADE_OP_COL2IM_1D:
        case DADE_OP_CONV_2D:
        case DADE_OP_CONV_3D:
        case DADE_OP_CONV_2D_DW:
        case DADE_OP_CONV_TRANSPOSE_2D:
        case DADE_OP_UPSCALE:
        case DADE_OP_PAD:
        case DADE_OP_PAD_REFLECT_1D:
        case DADE_OP_ROLL:
        case DADE_OP_ARANGE:
        case DADE_OP_TIMESTEP_EMBEDDING:
        case DADE_OP_ARGSORT:
        case DADE_OP_TOP_K:
        case DADE_OP_TRI:
        case DADE_OP_FILL:
        case DADE_OP_FLASH_ATTN_EXT:
        case DADE_OP_FLASH_ATTN_BACK:
        case DADE_OP_SSM_CONV:
        case DADE_OP_SSM_SCAN:
        case DADE_OP_ADD_REL_POS:
        case DADE_OP_SOLVE_TRI:
        case DADE_OP_GATED_DELTA_NET:
#if DADE_HAS_INDEXER_OPS
        case DADE_OP_LIGHTNING_INDEXER:
        case DADE_OP_DSV4_HC_COMB:
        case DADE_OP_DSV4_HC_PRE:
        case DADE_OP_DSV4_HC_POST:
#endif
#if DADE_HAS_OP_TOP_K_MASK
        case DADE_OP_TOP_K_MASK:
        case DADE_OP_BLOCK_SCORES:
#endif
        case DADE_OP_CROSS_ENTROPY_LOSS:
        case DADE_OP_CROSS_ENTROPY_LOSS_BACK:
        case DADE_OP_OPT_STEP_ADAMW:
        case DADE_OP_OPT_STEP_SGD:
        case DADE_OP_GLU:
            return n_threads;

        case DADE_OP_GET_ROWS:
            // many short rows are worth splitting too (the executor's count
            // follows the rows and their values)
            return dade_nelements(node) < 262144 && dade_nelements(node->src[1]) < 256 ? 1 : n_threads;

        case DADE_OP_SOFT_MAX: {
            const int64_t rows = dade_nrows(node->src[0]);
            return rows < n_threads ? (int) rows : n_threads;
        }

        case DADE_OP_RWKV_WKV6:
        case DADE_OP_GATED_LINEAR_ATTN:
        case DADE_OP_RWKV_WKV7: {
            const int64_t ne1 = node->src[1]->ne[1];
            return ne1 < n_threads ? (int) ne1 : n_threads;
        }

        case DADE_OP_MAP_CUSTOM1:
        case DADE_OP_MAP_CUSTOM2:
        case DADE_OP_MAP_CUSTOM3:
        case DADE_OP_CUSTOM: {
            const int32_t k = node->op_params[2];
            if (k == DADE_N_TASKS_MAX) {
                return n_threads;
            }
            return k < n_threads ? k : n_threads;
        }

        case DADE_OP_UNARY:
            switch (dade_get_unary_op(node)) {
                case DADE_UNARY_OP_GELU:
                case DADE_UNARY_OP_GELU_QUICK:
                case DADE_UNARY_OP_SILU:
                case DADE_UNARY_OP_GELU_ERF:
                case DADE_UNARY_OP_XIELU:
                // a libm call per value: the executor's task count follows
                // the node's size
                case DADE_UNARY_OP_TANH:
                case DADE_UNARY_OP_ELU:
                case DADE_UNARY_OP_SIGMOID:
                case DADE_UNARY_OP_EXP:
                case DADE_UNARY_OP_EXPM1:
                case DADE_UNARY_OP_SOFTPLUS:
                    return n_threads;
                case DADE_UNARY_OP_ABS:
                case DADE_UNARY_OP_SGN:
                case DADE_UNARY_OP_NEG:
                case DADE_UNARY_OP_STEP:
                case DADE_UNARY_OP_RELU:
                case DADE_UNARY_OP_HARDSWISH:
                case DADE_UNARY_OP_HARDSIGMOID:
                case DADE_UNARY_OP_FLOOR:
                case DADE_UNARY_OP_CEIL:
                case DADE_UNARY_OP_ROUND:
                case DADE_UNARY_OP_TRUNC:
                    return 1;
                default:
                    DADE_ABORT("fatal error");
            }

        case DADE_OP_COUNT:
            DADE_ABORT("fatal error");

        default:
            fprintf(stderr, "%s: op not implemented: ", "dade_get_n_tasks");
            fprintf(stderr, "%d\n", (int) node->op);
            DADE_ABORT("fatal error");
    }
}

static size_t dade_cpu_tiled_wdata_size(int n_threads, const struct dade_tensor * node) {
    const auto fn = dade_cpu_kernel_table.tiled_wdata_size;
    return fn ? fn(n_threads, node) : 0;
}

static size_t dade_round_up_64(size_t x) {
    return (x + 63) & ~(size_t) 63;
}

static size_t dade_cpu_node_work_size(const struct dade_tensor * node, int n_tasks, int n_threads) {
    const size_t n = (size_t) n_tasks;
    const struct dade_tensor * src0 = node->src[0];
    const struct dade_tensor * src1 = node->src[1];
    const size_t f32 = sizeof(float);

    size_t own_size = 0;
    if (dade_cpu_kernel_table.plan_work_size && dade_cpu_kernel_table.plan_work_size(node, n_tasks, &own_size)) {
        return own_size;
    }
    switch (node->op) {
        case DADE_OP_DUP:
        case DADE_OP_CPY: {
            if (dade_is_quantized(node->type)) {
                return f32 * n * (size_t) node->ne[0];
            }
            if (src0 && src1) {
                const enum dade_type t0 = src0->type, t1 = src1->type;
                if ((t0 == DADE_TYPE_F32 && t1 == DADE_TYPE_I32) || (t0 == DADE_TYPE_I32 && t1 == DADE_TYPE_F32) ||
                    (t0 == DADE_TYPE_F16 && t1 == DADE_TYPE_BF16) || (t0 == DADE_TYPE_BF16 && t1 == DADE_TYPE_F16)) {
                    return f32 * n * (size_t) node->ne[0];
                }
            }
            return 0;
        }
        case DADE_OP_ADD:
        case DADE_OP_ADD_ID:
#if DADE_HAS_OP_ADD1
        case DADE_OP_ADD1:
#endif
            if (dade_is_quantized(src0->type) || dade_type_is_f8_e4m3(src0->type)) {
                return f32 * n * (size_t) src0->ne[0];
            }
            return 0;
        case DADE_OP_ACC:
            if (dade_is_quantized(src0->type)) {
                return f32 * n * (size_t) src1->ne[0];
            }
            return 0;
        case DADE_OP_OUT_PROD:
            if (dade_is_quantized(src0->type) || dade_type_is_f8_e4m3(src0->type) || src0->type == DADE_TYPE_F16) {
                return f32 * n * (size_t) src0->ne[0];
            }
            return 0;
        case DADE_OP_SET_ROWS:
            if ((src0->type == DADE_TYPE_F16 && node->type != DADE_TYPE_F16) ||
                (src0->type == DADE_TYPE_BF16 && node->type != DADE_TYPE_BF16)) {
                return f32 * n * (size_t) src0->ne[0];
            }
            return 0;
        case DADE_OP_SOFT_MAX:
        case DADE_OP_ROPE:
        case DADE_OP_ROPE_BACK:
            return f32 * n * (size_t) node->ne[0];
        case DADE_OP_COUNT_EQUAL:
            return n * dade_type_size(node->type);
        case DADE_OP_TOP_K:
            return f32 * n * (size_t) src0->ne[0];
#if DADE_HAS_OP_TOP_K_MASK
        case DADE_OP_BLOCK_SCORES:
            return dade_ops_block_scores_work(node, (int) n);
#endif
#if DADE_HAS_INDEXER_OPS
        case DADE_OP_LIGHTNING_INDEXER:
            // eight widened keys per thread for the tiled form
            return f32 * n * (8 * (size_t) src1->ne[0] + 64);
#endif
        case DADE_OP_CROSS_ENTROPY_LOSS:
            return dade_type_size(node->type) * n * (size_t) (src0->ne[0] + 1);
        case DADE_OP_MUL_MAT:
            return dade_mul_mat_work_size(node, n_tasks) + dade_cpu_tiled_wdata_size(n_tasks, node);
        case DADE_OP_MUL_MAT_ID: {
            const struct dade_tensor * ids = node->src[2];
            const size_t E = (size_t) (int32_t) src0->ne[2];
            size_t c = dade_mul_mat_src1_conversion_size(node);
            if (c > 0) {
                c += 8;
            }
            const size_t n_ids = (size_t) ids->ne[0] * (size_t) ids->ne[1];
            const size_t general = dade_round_up_64(c + 72 * E + 8 * E * n_ids + 80) +
                                   dade_cpu_tiled_wdata_size(n_tasks, node);
            return std::max(general, dade_mul_mat_id_one_token_work_size(node, n_tasks));
        }
        case DADE_OP_IM2COL_3D:
            return dade_ops_im2col_3d_work(node, int(n));
        case DADE_OP_CONV_2D:
            return dade_ops_conv_2d_work(node, int(n));
        case DADE_OP_CONV_3D:
            return 16777216;
        case DADE_OP_CONV_TRANSPOSE_1D: {
            DADE_ASSERT(node->src[0]->ne[3] == 1);
            DADE_ASSERT(node->src[1]->ne[2] == 1);
            DADE_ASSERT(node->src[1]->ne[3] == 1);
            const size_t k = (size_t) (src0->ne[0] * src0->ne[1] * src0->ne[2]);
            const size_t in = (size_t) (src1->ne[0] * src1->ne[1]);
            if (src0->type == DADE_TYPE_F32 && src1->type == DADE_TYPE_F32) {
                return f32 * (k + in);
            }
            if ((src0->type == DADE_TYPE_F16 || src0->type == DADE_TYPE_BF16) && src1->type == DADE_TYPE_F32) {
                return 2 * k + f32 * in;
            }
            DADE_ABORT("fatal error");
        }
        case DADE_OP_CONV_TRANSPOSE_2D: {
            DADE_ASSERT(node->src[0]->type == DADE_TYPE_F16 || node->src[0]->type == DADE_TYPE_F32);
            DADE_ASSERT(node->src[1]->type == DADE_TYPE_F32);
            return f32 * (size_t) (src1->ne[0] * src1->ne[1] * src1->ne[2] * src1->ne[3]) +
                   dade_type_size(src0->type) * (size_t) (src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3]);
        }
        case DADE_OP_FLASH_ATTN_EXT: {
            const size_t DK = (size_t) node->src[1]->ne[0];
            const size_t DV = (size_t) node->src[2]->ne[0];
            // the key split keeps a record per row and head
            const size_t H  = (size_t) src0->ne[2] * (size_t) (src0->ne[1] <= DADE_FATTN_SPLIT_MAX_ROWS ? src0->ne[1] : 1);
            const size_t a  = f32 * n * (size_t) dade::cpu::attn::tiled_scratch_floats((int64_t) DK, (int64_t) DV);
            const size_t b  = f32 * n * (DK + 2 * DV + (DV + 2) * H);
            return a > b ? a : b;
        }
        case DADE_OP_FLASH_ATTN_BACK: {
            if (src1->type == DADE_TYPE_F32 || src1->type == DADE_TYPE_F16 || src1->type == DADE_TYPE_BF16) {
                const size_t a = (size_t) src0->ne[0];
                const size_t b = ((size_t) src1->ne[1] + 3) & ~(size_t) 3;
                const size_t m = a > b ? a : b;
                // the kernel keeps two rows of m + 16 floats per thread, which
                // is more than 4 m for small heads
                const size_t plain = 4 * f32 * n * m;
                const size_t rows  = 2 * f32 * n * (m + 16);
                return plain > rows ? plain : rows;
            }
            return 0;
        }
        case DADE_OP_GATED_DELTA_NET: {
            const size_t S = (size_t) node->src[2]->ne[0];
            if (node->op_params[0] >= 2) {
                return f32 * n * (S + S * S);
            }
            return f32 * n * S;
        }
        default:
            (void) n_threads;
            return 0;
    }
}

// Requests the records of every node of the graph and of their operands.
// Between two computes of a graph its records lie in the caches of the
// processors that ran its tasks, or were pushed out by the weights that
// streamed through: planning reads each of them, and a walk that waits for
// one miss after the other cost a decode token of 8 layers about 15 us more
// than one that lets them overlap. The empty volatile statement at the end
// keeps the requests: gcc takes a function whose only work is requests for
// one without effects and drops every call to it.
static void dade_cpu_fetch_records(const struct dade_cgraph * cgraph, int first = 0, int end = -1) {
    const auto fetch = [](const struct dade_tensor * t) {
        for (size_t l = 0; l < sizeof(struct dade_tensor); l += 64) {
            __builtin_prefetch((const char *) t + l);
        }
    };
    end = end < 0 ? cgraph->n_nodes : end;
    for (int i = first; i < end; ++i) {
        fetch(cgraph->nodes[i]);
    }
    // the operands' addresses are in the node records requested above
    for (int i = first; i < end; ++i) {
        for (int j = 0; j < DADE_MAX_SRC; ++j) {
            if (cgraph->nodes[i]->src[j] != NULL) {
                fetch(cgraph->nodes[i]->src[j]);
            }
        }
    }
    __asm__ volatile("");
}

struct dade_cplan dade_graph_plan(const struct dade_cgraph * cgraph, int n_threads,
                                  struct dade_threadpool * threadpool) {
    dade_cpu_fetch_records(cgraph);
    if (n_threads <= 0) {
        n_threads = threadpool ? threadpool->thread_count : 4;
    }

    size_t work_size = 0;
    int    max_tasks = 1;

    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct dade_tensor * node = cgraph->nodes[i];
        const int n_tasks = dade_get_n_tasks(node, n_threads);
        if (n_tasks > max_tasks) {
            max_tasks = n_tasks;
        }
        size_t cur = 0;
        if (!dade_cpu_extra_work_size(n_threads, node, &cur)) {
            cur = dade_cpu_node_work_size(node, n_tasks, n_threads);
        }
        if (cur > work_size) {
            work_size = cur;
        }
    }

    if (work_size > 0) {
        work_size += 64 * (size_t) n_threads; // one cache line per thread
    }

    struct dade_cplan plan;
    memset(&plan, 0, sizeof(plan));
    plan.n_threads  = max_tasks < n_threads ? max_tasks : n_threads;
    plan.work_size  = work_size;
    plan.work_data  = NULL;
    plan.threadpool = threadpool;
    return plan;
}

// ---------------------------------------------------------------------------
// Kernel dispatch
// ---------------------------------------------------------------------------

static bool dade_op_is_view(enum dade_op op) {
    return op == DADE_OP_NONE || op == DADE_OP_RESHAPE || op == DADE_OP_VIEW || op == DADE_OP_PERMUTE ||
           op == DADE_OP_TRANSPOSE;
}

bool dade_cpu_node_has_kernel(const struct dade_tensor * node, bool use_ref) {
    if (dade_op_is_view(node->op)) {
        return true;
    }
    if (node->op < 0 || node->op >= DADE_OP_COUNT || dade_cpu_kernel_table.forward[node->op] == NULL) {
        return false;
    }
    const auto takes = dade_cpu_kernel_table.takes[node->op];
    return takes == NULL || takes(node, use_ref);
}

static void dade_compute_forward(struct dade_compute_params * params, struct dade_tensor * node) {
    if (dade_op_is_view(node->op)) {
        return;
    }
    if (node->op >= DADE_OP_COUNT || dade_cpu_kernel_table.forward[node->op] == NULL) {
        // nodes without a kernel are refused before any thread starts
        DADE_ABORT("fatal error");
    }
    dade_cpu_kernel_table.forward[node->op](params, node);
}

// How often the graph uses node t's result (-1: the graph does not know t).
static int32_t dade_cpu_use_count(const struct dade_cgraph * cgraph, const struct dade_tensor * t) {
    const size_t slot = dade_hash_find(&cgraph->visited_hash_set, t);
    return slot != DADE_HASHSET_FULL && dade_bitset_get(cgraph->visited_hash_set.used, slot) ? cgraph->use_counts[slot]
                                                                                             : -1;
}

static bool dade_cpu_used_once(const struct dade_cgraph * cgraph, const struct dade_tensor * t) {
    return dade_cpu_use_count(cgraph, t) == 1;
}

bool dade_cpu_can_fuse_rms_norm_mul(const struct dade_cgraph * cgraph, int i) {
    if (i + 1 >= cgraph->n_nodes) {
        return false;
    }
    struct dade_tensor * r = cgraph->nodes[i];
    struct dade_tensor * m = cgraph->nodes[i + 1];
    if (r->op != DADE_OP_RMS_NORM) {
        return false;
    }
    if (!dade_cpu_used_once(cgraph, r)) {
        return false;
    }
    if ((r->flags & DADE_TENSOR_FLAG_OUTPUT) || r->view_src != NULL) {
        return false;
    }
    if (m->op != DADE_OP_MUL || !(m->flags & DADE_TENSOR_FLAG_COMPUTE)) {
        return false;
    }
    if (m->src[0] != r && m->src[1] != r) {
        return false;
    }
    if (!dade_are_same_shape(m, r)) {
        return false;
    }
    const struct dade_tensor * other = m->src[0] == r ? m->src[1] : m->src[0];
    if (r->src[0]->type != DADE_TYPE_F32 || m->type != DADE_TYPE_F32 || other->type != DADE_TYPE_F32) {
        return false;
    }
    return other->ne[0] == r->ne[0] && other->nb[0] == sizeof(float);
}

// ---------------------------------------------------------------------------
// Computation
// ---------------------------------------------------------------------------

// Whether node i is a MUL_MAT whose one reader is the SOFT_MAX at i + 1
// and the kernels take the pair.
static bool dade_cpu_can_fuse_mul_mat_soft_max(const struct dade_cgraph * cgraph, int i) {
    if (i + 1 >= cgraph->n_nodes) {
        return false;
    }
    const struct dade_tensor * mm = cgraph->nodes[i];
    const struct dade_tensor * sm = cgraph->nodes[i + 1];
    if (mm->op != DADE_OP_MUL_MAT || sm->op != DADE_OP_SOFT_MAX || sm->src[0] != mm ||
        !(sm->flags & DADE_TENSOR_FLAG_COMPUTE)) {
        return false;
    }
    if ((mm->flags & DADE_TENSOR_FLAG_OUTPUT) || mm->view_src != NULL || dade_cpu_extra_takes(mm) ||
        dade_cpu_extra_takes(sm)) {
        return false;
    }
    if (!dade_cpu_used_once(cgraph, mm)) {
        return false;
    }
    return dade_cpu_kernel_table.mul_mat_soft_max_takes(mm, sm);
}

static bool dade_cpu_can_fuse_mul_mat_add(const struct dade_cgraph * cgraph, int i);
static bool dade_cpu_sum_reader_at(const struct dade_cgraph * cgraph, int i);

// Whether the loop computes node i together with node i + 1 as a fused
// pair: RMS_NORM and MUL, MUL_MAT and SOFT_MAX, or MUL_MAT and ADD.
//
// An abort callback is asked after every node, and the norm with its
// multiplication counts as one node there. The product's pairs would leave
// out the look between the product and its reader: a callback that stops
// the graph after the product would find the second node computed too (and
// a product whose result the pair never writes). With an abort callback
// they run as two nodes.
static bool dade_cpu_fuses_at(const struct dade_cgraph * graph, int i, bool use_ref, bool abort) {
    const struct dade_tensor * node = graph->nodes[i];
    if (dade_cpu_disable_fusion || use_ref) {
        return false;
    }
    if (node->op == DADE_OP_RMS_NORM) {
        return dade_cpu_kernel_table.rms_norm_mul_fused != NULL && dade_cpu_can_fuse_rms_norm_mul(graph, i);
    }
    if (node->op != DADE_OP_MUL_MAT || abort) {
        return false;
    }
    return (dade_cpu_kernel_table.mul_mat_soft_max_fused != NULL &&
            dade_cpu_kernel_table.mul_mat_soft_max_takes != NULL && dade_cpu_can_fuse_mul_mat_soft_max(graph, i)) ||
           dade_cpu_can_fuse_mul_mat_add(graph, i);
}

// The fusion bits of node i: DADE_CPU_NODE_FUSED where it fuses with the
// node after it, and DADE_CPU_NODE_FUSED_TWO besides where that pair is a
// product and its sum whose one reader rides along too.
static uint8_t dade_cpu_fusion_bits(const struct dade_cgraph * graph, int i, bool use_ref, bool abort) {
    if (!dade_cpu_fuses_at(graph, i, use_ref, abort)) {
        return 0;
    }
    const bool two = graph->nodes[i]->op == DADE_OP_MUL_MAT && graph->nodes[i + 1]->op == DADE_OP_ADD &&
                     dade_cpu_sum_reader_at(graph, i);
    return DADE_CPU_NODE_FUSED | (two ? DADE_CPU_NODE_FUSED_TWO : 0);
}

// The places after a node that its fused kernel computes with it.
static inline int dade_cpu_fused_after(uint8_t info) {
    return !(info & DADE_CPU_NODE_FUSED) ? 0 : (info & DADE_CPU_NODE_FUSED_TWO) ? 2 : 1;
}

// Work of a row that a copy writes far from its other rows.
static const int64_t DADE_ROW_APART_WORK = 1 << 15;
// Work of a row that a copy or a concatenation moves on its own, however
// short: its addresses and a move of a few bytes, often from a line another
// thread wrote (a convolution's window of a decoded token is thousands of
// rows of four elements).
static const int64_t DADE_ROW_WORK = 256;

// Work per element of a unary operator. The element-wise ones of a libm
// call per value (an exponential, a hyperbolic tangent) take a thread some
// 5 to 20 ns a value, tens of times an element of the vectorised operators:
// a gate's tanh over a few thousand values is then worth splitting, as is
// one over a single long row (the kernel cuts a row among the tasks when it
// has fewer rows than tasks).
static int64_t dade_cpu_unary_element_work(enum dade_unary_op op) {
    switch (op) {
        case DADE_UNARY_OP_TANH:
            return 512;
        case DADE_UNARY_OP_ELU:
        case DADE_UNARY_OP_EXPM1:
        case DADE_UNARY_OP_XIELU:
            return 256;
        // softplus's exponential and logarithm are spelled out with a vector
        // row form: about 3.5 ns a value, near the vectorised sigmoid's cost
        case DADE_UNARY_OP_SIGMOID:
        case DADE_UNARY_OP_EXP:
        case DADE_UNARY_OP_SOFTPLUS:
            return 128;
        // a table lookup a value, whose lines the products between two
        // GELUs have pushed out of the caches: a decoded token's 3,072
        // values took one thread 4.6-5.4 us on 4 threads, four tasks 2.2-2.3
        case DADE_UNARY_OP_GELU:
            return 160;
        default:
            return 16;
    }
}

// Work of a node for the task count, in about the time of one multiply-add
// of a matrix product, or -1 when its task count must stay the thread count
// (its result depends on the split, or it is unknown).
static int64_t dade_cpu_task_work(const struct dade_tensor * node) {
    const int64_t n = dade_nelements(node);
    switch (node->op) {
        case DADE_OP_MUL_MAT: {
            // a product of few rows is bound by reading the weights, which
            // takes a thread about as long per byte as a few multiply-adds
            const struct dade_tensor * a = node->src[0];
            const int64_t macs = a->ne[0] * a->ne[1] * dade_nrows(node->src[1]);
            const int64_t read = 4 * (int64_t) dade_nbytes(a);
            const int64_t work = macs > read ? macs : read;
            // results computed one by one cost about a moved row each: a
            // mix of five stacked vectors of 1,024 by four queries' weights
            // takes one thread some 35 microseconds, not the 2 of its terms
            const int64_t results = dade_mul_mat_short_rows_by_results(node) ? DADE_ROW_WORK * n : 0;
            return results > work ? results : work;
        }
        case DADE_OP_SET_ROWS:
            // the rows stored, not the tensor they are stored into
            return 4 * dade_nelements(node->src[0]);
        case DADE_OP_ROPE:
            // the rows come from the product that just wrote them, a line
            // from each of the threads: a decoded token's 32 query heads
            // of 64 took one thread 3.0 us at 15 threads, where five tasks
            // rotate them and the key heads beside them in 2.8 us together
            // (the two were 3.0 and 0.9 apart)
            return 256 * n;
        case DADE_OP_CPY:
        case DADE_OP_DUP:
        case DADE_OP_CONT: {
            // a row written far from the others waits for its lines: a
            // decoded token's rows into a cache take one thread a fraction
            // of a microsecond each, whatever their few elements; a copy
            // between two dense tensors is one move, whatever its rows
            const bool dense = dade_is_contiguous(node->src[0]) && dade_is_contiguous(node);
            return 4 * n + DADE_ROW_APART_WORK * dade_ops_cpy_rows_apart(node) +
                   (dense ? 0 : DADE_ROW_WORK * dade_nrows(node->src[0]));
        }
        case DADE_OP_CONCAT:
            return 4 * n + DADE_ROW_WORK * dade_nrows(node);
        case DADE_OP_ADD:
        case DADE_OP_SUB:
        case DADE_OP_MUL:
        case DADE_OP_DIV:
        case DADE_OP_SCALE:
            return 4 * n;
        case DADE_OP_GET_ROWS:
            // each gathered row has its own addresses, however short (a
            // relative bias of one value per row is thousands of rows)
            return 4 * n + DADE_ROW_WORK * dade_nelements(node->src[1]);
        case DADE_OP_NORM:
        case DADE_OP_RMS_NORM:
        case DADE_OP_L2_NORM:
        case DADE_OP_SOFT_MAX:
            return 8 * n;
        case DADE_OP_UNARY:
            return dade_cpu_unary_element_work(dade_get_unary_op(node)) * n;
        case DADE_OP_ARANGE:
            return 4 * n;
        case DADE_OP_ARGSORT:
            // a sort of each row: about log2 of its length compares per value
            return 16 * n * (64 - __builtin_clzll((uint64_t) node->ne[0] | 1));
        case DADE_OP_SSM_CONV:
            // each channel's window by its taps: a multiply-add per value read
            return 4 * dade_nelements(node->src[0]) * (node->src[1] ? node->src[1]->ne[0] : 1);
#if DADE_HAS_INDEXER_OPS
        case DADE_OP_DSV4_HC_COMB:
            // a few dozen Sinkhorn steps over each token's 4 x 4 matrix, one
            // after the other
            return 32768 * dade_nrows(node->src[0]);
        // the streams were written by other threads just before: each value
        // read waits for its line about as long as two multiply-adds
        case DADE_OP_DSV4_HC_PRE:
            // a multiply-add per stream value read
            return 8 * dade_nelements(node->src[0]);
        case DADE_OP_DSV4_HC_POST:
            // each stream value written: the layer output's multiply and a
            // multiply-add per residual stream
            return 8 * n * (1 + node->ne[1]);
#endif
        case DADE_OP_GLU:
            // an exponential and a division per element of two operands,
            // which the product before wrote a line from each thread: a
            // decoded token's gate of 5,632 took 3.3 us on four tasks at 15
            // threads, 2.4 on fourteen
            return 320 * n;
        case DADE_OP_FLASH_ATTN_EXT:
            // a decoded row over a short cache is a few microseconds: more
            // tasks only cost their hand-over (the long caches' key split
            // keeps every thread, its merge follows the count)
            return dade_cpu_kernel_table.flash_attn_ext_work ? dade_cpu_kernel_table.flash_attn_ext_work(node) : -1;
        default:
            return -1;
    }
}

// One task's worth of work: a few microseconds.
static const int64_t DADE_TASK_WORK = 1 << 17;

// ---------------------------------------------------------------------------
// Barriers the executor can leave out
//
// The element-wise binary kernels (ADD, SUB, MUL, DIV on f32, f16 and bf16
// operands) give every thread the same rows of a node of a given shape: row
// r goes to thread r / ceil(rows / nth). When such a node reads the previous
// such node of the same shape, unbroadcast, each thread reads only rows it
// wrote itself, so no thread needs to wait for the others in between. A run
// of such nodes therefore shares one barrier, as long as no node of the run
// writes memory that another node of the run reads or writes otherwise.
// Nodes of one task each gain nothing from this (the thread that finishes
// one takes the next anyway) and are not looked at.
// ---------------------------------------------------------------------------

static bool dade_cpu_same_rows_kernel(const struct dade_tensor * node, uint8_t info) {
    switch (node->op) {
        case DADE_OP_ADD:
        case DADE_OP_SUB:
        case DADE_OP_MUL:
        case DADE_OP_DIV:
            break;
        default:
            return false;
    }
    const enum dade_type t = node->src[0]->type;
    if (t != DADE_TYPE_F32 && t != DADE_TYPE_F16 && t != DADE_TYPE_BF16) {
        return false;
    }
    return !(info & (DADE_CPU_NODE_EMPTY | DADE_CPU_NODE_EXTRA));
}

struct dade_cpu_span {
    const char * lo;
    const char * hi;
};

static dade_cpu_span dade_cpu_span_of(const struct dade_tensor * t) {
    const char * p = (const char *) t->data;
    return { p, p + dade_nbytes(t) };
}

static bool dade_cpu_spans_meet(dade_cpu_span a, dade_cpu_span b) {
    return a.lo < b.hi && b.lo < a.hi;
}

// Whether node i is a product whose one reader is the ADD at i + 1, which
// the product's tasks may then make on the blocks they write
// (dade_cpu_sum_after): a repacked product of one phase (its driver writes
// every block through one function, which adds it) or a product of one f32
// row by f16 or f32 weights that the general route's rows form computes
// (dade_mul_mat_sum_after_takes: each chunk's results go through one call,
// which adds them), the sum of two packed
// F32 tensors of one shape (no broadcast, the ADD kernel's own row
// function), and memory that lets each task add its blocks alone: the sum
// lies on the product or on the other operand exactly, or apart from both,
// and apart from the product's operands (another task may still read
// them); the other operand lies apart from the product.
static bool dade_cpu_can_fuse_mul_mat_add(const struct dade_cgraph * cgraph, int i) {
    if (i + 1 >= cgraph->n_nodes) {
        return false;
    }
    const struct dade_tensor * mm = cgraph->nodes[i];
    const struct dade_tensor * ad = cgraph->nodes[i + 1];
    if (mm->op != DADE_OP_MUL_MAT || ad->op != DADE_OP_ADD || !(ad->flags & DADE_TENSOR_FLAG_COMPUTE) ||
        (ad->src[0] == mm) == (ad->src[1] == mm)) {
        return false;
    }
    if ((mm->flags & DADE_TENSOR_FLAG_OUTPUT) || mm->view_src != NULL || dade_is_empty(mm) ||
        !dade_cpu_used_once(cgraph, mm)) {
        return false;
    }
    if (dade_cpu_kernel_table.forward[DADE_OP_ADD] != dade_compute_forward_add ||
        (dade_cpu_kernel_table.takes[DADE_OP_ADD] != NULL && !dade_cpu_kernel_table.takes[DADE_OP_ADD](ad, false))) {
        return false;
    }
    const struct dade_tensor * other = ad->src[0] == mm ? ad->src[1] : ad->src[0];
    for (const struct dade_tensor * t : { mm, ad, other }) {
        if (t->type != DADE_TYPE_F32 || !dade_is_contiguous(t) || !dade_are_same_shape(t, mm) || t->data == NULL) {
            return false;
        }
    }
    if (mm->src[0]->data == NULL || mm->src[1]->data == NULL) {
        return false;
    }
    if (dade_cpu_extra_takes(mm) ? dade_cpu_extra_phases(mm) != 1
                                 : dade_cpu_kernel_table.forward[DADE_OP_MUL_MAT] != dade_compute_forward_mul_mat ||
                                       !dade_mul_mat_sum_after_takes(mm)) {
        return false;
    }
    const dade_cpu_span s = dade_cpu_span_of(ad), p = dade_cpu_span_of(mm), o = dade_cpu_span_of(other);
    const auto on_or_apart = [&](dade_cpu_span t) {
        return (s.lo == t.lo && s.hi == t.hi) || !dade_cpu_spans_meet(s, t);
    };
    return on_or_apart(p) && on_or_apart(o) && !dade_cpu_spans_meet(o, p) &&
           !dade_cpu_spans_meet(s, dade_cpu_span_of(mm->src[0])) && !dade_cpu_spans_meet(s, dade_cpu_span_of(mm->src[1]));
}

// Whether the sum of the fused product at i and its ADD at i + 1 has one
// reader, right after it at i + 2, that the product's tasks may make on the
// elements they add (dade_cpu_product_sum's then): an ADD of the sum and a
// packed F32 tensor of its shape (a residual after a bias) or an f32 GELU of
// it (the activation after an up product's bias), each an element-wise row
// function of its kernel, so the same bits on any piece of a row. The sum is
// no output and has no other reader, and each task may make its elements
// alone: the reader's result and its other operand lie exactly on, or apart
// from, each of the product, the sum and the sum's other operand, and the
// result apart from the product's operands (another task may still read them).
static bool dade_cpu_sum_reader_at(const struct dade_cgraph * cgraph, int i) {
    if (i + 2 >= cgraph->n_nodes) {
        return false;
    }
    const struct dade_tensor * mm = cgraph->nodes[i];
    const struct dade_tensor * ad = cgraph->nodes[i + 1];
    const struct dade_tensor * rd = cgraph->nodes[i + 2];
    if (!(rd->flags & DADE_TENSOR_FLAG_COMPUTE) || (ad->flags & DADE_TENSOR_FLAG_OUTPUT) || ad->view_src != NULL ||
        dade_is_empty(rd) || !dade_cpu_used_once(cgraph, ad)) {
        return false;
    }
    const dade_cpu_kernels & k     = dade_cpu_kernel_table;
    const struct dade_tensor * other = NULL;
    if (rd->op == DADE_OP_ADD) {
        if ((rd->src[0] == ad) == (rd->src[1] == ad) || k.forward[DADE_OP_ADD] != dade_compute_forward_add ||
            (k.takes[DADE_OP_ADD] != NULL && !k.takes[DADE_OP_ADD](rd, false))) {
            return false;
        }
        other = rd->src[0] == ad ? rd->src[1] : rd->src[0];
        if (other->type != DADE_TYPE_F32 || !dade_is_contiguous(other) || !dade_are_same_shape(other, ad) ||
            other->data == NULL) {
            return false;
        }
    } else if (rd->op == DADE_OP_UNARY && dade_get_unary_op(rd) == DADE_UNARY_OP_GELU) {
        if (rd->src[0] != ad || k.forward[DADE_OP_UNARY] != dade_compute_forward_unary ||
            (k.takes[DADE_OP_UNARY] != NULL && !k.takes[DADE_OP_UNARY](rd, false))) {
            return false;
        }
    } else {
        return false;
    }
    if (rd->type != DADE_TYPE_F32 || !dade_is_contiguous(rd) || !dade_are_same_shape(rd, ad) || rd->data == NULL) {
        return false;
    }
    const struct dade_tensor * ad_other = ad->src[0] == mm ? ad->src[1] : ad->src[0];
    const dade_cpu_span        r        = dade_cpu_span_of(rd);
    const auto on_or_apart = [](dade_cpu_span a, dade_cpu_span b) {
        return (a.lo == b.lo && a.hi == b.hi) || !dade_cpu_spans_meet(a, b);
    };
    for (const struct dade_tensor * t : { mm, ad, ad_other }) {
        const dade_cpu_span ts = dade_cpu_span_of(t);
        if (!on_or_apart(r, ts) || (other != NULL && !on_or_apart(dade_cpu_span_of(other), ts))) {
            return false;
        }
    }
    return !dade_cpu_spans_meet(r, dade_cpu_span_of(mm->src[0])) && !dade_cpu_spans_meet(r, dade_cpu_span_of(mm->src[1]));
}

// Whether the fused RMS_NORM at place i (with its MUL at i + 1) of one row
// is better made by its readers: every use of the MUL's result is the
// activation of a repacked product of one phase (each of whose tasks then
// norms the row into a copy of its own as it would quantise it), the row is
// short enough for such a copy, the result is no output, and no node from
// the pair up to its last reader writes over the norm's source or weight.
// The readers' units then read the source and the weight in place of the
// result (dade_cpu_group_mem), and the pair has no unit of one task before
// them. Gives the readers their norm in job->node_norm when it holds.
static bool dade_cpu_norm_carried(struct dade_cpu_job * job, const struct dade_cgraph * graph, int i) {
    const struct dade_tensor * r = graph->nodes[i];
    const struct dade_tensor * m = graph->nodes[i + 1];
    if (r->op != DADE_OP_RMS_NORM || (job->node_info[(size_t) i] & (DADE_CPU_NODE_FUSED | DADE_CPU_NODE_EMPTY)) !=
                                         DADE_CPU_NODE_FUSED) {
        return false;
    }
    const struct dade_tensor * x = r->src[0];
    const struct dade_tensor * w = m->src[0] == r ? m->src[1] : m->src[0];
    if ((m->flags & DADE_TENSOR_FLAG_OUTPUT) || m->view_src != NULL || m->type != DADE_TYPE_F32 ||
        !dade_is_contiguous(m) || dade_nrows(m) != 1 || m->ne[0] > DADE_CPU_CARRIED_NORM_MAX || x->data == NULL ||
        w->data == NULL || !dade_is_contiguous(x) || !dade_is_contiguous(w) || dade_nrows(w) != 1) {
        return false;
    }
    const int32_t uses = dade_cpu_use_count(graph, m);
    int32_t       met  = 0;
    int           last = -1;
    for (int j = i + 2; j < graph->n_nodes && met < uses; ++j) {
        const struct dade_tensor * node = graph->nodes[j];
        for (int k = 0; k < DADE_MAX_SRC; ++k) {
            if (node->src[k] == NULL || (node->src[k] != m && node->src[k]->view_src != m)) {
                continue;
            }
            const uint8_t info = job->node_info[(size_t) j];
            if (node->op != DADE_OP_MUL_MAT || k != 1 || node->src[1] != m || node->src[0] == m ||
                (info & (DADE_CPU_NODE_EXTRA | DADE_CPU_NODE_EMPTY)) != DADE_CPU_NODE_EXTRA ||
                dade_cpu_extra_phases(node) != 1) {
                return false;
            }
            ++met;
            last = j;
        }
    }
    if (met < 1 || met != uses) {
        return false;
    }
    const dade_cpu_span xs = dade_cpu_span_of(x), ws = dade_cpu_span_of(w);
    for (int j = i + 2; j <= last; ++j) {
        const struct dade_tensor * node = graph->nodes[j];
        if ((job->node_info[(size_t) j] & DADE_CPU_NODE_COMPUTED) &&
            (node->data == NULL || dade_cpu_spans_meet(dade_cpu_span_of(node), xs) ||
             dade_cpu_spans_meet(dade_cpu_span_of(node), ws))) {
            return false;
        }
    }
    for (int j = i + 2; j <= last; ++j) {
        if (graph->nodes[j]->src[1] == m && graph->nodes[j]->op == DADE_OP_MUL_MAT) {
            job->node_norm[(size_t) j] = i;
        }
    }
    return true;
}

// A run of nodes of one shape computed without a barrier between them, with
// the memory each node writes and reads.
struct dade_cpu_run {
    static const int MAX = 32;
    struct entry {
        const struct dade_tensor * node;
        dade_cpu_span              out, in0, in1;
    };
    entry e[MAX];
    int   n = 0;

    // node may follow the run without a barrier in between
    bool admits(const struct dade_tensor * node, const entry & c) const {
        if (n == 0 || n == MAX || !dade_are_same_shape(e[0].node, node)) {
            return false; // nothing to join, or another row split
        }
        for (int k = 0; k < n; ++k) {
            const entry & r = e[k];
            // a thread may still read or write what node writes
            if (dade_cpu_spans_meet(c.out, r.out) || dade_cpu_spans_meet(c.out, r.in0) ||
                dade_cpu_spans_meet(c.out, r.in1)) {
                return false;
            }
            // an operand written in the run is that node itself, of the same
            // shape as node, so that each thread reads its own rows
            if ((node->src[0] != r.node && dade_cpu_spans_meet(c.in0, r.out)) ||
                (node->src[1] != r.node && dade_cpu_spans_meet(c.in1, r.out)) ||
                (node->src[1] == r.node && !dade_are_same_shape(r.node, node))) {
                return false;
            }
        }
        return true;
    }
};

// ---------------------------------------------------------------------------
// Units of tasks
//
// A unit is a node, a fused pair or a run of row-for-row nodes (which needs
// no barrier inside). Its nth tasks are not tied to threads: whichever
// thread is free takes the next task, so a thread that lost its processor
// holds up only a task it already took, never the others' progress. A kernel
// that meets its own barriers inside a node still meets them with nth
// threads: a thread takes one task at a time, and no thread can finish a
// task of such a node before all its tasks are taken.
//
// Small nodes of operators whose results do not depend on how their rows or
// columns are split among tasks get fewer tasks than threads (down to one):
// moving their few bytes between processors costs more than it saves.
// ---------------------------------------------------------------------------

// node_work holds dade_cpu_task_work of every computed node at positions
// first..last of the job's order. A unit of one node (or a run, or a fused
// pair) takes the count of its largest node; a group of independent nodes
// (summed) the count of their work together: each of its tasks computes a
// share of every node, so six products of a few tasks each keep every
// thread busy instead of the few threads that one of them would.
static int dade_cpu_unit_nth(const struct dade_cpu_job * job, int first, int last, int n_threads,
                             bool summed = false) {
    const int64_t * node_work = job->node_work.data();
    int64_t         work      = 0;
    for (int p = first; p <= last; ++p) {
        const int                  i    = job->order[(size_t) p];
        const struct dade_tensor * node = job->graph->nodes[i];
        if ((job->node_info[(size_t) i] & (DADE_CPU_NODE_COMPUTED | DADE_CPU_NODE_EMPTY)) != DADE_CPU_NODE_COMPUTED) {
            continue;
        }
        // a node of one task by its own count does its work at ith 0 (asked
        // only when it matters: work of one task or less counts as none)
        int64_t w = node_work[i];
        if ((w < 0 || w > DADE_TASK_WORK) && dade_get_n_tasks(node, n_threads) == 1) {
            w = 0;
        }
        if (w < 0) {
            return n_threads;
        }
        work = summed ? work + w : w > work ? w : work;
    }
    const int64_t nth = (work + DADE_TASK_WORK - 1) / DADE_TASK_WORK;
    return nth < 1 ? 1 : nth > n_threads ? n_threads : (int) nth;
}

// Phases of a node: a kernel with several computes them one call each, so
// that the barrier between them becomes the border of two units.
static int dade_cpu_node_phases(const struct dade_tensor * node, uint8_t info) {
    if (node->op == DADE_OP_MUL_MAT && (info & (DADE_CPU_NODE_EMPTY | DADE_CPU_NODE_EXTRA)) == DADE_CPU_NODE_EXTRA) {
        return dade_cpu_extra_phases(node);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Groups of independent nodes
//
// A unit may follow the one before it without a barrier in between when no
// node of either reads or writes memory that a node of the other writes:
// the two become one unit (a group), each task computing its share of every
// node in turn. A thread that finishes its share of one product then goes on
// to the next product instead of waiting for the slowest share, and a small
// node (a row copied into a cache) rides along with a product instead of
// holding every thread for itself. Each node of a group counts its chunks on
// a counter of its own and has a slice of the work buffer to itself, so the
// nodes' kernels run exactly as they would alone: the results are the same
// bits. Only operators whose kernels touch nothing but their operands, their
// result, the work buffer, the chunk counter and the barrier are grouped.
// ---------------------------------------------------------------------------

static bool dade_cpu_groupable_op(const struct dade_tensor * node) {
    switch (node->op) {
        case DADE_OP_MUL_MAT:
        case DADE_OP_CPY:
        case DADE_OP_DUP:
        case DADE_OP_CONT:
        case DADE_OP_ADD:
        case DADE_OP_SUB:
        case DADE_OP_MUL:
        case DADE_OP_DIV:
        case DADE_OP_SCALE:
        case DADE_OP_NORM:
        case DADE_OP_RMS_NORM:
        case DADE_OP_GLU:
        case DADE_OP_UNARY:
        case DADE_OP_ROPE:
        case DADE_OP_GET_ROWS:
        case DADE_OP_SET_ROWS:
        case DADE_OP_SOFT_MAX:
            return true;
        default:
            return false;
    }
}

// A node that extra traits take may join a group when it is a product of
// one phase: a repacked product then touches only its operands, its result,
// its slice of the work buffer (or the thread's own copy of its
// activations) and its chunk counter. The decode products that read one normed
// row (value and query, gate and up) then share a unit, and the copy of a
// key into the cache rides along with the next product instead of holding
// every thread for itself.
static bool dade_cpu_extra_groupable(const struct dade_tensor * node, uint8_t info) {
    return node->op == DADE_OP_MUL_MAT && dade_cpu_node_phases(node, info) == 1;
}

// Work buffer bytes node needs as planned, with a cache line per thread for
// kernels that pad their per-thread rows (the plan reserves the same).
static size_t dade_cpu_node_slice(const struct dade_tensor * node, int n_threads) {
    size_t ws = 0;
    if (!dade_cpu_extra_work_size(n_threads, node, &ws)) {
        ws = dade_cpu_node_work_size(node, dade_get_n_tasks(node, n_threads), n_threads);
    }
    return ws == 0 ? 0 : dade_round_up_64(ws + 64 * (size_t) n_threads);
}

// The memory the computed nodes at positions first..last of the job's order
// write and read.
struct dade_cpu_group_mem {
    static const int MAX = 2 * DADE_CPU_GROUP_MAX * (DADE_MAX_SRC + 2);
    dade_cpu_span out[2 * DADE_CPU_GROUP_MAX];
    dade_cpu_span in[MAX];
    int           n_out = 0, n_in = 0;
    int           n_nodes = 0; // kernel calls (a fused pair is one)

    // false when a node of the range may not be grouped
    bool collect(const struct dade_cpu_job * job, int first, int last) {
        for (int p = first; p <= last; ++p) {
            const int     i    = job->order[(size_t) p];
            const uint8_t info = job->node_info[(size_t) i];
            if (!(info & DADE_CPU_NODE_COMPUTED)) {
                continue;
            }
            const int fused = dade_cpu_fused_after(info);
            // a chain's nodes read each other's rows: its tasks may not share them out
            if (n_nodes == DADE_CPU_GROUP_MAX || (!job->node_in_run.empty() && job->node_in_run[(size_t) i] == 2)) {
                return false;
            }
            ++n_nodes;
            for (int k = 0; k <= fused; ++k) {
                const struct dade_tensor * t = job->graph->nodes[i + k];
                const uint8_t tinfo = job->node_info[(size_t) (i + k)];
                if (!dade_cpu_groupable_op(t) || t->data == NULL ||
                    ((tinfo & DADE_CPU_NODE_EXTRA) && !dade_cpu_extra_groupable(t, tinfo))) {
                    return false;
                }
                out[n_out++] = dade_cpu_span_of(t);
                // a product that norms its row itself reads the norm's
                // operands, not its activation
                const int32_t norm = job->node_norm.empty() ? -1 : job->node_norm[(size_t) (i + k)];
                const struct dade_tensor * const carried[2] = {
                    norm >= 0 ? job->graph->nodes[norm]->src[0] : NULL,
                    norm >= 0 ? job->graph->nodes[norm + 1]->src[job->graph->nodes[norm + 1]->src[0] ==
                                                                  job->graph->nodes[norm]] : NULL };
                for (int j = 0; j < DADE_MAX_SRC + 2; ++j) {
                    const struct dade_tensor * src = j < DADE_MAX_SRC ? t->src[j] : carried[j - DADE_MAX_SRC];
                    if (src == NULL) {
                        continue;
                    }
                    if (src->data == NULL || n_in == MAX) {
                        return false;
                    }
                    in[n_in++] = dade_cpu_span_of(src);
                }
            }
            p += fused; // a fused pair (or three) keeps its places side by side
        }
        return true;
    }

    // neither range writes what the other reads or writes
    bool independent_of(const dade_cpu_group_mem & o) const {
        for (int a = 0; a < n_out; ++a) {
            for (int b = 0; b < o.n_out; ++b) {
                if (dade_cpu_spans_meet(out[a], o.out[b])) {
                    return false;
                }
            }
            for (int b = 0; b < o.n_in; ++b) {
                if (dade_cpu_spans_meet(out[a], o.in[b])) {
                    return false;
                }
            }
        }
        for (int a = 0; a < n_in; ++a) {
            for (int b = 0; b < o.n_out; ++b) {
                if (dade_cpu_spans_meet(in[a], o.out[b])) {
                    return false;
                }
            }
        }
        return true;
    }
};

// Gives the computed nodes at positions first..last their chunk counters
// and work buffer slices as one group; false, changing nothing (a group
// that fails to take in more nodes stays as it was), when their slices do
// not fit in the plan's work buffer together.
static bool dade_cpu_place_group(struct dade_cpu_job * job, const struct dade_cgraph * graph, int first, int last,
                                 int n_threads) {
    size_t sizes[2 * DADE_CPU_GROUP_MAX];
    int    n   = 0;
    size_t off = 0;
    for (int pass = 0; pass < 2; ++pass) {
        off = 0;
        n   = 0;
        for (int p = first; p <= last; ++p) {
            const int     i    = job->order[(size_t) p];
            const uint8_t info = job->node_info[(size_t) i];
            if (!(info & DADE_CPU_NODE_COMPUTED)) {
                continue;
            }
            if (pass == 0) {
                sizes[n] = dade_cpu_node_slice(graph->nodes[i], n_threads);
                if (sizes[n] > job->work_size || off > job->work_size - sizes[n]) {
                    return false;
                }
            } else {
                job->node_slot[(size_t) i]      = n;
                job->node_wdata_off[(size_t) i] = sizes[n] > 0 ? off : 0;
                job->node_wsize[(size_t) i]     = sizes[n];
            }
            off += sizes[n++];
            p += dade_cpu_fused_after(info);
        }
    }
    return true;
}

// Whether the units of positions a_first..a_last and b_first..b_last (which
// follows it) may run as one group; when they may, their nodes have their
// counters and slices.
static bool dade_cpu_can_group(struct dade_cpu_job * job, const struct dade_cgraph * graph, int a_first, int a_last,
                               int b_first, int b_last, int n_threads) {
    dade_cpu_group_mem a, b;
    return a.collect(job, a_first, a_last) && b.collect(job, b_first, b_last) &&
           a.n_nodes + b.n_nodes <= DADE_CPU_GROUP_MAX && a.independent_of(b) &&
           dade_cpu_place_group(job, graph, a_first, b_last, n_threads);
}

// Whether unit u holds nothing but copies (a key or value row copied into a
// cache, or both) and rotations (a query's or key's positions) that a
// product may pass.
static bool dade_cpu_passable_copy(const struct dade_cpu_job * job, const dade_cpu_unit & u) {
    if (u.phase >= 0) {
        return false;
    }
    for (int p = u.first; p <= u.last; ++p) {
        const int     i    = job->order[(size_t) p];
        const uint8_t info = job->node_info[(size_t) i];
        if (!(info & DADE_CPU_NODE_COMPUTED)) {
            continue;
        }
        if ((info & (DADE_CPU_NODE_EMPTY | DADE_CPU_NODE_FUSED)) != 0) {
            return false;
        }
        const enum dade_op op = job->graph->nodes[i]->op;
        if (op != DADE_OP_CPY && op != DADE_OP_DUP && op != DADE_OP_CONT && op != DADE_OP_ROPE) {
            return false;
        }
    }
    return true;
}

// Joins unit k to the units before it as long as each pair may run as one
// group; true when it joined at least one.
static bool dade_cpu_join_back(struct dade_cpu_job * job, const struct dade_cgraph * graph, size_t k, int n_threads) {
    std::vector<dade_cpu_unit> & units  = job->units;
    bool                         joined = false;
    for (; k > 0; --k) {
        dade_cpu_unit &       a = units[k - 1];
        const dade_cpu_unit & b = units[k];
        // two units of one task each gain nothing (the thread that finishes
        // one takes the next anyway), so small graphs pay nothing for the look
        if ((a.nth == 1 && b.nth == 1) || a.phase >= 0 || b.phase >= 0 ||
            !dade_cpu_can_group(job, graph, a.first, a.last, b.first, b.last, n_threads)) {
            break;
        }
        a.last  = b.last;
        a.nth   = dade_cpu_unit_nth(job, a.first, a.last, n_threads, true);
        a.group = true;
        units.erase(units.begin() + (std::ptrdiff_t) k);
        joined = true;
    }
    return joined;
}

// Moves the lone product of the last unit ahead of the copies and
// rotations before it, when it touches none of their memory and so joins
// the unit before them: the query's rotation and the key's and value's
// copies into the cache then no longer keep the key, value and query
// products apart. True when it moved.
static bool dade_cpu_move_ahead(struct dade_cpu_job * job, const struct dade_cgraph * graph, int n_threads) {
    std::vector<dade_cpu_unit> & units = job->units;
    const size_t                 last  = units.size() - 1;
    const dade_cpu_unit          pu    = units[last];
    if (pu.first != pu.last || pu.nth == 1 || job->graph->nodes[job->order[(size_t) pu.first]]->op != DADE_OP_MUL_MAT) {
        return false;
    }
    dade_cpu_group_mem product;
    if (!product.collect(job, pu.first, pu.last)) {
        return false;
    }
    size_t j = last; // the first copy the product passes
    while (j > 0 && dade_cpu_passable_copy(job, units[j - 1])) {
        dade_cpu_group_mem copy;
        if (!copy.collect(job, units[j - 1].first, units[j - 1].last) || !copy.independent_of(product)) {
            break;
        }
        --j;
    }
    if (j == last || j == 0) {
        return false;
    }
    // the product's place goes right after the unit before the copies; the
    // places in between (the copies and the views among them) move one on
    const int to = units[j - 1].last + 1;
    std::rotate(job->order.begin() + to, job->order.begin() + pu.first, job->order.begin() + pu.first + 1);
    for (size_t k = j; k < last; ++k) {
        ++units[k].first;
        ++units[k].last;
    }
    units.pop_back();
    units.insert(units.begin() + (std::ptrdiff_t) j, dade_cpu_unit{ to, to, pu.nth, -1, true, false, DADE_CPU_STORE_NONE });
    if (dade_cpu_join_back(job, graph, j, n_threads)) {
        return true;
    }
    // it joined nothing: back to where it was
    units.erase(units.begin() + (std::ptrdiff_t) j);
    std::rotate(job->order.begin() + to, job->order.begin() + to + 1, job->order.begin() + pu.first + 1);
    for (size_t k = j; k < last; ++k) {
        --units[k].first;
        --units[k].last;
    }
    units.push_back(pu);
    return false;
}

// Whether a computed node of the graph other than cpy reads the state part
// of scan (from its start at states), or reads cpy's source.
static bool dade_cpu_states_read_elsewhere(const struct dade_cgraph * graph, const struct dade_tensor * scan,
                                           const struct dade_tensor * cpy, const char * states) {
    const char * end = (const char *) scan->data + dade_nbytes(scan);
    for (int j = 0; j < graph->n_nodes; ++j) {
        const struct dade_tensor * node = graph->nodes[j];
        if (node == cpy || dade_op_is_view(node->op)) {
            continue; // a view reads nothing: its readers are met themselves
        }
        for (int k = 0; k < DADE_MAX_SRC; ++k) {
            const struct dade_tensor * src = node->src[k];
            if (src == NULL || (src != scan && src->view_src != scan)) {
                continue;
            }
            const char * lo = (const char *) src->data;
            if (src == scan || src == cpy->src[0] || (lo < end && states < lo + dade_nbytes(src))) {
                return true;
            }
        }
    }
    return false;
}

// The copy of the states that the SSM_SCAN node i writes, when it is the
// next computed node and the scan's tasks may make it themselves (the copy
// then reads nothing another task writes): its place, else -1; *store tells
// how (DADE_CPU_STORE_*). The scan's state part may be left unwritten only
// when it is no result of the graph and no other node reads it.
static int dade_cpu_scan_store_at(const struct dade_cpu_job * job, const struct dade_cgraph * graph, int i,
                                  bool use_ref, uint8_t * store) {
    const uint8_t plain = DADE_CPU_NODE_COMPUTED;
    if (graph->nodes[i]->op != DADE_OP_SSM_SCAN || use_ref || dade_cpu_disable_fusion ||
        dade_cpu_kernel_table.ssm_scan_store_pairs == NULL || dade_cpu_kernel_table.ssm_scan_store == NULL ||
        job->node_info[(size_t) i] != plain) {
        return -1;
    }
    for (int j = i + 1; j < graph->n_nodes; ++j) {
        const uint8_t info = job->node_info[(size_t) j];
        if (!(info & DADE_CPU_NODE_COMPUTED)) {
            continue;
        }
        const struct dade_tensor * scan = graph->nodes[i];
        const struct dade_tensor * cpy  = graph->nodes[j];
        if (info != plain || !dade_cpu_kernel_table.ssm_scan_store_pairs(scan, cpy)) {
            return -1;
        }
        const char * states = (const char *) scan->data + dade_nelements(scan->src[1]) * sizeof(float);
        *store = dade_cpu_kernel_table.ssm_scan_store_takes_all != NULL &&
                         dade_cpu_kernel_table.ssm_scan_store_takes_all(scan, cpy) &&
                         !(scan->flags & DADE_TENSOR_FLAG_OUTPUT) && !(cpy->src[0]->flags & DADE_TENSOR_FLAG_OUTPUT) &&
                         !dade_cpu_states_read_elsewhere(graph, scan, cpy, states)
                     ? DADE_CPU_STORE_DIRECT
                     : DADE_CPU_STORE_COPY;
        return j;
    }
    return -1;
}

// The next computed node after place i, or -1.
static int dade_cpu_next_computed(const struct dade_cpu_job * job, const struct dade_cgraph * graph, int i) {
    for (int j = i + 1; j < graph->n_nodes; ++j) {
        if (job->node_info[(size_t) j] & DADE_CPU_NODE_COMPUTED) {
            return j;
        }
    }
    return -1;
}

// Whether t's memory meets that of any operand of node.
static bool dade_cpu_meets_operands(const struct dade_tensor * t, const struct dade_tensor * node) {
    for (int k = 0; k < DADE_MAX_SRC; ++k) {
        const struct dade_tensor * src = node->src[k];
        if (src != NULL && (src->data == NULL || dade_cpu_spans_meet(dade_cpu_span_of(t), dade_cpu_span_of(src)))) {
            return true;
        }
    }
    return false;
}

// A convolution window of one sequence: the CONCAT at place i of the carried
// columns and the new ones, then the copy of its last columns into the
// recurrent memory or the SSM_CONV over it or both. They give task ith the
// same rows of the window (its channels, in blocks of ceil(rows / nth)) and
// read of the window only the rows they give it, so that they need no
// barrier between them. Returns the place of the last node that joins the
// window (a convolution whose result lies where the join's operands lay
// does not), or -1 when none does.
static int dade_cpu_conv_window_at(const struct dade_cpu_job * job, const struct dade_cgraph * graph, int i) {
    const uint8_t              plain = DADE_CPU_NODE_COMPUTED;
    const struct dade_tensor * cat   = graph->nodes[i];
    if (cat->op != DADE_OP_CONCAT || job->node_info[(size_t) i] != plain || cat->op_params[0] != 0 ||
        cat->type != DADE_TYPE_F32 || cat->ne[2] != 1 || cat->ne[3] != 1 || !dade_is_contiguous(cat) ||
        cat->data == NULL || dade_cpu_meets_operands(cat, cat)) {
        return -1;
    }
    int                        j     = dade_cpu_next_computed(job, graph, i);
    const struct dade_tensor * store = NULL;
    if (j >= 0 && graph->nodes[j]->op == DADE_OP_CPY) {
        // a byte copy of whole rows' last columns into a dense destination:
        // the copy's tasks take the window's rows
        store                         = graph->nodes[j];
        const struct dade_tensor * v  = store->src[0];
        const struct dade_tensor * to = store->src[1];
        const int64_t              at = v->data != NULL ? (const char *) v->data - (const char *) cat->data : -1;
        if (job->node_info[(size_t) j] != plain || v->view_src != cat || v->type != cat->type ||
            store->type != v->type || v->nb[0] != sizeof(float) || v->nb[1] != cat->nb[1] ||
            v->ne[1] != cat->ne[1] || v->ne[2] != 1 || v->ne[3] != 1 || dade_is_contiguous(v) || at < 0 ||
            at + v->ne[0] * (int64_t) sizeof(float) > (int64_t) cat->nb[1] || to->data == NULL ||
            !dade_is_contiguous(to) || store->data != to->data || dade_cpu_meets_operands(to, cat) ||
            dade_cpu_spans_meet(dade_cpu_span_of(to), dade_cpu_span_of(cat))) {
            return -1;
        }
    }
    const int last = store != NULL ? j : -1;
    if (store != NULL) {
        j = dade_cpu_next_computed(job, graph, j);
    }
    if (j < 0) {
        return last;
    }
    const struct dade_tensor * conv = graph->nodes[j];
    if (conv->op != DADE_OP_SSM_CONV || job->node_info[(size_t) j] != plain || conv->src[0] != cat ||
        conv->data == NULL || dade_cpu_meets_operands(conv, conv) || dade_cpu_meets_operands(conv, cat) ||
        (store != NULL && (dade_cpu_meets_operands(store->src[1], conv) ||
                           dade_cpu_spans_meet(dade_cpu_span_of(store->src[1]), dade_cpu_span_of(conv))))) {
        return last;
    }
    return j;
}

// Whether a node computed between a weight product and a later one leaves
// the later one's activation copy as it was: a kernel that may join a group
// (its writes are its own result's bytes), not a product or a kernel of the
// extra buffer types, which may make copies of their own.
static bool dade_cpu_row_kernel(const struct dade_tensor * node, uint8_t info) {
    return !(info & DADE_CPU_NODE_EXTRA) && node->op != DADE_OP_MUL_MAT && dade_cpu_groupable_op(node);
}

// Fills job->node_reach for a compute of one thread: for each weight
// product, how many of the nodes numbered right before it (as the compute
// numbers them: a fused pair or run is one number) are row kernels whose
// results meet none of the bytes its activation copy is made of, back to
// the last product. A layer's value product comes after the query product
// and the query's rotation, which ended the reuse of the query's copy: it
// normed and quantised the same row again, about 2,350 cycles a layer of
// the 1.1B q4_0 decode.
static void dade_cpu_list_reach(struct dade_cpu_job * job, const struct dade_cgraph * graph) {
    job->node_reach.assign((size_t) graph->n_nodes, 0);
    // the positions of each number's nodes, in the order the units run them
    struct item {
        int32_t first, last;
    };
    std::vector<item> items;
    for (const dade_cpu_unit & unit : job->units) {
        if (unit.store != DADE_CPU_STORE_NONE) {
            items.push_back({ unit.first, unit.last });
            continue;
        }
        for (int32_t p = unit.first; p <= unit.last; ++p) {
            const uint8_t info = job->node_info[(size_t) job->order[(size_t) p]];
            if (!(info & DADE_CPU_NODE_COMPUTED)) {
                continue;
            }
            const int32_t last = (info & DADE_CPU_NODE_FUSED) ? p + dade_cpu_fused_after(info) : p;
            items.push_back({ p, last });
            p = last;
        }
    }
    const auto node_at = [&](int32_t p) { return graph->nodes[job->order[(size_t) p]]; };
    for (size_t k = 0; k < items.size(); ++k) {
        const int                  i    = job->order[(size_t) items[k].first];
        const struct dade_tensor * node = graph->nodes[i];
        if (node->op != DADE_OP_MUL_MAT || items[k].first != items[k].last) {
            continue;
        }
        // what the copy is made of: the operand, or the norm's row and weight
        dade_cpu_span reads[3] = { dade_cpu_span_of(node->src[1]) };
        int           n_reads  = 1;
        if (job->node_norm[(size_t) i] >= 0) {
            const struct dade_tensor * norm = graph->nodes[job->node_norm[(size_t) i]];
            const struct dade_tensor * mul  = graph->nodes[job->node_norm[(size_t) i] + 1];
            reads[n_reads++] = dade_cpu_span_of(norm->src[0]);
            reads[n_reads++] = dade_cpu_span_of(mul->src[0] == norm ? mul->src[1] : mul->src[0]);
        }
        int32_t reach = 0;
        for (size_t b = k; b-- > 0;) {
            bool product = false, apart = true;
            for (int32_t p = items[b].first; p <= items[b].last; ++p) {
                const struct dade_tensor * t = node_at(p);
                const uint8_t              info = job->node_info[(size_t) job->order[(size_t) p]];
                product = product || t->op == DADE_OP_MUL_MAT;
                apart   = apart && (t->op == DADE_OP_MUL_MAT || dade_cpu_row_kernel(t, info)) && t->data != NULL;
                for (int r = 0; r < n_reads; ++r) {
                    apart = apart && !dade_cpu_spans_meet(dade_cpu_span_of(t), reads[r]);
                }
            }
            if (product || !apart) {
                break;
            }
            ++reach;
        }
        job->node_reach[(size_t) i] = reach;
    }
}

// Lists the records a unit of one task reads first: those of its computed
// nodes and of their operands, each once, at most DADE_CPU_UNIT_RECORDS of
// them. A decode step reads them a step after the last time, and the
// weights it streamed since have pushed them out of the caches: a one-task
// unit would otherwise wait on these misses one after another, since each
// record's pointers lead to the next.
static const size_t DADE_CPU_UNIT_RECORDS = 16;

static void dade_cpu_list_unit_records(struct dade_cpu_job * job, const struct dade_cgraph * graph) {
    const size_t n_units = job->units.size();
    job->unit_records.clear();
    job->unit_records_from.assign(n_units + 1, 0);
    for (size_t u = 0; u < n_units; ++u) {
        job->unit_records_from[u] = (int32_t) job->unit_records.size();
        const dade_cpu_unit & unit = job->units[u];
        if (unit.nth != 1) {
            continue;
        }
        const auto start = job->unit_records.end() - job->unit_records.begin();
        auto       add   = [&](const struct dade_tensor * t) {
            if (t != NULL && job->unit_records.size() - (size_t) start < DADE_CPU_UNIT_RECORDS &&
                std::find(job->unit_records.begin() + start, job->unit_records.end(), t) == job->unit_records.end()) {
                job->unit_records.push_back(t);
            }
        };
        for (int32_t p = unit.first; p <= unit.last; ++p) {
            const int i = job->order[(size_t) p];
            if (!(job->node_info[(size_t) i] & DADE_CPU_NODE_COMPUTED)) {
                continue;
            }
            const struct dade_tensor * node = graph->nodes[i];
            add(node);
            for (int s = 0; s < DADE_MAX_SRC; ++s) {
                add(node->src[s]);
            }
        }
    }
    job->unit_records_from[n_units] = (int32_t) job->unit_records.size();
}

// Asks for the lines of unit u's listed records that the kernels read (the
// first 256 bytes: type, shape, strides, operator, parameters, operands and
// data pointer). The empty asm keeps the compiler from dropping a function
// whose only work is prefetching.
static void dade_cpu_fetch_unit_records(const struct dade_cpu_job * job, size_t u) {
    static_assert(offsetof(struct dade_tensor, data) + sizeof(void *) <= 256,
                  "the lines asked for hold the data pointer");
    const int32_t end = job->unit_records_from[u + 1];
    for (int32_t r = job->unit_records_from[u]; r < end; ++r) {
        const char * t = (const char *) job->unit_records[(size_t) r];
        for (int o = 0; o < 256; o += 64) {
            __builtin_prefetch(t + o, 0, 3);
        }
        // a record need not start on a line
        __builtin_prefetch(t + 255, 0, 3);
    }
    __asm__ volatile("");
}

// Bytes of the next product's weight a thread asks for while the units
// before that product run, or while it waits for that product's unit.
static const size_t DADE_CPU_AHEAD_BYTES = 256 * 1024;
// Lines asked for of them before each such task, and at each look of a
// waiting thread at the unit it waits for.
static const int DADE_CPU_AHEAD_UNIT_LINES = 16;
static const int DADE_CPU_AHEAD_WAIT_LINES = 16;

thread_local struct dade_cpu_lines_ahead dade_cpu_ahead;

// Whether node streams a weight: a product of a few activation rows over
// one contiguous leaf of the graph (a weight is never a result), which it
// reads from its first byte on.
static bool dade_cpu_streams_weight(const struct dade_tensor * node) {
    if (node->op != DADE_OP_MUL_MAT) {
        return false;
    }
    const struct dade_tensor * w = node->src[0];
    return w->op == DADE_OP_NONE && w->view_src == NULL && w->data != NULL && dade_is_contiguous(w) &&
           dade_nrows(node->src[1]) < 4;
}

// Lists, for each unit that streams no weight, the first weight product
// (or attention whose rows are asked ahead) after it (dade_cpu_job's
// unit_ahead).
static void dade_cpu_list_units_ahead(struct dade_cpu_job * job, const struct dade_cgraph * graph) {
    const size_t n_units = job->units.size();
    job->unit_ahead.assign(n_units, -1);
    job->unit_ahead_nth.assign(n_units, 1);
    job->unit_product.assign(n_units, -1);
    int32_t next = -1, next_nth = 1;
    for (size_t u = n_units; u-- > 0;) {
        const dade_cpu_unit & unit    = job->units[u];
        int32_t               product = -1;
        for (int32_t p = unit.first; p <= unit.last && product < 0; ++p) {
            const int i = job->order[(size_t) p];
            if ((job->node_info[(size_t) i] & DADE_CPU_NODE_COMPUTED) && dade_cpu_streams_weight(graph->nodes[i])) {
                product = i;
            }
        }
        // a decode's attention whose tasks start on their places' ranges:
        // the units before it ask for its first rows, and its own unit for
        // the weights of the product after it
        int32_t attn = -1;
        for (int32_t p = unit.first; p <= unit.last && product < 0 && attn < 0; ++p) {
            const int i = job->order[(size_t) p];
            if ((job->node_info[(size_t) i] & DADE_CPU_NODE_COMPUTED) &&
                dade_flash_attn_reads_ahead(graph->nodes[i], unit.nth)) {
                attn = i;
            }
        }
        job->unit_product[u] = product >= 0 ? product : attn;
        if (product < 0) {
            job->unit_ahead[u]     = next;
            job->unit_ahead_nth[u] = next_nth;
        }
        if (job->unit_product[u] >= 0) {
            next     = job->unit_product[u];
            next_nth = unit.nth;
        }
    }
}

// Points this thread's cursor at the first lines it will stream of the
// weight of product (a node of the job's graph, in a unit of nth tasks):
// the head of the share of the thread's place where the tasks claim by
// shares, the weight's start where one task streams it all and this thread
// is the one that runs it (it runs the one-task units that lead up to it);
// otherwise it clears the cursor.
static void dade_cpu_aim_ahead(const struct dade_cpu_job * job, int32_t product_node, int nth, bool runs_it) {
    if (product_node < 0 || (nth == 1 && !runs_it)) {
        dade_cpu_clear_ahead();
        return;
    }
    const struct dade_tensor * product = job->graph->nodes[product_node];
    const char *               from    = (const char *) product->src[0]->data;
    size_t                     bytes   = dade_nbytes(product->src[0]);
    if (product->op == DADE_OP_FLASH_ATTN_EXT) {
        if (!dade_flash_attn_share_head(product, nth, dade_cpu_place, &from, &bytes)) {
            dade_cpu_clear_ahead();
            return;
        }
    } else if (nth > DADE_CPU_SHARES) {
        // past the shares a repacked product's first chunk is the place's
        if (dade_cpu_place_wide < 0 || !dade_repack_share_head(product, nth, dade_cpu_place_wide, &from, &bytes)) {
            dade_cpu_clear_ahead();
            return;
        }
    } else if (nth > 1 &&
               (dade_cpu_place < 0 || (!dade_repack_share_head(product, nth, dade_cpu_place, &from, &bytes) &&
                                       !dade_mul_mat_share_head(product, nth, dade_cpu_place, &from, &bytes)))) {
        dade_cpu_clear_ahead();
        return;
    }
    dade_cpu_set_ahead(from, std::min(DADE_CPU_AHEAD_BYTES, bytes));
}

// Before a task of unit u: aims the cursor at the product after u and, in
// a unit of several tasks, asks for a few of its lines; clears it before a
// unit that streams weights itself.
static void dade_cpu_start_ahead(const struct dade_cpu_job * job, size_t u) {
    dade_cpu_aim_ahead(job, job->unit_ahead[u], job->unit_ahead_nth[u], job->units[u].nth == 1);
    // a unit of one task holds the others up: its own loads come first (in
    // a 4-thread decode such units took a median 0.0095 of the step with
    // 16 lines asked before each, 0.0075 without and 0.0066 before the
    // requests ahead, separate runs)
    if (job->units[u].nth > 1) {
        dade_cpu_ask_ahead(DADE_CPU_AHEAD_UNIT_LINES);
    }
}

// Whether a node may be part of a chain of one-task nodes in one unit: the
// norms and element-wise row kernels, whose rows a task of one takes whole
// whatever the chunk counter holds (other kernels, a product's among them,
// take their own paths where the counter is not preset for them).
static bool dade_cpu_chain_op(const struct dade_tensor * node, uint8_t info) {
    if ((info & (DADE_CPU_NODE_COMPUTED | DADE_CPU_NODE_EMPTY | DADE_CPU_NODE_EXTRA | DADE_CPU_NODE_FUSED)) !=
        DADE_CPU_NODE_COMPUTED) {
        return false;
    }
    switch (node->op) {
        case DADE_OP_NORM:
        case DADE_OP_RMS_NORM:
        case DADE_OP_ADD:
        case DADE_OP_SUB:
        case DADE_OP_MUL:
        case DADE_OP_DIV:
        case DADE_OP_SCALE:
            return true;
        default:
            return false;
    }
}

// Whether node i, of one task, goes on the open unit of one task at
// positions first..prev, whose last node it reads: one thread then computes
// the chain (a layer norm's NORM, MUL by its weight and ADD of its bias) as
// it would the units one after another, without ending a unit and opening
// the next between them. A node that reads neither keeps a unit of its own.
// The chain's unit joins no group (dade_cpu_group_mem::collect), whose tasks
// would share out its nodes' rows.
static bool dade_cpu_chains_on(const struct dade_cpu_job * job, const struct dade_cgraph * graph, int first, int prev,
                               int i, int n_threads) {
    const struct dade_tensor * last = graph->nodes[prev];
    const struct dade_tensor * node = graph->nodes[i];
    if (!dade_cpu_chain_op(node, job->node_info[(size_t) i]) || job->node_in_run[(size_t) prev] == 1 ||
        dade_cpu_unit_nth(job, i, i, n_threads) != 1 || dade_cpu_unit_nth(job, first, prev, n_threads) != 1) {
        return false;
    }
    for (int p = first; p <= prev; ++p) {
        const uint8_t info = job->node_info[(size_t) p];
        if ((info & DADE_CPU_NODE_COMPUTED) && !dade_cpu_chain_op(graph->nodes[p], info)) {
            return false;
        }
    }
    for (int k = 0; k < DADE_MAX_SRC; ++k) {
        if (node->src[k] != NULL && (node->src[k] == last || node->src[k]->view_src == last)) {
            return true;
        }
    }
    return false;
}

// Cuts the graph into units: a computed node or fused pair is one unless it
// may follow the one before it without a barrier (a run of row-for-row
// nodes, with the pool's barrier_after telling which barriers were left
// out) or joins it as a group; with an abort callback, every computed node
// or fused pair is one. A node of several phases is a unit per phase. A
// lone product may move ahead of copies it does not touch to join
// a group (the job's order then differs from the graph's), and a unit that
// joined the one before it goes on joining the ones before that.
// Returns the largest task count of a unit: the threads the graph can use.
static int dade_cpu_plan_units(struct dade_threadpool * tp, struct dade_cpu_job * job,
                               const struct dade_cgraph * graph, const struct dade_cplan * plan, int n_threads) {
    job->units.clear();
    job->order.resize((size_t) graph->n_nodes);
    for (int i = 0; i < graph->n_nodes; ++i) {
        job->order[(size_t) i] = i;
    }
    job->node_slot.assign((size_t) graph->n_nodes, 0);
    job->node_wdata_off.assign((size_t) graph->n_nodes, 0);
    job->node_wsize.assign((size_t) graph->n_nodes, 0);
    job->node_work.assign((size_t) graph->n_nodes, 0);
    job->node_in_run.assign((size_t) graph->n_nodes, 0);
    job->node_norm.assign((size_t) graph->n_nodes, -1);
    tp->barrier_after.assign((size_t) graph->n_nodes, 1);
    // an abort between nodes must stop every thread before the next node:
    // no runs and no groups then
    const bool may_join = n_threads > 1 && plan->abort_callback == NULL;
    dade_cpu_run run;
    int     first   = -1;
    // Places not yet reached keep their nodes' own numbers: a product moves
    // only among the places before it.
    auto    close   = [&](int last) {
        const int nth = dade_cpu_unit_nth(job, first, last, n_threads);
        job->units.push_back({ first, last, nth, -1, true, false, DADE_CPU_STORE_NONE });
        // a unit of one task after another moves nowhere and joins nothing:
        // a graph of tiny nodes skips the look at each of them
        const size_t n = job->units.size();
        if (may_join && (nth > 1 || (n > 1 && job->units[n - 2].nth > 1)) &&
            !dade_cpu_move_ahead(job, graph, n_threads)) {
            dade_cpu_join_back(job, graph, n - 1, n_threads);
        }
        first = -1;
    };
    // The open unit (from first) ends at computed node prev, and is closed
    // when the next computed node does not join its run.
    int prev = -1;
    for (int i = 0; i < graph->n_nodes; ++i) {
        const struct dade_tensor * node = graph->nodes[i];
        const uint8_t              info = job->node_info[(size_t) i];
        if (!(info & DADE_CPU_NODE_COMPUTED)) {
            continue;
        }
        // a norm its readers make has no unit (an abort between nodes must
        // find every node done by then: not with an abort callback)
        if (plan->abort_callback == NULL && !plan->use_ref && dade_cpu_norm_carried(job, graph, i)) {
            ++i;
            continue;
        }
        const int phases = dade_cpu_node_phases(node, info);
        if (phases > 1) {
            if (first >= 0) {
                close(prev);
            }
            run.n = 0;
            for (int k = 0; k < phases; ++k) {
                job->units.push_back({ i, i, n_threads, k, k + 1 == phases, false, DADE_CPU_STORE_NONE });
            }
            prev = i;
            continue;
        }
        // a scan and the copy of its states: one unit whose tasks each copy
        // what they scanned
        uint8_t   how   = DADE_CPU_STORE_NONE;
        const int store = may_join ? dade_cpu_scan_store_at(job, graph, i, plan->use_ref, &how) : -1;
        if (store > i) {
            if (first >= 0) {
                close(prev);
            }
            run.n                          = 0;
            job->node_work[(size_t) i]     = dade_cpu_task_work(node);
            job->node_work[(size_t) store] = dade_cpu_task_work(graph->nodes[store]);
            const int nth                  = dade_cpu_unit_nth(job, i, store, n_threads);
            job->units.push_back({ i, store, nth, -1, true, false, how });
            i    = store;
            prev = store;
            continue;
        }
        // a convolution window, its store and the convolution: one unit
        const int window = may_join ? dade_cpu_conv_window_at(job, graph, i) : -1;
        if (window > i) {
            if (first >= 0) {
                close(prev);
            }
            run.n = 0;
            for (int p = i; p <= window; ++p) {
                job->node_work[(size_t) p] =
                    (job->node_info[(size_t) p] & DADE_CPU_NODE_COMPUTED) ? dade_cpu_task_work(graph->nodes[p]) : 0;
            }
            const int nth = dade_cpu_unit_nth(job, i, window, n_threads);
            job->units.push_back({ i, window, nth, -1, true, false, DADE_CPU_STORE_NONE });
            i    = window;
            prev = window;
            continue;
        }
        const int fused = dade_cpu_fused_after(info);
        // the work is asked once per node: a graph of tiny nodes pays the
        // same for its plan whatever the thread count
        job->node_work[(size_t) i] = dade_cpu_task_work(node);
        for (int k = 1; k <= fused; ++k) {
            job->node_work[(size_t) (i + k)] = dade_cpu_task_work(graph->nodes[i + k]);
        }
        bool joins = false;
        if (may_join && !fused && job->node_work[(size_t) i] > DADE_TASK_WORK && dade_cpu_same_rows_kernel(node, info)) {
            const dade_cpu_run::entry c = { node, dade_cpu_span_of(node), dade_cpu_span_of(node->src[0]),
                                            dade_cpu_span_of(node->src[1]) };
            joins = first >= 0 && run.admits(node, c);
            if (!joins) {
                run.n = 0;
            }
            run.e[run.n++] = c;
        } else {
            run.n = 0;
        }
        if (joins) {
            tp->barrier_after[(size_t) prev] = 0;
            job->node_in_run[(size_t) prev]  = 1;
            job->node_in_run[(size_t) i]     = 1;
        } else if (first >= 0 && may_join && !fused && dade_cpu_chains_on(job, graph, first, prev, i, n_threads)) {
            job->node_in_run[(size_t) i] = 2;
        } else if (first >= 0) {
            close(prev);
        }
        first = first < 0 ? i : first;
        i += fused;
        prev = i;
    }
    if (first >= 0) {
        close(prev);
    }
    int32_t n_tasks = 0;
    int     max_nth = 1;
    for (const dade_cpu_unit & u : job->units) {
        n_tasks += u.nth;
        max_nth = u.nth > max_nth ? u.nth : max_nth;
    }
    job->n_tasks = n_tasks;
    // the work of the products bound by reading their weights, when that
    // is most of the graph's (a decoded token's): such graphs have their
    // running count timed (a prompt's, bound by arithmetic, has not)
    int64_t all = 0, read = 0;
    for (int i = 0; i < graph->n_nodes; ++i) {
        const int64_t              w    = job->node_work[(size_t) i];
        const struct dade_tensor * node = graph->nodes[i];
        all += w > 0 ? w : 0;
        if (w > 0 && node->op == DADE_OP_MUL_MAT && w == 4 * (int64_t) dade_nbytes(node->src[0])) {
            read += w;
        }
    }
    job->work = 2 * read >= all ? read : 0;
    const int32_t n_units = (int32_t) job->units.size();
    job->wide_from.assign((size_t) n_units + 1, n_units);
    for (int32_t u = n_units - 1; u >= 0; --u) {
        job->wide_from[(size_t) u] = job->units[(size_t) u].nth > 1 ? u : job->wide_from[(size_t) u + 1];
    }
    dade_cpu_list_unit_records(job, graph);
    dade_cpu_list_reach(job, graph);
    dade_cpu_list_units_ahead(job, graph);
    if (job->unit_tasks_cap < (size_t) n_units) {
        job->unit_tasks_cap = (size_t) n_units * 2;
        job->unit_tasks.reset(new dade_cpu_unit_tasks[job->unit_tasks_cap]);
    }
    job->chunk_base.resize((size_t) n_units + 1);
    size_t n_chunks = 0;
    for (int32_t u = 0; u < n_units; ++u) {
        job->chunk_base[(size_t) u] = (int32_t) n_chunks;
        n_chunks += job->units[(size_t) u].group ? 1 + DADE_CPU_GROUP_MAX : 1;
    }
    job->chunk_base[(size_t) n_units] = (int32_t) n_chunks;
    if (job->unit_chunks_cap < n_chunks) {
        job->unit_chunks_cap = n_chunks * 2;
        job->unit_chunks.reset(new dade_cpu_counter[job->unit_chunks_cap]);
    }
    return max_nth;
}

// ---------------------------------------------------------------------------
// Keeping a plan
//
// A plan is a function of the records of the graph's nodes, of their
// operands and of the tensors these view (shapes, strides, operators and
// their parameters, data addresses, buffers and extras), of the buffer
// types of those buffers, of the graph's use counts where a norm may be
// fused, and of the thread count, work buffer size, reference switch and
// abort callback of the compute. Its tensors' contents play no part. A
// model runner computes the same graph token after token with only the
// contents of its inputs changed: comparing the records with the copies
// taken at planning reads each record once, where planning reads them many
// times over and asks the extra buffer types about every product.
// ---------------------------------------------------------------------------

// Entries of the check below which another thread's share of it costs
// more than it saves. Between two computes of a large graph its records
// lie in other processors' caches or were pushed out by the weights that
// streamed through: one thread waits for about a cache line per entry,
// where the threads that share out the graph anyway wait for theirs side
// by side, each for its own slice.
static const size_t DADE_CHECK_SLICE_ENTRIES = 64;

// Calls visit(t) for each node from first up to end (not included), its
// view source, each of its operands and their view sources, in turn,
// leaving out absent ones; stops at the first visit that returns false and
// returns false then.
template <typename Visit>
static bool dade_cpu_walk_planned(const struct dade_cgraph * cgraph, int first, int end, Visit visit) {
    const auto with_view = [&](const struct dade_tensor * t) {
        return visit(t) && (t->view_src == NULL || visit(t->view_src));
    };
    for (int i = first; i < end; ++i) {
        const struct dade_tensor * node = cgraph->nodes[i];
        if (!with_view(node)) {
            return false;
        }
        for (int j = 0; j < DADE_MAX_SRC; ++j) {
            if (node->src[j] != NULL && !with_view(node->src[j])) {
                return false;
            }
        }
    }
    return true;
}

static dade_cpu_plan_key::record dade_cpu_record_of(const struct dade_tensor * t) {
    dade_cpu_plan_key::record r;
    memcpy(r.head, t, sizeof(r.head));
    r.extra = t->extra;
    r.buft  = t->buffer != NULL ? t->buffer->buft : NULL;
    return r;
}

static bool dade_cpu_same_record(const dade_cpu_plan_key::record & r, const struct dade_tensor * t) {
    return memcmp(r.head, t, sizeof(r.head)) == 0 && r.extra == t->extra &&
           r.buft == (t->buffer != NULL ? t->buffer->buft : NULL);
}

// Whether the settings the job's plan was made for are these, for a graph
// of as many nodes.
static bool dade_cpu_plan_settings_hold(const struct dade_cpu_job * job, const struct dade_cgraph * cgraph,
                                        size_t work_size, bool use_ref, bool abort, int n_threads) {
    const dade_cpu_plan_key & key = job->plan_key;
    return key.valid && key.n_threads == n_threads && key.work_size == work_size && key.use_ref == use_ref &&
           key.abort == abort && (int) job->node_info.size() == cgraph->n_nodes;
}

// Requests what the check of nodes first up to end (not included) reads:
// each tensor's record and its copy, and the graph's use-count slots of the
// nodes that may fuse. The tensors come from the plan's own list, not from
// the nodes' operand pointers, so no request waits for another's line: a
// walk through the nodes' records asks for an operand only once its node's
// record has arrived, and a GPT-2 token's check took 10-13 us that way on 4
// threads against 7.5-8, 40-44 us on one against 27.
static void dade_cpu_fetch_planned(const struct dade_cpu_job * job, const struct dade_cgraph * cgraph, int first,
                                   int end) {
    const dade_cpu_plan_key & key = job->plan_key;
    const auto fetch = [](const void * p, size_t n) {
        for (uintptr_t a = (uintptr_t) p & ~(uintptr_t) 63; a < (uintptr_t) p + n; a += 64) {
            __builtin_prefetch((const void *) a);
        }
    };
    const int32_t e_end = key.node_entry[(size_t) end];
    for (int32_t e = key.node_entry[(size_t) first]; e < e_end; ++e) {
        const dade_cpu_plan_key::entry & en = key.entries[(size_t) e];
        if (en.record >= 0) {
            fetch(en.tensor, sizeof(struct dade_tensor));
            fetch(&key.records[(size_t) en.record], sizeof(dade_cpu_plan_key::record));
        }
    }
    // a node's slot is most often its home slot
    const struct dade_hash_set & set    = cgraph->visited_hash_set;
    const std::vector<int32_t> & fusing = key.fusion_nodes;
    // the volatile statement in the loop keeps it: gcc dropped the whole
    // loop, whose only work was requests, though the function ends with one
    const auto fetch_slot = [&](const struct dade_tensor * t) {
        const size_t h = dade_hash(t) % set.size;
        __builtin_prefetch(&set.keys[h]);
        __builtin_prefetch(&set.used[h >> BITSET_SHR]);
        __builtin_prefetch(&cgraph->use_counts[h]);
        __asm__ volatile("");
    };
    for (auto f = std::lower_bound(fusing.begin(), fusing.end(), first);
         set.size > 0 && cgraph->use_counts != NULL && f != fusing.end() && *f < end; ++f) {
        fetch_slot(key.entries[(size_t) key.node_entry[(size_t) *f]].tensor);
        if (key.fusion_uses[(size_t) (f - fusing.begin())] != DADE_CPU_NO_USES) {
            fetch_slot(key.entries[(size_t) key.node_entry[(size_t) *f + 1]].tensor);
        }
    }
    __asm__ volatile("");
}

// Whether the records of the nodes from first up to end (not included), of
// their operands and of the tensors these view are those the job's plan was
// made for, with a plan whose settings hold. A tensor met before in the
// walk is the same tensor whose record was compared then (perhaps by
// another slice of the check).
static bool dade_cpu_records_hold(const struct dade_cpu_job * job, const struct dade_cgraph * cgraph, int first,
                                  int end, bool use_ref) {
    const dade_cpu_plan_key &         key     = job->plan_key;
    const dade_cpu_plan_key::entry *  entries = key.entries.data();
    const dade_cpu_plan_key::record * records = key.records.data();
    size_t                            k       = (size_t) key.node_entry[(size_t) first];
    const size_t                      n       = (size_t) key.node_entry[(size_t) end];
    const bool same = dade_cpu_walk_planned(cgraph, first, end, [&](const struct dade_tensor * t) {
        if (k == n || entries[k].tensor != t ||
            (entries[k].record >= 0 && !dade_cpu_same_record(records[entries[k].record], t))) {
            return false;
        }
        ++k;
        return true;
    });
    if (!same || k != n) {
        return false;
    }
    // fusion also asks the graph how often the first node's result is used,
    // and a fused norm's readers how often the pair's result is (a reader in
    // another split of the scheduler's graph counts too); the records held,
    // so the nodes that may fuse are those planned
    const std::vector<int32_t> & fusing = key.fusion_nodes;
    for (auto f = std::lower_bound(fusing.begin(), fusing.end(), first); f != fusing.end() && *f < end; ++f) {
        const int32_t uses = key.fusion_uses[(size_t) (f - fusing.begin())];
        if ((job->node_info[(size_t) *f] & (DADE_CPU_NODE_FUSED | DADE_CPU_NODE_FUSED_TWO)) !=
                dade_cpu_fusion_bits(cgraph, *f, use_ref, key.abort) ||
            (uses != DADE_CPU_NO_USES &&
             (cgraph->visited_hash_set.size == 0 || dade_cpu_use_count(cgraph, cgraph->nodes[*f + 1]) != uses))) {
            return false;
        }
    }
    return true;
}

// Whether the job's plan was made for this graph as it stands and for these
// compute settings.
static bool dade_cpu_plan_holds(const struct dade_cpu_job * job, const struct dade_cgraph * cgraph,
                                size_t work_size, bool use_ref, bool abort, int n_threads) {
    if (!dade_cpu_plan_settings_hold(job, cgraph, work_size, use_ref, abort, n_threads)) {
        return false;
    }
    dade_cpu_fetch_planned(job, cgraph, 0, cgraph->n_nodes);
    return dade_cpu_records_hold(job, cgraph, 0, cgraph->n_nodes, use_ref);
}

// Takes the copies that let the next compute of the graph keep the plan
// just made.
static void dade_cpu_plan_keep(struct dade_threadpool * tp, struct dade_cpu_job * job,
                               const struct dade_cgraph * cgraph, const struct dade_cplan * cplan, int n_threads,
                               int n_active, int asked) {
    dade_cpu_plan_key & key = job->plan_key;
    key.entries.clear();
    key.records.clear();
    key.node_entry.assign((size_t) cgraph->n_nodes + 1, 0);
    // the tensors met so far, in an open-addressed table of at least twice
    // as many slots as the walk has entries
    size_t n = 0;
    dade_cpu_walk_planned(cgraph, 0, cgraph->n_nodes, [&](const struct dade_tensor *) { return ++n > 0; });
    static thread_local std::vector<const struct dade_tensor *> seen;
    size_t slots = 64;
    while (slots < 2 * n) {
        slots *= 2;
    }
    seen.assign(slots, NULL);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        key.node_entry[(size_t) i] = (int32_t) key.entries.size();
        dade_cpu_walk_planned(cgraph, i, i + 1, [&](const struct dade_tensor * t) {
            size_t h = (size_t) (((uintptr_t) t >> 4) * 0x9E3779B97F4A7C15ull) & (slots - 1);
            while (seen[h] != NULL && seen[h] != t) {
                h = (h + 1) & (slots - 1);
            }
            if (seen[h] == t) {
                key.entries.push_back({ t, -1 });
            } else {
                seen[h] = t;
                key.entries.push_back({ t, (int32_t) key.records.size() });
                key.records.push_back(dade_cpu_record_of(t));
            }
            return true;
        });
    }
    key.node_entry[(size_t) cgraph->n_nodes] = (int32_t) key.entries.size();
    key.fusion_nodes.clear();
    key.fusion_uses.clear();
    const bool counted = cgraph->visited_hash_set.size > 0 && cgraph->use_counts != NULL;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const enum dade_op op   = cgraph->nodes[i]->op;
        const uint8_t      info = job->node_info[(size_t) i];
        if ((op == DADE_OP_RMS_NORM || op == DADE_OP_MUL_MAT) && (info & DADE_CPU_NODE_COMPUTED)) {
            key.fusion_nodes.push_back(i);
            const bool pair = op == DADE_OP_RMS_NORM && (info & DADE_CPU_NODE_FUSED) && counted;
            key.fusion_uses.push_back(pair ? dade_cpu_use_count(cgraph, cgraph->nodes[i + 1]) : DADE_CPU_NO_USES);
        }
    }
    // slices of about equal entries, at most one per active thread
    key.slice_node.assign(1, 0);
    const size_t n_slices = std::min((size_t) n_active, key.entries.size() / DADE_CHECK_SLICE_ENTRIES);
    for (size_t s = 1; s < n_slices; ++s) {
        const size_t from = key.entries.size() * s / n_slices;
        int          i    = key.slice_node.back();
        while ((size_t) key.node_entry[(size_t) i] < from) {
            ++i;
        }
        if (i > key.slice_node.back()) {
            key.slice_node.push_back(i);
        }
    }
    key.slice_node.push_back(cgraph->n_nodes);
    key.n_threads     = n_threads;
    key.work_size     = cplan->work_size;
    key.use_ref       = cplan->use_ref;
    key.abort         = cplan->abort_callback != NULL;
    key.n_active      = n_active;
    key.asked         = asked;
    key.planned       = cplan->n_threads;
    key.barrier_after = tp->barrier_after;
    key.valid         = true;
}

// The pool's kept plan for the graph's next compute, in *plan, when it was
// made with these settings and for this graph as it stands; threads_check:
// only for a plan whose records the compute's threads check together, and
// with the records left to them.
static bool dade_cpu_kept_plan_of(struct dade_threadpool * tp, const struct dade_cgraph * cgraph, int n_threads,
                                  bool use_ref, bool abort, struct dade_cplan * plan, bool threads_check) {
    if (tp == NULL || n_threads <= 0) {
        return false;
    }
    const struct dade_cpu_job * job = &tp->jobs[((uint32_t) dade_next_graph_word(tp, 1) >> 16) & 1u];
    const dade_cpu_plan_key &   key = job->plan_key;
    if (!key.valid || key.asked != n_threads || key.use_ref != use_ref || key.abort != abort) {
        return false;
    }
    const int planned = std::min(key.planned, tp->thread_count);
    if (threads_check) {
        if (key.n_active < 2 || key.slice_node.size() < 3 ||
            !dade_cpu_plan_settings_hold(job, cgraph, key.work_size, use_ref, abort, planned)) {
            return false;
        }
    } else {
        const uint64_t t0 = dade_cpu_counts() ? dade_now_ns() : 0;
        const bool     holds = dade_cpu_plan_holds(job, cgraph, key.work_size, use_ref, abort, planned);
        if (t0 != 0) {
            dade_cpu_wc[DADE_WC_CHECKS].add(1);
            dade_cpu_wc[DADE_WC_CHECK_NS].add(dade_now_ns() - t0);
        }
        if (!holds) {
            return false;
        }
    }
    memset(plan, 0, sizeof(*plan));
    plan->n_threads  = key.planned;
    plan->work_size  = key.work_size;
    plan->threadpool = tp;
    return true;
}

bool dade_cpu_kept_plan(struct dade_threadpool * tp, const struct dade_cgraph * cgraph, int n_threads, bool use_ref,
                        bool abort, struct dade_cplan * plan) {
    return dade_cpu_kept_plan_of(tp, cgraph, n_threads, use_ref, abort, plan, false);
}

bool dade_cpu_kept_plan_to_check(struct dade_threadpool * tp, const struct dade_cgraph * cgraph, int n_threads,
                                 bool use_ref, bool abort, struct dade_cplan * plan) {
    return dade_cpu_kept_plan_of(tp, cgraph, n_threads, use_ref, abort, plan, true);
}

// Whether unit's kernels take their chunks from its preset counter: a unit
// of one kernel call (one node, a group of such, or a product and the sum
// its tasks make) does; a run of row nodes and the other fused pairs keep
// each task's rows (by ith) their own.
static bool dade_cpu_unit_presets(const struct dade_cpu_job * job, const dade_cpu_unit & unit) {
    if (unit.first == unit.last || unit.group) {
        return true;
    }
    const int i = job->order[(size_t) unit.first];
    const uint8_t info = job->node_info[(size_t) i];
    return (info & DADE_CPU_NODE_FUSED) && unit.last == unit.first + dade_cpu_fused_after(info) &&
           job->graph->nodes[i]->op == DADE_OP_MUL_MAT && job->graph->nodes[i + 1]->op == DADE_OP_ADD;
}

// Runs the task params->ith of unit v.
static void dade_cpu_run_task(struct dade_compute_params * params, struct dade_cpu_job * job,
                              const struct dade_cpu_unit & unit, int32_t v) {
    struct dade_cgraph *     graph  = job->graph;
    dade_cpu_counter * const chunks = &job->unit_chunks[job->chunk_base[(size_t) v]];
    dade_cpu_task_counter           = &chunks[0];
    if (unit.store != DADE_CPU_STORE_NONE) {
        if (dade_cpu_alone) {
            dade_cpu_alone_now       = ++dade_cpu_alone_last;
            dade_cpu_alone_reach_now = 0;
        }
        dade_cpu_kernel_table.ssm_scan_store(params, graph->nodes[job->order[(size_t) unit.first]],
                                             graph->nodes[job->order[(size_t) unit.last]],
                                             unit.store == DADE_CPU_STORE_DIRECT);
        dade_cpu_task_counter = nullptr;
        return;
    }
    dade_cpu_group_now = unit.group ? ++dade_cpu_group_last : 0;
    for (int p = unit.first; p <= unit.last; ++p) {
        const int            i    = job->order[(size_t) p];
        struct dade_tensor * node = graph->nodes[i];
        const uint8_t        info = job->node_info[(size_t) i];
        if (!(info & DADE_CPU_NODE_COMPUTED)) {
            continue;
        }
        if (dade_cpu_alone) {
            dade_cpu_alone_now       = ++dade_cpu_alone_last;
            dade_cpu_alone_reach_now = (uint64_t) job->node_reach[(size_t) i];
        }
        if (unit.group) {
            const size_t off      = job->node_wdata_off[(size_t) i];
            dade_cpu_task_counter = &chunks[1 + job->node_slot[(size_t) i]];
            params->wdata         = job->work_data ? (char *) job->work_data + off : NULL;
            params->wsize         = job->node_wsize[(size_t) i];
            // a run that joined a group keeps each task's rows its own: the
            // row kernels then take their blocks, not pieces from the counter
            params->chunks_preset = !job->node_in_run[(size_t) i];
        }
        // a product that norms its row itself (whatever else it is fused with)
        const int32_t norm = job->node_norm[(size_t) i];
        if (norm >= 0) {
            dade_cpu_norm_before = { graph->nodes[norm], graph->nodes[norm + 1], false };
        }
        if (info & DADE_CPU_NODE_FUSED) {
            struct dade_tensor * next = graph->nodes[i + 1];
            if (node->op == DADE_OP_RMS_NORM) {
                dade_cpu_kernel_table.rms_norm_mul_fused(params, node, next);
            } else if (next->op == DADE_OP_ADD) {
                struct dade_tensor * then = (info & DADE_CPU_NODE_FUSED_TWO) ? graph->nodes[i + 2] : nullptr;
                dade_cpu_sum_after        = { node, next, false, then };
                bool computed             = true;
                if (info & DADE_CPU_NODE_EXTRA) {
                    computed = dade_cpu_extra_compute_forward(params, node);
                } else {
                    dade_compute_forward(params, node);
                }
                const bool sum_made = dade_cpu_sum_after.taken;
                dade_cpu_sum_after  = { nullptr, nullptr, false, nullptr };
                // the pair qualified only for a driver that adds its blocks
                DADE_ASSERT(computed && sum_made);
            } else {
                dade_cpu_kernel_table.mul_mat_soft_max_fused(params, node, next);
            }
            p += dade_cpu_fused_after(info);
        } else if (!(info & DADE_CPU_NODE_EMPTY)) {
            // only a node that extra traits take is offered to them
            if (!(info & DADE_CPU_NODE_EXTRA) || !dade_cpu_extra_compute_forward(params, node)) {
                dade_compute_forward(params, node);
            }
        }
        if (norm >= 0) {
            const bool normed    = dade_cpu_norm_before.taken;
            dade_cpu_norm_before = { nullptr, nullptr, false };
            // the norm was left to readers that norm their rows themselves
            DADE_ASSERT(normed);
        }
    }
    dade_cpu_task_counter = nullptr;
    dade_cpu_group_now    = 0;
    if (unit.group) {
        params->wdata         = job->work_data;
        params->wsize         = job->work_size;
        params->chunks_preset = true;
    }
}

// The compute parameters every task of the job shares.
static struct dade_compute_params dade_cpu_params_of(struct dade_threadpool * tp, const struct dade_cpu_job * job) {
    struct dade_compute_params params;
    params.ith        = 0;
    params.nth        = 1;
    params.wsize      = job->work_size;
    params.wdata      = job->work_data;
    params.threadpool = tp;
    params.use_ref    = job->use_ref;
    return params;
}

void dade_cpu_ask_norm_weight(const struct dade_tensor * rms_norm, const struct dade_tensor * mul) {
    const struct dade_tensor * w     = mul->src[0] == rms_norm ? mul->src[1] : mul->src[0];
    const size_t               bytes = (size_t) rms_norm->src[0]->ne[0] * sizeof(float);
    for (size_t off = 0; off < bytes; off += 64) {
        __builtin_prefetch((const char *) w->data + off, 0, 3);
    }
}

// Asks for the weight of the norm that unit's first computed node makes for
// itself, unless it is `asked` (the norm's node, or -1); returns the norm
// asked for or left as asked.
static int32_t dade_cpu_ask_unit_norm(const struct dade_cpu_job * job, const dade_cpu_unit & unit, int32_t asked) {
    for (int p = unit.first; p <= unit.last && !job->node_norm.empty(); ++p) {
        const int i = job->order[(size_t) p];
        if (!(job->node_info[(size_t) i] & DADE_CPU_NODE_COMPUTED)) {
            continue;
        }
        const int32_t norm = job->node_norm[(size_t) i];
        if (norm >= 0 && norm != asked) {
            dade_cpu_ask_norm_weight(job->graph->nodes[norm], job->graph->nodes[norm + 1]);
            return norm;
        }
        break;
    }
    return asked;
}

// Computes a job whose every unit has one task, on the calling thread
// alone: no worker is active in such a graph, so the units follow each
// other without the atomic hand-over of the shared task loop, which would
// cost a tiny node about as much as its kernel.
static void dade_graph_compute_alone(struct dade_threadpool * tp, struct dade_cpu_job * job) {
    struct dade_compute_params params  = dade_cpu_params_of(tp, job);
    const int32_t              n_units = (int32_t) job->units.size();
    dade_cpu_alone                     = true;
    ++dade_cpu_alone_last; // no node of this compute follows one of the compute before
    int32_t asked = -1;
    for (int32_t u = 0; u < n_units; ++u) {
        const dade_cpu_unit & unit = job->units[(size_t) u];
        // a reader of the next unit that norms its row for itself met the
        // norm weight's lines from memory: its first 1.1-1.3 us of 1.4-1.6
        // for a 2,048-value row of the 1.1B decode, asked for only at the
        // reader's start; asked for now, they wait in the caches while this
        // unit computes
        if (u + 1 < n_units) {
            // the next unit's records first: its set-up reads them before
            // anything else, and on one thread too the products streamed
            // since the step before have pushed them out of the caches (the
            // 1.1B decode's nodes other than products and attention took
            // 58-61 us a token with them asked for, 81-90 without)
            dade_cpu_fetch_unit_records(job, (size_t) u + 1);
            asked = dade_cpu_ask_unit_norm(job, job->units[(size_t) u + 1], asked);
        }
        params.chunks_preset = dade_cpu_unit_presets(job, unit);
        params.phase         = unit.phase;
        dade_cpu_task_nth    = 1;
        dade_cpu_run_task(&params, job, unit, u);
        dade_cpu_task_nth = 0;
        if (unit.ends_node && job->abort_callback && job->abort_callback(job->abort_callback_data)) {
            job->status = DADE_STATUS_ABORTED;
            job->aborted.store(true, std::memory_order_relaxed);
            break;
        }
    }
    dade_cpu_alone           = false;
    dade_cpu_alone_now       = 0;
    dade_cpu_alone_reach_now = 0;
    job->units_done.store(n_units, std::memory_order_relaxed);
}

// Task 0 of every unit after the first is kept for the thread that
// finishes the unit before, and every unit's chunk counters start at its
// task count, so that its kernels need no barrier to share out chunks. Set
// before the first unit opens, their lines are off that thread's path:
// stores to them before opening the unit had to take the lines from other
// processors, and the opening store waited for them.
//
// Where the compute's threads check a kept plan's records and the kickoff
// has workers to wake from their sleep, the reset is the first item of that
// check, so the computing thread makes it after the kickoff, while the
// workers it woke come (a worker may take it too); the release of the
// check's count orders its stores before the first unit's opening. Before
// the kickoff it held the wake-up back by its stores' misses: in the 1.1B
// q4_0 decode at 4 threads 15-20 us a token (GPT-2: 4-6), and the compute,
// entry to end, took 8 and 15 us less with the reset in the check (two
// series of eight runs in process, the forms taking pairs of computes in
// turn, each run's order swapped in half the runs: that cancels a
// difference of 140-240 us between the two sets of computes, which an A/A
// showed as well). Where the workers were woken ahead and spin (the
// worker's decode), the reset in the check gave nothing: the worker's
// steps 1.0049 of the time against an order effect of 1.0010 (four pairs
// at 4 threads in turns), so there it stays before the kickoff.
static void dade_cpu_reset_units(struct dade_cpu_job * job) {
    for (size_t u = 0; u < job->units.size(); ++u) {
        const dade_cpu_unit & unit = job->units[u];
        job->unit_tasks[u].word.store(u > 0 ? 1 : 0, std::memory_order_relaxed);
        // the share counts only where a product may share its rows out
        const int shares = unit.nth >= 2 && unit.nth <= DADE_CPU_SHARES ? unit.nth : 0;
        for (int32_t c = job->chunk_base[u]; c < job->chunk_base[u + 1]; ++c) {
            job->unit_chunks[(size_t) c].value.store(unit.nth, std::memory_order_relaxed);
            job->unit_chunks[(size_t) c].placed.store(0, std::memory_order_relaxed);
            job->unit_chunks[(size_t) c].act_claims.store(0, std::memory_order_relaxed);
            job->unit_chunks[(size_t) c].act_ready.store(0, std::memory_order_relaxed);
            for (int s = 0; s < shares; ++s) {
                job->unit_chunks[(size_t) c].shares[s].claims.store(0, std::memory_order_relaxed);
            }
        }
    }
}

// Takes and computes tasks of the job until none is left. A task is taken
// only once its unit may start, so no thread ever waits holding one, and
// with one atomic add on the unit's own word; a second add on the same
// word counts it finished and tells whether any task is left to take, so a
// thread touches no line but that word's and the open count's. A thread
// that finds the unit's tasks all taken moves on to the next unit. The thread that
// finishes a unit's last task asks the abort callback, takes the next
// unit's first task itself (it is running, and has the unit's inputs in its
// cache) and only then opens that unit to the others, waking the sleepers
// only when there is more to take.
//
// A thread that waits asks, a few lines at each look, for the first 256 KiB
// of the share it streams first of the next product (its place's share,
// dade_cpu_ahead), as a thread does before a task of a unit that reads no
// weights: in the 1.1B-shaped Q4_0 decode at 4 threads, steps of either
// form in turn in one process, the step took 0.981-0.997 of its time
// without (median 0.990 of twelve runs, A/A 0.996-1.017). Asked for during
// the attention as well (16-64 lines a block of positions), the steps were
// no faster at 4 threads, and on one thread, where the attention's block
// steps asked for the next product's first 128 KiB to 1 MiB, the product
// after the attention took 80-120 us a token less and the attention
// 30-190 us more. Besides that, a thread that waits does not fetch ahead
// what the next units read. In the
// 1.1B-shaped Q4_0 decode at 4 threads, with steps of either form
// alternating in one process (medians of 10-12 repetitions of 128 steps,
// against an A/A of 0.997-1.001):
// - the small operands of the one-task units ahead (norm weights, ROPE's
//   positions, the residual row) into the waiting thread's caches: those
//   units took 0.394 ms a token against 0.389 and the step 1.004; the
//   thread that runs them takes the lines from another processor's cache;
// - the first 16, 64 or 192 KiB of a share of each product in the next
//   unit, the share guessed from the order the waiters came: steps 1.004,
//   1.000 and 1.002;
// - the next unit's task taken ahead, so that its own share is fetched: on
//   a loaded machine a median of 1.095 and steps up to 1.47 times as long
//   (a thread that waits holding a task holds the whole unit up when it
//   loses its processor);
// - the thread that starts a run of one-task units asking at once for all
//   their operands, or for only their weights: those units 15% and 12%
//   slower, likely because the requests take the processor's miss buffers
//   ahead of the nodes' own loads. Asked for a piece at a time instead,
//   an eighth of the next norm's weights before each eighth of the one-row
//   ADD that feeds it, the one-task units took 2.6% less (about 11 us a
//   token), too little to show in the step (1.0007 against the A/A's
//   1.0018).
// Nor does a thread that first takes the task of its own number, each
// thread on a cache line of its own, the unit's counter handing out the
// rest and then offering each such task once more (to cover a thread that
// does not come). In the same decode at 8 threads its step was 1.0005
// and 1.0015 in two series against the A/A's 0.9989 and 1.0007, at 4
// threads 0.9946 against 1.0033, and a waiting thread started its task no
// sooner (a mean of 0.64 us after the unit opened in the quiet series, as
// without; the tails were 8% shorter). In a chain of 400 units of empty tasks it
// cost 0.3 us more a unit (1.21 against 0.92 us at 8 threads, 0.92
// against 0.59 at 4): every thread still goes to the counter once its task
// ends, and the offers take each thread's line away from it before the
// next unit.
// The thread that opens a unit stores only the open count: the unit's task
// 0 and its chunk counters are set at the kickoff. Each line it stored
// before (the task counter, the chunk counters, eight more for a group) had
// to come from another processor first, and the opening store waited for
// them. In BM_unit_handover's chain of 400 units of empty tasks, the two
// forms taking computes in turn in one process (medians of five runs;
// A/A 1.00-1.02), a unit took 0.90 of the time at 4 threads (0.40 against
// 0.45 us), 0.93 at 8 (0.89 against 0.94) and 0.97 at 15 (1.59 against
// 1.64); at 2 threads 1.06, within that run's A/A of 1.05. Counting the
// finished tasks in the unit's word, not in one counter of the whole job,
// and leaving out the add that finds no task left, a unit then took 0.57
// of the time at 4 threads (0.35 against 0.60 us), 0.55 at 8 (0.53 against
// 0.95) and 0.59 at 15 (0.86 against 1.45), A/A 0.99-1.02; at 2 threads
// 1.16 (0.22 against 0.19 us). Setting the next-but-one unit's counters just after
// opening a unit instead (two counters alternating) cost the opening
// thread's own end of its task the wait at 2 threads (0.21-0.25 against
// 0.18-0.19 us). Also measured in that chain and not kept:
// - each waiter polling a line of its own, written by the opener before
//   the open count (12-14% slower at 4 threads, up to 8% at 8: the opener
//   takes one line a thread);
// - the unit's task counter in the open count's line, one 64-bit word
//   holding the unit and its tasks taken, so that a claim needs no other
//   line (15-26% slower at 4 and 8 threads: each claim takes the line
//   from the threads still polling it);
// - two task counters a unit, half the threads on each, then the other
//   (10-36% slower);
// - a thread back from its task reading the unit's counter before the add
//   that finds it empty (2-6% slower at 4 and 8 threads: the reads share
//   the line that the next claims then have to take back).
static void dade_graph_compute_thread(struct dade_threadpool * tp, struct dade_cpu_job * job, int place) {
    // the thread's place and its cursor hold for this compute only; the
    // shares serve up to DADE_CPU_SHARES threads, and where more threads
    // run, places past the shares would start several tasks on one
    struct place_scope {
        place_scope(int p, int n_run) {
            dade_cpu_place      = n_run <= DADE_CPU_SHARES ? p : -1;
            dade_cpu_place_wide = p;
        }
        ~place_scope() {
            dade_cpu_place      = -1;
            dade_cpu_place_wide = -1;
            dade_cpu_clear_ahead();
        }
    } scope(place, job->n_run);
    const dade_cpu_unit * units   = job->units.data();
    const int32_t         n_units = (int32_t) job->units.size();

    struct dade_compute_params params = dade_cpu_params_of(tp, job);

    int32_t u    = 0;
    int32_t k    = 0;     // this thread's task of unit u
    bool    held = false; // k was handed to this thread
    bool    dry  = false; // every task of unit u was taken when this thread ended its own
    int32_t fetched = -1; // the unit during which this thread asked for the next one's records
    int32_t asked_norm = -1; // the norm whose weight this thread asked for last
    for (int32_t s; job->check_items > 0 &&
                    (s = job->check_taken.fetch_add(1, std::memory_order_relaxed)) < job->check_items;) {
        if (job->count_waits) {
            // the check starts with the first item taken (a worker woken
            // by the kickoff may take it before the kickoff returns)
            uint64_t none = 0;
            job->check_from_ns.compare_exchange_strong(none, dade_now_ns(), std::memory_order_relaxed);
        }
        if (job->check_resets && s == 0) {
            dade_cpu_reset_units(job);
        } else {
            const dade_cpu_plan_key & key   = job->plan_key;
            const size_t              slice = (size_t) s - (job->check_resets ? 1 : 0);
            const int                 first = key.slice_node[slice], end = key.slice_node[slice + 1];
            dade_cpu_fetch_planned(job, job->graph, first, end);
            if (!dade_cpu_records_hold(job, job->graph, first, end, job->use_ref)) {
                job->check_failed.store(true, std::memory_order_relaxed);
            }
        }
        if (job->check_done.fetch_add(1, std::memory_order_acq_rel) + 1 < job->check_items) {
            continue;
        }
        if (job->count_waits) {
            // the first unit opens now, not at the kickoff
            const uint64_t now = dade_now_ns();
            job->check_ns      = now - job->check_from_ns.load(std::memory_order_relaxed);
            job->unit_times[0].store(now, std::memory_order_relaxed);
        }
        if (job->check_failed.load(std::memory_order_relaxed)) {
            job->units_done.store(n_units, std::memory_order_seq_cst);
            dade_cpu_notify(job->units_done, job->units_sleepers);
            return;
        }
        // the plan holds: this thread opens the first unit with its first task
        job->unit_tasks[0].word.store(1, std::memory_order_relaxed);
        held = true;
        job->units_done.store(0, std::memory_order_seq_cst);
        if (units[0].nth > 1) {
            dade_cpu_notify(job->units_done, job->units_sleepers);
        }
        break;
    }
    for (;;) {
        if (!held) {
            if (job->aborted.load(std::memory_order_relaxed)) {
                break;
            }
            // units before the open one finished, so their tasks were all taken
            const int32_t open = job->units_done.load(std::memory_order_acquire);
            if (open >= n_units) {
                break;
            }
            if (open < u) {
                // past the last unit (its tasks were all taken) nothing is
                // left for this thread
                if (u >= n_units) {
                    break;
                }
                // the one task of a unit after the first goes to the thread
                // that finishes the unit before: wait for a unit with tasks
                // to share, or leave when none is left
                const int32_t v = u > 0 && units[u].nth == 1 ? job->wide_from[(size_t) u] : u;
                if (v >= n_units) {
                    break;
                }
                // the wait leaves the memory idle: this thread asks for the
                // lines it streams first of the next product, a few a look
                if (job->unit_product[(size_t) v] >= 0) {
                    dade_cpu_aim_ahead(job, job->unit_product[(size_t) v], units[v].nth, false);
                } else {
                    dade_cpu_aim_ahead(job, job->unit_ahead[(size_t) v], job->unit_ahead_nth[(size_t) v], false);
                }
                // and, once, for the weight of the norm that unit's products
                // make for themselves: each of their tasks norms the row,
                // and met those lines from memory as it started (on 4
                // threads in the 1.1B q4_0 decode a query or gate task took
                // 2.2-2.4 us from its start to its first weight's stream,
                // 1.7-1.9 with the weight asked for here)
                asked_norm = dade_cpu_ask_unit_norm(job, units[(size_t) v], asked_norm);
                dade_cpu_wait(tp, job->units_done, job->units_sleepers, [job, v] {
                    if (job->units_done.load(std::memory_order_acquire) >= v) {
                        return true;
                    }
                    dade_cpu_ask_ahead(DADE_CPU_AHEAD_WAIT_LINES);
                    return false;
                });
                continue;
            }
            if (open == u && dry) {
                k = units[u].nth; // this thread saw every task taken as it ended its own
            } else {
                u = open;
                k = (int32_t) (uint32_t) job->unit_tasks[(size_t) u].word.fetch_add(1, std::memory_order_relaxed);
            }
            dry = false;
            if (k >= units[u].nth) {
                if (job->count_waits) {
                    uint64_t none = 0;
                    job->unit_times[3 * (size_t) u + 1].compare_exchange_strong(none, dade_now_ns(),
                                                                                std::memory_order_relaxed);
                }
                ++u;
                continue;
            }
        }
        const dade_cpu_unit & unit = units[u];
        // whichever thread ends this unit runs the next one's task when it
        // has one: each thread of this unit asks for that unit's records once
        if (u != fetched && u + 1 < n_units) {
            dade_cpu_fetch_unit_records(job, (size_t) u + 1);
            fetched = u;
        }
        dade_cpu_start_ahead(job, (size_t) u);
        params.ith           = k;
        params.nth           = unit.nth;
        params.chunks_preset = dade_cpu_unit_presets(job, unit);
        params.phase         = unit.phase;
        dade_cpu_task_nth = unit.nth;
        dade_cpu_run_task(&params, job, unit, u);
        dade_cpu_task_nth = 0;

        held = false;
        // the add that counts the task finished also tells whether every
        // task was taken, which saves the add that would find none left
        const uint64_t w    = job->unit_tasks[(size_t) u].word.fetch_add(uint64_t(1) << 32, std::memory_order_acq_rel);
        const bool     last = (int32_t) (w >> 32) + 1 == unit.nth;
        dry                 = !last && (int32_t) (uint32_t) w >= unit.nth;
        if (last) {
            if (job->count_waits) {
                const uint64_t now = dade_now_ns();
                job->unit_times[3 * (size_t) u + 2].store(now, std::memory_order_relaxed);
                if (u + 1 < n_units) {
                    job->unit_times[3 * (size_t) u + 3].store(now, std::memory_order_relaxed);
                }
            }
            if (unit.ends_node && job->abort_callback && job->abort_callback(job->abort_callback_data)) {
                job->status = DADE_STATUS_ABORTED;
                job->aborted.store(true, std::memory_order_release);
                job->units_done.store(n_units, std::memory_order_seq_cst);
                dade_cpu_notify(job->units_done, job->units_sleepers);
                break;
            }
            if (u + 1 < n_units) {
                // every task of unit u was taken and none of u + 1 can be;
                // its task 0 and its chunk counters were set at the kickoff
                held = true;
                k    = 0;
            }
            job->units_done.store(u + 1, std::memory_order_seq_cst);
            if (u + 1 == n_units || units[u + 1].nth > 1) {
                dade_cpu_notify(job->units_done, job->units_sleepers);
            }
            ++u;
        }
    }
}

// Clears the job's unit times before its compute starts.
static void dade_cpu_start_unit_times(struct dade_cpu_job * job) {
    const size_t n = 3 * job->units.size();
    if (job->unit_times_cap < n) {
        job->unit_times.reset(new std::atomic<uint64_t>[n]);
        job->unit_times_cap = n;
    }
    for (size_t i = 0; i < n; ++i) {
        job->unit_times[i].store(0, std::memory_order_relaxed);
    }
}

// Adds the times of the job's units, once every unit ended, and the
// compute's own time, to the counts.
static void dade_cpu_add_unit_times(struct dade_cpu_job * job, uint64_t compute_ns) {
    uint64_t sum[DADE_WC_COUNT] = {};
    for (size_t u = 0; u < job->units.size(); ++u) {
        const uint64_t open = job->unit_times[3 * u].load(std::memory_order_relaxed);
        const uint64_t dry  = job->unit_times[3 * u + 1].load(std::memory_order_relaxed);
        const uint64_t end  = job->unit_times[3 * u + 2].load(std::memory_order_relaxed);
        if (open == 0 || end < open) {
            continue; // not reached (an abort, a kept plan found changed)
        }
        const dade_cpu_unit & unit = job->units[u];
        if (unit.nth > 1) {
            sum[DADE_WC_UNITS] += 1;
            sum[DADE_WC_UNIT_NS] += end - open;
            sum[DADE_WC_TAIL_NS] += dry != 0 && dry < end ? end - dry : 0;
        } else {
            sum[DADE_WC_SERIAL_UNITS] += 1;
            sum[DADE_WC_SERIAL_NS] += end - open;
        }
        // A unit with a product in it counts as a product's (a group may
        // hold a product with the copies beside it), else one with an
        // attention node as attention's. A phased product's weights are
        // read by its last phase.
        bool     product = false, attn = false;
        uint64_t bytes   = 0;
        for (int32_t p = unit.first; p <= unit.last; ++p) {
            const struct dade_tensor * node = job->graph->nodes[job->order[(size_t) p]];
            product = product || node->op == DADE_OP_MUL_MAT || node->op == DADE_OP_MUL_MAT_ID;
            attn    = attn || node->op == DADE_OP_FLASH_ATTN_EXT;
            bytes += node->op == DADE_OP_MUL_MAT && unit.ends_node ? dade_nbytes(node->src[0]) : 0;
        }
        if (product) {
            sum[DADE_WC_PRODUCT_UNITS] += 1;
            sum[DADE_WC_PRODUCT_NS] += end - open;
            sum[DADE_WC_PRODUCT_BYTES] += bytes;
        } else if (attn) {
            sum[DADE_WC_ATTN_UNITS] += 1;
            sum[DADE_WC_ATTN_NS] += end - open;
        }
    }
    dade_cpu_wc[DADE_WC_COMPUTES].add(1);
    dade_cpu_wc[DADE_WC_COMPUTE_NS].add(compute_ns);
    if (job->check_slices > 0) {
        dade_cpu_wc[DADE_WC_CHECKS].add(1);
        dade_cpu_wc[DADE_WC_CHECK_NS].add(job->check_ns);
    }
    for (int i : { DADE_WC_UNITS, DADE_WC_UNIT_NS, DADE_WC_TAIL_NS, DADE_WC_SERIAL_UNITS, DADE_WC_SERIAL_NS,
                   DADE_WC_PRODUCT_UNITS, DADE_WC_PRODUCT_NS, DADE_WC_PRODUCT_BYTES, DADE_WC_ATTN_UNITS,
                   DADE_WC_ATTN_NS }) {
        dade_cpu_wc[i].add(sum[i]);
    }
}

// A worker joins the graph it was woken for unless that graph has already
// finished or been replaced (it noticed the graph late).
static void dade_worker_join(struct dade_cpu_worker * w) {
    struct dade_threadpool * tp  = w->pool;
    struct dade_cpu_job *    job = &tp->jobs[((uint32_t) w->last_graph_word >> 16) & 1u];
    job->joined.fetch_add(1, std::memory_order_seq_cst);
    // A wake-up ahead raised before this graph's kickoff was for this graph,
    // also when the graph overtook it (the worker saw the two at once) or
    // ended before the worker came. Taken only afterwards, it kept the
    // worker spinning its millisecond after the graph, on a processor its
    // caller's next work needed: in bench_corrow's 4-thread worker decode
    // the read passes after the worker's steps read slower, so that the
    // in-process steps between them (the same code in both runs) came to
    // 0.835-0.900 of the bound beside the old worker against 0.819-0.892
    // beside this one. Read from a job reused since, the count is that of
    // a kickoff about to come, whose graph this worker meets next.
    const int32_t due = job->ahead_due.load(std::memory_order_relaxed);
    if ((int32_t) ((uint32_t) due - (uint32_t) w->ahead_seen.load(std::memory_order_relaxed)) > 0) {
        w->ahead_seen.store(due, std::memory_order_relaxed);
    }
    if (job->open_word.load(std::memory_order_seq_cst) == w->last_graph_word) {
        dade_graph_compute_thread(tp, job, w->ith);
    }
    job->joined.fetch_sub(1, std::memory_order_seq_cst);
    dade_cpu_notify(job->joined, job->joined_sleepers);
}

// Whether tensor t (or the tensor it views) holds bytes that an extra buffer
// type has re-laid: only that type's own traits may read them.
static bool dade_cpu_is_relaid(const struct dade_tensor * t) {
    const struct dade_tensor * base = t->view_src ? t->view_src : t;
    if (base->extra == NULL || base->buffer == NULL || base->buffer->buft == NULL) {
        return false;
    }
    int n = 0;
    dade::cpu::extra_buffer_type * const * list = dade_cpu_extra_buffer_contexts(&n);
    for (int i = 0; i < n; ++i) {
        if (list[i] != NULL && base->buffer->buft->context == (void *) list[i]) {
            return true;
        }
    }
    return false;
}

// What one pass over the graph finds before anything runs: each node's
// DADE_CPU_NODE_* bits in info, the first node that would run without a
// kernel (missing, or -1) and the first node that reads re-laid bytes
// without being taken by the traits that laid them out (reader, or -1, with
// the source it reads in *operand).
struct dade_cpu_scan {
    int                        missing = -1;
    int                        reader  = -1;
    const struct dade_tensor * operand = NULL;
};

static dade_cpu_scan dade_cpu_scan_nodes(const struct dade_cgraph * cgraph, bool use_ref, bool abort,
                                         std::vector<uint8_t> & info) {
    dade_cpu_scan found;
    info.assign((size_t) cgraph->n_nodes, 0);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct dade_tensor * node = cgraph->nodes[i];
        if (dade_op_is_view(node->op) || !(node->flags & DADE_TENSOR_FLAG_COMPUTE)) {
            continue;
        }
        uint8_t bits = DADE_CPU_NODE_COMPUTED;
        bits |= dade_is_empty(node) ? DADE_CPU_NODE_EMPTY : 0;
        bits |= dade_cpu_extra_takes(node) ? DADE_CPU_NODE_EXTRA : 0;
        bits |= dade_cpu_fusion_bits(cgraph, i, use_ref, abort);
        info[(size_t) i] = bits;
        if (bits & (DADE_CPU_NODE_EMPTY | DADE_CPU_NODE_EXTRA)) {
            continue;
        }
        if (found.missing < 0 && !dade_cpu_node_has_kernel(node, use_ref)) {
            found.missing = i;
        }
        for (int j = 0; j < DADE_MAX_SRC && found.reader < 0; ++j) {
            if (node->src[j] != NULL && dade_cpu_is_relaid(node->src[j])) {
                found.reader  = i;
                found.operand = node->src[j];
            }
        }
    }
    return found;
}

enum dade_status dade_graph_compute(struct dade_cgraph * cgraph, struct dade_cplan * cplan) {
    return dade_cpu_graph_compute_planned(cgraph, cplan, 0, false);
}

// Computes the graph with its plan. kept_plan: the pool's plan holds;
// stale (checking): the pool's plan is taken unchecked, its records checked
// by the compute's threads before the first unit, and *stale tells whether
// it held.
static enum dade_status dade_cpu_compute(struct dade_cgraph * cgraph, struct dade_cplan * cplan, int asked,
                                         bool kept_plan, bool * stale) {
    dade_cpu_init();

    DADE_ASSERT(cplan);
    DADE_ASSERT(cplan->n_threads > 0);
    DADE_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL);

    int n_threads = cplan->n_threads;
    struct dade_threadpool * tp = cplan->threadpool;

    // The job this compute will use keeps its plan when it was made for this
    // graph as it stands. Only the computing thread reads or changes a plan's
    // key; a worker late to leave the job reads no more than the plan itself,
    // which stays as it is then.
    struct dade_cpu_job * job  = NULL;
    bool                  kept = false;
    if (tp != NULL) {
        job  = &tp->jobs[((uint32_t) dade_next_graph_word(tp, 1) >> 16) & 1u];
        kept = kept_plan ||
               dade_cpu_plan_holds(job, cgraph, cplan->work_size, cplan->use_ref, cplan->abort_callback != NULL,
                                   std::min(n_threads, tp->thread_count));
    }

    // The node facts go into the job once a worker late to leave it is gone;
    // until then they wait in this thread's scratch (the two trade buffers,
    // so neither allocates once grown). A kept plan has them already, and
    // the graph passed these checks when it was planned.
    static thread_local std::vector<uint8_t> scratch;
    const dade_cpu_scan found =
        kept ? dade_cpu_scan{} : dade_cpu_scan_nodes(cgraph, cplan->use_ref, cplan->abort_callback != NULL, scratch);

    // Refuse the whole graph, before any node runs, when one of its nodes
    // has no kernel in this build.
    if (found.missing >= 0) {
        const struct dade_tensor * node = cgraph->nodes[found.missing];
        dade_log_internal(DADE_LOG_LEVEL_ERROR,
                          "%s: node %d (%s): operator %s on %s has no CPU kernel in this build\n",
                          "dade_graph_compute", found.missing, node->name, dade_op_desc(node),
                          dade_type_name(node->src[0] ? node->src[0]->type : node->type));
        return DADE_STATUS_FAILED;
    }

    // Re-laid weights are not in their type's layout: any other reader
    // would take the interleaved bytes for plain ones.
    if (found.reader >= 0) {
        const struct dade_tensor * node = cgraph->nodes[found.reader];
        dade_log_internal(DADE_LOG_LEVEL_ERROR,
                          "%s: node %d (%s): operator %s cannot read tensor %s, whose bytes are re-laid for its "
                          "matrix products\n",
                          "dade_graph_compute", found.reader, node->name, dade_op_desc(node), found.operand->name);
        return DADE_STATUS_FAILED;
    }

    bool disposable = false;

    if (tp == NULL) {
        struct dade_threadpool_params tpp = dade_threadpool_params_default(n_threads);
        tp = dade_threadpool_new_impl(&tpp);
        disposable = true;
    }

    if (n_threads > tp->thread_count) {
        // a pool short of the threads it was asked for said so when it was made
        if (n_threads > tp->threads_asked) {
            dade_log_internal(DADE_LOG_LEVEL_WARN, "cplan requested more threads (%d) than available (%d)\n",
                              n_threads, tp->thread_count);
        }
        n_threads = tp->thread_count;
    }

    // the job two graphs back: a worker may still be leaving it
    job = &tp->jobs[((uint32_t) dade_next_graph_word(tp, 1) >> 16) & 1u];
    if (job->joined.load(std::memory_order_seq_cst) != 0) {
        dade_cpu_wait(tp, job->joined, job->joined_sleepers,
                      [job] { return job->joined.load(std::memory_order_seq_cst) == 0; });
    }
    job->graph               = cgraph;
    job->work_size           = cplan->work_size;
    job->work_data           = cplan->work_data;
    job->use_ref             = cplan->use_ref;
    job->abort_callback      = cplan->abort_callback;
    job->abort_callback_data = cplan->abort_callback_data;
    job->status              = DADE_STATUS_SUCCESS;
    job->units_done.store(stale != NULL ? -1 : 0, std::memory_order_relaxed); // -1: checking
    job->aborted.store(false, std::memory_order_relaxed);
    job->check_slices = stale != NULL ? (int32_t) job->plan_key.slice_node.size() - 1 : 0;
    job->check_taken.store(0, std::memory_order_relaxed);
    job->check_done.store(0, std::memory_order_relaxed);
    job->check_failed.store(false, std::memory_order_relaxed);
    job->check_ns = 0;
    job->check_from_ns.store(0, std::memory_order_relaxed);

    // no more threads than the widest unit can use
    int n_active = job->plan_key.n_active;
    if (kept) {
        tp->barrier_after = job->plan_key.barrier_after;
    } else {
        job->plan_key.valid = false;
        job->node_info.swap(scratch);
        n_active = dade_cpu_plan_units(tp, job, cgraph, cplan, n_threads);
        if (!disposable) {
            dade_cpu_plan_keep(tp, job, cgraph, cplan, n_threads, n_active, asked);
        }
    }
    // With the records left to the compute's threads and a worker the
    // kickoff wakes asleep, the counters' reset is the first item of their
    // check, after the kickoff (see dade_cpu_reset_units); else it comes
    // before it.
    bool sleeper = false;
    for (int c = 1; c <= 2 && c < tp->thread_count; ++c) {
        sleeper = sleeper || tp->workers[c].asleep.load(std::memory_order_relaxed) != 0;
    }
    job->check_resets = job->check_slices > 0 && sleeper;
    job->check_items  = job->check_slices + (job->check_resets ? 1 : 0);
    if (!job->check_resets) {
        dade_cpu_reset_units(job);
    }
    // the threads that take tasks from the start: a test's count, or the
    // one the pool's timings chose for graphs of this size (a plan made in
    // this compute is not timed: the first compute of a plan costs more)
    int                          n_run  = n_active;
    dade_cpu_run_counts::entry * counts = NULL;
    bool                         timed  = false;
    if (tp->forced_run > 0) {
        n_run = std::min(tp->forced_run, n_active);
    } else if (!disposable && (counts = dade_cpu_run_entry(tp, job, n_active)) != NULL) {
        n_run = dade_cpu_run_pick(counts, kept, &timed);
    }
    job->n_run    = n_run;
    job->n_called.store(n_active, std::memory_order_relaxed);
    job->count_waits = n_active > 1 && dade_cpu_counts();
    if (job->count_waits) {
        dade_cpu_start_unit_times(job);
    }
    const uint64_t t0 = timed || job->count_waits ? dade_now_ns() : 0;
    if (job->count_waits) {
        job->unit_times[0].store(t0, std::memory_order_relaxed);
    }
    if (n_active > 1) {
        // the first graph has no gap to go by: the workers sleep after it
        const uint64_t now = dade_now_ns();
        const uint64_t end = tp->graph_end_ns.load(std::memory_order_relaxed);
        tp->idle_gap_ns.store(end != 0 ? now - end : UINT64_MAX, std::memory_order_relaxed);
    }
    dade_threadpool_kickoff(tp, job, dade_next_graph_word(tp, n_run));
    if (job->count_waits) {
        // mostly the wake-up of workers asleep since the graph before
        dade_cpu_wc[DADE_WC_KICKOFF_NS].add(dade_now_ns() - t0);
    }
    if (n_active == 1) {
        dade_graph_compute_alone(tp, job);
    } else {
        dade_graph_compute_thread(tp, job, 0);
    }
    const int32_t n_units = (int32_t) job->units.size();
    if (job->units_done.load(std::memory_order_acquire) < n_units) {
        dade_cpu_wait(tp, job->units_done, job->units_sleepers,
                      [job, n_units] { return job->units_done.load(std::memory_order_acquire) >= n_units; });
    }
    job->open_word.store(-1, std::memory_order_seq_cst);
    if (n_active > 1) {
        tp->graph_end_ns.store(dade_now_ns(), std::memory_order_relaxed);
    }
    if (job->count_waits) {
        dade_cpu_add_unit_times(job, dade_now_ns() - t0);
    }
    // a kept plan found changed computed nothing
    if (timed && job->status == DADE_STATUS_SUCCESS && !job->check_failed.load(std::memory_order_relaxed)) {
        dade_cpu_run_record(counts, dade_now_ns() - t0);
    }
    if (n_active > 1 && !disposable) {
        dade_caller_look(tp);
    }
    if (stale != NULL) {
        *stale = job->check_failed.load(std::memory_order_relaxed);
        // the next compute with this job plans again instead of checking
        job->plan_key.valid = !*stale;
    }

    const enum dade_status status = job->status;
    if (disposable) {
        dade_threadpool_free(tp);
    }
    return status;
}

enum dade_status dade_cpu_graph_compute_planned(struct dade_cgraph * cgraph, struct dade_cplan * cplan, int asked,
                                                bool kept_plan) {
    return dade_cpu_compute(cgraph, cplan, asked, kept_plan, NULL);
}

enum dade_status dade_cpu_graph_compute_checking(struct dade_cgraph * cgraph, struct dade_cplan * cplan, int asked,
                                                 bool * stale) {
    DADE_ASSERT(stale != NULL && cplan->threadpool != NULL);
    *stale = false;
    return dade_cpu_compute(cgraph, cplan, asked, true, stale);
}

enum dade_status dade_graph_compute_with_ctx(struct dade_context * ctx, struct dade_cgraph * cgraph,
                                             int n_threads) {
    struct dade_cplan plan = dade_graph_plan(cgraph, n_threads, NULL);
    plan.work_data = (uint8_t *) dade_new_buffer(ctx, plan.work_size);
    return dade_graph_compute(cgraph, &plan);
}
