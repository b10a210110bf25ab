// Internal interface of the CPU executor, shared by its kernels and by the
// kernels of the other CPU components (quantised dot products, operator
// kernels, repacked and tiled products).
#pragma once

#include "dade-impl.h"
#include "dade-cpu.h"
#include "dade-cpu/dade-cpu-kernel.h"

#include <atomic>
#include <memory>
#include <vector>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

// RMS_NORM followed by MUL is computed in one pass unless this is set
// (DADE_CPU_DISABLE_FUSION=1).
extern bool dade_cpu_disable_fusion;

// ---------------------------------------------------------------------------
// Thread pool
// ---------------------------------------------------------------------------

#define DADE_EXIT_SUCCESS 0
#define DADE_EXIT_ABORTED 1

struct dade_cpu_worker {
    pthread_t thread;
    int32_t   last_graph_word; // the graph word this worker saw last
    bool      pending;         // work in the graph it saw last
    bool      cpumask[DADE_MAX_N_THREADS];
    struct dade_threadpool * pool;
    int ith;

    // The processor it ran on at its last look (-1: unknown), see
    // dade_cpu_look; the computing thread has entry 0.
    std::atomic<int32_t> cpu;
    // What the scheduler says of this thread (-1: it cannot be read), and
    // the time the thread had spent ready to run while another ran, at its
    // last look.
    int      sched_fd;
    uint64_t run_delay;
    // Steps aside: the length of the last one, when it ended (0: never),
    // times the length doubled in a row, the graph it last joined while
    // aside, and the last request of a test seen.
    uint64_t aside_for;
    uint64_t back_at;
    int      aside_doubled;
    int32_t  helped_word;
    uint32_t aside_asked_seen;
    // The graph whose barrier last called this worker in, it being left
    // out of that graph's running threads (see dade_cpu_job's n_run).
    int32_t called_word;
    // The idle sleep and the wake-up tree (see dade_spread_graph): the
    // worker sleeps on wake_word, which a waker raises, while asleep is
    // set; aside is set while it steps aside; spread_word is the last graph
    // word it passed on to the workers below it. wake_word begins the
    // record's last line, so that wakers touch no line the worker's own
    // fields share. ahead_seen: the pool's ahead_seq this worker took last
    // (see dade_threadpool_wake_ahead; written by the worker only, atomic
    // for the tests that look).
    int32_t                          spread_word;
    std::atomic<int32_t>             ahead_seen;
    alignas(64) std::atomic<int32_t> wake_word;
    std::atomic<int32_t>             asleep;
    std::atomic<int32_t>             aside;
};

// The nodes at positions first..last of the job's order (views and nodes
// without work among them are skipped), computed as nth tasks: task k calls
// each node's kernel with ith = k. Any thread may take any task; the tasks of a unit start only when
// every task of the units before it has finished.
struct dade_cpu_unit {
    int32_t first, last;
    int32_t nth;
    int32_t phase;     // of a node computed phase by phase, else -1
    bool    ends_node; // the node's last phase (or whole nodes)
    bool    group;     // independent nodes: each with its own chunk counter and work buffer slice
    uint8_t store;     // DADE_CPU_STORE_*: an SSM_SCAN (first) that also computes the copy (last) of its states
};

// How a unit's SSM_SCAN makes the copy of its states that ends the unit.
enum : uint8_t {
    DADE_CPU_STORE_NONE   = 0, // not such a unit
    DADE_CPU_STORE_COPY   = 1, // each task copies the states of its heads after scanning
    DADE_CPU_STORE_DIRECT = 2, // the states go straight to the copy's destination when the slots allow
};

// What one pass over the graph finds out about each node (dade_cpu_job's
// node_info).
enum : uint8_t {
    DADE_CPU_NODE_COMPUTED = 1, // not a view and carries the compute flag
    DADE_CPU_NODE_EMPTY    = 2, // no elements: no kernel runs
    DADE_CPU_NODE_EXTRA    = 4, // an extra buffer type's traits take it
    DADE_CPU_NODE_FUSED    = 8, // computed with the node after it (RMS_NORM and MUL, MUL_MAT and SOFT_MAX or ADD)
    DADE_CPU_NODE_FUSED_TWO = 16, // a fused MUL_MAT and ADD that makes the node after the ADD too
};

