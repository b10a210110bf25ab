// Test devices for the meta backend: each has its own name, buffer type and
// registration, allocates CPU memory and computes with a CPU backend, and
// can be told to fail, to report other alignments or properties, and to
// count its live backends and buffers. Also split-state helpers and a
// callback that answers from a table of tensor names.
#pragma once

#include "test_backend_fakes.h"

#include "dade-backend-meta-impl.h"
#include "dade-backend-meta.h"
#include "dade-cpu.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace meta_test {

using backend_test::assert_re;
using backend_test::Ctx;
using backend_test::LogCapture;
using backend_test::re_literal;

// ---------------------------------------------------------------------------
// Registration shared by the test devices
// ---------------------------------------------------------------------------

struct TestReg {
    struct dade_backend_reg reg;  // first: the record handed out
    std::vector<std::string> lookups;
    // optional communication library
    void * (*comm_init)(dade_backend_t *, size_t) = nullptr;
    bool (*comm_allreduce)(void *, struct dade_tensor **) = nullptr;
    void (*comm_free)(void *) = nullptr;

    static const char * get_name(dade_backend_reg_t) { return "TEST"; }
    static size_t get_device_count(dade_backend_reg_t) { return 0; }
    static dade_backend_dev_t get_device(dade_backend_reg_t, size_t) { return nullptr; }
    static void * get_proc_address(dade_backend_reg_t r, const char * name) {
        auto * self = (TestReg *) r->context;
        self->lookups.push_back(name);
        const std::string n = name;
        if (n == "dade_backend_comm_init") {
            return (void *) self->comm_init;
        }
        if (n == "dade_backend_comm_allreduce_tensor") {
            return (void *) self->comm_allreduce;
        }
        if (n == "dade_backend_comm_free") {
            return (void *) self->comm_free;
        }
        return nullptr;
    }

    TestReg() {
        reg.api_version = DADE_BACKEND_API_VERSION;
        reg.iface       = { get_name, get_device_count, get_device, get_proc_address };
        reg.context     = this;
    }
};

// ---------------------------------------------------------------------------
// Test device
// ---------------------------------------------------------------------------

struct TestDevice {
    struct dade_backend_device      dev;  // first: the record handed out
    struct dade_backend_buffer_type buft;
    std::string name;
    std::string description;

    // knobs
    size_t alignment      = 32;
    size_t max_size       = SIZE_MAX;
    size_t alloc_extra    = 0;      // allocations get this many bytes more
    int    fail_alloc_at  = -1;     // allocation number (from 0) that fails; -1: none
    bool   fail_all_alloc = false;
    bool   fail_init      = false;
    bool   async          = false;
    bool   mapped_weights = true;
    size_t mem_free       = 1000;
    size_t mem_total      = 2000;
    bool   supports       = true;
    dade_backend_buffer_type_t host_buft = nullptr;

    // counters
    int n_allocs       = 0;
    int n_resets       = 0;
    int live_buffers   = 0;
    int live_backends  = 0;

    static TestDevice * of(dade_backend_dev_t d) { return (TestDevice *) d->context; }
    static TestDevice * of(dade_backend_buffer_type_t b) { return (TestDevice *) b->context; }

    // device interface
    static const char * dev_name(dade_backend_dev_t d) { return of(d)->name.c_str(); }
    static const char * dev_desc(dade_backend_dev_t d) { return of(d)->description.c_str(); }
    static void dev_memory(dade_backend_dev_t d, size_t * f, size_t * t) {
        *f = of(d)->mem_free;
        *t = of(d)->mem_total;
    }
    static enum dade_backend_dev_type dev_type(dade_backend_dev_t) { return DADE_BACKEND_DEVICE_TYPE_GPU; }
    static void dev_props(dade_backend_dev_t d, struct dade_backend_dev_props * p) {
        p->name = dev_name(d);
        p->description = dev_desc(d);
        dev_memory(d, &p->memory_free, &p->memory_total);
        p->type = DADE_BACKEND_DEVICE_TYPE_GPU;
        p->caps.async = of(d)->async;
        p->caps.host_buffer = true;
        p->caps.buffer_from_host_ptr = true;
        p->caps.events = true;
        p->caps.mapped_weights = of(d)->mapped_weights;
    }

