// GGUF value types and the context interface: queries, setters and tensor
// infos of a gguf_context.
#include "gguf-impl.h"

#include <map>

static const std::map<enum gguf_type, size_t> GGUF_TYPE_SIZE = {
    {GGUF_TYPE_UINT8,   sizeof(uint8_t)},
    {GGUF_TYPE_INT8,    sizeof(int8_t)},
    {GGUF_TYPE_UINT16,  sizeof(uint16_t)},
    {GGUF_TYPE_INT16,   sizeof(int16_t)},
    {GGUF_TYPE_UINT32,  sizeof(uint32_t)},
    {GGUF_TYPE_INT32,   sizeof(int32_t)},
    {GGUF_TYPE_FLOAT32, sizeof(float)},
    {GGUF_TYPE_BOOL,    sizeof(int8_t)},
    {GGUF_TYPE_STRING,  0}, // variable length
    {GGUF_TYPE_ARRAY,   0}, // marker only
    {GGUF_TYPE_UINT64,  sizeof(uint64_t)},
    {GGUF_TYPE_INT64,   sizeof(int64_t)},
    {GGUF_TYPE_FLOAT64, sizeof(double)},
};
static_assert(GGUF_TYPE_COUNT == 13, "GGUF_TYPE_COUNT != 13");

static const std::map<enum gguf_type, const char *> GGUF_TYPE_NAME = {
    {GGUF_TYPE_UINT8,   "u8"},
    {GGUF_TYPE_INT8,    "i8"},
    {GGUF_TYPE_UINT16,  "u16"},
    {GGUF_TYPE_INT16,   "i16"},
    {GGUF_TYPE_UINT32,  "u32"},
    {GGUF_TYPE_INT32,   "i32"},
    {GGUF_TYPE_FLOAT32, "f32"},
    {GGUF_TYPE_BOOL,    "bool"},
    {GGUF_TYPE_STRING,  "str"},
    {GGUF_TYPE_ARRAY,   "arr"},
    {GGUF_TYPE_UINT64,  "u64"},
    {GGUF_TYPE_INT64,   "i64"},
    {GGUF_TYPE_FLOAT64, "f64"},
};
static_assert(GGUF_TYPE_COUNT == 13, "GGUF_TYPE_COUNT != 13");

size_t gguf_type_size(enum gguf_type type) {
    auto it = GGUF_TYPE_SIZE.find(type);
    return it == GGUF_TYPE_SIZE.end() ? 0 : it->second;
}

