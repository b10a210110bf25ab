// The fake GPU-like device: registry, device, buffer types, backend and
// events over plain host memory, with a call trace.
#include "fake_gpu.h"

#include "dade-backend-reg.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

namespace fake_device {

namespace {

// Fills the backend interface's function tables with functions over host memory, so tests can
// watch how a device is driven. register_backend builds a Reg with its Devices, and each handle's
// context leads back to the Device, Buffer, Backend or Event behind it; the Device holds the
// shared trace and counters. Blocking sets copy at once, while asynchronous sets and copies join
// their Backend's queue and run in order when an event is waited for, the backend is synchronised
// or freed, or a CPU compute starts. An event points at the backend it was recorded on, so wait
// for it while that backend is alive.
struct Reg {
    struct dade_backend_reg           reg;
    std::string                       name;
    std::vector<std::unique_ptr<Device>> devices;
    std::map<std::string, void *>        procs;
};

// owned says whether buf_free releases mem; it is false for caller memory. pinned means the
// device's pinned list has an entry for mem that must go with the buffer.
struct Buffer {
    Device * owner;
    void *   mem;
    bool     owned;
    bool     pinned;
    bool     counted = false;  // a private buffer of the device's own memory
};

struct Backend;

struct Event {
    int       id;
    Backend * recorded_on = nullptr;
    size_t    mark        = 0;  // queue position after the record
};

// The context is set once in register_backend. The Device keeps its address because Reg holds it
// through a unique_ptr.
Device * dev_of(dade_backend_dev_t d) { return static_cast<Device *>(d->context); }
Device * buft_dev(dade_backend_buffer_type_t b) { return static_cast<Device *>(b->context); }
Buffer * buf_of(dade_backend_buffer_t b) { return static_cast<Buffer *>(b->context); }

std::string fmt_set(const char * what, const dade_tensor * t, size_t off, size_t size) {
    return std::string(what) + " " + t->name + " off=" + std::to_string(off) + " size=" + std::to_string(size);
}

// -- buffers --

void buf_free(dade_backend_buffer_t b) {
    Buffer * bb = buf_of(b);
    // Buffers over caller memory were not counted when made, so they must not lower the totals
    // here.
    if (bb->counted) {
        bb->owner->n_buffers--;
        bb->owner->buffer_bytes -= b->size;
    }
    // The entry has to go before the memory does: the allocator may hand the same address out
    // again, and a stale entry would then give a new source pointer the old pin id.
    if (bb->pinned) {
        auto & p = bb->owner->pinned;
        p.erase(std::remove_if(p.begin(), p.end(), [&](const auto & x) { return x.base == bb->mem; }), p.end());
    }
    if (bb->owned) {
        free(bb->mem);
    }
    delete bb;
}

void * buf_base(dade_backend_buffer_t b) {
    Buffer * bb = buf_of(b);
    // A zero-size buffer has no memory: the loader uses such buffers to
    // place weights without data.
    return b->size == 0 ? nullptr : bb->mem;
}

// A blocking set bypasses the queue: its bytes land at once, even while earlier asynchronous sets
// still wait.
void buf_set(dade_backend_buffer_t b, dade_tensor * t, const void * data, size_t off, size_t size) {
    buf_of(b)->owner->trace.push_back(fmt_set("set", t, off, size));
    memcpy(static_cast<uint8_t *>(t->data) + off, data, size);
}

void buf_get(dade_backend_buffer_t, const dade_tensor * t, void * data, size_t off, size_t size) {
    memcpy(data, static_cast<const uint8_t *>(t->data) + off, size);
}

void buf_memset(dade_backend_buffer_t, dade_tensor * t, uint8_t v, size_t off, size_t size) {
    memset(static_cast<uint8_t *>(t->data) + off, v, size);
}

void buf_clear(dade_backend_buffer_t b, uint8_t v) {
    if (b->size) {
        memset(buf_of(b)->mem, v, b->size);
    }
}

dade_backend_buffer_i buffer_iface() {
    dade_backend_buffer_i i = {};
    i.free_buffer   = buf_free;
    i.get_base      = buf_base;
    i.memset_tensor = buf_memset;
    i.set_tensor    = buf_set;
    i.get_tensor    = buf_get;
    i.clear         = buf_clear;
    return i;
}

dade_backend_buffer_t make_buffer(dade_backend_buffer_type_t buft, Device * d, void * mem, size_t size, bool owned,
                                  bool pinned) {
    // counted keeps its default of false here; buft_alloc turns it on for private buffers once the
    // handle exists.
    Buffer * bb = new Buffer{ d, mem, owned, pinned };
    return dade_backend_buffer_init(buft, buffer_iface(), bb, size);
}

dade_backend_buffer_t buft_alloc(dade_backend_buffer_type_t buft, size_t size) {
    Device * d = buft_dev(buft);
    // Both buffer types share this function and the same context, so the address of the type is
    // what tells pinned from private.
    const bool pinned = buft == &d->host_buft;
    // alloc_fails leaves pinned allocations working, so a test can fail device memory alone.
    if (!pinned && d->cfg.alloc_fails) {
        return nullptr;
    }
    // aligned_alloc is given a multiple of its alignment: 100 bytes become (100 + 63) / 64 * 64 =
    // 128, and 0 becomes 64. The buffer itself still reports the size asked for.
    const size_t bytes = std::max<size_t>(64, (size + 63) / 64 * 64);
    void * mem = aligned_alloc(64, bytes);
    if (!pinned && d->cfg.fresh_fill >= 0) {
        memset(mem, d->cfg.fresh_fill, bytes);
    }
    if (pinned) {
        const int id = d->n_pinned++;
        d->trace.push_back("alloc_pinned " + std::to_string(size) + " id=" + std::to_string(id));
        d->pinned.push_back({ mem, size, id });
    }
    dade_backend_buffer_t b = make_buffer(buft, d, mem, size, true, pinned);
    // The amount added is the size asked for, not the rounded one, to match the b->size that
    // buf_free takes off.
    if (!pinned && b) {
        static_cast<Buffer *>(b->context)->counted = true;
        d->n_buffers++;
        d->buffer_bytes += size;
    }
    return b;
}

const char * buft_name(dade_backend_buffer_type_t buft) {
    Device * d = buft_dev(buft);
    return buft == &d->host_buft ? d->host_buft_name.c_str() : d->buft_name.c_str();
}

// Allocations are aligned to 64 bytes, a multiple of the 32 reported here, so their base addresses
// meet it.
size_t buft_alignment(dade_backend_buffer_type_t) { return 32; }
size_t buft_max_size(dade_backend_buffer_type_t buft) {
    Device * d = buft_dev(buft);
    return buft == &d->host_buft ? SIZE_MAX : d->cfg.max_size;
}
// The private type answers false although its bytes are ordinary memory, so callers treat it as
// device memory.
bool buft_is_host(dade_backend_buffer_type_t buft) { return buft == &buft_dev(buft)->host_buft; }

// -- backend --

// Asynchronous sets wait in the backend's queue and copy their source only
// when the queue runs (an event recorded after them is waited for, the
// backend is synchronised or freed), as a device's copy engine would: a
// loader that refills a pinned buffer before waiting shows as wrong bytes.
struct Backend {
    Device * d;
    // A set names a tensor and an offset, and its address is worked out when it runs; a copy
    // carries dst directly. src is only borrowed in both forms, so that memory must stay valid
    // until the op has run.
    struct Op {
        dade_tensor * t;
        const void *  src;
        size_t        off;
        size_t        size;
        uint8_t *     dst = nullptr;  // a queued copy's destination (t is then null)
    };
    // Entries stay after they have run, so done and an event's mark are plain indexes into the
    // whole history: with done = 1, run_to(3) copies entries 1 and 2.
    std::vector<Op> queue;
    size_t          done = 0;        // ops run so far
    dade_backend_t  cpu  = nullptr;  // computes for a device that computes on the CPU

