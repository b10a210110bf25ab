// The layer's log sink, formatting and text helpers, zero-filling, row
// read-ahead and the strings of saved state.
#include "rodiv-impl.h"

#include "dade-backend.h"
#include "rodiv-mmap.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <mutex>

// ---------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------

namespace {
// The callback starts out as the stderr writer, so a message logged before the first rodiv_log_set
// still has a destination. rodiv_log_internal_v calls the pointer without a null check, so it must
// never become null.
struct rodiv_logger_state {
    dade_log_callback log_callback           = rodiv_log_callback_default;
    void *            log_callback_user_data = nullptr;
};
rodiv_logger_state g_logger_state;
} // namespace

// The library below gets the callback exactly as given, null included. Only the copy kept here
// swaps null for the default writer.
void rodiv_log_set(dade_log_callback callback, void * user_data) {
    dade_log_set(callback, user_data);
    g_logger_state.log_callback           = callback ? callback : rodiv_log_callback_default;
    g_logger_state.log_callback_user_data = user_data;
}

// Answers from dade_log_get and not from g_logger_state, so the fallback that rodiv_log_set puts
// in place of null is not what this reads.
void rodiv_log_get(dade_log_callback * callback, void ** user_data) {
    dade_log_get(callback, user_data);
}

void rodiv_log_callback_default(enum dade_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    // fputs adds no line break, so a message and its continuations join on one line until the text
    // itself brings a newline.
    fputs(text, stderr);
    fflush(stderr);
}

// Top of this thread's stack of captures, linked through outer_; null while none is alive. Being
// thread-local, it keeps errors logged by other threads out of a capture.
static thread_local rodiv_error_capture * t_error_capture = nullptr;

// The initializer saves the previous top before the body overwrites it; the destructor needs that
// value to restore the outer capture.
rodiv_error_capture::rodiv_error_capture() : outer_(t_error_capture) { t_error_capture = this; }

// Correct only if captures die in reverse order of creation and on the thread that made them, as
// scoped locals do.
rodiv_error_capture::~rodiv_error_capture() { t_error_capture = outer_; }

// Joins an error and its continuations into one entry: ERROR "f: bad" then CONT " batch" gives the
// single entry "f: bad batch". Any other level ends the entry, so a CONT that follows an INFO is
// ignored.
void rodiv_error_capture::add(dade_log_level level, const char * text) {
    if (level == DADE_LOG_LEVEL_ERROR) {
        lines_.emplace_back(text);
        in_error_ = true;
    } else if (level == DADE_LOG_LEVEL_CONT && in_error_) {
        // lines_ has an entry here, because in_error_ becomes true only after one was appended.
        lines_.back() += text;
    } else {
        in_error_ = false;
    }
}

std::string rodiv_error_capture::text() const {
    std::string out;
    for (const std::string & line : lines_) {
        // "name: " of the reporting function, when the line begins with one
        size_t start = 0;
        const size_t colon = line.find(": ");
        // Equality means that only letters, digits and underscores stand before the first ": ".
        // "decode: bad" loses its prefix, while "ns::f: bad" keeps it, as the scan already stops
        // at the colon at index 2.
        if (colon != std::string::npos && colon > 0 &&
            line.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == colon) {
            start = colon + 2;
        }
        std::string folded;
        bool        space = false;
        for (size_t i = start; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
                // A blank is only noted here and written once a visible character follows, so
                // trailing blanks vanish. Leading ones are dropped because folded is still empty.
                // "bad\n  batch\n" becomes "bad batch".
                space = !folded.empty();
                continue;
            }
            if (space) {
                folded += ' ';
                space = false;
            }
            folded += c;
        }
        // An entry that holds just a prefix or blanks folds to nothing, and the next entry gets
        // its turn.
        if (!folded.empty()) {
            return folded;
        }
    }
    return out;
}

// Formats into the stack buffer first and formats again on the heap only if the text did not fit.
// 127 characters plus the terminator fill the buffer exactly; 128 characters take the second pass
// with 129 bytes.
static void rodiv_log_internal_v(dade_log_level level, const char * fmt, va_list args) {
    va_list args_copy;
    // The first vsnprintf uses up args, so the second pass needs its own copy, taken beforehand.
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), fmt, args);
    const char * text = buffer;
    std::vector<char> big;
    if (len >= int(sizeof(buffer))) {
        big.resize(size_t(len) + 1);
        vsnprintf(big.data(), big.size(), fmt, args_copy);
        text = big.data();
    }
    va_end(args_copy);
    // The capture and the callback see the same text. It lives in this call's locals, so a
    // callback that wants to keep it must copy it.
    if (t_error_capture != nullptr) {
        t_error_capture->add(level, text);
    }
    g_logger_state.log_callback(level, text, g_logger_state.log_callback_user_data);
}

