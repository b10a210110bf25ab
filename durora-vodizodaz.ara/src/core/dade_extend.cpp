// Graph helper constructors. Each only creates nodes; broken preconditions
// end the process through the library's assertion with the condition text.
#include "core/dade_extend.h"

#include "core/dade_extend_backend.h"

#include "dade-impl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// Element stride = element size, planes and volumes packed (rows may be
// padded): what scaling in place needs.
bool is_packed(const dade_tensor * x) {
    // The row stride nb[1] is left unchecked on purpose of the padding rule: an F32 tensor of 3 by
    // 4 with 16-byte rows passes (4, 16, 64, 64), while a transposed one fails on its element
    // stride.
    return x->nb[0] == dade_type_size(x->type) && x->nb[2] == x->nb[1] * size_t(x->ne[1]) &&
           x->nb[3] == x->nb[2] * size_t(x->ne[2]);
}

// Returns x itself when it is packed already, so an in-place operation on the result then writes
// into the caller's tensor; otherwise it writes into the copy.
dade_tensor * packed(dade_context * ctx, dade_tensor * x) {
    return is_packed(x) ? x : dade_cont(ctx, x);
}

// The numeric-range guard: a NaN scale also counts as not 1.
bool guarded(float scale) {
    return !(scale == 1.0f);
}

// The lookup is by name in the given context, so the tensor must have been created there before
// any helper that needs it is called.
dade_tensor * build_in(dade_context * ctx, const char * name) {
    dade_tensor * t = dade_get_tensor(ctx, name);
    DADE_ASSERT(t != nullptr && "the runner's build-in tensor is missing from the context");
    return t;
}

dade_tensor * conv_1d_single(dade_context * ctx, dade_tensor * x, dade_tensor * w, int s0, int p0, int d0,
                             bool f32_im2col) {
    // The library's own path is used unless patches in F32 are asked for; the lines below build
    // the same convolution from a patch matrix and one matrix product.
    if (!f32_im2col) {
        return dade_conv_1d(ctx, w, x, s0, p0, d0);
    }
    const int64_t K = w->ne[0], C_in = w->ne[1], C_out = w->ne[2];
    dade_tensor * im    = dade_im2col(ctx, w, x, s0, 0, p0, 0, d0, 0, false, DADE_TYPE_F32);  // [K·C_in, L_out, N]
    const int64_t L_out = im->ne[1], N = im->ne[2];
    // With K = 3, C_in = 4, C_out = 8, L_out = 10 and N = 2, the patches are [12, 20] and the
    // kernels [12, 8]. Their product is [20, 8], one row per output channel, which is split into
    // [10, 2, 8] and then permuted to [10, 8, 2].
    dade_tensor * y     = dade_mul_mat(ctx, dade_reshape_2d(ctx, im, K * C_in, L_out * N),
                                       dade_reshape_2d(ctx, w, K * C_in, C_out));  // [L_out·N, C_out]
    y = dade_reshape_3d(ctx, y, L_out, N, C_out);
    return dade_cont(ctx, dade_permute(ctx, y, 0, 2, 1, 3));  // [L_out, C_out, N]
}

// The patch-matrix 3-D convolution over the whole of x.
dade_tensor * conv_3d_im2col(dade_context * ctx, dade_tensor * x, dade_tensor * w, int64_t IC, int s0, int s1, int s2,
                             int p0, int p1, int p2, int d0, int d1, int d2, bool weight_type_im2col) {
    if (!weight_type_im2col) {
        return dade_conv_3d(ctx, w, x, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2);
    }
    // Channels and batch share the last axis, as do input and output channels in the kernel: with
    // IC = 3, an x extent of 6 means N = 2 and a kernel extent of 48 means OC = 16. Both extents
    // must be multiples of IC.
    const int64_t K  = w->ne[0] * w->ne[1] * w->ne[2] * IC;
    const int64_t OC = w->ne[3] / IC;
    const int64_t N  = x->ne[3] / IC;
    // The patches take the weight's type, so both sides of the product match; the product is then
    // asked to accumulate in F32, since that type may be a half-precision one.
    dade_tensor * im = dade_im2col_3d(ctx, w, x, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2, w->type);
    // [K, OW, OH, OT·N]
    const int64_t OW = im->ne[1], OH = im->ne[2], OT = im->ne[3] / N;
    dade_tensor * y  = dade_mul_mat(ctx, dade_reshape_2d(ctx, im, K, OW * OH * OT * N), dade_reshape_2d(ctx, w, K, OC));
    dade_prec_set_acc(y, DADE_PREC_F32);
    y = dade_reshape_4d(ctx, y, OW * OH, OT, N, OC);
    // The product leaves the batch before the output channels. They are swapped so that the last
    // axis of the result runs over the channels of one batch entry first, the layout x came in.
    y = dade_cont(ctx, dade_permute(ctx, y, 0, 1, 3, 2));  // [OW·OH, OT, OC, N]
    return dade_reshape_4d(ctx, y, OW, OH, OT, OC * N);
}

} // namespace

dade_tensor * dade_ext_cont(dade_context * ctx, dade_tensor * x) {
    // The library calls a tensor one element wide contiguous whatever its
    // element stride (a permuted [N, 1] tensor), while the element-wise CPU
    // kernels require that stride to be the element's size: such a view is
    // copied as well.
    return dade_is_contiguous(x) && x->nb[0] == dade_type_size(x->type) ? x : dade_cont(ctx, x);
}

