// Recording fakes of the backend layer's records, shared by the backend and
// allocator tests: a buffer type whose optional slots can be switched on and
// off and whose buffers log every call they receive, a device and a backend.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "dade-alloc.h"
#include "dade-backend-impl.h"
#include "dade-impl.h"
#include "test_util.h"

namespace backend_test {

using test_util::assert_re;
using test_util::configure_death_tests;
using test_util::LogCapture;
using test_util::re_literal;

// A records-only context unless told otherwise.
struct Ctx : test_util::Context {
    // The arguments come in the opposite order to the base class, so a test can switch no_alloc by
    // itself and keep the default of 1 << 20 = 1048576 bytes.
    explicit Ctx(bool no_alloc = true, size_t mem_size = 1 << 20) : Context(mem_size, no_alloc) {}
};

// ---------------------------------------------------------------------------
// Fake buffer type
// ---------------------------------------------------------------------------

struct FakeBuft;

// A buffer of a fake type: real memory (unless virtual), every call logged.
struct FakeBuffer {
    // Back pointer through which the buffer's callbacks find the log and counters. The FakeBuft
    // must outlive its buffers, because even free_buffer writes to it.
    FakeBuft * type;
    void *     mem;  // null for a virtual buffer
    // Size as requested, before the rounding that aligned_alloc needs.
    size_t     size;
};

// Configurable buffer type. The switches act at two moments: has_max_size, alloc_size and
// has_is_host decide slots of the type's table in rebuild(), while the with_ switches are read in
// alloc_buffer and fix the slots of the buffer being made. Changing a with_ switch later leaves
// existing buffers as they were.
struct FakeBuft {
    struct dade_backend_buffer_type buft;  // first: the record handed out

    // Read through the object on each query, like alignment, so a new value shows without
    // rebuild(). get_name hands out c_str(), which goes stale when the string is changed or
    // destroyed.
    std::string name       = "FAKE";
    size_t      alignment  = 32;
    bool        has_max_size = false;
    // Reported as it stands once has_max_size is on, so set both before rebuild().
    size_t      max_size   = 0;
    // null: no get_alloc_size slot
    std::function<size_t(const dade_tensor *)> alloc_size;
    bool host        = false;  // fills is_host with this answer when has_is_host
    bool has_is_host = false;
    bool with_2d     = false;
    bool with_n      = false;
    bool with_cpy    = false;
    bool with_cpy_n  = false;
    bool with_memset = true;
    bool with_reset  = false;
    bool with_init   = false;
    bool virtual_mem = false;  // buffers own no memory; base is a fixed address
    int  fail_allocs_after = -1;  // alloc_buffer returns null once this many succeeded
    size_t fail_above = SIZE_MAX;  // alloc_buffer returns null for a larger size (counted in n_refused)

    // recorded calls, e.g. "set_tensor t off=0 size=4"
    std::vector<std::string> calls;
    // Sizes of the successful allocations in order, unrounded; refused requests are not entered.
    std::vector<size_t>      alloc_sizes;
    int n_allocs  = 0;
    int n_freed   = 0;
    int n_refused = 0;

    // Builds the table from the defaults, so a type that needs no switches can be used at once.
    FakeBuft() { rebuild(); }
    // Not copyable: buft.context and each buffer's type field hold this object's address, so a
    // copy's record would still lead back to the original.
    FakeBuft(const FakeBuft &) = delete;
    FakeBuft & operator=(const FakeBuft &) = delete;

    // Fills the table from the switches; call after changing them.
    void rebuild() {
        // Zeroing first turns a switched-off slot into a null pointer, and it also clears slots
        // left from an earlier rebuild().
        memset(&buft, 0, sizeof(buft));
        // The lambdas capture nothing, so they convert to plain function pointers; state is
        // reached through b->context instead.
        buft.iface.get_name       = [](dade_backend_buffer_type_t b) { return self(b)->name.c_str(); };
        buft.iface.alloc_buffer   = &FakeBuft::alloc_buffer;
        buft.iface.get_alignment  = [](dade_backend_buffer_type_t b) { return self(b)->alignment; };
        if (has_max_size) {
            buft.iface.get_max_size = [](dade_backend_buffer_type_t b) { return self(b)->max_size; };
        }
        // Tests whether the std::function holds a target. The slot calls whatever is stored at
        // that later time, so emptying alloc_size without another rebuild() would make the call
        // throw std::bad_function_call.
        if (alloc_size) {
            buft.iface.get_alloc_size = [](dade_backend_buffer_type_t b, const dade_tensor * t) {
                return self(b)->alloc_size(t);
            };
        }
        if (has_is_host) {
            buft.iface.is_host = [](dade_backend_buffer_type_t b) { return self(b)->host; };
        }
        // Must follow the memset, which would wipe it; self() depends on it.
        buft.context = this;
    }

