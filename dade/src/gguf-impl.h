// In-memory form of a GGUF container, shared by the reader, the context
// interface and the writer.
#pragma once

#include "gguf.h"
#include "dade-impl.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

template <typename T> struct type_to_gguf_type;

template <> struct type_to_gguf_type<uint8_t>     { static constexpr enum gguf_type value = GGUF_TYPE_UINT8;   };
template <> struct type_to_gguf_type<int8_t>      { static constexpr enum gguf_type value = GGUF_TYPE_INT8;    };
template <> struct type_to_gguf_type<uint16_t>    { static constexpr enum gguf_type value = GGUF_TYPE_UINT16;  };
template <> struct type_to_gguf_type<int16_t>     { static constexpr enum gguf_type value = GGUF_TYPE_INT16;   };
template <> struct type_to_gguf_type<uint32_t>    { static constexpr enum gguf_type value = GGUF_TYPE_UINT32;  };
template <> struct type_to_gguf_type<int32_t>     { static constexpr enum gguf_type value = GGUF_TYPE_INT32;   };
template <> struct type_to_gguf_type<float>       { static constexpr enum gguf_type value = GGUF_TYPE_FLOAT32; };
template <> struct type_to_gguf_type<bool>        { static constexpr enum gguf_type value = GGUF_TYPE_BOOL;    };
template <> struct type_to_gguf_type<std::string> { static constexpr enum gguf_type value = GGUF_TYPE_STRING;  };
template <> struct type_to_gguf_type<uint64_t>    { static constexpr enum gguf_type value = GGUF_TYPE_UINT64;  };
template <> struct type_to_gguf_type<int64_t>     { static constexpr enum gguf_type value = GGUF_TYPE_INT64;   };
template <> struct type_to_gguf_type<double>      { static constexpr enum gguf_type value = GGUF_TYPE_FLOAT64; };

// Largest alignment of the data section a file may ask for. Real files use
// 32 or 64; the bound keeps the padding before and between tensors small.
static constexpr size_t GGUF_MAX_ALIGNMENT = size_t(1) << 20;

// A key is stored with its length but handed out and searched as a
// zero-terminated text: a zero byte inside would make two keys look alike.
inline bool gguf_key_has_zero_byte(const std::string & key) {
    return key.find('\0') != std::string::npos;
}

// One key/value pair. Values of fixed-size types live in `data` (element i at
// i * type size, a bool as one byte 0 or 1), strings in `data_string`.
struct gguf_kv {
    std::string key;

    bool           is_array;
    enum gguf_type type;

    std::vector<int8_t>      data;
    std::vector<std::string> data_string;

    template <typename T>
    gguf_kv(const std::string & key, const T value)
        : key(key), is_array(false), type(type_to_gguf_type<T>::value) {
        DADE_ASSERT(!key.empty());
        DADE_ASSERT(!gguf_key_has_zero_byte(key));
        data.resize(sizeof(T));
        memcpy(data.data(), &value, sizeof(T));
    }

    template <typename T>
    gguf_kv(const std::string & key, const std::vector<T> & value)
        : key(key), is_array(true), type(type_to_gguf_type<T>::value) {
        DADE_ASSERT(!key.empty());
        DADE_ASSERT(!gguf_key_has_zero_byte(key));
        data.resize(value.size() * sizeof(T));
        for (size_t i = 0; i < value.size(); ++i) {
            const T tmp = value[i]; // element by element: std::vector<bool> has no data()
            memcpy(data.data() + i * sizeof(T), &tmp, sizeof(T));
        }
    }

    gguf_kv(const std::string & key, const std::string & value)
        : key(key), is_array(false), type(GGUF_TYPE_STRING) {
        DADE_ASSERT(!key.empty());
        DADE_ASSERT(!gguf_key_has_zero_byte(key));
        data_string.push_back(value);
    }

    gguf_kv(const std::string & key, std::vector<std::string> && value)
        : key(key), is_array(true), type(GGUF_TYPE_STRING) {
        DADE_ASSERT(!key.empty());
        DADE_ASSERT(!gguf_key_has_zero_byte(key));
        data_string = std::move(value);
    }

    gguf_kv(const std::string & key, const std::vector<std::string> & value)
        : gguf_kv(key, std::vector<std::string>(value)) {}

    const std::string & get_key() const { return key; }

    enum gguf_type get_type() const { return type; }

    size_t get_ne() const;

    // Element i; strings by reference, other values by value.
    template <typename T>
    std::conditional_t<std::is_same_v<T, std::string>, const T &, T> get_val(const size_t i = 0) const {
        DADE_ASSERT(type_to_gguf_type<T>::value == type);
        if constexpr (std::is_same_v<T, std::string>) {
            DADE_ASSERT(data_string.size() >= i+1);
            return data_string[i];
        } else if constexpr (std::is_same_v<T, bool>) {
            const size_t type_size = gguf_type_size(type);
            DADE_ASSERT(data.size() % type_size == 0);
            DADE_ASSERT(data.size() >= (i+1)*type_size);
            return data[i] != 0;
        } else {
            const size_t type_size = gguf_type_size(type);
            DADE_ASSERT(data.size() % type_size == 0);
            DADE_ASSERT(data.size() >= (i+1)*type_size);
            T value;
            memcpy(&value, data.data() + i*type_size, sizeof(T));
            return value;
        }
    }

    void cast(const enum gguf_type new_type);
};

// One tensor description: a tensor record (name, type, extents, contiguous
// strides; for added tensors also data and buffer) and the data offset.
struct gguf_tensor_info {
    struct dade_tensor t;
    uint64_t offset; // from the start of the data section
};

struct gguf_context {
    uint32_t version = GGUF_VERSION;

    std::vector<struct gguf_kv>          kv;
    std::vector<struct gguf_tensor_info> info;

    size_t alignment = GGUF_DEFAULT_ALIGNMENT;
    size_t offset    = 0; // source offset of the data section
    size_t size      = 0; // size of the data section including padding

    void * data = nullptr; // the loaded data section, owned by the tensor context
};

// Recomputes the offsets of tensor infos first..end from their predecessors.
void gguf_update_offsets(struct gguf_context * ctx, size_t first);