dade_tensor * dade_ext_torch_permute(dade_context * ctx, dade_tensor * x, int a0, int a1, int a2, int a3) {
    // The arguments name, for each result axis, the source axis it comes from, while the library
    // wants, for each source axis, its place in the result. So (2, 0, 1, 3) becomes (1, 2, 0, 3),
    // and [a, b, c, d] turns into [c, a, b, d]. A repeated or out-of-range axis leaves some source
    // axis unfound and ends in the assertion.
    const int axes[4] = { a0, a1, a2, a3 };
    int       inverse[4];
    for (int i = 0; i < 4; ++i) {
        bool found = false;
        for (int j = 0; j < 4; ++j) {
            if (axes[j] == i) {
                inverse[i] = j;
                found      = true;
                break;
            }
        }
        DADE_ASSERT(found && "Invalid permute input: must be a permutation of 0-3");
    }
    return dade_permute(ctx, x, inverse[0], inverse[1], inverse[2], inverse[3]);
}

dade_tensor * dade_ext_slice(dade_context * ctx, dade_tensor * x, int dim, int64_t start, int64_t end,
                             bool contiguous) {
    DADE_ASSERT(dim >= 0 && dim < 4);
    // An axis of one element is returned as it is, before the range is looked at, and without a
    // copy even if contiguous is set.
    if (x->ne[dim] == 1) {
        return x;
    }
    // Negative positions count from the end: on an extent of 10, -3 to -1 becomes 7 to 9 and
    // yields two elements. The end is exclusive, so reaching the last element takes the extent
    // itself; an end of 0 is not wrapped and fails the assertion below.
    while (start < 0) {
        start += x->ne[dim];
    }
    while (end < 0) {
        end += x->ne[dim];
    }
    DADE_ASSERT(end > start);
    DADE_ASSERT(start >= 0 && start < x->ne[dim]);
    DADE_ASSERT(end > start && end <= x->ne[dim]);
    int64_t ne[4] = { x->ne[0], x->ne[1], x->ne[2], x->ne[3] };
    ne[dim]       = end - start;
    // The view keeps the strides of x and only moves the start, so without the copy the result
    // shares memory with x and may not be contiguous.
    dade_tensor * view = dade_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3],
                                      size_t(start) * x->nb[dim]);
    return contiguous ? dade_cont(ctx, view) : view;
}

std::vector<dade_tensor *> dade_ext_chunk(dade_context * ctx, dade_tensor * x, int num, int64_t dim,
                                          bool contiguous) {
    DADE_ASSERT(dim >= 0 && dim < 4);
    std::vector<dade_tensor *> out;
    // Zero or negative counts give an empty list instead of an assertion; a count that does not
    // divide the extent does assert. An extent of 12 in 3 parts gives views starting at 0, 4 and
    // 8.
    if (num <= 0) {
        return out;
    }
    DADE_ASSERT(x->ne[dim] % num == 0);
    int64_t ne[4] = { x->ne[0], x->ne[1], x->ne[2], x->ne[3] };
    ne[dim]       = x->ne[dim] / num;
    for (int i = 0; i < num; ++i) {
        dade_tensor * view = dade_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3],
                                          size_t(i) * size_t(ne[dim]) * x->nb[dim]);
        out.push_back(contiguous ? dade_cont(ctx, view) : view);
    }
    return out;
}

dade_tensor * dade_ext_vec_concat(dade_context * ctx, std::vector<dade_tensor *> & list, int dim) {
    DADE_ASSERT(!list.empty());
    // Neighbours are joined in rounds, so the order holds and each part is copied about log2(n)
    // times instead of up to n. Five parts go ab, cd, e, then abcd, e, then abcde. The caller's
    // list is used as the work space and ends up holding only the result.
    while (list.size() > 1) {
        std::vector<dade_tensor *> next;
        for (size_t i = 0; i + 1 < list.size(); i += 2) {
            next.push_back(dade_concat(ctx, list[i], list[i + 1], dim));
        }
        if (list.size() % 2 == 1) {
            next.push_back(list.back());
        }
        list.swap(next);
    }
    return list[0];
}

// Takes [3·C, L, N] with the three parts side by side in each row. After the permute each part is
// one solid block of t, so the returned views are contiguous; they share t's memory.
std::vector<dade_tensor *> split_qkv(dade_context * ctx, dade_tensor * qkv) {
    const int64_t C = qkv->ne[0] / 3, L = qkv->ne[1], N = qkv->ne[2];
    dade_tensor * t = dade_reshape_4d(ctx, dade_ext_cont(ctx, qkv), C, 3, L, N);
    t = dade_cont(ctx, dade_permute(ctx, t, 0, 3, 1, 2));  // [C, L, N, 3]
    std::vector<dade_tensor *> out;
    for (int i = 0; i < 3; ++i) {
        out.push_back(dade_view_3d(ctx, t, C, L, N, t->nb[1], t->nb[2], size_t(i) * t->nb[3]));
    }
    return out;
}

// The image form has the three parts along the channel axis: [W, H, 3·C, N]. Width and height are
// merged to leave an axis free for the 3, and the views bring them back by a row stride of W
// elements.
std::vector<dade_tensor *> split_image_qkv(dade_context * ctx, dade_tensor * qkv) {
    const int64_t W = qkv->ne[0], H = qkv->ne[1], C = qkv->ne[2] / 3, N = qkv->ne[3];
    dade_tensor * t = dade_reshape_4d(ctx, dade_ext_cont(ctx, qkv), W * H, C, 3, N);
    t = dade_cont(ctx, dade_permute(ctx, t, 0, 1, 3, 2));  // [W·H, C, N, 3]
    std::vector<dade_tensor *> out;
    for (int i = 0; i < 3; ++i) {
        out.push_back(dade_view_4d(ctx, t, W, H, C, N, size_t(W) * t->nb[0], t->nb[1], t->nb[2],
                                   size_t(i) * t->nb[3]));
    }
    return out;
}