    // The handle points into this object, so it stays the same across rebuild() and is valid as
    // long as the object lives.
    dade_backend_buffer_type_t get() { return &buft; }

    static FakeBuft * self(dade_backend_buffer_type_t b) { return static_cast<FakeBuft *>(b->context); }
    static FakeBuffer * ctx(dade_backend_buffer_t b) { return static_cast<FakeBuffer *>(b->context); }
    static FakeBuft * owner(dade_backend_buffer_t b) { return ctx(b)->type; }

    // Appends to the log of the type, not of the buffer: calls on several buffers of one type end
    // up in one list, in the order they happened.
    static void log(dade_backend_buffer_t b, const std::string & s) { owner(b)->calls.push_back(s); }

    // Shared by all virtual buffers, so the address ranges of two of them overlap and an address
    // alone does not tell them apart.
    static constexpr uintptr_t VIRTUAL_BASE = 0x100000;

    // Decides on refusal first, then counts, then creates the memory and the slots. A refused
    // request therefore changes neither n_allocs nor alloc_sizes.
    static dade_backend_buffer_t alloc_buffer(dade_backend_buffer_type_t b, size_t size) {
        FakeBuft * t = self(b);
        // Counts successes over the type's whole life, as freeing does not lower n_allocs. With
        // fail_allocs_after = 2 the first two requests succeed and the third gives null; 0 refuses
        // from the start and -1 turns the limit off. This refusal is not counted in n_refused.
        if (t->fail_allocs_after >= 0 && t->n_allocs >= t->fail_allocs_after) {
            return nullptr;
        }
        if (size > t->fail_above) {
            t->n_refused++;
            return nullptr;
        }
        t->n_allocs++;
        t->alloc_sizes.push_back(size);
        auto * fb = new FakeBuffer{t, nullptr, size};
        if (!t->virtual_mem) {
            // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become
            // (100 + 63) / 64 * 64 = 128.
            fb->mem = aligned_alloc(64, (size + 63) / 64 * 64);
            // Bytes that were never written read back as 0xEE, so a test can tell them from zeros.
            memset(fb->mem, 0xEE, size);
        }
        // Starts with all slots null; those whose switch is off stay that way, which is how the
        // layer under test sees that an operation is absent.
        dade_backend_buffer_i iface = {};
        iface.free_buffer = [](dade_backend_buffer_t buf) {
            // The counter is raised first because owner() reads through the FakeBuffer that is
            // deleted below. For a virtual buffer mem is null and free does nothing.
            owner(buf)->n_freed++;
            free(ctx(buf)->mem);
            delete ctx(buf);
        };
        iface.get_base = [](dade_backend_buffer_t buf) {
            // A virtual buffer still reports a non-null base, so address arithmetic for placing
            // tensors works without memory behind it.
            return ctx(buf)->mem ? ctx(buf)->mem : (void *) VIRTUAL_BASE;
        };
        if (t->with_init) {
            iface.init_tensor = [](dade_backend_buffer_t buf, dade_tensor * tensor) {
                // Logs the name the tensor has at this moment, so a test must name the tensor
                // before placing it.
                log(buf, std::string("init_tensor ") + tensor->name);
                return DADE_STATUS_SUCCESS;
            };
        }
        if (t->with_memset) {
            iface.memset_tensor = [](dade_backend_buffer_t buf, dade_tensor * tensor, uint8_t v, size_t off, size_t size) {
                // Logged before the check for memory, so a virtual buffer records the call too and
                // merely skips the bytes.
                log(buf, "memset " + std::string(tensor->name) + " off=" + std::to_string(off) + " size=" + std::to_string(size));
                if (ctx(buf)->mem) {
                    memset((char *) tensor->data + off, v, size);
                }
            };
        }
        iface.set_tensor = [](dade_backend_buffer_t buf, dade_tensor * tensor, const void * data, size_t off, size_t size) {
            log(buf, "set_tensor " + std::string(tensor->name) + " off=" + std::to_string(off) + " size=" + std::to_string(size));
            if (ctx(buf)->mem) {
                // The offset counts from the start of the tensor, not of the buffer; tensor->data
                // already includes the tensor's place in the buffer.
                memcpy((char *) tensor->data + off, data, size);
            }
        };
        iface.get_tensor = [](dade_backend_buffer_t buf, const dade_tensor * tensor, void * data, size_t off, size_t size) {
            log(buf, "get_tensor " + std::string(tensor->name) + " off=" + std::to_string(off) + " size=" + std::to_string(size));
            if (ctx(buf)->mem) {
                memcpy(data, (const char *) tensor->data + off, size);
            }
        };
        if (t->with_2d) {
            // Here st is the distance between copies in the tensor and sd the one in host memory.
            // With off=16, st=48 and sd=20, copy 2 goes from host byte 40 to tensor byte 112. The
            // whole call makes one log entry.
            iface.set_tensor_2d = [](dade_backend_buffer_t buf, dade_tensor * tensor, const void * data, size_t off,
                                     size_t size, size_t n, size_t st, size_t sd) {
                log(buf, "set_tensor_2d " + std::string(tensor->name) + " off=" + std::to_string(off) + " size=" +
                             std::to_string(size) + " n=" + std::to_string(n) + " st=" + std::to_string(st) +
                             " sd=" + std::to_string(sd));
                if (ctx(buf)->mem) {
                    for (size_t k = 0; k < n; k++) {
                        memcpy((char *) tensor->data + off + k * st, (const char *) data + k * sd, size);
                    }
                }
            };
            iface.get_tensor_2d = [](dade_backend_buffer_t buf, const dade_tensor * tensor, void * data, size_t off,
                                     size_t size, size_t n, size_t st, size_t sd) {
                log(buf, "get_tensor_2d " + std::string(tensor->name) + " off=" + std::to_string(off) + " size=" +
                             std::to_string(size) + " n=" + std::to_string(n) + " st=" + std::to_string(st) +
                             " sd=" + std::to_string(sd));
                if (ctx(buf)->mem) {
                    for (size_t k = 0; k < n; k++) {
                        memcpy((char *) data + k * sd, (const char *) tensor->data + off + k * st, size);
                    }
                }
            };
        }
        if (t->with_n) {
            // Each range is written through its own tensor's data pointer and buf serves just for
            // the log, so the tensors may lie in different buffers. The log entry has the form
            // "set_tensor_n n=2 y@4+4 z@8+4", with offset and size after each name.
            iface.set_tensor_n = [](dade_backend_buffer_t buf, dade_tensor * const * tensors, const void * const * data,
                                    const size_t * offs, const size_t * sizes, size_t n) {
                std::string s = "set_tensor_n n=" + std::to_string(n);
                for (size_t i = 0; i < n; i++) {
                    s += " " + std::string(tensors[i]->name) + "@" + std::to_string(offs[i]) + "+" + std::to_string(sizes[i]);
                    memcpy((char *) tensors[i]->data + offs[i], data[i], sizes[i]);
                }
                log(buf, s);
            };
            iface.get_tensor_n = [](dade_backend_buffer_t buf, const dade_tensor * const * tensors, void * const * data,
                                    const size_t * offs, const size_t * sizes, size_t n) {
                std::string s = "get_tensor_n n=" + std::to_string(n);
                for (size_t i = 0; i < n; i++) {
                    s += " " + std::string(tensors[i]->name) + "@" + std::to_string(offs[i]) + "+" + std::to_string(sizes[i]);
                    memcpy(data[i], (const char *) tensors[i]->data + offs[i], sizes[i]);
                }
                log(buf, s);
            };
        }
        if (t->with_cpy) {
            // Copies directly between the two data pointers, whatever type the source buffer has,
            // and reports success.
            iface.cpy_tensor = [](dade_backend_buffer_t buf, const dade_tensor * src, dade_tensor * dst) {
                log(buf, "cpy_tensor " + std::string(src->name) + "->" + dst->name);
                memcpy(dst->data, src->data, dade_nbytes(src));
                return true;
            };
        }
        if (t->with_cpy_n) {
            iface.cpy_tensor_n = [](dade_backend_buffer_t buf, dade_tensor * const *, dade_tensor * const *, size_t n) {
                log(buf, "cpy_tensor_n n=" + std::to_string(n));
                return false;  // declines: the caller copies pair by pair
            };
        }
        iface.clear = [](dade_backend_buffer_t buf, uint8_t v) {
            log(buf, "clear " + std::to_string(v) + " size=" + std::to_string(buf->size));
            if (ctx(buf)->mem) {
                memset(ctx(buf)->mem, v, buf->size);
            }
        };
        if (t->with_reset) {
            // Leaves the memory as it is; the log entry is the sole effect.
            iface.reset = [](dade_backend_buffer_t buf) { log(buf, "reset"); };
        }
        // Hands fb over as the buffer's context; free_buffer deletes it later.
        return dade_backend_buffer_init(b, iface, fb, size);
    }
};

// A tensor of a no-allocation context placed at byte offset off of buffer.
inline dade_tensor * place(dade_backend_buffer_t buffer, dade_tensor * t, size_t off = 0) {
    void * base = dade_backend_buffer_get_base(buffer);
    // A value-returning function cannot use gtest's ASSERT macros, so a failed placement is
    // reported and the test goes on with the returned tensor.
    EXPECT_EQ(dade_backend_tensor_alloc(buffer, t, (char *) base + off), DADE_STATUS_SUCCESS);
    return t;
}

// ---------------------------------------------------------------------------
// Fake device and backend
// ---------------------------------------------------------------------------

struct FakeDevice {
    struct dade_backend_device dev;
    // Looked up on each get_buffer_type call; null until a test sets it.
    dade_backend_buffer_type_t default_buft = nullptr;
    bool set_device_id = false;

