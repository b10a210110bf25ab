// Test backends for the scheduler.
//
// FakeAccel is an accelerator whose buffers are private (not host memory: the
// CPU backend cannot read them) and whose work is queued: graph computations,
// asynchronous transfers and event records run only when the backend is
// synchronised, an event it recorded is waited for, or another backend's
// queue waits for such an event. A scheduler that forgets to order two
// backends therefore reads stale data. It computes its nodes by handing them
// to the CPU executor on its private memory.
//
// FakeCpu is a synchronous CPU-type backend over the host buffer type that
// computes with the CPU executor.
//
// Both write every call to one shared trace, in call order.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dade-alloc.h"
#include "dade-backend-impl.h"
#include "dade-backend-sched.h"
#include "dade-backend-sched-impl.h"
#include "dade-cpu.h"
#include "dade-impl.h"
#include "test_util.h"

namespace sched_test {

// Lets scheduler tests check both the results and the order of backend calls. Each fake fills
// plain device and backend records with callbacks that find their object through the record's
// context, so the objects must stay in place while a scheduler uses them. FakeAccel traces a call
// at once but puts the work in a WorkQueue, where event markers let one queue drive another;
// FakeCpu computes during the call. Rig joins the two under one scheduler, and Mlp supplies a
// graph with an independently computed reference. The trace is one static list without locking,
// emptied when a Rig is built.
inline std::vector<std::string> & trace() {
    static std::vector<std::string> lines;
    return lines;
}

inline void trace_add(const std::string & line) { trace().push_back(line); }

// Lines of the trace that start with prefix, in order.
inline std::vector<std::string> trace_with(const std::string & prefix) {
    std::vector<std::string> out;
    for (const auto & l : trace()) {
        // With position 0, rfind can match only at the start, so this is a starts-with test:
        // "ACC0:" selects that accelerator's lines and skips the CPU's.
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

// Position of the first trace line equal to line at or after from; -1 if none.
inline int trace_find(const std::string & line, int from = 0) {
    const auto & t = trace();
    // Passing the previous result plus one checks that one call follows another. Test that result
    // for -1 first, because -1 + 1 restarts the search at the top.
    for (int i = from; i < (int) t.size(); i++) {
        if (t[i] == line) {
            return i;
        }
    }
    return -1;
}

// Names of the nodes of a graph that carry the compute flag.
inline std::string node_names(const dade_cgraph * g) {
    std::string s;
    // Joins the names in graph order: the whole Mlp graph below gives "mm1,a1,h,mm2,a2,y".
    for (int i = 0; i < g->n_nodes; i++) {
        if (!s.empty()) {
            s += ",";
        }
        s += g->nodes[i]->name;
    }
    return s;
}

// The work memory is a local vector, so it exists only for this call; the plan gets null when it
// asks for none. FakeAccel calls this from its queue, FakeCpu directly.
inline dade_status cpu_compute(dade_cgraph * g) {
    dade_cplan plan = dade_graph_plan(g, 1, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    return dade_graph_compute(g, &plan);
}

// ---------------------------------------------------------------------------
// Work queue with numbered items
// ---------------------------------------------------------------------------

struct WorkQueue {
    struct Item {
        uint64_t              seq;
        std::function<void()> fn;
    };
    std::deque<Item> items;
    // Count of all items pushed so far, which is also the number of the newest. The first item is
    // 1, and running items does not lower the count.
    uint64_t         pushed = 0;

    uint64_t push(std::function<void()> fn) {
        items.push_back({ ++pushed, std::move(fn) });
        return pushed;
    }
    // runs the items numbered up to seq
    void run_until(uint64_t seq) {
        // Stops at the first higher number: with 1, 2 and 3 queued, run_until(2) leaves 3. Asking
        // again for a number already passed does nothing, so one event may be waited for
        // repeatedly.
        while (!items.empty() && items.front().seq <= seq) {
            // The item leaves the queue before it runs, because fn may enter this queue again
            // through an event wait or a synchronise. Otherwise the nested call would run the same
            // item again.
            Item item = std::move(items.front());
            items.pop_front();
            item.fn();
        }
    }
    void flush() { run_until(UINT64_MAX); }
    size_t pending() const { return items.size(); }
};

// Marks a point in a backend's queue. A null queue means the event was never recorded, and waiting
// for it then does nothing; recording again moves it to the new point.
struct FakeEvent {
    WorkQueue * queue = nullptr;  // queue of the backend that recorded it
    uint64_t    seq   = 0;
};

// ---------------------------------------------------------------------------
// Accelerator
// ---------------------------------------------------------------------------

struct FakeAccel {
    // records handed out; their context points back here
    dade_backend_device        dev;
    dade_backend_buffer_type   buft;
    dade_backend               backend;

    std::string name;
    WorkQueue   queue;

    // operators computed here (the empty and view operators always are)
    std::set<int> ops = { DADE_OP_ADD, DADE_OP_MUL, DADE_OP_MUL_MAT, DADE_OP_UNARY, DADE_OP_SCALE, DADE_OP_CPY,
                          DADE_OP_CONT, DADE_OP_ROPE };
    bool read_host   = false;  // can compute on every host buffer type
    std::set<dade_backend_buffer_type_t> extra_bufts;  // other buffer types it can compute on
    bool offload     = false;  // answer of offload_op
    bool deferred    = true;   // queue work until synchronised
    // Read on every query, so get_props and event_new follow a change at once, without rebuild.
    bool with_events = true;
    // the n-th graph computation (1 = first) returns fail_status; 0: never
    int         fail_at     = 0;
    dade_status fail_status = DADE_STATUS_FAILED;
    // Hook behind graph_optimize, which is offered only if this is set when rebuild runs. Another
    // function can be put in later directly, but emptying it needs a rebuild, since calling an
    // empty std::function throws.
    std::function<void(dade_cgraph *, dade_backend_graph_optimize_params *)> optimize;

    bool fail_alloc = false;  // buffer allocations return null

    // Counts failed computations too, and counts when the call arrives, not when the queued work
    // runs.
    int n_compute  = 0;
    int n_events   = 0;  // live events made by the device
    int n_buffers  = 0;  // live buffers

    // Zeroing the records leaves every callback that is not assigned here null. The lambdas
    // capture nothing, as they must to become plain function pointers, and reach the object
    // through context.
    explicit FakeAccel(const std::string & n) : name(n) {
        memset(&dev, 0, sizeof(dev));
        memset(&buft, 0, sizeof(buft));
        memset(&backend, 0, sizeof(backend));

        dev.iface.get_name        = [](dade_backend_dev_t d) { return self(d)->name.c_str(); };
        dev.iface.get_description = [](dade_backend_dev_t) { return "fake accelerator"; };
        dev.iface.get_memory      = [](dade_backend_dev_t, size_t * f, size_t * t) { *f = 1 << 30; *t = 1 << 30; };
        dev.iface.get_type        = [](dade_backend_dev_t) { return DADE_BACKEND_DEVICE_TYPE_GPU; };
        dev.iface.get_props       = [](dade_backend_dev_t d, dade_backend_dev_props * p) {
            p->name = self(d)->name.c_str();
            p->type = DADE_BACKEND_DEVICE_TYPE_GPU;
            p->caps.async  = true;
            p->caps.events = self(d)->with_events;
        };
        dev.iface.get_buffer_type = [](dade_backend_dev_t d) { return &self(d)->buft; };
        dev.iface.supports_op     = [](dade_backend_dev_t d, const dade_tensor * op) {
            return dade_op_is_empty(op->op) || self(d)->ops.count(op->op) > 0;
        };
        // Its own buffers are always accepted. Host memory is accepted only with read_host or
        // through extra_bufts, so by default data in host memory cannot be used here directly.
        dev.iface.supports_buft = [](dade_backend_dev_t d, dade_backend_buffer_type_t b) {
            return b == &self(d)->buft || self(d)->extra_bufts.count(b) > 0 ||
                   (self(d)->read_host && dade_backend_buft_is_host(b));
        };
        dev.iface.offload_op = [](dade_backend_dev_t d, const dade_tensor *) { return self(d)->offload; };
        dev.iface.event_new  = [](dade_backend_dev_t d) -> dade_backend_event_t {
            if (!self(d)->with_events) {
                return nullptr;
            }
            self(d)->n_events++;
            return new dade_backend_event{ d, new FakeEvent() };
        };
        // The FakeEvent goes first because its address is read from e.
        dev.iface.event_free = [](dade_backend_dev_t d, dade_backend_event_t e) {
            self(d)->n_events--;
            delete static_cast<FakeEvent *>(e->context);
            delete e;
        };
        // Runs the recording backend's queue only up to the marker, so work queued after the
        // record stays pending.
        dev.iface.event_synchronize = [](dade_backend_dev_t d, dade_backend_event_t e) {
            auto * fe = static_cast<FakeEvent *>(e->context);
            trace_add(self(d)->name + ":event_synchronize");
            if (fe->queue) {
                fe->queue->run_until(fe->seq);
            }
        };
        dev.context = this;

        buft.iface.get_name      = [](dade_backend_buffer_type_t b) { return selfb(b)->name.c_str(); };
        buft.iface.alloc_buffer  = &FakeAccel::alloc_buffer;
        buft.iface.get_alignment = [](dade_backend_buffer_type_t) { return (size_t) 32; };
        buft.device  = &dev;
        buft.context = this;

        backend.iface.get_name = [](dade_backend_t b) { return selfk(b)->name.c_str(); };
        // Nothing to release: the record is a member of this object.
        backend.iface.free     = [](dade_backend_t) {};
        backend.iface.synchronize = [](dade_backend_t b) {
            trace_add(selfk(b)->name + ":synchronize");
            selfk(b)->queue.flush();
        };
        backend.iface.graph_compute = [](dade_backend_t b, dade_cgraph * g) {
            FakeAccel * a = selfk(b);
            a->n_compute++;
            trace_add(a->name + ":graph_compute " + node_names(g));
            // n_compute was raised first, so the first call is number 1 and a fail_at of 0 never
            // matches. A failing call is traced but queues no work.
            if (a->fail_at == a->n_compute) {
                return a->fail_status;
            }
            // The copy lets the caller reuse its graph record before the queue runs. It is
            // shallow, so the tensors it points at must stay valid until then.
            dade_cgraph copy = *g;
            a->run([copy]() mutable {
                // graph_compute reports success whatever happens here, so an executor error shows
                // only as a test failure.
                dade_status st = cpu_compute(&copy);
                EXPECT_EQ(st, DADE_STATUS_SUCCESS);
            });
            return DADE_STATUS_SUCCESS;
        };
        backend.iface.event_record = [](dade_backend_t b, dade_backend_event_t e) {
            FakeAccel * a = selfk(b);
            trace_add(a->name + ":event_record");
            auto * fe = static_cast<FakeEvent *>(e->context);
            fe->queue = &a->queue;
            // The empty item is a marker: running the queue up to its number runs everything
            // queued before the record. It is pushed even with deferred off, since the event needs
            // a number.
            fe->seq   = a->queue.push([] {});
        };
        backend.iface.event_wait = [](dade_backend_t b, dade_backend_event_t e) {
            FakeAccel * a = selfk(b);
            trace_add(a->name + ":event_wait");
            auto * fe = static_cast<FakeEvent *>(e->context);
            WorkQueue * q = fe->queue;
            // Taken now, so the wait keeps its target if the event is recorded again before the
            // item below runs.
            const uint64_t seq = fe->seq;
            // Queued like other work, so the call itself forces nothing. When the item is reached,
            // it drives the recording queue to the marker before later items of this queue run.
            a->run([q, seq] {
                if (q) {
                    q->run_until(seq);
                }
            });
        };
        backend.device  = &dev;
        backend.context = this;
        // Member initialisers have run by now, so the flags declared further down already hold
        // their defaults.
        rebuild();
    }
    // Not copyable, because a copy's records would still lead to the original through context.
    FakeAccel(const FakeAccel &) = delete;
    FakeAccel & operator=(const FakeAccel &) = delete;
    // Runs whatever is still queued, so the tensors, memory and other queues that work refers to
    // must still exist.
    ~FakeAccel() { queue.flush(); }

    // Optional operations of the backend, switched on by the flags below;
    // call after changing them.
    bool async_get = false;  // get_tensor_async
    bool async_cpy = false;  // cpy_tensor_async into this backend
    // Each callback is set to null first, so clearing a flag and calling this again withdraws the
    // operation.
    void rebuild() {
        backend.iface.get_tensor_async = nullptr;
        if (async_get) {
            backend.iface.get_tensor_async = [](dade_backend_t b, const dade_tensor * t, void * data, size_t off,
                                                size_t size) {
                FakeAccel * a = selfk(b);
                trace_add(a->name + ":get_tensor_async " + t->name);
                // The address is worked out at the call, the bytes are read later: both the
                // tensor's memory and data must stay valid until the queue runs.
                const char * from = (const char *) t->data + off;
                a->run([data, from, size] { memcpy(data, from, size); });
            };
        }
        backend.iface.cpy_tensor_async = nullptr;
        if (async_cpy) {
            backend.iface.cpy_tensor_async = [](dade_backend_t src_b, dade_backend_t b, const dade_tensor * src,
                                                dade_tensor * dst) {
                FakeAccel * a = selfk(b);
                trace_add(a->name + ":cpy_tensor_async " + src->name + "->" + dst->name);
                // ordered after the source backend's queued work
                dade_backend_t sb = src_b;
                // Sits in the destination's queue. The source is synchronised only when the item
                // runs, so its work queued up to that moment, even after this call, is finished
                // before the bytes are read.
                a->run([sb, src, dst] {
                    dade_backend_synchronize(sb);
                    memcpy(dst->data, src->data, dade_nbytes(src));
                });
                return true;
            };
        }
        backend.iface.graph_optimize = nullptr;
        if (optimize) {
            backend.iface.graph_optimize = [](dade_backend_t b, dade_cgraph * g, dade_backend_graph_optimize_params * p) {
                selfk(b)->optimize(g, p);
            };
        }
    }

    // With deferred off, fn runs at once and ahead of anything still queued, so the queue should
    // be empty when the flag is switched off.
    void run(std::function<void()> fn) {
        if (deferred) {
            queue.push(std::move(fn));
        } else {
            fn();
        }
    }

    dade_backend_t             get() { return &backend; }
    dade_backend_buffer_type_t get_buft() { return &buft; }

    static FakeAccel * self(dade_backend_dev_t d) { return static_cast<FakeAccel *>(d->context); }
    static FakeAccel * selfb(dade_backend_buffer_type_t b) { return static_cast<FakeAccel *>(b->context); }
    static FakeAccel * selfk(dade_backend_t b) { return static_cast<FakeAccel *>(b->context); }

    // A buffer leads back to this object through its buffer type, even when freed, so the object
    // must outlive its buffers. A refused allocation is not counted in n_buffers.
    static dade_backend_buffer_t alloc_buffer(dade_backend_buffer_type_t b, size_t size) {
        FakeAccel * a = selfb(b);
        if (a->fail_alloc) {
            return nullptr;
        }
        a->n_buffers++;
        // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128.
        // Read as floats, the fill bytes below give about 3.4e38, which stands out in a result.
        void * mem = aligned_alloc(64, (size + 63) / 64 * 64);
        // garbage, so that a read of data never written shows
        memset(mem, 0x7F, size);
        dade_backend_buffer_i iface = {};
        iface.free_buffer = [](dade_backend_buffer_t buf) {
            selfb(buf->buft)->n_buffers--;
            free(buf->context);
        };
        iface.get_base = [](dade_backend_buffer_t buf) { return buf->context; };
        iface.memset_tensor = [](dade_backend_buffer_t, dade_tensor * t, uint8_t v, size_t off, size_t size) {
            memset((char *) t->data + off, v, size);
        };
        // Writes at once without running the queue, so work still pending will see the new bytes
        // unless the caller synchronises first.
        iface.set_tensor = [](dade_backend_buffer_t buf, dade_tensor * t, const void * data, size_t off, size_t size) {
            trace_add(selfb(buf->buft)->name + ":set_tensor " + t->name);
            memcpy((char *) t->data + off, data, size);
        };
        // Reads at once as well: without an earlier synchronise it returns what was there before
        // the pending work.
        iface.get_tensor = [](dade_backend_buffer_t buf, const dade_tensor * t, void * data, size_t off, size_t size) {
            trace_add(selfb(buf->buft)->name + ":get_tensor " + t->name);
            memcpy(data, (const char *) t->data + off, size);
        };
        iface.clear = [](dade_backend_buffer_t buf, uint8_t v) { memset(buf->context, v, buf->size); };
        return dade_backend_buffer_init(b, iface, mem, size);
    }
};

// ---------------------------------------------------------------------------
// CPU-type backend
// ---------------------------------------------------------------------------

struct FakeCpu {
    dade_backend_device dev;
    dade_backend        backend;

    std::set<int> unsupported;  // operators refused
    // Compared with n_compute after the increment: 2 fails the second computation, 0 none.
    int           fail_at     = 0;
    dade_status   fail_status = DADE_STATUS_FAILED;
    int           n_compute   = 0;

    FakeCpu() {
        memset(&dev, 0, sizeof(dev));
        memset(&backend, 0, sizeof(backend));
        dev.iface.get_name        = [](dade_backend_dev_t) { return "CPU"; };
        dev.iface.get_description = [](dade_backend_dev_t) { return "fake CPU"; };
        dev.iface.get_memory      = [](dade_backend_dev_t, size_t * f, size_t * t) { *f = 1 << 30; *t = 1 << 30; };
        dev.iface.get_type        = [](dade_backend_dev_t) { return DADE_BACKEND_DEVICE_TYPE_CPU; };
        dev.iface.get_props       = [](dade_backend_dev_t, dade_backend_dev_props * p) {
            p->name = "CPU";
            p->type = DADE_BACKEND_DEVICE_TYPE_CPU;
        };
        dev.iface.get_buffer_type = [](dade_backend_dev_t) { return dade_backend_cpu_buffer_type(); };
        dev.iface.supports_op     = [](dade_backend_dev_t d, const dade_tensor * op) {
            return static_cast<FakeCpu *>(d->context)->unsupported.count(op->op) == 0;
        };
        // Takes host memory only, so a tensor in a FakeAccel buffer has to be copied before this
        // backend can use it.
        dev.iface.supports_buft = [](dade_backend_dev_t, dade_backend_buffer_type_t b) {
            return dade_backend_buft_is_host(b);
        };
        dev.context = this;

        backend.iface.get_name = [](dade_backend_t) { return "CPU"; };
        backend.iface.free     = [](dade_backend_t) {};
        backend.iface.graph_compute = [](dade_backend_t b, dade_cgraph * g) {
            FakeCpu * c = static_cast<FakeCpu *>(b->context);
            c->n_compute++;
            trace_add("CPU:graph_compute " + node_names(g));
            if (c->fail_at == c->n_compute) {
                return c->fail_status;
            }
            // The work is done before returning, so the executor's own status reaches the
            // scheduler, unlike with FakeAccel.
            return cpu_compute(g);
        };
        backend.device  = &dev;
        backend.context = this;
    }
    FakeCpu(const FakeCpu &) = delete;
    FakeCpu & operator=(const FakeCpu &) = delete;

    dade_backend_t get() { return &backend; }
};

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

using test_util::assert_re;
using test_util::configure_death_tests;
using test_util::LogCapture;
using test_util::re_literal;

// A records-only context unless told otherwise.
struct Ctx : test_util::Context {
    // The arguments come in the reverse order of the base class: no_alloc first, then the size, 4
    // MiB by default.
    explicit Ctx(bool no_alloc = true, size_t mem_size = 4 << 20) : Context(mem_size, no_alloc) {}
};

// Places every tensor of ctx in one buffer of buft marked as weights.
struct Weights {
    dade_backend_buffer_t buffer = nullptr;
    // Create all tensors of ctx before this; one added later gets no place in the buffer.
    Weights(dade_context * ctx, dade_backend_buffer_type_t buft) {
        buffer = dade_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        EXPECT_NE(buffer, nullptr);
        dade_backend_buffer_set_usage(buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    ~Weights() { dade_backend_buffer_free(buffer); }
    Weights(const Weights &) = delete;
    Weights & operator=(const Weights &) = delete;
};

// v must hold exactly as many floats as t has elements, because the copy length is taken from the
// tensor.
inline void set_f32(dade_tensor * t, const std::vector<float> & v) {
    EXPECT_EQ(v.size() * sizeof(float), dade_nbytes(t));
    dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
}

inline std::vector<float> get_f32(const dade_tensor * t) {
    std::vector<float> v(dade_nelements(t));
    dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Weights in a "CPU_Mapped" buffer: host memory of another buffer type than
// the CPU's compute buffers.
struct MappedWeights {
    // Memory that buffer is built over. The destructor body frees buffer before this vector is
    // destroyed, and the vector must not be resized after construction.
    std::vector<uint8_t>  mem;
    dade_backend_buffer_t buffer = nullptr;
    explicit MappedWeights(dade_context * ctx) {
        size_t size = 0;
        for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
            // Each tensor is rounded up to a multiple of 32 bytes, so 100 bytes count as 128 and
            // the next tensor can start aligned.
            size += (dade_nbytes(t) + 31) / 32 * 32;
        }
        mem.resize(size + 64);
        // Rounding up skips at most 31 bytes, which the 64 spare bytes cover, so base + size stays
        // inside mem.
        char * base = (char *) (((uintptr_t) mem.data() + 31) / 32 * 32);
        buffer = dade_backend_cpu_buffer_from_ptr(base, size);
        EXPECT_NE(buffer, nullptr);
        dade_tallocr talloc = dade_tallocr_new(buffer);
        for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
            EXPECT_EQ(dade_tallocr_alloc(&talloc, t), DADE_STATUS_SUCCESS);
        }
        dade_backend_buffer_set_usage(buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    ~MappedWeights() { dade_backend_buffer_free(buffer); }
    MappedWeights(const MappedWeights &) = delete;
    MappedWeights & operator=(const MappedWeights &) = delete;
};

// One fake accelerator in front of the CPU-type backend.
struct Rig {
    FakeAccel            acc{ "ACC0" };
    FakeCpu              cpu;
    dade_backend_sched_t sched = nullptr;

    Rig() { dade_cpu_init(); trace().clear(); }
    // The body runs before the members are destroyed, so the scheduler is freed while both
    // backends still exist.
    ~Rig() { dade_backend_sched_free(sched); }
    Rig(const Rig &) = delete;
    Rig & operator=(const Rig &) = delete;

    // Meant to be called once per Rig: sched is overwritten, and the destructor frees only the
    // scheduler stored last.
    dade_backend_sched_t make(bool parallel = false, size_t graph_size = 256, bool op_offload = false,
                              dade_backend_buffer_type_t * bufts = nullptr) {
        dade_backend_t backends[2] = { acc.get(), cpu.get() };
        sched = dade_backend_sched_new(backends, bufts, 2, graph_size, parallel, op_offload);
        return sched;
    }
};

inline dade_cgraph * new_graph(dade_context * ctx, size_t size = 256) {
    return dade_new_graph_custom(ctx, size, false);
}

inline dade_tensor * named(dade_tensor * t, const char * name) {
    dade_set_name(t, name);
    return t;
}

// A two-layer perceptron, y = sigmoid(W2 relu(W1 x + b1) + b2), over a
// batch of inputs. W1, b1 and W2 live in weight_buft (an accelerator's, or
// the CPU's), b2 always in the CPU's host memory.
struct Mlp {
    // With these sizes W1 holds 8 * 16 = 128 values and W2 16 * 4 = 64; x takes 24 values and y
    // gives 12.
    static constexpr int n_in = 8, n_hid = 16, n_out = 4, batch = 3;

    // Weights places all tensors of a context in one buffer, hence separate contexts: this one for
    // W1, b1 and W2, cctx for b2, and ctx for x and the graph, which get no memory here.
    Ctx wctx;
    Ctx cctx;
    Ctx ctx;
    dade_tensor * W1;
    dade_tensor * b1;
    dade_tensor * W2;
    dade_tensor * b2;
    dade_tensor * x;
    dade_tensor * y;
    dade_cgraph * g;
    // Kept so that reference() works from the original values and does not depend on what the
    // backends store.
    std::vector<float> w1v, b1v, w2v, b2v;
    // Declared after the contexts, so both buffers are freed before the contexts that hold their
    // tensors.
    std::unique_ptr<Weights> wbuf;
    std::unique_ptr<Weights> cbuf;

    explicit Mlp(dade_backend_buffer_type_t weight_buft) {
        W1 = named(dade_new_tensor_2d(wctx, DADE_TYPE_F32, n_in, n_hid), "W1");
        b1 = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, n_hid), "b1");
        W2 = named(dade_new_tensor_2d(wctx, DADE_TYPE_F32, n_hid, n_out), "W2");
        b2 = named(dade_new_tensor_1d(cctx, DADE_TYPE_F32, n_out), "b2");
        wbuf = std::make_unique<Weights>(wctx, weight_buft);
        cbuf = std::make_unique<Weights>(cctx, dade_backend_cpu_buffer_type());
        w1v = values(n_in * n_hid, 1);
        b1v = values(n_hid, 2);
        w2v = values(n_hid * n_out, 3);
        b2v = values(n_out, 4);
        set_f32(W1, w1v);
        set_f32(b1, b1v);
        set_f32(W2, w2v);
        set_f32(b2, b2v);

        x = named(dade_new_tensor_2d(ctx, DADE_TYPE_F32, n_in, batch), "x");
        dade_set_input(x);
        dade_tensor * h = named(dade_relu(ctx, named(dade_add(ctx, named(dade_mul_mat(ctx, W1, x), "mm1"), b1), "a1")), "h");
        y = named(dade_sigmoid(ctx, named(dade_add(ctx, named(dade_mul_mat(ctx, W2, h), "mm2"), b2), "a2")), "y");
        dade_set_output(y);
        g = new_graph(ctx);
        dade_build_forward_expand(g, y);
    }

    // deterministic values in [-1, 1)
    static std::vector<float> values(int n, int seed) {
        std::vector<float> v(n);
        // The seed gives each weight tensor its own sequence. Unsigned arithmetic wraps by
        // definition, so the values are the same on every run.
        uint32_t s = 2654435761u * (uint32_t) seed + 1;
        for (float & f : v) {
            s = s * 1664525u + 1013904223u;
            // The 16 bits taken range from 0 to 65535: 0 gives -1, 32768 gives 0 and 65535 about
            // 0.99997.
            f = (float) ((s >> 8) & 0xFFFF) / 32768.0f - 1.0f;
        }
        return v;
    }

    // plain loops in double precision
    std::vector<float> reference(const std::vector<float> & xv) const {
        // xv must hold 24 values, the n_in inputs of one batch entry after the other; the result
        // has the order that get_f32(y) returns.
        std::vector<float> out(n_out * batch);
        for (int b = 0; b < batch; b++) {
            std::vector<double> h(n_hid);
            for (int j = 0; j < n_hid; j++) {
                double acc = b1v[j];
                for (int i = 0; i < n_in; i++) {
                    // Row j of W1 starts at j * n_in, because the tensor's first dimension is the
                    // contiguous one: j = 2, i = 3 reads w1v[19].
                    acc += (double) w1v[j * n_in + i] * xv[b * n_in + i];
                }
                h[j] = acc > 0 ? acc : 0;
            }
            for (int k = 0; k < n_out; k++) {
                double acc = b2v[k];
                for (int j = 0; j < n_hid; j++) {
                    acc += (double) w2v[k * n_hid + j] * h[j];
                }
                // Narrowed to float only here. The executor works on F32 tensors, so its results
                // can differ in the last digits and need a tolerance when compared.
                out[b * n_out + k] = (float) (1.0 / (1.0 + std::exp(-acc)));
            }
        }
        return out;
    }
};

// The names of a split's inputs, comma separated.
inline std::string input_names(const dade_backend_sched_t sched, int split) {
    std::string s;
    for (int i = 0; i < sched->splits[split].n_inputs; i++) {
        if (!s.empty()) {
            s += ",";
        }
        s += sched->splits[split].inputs[i]->name;
    }
    return s;
}

// "backend[first..end)" for every split.
inline std::string split_layout(const dade_backend_sched_t sched) {
    std::string s;
    for (int i = 0; i < sched->n_splits; i++) {
        const auto & sp = sched->splits[i];
        if (!s.empty()) {
            s += " ";
        }
        // node_end is exclusive: six nodes cut after the fifth read "ACC0[0..5) CPU[5..6)". A
        // graph without splits gives an empty string.
        s += std::string(dade_backend_name(sched->backends[sp.backend_id])) + "[" + std::to_string(sp.node_begin) +
             ".." + std::to_string(sp.node_end) + ")";
    }
    return s;
}

}  // namespace sched_test
