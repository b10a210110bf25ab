// Slicing, joining and permuting host tensors. The slicing family copies
// whole runs with memcpy. permute walks the result with an odometer (no
// division per element): when the result's first dimension is also
// contiguous in the input it copies runs; otherwise it copies tiles of 32 x
// 32 elements between the result's first dimension and the one that is
// contiguous in the input, through a buffer, so that both sides read and
// write whole cache lines. Both forms run as parallel loops over independent pieces of the
// result, so the result never depends on the thread count.
#include "core/shape_ops.h"

#include "core/parallel.h"

#include <string.h>

#include <string>

namespace dv {

namespace {

// Rearranges dense tensors whose first dimension varies fastest in memory. The slicing, joining
// and chunking functions check their arguments, use runs_of to turn a shape into a run length and
// a count of outer blocks, and copy run by run. Tensor::permute checks the permutation, works out
// the input stride of each output dimension and passes both to permute_copy, which simplifies the
// shape and lets parallel_for hand ranges of items to Walk. Bad arguments go to
// tensor_throw_invalid_argument before any element is copied. No state is kept between calls.
struct Runs {
    int64_t inner = 1;  // product of the extents below dim
    int64_t outer = 1;  // product of the extents above dim
};

// The extent at dim enters neither product, so a caller may pass the shape from before or after it
// changes that extent. For shape {4, 3, 5} and dim 1, inner is 4 and outer is 5.
Runs runs_of(const std::vector<int64_t> & shape, size_t dim) {
    Runs r;
    for (size_t i = 0; i < dim; ++i) {
        r.inner *= shape[i];
    }
    for (size_t i = dim + 1; i < shape.size(); ++i) {
        r.outer *= shape[i];
    }
    return r;
}

std::string shape_text(const std::vector<int64_t> & shape) {
    return tensor_shape_to_string(shape);
}

// One step of the permutation walk: items over `ext`, each with an input
// and an output offset that advance by the per-dimension strides.
struct Walk {
    // Parallel arrays, one entry per dimension, fastest first. Extents must be at least 1, since
    // run divides by them.
    std::vector<int64_t> ext, in_s, out_s;

    // With no dimensions the count is 1, so a permutation that collapsed to a single run is still
    // visited once.
    int64_t items() const {
        int64_t n = 1;
        for (int64_t e : ext) {
            n *= e;
        }
        return n;
    }