    // Does nothing when done has already reached end, so waiting twice, or for an older event,
    // repeats no copy.
    void run_to(size_t end) {
        for (; done < end && done < queue.size(); ++done) {
            const Op & op = queue[done];
            memcpy(op.dst ? op.dst : static_cast<uint8_t *>(op.t->data) + op.off, op.src, op.size);
        }
    }
};

const char * be_name(dade_backend_t b) { return static_cast<Backend *>(b->context)->d->cfg.name.c_str(); }

void be_free(dade_backend_t b) {
    Backend * be = static_cast<Backend *>(b->context);
    // Pending copies still run here, so their tensors and sources must outlive the backend.
    be->run_to(be->queue.size());
    be->d->n_backends--;
    if (be->cpu) {
        dade_backend_free(be->cpu);
    }
    delete be;
    delete b;
}

void be_set_async(dade_backend_t b, dade_tensor * t, const void * data, size_t off, size_t size) {
    Device * d = static_cast<Backend *>(b->context)->d;
    // Stays -1 for a source outside the live pinned buffers. The range is half-open: with base
    // 0x1000 and size 64, 0x103F matches and 0x1040 does not.
    int pin = -1;
    for (const auto & p : d->pinned) {
        const uint8_t * base = static_cast<const uint8_t *>(p.base);
        if (data >= base && data < base + p.size) {
            pin = p.id;
        }
    }
    d->trace.push_back(fmt_set("async", t, off, size) + " pin=" + std::to_string(pin));
    static_cast<Backend *>(b->context)->queue.push_back({ t, data, off, size });
}

// A copy from one of the device's pinned buffers into its private memory
// waits in the queue like an asynchronous set; other pairs are declined, so
// the library falls back to a blocking copy.
bool be_cpy_async(dade_backend_t, dade_backend_t b, const dade_tensor * src, dade_tensor * dst) {
    Backend * be = static_cast<Backend *>(b->context);
    Device *  d  = be->d;
    // The types are compared by address with this device's own, so another device's pinned buffer
    // is declined too, as is a tensor without a buffer.
    if (!src->buffer || !dst->buffer || dade_backend_buffer_get_type(src->buffer) != &d->host_buft ||
        dade_backend_buffer_get_type(dst->buffer) != &d->buft) {
        return false;
    }
    int pin = -1;
    for (const auto & p : d->pinned) {
        // Matching the buffer's base rather than src->data finds the id wherever the tensor lies
        // in the buffer.
        if (p.base == buf_of(src->buffer)->mem) {
            pin = p.id;
        }
    }
    const size_t size = dade_nbytes(src);
    // Distance from the start of the destination buffer, for the trace only: data 256 bytes past
    // the base gives off=256. The queued op stores the address itself.
    const size_t off  = size_t(static_cast<uint8_t *>(dst->data) - static_cast<uint8_t *>(buf_of(dst->buffer)->mem));
    d->trace.push_back("copy_async off=" + std::to_string(off) + " size=" + std::to_string(size) +
                       " pin=" + std::to_string(pin));
    be->queue.push_back({ nullptr, src->data, 0, size, static_cast<uint8_t *>(dst->data) });
    return true;
}

void be_sync(dade_backend_t b) {
    Backend * be = static_cast<Backend *>(b->context);
    be->run_to(be->queue.size());
    // Runs after the queue, so the callback sees the copied bytes, and a throw from it leaves no
    // copy pending.
    if (be->d->cfg.on_synchronize) {
        be->d->cfg.on_synchronize();
    }
}

void be_event_record(dade_backend_t b, dade_backend_event_t ev) {
    Backend * be = static_cast<Backend *>(b->context);
    Event *   e  = static_cast<Event *>(ev->context);
    e->recorded_on = be;
    // Recording copies nothing; it notes how many ops are queued so far. After two sets the mark
    // is 2, so a third set queued later stays pending when this event is waited for. Recording
    // again moves the mark.
    e->mark        = be->queue.size();
    be->d->trace.push_back("record " + std::to_string(e->id));
}

// Leaves no trace and runs no copies; of the event functions only dev_event_sync moves the queue
// on.
void be_event_wait(dade_backend_t, dade_backend_event_t) {}

enum dade_status be_compute(dade_backend_t b, dade_cgraph * graph) {
    Backend * be = static_cast<Backend *>(b->context);
    Device *  d  = be->d;
    // Counted and traced before the early returns below, so computes that fail or are stopped by
    // on_compute show up too.
    d->n_computes++;
    d->trace.push_back("compute " + std::to_string(dade_graph_n_nodes(graph)));
    if (d->cfg.on_compute) {
        const dade_status st = d->cfg.on_compute(graph);
        if (st != DADE_STATUS_SUCCESS) {
            return st;
        }
    }
    // Without compute_on_cpu the configured status is the whole result: no kernel runs and queued
    // sets stay pending.
    if (!d->cfg.compute_on_cpu || d->cfg.compute_status != DADE_STATUS_SUCCESS) {
        return d->cfg.compute_status;
    }
    // Weights still in the queue must land before the CPU kernels read them.
    be->run_to(be->queue.size());
    // Made at the first CPU compute and reused by later ones; be_free releases it.
    if (!be->cpu) {
        // through the registry: a program without the CPU backend gets null
        be->cpu = dade_backend_init_by_type(DADE_BACKEND_DEVICE_TYPE_CPU, nullptr);
    }
    return be->cpu ? dade_backend_graph_compute(be->cpu, graph) : DADE_STATUS_FAILED;
}

dade_guid_t fake_guid() {
    static dade_guid guid = { 0xfa, 0x6e, 0x09, 0x90, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    return &guid;
}

// -- device --

const char * dev_name(dade_backend_dev_t d) { return dev_of(d)->cfg.name.c_str(); }
const char * dev_desc(dade_backend_dev_t d) { return dev_of(d)->cfg.description.c_str(); }

void dev_memory(dade_backend_dev_t d, size_t * free_, size_t * total) {
    dev_of(d)->n_memory_queries++;
    *free_ = dev_of(d)->cfg.memory_free;
    *total = dev_of(d)->cfg.memory_total;
}

enum dade_backend_dev_type dev_type(dade_backend_dev_t d) { return dev_of(d)->cfg.type; }

void dev_props(dade_backend_dev_t d, dade_backend_dev_props * p) {
    // The properties include the memory figures, so asking for them counts as a memory query, as
    // in dev_memory.
    dev_of(d)->n_memory_queries++;
    // The strings handed out below point into cfg, so they are good only until a test changes
    // those fields.
    const Config & c = dev_of(d)->cfg;
    p->name         = c.name.c_str();
    p->description  = c.description.c_str();
    p->memory_free  = c.memory_free;
    p->memory_total = c.memory_total;
    p->type         = c.type;
    p->device_id    = c.device_id.empty() ? nullptr : c.device_id.c_str();
    p->caps         = c.caps;
}

dade_backend_t dev_init(dade_backend_dev_t d, const char *) {
    // Checked before init_throws: with both set the caller gets null and nothing is thrown. In
    // either case n_backends stays as it was.
    if (dev_of(d)->cfg.init_fails) {
        return nullptr;
    }
    if (!dev_of(d)->cfg.init_throws.empty()) {
        throw std::runtime_error(dev_of(d)->cfg.init_throws);
    }
    dade_backend_i i = {};
    i.get_name         = be_name;
    i.free             = be_free;
    i.set_tensor_async = be_set_async;
    i.cpy_tensor_async = be_cpy_async;
    i.synchronize      = be_sync;
    i.event_record     = be_event_record;
    i.event_wait       = be_event_wait;
    i.graph_compute    = be_compute;
    Backend * be = new Backend();
    be->d = dev_of(d);
    be->d->n_backends++;
    // be_free deletes both this handle and the Backend it carries.
    return new dade_backend{ fake_guid(), i, d, be };
}

dade_backend_buffer_type_t dev_buft(dade_backend_dev_t d) { return &dev_of(d)->buft; }

dade_backend_buffer_type_t dev_host_buft(dade_backend_dev_t d) {
    return dev_of(d)->cfg.has_host_buffer_type ? &dev_of(d)->host_buft : nullptr;
}

dade_backend_buffer_t dev_from_ptr(dade_backend_dev_t d, void * ptr, size_t size, size_t) {
    Device * dd = dev_of(d);
    dd->trace.push_back("from_host_ptr " + std::to_string(size));
    if (dd->cfg.from_host_ptr_fails) {
        return nullptr;
    }
    // Not owned, so freeing the buffer leaves the caller's memory alone. It carries the private
    // type and so reports non-host memory, but it is neither counted nor filled with fresh_fill.
    return make_buffer(&dd->buft, dd, ptr, size, false, false);
}

bool dev_supports_op(dade_backend_dev_t d, const dade_tensor * op) {
    const Config & c = dev_of(d)->cfg;
    // The refusals come first: an operator listed here is declined even if the supports_op
    // callback would accept it.
    if (std::find(c.denied_ops.begin(), c.denied_ops.end(), dade_op_desc(op)) != c.denied_ops.end()) {
        return false;
    }
    const auto & from_buffers = c.denied_ops_from_buffers;
    if (std::find(from_buffers.begin(), from_buffers.end(), dade_op_desc(op)) != from_buffers.end()) {
        for (const dade_tensor * src : op->src) {
            // A source without a buffer does not count against the operator, so the answer can
            // change once the source is allocated in private memory.
            if (src != nullptr && src->buffer != nullptr && dade_backend_buffer_get_type(src->buffer) == &dev_of(d)->buft) {
                return false;
            }
        }
    }
    return c.supports_op ? c.supports_op(op) : true;
}

bool dev_offload_op(dade_backend_dev_t d, const dade_tensor * op) {
    const Config & c = dev_of(d)->cfg;
    return c.offload_op ? c.offload_op(op) : false;
}

bool dev_supports_buft(dade_backend_dev_t d, dade_backend_buffer_type_t b) {
    // Compared by address, so the buffer types of another fake device are refused even when set up
    // the same way.
    return b == &dev_of(d)->buft || b == &dev_of(d)->host_buft;
}

dade_backend_event_t dev_event_new(dade_backend_dev_t d) {
    Device * dd = dev_of(d);
    Event * e = new Event{ dd->n_events++ };
    dd->trace.push_back("event_new " + std::to_string(e->id));
    return new dade_backend_event{ d, e };
}

void dev_event_free(dade_backend_dev_t d, dade_backend_event_t ev) {
    dev_of(d)->trace.push_back("event_free " + std::to_string(static_cast<Event *>(ev->context)->id));
    delete static_cast<Event *>(ev->context);
    delete ev;
}

void dev_event_sync(dade_backend_dev_t d, dade_backend_event_t ev) {
    Event * e = static_cast<Event *>(ev->context);
    dev_of(d)->trace.push_back("wait " + std::to_string(e->id));
    // An event that was never recorded has no backend; waiting for it is traced but copies
    // nothing.
    if (e->recorded_on) {
        e->recorded_on->run_to(e->mark);
    }
}

// -- registry --

const char * reg_name(dade_backend_reg_t r) { return static_cast<Reg *>(r->context)->name.c_str(); }
size_t reg_count(dade_backend_reg_t r) { return static_cast<Reg *>(r->context)->devices.size(); }
dade_backend_dev_t reg_get(dade_backend_reg_t r, size_t i) { return &static_cast<Reg *>(r->context)->devices.at(i)->dev; }
void * reg_proc(dade_backend_reg_t r, const char * name) {
    const auto & procs = static_cast<Reg *>(r->context)->procs;
    const auto   it    = procs.find(name);
    return it == procs.end() ? nullptr : it->second;
}

// A function-local static is built on first use, so registration works even from another source
// file's static initialiser.
std::vector<Device *> & all_devices() {
    static std::vector<Device *> v;
    return v;
}

} // namespace

std::vector<std::string> Device::calls(const std::string & prefix) const {
    std::vector<std::string> out;
    for (const auto & c : trace) {
        // A plain prefix test: "wait 1" also matches "wait 10", and an empty prefix returns the
        // whole trace.
        if (c.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(c);
        }
    }
    return out;
}

Device * of(dade_backend_dev_t dev) {
    for (Device * d : all_devices()) {
        // Compares handle addresses instead of casting dev->context, which for another backend's
        // device would point at something else.
        if (&d->dev == dev) {
            return d;
        }
    }
    return nullptr;
}

void set_proc_address(dade_backend_reg_t reg, const std::string & name, void * fn) {
    auto & procs = static_cast<Reg *>(reg->context)->procs;
    if (fn) {
        procs[name] = fn;
    } else {
        procs.erase(name);
    }
}

void set_reg_name(dade_backend_reg_t reg, const std::string & name) { static_cast<Reg *>(reg->context)->name = name; }

dade_backend_reg_t register_backend(const std::string & name, const std::vector<Config> & devices) {
    // Kept for the life of the process, because the registry holds on to the address of r->reg.
    Reg * r = new Reg;
    r->name = name;
    r->reg.api_version = DADE_BACKEND_API_VERSION;
    r->reg.iface = { reg_name, reg_count, reg_get, reg_proc };
    r->reg.context = r;
    for (const auto & cfg : devices) {
        auto d = std::make_unique<Device>();
        d->cfg            = cfg;
        d->buft_name      = cfg.name;
        d->host_buft_name = cfg.name + "_Host";
        dade_backend_device_i di = {};
        di.get_name             = dev_name;
        di.get_description      = dev_desc;
        di.get_memory           = dev_memory;
        di.get_type             = dev_type;
        di.get_props            = dev_props;
        di.init_backend         = dev_init;
        di.get_buffer_type      = dev_buft;
        di.get_host_buffer_type = dev_host_buft;
        di.buffer_from_host_ptr = dev_from_ptr;
        di.supports_op          = dev_supports_op;
        di.supports_buft        = dev_supports_buft;
        di.offload_op           = dev_offload_op;
        di.event_new            = dev_event_new;
        di.event_free           = dev_event_free;
        di.event_synchronize    = dev_event_sync;
        // The Device becomes the context of its own handle, which is what dev_of reads back.
        d->dev = { di, &r->reg, d.get() };
        dade_backend_buffer_type_i bi = {};
        bi.get_name      = buft_name;
        bi.alloc_buffer  = buft_alloc;
        bi.get_alignment = buft_alignment;
        bi.get_max_size  = buft_max_size;
        bi.is_host       = buft_is_host;
        d->buft      = { bi, &d->dev, d.get() };
        d->host_buft = { bi, &d->dev, d.get() };
        all_devices().push_back(d.get());
        // Moves only the owning pointer; the Device stays where it is, so the addresses stored
        // above remain valid.
        r->devices.push_back(std::move(d));
    }
    // Comes last because the registry may list the devices during the call, and they must be
    // complete by then.
    dade_backend_register(&r->reg);
    return &r->reg;
}

namespace {

std::vector<Config> mtl_configs() {
    std::vector<Config> cfgs(2);
    for (int i = 0; i < 2; ++i) {
        cfgs[i].name           = "MTL" + std::to_string(i);
        cfgs[i].description    = "mock Metal device " + std::to_string(i);
        cfgs[i].compute_on_cpu = true;
    }
    return cfgs;
}

} // namespace

dade_backend_reg_t mtl() {
    // Initialised once, so later calls return the same registry instead of adding a second MTL0
    // and MTL1.
    static dade_backend_reg_t reg = register_backend("MTL", mtl_configs());
    return reg;
}

Device * mtl_device(int index) { return of(dade_backend_reg_dev_get(mtl(), size_t(index))); }

void reset_mtl() {
    const std::vector<Config> cfgs = mtl_configs();
    for (int i = 0; i < 2; ++i) {
        Device * d = mtl_device(i);
        // Replaces the whole configuration, callbacks included. Counts of live backends and
        // buffers are left alone because those objects may still exist, and n_pinned and n_events
        // run on, so ids do not restart at 0.
        d->cfg        = cfgs[i];
        d->n_computes       = 0;
        d->n_memory_queries = 0;
        d->reset_trace();
    }
}

} // namespace fake_device
