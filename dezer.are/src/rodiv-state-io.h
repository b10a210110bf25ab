// Where saved state goes and comes from: a byte counter, a caller's host
// buffer, a file, or device-side storage inside the context.
//
// Memories write plain values and tensor ranges through rodiv_io_write_i /
// rodiv_io_read_i without knowing the destination. The host and device
// forms only record tensor ranges while the stream is written or read and
// move them all in one batched backend call when they are flushed (at the
// latest on destruction), so a state of many small ranges costs one
// transfer. The device forms keep tensor data on the device: the stream
// holds only the plain values, and the ranges are copied into (or out of)
// a per-sequence storage that keeps its buffer while the layout stays.
#pragma once

#include "rodiv-impl.h"
#include "rodiv-mmap.h"

#include "dade-backend.h"

#include <stdint.h>

#include <map>
#include <vector>

// One deferred tensor range: its place in the host buffer (the device forms
// keep their stream position there) and in the tensor.
struct rodiv_io_transfer {
    dade_tensor * tensor        = nullptr;
    size_t        buf_offset    = 0;
    size_t        size          = 0;
    size_t        tensor_offset = 0;
};

// Counts the bytes a state takes; with the device flag tensor ranges stay on
// the device and count nothing.
struct rodiv_io_write_dummy : rodiv_io_write_i {
    explicit rodiv_io_write_dummy(bool device = false, size_t initial = 0) : device(device), count(initial) {}

    void   write(const void * src, size_t size) override;
    void   write_tensor(const dade_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return count; }

    bool   device;
    size_t count;
};

// Writes into a caller's buffer; throws "unexpectedly reached end of buffer"
// when it is too small. Recorded tensor ranges are read into the buffer on
// flush or destruction, also after a failed write.
struct rodiv_io_write_host : rodiv_io_write_i {
    rodiv_io_write_host(uint8_t * buf, size_t size) : cursor(buf), start(buf), left(size) {}
    ~rodiv_io_write_host() override { flush(); }

    void   write(const void * src, size_t size) override;
    void   write_tensor(const dade_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return count; }
    void   flush();

    uint8_t *                      cursor;
    uint8_t *                      start;
    size_t                         left;
    size_t                         count = 0;
    std::vector<rodiv_io_transfer> pending;
};

// Reads from a caller's buffer; recorded tensor ranges are written on flush
// or destruction unless discarded.
struct rodiv_io_read_host : rodiv_io_read_i {
    rodiv_io_read_host(const uint8_t * buf, size_t size) : cursor(buf), start(buf), left(size) {}
    ~rodiv_io_read_host() override { flush(); }

    void   read(void * dst, size_t size) override;
    void   read_tensor(dade_tensor * tensor, size_t offset, size_t size) override;
    void   discard() override { pending.clear(); }
    size_t n_bytes() override { return count; }
    void   flush();

    const uint8_t *                cursor;
    const uint8_t *                start;
    size_t                         left;
    size_t                         count = 0;
    std::vector<rodiv_io_transfer> pending;
};

// Stream to a file; tensor ranges are read and written at once. Errors are
// the file's exceptions.
struct rodiv_io_write_file : rodiv_io_write_i {
    explicit rodiv_io_write_file(rodiv_file * file) : file(file) {}

    void   write(const void * src, size_t size) override;
    void   write_tensor(const dade_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return count; }

    rodiv_file *         file;
    size_t               count = 0;
    std::vector<uint8_t> scratch;
};

struct rodiv_io_read_file : rodiv_io_read_i {
    explicit rodiv_io_read_file(rodiv_file * file) : file(file) {}

    void   read(void * dst, size_t size) override;
    void   read_tensor(dade_tensor * tensor, size_t offset, size_t size) override;
    void   discard() override {}
    size_t n_bytes() override { return count; }

    rodiv_file *         file;
    size_t               count = 0;
    std::vector<uint8_t> scratch;
};

// Device copies of tensor ranges that live in buffers of one buffer type:
// org views the sources, cpy holds one copy per view in buf. Movable only.
struct rodiv_memory_buffer {
    int32_t                    n    = 0;
    size_t                     size = 0;
    dade_backend_buffer_t      buf  = nullptr;
    dade_context *             ctx  = nullptr;
    std::vector<dade_tensor *> org;
    std::vector<dade_tensor *> cpy;

    rodiv_memory_buffer() = default;
    rodiv_memory_buffer(const rodiv_memory_buffer &)             = delete;
    rodiv_memory_buffer & operator=(const rodiv_memory_buffer &) = delete;
    rodiv_memory_buffer(rodiv_memory_buffer && o) noexcept { *this = std::move(o); }
    rodiv_memory_buffer & operator=(rodiv_memory_buffer && o) noexcept;
    ~rodiv_memory_buffer() { reset(); }

    void reset();
};

// The device storage of one sequence, by buffer type.
using rodiv_memory_storage = std::map<dade_backend_buffer_type_t, rodiv_memory_buffer>;

// Writes the plain values into a caller's buffer and the tensor ranges into
// the sequence's device storage on flush or destruction. Flushing refuses
// (false, with an error line, storage untouched) ranges that are not whole
// elements.
struct rodiv_io_write_device : rodiv_io_write_i {
    rodiv_io_write_device(uint8_t * buf, size_t size, rodiv_memory_storage & storage) :
        cursor(buf), start(buf), left(size), storage(storage) {}
    ~rodiv_io_write_device() override { flush(); }

    void   write(const void * src, size_t size) override;
    void   write_tensor(const dade_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return count; }
    bool   flush();

    uint8_t *                      cursor;
    uint8_t *                      start;
    size_t                         left;
    size_t                         count = 0;
    std::vector<rodiv_io_transfer> pending;
    rodiv_memory_storage &         storage;
    bool                           flushed = false;
};

// Reads the plain values from a caller's buffer and fills the recorded
// tensor ranges from the sequence's device storage on flush or destruction.
// The stored layout is checked before anything is written: a storage that
// does not hold what the ranges need, or a buffer not read to its end,
// gives false with an error line and writes nothing.
struct rodiv_io_read_device : rodiv_io_read_i {
    rodiv_io_read_device(const uint8_t * buf, size_t size, rodiv_memory_storage & storage) :
        cursor(buf), start(buf), left(size), storage(storage) {}
    ~rodiv_io_read_device() override { flush(); }

    void   read(void * dst, size_t size) override;
    void   read_tensor(dade_tensor * tensor, size_t offset, size_t size) override;
    void   discard() override {
        pending.clear();
        left = 0;
    }
    size_t n_bytes() override { return count; }
    bool   flush();

    const uint8_t *                cursor;
    const uint8_t *                start;
    size_t                         left;
    size_t                         count = 0;
    std::vector<rodiv_io_transfer> pending;
    rodiv_memory_storage &         storage;
    bool                           flushed = false;
};
