// libFuzzer target over the GGUF buffer reader.
//
// Every input is read three ways (metadata only, tensor records only, records
// and data). A container that reads must also survive every query, and what
// the writer makes of it must read back to the same bytes. The first row of
// every tensor read with its data goes through row validation, conversion to
// floats and the CPU dot product of its type, as a model loader's would.
//
// Built with GGUF_FUZZ_READER_ONLY (a worker's own build of the reader, such
// as the audio program's with its integer types) it checks the container
// alone, without the CPU libraries.
#include "gguf.h"
#include "dade.h"
#if !defined(GGUF_FUZZ_READER_ONLY)
#include "dade-cpu.h"
#include "dade-quantize.h"
#include "dade-cpu/dade-cpu-traits.h"
#endif

#include <cmath>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// keeps the queries from being optimised away
volatile size_t g_sink;

void quiet_log(enum dade_log_level, const char *, void *) {}

[[noreturn]] void fail(const char * what) {
    fprintf(stderr, "fuzz_gguf: %s\n", what);
    abort();
}

void query_everything(const struct gguf_context * ctx) {
    size_t sink = gguf_get_version(ctx) + gguf_get_alignment(ctx) + gguf_get_data_offset(ctx);
    for (int64_t i = 0; i < gguf_get_n_kv(ctx); ++i) {
        sink += strlen(gguf_get_key(ctx, i));
        // keys are unique as texts: each one finds its own pair
        if (gguf_find_key(ctx, gguf_get_key(ctx, i)) != i) {
            fail("gguf_find_key found another pair");
        }
        const enum gguf_type kv_type = gguf_get_kv_type(ctx, i);
        const bool is_array = kv_type == GGUF_TYPE_ARRAY;
        const enum gguf_type type = is_array ? gguf_get_arr_type(ctx, i) : kv_type;
        const size_t n = gguf_get_arr_n(ctx, i);
        if (!is_array && n != 1) {
            fail("single value with a count other than 1");
        }
        if (type == GGUF_TYPE_STRING) {
            for (size_t j = 0; j < n; ++j) {
                sink += strlen(gguf_get_arr_str(ctx, i, j));
            }
            if (!is_array) {
                sink += strlen(gguf_get_val_str(ctx, i));
            }
            continue;
        }
        const uint8_t * p = static_cast<const uint8_t *>(gguf_get_arr_data(ctx, i));
        for (size_t j = 0; j < n * gguf_type_size(type); ++j) {
            sink += p[j];
        }
        if (is_array) {
            continue;
        }
        switch (type) {
            case GGUF_TYPE_UINT8:   sink += gguf_get_val_u8(ctx, i);         break;
            case GGUF_TYPE_INT8:    sink += gguf_get_val_i8(ctx, i);         break;
            case GGUF_TYPE_UINT16:  sink += gguf_get_val_u16(ctx, i);        break;
            case GGUF_TYPE_INT16:   sink += gguf_get_val_i16(ctx, i);        break;
            case GGUF_TYPE_UINT32:  sink += gguf_get_val_u32(ctx, i);        break;
            case GGUF_TYPE_INT32:   sink += gguf_get_val_i32(ctx, i);        break;
            case GGUF_TYPE_FLOAT32: sink += gguf_get_val_f32(ctx, i) == 0;   break;
            case GGUF_TYPE_BOOL:    sink += gguf_get_val_bool(ctx, i);       break;
            case GGUF_TYPE_UINT64:  sink += gguf_get_val_u64(ctx, i);        break;
            case GGUF_TYPE_INT64:   sink += gguf_get_val_i64(ctx, i);        break;
            case GGUF_TYPE_FLOAT64: sink += gguf_get_val_f64(ctx, i) == 0;   break;
            default: fail("unexpected value type");
        }
        sink += *static_cast<const uint8_t *>(gguf_get_val_data(ctx, i));
    }
    for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        const char * name = gguf_get_tensor_name(ctx, i);
        if (gguf_find_tensor(ctx, name) != i) {
            fail("tensor names are not unique");
        }
        const int64_t * ne = gguf_get_tensor_ne(ctx, i);
        sink += size_t(ne[0]) + size_t(ne[1]) + size_t(ne[2]) + size_t(ne[3]);
        sink += gguf_get_tensor_type(ctx, i) + gguf_get_tensor_offset(ctx, i) + gguf_get_tensor_size(ctx, i);
    }
    g_sink = sink;
}

// Metadata written from a context that was read reads back, and writing
// that again gives the same bytes.
void check_meta_round_trip(const struct gguf_context * ctx) {
    std::vector<int8_t> meta;
    gguf_write_to_buf(ctx, meta, true);
    if (meta.size() != gguf_get_meta_size(ctx)) {
        fail("gguf_get_meta_size differs from the written metadata");
    }
    struct gguf_context * back = gguf_init_from_buffer(meta.data(), meta.size(), {true, nullptr});
    if (back == nullptr) {
        fail("written metadata does not read back");
    }
    std::vector<int8_t> again;
    gguf_write_to_buf(back, again, true);
    if (again != meta) {
        fail("metadata changed on a second round trip");
    }
    gguf_free(back);
}