const char * gguf_type_name(enum gguf_type type) {
    auto it = GGUF_TYPE_NAME.find(type);
    return it == GGUF_TYPE_NAME.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// gguf_kv
// ---------------------------------------------------------------------------

size_t gguf_kv::get_ne() const {
    if (type == GGUF_TYPE_STRING) {
        const size_t ne = data_string.size();
        DADE_ASSERT(is_array || ne == 1);
        return ne;
    }
    const size_t type_size = gguf_type_size(type);
    DADE_ASSERT(data.size() % type_size == 0);
    const size_t ne = data.size() / type_size;
    DADE_ASSERT(is_array || ne == 1);
    return ne;
}

void gguf_kv::cast(const enum gguf_type new_type) {
    const size_t new_type_size = gguf_type_size(new_type);
    // strings and the array marker have no fixed size: their values cannot be
    // raw bytes, and a size of 0 would make every length check meaningless
    DADE_ASSERT(new_type_size > 0 && "array elements must have a fixed-size type");
    DADE_ASSERT(data.size() % new_type_size == 0);
    type = new_type;
    if (type == GGUF_TYPE_BOOL) {
        for (int8_t & b : data) {
            b = b != 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Life cycle and header
// ---------------------------------------------------------------------------

struct gguf_context * gguf_init_empty(void) {
    return new gguf_context;
}

void gguf_free(struct gguf_context * ctx) {
    delete ctx;
}

uint32_t gguf_get_version(const struct gguf_context * ctx) {
    return ctx->version;
}

size_t gguf_get_alignment(const struct gguf_context * ctx) {
    return ctx->alignment;
}

size_t gguf_get_data_offset(const struct gguf_context * ctx) {
    return ctx->offset;
}

int64_t gguf_get_n_kv(const struct gguf_context * ctx) {
    return ctx->kv.size();
}

int64_t gguf_get_n_tensors(const struct gguf_context * ctx) {
    return ctx->info.size();
}

// ---------------------------------------------------------------------------
// Key/value queries
// ---------------------------------------------------------------------------

int64_t gguf_find_key(const struct gguf_context * ctx, const char * key) {
    const int64_t n_kv = gguf_get_n_kv(ctx);
    for (int64_t i = 0; i < n_kv; ++i) {
        if (strcmp(key, gguf_get_key(ctx, i)) == 0) {
            return i;
        }
    }
    return -1;
}

const char * gguf_get_key(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    return ctx->kv[key_id].get_key().c_str();
}

enum gguf_type gguf_get_kv_type(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    return ctx->kv[key_id].is_array ? GGUF_TYPE_ARRAY : ctx->kv[key_id].get_type();
}

enum gguf_type gguf_get_arr_type(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].is_array);
    return ctx->kv[key_id].get_type();
}

size_t gguf_get_arr_n(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    if (ctx->kv[key_id].type == GGUF_TYPE_STRING) {
        return ctx->kv[key_id].data_string.size();
    }
    const size_t type_size = gguf_type_size(ctx->kv[key_id].type);
    DADE_ASSERT(ctx->kv[key_id].data.size() % type_size == 0);
    return ctx->kv[key_id].data.size() / type_size;
}

const void * gguf_get_arr_data(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_type() != GGUF_TYPE_STRING);
    return ctx->kv[key_id].data.data();
}

const char * gguf_get_arr_str(const struct gguf_context * ctx, int64_t key_id, size_t i) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_type() == GGUF_TYPE_STRING);
    // get_val checks the element index as well
    return ctx->kv[key_id].get_val<std::string>(i).c_str();
}

const void * gguf_get_val_data(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    DADE_ASSERT(ctx->kv[key_id].get_type() != GGUF_TYPE_STRING);
    return ctx->kv[key_id].data.data();
}

uint8_t gguf_get_val_u8(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<uint8_t>();
}

int8_t gguf_get_val_i8(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<int8_t>();
}

uint16_t gguf_get_val_u16(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<uint16_t>();
}

int16_t gguf_get_val_i16(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<int16_t>();
}

uint32_t gguf_get_val_u32(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<uint32_t>();
}

int32_t gguf_get_val_i32(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<int32_t>();
}

float gguf_get_val_f32(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<float>();
}

uint64_t gguf_get_val_u64(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<uint64_t>();
}

int64_t gguf_get_val_i64(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<int64_t>();
}

double gguf_get_val_f64(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<double>();
}

bool gguf_get_val_bool(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<bool>();
}

const char * gguf_get_val_str(const struct gguf_context * ctx, int64_t key_id) {
    DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    DADE_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<std::string>().c_str();
}

// ---------------------------------------------------------------------------
// Tensor-info queries
// ---------------------------------------------------------------------------

int64_t gguf_find_tensor(const struct gguf_context * ctx, const char * name) {
    const int64_t n_tensors = gguf_get_n_tensors(ctx);
    for (int64_t i = 0; i < n_tensors; ++i) {
        if (strcmp(name, gguf_get_tensor_name(ctx, i)) == 0) {
            return i;
        }
    }
    return -1;
}

size_t gguf_get_tensor_offset(const struct gguf_context * ctx, int64_t tensor_id) {
    DADE_ASSERT(tensor_id >= 0 && tensor_id < gguf_get_n_tensors(ctx));
    return ctx->info[tensor_id].offset;
}

const char * gguf_get_tensor_name(const struct gguf_context * ctx, int64_t tensor_id) {
    DADE_ASSERT(tensor_id >= 0 && tensor_id < gguf_get_n_tensors(ctx));
    return ctx->info[tensor_id].t.name;
}

const int64_t * gguf_get_tensor_ne(const struct gguf_context * ctx, int64_t tensor_id) {
    DADE_ASSERT(tensor_id >= 0 && tensor_id < gguf_get_n_tensors(ctx));
    return ctx->info[tensor_id].t.ne;
}