// Most nodes in one group.
#define DADE_CPU_GROUP_MAX 8

// A unit's tasks handed out (low 32 bits) and finished (high 32 bits), on a
// cache line of its own: a thread touches only this line and the open
// count's to take a task, run it and end the unit.
struct dade_cpu_unit_tasks {
    alignas(64) std::atomic<uint64_t> word;
};

// A chunk counter on a cache line of its own, and its products' share
// claim counts (dade_threadpool_share_add), a line each. The first chunks
// taken by place (dade_threadpool_place_claim) are marked in the counter's
// line: each task marks one there as it starts, where it would otherwise
// have taken its first chunk from the counter.
struct dade_cpu_counter {
    alignas(64) std::atomic<int32_t> value;
    std::atomic<uint32_t>            placed;
    struct share_line {
        alignas(64) std::atomic<int32_t> claims;
    } shares[DADE_CPU_SHARES];
    // pieces of a product's shared activation claimed, and those quantised
    alignas(64) std::atomic<int32_t> act_claims;
    alignas(64) std::atomic<int32_t> act_ready;
};

// The graph a job's plan was made for, as its records stood then, and what
// else the plan depends on. A compute of a graph whose every record still
// matches gets the same plan, so it keeps the one it has.
static const int32_t DADE_CPU_NO_USES = INT32_MIN;

struct dade_cpu_plan_key {
    bool   valid     = false;
    int    n_threads = 0;
    size_t work_size = 0;
    bool   use_ref   = false;
    bool   abort     = false; // an abort callback was set
    int    n_active  = 0;     // the threads the plan uses
    // Planning's thread count and the n_threads of the plan it made, where
    // the compute came straight from planning the graph as it stands
    // (dade_cpu_graph_compute_planned); else asked is 0.
    int    asked     = 0;
    int    planned   = 0;
    // Each node, its view source, its operands and their view sources, in
    // turn (the absent ones left out); a tensor met for the first time
    // comes with the copy of its record it is compared with.
    struct record {
        unsigned char head[offsetof(struct dade_tensor, name)]; // every field before the name
        void *        extra;
        const struct dade_backend_buffer_type * buft; // of its buffer, or null
    };
    struct entry {
        const struct dade_tensor * tensor;
        int32_t                    record; // index in records, or -1 for a tensor met before
    };
    std::vector<entry>   entries;
    std::vector<record>  records;
    std::vector<int32_t> node_entry; // per node and one past the last: the node's first entry
    // The computed nodes whose fusion with the next node the check asks
    // again (it depends on the graph's use counts, outside the records), in
    // graph order, and for each fused norm the use count of the pair's
    // result its readers were planned for (whether they make the norm
    // themselves), else DADE_CPU_NO_USES.
    std::vector<int32_t> fusion_nodes;
    std::vector<int32_t> fusion_uses;
    // The check as slices that the compute's threads share: slice s covers
    // nodes slice_node[s] up to slice_node[s + 1] (not included).
    std::vector<int32_t> slice_node;
    std::vector<uint8_t> barrier_after; // the pool's, as the plan set it
};

