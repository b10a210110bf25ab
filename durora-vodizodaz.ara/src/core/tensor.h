// dv::Tensor<T>: the worker's host tensor, an owned contiguous array of
// elements and its shape (signed 64-bit extents, dimension 0 varying
// fastest, the tensor library's order: an image batch is [width, height,
// channels, batch]). There are no strides and no views; a rank-0 tensor is
// the empty tensor, not a scalar, and any extent may be 0.
//
// Every failure of the type and of its operations goes through
// dv::tensor_throw_invalid_argument: one line "dv::Tensor error: <message>"
// on standard error, then std::invalid_argument carrying the message alone.
// A failing operation changes nothing.
//
// Instantiated for float, int and unsigned char (tensor.cpp). Arithmetic is
// in core/tensor_ops.h, random construction in core/rng.h, slicing, joining
// and permuting in core/shape_ops.h, resizing in core/interpolate.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

class RNG;

namespace dv {

// Writes the error line to standard error and throws the message.
[[noreturn]] void tensor_throw_invalid_argument(const std::string & message);

// Product of the extents (0 for an empty shape); a negative extent, or a
// product beyond the signed 64-bit range, fails with the shape message.
int64_t tensor_numel(const std::vector<int64_t> & shape);
// "[2, 3]"; "[]" for rank 0.
std::string tensor_shape_to_string(const std::vector<int64_t> & shape);
// Coordinates of a flat index (0 <= index < numel); every extent must be 1
// or more.
std::vector<int64_t> tensor_unravel_index(int64_t index, const std::vector<int64_t> & shape);

template <typename T> class Tensor;
// Fails with both shapes in the message unless rank and extents agree.
void tensor_check_same_shape(const Tensor<float> & a, const Tensor<float> & b);

template <typename T>
class Tensor {
  public:
    Tensor() = default;
    // Zero-filled tensor of this shape.
    explicit Tensor(std::vector<int64_t> shape);
    // Takes both lists over; the data must hold exactly numel elements.
    Tensor(std::vector<int64_t> shape, std::vector<T> data);
    Tensor(const Tensor &) = default;
    Tensor & operator=(const Tensor &) = default;
    // A moved-from tensor is the empty rank-0 tensor.
    Tensor(Tensor && other) noexcept;
    Tensor & operator=(Tensor && other) noexcept;

    // The rank-1 tensor [n] owning these values.
    static Tensor from_vector(std::vector<T> values);

    // Normal values of a generator (core/rng.h); float only.
    static Tensor randn(std::vector<int64_t> shape, const std::shared_ptr<RNG> & rng);
    static Tensor randn_like(const Tensor & like, const std::shared_ptr<RNG> & rng);

    const std::vector<int64_t> & shape() const { return shape_; }
    int64_t shape(size_t dim) const { return shape_[dim]; }
    int64_t dim() const { return (int64_t) shape_.size(); }
    int64_t numel() const { return (int64_t) data_.size(); }
    bool empty() const { return data_.empty(); }

    T * data() { return data_.data(); }
    const T * data() const { return data_.data(); }
    std::vector<T> & values() { return data_; }
    const std::vector<T> & values() const { return data_; }
    T & operator[](int64_t i) { return data_[(size_t) i]; }
    const T & operator[](int64_t i) const { return data_[(size_t) i]; }

    // Flat offset of one coordinate per dimension, each within its extent.
    int64_t offset_of(const std::vector<int64_t> & coords) const;

    // In-place shape edits; the data stays as it is.
    Tensor & reshape_(std::vector<int64_t> new_shape);
    // Inserts an extent of 1 before position dim (dim <= rank).
    Tensor & unsqueeze_(size_t dim);
    // Removes the extent of 1 at dim.
    Tensor & squeeze_(size_t dim);
    // A new shape of any element count: surplus elements are dropped from
    // the end, new ones are 0. A negative extent changes nothing.
    Tensor & resize(std::vector<int64_t> new_shape);

    // Every element set to value (core/tensor_ops.cpp; float only).
    Tensor & fill_(T value);
    // Every element whose mask byte (broadcast onto this tensor's shape, an
    // extent of 1 repeating) is not zero set to value; the mask never widens
    // the tensor (core/tensor_ops.cpp; float only).
    Tensor & masked_fill_(const Tensor<unsigned char> & mask, const T & value);
    // Dimension j of the result is dimension dims[j] of this tensor
    // (core/shape_ops.cpp; float only).
    Tensor permute(const std::vector<size_t> & dims) const;

  private:
    std::vector<T>       data_;
    std::vector<int64_t> shape_;
};

// "[2, 3]" for a tensor of that shape.
template <typename T>
std::string tensor_shape_to_string(const Tensor<T> & t) {
    return tensor_shape_to_string(t.shape());
}

extern template class Tensor<float>;
extern template class Tensor<int>;
extern template class Tensor<unsigned char>;

} // namespace dv