void rodiv_log_internal(dade_log_level level, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    rodiv_log_internal_v(level, fmt, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

std::string format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    // With no buffer and size 0 this pass only measures; the result does not count the terminator,
    // hence the + 1 below.
    const int size = vsnprintf(NULL, 0, fmt, ap);
    DADE_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf(size_t(size) + 1);
    const int size2 = vsnprintf(buf.data(), size_t(size) + 1, fmt, ap2);
    DADE_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    // The explicit length leaves the terminator out and keeps a zero character that "%c" may have
    // written inside the text.
    return std::string(buf.data(), size_t(size));
}

void replace_all(std::string & s, const std::string & search, const std::string & replace) {
    // An empty search would match at last_pos again and again without moving it, and the loop
    // would not end.
    if (search.empty()) {
        return;
    }
    std::string builder;
    builder.reserve(s.length());
    size_t pos      = 0;
    size_t last_pos = 0;
    // Copies the gap before each match, then the replacement, and resumes behind the match in the
    // old text. Replacing "aa" by "b" in "aaa" matches at 0, resumes at 2, finds nothing more and
    // appends the tail: "ba".
    while ((pos = s.find(search, last_pos)) != std::string::npos) {
        builder.append(s, last_pos, pos - last_pos);
        builder.append(replace);
        last_pos = pos + search.length();
    }
    builder.append(s, last_pos, std::string::npos);
    s = std::move(builder);
}

std::string rodiv_format_tensor_shape(const std::vector<int64_t> & ne) {
    char buf[256];
    // at(0) throws on an empty list, so there must be at least one extent. {4096, 32} gives "
    // 4096,     32".
    snprintf(buf, sizeof(buf), "%6lld", (long long) ne.at(0));
    for (size_t i = 1; i < ne.size(); i++) {
        const size_t used = strlen(buf);
        // The remaining size is passed each time, so a long list is cut at 255 characters instead
        // of running past buf.
        snprintf(buf + used, sizeof(buf) - used, ", %6lld", (long long) ne.at(i));
    }
    return buf;
}

std::string rodiv_format_tensor_shape(const struct dade_tensor * t) {
    // Takes DADE_MAX_DIMS extents whatever the tensor's own rank, so its trailing dimensions are
    // printed too.
    return rodiv_format_tensor_shape(std::vector<int64_t>(t->ne, t->ne + DADE_MAX_DIMS));
}

// The cast makes i count elements and not bytes, so type must be the stored one. Strings and
// nested arrays are not plain values and end in the default text; gguf_kv_to_str handles both
// before calling here.
std::string gguf_data_to_str(enum gguf_type type, const void * data, size_t i) {
    switch (type) {
        case GGUF_TYPE_UINT8:   return std::to_string(static_cast<const uint8_t *>(data)[i]);
        case GGUF_TYPE_INT8:    return std::to_string(static_cast<const int8_t *>(data)[i]);
        case GGUF_TYPE_UINT16:  return std::to_string(static_cast<const uint16_t *>(data)[i]);
        case GGUF_TYPE_INT16:   return std::to_string(static_cast<const int16_t *>(data)[i]);
        case GGUF_TYPE_UINT32:  return std::to_string(static_cast<const uint32_t *>(data)[i]);
        case GGUF_TYPE_INT32:   return std::to_string(static_cast<const int32_t *>(data)[i]);
        case GGUF_TYPE_UINT64:  return std::to_string(static_cast<const uint64_t *>(data)[i]);
        case GGUF_TYPE_INT64:   return std::to_string(static_cast<const int64_t *>(data)[i]);
        case GGUF_TYPE_FLOAT32: return std::to_string(static_cast<const float *>(data)[i]);
        case GGUF_TYPE_FLOAT64: return std::to_string(static_cast<const double *>(data)[i]);
        case GGUF_TYPE_BOOL:    return static_cast<const bool *>(data)[i] ? "true" : "false";
        default:                return format("unknown type %d", int(type));
    }
}

std::string gguf_kv_to_str(const struct gguf_context * ctx, int key_index, size_t max_len) {
    const enum gguf_type type = gguf_get_kv_type(ctx, key_index);
    switch (type) {
        case GGUF_TYPE_STRING:
            // A plain string is returned whole and unescaped; max_len bounds arrays only.
            return gguf_get_val_str(ctx, key_index);
        case GGUF_TYPE_ARRAY: {
            const enum gguf_type arr_type = gguf_get_arr_type(ctx, key_index);
            const size_t         n        = gguf_get_arr_n(ctx, key_index);
            const void *         data     = arr_type == GGUF_TYPE_STRING ? nullptr : gguf_get_arr_data(ctx, key_index);
            std::string          ss       = "[";
            size_t               j        = 0;
            for (; j < n; j++) {
                // Tested before an element is added, so the text can pass max_len by one element.
                // For 10, 20, 30 and max_len 5, "[10" is short enough, "[10, 20" is not, and that
                // is returned.
                if (ss.size() > max_len) {
                    break;
                }
                if (j > 0) {
                    ss += ", ";
                }
                if (arr_type == GGUF_TYPE_STRING) {
                    std::string val = gguf_get_arr_str(ctx, key_index, j);
                    // Backslashes go first; otherwise the ones that the next line puts before
                    // quotes would be doubled.
                    replace_all(val, "\\", "\\\\");
                    replace_all(val, "\"", "\\\"");
                    ss += '"' + val + '"';
                } else if (arr_type == GGUF_TYPE_ARRAY) {
                    ss += "???";
                } else {
                    ss += gguf_data_to_str(arr_type, data, j);
                }
            }
            if (j == n) {
                ss += "]";
            }
            return ss;
        }
        default:
            return gguf_data_to_str(type, gguf_get_val_data(ctx, key_index), 0);
    }
}

// ---------------------------------------------------------------------------
// Timer
// ---------------------------------------------------------------------------

time_meas::time_meas(int64_t & t_acc, bool disable) : t_start_us(disable ? -1 : dade_time_us()), t_acc(t_acc) {}

// A start of -1 marks a disabled timer, which leaves the total alone. t_acc is a reference, so the
// counter must outlive this object.
time_meas::~time_meas() {
    if (t_start_us >= 0) {
        t_acc += dade_time_us() - t_start_us;
    }
}

// ---------------------------------------------------------------------------
// Tensor data
// ---------------------------------------------------------------------------

void rodiv_clear_tensor_data(struct dade_tensor * t, size_t offset, size_t size) {
    if (size == 0) {
        return;
    }
    constexpr size_t k_block = 1024 * 1024;
    static std::once_flag            once;
    static const std::vector<uint8_t> * zeros = nullptr;
    // call_once makes concurrent first callers wait for a single allocation. The block is never
    // deleted, so it stays valid even for calls made during static destruction.
    std::call_once(once, [] { zeros = new std::vector<uint8_t>(k_block, 0); });
    for (size_t done = 0; done < size; done += k_block) {
        // The last write may be shorter: 2.5 MiB is written as 1, 1 and 0.5 MiB.
        const size_t n = std::min(k_block, size - done);
        dade_backend_tensor_set(t, zeros->data(), offset + done, n);
    }
}

void rodiv_prefetch_rows(const struct dade_tensor * tensor, const int32_t * rows, size_t n_rows) {
    // Read-ahead is only a hint, so a tensor without host-visible data is skipped silently,
    // whereas a bad row index below is asserted.
    if (tensor == nullptr || tensor->data == nullptr || tensor->buffer == nullptr ||
        !dade_backend_buffer_is_host(tensor->buffer) || n_rows == 0) {
        return;
    }
    DADE_ASSERT(dade_is_matrix(tensor));
    const size_t row_size = dade_row_size(tensor->type, tensor->ne[0]);
    std::vector<rodiv_memory_range> ranges;
    ranges.reserve(n_rows);
    for (size_t i = 0; i < n_rows; ++i) {
        DADE_ASSERT(rows[i] >= 0 && rows[i] < tensor->ne[1]);
        // Rows are nb[1] bytes apart but only row_size bytes of each are requested, which leaves
        // out padding between rows.
        const uint8_t * row = static_cast<const uint8_t *>(tensor->data) + size_t(rows[i]) * tensor->nb[1];
        ranges.push_back({ uint64_t(uintptr_t(row)), uint64_t(row_size) });
    }
    rodiv_prefetch(std::move(ranges));
}

// ---------------------------------------------------------------------------
// Strings of saved state
// ---------------------------------------------------------------------------

void rodiv_io_write_i::write_string(const std::string & str) {
    // This one value is both the prefix and the payload size, so the two agree, as read_string
    // requires.
    const uint32_t str_size = uint32_t(str.size());
    write(&str_size, sizeof(str_size));
    write(str.data(), str_size);
}

void rodiv_io_read_i::read_string(std::string & str) {
    uint32_t str_size;
    read(&str_size, sizeof(str_size));
    // Grow in chunks so that a corrupt length fails in read() once the state
    // runs out instead of allocating up to 4 GiB first.
    constexpr size_t k_chunk = 64 * 1024;
    std::string out;
    char        buf[4096];
    size_t      left = str_size;
    while (left > 0) {
        const size_t n = std::min(left, sizeof(buf));
        read(buf, n);
        if (out.capacity() < out.size() + n) {
            // A 100000-byte string reserves 65536 bytes first and 100000 once those are full.
            out.reserve(std::min<size_t>(str_size, out.size() + k_chunk));
        }
        out.append(buf, n);
        left -= n;
    }
    // Assigned only after the last byte arrived, so a throw from read leaves str as it was.
    str = std::move(out);
}

namespace {

constexpr size_t bulk_min = size_t(1) << 20; // below: memcpy, whose stores stay in cache

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The target attribute enables AVX2 for this function alone, so the caller must have checked the
// CPU. n must be at least 31 to cover the longest head; bulk_min sees to that.
__attribute__((target("avx2"))) void copy_streaming_avx2(uint8_t * d, const uint8_t * s, size_t n) {
    // up to the first 32-byte boundary of the destination, plainly
    const size_t head = (32 - ((uintptr_t) d & 31)) & 31;
    memcpy(d, s, head);
    d += head;
    s += head;
    n -= head;
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        const __m256i a = _mm256_loadu_si256((const __m256i *) (s + i));
        const __m256i b = _mm256_loadu_si256((const __m256i *) (s + i + 32));
        const __m256i c = _mm256_loadu_si256((const __m256i *) (s + i + 64));
        const __m256i e = _mm256_loadu_si256((const __m256i *) (s + i + 96));
        _mm256_stream_si256((__m256i *) (d + i), a);
        _mm256_stream_si256((__m256i *) (d + i + 32), b);
        _mm256_stream_si256((__m256i *) (d + i + 64), c);
        _mm256_stream_si256((__m256i *) (d + i + 96), e);
    }
    // The 0 to 127 bytes that did not fill a block of four vectors.
    memcpy(d + i, s + i, n - i);
    // streaming stores are weakly ordered: visible before anything after
    _mm_sfence();
}
#endif

uint8_t * host_address(const dade_tensor * t, size_t offset) {
    // A view's memory belongs to the buffer of its source, while t->data already points at the
    // view's own first byte.
    const dade_backend_buffer_t buf = t->view_src ? t->view_src->buffer : t->buffer;
    if (buf == nullptr || t->data == nullptr || !dade_backend_buffer_is_host(buf)) {
        return nullptr;
    }
    return (uint8_t *) t->data + offset;
}

} // namespace