// With the data loaded, the whole container is written and read back with
// the same tensor bytes.
void check_full_round_trip(struct gguf_context * ctx, struct dade_context * ctx_data) {
    for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        const char * name = gguf_get_tensor_name(ctx, i);
        struct dade_tensor * t = dade_get_tensor(ctx_data, name);
        if (t == nullptr) {
            fail("tensor missing from the tensor context");
        }
        gguf_set_tensor_data(ctx, name, t->data);
    }
    std::vector<int8_t> bytes;
    gguf_write_to_buf(ctx, bytes, false);
    struct dade_context * back_data = nullptr;
    struct gguf_context * back = gguf_init_from_buffer(bytes.data(), bytes.size(), {false, &back_data});
    if (back == nullptr) {
        fail("written container does not read back");
    }
    for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        const char * name = gguf_get_tensor_name(ctx, i);
        const struct dade_tensor * a = dade_get_tensor(ctx_data, name);
        const struct dade_tensor * b = dade_get_tensor(back_data, name);
        if (b == nullptr || dade_nbytes(a) != dade_nbytes(b) ||
            (dade_nbytes(a) > 0 && memcmp(a->data, b->data, dade_nbytes(a)) != 0)) {
            fail("tensor data changed on a round trip");
        }
    }
    gguf_free(back);
    dade_free(back_data);
}

#if !defined(GGUF_FUZZ_READER_ONLY)
// A validated row converts to finite floats; q8_K is left out, its float
// scale times a code may overflow where the scale alone is finite. The CPU dot
// product then runs over the row, its result unchecked.
void check_first_row(const struct dade_tensor * t) {
    const int64_t ne0 = t->ne[0];
    if (ne0 == 0 || dade_nelements(t) == 0) {
        return;
    }
    const size_t row_size = dade_row_size(t->type, ne0);
    const bool valid = dade_validate_row_data(t->type, t->data, row_size);
    const struct dade_type_traits * traits = dade_get_type_traits(t->type);
    if (!valid || traits->to_float == nullptr) {
        return;
    }
    std::vector<float> row(static_cast<size_t>(ne0));
    traits->to_float(t->data, row.data(), ne0);
    if (t->type != DADE_TYPE_Q8_K) {
        for (float v : row) {
            if (!std::isfinite(v)) {
                fail("a validated row converts to a value that is not finite");
            }
        }
    }

    // the second operand as the matrix product makes it: floats converted
    // by the entry of the dot product's type
    const struct dade_type_traits_cpu * cpu = dade_get_type_traits_cpu(t->type);
    if (cpu->vec_dot == nullptr || ne0 % dade_blck_size(cpu->vec_dot_type) != 0 || ne0 > INT32_MAX) {
        return;
    }
    const dade_from_float_t from_float = dade_get_type_traits_cpu(cpu->vec_dot_type)->from_float;
    if (from_float == nullptr) {
        return;
    }
    std::vector<float> ones(static_cast<size_t>(ne0), 1.0f);
    std::vector<uint8_t> other(dade_row_size(cpu->vec_dot_type, ne0));
    from_float(ones.data(), other.data(), ne0);
    float s = 0.0f;
    cpu->vec_dot(int(ne0), &s, 0, t->data, 0, other.data(), 0, 1);
    g_sink = g_sink + (s == 0.0f);
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
#if defined(GGUF_FUZZ_READER_ONLY)
    static const bool quiet = (dade_log_set(quiet_log, nullptr), true);
#else
    static const bool quiet = (dade_log_set(quiet_log, nullptr), dade_cpu_init(), true);
#endif
    (void) quiet;

    struct gguf_context * meta = gguf_init_from_buffer(data, size, {true, nullptr});
    if (meta != nullptr) {
        query_everything(meta);
        check_meta_round_trip(meta);
        gguf_free(meta);
    }

    for (bool no_alloc : {true, false}) {
        struct dade_context * ctx_data = nullptr;
        struct gguf_context * ctx = gguf_init_from_buffer(data, size, {no_alloc, &ctx_data});
        if (ctx == nullptr) {
            if (ctx_data != nullptr) {
                fail("a failed read left a tensor context");
            }
            continue;
        }
        if (ctx_data == nullptr) {
            fail("a successful read without its tensor context");
        }
        if (!no_alloc) {
#if !defined(GGUF_FUZZ_READER_ONLY)
            for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i) {
                check_first_row(dade_get_tensor(ctx_data, gguf_get_tensor_name(ctx, i)));
            }
#endif
            check_full_round_trip(ctx, ctx_data);
        }
        gguf_free(ctx);
        dade_free(ctx_data);
    }
    return 0;
}