// One graph compute as units of tasks: unit_tasks counts the tasks of each
// unit handed out so far and those finished (a thread takes one with a
// single atomic add on its unit's own word, and counts it finished with
// another), units_done the units whose every task finished (a waiter sleeps
// on it). Tasks are
// numbered across units in graph order. joined counts the workers inside the job's
// task loop; open_word is the graph word a worker may still join it with
// (-1 once the graph finished), so a worker that noticed a graph late
// leaves it alone, and the job is reused only when joined is 0.
struct dade_cpu_job {
    // the plan's fields, copied: a worker late to leave may still read them
    // after the caller's plan is gone
    struct dade_cgraph *              graph;
    size_t                            work_size;
    void *                            work_data;
    bool                              use_ref;
    dade_abort_callback               abort_callback;
    void *                            abort_callback_data;
    std::vector<struct dade_cpu_unit> units;
    // The node at each position: the graph's order, but for products moved
    // ahead of copies they do not touch (a fused pair stays side by side).
    std::vector<int32_t>              order;
    std::vector<int32_t>              wide_from; // per unit: the first unit from it on of more than one task
    // Per unit of one task: the records of its nodes and of their operands
    // (unit_records_from[u] .. unit_records_from[u + 1]), fetched ahead
    // while the unit before it runs.
    std::vector<const struct dade_tensor *> unit_records;
    std::vector<int32_t>                    unit_records_from;
    // Per unit: the weight product that follows it, whose weight's first
    // lines its thread asks for while the unit runs (dade_cpu_ahead), or -1
    // for a unit that reads weights itself or has no such product after it;
    // a decode's attention whose tasks start on their places' ranges
    // (dade_flash_attn_reads_ahead) counts as such a product for the units
    // before it, and its own unit looks past it.
    std::vector<int32_t>                    unit_ahead;
    std::vector<int32_t>                    unit_ahead_nth; // that product's unit's tasks
    // per unit: its first weight product (or such an attention), or -1
    std::vector<int32_t>                    unit_product;
    // Per node of a group: its slot among the group's chunk counters and its
    // slice of the work buffer.
    std::vector<int32_t>              node_slot;
    std::vector<size_t>               node_wdata_off;
    std::vector<size_t>               node_wsize;
    std::vector<int64_t>              node_work; // per computed node: its work for the task count
    // Per node: 1 for a node of a run of row-for-row nodes, whose tasks must
    // keep their rows (the next node of the run reads what each wrote) even
    // where the run computes in a group; 2 for a node that reads the one
    // before it in a unit of one task (a chain, never in a group).
    std::vector<uint8_t>              node_in_run;
    // Per node: the place of the fused RMS_NORM whose row this product norms
    // for itself (dade_cpu_norm_before), else -1; such a norm has no unit.
    std::vector<int32_t>              node_norm;
    // Per node: the nodes (numbered as dade_cpu_alone_node numbers them)
    // right before it in a compute of one thread that write nothing its
    // activation's copy is made of, up to the last weight product before it
    // (dade_cpu_alone_reach); 0 for a node that is no weight product.
    std::vector<int32_t>              node_reach;
    // Per node: DADE_CPU_NODE_* bits, found in one pass before the graph is
    // planned, so that neither planning nor the tasks ask again.
    std::vector<uint8_t>              node_info;
    struct dade_cpu_plan_key          plan_key; // the graph the fields above were planned for
    // The chunk counters of every unit's tasks, the unit's own and, for a
    // group, one per node after it, all set before the kickoff, so that
    // opening a unit stores nothing but the open count: chunk_base holds
    // each unit's first counter, and one past the last unit's last.
    std::vector<int32_t>                chunk_base;
    std::unique_ptr<dade_cpu_counter[]> unit_chunks;
    size_t                              unit_chunks_cap = 0;
    std::unique_ptr<dade_cpu_unit_tasks[]> unit_tasks; // per unit, set before the kickoff
    size_t                                 unit_tasks_cap;
    int32_t                           n_tasks;
    enum dade_status                  status;
    // Threads that take tasks from the start (the graph word's count) and
    // threads a barrier may call in (the plan's widest unit); fewer running
    // than the plan uses leaves every task and result as it is. A worker
    // left out reads n_called without joining the job, hence the atomic.
    int32_t                           n_run;
    std::atomic<int32_t>              n_called;
    int64_t                           work; // of a graph bound by its weights' reads, else 0 (dade_cpu_plan_units)

    // Slices of the plan's check left to the compute's threads (0 when the
    // computing thread checked it alone), and the items they take: the
    // units' reset first where check_resets (dade_cpu_reset_units), then
    // the slices. Each thread takes items until none is left, and the
    // thread that finishes the last one opens the first unit or, when a
    // slice found a record changed, ends the job at once.
    int32_t                          check_slices;
    int32_t                          check_items  = 0;
    bool                             check_resets = false;
    alignas(64) std::atomic<int32_t> check_taken;
    std::atomic<int32_t>             check_done;
    std::atomic<bool>                check_failed;
    // while waits are counted: when the first item was taken, and the
    // check's time up to the first unit's opening
    std::atomic<uint64_t>            check_from_ns;
    uint64_t                         check_ns;