dade_tensor * dade_ext_silu_act(dade_context * ctx, dade_tensor * x, bool gate_first) {
    std::vector<dade_tensor * > halves = dade_ext_chunk(ctx, x, 2, 0, false);
    dade_tensor *               value  = gate_first ? halves[1] : halves[0];
    dade_tensor *               gate   = gate_first ? halves[0] : halves[1];
    // The halves are views into x, so the gate is copied before the in-place activation; without
    // the copy x itself would be overwritten. The result is half as wide as x along axis 0.
    gate                               = dade_silu_inplace(ctx, dade_cont(ctx, gate));
    return dade_mul(ctx, value, gate);
}

dade_tensor * dade_ext_scale(dade_context * ctx, dade_tensor * x, float factor, bool inplace) {
    x = packed(ctx, x);
    // The in-place form changes the caller's tensor only if that was packed; otherwise it changes
    // the copy. Callers must use the returned tensor in either case.
    return inplace ? dade_scale_inplace(ctx, x, factor) : dade_scale(ctx, x, factor);
}

dade_tensor * dade_ext_gelu(dade_context * ctx, dade_tensor * x, bool inplace) {
    x = dade_ext_cont(ctx, x);
    return inplace ? dade_gelu_inplace(ctx, x) : dade_gelu(ctx, x);
}

dade_tensor * dade_ext_gelu_quick(dade_context * ctx, dade_tensor * x, bool inplace) {
    x = dade_ext_cont(ctx, x);
    return inplace ? dade_gelu_quick_inplace(ctx, x) : dade_gelu_quick(ctx, x);
}

dade_tensor * dade_ext_group_norm_32(dade_context * ctx, dade_tensor * x) {
    return dade_group_norm(ctx, x, 32, 1e-6f);
}

dade_tensor * dade_ext_layer_norm(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, float eps) {
    x = dade_norm(ctx, x, eps);
    // The normalised tensor is a new one, so the in-place steps leave the caller's x alone. The
    // bias is applied only together with a weight; a bias given alone has no effect.
    if (w != nullptr) {
        x = dade_mul_inplace(ctx, x, w);
        if (b != nullptr) {
            x = dade_add_inplace(ctx, x, b);
        }
    }
    return x;
}

dade_tensor * dade_ext_group_norm(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, int groups,
                                  float eps) {
    // Weight and bias are vectors with one value per channel, and channels lie on axis 2 of an
    // image tensor, so they become [1, 1, C, 1] to repeat over width, height and batch. Both must
    // be given for either to be applied.
    if (w != nullptr && b != nullptr && dade_n_dims(x) > 2) {
        w = dade_reshape_4d(ctx, w, 1, 1, w->ne[0], 1);
        b = dade_reshape_4d(ctx, b, 1, 1, b->ne[0], 1);
    }
    x = dade_group_norm(ctx, x, groups, eps);
    if (w != nullptr && b != nullptr) {
        x = dade_mul_inplace(ctx, x, w);
        x = dade_add_inplace(ctx, x, b);
    }
    return x;
}

dade_tensor * dade_ext_linear(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b,
                              bool f32_accumulation, float scale) {
    // The input is shrunk or grown before the product and the result scaled back after it, which
    // keeps the intermediate sums in range: with a scale of 0.125 the product is multiplied by 8.
    // The bias is added after that, so it is not scaled. A scale of 0 cannot be undone and must
    // not be passed.
    if (guarded(scale)) {
        x = dade_scale(ctx, packed(ctx, x), scale);
    }
    dade_tensor * y;
    // Beyond 1024 matrices in the batch, the batch is folded into the rows of a single matrix. An
    // x of [64, 16, 8, 200] has 1600 matrices, so it becomes [64, 25600], and the product is
    // unfolded to [out, 16, 8, 200]. This form presumes that w is one plain matrix.
    if (x->ne[2] * x->ne[3] <= 1024) {
        y = dade_mul_mat(ctx, w, x);
        if (f32_accumulation) {
            dade_prec_set_acc(y, DADE_PREC_F32);
        }
    } else {
        const int64_t ne1 = x->ne[1], ne2 = x->ne[2], ne3 = x->ne[3];
        dade_tensor * x2  = dade_reshape_2d(ctx, dade_ext_cont(ctx, x), x->ne[0], ne1 * ne2 * ne3);
        y                 = dade_mul_mat(ctx, w, x2);
        if (f32_accumulation) {
            dade_prec_set_acc(y, DADE_PREC_F32);
        }
        y = dade_reshape_4d(ctx, y, y->ne[0], ne1, ne2, ne3);
    }
    if (guarded(scale)) {
        y = dade_scale(ctx, packed(ctx, y), 1.0f / scale);
    }
    if (b != nullptr) {
        y = dade_add_inplace(ctx, y, b);
    }
    return y;
}

dade_tensor * dade_ext_linear_i8_tensorwise(dade_context *, dade_tensor *, dade_tensor *, dade_tensor *,
                                            dade_tensor *, int32_t, float) {
    // Throws instead of asserting, so a caller can catch the lack of support and go on.
    throw std::runtime_error("INT8 tensorwise/convrot is not supported by this dade build");
}