    // body(coordinate 0, input offset, output offset) for items [b, e).
    template <typename Body>
    void run(int64_t b, int64_t e, Body && body) const {
        const size_t r = ext.size();
        std::vector<int64_t> c(r);
        int64_t t = b, io = 0, oo = 0;
        // Splits the start number b into mixed-radix digits, so a parallel piece can begin
        // anywhere without walking the items before it. With ext {3, 2} and b = 4 the coordinates
        // are 4 % 3 = 1 and then 1 % 2 = 1.
        for (size_t d = 0; d < r; ++d) {
            c[d] = t % ext[d];
            t /= ext[d];
            io += c[d] * in_s[d];
            oo += c[d] * out_s[d];
        }
        for (int64_t i = b; i < e; ++i) {
            body(r > 0 ? c[0] : 0, io, oo);
            // Steps the lowest digit; a digit that reaches its extent returns to 0, takes its
            // whole span off both offsets and carries into the next. With ext {3, 2}, {2, 0} is
            // followed by {0, 1}.
            for (size_t d = 0; d < r; ++d) {
                c[d] += 1;
                io += in_s[d];
                oo += out_s[d];
                if (c[d] < ext[d]) {
                    break;
                }
                c[d] = 0;
                io -= ext[d] * in_s[d];
                oo -= ext[d] * out_s[d];
            }
        }
    }
};

constexpr int64_t kTile = 32;
constexpr int64_t kGrainElements = 65536;

// in_strides_by_out_dim[j] is how many elements the input moves when output coordinate j grows by
// 1. The result must hold at least one element, because a zero extent would become a divisor
// below. in and out must not overlap: memcpy is used and pieces are written concurrently.
template <typename T>
void permute_copy(const T * in, T * out, const std::vector<int64_t> & out_shape,
                  const std::vector<int64_t> & in_strides_by_out_dim) {
    // collapse: dimensions of extent 1 drop out, neighbours contiguous on
    // both sides merge (the output side is always contiguous)
    std::vector<int64_t> O, S;
    for (size_t j = 0; j < out_shape.size(); ++j) {
        if (out_shape[j] == 1) {
            continue;
        }
        // Input shape {2, 3, 4} permuted by {2, 0, 1} gives output extents {4, 2, 3} with input
        // strides {6, 1, 2}. The last two merge because 2 == 1 * 2, leaving O = {4, 6} and S = {6,
        // 1}, a plain transposition.
        if (!O.empty() && in_strides_by_out_dim[j] == S.back() * O.back()) {
            O.back() *= out_shape[j];
            continue;
        }
        O.push_back(out_shape[j]);
        S.push_back(in_strides_by_out_dim[j]);
    }
    if (O.empty()) {
        out[0] = in[0];
        return;
    }
    std::vector<int64_t> OS(O.size());
    int64_t stride = 1;
    for (size_t j = 0; j < O.size(); ++j) {
        OS[j] = stride;
        stride *= O[j];
    }
    const int64_t O0 = O[0];
    const int64_t S0 = S[0];

    // Each item is one copy of O0 elements and the walk covers only the remaining dimensions. An
    // identity permutation merges completely, leaves w empty and becomes a single memcpy.
    if (S0 == 1) {
        Walk w;
        for (size_t j = 1; j < O.size(); ++j) {
            w.ext.push_back(O[j]);
            w.in_s.push_back(S[j]);
            w.out_s.push_back(OS[j]);
        }
        const int64_t grain = O0 >= kGrainElements ? 1 : kGrainElements / O0;
        parallel_for(0, w.items(), grain, [&](int64_t b, int64_t e) {
            w.run(b, e, [&](int64_t, int64_t io, int64_t oo) { memcpy(out + oo, in + io, (size_t) O0 * sizeof(T)); });
        });
        return;
    }

    // the output dimension that steps through the input contiguously
    size_t a = 1;
    // The search ends on a match: the input's innermost dimension with an extent above 1 has
    // stride 1, and it cannot have merged into an earlier group, since S.back() * O.back() is at
    // least 2 there. S[0] is already ruled out, so O[a] and S[a] are in range.
    while (a < O.size() && S[a] != 1) {
        ++a;
    }
    const int64_t Oa = O[a];
    const int64_t OSa = OS[a];
    Walk w;
    // The tile number must be dimension 0, because run passes that coordinate to the body, which
    // needs it to size the last tile. Rounding up counts a partial tile: Oa = 70 gives 3 tiles, of
    // 32, 32 and 6 rows.
    w.ext.push_back((Oa + kTile - 1) / kTile);
    w.in_s.push_back(kTile);
    w.out_s.push_back(kTile * OSa);
    for (size_t j = 1; j < O.size(); ++j) {
        if (j != a) {
            w.ext.push_back(O[j]);
            w.in_s.push_back(S[j]);
            w.out_s.push_back(OS[j]);
        }
    }
    const int64_t per_item = kTile * O0;
    // The lower limit of 1 keeps the division from giving 0. With O0 = 4 an item counts 128
    // elements and the grain is 512 items.
    const int64_t grain = per_item >= kGrainElements ? 1 : kGrainElements / per_item;
    parallel_for(0, w.items(), grain, [&](int64_t b, int64_t e) {
        // the tile goes through a small buffer: read along the input's
        // contiguous rows, written along the output's; the input rows lie a
        // large (often power-of-two) stride apart, which a direct strided
        // walk would make fight over the same cache sets
        T buf[kTile][kTile + 1];
        w.run(b, e, [&](int64_t tile, int64_t io, int64_t oo) {
            const int64_t rows = (Oa - tile * kTile) < kTile ? (Oa - tile * kTile) : kTile;
            for (int64_t x0 = 0; x0 < O0; x0 += kTile) {
                const int64_t cols = (O0 - x0) < kTile ? (O0 - x0) : kTile;
                for (int64_t x = 0; x < cols; ++x) {
                    const T * p = in + io + (x0 + x) * S0;
                    for (int64_t y = 0; y < rows; ++y) {
                        // Only the first 32 of the 33 entries in a buffer row are used; the spare
                        // one makes the column-wise reads below step 33 elements instead of a
                        // power of two.
                        buf[x][y] = p[y];
                    }
                }
                for (int64_t y = 0; y < rows; ++y) {
                    T * o = out + oo + y * OSa + x0;
                    for (int64_t x = 0; x < cols; ++x) {
                        o[x] = buf[x][y];
                    }
                }
            }
        });
    });
}

} // namespace

template <typename T>
Tensor<T> Tensor<T>::permute(const std::vector<size_t> & dims) const {
    const size_t rank = shape_.size();
    if (dims.size() != rank) {
        tensor_throw_invalid_argument("Tensor permute requires one dimension index per axis: tensor_shape=" +
                                      shape_text(shape_) + ", dims_size=" + std::to_string(dims.size()));
    }
    std::vector<bool> seen(rank, false);
    for (size_t d : dims) {
        // The range test comes first so that seen[d] is not read past its end. Together with the
        // length check, no repeats means that each axis appears exactly once.
        if (d >= rank || seen[d]) {
            tensor_throw_invalid_argument("Tensor permute dimensions must be a valid permutation: tensor_shape=" +
                                          shape_text(shape_));
        }
        seen[d] = true;
    }
    std::vector<int64_t> out_shape(rank);
    std::vector<int64_t> in_strides(rank);
    int64_t stride = 1;
    for (size_t i = 0; i < rank; ++i) {
        in_strides[i] = stride;
        stride *= shape_[i];
    }
    std::vector<int64_t> by_out(rank);
    for (size_t j = 0; j < rank; ++j) {
        out_shape[j] = shape_[dims[j]];
        by_out[j] = in_strides[dims[j]];
    }
    Tensor out(std::move(out_shape));
    // permute_copy relies on non-zero extents, so an empty result must not reach it. The shape is
    // read back from out because out_shape has been moved from.
    if (out.numel() > 0) {
        permute_copy(data(), out.data(), out.shape(), by_out);
    }
    return out;
}

template Tensor<float> Tensor<float>::permute(const std::vector<size_t> & dims) const;

namespace ops {

// With an extent of 10, (-3, -1) becomes (7, 9), while -11 is still negative after the one
// addition and is refused. start == end is accepted as an empty range, even at the extent itself.
// An end of 0 stays 0 and does not stand for the end of the dimension.
template <typename T>
std::pair<int64_t, int64_t> resolve_slice_bounds(const Tensor<T> & tensor, size_t dim, int64_t start, int64_t end) {
    const std::vector<int64_t> & shape = tensor.shape();
    if (dim >= shape.size()) {
        tensor_throw_invalid_argument("Tensor slice dimension out of range: dim=" + std::to_string(dim) +
                                      ", rank=" + std::to_string(shape.size()) + ", input_shape=" + shape_text(shape));
    }
    const int64_t e = shape[dim];
    if (start < 0) {
        start += e;
    }
    if (end < 0) {
        end += e;
    }
    if (start < 0 || start > e || end < 0 || end > e || start > end) {
        tensor_throw_invalid_argument("Tensor slice bounds out of range: dim=" + std::to_string(dim) +
                                      ", start=" + std::to_string(start) + ", end=" + std::to_string(end) +
                                      ", input_shape=" + shape_text(shape));
    }
    return { start, end };
}

template <typename T>
Tensor<T> slice(const Tensor<T> & input, size_t dim, int64_t start, int64_t end) {
    const auto [b, e] = resolve_slice_bounds(input, dim, start, end);
    std::vector<int64_t> shape = input.shape();
    const int64_t ed = shape[dim];
    shape[dim] = e - b;
    Tensor<T> out(shape);
    const Runs r = runs_of(shape, dim);
    const int64_t run = (e - b) * r.inner;
    if (out.numel() > 0) {
        for (int64_t o = 0; o < r.outer; ++o) {
            // Source blocks span ed extents, result blocks only e - b. For shape {4, 3, 5}, dim 1
            // and range [1, 3), run is 8, and block o = 2 reads from (2 * 3 + 1) * 4 = 28 and
            // writes at 16.
            memcpy(out.data() + o * run, input.data() + (o * ed + b) * r.inner, (size_t) run * sizeof(T));
        }
    }
    return out;
}

template <typename T>
void slice_assign(Tensor<T> * dst, size_t dim, int64_t start, int64_t end, const Tensor<T> & src) {
    if (dst == nullptr) {
        tensor_throw_invalid_argument("Tensor slice_assign requires non-null dst");
    }
    const auto [b, e] = resolve_slice_bounds(*dst, dim, start, end);
    if (src.dim() != dst->dim()) {
        tensor_throw_invalid_argument("Tensor slice_assign requires matching rank: dst_shape=" +
                                      shape_text(dst->shape()) + ", src_shape=" + shape_text(src.shape()));
    }
    std::vector<int64_t> expected = dst->shape();
    expected[dim] = e - b;
    // The copy loop takes its run length from expected, so src must match it exactly; nothing is
    // broadcast. All checks precede the first write, so a refused call leaves dst as it was.
    if (src.shape() != expected) {
        tensor_throw_invalid_argument("Tensor slice_assign requires matching source shape: dst_shape=" +
                                      shape_text(dst->shape()) + ", src_shape=" + shape_text(src.shape()) +
                                      ", expected_src_shape=" + shape_text(expected));
    }
    if (src.numel() == 0) {
        return;
    }
    const int64_t ed = dst->shape()[dim];
    const Runs r = runs_of(expected, dim);
    const int64_t run = (e - b) * r.inner;
    for (int64_t o = 0; o < r.outer; ++o) {
        memcpy(dst->data() + (o * ed + b) * r.inner, src.data() + o * run, (size_t) run * sizeof(T));
    }
}

// Extents along dim may differ. The list form of concat also compares its first part with itself,
// so dim is range-checked even for a single part.
template <typename T> void check_concat(const Tensor<T> & lhs, const Tensor<T> & rhs, size_t dim) {
    if (lhs.dim() != rhs.dim()) {
        tensor_throw_invalid_argument("Tensor concat requires same rank: lhs_dim=" + std::to_string(lhs.dim()) +
                                      ", rhs_dim=" + std::to_string(rhs.dim()) + ", lhs_shape=" +
                                      shape_text(lhs.shape()) + ", rhs_shape=" + shape_text(rhs.shape()));
    }
    if (dim >= (size_t) lhs.dim()) {
        tensor_throw_invalid_argument("Tensor concat dimension out of range: dim=" + std::to_string(dim) +
                                      ", rank=" + std::to_string(lhs.dim()) + ", lhs_shape=" + shape_text(lhs.shape()));
    }
    for (size_t i = 0; i < (size_t) lhs.dim(); ++i) {
        if (i != dim && lhs.shape()[i] != rhs.shape()[i]) {
            tensor_throw_invalid_argument("Tensor concat requires matching non-concat dimensions: dim=" +
                                          std::to_string(dim) + ", lhs_shape=" + shape_text(lhs.shape()) +
                                          ", rhs_shape=" + shape_text(rhs.shape()));
        }
    }
}

// The checked parts joined: each outer block takes one run of every part in
// turn, appended to memory reserved once, so the result is written once and
// never zero-filled first.
template <typename T> Tensor<T> join_runs(const std::vector<const Tensor<T> *> & parts, size_t dim) {
    std::vector<int64_t> shape = parts[0]->shape();
    shape[dim]                 = 0;
    for (const Tensor<T> * p : parts) {
        shape[dim] += p->shape()[dim];
    }
    const Runs     r = runs_of(shape, dim);
    std::vector<T> data;
    data.reserve(size_t(tensor_numel(shape)));
    for (int64_t o = 0; o < r.outer; ++o) {
        for (const Tensor<T> * p : parts) {
            // The run length differs from part to part. With inner = 4 and extents 2 and 3 along
            // dim, each outer block appends 8 elements and then 12; a part of extent 0 adds
            // nothing.
            const int64_t run  = p->shape()[dim] * r.inner;
            const T *     from = p->data() + o * run;
            data.insert(data.end(), from, from + run);
        }
    }
    return Tensor<T>(std::move(shape), std::move(data));
}

template <typename T>
Tensor<T> concat(const Tensor<T> & lhs, const Tensor<T> & rhs, size_t dim) {
    check_concat(lhs, rhs, dim);
    return join_runs<T>({ &lhs, &rhs }, dim);
}

template <typename T>
Tensor<T> concat(const std::vector<Tensor<T>> & parts, size_t dim) {
    if (parts.empty()) {
        tensor_throw_invalid_argument("Tensor concat requires at least one tensor: dim=" + std::to_string(dim));
    }
    std::vector<const Tensor<T> *> list;
    for (const Tensor<T> & p : parts) {
        check_concat(parts[0], p, dim);
        list.push_back(&p);
    }
    return join_runs(list, dim);
}

template <typename T>
std::vector<Tensor<T>> chunk(const Tensor<T> & input, int64_t chunks, size_t dim) {
    if (chunks <= 0) {
        tensor_throw_invalid_argument("Tensor chunk requires chunks > 0: chunks=" + std::to_string(chunks) +
                                      ", tensor_shape=" + shape_text(input.shape()));
    }
    if (dim >= (size_t) input.dim()) {
        tensor_throw_invalid_argument("Tensor chunk dimension out of range: dim=" + std::to_string(dim) +
                                      ", rank=" + std::to_string(input.dim()) +
                                      ", tensor_shape=" + shape_text(input.shape()));
    }
    const int64_t e = input.shape()[dim];
    std::vector<Tensor<T>> pieces;
    // Tested before divisibility, which 0 would pass: the caller gets an empty list here, not
    // `chunks` empty tensors.
    if (e == 0) {
        return pieces;
    }
    if (e % chunks != 0) {
        tensor_throw_invalid_argument("Tensor chunk requires the dimension size to be divisible by chunks: dim=" +
                                      std::to_string(dim) + ", dim_size=" + std::to_string(e) +
                                      ", chunks=" + std::to_string(chunks) +
                                      ", tensor_shape=" + shape_text(input.shape()));
    }
    const int64_t piece = e / chunks;
    std::vector<int64_t> shape = input.shape();
    shape[dim] = piece;
    const Runs r = runs_of(shape, dim);
    const int64_t run = piece * r.inner;
    pieces.reserve((size_t) chunks);
    for (int64_t k = 0; k < chunks; ++k) {
        Tensor<T> p(shape);
        if (p.numel() > 0) {
            for (int64_t o = 0; o < r.outer; ++o) {
                // Piece k starts k * piece extents into each outer block. With e = 12 and 3
                // chunks, piece 1 of block 2 reads from (24 + 4) * inner.
                memcpy(p.data() + o * run, input.data() + (o * e + k * piece) * r.inner, (size_t) run * sizeof(T));
            }
        }
        pieces.push_back(std::move(p));
    }
    return pieces;
}

template std::pair<int64_t, int64_t> resolve_slice_bounds<float>(const Tensor<float> &, size_t, int64_t, int64_t);
template Tensor<float> slice<float>(const Tensor<float> &, size_t, int64_t, int64_t);
template void slice_assign<float>(Tensor<float> *, size_t, int64_t, int64_t, const Tensor<float> &);
template Tensor<float> concat<float>(const Tensor<float> &, const Tensor<float> &, size_t);
template Tensor<float> concat<float>(const std::vector<Tensor<float>> &, size_t);
template std::vector<Tensor<float>> chunk<float>(const Tensor<float> &, int64_t, size_t);

} // namespace ops
} // namespace dv
