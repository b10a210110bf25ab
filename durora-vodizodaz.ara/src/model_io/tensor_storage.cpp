// The storage record's sizes and text form, and the backend-buffer handle.

#include "model_io/tensor_storage.h"

#include "dade-backend.h"

#include <algorithm>

int64_t TensorStorage::nelements() const {
    return ne[0] * ne[1] * ne[2] * ne[3] * ne[4];
}

uint64_t TensorStorage::nbytes() const {
    return static_cast<uint64_t>(nelements()) * dade_type_size(type) / static_cast<uint64_t>(dade_blck_size(type));
}

int64_t TensorStorage::nbytes_to_read() const {
    const int64_t n = static_cast<int64_t>(nbytes());
    if (is_f64 || is_i64) {
        return n * 2;
    }
    if (is_f8_e4m3 || is_f8_e5m2) {
        return n / 2;
    }
    return n;
}

void TensorStorage::reverse_ne() {
    const int n = std::clamp<int32_t>(n_dims, 0, 5);
    std::reverse(ne, ne + n);
}

std::string TensorStorage::to_string() const {
    const char * type_text = is_f8_e4m3   ? "f8_e4m3"
                             : is_f8_e5m2 ? "f8_e5m2"
                             : is_f64     ? "f64"
                             : is_i64     ? "i64"
                                          : dade_type_name(type);
    std::string s = name + " | " + (type_text ? type_text : "?") + " | " + std::to_string(n_dims) + " [";
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            s += ", ";
        }
        s += std::to_string(ne[i]);
    }
    return s + "]";
}

std::vector<const TensorStorage *> tensor_parts(const TensorStorageMap & map, const std::string & name) {
    std::vector<const TensorStorage *> out;
    auto                               it = map.find(name);
    if (it == map.end()) {
        return out;
    }
    out.push_back(&it->second);
    for (uint64_t i = 1;; ++i) {
        auto part = map.find(name + "." + std::to_string(i));
        if (part == map.end()) {
            return out;
        }
        out.push_back(&part->second);
    }
}

std::optional<TensorStorage> joined_tensor(const TensorStorageMap & map, const std::string & name) {
    const std::vector<const TensorStorage *> parts = tensor_parts(map, name);
    if (parts.empty()) {
        return std::nullopt;
    }
    TensorStorage joined = *parts.front();
    const int     n      = joined.n_dims;
    if (n < 1 || n > 5) {
        return joined;
    }
    const int a = n - 1;
    for (size_t i = 1; i < parts.size(); ++i) {
        const TensorStorage & part = *parts[i];
        bool fits = part.n_dims == n && part.ne[a] >= 0 && part.ne[a] <= INT64_MAX - joined.ne[a];
        for (int d = 0; d < 5 && fits; ++d) {
            fits = d == a || part.ne[d] == joined.ne[d];
        }
        if (!fits) {
            break;
        }
        joined.ne[a] += part.ne[a];
    }
    return joined;
}

BackendBufferHandle make_backend_buffer_handle(dade_backend_buffer * buffer) {
    return BackendBufferHandle(buffer, [](dade_backend_buffer * b) {
        if (b != nullptr) {
            dade_backend_buffer_free(b);
        }
    });
}