dade_tensor * dade_ext_pad_ext(dade_context * ctx, dade_backend_t backend, dade_tensor * x, int lp0, int rp0,
                               int lp1, int rp1, int lp2, int rp2, int lp3, int rp3, bool circular_x,
                               bool circular_y) {
    // With both axes circular, one library call takes all eight widths, those of axes 2 and 3
    // included.
    if (circular_x && circular_y) {
        return dade_pad_ext_circular(ctx, x, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3);
    }
    // With one circular axis, that axis is wrapped first and its widths are cleared, so the zero
    // padding below treats only what is left. Wrapping a row a b c d by 1 on each side gives d a b
    // c d a.
    if (circular_x && (lp0 != 0 || rp0 != 0)) {
        x   = dade_pad_ext_circular(ctx, x, lp0, rp0, 0, 0, 0, 0, 0, 0);
        lp0 = rp0 = 0;
    }
    if (circular_y && (lp1 != 0 || rp1 != 0)) {
        x   = dade_pad_ext_circular(ctx, x, 0, 0, lp1, rp1, 0, 0, 0, 0);
        lp1 = rp1 = 0;
    }
    // Nothing left to pad: the caller gets x itself, or the wrapped tensor, and no extra node.
    if (lp0 == 0 && rp0 == 0 && lp1 == 0 && rp1 == 0 && lp2 == 0 && rp2 == 0 && lp3 == 0 && rp3 == 0) {
        return x;
    }
    dade_tensor * y = dade_pad_ext(ctx, x, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3);
    // The node is built first because the backend can only be asked about a finished node; if
    // refused, it is simply left out of the result. For a row a b c with 1 on the left and 2 on
    // the right, the replacement pads to a b c 0 0 0 and rolls by 1 to 0 a b c 0 0.
    if (backend != nullptr && !dade_backend_supports_op(backend, y)) {
        // all the zeros at the end, then rolled so that each side gets its own
        y = dade_pad_ext(ctx, x, 0, lp0 + rp0, 0, lp1 + rp1, 0, lp2 + rp2, 0, lp3 + rp3);
        y = dade_roll(ctx, y, lp0, lp1, lp2, lp3);
    }
    return y;
}

dade_tensor * dade_ext_pad(dade_context * ctx, dade_tensor * x, int p0, int p1, int p2, int p3, bool circular_x,
                           bool circular_y) {
    // Pads only after the end of each axis, and with no backend to ask it uses the library's
    // padding directly. A circular axis thus repeats its first elements at its end.
    return dade_ext_pad_ext(ctx, nullptr, x, 0, p0, 0, p1, 0, p2, 0, p3, circular_x, circular_y);
}

dade_tensor * dade_ext_conv_1d(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, int s0, int p0,
                               int d0, int64_t groups, bool f32_im2col) {
    // These checks fix the shapes the code below relies on: x is [L, C_in, N] in F32, w is [K,
    // C_in / groups, C_out], and b holds one F32 value per output channel.
    DADE_ASSERT(s0 > 0 && p0 >= 0 && d0 > 0 && groups > 0);
    DADE_ASSERT(x->type == DADE_TYPE_F32 && x->ne[3] == 1 && w->ne[3] == 1);
    DADE_ASSERT(x->ne[1] % groups == 0 && w->ne[2] % groups == 0);
    DADE_ASSERT(w->ne[1] == x->ne[1] / groups);
    DADE_ASSERT(b == nullptr || (b->type == DADE_TYPE_F32 && dade_is_vector(b) && b->ne[0] == w->ne[2]));
    x = dade_ext_cont(ctx, x);
    // The F32 patch path multiplies patches by kernels itself and wants both in F32; the library
    // path takes the weight in its own type.
    if (f32_im2col && w->type != DADE_TYPE_F32) {
        w = dade_cast(ctx, w, DADE_TYPE_F32);
    }
    w = dade_ext_cont(ctx, w);

    dade_tensor * y;
    if (groups == 1) {
        y = conv_1d_single(ctx, x, w, s0, p0, d0, f32_im2col);
    } else {
        // Each group convolves its own slice of the channels with its own kernels. With 8 input
        // channels, 16 kernels and 4 groups, group 1 reads input channels 2 and 3 and kernels 4 to
        // 7. The results are joined along the channel axis in group order.
        const int64_t              c_in  = x->ne[1] / groups;
        const int64_t              c_out = w->ne[2] / groups;
        std::vector<dade_tensor *> parts;
        for (int64_t g = 0; g < groups; ++g) {
            dade_tensor * xg = dade_view_3d(ctx, x, x->ne[0], c_in, x->ne[2], x->nb[1], x->nb[2],
                                            size_t(g * c_in) * x->nb[1]);
            dade_tensor * wg = dade_view_3d(ctx, w, w->ne[0], w->ne[1], c_out, w->nb[1], w->nb[2],
                                            size_t(g * c_out) * w->nb[2]);
            parts.push_back(conv_1d_single(ctx, xg, wg, s0, p0, d0, f32_im2col));
        }
        y = dade_ext_vec_concat(ctx, parts, 1);
    }
    if (b != nullptr) {
        // The bias becomes [1, C_out, 1], so that each value repeats over the length and batch of
        // its channel.
        y = dade_add_inplace(ctx, y, dade_reshape_3d(ctx, dade_ext_cont(ctx, b), 1, b->ne[0], 1));
    }
    return y;
}

