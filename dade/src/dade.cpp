// Core of the tensor library: diagnostics and logging, the element type
// table, context arenas and tensor records, shape queries, operator names and
// the element-wise binary operator constructors.

#include "dade-impl.h"
#include "dade-ops-region.h"
#include "dade-quants.h"

#include <errno.h>
#include <execinfo.h>
#include <limits.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>


// dade_new_tensor_impl puts the data of an owning tensor at `result + 1`, directly behind the
// record. The arena aligns the record itself, so the data is aligned only while the record's size
// is a multiple of DADE_MEM_ALIGN. A field added to dade_tensor must keep that true.
static_assert(sizeof(struct dade_tensor) % DADE_MEM_ALIGN == 0, "tensor record must keep data aligned");
// dade_new_object writes a header where the previous payload ends and starts the new payload right
// behind it. A header size off the alignment would misalign that payload and trip the assertion on
// its address.
static_assert(sizeof(struct dade_object) % DADE_MEM_ALIGN == 0, "object header must keep payloads aligned");
// The type table takes the f16 and bf16 element sizes from sizeof of these two types, so padding
// in either would change the strides and byte counts of tensors of that type.
static_assert(sizeof(dade_fp16_t) == 2, "binary16 is two bytes");
static_assert(sizeof(dade_bf16_t) == 2, "bfloat16 is two bytes");

// ---------------------------------------------------------------------------
// Abort and backtrace
// ---------------------------------------------------------------------------

static dade_abort_callback_t g_abort_callback = NULL;

// Returns the callback it replaces so that a caller can put it back later. Passing NULL restores
// the built-in reporting of dade_abort, which is the message and a backtrace on stderr.
dade_abort_callback_t dade_set_abort_callback(dade_abort_callback_t callback) {
    dade_abort_callback_t previous = g_abort_callback;
    g_abort_callback = callback;
    return previous;
}

// Prints at most 100 frames, so a deeper stack is cut off. backtrace_symbols_fd writes straight to
// the descriptor and does not call malloc, which matters when the abort came from a damaged or
// exhausted heap.
void dade_print_backtrace_symbols(void) {
    void * trace[100];
    const int nptrs = backtrace(trace, (int) (sizeof(trace) / sizeof(trace[0])));
    backtrace_symbols_fd(trace, nptrs, STDERR_FILENO);
}

// Chooses between no trace, a trace by an external debugger and the native one. The variables are
// tested only for being set, so an empty value counts too, and DADE_NO_BACKTRACE wins over
// DADE_BACKTRACE_LLDB.
void dade_print_backtrace(void) {
    if (getenv("DADE_NO_BACKTRACE")) {
        return;
    }
    if (getenv("DADE_BACKTRACE_LLDB")) {
        // Both texts are built before the fork because they must hold the id of this process, the
        // one to be inspected; getpid in the child would name the child.
        char attach[32];
        snprintf(attach, sizeof(attach), "attach %d", (int) getpid());
        char pid_text[32];
        snprintf(pid_text, sizeof(pid_text), "%d", (int) getpid());
        const pid_t child = fork();
        // If the fork fails the function returns without any trace. The caller has already printed
        // its message by then.
        if (child < 0) {
            return;
        }
        if (child == 0) {
            // The debuggers print their backtrace on standard output, which
            // belongs to the program's own protocol: send it to stderr.
            dup2(STDERR_FILENO, STDOUT_FILENO);
            // execlp returns only when the program could not be started. Reaching the next
            // statement therefore means that gdb is not available, and lldb is tried next in the
            // same child.
            execlp("gdb", "gdb", "--batch",
                   "-ex", "set style enabled on",
                   "-ex", attach,
                   "-ex", "bt -frame-info source-and-location",
                   "-ex", "detach",
                   "-ex", "quit",
                   (char *) NULL);
            execlp("lldb", "lldb", "--batch",
                   "-o", "bt",
                   "-o", "quit",
                   "-p", pid_text,
                   (char *) NULL);
            // Neither debugger could be started. The child is a copy of the parent, so its own
            // stack still shows the calls that led here.
            dade_print_backtrace_symbols();
            // _exit: no atexit handlers and no second flush of the parent's
            // stdio buffers from this copy of the process.
            _exit(0);
        }
        int wstatus;
        // Waits until the debugger has detached and ended. Without this, dade_abort would go on to
        // abort() while the debugger was still reading the process.
        waitpid(child, &wstatus, 0);
        return;
    }
    fputs("WARNING: Using native backtrace. Set DADE_BACKTRACE_LLDB for more info.\n", stderr);
    fputs("WARNING: DADE_BACKTRACE_LLDB may cause native MacOS Terminal.app to crash.\n", stderr);
    fputs("See: https://sourceware.org/gdb/current/onlinedocs/gdb.html/Backtrace.html\n", stderr);
    // stdio text has to leave its buffer first, since the symbol printer writes directly to the
    // descriptor and could otherwise overtake these lines.
    fflush(stderr);
    dade_print_backtrace_symbols();
}

// Formats "file:line: message" into a stack buffer, so no allocation is needed on the way down,
// then reports it and ends the process. Text beyond 2047 characters is cut.
void dade_abort(const char * file, int line, const char * fmt, ...) {
    // Brings out what the program has already printed before the report; abort() is not required
    // to flush stdio buffers.
    fflush(stdout);

    char message[2048];
    // snprintf returns the length it wanted to write, not what fitted. With a very long path the
    // offset can reach 2048 or more, and the test below then skips the message instead of writing
    // behind the buffer. A negative result is treated as an empty prefix.
    int offset = snprintf(message, sizeof(message), "%s:%d: ", file, line);
    if (offset < 0) {
        offset = 0;
    }
    if ((size_t) offset < sizeof(message)) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(message + offset, sizeof(message) - (size_t) offset, fmt, args);
        va_end(args);
    }

    // An installed callback replaces the whole default report: with one set, neither the message
    // nor the backtrace is printed here.
    if (g_abort_callback) {
        g_abort_callback(message);
    } else {
        fprintf(stderr, "%s\n", message);
        fflush(stderr);
        dade_print_backtrace();
    }
    // Reached even when the callback returns, so a callback can observe or redirect the report but
    // not resume the program by returning.
    abort();
}

// ---------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------

static dade_log_callback g_log_callback  = dade_log_callback_default;
// Handed back unchanged with each message. It belongs to whoever installed the callback and is not
// freed here.
static void *            g_log_user_data = NULL;