    static void (*&cpu_backend_free())(dade_backend_t) {
        static void (*f)(dade_backend_t) = nullptr;
        return f;
    }
    static void counting_backend_free(dade_backend_t b) {
        of(b->device)->live_backends--;
        cpu_backend_free()(b);
    }
    static dade_backend_t dev_init(dade_backend_dev_t d, const char *) {
        TestDevice * td = of(d);
        if (td->fail_init) {
            return nullptr;
        }
        dade_backend_t b = dade_backend_cpu_init();
        dade_backend_cpu_set_n_threads(b, 1);
        cpu_backend_free() = b->iface.free;
        b->iface.free = counting_backend_free;
        b->device = d;
        td->live_backends++;
        return b;
    }
    static dade_backend_buffer_type_t dev_buft(dade_backend_dev_t d) { return &of(d)->buft; }
    static dade_backend_buffer_type_t dev_host_buft(dade_backend_dev_t d) { return of(d)->host_buft; }
    static bool dev_supports_op(dade_backend_dev_t d, const struct dade_tensor *) { return of(d)->supports; }
    static bool dev_supports_buft(dade_backend_dev_t d, dade_backend_buffer_type_t b) { return b == &of(d)->buft; }

    // buffer type interface
    static const char * buft_name(dade_backend_buffer_type_t b) { return of(b)->name.c_str(); }
    static void (*&cpu_buffer_free())(dade_backend_buffer_t) {
        static void (*f)(dade_backend_buffer_t) = nullptr;
        return f;
    }
    static void counting_buffer_free(dade_backend_buffer_t buf) {
        of(buf->buft)->live_buffers--;
        cpu_buffer_free()(buf);
    }
    static dade_backend_buffer_t buft_alloc(dade_backend_buffer_type_t b, size_t size) {
        TestDevice * td = of(b);
        const int k = td->n_allocs++;
        if (td->fail_all_alloc || k == td->fail_alloc_at) {
            return nullptr;
        }
        dade_backend_buffer_t buf = dade_backend_cpu_buffer_type()->iface.alloc_buffer(b, size + td->alloc_extra);
        if (buf != nullptr) {
            cpu_buffer_free() = buf->iface.free_buffer;
            buf->iface.free_buffer = counting_buffer_free;
            buf->iface.reset       = counting_reset;
            td->live_buffers++;
        }
        return buf;
    }
    static void counting_reset(dade_backend_buffer_t buf) { of(buf->buft)->n_resets++; }
    static size_t buft_alignment(dade_backend_buffer_type_t b) { return of(b)->alignment; }
    static size_t buft_max_size(dade_backend_buffer_type_t b) { return of(b)->max_size; }
    static bool buft_is_host(dade_backend_buffer_type_t) { return true; }

    TestDevice(const std::string & n, TestReg * reg) : name(n), description("test device " + n) {
        dev.iface = {
            dev_name, dev_desc, dev_memory, dev_type, dev_props, dev_init, dev_buft, dev_host_buft,
            nullptr, dev_supports_op, dev_supports_buft, nullptr, nullptr, nullptr, nullptr,
        };
        dev.reg     = &reg->reg;
        dev.context = this;
        buft.iface = {
            buft_name, buft_alloc, nullptr, buft_alignment, buft_max_size, nullptr, nullptr, buft_is_host,
        };
        buft.device  = &dev;
        buft.context = this;
    }
};

// A set of test devices named prefix0, prefix1, ... that lives until the
// process ends (meta devices keep pointers to them): the records are never
// freed, also when the set goes, since the meta devices are kept by their
// members' addresses and a later set at the same addresses would meet the
// meta devices of this one.
struct DeviceSet {
    TestReg & reg = *new TestReg;
    std::vector<TestDevice *> devs;