dade_tensor * dade_ext_conv_2d(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, int s0, int s1,
                               int p0, int p1, int d0, int d1, bool direct, bool circular_x, bool circular_y,
                               float scale) {
    if (guarded(scale)) {
        x = dade_scale(ctx, packed(ctx, x), scale);
    }
    // A weight stored as a plain matrix [in, out] is read as a 1 by 1 kernel, [1, 1, in, out], so
    // that layers saved as linear ones can run as convolutions.
    if (w->ne[2] != x->ne[2] && dade_n_dims(w) == 2) {
        w = dade_reshape_4d(ctx, w, 1, 1, w->ne[0], w->ne[1]);
    }
    // The convolution pads with zeros only, so wrapped borders are added beforehand. That call
    // pads both axes, the non-circular one with zeros, hence both paddings are cleared or the
    // border would be added twice.
    if ((p0 != 0 || p1 != 0) && (circular_x || circular_y)) {
        x  = dade_ext_pad_ext(ctx, nullptr, x, p0, p0, p1, p1, 0, 0, 0, 0, circular_x, circular_y);
        p0 = p1 = 0;
    }
    dade_tensor * y = direct ? dade_conv_2d_direct(ctx, w, x, s0, s1, p0, p1, d0, d1)
                             : dade_conv_2d(ctx, w, x, s0, s1, p0, p1, d0, d1);
    if (guarded(scale)) {
        y = dade_scale(ctx, packed(ctx, y), 1.0f / scale);
    }
    if (b != nullptr) {
        y = dade_add_inplace(ctx, y, dade_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    }
    return y;
}

dade_tensor * dade_ext_conv_2d_f32(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, int s0,
                                   int s1, int p0, int p1, int d0, int d1) {
    DADE_ASSERT(x->type == DADE_TYPE_F32 && w->ne[2] == x->ne[2]);
    // The weight is brought to F32 and the patches are made in F32, so the whole product runs in
    // F32 whatever the weight's stored type.
    if (w->type != DADE_TYPE_F32) {
        w = dade_cast(ctx, w, DADE_TYPE_F32);
    }
    w = dade_ext_cont(ctx, w);
    const int64_t K = w->ne[0] * w->ne[1] * w->ne[2], OC = w->ne[3];
    dade_tensor * im = dade_im2col(ctx, w, dade_ext_cont(ctx, x), s0, s1, p0, p1, d0, d1, true,
                                   DADE_TYPE_F32);  // [K, OW, OH, N]
    const int64_t OW = im->ne[1], OH = im->ne[2], N = im->ne[3];
    // Each kernel is one row of K values. With a 3 by 3 kernel, 4 input and 8 output channels, K
    // is 36; an output of 16 by 16 for 2 images gives patches of [36, 512] and a product of [512,
    // 8], later permuted to [16, 16, 8, 2].
    dade_tensor * y  = dade_mul_mat(ctx, dade_reshape_2d(ctx, im, K, OW * OH * N),
                                    dade_reshape_2d(ctx, w, K, OC));  // [OW·OH·N, OC]
    y = dade_cont(ctx, dade_permute(ctx, dade_reshape_4d(ctx, y, OW, OH, N, OC), 0, 1, 3, 2));  // [OW, OH, OC, N]
    if (b != nullptr) {
        y = dade_add_inplace(ctx, y, dade_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    }
    return y;
}

dade_tensor * dade_ext_conv_3d(dade_context * ctx, dade_backend_t backend, dade_tensor * x, dade_tensor * w,
                               dade_tensor * b, int64_t IC, int s0, int s1, int s2, int p0, int p1, int p2, int d0,
                               int d1, int d2, bool weight_type_im2col, bool direct, float scale) {
    if (guarded(scale)) {
        x = dade_scale(ctx, packed(ctx, x), scale);
    }
    const int64_t N  = x->ne[3] / IC;
    const int64_t OC = w->ne[3] / IC;
    auto direct_conv = [&] { return dade_conv_3d_direct(ctx, w, x, s0, s1, s2, p0, p1, p2, d0, d1, d2, int(IC), int(N), int(OC)); };

    dade_tensor * y = nullptr;
    if (direct) {
        y = direct_conv();
    } else {
        // The type the patch matrix is asked about: it decides both whether the backend accepts
        // the operation and how many bytes a frame takes below.
        const enum dade_type im_type = weight_type_im2col                ? w->type
                                       : w->type == DADE_TYPE_BF16 ? DADE_TYPE_F32
                                                                   : DADE_TYPE_F16;
        // Without a backend to ask, the patch path is assumed to work. The node built for the
        // question is not used further.
        const bool has_im2col =
            backend == nullptr ||
            dade_backend_supports_op(backend,
                                     dade_im2col_3d(ctx, w, x, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2, im_type));
        if (has_im2col) {
            y = conv_3d_im2col(ctx, x, w, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2, weight_type_im2col);
        } else {
            // The patch operation was refused. It may be for size alone, so the output extents are
            // worked out to see whether a part of the frames would fit the device's largest
            // buffer. Example: W = 64, p0 = 1, KW = 3, with stride and dilation 1 gives 63 + 1 =
            // 64 columns.
            const uint64_t bound = dade_backend_get_max_size(backend);
            const int64_t  KW = w->ne[0], KH = w->ne[1], KT = w->ne[2];
            const int64_t  W = x->ne[0], H = x->ne[1], T = x->ne[2];
            const int64_t  qw = (W + 2 * p0 - d0 * (KW - 1) - 1) / s0;
            const int64_t  qh = (H + 2 * p1 - d1 * (KH - 1) - 1) / s1;
            const int64_t  qt = (T - d2 * (KT - 1) - 1) / s2;
            // Splitting in time needs a known limit and no time padding, as padding would
            // otherwise have to be added only at the outer ends and not to each chunk.
            if (bound != 0 && bound != std::numeric_limits<uint64_t>::max() && p2 == 0 && qw >= 0 && qh >= 0 &&
                qt >= 0) {
                const int64_t  OW = qw + 1, OH = qh + 1, OT = qt + 1;
                const uint64_t frame = uint64_t(dade_type_size(im_type)) * uint64_t(N * OH * OW * KW * KH * KT * IC);
                // Splitting helps only if one output frame fits and all together do not. If
                // everything fits, the refusal had another cause; if one frame is too large, no
                // split in time can help.
                if (frame <= bound && uint64_t(OT) * frame > bound) {
                    const int64_t per_chunk = std::max<int64_t>(1, int64_t(bound / frame));
                    for (int64_t t0 = 0; t0 < OT; t0 += per_chunk) {
                        const int64_t t1    = std::min(OT, t0 + per_chunk);
                        // Each chunk reads the input its output frames reach, so neighbours
                        // overlap by the kernel's span less the stride. With 9 output frames, 4
                        // per chunk, KT = 3 and stride and dilation 1, the slices are [0, 6), [4,
                        // 10) and [8, 11), giving 4, 4 and 1 frames, joined on the time axis.
                        dade_tensor * frames = dade_ext_slice(ctx, x, 2, t0 * s2, (t1 - 1) * s2 + d2 * (KT - 1) + 1,
                                                              true);
                        dade_tensor * part = conv_3d_im2col(ctx, frames, w, IC, s0, s1, s2, p0, p1, 0, d0, d1, d2,
                                                            weight_type_im2col);
                        y = y == nullptr ? part : dade_concat(ctx, y, part, 2);
                    }
                }
            }
            // No split was made. A caller that asked for patches in the weight's type still gets
            // them; the others go to the direct operator.
            if (y == nullptr) {
                y = weight_type_im2col
                        ? conv_3d_im2col(ctx, x, w, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2, weight_type_im2col)
                        : direct_conv();
            }
        }
    }
    if (guarded(scale)) {
        y = dade_scale(ctx, packed(ctx, y), 1.0f / scale);
    }
    if (b != nullptr) {
        // Channels share the last axis with the batch here, so the bias lies on axis 3 and repeats
        // once per batch entry.
        y = dade_add_inplace(ctx, y, dade_reshape_4d(ctx, b, 1, 1, 1, b->ne[0]));
    }
    return y;
}

dade_tensor * dade_ext_conv_3d_nx1x1(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, int s2,
                                     int p2, int d2) {
    // A kernel that spans only time is run as a 2-D convolution along axis 1: stride, padding and
    // dilation apply there, while axis 0 keeps 1, 0 and 1. The caller must therefore have time on
    // axis 1 and channels on axis 2 of x.
    dade_tensor * y = dade_conv_2d(ctx, w, x, 1, s2, 0, p2, 1, d2);
    if (b != nullptr) {
        y = dade_add(ctx, y, dade_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    }
    return y;
}

dade_tensor * dade_ext_full(dade_context * ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    dade_tensor * one = packed(ctx, build_in(ctx, kBuildInOne));
    // A graph under construction has no data to fill in, so the constant is computed when the
    // graph runs: the build-in one is scaled to the value and repeated to the shape. The scale
    // makes a new tensor, leaving the shared one unchanged.
    return dade_repeat_4d(ctx, dade_scale(ctx, one, value), ne0, ne1, ne2, ne3);
}

dade_tensor * dade_ext_zeros(dade_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return dade_ext_full(ctx, 0.0f, ne0, ne1, ne2, ne3);
}

dade_tensor * dade_ext_ones(dade_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return dade_ext_full(ctx, 1.0f, ne0, ne1, ne2, ne3);
}

dade_tensor * dade_ext_zeros_like(dade_context * ctx, dade_tensor * x) {
    return dade_ext_zeros(ctx, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

dade_tensor * dade_ext_ones_like(dade_context * ctx, dade_tensor * x) {
    return dade_ext_ones(ctx, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

dade_tensor * dade_ext_cast_f32(dade_context * ctx, dade_backend_t backend, dade_tensor * x) {
    const int64_t n = dade_nelements(x);
    dade_tensor * y;
    // On Vulkan the conversion comes from a row lookup: x is flattened to a single row and that
    // row is fetched, with the result in F32. The index tensor must hold 0, as there is no other
    // row.
    if (dv_backend_is(backend, "Vulkan")) {
        y = dade_get_rows(ctx, dade_reshape_2d(ctx, dade_ext_cont(ctx, x), n, 1), build_in(ctx, kBuildInZeroInt));
    } else {
        dade_tensor * one = dade_repeat_4d(ctx, dade_scale(ctx, build_in(ctx, kBuildInOne), 1.0f), 1, 1, 1, 1);
        // Elsewhere the F32 output of a matrix product is used: n rows of one element times a
        // single 1 gives the n values unchanged. The final reshape restores the shape of x.
        y                 = dade_mul_mat(ctx, dade_reshape_2d(ctx, dade_ext_cont(ctx, x), 1, n), one);  // [n, 1]
    }
    return dade_reshape(ctx, y, x);
}

namespace {

// Keys from which the regular attention's value product is a sum of outer
// products (dade_ext_attention_ext).
constexpr int64_t kOuterValueKeys = 512;

} // namespace

dade_tensor * dade_ext_attention_ext(dade_context * ctx, dade_backend_t backend, dade_tensor * q, dade_tensor * k,
                                     dade_tensor * v, int64_t n_head, dade_tensor * mask, bool skip_reshape,
                                     bool flash, float kv_scale, bool /*sage*/, bool * used_flash,
                                     uint64_t chunk_limit) {
    if (used_flash != nullptr) {
        *used_flash = false;
    }
    int64_t D, L_q, L_k, N, n_kv;
    // Input arrives as [heads·D, length, N]. With a q width of 512 and 8 heads, D is 64, and a k
    // width of 512 gives n_kv = 8. Heads are then moved into the batch axis for q and k, while v
    // stays [D, n_kv, L_k, N], since the paths below permute it in different ways.
    if (!skip_reshape) {
        L_q  = q->ne[1];
        N    = q->ne[2];
        D    = q->ne[0] / n_head;
        L_k  = k->ne[1];
        n_kv = k->ne[0] / D;
        q    = dade_reshape_4d(ctx, dade_ext_cont(ctx, q), D, n_head, L_q, N);
        q    = dade_reshape_3d(ctx, dade_cont(ctx, dade_permute(ctx, q, 0, 2, 1, 3)), D, L_q, n_head * N);
        k    = dade_reshape_4d(ctx, dade_ext_cont(ctx, k), D, n_kv, L_k, N);
        k    = dade_reshape_3d(ctx, dade_cont(ctx, dade_permute(ctx, k, 0, 2, 1, 3)), D, L_k, n_kv * N);
        v    = dade_reshape_4d(ctx, dade_ext_cont(ctx, v), D, n_kv, L_k, N);
    } else {
        // With skip_reshape the caller must already deliver those shapes: q as [D, L_q, n_head·N],
        // k as [D, L_k, n_kv·N] and v as [D, n_kv, L_k, N].
        D    = v->ne[0];
        N    = v->ne[3];
        n_kv = k->ne[2] / N;
        L_q  = q->ne[1];
        L_k  = k->ne[1];
    }
    const float scale = 1.0f / sqrtf(float(D));

    // A mask with its own entry per batch item goes to the regular path, because heads and batch
    // share one axis here.
    if (flash && (mask == nullptr || mask->ne[3] == 1)) {
        dade_tensor * kf = k;
        // Keys and values are scaled before the cast to half precision so that large ones stay in
        // its range. Scaled keys multiply the scores by kv_scale, which the divided attention
        // scale cancels; scaled values multiply the output, which is divided back afterwards.
        if (guarded(kv_scale)) {
            kf = dade_scale(ctx, packed(ctx, kf), kv_scale);
        }
        kf               = dade_cast(ctx, kf, DADE_TYPE_F16);
        dade_tensor * vf = dade_permute(ctx, v, 0, 2, 1, 3);  // [D, L_k, n_kv, N]
        if (guarded(kv_scale)) {
            vf = dade_scale(ctx, dade_reshape_3d(ctx, dade_cont(ctx, vf), D, L_k, n_kv * N), kv_scale);
        }
        // the conversion reads the permuted rows in place: the same values
        // as through a copy first, one pass over them less
        vf = dade_reshape_3d(ctx, dade_cast(ctx, vf, DADE_TYPE_F16), D, L_k, n_kv * N);
        dade_tensor * mf = mask;
        if (mf != nullptr) {
            // A mask whose row count differs from the number of queries is repeated to one row per
            // query.
            if (mf->ne[1] != L_q) {
                mf = dade_repeat_4d(ctx, mf, mf->ne[0], L_q, mf->ne[2], mf->ne[3]);
            }
            // a blocked entry below half precision's range (an additive
            // mask of -FLT_MAX/4) would become -infinity, and a query whose
            // keys are all blocked would then average nothing: NaN
            mf = dade_cast(ctx, dade_clamp(ctx, mf, -65504.0f, 65504.0f), DADE_TYPE_F16);
        }
        dade_tensor * node = dade_flash_attn_ext(ctx, q, kf, vf, mf, scale / kv_scale, 0.0f, 0.0f);
        // If the backend refuses the node, control falls through to the regular path. That still
        // finds k, v and mask unchanged, as the scaled and cast tensors have names of their own.
        if (backend == nullptr || dade_backend_supports_op(backend, node)) {
            dade_prec_set_acc(node, DADE_PREC_F32);
            dade_tensor * out = node;  // [D, n_head·N, L_q, 1]
            if (guarded(kv_scale)) {
                out = dade_scale(ctx, packed(ctx, out), 1.0f / kv_scale);
            }
            if (used_flash != nullptr) {
                *used_flash = true;
            }
            // Heads and batch entries alternate in one axis: with 8 heads and N = 2, rows 0 to 7
            // belong to entry 0 and 8 to 15 to entry 1. The batch stride is thus 8 rows, smaller
            // than the stride per query, so the view needs a copy before the heads are merged.
            out = dade_view_4d(ctx, out, D, n_head, L_q, N, out->nb[1], out->nb[2], out->nb[1] * size_t(n_head), 0);
            return dade_reshape_3d(ctx, dade_ext_cont(ctx, out), n_head * D, L_q, N);
        }
    }

    // From kOuterValueKeys keys on, the value product is a sum of outer
    // products over the keys: the values' rows of D stay as they lie, each
    // block of them meets many score rows in the core's cache, and each
    // output is one chain over the keys in order (a product of rows that
    // long reads every value row again for each 16 score rows: about 1.6
    // times slower). Fewer keys, or a backend without that operator, take
    // the product of the transposed values.
    dade_tensor * vt    = nullptr;
    dade_tensor * vr    = nullptr;
    const bool    outer = L_k >= kOuterValueKeys && v->type == DADE_TYPE_F32;
    if (outer) {
        vr = dade_reshape_3d(ctx, dade_cont(ctx, dade_permute(ctx, v, 0, 2, 1, 3)), D, L_k, n_kv * N);
    }
    auto values = [&](dade_tensor * p) {  // p [L_k, rows, n_head·N] → [D, rows, n_head·N]
        if (outer) {
            dade_tensor * o = dade_out_prod(ctx, vr, dade_transpose(ctx, p));
            if (backend == nullptr || dade_backend_supports_op(backend, o)) {
                return o;
            }
        }
        // Made on first use and kept, so that all query blocks share one transposed copy of the
        // values.
        if (vt == nullptr) {
            vt = dade_cont(ctx, dade_permute(ctx, v, 1, 2, 0, 3));  // [L_k, D, n_kv, N]
            vt = dade_reshape_3d(ctx, vt, L_k, D, n_kv * N);
        }
        return dade_mul_mat(ctx, vt, p);
    };
    auto block = [&](dade_tensor * q_rows, dade_tensor * mask_rows) {
        dade_tensor * kq = dade_mul_mat(ctx, k, q_rows);  // [L_k, rows, n_head·N]
        dade_prec_set_acc(kq, DADE_PREC_F32);
        if (mask_rows == nullptr) {
            // the soft-max scales each row as it reads it: the same products,
            // one pass less over the scores
            return values(dade_soft_max_ext_inplace(ctx, kq, nullptr, scale, 0.0f));
        }
        // The scores are scaled before the mask is added, so the mask's values count as given.
        // Working in place is fine because the product is a fresh tensor.
        kq = dade_scale_inplace(ctx, kq, scale);
        if (mask_rows != nullptr && mask_rows->ne[3] > 1) {
            // a mask per batch entry: the scores seen per head and batch
            // entry, over which it repeats (the 3-D scores hold both in one
            // extent, where such a mask cannot repeat)
            const int64_t rows = kq->ne[1];
            kq = dade_add_inplace(ctx, dade_reshape_4d(ctx, kq, L_k, rows, n_head, N), mask_rows);
            kq = dade_reshape_3d(ctx, kq, L_k, rows, n_head * N);
        } else if (mask_rows != nullptr) {
            kq = dade_add_inplace(ctx, kq, mask_rows);
        }
        kq = dade_soft_max_inplace(ctx, kq);
        return values(kq);
    };

    int64_t block_rows = L_q;
    // Queries can be cut into blocks only if the mask has a row for each query or one row for all.
    // A chunk_limit of 0 turns the splitting off.
    if ((mask == nullptr || mask->ne[1] == L_q || mask->ne[1] == 1) && L_q >= 2 && chunk_limit != 0) {
        // Bytes of F32 scores for one query over all heads and batch entries. With L_k = 4096, 8
        // heads and N = 1 a row takes 128 KiB; 4096 queries then take 512 MiB, and a limit of 128
        // MiB gives 4 blocks of 1024 rows.
        const uint64_t row_bytes = uint64_t(L_k) * uint64_t(n_head) * uint64_t(N) * 4;
        if (row_bytes * uint64_t(L_q) > chunk_limit) {
            const int64_t per_block = std::max<int64_t>(1, int64_t(chunk_limit / row_bytes));
            const int64_t blocks    = std::min((L_q + per_block - 1) / per_block, L_q);
            if (blocks >= 2) {
                // The rows are spread evenly over the blocks: 9 queries at up to 4 per block
                // become 3, 3 and 3 instead of 4, 4 and 1. The rounded-up share does not exceed
                // the per-block maximum.
                block_rows = (L_q + blocks - 1) / blocks;
            }
        }
    }
    dade_tensor * out = nullptr;
    if (block_rows >= L_q) {
        out = block(q, mask);
    } else {
        for (int64_t r0 = 0; r0 < L_q; r0 += block_rows) {
            const int64_t rows   = std::min(block_rows, L_q - r0);
            dade_tensor * q_rows = dade_view_3d(ctx, q, D, rows, q->ne[2], q->nb[1], q->nb[2], size_t(r0) * q->nb[1]);
            dade_tensor * m_rows = mask;
            // A mask with a row per query is cut along with the queries; a single-row mask is
            // passed whole to each block.
            if (mask != nullptr && mask->ne[1] == L_q) {
                m_rows = dade_view_4d(ctx, mask, mask->ne[0], rows, mask->ne[2], mask->ne[3], mask->nb[1],
                                      mask->nb[2], mask->nb[3], size_t(r0) * mask->nb[1]);
            }
            dade_tensor * part = block(q_rows, m_rows);
            out                = out == nullptr ? part : dade_concat(ctx, out, part, 1);
        }
    }
    // The heads are split from the batch axis, moved next to D and merged, so both paths return
    // [n_head·D, L_q, N].
    out = dade_reshape_4d(ctx, out, D, L_q, n_head, N);
    out = dade_ext_cont(ctx, dade_permute(ctx, out, 0, 2, 1, 3));  // [D, n_head, L_q, N]
    return dade_reshape_3d(ctx, out, n_head * D, L_q, N);
}

dade_tensor * dade_ext_timestep_embedding(dade_context * ctx, dade_tensor * timesteps, int dim, int max_period,
                                          float time_factor) {
    // The factor is applied to the steps before the embedding: 0.5 with a factor of 1000 is
    // embedded as 500. The scale writes to a new tensor, so the caller's steps keep their values.
    dade_tensor * t = dade_scale(ctx, packed(ctx, timesteps), time_factor);
    return dade_timestep_embedding(ctx, t, dim, max_period);
}

dade_tensor * dade_ext_mul_n_mode(dade_context * ctx, dade_tensor * a, dade_tensor * b, int mode) {
    int axes[4] = { 0, 1, 2, 3 };
    // Swapping axis 0 with the mode's axis is its own inverse, so the same four numbers bring the
    // mode to the front and, at the end, back to its place. The mode must be from 0 to 3.
    std::swap(axes[0], axes[mode]);
    dade_tensor * t = mode == 0 ? a : dade_permute(ctx, a, axes[0], axes[1], axes[2], axes[3]);
    t               = dade_ext_cont(ctx, t);
    const int64_t ne1 = t->ne[1], ne2 = t->ne[2], ne3 = t->ne[3];
    // The first extent of b must equal a's extent on the mode's axis; its second becomes the new
    // extent. For a of [4, 5, 6], mode 1 and b of [5, 7], t is [5, 4, 6], the product [24, 7], its
    // transpose [7, 24], and the result [4, 7, 6].
    dade_tensor * y   = dade_mul_mat(ctx, dade_reshape_2d(ctx, t, t->ne[0], ne1 * ne2 * ne3), b);
    y                 = dade_cont(ctx, dade_transpose(ctx, y));
    y                 = dade_reshape_4d(ctx, y, y->ne[0], ne1, ne2, ne3);
    // For a mode other than 0 the result is a permuted view, so callers that need contiguous
    // memory must copy it.
    return mode == 0 ? y : dade_permute(ctx, y, axes[0], axes[1], axes[2], axes[3]);
}

dade_tensor * dade_ext_kronecker(dade_context * ctx, dade_tensor * a, dade_tensor * b) {
    // Each element of a has to fill a block of b's size, and the product then repeats b over the
    // blocks. For a = 1, 2 and b = 10, 20, the enlarged a is 1, 1, 2, 2 and the result 10, 20, 20,
    // 40. This holds only while the enlargement repeats elements without blending them.
    dade_tensor * up = dade_interpolate(ctx, a, a->ne[0] * b->ne[0], a->ne[1] * b->ne[1], a->ne[2] * b->ne[2],
                                        a->ne[3] * b->ne[3], 0);
    return dade_mul(ctx, up, b);
}
