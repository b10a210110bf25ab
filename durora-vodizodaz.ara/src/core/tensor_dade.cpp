// Reading graph tensors back into host tensors.
#include "core/tensor_dade.h"

#include "core/graph_cut.h"

#include "dade-backend.h"

#include <cstring>

namespace dv {

namespace {

// Copies a graph tensor into a newly allocated contiguous host tensor. The element type is checked
// before anything is allocated, the extents then size the result, and the bytes come through the
// backend or straight from the data pointer. A contiguous source lands directly in the result,
// while a strided one goes through a raw byte buffer first. The type mapping has no general
// definition, so only float and int can be instantiated.
template <typename T> constexpr dade_type dade_type_of();
template <> constexpr dade_type dade_type_of<float>() { return DADE_TYPE_F32; }
template <> constexpr dade_type dade_type_of<int>() { return DADE_TYPE_I32; }

} // namespace

std::vector<int64_t> shape_from_dade(const dade_tensor * tensor) {
    const int d = dade_n_dims(tensor);
    return std::vector<int64_t>(tensor->ne, tensor->ne + d);
}

template <typename T> Tensor<T> make_dv_tensor_from_dade(const dade_tensor * tensor) {
    if (tensor == nullptr) {
        return {};
    }
    if (tensor->type != dade_type_of<T>()) {
        DADE_ABORT("dade tensor type does not match dv::Tensor type");
    }
    Tensor<T>    out(shape_from_dade(tensor));
    const size_t nbytes = dade_nbytes(tensor);
    // With nothing to read, the result still carries the source's extents.
    if (out.numel() == 0 || nbytes == 0) {
        return out;
    }
    const bool on_backend = dade_graph_cut::tensor_buffer(tensor) != nullptr;
    auto       read       = [&](void * dst) {
        if (on_backend) {
            dade_backend_tensor_get(tensor, dst, 0, nbytes);
        } else {
            memcpy(dst, tensor->data, nbytes);
        }
    };
    if (dade_is_contiguous(tensor)) {
        read(out.data());
        return out;
    }
    // dade_nbytes of a strided tensor spans from its first to its last
    // element, so the raw bytes hold every element at its stride offset
    std::vector<uint8_t> raw(nbytes);
    read(raw.data());
    const int64_t ne0 = tensor->ne[0], ne1 = tensor->ne[1], ne2 = tensor->ne[2], ne3 = tensor->ne[3];
    T *           dst = out.data();
    // Dimension 0 is innermost, as in the host layout, so dst simply advances. With ne = 2, 3 and
    // nb = 4, 16, element (1, 2) is read at byte 36 and written to index 5.
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                    const size_t off = size_t(i0) * tensor->nb[0] + size_t(i1) * tensor->nb[1] +
                                       size_t(i2) * tensor->nb[2] + size_t(i3) * tensor->nb[3];
                    memcpy(dst++, raw.data() + off, sizeof(T));
                }
            }
        }
    }
    return out;
}

template Tensor<float> make_dv_tensor_from_dade<float>(const dade_tensor * tensor);
template Tensor<int>   make_dv_tensor_from_dade<int>(const dade_tensor * tensor);

} // namespace dv
