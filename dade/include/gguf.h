// GGUF: the container of model metadata and tensors.
//
// A file holds a header, ordered key/value pairs, tensor descriptions and one
// data section with the tensors' bytes. All numbers are little-endian:
//
//   "GGUF" | u32 version | i64 n_tensors | i64 n_kv
//   n_kv      x { string key | u32 type | payload }
//   n_tensors x { string name | u32 n_dims | n_dims x i64 ne | u32 dade_type | u64 offset }
//   zero padding to the alignment | data section
//
// A string is a u64 byte count followed by the bytes. An array payload is a
// u32 element type, a u64 count and the elements back to back.
//
// Bad input and I/O failures are logged at the error level and reported by a
// null or false result; misuse of the context interface (bad index, wrong
// type) ends the process through dade_abort.
#pragma once

#include "dade.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

#define GGUF_MAGIC   "GGUF"
#define GGUF_VERSION 3

#define GGUF_KEY_GENERAL_ALIGNMENT "general.alignment"

#define GGUF_DEFAULT_ALIGNMENT 32

// Value types of key/value pairs; ids are stored in files.
enum gguf_type {
    GGUF_TYPE_UINT8   = 0,
    GGUF_TYPE_INT8    = 1,
    GGUF_TYPE_UINT16  = 2,
    GGUF_TYPE_INT16   = 3,
    GGUF_TYPE_UINT32  = 4,
    GGUF_TYPE_INT32   = 5,
    GGUF_TYPE_FLOAT32 = 6,
    GGUF_TYPE_BOOL    = 7,
    GGUF_TYPE_STRING  = 8,
    GGUF_TYPE_ARRAY   = 9,
    GGUF_TYPE_UINT64  = 10,
    GGUF_TYPE_INT64   = 11,
    GGUF_TYPE_FLOAT64 = 12,
    GGUF_TYPE_COUNT,
};

struct gguf_context;

struct gguf_init_params {
    // when a tensor context is requested: create its tensors without data
    bool no_alloc;

    // when not null, a tensor context with one tensor per tensor info is
    // created and stored here (the caller frees it with dade_free)
    struct dade_context ** ctx;
};

// Copies up to n bytes of the source at `offset` to dst and returns how many
// it copied. n is at least 1 and at most the reader's max_read. Offsets grow
// through a read but bytes may be skipped, so the offset must be honoured.
typedef size_t (*gguf_read_callback)(void * user_data, void * dst, uint64_t offset, size_t n);

// ---------------------------------------------------------------------------
// Creating and reading
// ---------------------------------------------------------------------------

DADE_API struct gguf_context * gguf_init_empty(void);
DADE_API struct gguf_context * gguf_init_from_file(const char * fname, struct gguf_init_params params);
// Reads from the file's current position; the data offset counts from the
// file's beginning.
DADE_API struct gguf_context * gguf_init_from_file_ptr(FILE * file, struct gguf_init_params params);
DADE_API struct gguf_context * gguf_init_from_buffer(const void * data, size_t size, struct gguf_init_params params);
// max_read 0 means no limit on the bytes of one callback call.
DADE_API struct gguf_context * gguf_init_from_callback(gguf_read_callback read_cb, void * user_data, size_t max_read,
                                                       size_t total_size, struct gguf_init_params params);

DADE_API void gguf_free(struct gguf_context * ctx);

// Name ("u8", "str", "arr", ...) or null for an unknown id.
DADE_API const char * gguf_type_name(enum gguf_type type);
// Payload size of one value; 0 for strings, arrays and unknown ids.
DADE_API size_t       gguf_type_size(enum gguf_type type);

DADE_API uint32_t gguf_get_version(const struct gguf_context * ctx);
DADE_API size_t   gguf_get_alignment(const struct gguf_context * ctx);
DADE_API size_t   gguf_get_data_offset(const struct gguf_context * ctx);

// ---------------------------------------------------------------------------
// Key/value pairs
// ---------------------------------------------------------------------------

DADE_API int64_t      gguf_get_n_kv(const struct gguf_context * ctx);
DADE_API int64_t      gguf_find_key(const struct gguf_context * ctx, const char * key); // -1 if absent
DADE_API const char * gguf_get_key(const struct gguf_context * ctx, int64_t key_id);

DADE_API enum gguf_type gguf_get_kv_type(const struct gguf_context * ctx, int64_t key_id);
DADE_API enum gguf_type gguf_get_arr_type(const struct gguf_context * ctx, int64_t key_id);

DADE_API uint8_t      gguf_get_val_u8(const struct gguf_context * ctx, int64_t key_id);
DADE_API int8_t       gguf_get_val_i8(const struct gguf_context * ctx, int64_t key_id);
DADE_API uint16_t     gguf_get_val_u16(const struct gguf_context * ctx, int64_t key_id);
DADE_API int16_t      gguf_get_val_i16(const struct gguf_context * ctx, int64_t key_id);
DADE_API uint32_t     gguf_get_val_u32(const struct gguf_context * ctx, int64_t key_id);
DADE_API int32_t      gguf_get_val_i32(const struct gguf_context * ctx, int64_t key_id);
DADE_API float        gguf_get_val_f32(const struct gguf_context * ctx, int64_t key_id);
DADE_API uint64_t     gguf_get_val_u64(const struct gguf_context * ctx, int64_t key_id);
DADE_API int64_t      gguf_get_val_i64(const struct gguf_context * ctx, int64_t key_id);
DADE_API double       gguf_get_val_f64(const struct gguf_context * ctx, int64_t key_id);
DADE_API bool         gguf_get_val_bool(const struct gguf_context * ctx, int64_t key_id);
DADE_API const char * gguf_get_val_str(const struct gguf_context * ctx, int64_t key_id);
DADE_API const void * gguf_get_val_data(const struct gguf_context * ctx, int64_t key_id);