// Writes the text as it is: no level prefix and no added newline, so messages bring their own
// "\n". The flush after each message keeps the log complete up to a crash.
void dade_log_callback_default(enum dade_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

// A NULL callback selects the default one, so g_log_callback can be called without a test. The
// user data is stored in either case.
void dade_log_set(dade_log_callback log_callback, void * user_data) {
    g_log_callback  = log_callback ? log_callback : dade_log_callback_default;
    g_log_user_data = user_data;
}

// Either pointer may be NULL when the caller wants just one of the two values. Together with
// dade_log_set this allows saving a logger and restoring it.
void dade_log_get(dade_log_callback * log_callback, void ** user_data) {
    if (log_callback) {
        *log_callback = g_log_callback;
    }
    if (user_data) {
        *user_data = g_log_user_data;
    }
}

// Tries a 128-byte stack buffer first and goes to the heap only for longer messages. The text
// passed to the callback is valid just for the duration of the call, because the buffer is reused
// or freed afterwards.
void dade_log_internal(enum dade_log_level level, const char * format, ...) {
    if (format == NULL) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list args_copy;
    // The first vsnprintf consumes `args`, so a second formatting pass needs its own copy. Both
    // lists are ended at the bottom on each path that gets past the NULL check.
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    // vsnprintf reports the length without the terminator: 127 characters fit in the 128 bytes,
    // while 128 already need the heap buffer of len + 1. A negative length is a formatting error
    // and nothing is logged.
    if (len >= 0 && len < (int) sizeof(buffer)) {
        g_log_callback(level, buffer, g_log_user_data);
    } else if (len >= 0) {
        char * buffer2 = (char *) malloc((size_t) len + 1);
        if (buffer2) {
            vsnprintf(buffer2, (size_t) len + 1, format, args_copy);
            g_log_callback(level, buffer2, g_log_user_data);
            free(buffer2);
        } else {
            // no memory for the whole text: hand on what fitted
            g_log_callback(level, buffer, g_log_user_data);
        }
    }
    va_end(args_copy);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// Large tensor memory (weights, caches) is read end to end on every token;
// in 4 KiB pages a pass over 64 MiB walks the page tables 16384 times, and
// the walks' misses add to the reads'. Allocations of at least one huge
// page start on a huge-page boundary and ask the kernel for huge pages
// (honoured where transparent huge pages are enabled or left to madvise);
// where the request fails the memory stays in ordinary pages.
static const size_t HUGE_PAGE = (size_t) 2 << 20;

// `size` bytes of fresh anonymous memory starting on a huge-page boundary,
// or NULL. The slack around it is returned, so that the mapping is exactly
// the pages of [ptr, ptr + size) and dade_aligned_free unmaps it whole.
static void * map_huge_aligned(size_t size) {
    // One extra huge page is enough slack to find an aligned start wherever the kernel places the
    // mapping. The comparison catches a size so near SIZE_MAX that the sum wraps to a small
    // number.
    const size_t span = size + HUGE_PAGE;
    if (span < size) {
        return NULL;
    }
    char * raw = (char *) mmap(NULL, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == (char *) MAP_FAILED) {
        return NULL;
    }
    // Rounds up to the next multiple of 2 MiB and leaves an aligned address as it is. For example
    // 0x345000 + 0x1fffff = 0x544fff, and clearing the low 21 bits gives 0x400000.
    char *       ptr  = (char *) (((uintptr_t) raw + HUGE_PAGE - 1) & ~(uintptr_t) (HUGE_PAGE - 1));
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    // The end is rounded up to a whole page because munmap needs a page-aligned start address for
    // the tail. With 4096-byte pages, a size of 2 MiB + 1 keeps 513 pages.
    char *       end  = ptr + (size + page - 1) / page * page;
    // munmap rejects a length of 0, so the head is released only if there is one. When the raw
    // address was already aligned, all of the slack lies behind `end`.
    if (ptr > raw) {
        munmap(raw, (size_t) (ptr - raw));
    }
    if (raw + span > end) {
        munmap(end, (size_t) (raw + span - end));
    }
#ifdef MADV_HUGEPAGE
    madvise(ptr, size, MADV_HUGEPAGE); // a refusal leaves ordinary pages
#endif
    return ptr;
}

// Gets memory straight from mmap: it starts on a page boundary, reads as zero and must be given
// back with dade_aligned_free, not free. Failure returns NULL after a logged error, unlike
// dade_malloc, so the caller has to test the result.
void * dade_aligned_malloc(size_t size) {
    if (size == 0) {
        DADE_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for dade_aligned_malloc!\n");
        return NULL;
    }
    void * ptr = size >= HUGE_PAGE ? map_huge_aligned(size) : NULL;
    // Reached for requests below 2 MiB and also when the huge-page mapping failed. The second
    // attempt needs no slack, so it may still succeed when memory or address space is tight.
    if (ptr == NULL) {
        ptr = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    // mmap signals failure with MAP_FAILED, which is not NULL. errno is read at once, before
    // logging can change it.
    if (ptr == MAP_FAILED) {
        const char * error_desc = "unknown allocation error";
        switch (errno) {
            case EINVAL: error_desc = "invalid alignment value"; break;
            case ENOMEM: error_desc = "insufficient memory"; break;
            default: break;
        }
        DADE_LOG_ERROR("%s: %s (attempted to allocate %6.2f MB)\n", __func__, error_desc, size / (1024.0 * 1024.0));
        return NULL;
    }
    return ptr;
}

// The size must be the one passed to dade_aligned_malloc, since munmap has no record of it; a
// smaller one would leave pages mapped. munmap rounds it up to whole pages, so the exact byte size
// is enough.
void dade_aligned_free(void * ptr, size_t size) {
    if (ptr == NULL) {
        return;
    }
    munmap(ptr, size);
}

// Callers need not test the result for a non-zero size, as exhaustion goes to DADE_ABORT instead
// of returning NULL. Only a request for 0 bytes yields NULL. The memory is released with free.
void * dade_malloc(size_t size) {
    if (size == 0) {
        DADE_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for dade_malloc!\n");
        return NULL;
    }
    void * result = malloc(size);
    if (result == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate %6.2f MB\n", __func__, size / (1024.0 * 1024.0));
        DADE_ABORT("fatal error");
    }
    return result;
}

// calloc itself refuses a product num * size that does not fit in size_t, which then takes the
// same fatal path as lack of memory.
void * dade_calloc(size_t num, size_t size) {
    if (num == 0 || size == 0) {
        DADE_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for dade_calloc!\n");
        return NULL;
    }
    void * result = calloc(num, size);
    if (result == NULL) {
        // The product is formed in double so that the logged figure stays meaningful even where
        // the integer product would wrap.
        DADE_LOG_ERROR("%s: failed to allocate %6.2f MB\n", __func__, (double) num * size / (1024.0 * 1024.0));
        DADE_ABORT("fatal error");
    }
    return result;
}

// ---------------------------------------------------------------------------
// Status, time, files, identifiers, version
// ---------------------------------------------------------------------------

const char * dade_status_to_string(enum dade_status status) {
    // There is no default case, so a compiler can warn when a status is added without a text. A
    // value outside the enumeration falls through to the last return.
    switch (status) {
        case DADE_STATUS_ALLOC_FAILED: return "DADE status: error (failed to allocate memory)";
        case DADE_STATUS_FAILED:       return "DADE status: error (operation failed)";
        case DADE_STATUS_SUCCESS:      return "DADE status: success";
        case DADE_STATUS_ABORTED:      return "DADE status: warning (operation aborted)";
    }
    return "DADE status: unknown";
}

// Does nothing, as clock_gettime needs no preparation. The time functions give the same results
// whether or not this was called.
void dade_time_init(void) {}

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings are meaningful, but a single value is not a date. Seconds are widened before the
// multiplication. For example 2 s and 345678901 ns give 2345.
int64_t dade_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + (int64_t) ts.tv_nsec / 1000000;
}

// Same clock as dade_time_ms at finer resolution: 2 s and 345678901 ns give 2345678.
int64_t dade_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000 + (int64_t) ts.tv_nsec / 1000;
}

// The unit is clock() ticks of processor time used by the whole process, not hardware cycles. Time
// spent sleeping hardly counts, and several busy threads add up, so do not mix it with the
// wall-time functions.
int64_t dade_cycles(void) {
    return (int64_t) clock();
}

// Converts differences of dade_cycles into milliseconds. POSIX fixes CLOCKS_PER_SEC at 1000000,
// which makes this 1000.
int64_t dade_cycles_per_ms(void) {
    return CLOCKS_PER_SEC / 1000;
}

FILE * dade_fopen(const char * fname, const char * mode) {
    return fopen(fname, mode);
}

bool dade_guid_matches(dade_guid_t guid_a, dade_guid_t guid_b) {
    return memcmp(guid_a, guid_b, sizeof(dade_guid)) == 0;
}

const char * dade_version(void) {
    return "1.0.0";
}

const char * dade_commit(void) {
    return "unknown";
}

// ---------------------------------------------------------------------------
// Half precision and bfloat16
// ---------------------------------------------------------------------------

float dade_fp16_to_fp32(dade_fp16_t h) {
    return dade_compute_fp16_to_fp32(h);
}

dade_fp16_t dade_fp32_to_fp16(float f) {
    return dade_compute_fp32_to_fp16(f);
}

float dade_bf16_to_fp32(dade_bf16_t h) {
    return dade_compute_bf16_to_fp32(h);
}

dade_bf16_t dade_fp32_to_bf16(float f) {
    return dade_compute_fp32_to_bf16(f);
}

// Converts n consecutive elements with the same rule as the scalar function, so both give
// identical values. An n of 0 touches neither pointer.
void dade_fp16_to_fp32_row(const dade_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = dade_compute_fp16_to_fp32(x[i]);
    }
}

void dade_fp32_to_fp16_row(const float * x, dade_fp16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = dade_compute_fp32_to_fp16(x[i]);
    }
}

void dade_bf16_to_fp32_row(const dade_bf16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = dade_compute_bf16_to_fp32(x[i]);
    }
}

// The element-by-element form, which the type table uses for bf16 through its wrapper.
// dade_fp32_to_bf16_row must keep giving the same bits.
void dade_fp32_to_bf16_row_ref(const float * x, dade_bf16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = dade_compute_fp32_to_bf16(x[i]);
    }
}

void dade_fp32_to_bf16_row(const float * x, dade_bf16_t * y, int64_t n) {
    // the loop is simple enough for the compiler to vectorise; results are
    // those of the scalar rule
    dade_fp32_to_bf16_row_ref(x, y, n);
}

// ---------------------------------------------------------------------------
// Type table
// ---------------------------------------------------------------------------

// The row converters of f16 and bf16 in the table's own signature: a call
// through a pointer of another function type is undefined.
static void dade_table_fp16_to_fp32(const void * x, float * y, int64_t n) {
    dade_fp16_to_fp32_row(static_cast<const dade_fp16_t *>(x), y, n);
}

static void dade_table_fp32_to_fp16(const float * x, void * y, int64_t n) {
    dade_fp32_to_fp16_row(x, static_cast<dade_fp16_t *>(y), n);
}

static void dade_table_bf16_to_fp32(const void * x, float * y, int64_t n) {
    dade_bf16_to_fp32_row(static_cast<const dade_bf16_t *>(x), y, n);
}

static void dade_table_fp32_to_bf16(const float * x, void * y, int64_t n) {
    dade_fp32_to_bf16_row_ref(x, static_cast<dade_bf16_t *>(y), n);
}

// Row for an id that no longer has a layout. The block size 0 is the mark that other code tests:
// dade_row_size and dade_type_sizef return 0 for it rather than divide by it, and
// dade_new_tensor_impl refuses it. The text stands where the type name would be.
#define DADE_REMOVED_TYPE(name_text) { name_text, 0, 0, 0, false, NULL, NULL }