    DeviceSet(const std::string & prefix, size_t n) {
        for (size_t i = 0; i < n; i++) {
            devs.push_back(new TestDevice(prefix + std::to_string(i), &reg));
        }
    }
    TestDevice & operator[](size_t i) { return *devs[i]; }
    std::vector<dade_backend_dev_t> handles(size_t n) const {
        std::vector<dade_backend_dev_t> out;
        for (size_t i = 0; i < n; i++) {
            out.push_back(&devs[i]->dev);
        }
        return out;
    }
};

// The shared set of 16 ordinary devices "D0" .. "D15".
inline DeviceSet & devices() {
    static DeviceSet * set = new DeviceSet("D", 16);
    return *set;
}

// ---------------------------------------------------------------------------
// Split states
// ---------------------------------------------------------------------------

typedef struct dade_backend_meta_split_state SplitState;

inline SplitState state(enum dade_backend_meta_split_axis axis) {
    return dade_backend_meta_split_state_make(axis);
}

inline SplitState mirrored() { return state(DADE_BACKEND_SPLIT_AXIS_MIRRORED); }

// One segment: device j holds ne[j] indices of dimension axis.
inline SplitState split(int axis, const std::vector<int64_t> & ne, uint32_t nr = 1) {
    SplitState s = state((enum dade_backend_meta_split_axis) axis);
    for (size_t j = 0; j < ne.size(); j++) {
        s.ne[j] = ne[j];
    }
    s.nr[0] = nr;
    return s;
}

// Several segments: segs[s][j] indices of device j in segment s, repeated nr[s] times.
inline SplitState segmented(int axis, const std::vector<std::vector<int64_t>> & segs, const std::vector<uint32_t> & nr) {
    SplitState s = state((enum dade_backend_meta_split_axis) axis);
    const size_t n_bufs = segs[0].size();
    for (size_t g = 0; g < segs.size(); g++) {
        for (size_t j = 0; j < n_bufs; j++) {
            s.ne[g * n_bufs + j] = segs[g][j];
        }
        s.nr[g] = nr[g];
    }
    s.n_segments = (uint32_t) segs.size();
    return s;
}

inline SplitState partial(const std::vector<int64_t> & ne) {
    SplitState s = state(DADE_BACKEND_SPLIT_AXIS_PARTIAL);
    for (size_t j = 0; j < ne.size(); j++) {
        s.ne[j] = ne[j];
    }
    return s;
}

inline std::vector<int64_t> extents(const SplitState & s, size_t n_bufs) {
    std::vector<int64_t> out;
    for (size_t j = 0; j < n_bufs; j++) {
        out.push_back(dade_backend_meta_split_extent(s, n_bufs, j));
    }
    return out;
}

// Weight states by tensor name; MIRRORED for names not in the table.
struct Plan {
    std::map<std::string, SplitState> states;
    int calls = 0;

    static SplitState callback(const struct dade_tensor * t, void * ud) {
        auto * self = (Plan *) ud;
        self->calls++;
        auto it = self->states.find(t->name);
        return it != self->states.end() ? it->second : mirrored();
    }
};

inline dade_backend_dev_t meta_device(size_t n, Plan * plan) {
    std::vector<dade_backend_dev_t> devs = devices().handles(n);
    return dade_backend_meta_device(devs.data(), n, Plan::callback, plan);
}

inline dade_backend_meta_buffer_context * buf_ctx(dade_backend_buffer_t b) {
    return (dade_backend_meta_buffer_context *) b->context;
}

inline dade_backend_meta_context * backend_ctx(dade_backend_t b) {
    return (dade_backend_meta_context *) b->context;
}

// Places a tensor at the start of a meta buffer without per-device tensors:
// enough for split-state queries.
inline struct dade_tensor * mark(struct dade_tensor * t, dade_backend_buffer_t buf) {
    t->buffer = buf;
    t->data   = dade_backend_buffer_get_base(buf);
    return t;
}

inline std::vector<float> iota_values(size_t n, float scale = 1.0f, float offset = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = offset + scale * (float) ((i * 7919) % 97) / 16.0f;
    }
    return v;
}

}  // namespace meta_test
