// Helpers shared by the language-model layer: its log sink, printf-style
// formatting into strings, text renderings of tensor shapes and of GGUF
// metadata values, a scoped microsecond timer, zero-filling of tensor data on
// any backend, read-ahead of matrix rows, and the length-prefixed strings of
// saved state.
#pragma once

#include "dade.h"
#include "gguf.h"
#include "rodiv.h"

#include <stdint.h>

#include <string>
#include <vector>

#ifdef __GNUC__
#    define RODIV_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#    define RODIV_ATTRIBUTE_FORMAT(...)
#endif

// Hands the formatted text to the layer's callback; messages of any length
// are delivered whole, short ones without allocating.
void rodiv_log_internal(dade_log_level level, const char * fmt, ...) RODIV_ATTRIBUTE_FORMAT(2, 3);

#define RODIV_LOG(...)       rodiv_log_internal(DADE_LOG_LEVEL_NONE,  __VA_ARGS__)
#define RODIV_LOG_DEBUG(...) rodiv_log_internal(DADE_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define RODIV_LOG_INFO(...)  rodiv_log_internal(DADE_LOG_LEVEL_INFO,  __VA_ARGS__)
#define RODIV_LOG_WARN(...)  rodiv_log_internal(DADE_LOG_LEVEL_WARN,  __VA_ARGS__)
#define RODIV_LOG_ERROR(...) rodiv_log_internal(DADE_LOG_LEVEL_ERROR, __VA_ARGS__)
#define RODIV_LOG_CONT(...)  rodiv_log_internal(DADE_LOG_LEVEL_CONT,  __VA_ARGS__)

// Collects the error lines this thread logs while it lives (they are logged
// as before too), so that a caller can name the reason of a failure that
// the library only logs (a decode refusing a batch whose positions clash
// with the memory's, say). Captures nest: the innermost one collects.
class rodiv_error_capture {
  public:
    rodiv_error_capture();
    ~rodiv_error_capture();
    rodiv_error_capture(const rodiv_error_capture &)             = delete;
    rodiv_error_capture & operator=(const rodiv_error_capture &) = delete;

    // The first line (the cause; later ones are its callers' reports of the
    // same failure) without the reporting function's "name: " and with its
    // line breaks and indents folded into single spaces; empty when none
    // was logged.
    std::string text() const;

    void add(dade_log_level level, const char * text);

  private:
    rodiv_error_capture *    outer_;
    std::vector<std::string> lines_;
    bool                     in_error_ = false;
};

// printf-style formatting into a new string.
std::string format(const char * fmt, ...) RODIV_ATTRIBUTE_FORMAT(1, 2);

// Replaces every occurrence of search, left to right, without overlaps and
// without rescanning replaced text; an empty search changes nothing.
void replace_all(std::string & s, const std::string & search, const std::string & replace);

// Extents as "%6lld" joined by ", ".
std::string rodiv_format_tensor_shape(const std::vector<int64_t> & ne);
std::string rodiv_format_tensor_shape(const struct dade_tensor * t);

// The i-th element of a plain value array (or a scalar at i = 0) as text.
std::string gguf_data_to_str(enum gguf_type type, const void * data, size_t i);
// A metadata value as text; arrays stop once the text passes max_len and then
// lack their closing bracket.
std::string gguf_kv_to_str(const struct gguf_context * ctx, int key_index, size_t max_len);

// Adds the microseconds between construction and destruction to t_acc.
struct time_meas {
    time_meas(int64_t & t_acc, bool disable = false);
    ~time_meas();

    time_meas(const time_meas &) = delete;
    time_meas & operator=(const time_meas &) = delete;

    const int64_t t_start_us;

    int64_t & t_acc;
};

// Zeroes size bytes of the tensor's data from offset, in 1 MiB writes of one
// shared zero block, on whatever backend holds the tensor.
void rodiv_clear_tensor_data(struct dade_tensor * t, size_t offset, size_t size);

// size bytes of the tensor's data from offset into dst (get) or from src
// (set), on whatever backend holds the tensor. Large ranges of host-resident
// tensors are copied with streaming stores: a saved state is far larger than
// the caches, and stores that bypass them move it faster and leave the
// caches to the rest of the process.
void rodiv_tensor_get_bulk(const struct dade_tensor * t, void * dst, size_t offset, size_t size);
void rodiv_tensor_set_bulk(struct dade_tensor * t, const void * src, size_t offset, size_t size);
// The copy they use: streaming stores from 1 MiB up where the CPU has AVX2,
// memcpy otherwise.
void rodiv_copy_bulk(void * dst, const void * src, size_t size);
// The address of the range where they copy it directly (a large range of a
// host-resident tensor), null where it goes through the backend.
uint8_t * rodiv_tensor_bulk_address(const struct dade_tensor * t, size_t offset, size_t size);

// Asks the kernel to read ahead the given rows of a host-resident matrix.
void rodiv_prefetch_rows(const struct dade_tensor * t, const int32_t * rows, size_t n_rows);

// Output stream of saved state. Where the bytes go (a counter, a host
// buffer, a file, device-side staging) is the implementation's business;
// tensor ranges may be transferred later, at the latest when the writer is
// destroyed.
struct rodiv_io_write_i {
    rodiv_io_write_i() = default;
    virtual ~rodiv_io_write_i() = default;

    virtual void write(const void * src, size_t size) = 0;
    // size bytes of the tensor's data from byte offset.
    virtual void write_tensor(const dade_tensor * tensor, size_t offset, size_t size) = 0;
    // Bytes produced so far as a stream.
    virtual size_t n_bytes() = 0;

    // A u32 byte count in machine order, then the bytes.
    void write_string(const std::string & str);
};

// Input stream of saved state; read throws when the state ends early.
struct rodiv_io_read_i {
    rodiv_io_read_i() = default;
    virtual ~rodiv_io_read_i() = default;

    virtual void read(void * dst, size_t size) = 0;
    // Fills size bytes of the tensor's data from byte offset.
    virtual void read_tensor(dade_tensor * tensor, size_t offset, size_t size) = 0;
    // Drops tensor transfers still pending, after a failed restore.
    virtual void discard() = 0;
    // Bytes consumed so far as a stream.
    virtual size_t n_bytes() = 0;

    // Reads what write_string wrote. The text grows only as the stream
    // delivers it, so a bogus length fails in read without a huge allocation.
    void read_string(std::string & str);
};