    alignas(64) std::atomic<int32_t> units_done;
    // on a line of its own: sleepers change it twice a sleep, and every
    // waiter polls units_done
    alignas(64) std::atomic<int32_t> units_sleepers;
    // While waits are counted (dade_cpu_count_waits): per unit, when it
    // opened, when a thread first found its tasks all taken, and when its
    // last task ended (0: not yet)
    bool                                     count_waits = false; // this compute's
    std::unique_ptr<std::atomic<uint64_t>[]> unit_times;
    size_t                                   unit_times_cap = 0;
    std::atomic<bool>                aborted;
    // the pool's ahead_seq as the graph was published: a wake-up ahead
    // raised before it was for this graph, and a worker that meets the
    // graph takes it as done (see dade_worker_join)
    std::atomic<int32_t>             ahead_due{ 0 };
    alignas(64) std::atomic<int32_t> joined;
    std::atomic<int32_t>             joined_sleepers;
    std::atomic<int32_t>             open_word;
};

// Processors a pool keeps track of; its threads never move to higher ones.
#define DADE_CPU_OWNED 256

struct dade_threadpool {
    pthread_mutex_t lock; // pause and resume handshake only
    pthread_cond_t  wake; // paused workers wait on it

    // low 16 bits: threads active in the current graph; high 16 bits: graph
    // counter, raised by every kickoff
    alignas(64) std::atomic<int32_t> graph_word;
    alignas(64) std::atomic<int32_t> barrier_arrivals;
    alignas(64) std::atomic<int32_t> barrier_generation; // also the futex word of sleeping waiters
    alignas(64) std::atomic<int32_t> barrier_sleepers; // (its own line, as units_sleepers)
    dade_cpu_counter                 chunk_counter;
    // How fast the thread of each place streamed its own share of a repacked
    // product, in two sets by the graph counter's lowest bit: a compute
    // reads its own set and its tasks write the other, which the next
    // compute reads (dade::cpu::repack::share_rates), so every task of a
    // compute cuts the same shares. Each rate on a line of its own, which
    // stays in its readers' caches through a compute.
    struct share_rate_line {
        alignas(64) std::atomic<float> rate;
    } share_rates[2][DADE_CPU_SHARES];

    // Graphs alternate between two job records (by the graph counter's
    // lowest bit), so a worker that is late leaving one graph never holds
    // up the next.
    struct dade_cpu_job jobs[2];

    // Workers aside sleep on aside_seq, which every call back raises;
    // help_word is the graph whose barrier called them back last.
    // cpu_owner[c]: the thread that holds processor c (-1: none), the first
    // of the pool's threads to look from there.
    alignas(64) std::atomic<int32_t> aside_seq;
    std::atomic<int32_t>             aside_sleepers;
    std::atomic<int32_t>             n_aside;
    std::atomic<int32_t>             help_word;
    std::atomic<int32_t>             cpu_owner[DADE_CPU_OWNED];
    // for tests: each change of aside_asked sends every worker aside for
    // aside_asked_ns after its next graph
    std::atomic<uint32_t> aside_asked;
    std::atomic<uint64_t> aside_asked_ns;

    // Raised by every wake-up ahead of a graph (dade_threadpool_wake_ahead).
    alignas(64) std::atomic<int32_t> ahead_seq;

    alignas(64) std::atomic<bool> stop_flag;
    std::atomic<bool>             pause_flag;

    struct dade_cpu_worker * workers;

    // thread_count: the threads the pool has, the calling thread included;
    // fewer than threads_asked (the parameters' count) when the system
    // would not start them all.
    int      thread_count;
    int      threads_asked;
    int      priority;
    uint32_t poll_level;

