// Logical shapes over the tensor library's innermost-first dims. Entry i of
// the library's dims is logical dim rank-1-i; every creation and check here
// goes through to_dade_dims so the two orders meet in one place.
#include "framework/core/tensor.h"

#include <stdexcept>

namespace engine::core {

namespace {

// Rank is tested before the loop because dims has just four slots, so a larger rank would index
// past the array. Zero and negative sizes are both refused; creation, wrapping and reshaping all
// depend on this check.
void check_positive(const TensorShape & shape) {
    if (shape.rank < 1 || shape.rank > 4) {
        throw std::runtime_error("Tensor rank must be between 1 and 4");
    }
    for (size_t i = 0; i < shape.rank; i++) {
        if (shape.dims[i] <= 0) {
            throw std::runtime_error("Tensor dimensions must be positive");
        }
    }
}

void require_context(const ModuleBuildContext & ctx) {
    if (ctx.dade == nullptr) {
        throw std::runtime_error("ModuleBuildContext.dade is null");
    }
}

std::string label_or(const char * label, const char * fallback) { return label ? label : fallback; }

void require_valid(const TensorValue & value, const char * label) {
    if (!value.valid()) {
        throw std::runtime_error(label_or(label, "tensor") + " is invalid");
    }
}

}  // namespace

// The length is checked before the copy, since the loop writes one slot of a four-entry array for
// each input value. Slots beyond the rank keep their default of 1.
TensorShape TensorShape::from_dims(std::span<const int64_t> list) {
    if (list.size() < 1 || list.size() > 4) {
        throw std::runtime_error("Tensor rank must be between 1 and 4");
    }
    TensorShape s;
    size_t i = 0;
    for (int64_t d : list) {
        s.dims[i++] = d;
    }
    s.rank = list.size();
    // This has to follow the rank assignment: a default shape has rank 0 and would be refused
    // whatever its dims hold.
    check_positive(s);
    return s;
}

int64_t TensorShape::at(size_t index) const {
    if (index >= rank) {
        throw std::runtime_error("TensorShape index out of range");
    }
    return dims[index];
}

// Rank 0 is refused first because rank is unsigned and rank - 1 would wrap to a huge index.
int64_t TensorShape::last_dim() const {
    if (rank == 0) {
        throw std::runtime_error("TensorShape index out of range");
    }
    return dims[rank - 1];
}

// An empty product gives 1 for a rank-0 shape, so a result of 1 does not prove that the shape was
// ever filled in.
int64_t TensorShape::num_elements() const {
    int64_t n = 1;
    for (size_t i = 0; i < rank; i++) {
        n *= dims[i];
    }
    return n;
}

// Counts the rows that a tensor holds when its last dim is taken as the row: [4, 8, 64] gives 32.
// Rank 1 gives 1. The test is written as i + 1 < rank so that rank 0 cannot underflow.
int64_t TensorShape::prefix_elements() const {
    int64_t n = 1;
    for (size_t i = 0; i + 1 < rank; i++) {
        n *= dims[i];
    }
    return n;
}

// Works on a copy, so the original shape stays as it was. A rank outside 1 to 4 skips the write
// and is then reported by check_positive, as is a dim of zero or less.
TensorShape TensorShape::with_last_dim(int64_t dim) const {
    TensorShape s = *this;
    if (s.rank >= 1 && s.rank <= 4) {
        s.dims[s.rank - 1] = dim;
    }
    check_positive(s);
    return s;
}

std::string TensorShape::to_string() const {
    std::string s = "[";
    for (size_t i = 0; i < rank; i++) {
        if (i) {
            s += ", ";
        }
        s += std::to_string(dims[i]);
    }
    return s + "]";
}

// Reverses the used entries and leaves the rest at 1: logical [2, 5, 80] becomes {80, 5, 2, 1}. It
// does no checking of its own; callers that create or wrap tensors run check_positive as well.
std::array<int64_t, 4> to_dade_dims(const TensorShape & shape) {
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    for (size_t i = 0; i < shape.rank && i < 4; i++) {
        ne[i] = shape.dims[shape.rank - 1 - i];
    }
    return ne;
}

// Mirrors the axis within the rank, so for rank 3 logical axis 0 maps to 2 and axis 2 maps to 0.
// Negative axes are refused, not counted from the end.
int logical_axis_to_dade_axis(size_t rank, int axis) {
    if (axis < 0 || static_cast<int64_t>(axis) >= static_cast<int64_t>(rank)) {
        throw std::runtime_error("Logical axis out of range");
    }
    return static_cast<int>(rank) - axis - 1;
}

TensorValue make_tensor(ModuleBuildContext & ctx, dade_type type, const TensorShape & shape) {
    require_context(ctx);
    check_positive(shape);
    const auto ne = to_dade_dims(shape);
    dade_tensor * t = nullptr;
    switch (shape.rank) {
        case 1: t = dade_new_tensor_1d(ctx.dade, type, ne[0]); break;
        case 2: t = dade_new_tensor_2d(ctx.dade, type, ne[0], ne[1]); break;
        case 3: t = dade_new_tensor_3d(ctx.dade, type, ne[0], ne[1], ne[2]); break;
        case 4: t = dade_new_tensor_4d(ctx.dade, type, ne[0], ne[1], ne[2], ne[3]); break;
        default: throw std::runtime_error("Unsupported tensor rank");
    }
    // Going through wrap_tensor turns a null result from the library into an exception and
    // confirms that the created dims agree with the logical shape.
    return wrap_tensor(t, shape, type);
}

// Ties an existing tensor to a logical shape after comparing dims in library order. A tensor with
// ne {80, 5} matches [5, 80] and fails against [80, 5], which catches a caller who passes the
// shape in the wrong order.
TensorValue wrap_tensor(dade_tensor * tensor, const TensorShape & shape, dade_type type) {
    if (tensor == nullptr) {
        throw std::runtime_error("Cannot wrap null dade tensor");
    }
    check_positive(shape);
    const auto ne = to_dade_dims(shape);
    for (size_t i = 0; i < shape.rank; i++) {
        if (tensor->ne[i] != ne[i]) {
            throw std::runtime_error("Wrapped dade tensor shape does not match logical shape " + shape.to_string());
        }
    }
    return TensorValue{tensor, shape, type};
}

// The element count must stay the same: [6, 4] may become [2, 3, 4], both 24, but not [5, 5]. The
// declared type is carried over to the result.
TensorValue reshape_tensor(ModuleBuildContext & ctx, const TensorValue & value, const TensorShape & new_shape) {
    if (!value.valid()) {
        throw std::runtime_error("Cannot reshape an invalid tensor");
    }
    if (value.shape.num_elements() != new_shape.num_elements()) {
        throw std::runtime_error("Reshape element count mismatch");
    }
    require_context(ctx);
    if (new_shape.rank < 1 || new_shape.rank > 4) {
        throw std::runtime_error("Unsupported reshape rank");
    }
    check_positive(new_shape);
    const auto ne = to_dade_dims(new_shape);
    dade_tensor * t = nullptr;
    switch (new_shape.rank) {
        case 1: t = dade_reshape_1d(ctx.dade, value.tensor, ne[0]); break;
        case 2: t = dade_reshape_2d(ctx.dade, value.tensor, ne[0], ne[1]); break;
        case 3: t = dade_reshape_3d(ctx.dade, value.tensor, ne[0], ne[1], ne[2]); break;
        default: t = dade_reshape_4d(ctx.dade, value.tensor, ne[0], ne[1], ne[2], ne[3]); break;
    }
    return wrap_tensor(t, new_shape, value.type);
}

// Contiguity alone is not enough: a view can be densely packed and still begin partway into
// another tensor's data, which the zero view offset rules out. Null yields false.
bool has_backend_addressable_layout(const dade_tensor * tensor) {
    return tensor != nullptr && dade_is_contiguous(tensor) && tensor->view_offs == 0;
}

// May hand back the same tensor or a new one from dade_cont, so callers must go on with the
// returned value and not assume that it is a separate copy.
TensorValue ensure_backend_addressable_layout(ModuleBuildContext & ctx, const TensorValue & value) {
    if (!value.valid()) {
        throw std::runtime_error("Cannot materialize an invalid tensor");
    }
    require_context(ctx);
    if (has_backend_addressable_layout(value.tensor)) {
        return value;
    }
    dade_tensor * copy = dade_cont(ctx.dade, value.tensor);
    return wrap_tensor(copy, value.shape, value.type);
}

// Ranks are compared first so that the loop looks at dims both shapes really use. A null label is
// reported as "tensor".
void validate_shape(const TensorValue & value, const TensorShape & expected, const char * label) {
    require_valid(value, label);
    const std::string l = label_or(label, "tensor");
    if (value.shape.rank != expected.rank) {
        throw std::runtime_error(l + " rank mismatch: expected " + expected.to_string() + ", got " + value.shape.to_string());
    }
    for (size_t i = 0; i < expected.rank; i++) {
        if (value.shape.dims[i] != expected.dims[i]) {
            throw std::runtime_error(l + " shape mismatch: expected " + expected.to_string() + ", got " +
                                     value.shape.to_string());
        }
    }
}

// The validity check also guarantees a nonzero rank, so last_dim cannot fail with its own, less
// helpful message.
void validate_last_dim(const TensorValue & value, int64_t expected, const char * label) {
    require_valid(value, label);
    if (value.shape.last_dim() != expected) {
        throw std::runtime_error(label_or(label, "tensor") + " last dimension mismatch: expected " +
                                 std::to_string(expected) + ", got " + std::to_string(value.shape.last_dim()));
    }
}

// Both bounds are inclusive: a range of 2 to 3 accepts ranks 2 and 3 and refuses 1 and 4.
void validate_rank_between(const TensorValue & value, size_t min_rank, size_t max_rank, const char * label) {
    require_valid(value, label);
    if (value.shape.rank < min_rank || value.shape.rank > max_rank) {
        throw std::runtime_error(label_or(label, "tensor") + " rank mismatch: expected between " +
                                 std::to_string(min_rank) + " and " + std::to_string(max_rank) + ", got " +
                                 std::to_string(value.shape.rank));
    }
}

}  // namespace engine::core