// Row routines of the block-quantised types (and f8_e4m3) come from the
// quantisation sources (dade-quants.h). The grid i-quant routines end the
// process with a message naming the type: this build has no codebook for them.
const struct dade_type_traits dade_type_traits_rows[] = {
    /* F32     */ { "f32",     1,   0, sizeof(float),        false, NULL, NULL },
    /* F16     */ { "f16",     1,   0, sizeof(dade_fp16_t),  false,
                    dade_table_fp16_to_fp32, dade_table_fp32_to_fp16 },
    /* Q4_0    */ { "q4_0",    32,  0, 18,  true, dequantize_row_q4_0, quantize_row_q4_0_ref },
    /* Q4_1    */ { "q4_1",    32,  0, 20,  true, dequantize_row_q4_1, quantize_row_q4_1_ref },
    /* 4       */ DADE_REMOVED_TYPE("REMOVED"),
    /* 5       */ DADE_REMOVED_TYPE("REMOVED"),
    /* Q5_0    */ { "q5_0",    32,  0, 22,  true, dequantize_row_q5_0, quantize_row_q5_0_ref },
    /* Q5_1    */ { "q5_1",    32,  0, 24,  true, dequantize_row_q5_1, quantize_row_q5_1_ref },
    /* Q8_0    */ { "q8_0",    32,  0, 34,  true, dequantize_row_q8_0, quantize_row_q8_0_ref },
    /* Q8_1    */ { "q8_1",    32,  0, 36,  true, NULL, quantize_row_q8_1_ref },
    /* Q2_K    */ { "q2_K",    256, 0, 84,  true, dequantize_row_q2_K, quantize_row_q2_K_ref },
    /* Q3_K    */ { "q3_K",    256, 0, 110, true, dequantize_row_q3_K, quantize_row_q3_K_ref },
    /* Q4_K    */ { "q4_K",    256, 0, 144, true, dequantize_row_q4_K, quantize_row_q4_K_ref },
    /* Q5_K    */ { "q5_K",    256, 0, 176, true, dequantize_row_q5_K, quantize_row_q5_K_ref },
    /* Q6_K    */ { "q6_K",    256, 0, 210, true, dequantize_row_q6_K, quantize_row_q6_K_ref },
    /* Q8_K    */ { "q8_K",    256, 0, 292, true, NULL, NULL },
    /* IQ2_XXS */ { "iq2_xxs", 256, 0, 66,  true, dequantize_row_iq2_xxs, NULL },
    /* IQ2_XS  */ { "iq2_xs",  256, 0, 74,  true, dequantize_row_iq2_xs, NULL },
    /* IQ3_XXS */ { "iq3_xxs", 256, 0, 98,  true, dequantize_row_iq3_xxs, quantize_row_iq3_xxs_ref },
    /* IQ1_S   */ { "iq1_s",   256, 0, 50,  true, dequantize_row_iq1_s, NULL },
    /* IQ4_NL  */ { "iq4_nl",  32,  0, 18,  true, dequantize_row_iq4_nl, quantize_row_iq4_nl_ref },
    /* IQ3_S   */ { "iq3_s",   256, 0, 110, true, dequantize_row_iq3_s, quantize_row_iq3_s_ref },
    /* IQ2_S   */ { "iq2_s",   256, 0, 82,  true, dequantize_row_iq2_s, quantize_row_iq2_s_ref },
    /* IQ4_XS  */ { "iq4_xs",  256, 0, 136, true, dequantize_row_iq4_xs, quantize_row_iq4_xs_ref },
    /* I8      */ { "i8",      1,   0, sizeof(int8_t),  false, NULL, NULL },
    /* I16     */ { "i16",     1,   0, sizeof(int16_t), false, NULL, NULL },
    /* I32     */ { "i32",     1,   0, sizeof(int32_t), false, NULL, NULL },
    /* I64     */ { "i64",     1,   0, sizeof(int64_t), false, NULL, NULL },
    /* F64     */ { "f64",     1,   0, sizeof(double),  false, NULL, NULL },
    /* IQ1_M   */ { "iq1_m",   256, 0, 56,  true, dequantize_row_iq1_m, NULL },
    /* BF16    */ { "bf16",    1,   0, sizeof(dade_bf16_t), false,
                    dade_table_bf16_to_fp32, dade_table_fp32_to_bf16 },
    /* 31      */ DADE_REMOVED_TYPE("TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking"),
    /* 32      */ DADE_REMOVED_TYPE("TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking"),
    /* 33      */ DADE_REMOVED_TYPE("TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking"),
    /* TQ1_0   */ { "tq1_0",   256, 0, 54,  true, dequantize_row_tq1_0, quantize_row_tq1_0_ref },
    /* TQ2_0   */ { "tq2_0",   256, 0, 66,  true, dequantize_row_tq2_0, quantize_row_tq2_0_ref },
    /* 36      */ DADE_REMOVED_TYPE("TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking"),
    /* 37      */ DADE_REMOVED_TYPE("TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* 38      */ DADE_REMOVED_TYPE("TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* MXFP4   */ { "mxfp4",   32,  0, 17,  true, dequantize_row_mxfp4, quantize_row_mxfp4_ref },
    /* NVFP4   */ { "nvfp4",   64,  0, 36,  true, dequantize_row_nvfp4, quantize_row_nvfp4_ref },
    /* Q1_0    */ { "q1_0",    128, 0, 18,  true, dequantize_row_q1_0, quantize_row_q1_0_ref },
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
    /* Q2_0    */ { "q2_0",    64,  0, 18,  true, dequantize_row_q2_0, quantize_row_q2_0_ref },
#if DADE_HAS_F8_E4M3_KERNELS
    /* F8_E4M3 */ { "f8_e4m3", 1,   0, 1,   false, dequantize_row_f8_e4m3, quantize_row_f8_e4m3_ref },
#else
    /* F8_E4M3 */ { "f8_e4m3", 1,   0, 1,   false, dequantize_row_f8_e4m3, NULL },
#endif
#endif
#define DADE_TYPE_ROW(type, id, name, blck, size, quantized, to_float, from_float_ref) \
    { name, blck, 0, size, quantized, to_float, from_float_ref },
    DADE_EXT_TYPES(DADE_TYPE_ROW)
#undef DADE_TYPE_ROW
};
// Rows are matched to ids by position, so dropping a retired id would shift all later ones; that
// is why such ids keep a placeholder row. The count is checked here, but two swapped rows would
// still compile.
static_assert(sizeof(dade_type_traits_rows) / sizeof(dade_type_traits_rows[0]) == DADE_TYPE_COUNT, "one row per id");

// Expands to one check for each entry of the extension list: the id written there must equal the
// enumerator and lie inside the table. The `...` takes up the columns this check does not use.
#define DADE_TYPE_ID_CHECK(type, id, ...) \
    static_assert(DADE_TYPE_##type == id && id < DADE_TYPE_COUNT, "row of " #type);
DADE_EXT_TYPES(DADE_TYPE_ID_CHECK)
#undef DADE_TYPE_ID_CHECK

// Ids come from files and requests: one outside the table reads this row.
const struct dade_type_traits dade_type_traits_unknown = DADE_REMOVED_TYPE("NONE");

const struct dade_type_traits * dade_get_type_traits(enum dade_type type) {
    // the bound is the table's own size (DADE_TYPE_COUNT, asserted above): a
    // variant build may hold other rows
    return dade_type_traits_inline(type);
}

const char * dade_type_name(enum dade_type type) {
    return dade_type_traits_inline(type)->type_name;
}

// Number of elements stored together as one unit: 1 for plain types such as f32, 32 for q4_0 and
// 256 for q4_K. It is 0 for a removed id, so test it before dividing.
int64_t dade_blck_size(enum dade_type type) {
    return dade_blck_size_inline(type);
}

// Bytes of one block, not of one element: 18 for q4_0, which covers 32 elements. For types with a
// block size of 1 the two are the same.
size_t dade_type_size(enum dade_type type) {
    return dade_type_size_inline(type);
}

// Multiplies before it divides, so that no fraction is lost early: 4096 elements of q4_0 take 18 *
// 4096 / 32 = 2304 bytes. `ne` is meant to be a multiple of the block size; 48 elements would give
// 27, which is not a whole number of blocks.
size_t dade_row_size(enum dade_type type, int64_t ne) {
    const struct dade_type_traits * t = dade_get_type_traits(type);
    // an id without blocks has no rows
    return t->blck_size == 0 ? 0 : t->type_size * (size_t) ne / (size_t) t->blck_size;
}

bool dade_is_quantized(enum dade_type type) {
    return dade_get_type_traits(type)->is_quantized;
}

// For a quantised tensor this is the size of a block, as nb[0] is, so multiplying it by an element
// count overstates the bytes.
size_t dade_element_size(const struct dade_tensor * tensor) {
    return dade_type_size(tensor->type);
}

// Average bytes per element, for estimates where whole blocks do not matter: q4_0 gives 18 / 32 =
// 0.5625. Use dade_row_size for exact allocation sizes.
double dade_type_sizef(enum dade_type type) {
    const struct dade_type_traits * t = dade_get_type_traits(type);
    return t->blck_size > 0 ? (double) t->type_size / (double) t->blck_size : 0.0;
}

// Maps the overall format of a model file to the element type most of its tensors have. A value
// with no counterpart keeps DADE_TYPE_COUNT as the mark for "nothing found" and fails the
// assertion, so the function does not return an invalid type.
enum dade_type dade_ftype_to_dade_type(enum dade_ftype ftype) {
    enum dade_type wtype = DADE_TYPE_COUNT;
    switch (ftype) {
        case DADE_FTYPE_ALL_F32:              wtype = DADE_TYPE_F32;     break;
        case DADE_FTYPE_MOSTLY_F16:           wtype = DADE_TYPE_F16;     break;
        case DADE_FTYPE_MOSTLY_Q4_0:          wtype = DADE_TYPE_Q4_0;    break;
        case DADE_FTYPE_MOSTLY_Q4_1:          wtype = DADE_TYPE_Q4_1;    break;
        case DADE_FTYPE_MOSTLY_Q8_0:          wtype = DADE_TYPE_Q8_0;    break;
        case DADE_FTYPE_MOSTLY_Q5_0:          wtype = DADE_TYPE_Q5_0;    break;
        case DADE_FTYPE_MOSTLY_Q5_1:          wtype = DADE_TYPE_Q5_1;    break;
        case DADE_FTYPE_MOSTLY_Q2_K:          wtype = DADE_TYPE_Q2_K;    break;
        case DADE_FTYPE_MOSTLY_Q3_K:          wtype = DADE_TYPE_Q3_K;    break;
        case DADE_FTYPE_MOSTLY_Q4_K:          wtype = DADE_TYPE_Q4_K;    break;
        case DADE_FTYPE_MOSTLY_Q5_K:          wtype = DADE_TYPE_Q5_K;    break;
        case DADE_FTYPE_MOSTLY_Q6_K:          wtype = DADE_TYPE_Q6_K;    break;
        case DADE_FTYPE_MOSTLY_IQ2_XXS:       wtype = DADE_TYPE_IQ2_XXS; break;
        case DADE_FTYPE_MOSTLY_IQ2_XS:        wtype = DADE_TYPE_IQ2_XS;  break;
        case DADE_FTYPE_MOSTLY_IQ3_XXS:       wtype = DADE_TYPE_IQ3_XXS; break;
        case DADE_FTYPE_MOSTLY_IQ1_S:         wtype = DADE_TYPE_IQ1_S;   break;
        case DADE_FTYPE_MOSTLY_IQ4_NL:        wtype = DADE_TYPE_IQ4_NL;  break;
        case DADE_FTYPE_MOSTLY_IQ3_S:         wtype = DADE_TYPE_IQ3_S;   break;
        case DADE_FTYPE_MOSTLY_IQ2_S:         wtype = DADE_TYPE_IQ2_S;   break;
        case DADE_FTYPE_MOSTLY_IQ4_XS:        wtype = DADE_TYPE_IQ4_XS;  break;
        case DADE_FTYPE_MOSTLY_IQ1_M:         wtype = DADE_TYPE_IQ1_M;   break;
        case DADE_FTYPE_MOSTLY_BF16:          wtype = DADE_TYPE_BF16;    break;
        case DADE_FTYPE_MOSTLY_MXFP4:         wtype = DADE_TYPE_MXFP4;   break;
        case DADE_FTYPE_MOSTLY_NVFP4:         wtype = DADE_TYPE_NVFP4;   break;
        case DADE_FTYPE_MOSTLY_Q1_0:          wtype = DADE_TYPE_Q1_0;    break;
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
        case DADE_FTYPE_MOSTLY_Q2_0:          wtype = DADE_TYPE_Q2_0;    break;
        case DADE_FTYPE_MOSTLY_F8_E4M3:       wtype = DADE_TYPE_F8_E4M3; break;
#endif
        // Listed although it changes nothing, so that the switch names this enumerator as well. It
        // ends in the same assertion as an unlisted value.
        case DADE_FTYPE_UNKNOWN:              wtype = DADE_TYPE_COUNT;   break;
    }
    DADE_ASSERT(wtype != DADE_TYPE_COUNT);
    return wtype;
}

// ---------------------------------------------------------------------------
// Operator names
// ---------------------------------------------------------------------------

// The tables have one entry per operator: a build that adds or lacks one
// changes the enumeration and these tables through the same switches and lists.
#define DADE_OP_NAME_ENTRY(op, symbol)   #op,
// Counterpart of the macro above for the same operator list: that one turns the operator's
// identifier into a string, this one takes the symbol text. Each entry brings its own comma, so an
// empty list expands to nothing inside the initialiser.
#define DADE_OP_SYMBOL_ENTRY(op, symbol) symbol,

// Indexed directly by enum dade_op, so the order must be that of the enumeration. An optional
// operator stands under the same switch here and in the symbol table; otherwise the entries behind
// it would be off by one.
static const char * DADE_OP_NAME[] = {
    "NONE",
    "DUP",
    "ADD",
    "ADD_ID",
#if DADE_HAS_OP_ADD1
    "ADD1",
#endif
    "ACC",
    "SUB",
    "MUL",
    "DIV",
    "SQR",
    "SQRT",
    "LOG",
    "SIN",
    "COS",
    "SUM",
    "SUM_ROWS",
    "CUMSUM",
    "MEAN",
    "ARGMAX",
    "COUNT_EQUAL",
    "REPEAT",
    "REPEAT_BACK",
    "CONCAT",
    "SILU_BACK",
    "NORM",
    "RMS_NORM",
    "RMS_NORM_BACK",
    "GROUP_NORM",
    "L2_NORM",
    "MUL_MAT",
#if DADE_HAS_OP_MUL_MAT_PACK4
    "MUL_MAT_PACK4",
#endif
    "MUL_MAT_ID",
    "OUT_PROD",
    "SCALE",
    "SET",
    "CPY",
    "CONT",
    "RESHAPE",
    "VIEW",
    "PERMUTE",
    "TRANSPOSE",
    "GET_ROWS",
    "GET_ROWS_BACK",
    "SET_ROWS",
    "DIAG",
#if DADE_HAS_OPS_DIAG_MASK
    "DIAG_MASK_INF",
    "DIAG_MASK_ZERO",
#endif
    "SOFT_MAX",
    "SOFT_MAX_BACK",
    "ROPE",
    "ROPE_BACK",
    "CLAMP",
    "CONV_TRANSPOSE_1D",
    "IM2COL",
#if DADE_HAS_OP_IM2COL_FAST_1D
    "IM2COL_FAST_1D",
#endif
    "IM2COL_BACK",
    "IM2COL_3D",
    "COL2IM_1D",
    "CONV_2D",
    "CONV_3D",
    "CONV_2D_DW",
    "CONV_TRANSPOSE_2D",
    "POOL_1D",
    "POOL_2D",
    "POOL_2D_BACK",
    "UPSCALE",
    "PAD",
    "PAD_REFLECT_1D",
    "ROLL",
    "ARANGE",
    "TIMESTEP_EMBEDDING",
    "ARGSORT",
    "TOP_K",
    "LEAKY_RELU",
    "TRI",
    "FILL",
    "FLASH_ATTN_EXT",
    DADE_EXT_OPS_AFTER_FLASH_ATTN_EXT(DADE_OP_NAME_ENTRY)
    "FLASH_ATTN_BACK",
    "SSM_CONV",
    "SSM_SCAN",
    "WIN_PART",
    "WIN_UNPART",
    "GET_REL_POS",
    "ADD_REL_POS",
    "RWKV_WKV6",
    "GATED_LINEAR_ATTN",
    "RWKV_WKV7",
    "SOLVE_TRI",
    "GATED_DELTA_NET",
#if DADE_HAS_INDEXER_OPS
    "LIGHTNING_INDEXER",
    "DSV4_HC_COMB",
    "DSV4_HC_PRE",
    "DSV4_HC_POST",
#endif
#if DADE_HAS_OP_TOP_K_MASK
    "TOP_K_MASK",
#endif
    "UNARY",
    "MAP_CUSTOM1",
    "MAP_CUSTOM2",
    "MAP_CUSTOM3",
    "CUSTOM",
    "CROSS_ENTROPY_LOSS",
    "CROSS_ENTROPY_LOSS_BACK",
    "OPT_STEP_ADAMW",
    "OPT_STEP_SGD",
    "GLU",
#if DADE_HAS_OP_SLEEP
    "SLEEP",
#endif
#if DADE_HAS_OP_TOP_K_MASK
    "BLOCK_SCORES",
#endif
    DADE_EXT_OPS_LAST(DADE_OP_NAME_ENTRY)
};

// Compares the counts alone. A name inserted at the wrong place passes this check and mislabels
// the operators in between.
static_assert(sizeof(DADE_OP_NAME) / sizeof(DADE_OP_NAME[0]) == DADE_OP_COUNT, "one name per operator");

// Parallel to DADE_OP_NAME, entry for entry. Different operators may share a symbol, so it suits
// display but cannot identify an operator. Non-ASCII signs are written as byte escapes; a hex
// escape runs on over following hex digits, so the next character must not be one, and "x" is not.
static const char * DADE_OP_SYMBOL[] = {
    "none",
    "x",
    "x+y",
    "x[i]+y",
#if DADE_HAS_OP_ADD1
    "x+y",
#endif
    "view(x,nb,offset)+=y->x",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "\xe2\x88\x9ax",
    "log(x)",
    "sin(x)",
    "cos(x)",
    "\xce\xa3x",
    "\xce\xa3x_k",
    "cumsum(x)",
    "\xce\xa3x/n",
    "argmax(x)",
    "count_equal(x)",
    "repeat(x)",
    "repeat_back(x)",
    "concat(x, y)",
    "silu_back(x)",
    "norm(x)",
    "rms_norm(x)",
    "rms_norm_back(x)",
    "group_norm(x)",
    "l2_norm(x)",
    "X*Y",
#if DADE_HAS_OP_MUL_MAT_PACK4
    "X*Y",
#endif
    "X[i]*Y",
    "X*Y",
    "x*v",
    "y-\\>view(x)",
    "x-\\>y",
    "cont(x)",
    "reshape(x)",
    "view(x)",
    "permute(x)",
    "transpose(x)",
    "get_rows(x)",
    "get_rows_back(x)",
    "set_rows(x)",
    "diag(x)",
#if DADE_HAS_OPS_DIAG_MASK
    "diag_mask_inf(x)",
    "diag_mask_zero(x)",
#endif
    "soft_max(x)",
    "soft_max_back(x)",
    "rope(x)",
    "rope_back(x)",
    "clamp(x)",
    "conv_transpose_1d(x)",
    "im2col(x)",
#if DADE_HAS_OP_IM2COL_FAST_1D
    "im2col(x)",
#endif
    "im2col_back(x)",
    "im2col_3d(x)",
    "col2im_1d(x)",
    "conv_2d(x)",
    "conv_3d(x)",
    "conv_2d_dw(x)",
    "conv_transpose_2d(x)",
    "pool_1d(x)",
    "pool_2d(x)",
    "pool_2d_back(x)",
    "upscale(x)",
    "pad(x)",
    "pad_reflect_1d(x)",
    "roll(x)",
    "arange(start, stop, step)",
    "timestep_embedding(timesteps, dim, max_period)",
    "argsort(x)",
    "top_k(x)",
    "leaky_relu(x)",
    "tri(x)",
    "fill(x, c)",
    "flash_attn_ext(x)",
    DADE_EXT_OPS_AFTER_FLASH_ATTN_EXT(DADE_OP_SYMBOL_ENTRY)
    "flash_attn_back(x)",
    "ssm_conv(x)",
    "ssm_scan(x)",
    "win_part(x)",
    "win_unpart(x)",
    "get_rel_pos(x)",
    "add_rel_pos(x)",
    "rwkv_wkv6(k, v, r, tf, td, s)",
    "gated_linear_attn(k, v, q, gate, s)",
    "rwkv_wkv7(r, w, k, v, a, b, s)",
    "A X = B, A triangular, solve X",
    "gated_delta_net(q, k, v, g, beta, s)",
#if DADE_HAS_INDEXER_OPS
    "lightning_indexer(q, k, weights, mask)",
    "dsv4_hc_comb(mixes, scale, base)",
    "dsv4_hc_pre(x, weights)",
    "dsv4_hc_post(x, residual, post, comb)",
#endif
#if DADE_HAS_OP_TOP_K_MASK
    "top_k_mask(mask, top_k, score, blocks, extra)",
#endif
    "unary(x)",
    "map_custom(x)",
    "map_custom(x,y)",
    "map_custom(x,y,z)",
    "custom(x)",
    "cross_entropy_loss(x,y)",
    "cross_entropy_loss_back(x,y)",
    "adamw(x)",
    "sgd(x)",
    "glu(x)",
#if DADE_HAS_OP_SLEEP
    "sleep(x)",
#endif
#if DADE_HAS_OP_TOP_K_MASK
    "block_scores(q, k, slots, mask)",
#endif
    DADE_EXT_OPS_LAST(DADE_OP_SYMBOL_ENTRY)
};

static_assert(sizeof(DADE_OP_SYMBOL) / sizeof(DADE_OP_SYMBOL[0]) == DADE_OP_COUNT, "one symbol per operator");

#undef DADE_OP_NAME_ENTRY
#undef DADE_OP_SYMBOL_ENTRY

// Indexed by the value that dade_get_unary_op reads from the tensor, hence in the order of enum
// dade_unary_op.
static const char * DADE_UNARY_OP_NAME[] = {
    "ABS",
    "SGN",
    "NEG",
    "STEP",
    "TANH",
    "ELU",
    "RELU",
    "SIGMOID",
    "GELU",
    "GELU_QUICK",
    "SILU",
    "HARDSWISH",
    "HARDSIGMOID",
    "EXP",
    "EXPM1",
    "SOFTPLUS",
    "GELU_ERF",
    "XIELU",
    "FLOOR",
    "CEIL",
    "ROUND",
    "TRUNC",
#if DADE_HAS_UNARY_ROUND_BF16
    "ROUND_BF16",
#endif
};

static_assert(sizeof(DADE_UNARY_OP_NAME) / sizeof(DADE_UNARY_OP_NAME[0]) == DADE_UNARY_OP_COUNT,
              "one name per unary member");

// The size is given explicitly, so a forgotten name would still compile and leave a NULL at the
// end; comparing sizeof with the count could not detect it. The literal counts asserted below make
// a change to the enumeration stop the build until someone has looked here.
static const char * DADE_GLU_OP_NAME[DADE_GLU_OP_COUNT] = {
    "REGLU",
    "GEGLU",
    "SWIGLU",
    "SWIGLU_OAI",
    "GEGLU_ERF",
    "GEGLU_QUICK",
#if DADE_HAS_GLU_SWIGLU_CLAMP
    "SWIGLU_CLAMP",
#endif
};

#if DADE_HAS_GLU_SWIGLU_CLAMP
static_assert(DADE_GLU_OP_COUNT == 7, "DADE_GLU_OP_COUNT != 7");
#else
static_assert(DADE_GLU_OP_COUNT == 6, "DADE_GLU_OP_COUNT != 6");
#endif

// The index is not checked, here or in the three functions below. The argument must be a real
// member of its enumeration, not the COUNT value or an unchecked number from outside.
const char * dade_op_name(enum dade_op op) {
    return DADE_OP_NAME[op];
}

const char * dade_op_symbol(enum dade_op op) {
    return DADE_OP_SYMBOL[op];
}

const char * dade_unary_op_name(enum dade_unary_op op) {
    return DADE_UNARY_OP_NAME[op];
}

const char * dade_glu_op_name(enum dade_glu_op op) {
    return DADE_GLU_OP_NAME[op];
}

// Names what a tensor really computes. UNARY and GLU are umbrella operators whose actual function
// sits in the parameters, so a node of the first kind reads "RELU", for example, and not "UNARY".
const char * dade_op_desc(const struct dade_tensor * t) {
    if (t->op == DADE_OP_UNARY) {
        return dade_unary_op_name(dade_get_unary_op(t));
    }
    if (t->op == DADE_OP_GLU) {
        return dade_glu_op_name(dade_get_glu_op(t));
    }
    return dade_op_name(t->op);
}

// Slot 0 of the operator parameters holds the function for a unary node. For other operators the
// same slot means something else, which is why the operator is asserted before it is read.
enum dade_unary_op dade_get_unary_op(const struct dade_tensor * tensor) {
    DADE_ASSERT(tensor->op == DADE_OP_UNARY);
    return (enum dade_unary_op) dade_get_op_params_i32(tensor, 0);
}

enum dade_glu_op dade_get_glu_op(const struct dade_tensor * tensor) {
    DADE_ASSERT(tensor->op == DADE_OP_GLU);
    return (enum dade_glu_op) dade_get_op_params_i32(tensor, 0);
}

// ---------------------------------------------------------------------------
// Shape and layout queries
// ---------------------------------------------------------------------------

int64_t dade_nelements(const struct dade_tensor * tensor) {
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

// Counts the rows along dimension 0 over all higher dimensions: a shape of {8, 4, 2, 1} has 8
// rows. The length of a row plays no part, so a tensor with ne[0] = 0 can still have rows.
int64_t dade_nrows(const struct dade_tensor * tensor) {
    return tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

size_t dade_nbytes(const struct dade_tensor * tensor) {
    return dade_nbytes_inline(tensor);
}

// Size to set aside for the data when the next item behind it must start aligned, as
// dade_new_object does for its payloads.
size_t dade_nbytes_pad(const struct dade_tensor * tensor) {
    return DADE_PAD(dade_nbytes(tensor), DADE_MEM_ALIGN);
}

// Searches from the outermost dimension down, so only trailing ones are dropped: {8, 1, 3, 1} has
// 3 dimensions and {8, 1, 1, 1} has 1. The result is at least 1, even for a scalar. The rank given
// at creation is not stored, so it cannot be recovered.
int dade_n_dims(const struct dade_tensor * tensor) {
    for (int i = DADE_MAX_DIMS - 1; i >= 1; --i) {
        if (tensor->ne[i] > 1) {
            return i + 1;
        }
    }
    return 1;
}

bool dade_is_scalar(const struct dade_tensor * tensor) {
    return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// These shape tests are nested, not exclusive: a scalar is also a vector, a matrix and 3d. Test
// for the narrowest shape first when choosing between them.
bool dade_is_vector(const struct dade_tensor * tensor) {
    return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool dade_is_matrix(const struct dade_tensor * tensor) {
    return tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool dade_is_3d(const struct dade_tensor * tensor) {
    return tensor->ne[3] == 1;
}

bool dade_is_empty(const struct dade_tensor * tensor) {
    return dade_is_empty_inline(tensor);
}

bool dade_is_view(const struct dade_tensor * tensor) {
    return tensor->view_src != NULL;
}

// Compares dimensions only. Two tensors of equal shape may still differ in type and strides, so
// this does not permit copying their bytes as one piece.
bool dade_are_same_shape(const struct dade_tensor * t0, const struct dade_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] &&
           t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool dade_are_same_stride(const struct dade_tensor * t0, const struct dade_tensor * t1) {
    return t0->nb[0] == t1->nb[0] && t0->nb[1] == t1->nb[1] &&
           t0->nb[2] == t1->nb[2] && t0->nb[3] == t1->nb[3];
}

// Tells whether whole copies of t0 can fill t1, the broadcasting rule of the binary operators. {4,
// 1} fits {4, 3}, while {4, 2} does not, since 3 % 2 = 1. The order of the arguments matters: the
// smaller tensor comes first.
bool dade_can_repeat(const struct dade_tensor * t0, const struct dade_tensor * t1) {
    // Guards the remainders below against a division by zero. An empty t0 can fill only an empty
    // t1.
    if (dade_is_empty(t0)) {
        return dade_is_empty(t1);
    }
    return t1->ne[0] % t0->ne[0] == 0 && t1->ne[1] % t0->ne[1] == 0 &&
           t1->ne[2] % t0->ne[2] == 0 && t1->ne[3] % t0->ne[3] == 0;
}

// Stricter form for code that works on whole rows: the row lengths must match, and only the higher
// dimensions may repeat.
bool dade_can_repeat_rows(const struct dade_tensor * t0, const struct dade_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && dade_can_repeat(t0, t1);
}

// ne[0] equals the block size or nb[0] the block byte size
static bool dade_row0_dense(const struct dade_tensor * t) {
    return dade_is_contiguous_rows_inline(t);
}

// bytes of one dense row
static size_t dade_dense_row_bytes(const struct dade_tensor * t) {
    const struct dade_type_traits * tt = dade_type_traits_inline(t->type);
    // Counts whole blocks first: 64 elements of q4_0 are 2 blocks, so 36 bytes. The type must have
    // a block layout, because a removed id would divide by zero.
    return tt->type_size * (size_t) (t->ne[0] / tt->blck_size);
}

bool dade_is_contiguous(const struct dade_tensor * tensor) {
    return dade_is_contiguous_inline(tensor);
}

bool dade_is_contiguous_0(const struct dade_tensor * t) {
    return dade_is_contiguous_inline(t);
}

// Rows must be dense and the levels above them evenly packed, but there may be a gap between rows,
// as nb[1] is taken as given. For f32 {8, 4, 2, 1}, nb[1] = 64 with nb[2] = 256 passes although a
// row holds just 32 bytes.
bool dade_is_contiguous_1(const struct dade_tensor * t) {
    if (!dade_row0_dense(t)) {
        return false;
    }
    // The stride of a dimension of size 1 is never stepped over, so its value does not matter and
    // is not compared. The same holds in the functions below.
    if (t->ne[2] != 1 && t->nb[2] != t->nb[1] * (size_t) t->ne[1]) {
        return false;
    }
    if (t->ne[3] != 1 && t->nb[3] != t->nb[1] * (size_t) t->ne[1] * (size_t) t->ne[2]) {
        return false;
    }
    return true;
}

// Looser than dade_is_contiguous_1: both nb[1] and nb[2] are taken as given, and just the
// outermost level has to be packed relative to nb[2].
bool dade_is_contiguous_2(const struct dade_tensor * t) {
    if (!dade_row0_dense(t)) {
        return false;
    }
    if (t->ne[3] != 1 && t->nb[3] != t->nb[2] * (size_t) t->ne[2]) {
        return false;
    }
    return true;
}

bool dade_is_contiguous_to_1(const struct dade_tensor * t) {
    return dade_row0_dense(t);
}

// The "to" family checks from the inside outwards: here rows must be dense and follow each other
// without a gap, while nb[2] and nb[3] may be anything. A matrix can then be handled as a single
// run of memory within each plane.
bool dade_is_contiguous_to_2(const struct dade_tensor * t) {
    if (!dade_row0_dense(t)) {
        return false;
    }
    return t->ne[1] == 1 || t->nb[1] == dade_dense_row_bytes(t);
}

bool dade_is_contiguous_to_3(const struct dade_tensor * t) {
    if (!dade_row0_dense(t)) {
        return false;
    }
    // All strides are derived from the dense row, not from nb[1], because nb[1] may hold any value
    // when ne[1] is 1.
    const size_t next = dade_dense_row_bytes(t);
    if (t->ne[1] != 1 && t->nb[1] != next) {
        return false;
    }
    if (t->ne[2] != 1 && t->nb[2] != next * (size_t) t->ne[1]) {
        return false;
    }
    return true;
}

bool dade_is_contiguous_rows(const struct dade_tensor * t) {
    return dade_row0_dense(t);
}

// Compares the byte extent with the size of a packed tensor and does not look at the order of the
// strides. It asks whether the data fills its range without holes, not whether the elements lie in
// the usual order. The type's extra bytes are added because dade_new_tensor_impl allocates them
// too.
bool dade_is_contiguously_allocated(const struct dade_tensor * t) {
    return dade_nbytes(t) ==
           (size_t) (t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]) * dade_type_size(t->type) /
                   (size_t) dade_blck_size(t->type) +
               dade_type_extra_bytes(t->type);
}

// True when dimension 2 lies innermost in memory, as with interleaved pixels. An f32 image 640
// wide with 3 channels has nb[2] = 4, nb[0] = 12 and nb[1] = 12 * 640 = 7680.
bool dade_is_contiguous_channels(const struct dade_tensor * t) {
    return t->nb[0] > t->nb[2] && t->nb[1] > t->nb[0] && t->nb[2] == dade_type_size(t->type);
}

// Judged by the strides alone: the step along a row is larger than the step from row to row. No
// record of a transpose operation is consulted.
bool dade_is_transposed(const struct dade_tensor * t) {
    return t->nb[0] > t->nb[1];
}

// Strides normally grow from the inner to the outer dimension, and any descent means that the axes
// were reordered. Equal neighbours, as dimensions of size 1 produce, do not count.
bool dade_is_permuted(const struct dade_tensor * t) {
    return t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3];
}

// ---------------------------------------------------------------------------
// Contexts
// ---------------------------------------------------------------------------

struct dade_context * dade_init(struct dade_init_params params) {
    static bool is_first_call = true;

    // The static flag is shared by all contexts, so two threads creating their first context at
    // the same moment must take turns at it.
    dade_critical_section_start();
    if (is_first_call) {
        // nothing to set up: the conversions need no tables
        is_first_call = false;
    }
    dade_critical_section_end();

    struct dade_context * ctx = (struct dade_context *) dade_malloc(sizeof(struct dade_context));

    // dade_aligned_malloc returns NULL for 0 bytes, which would fail the assertion below. The
    // smallest arena is therefore one alignment unit, enough for a context that stays empty.
    if (params.mem_size == 0) {
        params.mem_size = DADE_MEM_ALIGN;
    }

    // An own arena is rounded up to the alignment. The size of a caller's buffer is left alone,
    // since rounding up would claim bytes that the caller did not provide.
    const size_t mem_size = params.mem_buffer ? params.mem_size : DADE_PAD(params.mem_size, DADE_MEM_ALIGN);

    ctx->mem_size         = mem_size;
    ctx->mem_buffer       = params.mem_buffer ? params.mem_buffer : dade_aligned_malloc(mem_size);
    // Decides who releases the arena: dade_free unmaps it only when it was allocated here. A
    // caller's buffer has to outlive the context and the tensors in it.
    ctx->mem_buffer_owned = params.mem_buffer ? false : true;
    ctx->no_alloc         = params.no_alloc;
    ctx->n_objects        = 0;
    ctx->objects_begin    = NULL;
    ctx->objects_end      = NULL;

    DADE_ASSERT(ctx->mem_buffer != NULL);
    // Matters mostly for a buffer from the caller: all object offsets are multiples of the
    // alignment, so the payloads are aligned only if the base is.
    DADE_ASSERT(((uintptr_t) (ctx->mem_buffer))%DADE_MEM_ALIGN == 0);

    return ctx;
}

// Empties the arena in one step without releasing or clearing it. Pointers to earlier tensors must
// no longer be used, because the next objects overwrite them, and new tensors start with whatever
// bytes were left there. The no_alloc setting is kept.
void dade_reset(struct dade_context * ctx) {
    if (ctx == NULL) {
        return;
    }
    ctx->n_objects     = 0;
    ctx->objects_begin = NULL;
    ctx->objects_end   = NULL;
}

// Ends the life of all tensors in the context at once; they have no release of their own. A NULL
// context is accepted.
void dade_free(struct dade_context * ctx) {
    if (ctx == NULL) {
        return;
    }
    if (ctx->mem_buffer_owned) {
        // mem_size is the padded size that the allocation was made with, as unmapping requires.
        dade_aligned_free(ctx->mem_buffer, ctx->mem_size);
    }
    free(ctx);
}

// Objects lie back to back, so the end of the last one is the total, headers and padding included.
// The space still free is dade_get_mem_size minus this.
size_t dade_used_mem(const struct dade_context * ctx) {
    return ctx->objects_end == NULL ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

bool dade_get_no_alloc(struct dade_context * ctx) {
    return ctx->no_alloc;
}

// Applies to tensors created from now on; those already in the arena keep their data. With
// no_alloc set, a new owning tensor gets just its record and a NULL data pointer.
void dade_set_no_alloc(struct dade_context * ctx, bool no_alloc) {
    ctx->no_alloc = no_alloc;
}

void * dade_get_mem_buffer(const struct dade_context * ctx) {
    return ctx->mem_buffer;
}

size_t dade_get_mem_size(const struct dade_context * ctx) {
    return ctx->mem_size;
}

// Walks all tensors, views included, and measures the data alone without record or header. An
// arena without tensors gives 0.
size_t dade_get_max_tensor_size(const struct dade_context * ctx) {
    size_t max_size = 0;
    for (struct dade_tensor * tensor = dade_get_first_tensor(ctx); tensor != NULL;
         tensor = dade_get_next_tensor(ctx, tensor)) {
        const size_t bytes = dade_nbytes(tensor);
        if (bytes > max_size) {
            max_size = bytes;
        }
    }
    return max_size;
}

// Arena bytes that a tensor takes besides its data. In a no_alloc context, n tensors need n times
// this value; otherwise add the data sizes, padded to the alignment.
size_t dade_tensor_overhead(void) {
    return DADE_OBJECT_SIZE + DADE_TENSOR_SIZE;
}

// Bump allocator of the arena: header and payload are placed behind the last object and linked
// into the list. If the alignment were 16, a first object of 100 bytes would take 112, and the
// next header would start at DADE_OBJECT_SIZE + 112. A lack of space returns NULL with nothing
// changed, as all checks come before the first write.
struct dade_object * dade_new_object(struct dade_context * ctx, enum dade_object_type type, size_t size) {
    // objects are only ever appended behind the last one
    struct dade_object * obj_cur = ctx->objects_end;

    const size_t cur_offs = obj_cur == NULL ? 0 : obj_cur->offs;
    const size_t cur_size = obj_cur == NULL ? 0 : obj_cur->size;
    const size_t cur_end  = cur_offs + cur_size;

    // Padding adds up to DADE_MEM_ALIGN - 1 before it rounds down, and this keeps that sum from
    // wrapping to a tiny size.
    DADE_ASSERT(size <= SIZE_MAX - (DADE_MEM_ALIGN - 1));
    const size_t size_needed = DADE_PAD(size, DADE_MEM_ALIGN);

    char * const mem_buffer = (char *) ctx->mem_buffer;

    // The limits are tested by subtraction, in steps: once this sum is known to fit, the next test
    // may form it. Only then is the complete sum compared with the arena size, where a wrapped
    // value would look as if it fitted.
    if (cur_end > SIZE_MAX - size_needed) {
        DADE_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu)\n", __func__, cur_end, size_needed);
        return NULL;
    }
    if (cur_end + size_needed > SIZE_MAX - DADE_OBJECT_SIZE) {
        DADE_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu) + DADE_OBJECT_SIZE (%zu)\n",
                      __func__, cur_end, size_needed, DADE_OBJECT_SIZE);
        return NULL;
    }
    if (cur_end + size_needed + DADE_OBJECT_SIZE > ctx->mem_size) {
        DADE_LOG_WARN("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                      __func__, cur_end + size_needed + DADE_OBJECT_SIZE, ctx->mem_size);
        return NULL;
    }

    struct dade_object * const obj_new = (struct dade_object *) (mem_buffer + cur_end);

    // The offset points at the payload, not at this header, and is relative to the arena's base.
    // dade_get_next_tensor relies on the header lying exactly DADE_OBJECT_SIZE before it.
    obj_new->offs = cur_end + DADE_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = NULL;
    obj_new->type = type;
    memset(obj_new->padding, 0, sizeof(obj_new->padding));

    DADE_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%DADE_MEM_ALIGN == 0);

    // Appending at the tail keeps the list in order of creation and of address, so objects_end
    // marks the fill level of the arena.
    if (obj_cur != NULL) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    return obj_new;
}

// Raw working memory that lives as long as the arena's contents. Its object type makes the tensor
// walks pass over it, and it is not added to n_objects.
void * dade_new_buffer(struct dade_context * ctx, size_t nbytes) {
    struct dade_object * obj = dade_new_object(ctx, DADE_OBJECT_TYPE_WORK_BUFFER, nbytes);
    // a full arena is a sizing mistake of the caller; never hand out a bad pointer
    DADE_ASSERT(obj != NULL);
    return (uint8_t *) ctx->mem_buffer + obj->offs;
}

// All tensor constructors end here. It sizes the data, reserves record and data as a single arena
// object, fills the record, and for a view checks that it stays inside its source. `nb` may be
// NULL for packed strides; if given, it must hold DADE_MAX_DIMS entries even when n_dims is
// smaller.
struct dade_tensor * dade_new_tensor_impl(struct dade_context * ctx, enum dade_type type, int n_dims,
                                          const int64_t * ne, const size_t * nb,
                                          struct dade_tensor * view_src, size_t view_offs) {
    DADE_ASSERT(type >= 0 && type < DADE_TYPE_COUNT);
    // a removed id has no block layout to size the rows by
    DADE_ASSERT(dade_blck_size(type) != 0 && "type has no block layout");
    DADE_ASSERT(n_dims >= 1 && n_dims <= DADE_MAX_DIMS);

    // a view always refers to the tensor that owns the data
    if (view_src != NULL && view_src->view_src != NULL) {
        // One step is enough, because each view made here already stores the owner. A view at 32
        // bytes into a view at 64 bytes of A becomes a view of A at 96.
        view_offs += view_src->view_offs;
        view_src   = view_src->view_src;
    }

    int64_t current_nelements = ne[0];
    for (int i = 1; i < n_dims; ++i) {
        if (ne[i] >= 2) {
            // Keeps the element count below INT64_MAX without computing an overflowing product.
            // With 2^40 elements so far and ne[i] = 2^23 the quotient is 2^40 - 1, which is not
            // greater, so the assertion fails before the product reaches 2^63. Sizes 0 and 1 are
            // skipped, which also avoids dividing by zero.
            DADE_ASSERT(INT64_MAX / ne[i] > current_nelements);
            current_nelements *= ne[i];
        }
    }

    // Size of a packed tensor, whatever strides were passed. For q8_0 {64, 10} a row is 34 * 64 /
    // 32 = 68 bytes and the whole 680, plus any extra bytes of the type.
    size_t data_size = dade_row_size(type, ne[0]);
    for (int i = 1; i < n_dims; i++) {
        data_size *= (size_t) ne[i];
    }
    data_size += dade_type_extra_bytes(type);

    void * data = NULL;
    size_t obj_alloc_size = 0;
    if (view_src != NULL) {
        // A view shares its owner's memory and adds nothing to the arena but a record. If the
        // owner has no data yet, the view has none either; its offset is still recorded in
        // view_offs.
        data = view_src->data != NULL ? (char *) view_src->data + view_offs : NULL;
    } else if (!ctx->no_alloc) {
        obj_alloc_size = data_size;
    }

    DADE_ASSERT(DADE_TENSOR_SIZE <= SIZE_MAX - obj_alloc_size);
    struct dade_object * const obj_new = dade_new_object(ctx, DADE_OBJECT_TYPE_TENSOR, DADE_TENSOR_SIZE + obj_alloc_size);
    // An arena that is too small ends here for tensors, so callers of the constructors do not get
    // NULL.
    DADE_ASSERT(obj_new);

    struct dade_tensor * const result = (struct dade_tensor *) ((char *) ctx->mem_buffer + obj_new->offs);

    if (view_src == NULL && !ctx->no_alloc) {
        // The data begins right behind the record, inside the same arena object.
        data = result + 1;
    }

    // The arena may hold old bytes after a dade_reset, so the record is cleared before any field
    // is set. This leaves the name empty and the sources NULL.
    memset(result, 0, sizeof(*result));
    result->type      = type;
    result->buffer    = NULL;
    result->op        = DADE_OP_NONE;
    result->flags     = 0;
    result->view_src  = view_src;
    result->view_offs = view_offs;
    result->data      = data;
    result->extra     = NULL;
    for (int i = 0; i < DADE_MAX_DIMS; i++) {
        // Dimensions beyond n_dims become 1, which lets the shape functions multiply all four
        // without knowing the rank.
        result->ne[i] = 1;
    }
    for (int i = 0; i < n_dims; i++) {
        result->ne[i] = ne[i];
    }

    if (nb != NULL) {
        for (int i = 0; i < DADE_MAX_DIMS; i++) {
            result->nb[i] = nb[i];
        }
    } else {
        // Packed strides: nb[0] is a block, nb[1] a row counted in blocks, and each further one
        // the previous stride times the previous size. For q8_0 {64, 10} they are 34, 68, 680 and
        // 680.
        result->nb[0] = dade_type_size(type);
        result->nb[1] = result->nb[0] * (size_t) (result->ne[0] / dade_blck_size(type));
        for (int i = 2; i < DADE_MAX_DIMS; i++) {
            result->nb[i] = result->nb[i - 1] * (size_t) result->ne[i - 1];
        }
    }

    // Needs the strides set above, because the extent of a view depends on them. A view with an
    // empty dimension touches no bytes, so it keeps size 0 and passes at any offset.
    size_t view_size = 0;
    if (view_src != NULL && result->ne[0] > 0 && result->ne[1] > 0 && result->ne[2] > 0 && result->ne[3] > 0) {
        view_size = dade_nbytes(result);
    }
    // Keeps a view from reaching beyond its owner. The offset is the combined one from above, so
    // views of views are measured against the real allocation.
    DADE_ASSERT(view_src == NULL || view_size == 0 || view_size + view_offs <= dade_nbytes(view_src));

    ctx->n_objects++;

    return result;
}

struct dade_tensor * dade_new_tensor(struct dade_context * ctx, enum dade_type type, int n_dims, const int64_t * ne) {
    return dade_new_tensor_impl(ctx, type, n_dims, ne, NULL, NULL, 0);
}

// A single dimension needs no array: the address of the parameter serves as a list of one entry,
// which is read before the call returns.
struct dade_tensor * dade_new_tensor_1d(struct dade_context * ctx, enum dade_type type, int64_t ne0) {
    return dade_new_tensor(ctx, type, 1, &ne0);
}

struct dade_tensor * dade_new_tensor_2d(struct dade_context * ctx, enum dade_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = { ne0, ne1 };
    return dade_new_tensor(ctx, type, 2, ne);
}

struct dade_tensor * dade_new_tensor_3d(struct dade_context * ctx, enum dade_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return dade_new_tensor(ctx, type, 3, ne);
}

struct dade_tensor * dade_new_tensor_4d(struct dade_context * ctx, enum dade_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return dade_new_tensor(ctx, type, 4, ne);
}

// Copies type and shape, not data, name or strides. The new tensor is packed even if the source
// was permuted or had gaps.
struct dade_tensor * dade_dup_tensor(struct dade_context * ctx, const struct dade_tensor * src) {
    return dade_new_tensor(ctx, src->type, DADE_MAX_DIMS, src->ne);
}

// Keeps the strides of the source, so a permuted tensor gives an equally permuted view. The offset
// 0 is relative to `src`; the constructor adds the offset of `src` if that is a view itself.
struct dade_tensor * dade_view_tensor(struct dade_context * ctx, struct dade_tensor * src) {
    struct dade_tensor * result = dade_new_tensor_impl(ctx, src->type, DADE_MAX_DIMS, src->ne, src->nb, src, 0);
    dade_name_joined(result, src->name, " (view)");
    return result;
}

// Only records the operation, and no element is copied here. The in-place form gives a result that
// shares the memory of `a`, so writing the result overwrites `a`.
static struct dade_tensor * dade_dup_impl(struct dade_context * ctx, struct dade_tensor * a, bool inplace) {
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);
    result->op     = DADE_OP_DUP;
    result->src[0] = a;
    return result;
}

struct dade_tensor * dade_dup(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_dup_impl(ctx, a, false);
}

struct dade_tensor * dade_dup_inplace(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_dup_impl(ctx, a, true);
}

// The list holds work buffers as well, so the first object need not be a tensor. Returns NULL if
// there is none.
struct dade_tensor * dade_get_first_tensor(const struct dade_context * ctx) {
    const char * mem_buffer = (const char *) ctx->mem_buffer;
    for (struct dade_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        if (obj->type == DADE_OBJECT_TYPE_TENSOR) {
            return (struct dade_tensor *) (mem_buffer + obj->offs);
        }
    }
    return NULL;
}

// Finds the object header by stepping back from the record, so `tensor` must have been created in
// this very context. A tensor from elsewhere would make unrelated bytes be read as a header.
struct dade_tensor * dade_get_next_tensor(const struct dade_context * ctx, struct dade_tensor * tensor) {
    const char * mem_buffer = (const char *) ctx->mem_buffer;
    struct dade_object * obj = (struct dade_object *) ((char *) tensor - DADE_OBJECT_SIZE);
    for (obj = obj->next; obj != NULL; obj = obj->next) {
        if (obj->type == DADE_OBJECT_TYPE_TENSOR) {
            return (struct dade_tensor *) (mem_buffer + obj->offs);
        }
    }
    return NULL;
}

// Linear search in order of creation. If several tensors have the same name the oldest is found,
// and an unknown name gives NULL.
struct dade_tensor * dade_get_tensor(struct dade_context * ctx, const char * name) {
    for (struct dade_tensor * t = dade_get_first_tensor(ctx); t != NULL; t = dade_get_next_tensor(ctx, t)) {
        if (strcmp(t->name, name) == 0) {
            return t;
        }
    }
    return NULL;
}

const char * dade_get_name(const struct dade_tensor * tensor) {
    return tensor->name;
}

// Copies at most one byte less than the field holds, so a long name is cut but still terminated.
// Returns the tensor so that calls can be nested.
struct dade_tensor * dade_set_name(struct dade_tensor * tensor, const char * name) {
    size_t i = 0;
    for (; i < sizeof(tensor->name) - 1 && name[i] != '\0'; i++) {
        tensor->name[i] = name[i];
    }
    tensor->name[i] = '\0';
    return tensor;
}

struct dade_tensor * dade_name_joined(struct dade_tensor * tensor, const char * head, const char * tail) {
    // into a scratch buffer first: head or tail may be the tensor's name
    char   buffer[DADE_MAX_NAME];
    size_t k = 0;
    const char * const parts[2] = { head, tail };
    for (const char * part : parts) {
        // k runs on over both parts while i restarts, so they share one limit. A head that fills
        // the buffer leaves no room, and the tail is dropped.
        for (size_t i = 0; k < sizeof(buffer) - 1 && part[i] != '\0'; i++) {
            buffer[k++] = part[i];
        }
    }
    buffer[k] = '\0';
    memcpy(tensor->name, buffer, k + 1);
    return tensor;
}

// Writes the decimal digits backwards from the end of the buffer, then joins them to the head. For
// n = -12 it stores '2', '1' and '-', leaving p at "-12". A 32-bit int needs at most 11 characters
// and the terminator, which fit in 16.
struct dade_tensor * dade_name_numbered(struct dade_tensor * tensor, const char * head, int n) {
    char digits[16];
    char * end = digits + sizeof(digits) - 1;
    char * p   = end;
    *p         = '\0';
    // the magnitude as unsigned, so that the most negative int has digits too
    unsigned int m = n < 0 ? 0u - (unsigned int) n : (unsigned int) n;
    // The test comes after the first digit, so that 0 is written as "0" and not as an empty text.
    do {
        *--p = (char) ('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (n < 0) {
        *--p = '-';
    }
    return dade_name_joined(tensor, head, p);
}

// Like dade_set_name but with printf formatting. vsnprintf cuts and terminates the text, so an
// overlong name is shortened without notice.
struct dade_tensor * dade_format_name(struct dade_tensor * tensor, const char * fmt, ...) {
    // format into a scratch buffer first: the arguments may point into the name
    char buffer[DADE_MAX_NAME];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    memcpy(tensor->name, buffer, sizeof(buffer));
    return tensor;
}

void * dade_get_data(const struct dade_tensor * tensor) {
    return tensor->data;
}

// Just a cast: neither type nor strides are checked, so the caller must know that the tensor is
// f32. The pointer is NULL for a tensor without data.
float * dade_get_data_f32(const struct dade_tensor * tensor) {
    return (float *) tensor->data;
}

// Turns a flat element number into its four coordinates, with dimension 0 running fastest. With ne
// = {4, 3, 2, 1} and i = 17: i3 = 17 / 24 = 0, i2 = 17 / 12 = 1, i1 = 5 / 4 = 1 and i0 = 1. The
// three inner dimensions must not be 0, as they are divisors.
void dade_unravel_index(const struct dade_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2,
                        int64_t * i3) {
    const int64_t ne2 = tensor->ne[2];
    const int64_t ne1 = tensor->ne[1];
    const int64_t ne0 = tensor->ne[0];

    const int64_t i3_ = (i / (ne2 * ne1 * ne0));
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0);

    // Each output is optional; NULL skips a coordinate that the caller does not need.
    if (i0) { *i0 = i0_; }
    if (i1) { *i1 = i1_; }
    if (i2) { *i2 = i2_; }
    if (i3) { *i3 = i3_; }
}

void dade_print_object(const struct dade_object * obj) {
    DADE_LOG_INFO(" - dade_object: type = %d, offset = %zu, size = %zu, next = %p\n",
                  (int) obj->type, obj->offs, obj->size, (const void *) obj->next);
}

// Lists all objects, work buffers included, so there may be more lines than tensors.
void dade_print_objects(const struct dade_context * ctx) {
    DADE_LOG_INFO("%s: objects in context %p:\n", __func__, (const void *) ctx);
    for (struct dade_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        dade_print_object(obj);
    }
    DADE_LOG_INFO("%s: --- end ---\n", __func__);
}

// ---------------------------------------------------------------------------
// Element-wise binary operators
// ---------------------------------------------------------------------------

static struct dade_tensor * dade_binary_impl(struct dade_context * ctx, struct dade_tensor * a,
                                             struct dade_tensor * b, enum dade_op op, bool inplace) {
    // b is the operand that is repeated, and the result takes the shape and type of a. Adding a
    // row {4, 1} to {4, 3} is accepted, while the operands the other way round fail here.
    DADE_ASSERT(dade_can_repeat(b, a));

    // In place, the result is a view of a, so its values replace those of a. Otherwise it is a new
    // packed tensor. Either way this only builds the node, and the arithmetic is not done here.
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    result->op     = op;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

static struct dade_tensor * dade_add_impl(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          bool inplace) {
    return dade_binary_impl(ctx, a, b, DADE_OP_ADD, inplace);
}

static struct dade_tensor * dade_sub_impl(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          bool inplace) {
    return dade_binary_impl(ctx, a, b, DADE_OP_SUB, inplace);
}

static struct dade_tensor * dade_mul_impl(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          bool inplace) {
    return dade_binary_impl(ctx, a, b, DADE_OP_MUL, inplace);
}

static struct dade_tensor * dade_div_impl(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          bool inplace) {
    return dade_binary_impl(ctx, a, b, DADE_OP_DIV, inplace);
}

struct dade_tensor * dade_add(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_add_impl(ctx, a, b, false);
}

struct dade_tensor * dade_add_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_add_impl(ctx, a, b, true);
}

// Addition whose result has a type chosen by the caller, for example f32 for a quantised a. As the
// element size may change, the result is a new tensor and there is no in-place form.
struct dade_tensor * dade_add_cast(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                   enum dade_type type) {
    // whole rows of b are added; a is a stored (quantised or 16-bit) tensor
    DADE_ASSERT(dade_can_repeat_rows(b, a));
    DADE_ASSERT(dade_is_quantized(a->type) || a->type == DADE_TYPE_F16 || a->type == DADE_TYPE_BF16);

    struct dade_tensor * result = dade_new_tensor(ctx, type, DADE_MAX_DIMS, a->ne);

    result->op     = DADE_OP_ADD;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

struct dade_tensor * dade_add_id(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                 struct dade_tensor * ids) {
    // The checks pair each row of a with one entry of ids, and rows of a and b must be equally
    // long. For a of {512, 2, 10}, ids must start with {2, 10} and b must have rows of 512. The
    // values in ids are not examined here.
    DADE_ASSERT(a->ne[0] == b->ne[0]);
    DADE_ASSERT(a->ne[1] == ids->ne[0]);
    DADE_ASSERT(a->ne[2] == ids->ne[1]);
    DADE_ASSERT(ids->type == DADE_TYPE_I32);

    struct dade_tensor * result = dade_dup_tensor(ctx, a);

    result->op     = DADE_OP_ADD_ID;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = ids;

    return result;
}

// Adds b into a region of a. The strides and the offset, all in bytes, describe where the elements
// of b land in the result, not how b itself is laid out.
static struct dade_tensor * dade_acc_impl(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    DADE_ASSERT(dade_nelements(b) <= dade_nelements(a));
    DADE_ASSERT(dade_is_contiguous(a));
    DADE_ASSERT(a->type == DADE_TYPE_F32);
    DADE_ASSERT(b->type == DADE_TYPE_F32);

    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // The parameters are stored as int32_t, so these limits have to be checked before the casts
    // below, which could otherwise cut off high bits. The offset must be below 2^30 = 1073741824.
    DADE_ASSERT(offset < (size_t)(1 << 30));
    DADE_ASSERT(nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX);
    DADE_ASSERT(dade_region_inside(result, b, nb1, nb2, nb3, offset));
    // Fixed order of the parameters: three strides, the offset, then the in-place flag. Code that
    // reads them depends on these positions, so a new value belongs at the end.
    const int32_t params[] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_ACC;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

struct dade_tensor * dade_acc(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b, size_t nb1,
                              size_t nb2, size_t nb3, size_t offset) {
    return dade_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct dade_tensor * dade_acc_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                      size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return dade_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

struct dade_tensor * dade_sub(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_sub_impl(ctx, a, b, false);
}

// As with the other in-place forms, the returned tensor shares the data of a. Nodes that still
// need the old values of a must be computed before this one.
struct dade_tensor * dade_sub_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_sub_impl(ctx, a, b, true);
}

struct dade_tensor * dade_mul(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_mul_impl(ctx, a, b, false);
}

struct dade_tensor * dade_mul_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_mul_impl(ctx, a, b, true);
}

// Division follows the same shape rule as the other operators: b is the divisor and is repeated to
// the shape of a. Its values are not checked for zero here.
struct dade_tensor * dade_div(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_div_impl(ctx, a, b, false);
}

struct dade_tensor * dade_div_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_div_impl(ctx, a, b, true);
}