    // Wait budgets. A waiter spins for barrier_spin_ns (idle workers for
    // idle_spin pause instructions, but no longer than idle_spin_ns), then
    // gives its processor away and finally sleeps: a thread that lost its
    // processor, under a real-time policy or with more threads than
    // processors, is not kept from running by the threads that wait for it.
    uint64_t barrier_spin_ns;
    uint64_t idle_spin;
    uint64_t idle_spin_ns;
    // When the last compute ended (0: none yet), and the time between that
    // end and the kickoff after it: the idle time the workers had before the
    // graph they computed last (set by the computing thread; the end read
    // by dade_threadpool_wake_ahead_all too).
    std::atomic<uint64_t> graph_end_ns;
    std::atomic<uint64_t> idle_gap_ns;

    // Per node of the current graph: whether the threads meet at the barrier
    // after it (set by the computing thread before the kickoff).
    std::vector<uint8_t> barrier_after;

    // The running thread counts the pool found fastest for graphs of each
    // size (dade-cpu.cpp), and a count a test forces (0: none).
    struct dade_cpu_run_counts * run_counts;
    int                          forced_run;
};

struct dade_threadpool * dade_threadpool_new_impl(struct dade_threadpool_params * params);

// What a thread of the pool (entry self of its workers) does after a look
// at where it runs, when it spent lost nanoseconds ready to run while
// another thread ran since its last look (see dade-cpu.cpp).
enum dade_cpu_loss {
    DADE_CPU_KEPT,  // lost little
    DADE_CPU_MOVED, // moved to a processor none of the pool's threads was on
    DADE_CPU_LOST,  // another program has its processor, or no processor is free
};
enum dade_cpu_loss dade_cpu_look(struct dade_threadpool * tp, int self, uint64_t lost);

// Sends every worker of the pool aside for ns nanoseconds once it leaves
// its next graph, as a worker that lost its processor steps aside (tests).
void dade_threadpool_ask_aside(struct dade_threadpool * tp, uint64_t ns);

// The pool's workers aside now.
int dade_threadpool_n_aside(struct dade_threadpool * tp);

// Runs every later graph of the pool on at most n threads from its start,
// calling the others in only at a barrier, whatever the timings say (0:
// the pool's own choice again). For tests: the results are the same bits.
void dade_threadpool_force_run(struct dade_threadpool * tp, int n);

// Of the times of n computes on the running thread count in use and n on
// another, the count to keep: the other only when its median is clearly
// shorter.
int dade_cpu_choose_run(const uint64_t * in_use_ns, const uint64_t * other_ns, int n, int in_use, int other);

// Of the first n computes of a round on the count in use and n on the
// other, whether the other has lost already: its fastest more than a
// quarter over the slowest on the count in use after one pair, an eighth
// after more, so the round ends early.
bool dade_cpu_round_lost(const uint64_t * in_use_ns, const uint64_t * other_ns, int n);

// After a round that timed count `was` against `other` and kept `now`
// (the plan's count being full), the count to time `now` against next (now
// itself when there is none), and in *at_once whether right away: a step
// that paid goes on the same way (halving, or doubling up to full; never
// below two threads), else the next round, later, tries the other way.
int dade_cpu_next_run(int full, int was, int other, int now, bool * at_once);

// The job of the graph computed last (or being computed).
static inline struct dade_cpu_job * dade_cpu_current_job(struct dade_threadpool * tp) {
    return &tp->jobs[((uint32_t) tp->graph_word.load(std::memory_order_relaxed) >> 16) & 1u];
}