// Number of elements; 1 for a single value.
DADE_API size_t       gguf_get_arr_n(const struct gguf_context * ctx, int64_t key_id);
// The elements of a fixed-size type back to back (not for strings).
DADE_API const void * gguf_get_arr_data(const struct gguf_context * ctx, int64_t key_id);
DADE_API const char * gguf_get_arr_str(const struct gguf_context * ctx, int64_t key_id, size_t i);

// Removes the pair and returns its former index, or -1 when absent.
DADE_API int64_t gguf_remove_key(struct gguf_context * ctx, const char * key);

// Each setter replaces a pair of the same key; the pair moves to the end.
// "general.alignment" may only be set as a u32 power of two of at most 2^20
// (1048576, the largest alignment the reader accepts); it also sets the
// alignment that tensor offsets and the writer use.
DADE_API void gguf_set_val_u8(struct gguf_context * ctx, const char * key, uint8_t val);
DADE_API void gguf_set_val_i8(struct gguf_context * ctx, const char * key, int8_t val);
DADE_API void gguf_set_val_u16(struct gguf_context * ctx, const char * key, uint16_t val);
DADE_API void gguf_set_val_i16(struct gguf_context * ctx, const char * key, int16_t val);
DADE_API void gguf_set_val_u32(struct gguf_context * ctx, const char * key, uint32_t val);
DADE_API void gguf_set_val_i32(struct gguf_context * ctx, const char * key, int32_t val);
DADE_API void gguf_set_val_f32(struct gguf_context * ctx, const char * key, float val);
DADE_API void gguf_set_val_u64(struct gguf_context * ctx, const char * key, uint64_t val);
DADE_API void gguf_set_val_i64(struct gguf_context * ctx, const char * key, int64_t val);
DADE_API void gguf_set_val_f64(struct gguf_context * ctx, const char * key, double val);
DADE_API void gguf_set_val_bool(struct gguf_context * ctx, const char * key, bool val);
DADE_API void gguf_set_val_str(struct gguf_context * ctx, const char * key, const char * val);

// n elements of a fixed-size type, copied from data.
DADE_API void gguf_set_arr_data(struct gguf_context * ctx, const char * key, enum gguf_type type,
                                const void * data, size_t n);
DADE_API void gguf_set_arr_str(struct gguf_context * ctx, const char * key, const char ** data, size_t n);

// Copies every pair of src into ctx, in src's order.
DADE_API void gguf_set_kv(struct gguf_context * ctx, const struct gguf_context * src);

// ---------------------------------------------------------------------------
// Tensor infos
// ---------------------------------------------------------------------------

DADE_API int64_t         gguf_get_n_tensors(const struct gguf_context * ctx);
DADE_API int64_t         gguf_find_tensor(const struct gguf_context * ctx, const char * name); // -1 if absent
DADE_API size_t          gguf_get_tensor_offset(const struct gguf_context * ctx, int64_t tensor_id);
DADE_API const char *    gguf_get_tensor_name(const struct gguf_context * ctx, int64_t tensor_id);
DADE_API const int64_t * gguf_get_tensor_ne(const struct gguf_context * ctx, int64_t tensor_id);
DADE_API enum dade_type  gguf_get_tensor_type(const struct gguf_context * ctx, int64_t tensor_id);
DADE_API size_t          gguf_get_tensor_size(const struct gguf_context * ctx, int64_t tensor_id);

// Appends a copy of the tensor's record (data and buffer included) at the
// next aligned offset.
DADE_API void gguf_add_tensor(struct gguf_context * ctx, const struct dade_tensor * tensor);
// Changes the element type and moves the data of the later tensors.
DADE_API void gguf_set_tensor_type(struct gguf_context * ctx, const char * name, enum dade_type type);
// Where the writer takes the tensor's bytes from.
DADE_API void gguf_set_tensor_data(struct gguf_context * ctx, const char * name, const void * data);

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Writes the whole container (or only the metadata) to a new file that
// replaces fname once it is complete; an existing file is left untouched when
// writing fails.
DADE_API bool gguf_write_to_file(const struct gguf_context * ctx, const char * fname, bool only_meta);
// Writes at the file's current position.
DADE_API bool gguf_write_to_file_ptr(const struct gguf_context * ctx, FILE * file, bool only_meta);
// Appends to buf; tensor data may only be written into an empty buf.
DADE_API void gguf_write_to_buf(const struct gguf_context * ctx, std::vector<int8_t> & buf, bool only_meta);

// Size of the metadata (header, pairs, tensor infos, padding) and a copy of it.
DADE_API size_t gguf_get_meta_size(const struct gguf_context * ctx);
DADE_API void   gguf_get_meta_data(const struct gguf_context * ctx, void * data);