    FakeDevice() {
        // Slots not filled below stay null.
        memset(&dev, 0, sizeof(dev));
        dev.iface.get_name        = [](dade_backend_dev_t) { return "FAKEDEV"; };
        dev.iface.get_description = [](dade_backend_dev_t) { return "fake device"; };
        dev.iface.get_memory      = [](dade_backend_dev_t, size_t * f, size_t * t) { *f = 1; *t = 2; };
        dev.iface.get_type        = [](dade_backend_dev_t) { return DADE_BACKEND_DEVICE_TYPE_ACCEL; };
        dev.iface.get_props       = [](dade_backend_dev_t d, dade_backend_dev_props * p) {
            p->name = "FAKEDEV";
            p->type = DADE_BACKEND_DEVICE_TYPE_ACCEL;
            // Sets the events capability alone; the other capability fields keep what the caller
            // passed in, as does device_id unless set_device_id is on.
            p->caps.events = true;
            if (static_cast<FakeDevice *>(d->context)->set_device_id) {
                p->device_id = "fake-0";
            }
        };
        dev.iface.get_buffer_type = [](dade_backend_dev_t d) {
            return static_cast<FakeDevice *>(d->context)->default_buft;
        };
        dev.iface.supports_op   = [](dade_backend_dev_t, const dade_tensor *) { return true; };
        dev.iface.supports_buft = [](dade_backend_dev_t, dade_backend_buffer_type_t) { return true; };
        dev.context = this;
    }
    dade_backend_dev_t get() { return &dev; }
};

struct FakeBackend {
    struct dade_backend backend;
    std::vector<std::string> calls;
    // Read on each graph_compute, so a test can change the outcome between two runs.
    dade_status compute_status = DADE_STATUS_SUCCESS;