// Where the time of the process's computes on several threads goes, summed
// over the computes since counting was last turned on (for benchmarks: a
// decode step's share of waiting). A unit of several tasks lasts from its
// opening to the end of its last task, and from the moment a thread first
// finds its tasks all taken, the threads that finished theirs wait for the
// rest (its tail); the threads wait through a unit of one task too, unless
// it is one of a group. Units follow each other, so their times add up to
// less than the computes' time. Computes whose every unit has one task run
// on the calling thread alone and are not counted.
struct dade_cpu_wait_counts {
    uint64_t computes;
    uint64_t compute_ns; // kickoff to the end of the last unit
    uint64_t units;      // of several tasks
    uint64_t unit_ns;
    uint64_t tail_ns;
    uint64_t serial_units; // of one task
    uint64_t serial_ns;
    uint64_t wakes;   // wake-up calls that found a sleeper
    uint64_t wake_ns; // spent in them by the threads that woke others
    uint64_t sleeps;  // waits that went to sleep
    uint64_t yields;   // waits that gave the processor away
    uint64_t yield_ns; // from giving it away to having it back
    // Of the units above, those that hold a matrix product (of any task
    // count) with the bytes of the plain products' weights (counted where
    // they are read: a phased product's last phase, not its conversion),
    // and the other units that hold attention: where a decode step goes.
    uint64_t product_units;
    uint64_t product_ns;
    uint64_t product_bytes;
    uint64_t attn_units;
    uint64_t attn_ns;
    // Checks of a kept plan against the graph's records and their time (on
    // the calling thread before the compute, or by the compute's threads
    // from the first slice taken to the first unit's opening, which the
    // units' times then leave out), and the computing thread's time in the
    // kickoff (waking the workers asleep).
    uint64_t checks;
    uint64_t check_ns;
    uint64_t kickoff_ns;
};

// Adds every count of c to into (a benchmark's sum over several computes).
inline void dade_cpu_wait_counts_add(struct dade_cpu_wait_counts * into, const struct dade_cpu_wait_counts * c) {
    into->computes += c->computes;
    into->compute_ns += c->compute_ns;
    into->units += c->units;
    into->unit_ns += c->unit_ns;
    into->tail_ns += c->tail_ns;
    into->serial_units += c->serial_units;
    into->serial_ns += c->serial_ns;
    into->wakes += c->wakes;
    into->wake_ns += c->wake_ns;
    into->sleeps += c->sleeps;
    into->yields += c->yields;
    into->yield_ns += c->yield_ns;
    into->product_units += c->product_units;
    into->product_ns += c->product_ns;
    into->product_bytes += c->product_bytes;
    into->attn_units += c->attn_units;
    into->attn_ns += c->attn_ns;
    into->checks += c->checks;
    into->check_ns += c->check_ns;
    into->kickoff_ns += c->kickoff_ns;
}

// Turns the counting on (from zero) or off; off costs a task one load.
void dade_cpu_count_waits(bool on);

// The counts since counting was last turned on.
struct dade_cpu_wait_counts dade_cpu_wait_counts_get(void);

// Applies a priority level (-1 .. 3) to the calling thread.
void dade_cpu_set_thread_priority(int level);

// Processors the CPU quota of the process's control group allows: the
// tightest of its group's and its ancestors' quotas, cgroup v2 or v1,
// rounded up; 0 where no quota is found. fs_root is put before every path
// the two /proc texts name ("" for the real files), so a test can hand it
// a tree of its own. (cpu-quota.cpp)
int dade_cpu_cgroup_quota(const char * fs_root, const char * proc_cgroup, const char * mountinfo);

// The same from this process's /proc/self/cgroup and /proc/self/mountinfo.
int dade_cpu_cgroup_quota_of_process(void);

// The processors of a mask of in_mask under a quota of quota (0 for none).
int dade_cpu_bound_by_quota(int in_mask, int quota);

// ---------------------------------------------------------------------------
// Graph execution
// ---------------------------------------------------------------------------

// Task count of a node: bounds the plan's threads and sizes the work buffer.
int dade_get_n_tasks(const struct dade_tensor * node, int n_threads);

// Whether this build has a kernel for the node (its operator, sub-operator
// and the types its kernel dispatches on). Nodes without one make
// dade_graph_compute fail before anything is computed.
bool dade_cpu_node_has_kernel(const struct dade_tensor * node, bool use_ref);

// Whether node i (RMS_NORM) and node i+1 (MUL) of the graph may be computed
// as one fused node.
bool dade_cpu_can_fuse_rms_norm_mul(const struct dade_cgraph * cgraph, int i);