enum dade_type gguf_get_tensor_type(const struct gguf_context * ctx, int64_t tensor_id) {
    DADE_ASSERT(tensor_id >= 0 && tensor_id < gguf_get_n_tensors(ctx));
    return ctx->info[tensor_id].t.type;
}

size_t gguf_get_tensor_size(const struct gguf_context * ctx, int64_t tensor_id) {
    DADE_ASSERT(tensor_id >= 0 && tensor_id < gguf_get_n_tensors(ctx));
    return dade_nbytes(&ctx->info[tensor_id].t);
}

// ---------------------------------------------------------------------------
// Changing pairs
// ---------------------------------------------------------------------------

static size_t gguf_pad(size_t x, size_t n) {
    return ((x + n - 1) / n) * n;
}

void gguf_update_offsets(struct gguf_context * ctx, size_t first) {
    if (first == 0 && !ctx->info.empty()) {
        ctx->info[0].offset = 0;
        first = 1;
    }
    for (size_t i = first; i < ctx->info.size(); ++i) {
        const gguf_tensor_info & prev = ctx->info[i - 1];
        ctx->info[i].offset = prev.offset + gguf_pad(dade_nbytes(&prev.t), ctx->alignment);
    }
}

// The alignment always follows the stored "general.alignment" pair (or the
// default without one), so that the padding the writer produces agrees with
// what a reader derives from the key.
static void gguf_sync_alignment(struct gguf_context * ctx) {
    size_t alignment = GGUF_DEFAULT_ALIGNMENT;
    const int64_t key_id = gguf_find_key(ctx, GGUF_KEY_GENERAL_ALIGNMENT);
    if (key_id >= 0) {
        const gguf_kv & kv = ctx->kv[key_id];
        if (!kv.is_array && kv.get_type() == GGUF_TYPE_UINT32) {
            const uint32_t val = kv.get_val<uint32_t>();
            if (val > 0 && (val & (val - 1)) == 0) {
                alignment = val;
            }
        }
    }
    if (alignment != ctx->alignment) {
        ctx->alignment = alignment;
        gguf_update_offsets(ctx, 0);
    }
}

static int64_t gguf_remove_key_impl(struct gguf_context * ctx, const char * key) {
    const int64_t key_id = gguf_find_key(ctx, key);
    if (key_id >= 0) {
        ctx->kv.erase(ctx->kv.begin() + key_id);
    }
    return key_id;
}

int64_t gguf_remove_key(struct gguf_context * ctx, const char * key) {
    const int64_t key_id = gguf_remove_key_impl(ctx, key);
    if (key_id >= 0) {
        gguf_sync_alignment(ctx);
    }
    return key_id;
}

static void gguf_check_reserved_keys(const std::string & key, uint32_t val, bool is_u32) {
    if (key == GGUF_KEY_GENERAL_ALIGNMENT) {
        if (!is_u32) {
            DADE_ABORT(GGUF_KEY_GENERAL_ALIGNMENT " must be type u32");
        }
        DADE_ASSERT(val > 0 && (val & (val - 1)) == 0 && GGUF_KEY_GENERAL_ALIGNMENT " must be power of 2");
        // what the reader refuses is never written
        DADE_ASSERT(val <= GGUF_MAX_ALIGNMENT && GGUF_KEY_GENERAL_ALIGNMENT " must be at most 1048576");
    }
}

// The new pair is built before the old one is removed: the key or the value
// may point into the pair being replaced.
static void gguf_replace_kv(struct gguf_context * ctx, gguf_kv && kv) {
    gguf_remove_key_impl(ctx, kv.get_key().c_str());
    ctx->kv.push_back(std::move(kv));
}

template <typename T>
static void gguf_set_val_impl(struct gguf_context * ctx, const char * key, const T value) {
    const std::string key_str(key);
    gguf_check_reserved_keys(key_str, 0, false);
    gguf_replace_kv(ctx, gguf_kv(key_str, value));
}

void gguf_set_val_u8(struct gguf_context * ctx, const char * key, uint8_t val) {
    gguf_set_val_impl(ctx, key, val);
}

void gguf_set_val_i8(struct gguf_context * ctx, const char * key, int8_t val) {
    gguf_set_val_impl(ctx, key, val);
}