    static FakeBackend * self(dade_backend_t b) { return static_cast<FakeBackend *>(b->context); }

    explicit FakeBackend(dade_backend_dev_t dev, bool with_sync = true) {
        memset(&backend, 0, sizeof(backend));
        backend.iface.get_name = [](dade_backend_t) { return "FAKE"; };
        // Records the call and releases nothing: the object belongs to the test, which can still
        // read the log afterwards.
        backend.iface.free     = [](dade_backend_t b) { self(b)->calls.push_back("free"); };
        // Without it the synchronize slot stays null, as for a backend that has nothing to wait
        // for.
        if (with_sync) {
            backend.iface.synchronize = [](dade_backend_t b) { self(b)->calls.push_back("synchronize"); };
        }
        backend.iface.graph_compute = [](dade_backend_t b, dade_cgraph *) {
            self(b)->calls.push_back("graph_compute");
            return self(b)->compute_status;
        };
        backend.device  = dev;
        backend.context = this;
    }
    // Adds the slot to the live record, so handles already taken from get() see it. The slot logs
    // and moves no bytes, which lets a test see that the buffer was left alone.
    void with_async_set() {
        backend.iface.set_tensor_async = [](dade_backend_t b, dade_tensor * t, const void *, size_t off, size_t size) {
            self(b)->calls.push_back("set_tensor_async " + std::string(t->name) + " off=" + std::to_string(off) +
                                     " size=" + std::to_string(size));
        };
    }
    void with_async_2d() {
        backend.iface.set_tensor_2d_async = [](dade_backend_t b, dade_tensor * t, const void *, size_t off, size_t size,
                                               size_t n, size_t st, size_t sd) {
            self(b)->calls.push_back("set_tensor_2d_async " + std::string(t->name) + " off=" + std::to_string(off) +
                                     " size=" + std::to_string(size) + " n=" + std::to_string(n) +
                                     " st=" + std::to_string(st) + " sd=" + std::to_string(sd));
        };
    }
    dade_backend_t get() { return &backend; }
};

}  // namespace backend_test