// The plan dade_graph_plan(cgraph, n_threads, tp) returns (work buffer,
// abort callback and reference switch left unset), taken from the plan the
// pool keeps for the graph's next compute when that plan was made for this
// graph as it stands, from planning with n_threads right before its compute
// (dade_cpu_graph_compute_planned), with the same reference switch and an
// abort callback set or not alike. False otherwise: the caller plans.
bool dade_cpu_kept_plan(struct dade_threadpool * tp, const struct dade_cgraph * cgraph, int n_threads, bool use_ref,
                        bool abort, struct dade_cplan * plan);

// dade_graph_compute for a plan that dade_graph_plan(cgraph, asked, ...)
// made with nothing in the graph changed since, so that a later compute may
// take its plan from dade_cpu_kept_plan; kept_plan: the plan came from
// dade_cpu_kept_plan right before instead (the pool's plan holds, and is not
// checked again).
enum dade_status dade_cpu_graph_compute_planned(struct dade_cgraph * cgraph, struct dade_cplan * cplan, int asked,
                                                bool kept_plan);

// Whether the compute's threads may check the pool's kept plan together:
// the plan is for threads that share out large graphs, and every setting
// dade_cpu_kept_plan compares matches; the records are left unchecked. The
// plan is then in *plan as dade_cpu_kept_plan gives it, for
// dade_cpu_graph_compute_checking alone.
bool dade_cpu_kept_plan_to_check(struct dade_threadpool * tp, const struct dade_cgraph * cgraph, int n_threads,
                                 bool use_ref, bool abort, struct dade_cplan * plan);

// dade_cpu_graph_compute_planned for a plan from dade_cpu_kept_plan_to_check:
// the threads check the graph's records before its first node runs. When a
// record changed, nothing runs, *stale is set and the pool drops that plan:
// the caller plans the graph and computes it with that plan.
enum dade_status dade_cpu_graph_compute_checking(struct dade_cgraph * cgraph, struct dade_cplan * cplan, int asked,
                                                 bool * stale);

// ---------------------------------------------------------------------------
// Extra buffer types: buffer types whose tensors carry their own kernels
// ---------------------------------------------------------------------------

namespace dade::cpu {

class tensor_traits {
  public:
    virtual ~tensor_traits();
    // true: this object handles op and has set the work size it needs
    virtual bool work_size(int n_threads, const struct dade_tensor * op, size_t & size) = 0;
    // true: op computed by this object for this thread
    virtual bool compute_forward(struct dade_compute_params * params, struct dade_tensor * op) = 0;
    // Phases op is computed in (see dade_compute_params::phase): with more
    // than one, the executor calls compute_forward once per phase, every
    // task of a phase finishing before any of the next starts, in place of
    // a barrier that would wait for the last thread to arrive.
    virtual int phases(const struct dade_tensor * op) {
        (void) op;
        return 1;
    }
};

class extra_buffer_type {
  public:
    virtual ~extra_buffer_type();
    virtual bool supports_op(struct dade_backend_device * dev, const struct dade_tensor * op) = 0;
    virtual tensor_traits * get_tensor_traits(const struct dade_tensor * op) = 0;
};

} // namespace dade::cpu

// The contexts of the extra buffer types the executor offers every node to,
// in order. Empty until a buffer type with its own kernels is registered.
dade::cpu::extra_buffer_type * const * dade_cpu_extra_buffer_contexts(int * count);

bool dade_cpu_extra_compute_forward(struct dade_compute_params * params, struct dade_tensor * op);
bool dade_cpu_extra_work_size(int n_threads, const struct dade_tensor * op, size_t * size);

static_assert(DADE_KERNEL_TYPE_F32 == (int) DADE_TYPE_F32 && DADE_KERNEL_TYPE_F16 == (int) DADE_TYPE_F16 &&
                  DADE_KERNEL_TYPE_Q4_0 == (int) DADE_TYPE_Q4_0 && DADE_KERNEL_TYPE_Q5_0 == (int) DADE_TYPE_Q5_0 &&
                  DADE_KERNEL_TYPE_Q8_0 == (int) DADE_TYPE_Q8_0 && DADE_KERNEL_TYPE_BF16 == (int) DADE_TYPE_BF16,
              "the shared kernels' type ids are dade.h's");