void gguf_set_val_u16(struct gguf_context * ctx, const char * key, uint16_t val) {
    gguf_set_val_impl(ctx, key, val);
}

void gguf_set_val_i16(struct gguf_context * ctx, const char * key, int16_t val) {
    gguf_set_val_impl(ctx, key, val);
}

void gguf_set_val_u32(struct gguf_context * ctx, const char * key, uint32_t val) {
    const std::string key_str(key);
    gguf_check_reserved_keys(key_str, val, true);
    gguf_replace_kv(ctx, gguf_kv(key_str, val));
    if (key_str == GGUF_KEY_GENERAL_ALIGNMENT) {
        gguf_sync_alignment(ctx);
    }
}

void gguf_set_val_i32(struct gguf_context * ctx, const char * key, int32_t val) {
    gguf_set_val_impl(ctx, key, val);
}

void gguf_set_val_f32(struct gguf_context * ctx, const char * key, float val) {
    gguf_set_val_impl(ctx, key, val);
}

void gguf_set_val_u64(struct gguf_context * ctx, const char * key, uint64_t val) {
    gguf_set_val_impl(ctx, key, val);
}

void gguf_set_val_i64(struct gguf_context * ctx, const char * key, int64_t val) {
    gguf_set_val_impl(ctx, key, val);
}

void gguf_set_val_f64(struct gguf_context * ctx, const char * key, double val) {
    gguf_set_val_impl(ctx, key, val);
}

void gguf_set_val_bool(struct gguf_context * ctx, const char * key, bool val) {
    gguf_set_val_impl(ctx, key, val);
}

void gguf_set_val_str(struct gguf_context * ctx, const char * key, const char * val) {
    gguf_set_val_impl(ctx, key, std::string(val));
}

void gguf_set_arr_data(struct gguf_context * ctx, const char * key, enum gguf_type type, const void * data, size_t n) {
    const std::string key_str(key);
    gguf_check_reserved_keys(key_str, 0, false);

    const size_t type_size = gguf_type_size(type);
    DADE_ASSERT(type_size > 0 && "array elements must have a fixed-size type");
    const size_t nbytes = n * type_size;
    std::vector<int8_t> tmp(nbytes);
    if (nbytes > 0) {
        memcpy(tmp.data(), data, nbytes);
    }
    gguf_kv kv(key_str, tmp);
    kv.cast(type);
    gguf_replace_kv(ctx, std::move(kv));
}

void gguf_set_arr_str(struct gguf_context * ctx, const char * key, const char ** data, size_t n) {
    const std::string key_str(key);
    gguf_check_reserved_keys(key_str, 0, false);

    std::vector<std::string> tmp(n);
    for (size_t i = 0; i < n; ++i) {
        tmp[i] = data[i];
    }
    gguf_replace_kv(ctx, gguf_kv(key_str, tmp));
}