void rodiv_copy_bulk(void * dst, const void * src, size_t size) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // The CPU is asked once, on the first call.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && size >= bulk_min) {
        copy_streaming_avx2((uint8_t *) dst, (const uint8_t *) src, size);
        return;
    }
#endif
    memcpy(dst, src, size);
}

uint8_t * rodiv_tensor_bulk_address(const dade_tensor * t, size_t offset, size_t size) {
    // A range past the tensor's end also yields null, which leaves it to the backend call.
    if (size < bulk_min || offset + size > dade_nbytes(t)) {
        return nullptr;
    }
    return host_address(t, offset);
}

void rodiv_tensor_get_bulk(const dade_tensor * t, void * dst, size_t offset, size_t size) {
    if (uint8_t * at = rodiv_tensor_bulk_address(t, offset, size)) {
        rodiv_copy_bulk(dst, at, size);
        return;
    }
    dade_backend_tensor_get(t, dst, offset, size);
}

void rodiv_tensor_set_bulk(dade_tensor * t, const void * src, size_t offset, size_t size) {
    // Here the tensor is the destination, so its address decides the alignment head of the copy.
    if (uint8_t * at = rodiv_tensor_bulk_address(t, offset, size)) {
        rodiv_copy_bulk(at, src, size);
        return;
    }
    dade_backend_tensor_set(t, src, offset, size);
}
