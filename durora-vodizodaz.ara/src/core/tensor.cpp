// The host tensor's record: construction, the extent and length checks, the
// index functions and the three in-place shape edits, with the error texts
// the rest of the worker shows its users.
#include "core/tensor.h"

#include <stdio.h>

#include <stdexcept>
#include <utility>

namespace dv {

// Keeps a tensor as a flat data_ array plus a shape_, with the first dimension varying fastest.
// The constructors, reshape_ and resize pass a new shape through tensor_numel before they store
// it, so a negative or overflowing shape is refused while the object is still unchanged. offset_of
// and tensor_unravel_index convert between coordinates and flat positions and are inverses for
// indices within the shape. Failed checks end in tensor_throw_invalid_argument, which writes the
// message to stderr and then throws std::invalid_argument.
void tensor_throw_invalid_argument(const std::string & message) {
    fprintf(stderr, "dv::Tensor error: %s\n", message.c_str());
    fflush(stderr);
    throw std::invalid_argument(message);
}

std::string tensor_shape_to_string(const std::vector<int64_t> & shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += std::to_string(shape[i]);
    }
    out += "]";
    return out;
}

int64_t tensor_numel(const std::vector<int64_t> & shape) {
    bool has_zero = false;
    for (int64_t e : shape) {
        if (e < 0) {
            tensor_throw_invalid_argument("Tensor shape must be non-negative, got shape=" +
                                          tensor_shape_to_string(shape));
        }
        has_zero = has_zero || e == 0;
    }
    // An empty shape counts as 0 elements, not as a scalar. Returning here also means that a zero
    // extent wins over overflow: {0, 2^40, 2^40} is a valid empty shape. Negative extents were
    // refused in the loop above, even beside a zero.
    if (shape.empty() || has_zero) {
        return 0;
    }
    // the extents alone can each be valid while their product wraps
    // (2^32 x 2^32 would read as 0 elements): such a shape is refused
    int64_t n = 1;
    for (int64_t e : shape) {
        if (__builtin_mul_overflow(n, e, &n)) {
            tensor_throw_invalid_argument("Tensor shape must be non-negative, got shape=" +
                                          tensor_shape_to_string(shape));
        }
    }
    return n;
}

// Peels off the first dimension first: index 7 in shape {3, 4} gives 7 % 3 = 1, then 7 / 3 = 2, so
// {1, 2}. The index must lie between 0 and the element count minus 1. Zero extents are refused
// because they would be divisors.
std::vector<int64_t> tensor_unravel_index(int64_t index, const std::vector<int64_t> & shape) {
    for (int64_t e : shape) {
        if (e <= 0) {
            tensor_throw_invalid_argument("Tensor unravel_index requires positive shape: shape=" +
                                          tensor_shape_to_string(shape));
        }
    }
    std::vector<int64_t> coords(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        coords[i] = index % shape[i];
        index /= shape[i];
    }
    return coords;
}

template <typename T>
Tensor<T>::Tensor(std::vector<int64_t> shape) {
    const int64_t n = tensor_numel(shape);
    data_.resize((size_t) n);
    shape_ = std::move(shape);
}

template <typename T>
Tensor<T>::Tensor(std::vector<int64_t> shape, std::vector<T> data) {
    const int64_t n = tensor_numel(shape);
    // Checked before either member is set, so a tensor built from given data has exactly as many
    // elements as its shape says.
    if ((uint64_t) data.size() != (uint64_t) n) {
        tensor_throw_invalid_argument("Tensor data size does not match shape: data.size()=" +
                                      std::to_string(data.size()) + ", shape=" + tensor_shape_to_string(shape) +
                                      ", numel=" + std::to_string(n));
    }
    data_  = std::move(data);
    shape_ = std::move(shape);
}

template <typename T>
Tensor<T>::Tensor(Tensor && other) noexcept : data_(std::move(other.data_)), shape_(std::move(other.shape_)) {
    // A moved-from vector is only guaranteed to be in some valid state; clearing both members
    // makes the source an empty tensor whose shape and data agree.
    other.data_.clear();
    other.shape_.clear();
}

template <typename T>
Tensor<T> & Tensor<T>::operator=(Tensor && other) noexcept {
    // Without this test, a self-move would end with the clears below emptying the tensor itself.
    if (this != &other) {
        data_  = std::move(other.data_);
        shape_ = std::move(other.shape_);
        other.data_.clear();
        other.shape_.clear();
    }
    return *this;
}

