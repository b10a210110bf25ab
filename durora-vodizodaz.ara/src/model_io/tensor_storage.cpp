// The storage record's sizes and text form, and the backend-buffer handle.

#include "model_io/tensor_storage.h"

#include "dade-backend.h"

#include <algorithm>

// Extents beyond n_dims have to stay 1, because the product takes in the whole array: {4, 3, 1, 1,
// 1} gives 12, and a zero extent gives 0.
int64_t TensorStorage::nelements() const {
    return ne[0] * ne[1] * ne[2] * ne[3] * ne[4];
}

uint64_t TensorStorage::nbytes() const {
    // Multiplying before dividing keeps block types exact: with 32 elements in an 18-byte block,
    // 64 elements give 64 * 18 / 32 = 36 bytes.
    return static_cast<uint64_t>(nelements()) * dade_type_size(type) / static_cast<uint64_t>(dade_blck_size(type));
}

int64_t TensorStorage::nbytes_to_read() const {
    const int64_t n = static_cast<int64_t>(nbytes());
    // The type field already names the loaded type, so the stored size is worked back from it: 10
    // elements held as F32 are 40 bytes loaded and 80 bytes stored as f64.
    if (is_f64 || is_i64) {
        return n * 2;
    }
    if (is_f8_e4m3 || is_f8_e5m2) {
        return n / 2;
    }
    return n;
}

void TensorStorage::reverse_ne() {
    // Clamping keeps the reversal inside ne when n_dims is out of range. With n_dims 3, {4, 3, 2,
    // 1, 1} becomes {2, 3, 4, 1, 1}, and the trailing ones stay put.
    const int n = std::clamp<int32_t>(n_dims, 0, 5);
    std::reverse(ne, ne + n);
}

std::string TensorStorage::to_string() const {
    // The flags are tested first because type holds what the tensor becomes, which would hide the
    // stored kind.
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

// The pointers refer to records inside the map, so they hold while records are added but not after
// the map is cleared or destroyed. With w, w.1 and w.3 present, the result is w and w.1.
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
    // A rank outside 1 to 5 has no last used extent to index, so the first record is returned
    // unchanged.
    if (n < 1 || n > 5) {
        return joined;
    }
    const int a = n - 1;
    for (size_t i = 1; i < parts.size(); ++i) {
        const TensorStorage & part = *parts[i];
        // Comparing against INT64_MAX minus the running sum keeps the addition below from
        // overflowing. Three parts of {64, 32} join into {64, 96}.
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

std::vector<TensorStorage> tensor_sources(const TensorStorageMap & map, const std::string & name, const int64_t ne[4]) {
    std::vector<TensorStorage>               out;
    const std::vector<const TensorStorage *> parts = tensor_parts(map, name);
    if (parts.empty()) {
        return out;
    }
    out.push_back(*parts.front());
    // A record that already has the full shape is taken alone, even if numbered parts exist beside
    // it. Four extents are compared, so ne must point to four values.
    if (std::equal(ne, ne + 4, parts.front()->ne)) {
        return out;
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        out.push_back(*parts[i]);
    }
    return out;
}

bool parts_fit(const std::vector<TensorStorage> & parts, const std::string & name, const int64_t ne[4],
               int64_t joined[4], std::string * error) {
    auto fail = [&](const char * what, const TensorStorage & part) {
        if (error != nullptr) {
            *error = std::string(what) + " tensor part '" + part.name + "' for '" + name + "'";
        }
        return false;
    };
    if (parts.empty()) {
        return false;
    }
    const TensorStorage & first = parts.front();
    std::copy(first.ne, first.ne + 4, joined);
    const int32_t n = first.n_dims;
    if (n < 1 || n > 4) {
        return fail("invalid", first);
    }
    const int a = n - 1;
    // The joined extent restarts at zero because the loop adds the first part again along with the
    // others.
    joined[a]   = 0;
    for (const TensorStorage & part : parts) {
        // Subtracting the running sum avoids an overflowing addition. For an extent of 96 and
        // parts of 32, 32 and 40, the third is refused because 40 exceeds the 32 left.
        if (part.n_dims != n || part.ne[a] < 0 || part.ne[a] > ne[a] - joined[a]) {
            return fail("invalid", part);
        }
        for (int i = 0; i < 4; ++i) {
            if (i != a && part.ne[i] != joined[i]) {
                return fail("incompatible", part);
            }
        }
        joined[a] += part.ne[a];
    }
    return true;
}

bool lay_out_parts(dade_context * ctx, const dade_tensor * tensor, const std::vector<TensorStorage> & parts,
                   dade_backend_buffer * buffer, uint8_t * base,
                   const std::function<void(const std::string &, dade_tensor *)> & place) {
    const size_t total  = dade_nbytes(tensor);
    size_t       offset = 0;
    for (const TensorStorage & part : parts) {
        // a header of the tensor's type shaped like the stored part
        const int     n_dims = std::max(1, std::min(part.n_dims, 4));
        dade_tensor * view   = dade_new_tensor(ctx, tensor->type, n_dims, part.ne);
        if (view == nullptr) {
            return false;
        }
        const size_t size = dade_nbytes(view);
        // The offset stays at or below total, so this subtraction cannot wrap. Views placed before
        // a failing part have already been handed to the callback.
        if (size > total - offset) {
            return false;
        }
        view->buffer = buffer;
        view->data   = base + offset;
        place(part.name, view);
        offset += size;
    }
    return offset == total;
}

std::optional<TensorStorage> stored_rows(const TensorStorage & ts, const std::string & name, int64_t begin,
                                         int64_t count) {
    const int n = ts.n_dims;
    if (n < 1 || n > 5 || begin < 0 || count < 1 || ts.is_int8_tensorwise || ts.int8_convrot) {
        return std::nullopt;
    }
    const int     a    = n - 1;
    const int64_t rows = ts.ne[a];
    // With count at least 1, passing this check means rows is at least 1, so the division below
    // has a nonzero divisor.
    if (begin > rows || count > rows - begin) {
        return std::nullopt;
    }
    // one row's elements; a one-dimensional tensor's rows are its elements,
    // which must then not split a block of a quantized type
    const int64_t row_elements = ts.nelements() / rows;
    const int64_t block        = dade_blck_size(ts.type);
    if (block <= 0 || (row_elements * begin) % block != 0 || (row_elements * count) % block != 0) {
        return std::nullopt;
    }
    // the rows before `begin` take the bytes a record of that many rows
    // reads
    TensorStorage before = ts;
    // For F32 extents {10, 8} at offset 100, begin 2 and count 3 skip 2 * 10 * 4 = 80 bytes,
    // giving offset 180 and extents {10, 3}. Stored as f64, the skip doubles to 160.
    before.ne[a]         = begin;
    TensorStorage out    = ts;
    out.name             = name;
    out.ne[a]            = count;
    out.offset           = ts.offset + static_cast<uint64_t>(before.nbytes_to_read());
    return out;
}

BackendBufferHandle make_backend_buffer_handle(dade_backend_buffer * buffer) {
    return BackendBufferHandle(buffer, [](dade_backend_buffer * b) {
        // A shared_ptr built with a deleter runs it even for a null pointer, hence the test.
        if (b != nullptr) {
            dade_backend_buffer_free(b);
        }
    });
}