void gguf_set_kv(struct gguf_context * ctx, const struct gguf_context * src) {
    // a context copied into itself must not be read while it is changed
    const std::vector<gguf_kv> own_copy = ctx == src ? src->kv : std::vector<gguf_kv>();
    const std::vector<gguf_kv> & pairs  = ctx == src ? own_copy : src->kv;

    for (const gguf_kv & kv : pairs) {
        const char * key = kv.get_key().c_str();
        const size_t ne  = kv.get_ne();

        if (!kv.is_array) {
            switch (kv.get_type()) {
                case GGUF_TYPE_UINT8:   gguf_set_val_u8  (ctx, key, kv.get_val<uint8_t>());            break;
                case GGUF_TYPE_INT8:    gguf_set_val_i8  (ctx, key, kv.get_val<int8_t>());             break;
                case GGUF_TYPE_UINT16:  gguf_set_val_u16 (ctx, key, kv.get_val<uint16_t>());           break;
                case GGUF_TYPE_INT16:   gguf_set_val_i16 (ctx, key, kv.get_val<int16_t>());            break;
                case GGUF_TYPE_UINT32:  gguf_set_val_u32 (ctx, key, kv.get_val<uint32_t>());           break;
                case GGUF_TYPE_INT32:   gguf_set_val_i32 (ctx, key, kv.get_val<int32_t>());            break;
                case GGUF_TYPE_FLOAT32: gguf_set_val_f32 (ctx, key, kv.get_val<float>());              break;
                case GGUF_TYPE_BOOL:    gguf_set_val_bool(ctx, key, kv.get_val<bool>());               break;
                case GGUF_TYPE_STRING:  gguf_set_val_str (ctx, key, kv.get_val<std::string>().c_str()); break;
                case GGUF_TYPE_UINT64:  gguf_set_val_u64 (ctx, key, kv.get_val<uint64_t>());           break;
                case GGUF_TYPE_INT64:   gguf_set_val_i64 (ctx, key, kv.get_val<int64_t>());            break;
                case GGUF_TYPE_FLOAT64: gguf_set_val_f64 (ctx, key, kv.get_val<double>());             break;
                case GGUF_TYPE_ARRAY:
                default: DADE_ABORT("invalid type");
            }
            continue;
        }

        switch (kv.get_type()) {
            case GGUF_TYPE_UINT8:
            case GGUF_TYPE_INT8:
            case GGUF_TYPE_UINT16:
            case GGUF_TYPE_INT16:
            case GGUF_TYPE_UINT32:
            case GGUF_TYPE_INT32:
            case GGUF_TYPE_FLOAT32:
            case GGUF_TYPE_BOOL:
            case GGUF_TYPE_UINT64:
            case GGUF_TYPE_INT64:
            case GGUF_TYPE_FLOAT64:
                gguf_set_arr_data(ctx, key, kv.get_type(), kv.data.data(), ne);
                break;
            case GGUF_TYPE_STRING: {
                std::vector<const char *> texts(ne);
                for (size_t i = 0; i < ne; ++i) {
                    texts[i] = kv.data_string[i].c_str();
                }
                gguf_set_arr_str(ctx, key, texts.data(), ne);
            } break;
            case GGUF_TYPE_ARRAY:
            default: DADE_ABORT("invalid type");
        }
    }
}

// ---------------------------------------------------------------------------
// Changing tensor infos
// ---------------------------------------------------------------------------

void gguf_add_tensor(struct gguf_context * ctx, const struct dade_tensor * tensor) {
    DADE_ASSERT(tensor);
    if (gguf_find_tensor(ctx, tensor->name) != -1) {
        DADE_ABORT("duplicate tensor name: %s", tensor->name);
    }

    gguf_tensor_info ti;
    ti.t      = *tensor;
    ti.offset = 0;
    if (!ctx->info.empty()) {
        const gguf_tensor_info & prev = ctx->info.back();
        ti.offset = prev.offset + gguf_pad(dade_nbytes(&prev.t), ctx->alignment);
    }
    ctx->info.push_back(ti);
}

void gguf_set_tensor_type(struct gguf_context * ctx, const char * name, enum dade_type type) {
    const int64_t tensor_id = gguf_find_tensor(ctx, name);
    if (tensor_id < 0) {
        DADE_ABORT("tensor not found: %s", name);
    }
    // removed types have no block layout: refuse them before dividing by their size
    DADE_ASSERT(type >= 0 && type < DADE_TYPE_COUNT);
    const int64_t blck_size = dade_blck_size(type);
    const size_t  type_size = dade_type_size(type);
    DADE_ASSERT(blck_size > 0 && type_size > 0 && "type has no block layout");

    struct dade_tensor * tensor = &ctx->info[tensor_id].t;
    tensor->type = type;
    DADE_ASSERT(tensor->ne[0] % blck_size == 0 && "tensor row size not divisible by block size of new type");

    tensor->nb[0] = type_size;
    tensor->nb[1] = tensor->nb[0] * (tensor->ne[0] / blck_size);
    for (int i = 2; i < DADE_MAX_DIMS; ++i) {
        tensor->nb[i] = tensor->nb[i - 1] * tensor->ne[i - 1];
    }

    gguf_update_offsets(ctx, tensor_id + 1);
}

void gguf_set_tensor_data(struct gguf_context * ctx, const char * name, const void * data) {
    const int64_t tensor_id = gguf_find_tensor(ctx, name);
    if (tensor_id < 0) {
        DADE_ABORT("tensor not found: %s", name);
    }
    ctx->info[tensor_id].t.data = const_cast<void *>(data);
}