template <typename T>
Tensor<T> Tensor<T>::from_vector(std::vector<T> values) {
    // The size is read before the move, because the two constructor arguments have no fixed order
    // of evaluation. An empty input gives shape {0}.
    const int64_t n = (int64_t) values.size();
    return Tensor(std::vector<int64_t>{ n }, std::move(values));
}

template <typename T>
int64_t Tensor<T>::offset_of(const std::vector<int64_t> & coords) const {
    if (coords.size() != shape_.size()) {
        tensor_throw_invalid_argument("Tensor index rank mismatch: coord_rank=" + std::to_string(coords.size()) +
                                      ", shape=" + tensor_shape_to_string(shape_));
    }
    int64_t offset = 0;
    int64_t stride = 1;
    for (size_t i = 0; i < shape_.size(); ++i) {
        if (coords[i] < 0 || coords[i] >= shape_[i]) {
            tensor_throw_invalid_argument("Tensor index out of range: shape=" + tensor_shape_to_string(shape_));
        }
        // stride is the product of the extents already passed: coordinates {1, 2} in shape {3, 4}
        // give 1 * 1 + 2 * 3 = 7.
        offset += coords[i] * stride;
        stride *= shape_[i];
    }
    return offset;
}

template <typename T>
Tensor<T> & Tensor<T>::reshape_(std::vector<int64_t> new_shape) {
    const int64_t n = tensor_numel(new_shape);
    // Only the shape is replaced, so elements keep their flat order: {2, 6} may become {3, 4}, but
    // this does not transpose anything.
    if ((uint64_t) n != (uint64_t) data_.size()) {
        tensor_throw_invalid_argument("Tensor reshape changes element count: from shape=" +
                                      tensor_shape_to_string(shape_) + " (numel=" + std::to_string(data_.size()) +
                                      ") to shape=" + tensor_shape_to_string(new_shape) +
                                      " (numel=" + std::to_string(n) + ")");
    }
    shape_ = std::move(new_shape);
    return *this;
}

template <typename T>
Tensor<T> & Tensor<T>::unsqueeze_(size_t dim) {
    // dim may equal the rank, which appends the new dimension: {3, 4} with dim 2 becomes {3, 4,
    // 1}.
    if (dim > shape_.size()) {
        tensor_throw_invalid_argument("Tensor unsqueeze dimension out of range: dim=" + std::to_string(dim) +
                                      ", shape=" + tensor_shape_to_string(shape_));
    }
    shape_.insert(shape_.begin() + (ptrdiff_t) dim, 1);
    return *this;
}

template <typename T>
Tensor<T> & Tensor<T>::squeeze_(size_t dim) {
    if (dim >= shape_.size()) {
        tensor_throw_invalid_argument("Tensor squeeze dimension out of range: dim=" + std::to_string(dim) +
                                      ", shape=" + tensor_shape_to_string(shape_));
    }
    // Removing an extent other than 1 would change the element count while data_ stays the same
    // length.
    if (shape_[dim] != 1) {
        tensor_throw_invalid_argument("Tensor squeeze requires dimension size 1: dim=" + std::to_string(dim) +
                                      ", shape=" + tensor_shape_to_string(shape_));
    }
    shape_.erase(shape_.begin() + (ptrdiff_t) dim);
    return *this;
}

template <typename T>
Tensor<T> & Tensor<T>::resize(std::vector<int64_t> new_shape) {
    const int64_t n = tensor_numel(new_shape);  // checks the extents before anything changes
    // Done before shape_ is replaced, so a failed allocation leaves the old shape in place.
    // Elements that remain keep their flat positions, not their coordinates, when the extents
    // change.
    data_.resize((size_t) n);
    shape_ = std::move(new_shape);
    return *this;
}

void tensor_check_same_shape(const Tensor<float> & a, const Tensor<float> & b) {
    // Rank counts too: {4} and {4, 1} do not match, although both hold 4 elements.
    if (a.shape() != b.shape()) {
        tensor_throw_invalid_argument("Tensor shapes must match: lhs_shape=" + tensor_shape_to_string(a.shape()) +
                                      ", rhs_shape=" + tensor_shape_to_string(b.shape()));
    }
}

// The member templates are defined in this .cpp, so a further element type needs its own line
// here.
template class Tensor<float>;
template class Tensor<int>;
template class Tensor<unsigned char>;

} // namespace dv
